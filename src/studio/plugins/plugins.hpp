#pragma once
// The plug-in host client: `qz-plugins servir` as a child process, its numbered JSON requests
// over the child's standard input and output, its events forwarded as "studio-vst", the
// token-guarded audio connection the mixer reaches through the plug-in client slot, and the
// plug-in commands with the catalogue cache.
//
// The audio path never waits on the host: it only try-locks, and a block the host does not
// answer within the audio time-out passes through unprocessed, is counted, and drops the
// connection. A host whose audio stalled so is ended and replaced as a crashed one is, its
// instances made again from their last states; a plug-in found hanging in its process call is
// the one blamed and left out.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <sys/types.h>

#include "contrato/argumentos.hpp"
#include "qz-comum/json.hpp"
#include "qz-comum/resultado.hpp"
#include "qz-studio-motor/etapas/etapa.hpp"

namespace qz::studio {

// Time limits of the client; tests shorten them.
struct PrazosDoHost {
  std::chrono::milliseconds pronto{10000};
  std::chrono::milliseconds pedido{15000};
  std::chrono::milliseconds criar{30000};
  std::chrono::milliseconds audio{2000};     // one receive on the audio connection
  // The whole catalogue run. Each bundle has its own probe limit inside it; at this one the
  // run is ended and what answered so far is the listing.
  std::chrono::milliseconds catalogo{600000};
  std::chrono::milliseconds fim_do_host{5000};  // a released host's own end, before its group is killed
  // After an audio block went past its limit: how long the host has to say which instance its
  // connections are inside the process call of.
  std::chrono::milliseconds sonda{2000};
};
PrazosDoHost& prazos_do_host();

// The open audio connection of a host.
struct CanalDeAudio {
  int fd = -1;
  std::vector<char> rascunho;  // one channel's bytes, reused
  std::vector<char> entrada;   // the read buffer (8192 bytes)
  std::size_t ini = 0, fim = 0;
  ~CanalDeAudio();
};

// What the reader thread shares with the host: it must not hold the child's input, or the
// child (which ends when its input closes) would never end.
struct LadoDoLeitor {
  // A request waiting for its reply, with the bundle it concerns (none when it names no
  // instance the client knows). `culpado_se_cair`: a "criar" or "abrir", which run the plug-in's
  // own code on the host's main thread; when the host dies while one is the oldest waiting, its
  // bundle is the one that took the host down.
  struct Pendente {
    std::shared_ptr<void> espera;
    std::string bundle;
    bool culpado_se_cair = false;
  };
  std::mutex trava_pendentes;
  std::map<std::uint64_t, Pendente> pendentes;  // n -> the waiting request
  std::string suspeito;  // the bundle of a request that went past its limit (under trava_pendentes)
  std::atomic<bool> vivo{true};
  std::mutex trava_latencias;
  std::map<std::string, std::uint32_t, std::less<>> latencias;
  std::mutex trava_pronto;
  std::condition_variable cv_pronto;
  std::optional<json::Json> pronto;
  bool terminou = false;
  // The child leads a process group of its own. Until the reader collects it (`recolhido`),
  // its id still names that group, so killing the group cannot reach anyone else.
  std::mutex trava_filho;
  pid_t pid = -1;
  bool recolhido = false;
  // Replaced by a host at another rate: its end is not reported as a crash.
  std::atomic<bool> substituido{false};
  // An audio block did not come back within its limit: the host is being ended (once).
  std::atomic<bool> audio_parou{false};
};

// What a "criar" was given, kept to make the instance again on a new host.
struct CriacaoDeInstancia {
  std::string bundle;
  std::optional<std::uint32_t> classe;
  std::optional<std::string> estado;
};

// Ends the host's whole process group at once (a host past its limit, the end of the program).
void matar_grupo_do_host(LadoDoLeitor& lado);

struct HostDePlugins {
  std::shared_ptr<LadoDoLeitor> lado;
  std::thread leitor;  // joined by the destructor: no event comes after its owner is gone
  int pid = -1;
  std::mutex trava_entrada;
  int entrada_do_filho = -1;
  std::atomic<std::uint64_t> proximo_n{0};
  std::mutex trava_audio;
  std::unique_ptr<CanalDeAudio> canal_de_audio;
  // Kept for reopening the audio connection of a live host (never logged or shown).
  std::string token;
  std::uint16_t porta = 0;
  std::uint32_t taxa = 48000;
  std::mutex trava_instancias;
  std::map<std::string, CriacaoDeInstancia, std::less<>> instancias;  // made here and not removed
  // Closes the child's input, gives it a moment to end by itself, then ends its group.
  ~HostDePlugins();
};

// The program to run: QZ_PLUGINS_BIN when it names a file, else "qz-plugins" beside the program,
// else in the installed tree's PREFIX/libexec/qz-control (or PREFIX/lib/qz-control).
Resultado<std::string> achar_host_de_plugins();

// The project's sample rate (48000 until one is known): the next host starts at it, and a
// running host at another rate is restarted at it with its instances made again from their
// saved states. Called by import, export, playback, the monitor, recording and opening a project.
void anotar_taxa_do_projeto(std::uint32_t taxa);

Resultado<std::shared_ptr<HostDePlugins>> ligar_host_de_plugins();
Resultado<json::Json> trocar_linha_com_host(HostDePlugins& host, json::Json pedido, std::chrono::milliseconds prazo);
Resultado<json::Json> pedir_ao_host(json::Json pedido);
void anotar_latencia_do_plugin(HostDePlugins& host, std::string_view inst, std::optional<std::uint32_t> latencia);

// The audio operations the mixer's plug-in stages call (through the plug-in client slot).
bool processar_no_host(std::string_view inst, std::span<float> esquerdo, std::span<float> direito);
std::uint32_t latencia_no_host(std::string_view inst);
// The ids among `ids` that the current host cannot process now: no live host, no audio
// connection, or no "criar" made them on it. In the order given, each once.
std::vector<std::string> instancias_ausentes(const std::vector<std::string>& ids);
// Hosts that ended and audio connections that dropped, program-wide.
std::uint64_t perdas_de_plugins();
// Blocks passed through unprocessed by the current host (0 without one).
std::uint64_t blocos_sem_resposta_do_host();
// The current host, when one is in the slot (tests, benchmark).
std::shared_ptr<HostDePlugins> host_atual();

// The plug-in instances of one render of its own (an export): on the current host, a copy of
// each instance `ids` names, made from that instance's saved state as it is now, with its bundle
// and class and so its latency, reached over an audio connection of its own. No other render
// (playback, another export) sends a block to a copy, and a copy sends nothing back to the page.
// The host holds each copy for the render (its latency restarts wait for the render's end), and
// before each file the copies the last file used are made again from the same states, so that
// every file is a fresh render from those states. The copies go when this does.
class PluginsDaRenderizacao final : public motor::ClienteDePlugins {
 public:
  // The ids that could not be copied (no live host, no such instance, a copy refused) are in
  // `ausentes`; with any of them there is no render.
  static std::shared_ptr<PluginsDaRenderizacao> abrir(const std::vector<std::string>& ids,
                                                       std::vector<std::string>& ausentes);
  PluginsDaRenderizacao(const PluginsDaRenderizacao&) = delete;
  PluginsDaRenderizacao& operator=(const PluginsDaRenderizacao&) = delete;
  ~PluginsDaRenderizacao() override;

  // Before each file of the render.
  void recomecar();
  bool processar(std::string_view id, std::span<float> esquerdo, std::span<float> direito) override;
  std::uint32_t latencia(std::string_view id) override;
  // Whether a copy was lost on the way (the host ended, the connection broke, a copy could not
  // be made again): its blocks went dry from there on. The originals' ids, in the order lost.
  bool houve_perda() const { return !perdidos_.empty(); }
  const std::vector<std::string>& perdidos() const { return perdidos_; }

  struct Copia;

 private:
  PluginsDaRenderizacao();
  Copia* pronta(std::string_view id);
  void perder(std::string_view id);

  std::shared_ptr<HostDePlugins> host_;
  std::unique_ptr<CanalDeAudio> canal_;
  std::map<std::string, std::unique_ptr<Copia>, std::less<>> copias_;  // by the original's id
  std::vector<std::string> ordem_;                                     // the originals' ids, in the plan's order
  std::vector<std::string> perdidos_;
};

// Whether an instance id is one of a render's copies (its events stay away from the page).
bool eh_copia_de_renderizacao(std::string_view inst);

// Wire form of one audio block (the request frame).
void codificar_bloco_de_audio(std::vector<char>& saida, std::string_view inst, std::span<const float> esquerdo,
                              std::span<const float> direito);

// ---- command bodies ----
// A bundle that hung the host or took it down in this run is refused unless `insistir` is true
// (the user asked again).
Resultado<json::Json> criar_plugin(contrato::App app, std::string inst, std::string bundle, std::optional<std::uint32_t> classe,
                                   std::optional<std::string> estado, std::optional<bool> insistir = std::nullopt);
Resultado<void> abrir_plugin(std::string inst, std::string titulo, std::optional<json::Json> barra);
Resultado<void> barra_do_plugin(std::string inst, bool ligado);
Resultado<json::Json> estado_do_plugin(std::string inst);
Resultado<void> remover_plugin(std::string inst);
Resultado<std::string> catalogo_de_plugins();
std::vector<json::Json> ler_catalogo_de_plugins(std::string_view texto);

// `studio_vst_catalogo`: the cached list unless `recarregar` is true or nothing is cached yet.
Resultado<json::Json> catalogo_do_studio(std::optional<bool> recarregar);

// Test hooks: a failed holder of the host slot or of the catalogue cache; forget the host (once
// a restart under way has ended), the restarts and the bundles it learned to distrust.
void envenenar_slot_do_host_para_teste(bool envenenado);
void envenenar_catalogo_para_teste(bool envenenado);
void esquecer_catalogo_para_teste();  // the next catalogue call runs the host again
void esvaziar_slot_do_host_para_teste();

}  // namespace qz::studio
