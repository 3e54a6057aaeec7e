#include "mesas/mod.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "contrato/argumentos.hpp"
#include "mesas/endereco.hpp"
#include "mesas/mesa_de_teste.hpp"
#include "mesas/studiolive/studiolive.hpp"
#include "mesas/x32/x32.hpp"
#include "mesas/x32/x32_busca.hpp"
#include "rede/endereco.hpp"
#include "plataforma/runtime.hpp"
#include "qz-comum/log.hpp"

namespace qz::mesas {

using namespace std::chrono_literals;
using json::Json;

bool e_modelo_xair(const std::string& modelo) { return modelo_xair(modelo) != nullptr; }

namespace {

constexpr std::uint16_t PORTA_STUDIOLIVE = 53000;
constexpr std::uint16_t PORTA_UI = 80;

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

void responder_abertura(casca::Respondedor& resposta, const std::string& pagina, TipoDeDriver tipo,
                        ControleAberto aberto) {
  if (!aberto) {
    resposta.rejeitar(Json(std::move(aberto).error()));
    return;
  }
  auto id = registrar_mesa(pagina, ConexaoDeMesa{tipo, std::move(*aberto)});
  if (!id) resposta.rejeitar(Json(std::move(id).error()));
  else resposta.resolver(Json(*id));
}

}  // namespace

CadenciaX32 cadencia_x32() {
  return CadenciaX32{8s, 400ms, 3s, 17s, 350ms, 33ms, 300ms, 8s, 60s, 16, 3};
}

CadenciaStudioLive cadencia_studiolive() { return CadenciaStudioLive{3s, 1s, 3s, 17s, 15s, 50ms}; }

ResultadoDaEscrita resultado_do_codigo(CodigoDeEscrita c) {
  switch (c) {
    case CodigoDeEscrita::enfileirada: return ResultadoDaEscrita::ok;
    case CodigoDeEscrita::nao_enderecavel: return ResultadoDaEscrita::recusada;
    case CodigoDeEscrita::sessao_encerrada: return ResultadoDaEscrita::sem_conexao;
  }
  return ResultadoDaEscrita::sem_conexao;
}

DriversDeMesa drivers_do_programa() {
  DriversDeMesa d;
  d.modelo_xair = e_modelo_xair;
  d.abrir_x32 = abrir_x32;
  d.abrir_studiolive = abrir_studiolive;
  d.abrir_ui_no_pool = abrir_ui_no_pool;
  if (const char* v = std::getenv(VARIAVEL_DA_MESA_DE_TESTE); v && std::string_view(v) == "1") {
    d.abrir_de_teste = abrir_mesa_de_teste;
    if (auto c = cadencia_x32_do_ambiente())
      d.abrir_x32 = [c = *c](const std::string& host, std::uint16_t porta, const std::optional<std::string>& modelo,
                             CadenciaX32, casca::Canal canal) { return abrir_x32(host, porta, modelo, c, std::move(canal)); };
    if (auto c = cadencia_studiolive_do_ambiente())
      d.abrir_studiolive = [c = *c](const std::string& host, std::uint16_t porta, const std::optional<std::string>& modelo,
                                    CadenciaStudioLive, casca::Canal canal) {
        return abrir_studiolive(host, porta, modelo, c, std::move(canal));
      };
  }
  return d;
}

DriversDeMesa drivers_de_mesa() {
  auto& d = drivers();
  std::lock_guard l(d.m);
  if (!d.atuais) d.atuais = drivers_do_programa();
  return *d.atuais;
}

void definir_drivers_de_mesa(DriversDeMesa novos) {
  auto& d = drivers();
  std::lock_guard l(d.m);
  d.atuais = std::move(novos);
}

TravaEnvenenavel<std::map<std::uint32_t, MesaRegistrada>>& mesas_abertas() {
  static TravaEnvenenavel<std::map<std::uint32_t, MesaRegistrada>> m;
  return m;
}

Resultado<std::uint32_t> registrar_mesa(const std::string& pagina, ConexaoDeMesa conexao) {
  const std::uint32_t id = proximo_id_de_mesa().fetch_add(1);
  std::optional<MesaRegistrada> substituida;  // dropped after the lock is released
  {
    auto g = mesas_abertas().travar();
    if (!g) return falha(TEXTO_ESTADO_CORROMPIDO);  // the new handle is dropped, not closed
    auto& mapa = **g;
    if (auto it = mapa.find(id); it != mapa.end()) {
      substituida = std::move(it->second);
      mapa.erase(it);
    }
    mapa.emplace(id, MesaRegistrada{pagina, std::move(conexao)});
  }
  return id;
}

void fechar_mesas_da_pagina(std::string label) {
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

void mesa_abrir(casca::Respondedor resposta, comandos::JanelaQueChama janela, std::string protocolo,
                std::string host, std::optional<std::uint16_t> porta, std::optional<std::string> modelo,
                casca::Canal canal) {
  const DriversDeMesa d = drivers_de_mesa();
  const std::string& pagina = janela.label;
  if (!nucleo::texto_de_endereco_inteiro(host)) {
    resposta.rejeitar(Json(TEXTO_ENDERECO_COM_NUL));
    return;
  }
  if (protocolo == "x32osc") {
    const bool xair = modelo && d.modelo_xair && d.modelo_xair(*modelo);
    const std::uint16_t p = porta ? *porta : xair ? PORTA_OSC_XAIR : PORTA_OSC_X32;
    ControleAberto aberto = d.abrir_x32 ? d.abrir_x32(host, p, modelo, cadencia_x32(), std::move(canal))
                                        : falha(TEXTO_DRIVER_AUSENTE);
    responder_abertura(resposta, pagina, TipoDeDriver::x32, std::move(aberto));
  } else if (protocolo == "ucnet") {
    const std::uint16_t p = porta.value_or(PORTA_STUDIOLIVE);
    ControleAberto aberto = d.abrir_studiolive
                                ? d.abrir_studiolive(host, p, modelo, cadencia_studiolive(), std::move(canal))
                                : falha(TEXTO_DRIVER_AUSENTE);
    responder_abertura(resposta, pagina, TipoDeDriver::studiolive, std::move(aberto));
  } else if (protocolo == "uitext") {
    // The Ui open connects and waits on the network: it runs as a wait of the runtime and this
    // task ends at once; the wait answers.
    runtime::espera_da_chamada(std::move(resposta), [abrir = d.abrir_ui_no_pool, pagina, host, p = porta.value_or(PORTA_UI),
                                                     canal = std::move(canal)](casca::Respondedor& resposta) mutable {
      ControleAberto aberto = falha(TEXTO_DRIVER_AUSENTE);
      try {
        if (abrir) aberto = abrir(host, p, std::move(canal));
      } catch (const std::exception& e) {
        aberto = falha(e.what());
      } catch (...) {
        aberto = falha("a abertura da mesa falhou");
      }
      responder_abertura(resposta, pagina, TipoDeDriver::ui, std::move(aberto));
    });
  } else if (protocolo == "korva") {
    resposta.rejeitar(Json(TEXTO_KORVA));
  } else if (protocolo == PROTOCOLO_DE_TESTE && d.abrir_de_teste) {
    responder_abertura(resposta, pagina, TipoDeDriver::teste,
                       d.abrir_de_teste(host, porta.value_or(0), modelo, std::move(canal)));
  } else {
    resposta.rejeitar(Json(texto_protocolo_desconhecido(protocolo)));
  }
}

Resultado<Json> mesa_escrever(std::uint32_t id, std::string caminho, Json valor) {
  const ValorDaMesa v = ler_valor(valor);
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
      removida = std::move(it->second);
      (*g)->erase(it);
    }
  }
  if (removida && removida->conexao.controle) removida->conexao.controle->fechar();
  return {};
}

}  // namespace qz::mesas
