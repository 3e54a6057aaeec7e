/*
 * Carries out control-channel requests on plug-in instances and produces their replies and events.
 * tratar_pedido normalises a request, executar_comando dispatches on "cmd", and the result or
 * error becomes a reply that the caller writes; tique_ocioso and renders send events through
 * estado.escrever. An instance is listed twice: in estado.instancias with its handler and
 * controller, and in the mutex-guarded shared map that audio threads also get. Restarts and
 * latency queries on the processor run under the instance's trava. When the last reference drops
 * off the main thread, the instance is queued and the main loop woken to delete it.
 */
#include "servidor.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include "audio.hpp"
#include "bundles.hpp"
#include "qz-comum/hex.hpp"

namespace qz::plugins {

// ---- teardown on the main thread ----

namespace {

std::atomic<bool> g_servindo{false};
// Not atomic: it is written before g_servindo is stored as true, and read only after that flag is
// seen as true, so the flag publishes it.
std::thread::id g_fio_principal;
std::mutex g_m_descarte;
// Owns its raw pointers from the push in descartar until descartar_pendentes deletes them.
std::vector<InstanciaCompartilhada*> g_descarte;
int g_despertar = -1;
std::once_flag g_despertar_criado;

// The deleter of the references that compartilhar_instancia makes, so it runs on whichever thread
// drops the last one. Outside serving it deletes in place, since no main loop would empty the
// queue.
void descartar(InstanciaCompartilhada* p) {
  if (!g_servindo.load() || std::this_thread::get_id() == g_fio_principal) {
    delete p;
    return;
  }
  {
    std::lock_guard l(g_m_descarte);
    g_descarte.push_back(p);
  }
  // After the push and outside the lock: the woken loop finds the pointer already queued and does
  // not have to wait for this thread.
  despertar_fio_principal();
}

}  // namespace

int descritor_de_despertar() {
  // Any thread may get here first, hence call_once. Non-blocking mode is what ends the loop in
  // limpar_despertar. A failed creation stays at -1, which the callers test for.
  std::call_once(g_despertar_criado, [] { g_despertar = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); });
  return g_despertar;
}

void despertar_fio_principal() {
  const int fd = descritor_de_despertar();
  if (fd < 0) return;
  const std::uint64_t um = 1;
  // The result is ignored on purpose: a full counter refuses the write, but the descriptor is then
  // readable already and the loop wakes anyway.
  [[maybe_unused]] auto r = ::write(fd, &um, sizeof um);
}

void limpar_despertar() {
  const int fd = descritor_de_despertar();
  std::uint64_t v;
  // One read returns the whole count and zeroes it, so the next one fails and ends the loop. The
  // main loop clears after its poll and then looks at its queues again, so work queued just before
  // the clearing is still found.
  while (fd >= 0 && ::read(fd, &v, sizeof v) > 0) {
  }
}

void marcar_fio_principal() {
  g_fio_principal = std::this_thread::get_id();
  g_servindo.store(true);
}

void desmarcar_fio_principal() { g_servindo.store(false); }

std::size_t descartar_pendentes() {
  std::vector<InstanciaCompartilhada*> lista;
  {
    std::lock_guard l(g_m_descarte);
    // Swapped out under the lock and deleted outside it, so a slow teardown does not block an
    // audio thread that is queueing another instance.
    lista.swap(g_descarte);
  }
  for (auto* p : lista) delete p;
  return lista.size();
}

RefDeInstancia compartilhar_instancia(ModuloCompartilhado modulo, std::unique_ptr<InstanciaVst> instancia) {
  auto* p = new InstanciaCompartilhada{std::move(modulo), std::move(instancia), {}};
  return RefDeInstancia(p, descartar);
}

RefDeInstancia MapaCompartilhado::achar(std::string_view id) {
  // The reference is copied while the lock is held, so the caller's instance outlives a removal
  // from the map that comes right after. An unknown id gives null.
  std::lock_guard l(m);
  auto it = mapa.find(id);
  return it == mapa.end() ? nullptr : it->second;
}

// ---- output ----

namespace {
std::mutex g_m_saida;
std::atomic<int> g_saida{STDOUT_FILENO};
}

void definir_saida_de_controle(int fd) { g_saida.store(fd); }

void escrever_linha(const Json& valor) {
  std::string linha = json::escrever(json::normalizar(valor));
  linha.push_back('\n');
  // Held for the whole loop, since a line may take several writes and another thread's line must
  // not land between them. If 60 of 100 bytes go out, p advances by 60 and 40 remain for the next
  // pass.
  std::lock_guard l(g_m_saida);
  const char* p = linha.data();
  std::size_t resta = linha.size();
  while (resta > 0) {
    const ssize_t n = ::write(g_saida.load(), p, resta);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the line is lost, serving goes on
    p += n;
    resta -= static_cast<std::size_t>(n);
  }
}

// ---- state ----

EstadoDoServidor estado_do_servidor(double taxa) {
  EstadoDoServidor e;
  // Shared ownership because the audio thread keeps its own copy of this pointer, which may
  // outlive the state.
  e.compartilhadas = std::make_shared<MapaCompartilhado>();
  e.taxa = taxa;
  e.pastas_permitidas = pastas_vst3();
  e.escrever = escrever_linha;
  return e;
}

std::vector<std::string> janelas_fechadas(const std::map<std::string, JanelaAberta>& janelas) {
  // Only ids are collected: the caller erases from the same map as it closes each window, which
  // would invalidate an iteration over it.
  std::vector<std::string> ids;
  for (const auto& [id, j] : janelas)
    if (!janela_visivel(j.janela)) ids.push_back(id);
  return ids;
}

namespace {

// The pointer refers into `objeto` and lasts only as long as that value is unchanged. A key whose
// value is JSON null still gives a non-null pointer; null means no such key or not an object.
const Json* membro(const Json& objeto, std::string_view chave) {
  if (!objeto.is_object()) return nullptr;
  auto it = objeto.find(std::string(chave));
  return it == objeto.end() ? nullptr : &*it;
}

std::string texto_ou_vazio(const Json& objeto, std::string_view chave) {
  const Json* v = membro(objeto, chave);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

void fechar_janela_do_id(EstadoDoServidor& estado, const std::string& id) {
  auto it = estado.janelas.find(id);
  if (it == estado.janelas.end()) return;
  JanelaAberta j = std::move(it->second);
  estado.janelas.erase(it);
  fechar_editor(std::move(j));
}

// Settling: rounds of a few silent blocks. Many plug-ins apply a restored or edited latency
// only when activated or at their next block, and then ask for the restart from a thread of
// their own a moment later; a round with no change and no request within QUIETO counts as
// settled. The limit bounds a plug-in whose latency never stops changing.
constexpr std::uint32_t QUADROS_DO_ASSENTAMENTO = 512;
// A round is 4 × 512 = 2048 frames, about 43 ms of audio at 48000 Hz, though it is processed
// without pacing.
constexpr int BLOCOS_POR_RODADA = 4;
constexpr auto QUIETO = std::chrono::milliseconds(50);
// Checked only between rounds, so a settling can run past it by the length of a round and a
// restart.
constexpr auto LIMITE_DO_ASSENTAMENTO = std::chrono::milliseconds(1000);

std::uint32_t latencia_informada(InstanciaCompartilhada& c) {
  // Takes the lock itself; a caller already holding it would deadlock, as the mutex is not
  // recursive.
  std::lock_guard l(c.trava);
  return c.instancia->processador->getLatencySamples();
}

// `reativar`: a state was just applied, which such plug-ins take in at their activation.
void assentar(InstanciaCompartilhada& c, ManipuladorDeEdicao& m, bool reativar) {
  InstanciaVst& inst = *c.instancia;
  const auto limite = std::chrono::steady_clock::now() + LIMITE_DO_ASSENTAMENTO;
  auto reiniciar = [&] {
    std::lock_guard l(c.trava);
    reiniciar_por_latencia(inst);
  };
  if (reativar) reiniciar();
  MemoriaDaConexao memoria;
  for (;;) {
    for (int k = 0; k < BLOCOS_POR_RODADA; ++k) {
      // Refilled for every block, so each starts from silence whatever the previous call left in
      // the buffers.
      memoria.esquerda.assign(QUADROS_DO_ASSENTAMENTO, 0.0f);
      memoria.direita.assign(QUADROS_DO_ASSENTAMENTO, 0.0f);
      {
        // Held for one block at a time and free again before the controller runs below.
        std::lock_guard l(c.trava);
        processar_estereo(c, memoria, QUADROS_DO_ASSENTAMENTO);
      }
      // A controller asks for the restart from the output values it is handed.
      passar_saidas_ao_controlador(inst);
    }
    // Taken before the restart, so a request that arrives during it stays set for the next round.
    const bool pedido = (m.pedidos_de_reinicio.exchange(0) & static_cast<std::uint32_t>(vst3::kLatencyChanged)) != 0;
    const auto agora = std::chrono::steady_clock::now();
    // Either sign is enough: a plug-in may ask without its number having changed yet, or change
    // the number without asking. The restart is followed by another round, since activation can
    // change the latency again.
    if (pedido || latencia_informada(c) != inst.latencia) {
      reiniciar();
      if (agora >= limite) return;
      continue;
    }
    if (agora >= limite) return;
    // Rounded up so that a remainder of 0.4 ms waits 1 ms instead of 0. With 10 ms left the wait
    // is min(50, 10) = 10 ms. No request in that time ends the settling.
    const auto resta = std::chrono::ceil<std::chrono::milliseconds>(limite - agora);
    if (!m.esperar_pedido_de_latencia(std::min<std::chrono::milliseconds>(QUIETO, resta))) return;
  }
}

// Something that may change the instance's latency or ask for its restart is waiting: a
// restart request, a latency the plug-in reports and the host has not restarted for, or edits
// that its next block takes in.
bool algo_pendente(EntradaDeInstancia& e) {
  // Only a look, not an exchange: assentar has to find the request still set.
  if (e.manipulador->pedidos_de_reinicio.load() & static_cast<std::uint32_t>(vst3::kLatencyChanged)) return true;
  InstanciaCompartilhada& c = *e.compartilhada;
  {
    // Released before trava is taken, so the two locks are not nested here.
    std::lock_guard l(c.instancia->edicoes_pendentes->m);
    if (!c.instancia->edicoes_pendentes->lista.empty()) return true;
  }
  std::lock_guard l(c.trava);
  return c.instancia->processador->getLatencySamples() != c.instancia->latencia;
}

}  // namespace

// Two digits make a byte: "0aff" gives 0 × 16 + 10 = 10 and 15 × 16 + 15 = 255. An odd length or a
// bad digit rejects the whole text, while empty input gives an empty string, not nullopt.
std::optional<std::string> ler_estado_hex(std::string_view d) {
  if (d.size() % 2 != 0) return std::nullopt;
  std::string bytes;
  bytes.reserve(d.size() / 2);
  for (std::size_t i = 0; i < d.size(); i += 2) {
    const int a = valor_hex(d[i]), b = valor_hex(d[i + 1]);
    if (a < 0 || b < 0) return std::nullopt;
    bytes.push_back(static_cast<char>(a * 16 + b));
  }
  return bytes;
}

std::string texto_do_estado(const EstadoSalvo& e) {
  return "c:" + para_hex(e.componente) + ";e:" + para_hex(e.controlador);
}

// For "c:0a;e:" the component is one byte and the controller is present but empty; for "c:0a" the
// controller is nullopt. Pieces with other prefixes are skipped, and a repeated prefix keeps its
// last piece.
PartesDoEstado ler_texto_do_estado(std::string_view texto) {
  PartesDoEstado p;
  std::size_t inicio = 0;
  // Equality is allowed for a text that ends in ';': the last piece is then empty and the size
  // test skips it.
  while (inicio <= texto.size()) {
    const auto fim = texto.find(';', inicio);
    const std::string_view peca = texto.substr(inicio, fim == std::string_view::npos ? std::string_view::npos : fim - inicio);
    if (peca.size() >= 2) {
      if (peca.starts_with("c:")) p.componente = ler_estado_hex(peca.substr(2));
      else if (peca.starts_with("e:")) p.controlador = ler_estado_hex(peca.substr(2));
    }
    if (fim == std::string_view::npos) break;
    inicio = fim + 1;
  }
  return p;
}

void retirar_instancia(EstadoDoServidor& estado, const std::string& id) {
  {
    // Out of the shared map first, so no new lookup finds it. An audio thread that already holds a
    // reference keeps the instance alive past this function.
    std::lock_guard l(estado.compartilhadas->m);
    estado.compartilhadas->mapa.erase(id);
  }
  auto it = estado.instancias.find(id);
  if (it == estado.instancias.end()) return;
  EntradaDeInstancia entrada = std::move(it->second);
  estado.instancias.erase(it);
  // The controller is told to let go of the handler while both are still held here.
  if (entrada.controlador) entrada.controlador->setComponentHandler(nullptr);
  // Our controller reference goes before the component's teardown, as the instance's own does.
  entrada.controlador.reset();
  entrada.manipulador.reset();
  // If this is the last reference the teardown happens right here; otherwise descartar handles it
  // when the other holder lets go.
  entrada.compartilhada.reset();
}

void remover_instancia(EstadoDoServidor& estado, const std::string& id) {
  // The editor was opened on the entry's controller pointer, so it closes before that reference is
  // released.
  fechar_janela_do_id(estado, id);
  retirar_instancia(estado, id);
}

Resultado<Json> comando_criar(EstadoDoServidor& estado, const std::string& id, const std::string& bundle,
                              std::optional<std::uint64_t> classe, const std::optional<std::string>& estado_texto) {
  // The old instance of this id goes before anything is checked, so a failed creation leaves the
  // id with no instance. Its window must already be closed, which executar_comando does.
  retirar_instancia(estado, id);
  if (!bundle_permitido(bundle, estado.pastas_permitidas))
    return falha("o bundle não está numa pasta de plugins VST3");
  const fs::path chave{bundle};
  // A loaded module stays in this map when its instances go, so a later creation with the same
  // path reuses it.
  auto it = estado.modulos.find(chave);
  if (it == estado.modulos.end()) {
    QZ_TENTAR(auto modulo, carregar_modulo(bundle));
    it = estado.modulos.emplace(chave, std::move(modulo)).first;
  }
  ModuloCompartilhado modulo = it->second;
  const auto audio = classes_de_audio(listar_classes(*modulo));
  // Counts audio classes only, from 0: a module with three classes of which one is audio accepts
  // just index 0.
  const std::uint64_t indice = classe.value_or(0);
  if (indice >= audio.size()) return falha("o plugin não tem essa classe de áudio");
  const ClasseDoModulo& escolhida = audio[static_cast<std::size_t>(indice)];

  QZ_TENTAR(auto instancia, criar_instancia(modulo, escolhida, estado.taxa, 4096, false));
  Ref<ManipuladorDeEdicao> manipulador = instalar_manipulador(*instancia);
  // Copied out, like the channel counts, before `instancia` is moved from below.
  Ref<vst3::IEditController> controlador = instancia->controlador;
  const std::size_t entradas = instancia->canais_de_entrada, saidas = instancia->canais_de_saida;

  RefDeInstancia compartilhada = compartilhar_instancia(modulo, std::move(instancia));
  if (estado_texto) {
    const PartesDoEstado partes = ler_texto_do_estado(*estado_texto);
    restaurar_estado(*compartilhada->instancia, partes.componente, partes.controlador, &compartilhada->trava);
  }
  // Before any audio thread sees it: the reply gives the latency the audio will have, and no
  // restart the plug-in asks for now comes to clear it in the middle of the first render.
  assentar(*compartilhada, *manipulador, estado_texto.has_value());
  const std::uint32_t latencia = compartilhada->instancia->latencia;
  {
    std::lock_guard l(estado.compartilhadas->m);
    estado.compartilhadas->mapa[id] = compartilhada;
  }
  EntradaDeInstancia entrada;
  entrada.compartilhada = std::move(compartilhada);
  entrada.manipulador = std::move(manipulador);
  entrada.controlador = std::move(controlador);
  estado.instancias[id] = std::move(entrada);
  return Json{{"entradas", entradas}, {"latencia", latencia}, {"nome", escolhida.nome}, {"saidas", saidas}};
}

Resultado<Json> comando_estado(EstadoDoServidor& estado, const std::string& id) {
  auto it = estado.instancias.find(id);
  if (it == estado.instancias.end()) return falha("plugin não carregado");
  auto& c = *it->second.compartilhada;
  const EstadoSalvo salvo = salvar_estado(*c.instancia, &c.trava);
  return Json{{"estado", texto_do_estado(salvo)}};
}

Resultado<Json> comando_renderizar(EstadoDoServidor& estado, const std::string& id, bool ligado) {
  auto it = estado.instancias.find(id);
  if (!ligado) {
    // The test keeps the unsigned count from wrapping below zero. Ending a render of an unknown id
    // is not an error, and two starts need two ends before the tick restarts the instance again.
    if (it != estado.instancias.end() && it->second.renders > 0) --it->second.renders;
    return Json::object();
  }
  if (it == estado.instancias.end()) return falha("plugin não carregado");
  EntradaDeInstancia& e = it->second;
  ++e.renders;
  // Held from here on: a request that comes during the settling is still done in it, one that
  // comes later waits for the render's end.
  InstanciaCompartilhada& c = *e.compartilhada;
  const std::uint32_t antes = c.instancia->latencia;
  // Comes before algo_pendente, because handing over the output values can itself raise the
  // restart request it looks for.
  passar_saidas_ao_controlador(*c.instancia);
  if (algo_pendente(e)) assentar(c, *e.manipulador, false);
  const std::uint32_t latencia = c.instancia->latencia;
  if (latencia != antes) estado.escrever(Json{{"evento", "latencia"}, {"inst", id}, {"latencia", latencia}});
  return Json{{"latencia", latencia}};
}

Resultado<Json> executar_comando(EstadoDoServidor& estado, const Json& pedido) {
  const std::string id = texto_ou_vazio(pedido, "inst");
  const Json* cmd = membro(pedido, "cmd");
  const std::string nome = cmd && cmd->is_string() ? cmd->get<std::string>() : std::string();

  if (nome == "ping") return Json::object();
  // Which instances the audio connections are inside the process call of, and for how long.
  if (nome == "processando") return Json{{"processando", em_processo()}};

  if (nome == "criar") {
    const Json* bundle = membro(pedido, "bundle");
    if (!bundle || !bundle->is_string()) return falha("falta o bundle");
    fechar_janela_do_id(estado, id);
    std::optional<std::uint64_t> classe;
    // A value of the wrong type counts as absent: -1 or "1" leaves the class unset, and
    // comando_criar then takes index 0.
    if (const Json* c = membro(pedido, "classe"); c && c->is_number_unsigned()) classe = c->get<std::uint64_t>();
    std::optional<std::string> texto;
    if (const Json* e = membro(pedido, "estado"); e && e->is_string()) texto = e->get<std::string>();
    return comando_criar(estado, id, bundle->get<std::string>(), classe, texto);
  }

  if (nome == "abrir") {
    const Json* t = membro(pedido, "titulo");
    const std::string titulo = t && t->is_string() ? t->get<std::string>() : std::string("DO Revera");
    BarraDoHost barra = ler_barra(pedido, titulo);
    auto it = estado.instancias.find(id);
    if (it == estado.instancias.end()) return falha("plugin não carregado");
    // An id has at most one window, so a second "abrir" goes to the one already open.
    if (auto j = estado.janelas.find(id); j != estado.janelas.end()) {
      reabrir_janela(j->second, barra);
      return Json::object();
    }
    QZ_TENTAR(JanelaAberta janela, abrir_janela(id, it->second.controlador.get(), titulo, std::move(barra)));
    mostrar_janela(janela.janela);
    estado.janelas[id] = std::move(janela);
    return Json::object();
  }

  if (nome == "barra") {
    auto j = estado.janelas.find(id);
    if (j != estado.janelas.end()) {
      // Absent fields go on as nullopt, distinct from an empty list or false. With no open window
      // the request does nothing and still succeeds.
      std::optional<std::vector<OpcaoDaBarra>> opcoes;
      if (const Json* o = membro(pedido, "opcoes")) opcoes = ler_opcoes(*o);
      std::optional<bool> ligado;
      if (const Json* l = membro(pedido, "ligado"); l && l->is_boolean()) ligado = l->get<bool>();
      atualizar_barra(j->second.janela, ligado, std::move(opcoes));
    }
    return Json::object();
  }

  if (nome == "fechar") {
    fechar_janela_do_id(estado, id);
    return Json::object();
  }

  if (nome == "estado") return comando_estado(estado, id);

  if (nome == "renderizar") {
    const Json* l = membro(pedido, "ligado");
    if (!l || !l->is_boolean()) return falha("falta o ligado");
    return comando_renderizar(estado, id, l->get<bool>());
  }

  if (nome == "remover") {
    remover_instancia(estado, id);
    return Json::object();
  }

  return falha("comando desconhecido");
}

Json tratar_pedido(EstadoDoServidor& estado, const Json& pedido_bruto) {
  // A repeated key counts once, its last value.
  const Json pedido = pedido_bruto.is_object() ? json::normalizar(pedido_bruto) : Json::object();
  // Echoed in success and error replies alike so the client can match them; null if the request
  // had none. A request that is not an object ends up here as {} and gets the unknown-command
  // error.
  const Json* pn = membro(pedido, "n");
  const Json n = pn ? *pn : Json(nullptr);
  auto r = executar_comando(estado, pedido);
  if (!r) return Json{{"erro", r.error()}, {"n", n}, {"ok", false}};
  Json resposta = r->is_object() ? std::move(*r) : Json::object();
  resposta["n"] = n;
  resposta["ok"] = true;
  return resposta;
}

void tique_ocioso(EstadoDoServidor& estado) {
  const auto agora = relogio().agora();
  for (auto& [id, entrada] : estado.instancias) {
    // Each change of the count restarts the timer: with edits seen at 0 and 100 ms, "mudo" goes
    // out at the first tick past 500 ms. The reset then limits it to one event per burst.
    const std::uint32_t edicoes = entrada.manipulador->edicoes.load();
    if (edicoes != entrada.edicoes_vistas) {
      entrada.edicoes_vistas = edicoes;
      entrada.desde_a_ultima_edicao = agora;
    } else if (entrada.desde_a_ultima_edicao && agora - *entrada.desde_a_ultima_edicao > std::chrono::milliseconds(400)) {
      entrada.desde_a_ultima_edicao.reset();
      estado.escrever(Json{{"evento", "mudo"}, {"inst", id}});
    }

    // Output parameter values first: a controller asks for a latency restart from there.
    passar_saidas_ao_controlador(*entrada.compartilhada->instancia);
    if (entrada.renders > 0) continue;  // its requests wait for the render's end
    // Exchanged only after the render check; doing it earlier would lose the request of a held
    // instance.
    const std::uint32_t pedidos = entrada.manipulador->pedidos_de_reinicio.exchange(0);
    if (pedidos & static_cast<std::uint32_t>(vst3::kLatencyChanged)) {
      auto& c = *entrada.compartilhada;
      std::uint32_t antes, depois;
      {
        // Covers the restart and the latency read before it, and ends before the event is written,
        // so a slow reader of the output does not hold up processing.
        std::lock_guard l(c.trava);
        antes = c.instancia->latencia;
        depois = reiniciar_por_latencia(*c.instancia);
      }
      if (depois != antes) estado.escrever(Json{{"evento", "latencia"}, {"inst", id}, {"latencia", depois}});
    }
  }
}

}  // namespace qz::plugins
