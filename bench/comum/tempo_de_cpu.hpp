#pragma once
// Processor time for the benchmarks that set our work beside an outside tool's: the calling
// thread's own, and what the children waited for so far have taken.
#include <sys/resource.h>
#include <time.h>

namespace qz::bench {

inline double segundos_da_thread() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// User and system time of the children waited for so far (a tool and the shell that runs it).
inline double segundos_dos_filhos() {
  rusage u{};
  ::getrusage(RUSAGE_CHILDREN, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// User time alone of the children waited for so far.
inline double segundos_de_usuario_dos_filhos() {
  rusage u{};
  ::getrusage(RUSAGE_CHILDREN, &u);
  return static_cast<double>(u.ru_utime.tv_sec) + static_cast<double>(u.ru_utime.tv_usec) / 1e6;
}

}  // namespace qz::bench
