#include "studio/em_curso/vigia.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "qz-comum/threads.hpp"
#include "studio/em_curso/gravacao.hpp"
#include "studio/em_curso/motor_em_curso.hpp"

namespace qz::studio {

namespace {

using namespace std::chrono_literals;

constexpr auto PERIODO_DO_VIGIA = 200ms;
constexpr auto LIMITE_DA_PARADA = 1s;

std::atomic<bool> OCUPADO{false};

struct AvisoDeOcupado {
  std::mutex m;
  std::function<void(bool)> aviso;
};
AvisoDeOcupado& aviso_de_ocupado() {
  static AvisoDeOcupado a;
  return a;
}

struct VigiaDaReproducao {
  bool vigiando = false;
  std::uint64_t contador = 0;
  Relogio::Instante desde{};
};
TravaEnvenenavel<VigiaDaReproducao>& vigia_da_reproducao() {
  static TravaEnvenenavel<VigiaDaReproducao> t;
  return t;
}

TravaEnvenenavel<EstadoAoAcordar>& estado_ao_acordar() {
  static TravaEnvenenavel<EstadoAoAcordar> t;
  return t;
}

struct AvisoDeAcordar {
  std::mutex m;
  std::function<void(const EstadoAoAcordar&)> aviso;
};
AvisoDeAcordar& aviso_de_acordar() {
  static AvisoDeAcordar a;
  return a;
}

void pedir_tela_acordada(bool ligado) {
  std::function<void(bool)> aviso;
  {
    std::lock_guard l(aviso_de_ocupado().m);
    aviso = aviso_de_ocupado().aviso;
  }
  if (aviso) aviso(ligado);
}

// The watchdog runs until the process exits. Its rounds use the studio's slots, which are
// statics: at exit the rounds stop first (the exit handler waits for one in progress), so the
// thread never touches a slot that exit has destroyed. A plain mutex and a condition variable,
// not a timed mutex: a timed lock goes through pthread_mutex_clocklock, which ThreadSanitizer
// does not see, so it took every exit for an unlock of a mutex nobody held.
struct RodadasDoVigia {
  std::mutex m;
  std::condition_variable acabou;
  bool em_curso = false;
  bool encerrado = false;
};
// Never destroyed: the thread may still wake from its pause while exit runs the destructors.
RodadasDoVigia& rodadas_do_vigia() {
  static auto* r = new RodadasDoVigia;
  return *r;
}

void encerrar_vigia() {
  auto& r = rodadas_do_vigia();
  std::unique_lock l(r.m);
  r.encerrado = true;
  // A round takes milliseconds; exit never waits longer than this.
  (void)r.acabou.wait_for(l, 2s, [&] { return !r.em_curso; });
}

void vigiar_studio() {
  auto& r = rodadas_do_vigia();
  for (;;) {
    relogio().dormir(PERIODO_DO_VIGIA);
    {
      std::lock_guard l(r.m);
      if (r.encerrado) return;
      r.em_curso = true;
    }
    struct FimDaRodada {
      RodadasDoVigia& r;
      ~FimDaRodada() {
        {
          std::lock_guard l(r.m);
          r.em_curso = false;
        }
        r.acabou.notify_all();
      }
    } fim{r};
    rodada_do_vigia(relogio().agora());
  }
}

std::once_flag VIGIA_INICIADO;

void iniciar_vigia() {
  // A thread that cannot start is not tried again: the studio goes on without the watchdog.
  std::call_once(VIGIA_INICIADO, [] {
    // The slots a round reads exist before the exit handler is registered, so exit runs the
    // handler before it destroys them.
    (void)vigia_da_reproducao();
    (void)gravando_agora();
    (void)rodadas_do_vigia();
    std::atexit(encerrar_vigia);
    (void)iniciar_thread_solta("qz-studio-vigia", vigiar_studio);
  });
}

}  // namespace

std::string_view nome_da_parada(ParadaDaPlaca p) {
  switch (p) {
    case ParadaDaPlaca::dormiu: return "dormiu";
    case ParadaDaPlaca::placa_parou: return "placa_parou";
    case ParadaDaPlaca::taxa_mudou: return "taxa_mudou";
  }
  return "placa_parou";
}

json::Json json_da_parada(std::optional<ParadaDaPlaca> p) {
  return p ? json::Json(std::string(nome_da_parada(*p))) : json::Json(nullptr);
}

void definir_aviso_de_ocupado(std::function<void(bool)> aviso) {
  std::lock_guard l(aviso_de_ocupado().m);
  aviso_de_ocupado().aviso = std::move(aviso);
}

bool studio_ocupado() { return OCUPADO.load(); }

void atualizar_ocupado() {
  const bool gravando = gravando_agora();
  bool tocando = false;
  if (auto slot = reproducao_em_curso().travar()) tocando = static_cast<bool>(**slot);
  else tocando = true;
  const bool monitorando = monitor_ligado();
  const bool ocupado = gravando || tocando || monitorando;
  if (OCUPADO.exchange(ocupado) != ocupado) pedir_tela_acordada(ocupado);
  if (ocupado) iniciar_vigia();
}

bool parar_reproducao_com_causa(ParadaDaPlaca causa) {
  std::unique_ptr<motor::EstadoDaReproducao> r;
  {
    auto slot = reproducao_em_curso().travar_mesmo_envenenada();
    r = std::move(*slot);
  }
  if (!r) return false;
  const std::uint64_t posicao = motor::relogio_da_reproducao(*r);
  motor::parar_reproducao(*r);
  r.reset();
  {
    auto u = ultima_parada().travar_mesmo_envenenada();
    *u = UltimaParada{posicao, causa};
  }
  atualizar_ocupado();
  return true;
}

PosicaoParaGravacao posicao_para_gravacao() {
  auto slot = reproducao_em_curso().travar();
  if (!slot || !**slot) return {};
  return {true, motor::relogio_da_reproducao(***slot)};
}

std::uint64_t latencia_para_gravacao() {
  auto slot = reproducao_em_curso().travar();
  if (!slot || !**slot) return 0;
  return motor::latencia_da_reproducao(***slot);
}

std::optional<SaidaDaReproducao> saida_da_reproducao() {
  auto slot = reproducao_em_curso().travar();
  if (!slot || !**slot) return std::nullopt;
  return SaidaDaReproducao{motor::latencia_da_reproducao(***slot), motor::taxa_da_reproducao(***slot)};
}

TravaEnvenenavel<UltimaParada>& ultima_parada() {
  static TravaEnvenenavel<UltimaParada> t;
  return t;
}

bool monitor_ligado() {
  auto slot = monitor_em_curso().travar();
  return !slot || static_cast<bool>(**slot);
}

void reiniciar_vigia_da_reproducao() {
  auto v = vigia_da_reproducao().travar_mesmo_envenenada();
  *v = {};
}

void vigiar_reproducao(Relogio::Instante agora) {
  bool parada = false;
  bool taxa_mudou = false;
  {
    auto slot = reproducao_em_curso().travar();
    if (!slot) return;
    auto v = vigia_da_reproducao().travar_mesmo_envenenada();
    if (!**slot) {
      *v = {};
      return;
    }
    const std::uint64_t contador = motor::chamadas_da_reproducao(***slot);
    if (v->vigiando && v->contador == contador) {
      parada = agora > v->desde && agora - v->desde >= LIMITE_DA_PARADA;
    } else {
      *v = {true, contador, agora};
    }
    taxa_mudou = motor::reproducao_acabou(***slot);
  }
  if (taxa_mudou) parar_reproducao_com_causa(ParadaDaPlaca::taxa_mudou);
  else if (parada) parar_reproducao_com_causa(ParadaDaPlaca::placa_parou);
}

void rodada_do_vigia(Relogio::Instante agora) {
  vigiar_gravacao(agora);
  vigiar_reproducao(agora);
  atualizar_ocupado();
}

json::Json json_do_acordar(const EstadoAoAcordar& e) {
  json::Json o = json::Json::object();
  o["tocava"] = e.tocava;
  o["gravava"] = e.gravava;
  o["monitor"] = e.monitor;
  return o;
}

void ao_ir_dormir() {
  EstadoAoAcordar e;
  e.monitor = monitor_ligado();
  e.tocava = parar_reproducao_com_causa(ParadaDaPlaca::dormiu);
  parar_monitor_global();
  e.gravava = parar_gravacao_com_causa(ParadaDaPlaca::dormiu);
  {
    auto g = estado_ao_acordar().travar_mesmo_envenenada();
    *g = e;
  }
  atualizar_ocupado();
}

void ao_acordar() {
  EstadoAoAcordar e;
  {
    auto g = estado_ao_acordar().travar_mesmo_envenenada();
    e = std::exchange(*g, EstadoAoAcordar{});
  }
  if (!e.tocava && !e.gravava && !e.monitor) return;
  std::function<void(const EstadoAoAcordar&)> aviso;
  {
    std::lock_guard l(aviso_de_acordar().m);
    aviso = aviso_de_acordar().aviso;
  }
  if (aviso) aviso(e);
}

void definir_aviso_de_acordar(std::function<void(const EstadoAoAcordar&)> aviso) {
  std::lock_guard l(aviso_de_acordar().m);
  if (!aviso_de_acordar().aviso) aviso_de_acordar().aviso = std::move(aviso);
}

}  // namespace qz::studio

namespace qz::studio::teste {
void sem_thread_do_vigia() {
  std::call_once(VIGIA_INICIADO, [] {});
}
}  // namespace qz::studio::teste
