/*
 * Runs one console session on its own thread and gives callers a handle to write through. The two
 * sides share three objects: the command queue, the ready flag and the locked mirror of the
 * console's keys. A write is translated and stored in the mirror on the caller's thread, then
 * queued; the loop sends it and reads the mirror back to report the change. A pass of the loop
 * drains the queue, keeps the link alive, reads one frame, reports what changed and then judges
 * synchronisation and silence. The loop must be started with iniciar, which sets the clocks the
 * passes compare against, and ends when turno returns false.
 */
#include "mesas/ui/ui.hpp"

#include <cstdlib>

#include "mesas/cadencia_de_teste.hpp"
#include "mesas/ui/ui_capacidades.hpp"
#include "mesas/ui/ui_leitor.hpp"
#include "mesas/ui/ui_traducao.hpp"
#include "qz-comum/json.hpp"
#include "qz-comum/log.hpp"
#include "qz-comum/threads.hpp"
#include "qz-comum/utf8.hpp"

namespace qz::mesas {

using namespace std::chrono_literals;
using EL = EstadoDaLigacao;

namespace {
constexpr std::string_view PREFIXO = "3:::";
}

// The values are positional and follow the field order of CadenciaUi, so reordering that struct
// changes the timings.
CadenciaUi cadencia_ui() { return CadenciaUi{4s, 1s, 300ms, 6s, 3s, 8s, 50ms}; }

// ---- the loop ----

EstadoDaSessaoUi preparar_estado_ui(std::unique_ptr<TransporteUi> conexao, std::string host, CadenciaUi cadencia,
                                    std::shared_ptr<FilaDeComandosUi> comandos,
                                    std::shared_ptr<std::atomic<bool>> pronta, EstadoUiCompartilhado estado,
                                    plataforma::Canal canal) {
  EstadoDaSessaoUi s;
  s.conexao = std::move(conexao);
  s.host = std::move(host);
  s.cadencia = cadencia;
  s.comandos = std::move(comandos);
  s.pronta = std::move(pronta);
  s.estado = std::move(estado);
  s.canal = std::move(canal);
  return s;
}

void LacoUi::evento(EventoMesa e) { enviar_evento_mesa_e_esquecer(s_.canal, e); }

// Called at the start, before any firmware or model line has been read, and again from
// tratar_mensagem once one of them changes what is known.
void LacoUi::identidade_e_capacidades() {
  evento({EventoMesa::Identidade{identidade_ui(s_.host, s_.firmware, *s_.estado)}});
  evento({capacidades_ui(*s_.estado)});
}

// Reports a real change once; repeating the current state does nothing. The ready flag becomes
// true for any state but perdida, so this serves only ao_vivo, atrasada and perdida: conectando,
// sincronizando and desconectada are set by hand elsewhere, with the flag false.
void LacoUi::mudar_ligacao_ui(EL e) {
  if (e == s_.ligacao) return;
  if (e == EL::perdida && !s_.guardadas.empty())
    diagnostico("[mesa-ui] {}: {} escritas não chegaram à mesa", s_.host, s_.guardadas.tirar().size());
  s_.ligacao = e;
  s_.pronta->store(e != EL::perdida);
  evento({EventoMesa::Status{e}});
}

// False stands both for a missing connection and for a failed send.
bool LacoUi::enviar_quadro(std::string_view corpo) {
  std::string quadro;
  quadro.reserve(PREFIXO.size() + corpo.size());
  quadro.append(PREFIXO).append(corpo);
  return s_.conexao && s_.conexao->enviar(quadro).has_value();
}

void LacoUi::mandar_pendentes() {
  if (s_.mudancas_pendentes.empty()) return;
  evento({EventoMesa::Mudancas{std::move(s_.mudancas_pendentes)}});
  // A moved-from vector has an unspecified content, so it is emptied explicitly before it is used
  // again.
  s_.mudancas_pendentes.clear();
}

void LacoUi::filtrar(ListaDeMudancas l) { filtrar_mudancas_ui(std::move(l), s_.reportados, s_.mudancas_pendentes); }

void LacoUi::mandar_biblioteca(MudancaNeutra m, bool inteira) {
  if (inteira) {
    s_.biblioteca_na_pagina = true;
    filtrar({std::move(m)});
    return;
  }
  // A share is no value of the path to compare the next one with.
  s_.reportados.erase(m.caminho);
  s_.mudancas_pendentes.push_back(std::move(m));
}

void LacoUi::iniciar() {
  s_.ligacao = EL::conectando;
  evento({EventoMesa::Status{EL::conectando}});
  identidade_e_capacidades();
  (void)enviar_quadro("ALIVE");
  (void)enviar_quadro("MEDIA_GET_PLISTS");
  // Set directly because mudar_ligacao_ui would raise the ready flag, and writes must be refused
  // until the mirror is filled.
  s_.ligacao = EL::sincronizando;
  s_.pronta->store(false);
  evento({EventoMesa::Status{EL::sincronizando}});
  const auto agora = relogio().agora();
  // The three marks start equal, so a console that says nothing is still timed from here.
  s_.inicio_da_sincronia = s_.ultima_recepcao = s_.ultima_linha_de_estado = agora;
  s_.proximo_alive = agora + s_.cadencia.intervalo_alive;
  // Set one interval back so the first VU2 line passes the throttle: with 50ms, the elapsed time
  // is already 50ms, which is not below the limit.
  s_.ultimo_vu2 = agora - s_.cadencia.intervalo_de_medidores;
}

// Clearing rta stops the analyser lines from being passed on as meters; clearing the saved value
// lets the next selection save the console's source afresh.
void LacoUi::restaurar_rta_ui() {
  s_.rta.reset();
  if (s_.rta_salvo) {
    (void)enviar_quadro("SETS^var.rta^" + *s_.rta_salvo);
    s_.rta_salvo.reset();
  }
}

// The console's analyser source has to go back before the connection closes. The final state is
// set by hand, since mudar_ligacao_ui would leave the ready flag true for it.
void LacoUi::fechamento() {
  restaurar_rta_ui();
  if (s_.conexao) s_.conexao->fechar();
  s_.pronta->store(false);
  s_.ligacao = EL::desconectada;
  evento({EventoMesa::Status{EL::desconectada}});
}

// A session that had already closed in order keeps desconectada. The flag is lowered again here
// because mudar_ligacao_ui returns early when the link is already lost.
void LacoUi::falhou() {
  s_.mudancas_pendentes.clear();
  if (s_.ligacao != EL::desconectada) mudar_ligacao_ui(EL::perdida);
  s_.pronta->store(false);
}

// Stops at the first failure; the writes ahead of it have already gone out and are not taken back.
bool LacoUi::mandar_escritas(const std::vector<EscritaUi>& escritas) {
  for (const auto& w : escritas) {
    if (!enviar_quadro(texto_da_escrita_ui(w))) {
      if (s_.ligacao != EL::perdida) {
        s_.ligacao = EL::perdida;
        s_.pronta->store(false);
        evento({EventoMesa::Status{EL::perdida}});
      }
      s_.mudancas_pendentes.clear();
      return false;
    }
  }
  return true;
}

// Sent or held, the writes are already in the mirror, put there by escrever_ui. Reading each key
// back reports the new value even while the link is late.
bool LacoUi::enviar_escritas(const std::vector<EscritaUi>& escritas) {
  // The console hears nothing now: the writes wait for it (the newest per key).
  if (s_.ligacao == EL::atrasada) {
    for (const auto& w : escritas) s_.guardadas.guardar(w.chave, w);
  } else if (!mandar_escritas(escritas)) {
    return false;
  }
  ListaDeMudancas mudancas;
  if (auto g = s_.estado->travar())
    for (const auto& w : escritas) {
      auto l = ler_estado_ui(**g, w.chave);
      mudancas.insert(mudancas.end(), std::make_move_iterator(l.begin()), std::make_move_iterator(l.end()));
    }
  filtrar(std::move(mudancas));
  return true;
}

void LacoUi::selecionar_rta(const std::string& fonte) {
  if (s_.rta == fonte) return;
  // Saved on the first selection only. Going from i.2 to i.4 must not save i.2, which is the
  // driver's own choice; rta_salvo is filled even when the mirror has no var.rta, so this test
  // stays false until the restore.
  if (!s_.rta_salvo) {
    auto g = s_.estado->travar();
    std::optional<std::string> atual;
    if (g) atual = texto_do_estado_ui(**g, "var.rta");
    s_.rta_salvo = atual.value_or(std::string());
  }
  (void)enviar_quadro("SETS^var.rta^" + fonte);
  s_.rta = fonte;
}

// Firmware goes to the session, the model to its own field of the mirror, and the rest to the key
// table. Only the last kind adds to chaves; the first two ask for a full reload instead.
void LacoUi::definir(const LinhaUi::Definir& d, std::vector<std::string>& chaves, bool& recarregar) {
  // Stamped before any check, so even a line rejected below restarts the quiet period that
  // synchronisation waits for.
  s_.ultima_linha_de_estado = relogio().agora();
  if (d.chave == "firmware") {
    s_.firmware = d.valor;
    recarregar = true;
    return;
  }
  auto g = s_.estado->travar();
  if (!g) return;
  EstadoUi& e = **g;
  if (d.chave == "model") {
    // Trimmed only when it is valid UTF-8, otherwise taken as it came. Only ASCII letters are
    // lowered: "Ui24R" becomes "ui24r".
    std::string codigo(utf8::valido(d.valor) ? utf8::aparar(d.valor) : std::string_view(d.valor));
    for (char& c : codigo)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // An unknown code leaves the previous model in place, and a repeated one does not trigger
    // another reload.
    if (contagens_do_modelo_ui(codigo) && e.modelo != codigo) {
      e.modelo = std::move(codigo);
      recarregar = true;
    }
    return;
  }
  // A console cannot make the mirror grow without bound.
  if (d.chave.size() > MAIOR_CHAVE_UI || d.valor.size() > MAIOR_VALOR_UI) return;
  // Once the table is full, known keys still take new values; only new keys are turned away.
  auto it = e.valores.find(d.chave);
  if (it != e.valores.end()) it->second = d.valor;
  else if (e.valores.size() < MAIS_CHAVES_UI) e.valores.emplace(d.chave, d.valor);
  else return;
  chaves.push_back(d.chave);
}

// Works in two stages: the lines first update the mirror, then the touched keys are turned into
// changes under one lock. A key set twice in a message is therefore read with its last value.
void LacoUi::tratar_mensagem(std::string_view mensagem) {
  std::vector<std::string> chaves;
  bool recarregar = false;
  for (const auto linha : separar_linhas_ui(mensagem)) {
    LinhaUi l = classificar_linha_ui(linha);
    if (const auto* d = std::get_if<LinhaUi::Definir>(&l.v)) {
      definir(*d, chaves, recarregar);
    } else if (const auto* v = std::get_if<LinhaUi::Vu2>(&l.v)) {
      // Many a second: the throttle comes before the lock and the decoding.
      const auto agora = relogio().agora();
      if (agora - s_.ultimo_vu2 < s_.cadencia.intervalo_de_medidores) continue;
      std::optional<ContagensUi> c;
      if (auto g = s_.estado->travar()) c = contagens_do_estado_ui(std::move(*g));
      if (!c) continue;
      // Stamped only once the counts are there, so lines that could not be decoded do not use up
      // the interval.
      s_.ultimo_vu2 = agora;
      evento({EventoMesa::Medidores{ler_vu2_ui(v->dados, *c)}});
    } else if (const auto* r = std::get_if<LinhaUi::Rta>(&l.v)) {
      if (s_.rta) evento({EventoMesa::Medidores{ler_rta_ui(r->dados)}});
    } else if (const auto* m = std::get_if<LinhaUi::Midia>(&l.v)) {
      std::vector<std::string> nomes;
      std::optional<MudancaNeutra> biblioteca;
      const bool inteira = !s_.biblioteca_na_pagina;
      if (auto g = s_.estado->travar()) {
        nomes = atualizar_biblioteca_ui((*g)->biblioteca, m->midia);
        // Without counts the line only updates the mirror. The library flag stays false, so a
        // later reload can still report the library whole.
        if (contagens_ui(**g)) biblioteca = inteira ? mudanca_da_biblioteca_ui(**g) : mudanca_da_midia_ui(**g, m->midia);
      }
      if (biblioteca) mandar_biblioteca(std::move(*biblioteca), inteira);
      // Sent after the lock's scope has ended, so a slow connection does not hold up callers who
      // need the mirror.
      for (const auto& nome : nomes) (void)enviar_quadro("MEDIA_GET_PLIST_TRACKS^" + nome);
    }
  }
  ListaDeMudancas mudancas;
  if (auto g = s_.estado->travar()) {
    const EstadoUi& e = **g;
    auto juntar = [&](std::string_view chave) {
      auto l = ler_estado_ui(e, chave);
      mudancas.insert(mudancas.end(), std::make_move_iterator(l.begin()), std::make_move_iterator(l.end()));
    };
    if (!recarregar) {
      for (const auto& k : chaves) juntar(k);
    } else {
      // A new firmware or model makes the whole mirror be read again, not just the keys of this
      // message.
      for (const auto& [k, _] : e.valores) juntar(k);
      // The page already holding the library has been told every change of it.
      if (contagens_ui(e) && !s_.biblioteca_na_pagina) {
        mudancas.push_back(mudanca_da_biblioteca_ui(e));
        s_.biblioteca_na_pagina = true;
      }
    }
  }
  // These events leave at once, while filtrar only queues changes until the pass reports them, so
  // the page gets the capabilities ahead of the values.
  if (recarregar) identidade_e_capacidades();
  filtrar(std::move(mudancas));
}

// Takes the mirror as complete when each input and the master have their mix key: with entradas at
// 3, that is i.0.mix, i.1.mix, i.2.mix and m.mix.
bool LacoUi::sincronia_completa_ui() {
  auto g = s_.estado->travar();
  if (!g) return false;
  const EstadoUi& e = **g;
  const auto c = contagens_ui(e);
  if (!c) return false;
  for (std::uint32_t n = 0; n < c->entradas; ++n)
    if (!e.valores.contains(fmt::format("i.{}.mix", n))) return false;
  return e.valores.contains("m.mix");
}

bool LacoUi::turno() {
  // 1-2: the pass's changes start empty; then every queued command.
  s_.mudancas_pendentes.clear();
  for (;;) {
    ComandoUi c;
    const auto t = s_.comandos ? s_.comandos->tomar(c) : FilaDeComandosUi::Tomada::vazia;
    if (t == FilaDeComandosUi::Tomada::vazia) break;
    // A closed queue ends the session just as Parar does. Commands queued ahead of Parar have been
    // handled by then; those behind it are dropped.
    if (t == FilaDeComandosUi::Tomada::fechada || std::holds_alternative<ComandoUi::Parar>(c.v)) {
      fechamento();
      return false;
    }
    if (auto* e = std::get_if<ComandoUi::Enviar>(&c.v)) {
      if (!enviar_escritas(e->escritas)) return false;
    } else if (auto* r = std::get_if<ComandoUi::Rta>(&c.v)) {
      if (r->fonte) selecionar_rta(*r->fonte);
      else restaurar_rta_ui();
    }
  }
  const auto& cad = s_.cadencia;
  // 3: ALIVE.
  if (const auto agora = relogio().agora(); agora >= s_.proximo_alive) {
    if (!enviar_quadro("ALIVE")) {
      s_.mudancas_pendentes.clear();
      mudar_ligacao_ui(EL::perdida);
      return false;
    }
    // Counted from now, not from the missed due time, so a delayed pass is not followed by a burst
    // of ALIVE frames.
    s_.proximo_alive = agora + cad.intervalo_alive;
  }
  // 4: one frame, or the tick.
  auto l = s_.conexao ? s_.conexao->ler() : TransporteUi::Leitura{};
  switch (l.tipo) {
    case TransporteUi::Leitura::Tipo::texto:
      // Any text frame proves the console is there, even one without the expected prefix.
      s_.ultima_recepcao = relogio().agora();
      if (s_.ligacao == EL::atrasada) {
        mudar_ligacao_ui(EL::ao_vivo);
        // The held writes go out before the frame is handled; if one fails, the session ends with
        // the frame unprocessed.
        if (!mandar_escritas(s_.guardadas.tirar())) return false;
      }
      if (std::string_view(l.texto).starts_with(PREFIXO)) tratar_mensagem(std::string_view(l.texto).substr(PREFIXO.size()));
      break;
    case TransporteUi::Leitura::Tipo::fechada:
      // After an orderly close, the changes gathered from this pass's commands are still reported;
      // after a read error they are dropped.
      mandar_pendentes();
      mudar_ligacao_ui(EL::perdida);
      return false;
    case TransporteUi::Leitura::Tipo::erro:
      s_.mudancas_pendentes.clear();
      mudar_ligacao_ui(EL::perdida);
      return false;
    case TransporteUi::Leitura::Tipo::outra:
    case TransporteUi::Leitura::Tipo::nada: break;
  }
  // 5: the pass's changes.
  mandar_pendentes();
  // 6-8: synchronisation and silence, on one reading of the clock.
  const auto agora = relogio().agora();
  if (s_.ligacao == EL::sincronizando) {
    // The keys alone are not enough: state lines must also have paused. By default that means
    // 300ms of quiet, or 6s in all, after which missing keys are forgiven but an unknown model
    // still ends the session.
    const bool completa = sincronia_completa_ui() && agora - s_.ultima_linha_de_estado >= cad.quietude_de_sincronia;
    if (completa || agora - s_.inicio_da_sincronia >= cad.prazo_de_sincronia) {
      if (!modelo_conhecido_ui(*s_.estado)) {
        mudar_ligacao_ui(EL::perdida);
        return false;
      }
      mudar_ligacao_ui(EL::ao_vivo);
    }
  }
  if (agora - s_.ultima_recepcao > cad.perda) {
    mudar_ligacao_ui(EL::perdida);
    return false;
  }
  // Loss is tested first and in any state, lateness only from ao_vivo. By default, 3.5s of silence
  // makes the link late and 8.5s ends the session.
  if (s_.ligacao == EL::ao_vivo && agora - s_.ultima_recepcao > cad.atraso) mudar_ligacao_ui(EL::atrasada);
  return true;
}

void sessao_ui(EstadoDaSessaoUi s) {
  // Copied before the state is moved into the loop, because both are needed after the loop and its
  // connection are destroyed.
  auto comandos = s.comandos;
  auto pronta = s.pronta;
  {
    LacoUi laco(std::move(s));
    // An exception that escaped a std::thread's function would end the whole program.
    try {
      laco.iniciar();
      while (laco.turno()) {
      }
    } catch (const std::exception& e) {
      diagnostico("[mesa-ui] a sessão falhou: {}", e.what());
      laco.falhou();
    } catch (...) {
      diagnostico("[mesa-ui] a sessão falhou");
      laco.falhou();
    }
  }  // the connection closes with the loop's state
  // Writes from now on find the session gone.
  if (pronta) pronta->store(false);
  if (comandos) comandos->fechar_receptor();
}

// ---- the handle ----

ControleUi::ControleUi(std::shared_ptr<FilaDeComandosUi> c, std::shared_ptr<std::atomic<bool>> p,
                       EstadoUiCompartilhado e, std::thread l)
    : comandos(std::move(c)), pronta(std::move(p)), estado(std::move(e)), linha(std::move(l)) {}

ControleUi::~ControleUi() {
  if (comandos) {
    (void)comandos->enviar(ComandoUi{ComandoUi::Parar{}});
    comandos->soltar_remetente();
  }
  // Destroying a joinable std::thread terminates the program, so it is detached unless fechar_ui
  // has already joined it. The thread co-owns the queue, flag and mirror, which therefore outlive
  // this handle.
  if (linha && linha->joinable()) linha->detach();
}

CodigoDeEscrita ControleUi::escrever(const std::string& caminho, const ValorDaMesa& valor) {
  switch (escrever_ui(*this, caminho, valor)) {
    case 0: return CodigoDeEscrita::enfileirada;
    case 1: return CodigoDeEscrita::nao_enderecavel;
    default: return CodigoDeEscrita::sessao_encerrada;
  }
}

void ControleUi::fechar() { fechar_ui(*this); }

int enviar_comando_ui(ControleUi& c, ComandoUi comando) {
  return c.comandos && c.comandos->enviar(std::move(comando)) ? 0 : 2;
}

// "entrada/3" splits into the kind "entrada" and the number 3. No slash, the kind "dca" or a tail
// that is not a number gives nothing.
std::optional<std::string> fonte_rta_ui(std::string_view fonte, const ContagensUi& c) {
  const auto barra = fonte.find('/');
  if (barra == std::string_view::npos) return std::nullopt;
  const auto especie = fonte.substr(0, barra);
  if (especie == "dca") return std::nullopt;
  const auto n = ler_u32_ui(fonte.substr(barra + 1));
  if (!n) return std::nullopt;
  return prefixo_ui(especie, *n, c);
}

int escrever_ui(ControleUi& c, const std::string& caminho, const ValorDaMesa& valor) {
  if (caminho == "rta.ligar") {
    const auto* o = valor.objeto();
    const auto it = o ? o->find("fonte") : ValorDaMesa::Objeto::const_iterator{};
    // The order of the tests matters: without an object the iterator is a mere placeholder and
    // must not be compared or read.
    if (!o || it == o->end() || !std::holds_alternative<std::string>(it->second)) return 1;
    if (!c.pronta->load()) return 2;
    auto g = c.estado->travar();
    if (!g) return 1;
    const auto contagens = contagens_do_estado_ui(std::move(*g));
    if (!contagens) return 1;
    auto prefixo = fonte_rta_ui(std::get<std::string>(it->second), *contagens);
    if (!prefixo) return 1;
    return enviar_comando_ui(c, ComandoUi{ComandoUi::Rta{std::move(prefixo)}});
  }
  // Skips the ready check, so the source can also be given back while the session is not ready.
  if (caminho == "rta.desligar") return enviar_comando_ui(c, ComandoUi{ComandoUi::Rta{std::nullopt}});
  if (!analisar_caminho(caminho)) return 1;
  if (!c.pronta->load()) return 2;
  std::vector<EscritaUi> escritas;
  {
    auto g = c.estado->travar();
    if (!g) return 2;
    EstadoUi& e = **g;
    auto r = traduzir_ui(caminho, valor, e);
    if (!r) return 1;
    // A key the console never reported is not one it has: nothing is stored or sent.
    if (e.valores.empty()) return 1;
    // All keys are checked before any is stored: a value that translates to two keys, one of them
    // unknown, leaves the mirror untouched.
    for (const auto& w : *r)
      if (!e.valores.contains(w.chave)) return 1;
    // Stored before queueing, so the next write is translated against this value and the loop
    // finds it when it reports.
    for (const auto& w : *r)
      if (auto t = valor_guardado_da_escrita_ui(w)) e.valores.insert_or_assign(w.chave, std::move(*t));
    escritas = std::move(*r);
  }
  // A valid write that needs no key changed counts as accepted, with nothing to send.
  if (escritas.empty()) return 0;
  return enviar_comando_ui(c, ComandoUi{ComandoUi::Enviar{std::move(escritas)}});
}

// Waits for the thread, so it must not be called from it. A second call finds linha empty and
// returns without waiting.
void fechar_ui(ControleUi& c) {
  if (c.comandos) (void)c.comandos->enviar(ComandoUi{ComandoUi::Parar{}});
  if (c.linha) {
    if (c.linha->joinable()) c.linha->join();
    c.linha.reset();
  }
}

// ---- opening ----

ControleAberto abrir_ui_com_conexao(std::unique_ptr<TransporteUi> conexao, std::string host, CadenciaUi cadencia,
                                    plataforma::Canal canal) {
  auto comandos = std::make_shared<FilaDeComandosUi>();
  auto pronta = std::make_shared<std::atomic<bool>>(false);
  auto estado = std::make_shared<TravaDoEstadoUi>();
  try {
    // The state holds a unique_ptr and cannot be copied; behind a shared_ptr, the lambda that
    // carries it can be. The thread moves the state out, so the lambda may run only once.
    auto corpo = std::make_shared<EstadoDaSessaoUi>(
        preparar_estado_ui(std::move(conexao), std::move(host), cadencia, comandos, pronta, estado, std::move(canal)));
    std::thread t = iniciar_thread("mesa-ui", [corpo] { sessao_ui(std::move(*corpo)); });
    return std::make_unique<ControleUi>(comandos, pronta, estado, std::move(t));
  } catch (const std::system_error& e) {
    // std::system_error is what std::thread throws when no thread can be started; it becomes an
    // ordinary failure for the caller.
    return falha(e.what());
  }
}

ControleAberto abrir_ui(const std::string& host, std::uint16_t porta, CadenciaUi cadencia, plataforma::Canal canal) {
  auto conexao = conectar_ui(host, porta, cadencia.prazo_de_conexao);
  if (!conexao) return falha(std::move(conexao).error());
  return abrir_ui_com_conexao(std::move(*conexao), host, cadencia, std::move(canal));
}

ControleAberto abrir_ui_no_pool(const std::string& host, std::uint16_t porta, plataforma::Canal canal) {
  return abrir_ui(host, porta, cadencia_ui_do_ambiente().value_or(cadencia_ui()), std::move(canal));
}

// ---- test timings ----

std::optional<CadenciaUi> cadencia_ui_do_ambiente() {
  using C = CadenciaUi;
  // Pairs each JSON name with the field it sets. A duration added to CadenciaUi needs a row here
  // before test runs can change it.
  static constexpr CampoDeCadencia<C> CAMPOS[] = {
      {"prazoDeConexao", &C::prazo_de_conexao}, {"intervaloAlive", &C::intervalo_alive},
      {"quietude", &C::quietude_de_sincronia}, {"prazoDeSincronia", &C::prazo_de_sincronia}, {"atraso", &C::atraso},
      {"perda", &C::perda}, {"intervaloDeMedidores", &C::intervalo_de_medidores}};
  return cadencia_com_campos(VARIAVEL_DA_CADENCIA_UI, "[mesa-ui]", cadencia_ui(), CAMPOS);
}

}  // namespace qz::mesas
