// ALSA backend of the system audio layer (see alsa.hpp).
#include "qz-studio-motor/placa/alsa.hpp"

#include <alsa/asoundlib.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>

#include "servidor_de_som.hpp"

namespace qz::motor {

namespace {

using std::unexpected;

constexpr std::int64_t PERIODO_PADRAO_100NS = 100000;  // 10 ms
constexpr int PERIODOS_COMPARTILHADOS = 4;
constexpr int PERIODOS_EXCLUSIVOS = 2;
// How far ahead of the clock a device may run before it counts as unclocked and is paced:
// far above any crystal's drift.
constexpr double FOLGA_DO_RITMO = 1.01;
constexpr auto FATIA_DE_ESPERA = std::chrono::milliseconds(20);
// The longest graph period a sound server runs at by default (PipeWire's largest quantum).
constexpr snd_pcm_uframes_t MAIOR_PERIODO_DO_SERVIDOR = 8192;

void silenciar_alsa(const char*, int, const char*, int, const char*, ...) {}

// Failures of an open or a configuration call.
FalhaDoSistema falha_de_abertura(int err, std::string_view o_que) {
  switch (-err) {
    case ENOENT:
    case ENODEV:
    case ENXIO: return FalhaDoSistema::de_codigo(codigo::nao_encontrado);
    case EBUSY: return FalhaDoSistema::de_codigo(codigo::aparelho_em_uso);
    case EACCES:
    case EPERM: return FalhaDoSistema::de_codigo(codigo::acesso_negado);
    default: break;
  }
  return FalhaDoSistema::descrita(fmt::format("ALSA: {} ({})", snd_strerror(err), o_que));
}

// Failures of a running stream; the ones that mean the device is gone carry the device-lost code.
FalhaDoSistema falha_do_fluxo(int err, std::string_view o_que) {
  switch (-err) {
    case ENODEV:
    case EBADFD:
    case EIO:
    case ENXIO:
    case ESHUTDOWN: return FalhaDoSistema::de_codigo(codigo::aparelho_invalidado);
    default: break;
  }
  return FalhaDoSistema::descrita(fmt::format("ALSA: {} ({})", snd_strerror(err), o_que));
}

snd_pcm_stream_t direcao(Sentido s) { return s == Sentido::captura ? SND_PCM_STREAM_CAPTURE : SND_PCM_STREAM_PLAYBACK; }

snd_pcm_format_t formato_alsa(TipoDeAmostra t) {
  switch (t) {
    case TipoDeAmostra::Pcm24: return SND_PCM_FORMAT_S24_3LE;
    case TipoDeAmostra::Pcm16: return SND_PCM_FORMAT_S16_LE;
    case TipoDeAmostra::Float32: return SND_PCM_FORMAT_FLOAT_LE;
    case TipoDeAmostra::Pcm24Em32:  // left-justified 24 bits are valid 32-bit samples
    case TipoDeAmostra::Pcm32: break;
  }
  return SND_PCM_FORMAT_S32_LE;
}

// The "plug" layer over a PCM name: format and channel conversion.
std::string com_conversao(const std::string& nome) { return "plug:'" + nome + "'"; }

struct Pcm {
  snd_pcm_t* p = nullptr;
  Pcm() = default;
  Pcm(Pcm&& o) noexcept : p(std::exchange(o.p, nullptr)) {}
  Pcm& operator=(Pcm&& o) noexcept {
    if (this != &o) {
      fechar();
      p = std::exchange(o.p, nullptr);
    }
    return *this;
  }
  ~Pcm() { fechar(); }
  void fechar() {
    if (p) snd_pcm_close(p);
    p = nullptr;
  }
};

// How a probe opens a PCM: a "plug" PCM then shows what it runs at without converting channels
// or rates, the channels and rates of what it is built on.
constexpr int MODO_DA_SONDA = SND_PCM_NO_AUTO_CHANNELS | SND_PCM_NO_AUTO_RESAMPLE;

// Whether the configuration makes `nome` (or the PCM a "plug:" form names) a PCM of PipeWire's
// plugin, and the node it names for that direction (none: the session's default).
bool e_do_pipewire(std::string nome, Sentido s, std::string* no_alvo = nullptr) {
  if (nome.starts_with("plug:'") && nome.ends_with("'") && nome.size() > 7) nome = nome.substr(6, nome.size() - 7);
  snd_config_t* conf = nullptr;
  if (!snd_config || snd_config_search_definition(snd_config, "pcm", nome.c_str(), &conf) < 0) return false;
  snd_config_t* tipo = nullptr;
  const char* t = nullptr;
  const bool sim = snd_config_search(conf, "type", &tipo) == 0 && snd_config_get_string(tipo, &t) == 0 && t &&
                   std::string_view(t) == "pipewire";
  if (sim && no_alvo) {
    snd_config_t* no = nullptr;
    const char* alvo = nullptr;
    if (snd_config_search(conf, s == Sentido::captura ? "capture_node" : "playback_node", &no) == 0 &&
        snd_config_get_string(no, &alvo) == 0 && alvo && std::string_view(alvo) != "-1")
      *no_alvo = alvo;
  }
  snd_config_delete(conf);
  return sim;
}

// Whether a PipeWire session answers on its socket, where its clients look for it.
bool sessao_do_pipewire_responde() {
  const char* remoto = std::getenv("PIPEWIRE_REMOTE");
  const std::string nome = remoto && *remoto ? remoto : "pipewire-0";
  std::vector<std::string> caminhos;
  if (nome.starts_with("/")) {
    caminhos.push_back(nome);
  } else {
    for (const char* v : {"PIPEWIRE_RUNTIME_DIR", "XDG_RUNTIME_DIR"})
      if (const char* d = std::getenv(v); d && *d) caminhos.push_back(std::string(d) + "/" + nome);
    caminhos.push_back("/run/pipewire/" + nome);
  }
  for (const std::string& c : caminhos) {
    sockaddr_un endereco{};
    endereco.sun_family = AF_UNIX;
    if (c.size() >= sizeof endereco.sun_path) continue;
    std::memcpy(endereco.sun_path, c.c_str(), c.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&endereco), sizeof endereco) == 0;
    ::close(fd);
    if (ok) return true;
  }
  return false;
}

ResultadoDoSistema<Pcm> abrir_pcm(const std::string& nome, Sentido s, int modo = 0) {
  Pcm pcm;
  // PipeWire's plugin with no session to reach is no device (and its failed open leaks).
  if (e_do_pipewire(nome, s) && !sessao_do_pipewire_responde())
    return unexpected(FalhaDoSistema::de_codigo(codigo::nao_encontrado));
  // Never waits for a busy device.
  const int err = snd_pcm_open(&pcm.p, nome.c_str(), direcao(s), SND_PCM_NONBLOCK | modo);
  if (err < 0) {
    pcm.p = nullptr;
    return unexpected(falha_de_abertura(err, "abrir " + nome));
  }
  return pcm;
}

struct HwParams {
  snd_pcm_hw_params_t* p = nullptr;
  HwParams() { snd_pcm_hw_params_malloc(&p); }
  ~HwParams() { snd_pcm_hw_params_free(p); }
  HwParams(const HwParams&) = delete;
  HwParams& operator=(const HwParams&) = delete;
};

bool contem(const std::vector<std::uint32_t>& v, std::uint32_t x) { return std::find(v.begin(), v.end(), x) != v.end(); }

// What a probe reads of a PCM's configuration space, without resampling.
struct Faixas {
  unsigned canais_min = 0, canais_max = 0;
  unsigned taxa_min = 0, taxa_max = 0;
  unsigned periodo_min_us = 0, periodo_max_us = 0;
  std::vector<std::uint32_t> taxas;  // the standard rates it takes, ascending

  bool aceita_taxa(std::uint32_t t) const {
    if (std::find(std::begin(TAXAS_CANDIDATAS), std::end(TAXAS_CANDIDATAS), t) != std::end(TAXAS_CANDIDATAS))
      return contem(taxas, t);
    return taxa_min <= t && t <= taxa_max;
  }
};

std::optional<Faixas> ler_faixas(snd_pcm_t* pcm) {
  HwParams h;
  if (!h.p || snd_pcm_hw_params_any(pcm, h.p) < 0) return std::nullopt;
  (void)snd_pcm_hw_params_set_rate_resample(pcm, h.p, 0);
  Faixas f;
  for (const std::uint32_t t : TAXAS_CANDIDATAS)
    if (snd_pcm_hw_params_test_rate(pcm, h.p, t, 0) == 0) f.taxas.push_back(t);
  int d = 0;
  if (snd_pcm_hw_params_get_channels_min(h.p, &f.canais_min) < 0 || snd_pcm_hw_params_get_channels_max(h.p, &f.canais_max) < 0 ||
      snd_pcm_hw_params_get_rate_min(h.p, &f.taxa_min, &d) < 0 || snd_pcm_hw_params_get_rate_max(h.p, &f.taxa_max, &d) < 0)
    return std::nullopt;
  if (snd_pcm_hw_params_get_period_time_min(h.p, &f.periodo_min_us, &d) < 0) f.periodo_min_us = 0;
  if (snd_pcm_hw_params_get_period_time_max(h.p, &f.periodo_max_us, &d) < 0) f.periodo_max_us = 0;
  return f;
}

std::uint16_t em_u16(unsigned v) { return static_cast<std::uint16_t>(std::min<unsigned>(v, 65535)); }

// The rate a PCM is said to mix at: 48000 where it takes it, else 44100, else the first standard
// rate it takes, else its own.
std::uint32_t taxa_preferida(const Faixas& f) {
  for (std::uint32_t t : {48000u, 44100u})
    if (contem(f.taxas, t)) return t;
  return f.taxas.empty() ? f.taxa_min : f.taxas.front();
}

// The channels a shared PCM mixes at: fixed by the device, or stereo when it takes a range.
std::uint16_t canais_da_mistura(const Faixas& f) {
  if (f.canais_min == f.canais_max) return em_u16(f.canais_min);
  return f.canais_min <= 2 && 2 <= f.canais_max ? 2 : em_u16(f.canais_min);
}

// Applies access, layout, channels and the exact rate; no resampling.
int aplicar_formato(snd_pcm_t* pcm, snd_pcm_hw_params_t* h, snd_pcm_format_t formato, unsigned canais, unsigned taxa) {
  int err = snd_pcm_hw_params_any(pcm, h);
  if (err >= 0) err = snd_pcm_hw_params_set_rate_resample(pcm, h, 0);
  if (err >= 0) err = snd_pcm_hw_params_set_access(pcm, h, SND_PCM_ACCESS_RW_INTERLEAVED);
  if (err >= 0) err = snd_pcm_hw_params_set_format(pcm, h, formato);
  if (err >= 0) err = snd_pcm_hw_params_set_channels(pcm, h, canais);
  if (err >= 0) err = snd_pcm_hw_params_set_rate(pcm, h, taxa, 0);
  return err;
}

bool aceita(snd_pcm_t* pcm, snd_pcm_format_t formato, unsigned canais, unsigned taxa) {
  HwParams h;
  return h.p && aplicar_formato(pcm, h.p, formato, canais, taxa) >= 0;
}

// One endpoint as the enumeration describes it.
struct Descricao {
  std::string id;
  Sentido sentido = Sentido::captura;
  std::string nome;
  std::string interface;
  std::string exclusivo;
  std::optional<std::string> exclusivo_convertido;
  std::string compartilhado;
  bool de_placa = false;
  // A PCM of PipeWire's ALSA plugin, and the node it names (empty: the session's default).
  bool de_pipewire = false;
  std::string no_do_pipewire;
};

void ver_se_e_do_pipewire(Descricao& d) {
  d.de_pipewire = e_do_pipewire(d.compartilhado, d.sentido, &d.no_do_pipewire);
}

// What the session says of a PipeWire PCM's node, asked at most every two seconds per node: a
// device list asks for each of its entries more than once, and a take or a playback opens its
// stream right after the list it was checked against (and within the second its start has).
std::optional<NoDoServidor> no_do_servidor(const Descricao& d) {
  if (!d.de_pipewire) return std::nullopt;
  struct Lembrado {
    std::chrono::steady_clock::time_point quando;
    std::optional<NoDoServidor> no;
  };
  static std::mutex trava;
  static std::map<std::string, Lembrado> lembrados;
  const std::string chave = d.no_do_pipewire + (d.sentido == Sentido::captura ? "|c" : "|s");
  const auto agora = std::chrono::steady_clock::now();
  {
    std::lock_guard l(trava);
    if (auto it = lembrados.find(chave); it != lembrados.end() && agora - it->second.quando < std::chrono::seconds(2))
      return it->second.no;
  }
  auto no = consultar_servidor_de_som(d.sentido, d.no_do_pipewire);
  std::lock_guard l(trava);
  lembrados[chave] = {agora, no};
  return no;
}

// The last successful probe of each hardware PCM. A device that a running stream holds cannot
// be opened again; the list still shows what it read of it while it was free.
std::mutex trava_das_sondas;
std::map<std::string, Faixas> sondas_lembradas;

std::optional<Faixas> sondar(const std::string& nome, Sentido s, bool lembrar, ResultadoDoSistema<void>* erro = nullptr) {
  const std::string chave = nome + (s == Sentido::captura ? "|c" : "|s");
  auto pcm = abrir_pcm(nome, s, MODO_DA_SONDA);
  if (pcm) {
    auto f = ler_faixas(pcm->p);
    if (f && lembrar) {
      std::lock_guard l(trava_das_sondas);
      sondas_lembradas[chave] = *f;
    }
    return f;
  }
  if (erro) *erro = unexpected(pcm.error());
  if (lembrar && pcm.error() == FalhaDoSistema::de_codigo(codigo::aparelho_em_uso)) {
    std::lock_guard l(trava_das_sondas);
    if (auto it = sondas_lembradas.find(chave); it != sondas_lembradas.end()) return it->second;
  }
  return std::nullopt;
}

// ---- the running stream ----

// A sound server's plugin never says it lost frames: when its thread in this process misses a
// graph cycle, or the capture buffer has no room for a period, that period is gone. The graph's
// clock still shows it. The plugin's delay is the frames it holds plus the time since the last
// cycle, so the frames read plus the delay, less the stream's rate times the time, holds still
// to a frame while every period arrives, and steps down by the periods that did not. A step of
// three quarters of the shortest burst seen that holds (see PERSISTENCIA) is a gap, told where
// it is found, a few periods after the loss; a slow move (the graph's clock drifting against
// this one) is followed; nothing is told while the stream settles, nor from a sample whose
// delay took long to read.
class RelogioDoGrafo {
 public:
  explicit RelogioDoGrafo(bool ativo) : ativo_(ativo) {}

  void recomecar() {
    base_definida_ = false;
    amostras_ = 0;
    queda_ = false;
    ultimo_total_ = 0;
  }

  // Frames lost before the `avail` frames now pending, once; 0 otherwise.
  std::uint64_t seguir(snd_pcm_t* pcm, std::uint64_t entregues, std::uint64_t avail, Relogio::Instante inicio,
                       std::uint32_t taxa) {
    if (!ativo_ || taxa == 0) return 0;
    const std::uint64_t total = entregues + avail;
    if (total > ultimo_total_ && ultimo_total_ != 0) menor_rajada_ = std::min(menor_rajada_, total - ultimo_total_);
    ultimo_total_ = total;
    const auto antes = relogio().agora();
    snd_pcm_sframes_t atraso = 0;
    if (snd_pcm_delay(pcm, &atraso) < 0) return 0;
    const auto depois = relogio().agora();
    const double quadros_por_ns = static_cast<double>(taxa) / 1e9;
    const double limiar = std::max<double>(LIMIAR_MINIMO, 0.75 * static_cast<double>(menor_rajada_));
    const auto leitura = std::chrono::duration_cast<std::chrono::nanoseconds>(depois - antes).count();
    if (static_cast<double>(leitura) * quadros_por_ns > limiar / 4) return 0;
    const auto meio = std::chrono::duration_cast<std::chrono::nanoseconds>(antes - inicio).count() + leitura / 2;
    const double x =
        static_cast<double>(entregues) + static_cast<double>(atraso) - static_cast<double>(meio) * quadros_por_ns;
    ++amostras_;
    if (!base_definida_ || amostras_ <= AMOSTRAS_PARA_ASSENTAR || menor_rajada_ == SEM_RAJADA) {
      base_ = x;
      base_definida_ = true;
      return 0;
    }
    const double falta = base_ - x;
    if (falta < limiar) {
      queda_ = false;
      // The graph's clock runs a little apart from this one: the base follows it. A jump
      // ahead (more frames than the time allows) is taken as the new base.
      base_ = falta < -limiar ? x : base_ + (x - base_) / 16;
      return 0;
    }
    // A graph that ran late catches up with periods back to back: a step counts once it has
    // held for a while and stopped shrinking.
    const double rajada_em_ns = static_cast<double>(menor_rajada_) / quadros_por_ns;
    const auto espera = std::max<std::int64_t>(std::chrono::nanoseconds(PERSISTENCIA).count(),
                                               static_cast<std::int64_t>(RAJADAS_DE_PERSISTENCIA * rajada_em_ns));
    if (!queda_ || falta < menor_falta_ - limiar / 2) {
      queda_ = true;
      queda_desde_ = depois;
      menor_falta_ = falta;
      amostras_da_queda_ = 0;
      return 0;
    }
    menor_falta_ = std::min(menor_falta_, falta);
    ++amostras_da_queda_;
    if (amostras_da_queda_ < AMOSTRAS_DA_QUEDA ||
        std::chrono::duration_cast<std::chrono::nanoseconds>(depois - queda_desde_).count() < espera)
      return 0;
    queda_ = false;
    // Whole bursts: what a missed cycle leaves, the reading's rounding aside.
    auto perdidos = static_cast<std::uint64_t>(std::llround(falta));
    const double rajadas = std::round(falta / static_cast<double>(menor_rajada_));
    if (rajadas >= 1 && std::abs(falta - rajadas * static_cast<double>(menor_rajada_)) <=
                            std::max(2.0, static_cast<double>(menor_rajada_) / 64))
      perdidos = static_cast<std::uint64_t>(rajadas) * menor_rajada_;
    base_ -= static_cast<double>(perdidos);
    return perdidos;
  }

 private:
  static constexpr std::uint64_t SEM_RAJADA = std::numeric_limits<std::uint64_t>::max();
  static constexpr double LIMIAR_MINIMO = 16;
  static constexpr int AMOSTRAS_PARA_ASSENTAR = 16;
  // How long a step holds before it is told: a tenth of a second and three bursts, over two
  // samples after the one that stepped.
  static constexpr auto PERSISTENCIA = std::chrono::milliseconds(100);
  static constexpr double RAJADAS_DE_PERSISTENCIA = 3;
  static constexpr int AMOSTRAS_DA_QUEDA = 2;
  bool ativo_;
  bool base_definida_ = false;
  double base_ = 0;
  int amostras_ = 0;
  bool queda_ = false;
  Relogio::Instante queda_desde_{};
  double menor_falta_ = 0;
  int amostras_da_queda_ = 0;
  std::uint64_t ultimo_total_ = 0;
  std::uint64_t menor_rajada_ = SEM_RAJADA;
};

class CorrenteAlsa final : public CorrenteDoSistema {
 public:
  // `anunciado` is the buffer the stream reports (and its latency counts): the device's own, or
  // less where the device's was made larger only to hold a sound server's bursts.
  CorrenteAlsa(Pcm pcm, Sentido s, bool exclusivo, std::uint32_t taxa, std::uint16_t canais,
               std::uint32_t bytes_por_amostra, snd_pcm_uframes_t buffer, snd_pcm_uframes_t periodo,
               snd_pcm_uframes_t anunciado, bool seguir_o_grafo)
      : pcm_(std::move(pcm)),
        sentido_(s),
        exclusivo_(exclusivo),
        taxa_(taxa),
        bytes_por_quadro_(bytes_por_amostra * canais),
        buffer_(buffer),
        periodo_(periodo),
        anunciado_(std::min(anunciado, buffer)),
        grafo_(seguir_o_grafo) {
    evento_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    const int n = snd_pcm_poll_descriptors_count(pcm_.p);
    fds_.resize(static_cast<std::size_t>(std::max(n, 0)) + 1);
    const int k = snd_pcm_poll_descriptors(pcm_.p, fds_.data(), static_cast<unsigned>(std::max(n, 0)));
    fds_.resize(static_cast<std::size_t>(std::max(k, 0)) + 1);
    fds_.back() = {evento_, POLLIN, 0};
  }
  ~CorrenteAlsa() override {
    pcm_.fechar();
    if (evento_ >= 0) ::close(evento_);
  }

  std::uint32_t frames_do_buffer() override { return static_cast<std::uint32_t>(exclusivo_ ? periodo_ : anunciado_); }

  ResultadoDoSistema<std::uint32_t> preenchimento() override {
    snd_pcm_sframes_t a = snd_pcm_avail_update(pcm_.p);
    if (a < 0) {
      if (auto r = recuperar(static_cast<int>(a)); !r) return unexpected(r.error());
      a = static_cast<snd_pcm_sframes_t>(buffer_);
    }
    const std::uint64_t livre = std::min<std::uint64_t>(static_cast<std::uint64_t>(a), permitido());
    return static_cast<std::uint32_t>(buffer_ - std::min<std::uint64_t>(livre, buffer_));
  }

  ResultadoDoSistema<std::int64_t> latencia() override {
    return static_cast<std::int64_t>(static_cast<double>(periodo_) * 1e7 / std::max<std::uint32_t>(taxa_, 1));
  }

  ResultadoDoSistema<void> comecar() override {
    inicio_ = relogio().agora();
    // A render stream whose silence reached its start threshold is already running.
    if (snd_pcm_state(pcm_.p) == SND_PCM_STATE_RUNNING) return {};
    const int err = snd_pcm_start(pcm_.p);
    if (err < 0) return unexpected(falha_do_fluxo(err, "começar"));
    return {};
  }

  void parar() override { snd_pcm_drop(pcm_.p); }

  Espera esperar(Relogio::Instante prazo) override {
    for (;;) {
      if (acordado_.exchange(false)) {
        std::uint64_t lixo;
        (void)!::read(evento_, &lixo, sizeof lixo);
        return Espera::pronto;
      }
      const snd_pcm_sframes_t a = snd_pcm_avail_update(pcm_.p);
      if (a < 0) return Espera::pronto;  // the read or write meets the error
      const auto disponivel = static_cast<std::uint64_t>(a);
      // A capture that runs ahead of the clock is read a whole device buffer at a time, as
      // plugins such as the file plugin lose data when a read takes less than they hold.
      const std::uint64_t falta = sentido_ == Sentido::captura ? disponivel : periodo_;
      // A sound server's plugin captures a graph period at a time, which may be shorter than
      // the stream's period: what it moved is read at once.
      const std::uint64_t pronto = de_servidor_ && sentido_ == Sentido::captura ? 1 : periodo_;
      if (disponivel >= pronto && permitido() >= std::min(falta, disponivel)) return Espera::pronto;
      const auto agora = relogio().agora();
      if (agora >= prazo) return Espera::esgotada;
      if (disponivel >= pronto) {
        // Ready but ahead of the clock: wait until the clock lets it through.
        std::unique_lock l(m_);
        relogio().esperar_ate(cv_, l, std::min(prazo, quando_permite(falta)), [&] { return acordado_.load(); });
        continue;
      }
      const auto fatia = std::min<Relogio::Duracao>(prazo - agora, FATIA_DE_ESPERA);
      const int ms = static_cast<int>(std::max<std::int64_t>(
          1, std::chrono::duration_cast<std::chrono::milliseconds>(fatia).count()));
      if (::poll(fds_.data(), static_cast<nfds_t>(fds_.size()), ms) > 0 && fds_.size() > 1) {
        // The PCM reads what woke it. PipeWire's plugin leaves its descriptor readable between
        // graph periods with nothing to move: the wait then naps a millisecond rather than spin
        // at real-time priority beside the sound server.
        unsigned short eventos = 0;
        (void)snd_pcm_poll_descriptors_revents(pcm_.p, fds_.data(), static_cast<unsigned>(fds_.size() - 1), &eventos);
        if (de_servidor_ && !(eventos & (POLLIN | POLLOUT | POLLERR)) && !(fds_.back().revents & POLLIN))
          (void)::poll(nullptr, 0, 1);
      }
    }
  }

  void acordar() override {
    acordado_.store(true);
    const std::uint64_t um = 1;
    (void)!::write(evento_, &um, sizeof um);
    std::lock_guard l(m_);
    cv_.notify_all();
  }

  ResultadoDoSistema<void> escrever(const std::uint8_t* bytes, std::uint32_t quadros) override {
    std::uint32_t feitos = 0;
    int tentativas = 0;
    while (feitos < quadros) {
      const snd_pcm_sframes_t n = snd_pcm_writei(pcm_.p, bytes + std::size_t{feitos} * bytes_por_quadro_, quadros - feitos);
      if (n == -EAGAIN) break;  // the device took less than it asked for; the rest is dropped
      if (n < 0) {
        if (++tentativas > 2) return unexpected(falha_do_fluxo(static_cast<int>(n), "escrever"));
        if (auto r = recuperar(static_cast<int>(n)); !r) return unexpected(r.error());
        continue;
      }
      feitos += static_cast<std::uint32_t>(n);
    }
    entregues_ += feitos;
    return {};
  }

  ResultadoDoSistema<PacoteDoAparelho> ler(std::span<std::uint8_t> destino) override {
    PacoteDoAparelho p;
    snd_pcm_sframes_t a = snd_pcm_avail_update(pcm_.p);
    if (a < 0) {
      if (auto r = recuperar(static_cast<int>(a)); !r) return unexpected(r.error());
      return p;
    }
    if (static_cast<std::uint64_t>(a) > permitido()) {
      sem_relogio_ = true;
      return p;
    }
    const std::uint64_t k = std::min<std::uint64_t>(static_cast<std::uint64_t>(a), destino.size() / bytes_por_quadro_);
    if (k == 0) return p;
    if (const std::uint64_t perdidos =
            grafo_.seguir(pcm_.p, entregues_, static_cast<std::uint64_t>(a), inicio_, taxa_)) {
      // The graph ran periods this stream never received: the recording learns where.
      p.quadros = static_cast<std::uint32_t>(std::min<std::uint64_t>(perdidos, UINT32_MAX));
      p.nao_coube = true;
      p.erro_de_tempo = true;
      return p;
    }
    p.erro_de_tempo = true;
    if (!sem_relogio_ && !de_servidor_) {
      snd_pcm_uframes_t antes = 0;
      snd_htimestamp_t ts{};
      if (snd_pcm_htimestamp(pcm_.p, &antes, &ts) == 0 && (ts.tv_sec != 0 || ts.tv_nsec != 0)) {
        const auto ns = static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(ts.tv_nsec);
        const std::uint64_t recuo = static_cast<std::uint64_t>(antes) * 1'000'000'000u / std::max<std::uint32_t>(taxa_, 1);
        if (ns >= recuo) {
          p.tempo_ns = ns - recuo;
          p.erro_de_tempo = false;
        }
      }
    }
    const snd_pcm_sframes_t n = snd_pcm_readi(pcm_.p, destino.data(), static_cast<snd_pcm_uframes_t>(k));
    if (n == -EAGAIN) return PacoteDoAparelho{};
    if (n < 0) {
      if (auto r = recuperar(static_cast<int>(n)); !r) return unexpected(r.error());
      return PacoteDoAparelho{};
    }
    entregues_ += static_cast<std::uint64_t>(n);
    p.quadros = static_cast<std::uint32_t>(n);
    p.descontinuidade = std::exchange(descontinuidade_, false);
    return p;
  }

 private:
  // Frames the clock lets through now: the nominal rate (with room for drift) plus one buffer.
  std::uint64_t permitido() {
    const auto passado = std::chrono::duration_cast<std::chrono::nanoseconds>(relogio().agora() - inicio_).count();
    const double quadros = std::max<double>(0, static_cast<double>(passado)) * taxa_ * FOLGA_DO_RITMO / 1e9;
    const double limite = quadros + static_cast<double>(buffer_);
    const double resta = limite - static_cast<double>(entregues_);
    return resta <= 0 ? 0 : static_cast<std::uint64_t>(resta);
  }

  Relogio::Instante quando_permite(std::uint64_t quadros) {
    const double alvo = static_cast<double>(entregues_ + quadros) - static_cast<double>(buffer_);
    const double ns = std::max(0.0, alvo) * 1e9 / (std::max<std::uint32_t>(taxa_, 1) * FOLGA_DO_RITMO);
    return inicio_ + std::chrono::duration_cast<Relogio::Duracao>(std::chrono::nanoseconds(static_cast<std::int64_t>(ns) + 1));
  }

  // An overrun, an underrun or a suspend: the stream starts again. A capture that lost frames
  // marks its next packet as a discontinuity.
  ResultadoDoSistema<void> recuperar(int err) {
    if (err == -ESTRPIPE) {
      int r = -EAGAIN;
      for (int i = 0; i < 50 && r == -EAGAIN; ++i) {
        r = snd_pcm_resume(pcm_.p);
        if (r == -EAGAIN) relogio().dormir(std::chrono::milliseconds(10));
      }
      if (r >= 0) return {};
    } else if (err != -EPIPE) {
      return unexpected(falha_do_fluxo(err, sentido_ == Sentido::captura ? "ler" : "escrever"));
    }
    const int r = snd_pcm_prepare(pcm_.p);
    if (r < 0) return unexpected(falha_do_fluxo(r, "recomeçar"));
    if (sentido_ == Sentido::captura) {
      descontinuidade_ = true;
      inicio_ = relogio().agora();
      entregues_ = 0;
      grafo_.recomecar();
      const int s = snd_pcm_start(pcm_.p);
      if (s < 0) return unexpected(falha_do_fluxo(s, "recomeçar"));
    }
    return {};
  }

  Pcm pcm_;
  Sentido sentido_;
  bool exclusivo_;
  std::uint32_t taxa_;
  std::size_t bytes_por_quadro_;
  snd_pcm_uframes_t buffer_;
  snd_pcm_uframes_t periodo_;
  snd_pcm_uframes_t anunciado_;
  int evento_ = -1;
  std::vector<pollfd> fds_;
  std::atomic<bool> acordado_{false};
  std::mutex m_;
  std::condition_variable cv_;
  Relogio::Instante inicio_{};
  std::uint64_t entregues_ = 0;
  bool sem_relogio_ = false;
  // An I/O plugin's timestamp is the moment of the read, not of the capture: a read woken late
  // would look like frames the device lost. Its packets carry no time; the frames count.
  bool de_servidor_ = snd_pcm_type(pcm_.p) == SND_PCM_TYPE_IOPLUG;
  bool descontinuidade_ = false;
  RelogioDoGrafo grafo_;
};

// ---- the client: probes, then one stream ----

class ClienteAlsa final : public ClienteDoSistema {
 public:
  explicit ClienteAlsa(Descricao d) : d_(std::move(d)) {}

  ResultadoDoSistema<FormatoDoAparelho> formato_da_mistura() override {
    ResultadoDoSistema<void> erro;
    const Faixas* f = mistura(&erro);
    if (!f) return unexpected(erro ? FalhaDoSistema::de_codigo(codigo::falha_inesperada) : erro.error());
    // PipeWire's plugin takes any channel count and rate: the node's channels and the graph's
    // rate are what it mixes at.
    if (const auto no = no_do_servidor(d_)) {
      const std::uint16_t canais =
          no->canais ? em_u16(std::clamp<unsigned>(no->canais, f->canais_min, f->canais_max)) : canais_da_mistura(*f);
      return FormatoDoAparelho{canais, f->aceita_taxa(no->taxa) ? no->taxa : taxa_preferida(*f)};
    }
    return FormatoDoAparelho{canais_da_mistura(*f), taxa_preferida(*f)};
  }

  // A sound server or a configured PCM takes every rate its sources take, not one mix rate.
  bool mistura_aceita(std::uint32_t taxa) override {
    const Faixas* f = mistura();
    return f && f->aceita_taxa(taxa);
  }

  bool aceita_exclusivo(const FormatoDeOnda& f) override {
    for (Pcm* sonda : {sonda(d_.exclusivo, direto_), d_.exclusivo_convertido ? sonda(*d_.exclusivo_convertido, convertido_) : nullptr})
      if (sonda && sonda->p && aceita(sonda->p, formato_alsa(f.amostra), f.canais, f.taxa)) return true;
    return false;
  }

  ResultadoDoSistema<PeriodosDoAparelho> periodos() override {
    ResultadoDoSistema<void> erro;
    auto f = sondar(d_.exclusivo, d_.sentido, d_.de_placa, &erro);
    if (!f) f = sondar(d_.compartilhado, d_.sentido, d_.de_placa, &erro);
    if (!f) return unexpected(erro ? FalhaDoSistema::de_codigo(codigo::falha_inesperada) : erro.error());
    PeriodosDoAparelho p;
    p.minimo = std::int64_t{f->periodo_min_us} * 10;
    const std::int64_t maximo = f->periodo_max_us ? std::int64_t{f->periodo_max_us} * 10 : PERIODO_PADRAO_100NS;
    p.padrao = std::clamp(PERIODO_PADRAO_100NS, p.minimo, std::max(p.minimo, maximo));
    return p;
  }

  ResultadoDoSistema<std::unique_ptr<CorrenteDoSistema>> inicializar(const PedidoDeInicio& pedido) override {
    // A hardware PCM opens once: the probes go first.
    direto_.fechar();
    convertido_.fechar();
    if (pedido.loopback) return unexpected(FalhaDoSistema::descrita("Loopback capture is not available on ALSA"));
    const bool exclusivo = pedido.modo == ModoDaPlaca::exclusivo;
    std::vector<std::string> nomes;
    if (exclusivo) {
      nomes.push_back(d_.exclusivo);
      if (d_.exclusivo_convertido) nomes.push_back(*d_.exclusivo_convertido);
    } else {
      nomes = {d_.compartilhado, com_conversao(d_.compartilhado)};
    }
    FalhaDoSistema ultima = FalhaDoSistema::de_codigo(codigo::formato_recusado);
    for (const std::string& nome : nomes) {
      auto r = configurar(nome, pedido);
      if (r) return r;
      ultima = r.error();
      // Only a refused layout tries the converting form.
      if (ultima != FalhaDoSistema::de_codigo(codigo::formato_recusado)) break;
    }
    return unexpected(ultima);
  }

  ResultadoDoSistema<std::uint32_t> tamanho_alinhado() override {
    if (!alinhado_) return unexpected(FalhaDoSistema::de_codigo(codigo::falha_inesperada));
    return *alinhado_;
  }

 private:
  Pcm* sonda(const std::string& nome, Pcm& pcm) {
    if (!pcm.p) {
      auto r = abrir_pcm(nome, d_.sentido);
      if (!r) return nullptr;
      pcm = std::move(*r);
    }
    return &pcm;
  }

  ResultadoDoSistema<std::unique_ptr<CorrenteDoSistema>> configurar(const std::string& nome, const PedidoDeInicio& pedido) {
    auto aberto = abrir_pcm(nome, pedido.sentido);
    if (!aberto) return unexpected(aberto.error());
    Pcm pcm = std::move(*aberto);
    const FormatoDeOnda& f = pedido.formato;
    const unsigned taxa = f.taxa;
    HwParams h;
    if (!h.p) return unexpected(FalhaDoSistema::descrita("ALSA: sem memória"));
    if (aplicar_formato(pcm.p, h.p, formato_alsa(f.amostra), f.canais, taxa) < 0)
      return unexpected(FalhaDoSistema::de_codigo(codigo::formato_recusado));

    const bool exclusivo = pedido.modo == ModoDaPlaca::exclusivo;
    const auto quadros_de = [&](std::int64_t cem_ns) {
      return static_cast<snd_pcm_uframes_t>(
          std::max<double>(1, std::llround(static_cast<double>(std::max<std::int64_t>(cem_ns, 0)) * taxa / 1e7)));
    };
    snd_pcm_uframes_t periodo = quadros_de(pedido.duracao);
    // A sound server's plugin (PipeWire's, an I/O plugin PCM) moves a whole graph period into
    // the capture buffer at once, whatever period the stream asked for, and silently drops what
    // does not fit. Its capture buffer holds two of the longest graph periods, or half a second.
    // A render buffer below the graph's period runs dry at every graph period: it holds four of
    // the longest the graph may run at (the session says which), and the stream keeps it full.
    const bool rajadas = snd_pcm_type(pcm.p) == SND_PCM_TYPE_IOPLUG;
    snd_pcm_uframes_t buffer_de_rajadas = std::max<snd_pcm_uframes_t>(2 * MAIOR_PERIODO_DO_SERVIDOR, taxa / 2);
    if (pedido.sentido == Sentido::saida) {
      const auto no = no_do_servidor(d_);
      buffer_de_rajadas = 4 * (no && no->maior_periodo ? no->maior_periodo : MAIOR_PERIODO_DO_SERVIDOR);
    }
    snd_pcm_uframes_t anunciado = 0;
    if (exclusivo) {
      // The device's period must be the one asked for; otherwise it says what it would take.
      HwParams copia;
      snd_pcm_hw_params_copy(copia.p, h.p);
      if (snd_pcm_hw_params_set_period_size(pcm.p, h.p, periodo, 0) < 0) {
        int dir = 0;
        snd_pcm_uframes_t perto = periodo;
        if (snd_pcm_hw_params_set_period_size_near(pcm.p, copia.p, &perto, &dir) < 0)
          return unexpected(FalhaDoSistema::de_codigo(codigo::buffer_recusado));
        alinhado_ = static_cast<std::uint32_t>(perto);
        return unexpected(FalhaDoSistema::de_codigo(codigo::buffer_desalinhado));
      }
      anunciado = periodo * PERIODOS_EXCLUSIVOS;
      if (rajadas) {
        snd_pcm_uframes_t buffer = std::max(anunciado, buffer_de_rajadas);
        if (snd_pcm_hw_params_set_buffer_size_near(pcm.p, h.p, &buffer) < 0)
          return unexpected(FalhaDoSistema::de_codigo(codigo::buffer_recusado));
      } else {
        unsigned periodos = PERIODOS_EXCLUSIVOS;
        int dir = 0;
        if (snd_pcm_hw_params_set_periods_near(pcm.p, h.p, &periodos, &dir) < 0)
          return unexpected(FalhaDoSistema::de_codigo(codigo::buffer_recusado));
      }
    } else {
      int dir = 0;
      if (snd_pcm_hw_params_set_period_size_near(pcm.p, h.p, &periodo, &dir) < 0)
        return unexpected(FalhaDoSistema::de_codigo(codigo::buffer_recusado));
      anunciado = periodo * PERIODOS_COMPARTILHADOS;
      snd_pcm_uframes_t buffer = rajadas ? std::max(anunciado, buffer_de_rajadas) : anunciado;
      if (snd_pcm_hw_params_set_buffer_size_near(pcm.p, h.p, &buffer) < 0)
        return unexpected(FalhaDoSistema::de_codigo(codigo::buffer_recusado));
    }
    if (const int err = snd_pcm_hw_params(pcm.p, h.p); err < 0) {
      if (err == -EBUSY || err == -ENODEV || err == -EACCES) return unexpected(falha_de_abertura(err, "configurar"));
      return unexpected(FalhaDoSistema::de_codigo(codigo::buffer_recusado));
    }
    snd_pcm_uframes_t buffer = 0;
    if (snd_pcm_get_params(pcm.p, &buffer, &periodo) < 0 || periodo == 0)
      return unexpected(FalhaDoSistema::de_codigo(codigo::buffer_recusado));

    snd_pcm_sw_params_t* sw = nullptr;
    snd_pcm_sw_params_malloc(&sw);
    if (!sw) return unexpected(FalhaDoSistema::descrita("ALSA: sem memória"));
    snd_pcm_uframes_t limite = 0;
    int err = snd_pcm_sw_params_current(pcm.p, sw);
    if (err >= 0) err = snd_pcm_sw_params_get_boundary(sw, &limite);
    if (err >= 0) err = snd_pcm_sw_params_set_avail_min(pcm.p, sw, periodo);
    // Capture starts when asked to; render also starts again by itself after an underrun.
    if (err >= 0)
      err = snd_pcm_sw_params_set_start_threshold(pcm.p, sw, pedido.sentido == Sentido::captura ? limite
                                                              : exclusivo ? periodo : buffer);
    if (err >= 0) (void)snd_pcm_sw_params_set_tstamp_mode(pcm.p, sw, SND_PCM_TSTAMP_ENABLE);
    if (err >= 0) (void)snd_pcm_sw_params_set_tstamp_type(pcm.p, sw, SND_PCM_TSTAMP_TYPE_MONOTONIC);
    if (err >= 0) err = snd_pcm_sw_params(pcm.p, sw);
    snd_pcm_sw_params_free(sw);
    if (err < 0) return unexpected(falha_do_fluxo(err, "configurar"));
    if (err = snd_pcm_prepare(pcm.p); err < 0) return unexpected(falha_do_fluxo(err, "preparar"));
    if (!rajadas || pedido.sentido == Sentido::saida) anunciado = buffer;
    // A capture from a graph that runs at the stream's own rate follows the graph's clock, and
    // tells the periods it missed (see RelogioDoGrafo).
    bool seguir_o_grafo = false;
    if (rajadas && pedido.sentido == Sentido::captura) {
      const auto no = no_do_servidor(d_);
      seguir_o_grafo = no && no->taxa == taxa;
    }
    return std::make_unique<CorrenteAlsa>(std::move(pcm), pedido.sentido, exclusivo, taxa, f.canais,
                                          bytes_por_amostra(f.amostra), buffer, periodo, anunciado, seguir_o_grafo);
  }

  // The shared form's probe, once per client.
  const Faixas* mistura(ResultadoDoSistema<void>* erro = nullptr) {
    if (!mistura_) mistura_ = sondar(d_.compartilhado, d_.sentido, d_.de_placa, erro);
    return mistura_ ? &*mistura_ : nullptr;
  }

  Descricao d_;
  std::optional<Faixas> mistura_;
  Pcm direto_;
  Pcm convertido_;
  std::optional<std::uint32_t> alinhado_;
};

class PontoAlsa final : public PontoDoSistema {
 public:
  explicit PontoAlsa(Descricao d) : d_(std::move(d)) {}
  ResultadoDoSistema<std::string> id() override { return d_.id; }
  Sentido sentido() override { return d_.sentido; }
  // A sound server converts every rate but its graph's: the name says which that is.
  std::optional<std::string> nome() override {
    if (const auto no = no_do_servidor(d_)) return fmt::format("{} — servidor de som a {} Hz", d_.nome, no->taxa);
    return d_.nome;
  }
  std::optional<std::string> nome_da_interface() override { return d_.interface; }
  std::optional<FormatoDoAparelho> formato_do_aparelho() override {
    if (!d_.de_placa) return std::nullopt;
    const auto f = sondar(d_.exclusivo, d_.sentido, true);
    if (!f) return std::nullopt;
    return FormatoDoAparelho{em_u16(f->canais_max), taxa_preferida(*f)};
  }
  ResultadoDoSistema<std::unique_ptr<ClienteDoSistema>> ativar() override { return std::make_unique<ClienteAlsa>(d_); }

 private:
  Descricao d_;
};

// ---- enumeration ----

bool abre(const std::string& nome, Sentido s) {
  auto r = abrir_pcm(nome, s);
  return r || r.error() == FalhaDoSistema::de_codigo(codigo::aparelho_em_uso);
}

std::string sem_quebras(std::string t) {
  std::string r;
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (t[i] == '\n') r += " - ";
    else r += t[i];
  }
  return r;
}

// Configured PCMs the configuration announces, in its order, "default" first.
std::vector<Descricao> pcms_configurados(Sentido s) {
  std::vector<Descricao> v;
  void** dicas = nullptr;
  if (snd_device_name_hint(-1, "pcm", &dicas) < 0 || !dicas) return v;
  for (void** d = dicas; *d; ++d) {
    char* nome = snd_device_name_get_hint(*d, "NAME");
    char* desc = snd_device_name_get_hint(*d, "DESC");
    char* ioid = snd_device_name_get_hint(*d, "IOID");
    const std::string n = nome ? nome : "";
    const std::string descricao = desc ? desc : "";
    const std::string io = ioid ? ioid : "";
    std::free(nome);
    std::free(desc);
    std::free(ioid);
    // Card-bound variants are listed once per card below; converters and the null device are
    // not devices, nor are the PCMs other PCMs are built from: a device carries a description
    // (with every PCM of the configuration announced, those come without one). The system's
    // default is a device whatever its configuration says of it.
    if (n.empty() || n.find(':') != std::string::npos || n == "null") continue;
    if (descricao.find("Plugin") != std::string::npos) continue;
    if (descricao.empty() && n != "default") continue;
    if ((s == Sentido::captura && io == "Output") || (s == Sentido::saida && io == "Input")) continue;
    if (!abre(n, s)) continue;
    Descricao e;
    e.id = n;
    e.sentido = s;
    e.nome = descricao.empty() ? n : sem_quebras(descricao);
    e.interface = n;
    e.exclusivo = n;
    e.compartilhado = n;
    ver_se_e_do_pipewire(e);
    if (n == "default") v.insert(v.begin(), std::move(e));
    else v.push_back(std::move(e));
  }
  snd_device_name_free_hint(dicas);
  return v;
}

std::vector<Descricao> pcms_das_placas(Sentido s) {
  std::vector<Descricao> v;
  int placa = -1;
  while (snd_card_next(&placa) == 0 && placa >= 0) {
    snd_ctl_t* ctl = nullptr;
    if (snd_ctl_open(&ctl, fmt::format("hw:{}", placa).c_str(), SND_CTL_NONBLOCK) < 0) continue;
    snd_ctl_card_info_t* info = nullptr;
    snd_pcm_info_t* pinfo = nullptr;
    snd_ctl_card_info_malloc(&info);
    snd_pcm_info_malloc(&pinfo);
    if (info && pinfo && snd_ctl_card_info(ctl, info) == 0) {
      const std::string id_da_placa = snd_ctl_card_info_get_id(info);
      const std::string nome_da_placa = snd_ctl_card_info_get_name(info);
      int dispositivo = -1;
      while (snd_ctl_pcm_next_device(ctl, &dispositivo) == 0 && dispositivo >= 0) {
        snd_pcm_info_set_device(pinfo, static_cast<unsigned>(dispositivo));
        snd_pcm_info_set_subdevice(pinfo, 0);
        snd_pcm_info_set_stream(pinfo, direcao(s));
        if (snd_ctl_pcm_info(ctl, pinfo) < 0) continue;
        const std::string onde = fmt::format("CARD={},DEV={}", id_da_placa, dispositivo);
        Descricao e;
        e.id = "hw:" + onde;
        e.sentido = s;
        e.nome = fmt::format("{} ({})", snd_pcm_info_get_name(pinfo), nome_da_placa);
        e.interface = fmt::format("{} (hw:{})", nome_da_placa, onde);
        e.exclusivo = "hw:" + onde;
        e.exclusivo_convertido = "plughw:" + onde;
        e.compartilhado = (s == Sentido::captura ? "dsnoop:" : "dmix:") + onde;
        e.de_placa = true;
        v.push_back(std::move(e));
      }
    }
    snd_pcm_info_free(pinfo);
    snd_ctl_card_info_free(info);
    snd_ctl_close(ctl);
  }
  return v;
}

class ColecaoAlsa final : public ColecaoDePontos {
 public:
  explicit ColecaoAlsa(std::vector<Descricao> d) : d_(std::move(d)) {}
  std::uint32_t quantos() override { return static_cast<std::uint32_t>(d_.size()); }
  ResultadoDoSistema<std::unique_ptr<PontoDoSistema>> item(std::uint32_t i) override {
    if (i >= d_.size()) return unexpected(FalhaDoSistema::de_codigo(codigo::nao_encontrado));
    return std::make_unique<PontoAlsa>(d_[i]);
  }

 private:
  std::vector<Descricao> d_;
};

std::vector<Descricao> todos(Sentido s) {
  auto v = pcms_configurados(s);
  auto placas = pcms_das_placas(s);
  v.insert(v.end(), std::make_move_iterator(placas.begin()), std::make_move_iterator(placas.end()));
  return v;
}

Descricao avulso(const std::string& nome, Sentido s) {
  Descricao e;
  e.id = e.nome = e.interface = e.exclusivo = e.compartilhado = nome;
  e.sentido = s;
  ver_se_e_do_pipewire(e);
  return e;
}

class EnumeradorAlsa final : public EnumeradorDoSistema {
 public:
  ResultadoDoSistema<std::unique_ptr<ColecaoDePontos>> pontos_ativos(Sentido s) override {
    return std::make_unique<ColecaoAlsa>(todos(s));
  }

  ResultadoDoSistema<std::unique_ptr<PontoDoSistema>> ponto_padrao(Sentido s) override {
    for (auto& d : pcms_configurados(s))
      if (d.id == "default") return std::make_unique<PontoAlsa>(std::move(d));
    if (abre("default", s)) return std::make_unique<PontoAlsa>(avulso("default", s));
    return unexpected(FalhaDoSistema::de_codigo(codigo::nao_encontrado));
  }

  ResultadoDoSistema<std::unique_ptr<PontoDoSistema>> ponto(std::string_view id, Sentido preferido) override {
    const std::string nome(id);
    const Sentido outro = preferido == Sentido::captura ? Sentido::saida : Sentido::captura;
    // A PCM name is the same device both ways: the stream's direction first.
    for (Sentido s : {preferido, outro}) {
      for (auto& d : todos(s))
        if (d.id == id) return std::make_unique<PontoAlsa>(std::move(d));
      if (abre(nome, s)) return std::make_unique<PontoAlsa>(avulso(nome, s));
    }
    return unexpected(FalhaDoSistema::de_codigo(codigo::nao_encontrado));
  }
};

class BackendAlsa final : public BackendDeAudio {
 public:
  BackendAlsa() { snd_lib_error_set_handler(&silenciar_alsa); }
  ResultadoDoSistema<std::unique_ptr<EnumeradorDoSistema>> criar_enumerador() override {
    if (const int err = snd_config_update(); err < 0) return unexpected(falha_de_abertura(err, "configuração do ALSA"));
    return std::make_unique<EnumeradorAlsa>();
  }
};

}  // namespace

std::shared_ptr<BackendDeAudio> criar_backend_alsa() { return std::make_shared<BackendAlsa>(); }

Placa& placa_do_sistema() {
  static PlacaDoSistema placa(criar_backend_alsa());
  return placa;
}

}  // namespace qz::motor
