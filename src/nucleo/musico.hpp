#pragma once
// The musician link: a small link session that follows and writes a few parameters for one
// musician's own mix (an aux bus fader and the level and pan of the sends into it), with its
// process-wide registry and the commands that write to and close a link.
#include <atomic>
#include <functional>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "contrato/argumentos.hpp"
#include "nucleo/sessao.hpp"
#include "qz-comum/json.hpp"
#include "qz-comum/resultado.hpp"
#include "qz-comum/trava.hpp"

namespace qz::nucleo {

struct Fonte {
  std::string caminho;
  std::vector<std::uint16_t> ids;
};

enum class TipoDeFonte : std::uint8_t { nivel = 0, fader = 1, pan = 2 };

struct FonteValidada {
  std::string caminho;
  std::vector<std::uint16_t> ids;  // 1 to 4
  TipoDeFonte tipo;
};

struct EventoDeMusico {
  enum class Tipo : std::uint8_t { ativo = 0, valor = 1, nao_confirmada = 2, fim = 3 };
  Tipo tipo;
  std::string caminho;
  json::Json valor;
  std::optional<MotivoDoFechamento> motivo;
};
using DifusorDeMusico = DifusorDe<EventoDeMusico>;
inline constexpr std::size_t EVENTOS_DO_MUSICO = 1024;

class LinkDeMusico {
 public:
  LinkDeMusico(SessaoDoNucleo sessao, std::vector<FonteValidada> fontes);
  // Stops the musician task and closes the session.
  ~LinkDeMusico();
  LinkDeMusico(const LinkDeMusico&) = delete;
  LinkDeMusico& operator=(const LinkDeMusico&) = delete;

  SessaoDoNucleo sessao;
  std::shared_ptr<const std::vector<FonteValidada>> fontes;
  std::shared_ptr<std::atomic<bool>> pronto = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<DifusorDeMusico> eventos = std::make_shared<DifusorDeMusico>(EVENTOS_DO_MUSICO);

 private:
  std::shared_ptr<std::atomic<bool>> parar_ = std::make_shared<std::atomic<bool>>(false);
  std::thread tarefa_;
};

Resultado<FonteValidada> validar_fonte(const Fonte& f);
std::map<std::uint16_t, std::size_t> indice_de_fontes(const std::vector<FonteValidada>& fontes);
json::Json valor_para_pagina(TipoDeFonte tipo, std::uint16_t bruto);
std::optional<std::vector<EscritaNativa>> escritas_da_fonte(const FonteValidada& f, bool presente, double valor);
bool escrever_musico(const LinkDeMusico& link, const std::string& caminho, bool presente, double valor);
bool fontes_completas(const SessaoDoNucleo& s, const std::vector<FonteValidada>& fontes);

// Errors "plano" (not 1 to 80 sources), "caminho", "ids". `abridor` empty: the network's.
Resultado<std::shared_ptr<LinkDeMusico>> abrir_link_de_musico(const rede::EnderecoIp& ip, const std::vector<Fonte>& fontes,
                                                              std::uint8_t bandeira, const Prazos& prazos,
                                                              AbridorDeTransporte abridor = {},
                                                              std::uint16_t porta_udp = 8086);

TravaEnvenenavel<std::map<std::uint32_t, std::shared_ptr<LinkDeMusico>>>& links_de_musico();
std::uint32_t proximo_link();

// The "pref-m" payload of one link event.
json::Json evento_pref_m(std::uint32_t id, const EventoDeMusico& e);

// Opens a musician link to "ip" (spaces around it allowed) and answers its id; the link then
// reports on the "pref-m" event. Errors "ip", "plano", "caminho", "ids".
Resultado<json::Json> pref_m1(contrato::App app, std::string ip, std::vector<Fonte> fontes);
// Same, with a test transport; `emitir` receives every "pref-m" payload.
Resultado<std::uint32_t> abrir_pref_m(const std::string& ip, const std::vector<Fonte>& fontes,
                                      std::function<void(const json::Json&)> emitir, AbridorDeTransporte abridor = {});
// The emitter: every link event as a "pref-m" payload, until the link's events end.
void emitir_eventos_do_musico(AssinaturaDe<EventoDeMusico> eventos, std::uint32_t id,
                              const std::function<void(const json::Json&)>& emitir);
json::Json pref_m2(std::uint32_t id, std::optional<std::string> a2);
json::Json pref_m3(std::uint32_t id, std::string c, json::Json v);
json::Json pref_m4(std::uint32_t id);

}  // namespace qz::nucleo

template <>
struct qz::json::DescricaoDoRegistro<qz::nucleo::Fonte> {
  static constexpr std::string_view nome = "Fonte";
  static constexpr auto campos =
      std::tuple(campo("caminho", &qz::nucleo::Fonte::caminho), campo("ids", &qz::nucleo::Fonte::ids));
};
