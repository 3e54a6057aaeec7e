// A recorder process killed with SIGKILL in the middle of a take leaves files that the
// repair and the journal turn into a valid take.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <thread>

#include "apoio_de_teste.hpp"
#include "qz-studio-motor/disco/diario.hpp"
#include "qz-studio-motor/disco/wav_seguro.hpp"
#include "qz-studio-motor/placa/placa_virtual.hpp"

extern char** environ;

namespace qz::motor {
namespace {

using namespace std::chrono_literals;

TEST(GravadorMorto, TomadaInterrompidaSeRecuperaPeloDiarioEPeloTamanho) {
  teste::PastaTemporaria pasta;
  const fs::path tomada = *pasta / "Take 7";
  constexpr std::uint16_t canais = 8;
  constexpr std::uint32_t taxa = 48000;
  const std::string programa = QZ_GRAVAR_ATE_MORRER;
  std::vector<std::string> args{programa, tomada.string(), std::to_string(canais), std::to_string(taxa), "77", "200"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t acoes;
  posix_spawn_file_actions_init(&acoes);
  posix_spawn_file_actions_addopen(&acoes, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, programa.c_str(), &acoes, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&acoes);

  // Wait (real time, generously) for checkpoints covering half a second of audio, then let
  // audio pile up past the last checkpoint before the kill.
  bool confirmou = false;
  for (int i = 0; i < 60000 && !confirmou; ++i) {
    auto d = ler_diario(tomada);
    confirmou = d && d->quadros_confirmados >= taxa / 2;
    if (!confirmou) std::this_thread::sleep_for(1ms);
    int estado = 0;
    ASSERT_EQ(::waitpid(pid, &estado, WNOHANG), 0) << "the recorder ended by itself";
  }
  ASSERT_TRUE(confirmou);
  std::this_thread::sleep_for(330ms);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  int estado = 0;
  ASSERT_EQ(::waitpid(pid, &estado, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(estado));

  // The journal says the take never ended.
  Diario d = ler_diario(tomada).value();
  EXPECT_FALSE(d.parada);
  ASSERT_EQ(d.faixas.size(), canais);
  EXPECT_GE(d.quadros_confirmados, taxa / 2);

  // Every track holds a valid WAV up to its last header; the repair takes in the rest.
  const auto gerador = gerador_ruido(77, 0.8f);
  std::uint64_t menor = UINT64_MAX;
  for (const auto& f : d.faixas) {
    const fs::path c = caminho_da_faixa(tomada, f.arquivo).value();
    const auto antes = teste::ler_bytes(c);
    ASSERT_GE(antes.size(), 80u);
    CabecalhoDeFaixa h{};
    std::copy_n(antes.begin(), 80, h.begin());
    const auto cabecalho = conferir_cabecalho_wav(h);
    ASSERT_TRUE(cabecalho);
    EXPECT_GE(cabecalho->quadros, d.quadros_confirmados) << "the journal never claims more than a header";
    auto q = reparar_cabecalho_da_faixa(c);
    ASSERT_TRUE(q) << q.error().descrever();
    EXPECT_GE(*q, cabecalho->quadros);
    EXPECT_EQ(conferir_faixa_gravada(c), false);
    menor = std::min(menor, *q);
    const auto a = teste::amostras_24(c);
    ASSERT_EQ(a.size(), *q);
    for (std::uint64_t i = 0; i < *q; ++i)
      ASSERT_EQ(a[i], amostra_em_24_bits(gerador(f.canal, i))) << f.arquivo << " frame " << i;
  }
  EXPECT_GE(menor, d.quadros_confirmados);

  d.parada = MotivoDaParada::de(MotivoDaParada::Tipo::interrompida);
  d.quadros_confirmados = menor;
  ASSERT_TRUE(gravar_diario(tomada, d));
  EXPECT_EQ(ler_diario(tomada).value(), d);
}

}  // namespace
}  // namespace qz::motor
