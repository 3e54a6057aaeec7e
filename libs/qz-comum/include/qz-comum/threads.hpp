#pragma once
// Threads: names, audio priority, and entries that never let an exception end the process.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "qz-comum/resultado.hpp"

namespace qz {

// Names the calling thread. Logs keep the whole name; the system's name is cut to 15 bytes.
void nomear_thread(std::string_view nome);
// The whole name given to the calling thread (empty when none was given).
const std::string& nome_da_thread();

// Asks for real-time scheduling (SCHED_FIFO), falling back to the highest nice level the
// process may take. Returns true when real-time scheduling was granted.
bool pedir_prioridade_de_audio();

// Starts a named thread whose body's exceptions are caught and logged.
std::thread iniciar_thread(std::string nome, std::function<void()> corpo);
// Same, detached. Returns false when the thread could not be started.
bool iniciar_thread_solta(std::string nome, std::function<void()> corpo);

// Runs `corpo` on a new named thread with the given stack size and waits for it.
// Fails when the thread cannot be created.
Resultado<void> executar_com_pilha(std::size_t bytes_de_pilha, std::string nome,
                                   std::function<void()> corpo);

// Runs a thread body: names the thread and catches everything.
void corpo_protegido(const std::string& nome, const std::function<void()>& corpo);

}  // namespace qz
