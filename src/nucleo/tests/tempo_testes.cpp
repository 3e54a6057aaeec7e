// Liveness, reconnect waits, the read queue, the pump and the gate, on explicit instants.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "nucleo/bomba.hpp"
#include "nucleo/leitor.hpp"
#include "nucleo/porteiro.hpp"
#include "qz-comum/json.hpp"

namespace qz::nucleo {
namespace {

using namespace std::chrono_literals;
using T = MotivoDoFechamento::Tipo;
// Only offsets from these two origins count. Steady time and wall time are passed separately, so a
// test can move one without the other.
const Instante T0 = Instante{} + 100h;
const Relogio::Parede P0 = Relogio::Parede{} + std::chrono::hours(490000);

TEST(Vida, RegrasDeSilencio) {
  const auto d = prazos_do_nucleo(300ms);
  // Nothing heard, keep-alives on time: Regra 2 once the silence passes 3 s.
  auto r = iniciar_vida(d, T0, P0);
  // The check comes before the refresh, so from the second pass on it sees a keep-alive exactly 1
  // s old, inside the 2 s the silence rules tolerate.
  for (int s = 0; s <= 3; ++s) {
    EXPECT_FALSE(checar_vida(r, T0 + s * 1s, P0 + s * 1s));
    r.ultimo_ka = T0 + s * 1s;
  }
  // The last keep-alive was recorded at 3 s and is 1 ms old here, so Regra 2 may judge the 3001 ms
  // of silence.
  EXPECT_EQ(checar_vida(r, T0 + 3001ms, P0 + 3001ms), MotivoDoFechamento::por_regra(2));
  // Heard once: Regra 0 after more than 6 s.
  r = iniciar_vida(d, T0, P0);
  r.recebeu = true;
  // The pass at s = 6 checks exactly 6 s of silence, which is still allowed; the limit is crossed
  // only by the extra millisecond below.
  for (int s = 1; s <= 6; ++s) {
    r.ultimo_ka = T0 + s * 1s;
    EXPECT_FALSE(checar_vida(r, T0 + s * 1s, P0 + s * 1s));
  }
  EXPECT_EQ(checar_vida(r, T0 + 6001ms, P0 + 6001ms), MotivoDoFechamento::por_regra(0));
  // Keep-alives stopped for more than 2 s: no silence rule.
  r = iniciar_vida(d, T0, P0);
  r.ultimo_ka = T0;
  // One check per second keeps the gap between checks short, so Regra 1 stays out of it. By the
  // time silence passes 3 s the keep-alive is over 2 s old, and even 10 s of silence closes
  // nothing.
  for (int s = 1; s <= 10; ++s) EXPECT_FALSE(checar_vida(r, T0 + s * 1s, P0 + s * 1s));
}

TEST(Vida, SaltosDoRelogio) {
  const auto d = prazos_do_nucleo(300ms);
  auto r = iniciar_vida(d, T0, P0);
  r.recebeu = true;
  // A frame 1 s before the check rules out silence as the cause, leaving the 60 s without a check
  // as what closes the link.
  r.ultimo_quadro = T0 + 59s;
  EXPECT_EQ(checar_vida(r, T0 + 60s, P0 + 60s), MotivoDoFechamento::por_regra(1));  // slept a minute
  r = iniciar_vida(d, T0, P0);
  EXPECT_FALSE(checar_vida(r, T0 + 1s, P0 - 1h));                                 // wall clock set back
  // Steady time moved only 1 s since the previous check, so the wall clock alone triggers this: it
  // is 10 s past the start and more than an hour past the last value seen.
  EXPECT_EQ(checar_vida(r, T0 + 2s, P0 + 10s), MotivoDoFechamento::por_regra(1));  // wall clock jumped
  r = iniciar_vida(d, T0, P0);
  // Silence is past 3 s here as well, but no keep-alive was recorded within the last 2 s, so Regra
  // 2 does not fire either.
  EXPECT_FALSE(checar_vida(r, T0 + 5100ms, P0 + 5100ms));  // exactly D4 is not longer than D4
}

TEST(Vida, EsperaParaReligar) {
  const auto d = prazos_do_nucleo(300ms);
  struct Caso {
    MotivoDoFechamento m;
    std::uint32_t n;
    Duracao espera;
  };
  // Three patterns. Cheia1013 and AtualizarApp wait a flat 3 s whatever the count. SemVez and
  // RecusaPorPendentes wait 400 ms doubled n times, up to 3200 ms: n = 2 gives 1600 ms. Ordinary
  // closes and rules wait 500 ms doubled n - 1 times, up to 8 s: n = 4 gives 4 s. A count of 50
  // must stay at the cap and not overflow the doubling.
  for (const auto& c : std::vector<Caso>{
           {MotivoDoFechamento::de(T::Cheia1013), 0, 3s},      {MotivoDoFechamento::de(T::AtualizarApp), 7, 3s},
           {MotivoDoFechamento::de(T::SemVez), 0, 400ms},      {MotivoDoFechamento::de(T::SemVez), 2, 1600ms},
           {MotivoDoFechamento::de(T::RecusaPorPendentes), 3, 3200ms}, {MotivoDoFechamento::de(T::SemVez), 9, 3200ms},
           {MotivoDoFechamento::de(T::PorNos), 0, 0s},         {MotivoDoFechamento::close_com(1000), 1, 500ms},
           {MotivoDoFechamento::close_com(1000), 2, 1s},       {MotivoDoFechamento::close_com(1000), 4, 4s},
           {MotivoDoFechamento::close_com(1000), 5, 8s},       {MotivoDoFechamento::por_regra(0), 50, 8s}})
    EXPECT_EQ(espera_para_religar(d, c.m, c.n), c.espera) << texto_de_depuracao(c.m) << " " << c.n;
}

TEST(Transporte, MotivosDoFim) {
  SlotDoMotivo slot;
  // The first reason recorded wins: a later one must not hide what really ended the link.
  slot.registrar(MotivoDoFechamento::de(T::Mudo));
  slot.registrar(MotivoDoFechamento::de(T::SemVez));
  EXPECT_EQ(slot.ler(), MotivoDoFechamento::de(T::Mudo));
  // A close without a code and code 1005 mean the same; 1008 and 1013 have kinds of their own, and
  // the other codes listed are kept as they came.
  for (auto [codigo, motivo] : std::vector<std::pair<std::optional<std::uint16_t>, MotivoDoFechamento>>{
           {std::nullopt, MotivoDoFechamento::de(T::CloseSemCodigo)}, {1005, MotivoDoFechamento::de(T::CloseSemCodigo)},
           {1008, MotivoDoFechamento::de(T::Handshake1008)}, {1013, MotivoDoFechamento::de(T::Cheia1013)},
           {1000, MotivoDoFechamento::close_com(1000)}, {4001, MotivoDoFechamento::close_com(4001)}})
    EXPECT_EQ(motivo_do_close(codigo), motivo);
  const auto erro = MotivoDoFechamento::erro("x");
  // A generic error soon after the start is read as a refusal: 200 ms counts as early, 600 ms does
  // not. A reason that is already specific passes unchanged, even at zero elapsed time.
  EXPECT_EQ(motivo_precoce(erro, T0, T0 + 200ms), MotivoDoFechamento::de(T::RecusaPorPendentes));
  EXPECT_EQ(motivo_precoce(erro, T0, T0 + 600ms), erro);
  EXPECT_EQ(motivo_precoce(MotivoDoFechamento::de(T::Handshake1008), T0, T0), MotivoDoFechamento::de(T::Handshake1008));
  EXPECT_EQ(texto_do_erro(PrazoEsgotado{}), "deadline has elapsed");
}

TEST(Transporte, ReceberComPrazo) {
  // Built with true, this clock lets waits pass at once, so the 10 ms time-outs cost no real time.
  // It is a local, so it must be uninstalled before the test returns.
  RelogioVirtual r(true);
  instalar_relogio(&r);
  auto sinal = std::make_shared<Sinal>();
  auto fila = std::make_shared<FilaDoTransporte>(sinal);
  SlotDoMotivo slot;
  {
    // The sender lives in this block because its destruction, with no call to fim, is what ends
    // the queue.
    RemetenteDoTransporte rem(fila);
    rem.quadro(quadro_ola());
    EXPECT_TRUE(std::holds_alternative<Bytes>(receber_com_prazo(*fila, 10ms, slot)));
    EXPECT_TRUE(std::holds_alternative<TempoEsgotado>(receber_com_prazo(*fila, 10ms, slot)));
  }  // the transport ended without a reason
  // Read twice to show that an ended queue keeps giving its reason and does not fall back to a
  // time-out.
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(std::get<MotivoDoFechamento>(receber_com_prazo(*fila, 10ms, slot)), MotivoDoFechamento::de(T::LeituraAcabou));
  auto outra = std::make_shared<FilaDoTransporte>(sinal);
  SlotDoMotivo s2;
  RemetenteDoTransporte rem(outra);
  rem.fim(MotivoDoFechamento::close_com(1001));
  rem.quadro(quadro_ola());  // nothing follows an end
  EXPECT_EQ(std::get<MotivoDoFechamento>(receber_com_prazo(*outra, 10ms, s2)), MotivoDoFechamento::close_com(1001));
  // The second read would return the frame if the queue had accepted it after the end.
  EXPECT_EQ(std::get<MotivoDoFechamento>(receber_com_prazo(*outra, 10ms, s2)), MotivoDoFechamento::close_com(1001));
  instalar_relogio(nullptr);
}

// Builds n consecutive ids starting at de: seq(100, 60) is 100 to 159.
std::vector<std::uint16_t> seq(std::uint16_t de, std::uint16_t n) {
  std::vector<std::uint16_t> v;
  for (std::uint16_t i = 0; i < n; ++i) v.push_back(de + i);
  return v;
}

TEST(FilaDeLeitura, LotesSemRepetidos) {
  FilaDeLeitura f;
  // A batch holds at most 60 ids, so 150 split into 60, 60 and 30.
  enfileirar_leituras(f, seq(0, 150));
  ASSERT_EQ(f.pendentes.size(), 3u);
  EXPECT_EQ(f.pendentes[2].ids.size(), 30u);
  // 5 and 149 are already pending and 200 appears twice, so one id is left. It gets a batch of its
  // own even though the last batch has room.
  enfileirar_leituras(f, std::vector<std::uint16_t>{5, 200, 200, 149});
  ASSERT_EQ(f.pendentes.size(), 4u);
  EXPECT_EQ(f.pendentes[3].ids, (std::vector<std::uint16_t>{200}));
  despachar_leituras(f, T0);
  enfileirar_leituras(f, std::vector<std::uint16_t>{0});
  EXPECT_EQ(f.pendentes.size(), 3u);
}

TEST(FilaDeLeitura, LoteSemRespostaDesistidoNoTerceiroEnvio) {
  FilaDeLeitura f;
  enfileirar_leituras(f, seq(100, 60));
  enfileirar_leituras(f, seq(500, 2));
  std::vector<Duracao> envios;
  std::vector<std::vector<std::uint16_t>> desistidos;
  for (Duracao t = 0ms; t <= 1000ms; t += 10ms) {
    // Expiry runs before dispatch, so a batch that times out goes back to the queue and is sent
    // again within the same step. That is why the sends fall exactly on 250 ms and 500 ms.
    auto d = expirar_leituras(f, T0 + t);
    desistidos.insert(desistidos.end(), d.begin(), d.end());
    // The batches are told apart by their first id, 100 or 500; only the sends of the long one are
    // timed.
    for (const auto& ids : despachar_leituras(f, T0 + t))
      if (ids.front() == 100) envios.push_back(t);
  }
  EXPECT_EQ(envios, (std::vector<Duracao>{0ms, 250ms, 500ms}));
  ASSERT_GE(desistidos.size(), 1u);
  EXPECT_EQ(desistidos[0], seq(100, 60));
}

TEST(FilaDeLeitura, CasarRespostas) {
  FilaDeLeitura f;
  f.maximo_em_voo = 3;
  enfileirar_leituras(f, std::vector<std::uint16_t>{7, 8});
  despachar_leituras(f, T0);
  // One id out of two is not enough to match a reply to its batch; three out of five, below, is.
  EXPECT_FALSE(casar_resposta(f, std::vector<Par>{{7, 1}}));
  FilaDeLeitura g;
  g.pendentes.push_back({seq(10, 5), 0});
  despachar_leituras(g, T0);
  EXPECT_TRUE(casar_resposta(g, std::vector<Par>{{10, 1}, {12, 1}, {14, 1}}));
  // Requeued batches go before the ones already pending.
  FilaDeLeitura h;
  h.pendentes.push_back({{1}, 0});
  despachar_leituras(h, T0);
  h.pendentes.push_back({{2}, 0});
  // Exactly 250 ms after the send already counts as expired.
  expirar_leituras(h, T0 + 250ms);
  EXPECT_EQ(h.pendentes.front().ids, (std::vector<std::uint16_t>{1}));
  despachar_leituras(h, T0 + 250ms);
  devolver_leituras(h);
  // Handing a batch back keeps its count of sends, here two, so being returned does not earn it
  // extra attempts.
  EXPECT_EQ(h.pendentes.front().envios, 2u);
}

// Dereferences the result, so it is only for JSON that must parse; refused input goes through
// json::ler directly.
LeituraDaBomba leitura(json::Json j) { return *json::ler<LeituraDaBomba>(j); }

TEST(Bomba, Conversao) {
  using json::Json;
  // With no ids and no opcode there is nothing to ask for, so no entry is made. An opcode alone is
  // enough, and ids is then left unset.
  EXPECT_FALSE(converter_leitura(leitura({{"pacote", {1}}, {"intervaloMs", 10}, {"params", Json::array()}}), 1));
  auto op = converter_leitura(leitura({{"pacote", {1}}, {"intervaloMs", 10}, {"params", Json::array()}, {"opcode", 70}}), 1);
  ASSERT_TRUE(op);
  EXPECT_FALSE(op->ids);
  EXPECT_EQ(op->opcode, 70);
  // Repeated ids collapse, since the entry keeps them as a set.
  auto ambos = converter_leitura(leitura({{"pacote", {1}}, {"intervaloMs", 0}, {"params", {3, 3}}, {"opcode", 9}}), 1);
  EXPECT_EQ(ambos->ids->size(), 1u);
  // The interval is rounded to the nearest multiple of 19 ms, never below one step: 28 / 19 is
  // 1.47 and gives 19 ms, 29 / 19 is 1.53 and gives 38 ms, 1000 / 19 is 52.6 and gives 53 steps,
  // 1007 ms.
  for (auto [ms, passo] : std::vector<std::pair<int, Duracao>>{{0, 19ms}, {9, 19ms}, {28, 19ms}, {29, 38ms}, {100, 95ms}, {1000, 1007ms}})
    EXPECT_EQ(converter_leitura(leitura({{"pacote", {1}}, {"intervaloMs", ms}, {"opcode", 6}}), 1)->intervalo, passo) << ms;
  // A scale needs its low end below its high end. A bad one still yields an entry, only with
  // escala_valida unset.
  for (auto [lo, hi, valida] : std::vector<std::tuple<double, double, bool>>{{5, 5, false}, {10, 0, false}, {0, 255, true}})
    EXPECT_EQ(converter_leitura(leitura({{"pacote", {1}}, {"intervaloMs", 1}, {"opcode", 6}, {"escala", {lo, hi}}}), 1)
                  ->escala_valida, valida);
  // Refused lists: wrong types, lengths, repeated keys.
  for (const char* texto : {R"({"pacote":[256],"intervaloMs":1})", R"({"pacote":[1],"intervaloMs":-1})",
                            R"({"pacote":[1],"intervaloMs":1.5})", R"({"pacote":[1]})",
                            R"({"pacote":[1],"intervaloMs":1,"escala":[1,2,3]})",
                            R"({"pacote":[1],"intervaloMs":1,"x":1,"x":2})",
                            R"({"pacote":[1],"intervaloMs":1,"contexto":["a",1,2]})"})
    EXPECT_FALSE(json::ler<LeituraDaBomba>(*json::analisar(texto))) << texto;
  // An unknown key is tolerated, whereas the list above refuses the same kind of key when it is
  // repeated.
  EXPECT_TRUE(json::ler<LeituraDaBomba>(*json::analisar(R"({"pacote":[1],"intervaloMs":1,"contexto":["fw"],"y":0})")));
}

// The id set and the request frame come from the same list and must stay in step, because replies
// are matched against the set. The list must be one that quadro_de_ids can frame, as its result is
// dereferenced.
EntradaDaBomba entrada_por_ids(std::vector<std::uint16_t> ids, Duracao intervalo, bool espera) {
  EntradaDaBomba e;
  e.ids = std::set<std::uint16_t>(ids.begin(), ids.end());
  e.intervalo = intervalo;
  e.espera = espera;
  e.quadro = *quadro_de_ids(ids);
  return e;
}

TEST(Bomba, EsperaComRecuoExponencial) {
  EstadoDaBomba b;
  instalar_bomba(b, {entrada_por_ids({1}, 19ms, true)}, 100ms, 20ms, 1, T0);
  std::vector<Duracao> envios;
  // The eight gaps checked below add up to 95.5 s plus less than 19 ms each, so 100 s holds the
  // nine sends they need.
  for (Duracao t = 0ms; t <= 100s; t += 1ms)
    if (!agendar_leituras(b, T0 + t).empty()) envios.push_back(t);
  ASSERT_GE(envios.size(), 9u);
  // Each unanswered send doubles the wait, from 500 ms up to a cap of 32 s. A send may come late
  // by less than one 19 ms interval.
  const std::vector<Duracao> limites{500ms, 1s, 2s, 4s, 8s, 16s, 32s, 32s};
  for (std::size_t i = 0; i < limites.size(); ++i) {
    const Duracao passo = envios[i + 1] - envios[i];
    EXPECT_GE(passo, limites[i]) << i;
    EXPECT_LT(passo, limites[i] + 19ms) << i;
  }
  // A reply resets the misses: the next send follows the interval again.
  const Instante depois = T0 + 100s;
  EXPECT_TRUE(receber_na_bomba(b, *montar_quadro(TIPO_LEITURA, pares_em_bytes(std::vector<Par>{{1, 5}})), depois));
  std::size_t enviados = 0;
  // The last send was about 95.5 s in and its wait was 32 s, so a send within these 100 ms can
  // only come from the reset.
  for (Duracao t = 0ms; t < 100ms; t += 1ms) enviados += agendar_leituras(b, depois + t).size();
  EXPECT_GE(enviados, 1u);
}

TEST(Bomba, RecebimentoEntregaESemSinal) {
  EstadoDaBomba b;
  EntradaDaBomba medidor;
  medidor.opcode = TIPO_MEDIDORES;
  medidor.escala_valida = true;
  medidor.lo = 0;
  medidor.hi = 255;
  medidor.intervalo = 38ms;
  instalar_bomba(b, {entrada_por_ids({1, 2}, 38ms, false), entrada_por_ids({1, 2, 3}, 38ms, false), medidor}, 100ms,
                 20ms, 1, T0);
  const auto resposta = [](std::vector<Par> p) { return *montar_quadro(TIPO_LEITURA, pares_em_bytes(p)); };
  // The reply is credited to the first entry, although the second set holds both ids too; the
  // second therefore stays unanswered for the semSinal check below.
  EXPECT_TRUE(receber_na_bomba(b, resposta({{1, 1}, {2, 2}}), T0));
  EXPECT_FALSE(receber_na_bomba(b, resposta({{9, 1}}), T0));  // no set holds 9 and no opcode 6
  // Two leading bytes, then 31 values of 0, 8, 16 and so on. The leading bytes are not values: rta
  // has 31 items and rta[1] is 8 / 255.
  Bytes medidores{0x00, 0x1F};
  for (int i = 0; i < 31; ++i) medidores.push_back(static_cast<std::uint8_t>(i * 8));
  EXPECT_TRUE(receber_na_bomba(b, *montar_quadro(TIPO_MEDIDORES, medidores), T0));
  // Deliveries are 100 ms apart: 99 ms after installing is too soon.
  EXPECT_FALSE(tique_da_bomba(b, T0 + 99ms));
  auto r = tique_da_bomba(b, T0 + 100ms);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["type"], "Pump");
  EXPECT_EQ((*r)["data"].size(), 1u);
  EXPECT_EQ((*r)["rta"].size(), 31u);
  EXPECT_DOUBLE_EQ((*r)["rta"][1].get<double>(), 8.0 / 255.0);
  EXPECT_FALSE(r->contains("semSinal"));
  EXPECT_EQ(json::escrever(*r).substr(0, 8), "{\"data\":");
  // The second id-set entry never answered: no signal, reported once.
  auto s = tique_da_bomba(b, T0 + 700ms);
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)["semSinal"], true);
  EXPECT_FALSE(tique_da_bomba(b, T0 + 800ms));
  // Installing again hands over what was collected.
  receber_na_bomba(b, resposta({{1, 1}}), T0 + 810ms);
  // The pair arrived at 810 ms, before the next delivery was due, so it would be lost if
  // installing did not return it.
  auto antes = instalar_bomba(b, {}, 100ms, 20ms, 1, T0 + 820ms);
  ASSERT_TRUE(antes);
  EXPECT_EQ((*antes)["data"].size(), 1u);
  // Nothing was collected since the last install, so stopping has nothing to hand over.
  EXPECT_TRUE(parar_bomba(b) == std::nullopt);
  EXPECT_FALSE(receber_na_bomba(b, resposta({{1, 1}}), T0 + 900ms));
}

TEST(Bomba, Escala) {
  std::vector<double> v;
  // Values are mapped from 5..15 to 0..1 and clamped: 10 gives (10 - 5) / 10 = 0.5, while 0 falls
  // to 0 and 20 stops at 1.
  escalar_medidores(v, Bytes{0, 5, 10, 20}, 5, 15);
  EXPECT_EQ(v, (std::vector<double>{0.0, 0.0, 0.5, 1.0}));
}

// Reservations outlive a test, so each test takes its own last byte; reusing one would bring in
// another test's grants.
rede::EnderecoDeSocket endereco(std::uint8_t ultimo, std::uint16_t porta = 8088) { return {rede::ipv4(10, 9, 8, ultimo), porta}; }

bool concedida(const std::variant<ReservaDeEndereco, Duracao>& r) { return std::holds_alternative<ReservaDeEndereco>(r); }
Duracao espera(const std::variant<ReservaDeEndereco, Duracao>& r) { return std::get<Duracao>(r); }

TEST(Porteiro, LimitesPorClasse) {
  const auto e = endereco(1);
  auto a = reservar_endereco(e, 1, T0);
  ASSERT_TRUE(concedida(a));
  // Class 1 admits one holder at a time and class 0 two. A refusal carries the time to wait before
  // asking again.
  EXPECT_EQ(espera(reservar_endereco(e, 1, T0)), 15ms);
  auto b = reservar_endereco(e, 0, T0);  // the other class counts apart
  auto c = reservar_endereco(e, 0, T0);
  EXPECT_TRUE(concedida(b) && concedida(c));
  EXPECT_EQ(espera(reservar_endereco(e, 0, T0)), 15ms);
  soltar_reserva(std::get<ReservaDeEndereco>(a));
  soltar_reserva(std::get<ReservaDeEndereco>(a));  // twice: once
  EXPECT_TRUE(concedida(reservar_endereco(e, 1, T0 + 1s)));
  // Loopback is never gated.
  rede::EnderecoDeSocket lo{rede::ipv4(127, 0, 0, 1), 8088};
  std::vector<ReservaDeEndereco> muitas;
  for (int i = 0; i < 10; ++i) {
    auto r = reservar_endereco(lo, 1, T0);
    ASSERT_TRUE(concedida(r));
    // A loopback grant is an empty reservation, so it takes no place in the table.
    EXPECT_TRUE(std::get<ReservaDeEndereco>(r).vazia());
  }
  EXPECT_TRUE(concedida(reservar_endereco({*rede::ler_ip("::1"), 8088}, 1, T0)));
}

TEST(Porteiro, RitmoDepoisDeQuatro) {
  const auto e = endereco(2);
  for (int i = 0; i < 4; ++i) {
    auto r = reservar_endereco(e, 0, T0 + i * 10ms);
    ASSERT_TRUE(concedida(r));
  }  // each released when dropped
  const Instante novissima = T0 + 30ms;
  // After four recent grants the next must come 500 ms after the newest: 200 ms have passed, so
  // 300 ms remain.
  EXPECT_EQ(espera(reservar_endereco(e, 0, novissima + 200ms)), 300ms);
  EXPECT_TRUE(concedida(reservar_endereco(e, 0, novissima + 600ms)));
  // Three recent grants only: at once.
  const auto f = endereco(3);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(concedida(reservar_endereco(f, 0, T0)));
  EXPECT_TRUE(concedida(reservar_endereco(f, 0, T0)));
  // A grant exactly 3 s old still counts; 1 ns older does not.
  for (auto [fim, espera_esperada] : std::vector<std::pair<Duracao, Duracao>>{{3s, 400ms}, {3s + 1ns, 0ms}}) {
    // 5 and 6 belong to the tests below, hence 4 and 7.
    const auto g = endereco(static_cast<std::uint8_t>(fim == 3s ? 4 : 7));
    for (Duracao t : {0ms, 2700ms, 2800ms, 2900ms}) ASSERT_TRUE(concedida(reservar_endereco(g, 1, T0 + t)));
    auto r = reservar_endereco(g, 1, T0 + fim);
    if (espera_esperada == 0ms) EXPECT_TRUE(concedida(r));
    else EXPECT_EQ(espera(r), espera_esperada);
  }
}

TEST(Porteiro, ConcorrenciaNuncaPassaDoLimite) {
  const auto e = endereco(5);
  std::atomic<int> dentro{0}, maximo{0}, concedidas{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t)
    ts.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        // Rounds lie 1000 s apart, far beyond the 3 s window, so a thread's earlier rounds do not
        // slow its later ones.
        auto r = reservar_endereco(e, 0, Instante{} + std::chrono::seconds(1000 * (i + 1)));
        if (!concedida(r)) continue;
        const int n = ++dentro;
        int m = maximo.load();
        // Raises the maximum to n. A failed exchange reloads m, so the loop ends once another
        // thread has stored a value at least as large.
        while (n > m && !maximo.compare_exchange_weak(m, n)) {
        }
        ++concedidas;
        std::this_thread::yield();
        // Must come before r is destroyed at the end of the pass: if the place were freed first,
        // another thread could enter and the count would show three.
        --dentro;
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_LE(maximo.load(), 2);
  // Without a single grant the limit check above would pass without proving anything.
  EXPECT_GT(concedidas.load(), 0);
}

TEST(Porteiro, ConectarComPrazoNoRelogioVirtual) {
  RelogioVirtual r(true);
  instalar_relogio(&r);
  const auto e = endereco(6);
  // Kept alive to the end: it holds the single class 1 place, which makes both later calls fail.
  auto dono = conectar_com_prazo(e, 1, 0ms);
  ASSERT_TRUE(dono);
  EXPECT_FALSE(conectar_com_prazo(e, 1, 0ms));  // one attempt
  EXPECT_FALSE(conectar_com_prazo(e, 1, 100ms));
  instalar_relogio(nullptr);
}

}  // namespace
}  // namespace qz::nucleo
