// WAV and peak files of the project library (libs/qz-studio-projeto picos): the tape holds a
// WAV file and a stored peak file. The WAV is probed and its peaks computed as the library does
// for any audio file of a project; the peak file is opened as the thumbnails and the peak
// command open it, beside that WAV, with its size and time fields set to the WAV's own when the
// first byte's low bit asks (so that the rest of it is read at all).
//
// Tape: flags byte, WAV (16-bit length, bytes), then the peak file (everything left).
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "apoio.hpp"
#include "qz-studio-projeto/picos.hpp"

using namespace qz::projeto;

namespace {

struct Lugar {
  int memoria = -1;
  fs::path pasta;
  Lugar() {
    memoria = ::memfd_create("qz-fuzz-wav", MFD_CLOEXEC);
    std::string modelo = (fs::temp_directory_path() / "qz-fuzz-picos-XXXXXX").string();
    if (memoria < 0 || !::mkdtemp(modelo.data())) std::abort();
    pasta = modelo;
    fs::create_directories(pasta / "Picos");
  }
  ~Lugar() {
    std::error_code ec;
    fs::remove_all(pasta, ec);
  }
};

Lugar& lugar() {
  static Lugar l;
  return l;
}

void gravar(const fs::path& p, std::span<const std::uint8_t> b) {
  std::ofstream s(p, std::ios::binary | std::ios::trunc);
  s.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

void por_u64(std::vector<std::uint8_t>& b, std::size_t em, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) b[em + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* dados, std::size_t tamanho) {
  Lugar& l = lugar();
  qz::fuzz::Fita f(dados, tamanho);
  const std::uint8_t bandeiras = f.u8();
  const auto wav = f.longos();
  const auto resto = f.resto_todo();
  std::vector<std::uint8_t> picos(resto.begin(), resto.end());

  // The WAV probe and the peaks, on the descriptor and on a path, as the library opens files.
  if (::ftruncate(l.memoria, 0) != 0 || (!wav.empty() && ::pwrite(l.memoria, wav.data(), wav.size(), 0) !=
                                                             static_cast<ssize_t>(wav.size())))
    std::abort();
  const auto info = ler_formato_do_wav(l.memoria);
  const fs::path no_descritor = "/proc/self/fd/" + std::to_string(l.memoria);
  const auto formato = abrir_wav_para_picos(no_descritor);
  QZ_EXIGIR(info.has_value() == formato.has_value());
  if (info) {
    QZ_EXIGIR(info->canais >= 1 && info->canais <= 2 && info->taxa != 0);
    QZ_EXIGIR(info->inicio_dos_dados + info->quadros * (info->bits / 8) * info->canais <= wav.size());
    const auto calculados = calcular_picos(no_descritor);
    QZ_EXIGIR(calculados.has_value());
    QZ_EXIGIR(calculados->size() == 2 * ((info->quadros + QUADROS_POR_BALDE - 1) / QUADROS_POR_BALDE));
  }

  // The stored peak file beside that audio file.
  const std::string nome = "Audio/a.wav";
  fs::create_directories(l.pasta / "Audio");
  gravar(l.pasta / nome, wav);
  const auto audio = tamanho_e_hora_do_audio(l.pasta / nome);
  QZ_EXIGIR(audio.has_value());
  if ((bandeiras & 1) && picos.size() >= CABECALHO_DOS_PICOS) {
    por_u64(picos, 8, audio->tamanho);
    por_u64(picos, 16, audio->hora_ms);
  }
  gravar(caminho_dos_picos(l.pasta, nome), picos);
  if (auto leitor = LeitorDePicos::abrir(l.pasta, nome)) {
    std::vector<std::int8_t> baldes(2 * 64);
    const std::uint64_t primeiro = (bandeiras >> 1) % (leitor->baldes() + 1);
    (void)leitor->ler_baldes(primeiro, 64, baldes.data());
    (void)leitor->ler_baldes(leitor->baldes() > 0 ? leitor->baldes() - 1 : 0, 1, baldes.data());
  }
  auto obtidos = obter_picos(l.pasta, nome);
  QZ_EXIGIR(obtidos.has_value() == info.has_value() || (bandeiras & 1));
  return 0;
}
