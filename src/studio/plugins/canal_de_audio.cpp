/*
 * Carries stereo audio blocks to the plug-in host over a loopback TCP connection and writes the
 * host's answer back into the same buffers. The mixer calls the registered processor, which finds
 * the current host, takes its audio lock without waiting and exchanges frames in strict turn: one
 * request out, then a status byte and both channels back. A broken exchange leaves the stream at
 * an unknown position, so the connection is discarded rather than reused. The processor also keeps
 * timing per instance, from which the panel learns which plug-ins have no effect now.
 */
#include "studio/plugins/canal_de_audio.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "qz-studio-motor/mistura/processo.hpp"
#include "qz-comum/erros.hpp"
#include "studio/plugins/host.hpp"
#include "studio/plugins/processo_filho.hpp"
#include "studio/plugins/protocolo.hpp"

namespace qz::studio::plugins {

using json::Json;

namespace {

constexpr const char* TEXTO_SEM_AUDIO = "O módulo de plugins não abriu o áudio.";
constexpr const char* TEXTO_LIGAR_AUDIO = "Não deu para ligar o áudio dos plugins: ";
constexpr std::uint32_t MAIOR_BLOCO = 4096;

std::atomic<std::uint64_t> BLOCOS_SEM_RESPOSTA{0};

// Loops because send may accept only part of the data. MSG_NOSIGNAL turns a closed peer into a
// false return instead of a SIGPIPE that would end the process. An expired send time-out also
// returns false, possibly with part of the data already sent.
bool enviar_tudo(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t r = ::send(fd, p, n, MSG_NOSIGNAL);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

}  // namespace

Resultado<std::unique_ptr<CanalDeAudio>> conectar_audio(std::uint16_t porta, const std::string& token) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return falha(std::string(TEXTO_LIGAR_AUDIO) + texto_do_errno(errno));
  auto canal = std::make_unique<CanalDeAudio>();
  // From here the channel owns the descriptor, so each early return below closes it through the
  // destructor.
  canal->fd = fd;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(porta);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    return falha(std::string(TEXTO_LIGAR_AUDIO) + texto_do_errno(errno));
  // Without TCP_NODELAY the kernel could hold back a small frame until earlier data is
  // acknowledged, which adds delay to each exchange.
  int um = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &um, sizeof um);
  const auto ms = prazos_do_host().audio.count();
  // Splits milliseconds into seconds and microseconds: 2500 gives 2 s and 500000 µs.
  timeval t{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t);
  if (!enviar_tudo(fd, token.data(), token.size()))
    return falha(std::string(TEXTO_LIGAR_AUDIO) + texto_do_errno(errno));
  canal->entrada.resize(BUFFER_DE_LEITURA);
  return canal;
}

Resultado<std::unique_ptr<CanalDeAudio>> conectar_audio_dos_plugins(const Json& pronto, const std::string& token) {
  auto p = pronto.find("porta");
  if (p == pronto.end() || !p->is_number_integer()) return falha(TEXTO_SEM_AUDIO);
  const bool positivo = p->is_number_unsigned() || p->get<std::int64_t>() > 0;
  // The range is checked on the 64-bit value, before the narrowing cast: 65536 would otherwise
  // turn into port 0.
  if (!positivo || p->get<std::uint64_t>() < 1 || p->get<std::uint64_t>() > 65535) return falha(TEXTO_SEM_AUDIO);
  return conectar_audio(static_cast<std::uint16_t>(p->get<std::uint64_t>()), token);
}

namespace {

// Exactly n bytes through the read buffer; false on an error, the time-out or the end.
bool ler_exato(CanalDeAudio& c, char* destino, std::size_t n) {
  while (n > 0) {
    // The socket is read only when the buffer is empty. One recv may bring the status and part of
    // the samples: of 1000 bytes, a request for 1 leaves 999 for the next calls.
    if (c.ini == c.fim) {
      const ssize_t r = ::recv(c.fd, c.entrada.data(), c.entrada.size(), 0);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      c.ini = 0;
      c.fim = static_cast<std::size_t>(r);
    }
    const std::size_t k = std::min(n, c.fim - c.ini);
    std::memcpy(destino, c.entrada.data() + c.ini, k);
    c.ini += k;
    destino += k;
    n -= k;
  }
  return true;
}

// Reads into the scratch buffer first, so a channel that breaks off midway leaves destino as it
// was.
bool ler_canal_de_audio(CanalDeAudio& c, std::span<float> destino) {
  const std::size_t n = destino.size() * 4;
  if (c.rascunho.size() < n) c.rascunho.resize(n);
  if (!ler_exato(c, c.rascunho.data(), n)) return false;
  std::memcpy(destino.data(), c.rascunho.data(), n);
  return true;
}

}  // namespace

Troca trocar_blocos(CanalDeAudio& c, std::string_view inst, std::span<float> esquerdo, std::span<float> direito) {
  // The frame carries one sample count for both channels and the name length in 16 bits, hence
  // both limits. Nothing has been sent at this point.
  if (esquerdo.size() != direito.size() || inst.size() > 65535) return Troca::falhou;
  bool todos = true;
  thread_local std::vector<char> quadro;
  // 10000 samples go as frames of 4096, 4096 and 1808. An empty buffer sends nothing and yields
  // processado.
  for (std::size_t ini = 0; ini < esquerdo.size();) {
    const std::size_t n = std::min<std::size_t>(MAIOR_BLOCO, esquerdo.size() - ini);
    auto bl = esquerdo.subspan(ini, n);
    auto br = direito.subspan(ini, n);
    codificar_bloco_de_audio(quadro, inst, bl, br);
    char status = 0;
    if (!enviar_tudo(c.fd, quadro.data(), quadro.size()) || !ler_exato(c, &status, 1) ||
        !ler_canal_de_audio(c, bl) || !ler_canal_de_audio(c, br))
      return Troca::falhou;
    // An unprocessed frame does not stop the loop. Its samples were still read above, which keeps
    // the stream in step for the next frame.
    todos = todos && status == 1;
    ini += n;
  }
  return todos ? Troca::processado : Troca::nao_processado;
}

namespace {

// The processor the mixer reaches: it finds the current host at each call, and keeps for the
// playback panel how each instance's last block went.
struct ProcessadorDePlugins final : motor::ClienteDePlugins {
  using Relogio = std::chrono::steady_clock;
  struct Ultimo {
    bool processado = true;
    Relogio::time_point quando;
    std::optional<Relogio::time_point> desde;  // a block is with the host now, since then
  };
  std::mutex m;
  std::map<std::string, Ultimo, std::less<>> ultimos;

  // Call with m held, and use the reference only under that lock, since sem_efeito erases entries.
  Ultimo& de(std::string_view id) {
    auto it = ultimos.find(id);
    if (it == ultimos.end()) it = ultimos.emplace(std::string(id), Ultimo{}).first;
    return it->second;
  }
  bool processar(std::string_view id, std::span<float> l, std::span<float> r) override {
    {
      // The lock is released before the exchange, so sem_efeito can see a block that is still with
      // the host.
      std::lock_guard g(m);
      de(id).desde = Relogio::now();
    }
    const bool ok = processar_no_host(id, l, r);
    std::lock_guard g(m);
    Ultimo& u = de(id);
    u = {ok, Relogio::now(), std::nullopt};
    return ok;
  }
  std::uint32_t latencia(std::string_view id) override { return latencia_no_host(id); }
  std::vector<std::string> sem_efeito() override {
    // An instance no block reached lately is in no running mix. A block the host has held for
    // longer than a mix can wait holds up the whole mix behind it: nothing of it is heard then.
    const auto agora = Relogio::now();
    const auto recente = agora - std::chrono::seconds(1);
    const auto preso = agora - std::chrono::milliseconds(100);
    std::vector<std::string> ids;
    std::lock_guard g(m);
    // One block held over 100 ms marks each instance in use: with A stuck for 150 ms, B is listed
    // too although its last block went well 300 ms ago.
    const bool parado = std::any_of(ultimos.begin(), ultimos.end(),
                                    [&](const auto& u) { return u.second.desde && *u.second.desde < preso; });
    for (auto it = ultimos.begin(); it != ultimos.end();) {
      const Ultimo& u = it->second;
      // Idle entries are forgotten 61 s after their last block; one with a block in flight is
      // kept.
      if (!u.desde && u.quando < recente - std::chrono::seconds(60)) {
        it = ultimos.erase(it);
        continue;
      }
      const bool em_uso = u.desde || u.quando >= recente;
      if (em_uso && (parado || !u.processado)) ids.push_back(it->first);
      ++it;
    }
    return ids;
  }
};

}  // namespace

void registrar_processador_de_plugins() { motor::instalar_cliente_de_plugins(std::make_shared<ProcessadorDePlugins>()); }

}  // namespace qz::studio::plugins

namespace qz::studio {

using namespace plugins;

CanalDeAudio::~CanalDeAudio() {
  if (fd >= 0) ::close(fd);
}

// Layout in native byte order: 2-byte name length, name, 4-byte sample count, left, right. A
// 3-byte name with 4 samples makes 41 bytes, left at offset 9 and right at 25. Both channels must
// have the same length, as the size is computed from l alone.
void codificar_bloco_de_audio(std::vector<char>& q, std::string_view inst, std::span<const float> l,
                              std::span<const float> r) {
  const auto len = static_cast<std::uint16_t>(inst.size());
  const auto n = static_cast<std::uint32_t>(l.size());
  q.resize(2 + inst.size() + 4 + 8 * l.size());
  char* p = q.data();
  std::memcpy(p, &len, 2);
  std::memcpy(p + 2, inst.data(), inst.size());
  std::memcpy(p + 2 + inst.size(), &n, 4);
  std::memcpy(p + 6 + inst.size(), l.data(), 4 * l.size());
  std::memcpy(p + 6 + inst.size() + 4 * l.size(), r.data(), 4 * r.size());
}

bool processar_no_host(std::string_view inst, std::span<float> esquerdo, std::span<float> direito) {
  bool ocupado = false;
  auto host = host_sem_esperar(ocupado);
  if (ocupado) BLOCOS_SEM_RESPOSTA.fetch_add(1);
  if (!host || !host->lado->vivo.load()) return false;
  // A busy channel means this block passes unprocessed rather than queueing behind another. The
  // lock also guards canal_de_audio itself.
  std::unique_lock l(host->trava_audio, std::try_to_lock);
  if (!l.owns_lock()) {
    BLOCOS_SEM_RESPOSTA.fetch_add(1);
    return false;
  }
  if (!host->canal_de_audio) return false;
  const Troca t = trocar_blocos(*host->canal_de_audio, inst, esquerdo, direito);
  if (t == Troca::falhou) {
    // The block goes on unprocessed; the connection is out of step now and is dropped, and the
    // host that let it down is replaced.
    BLOCOS_SEM_RESPOSTA.fetch_add(1);
    host->canal_de_audio.reset();
    contar_perda_de_plugins();
    std::string bundle;
    {
      // The bundle is copied under its lock, which is released before the call below; it stays
      // empty if the instance is unknown.
      std::lock_guard li(host->trava_instancias);
      if (auto it = host->instancias.find(inst); it != host->instancias.end()) bundle = it->second.bundle;
    }
    quando_o_audio_para(host, std::string(inst), std::move(bundle));
  }
  return t == Troca::processado;
}

// Returns the stored latency without asking the host, and 0 when there is no live host, no audio
// connection or no entry for the instance.
std::uint32_t latencia_no_host(std::string_view inst) {
  bool ocupado = false;
  auto host = host_sem_esperar(ocupado);
  if (!host || !host->lado->vivo.load()) return 0;
  {
    std::unique_lock l(host->trava_audio, std::try_to_lock);
    // Busy means a block is being exchanged, so the connection is there.
    if (l.owns_lock() && !host->canal_de_audio) return 0;
  }
  std::lock_guard l(host->lado->trava_latencias);
  auto it = host->lado->latencias.find(inst);
  return it == host->lado->latencias.end() ? 0 : it->second;
}

std::uint64_t blocos_sem_resposta_do_host() { return BLOCOS_SEM_RESPOSTA.load(); }

}  // namespace qz::studio
