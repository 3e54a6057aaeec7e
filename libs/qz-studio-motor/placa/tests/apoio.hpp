#pragma once
// What the sound-card tests share: a collector of callbacks and notifications, and a bounded
// real-time wait for what other threads do.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "qz-studio-motor/placa/placa.hpp"
#include "qz-studio-motor/placa/placa_virtual.hpp"

namespace qz::motor {

inline void PrintTo(const AparelhoDeAudio& a, std::ostream* os) {
  *os << "{" << a.id << ", " << a.nome << ", in " << a.canais_entrada << ", out " << a.canais_saida << ", taxas [";
  for (auto t : a.taxas) *os << t << " ";
  *os << "], padrao " << a.padrao_do_sistema << ", mesa " << a.e_a_mesa << ", buffer "
      << (a.buffer_min ? std::to_string(*a.buffer_min) : "-") << ".." << (a.buffer_max ? std::to_string(*a.buffer_max) : "-")
      << "}";
}

}  // namespace qz::motor

namespace qz::motor::teste {

inline bool esperar(const std::function<bool()>& pronto, std::chrono::milliseconds limite = std::chrono::seconds(20)) {
  const auto fim = std::chrono::steady_clock::now() + limite;
  while (!pronto()) {
    if (std::chrono::steady_clock::now() > fim) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

struct Recebido {
  std::vector<float> amostras;
  bool tem_tempo = false;
  std::uint64_t tempo_ns = 0;
  std::uint64_t perdidos = 0;
};

// Collects what a stream hands over, with the order of packets and notifications in `ordem`
// ("P" a packet, "A<code>" a notification).
struct Coletor {
  std::mutex m;
  std::vector<Recebido> pacotes;
  std::vector<AvisoDaPlaca> avisos;
  std::vector<std::string> ordem;
  std::vector<std::size_t> pedidos_de_saida;  // sample counts the render callback was asked for
  std::function<void(float*, std::size_t, std::size_t)> preencher;  // render: samples, count, call number

  RetornoDeCaptura captura() {
    return [this](const float* a, std::size_t n, bool t, std::uint64_t ns, std::uint64_t perdidos) {
      std::lock_guard l(m);
      pacotes.push_back({std::vector<float>(a, a + n), t, ns, perdidos});
      ordem.push_back("P");
    };
  }
  RetornoDeSaida saida() {
    return [this](float* a, std::size_t n) {
      std::lock_guard l(m);
      if (preencher) preencher(a, n, pedidos_de_saida.size());
      pedidos_de_saida.push_back(n);
    };
  }
  RetornoDeAviso aviso() {
    return [this](AvisoDaPlaca a) {
      std::lock_guard l(m);
      avisos.push_back(a);
      ordem.push_back("A" + std::to_string(static_cast<int>(a)));
    };
  }
  std::size_t quantos() {
    std::lock_guard l(m);
    return pacotes.size();
  }
  std::vector<AvisoDaPlaca> copiar_avisos() {
    std::lock_guard l(m);
    return avisos;
  }
};

// An output "s" and an input "e" of one card, the input cabled to the output; both in manual
// rhythm, one packet and one render request of `quadros` frames per step. With a buffer they
// run in exclusive mode (the console's interface) with that period, else in shared mode with
// device buffers of `frames_compartilhados`.
struct ParNoCabo {
  AparelhoVirtual saida, entrada;
};
inline ParNoCabo par_no_cabo(std::uint16_t canais_saida, std::uint16_t canais_entrada,
                             std::optional<std::uint32_t> buffer, std::uint32_t quadros,
                             std::uint32_t frames_compartilhados = 512) {
  ParNoCabo p;
  p.saida.id = "s";
  p.saida.nome = "s";
  p.saida.sentido = Sentido::saida;
  p.saida.canais = canais_saida;
  p.saida.roteiro_de_saida = {{PedidoDeSaida{quadros}}, true, RitmoDaCaptura::manual};
  p.entrada.id = "e";
  p.entrada.nome = "e";
  p.entrada.canais = canais_entrada;
  p.entrada.escuta = "s";
  p.entrada.roteiro = {{PacoteDeCaptura{quadros}}, true, RitmoDaCaptura::manual};
  for (AparelhoVirtual* a : {&p.saida, &p.entrada}) {
    a->frames_do_buffer = frames_compartilhados;
    if (buffer) {
      a->nome_da_interface = "PXQ16CH";
      a->periodo_minimo = 0;
    }
  }
  return p;
}

}  // namespace qz::motor::teste
