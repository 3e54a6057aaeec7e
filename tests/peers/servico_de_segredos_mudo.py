"""A Secret Service that owns its name on the session bus and never replies: every method call
to it is swallowed, so callers see nothing but their own time-outs.

    /usr/bin/python3 servico_de_segredos_mudo.py     # prints "pronto" once the name is owned
"""
import dbus
import dbus.lowlevel
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

NOME = "org.freedesktop.secrets"


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    proprio = bus.get_unique_name()

    def engolir(_conexao, mensagem):
        if (mensagem.get_type() == dbus.lowlevel.MESSAGE_TYPE_METHOD_CALL
                and mensagem.get_destination() in (NOME, proprio)):
            return dbus.lowlevel.HANDLER_RESULT_HANDLED  # no reply, ever
        return dbus.lowlevel.HANDLER_RESULT_NOT_YET_HANDLED

    bus.add_message_filter(engolir)
    nome = dbus.service.BusName(NOME, bus)  # noqa: F841 (kept while the loop runs)
    print("pronto", flush=True)
    GLib.MainLoop().run()


if __name__ == "__main__":
    main()
