/*
 * Carries answers, channel messages and events from the program out to the shell. A call's answer
 * passes through one shared flag, so the first resolve, reject or drop wins. Messages in parts go
 * to a sender that takes parts if there is one, and otherwise are joined, parsed and sent as one
 * value. Events go through a process-wide shell pointer, which must be set first or they are
 * dropped.
 */
#include "plataforma/janela.hpp"

#include "plataforma/janelas.hpp"

namespace qz::plataforma {

Respondedor::Respondedor(Saida saida) : estado_(std::make_shared<Estado>()) {
  estado_->saida = std::move(saida);
}

Respondedor& Respondedor::operator=(Respondedor&& o) noexcept {
  if (this != &o) {
    // The call held until now would lose its only responder here, so it is rejected before its
    // state is replaced.
    if (estado_ && !estado_->feito.load()) responder(false, Json(TEXTO_DA_RESPOSTA_PERDIDA));
    estado_ = std::move(o.estado_);
  }
  return *this;
}

Respondedor::~Respondedor() {
  // A moved-from responder has a null state and so rejects nothing.
  if (estado_ && !estado_->feito.load()) responder(false, Json(TEXTO_DA_RESPOSTA_PERDIDA));
}

void Respondedor::responder(bool ok, Json valor) {
  if (!estado_) return;
  bool esperado = false;
  // The flag is claimed before the output runs, so of two racing threads only one sends, and a
  // repeat call does nothing.
  if (!estado_->feito.compare_exchange_strong(esperado, true)) return;
  if (estado_->saida) estado_->saida(ok, std::move(valor));
}

void Respondedor::resolver(Json valor) { responder(true, std::move(valor)); }
void Respondedor::resolver_bytes(std::vector<std::uint8_t> bytes) {
  responder(true, Json::binary(std::move(bytes)));
}
void Respondedor::rejeitar(Json valor) { responder(false, std::move(valor)); }
bool Respondedor::respondido() const { return !estado_ || estado_->feito.load(); }

std::string MensagemDoCanal::texto() const {
  // Counting one comma per part leaves at most one byte spare: parts "1" and "2" between "[" and
  // "]" reserve 6 for the 5 of "[1,2]".
  std::size_t n = antes.size() + depois.size() + partes.size();
  for (const auto& p : partes) n += p.texto.size();
  std::string t;
  t.reserve(n);
  t += antes;
  for (std::size_t i = 0; i < partes.size(); ++i) {
    if (i) t += ',';
    t += partes[i].texto;
  }
  t += depois;
  return t;
}

namespace {

// A message in parts as one value, for a receiver that takes values only.
std::optional<Json> valor_da_mensagem(const MensagemDoCanal& m) {
  auto v = json::analisar(m.texto());
  if (!v) return std::nullopt;
  return std::move(*v);
}

}  // namespace

bool Canal::enviar(MensagemDoCanal mensagem) const {
  if (em_partes_) return (*em_partes_)(id_, std::move(mensagem));
  const auto v = valor_da_mensagem(mensagem);
  // Text that does not parse as JSON is reported as false, like a page that is gone.
  return v && enviar(*v);
}

bool Janela::enviar_no_canal(std::string_view janela, std::uint32_t canal, MensagemDoCanal mensagem) {
  const auto v = valor_da_mensagem(mensagem);
  return v && enviar_no_canal(janela, canal, *v);
}

namespace {
// Not owned: whoever sets it keeps the shell alive while it is set.
std::atomic<Janela*> casca_atual{nullptr};
}

Janela* atual() { return casca_atual.load(); }
void definir(Janela* c) { casca_atual.store(c); }

void emitir(std::string_view evento, const Json& payload) {
  if (auto* c = atual()) c->emitir(evento, payload);
}

void emitir_para(std::string_view janela, std::string_view evento, const Json& payload) {
  if (auto* c = atual()) c->emitir_para(janela, evento, payload);
}

namespace {
// A variable set to empty counts as unset.
bool definida(const char* v) { return v && *v; }
}  // namespace

TelaDoAmbiente tela_do_ambiente(const char* display, const char* wayland_display) {
  // Wayland is tested first, so with both set the answer is escolha_do_gdk, not x11.
  if (definida(wayland_display)) return TelaDoAmbiente::escolha_do_gdk;
  if (definida(display)) return TelaDoAmbiente::x11;
  return TelaDoAmbiente::nenhuma;
}

std::string telas_do_ambiente(const char* display, const char* wayland_display) {
  std::string r;
  if (definida(wayland_display)) r.append("WAYLAND_DISPLAY=").append(wayland_display);
  if (definida(display)) r.append(r.empty() ? "" : ", ").append("DISPLAY=").append(display);
  return r;
}

}  // namespace qz::plataforma
