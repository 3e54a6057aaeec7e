/*
 * Declares the data that passes between the MIDI library, the batch and watcher threads and the
 * page, and the functions that move it. Raw bytes turn into messages through LeitorMidi, wait in
 * FilaMidi, are thinned into Enxuto and leave as LoteMidi in JSON. The parsing, thinning and
 * naming functions need no hardware and can be called alone. Counts of discarded messages travel
 * along each stage and stop at the 32-bit maximum.
 */
#pragma once
// The page's MIDI: port listing, controllers with batched input, the port watcher, command maps.
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "contrato/argumentos.hpp"
#include "midi/biblioteca.hpp"
#include "plataforma/janela.hpp"
#include "qz-comum/json.hpp"
#include "qz-comum/resultado.hpp"

namespace qz::midi {

using json::Json;
using Mensagem = std::vector<std::uint8_t>;

// ---- ports ----
struct PortaMidi {
  std::string nome;
  bool entrada = false;
  bool saida = false;
  std::optional<std::string> tipo;
  // Taken from the input port, so it is empty for a device that has only an output.
  std::optional<std::string> id;
  // Compares every field, and the watcher reports a change when any of them differs.
  bool operator==(const PortaMidi&) const = default;
};
// Pairs the library's port, needed for opening, with the unique name shown to the page.
struct PortaComNome {
  PortaDaBiblioteca porta;
  std::string nome;
};

std::vector<std::string> nomes_unicos_de_portas(const std::vector<std::string>& nomes);
std::vector<PortaComNome> portas_com_nomes_unicos(Direcao d);
std::vector<PortaMidi> listar_portas_midi();
Json portas_em_json(const std::vector<PortaMidi>& portas);

// ---- input stream ----
inline constexpr std::size_t MAIOR_SYSEX = 65536;  // bytes held before 0xF7
// Messages held before the oldest is dropped.
inline constexpr std::size_t VAGAS_DA_FILA_MIDI = 16384;
// Up to this many messages left in a batch, controller changes are not thinned.
inline constexpr std::size_t LOTE_SEM_ENXUGAR = 1024;

// Parser state kept between calls, one per open input.
struct LeitorMidi {
  Mensagem buffer;
  // Total bytes of the message being assembled, status included. It has no meaning during a SysEx.
  std::size_t esperado = 0;
  bool status_valido = false;
  std::uint8_t status_corrente = 0;
  bool em_sysex = false;
  // Set once a SysEx passes the limit: the rest is ignored until it ends or another status cuts
  // it.
  bool sysex_estourado = false;
};

struct Lidas {
  std::vector<Mensagem> mensagens;
  std::uint32_t descartadas = 0;
};
Lidas ler_bytes_midi(LeitorMidi& leitor, std::span<const std::uint8_t> bytes);

struct FilaMidi {
  std::mutex m;
  std::deque<Mensagem> mensagens;
  std::uint32_t descartadas = 0;
};
// Under the queue's mutex.
void empilhar_mensagem_midi(FilaMidi& fila, Mensagem m);
void receber_midi(FilaMidi& fila, LeitorMidi& leitor, std::span<const std::uint8_t> bytes);

struct Enxuto {
  std::vector<Mensagem> mensagens;
  // Counts only controller changes cut from a large batch.
  std::uint32_t descartadas = 0;
};
Enxuto enxugar_lote_midi(std::vector<Mensagem> mensagens);

struct LoteMidi {
  std::string nome;
  std::vector<Mensagem> mensagens;
  std::uint32_t descartadas = 0;
};
Json lote_em_json(const LoteMidi& l);

// ---- controllers ----
Resultado<void> abrir_controlador_midi(const std::string& nome, plataforma::Canal canal);
Resultado<void> enviar_mensagens_midi(const std::string& nome, const std::vector<Mensagem>& mensagens);
void fechar_controlador_midi(const std::string& nome);
// Names of the open controllers (tests).
std::vector<std::string> controladores_abertos();

// ---- watcher ----
void iniciar_vigia_midi(plataforma::Canal canal);

// ---- command maps ----
inline constexpr std::size_t MAIOR_MAPA = 262144;
// Returns the name without an extension, possibly just spaces.
std::string limpar_nome_de_arquivo_midi(std::string_view nome);
// Into `pasta`; the full path written.
Resultado<std::string> salvar_comandos_midi_em(const std::filesystem::path& pasta, std::string_view nome,
                                               std::string_view conteudo);

// ---- command bodies ----
Resultado<Json> midi_portas(contrato::App);
Resultado<void> midi_abrir(contrato::App, std::string nome, plataforma::Canal canal);
Resultado<void> midi_enviar(std::string nome, std::vector<std::vector<std::uint8_t>> mensagens);
void midi_fechar(std::string nome);
void midi_vigiar(contrato::App, plataforma::Canal canal);
Resultado<Json> midi_salvar_comandos(contrato::App, std::string nome, std::string conteudo);
// Bluetooth MIDI is not offered on this computer.
Resultado<json::Json> midi_abrir_bluetooth();

}  // namespace qz::midi
