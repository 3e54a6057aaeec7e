#include "iem_host/eventos_do_telefone.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include "iem_host/estado.hpp"
#include "plataforma/janela.hpp"

namespace qz::iem {

Balde::Balde(double capacidade, double por_segundo)
    : capacidade_(capacidade), por_segundo_(por_segundo), fichas_(capacidade) {}

bool Balde::tirar(Relogio::Instante agora) {
  if (iniciado_) {
    const std::chrono::duration<double> passou = agora - ultima_;
    fichas_ = std::min(capacidade_, fichas_ + std::max(0.0, passou.count()) * por_segundo_);
  }
  iniciado_ = true;
  ultima_ = agora;
  if (fichas_ < 1) return false;
  fichas_ -= 1;
  return true;
}

void EventosDoTelefone::vaga_pendente(const std::string& dispositivo, const json::Json& resumo) {
  const auto agora = relogio().agora();
  if (!houve_vaga_ || agora - ultima_vaga_ >= INTERVALO_DAS_VAGAS) {
    adiadas_.erase(dispositivo);
    passo(true);  // the others waiting are due as well
    houve_vaga_ = true;
    ultima_vaga_ = agora;
    janelas::emitir("iem_slot_pending", resumo);
    return;
  }
  if (adiadas_.size() < MAIS_VAGAS_ADIADAS || adiadas_.contains(dispositivo)) adiadas_.insert(dispositivo);
}

void EventosDoTelefone::passo(bool agora_tudo) {
  if (adiadas_.empty()) return;
  const auto agora = relogio().agora();
  if (!agora_tudo && agora - ultima_vaga_ < INTERVALO_DAS_VAGAS) return;
  ultima_vaga_ = agora;
  std::vector<json::Json> resumos;
  if (auto t = estado_do_host().travar()) {
    for (const auto& d : adiadas_)
      if (auto i = (*t)->membros.find(d); i != (*t)->membros.end()) resumos.push_back(resumo_da_vaga(i->second, agora));
  }
  adiadas_.clear();
  for (const auto& r : resumos) janelas::emitir("iem_slot_pending", r);
}

void EventosDoTelefone::falha_de_audio(const json::Json& relato) {
  if (falhas_.tirar(relogio().agora())) janelas::emitir("iem_bridge_gap", relato);
}

void EventosDoTelefone::outro(std::string_view evento, const json::Json& payload) {
  if (outros_.tirar(relogio().agora())) janelas::emitir(evento, payload);
}

}  // namespace qz::iem
