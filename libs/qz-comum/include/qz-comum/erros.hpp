#pragma once
// The system's text for an errno value, in the two forms the program shows.
#include <string>

namespace qz {

// "No such file or directory".
std::string texto_do_errno(int erro);
// "Connection refused (os error 111)".
std::string texto_do_errno_com_codigo(int erro);

}  // namespace qz
