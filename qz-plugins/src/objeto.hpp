#pragma once
// Counted references to VST3 objects, and the reference counting every host object shares.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <utility>

#include "vst3.hpp"

namespace qz::plugins {

// Holds one reference to an object of the plug-in or of the host.
template <class T>
class Ref {
 public:
  Ref() = default;
  Ref(std::nullptr_t) {}
  // Takes over a reference that the caller already holds.
  static Ref adotar(T* p) {
    Ref r;
    r.p_ = p;
    return r;
  }
  // Adds a reference of its own.
  static Ref compartilhar(T* p) {
    if (p) p->addRef();
    return adotar(p);
  }
  Ref(const Ref& o) : p_(o.p_) {
    if (p_) p_->addRef();
  }
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Ref& operator=(Ref o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~Ref() { reset(); }

  void reset() {
    if (T* p = std::exchange(p_, nullptr)) p->release();
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  T& operator*() const { return *p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // Gives the reference away.
  T* soltar() { return std::exchange(p_, nullptr); }

 private:
  T* p_ = nullptr;
};

// queryInterface for a wanted interface on any object, as a counted reference.
template <class Quero>
Ref<Quero> consultar(vst3::FUnknown* objeto, const vst3::Iid& iid) {
  if (!objeto) return {};
  void* p = nullptr;
  if (objeto->queryInterface(vst3::ptr(iid), &p) != vst3::kResultOk || !p) return {};
  return Ref<Quero>::adotar(static_cast<Quero*>(p));
}

// The strong count, queryInterface for FUnknown and the object's own interface, and deletion
// at the last release, whoever makes it. Every entry point is noexcept: a failure inside one
// ends the process at once.
template <class Derivada, class Interface, const vst3::Iid& Proprio>
class ObjetoVst : public Interface {
 public:
  vst3::tresult queryInterface(const char* iid, void** obj) noexcept override {
    if (!obj) return vst3::kInvalidArgument;
    if (vst3::mesmo_iid(iid, vst3::FUnknown_iid) || vst3::mesmo_iid(iid, Proprio)) {
      addRef();
      *obj = static_cast<Interface*>(this);
      return vst3::kResultOk;
    }
    *obj = nullptr;
    return vst3::kNoInterface;
  }
  std::uint32_t addRef() noexcept override {
    const std::int64_t depois = conta_.fetch_add(1) + 1;
    if (depois <= 0) std::abort();
    return static_cast<std::uint32_t>(depois);
  }
  std::uint32_t release() noexcept override {
    const std::int64_t antes = conta_.fetch_sub(1);
    if (antes == 1) delete static_cast<Derivada*>(this);
    return static_cast<std::uint32_t>(antes - 1);
  }

  // A new object with one reference, held by the returned Ref.
  template <class... A>
  static Ref<Derivada> criar(A&&... args) {
    return Ref<Derivada>::adotar(new Derivada(std::forward<A>(args)...));
  }

 protected:
  ObjetoVst() = default;
  ~ObjetoVst() = default;

 private:
  std::atomic<std::int64_t> conta_{1};
};

}  // namespace qz::plugins
