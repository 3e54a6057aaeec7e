/*
 * Chooses the sound card once per process and can build a virtual one from JSON. The first call of
 * placa_do_studio reads the variable, parses it and passes the result to placa_virtual_descrita; a
 * refusal there is logged and the system's card is used instead. Devices are checked in array
 * order, and the first bad one rejects the whole description.
 */
#include "studio/placa_do_studio.hpp"

#include <cstdlib>

#include "qz-comum/log.hpp"
#include "qz-studio-motor/placa/placa_virtual.hpp"

namespace qz::studio {

namespace {
// One step for ever, or `pacotes` of them and then silence.
template <class Roteiro, class Passo>
Roteiro roteiro(Passo passo, std::optional<std::uint64_t> pacotes) {
  Roteiro r;
  r.ritmo = motor::RitmoDaCaptura::tempo_real;
  if (!pacotes) {
    r.passos.push_back(passo);
    r.repetir = true;
    return r;
  }
  // With pacotes at 3 the list holds three steps and then Silenciar, four in all; with 0 it holds
  // only Silenciar.
  r.passos.assign(*pacotes, passo);
  r.passos.push_back(motor::Silenciar{});
  return r;
}
}  // namespace

std::expected<std::unique_ptr<motor::Placa>, std::string> placa_virtual_descrita(const json::Json& descricao) {
  if (!descricao.is_array()) return std::unexpected(std::string("not a JSON array"));
  auto placa = std::make_unique<motor::PlacaVirtual>();
  for (const auto& d : descricao) {
    if (!d.is_object() || !d.contains("id") || !d["id"].is_string())
      return std::unexpected(std::string("every device needs a text \"id\""));
    try {
      motor::AparelhoVirtual a;
      a.id = d["id"].get<std::string>();
      // A missing key takes the default, while a value of the wrong type throws and is turned into
      // an error by the catch below.
      const std::string sentido = d.value("sentido", std::string("captura"));
      if (sentido != "captura" && sentido != "saida")
        return std::unexpected("device " + a.id + ": \"sentido\" is \"captura\" or \"saida\"");
      a.sentido = sentido == "saida" ? motor::Sentido::saida : motor::Sentido::captura;
      a.canais = d.value("canais", std::uint16_t{2});
      a.taxa = d.value("taxa", std::uint32_t{48000});
      if (a.canais == 0 || a.taxa == 0) return std::unexpected("device " + a.id + ": channels and rate above 0");
      a.nome = d.value("nome", a.id);
      if (d.contains("interface")) a.nome_da_interface = d["interface"].get<std::string>();
      a.padrao = d.value("padrao", false);
      a.latencia = d.value("latencia", std::uint64_t{0});
      const std::uint32_t bloco = d.value("bloco", std::uint32_t{480});
      if (bloco == 0 || bloco > 65536) return std::unexpected("device " + a.id + ": \"bloco\" from 1 to 65536");
      // The default block of 480 gives 960 frames; the largest, 65536, gives 131072.
      a.frames_do_buffer = bloco * 2;
      a.gerador = motor::gerador_seno(d.value("seno", 440.0), 0.25f, a.taxa);
      const std::optional<std::uint64_t> pacotes =
          d.contains("pacotes") ? std::optional(d["pacotes"].get<std::uint64_t>()) : std::nullopt;
      // Each packet becomes one element of the step list, so this limit also bounds the memory it
      // takes.
      if (pacotes && *pacotes > 1'000'000) return std::unexpected("device " + a.id + ": \"pacotes\" up to 1000000");
      if (a.sentido == motor::Sentido::saida)
        a.roteiro_de_saida = roteiro<motor::RoteiroDeSaida>(motor::PedidoDeSaida{bloco}, pacotes);
      else
        a.roteiro = roteiro<motor::RoteiroDeCaptura>(motor::PacoteDeCaptura{bloco}, pacotes);
      placa->acrescentar_aparelho(std::move(a));
    } catch (const json::Json::exception& e) {
      return std::unexpected(std::string("a device field has the wrong type: ") + e.what());
    }
  }
  return placa;
}

motor::Placa& placa_do_studio() {
  static motor::Placa* const placa = [] {
    const char* v = std::getenv("QZ_PLACA_VIRTUAL");
    // Unset and empty are treated alike: the system's card, with no message logged.
    if (!v || !*v) return &motor::placa_do_sistema();
    // With exceptions turned off, malformed text yields a discarded value, which is not an array
    // and so is refused by the next call.
    auto descricao = json::Json::parse(v, nullptr, false);
    auto virtual_ = placa_virtual_descrita(descricao);
    if (!virtual_) {
      diagnostico("[studio] QZ_PLACA_VIRTUAL ignored: {}", virtual_.error());
      return &motor::placa_do_sistema();
    }
    return virtual_->release();  // lives as long as the process
  }();
  return *placa;
}

}  // namespace qz::studio
