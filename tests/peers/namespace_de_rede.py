"""Runs a test script again inside a fresh network namespace (`unshare --net`, loopback up),
so that a search it makes reaches nothing but the addresses the script puts there."""
import os
import shutil
import subprocess
import sys


def rodar_no_namespace(caso, arquivo, *args, prazo=120):
    """Runs `python arquivo args...` in a new namespace; fails the unittest case `caso` when it
    fails, and skips it when no namespace can be made here."""
    unshare = shutil.which("unshare")
    if not unshare or subprocess.run([unshare, "--net", "true"], capture_output=True).returncode != 0:
        caso.skipTest("no network namespace can be made here; the search would reach real interfaces")
    ip = shutil.which("ip") or "/usr/sbin/ip"
    comando = " ".join([ip, "link", "set", "lo", "up", "&&", "exec", sys.executable, os.path.abspath(arquivo)] +
                       [str(a) for a in args])
    r = subprocess.run([unshare, "--net", "sh", "-c", comando], capture_output=True, text=True, timeout=prazo)
    caso.assertEqual(r.returncode, 0, r.stdout + r.stderr)
