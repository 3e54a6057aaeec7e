"""The events of one console session's channel, as the mixer tests read them from
`CascaSemJanela` (every driver's `mesa_abrir` channel carries the same records)."""
import json


class CanalDaMesa:
    def __init__(self, q, n):
        self.q, self.n = q, n

    def todas(self):
        return [m["mensagem"] for m in self.q.todas if m.get("canal") == self.n]

    def esperar(self, condicao, prazo=30, so_novas=False):
        """The next message that satisfies the condition (only those still to come, if asked)."""
        antigas = {id(m) for m in self.q.todas} if so_novas else set()

        def casa(m):
            return id(m) not in antigas and m.get("canal") == self.n and condicao(m["mensagem"])
        return self.q.esperar(casa, prazo)["mensagem"]

    def status(self, estado, prazo=30):
        return self.esperar(lambda m: m == {"type": "Status", "data": estado}, prazo)

    def mudanca(self, caminho, prazo=30):
        """The value of the next change of that path from now on."""
        def casa(m):
            return m["type"] == "Mudancas" and any(c[0] == caminho for c in m["data"])
        m = self.esperar(casa, prazo, so_novas=True)
        return [c[1] for c in m["data"] if c[0] == caminho][-1]

    def biblioteca(self):
        """The player library as the page keeps it from the "sistema/playerBiblioteca" changes: an
        array is the whole library, {"lista", "faixas"} one playlist replaced or added, and
        {"listas"} the playlists' order (each keeps its tracks; the unlisted go)."""
        b = []
        for m in self.todas():
            if m["type"] != "Mudancas":
                continue
            for caminho, valor in m["data"]:
                if caminho != "sistema/playerBiblioteca":
                    continue
                v = json.loads(valor)
                if isinstance(v, list):
                    b = v
                elif "listas" in v:
                    faixas = {x["lista"]: x["faixas"] for x in b}
                    b = [{"faixas": faixas.get(n, []), "lista": n} for n in v["listas"]]
                else:
                    for i, x in enumerate(b):
                        if x["lista"] == v["lista"]:
                            b[i] = v
                            break
                    else:
                        b.append(v)
        return b

    def ordem_dos_estados(self):
        """Identidade, Capacidades and the link states, in the order they came."""
        r = []
        for m in self.todas():
            if m["type"] in ("Identidade", "Capacidades"):
                r.append(m["type"])
            elif m["type"] == "Status":
                r.append(m["data"])
        return r
