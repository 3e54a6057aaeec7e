/*
 * Turns a zip archive, a folder or a single .SP file into a checked PacoteDeFirmware. The source
 * is first reduced to a list of Membro, which verificar then judges the same way whatever it came
 * from: it hashes and decodes the pieces, requires one model, compares digests with the manifest
 * and the sums list when these are present, and picks the version. A failed check ends the reading
 * with an error text, so no partial package comes out. The zip wrapper owns libzip's handles, and
 * an entry must be read while its archive is still open.
 */
#include "korva-updater/pacote.hpp"

#include <zip.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <memory>
#include <system_error>

#include "qz-comum/bytes.hpp"
#include "qz-comum/cripto.hpp"
#include "qz-comum/erros.hpp"
#include "qz-comum/hex.hpp"
#include "qz-comum/json.hpp"
#include "qz-comum/utf8.hpp"

namespace qz::korva {

namespace fs = std::filesystem;

namespace {

constexpr char maiuscula(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 0x20) : c; }

// The one-byte constant the stored texts of the updater are kept under, and the stored marker
// ("KVFIRMWARE").
constexpr std::uint8_t CONSTANTE_DOS_GUARDADOS = 0x5A;
constexpr std::array<std::uint8_t, 10> MARCADOR_GUARDADO{0x11, 0x0C, 0x1C, 0x13, 0x08, 0x17, 0x0D, 0x1B, 0x08, 0x1F};

std::string maiusculas(std::string_view s) {
  std::string r(s);
  for (auto& c : r) c = maiuscula(c);
  return r;
}

struct Membro {
  std::string nome;  // as in the source (archive entries keep their folders)
  std::string bytes;
};

// macOS writes companion files such as "._QZ16E.SP6". They end like a firmware piece, so they must
// be dropped before the extension is looked at, or they would be decoded as images and fail the
// package.
bool comeca_com_ponto_sublinhado(std::string_view parte) { return parte.size() >= 2 && parte.starts_with("._"); }

bool interessa(std::string_view nome) { return tipo_da_peca(nome).has_value() || eh_metadado(nome); }

Resultado<std::vector<Membro>> membros_do_zip(ArquivoZip& z) {
  std::vector<Membro> r;
  std::uint64_t juntos = 0;
  for (std::size_t i = 0; i < z.entradas(); ++i) {
    // Opened before its name is looked at: an entry that needs a password fails the package.
    auto e = z.entrada(i);
    if (!e) return falha("zip corrompido: " + e.error());
    const std::string_view nome = e->nome;
    if (nome.empty() || nome.back() == '/' || nome.back() == '\\') continue;
    const auto parte = ultima_parte(nome);
    if (comeca_com_ponto_sublinhado(parte) || nome.find("__MACOSX") != std::string_view::npos) continue;
    if (!interessa(nome)) continue;
    // Both limits are tested on the declared sizes before ler allocates its buffer. Entries
    // skipped above do not count towards the sum.
    if (e->tamanho > MEMBRO_MAXIMO) return falha(fmt::format("{} grande demais", parte));
    juntos += e->tamanho;
    if (juntos > MEMBROS_MAXIMO) return falha(fmt::format("{} grande demais", parte));
    auto bytes = z.ler(*e);
    if (!bytes) return falha("zip corrompido: " + bytes.error());
    r.push_back({std::string(nome), std::move(*bytes)});
  }
  return r;
}

Resultado<std::string> ler_inteiro(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  if (!f) return falha(texto_do_errno(errno));
  std::string r((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (f.bad()) return falha(texto_do_errno(errno));
  return r;
}

// Reads only the folder's own files, without going into subfolders. An entry whose type cannot be
// determined is skipped, but a chosen file that cannot be read fails the whole folder.
Resultado<std::vector<Membro>> membros_da_pasta(const fs::path& pasta) {
  std::error_code ec;
  fs::directory_iterator it(pasta, ec);
  if (ec) return falha("não abriu a pasta: " + texto_do_errno(ec));
  std::vector<fs::path> arquivos;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code e2;
    if (!it->is_regular_file(e2) || e2) continue;
    const std::string nome = it->path().filename().string();
    if (comeca_com_ponto_sublinhado(nome) || !interessa(nome)) continue;
    arquivos.push_back(it->path());
  }
  std::sort(arquivos.begin(), arquivos.end());  // the listing's own order is the system's whim
  std::vector<Membro> r;
  for (const auto& a : arquivos) {
    const std::string nome = a.filename().string();
    auto b = ler_inteiro(a);
    if (!b) return falha(fmt::format("não leu {}: {}", nome, b.error()));
    r.push_back({nome, std::move(*b)});
  }
  return r;
}

// Parses lines of a digest, white space and a file name. "ab12  *fw/QZ16E.SP6" gives the digest
// "ab12" and the name "QZ16E.SP6": the leading asterisks and the folder are dropped, because the
// computed digests are listed under bare file names.
std::vector<Resumo> ler_lista_de_somas(std::string_view bytes) {
  const std::string texto = utf8::decodificar_com_perdas(bytes);
  std::vector<Resumo> r;
  std::string_view t = texto;
  constexpr std::string_view ESPACOS = " \t\v\f\r";
  while (!t.empty()) {
    auto n = t.find('\n');
    auto linha = t.substr(0, n);
    // A last line without a newline is still parsed: find gives npos, substr takes the rest, and
    // the empty view ends the loop.
    t = n == std::string_view::npos ? std::string_view() : t.substr(n + 1);
    if (!linha.empty() && linha.back() == '\r') linha.remove_suffix(1);
    const auto e = linha.find_first_of(ESPACOS);
    if (e == std::string_view::npos) continue;
    std::string_view resto = utf8::aparar(linha.substr(e));
    while (!resto.empty() && resto.front() == '*') resto.remove_prefix(1);
    r.push_back({std::string(ultima_parte(resto)), std::string(utf8::aparar(linha.substr(0, e)))});
  }
  return r;
}

// Removes only the last extension, so "QZ16E_1.2.SP6" gives "QZ16E_1.2" and the dots of a version
// survive.
std::string_view haste(std::string_view nome) {
  auto p = nome.rfind('.');
  return p == std::string_view::npos ? nome : nome.substr(0, p);
}

// Takes the members by value because it empties each piece's bytes once they are decoded. The
// order matters: the loop settles the single model and the digests, and the manifest and list
// checks after it rely on both.
Resultado<PacoteDeFirmware> verificar(std::vector<Membro> membros) {
  std::optional<json::Json> manifesto;
  std::optional<std::vector<Resumo>> lista;
  std::vector<Resumo> calculados;
  std::vector<PecaDeFirmware> pecas;
  // Null until the first piece is accepted; past the test for an empty pecas it is known to be
  // set, so the later uses of modelo->nome need no check.
  const ModeloDeMesa* modelo = nullptr;

  for (auto& m : membros) {
    const auto parte = ultima_parte(m.nome);
    if (iguais_sem_caixa(parte, "MANIFEST.json")) {
      auto j = json::analisar(m.bytes);
      if (!j) return falha("MANIFEST.json ilegível");
      manifesto = json::normalizar(*j);
      continue;
    }
    if (iguais_sem_caixa(parte, "sha256sums.txt")) {
      lista = ler_lista_de_somas(m.bytes);
      continue;
    }
    const auto k = tipo_da_peca(m.nome);
    if (!k) continue;
    const std::string nome(parte);
    // The digest covers the file as delivered, so it is taken before decoding and before the bytes
    // are released below.
    calculados.push_back({nome, sha256_hex(cripto::vista(m.bytes))});
    const ModeloDeMesa* deste = modelo_pelo_nome(nome);
    if (!deste) return falha(fmt::format("{}: modelo não reconhecido pelo nome do arquivo", nome));
    if (modelo && modelo != deste) return falha(fmt::format("o pacote mistura modelos ({} e {})", modelo->nome, deste->nome));
    auto img = decodificar_sp(cripto::vista(m.bytes));
    if (!img) return falha(fmt::format("{}: {}", nome, img.error()));
    // The extension and the type number inside the image must agree, so a renamed file, say an SP1
    // image called .SP6, is refused.
    if (img->tipo != *k) return falha(fmt::format("{}: o conteúdo é de SP{}, não de SP{}", nome, img->tipo, *k));
    if (*k == 5 && !deste->tem_sp5) return falha(fmt::format("{}: a {} não tem SP5", nome, deste->nome));
    for (const auto& p : pecas)
      if (p.sp == *k) return falha(fmt::format("o pacote tem mais de um arquivo SP{}", *k));
    std::string{}.swap(m.bytes);  // the decoded image is the only copy kept
    pecas.push_back({nome, std::move(img->dados), *k});
    modelo = deste;
  }

  if (pecas.empty()) return falha("o pacote não tem nenhum arquivo .SP1, .SP5 ou .SP6");

  const std::string marcador = marcador_de_firmware();
  bool algum = false, todos = true;
  for (const auto& p : pecas) {
    // The test for an empty marker is needed because find would locate an empty string in every
    // name, and unmarked pieces would then count as marked.
    const bool marcado = !marcador.empty() && maiusculas(haste(p.nome)).find(marcador) != std::string::npos;
    algum = algum || marcado;
    todos = todos && marcado;
  }
  // Once one piece carries the marker, the others must carry it too and share the same name up to
  // the extension, ignoring case. Without the marker differing names are accepted, and only the
  // model has to match.
  if (algum) {
    if (!todos) return falha("o pacote mistura peças de firmwares diferentes");
    const auto primeira = haste(pecas.front().nome);
    for (const auto& p : pecas)
      if (!iguais_sem_caixa(haste(p.nome), primeira))
        return falha(fmt::format("o pacote mistura versões ({} e {})", primeira, haste(p.nome)));
  }

  if (manifesto) {
    const json::Json vazio = json::Json::object();
    const bool objeto = manifesto->is_object();
    if (objeto) {
      if (auto s = manifesto->find("sku"); s != manifesto->end() && s->is_string()) {
        const auto& sku = s->get_ref<const std::string&>();
        // An unknown SKU gives a null pointer, which differs from modelo, so it is refused like
        // the SKU of another model.
        if (modelo_por_sku(sku) != modelo) return falha(fmt::format("o MANIFEST diz {}, mas os arquivos são da {}", sku, modelo->nome));
      }
    }
    // Entries without a text "sha256" are left out. A manifest that is no object, or has no usable
    // digests, leaves this list empty, and the comparison below then fails because at least one
    // digest was computed. The keys are compared as written, so they must be bare file names.
    std::vector<Resumo> artefatos;
    if (objeto) {
      if (auto a = manifesto->find("artefatos"); a != manifesto->end() && a->is_object()) {
        for (const auto& [nome, valor] : a->items()) {
          if (!valor.is_object()) continue;
          auto d = valor.find("sha256");
          if (d == valor.end() || !d->is_string()) continue;
          artefatos.push_back({nome, d->get<std::string>()});
        }
      }
    }
    QZ_VERIFICAR(conferir_resumos("MANIFEST", artefatos, calculados));
  }
  if (lista) QZ_VERIFICAR(conferir_resumos("SHA256SUMS", *lista, calculados));

  // Sorting by SP number makes the result independent of the order in the source, and it also
  // decides which piece front() names in the version fallback below.
  std::stable_sort(pecas.begin(), pecas.end(), [](const auto& a, const auto& b) { return a.sp < b.sp; });
  PacoteDeFirmware r;
  bool versao_do_manifesto = false;
  if (manifesto && manifesto->is_object()) {
    if (auto v = manifesto->find("fw_ver"); v != manifesto->end() && v->is_string()) {
      r.versao = v->get<std::string>();
      versao_do_manifesto = true;
    }
  }
  // Without a text "fw_ver" the version is the stem of the SP6 file, or of the lowest SP number
  // present: QZ32_2.1.SP1 with QZ32_2.1.SP5 gives "QZ32_2.1". This must run before pecas is moved
  // into the result.
  if (!versao_do_manifesto) {
    auto seis = std::find_if(pecas.begin(), pecas.end(), [](const auto& p) { return p.sp == 6; });
    r.versao = std::string(haste(seis != pecas.end() ? seis->nome : pecas.front().nome));
  }
  r.pecas = std::move(pecas);
  r.modelo = modelo;
  return r;
}

}  // namespace

// ---- ArquivoZip ----

void ArquivoZip::Fechar::operator()(zip_t* z) const { zip_discard(z); }
void EntradaDoZip::Fechar::operator()(zip_file_t* f) const { zip_fclose(f); }

ArquivoZip::ArquivoZip(zip_t* z) : z_(z) {}
ArquivoZip::ArquivoZip(ArquivoZip&&) noexcept = default;
ArquivoZip& ArquivoZip::operator=(ArquivoZip&&) noexcept = default;
ArquivoZip::~ArquivoZip() = default;
EntradaDoZip::EntradaDoZip() = default;
EntradaDoZip::EntradaDoZip(EntradaDoZip&&) noexcept = default;
EntradaDoZip& EntradaDoZip::operator=(EntradaDoZip&&) noexcept = default;
EntradaDoZip::~EntradaDoZip() = default;

// The buffer is handed over with a free flag of 0, so libzip neither copies nor frees it. The
// caller must keep the bytes alive as long as the returned archive.
std::optional<ArquivoZip> ArquivoZip::abrir_em_memoria(Vista bytes) {
  zip_error_t erro;
  zip_error_init(&erro);
  zip_source_t* fonte = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &erro);
  if (!fonte) {
    zip_error_fini(&erro);
    return std::nullopt;
  }
  zip_t* z = zip_open_from_source(fonte, ZIP_RDONLY, &erro);
  zip_error_fini(&erro);
  if (!z) {
    // libzip takes over the source only when the open succeeds; on failure it still belongs to
    // this function and would leak.
    zip_source_free(fonte);
    return std::nullopt;
  }
  return ArquivoZip(z);
}

Resultado<ArquivoZip> ArquivoZip::abrir(const fs::path& caminho) {
  int codigo = 0;
  zip_t* z = zip_open(caminho.c_str(), ZIP_RDONLY, &codigo);
  if (z) return ArquivoZip(z);
  zip_error_t e;
  zip_error_init_with_code(&e, codigo);
  std::string t = zip_error_strerror(&e);
  zip_error_fini(&e);
  // Failures to reach or read the file keep libzip's own text, while the remaining codes are
  // reported as a file that is not a valid zip.
  if (codigo == ZIP_ER_OPEN || codigo == ZIP_ER_NOENT || codigo == ZIP_ER_READ || codigo == ZIP_ER_MEMORY)
    return falha("não abriu o arquivo: " + t);
  return falha("o arquivo não é um .zip válido");
}

std::size_t ArquivoZip::entradas() const {
  const zip_int64_t n = zip_get_num_entries(z_.get(), 0);
  return n < 0 ? 0 : static_cast<std::size_t>(n);
}

// Opens the entry before asking for its name and size, so an entry that libzip cannot open, for
// example for lack of a password, fails here even if the caller would have skipped it.
Resultado<EntradaDoZip> ArquivoZip::entrada(std::size_t i) {
  const auto indice = static_cast<zip_uint64_t>(i);
  EntradaDoZip e;
  e.f_.reset(zip_fopen_index(z_.get(), indice, 0));
  if (!e.f_) return falha(zip_error_strerror(zip_get_error(z_.get())));
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(z_.get(), indice, 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME) || !(st.valid & ZIP_STAT_SIZE))
    return falha(zip_error_strerror(zip_get_error(z_.get())));
  e.nome = st.name;
  e.tamanho = st.size;
  return e;
}

// Consumes the entry's stream, so an entry with content can be read only once. The size is tested
// again here because this method can be called without the checks of membros_do_zip.
Resultado<std::string> ArquivoZip::ler(EntradaDoZip& e) {
  if (e.tamanho > MEMBRO_MAXIMO) return falha(e.nome + " grande demais");
  std::string bytes(static_cast<std::size_t>(e.tamanho), '\0');
  std::size_t lidos = 0;
  while (lidos < bytes.size()) {
    const auto k = zip_fread(e.f_.get(), bytes.data() + lidos, bytes.size() - lidos);
    if (k < 0) return falha(zip_error_strerror(zip_file_get_error(e.f_.get())));
    // A return of 0 means the data ended early. Without this exit the loop would never finish,
    // since lidos would stop growing.
    if (k == 0) return falha("entrada mais curta que o declarado");
    lidos += static_cast<std::size_t>(k);
  }
  // Reading to the end is what makes the reader check the entry's CRC-32.
  char resto;
  if (zip_fread(e.f_.get(), &resto, 1) < 0) return falha(zip_error_strerror(zip_file_get_error(e.f_.get())));
  return bytes;
}

std::string sha256_hex(Vista dados) { return para_hex(cripto::sha256(dados)); }

bool eh_metadado(std::string_view nome) {
  const auto p = ultima_parte(nome);
  return iguais_sem_caixa(p, "MANIFEST.json") || iguais_sem_caixa(p, "sha256sums.txt");
}

// Undoes the XOR with the program's constant. A result that is not valid UTF-8 becomes an empty
// string, which verificar treats as having no marker.
std::string montar_marcador(Vista guardados) {
  std::string r;
  for (auto b : guardados) r.push_back(static_cast<char>(b ^ CONSTANTE_DOS_GUARDADOS));
  return utf8::valido(r) ? r : std::string();
}

std::string marcador_de_firmware() { return montar_marcador(MARCADOR_GUARDADO); }

// Compares in both directions: each computed digest in b must be listed in a with the same value,
// and each .SP file listed in a must exist in b. Names and hex digits are compared without case,
// and for a name listed twice the first entry counts.
Resultado<void> conferir_resumos(std::string_view rotulo, const std::vector<Resumo>& a, const std::vector<Resumo>& b) {
  if (a.empty() && !b.empty()) return falha(fmt::format("{} não consta no {}: o pacote foi alterado", b.front().nome, rotulo));
  for (const auto& calc : b) {
    auto it = std::find_if(a.begin(), a.end(), [&](const Resumo& x) { return iguais_sem_caixa(x.nome, calc.nome); });
    if (it == a.end()) return falha(fmt::format("{} não consta no {}: o pacote foi alterado", calc.nome, rotulo));
    if (!iguais_sem_caixa(it->digest, calc.digest))
      return falha(fmt::format("{} não confere com o {}: arquivo corrompido ou de outra versão", calc.nome, rotulo));
  }
  for (const auto& listado : a) {
    // Lists may mention other files, such as notes or the manifest itself; only missing firmware
    // pieces are an error.
    if (!tipo_da_peca(listado.nome)) continue;
    if (std::none_of(b.begin(), b.end(), [&](const Resumo& x) { return iguais_sem_caixa(x.nome, listado.nome); }))
      return falha(fmt::format("falta {} no pacote (o {} lista esse arquivo)", listado.nome, rotulo));
  }
  return {};
}

Resultado<PacoteDeFirmware> ler_pacote_em_memoria(Vista zip) {
  auto z = ArquivoZip::abrir_em_memoria(zip);
  if (!z) return falha("o arquivo não é um .zip válido");
  QZ_TENTAR(auto membros, membros_do_zip(*z));
  return verificar(std::move(membros));
}

// The folder test comes first, so a folder whose name ends in .SP6 is still read as a folder. A
// lone .SP file becomes a list of one member and passes the same checks; other paths are opened as
// zip.
Resultado<PacoteDeFirmware> ler_pacote(const fs::path& caminho) {
  std::error_code ec;
  if (fs::is_directory(caminho, ec)) {
    QZ_TENTAR(auto membros, membros_da_pasta(caminho));
    return verificar(std::move(membros));
  }
  const std::string texto = caminho.string();
  if (tipo_da_peca(texto)) {
    auto b = ler_inteiro(caminho);
    if (!b) return falha("não abriu o arquivo: " + b.error());
    std::vector<Membro> um;
    um.push_back({std::string(ultima_parte(texto)), std::move(*b)});
    return verificar(std::move(um));
  }
  QZ_TENTAR(auto z, ArquivoZip::abrir(caminho));
  QZ_TENTAR(auto membros, membros_do_zip(z));
  return verificar(std::move(membros));
}

// Decodes an image in which each byte is written as two codes from a 16-symbol alphabet stored in
// the header. With the alphabet 0x30 to 0x3F, the pair 0x32 0x31 has the indexes 2 and 1 and gives
// 2 * 16 + 1 = 33.
Resultado<ImagemDecodificada> decodificar_sp(Vista c) {
  if (c.size() < CABECALHO_DO_SP + 2 || c.size() % 2 != 0) return falha("arquivo .SP com tamanho inválido");
  const std::size_t a = c[1];
  // The alphabet takes 16 bytes from this offset, so 240 is the last start that keeps it within
  // the first 256 bytes (240 + 15 = 255).
  if (a > 240) return falha("arquivo .SP com cabeçalho inválido");
  constexpr std::int16_t NENHUM = -1;
  std::array<std::int16_t, 256> tabela;
  tabela.fill(NENHUM);
  for (std::size_t i = 0; i < 16; ++i) {
    auto& t = tabela[c[a + i]];
    // A repeated symbol would stand for two values and make decoding ambiguous.
    if (t != NENHUM) return falha("arquivo .SP com tabela repetida");
    t = static_cast<std::int16_t>(i);
  }
  const std::size_t n = (c.size() - CABECALHO_DO_SP) / 2;
  ImagemDecodificada r;
  r.dados.reserve(n);
  for (std::size_t p = CABECALHO_DO_SP; p < c.size(); p += 2) {
    const auto alto = tabela[c[p]], baixo = tabela[c[p + 1]];
    if (alto == NENHUM || baixo == NENHUM) return falha("arquivo .SP corrompido (código fora da tabela)");
    r.dados.push_back(static_cast<std::uint8_t>(alto * 16 + baixo));
  }
  if (r.dados.size() > IMAGEM_MAXIMA) return falha("arquivo .SP grande demais");
  r.tipo = ler_u16_le(c.data() + 256);
  return r;
}

// Looks only at the last four characters: "x.sp6" gives 6, while ".SP2" and "SP1" give nothing.
std::optional<std::uint8_t> tipo_da_peca(std::string_view nome) {
  if (nome.size() < 4) return std::nullopt;
  const auto fim = nome.substr(nome.size() - 4);
  if (fim[0] != '.' || maiuscula(fim[1]) != 'S' || maiuscula(fim[2]) != 'P') return std::nullopt;
  switch (fim[3]) {
    case '1': return 1;
    case '5': return 5;
    case '6': return 6;
    default: return std::nullopt;
  }
}

}  // namespace qz::korva
