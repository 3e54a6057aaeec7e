// What the device list reads of a PipeWire session's dump: the node behind a PCM, its channels
// and the graph's rate and longest period, on dumps shaped as `pw-dump` writes them.
#include <gtest/gtest.h>

#include "../src/servidor_de_som.hpp"

namespace qz::motor {
namespace {

// Settings, the default metadata (one value as JSON, one as JSON text), and three nodes: one
// with a negotiated format, one with only its offered formats, one with only its properties.
std::string dump(const std::string& forcada = "0") {
  return R"([
  {"id": 30, "type": "PipeWire:Interface:Metadata", "props": {"metadata.name": "settings"},
   "metadata": [{"subject": 0, "key": "clock.rate", "type": "", "value": 48000},
                {"subject": 0, "key": "clock.quantum", "type": "", "value": 1024},
                {"subject": 0, "key": "clock.max-quantum", "type": "", "value": 2048},
                {"subject": 0, "key": "clock.force-quantum", "type": "", "value": 4096},
                {"subject": 0, "key": "clock.force-rate", "type": "", "value": )" +
         forcada + R"(}]},
  {"id": 34, "type": "PipeWire:Interface:Metadata", "props": {"metadata.name": "default"},
   "metadata": [{"subject": 0, "key": "default.audio.sink", "type": "Spa:String:JSON", "value": {"name": "alto"}},
                {"subject": 0, "key": "default.audio.source", "type": "Spa:String:JSON",
                 "value": "{\"name\": \"mesa\"}"}]},
  {"id": 40, "type": "PipeWire:Interface:Node", "info": {"props": {"node.name": "mesa", "audio.channels": 2},
   "params": {"EnumFormat": [{"channels": 18}], "Format": [{"channels": 32}]}}},
  {"id": 41, "type": "PipeWire:Interface:Node", "info": {"props": {"node.name": "alto"},
   "params": {"EnumFormat": [{"mediaType": "audio", "channels": 6}], "Format": []}}},
  {"id": 42, "type": "PipeWire:Interface:Node", "info": {"props": {"node.name": "usb", "audio.channels": "10"},
   "params": {}}},
  {"id": 43, "type": "PipeWire:Interface:Node", "info": {"props": {"node.name": "mudo"}}}
])";
}

TEST(ServidorDeSom, LeONoPorTrasDoPcmEOGrafo) {
  struct Caso {
    Sentido sentido;
    std::string alvo;
    std::string forcada;
    std::uint16_t canais;
    std::uint32_t taxa;
  };
  for (const Caso& c : {Caso{Sentido::captura, "", "0", 32, 48000}, Caso{Sentido::saida, "", "0", 6, 48000},
                        Caso{Sentido::captura, "usb", "96000", 10, 96000}, Caso{Sentido::saida, "mudo", "0", 0, 48000},
                        Caso{Sentido::captura, "falta", "0", 0, 48000}}) {
    const auto no = ler_dump_do_servidor(dump(c.forcada), c.sentido, c.alvo);
    ASSERT_TRUE(no) << c.alvo;
    EXPECT_EQ(no->canais, c.canais) << c.alvo << ": the negotiated format, else the offered, else its properties";
    EXPECT_EQ(no->taxa, c.taxa) << c.alvo << ": a forced rate first";
    EXPECT_EQ(no->maior_periodo, 4096u) << "the largest of the quantum settings";
  }
}

TEST(ServidorDeSom, SemSessaoNadaDiz) {
  for (const char* texto : {"", "[]", "{}", "not json", R"([{"props": {"metadata.name": "settings"}}])"})
    EXPECT_FALSE(ler_dump_do_servidor(texto, Sentido::captura, "")) << texto;
}

}  // namespace
}  // namespace qz::motor
