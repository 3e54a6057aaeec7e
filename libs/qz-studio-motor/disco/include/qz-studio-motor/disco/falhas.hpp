#pragma once
// A file system that fails on purpose, for tests: a disk that fills after N bytes, writes,
// seeks, syncs or opens that fail, short writes, renames that fail k times. It works on real
// files (through the real backend) and only adds the failures. Safe to share between threads.
#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "qz-studio-motor/disco/arquivo.hpp"

namespace qz::motor {

enum class OperacaoDeArquivo {
  abrir,
  escrever,
  ler,
  posicionar,
  tamanho,
  definir_tamanho,
  sincronizar,
  renomear,
  apagar,
  sincronizar_pasta,
  reservar,
};
inline constexpr std::size_t OPERACOES_DE_ARQUIVO = 11;

using FiltroDeCaminho = std::function<bool(const fs::path&)>;

// Makes an operation fail: of the calls on paths the filter accepts, those after the first
// `depois_de` fail, `vezes` times at most. `erro` is an errno value; for writes, 0 means "the
// write takes 0 bytes".
struct GatilhoDeFalha {
  GatilhoDeFalha(OperacaoDeArquivo op, std::uint64_t depois = 0, std::uint64_t quantas = UINT64_MAX, int e = 5,
                 FiltroDeCaminho f = {})
      : operacao(op), depois_de(depois), vezes(quantas), erro(e), filtro(std::move(f)) {}
  OperacaoDeArquivo operacao = OperacaoDeArquivo::escrever;
  std::uint64_t depois_de = 0;
  std::uint64_t vezes = UINT64_MAX;
  int erro = 5;  // EIO
  FiltroDeCaminho filtro;  // empty: every path
};

// Accepts paths whose file name ends with the text.
FiltroDeCaminho terminado_em(std::string fim);

class SistemaDeArquivosComFalhas final : public SistemaDeArquivos {
 public:
  explicit SistemaDeArquivosComFalhas(SistemaDeArquivos& base = sistema_de_arquivos_real());

  void acrescentar(GatilhoDeFalha gatilho);
  // Bytes that make files grow, counted over the accepted paths from now on; past the limit a
  // write stores what still fits and then fails with ENOSPC, and a reservation that does not
  // fit fails whole. Bytes a file gives back by shrinking (any file: the disk is one) make
  // room again.
  void encher_disco_apos(std::uint64_t bytes, FiltroDeCaminho filtro = {});
  // Every write on accepted paths takes at most `maximo` bytes.
  void escritas_curtas(std::size_t maximo, FiltroDeCaminho filtro = {});
  void limpar();

  std::uint64_t chamadas(OperacaoDeArquivo op);  // calls seen, failed or not
  // Told of each file created, file synced, rename and folder synced once it has succeeded,
  // in the order they end (the rename with its new name), under the file system's lock.
  using Observador = std::function<void(OperacaoDeArquivo, const fs::path&)>;
  void observar(Observador observador);

  ResultadoDeES<std::unique_ptr<Arquivo>> criar_novo(const fs::path& c) override;
  ResultadoDeES<std::unique_ptr<Arquivo>> criar_ou_truncar(const fs::path& c) override;
  ResultadoDeES<std::unique_ptr<Arquivo>> abrir_para_ler(const fs::path& c) override;
  ResultadoDeES<std::unique_ptr<Arquivo>> abrir_para_ler_e_escrever(const fs::path& c) override;
  ResultadoDeES<void> renomear(const fs::path& de, const fs::path& para) override;
  ResultadoDeES<void> apagar(const fs::path& c) override;
  ResultadoDeES<void> sincronizar_pasta(const fs::path& pasta) override;
  // Under a disk-full limit: what is left of it; else the given figure, else the real disk's.
  std::optional<std::uint64_t> espaco_livre(const fs::path& pasta) override;
  // The free space reported from now on (none: unknown) while no disk-full limit is set.
  void informar_espaco_livre(std::optional<std::uint64_t> bytes);

  // Used by the wrapped files.
  std::optional<ErroDeES> antes(OperacaoDeArquivo op, const fs::path& caminho);
  // How many of `pedido` bytes a write may store when its first `fica_dentro` bytes land
  // inside the file's current length; `erro` is set when it may store none.
  std::size_t permitir_escrita(const fs::path& caminho, std::size_t pedido, std::uint64_t fica_dentro,
                               std::optional<ErroDeES>& erro);
  // Whether a file may grow by `cresce` bytes at once (a reservation); counts them when it may.
  bool permitir_reserva(const fs::path& caminho, std::uint64_t cresce);
  // A file shrank by `bytes`.
  void devolver_espaco(std::uint64_t bytes);
  // An operation the observer is told of has succeeded.
  void feito(OperacaoDeArquivo op, const fs::path& caminho);

 private:
  struct EstadoDoGatilho {
    GatilhoDeFalha g;
    std::uint64_t vistos = 0;
    std::uint64_t disparos = 0;
  };
  ResultadoDeES<std::unique_ptr<Arquivo>> envolver(ResultadoDeES<std::unique_ptr<Arquivo>> r, const fs::path& c);

  SistemaDeArquivos& base_;
  std::mutex m_;
  std::vector<EstadoDoGatilho> gatilhos_;
  std::optional<std::uint64_t> limite_;
  FiltroDeCaminho filtro_do_limite_;
  std::uint64_t crescidos_ = 0;
  std::uint64_t devolvidos_ = 0;
  std::optional<std::size_t> maximo_por_escrita_;
  FiltroDeCaminho filtro_curto_;
  std::array<std::uint64_t, OPERACOES_DE_ARQUIVO> chamadas_{};
  std::optional<std::optional<std::uint64_t>> livre_informado_;
  Observador observador_;
};

}  // namespace qz::motor
