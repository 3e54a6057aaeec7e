/*
 * Turns a take's journal into JSON text and back, and replaces it on disk without ever leaving a
 * half-written one under its final name. Writing goes through a temporary file in the same folder:
 * preparar_diario fills and syncs it, then publicar_diario renames it over the journal. Reading
 * goes the other way, through ler_inteiro, the JSON parser and the record descriptions below, and
 * ends with a check on the track file names.
 */
#include "qz-studio-motor/disco/diario.hpp"

#include <fmt/format.h>

#include <array>

#include "qz-comum/json.hpp"
#include "qz-comum/relogio.hpp"

namespace qz::motor {

namespace {
// Indexed by the value of MotivoDaParada::Tipo, for writing and for reading, so the order must
// match the enum. These words are stored in journals: renaming one makes older journals fail to
// read.
constexpr std::array<std::string_view, 6> NOMES_DOS_MOTIVOS{"parou",       "cabo_saiu", "taxa_mudou",
                                                            "disco_cheio", "disco",     "interrompida"};
}

std::string_view nome_do_motivo(MotivoDaParada::Tipo tipo) { return NOMES_DOS_MOTIVOS[static_cast<std::size_t>(tipo)]; }

}  // namespace qz::motor

namespace qz::json {

template <>
struct DescricaoDoRegistro<motor::FaixaDoDiario> {
  static constexpr std::string_view nome = "FaixaDoDiario";
  static constexpr auto campos =
      std::tuple(campo("arquivo", &motor::FaixaDoDiario::arquivo), campo("canal", &motor::FaixaDoDiario::canal),
                 campo("nome", &motor::FaixaDoDiario::nome));
  static constexpr OpcoesDoRegistro opcoes{.aceita_array = false};
};

// An object holding "tipo" and, for disco, "detalhe", in either order.
template <>
struct Leitor<motor::MotivoDaParada> {
  // Written by hand because "detalhe" depends on "tipo" and the two may come in either order. The
  // loop only collects pointers into `v`, and the checks run once both are known. Other keys are
  // ignored.
  static Resultado<motor::MotivoDaParada> ler(const Json& v) {
    if (!v.is_object()) return falha(texto_tipo_invalido(v, esperado()));
    const Json* tipo = nullptr;
    const Json* detalhe = nullptr;
    for (const auto& [chave, valor] : v.get_ref<const Json::object_t&>()) {
      if (chave == "tipo") {
        if (tipo) return falha(texto_campo_duplicado("tipo"));
        tipo = &valor;
      } else if (chave == "detalhe") {
        if (detalhe) return falha(texto_campo_duplicado("detalhe"));
        detalhe = &valor;  // held until "tipo" is known
      }
    }
    if (!tipo) return falha(texto_campo_faltando("tipo"));
    if (!tipo->is_string()) return falha(texto_tipo_invalido(*tipo, "variant identifier"));
    const auto& nome = tipo->get_ref<const std::string&>();
    // The position of the name in the table becomes the enum value: "taxa_mudou" is found at 2 and
    // gives the Tipo whose value is 2. Reaching the table's size means an unknown name, and the
    // error lists the valid ones.
    std::size_t i = 0;
    while (i < motor::NOMES_DOS_MOTIVOS.size() && motor::NOMES_DOS_MOTIVOS[i] != nome) ++i;
    if (i == motor::NOMES_DOS_MOTIVOS.size())
      return falha(texto_variante_desconhecida(
          nome, std::vector<std::string_view>(motor::NOMES_DOS_MOTIVOS.begin(), motor::NOMES_DOS_MOTIVOS.end())));
    const auto t = static_cast<motor::MotivoDaParada::Tipo>(i);
    if (t == motor::MotivoDaParada::Tipo::disco) {
      if (!detalhe) return falha(texto_campo_faltando("detalhe"));
      if (!detalhe->is_string()) return falha(texto_tipo_invalido(*detalhe, "a string"));
      return motor::MotivoDaParada::disco(detalhe->get<std::string>());
    }
    // Reasons other than disco carry no detail; an explicit null is accepted as none.
    if (detalhe && !detalhe->is_null()) return falha(texto_tipo_invalido(*detalhe, "unit variant"));
    return motor::MotivoDaParada::de(t);
  }
  static std::string esperado() { return "struct MotivoDaParada"; }
};

template <>
struct DescricaoDoRegistro<motor::Diario> {
  using D = motor::Diario;
  static constexpr std::string_view nome = "Diario";
  static constexpr auto campos = std::tuple(
      campo("formato", &D::formato), campo("versao", &D::versao), campo("aparelho", &D::aparelho),
      campo("taxa", &D::taxa), campo("canais", &D::canais), campo("faixas", &D::faixas),
      campo("quadros_confirmados", &D::quadros_confirmados), campo("quadros_perdidos", &D::quadros_perdidos),
      campo_com_padrao("quadros_de_lacuna", &D::quadros_de_lacuna), campo_com_padrao("sobrecargas", &D::sobrecargas),
      campo("iniciado_em_ms", &D::iniciado_em_ms), campo("parada", &D::parada));
  static constexpr OpcoesDoRegistro opcoes{.aceita_array = false};
};

}  // namespace qz::json

namespace qz::motor {

namespace {

// Standard JSON escapes (quote, backslash, control characters), UTF-8 kept as it is and
// ill-formed bytes written as U+FFFD, so that the journal always reads back.
void escrever_texto(std::string& s, std::string_view bruto) { s += json::escrever(json::Json(std::string(bruto))); }

ErroDeES invalido(std::string texto) { return ErroDeES::proprio(TipoDeErroDeES::dados_invalidos, std::move(texto)); }

fs::path caminho_do_diario(const fs::path& pasta) { return pasta / std::string(NOME_DO_DIARIO); }

}  // namespace

// Sets what is known when a take starts. The frame counts, the overloads and the stop reason keep
// the initial values of Diario.
Diario novo_diario(std::string aparelho, std::uint32_t taxa, std::uint16_t canais, std::vector<FaixaDoDiario> faixas,
                   std::uint64_t iniciado_em_ms) {
  Diario d;
  d.formato = std::string(FORMATO_DO_DIARIO);
  d.versao = VERSAO_DO_DIARIO;
  d.aparelho = std::move(aparelho);
  d.taxa = taxa;
  d.canais = canais;
  d.faixas = std::move(faixas);
  d.iniciado_em_ms = iniciado_em_ms;
  return d;
}

// Builds the text by hand, with a fixed field order and two-space indents. Every string passes
// through escrever_texto, so a quote in a track name cannot break the JSON. A field added here
// also needs an entry in the record description above, or reading will not pick it up.
std::string serializar_diario(const Diario& d) {
  std::string s = "{\n  \"formato\": ";
  escrever_texto(s, d.formato);
  s += fmt::format(",\n  \"versao\": {},\n  \"aparelho\": ", d.versao);
  escrever_texto(s, d.aparelho);
  s += fmt::format(",\n  \"taxa\": {},\n  \"canais\": {},\n  \"faixas\": [", d.taxa, d.canais);
  for (std::size_t i = 0; i < d.faixas.size(); ++i) {
    const auto& f = d.faixas[i];
    s += i == 0 ? "\n    {\n      \"arquivo\": " : ",\n    {\n      \"arquivo\": ";
    escrever_texto(s, f.arquivo);
    s += fmt::format(",\n      \"canal\": {},\n      \"nome\": ", f.canal);
    escrever_texto(s, f.nome);
    s += "\n    }";
  }
  // With no tracks the line break is skipped and the list closes as [].
  if (!d.faixas.empty()) s += "\n  ";
  s += fmt::format(
      "],\n  \"quadros_confirmados\": {},\n  \"quadros_perdidos\": {},\n  \"quadros_de_lacuna\": {},\n"
      "  \"sobrecargas\": {},\n  \"iniciado_em_ms\": {},\n  \"parada\": ",
      d.quadros_confirmados, d.quadros_perdidos, d.quadros_de_lacuna, d.sobrecargas, d.iniciado_em_ms);
  // A null reason means no stop has been recorded in this journal.
  if (!d.parada) {
    s += "null";
  } else {
    s += "{\n    \"tipo\": ";
    escrever_texto(s, nome_do_motivo(d.parada->tipo));
    // Only disco writes a detail, which matches what the reader requires.
    if (d.parada->tipo == MotivoDaParada::Tipo::disco) {
      s += ",\n    \"detalhe\": ";
      escrever_texto(s, d.parada->detalhe);
    }
    s += "\n  }";
  }
  s += "\n}";
  return s;
}

// Refuses whatever could lead out of the take folder or cut the name short: separators of either
// kind, the two dot names and a NUL byte. The explicit length 3 keeps the NUL in the searched set;
// a plain literal would end before it. "01 Voz.wav" passes, "../a.wav" does not.
bool nome_de_arquivo_simples(std::string_view nome) {
  if (nome.empty() || nome == "." || nome == "..") return false;
  return nome.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

ResultadoDeES<fs::path> caminho_da_faixa(const fs::path& pasta, std::string_view arquivo) {
  if (!nome_de_arquivo_simples(arquivo))
    return FalhaDeES(invalido(json::texto_valor_invalido(json::Json(std::string(arquivo)), "a bare file name")));
  return pasta / fs::path(std::string(arquivo));
}

// Every failure here has the kind dados_invalidos, which tells bad content from most read errors.
// The names are checked even when the JSON is well formed, because they are later joined to the
// take folder.
ResultadoDeES<Diario> analisar_diario(std::string_view texto) {
  auto valor = json::analisar(texto);
  if (!valor) return FalhaDeES(invalido(std::move(valor).error()));
  if (!valor->is_object()) return FalhaDeES(invalido(json::texto_tipo_invalido(*valor, "struct Diario")));
  auto d = json::ler<Diario>(*valor);
  if (!d) return FalhaDeES(invalido(std::move(d).error()));
  for (const auto& f : d->faixas)
    if (!nome_de_arquivo_simples(f.arquivo))
      return FalhaDeES(invalido(json::texto_valor_invalido(json::Json(f.arquivo), "a bare file name")));
  return std::move(*d);
}

ResultadoDeES<std::unique_ptr<Arquivo>> criar_arquivo_novo(const fs::path& caminho, SistemaDeArquivos& sistema) {
  return sistema.criar_ou_truncar(caminho);
}

// Touches only the temporary file, so a failure at any step leaves the published journal as it
// was. A leftover temporary from an earlier attempt is truncated and reused.
ResultadoDeES<void> preparar_diario(const fs::path& pasta, const Diario& diario, SistemaDeArquivos& sistema) {
  fs::path temporario = caminho_do_diario(pasta);
  temporario += SUFIXO_DO_DIARIO_NOVO;
  const std::string bytes = serializar_diario(diario);
  auto a = criar_arquivo_novo(temporario, sistema);
  if (!a) return FalhaDeES(std::move(a).error());
  const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
  if (auto r = escrever_tudo(**a, {p, bytes.size()}); !r) return r;
  // The content must be on disk before the rename; otherwise a power cut could leave the final
  // name pointing at an empty or partial file.
  return (*a)->sincronizar();
}

// Expects preparar_diario to have succeeded for the same folder.
ResultadoDeES<void> publicar_diario(const fs::path& pasta, SistemaDeArquivos& sistema) {
  const fs::path final = caminho_do_diario(pasta);
  fs::path temporario = final;
  temporario += SUFIXO_DO_DIARIO_NOVO;
  for (int tentativa = 1;; ++tentativa) {
    auto r = sistema.renomear(temporario, final);
    if (r) break;
    // A missing temporary or folder will not appear by waiting, so that error returns at once.
    // Other errors are retried after a pause, and the last attempt returns its error without
    // sleeping.
    if (r.error().tipo == TipoDeErroDeES::nao_encontrado || tentativa >= TENTATIVAS_DE_RENOMEAR_O_DIARIO) return r;
    relogio().dormir(PAUSA_ENTRE_TENTATIVAS_DO_DIARIO);
  }
  // The rename is durable once the folder is synced; the new journal is in place either way.
  (void)sistema.sincronizar_pasta(pasta);
  return {};
}

ResultadoDeES<void> gravar_diario(const fs::path& pasta, const Diario& diario, SistemaDeArquivos& sistema) {
  if (auto r = preparar_diario(pasta, diario, sistema); !r) return r;
  return publicar_diario(pasta, sistema);
}

// Errors from opening or reading pass through unchanged, so a caller can tell an absent journal
// from a damaged one by the kind.
ResultadoDeES<Diario> ler_diario(const fs::path& pasta, SistemaDeArquivos& sistema) {
  auto texto = ler_inteiro(sistema, caminho_do_diario(pasta));
  if (!texto) return FalhaDeES(std::move(texto).error());
  return analisar_diario(*texto);
}

}  // namespace qz::motor
