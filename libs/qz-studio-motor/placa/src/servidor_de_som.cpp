// PipeWire's own view of the node behind its ALSA plugin (see servidor_de_som.hpp).
#include "servidor_de_som.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <thread>

#include "qz-comum/json.hpp"
#include "qz-comum/processos.hpp"

namespace qz::motor {

namespace {

using json::Json;

// A dump of a busy desktop session is a few hundred kilobytes.
constexpr std::size_t MAIOR_DUMP = 16u << 20;

// Reads a non-negative integer from a JSON number or from decimal text. Negative numbers,
// fractions and text with a sign or a space give nullopt. Text is limited to nine digits, so
// std::stoull cannot overflow and 999999999 still fits in 32 bits.
std::optional<std::uint64_t> inteiro(const Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  if (v.is_string()) {
    const auto& t = v.get_ref<const std::string&>();
    if (t.empty() || t.size() > 9 || t.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    return std::stoull(t);
  }
  return std::nullopt;
}

// Gives a pointer into `o`, valid while that document lives, or null when `o` is not an object or
// lacks the key. Callers can therefore walk down a level at a time with one null test per level.
const Json* membro(const Json& o, std::string_view chave) {
  if (!o.is_object()) return nullptr;
  const auto it = o.find(std::string(chave));
  return it == o.end() ? nullptr : &*it;
}

// A metadata value: JSON already, or JSON written as text.
std::optional<std::string> nome_no_valor(const Json& v) {
  // Text is parsed and its result goes through this function again, so "{\"name\": \"mesa\"}" as
  // text and the same object as JSON both give mesa. Text that does not parse gives nullopt.
  if (v.is_string()) {
    auto dentro = json::analisar(v.get_ref<const std::string&>());
    if (!dentro) return std::nullopt;
    return nome_no_valor(*dentro);
  }
  if (const Json* n = membro(v, "name"); n && n->is_string()) return n->get<std::string>();
  return std::nullopt;
}

// Returns the value as text whether it was a name or a number: 48000 comes back as "48000". An
// entry with the right key but an unreadable value is passed over and the search goes on.
std::optional<std::string> ler_metadado(const Json& objeto, std::string_view chave) {
  const Json* lista = membro(objeto, "metadata");
  if (!lista || !lista->is_array()) return std::nullopt;
  for (const Json& m : *lista) {
    const Json* k = membro(m, "key");
    const Json* v = membro(m, "value");
    if (k && v && k->is_string() && k->get_ref<const std::string&>() == chave) {
      // The name is tried first; a plain number has no member to look up, so it falls through to
      // the integer reading.
      if (auto n = nome_no_valor(*v)) return n;
      if (auto i = inteiro(*v)) return std::to_string(*i);
    }
  }
  return std::nullopt;
}

// Looks in Format, then EnumFormat, then the node's properties, and returns 0 when none has a
// usable count. A node with 32, 18 and 2 in those places gives 32; an empty Format list falls
// through to the next. The 1 to 65535 range keeps the cast from truncating.
std::uint16_t canais_do_no(const Json& no) {
  const Json* info = membro(no, "info");
  if (!info) return 0;
  if (const Json* params = membro(*info, "params"))
    for (const char* p : {"Format", "EnumFormat"})
      if (const Json* lista = membro(*params, p); lista && lista->is_array())
        for (const Json& f : *lista)
          if (const Json* c = membro(f, "channels"))
            if (auto n = inteiro(*c); n && *n > 0 && *n <= 65535) return static_cast<std::uint16_t>(*n);
  if (const Json* props = membro(*info, "props"))
    if (const Json* c = membro(*props, "audio.channels"))
      if (auto n = inteiro(*c); n && *n > 0 && *n <= 65535) return static_cast<std::uint16_t>(*n);
  return 0;
}

// The program's output, within the time limit; the child reads /dev/null, runs in a process
// group of its own and is killed with it when it overruns.
std::optional<std::string> saida_de(const std::vector<std::string>& argv, std::chrono::milliseconds prazo) {
  int canos[2];
  if (::pipe2(canos, O_CLOEXEC) != 0) return std::nullopt;
  // The child writes to canos[1]. The parent must close its own copy straight after, or the read
  // below would never see end of file.
  const auto lancado = lancar_programa(argv, canos[1], ErrosDoFilho::descartados);
  ::close(canos[1]);
  if (!lancado) {
    ::close(canos[0]);
    return std::nullopt;
  }
  const pid_t pid = *lancado;
  std::string texto;
  bool completo = false;
  // The deadline is fixed once, so interrupted or partial reads do not extend it.
  const auto fim = std::chrono::steady_clock::now() + prazo;
  std::array<char, 65536> bloco;
  for (;;) {
    const auto resta = std::chrono::duration_cast<std::chrono::milliseconds>(fim - std::chrono::steady_clock::now());
    if (resta.count() <= 0) break;
    pollfd p{canos[0], POLLIN, 0};
    // A timeout and an interrupted poll both come back here; the remaining time is then worked out
    // again and ends the loop once it is spent.
    if (::poll(&p, 1, static_cast<int>(resta.count())) <= 0) continue;
    const ssize_t n = ::read(canos[0], bloco.data(), bloco.size());
    if (n < 0 && errno == EINTR) continue;
    // A read of 0 means the writers have closed the pipe and the text is whole; an error leaves
    // `completo` false.
    if (n <= 0) {
      completo = n == 0;
      break;
    }
    if (texto.size() + static_cast<std::size_t>(n) > MAIOR_DUMP) break;
    texto.append(bloco.data(), static_cast<std::size_t>(n));
  }
  ::close(canos[0]);
  // The negative pid signals the whole process group. This covers the time limit, the size limit
  // and a read error.
  if (!completo) ::kill(-pid, SIGKILL);
  int estado = 0;
  // The child is reaped on both paths, killed or not, so no zombie stays behind.
  while (::waitpid(pid, &estado, 0) < 0 && errno == EINTR) {}
  if (!completo || !WIFEXITED(estado) || WEXITSTATUS(estado) != 0) return std::nullopt;
  return texto;
}

}  // namespace

// Goes through the dump twice: the metadata gives the graph's settings and the default node's
// name, and only then can the node be looked for, wherever it stands in the array.
std::optional<NoDoServidor> ler_dump_do_servidor(std::string_view dump, Sentido s, const std::string& alvo) {
  auto raiz = json::analisar(dump);
  if (!raiz || !raiz->is_array()) return std::nullopt;
  NoDoServidor r;
  std::string nome = alvo;
  std::uint32_t forcada = 0;
  for (const Json& o : *raiz) {
    const Json* props = membro(o, "props");
    const Json* qual = props ? membro(*props, "metadata.name") : nullptr;
    if (!qual || !qual->is_string()) continue;
    const auto& n = qual->get_ref<const std::string&>();
    if (n == "settings") {
      if (auto t = ler_metadado(o, "clock.rate")) r.taxa = static_cast<std::uint32_t>(std::stoul(*t));
      if (auto t = ler_metadado(o, "clock.force-rate")) forcada = static_cast<std::uint32_t>(std::stoul(*t));
      for (const char* k : {"clock.quantum", "clock.max-quantum", "clock.force-quantum"})
        if (auto t = ler_metadado(o, k))
          r.maior_periodo = std::max(r.maior_periodo, static_cast<std::uint32_t>(std::stoul(*t)));
    } else if (n == "default" && alvo.empty()) {
      if (auto d = ler_metadado(o, s == Sentido::captura ? "default.audio.source" : "default.audio.sink")) nome = *d;
    }
  }
  // A forced rate of 0 means that none is forced, so the ordinary clock rate stays.
  if (forcada) r.taxa = forcada;
  if (r.taxa == 0) return std::nullopt;  // not a dump of a running session
  // Without a target or a default name the graph's figures are still returned, with 0 channels; a
  // name that matches no node ends the same way.
  if (nome.empty()) return r;
  for (const Json& o : *raiz) {
    const Json* info = membro(o, "info");
    const Json* props = info ? membro(*info, "props") : nullptr;
    const Json* n = props ? membro(*props, "node.name") : nullptr;
    if (n && n->is_string() && n->get_ref<const std::string&>() == nome) {
      r.canais = canais_do_no(o);
      break;
    }
  }
  return r;
}

std::optional<NoDoServidor> consultar_servidor_de_som(Sentido s, const std::string& alvo,
                                                      std::chrono::milliseconds prazo) {
  const auto texto = saida_de({"pw-dump", "--no-colors"}, prazo);
  if (!texto) return std::nullopt;
  return ler_dump_do_servidor(*texto, s, alvo);
}

}  // namespace qz::motor
