"""Peers for the network items: the agent's -t output under a configuration
of the test's own, real servers started in the foreground on 127.0.0.1, and
scripted TCP and UDP stand-ins for the answers no server gives on demand."""

import os
import shutil
import socket
import subprocess
import tempfile
import threading
import time

import agent_peer as peer

BIN = os.environ.get("TVK_BIN", "../../build/bin")
AGENTD = os.path.join(BIN, "tarvik_agentd")
WIDTH = 45


def wait_for(cond, timeout=20.0, what="condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if cond():
            return
        time.sleep(0.05)
    raise AssertionError("timed out waiting for " + what)


def port_open(port, kind=socket.SOCK_STREAM):
    if kind != socket.SOCK_STREAM:
        return True
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False


class TestAgent:
    """tarvik_agentd -t with a configuration file (Timeout and the like)."""

    def __init__(self, workdir, lines=()):
        self.conf = os.path.join(workdir, "agent_t.conf")
        with open(self.conf, "w") as f:
            f.write("\n".join(["AllowRoot=1", "Hostname=e2e-items", "LogType=console"] + list(lines)) + "\n")

    def run(self, key, prefix=(), timeout=60):
        """the output after the key column; a key may hold bytes that are
        not UTF-8 (written as surrogate escapes)"""
        proc = subprocess.run(list(prefix) + [AGENTD, "-c", self.conf, "-t", key], capture_output=True,
                              timeout=timeout)
        raw = key.encode("utf-8", errors="surrogateescape")
        if proc.returncode != 0 or not proc.stdout.startswith(raw):
            raise AssertionError("-t %r failed (%d): %r %r" % (key, proc.returncode, proc.stdout, proc.stderr))
        return proc.stdout[max(len(raw), WIDTH) + 1:].decode("utf-8", errors="replace").rstrip("\n")

    def check_messages(self, test, cases):
        """each (key, message): the key fails with exactly that message"""
        for key, message in cases:
            with test.subTest(key=key):
                test.assertEqual("[m|TVK_NOTSUPPORTED] [%s]" % message, self.run(key))

    def value(self, key, **kwargs):
        """the value text of "[x|value]", or raises for a failure"""
        out = self.run(key, **kwargs)
        if out.startswith("[m|TVK_NOTSUPPORTED]"):
            raise AssertionError("%s: %s" % (key, out))
        return out[3:-1]


class Daemon:
    """A server in the foreground, stopped with SIGTERM (then SIGKILL)."""

    def __init__(self, argv, port, kind=socket.SOCK_STREAM, **kwargs):
        self.log = tempfile.TemporaryFile()
        self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT,
                                     **kwargs)
        try:
            wait_for(lambda: self.proc.poll() is not None or port_open(port, kind), what=argv[0])
            if self.proc.poll() is not None:
                raise AssertionError("%s ended: %s" % (argv[0], self.output()))
        except BaseException:
            self.stop()
            raise

    def output(self):
        self.log.seek(0)
        return self.log.read().decode(errors="replace")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()


class TcpStandIn:
    """Accepts connections on 127.0.0.1 and runs handler(conn, record) for
    each in a thread; what each connection received is kept in received,
    and finished counts the connections whose handler has ended."""

    def __init__(self, handler, port=0):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", port))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.handler = handler
        self.received = []
        self.finished = 0
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._one, args=(conn,), daemon=True).start()

    def _one(self, conn):
        record = bytearray()
        self.received.append(record)
        try:
            conn.settimeout(30)
            self.handler(conn, record)
        except OSError:
            pass
        finally:
            conn.close()
            self.finished += 1

    def wait_finished(self, count=1):
        wait_for(lambda: self.finished >= count, what="the end of the connection")

    def close(self):
        self.sock.close()


def read_until(conn, record, marker):
    """reads into record until marker arrives or the peer closes"""
    while marker not in record:
        data = conn.recv(4096)
        if not data:
            break
        record.extend(data)


def drain(conn, record):
    """reads into record until the peer closes"""
    while True:
        data = conn.recv(4096)
        if not data:
            return
        record.extend(data)


class UdpStandIn:
    """Answers each datagram on 127.0.0.1 with reply(request) (None: no
    answer); the requests are kept in received."""

    def __init__(self, reply):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        self.reply = reply
        self.received = []
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while True:
            try:
                data, addr = self.sock.recvfrom(65536)
            except OSError:
                return
            self.received.append(data)
            answer = self.reply(data)
            if answer is not None:
                self.sock.sendto(answer, addr)

    def close(self):
        self.sock.close()


def free_port():
    return peer.free_port()


def need(*programs):
    """the first missing program, or None"""
    for p in programs:
        if shutil.which(p) is None and not os.path.exists(p):
            return p
    return None
