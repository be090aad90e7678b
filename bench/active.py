#!/usr/bin/env python3
"""Active checks at scale: one tarvik_agentd collects 10,000 active items of
agent.ping, each every second, for a stand-in server on 127.0.0.1 that answers
every frame at once; in the same run tarvik_sender sends as many values from
a file to the same stand-in.  Reports the values delivered per second, the CPU
time of the active-checks process per 1000 values beside the sender's, the
longest time any item went without a value reaching the server, and the PSS of
the active-checks process over the run.
Run with: bench/active.py [bin-dir] [minutes]"""

import json
import os
import re
import shutil
import signal
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

ITEMS = 10000
HOSTNAME = "bench-active"
# distinct keys for the server, one alias mapping them all to agent.ping,
# which takes no parameters of its own
KEY = "ping[%d]"
ALIAS = "Alias=ping[*]:agent.ping"
CLK_TCK = os.sysconf("SC_CLK_TCK")
STARTED = re.compile(r"^\s*(\d+):\d{8}:\d{6}\.\d{3} agent #\d+ started \[active checks #1\]$", re.M)


def frame(obj):
    body = json.dumps(obj, separators=(",", ":")).encode()
    return b"TVKD\x01" + struct.pack("<II", len(body), 0) + body


class StandIn:
    """A server process that serves the item list and answers every data
    message with "success" as soon as it has read it, then hands the message
    with its arrival time to this process, where a thread records per key
    when its values arrived.  Reading the messages in another process keeps
    the answers from waiting for the reading."""

    def __init__(self):
        items = [{"key": KEY % i, "delay": 1, "lastlogsize": 0, "mtime": 0} for i in range(ITEMS)]
        self.list_reply = frame({"response": "success", "data": items})
        self.data_reply = frame({"response": "success", "info": "processed: 0; failed: 0"})
        self.lock = threading.Lock()
        self.agent_values = 0
        self.agent_frames = 0
        self.sender_values = 0
        self.last = {}  # key: arrival time (monotonic) of its last value
        self.last_clock = {}  # key: the value's own clock (when the agent stored it)
        self.max_gap = 0.0
        self.max_gap_key = None
        self.max_clock_gap = 0.0
        self.other = []  # requests that were neither list requests nor data
        self.srv = socket.socket()
        self.srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.srv.bind(("127.0.0.1", 0))
        self.srv.listen(128)
        self.port = self.srv.getsockname()[1]
        rfd, wfd = os.pipe()
        self.pid = os.fork()
        if self.pid == 0:
            os.close(rfd)
            try:
                self.serve(os.fdopen(wfd, "wb"))
            finally:
                os._exit(0)
        os.close(wfd)
        self.srv.close()
        threading.Thread(target=self.record, args=(os.fdopen(rfd, "rb"),), daemon=True).start()

    def close(self):
        os.kill(self.pid, signal.SIGTERM)
        os.waitpid(self.pid, 0)

    @staticmethod
    def read_exact(conn, n):
        data = bytearray()
        while len(data) < n:
            chunk = conn.recv(n - len(data))
            if not chunk:
                raise EOFError
            data += chunk
        return bytes(data)

    def serve(self, out):
        # one connection at a time: the agent and the sender each hold one at once
        while True:
            conn, _ = self.srv.accept()
            try:
                with conn:
                    conn.settimeout(10)
                    header = self.read_exact(conn, 13)
                    if header[:4] != b"TVKD":
                        continue
                    payload = self.read_exact(conn, struct.unpack("<I", header[5:9])[0])
                    now = time.monotonic()
                    if payload.startswith(b'{"request":"active checks"'):
                        conn.sendall(self.list_reply)
                        continue
                    conn.sendall(self.data_reply)
            except (OSError, EOFError):
                continue
            out.write(struct.pack("<dI", now, len(payload)) + payload)
            out.flush()

    def record(self, pipe):
        while True:
            head = pipe.read(12)
            if len(head) < 12:
                return
            now, length = struct.unpack("<dI", head)
            req = json.loads(pipe.read(length))
            kind = req.get("request")
            with self.lock:
                if kind == "sender data":
                    self.sender_values += len(req["data"])
                elif kind == "agent data":
                    self.agent_frames += 1
                    self.agent_values += len(req["data"])
                    for v in req["data"]:
                        key = v["key"]
                        clock = v["clock"] + v["ns"] / 1e9
                        if key in self.last:
                            gap = now - self.last[key]
                            if gap > self.max_gap:
                                self.max_gap, self.max_gap_key = gap, key
                            self.max_clock_gap = max(self.max_clock_gap, clock - self.last_clock[key])
                        self.last[key] = now
                        self.last_clock[key] = clock
                else:
                    self.other.append(kind)

    def snapshot(self):
        with self.lock:
            return self.agent_values, len(self.last)

    def restart_gaps(self):
        with self.lock:
            self.max_gap, self.max_gap_key, self.max_clock_gap = 0.0, None, 0.0

    def gaps_until(self, now):
        """the longest gaps, counting the time since each key's last value"""
        with self.lock:
            gap, key = self.max_gap, self.max_gap_key
            for k, t in self.last.items():
                if now - t > gap:
                    gap, key = now - t, k
            return gap, key, self.max_clock_gap, len(self.last)


def cpu_seconds(pid):
    # utime, stime, cutime, cstime: the fields after the parenthesised name
    fields = open("/proc/%d/stat" % pid).read().rsplit(")", 1)[1].split()
    return sum(int(f) for f in fields[11:15]) / CLK_TCK


def memory_kib(pid):
    got = {}
    for line in open("/proc/%d/smaps_rollup" % pid):
        name, _, rest = line.partition(":")
        if name in ("Pss", "Private_Dirty"):
            got[name] = int(rest.split()[0])
    return got["Pss"], got["Private_Dirty"]


def wait_for(cond, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        got = cond()
        if got:
            return got
        time.sleep(0.1)
    raise SystemExit("timed out waiting for " + what)


def run_sender(binary, port, path):
    """the sender's CPU time (its own and its children's) and its summary"""
    p = subprocess.Popen([binary, "-z", "127.0.0.1", "-p", str(port), "-i", path],
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    out = p.stdout.read().decode(errors="replace").strip()
    _, status, ru = os.wait4(p.pid, 0)
    p.returncode = os.waitstatus_to_exitcode(status)
    if p.returncode != 0:
        raise SystemExit("tarvik_sender failed (%d): %s" % (p.returncode, out))
    return ru.ru_utime + ru.ru_stime, out.splitlines()[-1]


def main():
    bindir = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "build-bench", "bin")
    minutes = float(sys.argv[2]) if len(sys.argv) > 2 else 10
    agentd = os.path.join(bindir, "tarvik_agentd")
    sender = os.path.join(bindir, "tarvik_sender")
    server = StandIn()
    work = tempfile.mkdtemp(prefix="tvk_bench_active.")
    conf = os.path.join(work, "agent.conf")
    logfile = os.path.join(work, "agent.log")
    with open(conf, "w") as f:
        f.write("\n".join([
            "Hostname=" + HOSTNAME, "AllowRoot=1", "StartAgents=0",
            "LogType=file", "LogFile=" + logfile, "PidFile=" + os.path.join(work, "agent.pid"),
            "ServerActive=127.0.0.1:%d" % server.port,
            "BufferSize=250", "BufferSend=1", "RefreshActiveChecks=60", ALIAS]) + "\n")
    values_file = os.path.join(work, "values.txt")
    with open(values_file, "w") as f:
        for i in range(ITEMS):
            f.write("%s %s 1\n" % (HOSTNAME, KEY % i))

    start = time.monotonic()
    agent = subprocess.Popen([agentd, "-f", "-c", conf], stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)
    try:
        def active_pid():
            if agent.poll() is not None:
                raise SystemExit("tarvik_agentd ended at start")
            try:
                m = STARTED.search(open(logfile).read())
            except FileNotFoundError:
                return None
            return int(m.group(1)) if m else None

        pid = wait_for(active_pid, 30, "the active-checks process")
        title = open("/proc/%d/cmdline" % pid, "rb").read().replace(b"\0", b" ").decode().strip()
        print("active-checks process %d: %s" % (pid, title))

        # the measured time starts once every item has reached the server
        wait_for(lambda: server.snapshot()[1] == ITEMS, 60, "a value of every item")
        server.restart_gaps()
        t0, cpu0, values0 = time.monotonic(), cpu_seconds(pid), server.snapshot()[0]
        print("every item delivered %.1f s after the start" % (t0 - start))
        print("minute values/s CPU-ms/1000 PSS-KiB private-dirty-KiB longest-gap-so-far-s")

        end = start + minutes * 60
        marks = [start + 60 * m for m in range(1, int(minutes) + 1)]
        if not marks or marks[-1] < end:
            marks.append(end)
        sender_runs = []
        memory = []
        t_prev, cpu_prev, values_prev = t0, cpu0, values0
        for mark in marks:
            # the sender runs halfway between the marks, beside the agent
            half = max(t_prev, mark - 30)
            time.sleep(max(0.0, half - time.monotonic()))
            cpu_s, summary = run_sender(sender, server.port, values_file)
            sender_runs.append(cpu_s)
            time.sleep(max(0.0, mark - time.monotonic()))
            now, cpu, values = time.monotonic(), cpu_seconds(pid), server.snapshot()[0]
            pss, dirty = memory_kib(pid)
            memory.append((now - start, pss, dirty))
            gap = server.gaps_until(now)[0]
            print("%6.1f %8.0f %11.2f %7d %17d %9.2f" % (
                (now - start) / 60, (values - values_prev) / (now - t_prev),
                1e6 * (cpu - cpu_prev) / max(1, values - values_prev), pss, dirty, gap))
            sys.stdout.flush()
            t_prev, cpu_prev, values_prev = now, cpu, values

        t1, cpu1, values1 = t_prev, cpu_prev, values_prev
        gap, gap_key, clock_gap, keys = server.gaps_until(t1)
        alive = agent.poll() is None
    finally:
        agent.send_signal(signal.SIGTERM)
        try:
            agent.wait(30)
        except subprocess.TimeoutExpired:
            agent.kill()
            agent.wait()
        server.close()
        try:
            with open(logfile, errors="replace") as f:
                log = f.readlines()
        except FileNotFoundError:
            log = []
        shutil.rmtree(work)

    values = values1 - values0
    agent_ms = 1e6 * (cpu1 - cpu0) / values
    sender_ms = [1e6 * c / ITEMS for c in sender_runs]
    # the agent's log holds its start and stop lines and nothing else while all goes well
    warnings = [l for l in log if " is not supported" in l or "started to fail" in l or "cannot" in l]

    print()
    print("measured %.1f s: %d values, %.0f values/s (%d items, delay 1)" % (t1 - t0, values, values / (t1 - t0),
                                                                           ITEMS))
    print("active-checks process CPU: %.2f s, %.2f ms per 1000 values" % (cpu1 - cpu0, agent_ms))
    print("tarvik_sender CPU per 1000 values (%d runs of %d values): median %.2f ms, range %.2f to %.2f ms; "
          "last summary: %s" % (len(sender_ms), ITEMS, statistics.median(sender_ms), min(sender_ms),
                                max(sender_ms), summary))
    print("ratio agent / sender (median): %.2f (goal: at most 1.5); agent: goal at most 7 ms" % (
        agent_ms / statistics.median(sender_ms)))
    print("longest time an item went without a value arriving: %.2f s (%s; goal: at most 2 s); "
          "longest gap between the clocks of one item's values: %.2f s; items seen: %d" % (
              gap, gap_key, clock_gap, keys))
    first, last = memory[0], memory[-1]
    print("PSS after %.0f s: %d KiB (private dirty %d KiB); after %.0f s: %d KiB (private dirty %d KiB); "
          "ratio %.3f" % (first[0], first[1], first[2], last[0], last[1], last[2], last[1] / first[1]))
    print("agent data messages: %d; sender values received: %d; other requests: %d; agent still running: %s; "
          "warning lines in the agent's log: %d" % (server.agent_frames, server.sender_values, len(server.other),
                                                    alive, len(warnings)))
    for l in warnings[:5]:
        print("  " + l.rstrip())


if __name__ == "__main__":
    main()
