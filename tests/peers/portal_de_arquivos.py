"""The desktop portal's file chooser as python3-dbusmock runs it:

    /usr/bin/python3 -m dbusmock --session --template tests/peers/portal_de_arquivos.py

org.freedesktop.portal.FileChooser's OpenFile at /org/freedesktop/portal/desktop. Each call
makes its org.freedesktop.portal.Request object at the path the caller's handle_token names and
answers on it with Response, as the portal does, shortly after the call returns. Not part of the
interface: `Configurar(modo, uris)` chooses the answer ("ok" with the uris, "cancelar", or
"mudo" for a dialog that never closes) and `UltimoPedido()` gives the last call as JSON
(title, options and the request's path); Close calls on a request show in its method log.
"""
import json

import dbus
from dbusmock import mockobject
from gi.repository import GLib

BUS_NAME = "org.freedesktop.portal.Desktop"
MAIN_OBJ = "/org/freedesktop/portal/desktop"
MAIN_IFACE = "org.freedesktop.portal.FileChooser"
SYSTEM_BUS = False
PEDIDO = "org.freedesktop.portal.Request"


def load(mock, parameters):  # noqa: ARG001 (dbusmock's template entry)
    mockobject.modo = "ok"
    mockobject.uris = []
    mockobject.ultimo = None


def simples(v):
    """A D-Bus value as plain JSON."""
    if isinstance(v, (dbus.Boolean, bool)):
        return bool(v)
    if isinstance(v, (int, dbus.UInt32, dbus.Int32)):
        return int(v)
    if isinstance(v, (str, dbus.String, dbus.ObjectPath)):
        return str(v)
    if isinstance(v, dict):
        return {str(k): simples(x) for k, x in v.items()}
    if isinstance(v, (list, tuple, dbus.Array, dbus.Struct)):
        return [simples(x) for x in v]
    return repr(v)


@dbus.service.method(MAIN_IFACE, in_signature="ssa{sv}", out_signature="o", sender_keyword="remetente")
def OpenFile(self, janela, titulo, opcoes, remetente=None):
    ficha = str(opcoes.get("handle_token", "t"))
    caminho = "/org/freedesktop/portal/desktop/request/%s/%s" % (remetente[1:].replace(".", "_"), ficha)
    if caminho not in mockobject.objects:
        self.AddObject(caminho, PEDIDO, {}, [("Close", "", "", "")])
    mockobject.ultimo = {"janela": str(janela), "titulo": str(titulo), "opcoes": simples(opcoes), "caminho": caminho}
    modo, uris = mockobject.modo, list(mockobject.uris)

    def responder():
        objeto = mockobject.objects[caminho]
        if modo == "ok":
            objeto.EmitSignal(PEDIDO, "Response", "ua{sv}",
                              [dbus.UInt32(0), {"uris": dbus.Array(uris, signature="s")}])
        elif modo == "cancelar":
            objeto.EmitSignal(PEDIDO, "Response", "ua{sv}", [dbus.UInt32(1), dbus.Dictionary({}, signature="sv")])
        return False

    if modo != "mudo":
        GLib.timeout_add(50, responder)
    return dbus.ObjectPath(caminho)


@dbus.service.method(MAIN_IFACE, in_signature="sas", out_signature="")
def Configurar(self, modo, uris):  # noqa: ARG001
    mockobject.modo = str(modo)
    mockobject.uris = [str(u) for u in uris]


@dbus.service.method(MAIN_IFACE, in_signature="", out_signature="s")
def UltimoPedido(self):  # noqa: ARG001
    return json.dumps(mockobject.ultimo)
