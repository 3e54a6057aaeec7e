"""A desktop's file manager as python3-dbusmock runs it:

    /usr/bin/python3 -m dbusmock --session --template tests/peers/gerenciador_de_arquivos.py

org.freedesktop.FileManager1 at /org/freedesktop/FileManager1 with ShowItems, ShowFolders and
ShowItemProperties (URIs and a startup id). `Pedidos` (not part of the interface) lists what was
asked, as (method, URIs, startup id) in order.
"""
import dbus

from dbusmock import mockobject

BUS_NAME = "org.freedesktop.FileManager1"
MAIN_OBJ = "/org/freedesktop/FileManager1"
MAIN_IFACE = "org.freedesktop.FileManager1"
SYSTEM_BUS = False


def load(mock, parameters):  # noqa: ARG001 (dbusmock's template entry)
    mockobject.pedidos = []


def _anotar(metodo, uris, inicio):
    mockobject.pedidos.append((metodo, [str(u) for u in uris], str(inicio)))


@dbus.service.method(MAIN_IFACE, in_signature="ass", out_signature="")
def ShowItems(self, uris, inicio):  # noqa: ARG001
    _anotar("ShowItems", uris, inicio)


@dbus.service.method(MAIN_IFACE, in_signature="ass", out_signature="")
def ShowFolders(self, uris, inicio):  # noqa: ARG001
    _anotar("ShowFolders", uris, inicio)


@dbus.service.method(MAIN_IFACE, in_signature="ass", out_signature="")
def ShowItemProperties(self, uris, inicio):  # noqa: ARG001
    _anotar("ShowItemProperties", uris, inicio)


@dbus.service.method(MAIN_IFACE, in_signature="", out_signature="a(sass)")
def Pedidos(self):  # noqa: ARG001
    return dbus.Array([(m, dbus.Array(u, signature="s"), i) for m, u, i in mockobject.pedidos], signature="(sass)")
