"""Log items lose nothing and repeat nothing: a writer appends 100,000
numbered lines at a steady pace while logrotate (with "create" and with
"copytruncate") rotates the file several times and the agent is stopped and
started in the middle.  Every number must reach the stand-in server exactly
once and in order, counting only uploads the stand-in accepted."""

import os
import shutil
import subprocess
import tempfile
import threading
import time
import unittest

from proc_util import wait_for
from test_active import StandInServer, item
from test_agent import Agent

LOGROTATE = "/usr/sbin/logrotate"
TOTAL = 100000
# lines per second: the agent reads at most 1000 lines of an item per check,
# one check a second, so it keeps up
RATE = 900
ROTATE_AT = (12000, 27000, 60000, 76000, 90000)
# the agent is stopped here; one more rotation happens while it is down
STOP_AT = 42000
# generous: the writer alone takes TOTAL / RATE seconds
DEADLINE = TOTAL / RATE + 200


def line(n):
    return "line %06d" % n


class AcceptingServer(StandInServer):
    """The stand-in with what a real server keeps: with keep_positions, per
    item the last log position among the values of the uploads it answered
    with success, sent back in the item list, so that an agent starting again
    resumes where the server's data ends.  Without it the list always says 0,
    as from a server that keeps nothing."""

    def __init__(self, keep_positions):
        self.keep_positions = keep_positions
        self.listed = []
        super().__init__()

    def accepted_data(self):
        """the accepted "agent data" messages in arrival order (lock held)"""
        return [r for (r, _), a in zip(self.requests, self.answers)
                if r.get("request") == "agent data" and a == "success"]

    # the base class reads self.items under its lock for every list request;
    # an upload counts as accepted as it arrives, so the list always holds it
    @property
    def items(self):
        positions = {}
        for msg in self.accepted_data() if self.keep_positions else []:
            for v in msg["data"]:
                if "lastlogsize" in v:
                    positions[v["key"]] = (v["lastlogsize"], v.get("mtime", 0))
        out = []
        for it in self.listed:
            size, mtime = positions.get(it["key"], (it["lastlogsize"], it["mtime"]))
            out.append(dict(it, lastlogsize=size, mtime=mtime))
        return out

    @items.setter
    def items(self, value):
        self.listed = value

    def lines(self, key):
        with self.lock:
            msgs = self.accepted_data()
        return [v for m in msgs for v in m["data"] if v["key"] == key and "value" in v]

    def uploads(self):
        with self.lock:
            return len(self.accepted_data())


class Writer(threading.Thread):
    """Appends the numbered lines at RATE lines a second through a descriptor
    opened with O_APPEND, as a logging program does."""

    def __init__(self, path):
        super().__init__(daemon=True)
        self.path = path
        self.count = 0
        self.reopen = False
        # held around every write; a rotation that must not race with the
        # writer holds it too
        self.write_lock = threading.Lock()
        self.error = None

    def open(self):
        return os.open(self.path, os.O_WRONLY | os.O_APPEND | os.O_CREAT | os.O_CLOEXEC, 0o644)

    def run(self):
        try:
            fd = self.open()
            start = time.monotonic()
            while self.count < TOTAL:
                with self.write_lock:
                    if self.reopen:
                        # the program's answer to the rotation's signal: what
                        # it wrote until now went to the renamed file
                        os.close(fd)
                        fd = self.open()
                        self.reopen = False
                    due = min(TOTAL, int((time.monotonic() - start) * RATE))
                    if due > self.count:
                        os.write(fd, "".join(line(n) + "\n" for n in range(self.count + 1, due + 1)).encode())
                        self.count = due
                # pacing only: nothing waits on this
                time.sleep(0.01)
            os.close(fd)
        except Exception as e:  # reported by the test
            self.error = e


class Rotator(threading.Thread):
    """Runs logrotate with a configuration and state file of its own each
    time the writer passes one of ROTATE_AT, and when asked."""

    def __init__(self, workdir, logfile, mode, writer):
        super().__init__(daemon=True)
        self.writer = writer
        self.mode = mode
        self.lock = threading.Lock()
        self.conf = os.path.join(workdir, "logrotate.conf")
        self.state = os.path.join(workdir, "logrotate.state")
        # rotate keeps every rotated file: a file removed before the agent
        # read it would be a loss of the test's making
        with open(self.conf, "w") as f:
            f.write('"%s" {\n\trotate 50\n\t%s\n\tnocompress\n\tmissingok\n}\n' % (logfile, mode))
        self.rotations = 0
        self.error = None

    def rotate(self):
        with self.lock:
            if self.mode == "copytruncate":
                # logrotate copies the file and then truncates it: a line
                # written between the two is in neither file, lost by
                # logrotate itself.  The writer waits during the rotation,
                # so that every line the test wrote is in some file.
                with self.writer.write_lock:
                    self.logrotate()
            else:
                self.logrotate()
                self.writer.reopen = True
            self.rotations += 1

    def logrotate(self):
        subprocess.run([LOGROTATE, "-f", "-s", self.state, self.conf], check=True, capture_output=True,
                       timeout=60)

    def run(self):
        try:
            for at in ROTATE_AT:
                wait_for(lambda: self.writer.count >= at or self.writer.error, DEADLINE, "line %d" % at)
                self.rotate()
        except Exception as e:  # reported by the test
            self.error = e


class Scenario(threading.Thread):
    """One log directory, its writer and rotator, one agent and its stand-in.
    The position survives the restart in the stand-in's item list (kept by
    "server") or in the item's persistent directory (kept by "agent")."""

    def __init__(self, test, mode, kept_by):
        super().__init__(daemon=True)
        self.test = test
        self.mode = mode
        self.kept_by = kept_by
        self.dir = os.path.join(test.work, mode + "-" + kept_by)
        self.logdir = os.path.join(self.dir, "logs")
        os.makedirs(self.logdir)
        self.logfile = os.path.join(self.logdir, "app.log")
        options = "copytruncate" if mode == "copytruncate" else ""
        state = ""
        if kept_by == "agent":
            state = os.path.join(self.dir, "state")
            os.mkdir(state)
        self.key = "logrt[%s/app\\.log.*,,,1000,,,,%s,%s]" % (self.logdir, options, state)
        self.server = AcceptingServer(kept_by == "server")
        self.server.items = [item(self.key), item("agent.ping")]
        self.agent = Agent(self.dir, ["ServerActive=127.0.0.1:%d" % self.server.port, "BufferSend=1",
                                      "BufferSize=10000", "RefreshActiveChecks=60"], start_agents=1)
        self.writer = Writer(self.logfile)
        self.rotator = Rotator(self.dir, self.logfile, mode, self.writer)
        self.error = None

    def close(self):
        self.agent.cleanup()
        self.server.close()

    def run(self):
        try:
            self.scenario()
        except Exception as e:  # reported by the test
            self.error = e

    def written(self, n):
        wait_for(lambda: self.writer.count >= n or self.writer.error or self.rotator.error, DEADLINE,
                 "line %d of the writer" % n)
        self.check_threads()

    def check_threads(self):
        for t in (self.writer, self.rotator):
            if t.error is not None:
                raise t.error

    def scenario(self):
        open(self.logfile, "w").close()
        self.agent.start()
        # the first check of the new item reports its position alone
        wait_for(lambda: self.server.uploads() and any(
            v["key"] == self.key for m in self.server.of("agent data") for v in m["data"]), 30,
                 "the first check of " + self.key)
        self.writer.start()
        self.rotator.start()

        self.written(STOP_AT)
        if self.kept_by == "agent":
            self.quiesce()
        self.test.assertEqual(0, self.agent.stop())
        if self.kept_by == "agent":
            with self.server.lock:
                self.server.mode = "success"
        stopped_at = self.writer.count
        self.written(stopped_at + 1000)
        self.rotator.rotate()
        self.written(self.writer.count + 1000)
        with self.server.lock:
            listed = self.server.items[0]
        # the started agent gets where the accepted data ends, from the list
        # or from its persistent file
        self.test.assertEqual(self.kept_by == "server", listed["lastlogsize"] > 0)
        self.agent.stdout.close()
        self.agent.start()
        if self.kept_by == "agent":
            self.agent.wait_log("from persistent file", 30)

        self.written(TOTAL)
        self.writer.join(DEADLINE)
        self.rotator.join(DEADLINE)
        self.check_threads()
        self.test.assertEqual(len(ROTATE_AT) + 1, self.rotator.rotations)
        wait_for(lambda: any(v["value"] == line(TOTAL) for v in self.server.lines(self.key)), DEADLINE,
                 "the last line in an accepted upload")
        # what comes after the last line shows up within a few uploads
        seen = self.server.uploads()
        wait_for(lambda: self.server.uploads() >= seen + 3, 60, "three more uploads")

    def quiesce(self):
        """Makes the agent stop between uploads: an agent stopped after the
        stand-in accepted an upload but before it read the reply has not
        written the position to its persistent file and sends those lines
        again, as it must when it cannot know that they arrived.  An upload
        after the stand-in turned to refusing means the agent has handled
        the reply to every earlier one."""
        with self.server.lock:
            self.server.mode = "failure"
            refused = len([r for r, _ in self.server.requests if r.get("request") == "agent data"])
        wait_for(lambda: len(self.server.of("agent data")) > refused, 30, "a refused upload")


def first_difference(got, want):
    for i, (g, w) in enumerate(zip(got, want)):
        if g != w:
            return "at value %d: %r instead of %r (before it: %r)" % (i, g, w, got[max(0, i - 3):i])
    return "%d values instead of %d" % (len(got), len(want))


class ZeroLoss(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="tvk_zeroloss_e2e.")
        self.scenarios = []

    def tearDown(self):
        for s in self.scenarios:
            s.close()
        shutil.rmtree(self.work, ignore_errors=True)

    def test_every_line_once_in_order_across_rotations_and_a_restart(self):
        # every case at once: each takes as long as its writer
        self.scenarios = [Scenario(self, mode, kept_by) for mode in ("create", "copytruncate")
                          for kept_by in ("server", "agent")]
        for s in self.scenarios:
            s.start()
        for s in self.scenarios:
            s.join(DEADLINE + 120)
        want = [line(n) for n in range(1, TOTAL + 1)]
        for s in self.scenarios:
            with self.subTest(mode=s.mode, position_kept_by=s.kept_by):
                if s.error is not None:
                    raise s.error
                values = s.server.lines(s.key)
                self.assertEqual([], [v for v in values if v.get("state", 0) != 0])
                got = [v["value"] for v in values]
                self.assertTrue(got == want, first_difference(got, want))


if __name__ == "__main__":
    unittest.main()
