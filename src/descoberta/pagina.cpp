/*
 * Decides whether a console stands at an address and builds its record, going from the surest
 * source to the weakest. A TCP check comes first, then the cached identity or a WebSocket probe;
 * only when these do not yield both name and channels are web pages read, and a fallback record
 * closes the list. Pages come through one reused curl handle, whose write callback stops the
 * transfer as soon as enough has arrived.
 */
#include "descoberta/pagina.hpp"

#include <curl/curl.h>

#include <fmt/format.h>

#include "descoberta/finder.hpp"
#include "descoberta/sondas_de_rede.hpp"
#include "descoberta/websocket.hpp"
#include "mesas/catalogo.hpp"
#include "mesas/fatos.hpp"
#include "mesas/quem.hpp"
#include "qz-comum/utf8.hpp"

namespace qz::descoberta {

namespace {

using namespace std::chrono_literals;
using mesas::IdentidadeGuardada;

constexpr std::uint32_t ORCAMENTO_DO_WEBSOCKET_MS = 700;
// Holds for each request; with two ports to try, the pages of one console can take about 2.4 s.
constexpr auto LIMITE_DO_PEDIDO = 1200ms;

// Shared by `ler` and the curl callback. It lives on the stack of `ler`, so curl may use the
// pointer only during that transfer.
struct Leitura {
  CURL* h = nullptr;
  std::string buffer;
  int pedacos = 0;
  bool recusada = false;  // an answer outside 200..299
  bool bastou = false;
};

bool tem_marcador(const std::string& bruto) {
  // The buffer can end in the middle of a character, so it is decoded with losses. The whole
  // buffer is searched each time, which finds a word split between two pieces, such as "VEL" and
  // "MO".
  std::string t = utf8::decodificar_com_perdas(bruto);
  for (auto& c : t)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return t.find("VELMO") != std::string::npos || t.find("MIXER") != std::string::npos ||
         t.find("<TITLE") != std::string::npos;
}

std::size_t receber(char* p, std::size_t tamanho, std::size_t n, void* dados) {
  auto& l = *static_cast<Leitura*>(dados);
  const std::size_t total = tamanho * n;
  long codigo = 0;
  curl_easy_getinfo(l.h, CURLINFO_RESPONSE_CODE, &codigo);
  if (codigo < 200 || codigo > 299) {
    l.recusada = true;
    return 0;
  }
  // Cuts the last piece to the room left: with 20000 bytes held, 4576 of an 8000-byte piece are
  // copied. The subtraction cannot wrap, because a full buffer ends the transfer.
  l.buffer.append(p, std::min(total, MAIOR_PAGINA - l.buffer.size()));
  ++l.pedacos;
  if (tem_marcador(l.buffer) || l.pedacos >= MAXIMO_DE_PEDACOS || l.buffer.size() >= MAIOR_PAGINA) l.bastou = true;
  return l.bastou ? 0 : total;  // 0 ends the transfer
}

std::string url_da_pagina(const std::string& ip, std::uint16_t porta) {
  return porta == 80 ? fmt::format("http://{}/", ip) : fmt::format("http://{}:{}/", ip, porta);
}

struct Identidade {
  std::optional<std::string> nome, firmware, codigo, uid;
  std::optional<std::uint16_t> canais;
};

std::optional<std::string_view> vista(const std::optional<std::string>& s) {
  return s ? std::optional<std::string_view>(*s) : std::nullopt;
}

// One field is enough for the answer to be worth storing.
bool algo(const mesas::TextoDoAparelho& t) {
  return t.nome_do_aparelho || t.versao_do_firmware || t.build_do_firmware || t.codigo_de_identidade ||
         t.uid_do_chip || t.canais;
}

}  // namespace

std::unique_ptr<ClienteDaPagina> ClienteDaPagina::criar(std::uint32_t conexao_ms) {
  // Runs once per process, and its result is kept: after a failure every later call returns null
  // too.
  static const CURLcode global = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (global != CURLE_OK) return nullptr;
  CURL* h = curl_easy_init();
  if (!h) return nullptr;
  return std::unique_ptr<ClienteDaPagina>(new ClienteDaPagina(h, conexao_ms));
}

ClienteDaPagina::~ClienteDaPagina() { curl_easy_cleanup(static_cast<CURL*>(h_)); }

std::string ClienteDaPagina::ler(const std::string& url, std::chrono::milliseconds limite) {
  CURL* h = static_cast<CURL*>(h_);
  // Clears the options of the previous request, among them the pointer to its `Leitura`, which no
  // longer exists. Open connections survive the reset.
  curl_easy_reset(h);
  Leitura l;
  l.h = h;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // Keeps curl from using signals for its timeouts, which would not suit a process with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::min<std::int64_t>(conexao_ms_, limite.count())));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limite.count()));
  // A console on the local network: never through a proxy, never elsewhere by a redirect.
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &receber);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &l);
  const CURLcode r = curl_easy_perform(h);
  long codigo = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &codigo);
  if (l.recusada || codigo < 200 || codigo > 299) return {};
  // A stop asked for by the callback also arrives here as an error, so an error alone does not
  // discard the page; only one without any piece does.
  if (r != CURLE_OK && l.pedacos == 0) return {};
  return std::move(l.buffer);  // an error part-way keeps what was read
}

std::optional<MesaDescoberta> sondar_titulo_da_mesa(const std::string& ip, std::uint32_t tempo_tcp_ms,
                                                    ClienteDaPagina* http, bool conhecido) {
  const bool conectado = porta_tcp_aberta(ip, portas().ws, tempo_tcp_ms);
  Identidade id;
  if (conectado) {
    if (auto e = mesas::identidade_por_ip(ip)) {
      id = {e->nome_do_aparelho, e->versao_do_firmware, e->codigo_de_identidade, e->uid_do_chip, e->canais};
    } else {
      auto r = sondar_pelo_websocket(ip, ORCAMENTO_DO_WEBSOCKET_MS);
      // An answer that says nothing must not take the place of what the cache knew.
      if (algo(r)) mesas::guardar_identidade(ip, r, mesas::mac_em_memoria(ip));
      id = {r.nome_do_aparelho, r.versao_do_firmware, r.codigo_de_identidade, r.uid_do_chip, r.canais};
    }
  } else if (!conhecido) {
    return std::nullopt;
  }
  const auto ola = mesas::modelo_do_hello_recente(ip);
  const std::optional<std::uint8_t> codigo_do_ola = ola.conhecido ? std::optional(ola.codigo) : std::nullopt;
  const std::string status = conectado ? "online" : "unknown";

  // Reads the neighbour table at each call, so it is used only in branches that return its record.
  // It captures by reference and sees `id` as filled above.
  const auto base = [&](std::optional<std::uint16_t> canais) {
    MesaDescoberta m;
    m.id = "probe:" + ip;
    m.ip = ip;
    m.status = status;
    m.source = "discovered";
    m.mac_address = mac_pela_tabela_arp(ip);
    m.channels = canais;
    m.device_name = id.nome;
    m.firmware_version = id.firmware;
    m.mesa_id = id.codigo;
    m.sp1_uid = id.uid;
    m.product_sku = codigo_do_ola;
    return m;
  };

  // Name and channels together make the pages unnecessary. `id` is filled only after a connection,
  // so "online" holds here.
  if (id.nome && id.canais) {
    const auto canais = mesas::regra_de_canais(vista(id.firmware), *id.nome, std::nullopt, id.canais, codigo_do_ola);
    MesaDescoberta m = base(canais);
    m.status = "online";
    m.name = *id.nome;
    if (canais)
      if (auto n = mesas::nome_pelos_canais(*canais)) m.model = std::string(*n);
    return m;
  }

  if (http) {
    for (const auto porta : {portas().pagina, portas().pagina_alternativa}) {
      const std::string bruto = http->ler(url_da_pagina(ip, porta), LIMITE_DO_PEDIDO);
      if (bruto.empty()) continue;
      const std::string pagina = utf8::decodificar_com_perdas(bruto);

      for (auto& linha : linhas_da_pagina_do_finder(pagina)) {
        // A finder page can list several consoles; only the row for the probed address counts.
        if (linha.ip != ip) continue;
        // Both names are joined so that the channel rule and the generic-name test see them
        // together: "Palco" and "VELMO 24" give "Palco VELMO 24".
        std::string nome = (id.nome && !id.nome->empty()) ? *id.nome + " " + linha.name : linha.name;
        const auto canais = mesas::regra_de_canais(vista(id.firmware), nome, linha.channels, id.canais, codigo_do_ola);
        if (!linha.model && canais)
          if (auto n = mesas::nome_pelos_canais(*canais)) linha.model = std::string(*n);
        if (mesas::nome_generico(nome) && canais) nome = fmt::format("VELMO{}", *canais);
        linha.name = std::move(nome);
        linha.channels = canais;
        linha.status = status;
        linha.device_name = id.nome ? id.nome : linha.device_name;
        linha.firmware_version = id.firmware;
        // The row keeps its "finder:" id and "finder" source, and carries no MAC because it does
        // not come from `base`.
        return std::move(linha);
      }

      auto nome = achar_nome_de_mesa(pagina);
      if (!nome) continue;
      const auto leitura = mesas::reconhecer_nome_de_mesa(*nome);
      const auto canais = mesas::regra_de_canais(vista(id.firmware), *nome, leitura ? leitura->canais : std::nullopt,
                                                 id.canais, codigo_do_ola);
      MesaDescoberta m = base(canais);
      m.name = *nome;
      // The model comes from the recognised name, else from the catalogue entry of the hello code,
      // else from the channel count.
      if (leitura) m.model = leitura->nome;
      else if (codigo_do_ola)
        if (const auto* e = mesas::buscar_no_catalogo(*codigo_do_ola)) m.model = std::string(e->nome_interno);
      if (!m.model && canais)
        if (auto n = mesas::nome_pelos_canais(*canais)) m.model = std::string(*n);
      return m;
    }
  }

  // A known address that neither connected nor was named by a page gives nothing; one that
  // connected gets a record even without a name.
  if (!conectado) return std::nullopt;
  const auto canais = mesas::regra_de_canais(vista(id.firmware), id.nome.value_or(""), std::nullopt, id.canais, codigo_do_ola);
  MesaDescoberta m = base(canais);
  m.name = canais ? fmt::format("VELMO{}", *canais) : "Mixer Velmo";
  if (canais)
    if (auto n = mesas::nome_pelos_canais(*canais)) m.model = std::string(*n);
  return m;
}

}  // namespace qz::descoberta
