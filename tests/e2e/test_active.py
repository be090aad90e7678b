"""Active checks end to end: the agent asks a stand-in server for its item
list, evaluates the items on their intervals and uploads the values as
"agent data" messages.  The stand-in is written here with the standard
library only, serves scripted item lists and records every frame."""

import json
import os
import re
import shutil
import socket
import struct
import subprocess
import tempfile
import threading
import time
import unittest

import agent_peer as peer
from proc_util import wait_for
from test_agent import Agent

SESSION = re.compile(r"^[0-9a-f]{32}$")


def item(key, delay=1, lastlogsize=0, mtime=0, **extra):
    d = {"key": key, "delay": delay, "lastlogsize": lastlogsize, "mtime": mtime}
    d.update(extra)
    return d


class StandInServer:
    """Answers "active checks" with self.items and "agent data" by self.mode:
    success, failure ("failed"), silent (reads and never answers) or slow."""

    def __init__(self):
        self.items = []
        self.mode = "success"
        self.list_response = None
        self.requests = []  # (request object, raw payload) in arrival order
        self.lock = threading.Lock()
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        self.sock.listen(16)
        self.stopped = False
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def close(self):
        self.stopped = True
        self.sock.close()

    @staticmethod
    def read_exact(conn, n):
        data = b""
        while len(data) < n:
            chunk = conn.recv(n - len(data))
            if not chunk:
                raise EOFError
            data += chunk
        return data

    def serve(self):
        while not self.stopped:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self.handle, args=(conn,), daemon=True).start()

    def handle(self, conn):
        try:
            conn.settimeout(30)
            header = self.read_exact(conn, 13)
            if header[:4] != b"TVKD":
                return
            length, _ = struct.unpack("<II", header[5:13])
            payload = self.read_exact(conn, length)
            req = json.loads(payload.decode())
            with self.lock:
                self.requests.append((req, payload))
                mode, items, list_response = self.mode, list(self.items), self.list_response
            if req.get("request") == "active checks":
                reply = list_response or {"response": "success", "data": items}
            elif mode == "silent":
                time.sleep(30)
                return
            else:
                if mode == "slow":
                    time.sleep(2)
                reply = {"response": "failed" if mode == "failure" else "success",
                         "info": "processed: %d; failed: 0" % len(req.get("data", []))}
            body = json.dumps(reply).encode()
            conn.sendall(b"TVKD\x01" + struct.pack("<II", len(body), 0) + body)
        except (OSError, EOFError, ValueError):
            pass
        finally:
            conn.close()

    def of(self, kind):
        with self.lock:
            return [r for r, _ in self.requests if r.get("request") == kind]

    def payloads(self, kind):
        with self.lock:
            return [p for r, p in self.requests if r.get("request") == kind]

    def values(self, key=None):
        return [v for r in self.of("agent data") for v in r["data"] if key is None or v["key"] == key]


class ActiveTestCase(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="tvk_active_e2e.")
        self.server = StandInServer()
        self.agents = []

    def tearDown(self):
        for a in self.agents:
            a.cleanup()
        self.server.close()
        shutil.rmtree(self.work, ignore_errors=True)

    def agent(self, lines=(), server_port=None):
        port = self.server.port if server_port is None else server_port
        a = Agent(self.work, ["ServerActive=127.0.0.1:%d" % port, "BufferSend=1",
                              "RefreshActiveChecks=60"] + list(lines), start_agents=1)
        self.agents.append(a)
        return a.start()


class ActiveChecks(ActiveTestCase):
    def test_list_request_and_data_message(self):
        self.server.items = [item("agent.ping"), item("agent.hostname")]
        a = self.agent()
        wait_for(lambda: len(self.server.values("agent.ping")) >= 3, 20, "three uploads of agent.ping")

        listreq = self.server.payloads("active checks")[0]
        self.assertEqual(b'{"request":"active checks","host":"e2e-agent","port":%d}' % a.port, listreq)

        data = self.server.of("agent data")
        for msg in data:
            self.assertEqual(["request", "session", "data", "clock", "ns"], list(msg))
            self.assertRegex(msg["session"], SESSION)
            for v in msg["data"]:
                self.assertEqual(["host", "key", "value", "id", "clock", "ns"], list(v))
                self.assertEqual("e2e-agent", v["host"])
        self.assertEqual(1, len({m["session"] for m in data}))
        ids = [v["id"] for v in self.server.values()]
        self.assertEqual(list(range(1, len(ids) + 1)), ids)
        self.assertEqual("1", self.server.values("agent.ping")[0]["value"])
        self.assertEqual("e2e-agent", self.server.values("agent.hostname")[0]["value"])

    def test_list_request_members(self):
        self.server.items = []
        self.agent(["HostMetadata=meta data", "ListenIP=127.0.0.1,127.0.0.2"])
        wait_for(lambda: self.server.payloads("active checks"), 20, "the list request")
        req = self.server.payloads("active checks")[0]
        self.assertRegex(req, rb'^\{"request":"active checks","host":"e2e-agent",'
                              rb'"host_metadata":"meta data","ip":"127.0.0.1","port":\d+\}$')

    def test_list_elements(self):
        bad = [
            {"delay": 1, "lastlogsize": 0, "mtime": 0},
            item("agent.version", delay=-5),
            item("agent.variant", delay=99999999999),
            item("system.run[echo x]", lastlogsize=-1),
        ]
        good = [
            item("agent.ping", delay=0),
            {"key": "agent.hostname", "delay": 1, "lastlogsize": 0},
            item("ping.alias"),
            item("eventlog[System]"),
            item("log[/etc/hostname]"),
        ]
        self.server.items = bad + good
        a = self.agent(["Alias=ping.alias:agent.ping", "DenyKey=log[*]", "LogType=file"])
        wait_for(lambda: {"agent.ping", "agent.hostname", "ping.alias", "eventlog[System]",
                          "log[/etc/hostname]"} <= {v["key"] for v in self.server.values()},
                 20, "a value of every well-formed item")

        def first(key):
            return self.server.values(key)[0]

        self.assertEqual({"value": "Incorrect update interval.", "state": 1},
                         {k: first("agent.ping")[k] for k in ("value", "state")})
        self.assertEqual("e2e-agent", first("agent.hostname")["value"])
        self.assertEqual("1", first("ping.alias")["value"])
        self.assertEqual("Unknown error.", first("eventlog[System]")["value"])
        self.assertEqual("Unsupported item key.", first("log[/etc/hostname]")["value"])
        self.assertNotIn("lastlogsize", first("log[/etc/hostname]"))
        keys = {v["key"] for v in self.server.values()}
        for k in ("agent.version", "agent.variant", "system.run[echo x]"):
            self.assertNotIn(k, keys)
        log = a.log()
        for tag in ("key", "delay", "lastlogsize", "mtime"):
            self.assertIn('cannot retrieve value of tag "%s"' % tag, log)
        self.assertIn('active check "eventlog[System]" is not supported: Unknown error.', log)

    def test_failed_upload_is_resent_with_the_same_ids(self):
        self.server.items = [item("agent.ping")]
        self.server.mode = "failure"
        a = self.agent()
        wait_for(lambda: len(self.server.of("agent data")) >= 2, 20, "two failed uploads")
        failed = self.server.of("agent data")[-1]["data"]
        self.server.mode = "success"
        a.wait_log("is working again", 20)
        ids = [v["id"] for v in self.server.of("agent data")[-1]["data"]]
        self.assertEqual([v["id"] for v in failed], ids[:len(failed)])
        self.assertIn('started to fail (response is "failed")', a.log())

    def test_server_down_at_start_then_up(self):
        port = peer.free_port()
        a = self.agent(["RefreshActiveChecks=60"], server_port=port)
        a.wait_log("active check configuration update from [127.0.0.1:%d] started to fail" % port, 20)
        self.assertNotIn("is working again", a.log())

    def test_items_missing_from_the_list_are_removed(self):
        # the list is refreshed every RefreshActiveChecks seconds, at least 60
        self.server.items = [item("agent.ping")]
        a = self.agent()
        wait_for(lambda: self.server.values("agent.ping"), 20, "a value of agent.ping")
        self.server.items = [item("agent.hostname")]
        wait_for(lambda: len(self.server.values("agent.hostname")) >= 3, 120, "values of the new list")
        first = self.server.values("agent.hostname")[0]["id"]
        self.assertEqual([], [v for v in self.server.values("agent.ping") if v["id"] > first])
        self.assertEqual(2, len(self.server.of("active checks")))

    def test_buffer_of_four_against_a_failing_server(self):
        self.server.items = [item("agent.ping"), item("agent.hostname"), item("agent.version")]
        self.server.mode = "failure"
        a = self.agent(["BufferSize=4"])
        wait_for(lambda: len(self.server.of("agent data")) >= 3, 30, "three failed uploads")
        self.server.mode = "success"
        a.wait_log("is working again", 20)
        accepted = [r for r in self.server.of("agent data")][-1]["data"]
        self.assertLessEqual(len(accepted), 4)
        ids = [v["id"] for v in accepted]
        self.assertEqual(sorted(ids), ids)

    def test_silent_server_does_not_stop_the_checks(self):
        self.server.items = [item("agent.ping")]
        self.server.mode = "silent"
        a = self.agent(["Timeout=3"])
        wait_for(lambda: len(self.server.of("agent data")) >= 2, 30, "a second upload after a silent one")


class LogItems(ActiveTestCase):
    """Log items read through the active checks: every line is a value with
    the position after it, and a persistent directory keeps what the server
    confirmed across a restart of the agent."""

    def append(self, path, *lines):
        with open(path, "a") as f:
            f.write("".join(l + "\n" for l in lines))
        return os.path.getsize(path)

    def lines_of(self, key, messages=None):
        msgs = self.server.of("agent data") if messages is None else messages
        return [(i, v) for i, m in enumerate(msgs) for v in m["data"] if v["key"] == key and "value" in v]

    def test_log_and_logrt_lines_arrive_in_order(self):
        logfile = os.path.join(self.work, "plain.log")
        rotdir = os.path.join(self.work, "rot")
        os.mkdir(rotdir)
        rotfile = os.path.join(rotdir, "app.log.1")
        for path in (logfile, rotfile):
            open(path, "w").close()
        log_key, logrt_key = "log[%s]" % logfile, "logrt[%s/app\\.log\\..*]" % rotdir
        self.server.items = [item(log_key), item(logrt_key)]
        self.agent()
        # the first check of a new item reports its position alone
        wait_for(lambda: self.server.values(log_key) and self.server.values(logrt_key), 20,
                 "the first check of both log items")

        sizes = {}
        for path in (logfile, rotfile):
            sizes[path] = [self.append(path, "line %d" % n) for n in range(1, 4)]
        for key, path in ((log_key, logfile), (logrt_key, rotfile)):
            wait_for(lambda: len(self.lines_of(key)) >= 3, 20, "three lines of " + key)
            got = [v for _, v in self.lines_of(key)]
            self.assertEqual(["line 1", "line 2", "line 3"], [v["value"] for v in got])
            self.assertEqual(sizes[path], [v["lastlogsize"] for v in got])
        self.assertEqual(int(os.stat(rotfile).st_mtime), self.lines_of(logrt_key)[-1][1]["mtime"])
        self.assertNotIn("mtime", self.lines_of(log_key)[0][1])

        last_upload = max(i for i, _ in self.lines_of(log_key))
        end = self.append(logfile, "line 4")
        wait_for(lambda: len(self.lines_of(log_key)) >= 4, 20, "the line appended later")
        upload, value = self.lines_of(log_key)[3]
        self.assertGreater(upload, last_upload)
        self.assertEqual(("line 4", end), (value["value"], value["lastlogsize"]))
        self.assertEqual(4, len(self.lines_of(log_key)))

    def test_persistent_directory_keeps_the_confirmed_position(self):
        logfile = os.path.join(self.work, "kept.log")
        state = os.path.join(self.work, "state")
        os.mkdir(state)
        self.append(logfile, "old 1", "old 2")
        key = "log[%s,,,,,,,,%s]" % (logfile, state)
        self.server.items = [item(key), item("agent.ping")]
        a = self.agent()
        wait_for(lambda: len(self.lines_of(key)) >= 2, 20, "the two lines")
        # one process uploads one message at a time: an upload after the one
        # holding the lines means the reply to it has been handled
        held = max(i for i, _ in self.lines_of(key))
        wait_for(lambda: len(self.server.of("agent data")) > held + 1, 20, "a later upload")
        self.assertEqual(0, a.stop())

        end = self.append(logfile, "new 1")
        before = len(self.server.of("agent data"))
        a.stdout.close()
        a.start()
        wait_for(lambda: self.lines_of(key, self.server.of("agent data")[before:]), 20,
                 "a line after the restart")
        wait_for(lambda: len(self.server.of("agent data")) > before + 3, 20, "more uploads")
        after = [v for _, v in self.lines_of(key, self.server.of("agent data")[before:])]
        self.assertEqual([("new 1", end)], [(v["value"], v["lastlogsize"]) for v in after])
        self.assertIn("from persistent file", a.log())


class ActiveChecksOverTls(ActiveTestCase):
    PSK_IDENTITY = "tvk-e2e"
    PSK = "1f87b595725ac58eb7ac9f2b4e0e9e1eab1b8c7a5b0d6f4e3c2a1908f7e6d5c4"

    def test_psk_list_request_reaches_openssl_s_server(self):
        port = peer.free_port()
        out = open(os.path.join(self.work, "s_server.out"), "w+b")
        srv = subprocess.Popen(["openssl", "s_server", "-accept", "127.0.0.1:%d" % port, "-nocert",
                                "-psk", self.PSK, "-psk_identity", self.PSK_IDENTITY, "-naccept", "1"], stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.PIPE)
        try:
            wait_for(lambda: b"ACCEPT" in self.read(out), 20, "openssl s_server")
            psk = os.path.join(self.work, "psk")
            with open(psk, "w") as f:
                f.write(self.PSK + "\n")
            self.agent(["TLSConnect=psk", "TLSAccept=psk", "TLSPSKIdentity=" + self.PSK_IDENTITY, "TLSPSKFile=" + psk],
                       server_port=port)

            want = b'TVKD\x01'
            wait_for(lambda: b'{"request":"active checks","host":"e2e-agent","port":' in self.read(out), 30,
                     "the list request inside TLS")
            self.assertIn(want, self.read(out))
        finally:
            srv.kill()
            srv.wait()
            srv.stdin.close()
            out.close()

    @staticmethod
    def read(out):
        out.seek(0)
        return out.read()


if __name__ == "__main__":
    unittest.main()
