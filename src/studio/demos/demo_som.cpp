#include "studio/demos/demo_som.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "plataforma/janela.hpp"
#include "plataforma/runtime.hpp"
#include "qz-comum/arquivos.hpp"
#include "qz-comum/bytes.hpp"
#include "qz-comum/erros.hpp"
#include "qz-comum/pastas.hpp"
#include "qz-studio-motor/importar/mp3_em_blocos.hpp"
#include "qz-studio-motor/disco/leitor.hpp"
#include "qz-studio-projeto/biblioteca.hpp"
#include "studio/demos/demo_pastas.hpp"
#include "studio/midia/processar.hpp"

namespace qz::studio {

namespace fs = std::filesystem;

namespace {

// What a reader holds beside its file's data: descriptors, the decoder's state, small buffers.
constexpr std::uint64_t BYTES_DE_UM_LEITOR = 64 << 10;

class LeitorWav final : public LeitorDoDemo {
 public:
  explicit LeitorWav(motor::LeitorDeFaixa l) : l_(std::move(l)) {}
  std::uint64_t quadros() const override { return l_.quadros(); }
  std::uint32_t taxa() const override { return l_.taxa(); }
  void ler(std::uint64_t inicio, std::span<float> destino) override { motor::ler_amostras_da_faixa(l_, inicio, destino); }
  std::uint64_t bytes_na_memoria() const override { return BYTES_DE_UM_LEITOR; }

 private:
  motor::LeitorDeFaixa l_;
};

class LeitorMp3 final : public LeitorDoDemo {
 public:
  explicit LeitorMp3(motor::LeitorDeMp3EmBlocos l) : l_(std::move(l)) {}
  std::uint64_t quadros() const override { return l_.total; }
  std::uint32_t taxa() const override { return l_.taxa; }
  void ler(std::uint64_t inicio, std::span<float> destino) override {
    motor::ler_mp3_em_blocos(l_, inicio, destino);
    bytes_ = contar();
  }
  std::uint64_t bytes_na_memoria() const override { return bytes_; }

 private:
  std::uint64_t contar() const {
    return BYTES_DE_UM_LEITOR + l_.dados.capacity() + l_.inicios.capacity() * sizeof(std::uint32_t) +
           l_.posicoes.capacity() * sizeof(std::uint64_t) + l_.amostras.capacity() * sizeof(float);
  }
  motor::LeitorDeMp3EmBlocos l_;
  std::uint64_t bytes_ = contar();
};

bool e_mp3(const fs::path& caminho) {
  const std::string nome = caminho.filename().string();
  const auto ponto = nome.rfind('.');
  if (ponto == std::string::npos) return false;
  std::string ext = nome.substr(ponto + 1);
  std::transform(ext.begin(), ext.end(), ext.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; });
  return ext == "mp3";
}

// Whether `caminho` is `raiz` or lies below it, component by component.
bool dentro_de(const fs::path& caminho, const fs::path& raiz) {
  auto [fim_da_raiz, _] = std::mismatch(raiz.begin(), raiz.end(), caminho.begin(), caminho.end());
  return fim_da_raiz == raiz.end();
}

Resultado<std::vector<fs::path>> checar_todos(const std::vector<std::string>& textos) {
  const auto raizes = raizes_do_demo();
  std::vector<fs::path> checados;
  checados.reserve(textos.size());
  for (const auto& t : textos) {
    auto c = caminho_do_som_do_demo(t, raizes);
    if (!c) return falha(std::move(c).error());
    checados.push_back(std::move(*c));
  }
  return checados;
}

// ---- the readers' budget ----
// The table's readers count by what each holds; those out of it (lent to a window, or being
// opened, by what opening is expected to take) by this sum.
std::atomic<std::uint64_t> g_fora_da_tabela{0};
// Of that sum, what whole files on their way to the page hold.
std::atomic<std::uint64_t> g_arquivos_inteiros{0};
std::atomic<std::uint64_t> g_usos{0};

// Opens waiting for room sleep here; every drop of the sum outside the table wakes them. The
// count of drops is read before room is looked for, so that a drop between the look and the
// sleep is never missed. Never destroyed: a read still running at exit may give its room back.
struct EsperaPorEspaco {
  std::mutex m;
  std::condition_variable cv;
  std::uint64_t mudancas = 0;  // under m
};
EsperaPorEspaco& espera_por_espaco() {
  static auto* e = new EsperaPorEspaco;
  return *e;
}

std::uint64_t mudancas() {
  auto& e = espera_por_espaco();
  std::lock_guard l(e.m);
  return e.mudancas;
}

void descontar_de_fora(std::uint64_t bytes) {
  if (bytes == 0) return;
  std::uint64_t v = g_fora_da_tabela.load();
  while (!g_fora_da_tabela.compare_exchange_weak(v, v - std::min(v, bytes))) {
  }
  auto& e = espera_por_espaco();
  {
    std::lock_guard l(e.m);
    ++e.mudancas;
  }
  e.cv.notify_all();
}

std::uint64_t bytes_da_tabela(const LeitoresDoDemo& t) {
  std::uint64_t soma = 0;
  for (const auto& [_, l] : t) soma += l ? l->bytes_na_memoria() : 0;
  return soma;
}

std::uint64_t orcamento() {
  static const std::uint64_t bytes = [] {
    if (const char* v = std::getenv(VARIAVEL_DO_ORCAMENTO_DO_DEMO); v && *v) {
      char* fim = nullptr;
      const unsigned long long mb = std::strtoull(v, &fim, 10);
      if (fim && *fim == '\0' && mb > 0 && mb < (1ull << 20)) return std::uint64_t{mb} << 20;
    }
    return ORCAMENTO_DOS_LEITORES_DO_DEMO;
  }();
  return bytes;
}

// Read at each wait, so that a test may change it between calls.
std::chrono::milliseconds prazo_do_orcamento() {
  if (const char* v = std::getenv(VARIAVEL_DO_PRAZO_DO_ORCAMENTO_DO_DEMO); v && *v) {
    char* fim = nullptr;
    const unsigned long long ms = std::strtoull(v, &fim, 10);
    if (fim && *fim == '\0' && ms < 3600000) return std::chrono::milliseconds(ms);
  }
  return PRAZO_DO_ORCAMENTO_DO_DEMO;
}

using Soltos = std::vector<std::unique_ptr<LeitorDoDemo>>;  // destroyed after the table's lock

// Under the table's lock: releases the table's least recently used readers into `soltos` until
// `bytes` more fit the budget; false when even an empty table leaves no room.
bool abrir_espaco(LeitoresDoDemo& t, std::uint64_t bytes, Soltos& soltos) {
  std::uint64_t usados = bytes_da_tabela(t) + g_fora_da_tabela.load();
  while (usados + bytes > orcamento()) {
    if (t.empty()) return false;
    auto menos_recente = std::min_element(t.begin(), t.end(), [](const auto& a, const auto& b) {
      return (a.second ? a.second->ultimo_uso : 0) < (b.second ? b.second->ultimo_uso : 0);
    });
    usados -= std::min(usados, menos_recente->second ? menos_recente->second->bytes_na_memoria() : 0);
    soltos.push_back(std::move(menos_recente->second));
    t.erase(menos_recente);
  }
  return true;
}

// Bytes counted against the budget for an open in progress, given back when it is done.
class Reserva {
 public:
  Reserva(std::uint64_t contados, bool arquivo_inteiro) : bytes_(contados), arquivo_inteiro_(arquivo_inteiro) {}
  Reserva(Reserva&& o) noexcept : bytes_(std::exchange(o.bytes_, 0)), arquivo_inteiro_(o.arquivo_inteiro_) {}
  Reserva& operator=(Reserva&&) = delete;
  ~Reserva() { soltar(); }
  void soltar() {
    const std::uint64_t b = std::exchange(bytes_, 0);
    if (arquivo_inteiro_) g_arquivos_inteiros -= b;
    descontar_de_fora(b);
  }

 private:
  std::uint64_t bytes_;
  bool arquivo_inteiro_;
};

// Counts `bytes` against the budget before a file is opened. Room is made from the table's
// least recently used readers; while the readers out of the table (other calls' windows and
// opens; the caller holds none) leave too little, it waits for them to be done, up to
// prazo_do_orcamento(). With nothing out of the table the open goes ahead even when it alone is
// larger than the budget; a reader that keeps no file in memory counts only the readers, not the
// whole files on their way to the page (`arquivo_inteiro` marks the reservation of one). A
// poisoned table counts as empty: what is out of it is still bounded.
Resultado<Reserva> reservar(std::uint64_t bytes, bool arquivo_inteiro = false) {
  const auto prazo = std::chrono::steady_clock::now() + prazo_do_orcamento();
  for (;;) {
    const std::uint64_t vistas = mudancas();
    {
      Soltos soltos;  // released after the lock
      auto g = leitores_do_demo().travar();
      const std::uint64_t fora = g_fora_da_tabela.load();
      // A reader that keeps no file in memory does not wait for whole files on their way out.
      const std::uint64_t a_contar =
          bytes <= BYTES_DE_UM_LEITOR ? fora - std::min(fora, g_arquivos_inteiros.load()) : fora;
      if (a_contar == 0 || a_contar + bytes <= orcamento()) {
        if (g) abrir_espaco(**g, bytes, soltos);
        if (arquivo_inteiro) g_arquivos_inteiros += bytes;
        g_fora_da_tabela += bytes;
        return Reserva(bytes, arquivo_inteiro);
      }
    }
    auto& e = espera_por_espaco();
    std::unique_lock l(e.m);
    if (!e.cv.wait_until(l, prazo, [&] { return e.mudancas != vistas; }))
      return falha(std::string(TEXTO_SOM_SEM_MEMORIA));
  }
}

// A reader out of the table, counted against the budget by what it held when it left.
struct Emprestado {
  std::unique_ptr<LeitorDoDemo> leitor;
  std::uint64_t contado = 0;

  Emprestado() = default;
  explicit Emprestado(std::unique_ptr<LeitorDoDemo> l) : leitor(std::move(l)) {
    contado = leitor ? leitor->bytes_na_memoria() : 0;
    g_fora_da_tabela += contado;
  }
  Emprestado(Emprestado&& o) noexcept : leitor(std::move(o.leitor)), contado(std::exchange(o.contado, 0)) {}
  Emprestado& operator=(Emprestado&& o) noexcept {
    if (this != &o) {
      descontar_de_fora(contado);
      leitor = std::move(o.leitor);
      contado = std::exchange(o.contado, 0);
    }
    return *this;
  }
  ~Emprestado() { descontar_de_fora(contado); }
  // Leaves the count: the reader goes back to the table or away.
  std::unique_ptr<LeitorDoDemo> largar() {
    descontar_de_fora(std::exchange(contado, 0));
    return std::move(leitor);
  }
};

// What opening a file is expected to hold at its peak: an MP3 reader reads the whole file and
// copies its frames out of it beside their table (at most an eighth of the file).
std::uint64_t custo_de_abrir(const fs::path& caminho) {
  if (!e_mp3(caminho)) return BYTES_DE_UM_LEITOR;
  std::error_code ec;
  const std::uintmax_t tamanho = fs::file_size(caminho, ec);
  if (ec) return BYTES_DE_UM_LEITOR;
  const std::uint64_t t = std::min<std::uint64_t>(tamanho, motor::MAIOR_MP3_DA_MULTIPISTA);
  return BYTES_DE_UM_LEITOR + 2 * t + t / 8;
}

// Opens a file with its expected cost counted against the budget while it opens; the reader
// counts for itself before that count is given back. Fails with TEXTO_SOM_SEM_MEMORIA when no
// room comes in time, or with the opener's text.
Resultado<Emprestado> abrir_dentro_do_orcamento(const fs::path& caminho) {
  auto reserva = reservar(custo_de_abrir(caminho));
  if (!reserva) return falha(std::move(reserva).error());
  auto l = abrir_som_do_demo(caminho);
  if (!l) return falha(std::move(l).error());
  Emprestado e(std::move(*l));
  reserva->soltar();
  return e;
}

// Under the table's lock: puts a reader back under its path when the budget has room for it and
// the path holds none; otherwise it goes into `soltos`.
void devolver(LeitoresDoDemo& t, const fs::path& caminho, Emprestado e, Soltos& soltos) {
  auto l = e.largar();
  if (!l) return;
  if (t.contains(caminho) || !abrir_espaco(t, l->bytes_na_memoria(), soltos)) {
    soltos.push_back(std::move(l));
    return;
  }
  l->ultimo_uso = ++g_usos;
  t[caminho] = std::move(l);
}

// A window's reader back to the table when it is whole (one reader more than the table holds
// closes them all), or away when the table is broken.
void guardar_do_trecho(const fs::path& caminho, Emprestado e) {
  Soltos soltos;  // released after the lock
  auto g = leitores_do_demo().travar();
  if (!g || !e.leitor) return;
  if (!(*g)->contains(caminho) && (*g)->size() >= MAIS_LEITORES_DO_DEMO) {
    for (auto& [_, l] : **g) soltos.push_back(std::move(l));
    (*g)->clear();
  }
  devolver(**g, caminho, std::move(e), soltos);
}

}  // namespace

TravaEnvenenavel<LeitoresDoDemo>& leitores_do_demo() {
  static TravaEnvenenavel<LeitoresDoDemo> t;
  return t;
}

void fechar_leitores_do_demo() {
  LeitoresDoDemo soltos;  // released after the lock
  if (auto g = leitores_do_demo().travar()) soltos.swap(**g);
}

std::uint64_t bytes_dos_leitores_do_demo() {
  std::uint64_t na_tabela = 0;
  if (auto g = leitores_do_demo().travar()) na_tabela = bytes_da_tabela(**g);
  return na_tabela + g_fora_da_tabela.load();
}

std::vector<fs::path> raizes_do_demo() {
  std::vector<fs::path> raizes;
  if (auto base = base_das_prontas()) raizes.push_back(*base);
  if (auto prontas = pasta_das_prontas()) raizes.push_back(*prontas);
  // The multitrack and projects folders count only while the Music folder exists.
  if (auto musica = pastas::pasta_de_musica()) {
    std::error_code ec;
    if (fs::is_directory(*musica, ec)) {
      if (auto m = caminho_das_multipistas()) raizes.push_back(*m);
      if (auto p = projeto::pasta_dos_projetos()) raizes.push_back(*p);
    }
  }
  return raizes;
}

Resultado<fs::path> caminho_do_som_do_demo(std::string_view texto, const std::vector<fs::path>& raizes) {
  std::error_code ec;
  const fs::path arquivo = texto.empty() ? fs::path() : fs::canonical(fs::path(texto), ec);
  if (texto.empty() || ec) return falha(std::string(TEXTO_SOM_SEM_ARQUIVO));
  for (const auto& r : raizes) {
    std::error_code er;
    const fs::path raiz = fs::canonical(r, er);
    if (er) continue;
    if (dentro_de(arquivo, raiz)) return arquivo;
  }
  return falha(std::string(TEXTO_SOM_FORA_DO_DEMO));
}

Resultado<std::unique_ptr<LeitorDoDemo>> abrir_som_do_demo(const fs::path& caminho) {
  if (e_mp3(caminho)) {
    auto l = motor::abrir_mp3_da_multipista(caminho);
    if (!l) return falha(std::move(l).error());
    return std::unique_ptr<LeitorDoDemo>(std::make_unique<LeitorMp3>(std::move(*l)));
  }
  auto l = motor::abrir_faixa_wav(caminho);
  if (!l) return falha(std::move(l).error());
  return std::unique_ptr<LeitorDoDemo>(std::make_unique<LeitorWav>(std::move(*l)));
}

Resultado<json::Json> ler_info_do_demo(const fs::path& caminho) {
  auto l = abrir_dentro_do_orcamento(caminho);
  if (!l && l.error() == TEXTO_SOM_SEM_MEMORIA) return falha(std::string(TEXTO_SOM_SEM_MEMORIA));
  if (!l) return json::Json(nullptr);
  json::Json info = json::Json::array({l->leitor->quadros(), l->leitor->taxa()});
  Soltos soltos;
  if (e_mp3(caminho)) {
    // Kept for the windows that follow (in place of an entry for the same path); dropped when the
    // table is full or broken, or the budget has no room for it.
    if (auto g = leitores_do_demo().travar(); g && (*g)->size() < MAIS_LEITORES_DO_DEMO) {
      if (auto no = (*g)->extract(caminho); !no.empty()) soltos.push_back(std::move(no.mapped()));
      devolver(**g, caminho, std::move(*l), soltos);
    }
  }
  return info;
}

// The table's lock is held only to take readers out and put them back: opening and reading the
// files the page names happens outside it, so that one slow file never stalls the other windows.
// A call that finds a reader taken by another opens its own.
Resultado<std::vector<std::uint8_t>> ler_trecho_do_demo(const std::vector<fs::path>& caminhos, std::uint64_t quadro,
                                                        std::uint32_t n) {
  if (!leitores_do_demo().travar()) return falha(std::string(TEXTO_SOM_TRAVOU));
  // Readers leave the table while they read, so no lock is held across file reads. A file named
  // twice is read through one reader, held from its first read to its last (`ultimo`), and
  // then put back at once. Before an open waits for room in the budget the call puts back every
  // reader it holds, so that no call holds room while it waits for more.
  std::unordered_map<std::string_view, std::size_t> ultimo;
  for (std::size_t i = 0; i < caminhos.size(); ++i) ultimo[caminhos[i].native()] = i;
  std::unordered_map<std::string_view, std::pair<const fs::path*, Emprestado>> comigo;
  const auto guardar_todos = [&comigo] {
    for (auto& [_, par] : comigo) guardar_do_trecho(*par.first, std::move(par.second));
    comigo.clear();
  };
  std::vector<float> mistura(n, 0.0f), rascunho(n, 0.0f);
  const float peso = caminhos.empty() ? 0.0f : 1.0f / static_cast<float>(caminhos.size());
  Resultado<void> lido;
  for (std::size_t i = 0; i < caminhos.size(); ++i) {
    const std::string_view chave = caminhos[i].native();
    auto meu = comigo.find(chave);
    if (meu == comigo.end()) {
      Emprestado e;
      if (auto g = leitores_do_demo().travar()) {
        if (auto no = (*g)->extract(caminhos[i]); !no.empty()) e = Emprestado(std::move(no.mapped()));
      } else {
        lido = falha(std::string(TEXTO_SOM_TRAVOU));
        break;
      }
      if (!e.leitor) {
        guardar_todos();
        auto l = abrir_dentro_do_orcamento(caminhos[i]);
        if (!l) {
          lido = falha(std::move(l).error());
          break;
        }
        e = std::move(*l);
      }
      meu = comigo.try_emplace(chave, &caminhos[i], std::move(e)).first;
    }
    meu->second.second.leitor->ler(quadro, rascunho);
    for (std::uint32_t k = 0; k < n; ++k) mistura[k] += rascunho[k] * peso;
    if (ultimo[chave] == i) {
      guardar_do_trecho(caminhos[i], std::move(meu->second.second));
      comigo.erase(meu);
    }
  }
  guardar_todos();
  if (!lido) return falha(std::move(lido).error());
  std::vector<std::uint8_t> bytes(std::size_t(n) * 4);
  for (std::uint32_t i = 0; i < n; ++i)
    escrever_u32_le(bytes.data() + std::size_t(i) * 4, std::bit_cast<std::uint32_t>(mistura[i]));
  return bytes;
}

namespace {

// A demo file opened for a whole-file read: its descriptor and size.
struct ArquivoAberto {
  int fd = -1;
  std::uint64_t tamanho = 0;
  ArquivoAberto() = default;
  ArquivoAberto(int f, std::uint64_t t) : fd(f), tamanho(t) {}
  ArquivoAberto(ArquivoAberto&& o) noexcept : fd(std::exchange(o.fd, -1)), tamanho(o.tamanho) {}
  ArquivoAberto& operator=(ArquivoAberto&&) = delete;
  ~ArquivoAberto() {
    if (fd >= 0) ::close(fd);
  }
};

Resultado<ArquivoAberto> abrir_arquivo_inteiro(const fs::path& caminho) {
  // Non-blocking open, so that a FIFO under the roots cannot hold the thread; only regular files.
  const auto aberto = arquivos::abrir_arquivo_regular(caminho);
  if (!aberto) return falha(texto_do_errno(aberto.error()));
  ArquivoAberto a(*aberto, 0);
  struct stat st {};
  if (::fstat(a.fd, &st) != 0) return falha(texto_do_errno(errno));
  if (std::uint64_t(st.st_size) > MAIOR_ARQUIVO_DO_DEMO) return falha(std::string(TEXTO_SOM_ARQUIVO_GRANDE_DEMAIS));
  a.tamanho = std::uint64_t(st.st_size);
  return a;
}

Resultado<std::vector<std::uint8_t>> ler_arquivo_inteiro(const ArquivoAberto& a) {
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(a.tamanho));
  std::size_t lidos = 0;
  for (;;) {
    if (lidos == bytes.size()) {
      // The file may have grown since fstat: go on, up to the cap.
      if (bytes.size() > MAIOR_ARQUIVO_DO_DEMO) return falha(std::string(TEXTO_SOM_ARQUIVO_GRANDE_DEMAIS));
      bytes.resize(std::min<std::size_t>(MAIOR_ARQUIVO_DO_DEMO + 1, bytes.size() + 65536));
    }
    const ssize_t r = ::read(a.fd, bytes.data() + lidos, bytes.size() - lidos);
    if (r < 0) {
      if (errno == EINTR) continue;
      return falha(texto_do_errno(errno));
    }
    if (r == 0) break;
    lidos += std::size_t(r);
  }
  if (lidos > MAIOR_ARQUIVO_DO_DEMO) return falha(std::string(TEXTO_SOM_ARQUIVO_GRANDE_DEMAIS));
  bytes.resize(lidos);
  return bytes;
}

// The text the shell makes of a raw byte reply of `n` bytes (base64).
std::uint64_t texto_da_resposta(std::uint64_t n) { return (n + 2) / 3 * 4; }

// Until the page has begun taking an answer of `texto` bytes just given to it (what still waits
// for it is less than the answer), within `prazo`; at once when the shell cannot tell.
void esperar_que_a_pagina_leve(std::uint64_t texto, std::chrono::steady_clock::time_point prazo) {
  auto* casca = plataforma::atual();
  if (!casca) return;
  for (;;) {
    const auto em_espera = casca->em_espera_para_a_pagina();
    if (!em_espera || *em_espera < texto || std::chrono::steady_clock::now() >= prazo) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

std::uint64_t custo_do_arquivo_inteiro(std::uint64_t tamanho) {
  return BYTES_DE_UM_LEITOR + tamanho + 2 * texto_da_resposta(tamanho);
}

Resultado<std::vector<std::uint8_t>> ler_arquivo_do_demo(const fs::path& caminho) {
  QZ_TENTAR(ArquivoAberto a, abrir_arquivo_inteiro(caminho));
  return ler_arquivo_inteiro(a);
}

void servir_arquivo_do_demo(const fs::path& caminho, plataforma::Respondedor& resposta) {
  const auto prazo = std::chrono::steady_clock::now() + plataforma::prazo_da_leitura();
  auto a = abrir_arquivo_inteiro(caminho);
  if (!a) return resposta.rejeitar(json::Json(std::move(a).error()));
  auto reserva = reservar(custo_do_arquivo_inteiro(a->tamanho), true);
  if (!reserva) return resposta.rejeitar(json::Json(std::move(reserva).error()));
  auto bytes = ler_arquivo_inteiro(*a);
  if (!bytes) return resposta.rejeitar(json::Json(std::move(bytes).error()));
  const std::uint64_t texto = texto_da_resposta(bytes->size());
  resposta.resolver_bytes(std::move(*bytes));
  esperar_que_a_pagina_leve(texto, prazo);
}

Resultado<json::Json> demo_som_info(contrato::App, std::vector<std::string> arquivos) {
  auto checados = checar_todos(arquivos);
  if (!checados) return falha(std::move(checados).error());
  json::Json lista = json::Json::array();
  for (const auto& c : *checados) {
    auto info = ler_info_do_demo(c);
    if (!info) return falha(std::move(info).error());
    lista.push_back(std::move(*info));
  }
  return lista;
}

void demo_som_arquivo(plataforma::Respondedor&& r, contrato::App, std::string caminho) {
  plataforma::leitura_da_chamada(std::move(r), [caminho = std::move(caminho)](plataforma::Respondedor& resposta) {
    auto c = caminho_do_som_do_demo(caminho, raizes_do_demo());
    if (!c) return resposta.rejeitar(json::Json(std::move(c).error()));
    servir_arquivo_do_demo(*c, resposta);
  });
}

Resultado<std::vector<std::uint8_t>> demo_som_trecho(contrato::App, std::vector<std::string> arquivos,
                                                     std::uint64_t quadro, std::uint32_t quadros) {
  auto checados = checar_todos(arquivos);
  if (!checados) return falha(std::move(checados).error());
  return ler_trecho_do_demo(*checados, quadro, std::min(quadros, MAIS_QUADROS_DO_TRECHO));
}

Resultado<json::Json> demo_som_tocar(contrato::App, std::vector<FaixaDoSom>, std::vector<float>,
                                     std::optional<std::uint64_t>, std::optional<std::pair<std::uint64_t, std::uint64_t>>) {
  return falha(TEXTO_SEM_PROCESSAMENTO);
}

}  // namespace qz::studio
