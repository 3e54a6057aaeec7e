/*
 * Carries a page's open, write and close requests to the driver of the right console family and
 * keeps the open sessions in one table by id. An open picks the family row by protocol word, runs
 * its open function and enters the resulting handle in the table; the page gets the id, which
 * later writes and closes use to find it. Writes run under the table's lock because they only
 * queue, whereas closes first move the entry out and wait for the session thread with the lock
 * released. The family list has a lock of its own and is handed out as a copy.
 */
#include "mesas/mod.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "contrato/argumentos.hpp"
#include "mesas/endereco.hpp"
#include "mesas/mesa_de_teste.hpp"
#include "plataforma/runtime.hpp"
#include "qz-comum/log.hpp"
#include "rede/endereco.hpp"

namespace qz::mesas {

using namespace std::chrono_literals;
using json::Json;

namespace {

std::atomic<std::uint32_t>& proximo_id_de_mesa() {
  static std::atomic<std::uint32_t> id{1};
  return id;
}

struct Drivers {
  std::mutex m;
  std::optional<DriversDeMesa> atuais;
};
Drivers& drivers() {
  static Drivers d;
  return d;
}

// The session is already running when it gets its id, so its first events may reach the channel
// before the page has this answer. If registering fails, the handle is destroyed on the way out
// and the page receives the error.
void responder_abertura(plataforma::Respondedor& resposta, const std::string& pagina, const std::string& protocolo,
                        ControleAberto aberto) {
  if (!aberto) {
    resposta.rejeitar(Json(std::move(aberto).error()));
    return;
  }
  auto id = registrar_mesa(pagina, ConexaoDeMesa{protocolo, std::move(*aberto)});
  if (!id) resposta.rejeitar(Json(std::move(id).error()));
  else resposta.resolver(Json(*id));
}

// The loopback session of test runs as a family of its own.
FamiliaDeMesa familia_de_teste() {
  FamiliaDeMesa f;
  f.protocolo = PROTOCOLO_DE_TESTE;
  // The session uses the port only in its label: host "eco" without a port shows as "eco:0".
  f.porta_padrao = [](const std::optional<std::string>&) -> std::uint16_t { return 0; };
  f.abrir = [](const PedidoDeAbertura& p, plataforma::Canal canal) {
    return abrir_mesa_de_teste(p.host, p.porta, p.modelo, std::move(canal));
  };
  return f;
}

}  // namespace

ResultadoDaEscrita resultado_do_codigo(CodigoDeEscrita c) {
  switch (c) {
    case CodigoDeEscrita::enfileirada: return ResultadoDaEscrita::ok;
    case CodigoDeEscrita::nao_enderecavel: return ResultadoDaEscrita::recusada;
    case CodigoDeEscrita::sessao_encerrada: return ResultadoDaEscrita::sem_conexao;
  }
  // Reached only by a value outside the enum, which is answered as a lost session.
  return ResultadoDaEscrita::sem_conexao;
}

DriversDeMesa drivers_do_programa() {
  const char* v = std::getenv(VARIAVEL_DA_MESA_DE_TESTE);
  const bool em_teste = v && std::string_view(v) == "1";
  DriversDeMesa d{familias_do_programa(em_teste)};
  if (em_teste) d.familias.push_back(familia_de_teste());
  return d;
}

DriversDeMesa drivers_de_mesa() {
  auto& d = drivers();
  std::lock_guard l(d.m);
  // The environment variable is read at the first call that finds no list, and the result is kept,
  // so changing the variable afterwards has no effect.
  if (!d.atuais) d.atuais = drivers_do_programa();
  return *d.atuais;
}

void definir_drivers_de_mesa(DriversDeMesa novos) {
  auto& d = drivers();
  std::lock_guard l(d.m);
  // Later opens use the new list, while an open under way keeps the copy it took. Called before
  // the first `drivers_de_mesa`, this also keeps the program's own list from being built.
  d.atuais = std::move(novos);
}

TravaEnvenenavel<std::map<std::uint32_t, MesaRegistrada>>& mesas_abertas() {
  static TravaEnvenenavel<std::map<std::uint32_t, MesaRegistrada>> m;
  return m;
}

Resultado<std::uint32_t> registrar_mesa(const std::string& pagina, ConexaoDeMesa conexao) {
  // The id is taken before the lock and is used up even when registering fails, so ids handed out
  // may have gaps.
  const std::uint32_t id = proximo_id_de_mesa().fetch_add(1);
  std::optional<MesaRegistrada> substituida;  // dropped after the lock is released
  {
    auto g = mesas_abertas().travar();
    if (!g) return falha(TEXTO_ESTADO_CORROMPIDO);  // the new handle is dropped, not closed
    auto& mapa = **g;
    // An id can be found here only after the 32-bit counter has wrapped round to a session still
    // open. The older handle is moved out so that its destructor, which is driver code, does not
    // run under the lock.
    if (auto it = mapa.find(id); it != mapa.end()) {
      substituida = std::move(it->second);
      mapa.erase(it);
    }
    mapa.emplace(id, MesaRegistrada{pagina, std::move(conexao)});
  }
  return id;
}

void fechar_mesas_da_pagina(std::string label) {
  // Entries are gathered under the lock and closed after it is released, one after another in id
  // order. Closing waits for a session thread, and holding the lock meanwhile would stall writes
  // to other pages' sessions.
  std::vector<MesaRegistrada> removidas;
  {
    auto g = mesas_abertas().travar();
    if (!g) return;
    auto& mapa = **g;
    for (auto it = mapa.begin(); it != mapa.end();) {
      if (it->second.pagina == label) {
        removidas.push_back(std::move(it->second));
        it = mapa.erase(it);
      } else {
        ++it;
      }
    }
  }
  // One driver failing to close must not keep the page's other sessions open.
  for (auto& m : removidas) {
    try {
      if (m.conexao.controle) m.conexao.controle->fechar();
    } catch (const std::exception& e) {
      diagnostico("[mesas] a sessão não fechou: {}", e.what());
    }
  }
}

std::string texto_protocolo_desconhecido(const std::string& protocolo) {
  return fmt::format("protocolo de mesa desconhecido: {}", protocolo);
}

void mesa_abrir(plataforma::Respondedor resposta, contrato::JanelaQueChama janela, std::string protocolo,
                std::string host, std::optional<std::uint16_t> porta, std::optional<std::string> modelo,
                plataforma::Canal canal) {
  // A copy, so the row found below stays valid even if another thread replaces the list during
  // this open.
  const DriversDeMesa d = drivers_de_mesa();
  const std::string& pagina = janela.label;
  if (!rede::texto_de_endereco_inteiro(host)) {
    resposta.rejeitar(Json(TEXTO_ENDERECO_COM_NUL));
    return;
  }
  // Answered before the family search, so a row with this word would not be reached.
  if (protocolo == "korva") {
    resposta.rejeitar(Json(TEXTO_KORVA));
    return;
  }
  const auto f = std::find_if(d.familias.begin(), d.familias.end(),
                              [&](const FamiliaDeMesa& x) { return x.protocolo == protocolo; });
  if (f == d.familias.end()) {
    resposta.rejeitar(Json(texto_protocolo_desconhecido(protocolo)));
    return;
  }
  PedidoDeAbertura pedido{std::move(host), 0, std::move(modelo)};
  // A port sent by the page wins even when it is 0; the family's default is asked only when none
  // was sent, and a family without a default function gives 0.
  pedido.porta = porta ? *porta : f->porta_padrao ? f->porta_padrao(pedido.modelo) : 0;
  if (!f->abre_em_espera) {
    ControleAberto aberto = f->abrir ? f->abrir(pedido, std::move(canal)) : falha(TEXTO_DRIVER_AUSENTE);
    responder_abertura(resposta, pagina, protocolo, std::move(aberto));
    return;
  }
  // This open connects and waits on the network: it runs as a wait of the runtime and this
  // task ends at once; the wait answers.
  plataforma::espera_da_chamada(std::move(resposta), [abrir = f->abrir, pagina, protocolo, pedido = std::move(pedido),
                                                   canal = std::move(canal)](plataforma::Respondedor& resposta) mutable {
    // Stays as it is when the row has no open function, so the page gets the same text as in the
    // direct path. Exceptions from the driver are turned into errors below, so that the page is
    // still answered.
    ControleAberto aberto = falha(TEXTO_DRIVER_AUSENTE);
    try {
      if (abrir) aberto = abrir(pedido, std::move(canal));
    } catch (const std::exception& e) {
      aberto = falha(e.what());
    } catch (...) {
      aberto = falha("a abertura da mesa falhou");
    }
    responder_abertura(resposta, pagina, protocolo, std::move(aberto));
  });
}

Resultado<Json> mesa_escrever(std::uint32_t id, std::string caminho, Json valor) {
  const ValorDaMesa v = ler_valor(valor);
  // Value and path are checked before the session is looked up, so a malformed write to a closed
  // session answers "recusada", not "sem-conexao". Both are ordinary results; only an unusable
  // registry makes the command fail.
  if (v.tipo() == ValorDaMesa::Tipo::nenhum) return resultado_em_json(ResultadoDaEscrita::recusada);
  if (!analisar_caminho(caminho)) return resultado_em_json(ResultadoDaEscrita::recusada);
  auto g = mesas_abertas().travar();
  if (!g) return falha(TEXTO_ESTADO_CORROMPIDO);
  auto it = (*g)->find(id);
  if (it == (*g)->end() || !it->second.conexao.controle) return resultado_em_json(ResultadoDaEscrita::sem_conexao);
  // Under the lock, as every write is: the driver only queues.
  return resultado_em_json(resultado_do_codigo(it->second.conexao.controle->escrever(caminho, v)));
}

Resultado<void> mesa_fechar(std::uint32_t id) {
  std::optional<MesaRegistrada> removida;
  {
    auto g = mesas_abertas().travar();
    if (!g) return falha(TEXTO_ESTADO_CORROMPIDO);
    auto it = (*g)->find(id);
    if (it != (*g)->end()) {
      // Once the entry is out of the table, no new write can find the session and a second close
      // of the same id finds nothing, so the driver's `fechar` is called once.
      removida = std::move(it->second);
      (*g)->erase(it);
    }
  }
  // An unknown or already closed id skips this and still succeeds. Queued writes and the stop are
  // worked off by the session thread while this call waits, with the registry free for other
  // sessions.
  if (removida && removida->conexao.controle) removida->conexao.controle->fechar();
  return {};
}

}  // namespace qz::mesas
