#include "qz-comum/erros.hpp"

#include <fmt/format.h>

#include <system_error>

namespace qz {

std::string texto_do_errno(int erro) { return std::system_category().message(erro); }

std::string texto_do_errno_com_codigo(int erro) {
  return fmt::format("{} (os error {})", texto_do_errno(erro), erro);
}

}  // namespace qz
