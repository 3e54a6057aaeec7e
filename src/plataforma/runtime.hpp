#pragma once
// The asynchronous runtime: a multi-threaded executor for asynchronous commands and network
// tasks, and a separate pool for blocking work (files, system commands). Network files that
// need Asio itself include plataforma/runtime_asio.hpp.
#include <cstddef>
#include <functional>

namespace qz::runtime {

// Starts the worker threads (once). Work posted before is kept and runs when they start.
void iniciar(std::size_t trabalhadores = 0);
// A task on the executor.
void tarefa(std::move_only_function<void()> f);
// A job on the blocking pool.
void bloqueante(std::move_only_function<void()> f);
// Stops both and joins their threads (end of the process, tests).
void parar();

}  // namespace qz::runtime
