/*
 * Runs one search for consoles and answers the page with the records found. discover_mixers checks
 * the lists and hands the work to a runtime wait, where descobrir_mesas goes from the cheapest
 * evidence to the dearest: broadcast replies, TCP checks of known addresses, a sweep if the mode
 * calls for it, then an HTTP probe of the remaining candidates. All stages share one Trabalho, in
 * which an address already found is not probed again by later stages. Identities learned on the
 * way also go to memories that outlive the search.
 */
#include "descoberta/comando.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <span>

#include "descoberta/memorias.hpp"
#include "descoberta/pagina.hpp"
#include "descoberta/sondagem.hpp"
#include "descoberta/sondas_de_rede.hpp"
#include "mesas/ficha.hpp"
#include "mesas/quem.hpp"
#include "plataforma/runtime.hpp"
#include "rede/sondas_tcp.hpp"
#include "qz-comum/log.hpp"
#include "qz-comum/utf8.hpp"

namespace qz::descoberta {

namespace {

constexpr std::uint32_t TEMPO_DO_TCP_CONHECIDO_MS = 300;
constexpr std::uint32_t TEMPO_DO_CLIENTE_HTTP_MS = 300;

struct Candidato {
  std::uint32_t ip;
  bool conhecido;
};

// The state passed from stage to stage. achadas holds finished records by address, candidatos
// holds addresses that showed signs of life but still need the HTTP probe, and sombra holds the
// text of each address whose UDP reply was handled.
struct Trabalho {
  std::map<std::uint32_t, MesaDescoberta> achadas;
  std::vector<std::string> sombra;
  std::vector<Candidato> candidatos;
};

bool tem_candidato(const std::vector<Candidato>& v, std::uint32_t ip) {
  return std::any_of(v.begin(), v.end(), [&](const Candidato& c) { return c.ip == ip; });
}

// Turns each reply into a record, or into a candidate when no record can be built. It runs once
// for the broadcast and possibly again for the sweep, so addresses found the first time are
// skipped.
void descobrir_na_rede(const Sondagem& s, Trabalho& t) {
  for (const auto& [ip, ola] : s.respostas) {
    if (t.achadas.contains(ip)) continue;
    const std::string texto_ip = texto_do_ipv4(ip);
    // Noted before the record is attempted, so sombra also holds addresses that answered but gave
    // no record.
    if (std::find(t.sombra.begin(), t.sombra.end(), texto_ip) == t.sombra.end()) t.sombra.push_back(texto_ip);
    if (ola.tem_codigo) mesas::lembrar_modelo_do_hello(texto_ip, ola.codigo);
    std::optional<mesas::TextoDoAparelho> texto;
    if (auto it = s.textos.find(ip); it != s.textos.end()) texto = it->second;
    std::optional<std::string> mac;
    // The MAC is optional: a failed lookup must not cost the console its record.
    try {
      mac = mac_do_ip(ip);
    } catch (...) {
    }
    const auto reserva = identidade_em_cache_do_ip(ip);
    auto m = montar_mesa_descoberta(ip, ola, texto, reserva, mac);
    if (!m) {
      // Marked as known because the address did answer, which also sets how the HTTP probe treats
      // and labels it.
      if (!tem_candidato(t.candidatos, ip)) t.candidatos.push_back({ip, true});
      continue;
    }
    // Only a device text received in this search refreshes the stored identity and hello. Without
    // it the record may rest on the cached identity, and saving that again would pass old data off
    // as new.
    if (texto) {
      mesas::TextoDoAparelho guardar;
      guardar.nome_do_aparelho = m->device_name;
      guardar.versao_do_firmware = m->firmware_version;
      guardar.codigo_de_identidade = m->mesa_id;
      guardar.uid_do_chip = m->sp1_uid;
      guardar.build_do_firmware = texto->build_do_firmware;
      guardar.canais = m->channels;
      mesas::guardar_identidade(texto_ip, guardar, m->mac_address);
      lembrar_ola(ip, ola);
    }
    t.achadas.insert_or_assign(ip, std::move(*m));
  }
}

// The checks on this thread, at most MAXIMO_DE_CHECAGENS_JUNTAS in flight; the answers in list order.
std::vector<bool> checar_conhecidos(const std::vector<std::uint32_t>& ips) {
  std::vector<bool> r;
  r.reserve(ips.size());
  // Works in batches, the last one trimmed by std::min. The caller pairs answers with addresses by
  // index, so there must be exactly one answer per address, in the same order.
  for (std::size_t i = 0; i < ips.size(); i += MAXIMO_DE_CHECAGENS_JUNTAS) {
    const auto lote = std::span(ips).subspan(i, std::min(MAXIMO_DE_CHECAGENS_JUNTAS, ips.size() - i));
    const auto abertas =
        rede::portas_tcp_abertas(lote, portas().ws, std::chrono::milliseconds(TEMPO_DO_TCP_CONHECIDO_MS));
    r.insert(r.end(), abertas.begin(), abertas.end());
  }
  return r;
}

mesas::FatosDaMesa fatos_do_registro(const MesaDescoberta& m) {
  mesas::FatosDaMesa f;
  f.ip = m.ip;
  f.versao_do_firmware = m.firmware_version;
  f.nome_do_aparelho = m.device_name;
  f.codigo_de_identidade = m.mesa_id;
  f.uid_do_chip = m.sp1_uid;
  f.mac = m.mac_address;
  f.canais = m.channels;  // as the record holds it
  // The flag tells a missing code from a real code 0, since the next line turns both into 0.
  f.codigo_do_ola_conhecido = m.product_sku.has_value();
  f.codigo_do_ola = m.product_sku.value_or(0);
  const std::string via = m.discovered_via.value_or("");
  // A record labelled "tcp_conhecido" or "tcp_varredura", or with no label, does not count as a
  // UDP answer.
  f.respondeu_por_udp = via.starts_with("udp") || via == "wifi_da_mesa";
  return f;
}

}  // namespace

// A recognised mode text wins over the flag. Any other text, or none, falls back to it: true means
// manual, false or absent means completa.
ModoDeDescoberta modo_da_descoberta(const std::optional<std::string>& modo, std::optional<bool> completa_pedida) {
  if (modo == "rapida") return ModoDeDescoberta::rapida;
  if (modo == "completa") return ModoDeDescoberta::completa;
  if (modo == "manual") return ModoDeDescoberta::manual;
  return completa_pedida.value_or(false) ? ModoDeDescoberta::manual : ModoDeDescoberta::completa;
}

// Each text is repaired to valid UTF-8 and trimmed before parsing. Whatever is not a private IPv4
// address is dropped without an error, so the result can be shorter than the input or empty.
std::vector<std::uint32_t> ler_enderecos_privados(const std::vector<std::string>& textos, bool sem_repetidos) {
  std::vector<std::uint32_t> r;
  for (const auto& t : textos) {
    const std::string valido = utf8::valido(t) ? t : utf8::decodificar_com_perdas(t);
    const auto ip = ler_ipv4(std::string(utf8::aparar(valido)));
    if (!ip || !rede::endereco_privado(*ip)) continue;
    if (sem_repetidos && std::find(r.begin(), r.end(), *ip) != r.end()) continue;
    r.push_back(*ip);
  }
  return r;
}

ResultadoDaDescoberta descobrir_mesas(const PedidoDeDescoberta& pedido, const rede::RedesLocais& redes, plataforma::Janela* app) {
  const std::uint64_t inicio = mesas::agora_em_ms();
  const auto modo = modo_da_descoberta(pedido.modo, pedido.completa);
  conferir_redes_locais(redes.redes);
  const auto preferidos = ler_enderecos_privados(pedido.preferidos, true);
  // Repeats may stay in this list because montar_alvos_da_descoberta removes them when it fills
  // its targets.
  const auto listados = ler_enderecos_privados(pedido.listados, false);
  const auto alvos = montar_alvos_da_descoberta(redes.redes, redes.ha_ipv4, preferidos, listados, modo);

  // Addresses whose identity is already cached, gathered before any probe and handed to both the
  // broadcast and the sweep.
  std::set<std::uint32_t> frescos;
  for (const auto& [ip, _] : alvos.diretos)
    if (identidade_em_cache_do_ip(ip)) frescos.insert(ip);
  for (auto ip : alvos.varredura)
    if (identidade_em_cache_do_ip(ip)) frescos.insert(ip);

  Trabalho t;
  auto http = ClienteDaPagina::criar(TEMPO_DO_CLIENTE_HTTP_MS);

  if (auto s = sondar_broadcast(alvos, frescos)) descobrir_na_rede(*s, t);

  // Built after the broadcast so that consoles which already answered cost no TCP check.
  std::vector<std::uint32_t> conhecidos;
  for (auto ip : alvos.conhecidos)
    if (!t.achadas.contains(ip)) conhecidos.push_back(ip);
  const auto abertos = checar_conhecidos(conhecidos);
  for (std::size_t i = 0; i < conhecidos.size(); ++i)
    if (abertos[i]) t.candidatos.push_back({conhecidos[i], true});

  // A complete search sweeps only when the earlier stages left neither a record nor a candidate;
  // one open known port is enough to skip it. A manual search sweeps regardless.
  bool varrer = false;
  switch (modo) {
    case ModoDeDescoberta::rapida: varrer = false; break;
    case ModoDeDescoberta::completa: varrer = t.achadas.empty() && t.candidatos.empty(); break;
    case ModoDeDescoberta::manual: varrer = true; break;
  }
  if (varrer && !alvos.varredura.empty()) {
    std::vector<std::uint32_t> lista;
    for (auto ip : alvos.varredura)
      if (!t.achadas.contains(ip)) lista.push_back(ip);
    auto v = sondar_varredura(lista, frescos);
    if (v.sondagem.estado != EstadoDoSocket::nenhum) descobrir_na_rede(v.sondagem, t);
    // An open port alone proves no console, so these become candidates. One already queued as
    // known keeps that mark.
    for (auto ip : v.tcp)
      if (!t.achadas.contains(ip) && !tem_candidato(t.candidatos, ip)) t.candidatos.push_back({ip, false});
  }

  // Without an HTTP client the candidates are left out and the search returns just what UDP found.
  if (http) {
    for (const auto& c : t.candidatos) {
      // A known address queued after its TCP check may since have answered the sweep over UDP;
      // that record is kept.
      if (t.achadas.contains(c.ip)) continue;
      auto m = sondar_titulo_da_mesa(texto_do_ipv4(c.ip), TEMPO_DO_TCP_CONHECIDO_MS, http.get(), c.conhecido);
      if (!m) continue;
      // The status stays as the probe saw it: a console it could not reach is not "online".
      m->discovered_via = c.conhecido ? "tcp_conhecido" : "tcp_varredura";
      t.achadas.insert_or_assign(c.ip, std::move(*m));
    }
  }

  ResultadoDaDescoberta r;
  // The records are moved out, so t.achadas must not be read after this loop.
  for (auto& [_, m] : t.achadas) r.mesas.push_back(std::move(m));
  std::stable_sort(r.mesas.begin(), r.mesas.end(), [](const MesaDescoberta& a, const MesaDescoberta& b) { return a.ip < b.ip; });
  r.sombra = std::move(t.sombra);

  if (app) {
    // A failure to emit the event is swallowed so that the search result still reaches the caller.
    try {
      app->emitir("udp_shadow_result", json::Json(r.sombra));
    } catch (...) {
    }
  }
  // Publishes after the list is complete. inicio was taken before the first probe, while the
  // decision uses the current time.
  for (const auto& m : r.mesas)
    mesas::publicar_quem(app, m.ip, inicio, mesas::decidir_ficha(fatos_do_registro(m), false, mesas::agora_em_ms()));
  return r;
}

void discover_mixers(plataforma::Respondedor r, contrato::App app, std::optional<EnderecosDaBusca> preferidos,
                     std::optional<bool> completa, std::optional<std::string> modo,
                     std::optional<EnderecosDaBusca> listados) {
  // Pairs of pointers let both lists share one check without being copied. An absent list passes,
  // and if both are too long the text names preferredIps.
  for (const auto& [lista, chave] : {std::pair{&preferidos, "preferredIps"}, std::pair{&listados, "listedIps"}})
    if (*lista && (*lista)->demais) {
      r.rejeitar(json::Json(contrato::texto_de_enderecos_demais("mesas", chave)));
      return;
    }
  // The work may run after this function has returned, so the request is moved into shared storage
  // that the lambda keeps alive. Absent lists become empty ones.
  auto pedido = std::make_shared<PedidoDeDescoberta>(
      PedidoDeDescoberta{preferidos ? std::move(preferidos->itens) : std::vector<std::string>{},
                         listados ? std::move(listados->itens) : std::vector<std::string>{}, completa, std::move(modo)});
  // The search waits on the network for seconds: one of the runtime's waits, which bound how
  // many run at once; its checks share the program's bounded TCP probes, not threads.
  plataforma::espera_da_chamada(std::move(r), [pedido, casca = app.casca](plataforma::Respondedor& resposta) {
    // A standard exception from the search or the JSON conversion becomes a rejection carrying its
    // text, so the page still gets an answer.
    try {
      auto resultado = descobrir_mesas(*pedido, rede::listar_redes_locais(true), casca);
      resposta.resolver(mesas_em_json(resultado.mesas));
    } catch (const std::exception& e) {
      resposta.rejeitar(json::Json(std::string(e.what())));
    }
  });
}

}  // namespace qz::descoberta
