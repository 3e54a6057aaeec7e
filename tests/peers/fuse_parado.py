"""A file system whose reads never return, as a stalled network share or FUSE mount is: its files
can be looked up, listed, stat'ed and opened, but a read of one waits until the mount goes. It
speaks the kernel's FUSE protocol itself over /dev/fuse (no libfuse, no fusermount), so it needs
root and a mount namespace of its own (executar_em_montagem_propria() before anything else).

    executar_em_montagem_propria()
    with MontagemParada(pasta, ["projeto.dorevera", "faixa.wav"]) as m:
        ...                         # reads of pasta/projeto.dorevera wait
        m.leituras_pendentes()      # reads the kernel handed over and nobody answered
    # leaving: the mount goes and every read that waited fails at once
"""
import ctypes
import errno
import os
import select
import stat
import struct
import threading

from namespace_de_montagem import reexecutar_em_montagem_propria

_MARCA = "QZ_MONTAGEM_PROPRIA"

# Makes the mount that holds the temporary folder private to the new namespace, so that nothing
# mounted below it reaches the machine's (as tests/peers/midi_jack.py does for /dev/shm).
_PRIVADA = 'm=$(findmnt -n -o TARGET -T "${TMPDIR:-/tmp}" | head -n 1) && mount --make-rprivate "$m"'
_UNSHARE = (["-m"], ["-m", "--propagation", "unchanged"])


def executar_em_montagem_propria():
    """Runs this test process again in a mount namespace of its own. Returns at once inside it,
    and also where none can be made (MontagemParada.impossivel() then says why)."""
    if os.geteuid() == 0:
        reexecutar_em_montagem_propria(_MARCA, _PRIVADA, _UNSHARE)


# Opcodes and structures of <linux/fuse.h> (protocol 7.x).
LOOKUP, FORGET, GETATTR, OPEN, READ, STATFS, RELEASE, FLUSH, INIT = 1, 2, 3, 14, 15, 17, 18, 25, 26
OPENDIR, READDIR, RELEASEDIR, ACCESS, INTERRUPT, DESTROY, BATCH_FORGET = 27, 28, 29, 34, 36, 38, 42
SEM_RESPOSTA = (FORGET, INTERRUPT, BATCH_FORGET)
FOPEN_DIRECT_IO = 1
CABECALHO = struct.Struct("<IIQQIIIHH")      # fuse_in_header, 40 bytes
SAIDA = struct.Struct("<IiQ")                 # fuse_out_header, 16 bytes
ATRIBUTOS = struct.Struct("<QQQQQQIIIIIIIIII")  # fuse_attr, 88 bytes
RAIZ = 1


class MontagemParada:
    @staticmethod
    def impossivel():
        """Why this machine cannot make the mount, or None."""
        if os.geteuid() != 0:
            return "a FUSE mount of our own needs root"
        if not os.path.exists("/dev/fuse"):
            return "no /dev/fuse"
        if os.environ.get(_MARCA) != "1":
            return "no mount namespace of our own can be made here"
        return None

    def __init__(self, pasta, nomes, tamanho=1 << 20):
        self.pasta = pasta
        self.nomes = list(nomes)
        self.tamanho = tamanho
        self._fd = None
        self._pendentes = set()
        self._trava = threading.Lock()
        self._fim = threading.Event()
        self._thread = None

    # ---- the mount ----
    def __enter__(self):
        os.makedirs(self.pasta, exist_ok=True)
        self._fd = os.open("/dev/fuse", os.O_RDWR | os.O_CLOEXEC)
        libc = ctypes.CDLL(None, use_errno=True)
        opcoes = "fd=%d,rootmode=40755,user_id=0,group_id=0,allow_other" % self._fd
        if libc.mount(b"qz-parado", self.pasta.encode(), b"fuse.qz-parado", ctypes.c_ulong(6),  # nosuid, nodev
                      opcoes.encode()) != 0:
            e = ctypes.get_errno()
            os.close(self._fd)
            raise OSError(e, "mount of the stalled file system: " + os.strerror(e))
        self._thread = threading.Thread(target=self._servir, daemon=True)
        self._thread.start()
        return self

    def __exit__(self, *_):
        self.soltar()

    def soltar(self):
        """Takes the mount away: every read that waits fails at once, and later ones find nothing."""
        if self._fd is None:
            return
        self._fim.set()
        libc = ctypes.CDLL(None, use_errno=True)
        libc.umount2(self.pasta.encode(), 2)  # MNT_DETACH
        self._thread.join(timeout=5)
        fd, self._fd = self._fd, None
        os.close(fd)  # the last descriptor: the kernel aborts the connection and fails what waits

    def leituras_pendentes(self):
        with self._trava:
            return len(self._pendentes)

    # ---- the protocol ----
    def _atributos(self, no):
        if no == RAIZ:
            return ATRIBUTOS.pack(RAIZ, 0, 0, 0, 0, 0, 0, 0, 0, stat.S_IFDIR | 0o755, 2, 0, 0, 0, 4096, 0)
        return ATRIBUTOS.pack(no, self.tamanho, (self.tamanho + 511) // 512, 0, 0, 0, 0, 0, 0,
                              stat.S_IFREG | 0o644, 1, 0, 0, 0, 4096, 0)

    def _responder(self, unico, erro=0, corpo=b""):
        try:
            os.write(self._fd, SAIDA.pack(SAIDA.size + len(corpo), -erro, unico) + corpo)
        except OSError:
            pass  # the request was interrupted meanwhile

    def _servir(self):
        while not self._fim.is_set():
            # A read of the device that waits would keep it open past soltar(), and with it the
            # mount's connection: wait in short steps instead.
            if not select.select([self._fd], [], [], 0.1)[0]:
                continue
            try:
                pedido = os.read(self._fd, 1 << 20 | 4096)
            except OSError as e:
                if e.errno in (errno.EINTR, errno.ENOENT, errno.EAGAIN):
                    continue
                return  # ENODEV: the mount went
            if len(pedido) < CABECALHO.size:
                continue
            _, op, unico, no, _, _, _, _, _ = CABECALHO.unpack_from(pedido)
            corpo = pedido[CABECALHO.size:]
            self._tratar(op, unico, no, corpo)

    def _tratar(self, op, unico, no, corpo):
        if op in SEM_RESPOSTA:
            return
        if op == INIT:
            maior, menor = struct.unpack_from("<II", corpo)
            resposta = struct.pack("<IIIIHHIIHHI28x", 7, min(menor, 31), 0, 0, 16, 12, 1 << 17, 1, 32, 0, 0)
            self._responder(unico, 0, resposta)
        elif op == LOOKUP:
            nome = corpo.split(b"\0", 1)[0].decode("utf-8", "replace")
            if no != RAIZ or nome not in self.nomes:
                self._responder(unico, errno.ENOENT)
            else:
                filho = 2 + self.nomes.index(nome)
                self._responder(unico, 0, struct.pack("<QQQQII", filho, 0, 1, 1, 0, 0) + self._atributos(filho))
        elif op == GETATTR:
            self._responder(unico, 0, struct.pack("<QII", 1, 0, 0) + self._atributos(no))
        elif op in (OPEN, OPENDIR):
            self._responder(unico, 0, struct.pack("<QII", 0, FOPEN_DIRECT_IO if op == OPEN else 0, 0))
        elif op == READ:
            with self._trava:
                self._pendentes.add(unico)  # never answered: the share has stalled
        elif op == READDIR:
            _, deslocamento, tamanho = struct.unpack_from("<QQI", corpo)
            entradas = [(RAIZ, "."), (RAIZ, ".."), *[(2 + k, n) for k, n in enumerate(self.nomes)]]
            saida = b""
            for k, (ino, nome) in enumerate(entradas):
                if k < deslocamento:
                    continue
                b = nome.encode()
                tipo = 4 if ino == RAIZ else 8
                registro = struct.pack("<QQII", ino, k + 1, len(b), tipo) + b
                registro += b"\0" * (-len(registro) % 8)
                if len(saida) + len(registro) > tamanho:
                    break
                saida += registro
            self._responder(unico, 0, saida)
        elif op in (RELEASE, RELEASEDIR, FLUSH, ACCESS):
            self._responder(unico, 0)
        elif op == DESTROY:
            self._responder(unico, 0)
        else:
            self._responder(unico, errno.ENOSYS)
