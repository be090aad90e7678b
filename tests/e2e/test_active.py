"""Active checks end to end: the agent asks a stand-in server for its item
list, evaluates the items on their intervals and uploads the values as
"agent data" messages.  The stand-in is written here with the standard
library only, serves scripted item lists and records every frame."""

import hashlib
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
import traceback
import unittest

import agent_peer as peer
from proc_util import wait_for
from test_agent import Agent

SESSION = re.compile(r"^[0-9a-f]{32}$")


def item(key, delay=1, lastlogsize=0, mtime=0, **extra):
    d = {"key": key, "delay": delay, "lastlogsize": lastlogsize, "mtime": mtime}
    d.update(extra)
    return d


def append(path, *lines):
    """appends the lines to the file: its size after them"""
    with open(path, "a") as f:
        f.write("".join(l + "\n" for l in lines))
    return os.path.getsize(path)


def file_part(text):
    """the part of a persistent file or directory name made from text"""
    data = text.encode()
    return hashlib.md5(data).hexdigest() + str(len(data))


def confirmed(server, predicate):
    """an upload answered with success held a value the predicate accepts,
    and a later upload shows that the agent has handled the answer"""
    data = server.exchanges("agent data")
    hits = [i for i, (m, answer, _) in enumerate(data)
            if answer == "success" and any(predicate(v) for v in m["data"])]
    return bool(hits) and len(data) > hits[0] + 1


class StandInServer:
    """Answers "active checks" with self.items and "agent data" by self.mode:
    success, failure ("failed"), silent (reads and never answers) or slow.
    A server made with listen=False holds its port but refuses connections
    until listen()."""

    def __init__(self, listen=True):
        self.items = []
        self.mode = "success"
        self.list_response = None
        self.requests = []  # (request object, raw payload) in arrival order
        # beside each request: the "response" given (None: no answer) and
        # the time it arrived
        self.answers = []
        self.arrivals = []
        self.next_list = None
        self.lock = threading.Lock()
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        self.stopped = False
        self.thread = None
        if listen:
            self.listen()

    def listen(self):
        self.sock.listen(16)
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def on_next_list(self, **changes):
        """Sets the attributes (items, mode...) when the next list request
        arrives, before it is answered"""
        with self.lock:
            self.next_list = changes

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
                arrival = time.time()
                if req.get("request") == "active checks" and self.next_list is not None:
                    for name, value in self.next_list.items():
                        setattr(self, name, value)
                    self.next_list = None
                mode, items, list_response = self.mode, list(self.items), self.list_response
                if req.get("request") == "active checks":
                    reply = list_response or {"response": "success", "data": items}
                elif mode == "silent":
                    reply = None
                else:
                    reply = {"response": "failed" if mode == "failure" else "success",
                             "info": "processed: %d; failed: 0" % len(req.get("data", []))}
                self.requests.append((req, payload))
                self.answers.append(reply and reply.get("response"))
                self.arrivals.append(arrival)
            if reply is None:
                time.sleep(30)
                return
            if mode == "slow":
                time.sleep(2)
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

    def exchanges(self, kind):
        """(request object, response given, arrival time) of every request of kind"""
        with self.lock:
            return [(r, a, t) for (r, _), a, t in zip(self.requests, self.answers, self.arrivals)
                    if r.get("request") == kind]

    def values(self, key=None):
        return [v for r in self.of("agent data") for v in r["data"] if key is None or v["key"] == key]


class ActiveTestCase(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="tvk_active_e2e.")
        self.servers = []
        self.server = self.stand_in()
        self.agents = []

    def tearDown(self):
        for a in self.agents:
            a.cleanup()
        for s in self.servers:
            s.close()
        shutil.rmtree(self.work, ignore_errors=True)

    def stand_in(self, listen=True):
        s = StandInServer(listen)
        self.servers.append(s)
        return s

    def agent(self, lines=(), server_port=None, server=None):
        port = (server or self.server).port if server_port is None else server_port
        a = Agent(self.work, ["ServerActive=127.0.0.1:%d" % port, "BufferSend=1",
                              "RefreshActiveChecks=60"] + list(lines), start_agents=1)
        self.agents.append(a)
        return a.start()

    def together(self, *cases):
        """Runs the cases at the same time, each with a stand-in and an agent
        of its own: each waits for a list refresh, a minute apart at least."""
        failures = []

        def run(case):
            try:
                case()
            except Exception:
                failures.append("%s:\n%s" % (case.__name__, traceback.format_exc()))

        threads = [threading.Thread(target=run, args=(c,)) for c in cases]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        if failures:
            self.fail("\n".join(failures))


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

    def test_list_request_with_item_metadata(self):
        # 300 characters of one, two and three bytes: the cut is by characters
        text = "x\u00e9\u20ac" * 100
        long_param = "printf '%s%%.0s' $(seq 100)" % text[:3]
        too_long = ('the returned value of "%s" item specified by "%s" configuration parameter'
                    ' is too long, using first 255 characters')
        cases = [
            (["UserParameter=meta.long," + long_param, "HostMetadataItem=meta.long"],
             {"host_metadata": text[:255]}, too_long % ("meta.long", "HostMetadataItem")),
            (["UserParameter=if.long," + long_param, "HostInterfaceItem=if.long"],
             {"interface": text[:255]}, too_long % ("if.long", "HostInterfaceItem")),
            (["UserParameter=meta.bad,printf 'a\\377b'", "HostMetadataItem=meta.bad"], {},
             'cannot get host metadata using "meta.bad" item specified by "HostMetadataItem"'
             ' configuration parameter: returned value is not an UTF-8 string'),
            (["HostMetadataItem=vfs.file.contents[/nonexistent]"], {},
             'cannot get host metadata using "vfs.file.contents[/nonexistent]" item specified by'
             ' "HostMetadataItem" configuration parameter'),
        ]
        for lines, members, warning in cases:
            with self.subTest(item=lines[-1]):
                before = len(self.server.payloads("active checks"))
                a = self.agent(lines)
                wait_for(lambda: len(self.server.payloads("active checks")) > before, 20, "the list request")
                want = dict([("request", "active checks"), ("host", "e2e-agent")] + list(members.items()) +
                            [("port", a.port)])
                self.assertEqual(json.dumps(want, ensure_ascii=False, separators=(",", ":")).encode(),
                                 self.server.payloads("active checks")[before])
                self.assertIn(warning, a.log())
                a.stop()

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

    def test_list_refreshes(self):
        # every case waits for the list refresh after a minute: they run at once
        def missing_items_are_removed():
            server = self.stand_in()
            server.items = [item("agent.ping")]
            self.agent(server=server)
            wait_for(lambda: server.values("agent.ping"), 20, "a value of agent.ping")
            server.items = [item("agent.hostname")]
            wait_for(lambda: len(server.values("agent.hostname")) >= 3, 130, "values of the new list")
            first = server.values("agent.hostname")[0]["id"]
            self.assertEqual([], [v for v in server.values("agent.ping") if v["id"] > first])
            self.assertEqual(2, len(server.of("active checks")))

        def empty_list_removes_every_item():
            server = self.stand_in()
            server.items = [item("agent.ping"), item("agent.hostname")]
            self.agent(server=server)
            wait_for(lambda: server.values("agent.ping") and server.values("agent.hostname"), 20,
                     "values of both items")
            # failing uploads keep the buffer and offer it again every second:
            # after the empty list it must not grow
            server.mode = "failure"
            server.on_next_list(items=[])
            wait_for(lambda: len(server.of("active checks")) >= 2, 130, "the empty list")
            listed = server.exchanges("active checks")[1][2]

            def after():
                return [m for m, _, arrival in server.exchanges("agent data") if arrival > listed]

            wait_for(lambda: len(after()) >= 3, 20, "three uploads after the empty list")
            self.assertEqual([], [v for m in after() for v in m["data"] if v["clock"] + v["ns"] / 1e9 >= listed])
            self.assertTrue(after()[0]["data"])

        def server_down_at_start_then_up():
            server = self.stand_in(listen=False)
            server.items = [item("agent.ping")]
            a = self.agent(server=server)
            where = "active check configuration update from [127.0.0.1:%d]" % server.port
            a.wait_log(where + " started to fail (cannot connect to [[127.0.0.1]:%d]: [111] Connection refused)"
                       % server.port, 20)
            self.assertNotIn("is working again", a.log())
            server.listen()
            a.wait_log(where + " is working again", 130)
            wait_for(lambda: server.values("agent.ping"), 20, "a value of the list")
            log = a.log()
            self.assertEqual(1, log.count(where + " started to fail"))
            self.assertLess(log.index(where + " started to fail"), log.index(where + " is working again"))

        def changed_key_drops_the_pending_record():
            server = self.stand_in()
            first_log, second_log = (os.path.join(self.work, n) for n in ("first.log", "second.log"))
            state = tempfile.mkdtemp(dir=self.work)
            end = append(first_log, "line 1")
            open(second_log, "w").close()
            # the server resolves the macros of its key: another file gives
            # another key for the same item
            orig = "log[{$LOG},,,,,,,,{$STATE}]"
            first_key, second_key = ("log[%s,,,,,,,,%s]" % (f, state) for f in (first_log, second_log))
            server.items = [item(first_key, key_orig=orig), item("agent.ping")]
            self.agent(server=server)
            server_dir = os.path.join(state, file_part("127.0.0.1:%d" % server.port))

            def record(key):
                with open(os.path.join(server_dir, file_part(key))) as f:
                    return json.load(f)

            def has_value(text):
                return lambda v: v["key"] == orig and v.get("value") == text

            wait_for(lambda: confirmed(server, has_value("line 1")), 20, "the first line confirmed")
            self.assertEqual((first_log, end), (record(first_key)["filename"], record(first_key)["processed_size"]))

            # a line the server does not confirm leaves its position pending
            server.mode = "failure"
            append(first_log, "line 2")
            wait_for(lambda: any(has_value("line 2")(v) for v in server.values()), 20, "the second line")
            # the new key's first check reads nothing and has no position of
            # its own to record before the next upload
            server.on_next_list(items=[item(second_key, key_orig=orig, mtime=int(os.stat(second_log).st_mtime)),
                                       item("agent.ping")], mode="success")
            wait_for(lambda: confirmed(server, has_value("line 2")), 140, "the second line confirmed")
            self.assertNotIn(file_part(first_key), os.listdir(server_dir))

            end = append(second_log, "other 1")
            wait_for(lambda: confirmed(server, has_value("other 1")), 20, "the line of the new key confirmed")
            self.assertEqual([file_part(second_key)], os.listdir(server_dir))
            self.assertEqual((second_log, end), (record(second_key)["filename"], record(second_key)["processed_size"]))

        self.together(missing_items_are_removed, empty_list_removes_every_item, server_down_at_start_then_up,
                      changed_key_drops_the_pending_record)

    def test_buffer_of_four_against_a_failing_server(self):
        # agent.hostname is checked once (id 1), agent.ping every second
        # (ids 2, 3 ...): a full buffer gives up the oldest value of the key
        # stored, so the one hostname value stays beside the newest pings
        self.server.items = [item("agent.hostname", delay=3600), item("agent.ping")]
        self.server.mode = "failure"
        a = self.agent(["BufferSize=4"])
        wait_for(lambda: any(v["id"] >= 7 for v in self.server.values()), 30, "values evicted")
        self.server.mode = "success"
        a.wait_log("is working again", 20)
        data = self.server.exchanges("agent data")
        accepted = [i for i, (_, answer, _) in enumerate(data) if answer == "success"][0]
        failed, got = data[accepted - 1][0]["data"], data[accepted][0]["data"]
        self.assertEqual("failed", data[accepted - 1][1])

        for msg in (failed, got):
            newest = msg[-1]["id"]
            self.assertEqual([("agent.hostname", 1)] + [("agent.ping", i) for i in range(newest - 2, newest + 1)],
                             [(v["key"], v["id"]) for v in msg])
        # what both hold is resent unchanged
        both = {v["id"] for v in failed} & {v["id"] for v in got}
        self.assertEqual([v for v in failed if v["id"] in both], [v for v in got if v["id"] in both])

    def test_silent_server_does_not_stop_the_checks(self):
        self.server.items = [item("agent.ping")]
        self.server.mode = "silent"
        a = self.agent(["Timeout=3"])
        wait_for(lambda: len(self.server.of("agent data")) >= 2, 30, "a second upload after a silent one")


class LogItems(ActiveTestCase):
    """Log items read through the active checks: every line is a value with
    the position after it, and a persistent directory keeps what the server
    confirmed across a restart of the agent."""

    append = staticmethod(append)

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


    def test_global_expression_of_an_unknown_type(self):
        logfile = os.path.join(self.work, "typed.log")
        self.append(logfile, "a line")
        key = "log[%s,@typed]" % logfile
        self.server.list_response = {"response": "success", "data": [item(key)], "regexp": [
            {"name": "typed", "expression": "line", "expression_type": 7, "exp_delimiter": ",",
             "case_sensitive": 1}]}
        a = self.agent()
        wait_for(lambda: [v for v in self.server.values(key) if v.get("state") == 1], 20,
                 "the not-supported report")
        values = self.server.values(key)
        self.assertEqual([("cannot compile regular expression", 1)],
                         [(v["value"], v.get("state")) for v in values if "value" in v])
        self.assertIn('active check "%s" is not supported: cannot compile regular expression' % key, a.log())
        self.assertNotIn("Something impossible", a.output() + a.log())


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
