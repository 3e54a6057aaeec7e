// The link session machine (src/nucleo): one run over a console in memory, driven by a tape of
// steps that the fuzzer writes. Each step is one byte of kind and its operands:
//   0 a frame from the page (raw bytes)          1 a datagram from the console (raw bytes)
//   2 a well-formed frame from the page (type, payload; the check is added here)
//   3 a well-formed frame from the console       4 a write of the page (id, value, mask, kind)
//   5 reads of ids                               6 a full-table read of ids
//   7 a pump list (packet, interval, ids)        8 stop the pump
//   9 time passes (ms) and the machine ticks
// Raw bytes are a length byte and that many bytes. A run ends when the tape does or the
// machine ends the run; the sanitizers and the machine's own checks do the rest. The first
// bytes set the run up: bridge or not, device text asked or not, the start-up ids, resumed or
// not. Fields are read in order (fuzz/apoio.hpp).
#include <bit>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "apoio.hpp"
#include "nucleo/maquina.hpp"

using namespace qz::nucleo;
using namespace std::chrono_literals;

namespace {

const Instante T0 = Instante{} + 100h;
const qz::Relogio::Parede P0 = qz::Relogio::Parede{} + std::chrono::hours(490000);

using qz::fuzz::Fita;

Bytes quadro_da_fita(Fita& f) {
  const auto tipo = f.u8();
  const Bytes carga = f.curtos();
  auto q = montar_quadro(tipo, carga);
  return q ? *q : Bytes{};
}

// A count byte (at most 70 ids are read), then the ids.
std::vector<std::uint16_t> ids_da_fita(Fita& f) {
  std::vector<std::uint16_t> ids(f.u8() % 71);
  for (auto& id : ids) id = f.u16();
  return ids;
}

struct Corrida {
  explicit Corrida(Fita& f) {
    ConfiguracaoDaSessao cfg;
    if (f.sim()) cfg.canal_da_ponte = CanalDaPonte::criar().first;
    cfg.opcoes[3] = f.sim() ? 1 : 0;
    cfg.ids_iniciais = ids_da_fita(f);
    // No look at the machine's own adapters on every run.
    cfg.rota_local = [](std::array<std::uint8_t, 4>) { return std::optional<std::array<std::uint8_t, 4>>(); };
    std::tie(sessao, ctx) = montar_sessao(std::move(cfg));
    fila = std::make_shared<FilaDoTransporte>(ctx->sinal);
    transporte = std::move(std::get<std::unique_ptr<Transporte>>(mesa->abrir(RemetenteDoTransporte(fila))));
    maquina.emplace(*ctx, *transporte);
  }

  // What the loop of the session does with queued commands and frames, then a tick.
  Passo passo() {
    for (;;) {
      std::optional<ComandoDaSessao> cmd;
      std::optional<MensagemDoTransporte> msg;
      {
        std::lock_guard l(ctx->sinal->m);
        if (!ctx->comandos->fila.empty()) {
          cmd = std::move(ctx->comandos->fila.front());
          ctx->comandos->fila.pop_front();
        } else {
          msg = fila->tirar();
        }
      }
      Passo p;
      if (cmd) p = maquina->atender(std::move(*cmd), agora);
      else if (msg && std::holds_alternative<Bytes>(*msg)) p = maquina->receber(std::get<Bytes>(*msg), agora);
      else if (msg) return FimDaVolta{std::get<MotivoDoFechamento>(*msg)};
      else break;
      if (p) return p;
    }
    // What the console received is not kept: a long tape would only grow it.
    (void)mesa->tirar_enviados();
    return maquina->tique(agora, P0 + (agora - T0));
  }

  SessaoDoNucleo sessao;
  std::shared_ptr<ContextoDaSessao> ctx;
  std::shared_ptr<MesaEmMemoria> mesa = std::make_shared<MesaEmMemoria>();
  std::shared_ptr<FilaDoTransporte> fila;
  std::unique_ptr<Transporte> transporte;
  std::optional<MaquinaDaSessao> maquina;
  Instante agora = T0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* dados, std::size_t tamanho) {
  Fita f(dados, tamanho);
  Corrida c(f);
  if (c.maquina->iniciar(f.sim(), c.agora, P0)) return 0;
  while (!f.acabou()) {
    switch (f.escolha(10)) {
      case 0: (void)mandar_quadro(c.sessao, f.curtos()); break;
      case 1: c.mesa->enviar(f.curtos()); break;
      case 2: (void)mandar_quadro(c.sessao, quadro_da_fita(f)); break;
      case 3: c.mesa->enviar(quadro_da_fita(f)); break;
      case 4: {
        EscritaNativa e;
        e.id_nativo = f.u16();
        e.valor_nativo = f.u16();
        e.mascara = f.u16();
        e.booleana = f.escolha(3);
        escrever_na_sessao(c.sessao, e);
        break;
      }
      case 5: pedir_leitura(c.sessao, ids_da_fita(f)); break;
      case 6: (void)pedir_tabela(c.sessao, ids_da_fita(f)); break;
      case 7: {
        LeituraDaBomba l;
        l.pacote = f.curtos();
        l.intervalo_ms = f.u16();
        if (f.sim()) l.params = ids_da_fita(f);
        if (f.sim()) l.opcode = f.u8();
        l.espera = f.sim();
        if (f.sim()) l.escala = std::pair{double{std::bit_cast<float>(f.u32())}, double{std::bit_cast<float>(f.u32())}};
        auto entradas = converter_leituras({l}, 1);
        if (!entradas.empty())
          (void)pedir_bomba(c.sessao, ListaDaBomba{std::move(entradas), 10ms, 20ms, 1});
        break;
      }
      case 8: (void)pedir_bomba(c.sessao, std::nullopt); break;
      case 9: c.agora += std::chrono::milliseconds(f.u16() % 3001); break;
    }
    if (c.passo()) break;
  }
  return 0;
}
