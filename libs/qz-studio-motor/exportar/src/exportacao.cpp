/*
 * Turns an export request into a list of items, each with its own cut-down plan, channel map and
 * path, and renders them one after another. Validation, preview and the job build that list with
 * the same function, so the paths shown are the paths written. For each item the job resets the
 * renderer, mixes block by block into a temporary file, finalises it and only then renames it. The
 * job thread and its observers share the progress, changed under estado.trava, and an atomic
 * cancel flag.
 */
#include "qz-studio-motor/exportar/exportacao.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <system_error>
#include <variant>

#include "qz-comum/threads.hpp"
#include "qz-comum/utf8.hpp"
#include "qz-studio-motor/exportar/wav.hpp"
#include "qz-studio-motor/importar/importar.hpp"
#include "qz-studio-motor/importar/origem.hpp"

namespace qz::motor {

namespace {

using u128 = unsigned __int128;
using Estado = EstadoDoTrabalho<ProgressoDaExportacao>;

bool sai_direto(const plano::SaidaDaFaixa& s) {
  return std::holds_alternative<plano::SaidaDaFaixa::Direta>(s.destino) ||
         std::holds_alternative<plano::SaidaDaFaixa::Estereo>(s.destino);
}

// An end beyond 64 bits stays at the maximum; wrapped around, it would land before the region's
// own start and the region would seem out of range.
std::uint64_t somar_saturado(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// Looks at the entry itself and does not follow links, so a link to nowhere also counts as
// existing. An error counts as absent.
bool existe_algo(const fs::path& c) {
  std::error_code ec;
  const auto s = fs::symlink_status(c, ec);
  return !ec && s.type() != fs::file_type::not_found;
}

std::string base_da_exportacao(const PedidoDeExportacao& p) {
  std::string base = limpar_nome_do_audio(p.nome);
  return base.empty() ? std::string(NOME_DA_EXPORTACAO_PADRAO) : base;
}

ItemDeExportacao item_da_mistura(const PedidoDeExportacao& p, const std::string& base) {
  ItemDeExportacao it;
  it.plano = p.plano;
  // The export carries no metronome, and what goes straight to device outputs stays out.
  it.plano.clique.reset();
  for (auto& f : it.plano.faixas)
    if (sai_direto(f.saida)) f.mudo = true;
  for (auto& b : it.plano.buses)
    if (sai_direto(b.saida)) b.mudo = true;
  auto& m = it.plano.master;
  // Equal master outputs mean a one-channel mix, which the map then copies to both channels of the
  // file. The outputs are renumbered because the render buffer has just the mix's own channels:
  // outputs 2 and 3 become 0 and 1, while 2 and 2 both become 0 with the map {0, 0}.
  const bool um_canal = m.saida_l == m.saida_r;
  m.saida_l = 0;
  if (um_canal) {
    m.saida_r = 0;
    it.canais_da_mistura = 1;
    it.mapa_de_canais = {0, 0};
  } else {
    m.saida_r = 1;
    it.canais_da_mistura = 2;
    it.mapa_de_canais = {0, 1};
  }
  it.caminho = p.pasta_de_saida / (base + ".wav");
  return it;
}

// Writes the mixed frames of one item to its temporary file; the outcome is whether it was
// cancelled, or the message that stopped it.
Resultado<bool> escrever_item(const PedidoDeExportacao& p, const ItemDeExportacao& item, std::size_t idx,
                              std::size_t itens, RenderizadorDaExportacao& mistura, const std::atomic<bool>& cancelar,
                              Estado& estado, SistemaDeArquivos& sistema, const fs::path& temporario) {
  // Truncates, so a partial file left by an earlier run does not get in the way.
  auto arquivo = sistema.criar_ou_truncar(temporario);
  if (!arquivo) return falha(mensagem_de_erro_de_gravacao(arquivo.error()));
  const auto canais = static_cast<std::uint16_t>(item.mapa_de_canais.size());
  const std::uint32_t taxa = p.em_44_16 ? 44100 : p.plano.taxa;
  EscritorDeWav escritor = abrir_wav_de_exportacao(std::move(*arquivo), taxa, canais, p.em_44_16 ? 16 : 24);
  ConversorDeSaida conversor = criar_conversor(p.em_44_16, p.plano.taxa, canais);
  const std::size_t m = item.canais_da_mistura;
  std::vector<float> mistura_bloco(m * QUADROS_POR_BLOCO_DA_EXPORTACAO);
  std::vector<float> quadros(canais * QUADROS_POR_BLOCO_DA_EXPORTACAO);
  std::vector<std::int32_t> saida;
  const std::uint64_t comprimento = p.fim - p.inicio;
  const double todos = std::max(static_cast<double>(itens) * static_cast<double>(comprimento), 1.0);
  for (std::uint64_t w = p.inicio; w < p.fim;) {
    // Looked at once per block, so a cancel waits for the block in progress. Returning destroys
    // the writer, which closes the file before the caller removes it.
    if (cancelar.load()) return true;
    // The last block takes what remains: 10000 frames go as 4096, 4096 and 1808.
    const std::uint64_t n = std::min(p.fim - w, QUADROS_POR_BLOCO_DA_EXPORTACAO);
    std::span<float> bloco(mistura_bloco.data(), static_cast<std::size_t>(n) * m);
    // The buffer is reused, so without this the renderer would start from the samples of the block
    // before.
    std::fill(bloco.begin(), bloco.end(), 0.0f);
    mistura.preparar_bloco(item.plano, w, n, item.canais_da_mistura, bloco);
    if (auto f = mistura.erro_da_mistura()) return falha(std::move(*f));
    // With m = 1 and the map {0, 0}, both channels of file frame f read bloco[f].
    for (std::size_t f = 0; f < n; ++f)
      for (std::size_t k = 0; k < canais; ++k) quadros[f * canais + k] = bloco[f * m + item.mapa_de_canais[k]];
    saida.clear();
    converter_bloco_de_saida(conversor, std::span<const float>(quadros.data(), static_cast<std::size_t>(n) * canais),
                             saida);
    if (auto r = escrever_amostras_do_wav(escritor, saida); !r) return falha(mensagem_de_erro_de_gravacao(r.error()));
    w += n;
    // Finished items count as whole lengths: halfway through the second of four items gives (0.5 +
    // 1) / 4 = 0.375. The products are taken in double, so long ranges cannot overflow an integer.
    const double feito = (static_cast<double>(w - p.inicio) + static_cast<double>(idx) * static_cast<double>(comprimento)) / todos;
    std::lock_guard l(estado.trava);
    estado.progresso.feito = static_cast<float>(std::min(feito, 1.0));
  }
  saida.clear();
  // The resampler may still hold frames of the last block; they must be written before the header
  // gets its final sizes.
  esvaziar_conversor(conversor, saida);
  if (auto r = escrever_amostras_do_wav(escritor, saida); !r) return falha(mensagem_de_erro_de_gravacao(r.error()));
  if (auto r = finalizar_wav(std::move(escritor)); !r) return falha(mensagem_de_erro_de_gravacao(r.error()));
  // Asked once more for a fault reported since the last block's check. The file still has its
  // temporary name, so failing here keeps it from taking the final one.
  if (auto f = mistura.erro_da_mistura()) return falha(std::move(*f));
  return false;
}

}  // namespace

// The index i must be valid; it is not checked. Range and regions exclude their end, and a region
// lasts the longer of duracao and ate_loop: one at 1000 with 500 and 3000 ends at 4000, so a range
// starting at 3999 meets it and one starting at 4000 does not.
bool faixa_entra_na_exportacao(const plano::Plano& plano, std::size_t i, std::uint64_t inicio, std::uint64_t fim) {
  const auto& f = plano.faixas[i];
  if (f.mudo) return false;
  // Muted tracks count here too: a track both soloed and muted keeps the unsoloed ones out and is
  // not written itself.
  const bool algum_solo = std::any_of(plano.faixas.begin(), plano.faixas.end(), [](const auto& x) { return x.solo; });
  if (algum_solo && !f.solo) return false;
  return std::any_of(f.regioes.begin(), f.regioes.end(), [&](const plano::Regiao& r) {
    return r.duracao != 0 && inicio < fim && inicio < somar_saturado(r.inicio, std::max(r.duracao, r.ate_loop)) &&
           r.inicio < fim;
  });
}

std::vector<ItemDeExportacao> montar_itens_de_exportacao(const PedidoDeExportacao& p) {
  const std::string base = base_da_exportacao(p);
  if (!p.por_faixa) return {item_da_mistura(p, base)};
  std::vector<ItemDeExportacao> itens;
  std::set<fs::path> tomados;
  for (std::size_t i = 0; i < p.plano.faixas.size(); ++i) {
    if (!faixa_entra_na_exportacao(p.plano, i, p.inicio, p.fim)) continue;
    ItemDeExportacao it;
    // The stem's plan starts empty and takes just the rate, the master and this one track; buses
    // and metronome are not copied.
    it.plano.taxa = p.plano.taxa;
    it.plano.master = p.plano.master;
    plano::FaixaDoPlano f = p.plano.faixas[i];
    f.mudo = false;
    f.solo = false;
    // The stem is mixed in one channel, so the track goes to output 0. Its sends are dropped
    // because the plan built here has no buses to receive them.
    f.saida.destino = plano::SaidaDaFaixa::Direta{0};
    f.sends.clear();
    std::string nome = limpar_nome_do_audio(f.nome);
    if (nome.empty()) nome = std::string(NOME_DA_FAIXA_PADRAO);
    it.plano.faixas.push_back(std::move(f));
    it.canais_da_mistura = 1;
    it.mapa_de_canais = {0};
    // The list of inputs may be shorter than the list of tracks; the tracks beyond it count as
    // having no input.
    const std::optional<std::uint16_t> entrada = i < p.entradas.size() ? p.entradas[i] : std::nullopt;
    // A track "Voz" on input 3 becomes "03 - Voz.wav"; without an input, as the fifth track of the
    // plan, it becomes "Exportação - 05 Voz.wav" under the default base name.
    const std::string arquivo = entrada ? fmt::format("{:02} - {}.wav", *entrada, nome)
                                        : fmt::format("{} - {:02} {}.wav", base, i + 1, nome);
    it.caminho = p.pasta_de_saida / arquivo;
    // Two tracks may share input and name: the second becomes "03 - Voz (2).wav", the next "(3)".
    // Only the names of this request are compared, not the files in the folder, so the result
    // depends on the request alone.
    if (tomados.contains(it.caminho)) {
      std::string tronco = it.caminho.stem().string();
      if (!utf8::valido(tronco)) tronco = std::string(NOME_DA_FAIXA_PADRAO);
      const fs::path pasta = it.caminho.parent_path();
      for (std::uint64_t n = 2;; ++n) {
        fs::path candidato = pasta / fmt::format("{} ({}).wav", tronco, n);
        if (!tomados.contains(candidato)) {
          it.caminho = std::move(candidato);
          break;
        }
      }
    }
    tomados.insert(it.caminho);
    itens.push_back(std::move(it));
  }
  return itens;
}

Resultado<void> validar_trecho_de_exportacao(const PedidoDeExportacao& p) {
  // This comes first because the length below is an unsigned subtraction, and the zero rate is
  // refused before it can be a divisor.
  if (p.fim <= p.inicio) return falha(std::string(TEXTO_TRECHO_VAZIO));
  if (p.plano.taxa == 0) return falha(std::string(TEXTO_SEM_TAXA));
  if (!taxa_do_studio(p.plano.taxa)) return falha(std::string(TEXTO_TAXA_FORA_DA_FAIXA));
  const auto itens = montar_itens_de_exportacao(p);
  if (itens.empty()) return falha(std::string(TEXTO_NENHUMA_FAIXA_NO_TRECHO));
  u128 quadros = p.fim - p.inicio;
  // Rounds up, as a division would drop the last part frame: 1 frame at 48000 counts as 1, not 0.
  // The 128-bit type keeps the product from overflowing.
  if (p.em_44_16 && p.plano.taxa != 44100) quadros = (quadros * 44100 + (p.plano.taxa - 1)) / p.plano.taxa;
  const u128 bytes = p.em_44_16 ? 2 : 3;
  constexpr u128 maior_u64 = UINT64_MAX;
  for (const auto& it : itens) {
    // Each product must fit 64 bits, and the RIFF size 32.
    if (quadros > maior_u64) return falha(std::string(TEXTO_TRECHO_LONGO_DEMAIS));
    u128 dados = quadros * it.mapa_de_canais.size();
    if (dados > maior_u64) return falha(std::string(TEXTO_TRECHO_LONGO_DEMAIS));
    dados *= bytes;
    if (dados > maior_u64) return falha(std::string(TEXTO_TRECHO_LONGO_DEMAIS));
    // An odd data size takes a pad byte, and 36 is the header without its first 8 bytes, which the
    // RIFF size does not count. The largest data size that passes is therefore 2^32 - 38 bytes,
    // about 6.7 hours of 16-bit stereo at 44.1 kHz.
    if (dados & 1) dados += 1;
    if (dados + 36 >= (u128{1} << 32)) return falha(std::string(TEXTO_TRECHO_LONGO_DEMAIS));
  }
  return {};
}

std::vector<fs::path> previa_da_exportacao(const PedidoDeExportacao& p) {
  std::vector<fs::path> r;
  for (auto& it : montar_itens_de_exportacao(p)) r.push_back(std::move(it.caminho));
  return r;
}

Resultado<bool> exportar_mixagem(const PedidoDeExportacao& p, const std::atomic<bool>& cancelar, Estado& estado,
                                 const OpcoesDaExportacao& opcoes) {
  // Checked here as well, before a folder or file is created, so a direct caller gets the same
  // refusals.
  QZ_VERIFICAR(validar_trecho_de_exportacao(p));
  {
    std::error_code ec;
    fs::create_directories(p.pasta_de_saida, ec);
    if (ec) return falha(std::string(TEXTO_SEM_PASTA_ESCOLHIDA));
  }
  const auto itens = montar_itens_de_exportacao(p);
  QZ_TENTAR(auto mistura, opcoes.renderizador ? opcoes.renderizador(p.pasta_do_projeto)
                                              : preparar_mistura_da_exportacao(p.pasta_do_projeto));
  SistemaDeArquivos& sistema = opcoes.sistema ? *opcoes.sistema : sistema_de_arquivos_real();
  for (std::size_t idx = 0; idx < itens.size(); ++idx) {
    const auto& item = itens[idx];
    const fs::path temporario = nome_parcial(item.caminho);
    // Whatever stops this item (a cancel, an error, an exception) removes its temporary file;
    // the files finished before stay.
    struct Apagar {
      // Both are references: temporario is declared before the guard and so outlives it.
      SistemaDeArquivos& sistema;
      const fs::path& caminho;
      bool ativo = true;
      ~Apagar() {
        if (ativo) (void)sistema.apagar(caminho);
      }
    } apagar{sistema, temporario};
    mistura->comecar_item();
    auto r = escrever_item(p, item, idx, itens.size(), *mistura, cancelar, estado, sistema, temporario);
    if (!r || *r) return r;  // the writer is closed by now
    // Must be asked before the rename, after which the path exists in either case.
    const bool havia = existe_algo(item.caminho);
    if (auto ok = sistema.renomear(temporario, item.caminho); !ok) return falha(mensagem_de_erro_de_gravacao(ok.error()));
    // From here on the temporary name is gone and the finished file must stay.
    apagar.ativo = false;
    std::lock_guard l(estado.trava);
    estado.progresso.arquivos.push_back(item.caminho);
    if (havia) estado.progresso.substituidos.push_back(item.caminho);
  }
  return false;
}

TrabalhoDeExportacao iniciar_exportacao(PedidoDeExportacao pedido, OpcoesDaExportacao opcoes) {
  TrabalhoDeExportacao t;
  std::shared_ptr<Estado> estado = t.estado();
  const IniciadorDeThread iniciar = opcoes.iniciar_thread ? opcoes.iniciar_thread : IniciadorDeThread(qz::iniciar_thread);
  // The outcome and terminou change under one lock, so a reader holding it never sees an ended job
  // without its result.
  const auto encerrar = [](Estado& e, const Resultado<bool>& r) {
    std::lock_guard l(e.trava);
    if (!r) e.progresso.erro = r.error();
    else if (*r) e.progresso.cancelado = true;
    else e.progresso.feito = 1.0f;
    e.progresso.terminou = true;
  };
  try {
    // The thread's function shares the request through this pointer, so copying the function does
    // not copy the plan. The options are copied, but opcoes.sistema is a bare pointer: that object
    // must outlive the job.
    auto p = std::make_shared<PedidoDeExportacao>(std::move(pedido));
    t.por_thread(iniciar("qz-studio-exportar", [estado, p, opcoes, encerrar] {
      // Starts as the failure, so an exception that skips the assignment below still ends the job
      // with a message.
      Resultado<bool> r = falha(std::string(TEXTO_EXPORTACAO_FALHOU));
      try {
        r = exportar_mixagem(*p, estado->cancelar, *estado, opcoes);
      } catch (...) {
      }
      encerrar(*estado, r);
    }));
  } catch (const std::system_error&) {
    encerrar(*estado, falha(std::string(TEXTO_EXPORTACAO_NAO_COMECOU)));
  }
  return t;
}

ProgressoDaExportacao progresso_da_exportacao(const TrabalhoDeExportacao& trabalho) { return copiar_progresso(trabalho); }

}  // namespace qz::motor
