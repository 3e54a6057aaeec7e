// The block mixer: tracks, sends, buses, master and click for one block.
#include "qz-studio-motor/mistura/mistura.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <numbers>
#include <variant>

#include "qz-dsp/dinamica.hpp"

namespace qz::motor {

using plano::BusDoPlano;
using plano::FaixaDoPlano;
using plano::Plano;
using plano::Regiao;
using plano::SaidaDaFaixa;

namespace {

constexpr float DOBRA = 0.70710677f;
constexpr float LIMIAR_DA_CAUDA = 1e-4f;

float ganho_de_db(float db) { return dsp::linear_de_db(db); }

// The gain of `db`, kept in `m` with the level it came from.
float ganho_lembrado(std::pair<std::uint32_t, float>& m, float db) {
  const auto bits = std::bit_cast<std::uint32_t>(db);
  if (m.first != bits) m = {bits, ganho_de_db(db)};
  return m.second;
}

// Interleaved stereo lines hold two samples per frame of delay (computed wide, saturating).
std::uint32_t em_amostras_estereo(std::uint32_t d) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{2} * d, UINT32_MAX));
}

float passo_de_10ms(std::uint32_t taxa) { return std::max(static_cast<float>(taxa ? taxa : 1) * 0.01f, 1.0f); }

std::optional<std::size_t> indice_do_bus(std::span<const std::uint64_t> chaves, std::uint64_t k) {
  for (std::size_t j = 0; j < chaves.size(); ++j)
    if (chaves[j] == k) return j;
  return std::nullopt;
}

// The largest magnitude, NaN never counting. On the bits of |x| (a NaN's are above an
// infinity's) the order is the float order; four lanes of integer maxima vectorise.
std::int32_t magnitude_sem_nan(float x) {
  const auto b = static_cast<std::int32_t>(std::bit_cast<std::uint32_t>(x) & 0x7FFFFFFFu);
  return b > 0x7F800000 ? 0 : b;
}
float pico(std::span<const float> a) {
  std::int32_t m[4] = {0, 0, 0, 0};
  const float* p = a.data();
  const std::size_t n = a.size();
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4)
    for (std::size_t k = 0; k < 4; ++k) {
      const std::int32_t v = magnitude_sem_nan(p[i + k]);
      m[k] = v > m[k] ? v : m[k];
    }
  std::int32_t r = 0;
  for (; i < n; ++i) r = std::max(r, magnitude_sem_nan(p[i]));
  for (std::int32_t v : m) r = std::max(r, v);
  return std::bit_cast<float>(r);
}

// x panned into an interleaved stereo buffer: per-sample gains, or constants when there are none
// (a loop of its own, so that it vectorises).
void somar_em_estereo(float* destino, const float* x, std::size_t F, const float* pl, const float* pr, float cl,
                      float cr) {
  if (!pl && !pr) {
    for (std::size_t i = 0; i < F; ++i) {
      destino[2 * i] += cl * x[i];
      destino[2 * i + 1] += cr * x[i];
    }
    return;
  }
  for (std::size_t i = 0; i < F; ++i) {
    destino[2 * i] += (pl ? pl[i] : cl) * x[i];
    destino[2 * i + 1] += (pr ? pr[i] : cr) * x[i];
  }
}

void elevar_slot(std::span<float> medidores, std::size_t i, float v) {
  if (i < medidores.size()) medidores[i] = std::max(medidores[i], v);
}

// Every ramp of a strip at its target, with nothing pending.
void assentar(Rampa& r) {
  const float alvo = r.alvo;
  r = rampa_parada(alvo);
}

// A chain that still holds stages from an earlier plan (they fade out once it runs).
template <class Cadeia>
bool ainda_soa(const Cadeia& c) {
  return !c.etapas.empty() || !c.saindo.empty();
}

const plano::ProcessamentoDaFaixa& processamento_vazio() {
  static const plano::ProcessamentoDaFaixa vazio{};
  return vazio;
}

// ---- regions ----
// `dica`: the track's slot in fontes_das_faixas, or null.
bool somar_regioes(const std::vector<Regiao>& regioes, EstadoDaMistura& e, std::uint64_t p, std::span<float> rascunho,
                   std::span<float> saida, EntradaDaFonte** dica) {
  std::fill(saida.begin(), saida.end(), 0.0f);
  const std::uint64_t n = saida.size();
  const std::uint64_t fim_do_bloco = somar_sat(p, n);
  bool contribuiu = false;
  for (const auto& r : regioes) {
    const float d = r.ganho_db + r.normalizar_db;
    if (std::isnan(d) || d <= -120.0f) continue;
    const float f = d == 0.0f ? 1.0f : std::pow(10.0f, d / 20.0f);
    if (f == 0.0f || r.duracao == 0) continue;
    const std::uint64_t fim_da_regiao = somar_sat(r.inicio, std::max(r.ate_loop, r.duracao));
    const std::uint64_t de = std::max(r.inicio, p), ate = std::min(fim_do_bloco, fim_da_regiao);
    if (de >= ate) continue;
    FonteDaRegiao* fonte = fonte_da_regiao(e, r.arquivo, dica);
    if (!fonte) continue;
    const float ci = std::isnan(r.curva_in) ? 0.0f : std::clamp(r.curva_in, -1.0f, 1.0f);
    const float co = std::isnan(r.curva_out) ? 0.0f : std::clamp(r.curva_out, -1.0f, 1.0f);
    const double ei = std::exp2(-2.0 * ci), eo = std::exp2(-2.0 * co);
    for (std::uint64_t q = de; q < ate;) {
      const std::uint64_t h = (q - r.inicio) % r.duracao;
      const std::uint64_t m = std::min(r.duracao - h, ate - q);
      const std::span<const float> pedaco =
          ler_da_fonte(*fonte, somar_sat(r.offset, h), rascunho.subspan(0, static_cast<std::size_t>(m)));
      contribuiu = true;
      float* out = saida.data() + (q - p);
      auto com_fades = [&](std::uint64_t de_j, std::uint64_t ate_j) {
        for (std::uint64_t j = de_j; j < ate_j; ++j) {
          const std::uint64_t k = h + j;
          double w = 1;
          if (k < r.fade_in) {
            w = static_cast<double>(k) / static_cast<double>(r.fade_in);
            if (ci != 0.0f) w = std::pow(std::max(w, 0.0), ei);
          }
          const std::uint64_t resto = subtrair_sat(r.duracao, k);
          if (resto < r.fade_out) {
            double u = static_cast<double>(resto) / static_cast<double>(r.fade_out);
            if (co != 0.0f) u = std::pow(std::max(u, 0.0), eo);
            w *= u;
          }
          out[j] += pedaco[j] * f * static_cast<float>(w);
        }
      };
      // [a, b): past the fade-in and before the fade-out, where the weight is exactly 1.
      const std::uint64_t a = r.fade_in > h ? std::min(m, r.fade_in - h) : 0;
      const std::uint64_t primeiro_do_fade_out =
          r.fade_out == 0 ? UINT64_MAX : (r.duracao >= r.fade_out ? r.duracao - r.fade_out + 1 : 0);
      const std::uint64_t b = std::max(a, primeiro_do_fade_out > h ? std::min(m, primeiro_do_fade_out - h) : 0);
      com_fades(0, a);
      for (std::uint64_t j = a; j < b; ++j) out[j] += pedaco[j] * f;
      com_fades(b, m);
      q += m;
    }
  }
  return contribuiu;
}

// Track `i` of the plan, f.
bool renderizar_faixa(const FaixaDoPlano& f, std::size_t i, EstadoDaMistura& e, std::uint64_t leitura, bool cruzando,
                      std::uint8_t lado, std::span<float> saida) {
  const std::size_t F = saida.size();
  e.regiao.resize(F);
  EntradaDaFonte** dica = i < e.fontes_das_faixas.size() ? &e.fontes_das_faixas[i] : nullptr;
  bool h = somar_regioes(f.regioes, e, leitura, e.regiao, saida, dica);
  if (cruzando && e.cruzamento) {
    const auto& j = e.janela;
    const auto& atual = lado == 0 ? j.ganho_atual : j.corte_atual;
    const bool inteiro = lado == 0 ? j.ganho_atual_inteiro : j.corte_atual_inteiro;
    if (h && !inteiro) {
      const std::size_t n = std::min(F, atual.size());
      for (std::size_t i = 0; i < n; ++i) saida[i] *= atual[i];
    }
    const bool soa = lado == 0 ? j.outro_soa : j.corte_outro_soa;
    if (soa) {
      const auto& outro = lado == 0 ? j.ganho_outro : j.corte_outro;
      const auto& c = *e.cruzamento;
      // Start of the other range, signed: read position + para - em.
      const __int128 inicio = static_cast<__int128>(leitura) + c.para - c.em;
      std::size_t silencio = 0;
      std::uint64_t de = 0;
      if (inicio < 0) {
        const __int128 s = -inicio;
        silencio = s > static_cast<__int128>(F) ? F : static_cast<std::size_t>(s);
      } else {
        de = inicio > static_cast<__int128>(UINT64_MAX) ? UINT64_MAX : static_cast<std::uint64_t>(inicio);
      }
      e.faixa_outro.assign(F, 0.0f);
      bool outro_h = false;
      if (silencio < F) {
        e.regiao.resize(F - silencio);
        outro_h = somar_regioes(f.regioes, e, de, e.regiao, std::span<float>(e.faixa_outro).subspan(silencio), dica);
      }
      if (outro_h) {
        const std::size_t n = std::min(F, outro.size());
        for (std::size_t i = 0; i < n; ++i) saida[i] += e.faixa_outro[i] * outro[i];
        h = true;
      }
    }
  }
  if (f.monitor && *f.monitor < e.canais_de_entrada &&
      e.entrada_ao_vivo.size() >= static_cast<std::size_t>(F) * e.canais_de_entrada) {
    const std::size_t c = *f.monitor, ce = e.canais_de_entrada;
    for (std::size_t i = 0; i < F; ++i) saida[i] += e.entrada_ao_vivo[i * ce + c];
    h = true;
  }
  return h;
}

// ---- routing ----
struct Bloco {
  const Plano& p;
  EstadoDaMistura& e;
  std::uint64_t posicao, leitura, F;
  std::uint16_t canais;
  std::span<float> saida;
  std::span<float> medidores;
  ClienteDePlugins* cliente;
  const TabelasDeCompensacao& comp;
  ModoDoBloco modo;
  const GrafoDaMistura& g;
  float R;
  std::uint32_t latencia;
  bool cruzando = false;
  bool sends_saindo = false;

  bool normal() const { return modo == ModoDoBloco::normal; }
  // Ramps before the compensation delay move on in a pre-roll after a cut; a plain pre-roll holds them.
  bool move_rampas() const { return modo != ModoDoBloco::segurando; }
  float* entrada_do_bus(std::size_t j) { return e.entradas_dos_bus.data() + j * 2 * F; }

  // `j`: the bus's place when d is a bus the caller has found, else SEM_BUS to look it up.
  void rotear_faixa(const DestinoResolvido& d, std::span<const float> x, const float* pl, const float* pr, float cl,
                    float cr, std::uint32_t j = SEM_BUS) {
    auto gl = [&](std::size_t i) { return pl ? pl[i] : cl; };
    auto gr = [&](std::size_t i) { return pr ? pr[i] : cr; };
    switch (d.tipo) {
      case 1:
        somar_em_estereo(e.master.data(), x.data(), F, pl, pr, cl, cr);
        break;
      case 2:
        if (j == SEM_BUS) j = g.indice(d.bus);
        if (j != SEM_BUS) somar_em_estereo(entrada_do_bus(j), x.data(), F, pl, pr, cl, cr);
        break;
      case 3: {
        const std::uint32_t c = d.canal;
        for (std::size_t i = 0; i < F; ++i) {
          if (c < canais) saida[i * canais + c] += gl(i) * x[i];
          if (c + 1 < canais) saida[i * canais + c + 1] += gr(i) * x[i];
        }
        break;
      }
      case 4:
        if (d.canal < canais)
          for (std::size_t i = 0; i < F; ++i) saida[i * canais + d.canal] += x[i];
        break;
      default: break;
    }
  }

  void rotear_bus(const DestinoResolvido& d, const float* y, std::size_t proprio) {
    switch (d.tipo) {
      case 1:
        for (std::size_t i = 0; i < 2 * F; ++i) e.master[i] += y[i];
        break;
      case 2:
        if (const std::uint32_t j = g.indice(d.bus); j != SEM_BUS && j != proprio) {
          float* b = entrada_do_bus(j);
          for (std::size_t i = 0; i < 2 * F; ++i) b[i] += y[i];
        }
        break;
      case 3: {
        const std::uint32_t c = d.canal;
        for (std::size_t i = 0; i < F; ++i) {
          if (c < canais) saida[i * canais + c] += y[2 * i];
          if (c + 1 < canais) saida[i * canais + c + 1] += y[2 * i + 1];
        }
        break;
      }
      case 4:
        if (d.canal < canais)
          for (std::size_t i = 0; i < F; ++i) saida[i * canais + d.canal] += (y[2 * i] + y[2 * i + 1]) * DOBRA;
        break;
      default: break;
    }
  }

  std::optional<std::span<const float>> achar_chave(std::string_view nome) {
    for (std::size_t i = 0; i < p.faixas.size(); ++i)
      if (p.faixas[i].id == nome) {
        if (i < e.audio_faixa.size() && e.audio_faixa[i])
          return std::span<const float>(e.chaves_das_faixas[i].data(), F);
        return std::nullopt;
      }
    for (std::size_t j = 0; j < p.buses.size(); ++j)
      if (p.buses[j].id == nome) {
        if (j < e.audio_bus.size() && e.audio_bus[j]) return std::span<const float>(e.chaves_dos_bus_audio[j].data(), F);
        return std::nullopt;
      }
    return std::nullopt;
  }

  std::optional<std::span<const float>> operator()(std::string_view nome) { return achar_chave(nome); }

  ContextoDaCadeia contexto(bool com_analise) {
    return ContextoDaCadeia{cliente, com_analise ? e.analise.get() : nullptr, AcharChave(*this), &e.lixeira,
                            e.estados_prontos};
  }
};

void pan_de_faixa(float pan, float& l, float& r) {
  const double t = std::isnan(pan) ? std::numbers::pi / 4
                                   : (static_cast<double>(std::clamp(pan, -1.0f, 1.0f)) + 1.0) * (std::numbers::pi / 4);
  l = static_cast<float>(std::cos(t));
  r = static_cast<float>(std::sin(t));
}

// The pan gains of `pan`, kept in `m` with the pan they came from.
void pan_lembrado(PanLembrado& m, float pan, float& l, float& r) {
  const auto bits = std::bit_cast<std::uint32_t>(pan);
  if (m.bits != bits) {
    m.bits = bits;
    pan_de_faixa(pan, m.l, m.r);
  }
  l = m.l;
  r = m.r;
}

// ---- sends of one track ----
// Runs one send that is not idle: level, compensation delay, then into its bus, panned.
// x times g, panned into an interleaved stereo buffer (the same products, in the same order, as
// applying g first and then panning).
void somar_em_estereo_com_ganho(float* destino, const float* x, std::size_t F, const float* pl, const float* pr,
                                float cl, float cr, float g) {
  if (g == 1.0f) return somar_em_estereo(destino, x, F, pl, pr, cl, cr);
  if (!pl && !pr) {
    for (std::size_t i = 0; i < F; ++i) {
      const float v = x[i] * g;
      destino[2 * i] += cl * v;
      destino[2 * i + 1] += cr * v;
    }
    return;
  }
  for (std::size_t i = 0; i < F; ++i) {
    const float v = x[i] * g;
    destino[2 * i] += (pl ? pl[i] : cl) * v;
    destino[2 * i + 1] += (pr ? pr[i] : cr) * v;
  }
}

// `j`: the bus's place when the caller knows it, else SEM_BUS to look it up.
void correr_send(Bloco& b, std::uint64_t chave, EstadoDoSend& s, std::span<const float> x, const float* pl,
                 const float* pr, float cl, float cr, std::uint32_t j = SEM_BUS) {
  auto& e = b.e;
  const bool comp = b.latencia > 0;
  if (rampa_em_zero(s.nivel) && (!comp || s.cauda >= s.atraso)) {
    if (auto it = e.atrasos.sends.find(chave); it != e.atrasos.sends.end()) it->second.limpar();
    return;
  }
  if (b.normal()) s.cauda = !rampa_em_zero(s.nivel) ? 0 : somar_sat(s.cauda, b.F);
  if (j == SEM_BUS) j = b.g.indice(s.bus);
  const bool atrasa = comp && s.atraso > 0;
  if (!atrasa && (!b.move_rampas() || rampa_assentada(s.nivel))) {  // a steady level, no delay
    if (j != SEM_BUS) somar_em_estereo_com_ganho(b.entrada_do_bus(j), x.data(), b.F, pl, pr, cl, cr, s.nivel.valor);
    return;
  }
  e.envio.assign(x.begin(), x.end());
  // The level acts before the compensation delay, so a pre-roll after a cut moves it on (its
  // timing was shifted by the latency); a plain pre-roll holds it.
  aplicar_ganho(s.nivel, e.envio, b.move_rampas());
  if (atrasa) atrasar(e.atrasos.sends[chave], s.atraso, e.envio);
  if (j != SEM_BUS) somar_em_estereo(b.entrada_do_bus(j), e.envio.data(), b.F, pl, pr, cl, cr);
}

// The state of send k of the graph (made by the block's first pass), or none.
EstadoDoSend* estado_do_send(Bloco& b, std::uint32_t k) {
  if (EstadoDoSend* s = b.e.ligacoes.sends[k]) return s;
  auto it = b.e.rampas.sends.find(b.g.sends[k].chave);
  return it == b.e.rampas.sends.end() ? nullptr : &it->second;
}

void enviar_sends(Bloco& b, std::size_t i, std::uint64_t kf, bool pre, std::span<const float> x, const float* pl,
                  const float* pr, float cl, float cr) {
  auto& e = b.e;
  for (std::uint32_t k = b.g.inicio_dos_sends[i]; k < b.g.inicio_dos_sends[i + 1]; ++k) {
    const SendNoGrafo& s = b.g.sends[k];
    if (s.pre != pre || s.repetido) continue;
    EstadoDoSend* es = estado_do_send(b, k);
    if (!es) continue;
    if (b.normal()) {
      std::uint32_t a = 0;
      if (b.latencia > 0 && i < b.comp.atrasos_dos_envios.size() && s.indice < b.comp.atrasos_dos_envios[i].size())
        a = b.comp.atrasos_dos_envios[i][s.indice];
      es->atraso = a;
    }
    correr_send(b, s.chave, *es, x, pl, pr, cl, cr, b.g.bus_dos_sends[k]);
  }
  if (b.sends_saindo)
    for (auto& [chave, s] : e.rampas.sends)
      if (!s.visto && s.faixa == kf && s.pre == pre) correr_send(b, chave, s, x, pl, pr, cl, cr);
}

void assentar_sends(Bloco& b, std::size_t i, std::uint64_t kf) {
  auto& e = b.e;
  for (std::uint32_t k = b.g.inicio_dos_sends[i]; k < b.g.inicio_dos_sends[i + 1]; ++k) {
    const std::uint64_t chave = b.g.sends[k].chave;
    EstadoDoSend* es = estado_do_send(b, k);
    if (!es) continue;
    assentar(es->nivel);
    es->cauda = CAUDA_ENCERRADA;
    if (auto l = e.atrasos.sends.find(chave); l != e.atrasos.sends.end()) l->second.limpar();
  }
  if (b.sends_saindo)
    for (auto& [chave, s] : e.rampas.sends)
      if (!s.visto && s.faixa == kf) {
        assentar(s.nivel);
        s.cauda = CAUDA_ENCERRADA;
      }
}

void assentar_faixa(EstadoDaFaixa& st) {
  assentar(st.audivel);
  assentar(st.ganho);
  assentar(st.esquerda);
  assentar(st.direita);
  if (st.saida_pendente) {
    st.saida = *st.saida_pendente;
    st.saida_pendente.reset();
  }
  st.saida_saindo.reset();
}

// ---- the track signal path ----
// Asks memory for the bytes of `n` objects at p. A hint only: it never faults, whatever p is.
template <class T>
void pedir_linhas(const T* p, std::size_t n = 1) {
  const auto* c = reinterpret_cast<const char*>(p);
  for (std::size_t k = 0; k < sizeof(T) * n; k += 64) __builtin_prefetch(c + k);
}

// With hundreds of tracks, each track's own state (strip, plan entry, source entry) has left the
// cache by the time the next block reaches it, and fetching it while the track waits costs more
// as tracks are added. So while one track renders, the next ones are asked for: for track
// `longe`, what is found straight from the block's lists; for track `perto`, whose entries came
// in during the last track, what they point at (its regions and the source's name).
// The samples track j reads from its source's read-ahead in this block (its first region's).
void pedir_amostras(const Bloco& b, std::size_t j) {
  const auto& e = b.e;
  const auto& f = b.p.faixas[j];
  if (f.regioes.empty() || j >= e.fontes_das_faixas.size() || !e.fontes_das_faixas[j]) return;
  const FonteDaRegiao& fonte = e.fontes_das_faixas[j]->second;
  const auto& r = f.regioes[0];
  if (!fonte.tem_adiantado || r.duracao == 0 || b.leitura < r.inicio) return;
  const std::uint64_t q = somar_sat(r.offset, (b.leitura - r.inicio) % r.duracao);
  if (q < fonte.adiantado_de || q - fonte.adiantado_de >= fonte.adiantado.size()) return;
  const auto de = static_cast<std::size_t>(q - fonte.adiantado_de);
  pedir_linhas(fonte.adiantado.data() + de, std::min<std::size_t>(b.F, fonte.adiantado.size() - de));
}

void trazer_ao_cache(const Bloco& b, std::size_t perto, std::size_t longe) {
  const auto& e = b.e;
  const auto& faixas = b.p.faixas;
  if (longe < faixas.size()) {
    pedir_linhas(&faixas[longe]);
    if (longe < e.ligacoes.faixas.size() && e.ligacoes.faixas[longe]) pedir_linhas(e.ligacoes.faixas[longe]);
    if (longe < e.fontes_das_faixas.size() && e.fontes_das_faixas[longe]) pedir_linhas(e.fontes_das_faixas[longe]);
    if (const auto* c = b.g.cadeias_das_faixas[longe]) pedir_linhas(c);
  }
  if (perto < faixas.size()) {
    const auto& f = faixas[perto];
    if (!f.regioes.empty()) pedir_linhas(f.regioes.data(), std::min<std::size_t>(f.regioes.size(), 2));
    pedir_linhas(f.id.data());
    if (perto < e.fontes_das_faixas.size() && e.fontes_das_faixas[perto]) pedir_linhas(e.fontes_das_faixas[perto]->first.data());
    pedir_amostras(b, perto);
  }
}

// Whether a send of track i before its fader is not silent.
bool pre_ativo(Bloco& b, std::size_t i, std::uint64_t kf) {
  const auto& e = b.e;
  bool pre_ativo = false;
  for (std::uint32_t k = b.g.inicio_dos_sends[i]; k < b.g.inicio_dos_sends[i + 1]; ++k)
    if (b.g.sends[k].pre) {
      const EstadoDoSend* s = estado_do_send(b, k);
      if (s && !rampa_em_zero(s->nivel)) pre_ativo = true;
    }
  if (b.sends_saindo && !pre_ativo)
    for (const auto& [k, s] : e.rampas.sends)
      if (!s.visto && s.faixa == kf && s.pre && !rampa_em_zero(s.nivel)) pre_ativo = true;
  return pre_ativo;
}

// Track i's block into x: false when the track is silent and done for this block (its strip and
// sends settled); `rodar_cadeia` whether its chain runs (not while a silent track's delay runs out).
bool entrada_da_faixa(Bloco& b, std::size_t i, EstadoDaFaixa& st, LinhaDaFaixa* linha, std::span<float> x,
                      bool& rodar_cadeia) {
  auto& e = b.e;
  const std::size_t F = b.F;
  const std::uint64_t kf = b.g.chaves_das_faixas[i];
  const bool viva = !rampa_em_zero(st.audivel) && (!rampa_em_zero(st.ganho) || pre_ativo(b, i, kf));
  rodar_cadeia = true;
  if (viva) {
    if (b.normal()) st.quadros_em_silencio = 0;
    bool h;
    if (b.g.fonte_faixa[i]) {
      std::copy_n(e.chaves_das_faixas[i].begin(), F, x.begin());
      h = e.audio_faixa[i] != 0;
    } else {
      h = renderizar_faixa(b.p.faixas[i], i, e, b.leitura, b.cruzando, e.lado_das_faixas[i], x);
    }
    if (b.latencia > 0) {
      if (h) {
        const std::uint64_t chegada = i < b.comp.chegada_das_faixas.size() ? b.comp.chegada_das_faixas[i] : 0;
        linha->cauda = somar_sat(F, chegada);
      } else if (linha->cauda == 0) {
        assentar_faixa(st);
        assentar_sends(b, i, kf);
        return false;
      } else {
        linha->cauda = subtrair_sat(linha->cauda, F);
      }
    } else if (!h) {
      assentar_faixa(st);
      assentar_sends(b, i, kf);
      return false;
    }
  } else if (st.quadros_em_silencio < b.latencia) {
    if (b.normal()) st.quadros_em_silencio = somar_sat(st.quadros_em_silencio, F);
    std::fill(x.begin(), x.end(), 0.0f);
    rodar_cadeia = false;
  } else {
    if (b.normal()) {
      if (st.saida_pendente) st.saida = *st.saida_pendente;
      st.saida_pendente.reset();
      st.saida_saindo.reset();
    }
    if (auto l = e.atrasos.faixas.find(kf); l != e.atrasos.faixas.end()) {
      l->second.linha.limpar();
      l->second.cauda = 0;
    }
    assentar_sends(b, i, kf);
    return false;
  }
  return true;
}

// Track i's block (after its fader) into the folder meters that hold it.
void somar_nas_pastas(Bloco& b, std::size_t i, std::span<const float> x, const float* pl, const float* pr, float cl,
                      float cr) {
  auto& e = b.e;
  const std::size_t F = b.F;
  const bool direta = b.g.saida_direta[i];
  for (std::uint32_t n = b.g.inicio_das_pastas[i]; n < b.g.inicio_das_pastas[i + 1]; ++n) {
    float* dst = e.pastas.data() + std::size_t{b.g.pastas[n]} * 2 * F;
    for (std::size_t k = 0; k < F; ++k) {
      dst[2 * k] += x[k] * (direta ? 1.0f : (pl ? pl[k] : cl));
      dst[2 * k + 1] += x[k] * (direta ? 1.0f : (pr ? pr[k] : cr));
    }
  }
}

// The same ahead of the first pass: track j's plan entry, its strip and its sends' states.
void trazer_strip_ao_cache(const Bloco& b, std::size_t j) {
  const auto& e = b.e;
  if (j >= b.p.faixas.size()) return;
  const auto& f = b.p.faixas[j];
  pedir_linhas(&f);
  if (!f.sends.empty()) pedir_linhas(f.sends.data(), std::min<std::size_t>(f.sends.size(), 2));
  if (j < e.ligacoes.faixas.size() && e.ligacoes.faixas[j]) pedir_linhas(e.ligacoes.faixas[j]);
  if (e.ligacoes.sends.size() != b.g.sends.size()) return;
  for (std::uint32_t k = b.g.inicio_dos_sends[j]; k < b.g.inicio_dos_sends[j + 1]; ++k)
    if (e.ligacoes.sends[k]) pedir_linhas(e.ligacoes.sends[k]);
}

void caminho_da_faixa(Bloco& b, std::size_t i) {
  auto& e = b.e;
  const auto& f = b.p.faixas[i];
  const std::uint64_t kf = b.g.chaves_das_faixas[i];
  if (i >= e.ligacoes.faixas.size() || !e.ligacoes.faixas[i]) return;
  EstadoDaFaixa& st = *e.ligacoes.faixas[i];
  const std::size_t F = b.F;
  std::span<float> x(e.faixa.data(), F);
  if (b.normal()) st.nova = false;
  LinhaDaFaixa* linha = nullptr;
  std::uint32_t atraso = 0;
  if (b.latencia > 0) {
    linha = &e.atrasos.faixas[kf];
    if (i < b.comp.atraso_das_faixas.size()) atraso = b.comp.atraso_das_faixas[i];
  }
  bool rodar_cadeia;
  if (!entrada_da_faixa(b, i, st, linha, x, rodar_cadeia)) return;
  const bool analisada = e.analise && b.g.faixa_analisada[i];
  EstadoDoProcessamento*& cadeia = e.grafo.cadeias_das_faixas[i];
  // The table only grows: a track not in it is still not in it while its size stays.
  std::size_t& ausente = e.grafo.tabela_sem_a_faixa[i];
  if (!cadeia && ausente != e.cadeias_das_faixas.size()) {
    if (auto ci = e.cadeias_das_faixas.find(std::string_view(f.id)); ci != e.cadeias_das_faixas.end())
      cadeia = &ci->second;
    else ausente = e.cadeias_das_faixas.size();
  }
  // A chain whose stages were all taken away still runs until they have faded out.
  const bool com_saindo = cadeia && ainda_soa(cadeia->cadeia);
  if (rodar_cadeia && (f.processamento || analisada || com_saindo)) {
    if (!cadeia)
      cadeia = &e.cadeias_das_faixas.emplace(f.id, novo_processamento(static_cast<float>(b.p.taxa))).first->second;
    processar_faixa(*cadeia, f.processamento ? *f.processamento : processamento_vazio(), static_cast<float>(b.p.taxa),
                    x, b.contexto(analisada));
    const std::size_t base = b.g.base_da_analise;
    if (analisada && b.medidores.size() >= base) ler_analisador(*e.analise, b.medidores.subspan(base));
  }

  // Pan gains: per sample while a pan ramp moves, else constants.
  const float* pl = nullptr;
  const float* pr = nullptr;
  float cl = st.esquerda.valor, cr = st.direita.valor;
  if (b.normal() && (!rampa_assentada(st.esquerda) || !rampa_assentada(st.direita))) {
    e.pan_l.resize(F);
    e.pan_r.resize(F);
    for (std::size_t k = 0; k < F; ++k) {
      e.pan_l[k] = proximo_valor(st.esquerda);
      e.pan_r[k] = proximo_valor(st.direita);
    }
    pl = e.pan_l.data();
    pr = e.pan_r.data();
  }
  // Like the send levels, these act before the delay: they move on in a pre-roll after a cut.
  auto ganho = [&](Rampa& r) { aplicar_ganho(r, x, b.move_rampas()); };
  ganho(st.audivel);
  enviar_sends(b, i, kf, true, x, pl, pr, cl, cr);
  ganho(st.ganho);

  const float pk = pico(x);
  elevar_slot(b.medidores, i, pk);
  if (pk > 0 && !b.medidores.empty()) somar_nas_pastas(b, i, x, pl, pr, cl, cr);
  enviar_sends(b, i, kf, false, x, pl, pr, cl, cr);

  if (b.latencia > 0) atrasar(linha->linha, atraso, x);
  if (st.saida_saindo) {
    Rampa v = *st.saida_saindo;
    e.faixa_outro.resize(F);
    for (std::size_t k = 0; k < F; ++k) {
      const float g = b.normal() ? proximo_valor(v) : v.valor;
      e.faixa_outro[k] = g * x[k];
      x[k] = (1.0f - g) * x[k];
    }
    if (b.normal()) st.saida_saindo = v;
    b.rotear_faixa(st.saida_anterior, std::span<const float>(e.faixa_outro.data(), F), pl, pr, cl, cr);
  }
  b.rotear_faixa(st.saida, x, pl, pr, cl, cr, st.saida == b.g.saidas_das_faixas[i] ? b.g.bus_das_saidas[i] : SEM_BUS);
}

// The chain states of the tracks with processing, found or made together when the graph is new,
// rather than each when its track first runs. A state's chain reserves tens of kilobytes, and a
// file opened in the track pass reserves its read-ahead: made one by one, every state stood on a
// page of its own, and with hundreds of tracks their first reads in every block waited on the
// processor's address translation (which its prefetches do not cover). So the states, with what
// their EQ and gate read on every block, are made side by side first, and their chains' lists
// after them. A state does not depend on when it was made.
void fazer_cadeias(Bloco& b) {
  auto& e = b.e;
  auto& g = e.grafo;
  if (g.cadeias_feitas) return;
  g.cadeias_feitas = true;
  std::vector<EstadoDoProcessamento*> novos;  // a block whose plan changed may allocate
  for (std::size_t i = 0; i < b.p.faixas.size(); ++i) {
    const auto& f = b.p.faixas[i];
    if (!f.processamento || g.cadeias_das_faixas[i]) continue;
    auto ci = e.cadeias_das_faixas.find(std::string_view(f.id));
    if (ci == e.cadeias_das_faixas.end()) {
      ci = e.cadeias_das_faixas.emplace(f.id, processamento_sem_a_cadeia(static_cast<float>(b.p.taxa))).first;
      novos.push_back(&ci->second);
    }
    g.cadeias_das_faixas[i] = &ci->second;
  }
  for (EstadoDoProcessamento* c : novos) reservar_a_cadeia(*c);
}

// ---- buses ----
// Bus j's strip, made when new and aimed at the plan's levels and output in a normal block; a
// move onto the master that waits for a chain's tail arms the entry ramp to wait.
EstadoDoBus& strip_do_bus(Bloco& b, std::size_t j, bool laco, std::uint64_t atraso_de_entrada) {
  auto& e = b.e;
  const auto& bus = b.p.buses[j];
  const std::uint64_t kb = b.g.chaves_dos_bus[j];
  const float a = bus.mudo || laco ? 0.0f : 1.0f;
  const float g = ganho_de_db(bus.volume_db);
  const float p = std::isnan(bus.pan) ? 0.0f : std::clamp(bus.pan, -1.0f, 1.0f);
  const float bl = p > 0 ? 1.0f - p : 1.0f, br = p < 0 ? 1.0f + p : 1.0f;
  const DestinoResolvido d = b.g.saidas_dos_bus[j];
  auto [it, novo] = e.rampas.bus.try_emplace(kb);
  EstadoDoBus& st = it->second;
  if (novo) {
    st.audivel = rampa_parada(a);
    st.ganho = rampa_parada(g);
    st.esquerda = rampa_parada(bl);
    st.direita = rampa_parada(br);
    st.saida = d;
  }
  if (b.normal()) {
    const bool sequencial = b.g.chega_ao_master(d) && !b.g.chega_ao_master(st.saida) && st.saida.tipo != 1;
    const bool pode = b.latencia == 0 || st.quadros_em_silencio >= b.latencia;
    const DestinoResolvido antes = st.saida;
    atualizar_rampa_de_ganho(st, a, g, bl, br, d, sequencial, pode, b.R, atraso_de_entrada, e.relogio);
    if (!(d == antes)) {
      st.cauda_ativa = 0;
      if (sequencial && !bus.cadeia.empty()) {
        if (st.saida_saindo) {
          st.saida_saindo->alvo = st.saida_saindo->valor;
          st.saida_saindo->passo = 0;
          st.saida_saindo->espera = 0;
        }
        constexpr std::uint64_t ESPERA = (std::uint64_t{1} << 62) - 1;
        Rampa r;
        r.valor = r.valor_inicial = 0;
        r.alvo = 1;
        r.passo = 1.0f / b.R;
        r.espera = r.espera_minima = ESPERA;
        r.inicio = somar_sat(e.relogio, ESPERA);
        st.rampa_de_entrada = r;
        st.cauda_ativa = 1;
        st.quadros_de_cauda = 0;
      }
    }
  }
  return st;
}

// Whether bus j runs this block (false: it is silent and done); `rodar_cadeia` whether its chain
// runs (a silent bus still runs it while its tail plays).
bool bus_viva(Bloco& b, std::size_t j, EstadoDoBus& st, float* x, bool& rodar_cadeia) {
  auto& e = b.e;
  rodar_cadeia = true;
  if (!rampa_em_zero(st.audivel) && !rampa_em_zero(st.ganho)) {
    if (b.normal()) st.quadros_em_silencio = 0;
    return true;
  }
  if (st.cauda_ativa == 1 || (b.latencia > 0 && st.quadros_em_silencio < b.latencia)) {
    if (b.normal()) st.quadros_em_silencio = somar_sat(st.quadros_em_silencio, b.F);
    std::fill(x, x + 2 * b.F, 0.0f);
    rodar_cadeia = st.cauda_ativa == 1;
    return true;
  }
  if (b.normal()) {
    st.saida_saindo.reset();
    st.rampa_de_entrada = rampa_parada(1);
  }
  if (auto l = e.atrasos.bus.find(b.g.chaves_dos_bus[j]); l != e.atrasos.bus.end()) l->second.limpar();
  return false;
}

// A stereo chain over the interleaved block x (the master's or a bus's).
void correr_cadeia_estereo(Bloco& b, CadeiaEstereo& c, const std::vector<plano::EtapaDoPlano>& cadeia, float* x,
                           bool analisado) {
  auto& e = b.e;
  const std::size_t F = b.F;
  e.esquerda.resize(F);
  e.direita.resize(F);
  for (std::size_t k = 0; k < F; ++k) {
    e.esquerda[k] = x[2 * k];
    e.direita[k] = x[2 * k + 1];
  }
  processar_cadeia_estereo(c, cadeia, b.p.taxa, e.esquerda, e.direita, b.contexto(analisado));
  const std::size_t base = b.g.base_da_analise;
  if (analisado && b.medidores.size() >= base) ler_analisador(*e.analise, b.medidores.subspan(base));
  for (std::size_t k = 0; k < F; ++k) {
    x[2 * k] = e.esquerda[k];
    x[2 * k + 1] = e.direita[k];
  }
}

// While a bus waits for its chain's tail before moving onto the master: once the tail is quiet
// (or after 4 s), the old output fades out and the entry ramp starts.
void acompanhar_cauda(Bloco& b, EstadoDoBus& st, const float* x, std::uint64_t atraso_de_entrada) {
  auto& e = b.e;
  const std::size_t F = b.F;
  if (!b.normal() || st.cauda_ativa != 1) return;
  {
    const bool soa = pico(std::span<const float>(x, 2 * F)) > LIMIAR_DA_CAUDA;
    if (soa && st.quadros_de_cauda < std::uint64_t{4} * b.p.taxa) {
      st.quadros_de_cauda = somar_sat(st.quadros_de_cauda, F);
    } else {
      if (st.saida_saindo && st.saida_saindo->alvo != 0.0f) {
        auto& s = *st.saida_saindo;
        s.anterior.reset();
        s.valor_inicial = s.valor;
        s.alvo = 0;
        s.passo = std::fabs(s.valor) / b.R;
        s.espera = 0;
        s.inicio = somar_sat(e.relogio, F);
      }
      Rampa r;
      r.valor = r.valor_inicial = 0;
      r.alvo = 1;
      r.passo = 1.0f / b.R;
      r.espera = r.espera_minima = atraso_de_entrada;
      r.inicio = somar_sat(somar_sat(e.relogio, F), atraso_de_entrada);
      if (r.passo == 0.0f) {
        r.valor = 1;
        r.espera = 0;
      }
      st.rampa_de_entrada = r;
      st.cauda_ativa = 0;
    }
  }
}

// Bus j's fader, pan and mute ramps over its block, and its meter.
void ganhos_do_bus(Bloco& b, std::size_t j, EstadoDoBus& st, float* x) {
  const std::size_t F = b.F;
  Rampa ra = st.audivel, rg = st.ganho, re = st.esquerda, rd = st.direita;
  const bool passo = b.move_rampas();
  const bool constantes = !passo || (rampa_assentada(ra) && rampa_assentada(rg) && rampa_assentada(re) &&
                                     rampa_assentada(rd));  // every sample takes the same values
  float pk = 0;
  if (constantes) {
    const float gl = re.valor * rg.valor * ra.valor, gr = rd.valor * rg.valor * ra.valor;
    for (std::size_t k = 0; k < F; ++k) {
      x[2 * k] *= gl;
      x[2 * k + 1] *= gr;
      pk = std::max({pk, std::fabs(x[2 * k]), std::fabs(x[2 * k + 1])});
    }
  } else {
    for (std::size_t k = 0; k < F; ++k) {
      const float va = proximo_valor(ra), vg = proximo_valor(rg), vl = proximo_valor(re), vr = proximo_valor(rd);
      x[2 * k] *= vl * vg * va;
      x[2 * k + 1] *= vr * vg * va;
      pk = std::max({pk, std::fabs(x[2 * k]), std::fabs(x[2 * k + 1])});
    }
    st.audivel = ra;
    st.ganho = rg;
    st.esquerda = re;
    st.direita = rd;
  }
  elevar_slot(b.medidores, b.p.faixas.size() + j, pk);
}

// Bus j's block out to its output, crossfading from its old one while that fades out.
void saida_do_bus(Bloco& b, std::size_t j, EstadoDoBus& st, float* x) {
  auto& e = b.e;
  const std::size_t F = b.F;
  const bool segurar = !b.normal();
  if (st.saida_saindo) {
    Rampa en = st.rampa_de_entrada, sa = *st.saida_saindo;
    e.rascunho_do_bus.resize(4 * F);
    float* novo_lado = e.rascunho_do_bus.data();
    float* velho = novo_lado + 2 * F;
    for (std::size_t k = 0; k < F; ++k) {
      const float ve = segurar ? en.valor : proximo_valor(en);
      const float vs = segurar ? sa.valor : proximo_valor(sa);
      novo_lado[2 * k] = x[2 * k] * ve;
      novo_lado[2 * k + 1] = x[2 * k + 1] * ve;
      velho[2 * k] = x[2 * k] * vs;
      velho[2 * k + 1] = x[2 * k + 1] * vs;
    }
    if (b.normal()) {
      st.rampa_de_entrada = en;
      st.saida_saindo = sa;
    }
    b.rotear_bus(st.saida_anterior, velho, j);
    b.rotear_bus(st.saida, novo_lado, j);
  } else if (rampa_assentada(st.rampa_de_entrada) && st.rampa_de_entrada.valor == 1.0f) {
    b.rotear_bus(st.saida, x, j);
  } else {
    Rampa en = st.rampa_de_entrada;
    for (std::size_t k = 0; k < F; ++k) {
      const float ve = segurar ? en.valor : proximo_valor(en);
      x[2 * k] *= ve;
      x[2 * k + 1] *= ve;
    }
    if (b.normal()) st.rampa_de_entrada = en;
    b.rotear_bus(st.saida, x, j);
  }
}

void misturar_bus(Bloco& b, std::size_t j) {
  auto& e = b.e;
  const auto& bus = b.p.buses[j];
  const std::size_t F = b.F;
  float* x = b.entrada_do_bus(j);
  const bool laco = b.g.profundidade[j] > b.p.buses.size();
  if (!laco && b.g.fonte_bus[j]) {
    auto& chave = e.chaves_dos_bus_audio[j];
    for (std::size_t k = 0; k < F; ++k) chave[k] = (x[2 * k] + x[2 * k + 1]) * DOBRA;
    e.audio_bus[j] = 1;
  }
  const std::uint64_t atraso_de_entrada = somar_sat(static_cast<std::uint64_t>(std::ceil(b.R)), b.latencia);
  EstadoDoBus& st = strip_do_bus(b, j, laco, atraso_de_entrada);
  bool rodar_cadeia;
  if (!bus_viva(b, j, st, x, rodar_cadeia)) return;
  const bool analisado = e.analise && b.g.bus_analisado[j];
  CadeiaEstereo*& cadeia = e.grafo.cadeias_dos_bus[j];
  if (!cadeia)
    if (auto ci = e.cadeias_dos_bus.find(std::string_view(bus.id)); ci != e.cadeias_dos_bus.end()) cadeia = &ci->second;
  const bool com_saindo = cadeia && ainda_soa(*cadeia);
  if (rodar_cadeia && (!bus.cadeia.empty() || analisado || com_saindo)) {
    if (!cadeia) cadeia = &e.cadeias_dos_bus.emplace(bus.id, nova_cadeia_estereo()).first->second;
    correr_cadeia_estereo(b, *cadeia, bus.cadeia, x, analisado);
  }
  acompanhar_cauda(b, st, x, atraso_de_entrada);
  ganhos_do_bus(b, j, st, x);
  if (b.latencia > 0) {
    const std::uint32_t atraso = j < b.comp.atraso_dos_bus.size() ? em_amostras_estereo(b.comp.atraso_dos_bus[j]) : 0;
    atrasar(e.atrasos.bus[b.g.chaves_dos_bus[j]], atraso, std::span<float>(x, 2 * F));
  }
  saida_do_bus(b, j, st, x);
}

void misturar_master(Bloco& b) {
  auto& e = b.e;
  const auto& m = b.p.master;
  const std::size_t F = b.F;
  const bool analisado = e.analise && b.g.master_analisado;
  auto ci = e.cadeias_dos_bus.find(NOME_DO_MASTER);
  const bool com_saindo = ci != e.cadeias_dos_bus.end() && ainda_soa(ci->second);
  if (!m.cadeia.empty() || analisado || com_saindo) {
    if (ci == e.cadeias_dos_bus.end())
      ci = e.cadeias_dos_bus.emplace(std::string(NOME_DO_MASTER), nova_cadeia_estereo()).first;
    correr_cadeia_estereo(b, ci->second, m.cadeia, e.master.data(), analisado);
  }
  if (b.latencia > 0)
    atrasar(e.atrasos.master, em_amostras_estereo(b.comp.atraso_do_master), std::span<float>(e.master.data(), 2 * F));
  if (!b.normal()) return;
  const float g = m.mudo ? 0.0f : ganho_de_db(m.volume_db);
  auto& r = e.rampas.rampa_do_master;
  if (!r) r = rampa_parada(g);
  else if (g != r->alvo) mirar_rampa(*r, g, b.R, e.relogio);
  if (rampa_em_zero(*r)) return;
  float pk = 0;
  const auto& fb = e.fade_da_banda;
  for (std::size_t i = 0; i < F; ++i) {
    float bf = 1;
    const std::uint64_t q = somar_sat(b.posicao, i);
    if (fb && q >= fb->inicio_da_janela && q < fb->fim_da_janela) {
      const float T = fb->desce ? 0.0f : 1.0f;
      double t = 1;
      if (fb->quadros != 0)
        t = std::min(static_cast<double>(subtrair_sat(somar_sat(e.relogio, i), fb->origem)) /
                         static_cast<double>(fb->quadros),
                     1.0);
      const float v = fb->nivel_inicial + (T - fb->nivel_inicial) * static_cast<float>(t);
      bf = v * v;
    }
    const float mv = proximo_valor(*r);
    const float l = e.master[2 * i] * bf * mv, rr = e.master[2 * i + 1] * bf * mv;
    if (m.saida_l < b.canais) b.saida[i * b.canais + m.saida_l] += l;
    if (m.saida_r < b.canais) b.saida[i * b.canais + m.saida_r] += rr;
    pk = std::max({pk, std::fabs(l), std::fabs(rr)});
  }
  elevar_slot(b.medidores, b.p.faixas.size() + b.p.buses.size(), pk);
}

// ---- click ----
void somar_clique(float* quadro, std::uint16_t canais, const std::optional<std::vector<std::uint16_t>>& lista,
                  std::uint16_t saida_l, std::uint16_t saida_r, float v) {
  if (!lista) {
    if (saida_l < canais) quadro[saida_l] += v;
    if (saida_r != saida_l && saida_r < canais) quadro[saida_r] += v;
    return;
  }
  const auto& l = *lista;
  for (std::size_t k = 0; k < l.size(); ++k) {
    if (l[k] >= canais) continue;
    bool visto = false;
    for (std::size_t j = 0; j < k && !visto; ++j) visto = l[j] == l[k];
    if (!visto) quadro[l[k]] += v;
  }
}

bool mesmo_mapa(const std::vector<plano::TrechoDeTempo>& a, const std::vector<plano::TrechoDeTempo>& b) {
  return a == b;
}

// The click's state brought in line with the plan's click (made, retargeted, its outputs
// crossfaded, or faded out); false when there is no click to play.
bool atualizar_clique(Bloco& b) {
  auto& e = b.e;
  auto& ck = e.rampas.clique;
  const auto& plano_clique = b.p.clique;
  const float R = b.R;
  if (!ck) {
    if (!plano_clique) return false;
    const float g = ganho_de_db(plano_clique->volume_db);
    EstadoDoClique c;
    if (e.rampas.em_curso && g != 0.0f) {
      c.nivel = rampa_parada(0);
      mirar_rampa(c.nivel, g, R, e.relogio);
    } else {
      c.nivel = rampa_parada(g);
    }
    c.configuracao = ConfiguracaoDoClique{plano_clique->trechos, plano_clique->canais, plano_clique->volume_db};
    ck = std::move(c);
  } else {
    if (ck->saindo && rampa_em_zero(ck->saindo->fade)) ck->saindo.reset();
    if (!plano_clique) {
      if (rampa_em_zero(ck->nivel)) {
        ck.reset();
        return false;
      }
      if (ck->nivel.alvo != 0.0f) mirar_rampa(ck->nivel, 0, R, e.relogio);
    } else {
      const float g = ganho_de_db(plano_clique->volume_db);
      auto& cfg = ck->configuracao;
      if (plano_clique->canais != cfg.canais) {
        EstadoDoClique::Saindo s;
        s.fade = rampa_parada(1);
        mirar_rampa(s.fade, 0, R, e.relogio);
        s.canais = std::move(cfg.canais);
        ck->saindo = std::move(s);
        cfg = ConfiguracaoDoClique{plano_clique->trechos, plano_clique->canais, plano_clique->volume_db};
        ck->entrada = rampa_parada(0);
        mirar_rampa(ck->entrada, 1, R, e.relogio);
      } else if (!mesmo_mapa(plano_clique->trechos, cfg.trechos) || plano_clique->volume_db != cfg.volume_db) {
        cfg.trechos = plano_clique->trechos;
        cfg.volume_db = plano_clique->volume_db;
      }
      if (g != ck->nivel.alvo) mirar_rampa(ck->nivel, g, R, e.relogio);
    }
  }
  return true;
}

// The click at play position q during a crossfade: the current range's fading one way, the
// other range's (at its own position) the other way.
float clique_no_cruzamento(const ConfiguracaoDoClique& cfg, const Cruzamento& cz, std::uint32_t taxa, float R,
                           std::uint64_t q) {
  const float M = std::min(R, static_cast<float>(cz.folga));
  const float xx = static_cast<float>(static_cast<std::int64_t>(q - cz.em)) + M;
  float pp, rr;
  if (xx < 0) {
    pp = 1;
    rr = 0;
  } else if (xx < R) {
    pp = (R - xx) / R;
    rr = 0;
  } else {
    pp = 0;
    rr = q >= cz.em ? 1.0f : 0.0f;
  }
  const float wa = cz.lado == 1 ? pp : rr, wo = cz.lado == 1 ? rr : pp;
  const __int128 outro = static_cast<__int128>(q) - cz.em + cz.para;
  const float co = outro >= 0 && outro <= static_cast<__int128>(UINT64_MAX)
                       ? amostra_do_clique(cfg, taxa, static_cast<std::uint64_t>(outro))
                       : 0.0f;
  return wa * amostra_do_clique(cfg, taxa, q) + wo * co;
}

void tocar_clique(Bloco& b) {
  auto& e = b.e;
  if (!atualizar_clique(b)) return;
  auto& ck = e.rampas.clique;
  const auto& cfg = ck->configuracao;
  const auto& m = b.p.master;
  const std::uint32_t taxa = b.p.taxa;
  for (std::size_t i = 0; i < b.F; ++i) {
    const float l = proximo_valor(ck->nivel);
    float s = 0;
    if (l != 0.0f) {
      const std::uint64_t q = somar_sat(b.posicao, i);
      const float c =
          e.cruzamento ? clique_no_cruzamento(cfg, *e.cruzamento, taxa, b.R, q) : amostra_do_clique(cfg, taxa, q);
      s = l * c;
    }
    float* quadro = b.saida.data() + i * b.canais;
    if (ck->saindo) {
      const float v = proximo_valor(ck->saindo->fade);
      if (s != 0.0f && v != 0.0f) somar_clique(quadro, b.canais, ck->saindo->canais, m.saida_l, m.saida_r, s * v);
    }
    const float n = proximo_valor(ck->entrada);
    if (s != 0.0f && n != 0.0f) somar_clique(quadro, b.canais, cfg.canais, m.saida_l, m.saida_r, s * n);
  }
}

// Moves the entries that match out of the map, whole, into `destino`; whether any did.
template <class Mapa, class Nos, class Pred>
bool soltar_se(Mapa& m, Nos& destino, Pred pred) {
  bool algum = false;
  for (auto it = m.begin(); it != m.end();) {
    if (pred(*it)) {
      destino.push_back(m.extract(it++));
      algum = true;
    } else {
      ++it;
    }
  }
  return algum;
}

}  // namespace

DestinoResolvido resolver_saida_da_faixa(const SaidaDaFaixa& s, std::optional<std::uint64_t> bus_resolvido,
                                         std::span<const std::uint64_t> chaves, std::uint16_t canais) {
  DestinoResolvido d;
  if (std::holds_alternative<SaidaDaFaixa::Master>(s.destino)) {
    d.tipo = 1;
  } else if (const auto* di = std::get_if<SaidaDaFaixa::Direta>(&s.destino)) {
    if (!bus_resolvido || di->canal < canais) d = DestinoResolvido{4, di->canal, 0};
  } else if (const auto* e = std::get_if<SaidaDaFaixa::Estereo>(&s.destino)) {
    if (!bus_resolvido || std::uint32_t{e->canal} + 1 < canais) d = DestinoResolvido{3, e->canal, 0};
  } else if (const auto* b = std::get_if<SaidaDaFaixa::Bus>(&s.destino)) {
    const std::uint64_t h = chave_fnv(b->id);
    if (indice_do_bus(chaves, h) && (!bus_resolvido || *bus_resolvido != h)) d = DestinoResolvido{2, 0, h};
  }
  return d;
}

float amostra_do_clique(const ConfiguracaoDoClique& c, std::uint32_t taxa, std::uint64_t q) {
  const plano::TrechoDeTempo* t = nullptr;
  for (const auto& x : c.trechos)
    if (x.inicio <= q) t = &x;
  if (!t) return 0;
  if (!(t->bpm > 0) || !std::isfinite(t->bpm) || taxa == 0) return 0;
  const double tt = static_cast<double>(q - t->inicio);
  const double B = 60.0 * taxa / t->bpm;
  const double kd = std::floor(tt / B);
  const std::uint64_t k = !(kd > 0) ? 0 : kd >= 18446744073709551615.0 ? UINT64_MAX : static_cast<std::uint64_t>(kd);
  const double o = tt - B * static_cast<double>(k);
  const double D = 30.0 * taxa / 1000.0;
  if (!(o < D)) return 0;
  const bool primeiro = k % std::max<std::uint32_t>(t->tempos, 1) == 0;
  const double w = 2 * std::numbers::pi * (primeiro ? 1760.0 : 1320.0);
  const double A = primeiro ? 0.9 : 0.6;
  const double env = 1 - o / D;
  return static_cast<float>(std::sin(o * w / taxa) * env * env * env * A);
}

std::size_t slots_de_medidores(const Plano& p) {
  return p.faixas.size() + p.buses.size() + 1 + p.medidores_de_pasta.size() + (p.analise ? VALORES_DA_ANALISE : 0);
}

namespace {

// Buses leaving a route to the master: their strip still sends there, or fades out from there,
// while the plan's route no longer reaches it; and every bus whose route passes one of them.
void marcar_bus_saindo_do_master(Bloco& b) {
  auto& e = b.e;
  const auto& g = b.g;
  const std::size_t nb = g.chaves_dos_bus.size();
  e.bus_saindo_do_master.assign(nb, 0);
  bool algum = false;
  for (std::size_t j = 0; j < nb; ++j) {
    auto it = e.rampas.bus.find(g.chaves_dos_bus[j]);
    if (it == e.rampas.bus.end()) continue;
    const auto& st = it->second;
    if ((g.chega_ao_master(st.saida) && !g.bus_chega_ao_master[j]) ||
        (st.saida_saindo && g.chega_ao_master(st.saida_anterior))) {
      e.bus_saindo_do_master[j] = 1;
      algum = true;
    }
  }
  for (std::size_t rep = 0; algum && rep < nb; ++rep) {
    algum = false;
    for (std::size_t j = 0; j < nb; ++j) {
      const std::uint32_t k = g.proximo_bus[j];
      if (k != SEM_BUS && e.bus_saindo_do_master[k] && !e.bus_saindo_do_master[j]) {
        e.bus_saindo_do_master[j] = 1;
        algum = true;
      }
    }
  }
}

// Before the tracks of a normal block: the buses' finished output fades end (the tracks' end as
// their strips are found), and when the last block held sends its plan did not, those whose
// level reached zero (with their delay run out) or whose track or bus left the plan go.
void arrumar_antes_das_faixas(Bloco& b) {
  auto& e = b.e;
  for (auto& [k, st] : e.rampas.bus)
    if (st.saida_saindo && rampa_em_zero(*st.saida_saindo)) st.saida_saindo.reset();
  if (e.rampas.sends_fora_do_plano) {
    const auto& faixas = b.g.chaves_das_faixas;
    auto no_plano = [&](std::uint64_t k) { return std::find(faixas.begin(), faixas.end(), k) != faixas.end(); };
    const bool soltou = soltar_se(e.rampas.sends, e.soltas.sends, [&](const auto& par) {
      const auto& s = par.second;
      return (rampa_em_zero(s.nivel) && s.cauda >= std::max<std::uint64_t>(b.latencia, s.atraso)) ||
             !no_plano(s.faixa) || b.g.indice(s.bus) == SEM_BUS;
    });
    soltar_se(e.atrasos.sends, e.soltas.linhas, [&](const auto& par) { return !e.rampas.sends.contains(par.first); });
    if (soltou) e.ligacoes.validas = false;
  }
}

// A strip's output fade that has finished ends (in a normal block, before the strip is used).
void encerrar_saida_saindo(EstadoDaFaixa& st) {
  if (st.saida_saindo && rampa_em_zero(*st.saida_saindo)) st.saida_saindo.reset();
}

// After the first pass of a normal block: the strips of tracks the plan no longer holds (when
// there are any) end their finished output fades too.
void encerrar_saidas_fora_do_plano(Bloco& b) {
  auto& faixas = b.e.rampas.faixas;
  if (faixas.size() == b.g.faixas_distintas) return;  // every strip is one of the plan's
  for (auto& [k, st] : faixas) encerrar_saida_saindo(st);
}

// After the tracks of a normal block: strips of tracks and buses long gone from the plan go.
void arrumar_depois_das_faixas(Bloco& b) {
  auto& e = b.e;
  const auto& g = b.g;
  if (e.rampas.faixas.size() > 2 * g.chaves_das_faixas.size() + 64) {
    if (soltar_se(e.rampas.faixas, e.soltas.faixas, [&](const auto& par) {
          return std::find(g.chaves_das_faixas.begin(), g.chaves_das_faixas.end(), par.first) ==
                 g.chaves_das_faixas.end();
        }))
      e.ligacoes.validas = false;
    soltar_se(e.atrasos.faixas, e.soltas.linhas_das_faixas,
              [&](const auto& par) { return !e.rampas.faixas.contains(par.first); });
  }
  if (e.rampas.bus.size() > 2 * g.chaves_dos_bus.size() + 16) {
    auto fora = [&](const auto& par) { return g.indice(par.first) == SEM_BUS; };
    soltar_se(e.rampas.bus, e.soltas.bus, fora);
    soltar_se(e.atrasos.bus, e.soltas.linhas, fora);
  }
}

// How audible track i should be: its mute and the solo; held at zero while it would rise on a
// path that is leaving the master.
float audivel_da_faixa(const Bloco& b, std::size_t i, const DestinoResolvido& d, const EstadoDaFaixa* st) {
  const auto& f = b.p.faixas[i];
  float a = b.g.soa_sob_solo[i] && !f.mudo ? 1.0f : 0.0f;
  auto saindo_do_master = [&](const DestinoResolvido& x) {
    if (x.tipo != 2) return false;
    const std::uint32_t j = b.g.indice(x.bus);
    return j != SEM_BUS && b.e.bus_saindo_do_master[j];
  };
  const float v = st ? st->audivel.valor : 0.0f;
  if (a > v && (saindo_do_master(d) || (st && saindo_do_master(st->saida)))) a = 0;
  return a;
}

// Track i's strip, made when new and aimed at the plan's levels in a normal block.
EstadoDaFaixa& strip_da_faixa(Bloco& b, std::size_t i) {
  auto& e = b.e;
  const auto& f = b.p.faixas[i];
  const std::uint64_t k = b.g.chaves_das_faixas[i];
  const float g = ganho_lembrado(e.ligacoes.ganhos_das_faixas[i], f.volume_db);
  float pl, pr;
  pan_lembrado(e.ligacoes.pans_das_faixas[i], f.pan, pl, pr);
  const DestinoResolvido d = b.g.saidas_das_faixas[i];
  EstadoDaFaixa*& achada = e.ligacoes.faixas[i];  // map nodes stay where they are until an entry is dropped
  if (!achada)
    if (auto it = e.rampas.faixas.find(k); it != e.rampas.faixas.end()) achada = &it->second;
  if (achada && b.normal()) encerrar_saida_saindo(*achada);
  const float a = audivel_da_faixa(b, i, d, achada);
  if (!achada) {
    EstadoDaFaixa st;
    st.audivel = rampa_parada(e.rampas.em_curso ? 0.0f : a);
    st.ganho = rampa_parada(g);
    st.esquerda = rampa_parada(pl);
    st.direita = rampa_parada(pr);
    st.saida = d;
    achada = &e.rampas.faixas.emplace(k, st).first->second;
  }
  EstadoDaFaixa& st = *achada;
  if (b.normal()) {
    if (e.rampas.em_curso && st.ultimo_bloco + 1 != e.rampas.blocos) st.audivel = rampa_parada(0);
    st.ultimo_bloco = e.rampas.blocos;
    const bool pode = (rampa_em_zero(st.audivel) || rampa_em_zero(st.ganho)) && st.quadros_em_silencio >= b.latencia;
    atualizar_estado_de_fader(st, a, g, pl, pr, d, pode, b.R, e.relogio);
  }
  return st;
}

// The side of a crossfade track i plays on (0 with the master, 1 away from it), fixed once the
// crossfade is near.
void lado_da_faixa(Bloco& b, std::size_t i, EstadoDaFaixa& st) {
  auto& e = b.e;
  const auto& cz = *e.cruzamento;
  if (st.lado != 2 && st.id_do_cruzamento == cz.identificador) {
    e.lado_das_faixas[i] = st.lado;
    return;
  }
  const std::uint8_t lado = st.saida.tipo == 2 ? (b.g.chega_ao_master(st.saida) ? 0 : 1) : (st.saida.tipo == 1 ? 0 : 1);
  bool fixar = b.normal();
  if (cz.lado == 1)
    fixar = fixar && subtrair_sat(cz.em, static_cast<std::uint64_t>(std::ceil(b.R))) < somar_sat(b.leitura, b.F);
  if (fixar) {
    st.lado = lado;
    st.id_do_cruzamento = cz.identificador;
  }
  e.lado_das_faixas[i] = lado;
}

// Track i's send levels, each send made when new; every send the plan holds is marked seen.
void mirar_sends(Bloco& b, std::size_t i, const EstadoDaFaixa& st) {
  auto& e = b.e;
  const auto& sends = b.p.faixas[i].sends;
  for (std::uint32_t n = b.g.inicio_dos_sends[i]; n < b.g.inicio_dos_sends[i + 1]; ++n) {
    const SendNoGrafo& sg = b.g.sends[n];
    const float nivel =
        sg.bus != SEM_BUS ? ganho_lembrado(e.ligacoes.niveis_dos_sends[n], sends[sg.indice].nivel_db) : 0.0f;
    EstadoDoSend*& achado = e.ligacoes.sends[n];
    bool novo = false;
    if (!achado) {
      auto [si, criado] = e.rampas.sends.try_emplace(sg.chave);
      achado = &si->second;
      novo = criado;
    }
    EstadoDoSend& es = *achado;
    if (novo) {
      es.nivel = rampa_parada(e.rampas.em_curso && !st.nova ? 0.0f : nivel);
      es.faixa = b.g.chaves_das_faixas[i];
      es.bus = sg.chave_do_bus;
      es.pre = sg.pre;
    }
    if (b.normal() && sg.primeira && nivel != es.nivel.alvo) mirar_rampa(es.nivel, nivel, b.R, e.relogio);
    es.visto = true;
  }
}

// Marks the sends the plan does not hold as not seen and fades them out. A normal block finds
// them by key (there are some only when the table holds more sends than the plan); a pre-roll
// keeps the marks of the block before, adding the plan's.
void sends_fora_do_plano(Bloco& b) {
  auto& e = b.e;
  const auto& chaves = b.g.chaves_dos_sends;
  bool fora = false;
  if (b.normal() ? e.rampas.sends.size() != chaves.size() : e.rampas.sends_fora_do_plano)
    for (auto& [k, s] : e.rampas.sends) {
      if (b.normal()) s.visto = std::binary_search(chaves.begin(), chaves.end(), k);
      if (s.visto) continue;
      if (b.normal() && s.nivel.alvo != 0.0f) mirar_rampa(s.nivel, 0, b.R, e.relogio);
      fora = true;
    }
  b.sends_saindo = fora;
  e.rampas.sends_fora_do_plano = fora;
}

// The first pass over the tracks: strips, crossfade sides and sends; sends the plan no longer
// holds fade out.
void primeira_passada(Bloco& b) {
  auto& e = b.e;
  const std::size_t nf = b.p.faixas.size();
  e.lado_das_faixas.assign(nf, 0);
  if (e.fontes_das_faixas.size() < nf) e.fontes_das_faixas.resize(nf, nullptr);
  auto& l = e.ligacoes;
  if (!l.validas || l.faixas.size() != nf || l.sends.size() != b.g.sends.size()) {
    l.faixas.assign(nf, nullptr);
    l.sends.assign(b.g.sends.size(), nullptr);
    const std::pair<std::uint32_t, float> zero_db{std::bit_cast<std::uint32_t>(0.0f), ganho_de_db(0.0f)};
    l.ganhos_das_faixas.assign(nf, zero_db);
    PanLembrado centro;
    pan_de_faixa(0.0f, centro.l, centro.r);
    l.pans_das_faixas.assign(nf, centro);
    l.niveis_dos_sends.assign(b.g.sends.size(), zero_db);
    l.validas = true;
  }
  for (std::size_t i = 0; i < nf; ++i) {
    trazer_strip_ao_cache(b, i + 2);
    EstadoDaFaixa& st = strip_da_faixa(b, i);
    if (e.cruzamento) lado_da_faixa(b, i, st);
    mirar_sends(b, i, st);
  }
  if (b.normal()) encerrar_saidas_fora_do_plano(b);
  sends_fora_do_plano(b);
}

// The blocks of tracks other chains read as a key, rendered ahead; the buses' are filled as
// they run.
void preparar_chaves(Bloco& b) {
  auto& e = b.e;
  const std::size_t nf = b.p.faixas.size(), nb = b.p.buses.size();
  e.audio_faixa.assign(nf, 0);
  e.audio_bus.assign(nb, 0);
  if (e.chaves_das_faixas.size() < nf) e.chaves_das_faixas.resize(nf);
  if (e.chaves_dos_bus_audio.size() < nb) e.chaves_dos_bus_audio.resize(nb);
  for (std::size_t i = 0; i < nf; ++i)
    if (b.g.fonte_faixa[i]) {
      auto& chave = e.chaves_das_faixas[i];
      chave.resize(b.F);
      e.audio_faixa[i] =
          renderizar_faixa(b.p.faixas[i], i, e, b.leitura, b.cruzando, e.lado_das_faixas[i], chave) ? 1 : 0;
    }
  for (std::size_t j = 0; j < nb; ++j)
    if (b.g.fonte_bus[j]) e.chaves_dos_bus_audio[j].resize(b.F);
}

}  // namespace

void misturar_bloco(const Plano& p, EstadoDaMistura& e, std::uint64_t posicao, std::uint64_t leitura,
                    std::uint64_t quadros, std::uint16_t canais, std::span<float> saida, std::span<float> medidores,
                    ClienteDePlugins* cliente, const TabelasDeCompensacao& comp, ModoDoBloco modo) {
  if (canais == 0) return;
  const std::uint64_t F = std::min<std::uint64_t>(saida.size() / canais, quadros);
  if (F == 0) return;
  std::fill(saida.begin(), saida.begin() + static_cast<std::ptrdiff_t>(F * canais), 0.0f);
  e.taxa = p.taxa;
  ++e.epoca_das_fontes;  // the files this block reads stay open through it
  if (!grafo_vale(e.grafo, p, canais)) {
    compilar_grafo(e.grafo, p, canais);
    e.ligacoes.validas = false;
  }
  Bloco b{p,
          e,
          posicao,
          leitura,
          F,
          canais,
          saida,
          medidores,
          cliente,
          comp,
          modo,
          e.grafo,
          passo_de_10ms(p.taxa),
          comp.latencia_total};
  const std::size_t nf = p.faixas.size(), nb = p.buses.size();
  e.faixa.resize(F);
  e.faixa_outro.resize(F);
  e.master.assign(2 * F, 0.0f);
  e.entradas_dos_bus.assign(nb * 2 * F, 0.0f);
  marcar_bus_saindo_do_master(b);
  if (b.normal()) arrumar_antes_das_faixas(b);
  primeira_passada(b);
  if (e.cruzamento)
    b.cruzando = janela_de_cruzamento(e.janela, *e.cruzamento, leitura, F, p.taxa, e.fade_da_banda,
                                      somar_sat(e.relogio, subtrair_sat(leitura, posicao)));
  fazer_cadeias(b);
  preparar_chaves(b);
  e.pastas.assign(p.medidores_de_pasta.size() * 2 * F, 0.0f);
  for (std::size_t i = 0; i < nf; ++i) {
    trazer_ao_cache(b, i + 1, i + 2);
    caminho_da_faixa(b, i);
  }
  if (b.normal()) arrumar_depois_das_faixas(b);
  for (std::size_t m = 0; m < p.medidores_de_pasta.size(); ++m)
    elevar_slot(medidores, nf + nb + 1 + m, pico(std::span<const float>(e.pastas.data() + m * 2 * F, 2 * F)));
  for (std::uint32_t j : e.grafo.ordem_dos_bus) misturar_bus(b, j);
  misturar_master(b);
  if (b.normal()) {
    tocar_clique(b);
    e.rampas.em_curso = true;
    ++e.rampas.blocos;
  }
}

void preparar_bloco(const Plano& p, EstadoDaMistura& e, std::uint64_t posicao, std::uint64_t quadros,
                    std::uint16_t canais, std::span<float> saida, std::span<float> medidores) {
  const std::shared_ptr<ClienteDePlugins> cliente = e.plugins ? e.plugins : cliente_de_plugins_atual();
  atualizar_analise(p, e);
  auto latencia = [&](std::string_view id) -> std::uint32_t { return cliente ? cliente->latencia(id) : 0; };
  auto todas = [](const FaixaDoPlano&) { return true; };
  planejar_compensacao(e.compensacao_nova, e.trabalho_da_compensacao, p, canais, FiltroDeFaixas(todas),
                       LatenciaDoPlugin(latencia));
  const std::uint32_t L = e.compensacao_nova.latencia_total;
  bool reposicionou = false;
  if (e.rampas.reposicionamento) {
    const auto [ouvido, retomada] = *e.rampas.reposicionamento;
    e.rampas.reposicionamento.reset();
    if (e.historico) {
      avancar_rampas(*e.historico, ouvido, e.rampas);
      e.ligacoes.validas = false;  // the tables' entries were replaced
    }
    reposicionar_mistura(e.rampas, ouvido, retomada, L);
    reposicionou = true;
  }
  if (L > 0 && canais > 0) {
    const bool continua = e.proxima_posicao && *e.proxima_posicao == posicao && !reposicionou &&
                          e.compensacao_nova == e.compensacao;
    if (!continua) {
      std::unique_ptr<Analisador> analise = std::move(e.analise);
      std::vector<float> rascunho = std::move(e.rascunho_de_preparo);
      for (std::uint64_t feito = 0; feito < L; feito += QUADROS_POR_BLOCO_DA_MISTURA) {
        const std::uint64_t n = std::min<std::uint64_t>(L - feito, QUADROS_POR_BLOCO_DA_MISTURA);
        rascunho.assign(static_cast<std::size_t>(n) * canais, 0.0f);
        const std::uint64_t q = somar_sat(posicao, feito);
        misturar_bloco(p, e, q, q, n, canais, rascunho, {}, cliente.get(), e.compensacao_nova,
                       reposicionou ? ModoDoBloco::apos_corte : ModoDoBloco::segurando);
      }
      e.analise = std::move(analise);
      e.rascunho_de_preparo = std::move(rascunho);
    }
  }
  misturar_bloco(p, e, posicao, somar_sat(posicao, L), quadros, canais, saida, medidores, cliente.get(),
                 e.compensacao_nova, ModoDoBloco::normal);
  const std::uint64_t n = canais == 0 ? 0 : std::min<std::uint64_t>(saida.size() / canais, quadros);
  if (e.historico) rearmar_rampas(*e.historico, somar_sat(e.relogio, n), e.rampas);
  e.proxima_posicao = somar_sat(posicao, n);
  if (!(e.compensacao_nova == e.compensacao)) std::swap(e.compensacao, e.compensacao_nova);
  if (!e.tempo_real) {
    e.lixeira.esvaziar();
    e.soltas.esvaziar();
  }
}

}  // namespace qz::motor
