// The control commands, the saved-state text, the idle tick, modules and instances, against
// our own test bundles loaded in this process.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <thread>

#include "audio.hpp"
#include "bundles.hpp"
#include "servidor.hpp"
#include "qz-comum/hex.hpp"

namespace qz::plugins {
namespace {

using json::Json;

const fs::path PASTA = QZ_VST3_DE_TESTE;
std::string bundle(const char* nome) { return (PASTA / (std::string(nome) + ".vst3")).string(); }

Json j(std::string_view texto) { return *json::analisar(texto); }

struct Servidor {
  Servidor() : estado(estado_do_servidor(48000)) {
    estado.pastas_permitidas = {PASTA};
    estado.escrever = [this](const Json& v) { eventos.push_back(json::escrever(json::normalizar(v))); };
  }
  ~Servidor() {
    std::vector<std::string> ids;
    for (const auto& [id, e] : estado.instancias) ids.push_back(id);
    for (const auto& id : ids) remover_instancia(estado, id);
  }
  std::string pedir(const Json& pedido) { return json::escrever(json::normalizar(tratar_pedido(estado, pedido))); }
  Json pedir_json(const Json& pedido) { return tratar_pedido(estado, pedido); }
  Json criar(const std::string& inst, const char* nome, Json extra = Json::object()) {
    Json p{{"cmd", "criar"}, {"n", 1}, {"inst", inst}, {"bundle", bundle(nome)}};
    for (auto& [k, v] : extra.items()) p[k] = v;
    return pedir_json(p);
  }
  EstadoDoServidor estado;
  std::vector<std::string> eventos;
};

TEST(Controle, RespostasDoEmbrulho) {
  Servidor s;
  EXPECT_EQ(s.pedir(j(R"({"cmd":"ping","n":7})")), R"({"n":7,"ok":true})");
  EXPECT_EQ(s.pedir(j(R"({"cmd":"ping"})")), R"({"n":null,"ok":true})");
  EXPECT_EQ(s.pedir(j(R"({})")), R"({"erro":"comando desconhecido","n":null,"ok":false})");
  EXPECT_EQ(s.pedir(j(R"({"cmd":"PING","n":"x"})")), R"({"erro":"comando desconhecido","n":"x","ok":false})");
  EXPECT_EQ(s.pedir(j(R"({"cmd":5,"n":[1,{"b":1,"a":2}]})")),
            R"({"erro":"comando desconhecido","n":[1,{"a":2,"b":1}],"ok":false})");
  EXPECT_EQ(s.pedir(j(R"([1,2])")), R"({"erro":"comando desconhecido","n":null,"ok":false})");
  EXPECT_EQ(s.pedir(j(R"({"cmd":"ping","n":1,"n":2})")), R"({"n":2,"ok":true})");  // the last of a repeated key
  EXPECT_EQ(s.pedir(j(R"({"cmd":"estado","n":3,"inst":"nada"})")), R"({"erro":"plugin não carregado","n":3,"ok":false})");
  EXPECT_EQ(s.pedir(j(R"({"cmd":"abrir","n":3})")), R"({"erro":"plugin não carregado","n":3,"ok":false})");
  EXPECT_EQ(s.pedir(j(R"({"cmd":"fechar","n":4,"inst":"nada"})")), R"({"n":4,"ok":true})");
  EXPECT_EQ(s.pedir(j(R"({"cmd":"barra","n":5,"inst":"nada","ligado":false})")), R"({"n":5,"ok":true})");
  EXPECT_EQ(s.pedir(j(R"({"cmd":"remover","n":6,"inst":"nada"})")), R"({"n":6,"ok":true})");
}

TEST(Controle, CriarResponde_E_FalhasTiramAInstanciaAnterior) {
  Servidor s;
  Json r = s.criar("a", "Atraso");
  EXPECT_EQ(json::escrever(json::normalizar(r)), R"({"entradas":2,"latencia":64,"n":1,"nome":"Atraso","ok":true,"saidas":2})");
  EXPECT_EQ(s.estado.compartilhadas->mapa.count("a"), 1u);

  // Without a bundle the existing instance stays.
  EXPECT_EQ(s.pedir(j(R"({"cmd":"criar","n":2,"inst":"a","bundle":5})")), R"({"erro":"falta o bundle","n":2,"ok":false})");
  EXPECT_EQ(s.estado.instancias.count("a"), 1u);

  // A load that fails leaves the id without an instance.
  EXPECT_EQ(s.criar("a", "SemBinario")["erro"], "não achei o binário dentro do bundle");
  EXPECT_EQ(s.estado.instancias.count("a"), 0u);
  EXPECT_EQ(s.estado.compartilhadas->mapa.count("a"), 0u);

  for (const char* classe : {"-1", "1.5", "null", "\"1\""}) {
    Json r2 = s.criar("b", "Atraso", j(std::string(R"({"classe":)") + classe + "}"));
    EXPECT_EQ(r2["nome"], "Atraso") << classe;
  }
  EXPECT_EQ(s.criar("b", "Atraso", j(R"({"classe":1})"))["nome"], "Atraso Mono");
  EXPECT_EQ(s.criar("b", "Atraso", j(R"({"classe":2})"))["erro"], "o plugin não tem essa classe de áudio");
  EXPECT_EQ(s.estado.instancias.count("b"), 0u);

  // Paths outside the VST3 folders are never loaded.
  for (const std::string& caminho : {std::string("/tmp/Ganho.vst3"), (PASTA / ".." / "vst3-de-teste" / "Ganho.vst3").string(),
                                    (PASTA / "Ganho.vst3" / "Contents" / "x86_64-linux" / "Ganho.so").string()}) {
    Json p{{"cmd", "criar"}, {"n", 9}, {"inst", "c"}, {"bundle", caminho}};
    EXPECT_EQ(s.pedir_json(p)["erro"], "o bundle não está numa pasta de plugins VST3") << caminho;
  }
  EXPECT_EQ(s.estado.modulos.size(), 1u);  // Atraso; SemBinario never entered the cache
}

TEST(Controle, EstadoIdaEVolta) {
  Servidor s;
  ASSERT_EQ(s.criar("a", "Estado")["ok"], true);
  const std::string padrao = s.pedir_json(j(R"({"cmd":"estado","n":2,"inst":"a"})"))["estado"];
  ASSERT_TRUE(padrao.starts_with("c:000000000000e03f"));  // the multiplier 0.5, then the block
  EXPECT_TRUE(padrao.ends_with(";e:" + para_hex(std::string("nota inicial"))));

  // Another multiplier (0.75) and another note, sent back in "criar".
  const std::string outro = "c:000000000000e83f" + padrao.substr(18, padrao.find(";e:") - 18) + ";e:" +
                            para_hex(std::string("outra nota"));
  ASSERT_EQ(s.criar("b", "Estado", Json{{"estado", outro}})["ok"], true);
  EXPECT_EQ(s.pedir_json(j(R"({"cmd":"estado","n":3,"inst":"b"})"))["estado"], outro);

  // An instance without a controller.
  ASSERT_EQ(s.criar("m", "Atraso", j(R"({"classe":1})"))["ok"], true);
  EXPECT_EQ(s.pedir_json(j(R"({"cmd":"estado","n":4,"inst":"m"})"))["estado"], "c:;e:");

  // A bad component part restores nothing: the default multiplier stays.
  ASSERT_EQ(s.criar("c", "Estado", Json{{"estado", "c:0g" + outro.substr(4)}})["ok"], true);
  EXPECT_TRUE(std::string(s.pedir_json(j(R"({"cmd":"estado","n":5,"inst":"c"})"))["estado"]).starts_with("c:000000000000e03f"));

  EXPECT_EQ(s.pedir(j(R"({"cmd":"remover","n":6,"inst":"b"})")), R"({"n":6,"ok":true})");
  EXPECT_EQ(s.pedir_json(j(R"({"cmd":"estado","n":7,"inst":"b"})"))["erro"], "plugin não carregado");
}

TEST(Controle, TextoDoEstado) {
  EXPECT_EQ(ler_estado_hex("0aFf"), std::string("\x0a\xff", 2));
  EXPECT_EQ(ler_estado_hex(""), std::string());
  EXPECT_EQ(ler_estado_hex("+7"), std::nullopt);
  EXPECT_EQ(ler_estado_hex("abc"), std::nullopt);
  EXPECT_EQ(ler_estado_hex("0x"), std::nullopt);

  struct Caso {
    const char* texto;
    std::optional<std::string> c, e;
  } casos[] = {
      {"c:01;e:02", "\x01", "\x02"},
      {"c:01;c:0", std::nullopt, std::nullopt},  // the last piece decides, even when it is bad
      {"c:zz;c:01", "\x01", std::nullopt},
      {"e:;c:", "", ""},
      {"x;c;;e:ff;q:00", std::nullopt, "\xff"},
      {"", std::nullopt, std::nullopt},
  };
  for (const auto& c : casos) {
    const PartesDoEstado p = ler_texto_do_estado(c.texto);
    EXPECT_EQ(p.componente, c.c) << c.texto;
    EXPECT_EQ(p.controlador, c.e) << c.texto;
  }
  EXPECT_EQ(texto_do_estado({"\x01\xab", ""}), "c:01ab;e:");
}

TEST(Controle, MudoUmaVezPorRajadaDeEdicoes) {
  RelogioVirtual relogio_virtual(false);
  instalar_relogio(&relogio_virtual);
  {
    Servidor s;
    ASSERT_EQ(s.criar("a", "Ganho")["ok"], true);
    auto& m = *s.estado.instancias["a"].manipulador;
    auto passo = [&](int ms) {
      relogio_virtual.avancar(std::chrono::milliseconds(ms));
      tique_ocioso(s.estado);
    };
    m.performEdit(0, 0.3);
    passo(0);
    passo(300);
    m.performEdit(0, 0.4);
    passo(0);  // the tick sees the second edit here
    passo(400);
    EXPECT_TRUE(s.eventos.empty());  // exactly 400 ms is not enough
    passo(1);
    EXPECT_EQ(s.eventos, std::vector<std::string>{R"({"evento":"mudo","inst":"a"})"});
    passo(1000);
    EXPECT_EQ(s.eventos.size(), 1u);
  }
  instalar_relogio(nullptr);
}

TEST(Controle, LatenciaSoQuandoMuda) {
  Servidor s;
  ASSERT_EQ(s.criar("a", "Atraso")["latencia"], 64);
  auto& m = *s.estado.instancias["a"].manipulador;
  m.restartComponent(vst3::kLatencyChanged);
  tique_ocioso(s.estado);
  EXPECT_TRUE(s.eventos.empty());

  // A restored delay of 100: the reply already gives it, so the restart the controller asks
  // for changes nothing and reports nothing.
  Json r = s.criar("b", "Atraso", Json{{"estado", "c:64000000;e:"}});
  EXPECT_EQ(r["latencia"], 100);
  tique_ocioso(s.estado);
  EXPECT_TRUE(s.eventos.empty());
  EXPECT_EQ(s.estado.instancias["b"].manipulador->pedidos_de_reinicio.load(), 0u);
}

std::string estado_de_latencia(std::int32_t l) {
  std::string b(4, '\0');
  std::memcpy(b.data(), &l, 4);
  return "c:" + para_hex(b) + ";e:";
}

// One block of the left channel through the instance as the audio channel sends it (the right
// is silence); the left that came back.
std::vector<float> bloco(Servidor& s, const std::string& id, std::vector<float> esquerda) {
  RefDeInstancia c = s.estado.compartilhadas->achar(id);
  if (!c) return {};
  MemoriaDaConexao m;
  m.direita.assign(esquerda.size(), 0.0f);
  m.esquerda = std::move(esquerda);
  std::lock_guard l(c->trava);
  EXPECT_TRUE(processar_estereo(*c, m, static_cast<std::uint32_t>(m.esquerda.size())));
  return m.esquerda;
}
std::vector<float> impulso(std::size_t n) {
  std::vector<float> v(n, 0.0f);
  v[0] = 1.0f;
  return v;
}
long onde(const std::vector<float>& v) {
  auto it = std::find(v.begin(), v.end(), 1.0f);
  return it == v.end() ? -1 : static_cast<long>(it - v.begin());
}
// Longer than the test plug-ins take to ask for a restart from their own threads.
void dar_tempo_aos_plugins() { std::this_thread::sleep_for(std::chrono::milliseconds(60)); }

TEST(Assentamento, CriarRespondeALatenciaQueOAudioTem) {
  // "Latencia Adiada" takes a restored latency in only when activated or at its next block;
  // "Latencia" takes it at once but reports it only as an output change.
  struct Caso {
    const char* bundle;
    std::optional<std::int32_t> estado;
    long latencia;
  } casos[] = {
      {"LatenciaAdiada", std::nullopt, 256},
      {"LatenciaAdiada", 1000, 1000},
      {"LatenciaAdiada", 0, 0},
      {"Latencia", 1000, 1000},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(std::string(c.bundle) + " " + std::to_string(c.estado.value_or(-1)));
    Servidor s;
    Json extra = Json::object();
    if (c.estado) extra["estado"] = estado_de_latencia(*c.estado);
    ASSERT_EQ(s.criar("a", c.bundle, extra)["latencia"], c.latencia);
    EXPECT_EQ(onde(bloco(s, "a", impulso(4096))), c.latencia);
  }
}

TEST(Assentamento, ORestartPedidoAoAssentarJaFoiFeito) {
  // "Latencia"'s controller asks for the restart once the host hands it the output values of a
  // block: that happens while the instance settles, so no restart comes afterwards to clear
  // what is on its way through the plug-in.
  Servidor s;
  ASSERT_EQ(s.criar("a", "Latencia", Json{{"estado", estado_de_latencia(1000)}})["latencia"], 1000);
  EXPECT_EQ(onde(bloco(s, "a", impulso(128))), -1);
  tique_ocioso(s.estado);
  EXPECT_EQ(onde(bloco(s, "a", std::vector<float>(4096, 0.0f))), 1000 - 128);
  EXPECT_TRUE(s.eventos.empty());
}

TEST(Assentamento, RenderDeixaOsReiniciosParaDepois) {
  Servidor s;
  ASSERT_EQ(s.criar("a", "LatenciaAdiada")["latencia"], 256);
  EXPECT_EQ(s.pedir(j(R"({"cmd":"renderizar","n":2,"inst":"a","ligado":true})")), R"({"latencia":256,"n":2,"ok":true})");
  auto& m = *s.estado.instancias["a"].manipulador;
  // A restart asked for in the middle of the render (a restart clears the delay line).
  EXPECT_EQ(onde(bloco(s, "a", impulso(128))), -1);
  m.restartComponent(vst3::kLatencyChanged);
  tique_ocioso(s.estado);
  EXPECT_EQ(onde(bloco(s, "a", std::vector<float>(256, 0.0f))), 128);
  // Once the render ends, the tick does it.
  EXPECT_EQ(s.pedir(j(R"({"cmd":"renderizar","n":3,"inst":"a","ligado":false})")), R"({"n":3,"ok":true})");
  EXPECT_EQ(onde(bloco(s, "a", impulso(128))), -1);
  tique_ocioso(s.estado);
  EXPECT_EQ(onde(bloco(s, "a", std::vector<float>(256, 0.0f))), -1);
  EXPECT_TRUE(s.eventos.empty());

  EXPECT_EQ(s.pedir(j(R"({"cmd":"renderizar","n":4,"inst":"x","ligado":true})")),
            R"({"erro":"plugin não carregado","n":4,"ok":false})");
  EXPECT_EQ(s.pedir(j(R"({"cmd":"renderizar","n":5,"inst":"x","ligado":false})")), R"({"n":5,"ok":true})");
  EXPECT_EQ(s.pedir(j(R"({"cmd":"renderizar","n":6,"inst":"a"})")), R"({"erro":"falta o ligado","n":6,"ok":false})");
}

TEST(Assentamento, RenderComecaDepoisDoQueEstavaPendente) {
  Servidor s;
  ASSERT_EQ(s.criar("a", "LatenciaAdiada")["latencia"], 256);
  // The user set the latency to 1000 in the editor: the edit reaches the plug-in with its next
  // block, and the plug-in's restart request comes later still.
  s.estado.instancias["a"].manipulador->performEdit(0, 1000 / 65536.0);
  EXPECT_EQ(s.pedir(j(R"({"cmd":"renderizar","n":2,"inst":"a","ligado":true})")), R"({"latencia":1000,"n":2,"ok":true})");
  EXPECT_EQ(s.eventos, std::vector<std::string>{R"({"evento":"latencia","inst":"a","latencia":1000})"});
  EXPECT_EQ(onde(bloco(s, "a", impulso(128))), -1);
  dar_tempo_aos_plugins();
  tique_ocioso(s.estado);
  EXPECT_EQ(onde(bloco(s, "a", std::vector<float>(4096, 0.0f))), 1000 - 128);
  EXPECT_EQ(s.eventos.size(), 1u);
}

TEST(Controle, AbrirSemJanela) {
  Servidor s;
  ASSERT_EQ(s.criar("a", "Ganho")["ok"], true);
  EXPECT_EQ(s.pedir_json(j(R"({"cmd":"abrir","n":2,"inst":"a"})"))["erro"], "o plugin não tem janela");
  EXPECT_TRUE(s.estado.janelas.empty());
}

TEST(Modulos, DuasInstanciasDividemUmModuloQueSoSaiNoFim) {
  const std::string binario = (PASTA / "Ganho.vst3/Contents/x86_64-linux/Ganho.so").string();
  auto carregado = [&] {
    void* h = ::dlopen(binario.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (h) ::dlclose(h);
    return h != nullptr;
  };
  {
    Servidor s;
    ASSERT_EQ(s.criar("a", "Ganho")["ok"], true);
    ASSERT_EQ(s.criar("b", "Ganho", j(R"({"classe":1})"))["ok"], true);
    EXPECT_EQ(s.estado.modulos.size(), 1u);
    // The cache, and each instance twice: its shared record and the instance itself.
    EXPECT_EQ(s.estado.modulos.begin()->second.use_count(), 5);
    remover_instancia(s.estado, "a");
    remover_instancia(s.estado, "b");
    EXPECT_TRUE(carregado());  // the cache still holds it
  }
  EXPECT_FALSE(carregado());
}

TEST(Modulos, FalhasDeCarga) {
  EXPECT_EQ(carregar_modulo(bundle("SemBinario")).error(), "não achei o binário dentro do bundle");
  const fs::path texto = fs::temp_directory_path() / ("qz-plugins-nao-e-biblioteca-" + std::to_string(::getpid()) + ".vst3");
  { std::ofstream(texto) << "texto"; }
  const auto r = carregar_modulo(texto.string());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("não carregou: ")) << r.error();
  fs::remove(texto);

  // A real library that is no plug-in: the C math library.
  Dl_info info{};
  ASSERT_NE(::dladdr(reinterpret_cast<void*>(static_cast<double (*)(double)>(&::cbrt)), &info), 0);
  EXPECT_EQ(carregar_modulo(info.dli_fname).error(), "não é um VST3 (sem GetPluginFactory)");
}

TEST(Modulos, ClassesETextosDosCampos) {
  auto m = carregar_modulo(bundle("Atraso"));  // NaN has no ModuleEntry; Atraso has all
  ASSERT_TRUE(m);
  const auto todas = listar_classes(**m);
  ASSERT_EQ(todas.size(), 3u);
  EXPECT_EQ(todas[1].categoria, "Component Controller Class");
  EXPECT_EQ(todas[1].indice, 1);
  const auto audio = classes_de_audio(todas);
  ASSERT_EQ(audio.size(), 2u);
  EXPECT_EQ(audio[1].nome, "Atraso Mono");
  EXPECT_EQ(audio[1].indice, 2);
  EXPECT_TRUE(carregar_modulo(bundle("NaN")));

  const char cheio[4] = {'a', 'b', 'c', 'd'};
  EXPECT_EQ(texto_do_campo(cheio, 4), "abcd");
  EXPECT_EQ(texto_do_campo("ab\0cd", 5), "ab");
  EXPECT_EQ(texto_do_campo("a\xff", 2), "a\xef\xbf\xbd");
}

TEST(Instancias, BarramentosAlemDoEstereoRecebemRascunho) {
  auto m = carregar_modulo(bundle("Ganho"));
  ASSERT_TRUE(m);
  const auto audio = classes_de_audio(listar_classes(**m));
  auto inst = criar_instancia(*m, audio[1], 48000, 128, false);
  ASSERT_TRUE(inst) << inst.error();
  EXPECT_EQ((*inst)->canais_de_entrada, 6u);
  EXPECT_EQ((*inst)->canais_de_saida, 6u);

  // Through the audio channel's path: two buffers in, two out; the rest comes from scratch.
  InstanciaCompartilhada c{*m, std::move(*inst), {}};
  MemoriaDaConexao mem;
  mem.esquerda.assign(128, 0.25f);
  mem.direita.assign(128, -0.5f);
  ASSERT_TRUE(processar_estereo(c, mem, 128));
  EXPECT_EQ(mem.esquerda[127], 0.25f);
  EXPECT_EQ(mem.direita[0], -0.5f);
  // More frames than the instance was set up for are refused, not passed on.
  mem.esquerda.assign(129, 0.0f);
  mem.direita.assign(129, 0.0f);
  EXPECT_FALSE(processar_estereo(c, mem, 129));
}

TEST(Instancias, MonoMisturaAEntradaEDuplicaASaida) {
  auto m = carregar_modulo(bundle("Atraso"));
  ASSERT_TRUE(m);
  auto inst = criar_instancia(*m, classes_de_audio(listar_classes(**m))[1], 48000, 64, false);
  ASSERT_TRUE(inst);
  EXPECT_EQ((*inst)->canais_de_entrada, 1u);
  EXPECT_EQ((*inst)->canais_de_saida, 1u);
  InstanciaCompartilhada c{*m, std::move(*inst), {}};
  MemoriaDaConexao mem;
  mem.esquerda.assign(4, 1.0f);
  mem.direita.assign(4, 0.0f);
  ASSERT_TRUE(processar_estereo(c, mem, 4));
  EXPECT_EQ(mem.esquerda, std::vector<float>(4, 0.5f));
  EXPECT_EQ(mem.direita, std::vector<float>(4, 0.5f));
}

struct RelatorioDoGanho {
  std::atomic<std::uint64_t> fio_do_desativar, fio_do_terminate;
  std::atomic<int> vivos, blocos;
};

TEST(Instancias, UltimaReferenciaNumFioDeAudioVoltaAoPrincipal) {
  Servidor s;
  ASSERT_EQ(s.criar("a", "Ganho")["ok"], true);
  auto* relatorio = reinterpret_cast<RelatorioDoGanho* (*)()>(
      ::dlsym(s.estado.modulos.begin()->second->biblioteca(), "qz_teste_relatorio"))();
  ASSERT_NE(relatorio, nullptr);
  const int vivos = relatorio->vivos.load();

  marcar_fio_principal();
  RefDeInstancia segurada = s.estado.compartilhadas->achar("a");  // an audio thread's block
  remover_instancia(s.estado, "a");
  EXPECT_EQ(relatorio->vivos.load(), vivos);
  std::uint64_t fio_de_audio = 0;
  std::thread([&] {
    fio_de_audio = static_cast<std::uint64_t>(pthread_self());
    segurada.reset();  // the last reference goes here
  }).join();
  EXPECT_EQ(relatorio->vivos.load(), vivos);  // not torn down on that thread
  EXPECT_EQ(descartar_pendentes(), 1u);
  EXPECT_EQ(relatorio->vivos.load(), vivos - 1);
  EXPECT_EQ(relatorio->fio_do_terminate.load(), static_cast<std::uint64_t>(pthread_self()));
  EXPECT_EQ(relatorio->fio_do_desativar.load(), static_cast<std::uint64_t>(pthread_self()));
  EXPECT_NE(fio_de_audio, static_cast<std::uint64_t>(pthread_self()));
  desmarcar_fio_principal();
  limpar_despertar();
}

}  // namespace
}  // namespace qz::plugins
