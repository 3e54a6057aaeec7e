// The UCNet codec of StudioLive consoles (src/mesas/studiolive ucnet, ucnet_estado): the input
// is what a console sends on the TCP stream (cut into frames, each read by the reader of its
// type), and the same bytes as a UBJSON state, a zlib state and a state cut in pieces. Parameter
// messages that read write back to the same frame; nothing sizes memory beyond the input.
#include <bit>
#include <cstdint>
#include <vector>

#include "alocacoes.hpp"
#include "apoio.hpp"
#include "mesas/studiolive/ucnet.hpp"
#include "mesas/studiolive/ucnet_estado.hpp"

using namespace qz::mesas;

namespace {

bool iguais(const MensagemUcnet& a, const MensagemUcnet& b) {
  if (const auto* x = std::get_if<MensagemUcnet::PV>(&a.v)) {
    const auto* y = std::get_if<MensagemUcnet::PV>(&b.v);
    return y && x->chave == y->chave && std::bit_cast<std::uint32_t>(x->valor) == std::bit_cast<std::uint32_t>(y->valor);
  }
  return a == b;
}

void conferir_parametro(const std::optional<MensagemUcnet>& m, std::optional<MensagemUcnet> (*ler)(VistaDeBytes)) {
  if (!m) return;
  Bytes q = quadro_de_parametro_ucnet(*m);
  const auto quadros = separar_quadros_ucnet(q);
  QZ_EXIGIR(quadros.size() == 1 && q.empty());
  const auto relido = ler(quadros[0].carga);
  QZ_EXIGIR(relido && iguais(*relido, *m));
}

// A state unpacks to at most 16 MiB and decodes within its memory bound: no allocation of
// it may pass twice that bound (a container reserved whole), whatever the input's size.
EstadoAberto abrir_zb_limitado(VistaDeBytes d, std::size_t tamanho) {
  qz::fuzz::limitar_alocacoes_a(2 * MEMORIA_MAXIMA_DO_ESTADO_UCNET);
  auto e = abrir_zb(d);
  qz::fuzz::limitar_alocacoes(tamanho);
  return e;
}

void ler_estado(const EstadoAberto& e) {
  if (!e) {
    QZ_EXIGIR(!e.error().texto.empty());
    return;
  }
  MapaDeEstado mapa;
  std::size_t memoria = MEMORIA_MAXIMA_DO_ESTADO_UCNET;
  (void)achatar_estado(*e, "", mapa, memoria);
  (void)listas_de_fontes_geq(*e);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* dados, std::size_t tamanho) {
  qz::fuzz::limitar_alocacoes(tamanho);
  const VistaDeBytes d(dados, tamanho);

  Bytes fluxo(d.begin(), d.end());
  for (const auto& q : separar_quadros_ucnet(fluxo)) {
    conferir_parametro(ler_carga_pv(q.carga), ler_carga_pv);
    conferir_parametro(ler_carga_pc(q.carga), ler_carga_pc);
    conferir_parametro(ler_carga_ps(q.carga), ler_carga_ps);
    if (auto m = ler_medidores_ucnet(q.carga))
      for (const auto& b : m->blocos) QZ_EXIGIR(b.medidas.size() <= q.carga.size() / 2);
    if (auto z = dados_de_zb(q.carga)) ler_estado(abrir_zb_limitado(*z, tamanho));
    if (auto p = ler_pedaco_ck(q.carga)) {
      MontagemDePedacos m;
      if (auto todo = reunir_pedacos_ucnet(m, p->deslocamento, p->total, p->pedaco)) QZ_EXIGIR(todo->size() == p->total);
    }
  }
  QZ_EXIGIR(fluxo.size() <= tamanho);

  std::size_t pos = 0;
  ler_estado(ler_ubjson(d, pos));
  QZ_EXIGIR(pos <= tamanho);
  ler_estado(abrir_zb_limitado(d, tamanho));
  if (auto inflado = inflar_zlib(d, 1 << 16)) QZ_EXIGIR(inflado->size() <= (1u << 16));

  // The input as a state in pieces of a size its first byte gives: the first piece (offset 0
  // starts a transfer), then the others from the last one back, the last one twice when
  // there are three or more.
  if (tamanho > 1) {
    const std::size_t passo = 1 + dados[0] % 64;
    const auto resto = d.subspan(1);
    const auto total = static_cast<std::uint32_t>(resto.size());
    MontagemDePedacos m;
    auto pedaco = [&](std::size_t ini) {
      return reunir_pedacos_ucnet(m, static_cast<std::uint32_t>(ini), total,
                                  resto.subspan(ini, std::min(passo, resto.size() - ini)));
    };
    std::optional<Bytes> todo = pedaco(0);
    const std::size_t ultimo = (resto.size() - 1) / passo * passo;
    if (ultimo > passo) QZ_EXIGIR(!pedaco(ultimo));  // a repeated piece counts once
    for (std::size_t ini = ultimo; ini > 0; ini -= passo) {
      QZ_EXIGIR(!todo);
      todo = pedaco(ini);
    }
    QZ_EXIGIR(todo && *todo == Bytes(resto.begin(), resto.end()));
  }
  (void)decimal_ucnet(std::string_view(reinterpret_cast<const char*>(dados), tamanho));
  (void)e_studiolive(std::string_view(reinterpret_cast<const char*>(dados), tamanho));
  qz::fuzz::sem_limite_de_alocacao();
  return 0;
}
