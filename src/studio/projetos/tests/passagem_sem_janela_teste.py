"""The soundcheck diary through the real program without a window: read, write and delete of
"passagem.json" in the application data, the checks on every read and write, and the file's
stored form."""
import json
import os
import shutil
import sys
import unittest

sys.path.insert(0, os.path.join(os.environ["QZ_RAIZ"], "tests", "peers"))
from casca_sem_janela import CascaSemJanela  # noqa: E402

BINARIO = sys.argv.pop(1)


def diario(**mudancas):
    d = {"versao": 1, "mesa": "mu:0011223344", "modelo": "PXQ32CH", "criado": 1765843200000,
         "pares": [{"trilha": 3, "anterior": True, "deixado": False}, {"trilha": 5, "anterior": False, "deixado": True}]}
    d.update(mudancas)
    return d


def conteudo(caminho):
    with open(caminho, "rb") as f:
        return f.read()


def pares(*trilhas):
    return [{"trilha": t, "anterior": False, "deixado": False} for t in trilhas]


class Diario(unittest.TestCase):
    def setUp(self):
        self.q = CascaSemJanela(BINARIO)
        self.arquivo = os.path.join(self.q.pasta, "config", "com.dunmere.velmo16controller", "studio", "passagem.json")

    def tearDown(self):
        self.assertEqual(self.q.fechar(), 0)
        self.q.__exit__(None, None, None)

    def gravar(self, d):
        return self.q.chamar("studio_passagem_gravar_diario", {"diarioNovo": d})

    def ler(self):
        return self.q.chamar("studio_passagem_diario")

    def test_gravar_ler_apagar(self):
        self.assertEqual(self.ler(), {"id": 1, "ok": None})
        self.assertIsNone(self.q.chamar("studio_passagem_apagar_diario")["ok"])

        d = diario()
        d_com_extra = dict(d, extra="fica de fora")
        self.assertIsNone(self.gravar(d_com_extra)["ok"])
        texto = conteudo(self.arquivo).decode("utf-8")
        esperado = json.dumps(d, indent=2, ensure_ascii=False)
        self.assertEqual(texto, esperado)
        self.assertFalse(texto.endswith("\n"))
        r = self.ler()["ok"]
        self.assertEqual(r, d)
        self.assertEqual(list(r), ["versao", "mesa", "modelo", "criado", "pares"])
        self.assertEqual(list(r["pares"][0]), ["trilha", "anterior", "deixado"])
        # The array form of both records.
        self.assertIsNone(self.gravar([1, "mu:x", "M", 7, [[64, True, True]]])["ok"])
        self.assertEqual(self.ler()["ok"], diario(mesa="mu:x", modelo="M", criado=7,
                                                  pares=[{"trilha": 64, "anterior": True, "deixado": True}]))

        self.assertIsNone(self.q.chamar("studio_passagem_apagar_diario")["ok"])
        self.assertFalse(os.path.exists(self.arquivo))
        self.assertEqual(self.ler()["ok"], None)

    def test_regras(self):
        casos = [
            (diario(versao=2, pares=[]), "Diário de outra versão do app."),
            (diario(mesa="mu:"), "Diário sem a identidade da mesa."),
            (diario(mesa="xu:12345"), "Diário sem a identidade da mesa."),
            (diario(mesa="mu:" + "a" * 78), "Diário sem a identidade da mesa."),
            (diario(mesa="mu:1"), None),
            (diario(mesa="mu:" + "a" * 77), None),
            (diario(modelo="   "), "Diário sem o modelo da mesa."),
            (diario(modelo="\u2003\u00a0"), "Diário sem o modelo da mesa."),
            (diario(modelo="ç" * 40 + "a"), "Diário sem o modelo da mesa."),
            (diario(modelo="ç" * 40), None),
            (diario(pares=[]), "Diário sem canais ou com canais demais."),
            (diario(pares=pares(*range(1, 65))), None),
            (diario(pares=pares(*range(1, 65), 1)), "Diário sem canais ou com canais demais."),
            (diario(pares=pares(3, 70, 3)), "Vaga 70 fora da mesa."),
            (diario(pares=pares(3, 5, 3)), "Vaga 3 repetida."),
            (diario(pares=pares(0)), "Vaga 0 fora da mesa."),
        ]
        self.assertIsNone(self.gravar(diario())["ok"])
        guardado = conteudo(self.arquivo)
        for d, texto in casos:
            r = self.gravar(d)
            if texto is None:
                self.assertIn("ok", r, d)
                self.assertEqual(self.ler()["ok"], d)
                guardado = conteudo(self.arquivo)
            else:
                self.assertEqual(r.get("erro"), texto, d)
                self.assertEqual(conteudo(self.arquivo), guardado)
            # The same rules hold for a diary found on disk.
            with open(self.arquivo, "w", encoding="utf-8") as f:
                json.dump(d, f)
            r = self.ler()
            self.assertEqual(r.get("erro", r.get("ok")), texto if texto else d)
            with open(self.arquivo, "wb") as f:
                f.write(guardado)

    def test_arquivo_danificado_e_argumentos(self):
        os.makedirs(os.path.dirname(self.arquivo))
        valido = json.dumps(diario())
        for conteudo, esperado in [(valido + " \n\t", diario()), (valido + " x", "Diário danificado."),
                                   ("{", "Diário danificado."), ('{"versao": 1}', "Diário danificado."),
                                   (json.dumps(diario(criado=-1)), "Diário danificado."), ("", "Diário danificado.")]:
            with open(self.arquivo, "w", encoding="utf-8") as f:
                f.write(conteudo)
            r = self.ler()
            self.assertEqual(r.get("erro", r.get("ok")), esperado, conteudo)
        os.remove(self.arquivo)
        os.mkdir(self.arquivo)
        self.assertTrue(self.ler()["erro"].startswith("Não deu para ler o diário: "))
        self.assertTrue(self.q.chamar("studio_passagem_apagar_diario")["erro"].startswith("Não deu para apagar o diário: "))
        self.assertTrue(self.gravar(diario())["erro"].startswith("Não deu para gravar o diário: "))
        os.rmdir(self.arquivo)

        prefixo = "invalid args `diarioNovo` for command `studio_passagem_gravar_diario`: "
        for d, razao in [([1, "mu:x", "M", 7], "invalid length 4, expected struct Diario with 5 elements"),
                         (diario(pares=[[1, True]]), "invalid length 2, expected struct Par with 3 elements"),
                         (diario(pares=[{"trilha": 1, "anterior": True}]), "missing field `deixado`"),
                         (diario(criado=1.5), "invalid type: floating point `1.5`, expected u64"),
                         (diario(versao=-1), "invalid value: integer `-1`, expected u32")]:
            self.assertEqual(self.gravar(d).get("erro"), prefixo + razao)
        self.assertFalse(os.path.exists(self.arquivo))

        # A folder that cannot be made (the failed write above left its temporary file).
        dados = os.path.dirname(os.path.dirname(self.arquivo))
        self.assertTrue(os.path.exists(self.arquivo + ".tmp"))
        shutil.rmtree(os.path.dirname(self.arquivo))
        open(os.path.join(dados, "studio"), "w").close()
        self.assertTrue(self.gravar(diario())["erro"].startswith("Não deu para criar a pasta do diário: "))


if __name__ == "__main__":
    unittest.main()
