// The strict JSON reader (qz-comum): any text either parses or is refused with a text, never
// crashes; what parses writes back to a text that parses to the same value, and the
// normalised form is stable. The typed readers take any value and answer once.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apoio.hpp"
#include "qz-comum/json.hpp"

namespace {

using qz::json::Json;

struct Registro {
  std::uint8_t a = 0;
  std::optional<std::string> b;
  std::vector<std::int32_t> c;
  float d = 0;
};

}  // namespace

template <>
struct qz::json::DescricaoDoRegistro<Registro> {
  static constexpr std::string_view nome = "Registro";
  static constexpr auto campos = std::tuple(campo("a", &Registro::a), campo("b", &Registro::b),
                                            campo_com_padrao("c", &Registro::c), campo_com_padrao("d", &Registro::d));
};

namespace {

template <class T>
void ler_como(const Json& v) {
  auto r = qz::json::ler<T>(v);
  if (!r) QZ_EXIGIR(!r.error().empty());
}

void ler_em_todos_os_tipos(const Json& v) {
  ler_como<bool>(v);
  ler_como<std::uint8_t>(v);
  ler_como<std::int16_t>(v);
  ler_como<std::uint32_t>(v);
  ler_como<std::int64_t>(v);
  ler_como<std::uint64_t>(v);
  ler_como<float>(v);
  ler_como<double>(v);
  ler_como<std::string>(v);
  ler_como<std::optional<std::uint16_t>>(v);
  ler_como<std::vector<float>>(v);
  ler_como<std::vector<std::string>>(v);
  ler_como<std::pair<std::uint64_t, std::uint64_t>>(v);
  ler_como<std::map<std::string, std::int32_t>>(v);
  ler_como<Registro>(v);
  ler_como<std::vector<Registro>>(v);
  (void)qz::json::descrever(v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* dados, std::size_t tamanho) {
  const std::string_view texto(reinterpret_cast<const char*>(dados), tamanho);
  for (const bool bom : {false, true}) {
    auto v = qz::json::analisar(texto, {.profundidade_maxima = bom ? 8u : 128u, .aceitar_bom = bom});
    if (!v) {
      QZ_EXIGIR(!v.error().empty());
      continue;
    }
    const std::string escrito = qz::json::escrever(*v);
    auto relido = qz::json::analisar(escrito);
    QZ_EXIGIR(relido.has_value());
    QZ_EXIGIR(*relido == *v);

    const Json normal = qz::json::normalizar(*v);
    auto normal_relido = qz::json::analisar(qz::json::escrever(normal));
    QZ_EXIGIR(normal_relido.has_value());
    QZ_EXIGIR(qz::json::normalizar(*normal_relido) == normal);

    ler_em_todos_os_tipos(*v);
    if (v->is_array() || v->is_object())
      for (const auto& e : *v) ler_em_todos_os_tipos(e);
  }
  return 0;
}
