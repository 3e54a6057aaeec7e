/*
 * Links a page's mix controls to a console session of their own. Each control is a checked path
 * with one to four parameter ids. Opening checks the list, starts the session and a task that
 * turns session events into page values, while a second thread passes those to the page as
 * `pref-m` events; in the other direction `pref_m3` turns page values into one write per id.
 * Writes are refused until the session is live and every id has a console value. Links sit in one
 * process-wide table by number, and removing one stops its task and closes its session.
 */
#include "nucleo/musico.hpp"

#include <algorithm>
#include <cmath>

#include "mesas/caminho.hpp"
#include "nucleo/teste.hpp"
#include "plataforma/janela.hpp"
#include "qz-comum/threads.hpp"
#include "qz-comum/utf8.hpp"

namespace qz::nucleo {

using json::Json;
using namespace std::chrono_literals;
using E = EstadoDaSessao::Estagio;

namespace {

constexpr std::size_t FONTES_MAXIMAS = 80;
constexpr Duracao ESPERA_DA_TAREFA = 100ms;

void tarefa_do_musico(Assinatura assinatura, SessaoDoNucleo sessao, std::shared_ptr<const std::vector<FonteValidada>> fontes,
                      std::shared_ptr<std::atomic<bool>> pronto, std::shared_ptr<DifusorDeMusico> saida,
                      std::shared_ptr<std::atomic<bool>> parar) {
  const auto indice = indice_de_fontes(*fontes);
  // Called on the live state and on each change, because either may come last. `ativo` is
  // published once, until an end of the session clears the flag.
  auto checar_pronto = [&] {
    if (pronto->load()) return;
    if (ler_estado(sessao).estagio == E::AoVivo && fontes_completas(sessao, *fontes)) {
      pronto->store(true);
      saida->publicar({EventoDeMusico::Tipo::ativo, {}, nullptr, std::nullopt});
    }
  };
  while (!parar->load()) {
    auto r = assinatura.receber(ESPERA_DA_TAREFA);
    if (std::holds_alternative<Fechado>(r)) break;
    auto* e = std::get_if<EventoDaSessao>(&r);
    if (!e) continue;
    if (auto* s = std::get_if<EventoDaSessao::Estado>(&e->forma)) {
      if (s->estado.estagio == E::AoVivo) checar_pronto();
    } else if (auto* m = std::get_if<EventoDaSessao::Mudanca>(&e->forma)) {
      // The index holds the first id of each source, so a fader with ids 10 and 11 sends one value
      // to the page, on the change of 10.
      if (auto it = indice.find(m->id); it != indice.end()) {
        const auto& f = (*fontes)[it->second];
        saida->publicar({EventoDeMusico::Tipo::valor, f.caminho, valor_para_pagina(f.tipo, m->valor), std::nullopt});
      }
      checar_pronto();
    } else if (auto* n = std::get_if<EventoDaSessao::NaoConfirmada>(&e->forma)) {
      // Here each id of a source counts, and the first source that holds it is reported.
      for (const auto& f : *fontes)
        if (std::find(f.ids.begin(), f.ids.end(), n->id) != f.ids.end()) {
          saida->publicar({EventoDeMusico::Tipo::nao_confirmada, f.caminho, nullptr, std::nullopt});
          break;
        }
    } else if (auto* fim = std::get_if<EventoDaSessao::Fechada>(&e->forma)) {
      pronto->store(false);
      saida->publicar({EventoDeMusico::Tipo::fim, {}, nullptr, fim->motivo});
    }
  }
  saida->fechar();
}

}  // namespace

LinkDeMusico::LinkDeMusico(SessaoDoNucleo s, std::vector<FonteValidada> f)
    : sessao(std::move(s)), fontes(std::make_shared<const std::vector<FonteValidada>>(std::move(f))) {
  // The captures are shares and copies, not `this`, so the task may outlive the link. The
  // subscription is made before the thread starts, so events in between still reach it.
  tarefa_ = iniciar_thread("nucleo-musico", [a = sessao.assinar(), s = sessao, f = fontes, p = pronto, e = eventos,
                                             parar = parar_]() mutable {
    tarefa_do_musico(std::move(a), std::move(s), std::move(f), std::move(p), std::move(e), std::move(parar));
  });
}

LinkDeMusico::~LinkDeMusico() {
  // The task holds its own shares of what it uses and ends at its next wake; the caller (a
  // page command on the main thread) never waits for it.
  parar_->store(true);
  if (tarefa_.joinable()) tarefa_.detach();
  fechar_sessao(sessao);
}

Resultado<FonteValidada> validar_fonte(const Fonte& f) {
  auto c = mesas::analisar_caminho(f.caminho);
  const auto* p = c ? c->como<mesas::CaminhoDaMesa::ParametroDeFaixa>() : nullptr;
  std::optional<TipoDeFonte> tipo;
  // Two shapes pass, both without a side: the fader of an aux strip with no destination, and the
  // level or pan of an input or digi send to an aux.
  if (p && !p->origem.lado) {
    if (p->grupo_canonico == "strip" && p->origem.especie == "aux" && !p->faixa_destino && p->folha == "fader") {
      tipo = TipoDeFonte::fader;
    } else if (p->grupo_canonico == "envio" && (p->origem.especie == "entrada" || p->origem.especie == "digi") &&
               p->faixa_destino && p->faixa_destino->especie == "aux" && !p->faixa_destino->lado) {
      if (p->folha == "nivel") tipo = TipoDeFonte::nivel;
      else if (p->folha == "pan") tipo = TipoDeFonte::pan;
    }
  }
  if (!tipo) return falha("caminho");
  // An empty list must fail here, since `indice_de_fontes` reads the first id.
  if (f.ids.empty() || f.ids.size() > 4 ||
      std::any_of(f.ids.begin(), f.ids.end(), [](std::uint16_t id) { return id == 0 || id == 0xFFFF; }))
    return falha("ids");
  return FonteValidada{f.caminho, f.ids, *tipo};
}

std::map<std::uint16_t, std::size_t> indice_de_fontes(const std::vector<FonteValidada>& fontes) {
  std::map<std::uint16_t, std::size_t> m;
  // When two sources share a first id, the later one wins.
  for (std::size_t i = 0; i < fontes.size(); ++i) m[fontes[i].ids.front()] = i;
  return m;
}

Json valor_para_pagina(TipoDeFonte tipo, std::uint16_t bruto) {
  // Raw 0 to 200 becomes -100 to 100, so 70 gives -30 and larger raws give 100.
  if (tipo == TipoDeFonte::pan) return static_cast<int>(std::min<std::uint16_t>(bruto, 200)) - 100;
  // The top bits are no part of the level: two are dropped for a send, four for a fader. What is
  // left counts tenths from -120, so 1135 gives -6.5 and 1300 the top, 10.0; zero is given as
  // null.
  const std::uint16_t bits = bruto & (tipo == TipoDeFonte::nivel ? 0x3FFF : 0x0FFF);
  if (bits == 0) return nullptr;
  return (static_cast<double>(std::min<std::uint16_t>(bits, 1300)) - 1200.0) / 10.0;
}

std::optional<std::vector<EscritaNativa>> escritas_da_fonte(const FonteValidada& f, bool presente, double x) {
  // Converting NaN to an integer is undefined, so it is refused before any arithmetic.
  if (presente && std::isnan(x)) return std::nullopt;
  std::uint16_t valor = 0;
  std::uint16_t mascara = 0;
  if (f.tipo == TipoDeFonte::pan) {
    if (!presente) return std::nullopt;
    valor = static_cast<std::uint16_t>(std::clamp(std::round(x), -100.0, 100.0) + 100.0);
  } else {
    // The inverse of `valor_para_pagina`: -6.5 gives 1135, while an absent value or -120 and below
    // stays at 0.
    if (presente && x > -120.0) valor = static_cast<std::uint16_t>(std::clamp(std::round(x * 10.0 + 1200.0), 0.0, 1300.0));
    if (f.tipo == TipoDeFonte::fader) valor &= 0x0FFF;
    mascara = 0xC000;
  }
  std::vector<EscritaNativa> v;
  for (auto id : f.ids) v.push_back(EscritaNativa{id, valor, mascara, 0, 0});
  return v;
}

bool escrever_musico(const LinkDeMusico& link, const std::string& caminho, bool presente, double valor) {
  // `pronto` is set once each id has had a console value, on which masked writes can build. True
  // below means handed to the session; a missing confirmation arrives later as an event.
  if (!link.pronto->load() || link.fontes->empty()) return false;
  auto it = std::find_if(link.fontes->begin(), link.fontes->end(), [&](const FonteValidada& f) { return f.caminho == caminho; });
  if (it == link.fontes->end()) return false;
  auto escritas = escritas_da_fonte(*it, presente, valor);
  if (!escritas) return false;
  for (const auto& e : *escritas) escrever_na_sessao(link.sessao, e);
  return true;
}

bool fontes_completas(const SessaoDoNucleo& s, const std::vector<FonteValidada>& fontes) {
  for (const auto& f : fontes)
    for (auto id : f.ids) {
      auto g = s.espelho->travar();
      if (!g || !(*g)->da_mesa.contains(id)) return false;
    }
  return true;
}

Resultado<std::shared_ptr<LinkDeMusico>> abrir_link_de_musico(const rede::EnderecoIp& ip, const std::vector<Fonte>& fontes,
                                                              std::uint8_t bandeira, const Prazos& prazos,
                                                              AbridorDeTransporte abridor, std::uint16_t porta_udp) {
  if (fontes.empty() || fontes.size() > FONTES_MAXIMAS) return falha("plano");
  std::vector<FonteValidada> validadas;
  for (const auto& f : fontes) {
    QZ_TENTAR(auto v, validar_fonte(f));
    validadas.push_back(std::move(v));
  }
  ConfiguracaoDaSessao c;
  // Sources may share ids, and each is read once, in order of first use.
  for (const auto& f : validadas)
    for (auto id : f.ids)
      if (std::find(c.ids_iniciais.begin(), c.ids_iniciais.end(), id) == c.ids_iniciais.end()) c.ids_iniciais.push_back(id);
  c.prazos = prazos;
  c.maximo_de_envios = 3;
  c.opcao_do_transporte = bandeira;
  c.ip = ip;
  c.porta_udp = porta_udp;
  c.opcoes = {1, 0, 0, 0};
  c.com_canal_direto = true;
  c.abridor = std::move(abridor);
  return std::make_shared<LinkDeMusico>(nova_sessao(std::move(c)), std::move(validadas));
}

TravaEnvenenavel<std::map<std::uint32_t, std::shared_ptr<LinkDeMusico>>>& links_de_musico() {
  // Never freed, so no destructor runs on the table at process exit while threads may still use
  // it.
  static auto* r = new TravaEnvenenavel<std::map<std::uint32_t, std::shared_ptr<LinkDeMusico>>>();
  return *r;
}

std::uint32_t proximo_link() {
  static std::atomic<std::uint32_t> contador{1};
  return contador.fetch_add(1);
}

Json evento_pref_m(std::uint32_t id, const EventoDeMusico& e) {
  Json j = Json::object();
  j["id"] = id;
  switch (e.tipo) {
    case EventoDeMusico::Tipo::ativo: j["t"] = "ativo"; break;
    case EventoDeMusico::Tipo::valor:
      j["t"] = "v";
      j["c"] = e.caminho;
      j["v"] = e.valor;
      break;
    case EventoDeMusico::Tipo::nao_confirmada:
      j["t"] = "nc";
      j["c"] = e.caminho;
      break;
    case EventoDeMusico::Tipo::fim: {
      using T = MotivoDoFechamento::Tipo;
      // An end without a reason was our own close and is reported like a dropped link.
      const auto t = e.motivo ? e.motivo->tipo : T::PorNos;
      j["t"] = (t == T::SemEntradaDeMusico || t == T::AtualizarApp) ? "sem" : t == T::Cheia1013 ? "cheia" : "caiu";
      break;
    }
  }
  return j;
}

void emitir_eventos_do_musico(AssinaturaDe<EventoDeMusico> eventos, std::uint32_t id,
                              const std::function<void(const Json&)>& emitir) {
  for (;;) {
    auto r = eventos.receber(std::chrono::seconds(1));
    if (std::holds_alternative<Fechado>(r)) return;
    if (const auto* e = std::get_if<EventoDeMusico>(&r)) emitir(evento_pref_m(id, *e));
  }
}

Resultado<std::uint32_t> abrir_pref_m(const std::string& ip, const std::vector<Fonte>& fontes,
                                      std::function<void(const Json&)> emitir, AbridorDeTransporte abridor) {
  const auto endereco = rede::ler_ip(utf8::aparar(ip));
  if (!endereco) return falha("ip");
  // Drawn before the link opens because the event thread needs it; a failed open leaves a gap in
  // the numbers.
  const std::uint32_t id = proximo_link();
  QZ_TENTAR(auto link, abrir_link_de_musico(*endereco, fontes, 1, prazos_do_nucleo(1500ms), std::move(abridor),
                                            ajustes_de_teste().porta_udp.value_or(8086)));
  // If the thread cannot start, `link` goes out of scope and its destructor closes the session;
  // the same holds for the failed lock below.
  if (!iniciar_thread_solta("nucleo-pref-m", [a = AssinaturaDe<EventoDeMusico>(link->eventos), id,
                                              emitir = std::move(emitir)]() mutable {
        emitir_eventos_do_musico(std::move(a), id, emitir);
      }))
    return falha("IO error: sem thread para os eventos do link");
  auto g = links_de_musico().travar();
  if (!g) return falha("poisoned lock: another task failed inside");
  (**g)[id] = std::move(link);
  return id;
}

Resultado<Json> pref_m1(contrato::App app, std::string ip, std::vector<Fonte> fontes) {
  auto emitir = [casca = app.casca](const Json& j) {
    if (casca) casca->emitir("pref-m", j);
    else plataforma::emitir("pref-m", j);
  };
  QZ_TENTAR(auto id, abrir_pref_m(ip, fontes, std::move(emitir)));
  return Json(id);
}

Json pref_m2(std::uint32_t, std::optional<std::string>) { return nullptr; }

Json pref_m3(std::uint32_t id, std::string c, Json v) {
  // Null is a real request, the off position of a level; other types are refused.
  if (!v.is_number() && !v.is_null()) return false;
  const bool presente = v.is_number();
  const double x = presente ? v.get<double>() : 0.0;
  std::shared_ptr<LinkDeMusico> link;
  if (auto g = links_de_musico().travar()) {
    auto it = (*g)->find(id);
    // The share taken here keeps the link alive through the write, which runs outside the lock,
    // even if `pref_m4` removes it meanwhile.
    if (it != (*g)->end()) link = it->second;
  }
  if (!link) return false;
  return escrever_musico(*link, c, presente, x);
}

Json pref_m4(std::uint32_t id) {
  std::shared_ptr<LinkDeMusico> link;
  if (auto g = links_de_musico().travar()) {
    auto it = (*g)->find(id);
    if (it != (*g)->end()) {
      // A write in progress in `pref_m3` may hold another share; the destructor then runs when
      // that one goes. An unknown id does nothing.
      link = std::move(it->second);
      (*g)->erase(it);
    }
  }
  link.reset();  // stops the task and closes the session, outside the lock
  return nullptr;
}

}  // namespace qz::nucleo
