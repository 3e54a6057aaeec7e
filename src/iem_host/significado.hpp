#pragma once
// Phones that speak the console's neutral paths: a phone's "escrever" becomes one change of
// its own aux, and host messages are rewritten as path/value pairs for phones of the new form.
// Both directions share the paths, the master's fader law and the unit conversions. Pure.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "qz-comum/json.hpp"

namespace qz::iem {

using json::Json;

enum class TipoDaMudanca : std::uint8_t { envio, pan, master };

// One change of one phone, with the numbers as the phone carried them.
struct MudancaDoMusico {
  TipoDaMudanca tipo = TipoDaMudanca::envio;
  std::int64_t canal = 0;  // not used for the master
  std::int64_t valor = 0;
  bool operator==(const MudancaDoMusico&) const = default;
};

// The aux master's fader law: position 0..100 to dB (-120 dB is off).
double curva_do_master(std::uint16_t posicao);
// dB to the master position; no number is 0.
std::uint16_t db_para_posicao(std::optional<double> db);
// The position's dB rounded to one decimal, or nothing when it is off.
std::optional<double> posicao_para_db(std::uint16_t posicao);
// The raw send level (0..1300) the routes write for a master position.
std::uint16_t nivel_do_master(std::uint16_t posicao);

// The source strip of a channel ("entrada/3", "fx/2", "digi/1"), or nothing.
std::optional<std::string> faixa_do_canal(std::uint16_t canal);
// The level path of a channel into aux number n (the master path for 65535), or nothing.
std::optional<std::string> caminho_do_nivel(std::uint16_t canal, std::uint32_t n);
std::optional<std::string> caminho_do_pan(std::uint16_t canal, std::uint32_t n);

// A write of the phone's own aux (number n, counted from 1) turned into a change, or nothing
// when it is refused.
std::optional<MudancaDoMusico> interpretar_escrita_do_musico(std::string_view caminho, std::optional<double> numero,
                                                             std::uint32_t n);

// A host message's value as a phone of the new form receives it.
Json traduzir_para_formato_novo(const Json& msg);

}  // namespace qz::iem
