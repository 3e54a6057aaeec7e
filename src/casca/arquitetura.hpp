#pragma once
// The processor architecture the program was built for, by the names the update server knows.
// No includes: a test compiles this header for other targets.

namespace qz::casca {

inline constexpr const char ARQUITETURA[] =
#if defined(__x86_64__)
    "x86_64"
#elif defined(__aarch64__)
    "aarch64"
#elif defined(__i386__)
    "i686"
#elif defined(__arm__)
    "armv7"
#elif defined(__riscv) && __riscv_xlen == 64
    "riscv64"
#elif defined(__powerpc64__) && defined(__LITTLE_ENDIAN__)
    "powerpc64le"
#else
#error "no update-server name for this processor architecture"
#endif
    ;

}  // namespace qz::casca
