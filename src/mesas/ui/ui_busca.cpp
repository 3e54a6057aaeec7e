/*
 * Turns a request from the page into a list of Ui consoles that answered. Control runs from the
 * command through the optional port sweep, the merging of targets and the batched probes, and
 * comes back as JSON or as a rejection. The sweep must come before the merge, since swept hosts
 * take just the places that listed addresses leave free. Network access goes through the functions
 * in `MeiosDaBuscaUi`. No results are kept between calls; the share of helper threads is taken and
 * given back per batch.
 */
#include "mesas/ui/ui_busca.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <fmt/format.h>
#include <memory>
#include <mutex>

#include "qz-comum/ipv4.hpp"
#include "mesas/ui/ui_capacidades.hpp"
#include "mesas/ui/ui_estado.hpp"
#include "mesas/ui/ui_websocket.hpp"
#include "plataforma/runtime.hpp"
#include "rede/sondas_tcp.hpp"
#include "qz-comum/relogio.hpp"
#include "qz-comum/utf8.hpp"

namespace qz::mesas {

using namespace std::chrono_literals;

namespace {

// Bounds one sweep batch, not the whole sweep: 1016 candidates in batches of 64 make 16 batches,
// so about 2.4 s at worst.
constexpr std::chrono::milliseconds PRAZO_DA_VARREDURA{150};
// Covers connecting only; the listening time of a probe is counted separately, after the
// connection stands.
constexpr std::chrono::milliseconds PRAZO_DA_SONDA{600};

// Text that is not valid UTF-8 is passed on untrimmed, because trimming is applied to valid text
// only.
std::string aparado(std::string_view t) { return std::string(utf8::valido(t) ? utf8::aparar(t) : t); }

std::string texto_da_falha(std::string_view motivo) { return fmt::format("a busca de mesas Ui falhou: {}", motivo); }

// Runs `trabalho` for every item, at most `lote` at a time: on helper threads as far as the
// program's share for searches has them to spare, the rest of a batch on this thread. Each
// batch's results come in arrival order, and every thread of a batch is joined before the next
// batch starts, also when a thread could not be started (the call then fails once the others
// have ended).
template <class R, class Item>
Resultado<std::vector<R>> em_lotes(const std::vector<Item>& itens, std::size_t lote,
                                   const std::function<std::optional<R>(const Item&)>& trabalho,
                                   const MeiosDaBuscaUi& meios) {
  std::vector<R> resultado;
  for (std::size_t inicio = 0; inicio < itens.size(); inicio += lote) {
    struct Chegadas {
      std::mutex m;
      std::vector<R> itens;
      bool falhou = false;
    };
    // Each worker holds its own reference to the batch's shared state. `trabalho` is captured by
    // reference instead, which relies on the joins below happening before this function returns.
    auto chegadas = std::make_shared<Chegadas>();
    const auto fazer = [chegadas, &trabalho](const Item& item) {
      std::optional<R> r;
      bool ok = true;
      // An exception leaving a thread's function would end the program, so it becomes a flag that
      // is examined after the joins.
      try {
        r = trabalho(item);
      } catch (...) {
        ok = false;
      }
      // Taken after the work is done, so probes run side by side and only the storing of results
      // is serialised.
      std::lock_guard l(chegadas->m);
      if (!ok) chegadas->falhou = true;
      if (r) chegadas->itens.push_back(std::move(*r));
    };
    std::vector<std::thread> linhas;
    std::optional<std::string> sem_linha;
    const std::size_t fim = std::min(itens.size(), inicio + lote);
    // The loop below stops at `inicio + ajudantes` without looking at `fim`, so the number granted
    // must not exceed the number asked for.
    const std::size_t ajudantes = plataforma::tomar_ajudantes(fim - inicio);
    std::size_t k = inicio;
    for (; k < inicio + ajudantes; ++k) {
      try {
        linhas.push_back(meios.iniciar([fazer, item = itens[k]] { fazer(item); }));
      } catch (const std::exception& e) {
        sem_linha = e.what();
        break;
      }
    }
    // What got no helper runs here one after another: a batch of 32 with 10 helpers leaves 22
    // items for this thread. After a failed start these are skipped, since the call fails anyway.
    if (!sem_linha)
      for (; k < fim; ++k) fazer(itens[k]);
    // The joins must precede the reads of `chegadas` below, which take no lock.
    for (auto& t : linhas)
      if (t.joinable()) t.join();
    // Gives back the full number taken, even when fewer threads were started, and does so before
    // the failure returns so that they do not leak the share.
    plataforma::soltar_ajudantes(ajudantes);
    if (sem_linha) return falha(texto_da_falha(*sem_linha));
    if (chegadas->falhou) return falha(texto_da_falha("uma sonda falhou"));
    for (auto& r : chegadas->itens) resultado.push_back(std::move(r));
  }
  return resultado;
}

}  // namespace

json::Json ui_achada_em_json(const UiAchada& u) {
  json::Json o = json::Json::object();
  o["ip"] = u.ip;
  o["nome"] = u.nome;
  o["modelo"] = u.modelo;
  o["firmware"] = u.firmware;
  return o;
}

std::chrono::milliseconds espera_da_busca_ui(std::optional<std::uint64_t> espera_ms) {
  // Examples: absent gives 900 ms, 50 gives 200 ms and 10000 gives 3000 ms.
  if (!espera_ms) return 900ms;
  return std::chrono::milliseconds(std::clamp<std::uint64_t>(*espera_ms, 200, 3000));
}

bool alvo_permitido_ui(std::uint32_t ip) {
  if (ip == 0 || ip == 0xFFFFFFFFu || ipv4_loopback(ip)) return false;
  return rede::endereco_privado(ip) || ipv4_link_local(ip);
}

std::vector<std::uint32_t> candidatos_da_varredura_ui(const std::vector<rede::RedeLocal>& redes) {
  std::vector<std::uint32_t> r;
  for (const auto& rede : redes) {
    const std::uint32_t a = numero_ipv4(rede.endereco);
    const int p = rede.prefixo;
    if (rede.tipo != rede::TipoDeInterface::Comum || na_rede_ipv4(a, 0xAC0E0000u, 16) || p < 24 || p > 32) continue;
    const std::uint32_t hospedeiro = p == 32 ? 0 : (std::uint32_t{1} << (32 - p)) - 1;
    for (std::uint32_t j = 1; j <= 254; ++j) {
      const std::uint32_t c = (a & 0xFFFFFF00u) | j;
      if (!na_rede_ipv4(c, a, static_cast<unsigned>(p)) || c == a) continue;
      if ((c & hospedeiro) == 0) continue;
      // The all-ones address is the broadcast address only up to /30; on a /31 it is an ordinary
      // host.
      if (p <= 30 && (c & hospedeiro) == hospedeiro) continue;
      // Adapters are served in list order, so the later ones lose out at the cap. Two adapters on
      // one subnet give repeats here, which `juntar_alvos_ui` removes.
      if (r.size() == MAIS_CANDIDATOS_UI) return r;
      r.push_back(c);
    }
  }
  return r;
}

std::vector<std::uint32_t> juntar_alvos_ui(const std::vector<std::string>& ips, const std::vector<std::uint32_t>& varridos) {
  std::vector<std::uint32_t> r;
  // Silently drops an address that is forbidden, repeated or beyond the cap, so the order of the
  // calls decides who gets a place.
  auto por = [&](std::uint32_t ip) {
    if (r.size() < MAIS_ALVOS_UI && alvo_permitido_ui(ip) && std::find(r.begin(), r.end(), ip) == r.end()) r.push_back(ip);
  };
  for (const auto& texto : ips) {
    const std::string t = aparado(texto);
    if (t.find('\0') != std::string::npos) continue;
    if (const auto ip = ler_ipv4(t)) por(*ip);
  }
  // The access point always gets its place, even behind a full list.
  if (std::find(r.begin(), r.end(), IP_DO_PONTO_DE_ACESSO_UI) == r.end()) {
    // The last listed address gives way: with 256 accepted, the 256th is dropped, and no swept
    // host gets in afterwards.
    if (r.size() == MAIS_ALVOS_UI) r.pop_back();
    r.push_back(IP_DO_PONTO_DE_ACESSO_UI);
  }
  for (auto ip : varridos) por(ip);
  return r;
}

MeiosDaBuscaUi meios_da_busca_ui() {
  MeiosDaBuscaUi m;
  m.redes = [] { return rede::listar_redes_locais(true).redes; };
  m.aceitam_tcp = rede::portas_tcp_abertas;
  m.sondar = sondar_ui;
  // `std::thread` throws `std::system_error` when no thread can be created; `em_lotes` catches
  // that and turns it into a failed result.
  m.iniciar = [](std::function<void()> f) { return std::thread(std::move(f)); };
  return m;
}

Resultado<std::vector<std::uint32_t>> varrer_porta_80(const MeiosDaBuscaUi& meios) {
  // An unset `redes` counts as a machine without adapters; the loop then does not run and
  // `aceitam_tcp` is not called.
  const auto candidatos = candidatos_da_varredura_ui(meios.redes ? meios.redes() : std::vector<rede::RedeLocal>{});
  std::vector<std::uint32_t> r;
  for (std::size_t i = 0; i < candidatos.size(); i += LOTE_DA_VARREDURA_UI) {
    const auto lote = std::span(candidatos).subspan(i, std::min(LOTE_DA_VARREDURA_UI, candidatos.size() - i));
    const auto aceitos = meios.aceitam_tcp(lote, meios.porta, PRAZO_DA_VARREDURA);
    // Answers are matched by position, and a result shorter than the batch counts the remaining
    // hosts as not accepting.
    for (std::size_t k = 0; k < lote.size(); ++k)
      if (k < aceitos.size() && aceitos[k]) r.push_back(lote[k]);
  }
  return r;
}

Resultado<std::vector<UiAchada>> sondar_uis(const std::vector<std::uint32_t>& alvos, std::chrono::milliseconds espera,
                                           const MeiosDaBuscaUi& meios) {
  // The explicit `std::function` type is needed because `em_lotes` deduces its item type from it,
  // which a bare lambda would not allow.
  const std::function<std::optional<UiAchada>(const std::uint32_t&)> sondar = [&](const std::uint32_t& ip) {
    return meios.sondar(ip, meios.porta, espera);
  };
  return em_lotes<UiAchada>(alvos, LOTE_DAS_SONDAS_UI, sondar, meios);
}

std::optional<UiAchada> sondar_ui(std::uint32_t ip, std::uint16_t porta, std::chrono::milliseconds espera) {
  const std::string host = texto_do_ipv4(ip);
  auto conexao = conectar_ui(host, porta, PRAZO_DA_SONDA);
  // A host that does not answer is no error, just not a console, so one dead address does not fail
  // the search.
  if (!conexao) return std::nullopt;
  auto& t = **conexao;
  auto& r = relogio();
  // The listening time starts once connected, so connecting slowly does not shorten it. It is
  // tested between reads.
  const auto prazo = r.agora() + espera;
  const auto meia = espera / 2;
  std::optional<std::string> modelo;
  std::optional<std::string> firmware;
  while (r.agora() < prazo) {
    auto l = t.ler();
    using T = TransporteUi::Leitura::Tipo;
    if (l.tipo == T::fechada || l.tipo == T::erro) break;
    if (l.tipo != T::texto) continue;
    std::string_view m = l.texto;
    // One frame may carry several lines separated by line feeds; the last needs none at its end.
    if (m.starts_with("3:::")) {
      m.remove_prefix(4);
      std::size_t inicio = 0;
      for (;;) {
        const auto lf = m.find('\n', inicio);
        const std::string_view linha = m.substr(inicio, lf == std::string_view::npos ? std::string_view::npos : lf - inicio);
        if (linha.starts_with("SETS^model^")) {
          // `contagens_do_modelo_ui` matches exact lower-case codes, so "UI24" is folded to "ui24"
          // first. An unknown code leaves `modelo` as it was.
          std::string codigo = aparado(linha.substr(11));
          for (char& c : codigo)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
          if (contagens_do_modelo_ui(codigo)) modelo = std::move(codigo);
        } else if (linha.starts_with("SETS^firmware^")) {
          firmware = aparado(linha.substr(14));
        }
        if (lf == std::string_view::npos) break;
        inicio = lf + 1;
      }
    }
    // With the model known, the firmware is awaited for about half the time: at 900 ms, a text
    // frame read after 450 ms ends the probe without it. Other frames skip this test.
    if (modelo && (firmware || r.agora() + meia > prazo)) break;
  }
  t.fechar();
  if (!modelo) return std::nullopt;
  return UiAchada{host, nome_do_modelo_ui(modelo), *modelo, firmware.value_or(std::string())};
}

Resultado<std::vector<UiAchada>> buscar_uis(const std::vector<std::string>& ips, bool varrer,
                                           std::chrono::milliseconds espera, const MeiosDaBuscaUi& meios) {
  std::vector<std::uint32_t> varridos;
  if (varrer) {
    auto v = varrer_porta_80(meios);
    if (!v) return falha(std::move(v).error());
    varridos = std::move(*v);
  }
  // Runs even with no listed addresses and no sweep, since the merge adds the access point.
  return sondar_uis(juntar_alvos_ui(ips, varridos), espera, meios);
}

void ui_buscar_soundcraft(plataforma::Respondedor resposta, std::optional<contrato::EnderecosDaBusca> ips,
                          std::optional<bool> varrer, std::optional<std::uint64_t> espera_ms) {
  if (ips && ips->demais) {
    resposta.rejeitar(json::Json(contrato::texto_de_enderecos_demais("mesas", "ips")));
    return;
  }
  const auto espera = espera_da_busca_ui(espera_ms);
  // The lambda owns its values, so it does not depend on this function's parameters still
  // existing. Finding no console resolves with an empty array, not a rejection.
  plataforma::espera_da_chamada(std::move(resposta), [ips = ips ? std::move(ips->itens) : std::vector<std::string>{},
                                                   varrer = varrer.value_or(false), espera](plataforma::Respondedor& resposta) {
    try {
      auto r = buscar_uis(ips, varrer, espera, meios_da_busca_ui());
      if (!r) {
        resposta.rejeitar(json::Json(std::move(r).error()));
        return;
      }
      json::Json lista = json::Json::array();
      for (const auto& u : *r) lista.push_back(ui_achada_em_json(u));
      resposta.resolver(std::move(lista));
    } catch (const std::exception& e) {
      resposta.rejeitar(json::Json(texto_da_falha(e.what())));
    } catch (...) {
      resposta.rejeitar(json::Json(texto_da_falha("erro desconhecido")));
    }
  });
}

}  // namespace qz::mesas
