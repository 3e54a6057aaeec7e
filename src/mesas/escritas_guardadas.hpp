#pragma once
// The writes a session keeps while its link is late: the console hears nothing then, so a
// write sent at that moment would be lost (or left to the transport's back-off) although the
// page was told "ok". They wait here, the newest per key, in the order each key was first
// written, and leave when the console answers again; a lost link drops them.
#include <cstddef>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace qz::mesas {

template <class Escrita>
class EscritasGuardadas {
 public:
  void guardar(const std::string& chave, Escrita e) {
    auto [it, nova] = posicao_.try_emplace(chave, itens_.size());
    if (nova) itens_.push_back(std::move(e));
    else itens_[it->second] = std::move(e);
  }
  // Everything kept, in order; the keeper is empty afterwards.
  std::vector<Escrita> tirar() {
    posicao_.clear();
    return std::exchange(itens_, {});
  }
  bool empty() const { return itens_.empty(); }
  std::size_t size() const { return itens_.size(); }

 private:
  std::vector<Escrita> itens_;
  std::unordered_map<std::string, std::size_t> posicao_;
};

}  // namespace qz::mesas
