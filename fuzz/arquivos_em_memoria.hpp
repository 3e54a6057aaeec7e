/*
 * Keeps whole files as byte vectors in a map and serves them through the recorder's file
 * interface. A harness puts bytes in with `por`, lets the code under test open, read, write,
 * rename or delete by path, and can fetch the result with `ler`. The map and the open handles
 * share each buffer through a `shared_ptr`, so a write through one handle is seen at once by the
 * others on that buffer and by the map. No folders exist, so paths are plain keys.
 */
#pragma once
// A file system in memory for the recorder's file layer: the harnesses hand their input to the
// code as a file without touching the disk. One flat map of paths to contents.
#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "qz-studio-motor/disco/arquivo.hpp"

namespace qz::fuzz {

class ArquivosEmMemoria final : public motor::SistemaDeArquivos {
 public:
  using Conteudo = std::shared_ptr<std::vector<std::uint8_t>>;

  // Installs a fresh buffer instead of refilling the old one: handles opened earlier on this path
  // keep the previous contents.
  void por(const motor::fs::path& caminho, std::vector<std::uint8_t> bytes) {
    arquivos_[caminho] = std::make_shared<std::vector<std::uint8_t>>(std::move(bytes));
  }
  // Returns the live buffer, not a copy, or null when the path is absent.
  Conteudo ler(const motor::fs::path& caminho) const {
    auto it = arquivos_.find(caminho);
    return it == arquivos_.end() ? nullptr : it->second;
  }

  motor::ResultadoDeES<std::unique_ptr<motor::Arquivo>> criar_novo(const motor::fs::path& c) override {
    if (arquivos_.contains(c)) return motor::FalhaDeES(motor::ErroDeES::proprio(motor::TipoDeErroDeES::ja_existe, "exists"));
    return criar_ou_truncar(c);
  }
  motor::ResultadoDeES<std::unique_ptr<motor::Arquivo>> criar_ou_truncar(const motor::fs::path& c) override {
    por(c, {});
    return abrir(c);
  }
  motor::ResultadoDeES<std::unique_ptr<motor::Arquivo>> abrir_para_ler(const motor::fs::path& c) override {
    return abrir(c);
  }
  motor::ResultadoDeES<std::unique_ptr<motor::Arquivo>> abrir_para_ler_e_escrever(const motor::fs::path& c) override {
    return abrir(c);
  }
  // Only the pointer moves, so open handles follow the file to its new name; a file already at
  // `para` is replaced.
  motor::ResultadoDeES<void> renomear(const motor::fs::path& de, const motor::fs::path& para) override {
    auto it = arquivos_.find(de);
    if (it == arquivos_.end()) return motor::FalhaDeES(nao_ha());
    arquivos_[para] = it->second;
    arquivos_.erase(de);
    return {};
  }
  // A handle still open keeps the buffer alive after its path is gone.
  motor::ResultadoDeES<void> apagar(const motor::fs::path& c) override {
    if (arquivos_.erase(c) == 0) return motor::FalhaDeES(nao_ha());
    return {};
  }
  motor::ResultadoDeES<void> sincronizar_pasta(const motor::fs::path&) override { return {}; }

 private:
  class Aberto final : public motor::Arquivo {
   public:
    explicit Aberto(Conteudo c) : c_(std::move(c)) {}
    motor::ResultadoDeES<std::size_t> escrever(std::span<const std::uint8_t> b) override {
      // Writing past the end first fills the gap with zeros: with 4 bytes stored and the position
      // at 10, writing 3 gives 13 bytes, 4 to 9 being zero.
      if (c_->size() < pos_ + b.size()) c_->resize(pos_ + b.size());
      std::copy(b.begin(), b.end(), c_->begin() + static_cast<std::ptrdiff_t>(pos_));
      pos_ += b.size();
      return b.size();
    }
    motor::ResultadoDeES<std::size_t> ler(std::span<std::uint8_t> d) override {
      // A position at or past the end reads 0 bytes, which also keeps the subtraction from
      // wrapping.
      const std::size_t n = pos_ >= c_->size() ? 0 : std::min(d.size(), c_->size() - pos_);
      if (n > 0) std::memcpy(d.data(), c_->data() + pos_, n);
      pos_ += n;
      return n;
    }
    motor::ResultadoDeES<void> posicionar(std::uint64_t p) override {
      pos_ = static_cast<std::size_t>(p);
      return {};
    }
    motor::ResultadoDeES<std::uint64_t> posicionar_no_fim() override { return pos_ = c_->size(); }
    motor::ResultadoDeES<std::uint64_t> tamanho() override { return c_->size(); }
    motor::ResultadoDeES<void> definir_tamanho(std::uint64_t t) override {
      c_->resize(static_cast<std::size_t>(t));
      return {};
    }
    motor::ResultadoDeES<void> sincronizar() override { return {}; }
    // The recorder's disk reserve (room is never short in memory).
    motor::ResultadoDeES<void> reservar_espaco(std::uint64_t) override { return {}; }

   private:
    Conteudo c_;
    std::size_t pos_ = 0;
  };

  static motor::ErroDeES nao_ha() { return motor::ErroDeES::proprio(motor::TipoDeErroDeES::nao_encontrado, "no such file"); }
  // Each open gets its own position, starting at 0.
  motor::ResultadoDeES<std::unique_ptr<motor::Arquivo>> abrir(const motor::fs::path& c) {
    auto it = arquivos_.find(c);
    if (it == arquivos_.end()) return motor::FalhaDeES(nao_ha());
    return std::unique_ptr<motor::Arquivo>(std::make_unique<Aberto>(it->second));
  }

  std::map<motor::fs::path, Conteudo> arquivos_;
};

}  // namespace qz::fuzz
