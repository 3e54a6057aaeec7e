#include "iem_host/eventos_do_telefone.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "iem_host/estado.hpp"
#include "plataforma/janela.hpp"
#include "rede/endereco.hpp"

namespace qz::iem {

struct EventosDoTelefone::Cota {
  std::mutex m;
  Relogio::Instante usada_em{};
  Relogio::Instante ultima_vaga{};
  bool houve_vaga = false;
  Balde falhas{RELATOS_DE_FALHA_DE_UMA_VEZ, RELATOS_DE_FALHA_POR_SEGUNDO};
  Balde outros{OUTROS_EVENTOS_DE_UMA_VEZ, OUTROS_EVENTOS_POR_SEGUNDO};
};

namespace {

// The allowance of each source address, while a connection from it lives and for
// GUARDA_DA_COTA after its last use, so that an address that reconnects finds it as it left it.
std::shared_ptr<EventosDoTelefone::Cota> cota_do_endereco(const std::string& endereco) {
  static std::mutex m;
  static std::map<std::string, std::shared_ptr<EventosDoTelefone::Cota>> cotas;
  const auto agora = relogio().agora();
  std::lock_guard g(m);
  // Only this table holds those: no connection uses them meanwhile. The count alone does not
  // order this read after the last connection's write, so the read takes the allowance's lock.
  std::erase_if(cotas, [&](const auto& par) {
    if (par.second.use_count() != 1) return false;
    std::lock_guard u(par.second->m);
    return agora - par.second->usada_em > GUARDA_DA_COTA;
  });
  auto& cota = cotas[endereco];
  if (!cota) cota = std::make_shared<EventosDoTelefone::Cota>();
  std::lock_guard u(cota->m);
  cota->usada_em = agora;
  return cota;
}

}  // namespace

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

EventosDoTelefone::EventosDoTelefone() : cota_(std::make_shared<Cota>()) {}

void EventosDoTelefone::definir_endereco(const std::string& endereco) {
  if (auto ip = rede::ler_ip(endereco); !ip || ip->loopback()) return;
  cota_ = cota_do_endereco(endereco);
}

bool EventosDoTelefone::vez_das_vagas(Relogio::Instante agora) {
  std::lock_guard g(cota_->m);
  cota_->usada_em = agora;
  if (cota_->houve_vaga && agora - cota_->ultima_vaga < INTERVALO_DAS_VAGAS) return false;
  cota_->houve_vaga = true;
  cota_->ultima_vaga = agora;
  return true;
}

void EventosDoTelefone::vaga_pendente(const std::string& dispositivo, const json::Json& resumo) {
  const auto agora = relogio().agora();
  if (vez_das_vagas(agora)) {
    adiadas_.erase(dispositivo);
    enviar_adiadas(agora);  // the others waiting are due as well
    anunciadas_.insert(dispositivo);
    janelas::emitir("iem_slot_pending", resumo);
    return;
  }
  if (adiadas_.size() < MAIS_VAGAS_ADIADAS || adiadas_.contains(dispositivo)) adiadas_.insert(dispositivo);
}

void EventosDoTelefone::saiu(const std::string& dispositivo, const json::Json& resumo, bool aprovado) {
  adiadas_.erase(dispositivo);
  // Announced waiting entries are bounded by the interval above, and so are their departures.
  if (anunciadas_.erase(dispositivo) || aprovado) janelas::emitir("iem_slot_updated", resumo);
}

void EventosDoTelefone::esquecer(const std::string& dispositivo) {
  adiadas_.erase(dispositivo);
  anunciadas_.erase(dispositivo);
}

void EventosDoTelefone::passo() {
  if (adiadas_.empty()) return;
  const auto agora = relogio().agora();
  if (vez_das_vagas(agora)) enviar_adiadas(agora);
}

void EventosDoTelefone::enviar_adiadas(Relogio::Instante agora) {
  if (adiadas_.empty()) return;
  std::vector<json::Json> resumos;
  if (auto t = estado_do_host().travar()) {
    for (const auto& d : adiadas_) {
      if (auto i = (*t)->membros.find(d); i != (*t)->membros.end()) {
        resumos.push_back(resumo_da_vaga(i->second, agora));
        anunciadas_.insert(d);
      }
    }
  }
  adiadas_.clear();
  for (const auto& r : resumos) janelas::emitir("iem_slot_pending", r);
}

void EventosDoTelefone::falha_de_audio(const json::Json& relato) {
  bool vai;
  {
    std::lock_guard g(cota_->m);
    cota_->usada_em = relogio().agora();
    vai = cota_->falhas.tirar(cota_->usada_em);
  }
  if (vai) janelas::emitir("iem_bridge_gap", relato);
}

void EventosDoTelefone::outro(std::string_view evento, const json::Json& payload) {
  bool vai;
  {
    std::lock_guard g(cota_->m);
    cota_->usada_em = relogio().agora();
    vai = cota_->outros.tirar(cota_->usada_em);
  }
  if (vai) janelas::emitir(evento, payload);
}

}  // namespace qz::iem
