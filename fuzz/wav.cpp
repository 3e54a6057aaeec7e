// Track files of the recorder (libs/qz-studio-motor/disco): the input is a file found in a
// take folder after a crash. Its 80-byte header is checked; a file that passes is repaired
// from its length, and the repaired header then names exactly the frames the file holds.
#include <cstdint>
#include <span>
#include <vector>

#include "apoio.hpp"
#include "arquivos_em_memoria.hpp"
#include "qz-studio-motor/disco/wav_seguro.hpp"

using namespace qz::motor;

namespace {

std::span<const std::uint8_t, BYTES_DO_CABECALHO> cabecalho(const std::vector<std::uint8_t>& b) {
  return std::span<const std::uint8_t, BYTES_DO_CABECALHO>(b.data(), BYTES_DO_CABECALHO);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* dados, std::size_t tamanho) {
  std::vector<std::uint8_t> arquivo(dados, dados + tamanho);
  std::optional<CabecalhoConferido> antes;
  if (tamanho >= BYTES_DO_CABECALHO) {
    antes = conferir_cabecalho_wav(cabecalho(arquivo));
    if (antes) QZ_EXIGIR(antes->taxa != 0);
    (void)achar_ds64(cabecalho(arquivo));
  }

  qz::fuzz::ArquivosEmMemoria disco;
  const fs::path caminho = "/take/01 Voz.wav";
  disco.por(caminho, arquivo);
  auto diferente = conferir_faixa_gravada(caminho, disco);
  QZ_EXIGIR(diferente.has_value() == antes.has_value());
  auto reparado = reparar_cabecalho_da_faixa(caminho, disco);
  QZ_EXIGIR(reparado.has_value() == antes.has_value());
  if (!reparado) {
    QZ_EXIGIR(*disco.ler(caminho) == arquivo);  // a file that is not a track is left alone
    return 0;
  }
  const auto& depois = *disco.ler(caminho);
  QZ_EXIGIR(depois.size() == BYTES_DO_CABECALHO + 3 * *reparado);
  QZ_EXIGIR(*reparado == (tamanho - BYTES_DO_CABECALHO) / 3);
  const auto conferido = conferir_cabecalho_wav(cabecalho(depois));
  QZ_EXIGIR(conferido && conferido->quadros == *reparado && conferido->taxa == antes->taxa);
  const auto ainda_diferente = conferir_faixa_gravada(caminho, disco);
  QZ_EXIGIR(ainda_diferente.has_value() && !*ainda_diferente);
  return 0;
}
