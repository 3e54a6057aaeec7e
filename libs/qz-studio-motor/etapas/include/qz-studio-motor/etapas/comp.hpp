/*
 * Reads a compressor stage's settings from the plan, turns them into the effect's parameter record
 * and compresses stereo or mono blocks in place. The settings are converted again on each active
 * block, so the stage state holds only what the two channels carry from block to block. A leaving
 * stage works from parameters converted earlier and runs without a side-chain key.
 */
#pragma once
// "comp": the compressor (also the track's own compressor).
#include <optional>
#include <string>
#include <tuple>

#include "qz-dsp/dinamica.hpp"
#include "qz-studio-motor/etapas/etapa.hpp"

namespace qz::plano {

struct CompDoPlano {
  float limiar_db = 0;
  float razao = 0;
  float ataque_ms = 0;
  float solta_ms = 0;
  float ganho_db = 0;
  float joelho_db = 0;
  bool rms = false;
  float hpf_hz = 0;
  bool solta_auto = false;
  float entrada_db = 0;
  float cor = 0;
  float mix = 1;
  std::optional<float> teto_db{};
  std::optional<std::string> fonte{};
  bool operator==(const CompDoPlano&) const = default;
};

template <>
struct leitura::Descricao<CompDoPlano> {
  using R = CompDoPlano;
  static constexpr std::string_view nome = "CompDoPlano";
  // The five keys from limiar_db to ganho_db are not marked as keeping a default, unlike joelho_db
  // to mix. The "fonte" key in this table is what obliges the row below to have fontes_de_chave.
  static constexpr auto campos = std::tuple(
      json::campo("limiar_db", &R::limiar_db), json::campo("razao", &R::razao),
      json::campo("ataque_ms", &R::ataque_ms), json::campo("solta_ms", &R::solta_ms),
      json::campo("ganho_db", &R::ganho_db), json::campo_com_padrao("joelho_db", &R::joelho_db),
      json::campo_com_padrao("rms", &R::rms), json::campo_com_padrao("hpf_hz", &R::hpf_hz),
      json::campo_com_padrao("solta_auto", &R::solta_auto),
      json::campo_com_padrao("entrada_db", &R::entrada_db), json::campo_com_padrao("cor", &R::cor),
      json::campo_com_padrao("mix", &R::mix), json::campo("teto_db", &R::teto_db),
      json::campo("fonte", &R::fonte));
};

}  // namespace qz::plano

namespace qz::motor {

// Left and right keep separate state; a mono chain advances l alone and leaves r as it was.
struct EfeitoComp { dsp::EstadoDoCompressor l, r; };

// Leaves out fonte: the key is looked up per block from the chain's context, so the parameters a
// leaving stage keeps name no source.
inline dsp::ParametrosDoCompressor parametros_do_comp(const plano::CompDoPlano& c) {
  dsp::ParametrosDoCompressor p;
  p.limiar_db = c.limiar_db;
  p.razao = c.razao;
  p.ataque_ms = c.ataque_ms;
  p.solta_ms = c.solta_ms;
  p.ganho_db = c.ganho_db;
  p.joelho_db = c.joelho_db;
  p.rms = c.rms;
  p.hpf_hz = c.hpf_hz;
  p.solta_auto = c.solta_auto;
  p.entrada_db = c.entrada_db;
  p.cor = c.cor;
  p.mix = c.mix;
  p.teto_db = c.teto_db;
  return p;
}

template <>
struct EfeitoDaEtapa<plano::CompDoPlano> {
  using Estado = EfeitoComp;
  using Parametros = dsp::ParametrosDoCompressor;
  static constexpr bool passa_no_mono = false;
  static Estado criar() { return {}; }
  static Parametros parametros(const plano::CompDoPlano& c) { return parametros_do_comp(c); }
  template <class Marcar>
  static void fontes_de_chave(const plano::CompDoPlano& c, Marcar&& marcar) { marcar(c.fonte); }

  static void rodar(EfeitoComp& s, const plano::CompDoPlano& c, const BlocoEstereo& b) {
    const float tf = static_cast<float>(b.taxa);
    const auto p = parametros_do_comp(c);
    // Looked up once and given to both channels, so left and right follow the same key. An active
    // stage needs a non-null ctx, as it is dereferenced here.
    const auto chave = chave_de(c.fonte, *b.ctx);
    dsp::comprimir(s.l, p, tf, b.l, chave);
    dsp::comprimir(s.r, p, tf, b.r, chave);
  }
  static void rodar(EfeitoComp& s, const plano::CompDoPlano& c, const BlocoMono& b) {
    dsp::comprimir(s.l, parametros_do_comp(c), b.taxa, b.m, chave_de(c.fonte, *b.ctx));
  }
  // Must not touch b.ctx, which is null for a leaving stage; hence the keyless call.
  static void sair(EfeitoComp& s, const dsp::ParametrosDoCompressor& p, const BlocoEstereo& b) {
    const float tf = static_cast<float>(b.taxa);
    dsp::comprimir_sem_chave(s.l, p, tf, b.l);
    dsp::comprimir_sem_chave(s.r, p, tf, b.r);
  }
  static void sair(EfeitoComp& s, const dsp::ParametrosDoCompressor& p, const BlocoMono& b) {
    dsp::comprimir_sem_chave(s.l, p, b.taxa, b.m);
  }
  static void preparar(EfeitoComp&, const plano::CompDoPlano&, std::uint32_t) {}
  // The larger channel value stands for the stage: 2 on the left and 5 on the right read as 5.
  static float reducao(const EfeitoComp& s) { return std::max(s.l.reducao_db, s.r.reducao_db); }
};

}  // namespace qz::motor
