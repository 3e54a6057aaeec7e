/*
 * Looks for consoles on the network and writes one downloaded package into one of them.
 * firmware_gravar validates its arguments, takes the process-wide flag, then the console's lock
 * file, and hands both to a job that runs as a wait of the runtime. The job checks the package
 * again, sends its parts from the requested sp onward and answers through the shared Respondedor.
 * Transfer reports pass through AvisosDoEnvio, which keeps the running count and emits them to the
 * window. A failed flashing is answered with an object holding sp, codigo and detalhe.
 */
#include "atualizar_mesa/gravar.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <mutex>

#include "atualizar_mesa/download.hpp"
#include "korva-updater/modelos.hpp"
#include "plataforma/runtime.hpp"
#include "qz-comum/arquivos.hpp"
#include "qz-comum/erros.hpp"
#include "qz-comum/ipv4.hpp"
#include "qz-comum/pastas.hpp"

namespace qz::atualizar_mesa {

namespace {

using korva::AvisoDoEnvio;
using korva::ErroDeEnvio;

// Taken with an exchange in firmware_gravar and cleared by GuardaDaGravacao, or by hand when the
// console's lock fails before a guard exists.
std::atomic<bool> gravacao_em_curso{false};
constexpr std::string_view TEXTO_OCUPADO = "já há uma gravação em andamento";

// Guards config_de_teste, which one thread may set while a job on another reads it.
std::mutex trava_da_config;
std::optional<korva::ConfigDeEnvio> config_de_teste;

korva::ConfigDeEnvio config_de_envio() {
  std::lock_guard l(trava_da_config);
  return config_de_teste.value_or(korva::ConfigDeEnvio{});
}

// Releases the flag, and the console's lock between programs, when the job ends or is dropped,
// whichever way.
class GuardaDaGravacao {
 public:
  explicit GuardaDaGravacao(arquivos::TravaEntreProcessos trava) : trava_(std::move(trava)) {}
  // Moving hands over the duty to clear the flag: the source is left with ativa_ false, so
  // destroying a moved-from guard, as happens while the job's closure is built, does not free a
  // flashing still under way.
  GuardaDaGravacao(GuardaDaGravacao&& o) noexcept : ativa_(std::exchange(o.ativa_, false)), trava_(std::move(o.trava_)) {}
  GuardaDaGravacao& operator=(GuardaDaGravacao&&) = delete;
  ~GuardaDaGravacao() { soltar(); }
  void soltar() {
    // The console's lock goes before the flag. In the reverse order a new call could take the flag
    // and still find the console locked by the flashing that just ended. Running this twice is
    // harmless, since ativa_ is already false when the destructor follows an explicit call.
    trava_ = {};
    if (std::exchange(ativa_, false)) gravacao_em_curso.store(false);
  }

 private:
  bool ativa_ = true;
  arquivos::TravaEntreProcessos trava_;
};

// One console is flashed by one program: another copy of the program (or a second user session
// on this machine of the same user) holds the lock of that console's address while it writes.
std::expected<arquivos::TravaEntreProcessos, std::string> travar_a_mesa(korva::Ipv4 mesa) {
  auto pasta = pastas::pasta_de_execucao_do_app();
  if (!pasta) return std::unexpected(pasta.error());
  const fs::path gravacoes = *pasta / "firmware";
  if (auto c = pastas::criar_pasta_privada(gravacoes); !c) return std::unexpected(c.error());
  // A wait of zero makes a held lock fail at once instead of stalling the caller. The file is
  // named after the console's address, so flashings of different consoles by different programs do
  // not block each other.
  auto t = arquivos::travar_entre_processos(gravacoes / (texto_do_ipv4(mesa) + ".trava"), arquivos::SeAPastaFaltar::criar,
                                            std::chrono::milliseconds(0));
  // An expired wait means another holder. It gets exactly TEXTO_OCUPADO because firmware_gravar
  // compares that text to choose between "ocupado" and "interno".
  if (!t) return std::unexpected(t.error().prazo_esgotado ? std::string(TEXTO_OCUPADO) : t.error().texto);
  return std::move(*t);
}

Json erro_de_gravacao(std::uint8_t sp, std::string_view codigo, std::string detalhe) {
  Json j = Json::object();
  j["sp"] = sp;
  j["codigo"] = codigo;
  j["detalhe"] = std::move(detalhe);
  return j;
}

// SemConfirmacao and ConexaoCaiu share "queda", so only detalhe tells them apart.
std::string_view codigo_do_erro(ErroDeEnvio::Tipo t) {
  switch (t) {
    case ErroDeEnvio::Tipo::NaoConectou: return "conexao";
    case ErroDeEnvio::Tipo::InicioRecusado: return "sem_inicio";
    case ErroDeEnvio::Tipo::SemConfirmacao: return "queda";
    case ErroDeEnvio::Tipo::FimNaoConfirmado: return "sem_fim";
    case ErroDeEnvio::Tipo::ConexaoCaiu: return "queda";
  }
  return "interno";
}

std::expected<void, Json> gravar_bloqueante(contrato::App app, const fs::path& caminho, const ItemIndice& item,
                                            korva::Ipv4 mesa, std::optional<std::uint8_t> desde) {
  auto pacote = conferir_pacote_baixado(caminho, item);
  if (!pacote) return std::unexpected(erro_de_gravacao(1, "pacote", pacote.error()));
  const std::uint8_t d = desde.value_or(1);
  std::uint64_t total = 0;
  // Parts below d are not sent, so they stay out of the total; otherwise the percentage would stop
  // short of 100. With parts 1 and 6 and desde 6, only the blocks of part 6 count.
  for (const auto& p : pacote->pecas)
    if (p.sp >= d) total += korva::blocos_de(p.dados.size());
  AvisosDoEnvio avisos(app, total);
  // Passed by reference so that the running count lives in this one object, even if the callback
  // is copied on the way.
  auto r = korva::enviar_pecas(mesa, pacote->pecas, d, config_de_envio(), std::ref(avisos));
  if (!r) return std::unexpected(erro_de_gravacao(r.error().sp, codigo_do_erro(r.error().erro.tipo), r.error().erro.texto()));
  return {};
}

}  // namespace

void definir_config_de_envio(std::optional<korva::ConfigDeEnvio> c) {
  std::lock_guard l(trava_da_config);
  config_de_teste = std::move(c);
}

// An explicit value is clamped, even zero: 0 and 100 both give 300 ms, 20000 gives 8000 ms.
std::chrono::milliseconds tempo_de_busca(std::optional<std::uint64_t> t) {
  if (!t) return std::chrono::milliseconds(1500);
  return std::chrono::milliseconds(std::clamp<std::uint64_t>(*t, 300, 8000));
}

Json mesa_encontrada(korva::Ipv4 ip, const korva::RespostaDeDescoberta& r) {
  Json j = Json::object();
  j["ip"] = texto_do_ipv4(ip);
  j["maquina"] = r.maquina ? Json(*r.maquina) : Json(nullptr);
  j["nome"] = r.nome;
  j["fw_ver"] = r.fw_ver ? Json(*r.fw_ver) : Json(nullptr);
  j["sp1_uid"] = r.identificador ? Json(*r.identificador) : Json(nullptr);
  j["atualizacao"] = r.pela_porta_b;
  // Stays an empty array, not null, when the console did not tell its machine.
  Json candidatos = Json::array();
  if (r.maquina)
    for (const auto* m : korva::modelos_por_maquina(*r.maquina))
      candidatos.push_back(Json{{"sku", std::string(m->sku)}, {"nome", std::string(m->nome)}});
  j["candidatos"] = std::move(candidatos);
  return j;
}

Resultado<Json> firmware_procurar(std::optional<std::string> alvo, std::optional<std::uint64_t> tempo_ms) {
  std::vector<korva::Ipv4> alvos;
  // A target that does not parse as IPv4 is dropped without an error, and the search runs with
  // alvos empty.
  if (alvo)
    if (auto a = ler_ipv4(*alvo)) alvos.push_back(*a);
  auto r = korva::procurar_mesas(alvos, tempo_de_busca(tempo_ms), PORTA_DE_DESCOBERTA, PORTA_DE_ATUALIZACAO);
  if (!r) return falha(texto_do_errno(r.error()));
  Json lista = Json::array();
  for (const auto& [ip, resposta] : *r) lista.push_back(mesa_encontrada(ip, resposta));
  return lista;
}

// Changes the running count as it builds the event, so each report must pass through once and in
// order, and each transfer needs its own object.
Json AvisosDoEnvio::evento(const AvisoDoEnvio& a) {
  using T = AvisoDoEnvio::Tipo;
  Json j = Json::object();
  switch (a.tipo) {
    case T::Conectando: j["tipo"] = "conectando"; break;
    case T::Iniciado: j["tipo"] = "iniciado"; break;
    case T::Progresso: j["tipo"] = "progresso"; break;
    case T::Reenvio: j["tipo"] = "reenvio"; break;
    case T::Gravando: j["tipo"] = "gravando"; break;
    case T::Concluido: j["tipo"] = "concluido"; break;
  }
  j["sp"] = a.sp;
  if (a.tipo == T::Progresso) {
    da_peca_ = a.total;
    j["enviados"] = a.enviados;
    j["total"] = a.total;
    // Spans all parts being sent. With 1000 blocks in total, a first part of 600 done and 200 of
    // the second sent, it is (600 + 200) * 100 / 1000 = 80.
    j["pct"] = total_ == 0 ? 0.0 : static_cast<double>(concluidos_ + a.enviados) * 100.0 / static_cast<double>(total_);
  } else if (a.tipo == T::Reenvio) {
    j["posicao"] = a.posicao;
  } else if (a.tipo == T::Concluido) {
    // The finished part's size comes from its last progress report; zeroing it keeps a part
    // without progress reports from adding the previous size again.
    concluidos_ += da_peca_;
    da_peca_ = 0;
  }
  return j;
}

void AvisosDoEnvio::operator()(const AvisoDoEnvio& a) {
  auto e = evento(a);
  if (app_.casca) app_.casca->emitir(EVENTO_DO_ENVIO, e);
}

void firmware_gravar(plataforma::Respondedor&& r, contrato::App app, std::string ip, std::string sku, std::string canal,
                     std::string versao, std::optional<std::uint8_t> desde) {
  const std::uint8_t sp = desde.value_or(1);
  auto rejeitar = [&](std::string_view codigo, std::string detalhe) { r.rejeitar(erro_de_gravacao(sp, codigo, std::move(detalhe))); };
  const auto mesa = ler_ipv4(ip);
  if (!mesa) return rejeitar("ip", "endereço da mesa inválido");
  auto item = achar_no_indice(sku, canal, versao);
  if (!item) return rejeitar("indice", item.error());
  auto pasta = pasta_de_firmware();
  if (!pasta) return rejeitar("pasta", pasta.error());
  fs::path caminho = *pasta / nome_do_pacote(*item);
  // Tested and set in one step, so two simultaneous calls cannot both pass. It comes after the
  // argument checks, whose refusals therefore have no flag to clear.
  if (gravacao_em_curso.exchange(true)) return rejeitar("ocupado", std::string(TEXTO_OCUPADO));
  auto trava = travar_a_mesa(*mesa);
  if (!trava) {
    // No guard owns the flag yet, so this path must clear it or every later flashing would be
    // refused as busy.
    gravacao_em_curso.store(false);
    if (trava.error() == TEXTO_OCUPADO) return rejeitar("ocupado", trava.error());
    return r.rejeitar(erro_de_gravacao(1, "interno", trava.error()));
  }
  // The transfer waits on the console for minutes: it runs as a wait of the runtime. Refused
  // there, the job and its guard go first, so the flag is free again.
  auto resposta = std::make_shared<plataforma::Respondedor>(std::move(r));
  const bool admitida = plataforma::espera([resposta, guarda = GuardaDaGravacao(std::move(*trava)), app, caminho = std::move(caminho),
                                         item = std::move(*item), mesa = *mesa, desde]() mutable {
    auto& r = *resposta;
    // The flag is free before the answer leaves, so that the page's next call is accepted.
    try {
      auto g = gravar_bloqueante(app, caminho, item, mesa, desde);
      guarda.soltar();
      if (g) r.resolver(nullptr);
      else r.rejeitar(std::move(g).error());
    } catch (const std::exception& e) {
      guarda.soltar();
      r.rejeitar(erro_de_gravacao(1, "interno", e.what()));
    } catch (...) {
      guarda.soltar();
      r.rejeitar(erro_de_gravacao(1, "interno", "falha interna"));
    }
  });
  if (!admitida) resposta->rejeitar(erro_de_gravacao(sp, "ocupado", std::string(plataforma::TEXTO_ESPERAS_DEMAIS)));
}

}  // namespace qz::atualizar_mesa
