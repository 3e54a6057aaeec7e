#pragma once
// The system's text for an errno value, in the two forms the program shows.
#include <string>
#include <system_error>

namespace qz {

// "No such file or directory".
std::string texto_do_errno(int erro);
// The same text for an error code of any category (a file system call's, a socket's).
std::string texto_do_errno(const std::error_code& erro);
// "Connection refused (os error 111)".
std::string texto_do_errno_com_codigo(int erro);

// The present errno as an error code; read it before any other call can change errno.
std::error_code erro_do_errno();

}  // namespace qz
