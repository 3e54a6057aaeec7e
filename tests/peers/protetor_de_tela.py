"""A desktop's screen saver as python3-dbusmock runs it:

    /usr/bin/python3 -m dbusmock --session --template tests/peers/protetor_de_tela.py

org.freedesktop.ScreenSaver's Inhibit and UnInhibit at /org/freedesktop/ScreenSaver. Like the
desktops, it drops the inhibits of a connection that goes away. `Inibicoes` (not part of the
interface) lists what is held, as (application, reason) pairs.
"""
import dbus

from dbusmock import mockobject

BUS_NAME = "org.freedesktop.ScreenSaver"
MAIN_OBJ = "/org/freedesktop/ScreenSaver"
MAIN_IFACE = "org.freedesktop.ScreenSaver"
SYSTEM_BUS = False


def load(mock, parameters):  # noqa: ARG001 (dbusmock's template entry)
    mockobject.inibicoes = {}  # cookie: (sender, application, reason)
    mockobject.proximo = 1
    mockobject.vigiados = {}


@dbus.service.method(MAIN_IFACE, in_signature="ss", out_signature="u", sender_keyword="remetente")
def Inhibit(self, aplicacao, motivo, remetente=None):
    cookie = mockobject.proximo
    mockobject.proximo += 1
    mockobject.inibicoes[cookie] = (remetente, str(aplicacao), str(motivo))
    if remetente not in mockobject.vigiados:
        def mudou(dono, remetente=remetente):
            if dono:
                return
            for c in [c for c, (r, _, _) in mockobject.inibicoes.items() if r == remetente]:
                del mockobject.inibicoes[c]
        mockobject.vigiados[remetente] = self.connection.watch_name_owner(remetente, mudou)
    return dbus.UInt32(cookie)


@dbus.service.method(MAIN_IFACE, in_signature="u", out_signature="")
def UnInhibit(self, cookie):  # noqa: ARG001
    mockobject.inibicoes.pop(int(cookie), None)


@dbus.service.method(MAIN_IFACE, in_signature="", out_signature="a(ss)")
def Inibicoes(self):  # noqa: ARG001
    return dbus.Array([(a, m) for _, a, m in mockobject.inibicoes.values()], signature="(ss)")
