// Messages per second through the WebSocket bridge to a local echo server, beside a bare Beast
// client doing the same against the same server. The bridge is driven as the page drives it:
// `send` calls of its plug-in, and the echoes counted as they come out as lines of the page's
// channel; the bare client writes and reads the same messages on its own socket. Both keep the
// same number of messages in flight: one (each message's round trip) or a burst of 32 sent
// before their echoes are awaited.
#include <benchmark/benchmark.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "janela_da_bancada.hpp"
#include "plataforma/runtime.hpp"
#include "ponte_websocket/plugin_da_pagina.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = beast::websocket;
using asio::ip::tcp;
using namespace std::chrono_literals;
using qz::json::Json;

constexpr std::uint32_t CANAL_DA_PONTE = 2;

// Echoes every message back with its own type, one connection at a time each in order, on a
// thread of its own.
class ServidorDeEco {
 public:
  ServidorDeEco() : aceitador_(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    porta_ = aceitador_.local_endpoint().port();
    asio::co_spawn(ioc_, aceitar(), asio::detached);
    fio_ = std::thread([this] { ioc_.run(); });
  }
  ~ServidorDeEco() {
    ioc_.stop();
    fio_.join();
  }
  std::uint16_t porta() const { return porta_; }

 private:
  asio::awaitable<void> aceitar() {
    for (;;) {
      auto s = co_await aceitador_.async_accept(asio::use_awaitable);
      s.set_option(tcp::no_delay(true));
      asio::co_spawn(ioc_, ecoar(std::move(s)), asio::detached);
    }
  }
  static asio::awaitable<void> ecoar(tcp::socket s) {
    try {
      ws::stream<tcp::socket> w(std::move(s));
      co_await w.async_accept(asio::use_awaitable);
      beast::flat_buffer b;
      for (;;) {
        co_await w.async_read(b, asio::use_awaitable);
        w.text(w.got_text());
        co_await w.async_write(b.data(), asio::use_awaitable);
        b.consume(b.size());
      }
    } catch (const std::exception&) {
      // the client went away
    }
  }

  asio::io_context ioc_;
  tcp::acceptor aceitador_;
  std::uint16_t porta_ = 0;
  std::thread fio_;
};

std::unique_ptr<ServidorDeEco> o_servidor;

ServidorDeEco& servidor() {
  if (!o_servidor) o_servidor = std::make_unique<ServidorDeEco>();
  return *o_servidor;
}

// The bridge's connection to the echo server, opened once through its plug-in.
struct ConexaoDaPonte {
  qz::plataforma::Plugin plugin = qz::criar_plugin_websocket();
  std::optional<std::string> erro;
  std::uint32_t id = 0;
  std::mutex m;
  std::condition_variable cv;
  std::uint64_t ecos = 0;
  std::atomic<std::uint64_t> falhas{0};

  ConexaoDaPonte() {
    auto& casca = qz::bench::JanelaDaBancada::instalada();
    casca.ouvir(CANAL_DA_PONTE, [this](const Json& m, const std::string& linha) {
      benchmark::DoNotOptimize(linha.data());
      if (m.value("type", "") != "Text") return;
      std::lock_guard l(this->m);
      ++ecos;
      cv.notify_all();
    });
    qz::plataforma::iniciar();
    std::optional<std::pair<bool, Json>> resposta;
    qz::plataforma::Chamada c;
    c.nome = "plugin:websocket|connect";
    c.argumentos = Json{{"url", "ws://127.0.0.1:" + std::to_string(servidor().porta()) + "/"},
                        {"onMessage", "__CHANNEL__:" + std::to_string(CANAL_DA_PONTE)},
                        {"config", Json{{"prazoMs", 5000}}}};
    c.resposta = qz::plataforma::Respondedor([&](bool ok, Json v) {
      std::lock_guard l(m);
      resposta.emplace(ok, std::move(v));
      cv.notify_all();
    });
    plugin.comando("connect", std::move(c));
    std::unique_lock l(m);
    if (!cv.wait_for(l, 20s, [&] { return resposta.has_value(); })) erro = "connect did not answer";
    else if (!resposta->first) erro = "connect: " + qz::json::escrever(resposta->second);
    else id = resposta->second.get<std::uint32_t>();
  }

  void enviar(const std::string& dados) {
    qz::plataforma::Chamada c;
    c.nome = "plugin:websocket|send";
    c.argumentos = Json{{"id", id}, {"message", Json{{"type", "Text"}, {"data", dados}}}};
    c.resposta = qz::plataforma::Respondedor([this](bool ok, Json) {
      if (!ok) falhas.fetch_add(1);
    });
    plugin.comando("send", std::move(c));
  }
  bool esperar_ecos(std::uint64_t ate) {
    std::unique_lock l(m);
    return cv.wait_for(l, 10s, [&] { return ecos >= ate; });
  }
};

std::unique_ptr<ConexaoDaPonte> a_ponte;

ConexaoDaPonte& ponte() {
  if (!a_ponte) a_ponte = std::make_unique<ConexaoDaPonte>();
  return *a_ponte;
}

void BM_PonteWebSocket(benchmark::State& s) {
  auto& p = ponte();
  if (p.erro) {
    s.SkipWithError(p.erro->c_str());
    return;
  }
  const std::string dados(static_cast<std::size_t>(s.range(0)), 'q');
  const auto em_voo = static_cast<int>(s.range(1));
  std::uint64_t alvo;
  {
    std::lock_guard l(p.m);
    alvo = p.ecos;
  }
  for (auto _ : s) {
    for (int i = 0; i < em_voo; ++i) p.enviar(dados);
    alvo += static_cast<std::uint64_t>(em_voo);
    if (!p.esperar_ecos(alvo) || p.falhas.load() > 0) {
      s.SkipWithError("the echoes did not all come back through the bridge");
      break;
    }
  }
  s.SetItemsProcessed(s.iterations() * s.range(1));
  s.SetBytesProcessed(s.iterations() * s.range(1) * s.range(0));
}

void BM_BeastDireto(benchmark::State& s) {
  asio::io_context ioc;
  ws::stream<beast::tcp_stream> w(ioc);
  try {
    beast::get_lowest_layer(w).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), servidor().porta()));
    w.handshake("127.0.0.1:" + std::to_string(servidor().porta()), "/");
  } catch (const std::exception& e) {
    s.SkipWithError(e.what());
    return;
  }
  w.text(true);
  const std::string dados(static_cast<std::size_t>(s.range(0)), 'q');
  const auto em_voo = static_cast<int>(s.range(1));
  beast::flat_buffer b;
  for (auto _ : s) {
    for (int i = 0; i < em_voo; ++i) w.write(asio::buffer(dados));
    for (int i = 0; i < em_voo; ++i) {
      w.read(b);
      b.consume(b.size());
    }
  }
  s.SetItemsProcessed(s.iterations() * s.range(1));
  s.SetBytesProcessed(s.iterations() * s.range(1) * s.range(0));
  beast::error_code e;
  w.close(ws::close_code::normal, e);
}

// {message bytes, messages in flight}
BENCHMARK(BM_PonteWebSocket)->ArgsProduct({{64, 4096}, {1, 32}})->ArgNames({"bytes", "em_voo"})->UseRealTime();
BENCHMARK(BM_BeastDireto)->ArgsProduct({{64, 4096}, {1, 32}})->ArgNames({"bytes", "em_voo"})->UseRealTime();

}  // namespace

namespace qz::bench {
// The bridge lets its connection go (no close frame) before the echo server stops.
void desmontar_ponte() {
  if (a_ponte && !a_ponte->erro) {
    qz::plataforma::Chamada c;
    c.nome = "plugin:websocket|force_disconnect";
    c.argumentos = Json{{"id", a_ponte->id}};
    c.resposta = qz::plataforma::Respondedor([](bool, Json) {});
    a_ponte->plugin.comando("force_disconnect", std::move(c));
  }
  a_ponte.reset();
  o_servidor.reset();
}
}  // namespace qz::bench
