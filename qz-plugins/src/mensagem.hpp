#pragma once
// The host application that plug-ins are initialised with, and the messages and attribute
// lists it creates for them.
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <variant>

#include "objeto.hpp"

namespace qz::plugins {

struct Binario {
  std::string bytes;
};
using ValorDeAtributo = std::variant<std::int64_t, double, std::u16string, Binario>;

class ListaDeAtributos final
    : public ObjetoVst<ListaDeAtributos, vst3::IAttributeList, vst3::IAttributeList_iid> {
 public:
  vst3::tresult setInt(AttrID id, std::int64_t valor) noexcept override;
  vst3::tresult getInt(AttrID id, std::int64_t* valor) noexcept override;
  vst3::tresult setFloat(AttrID id, double valor) noexcept override;
  vst3::tresult getFloat(AttrID id, double* valor) noexcept override;
  vst3::tresult setString(AttrID id, const vst3::char16* texto) noexcept override;
  vst3::tresult getString(AttrID id, vst3::char16* texto, std::uint32_t bytes) noexcept override;
  vst3::tresult setBinary(AttrID id, const void* dados, std::uint32_t tamanho) noexcept override;
  vst3::tresult getBinary(AttrID id, const void** dados, std::uint32_t* tamanho) noexcept override;

 private:
  vst3::tresult guardar(AttrID id, ValorDeAtributo valor);
  // The value under the identifier's key when it holds that variant; m_ is held.
  template <class T>
  const T* achar(AttrID id);
  template <class T>
  vst3::tresult copiar(AttrID id, T* saida);

  std::mutex m_;
  std::unordered_map<std::string, ValorDeAtributo> mapa_;
};

class MensagemVst final : public ObjetoVst<MensagemVst, vst3::IMessage, vst3::IMessage_iid> {
 public:
  MensagemVst() : atributos_(ListaDeAtributos::criar()) {}

  vst3::FIDString getMessageID() noexcept override;
  void setMessageID(vst3::FIDString id) noexcept override;
  vst3::IAttributeList* getAttributes() noexcept override { return atributos_.get(); }

 private:
  Ref<ListaDeAtributos> atributos_;
  std::mutex m_;
  std::string id_;  // kept NUL-terminated by std::string
};

class HospedeiroVst final
    : public ObjetoVst<HospedeiroVst, vst3::IHostApplication, vst3::IHostApplication_iid> {
 public:
  vst3::tresult getName(vst3::char16* nome) noexcept override;
  vst3::tresult createInstance(char* cid, char* iid, void** obj) noexcept override;
};

// The attribute key of an identifier: its bytes up to the NUL, as lossy UTF-8.
std::string chave_do_atributo(const char* id);

}  // namespace qz::plugins
