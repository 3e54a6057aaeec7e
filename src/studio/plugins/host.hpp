#pragma once
// The slot of the running plug-in host: who holds it, the host's life at the project's rate, and
// the instances made on it.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "qz-comum/json.hpp"
#include "qz-comum/resultado.hpp"
#include "studio/plugins/plugins.hpp"

namespace qz::studio::plugins {

inline constexpr const char* TEXTO_TRAVOU = "travou";

// The host slot. The audio path only try-locks it: a start holds it for seconds.
struct SlotDoHost {
  std::mutex m;
  std::atomic<bool> envenenado{false};
  std::shared_ptr<HostDePlugins> host;
};
SlotDoHost& slot();
// The slot's host (none when empty); nothing when the slot is poisoned.
std::optional<std::shared_ptr<HostDePlugins>> clonar_host();
// The slot's host for an audio call, without waiting: nothing when the slot is busy (a start),
// poisoned or empty.
std::shared_ptr<HostDePlugins> host_sem_esperar(bool& ocupado);

// A host that ended or an audio connection that dropped.
void contar_perda_de_plugins();

// One "criar" request on `host`, nothing recorded.
Resultado<json::Json> pedir_criar(HostDePlugins& host, const std::string& inst, const CriacaoDeInstancia& c);
// One "criar" on `host`; on success its latency is recorded, and what made it is kept for a
// later re-creation.
Resultado<json::Json> criar_no_host(HostDePlugins& host, const std::string& inst, const CriacaoDeInstancia& c);
// The state the instance was last seen with, for a re-creation.
void anotar_estado_do_plugin(HostDePlugins& host, std::string_view inst, std::string estado);

// Bundles that hung the host or took it down in this run: not made again without the user.
bool bundle_suspeito(std::string_view bundle);
void perdoar_bundle(std::string_view bundle);

// The reader's last act for a host that ended by itself or past a limit (not one replaced or
// let go): a fresh host takes the instances it held, each from its last state, unless the host
// was lost too often lately; `suspeito` is the bundle that hung or took it down, if known, which
// is left out and not made again in this run unless the user insists.
void quando_o_host_cai(const std::shared_ptr<LadoDoLeitor>& lado, const std::string& suspeito);

// An audio block to `inst` (the id on the connection, of bundle `bundle`) did not come back
// within its limit: the host is ended, off the audio thread, and the reader's end replaces it.
// When its control side still answers and says a connection has been inside that instance's
// process call all along, the plug-in hangs and its bundle is the suspect; a host stopped or
// stalled as a whole blames nobody. Once per host.
void quando_o_audio_para(const std::shared_ptr<HostDePlugins>& host, std::string inst, std::string bundle);

}  // namespace qz::studio::plugins
