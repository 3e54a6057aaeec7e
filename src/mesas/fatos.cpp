/*
 * Brings a fresh device text or a cached identity to one record, builds a console's facts from
 * that record, and holds small helpers for the clock and for recognising names.
 */
#include "mesas/fatos.hpp"

#include "qz-comum/relogio.hpp"

namespace qz::mesas {

RegistroDeIdentidade registro_de(const TextoDoAparelho& t) {
  // A device text gives no MAC and no channel count. The values are positional and must follow the
  // order of the record's fields.
  return {t.nome_do_aparelho, t.versao_do_firmware, t.codigo_de_identidade, t.uid_do_chip, std::nullopt, std::nullopt};
}

RegistroDeIdentidade registro_de(const IdentidadeGuardada& g) {
  return {g.nome_do_aparelho, g.versao_do_firmware, g.codigo_de_identidade, g.uid_do_chip, g.mac, g.canais};
}

FatosDaMesa montar_fatos_da_mesa(std::string ip, const RegistroDeIdentidade& r, bool codigo_do_ola_conhecido,
                                 std::uint8_t codigo_do_ola, bool respondeu_por_udp) {
  // build_do_firmware stays empty here, since the record does not carry it.
  FatosDaMesa f;
  f.ip = std::move(ip);
  f.versao_do_firmware = r.versao_do_firmware;
  f.nome_do_aparelho = r.nome_do_aparelho;
  f.codigo_de_identidade = r.codigo_de_identidade;
  f.uid_do_chip = r.uid_do_chip;
  f.mac = r.mac;
  if (r.canais) f.canais = normalizar_canais(*r.canais);
  f.codigo_do_ola_conhecido = codigo_do_ola_conhecido;
  f.codigo_do_ola = codigo_do_ola;
  f.respondeu_por_udp = respondeu_por_udp;
  return f;
}

std::uint64_t agora_em_ms() { return relogio().milissegundos_unix(); }

bool achar_marca_korva(std::string_view texto) { return texto.find("-KORVA-RD-") != std::string_view::npos; }

bool nome_generico(std::string_view nome) {
  std::string n(nome);
  for (auto& c : n)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  // Spaces count: "Mixer Velmo" matches, " mixer" does not.
  return n == "MIXER" || n == "MIXERVELMO" || n == "MIXER VELMO";
}

}  // namespace qz::mesas
