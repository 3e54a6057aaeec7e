// What reaches the plug-in host (qz-plugins) from outside it, chosen by the input's first byte:
//   0 the desktop's requests: the rest is its standard input, read by the host's line reader and
//     answered one by one, in a host that may load no bundle (no allowed folder): every request
//     gets one answer with its own "n", and "ok" false with a text where it fails;
//   1 a plug-in's calls on the attribute lists and messages the host makes for it (mensagem.cpp),
//     steps of a tape (see atributos) checked against a model of what was stored;
//   2 a saved state's text ("c:<hex>;e:<hex>", from the desktop): read, and its parts written and
//     read again unchanged.
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "apoio.hpp"
#include "mensagem.hpp"
#include "qz-comum/hex.hpp"
#include "servidor.hpp"
#include "servidor_x11.hpp"

using namespace qz::plugins;
using qz::fuzz::Fita;
using qz::json::Json;

namespace {

int arquivo_com(std::string_view bytes) {
  const int fd = ::memfd_create("entrada", MFD_CLOEXEC);
  if (fd < 0) std::abort();
  for (std::size_t feito = 0; feito < bytes.size();) {
    const auto n = ::write(fd, bytes.data() + feito, bytes.size() - feito);
    if (n <= 0) std::abort();
    feito += static_cast<std::size_t>(n);
  }
  ::lseek(fd, 0, SEEK_SET);
  return fd;
}

void pedidos(std::string_view entrada) {
  EstadoDoServidor estado;
  estado.compartilhadas = std::make_shared<MapaCompartilhado>();
  std::vector<Json> eventos;
  estado.escrever = [&](const Json& e) { eventos.push_back(e); };
  CanalDePedidos canal;
  const int fd = arquivo_com(entrada);
  std::thread leitor([&] { ler_stdin(canal, fd); });
  for (bool fim = false; !fim;) {
    std::optional<Json> m;
    while (!fim && canal.tirar(m)) {
      if (!m) {
        fim = true;
        break;
      }
      const Json r = tratar_pedido(estado, *m);
      QZ_EXIGIR(r.is_object() && r.contains("ok") && r["ok"].is_boolean() && r.contains("n"));
      const Json* n = m->is_object() && m->contains("n") ? &(*m)["n"] : nullptr;
      QZ_EXIGIR(n ? r["n"] == qz::json::normalizar(*m)["n"] : r["n"].is_null());
      if (r["ok"] == false) QZ_EXIGIR(r.contains("erro") && r["erro"].is_string() && !r["erro"].empty());
    }
    if (fim) break;
    pollfd p{descritor_de_despertar(), POLLIN, 0};
    ::poll(&p, 1, 50);
    limpar_despertar();
  }
  leitor.join();
  ::close(fd);
  QZ_EXIGIR(estado.instancias.empty() && estado.janelas.empty() && estado.modulos.empty() && eventos.empty());
}

// An attribute identifier from the tape, NUL-terminated.
std::string identificador(Fita& f) {
  std::string id = f.texto();
  return id.substr(0, id.find('\0'));
}

// Each step is an identifier (a length byte, its bytes), then what is done with it (a byte, % 10)
// and that call's fields: 0 setInt, 1 setFloat, 2 setString (16-bit units), 3 setBinary, 4 getInt,
// 5 getFloat, 6 getString into a buffer of the size the tape gives, 7 getBinary, 8 the message's
// identifier set (or cleared) and read, 9 createInstance with class and interface ids from the
// tape.
void atributos(Fita& f) {
  using Valor = std::variant<std::int64_t, double, std::u16string, std::string>;
  auto lista = ListaDeAtributos::criar();
  auto mensagem = MensagemVst::criar();
  auto hospedeiro = HospedeiroVst::criar();
  std::map<std::string, Valor> modelo;
  while (!f.acabou()) {
    const std::string id = identificador(f);
    const std::string chave = chave_do_atributo(id.c_str());
    const auto achado = modelo.find(chave);
    switch (f.escolha(10)) {
      case 0: {
        const std::uint64_t alto = f.u32();
        const auto v = static_cast<std::int64_t>(alto << 32 | f.u32());
        QZ_EXIGIR(lista->setInt(id.c_str(), v) == vst3::kResultOk);
        modelo[chave] = v;
        break;
      }
      case 1: {
        double v;
        const std::uint64_t alto = f.u32();
        const std::uint64_t b = alto << 32 | f.u32();
        std::memcpy(&v, &b, sizeof v);
        QZ_EXIGIR(lista->setFloat(id.c_str(), v) == vst3::kResultOk);
        modelo[chave] = v;
        break;
      }
      case 2: {
        std::u16string t(f.u8(), u'\0');
        for (auto& c : t) c = static_cast<char16_t>(f.u16());
        t = t.substr(0, t.find(u'\0'));
        QZ_EXIGIR(lista->setString(id.c_str(), t.c_str()) == vst3::kResultOk);
        modelo[chave] = t;
        break;
      }
      case 3: {
        const auto b = f.curtos();
        QZ_EXIGIR(lista->setBinary(id.c_str(), b.data(), static_cast<std::uint32_t>(b.size())) == vst3::kResultOk);
        modelo[chave] = std::string(b.begin(), b.end());
        break;
      }
      case 4: {
        std::int64_t v = 0;
        const auto r = lista->getInt(id.c_str(), &v);
        const auto* m = achado == modelo.end() ? nullptr : std::get_if<std::int64_t>(&achado->second);
        QZ_EXIGIR(m ? r == vst3::kResultOk && v == *m : r != vst3::kResultOk);
        break;
      }
      case 5: {
        double v = 0;
        const auto r = lista->getFloat(id.c_str(), &v);
        const auto* m = achado == modelo.end() ? nullptr : std::get_if<double>(&achado->second);
        QZ_EXIGIR(m ? r == vst3::kResultOk && std::memcmp(&v, m, sizeof v) == 0 : r != vst3::kResultOk);
        break;
      }
      case 6: {
        const std::uint32_t bytes = f.u8();
        // Exactly the bytes the plug-in says it has (a unit more where the size is odd).
        std::vector<char16_t> buffer((bytes + 1) / 2, u'\x7777');
        const auto r = lista->getString(id.c_str(), buffer.data(), bytes);
        const auto* m = achado == modelo.end() ? nullptr : std::get_if<std::u16string>(&achado->second);
        if (!m) {
          QZ_EXIGIR(r != vst3::kResultOk);
        } else if (bytes <= 1) {
          QZ_EXIGIR(r == vst3::kInvalidArgument);
        } else {
          QZ_EXIGIR(r == vst3::kResultOk);
          const std::size_t n = std::min<std::size_t>(bytes / 2 - 1, m->size());
          QZ_EXIGIR(std::u16string(buffer.data(), n) == m->substr(0, n) && buffer[n] == 0);
        }
        break;
      }
      case 7: {
        const void* d = nullptr;
        std::uint32_t n = 0;
        const auto r = lista->getBinary(id.c_str(), &d, &n);
        const auto* m = achado == modelo.end() ? nullptr : std::get_if<std::string>(&achado->second);
        QZ_EXIGIR(m ? r == vst3::kResultOk && std::string(static_cast<const char*>(d), n) == *m : r != vst3::kResultOk);
        break;
      }
      case 8: {
        const bool nenhum = f.sim();
        mensagem->setMessageID(nenhum ? nullptr : id.c_str());
        const char* lido = mensagem->getMessageID();
        QZ_EXIGIR(lido != nullptr && std::string(lido) == (nenhum ? std::string() : id));
        break;
      }
      default: {
        const auto cid = f.bytes(16), iid = f.bytes(16);
        std::vector<char> a(cid.begin(), cid.end()), b(iid.begin(), iid.end());
        a.resize(16);
        b.resize(16);
        void* objeto = reinterpret_cast<void*>(1);
        const auto r = hospedeiro->createInstance(a.data(), b.data(), &objeto);
        QZ_EXIGIR((r == vst3::kResultOk) == (objeto != nullptr));
        if (objeto) static_cast<vst3::FUnknown*>(objeto)->release();
        break;
      }
    }
  }
}

void estado_salvo(std::string_view texto) {
  const PartesDoEstado p = ler_texto_do_estado(texto);
  for (const auto* parte : {&p.componente, &p.controlador})
    if (*parte) QZ_EXIGIR(ler_estado_hex(qz::para_hex(**parte)) == *parte);
  const EstadoSalvo e{p.componente.value_or(std::string(texto)), p.controlador.value_or("")};
  const PartesDoEstado de_novo = ler_texto_do_estado(texto_do_estado(e));
  QZ_EXIGIR(de_novo.componente == e.componente && de_novo.controlador == e.controlador);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* dados, std::size_t tamanho) {
  if (tamanho == 0) return 0;
  const std::string_view resto(reinterpret_cast<const char*>(dados + 1), tamanho - 1);
  switch (dados[0] % 3) {
    case 0:
      pedidos(resto);
      break;
    case 1: {
      Fita f(dados + 1, tamanho - 1);
      atributos(f);
      break;
    }
    default:
      estado_salvo(resto);
      break;
  }
  return 0;
}
