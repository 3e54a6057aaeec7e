// Project documents (libs/qz-studio-projeto): any text found as "<name>.dorevera" is checked,
// read strictly and opened as the library opens a project; what reads writes back to a text
// that reads the same. The same text as a project name is cleaned into a folder name, and a
// clean name stays as it is when cleaned again.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "alocacoes.hpp"
#include "apoio.hpp"
#include "qz-studio-projeto/biblioteca.hpp"
#include "qz-studio-projeto/documento.hpp"

using namespace qz::projeto;

namespace {

struct Pasta {
  fs::path caminho;
  Pasta() {
    std::string modelo = (fs::temp_directory_path() / "qz-fuzz-projeto-XXXXXX").string();
    if (!::mkdtemp(modelo.data())) std::abort();
    caminho = modelo;
  }
  ~Pasta() {
    std::error_code ec;
    fs::remove_all(caminho, ec);
  }
};

const fs::path& pasta() {
  static Pasta p;
  return p.caminho;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* dados, std::size_t tamanho) {
  const std::string_view texto(reinterpret_cast<const char*>(dados), tamanho);

  const std::string nome = nome_seguro(texto, "Projeto");
  QZ_EXIGIR(!nome.empty());
  QZ_EXIGIR(nome_seguro(nome, "Projeto") == nome);

  qz::fuzz::limitar_alocacoes(tamanho);
  const auto cabecalho = conferir_cabecalho(texto);
  if (auto valor = analisar_texto_do_documento(texto)) {
    auto relido = analisar_texto_do_documento(valor_em_json(*valor));
    QZ_EXIGIR(relido.has_value());
    QZ_EXIGIR(valores_iguais(*relido, qz::json::normalizar(*valor)));
    if (valor->is_object())
      if (auto s = valor->find("sessao"); s != valor->end() && s->is_object())
        if (auto faixas = s->find("faixas"); faixas != s->end()) (void)regioes_da_sessao(*faixas);
  } else {
    QZ_EXIGIR(!cabecalho);
  }
  // The strict reader runs after the header check, as the library runs it.
  if (auto d = cabecalho ? ler_documento(texto) : qz::Resultado<Documento>(qz::falha("no header"))) {
    const std::string escrito = documento_em_json(*d);
    auto relido = ler_documento(escrito);
    QZ_EXIGIR(relido.has_value());
    QZ_EXIGIR(documento_em_json(*relido) == escrito);
  }
  qz::fuzz::sem_limite_de_alocacao();

  // Opened from a project folder, as the project list and the studio open it.
  const fs::path arquivo = pasta() / "Ensaio.dorevera";
  {
    std::ofstream s(arquivo, std::ios::binary | std::ios::trunc);
    s.write(texto.data(), static_cast<std::streamsize>(texto.size()));
  }
  auto aberto = abrir_projeto(arquivo);
  if (aberto) QZ_EXIGIR(cabecalho.has_value());
  (void)resumo_do_projeto(arquivo);
  return 0;
}
