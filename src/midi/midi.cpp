/*
 * Connects the page to MIDI controllers: it lists ports, opens a controller by its unique name,
 * and sends messages both ways. Incoming bytes go from the library's callback through a parser
 * into a bounded queue, which one batch thread per open input empties every 8 ms, thins out and
 * sends to the page as JSON. Outgoing messages are checked and written directly by the caller. A
 * watcher thread lists the ports every second, closes controllers whose port vanished and reports
 * changes. Open controllers sit in one registry, and they are taken out under its mutex but shut
 * down after it is released, because shutting down joins a thread. The last part saves command
 * maps without replacing existing files.
 */
#include "midi/midi.hpp"

#include <fcntl.h>
#include <locale.h>
#include <stdio.h>
#include <unistd.h>
#include <wctype.h>

#include <algorithm>
#include <atomic>
#include <array>
#include <bitset>
#include <condition_variable>
#include <optional>
#include <set>
#include <map>
#include <memory>
#include <system_error>
#include <thread>

#include "qz-comum/aleatorio.hpp"
#include "qz-comum/arquivos.hpp"
#include "qz-comum/erros.hpp"
#include "qz-comum/hex.hpp"
#include "qz-comum/log.hpp"
#include "qz-comum/pastas.hpp"
#include "qz-comum/relogio.hpp"
#include "qz-comum/threads.hpp"
#include "qz-comum/utf8.hpp"

namespace qz::midi {

namespace {

using namespace std::chrono_literals;

constexpr auto PERIODO_DO_LOTE = 8ms;
constexpr auto PERIODO_DA_VIGIA = 1s;
constexpr const char* CONEXAO_DE_ENTRADA = "QZ Control entrada";
constexpr const char* CONEXAO_DE_SAIDA = "QZ Control saída";

// Adds and stops at the 32-bit ceiling instead of wrapping: 0xFFFFFFFF plus 1 stays 0xFFFFFFFF, so
// a long run of losses can't show up as a small count.
std::uint32_t somar(std::uint32_t a, std::uint64_t b) {
  const std::uint64_t s = a + b;
  return s > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(s);
}

// Total length with the status byte included: 0xC5 gives 2, 0x90 gives 3. The parser handles 0xF0
// and 0xF4 to 0xFF before asking, so of the system messages only 0xF1 to 0xF3 get here.
std::size_t comprimento_do_status(std::uint8_t b) {
  if (b >= 0xC0 && b <= 0xDF) return 2;
  if (b == 0xF1 || b == 0xF3) return 2;
  return 3;
}

// ---- controllers ----

struct SaidaProtegida {
  // Held during a whole send, so that two callers can't use the port at once. The struct is
  // shared: a close during a send drops one reference, and the port closes when the sender drops
  // the last.
  std::mutex m;
  std::unique_ptr<SaidaAberta> saida;
};

// Wakes the batch thread at once when its controller closes.
struct ParadaDoLote {
  std::mutex m;
  std::condition_variable cv;
  bool pedida = false;
};

// Everything one open controller owns. Either connection may be absent, but not both, and the
// thread exists only with an input. A joinable thread must pass through encerrar before this is
// destroyed, since destroying a joinable std::thread ends the program.
struct ControladorMidi {
  std::shared_ptr<ParadaDoLote> parar;
  std::unique_ptr<EntradaAberta> conexao_de_entrada;
  std::shared_ptr<SaidaProtegida> conexao_de_saida;
  std::thread lote;  // joined when the controller closes
};

struct Registro {
  std::mutex m;
  std::map<std::string, ControladorMidi> controladores;
};

// Allocated once and never destroyed, so that threads still running at program exit don't reach a
// dead mutex or map.
Registro& controladores_midi() {
  static Registro* r = new Registro;
  return *r;
}

// Lets one opening run at a time, from closing the old controller to registering the new one.
// Closing doesn't take it, which is why an opening can call the close while holding it.
std::mutex& trava_de_abertura_midi() {
  static std::mutex* m = new std::mutex;
  return *m;
}

// Step 2 of closing, outside the registry's mutex: a send in progress holds its own reference.
void encerrar(ControladorMidi& c) {
  if (c.parar) {
    {
      // The flag changes under the mutex the batch thread waits with. Otherwise the change could
      // fall between its check and its wait, and the wake-up would be lost.
      std::lock_guard l(c.parar->m);
      c.parar->pedida = true;
    }
    c.parar->cv.notify_all();
  }
  // The input closes before the join, so it stops feeding the queue while the thread winds down.
  c.conexao_de_entrada.reset();
  c.conexao_de_saida.reset();
  // A controller with only an output has no batch thread, so there is nothing to wait for.
  if (!c.lote.joinable()) return;
  // Closed from its own batch thread (a shell handler run by its send): that thread ends by
  // itself on its next check.
  if (c.lote.get_id() == std::this_thread::get_id()) c.lote.detach();
  else c.lote.join();
}

void enviar_lotes_midi(const std::string& nome, const std::shared_ptr<FilaMidi>& fila, const plataforma::Canal& canal,
                       const std::shared_ptr<ParadaDoLote>& parar) {
  for (;;) {
    {
      std::unique_lock l(parar->m);
      // True means a stop was requested, and what is still queued is then left unsent. A timeout
      // gives false and leads to the next batch.
      if (relogio().esperar_por(parar->cv, l, PERIODO_DO_LOTE, [&] { return parar->pedida; })) return;
    }
    std::vector<Mensagem> tiradas;
    std::uint32_t d = 0;
    {
      std::lock_guard l(fila->m);
      // Nothing is sent for an idle period, but losses alone still produce a batch so that the
      // page learns of them.
      if (fila->mensagens.empty() && fila->descartadas == 0) continue;
      // Messages are moved out and the counter reset under one lock, so each loss is reported in a
      // single batch. Thinning, JSON and sending happen after unlocking and don't hold up the
      // input callback.
      tiradas.assign(std::make_move_iterator(fila->mensagens.begin()), std::make_move_iterator(fila->mensagens.end()));
      fila->mensagens.clear();
      d = fila->descartadas;
      fila->descartadas = 0;
    }
    auto e = enxugar_lote_midi(std::move(tiradas));
    canal.enviar(lote_em_json(LoteMidi{nome, std::move(e.mensagens), somar(d, e.descartadas)}));
  }
}

// ---- watcher ----

struct EstadoDaVigiaMidi {
  // Shared between the page's calls and the single watcher thread. The channel is the latest one
  // given, and forcar asks for one report even if the ports are unchanged.
  std::mutex m;
  std::optional<plataforma::Canal> canal;
  bool forcar = false;
  bool rodando = false;
};

EstadoDaVigiaMidi& vigia() {
  static EstadoDaVigiaMidi* e = new EstadoDaVigiaMidi;
  return *e;
}

void vigiar_portas_midi() {
  // Empty only in the first round, which therefore reports the list without comparing or closing
  // anything.
  std::optional<std::vector<PortaMidi>> anterior;
  for (;;) {
    // The probe object lives just for this listing. If it lasted as long as the thread, every
    // round would reuse the first answer about the JACK server.
    auto atual = [] {
      UmaSondagem sondagem;
      return listar_portas_midi();
    }();
    bool forcar;
    std::optional<plataforma::Canal> canal;
    {
      auto& v = vigia();
      std::lock_guard l(v.m);
      forcar = v.forcar;
      // Cleared in the same lock that reads it, so a request made after this point survives for
      // the next round.
      v.forcar = false;
      canal = v.canal;
    }
    bool enviar = true;
    if (anterior) {
      if (*anterior == atual) {
        enviar = forcar;
      } else {
        std::vector<ControladorMidi> fechados;
        {
          auto& r = controladores_midi();
          std::lock_guard l(r.m);
          for (const auto& velha : *anterior) {
            // A port stayed if its name is still listed and its id, when it had one, is the same.
            // Another device that takes over the name under a new id thus closes the old
            // controller. Ports with only an output carry no id and are compared by name alone.
            const bool ficou = std::any_of(atual.begin(), atual.end(), [&](const PortaMidi& p) {
              return p.nome == velha.nome && (!velha.id || p.id == velha.id);
            });
            if (ficou) continue;
            auto it = r.controladores.find(velha.nome);
            if (it == r.controladores.end()) continue;
            fechados.push_back(std::move(it->second));
            r.controladores.erase(it);
          }
        }
        // Outside the registry's mutex, because closing may wait for a batch thread whose send can
        // itself need the registry. It also comes before the report, so the page hears of the new
        // list once the old controllers are closed.
        for (auto& c : fechados) encerrar(c);
      }
    }
    if (enviar && canal) canal->enviar(portas_em_json(atual));
    anterior = std::move(atual);
    relogio().dormir(PERIODO_DA_VIGIA);
  }
}

// ---- command maps ----

bool letra_ou_numero(char32_t c) {
  // A fixed UTF-8 locale makes the answer independent of the process locale. If it can't be
  // created, only ASCII letters and digits pass.
  static locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (!utf8) return false;
  return iswalnum_l(static_cast<wint_t>(c), utf8) != 0;
}

// Writes `conteudo` under a new name in `pasta`: a temporary file created exclusively (never
// through a link), flushed, then moved onto the name only while the name is free. A name that
// is taken, also in the meantime, moves the choice on to the next number.
Resultado<std::string> gravar_sem_substituir(const std::filesystem::path& pasta, const std::string& base,
                                             std::string_view conteudo) {
  // Eight random bytes become 16 hex digits in the temporary name, so two saves of the same map
  // don't collide. The file sits in the target folder because a rename or hard link can't cross
  // file systems.
  std::array<std::uint8_t, 8> sorteio{};
  aleatorio().preencher(sorteio);
  const std::filesystem::path tmp = pasta / ("." + base + "." + para_hex(sorteio) + ".tmp");
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    diagnostico("[midi] sem arquivo temporário para o mapa de comandos: {}", texto_do_errno(errno));
    return falha("Não deu para salvar o arquivo.");
  }
  bool ok = true;
  for (std::size_t feito = 0; ok && feito < conteudo.size();) {
    const auto n = ::write(fd, conteudo.data() + feito, conteudo.size() - feito);
    // An interrupted write is repeated from the same offset, and a short one moves the offset by
    // what was written.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else feito += static_cast<std::size_t>(n);
  }
  // The content is flushed before the file gets its final name, so that name doesn't appear over
  // data that failed to reach the disk. A failing close counts as a failed save too.
  if (ok && ::fsync(fd) != 0) ok = false;
  if (::close(fd) != 0) ok = false;
  if (ok) {
    for (int n = 1; n <= 99; ++n) {
      // The first choice is "base.qzmidi", then "base (2).qzmidi", up to 99. When all are taken
      // the save fails.
      const auto alvo = pasta / (n == 1 ? base + ".qzmidi" : base + " (" + std::to_string(n) + ").qzmidi");
      std::error_code e;
      // Looks at the name itself without following links, so a dangling link also counts as taken.
      // This is only a shortcut: the move below is what decides.
      if (std::filesystem::symlink_status(alvo, e).type() != std::filesystem::file_type::not_found) continue;
      if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, alvo.c_str(), RENAME_NOREPLACE) == 0) return alvo.string();
      if (errno == EEXIST) continue;
      // A file system without the no-replace move: a hard link is just as exclusive.
      if (errno == EINVAL && ::link(tmp.c_str(), alvo.c_str()) == 0) {
        ::unlink(tmp.c_str());
        return alvo.string();
      }
      // Here errno may come from the hard link, when another process took the name between the
      // check and the link.
      if (errno == EEXIST) continue;
      diagnostico("[midi] o mapa de comandos não pôde ser posto no lugar: {}", texto_do_errno(errno));
      break;
    }
  }
  ::unlink(tmp.c_str());
  return falha("Não deu para salvar o arquivo.");
}

}  // namespace

// ---- ports ----

std::vector<std::string> nomes_unicos_de_portas(const std::vector<std::string>& nomes) {
  // Starts with every original name, so a generated one can't clash with a name that comes later.
  // For "A", "A", "A (2)" the second "A" finds "A (2)" taken and becomes "A (3)", while the third
  // entry keeps its name.
  std::set<std::string> usados(nomes.begin(), nomes.end());
  std::map<std::string, std::size_t> contagem;
  std::vector<std::string> saida;
  saida.reserve(nomes.size());
  for (const auto& nome : nomes) {
    auto& c = contagem[nome];
    if (c == 0) {
      c = 1;
      saida.push_back(nome);
      continue;
    }
    std::size_t n = c + 1;
    auto candidato = [&] { return nome + " (" + std::to_string(n) + ")"; };
    while (usados.contains(candidato())) ++n;
    usados.insert(candidato());
    // Remembers the last number used, so the next duplicate starts searching after it.
    c = n;
    saida.push_back(candidato());
  }
  return saida;
}

std::vector<PortaComNome> portas_com_nomes_unicos(Direcao d) {
  std::vector<PortaDaBiblioteca> portas;
  // Ports without a name are dropped before numbering, so they take no number. The others keep the
  // library's index, which opening needs.
  for (auto& p : biblioteca().listar(d))
    if (p.nome) portas.push_back(std::move(p));
  std::vector<std::string> nomes;
  for (const auto& p : portas) nomes.push_back(*p.nome);
  auto unicos = nomes_unicos_de_portas(nomes);
  std::vector<PortaComNome> saida;
  for (std::size_t i = 0; i < portas.size(); ++i) saida.push_back({std::move(portas[i]), std::move(unicos[i])});
  return saida;
}

// Joins inputs and outputs of the same unique name into one entry. Names are unique within a
// direction, so an output matches at most one input. The id comes from the input side, and an
// entry with only an output has none.
std::vector<PortaMidi> listar_portas_midi() {
  std::vector<PortaMidi> lista;
  for (auto& p : portas_com_nomes_unicos(Direcao::entrada)) lista.push_back({p.nome, true, false, std::nullopt, p.porta.id});
  for (auto& p : portas_com_nomes_unicos(Direcao::saida)) {
    auto it = std::find_if(lista.begin(), lista.end(), [&](const PortaMidi& e) { return e.nome == p.nome; });
    if (it != lista.end()) it->saida = true;
    else lista.push_back({p.nome, false, true, std::nullopt, std::nullopt});
  }
  for (auto& e : lista) e.tipo = "usb";
  return lista;
}

Json portas_em_json(const std::vector<PortaMidi>& portas) {
  Json a = Json::array();
  for (const auto& p : portas) {
    Json o = Json::object();
    o["nome"] = p.nome;
    o["entrada"] = p.entrada;
    o["saida"] = p.saida;
    // Absent optional values leave the key out instead of writing null.
    if (p.tipo) o["tipo"] = *p.tipo;
    if (p.id) o["id"] = *p.id;
    a.push_back(std::move(o));
  }
  return a;
}

// ---- input stream ----

Lidas ler_bytes_midi(LeitorMidi& l, std::span<const std::uint8_t> bytes) {
  Lidas r;
  // The parser's state lives in the reader, so a message may be split across calls. Running status
  // is supported: 90 3C 40 3E 40 gives 90 3C 40 and 90 3E 40.
  auto descartar = [&] { r.descartadas = somar(r.descartadas, 1); };
  // Drops an unfinished message and counts it as one loss, however many bytes it had. With nothing
  // pending it counts nothing.
  auto abandonar = [&] {
    if (l.em_sysex || !l.buffer.empty()) descartar();
    l.buffer.clear();
    l.em_sysex = false;
    l.sysex_estourado = false;
  };
  for (const std::uint8_t b : bytes) {
    // Timing clock and active sensing arrive constantly, so they are skipped without counting as
    // losses.
    if (b == 0xF8 || b == 0xFE) continue;
    if (b == 0xF9 || b == 0xFD) {
      descartar();
      continue;
    }
    // Real-time bytes may fall inside another message, so they go out at once and leave the buffer
    // alone: 90 FA 3C 40 gives FA, then 90 3C 40.
    if (b == 0xFA || b == 0xFB || b == 0xFC || b == 0xFF) {
      r.mensagens.push_back({b});
      continue;
    }
    if (b == 0xF0) {
      abandonar();
      l.buffer = {0xF0};
      l.em_sysex = true;
      l.status_valido = false;
      continue;
    }
    if (b == 0xF7) {
      // An end byte with no SysEx open is a loss itself, on top of any message it cuts: 90 3C F7
      // counts two.
      if (!l.em_sysex) {
        abandonar();
        descartar();
      } else if (!l.sysex_estourado) {
        l.buffer.push_back(0xF7);
        r.mensagens.push_back(std::move(l.buffer));
        l.buffer.clear();
        l.em_sysex = false;
      } else {
        // An oversized SysEx counts as one loss, here at its end, or in abandonar if another
        // status cuts it.
        descartar();
        l.buffer.clear();
        l.em_sysex = false;
        l.sysex_estourado = false;
      }
      continue;
    }
    if (b >= 0x80) {
      abandonar();
      if (b == 0xF4 || b == 0xF5) {
        l.status_valido = false;
        descartar();
      } else if (b == 0xF6) {
        l.status_valido = false;
        r.mensagens.push_back({0xF6});
      } else {
        l.esperado = comprimento_do_status(b);
        // Only channel messages can be repeated by running status, so 0xF1 to 0xF3 switch it off.
        l.status_valido = b < 0xF0;
        l.status_corrente = b;
        l.buffer = {b};
      }
      continue;
    }
    if (l.em_sysex) {
      // Once the limit is passed the buffer is emptied and its size is small again, so the flag is
      // what keeps further bytes out. The swap releases the memory, which clear would keep.
      if (l.buffer.size() < MAIOR_SYSEX) {
        if (!l.sysex_estourado) l.buffer.push_back(b);
      } else if (!l.sysex_estourado) {
        l.sysex_estourado = true;
        Mensagem().swap(l.buffer);
      }
      continue;
    }
    if (!l.buffer.empty()) {
      l.buffer.push_back(b);
    } else if (l.status_valido) {
      // A data byte without a status starts a new message with the last channel status. The
      // expected length is set again from that status.
      l.buffer = {l.status_corrente, b};
      l.esperado = (l.status_corrente >= 0xC0 && l.status_corrente <= 0xDF) ? 2 : 3;
    } else {
      descartar();
      continue;
    }
    if (l.buffer.size() >= l.esperado) {
      r.mensagens.push_back(std::move(l.buffer));
      l.buffer.clear();
    }
  }
  return r;
}

void empilhar_mensagem_midi(FilaMidi& fila, Mensagem m) {
  // When the queue is full the oldest message gives way, so the newest state of the controls gets
  // through.
  while (fila.mensagens.size() >= VAGAS_DA_FILA_MIDI) {
    fila.mensagens.pop_front();
    fila.descartadas = somar(fila.descartadas, 1);
  }
  fila.mensagens.push_back(std::move(m));
}

void receber_midi(FilaMidi& fila, LeitorMidi& leitor, std::span<const std::uint8_t> bytes) {
  // Parsing happens before the lock, so the queue is held only for the insertion. The reader has
  // no lock of its own, and calls sharing one must not overlap.
  auto lidas = ler_bytes_midi(leitor, bytes);
  std::lock_guard l(fila.m);
  for (auto& m : lidas.mensagens) empilhar_mensagem_midi(fila, std::move(m));
  fila.descartadas = somar(fila.descartadas, lidas.descartadas);
}

// Thins a batch from the end backwards, so the latest value of each control survives, and keeps
// the order of what remains. Channel pressure and pitch bend always keep just the last one per
// status byte: E0 00 10, E0 00 20 leaves E0 00 20. These removals don't count as discarded.
Enxuto enxugar_lote_midi(std::vector<Mensagem> mensagens) {
  std::vector<bool> manter(mensagens.size(), true);
  std::bitset<32> visto_status;  // 0xD0..0xEF
  for (std::size_t i = mensagens.size(); i-- > 0;) {
    const auto& m = mensagens[i];
    if (m.empty() || m[0] < 0xD0 || m[0] > 0xEF) continue;
    const std::size_t k = m[0] - 0xD0;
    if (visto_status[k]) manter[i] = false;
    else visto_status[k] = true;
  }
  const auto restam = static_cast<std::size_t>(std::count(manter.begin(), manter.end(), true));
  Enxuto r;
  // Controllers are thinned only if more than 1024 messages are left, since a dropped repeat may
  // matter, and these drops are counted.
  if (restam > LOTE_SEM_ENXUGAR) {
    std::bitset<16 * 256> visto_cc;
    std::uint64_t cortadas = 0;
    for (std::size_t i = mensagens.size(); i-- > 0;) {
      if (!manter[i]) continue;
      const auto& m = mensagens[i];
      if (m.size() < 2 || m[0] < 0xB0 || m[0] > 0xBF) continue;
      // One slot per channel and controller: B1 07 falls in 1 * 256 + 7 = 263.
      const std::size_t k = (m[0] - 0xB0) * 256 + m[1];
      if (visto_cc[k]) {
        manter[i] = false;
        ++cortadas;
      } else {
        visto_cc[k] = true;
      }
    }
    r.descartadas = somar(0, cortadas);
  }
  for (std::size_t i = 0; i < mensagens.size(); ++i)
    if (manter[i]) r.mensagens.push_back(std::move(mensagens[i]));
  return r;
}

Json lote_em_json(const LoteMidi& l) {
  Json o = Json::object();
  o["nome"] = l.nome;
  Json ms = Json::array();
  for (const auto& m : l.mensagens) {
    Json a = Json::array();
    for (auto b : m) a.push_back(static_cast<unsigned>(b));
    ms.push_back(std::move(a));
  }
  o["mensagens"] = std::move(ms);
  o["descartadas"] = l.descartadas;
  return o;
}

// ---- controllers ----

Resultado<void> abrir_controlador_midi(const std::string& nome, plataforma::Canal canal) {
  UmaSondagem sondagem;  // the backends are asked once, before the opens' lock
  std::lock_guard abertura(trava_de_abertura_midi());
  // The old connection must go first, because a port already open may refuse a second opening.
  fechar_controlador_midi(nome);
  std::vector<std::string> razoes;
  auto fila = std::make_shared<FilaMidi>();

  std::unique_ptr<EntradaAberta> entrada;
  for (const auto& p : portas_com_nomes_unicos(Direcao::entrada)) {
    if (p.nome != nome) continue;
    // A fresh reader for each opening, so half a message from an earlier connection can't leak in.
    // The callback shares ownership of it and of the queue.
    auto leitor = std::make_shared<LeitorMidi>();
    auto r = biblioteca().abrir_entrada(p.porta, CONEXAO_DE_ENTRADA, [fila, leitor](std::span<const std::uint8_t> b) {
      receber_midi(*fila, *leitor, b);
    });
    if (r) entrada = std::move(*r);
    else razoes.push_back("entrada: " + r.error());
    break;
  }
  std::shared_ptr<SaidaProtegida> saida;
  for (const auto& p : portas_com_nomes_unicos(Direcao::saida)) {
    if (p.nome != nome) continue;
    auto r = biblioteca().abrir_saida(p.porta, CONEXAO_DE_SAIDA);
    if (r) {
      saida = std::make_shared<SaidaProtegida>();
      saida->saida = std::move(*r);
    } else {
      razoes.push_back("saída: " + r.error());
    }
    break;
  }
  // One working direction is enough, and the failure of the other is then not reported. No
  // recorded reason means no port has this name.
  if (!entrada && !saida) {
    if (razoes.empty()) return falha("O controlador \"" + nome + "\" não está ligado.");
    std::string juntas;
    for (const auto& r : razoes) juntas += (juntas.empty() ? "" : "; ") + r;
    return falha("Não deu para abrir o controlador \"" + nome + "\" (" + juntas + ").");
  }
  auto parar = std::make_shared<ParadaDoLote>();
  std::thread lote;
  // Without an input there is nothing to batch, so no thread starts.
  if (entrada) {
    try {
      lote = iniciar_thread("qz-midi-lote", [nome, fila, canal, parar] { enviar_lotes_midi(nome, fila, canal, parar); });
    } catch (const std::system_error& e) {
      entrada.reset();
      saida.reset();
      return falha("Não deu para abrir o controlador \"" + nome + "\" (" + e.what() + ").");
    }
  }
  ControladorMidi novo{parar, std::move(entrada), std::move(saida), std::move(lote)};
  std::optional<ControladorMidi> anterior;  // opened meanwhile under the same name: closed here
  {
    auto& r = controladores_midi();
    std::lock_guard l(r.m);
    auto [it, novo_nome] = r.controladores.try_emplace(nome);
    if (!novo_nome) anterior = std::move(it->second);
    it->second = std::move(novo);
  }
  if (anterior) encerrar(*anterior);
  return {};
}

Resultado<void> enviar_mensagens_midi(const std::string& nome, const std::vector<Mensagem>& mensagens) {
  std::shared_ptr<SaidaProtegida> saida;
  {
    auto& r = controladores_midi();
    std::lock_guard l(r.m);
    auto it = r.controladores.find(nome);
    // Only the reference is taken under the registry's mutex, so a slow port doesn't block opening
    // or closing other controllers.
    if (it != r.controladores.end()) saida = it->second.conexao_de_saida;
  }
  if (!saida) return falha("A saída do controlador \"" + nome + "\" não está aberta.");
  std::lock_guard l(saida->m);
  // The whole list goes out under one lock, so lists from two callers don't mix. Malformed
  // messages are skipped and port errors ignored: success means the output was open, not that
  // everything was delivered.
  for (const auto& m : mensagens) {
    if (m.empty() || m[0] < 0x80 || m.size() > 4096) continue;
    if (m[0] == 0xF0) {
      // The size check comes first because F0 alone would make the range between first and last
      // byte run backwards.
      if (m.size() < 2 || m.back() != 0xF7) continue;
      if (!std::all_of(m.begin() + 1, m.end() - 1, [](std::uint8_t b) { return b < 0x80; })) continue;
    } else if (!std::all_of(m.begin() + 1, m.end(), [](std::uint8_t b) { return b < 0x80; })) {
      continue;
    }
    (void)saida->saida->enviar(m);
  }
  return {};
}

void fechar_controlador_midi(const std::string& nome) {
  std::optional<ControladorMidi> c;
  {
    auto& r = controladores_midi();
    std::lock_guard l(r.m);
    auto it = r.controladores.find(nome);
    if (it == r.controladores.end()) return;
    // Moved out under the mutex, shut down after it. Of two simultaneous closes one finds the
    // entry, and the other returns with nothing to do.
    c = std::move(it->second);
    r.controladores.erase(it);
  }
  encerrar(*c);
}

std::vector<std::string> controladores_abertos() {
  auto& r = controladores_midi();
  std::lock_guard l(r.m);
  std::vector<std::string> nomes;
  for (const auto& [nome, c] : r.controladores) nomes.push_back(nome);
  return nomes;
}

// ---- watcher ----

void iniciar_vigia_midi(plataforma::Canal canal) {
  auto& v = vigia();
  std::lock_guard l(v.m);
  // A repeated call swaps the channel and forces a report, so a reloaded page gets the list even
  // without changes. The thread is started only while none is marked as running.
  v.canal = std::move(canal);
  v.forcar = true;
  if (!v.rodando) v.rodando = iniciar_thread_solta("qz-midi-vigia", vigiar_portas_midi);
}

// ---- command maps ----

std::string limpar_nome_de_arquivo_midi(std::string_view nome) {
  std::string saida;
  std::size_t pos = 0;
  while (pos < nome.size()) {
    const char32_t c = utf8::proximo(nome, pos);
    const bool fica = letra_ou_numero(c) || c == ' ' || c == '-' || c == '.';
    // Each refused character becomes one space instead of vanishing, so "a/b" gives "a b" and
    // words stay apart.
    utf8::acrescentar(saida, fica ? c : U' ');
  }
  return saida;
}

Resultado<std::string> salvar_comandos_midi_em(const std::filesystem::path& pasta, std::string_view nome,
                                               std::string_view conteudo) {
  if (conteudo.size() > MAIOR_MAPA) return falha("Arquivo grande demais.");
  std::string base = utf8::primeiros_caracteres(utf8::aparar(limpar_nome_de_arquivo_midi(nome)), 80);
  // A name with nothing usable left gets this default.
  if (base.empty()) base = "Comandos MIDI";
  return gravar_sem_substituir(pasta, base, conteudo);
}

// ---- command bodies ----

Resultado<Json> midi_portas(contrato::App) {
  // Listing asks for inputs and outputs separately, and this lets both share one answer about the
  // JACK server.
  UmaSondagem sondagem;
  return portas_em_json(listar_portas_midi());
}

Resultado<void> midi_abrir(contrato::App, std::string nome, plataforma::Canal canal) {
  return abrir_controlador_midi(nome, std::move(canal));
}

Resultado<void> midi_enviar(std::string nome, std::vector<std::vector<std::uint8_t>> mensagens) {
  return enviar_mensagens_midi(nome, mensagens);
}

void midi_fechar(std::string nome) { fechar_controlador_midi(nome); }

void midi_vigiar(contrato::App, plataforma::Canal canal) { iniciar_vigia_midi(std::move(canal)); }

Resultado<Json> midi_salvar_comandos(contrato::App, std::string nome, std::string conteudo) {
  // Checked before the folder lookup, so an oversized map gets this message even when Downloads is
  // missing.
  if (conteudo.size() > MAIOR_MAPA) return falha("Arquivo grande demais.");
  auto pasta = pastas::pasta_de_downloads();
  if (!pasta || !std::filesystem::is_directory(*pasta)) return falha("Não achamos a pasta Downloads.");
  QZ_TENTAR(auto caminho, salvar_comandos_midi_em(*pasta, nome, conteudo));
  return Json(caminho);
}

Resultado<json::Json> midi_abrir_bluetooth() {
  return falha("Bluetooth MIDI neste computador ainda não. Use o cabo USB.");
}

}  // namespace qz::midi
