#pragma once
// The two ends of a console update: the search for consoles in update mode, and the flashing
// of a downloaded, checked package into one console, with progress as "firmware_envio" events.
// Only one flashing runs at a time in the process.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "atualizar_mesa/indice.hpp"
#include "contrato/argumentos.hpp"
#include "korva-updater/envio.hpp"
#include "korva-updater/rede.hpp"
#include "plataforma/janela.hpp"

namespace qz::atualizar_mesa {

inline constexpr std::uint16_t PORTA_DE_DESCOBERTA = 8086;
inline constexpr std::uint16_t PORTA_DE_ATUALIZACAO = 9001;
inline constexpr std::string_view EVENTO_DO_ENVIO = "firmware_envio";

// 1500 ms when absent, else clamped to 300..8000 ms.
std::chrono::milliseconds tempo_de_busca(std::optional<std::uint64_t> tempo_ms);
Json mesa_encontrada(korva::Ipv4 ip, const korva::RespostaDeDescoberta& r);

Resultado<Json> firmware_procurar(std::optional<std::string> alvo, std::optional<std::uint64_t> tempo_ms);
void firmware_gravar(plataforma::Respondedor&& r, contrato::App app, std::string ip, std::string sku, std::string canal,
                     std::string versao, std::optional<std::uint8_t> desde);

// Turns the transfer's reports into events, with the percentage over every part being sent.
class AvisosDoEnvio {
 public:
  AvisosDoEnvio(contrato::App app, std::uint64_t total_de_blocos) : app_(app), total_(total_de_blocos) {}
  Json evento(const korva::AvisoDoEnvio& a);
  void operator()(const korva::AvisoDoEnvio& a);

 private:
  contrato::App app_;
  std::uint64_t total_;
  std::uint64_t concluidos_ = 0;
  std::uint64_t da_peca_ = 0;
};

// Tests: the transfer settings the flashing uses (nothing: the standard ones).
void definir_config_de_envio(std::optional<korva::ConfigDeEnvio> c);

}  // namespace qz::atualizar_mesa
