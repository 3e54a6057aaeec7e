// The playback thread: renders the plan ahead of the output into the audio ring, applies the
// steering commands between blocks and keeps the event queue that ties the output timeline to
// the plan timeline.
#include "qz-studio-motor/reproducao/tocar.hpp"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "qz-comum/log.hpp"
#include "qz-studio-motor/mistura/mistura.hpp"
#include "qz-studio-motor/reproducao/mapa_do_tempo.hpp"

namespace qz::motor {

namespace {

using namespace std::chrono_literals;

// The old side of a crossfade after its jump, when the new position plays and the old one still
// fades beneath it. A fade of 2000 frames towards plan frame 10000, made at 8000 and landing on
// 50000, has antiga 8000, nova 50000 and covers 50000 to 51999.
struct Cauda {
  enum class Estado : std::uint8_t { nenhuma, correndo, expirando };
  Estado estado = Estado::nenhuma;
  // Output frame at which the tail was cut short. It is kept until the output passes that frame,
  // because a cut back could still revive it.
  std::uint64_t expira = 0;
  std::uint64_t antiga = 0;  // plan position left at the jump
  std::uint64_t nova = 0;    // plan position jumped to
  std::uint64_t quadros = 0;
  std::uint64_t inicio = 0;  // output frame of the jump
  std::uint64_t id = 0;
  bool contem(std::uint64_t x) const { return x >= nova && x < somar_sat(nova, quadros); }
};

// Remembers since which plan position the mixer has been told of a coming crossfade. The distance
// from there to inicio is the warning it had.
struct Anuncio {
  bool ativo = false;
  std::uint64_t id = 0;
  std::uint64_t inicio = 0;
  std::uint64_t primeira_posicao = 0;
};

// State of the playback thread. Once the thread runs, others reach it only through the command
// queue, the two rings and the shared block c.
struct Tocador {
  std::unique_ptr<EstadoDaMistura> e;
  plano::Plano plano;
  std::deque<MarcoDoTempo> eventos;
  // Each entry is an output frame and the cursor in force before the change there, so that
  // rebobinar can go back. The shared list holds the new cursors instead.
  std::deque<std::pair<std::uint64_t, CursorDoRoteiro>> historico_de_cursores;
  CursorDoRoteiro cursor{};
  std::optional<Agendamento> agendamento;
  // The last jump already rendered and its output frame, kept so that a cut before that frame can
  // make it pending again.
  std::optional<std::pair<Agendamento, std::uint64_t>> executado;
  bool repetir = false;
  TrechoRepetido trecho{};
  bool tem_parada = false;
  std::uint64_t parada = 0;
  // True when the set list placed the stop; a stop placed by command is not replaced by it.
  bool parada_do_roteiro = false;
  Anuncio anuncio;
  Cauda cauda, cauda_anterior;
  std::optional<std::vector<plano::MusicaDoRoteiro>> musicas;
  std::vector<float> bloco, medidores;
  ProdutorDoAnel<float> audio;
  ProdutorDoAnel<MarcaDeSaida> marcas;
  std::shared_ptr<ReproducaoCompartilhada> c;
  std::shared_ptr<FilaDeComandos> fila;
  std::uint16_t canais = 0;
  std::uint32_t B = 0;
  std::uint32_t taxa = 0;
  // Goes only forward, even after a cut: discarded frames keep their numbers and the output skips
  // them.
  std::uint64_t R = 0;  // rendered frames (output timeline)
  std::uint64_t X = 0;  // plan position
  bool acabou = false;
  std::size_t avisos_espelhados = 0;
};

// An event says that from output frame quadro on, the audio comes from plan position valor. The
// kinds are 1 for a jump, 2 for a loop return and 3 for a stop, with 0 for the rest. State 1 means
// stopped and 2 means a stretch the output discards.
void acrescentar_evento(Tocador& t, std::uint64_t quadro, std::uint64_t valor, std::uint8_t tipo,
                        std::uint8_t estado) {
  t.eventos.push_back({quadro, valor, tipo, static_cast<std::uint8_t>(estado != 0), estado});
}

// How far beyond the output a change must stay: four blocks, 40 ms or twice the largest device
// request, whichever is longest. At 48000 Hz with blocks of 480 that is 1920 frames, or 4096 once
// the device has asked for 2048.
std::uint64_t margem(const Tocador& t) {
  const std::uint64_t D = t.c->maior_pedido.load(std::memory_order_relaxed);
  return std::max({std::uint64_t{4} * t.B, std::uint64_t{t.taxa} / 25, 2 * D});
}

// Waits for the output to make room, since losing a mark would leave the two timelines apart. The
// stop flag ends the wait, as a closed output takes no more marks.
void empurrar_marca(Tocador& t, const MarcaDeSaida& m) {
  while (!t.marcas.empurrar(m)) {
    if (t.c->parar.load(std::memory_order_acquire)) return;
    std::this_thread::sleep_for(2ms);
  }
}

// The earliest output frame that may still change, moved past discarded stretches.
std::uint64_t ponto_seguro(const Tocador& t) {
  const std::uint64_t P = t.c->tocados.load(std::memory_order_acquire);
  // There is nothing to change beyond the rendered count, so the point does not pass it.
  std::uint64_t S = std::min(t.R, somar_sat(P, margem(t)));
  for (std::size_t volta = 0; volta <= t.eventos.size(); ++volta) {
    std::optional<std::size_t> i;
    for (std::size_t k = 0; k < t.eventos.size() && t.eventos[k].na_saida <= S; ++k) i = k;
    // Finds the event that covers S and, if it is a discarded stretch, goes on to the next event.
    // With S at 2920 inside a stretch from 2500 to 4000, the result is 4000. The outer loop is
    // bounded by the number of events.
    if (!i || t.eventos[*i].estado != 2) break;
    const std::uint64_t proximo = *i + 1 < t.eventos.size() ? t.eventos[*i + 1].na_saida : t.R;
    if (proximo == S) break;
    S = proximo;
  }
  return S;
}

// The first event of a kind, not dead, at or after the safe point.
std::optional<std::uint64_t> evento_renderizado(const Tocador& t, std::uint8_t tipo) {
  const std::uint64_t S = ponto_seguro(t);
  for (const auto& ev : t.eventos)
    if (ev.tipo == tipo && ev.estado != 2 && ev.na_saida >= S) return ev.na_saida;
  return std::nullopt;
}

// The first output frame at or after the safe point at which the rendered audio plays plan
// position x.
std::optional<std::uint64_t> onde_chega(const Tocador& t, std::uint64_t x) {
  if (t.eventos.empty()) return std::nullopt;
  return achar_proximo_evento(t.eventos, x, t.eventos.size() - 1, ponto_seguro(t), t.R);
}

// Must be called before rendering goes on, since the change is dated at the current rendered
// count. Both histories are bounded by dropping their oldest entry.
void registrar_cursor(Tocador& t, CursorDoRoteiro novo) {
  if (t.historico_de_cursores.size() >= CURSORES_GUARDADOS) t.historico_de_cursores.pop_front();
  t.historico_de_cursores.emplace_back(t.R, t.cursor);
  t.cursor = novo;
  std::lock_guard l(t.c->m_cursores);
  auto& h = t.c->cursores;
  while (!h.empty() && h.back().first >= t.R) h.pop_back();
  if (h.size() >= CURSORES_GUARDADOS) h.pop_front();
  h.emplace_back(t.R, novo);
}

void expirar_cauda(Tocador& t) {
  if (t.cauda.estado == Cauda::Estado::correndo) {
    t.cauda.estado = Cauda::Estado::expirando;
    t.cauda.expira = t.R;
  }
}

// Cuts the rendered output back to output frame a: the audio from a to the rendered count is
// discarded by the output, and rendering goes on from the plan position heard at a.
void rebobinar(Tocador& t, std::uint64_t a, bool atrasado) {
  // Nothing has been rendered from a on, so there is nothing to cut.
  if (a >= t.R) return;
  std::uint64_t pos = t.X;
  bool parado = t.acabou;
  std::optional<std::size_t> antes;
  for (std::size_t k = 0; k < t.eventos.size() && t.eventos[k].na_saida < a; ++k) antes = k;
  bool achou = false;
  if (antes && t.eventos[*antes].estado != 2) {
    const MarcoDoTempo& ev = t.eventos[*antes];
    parado = ev.estado == 1;
    // An event at output 1000 that plays plan frame 48000 gives 48600 for a cut at 1600. In a
    // stopped stretch the position does not advance.
    pos = parado ? ev.na_fonte : somar_sat(ev.na_fonte, a - ev.na_saida);
    achou = true;
  }
  // When the stretch before a is itself discarded, the live event that begins exactly at a gives
  // the position.
  if (!achou) {
    for (const auto& ev : t.eventos)
      if (ev.na_saida == a && ev.estado != 2) {
        pos = ev.na_fonte;
        parado = ev.estado == 1;
        break;
      }
  }
  // Orders the output to skip from a to the rendered count and take pos there.
  empurrar_marca(t, {t.R, a, pos, 0, parado, atrasado});
  while (!t.eventos.empty() && t.eventos.back().na_saida >= a) t.eventos.pop_back();
  // The events now say the same as the mark: discarded from a, live again from the rendered count.
  acrescentar_evento(t, a, 0, 0, 2);
  acrescentar_evento(t, t.R, pos, 0, parado ? 1 : 0);
  t.X = pos;
  t.acabou = parado;
  // The jump was in the audio now discarded, so it must be made again, unless a newer one has been
  // scheduled.
  if (t.executado && t.executado->second >= a) {
    if (!t.agendamento) t.agendamento = t.executado->first;
    t.executado.reset();
  }
  while (!t.historico_de_cursores.empty() && t.historico_de_cursores.back().first >= a) {
    t.cursor = t.historico_de_cursores.back().second;
    t.historico_de_cursores.pop_back();
  }
  {
    std::lock_guard l(t.c->m_cursores);
    auto& h = t.c->cursores;
    while (!h.empty() && h.back().first >= a) h.pop_back();
    if (h.size() >= CURSORES_GUARDADOS) h.pop_front();
    h.emplace_back(a, t.cursor);
  }
  t.e->rampas.reposicionamento = std::pair{a, t.R};
  t.anuncio = {};
  t.e->cruzamento.reset();
  // The tail began in the discarded stretch and no longer exists. The one before it returns if it
  // began earlier than the cut.
  if (t.cauda.estado != Cauda::Estado::nenhuma && t.cauda.inicio >= a) {
    t.cauda = t.cauda_anterior.estado != Cauda::Estado::nenhuma && t.cauda_anterior.inicio < a ? t.cauda_anterior
                                                                                               : Cauda{};
    t.cauda_anterior = {};
  }
  // The tail was ended inside the discarded stretch, so at the cut it is still running.
  if (t.cauda.estado == Cauda::Estado::expirando && t.cauda.expira >= a) t.cauda.estado = Cauda::Estado::correndo;
}

// Cuts at the earlier of the two places, where the old event was rendered and where the new one
// belongs, so that both are corrected in one pass. With neither rendered, nothing is cut.
void re_renderizar(Tocador& t, std::optional<std::uint64_t> antigo, std::optional<std::uint64_t> novo,
                   bool atrasado = false) {
  if (antigo && novo) rebobinar(t, std::min(*antigo, *novo), atrasado);
  else if (antigo) rebobinar(t, *antigo, atrasado);
  else if (novo) rebobinar(t, *novo, atrasado);
}

// Saturates at zero: a jump at 1000 with 2000 frames of fade starts its fade at 0.
std::uint64_t inicio_do_cruzamento(const Agendamento& a) { return subtrair_sat(a.em, a.quadros); }

// ---- commands ----

void aplicar(Tocador& t, ComandoDeReproducao::Pular& c) {
  const std::uint64_t P = t.c->tocados.load(std::memory_order_acquire);
  // A scheduled jump that was rendered but not yet heard becomes pending again; one already heard
  // is forgotten.
  if (t.executado && t.executado->second >= P && !t.agendamento) t.agendamento = t.executado->first;
  t.executado.reset();
  // With desde at 0, the output discards all it has not played yet and drops every listed mark it
  // reaches back over.
  empurrar_marca(t, {t.R, 0, c.posicao, 0, false, false});
  t.eventos.clear();
  acrescentar_evento(t, std::min(t.R, P), 0, 0, 2);
  acrescentar_evento(t, t.R, c.posicao, 0, 0);
  t.X = c.posicao;
  t.acabou = false;
  t.cauda = {};
  t.cauda_anterior = {};
  t.anuncio = {};
  t.e->cruzamento.reset();
  t.e->rampas.reposicionamento.reset();
  t.historico_de_cursores.clear();
  registrar_cursor(t, CursorDoRoteiro{});
}

void aplicar(Tocador& t, ComandoDeReproducao::Agendar& c) {
  // A jump given by command takes the place of a stop the set list had set, undoing the stop if it
  // was already rendered.
  if (c.agendamento && t.tem_parada && t.parada_do_roteiro) {
    if (auto t3 = evento_renderizado(t, 3)) rebobinar(t, *t3, false);
    t.tem_parada = false;
    t.parada_do_roteiro = false;
  }
  const std::uint64_t T = t.e->compensacao.latencia_total;
  auto perto = [&](const std::optional<Agendamento>& a) {
    if (!a || a->quadros == 0) return false;
    const std::uint64_t j = inicio_do_cruzamento(*a);
    return j >= t.X && j < somar_sat(t.X, T);
  };
  // The old or the new crossfade starts within the compensation latency ahead, so the position
  // handed to the mixer for it no longer holds.
  if (perto(t.agendamento) || perto(c.agendamento)) t.e->proxima_posicao.reset();
  if (!c.agendamento) {
    // Cancelling a jump already rendered returns to the output frame where it was made, and the
    // plan runs on from there.
    if (auto t1 = evento_renderizado(t, 1)) rebobinar(t, *t1, false);
    t.agendamento.reset();
    return;
  }
  const std::uint64_t J = inicio_do_cruzamento(*c.agendamento);
  const auto lugar = onde_chega(t, J);
  // If the jump's position is already rendered, the cut starts there. It carries the late flag, so
  // the output counts a late jump if it has already played past that place.
  re_renderizar(t, evento_renderizado(t, 1), lugar, lugar.has_value());
  t.agendamento = *c.agendamento;
  // The jump can still be made in three ways: its start is ahead, the cut has gone back to it, or
  // the running loop will pass over it again.
  const bool vale = J >= t.X || lugar.has_value() ||
                    (t.repetir && t.trecho.inicio <= J && J < t.trecho.fim && t.trecho.fim >= t.X);
  if (vale) return;
  // The fade's start is gone but its end is not, so it is shortened: with the end at 10000 and the
  // position at 7000, 4000 frames become 3000.
  if (t.agendamento->quadros > 0 && t.agendamento->em > t.X) {
    t.agendamento->quadros = t.agendamento->em - t.X;
    return;
  }
  // Too late for its position: counted, and made at once at the safe point.
  t.c->pulos_atrasados.fetch_add(1, std::memory_order_relaxed);
  rebobinar(t, ponto_seguro(t), false);
  t.agendamento->em = t.X;
  t.agendamento->quadros = 0;
}

void aplicar(Tocador& t, ComandoDeReproducao::Repetir& c) {
  // A loop shorter than one block is treated as none, which bounds how often a single block can
  // wrap.
  const bool ativo = c.trecho && c.trecho->inicio < c.trecho->fim && c.trecho->fim - c.trecho->inicio >= t.B;
  std::optional<std::uint64_t> g;
  // If the loop's end is already rendered, rendering goes back there so the return happens on this
  // pass.
  if (ativo) g = onde_chega(t, c.trecho->fim);
  re_renderizar(t, evento_renderizado(t, 2), g);
  t.repetir = ativo;
  if (c.trecho) t.trecho = *c.trecho;
}

void aplicar(Tocador& t, ComandoDeReproducao::PararEm& c) {
  std::optional<std::uint64_t> g;
  if (c.quadro) g = onde_chega(t, *c.quadro);
  re_renderizar(t, evento_renderizado(t, 3), g);
  // A stop set here belongs to the command, not to the set list. An empty quadro removes it, and
  // if the stop was already rendered the cut above lets playback continue.
  t.tem_parada = c.quadro.has_value();
  t.parada = c.quadro.value_or(0);
  t.parada_do_roteiro = false;
}

void aplicar(Tocador& t, ComandoDeReproducao::FadeDaBanda& c) {
  auto& atual = t.e->fade_da_banda;
  if (!c.fade) {
    atual.reset();
    return;
  }
  // With no fade in course the band is at full level.
  double ganho = 1;
  if (atual) {
    const double progresso =
        atual->quadros == 0
            ? 1.0
            : std::min(static_cast<double>(subtrair_sat(t.R, atual->origem)) / static_cast<double>(atual->quadros), 1.0);
    const double alvo = atual->desce ? 0.0 : 1.0;
    // A new fade starts from the level reached so far. Falling from 1 over 1000 frames, 400 frames
    // in, gives 0.6, so the level does not jump.
    ganho = atual->nivel_inicial + (alvo - atual->nivel_inicial) * progresso;
  }
  atual = FadeDaBandaEmCurso{t.R, c.fade->quadros, c.fade->de, c.fade->ate, c.fade->desce, static_cast<float>(ganho)};
}

void aplicar(Tocador& t, ComandoDeReproducao::Roteiro& c) {
  // A jump counts as the set list's whether it is pending or already rendered.
  const bool do_roteiro = (t.agendamento && t.agendamento->do_roteiro) || (t.executado && t.executado->first.do_roteiro);
  const bool parada_do_roteiro = t.tem_parada && t.parada_do_roteiro;
  if (do_roteiro) {
    re_renderizar(t, evento_renderizado(t, 1), parada_do_roteiro ? evento_renderizado(t, 3) : std::nullopt);
  } else if (parada_do_roteiro) {
    if (auto t3 = evento_renderizado(t, 3)) rebobinar(t, *t3, false);
  }
  // Has to come after the cut, because rebobinar may have just put the old set list's jump back as
  // pending.
  if (t.agendamento && t.agendamento->do_roteiro) t.agendamento.reset();
  if (parada_do_roteiro) {
    t.tem_parada = false;
    t.parada_do_roteiro = false;
  }
  t.musicas = std::move(c.musicas);
}

// Takes effect from the next block; what is already in the ring plays with the old plan.
void aplicar(Tocador& t, ComandoDeReproducao::TrocarPlano& c) { t.plano = std::move(c.plano); }

// ---- rendering ----

void dobrar_instantaneos(ReproducaoCompartilhada& c, std::uint64_t P) {
  // The caller holds m_medidores. A snapshot is dated at the end of its block, so it joins the
  // peaks only when the output has played the whole block.
  while (!c.instantaneos.empty() && c.instantaneos.front().first <= P) {
    const auto& v = c.instantaneos.front().second;
    if (c.picos.size() < v.size()) c.picos.resize(v.size(), 0.0f);
    // A NaN peak is replaced by whatever comes next, since no comparison with it would be true.
    for (std::size_t i = 0; i < v.size(); ++i)
      if (std::isnan(c.picos[i]) || v[i] > c.picos[i]) c.picos[i] = v[i];
    c.instantaneos.pop_front();
  }
}

enum class Proximo : std::uint8_t { nenhum, pulo, fim_da_repeticao, parada };

void executar_evento(Tocador& t, Proximo tipo) {
  switch (tipo) {
    case Proximo::fim_da_repeticao:
      expirar_cauda(t);
      // The loop return is a mark of zero length: nothing is discarded and the output just takes
      // the new position.
      t.X = t.trecho.inicio;
      acrescentar_evento(t, t.R, t.X, 2, 0);
      empurrar_marca(t, {t.R, t.R, t.X, 0, false, false});
      break;
    case Proximo::parada:
      // The stop keeps the current position in the event, so a later cut after it stays at the
      // same place.
      acrescentar_evento(t, t.R, t.X, 3, 1);
      t.acabou = true;
      empurrar_marca(t, {t.R, t.R, t.X, 0, true, false});
      break;
    case Proximo::pulo: {
      const Agendamento a = *t.agendamento;
      t.agendamento.reset();
      t.executado = std::pair{a, t.R};
      const std::uint64_t jp = t.X;
      if (a.do_roteiro) registrar_cursor(t, a.alvo);
      if (a.quadros > 0 && a.em > jp) {
        const std::uint64_t T = t.e->compensacao.latencia_total;
        // The mixer was told of this same crossfade at least T frames ahead, so it can go straight
        // on at the target. With less warning the position is cleared.
        const bool continua = t.anuncio.ativo && t.anuncio.id == a.id && t.anuncio.inicio == jp &&
                              subtrair_sat(jp, t.anuncio.primeira_posicao) >= T;
        // Kept for rebobinar, in case this jump is cut away and the earlier tail must return.
        t.cauda_anterior = t.cauda;
        t.cauda = {Cauda::Estado::correndo, 0, jp, a.para, a.em - jp, t.R, a.id};
        if (continua) t.e->proxima_posicao = a.para;
        else t.e->proxima_posicao.reset();
      } else {
        expirar_cauda(t);
      }
      t.anuncio = {};
      t.X = a.para;
      acrescentar_evento(t, t.R, t.X, 1, 0);
      // The id goes with the mark, so the panel stops showing the jump as pending when it is heard
      // and not when it is rendered.
      empurrar_marca(t, {t.R, t.R, t.X, a.id, false, false});
      break;
    }
    case Proximo::nenhum:
      break;
  }
}

// Rendered frames after output frame P that the output will discard unheard.
std::uint64_t mortos_depois_de(const Tocador& t, std::uint64_t P) {
  std::uint64_t n = 0;
  for (std::size_t i = 0; i < t.eventos.size(); ++i) {
    if (t.eventos[i].estado != 2) continue;
    // Counts only the part after P: a stretch from 1500 to 4000 gives 2500 with P at 1000 and 1000
    // with P at 3000.
    const std::uint64_t de = std::max(t.eventos[i].na_saida, P);
    const std::uint64_t ate = i + 1 < t.eventos.size() ? t.eventos[i + 1].na_saida : t.R;
    if (ate > de) n += ate - de;
  }
  return n;
}

// The set list at the current position: finds the song, part and step, records a cursor that
// changed and turns the step's action into the schedule or the stop point it owns.
void seguir_roteiro(Tocador& t) {
  if (!t.musicas || t.musicas->empty()) return;
  // While a jump given by command is pending, the set list neither moves its cursor nor acts.
  if (t.agendamento && !t.agendamento->do_roteiro) return;
  const auto& musicas = *t.musicas;
  CursorDoRoteiro novo{};
  for (std::size_t i = 0; i < musicas.size(); ++i) {
    const auto& m = musicas[i];
    if (!(m.inicio <= t.X && t.X < m.fim)) continue;
    novo = {i, 0, 0};
    for (std::size_t j = 0; j < m.partes.size(); ++j) {
      if (!(m.partes[j].first <= t.X && t.X < m.partes[j].second)) continue;
      auto da_parte = [&](std::size_t k) { return k < m.passos.size() && m.passos[k].parte == j; };
      std::optional<std::size_t> passo;
      // Keeps the current step while its part lasts, then prefers the following step, then the
      // first step for this part. This tells apart two steps on the same part: after the jump back
      // the cursor is already on the second.
      if (t.cursor.estado == 1 && t.cursor.musica == i && da_parte(t.cursor.passo)) passo = t.cursor.passo;
      else if (t.cursor.musica == i && t.cursor.estado != 2 && da_parte(t.cursor.passo + 1)) passo = t.cursor.passo + 1;
      else
        for (std::size_t k = 0; k < m.passos.size() && !passo; ++k)
          if (da_parte(k)) passo = k;
      if (passo) novo = {i, 1, *passo};
      break;
    }
    break;
  }
  if (!(novo == t.cursor)) registrar_cursor(t, novo);

  const bool parada_do_roteiro = t.tem_parada && t.parada_do_roteiro;
  // While a loop is on, the set list's jumps and stops are withdrawn; the cursor still follows the
  // position.
  if (t.repetir) {
    if (t.agendamento && t.agendamento->do_roteiro) t.agendamento.reset();
    if (parada_do_roteiro) t.tem_parada = t.parada_do_roteiro = false;
    return;
  }
  plano::AcaoDoRoteiro acao{};
  if (novo.estado == 1) acao = musicas[novo.musica].passos[novo.passo].depois;
  std::optional<Agendamento> a;
  // Where the cursor will be after the jump: on the next step if the target is in the same song,
  // otherwise at the song that contains it, with no step chosen.
  auto alvo_de = [&](std::uint64_t para) {
    const auto& m = musicas[novo.musica];
    if (m.inicio <= para && para < m.fim && novo.passo + 1 < m.passos.size())
      return CursorDoRoteiro{novo.musica, 1, novo.passo + 1};
    for (std::size_t i = 0; i < musicas.size(); ++i)
      if (musicas[i].inicio <= para && para < musicas[i].fim) return CursorDoRoteiro{i, 0, 0};
    return CursorDoRoteiro{};
  };
  if (const auto* p = std::get_if<plano::AcaoDoRoteiro::Pular>(&acao.acao))
    a = Agendamento{alvo_de(p->para), p->em, p->para, 0, 0, true};
  else if (const auto* c = std::get_if<plano::AcaoDoRoteiro::Cruzar>(&acao.acao))
    a = Agendamento{alvo_de(c->para), c->em, c->para, 0, c->quadros, true};
  if (a) {
    // This runs for every piece of a block, so an unchanged jump must keep its id. A new one each
    // time would restart the announcement and the crossfade would get no warning.
    if (t.agendamento && t.agendamento->em == a->em && t.agendamento->para == a->para) a->id = t.agendamento->id;
    else a->id = t.c->ids.fetch_add(1) + 1;
    t.agendamento = a;
  } else if (t.agendamento) {
    t.agendamento.reset();
  }
  if (const auto* p = std::get_if<plano::AcaoDoRoteiro::Parar>(&acao.acao)) {
    // A stop given by command has priority over the set list's.
    if (!(t.tem_parada && !t.parada_do_roteiro)) {
      t.tem_parada = true;
      t.parada = p->em;
      t.parada_do_roteiro = true;
    }
  } else if (parada_do_roteiro) {
    t.tem_parada = t.parada_do_roteiro = false;
  }
}

// Publishes the lead rendered ahead of the output position P and gives it. The lead counts only
// audio that will be heard: after a jump or a cut the discarded stretch would otherwise hold
// rendering back until the output has skipped it, and the output would then run dry right after
// every jump.
std::uint64_t publicar_adiante(Tocador& t, std::uint64_t P) {
  ReproducaoCompartilhada& c = *t.c;
  const std::uint64_t adiante = subtrair_sat(subtrair_sat(t.R, P), mortos_depois_de(t, P));
  c.adiante.store(adiante, std::memory_order_relaxed);
  c.base_do_adiante.store(P, std::memory_order_release);
  return adiante;
}

// One block; false when nothing could be rendered (ring full or far enough ahead).
bool passo_de_render(Tocador& t) {
  ReproducaoCompartilhada& c = *t.c;
  const std::size_t C = t.canais;
  const std::uint64_t P = c.tocados.load(std::memory_order_acquire);
  const std::uint64_t adiante = publicar_adiante(t, P);
  if (t.audio.livres() < std::size_t{t.B} * C) return false;
  // Far enough ahead: 100 ms, or the margin plus two blocks if longer. At 48000 Hz that is 4800
  // frames against 2880. A short lead lets commands be heard soon.
  if (adiante >= std::max<std::uint64_t>(t.taxa / 10, margem(t) + 2 * std::uint64_t{t.B})) return false;

  while (t.eventos.size() >= 2 && t.eventos[1].na_saida <= P) t.eventos.pop_front();
  // The output has passed the point where the tail ended, so no cut can need it again.
  if (t.cauda.estado == Cauda::Estado::expirando && t.cauda.expira <= P) t.cauda = {};
  if (!(t.cauda_anterior.estado == Cauda::Estado::expirando && t.cauda_anterior.expira > P)) t.cauda_anterior = {};
  while (!t.historico_de_cursores.empty() && t.historico_de_cursores.front().first < P)
    t.historico_de_cursores.pop_front();

  t.medidores.assign(slots_de_medidores(t.plano), 0.0f);

  std::uint64_t feito = 0;
  while (feito < t.B) {
    const std::uint64_t n = t.B - feito;
    // After the stop, silence keeps the ring fed so the output does not count shortages. The
    // rendered count advances and the plan position does not.
    if (t.acabou) {
      std::fill(t.bloco.begin(), t.bloco.begin() + static_cast<std::ptrdiff_t>(n * C), 0.0f);
      t.audio.escrever(t.bloco.data(), n * C);
      t.R = somar_sat(t.R, n);
      break;
    }
    if (t.cauda.estado == Cauda::Estado::correndo && !t.cauda.contem(t.X)) expirar_cauda(t);

    // Asked again for each piece, because an event inside the block may have moved the position to
    // another step.
    seguir_roteiro(t);
    Proximo tipo = Proximo::nenhum;
    std::uint64_t alvo = UINT64_MAX;
    if (const auto& a = t.agendamento) {
      std::uint64_t jp = a->em;
      bool segurar = false;
      if (a->quadros > 0) {
        const std::uint64_t ini = inicio_do_cruzamento(*a);
        // The jump is made at the start of the fade, or at once if that has passed: with the fade
        // from 6000 to 10000 and the position at 7000, it is made at 7000 with 3000 frames left.
        jp = std::max(ini, std::min(a->em, t.X));
        // The mixer has one crossfade slot, so a new jump waits for the running tail, though not
        // beyond its own end.
        if (t.cauda.estado == Cauda::Estado::correndo && t.cauda.contem(t.X))
          jp = std::max(jp, std::min(a->em, somar_sat(t.cauda.nova, t.cauda.quadros)));
        // A crossfade that overlaps the loop, or has the stop inside it, is held back and the
        // other event acts instead.
        if (t.repetir && ini < t.trecho.fim && a->em > t.trecho.inicio) segurar = true;
        if (t.tem_parada && t.parada >= ini && t.parada < a->em) segurar = true;
      }
      if (!segurar && jp >= t.X) {
        tipo = Proximo::pulo;
        alvo = jp;
      }
    }
    // The comparisons are strict, so at the same position a jump wins over the loop return, and
    // both win over the stop.
    if (t.repetir && t.trecho.fim >= t.X && t.trecho.fim < alvo) {
      tipo = Proximo::fim_da_repeticao;
      alvo = t.trecho.fim;
    }
    if (t.tem_parada && t.parada >= t.X && t.parada < alvo) {
      tipo = Proximo::parada;
      alvo = t.parada;
    }
    std::uint64_t m = n;
    bool evento = false;
    // An event exactly at the end of the block still happens in this one. When it is at the
    // current position, m is zero and nothing is rendered before it.
    if (tipo != Proximo::nenhum && alvo - t.X <= n) {
      m = alvo - t.X;
      evento = true;
    }

    // The crossfade slot of the mixer: the announcement of one to come, or the tail of one made.
    t.e->cruzamento.reset();
    if (const auto& a = t.agendamento; a && a->quadros > 0 && t.X < a->em) {
      const std::uint64_t ini = std::max(inicio_do_cruzamento(*a), std::min(a->em, t.X));
      // A change of jump or of starting point begins a new announcement, counted from the current
      // position.
      if (!t.anuncio.ativo || t.anuncio.id != a->id || t.anuncio.inicio != ini) t.anuncio = {true, a->id, ini, t.X};
      t.e->cruzamento = Cruzamento{ini, a->para, a->em - ini, a->id, subtrair_sat(ini, t.anuncio.primeira_posicao), 1};
    } else if (t.cauda.estado == Cauda::Estado::correndo && t.cauda.contem(t.X)) {
      t.e->cruzamento = Cruzamento{t.cauda.nova, t.cauda.antiga, t.cauda.quadros, t.cauda.id, 0, 0};
    }

    if (m > 0) {
      t.e->relogio = t.R;
      std::span<float> bloco(t.bloco.data(), static_cast<std::size_t>(m) * C);
      preparar_bloco(t.plano, *t.e, t.X, m, t.canais, bloco, t.medidores);
      t.audio.escrever(bloco.data(), bloco.size());
      t.R = somar_sat(t.R, m);
      t.X = somar_sat(t.X, m);
    }
    feito += m;
    if (evento) executar_evento(t, tipo);
  }
  c.renderizados.store(t.R, std::memory_order_release);

  {
    std::lock_guard l(c.m_medidores);
    c.slots = t.medidores.size();
    // Folding here as well keeps the list of snapshots short when nobody reads the panel.
    dobrar_instantaneos(c, P);
    c.instantaneos.emplace_back(t.R, t.medidores);
  }
  // The warnings are copied only when their number changes, which spares a lock and a copy on most
  // blocks.
  if (t.e->avisos.size() != t.avisos_espelhados) {
    std::lock_guard l(c.m_avisos);
    c.avisos = t.e->avisos;
    t.avisos_espelhados = t.e->avisos.size();
  }
  return true;
}

void corpo_do_tocador(Tocador& t) {
  // Linux takes thread names of at most 15 characters, and this one has exactly 15.
  pthread_setname_np(pthread_self(), "qz-studio-tocar");
  elevar_prioridade_de_audio(false);
  while (!t.c->parar.load(std::memory_order_acquire)) {
    // Waiting commands are all applied before the next block, so several sent together take effect
    // at the same point.
    if (auto comando = t.fila->tirar()) {
      std::visit([&](auto& c) { aplicar(t, c); }, comando->c);
      // A command that discarded what was rendered ahead leaves no lead: the lead published
      // before it is no longer true once it counts as applied.
      publicar_adiante(t, t.c->tocados.load(std::memory_order_acquire));
      t.c->comandos_aplicados.fetch_add(1, std::memory_order_release);
      continue;
    }
    if (!passo_de_render(t)) std::this_thread::sleep_for(2ms);
  }
}

bool mandar(EstadoDaReproducao& r, ComandoDeReproducao c) {
  if (r.comandos && r.comandos->mandar(std::move(c))) return true;
  diagnostico("[studio] comando da reprodução perdido: a reprodução já terminou");
  return false;
}

}  // namespace

// Returns false once the queue is closed, which is how the callers learn that the thread has
// ended.
bool FilaDeComandos::mandar(ComandoDeReproducao c) {
  std::lock_guard l(m_);
  if (fechada_) return false;
  fila_.push_back(std::move(c));
  return true;
}

std::optional<ComandoDeReproducao> FilaDeComandos::tirar() {
  std::lock_guard l(m_);
  if (fila_.empty()) return std::nullopt;
  ComandoDeReproducao c = std::move(fila_.front());
  fila_.pop_front();
  return c;
}

void FilaDeComandos::fechar() {
  std::lock_guard l(m_);
  fechada_ = true;
  // Commands not yet applied are dropped; their senders have already been told they were accepted.
  fila_.clear();
}

// 10 ms per block, between 64 and 512 frames: 480 at 48000 Hz, and 512 at 96000 Hz, where 10 ms
// would be 960.
std::uint32_t bloco_da_reproducao(std::uint32_t taxa) { return std::clamp<std::uint32_t>(taxa / 100, 64, 512); }

// A quarter of a second, and at least eight blocks: 12000 frames at 48000 Hz.
std::uint64_t quadros_do_anel_da_reproducao(std::uint32_t taxa) {
  return std::max<std::uint64_t>(taxa / 4, 8 * std::uint64_t{bloco_da_reproducao(taxa)});
}

std::expected<std::unique_ptr<EstadoDaReproducao>, std::string> iniciar_reproducao(
    Placa& placa, const ConfiguracaoDaPlaca& configuracao, plano::Plano plano, std::filesystem::path pasta,
    std::uint64_t posicao) {
  if (configuracao.canais == 0 || configuracao.taxa == 0) return std::unexpected(std::string(TEXTO_CANAIS_E_TAXA));
  const std::uint16_t C = configuracao.canais;
  const std::uint32_t taxa = configuracao.taxa;
  const std::uint32_t B = bloco_da_reproducao(taxa);
  const std::uint64_t quadros_do_anel = quadros_do_anel_da_reproducao(taxa);
  auto [audio_p, audio_c] = criar_anel<float>(static_cast<std::size_t>(quadros_do_anel) * C);
  auto [marcas_p, marcas_c] = criar_anel<MarcaDeSaida>(MARCAS_DA_SAIDA);

  auto r = std::make_unique<EstadoDaReproducao>();
  r->comandos = std::make_shared<FilaDeComandos>();
  r->compartilhada = std::make_shared<ReproducaoCompartilhada>();
  r->compartilhada->posicao.store(posicao);
  r->bloco = B;
  r->quadros_do_anel = quadros_do_anel;

  auto t = std::make_unique<Tocador>();
  t->e = preparar_mistura(std::move(pasta));
  t->e->historico.emplace();
  t->plano = std::move(plano);
  // The first event ties output frame 0 to the starting position; without it onde_chega would have
  // nothing to measure from.
  acrescentar_evento(*t, 0, posicao, 0, 0);
  t->bloco.assign(std::size_t{B} * C, 0.0f);
  t->audio = std::move(audio_p);
  t->marcas = std::move(marcas_p);
  t->c = r->compartilhada;
  t->fila = r->comandos;
  t->canais = C;
  t->B = B;
  t->taxa = taxa;
  t->X = posicao;

  // Fills the lead before the thread and the device exist, so the first request finds audio. At
  // 48000 Hz it stops after ten blocks of 480.
  while (passo_de_render(*t)) {
  }

  try {
    r->thread = std::thread([t = std::move(t)] {
      try {
        corpo_do_tocador(*t);
      } catch (const std::exception& erro) {
        diagnostico("[studio] a reprodução parou com um erro: {}", erro.what());
      } catch (...) {
        diagnostico("[studio] a reprodução parou com um erro");
      }
      // From here on a command is answered as lost.
      t->fila->fechar();
    });
  } catch (const std::system_error& erro) {
    return std::unexpected(std::string(erro.what()));
  }

  SaidaDoTocador saida(std::move(audio_c), std::move(marcas_c), r->compartilhada, C, taxa, posicao);
  auto c = r->compartilhada;
  auto fluxo = placa.abrir_saida(
      configuracao, [s = std::move(saida)](float* a, std::size_t n) mutable { s(a, n); },
      [c](AvisoDaPlaca aviso) { avisar_erro_da_saida(*c, aviso); });
  if (!fluxo) {
    // The thread is already running, so it must be stopped and joined before the error is
    // returned.
    r->compartilhada->parar.store(true);
    r->thread.join();
    r->comandos.reset();
    return std::unexpected(mostrar_erro_da_placa(fluxo.error()));
  }
  r->fluxo = std::move(*fluxo);
  return r;
}

// The order matters: the output fades while the thread still feeds it, the stream closes, and only
// then is the thread told to end and joined. A second call finds nothing left to do.
void parar_reproducao(EstadoDaReproducao& r) {
  const auto& c = r.compartilhada;
  if (r.fluxo) {
    // A lost device makes no more calls, so waiting for its silence would only use up the 250 ms.
    if (c && !c->placa_sumiu.load(std::memory_order_acquire)) {
      c->pedir_silencio.store(true, std::memory_order_release);
      const auto prazo = std::chrono::steady_clock::now() + 250ms;
      while (c->silenciosas.load(std::memory_order_acquire) < 4 && std::chrono::steady_clock::now() < prazo)
        std::this_thread::sleep_for(1ms);
    }
    r.fluxo.reset();
  }
  // Also frees the thread if it is waiting in empurrar_marca, where nobody now makes room.
  if (c) c->parar.store(true, std::memory_order_release);
  if (r.comandos) r.comandos->fechar();
  if (r.thread.joinable()) r.thread.join();
}

EstadoDaReproducao::~EstadoDaReproducao() { parar_reproducao(*this); }

bool pular_para(EstadoDaReproducao& r, std::uint64_t posicao) { return mandar(r, {ComandoDeReproducao::Pular{posicao}}); }

// A crossfade of zero frames is a plain cut.
bool agendar_pulo(EstadoDaReproducao& r, std::uint64_t em, std::uint64_t para) {
  return agendar_cruzamento(r, em, para, 0);
}

bool agendar_cruzamento(EstadoDaReproducao& r, std::uint64_t em, std::uint64_t para, std::uint64_t quadros) {
  // Ids start at 1, because 0 marks a position change that is not a scheduled jump.
  const std::uint64_t id = r.compartilhada->ids.fetch_add(1) + 1;
  {
    std::lock_guard l(r.compartilhada->m_pulo);
    // Recorded before the command is sent, so the panel shows the jump as pending right away.
    r.compartilhada->pulo = {true, id, em, para};
  }
  return mandar(r, {ComandoDeReproducao::Agendar{Agendamento{CursorDoRoteiro{}, em, para, id, quadros, false}}});
}

bool cancelar_pulo(EstadoDaReproducao& r) {
  {
    std::lock_guard l(r.compartilhada->m_pulo);
    r.compartilhada->pulo.presente = false;
  }
  return mandar(r, {ComandoDeReproducao::Agendar{std::nullopt}});
}

bool repetir_trecho(EstadoDaReproducao& r, std::optional<TrechoRepetido> trecho) {
  return mandar(r, {ComandoDeReproducao::Repetir{trecho}});
}

bool parar_em(EstadoDaReproducao& r, std::optional<std::uint64_t> quadro) {
  return mandar(r, {ComandoDeReproducao::PararEm{quadro}});
}

bool mandar_fade_da_banda(EstadoDaReproducao& r, std::optional<plano::FadeDaBanda> fade) {
  return mandar(r, {ComandoDeReproducao::FadeDaBanda{fade}});
}

bool mandar_roteiro(EstadoDaReproducao& r, std::optional<std::vector<plano::MusicaDoRoteiro>> musicas) {
  return mandar(r, {ComandoDeReproducao::Roteiro{std::move(musicas)}});
}

bool trocar_plano_da_reproducao(EstadoDaReproducao& r, plano::Plano plano) {
  return mandar(r, {ComandoDeReproducao::TrocarPlano{std::move(plano)}});
}

PainelDaReproducao painel_da_reproducao(EstadoDaReproducao& r) {
  ReproducaoCompartilhada& c = *r.compartilhada;
  PainelDaReproducao p;
  const std::uint64_t P = c.tocados.load(std::memory_order_acquire);
  {
    std::lock_guard l(c.m_medidores);
    dobrar_instantaneos(c, P);
    // Taking the peaks empties them, so each reading covers the time since the one before.
    p.picos = std::exchange(c.picos, {});
    // Gives one value per slot even when no block was played since the last reading.
    if (p.picos.size() < c.slots) p.picos.resize(c.slots, 0.0f);
  }
  {
    std::lock_guard l(c.m_pulo);
    // Ids only grow, so a jump counts as done once it or a later one has been heard.
    p.pulo_pendente = c.pulo.presente && c.pulo.id > c.ultimo_pulo.load(std::memory_order_relaxed);
  }
  {
    std::lock_guard l(c.m_cursores);
    auto& h = c.cursores;
    while (h.size() >= 2 && h[1].first <= P) h.pop_front();
    // Shows the cursor for the frame being heard, not the one the thread has already rendered
    // ahead.
    if (!h.empty() && h.front().first <= P) p.roteiro = h.front().second;
  }
  p.posicao = c.posicao.load(std::memory_order_relaxed);
  p.faltas = c.faltas.load(std::memory_order_relaxed);
  p.pulos_atrasados = c.pulos_atrasados.load(std::memory_order_relaxed);
  p.placa_sumiu = c.placa_sumiu.load(std::memory_order_relaxed);
  p.parou_no_fim = c.parado.load(std::memory_order_relaxed);
  return p;
}

std::uint64_t relogio_da_reproducao(const EstadoDaReproducao& r) { return r.compartilhada->posicao.load(); }
std::uint64_t chamadas_da_reproducao(const EstadoDaReproducao& r) { return r.compartilhada->chamadas.load(); }
bool reproducao_acabou(const EstadoDaReproducao& r) { return r.compartilhada->placa_parou.load(); }
// Gives 0 when there is no open stream, as does the latency below.
std::uint32_t taxa_da_reproducao(const EstadoDaReproducao& r) { return r.fluxo ? r.fluxo->taxa() : 0; }
std::uint64_t latencia_da_reproducao(const EstadoDaReproducao& r) { return r.fluxo ? r.fluxo->latencia() : 0; }

}  // namespace qz::motor
