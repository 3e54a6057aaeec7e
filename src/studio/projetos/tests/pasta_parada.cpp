// A folder on a share that stopped answering, for the tests: mounts FONTE at PONTO through FUSE,
// read-only, and every request on a chosen path (or below it) waits until the test releases it.
//
//   qz-pasta-parada FONTE PONTO CAMINHO...     CAMINHO relative to the mount's root ("/x.dorevera")
//
// Standard output: "pronto" once the kernel has the mount. Standard input, one command a line:
//   contar   answers with the number of requests waiting now
//   soltar   lets every waiting request go on (and later ones pass)
// A waiting request whose caller the kernel interrupts (a killed program) fails with EINTR. End of
// input releases everything, takes the mount away (lazily) and ends the program; killed, its
// descriptor goes and the kernel fails every request that waits.
#define FUSE_USE_VERSION 312
#include <dirent.h>
#include <fcntl.h>
#include <fuse.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string fonte;
std::string ponto;
std::vector<std::string> parados;

std::mutex m;
std::condition_variable cv;
bool soltos = false;
int presos = 0;

bool parado(const std::string& caminho) {
  for (const auto& p : parados)
    if (p == "/" || caminho == p || caminho.starts_with(p + "/")) return true;
  return false;
}

// Waits while the path is a chosen one and the test has not released it. A request the kernel
// interrupts (its caller was killed, as when the program ends) fails with EINTR, as a stalled
// network share lets a killed program go.
int esperar_se_parado(const char* caminho) {
  if (!parado(caminho)) return 0;
  std::unique_lock l(m);
  ++presos;
  while (!soltos && !fuse_interrupted()) cv.wait_for(l, std::chrono::milliseconds(20));
  --presos;
  return soltos ? 0 : -EINTR;
}

std::string real(const char* caminho) { return fonte + caminho; }

void* ao_iniciar(fuse_conn_info*, fuse_config* c) {
  c->kernel_cache = 0;
  c->attr_timeout = 0;
  c->entry_timeout = 0;
  c->negative_timeout = 0;
  std::cout << "pronto" << std::endl;
  return nullptr;
}

int atributos(const char* caminho, struct stat* st, fuse_file_info*) {
  if (const int e = esperar_se_parado(caminho)) return e;
  return ::lstat(real(caminho).c_str(), st) == 0 ? 0 : -errno;
}

int acesso(const char* caminho, int modo) {
  if (const int e = esperar_se_parado(caminho)) return e;
  return ::access(real(caminho).c_str(), modo) == 0 ? 0 : -errno;
}

int abrir_pasta(const char* caminho, fuse_file_info*) {
  if (const int e = esperar_se_parado(caminho)) return e;
  DIR* d = ::opendir(real(caminho).c_str());
  if (!d) return -errno;
  ::closedir(d);
  return 0;
}

int listar(const char* caminho, void* buf, fuse_fill_dir_t encher, off_t, fuse_file_info*, fuse_readdir_flags) {
  if (const int e = esperar_se_parado(caminho)) return e;
  DIR* d = ::opendir(real(caminho).c_str());
  if (!d) return -errno;
  while (dirent* e = ::readdir(d)) {
    struct stat st {};
    st.st_ino = e->d_ino;
    st.st_mode = static_cast<mode_t>(DTTOIF(e->d_type));
    if (encher(buf, e->d_name, &st, 0, static_cast<fuse_fill_dir_flags>(0))) break;
  }
  ::closedir(d);
  return 0;
}

int abrir(const char* caminho, fuse_file_info* fi) {
  if (const int e = esperar_se_parado(caminho)) return e;
  if ((fi->flags & O_ACCMODE) != O_RDONLY) return -EROFS;
  const int fd = ::open(real(caminho).c_str(), fi->flags);
  if (fd < 0) return -errno;
  fi->fh = static_cast<std::uint64_t>(fd);
  return 0;
}

int ler(const char* caminho, char* buf, size_t n, off_t deslocamento, fuse_file_info* fi) {
  if (const int e = esperar_se_parado(caminho)) return e;
  const ssize_t r = ::pread(static_cast<int>(fi->fh), buf, n, deslocamento);
  return r < 0 ? -errno : static_cast<int>(r);
}

int fechar(const char*, fuse_file_info* fi) {
  ::close(static_cast<int>(fi->fh));
  return 0;
}

void soltar() {
  {
    std::lock_guard l(m);
    soltos = true;
  }
  cv.notify_all();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::cerr << "usage: qz-pasta-parada FONTE PONTO CAMINHO...\n";
    return 2;
  }
  fonte = argv[1];
  ponto = argv[2];
  for (int i = 3; i < argc; ++i) parados.emplace_back(argv[i]);

  fuse_operations ops{};
  ops.init = ao_iniciar;
  ops.getattr = atributos;
  ops.access = acesso;
  ops.opendir = abrir_pasta;
  ops.readdir = listar;
  ops.open = abrir;
  ops.read = ler;
  ops.release = fechar;

  char nome[] = "qz-pasta-parada";
  char opcao[] = "-o";
  char opcoes[] = "ro,fsname=qz-pasta-parada,allow_other";
  char* args_da_fuse[] = {nome, opcao, opcoes, nullptr};
  fuse_args args = FUSE_ARGS_INIT(3, args_da_fuse);
  fuse* f = fuse_new(&args, &ops, sizeof(ops), nullptr);
  if (!f || fuse_mount(f, ponto.c_str()) != 0) {
    std::cerr << "qz-pasta-parada: no mount at " << ponto << "\n";
    return 1;
  }

  std::thread([] {
    std::string linha;
    while (std::getline(std::cin, linha)) {
      if (linha == "soltar") {
        soltar();
      } else if (linha == "contar") {
        std::lock_guard l(m);
        std::cout << presos << std::endl;
      }
    }
    soltar();
    ::umount2(ponto.c_str(), MNT_DETACH);
    std::_Exit(0);
  }).detach();

  // Every waiting request holds a thread of the loop: enough of them that the requests that do
  // not wait are still served.
  fuse_loop_config* config = fuse_loop_cfg_create();
  fuse_loop_cfg_set_max_threads(config, 4096);
  fuse_loop_cfg_set_idle_threads(config, 4);
  const int r = fuse_loop_mt(f, config);
  fuse_loop_cfg_destroy(config);
  fuse_unmount(f);
  fuse_destroy(f);
  return r == 0 ? 0 : 1;
}
