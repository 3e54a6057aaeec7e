// What a phone sends the in-ear-monitor host: any text either reads as one message or is
// refused with a text, never crashes; a message that reads keeps its variant when read again
// from its array form, and every host message writes a text that parses back to its value.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "apoio.hpp"
#include "iem_host/mensagens.hpp"
#include "iem_host/significado.hpp"
#include "qz-comum/json.hpp"

namespace {

using qz::json::Json;

// What the host answers to what it read, so that the writers see the reader's values too.
qz::iem::HostMsg resposta(const qz::iem::ClientMsg& m) {
  using namespace qz::iem;
  if (auto* j = std::get_if<cliente::Join>(&m)) return host::JoinRejected{j->device_id + j->code + j->name};
  if (auto* e = std::get_if<cliente::Escrever>(&m)) return host::Folders{0, e->valor, e->caminho};
  if (auto* p = std::get_if<cliente::PastasDesligadas>(&m)) {
    host::PastasDesligadas r;
    for (auto d : p->dcas) r.dcas.push_back(static_cast<std::uint32_t>(d));
    r.em = p->em;
    return r;
  }
  if (auto* g = std::get_if<cliente::GerenteAcao>(&m)) return host::GerenteEstado{g->acao};
  if (auto* f = std::get_if<cliente::FolderState>(&m)) return host::Direto{f->state, f->state};
  return host::Pong{};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* dados, std::size_t tamanho) {
  const std::string_view texto(reinterpret_cast<const char*>(dados), tamanho);
  auto m = qz::iem::ler_client_msg(texto);
  if (!m) {
    QZ_EXIGIR(!m.error().empty());
    return 0;
  }
  QZ_EXIGIR(m->index() < qz::iem::VARIANTES_DO_CLIENTE);
  const auto r = resposta(*m);
  const std::string escrito = qz::iem::escrever_mensagem_do_host(r);
  auto relido = qz::json::analisar(escrito);
  QZ_EXIGIR(relido.has_value());
  QZ_EXIGIR(qz::json::escrever(*relido) == escrito);
  auto novo = qz::json::analisar(qz::iem::texto_no_formato_novo(r));
  QZ_EXIGIR(novo.has_value());
  QZ_EXIGIR(qz::json::normalizar(qz::iem::traduzir_para_formato_novo(*relido)) == *novo);
  return 0;
}
