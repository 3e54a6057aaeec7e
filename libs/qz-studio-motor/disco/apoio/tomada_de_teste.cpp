#include "tomada_de_teste.hpp"

#include <fmt/format.h>

#include <system_error>

namespace qz::motor {

std::string TomadaDeTeste::nome_da_faixa(std::size_t i, std::uint16_t canal) {
  return fmt::format("{:02} Canal {}.wav", i + 1, canal + 1);
}

Resultado<std::unique_ptr<TomadaDeTeste>> TomadaDeTeste::abrir(Placa& placa, PedidoDaTomadaDeTeste p) {
  if (p.canais == 0 || p.taxa == 0) return falha("canais e taxa precisam ser maiores que zero");
  if (p.canais_das_faixas.empty()) return falha("nenhuma faixa armada");
  SistemaDeArquivos& sa = p.sistema ? *p.sistema : sistema_de_arquivos_real();
  std::error_code ec;
  fs::create_directories(p.pasta, ec);
  if (ec) return falha("erro no disco: " + ec.message());
  if (fs::exists(fs::symlink_status(p.pasta / std::string(NOME_DO_DIARIO), ec)))
    return falha("esta pasta já tem uma tomada");

  std::unique_ptr<TomadaDeTeste> t(new TomadaDeTeste());
  t->pasta_ = p.pasta;
  std::vector<EscritorDeFaixa> faixas;
  std::vector<FaixaDoDiario> do_diario;
  auto desfazer = [&] {
    faixas.clear();
    for (const auto& c : t->caminhos_) (void)sa.apagar(c);
    (void)sa.apagar(p.pasta / std::string(NOME_DO_DIARIO));
  };
  for (std::size_t i = 0; i < p.canais_das_faixas.size(); ++i) {
    const std::uint16_t canal = p.canais_das_faixas[i];
    const std::string nome = nome_da_faixa(i, canal);
    auto e = criar_wav_de_faixa(p.pasta / nome, p.taxa, sa);
    if (!e) {
      desfazer();
      return falha("erro no disco: " + e.error().descrever());
    }
    t->caminhos_.push_back(e->caminho());
    faixas.push_back(std::move(*e));
    do_diario.push_back({nome, canal, fmt::format("Canal {}", canal + 1)});
  }
  Diario diario = novo_diario(p.aparelho, p.taxa, p.canais, std::move(do_diario), relogio().milissegundos_unix());
  if (auto r = gravar_diario(p.pasta, diario, sa); !r) {
    desfazer();
    return falha("erro no disco: " + r.error().descrever());
  }

  CapturaMontada m = montar_captura(p.canais, p.taxa, p.segundos_de_anel);
  t->contadores_ = m.contadores;
  t->picos_ = m.picos;
  t->quadros_do_anel_ = m.quadros_do_anel;
  t->estado_ = std::make_shared<EstadoDoGravador>();
  t->controle_ = std::make_shared<ControleDaParada>();
  t->flags_ = std::make_shared<Sinais>();

  ConfiguracaoDaGravacao cfg;
  cfg.pasta = p.pasta;
  cfg.canais_das_faixas = p.canais_das_faixas;
  cfg.periodo = p.periodo;
  cfg.sincronizar = p.sincronizar;
  cfg.canais = p.canais;
  cfg.limite_de_pendentes = p.limite_de_pendentes;
  cfg.taxa = p.taxa;
  cfg.sistema = &sa;
  auto anel = iniciar_escritor(std::move(cfg), std::move(diario), std::move(faixas), std::move(m.anel_de_audio),
                               std::move(m.anel_de_lacunas), t->contadores_, t->estado_, t->controle_);
  if (!anel) return falha("erro no disco: " + anel.error().descrever());
  auto thread = iniciar_drenagem(std::move(*anel));
  if (!thread) return falha("erro no disco: " + thread.error().descrever());
  t->anel_.emplace(std::move(*thread));

  ConfiguracaoDaPlaca conf;
  conf.aparelho = p.aparelho;
  conf.canais = p.canais;
  conf.taxa = p.taxa;
  auto flags = t->flags_;
  auto contadores = t->contadores_;
  auto fluxo = placa.abrir_entrada(
      conf,
      [c = std::move(m.captura)](const float* a, std::size_t n, bool tem, std::uint64_t ns,
                                 std::uint64_t perdidos) mutable { ao_capturar(c, a, n, tem, ns, perdidos); },
      [flags, contadores](AvisoDaPlaca aviso) {
        switch (aviso) {
          case AvisoDaPlaca::Sumiu: flags->placa_sumiu.store(true); break;
          case AvisoDaPlaca::Reservado: flags->taxa_mudou.store(true); break;
          case AvisoDaPlaca::Descontinuidade: contadores->sobrecargas.fetch_add(1); break;
          case AvisoDaPlaca::Falha: break;
        }
      });
  if (!fluxo) {
    t->controle_->parar.store(true);
    (void)t->anel_->juntar();
    t->anel_.reset();
    desfazer();
    return falha(mostrar_erro_da_placa(fluxo.error()));
  }
  t->fluxo_ = std::move(*fluxo);
  return t;
}

Resultado<ResultadoDoGravador> TomadaDeTeste::fechar(MotivoDaParada motivo) {
  fluxo_.reset();
  if (auto g = controle_->motivo.travar()) **g = std::move(motivo);
  controle_->parar.store(true);
  if (!anel_) return falha("gravação já encerrada");
  auto r = anel_->juntar();
  anel_.reset();
  if (!r) return falha("erro no disco: a thread do disco parou com erro");
  return std::move(*r);
}

TomadaDeTeste::~TomadaDeTeste() {
  if (anel_) (void)fechar(MotivoDaParada::de(MotivoDaParada::Tipo::parou));
}

}  // namespace qz::motor
