/*
 * Turns a small test request into a full recording session on a card, and passes the session's
 * errors to the caller unchanged.
 */
#include "tomada_de_teste.hpp"

#include <fmt/format.h>

namespace qz::motor {

namespace {
// Channels count from 0 and labels from 1, so channel 0 gives "Canal 1"; the sum is an int, so
// 65535 gives 65536 and doesn't wrap.
std::string nome_do_canal(std::uint16_t canal) { return fmt::format("Canal {}", canal + 1); }
}  // namespace

std::string TomadaDeTeste::nome_da_faixa(std::size_t i, std::uint16_t canal) {
  return nome_do_arquivo_da_faixa(i + 1, nome_do_canal(canal));
}

Resultado<std::unique_ptr<TomadaDeTeste>> TomadaDeTeste::abrir(Placa& placa, PedidoDaTomadaDeTeste p) {
  PedidoDeSessao s;
  s.pasta = std::move(p.pasta);
  s.aparelho = p.aparelho;
  for (std::uint16_t canal : p.canais_das_faixas) s.faixas.push_back({nome_do_canal(canal), canal});
  // The device also serves as the session id. Move it only after the copy into s.aparelho, which
  // would otherwise read a moved-from value.
  s.id = std::move(p.aparelho);
  s.taxa = p.taxa;
  s.canais = p.canais;
  s.periodo = p.periodo;
  s.sincronizar = std::move(p.sincronizar);
  s.reserva = p.limite_de_pendentes;
  s.segundos_de_anel = p.segundos_de_anel;
  s.sistema = p.sistema;
  auto sessao = SessaoDeGravacao::abrir(placa, std::move(s));
  if (!sessao) return std::unexpected(std::move(sessao).error());
  return std::unique_ptr<TomadaDeTeste>(new TomadaDeTeste(std::move(*sessao)));
}

Resultado<ResultadoDoGravador> TomadaDeTeste::fechar(MotivoDaParada motivo) {
  auto r = sessao_->fechar(std::move(motivo));
  if (!r) return std::unexpected(std::move(r).error());
  // Only this member outlives the call; the rest of the session's closing value is dropped.
  return std::move(r->resultado);
}

}  // namespace qz::motor
