#pragma once
// Helpers shared by the project library's tests: temporary folders, hand-made WAV files, the
// sox and Python references, and file times.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "qz-comum/json.hpp"

namespace qz::projeto::teste {

namespace fs = std::filesystem;

class PastaTemporaria {
 public:
  PastaTemporaria();
  ~PastaTemporaria();
  PastaTemporaria(const PastaTemporaria&) = delete;
  PastaTemporaria& operator=(const PastaTemporaria&) = delete;
  const fs::path& caminho() const { return caminho_; }
  fs::path operator/(const fs::path& p) const { return caminho_ / p; }

 private:
  fs::path caminho_;
};

// A JSON text that the test knows to be valid, parsed by the strict reader.
qz::json::Json json(std::string_view texto);

void escrever(const fs::path& p, std::string_view bytes);
std::string ler(const fs::path& p);

// A WAV built chunk by chunk, so that tests can make the odd files that matter.
struct Wav {
  std::string magica = "RIFF";
  std::string corpo;  // chunks after "WAVE"
  Wav& pedaco(std::string_view id, std::string_view dados);  // with its pad byte
  Wav& fmt(std::uint16_t etiqueta, std::uint16_t canais, std::uint32_t taxa, std::uint16_t bits);
  Wav& fmt_extensivel(std::uint16_t subformato, std::uint16_t canais, std::uint32_t taxa, std::uint16_t bits);
  Wav& dados(std::string_view amostras);
  Wav& dados_com_tamanho(std::uint32_t tamanho_declarado, std::string_view amostras);
  std::string bytes() const;
};

std::string le16(std::uint16_t v);
std::string le32(std::uint32_t v);
std::string le64(std::uint64_t v);
std::string amostras16(const std::vector<std::int16_t>& v);
std::string amostras24(const std::vector<std::int32_t>& v);
std::string amostras32(const std::vector<std::int32_t>& v);
std::string amostras_float(const std::vector<float>& v);

// Runs a shell command; answers its exit status (output goes to the test log).
int executar(const std::string& comando);
std::string aspas(const fs::path& p);  // single-quoted for the shell

// The sox reference decode of any audio file as interleaved doubles.
std::vector<double> decodificar_com_sox(const fs::path& audio, unsigned& canais);

// Sets a file's modification time in milliseconds since 1970.
void definir_hora_ms(const fs::path& p, std::uint64_t ms);

// The source folder of these tests (for the Python reference scripts).
fs::path pasta_dos_testes();
std::string python();

}  // namespace qz::projeto::teste
