/*
 * Pairs each plain record with a table of its fields, which the JSON layer uses to read it by name
 * or by position. The tables list the fields in the order the structs declare them, and a change
 * to one has to be carried to the other. `SourceInfo`, nested in the mix seed, brings its own
 * table from the messages header.
 */
#pragma once
// The records the page hands the in-ear-monitor host inside command arguments: an aux's mix
// seed, the answer to a join snapshot, a remembered musician, and a headphone output on offer.
// Each is read as an object (keys in any order, unknown keys skipped, a repeated key refused)
// or as an array of its fields in order.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "iem_host/mensagens.hpp"

namespace qz::iem {

// Holds much the same mix data as `host::SessionApproved`, but in another order (`links` comes
// before `sends` here), so copy between them by field name.
struct AuxMixSeed {
  std::uint8_t aux_index = 0;
  std::string aux_label;
  std::vector<std::string> channel_names;
  std::vector<std::string> channel_colors;
  std::vector<std::uint16_t> links;
  std::vector<std::uint16_t> sends;
  std::uint16_t master = 0;
  bool aux_linked = false;
  // An entry without a value still holds its place, so the later entries keep their index.
  std::vector<std::optional<std::uint16_t>> pans;
  std::optional<SourceInfo> digi;
  std::vector<SourceInfo> fx;
  bool push_to_mesa = false;
};

struct JoinSnapshotResponse {
  std::vector<std::uint16_t> sends;
  std::uint16_t master = 0;
  std::vector<std::optional<std::uint16_t>> pans;
  bool aux_linked = false;
  // A bare number, with its pan in a separate field, where the seed nests both in a `SourceInfo`.
  // `fx` likewise holds numbers only.
  std::optional<std::uint16_t> digi;
  std::optional<std::uint16_t> digi_pan;
  std::vector<std::uint16_t> fx;
  std::string status;
  // The one flag in these records that starts out true.
  bool apply_to_mixer = true;
};

struct ResumeSlot {
  std::string device_id;
  std::string name;
  // Empty means no aux, which stays distinct from index 0.
  std::optional<std::uint8_t> approved_aux;
  std::string kind;
  bool left = false;
  std::optional<std::string> ownership_token;
  bool assumido = false;
};

// Has the fields of `OpcaoDeFone` except `taken_by`, so it can't say who holds the output.
struct FoneInfo {
  std::uint8_t aux_index = 0;
  std::string label;
  std::string name;
  std::string color;
};

}  // namespace qz::iem

template <>
struct qz::json::DescricaoDoRegistro<qz::iem::AuxMixSeed> {
  using R = qz::iem::AuxMixSeed;
  static constexpr std::string_view nome = "AuxMixSeed";
  // A field added in the middle shifts all later positions in the array form; added at the end, it
  // leaves the existing ones in place.
  static constexpr auto campos = std::tuple(
      campo("aux_index", &R::aux_index), campo_com_padrao("aux_label", &R::aux_label),
      campo("channel_names", &R::channel_names), campo("channel_colors", &R::channel_colors),
      campo("links", &R::links), campo("sends", &R::sends), campo("master", &R::master),
      campo_com_padrao("aux_linked", &R::aux_linked), campo_com_padrao("pans", &R::pans), campo("digi", &R::digi),
      campo("fx", &R::fx), campo_com_padrao("push_to_mesa", &R::push_to_mesa));
};

template <>
struct qz::json::DescricaoDoRegistro<qz::iem::JoinSnapshotResponse> {
  using R = qz::iem::JoinSnapshotResponse;
  static constexpr std::string_view nome = "JoinSnapshotResponse";
  // In the array form the position alone picks the field: the fifth element goes to `digi` and the
  // sixth to `digi_pan`, both optional numbers of the same width, so swapping them here would
  // raise no type error.
  static constexpr auto campos =
      std::tuple(campo("sends", &R::sends), campo("master", &R::master), campo_com_padrao("pans", &R::pans),
                 campo_com_padrao("aux_linked", &R::aux_linked), campo("digi", &R::digi),
                 campo_com_padrao("digi_pan", &R::digi_pan), campo("fx", &R::fx), campo("status", &R::status),
                 campo_com_padrao("apply_to_mixer", &R::apply_to_mixer));
};

template <>
struct qz::json::DescricaoDoRegistro<qz::iem::ResumeSlot> {
  using R = qz::iem::ResumeSlot;
  static constexpr std::string_view nome = "ResumeSlot";
  static constexpr auto campos =
      std::tuple(campo("device_id", &R::device_id), campo("name", &R::name), campo("approved_aux", &R::approved_aux),
                 campo("kind", &R::kind), campo_com_padrao("left", &R::left),
                 campo_com_padrao("ownership_token", &R::ownership_token), campo_com_padrao("assumido", &R::assumido));
};

template <>
struct qz::json::DescricaoDoRegistro<qz::iem::FoneInfo> {
  using R = qz::iem::FoneInfo;
  static constexpr std::string_view nome = "FoneInfo";
  static constexpr auto campos = std::tuple(campo("aux_index", &R::aux_index), campo("label", &R::label),
                                            campo("name", &R::name), campo_com_padrao("color", &R::color));
};
