#include <gtest/gtest.h>
#include <unistd.h>

#include <bit>
#include <filesystem>
#include <fstream>

#include "rede/redes_locais.hpp"
#include "studio/demos/demo_som.hpp"
#include "tests/casca_de_teste.hpp"
#include "tests/chamador_de_teste.hpp"

using namespace qz;
using namespace qz::descoberta;

namespace {

constexpr std::uint32_t ip(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return (std::uint32_t{a} << 24) | (std::uint32_t{b} << 16) | (std::uint32_t{c} << 8) | d;
}
constexpr std::uint32_t M24 = 0xFFFFFF00u;

TEST(RedesLocais, TipoPeloNomeDoAdaptador) {
  using T = TipoDeInterface;
  struct Caso {
    const char* nome;
    std::uint32_t endereco;
    T tipo;
  } casos[] = {
      {"Local Area Connection* 2", ip(192, 168, 137, 1), T::Hotspot},
      {"Local Area Connection* 2", ip(192, 168, 173, 1), T::Virtual},
      {"bridge100", ip(192, 168, 2, 1), T::Hotspot},
      {"bridge100", ip(192, 168, 3, 1), T::Virtual},
      {"bridge1*", ip(192, 168, 137, 5), T::Hotspot},  // the "*" rule decides
      {"bridge1*", ip(192, 168, 2, 5), T::Virtual},
      {"bridge0", ip(192, 168, 2, 1), T::Virtual},
      {"vEthernet (WSL)", ip(172, 20, 0, 1), T::Virtual},
      {"VirtualBox Host-Only Network", ip(192, 168, 56, 1), T::Virtual},
      {"Bluetooth Network Connection", ip(10, 0, 0, 1), T::Virtual},
      {"Wi-Fi", ip(192, 168, 0, 10), T::Comum},
      {"Ethernet 2", ip(10, 0, 0, 10), T::Comum},
      {"eth0", ip(10, 0, 0, 10), T::Comum},
      {"wlp2s0", ip(10, 0, 0, 10), T::Comum},
      {"rmnet_data0", ip(10, 0, 0, 1), T::Celular},
      {"rmnet*0", ip(192, 168, 137, 1), T::Celular},
      {"WWAN0", ip(10, 0, 0, 1), T::Celular},
      {"docker0", ip(172, 17, 0, 1), T::Virtual},
      {"br-1a2b", ip(172, 18, 0, 1), T::Virtual},
      {"veth12", ip(10, 0, 0, 1), T::Virtual},
      {"virbr0", ip(192, 168, 122, 1), T::Virtual},
      {"tun0", ip(10, 8, 0, 2), T::Virtual},
      {"wg0", ip(10, 8, 0, 2), T::Virtual},
      {"tailscale0", ip(100, 64, 0, 2), T::Virtual},
      {"zt0", ip(10, 1, 0, 2), T::Virtual},
      {"Minha VPN", ip(10, 1, 0, 2), T::Virtual},
      {"OpenVPN TAP", ip(10, 1, 0, 2), T::Virtual},
  };
  for (const auto& c : casos) EXPECT_EQ(tipo_da_interface(c.nome, c.endereco), c.tipo) << c.nome;
}

TEST(RedesLocais, ListaEFiltroETipoDeRede) {
  using L = std::vector<EnderecoDoAdaptador>;
  struct Caso {
    const char* o_que;
    Resultado<L> lista;
    bool privado;
    std::size_t redes;
    bool ha_ipv4;
    const char* tipo;
  } casos[] = {
      {"loopback only", L{{"lo", ip(127, 0, 0, 1), 0xFF000000u}}, false, 0, false, "none"},
      {"listing failed", falha("x"), false, 0, false, "none"},
      {"ordinary", L{{"eth0", ip(192, 168, 1, 5), M24}}, false, 1, true, "local"},
      {"hotspot alone", L{{"bridge100", ip(192, 168, 2, 1), M24}}, false, 1, true, "local"},
      {"vpn alone", L{{"tun0", ip(10, 8, 0, 2), M24}}, false, 1, true, "unknown"},
      {"vpn beside ordinary", L{{"tun0", ip(10, 8, 0, 2), M24}, {"eth0", ip(10, 0, 0, 2), M24}}, false, 2, true, "local"},
      {"cellular only", L{{"rmnet0", ip(10, 1, 0, 2), M24}, {"wwan0", ip(10, 2, 0, 2), M24}}, false, 2, true,
       "cellular_only"},
      {"cellular and vpn", L{{"rmnet0", ip(10, 1, 0, 2), M24}, {"tun0", ip(10, 8, 0, 2), M24}}, false, 2, true,
       "unknown"},
      {"public only, private filter", L{{"eth0", ip(203, 0, 113, 5), M24}}, true, 0, true, "unknown"},
      {"same address twice", L{{"tun0", ip(10, 0, 0, 2), M24}, {"eth0", ip(10, 0, 0, 2), M24}}, false, 1, true,
       "unknown"},
  };
  for (const auto& c : casos) {
    auto r = redes_dos_enderecos(c.lista, c.privado);
    EXPECT_EQ(r.redes.size(), c.redes) << c.o_que;
    EXPECT_EQ(r.ha_ipv4, c.ha_ipv4) << c.o_que;
    EXPECT_EQ(tipo_de_rede_local(r), c.tipo) << c.o_que;
  }
  // Private ranges kept by the filter, the prefix from the mask, the address in network order.
  L varias = {{"a", ip(10, 1, 2, 3), 0xFF000000u},       {"b", ip(100, 64, 0, 1), 0xFFC00000u},
              {"c", ip(172, 14, 52, 20), M24},            {"d", ip(172, 31, 0, 1), 0xFFF00000u},
              {"e", ip(192, 168, 0, 1), 0xFFFF0000u},     {"f", ip(172, 32, 0, 1), M24},
              {"g", ip(100, 128, 0, 1), M24},             {"h", ip(8, 8, 8, 8), 0}};
  auto r = redes_dos_enderecos(varias, true);
  ASSERT_EQ(r.redes.size(), 5u);
  EXPECT_EQ(r.redes[0].prefixo, 8);
  EXPECT_EQ(r.redes[1].prefixo, 10);
  EXPECT_EQ(r.redes[2].endereco, (std::array<std::uint8_t, 4>{172, 14, 52, 20}));
  EXPECT_EQ(redes_dos_enderecos(varias, false).redes.size(), 8u);
  EXPECT_EQ(redes_dos_enderecos(varias, false).redes.back().prefixo, 0);
}

TEST(RedesLocais, AdaptadoresDoSistemaSemLoopbackNemLinkLocal) {
  auto e = enderecos_dos_adaptadores();
  ASSERT_TRUE(e);
  for (const auto& a : *e) EXPECT_NE(a.endereco >> 16, 0xA9FEu) << a.nome;
}

struct LeitorContado final : studio::LeitorDoDemo {
  explicit LeitorContado(int& n, float valor = 0) : n_(n), valor_(valor) { ++n_; }
  ~LeitorContado() override { --n_; }
  std::uint64_t quadros() const override { return 10; }
  std::uint32_t taxa() const override { return 48000; }
  void ler(std::uint64_t inicio, std::span<float> destino) override {
    for (std::size_t i = 0; i < destino.size(); ++i) destino[i] = inicio + i < 10 ? valor_ : 0.0f;
  }
  int& n_;
  float valor_;
};

std::vector<float> como_f32(const std::vector<std::uint8_t>& b) {
  std::vector<float> v(b.size() / 4);
  for (std::size_t i = 0; i < v.size(); ++i) {
    const std::uint32_t u = b[4 * i] | b[4 * i + 1] << 8 | b[4 * i + 2] << 16 | std::uint32_t(b[4 * i + 3]) << 24;
    v[i] = std::bit_cast<float>(u);
  }
  return v;
}

// Windows read the readers already in the table (no file is opened again), mix with 1/N as a
// 32-bit float and write little-endian floats; a poisoned table fails windows, keeps nothing
// from the info and is left alone by the stop.
TEST(DemoSom, JanelaUsaATabelaETravaEnvenenada) {
  int abertos = 0;
  studio::fechar_leitores_do_demo();
  {
    auto g = studio::leitores_do_demo().travar();
    (**g)["/nao/existe/a.wav"] = std::make_unique<LeitorContado>(abertos, 0.25f);
    (**g)["/nao/existe/b.mp3"] = std::make_unique<LeitorContado>(abertos, -1.0f);
  }
  auto r = studio::ler_trecho_do_demo({"/nao/existe/a.wav", "/nao/existe/b.mp3", "/nao/existe/a.wav"}, 8, 4);
  ASSERT_TRUE(r) << r.error();
  const float terco = 1.0f / 3.0f;
  const float esperado = 0.25f * terco + -1.0f * terco + 0.25f * terco;
  EXPECT_EQ(como_f32(*r), (std::vector<float>{esperado, esperado, 0, 0}));
  EXPECT_EQ(abertos, 2);
  // A file not in the table is opened: missing, its opener's text fails the whole window.
  r = studio::ler_trecho_do_demo({"/nao/existe/a.wav", "/nao/existe/c.wav"}, 0, 4);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("não abriu: ")) << r.error();

  studio::leitores_do_demo().envenenar_para_teste();
  r = studio::ler_trecho_do_demo({"/nao/existe/a.wav"}, 0, 4);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "O som do Demo travou.");
  EXPECT_TRUE(studio::ler_info_do_demo("/nao/existe/d.mp3").is_null());
  studio::fechar_leitores_do_demo();
  EXPECT_EQ(abertos, 2);
  studio::leitores_do_demo().curar_para_teste();
  studio::fechar_leitores_do_demo();
  EXPECT_EQ(abertos, 0);
}

// The roots compare whole components, after links and ".." are resolved.
TEST(DemoSom, CaminhoSoDentroDasRaizes) {
  namespace fs = std::filesystem;
  const fs::path base = fs::canonical(fs::temp_directory_path()) / ("qz-raizes-" + std::to_string(::getpid()));
  fs::remove_all(base);
  fs::create_directories(base / "raiz" / "sub");
  fs::create_directories(base / "raiz2");
  fs::create_directories(base / "fora");
  for (auto p : {"raiz/sub/a.wav", "raiz2/b.wav", "fora/c.wav"}) std::ofstream(base / p) << "x";
  fs::create_symlink(base / "fora" / "c.wav", base / "raiz" / "link.wav");
  fs::create_directory_symlink(base / "raiz", base / "atalho");
  const std::vector<fs::path> raizes{base / "nao-existe", base / "atalho"};
  struct Caso {
    fs::path caminho;
    std::string esperado;  // the canonical path, or the refusal
  } casos[] = {
      {base / "raiz/sub/a.wav", (base / "raiz/sub/a.wav").string()},
      {base / "atalho/sub/../sub/a.wav", (base / "raiz/sub/a.wav").string()},
      {base / "raiz", (base / "raiz").string()},
      {base / "raiz2/b.wav", "Esse arquivo não é de uma multipista do Demo."},
      {base / "raiz/link.wav", "Esse arquivo não é de uma multipista do Demo."},
      {base / "raiz/sub/../../fora/c.wav", "Esse arquivo não é de uma multipista do Demo."},
      {base / "raiz/nada.wav", "Não achei esse arquivo."},
      {"", "Não achei esse arquivo."},
  };
  for (const auto& c : casos) {
    auto r = studio::caminho_do_som_do_demo(c.caminho.string(), raizes);
    EXPECT_EQ(r ? r->string() : r.error(), c.esperado) << c.caminho;
  }
  fs::remove_all(base);
}

TEST(DemoSom, PararFechaOsLeitoresESoEles) {
  teste::CascaDeTeste casca;
  teste::Chamador chamador;
  int abertos = 0;
  {
    auto g = studio::leitores_do_demo().travar();
    ASSERT_TRUE(g);
    (**g)["/musicas/a.wav"] = std::make_unique<LeitorContado>(abertos);
    (**g)["/musicas//b.mp3"] = std::make_unique<LeitorContado>(abertos);
  }
  EXPECT_EQ(abertos, 2);
  auto r = chamador.chamar("demo_som_parar", "{}");
  ASSERT_TRUE(r.ok);
  EXPECT_TRUE(r.valor.is_null());
  EXPECT_EQ(abertos, 0);
  EXPECT_TRUE((*studio::leitores_do_demo().travar())->empty());
  // A poisoned table stays as it is, and the command still answers null.
  {
    auto g = studio::leitores_do_demo().travar();
    (**g)["/x.wav"] = std::make_unique<LeitorContado>(abertos);
  }
  studio::leitores_do_demo().envenenar_para_teste();
  r = chamador.chamar("demo_som_parar", "{}");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(abertos, 1);
  studio::leitores_do_demo().curar_para_teste();
  EXPECT_TRUE(chamador.chamar("demo_som_parar", "{}").ok);
  EXPECT_EQ(abertos, 0);
  EXPECT_EQ(chamador.chamar("demo_som_disponivel", "{}").valor, false);
}

}  // namespace
