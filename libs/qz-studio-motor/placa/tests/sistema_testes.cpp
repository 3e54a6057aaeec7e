// The device list, the client set-up and the streams, on scripted virtual devices: the same
// code that runs over ALSA, with every device behaviour under the test's control.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <future>
#include <limits>

#include "apoio.hpp"
#include "qz-comum/relogio.hpp"
#include "qz-studio-motor/placa/placa_virtual.hpp"
#include "qz-studio-motor/tempo_real/captura.hpp"

namespace qz::motor {
namespace {

using namespace std::chrono_literals;
using teste::Coletor;
using teste::esperar;

// A capture device whose name equals its id and whose interface name is left unset. The noise
// generator depends on channel and frame alone, so a test can call it again to get the expected
// samples.
AparelhoVirtual entrada(std::string id, std::uint16_t canais = 2) {
  AparelhoVirtual a;
  a.id = id;
  a.nome = id;
  a.canais = canais;
  a.gerador = gerador_ruido(3, 0.5f);
  return a;
}

// Starts from the capture device and changes only the direction, so the generator and the other
// settings are the same.
AparelhoVirtual saida(std::string id, std::uint16_t canais = 2) {
  AparelhoVirtual a = entrada(std::move(id), canais);
  a.sentido = Sentido::saida;
  return a;
}

// An empty id asks for no device in particular, and `buffer` is a number of frames.
ConfiguracaoDaPlaca pedido(std::optional<std::string> id, std::uint16_t canais, std::uint32_t taxa = 48000,
                           std::optional<std::uint32_t> buffer = {}) {
  return {std::move(id), canais, taxa, buffer};
}

// Virtual time held by the test for one test's length.
class TempoParado : public testing::Test {
 protected:
  // The clock goes in before the test body and comes out after the body's locals are destroyed, so
  // streams opened in a test close while the clock is still there.
  void SetUp() override { instalar_relogio(&relogio_); }
  void TearDown() override { instalar_relogio(nullptr); }
  RelogioVirtual relogio_{false};
};

// ---- conversions and texts ----

std::vector<std::uint8_t> para_o_aparelho(float x, TipoDeAmostra t) {
  // The buffer holds exactly one sample of the type, and the conversion must report that it filled
  // it.
  std::vector<std::uint8_t> b(bytes_por_amostra(t));
  EXPECT_EQ(converter_para_o_aparelho(&x, 1, t, b.data(), b.size()), b.size());
  return b;
}

// Puts the bytes together lowest first, then moves the top bit to bit 63 and shifts back so that
// the sign is extended: 00 00 80 becomes 0x800000 and reads as -8388608. It needs 1 to 8 bytes, as
// a shift by 64 is undefined.
std::int64_t inteiro_lido(const std::vector<std::uint8_t>& b) {
  std::uint64_t u = 0;
  for (std::size_t i = 0; i < b.size(); ++i) u |= std::uint64_t{b[i]} << (8 * i);
  const unsigned bits = static_cast<unsigned>(b.size() * 8);
  return static_cast<std::int64_t>(u << (64 - bits)) >> (64 - bits);
}

TEST(Conversoes, ParaOAparelhoEDeVolta) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Caso {
    float x;
    TipoDeAmostra t;
    std::int64_t guardado;
  };
  // Full scale is symmetric on the way out: 1.0 and -1.0 give 32767 and -32767 at 16 bits, and
  // finite values beyond are clamped to these. NaN and minus infinity become 0. Pcm24Em32 keeps
  // its 24 bits in the upper three bytes, hence the factor 256.
  const Caso casos[] = {
      {1.5f, TipoDeAmostra::Pcm24Em32, 8388607ll * 256},
      {nan, TipoDeAmostra::Pcm24Em32, 0},
      {-1.0f, TipoDeAmostra::Pcm16, -32767},
      {1.5f, TipoDeAmostra::Pcm16, 32767},
      {0.5f, TipoDeAmostra::Pcm16, 16384},  // 16383.5: halves away from zero
      {-0.5f, TipoDeAmostra::Pcm16, -16384},
      {-inf, TipoDeAmostra::Pcm24, 0},
      {-1.0f, TipoDeAmostra::Pcm24, -8388607},
      {1.0f, TipoDeAmostra::Pcm32, 2147483647},
      {-2.0f, TipoDeAmostra::Pcm32, -2147483647},
  };
  for (const auto& c : casos)
    EXPECT_EQ(inteiro_lido(para_o_aparelho(c.x, c.t)), c.guardado) << c.x << " as " << static_cast<int>(c.t);
  const auto f = para_o_aparelho(2.0f, TipoDeAmostra::Float32);
  // The float's bits were gathered as an integer, so they are turned back before the comparison;
  // 2.0 has been clamped to 1.0.
  EXPECT_EQ(std::bit_cast<float>(static_cast<std::uint32_t>(inteiro_lido(f))), 1.0f);
  EXPECT_EQ(inteiro_lido(para_o_aparelho(nan, TipoDeAmostra::Float32)), 0);

  struct Volta {
    std::vector<std::uint8_t> bytes;
    TipoDeAmostra t;
    float x;
  };
  // The way back divides by a power of two, so 0x8000 gives exactly -1.0, and the 24-bit maximum
  // gives slightly less than 1. It is therefore not the exact inverse of the outward scaling by
  // 32767. A float of -1.5 passes through unclamped.
  const Volta voltas[] = {
      {{0x00, 0x80}, TipoDeAmostra::Pcm16, -1.0f},
      {{0xFF, 0xFF, 0x7F}, TipoDeAmostra::Pcm24, 8388607.0f / 8388608.0f},
      {{0x00, 0x00, 0x80}, TipoDeAmostra::Pcm24, -1.0f},
      {{0x00, 0x00, 0x00, 0x80}, TipoDeAmostra::Pcm24Em32, -1.0f},
      {{0x00, 0xFF, 0xFF, 0x7F}, TipoDeAmostra::Pcm32, 8388607.0f / 8388608.0f},
      {{0x00, 0x00, 0xC0, 0xBF}, TipoDeAmostra::Float32, -1.5f},
  };
  for (const auto& v : voltas) {
    // 9.0 is none of the expected values, so a conversion that writes nothing would show.
    float x = 9.0f;
    EXPECT_EQ(converter_do_aparelho(v.bytes.data(), v.bytes.size(), v.t, &x, 1), 1u);
    EXPECT_EQ(x, v.x) << static_cast<int>(v.t);
  }
  // Both directions stop at the smaller of the input and the room.
  const float tres[3] = {0.1f, 0.2f, 0.3f};
  std::uint8_t cinco[5];
  // Five bytes have room for two 16-bit samples, so 4 bytes are written. This direction returns
  // bytes; the other returns samples.
  EXPECT_EQ(converter_para_o_aparelho(tres, 3, TipoDeAmostra::Pcm16, cinco, 5), 4u);
  float dois[2];
  const std::uint8_t sete[7] = {};
  // Seven bytes hold two whole 24-bit samples and the odd byte is ignored.
  EXPECT_EQ(converter_do_aparelho(sete, 7, TipoDeAmostra::Pcm24, dois, 2), 2u);
}

TEST(Textos, CodigosDeResultado) {
  struct Caso {
    std::uint32_t codigo;
    ErroDaPlaca::Tipo tipo;
    std::string texto;
  };
  // Refused configurations and unknown codes carry the code in their text, in eight hexadecimal
  // digits even for 0. The other kinds have a fixed text.
  const Caso casos[] = {
      {0x80070005, ErroDaPlaca::Tipo::SemPermissao, "sem permissão para usar a entrada de áudio"},
      {0x80070490, ErroDaPlaca::Tipo::NaoEncontrado, "aparelho de áudio não encontrado"},
      {0x88890004, ErroDaPlaca::Tipo::NaoEncontrado, "aparelho de áudio não encontrado"},
      {0x88890026, ErroDaPlaca::Tipo::NaoEncontrado, "aparelho de áudio não encontrado"},
      {0x88890008, ErroDaPlaca::Tipo::ConfiguracaoRecusada,
       "o aparelho recusou a configuração: a placa não aceitou o formato (código 0x88890008)"},
      {0x8889000A, ErroDaPlaca::Tipo::EmUso, "o aparelho está em uso por outro programa"},
      {0x88890010, ErroDaPlaca::Tipo::Outro, "o serviço de áudio do sistema está parado"},
      {0x88890016, ErroDaPlaca::Tipo::ConfiguracaoRecusada,
       "o aparelho recusou a configuração: a placa não aceitou esse buffer (código 0x88890016)"},
      {0x88890019, ErroDaPlaca::Tipo::ConfiguracaoRecusada,
       "o aparelho recusou a configuração: a placa não aceitou esse buffer (código 0x88890019)"},
      {0x8000FFFF, ErroDaPlaca::Tipo::Outro, "erro do sistema 0x8000FFFF"},
      {0, ErroDaPlaca::Tipo::Outro, "erro do sistema 0x00000000"},
  };
  for (const auto& c : casos) {
    const ErroDaPlaca e = mensagem_do_hresult(c.codigo);
    EXPECT_EQ(e.tipo, c.tipo) << std::hex << c.codigo;
    EXPECT_EQ(mostrar_erro_da_placa(e), c.texto);
  }
  EXPECT_EQ(mensagem_do_hresult(0x8889000E).tipo, ErroDaPlaca::Tipo::ConfiguracaoRecusada);
  EXPECT_EQ(mostrar_erro_da_placa(erro_do_audio_do_sistema(FalhaDoSistema::nenhum_formato())),
            "o aparelho recusou a configuração: a placa não aceitou nenhum formato com esses canais");
  EXPECT_EQ(mostrar_erro_da_placa(erro_do_audio_do_sistema(FalhaDoSistema::descrita("Cant render to a capture device"))),
            "Cant render to a capture device");
  // Being lost is decided apart from the error's type: 0x88890010 counts as lost although the
  // table above gives it the type Outro. A device in use or a denied permission does not count.
  for (std::uint32_t c : {0x88890004u, 0x88890010u, 0x88890026u, 0x80070490u}) EXPECT_TRUE(codigo_de_aparelho_perdido(c));
  for (std::uint32_t c : {0x8889000Au, 0x80070005u, 0x8000FFFFu}) EXPECT_FALSE(codigo_de_aparelho_perdido(c));
}

// ---- the device list ----

TEST(Lista, MesaTaxasBuffersSaidasEPadrao) {
  PlacaVirtual placa;
  AparelhoVirtual mesa = entrada("mesa", 32);
  mesa.nome = "Microfone (pxq32ch usb)";
  mesa.taxa = 44100;  // the console is listed at 48000 whatever it offers
  // Recognised as the console through its interface's name, whereas the device before it is
  // recognised by its own name, written in lower case.
  AparelhoVirtual pela_interface = entrada("interface");
  pela_interface.nome_da_interface = "Placa PXQ16CH";
  // Has 32 channels over a mix of 2, so its rates come from asking what it accepts rather than
  // from the mix. The list gives them in ascending order, 48000 and then 96000.
  AparelhoVirtual multicanal = entrada("multi", 32);
  multicanal.canais_da_mistura = 2;
  multicanal.padrao = true;
  multicanal.aceita = [](const FormatoDeOnda& f) {
    return f.canais == 32 && (f.taxa == 96000 || f.taxa == 48000) && f.amostra == TipoDeAmostra::Pcm24;
  };
  // Copied from the device above, so the default mark has to be cleared again.
  AparelhoVirtual so_44 = multicanal;
  so_44.id = "so44";
  so_44.nome = "so44";
  so_44.padrao = false;
  so_44.aceita = [](const FormatoDeOnda& f) { return f.taxa == 44100; };
  // Its channels match the mix, so it is listed at the mix's rate, and without buffer bounds.
  AparelhoVirtual simples = entrada("simples");
  simples.taxa_da_mistura = 44100;
  AparelhoVirtual sem_nome = entrada("sem-nome");
  sem_nome.nome.reset();
  // This item and the one whose id cannot be read are dropped from the list without failing it.
  AparelhoVirtual ilegivel = entrada("ilegivel");
  ilegivel.item_ilegivel = true;
  AparelhoVirtual sem_id = entrada("sem-id");
  sem_id.id_ilegivel = true;
  for (const auto& a : {mesa, pela_interface, ilegivel, multicanal, so_44, sem_id, simples, sem_nome})
    placa.acrescentar_aparelho(a);
  // Two outputs share an interface name with the capture device "interface", which is listed with
  // the 8 channels of this one and not with the sum. "mesa" has no interface name and gets 0
  // outputs.
  AparelhoVirtual s1 = saida("saida-1", 8);
  s1.nome_da_interface = "Placa PXQ16CH";
  AparelhoVirtual s2 = saida("saida-2", 4);
  s2.nome_da_interface = "Placa PXQ16CH";
  placa.acrescentar_aparelho(s1);
  placa.acrescentar_aparelho(s2);

  auto lista = placa.listar_placas();
  ASSERT_TRUE(lista) << mostrar_erro_da_placa(lista.error());
  // The lower bounds correspond to 3 ms: 144 frames at 48000 Hz, and 132.3 cut to 132 at 44100 Hz.
  const std::vector<AparelhoDeAudio> esperada = {
      {"mesa", "Microfone (pxq32ch usb)", 32, 0, {48000}, false, true, 144, 4096},
      {"interface", "interface", 2, 8, {48000}, false, true, 144, 4096},
      {"multi", "multi", 32, 0, {48000, 96000}, true, false, 144, 4096},
      {"so44", "so44", 32, 0, {44100}, false, false, 132, 4096},
      {"simples", "simples", 2, 0, {44100}, false, false, std::nullopt, std::nullopt},
      {"sem-nome", "Aparelho de áudio", 2, 0, {48000}, false, false, std::nullopt, std::nullopt},
  };
  EXPECT_EQ(*lista, esperada);
}

TEST(Lista, FalhasDoSistema) {
  PlacaVirtual vazia;
  auto nada = vazia.listar_placas();
  ASSERT_TRUE(nada);
  EXPECT_TRUE(nada->empty()) << "no capture endpoint is an empty list, not an error";

  PlacaVirtual placa;
  AparelhoVirtual a = entrada("a");
  a.nome_da_interface = "A";
  a.periodos_legiveis = false;
  a.canais_da_mistura = 1;  // more channels than the mix: bounds are asked for, and fail
  placa.acrescentar_aparelho(a);
  AparelhoVirtual s = saida("s", 6);
  s.nome_da_interface = "A";
  placa.acrescentar_aparelho(s);
  auto lista = placa.listar_placas();
  ASSERT_TRUE(lista);
  ASSERT_EQ(lista->size(), 1u);
  // The output's channels were matched to the capture device through the interface name "A" that
  // both carry.
  EXPECT_EQ((*lista)[0].canais_saida, 6u);
  EXPECT_FALSE((*lista)[0].buffer_min) << "no period: no bounds";
  EXPECT_TRUE((*lista)[0].padrao_do_sistema) << "the only capture device is the default";

  placa.falhar_lista(Sentido::saida, FalhaDoSistema::de_codigo(codigo::falha_inesperada));
  lista = placa.listar_placas();
  ASSERT_TRUE(lista) << "a failed render enumeration only loses the outputs";
  EXPECT_EQ((*lista)[0].canais_saida, 0u);

  // Unlike the render list, the capture list is essential: its failure fails the call, and the
  // system's code is turned into the permission error.
  placa.falhar_lista(Sentido::captura, FalhaDoSistema::de_codigo(codigo::acesso_negado));
  lista = placa.listar_placas();
  ASSERT_FALSE(lista);
  EXPECT_EQ(lista.error(), ErroDaPlaca::sem_permissao());

  placa.falhar_ao_enumerar(FalhaDoSistema::de_codigo(codigo::servico_parado));
  lista = placa.listar_placas();
  ASSERT_FALSE(lista);
  EXPECT_EQ(mostrar_erro_da_placa(lista.error()), "o serviço de áudio do sistema está parado");
}

TEST(Lista, PassosDaListaDeSaidasEDasTaxas) {
  PlacaVirtual placa;
  for (const char* id : {"r1", "r2", "r3"}) {
    AparelhoVirtual s = saida(id, 2);
    s.nome_da_interface = std::string("interface ") + id;
    // r2 cannot be read and must not stop the walk, so r3 is still expected after it.
    s.item_ilegivel = std::string(id) == "r2";
    placa.acrescentar_aparelho(s);
  }
  AparelhoVirtual sem_interface = saida("r4");
  placa.acrescentar_aparelho(sem_interface);
  AparelhoVirtual c = entrada("c", 4);
  // Written with 96000 first, while the result below comes out as 44100, 96000: the order is that
  // of TAXAS_CANDIDATAS.
  c.aceita = [](const FormatoDeOnda& f) { return f.taxa == 96000 || f.taxa == 44100; };
  placa.acrescentar_aparelho(c);
  AparelhoVirtual surdo = entrada("surdo", 4);
  surdo.aceita = [](const FormatoDeOnda&) { return false; };
  placa.acrescentar_aparelho(surdo);

  // Works on the backend directly, to check the steps of the listing one by one instead of the
  // finished list.
  auto enumerador = placa.backend()->criar_enumerador();
  ASSERT_TRUE(enumerador);
  auto colecao = (*enumerador)->pontos_ativos(Sentido::saida);
  ASSERT_TRUE(colecao);
  const auto saidas = listar_aparelhos(**colecao);
  ASSERT_EQ(saidas.size(), 2u) << "the failing item and the endpoint without an interface name are left out";
  EXPECT_EQ(saidas[0].nome_da_interface, "interface r1");
  EXPECT_EQ(saidas[1].nome_da_interface, "interface r3");
  EXPECT_EQ(saidas[1].canais, 2u);

  // Asks a freshly activated client for the accepted rates at 4 channels. EXPECT is used because a
  // fatal gtest assertion cannot stand in a function that returns a value.
  const auto taxas = [&](const char* id) {
    auto ponto = (*enumerador)->ponto(id, Sentido::captura);
    EXPECT_TRUE(ponto);
    auto cliente = (*ponto)->ativar();
    EXPECT_TRUE(cliente);
    return coletar_formatos_aceitos(TAXAS_CANDIDATAS, 4, **cliente);
  };
  EXPECT_EQ(taxas("c"), (std::vector<std::uint32_t>{44100, 96000})) << "in the candidates' order";
  EXPECT_TRUE(taxas("surdo").empty());
}

// ---- client set-up ----

TEST(Configuracao, ModoCompartilhadoOuExclusivo) {
  PlacaVirtual placa;
  AparelhoVirtual a = entrada("a", 2);
  // Takes neither float samples nor the plain format form, so an open that ends in Float32 must
  // have gone through shared mode.
  a.aceita = [](const FormatoDeOnda& f) { return !f.simples && f.amostra != TipoDeAmostra::Float32; };
  placa.acrescentar_aparelho(a);
  Coletor c;

  // Two channels fit the mix, so the open stays in shared mode, where the system's 48000 Hz cannot
  // be changed by a request.
  auto outra_taxa = placa.abrir_entrada(pedido("a", 2, 44100), c.captura(), c.aviso());
  ASSERT_FALSE(outra_taxa);
  EXPECT_EQ(mostrar_erro_da_placa(outra_taxa.error()),
            "o aparelho recusou a configuração: o sistema está a 48000 Hz neste aparelho");

  {
    // The scope closes the stream before the next open, which would otherwise find the device in
    // use.
    auto f = placa.abrir_entrada(pedido("a", 2, 48000, 64), c.captura(), c.aviso());
    ASSERT_TRUE(f) << mostrar_erro_da_placa(f.error());
    EXPECT_FALSE(placa.entrada("a")->exclusivo());
    EXPECT_EQ(placa.entrada("a")->amostra(), TipoDeAmostra::Float32);
    EXPECT_EQ((*f)->latencia(), 480u) << "shared mode ignores the buffer: one device buffer";
    EXPECT_EQ((*f)->canais(), 2u);
    EXPECT_EQ((*f)->taxa(), 48000u);
  }
  {
    auto f = placa.abrir_entrada(pedido("a", 4, 48000), c.captura(), c.aviso());
    ASSERT_TRUE(f) << mostrar_erro_da_placa(f.error());
    EXPECT_TRUE(placa.entrada("a")->exclusivo()) << "more channels than the mix format";
    EXPECT_EQ(placa.entrada("a")->amostra(), TipoDeAmostra::Pcm24Em32);
  }
  // The exclusive period: the buffer in 100-ns units, never below the device minimum.
  EXPECT_EQ(periodo_pedido(64, 48000, 100000), 13333);
  EXPECT_EQ(periodo_pedido(256, 48000, 100000), 53333);
  EXPECT_EQ(periodo_pedido(std::nullopt, 48000, 100000), 100000);
  // 64 frames are raised to the device's minimum of 144. For 256 frames the period of 53333 units
  // is 255.998 frames, so the way back has to round rather than cut to arrive at 256.
  for (const auto& [buffer, quadros] : {std::pair{64u, 144u}, std::pair{256u, 256u}}) {
    auto f = placa.abrir_entrada(pedido("a", 4, 48000, buffer), c.captura(), c.aviso());
    ASSERT_TRUE(f);
    EXPECT_EQ((*f)->latencia(), quadros) << buffer;
  }
}

TEST(Configuracao, FormatosExclusivos) {
  // Tests the order in which formats are offered: for two channels the first candidate is 24 bits
  // in 32 with a channel mask, and the last is 16 bits with mask 0.
  const auto candidatos = candidatos_de_formato(32);
  ASSERT_EQ(candidatos.size(), 8u);
  for (const auto& c : candidatos) EXPECT_TRUE(c.mascara_zero) << "from 19 channels every candidate has mask 0";
  EXPECT_EQ(candidatos_de_formato(2)[0], (CandidatoDeFormato{TipoDeAmostra::Pcm24Em32, false}));
  EXPECT_EQ(candidatos_de_formato(2)[7], (CandidatoDeFormato{TipoDeAmostra::Pcm16, true}));

  PlacaVirtual placa;
  // Each of these devices has more channels than its mix, which forces exclusive mode, and accepts
  // one narrow format or none. The sample type after an open therefore shows which candidate the
  // search stopped at.
  AparelhoVirtual trinta_e_dois = entrada("32", 32);
  trinta_e_dois.canais_da_mistura = 2;
  trinta_e_dois.aceita = [](const FormatoDeOnda& f) { return f.amostra == TipoDeAmostra::Pcm24Em32 && f.mascara == 0; };
  AparelhoVirtual estereo = entrada("estereo", 2);
  estereo.canais_da_mistura = 1;
  estereo.aceita = [](const FormatoDeOnda& f) { return f.simples && f.amostra == TipoDeAmostra::Pcm16; };
  AparelhoVirtual seis = entrada("seis", 6);
  seis.canais_da_mistura = 2;
  seis.aceita = [](const FormatoDeOnda& f) { return f.amostra == TipoDeAmostra::Pcm24 && f.mascara == 0x3F; };
  AparelhoVirtual nenhum = entrada("nenhum", 6);
  nenhum.canais_da_mistura = 2;
  nenhum.aceita = [](const FormatoDeOnda&) { return false; };
  for (const auto& a : {trinta_e_dois, estereo, seis, nenhum}) placa.acrescentar_aparelho(a);
  Coletor c;
  // Reads the sample type while the stream is open; the stream closes when the lambda returns.
  const auto abrir = [&](const char* id, std::uint16_t canais) {
    auto f = placa.abrir_entrada(pedido(id, canais), c.captura(), c.aviso());
    EXPECT_TRUE(f) << id << ": " << mostrar_erro_da_placa(f.error());
    return placa.entrada(id)->amostra();
  };
  EXPECT_EQ(abrir("32", 32), TipoDeAmostra::Pcm24Em32);
  EXPECT_EQ(abrir("estereo", 2), TipoDeAmostra::Pcm16) << "the plain two-channel form";
  EXPECT_EQ(abrir("seis", 6), TipoDeAmostra::Pcm24) << "after the first mask of the six-channel list";
  auto recusado = placa.abrir_entrada(pedido("nenhum", 6), c.captura(), c.aviso());
  ASSERT_FALSE(recusado);
  EXPECT_EQ(mostrar_erro_da_placa(recusado.error()),
            "o aparelho recusou a configuração: a placa não aceitou 6 canais a 48000 Hz no modo exclusivo");

  auto enumerador = placa.backend()->criar_enumerador();
  auto cliente = (*(*enumerador)->ponto("seis", Sentido::captura))->ativar();
  // The answer carries the mask the device agreed to, not just a yes: 0x3F has six bits set, one
  // for each channel.
  const auto aceito = consultar_exclusivo(**cliente, formato_do_candidato(6, 48000, {TipoDeAmostra::Pcm24, false}));
  ASSERT_TRUE(aceito);
  EXPECT_EQ(aceito->mascara, 0x3Fu);
}

TEST(Configuracao, PeriodoDesalinhadoTentaDeNovoComOTamanhoDoAparelho) {
  PlacaVirtual placa;
  AparelhoVirtual a = entrada("a", 4);
  a.canais_da_mistura = 2;
  // The device takes periods that are multiples of 100 frames, so 256 is refused at first and the
  // open is tried again with 300, the next multiple.
  a.alinhamento = 100;
  placa.acrescentar_aparelho(a);
  Coletor c;
  auto f = placa.abrir_entrada(pedido("a", 4, 48000, 256), c.captura(), c.aviso());
  ASSERT_TRUE(f) << mostrar_erro_da_placa(f.error());
  EXPECT_EQ((*f)->latencia(), 300u) << "256 frames are not aligned; the device takes 300";
}

TEST(Configuracao, SaidaDeUmAparelhoListadoEErrosDeAbertura) {
  PlacaVirtual placa;
  // This input and the output after it are tied by the interface name "Mesa X" alone; their ids
  // and names differ.
  AparelhoVirtual mesa = entrada("mesa-entrada", 2);
  mesa.nome_da_interface = "Mesa X";
  AparelhoVirtual mesa_saida = saida("mesa-saida", 2);
  mesa_saida.nome_da_interface = "Mesa X";
  mesa_saida.roteiro_de_saida = {{PedidoDeSaida{480}}, false, RitmoDaCaptura::manual};
  AparelhoVirtual sozinho = entrada("sozinho", 2);
  sozinho.nome_da_interface = "Só entrada";
  AparelhoVirtual fone = saida("fone", 2);
  // With a mix of one channel, a request for two needs exclusive mode. Opening an output for
  // capture means loopback, and the two cannot be combined.
  fone.canais_da_mistura = 1;
  AparelhoVirtual ocupado = entrada("ocupado");
  // The failure comes when the device is activated, after it has been found, and still has to
  // reach the caller as "in use".
  ocupado.falha_ao_ativar = codigo::aparelho_em_uso;
  for (const auto& a : {mesa, mesa_saida, sozinho, fone, ocupado}) placa.acrescentar_aparelho(a);
  Coletor c;

  {
    // The list shows the capture endpoint; its id opens the interface's output.
    auto f = placa.abrir_saida(pedido("mesa-entrada", 2), c.saida(), c.aviso());
    ASSERT_TRUE(f) << mostrar_erro_da_placa(f.error());
    // The stream is registered under the output's id, not under the id that was asked for.
    EXPECT_TRUE(placa.saida("mesa-saida"));
    EXPECT_FALSE(placa.saida("mesa-entrada"));
  }
  auto sem_saida = placa.abrir_saida(pedido("sozinho", 2), c.saida(), c.aviso());
  ASSERT_FALSE(sem_saida);
  EXPECT_EQ(mostrar_erro_da_placa(sem_saida.error()), "Cant render to a capture device");

  auto loopback = placa.abrir_entrada(pedido("fone", 2), c.captura(), c.aviso());
  ASSERT_FALSE(loopback);
  EXPECT_EQ(mostrar_erro_da_placa(loopback.error()), "Cant use Loopback with exclusive mode");

  EXPECT_EQ(placa.abrir_entrada(pedido("outro", 2), c.captura(), c.aviso()).error(), ErroDaPlaca::nao_encontrado());
  EXPECT_EQ(placa.abrir_entrada(pedido("ocupado", 2), c.captura(), c.aviso()).error(), ErroDaPlaca::em_uso());
  PlacaVirtual vazia;
  // Without an id the default device would be used, and an empty card has none.
  EXPECT_EQ(vazia.abrir_saida(pedido(std::nullopt, 2), c.saida(), c.aviso()).error(), ErroDaPlaca::nao_encontrado());
}

// ---- streams ----

using Fluxos = TempoParado;

TEST_F(Fluxos, AberturaPresaNoDriverEAbandonadaDepoisDeUmSegundo) {
  PlacaVirtual placa;
  std::promise<void> solta;
  // A shared future can be copied into the device's hook, which keeps its own handle on it while
  // it waits.
  std::shared_future<void> soltar = solta.get_future().share();
  std::atomic<bool> dentro{false};
  AparelhoVirtual a = entrada("a");
  // Stands for a driver that hangs during initialisation: it reports that it was entered, then
  // blocks until the promise is fulfilled.
  a.ao_inicializar = [soltar, &dentro] {
    dentro = true;
    soltar.wait();
  };
  placa.acrescentar_aparelho(a);
  auto vivo = std::make_shared<int>(0);
  std::atomic<int> chamadas{0};
  // The open blocks until it succeeds or gives up, so it runs on another thread while this one
  // moves the clock.
  auto abertura = std::async(std::launch::async, [&] {
    return placa.abrir_entrada(
        pedido("a", 2), [vivo, &chamadas](const float*, std::size_t, bool, std::uint64_t, std::uint64_t) { ++chamadas; },
        [vivo](AvisoDaPlaca) {});
  });
  // Two conditions before time moves: the driver has been entered, and the opening call is already
  // waiting on the virtual clock. Otherwise the 999 ms could pass before its second has started.
  ASSERT_TRUE(esperar([&] { return dentro.load(); }));
  ASSERT_TRUE(relogio_.esperar_adormecidos(1));
  relogio_.avancar(999ms);
  EXPECT_EQ(abertura.wait_for(50ms), std::future_status::timeout) << "still within its second";
  relogio_.avancar(1ms);
  ASSERT_EQ(abertura.wait_for(20s), std::future_status::ready) << "the command does not hang with the driver";
  auto r = abertura.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(mostrar_erro_da_placa(r.error()), "o áudio do sistema parou ao abrir");
  // The opening call has returned, but the stuck thread still owns copies of the callbacks and so
  // keeps the pointer's count above 1.
  EXPECT_GT(vivo.use_count(), 1) << "the thread is still inside the driver";

  // Lets the thread out of the driver. It must drop its callbacks without having called them,
  // since the open was already reported as failed.
  solta.set_value();
  EXPECT_TRUE(esperar([&] { return vivo.use_count() == 1; })) << "once out, the thread drops its callbacks and ends";
  EXPECT_EQ(chamadas.load(), 0);
}

TEST_F(Fluxos, UmSegundoSemPacoteESumiu) {
  PlacaVirtual placa;
  AparelhoVirtual a = entrada("a");
  // The packet restarts nothing later: after Silenciar the device gives no more events, and the
  // stream's one-second limit runs on the virtual clock.
  a.roteiro = {{PacoteDeCaptura{480}, Silenciar{}}, false, RitmoDaCaptura::manual};
  placa.acrescentar_aparelho(a);
  Coletor c;
  auto f = placa.abrir_entrada(pedido("a", 2), c.captura(), c.aviso());
  ASSERT_TRUE(f);
  auto controle = placa.entrada("a");
  EXPECT_EQ(controle->executar_tudo(), 2u);
  ASSERT_TRUE(relogio_.esperar_adormecidos(1));
  relogio_.avancar(999ms);
  // The thread has woken at 999 ms, sent no notification and gone back to waiting; the next
  // millisecond completes the second.
  ASSERT_TRUE(relogio_.esperar_adormecidos(1));
  EXPECT_TRUE(c.copiar_avisos().empty());
  relogio_.avancar(1ms);
  ASSERT_TRUE(esperar([&] { return !c.copiar_avisos().empty(); }));
  EXPECT_EQ(c.copiar_avisos(), (std::vector<AvisoDaPlaca>{AvisoDaPlaca::Sumiu}));
  EXPECT_EQ(c.quantos(), 1u);
  f->reset();  // the stream has ended: the drop returns at once
  EXPECT_FALSE(controle->aberta());
}

TEST_F(Fluxos, FalhasDeLeituraPerdaDoAparelhoEMarcasDosPacotes) {
  PlacaVirtual placa;
  AparelhoVirtual a = entrada("a");
  // In order: a packet without a time, a passing read failure, a packet marked as discontinuous, a
  // silent packet, a device notice, and the loss of the device. The final packet is never reached.
  a.roteiro = {{PacoteDeCaptura{4, false}, FalhaDeLeitura{0x80004005}, PacoteDeCaptura{4, true, true},
                PacoteDeCaptura{4, true, false, true}, AvisoDoAparelho{AvisoDaPlaca::Reservado},
                FalhaDeLeitura{codigo::aparelho_invalidado}, PacoteDeCaptura{4}},
               false,
               RitmoDaCaptura::manual};
  placa.acrescentar_aparelho(a);
  Coletor c;
  auto f = placa.abrir_entrada(pedido("a", 2), c.captura(), c.aviso());
  ASSERT_TRUE(f);
  auto controle = placa.entrada("a");
  EXPECT_EQ(controle->executar_tudo(), 6u) << "the device-lost failure ends the stream";
  EXPECT_FALSE(controle->executar_proximo());
  // Needed because the collector's fields are read directly below; its own methods take the same
  // mutex and must not be called while this is held.
  std::lock_guard l(c.m);
  // The passing failure gives A3 and the stream goes on. A2 comes before the packet it belongs to,
  // and the loss of the device, A0, is the last thing heard.
  EXPECT_EQ(c.ordem, (std::vector<std::string>{"P", "A3", "A2", "P", "P", "A1", "A0"}));
  ASSERT_EQ(c.pacotes.size(), 3u);
  EXPECT_FALSE(c.pacotes[0].tem_tempo);
  EXPECT_EQ(c.pacotes[0].tempo_ns, 0u);
  EXPECT_TRUE(c.pacotes[1].tem_tempo);
  // The failed read used up no frames, so the second packet starts at frame 4, straight after the
  // first.
  EXPECT_EQ(c.pacotes[1].tempo_ns, tempo_do_quadro_ns(a, 4));
  EXPECT_EQ(c.pacotes[1].amostras[0], a.gerador(0, 4));
  EXPECT_EQ(c.pacotes[2].amostras, std::vector<float>(8, 0.0f)) << "a silent packet reads as zeros";
}

TEST_F(Fluxos, PacoteMaiorQueOBufferContaComoQuadrosPerdidosNoLugarCerto) {
  PlacaVirtual placa;
  AparelhoVirtual a = entrada("a");
  a.frames_do_buffer = 100;  // room for 400 frames
  // The middle packet of 500 frames exceeds the room of 400 and is dropped whole, while the
  // 100-frame packets around it pass.
  a.roteiro = {{PacoteDeCaptura{100}, PacoteDeCaptura{500}, PacoteDeCaptura{100}}, false, RitmoDaCaptura::manual};
  placa.acrescentar_aparelho(a);
  CapturaMontada m = montar_captura(2, 48000, 1.0f);
  auto f = placa.abrir_entrada(
      pedido("a", 2),
      [c = std::move(m.captura)](const float* s, std::size_t n, bool t, std::uint64_t ns, std::uint64_t perdidos) mutable {
        ao_capturar(c, s, n, t, ns, perdidos);
      },
      {});
  ASSERT_TRUE(f);
  EXPECT_EQ(placa.entrada("a")->executar_tudo(), 3u);
  // Two packets of 100 frames were delivered and stored. The 500 lost frames are counted as a gap
  // and take no room in the ring.
  EXPECT_EQ(m.contadores->quadros_entregues.load(), 200u);
  EXPECT_EQ(m.contadores->quadros_de_lacuna.load(), 500u);
  EXPECT_EQ(m.contadores->quadros_no_anel.load(), 200u);
  EventoDeLacuna e;
  ASSERT_TRUE(m.anel_de_lacunas.tirar(e));
  EXPECT_EQ(e, (EventoDeLacuna{100, 500})) << "after the first packet, as long as the lost one";
  EXPECT_FALSE(m.anel_de_lacunas.tirar(e));
}

TEST_F(Fluxos, LacunaPendenteNoFimDoFluxoEntraNaFila) {
  PlacaVirtual placa;
  AparelhoVirtual a = entrada("a");
  // The packet's first 64 frames fill the ring and the other 36 are lost, so the gap starts at
  // frame 64.
  a.roteiro = {{PacoteDeCaptura{100}}, false, RitmoDaCaptura::manual};
  placa.acrescentar_aparelho(a);
  CapturaMontada m = montar_captura(2, 1000, 0.0f);  // the smallest ring: 64 frames
  auto f = placa.abrir_entrada(
      pedido("a", 2),
      [c = std::move(m.captura)](const float* s, std::size_t n, bool t, std::uint64_t ns, std::uint64_t perdidos) mutable {
        ao_capturar(c, s, n, t, ns, perdidos);
      },
      {});
  ASSERT_TRUE(f);
  EXPECT_TRUE(placa.entrada("a")->executar_proximo());
  EventoDeLacuna e;
  EXPECT_FALSE(m.anel_de_lacunas.tirar(e)) << "pending while the stream runs";
  // No later packet follows to close the gap, so ending the stream is what puts it in the queue.
  f->reset();
  ASSERT_TRUE(m.anel_de_lacunas.tirar(e)) << "queued when the stream ends";
  EXPECT_EQ(e, (EventoDeLacuna{64, 36}));
  EXPECT_EQ(m.contadores->quadros_perdidos.load(), 36u);
}

TEST_F(Fluxos, SaidaCompartilhadaPedeOQueCabeEExclusivaUmBufferInteiro) {
  PlacaVirtual placa;
  AparelhoVirtual comp = saida("comp", 2);
  comp.roteiro_de_saida = {{PedidoDeSaida{100}, PedidoDeSaida{480}, FalhaDeEscrita{0x80004005}, PedidoDeSaida{40},
                            FalhaDeEscrita{codigo::aparelho_invalidado}},
                           false,
                           RitmoDaCaptura::manual};
  AparelhoVirtual excl = saida("excl", 2);
  // A mix of one channel forces the two-channel request into exclusive mode, here with 16-bit
  // samples.
  excl.canais_da_mistura = 1;
  excl.aceita = [](const FormatoDeOnda& f) { return f.amostra == TipoDeAmostra::Pcm16; };
  // The script asks for 10 frames each time, but an exclusive stream fills its whole 480-frame
  // buffer, so the callback sees 960 samples.
  excl.roteiro_de_saida = {{PedidoDeSaida{10}, PedidoDeSaida{10}}, false, RitmoDaCaptura::manual};
  placa.acrescentar_aparelho(comp);
  placa.acrescentar_aparelho(excl);

  Coletor c;
  {
    auto f = placa.abrir_saida(pedido("comp", 2), c.saida(), c.aviso());
    ASSERT_TRUE(f) << mostrar_erro_da_placa(f.error());
    auto controle = placa.saida("comp");
    EXPECT_EQ(controle->executar_tudo(), 5u);
    std::lock_guard l(c.m);
    // Room for 40 frames is asked for twice, once around each scripted write failure.
    EXPECT_EQ(c.pedidos_de_saida, (std::vector<std::size_t>{200, 960, 80, 80})) << "the room the device made, in samples";
    EXPECT_EQ(c.avisos, (std::vector<AvisoDaPlaca>{AvisoDaPlaca::Falha, AvisoDaPlaca::Sumiu}));
    // Neither 40-frame fill reached the device: the total is 480 frames of silence, 100 and 480,
    // at two channels of four bytes, or 8480 bytes.
    EXPECT_EQ(controle->bytes_recebidos().size(), (480u + 100 + 480) * 2 * 4) << "a buffer of silence first";
  }
  Coletor e;
  // Set before the stream opens, because the render callback reads it. The four values repeat
  // through the buffer and cover clamping, NaN, negative full scale and rounding.
  e.preencher = [](float* a, std::size_t n, std::size_t) {
    const float valores[] = {1.5f, std::numeric_limits<float>::quiet_NaN(), -1.0f, 0.5f};
    for (std::size_t i = 0; i < n; ++i) a[i] = valores[i % 4];
  };
  auto f = placa.abrir_saida(pedido("excl", 2), e.saida(), e.aviso());
  ASSERT_TRUE(f) << mostrar_erro_da_placa(f.error());
  auto controle = placa.saida("excl");
  EXPECT_TRUE(controle->exclusivo());
  EXPECT_EQ(controle->executar_tudo(), 2u);
  {
    std::lock_guard l(e.m);
    EXPECT_EQ(e.pedidos_de_saida, (std::vector<std::size_t>{960, 960})) << "one whole buffer per event";
  }
  const auto recebido = controle->bytes_recebidos();
  // Three buffers of 480 frames, two channels and two bytes: the opening silence and then one for
  // each of the two steps.
  ASSERT_EQ(recebido.size(), 3u * 480 * 2 * 2);
  // Joins two bytes, lowest first; the cast to a signed 16-bit type brings the sign back.
  const auto amostra = [&](std::size_t i) {
    return static_cast<std::int16_t>(recebido[2 * i] | recebido[2 * i + 1] << 8);
  };
  // Skips the opening buffer of silence, 960 samples, to reach the first value the callback wrote:
  // 1.5 was clamped to 32767 and NaN became 0.
  const std::size_t depois_do_silencio = 480 * 2;
  EXPECT_EQ(amostra(0), 0);
  EXPECT_EQ(amostra(depois_do_silencio + 0), 32767);
  EXPECT_EQ(amostra(depois_do_silencio + 1), 0);
  EXPECT_EQ(amostra(depois_do_silencio + 2), -32767);
  EXPECT_EQ(amostra(depois_do_silencio + 3), 16384);
}

TEST_F(Fluxos, CapturaExclusivaDevolveOsValoresDoAparelho) {
  PlacaVirtual placa;
  AparelhoVirtual a = entrada("a", 3);
  // Three channels over a mix of two lead to exclusive mode, and the device then accepts 24-bit
  // samples alone.
  a.canais_da_mistura = 2;
  a.aceita = [](const FormatoDeOnda& f) { return f.amostra == TipoDeAmostra::Pcm24; };
  a.gerador = gerador_ruido(11, 1.0f);
  a.roteiro = {{PacoteDeCaptura{64}}, false, RitmoDaCaptura::manual};
  placa.acrescentar_aparelho(a);
  Coletor c;
  auto f = placa.abrir_entrada(pedido("a", 3), c.captura(), c.aviso());
  ASSERT_TRUE(f);
  EXPECT_EQ(placa.entrada("a")->amostra(), TipoDeAmostra::Pcm24);
  EXPECT_TRUE(placa.entrada("a")->executar_proximo());
  std::lock_guard l(c.m);
  ASSERT_EQ(c.pacotes.size(), 1u);
  // Compares for exact equality, so a change of scale between the device's 24-bit samples and the
  // callback's floats would show. Sample q * 3 + ch is channel ch of frame q.
  for (std::uint32_t q = 0; q < 64; ++q)
    for (std::uint32_t ch = 0; ch < 3; ++ch) ASSERT_EQ(c.pacotes[0].amostras[q * 3 + ch], a.gerador(ch, q));
}

}  // namespace
}  // namespace qz::motor
