// The link codec and the table mirror against the floor: a plain copy of the same bytes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>

#include "nucleo/espelho.hpp"
#include "nucleo/quadro.hpp"
#include "qz-comum/crc.hpp"

namespace {

using namespace qz::nucleo;

Bytes aleatorios(std::size_t n) {
  std::mt19937 g(7);
  Bytes b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(g());
  return b;
}

// A datagram of full frames back to back (1500 bytes at most, as UDP reads them).
Bytes datagrama() {
  Bytes d;
  const Bytes carga = aleatorios(252);
  while (d.size() + 257 <= 1500) {
    auto q = *montar_quadro(TIPO_PARES, carga);
    d.insert(d.end(), q.begin(), q.end());
  }
  return d;
}

void Copia(benchmark::State& s, const Bytes& origem) {
  Bytes destino(origem.size());
  for (auto _ : s) {
    std::memcpy(destino.data(), origem.data(), origem.size());
    benchmark::DoNotOptimize(destino.data());
    benchmark::ClobberMemory();
  }
  s.SetBytesProcessed(static_cast<std::int64_t>(s.iterations() * origem.size()));
}

// The CRC (sixteen tables) beside the one-table byte loop it replaced and a plain copy; the
// goal is 2 GB/s on 64 KiB and 1.5 GB/s on 257-byte frames.
void BM_Crc(benchmark::State& s) {
  const Bytes b = aleatorios(static_cast<std::size_t>(s.range(0)));
  for (auto _ : s) benchmark::DoNotOptimize(qz::crc16_modbus(b));
  s.SetBytesProcessed(static_cast<std::int64_t>(s.iterations() * b.size()));
}
void BM_CrcByteAByte(benchmark::State& s) {
  const Bytes b = aleatorios(static_cast<std::size_t>(s.range(0)));
  for (auto _ : s) benchmark::DoNotOptimize(qz::crc16_modbus_byte_a_byte(b));
  s.SetBytesProcessed(static_cast<std::int64_t>(s.iterations() * b.size()));
}
void BM_CopiaDoCrc(benchmark::State& s) { Copia(s, aleatorios(static_cast<std::size_t>(s.range(0)))); }
BENCHMARK(BM_Crc)->Arg(257)->Arg(1500)->Arg(65536);
BENCHMARK(BM_CrcByteAByte)->Arg(257)->Arg(1500)->Arg(65536);
BENCHMARK(BM_CopiaDoCrc)->Arg(257)->Arg(1500)->Arg(65536);

void BM_SepararQuadros(benchmark::State& s) {
  const Bytes d = datagrama();
  for (auto _ : s) benchmark::DoNotOptimize(separar_quadros(d));
  s.SetBytesProcessed(static_cast<std::int64_t>(s.iterations() * d.size()));
}
void BM_CopiaDoDatagrama(benchmark::State& s) { Copia(s, datagrama()); }
BENCHMARK(BM_SepararQuadros);
BENCHMARK(BM_CopiaDoDatagrama);

// A whole table read applied to the mirror: 6147 pairs, as the largest family's table.
std::vector<Par> tabela() {
  std::vector<Par> p;
  for (std::uint16_t i = 0; i < 6147; ++i) p.push_back({i, static_cast<std::uint16_t>(i * 7)});
  return p;
}

void BM_AplicarTabela(benchmark::State& s) {
  const auto pares = tabela();
  std::uint64_t mudancas = 0;
  for (auto _ : s) {
    s.PauseTiming();
    EspelhoCompartilhado espelho;
    s.ResumeTiming();
    aplicar_pares(espelho, pares, ORIGEM_LEITURA, [&](const MudancaNoEspelho&) { ++mudancas; });
    benchmark::DoNotOptimize(mudancas);
  }
  s.SetItemsProcessed(static_cast<std::int64_t>(s.iterations() * pares.size()));
}
void BM_CopiaDaTabela(benchmark::State& s) { Copia(s, pares_em_bytes(tabela())); }
BENCHMARK(BM_AplicarTabela);
BENCHMARK(BM_CopiaDaTabela);

}  // namespace
