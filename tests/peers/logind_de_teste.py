"""logind on a private system bus, as python3-dbusmock's template runs it, for tests that hold
inhibitors or announce a sleep (PrepareForSleep through the mock's EmitSignal).

    bus = LogindDeTeste()   # sets DBUS_SYSTEM_BUS_ADDRESS for this process and its children
    bus.dormir(True)
    bus.parar()
"""
import subprocess


class LogindDeTeste:
    def __init__(self):
        import dbusmock
        self.teste = dbusmock.DBusTestCase
        self.teste.start_system_bus()
        self.mock, self.obj = self.teste.spawn_server_template("logind", {}, stdout=subprocess.DEVNULL,
                                                              system_bus=True)

    def dormir(self, vai):
        """PrepareForSleep: True the system is about to sleep, False it woke up."""
        self.obj.EmitSignal("org.freedesktop.login1.Manager", "PrepareForSleep", "b", [vai],
                            dbus_interface="org.freedesktop.DBus.Mock")

    def parar(self):
        self.mock.terminate()
        self.mock.wait()
        self.teste.tearDownClass()
