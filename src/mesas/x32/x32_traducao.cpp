/*
 * Turns a neutral mixer path and its value into the OSC write for an X32 or an X-Air and queues it
 * on the session. One layer translates without session state: hand-written mappings come first and
 * the parameter table last. The other layer handles writes that depend on what the console
 * currently holds, such as the effect in a slot, a group bitmask or the head amp behind a channel.
 * Throughout, an empty optional means that the next step may try, while a returned code ends the
 * search. The state lock is held just long enough to read or update the cached state, and commands
 * are queued after it is released.
 */
#include "mesas/x32/x32_traducao.hpp"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <limits>

#include "mesas/x32/x32_leitor.hpp"
#include "mesas/x32/x32_rotas.hpp"
#include "mesas/x32/xair.hpp"
#include "qz-comum/utf8.hpp"

namespace qz::mesas {

namespace {

using namespace std::string_view_literals;
using T = TipoDeValorX32;
using Faixa = CaminhoDaMesa::ParametroDeFaixa;
using C = CodigoDeEscrita;

// The position in the list is the number sent, so the order matters. The empty fourth entry holds
// index 3 open, which keeps "highshelf" at 4 and "highcut" at 5; da_lista refuses an empty text.
constexpr std::array<std::string_view, 6> TIPOS_DE_BANDA{"lowcut", "lowshelf", "bell", "", "highshelf", "highcut"};
// "grupo" has to stay last: matrix sends use only the first five entries.
constexpr std::array<std::string_view, 6> PONTOS_AUX{"entrada", "pre-eq", "pos-eq", "pre", "post", "grupo"};
// Sent with 3 added, so "pre" becomes 3 and "post" 4, the same numbers these names have in
// PONTOS_AUX.
constexpr std::array<std::string_view, 2> PONTOS_FX_XAIR{"pre", "post"};

constexpr EscalaX32 FREQ_DA_BANDA = log_(201, 20, 20000);
constexpr EscalaX32 GANHO_DA_BANDA = lin(121, -15, 15);
// The scale runs downwards: position 0 is a Q of 10 and position 1 is 0.3, so a larger float means
// a wider band.
constexpr EscalaX32 Q_DA_BANDA = log_(72, 10, 0.3);
constexpr EscalaX32 FREQ_DO_PASSA_ALTAS = log_(101, 20, 400);

// Encodes the value before the address is used; a value that the codec refuses yields nullopt,
// which callers treat like a path they do not know.
std::optional<EscritaOsc> com(std::string endereco, const T& tipo, const ValorDaMesa& v) {
  auto a = codificar_valor_x32(tipo, v);
  if (!a) return std::nullopt;
  return EscritaOsc{std::move(endereco), std::move(*a)};
}

std::optional<EscritaOsc> escala(std::string endereco, const EscalaX32& e, const ValorDaMesa& v) {
  return com(std::move(endereco), T{T::Escala{e}}, v);
}

// Under AddressSanitizer at -O1, GCC 12 reads the move of the returned EscritaOsc (its ArgOsc
// variant holds a vector) as reading the vector's pointers uninitialised; the argument is always
// built first, so the warning is silenced for this function alone.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
// The int32 index of a text in a list (empty entries are not writable).
std::optional<EscritaOsc> da_lista(std::string endereco, std::span<const std::string_view> lista, const ValorDaMesa& v,
                                   std::int32_t soma = 0) {
  const std::string* t = v.texto();
  if (!t || t->empty()) return std::nullopt;
  // The number sent is the position plus `soma`: "bell" in TIPOS_DE_BANDA gives 2, and "post" in
  // PONTOS_FX_XAIR with `soma` 3 gives 1 + 3 = 4.
  for (std::size_t i = 0; i < lista.size(); ++i)
    if (lista[i] == *t) return EscritaOsc{std::move(endereco), ArgOsc{static_cast<std::int32_t>(i) + soma}};
  return std::nullopt;
}
#pragma GCC diagnostic pop

const T LIGA{T::Liga{}};
const T MUDO{T::Mudo{}};
const T PAN{T::Pan{}};
// Faders and send levels use the same kind of value but different resolutions, 1024 steps against
// 161, so the two constants are not interchangeable.
const T FADER{T::Nivel{1024}};
const T NIVEL_DE_ENVIO{T::Nivel{161}};
const T NOME{T::Texto{12}};
const T RAZAO{T::Razao{}};

// Maps the basic strip controls. The prefix is chosen from the strip's kind and number, then the
// leaf picks the suffix; a strip outside the listed ranges gets nullopt and can still be found in
// the table.
std::optional<EscritaOsc> cabecalho(const Faixa& p, const ValorDaMesa& v) {
  const auto& s = p.origem.especie;
  const auto n = p.origem.indice_da_faixa;
  if (p.folha == "link") {
    // A link belongs to a pair and is addressed through its odd member: aux 3 writes
    // /config/buslink/3-4, while aux 4 gets no write here.
    if (n % 2 == 0) return std::nullopt;
    if (s == "aux" && n <= 15) return com(fmt::format("/config/buslink/{}-{}", n, n + 1), LIGA, v);
    if (s == "matriz" && n <= 5) return com(fmt::format("/config/mtxlink/{}-{}", n, n + 1), LIGA, v);
    if (s == "entrada" && n <= 31) return com(fmt::format("/config/chlink/{}-{}", n, n + 1), LIGA, v);
    return std::nullopt;
  }
  std::string prefixo;
  // DCA addresses differ from the others in three ways: the number is not zero-padded, there is no
  // /mix segment, and pan is not offered.
  const bool dca = s == "dca";
  if (dca && n <= 8) prefixo = fmt::format("/dca/{}", n);
  else if (s == "aux" && n <= 16) prefixo = fmt::format("/bus/{:02}", n);
  else if (s == "master") prefixo = "/main/st";
  else if (s == "entrada" && n <= 32) prefixo = fmt::format("/ch/{:02}", n);
  else return std::nullopt;
  if (p.folha == "pan" && !dca) return com(prefixo + "/mix/pan", PAN, v);
  if (p.folha == "fader") return com(prefixo + (dca ? "/fader" : "/mix/fader"), FADER, v);
  if (p.folha == "nome") return com(prefixo + "/config/name", NOME, v);
  if (p.folha == "mute") return com(prefixo + (dca ? "/on" : "/mix/on"), MUDO, v);
  return std::nullopt;
}

// Covers the channel's four EQ bands, its high-pass filter and the EQ switch. The caller has
// already limited the channel to 32. The high-pass lives under /preamp on the console, although
// the neutral path places it under eq.
std::optional<EscritaOsc> eq_do_canal(const Faixa& p, const ValorDaMesa& v) {
  const std::string prefixo = fmt::format("/ch/{:02}", p.origem.indice_da_faixa);
  if (p.grupo_canonico == "eq/banda" && p.numero_da_banda) {
    const auto b = *p.numero_da_banda;
    if (b < 1 || b > 4) return std::nullopt;
    const std::string base = fmt::format("{}/eq/{}/", prefixo, b);
    if (p.folha == "tipo") return da_lista(base + "type", TIPOS_DE_BANDA, v);
    if (p.folha == "freq") return escala(base + "f", FREQ_DA_BANDA, v);
    if (p.folha == "ganho") return escala(base + "g", GANHO_DA_BANDA, v);
    if (p.folha == "q") return escala(base + "q", Q_DA_BANDA, v);
    return std::nullopt;
  }
  if (p.grupo_canonico == "eq/hp" && p.folha == "freq") return escala(prefixo + "/preamp/hpf", FREQ_DO_PASSA_ALTAS, v);
  if (p.grupo_canonico == "eq/hp" && p.folha == "ligado") return com(prefixo + "/preamp/hpon", LIGA, v);
  if (p.grupo_canonico == "eq" && p.folha == "ligado") return com(prefixo + "/eq/on", LIGA, v);
  return std::nullopt;
}

// Expects the group to be "gate" or "comp", which the caller checks; anything other than "gate" is
// addressed as "dyn".
std::optional<EscritaOsc> dinamica(const Faixa& p, const ValorDaMesa& v) {
  const bool gate = p.grupo_canonico == "gate";
  const std::string prefixo = fmt::format("/ch/{:02}/{}", p.origem.indice_da_faixa, gate ? "gate" : "dyn");
  if (p.folha == "ligado") return com(prefixo + "/on", LIGA, v);
  // The ratio is handled apart from the loop below because it has its own value kind, whereas
  // DINAMICA_X32 rows carry a scale.
  if (!gate && p.folha == "razao") return com(prefixo + "/ratio", RAZAO, v);
  for (const auto& linha : DINAMICA_X32)
    if (linha.grupo_neutro == p.grupo_canonico && linha.parametro_neutro == p.folha)
      return escala(fmt::format("{}/{}", prefixo, linha.parametro_osc), linha.medida, v);
  return std::nullopt;
}

std::optional<EscritaOsc> envio_aux(const Faixa& p, std::uint32_t k, const ValorDaMesa& v) {
  const auto& s = p.origem.especie;
  const auto n = p.origem.indice_da_faixa;
  std::string prefixo;
  // Each effect return is addressed by the odd channel of its stereo pair: fx 3 becomes 2 * 3 - 1
  // = 5, so /fxrtn/05.
  if (s == "line" && n >= 1 && n <= 8) prefixo = fmt::format("/auxin/{:02}/mix/{:02}", n, k);
  else if (s == "entrada" && n <= 32) prefixo = fmt::format("/ch/{:02}/mix/{:02}", n, k);
  else if (s == "fx" && n >= 1 && n <= 4) prefixo = fmt::format("/fxrtn/{:02}/mix/{:02}", 2 * n - 1, k);
  else return std::nullopt;
  // Pan and tap point are written only through odd buses. For bus 4 they give nullopt, while level
  // and on/off work on any bus.
  const bool impar = k % 2 == 1;
  if (p.folha == "pan" && impar) return com(prefixo + "/pan", PAN, v);
  if (p.folha == "nivel") return com(prefixo + "/level", NIVEL_DE_ENVIO, v);
  if (p.folha == "ponto" && impar) return da_lista(prefixo + "/type", PONTOS_AUX, v);
  if (p.folha == "ligado") return com(prefixo + "/on", LIGA, v);
  return std::nullopt;
}

// Matrix sends start from the main bus or from a mix bus, never from an input channel. The tap
// point is again limited to odd destinations, and the list is cut to five entries so that "grupo"
// is refused.
std::optional<EscritaOsc> envio_matriz(const Faixa& p, std::uint32_t m, const ValorDaMesa& v) {
  const auto& s = p.origem.especie;
  const auto n = p.origem.indice_da_faixa;
  std::string prefixo;
  if (s == "master") prefixo = fmt::format("/main/st/mix/{:02}", m);
  else if (s == "aux" && n >= 1 && n <= 16) prefixo = fmt::format("/bus/{:02}/mix/{:02}", n, m);
  else return std::nullopt;
  if (p.folha == "nivel") return com(prefixo + "/level", NIVEL_DE_ENVIO, v);
  if (p.folha == "ponto" && m % 2 == 1) return da_lista(prefixo + "/type", std::span(PONTOS_AUX).first(5), v);
  if (p.folha == "ligado") return com(prefixo + "/on", LIGA, v);
  return std::nullopt;
}

// Sends to an effect use the /fxsend form. The first line input is addressed as /auxin/01, and the
// tap point is offered for input channels only.
std::optional<EscritaOsc> traduzir_envio_fx(const Faixa& p, std::uint32_t k, const ValorDaMesa& v) {
  const auto& s = p.origem.especie;
  std::string prefixo;
  if (s == "line" && p.origem.indice_da_faixa == 1) prefixo = "/auxin/01";
  else if (s == "entrada") prefixo = fmt::format("/ch/{:02}", p.origem.indice_da_faixa);
  else return std::nullopt;
  if (p.folha == "nivel") return com(fmt::format("{}/fxsend/{}/level", prefixo, k), NIVEL_DE_ENVIO, v);
  if (p.folha == "ponto" && s == "entrada")
    return da_lista(fmt::format("{}/fxsend/{}/type", prefixo, k), PONTOS_FX_XAIR, v, 3);
  return std::nullopt;
}

std::optional<EscritaOsc> traduzir_insert_de_efeito(std::string_view caminho, const ValorDaMesa& v) {
  if (!caminho.starts_with("fx/") || !caminho.ends_with("/efeito/insert")) return std::nullopt;
  // 3 is the length of "fx/" and 14 that of "/efeito/insert", so "fx/2/efeito/insert" leaves "2".
  // In "fx/efeito/insert" prefix and suffix share a slash and the unsigned count wraps to the rest
  // of the text, which ler_indice refuses as it is not digits.
  const std::string_view n = caminho.substr(3, caminho.size() - 3 - 14);
  const auto k = ler_indice(n);
  if (!k || *k < 1 || *k > 4) return std::nullopt;
  return com(fmt::format("/fx/{}/insert", *k), LIGA, v);
}

std::optional<EscritaOsc> rota(const CaminhoDaMesa::Rota& r, const ValorDaMesa& v) {
  const auto* bloco = bloco_de_rota(r.bloco_da_rota);
  if (!bloco || r.folha != "fonte" || r.numero_na_rota < 1 || r.numero_na_rota > bloco->vagas) return std::nullopt;
  const double* n = v.numero();
  // The finite, whole and range checks must all precede the cast below, since converting a double
  // that does not fit an int32 is undefined. The upper limit depends on the block and on the slot
  // within it.
  if (!n || !std::isfinite(*n) || *n != std::trunc(*n) || *n < 0 ||
      *n > maior_codigo_da_vaga(*bloco, r.numero_na_rota))
    return std::nullopt;
  return EscritaOsc{bloco->endereco(r.numero_na_rota), ArgOsc{static_cast<std::int32_t>(*n)}};
}

// Picks the mappings by group, source and destination. A refused value looks the same as an
// unknown path here, so in both cases the search goes on to the later steps of
// traduzir_parametro_x32.
std::optional<EscritaOsc> faixa(const Faixa& p, const ValorDaMesa& v) {
  const auto& s = p.origem.especie;
  const auto n = p.origem.indice_da_faixa;
  if (p.grupo_canonico == "strip")
    if (auto r = cabecalho(p, v)) return r;
  if (s == "entrada" && n <= 32) {
    if (auto r = eq_do_canal(p, v)) return r;
    if (p.grupo_canonico == "gate" || p.grupo_canonico == "comp")
      if (auto r = dinamica(p, v)) return r;
  }
  if (p.grupo_canonico == "envio" && p.faixa_destino) {
    const auto& d = *p.faixa_destino;
    if (d.especie == "aux" && d.indice_da_faixa <= 16)
      if (auto r = envio_aux(p, d.indice_da_faixa, v)) return r;
    if (d.especie == "matriz" && d.indice_da_faixa >= 1 && d.indice_da_faixa <= 6)
      if (auto r = envio_matriz(p, d.indice_da_faixa, v)) return r;
    if (d.especie == "fx" && d.indice_da_faixa >= 1 && d.indice_da_faixa <= 4)
      if (auto r = traduzir_envio_fx(p, d.indice_da_faixa, v)) return r;
  }
  return std::nullopt;
}

// ---- steps of the general path ----

std::optional<std::uint32_t> decimal_com_mais(std::string_view s) {
  // Drops one plus sign at most: "+5" reads as 5, while "++5" is refused by ler_indice.
  if (s.starts_with('+')) s.remove_prefix(1);
  return ler_indice(s);
}

// Group numbers above 4 do not exist on an X-Air.
bool limite_de_grupos_xair(const ModeloXair* linha, std::string_view caminho) {
  // A null `linha` stands for an X32 throughout these functions, and the X32 has no such limit.
  if (!linha) return true;
  std::vector<std::string_view> s;
  for (std::size_t i = 0;;) {
    const auto b = caminho.find('/', i);
    s.push_back(caminho.substr(i, b == std::string_view::npos ? std::string_view::npos : b - i));
    if (b == std::string_view::npos) break;
    i = b + 1;
  }
  // Looks for "membro", then "mute" or "dca", then a number, at any depth: "membro/dca/5" is
  // refused. A segment that is not a number passes, leaving the decision to the later steps.
  // Writing the bound as i + 2 avoids unsigned wrap-around on short paths.
  for (std::size_t i = 0; i + 2 < s.size(); ++i) {
    if (s[i] != "membro" || (s[i + 1] != "mute" && s[i + 1] != "dca")) continue;
    const auto k = ler_indice(s[i + 2]);
    if (k && (*k < 1 || *k > 4)) return false;
  }
  return true;
}

// Filters insert paths by model, because the translation itself does not know which console it
// serves. The effect's own insert switch is accepted for X-Air only; X-Air in turn refuses matrix
// inserts and the insert tap point. Paths unrelated to inserts pass.
bool permite_insert(const ModeloXair* linha, const Faixa* p, const ValorDaMesa& v) {
  if (!p) return true;
  if (p->grupo_canonico == "efeito" && p->folha == "insert") return linha != nullptr;
  if (p->grupo_canonico != "insert") return true;
  if (linha && (p->origem.especie == "matriz" || p->folha == "ponto")) return false;
  if (p->folha == "vaga")
    if (const double* n = v.numero()) return *n <= (linha ? 8 : 16);
  return true;
}

// A group membership is one bit in an integer that the source strip keeps for all its groups of
// that kind, so a change needs both the address and the bit.
struct EnderecoDeGrupo {
  std::string endereco;
  std::uint32_t bit;
};
std::optional<EnderecoDeGrupo> endereco_de_grupo(const Faixa& p) {
  if (p.grupo_canonico != "membro" || !p.faixa_destino) return std::nullopt;
  const auto& g = p.faixa_destino->especie;
  const auto k = p.faixa_destino->indice_da_faixa;
  if ((g == "mute" && k > 6) || (g == "dca" && k > 8) || k < 1) return std::nullopt;
  const auto n = p.origem.indice_da_faixa;
  std::string e;
  if (p.origem.especie == "fx" && n >= 1 && n <= 4) e = fmt::format("/fxrtn/{:02}/grp/{}", 2 * n - 1, g);
  else if (p.origem.especie == "aux" && n <= 16) e = fmt::format("/bus/{:02}/grp/{}", n, g);
  else if (p.origem.especie == "entrada" && n <= 32) e = fmt::format("/ch/{:02}/grp/{}", n, g);
  else return std::nullopt;
  // Group numbers start at 1 and bits at 0: channel 5 in DCA 3 is bit 2 of /ch/05/grp/dca.
  return EnderecoDeGrupo{std::move(e), k - 1};
}

struct Preamp {
  std::uint32_t canal;
  std::string folha;
};
// Recognises the gain and phantom of channels up to 32. It only identifies the request;
// compor_com_estado finds the head amp, since the channel number alone does not tell which one
// feeds it.
std::optional<Preamp> preamp_do_caminho(const Faixa& p) {
  if (p.origem.especie != "entrada" || p.origem.indice_da_faixa > 32 || p.grupo_canonico != "pre") return std::nullopt;
  if (p.folha != "ganho" && p.folha != "phantom") return std::nullopt;
  return Preamp{p.origem.indice_da_faixa, p.folha};
}

// A session without the flag counts as inactive.
bool ativa(const SessaoX32& s) { return s.ativa && s.ativa->load(); }

CodigoDeEscrita escrever(SessaoX32& s, const ModeloXair* linha, std::string endereco, ArgOsc arg) {
  return enfileirar_x32(s, linha, ComandoX32{ComandoX32::Escrever{std::move(endereco), std::move(arg)}});
}

// enfileirar_x32 checks the address of an Escrever against the model but not that of a Mensagem,
// so the caller must choose the right address for the console, as `cena` does through `linha`.
CodigoDeEscrita mensagem(SessaoX32& s, const ModeloXair* linha, std::string endereco, std::vector<ArgOsc> args,
                         std::vector<std::string> releituras = {}) {
  return enfileirar_x32(s, linha,
                        ComandoX32{ComandoX32::Mensagem{std::move(endereco), std::move(args), std::move(releituras)}});
}

// ---- special paths ----

std::optional<std::int32_t> codigo_da_saida(double v) {
  // Renumbers a neutral output source for the console: 0 stays 0, 1 to 16 move up by 3, 17 to 19
  // become 1 to 3, and 20 to 76 are unchanged. So 5 gives 8 and 18 gives 2.
  if (!std::isfinite(v) || v != std::trunc(v)) return std::nullopt;
  // Clamping keeps the cast defined for huge values; the clamped extremes lie outside every
  // accepted range and are refused below.
  const double sat = std::clamp(v, static_cast<double>(std::numeric_limits<std::int32_t>::min()),
                                static_cast<double>(std::numeric_limits<std::int32_t>::max()));
  const auto c = static_cast<std::int32_t>(sat);
  if (c == 0) return 0;
  if (c >= 1 && c <= 16) return c + 3;
  if (c >= 17 && c <= 19) return c - 16;
  if (c >= 20 && c <= 76) return c;
  return std::nullopt;
}

std::optional<CodigoDeEscrita> rota_de_saida(SessaoX32& s, const ModeloXair* linha, std::string_view caminho,
                                             const ValorDaMesa& v) {
  // 17 is the length of "rota/saida/" (11) plus "/fonte" (6). The size test keeps the two from
  // overlapping, so the subtraction in the next line cannot wrap.
  if (caminho.size() < 17 || !caminho.starts_with("rota/saida/") || !caminho.ends_with("/fonte")) return std::nullopt;
  const auto n = decimal_com_mais(caminho.substr(11, caminho.size() - 11 - 6));
  if (!n) return std::nullopt;
  const double* x = v.numero();
  // From here on the path is claimed: a bad value or an output above 16 ends the search with a
  // refusal. The value is judged before the session, so an invalid request gets the same answer on
  // a closed one.
  if (!x) return C::nao_enderecavel;
  const auto c = codigo_da_saida(*x);
  if (!c) return C::nao_enderecavel;
  if (*n < 1 || *n > 16) return C::nao_enderecavel;
  if (!ativa(s)) return C::sessao_encerrada;
  return escrever(s, linha, fmt::format("/outputs/main/{:02}/src", *n), ArgOsc{*c});
}

CodigoDeEscrita cena(SessaoX32& s, const ModeloXair* linha, std::string_view operacao, const ValorDaMesa& v) {
  const auto* o = v.objeto();
  if (!o) return C::nao_enderecavel;
  auto it = o->find("slot");
  const double* slot = it == o->end() ? nullptr : std::get_if<double>(&it->second);
  const double limite = linha ? 64 : 100;
  if (!slot || !std::isfinite(*slot) || *slot != std::trunc(*slot) || *slot < 1 || *slot > limite)
    return C::nao_enderecavel;
  // Slots are numbered from 1 for the caller and the X-Air snapshot commands, but from 0 in the
  // X32 commands and the show file: slot 7 is read back at /-show/showfile/scene/006/name.
  const auto numero = static_cast<std::int32_t>(*slot);
  const std::int32_t idx = numero - 1;
  // Stays empty when the name is missing or is not text. Renaming is then refused, while saving
  // goes ahead with an empty name.
  std::optional<std::string> nome;
  if (auto n = o->find("nome"); n != o->end())
    if (const auto* t = std::get_if<std::string>(&n->second)) nome = utf8::primeiros_caracteres(*t, 12);
  const std::string do_show = fmt::format("/-show/showfile/scene/{:03}/name", idx);

  struct Envio {
    std::string endereco;
    std::vector<ArgOsc> args;
    std::vector<std::string> releituras;
  };
  // The messages are gathered first, so an unknown operation or a closed session is reported
  // before anything is queued.
  std::vector<Envio> envios;
  if (operacao == "renomear" && nome) {
    if (linha) envios.push_back({fmt::format("/-snap/{:02}/name", numero), {ArgOsc{*nome}}, {do_show}});
    else envios.push_back({do_show, {ArgOsc{*nome}}, {do_show}});
  } else if (operacao == "chamar") {
    if (linha) envios.push_back({"/-snap/load", {ArgOsc{numero}}, {}});
    else envios.push_back({"/-action/goscene", {ArgOsc{idx}}, {"/-show/prepos/current"}});
  } else if (operacao == "salvar") {
    if (linha) {
      // X-Air saves in two steps, and the order matters: the name is set first and the save that
      // follows stores it.
      envios.push_back({"/-snap/name", {ArgOsc{nome.value_or("")}}, {}});
      envios.push_back({"/-snap/save", {ArgOsc{numero}}, {do_show}});
    } else {
      envios.push_back({"/save", {ArgOsc{std::string("scene")}, ArgOsc{idx}, ArgOsc{nome.value_or("")}, ArgOsc{std::string()}},
                        {do_show}});
    }
  } else {
    return C::nao_enderecavel;
  }
  if (!ativa(s)) return C::sessao_encerrada;
  for (auto& e : envios) {
    const auto r = mensagem(s, linha, std::move(e.endereco), std::move(e.args), std::move(e.releituras));
    // Stops at the first failure; messages already queued before it are not withdrawn.
    if (r != C::enfileirada) return r;
  }
  return C::enfileirada;
}

// A bus graphic equaliser is an effect placed in the bus insert, so its address depends on which
// slot the insert uses and which effect is loaded there. Both come from the cached state, and an
// unknown value for either refuses the write.
CodigoDeEscrita geq_no_insert(SessaoX32& s, const ModeloXair* linha, const Faixa& p, const ValorDaMesa& v) {
  std::string insert;
  if (p.origem.especie == "aux" && p.origem.indice_da_faixa <= 16)
    insert = fmt::format("/bus/{:02}/insert", p.origem.indice_da_faixa);
  else if (p.origem.especie == "master")
    insert = "/main/st/insert";
  else
    return C::nao_enderecavel;
  if (!ativa(s)) return C::sessao_encerrada;
  std::int32_t vaga = 0;
  std::string nome;
  {
    auto g = s.estado->travar();
    if (!g) return C::nao_enderecavel;
    const auto chave = fmt::format("{}/{}", p.origem.especie, p.origem.indice_da_faixa);
    auto it = (*g)->insertos.find(chave);
    if (it == (*g)->insertos.end() || it->second.ligado != true || !it->second.vaga || *it->second.vaga < 1 ||
        *it->second.vaga > 16)
      return C::nao_enderecavel;
    vaga = *it->second.vaga;
    // Two insert slots share one effect unit: slots 5 and 6 both give index 2 here, which is unit
    // 3 in the address. The slot range checked above keeps the index within 0 to 7.
    const auto tipo = (*g)->tipos_de_efeito[static_cast<std::size_t>((vaga - 1) / 2)];
    if (!tipo || *tipo > 60 || !e_geq(NOMES_DE_EFEITO_X32[*tipo])) return C::nao_enderecavel;
    nome = NOMES_DE_EFEITO_X32[*tipo];
  }
  const std::uint32_t unidade = static_cast<std::uint32_t>((vaga - 1) / 2 + 1);
  // The group's own switch acts on the bus insert, not on a parameter of the effect.
  if (p.grupo_canonico == "geq") {
    const bool* b = v.booleano();
    if (!b) return C::nao_enderecavel;
    return escrever(s, linha, insert + "/on", ArgOsc{std::int32_t{*b ? 1 : 0}});
  }
  const double* n = v.numero();
  const auto k = p.numero_da_banda.value_or(0);
  if (!n || !std::isfinite(*n) || k < 1 || k > 31) return C::nao_enderecavel;
  // GEQ2 carries two equalisers, and even slots use the second, whose bands start at parameter 33.
  // Band 5 on slot 6 therefore writes /fx/3/par/37, and on slot 5 /fx/3/par/05.
  const std::uint32_t parametro = nome == "GEQ2" && vaga % 2 == 0 ? k + 32 : k;
  return escrever(s, linha, fmt::format("/fx/{}/par/{:02}", unidade, parametro), ArgOsc{codificar_escala(ESCALA_GEQ, *n)});
}

// Writes a whole number from 0 to 127 straight to an effect parameter, without looking at the
// loaded effect: "fx/3/efeito/b/i7" goes to /fx/3/par/07. An index out of range lets the later
// steps try, but a bad value is a final refusal.
std::optional<CodigoDeEscrita> parametro_inteiro_de_efeito(SessaoX32& s, const ModeloXair* linha,
                                                           std::string_view caminho, const ValorDaMesa& v) {
  if (!caminho.starts_with("fx/")) return std::nullopt;
  const auto meio = caminho.find("/efeito/b/i");
  if (meio == std::string_view::npos) return std::nullopt;
  const auto n = decimal_com_mais(caminho.substr(3, meio - 3));
  const auto k = decimal_com_mais(caminho.substr(meio + 11));
  if (!n || !k || *n < 1 || *n > 8 || *k < 1 || *k > 64) return std::nullopt;
  const double* x = v.numero();
  if (!x || !std::isfinite(*x) || *x != std::trunc(*x) || *x < 0 || *x > 127) return C::nao_enderecavel;
  if (!ativa(s)) return C::sessao_encerrada;
  return escrever(s, linha, fmt::format("/fx/{}/par/{:02}", *n, *k), ArgOsc{static_cast<std::int32_t>(*x)});
}

// Writes the tap or one of the two knobs of an effect. Which parameter and scale these mean
// depends on the loaded effect and on the console family, so the type is read from the state
// first.
std::optional<CodigoDeEscrita> parametro_de_efeito(SessaoX32& s, const ModeloXair* linha, const Faixa& p,
                                                   const ValorDaMesa& v) {
  const auto n = p.origem.indice_da_faixa;
  if (p.origem.especie != "fx" || n < 1 || n > 8) return std::nullopt;
  const bool tap = p.grupo_canonico == "efeito" && p.folha == "tap";
  const bool knob = p.grupo_canonico == "efeito/a" && (p.folha == "a" || p.folha == "b");
  if (!tap && !knob) return std::nullopt;
  const double* x = v.numero();
  if (!x || !std::isfinite(*x)) return C::nao_enderecavel;
  if (!ativa(s)) return C::sessao_encerrada;
  std::string_view nome;
  {
    auto g = s.estado->travar();
    if (!g) return C::nao_enderecavel;
    const auto tipo = (*g)->tipos_de_efeito[n - 1];
    // Guards the lookup in the 61 effect names. The view taken from that global table stays valid
    // after the lock is released.
    if (!tipo || *tipo >= 61) return C::nao_enderecavel;
    nome = NOMES_DE_EFEITO_X32[*tipo];
  }
  const auto* regra = regras_do_efeito(linha != nullptr, nome);
  if (!regra || (tap && !e_atraso(nome))) return C::nao_enderecavel;
  // A tap uses the rule of knob `a`, since only the leaf "b" selects the other one.
  const KnobX32& k = p.folha == "b" ? regra->b : regra->a;
  return escrever(s, linha, fmt::format("/fx/{}/par/{:02}", n, k.parametro), ArgOsc{codificar_escala(k.escala, *x)});
}

// Applies polarity and delay of a bus, the main mix or a matrix at the main outputs fed by it.
// With matrix 2 on outputs 3 and 7, one delay change becomes writes to /outputs/main/03/delay/time
// and /outputs/main/07/delay/time.
std::optional<CodigoDeEscrita> fase_e_atraso_de_bus(SessaoX32& s, const ModeloXair* linha, std::string_view caminho,
                                                    const Faixa& p, const ValorDaMesa& v) {
  const auto& e = p.origem.especie;
  const auto n = p.origem.indice_da_faixa;
  std::string chave;
  if (e == "matriz" && n <= 6) chave = fmt::format("matriz/{}", n);
  else if (e == "master") chave = "master/1";
  else if (e == "aux" && n <= 16) chave = fmt::format("aux/{}", n);
  else return std::nullopt;
  std::string_view sufixo;
  if (p.grupo_canonico == "pre" && p.folha == "fase") sufixo = "invert";
  else if (p.grupo_canonico == "delay" && p.folha == "ligado") sufixo = "delay/on";
  else if (p.grupo_canonico == "delay" && p.folha == "ms") sufixo = "delay/time";
  else return std::nullopt;
  if (traduzir_parametro_x32(caminho, v)) return std::nullopt;  // only without a translation
  ArgOsc arg;
  if (sufixo == "delay/time") {
    const double* x = v.numero();
    if (!x || !std::isfinite(*x)) return C::nao_enderecavel;
    arg = codificar_escala(ESCALA_ATRASO_DE_SAIDA, *x);
  } else {
    const bool* b = v.booleano();
    if (!b) return C::nao_enderecavel;
    arg = std::int32_t{*b ? 1 : 0};
  }
  if (!ativa(s)) return C::sessao_encerrada;
  std::vector<std::uint32_t> saidas;
  {
    auto g = s.estado->travar();
    if (!g) return C::nao_enderecavel;
    for (std::uint32_t o = 1; o <= 16; ++o)
      if (saida_tem_fonte(**g, o, chave)) saidas.push_back(o);
  }
  // With no output carrying this source there is nowhere to write the setting, so the request is
  // refused instead of reported as queued.
  if (saidas.empty()) return C::nao_enderecavel;
  for (auto o : saidas) {
    // `arg` is copied, not moved, because each output in the list needs it.
    const auto r = escrever(s, linha, fmt::format("/outputs/main/{:02}/{}", o, sufixo), arg);
    if (r != C::enfileirada) return r;
  }
  return C::enfileirada;
}

// Under AddressSanitizer at -O1, GCC 12 reads the move of the returned EscritaOsc (its ArgOsc
// variant holds a vector) as reading the vector's pointers uninitialised; the argument is always
// built first, so the warning is silenced for this function alone.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
std::optional<EscritaOsc> compor_com_estado(SessaoX32& s, std::string_view caminho, const ValorDaMesa& v,
                                            const std::optional<EnderecoDeGrupo>& grupo,
                                            const std::optional<Preamp>& preamp) {
  // A direct translation wins and needs no lock; the state is consulted only for group membership
  // and preamps.
  if (auto t = traduzir_parametro_x32(caminho, v)) return t;
  auto g = s.estado->travar();
  if (!g) return std::nullopt;
  if (grupo) {
    const bool* b = v.booleano();
    if (!b) return std::nullopt;
    auto it = (*g)->mascaras_de_grupo.find(grupo->endereco);
    // Without a known mask the write is refused: sending a single bit would clear the strip's
    // other memberships, since the console takes the whole integer.
    if (it == (*g)->mascaras_de_grupo.end()) return std::nullopt;
    auto mascara = static_cast<std::uint32_t>(it->second);
    // With mask 5 (groups 1 and 3), adding group 2 sets bit 1 and gives 7; removing group 1 from 5
    // gives 4.
    if (*b) mascara |= 1u << grupo->bit;
    else mascara &= ~(1u << grupo->bit);
    // The cached mask is updated under the same lock, so a second change that arrives before the
    // console answers builds on this one and does not undo it.
    it->second = static_cast<std::int32_t>(mascara);
    return EscritaOsc{grupo->endereco, ArgOsc{static_cast<std::int32_t>(mascara)}};
  }
  if (preamp) {
    const auto h = (*g)->cabeca_do_canal[preamp->canal - 1];
    if (!h) return std::nullopt;
    if (preamp->folha == "ganho") {
      const double* x = v.numero();
      if (!x || !std::isfinite(*x)) return std::nullopt;
      // An index of 0 or more names the head amp that feeds the channel, and its gain is set
      // there. A negative one means there is none, and the channel's own trim is set on its own
      // scale.
      if (*h >= 0) return EscritaOsc{fmt::format("/headamp/{:03}/gain", *h), ArgOsc{codificar_escala(ESCALA_GANHO_DO_PREAMP, *x)}};
      return EscritaOsc{fmt::format("/ch/{:02}/preamp/trim", preamp->canal), ArgOsc{codificar_escala(ESCALA_TRIM, *x)}};
    }
    const bool* b = v.booleano();
    if (!b) return std::nullopt;
    // Indexes 0 to 31 are accepted only below the console's count of local preamps, and 32 to 127
    // regardless of it. With 16 local preamps, index 20 is refused and 40 is accepted.
    const bool local = *h >= 0 && *h < 32 && static_cast<std::uint32_t>(*h) < (*g)->preamps_locais;
    const bool remoto = *h >= 32 && *h <= 127;
    if (!local && !remoto) return std::nullopt;
    return EscritaOsc{fmt::format("/headamp/{:03}/phantom", *h), ArgOsc{std::int32_t{*b ? 1 : 0}}};
  }
  return std::nullopt;
}
#pragma GCC diagnostic pop

}  // namespace

// Tries the strip mappings, the effect insert, the routes and finally the table. A path that
// analisar_caminho cannot parse still reaches the insert step and the table, as both work on the
// raw text.
std::optional<EscritaOsc> traduzir_parametro_x32(std::string_view caminho, const ValorDaMesa& valor) {
  auto c = analisar_caminho(caminho);
  if (c) {
    if (const auto* p = c->como<Faixa>())
      if (auto r = faixa(*p, valor)) return r;
  }
  if (auto r = traduzir_insert_de_efeito(caminho, valor)) return r;
  if (c)
    if (const auto* r = c->como<CaminhoDaMesa::Rota>())
      if (auto e = rota(*r, valor)) return e;
  return escrita_pela_tabela_x32(caminho, valor);
}

CodigoDeEscrita enfileirar_x32(SessaoX32& sessao, const ModeloXair* linha, ComandoX32 comando) {
  // Only Escrever is checked against the model's addresses. `e` points into `comando`, so the
  // check has to come before the move below.
  if (const auto* e = std::get_if<ComandoX32::Escrever>(&comando.v))
    if (!endereco_x32(linha, e->endereco)) return C::nao_enderecavel;
  // A missing channel and a channel that does not accept the command are both reported as a closed
  // session.
  if (!sessao.canal || !sessao.canal->enviar(std::move(comando))) return C::sessao_encerrada;
  return C::enfileirada;
}

CodigoDeEscrita escrever_x32(SessaoX32& s, const std::string& caminho, const ValorDaMesa& v) {
  const ModeloXair* linha = nullptr;
  // The pointer is used after this lock is released, so the model row must outlive the guarded
  // state's lock.
  if (auto g = s.estado->travar()) linha = (*g)->linha_xair;

  if (caminho == "rta.desligar") return enfileirar_x32(s, linha, ComandoX32{ComandoX32::Rta{0, 0}});
  if (caminho == "rta.ligar") {
    const auto* o = v.objeto();
    if (!o) return C::nao_enderecavel;
    auto it = o->find("fonte");
    const auto* fonte = it == o->end() ? nullptr : std::get_if<std::string>(&it->second);
    if (!fonte) return C::nao_enderecavel;
    const auto codigo = linha ? fonte_rta_xair(*linha, *fonte) : fonte_rta_x32(*fonte);
    if (!codigo) return C::nao_enderecavel;
    if (!ativa(s)) return C::sessao_encerrada;
    return enfileirar_x32(s, linha, ComandoX32{ComandoX32::Rta{1, *codigo}});
  }
  if (auto r = rota_de_saida(s, linha, caminho, v)) return *r;
  // Paths under "cena/" are not writable; the scene commands use the "cena." form handled two
  // steps below.
  if (caminho.starts_with("cena/")) return C::nao_enderecavel;
  if (caminho == "sistema/cenaAtual" || caminho == "sistema/cartaoUsb") return C::nao_enderecavel;
  if (caminho.starts_with("cena.")) return cena(s, linha, std::string_view(caminho).substr(5), v);

  // The general path.
  const auto parsed = analisar_caminho(caminho);
  const Faixa* p = parsed ? parsed->como<Faixa>() : nullptr;
  // Model limits are applied before translating, because traduzir_parametro_x32 is not told which
  // console it serves and would accept these paths.
  if (!limite_de_grupos_xair(linha, caminho) || !permite_insert(linha, p, v)) return C::nao_enderecavel;
  std::optional<EnderecoDeGrupo> grupo;
  std::optional<Preamp> preamp;
  if (p) {
    grupo = endereco_de_grupo(*p);
    preamp = preamp_do_caminho(*p);
    // Equaliser paths end here whatever the outcome, so a refusal does not fall back to the table.
    if ((p->grupo_canonico == "geq/banda" && p->folha == "ganho") || (p->grupo_canonico == "geq" && p->folha == "ligado"))
      return geq_no_insert(s, linha, *p, v);
  }
  // Runs even when the path did not parse, since it reads the raw text itself.
  if (auto r = parametro_inteiro_de_efeito(s, linha, caminho, v)) return *r;
  if (p) {
    if (auto r = parametro_de_efeito(s, linha, *p, v)) return *r;
    if (auto r = fase_e_atraso_de_bus(s, linha, caminho, *p, v)) return *r;
  }
  // Refuses a path that neither translates nor depends on the state before the session is checked.
  // Groups and preamps pass on the path alone; their value is checked in compor_com_estado.
  if (!traduzir_parametro_x32(caminho, v) && !grupo && !preamp) return C::nao_enderecavel;
  if (!ativa(s)) return C::sessao_encerrada;
  auto m = compor_com_estado(s, caminho, v, grupo, preamp);
  if (!m) return C::nao_enderecavel;
  return escrever(s, linha, std::move(m->endereco), std::move(m->arg));
}

}  // namespace qz::mesas
