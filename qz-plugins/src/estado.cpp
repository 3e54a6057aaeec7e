/*
 * A growable byte buffer with a single cursor that reads, writes and seeks all move, each under
 * the mutex. After writing, the cursor stands behind the new bytes, so voltar_ao_inicio or a seek
 * must come before they can be read back.
 */
#include "estado.hpp"

#include <algorithm>
#include <cstring>

namespace qz::plugins {

using namespace vst3;

tresult FluxoDeEstado::read(void* buffer, std::int32_t n, std::int32_t* lidos) noexcept {
  std::lock_guard l(m_);
  if (n < 0 || (!buffer && n != 0)) return kInvalidArgument;
  // The cursor may lie past the end, where the unsigned subtraction would wrap. With 10 bytes and
  // the cursor at 8, asking for 4 gives 2 and kResultOk; the next call gives 0 and kResultFalse.
  const std::uint64_t disponivel = cursor_ < bytes_.size() ? bytes_.size() - cursor_ : 0;
  const std::uint64_t k = std::min<std::uint64_t>(static_cast<std::uint64_t>(n), disponivel);
  if (k > 0) std::memcpy(buffer, bytes_.data() + cursor_, k);
  cursor_ += k;
  if (lidos) *lidos = static_cast<std::int32_t>(k);
  return (n > 0 && k == 0) ? kResultFalse : kResultOk;
}

tresult FluxoDeEstado::write(void* buffer, std::int32_t n, std::int32_t* escritos) noexcept {
  std::lock_guard l(m_);
  if (n < 0 || (!buffer && n != 0)) return kInvalidArgument;
  const std::uint64_t fim = cursor_ + static_cast<std::uint64_t>(n);
  // Grows but never truncates; a gap is filled with zeros: 4 bytes, cursor at 10, writing 2 gives
  // 12.
  if (fim > bytes_.size()) bytes_.resize(fim, '\0');
  if (n > 0) std::memcpy(bytes_.data() + cursor_, buffer, static_cast<std::size_t>(n));
  cursor_ = fim;
  if (escritos) *escritos = n;
  return kResultOk;
}

tresult FluxoDeEstado::seek(std::int64_t pos, std::int32_t modo, std::int64_t* resultado) noexcept {
  std::lock_guard l(m_);
  std::int64_t base;
  switch (modo) {
    case kIBSeekSet: base = 0; break;
    case kIBSeekCur: base = static_cast<std::int64_t>(cursor_); break;
    case kIBSeekEnd: base = static_cast<std::int64_t>(bytes_.size()); break;
    default: return kInvalidArgument;
  }
  std::int64_t alvo;
  // Overflow or a negative target leaves the cursor where it was.
  if (__builtin_add_overflow(base, pos, &alvo) || alvo < 0) return kInvalidArgument;
  cursor_ = static_cast<std::uint64_t>(alvo);
  if (resultado) *resultado = alvo;
  return kResultOk;
}

tresult FluxoDeEstado::tell(std::int64_t* pos) noexcept {
  if (!pos) return kInvalidArgument;
  std::lock_guard l(m_);
  *pos = static_cast<std::int64_t>(cursor_);
  return kResultOk;
}

void FluxoDeEstado::voltar_ao_inicio() {
  std::lock_guard l(m_);
  cursor_ = 0;
}

std::string FluxoDeEstado::conteudo() {
  std::lock_guard l(m_);
  return bytes_;
}

}  // namespace qz::plugins
