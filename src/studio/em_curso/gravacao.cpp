/*
 * Runs a take from request to project entry: gravar checks the device, opens the session and puts
 * the take in a slot, from which a command, the watchdog or the exit pulls it to finish it.
 * Whoever empties the slot owns the take, so two stops cannot close it twice. A take stopped by
 * the watchdog or another cause is parked with its final panel until studio_parar collects it or a
 * new start clears it. Folders still being written outside the slot are kept in a separate list,
 * whose lock is taken after the slot's when both are held, never before.
 */
#include "studio/em_curso/gravacao.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include <mutex>
#include <thread>

#include "qz-comum/utf8.hpp"
#include "qz-studio-motor/conversao/resampler.hpp"
#include "qz-studio-motor/plano/plano.hpp"
#include "qz-studio-projeto/biblioteca.hpp"
#include "studio/em_curso/comandos_de_gravacao.hpp"
#include "studio/em_curso/gravacao_em_curso.hpp"
#include "studio/em_curso/motor_em_curso.hpp"
#include "studio/em_curso/placa_do_studio.hpp"

namespace qz::studio {

namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;
using Motivo = motor::MotivoDaParada;

constexpr auto LIMITE_DA_PARADA = 1s;
// One budget for both waits of calcular_inicio, first for the device's frames and then for the
// playback's latency, so aligning a start waits about half a second at most.
constexpr auto PRAZO_DO_ALINHAMENTO = 500ms;
constexpr auto PASSO_DO_ALINHAMENTO = 1ms;
constexpr std::uint32_t TAXA_PADRAO = 48000;
constexpr std::uint64_t RESERVA_DA_GRAVACAO = 256ull << 20;
constexpr float SEGUNDOS_DE_ANEL = 10.0f;

constexpr const char* TEXTO_JA_GRAVANDO = "Já tem uma gravação em andamento.";
constexpr const char* TEXTO_SEM_GRAVACAO = "Não tem gravação em andamento.";

std::string travou() { return std::string(plano::TEXTO_STUDIO_TRAVOU); }

// Where the take's first frame belongs: against a running playback, where the playback was
// when the device's first frames came, moved earlier by the measured round trip, the user's
// adjustment and offset; else at the requested point.
std::int64_t calcular_inicio(const motor::SessaoDeGravacao& sessao, const PedidoDeGravacao& p) {
  const std::uint64_t ponto = p.ponto.value_or(0);
  const auto prazo = relogio().agora() + PRAZO_DO_ALINHAMENTO;
  // With nothing playing there is nothing to align with, so the requested point is returned
  // without waiting.
  if (!posicao_para_gravacao().tocando) return static_cast<std::int64_t>(ponto);
  std::optional<std::uint64_t> t;
  for (;;) {
    const std::uint64_t entregues = sessao.entregues();
    if (entregues > 0) {
      const auto agora = posicao_para_gravacao();
      // The take's first frame came as many frames ago as have been delivered since: with the
      // playback at 96000 and 480 delivered, it belongs at 95520. Near the start of the playback
      // the result stops at 0 instead of wrapping.
      if (agora.tocando) t = agora.posicao > entregues ? agora.posicao - entregues : 0;
      break;
    }
    // Gives up at the deadline or as soon as the playback stops; t then stays empty and the
    // requested point is used.
    if (relogio().agora() >= prazo || !posicao_para_gravacao().tocando) break;
    relogio().dormir(PASSO_DO_ALINHAMENTO);
  }
  if (!t) return static_cast<std::int64_t>(ponto);
  while (latencia_para_gravacao() == 0 && relogio().agora() < prazo) relogio().dormir(PASSO_DO_ALINHAMENTO);
  // A playback latency still at 0 when the deadline passes enters the sum as 0, and the start goes
  // on without it.
  const std::int64_t latencia = static_cast<std::int64_t>(sessao.latencia()) + p.ajuste.value_or(0) +
                                static_cast<std::int64_t>(latencia_para_gravacao());
  // A sum below zero counts as 0, so a large negative adjustment can cancel the latency but not
  // push the take later: 500 - 2000 + 1000 gives -500, and nothing is taken off.
  const std::uint64_t tirar = latencia > 0 ? static_cast<std::uint64_t>(latencia) : 0;
  // The subtraction is unsigned and may wrap; the cast turns it back into a negative start. With t
  // at 1000 and 1500 to take off, the result is -500, a take that begins before the timeline's
  // zero.
  return static_cast<std::int64_t>(*t - p.deslocamento.value_or(0) - tirar);
}

// Keeps one decimal, cut and not rounded, with a decimal comma: 48000 gives "48 kHz", 44100 gives
// "44,1 kHz".
std::string texto_da_taxa(std::uint32_t r) {
  if (r % 1000 == 0) return fmt::format("{} kHz", r / 1000);
  return fmt::format("{},{} kHz", r / 1000, (r % 1000) / 100);
}

Falha taxa_recusada(std::uint32_t taxa) {
  return falha(fmt::format("Esta placa não trabalha em {}. Troque a placa ou a taxa do projeto.", texto_da_taxa(taxa)));
}

// Folders of takes that have a writer but may not be in the slot: those being started and those
// already pulled out to be closed.
struct Retiradas {
  std::mutex m;
  std::vector<fs::path> pastas;
};
Retiradas& retiradas() {
  static Retiradas r;
  return r;
}

void anotar_pasta_com_escritor(const fs::path& pasta) {
  std::lock_guard l(retiradas().m);
  retiradas().pastas.push_back(pasta);
}

void soltar_pasta_com_escritor(const fs::path& pasta) {
  std::lock_guard l(retiradas().m);
  auto& v = retiradas().pastas;
  // Erases a single entry on purpose. A folder can be listed twice, by a start that has published
  // its take but not yet returned and by a stop that has already pulled that take, and each
  // removes its own.
  if (auto it = std::find(v.begin(), v.end(), pasta); it != v.end()) v.erase(it);
}

// A start reads the document, writes the take's files and opens the device without the slot's
// lock, which the panel takes on the main thread. This mark keeps a second start out
// meanwhile; it is read and written only under the slot's lock. An exit while a start runs
// counts in `encerramentos`, and that start then finishes its take instead of publishing it.
struct ComecoEmCurso {
  bool ativo = false;
  std::uint64_t encerramentos = 0;
};
ComecoEmCurso& comeco_em_curso() {
  static ComecoEmCurso c;
  return c;
}

Motivo motivo_da_parada(ParadaDaPlaca p) {
  switch (p) {
    case ParadaDaPlaca::dormiu: return Motivo::de(Motivo::Tipo::parou);
    case ParadaDaPlaca::placa_parou: return Motivo::de(Motivo::Tipo::cabo_saiu);
    case ParadaDaPlaca::taxa_mudou: return Motivo::de(Motivo::Tipo::taxa_mudou);
  }
  return Motivo::de(Motivo::Tipo::parou);
}

float em_db(float pico) {
  // Written as a negation so that NaN takes this branch too, along with zero and negative peaks. A
  // peak of 1.0 gives 0 dB, 0.5 about -6 dB, and nothing goes below -120.
  if (!(pico > 0.0f)) return -120.0f;
  return std::max(20.0f * std::log10(pico), -120.0f);
}

}  // namespace

// This lock guards the start's mark and exit count as well as the take itself.
TravaEnvenenavel<std::optional<GravacaoEmCurso>>& gravacao_em_curso() {
  static TravaEnvenenavel<std::optional<GravacaoEmCurso>> t;
  return t;
}

TomadaRetirada::TomadaRetirada(std::optional<GravacaoEmCurso> tirada) : g(std::move(tirada)) {
  if (!g) return;
  // The path is copied now because closing moves the session out of g, and the destructor still
  // needs to know which folder to release.
  pasta_ = g->sessao->pasta();
  anotar_pasta_com_escritor(*pasta_);
}

TomadaRetirada::~TomadaRetirada() {
  // The session goes before its folder leaves the list, so the folder stays listed for as long as
  // a writer may be alive.
  g.reset();  // the session is finished by now, or finishes here
  if (pasta_) soltar_pasta_com_escritor(*pasta_);
}

std::vector<fs::path> pastas_com_escritor() {
  std::vector<fs::path> v;
  // The slot stays locked while the second list is read. A take is pulled and its folder noted
  // under this same lock, so a take changing hands cannot be missed by both reads; it may appear
  // twice.
  auto slot = gravacao_em_curso().travar();
  if (slot && **slot) v.push_back((**slot)->sessao->pasta());
  std::lock_guard l(retiradas().m);
  v.insert(v.end(), retiradas().pastas.begin(), retiradas().pastas.end());
  return v;
}

// Holds the outcome of a take that ended without a stop command, success or error, for the next
// studio_parar to answer with.
TravaEnvenenavel<std::optional<GravacaoParada>>& ultima_gravacao() {
  static TravaEnvenenavel<std::optional<GravacaoParada>> t;
  return t;
}


json::Json montar_painel(GravacaoEmCurso& g, std::optional<ParadaDaPlaca> parou_por) {
  const motor::RetratoDaGravacao r = g.sessao->retrato();
  json::Json picos = json::Json::array();
  for (float p : r.picos) picos.push_back(json::f32(em_db(p)));
  json::Json o = json::Json::object();
  o["numero"] = g.numero;
  // The floor of 1 avoids dividing by zero on a take without a rate; 480000 frames at 48000 give
  // 10 seconds.
  o["segundos"] = static_cast<double>(r.entregues) / static_cast<double>(std::max<std::uint32_t>(g.taxa, 1));
  o["picos_db"] = std::move(picos);
  // Frames the device skipped reach the take as silence: lost all the same.
  o["perdidos"] = r.descartados + r.lacunas;
  // A device that stopped delivering is the device gone, as the journal records it.
  o["placa_sumiu"] = r.placa_sumiu || parou_por == ParadaDaPlaca::placa_parou;
  o["disco_atrasado"] = r.disco_atrasado;
  o["disco_quase_cheio"] = r.disco_quase_cheio;
  o["disco_cheio"] = r.disco_cheio;
  o["disco_falhou"] = r.disco_falhou;
  o["silencio"] = r.silencio;
  o["livre"] = r.livre ? json::Json(*r.livre) : json::Json(nullptr);
  o["projeto"] = utf8::decodificar_com_perdas(g.projeto.string());
  o["ponto"] = g.ponto;
  o["inicio"] = g.inicio;
  o["parou_por"] = json_da_parada(parou_por);
  return o;
}

// Takes the recording by value, so the session ends here whatever the outcome. The session is
// closed before the project is touched: if recording the take in the project fails, its files are
// already closed on disk and perdidos is already filled in.
Resultado<projeto::Tomada> fechar_e_acrescentar(GravacaoEmCurso g, Motivo motivo, std::uint64_t* perdidos) {
  auto fechada = g.sessao->fechar(std::move(motivo));
  if (!fechada) return falha("A gravação parou com erro: " + fechada.error());
  if (perdidos) *perdidos = fechada->resultado.quadros_perdidos + fechada->resultado.quadros_de_lacuna;
  const fs::path pasta_do_projeto = g.projeto.parent_path();
  if (pasta_do_projeto.empty()) return falha("Projeto sem pasta.");
  projeto::Tomada t;
  t.numero = g.numero;
  t.aparelho = g.aparelho;
  t.taxa = g.taxa;
  t.quadros = fechada->resultado.escritor.quadros_escritos;
  const auto& arquivos = fechada->resultado.caminhos;
  for (std::size_t i = 0; i < std::min(g.faixas.size(), arquivos.size()); ++i) {
    std::error_code ec;
    fs::path relativo = arquivos[i].lexically_relative(pasta_do_projeto);
    // A file under the project's folder is stored relative to it, so /p/song.x with
    // /p/takes/1/a.wav gives takes/1/a.wav. An empty result (no common root) or one that climbs
    // with ".." keeps the path as the session gave it.
    const bool dentro = !relativo.empty() && *relativo.begin() != "..";
    std::string texto = (dentro ? relativo : arquivos[i]).generic_string();
    std::replace(texto.begin(), texto.end(), '\\', '/');
    t.faixas.push_back({g.faixas[i].canal, g.faixas[i].nome, std::move(texto)});
  }
  if (auto r = projeto::acrescentar_tomada(g.projeto, t); !r) return std::unexpected(std::move(r).error());
  return t;
}

bool gravando_agora() {
  auto slot = gravacao_em_curso().travar();
  // A broken slot counts as recording, the cautious answer for a caller that asks before doing
  // something else. A start still under way does not count until its take is in the slot.
  return !slot || (**slot).has_value();
}

std::optional<LatenciaDaGravacao> latencia_da_gravacao() {
  auto slot = gravacao_em_curso().travar();
  if (!slot || !**slot) return std::nullopt;
  return LatenciaDaGravacao{(**slot)->sessao->latencia(), (**slot)->sessao->taxa_do_fluxo()};
}

void vigiar_gravacao(Relogio::Instante agora) {
  bool parada = false;
  bool mudou = false;
  {
    auto slot = gravacao_em_curso().travar();
    if (!slot || !**slot) return;
    GravacaoEmCurso& g = ***slot;
    const std::uint64_t contador = g.sessao->chamadas();
    // The first visit, or a counter that moved, restarts the clock; an unchanged counter is
    // measured from when that value was first seen. A counter stuck at 812 since second 10 stops
    // the take on a visit at second 11 or later.
    if (g.vigia.vigiando && g.vigia.contador == contador) {
      parada = agora > g.vigia.desde && agora - g.vigia.desde >= LIMITE_DA_PARADA;
    } else {
      g.vigia = {true, contador, agora};
    }
    mudou = g.sessao->taxa_mudou();
  }
  // Called after the block above has released the slot, because the stop takes the same lock. A
  // rate change wins over a stall when both are seen.
  if (mudou) parar_gravacao_com_causa(ParadaDaPlaca::taxa_mudou);
  else if (parada) parar_gravacao_com_causa(ParadaDaPlaca::placa_parou);
}

bool parar_gravacao_com_causa(ParadaDaPlaca causa) {
  auto slot = gravacao_em_curso().travar_mesmo_envenenada();
  TomadaRetirada r(std::exchange(*slot, std::nullopt));
  { [[maybe_unused]] auto solta = std::move(slot); }
  // The slot is already unlocked here: closing waits for the disk, and the panel takes that lock
  // on the main thread.
  auto& g = r.g;
  if (!g) return false;
  // Built before closing, which moves the session away. When closing succeeds, the lost frames and
  // the length are replaced by the final figures; when it fails, this snapshot stays beside the
  // error.
  json::Json painel = montar_painel(*g, causa);
  std::uint64_t perdidos = 0;
  auto resultado = fechar_e_acrescentar(std::move(*g), motivo_da_parada(causa), &perdidos);
  if (resultado) {
    painel["perdidos"] = perdidos;
    painel["segundos"] =
        static_cast<double>(resultado->quadros) / static_cast<double>(std::max<std::uint32_t>(resultado->taxa, 1));
  }
  {
    auto u = ultima_gravacao().travar_mesmo_envenenada();
    *u = GravacaoParada{std::move(painel), std::move(resultado)};
  }
  atualizar_ocupado();
  return true;
}

bool encerrar_gravacao_global() {
  auto slot = gravacao_em_curso().travar_mesmo_envenenada();
  // Counted even when the slot is empty, since a start may be running without having published its
  // take yet. That start compares the count when it delivers and then closes its own take.
  ++comeco_em_curso().encerramentos;
  TomadaRetirada r(std::exchange(*slot, std::nullopt));
  { [[maybe_unused]] auto solta = std::move(slot); }
  auto& g = r.g;
  if (!g) return false;
  (void)g->sessao->fechar(Motivo::de(Motivo::Tipo::parou));
  g.reset();
  atualizar_ocupado();
  return true;
}

Resultado<void> conferir_taxa_do_studio(std::uint32_t taxa) {
  // In the words import and export use: no card is at fault, and "Esta placa não trabalha em 0,0
  // kHz" would not read as the rate asked for.
  if (!motor::taxa_do_studio(taxa)) return falha(std::string(motor::TEXTO_TAXA_FORA_DA_FAIXA));
  return {};
}

Resultado<void> conferir_taxa_da_placa(const std::vector<std::uint32_t>& taxas, std::uint32_t taxa) {
  QZ_VERIFICAR(conferir_taxa_do_studio(taxa));
  if (taxas.empty() || std::find(taxas.begin(), taxas.end(), taxa) != taxas.end()) return {};
  return taxa_recusada(taxa);
}

namespace {

// Holds the start's mark until the take is published or the start gives up, and counts the
// take's folder among those with a writer from before its journal exists until the slot
// holds the take.
class ComecoReservado {
 public:
  ComecoReservado() = default;
  ComecoReservado(const ComecoReservado&) = delete;
  ComecoReservado& operator=(const ComecoReservado&) = delete;
  ~ComecoReservado() {
    // Takes the slot's lock, so a reservation must not be destroyed while its thread holds it. A
    // start refused because another is running never reserved, and so leaves the other's mark
    // alone.
    if (ativo_) {
      [[maybe_unused]] auto slot = gravacao_em_curso().travar_mesmo_envenenada();
      comeco_em_curso().ativo = false;
    }
    if (pasta_) soltar_pasta_com_escritor(*pasta_);
  }
  // Under the slot's lock.
  void reservar() {
    ativo_ = true;
    comeco_em_curso().ativo = true;
    encerramentos_ = comeco_em_curso().encerramentos;
  }
  // Under the slot's lock: the mark goes; false when an exit came meanwhile.
  bool entregar() {
    // Cleared here so that the destructor does not later wipe the mark of a newer start.
    ativo_ = false;
    comeco_em_curso().ativo = false;
    // Reserved at count 3 with an exit since, the count is 4 and the take must not be published.
    return comeco_em_curso().encerramentos == encerramentos_;
  }
  void anotar_pasta(const fs::path& pasta) {
    anotar_pasta_com_escritor(pasta);
    pasta_ = pasta;
  }

 private:
  bool ativo_ = false;
  std::uint64_t encerramentos_ = 0;
  std::optional<fs::path> pasta_;
};

}  // namespace

Resultado<json::Json> gravar(PedidoDeGravacao p) {
  ComecoReservado reserva;
  {
    auto slot = gravacao_em_curso().travar();
    if (!slot) return falha(travou());
    if (**slot || comeco_em_curso().ativo) return falha(TEXTO_JA_GRAVANDO);
    reserva.reservar();
  }
  motor::Placa& placa = placa_do_studio();
  auto lista = placa.listar_placas();
  if (!lista) return falha(motor::mostrar_erro_da_placa(lista.error()));
  // Points into lista, which therefore has to outlive the last use of aparelho further down.
  const motor::AparelhoDeAudio* aparelho = escolher_entrada(*lista, p.aparelho_id);
  if (!aparelho) return falha("O aparelho de áudio não está mais ligado.");
  if (p.faixas.empty()) return falha("Arme pelo menos uma faixa para gravar.");
  for (std::size_t i = 0; i < p.faixas.size(); ++i) {
    const auto& f = p.faixas[i];
    // Channels count from 0 but the message counts from 1: on a device with 2 inputs, channel 2 is
    // refused as input 3.
    if (f.canal >= aparelho->canais_entrada)
      return falha(fmt::format("O aparelho tem {} entradas; a faixa {} pede a {}.", aparelho->canais_entrada, f.nome,
                               f.canal + 1));
    for (std::size_t j = 0; j < i; ++j)
      if (p.faixas[j].canal == f.canal) return falha("Duas faixas pedem a mesma entrada.");
  }
  const std::uint32_t taxa = p.taxa.value_or(TAXA_PADRAO);
  QZ_VERIFICAR(conferir_taxa_da_placa(aparelho->taxas, taxa));
  avisar_taxa_do_projeto(taxa);
  QZ_TENTAR(const auto numero, projeto::numerar_tomada(fs::path(p.projeto)));
  reserva.anotar_pasta(numero.pasta);

  motor::PedidoDeSessao pedido;
  pedido.pasta = numero.pasta;
  pedido.aparelho = aparelho->nome;
  for (const auto& f : p.faixas) pedido.faixas.push_back({f.nome, f.canal});
  pedido.id = aparelho->id;
  // A buffer size outside 16 to 4096 is dropped without an error, and the session request keeps
  // its own default.
  if (p.buffer && *p.buffer >= 16 && *p.buffer <= 4096) pedido.buffer = p.buffer;
  pedido.taxa = taxa;
  pedido.canais = aparelho->canais_entrada;
  pedido.periodo = 1s;
  pedido.reserva = RESERVA_DA_GRAVACAO;
  pedido.segundos_de_anel = SEGUNDOS_DE_ANEL;
  auto sessao = motor::SessaoDeGravacao::abrir(placa, std::move(pedido));
  if (!sessao) return falha("Não deu para começar a gravar: " + sessao.error());

  // Done before the slot is locked, since it can wait for up to the alignment deadline while the
  // session is already recording.
  const std::int64_t inicio = calcular_inicio(**sessao, p);
  // Cleared once the session is open, so a start that fails earlier leaves the previous take's
  // outcome for studio_parar to collect.
  if (auto u = ultima_gravacao().travar()) (**u).reset();
  GravacaoEmCurso g;
  g.sessao = std::move(*sessao);
  g.projeto = fs::path(p.projeto);
  g.aparelho = aparelho->nome;
  for (const auto& f : p.faixas) g.faixas.push_back({f.nome, f.canal});
  g.ponto = p.ponto.value_or(0);
  g.inicio = inicio;
  g.numero = numero.numero;
  g.taxa = taxa;
  std::optional<std::string> recusa;
  {
    auto slot = gravacao_em_curso().travar_mesmo_envenenada();
    // Called before the refusals are weighed, so the mark is dropped on each of the three
    // outcomes. g is moved only when published, which leaves the session here to be closed on a
    // refusal.
    const bool a_tempo = reserva.entregar();
    if (gravacao_em_curso().envenenada()) recusa = travou();
    else if (!a_tempo) recusa = "Não deu para começar a gravar: gravação já encerrada";
    else *slot = std::move(g);
  }
  if (recusa) {
    // Finished as the exit finishes a take: complete on disk, outside the project.
    if (g.sessao) (void)g.sessao->fechar(Motivo::de(Motivo::Tipo::parou));
    return falha(*recusa);
  }
  atualizar_ocupado();
  json::Json o = json::Json::object();
  o["numero"] = numero.numero;
  o["inicio"] = inicio;
  return o;
}

namespace {
// The stop's answer: the take as the project records it, and the frames it lost.
json::Json com_perdidos(json::Json tomada, std::uint64_t perdidos) {
  tomada["perdidos"] = perdidos;
  return tomada;
}

// The take out of the slot for a command; a broken slot refuses.
Resultado<std::unique_ptr<TomadaRetirada>> retirar_para_um_comando() {
  auto slot = gravacao_em_curso().travar();
  if (!slot) return falha(travou());
  // An empty slot is not an error here: the result then holds no take and each command decides
  // what that means. The folder is noted before the slot unlocks.
  return std::make_unique<TomadaRetirada>(std::exchange(**slot, std::nullopt));
}
}  // namespace

Resultado<json::Json> studio_parar() {
  QZ_TENTAR(const auto retirada, retirar_para_um_comando());
  if (auto& g = retirada->g) {
    // Read before closing, which consumes the session, so that the journal records a lost device
    // and not an ordinary stop.
    const bool sumiu = g->sessao->retrato().placa_sumiu;
    std::uint64_t perdidos = 0;
    auto t = fechar_e_acrescentar(std::move(*g), Motivo::de(sumiu ? Motivo::Tipo::cabo_saiu : Motivo::Tipo::parou),
                                  &perdidos);
    atualizar_ocupado();
    if (!t) return std::unexpected(std::move(t).error());
    return com_perdidos(projeto::tomada_em_valor(*t), perdidos);
  }
  std::optional<GravacaoParada> parada;
  // Taken out, not copied: a take that stopped by itself is answered once, and a second stop
  // reports that nothing is recording.
  if (auto u = ultima_gravacao().travar()) parada = std::exchange(**u, std::nullopt);
  atualizar_ocupado();
  if (!parada) return falha(TEXTO_SEM_GRAVACAO);
  if (!parada->resultado) return std::unexpected(std::move(parada->resultado).error());
  const auto& perdidos = parada->painel["perdidos"];
  return com_perdidos(projeto::tomada_em_valor(*parada->resultado),
                      perdidos.is_number_unsigned() ? perdidos.get<std::uint64_t>() : 0);
}

Resultado<json::Json> studio_descartar_gravacao() {
  QZ_TENTAR(const auto retirada, retirar_para_um_comando());
  if (auto& g = retirada->g) {
    const fs::path pasta = g->sessao->pasta();
    (void)g->sessao->fechar(Motivo::de(Motivo::Tipo::parou));
    // The session must be gone before its folder is deleted, because Windows refuses to remove
    // files that are still open.
    g.reset();
    std::error_code ec;
    // This form reports through ec and does not throw, so a file that cannot be deleted does not
    // change the answer.
    fs::remove_all(pasta, ec);
  }
  atualizar_ocupado();
  return json::Json(nullptr);
}

Resultado<json::Json> studio_painel_gravacao() {
  {
    auto slot = gravacao_em_curso().travar();
    if (!slot) return falha(travou());
    // A running take comes first, with no stop cause; failing that, the parked panel of a take
    // that stopped by itself, and null when there is neither.
    if (**slot) return montar_painel(***slot, std::nullopt);
  }
  auto u = ultima_gravacao().travar();
  if (!u || !**u) return json::Json(nullptr);
  return (**u)->painel;
}

}  // namespace qz::studio
