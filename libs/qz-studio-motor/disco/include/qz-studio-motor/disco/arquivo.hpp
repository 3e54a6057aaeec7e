#pragma once
// The file layer under the recorder: open, read, write, seek, length, sync, rename. The real
// backend is POSIX; tests swap in SistemaDeArquivosComFalhas (falhas.hpp) so that full disks,
// failing syncs and stubborn renames run in tests.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qz::motor {

namespace fs = std::filesystem;

// Kinds of I/O error the callers tell apart.
enum class TipoDeErroDeES {
  outro,
  nao_encontrado,
  ja_existe,
  interrompido,
  escrita_zero,    // a write took 0 bytes
  fim_inesperado,  // the file ended before a read was filled
  dados_invalidos,
  sem_espaco,
};

struct ErroDeES {
  TipoDeErroDeES tipo = TipoDeErroDeES::outro;
  int codigo = 0;     // errno, or 0 when the error is not the system's
  std::string texto;  // what is shown: the system's description, or our own text

  static ErroDeES do_sistema(int errno_valor);
  static ErroDeES proprio(TipoDeErroDeES tipo, std::string texto) { return {tipo, 0, std::move(texto)}; }
  const std::string& descrever() const { return texto; }
};

// What the user reads when a write found the disk full (kind sem_espaco).
inline constexpr std::string_view TEXTO_DISCO_CHEIO = "Acabou o espaço no disco.";

template <class T>
using ResultadoDeES = std::expected<T, ErroDeES>;
using FalhaDeES = std::unexpected<ErroDeES>;

// One open file. Operations are single system calls: a write may be short or interrupted;
// escrever_tudo and ler_exato below add the loops.
class Arquivo {
 public:
  virtual ~Arquivo() = default;
  virtual ResultadoDeES<std::size_t> escrever(std::span<const std::uint8_t> bytes) = 0;
  virtual ResultadoDeES<std::size_t> ler(std::span<std::uint8_t> destino) = 0;
  virtual ResultadoDeES<void> posicionar(std::uint64_t posicao) = 0;
  virtual ResultadoDeES<std::uint64_t> posicionar_no_fim() = 0;
  virtual ResultadoDeES<std::uint64_t> tamanho() = 0;
  virtual ResultadoDeES<void> definir_tamanho(std::uint64_t tamanho) = 0;
  virtual ResultadoDeES<void> sincronizar() = 0;  // data and size reach the disk
  // Allocates disk blocks for the first `bytes` bytes (growing the file to that length), so
  // that later writes there cannot fail for lack of space; sem_espaco when they do not fit.
  virtual ResultadoDeES<void> reservar_espaco(std::uint64_t bytes) = 0;
  // Asks the system to start writing what the file has in the page cache, without waiting;
  // the next sync then has less to do. Advice only: nothing fails.
  virtual void comecar_escrita_no_disco() {}
};

class SistemaDeArquivos {
 public:
  virtual ~SistemaDeArquivos() = default;
  // Write only; fails with ja_existe when the path exists.
  virtual ResultadoDeES<std::unique_ptr<Arquivo>> criar_novo(const fs::path& caminho) = 0;
  // Write only; creates the file or cuts it to length 0.
  virtual ResultadoDeES<std::unique_ptr<Arquivo>> criar_ou_truncar(const fs::path& caminho) = 0;
  virtual ResultadoDeES<std::unique_ptr<Arquivo>> abrir_para_ler(const fs::path& caminho) = 0;
  virtual ResultadoDeES<std::unique_ptr<Arquivo>> abrir_para_ler_e_escrever(const fs::path& caminho) = 0;
  // Replaces `para` when it exists.
  virtual ResultadoDeES<void> renomear(const fs::path& de, const fs::path& para) = 0;
  virtual ResultadoDeES<void> apagar(const fs::path& caminho) = 0;
  // Makes the folder's entries (a created or renamed file) durable.
  virtual ResultadoDeES<void> sincronizar_pasta(const fs::path& pasta) = 0;
  // Bytes an unprivileged writer may still add on the folder's file system (statvfs); none
  // when the system cannot tell.
  virtual std::optional<std::uint64_t> espaco_livre(const fs::path& pasta);
};

// The process's real file system.
SistemaDeArquivos& sistema_de_arquivos_real();

// Writes all bytes: interrupted writes are retried, a short write goes on with the rest, a
// write of 0 bytes fails with "failed to write whole buffer" (escrita_zero).
ResultadoDeES<void> escrever_tudo(Arquivo& arquivo, std::span<const std::uint8_t> bytes);
// Fills the whole span: interrupted reads are retried; an early end of file fails with
// "failed to fill whole buffer" (fim_inesperado).
ResultadoDeES<void> ler_exato(Arquivo& arquivo, std::span<std::uint8_t> destino);
// The whole content of a file of at most `limite` bytes; past it, dados_invalidos.
inline constexpr std::size_t LIMITE_DE_LEITURA_INTEIRA = std::size_t(16) << 20;
ResultadoDeES<std::string> ler_inteiro(SistemaDeArquivos& sistema, const fs::path& caminho,
                                       std::size_t limite = LIMITE_DE_LEITURA_INTEIRA);

}  // namespace qz::motor
