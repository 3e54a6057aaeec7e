/*
 * Builds the inputs and reference values that the project library's tests compare against. Wav
 * appends chunks to a body and adds the file header only in bytes(), so a test can chain
 * well-formed and odd chunks in any order; the le and amostras functions supply their
 * little-endian bytes. The rest handles temporary folders, whole files, file times and external
 * programs. Failures of the set-up mostly throw, which ends the test at that point.
 */
#include "ajuda.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

namespace qz::projeto::teste {

PastaTemporaria::PastaTemporaria() {
  // mkdtemp replaces the six X in place, so it needs a buffer it can write to, and the path is
  // known only after the call.
  std::string modelo = (fs::temp_directory_path() / "qz-projeto-XXXXXX").string();
  if (!::mkdtemp(modelo.data())) throw std::runtime_error("mkdtemp");
  caminho_ = modelo;
}

PastaTemporaria::~PastaTemporaria() {
  std::error_code ec;
  // A test may have taken away its own rights on the folder, and without them its contents could
  // not be removed. The error codes keep both calls from throwing out of a destructor.
  fs::permissions(caminho_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(caminho_, ec);
}

qz::json::Json json(std::string_view texto) {
  auto v = qz::json::analisar(texto);
  EXPECT_TRUE(v.has_value()) << texto;
  // A text that does not parse marks the test as failed but lets it go on with a default value.
  return v ? *v : qz::json::Json();
}

// Creates the missing parent folders and replaces any former content.
void escrever(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!f) throw std::runtime_error("escrever " + p.string());
}

// A file that cannot be opened reads as an empty string, so a test that must tell the two apart
// has to check that it exists.
std::string ler(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// Bytes are taken out by shifts, so the result does not depend on the machine's own order;
// le32(0x12345678) gives 78 56 34 12.
std::string le16(std::uint16_t v) { return {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; }
std::string le32(std::uint32_t v) { return le16(static_cast<std::uint16_t>(v)) + le16(static_cast<std::uint16_t>(v >> 16)); }
std::string le64(std::uint64_t v) { return le32(static_cast<std::uint32_t>(v)) + le32(static_cast<std::uint32_t>(v >> 32)); }

Wav& Wav::pedaco(std::string_view id, std::string_view dados) {
  corpo.append(id);
  corpo += le32(static_cast<std::uint32_t>(dados.size()));
  corpo.append(dados);
  // The pad byte is added after the length was written and is not counted in it: 3 bytes of data
  // take 4 + 4 + 3 + 1 = 12.
  if (dados.size() % 2) corpo += '\0';
  return *this;
}

Wav& Wav::fmt(std::uint16_t etiqueta, std::uint16_t canais, std::uint32_t taxa, std::uint16_t bits) {
  // Bytes per frame: two channels of 24 bits give 6, and at 48000 Hz a rate of 288000 bytes per
  // second.
  const std::uint16_t bloco = static_cast<std::uint16_t>(canais * bits / 8);
  return pedaco("fmt ", le16(etiqueta) + le16(canais) + le32(taxa) + le32(taxa * bloco) + le16(bloco) + le16(bits));
}

Wav& Wav::fmt_extensivel(std::uint16_t subformato, std::uint16_t canais, std::uint32_t taxa, std::uint16_t bits) {
  const std::uint16_t bloco = static_cast<std::uint16_t>(canais * bits / 8);
  // The length 14 is given because the bytes contain NULs, at which a plain C string would end.
  // With the two bytes of the subformat they make the 16 of the identifier.
  std::string guid = le16(subformato) + std::string("\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 14);
  return pedaco("fmt ", le16(0xFFFE) + le16(canais) + le32(taxa) + le32(taxa * bloco) + le16(bloco) + le16(bits) +
                            le16(22) + le16(bits) + le32(0) + guid);
}

Wav& Wav::dados(std::string_view amostras) { return pedaco("data", amostras); }

// Writes the declared length as it is given, whatever the number of samples, and adds no pad byte.
// This makes truncated files and the 0xFFFFFFFF of RF64.
Wav& Wav::dados_com_tamanho(std::uint32_t tamanho, std::string_view amostras) {
  corpo += "data" + le32(tamanho);
  corpo.append(amostras);
  return *this;
}

std::string Wav::bytes() const {
  // The length counts "WAVE" and the chunks but not the eight bytes before them. It stays the real
  // length when magica is changed to another signature.
  return magica + le32(static_cast<std::uint32_t>(4 + corpo.size())) + "WAVE" + corpo;
}

std::string amostras16(const std::vector<std::int16_t>& v) {
  std::string s;
  for (auto x : v) s += le16(static_cast<std::uint16_t>(x));
  return s;
}
std::string amostras24(const std::vector<std::int32_t>& v) {
  std::string s;
  // Keeps the three low bytes, which come first in little-endian order: -1 gives FF FF FF.
  for (auto x : v) s += le32(static_cast<std::uint32_t>(x)).substr(0, 3);
  return s;
}
std::string amostras32(const std::vector<std::int32_t>& v) {
  std::string s;
  for (auto x : v) s += le32(static_cast<std::uint32_t>(x));
  return s;
}
std::string amostras_float(const std::vector<float>& v) {
  std::string s;
  for (auto x : v) {
    std::uint32_t u;
    std::memcpy(&u, &x, 4);
    s += le32(u);
  }
  return s;
}

int executar(const std::string& comando) {
  int r = std::system(comando.c_str());
  // A command that could not be started or was ended by a signal gives -1, which no normal exit
  // status equals.
  return WIFEXITED(r) ? WEXITSTATUS(r) : -1;
}

std::string aspas(const fs::path& p) {
  std::string r = "'";
  for (char c : p.string()) {
    // A quote cannot be escaped inside single quotes, so the string is closed, an escaped quote
    // added and the string opened again: it's becomes 'it'\''s'.
    if (c == '\'') r += "'\\''";
    else r += c;
  }
  return r + "'";
}

// The raw decode has no header, so the channel count is asked of soxi separately. The decode is
// left beside the audio under the added ending .f64.
std::vector<double> decodificar_com_sox(const fs::path& audio, unsigned& canais) {
  fs::path cru = audio.string() + ".f64";
  if (executar("sox " + aspas(audio) + " -t raw -e floating-point -b 64 " + aspas(cru)) != 0)
    throw std::runtime_error("sox decode " + audio.string());
  FILE* p = ::popen(("soxi -c " + aspas(audio)).c_str(), "r");
  if (!p || std::fscanf(p, "%u", &canais) != 1) throw std::runtime_error("soxi");
  ::pclose(p);
  std::string b = ler(cru);
  std::vector<double> v(b.size() / 8);
  std::memcpy(v.data(), b.data(), v.size() * 8);
  return v;
}

void definir_hora_ms(const fs::path& p, std::uint64_t ms) {
  struct timespec t[2];
  // Sets access and modification time alike: 1234 ms become 1 s and 234000000 ns.
  t[0].tv_sec = t[1].tv_sec = static_cast<time_t>(ms / 1000);
  t[0].tv_nsec = t[1].tv_nsec = static_cast<long>((ms % 1000) * 1000000);
  if (::utimensat(AT_FDCWD, p.c_str(), t, 0) != 0) throw std::runtime_error("utimensat " + p.string());
}

fs::path pasta_dos_testes() {
  const char* raiz = std::getenv("QZ_RAIZ");
  // Without QZ_RAIZ the root is found from this source file by going up past tests,
  // qz-studio-projeto and libs, so moving the file changes the number of steps.
  fs::path r = raiz ? fs::path(raiz) : fs::path(__FILE__).parent_path().parent_path().parent_path().parent_path();
  return r / "libs" / "qz-studio-projeto" / "tests";
}

std::string python() {
  const char* p = std::getenv("QZ_PYTHON");
  // A variable that is set but empty counts as not set.
  return p && *p ? p : "/usr/bin/python3";
}

}  // namespace qz::projeto::teste
