// The mixer work state: creation, the source table, the analyser install, the ramp history and
// the re-timing after a cut.
#include <algorithm>
#include <cmath>
#include <system_error>

#include <fmt/format.h>

#include "qz-comum/arquivos.hpp"
#include "qz-studio-motor/mistura/mistura.hpp"

namespace qz::motor {

namespace fs = std::filesystem;

// Reserves the working lists ahead for 256 tracks, 64 buses and 512 sends, so that blocks within
// those counts can fill them without growing them. When a list used while rendering is added to
// the state, reserve it here too.
std::unique_ptr<EstadoDaMistura> preparar_mistura(fs::path pasta) {
  auto e = std::make_unique<EstadoDaMistura>();
  e->pasta = std::move(pasta);
  e->limite_de_fontes = limite_de_fontes_para(arquivos::limite_de_arquivos_abertos());
  constexpr std::size_t B = QUADROS_POR_BLOCO_DA_MISTURA;
  for (auto* v : {&e->faixa, &e->faixa_outro, &e->regiao, &e->esquerda, &e->direita, &e->pan_l, &e->pan_r, &e->envio})
    v->reserve(B);
  e->master.reserve(2 * B);
  e->rascunho_do_bus.reserve(4 * B);
  e->entradas_dos_bus.reserve(64 * 2 * B);
  e->rascunho_de_preparo.reserve(2 * B);
  e->pastas.reserve(2 * B);
  reservar_grafo(e->grafo, 256, 64, 512);
  e->ligacoes.faixas.reserve(256);
  e->ligacoes.sends.reserve(512);
  e->ligacoes.ganhos_das_faixas.reserve(256);
  e->ligacoes.pans_das_faixas.reserve(256);
  e->ligacoes.niveis_dos_sends.reserve(512);
  e->fontes_das_faixas.reserve(256);
  e->bus_saindo_do_master.reserve(64);
  e->lado_das_faixas.reserve(256);
  e->audio_faixa.reserve(256);
  e->audio_bus.reserve(64);
  e->rampas.faixas.reserve(256);
  e->rampas.bus.reserve(64);
  e->rampas.sends.reserve(512);
  e->leitores.reserve(256);
  e->cadeias_das_faixas.reserve(256);
  e->cadeias_dos_bus.reserve(64);
  for (auto* j : {&e->janela.ganho_atual, &e->janela.corte_atual, &e->janela.ganho_outro, &e->janela.corte_outro})
    j->reserve(B);
  reservar_lixeira(e->lixeira, e->soltas);
  return e;
}

// Gives a discard pair its room ahead, so that dropping states while rendering does not grow the
// lists up to these counts. A pair passed to `trocar_lixeira` needs this first, since the mixer
// goes on to fill it.
void reservar_lixeira(Lixeira& lixeira, EntradasSoltas& soltas) {
  lixeira.etapas.reserve(64);
  lixeira.buffers.reserve(64);
  lixeira.analisadores.reserve(4);
  soltas.faixas.reserve(64);
  soltas.bus.reserve(16);
  soltas.sends.reserve(64);
  soltas.linhas_das_faixas.reserve(64);
  soltas.linhas.reserve(64);
}

// Releases what the entries own on the calling thread.
void EntradasSoltas::esvaziar() {
  faixas.clear();
  bus.clear();
  sends.clear();
  linhas_das_faixas.clear();
  linhas.clear();
}

// The caller hands in an emptied pair and gets the filled one back, to be released away from the
// audio thread.
void trocar_lixeira(EstadoDaMistura& e, Lixeira& lixeira, EntradasSoltas& soltas) {
  std::swap(e.lixeira, lixeira);
  std::swap(e.soltas, soltas);
}

namespace {

// Plain names and "." only: no root, no drive or share, no "..".
bool nome_dentro_da_pasta(std::string_view nome) {
  if (nome.empty()) return false;
  const fs::path p{std::string(nome)};
  // Joining a rooted path onto the project folder would replace the folder instead of extending
  // it, so such names are refused before any join. "takes/a.wav" passes; "/a.wav" and "../a.wav"
  // do not.
  if (p.has_root_name() || p.has_root_directory()) return false;
  for (const auto& c : p)
    if (c == "..") return false;
  return true;
}

// Compares whole components, so "/proj2/a" is not taken as inside "/proj", as a text prefix test
// would do. Both paths must already be canonical, because links and ".." are not resolved here.
bool dentro_de(const fs::path& caminho, const fs::path& pasta) {
  auto a = caminho.begin();
  for (auto b = pasta.begin(); b != pasta.end(); ++b, ++a) {
    if (b->empty()) continue;  // a trailing separator
    if (a == caminho.end() || *a != *b) return false;
  }
  return true;
}

// The open entries, most recently used first.
void tirar_da_lista(EstadoDaMistura& e, FonteDaRegiao& f) {
  (f.mais_nova ? f.mais_nova->mais_velha : e.fonte_mais_nova) = f.mais_velha;
  (f.mais_velha ? f.mais_velha->mais_nova : e.fonte_mais_velha) = f.mais_nova;
  f.mais_nova = f.mais_velha = nullptr;
}

// The entry must not be linked yet. In an empty list it becomes the oldest as well as the newest.
void por_na_frente(EstadoDaMistura& e, FonteDaRegiao& f) {
  f.mais_velha = e.fonte_mais_nova;
  f.mais_nova = nullptr;
  (e.fonte_mais_nova ? e.fonte_mais_nova->mais_nova : e.fonte_mais_velha) = &f;
  e.fonte_mais_nova = &f;
}

// Stamps the entry as used by the current block. Only open entries are in the list, so a closed
// one gets the stamp but no move.
void usar(EstadoDaMistura& e, FonteDaRegiao& f) {
  f.epoca = e.epoca_das_fontes;
  if (f.leitor && e.fonte_mais_nova != &f) {
    tirar_da_lista(e, f);
    por_na_frente(e, f);
  }
}

// The entry itself stays in `leitores`, with its failure and rate-warning flags, so a later use
// can reopen the file without repeating the rate warning.
void fechar(EstadoDaMistura& e, FonteDaRegiao& f) {
  tirar_da_lista(e, f);
  f.leitor.reset();
  f.adiantado = {};
  f.tem_adiantado = false;
  --e.fontes_abertas;
}

// Room for one more open file. Idle files (not read by the current block) close beyond the idle
// count; a file the current block reads closes only at the hard bound, since closing it would
// reopen it on every block.
void abrir_espaco(EstadoDaMistura& e) {
  const std::size_t ociosas = std::min(FONTES_OCIOSAS_NO_MAXIMO, e.limite_de_fontes);
  while (e.fonte_mais_velha) {
    FonteDaRegiao& velha = *e.fonte_mais_velha;
    // Looking at the oldest is enough: each use moves an entry to the front with the current
    // epoch, so if the oldest is in use, the newer ones are too. With an idle bound of 3, a hard
    // bound of 5 and 5 files open, 2 of them idle, both idle ones close and the loop stops at 3.
    const bool em_uso = velha.epoca == e.epoca_das_fontes;
    if (e.fontes_abertas >= e.limite_de_fontes || (!em_uso && e.fontes_abertas >= ociosas)) fechar(e, velha);
    else break;
  }
}

// Opens the file and puts its entry at the front of the list. A failure leaves one warning and
// sets `falhou`, which keeps `fonte_da_regiao` from trying again on each block.
LeitorDeFaixa* abrir(EstadoDaMistura& e, FonteDaRegiao& f, std::string_view nome) {
  auto falhar = [&](std::string_view texto) -> LeitorDeFaixa* {
    e.avisos.push_back(fmt::format("{}: {}", nome, texto));
    f.falhou = true;
    return nullptr;
  };
  if (!nome_dentro_da_pasta(nome)) return falhar(TEXTO_CAMINHO_FORA_DA_PASTA);
  fs::path caminho = e.pasta / fs::path(std::string(nome));
  // A symbolic link anywhere on the way must not lead out of the project folder.
  std::error_code ec;
  const fs::path real = fs::canonical(caminho, ec);
  // Resolution also fails for a file that does not exist; the joined path then goes on to the
  // reader, whose own error becomes the warning.
  if (!ec) {
    std::error_code ec2;
    // The project folder may itself be reached through a link, so it is resolved as well before
    // the two are compared.
    const fs::path base = fs::canonical(e.pasta, ec2);
    if (ec2 || !dentro_de(real, base)) return falhar(TEXTO_CAMINHO_FORA_DA_PASTA);
    caminho = real;
  }
  // Room is made before the open, to stay within the bound, and after the path checks, so that a
  // refused name closes no other file.
  abrir_espaco(e);
  auto leitor = abrir_faixa_wav(caminho);
  if (!leitor) return falhar(leitor.error());
  // A mixer rate of 0 means it is not set yet, and nothing can be compared.
  if (!f.avisou_taxa && e.taxa != 0 && leitor->taxa() != e.taxa) {
    e.avisos.push_back(fmt::format("{}: gravado a {} Hz e o projeto está a {} Hz (toca sem converter)", nome,
                                   leitor->taxa(), e.taxa));
    f.avisou_taxa = true;
  }
  f.leitor.emplace(std::move(*leitor));
  f.adiantado.assign(QUADROS_ADIANTADOS, 0.0f);
  f.tem_adiantado = false;
  ++e.fontes_abertas;
  ++e.aberturas_de_fontes;
  por_na_frente(e, f);
  return &*f.leitor;
}

}  // namespace

// Finds the entry for a file and opens it if allowed; null means the region stays silent. `dica`
// remembers the last entry to spare the map lookup: a hint for another name is replaced, but it
// must point to an entry that still exists.
FonteDaRegiao* fonte_da_regiao(EstadoDaMistura& e, std::string_view arquivo, EntradaDaFonte** dica) {
  EntradaDaFonte* entrada = dica && *dica && (*dica)->first == arquivo ? *dica : nullptr;
  if (!entrada)
    if (auto it = e.leitores.find(arquivo); it != e.leitores.end()) entrada = &*it;
  if (entrada) {
    if (dica) *dica = entrada;
    FonteDaRegiao& f = entrada->second;
    usar(e, f);
    if (f.leitor) return &f;
    // In real time a closed file is not reopened, since that would touch the disk;
    // `preparar_fontes` has to open it ahead.
    if (f.falhou || e.tempo_real) return nullptr;
    return abrir(e, f, arquivo) ? &f : nullptr;
  }
  if (e.tempo_real) return nullptr;  // not prepared ahead: silent until the owner opens it
  // The entry stays in the map even if opening fails, so the failure is remembered.
  auto& nova = *e.leitores.try_emplace(std::string(arquivo)).first;
  if (dica) *dica = &nova;
  FonteDaRegiao& f = nova.second;
  f.epoca = e.epoca_das_fontes;
  return abrir(e, f, arquivo) ? &f : nullptr;
}

// The pointer is null on failure and holds only until the entry is closed, which opening another
// file may cause.
LeitorDeFaixa* abrir_fonte_da_regiao(EstadoDaMistura& e, std::string_view arquivo) {
  FonteDaRegiao* f = fonte_da_regiao(e, arquivo);
  return f ? &*f->leitor : nullptr;
}

// Gives n samples from position q, where n is the size of `rascunho`. The result points either
// into `rascunho` or into the entry's read-ahead, so use it before the next read or close of this
// source. The reader must be open.
std::span<const float> ler_da_fonte(FonteDaRegiao& f, std::uint64_t q, std::span<float> rascunho) {
  LeitorDeFaixa& l = *f.leitor;
  const std::size_t n = rascunho.size();
  // Large blocks gain little from reading ahead and are read directly. The bound also keeps the
  // subtraction in the next test from wrapping.
  if (n > QUADROS_ADIANTADOS / 2 || f.adiantado.size() != QUADROS_ADIANTADOS) {
    (void)ler_amostras_da_faixa(l, q, rascunho);
    return rascunho;
  }
  // The whole block must lie in the stored window. With a window of 1000 samples from 5000 and n =
  // 100, q from 5000 to 5900 is served from memory; 5901 reloads.
  const bool guardado = f.tem_adiantado && q >= f.adiantado_de && q - f.adiantado_de <= QUADROS_ADIANTADOS - n;
  if (!guardado) {
    f.tem_adiantado = ler_amostras_da_faixa(l, q, f.adiantado);
    f.adiantado_de = q;
    // If the long read fails, just the requested block is read, and the window stays invalid so
    // that the next call tries again.
    if (!f.tem_adiantado) {
      (void)ler_amostras_da_faixa(l, q, rascunho);
      return rascunho;
    }
  }
  return std::span<const float>(f.adiantado).subspan(static_cast<std::size_t>(q - f.adiantado_de), n);
}

// Sets aside descriptors for the rest of the process, or half of a small limit, and never returns
// 0. With a reserve of 100, a limit of 1000 gives 900, 150 gives 75 and 1 gives 1.
std::size_t limite_de_fontes_para(std::uint64_t limite_do_processo) {
  const std::uint64_t n = limite_do_processo > 2 * DESCRITORES_PARA_O_RESTO ? limite_do_processo - DESCRITORES_PARA_O_RESTO
                                                                             : limite_do_processo / 2;
  return static_cast<std::size_t>(std::max<std::uint64_t>(n, 1));
}

// Opens ahead the files of regions that sound in the half-open range from `inicio` to `fim`.
// Real-time mode is lifted meanwhile, because it forbids opening, so this belongs on a thread that
// may wait for the disk.
void preparar_fontes(EstadoDaMistura& e, const plano::Plano& plano, std::uint64_t inicio, std::uint64_t fim) {
  const bool tr = e.tempo_real;
  e.tempo_real = false;
  // A new epoch turns files used only by earlier blocks into idle ones, which may then be closed.
  ++e.epoca_das_fontes;
  if (e.taxa == 0) e.taxa = plano.taxa;
  for (const auto& f : plano.faixas)
    for (const auto& r : f.regioes) {
      // The loop length counts from the region's start: start 100, duration 50 and loop 400 sound
      // until 500. The sum saturates, so a huge length cannot wrap to an early end.
      const std::uint64_t ate = somar_sat(r.inicio, std::max(r.ate_loop, r.duracao));
      if (r.duracao != 0 && r.inicio < fim && inicio < ate) (void)abrir_fonte_da_regiao(e, r.arquivo);
    }
  e.tempo_real = tr;
}

void atualizar_analise(const plano::Plano& p, EstadoDaMistura& e) {
  if (!p.analise) {
    e.lixeira.guardar(std::move(e.analise));
    return;
  }
  const auto& a = *p.analise;
  // The same measuring point at the same rate keeps its analyser and what it has gathered; only
  // the active flag follows the plan. Otherwise the old one goes to the discard list, not released
  // here.
  if (e.analise && e.analise->dono == a.dono && e.analise->posicao == a.posicao && e.analise->taxa == p.taxa) {
    e.analise->ativo = a.ativo;
    return;
  }
  e.lixeira.guardar(std::move(e.analise));
  e.analise = criar_analisador(a.dono, a.posicao, a.ativo, p.taxa);
}

// Stores a copy of the ramps for output position `posicao`. Entries at or past it belong to a
// timeline being rendered again and go first, so positions stay strictly ascending: 0, 512, 1024
// followed by 512 gives 0, 512. When the history is full, the oldest entry makes room.
void rearmar_rampas(HistoricoDeRampas& h, std::uint64_t posicao, const EstadoDasRampas& estado) {
  while (!h.entradas.empty()) {
    if (h.entradas.back().first >= posicao) {
      h.reserva.push_back(std::move(h.entradas.back().second));
      h.entradas.pop_back();
      continue;
    }
    if (h.entradas.size() >= ENTRADAS_DO_HISTORICO) {
      h.reserva.push_back(std::move(h.entradas.front().second));
      h.entradas.pop_front();
    }
    break;
  }
  std::unique_ptr<EstadoDasRampas> copia;
  // Dropped copies are recycled, so once some exist a new entry is copied over an old one instead
  // of being created.
  if (!h.reserva.empty()) {
    copia = std::move(h.reserva.back());
    h.reserva.pop_back();
    *copia = estado;
  } else {
    copia = std::make_unique<EstadoDasRampas>(estado);
  }
  h.entradas.emplace_back(posicao, std::move(copia));
}

// Takes the ramps back to the first copy stored after `posicao` and forgets that copy and the
// later ones. With copies at 0, 512 and 1024 and a cut at 600, the one from 1024 is restored. If
// none is later, the current state already fits and stays.
void avancar_rampas(HistoricoDeRampas& h, std::uint64_t posicao, EstadoDasRampas& estado) {
  auto it = std::find_if(h.entradas.begin(), h.entradas.end(), [&](const auto& x) { return x.first > posicao; });
  if (it == h.entradas.end()) return;
  // This field is carried across the restore, so going back in time does not undo it.
  auto reposicionamento = estado.reposicionamento;
  estado = *it->second;
  estado.reposicionamento = reposicionamento;
  for (auto j = it; j != h.entradas.end(); ++j) h.reserva.push_back(std::move(j->second));
  h.entradas.erase(it, h.entradas.end());
}

void reposicionar_mistura(EstadoDasRampas& r, std::uint64_t ouvido, std::uint64_t retomada, std::uint64_t L) {
  // Ramps applied ahead of the compensation are evaluated L frames earlier than the output: heard
  // 1000 with L = 300 gives 700. Those given `ouvido` and `retomada` directly follow the output
  // position. Both differences stop at 0.
  const std::uint64_t o = subtrair_sat(ouvido, L), rr = subtrair_sat(retomada, L);
  for (auto& [k, s] : r.sends) {
    ajustar_janela(s.nivel, o, rr);
    // Only a send resting at zero counts as finished; any other starts its tail count afresh,
    // since it may sound again after the cut.
    s.cauda = rampa_em_zero(s.nivel) ? CAUDA_ENCERRADA : 0;
  }
  for (auto& [k, f] : r.faixas) {
    ajustar_janela(f.audivel, o, rr);
    ajustar_janela(f.ganho, o, rr);
    ajustar_janela(f.esquerda, ouvido, retomada);
    ajustar_janela(f.direita, ouvido, retomada);
    if (f.saida_saindo) ajustar_janela(*f.saida_saindo, ouvido, retomada);
    // One factor resting at zero is enough to silence the track, whatever the other does.
    f.quadros_em_silencio = rampa_em_zero(f.audivel) || rampa_em_zero(f.ganho) ? CAUDA_ENCERRADA : 0;
  }
  for (auto& [k, b] : r.bus) {
    ajustar_janela(b.audivel, o, rr);
    ajustar_janela(b.ganho, o, rr);
    ajustar_janela(b.esquerda, o, rr);
    ajustar_janela(b.direita, o, rr);
    ajustar_janela(b.rampa_de_entrada, ouvido, retomada);
    if (b.saida_saindo) ajustar_janela(*b.saida_saindo, ouvido, retomada);
    b.quadros_em_silencio = rampa_em_zero(b.audivel) || rampa_em_zero(b.ganho) ? CAUDA_ENCERRADA : 0;
  }
  if (r.clique) {
    ajustar_janela(r.clique->nivel, ouvido, retomada);
    ajustar_janela(r.clique->entrada, ouvido, retomada);
    if (r.clique->saindo) ajustar_janela(r.clique->saindo->fade, ouvido, retomada);
  }
  if (r.rampa_do_master) ajustar_janela(*r.rampa_do_master, ouvido, retomada);
}

void atualizar_estado_de_fader(EstadoDaFaixa& st, float a, float g, float l, float r, DestinoResolvido d, bool f,
                               float n, std::uint64_t pos) {
  // Taken before the ramps get new targets, since a new target would make a silent track look
  // audible.
  const bool silenciosa = rampa_em_zero(st.audivel) || rampa_em_zero(st.ganho);
  mirar_rampa(st.ganho, g, n, pos);
  mirar_rampa(st.esquerda, l, n, pos);
  mirar_rampa(st.direita, r, n, pos);
  if (d == st.saida) {
    // Returning to the current destination cancels a change that was still waiting.
    st.saida_pendente.reset();
  } else if (f && silenciosa) {
    // Nothing is heard, so the destination can change at once without a fade.
    st.saida = d;
    st.saida_pendente.reset();
    st.saida_saindo.reset();
  } else if (g * a == 0.0f || silenciosa) {
    // The change waits while the audible ramp is sent to 0, so the switch can happen in silence.
    st.saida_pendente = d;
    a = 0;
  } else {
    // An audible track crosses over: the new destination takes effect now while the old one falls
    // from 1 to 0 over n frames, at 1/480 per sample for n = 480.
    st.saida_anterior = st.saida;
    Rampa s;
    s.inicio = pos;
    s.valor_inicial = 1;
    s.alvo = 0;
    s.passo = 1.0f / std::max(n, 1.0f);
    // A step that rounds to 0 would never arrive, so the ramp lands at once.
    s.valor = s.passo == 0.0f ? 0.0f : 1.0f;
    st.saida_saindo = s;
    st.saida = d;
    st.saida_pendente.reset();
  }
  // Comes last because the waiting case above replaces its target with 0.
  mirar_rampa(st.audivel, a, n, pos);
}

void atualizar_rampa_de_ganho(EstadoDoBus& st, float a, float g, float l, float r, DestinoResolvido d, bool s, bool f,
                              float n, std::uint64_t h, std::uint64_t pos) {
  const bool silencioso = rampa_em_zero(st.audivel) || rampa_em_zero(st.ganho);
  // The immediate switch is honoured only for a bus that is already silent; otherwise it would
  // click.
  f = f && silencioso;
  mirar_rampa(st.audivel, a, n, pos);
  mirar_rampa(st.ganho, g, n, pos);
  mirar_rampa(st.esquerda, l, n, pos);
  mirar_rampa(st.direita, r, n, pos);
  if (d == st.saida) return;
  const float nn = std::max(n, 1.0f);
  if (f) {
    st.saida_saindo.reset();
    st.rampa_de_entrada = rampa_parada(1);
    if (s && h > 0) {
      Rampa e;
      e.valor = e.valor_inicial = 0;
      e.alvo = 1;
      e.passo = 1.0f / nn;
      // When asked to wait, the new destination stays at 0 for h frames before it rises.
      e.espera = e.espera_minima = h;
      e.inicio = somar_sat(pos, h);
      if (e.passo == 0.0f) {
        e.valor = 1;
        e.espera = 0;
      }
      st.rampa_de_entrada = e;
    }
    st.saida = d;
    return;
  }
  // The old destination fades from the level it had reached, so a change in the middle of a
  // fade-in does not jump: 0.25 over 100 frames falls by 0.0025 per sample.
  const float v = st.rampa_de_entrada.valor;
  Rampa sai;
  sai.valor_inicial = v;
  if (v != 0.0f) {
    sai.alvo = 0;
    sai.passo = std::fabs(v) / nn;
    sai.inicio = pos;
    sai.valor = sai.passo == 0.0f ? 0.0f : v;
  }
  // Going back to the destination still being left picks up its remaining level: at 0.6 the new
  // ramp climbs the missing 0.4. This must be read before the two lines below overwrite the fade
  // and the previous destination.
  const float w = st.saida_saindo && st.saida_anterior == d ? st.saida_saindo->valor : 0.0f;
  st.saida_saindo = sai;
  st.saida_anterior = st.saida;
  Rampa e;
  e.valor = e.valor_inicial = w;
  e.alvo = 1;
  e.passo = std::fabs(1.0f - w) / nn;
  e.espera = e.espera_minima = s ? h : 0;
  e.inicio = somar_sat(pos, e.espera);
  // A zero step means there is nothing left to climb or the step vanished, so the ramp settles at
  // 1 and drops its wait.
  if (e.passo == 0.0f) {
    e.valor = 1;
    e.espera = 0;
  }
  st.rampa_de_entrada = e;
  st.saida = d;
}

}  // namespace qz::motor
