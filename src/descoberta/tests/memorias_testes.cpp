// What outlives one search, on virtual time: the identity cache and its keys, the model-code
// memory, the MAC memory with its network fingerprint, the direct-probe memory, and their
// size bounds.
#include <gtest/gtest.h>

// Records are written with only the fields a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include "descoberta/memorias.hpp"
#include "descoberta/sondagem.hpp"
#include "mesas/desafio.hpp"
#include "mesas/ficha.hpp"
#include "mesas/quem.hpp"
#include "qz-comum/relogio.hpp"

namespace qz {
namespace {

using namespace std::chrono_literals;
using mesas::TextoDoAparelho;

class Memorias : public ::testing::Test {
 protected:
  // The memories are the process's: each case starts a day after the one before, when all that
  // the earlier cases left has gone stale.
  void SetUp() override {
    static int casos = 0;
    relogio_.avancar(std::chrono::hours(24) * ++casos);
    instalar_relogio(&relogio_);
  }
  void TearDown() override { instalar_relogio(nullptr); }
  RelogioVirtual relogio_{true};
};

TextoDoAparelho texto(std::optional<std::string> uid, std::optional<std::uint16_t> canais = std::nullopt,
                      std::optional<std::string> fw = "V1") {
  TextoDoAparelho t;
  t.nome_do_aparelho = "FOH";
  t.versao_do_firmware = std::move(fw);
  t.uid_do_chip = std::move(uid);
  t.canais = canais;
  return t;
}

const std::string UID = "0123456789ABCDEF01234567";
const std::string MAC = "00:1A:2B:3C:4D:5E";

TEST_F(Memorias, FrescuraDoCache) {
  mesas::guardar_identidade("10.0.0.1", texto(std::nullopt, 16), std::nullopt);
  mesas::guardar_identidade("10.0.0.2", texto(std::nullopt), std::nullopt);
  relogio_.avancar(90s);
  EXPECT_TRUE(mesas::identidade_por_ip("10.0.0.2"));  // exactly 90000 ms: still fresh
  relogio_.avancar(1ms);
  EXPECT_FALSE(mesas::identidade_por_ip("10.0.0.2"));
  relogio_.avancar(9min - 90s);
  EXPECT_TRUE(mesas::identidade_por_ip("10.0.0.1"));
  relogio_.avancar(2min);
  EXPECT_FALSE(mesas::identidade_por_ip("10.0.0.1"));
  // A clock set back makes the entries fresh again until it passes them.
  relogio_.definir_parede(relogio_.agora_na_parede() - 1h);
  EXPECT_TRUE(mesas::identidade_por_ip("10.0.0.1"));
  EXPECT_TRUE(mesas::identidade_por_ip("10.0.0.2"));
}

TEST_F(Memorias, ChavesEInvalidacao) {
  mesas::guardar_identidade("10.0.0.1", texto(UID), MAC);
  mesas::guardar_identidade("10.0.0.2", texto(UID), MAC);
  ASSERT_TRUE(mesas::identidade_pela_chave_do_ip("10.0.0.1", std::nullopt));
  EXPECT_TRUE(mesas::identidade_pela_chave_do_ip("10.0.0.1", "zz"));                 // malformed MAC: no say
  EXPECT_FALSE(mesas::identidade_pela_chave_do_ip("10.0.0.1", "00:1A:2B:3C:4D:5F"));  // another MAC
  EXPECT_FALSE(mesas::identidade_pelo_mac(MAC));  // the entry has a chip uid

  mesas::invalidate_mixer_identity_cache("10.0.0.1");
  EXPECT_FALSE(mesas::identidade_por_ip("10.0.0.1"));
  EXPECT_FALSE(mesas::identidade_pela_chave_do_ip("10.0.0.1", std::nullopt));
  EXPECT_TRUE(mesas::identidade_por_ip("10.0.0.2"));
  EXPECT_FALSE(mesas::identidade_pela_chave_do_ip("10.0.0.2", std::nullopt));  // its key entry went
  {
    auto g = mesas::cache_de_identidade().travar();
    EXPECT_TRUE((*g)->chave_do_ip.contains("10.0.0.2"));
  }

  // Without uid and MAC the address loses its key link; the old key entry stays.
  mesas::guardar_identidade("10.0.0.3", texto(std::nullopt), MAC);
  ASSERT_TRUE(mesas::identidade_pelo_mac("001a2b3c4d5e"));
  mesas::guardar_identidade("10.0.0.3", texto(std::nullopt, 24), std::nullopt);
  EXPECT_FALSE(mesas::identidade_pela_chave_do_ip("10.0.0.3", std::nullopt));
  EXPECT_EQ(mesas::identidade_por_ip("10.0.0.3")->canais, 24);
  EXPECT_TRUE(mesas::identidade_pelo_mac(MAC));
  mesas::guardar_identidade("10.0.0.4", texto(std::nullopt, std::nullopt, std::nullopt), "00:00:00:00:00:07");
  EXPECT_FALSE(mesas::identidade_pelo_mac("00:00:00:00:00:07"));  // no firmware version
}

TEST_F(Memorias, ModeloDoHello) {
  mesas::lembrar_modelo_do_hello("10.0.0.1", 58);
  relogio_.avancar(300s);
  EXPECT_EQ(mesas::modelo_do_hello_recente("10.0.0.1"), (mesas::ModeloDoHello{true, 58}));
  relogio_.avancar(1ms);
  EXPECT_EQ(mesas::modelo_do_hello_recente("10.0.0.1"), (mesas::ModeloDoHello{false, 0}));
  EXPECT_EQ(mesas::modelo_do_hello_recente("10.0.0.9"), (mesas::ModeloDoHello{false, 0}));
}

TEST_F(Memorias, LimiteDeTamanho) {
  for (std::size_t i = 0; i <= mesas::MAXIMO_DE_IDENTIDADES; ++i) {
    mesas::guardar_identidade("10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256),
                              texto(std::nullopt), "00:00:00:00:" + std::to_string(10 + i / 100) + ":" +
                                                       std::to_string(10 + i % 90));
    relogio_.avancar(1ms);
  }
  auto g = mesas::cache_de_identidade().travar();
  EXPECT_EQ((*g)->por_ip.size(), mesas::MAXIMO_DE_IDENTIDADES);
  EXPECT_LE((*g)->por_chave.size(), mesas::MAXIMO_DE_IDENTIDADES);
  EXPECT_LE((*g)->chave_do_ip.size(), mesas::MAXIMO_DE_IDENTIDADES);
  EXPECT_FALSE((*g)->por_ip.contains("10.1.0.0"));  // the oldest made room
  EXPECT_TRUE((*g)->por_ip.contains("10.1.16.0"));
}

TEST_F(Memorias, MemoriaDeMacEImpressaoDasRedes) {
  using mesas::memoria_de_mac;
  const std::uint32_t rede_da_mesa = *qz::ler_ipv4("172.14.52.1");
  const std::uint32_t outra = *qz::ler_ipv4("192.168.1.50");
  const std::uint32_t sem = *qz::ler_ipv4("192.168.1.51");
  const std::uint64_t agora = mesas::agora_em_ms();
  {
    auto g = memoria_de_mac().travar();
    (**g)[rede_da_mesa] = {"AA:AA:AA:AA:AA:AA", agora - 16000};
    (**g)[outra] = {"BB:BB:BB:BB:BB:BB", agora - 100000};
    (**g)[sem] = {std::nullopt, agora - 20000};
  }
  EXPECT_EQ(mesas::mac_em_memoria("172.14.52.1"), std::nullopt);  // 16 s on the console's Wi-Fi
  EXPECT_EQ(mesas::mac_em_memoria("192.168.1.50"), "BB:BB:BB:BB:BB:BB");
  EXPECT_EQ(descoberta::mac_do_ip(outra), "BB:BB:BB:BB:BB:BB");
  EXPECT_EQ(descoberta::mac_do_ip(sem), std::nullopt);  // a failed lookup stands for 30 s
  {
    auto g = memoria_de_mac().travar();
    EXPECT_EQ((**g)[sem].guardado_em_ms, agora - 20000);  // not looked up again
  }
  EXPECT_EQ(mesas::mac_em_memoria("host.local"), std::nullopt);
  mesas::esquecer_mac("host.local");

  using rede::RedeLocal;
  const std::vector<RedeLocal> a = {{rede::TipoDeInterface::Comum, {192, 168, 1, 20}, 24},
                                    {rede::TipoDeInterface::Comum, {10, 0, 0, 2}, 8}};
  EXPECT_EQ(descoberta::texto_das_redes(a), (std::vector<std::string>{"192.168.1.20/24", "10.0.0.2/8"}));
  descoberta::conferir_redes_locais(a);
  { (**memoria_de_mac().travar())[outra] = {"BB:BB:BB:BB:BB:BB", mesas::agora_em_ms()}; }
  descoberta::conferir_redes_locais(a);
  EXPECT_TRUE(mesas::mac_em_memoria("192.168.1.50"));  // same networks: kept
  descoberta::conferir_redes_locais({a[1], a[0]});
  EXPECT_FALSE(mesas::mac_em_memoria("192.168.1.50"));  // another order is a change
}

TEST_F(Memorias, MemoriaDireta) {
  const std::uint32_t ip = *qz::ler_ipv4("10.0.0.5");
  const auto t0 = relogio_.agora();
  descoberta::guardar_no_cache_direto(ip, t0, texto(std::nullopt));
  descoberta::guardar_no_cache_direto(ip, t0 + 5s, std::nullopt);
  auto e = descoberta::ler_cache_direto(ip);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->quando, t0 + 5s);
  ASSERT_TRUE(e->texto);  // a failed probe keeps the last good text
  EXPECT_EQ(e->texto->nome_do_aparelho, "FOH");
  // Within ten seconds the direct probe answers from memory without any socket work.
  relogio_.avancar(14s);
  EXPECT_EQ(descoberta::sondar_endereco_direto(ip), e->texto);
}

TEST_F(Memorias, DesafioPelaFicha) {
  EXPECT_EQ(mesas::sondar_para_abrir("10.0.0.1"), 1500u);
  mesas::guardar_identidade("10.0.0.1", texto(std::nullopt, std::nullopt, "QZ16E .26.09.03.003"), MAC);
  EXPECT_EQ(mesas::sondar_para_abrir("10.0.0.1"), 300u);
  { (**mesas::memoria_de_mac().travar())[*qz::ler_ipv4("10.0.0.1")] = {"00:1A:2B:3C:4D:5F", mesas::agora_em_ms()}; }
  EXPECT_EQ(mesas::sondar_para_abrir("10.0.0.1"), 1500u);  // another MAC answers there now
  mesas::guardar_identidade("10.0.0.2", texto(std::nullopt, std::nullopt, "Q-KORVA-RD-1"), std::nullopt);
  EXPECT_EQ(mesas::sondar_para_abrir("10.0.0.2"), 1500u);
}

}  // namespace
}  // namespace qz
