#pragma once
// Neutral writes to Ui writes: the system keys, the player and recorder commands, the strip
// groups, sends, processing, effect engines and the stereo-link mirroring. A translation is
// a list of writes (possibly empty: accepted, nothing to send) or nothing (refused).
//
// Runs under the session lock: it reads the mirror and keeps the delays it may restore.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mesas/caminho.hpp"
#include "mesas/ui/ui_estado.hpp"

namespace qz::mesas {

using TraducaoUi = std::optional<std::vector<EscritaUi>>;

// The entry: one path, then the copies a linked stereo partner gets.
TraducaoUi traduzir_ui(std::string_view caminho, const ValorDaMesa& valor, EstadoUi& estado);
// One path, no mirroring.
TraducaoUi traduzir_caminho_ui(std::string_view caminho, const ValorDaMesa& valor, EstadoUi& estado);

// The other strip of a linked pair of inputs or auxes, when the console has them linked.
std::optional<std::uint32_t> parceiro_de_link_ui(std::string_view especie, std::uint32_t n, const EstadoUi& estado);
// The path's segments with segment 2 (the strip number) and segment 5 (a send target's
// number) replaced when given.
std::string reescrever_caminho_ui(const std::vector<std::string_view>& segmentos, std::optional<std::uint32_t> novo_n,
                                  std::optional<std::uint32_t> novo_t);

bool tem_eq_ui(std::string_view especie);
bool grava_multipista_ui(std::string_view especie, std::uint32_t n);
bool tem_phantom_ui(const EstadoUi& estado, std::uint32_t n);
bool envia_para_fx_ui(std::string_view especie);
bool tem_dinamica_ui(std::string_view especie);

// The "pre-eq" tap of aux t: every existing post and postproc key of every source, set to 0.
std::vector<EscritaUi> envios_pre_eq_ui(std::uint32_t t, const EstadoUi& estado, const ContagensUi& c);

// Sends of a strip path (group "envio").
TraducaoUi traduzir_envio_ui(const std::string& prefixo, const CaminhoDaMesa::ParametroDeFaixa& p,
                             const ValorDaMesa& valor, const EstadoUi& estado, const ContagensUi& c);
// Gate, compressor, de-esser, low-pass, graphic EQ and memberships; nothing when the path is
// not one of these (the translator then refuses it).
TraducaoUi traduzir_processamento_ui(const std::string& prefixo, const CaminhoDaMesa::ParametroDeFaixa& p,
                                     const ValorDaMesa& valor, const EstadoUi& estado, std::uint32_t vcas);
// The four effect engines: nothing when the path is not an effect setting, a refusal or
// writes when it is.
std::optional<TraducaoUi> traduzir_efeito_ui(const CaminhoDaMesa::ParametroDeFaixa& p, const ValorDaMesa& valor,
                                             const EstadoUi& estado);
// A named effect parameter in physical units to 0..1, for type t (0..3) and letter "a" or "b".
std::optional<double> converter_parametro_de_efeito_ui(int tipo, std::string_view letra, double v);

// The mask as an unsigned integer: negative gives 0, beyond the range saturates.
std::uint64_t mascara_de_valor_ui(double v);

}  // namespace qz::mesas
