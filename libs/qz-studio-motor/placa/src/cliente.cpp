// Client set-up: finding the endpoint, choosing shared or exclusive mode, the exclusive format
// search and the initialisation of the stream.
#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "qz-studio-motor/placa/sistema.hpp"

namespace qz::motor {

namespace {

using std::unexpected;

// Turns an optional device id and a requested channel count, rate and buffer size into a running
// audio stream. abrir_aparelho picks the endpoint, then abrir_cliente activates it and compares
// channel counts to choose a mode. The shared path sends 32-bit float at the system's mix rate,
// while the exclusive path walks a list of sample types and channel masks until the device accepts
// one. Failures come back as ErroDaPlaca values, and the stream is initialised only after a format
// has been settled.
constexpr std::int64_t CEM_NS_POR_SEGUNDO = 10'000'000;

// Channel masks the exclusive query tries after the built form, by channel count.
std::vector<std::uint32_t> mascaras_alternativas(std::uint16_t canais) {
  switch (canais) {
    case 1: return {0x4, 0x1, 0x0};
    case 2: return {0x3, 0x0};
    case 3: return {0xB, 0x7, 0x0};
    case 4: return {0x33, 0x107, 0xF, 0x0};
    case 5: return {0x3B, 0x10F, 0x1F, 0x0};
    case 6: return {0x60F, 0x3F, 0x3F, 0x0};
    case 7: return {0x70F, 0x13F, 0x7F, 0x0};
    case 8: return {0x63F, 0xFF, 0xFF, 0x0};
    default: break;
  }
  // One bit per channel, so 10 channels give 0x3FF; above 18 only the zero mask is tried.
  if (canais >= 9 && canais <= 18) return {(1u << canais) - 1, 0x0};
  return {0x0};
}

// The simple form carries no channel mask or separate valid-bit count, so it suits only mono or
// stereo whose samples fill their container; 24 valid bits in a 32-bit container do not qualify.
bool cabe_no_formato_simples(const FormatoDeOnda& f) {
  const std::uint16_t b = f.bits_do_recipiente();
  return f.canais <= 2 && (b == 8 || b == 16 || b == 32 || b == 64) && b == f.bits_validos();
}

// Frames to 100-ns units, rounded; NaN gives 0, beyond the range the largest value.
std::int64_t cem_ns_de_quadros(double quadros, std::uint32_t taxa) {
  // Adding 0.5 before the truncating cast rounds to nearest: 512 frames at 44100 Hz are 116099.77
  // units and become 116100. A rate of 0 counts as 1, which avoids dividing by zero.
  const double v = quadros * static_cast<double>(CEM_NS_POR_SEGUNDO) / std::max<double>(taxa, 1) + 0.5;
  if (std::isnan(v)) return 0;
  // The literal becomes 2^63 as a double, so this catches every value too large for the cast,
  // which would otherwise be undefined behaviour.
  if (v >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (v <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

}  // namespace

// A mix format that cannot be read counts as a refusal.
bool ClienteDoSistema::mistura_aceita(std::uint32_t taxa) {
  const auto mix = formato_da_mistura();
  return mix && mix->taxa == taxa;
}

// Sets the lowest bit for each channel, so 2 gives 0x3 and 8 gives 0xFF; from 19 channels on there
// is no full mask and the result is 0.
std::uint32_t mascara_cheia(std::uint16_t canais) { return canais < 19 ? (1u << canais) - 1 : 0; }

// The order is the preference, since the caller stops at the first accepted entry. Each sample
// type is tried with the full mask and then with mask zero before the next type.
std::vector<CandidatoDeFormato> candidatos_de_formato(std::uint16_t canais) {
  const bool so_zero = canais >= 19;
  std::vector<CandidatoDeFormato> v;
  for (TipoDeAmostra t : {TipoDeAmostra::Pcm24Em32, TipoDeAmostra::Pcm24, TipoDeAmostra::Pcm32, TipoDeAmostra::Pcm16}) {
    v.push_back({t, so_zero});
    v.push_back({t, true});
  }
  return v;
}

FormatoDeOnda formato_do_candidato(std::uint16_t canais, std::uint32_t taxa, CandidatoDeFormato c) {
  return {canais, taxa, c.amostra, c.mascara_zero ? 0u : mascara_cheia(canais), false};
}

// Tries the format as built, then the simple form, then the alternative masks. The result can
// differ from the argument in mask or form, though never in sample type, rate or channel count, so
// initialise with the returned value.
std::optional<FormatoDeOnda> consultar_exclusivo(ClienteDoSistema& cliente, const FormatoDeOnda& formato) {
  if (cliente.aceita_exclusivo(formato)) return formato;
  if (cabe_no_formato_simples(formato)) {
    FormatoDeOnda simples = formato;
    simples.simples = true;
    simples.mascara = 0;
    if (cliente.aceita_exclusivo(simples)) return simples;
  }
  for (const std::uint32_t m : mascaras_alternativas(formato.canais)) {
    FormatoDeOnda outra = formato;
    outra.mascara = m;
    if (cliente.aceita_exclusivo(outra)) return outra;
  }
  return std::nullopt;
}

// Returns the candidate, not the format that was accepted for it; the caller must run
// consultar_exclusivo again to get the exact mask and form.
std::optional<CandidatoDeFormato> montar_formato_da_placa(std::uint16_t canais, std::uint32_t taxa,
                                                          ClienteDoSistema& cliente) {
  for (const CandidatoDeFormato& c : candidatos_de_formato(canais))
    if (consultar_exclusivo(cliente, formato_do_candidato(canais, taxa, c))) return c;
  return std::nullopt;
}

std::int64_t periodo_pedido(std::optional<std::uint32_t> buffer, std::uint32_t taxa, std::int64_t padrao) {
  if (!buffer) return padrao;
  return cem_ns_de_quadros(static_cast<double>(*buffer), taxa);
}

std::expected<std::unique_ptr<PontoDoSistema>, ErroDaPlaca> abrir_aparelho(EnumeradorDoSistema& e,
                                                                           const std::optional<std::string>& id,
                                                                           Sentido sentido) {
  if (!id) {
    auto p = e.ponto_padrao(sentido);
    if (!p) return unexpected(ErroDaPlaca::nao_encontrado());
    return std::move(*p);
  }
  auto p = e.ponto(*id, sentido);
  if (!p) return unexpected(ErroDaPlaca::nao_encontrado());
  // The device list names capture endpoints, and the studio opens its outputs with the same id:
  // the output of a listed device is the render endpoint of the same audio interface, the one
  // whose channels the list shows.
  if (sentido == Sentido::saida && (*p)->sentido() == Sentido::captura) {
    // The first active render endpoint with the same interface name wins. With no match, the
    // capture endpoint itself is returned, and abrir_cliente then refuses it for output.
    if (const auto interface = (*p)->nome_da_interface())
      if (auto colecao = e.pontos_ativos(Sentido::saida)) {
        const std::uint32_t n = (*colecao)->quantos();
        for (std::uint32_t i = 0; i < n; ++i) {
          auto r = (*colecao)->item(i);
          if (r && (*r)->nome_da_interface() == interface) return std::move(*r);
        }
      }
  }
  return std::move(*p);
}

std::expected<ClienteDaPlaca, ErroDaPlaca> abrir_cliente(PontoDoSistema& ponto, Sentido sentido, std::uint16_t canais,
                                                         std::uint32_t taxa, std::optional<std::uint32_t> buffer) {
  const auto [total, mistura] = canais_do_aparelho(ponto);
  const bool mesa = aparelho_e_a_mesa(ponto);
  auto ativado = ponto.ativar();
  if (!ativado) return unexpected(erro_do_audio_do_sistema(ativado.error()));
  ClienteDaPlaca r;
  r.cliente = std::move(*ativado);
  r.canais = canais;
  // Shared mode reaches only the channels in the mix. A device with 8 channels and a stereo mix
  // goes exclusive even for a 2-channel request, while one with 2 and 2 stays shared.
  const bool exclusivo = mesa || std::max(total, canais) > mistura;
  const Sentido do_ponto = ponto.sentido();
  if (sentido == Sentido::saida && do_ponto == Sentido::captura)
    return unexpected(ErroDaPlaca::outro(TEXTO_SAIDA_EM_ENTRADA));

  if (!exclusivo) {
    auto mix = r.cliente->formato_da_mistura();
    if (!mix) return unexpected(erro_do_audio_do_sistema(mix.error()));
    if (mix->taxa != taxa && !r.cliente->mistura_aceita(taxa))
      return unexpected(ErroDaPlaca::configuracao_recusada(fmt::format("o sistema está a {} Hz neste aparelho", mix->taxa)));
    const FormatoDeOnda formato{canais, taxa, TipoDeAmostra::Float32, mascara_cheia(canais), false};
    auto periodos = r.cliente->periodos();
    if (!periodos) return unexpected(erro_do_audio_do_sistema(periodos.error()));
    // The requested buffer size plays no part here: the duration is the default period and the
    // periodicity is 0. The last flag asks for loopback, which is capturing from a render
    // endpoint.
    PedidoDeInicio pedido{ModoDaPlaca::compartilhado, sentido, formato, periodos->padrao, 0,
                          sentido == Sentido::captura && do_ponto == Sentido::saida};
    auto corrente = r.cliente->inicializar(pedido);
    if (!corrente) return unexpected(erro_do_audio_do_sistema(corrente.error()));
    r.corrente = std::move(*corrente);
    r.frames_do_buffer = r.corrente->frames_do_buffer();
    r.amostra = TipoDeAmostra::Float32;
    r.exclusivo = false;
    return r;
  }

  if (sentido == Sentido::captura && do_ponto == Sentido::saida)
    return unexpected(ErroDaPlaca::outro(TEXTO_LOOPBACK_EXCLUSIVO));
  const auto candidato = montar_formato_da_placa(canais, taxa, *r.cliente);
  if (!candidato)
    return unexpected(ErroDaPlaca::configuracao_recusada(
        fmt::format("a placa não aceitou {} canais a {} Hz no modo exclusivo", canais, taxa)));
  const auto aceito = consultar_exclusivo(*r.cliente, formato_do_candidato(canais, taxa, *candidato));
  if (!aceito) return unexpected(erro_do_audio_do_sistema(FalhaDoSistema::nenhum_formato()));
  auto periodos = r.cliente->periodos();
  if (!periodos) return unexpected(erro_do_audio_do_sistema(periodos.error()));
  // A small buffer request is raised to the device's minimum period, which then serves as both
  // duration and periodicity.
  const std::int64_t p = std::max(periodo_pedido(buffer, taxa, periodos->padrao), periodos->minimo);
  PedidoDeInicio pedido{ModoDaPlaca::exclusivo, sentido, *aceito, p, p, false};
  auto corrente = r.cliente->inicializar(pedido);
  if (!corrente && corrente.error() == FalhaDoSistema::de_codigo(codigo::buffer_desalinhado)) {
    // The aligned size has to be read from the client that refused, before it is released. A fresh
    // client is then activated and initialised once more with that size converted to time; a
    // second refusal is returned as an error.
    auto alinhado = r.cliente->tamanho_alinhado();
    if (!alinhado) return unexpected(erro_do_audio_do_sistema(alinhado.error()));
    r.cliente.reset();
    auto novo = ponto.ativar();
    if (!novo) return unexpected(erro_do_audio_do_sistema(novo.error()));
    r.cliente = std::move(*novo);
    pedido.duracao = pedido.periodicidade = cem_ns_de_quadros(static_cast<double>(*alinhado), taxa);
    corrente = r.cliente->inicializar(pedido);
  }
  if (!corrente) return unexpected(erro_do_audio_do_sistema(corrente.error()));
  r.corrente = std::move(*corrente);
  // Taken from the stream because the buffer granted may differ from the one requested.
  r.frames_do_buffer = r.corrente->frames_do_buffer();
  r.amostra = aceito->amostra;
  r.exclusivo = true;
  return r;
}

}  // namespace qz::motor
