#include "qz-studio-motor/importar/importar.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <mutex>
#include <system_error>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "qz-comum/simd.hpp"
#include "qz-comum/utf8.hpp"
#include "qz-studio-motor/disco/wav_seguro.hpp"
#include "qz-studio-motor/conversao/resampler.hpp"
#include "qz-studio-motor/importar/origem.hpp"

namespace qz::motor {

namespace {

// Choosing names and creating the temporary files is one step for the whole process, so two
// workers never pick the same free name.
std::mutex& trava_de_nomes() {
  static std::mutex m;
  return m;
}

// Paths to remove unless the import ends in success; removal errors are ignored.
class ListaDeLimpeza {
 public:
  explicit ListaDeLimpeza(SistemaDeArquivos& s) : sistema_(s) {}
  ListaDeLimpeza(const ListaDeLimpeza&) = delete;
  ListaDeLimpeza& operator=(const ListaDeLimpeza&) = delete;
  ~ListaDeLimpeza() {
    for (const auto& c : caminhos_) (void)sistema_.apagar(c);
  }
  void acrescentar(fs::path c) { caminhos_.push_back(std::move(c)); }
  void esvaziar() { caminhos_.clear(); }

 private:
  SistemaDeArquivos& sistema_;
  std::vector<fs::path> caminhos_;
};

bool existe_algo(const fs::path& c) {
  std::error_code ec;
  const auto s = fs::symlink_status(c, ec);
  return !ec && s.type() != fs::file_type::not_found;
}

void aparar_pontos_e_espacos(std::string& s, bool no_inicio) {
  if (no_inicio) {
    std::size_t i = 0;
    while (i < s.size() && (s[i] == '.' || s[i] == ' ')) ++i;
    s.erase(0, i);
  }
  while (!s.empty() && (s.back() == '.' || s.back() == ' ')) s.pop_back();
}

FalhaDoArquivo falha_do_arquivo(std::string_view t) { return FalhaDoArquivo{std::string(t)}; }

// Sixteen samples as amostra_em_24_bits gives them, in vector lanes (four SSE2 registers on any
// x86-64, one AVX-512 register where the build below runs, the same lane arithmetic anywhere):
// a NaN becomes 0, the product is clamped, truncated, and the remainder's halves round away
// from zero. `acima` gathers the lanes whose magnitude is above 1.0.
typedef float Dezesseis __attribute__((vector_size(64)));
typedef std::int32_t DezesseisInteiros __attribute__((vector_size(64)));

// The sixteen samples at e into s.
__attribute__((always_inline)) inline void dezesseis_em_24_bits(const float* e, std::int32_t* s,
                                                                 DezesseisInteiros& acima) {
  Dezesseis x;
  std::memcpy(&x, e, sizeof x);
  const Dezesseis modulo = x < 0.0f ? -x : x;
  acima |= modulo > 1.0f;
  Dezesseis v = x * 8388608.0f;
  v = v == v ? v : Dezesseis{};
  v = v < 8388607.0f ? v : Dezesseis{} + 8388607.0f;
  v = v > -8388608.0f ? v : Dezesseis{} - 8388608.0f;
  const DezesseisInteiros t = __builtin_convertvector(v, DezesseisInteiros);
  const Dezesseis resto = v - __builtin_convertvector(t, Dezesseis);
  // A true comparison is -1 in its lane.
  const DezesseisInteiros r = t - (resto >= 0.5f) + (resto <= -0.5f);
  std::memcpy(s, &r, sizeof r);
}

// n interleaved frames of `canais` channels from x, each channel as 24-bit little-endian
// samples at destinos[k], which has room for 3 n bytes and one more. True when a sample's
// magnitude was above 1.0 (a NaN is not). In runs: the run's samples converted sixteen at a
// time as they lie, then each channel's stored as four bytes a sample, the fourth overwritten
// by the next.
template <void (*DEZESSEIS)(const float*, std::int32_t*, DezesseisInteiros&) = dezesseis_em_24_bits>
inline bool bloco_em_24_bits(const float* x, std::size_t canais, std::size_t n, std::uint8_t* const* destinos) {
  constexpr std::size_t PEDACO = 4096;
  static_assert(MAIS_CANAIS_DO_WAV <= PEDACO);
  alignas(64) std::int32_t s[PEDACO + 16];  // the last sixteen may go past the run
  DezesseisInteiros acima{};
  const std::size_t quadros_por_pedaco = PEDACO / canais;
  for (std::size_t q0 = 0; q0 < n; q0 += quadros_por_pedaco) {
    const std::size_t m = std::min(quadros_por_pedaco, n - q0);
    const std::size_t amostras = m * canais;
    const float* e = x + q0 * canais;
    std::size_t i = 0;
    for (; i + 16 <= amostras; i += 16) DEZESSEIS(e + i, s + i, acima);
    if (i < amostras) {
      // The zeros past the run stay below 1.0.
      alignas(64) float f[16] = {};
      std::memcpy(f, e + i, (amostras - i) * sizeof(float));
      DEZESSEIS(f, s + i, acima);
    }
    for (std::size_t k = 0; k < canais; ++k) {
      std::uint8_t* d = destinos[k] + 3 * q0;
      for (std::size_t j = 0; j < m; ++j) {
        if constexpr (std::endian::native == std::endian::little) std::memcpy(d + 3 * j, &s[j * canais + k], 4);
        else escrever_i24_le(d + 3 * j, s[j * canais + k]);
      }
    }
  }
  bool r = false;
  for (unsigned k = 0; k < 16; ++k) r |= acima[k] != 0;
  return r;
}

#if defined(__x86_64__)
__attribute__((flatten, target("avx512f"))) bool bloco_em_24_bits_avx512(const float* x, std::size_t canais,
                                                                         std::size_t n, std::uint8_t* const* d) {
  return bloco_em_24_bits(x, canais, n, d);
}
// The same steps as dezesseis_em_24_bits on two AVX registers, each a plain instruction: g++
// builds the sixteen-lane selects of the vector type for AVX2 partly lane by lane. The minimum
// and maximum are its two clamps (x < c ? x : c, x > c ? x : c), the truncating conversion its
// cast.
__attribute__((target("avx2"))) inline __m256i oito_em_24_bits(__m256 x, __m256& acima) {
  const __m256 modulo = _mm256_andnot_ps(_mm256_set1_ps(-0.0f), x);
  acima = _mm256_or_ps(acima, _mm256_cmp_ps(modulo, _mm256_set1_ps(1.0f), _CMP_GT_OQ));
  __m256 v = _mm256_mul_ps(x, _mm256_set1_ps(8388608.0f));
  v = _mm256_and_ps(v, _mm256_cmp_ps(v, v, _CMP_EQ_OQ));
  v = _mm256_min_ps(v, _mm256_set1_ps(8388607.0f));
  v = _mm256_max_ps(v, _mm256_set1_ps(-8388608.0f));
  const __m256i t = _mm256_cvttps_epi32(v);
  const __m256 resto = _mm256_sub_ps(v, _mm256_cvtepi32_ps(t));
  const __m256i sobe = _mm256_castps_si256(_mm256_cmp_ps(resto, _mm256_set1_ps(0.5f), _CMP_GE_OQ));
  const __m256i desce = _mm256_castps_si256(_mm256_cmp_ps(resto, _mm256_set1_ps(-0.5f), _CMP_LE_OQ));
  return _mm256_add_epi32(_mm256_sub_epi32(t, sobe), desce);
}
__attribute__((target("avx2"))) inline void dezesseis_em_24_bits_avx2(const float* e, std::int32_t* s,
                                                                      DezesseisInteiros& acima) {
  __m256 a[2];
  std::memcpy(a, &acima, sizeof a);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(s), oito_em_24_bits(_mm256_loadu_ps(e), a[0]));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(s + 8), oito_em_24_bits(_mm256_loadu_ps(e + 8), a[1]));
  std::memcpy(&acima, a, sizeof a);
}
__attribute__((flatten, target("avx2"))) bool bloco_em_24_bits_avx2(const float* x, std::size_t canais, std::size_t n,
                                                                    std::uint8_t* const* d) {
  return bloco_em_24_bits<dezesseis_em_24_bits_avx2>(x, canais, n, d);
}
#endif
#if defined(__x86_64__)
// The same steps again on four SSE2 registers, which every x86-64 has: the portable build's
// selects fare no better there.
inline __m128i quatro_em_24_bits(__m128 x, __m128& acima) {
  const __m128 modulo = _mm_andnot_ps(_mm_set1_ps(-0.0f), x);
  acima = _mm_or_ps(acima, _mm_cmpgt_ps(modulo, _mm_set1_ps(1.0f)));
  __m128 v = _mm_mul_ps(x, _mm_set1_ps(8388608.0f));
  v = _mm_and_ps(v, _mm_cmpeq_ps(v, v));
  v = _mm_min_ps(v, _mm_set1_ps(8388607.0f));
  v = _mm_max_ps(v, _mm_set1_ps(-8388608.0f));
  const __m128i t = _mm_cvttps_epi32(v);
  const __m128 resto = _mm_sub_ps(v, _mm_cvtepi32_ps(t));
  const __m128i sobe = _mm_castps_si128(_mm_cmpge_ps(resto, _mm_set1_ps(0.5f)));
  const __m128i desce = _mm_castps_si128(_mm_cmple_ps(resto, _mm_set1_ps(-0.5f)));
  return _mm_add_epi32(_mm_sub_epi32(t, sobe), desce);
}
inline void dezesseis_em_24_bits_sse2(const float* e, std::int32_t* s, DezesseisInteiros& acima) {
  __m128 a[4];
  std::memcpy(a, &acima, sizeof a);
  for (unsigned k = 0; k < 4; ++k)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(s + 4 * k), quatro_em_24_bits(_mm_loadu_ps(e + 4 * k), a[k]));
  std::memcpy(&acima, a, sizeof a);
}
#endif
__attribute__((flatten)) bool bloco_em_24_bits_portatil(const float* x, std::size_t canais, std::size_t n,
                                                        std::uint8_t* const* d) {
#if defined(__x86_64__)
  return bloco_em_24_bits<dezesseis_em_24_bits_sse2>(x, canais, n, d);
#else
  return bloco_em_24_bits(x, canais, n, d);
#endif
}

// The widest build the width allows (qz::simd::largura): every build gives the same bytes.
using ConversaoDoBloco = bool (*)(const float*, std::size_t, std::size_t, std::uint8_t* const*);
ConversaoDoBloco conversao_do_bloco() {
#if defined(__x86_64__)
  switch (simd::largura()) {
    case simd::Largura::avx512:
      return bloco_em_24_bits_avx512;
    case simd::Largura::avx2:
      return bloco_em_24_bits_avx2;
    case simd::Largura::sse2:
      break;
  }
#endif
  return bloco_em_24_bits_portatil;
}

}  // namespace

fs::path nome_parcial(const fs::path& caminho) {
  fs::path r = caminho;
  r += ".parcial";
  return r;
}

std::vector<std::string> sufixos_de_canal(std::uint16_t canais) {
  if (canais <= 1) return {""};
  if (canais == 2) return {" L", " R"};
  std::vector<std::string> r;
  r.reserve(canais);
  for (unsigned k = 1; k <= canais; ++k) {
    std::string s(1, ' ');
    s += std::to_string(k);
    r.push_back(std::move(s));
  }
  return r;
}

std::vector<std::string> nomes_de_prova(std::string_view base) {
  const std::string b(base);
  return {b + ".wav", b + " L.wav", b + " 1.wav"};
}

bool achar_nome_livre(const fs::path& pasta, const std::vector<std::string>& nomes,
                      const std::vector<std::string>& provas) {
  for (const auto* lista : {&nomes, &provas})
    for (const auto& n : *lista)
      if (existe_algo(pasta / n) || existe_algo(nome_parcial(pasta / n))) return true;
  return false;
}

std::string nome_base_da_importacao(const fs::path& origem) {
  std::string s = limpar_nome_do_audio(utf8::decodificar_com_perdas(origem.stem().string()));
  aparar_pontos_e_espacos(s, true);
  s = utf8::primeiros_caracteres(s, MAIOR_NOME_IMPORTADO);
  aparar_pontos_e_espacos(s, false);
  if (s.empty()) return std::string(NOME_IMPORTADO_PADRAO);
  return s;
}

std::string mensagem_de_gravacao(const ErroDeES& erro) {
  return std::string(erro.tipo == TipoDeErroDeES::sem_espaco ? TEXTO_DISCO_CHEIO : TEXTO_NAO_GRAVOU_NO_PROJETO);
}

ResultadoDoArquivo importar_arquivo(const fs::path& pasta_do_projeto, const fs::path& caminho, std::uint32_t taxa,
                                    const std::function<bool()>& parar,
                                    const std::function<void(std::uint64_t)>& progresso, SistemaDeArquivos& sistema) {
  if (taxa == 0) return falha_do_arquivo(TEXTO_SEM_TAXA);
  if (!taxa_do_studio(taxa)) return falha_do_arquivo(TEXTO_TAXA_FORA_DA_FAIXA);
  const fs::path pasta = pasta_do_projeto / PASTA_DE_IMPORTADOS;
  const auto criar_pasta = [&pasta] {
    std::error_code ec;
    fs::create_directories(pasta, ec);
    return !ec;
  };
  auto aberta = abrir_origem(caminho, sistema);
  if (!aberta) {
    if (aberta.error() == TEXTO_FORMATO_NAO_LIDO && !criar_pasta()) return falha_do_arquivo(TEXTO_SEM_PASTA_DE_IMPORTADOS);
    return FalhaDoArquivo{std::move(aberta).error()};
  }
  Origem& origem = *aberta;
  if (origem.quadros() == 0) return falha_do_arquivo(TEXTO_ARQUIVO_VAZIO);
  if (!criar_pasta()) return falha_do_arquivo(TEXTO_SEM_PASTA_DE_IMPORTADOS);

  const std::size_t canais = origem.canais();
  ListaDeLimpeza limpeza(sistema);
  std::vector<EscritorDeFaixa> faixas;
  std::vector<std::string> nomes;
  std::string nome;
  {
    std::lock_guard trava(trava_de_nomes());
    const std::string base = nome_base_da_importacao(caminho);
    const auto sufixos = sufixos_de_canal(origem.canais());
    for (std::uint64_t n = 1;; ++n) {
      const std::string candidato = n == 1 ? base : base + " " + std::to_string(n);
      std::vector<std::string> deste;
      for (const auto& s : sufixos) deste.push_back(candidato + s + ".wav");
      if (!achar_nome_livre(pasta, deste, nomes_de_prova(candidato))) {
        nome = candidato;
        nomes = std::move(deste);
        break;
      }
    }
    // Created and synced side by side, then the folder synced once (the disk takes the syncs
    // into one commit): either every track is on disk in channel order, or the error of the
    // first that failed comes back and no file this call made is left (someone else's file
    // that took a name stays).
    std::vector<fs::path> temporarios;
    for (const auto& n : nomes) temporarios.push_back(nome_parcial(pasta / n));
    auto criadas = criar_wavs_de_faixas(pasta, temporarios, taxa, sistema);
    if (!criadas) return FalhaDoArquivo{mensagem_de_gravacao(criadas.error())};
    for (auto& t : temporarios) limpeza.acrescentar(std::move(t));
    faixas = std::move(*criadas);
  }

  std::optional<Resampler> resampler;
  if (origem.taxa() != taxa) resampler = criar_resampler(origem.taxa(), taxa, canais, parar);
  if (resampler && resampler->parado) return ImportacaoCancelada{};
  std::vector<float> bloco;
  bloco.reserve(canais * QUADROS_POR_BLOCO_DA_IMPORTACAO);
  std::vector<float> convertido;
  std::vector<std::vector<std::uint8_t>> bytes(canais);
  std::vector<std::uint8_t*> destinos(canais);
  const ConversaoDoBloco converter = conversao_do_bloco();
  std::uint64_t lidos = 0;
  bool limitou = false;
  for (;;) {
    if (parar && parar()) return ImportacaoCancelada{};
    bloco.clear();
    auto lido = ler_quadros_da_origem(origem, QUADROS_POR_BLOCO_DA_IMPORTACAO, bloco);
    if (!lido) return falha_do_arquivo(TEXTO_LEITURA_INCOMPLETA);
    const std::vector<float>* escrever = &bloco;
    if (resampler) {
      convertido.clear();
      if (*lido > 0) alimentar_resampler(*resampler, bloco, convertido);
      else esvaziar_resampler(*resampler, convertido);
      if (resampler->parado) return ImportacaoCancelada{};
      escrever = &convertido;
    }
    const std::size_t quadros = escrever->size() / canais;
    const float* x = escrever->data();
    for (std::size_t k = 0; k < canais; ++k) {
      bytes[k].resize(quadros * 3 + 1);
      destinos[k] = bytes[k].data();
    }
    if (converter(x, canais, quadros, destinos.data())) limitou = true;
    for (std::size_t k = 0; k < canais; ++k) {
      const std::size_t antes = faixas[k].bytes_no_buffer();
      if (auto r = faixas[k].acrescentar(std::span<const std::uint8_t>(bytes[k]).first(quadros * 3), quadros); !r)
        return FalhaDoArquivo{mensagem_de_gravacao(r.error())};
      // Whatever went to the file starts on its way to the disk now, beside the conversion, so
      // that the sync at the end finds little left to write.
      if (faixas[k].bytes_no_buffer() < antes + quadros * 3) faixas[k].arquivo().comecar_escrita_no_disco();
    }
    if (*lido == 0) break;
    lidos += *lido;
    if (progresso) progresso(lidos);
  }

  std::uint64_t quadros = 0;
  for (auto& f : faixas) {
    auto fechada = fechar_wav_de_faixa(std::move(f));
    if (!fechada) return FalhaDoArquivo{mensagem_de_gravacao(fechada.error())};
    quadros = *fechada;
  }
  faixas.clear();
  if (quadros == 0) return falha_do_arquivo(TEXTO_ARQUIVO_VAZIO);

  ArquivoImportado r;
  for (const auto& n : nomes) {
    const fs::path final = pasta / n;
    if (auto ok = sistema.renomear(nome_parcial(final), final); !ok) return FalhaDoArquivo{mensagem_de_gravacao(ok.error())};
    limpeza.acrescentar(final);
    r.arquivos.push_back(std::string(PASTA_DE_IMPORTADOS) + "/" + n);
  }
  limpeza.esvaziar();
  r.origem = caminho;
  r.nome = std::move(nome);
  r.quadros = quadros;
  r.taxa_da_origem = origem.taxa();
  r.limitou_picos = limitou;
  // In milliseconds, as the page shows it.
  if (const auto perdidos = origem.quadros_perdidos(); perdidos > 0)
    r.segundos_perdidos = std::max(0.001, std::round(static_cast<double>(perdidos) * 1000.0 / origem.taxa()) / 1000.0);
  return r;
}

}  // namespace qz::motor
