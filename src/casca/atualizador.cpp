#include "casca/atualizador.hpp"

#include "casca/arquitetura.hpp"
#include "embutido/configuracao.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>
#include <mutex>

#include "contrato/argumentos.hpp"
#include "rede/pedido_http.hpp"
#include "plataforma/runtime.hpp"
#include "qz-comum/arquivos.hpp"
#include "qz-comum/pastas.hpp"

namespace qz::atualizador {

namespace {

using json::Json;

constexpr std::string_view PREFIXO_DE_BUSCA = "Não deu para procurar atualizações: ";
constexpr std::string_view PREFIXO_DE_DOWNLOAD = "Não deu para baixar a atualização: ";

// The lines of a text, without their line ends.
std::vector<std::string_view> linhas(std::string_view t) {
  std::vector<std::string_view> r;
  while (!t.empty()) {
    auto n = t.find('\n');
    auto l = t.substr(0, n);
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    r.push_back(l);
    if (n == std::string_view::npos) break;
    t.remove_prefix(n + 1);
  }
  return r;
}

std::optional<cripto::Bytes> base64_tolerante(std::string_view t) {
  while (!t.empty() && (t.back() == ' ' || t.back() == '\n' || t.back() == '\r')) t.remove_suffix(1);
  if (auto b = cripto::de_base64(t, cripto::Base64::padrao)) return b;
  return cripto::de_base64(t, cripto::Base64::padrao_sem_preenchimento);
}

struct Atualizacao {
  std::string versao;
  std::string url;
  std::string assinatura;
};

std::mutex trava_das_buscas;
std::map<std::uint32_t, Atualizacao> buscas;
std::uint32_t proxima_busca = 1;

std::vector<std::uint64_t> partes(std::string_view v, std::string_view& pre) {
  auto traco = v.find_first_of("-+");
  pre = traco == std::string_view::npos ? std::string_view() : v.substr(traco);
  if (!pre.empty() && pre[0] == '+') pre = {};  // build metadata does not order
  v = v.substr(0, traco);
  std::vector<std::uint64_t> r;
  while (true) {
    auto p = v.find('.');
    r.push_back(std::strtoull(std::string(v.substr(0, p)).c_str(), nullptr, 10));
    if (p == std::string_view::npos) break;
    v.remove_prefix(p + 1);
  }
  return r;
}

std::string nome_do_pacote(const std::string& url, const std::string& versao) {
  auto sem_consulta = url.substr(0, url.find_first_of("?#"));
  auto barra = sem_consulta.rfind('/');
  std::string nome = barra == std::string::npos ? std::string() : sem_consulta.substr(barra + 1);
  bool ok = !nome.empty() && nome[0] != '.';
  for (char c : nome)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_')) ok = false;
  return ok ? nome : "QZ-Control-" + versao + ".pacote";
}

Resultado<ChavePublica> chave_configurada() {
  const char* v = std::getenv("QZ_CHAVE_DO_ATUALIZADOR");
  return ler_chave_publica(v && *v ? std::string_view(v) : CHAVE_PUBLICA_PADRAO);
}

void buscar(janelas::Respondedor r) {
  auto cliente = rede::montar_pedido_http();
  if (!cliente) return r.rejeitar(Json(cliente.error()));
  auto resposta = (*cliente)->obter(endereco_de_busca((*cliente)->configuracao().servidor));
  if (!resposta) return r.rejeitar(Json(std::string(PREFIXO_DE_BUSCA) + resposta.error()));
  if (resposta->status == 204) return r.resolver(nullptr);
  if (resposta->status != 200)
    return r.rejeitar(Json(std::string(PREFIXO_DE_BUSCA) + "o servidor respondeu " + std::to_string(resposta->status) + "."));
  auto v = json::analisar(resposta->corpo);
  auto texto = [&](const char* chave) -> std::optional<std::string> {
    if (!v || !v->is_object()) return std::nullopt;
    auto it = v->find(chave);
    if (it == v->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto versao = texto("version"), url = texto("url"), assinatura = texto("signature");
  if (!versao || !url || !assinatura) return r.rejeitar(Json(std::string(PREFIXO_DE_BUSCA) + "resposta inválida do servidor."));
  if (versao->starts_with('v')) versao->erase(0, 1);
  if (!versao_mais_nova(*versao, configuracao::VERSAO)) return r.resolver(nullptr);
  std::uint32_t rid;
  {
    std::lock_guard l(trava_das_buscas);
    rid = proxima_busca++;
    buscas[rid] = Atualizacao{*versao, *url, *assinatura};
  }
  Json o = Json::object();
  o["rid"] = rid;
  o["available"] = true;
  o["currentVersion"] = std::string(configuracao::VERSAO);
  o["version"] = *versao;
  auto data = texto("pub_date"), notas = texto("notes");
  o["date"] = data ? Json(*data) : Json(nullptr);
  o["body"] = notas ? Json(*notas) : Json(nullptr);
  r.resolver(std::move(o));
}

// Downloads, checks and saves; the path of the verified package.
Resultado<std::string> baixar(std::uint32_t rid, const janelas::Canal& canal) {
  Atualizacao a;
  {
    std::lock_guard l(trava_das_buscas);
    auto it = buscas.find(rid);
    if (it == buscas.end()) return falha(std::string(PREFIXO_DE_DOWNLOAD) + "nenhuma atualização foi encontrada antes.");
    a = it->second;
  }
  QZ_TENTAR(auto cliente, rede::montar_pedido_http());
  // The client carries the application key: it goes only to the maker's server.
  if (!rede::url_permitida(a.url, cliente->configuracao().servidor))
    return falha(std::string(PREFIXO_DE_DOWNLOAD) + "o endereço fica fora do servidor do QZ Control.");
  auto chave = chave_configurada();
  if (!chave) return falha(std::string(PREFIXO_DE_DOWNLOAD) + chave.error());

  std::string pacote;
  rede::OpcoesDoPedido op;
  op.limite = std::chrono::minutes(30);
  long status = 0;
  op.ao_comecar = [&](long s, std::optional<std::uint64_t> tamanho) {
    status = s;
    if (s != 200) return;
    canal.enviar(Json{{"event", "Started"}, {"data", Json{{"contentLength", tamanho ? Json(*tamanho) : Json(nullptr)}}}});
  };
  op.ao_receber = [&](std::string_view p) {
    if (status != 200) return true;
    pacote.append(p);
    canal.enviar(Json{{"event", "Progress"}, {"data", Json{{"chunkLength", p.size()}}}});
    return true;
  };
  auto r = cliente->obter(a.url, op);
  if (!r) return falha(std::string(PREFIXO_DE_DOWNLOAD) + r.error());
  if (r->status != 200)
    return falha(std::string(PREFIXO_DE_DOWNLOAD) + "o servidor respondeu " + std::to_string(r->status) + ".");
  if (auto v = verificar_assinatura(pacote, a.assinatura, *chave); !v)
    return falha(std::string(PREFIXO_DE_DOWNLOAD) + v.error());
  canal.enviar(Json{{"event", "Finished"}});

  auto pasta = pastas::pasta_de_downloads();
  if (!pasta) return falha(std::string(PREFIXO_DE_DOWNLOAD) + pasta.error());
  const auto destino = *pasta / nome_do_pacote(a.url, a.versao);
  QZ_VERIFICAR(arquivos::gravar_arquivo(destino, pacote, 0644));
  return destino.string();
}

bool tratar(const std::string& comando, janelas::Chamada&& c) {
  if (comando == "check") {
    // The check and the download wait on the maker's server: waits of the runtime.
    runtime::espera_da_chamada(std::move(c.resposta), [](janelas::Respondedor& r) { buscar(std::move(r)); });
    return true;
  }
  if (comando == "install") {
    c.resposta.rejeitar(Json(std::string(TEXTO_SEM_INSTALADOR)));
    return true;
  }
  if (comando != "download" && comando != "download_and_install") return false;
  auto resposta = std::move(c.resposta);
  runtime::espera_da_chamada(std::move(resposta), [c = std::move(c), instalar = comando == "download_and_install"](
                                                      janelas::Respondedor& r) mutable {
    std::string erro;
    auto args = contrato::ler_argumentos<contrato::arg::Req<std::uint32_t, "rid">, contrato::arg::Canal<"onEvent">>(c, erro);
    if (!args) return r.rejeitar(Json(erro));
    auto caminho = baixar(std::get<0>(*args), std::get<1>(*args));
    if (!caminho) return r.rejeitar(Json(caminho.error()));
    if (instalar)
      return r.rejeitar(Json(std::string(TEXTO_SEM_INSTALADOR) + " O pacote verificado está em " + *caminho + "."));
    r.resolver(Json{{"caminho", *caminho}});
  });
  return true;
}

}  // namespace

Resultado<ChavePublica> ler_chave_publica(std::string_view base64) {
  auto arquivo = base64_tolerante(base64);
  if (!arquivo) return falha("the updater key is not base64");
  auto ls = linhas(cripto::como_texto(*arquivo));
  if (ls.size() < 2 || !ls[0].starts_with("untrusted comment:")) return falha("the updater key is not a minisign public key");
  auto b = base64_tolerante(ls[1]);
  if (!b || b->size() != 42 || (*b)[0] != 'E' || (*b)[1] != 'd') return falha("the updater key is not a minisign public key");
  ChavePublica k;
  std::copy(b->begin() + 2, b->begin() + 10, k.id.begin());
  std::copy(b->begin() + 10, b->end(), k.chave.begin());
  return k;
}

Resultado<void> verificar_assinatura(std::string_view dados, std::string_view assinatura, const ChavePublica& chave) {
  std::string texto(assinatura);
  if (!texto.starts_with("untrusted comment:")) {
    auto b = base64_tolerante(assinatura);
    if (!b) return falha("a assinatura não confere.");
    texto = std::string(cripto::como_texto(*b));
  }
  auto ls = linhas(texto);
  constexpr std::string_view CONFIAVEL = "trusted comment: ";
  if (ls.size() < 4 || !ls[0].starts_with("untrusted comment:") || !ls[2].starts_with(CONFIAVEL))
    return falha("a assinatura não confere.");
  auto sig = base64_tolerante(ls[1]);
  auto global = base64_tolerante(ls[3]);
  if (!sig || sig->size() != 74 || !global || global->size() != 64) return falha("a assinatura não confere.");
  const bool prehash = (*sig)[0] == 'E' && (*sig)[1] == 'D';
  const bool legado = (*sig)[0] == 'E' && (*sig)[1] == 'd';
  if (!prehash && !legado) return falha("a assinatura não confere.");
  if (!std::equal(sig->begin() + 2, sig->begin() + 10, chave.id.begin()))
    return falha("a assinatura é de outra chave.");
  cripto::Vista s(sig->data() + 10, 64);
  bool ok;
  if (prehash) {
    auto h = cripto::blake2b_512(cripto::vista(dados));
    ok = cripto::verificar_ed25519(s, h, chave.chave);
  } else {
    ok = cripto::verificar_ed25519(s, cripto::vista(dados), chave.chave);
  }
  if (!ok) return falha("a assinatura não confere.");
  std::string coberto(cripto::como_texto(s));
  coberto.append(ls[2].substr(CONFIAVEL.size()));
  if (!cripto::verificar_ed25519(*global, cripto::vista(coberto), chave.chave)) return falha("a assinatura não confere.");
  return {};
}

std::string endereco_de_busca(std::string_view servidor) {
  std::string e = "https://" + std::string(servidor) + std::string(configuracao::CAMINHO_DO_ATUALIZADOR);
  auto trocar = [&](std::string_view de, std::string_view para) {
    auto p = e.find(de);
    if (p != std::string::npos) e.replace(p, de.size(), para);
  };
  trocar("{{target}}", "linux");
  trocar("{{arch}}", ARQUITETURA);
  trocar("{{current_version}}", configuracao::VERSAO);
  return e;
}

bool versao_mais_nova(std::string_view nova, std::string_view atual) {
  std::string_view pre_n, pre_a;
  auto n = partes(nova, pre_n), a = partes(atual, pre_a);
  n.resize(std::max(n.size(), a.size()), 0);
  a.resize(n.size(), 0);
  if (n != a) return n > a;
  if (pre_n.empty() != pre_a.empty()) return pre_n.empty();
  return pre_n > pre_a;
}

janelas::Plugin criar_plugin_atualizador() { return janelas::Plugin{"updater", tratar}; }

}  // namespace qz::atualizador
