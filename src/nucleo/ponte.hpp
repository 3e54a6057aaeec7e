#pragma once
// Link connections as the page sees them: the process-wide registry (ids the page holds),
// the commands that act on one connection, the page hook that closes a page's connections
// when it (re)loads, and the records a connection sends to its page.
#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "contrato/argumentos.hpp"
#include "mesas/driver.hpp"
#include "nucleo/bomba.hpp"
#include "nucleo/sessao.hpp"
#include "qz-comum/json.hpp"
#include "qz-comum/resultado.hpp"
#include "qz-comum/trava.hpp"

namespace qz::nucleo {

struct ConexaoDoNucleo {
  std::string janela;
  SessaoDoNucleo sessao;
  std::shared_ptr<std::atomic<std::uint64_t>> presenca = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<const mesas::Driver> driver_de_escrita;  // with meaning: neutral writes
  std::shared_ptr<const mesas::Driver> driver_da_tabela;   // with the raw table
};

TravaEnvenenavel<std::map<std::uint32_t, ConexaoDoNucleo>>& conexoes_do_nucleo();

std::uint32_t proximo_id();
std::uint64_t agora_ms();  // process clock, in milliseconds (only differences mean anything)
void registrar_conexao(std::uint32_t id, ConexaoDoNucleo c);
std::optional<std::pair<SessaoDoNucleo, std::shared_ptr<std::atomic<std::uint64_t>>>> buscar_conexao(std::uint32_t id);
std::optional<SessaoDoNucleo> tocar_conexao(std::uint32_t id);
std::optional<ConexaoDoNucleo> remover_conexao(std::uint32_t id);
void fechar_conexoes_da_pagina(const std::string& label);
std::uint64_t geracao_da_pagina(const std::string& label);
void marcar_segundo_plano(std::uint32_t id, bool ligado);
bool esta_em_segundo_plano(std::uint32_t id);

// The in-ear-monitor host's writes straight to a connection's session.
struct EscritaDireta {
  std::uint16_t id = 0;
  std::uint16_t valor = 0;
  std::uint16_t mascara = 0;  // bits kept from the current value
  std::uint8_t booleana = 0;
};
bool conhece_parametro(const SessaoDoNucleo& s, std::uint16_t id);
// The key a connection's direct channel agreed with the console: what the in-ear-monitor host
// binds its direct-channel answers to. None when the connection is gone or has no entry.
std::optional<std::array<std::uint8_t, 32>> chave_do_canal(std::uint32_t id);
void enfileirar_escrita(const SessaoDoNucleo& s, const EscritaDireta& e);

std::string texto_conexao_nao_encontrada(std::uint32_t id);

// ---- page commands ----

Resultado<json::Json> nucleo_escrever(std::uint32_t id, std::string caminho, json::Json valor);
Resultado<json::Json> nucleo_tabela(std::uint32_t id);
Resultado<void> nucleo_bomba(std::uint32_t id, std::vector<LeituraDaBomba> leituras, std::uint64_t entrega_ms,
                             std::uint64_t limite_ms);
json::Json nucleo_bomba_parar(std::uint32_t id);
Resultado<void> nucleo_presenca(std::uint32_t id, std::optional<bool> segundo_plano);
json::Json nucleo_conexoes_vivas(contrato::JanelaQueChama janela);

// ---- records on a connection's channel ----

void ler_tabela_em_lotes(const SessaoDoNucleo& s, const mesas::Driver& d);
void ler_tabela_inteira(const SessaoDoNucleo& s, const mesas::Driver& d);
json::Json evento_da_tabela(std::uint16_t n, std::uint64_t ms, std::uint64_t sem_resposta, const SessaoDoNucleo& s);
json::Json evento_de_fechamento(std::uint16_t codigo, const std::string& razao);
std::pair<std::uint16_t, std::string> motivo_para_fechar(const MotivoDoFechamento& m);
std::string texto_do_erro_de_conexao(const MotivoDoFechamento& m);
json::Json evento_do_nucleo(json::Json dados);  // {"data": dados, "type": "Nucleo"}

}  // namespace qz::nucleo
