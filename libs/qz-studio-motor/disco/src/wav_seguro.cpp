#include "qz-studio-motor/disco/wav_seguro.hpp"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "qz-comum/bytes.hpp"
#include "qz-comum/threads.hpp"

namespace qz::motor {

namespace {

bool tag_em(const std::uint8_t* p, const char* tag) { return std::memcmp(p, tag, 4) == 0; }

constexpr std::size_t PEDACO_DE_SILENCIO = 1024 * 3;

ErroDeES nao_e_faixa() { return ErroDeES::proprio(TipoDeErroDeES::dados_invalidos, TEXTO_NAO_E_FAIXA); }

// Opens a track file and reads and checks its header.
struct FaixaAberta {
  std::unique_ptr<Arquivo> arquivo;
  CabecalhoConferido cabecalho;
};
ResultadoDeES<FaixaAberta> abrir_e_conferir(ResultadoDeES<std::unique_ptr<Arquivo>> aberto) {
  if (!aberto) return FalhaDeES(std::move(aberto).error());
  CabecalhoDeFaixa bytes{};
  if (auto r = ler_exato(**aberto, bytes); !r) return FalhaDeES(std::move(r).error());
  auto conferido = conferir_cabecalho_wav(bytes);
  if (!conferido) return FalhaDeES(nao_e_faixa());
  return FaixaAberta{std::move(*aberto), *conferido};
}

}  // namespace

EscritorDeFaixa::EscritorDeFaixa(std::unique_ptr<Arquivo> arquivo, fs::path caminho, std::uint32_t taxa)
    : arquivo_(std::move(arquivo)), caminho_(std::move(caminho)), taxa_(taxa) {}

// The buffer takes its whole size at the first append, on the thread that fills it: a take of
// a thousand tracks does not map a gigabyte while its files are being created.
void EscritorDeFaixa::preparar_buffer(std::size_t a_mais) {
  if (buffer_.size() + a_mais > buffer_.capacity()) buffer_.reserve(BYTES_DO_BUFFER_DA_FAIXA);
}

EscritorDeFaixa::~EscritorDeFaixa() {
  if (arquivo_) (void)esvaziar_buffer();
}

ResultadoDeES<void> EscritorDeFaixa::esvaziar_buffer() {
  std::size_t feito = 0;
  ResultadoDeES<void> r;
  while (feito < buffer_.size()) {
    auto n = arquivo_->escrever(std::span<const std::uint8_t>(buffer_).subspan(feito));
    if (!n) {
      if (n.error().tipo == TipoDeErroDeES::interrompido) continue;
      r = FalhaDeES(std::move(n).error());
      break;
    }
    if (*n == 0) {
      r = FalhaDeES(ErroDeES::proprio(TipoDeErroDeES::escrita_zero, "failed to write the buffered data"));
      break;
    }
    feito += *n;
  }
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(feito));
  return r;
}

ResultadoDeES<void> EscritorDeFaixa::acrescentar(std::span<const std::uint8_t> bytes, std::uint64_t quadros) {
  if (buffer_.size() + bytes.size() > BYTES_DO_BUFFER_DA_FAIXA) {
    if (auto r = esvaziar_buffer(); !r) return r;
  }
  if (bytes.size() >= BYTES_DO_BUFFER_DA_FAIXA) {
    if (auto r = escrever_tudo(*arquivo_, bytes); !r) return r;
  } else {
    preparar_buffer(bytes.size());
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  }
  quadros_escritos_ += quadros;
  return {};
}

ResultadoDeES<void> EscritorDeFaixa::acrescentar_silencio(std::uint64_t quadros) {
  static constexpr std::array<std::uint8_t, PEDACO_DE_SILENCIO> zeros{};
  std::uint64_t resta = quadros;
  while (resta > 0) {
    const std::uint64_t q = std::min<std::uint64_t>(resta, PEDACO_DE_SILENCIO / 3);
    const std::size_t n = static_cast<std::size_t>(q * 3);
    if (buffer_.size() + n > BYTES_DO_BUFFER_DA_FAIXA) {
      if (auto r = esvaziar_buffer(); !r) return r;
    }
    preparar_buffer(n);
    buffer_.insert(buffer_.end(), zeros.begin(), zeros.begin() + static_cast<std::ptrdiff_t>(n));
    quadros_escritos_ += q;
    resta -= q;
  }
  return {};
}

CabecalhoDeFaixa montar_cabecalho_de_faixa(std::uint32_t taxa, std::uint64_t quadros) {
  CabecalhoDeFaixa h{};
  std::uint8_t* p = h.data();
  const unsigned __int128 dados = static_cast<unsigned __int128>(quadros) * 3;
  const bool rf64 = dados + 72 > 0xFFFFFFFFu;
  const auto dados64 = static_cast<std::uint64_t>(dados);
  std::memcpy(p, rf64 ? "RF64" : "RIFF", 4);
  escrever_u32_le(p + 4, rf64 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(dados64 + 72));
  std::memcpy(p + 8, "WAVE", 4);
  std::memcpy(p + 12, rf64 ? "ds64" : "JUNK", 4);
  escrever_u32_le(p + 16, 28);
  if (rf64) {
    escrever_u64_le(p + 20, dados64 + 72);
    escrever_u64_le(p + 28, dados64);
    escrever_u64_le(p + 36, quadros);
    escrever_u32_le(p + 44, 0);
  }
  std::memcpy(p + 48, "fmt ", 4);
  escrever_u32_le(p + 52, 16);
  escrever_u16_le(p + 56, 1);
  escrever_u16_le(p + 58, 1);
  escrever_u32_le(p + 60, taxa);
  escrever_u32_le(p + 64, taxa * 3u);  // in 32 bits, as the format field is
  escrever_u16_le(p + 68, 3);
  escrever_u16_le(p + 70, 24);
  std::memcpy(p + 72, "data", 4);
  escrever_u32_le(p + 76, rf64 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(dados64));
  return h;
}

ResultadoDeES<void> gravar_cabecalho_no_arquivo(Arquivo& arquivo, std::uint32_t taxa, std::uint64_t quadros) {
  if (auto r = arquivo.posicionar(0); !r) return r;
  const CabecalhoDeFaixa h = montar_cabecalho_de_faixa(taxa, quadros);
  if (auto r = escrever_tudo(arquivo, h); !r) return r;
  if (auto r = arquivo.posicionar_no_fim(); !r) return FalhaDeES(std::move(r).error());
  return {};
}

namespace {

// A new file with its header, not yet synced; `criado` tells whether the name is ours to remove.
ResultadoDeES<EscritorDeFaixa> criar_com_cabecalho(const fs::path& caminho, std::uint32_t taxa,
                                                   SistemaDeArquivos& sistema, bool& criado) {
  criado = false;
  auto aberto = sistema.criar_novo(caminho);
  if (!aberto) return FalhaDeES(std::move(aberto).error());
  criado = true;
  EscritorDeFaixa e(std::move(*aberto), caminho, taxa);
  // Straight to the file: the buffer is empty, and is not set up until audio arrives.
  const CabecalhoDeFaixa h = montar_cabecalho_de_faixa(taxa, 0);
  if (auto r = escrever_tudo(e.arquivo(), h); !r) return FalhaDeES(std::move(r).error());
  return e;
}

// What the creating threads share with the call, which may leave before the last of them.
struct CriacaoDeFaixas {
  CriacaoDeFaixas(std::vector<fs::path> c, std::uint32_t t, SistemaDeArquivos& s)
      : caminhos(std::move(c)), taxa(t), sistema(s), escritores(caminhos.size()), erros(caminhos.size()),
        criados(caminhos.size(), false) {}
  const std::vector<fs::path> caminhos;
  const std::uint32_t taxa;
  SistemaDeArquivos& sistema;
  std::mutex m;
  std::condition_variable fim;
  std::condition_variable criadas;    // the last creation under way ended, or the call left
  std::size_t proximo = 0;            // the next track to create
  std::size_t criando = 0;            // creations under way
  std::size_t proxima_sincronia = 0;  // the next track to sync, once all are created
  std::size_t ativas = 0;             // threads still running
  bool parar = false;                 // a track failed: start no more
  bool abandonada = false;            // the call left: each thread removes what it holds
  std::vector<std::optional<EscritorDeFaixa>> escritores;
  std::vector<std::optional<ErroDeES>> erros;
  // Names the call removes on failure; a thread that holds a track's file to sync it clears
  // its flag meanwhile and removes the name itself when the call has left.
  std::vector<bool> criados;

  // Every file is created with its header first and only then is every one synced: the
  // creations go into one commit of the file system's journal and the syncs wait for it
  // together. Syncing each file as soon as it is made commits a few creations at a time
  // while the others go on, several times slower for a thousand files.
  void trabalhar() {
    std::unique_lock l(m);
    while (!parar && !abandonada && proximo < caminhos.size()) {
      const std::size_t i = proximo++;
      ++criando;
      l.unlock();
      bool criado = false;
      auto r = criar_com_cabecalho(caminhos[i], taxa, sistema, criado);
      // Its block is given and its write started now, inside the creations' commit, so that
      // the sync finds it on its way to the disk.
      if (r) r->arquivo().comecar_escrita_no_disco();
      l.lock();
      --criando;
      if (abandonada) {
        l.unlock();
        r = FalhaDeES(ErroDeES{});  // the file closes before its name goes
        if (criado) (void)sistema.apagar(caminhos[i]);
        l.lock();
        continue;
      }
      criados[i] = criado;
      if (r) escritores[i] = std::move(*r);
      else {
        erros[i] = std::move(r).error();
        parar = true;
      }
    }
    if (criando == 0) criadas.notify_all();
    criadas.wait(l, [&] { return criando == 0 || abandonada; });
    while (!parar && !abandonada && proxima_sincronia < caminhos.size()) {
      const std::size_t i = proxima_sincronia++;
      std::optional<EscritorDeFaixa> e = std::move(escritores[i]);
      escritores[i].reset();
      criados[i] = false;
      l.unlock();
      auto r = e->arquivo().sincronizar();
      l.lock();
      if (abandonada) {
        l.unlock();
        e.reset();  // the file closes before its name goes
        (void)sistema.apagar(caminhos[i]);
        l.lock();
        continue;
      }
      criados[i] = true;
      escritores[i] = std::move(e);
      if (!r) {
        erros[i] = std::move(r).error();
        parar = true;
      }
    }
    if (--ativas == 0) fim.notify_all();
  }
};

}  // namespace

ResultadoDeES<EscritorDeFaixa> criar_wav_de_faixa(const fs::path& caminho, std::uint32_t taxa,
                                                  SistemaDeArquivos& sistema) {
  bool criado = false;
  auto e = criar_com_cabecalho(caminho, taxa, sistema, criado);
  if (!e) return e;
  if (auto r = e->arquivo().sincronizar(); !r) return FalhaDeES(std::move(r).error());
  // On Linux the new name is durable only once its folder is synced.
  if (auto r = sistema.sincronizar_pasta(caminho.parent_path()); !r) return FalhaDeES(std::move(r).error());
  return e;
}

ResultadoDeES<std::vector<EscritorDeFaixa>> criar_wavs_de_faixas(const fs::path& pasta, const std::vector<fs::path>& caminhos,
                                                                 std::uint32_t taxa, SistemaDeArquivos& sistema,
                                                                 std::chrono::steady_clock::duration limite,
                                                                 std::size_t threads) {
  auto c = std::make_shared<CriacaoDeFaixas>(caminhos, taxa, sistema);
  const std::size_t n = caminhos.size();
  const std::size_t quantas = std::clamp<std::size_t>(threads, 1, std::max<std::size_t>(n, 1));
  for (std::size_t t = 0; t < quantas && n > 0; ++t) {
    {
      std::lock_guard l(c->m);
      ++c->ativas;
    }
    if (!iniciar_thread_solta("qz-studio-criar", [c] { c->trabalhar(); })) {
      std::lock_guard l(c->m);
      --c->ativas;
      break;
    }
  }
  std::unique_lock l(c->m);
  if (c->ativas == 0 && n > 0) {
    // Not a single thread: the tracks are created here, one after another.
    ++c->ativas;
    l.unlock();
    c->trabalhar();
    l.lock();
  }
  // The disk's own time, not the program's clock (which tests may drive).
  const bool a_tempo = c->fim.wait_for(l, limite, [&] { return c->ativas == 0; });
  std::optional<ErroDeES> erro;
  if (!a_tempo) {
    c->abandonada = true;
    c->criadas.notify_all();
    erro = ErroDeES::proprio(TipoDeErroDeES::outro, TEXTO_CRIACAO_DEMOROU);
  } else {
    for (auto& e : c->erros)
      if (e) {
        erro = std::move(e);
        break;
      }
  }
  // What is done is ours to hand over or to remove; a thread still at work removes its own.
  std::vector<EscritorDeFaixa> prontos;
  std::vector<fs::path> apagar;
  for (std::size_t i = 0; i < n; ++i) {
    if (c->escritores[i]) prontos.push_back(std::move(*c->escritores[i]));
    c->escritores[i].reset();
    if (c->criados[i]) apagar.push_back(caminhos[i]);
  }
  l.unlock();
  if (!erro) {
    if (auto r = sistema.sincronizar_pasta(pasta); !r) erro = std::move(r).error();
  }
  if (!erro) return prontos;
  prontos.clear();  // closed before their names go
  for (const auto& p : apagar) (void)sistema.apagar(p);
  return FalhaDeES(std::move(*erro));
}

ResultadoDeES<std::uint64_t> reescrever_cabecalho_da_faixa(EscritorDeFaixa& e) {
  if (auto r = e.esvaziar_buffer(); !r) return FalhaDeES(std::move(r).error());
  if (auto r = gravar_cabecalho_no_arquivo(e.arquivo(), e.taxa(), e.quadros_escritos()); !r)
    return FalhaDeES(std::move(r).error());
  return e.quadros_escritos();
}

ResultadoDeES<std::uint64_t> fechar_wav_de_faixa(EscritorDeFaixa e) {
  auto q = reescrever_cabecalho_da_faixa(e);
  if (!q) return q;
  if (auto r = e.arquivo().sincronizar(); !r) return FalhaDeES(std::move(r).error());
  e.quadros_confirmados_ = e.quadros_escritos_;
  return e.quadros_confirmados_;
}

std::optional<std::size_t> achar_ds64(std::span<const std::uint8_t, BYTES_DO_CABECALHO> h) {
  for (std::size_t pos : {std::size_t{12}, std::size_t{36}})
    if (tag_em(h.data() + pos, "ds64")) return pos;
  return std::nullopt;
}

std::optional<CabecalhoConferido> conferir_cabecalho_wav(std::span<const std::uint8_t, BYTES_DO_CABECALHO> h) {
  const std::uint8_t* p = h.data();
  bool rf64;
  if (tag_em(p, "RIFF")) rf64 = false;
  else if (tag_em(p, "RF64")) rf64 = true;
  else return std::nullopt;
  if (!tag_em(p + 8, "WAVE") || !tag_em(p + 72, "data")) return std::nullopt;
  std::size_t f;
  if (tag_em(p + 48, "fmt ") && ler_u32_le(p + 52) == 16) f = 48;
  else if (tag_em(p + 12, "fmt ") && ler_u32_le(p + 16) == 16) f = 12;
  else return std::nullopt;
  if (ler_u16_le(p + f + 8) != 1 || ler_u16_le(p + f + 10) != 1) return std::nullopt;
  if (ler_u16_le(p + f + 20) != 3 || ler_u16_le(p + f + 22) != 24) return std::nullopt;
  const std::uint32_t taxa = ler_u32_le(p + f + 12);
  if (taxa == 0) return std::nullopt;
  std::uint64_t dados;
  if (!rf64) {
    dados = ler_u32_le(p + 76);
  } else {
    auto ds = achar_ds64(h);
    if (!ds) return std::nullopt;
    dados = ler_u64_le(p + *ds + 16);
  }
  return CabecalhoConferido{dados / 3, taxa};
}

ResultadoDeES<std::uint64_t> reparar_cabecalho_da_faixa(const fs::path& caminho, SistemaDeArquivos& sistema) {
  auto aberta = abrir_e_conferir(sistema.abrir_para_ler_e_escrever(caminho));
  if (!aberta) return FalhaDeES(std::move(aberta).error());
  Arquivo& a = *aberta->arquivo;
  auto l = a.tamanho();
  if (!l) return FalhaDeES(std::move(l).error());
  const std::uint64_t quadros = *l < BYTES_DO_CABECALHO ? 0 : (*l - BYTES_DO_CABECALHO) / 3;
  const std::uint64_t certo = quadros * 3 + BYTES_DO_CABECALHO;
  if (*l != certo) {
    if (auto r = a.definir_tamanho(certo); !r) return FalhaDeES(std::move(r).error());
  }
  if (auto r = gravar_cabecalho_no_arquivo(a, aberta->cabecalho.taxa, quadros); !r) return FalhaDeES(std::move(r).error());
  if (auto r = a.sincronizar(); !r) return FalhaDeES(std::move(r).error());
  return quadros;
}

ResultadoDeES<bool> conferir_faixa_gravada(const fs::path& caminho, SistemaDeArquivos& sistema) {
  auto aberta = abrir_e_conferir(sistema.abrir_para_ler(caminho));
  if (!aberta) return FalhaDeES(std::move(aberta).error());
  auto l = aberta->arquivo->tamanho();
  if (!l) return FalhaDeES(std::move(l).error());
  const unsigned __int128 esperado = static_cast<unsigned __int128>(aberta->cabecalho.quadros) * 3 + BYTES_DO_CABECALHO;
  return static_cast<unsigned __int128>(*l) != esperado;
}

}  // namespace qz::motor
