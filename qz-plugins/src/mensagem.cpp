/*
 * Gives plug-ins the host objects they ask for: HospedeiroVst makes attribute lists and messages
 * on request, and a message carries its own list. Setters build a variant and pass it to guardar,
 * while getters look it up by key and by stored type. The map is touched only with the list's
 * mutex held.
 */
#include "mensagem.hpp"

#include <algorithm>
#include <cstring>

#include "qz-comum/utf8.hpp"

namespace qz::plugins {

using namespace vst3;

std::string chave_do_atributo(const char* id) { return utf8::decodificar_com_perdas(id); }

// An id has one value whatever its type: setInt then setFloat under the same id leaves the double,
// and getInt then answers kResultFalse.
tresult ListaDeAtributos::guardar(AttrID id, ValorDeAtributo valor) {
  if (!id) return kInvalidArgument;
  std::lock_guard l(m_);
  mapa_.insert_or_assign(chave_do_atributo(id), std::move(valor));
  return kResultOk;
}

tresult ListaDeAtributos::setInt(AttrID id, std::int64_t valor) noexcept { return guardar(id, valor); }
tresult ListaDeAtributos::setFloat(AttrID id, double valor) noexcept { return guardar(id, valor); }

tresult ListaDeAtributos::setString(AttrID id, const char16* texto) noexcept {
  if (!texto) return kInvalidArgument;
  std::size_t n = 0;
  while (texto[n] != 0) ++n;
  return guardar(id, std::u16string(texto, n));
}

tresult ListaDeAtributos::setBinary(AttrID id, const void* dados, std::uint32_t tamanho) noexcept {
  Binario b;
  if (dados) b.bytes.assign(static_cast<const char*>(dados), tamanho);
  return guardar(id, std::move(b));
}

// A missing key and a value of another type both give nullptr. The pointer leads into the map, so
// use it before the lock goes.
template <class T>
const T* ListaDeAtributos::achar(AttrID id) {
  auto it = mapa_.find(chave_do_atributo(id));
  return it == mapa_.end() ? nullptr : std::get_if<T>(&it->second);
}

template <class T>
tresult ListaDeAtributos::copiar(AttrID id, T* saida) {
  if (!id || !saida) return kResultFalse;
  std::lock_guard l(m_);
  const T* v = achar<T>(id);
  if (!v) return kResultFalse;
  *saida = *v;
  return kResultOk;
}

tresult ListaDeAtributos::getInt(AttrID id, std::int64_t* valor) noexcept { return copiar(id, valor); }
tresult ListaDeAtributos::getFloat(AttrID id, double* valor) noexcept { return copiar(id, valor); }

tresult ListaDeAtributos::getString(AttrID id, char16* texto, std::uint32_t bytes) noexcept {
  if (!id) return kResultFalse;
  std::lock_guard l(m_);
  const auto* v = achar<std::u16string>(id);
  if (!v) return kResultFalse;
  if (!texto || bytes <= 1) return kInvalidArgument;
  // The size counts bytes, and one unit is kept for the terminator: 10 bytes give 10 / 2 - 1 = 4
  // characters, and a longer text is cut there.
  const std::size_t n = std::min<std::size_t>(bytes / 2 - 1, v->size());
  std::copy_n(v->data(), n, texto);
  texto[n] = 0;
  return kResultOk;
}

// The bytes are lent, not copied: the pointer holds until the id is set again or the list is
// destroyed.
tresult ListaDeAtributos::getBinary(AttrID id, const void** dados, std::uint32_t* tamanho) noexcept {
  if (!id || !dados || !tamanho) return kInvalidArgument;
  std::lock_guard l(m_);
  const auto* v = achar<Binario>(id);
  if (!v) return kResultFalse;
  *dados = v->bytes.data();
  *tamanho = static_cast<std::uint32_t>(v->bytes.size());
  return kResultOk;
}

FIDString MensagemVst::getMessageID() noexcept {
  std::lock_guard l(m_);
  return id_.c_str();
}

void MensagemVst::setMessageID(FIDString id) noexcept {
  std::lock_guard l(m_);
  id_ = id ? std::string(id) : std::string();
}

tresult HospedeiroVst::getName(char16* nome) noexcept {
  if (!nome) return kInvalidArgument;
  static constexpr char16 kNome[] = u"DO Revera";
  // The caller's buffer must have room for 128 characters; filling it first also supplies the
  // terminator that the copy leaves out.
  std::fill_n(nome, 128, char16{0});
  std::copy_n(kNome, sizeof(kNome) / sizeof(char16) - 1, nome);
  return kResultOk;
}

tresult HospedeiroVst::createInstance(char* cid, char* iid, void** obj) noexcept {
  if (!obj) return kNotImplemented;
  *obj = nullptr;
  if (!cid || !iid) return kNotImplemented;
  // soltar hands the new object's single reference to the caller, who has to release it.
  if (mesmo_iid(cid, IAttributeList_iid) && mesmo_iid(iid, IAttributeList_iid)) {
    *obj = static_cast<IAttributeList*>(ListaDeAtributos::criar().soltar());
    return kResultOk;
  }
  if (mesmo_iid(cid, IMessage_iid) && mesmo_iid(iid, IMessage_iid)) {
    *obj = static_cast<IMessage*>(MensagemVst::criar().soltar());
    return kResultOk;
  }
  return kNotImplemented;
}

}  // namespace qz::plugins
