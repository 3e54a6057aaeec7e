/*
 * Asks a console over a WebSocket for its device text and a set of numeric values, and infers its
 * channel count from those values. The probe first takes a reservation for the address, then opens
 * a Conversa, sends its requests and merges the answers until it has enough or time runs out.
 * Conversa makes the asynchronous client look blocking by running its context on the calling
 * thread up to a deadline. Once the reservation is held, each return has to give it back.
 */
#include "descoberta/websocket.hpp"

#include <algorithm>
#include <chrono>
#include <memory>

#include "descoberta/sondas_de_rede.hpp"
#include "nucleo/porteiro.hpp"
#include "nucleo/quadro.hpp"
#include "qz-comum/relogio.hpp"
#include "rede/websocket.hpp"

namespace qz::descoberta {

namespace {

using ErroWs = rede::ErroDoWebSocket;
using namespace std::chrono_literals;
using Instante = std::chrono::steady_clock::time_point;
using Duracao = std::chrono::steady_clock::duration;

// Longest single wait before the clock is read again: with 100 ms left, correr waits up to 60 and
// then up to 40.
constexpr auto PASSO_DE_LEITURA = 60ms;
constexpr auto LIMITE_DO_CLOSE = 300ms;
constexpr std::size_t MAIOR_MENSAGEM = 64 * 1024;
// Two of these with nonzero values mark a 34-channel console; one alone proves nothing.
constexpr std::array<std::uint16_t, 4> IDS_LARGOS = {4634, 4743, 4649, 4758};

bool nao_zero(const std::map<std::uint16_t, std::uint16_t>& v, std::uint16_t id) {
  auto it = v.find(id);
  return it != v.end() && it->second != 0;
}

int largos(const std::map<std::uint16_t, std::uint16_t>& v) {
  return static_cast<int>(std::count_if(IDS_LARGOS.begin(), IDS_LARGOS.end(), [&](auto id) { return nao_zero(v, id); }));
}

rede::OpcoesDoWebSocket opcoes_da_sonda() {
  rede::OpcoesDoWebSocket o;
  o.maior_mensagem = MAIOR_MENSAGEM;
  o.sem_agente = false;
  return o;
}

// One connection on a private context; every operation waits at most its limit. Handlers
// write into shared state, so that one that comes late never touches a stack that is gone.
class Conversa {
 public:
  Conversa() : ws_(rede::ClienteWebSocket::criar(opcoes_da_sonda())) {}

  bool conectar(const rede::EnderecoDeSocket& e, Instante prazo) {
    // An IPv4 address occupies just the first four bytes of the shared array.
    const std::vector<std::uint8_t> ip(e.ip.bytes.begin(), e.ip.bytes.begin() + (e.ip.v6 ? 16 : 4));
    return ok(executar([&](auto fim) { ws_->conectar(ip, e.escopo, e.porta, fim); }, prazo));
  }
  bool negociar(const std::string& host, Instante prazo) {
    return ok(executar([&](auto fim) { ws_->negociar(host, "/", {}, fim); }, prazo));
  }
  bool enviar(const nucleo::Bytes& b, Instante prazo) {
    const std::string_view dados(reinterpret_cast<const char*>(b.data()), b.size());
    return ok(executar([&](auto fim) { ws_->escrever(dados, fim); }, prazo));
  }

  // binaria fills saida; outra is a text message, dropped; tempo leaves the read pending; fim is
  // an error that ends the conversation.
  enum class Leitura { binaria, outra, tempo, fim };
  // One message, or the reason there is none before the deadline. A read still pending at the
  // deadline stays pending for the next call.
  Leitura ler(Instante prazo, nucleo::Bytes& saida) {
    if (!leitura_) {
      leitura_ = std::make_shared<Fim>();
      ws_->ler([f = leitura_](const ErroWs& e) { f->erro = e, f->feito = true; });
    }
    if (!correr(leitura_->feito, prazo)) return Leitura::tempo;
    const bool erro = static_cast<bool>(leitura_->erro);
    // Clearing this lets the next call start a new read; it stays set after a timeout so that two
    // reads never overlap.
    leitura_.reset();
    if (erro) return Leitura::fim;
    if (ws_->recebeu_texto()) return Leitura::outra;
    const auto d = ws_->mensagem();
    const auto* p = reinterpret_cast<const std::uint8_t*>(d.data());
    saida.assign(p, p + d.size());
    return Leitura::binaria;
  }

  // A read left pending by ler is cancelled first. The close, with code 1000 (normal closure),
  // gets 300 ms, and the connection is cut whether or not it completes.
  void fechar() {
    if (leitura_) {
      parar(*leitura_);
      leitura_.reset();
    }
    executar([&](auto fim) { ws_->fechar(std::pair<std::uint16_t, std::string>{1000, {}}, fim); },
             relogio().agora() + LIMITE_DO_CLOSE);
    ws_->cortar();
  }

 private:
  struct Fim {
    bool feito = false;
    ErroWs erro;
  };

  // An empty optional means the deadline passed, so success needs both completion and no error.
  static bool ok(const std::optional<ErroWs>& e) { return e && !*e; }

  // Starts one operation and runs the context until its handler fires. On timeout the operation is
  // cancelled, so it is not left running under the next one, and nothing is returned.
  template <class Operacao>
  std::optional<ErroWs> executar(Operacao operacao, Instante prazo) {
    auto f = std::make_shared<Fim>();
    operacao([f](const ErroWs& e) { f->erro = e, f->feito = true; });
    if (!correr(f->feito, prazo)) {
      parar(*f);
      return std::nullopt;
    }
    return f->erro;
  }

  // Runs the context until `feito` or the deadline.
  bool correr(const bool& feito, Instante prazo) {
    auto& rel = relogio();
    ws_->reiniciar();
    while (!feito) {
      const Instante agora = rel.agora();
      if (agora >= prazo) break;
      ws_->rodar_um_por(std::min<Duracao>(prazo - agora, PASSO_DE_LEITURA));
    }
    return feito;
  }

  // Cancels what is pending and lets its handler run.
  void parar(const Fim& f) {
    ws_->cancelar();
    ws_->reiniciar();
    // Up to 20 turns of 50 ms, about a second, for the cancelled handler to run; after that the
    // connection is cut.
    for (int i = 0; i < 20 && !f.feito; ++i) ws_->rodar_um_por(50ms);
    if (!f.feito) ws_->cortar();
  }

  std::unique_ptr<rede::ClienteWebSocket> ws_;
  std::shared_ptr<Fim> leitura_;
};

// Overlays just the fields that are set, so an answer carrying only the uid keeps the earlier
// name. canais is left alone, as the probe derives it at the end.
void juntar_texto(mesas::TextoDoAparelho& t, const mesas::TextoDoAparelho& novo) {
  if (novo.nome_do_aparelho) t.nome_do_aparelho = novo.nome_do_aparelho;
  if (novo.versao_do_firmware) t.versao_do_firmware = novo.versao_do_firmware;
  if (novo.build_do_firmware) t.build_do_firmware = novo.build_do_firmware;
  if (novo.codigo_de_identidade) t.codigo_de_identidade = novo.codigo_de_identidade;
  if (novo.uid_do_chip) t.uid_do_chip = novo.uid_do_chip;
}

}  // namespace

// Rules run from widest to narrowest and the first match wins: {4634:1, 1066:3} has one wide id,
// so it falls through to 26. A zero counts as absent.
std::optional<std::uint16_t> deduzir_canais(const std::map<std::uint16_t, std::uint16_t>& v, bool largo) {
  if (largo) return 34;
  if (v.empty()) return std::nullopt;
  if (largos(v) >= 2) return 34;
  if (nao_zero(v, 1066) || nao_zero(v, 1500)) return 26;
  if (auto it = v.find(74); it != v.end()) return it->second != 0 ? std::optional<std::uint16_t>(18) : std::nullopt;
  return std::nullopt;
}

mesas::TextoDoAparelho sondar_pelo_websocket(const std::string& ip, std::uint32_t orcamento_ms) {
  mesas::TextoDoAparelho r;
  const auto destino = ler_endereco_de_socket(ip, portas().ws);
  if (!destino) return r;
  // Connecting, negotiating and sending get at least 800 ms each, even for a 300 ms budget; the
  // budget itself limits the reading.
  const auto t = std::chrono::milliseconds(std::max<std::uint32_t>(orcamento_ms, 800));
  const auto orcamento = std::chrono::milliseconds(orcamento_ms);
  auto vez = nucleo::conectar_com_prazo(*destino, 0, t);
  if (!vez) return r;
  auto& rel = relogio();

  std::map<std::uint16_t, std::uint16_t> valores;
  bool largo = false, longo_enviado = false;
  {
    Conversa c;
    if (!c.conectar(*destino, rel.agora() + t) || !c.negociar(destino->texto(), rel.agora() + t)) {
      nucleo::soltar_reserva(*vez);
      return r;
    }
    const nucleo::Bytes leitura = *nucleo::quadro_de_ids(IDS_DA_SONDA);
    const nucleo::Bytes curto = mesas::pedir_texto_do_aparelho();
    const nucleo::Bytes longo = mesas::pedir_texto_longo();
    if (!c.enviar(leitura, rel.agora() + t) || !c.enviar(curto, rel.agora() + t)) {
      c.fechar();
      nucleo::soltar_reserva(*vez);
      return r;
    }
    // Fixed once, so cues that renew prazo cannot extend the reading past it.
    const Instante teto = rel.agora() + TETO_DA_SONDA;
    Instante prazo = std::min(teto, rel.agora() + orcamento);
    // Values alone are not enough: {74:0} gives no count, so reading goes on. Once the long
    // request has gone out, the uid is awaited too.
    const auto pronto = [&] {
      return r.nome_do_aparelho && (!valores.empty() || largo) && !(longo_enviado && !r.uid_do_chip) &&
             deduzir_canais(valores, largo);
    };
    while (rel.agora() < prazo && !pronto()) {
      nucleo::Bytes m;
      const auto l = c.ler(prazo, m);
      // An error stops the reading but keeps what was already gathered.
      if (l == Conversa::Leitura::fim) break;
      if (l != Conversa::Leitura::binaria) continue;
      if (m.size() == 7 && m[0] == 0x80 && m[1] == 0x05 && m[2] == 0xA3 && m[3] == 0x02) {
        // On the console's cue the requests are sent again, now with the long one, and the budget
        // restarts.
        if (!c.enviar(leitura, rel.agora() + t) || !c.enviar(curto, rel.agora() + t) || !c.enviar(longo, rel.agora() + t))
          break;
        longo_enviado = true;
        prazo = std::min(teto, rel.agora() + orcamento);
        continue;
      }
      if (auto texto = mesas::ler_texto_do_aparelho(m)) {
        juntar_texto(r, *texto);
        continue;
      }
      if (m.size() < 9 || m[0] != 0x80 || m[2] != nucleo::TIPO_LEITURA) continue;
      const std::size_t tamanho = m[1];
      // The length byte counts from byte 2 and leaves out the last two bytes: in a 9-byte message
      // it is 7, and the pairs take the 4 bytes from byte 3.
      if (tamanho + 2 > m.size() || tamanho < 7) continue;
      for (const auto& par : nucleo::ler_pares(nucleo::Vista(m).subspan(3, tamanho - 3))) {
        auto& guardado = valores.try_emplace(par.id, 0).first->second;
        // The first nonzero value sticks; a later zero or a different value does not replace it.
        if (guardado == 0) guardado = par.valor;
      }
      if (!valores.empty() && largos(valores) >= 2) largo = true;
    }
    c.fechar();
  }
  // The scope above has closed and destroyed the connection before the reservation is given back.
  nucleo::soltar_reserva(*vez);
  // Computed again here so that values gathered before a timeout still give a count.
  r.canais = deduzir_canais(valores, largo);
  return r;
}

}  // namespace qz::descoberta
