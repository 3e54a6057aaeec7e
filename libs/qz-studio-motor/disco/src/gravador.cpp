#include "qz-studio-motor/disco/gravador.hpp"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// Samples converted per tile: about 32 KiB of 32-bit values, so a tile stays in the first
// cache level while every track picks its channel out of it.
constexpr std::uint64_t AMOSTRAS_POR_LADRILHO = 8192;

// amostra_em_24_bits over a run of samples. The compiler will not turn the function's NaN-safe
// comparisons into vector code by itself (they may trap), so on SSE2 the same steps are
// written out four samples at a time: NaN to 0, clamp, truncate, and the remainder's half.
void converter_corrida(const float* x, std::size_t n, std::int32_t* d) {
  std::size_t k = 0;
#if defined(__SSE2__)
  const __m128 escala = _mm_set1_ps(8388608.0f);
  const __m128 teto = _mm_set1_ps(8388607.0f);
  const __m128 piso = _mm_set1_ps(-8388608.0f);
  const __m128 meio = _mm_set1_ps(0.5f);
  const __m128 menos_meio = _mm_set1_ps(-0.5f);
  for (; k + 4 <= n; k += 4) {
    __m128 v = _mm_mul_ps(_mm_loadu_ps(x + k), escala);
    v = _mm_and_ps(v, _mm_cmpord_ps(v, v));
    v = _mm_max_ps(_mm_min_ps(v, teto), piso);
    const __m128i t = _mm_cvttps_epi32(v);
    const __m128 resto = _mm_sub_ps(v, _mm_cvtepi32_ps(t));
    const __m128i sobe = _mm_castps_si128(_mm_cmpge_ps(resto, meio));        // -1 where it rounds up
    const __m128i desce = _mm_castps_si128(_mm_cmple_ps(resto, menos_meio));  // -1 where it rounds down
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + k), _mm_add_epi32(_mm_sub_epi32(t, sobe), desce));
  }
#endif
  for (; k < n; ++k) d[k] = amostra_em_24_bits(x[k]);
}

// Converts `quantas` samples from logical position `de` of the ring's two runs.
void converter_trecho(const PedacosDoAnel<const float>& pedacos, std::size_t de, std::size_t quantas,
                      std::int32_t* destino) {
  const std::size_t p1 = pedacos.primeiro.size();
  std::size_t k = 0;
  if (de < p1) {
    k = std::min(quantas, p1 - de);
    converter_corrida(pedacos.primeiro.data() + de, k, destino);
  }
  if (k < quantas) converter_corrida(pedacos.segundo.data() + (de + k - p1), quantas - k, destino + k);
}

// Stores t samples of one channel (every `passo`-th value of `origem`) as 24-bit little-endian
// bytes. Each is written as 4 bytes whose last the next sample overwrites; `fim_da_faixa` marks
// the track's last frame among them, written as 3 bytes so the next track is not touched.
void empacotar(const std::int32_t* origem, std::size_t passo, std::size_t t, bool fim_da_faixa, std::uint8_t* d) {
  const std::size_t largas = fim_da_faixa ? t - 1 : t;
  if constexpr (std::endian::native == std::endian::little) {
    for (std::size_t j = 0; j < largas; ++j) {
      const auto v = static_cast<std::uint32_t>(origem[j * passo]);
      std::memcpy(d + 3 * j, &v, 4);
    }
  } else {
    for (std::size_t j = 0; j < largas; ++j) {
      const auto v = static_cast<std::uint32_t>(origem[j * passo]);
      d[3 * j] = static_cast<std::uint8_t>(v);
      d[3 * j + 1] = static_cast<std::uint8_t>(v >> 8);
      d[3 * j + 2] = static_cast<std::uint8_t>(v >> 16);
    }
  }
  if (fim_da_faixa && t > 0) {
    const auto v = static_cast<std::uint32_t>(origem[(t - 1) * passo]);
    std::uint8_t* p = d + 3 * (t - 1);
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
    p[2] = static_cast<std::uint8_t>(v >> 16);
  }
}

// Converts n frames at the ring's read position into one block, track after track, in a
// buffer the writer gave back when there is one. Frames go tile by tile: the tile is converted
// in ring order, then each track takes its channel from it into its own contiguous run.
MensagemAoEscritor::Bloco montar_bloco(EstadoDoAnel& a, std::uint64_t n) {
  const std::uint64_t c = a.canais;
  const std::size_t faixas = a.canais_das_faixas.size();
  MensagemAoEscritor::Bloco b;
  b.quadros = n;
  if (a.remetente) b.bytes = a.remetente->pegar_buffer();
  b.bytes.resize(static_cast<std::size_t>(faixas * n * 3));  // every byte is written below
  if (n == 0 || faixas == 0) return b;
  const auto pedacos = a.anel_de_audio.ler(static_cast<std::size_t>(n * c));
  const std::uint64_t por_ladrilho = std::max<std::uint64_t>(AMOSTRAS_POR_LADRILHO / c, 4);
  a.rascunho.resize(static_cast<std::size_t>(por_ladrilho * c));
  std::uint8_t* saida = b.bytes.data();
  const std::size_t p1 = pedacos.primeiro.size();
  for (std::uint64_t j0 = 0; j0 < n; j0 += por_ladrilho) {
    const std::uint64_t t = std::min(por_ladrilho, n - j0);
    converter_trecho(pedacos, static_cast<std::size_t>(j0 * c), static_cast<std::size_t>(t * c), a.rascunho.data());
    const bool ultimo = j0 + t == n;
    // While the tracks take their samples, the next tile is fetched from memory, so that the
    // ring (far larger than any cache) streams in as a copy would.
    const std::size_t de = static_cast<std::size_t>((j0 + t) * c);
    const char* proximo = nullptr;
    std::size_t linhas = 0;
    if (!ultimo) {
      const std::size_t quantas = static_cast<std::size_t>(std::min(por_ladrilho, n - j0 - t) * c);
      const std::size_t no_trecho = de < p1 ? std::min(quantas, p1 - de) : quantas;
      proximo = reinterpret_cast<const char*>(de < p1 ? pedacos.primeiro.data() + de : pedacos.segundo.data() + (de - p1));
      linhas = (no_trecho * sizeof(float) + 63) / 64;
    }
    const std::size_t linhas_por_faixa = (linhas + faixas - 1) / faixas;
    for (std::size_t i = 0; i < faixas; ++i) {
      for (std::size_t k = i * linhas_por_faixa; k < std::min(linhas, (i + 1) * linhas_por_faixa); ++k)
        __builtin_prefetch(proximo + 64 * k);
      std::uint8_t* d = saida + i * 3 * n + 3 * j0;
      const std::uint16_t canal = a.canais_das_faixas[i];
      if (canal >= c) {  // a track on a channel the device lacks stays silent
        std::memset(d, 0, static_cast<std::size_t>(3 * t));
        continue;
      }
      empacotar(a.rascunho.data() + canal, static_cast<std::size_t>(c), static_cast<std::size_t>(t), ultimo, d);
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

std::vector<std::uint8_t> RemetenteAoEscritor::pegar_buffer() {
  std::lock_guard l(n_->m);
  if (n_->devolvidos.empty()) return {};
  std::vector<std::uint8_t> b = std::move(n_->devolvidos.back());
  n_->devolvidos.pop_back();
  return b;
}

void ReceptorDoEscritor::devolver(std::vector<std::uint8_t> buffer) {
  std::lock_guard l(n_->m);
  if (n_->remetente_vivo && n_->devolvidos.size() < BUFFERS_DEVOLVIDOS) n_->devolvidos.push_back(std::move(buffer));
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
