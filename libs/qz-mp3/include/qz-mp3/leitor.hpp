#pragma once
// MP3 reading in blocks over a whole file held in memory (the caller keeps the bytes): the
// frames are indexed once, then each request for n mono samples from a position decodes only
// the frames it needs. A read that goes on where the last one stopped decodes forward; a read
// elsewhere restarts the decoder a few frames earlier, so that the bit reservoir and the IMDCT
// overlap of the wanted frame are what a run from the start gives. Stereo files give the
// channel average. The encoder delay and padding a LAME header states are cut, as the program's
// native reader does.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "qz-mp3/quadro.hpp"

namespace qz::mp3 {

// The largest file the reader takes, as the native reader of the demo multitracks.
inline constexpr std::size_t MAIOR_ARQUIVO = 256u << 20;
// Decoder delay the native reader adds to the encoder delay of a LAME header.
inline constexpr std::uint32_t ATRASO_DO_DECODIFICADOR = 529;

enum class Abertura { ok, nao_e_mp3, grande_demais };

class LeitorEmBlocos {
 public:
  // Indexes the file. The bytes must outlive the reader (or the next abrir).
  Abertura abrir(const std::uint8_t* bytes, std::size_t n);
  // Writes n samples from playable position p; samples that do not exist are 0.
  void ler(std::uint64_t p, float* saida, std::size_t n);

  std::uint64_t total() const { return total_; }  // playable samples
  std::uint32_t taxa() const { return taxa_; }
  std::uint64_t atraso() const { return atraso_; }
  std::size_t quadros_mp3() const { return inicios_.empty() ? 0 : inicios_.size() - 1; }
  std::uint32_t reinicios() const { return reinicios_; }  // decoder restarts made by seeks
  const Decodificador& decodificador() const { return decodificador_; }
  // Frame k's samples (mono), decoding what it must; for tests.
  const float* quadro(std::size_t k);

 private:
  void ir_para(std::size_t k);
  std::size_t inicio_do_pre_rolo(std::size_t k) const;
  void decodificar(std::size_t k);

  const std::uint8_t* bytes_ = nullptr;
  std::vector<std::uint32_t> inicios_;  // byte offset of every audio frame, plus the end
  std::uint64_t atraso_ = 0, total_ = 0;
  std::uint32_t taxa_ = 0, por_quadro_ = 0;
  std::uint32_t reinicios_ = 0;
  Decodificador decodificador_;
  float pcm_[AMOSTRAS_MAX] = {};
  std::size_t atual_ = SIZE_MAX;   // frame whose samples pcm_ holds
  std::size_t proximo_ = 0;        // frame the decoder takes next
};

}  // namespace qz::mp3
