"""tarvik.stats against a framed statistics stand-in, system.localtime under
several time zones against Python's zoneinfo, system.users.num against a
fixture utmp seen through a mount namespace, and system.cpu.discovery
through the daemon against the kernel's list of online CPUs."""

import datetime
import json
import os
import shutil
import socket
import struct
import subprocess
import tempfile
import time
import unittest
import zoneinfo

import agent_peer as peer
import servers
import test_agent

HEADER = struct.Struct("<4sBII")


def read_frame(conn, record):
    while len(record) < HEADER.size:
        data = conn.recv(4096)
        if not data:
            return None
        record.extend(data)
    magic, flags, length, reserved = HEADER.unpack(bytes(record[:HEADER.size]))
    while len(record) < HEADER.size + length:
        data = conn.recv(4096)
        if not data:
            return None
        record.extend(data)
    return bytes(record[HEADER.size:HEADER.size + length])


def frame(payload):
    return HEADER.pack(b"TVKD", 1, len(payload), 0) + payload


def stats_server(reply):
    """answers the first frame with reply (bytes: framed; None: closes)"""
    def handler(conn, record):
        if read_frame(conn, record) is not None and reply is not None:
            conn.sendall(frame(reply))
    return handler


class Stats(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="tvk_local.")
        cls.agent = servers.TestAgent(cls.work, ["Timeout=3"])

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def exchange(self, params, reply):
        s = servers.TcpStandIn(stats_server(reply))
        try:
            out = self.agent.run("tarvik.stats[127.0.0.1,%d%s]" % (s.port, params))
            servers.wait_for(lambda: s.received and len(s.received[0]) >= HEADER.size, what="the request")
            record = s.received[0]
            servers.wait_for(lambda: len(record) >= HEADER.size + HEADER.unpack(bytes(record[:HEADER.size]))[2],
                             what="the whole request")
            magic, flags, length, reserved = HEADER.unpack(bytes(record[:HEADER.size]))
            self.assertEqual((b"TVKD", 1, 0), (magic, flags, reserved))
            return out, bytes(record[HEADER.size:])
        finally:
            s.close()

    def test_requests(self):
        success = b'{"response":"success","data":{"queue":3,"items":[1,2]}}'
        cases = [
            ("", {"request": "tarvik.stats"}),
            (",queue", {"request": "tarvik.stats", "type": "queue", "params": {}}),
            (",queue,,", {"request": "tarvik.stats", "type": "queue", "params": {}}),
            (",queue,10m", {"request": "tarvik.stats", "type": "queue", "params": {"from": "10m"}}),
            (",queue,,5m", {"request": "tarvik.stats", "type": "queue", "params": {"to": "5m"}}),
            (",queue,1m,1h", {"request": "tarvik.stats", "type": "queue", "params": {"from": "1m", "to": "1h"}}),
        ]
        for params, want in cases:
            with self.subTest(params=params):
                out, sent = self.exchange(params, success)
                self.assertEqual(want, json.loads(sent))
                self.assertEqual(json.dumps(want, separators=(",", ":")).encode(), sent)
                self.assertEqual("[t|%s]" % success.decode(), out)

    def test_replies(self):
        cases = [
            (b'{"response":"failed","info":"not allowed"}', "Cannot obtain internal statistics: not allowed"),
            (b'{"response":"failed"}', "Cannot find tag: info."),
            (b'{"data":1}', "Cannot find tag: response."),
            (b"not json", "Value should be a JSON object."),
            (b"", "Cannot obtain internal statistics: received empty response."),
        ]
        for reply, message in cases:
            with self.subTest(reply=reply):
                out, _ = self.exchange("", reply)
                self.assertEqual("[m|TVK_NOTSUPPORTED] [%s]" % message, out)
        out, _ = self.exchange("", None)
        self.assertTrue(out.startswith("[m|TVK_NOTSUPPORTED] [Cannot obtain internal statistics: "), out)

    def test_default_address_and_port(self):
        try:
            stand_in = servers.TcpStandIn(stats_server(b'{"response":"success"}'), 10051)
        except OSError:
            self.skipTest("port 10051 is taken")
        self.addCleanup(stand_in.close)
        for key in ("tarvik.stats", "tarvik.stats[,]"):
            with self.subTest(key=key):
                self.assertEqual('[t|{"response":"success"}]', self.agent.run(key))

    def test_messages(self):
        closed = servers.free_port()
        cases = [
            ("tarvik.stats[a,1,queue,b,c,d]", "Too many parameters."),
            ("tarvik.stats[,65536]", "Invalid second parameter."),
            ("tarvik.stats[,x]", "Invalid second parameter."),
            ("tarvik.stats[,,]", "Invalid third parameter."),
            ("tarvik.stats[,,Queue]", "Invalid third parameter."),
            ("tarvik.stats[,%d,x]" % closed, "Invalid third parameter."),
            ("tarvik.stats[127.0.0.1,%d]" % closed,
             "Cannot obtain internal statistics: cannot connect to [[127.0.0.1]:%d]: [111] Connection refused"
             % closed),
            ("system.localtime[utc,x]", "Too many parameters."),
            ("system.localtime[UTC]", "Invalid first parameter."),
            ("system.localtime[x]", "Invalid first parameter."),
            ("system.users.num[]", "Item does not allow parameters."),
            ("system.cpu.discovery", "Collector is not started."),
            ("system.cpu.discovery[]", "Item does not allow parameters."),
        ]
        self.agent.check_messages(self, cases)


class LocalTime(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="tvk_time.")
        self.addCleanup(shutil.rmtree, self.work, True)
        self.agent = servers.TestAgent(self.work)

    def test_utc(self):
        for key in ("system.localtime", "system.localtime[]", "system.localtime[utc]"):
            with self.subTest(key=key):
                before = int(time.time())
                value = int(self.agent.value(key))
                self.assertTrue(before <= value <= int(time.time()), (before, value))

    def test_local_in_time_zones(self):
        for zone in ("Asia/Kolkata", "America/Sao_Paulo", "UTC", "Asia/Kathmandu"):
            with self.subTest(zone=zone):
                tz = zoneinfo.ZoneInfo(zone)
                before = datetime.datetime.now(tz)
                text = self.agent.value("system.localtime[local]", prefix=["env", "TZ=" + zone])
                after = datetime.datetime.now(tz)
                self.assertRegex(text, r"^\d{4}-\d\d-\d\d,\d\d:\d\d:\d\d\.\d{3},[+-]\d\d:\d\d$")
                stamp = datetime.datetime.strptime(text[:23], "%Y-%m-%d,%H:%M:%S.%f").replace(tzinfo=tz)
                self.assertTrue(before - datetime.timedelta(milliseconds=1) <= stamp <= after, (before, text, after))
                offset = stamp.utcoffset()
                sign = "-" if offset < datetime.timedelta(0) else "+"
                minutes = abs(int(offset.total_seconds())) // 60
                self.assertEqual("%s%02d:%02d" % (sign, minutes // 60, minutes % 60), text[24:])
        self.assertTrue(self.agent.value("system.localtime[local]", prefix=["env", "TZ=Asia/Kolkata"])
                        .endswith(",+05:30"))


def utmp_entry(user, line, pid):
    # struct utmp of glibc on Linux: 384 bytes
    return struct.pack("<hhi32s4s32s256shhiii4i20s", 7, 0, pid, line.encode(), line[-4:].encode(),
                       user.encode(), b"", 0, 0, 0, int(time.time()), 0, 0, 0, 0, 0, b"")


class UsersNum(unittest.TestCase):
    def test_fixture_utmp(self):
        if servers.need("unshare", "who"):
            self.skipTest("unshare or who is missing")
        work = tempfile.mkdtemp(prefix="tvk_utmp.")
        self.addCleanup(shutil.rmtree, work, True)
        fixture = os.path.join(work, "utmp")
        with open(fixture, "wb") as f:
            # the pid must name a live process, or who leaves the entry out
            for user, line in (("alice", "pts/1"), ("bob", "pts/2"), ("carol", "tty3")):
                f.write(utmp_entry(user, line, os.getpid()))
            # a dead process's entry (type 8) counts for nothing
            f.write(struct.pack("<h", 8) + utmp_entry("dave", "pts/4", os.getpid())[2:])
        agent = servers.TestAgent(work)
        # /run/utmp may be absent: then a private /run gets an empty one to mount over
        inside = ("[ -e /var/run/utmp ] || { mount -t tmpfs tmpfs /run && : > /run/utmp; } && "
                  "mount --bind %s /var/run/utmp && who | wc -l && exec \"$@\"" % fixture)
        proc = subprocess.run(["unshare", "-m", "sh", "-c", inside, "sh", servers.AGENTD, "-c", agent.conf, "-t",
                               "system.users.num"], capture_output=True, timeout=60)
        self.assertEqual(0, proc.returncode, proc.stderr)
        who, out = proc.stdout.decode().split("\n", 1)
        self.assertEqual("3", who.strip())
        self.assertEqual("system.users.num".ljust(servers.WIDTH) + " [u|3]\n", out)


def online_cpus():
    with open("/sys/devices/system/cpu/online") as f:
        cpus = []
        for part in f.read().strip().split(","):
            first, _, last = part.partition("-")
            cpus.extend(range(int(first), int(last or first) + 1))
        return cpus


class CpuDiscovery(test_agent.AgentTestCase):
    def test_through_the_daemon(self):
        a = self.agent(start_agents=1)
        want = online_cpus()
        rows = []

        def sampled():
            rows[:] = json.loads(a.ask("system.cpu.discovery"))
            return all(r["{#CPU.STATUS}"] != "unknown" for r in rows)
        servers.wait_for(sampled, 30, "the collector's first pass")
        self.assertEqual(want, [r["{#CPU.NUMBER}"] for r in rows])
        self.assertEqual(["online"] * len(want), [r["{#CPU.STATUS}"] for r in rows])
        self.assertEqual({"{#CPU.NUMBER}", "{#CPU.STATUS}"}, set().union(*rows))


if __name__ == "__main__":
    unittest.main()
