/*
 * Compile-time tables that drive the generic reader in leitura.hpp; nothing here runs by itself.
 * Specialising Descricao or DescricaoDaUniao makes a type satisfy RegistroDoPlano or UniaoDoPlano,
 * and that selects its Leitura. The reader then follows each member pointer to the field's own
 * type, so reading a plan or set list descends through these tables level by level. A
 * specialisation must be visible before the reader is instantiated for its type. Keys that match
 * no table entry are ignored in the object form, while surplus array elements are refused.
 */
#pragma once
// Field tables of every record of the plan, the set list and the band fade: keys in the
// order of the array form, and which fields keep their default when left out (see the
// member initialisers in the public headers). Optional fields are none when left out.
#include "leitura.hpp"
#include "qz-studio-motor/plano/plano.hpp"
#include "qz-studio-motor/plano/roteiro.hpp"

namespace qz::plano::leitura {

using json::campo;
using json::campo_com_padrao;

// The stage records' own tables are in their headers (qz-studio-motor/etapas).

template <>
struct DescricaoDaUniao<EtapaDoPlano> {
  static constexpr std::string_view nome = "EtapaDoPlano";
  // The reader default-constructs the union and then assigns the chosen alternative through this
  // pointer, so it must point at the variant itself.
  static constexpr auto membro = &EtapaDoPlano::conteudo;
  // Position i selects the variant's alternative i. A static_assert in the reader compares only
  // the number of texts, not their order.
  static constexpr auto tipos = TEXTOS_DOS_TIPOS_DE_ETAPA;
};

// ---- the plan's upper levels ----

template <>
struct Descricao<SaidaDaFaixa::Master> {
  static constexpr std::string_view nome = "SaidaDaFaixa::Master";
  // With no fields, the tag is the whole value: {"tipo":"master"} or ["master"]. A second array
  // element is refused.
  static constexpr auto campos = std::tuple();
};
template <>
struct Descricao<SaidaDaFaixa::Direta> {
  static constexpr std::string_view nome = "SaidaDaFaixa::Direta";
  static constexpr auto campos = std::tuple(campo("canal", &SaidaDaFaixa::Direta::canal));
};
// Shares the key "canal" with Direta; the tag is resolved before any field is read, so the fields
// never decide the alternative.
template <>
struct Descricao<SaidaDaFaixa::Estereo> {
  static constexpr std::string_view nome = "SaidaDaFaixa::Estereo";
  static constexpr auto campos = std::tuple(campo("canal", &SaidaDaFaixa::Estereo::canal));
};
template <>
struct Descricao<SaidaDaFaixa::Bus> {
  static constexpr std::string_view nome = "SaidaDaFaixa::Bus";
  static constexpr auto campos = std::tuple(campo("id", &SaidaDaFaixa::Bus::id));
};
template <>
struct DescricaoDaUniao<SaidaDaFaixa> {
  static constexpr std::string_view nome = "SaidaDaFaixa";
  // In the object form the alternative's fields are read from the same object as the tag, with the
  // key "tipo" skipped. No alternative can therefore have a field of that name.
  static constexpr auto membro = &SaidaDaFaixa::destino;
  static constexpr std::array<std::string_view, 4> tipos{"master", "direta", "estereo", "bus"};
};

template <>
struct Descricao<Regiao> {
  using R = Regiao;
  static constexpr std::string_view nome = "Regiao";
  // The four fields with defaults come last, so an array of eight elements is enough. To give
  // "ate_loop" by position, the three before it must be present too. A new field belongs at the
  // end, with a default; anywhere else it shifts the meaning of existing arrays.
  static constexpr auto campos = std::tuple(
      campo("id", &R::id), campo("arquivo", &R::arquivo), campo("inicio", &R::inicio),
      campo("offset", &R::offset), campo("duracao", &R::duracao), campo("fade_in", &R::fade_in),
      campo("fade_out", &R::fade_out), campo("ganho_db", &R::ganho_db),
      campo_com_padrao("curva_in", &R::curva_in), campo_com_padrao("curva_out", &R::curva_out),
      campo_com_padrao("normalizar_db", &R::normalizar_db),
      campo_com_padrao("ate_loop", &R::ate_loop));
};

template <>
struct Descricao<SendDoPlano> {
  using R = SendDoPlano;
  static constexpr std::string_view nome = "SendDoPlano";
  // A default stands in only for a missing value; a null written for "pre" goes to the field's own
  // reader.
  static constexpr auto campos = std::tuple(campo("bus", &R::bus), campo("nivel_db", &R::nivel_db),
                                            campo_com_padrao("pre", &R::pre));
};

template <>
struct Descricao<ProcessamentoDaFaixa> {
  using R = ProcessamentoDaFaixa;
  static constexpr std::string_view nome = "ProcessamentoDaFaixa";
  // In the array form the defaults of "inverter" and "eq" help little: "gate" is the third
  // position, so both must be written before it. By key, either can be left out alone.
  static constexpr auto campos = std::tuple(
      campo_com_padrao("inverter", &R::inverter), campo_com_padrao("eq", &R::eq),
      campo("gate", &R::gate), campo("comp", &R::comp), campo_com_padrao("cadeia", &R::cadeia));
};

template <>
struct Descricao<FaixaDoPlano> {
  using R = FaixaDoPlano;
  static constexpr std::string_view nome = "FaixaDoPlano";
  // "nome" and "sends" can be left out by key, but an array that reaches "processamento" must hold
  // a value for both.
  static constexpr auto campos = std::tuple(
      campo("id", &R::id), campo_com_padrao("nome", &R::nome), campo("mudo", &R::mudo),
      campo("solo", &R::solo), campo("volume_db", &R::volume_db), campo("pan", &R::pan),
      campo("saida", &R::saida), campo("regioes", &R::regioes),
      campo_com_padrao("sends", &R::sends), campo("processamento", &R::processamento),
      campo("monitor", &R::monitor));
};

template <>
struct Descricao<MasterDoPlano> {
  using R = MasterDoPlano;
  static constexpr std::string_view nome = "MasterDoPlano";
  static constexpr auto campos = std::tuple(
      campo("volume_db", &R::volume_db), campo("saida_l", &R::saida_l),
      campo("saida_r", &R::saida_r), campo_com_padrao("cadeia", &R::cadeia),
      campo_com_padrao("mudo", &R::mudo));
};

template <>
struct Descricao<BusDoPlano> {
  using R = BusDoPlano;
  static constexpr std::string_view nome = "BusDoPlano";
  // "saida" follows three defaulted fields before it in the table besides "nome", so only the
  // object form can skip them and still give it.
  static constexpr auto campos = std::tuple(
      campo("id", &R::id), campo_com_padrao("nome", &R::nome), campo_com_padrao("mudo", &R::mudo),
      campo_com_padrao("solo", &R::solo), campo("volume_db", &R::volume_db),
      campo_com_padrao("pan", &R::pan), campo("saida", &R::saida),
      campo_com_padrao("cadeia", &R::cadeia));
};

// ---- click, analysis and folder meters ----

template <>
struct Descricao<TrechoDeTempo> {
  using R = TrechoDeTempo;
  static constexpr std::string_view nome = "TrechoDeTempo";
  static constexpr auto campos =
      std::tuple(campo("inicio", &R::inicio), campo("bpm", &R::bpm), campo("tempos", &R::tempos));
};

template <>
struct Descricao<Clique> {
  using R = Clique;
  static constexpr std::string_view nome = "Clique";
  static constexpr auto campos = std::tuple(campo("trechos", &R::trechos),
                                            campo("volume_db", &R::volume_db),
                                            campo("canais", &R::canais));
};

template <>
struct Descricao<AnaliseDoPlano> {
  using R = AnaliseDoPlano;
  static constexpr std::string_view nome = "AnaliseDoPlano";
  static constexpr auto campos = std::tuple(campo("dono", &R::dono), campo("posicao", &R::posicao),
                                            campo_com_padrao("ativo", &R::ativo));
};

template <>
struct Descricao<MedidorDePasta> {
  using R = MedidorDePasta;
  static constexpr std::string_view nome = "MedidorDePasta";
  static constexpr auto campos =
      std::tuple(campo("id", &R::id), campo_com_padrao("faixas", &R::faixas));
};

template <>
struct Descricao<Plano> {
  using R = Plano;
  static constexpr std::string_view nome = "Plano";
  // Fields are read in this order, whatever the order of the JSON keys, and the first refusal at
  // any depth ends the read of the whole plan.
  static constexpr auto campos = std::tuple(
      campo("taxa", &R::taxa), campo("faixas", &R::faixas), campo("master", &R::master),
      campo("clique", &R::clique), campo_com_padrao("buses", &R::buses),
      campo("analise", &R::analise), campo_com_padrao("medidores_de_pasta", &R::medidores_de_pasta));
};

// ---- set list and band fade: every field required ----

template <>
struct Descricao<AcaoDoRoteiro::Nada> {
  static constexpr std::string_view nome = "AcaoDoRoteiro::Nada";
  static constexpr auto campos = std::tuple();
};
template <>
struct Descricao<AcaoDoRoteiro::Pular> {
  using R = AcaoDoRoteiro::Pular;
  static constexpr std::string_view nome = "AcaoDoRoteiro::Pular";
  // The tag is removed before positions are counted: ["pular", 480, 960] gives em = 480 and para =
  // 960.
  static constexpr auto campos = std::tuple(campo("em", &R::em), campo("para", &R::para));
};
template <>
struct Descricao<AcaoDoRoteiro::Cruzar> {
  using R = AcaoDoRoteiro::Cruzar;
  static constexpr std::string_view nome = "AcaoDoRoteiro::Cruzar";
  // All three are plain 64-bit counts, so a changed order here would still compile and read arrays
  // into the wrong members.
  static constexpr auto campos =
      std::tuple(campo("em", &R::em), campo("para", &R::para), campo("quadros", &R::quadros));
};
template <>
struct Descricao<AcaoDoRoteiro::Parar> {
  static constexpr std::string_view nome = "AcaoDoRoteiro::Parar";
  static constexpr auto campos = std::tuple(campo("em", &AcaoDoRoteiro::Parar::em));
};
template <>
struct DescricaoDaUniao<AcaoDoRoteiro> {
  static constexpr std::string_view nome = "AcaoDoRoteiro";
  static constexpr auto membro = &AcaoDoRoteiro::acao;
  // Must follow the variant's order. If "pular" and "cruzar" traded places, {"tipo":"cruzar", ...}
  // would be read as a Pular and its "quadros" silently dropped.
  static constexpr std::array<std::string_view, 4> tipos{"nada", "pular", "cruzar", "parar"};
};

template <>
struct Descricao<PassoDoRoteiro> {
  static constexpr std::string_view nome = "PassoDoRoteiro";
  // "depois" is read as a tagged union, so [0, ["parar", 96000]] is a complete step: part 0, then
  // stop at frame 96000.
  static constexpr auto campos =
      std::tuple(campo("parte", &PassoDoRoteiro::parte), campo("depois", &PassoDoRoteiro::depois));
};

template <>
struct Descricao<MusicaDoRoteiro> {
  using R = MusicaDoRoteiro;
  static constexpr std::string_view nome = "MusicaDoRoteiro";
  // The member initialisers do not make a field optional; only campo_com_padrao does. A song
  // without steps must still carry "passos": []. Each entry of "partes" is an array of exactly two
  // numbers, as in [[0, 48000], [48000, 96000]].
  static constexpr auto campos = std::tuple(
      campo("id", &R::id), campo("inicio", &R::inicio), campo("fim", &R::fim),
      campo("partes", &R::partes), campo("passos", &R::passos));
};

template <>
struct Descricao<Roteiro> {
  static constexpr std::string_view nome = "Roteiro";
  // In the array form the outer array is the record and its one element the list of songs: [[]] is
  // an empty set list, [] is refused.
  static constexpr auto campos = std::tuple(campo("musicas", &Roteiro::musicas));
};

template <>
struct Descricao<FadeDaBanda> {
  using R = FadeDaBanda;
  static constexpr std::string_view nome = "FadeDaBanda";
  // The length comes before the range: [true, 48000, 96000, 144000] is a descending fade with
  // quadros = 48000, de = 96000 and ate = 144000.
  static constexpr auto campos = std::tuple(campo("desce", &R::desce), campo("quadros", &R::quadros),
                                            campo("de", &R::de), campo("ate", &R::ate));
};

}  // namespace qz::plano::leitura
