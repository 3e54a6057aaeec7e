"""Runs a test process again in a mount namespace of its own, so that what it mounts (a /dev/shm,
a FUSE file system) is the test's alone and goes with it."""
import os
import shutil
import subprocess
import sys


def reexecutar_em_montagem_propria(marca, preparo, opcoes):
    """Runs this process again under `unshare OPCOES sh -c PREPARO`, with the environment variable
    `marca` set to "1" there, taking the first of `opcoes` (lists of unshare's options) under which
    the preparation line succeeds. Returns at once inside the namespace, and also where none can be
    made (the variable is then unset)."""
    if os.environ.get(marca) == "1":
        return
    unshare = shutil.which("unshare")
    if not unshare or not shutil.which("findmnt"):
        return
    for o in opcoes:
        if subprocess.run([unshare] + o + ["sh", "-c", preparo], capture_output=True).returncode == 0:
            os.environ[marca] = "1"
            os.execv(unshare, [unshare] + o + ["sh", "-c", preparo + ' && exec "$0" "$@"', sys.executable] + sys.argv)
