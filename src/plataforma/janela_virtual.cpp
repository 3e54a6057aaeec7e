/*
 * Keeps a list of windows in memory and answers placement, state and monitor queries from it, with
 * a mutex guarding the shared state. A window enters through criar_janela, which turns the
 * requested measures into scaled bounds, and is then found by label and changed until
 * destruir_janela removes it. The mutex is not recursive, so the new-window handler and the
 * protected hooks run after it is released and may call back in. Failures asked for through
 * definir_falhas are checked before the state is touched.
 */
#include "plataforma/janela_virtual.hpp"

#include <algorithm>

#include "plataforma/colocacao.hpp"

namespace qz::plataforma {

namespace {

// The left and top edges belong to the monitor, the right and bottom ones do not: with two
// 1920-wide screens side by side, x = 1920 is on the second only. Adding in double keeps position
// plus size from overflowing 32 bits.
bool contem(const Monitor& m, Ponto p) {
  return p.x >= m.x && p.y >= m.y && p.x < double(m.x) + m.largura && p.y < double(m.y) + m.altura;
}

double sobreposicao(const Monitor& m, const EstadoDaJanela& e) {
  // Negative when the spans do not meet. A window at x = 1800, 800 wide, shares min(1920, 2600) -
  // 1800 = 120 with a 1920-wide monitor at 0.
  double l = std::min(double(m.x) + m.largura, double(e.x) + e.largura) - std::max<double>(m.x, e.x);
  double a = std::min(double(m.y) + m.altura, double(e.y) + e.altura) - std::max<double>(m.y, e.y);
  // Both sides must be positive, as two negative lengths would multiply into a false overlap.
  return l > 0 && a > 0 ? l * a : 0;
}

Falha recusada(const char* operacao) { return qz::falha(std::string("the framework refused ") + operacao); }

}  // namespace

JanelaVirtual::JanelaVirtual() {
  Monitor m;
  m.nome = "virtual-1";
  m.largura = m.area_largura = 1920;
  m.altura = 1080;
  m.area_altura = 1040;
  monitores_ = std::vector<Monitor>{m};
  cursor_ = Ponto{960, 540};
}

void JanelaVirtual::definir_monitores(std::optional<std::vector<Monitor>> monitores, std::optional<Ponto> cursor) {
  std::lock_guard l(m_);
  monitores_ = std::move(monitores);
  cursor_ = cursor;
}

void JanelaVirtual::definir_falhas(std::set<std::string> operacoes) {
  std::lock_guard l(m_);
  falhas_ = std::move(operacoes);
}

// Call with m_ held; the pointer goes stale once janelas_ gains or loses a window.
JanelaVirtual::JanelaAberta* JanelaVirtual::achar(std::string_view label) {
  for (auto& j : janelas_)
    if (j.pedido.label == label) return &j;
  return nullptr;
}

std::optional<std::string> JanelaVirtual::pedir_nova_janela(const PedidoDeNovaJanela& pedido) {
  // Copied under the lock and called after it, so that the handler can build the window through
  // criar_janela without deadlocking on m_.
  TratadorDeNovaJanela tratador;
  {
    std::lock_guard l(m_);
    if (auto* j = achar(pedido.abridora)) tratador = j->pedido.nova_janela;
  }
  if (!tratador) return std::nullopt;  // a web view without a handler opens nothing
  return tratador(pedido);
}

std::optional<PedidoDeJanela> JanelaVirtual::pedido_da_janela(std::string_view label) {
  std::lock_guard l(m_);
  if (auto* j = achar(label)) return j->pedido;
  return std::nullopt;
}

std::vector<std::string> JanelaVirtual::janelas() {
  std::lock_guard l(m_);
  std::vector<std::string> v;
  for (const auto& j : janelas_) v.push_back(j.pedido.label);
  return v;
}

void JanelaVirtual::destruir_janela(std::string_view janela) {
  // An own copy, since the view could point at text that goes away with the window and the hook
  // still needs the label.
  std::string label(janela);
  {
    std::lock_guard l(m_);
    auto it = std::find_if(janelas_.begin(), janelas_.end(), [&](const JanelaAberta& j) { return j.pedido.label == label; });
    if (it == janelas_.end()) return;
    janelas_.erase(it);
  }
  janela_destruida(label);
}

std::vector<Monitor> JanelaVirtual::monitores() {
  std::lock_guard l(m_);
  // An unreadable list and an empty one look the same here; listar_monitores keeps them apart.
  return monitores_.value_or(std::vector<Monitor>{});
}

std::optional<std::vector<Monitor>> JanelaVirtual::listar_monitores() {
  std::lock_guard l(m_);
  return monitores_;
}

std::optional<Ponto> JanelaVirtual::posicao_do_cursor() {
  std::lock_guard l(m_);
  return cursor_;
}

std::optional<Monitor> JanelaVirtual::monitor_no_ponto(Ponto p) {
  std::lock_guard l(m_);
  if (monitores_)
    for (const auto& m : *monitores_)
      if (contem(m, p)) return m;
  return std::nullopt;
}

std::optional<Monitor> JanelaVirtual::monitor_primario() {
  std::lock_guard l(m_);
  if (falha("primario") || !monitores_ || monitores_->empty()) return std::nullopt;
  return monitores_->front();
}

std::optional<Monitor> JanelaVirtual::monitor_da_janela(std::string_view janela) {
  std::lock_guard l(m_);
  auto* j = achar(janela);
  if (!j || falha("monitor_da_janela") || !monitores_) return std::nullopt;
  const Monitor* melhor = nullptr;
  double maior = 0;
  for (const auto& m : *monitores_) {
    double s = sobreposicao(m, j->estado);
    // Strictly greater: on a tie the earlier monitor stays, and a window that overlaps none gets
    // no answer.
    if (s > maior) {
      maior = s;
      melhor = &m;
    }
  }
  if (!melhor) return std::nullopt;
  return *melhor;
}

Resultado<void> JanelaVirtual::criar_janela(PedidoDeJanela pedido) {
  std::lock_guard l(m_);
  // Inside the class, falha is the member that looks the name up; qz::falha builds the error.
  if (falha("criar")) return recusada("criar");
  if (achar(pedido.label)) return qz::falha("a window labelled " + pedido.label + " already exists");
  JanelaAberta j;
  double escala = 1.0;
  if (monitores_ && !monitores_->empty()) escala = monitores_->front().escala;
  // The monitor the window must stay on decides the scale over the first one: at 1.5, a request
  // for 800 x 600 becomes 1200 x 900.
  if (pedido.manter_na_area_de) escala = pedido.manter_na_area_de->escala;
  auto& e = j.estado;
  e.titulo = pedido.titulo;
  e.escala = escala;
  e.largura = plataforma::arredondar_u32(pedido.largura * escala);
  e.altura = plataforma::arredondar_u32(pedido.altura * escala);
  if (pedido.posicao) {
    e.x = plataforma::arredondar_i32(pedido.posicao->first * escala);
    e.y = plataforma::arredondar_i32(pedido.posicao->second * escala);
  } else if (monitores_ && !monitores_->empty()) {
    e.x = monitores_->front().area_x;
    e.y = monitores_->front().area_y;
  }
  if (const auto& a = pedido.manter_na_area_de) {
    // Shrink before clamping: a window larger than the area would put the upper bound of
    // std::clamp below the lower one, which is undefined. With an area 1920 wide at 0 and a window
    // 800 wide, x ends between 0 and 1120.
    e.largura = std::min(e.largura, a->area_largura);
    e.altura = std::min(e.altura, a->area_altura);
    e.x = std::clamp<std::int64_t>(e.x, a->area_x, std::int64_t(a->area_x) + a->area_largura - e.largura);
    e.y = std::clamp<std::int64_t>(e.y, a->area_y, std::int64_t(a->area_y) + a->area_altura - e.altura);
  }
  e.maximizada = pedido.maximizada;
  e.visivel = pedido.visivel;
  e.decorada = pedido.decorada;
  e.redimensionavel = pedido.redimensionavel;
  e.tema_escuro = pedido.tema_escuro;
  // Moved only now, since the lines above still read from pedido.
  j.pedido = std::move(pedido);
  janelas_.push_back(std::move(j));
  return {};
}

Resultado<void> JanelaVirtual::mover_janela(std::string_view janela, std::int32_t x, std::int32_t y) {
  std::lock_guard l(m_);
  auto* j = achar(janela);
  if (!j) return qz::falha("no such window");
  // An unknown label is reported first, even when this operation is set to fail.
  if (falha("mover")) return recusada("mover");
  j->estado.x = x;
  j->estado.y = y;
  return {};
}

Resultado<void> JanelaVirtual::redimensionar_janela(std::string_view janela, std::uint32_t l, std::uint32_t a) {
  std::lock_guard g(m_);
  auto* j = achar(janela);
  if (!j) return qz::falha("no such window");
  if (falha("redimensionar")) return recusada("redimensionar");
  j->estado.largura = l;
  j->estado.altura = a;
  return {};
}

Resultado<void> JanelaVirtual::maximizar_janela(std::string_view janela, bool sim) {
  std::lock_guard l(m_);
  auto* j = achar(janela);
  if (!j) return qz::falha("no such window");
  if (falha("maximizar")) return recusada("maximizar");
  // The bounds stay as they were, so clearing the flag leaves the window at its earlier size.
  j->estado.maximizada = sim;
  return {};
}

Resultado<void> JanelaVirtual::tela_cheia(std::string_view janela, bool sim) {
  std::lock_guard l(m_);
  auto* j = achar(janela);
  if (!j) return qz::falha("no such window");
  j->estado.tela_cheia = sim;
  return {};
}

Resultado<void> JanelaVirtual::mostrar_janela(std::string_view janela) {
  EstadoDaJanela estado;
  std::string label(janela);
  {
    std::lock_guard l(m_);
    auto* j = achar(janela);
    if (!j) return qz::falha("no such window");
    if (falha("mostrar")) return recusada("mostrar");
    j->estado.visivel = true;
    // A snapshot for the hook: once the lock is released, the stored window may change or go away.
    estado = j->estado;
  }
  janela_mostrada(label, estado);
  return {};
}

std::optional<EstadoDaJanela> JanelaVirtual::estado_da_janela(std::string_view janela) {
  std::lock_guard l(m_);
  auto* j = achar(janela);
  if (!j) return std::nullopt;
  // The derived fields are filled in on this copy, not in the stored state.
  auto e = j->estado;
  // No frames here: outer and inner bounds are the same.
  e.x_interno = e.x;
  e.y_interno = e.y;
  e.largura_externa = e.largura;
  e.altura_externa = e.altura;
  return e;
}

}  // namespace qz::plataforma
