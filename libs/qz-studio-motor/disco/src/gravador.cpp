#include "qz-studio-motor/disco/gravador.hpp"

#include <algorithm>
#include <chrono>

#include "qz-studio-motor/disco/wav_seguro.hpp"
#include "qz-studio-motor/placa/placa.hpp"

namespace qz::motor {

namespace {

constexpr auto PAUSA_DO_ANEL = std::chrono::milliseconds(5);

ErroDeES erro_proprio(const char* texto) { return ErroDeES::proprio(TipoDeErroDeES::outro, texto); }

void subir_maximo(std::atomic<std::uint64_t>& celula, std::uint64_t v) {
  std::uint64_t atual = celula.load(std::memory_order_relaxed);
  while (v > atual && !celula.compare_exchange_weak(atual, v, std::memory_order_relaxed)) {
  }
}

// Converts n frames at the ring's read position into one block, track after track.
MensagemAoEscritor::Bloco montar_bloco(EstadoDoAnel& a, std::uint64_t n) {
  const std::uint64_t c = a.canais;
  const std::size_t faixas = a.canais_das_faixas.size();
  MensagemAoEscritor::Bloco b;
  b.quadros = n;
  b.bytes.assign(static_cast<std::size_t>(faixas * n * 3), 0);
  const auto pedacos = a.anel_de_audio.ler(static_cast<std::size_t>(n * c));
  const bool quadros_inteiros = pedacos.primeiro.size() % c == 0;
  const std::uint64_t q1 = pedacos.primeiro.size() / c;
  for (std::uint64_t j = 0; j < n; ++j) {
    const float* quadro = nullptr;
    if (quadros_inteiros) quadro = j < q1 ? pedacos.primeiro.data() + j * c : pedacos.segundo.data() + (j - q1) * c;
    for (std::size_t i = 0; i < faixas; ++i) {
      const std::uint16_t canal = a.canais_das_faixas[i];
      if (canal >= c) continue;  // a track on a channel the device lacks stays silent
      const float x = quadro ? quadro[canal] : pedacos[static_cast<std::size_t>(j * c + canal)];
      escrever_24_bits(b.bytes.data() + i * 3 * n + 3 * j, x);
    }
  }
  return b;
}

ResultadoDoEscritor juntar_escritor(EstadoDoAnel& a) {
  std::optional<ResultadoDoEscritor> r;
  if (a.escritor) {
    r = a.escritor->juntar();
    a.escritor.reset();
  }
  if (!r) return {MotivoDaParada::disco(TEXTO_ESCRITOR_PAROU_COM_ERRO), 0, 0};
  return std::move(*r);
}

MotivoDaParada motivo_pedido(ControleDaParada& controle) {
  auto guarda = controle.motivo.travar();
  if (!guarda || !**guarda) return MotivoDaParada::de(MotivoDaParada::Tipo::parou);
  return ***guarda;
}

}  // namespace

void guardar_primeiro_erro(EstadoDoGravador& estado, std::string texto) {
  std::lock_guard l(estado.trava_do_erro);
  if (!estado.erro) estado.erro = std::move(texto);
  estado.erro_no_disco.store(true);
}

std::optional<std::string> ler_erro_guardado(EstadoDoGravador& estado) {
  std::lock_guard l(estado.trava_do_erro);
  return estado.erro;
}

RemetenteAoEscritor::~RemetenteAoEscritor() {
  if (!n_) return;
  {
    std::lock_guard l(n_->m);
    n_->remetente_vivo = false;
  }
  n_->cv.notify_all();
}

bool RemetenteAoEscritor::enviar(MensagemAoEscritor m) {
  {
    std::lock_guard l(n_->m);
    if (!n_->receptor_vivo) return false;
    n_->fila.push_back(std::move(m));
  }
  n_->cv.notify_one();
  return true;
}

ReceptorDoEscritor::~ReceptorDoEscritor() {
  if (!n_) return;
  std::deque<MensagemAoEscritor> restos;
  std::lock_guard l(n_->m);
  n_->receptor_vivo = false;
  restos.swap(n_->fila);
}

ReceptorDoEscritor::Estado ReceptorDoEscritor::receber_ate(Relogio::Instante prazo, MensagemAoEscritor& destino) {
  std::unique_lock l(n_->m);
  relogio().esperar_ate(n_->cv, l, prazo, [&] { return !n_->fila.empty() || !n_->remetente_vivo; });
  if (!n_->fila.empty()) {
    destino = std::move(n_->fila.front());
    n_->fila.pop_front();
    return Estado::mensagem;
  }
  return n_->remetente_vivo ? Estado::tempo_esgotado : Estado::fechado;
}

std::pair<RemetenteAoEscritor, ReceptorDoEscritor> criar_canal_do_escritor() {
  auto n = std::make_shared<detalhe_do_canal::Nucleo>();
  return {RemetenteAoEscritor(n), ReceptorDoEscritor(n)};
}

ResultadoDeES<void> enviar_ao_escritor(EstadoDoAnel& a, MensagemAoEscritor m) {
  if (const auto* b = std::get_if<MensagemAoEscritor::Bloco>(&m.conteudo)) {
    const std::uint64_t n = b->bytes.size();
    const std::uint64_t total = a.estado->bytes_pendentes.fetch_add(n) + n;
    subir_maximo(a.estado->pico_de_bytes_pendentes, total);
  }
  if (!a.remetente) return FalhaDeES(erro_proprio(TEXTO_ESCRITOR_JA_FECHOU));
  if (!a.remetente->enviar(std::move(m))) return FalhaDeES(erro_proprio(TEXTO_ESCRITOR_PAROU));
  return {};
}

ResultadoDeES<void> aplicar_lacunas(EstadoDoAnel& a) {
  for (;;) {
    if (!a.lacuna_pendente) {
      EventoDeLacuna e;
      if (!a.anel_de_lacunas.tirar(e)) return {};
      a.lacuna_pendente = e;
    }
    if (a.lacuna_pendente->posicao_no_anel > a.quadros_consumidos) return {};
    const std::uint64_t n = a.lacuna_pendente->comprimento;
    if (n != 0) {
      if (auto r = enviar_ao_escritor(a, {MensagemAoEscritor::Lacuna{n}}); !r) return r;
      a.quadros_enviados += n;
    }
    a.lacuna_pendente.reset();
  }
}

ResultadoDoGravador drenar_anel_de_gravacao(EstadoDoAnel a) {
  a.canais = std::max<std::uint64_t>(a.canais, 1);
  const std::uint64_t c = a.canais;
  MotivoDaParada motivo;
  std::optional<ErroDeES> erro;

  for (;;) {
    const bool parando = a.controle->parar.load();
    if (a.estado->erro_no_disco.load()) {
      motivo = MotivoDaParada::disco(ler_erro_guardado(*a.estado).value_or(TEXTO_ERRO_NO_DISCO));
      break;
    }
    if (a.estado->aviso_de_disco_cheio.load()) {
      motivo = MotivoDaParada::de(MotivoDaParada::Tipo::disco_cheio);
      break;
    }
    if (!parando && a.estado->bytes_pendentes.load() > a.limite_de_pendentes) {
      relogio().dormir(PAUSA_DO_ANEL);
      continue;
    }
    const std::uint64_t disponiveis = a.anel_de_audio.disponiveis() / c;
    std::uint64_t orcamento = std::min<std::uint64_t>(std::max<std::uint64_t>(a.taxa, QUADROS_POR_BLOCO), disponiveis);
    bool progresso = false;
    for (;;) {
      if (auto r = aplicar_lacunas(a); !r) {
        erro = std::move(r).error();
        break;
      }
      std::uint64_t n = std::min(orcamento, QUADROS_POR_BLOCO);
      if (a.lacuna_pendente) {
        const std::uint64_t p = a.lacuna_pendente->posicao_no_anel;
        n = std::min(n, p > a.quadros_consumidos ? p - a.quadros_consumidos : 0);
      }
      if (n == 0) break;
      if (a.anel_de_audio.disponiveis() < n * c) {
        erro = erro_proprio(TEXTO_ANEL_INCOERENTE);
        break;
      }
      MensagemAoEscritor::Bloco bloco = montar_bloco(a, n);
      a.anel_de_audio.liberar(static_cast<std::size_t>(n * c));
      if (auto r = enviar_ao_escritor(a, {std::move(bloco)}); !r) {
        erro = std::move(r).error();
        break;
      }
      a.quadros_consumidos += n;
      a.quadros_enviados += n;
      a.estado->quadros_drenados.store(a.quadros_consumidos);
      orcamento -= n;
      progresso = true;
    }
    if (erro) {
      guardar_primeiro_erro(*a.estado, erro->descrever());
      motivo = MotivoDaParada::disco(erro->descrever());
      break;
    }
    if (progresso) continue;
    if (!parando) {
      relogio().dormir(PAUSA_DO_ANEL);
      continue;
    }
    // Stopped and the ring is empty: late gaps, then silence up to every frame the device
    // delivered or skipped.
    (void)aplicar_lacunas(a);
    const std::uint64_t esperado = a.contadores->quadros_entregues.load() + a.contadores->quadros_de_lacuna.load();
    if (a.quadros_enviados < esperado) {
      const std::uint64_t falta = esperado - a.quadros_enviados;
      if (enviar_ao_escritor(a, {MensagemAoEscritor::Lacuna{falta}})) a.quadros_enviados += falta;
    }
    motivo = motivo_pedido(*a.controle);
    break;
  }

  if (a.remetente) {
    (void)a.remetente->enviar({MensagemAoEscritor::Fim{motivo}});
    a.remetente.reset();
  }
  ResultadoDoGravador r;
  r.escritor = juntar_escritor(a);
  r.caminhos = std::move(a.caminhos);
  r.quadros_perdidos = a.contadores->quadros_perdidos.load();
  r.quadros_de_lacuna = a.contadores->quadros_de_lacuna.load();
  r.sobrecargas = a.contadores->sobrecargas.load();
  return r;
}

ResultadoDeES<ThreadComResultado<ResultadoDoGravador>> iniciar_drenagem(EstadoDoAnel anel) {
  return ThreadComResultado<ResultadoDoGravador>::iniciar("qz-studio-anel", [a = std::move(anel)]() mutable {
    elevar_prioridade_de_audio(true);
    return drenar_anel_de_gravacao(std::move(a));
  });
}

}  // namespace qz::motor
