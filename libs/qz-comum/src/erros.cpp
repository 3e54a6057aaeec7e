/*
 * Turns errno values into error codes and readable text; call erro_do_errno before anything else
 * can overwrite errno.
 */
#include "qz-comum/erros.hpp"

#include <fmt/format.h>

#include <cerrno>

namespace qz {

std::string texto_do_errno(int erro) { return std::system_category().message(erro); }

std::string texto_do_errno(const std::error_code& erro) { return erro.message(); }

std::string texto_do_errno_com_codigo(int erro) {
  return fmt::format("{} (os error {})", texto_do_errno(erro), erro);
}

std::error_code erro_do_errno() { return std::error_code(errno, std::system_category()); }

}  // namespace qz
