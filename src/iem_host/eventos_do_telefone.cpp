#include "iem_host/eventos_do_telefone.hpp"

#include <algorithm>
#include <deque>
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

// The host's allowance of summaries and of strangers' gap reports, and the connections
// waiting for summaries, in the order they asked, with when each last asked.
struct CotaDoHost {
  std::mutex m;
  Balde vagas{VAGAS_DO_HOST_DE_UMA_VEZ, VAGAS_DO_HOST_POR_SEGUNDO};
  Balde relatos{RELATOS_DE_ESTRANHOS_DE_UMA_VEZ, RELATOS_DE_ESTRANHOS_POR_SEGUNDO};
  std::deque<std::pair<std::uint64_t, Relogio::Instante>> fila;
  std::uint64_t proximo = 1;
};

CotaDoHost& cota_do_host() {
  static CotaDoHost c;
  return c;
}

// Up to `quero` summaries for connection `id`, when no connection that asked before it still
// waits; otherwise none, and the connection keeps its place in the order.
std::size_t vagas_do_host(std::uint64_t id, std::size_t quero, Relogio::Instante agora) {
  auto& h = cota_do_host();
  std::lock_guard g(h.m);
  auto& f = h.fila;
  // Those that stopped asking (their summaries went, or they ended) lose their turn.
  while (!f.empty() && f.front().first != id && agora - f.front().second > PRAZO_DA_VEZ_NO_HOST) f.pop_front();
  auto eu = std::find_if(f.begin(), f.end(), [&](const auto& x) { return x.first == id; });
  if (eu != f.end()) eu->second = agora;
  if (!f.empty() && f.front().first != id) {
    if (eu == f.end()) f.emplace_back(id, agora);
    return 0;
  }
  std::size_t dadas = 0;
  while (dadas < quero && h.vagas.tirar(agora)) ++dadas;
  if (dadas < quero && f.empty()) f.emplace_back(id, agora);
  else if (dadas == quero && !f.empty()) f.pop_front();
  return dadas;
}

void sair_da_vez_no_host(std::uint64_t id) {
  auto& h = cota_do_host();
  std::lock_guard g(h.m);
  std::erase_if(h.fila, [&](const auto& x) { return x.first == id; });
}

}  // namespace

void reiniciar_cota_do_host() {
  auto& h = cota_do_host();
  std::lock_guard g(h.m);
  h.vagas = Balde(VAGAS_DO_HOST_DE_UMA_VEZ, VAGAS_DO_HOST_POR_SEGUNDO);
  h.relatos = Balde(RELATOS_DE_ESTRANHOS_DE_UMA_VEZ, RELATOS_DE_ESTRANHOS_POR_SEGUNDO);
  h.fila.clear();
}

Balde::Balde(double capacidade, double por_segundo)
    : capacidade_(capacidade), por_segundo_(por_segundo), fichas_(capacidade) {}

bool Balde::tirar(Relogio::Instante agora) {
  if (!iniciado_ || ultima_ - agora > std::chrono::seconds(1)) {
    // Time went far back: another clock took over (a test's), and the bucket starts again.
    fichas_ = capacidade_;
    ultima_ = agora;
  } else if (agora > ultima_) {
    const std::chrono::duration<double> passou = agora - ultima_;
    fichas_ = std::min(capacidade_, fichas_ + passou.count() * por_segundo_);
    ultima_ = agora;
  }
  // A moment a little before the last one (read by another thread before it took its turn)
  // adds nothing.
  iniciado_ = true;
  if (fichas_ < 1) return false;
  fichas_ -= 1;
  return true;
}

EventosDoTelefone::EventosDoTelefone() : cota_(std::make_shared<Cota>()) {
  std::lock_guard g(cota_do_host().m);
  id_ = cota_do_host().proximo++;
}

EventosDoTelefone::~EventosDoTelefone() { sair_da_vez_no_host(id_); }

void EventosDoTelefone::definir_endereco(const std::string& endereco) {
  if (auto ip = rede::ler_ip(endereco); !ip || ip->loopback()) return;
  cota_ = cota_do_endereco(endereco);
}

bool EventosDoTelefone::vez_das_vagas(Relogio::Instante agora) {
  std::lock_guard g(cota_->m);
  cota_->usada_em = agora;
  return !cota_->houve_vaga || agora - cota_->ultima_vaga >= INTERVALO_DAS_VAGAS;
}

void EventosDoTelefone::usar_vez_das_vagas(Relogio::Instante agora) {
  std::lock_guard g(cota_->m);
  cota_->usada_em = agora;
  cota_->houve_vaga = true;
  cota_->ultima_vaga = agora;
}

void EventosDoTelefone::vaga_pendente(const std::string& dispositivo, const json::Json& resumo) {
  const auto agora = relogio().agora();
  if (adiadas_.empty() && vez_das_vagas(agora) && vagas_do_host(id_, 1, agora) == 1) {
    usar_vez_das_vagas(agora);
    anunciadas_.insert(dispositivo);
    plataforma::emitir("iem_slot_pending", resumo);
    return;
  }
  if (adiadas_.size() < MAIS_VAGAS_ADIADAS || adiadas_.contains(dispositivo)) adiadas_.insert(dispositivo);
  enviar_adiadas(agora);
}

void EventosDoTelefone::saiu(const std::string& dispositivo, const json::Json& resumo, bool aprovado) {
  adiadas_.erase(dispositivo);
  // Announced waiting entries are bounded by the allowances above, and so are their departures.
  if (anunciadas_.erase(dispositivo) || aprovado) plataforma::emitir("iem_slot_updated", resumo);
}

void EventosDoTelefone::esquecer(const std::string& dispositivo) {
  adiadas_.erase(dispositivo);
  anunciadas_.erase(dispositivo);
}

void EventosDoTelefone::passo() {
  if (adiadas_.empty()) return;
  enviar_adiadas(relogio().agora());
}

void EventosDoTelefone::enviar_adiadas(Relogio::Instante agora) {
  if (adiadas_.empty() || !vez_das_vagas(agora)) return;
  // Only devices still in the table are told of, each with its summary as it now stands.
  std::vector<std::pair<std::string, json::Json>> resumos;
  if (auto t = estado_do_host().travar()) {
    for (const auto& d : adiadas_)
      if (auto i = (*t)->membros.find(d); i != (*t)->membros.end())
        resumos.emplace_back(d, resumo_da_vaga(i->second, agora));
  }
  if (resumos.empty()) {
    adiadas_.clear();
    sair_da_vez_no_host(id_);
    return;
  }
  const auto dadas = vagas_do_host(id_, resumos.size(), agora);
  if (dadas == 0) return;
  usar_vez_das_vagas(agora);
  adiadas_.clear();
  for (std::size_t k = 0; k < resumos.size(); ++k) {
    // What the host's allowance did not cover waits for the next turn.
    if (k >= dadas) {
      adiadas_.insert(resumos[k].first);
      continue;
    }
    anunciadas_.insert(resumos[k].first);
    plataforma::emitir("iem_slot_pending", resumos[k].second);
  }
}

void EventosDoTelefone::falha_de_audio(const json::Json& relato, bool estranho) {
  const auto agora = relogio().agora();
  bool vai;
  {
    std::lock_guard g(cota_->m);
    cota_->usada_em = agora;
    vai = cota_->falhas.tirar(agora);
  }
  if (vai && estranho) {
    std::lock_guard g(cota_do_host().m);
    vai = cota_do_host().relatos.tirar(agora);
  }
  if (vai) plataforma::emitir("iem_bridge_gap", relato);
}

void EventosDoTelefone::outro(std::string_view evento, const json::Json& payload) {
  bool vai;
  {
    std::lock_guard g(cota_->m);
    cota_->usada_em = relogio().agora();
    vai = cota_->outros.tirar(cota_->usada_em);
  }
  if (vai) plataforma::emitir(evento, payload);
}

}  // namespace qz::iem
