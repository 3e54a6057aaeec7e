// The host-side VST3 objects as plug-ins call them.
#include <gtest/gtest.h>

#include <thread>

#include "estado.hpp"
#include "mensagem.hpp"
#include "parametros.hpp"

namespace qz::plugins {
namespace {

using namespace vst3;

// An identifier the handler does not implement.
constexpr Iid OUTRA_INTERFACE = fazer_iid(0xF040B4B3, 0xA36045EC, 0xABCDC045, 0xB4D5A2CC);

TEST(ObjetosVst, ConsultaAceitaSoFUnknownEAPropriaInterface) {
  auto m = ManipuladorDeEdicao::criar(std::make_shared<EdicoesPendentes>());
  void* p = nullptr;
  ASSERT_EQ(m->queryInterface(ptr(FUnknown_iid), &p), kResultOk);
  // The void pointer must hold the address of the IComponentHandler part, because a plug-in casts
  // it straight back without adjusting it.
  EXPECT_EQ(p, static_cast<IComponentHandler*>(m.get()));
  // release returns the references left: one from creation plus one from the query, minus this
  // one.
  EXPECT_EQ(m->release(), 1u);  // the query added one
  ASSERT_EQ(m->queryInterface(ptr(IComponentHandler_iid), &p), kResultOk);
  m->release();
  // A non-null value beforehand shows that a refused query writes null and does not just leave the
  // pointer alone.
  p = reinterpret_cast<void*>(1);
  EXPECT_EQ(m->queryInterface(ptr(OUTRA_INTERFACE), &p), kNoInterface);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(m->queryInterface(ptr(IBStream_iid), &p), kNoInterface);
  EXPECT_EQ(m->addRef(), 2u);
  EXPECT_EQ(m->release(), 1u);
}

TEST(ObjetosVst, HospedeiroCriaMensagensEListasSoComOParCerto) {
  auto h = HospedeiroVst::criar();
  char16 nome[128];
  // Filled with x so that the terminator, and the zero checked in the last position, have to come
  // from getName.
  std::fill_n(nome, 128, u'x');
  ASSERT_EQ(h->getName(nome), kResultOk);
  EXPECT_EQ(std::u16string(nome), u"DO Revera");
  EXPECT_EQ(nome[127], 0);

  auto iid = [](const Iid& i) { return const_cast<char*>(ptr(i)); };
  void* obj = reinterpret_cast<void*>(1);
  // The class and interface identifiers must name the same type. A mismatch is refused and also
  // clears obj, so a caller cannot go on with a stale pointer.
  EXPECT_EQ(h->createInstance(iid(IMessage_iid), iid(IAttributeList_iid), &obj), kNotImplemented);
  EXPECT_EQ(obj, nullptr);
  EXPECT_EQ(h->createInstance(nullptr, iid(IMessage_iid), &obj), kNotImplemented);
  // Without a place for the result the call is refused, and no object is created that nobody could
  // release.
  EXPECT_EQ(h->createInstance(iid(IMessage_iid), iid(IMessage_iid), nullptr), kNotImplemented);

  ASSERT_EQ(h->createInstance(iid(IMessage_iid), iid(IMessage_iid), &obj), kResultOk);
  auto* m = static_cast<IMessage*>(obj);
  // The identifier reads as an empty string before it is set and after it is set to null, so
  // plug-ins can compare it without a null check.
  EXPECT_STREQ(m->getMessageID(), "");
  m->setMessageID("ola");
  EXPECT_STREQ(m->getMessageID(), "ola");
  m->setMessageID(nullptr);
  EXPECT_STREQ(m->getMessageID(), "");
  ASSERT_NE(m->getAttributes(), nullptr);
  EXPECT_EQ(m->getAttributes()->setInt("k", 5), kResultOk);
  // createInstance hands over the one reference, so this release destroys the message.
  EXPECT_EQ(m->release(), 0u);

  ASSERT_EQ(h->createInstance(iid(IAttributeList_iid), iid(IAttributeList_iid), &obj), kResultOk);
  static_cast<IAttributeList*>(obj)->release();
}

// Points stay sorted by offset, and addPoint reports where the point landed. Offset 10 goes to
// index 0; offset 0 goes in front of it, also at index 0; the second 10 finds the old one at index
// 1 and replaces its value, so the count stays at 2.
TEST(ObjetosVst, FilaGuardaPontosEmOrdemETrocaOMesmoOffset) {
  auto f = FilaDoParametro::criar(7);
  std::int32_t i = -1;
  EXPECT_EQ(f->addPoint(10, 0.1, &i), kResultOk);
  EXPECT_EQ(i, 0);
  EXPECT_EQ(f->addPoint(0, 0.2, &i), kResultOk);
  EXPECT_EQ(i, 0);
  EXPECT_EQ(f->addPoint(10, 0.3, &i), kResultOk);
  EXPECT_EQ(i, 1);
  ASSERT_EQ(f->getPointCount(), 2);
  std::int32_t off = 0;
  double v = 0;
  EXPECT_EQ(f->getPoint(0, &off, &v), kResultOk);
  EXPECT_EQ(off, 0);
  EXPECT_EQ(v, 0.2);
  EXPECT_EQ(f->getPoint(1, &off, &v), kResultOk);
  EXPECT_EQ(off, 10);
  EXPECT_EQ(v, 0.3);
  // Both outputs are optional, but the index is still checked: 2 and -1 lie outside the two
  // points.
  EXPECT_EQ(f->getPoint(1, nullptr, nullptr), kResultOk);
  EXPECT_EQ(f->getPoint(2, &off, &v), kInvalidArgument);
  EXPECT_EQ(f->getPoint(-1, &off, &v), kInvalidArgument);
  EXPECT_EQ(f->getParameterId(), 7u);
}

// The queues outlive the block they were filled in: clearing resets the count, and the next block
// takes the same objects again.
TEST(ObjetosVst, MudancasReusamAsFilasDeUmBlocoParaOutro) {
  auto m = MudancasDeParametros::criar();
  std::int32_t i = -1;
  for (ParamID id : {1u, 2u, 3u}) {
    IParamValueQueue* q = m->addParameterData(&id, &i);
    ASSERT_NE(q, nullptr);
    q->addPoint(0, id / 10.0, nullptr);
  }
  EXPECT_EQ(m->getParameterCount(), 3);
  ParamID dois = 2;
  // Adding a parameter that is already present returns its existing queue and index.
  EXPECT_EQ(m->addParameterData(&dois, &i), m->getParameterData(1));
  EXPECT_EQ(i, 1);
  EXPECT_EQ(m->addParameterData(nullptr, &i), nullptr);

  IParamValueQueue* primeira = m->getParameterData(0);
  // After limpar the old queues cannot be reached through getParameterData, although the objects
  // still exist for reuse.
  m->limpar();
  EXPECT_EQ(m->getParameterCount(), 0);
  EXPECT_EQ(m->getParameterData(0), nullptr);
  ParamID nove = 9;
  IParamValueQueue* q = m->addParameterData(&nove, nullptr);
  // The first queue comes back under a new id and without its old points, so a pointer kept from
  // before limpar would now speak for parameter 9.
  EXPECT_EQ(q, primeira);
  EXPECT_EQ(q->getParameterId(), 9u);
  EXPECT_EQ(q->getPointCount(), 0);
  EXPECT_EQ(m->getParameterCount(), 1);
  EXPECT_EQ(m->getParameterData(1), nullptr);
  // Still the three queues of the first block: the fourth parameter needed no new one.
  EXPECT_EQ(m->filas_alocadas(), 3u);
}

// Edits travel from the handler into the shared EdicoesPendentes, and drenar moves them into the
// block's parameter changes. A drain that finds the lock taken leaves the list as it is for the
// next one.
TEST(ObjetosVst, EdicoesPendentesChegamNoBlocoSeguinteQuandoATravaEstaOcupada) {
  auto pendentes = std::make_shared<EdicoesPendentes>();
  auto h = ManipuladorDeEdicao::criar(pendentes);
  auto m = MudancasDeParametros::criar();
  EXPECT_EQ(h->beginEdit(4), kResultOk);
  h->performEdit(4, 0.1);
  h->performEdit(2, 0.5);
  h->performEdit(4, 0.7);  // one entry per parameter, its last value
  EXPECT_EQ(h->endEdit(4), kResultOk);
  // Counts the performEdit calls, not the entries: three calls leave two parameters pending.
  EXPECT_EQ(h->edicoes.load(), 3u);

  {
    // The drain runs on another thread because trying a standard non-recursive mutex that the same
    // thread holds is undefined. If drenar waited for the lock, the join would never return.
    std::unique_lock ocupada(pendentes->m);
    std::thread([&] { m->drenar(*pendentes); }).join();  // never waits
  }
  EXPECT_EQ(m->getParameterCount(), 0);

  m->drenar(*pendentes);
  // Parameters keep the order of their first edit, 4 before 2, even though 4 was edited again
  // last.
  ASSERT_EQ(m->getParameterCount(), 2);
  EXPECT_EQ(m->getParameterData(0)->getParameterId(), 4u);
  EXPECT_EQ(m->getParameterData(1)->getParameterId(), 2u);
  std::int32_t off = -1;
  double v = 0;
  // A drained edit becomes a single point at offset 0, the start of the block, with the last
  // value.
  ASSERT_EQ(m->getParameterData(0)->getPointCount(), 1);
  m->getParameterData(0)->getPoint(0, &off, &v);
  EXPECT_EQ(off, 0);
  EXPECT_EQ(v, 0.7);
  EXPECT_TRUE(pendentes->lista.empty());

  // Restart flags accumulate until they are taken: 8 | 1 = 9. The exchange reads and clears in one
  // step, so a request arriving in between is not lost.
  h->restartComponent(8);
  h->restartComponent(1);
  EXPECT_EQ(h->pedidos_de_reinicio.exchange(0), 9u);
}

TEST(ObjetosVst, FluxoDeEstadoLeEscreveEPosiciona) {
  auto f = FluxoDeEstado::criar();
  char buf[8] = {};
  std::int32_t n = -1;
  // A read of zero bytes succeeds even on an empty stream, while asking for bytes at the end gives
  // kResultFalse and a count of 0.
  EXPECT_EQ(f->read(buf, 0, &n), kResultOk);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(f->read(buf, 4, &n), kResultFalse);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(f->read(buf, -1, &n), kInvalidArgument);
  EXPECT_EQ(f->read(nullptr, 1, &n), kInvalidArgument);
  // A null buffer is accepted when no bytes are wanted, and the count pointer is optional.
  EXPECT_EQ(f->read(nullptr, 0, nullptr), kResultOk);

  std::int64_t pos = -1;
  // Seeking past the end is allowed and the gap is filled on writing: ten zero bytes, then "ab",
  // 12 bytes in all.
  EXPECT_EQ(f->seek(10, kIBSeekSet, &pos), kResultOk);
  EXPECT_EQ(pos, 10);
  char dois[2] = {'a', 'b'};
  EXPECT_EQ(f->write(dois, 2, &n), kResultOk);
  EXPECT_EQ(n, 2);
  EXPECT_EQ(f->conteudo(), std::string(10, '\0') + "ab");

  // 12 - 20 would be negative, so the seek is refused and the position stays at 12.
  EXPECT_EQ(f->seek(-20, kIBSeekCur, &pos), kInvalidArgument);
  EXPECT_EQ(f->tell(&pos), kResultOk);
  EXPECT_EQ(pos, 12);
  // Mode 3 is none of the three seek origins.
  EXPECT_EQ(f->seek(0, 3, nullptr), kInvalidArgument);
  EXPECT_EQ(f->seek(-2, kIBSeekEnd, &pos), kResultOk);
  EXPECT_EQ(pos, 10);
  // Eight bytes are asked for and two are left: a short read still returns kResultOk, so callers
  // must look at the count.
  EXPECT_EQ(f->read(buf, 8, &n), kResultOk);
  EXPECT_EQ(n, 2);
  EXPECT_EQ(std::string(buf, 2), "ab");
  EXPECT_EQ(f->tell(nullptr), kInvalidArgument);
  EXPECT_EQ(f->write(dois, -1, &n), kInvalidArgument);

  // A stream created with content starts at its beginning, ready to be read.
  auto g = FluxoDeEstado::criar(std::string("xyz"));
  EXPECT_EQ(g->read(buf, 3, &n), kResultOk);
  EXPECT_EQ(std::string(buf, 3), "xyz");
  g->voltar_ao_inicio();
  EXPECT_EQ(g->tell(&pos), kResultOk);
  EXPECT_EQ(pos, 0);
}

// A key holds one value of one type. A getter of another type fails without converting, and a set
// replaces the earlier value even when the type changes.
TEST(ObjetosVst, ListaDeAtributosGuardaUmValorPorChave) {
  auto l = ListaDeAtributos::criar();
  std::int64_t i = 0;
  double d = 0;
  EXPECT_EQ(l->setInt("k", 5), kResultOk);
  EXPECT_EQ(l->getFloat("k", &d), kResultFalse);
  EXPECT_EQ(l->getInt("k", &i), kResultOk);
  EXPECT_EQ(i, 5);
  EXPECT_EQ(l->setFloat("k", 2.5), kResultOk);
  EXPECT_EQ(l->getInt("k", &i), kResultFalse);
  EXPECT_EQ(l->getFloat("k", &d), kResultOk);
  EXPECT_EQ(d, 2.5);
  // A null key is an invalid argument when setting, but just "not found" when reading.
  EXPECT_EQ(l->setInt(nullptr, 1), kInvalidArgument);
  EXPECT_EQ(l->getInt(nullptr, &i), kResultFalse);
  EXPECT_EQ(l->getInt("k", nullptr), kResultFalse);
  EXPECT_EQ(l->getInt("nada", &i), kResultFalse);

  EXPECT_EQ(l->setString("t", nullptr), kInvalidArgument);
  EXPECT_EQ(l->setString(nullptr, nullptr), kInvalidArgument);
  EXPECT_EQ(l->setString("t", u"olá"), kResultOk);
  char16 buf[8];
  std::fill_n(buf, 8, u'x');
  // The size is in bytes and a char16 takes two. Two bytes hold nothing but the terminator, one
  // byte cannot hold even that, and six bytes cut "olá" to "ol" plus the terminator.
  EXPECT_EQ(l->getString("t", buf, 2), kResultOk);
  EXPECT_EQ(buf[0], 0);
  EXPECT_EQ(l->getString("t", buf, 1), kInvalidArgument);
  EXPECT_EQ(l->getString("t", buf, 6), kResultOk);
  EXPECT_EQ(std::u16string(buf), u"ol");
  EXPECT_EQ(l->getString("t", buf, sizeof buf), kResultOk);
  EXPECT_EQ(std::u16string(buf), u"olá");
  EXPECT_EQ(l->getString("k", buf, sizeof buf), kResultFalse);

  const void* dados = nullptr;
  std::uint32_t tam = 9;
  EXPECT_EQ(l->setBinary("b", "\x01\x02\x03", 3), kResultOk);
  EXPECT_EQ(l->getBinary("b", &dados, &tam), kResultOk);
  EXPECT_EQ(tam, 3u);
  EXPECT_EQ(std::memcmp(dados, "\x01\x02\x03", 3), 0);
  EXPECT_EQ(l->getBinary("b", nullptr, &tam), kInvalidArgument);
  EXPECT_EQ(l->getBinary("k", &dados, &tam), kResultFalse);
  // Null data is stored as an empty block, whatever length was given with it.
  EXPECT_EQ(l->setBinary("b", nullptr, 10), kResultOk);
  EXPECT_EQ(l->getBinary("b", &dados, &tam), kResultOk);
  EXPECT_EQ(tam, 0u);

  // Two identifiers that differ only in invalid bytes meet under one key.
  EXPECT_EQ(l->setInt("a\xff", 1), kResultOk);
  EXPECT_EQ(l->getInt("a\xfe", &i), kResultOk);
  EXPECT_EQ(i, 1);
}

}  // namespace
}  // namespace qz::plugins
