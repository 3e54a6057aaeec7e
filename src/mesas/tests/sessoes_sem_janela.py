"""Mixer sessions through the real program without a window.

The loopback session (protocol word "teste", only with QZ_MESA_DE_TESTE=1) stands in for a
console: it reports its state on the page channel and echoes every write it queued.
"""
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.environ["QZ_RAIZ"], "tests", "peers"))
from casca_sem_janela import CascaSemJanela, canal  # noqa: E402

BINARIO = sys.argv.pop(1)


class Mensagens:
    """The messages of each channel, in order."""

    def __init__(self, q):
        self.q = q

    def de(self, n):
        return [m["mensagem"] for m in self.q.todas if m.get("canal") == n]

    def esperar(self, n, tipo, data=None):
        def casa(m):
            if m.get("canal") != n:
                return False
            msg = m["mensagem"]
            return msg.get("type") == tipo and (data is None or msg.get("data") == data)
        return self.q.esperar(casa)["mensagem"]


class SemConsole(unittest.TestCase):
    def test_protocolos_e_escritas_sem_sessao(self):
        with CascaSemJanela(BINARIO) as q:
            def erro(args):
                args = dict({"host": "127.0.0.1", "onEvent": canal(1)}, **args)
                r = q.chamar("mesa_abrir", args)
                self.assertIn("erro", r, r)
                return r["erro"]
            self.assertEqual(erro({"protocolo": "X32OSC"}), "protocolo de mesa desconhecido: X32OSC")
            self.assertEqual(erro({"protocolo": "teste"}), "protocolo de mesa desconhecido: teste")
            self.assertEqual(erro({"protocolo": "korva"}), "o driver KORVA ainda não funciona neste programa")
            self.assertEqual(erro({"protocolo": "uitext", "host": "::1"}), "endereço da mesa sem IPv4")
            casos = [
                ({"id": 9, "caminho": "entrada/1/strip/fader", "valor": [1]}, "recusada"),
                ({"id": 9, "caminho": "entrada/1/strip/Fader", "valor": 1}, "recusada"),
                ({"id": 9, "caminho": "entrada/1/strip/fader", "valor": -3.5}, "sem-conexao"),
                ({"id": 9, "caminho": "cena.chamar", "valor": {"numero": 3}}, "sem-conexao"),
            ]
            for args, esperado in casos:
                self.assertEqual(q.chamar("mesa_escrever", args), {"id": q._proximo_id - 1, "ok": esperado})
            for _ in range(2):
                self.assertIsNone(q.chamar("mesa_fechar", {"id": 9})["ok"])
            self.assertEqual(q.fechar(), 0)

    def test_host_com_nul_nao_abre_nada(self):
        # The system's readers stop at the NUL and would reach 127.0.0.1; no family may open it.
        with CascaSemJanela(BINARIO, env={"QZ_MESA_DE_TESTE": "1"}) as q:
            for protocolo in ("x32osc", "ucnet", "uitext", "teste"):
                for host in ("127.0.0.1\u0000x", "127.0.0.1\u0000", "\u0000127.0.0.1"):
                    r = q.chamar("mesa_abrir", {"protocolo": protocolo, "host": host, "onEvent": canal(1)})
                    self.assertEqual(r.get("erro"), "endereço da mesa inválido: o texto tem um byte nulo",
                                     (protocolo, host, r))
            self.assertFalse([m for m in q.todas if m.get("canal") == 1])
            # The other commands that take a console's address hold to the same rule.
            r = q.chamar("probe_mixer_identity", {"ip": "127.0.0.1\u0000x"})
            self.assertEqual(r["ok"]["firmwareVersion"], None, r)
            self.assertIsNone(q.chamar("invalidate_mixer_identity_cache", {"ip": "127.0.0.1\u0000x"})["ok"])
            r = q.chamar("nucleo_abrir", {"ip": "127.0.0.1\u0000x", "prazoMs": 100})
            self.assertIn("erro", r, r)
            self.assertEqual(q.fechar(), 0)


class ComSessaoDeTeste(unittest.TestCase):
    def test_ids_escritas_recarga_e_fechamento(self):
        with CascaSemJanela(BINARIO, env={"QZ_MESA_DE_TESTE": "1"}) as q:
            c = Mensagens(q)
            self.assertIn("erro", q.chamar("mesa_abrir", {"protocolo": "X32OSC", "host": "h", "onEvent": canal(1)}))
            # Failed opens take no id: the first session of the process is 1.
            a = q.chamar("mesa_abrir", {"protocolo": "teste", "host": "127.0.0.1", "onEvent": canal(1)})
            b = q.chamar("mesa_abrir", {"protocolo": "teste", "host": "127.0.0.2", "porta": 9,
                                        "modelo": "Outra", "onEvent": canal(2)}, janela="detalhe-1")
            self.assertEqual((a["ok"], b["ok"]), (1, 2))

            c.esperar(1, "Status", "ao-vivo")
            c.esperar(2, "Status", "ao-vivo")
            self.assertEqual([m["type"] for m in c.de(1)], ["Status", "Identidade", "Status"])
            self.assertEqual(c.de(1)[0], {"type": "Status", "data": "conectando"})
            identidade = c.de(2)[1]["data"]
            self.assertEqual(list(identidade), ["protocolo", "marca", "modelo", "idEstavel", "host", "experimental"])
            self.assertEqual(identidade["modelo"], "Outra")
            self.assertEqual(identidade["idEstavel"], "127.0.0.2:9")

            def escrever(id_, caminho, valor):
                return q.chamar("mesa_escrever", {"id": id_, "caminho": caminho, "valor": valor})["ok"]

            self.assertEqual(escrever(1, "entrada/1/strip/fader", -10), "ok")
            self.assertEqual(c.esperar(1, "Mudancas")["data"], [["entrada/1/strip/fader", -10.0]])
            self.assertEqual(escrever(1, "entrada/2/strip/fader", None), "ok")
            self.assertEqual(c.esperar(1, "Mudancas")["data"], [["entrada/2/strip/fader", None]])
            # The loopback console has no object parameters: the driver refuses, not the grammar.
            self.assertEqual(escrever(1, "rota/saida/5/fonte", {"fonte": "in.1"}), "recusada")
            self.assertEqual(escrever(1, "rota/saida/5/fonte", [1]), "recusada")

            # The main page reloads: its session closes, the other window's stays.
            q.carregar("main", "inicio")
            c.esperar(1, "Status", "desconectada")
            self.assertEqual(escrever(1, "entrada/1/strip/mute", True), "sem-conexao")
            self.assertEqual(escrever(2, "entrada/1/strip/mute", True), "ok")
            self.assertEqual(c.esperar(2, "Mudancas")["data"], [["entrada/1/strip/mute", True]])
            self.assertNotIn({"type": "Status", "data": "desconectada"}, c.de(2))

            # Closing twice answers null both times and closes the session once.
            for _ in range(2):
                self.assertIsNone(q.chamar("mesa_fechar", {"id": 2})["ok"])
            self.assertEqual(c.de(2).count({"type": "Status", "data": "desconectada"}), 1)

            # A session whose thread ended by itself stays registered and answers sem-conexao.
            d = q.chamar("mesa_abrir", {"protocolo": "teste", "host": "127.0.0.3", "onEvent": canal(3)})
            self.assertEqual(d["ok"], 3)
            self.assertEqual(escrever(3, "x/encerrar", True), "ok")
            c.esperar(3, "Status", "perdida")
            self.assertEqual(escrever(3, "entrada/1/strip/mute", True), "sem-conexao")
            self.assertIsNone(q.chamar("mesa_fechar", {"id": 3})["ok"])

            self.assertEqual(q.fechar(), 0)
            self.assertEqual(c.de(1).count({"type": "Status", "data": "desconectada"}), 1)
            self.assertNotIn({"type": "Status", "data": "desconectada"}, c.de(3))

    def test_escritas_rapidas_chegam_na_ordem(self):
        # The writes of one session reach its driver in the order the page sent them, however
        # quickly they come: the loopback session echoes each one as it takes it.
        with CascaSemJanela(BINARIO, env={"QZ_MESA_DE_TESTE": "1"}) as q:
            c = Mensagens(q)
            self.assertEqual(q.chamar("mesa_abrir", {"protocolo": "teste", "host": "127.0.0.1",
                                                     "onEvent": canal(1)})["ok"], 1)
            c.esperar(1, "Status", "ao-vivo")
            valores = list(range(-50, -10))
            ids = [q.pedir("mesa_escrever", {"id": 1, "caminho": "entrada/1/strip/fader", "valor": v})
                   for v in valores]
            for i in ids:
                self.assertEqual(q.esperar(lambda m, i=i: m.get("id") == i)["ok"], "ok")
            for _ in valores:
                c.esperar(1, "Mudancas")
            ecos = [m["data"][0][1] for m in c.de(1) if m["type"] == "Mudancas"]
            self.assertEqual(ecos, valores)
            self.assertEqual(q.fechar(), 0)


if __name__ == "__main__":
    unittest.main()
