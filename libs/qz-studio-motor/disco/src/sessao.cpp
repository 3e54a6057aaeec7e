#include "qz-studio-motor/disco/sessao.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <system_error>

#include "qz-comum/erros.hpp"
#include "qz-comum/utf8.hpp"

namespace qz::motor {

namespace {

constexpr std::uint64_t SEGUNDA_RESERVA_MINIMA = 128ull << 20;

bool controle(char32_t c) { return c < 0x20 || (c >= 0x7f && c <= 0x9f); }
bool proibido(char32_t c) {
  switch (c) {
    case '/': case '\\': case ':': case '*': case '?': case '"': case '<': case '>': case '|': return true;
    default: return false;
  }
}

template <class F>
std::string trocar_caracteres(std::string_view nome, F trocar) {
  const std::string texto = utf8::decodificar_com_perdas(nome);
  std::string saida;
  saida.reserve(texto.size());
  for (std::size_t pos = 0; pos < texto.size();) trocar(saida, utf8::proximo(texto, pos));
  return saida;
}

std::uint64_t somar_saturado(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

std::string limpar_nome_da_faixa(std::string_view nome) {
  return trocar_caracteres(nome, [](std::string& s, char32_t c) {
    if (controle(c) || proibido(c)) s.push_back(' ');
    else utf8::acrescentar(s, c);
  });
}

std::string nome_do_arquivo_da_faixa(std::size_t posicao, std::string_view nome) {
  const std::string limpo = limpar_nome_da_faixa(nome);
  // Runs of white space become one space; the ends lose theirs.
  std::string junto;
  bool espaco = false;
  for (std::size_t pos = 0; pos < limpo.size();) {
    const char32_t c = utf8::proximo(limpo, pos);
    if (utf8::eh_espaco_unicode(c)) {
      espaco = true;
      continue;
    }
    if (espaco && !junto.empty()) junto.push_back(' ');
    espaco = false;
    utf8::acrescentar(junto, c);
  }
  std::string_view v = junto;
  while (!v.empty() && v.front() == '.') v.remove_prefix(1);
  while (!v.empty() && v.back() == '.') v.remove_suffix(1);
  v = utf8::aparar(v);
  std::string base = v.empty() ? std::string("Faixa") : utf8::primeiros_caracteres(v, 60);
  return fmt::format("{:02} {}.wav", posicao, base);
}

Resultado<std::unique_ptr<SessaoDeGravacao>> SessaoDeGravacao::abrir(Placa& placa, PedidoDeSessao p) {
  if (p.canais == 0 || p.taxa == 0) return falha("canais e taxa precisam ser maiores que zero");
  if (p.faixas.empty()) return falha("nenhuma faixa armada");
  for (const auto& f : p.faixas)
    if (f.canal >= p.canais)
      return falha(fmt::format("a faixa {} pede o canal {}, e a placa tem {}", f.nome, f.canal + 1, p.canais));
  SistemaDeArquivos& sa = p.sistema ? *p.sistema : sistema_de_arquivos_real();
  std::error_code ec;
  fs::create_directories(p.pasta, ec);
  if (ec) return falha("erro no disco: " + texto_do_errno(ec));
  if (fs::exists(fs::symlink_status(p.pasta / std::string(NOME_DO_DIARIO), ec)))
    return falha("esta pasta já tem uma tomada");
  // The capture ring (two gigabytes for ten seconds of 1024 channels) is mapped on a thread of
  // its own while the disk creates the track files, with its first half second in memory; the
  // stream starts only once that is done, and the ring drain brings in the rest ahead of it.
  const std::uint64_t quadros_prontos = std::max<std::uint64_t>(p.taxa / 2, 1);
  auto preparo = ThreadComResultado<CapturaMontada>::iniciar(
      "qz-anel-preparo", [canais = p.canais, taxa = p.taxa, segundos = p.segundos_de_anel, quadros_prontos] {
        return montar_captura(canais, taxa, segundos, ENTRADAS_DO_ANEL_DE_LACUNAS, quadros_prontos);
      });

  std::unique_ptr<SessaoDeGravacao> s(new SessaoDeGravacao());
  s->pasta_ = p.pasta;
  s->taxa_ = p.taxa;
  s->faixas_ = p.faixas.size();
  std::vector<EscritorDeFaixa> faixas;
  std::vector<FaixaDoDiario> do_diario;
  std::vector<std::uint16_t> canais_das_faixas;
  // Clean-up of a refused start: the files of this attempt, the journal and its temporary
  // copy go (else the folder would be listed as a pending take without sound); the folder
  // stays.
  auto desfazer = [&] {
    faixas.clear();
    for (const auto& c : s->caminhos_) (void)sa.apagar(c);
    (void)sa.apagar(p.pasta / std::string(NOME_DO_DIARIO));
    (void)sa.apagar(p.pasta / (std::string(NOME_DO_DIARIO) + ".novo"));
  };
  // The track files are created and synced side by side and the folder synced once. Beside
  // them a thread makes the disk reserve and writes and syncs the new journal under its
  // temporary name; only once the tracks are durable does the journal take its own name (a
  // journal never lists a file that a crash could take away). A failure leaves none of them.
  std::vector<fs::path> caminhos;
  for (std::size_t i = 0; i < p.faixas.size(); ++i) {
    const std::string nome = nome_do_arquivo_da_faixa(i + 1, p.faixas[i].nome);
    caminhos.push_back(p.pasta / nome);
    do_diario.push_back({nome, p.faixas[i].canal, p.faixas[i].nome});
    canais_das_faixas.push_back(p.faixas[i].canal);
  }
  Diario diario = novo_diario(p.aparelho, p.taxa, p.canais, std::move(do_diario), relogio().milissegundos_unix());
  struct AoLado {
    ResultadoDeES<ReservaDeDisco> reserva;
    ResultadoDeES<void> diario;
  };
  auto ao_lado = [&sa, &diario, pasta = p.pasta,
                  bytes = bytes_da_reserva(p.faixas.size(), serializar_diario(diario).size())] {
    AoLado r{criar_reserva_de_disco(pasta, bytes, sa), {}};
    if (r.reserva) r.diario = preparar_diario(pasta, diario, sa);
    return r;
  };
  auto paralelo = ThreadComResultado<AoLado>::iniciar("qz-studio-reserva", ao_lado);
  auto criadas = criar_wavs_de_faixas(p.pasta, caminhos, p.taxa, sa);
  // Without its thread (none could start, or it ended abnormally) the same is done here.
  std::optional<AoLado> feito = paralelo ? paralelo->juntar() : std::nullopt;
  if (!feito) feito = ao_lado();
  std::optional<ReservaDeDisco> reserva;
  if (feito->reserva) reserva = std::move(*feito->reserva);
  std::optional<ErroDeES> erro;
  if (!criadas) erro = std::move(criadas).error();
  else if (!feito->diario) erro = std::move(feito->diario).error();
  else if (!feito->reserva) erro = std::move(feito->reserva).error();
  else if (auto r = publicar_diario(p.pasta, sa); !r) erro = std::move(r).error();
  if (erro) {
    if (reserva) soltar_reserva_de_disco(std::move(*reserva), sa);
    // The tracks' own call removed its files when it failed; when it did not, they are ours.
    if (criadas) {
      faixas = std::move(*criadas);
      s->caminhos_ = std::move(caminhos);
    }
    desfazer();
    return falha("erro no disco: " + erro->descrever());
  }
  faixas = std::move(*criadas);
  s->caminhos_ = std::move(caminhos);

  // Without its thread (none could start, or it ran out of memory) the ring is made here.
  std::optional<CapturaMontada> pronta = preparo ? preparo->juntar() : std::nullopt;
  CapturaMontada m = pronta ? std::move(*pronta)
                            : montar_captura(p.canais, p.taxa, p.segundos_de_anel, ENTRADAS_DO_ANEL_DE_LACUNAS,
                                             quadros_prontos);
  s->contadores_ = m.contadores;
  s->picos_ = m.picos;
  s->quadros_do_anel_ = m.quadros_do_anel;
  s->estado_ = std::make_shared<EstadoDoGravador>();
  s->controle_ = std::make_shared<ControleDaParada>();
  s->sinais_ = std::make_shared<Sinais>();
  medir_espaco_livre(*s->estado_, sa, p.pasta);

  ConfiguracaoDaGravacao cfg;
  cfg.pasta = p.pasta;
  cfg.canais_das_faixas = std::move(canais_das_faixas);
  cfg.periodo = p.periodo;
  cfg.sincronizar = p.sincronizar;
  cfg.canais = p.canais;
  cfg.limite_de_pendentes = p.reserva;
  cfg.reserva_de_disco = somar_saturado(
      p.reserva, std::max<std::uint64_t>(90ull * p.taxa * p.faixas.size(), SEGUNDA_RESERVA_MINIMA));
  cfg.taxa = p.taxa;
  cfg.sistema = &sa;
  // The writer got the track files and the reserve; by the time either call fails it has
  // closed them (and its thread has ended).
  auto anel =
      iniciar_escritor(std::move(cfg), std::move(diario), std::move(faixas), std::move(m.anel_de_audio),
                       std::move(m.anel_de_lacunas), s->contadores_, s->estado_, s->controle_, std::move(reserva));
  if (!anel) {
    desfazer();
    return falha("erro no disco: " + anel.error().descrever());
  }
  auto thread = iniciar_drenagem(std::move(*anel));
  if (!thread) {
    desfazer();
    return falha("erro no disco: " + thread.error().descrever());
  }
  s->anel_.emplace(std::move(*thread));

  ConfiguracaoDaPlaca conf;
  conf.aparelho = p.id;
  conf.canais = p.canais;
  conf.taxa = p.taxa;
  if (p.buffer && *p.buffer >= 16 && *p.buffer <= 4096) conf.buffer = p.buffer;
  auto sinais = s->sinais_;
  auto contadores = s->contadores_;
  auto fluxo = placa.abrir_entrada(
      conf,
      [c = std::move(m.captura)](const float* a, std::size_t n, bool tem, std::uint64_t ns,
                                 std::uint64_t perdidos) mutable { ao_capturar(c, a, n, tem, ns, perdidos); },
      [sinais, contadores](AvisoDaPlaca aviso) {
        switch (aviso) {
          case AvisoDaPlaca::Sumiu: sinais->placa_sumiu.store(true); break;
          case AvisoDaPlaca::Reservado: sinais->taxa_mudou.store(true); break;
          case AvisoDaPlaca::Descontinuidade: contadores->sobrecargas.fetch_add(1); break;
          case AvisoDaPlaca::Falha: break;
        }
      });
  if (!fluxo) {
    s->controle_->parar.store(true);
    (void)s->anel_->juntar();
    s->anel_.reset();
    desfazer();
    return falha(mostrar_erro_da_placa(fluxo.error()));
  }
  s->fluxo_ = std::move(*fluxo);
  return s;
}

Resultado<TomadaFechada> SessaoDeGravacao::fechar(MotivoDaParada motivo) {
  fluxo_.reset();
  if (auto g = controle_->motivo.travar()) **g = std::move(motivo);
  controle_->parar.store(true);
  if (!anel_) return falha("gravação já encerrada");
  auto thread = std::move(*anel_);
  anel_.reset();
  auto r = thread.juntar();
  if (!r) return falha("erro no disco: a thread do disco parou com erro");
  return TomadaFechada{pasta_, std::move(*r)};
}

RetratoDaGravacao SessaoDeGravacao::retrato() {
  RetratoDaGravacao r;
  r.picos.reserve(picos_->size());
  for (auto& c : *picos_) r.picos.push_back(tirar_pico(c));
  const auto& k = *contadores_;
  r.entregues = k.quadros_entregues.load();
  r.descartados = k.quadros_perdidos.load();
  r.lacunas = k.quadros_de_lacuna.load();
  r.avisos = k.sobrecargas.load();
  r.chamadas = k.chamadas.load();
  const auto& e = *estado_;
  r.escritos = e.quadros_escritos.load();
  r.confirmados = e.quadros_confirmados.load();
  const std::uint64_t no_anel = k.quadros_no_anel.load();
  const std::uint64_t drenados = e.quadros_drenados.load();
  const std::uint64_t ocupados = no_anel > drenados ? no_anel - drenados : 0;
  r.enchimento_do_anel =
      std::min(1.0f, static_cast<float>(ocupados) / static_cast<float>(std::max<std::uint64_t>(quadros_do_anel_, 1)));
  const std::uint64_t por_segundo = std::max<std::uint64_t>(3ull * taxa_ * faixas_, 1);
  r.segundos_na_fila = static_cast<float>(e.bytes_pendentes.load()) / static_cast<float>(por_segundo);
  r.placa_sumiu = sinais_->placa_sumiu.load();
  r.taxa_mudou = sinais_->taxa_mudou.load();
  r.disco_falhou = e.erro_no_disco.load();
  r.disco_cheio = e.aviso_de_disco_cheio.load();
  const std::uint64_t livres = e.bytes_livres.load();
  if (livres != ~0ull) r.livre = livres;
  r.disco_quase_cheio = livres < 900ull * taxa_ * faixas_;
  const std::uint64_t sem_confirmar = r.escritos > r.confirmados ? r.escritos - r.confirmados : 0;
  r.disco_atrasado = r.enchimento_do_anel > 0.5f || r.segundos_na_fila > 5.0f || sem_confirmar > 5ull * taxa_;
  r.diario_falhou = e.diario_falhou.load();
  r.silencio = r.entregues >= 2ull * taxa_ && !k.sinal.load();
  return r;
}

SessaoDeGravacao::~SessaoDeGravacao() {
  if (anel_) (void)fechar(MotivoDaParada::de(MotivoDaParada::Tipo::parou));
}

}  // namespace qz::motor
