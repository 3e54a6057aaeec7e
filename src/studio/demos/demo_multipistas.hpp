#pragma once
// The demo's multitracks: the records the page sees, the reading of a multitrack folder, the
// listing of the user's ones, and the commands that save, rename, delete and show them.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contrato/argumentos.hpp"
#include "qz-comum/resultado.hpp"

namespace qz::studio {

// One track of a saved multitrack, as the page sends it and "multipista.json" keeps it.
struct FaixaSalva {
  std::string nome;
  std::vector<std::string> arquivos;
  std::uint16_t canal = 0;
  std::uint64_t quadros = 0;
};

// The content of "multipista.json".
struct DescricaoDaSalva {
  std::vector<FaixaSalva> faixas;
  std::vector<std::string> soFones;
};

// One entry of the installed ready-made list ("lista.json").
struct EntradaDaLista {
  std::string pasta;
  std::optional<std::string> nome;
  std::optional<double> segundos;
  std::optional<std::vector<std::string>> soFones;
};

struct ListaDasProntas {
  std::vector<EntradaDaLista> multipistas;
};

struct FaixaDaMultipista {
  std::string arquivo;
  std::string nome;
  std::uint64_t quadros = 0;
  std::vector<std::string> arquivos;  // written only when not empty
  std::optional<std::uint16_t> canal;
};

struct MultipistaDoDemo {
  std::string nome;
  std::string pasta;
  std::vector<FaixaDaMultipista> faixas;
  std::vector<std::string> ignorados;
  bool pronta = false;
  std::vector<std::string> soFones;
};

json::Json em_json(const MultipistaDoDemo& m);

// A name fit for a folder, never empty.
std::string limpar_nome_da_multipista(std::string_view nome);
// A track's name from its file name ("01 - Bass.wav" gives "Bass").
std::string nome_da_faixa_do_arquivo(std::string_view arquivo);
// Whether a name in a track's "arquivos" is absolute: a drive with a root, a UNC, verbatim or
// device prefix, or a name that starts at this system's root ("/").
bool eh_nome_absoluto(std::string_view nome);
bool faixa_valida(const FaixaSalva& f);
// The description's strict reading (a repeated key or trailing text refused) and its writing.
Resultado<DescricaoDaSalva> ler_descricao_da_salva(std::string_view texto);
std::string escrever_descricao_da_salva(const DescricaoDaSalva& d);

Resultado<MultipistaDoDemo> ler_multipista(const std::filesystem::path& pasta);
Resultado<std::vector<MultipistaDoDemo>> listar_multipistas(const std::filesystem::path& pasta);
std::optional<MultipistaDoDemo> multipista_pronta(const std::filesystem::path& base, const EntradaDaLista& entrada);
// The ready-made multitracks of "lista.json" in `base`, in list order; empty when the file is
// missing or does not parse.
std::vector<MultipistaDoDemo> ler_lista_das_prontas(const std::filesystem::path& base);
// The first free folder for the cleaned name in `pai`: the name, then "name 2", "name 3"...
std::filesystem::path nome_de_pasta_livre(const std::filesystem::path& pai, std::string_view nome);
// Moves a folder to the user's trash (the freedesktop layout: the home trash, or the trash
// at the top of the folder's own file system). True when the folder was moved.
bool mandar_para_lixeira(const std::filesystem::path& pasta);
// The canonical path of one of the user's multitracks (a direct, non-hidden sub-folder).
Resultado<std::filesystem::path> resolver_multipista(contrato::App app, std::string_view pasta);

// Command bodies.
Resultado<json::Json> demo_multipistas(contrato::App app);
Resultado<json::Json> demo_renomear(contrato::App app, std::string pasta, std::string nome);
Resultado<json::Json> demo_apagar(contrato::App app, std::string pasta, std::optional<bool> definitivo);
Resultado<json::Json> demo_mostrar_pasta(contrato::App app);
// The desktop's open-file dialog over the audio files a multitrack can be made of.
Resultado<json::Json> demo_escolher_arquivos();
Resultado<json::Json> demo_nova_importacao(contrato::App app);
Resultado<json::Json> demo_limpar_importacoes(contrato::App app);
Resultado<json::Json> demo_salvar(contrato::App app, std::string pasta, std::string nome, std::vector<FaixaSalva> faixas,
                                  std::optional<std::vector<std::string>> soFones);

}  // namespace qz::studio

template <>
struct qz::json::DescricaoDoRegistro<qz::studio::FaixaSalva> {
  static constexpr std::string_view nome = "FaixaSalva";
  static constexpr auto campos = std::tuple(
      campo("nome", &qz::studio::FaixaSalva::nome), campo("arquivos", &qz::studio::FaixaSalva::arquivos),
      campo("canal", &qz::studio::FaixaSalva::canal), campo_com_padrao("quadros", &qz::studio::FaixaSalva::quadros));
};

template <>
struct qz::json::DescricaoDoRegistro<qz::studio::DescricaoDaSalva> {
  static constexpr std::string_view nome = "DescricaoDaSalva";
  static constexpr auto campos = std::tuple(campo_com_padrao("faixas", &qz::studio::DescricaoDaSalva::faixas),
                                            campo_com_padrao("soFones", &qz::studio::DescricaoDaSalva::soFones));
};

template <>
struct qz::json::DescricaoDoRegistro<qz::studio::EntradaDaLista> {
  static constexpr std::string_view nome = "EntradaDaLista";
  static constexpr auto campos = std::tuple(
      campo("pasta", &qz::studio::EntradaDaLista::pasta), campo("nome", &qz::studio::EntradaDaLista::nome),
      campo("segundos", &qz::studio::EntradaDaLista::segundos), campo("soFones", &qz::studio::EntradaDaLista::soFones));
};

template <>
struct qz::json::DescricaoDoRegistro<qz::studio::ListaDasProntas> {
  static constexpr std::string_view nome = "ListaDasProntas";
  static constexpr auto campos = std::tuple(campo_com_padrao("multipistas", &qz::studio::ListaDasProntas::multipistas));
};
