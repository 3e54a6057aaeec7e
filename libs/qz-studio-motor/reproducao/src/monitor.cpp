// The live monitor: capture ring, render callback with its fades and plan swaps, the caller's
// side that builds mixes and reads meters and health.
#include "qz-studio-motor/reproducao/monitor.hpp"

#include <unistd.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "qz-comum/log.hpp"
#include "qz-comum/pastas.hpp"
#include "qz-studio-motor/reproducao/tocar.hpp"

namespace qz::motor {

namespace {

using namespace std::chrono_literals;

// The monitor counts insert latency only on live tracks and knows no plug-in latency.
PlanoDeCompensacao compensacao_do_monitor(const plano::Plano& p, std::uint16_t canais) {
  // Tracks with no monitor setting are left out, so their plug-ins add nothing to the delay a live
  // player hears.
  auto ao_vivo = [](const plano::FaixaDoPlano& f) { return f.monitor.has_value(); };
  auto sem_plugin = [](std::string_view) -> std::uint32_t { return 0; };
  PlanoDeCompensacao t = planejar_compensacao(p, canais, FiltroDeFaixas(ao_vivo), LatenciaDoPlugin(sem_plugin));
  // A plan with no latency collapses to the default value, so two such plans compare equal in
  // montar_mistura_do_monitor and the swap between them needs no new delay lines.
  if (t.latencia_total == 0) return {};
  return t;
}

// Compares lengths as well as kinds, in order. Changed parameters of a stage do not count: the
// chain then keeps its running state and only the plan changes.
bool mesmos_tipos(const std::vector<plano::EtapaDoPlano>& a, const std::vector<plano::EtapaDoPlano>& b, bool mono) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [mono](const auto& x, const auto& y) {
    return tipo_para_casar(x, mono) == tipo_para_casar(y, mono);
  });
}

const std::vector<plano::EtapaDoPlano>& cadeia_da_faixa(const plano::FaixaDoPlano& f) {
  // One shared empty chain, so the function can return a reference even for a track without
  // processing.
  static const std::vector<plano::EtapaDoPlano> vazia;
  return f.processamento ? f.processamento->cadeia : vazia;
}

// Builds a map entry in a throwaway map and takes its node out. The allocation happens here, on
// the caller's thread, and the render callback later links the node into its own map without
// allocating.
template <class V, class... A>
typename MapaPorNome<V>::node_type no_do_mapa(const std::string& chave, A&&... a) {
  MapaPorNome<V> m;
  m.emplace(chave, V(std::forward<A>(a)...));
  return m.extract(m.begin());
}

// Ready states for every chain whose list of stage kinds differs from the same chain (by id) in
// the plan sent before: only those chains rebuild. A chain that had no stages before may have
// no map entry yet either: one comes made.
void preparar_estados_do_plano(MisturaDoMonitor& m, const plano::Plano& p, const plano::Plano* antes) {
  // Compares with the plan sent just before, not with the one being heard. The states are
  // therefore right only if that earlier mix reaches the callback too, which substituir preserves
  // through herdada.
  EstadosProntos& r = m.prontos;
  for (const auto& f : p.faixas) {
    if (!f.processamento) continue;
    const auto& nova = cadeia_da_faixa(f);
    const plano::FaixaDoPlano* velha = nullptr;
    if (antes)
      for (const auto& g : antes->faixas)
        if (g.id == f.id) velha = &g;
    // The entry is made even when the new chain is empty, since a track that gains processing
    // needs a place in the map from then on.
    if (!velha || !velha->processamento)
      m.novas_cadeias_das_faixas.push_back(no_do_mapa<EstadoDoProcessamento>(f.id, novo_processamento(static_cast<float>(p.taxa))));
    // A track that is new or had no processing compares as an empty chain, so any stage at all
    // makes it prepare states. An empty new chain needs none.
    if (!nova.empty() && (!velha || !mesmos_tipos(nova, cadeia_da_faixa(*velha), true)))
      preparar_estados(r, nova, true, p.taxa);
  }
  const auto estereo = [&](const std::string& id, const std::vector<plano::EtapaDoPlano>& nova,
                           const std::vector<plano::EtapaDoPlano>* velha) {
    if (nova.empty()) return;
    // Unlike tracks, a bus or the master gets an entry only once it has stages, hence the test for
    // an old chain that was empty.
    if (!velha || velha->empty()) m.novas_cadeias_dos_bus.push_back(no_do_mapa<CadeiaEstereo>(id, nova_cadeia_estereo()));
    if (!velha || !mesmos_tipos(nova, *velha, false)) preparar_estados(r, nova, false, p.taxa);
  };
  for (const auto& b : p.buses) {
    const plano::BusDoPlano* velho = nullptr;
    if (antes)
      for (const auto& c : antes->buses)
        if (c.id == b.id) velho = &c;
    estereo(b.id, b.cadeia, velho ? &velho->cadeia : nullptr);
  }
  // The master goes through the same path as a bus, under its reserved name in the same map.
  estereo(std::string(NOME_DO_MASTER), p.master.cadeia, antes ? &antes->master.cadeia : nullptr);
}

// Runs on the caller's side and does all the allocating a swap needs. Pass a null antes for the
// first mix, when every chain counts as new. It overwrites cache and impressao, so a caller that
// fails to deliver the mix must put the old values back.
std::unique_ptr<MisturaDoMonitor> montar_mistura_do_monitor(const plano::Plano& p, std::uint16_t canais,
                                                           PlanoDeCompensacao& cache, std::uint64_t& impressao,
                                                           const plano::Plano* antes) {
  auto m = std::make_unique<MisturaDoMonitor>();
  preparar_estados_do_plano(*m, p, antes);
  reservar_lixeira(m->lixeira, m->soltas);  // the render callback swaps these in for its own
  m->compensacao = compensacao_do_monitor(p, canais);
  const std::uint64_t k = impressao_das_chaves(p, m->compensacao);
  // Delay lines are built only when the compensation or the print of its keys changed. A mix
  // without lines is the sign to receber_misturas that it can take over at once, with no fade.
  if (!(m->compensacao == cache && k == impressao)) m->atrasos = montar_atrasos_de_compensacao(p, m->compensacao);
  cache = m->compensacao;
  impressao = k;
  m->plano = p;
  return m;
}

// Keeps the highest absolute value in a cell that holds float bits. Without the sign bit, the
// integer order of the bits is the numeric order: 0.5 is 0x3F000000 and 1.0 is 0x3F800000. A NaN
// has larger bits than infinity, so it stays until the cell is read.
void maximo_do_medidor(std::atomic<std::uint32_t>& celula, float v) {
  const std::uint32_t novo = std::bit_cast<std::uint32_t>(std::fabs(v));
  std::uint32_t atual = celula.load(std::memory_order_relaxed);
  // A failed exchange reloads atual, so the loop ends either when the value is stored or when
  // another one at least as high is there.
  while (novo > atual && !celula.compare_exchange_weak(atual, novo, std::memory_order_relaxed)) {
  }
}

}  // namespace

// Lives inside the output stream's callback and owns the mixer state. Mixes travel as raw pointers
// through two rings: new ones come in by novas_, mixed ones go back by usadas_ to be freed on the
// caller's side. Two gains shape the sound: M_ for start and stop, N_ for plan swaps that change
// delay lines.
class SaidaDoMonitor {
 public:
  SaidaDoMonitor(std::unique_ptr<EstadoDaMistura> e, MisturaDoMonitor* atual, ConsumidorDoAnel<float> audio,
                 ConsumidorDoAnel<MisturaDoMonitor*> novas, ProdutorDoAnel<MisturaDoMonitor*> usadas,
                 std::shared_ptr<MonitorCompartilhado> c, std::uint16_t canais_entrada, std::uint16_t canais,
                 std::uint32_t bloco, std::uint32_t taxa)
      : e_(std::move(e)), atual_(atual), audio_(std::move(audio)), novas_(std::move(novas)),
        usadas_(std::move(usadas)), c_(std::move(c)), ce_(canais_entrada), canais_(canais), B_(bloco) {
    // Reserved here so that the assign in misturar, capped at the same number of slots, does not
    // allocate during a callback.
    medidores_.reserve(SLOTS_DO_MONITOR);
    // Step of the 15 ms start and stop fade: 48000 Hz gives 720 frames, so 1/720 per frame. The
    // floor of 1 avoids a division by zero at rates below 67 Hz.
    O_ = 1.0f / static_cast<float>(std::max<std::uint64_t>(std::uint64_t{taxa} * 15 / 1000, 1));
    // Step of the 10 ms fade around a plan swap: 1/480 at 48000 Hz.
    P_ = 1.0f / std::max(static_cast<float>(std::max<std::uint32_t>(taxa, 1)) * 0.01f, 1.0f);
  }
  // Needed to carry the object into the stream's callback. The source loses its pointers and its
  // dono_ mark, so its destructor frees nothing and does not touch the ring it gave away.
  SaidaDoMonitor(SaidaDoMonitor&& o) noexcept
      : e_(std::move(o.e_)), atual_(std::exchange(o.atual_, nullptr)), pendente_(std::exchange(o.pendente_, nullptr)),
        audio_(std::move(o.audio_)), novas_(std::move(o.novas_)), usadas_(std::move(o.usadas_)), c_(std::move(o.c_)),
        medidores_(std::move(o.medidores_)), ce_(o.ce_), canais_(o.canais_), B_(o.B_), espera_(o.espera_), M_(o.M_),
        O_(o.O_), N_(o.N_), P_(o.P_), comecou_(o.comecou_), dono_(std::exchange(o.dono_, false)) {}
  SaidaDoMonitor& operator=(SaidaDoMonitor&&) = delete;
  // Runs when the output stream closes, off the audio thread: mixes it never took are freed.
  ~SaidaDoMonitor() {
    if (!dono_) return;
    // Mixes inherited by this one go with it, since herdada owns them.
    delete atual_;
    delete pendente_;
    MisturaDoMonitor* x = nullptr;
    while (novas_.tirar(x)) delete x;
  }

  // The warm-up before the device starts: one 4096-frame block on silence, discarded.
  void aquecer() {
    std::vector<float> rascunho(std::size_t{canais_} * QUADROS_DA_ENTRADA_DO_MONITOR, 0.0f);
    e_->entrada_ao_vivo.assign(std::size_t{ce_} * QUADROS_DA_ENTRADA_DO_MONITOR, 0.0f);
    // Also links the first mix's chains and marks it as mixed before the device runs. It bypasses
    // pedaco, so neither the fades nor the shortage counter move.
    misturar(rascunho.data(), QUADROS_DA_ENTRADA_DO_MONITOR);
    // Clears what the silent block left, as these values are working space and not yet published.
    std::fill(medidores_.begin(), medidores_.end(), 0.0f);
  }

  void operator()(float* amostras, std::size_t S) noexcept {
    receber_misturas();
    // A pending mix goes in only when the swap gain has reached zero, so the change of delay lines
    // falls in silence. At 48000 Hz with 256-frame requests the 480-frame fade ends in the second
    // call and the third installs.
    if (N_ <= 0 && pendente_) instalar();
    const std::size_t C = canais_;
    if (S < C) return;
    const std::size_t F = S / C;
    // Input queued beyond this request and one block is dropped, to keep the latency bounded.
    const std::size_t A = audio_.disponiveis() / std::max<std::size_t>(ce_, 1);
    // With a request of 256, a block of 256 and 1000 frames queued, 488 are dropped and 512 stay:
    // this request takes half and one block remains as cushion.
    if (A > F + B_) {
      const std::size_t sobra = A - F - B_;
      audio_.liberar(sobra * ce_);
      c_->descartados.fetch_add(sobra, std::memory_order_relaxed);
    }
    // Long device requests are mixed in pieces the reserved lists hold.
    for (std::size_t feito = 0; feito < F;) {
      // The limit is the size given to entrada_ao_vivo at start, so the resize in pedaco stays
      // within its capacity.
      const std::size_t n = std::min(F - feito, QUADROS_DA_ENTRADA_DO_MONITOR);
      pedaco(amostras + feito * C, n);
      feito += n;
    }
  }

 private:
  // Before the mix goes back, the mixer's discard lists are exchanged for the empty reserved ones
  // it carries. What the mixer dropped is then freed with the mix, away from the audio thread.
  void aposentar(MisturaDoMonitor* m) noexcept {
    if (!m) return;
    trocar_lixeira(*e_, m->lixeira, m->soltas);
    if (!usadas_.empurrar(m)) delete m;  // the caller is not collecting: free it here
  }

  // `velha` gives way to `nova`. One that was never mixed goes along with the new one, whose
  // ready states were made against its plan, not against the one the chains last ran.
  void substituir(MisturaDoMonitor* velha, MisturaDoMonitor* nova) noexcept {
    // There is nothing to replace when no mix was in place.
    if (!velha) return;
    if (velha->misturada) {
      aposentar(velha);
      return;
    }
    // Goes to the end of the chain of inherited mixes so that none already there is lost. If A is
    // playing, B waits unmixed and C arrives, C ends up owning B, and the ready states of C
    // continue into those of B.
    MisturaDoMonitor* fim = nova;
    while (fim->herdada) fim = fim->herdada.get();
    fim->herdada.reset(velha);
    // The pointer stays valid because fim now owns velha.
    fim->prontos.mais = &velha->prontos;
  }

  // Takes every mix that has arrived. One without new delay lines replaces the current mix at
  // once; one with lines waits in pendente_ for the fade. While one waits, later arrivals replace
  // it and the fade goes on from where it was.
  void receber_misturas() noexcept {
    MisturaDoMonitor* x = nullptr;
    while (novas_.tirar(x)) {
      if (pendente_) {
        // No lines here means no change against the mix sent before, which is the pending one. Its
        // lines are still not installed, so they pass to the newcomer; otherwise the change would
        // be lost.
        if (!x->atrasos) {
          x->atrasos = std::move(pendente_->atrasos);
          pendente_->atrasos.reset();
        }
        substituir(std::exchange(pendente_, x), x);
      } else if (!x->atrasos) {
        substituir(std::exchange(atual_, x), x);
      } else {
        pendente_ = x;
      }
    }
  }

  void instalar() noexcept {
    MisturaDoMonitor* m = std::exchange(pendente_, nullptr);
    // The exchange puts the new lines into the mixer and leaves the replaced ones in the mix.
    if (m->atrasos) {
      trocar_atrasos_de_compensacao(e_->atrasos, *m->atrasos);
    }
    // Holds the swap gain at zero for the whole latency of the new compensation. With 480 frames
    // and 256-frame pieces, the first piece and 224 frames of the second stay silent before the
    // rise.
    espera_ = m->compensacao.latencia_total;
    // The old current mix goes back with the replaced lines.
    MisturaDoMonitor* velho = std::exchange(atual_, m);
    if (velho && m->atrasos) std::swap(velho->atrasos, m->atrasos);
    // The old mix may itself never have been mixed, when a swap without lines arrived just before
    // this one; the new mix then inherits it.
    substituir(velho, m);
  }

  void misturar(float* saida, std::size_t F) noexcept {
    const plano::Plano& p = atual_->plano;
    std::size_t slots = slots_de_medidores(p);
    slots = std::min(slots, SLOTS_DO_MONITOR);
    medidores_.assign(slots, 0.0f);
    atualizar_analise(p, *e_);
    // Chains are linked once, on the first block of a mix, going from the newest to the oldest
    // inherited one. Where two bring the same id, the newest entry wins because ligar_cadeias
    // skips ids already present.
    if (!atual_->misturada)
      for (MisturaDoMonitor* x = atual_; x; x = x->herdada.get()) {
        ligar_cadeias(e_->cadeias_das_faixas, x->novas_cadeias_das_faixas);
        ligar_cadeias(e_->cadeias_dos_bus, x->novas_cadeias_dos_bus);
      }
    // Lent to the mixer only during this call and cleared after it, since the mix may be handed
    // back before the next one.
    e_->estados_prontos = &atual_->prontos;
    misturar_bloco(p, *e_, 0, 0, F, canais_, std::span<float>(saida, F * canais_), medidores_, nullptr,
                   atual_->compensacao, ModoDoBloco::normal);
    e_->estados_prontos = nullptr;
    // From here on the mix has used its ready states, so substituir returns it to the caller
    // instead of having the next one inherit it.
    atual_->misturada = true;
  }

  // Links in the entries the map lacks (within its reserved buckets, so nothing allocates);
  // the rest go back with the mix.
  template <class Mapa, class Nos>
  static void ligar_cadeias(Mapa& mapa, Nos& nos) noexcept {
    for (auto& no : nos)
      if (no && !mapa.contains(no.key())) mapa.insert(std::move(no));
  }

  // Renders one piece: takes live input from the ring, mixes, publishes meters, then applies the
  // gains. The meters are therefore measured before the start, stop and swap fades.
  void pedaco(float* amostras, std::size_t F) noexcept {
    MonitorCompartilhado& c = *c_;
    const std::size_t C = canais_;
    const std::size_t k = std::min(F, audio_.disponiveis() / std::max<std::size_t>(ce_, 1));
    auto& vivo = e_->entrada_ao_vivo;
    vivo.resize(F * ce_);
    if (k > 0) {
      // The ring gives two spans when the stretch crosses its end; the second is empty otherwise.
      const auto p = audio_.ler(k * ce_);
      std::memcpy(vivo.data(), p.primeiro.data(), p.primeiro.size() * sizeof(float));
      if (!p.segundo.empty())
        std::memcpy(vivo.data() + p.primeiro.size(), p.segundo.data(), p.segundo.size() * sizeof(float));
      audio_.liberar(k * ce_);
      comecou_ = true;
    }
    if (k < F) {
      // Missing input becomes silence, so samples from the previous piece are not heard again.
      std::fill(vivo.begin() + static_cast<std::ptrdiff_t>(k * ce_), vivo.end(), 0.0f);
      // Counts short pieces, not frames, and only after the first capture, as the output opens
      // before the input.
      if (comecou_) c.faltas.fetch_add(1, std::memory_order_relaxed);
    }

    misturar(amostras, F);
    const std::size_t n = std::min(medidores_.size(), MEDIDORES_DO_MONITOR);
    for (std::size_t i = 0; i < n; ++i) maximo_do_medidor(c.medidores[i], medidores_[i]);

    const bool parando = c.parar.load(std::memory_order_acquire);
    // The fade out is over. parar_monitor counts these silent pieces before it closes the stream.
    if (parando && M_ == 0.0f) {
      std::fill(amostras, amostras + F * C, 0.0f);
      c.silenciosas.fetch_add(1, std::memory_order_release);
      return;
    }
    for (std::size_t i = 0; i < F; ++i) {
      if (pendente_) {
        if (!parando) {
          M_ = std::min(M_ + O_, 1.0f);
        } else {
          M_ = std::max(M_ - O_, 0.0f);
          if (std::isnan(M_)) M_ = 0;
        }
        // While a mix waits, the swap gain falls; once it is installed, the other branch waits out
        // espera_ and raises it again.
        N_ = std::max(N_ - P_, 0.0f);
        if (std::isnan(N_)) N_ = 0;
      } else {
        M_ = parando ? std::max(M_ - O_, 0.0f) : std::min(M_ + O_, 1.0f);
        if (espera_ > 0) --espera_;
        else N_ = std::min(N_ + P_, 1.0f);
      }
      // Multiplying the two gains lets a stop arrive in the middle of a swap without a jump in
      // level.
      const float g = M_ * N_;
      if (g < 1.0f)
        for (std::size_t k2 = 0; k2 < C; ++k2) amostras[i * C + k2] *= g;
    }
  }

  std::unique_ptr<EstadoDaMistura> e_;
  // Owned, though held as a raw pointer: it came from a unique_ptr released at start or from the
  // ring.
  MisturaDoMonitor* atual_ = nullptr;
  MisturaDoMonitor* pendente_ = nullptr;
  ConsumidorDoAnel<float> audio_;
  ConsumidorDoAnel<MisturaDoMonitor*> novas_;
  ProdutorDoAnel<MisturaDoMonitor*> usadas_;
  std::shared_ptr<MonitorCompartilhado> c_;
  std::vector<float> medidores_;
  std::uint16_t ce_, canais_;
  std::uint32_t B_;
  std::uint64_t espera_ = 0;
  // M_ starts at 0 so that the stream fades in; N_ starts at 1 because the first mix is already
  // installed.
  float M_ = 0, O_ = 0, N_ = 1, P_ = 0;
  bool comecou_ = false;
  bool dono_ = true;
};

// Gives the message for the first limit passed, or nothing. The same limits size the reserves in
// iniciar_monitor, so a larger plan would make the render callback allocate.
std::optional<std::string> plano_grande_demais(const plano::Plano& p) {
  std::size_t sends = 0;
  for (const auto& f : p.faixas) sends += f.sends.size();
  if (p.faixas.size() > FAIXAS_DO_MONITOR) return "o monitor toca no máximo 256 faixas";
  if (p.buses.size() > BUS_DO_MONITOR) return "o monitor toca no máximo 64 bus";
  if (sends > SENDS_DO_MONITOR) return "o monitor toca no máximo 512 envios";
  if (slots_de_medidores(p) > SLOTS_DO_MONITOR) return "o monitor mede no máximo 512 pontos";
  return std::nullopt;
}

std::filesystem::path pasta_do_monitor() {
  namespace fs = std::filesystem;
  const fs::path pasta = pastas::pasta_de_execucao_do_app().value_or(fs::path("/nonexistent")) / "monitor";
  std::error_code ec;
  fs::create_directories(pasta, ec);
  // Only the owner gets access. Errors go to ec and are dropped, so the path is returned even when
  // the folder could not be made.
  fs::permissions(pasta, fs::perms::owner_all, fs::perm_options::replace, ec);
  return pasta;
}

// Keeps the device buffer within 64 to 2048 frames: 32 becomes 64 and 4096 becomes 2048. Without a
// requested buffer the block is 256.
std::uint32_t bloco_do_monitor(const ConfiguracaoDaPlaca& saida) {
  if (saida.buffer) return std::min<std::uint32_t>(std::max<std::uint32_t>(*saida.buffer, 64), 2048);
  return 256;
}

// An estimate in milliseconds, one block plus two device buffers. A buffer of 256 at 48000 Hz
// gives 768 frames, or 16 ms. Without a buffer it assumes 1280 frames, about 26.7 ms. The rate
// must not be zero.
float atraso_do_monitor(const ConfiguracaoDaPlaca& saida, std::uint32_t taxa) {
  const float t = static_cast<float>(taxa);
  if (saida.buffer)
    return (static_cast<float>(bloco_do_monitor(saida)) + 2.0f * static_cast<float>(*saida.buffer)) * 1000.0f / t;
  return 1280000.0f / t;
}

std::expected<std::unique_ptr<EstadoDoMonitor>, std::string> iniciar_monitor(Placa& placa,
                                                                           const ConfiguracaoDaPlaca& entrada,
                                                                           const ConfiguracaoDaPlaca& saida,
                                                                           plano::Plano plano) {
  if (plano.taxa == 0 || entrada.canais == 0 || saida.canais == 0)
    return std::unexpected(std::string(TEXTO_CANAIS_E_TAXA));
  if (auto grande = plano_grande_demais(plano)) return std::unexpected(*grande);
  const std::uint32_t taxa = plano.taxa;
  const std::uint16_t ce = entrada.canais, cs = saida.canais;

  auto m = std::make_unique<EstadoDoMonitor>();
  // Room for half a second of input, at least 16384 frames: 24000 frames at 48000 Hz.
  auto [audio_p, audio_c] = criar_anel<float>(std::size_t{ce} * std::max<std::size_t>(taxa / 2, 16384));
  auto [novas_p, novas_c] = criar_anel<MisturaDoMonitor*>(MISTURAS_NA_FILA);
  auto [usadas_p, usadas_c] = criar_anel<MisturaDoMonitor*>(MISTURAS_NA_FILA);
  m->c = std::make_shared<MonitorCompartilhado>();
  m->novas = std::move(novas_p);
  m->usadas = std::move(usadas_c);
  m->canais = cs;
  m->taxa = taxa;
  m->bloco = bloco_do_monitor(saida);
  m->atraso_ms = atraso_do_monitor(saida, taxa);

  auto primeira = montar_mistura_do_monitor(plano, cs, m->cache, m->impressao, nullptr);
  m->ultimo_plano = plano;
  auto e = preparar_mistura(pasta_do_monitor());
  e->tempo_real = true;
  e->atrasos = criar_atrasos_de_compensacao_reservados();
  e->canais_de_entrada = ce;
  e->rascunho_do_bus.reserve(524288);
  // These reserves, together with the limits in plano_grande_demais, let later plans grow without
  // allocation in the callback.
  reservar_grafo(e->grafo, FAIXAS_DO_MONITOR, BUS_DO_MONITOR, SENDS_DO_MONITOR);
  e->rampas.faixas.reserve(FAIXAS_DO_MONITOR);
  e->rampas.bus.reserve(BUS_DO_MONITOR);
  e->rampas.sends.reserve(SENDS_DO_MONITOR);
  e->cadeias_das_faixas.reserve(FAIXAS_DO_MONITOR);
  e->cadeias_dos_bus.reserve(BUS_DO_MONITOR + 1);  // and the master
  // The first lines go in directly, since nothing is sounding yet, and the replaced ones can be
  // freed here. Leaving them in the mix would mark it as one that still has lines to install.
  if (primeira->atrasos) {
    trocar_atrasos_de_compensacao(e->atrasos, *primeira->atrasos);
    primeira->atrasos.reset();
  }
  e->entrada_ao_vivo.assign(std::size_t{ce} * QUADROS_DA_ENTRADA_DO_MONITOR, 0.0f);

  // Ownership of the first mix passes to render. If the output fails to open, the callback is
  // destroyed and frees it.
  SaidaDoMonitor render(std::move(e), primeira.release(), std::move(audio_c), std::move(novas_c),
                        std::move(usadas_p), m->c, ce, cs, m->bloco, taxa);
  render.aquecer();

  auto c = m->c;
  auto fluxo_saida = placa.abrir_saida(
      saida, [r = std::move(render)](float* a, std::size_t n) mutable { r(a, n); },
      [c](AvisoDaPlaca aviso) {
        if (aviso == AvisoDaPlaca::Sumiu) c->placa_sumiu.store(true, std::memory_order_release);
      });
  if (!fluxo_saida) return std::unexpected(mostrar_erro_da_placa(fluxo_saida.error()));
  m->saida = std::move(*fluxo_saida);

  auto fluxo_entrada = placa.abrir_entrada(
      entrada,
      [p = std::move(audio_p), ce, c](const float* a, std::size_t n, bool, std::uint64_t, std::uint64_t) mutable {
        const std::size_t dados = ce == 0 ? 0 : n / ce;
        // Writes only whole frames that fit. With 100 free and 256 arriving, 100 are kept and 156
        // are counted as lost.
        const std::size_t cabem = p.livres() / std::max<std::size_t>(ce, 1);
        const std::size_t k = std::min(dados, cabem);
        if (k > 0) p.escrever(a, k * ce);
        if (dados > k) c->sobras_perdidas.fetch_add(dados - k, std::memory_order_relaxed);
      },
      [c](AvisoDaPlaca aviso) {
        if (aviso == AvisoDaPlaca::Sumiu) c->placa_sumiu.store(true, std::memory_order_release);
      });
  if (!fluxo_entrada) {
    // Closes the output directly. Left to the destructor, parar_monitor would first wait for a
    // fade.
    m->saida.reset();
    return std::unexpected(mostrar_erro_da_placa(fluxo_entrada.error()));
  }
  m->entrada = std::move(*fluxo_entrada);
  return m;
}

// Returns false if the plan is refused or the queue is full; the current mix then keeps playing.
// Collecting the used mixes first frees them on this thread and makes room for the callback to
// return more.
bool trocar_plano_do_monitor(EstadoDoMonitor& m, plano::Plano plano) {
  MisturaDoMonitor* usada = nullptr;
  while (m.usadas.tirar(usada)) delete usada;
  if (auto grande = plano_grande_demais(plano)) {
    diagnostico("[studio] troca de plano do monitor recusada: {}", *grande);
    return false;
  }
  // Copies kept for the failure below. The next mix must be compared with the last one the
  // callback really received, or it would come without delay lines it needs.
  const PlanoDeCompensacao cache = m.cache;
  const std::uint64_t impressao = m.impressao;
  auto mistura = montar_mistura_do_monitor(plano, m.canais, m.cache, m.impressao, &m.ultimo_plano);
  MisturaDoMonitor* bruto = mistura.release();
  if (!m.novas.empurrar(bruto)) {
    delete bruto;
    m.cache = cache;
    m.impressao = impressao;
    diagnostico("[studio] troca de plano do monitor perdida: já há {} trocas esperando", MISTURAS_NA_FILA);
    return false;
  }
  // Changed only after delivery, for the same reason as the cache: the next list of ready states
  // is worked out against it.
  m.ultimo_plano = std::move(plano);
  return true;
}

// Fades out, waits, then closes. A second call, such as the one from the destructor, finds the
// streams already gone and skips the wait.
void parar_monitor(EstadoDoMonitor& m) {
  if (m.saida && m.c) {
    m.c->parar.store(true, std::memory_order_release);
    const auto prazo = std::chrono::steady_clock::now() + 250ms;
    // Waits for four silent pieces so that silence has followed the fade to the device. A lost
    // device makes no more calls, so that and the 250 ms limit also end the wait.
    while (m.c->silenciosas.load(std::memory_order_acquire) <= 3 && !m.c->placa_sumiu.load(std::memory_order_acquire) &&
           std::chrono::steady_clock::now() < prazo)
      std::this_thread::sleep_for(2ms);
  }
  m.entrada.reset();
  m.saida.reset();
  if (m.usadas.valido()) {
    // Collected after the output closes, so mixes returned by its last callbacks are included.
    MisturaDoMonitor* usada = nullptr;
    while (m.usadas.tirar(usada)) delete usada;
  }
}

EstadoDoMonitor::~EstadoDoMonitor() { parar_monitor(*this); }

// The counts run from the start and reading does not reset them. Shortages are in pieces, while
// dropped and lost input are in frames.
SaudeDoMonitor estado_do_monitor(const EstadoDoMonitor& m) {
  return {m.c->faltas.load(), m.c->descartados.load(), m.atraso_ms, m.c->placa_sumiu.load(),
          m.c->sobras_perdidas.load()};
}

// Each read takes the peak and sets the cell to zero, so a value is the maximum since the previous
// read. Two readers of the same cells would split the peaks between them.
std::vector<float> copiar_medidores(std::span<std::atomic<std::uint32_t>> medidores, std::size_t quantos) {
  const std::size_t n = std::min(quantos, medidores.size());
  std::vector<float> r;
  r.reserve(n);
  for (std::size_t i = 0; i < n; ++i) r.push_back(std::bit_cast<float>(medidores[i].exchange(0)));
  return r;
}

std::vector<float> ler_medidores_do_monitor(const EstadoDoMonitor& m, std::size_t n) {
  return copiar_medidores(m.c->medidores, std::min(n, MEDIDORES_DO_MONITOR));
}

LatenciasDoMonitor latencias_do_monitor(const EstadoDoMonitor& m) {
  LatenciasDoMonitor l;
  if (m.entrada) l.entrada = m.entrada->latencia();
  // The rate comes from the output when it is open, and from the input only in its absence.
  if (m.saida) {
    l.saida = m.saida->latencia();
    l.taxa = m.saida->taxa();
  } else if (m.entrada) {
    l.taxa = m.entrada->taxa();
  }
  return l;
}

}  // namespace qz::motor
