#include "studio/projetos/arquivos.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <unordered_set>

#include "qz-studio-motor/disco/leitor.hpp"
#include "qz-studio-projeto/picos.hpp"
#include "studio/projetos/projetos.hpp"

namespace qz::studio {

namespace fs = std::filesystem;

namespace {

// A path below an admitted project folder, with its links resolved, must itself lie where the
// folder rule allows: a link inside the project that leads out of it is refused like a folder
// outside every project.
Resultado<fs::path> caminho_admitido(const fs::path& projeto, std::string_view nome) {
  return pasta_de_projeto_admitida((projeto / fs::path(std::string(nome))).string());
}

}  // namespace

Resultado<fs::path> subpasta_de_projeto_admitida(std::string_view pasta, std::string_view subpasta) {
  QZ_TENTAR(fs::path projeto, pasta_de_projeto_admitida(pasta));
  QZ_VERIFICAR(caminho_admitido(projeto, subpasta));
  return projeto;
}

bool nome_dentro_do_projeto(std::string_view nome) {
  if (nome.find("..") != std::string_view::npos) return false;
  if (!nome.empty() && (nome.front() == '/' || nome.front() == '\\')) return false;
  if (nome.find(':') != std::string_view::npos) return false;
  // A NUL byte would cut the name short on its way to the system.
  return nome.find('\0') == std::string_view::npos;
}

Resultado<std::vector<std::uint8_t>> studio_picos(std::string pasta, std::string arquivo) {
  // The peaks are cached in the project's "Picos" folder: it must stay inside too.
  QZ_TENTAR(fs::path projeto, subpasta_de_projeto_admitida(pasta, "Picos"));
  QZ_VERIFICAR(caminho_admitido(projeto, arquivo));
  QZ_TENTAR(auto dados, projeto::obter_picos(projeto, arquivo));
  std::vector<std::uint8_t> bytes(dados.size());
  std::memcpy(bytes.data(), dados.data(), dados.size());
  return bytes;
}

Resultado<json::Json> studio_quadros(std::string pasta, std::vector<std::string> arquivos) {
  // The list is the page's, of any length: where a project may lie is read once for the call,
  // each name is looked at once, and a name that reaches no file costs one system call.
  const auto admitidas = PastasAdmitidas::agora();
  QZ_TENTAR(fs::path projeto, admitidas.admitir(pasta));
  // Names are looked up from the project folder itself, not walked from the root each time.
  const int raiz = ::open(projeto.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (raiz < 0) return json::Json::object();
  const struct Fechar {
    int fd;
    ~Fechar() { ::close(fd); }
  } fechar{raiz};
  json::Json mapa = json::Json::object();
  std::unordered_set<std::string_view> vistos;
  vistos.reserve(std::min<std::size_t>(arquivos.size(), 1 << 16));
  for (const auto& nome : arquivos) {
    if (!vistos.insert(nome).second || !nome_dentro_do_projeto(nome)) continue;
    struct stat st {};
    if (::fstatat(raiz, nome.c_str(), &st, 0) != 0) continue;
    const fs::path caminho = projeto / nome;
    if (!admitidas.admitir(caminho.native())) continue;
    auto formato = projeto::abrir_wav_para_picos(caminho);
    if (!formato) continue;
    mapa[nome] = formato->quadros;
  }
  return mapa;
}

Resultado<json::Json> studio_pico(std::string pasta, std::string arquivo, std::uint64_t offset,
                                  std::uint64_t duracao) {
  QZ_TENTAR(fs::path projeto, pasta_de_projeto_admitida(pasta));
  if (!nome_dentro_do_projeto(arquivo)) return falha(std::string(TEXTO_ARQUIVO_FORA_DO_PROJETO));
  QZ_VERIFICAR(caminho_admitido(projeto, arquivo));
  auto leitor = motor::abrir_faixa_wav(projeto / arquivo);
  if (!leitor) return falha(std::string(TEXTO_NAO_LEU_O_AUDIO));
  const std::uint64_t total = leitor->quadros();
  const std::uint64_t fim = duracao > total - std::min(offset, total) ? total : offset + duracao;
  std::vector<float> bloco(QUADROS_POR_LEITURA_DO_PICO);
  float maior = 0.0f;
  for (std::uint64_t q = offset; q < fim;) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(fim - q, QUADROS_POR_LEITURA_DO_PICO));
    std::span<float> pedaco(bloco.data(), n);
    motor::ler_amostras_da_faixa(*leitor, q, pedaco);
    for (float x : pedaco)
      if (!std::isnan(x)) maior = std::max(maior, std::fabs(x));
    q += n;
  }
  return json::f32(maior);
}

}  // namespace qz::studio
