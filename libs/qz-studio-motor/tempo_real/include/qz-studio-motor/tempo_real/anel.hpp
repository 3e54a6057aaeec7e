#pragma once
// Lock-free single-producer single-consumer ring for real-time threads. Storage is allocated
// once, when the ring is made, with all its pages already in memory; pushing and taking never
// allocate, lock, call the system or fault a page in.
//
// Positions only grow (64 bits never wrap in practice). Each end keeps a cached copy of the
// other end's position and refreshes it only when the cache says the ring is full (producer)
// or empty (consumer), so most calls touch no shared cache line but their own.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <type_traits>
#include <utility>

namespace qz::motor {

template <class T>
class ProdutorDoAnel;
template <class T>
class ConsumidorDoAnel;

template <class T>
std::pair<ProdutorDoAnel<T>, ConsumidorDoAnel<T>> criar_anel(std::size_t capacidade);

namespace detalhe_do_anel {

// `bytes` of page-aligned memory whose every page is already in memory and writable, so that
// neither end takes a page fault on its first pass round the ring. The contents are not
// defined (the kernel gives zeros, but nothing reads a slot before it is written). Throws
// std::bad_alloc when the memory cannot be had.
void* reservar_paginas_residentes(std::size_t bytes);
void devolver_paginas(void* p, std::size_t bytes) noexcept;

template <class T>
struct Armazem {
  static_assert(std::is_trivially_copyable_v<T>, "the ring copies elements in and out as bytes");
  explicit Armazem(std::size_t n) : elementos(n) {
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
    base = static_cast<T*>(reservar_paginas_residentes(n * sizeof(T)));
  }
  Armazem(const Armazem&) = delete;
  Armazem& operator=(const Armazem&) = delete;
  ~Armazem() { devolver_paginas(base, elementos * sizeof(T)); }
  T* get() const { return base; }
  T& operator[](std::size_t i) const { return base[i]; }
  std::size_t elementos;
  T* base = nullptr;
};

template <class T>
struct Nucleo {
  explicit Nucleo(std::size_t c) : capacidade(std::max<std::size_t>(c, 1)), dados(capacidade) {}
  const std::size_t capacidade;
  Armazem<T> dados;
  alignas(64) std::atomic<std::uint64_t> escrita{0};
  alignas(64) std::atomic<std::uint64_t> leitura{0};
  static_assert(std::atomic<std::uint64_t>::is_always_lock_free);
};

}  // namespace detalhe_do_anel

// Two contiguous runs of a ring region, in order (the second is empty unless it wraps).
template <class T>
struct PedacosDoAnel {
  std::span<T> primeiro;
  std::span<T> segundo;
  std::size_t size() const { return primeiro.size() + segundo.size(); }
  T& operator[](std::size_t i) const { return i < primeiro.size() ? primeiro[i] : segundo[i - primeiro.size()]; }
};

template <class T>
class ProdutorDoAnel {
 public:
  ProdutorDoAnel() = default;
  ProdutorDoAnel(ProdutorDoAnel&&) noexcept = default;
  ProdutorDoAnel& operator=(ProdutorDoAnel&&) noexcept = default;

  std::size_t capacidade() const { return n_->capacidade; }
  bool valido() const { return n_ != nullptr; }

  // Free slots, after refreshing the consumer's position.
  std::size_t livres() noexcept {
    leitura_ = n_->leitura.load(std::memory_order_acquire);
    return n_->capacidade - static_cast<std::size_t>(escrita_ - leitura_);
  }

  // Copies min(n, free) elements in at most two runs and publishes them in one step.
  std::size_t escrever(const T* origem, std::size_t n) noexcept {
    std::size_t livre = n_->capacidade - static_cast<std::size_t>(escrita_ - leitura_);
    if (livre < n) livre = livres();
    const std::size_t k = std::min(n, livre);
    if (k == 0) return 0;
    const std::size_t ini = static_cast<std::size_t>(escrita_ % n_->capacidade);
    const std::size_t a = std::min(k, n_->capacidade - ini);
    std::memcpy(n_->dados.get() + ini, origem, a * sizeof(T));
    if (k > a) std::memcpy(n_->dados.get(), origem + a, (k - a) * sizeof(T));
    escrita_ += k;
    n_->escrita.store(escrita_, std::memory_order_release);
    return k;
  }

  bool empurrar(const T& valor) noexcept { return escrever(&valor, 1) == 1; }

 private:
  friend std::pair<ProdutorDoAnel<T>, ConsumidorDoAnel<T>> criar_anel<T>(std::size_t);
  explicit ProdutorDoAnel(std::shared_ptr<detalhe_do_anel::Nucleo<T>> n) : n_(std::move(n)) {}
  std::shared_ptr<detalhe_do_anel::Nucleo<T>> n_;
  std::uint64_t escrita_ = 0;
  std::uint64_t leitura_ = 0;  // cached
};

template <class T>
class ConsumidorDoAnel {
 public:
  ConsumidorDoAnel() = default;
  ConsumidorDoAnel(ConsumidorDoAnel&&) noexcept = default;
  ConsumidorDoAnel& operator=(ConsumidorDoAnel&&) noexcept = default;

  std::size_t capacidade() const { return n_->capacidade; }
  bool valido() const { return n_ != nullptr; }

  // Elements ready to take, after refreshing the producer's position.
  std::size_t disponiveis() noexcept {
    escrita_ = n_->escrita.load(std::memory_order_acquire);
    return static_cast<std::size_t>(escrita_ - leitura_);
  }

  // The first n ready elements (n must not exceed what disponiveis() reported), in place.
  PedacosDoAnel<const T> ler(std::size_t n) const noexcept {
    const std::size_t ini = static_cast<std::size_t>(leitura_ % n_->capacidade);
    const std::size_t a = std::min(n, n_->capacidade - ini);
    const T* base = n_->dados.get();
    return {std::span<const T>(base + ini, a), std::span<const T>(base, n - a)};
  }

  // Hands n read elements back to the producer.
  void liberar(std::size_t n) noexcept {
    leitura_ += n;
    n_->leitura.store(leitura_, std::memory_order_release);
  }

  bool tirar(T& destino) noexcept {
    if (escrita_ == leitura_ && disponiveis() == 0) return false;
    destino = n_->dados[static_cast<std::size_t>(leitura_ % n_->capacidade)];
    liberar(1);
    return true;
  }

 private:
  friend std::pair<ProdutorDoAnel<T>, ConsumidorDoAnel<T>> criar_anel<T>(std::size_t);
  explicit ConsumidorDoAnel(std::shared_ptr<detalhe_do_anel::Nucleo<T>> n) : n_(std::move(n)) {}
  std::shared_ptr<detalhe_do_anel::Nucleo<T>> n_;
  std::uint64_t leitura_ = 0;
  std::uint64_t escrita_ = 0;  // cached
};

// A ring of `capacidade` elements (at least 1).
template <class T>
std::pair<ProdutorDoAnel<T>, ConsumidorDoAnel<T>> criar_anel(std::size_t capacidade) {
  auto n = std::make_shared<detalhe_do_anel::Nucleo<T>>(capacidade);
  return {ProdutorDoAnel<T>(n), ConsumidorDoAnel<T>(n)};
}

}  // namespace qz::motor
