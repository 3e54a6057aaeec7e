#pragma once
// The window shell as the rest of the program sees it: page calls come in through the
// dispatcher, answers, channel messages and events go out. Two backends implement it: the
// GTK/WebKitGTK window and the headless shell driven over standard input and output.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qz-comum/json.hpp"
#include "qz-comum/resultado.hpp"

namespace qz::plataforma {

using json::Json;

// What a call is rejected with when its body ends without answering it (dropped, or thrown).
inline constexpr std::string_view TEXTO_DA_RESPOSTA_PERDIDA = "a resposta do comando se perdeu";

// The answer of one page call: resolves or rejects the page's promise exactly once. A
// responder dropped unanswered rejects the call, so that no promise waits for ever.
//
// A raw byte reply (a file, a window of samples) resolves with a JSON binary value: the page gets
// the bytes as binary data, never as JSON. Each transport turns it into its own byte form:
//   - the window: the delivery {"t":"r","id":ID,"ok":true,"b":BASE64}, which the page script
//     hands to the promise as an ArrayBuffer (ipc_da_pagina.cpp);
//   - the headless shell: the line {"id":ID,"bytes":BASE64} (standard base64 with padding),
//     in place of {"id":ID,"ok":VALUE} (sem_janela.cpp).
// A rejection is always a JSON value (a text).
class Respondedor {
 public:
  using Saida = std::function<void(bool ok, Json valor)>;

  Respondedor() = default;
  explicit Respondedor(Saida saida);
  Respondedor(Respondedor&&) noexcept = default;
  Respondedor& operator=(Respondedor&&) noexcept;
  Respondedor(const Respondedor&) = delete;
  Respondedor& operator=(const Respondedor&) = delete;
  ~Respondedor();

  void resolver(Json valor);
  // Resolves with raw bytes (see above).
  void resolver_bytes(std::vector<std::uint8_t> bytes);
  void rejeitar(Json valor);
  bool respondido() const;

 private:
  struct Estado {
    Saida saida;
    std::atomic<bool> feito{false};
  };
  void responder(bool ok, Json valor);
  std::shared_ptr<Estado> estado_;
};

// A channel message in parts, the form a console session hands its value changes and meters in:
// `antes`, the parts' texts joined by commas, then `depois`, is the message's JSON text. A part
// with a key stands for the newest state of that key on its channel (a value by its path, a set of
// meters by their names): while it waits for the page, a newer part of the same key takes its place,
// so that what waits stays bounded and the page's picture stays exact. A part without a key stands
// for itself. A message whose parts all gave way is not sent; one sent without parts is.
struct MensagemDoCanal {
  struct Parte {
    std::string texto;
    std::string chave;  // empty: stands for itself
  };
  std::string antes, depois;
  std::vector<Parte> partes;
  // The whole text.
  std::string texto() const;
};

// A stream the page created and passed as an argument; messages reach its callback in order.
class Canal {
 public:
  using Envio = std::function<bool(std::uint32_t id, const Json& mensagem)>;
  using EnvioEmPartes = std::function<bool(std::uint32_t id, MensagemDoCanal mensagem)>;
  using Espera = std::function<std::optional<std::size_t>(std::uint32_t id)>;
  Canal() = default;
  Canal(std::uint32_t id, std::string janela, Envio envio, EnvioEmPartes em_partes = {}, Espera espera = {})
      : id_(id),
        janela_(std::move(janela)),
        envio_(std::make_shared<Envio>(std::move(envio))),
        em_partes_(em_partes ? std::make_shared<EnvioEmPartes>(std::move(em_partes)) : nullptr),
        espera_(espera ? std::make_shared<Espera>(std::move(espera)) : nullptr) {}
  std::uint32_t id() const { return id_; }
  const std::string& janela() const { return janela_; }
  // False when the page side is gone. Neither form waits for the page.
  bool enviar(const Json& mensagem) const { return envio_ && (*envio_)(id_, mensagem); }
  bool enviar(MensagemDoCanal mensagem) const;
  // The bytes of this channel's messages that wait for the page to take them (in the shell's
  // outbox), so that a producer that can wait (a socket it may stop reading) goes no faster
  // than the page; none when the shell cannot tell.
  std::optional<std::size_t> em_espera() const { return espera_ ? (*espera_)(id_) : std::nullopt; }

 private:
  std::uint32_t id_ = 0;
  std::string janela_;
  std::shared_ptr<Envio> envio_;
  std::shared_ptr<EnvioEmPartes> em_partes_;
  std::shared_ptr<Espera> espera_;
};

// One page call as the shell hands it to the dispatcher.
struct Chamada {
  std::string nome;
  std::optional<Json> argumentos;  // none when the page sent a raw byte payload
  std::string janela = "main";     // label of the calling window and web view
  Respondedor resposta;
};

struct Monitor {
  std::string nome;
  std::int32_t x = 0, y = 0;            // physical position
  std::uint32_t largura = 0, altura = 0;  // physical size
  std::int32_t area_x = 0, area_y = 0;  // work area
  std::uint32_t area_largura = 0, area_altura = 0;
  double escala = 1.0;
};

struct Ponto {
  double x = 0, y = 0;  // physical pixels
};

// A new-window request of a web view (the page's window-open).
struct PedidoDeNovaJanela {
  std::string url;
  std::string abridora;  // label of the opener's window
  std::optional<std::pair<double, double>> tamanho;  // inner size hint, logical
  std::optional<std::pair<double, double>> posicao;  // position hint, logical
};
// Answers with the label of the window built for the request, or nothing to deny it.
using TratadorDeNovaJanela = std::function<std::optional<std::string>(const PedidoDeNovaJanela&)>;

struct CorRgba {
  std::uint8_t r = 255, g = 255, b = 255, a = 255;
};

// How a window and its web view are built.
struct PedidoDeJanela {
  std::string label;
  std::string titulo;
  std::string url;  // a page of the embedded front-end ("index.html") or "about:blank"
  double largura = 800, altura = 600;  // inner size, logical
  std::optional<std::pair<double, double>> minimo;   // minimum inner size, logical
  std::optional<std::pair<double, double>> posicao;  // outer position, logical
  bool maximizada = false, visivel = true, redimensionavel = true, decorada = true;
  bool tema_escuro = false;
  std::optional<CorRgba> fundo;
  // Keep the window inside this work area (no margin).
  std::optional<Monitor> manter_na_area_de;
  TratadorDeNovaJanela nova_janela;
  // Label of the window whose pending new-window request this window answers.
  std::string resposta_a;
};

struct EstadoDaJanela {
  std::string titulo;
  std::int32_t x = 0, y = 0;                  // outer position, physical
  std::uint32_t largura = 0, altura = 0;      // inner size, physical
  std::int32_t x_interno = 0, y_interno = 0;  // inner position, physical
  std::uint32_t largura_externa = 0, altura_externa = 0;
  double escala = 1.0;
  bool maximizada = false, minimizada = false, tela_cheia = false, visivel = false, focada = false;
  bool decorada = true, redimensionavel = true, tema_escuro = false;
};

// What the program asks of the shell. Every method may be called from any thread.
class Janela {
 public:
  virtual ~Janela() = default;
  // Events to every window, or to the window with that label.
  virtual void emitir(std::string_view evento, const Json& payload) = 0;
  virtual void emitir_para(std::string_view janela, std::string_view evento, const Json& payload) = 0;
  // A channel message; false when the window is gone. The shells never make the sender wait for
  // the page (each channel has one bounded outbox, caixa_da_pagina.hpp). A shell that keeps no
  // outbox takes a message in parts as its whole value.
  virtual bool enviar_no_canal(std::string_view janela, std::uint32_t canal, const Json& mensagem) = 0;
  virtual bool enviar_no_canal(std::string_view janela, std::uint32_t canal, MensagemDoCanal mensagem);
  // What waits for the page on that channel, in bytes as the outbox counts them.
  virtual std::optional<std::size_t> em_espera_no_canal(std::string_view, std::uint32_t) { return std::nullopt; }
  // Everything given to the page that it has not taken yet (answers, events, channel messages),
  // in bytes; none when the shell cannot tell.
  virtual std::optional<std::size_t> em_espera_para_a_pagina() { return std::nullopt; }
  // Runs the function on the main thread, after the current work there.
  virtual void no_principal(std::move_only_function<void()> f) = 0;
  // Labels of the open windows.
  virtual std::vector<std::string> janelas() = 0;
  virtual void destruir_janela(std::string_view janela) = 0;
  virtual std::vector<Monitor> monitores() = 0;
  // Ends the event loop and the process with that code.
  virtual void sair(int codigo) = 0;

  // The window framework's services for placing windows (defaults: a shell without windows).
  // The monitor list, or nothing when it cannot be read.
  virtual std::optional<std::vector<Monitor>> listar_monitores() { return monitores(); }
  virtual std::optional<Ponto> posicao_do_cursor() { return std::nullopt; }
  virtual std::optional<Monitor> monitor_no_ponto(Ponto) { return std::nullopt; }
  virtual std::optional<Monitor> monitor_primario() { return std::nullopt; }
  // The monitor the window is on now.
  virtual std::optional<Monitor> monitor_da_janela(std::string_view) { return std::nullopt; }
  virtual Resultado<void> criar_janela(PedidoDeJanela) { return falha("this shell opens no windows"); }
  virtual Resultado<void> mover_janela(std::string_view, std::int32_t, std::int32_t) { return falha("no such window"); }
  // Inner size, physical pixels.
  virtual Resultado<void> redimensionar_janela(std::string_view, std::uint32_t, std::uint32_t) {
    return falha("no such window");
  }
  virtual Resultado<void> maximizar_janela(std::string_view, bool) { return falha("no such window"); }
  virtual Resultado<void> tela_cheia(std::string_view, bool) { return falha("no such window"); }
  virtual Resultado<void> mostrar_janela(std::string_view) { return falha("no such window"); }
  virtual std::optional<EstadoDaJanela> estado_da_janela(std::string_view) { return std::nullopt; }
  virtual Resultado<void> arrastar_janela(std::string_view) { return falha("no such window"); }
  virtual Resultado<void> alternar_ferramentas(std::string_view) { return falha("no such window"); }
  virtual Resultado<void> definir_zoom(std::string_view, double) { return falha("no such window"); }
  // The page of that window listens to the event (or stops); events nobody listens to may be
  // left undelivered.
  virtual void assinar_evento(std::string_view, std::string_view, bool) {}
};

// Whether an answer's value is a raw byte reply.
inline bool e_resposta_em_bytes(const Json& valor) { return valor.is_binary(); }

// The process's shell (set once at start-up; tests install their own).
Janela* atual();
void definir(Janela* c);

// Convenience for services: an event to all windows, ignored when no shell is up.
void emitir(std::string_view evento, const Json& payload);
void emitir_para(std::string_view janela, std::string_view evento, const Json& payload);

}  // namespace qz::plataforma
