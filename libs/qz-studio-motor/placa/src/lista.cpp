// The device list: one entry per active capture endpoint, with the outputs of the same audio
// interface, the rates it offers and its buffer bounds.
#include <algorithm>
#include <cmath>
#include <limits>

#include "qz-studio-motor/placa/sistema.hpp"

namespace qz::motor {

namespace {

// Turns the backend's endpoints into list entries for the user to choose from.
// montar_lista_de_aparelhos walks the capture endpoints first and pairs each with the first output
// of the same interface name, then adds the render endpoints whose interface has not yet appeared
// with an input. Both passes describe an endpoint through descrever_ponto, which opens a client to
// learn rates and buffer bounds. An endpoint that cannot be read is skipped or described with
// less, while a failed enumerator or capture collection fails the whole list.
constexpr std::string_view MARCAS_DA_MESA[] = {"PXQ32CH", "PXQ16CH"};

std::string nome_do_aparelho(PontoDoSistema& ponto) { return ponto.nome().value_or(NOME_PADRAO_DO_APARELHO); }

}  // namespace

bool nome_indica_a_mesa(std::string_view nome) {
  std::string maiusculo(nome);
  // Only a to z are folded, so the bytes of accented UTF-8 letters pass through unchanged and the
  // locale plays no part. The marks must therefore be written in upper case.
  for (char& c : maiusculo)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return std::any_of(std::begin(MARCAS_DA_MESA), std::end(MARCAS_DA_MESA),
                     [&](std::string_view m) { return maiusculo.find(m) != std::string::npos; });
}

// The endpoint's own name is tried first and the interface name second; an endpoint without an
// interface name then counts as no match.
bool aparelho_e_a_mesa(PontoDoSistema& ponto) {
  if (nome_indica_a_mesa(nome_do_aparelho(ponto))) return true;
  const auto interface = ponto.nome_da_interface();
  return interface && nome_indica_a_mesa(*interface);
}

// Returns the larger count first and the mix count second. A device format of 32 channels with a
// mix of 2 gives {32, 2}, and descrever_ponto takes the gap as a sign that the mix does not carry
// every channel. An unreadable mix counts as 0.
std::pair<std::uint16_t, std::uint16_t> canais_do_aparelho(PontoDoSistema& ponto) {
  const std::uint16_t do_aparelho = ponto.formato_do_aparelho().value_or(FormatoDoAparelho{}).canais;
  std::uint16_t da_mistura = 0;
  if (auto cliente = ponto.ativar())
    if (auto mistura = (*cliente)->formato_da_mistura()) da_mistura = mistura->canais;
  return {std::max(do_aparelho, da_mistura), da_mistura};
}

std::vector<SaidaListada> listar_aparelhos(ColecaoDePontos& colecao) {
  std::vector<SaidaListada> lista;
  const std::uint32_t n = colecao.quantos();
  for (std::uint32_t i = 0; i < n; ++i) {
    auto ponto = colecao.item(i);
    if (!ponto) continue;
    auto interface = (*ponto)->nome_da_interface();
    // The interface name is the key that pairs an output with its inputs, so an output without one
    // could never be matched.
    if (!interface) continue;
    if (lista.empty()) lista.reserve(4);
    lista.push_back({std::move(*interface), canais_do_aparelho(**ponto).first});
  }
  return lista;
}

// Keeps the order of the candidates and returns an empty list when the client takes none of them;
// the caller then falls back to the device's own rate.
std::vector<std::uint32_t> coletar_formatos_aceitos(std::span<const std::uint32_t> candidatas, std::uint16_t canais,
                                                    ClienteDoSistema& cliente) {
  std::vector<std::uint32_t> aceitas;
  for (const std::uint32_t taxa : candidatas) {
    if (!montar_formato_da_placa(canais, taxa, cliente)) continue;
    if (aceitas.empty()) aceitas.reserve(4);
    aceitas.push_back(taxa);
  }
  return aceitas;
}

namespace {

// One endpoint as the list shows it: id, name, rates and buffer bounds; its channel count
// (the larger of the device and mix formats) goes to `canais`, for the caller to place.
std::optional<AparelhoDeAudio> descrever_ponto(PontoDoSistema& ponto, std::uint16_t& canais) {
  auto id = ponto.id();
  if (!id) return std::nullopt;
  AparelhoDeAudio a;
  a.id = std::move(*id);
  a.nome = nome_do_aparelho(ponto);
  a.e_a_mesa = aparelho_e_a_mesa(ponto);
  const auto [total, mistura] = canais_do_aparelho(ponto);
  canais = total;

  // Stays null when activation fails. The entry is still listed, with the rate of the device
  // format if that can be read and without computed buffer bounds.
  std::unique_ptr<ClienteDoSistema> cliente;
  if (auto c = ponto.ativar()) cliente = std::move(*c);
  std::optional<std::uint32_t> taxa_do_aparelho;
  if (auto f = ponto.formato_do_aparelho()) taxa_do_aparelho = f->taxa;
  const auto ou_do_aparelho = [&] {
    return taxa_do_aparelho ? std::vector<std::uint32_t>{*taxa_do_aparelho} : std::vector<std::uint32_t>{};
  };

  if (a.e_a_mesa) {
    // A fixed rate, with no probing of the client.
    a.taxas = {48000};
  } else if (cliente && total > mistura) {
    // The mix has fewer channels than the device, so the rates are tested at the full channel
    // count instead of being taken from the mix.
    a.taxas = coletar_formatos_aceitos(TAXAS_CANDIDATAS, total, *cliente);
    if (a.taxas.empty()) a.taxas = ou_do_aparelho();
  } else if (cliente) {
    // The mix rate, and the other standard rates where the system mixes at those too.
    if (auto m = cliente->formato_da_mistura()) {
      a.taxas = {m->taxa};
      for (const std::uint32_t t : TAXAS_CANDIDATAS)
        if (t != m->taxa && cliente->mistura_aceita(t)) a.taxas.push_back(t);
    } else {
      a.taxas = ou_do_aparelho();
    }
  } else {
    a.taxas = ou_do_aparelho();
  }
  // std::unique drops only neighbouring duplicates, so the sort must come first. It also makes
  // front() the lowest rate, which the buffer calculation below uses.
  std::sort(a.taxas.begin(), a.taxas.end());
  a.taxas.erase(std::unique(a.taxas.begin(), a.taxas.end()), a.taxas.end());

  if (cliente && (a.e_a_mesa || total > mistura)) {
    // The minimum buffer is counted at 48000 when that rate is offered or none is known, otherwise
    // at the lowest rate: {44100, 96000} gives 44100.
    const double r = std::find(a.taxas.begin(), a.taxas.end(), 48000u) != a.taxas.end() ? 48000.0
                     : a.taxas.empty()                                                   ? 48000.0
                                                                                         : a.taxas.front();
    if (auto p = cliente->periodos()) {
      const double minimo = static_cast<double>(std::max<std::int64_t>(p->minimo, 0));
      // Periods come in units of 100 ns. A minimum of 30000 at 48000 Hz gives 144 + 0.5, cut to
      // 144 by the cast; the clamp keeps the cast within 32 bits.
      const double v = std::clamp(r * minimo / 10000000.0 + 0.5, 0.0, 4294967295.0);
      a.buffer_min = static_cast<std::uint32_t>(v);
      a.buffer_max = BUFFER_MAXIMO;
    }
  }
  return a;
}

}  // namespace

ResultadoDoSistema<std::vector<AparelhoDeAudio>> montar_lista_de_aparelhos(BackendDeAudio& backend) {
  auto enumerador = backend.criar_enumerador();
  if (!enumerador) return falha_do_sistema(enumerador.error());
  EnumeradorDoSistema& e = **enumerador;

  // Having no default device is not an error: no entry is marked as the default.
  std::optional<std::string> padrao;
  if (auto p = e.ponto_padrao(Sentido::captura))
    if (auto id = (*p)->id()) padrao = std::move(*id);

  std::vector<SaidaListada> saidas;
  // A failure here only leaves the inputs without output counts.
  if (auto colecao = e.pontos_ativos(Sentido::saida)) saidas = listar_aparelhos(**colecao);

  auto colecao = e.pontos_ativos(Sentido::captura);
  if (!colecao) return falha_do_sistema(colecao.error());

  std::vector<AparelhoDeAudio> lista;
  // Filled by the first pass and read by the second, so that an interface with inputs is not
  // listed again for its outputs.
  std::vector<std::string> interfaces_com_entrada;
  const std::uint32_t n = (*colecao)->quantos();
  for (std::uint32_t i = 0; i < n; ++i) {
    auto item = (*colecao)->item(i);
    if (!item) continue;
    PontoDoSistema& ponto = **item;
    std::uint16_t canais = 0;
    auto a = descrever_ponto(ponto, canais);
    if (!a) continue;
    a->canais_entrada = canais;
    if (const auto interface = ponto.nome_da_interface()) {
      const auto saida = std::find_if(saidas.begin(), saidas.end(),
                                      [&](const SaidaListada& s) { return s.nome_da_interface == *interface; });
      if (saida != saidas.end()) a->canais_saida = saida->canais;
      interfaces_com_entrada.push_back(*interface);
    }
    a->padrao_do_sistema = padrao && a->id == *padrao;
    lista.push_back(std::move(*a));
  }

  // Then the interfaces with outputs and no inputs, with 0 inputs: the studio plays on them
  // by their id, and a take or a monitor asked of one is refused for its missing inputs.
  if (auto render = e.pontos_ativos(Sentido::saida)) {
    const std::uint32_t m = (*render)->quantos();
    for (std::uint32_t i = 0; i < m; ++i) {
      auto item = (*render)->item(i);
      if (!item) continue;
      PontoDoSistema& ponto = **item;
      const auto interface = ponto.nome_da_interface();
      // A render endpoint with no interface name cannot be tied to an input, so it stays a
      // candidate.
      if (interface && std::find(interfaces_com_entrada.begin(), interfaces_com_entrada.end(), *interface) !=
                           interfaces_com_entrada.end())
        continue;
      std::uint16_t canais = 0;
      auto a = descrever_ponto(ponto, canais);
      if (!a || canais == 0) continue;
      // Ids must stay unique in the list, because streams are opened by them.
      if (std::any_of(lista.begin(), lista.end(), [&](const AparelhoDeAudio& x) { return x.id == a->id; })) continue;
      a->canais_saida = canais;
      lista.push_back(std::move(*a));
    }
  }
  return lista;
}

}  // namespace qz::motor
