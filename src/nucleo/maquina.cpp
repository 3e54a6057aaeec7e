/*
 * Runs one session over one open transport. The loop takes one command or one received item per
 * turn, hands it to `atender` or `receber`, then calls `tique`, which sends what is due and may
 * flush writes and reads. A step that returns a value ends the run. The phase goes from waiting
 * for the device text, through the start-up reads, to live. The mirror is touched under its lock,
 * while frames are sent and events published after its release, and a resumed run picks up the
 * writes and reads left in the shared context.
 */
#include "nucleo/maquina.hpp"

#include <algorithm>

namespace qz::nucleo {

using namespace std::chrono_literals;
using E = EstadoDaSessao::Estagio;

namespace {

constexpr Duracao INTERVALO_DO_TEXTO = 700ms;
constexpr std::uint32_t PEDIDOS_DE_TEXTO = 3;

bool so_brancos(Vista t) {
  return std::all_of(t.begin(), t.end(), [](std::uint8_t b) { return b == 0 || b == 9 || b == 10 || b == 13 || b == 32; });
}

bool keep_alive(const std::vector<Par>& pares) { return pares.size() == 1 && pares[0].id == 2; }

}  // namespace

void MaquinaDaSessao::publicar_mudanca(const MudancaNoEspelho& m) {
  publicar_evento(c_, {EventoDaSessao::Mudanca{m.id, m.valor, m.origem}});
}

PublicarMudanca MaquinaDaSessao::publicador() {
  return [this](const MudancaNoEspelho& m) { publicar_mudanca(m); };
}

// Frames of this class leave here. One that is too short or has the wrong first byte, or a text
// with only blanks, is dropped and the run goes on; an end already recorded or met while sending
// ends the run.
Passo MaquinaDaSessao::enviar_quadro(Vista q) {
  if (q.size() < 3 || q[0] != INICIO_DO_QUADRO) return std::nullopt;
  if (q[2] == TIPO_TEXTO || q[2] == TIPO_TEXTO_58) {
    const Vista texto = q.size() < 6 ? Vista{} : q.subspan(3, q.size() - 5);
    if (texto.empty() || so_brancos(texto)) return std::nullopt;
  }
  if (auto m = t_.motivo_guardado().ler()) return FimDaVolta{*m};
  if (auto m = t_.enviar(q)) return FimDaVolta{*m};
  return std::nullopt;
}

Passo MaquinaDaSessao::enviar_pares(std::span<const Par> pares) {
  for (const auto& p : pares) {
    if (auto f = enviar_quadro(*quadro_de_pares(std::span(&p, 1)))) return f;
  }
  return std::nullopt;
}

// Batches count as in flight before they are sent. If a send ends the run, `iniciar` of the next
// one returns them to the queue.
Passo MaquinaDaSessao::enviar_leituras(Instante agora) {
  for (const auto& ids : despachar_leituras(c_.leitor, agora))
    if (auto f = enviar_quadro(*quadro_de_ids(ids))) return f;
  return std::nullopt;
}

Passo MaquinaDaSessao::iniciar(bool retomada, Instante agora, Relogio::Parede parede) {
  vida_ = iniciar_vida(c_.configuracao.prazos, agora, parede);
  proxima_descarga_ = agora;
  if (auto local = procurar_ip_local(c_.configuracao)) c_.ip_local = local;
  const bool vaga = t_.vaga_concedida();
  c_.leitor.maximo_em_voo = vaga ? 3 : 1;
  // Answers to reads sent over an earlier link will not come here, so those batches wait again;
  // page keep-alives still unanswered are forgotten for the same reason.
  devolver_leituras(c_.leitor);
  c_.ka_da_pagina = 0;
  reiniciar_bomba(c_.bomba, agora);
  const bool udp = t_.tipo() == TipoDeLigacao::udp;
  c_.transporte->guardar({static_cast<std::uint8_t>(vaga), static_cast<std::uint8_t>(udp ? 0 : 1)});
  c_.chave_do_canal->guardar(t_.chave_do_canal());
  publicar_evento(c_, {EventoDaSessao::Transporte{udp}});
  if (udp && t_.resposta_enviada()) publicar_evento(c_, {EventoDaSessao::AvisoDoUdp{vaga ? 1u : 0u}});

  // A resumed run asks for no text: the writes that `rearmar_escritas` returns go out first,
  // collected under the lock and sent after it, then the start-up reads are queued.
  if (retomada) {
    mudar_estado(c_, EstadoDaSessao{E::Reconectando, std::nullopt});
    std::vector<Par> pares;
    if (auto g = c_.espelho->travar()) pares = rearmar_escritas(c_.escritor, agora, **g);
    if (auto f = enviar_pares(pares)) return f;
    iniciar_leitura_inicial(c_);
    fase_ = 1;
  } else if (c_.configuracao.canal_da_ponte || !c_.configuracao.pedir_texto()) {
    receber_identidade(c_, c_.identidade_guardada.value_or(TextoDoAparelho{}), vaga);
    fase_ = 1;
  } else {
    if (!c_.identidade_guardada) mudar_estado(c_, EstadoDaSessao{E::Identificando, std::nullopt});
    if (auto f = enviar_quadro(pedir_texto_do_aparelho(vaga))) return f;
    fase_ = 0;
    pedidos_de_texto_ = 1;
    proximo_pedido_ = agora + INTERVALO_DO_TEXTO;
  }
  return std::nullopt;
}

Atendido atender_comando(ContextoDaSessao& c, ComandoDaSessao& comando, Instante agora) {
  using C = ComandoDaSessao;
  return std::visit(
      [&](auto& x) -> Atendido {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, C::Escrever>) {
          enfileirar_escrita(c.escritor, x.escrita);
        } else if constexpr (std::is_same_v<X, C::LerIds>) {
          enfileirar_leituras(c.leitor, x.ids);
        } else if constexpr (std::is_same_v<X, C::LerTabela>) {
          enfileirar_leituras(c.leitor, x.ids);
          // Counts the ids asked for, also those the queue drops as already waiting.
          // `inicio_da_tabela` marks the table read as running until `descarregar` reports it.
          c.ids_da_tabela = x.ids.size();
          c.sem_resposta_da_tabela = 0;
          c.inicio_da_tabela = agora;
        } else if constexpr (std::is_same_v<X, C::Bomba>) {
          aplicar_bomba(c, std::move(x.lista), agora);
        } else if constexpr (std::is_same_v<X, C::Fechar>) {
          c.aviso_de_fechamento = std::move(x.aviso);
          return Atendido::fechar;
        } else {
          return Atendido::quadro;
        }
        return Atendido::feito;
      },
      comando.forma);
}

Passo MaquinaDaSessao::atender(ComandoDaSessao comando, Instante agora) {
  switch (atender_comando(c_, comando, agora)) {
    case Atendido::feito: return std::nullopt;
    case Atendido::fechar: return FimDaVolta{};
    case Atendido::quadro: break;
  }
  const Vista q = std::get<ComandoDaSessao::MandarQuadro>(comando.forma).quadro;
  if (quadro_valido(q)) {
    const std::uint8_t tipo = tipo_do_quadro(q);
    const Vista carga = carga_do_quadro(q);
    // Each pair takes four bytes, so 8 bytes give two pairs. The flags come back one per pair in
    // the same order, which the loop below relies on.
    if (tipo == TIPO_PARES && !carga.empty() && carga.size() % 4 == 0) {
      const auto pares = ler_pares(carga);
      // Each pair's own flag: a repeated id leaves fewer writes in flight than pairs.
      const auto flags = registrar_pares_brutos(c_.escritor, pares, agora, [&](const Par& p) -> std::uint8_t {
        return aceitar_mudanca(c_.eco, p.id, p.valor, agora) ? 1 : 0;
      });
      if (auto g = c_.espelho->travar())
        for (std::size_t i = 0; i < pares.size(); ++i) (*g)->escrita_da_pagina(pares[i].id, pares[i].valor, 0, flags[i]);
    } else if (tipo == TIPO_LEITURA && carga.size() == 2 && carga[0] == 0 && carga[1] == 2) {
      // The page's own keep-alive is counted, so that `receber_com_ponte` hands it one answer.
      if (c_.ka_da_pagina < UINT32_MAX) ++c_.ka_da_pagina;
    } else if (tipo == TIPO_PARES_COM_BRUTO) {
      // Counted but not sent, as the receiving methods already answer the console's frames of this
      // type.
      ++c_.tipo37_da_pagina;
      return std::nullopt;
    }
  }
  return enviar_quadro(q);
}

Passo MaquinaDaSessao::receber(Vista q, Instante agora) {
  // Set before the frame is parsed: even an unreadable one shows that the console is there.
  vida_.ultimo_quadro = agora;
  vida_.recebeu = true;
  auto r = ler_quadro(q);
  if (c_.configuracao.canal_da_ponte) {
    if (!r) {
      if (!receber_na_bomba(c_.bomba, q, agora)) enviar_bruto_a_ponte(c_, q);
      return std::nullopt;
    }
    return receber_com_ponte(q, *r, agora);
  }
  if (!r) return std::nullopt;
  return receber_sem_ponte(*r, q, agora);
}

Passo MaquinaDaSessao::receber_com_ponte(Vista q, const QuadroRecebido& r, Instante agora) {
  using Q = QuadroRecebido;
  if (const auto* l = std::get_if<Q::RespostaDeLeitura>(&r.forma); l && keep_alive(l->pares)) {
    // Answers to the page's and the tick's keep-alives look alike. With one of each sent, the
    // first answer goes to the page and the second just adds to `ka_contados`.
    if (c_.ka_da_pagina > 0) {
      --c_.ka_da_pagina;
      enviar_bruto_a_ponte(c_, q);
    } else {
      ++c_.ka_contados;
    }
    return std::nullopt;
  }
  if (receber_na_bomba(c_.bomba, q, agora)) return std::nullopt;
  bool repassar = true;
  if (const auto* p = std::get_if<Q::ParesComBruto>(&r.forma)) {
    if (auto f = enviar_quadro(*montar_quadro(TIPO_PARES_COM_BRUTO, p->carga))) return f;
    // True means a list not seen lately. A repeat still updates the mirror but is not passed to
    // the bridge.
    repassar = lote_repetido(c_.eco, p->pares, agora);
    aplicar_lote(*c_.espelho, p->pares, ORIGEM_RECENTE, agora, publicador());
  } else if (const auto* p = std::get_if<Q::Pares>(&r.forma)) {
    // Confirmed before the values are applied. The guard ends with this statement, because
    // `aplicar_pares` takes the same lock.
    if (auto g = c_.espelho->travar()) confirmar_escritas(c_.escritor, p->pares);
    aplicar_pares(*c_.espelho, p->pares, ORIGEM_NOTIFICACAO, publicador());
  } else if (const auto* l = std::get_if<Q::RespostaDeLeitura>(&r.forma)) {
    // During a table read a matched answer goes into the mirror with no change events and no copy
    // to the bridge, and the next batch leaves at once instead of at the next flush.
    if (c_.inicio_da_tabela && casar_resposta(c_.leitor, l->pares)) {
      if (auto g = c_.espelho->travar())
        for (const auto& par : l->pares) (*g)->aplicar_valor_da_mesa(par.id, par.valor);
      return enviar_leituras(agora);
    }
    casar_resposta(c_.leitor, l->pares);
    aplicar_lote(*c_.espelho, l->pares, ORIGEM_LEITURA, agora, publicador());
  }
  if (repassar) enviar_bruto_a_ponte(c_, q);
  return std::nullopt;
}

Passo MaquinaDaSessao::receber_sem_ponte(const QuadroRecebido& r, Vista, Instante) {
  using Q = QuadroRecebido;
  if (const auto* l = std::get_if<Q::RespostaDeLeitura>(&r.forma)) {
    casar_resposta(c_.leitor, l->pares);
    aplicar_pares(*c_.espelho, l->pares, ORIGEM_LEITURA, publicador());
  } else if (const auto* p = std::get_if<Q::Pares>(&r.forma)) {
    if (auto g = c_.espelho->travar()) confirmar_escritas(c_.escritor, p->pares);
    const auto ids = aplicar_pares(*c_.espelho, p->pares, ORIGEM_NOTIFICACAO, publicador());
    // For these ids the masked bits differ from their base, so a write is queued again with the
    // console's value and the known mask, unless one for that id already waits.
    for (auto id : ids) {
      std::uint16_t mascara = 0;
      if (auto g = c_.espelho->travar()) {
        auto it = (*g)->mascaras.find(id);
        if (it != (*g)->mascaras.end()) mascara = it->second;
      }
      std::uint16_t valor = 0;
      for (const auto& par : p->pares)
        if (par.id == id) valor = par.valor;
      const bool na_fila = std::any_of(c_.escritor.fila.begin(), c_.escritor.fila.end(),
                                       [&](const EscritaNativa& e) { return e.id_nativo == id; });
      if (!na_fila) c_.escritor.fila.push_back(EscritaNativa{id, valor, mascara, 0, 0});
    }
  } else if (const auto* p = std::get_if<Q::ParesComBruto>(&r.forma)) {
    if (auto f = enviar_quadro(*montar_quadro(TIPO_PARES_COM_BRUTO, p->carga))) return f;
    aplicar_pares(*c_.espelho, p->pares, ORIGEM_RECENTE, publicador());
  } else if (const auto* t = std::get_if<Q::Texto>(&r.forma); t && t->tipo == TIPO_TEXTO && fase_ == 0) {
    // The text reader takes a whole frame, so one is built around the payload. An unreadable text
    // leaves the phase at 0, and `tique` asks again while requests remain.
    Bytes quadro = *montar_quadro(TIPO_TEXTO, t->carga);
    if (auto texto = mesas::ler_texto_do_aparelho(quadro)) {
      receber_identidade(c_, *texto, t_.vaga_concedida());
      fase_ = 1;
    }
  }
  return std::nullopt;
}

Passo MaquinaDaSessao::descarregar(Instante agora) {
  std::vector<Par> novos;
  Repeticao rep;
  if (auto g = c_.espelho->travar()) {
    novos = registrar_escritas(c_.escritor, agora, **g);
    rep = repetir_escritas(c_.escritor, agora, **g);
  }
  if (auto f = enviar_pares(novos)) return f;
  if (auto f = enviar_pares(rep.reenviar)) return f;
  for (const auto& n : rep.nao_confirmadas) {
    publicar_evento(c_, {EventoDaSessao::NaoConfirmada{n.id, n.esperado}});
    std::optional<std::uint16_t> da_mesa;
    // The given-up write was already reported; when the console's value is known, a change event
    // puts it back on the page.
    if (auto g = c_.espelho->travar()) da_mesa = (*g)->reverter_escrita(n.id).second;
    if (da_mesa) publicar_evento(c_, {EventoDaSessao::Mudanca{n.id, *da_mesa, ORIGEM_LEITURA}});
  }
  for (auto& ids : expirar_leituras(c_.leitor, agora)) {
    if (c_.inicio_da_tabela) c_.sem_resposta_da_tabela += ids.size();
    publicar_evento(c_, {EventoDaSessao::SemResposta{std::move(ids)}});
  }
  // After the expiry above, so that a batch due for a resend can leave in this same pass.
  if (auto f = enviar_leituras(agora)) return f;
  if (c_.inicio_da_tabela && c_.leitor.ociosa()) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(agora - *c_.inicio_da_tabela).count();
    publicar_evento(c_, {EventoDaSessao::Tabela{c_.ids_da_tabela, static_cast<std::uint64_t>(ms),
                                                c_.sem_resposta_da_tabela}});
    c_.inicio_da_tabela.reset();
  }
  // Reads given up leave the queue too, so ids without an answer do not keep the session from
  // going live.
  if (fase_ == 1 && c_.leitor.ociosa()) {
    fase_ = 2;
    mudar_estado(c_, EstadoDaSessao{E::AoVivo, std::nullopt});
  }
  return std::nullopt;
}

Passo MaquinaDaSessao::tique(Instante agora, Relogio::Parede parede) {
  if (auto m = checar_vida(vida_, agora, parede)) return FimDaVolta{*m};
  const auto& d = c_.configuracao.prazos;
  // Nothing was sent yet on the first tick, so a keep-alive leaves at once. Its instant is stored
  // after the send, and `checar_vida` needs a recent one to judge silence.
  if (!vida_.ultimo_ka || agora - *vida_.ultimo_ka >= d[0]) {
    if (auto f = enviar_quadro(quadro_de_um_id())) return f;
    vida_.ultimo_ka = agora;
  }
  for (const auto& q : agendar_leituras(c_.bomba, agora))
    if (auto f = enviar_quadro(q)) return f;
  enviar_a_ponte(c_, tique_da_bomba(c_.bomba, agora));
  if (fase_ >= 1 && agora >= proxima_descarga_) {
    proxima_descarga_ = agora + d[12];
    if (auto f = descarregar(agora)) return f;
  }
  if (fase_ == 0 && agora >= proximo_pedido_) {
    // Requests leave at 0, 700 and 1400 ms. From 2100 ms on, a link that has received anything
    // goes on with the saved or an empty identity; a silent one is left to `checar_vida`.
    if (pedidos_de_texto_ < PEDIDOS_DE_TEXTO) {
      if (auto f = enviar_quadro(pedir_texto_do_aparelho(t_.vaga_concedida()))) return f;
      ++pedidos_de_texto_;
      proximo_pedido_ = agora + INTERVALO_DO_TEXTO;
    } else if (vida_.recebeu) {
      receber_identidade(c_, c_.identidade_guardada.value_or(TextoDoAparelho{}), t_.vaga_concedida());
      fase_ = 1;
    }
  }
  return std::nullopt;
}

Duracao MaquinaDaSessao::espera(Instante agora) const {
  const Duracao teto = c_.configuracao.prazos[12];
  auto t = proximo_instante_da_bomba(c_.bomba);
  if (!t) return teto;
  // An overdue pump instant gives zero, and a far one is cut so that the flushes keep their pace.
  return std::clamp<Duracao>(*t - agora, Duracao::zero(), teto);
}

FimDaVolta maquina_da_sessao(ContextoDaSessao& c, Transporte& t, FilaDoTransporte& entrada, bool retomada) {
  auto& rel = relogio();
  MaquinaDaSessao m(c, t);
  if (auto f = m.iniciar(retomada, rel.agora(), rel.agora_na_parede())) return *f;
  auto& s = *c.sinal;
  for (;;) {
    std::optional<ComandoDaSessao> comando;
    std::optional<MensagemDoTransporte> mensagem;
    bool sem_remetentes = false;
    bool entrada_acabou = false;
    {
      std::unique_lock l(s.m);
      const Instante prazo = rel.agora() + m.espera(rel.agora());
      ++s.voltas;
      s.esperando = true;
      s.ate = prazo;
      rel.esperar_ate(s.cv, l, prazo, [&] {
        return !c.comandos->fila.empty() || c.comandos->sem_remetentes || entrada.tem_item();
      });
      s.esperando = false;
      // Waiting commands go before received items and before the end of the handles, so a command
      // queued last is still served.
      if (!c.comandos->fila.empty()) {
        comando = std::move(c.comandos->fila.front());
        c.comandos->fila.pop_front();
      } else if (c.comandos->sem_remetentes) {
        sem_remetentes = true;
      } else if (auto item = entrada.tirar()) {
        mensagem = std::move(item);
      } else if (entrada.fechada()) {
        entrada_acabou = true;
      }
    }
    if (sem_remetentes) return FimDaVolta{};
    if (entrada_acabou) {
      t.motivo_guardado().registrar(MotivoDoFechamento::de(MotivoDoFechamento::Tipo::LeituraAcabou));
      return FimDaVolta{t.motivo_guardado().ler()};
    }
    const Instante agora = rel.agora();
    Passo p;
    if (comando) {
      p = m.atender(std::move(*comando), agora);
    } else if (mensagem) {
      if (auto* q = std::get_if<Bytes>(&*mensagem)) {
        p = m.receber(*q, agora);
      } else {
        t.motivo_guardado().registrar(std::get<MotivoDoFechamento>(*mensagem));
        return FimDaVolta{t.motivo_guardado().ler()};
      }
    }
    if (p) return *p;
    // Runs after each item too, so steady traffic cannot hold back keep-alives and flushes. The
    // clock is read anew because handling may have taken time.
    if (auto f = m.tique(rel.agora(), rel.agora_na_parede())) return *f;
  }
}

}  // namespace qz::nucleo
