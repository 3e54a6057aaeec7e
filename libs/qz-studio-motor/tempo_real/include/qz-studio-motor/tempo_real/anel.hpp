#pragma once
// Lock-free single-producer single-consumer ring for real-time threads. Storage is allocated
// once, when the ring is made, with its pages already in memory (or, for a ring too large to
// wait for, its head, the consumer bringing in the rest ahead of the producer); pushing and
// taking never allocate, lock, call the system or fault a page in.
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

// A ring of `capacidade` elements (at least 1), of which the first `prontos` (all by default)
// have their pages in memory on return; the consumer brings in the rest with
// preparar_adiante, ahead of the producer.
template <class T>
std::pair<ProdutorDoAnel<T>, ConsumidorDoAnel<T>> criar_anel(std::size_t capacidade, std::size_t prontos = SIZE_MAX);

namespace detalhe_do_anel {

// `bytes` of page-aligned memory whose first `prontos` bytes (rounded up to whole pages) are
// already in memory and writable, so that neither end takes a page fault there on its first
// pass round the ring; `prontos` comes back as the bytes actually made ready (all of them
// where the system cannot fault pages in later without writing them). The contents are not
// defined (the kernel gives zeros, but nothing reads a slot before it is written). Throws
// std::bad_alloc when the memory cannot be had.
void* reservar_paginas(std::size_t bytes, std::size_t& prontos);
// Faults in up to `passo` more bytes after the first `prontos` without changing what they
// hold, safe while either end uses the ring. Gives the new count of ready bytes.
std::size_t preparar_paginas(void* base, std::size_t bytes, std::size_t prontos, std::size_t passo) noexcept;
void devolver_paginas(void* p, std::size_t bytes) noexcept;

template <class T>
struct Armazem {
  static_assert(std::is_trivially_copyable_v<T>, "the ring copies elements in and out as bytes");
  Armazem(std::size_t n, std::size_t elementos_prontos) : elementos(n) {
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
    bytes_prontos = std::min(elementos_prontos, n) * sizeof(T);
    base = static_cast<T*>(reservar_paginas(n * sizeof(T), bytes_prontos));
  }
  Armazem(const Armazem&) = delete;
  Armazem& operator=(const Armazem&) = delete;
  ~Armazem() { devolver_paginas(base, elementos * sizeof(T)); }
  T* get() const { return base; }
  T& operator[](std::size_t i) const { return base[i]; }
  const std::size_t elementos;
  T* base = nullptr;
  std::size_t bytes_prontos = 0;  // the consumer's alone once the ring is shared
};

template <class T>
struct Nucleo {
  Nucleo(std::size_t c, std::size_t prontos) : capacidade(std::max<std::size_t>(c, 1)), dados(capacidade, prontos) {}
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
  friend std::pair<ProdutorDoAnel<T>, ConsumidorDoAnel<T>> criar_anel<T>(std::size_t, std::size_t);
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

  // Faults in up to `bytes` more of the storage that is not yet in memory (see criar_anel);
  // true once all of it is. Meant for the consumer's thread, between its reads.
  bool preparar_adiante(std::size_t bytes) noexcept {
    auto& d = n_->dados;
    const std::size_t total = d.elementos * sizeof(T);
    if (d.bytes_prontos < total) d.bytes_prontos = detalhe_do_anel::preparar_paginas(d.base, total, d.bytes_prontos, bytes);
    return d.bytes_prontos >= total;
  }

  bool tirar(T& destino) noexcept {
    if (escrita_ == leitura_ && disponiveis() == 0) return false;
    destino = n_->dados[static_cast<std::size_t>(leitura_ % n_->capacidade)];
    liberar(1);
    return true;
  }

 private:
  friend std::pair<ProdutorDoAnel<T>, ConsumidorDoAnel<T>> criar_anel<T>(std::size_t, std::size_t);
  explicit ConsumidorDoAnel(std::shared_ptr<detalhe_do_anel::Nucleo<T>> n) : n_(std::move(n)) {}
  std::shared_ptr<detalhe_do_anel::Nucleo<T>> n_;
  std::uint64_t leitura_ = 0;
  std::uint64_t escrita_ = 0;  // cached
};

template <class T>
std::pair<ProdutorDoAnel<T>, ConsumidorDoAnel<T>> criar_anel(std::size_t capacidade, std::size_t prontos) {
  auto n = std::make_shared<detalhe_do_anel::Nucleo<T>>(capacidade, prontos);
  return {ProdutorDoAnel<T>(n), ConsumidorDoAnel<T>(n)};
}

}  // namespace qz::motor
