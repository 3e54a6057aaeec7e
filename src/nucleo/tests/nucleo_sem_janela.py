"""Link connections through the real program without a window, against the simulated console.

Test runs (QZ_NUCLEO_DE_TESTE=1) register a connection over a local TCP stream to the
simulated console with `nucleo_teste_ligar`; the session's events come back on its channel.
"""
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.environ["QZ_RAIZ"], "tests", "peers"))
from casca_sem_janela import CascaSemJanela, canal, ate_que as esperar  # noqa: E402
from console_nucleo import MesaSimulada, ServidorDeFluxo  # noqa: E402

BINARIO = sys.argv.pop(1)
NAO_ACHADA = "connection not found for the given id: %d"


def eventos(q, n, chave):
    try:  # takes in what the program wrote so far
        q.esperar(lambda m: False, prazo=0.05)
    except TimeoutError:
        pass
    return [m["mensagem"]["data"][chave] for m in q.todas
            if m.get("canal") == n and m["mensagem"].get("type") == "Teste" and chave in m["mensagem"]["data"]]


class SemConexao(unittest.TestCase):
    def test_contagem_e_ids_desconhecidos(self):
        with CascaSemJanela(BINARIO) as q:
            self.assertEqual(q.chamar("nucleo_conexoes_vivas")["ok"], {"total": 0, "janela": 0})
            casos = [
                ("nucleo_escrever", {"id": 5, "caminho": "entrada/1/strip/fader", "valor": 0}, "ok", "sem-conexao"),
                ("nucleo_tabela", {"id": 5}, "erro", NAO_ACHADA % 5),
                ("nucleo_bomba", {"id": 5, "leituras": [], "entregaMs": 0, "limiteMs": 0}, "erro", NAO_ACHADA % 5),
                ("nucleo_presenca", {"id": 5, "segundoPlano": True}, "erro", NAO_ACHADA % 5),
                ("nucleo_bomba_parar", {"id": 5}, "ok", None),
                ("pref_m3", {"id": 5, "c": "aux/1/strip/fader", "v": 1}, "ok", False),
                ("pref_m4", {"id": 5}, "ok", None),
            ]
            for cmd, args, chave, valor in casos:
                r = q.chamar(cmd, args)
                self.assertEqual(r.get(chave, "ausente"), valor, (cmd, r))
            # Without the test variable the test command does not exist.
            r = q.chamar("nucleo_teste_ligar", {"porta": 1, "canal": canal(1)})
            self.assertEqual(r["erro"], "Command nucleo_teste_ligar not found")
            self.assertEqual(q.fechar(), 0)


class ComConsoleSimulada(unittest.TestCase):
    def setUp(self):
        self.mesa = MesaSimulada(tamanho=6147)
        self.servidor = ServidorDeFluxo(self.mesa)

    def tearDown(self):
        self.servidor.fechar()

    def escritas_de(self, valor):
        return [e for e in list(self.mesa.escritas) if e[1] == valor]

    def test_escrita_chega_a_mesa_e_o_eco_confirma(self):
        with CascaSemJanela(BINARIO, env={"QZ_NUCLEO_DE_TESTE": "1"}) as q:
            r = q.chamar("nucleo_teste_ligar", {"porta": self.servidor.porta, "canais": 32, "significado": True,
                                                "canal": canal(1)})
            self.assertIn("ok", r, r)
            conexao = r["ok"]
            self.assertEqual(q.chamar("nucleo_conexoes_vivas")["ok"], {"total": 1, "janela": 1})
            self.assertEqual(q.chamar("nucleo_conexoes_vivas", janela="outra")["ok"], {"total": 1, "janela": 0})
            self.assertEqual(q.chamar("nucleo_tabela", {"id": conexao})["ok"], False)  # meaning mode
            self.assertIsNone(q.chamar("nucleo_presenca", {"id": conexao})["ok"])

            # -3.5 dB on the fader of input 1 is the native value 1165.
            r = q.chamar("nucleo_escrever", {"id": conexao, "caminho": "entrada/1/strip/fader", "valor": -3.5})
            self.assertEqual(r["ok"], "ok")
            self.assertTrue(esperar(lambda: self.escritas_de(1165)), self.mesa.escritas[-5:])
            id_nativo = self.escritas_de(1165)[0][0]
            self.assertEqual(self.mesa.valor(id_nativo), 1165)
            # The echo confirms it: it is not reported unconfirmed (that comes 750 ms after the
            # first send at the latest) and is not sent a third time.
            time.sleep(1.5)
            self.assertEqual([e for e in eventos(q, 1, "NaoConfirmada") if e[0] == id_nativo], [])
            self.assertLess(len(self.escritas_de(1165)), 3)

            # A console that stops echoing: three sends, then the page's record of it.
            self.mesa.eco = "nenhum"
            r = q.chamar("nucleo_escrever", {"id": conexao, "caminho": "entrada/1/strip/fader", "valor": -4.5})
            self.assertEqual(r["ok"], "ok")
            self.assertTrue(esperar(lambda: [id_nativo, 1155] in eventos(q, 1, "NaoConfirmada")))
            self.assertEqual(len(self.escritas_de(1155)), 3)

            # A reload of the page closes its connections.
            q.carregar("main", "inicio")
            self.assertTrue(esperar(lambda: q.chamar("nucleo_conexoes_vivas")["ok"]["total"] == 0))
            self.assertEqual(q.chamar("nucleo_escrever", {"id": conexao, "caminho": "entrada/1/strip/fader",
                                                          "valor": 0})["ok"], "sem-conexao")
            self.assertEqual(q.fechar(), 0)

    def test_tabela_inteira(self):
        for i in range(0, 6147, 7):
            self.mesa.tabela[i] = i % 1000
        with CascaSemJanela(BINARIO, env={"QZ_NUCLEO_DE_TESTE": "1"}) as q:
            r = q.chamar("nucleo_teste_ligar", {"porta": self.servidor.porta, "canais": 32, "tabela": True,
                                                "canal": canal(2)})
            conexao = r["ok"]
            # The open read the whole table once; the page asks again.
            self.assertTrue(esperar(lambda: len(eventos(q, 2, "Tabela")) == 1, 60))
            self.assertEqual(q.chamar("nucleo_tabela", {"id": conexao})["ok"], True)
            self.assertTrue(esperar(lambda: len(eventos(q, 2, "Tabela")) == 2, 60))
            ids, _, sem_resposta = eventos(q, 2, "Tabela")[1]
            self.assertEqual((ids, sem_resposta), (6147, 0))
            lidos = {i for pedido in self.mesa.pedidos_de_leitura for i in pedido}
            self.assertTrue(set(range(6147)) <= lidos)
            self.assertEqual(q.fechar(), 0)


if __name__ == "__main__":
    unittest.main()
