#!/usr/bin/env python3
"""Throughput and memory of tarvik_sender: sends the values of an input file
to a stand-in server on 127.0.0.1 that answers every frame at once, and
reports values per second and the peak resident memory of the sender's
processes.  Run with: bench/sender.py [build/bin] [values...]"""

import os
import resource
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

REPLY = b'{"response":"success","info":"processed: 250; failed: 0; total: 250; seconds spent: 0.000001"}'
FRAME = b"TVKD\x01" + struct.pack("<II", len(REPLY), 0) + REPLY


class Server:
    """Reads each frame whole, answers it, counts frames and payload bytes."""

    def __init__(self):
        self.srv = socket.socket()
        self.srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.srv.bind(("127.0.0.1", 0))
        self.srv.listen(128)
        self.port = self.srv.getsockname()[1]
        self.frames = 0
        self.bytes = 0
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                conn, _ = self.srv.accept()
            except OSError:
                return
            with conn:
                data = b""
                while len(data) < 13 or len(data) < 13 + struct.unpack("<I", data[5:9])[0]:
                    chunk = conn.recv(262144)
                    if not chunk:
                        break
                    data += chunk
                conn.sendall(FRAME)
                self.frames += 1
                self.bytes += len(data)


def run(binary, values, server, workdir):
    path = os.path.join(workdir, "values-%d.txt" % values)
    with open(path, "w") as f:
        for i in range(values):
            f.write("host%d system.metric[%d] %d.%03d\n" % (i % 50, i % 1000, i, i % 1000))
    pid = os.fork()
    if 0 == pid:
        # a fresh process, so the peak memory of its children is the sender's alone
        start = time.monotonic()
        p = subprocess.run([binary, "-z", "127.0.0.1", "-p", str(server.port), "-i", path],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        elapsed = time.monotonic() - start
        peak_kib = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
        last = p.stdout.decode().strip().splitlines()[-1]
        os.write(1, ("%d %.3f %.0f %d %d %s\n" % (values, elapsed, values / elapsed, peak_kib, p.returncode,
                                                 last)).encode())
        os._exit(0)
    os.waitpid(pid, 0)
    os.unlink(path)


def main():
    bindir = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "build", "bin")
    counts = [int(a) for a in sys.argv[2:]] or [100000, 1000000]
    binary = os.path.join(bindir, "tarvik_sender")
    server = Server()
    print("values seconds values/s peak-RSS-KiB exit summary")
    with tempfile.TemporaryDirectory() as workdir:
        for values in counts:
            sys.stdout.flush()
            run(binary, values, server, workdir)
    print("frames received: %d, bytes: %d" % (server.frames, server.bytes))


if __name__ == "__main__":
    main()
