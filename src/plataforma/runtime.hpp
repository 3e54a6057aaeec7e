#pragma once
// The asynchronous runtime: a multi-threaded executor for asynchronous commands and network
// tasks, a separate pool for blocking work (files, system commands), the waits: work that
// waits seconds on the network, a timer, a child program or the user, each on a thread of its
// own so that none queues behind another and none holds the blocking pool, and the page's reads:
// work on files the page names, apart from both. Network files that need Asio itself include
// plataforma/runtime_asio.hpp.
#include <chrono>
#include <cstddef>
#include <functional>
#include <string_view>

namespace qz::plataforma {
class Respondedor;
}

namespace qz::plataforma {

// How many waits may run at once. Far above what the page asks for (a few searches, a
// download, the plug-in host), it bounds the threads and sockets a flood of calls can take.
inline constexpr std::size_t LIMITE_DE_ESPERAS = 64;
// How a call is refused when that many waits are running.
inline constexpr std::string_view TEXTO_ESPERAS_DEMAIS =
    "Há esperas demais em andamento (buscas, downloads, o host de plug-ins); tente de novo daqui a pouco.";

// The page's reads: a call that reads files the page named (a project, a take, a track, a file's
// header) may meet a read that never returns (a stalled network share or FUSE mount, /proc/kmsg).
// Such calls run on threads of their own, at most LIMITE_DE_LEITURAS at once (a thread held by a
// read that never returns stays counted), with at most LIMITE_DE_LEITURAS_NA_FILA more waiting for
// one; a call past that is refused at once with TEXTO_LEITURAS_DEMAIS. Every such call is
// answered within PRAZO_DA_LEITURA of its arrival: past it with TEXTO_LEITURA_SEM_RESPOSTA, and
// what its read gives later is dropped.
inline constexpr std::size_t LIMITE_DE_LEITURAS = 16;
inline constexpr std::size_t LIMITE_DE_LEITURAS_NA_FILA = 240;
inline constexpr std::chrono::milliseconds PRAZO_DA_LEITURA{60000};
inline constexpr std::string_view TEXTO_LEITURAS_DEMAIS =
    "Há leituras de arquivos demais esperando um disco que não responde; tente de novo daqui a pouco.";
inline constexpr std::string_view TEXTO_LEITURA_SEM_RESPOSTA =
    "Não deu para ler o arquivo: o disco ou a pasta de rede onde ele está não respondeu a tempo.";
// Tests: the limit that replaces PRAZO_DA_LEITURA when set, in milliseconds.
inline constexpr const char* VARIAVEL_DO_PRAZO_DA_LEITURA = "QZ_PRAZO_DA_LEITURA_MS";

// Starts the worker threads (once). Work posted before is kept and runs when they start.
void iniciar(std::size_t trabalhadores = 0);
// A task on the executor.
void tarefa(std::move_only_function<void()> f);
// A job on the blocking pool: short file and system work.
void bloqueante(std::move_only_function<void()> f);
// A wait: runs at once on a thread of its own. False when LIMITE_DE_ESPERAS are running (or
// no thread can be started): nothing runs and `f` is dropped.
bool espera(std::move_only_function<void()> f);
// A wait that answers a page call: when the waits are full the call is refused at once with
// TEXTO_ESPERAS_DEMAIS and `f` does not run.
void espera_da_chamada(plataforma::Respondedor&& resposta, std::move_only_function<void(plataforma::Respondedor&)> f);
// Waits running now (tests).
std::size_t esperas_em_curso();

// Helper threads that the waits of searches start beside themselves (probes that block), all
// searches together; a search with none to spare does the work on its own thread.
inline constexpr std::size_t LIMITE_DE_AJUDANTES = 64;
// Takes up to `quero` of them and gives how many it took, 0 when none is free.
std::size_t tomar_ajudantes(std::size_t quero);
void soltar_ajudantes(std::size_t n);
// A call that reads files the page named, answered as told above; `f` answers it.
void leitura_da_chamada(plataforma::Respondedor&& resposta, std::move_only_function<void(plataforma::Respondedor&)> f);
// One read of the user's folders that a call gathers with others (one project of the project
// list), which answers within prazo_da_leitura() with those done by then: runs on the page's
// reads, counted with them. False when they are full: nothing runs and `f` is dropped.
bool leitura(std::move_only_function<void()> f);
// The limit of a page read: PRAZO_DA_LEITURA, or the tests' VARIAVEL_DO_PRAZO_DA_LEITURA.
std::chrono::milliseconds prazo_da_leitura();
// The page's reads admitted now, running or waiting for a thread (tests).
std::size_t leituras_em_curso();
// Stops the executor and the pool and joins their threads (end of the process, tests). Waits
// and page reads still running are left to end on their own.
void parar();

}  // namespace qz::plataforma
