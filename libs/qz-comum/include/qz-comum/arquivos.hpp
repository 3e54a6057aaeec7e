#pragma once
// File helpers shared by the stores, the recorder's neighbours and the updater.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "qz-comum/resultado.hpp"

namespace qz::arquivos {

namespace fs = std::filesystem;

// Every read below opens without waiting (a FIFO or a device never holds the caller), takes
// regular files only, and reads at most the limit its caller gives: the size a file claims is
// never trusted, and /dev/zero behind a link costs no more than the limit.
inline constexpr std::size_t LIMITE_DE_DOCUMENTO = std::size_t(16) << 20;  // documents, stores, caches
inline constexpr std::size_t LIMITE_DE_CHAVE = std::size_t(64) << 10;      // keys, seeds, ids, short texts

// The file's text with leading and trailing Unicode white space removed; nothing when the
// file is missing, unreadable, longer than `limite` bytes, not UTF-8, or only white space.
std::optional<std::string> ler_texto_aparado(const fs::path& caminho, std::size_t limite = LIMITE_DE_CHAVE);

// Writes the whole file safely: "<name>.tmp" beside the target, flushed to the device, then
// renamed onto the target (4 tries: at once, then after 50, 150 and 400 ms). Writers of one
// target are serialised inside the process. Errors: "mkdir error: ", "write error: ",
// "sync error: ", "rename error: " followed by the system's description.
Resultado<void> gravar_arquivo(const fs::path& alvo, std::string_view bytes, unsigned modo = 0644);

// Writes like gravar_arquivo, through a temporary of its own beside the target:
// "<name>.tmp-<pid>-<random>", created with O_EXCL (so never shared with another writer, in this
// process or another, and never a FIFO or a link someone left there), and removed when the write
// fails. For targets that two programs may write at once, under their TravaEntreProcessos.
Resultado<void> gravar_arquivo_com_temporario_proprio(const fs::path& alvo, std::string_view bytes,
                                                      unsigned modo = 0644);
// Removes what stopped writes left beside the target: "<name>.tmp" and "<name>.tmp-*". Only while
// holding the lock every writer of the target takes, so that no write in progress loses its file.
void apagar_temporarios_de(const fs::path& alvo);

// An exclusive lock shared with other processes: flock on a lock file that stays on disk. Held
// until destroyed. A lock that holds nothing (default) stands for "no folder, nothing to guard".
class TravaEntreProcessos {
 public:
  TravaEntreProcessos() = default;
  explicit TravaEntreProcessos(int fd) : fd_(fd) {}
  TravaEntreProcessos(TravaEntreProcessos&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  TravaEntreProcessos& operator=(TravaEntreProcessos&& o) noexcept;
  TravaEntreProcessos(const TravaEntreProcessos&) = delete;
  TravaEntreProcessos& operator=(const TravaEntreProcessos&) = delete;
  ~TravaEntreProcessos();
  bool segura() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// How long a store waits for another program's hold on its lock before it answers an error.
inline constexpr std::chrono::milliseconds PRAZO_DA_TRAVA_ENTRE_PROCESSOS{10000};

struct FalhaDaTrava {
  bool prazo_esgotado = false;  // another holder kept it past the wait; otherwise `texto` says why
  std::string texto;            // "lock error: " and the system's description
};
enum class SeAPastaFaltar { criar, dispensar };

// Takes the lock on `arquivo` (created 0600 when missing; opened without waiting and refused when
// it is not a regular file), trying again every few milliseconds until `prazo` has passed on the
// process clock. With SeAPastaFaltar::dispensar a missing folder gives a lock that holds nothing
// and creates nothing.
std::expected<TravaEntreProcessos, FalhaDaTrava> travar_entre_processos(
    const fs::path& arquivo, SeAPastaFaltar se_faltar = SeAPastaFaltar::criar,
    std::chrono::milliseconds prazo = PRAZO_DA_TRAVA_ENTRE_PROCESSOS);

// Removes a file with the same tries; a file that is already gone counts as removed.
// Error: "remove error: " and the system's description.
Resultado<void> apagar_com_tentativas(const fs::path& caminho);

// The whole file's bytes, or "read error: " and the system's description; "read error: not a
// regular file" for a FIFO, a device, a socket or a folder; "read error: the file is larger than
// N bytes" past the limit. `flags_extras` go to the open (O_NOFOLLOW: a link is refused).
Resultado<std::string> ler_arquivo(const fs::path& caminho, std::size_t limite = LIMITE_DE_DOCUMENTO,
                                   int flags_extras = 0);

// At most the first `maximo` bytes of the file (fewer when it is shorter), with the same opening
// rules and errors; for callers that answer an oversized file with a text of their own.
Resultado<std::string> ler_inicio(const fs::path& caminho, std::size_t maximo, int flags_extras = 0);

// A descriptor for reading a regular file (close it), opened without waiting on a FIFO or a
// device and then set back to blocking reads; the errno of the failure otherwise (EINVAL for what
// is not a regular file, EISDIR for a folder).
std::expected<int, int> abrir_arquivo_regular(const fs::path& caminho, int flags_extras = 0);

// The soft limit on open files of this process (UINT64_MAX when unlimited).
std::uint64_t limite_de_arquivos_abertos();
// Raises the soft limit on open files to the hard one, so that a mix of many region files keeps
// them all open; returns the soft limit now in force.
std::uint64_t elevar_limite_de_arquivos_abertos();

// Seam for tests: called before each operation; an error it returns makes the operation fail
// with that error as if the system had refused it.
enum class Operacao { criar_pasta, abrir, escrever, sincronizar, renomear, apagar, ler };
using InjetorDeFalhas = std::function<std::optional<std::error_code>(Operacao, const fs::path&)>;
void injetar_falhas(InjetorDeFalhas injetor);  // an empty function removes the injector
std::optional<std::error_code> falha_injetada(Operacao op, const fs::path& caminho);

}  // namespace qz::arquivos
