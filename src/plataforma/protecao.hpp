#pragma once
// Per-user data protection: wraps a small secret so that only the same user on the same
// machine can unwrap it. The system backend keeps its wrapping key in the Secret Service when
// one runs, else in a key file that only the user may read; a virtual backend with a settable
// identity serves the tests.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "plataforma/barramento.hpp"
#include "qz-comum/cripto.hpp"
#include "qz-comum/resultado.hpp"

namespace qz::plataforma {

class ProtecaoDeDados {
 public:
  virtual ~ProtecaoDeDados() = default;
  // The wrapped form; an error when the protection cannot be used now.
  virtual Resultado<std::string> embrulhar(cripto::Vista dados) = 0;
  // The bytes; nothing when the text was not wrapped by this user on this machine (or not
  // wrapped at all); an error when the protection that wrapped it cannot be reached now, so
  // that the caller keeps what it has.
  virtual Resultado<std::optional<cripto::Bytes>> desembrulhar(std::string_view embrulhado) = 0;
  // Whether this user's wrapping key exists here (something was wrapped before).
  virtual Resultado<bool> ja_embrulhou() = 0;
};

// The system's: Secret Service (libsecret) when it runs, else a 0600 key file in `pasta_da_chave`.
class ProtecaoDoSistema final : public ProtecaoDeDados {
 public:
  explicit ProtecaoDoSistema(std::filesystem::path pasta_da_chave);
  Resultado<std::string> embrulhar(cripto::Vista dados) override;
  Resultado<std::optional<cripto::Bytes>> desembrulhar(std::string_view embrulhado) override;
  Resultado<bool> ja_embrulhou() override;

  // Whether a Secret Service owns its name on the session bus (false without a session bus); an
  // error when the bus does not answer in time.
  static Resultado<bool> servico_de_segredos_rodando();

 private:
  std::filesystem::path arquivo_da_chave() const;
  std::filesystem::path pasta_;
};

// Tests: the identity stands for user and machine; `disponivel` false behaves as a protection
// service that cannot be reached.
class ProtecaoVirtual final : public ProtecaoDeDados {
 public:
  Resultado<std::string> embrulhar(cripto::Vista dados) override;
  Resultado<std::optional<cripto::Bytes>> desembrulhar(std::string_view embrulhado) override;
  Resultado<bool> ja_embrulhou() override;

  std::string identidade = "usuario@maquina";
  bool disponivel = true;
  std::set<std::string> identidades_que_embrulharam;
};

// The process's protection: the system's (keyed under the local application-data folder)
// unless a test installed another.
Resultado<ProtecaoDeDados*> protecao_atual();
void instalar_protecao(ProtecaoDeDados* p);  // nullptr: the system's

// The system's limits: connecting to the session bus and each question to it; and the whole of
// one wrap, unwrap or check, every wait on the bus and the Secret Service included. A service
// that owns its name and never replies then costs a few seconds, not the library's time-outs
// one after another (a keyring still locked past that answers the time-out; nothing is replaced).
inline constexpr std::chrono::milliseconds PRAZO_DO_BARRAMENTO = plataforma::PRAZO;
inline constexpr std::chrono::milliseconds PRAZO_DO_SERVICO_DE_SEGREDOS{5000};
// Tests: shorter limits (nothing restores them but another call).
void definir_prazos_para_teste(std::chrono::milliseconds barramento, std::chrono::milliseconds servico);

}  // namespace qz::plataforma
