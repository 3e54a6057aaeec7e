/*
 * Builds JSON values directly in memory, without parsing text. plano_de_exemplo makes each track
 * with faixa_de_exemplo, and cadeia_completa supplies the chains of tracks, buses and master
 * alike. The index handed down selects names, forms and numbers and nothing is random, so equal
 * arguments give equal plans. roteiro_de_exemplo takes no arguments and uses none of the other
 * builders.
 */
#pragma once
// A full mix plan and a set list as the front-end would send them: every record kind, object
// and array forms mixed, every stage kind in the chains. Used by the mutation test and by
// the benchmark.
#include <fmt/format.h>

#include <string>

#include "qz-comum/json.hpp"

namespace qz::plano::teste {

using Json = json::Json;

// n changes only two things: the compressor's fonte, which cycles through f0 to f3, and the id of
// the vst stage. For the master's 99 they are f3 and inst-99.
inline Json cadeia_completa(int n) {
  Json c = Json::array();
  c.push_back({{"tipo", "eq"}, {"secoes", Json::array({Json::array({1.0, -1.9, 0.9, -1.8, 0.81}),
                                                       Json::array({1, 0, 0, 0, 0})})}});
  c.push_back({{"tipo", "comp"}, {"limiar_db", -18}, {"razao", 4}, {"ataque_ms", 10},
               {"solta_ms", 120}, {"ganho_db", 3}, {"joelho_db", 6}, {"rms", true},
               {"teto_db", -0.3}, {"fonte", fmt::format("f{}", n % 4)}});
  // Json::array keeps this a list, where the braces around it build objects from key and value
  // pairs. The 60 and the null fill filtro_hz and fonte, so that `expander` and 2 fall on modelo
  // and razao.
  c.push_back(Json::array({"gate", -50, -80, 0.5, 20, 100, 60, nullptr, "expander", 2}));
  c.push_back({{"tipo", "reverb"}, {"tamanho", 0.5}, {"amortecimento", 0.4}, {"largura", 1},
               {"mix", 0.3}});
  c.push_back(Json::array({"delay", 250, 0.3, 4000, true, 0.25}));
  c.push_back({{"tipo", "reverb-qz"}, {"modelo", "plate"}, {"decaimento_s", 1.8}, {"shimmer", 0.1}});
  c.push_back(Json::array({"delay-qz", "tape", 500, 375, 0.4}));
  Json bandas = Json::array();
  // Bands alternate bell and low-shelf from 100 to 600 Hz, with gains from -3 to 2; only the last
  // one uses the mid channel.
  for (int b = 0; b < 6; ++b)
    bandas.push_back({{"tipo", b % 2 ? "low-shelf" : "bell"}, {"freq_hz", 100 * (b + 1)},
                      {"ganho_db", b - 3}, {"q", 0.7}, {"canal", b == 5 ? "mid" : "stereo"},
                      {"dinamica", Json::array({-24, -4})}});
  c.push_back({{"tipo", "eq-qz"}, {"bandas", bandas}, {"hpf", {{"ligado", true}, {"freq_hz", 40}}},
               {"lpf", Json::array({true, 16000, 12})}, {"saida_db", -1}, {"solo", nullptr}});
  c.push_back(Json::array({"vst", fmt::format("inst-{}", n)}));
  return c;
}

// With buses at 0 the track gets an empty list of sends.
inline Json faixa_de_exemplo(int n, int buses) {
  Json regioes = Json::array();
  // Even regions are objects and odd ones arrays. They start 480000 apart and last 470000, so none
  // overlaps the next.
  for (int r = 0; r < 4; ++r) {
    if (r % 2 == 0) {
      regioes.push_back({{"id", fmt::format("r{}-{}", n, r)},
                         {"arquivo", fmt::format("Audio/faixa-{}.wav", n)},
                         {"inicio", 480000 * r}, {"offset", 1000 * r}, {"duracao", 470000},
                         {"fade_in", 480}, {"fade_out", 960}, {"ganho_db", -1.5},
                         {"curva_in", 0.25}, {"ate_loop", 0}});
    } else {
      regioes.push_back(Json::array({fmt::format("r{}-{}", n, r),
                                     fmt::format("Audio/faixa-{}.wav", n), 480000 * r, 0,
                                     470000, 0, 0, 0.0}));
    }
  }
  Json sends = Json::array();
  // The test on buses runs before the body takes a remainder by it, which avoids a division by
  // zero. With 8 buses, track 7 sends to B7 and then to (7 + 1) % 8, B0.
  for (int s = 0; s < 2 && buses > 0; ++s)
    sends.push_back({{"bus", fmt::format("B{}", (n + s) % buses)}, {"nivel_db", -10},
                     {"pre", s == 1}});
  Json proc = {{"inverter", n % 3 == 0},
               {"eq", Json::array({Json::array({1, -1.99, 0.99, -1.98, 0.98})})},
               {"gate", {{"limiar_db", -45}, {"faixa_db", -60}, {"ataque_ms", 1}, {"segura_ms", 10},
                         {"solta_ms", 80}, {"modelo", {{"gate", nullptr}}}}},
               {"comp", Json::array({-20, 3, 5, 100, 2})},
               {"cadeia", cadeia_completa(n)}};
  // The four output kinds take turns by n % 4: track 5 gives 1, the stereo array form. The Json
  // written in each branch gives the conditional a single type.
  Json saida = n % 4 == 0   ? Json{{"tipo", "bus"}, {"id", "B0"}}
               : n % 4 == 1 ? Json::array({"estereo", 2})
               : n % 4 == 2 ? Json{{"tipo", "direta"}, {"canal", 3}}
                            : Json{{"tipo", "master"}};
  // pan goes from -0.5 to 0.5 in steps of 0.25, repeating every five tracks. Odd tracks get a
  // monitor number below 16, even ones a null.
  return {{"id", fmt::format("f{}", n)}, {"nome", fmt::format("Faixa {}", n)},
          {"mudo", false}, {"solo", n == 7}, {"volume_db", -3.5}, {"pan", (n % 5) * 0.25 - 0.5},
          {"saida", saida}, {"regioes", regioes}, {"sends", sends}, {"processamento", proc},
          {"monitor", n % 2 ? Json(n % 16) : Json(nullptr)}};
}

inline Json plano_de_exemplo(int faixas, int buses = 8) {
  Json lista = Json::array();
  for (int n = 0; n < faixas; ++n) lista.push_back(faixa_de_exemplo(n, buses));
  Json lista_de_buses = Json::array();
  for (int b = 0; b < buses; ++b)
    lista_de_buses.push_back({{"id", fmt::format("B{}", b)}, {"nome", "Bus"}, {"volume_db", 0},
                              {"saida", b % 2 ? Json::array({"direta", b}) : Json{{"tipo", "master"}}},
                              {"cadeia", cadeia_completa(b)}});
  Json medidores = Json::array();
  medidores.push_back(Json::array({"pasta-1", Json::array({"f0", "f1", "f2"})}));
  // Leaves out `faixas`, which reads as an empty list.
  medidores.push_back({{"id", "pasta-2"}});
  return {{"taxa", 48000},
          {"faixas", lista},
          {"master", {{"volume_db", -1}, {"saida_l", 0}, {"saida_r", 1},
                      {"cadeia", cadeia_completa(99)}, {"mudo", false}}},
          {"clique", {{"trechos", Json::array({{{"inicio", 0}, {"bpm", 120}, {"tempos", 4}},
                                               Json::array({96000, 90.5, 3})})},
                      {"volume_db", -6}, {"canais", Json::array({2, 3})}}},
          {"buses", lista_de_buses},
          {"analise", Json::array({"__master", 2})},
          {"medidores_de_pasta", medidores}};
}

inline Json roteiro_de_exemplo() {
  Json musicas = Json::array();
  for (int m = 0; m < 4; ++m) {
    // Songs lie end to end: song 1 starts at 480000, where song 0 ends, and its two parts meet at
    // 720000.
    std::uint64_t inicio = 480000u * m;
    // The steps go through the four `depois` kinds, nada, pular, cruzar and parar, alternating
    // object and array forms. Their parts run 0, 1, 1, 0, so a part can be repeated or returned
    // to.
    musicas.push_back(
        {{"id", fmt::format("m{}", m)},
         {"inicio", inicio},
         {"fim", inicio + 480000},
         {"partes", Json::array({Json::array({inicio, inicio + 240000}),
                                 Json::array({inicio + 240000, inicio + 480000})})},
         {"passos", Json::array({{{"parte", 0}, {"depois", {{"tipo", "nada"}}}},
                                 Json::array({1, Json::array({"pular", inicio + 470000, 0})}),
                                 {{"parte", 1}, {"depois", {{"tipo", "cruzar"}, {"em", inicio + 400000},
                                                            {"para", 0}, {"quadros", 4800}}}},
                                 Json::array({0, {{"tipo", "parar"}, {"em", inicio + 1}}})})}});
  }
  return {{"musicas", musicas}};
}

}  // namespace qz::plano::teste
