/*
 * Shapes the refusal texts a command's reader can answer with, and turns a channel reference sent
 * by the page into a channel object. A parameter read goes through valor_da_chave to find the
 * value, then, for a channel, through ler_referencia_de_canal and abrir_canal. The functions keep
 * no state of their own.
 */
#include "contrato/comando.hpp"

#include <fmt/format.h>

#include <charconv>

namespace qz::contrato {

std::string texto_pendente(std::string_view nome) {
  return fmt::format("Não deu para executar {}: ainda não está disponível nesta versão.", nome);
}

std::string texto_argumento_invalido(std::string_view chave, std::string_view comando,
                                     std::string_view razao) {
  return fmt::format("invalid args `{}` for command `{}`: {}", chave, comando, razao);
}

std::string texto_de_enderecos_demais(std::string_view busca, std::string_view chave) {
  return fmt::format("Uma busca de {} aceita no máximo {} endereços em {}.", busca, MAXIMO_DE_ENDERECOS_DA_BUSCA, chave);
}

std::string texto_canal_invalido(std::string_view valor) {
  return fmt::format("invalid channel value `{}`, expected a string in the `__CHANNEL__:ID` format", valor);
}

const Json* valor_da_chave(const Chamada& c, std::string_view chave) {
  if (!c.argumentos || !c.argumentos->is_object()) return nullptr;
  const Json* achado = nullptr;
  // The loop runs to the end on purpose: stopping at the first match would make the first of two
  // equal keys win. The pointer returned points into the call's arguments, so it must not outlive
  // them.
  for (const auto& m : c.argumentos->get_ref<const Json::object_t&>())
    if (m.first == chave) achado = &m.second;
  return achado;
}

std::optional<std::uint32_t> ler_referencia_de_canal(std::string_view t) {
  constexpr std::string_view prefixo = "__CHANNEL__:";
  if (t.substr(0, prefixo.size()) != prefixo) return std::nullopt;
  t.remove_prefix(prefixo.size());
  // std::from_chars takes no plus sign, so one is removed here: "+7" reads as 7, while "++7" and
  // "-1" are refused.
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  std::uint32_t id = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), id);
  // Refuses trailing characters, as in "12a", and ids above 4294967295.
  if (ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
  return id;
}

// The callbacks copy the window label and look the application up at each use, so they hold no
// pointer to the call. With no application, sending reports false.
plataforma::Canal abrir_canal(const Chamada& c, std::uint32_t id) {
  return plataforma::Canal(
      id, c.janela,
      [janela = c.janela](std::uint32_t canal, const Json& m) {
        auto* s = plataforma::atual();
        return s && s->enviar_no_canal(janela, canal, m);
      },
      [janela = c.janela](std::uint32_t canal, plataforma::MensagemDoCanal m) {
        auto* s = plataforma::atual();
        return s && s->enviar_no_canal(janela, canal, std::move(m));
      },
      [janela = c.janela](std::uint32_t canal) -> std::optional<std::size_t> {
        auto* s = plataforma::atual();
        // No application gives no answer at all, which differs from a count of zero waiting
        // messages.
        if (!s) return std::nullopt;
        return s->em_espera_no_canal(janela, canal);
      });
}

}  // namespace qz::contrato
