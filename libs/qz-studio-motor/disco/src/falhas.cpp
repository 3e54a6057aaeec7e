/*
 * Wraps another file system so that chosen operations fail, writes come out short or the disk
 * seems to fill, while whatever is let through reaches the real files. Opening or creating a file
 * returns a wrapper that keeps a reference to the file system object, so that object must outlive
 * its files. Operations that can fail ask antes first, and growth is then charged to a budget
 * shared by the files the limit's filter accepts. One mutex guards triggers, counters and budget
 * but is not held during the real call, so syncs from several threads still run side by side.
 */
#include "qz-studio-motor/disco/falhas.hpp"

#include <cerrno>

namespace qz::motor {

namespace {

// An empty filter accepts every path.
bool aceita(const FiltroDeCaminho& f, const fs::path& c) { return !f || f(c); }

class ArquivoComFalhas final : public Arquivo {
 public:
  ArquivoComFalhas(std::unique_ptr<Arquivo> real, fs::path caminho, SistemaDeArquivosComFalhas& dono)
      : real_(std::move(real)), caminho_(std::move(caminho)), dono_(dono) {}

  ResultadoDeES<std::size_t> escrever(std::span<const std::uint8_t> b) override {
    if (auto e = dono_.antes(OperacaoDeArquivo::escrever, caminho_)) {
      // An error with code 0 is turned into a successful write of 0 bytes, so the caller meets a
      // write that makes no progress instead of a failure.
      if (e->codigo == 0) return std::size_t{0};
      return FalhaDeES(std::move(*e));
    }
    // Asks the real file directly: going through this class's tamanho would count as a call and
    // could set off a trigger meant for the caller's own operations.
    auto t = real_->tamanho();
    if (!t) return FalhaDeES(std::move(t).error());
    std::optional<ErroDeES> erro;
    // Bytes from the position to the end of the file are overwritten and need no new space. In a
    // file of 100 bytes at position 90, a write of 30 has 10 inside and grows the file by 20.
    const std::uint64_t fica = *t > pos_ ? *t - pos_ : 0;
    const std::size_t k = dono_.permitir_escrita(caminho_, b.size(), fica, erro);
    if (erro) return FalhaDeES(std::move(*erro));
    auto n = real_->escrever(b.first(k));
    if (n) pos_ += *n;
    return n;
  }
  ResultadoDeES<std::size_t> ler(std::span<std::uint8_t> d) override {
    if (auto e = dono_.antes(OperacaoDeArquivo::ler, caminho_)) return FalhaDeES(std::move(*e));
    auto n = real_->ler(d);
    if (n) pos_ += *n;
    return n;
  }
  ResultadoDeES<void> posicionar(std::uint64_t p) override {
    if (auto e = dono_.antes(OperacaoDeArquivo::posicionar, caminho_)) return FalhaDeES(std::move(*e));
    auto r = real_->posicionar(p);
    if (r) pos_ = p;
    return r;
  }
  ResultadoDeES<std::uint64_t> posicionar_no_fim() override {
    if (auto e = dono_.antes(OperacaoDeArquivo::posicionar, caminho_)) return FalhaDeES(std::move(*e));
    auto r = real_->posicionar_no_fim();
    if (r) pos_ = *r;
    return r;
  }
  ResultadoDeES<std::uint64_t> tamanho() override {
    if (auto e = dono_.antes(OperacaoDeArquivo::tamanho, caminho_)) return FalhaDeES(std::move(*e));
    return real_->tamanho();
  }
  ResultadoDeES<void> definir_tamanho(std::uint64_t t) override {
    if (auto e = dono_.antes(OperacaoDeArquivo::definir_tamanho, caminho_)) return FalhaDeES(std::move(*e));
    // The old length has to be read before the change, since the space given back is the
    // difference.
    auto antes = real_->tamanho();
    if (!antes) return FalhaDeES(std::move(antes).error());
    auto r = real_->definir_tamanho(t);
    if (r && t < *antes) dono_.devolver_espaco(*antes - t);
    return r;
  }
  ResultadoDeES<void> sincronizar() override {
    if (auto e = dono_.antes(OperacaoDeArquivo::sincronizar, caminho_)) return FalhaDeES(std::move(*e));
    auto r = real_->sincronizar();
    if (r) dono_.feito(OperacaoDeArquivo::sincronizar, caminho_);
    return r;
  }
  // Has no result to fail with, so it passes straight through and is not counted by chamadas.
  void comecar_escrita_no_disco() override { real_->comecar_escrita_no_disco(); }
  ResultadoDeES<void> reservar_espaco(std::uint64_t bytes) override {
    if (auto e = dono_.antes(OperacaoDeArquivo::reservar, caminho_)) return FalhaDeES(std::move(*e));
    auto t = real_->tamanho();
    if (!t) return FalhaDeES(std::move(t).error());
    // Only the part beyond the present length is charged: reserving 1000 bytes for a file of 400
    // asks for 600.
    if (!dono_.permitir_reserva(caminho_, bytes > *t ? bytes - *t : 0)) return FalhaDeES(ErroDeES::do_sistema(ENOSPC));
    return real_->reservar_espaco(bytes);
  }

 private:
  std::unique_ptr<Arquivo> real_;
  fs::path caminho_;
  SistemaDeArquivosComFalhas& dono_;
  // Mirrors the real file's position and moves only when the real call succeeds; escrever needs it
  // to tell overwriting from growth.
  std::uint64_t pos_ = 0;
};

}  // namespace

FiltroDeCaminho terminado_em(std::string fim) {
  return [fim = std::move(fim)](const fs::path& c) {
    const std::string nome = c.filename().string();
    // The size check comes first because the unsigned subtraction would wrap for a name shorter
    // than the ending.
    return nome.size() >= fim.size() && nome.compare(nome.size() - fim.size(), fim.size(), fim) == 0;
  };
}

SistemaDeArquivosComFalhas::SistemaDeArquivosComFalhas(SistemaDeArquivos& base) : base_(base) {}

void SistemaDeArquivosComFalhas::acrescentar(GatilhoDeFalha g) {
  std::lock_guard l(m_);
  gatilhos_.push_back({std::move(g), 0, 0});
}

void SistemaDeArquivosComFalhas::encher_disco_apos(std::uint64_t bytes, FiltroDeCaminho filtro) {
  std::lock_guard l(m_);
  // The limit counts growth from this call on, not what the files already hold.
  limite_ = bytes;
  crescidos_ = 0;
  devolvidos_ = 0;
  filtro_do_limite_ = std::move(filtro);
}

void SistemaDeArquivosComFalhas::escritas_curtas(std::size_t maximo, FiltroDeCaminho filtro) {
  std::lock_guard l(m_);
  // At least 1, since a cap of 0 would stop every write from advancing.
  maximo_por_escrita_ = std::max<std::size_t>(maximo, 1);
  filtro_curto_ = std::move(filtro);
}

// The call counts and the observer survive this.
void SistemaDeArquivosComFalhas::limpar() {
  std::lock_guard l(m_);
  gatilhos_.clear();
  limite_.reset();
  filtro_do_limite_ = {};
  crescidos_ = 0;
  devolvidos_ = 0;
  maximo_por_escrita_.reset();
  filtro_curto_ = {};
  livre_informado_.reset();
}

std::uint64_t SistemaDeArquivosComFalhas::chamadas(OperacaoDeArquivo op) {
  std::lock_guard l(m_);
  return chamadas_[static_cast<std::size_t>(op)];
}

void SistemaDeArquivosComFalhas::observar(Observador observador) {
  std::lock_guard l(m_);
  observador_ = std::move(observador);
}

void SistemaDeArquivosComFalhas::feito(OperacaoDeArquivo op, const fs::path& caminho) {
  std::lock_guard l(m_);
  // Runs with m_ held, so the observer must not call back into this object: the mutex is not
  // recursive.
  if (observador_) observador_(op, caminho);
}

std::optional<ErroDeES> SistemaDeArquivosComFalhas::antes(OperacaoDeArquivo op, const fs::path& caminho) {
  std::lock_guard l(m_);
  ++chamadas_[static_cast<std::size_t>(op)];
  for (auto& g : gatilhos_) {
    if (g.g.operacao != op || !aceita(g.g.filtro, caminho)) continue;
    ++g.vistos;
    // With depois_de 2 and vezes 1, the first two matching calls pass, the third fails and later
    // ones pass again. The trigger that fires ends the loop, so those after it do not count that
    // call.
    if (g.vistos > g.g.depois_de && g.disparos < g.g.vezes) {
      ++g.disparos;
      if (g.g.erro == 0) return ErroDeES::proprio(TipoDeErroDeES::escrita_zero, {});
      return ErroDeES::do_sistema(g.g.erro);
    }
  }
  return std::nullopt;
}

std::size_t SistemaDeArquivosComFalhas::permitir_escrita(const fs::path& caminho, std::size_t pedido,
                                                         std::uint64_t fica_dentro, std::optional<ErroDeES>& erro) {
  std::lock_guard l(m_);
  std::size_t k = pedido;
  if (maximo_por_escrita_ && aceita(filtro_curto_, caminho)) k = std::min(k, *maximo_por_escrita_);
  // An empty write needs no space and must not be reported as a full disk.
  if (limite_ && aceita(filtro_do_limite_, caminho) && k > 0) {
    const std::uint64_t dentro = std::min<std::uint64_t>(k, fica_dentro);
    std::uint64_t cresce = k - dentro;
    const std::uint64_t restante = *limite_ + devolvidos_ > crescidos_ ? *limite_ + devolvidos_ - crescidos_ : 0;
    // The write is cut to what fits, and only a later one that can place no byte gets ENOSPC. With
    // 30 bytes asked, 10 inside the file and 5 left in the budget, k becomes 15 and 5 are charged.
    if (cresce > restante) {
      cresce = restante;
      k = static_cast<std::size_t>(dentro + restante);
    }
    if (k == 0) {
      erro = ErroDeES::do_sistema(ENOSPC);
      return 0;
    }
    crescidos_ += cresce;
  }
  return k;
}

bool SistemaDeArquivosComFalhas::permitir_reserva(const fs::path& caminho, std::uint64_t cresce) {
  std::lock_guard l(m_);
  if (!limite_ || !aceita(filtro_do_limite_, caminho)) return true;
  // All or nothing, unlike a write: with a limit of 100 and 60 used, 40 more are granted and 41
  // refused.
  if (crescidos_ + cresce > *limite_ + devolvidos_) return false;
  crescidos_ += cresce;
  return true;
}

void SistemaDeArquivosComFalhas::devolver_espaco(std::uint64_t bytes) {
  std::lock_guard l(m_);
  // Kept apart from crescidos_ because space can come back that was never charged: a limit of 100
  // and a file cut by 50 leave 150.
  if (limite_) devolvidos_ += bytes;
}

ResultadoDeES<std::unique_ptr<Arquivo>> SistemaDeArquivosComFalhas::envolver(ResultadoDeES<std::unique_ptr<Arquivo>> r,
                                                                           const fs::path& c) {
  if (!r) return r;
  return std::unique_ptr<Arquivo>(std::make_unique<ArquivoComFalhas>(std::move(*r), c, *this));
}

ResultadoDeES<std::unique_ptr<Arquivo>> SistemaDeArquivosComFalhas::criar_novo(const fs::path& c) {
  if (auto e = antes(OperacaoDeArquivo::abrir, c)) return FalhaDeES(std::move(*e));
  auto r = base_.criar_novo(c);
  if (r) feito(OperacaoDeArquivo::abrir, c);
  return envolver(std::move(r), c);
}
ResultadoDeES<std::unique_ptr<Arquivo>> SistemaDeArquivosComFalhas::criar_ou_truncar(const fs::path& c) {
  if (auto e = antes(OperacaoDeArquivo::abrir, c)) return FalhaDeES(std::move(*e));
  auto r = base_.criar_ou_truncar(c);
  if (r) feito(OperacaoDeArquivo::abrir, c);
  return envolver(std::move(r), c);
}
ResultadoDeES<std::unique_ptr<Arquivo>> SistemaDeArquivosComFalhas::abrir_para_ler(const fs::path& c) {
  if (auto e = antes(OperacaoDeArquivo::abrir, c)) return FalhaDeES(std::move(*e));
  return envolver(base_.abrir_para_ler(c), c);
}
ResultadoDeES<std::unique_ptr<Arquivo>> SistemaDeArquivosComFalhas::abrir_para_ler_e_escrever(const fs::path& c) {
  if (auto e = antes(OperacaoDeArquivo::abrir, c)) return FalhaDeES(std::move(*e));
  return envolver(base_.abrir_para_ler_e_escrever(c), c);
}
ResultadoDeES<void> SistemaDeArquivosComFalhas::renomear(const fs::path& de, const fs::path& para) {
  // Triggers and the observer match the destination path, not the source.
  if (auto e = antes(OperacaoDeArquivo::renomear, para)) return FalhaDeES(std::move(*e));
  auto r = base_.renomear(de, para);
  if (r) feito(OperacaoDeArquivo::renomear, para);
  return r;
}
ResultadoDeES<void> SistemaDeArquivosComFalhas::apagar(const fs::path& c) {
  // Deleting returns nothing to the budget; that happens when a file is shortened, as
  // liberar_reserva does before it deletes.
  if (auto e = antes(OperacaoDeArquivo::apagar, c)) return FalhaDeES(std::move(*e));
  return base_.apagar(c);
}
ResultadoDeES<void> SistemaDeArquivosComFalhas::sincronizar_pasta(const fs::path& pasta) {
  if (auto e = antes(OperacaoDeArquivo::sincronizar_pasta, pasta)) return FalhaDeES(std::move(*e));
  auto r = base_.sincronizar_pasta(pasta);
  if (r) feito(OperacaoDeArquivo::sincronizar_pasta, pasta);
  return r;
}

std::optional<std::uint64_t> SistemaDeArquivosComFalhas::espaco_livre(const fs::path& pasta) {
  {
    std::lock_guard l(m_);
    // A simulated limit wins over a reported figure, and the base is asked only when neither is
    // set.
    if (limite_) return *limite_ + devolvidos_ > crescidos_ ? *limite_ + devolvidos_ - crescidos_ : 0;
    if (livre_informado_) return *livre_informado_;
  }
  return base_.espaco_livre(pasta);
}

void SistemaDeArquivosComFalhas::informar_espaco_livre(std::optional<std::uint64_t> bytes) {
  std::lock_guard l(m_);
  livre_informado_ = bytes;
}

}  // namespace qz::motor
