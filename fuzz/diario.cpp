// The recorder's journal (libs/qz-studio-motor/disco): any text a take folder holds is read
// strictly; a journal that reads writes back to the same journal, and its tracks name files
// inside the folder only.
#include <cstdint>
#include <string_view>

#include "alocacoes.hpp"
#include "apoio.hpp"
#include "arquivos_em_memoria.hpp"
#include "qz-studio-motor/disco/diario.hpp"

using namespace qz::motor;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* dados, std::size_t tamanho) {
  qz::fuzz::limitar_alocacoes(tamanho);
  const std::string_view texto(reinterpret_cast<const char*>(dados), tamanho);
  auto d = analisar_diario(texto);
  if (!d) {
    QZ_EXIGIR(d.error().tipo == TipoDeErroDeES::dados_invalidos && !d.error().texto.empty());
  } else {
    auto relido = analisar_diario(serializar_diario(*d));
    QZ_EXIGIR(relido.has_value());
    QZ_EXIGIR(*relido == *d);
    for (const auto& f : d->faixas) {
      QZ_EXIGIR(nome_de_arquivo_simples(f.arquivo));
      auto c = caminho_da_faixa("/take", f.arquivo);
      QZ_EXIGIR(c.has_value() && c->parent_path() == "/take");
    }
  }
  // The same text as the folder's journal file.
  qz::fuzz::ArquivosEmMemoria disco;
  disco.por(fs::path("/take") / NOME_DO_DIARIO, std::vector<std::uint8_t>(dados, dados + tamanho));
  auto lido = ler_diario("/take", disco);
  QZ_EXIGIR(lido.has_value() == d.has_value());
  qz::fuzz::sem_limite_de_alocacao();
  return 0;
}
