#pragma once
// The StudioLive state reader: what the value stored under one native key means in neutral
// changes, read from the mirror as it stands (related keys included); and the two whole-map
// operations the session calls: the complete state after a "Synchronize", and the FX type
// change that clears the old plug-in's parameters.
#include <optional>
#include <string>
#include <vector>

#include "mesas/evento.hpp"
#include "mesas/studiolive/studiolive_estado.hpp"

namespace qz::mesas {

std::vector<MudancaNeutra> ler_estado_studiolive(const std::string& chave, const EstadoStudioLive& estado,
                                                 const ContagensStudioLive& contagens);
// Every key in byte order, band "eqbandop" keys left out (their band's "eqtype" reports them).
std::vector<MudancaNeutra> ler_estado_completo_studiolive(const EstadoStudioLive& estado,
                                                          const ContagensStudioLive& contagens);
// Removes the plug-in parameters of an FX processor whose type changes, reporting each one
// with an index as null. Call it before the new type is stored.
std::vector<MudancaNeutra> mudancas_de_tipo_de_efeito(MapaDeEstado& valores, const std::string& chave, double novo);
// The same on the mirror, its cost lowered by what is removed.
std::vector<MudancaNeutra> mudancas_de_tipo_de_efeito(EstadoStudioLive& estado, const std::string& chave, double novo);

// The strip graphic EQ n is inserted on ("aux/3", "master/1"), from its source list.
std::optional<std::string> fonte_do_geq_studiolive(const EstadoStudioLive& estado, std::uint32_t n);
std::vector<std::uint32_t> geqs_da_fonte_studiolive(const EstadoStudioLive& estado, const std::string& faixa);

std::vector<MudancaNeutra> mudancas_de_envio_aux_studiolive(const std::string& prefixo_neutro, std::string_view resto,
                                                            bool tem_numero, double x, std::uint32_t auxes);

}  // namespace qz::mesas
