#include "rede/escuta.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "qz-comum/ipv4.hpp"

namespace qz::rede {

// ---- the place ----

void Vaga::provar() {
  if (dona_ && sem_prova_) dona_->sair_sem_prova(*this, true, false);
}

void Vaga::sair_sem_prova(bool anotar) {
  if (dona_ && sem_prova_) dona_->sair_sem_prova(*this, false, anotar);
}

void Vaga::liberar(bool anotar) {
  if (!dona_ || !viva_) return;
  sair_sem_prova(anotar);
  dona_->liberar(*this);
}

// ---- the admission ----

std::shared_ptr<AdmissaoDeConexoes> AdmissaoDeConexoes::criar(LimitesDaAdmissao limites) {
  return std::make_shared<AdmissaoDeConexoes>(std::move(limites));
}

void AdmissaoDeConexoes::sair_sem_prova(Vaga& v, bool provou, bool anotar) {
  v.sem_prova_ = false;
  auto t = lugares_.travar();
  if (!t) return;
  auto& l = **t;
  // Proved, it is no longer cut; given up, it stays so for whoever looks.
  const bool cortada = provou ? v.estado_->cortar.exchange(false) : v.estado_->cortar.load();
  if (cortada) l.cortadas -= std::min<std::uint64_t>(l.cortadas, 1);
  else l.sem_prova.erase(v.ordem_);
  if (!v.endereco_) return;
  if (!provou && anotar)
    l.suspeitas.anotar(texto_do_ipv4(*v.endereco_), SUSPEITA_POR_CONEXAO_SEM_PROVA, relogio().agora());
  // A cut one left its address's places without a proof when it was cut, unless it stays in
  // them until it ends.
  if (cortada && !limites_.cortada_segue_no_endereco) return;
  auto i = l.por_endereco.find(*v.endereco_);
  if (i != l.por_endereco.end()) i->second.sem_prova -= std::min<std::uint64_t>(i->second.sem_prova, 1);
}

void AdmissaoDeConexoes::liberar(Vaga& v) {
  v.viva_ = false;
  auto t = lugares_.travar();
  if (!t) return;
  auto& l = **t;
  l.vivas -= std::min<std::uint64_t>(l.vivas, 1);
  if (!v.endereco_) return;
  auto i = l.por_endereco.find(*v.endereco_);
  if (i == l.por_endereco.end()) return;
  if (i->second.vivas < 2) l.por_endereco.erase(i);
  else --i->second.vivas;
}

std::optional<Vaga> AdmissaoDeConexoes::admitir(std::uint32_t ip, int fd, std::optional<std::uint64_t> vivas) {
  if (limites_.endereco_aceito && !limites_.endereco_aceito(ip)) return std::nullopt;
  const bool loopback = ipv4_loopback(ip);
  const std::optional<std::uint32_t> endereco =
      loopback && !limites_.loopback_contado ? std::nullopt : std::optional<std::uint32_t>(ip);
  auto t = lugares_.travar();
  if (!t) {
    // With the lock broken only loopback may come in, uncounted per address.
    if (!limites_.loopback_sem_trava || !loopback || vivas.value_or(0) >= limites_.maximo_de_conexoes)
      return std::nullopt;
    return Vaga();
  }
  auto& l = **t;
  if (!admitir_com_trava(l, endereco, vivas.value_or(l.vivas))) {
    if (endereco) l.suspeitas.anotar(texto_do_ipv4(*endereco), SUSPEITA_POR_RECUSA, relogio().agora());
    return std::nullopt;
  }
  Vaga vaga(shared_from_this(), l.proxima++, endereco);
  l.sem_prova.emplace(vaga.ordem_, SemProva{endereco, relogio().agora(), fd, vaga.estado_});
  ++l.vivas;
  if (endereco) {
    auto& n = l.por_endereco[*endereco];
    ++n.vivas;
    ++n.sem_prova;
  }
  return vaga;
}

// Whether the connection may come in; when the listener is full, the one that gives its place
// is cut here.
bool AdmissaoDeConexoes::admitir_com_trava(Lugares& l, std::optional<std::uint32_t> endereco, std::uint64_t vivas) {
  const auto& lim = limites_;
  const auto instante = relogio().agora();
  DoEndereco ja{};
  if (endereco)
    if (auto i = l.por_endereco.find(*endereco); i != l.por_endereco.end()) ja = i->second;
  if (ja.vivas >= lim.maximo_por_endereco || ja.sem_prova >= lim.maximo_sem_prova_por_endereco) return false;
  auto nivel = [&](const std::optional<std::uint32_t>& e) {
    return e ? l.suspeitas.nivel(texto_do_ipv4(*e), instante) : 0u;
  };
  const auto meu_nivel = nivel(endereco);
  // A cut connection counts until it has ended; a burst cuts no more than this at once, and
  // strangers' cuts never use up the room a clean address has.
  const bool cortes_demais = l.cortadas >= (meu_nivel == 0 ? 2 : 1) * lim.base_dos_cortes;
  if (!lim.cortes_so_quando_cheio && cortes_demais) return false;
  const bool cheio =
      vivas - std::min(vivas, l.cortadas) >= lim.maximo_de_conexoes || l.sem_prova.size() >= lim.maximo_sem_prova;
  if (!cheio) return true;
  // Every place is held by a connection that proved itself: nothing to make room with.
  if (l.sem_prova.empty() || (lim.cortes_so_quando_cheio && cortes_demais)) return false;
  std::erase_if(l.ultimo_corte, [&](const auto& par) { return instante - par.second >= lim.intervalo_dos_cortes; });
  // An address that made room of late makes room again only while it is clean, and only by
  // taking the place of one that stands worse.
  const bool de_novo = endereco && l.ultimo_corte.contains(*endereco);
  if (de_novo && meu_nivel > 0) return false;
  auto do_endereco = [&](const std::optional<std::uint32_t>& e) -> std::size_t {
    if (!e) return 1;
    auto i = l.por_endereco.find(*e);
    return i == l.por_endereco.end() ? 0 : i->second.sem_prova;
  };
  std::vector<Ocupante> ocupantes;
  std::vector<std::uint64_t> ordens;
  ocupantes.reserve(l.sem_prova.size());
  for (const auto& [ordem, s] : l.sem_prova) {
    ocupantes.push_back({nivel(s.endereco), do_endereco(s.endereco), s.estado->falou.load(), s.desde});
    ordens.push_back(ordem);
  }
  const auto cede = quem_cede(ocupantes, {meu_nivel, ja.sem_prova + 1, false, instante}, !de_novo);
  if (!cede) return false;
  auto i = l.sem_prova.find(ordens[*cede]);
  i->second.estado->cortar.store(true);
  if (lim.cortar_com_shutdown) ::shutdown(i->second.fd, SHUT_RDWR);
  if (i->second.endereco && !lim.cortada_segue_no_endereco) {
    auto& n = l.por_endereco[*i->second.endereco];
    n.sem_prova -= std::min<std::uint64_t>(n.sem_prova, 1);
  }
  l.sem_prova.erase(i);
  ++l.cortadas;
  if (endereco) l.ultimo_corte.insert_or_assign(*endereco, instante);
  return true;
}

// ---- the listener ----

int escutar_conexoes(int fd, const std::atomic<bool>& parar, std::chrono::milliseconds espera,
                     const std::function<void(int, const sockaddr_in&)>& aceita,
                     const std::function<std::optional<Relogio::Duracao>(int erro, int seguidos)>& apos_erro) {
  int seguidos = 0;
  while (!parar.load()) {
    pollfd p{fd, POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(espera.count()));
    if (n == 0 || (n < 0 && errno == EINTR)) {
      seguidos = 0;
      continue;
    }
    sockaddr_in de{};
    socklen_t tam = sizeof de;
    const int c = ::accept4(fd, reinterpret_cast<sockaddr*>(&de), &tam, SOCK_CLOEXEC);
    if (c >= 0) {
      seguidos = 0;
      aceita(c, de);
      continue;
    }
    const int e = errno;
    if (e == EAGAIN || e == EWOULDBLOCK) {
      seguidos = 0;
      continue;
    }
    const auto pausa = apos_erro(e, ++seguidos);
    if (!pausa) return e;
    relogio().dormir(*pausa);
  }
  return 0;
}

}  // namespace qz::rede
