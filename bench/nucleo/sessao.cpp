// A running session against a console on a thread of its own (the in-process console end,
// answering from its own thread as a console on the network would): the whole table's read
// beside its floor (the number of 60-id batches times the round trip of one batch), and the
// time from a page's write to its datagram.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <deque>
#include <thread>

#include "nucleo/sessao.hpp"

namespace {

using namespace qz::nucleo;
using namespace std::chrono_literals;
using E = EstadoDaSessao::Estagio;

// Answers every read with the ids' values and echoes every write, from its own thread.
class ConsoleEmThread {
 public:
  ConsoleEmThread() {
    mesa->definir_resposta([this](Vista d) {
      {
        std::lock_guard l(m_);
        fila_.emplace_back(d.begin(), d.end());
      }
      cv_.notify_one();
      return std::vector<Bytes>{};
    });
    fio_ = std::thread([this] { servir(); });
  }
  ~ConsoleEmThread() {
    {
      std::lock_guard l(m_);
      parar_ = true;
    }
    cv_.notify_one();
    fio_.join();
  }
  std::shared_ptr<MesaEmMemoria> mesa = std::make_shared<MesaEmMemoria>(TipoDeLigacao::udp);
  std::atomic<std::uint64_t> escritas{0};

 private:
  void servir() {
    std::unique_lock l(m_);
    for (;;) {
      cv_.wait(l, [&] { return parar_ || !fila_.empty(); });
      if (parar_) return;
      Bytes d = std::move(fila_.front());
      fila_.pop_front();
      l.unlock();
      for (auto q : separar_quadros(d)) {
        if (q[2] == TIPO_LEITURA) {
          std::vector<Par> pares;
          for (auto id : ler_ids(carga_do_quadro(q))) pares.push_back({id, static_cast<std::uint16_t>(id ^ 0x55)});
          mesa->enviar(*montar_quadro(TIPO_LEITURA, pares_em_bytes(pares)));
        } else if (q[2] == TIPO_PARES) {
          ++escritas;
          mesa->enviar(q);
        }
      }
      l.lock();
    }
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<Bytes> fila_;
  bool parar_ = false;
  std::thread fio_;
};

struct Ligada {
  ConsoleEmThread console;
  SessaoDoNucleo sessao;
  Ligada() {
    ConfiguracaoDaSessao c;
    c.canal_da_ponte = CanalDaPonte::criar().first;
    c.ip = qz::rede::ipv4(127, 0, 0, 1);
    c.abridor = [m = console.mesa](const ConfiguracaoDaSessao&, TipoDeLigacao, RemetenteDoTransporte e) {
      return m->abrir(std::move(e));
    };
    sessao = nova_sessao(std::move(c));
    esperar_estado(sessao, [](const EstadoDaSessao& e) { return e.estagio == E::AoVivo; }, 10s);
  }
  ~Ligada() {
    fechar_sessao(sessao);
    esperar_estado(sessao, [](const EstadoDaSessao& e) { return e.estagio == E::Encerrada; }, 10s);
  }
  // One full-table read of the ids 0 to n-1, to its end.
  bool ler_tabela(std::uint16_t n) {
    auto a = sessao.assinar();
    std::vector<std::uint16_t> ids(n);
    for (std::uint16_t i = 0; i < n; ++i) ids[i] = i;
    pedir_tabela(sessao, ids);
    for (;;) {
      auto r = a.receber(10s);
      if (auto* e = std::get_if<EventoDaSessao>(&r)) {
        if (std::holds_alternative<EventoDaSessao::Tabela>(e->forma)) return true;
      } else if (!std::holds_alternative<qz::Perdidos>(r)) {
        return false;
      }
    }
  }
};

// One read of 60 ids straight over the transport, without a session: the round trip.
struct IdaEVolta {
  ConsoleEmThread console;
  std::shared_ptr<FilaDoTransporte> fila = std::make_shared<FilaDoTransporte>(std::make_shared<Sinal>());
  std::unique_ptr<Transporte> t = std::move(std::get<std::unique_ptr<Transporte>>(console.mesa->abrir(RemetenteDoTransporte(fila))));
  SlotDoMotivo motivo;
  Bytes pedido;
  IdaEVolta() {
    std::vector<std::uint16_t> ids(60);
    for (std::uint16_t i = 0; i < 60; ++i) ids[i] = i;
    pedido = *quadro_de_ids(ids);
  }
  bool uma() {
    t->enviar(pedido);
    return std::holds_alternative<Bytes>(receber_com_prazo(*fila, 5s, motivo));
  }
};

double segundos_por_ida_e_volta(int vezes) {
  IdaEVolta i;
  const auto t0 = std::chrono::steady_clock::now();
  for (int k = 0; k < vezes; ++k) i.uma();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / vezes;
}

void BM_IdaEVoltaDeUmLote(benchmark::State& state) {
  IdaEVolta i;
  for (auto _ : state)
    if (!i.uma()) state.SkipWithError("sem resposta");
}
BENCHMARK(BM_IdaEVoltaDeUmLote)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_TabelaInteira(benchmark::State& state) {
  const auto n = static_cast<std::uint16_t>(state.range(0));
  const double lote = segundos_por_ida_e_volta(200);
  Ligada l;
  for (auto _ : state)
    if (!l.ler_tabela(n)) state.SkipWithError("sem resposta");
  const double lotes = (n + 59) / 60;
  state.counters["lotes"] = lotes;
  state.counters["piso_ms"] = lotes * lote * 1000.0;
}
BENCHMARK(BM_TabelaInteira)->Arg(6093)->Arg(6147)->Unit(benchmark::kMillisecond)->UseRealTime();

// From `escrever_na_sessao` to the console's receipt of the type-3 datagram.
void BM_EscritaAteODatagrama(benchmark::State& state) {
  Ligada l;
  std::uint16_t valor = 0;
  for (auto _ : state) {
    const std::size_t antes = l.console.mesa->quantos_enviados();
    escrever_na_sessao(l.sessao, EscritaNativa{300, ++valor, 0, 0, 0});
    // Keep-alives may slip in between: wait for the write's own datagram.
    for (std::size_t n = antes + 1;; ++n) {
      if (!l.console.mesa->esperar_enviados(n, 5s)) {
        state.SkipWithError("a escrita não saiu");
        break;
      }
      bool achou = false;
      for (const auto& d : l.console.mesa->tirar_enviados()) achou = achou || (d.size() > 2 && d[2] == TIPO_PARES);
      if (achou) break;
    }
  }
}
BENCHMARK(BM_EscritaAteODatagrama)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
