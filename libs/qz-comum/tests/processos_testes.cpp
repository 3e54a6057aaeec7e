/*
 * Starts real child processes through lancar_programa and reads from /proc what they inherited:
 * descriptors, signal state and process group. The fixture first gives this process an unusual
 * state, so that a child which merely inherited it would fail the checks, and restores it
 * afterwards. The parameterised test inspects a stopped child and then kills it; the last test
 * covers launches that fail.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "qz-comum/processos.hpp"

using namespace qz;
namespace fs = std::filesystem;

namespace {

std::string alvo(pid_t pid, int fd) {
  // With the error_code overload a link that cannot be read gives an empty string instead of an
  // exception.
  std::error_code e;
  return fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), e).string();
}

std::uint64_t mascara(pid_t pid, const std::string& campo) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  // The masks are hexadecimal without a prefix, hence base 16; stoull skips the tab after the
  // colon.
  for (std::string linha; std::getline(f, linha);)
    if (linha.starts_with(campo + ":")) return std::stoull(linha.substr(campo.size() + 1), nullptr, 16);
  ADD_FAILURE() << campo << " not in the status";
  // All bits set, so a caller that expects a clear bit fails too.
  return ~0ull;
}

// Signal n is bit n - 1: SIGPIPE, 13, gives 0x1000.
std::uint64_t bit(int sinal) { return 1ull << (sinal - 1); }

// What a real child holds while it stands stopped: a shell that stops itself, seen from outside.
// Our own standard error is a memory file for the case, so that "ours" and /dev/null differ;
// SIGPIPE is ignored and SIGUSR2 blocked here, and a descriptor without close-on-exec is open.
struct Caso {
  bool com_saida;
  ErrosDoFilho erros;
};

class Lancar : public ::testing::TestWithParam<Caso> {
 protected:
  void SetUp() override {
    // dup leaves close-on-exec off, so this copy is one more descriptor the child must not keep.
    erros_salvos_ = ::dup(2);
    ASSERT_GE(erros_salvos_, 0);
    const int m = ::memfd_create("qz-erros", 0);
    ASSERT_GE(m, 0);
    ASSERT_EQ(::dup2(m, 2), 2);
    ::close(m);
    avulso_ = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC on purpose
    ASSERT_GE(avulso_, 3);
    ASSERT_EQ(::pipe2(canos_, O_CLOEXEC), 0);
    sigset_t usr2;
    sigemptyset(&usr2);
    sigaddset(&usr2, SIGUSR2);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &usr2, &mascara_salva_), 0);
    struct sigaction ignora {};
    ignora.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGPIPE, &ignora, &pipe_salvo_), 0);
  }
  void TearDown() override {
    ::sigaction(SIGPIPE, &pipe_salvo_, nullptr);
    ::pthread_sigmask(SIG_SETMASK, &mascara_salva_, nullptr);
    for (int fd : canos_)
      if (fd >= 0) ::close(fd);
    if (avulso_ >= 0) ::close(avulso_);
    if (erros_salvos_ >= 0) {
      ::dup2(erros_salvos_, 2);
      ::close(erros_salvos_);
    }
  }
  // -1 marks what was never opened: TearDown also runs when an ASSERT ends SetUp early.
  int erros_salvos_ = -1, avulso_ = -1;
  int canos_[2] = {-1, -1};
  sigset_t mascara_salva_{};
  struct sigaction pipe_salvo_ {};
};

TEST_P(Lancar, OFilhoTemDevNullSoOsTresDescritoresSinaisPadraoEUmGrupoSeu) {
  const Caso c = GetParam();
  const std::string nossos_erros = alvo(::getpid(), 2);
  const std::string cano = alvo(::getpid(), canos_[1]);
  // $$ is the shell's own pid, so the child stops itself and its /proc entries hold still while
  // they are read.
  const auto pid = lancar_programa({"sh", "-c", "kill -STOP $$"}, c.com_saida ? canos_[1] : -1, c.erros);
  ASSERT_TRUE(pid) << pid.error();
  int estado = 0;
  // WUNTRACED makes waitpid return for a stop; without it the call would wait for an exit that
  // never comes.
  ASSERT_EQ(::waitpid(*pid, &estado, WUNTRACED), *pid);
  ASSERT_TRUE(WIFSTOPPED(estado));

  std::set<int> abertos;
  for (const auto& d : fs::directory_iterator("/proc/" + std::to_string(*pid) + "/fd"))
    abertos.insert(std::stoi(d.path().filename().string()));
  EXPECT_EQ(abertos, (std::set<int>{0, 1, 2}));
  EXPECT_EQ(alvo(*pid, 0), "/dev/null");
  EXPECT_EQ(alvo(*pid, 1), c.com_saida ? cano : "/dev/null");
  EXPECT_EQ(alvo(*pid, 2), c.erros == ErrosDoFilho::nossos ? nossos_erros : "/dev/null");
  // Guards the check above, which could not tell the two modes apart if both names were equal.
  EXPECT_NE(nossos_erros, "/dev/null");
  EXPECT_EQ(::getpgid(*pid), *pid);
  EXPECT_EQ(mascara(*pid, "SigIgn") & bit(SIGPIPE), 0u);
  EXPECT_EQ(mascara(*pid, "SigBlk") & bit(SIGUSR2), 0u);

  ASSERT_EQ(::kill(-*pid, SIGKILL), 0);  // the whole group, as callers end an overrun
  // Reaps the child, retrying when a signal interrupts the wait; SIGKILL ends even a stopped
  // process.
  while (::waitpid(*pid, &estado, 0) < 0 && errno == EINTR) {}
  EXPECT_TRUE(WIFSIGNALED(estado));
}

INSTANTIATE_TEST_SUITE_P(Casos, Lancar,
                         ::testing::Values(Caso{true, ErrosDoFilho::nossos}, Caso{true, ErrosDoFilho::descartados},
                                           Caso{false, ErrosDoFilho::nossos}, Caso{false, ErrosDoFilho::descartados}));

// A program that cannot be found is reported as the call's own error, not as a child that starts
// and then exits.
TEST(LancarPrograma, VetorVazioEProgramaQueNaoHaDaoOErrno) {
  const auto vazio = lancar_programa({});
  ASSERT_FALSE(vazio);
  EXPECT_EQ(vazio.error(), EINVAL);
  const auto ausente = lancar_programa({"qz-programa-que-nao-existe"});
  ASSERT_FALSE(ausente);
  EXPECT_EQ(ausente.error(), ENOENT);
}

}  // namespace
