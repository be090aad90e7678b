"""The process items against procps and the test's own /proc readings, on
processes the test starts: copies of sleep under a name of their own (one of
them stopped, one run as another user, one with a long name), a zombie, a
busy shell and a process that uses a fifth of a CPU.  The parameter
messages go through tarvik_agentd -t; proc.cpu.util through a running
agent's collector."""

import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

from proc_util import proc_stat, wait_for
from test_agent import Agent

BIN = os.environ.get("TVK_BIN", "../../build/bin")
AGENTD = os.path.join(BIN, "tarvik_agentd")
WIDTH = 45
OTHER_USER = "nobody"
HZ = os.sysconf("SC_CLK_TCK")

# uses SHARE of a CPU, measured against its own CPU clock, so its use over
# any window stays close to SHARE however busy the machine is
SHARE = 0.2
DUTY = """
import sys, time
share = float(sys.argv[1])
start = time.monotonic()
while True:
    ahead = time.process_time() - share * (time.monotonic() - start)
    if ahead > 0:
        time.sleep(min(ahead / share, 0.005))
    else:
        end = time.process_time() + 0.001
        while time.process_time() < end:
            pass
"""


def test_key(key, conf):
    p = subprocess.run([AGENTD, "-c", conf, "-t", key], capture_output=True, timeout=60)
    if p.returncode != 0:
        raise AssertionError("tarvik_agentd -t failed: %r" % p.stderr)
    return p.stdout.decode()


def value_of(key, line):
    prefix = key.ljust(WIDTH) + " "
    m = re.match(r"^\[([udm])\|(.*)\]$", line[len(prefix):])
    if not line.startswith(prefix) or m is None:
        raise AssertionError("not a -t line of %s: %r" % (key, line))
    return m.group(1), m.group(2)


def pgrep(*args):
    p = subprocess.run(["pgrep", "-c"] + list(args), capture_output=True, text=True)
    return int(p.stdout.strip() or "0")


def ps_memory(pids):
    """(vsize, rss) sums in bytes by ps"""
    if not pids:
        return 0, 0
    out = subprocess.run(["ps", "-o", "vsz=,rss=", "-p", ",".join(map(str, pids))],
                         capture_output=True, text=True).stdout
    vsz = rss = 0
    for line in out.splitlines():
        v, r = line.split()
        vsz += int(v) * 1024
        rss += int(r) * 1024
    return vsz, rss


def cpu_ticks(pid):
    fields = proc_stat(pid)
    return int(fields[11]) + int(fields[12])


class ProcItems(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="tvk_proc_e2e.")
        os.chmod(cls.dir, 0o755)
        cls.name = "tvkp%d" % (os.getpid() % 100000)
        cls.long_name = cls.name + "_with_a_long_program_name"
        cls.conf = os.path.join(cls.dir, "agent.conf")
        with open(cls.conf, "w") as f:
            f.write("Hostname=e2e\nAllowRoot=1\n")
        cls.procs = []

        def copy(tool, name):
            d = tempfile.mkdtemp(dir=cls.dir)
            os.chmod(d, 0o755)
            path = os.path.join(d, name)
            shutil.copy(shutil.which(tool), path)
            return path

        sleep, true, sh = copy("sleep", cls.name), copy("true", cls.name), copy("sh", cls.name)
        cls.sleep_path = sleep

        def start(args, **kwargs):
            p = subprocess.Popen(args, stdin=subprocess.DEVNULL, **kwargs)
            cls.procs.append(p)
            return p

        cls.sleepers = [start([sleep, "1000"]), start([sleep, "1001"])]
        cls.stopped = start([sleep, "1002"])
        cls.other = start(["setpriv", "--reuid", OTHER_USER, "--regid", "nogroup", "--clear-groups",
                           sleep, "1003"])
        # the test never waits for it, so it stays a zombie
        cls.zombie = start([true])
        cls.busy = start([sh, "-c", "while :; do :; done"])
        cls.long = start([copy("sleep", cls.long_name), "1004"])
        cls.duty = start([sys.executable, "-c", DUTY, str(SHARE), "tvk_duty_%s" % cls.name])

        os.kill(cls.stopped.pid, signal.SIGSTOP)

        def state(p):
            fields = proc_stat(p.pid)
            return fields[0] if fields else None

        # setpriv execs the copy in place: wait until the pid carries its name
        def ready():
            with open("/proc/%d/comm" % cls.other.pid) as f:
                other = f.read().strip() == cls.name
            return (other and state(cls.zombie) == "Z" and state(cls.stopped) == "T"
                    and all(state(p) == "S" for p in cls.sleepers + [cls.other, cls.long]))
        wait_for(ready, 30, "the test processes")

    @classmethod
    def tearDownClass(cls):
        for p in cls.procs:
            try:
                p.kill()
            except ProcessLookupError:
                pass
            p.wait()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def item(self, key):
        return value_of(key, test_key(key, self.conf).rstrip("\n"))

    def number(self, key):
        kind, text = self.item(key)
        self.assertIn(kind, "ud", "%s: %s" % (key, text))
        return float(text) if kind == "d" else int(text)

    def test_counts_against_pgrep(self):
        n, path_regex = self.name, re.escape(self.sleep_path)
        cases = [
            ("proc.num[%s]" % n, ["-x", n]),
            ("proc.num[%s,,all]" % n, ["-x", n]),
            ("proc.num[%s,,run]" % n, ["-x", "-r", "R", n]),
            ("proc.num[%s,,sleep]" % n, ["-x", "-r", "S,D,I", n]),
            ("proc.num[%s,,zomb]" % n, ["-x", "-r", "Z", n]),
            ("proc.num[%s,%s]" % (n, OTHER_USER), ["-x", "-u", OTHER_USER, n]),
            ("proc.num[%s,root,sleep]" % n, ["-x", "-u", "root", "-r", "S", n]),
            ('proc.num[,,,"%s 100[0-3]$"]' % path_regex, ["-f", "%s 100[0-3]$" % path_regex]),
            ("proc.num[%s,,,,all]" % n, ["-x", n]),
            # the kernel keeps 15 characters of a name
            ("proc.num[%s]" % self.long_name[:15], ["-x", self.long_name[:15]]),
        ]
        expected = {"proc.num[%s]" % n: 6, "proc.num[%s,,zomb]" % n: 1, "proc.num[%s,,run]" % n: 1,
                    "proc.num[%s,,sleep]" % n: 3}
        for key, args in cases:
            with self.subTest(key=key):
                # the oracle is read before and after: a process of this machine
                # may pass through a state between the two readings
                before = pgrep(*args)
                value = self.number(key)
                self.assertIn(value, (before, pgrep(*args)))
                if key in expected:
                    self.assertEqual(expected[key], value)

        # the whole name matches the first argument, read with a command-line filter only
        self.assertEqual(0, self.number("proc.num[%s]" % self.long_name))
        self.assertEqual(1, self.number("proc.num[%s,,,1004]" % self.long_name))
        self.assertEqual(0, self.number("proc.num[%s,,,1003]" % self.long_name))

    def test_memory_against_ps(self):
        n = self.name
        pids = [int(p) for p in subprocess.run(["pgrep", "-x", n], capture_output=True,
                                               text=True).stdout.split()]
        self.assertEqual(6, len(pids))
        before = ps_memory(pids)
        values = {
            "vsize": self.number("proc.mem[%s]" % n),
            "rss": self.number("proc.mem[%s,,sum,,rss]" % n),
            "avg": self.number("proc.mem[%s,,avg,,vsize]" % n),
            "zombie": self.number("proc.mem[%s,,min,,rss]" % n),
            "max": self.number("proc.mem[%s,,max,,vsize]" % n),
            "pmem": self.number("proc.mem[%s,,,,pmem]" % n),
        }
        after = ps_memory(pids)

        self.assertIsInstance(values["vsize"], int)
        self.assertIsInstance(values["avg"], float)
        self.assertIsInstance(values["pmem"], float)
        self.assertTrue(min(before[0], after[0]) <= values["vsize"] <= max(before[0], after[0]))
        self.assertTrue(min(before[1], after[1]) <= values["rss"] <= max(before[1], after[1]))
        self.assertAlmostEqual(values["vsize"] / 6, values["avg"], delta=abs(after[0] - before[0]) / 6 + 1)
        self.assertEqual(0, values["zombie"])
        self.assertLessEqual(values["max"], values["vsize"])
        with open("/proc/meminfo") as f:
            total = int(re.search(r"^MemTotal:\s+(\d+) kB", f.read(), re.M).group(1)) * 1024
        # each share is cut to a 32768th of the memory
        self.assertAlmostEqual(values["rss"] * 100 / total, values["pmem"], delta=6 * 100 / 32768 + 1e-9)

        other = self.number("proc.mem[%s,%s,,,rss]" % (n, OTHER_USER))
        self.assertEqual(ps_memory([self.other.pid])[1], other)

    def test_messages(self):
        cases = [
            ("proc.num[,nosuchuser_tvk]", "[u|0]"),
            ("proc.mem[,nosuchuser_tvk,avg]", "[d|0]"),
            ("proc.num[a,b,c,d,e,f]", "[m|TVK_NOTSUPPORTED] [Too many parameters.]"),
            ("proc.num[,,stopped]", "[m|TVK_NOTSUPPORTED] [Invalid third parameter.]"),
            ("proc.num[,,,(]", "[m|TVK_NOTSUPPORTED] [Invalid fourth parameter.]"),
            ("proc.num[,,,,other]", "[m|TVK_NOTSUPPORTED] [Invalid fifth parameter.]"),
            ("proc.mem[a,b,c,d,e,f]", "[m|TVK_NOTSUPPORTED] [Too many parameters.]"),
            ("proc.mem[,,median]", "[m|TVK_NOTSUPPORTED] [Invalid third parameter.]"),
            ("proc.mem[,,,+]", "[m|TVK_NOTSUPPORTED] [Invalid fourth parameter.]"),
            ("proc.mem[,,,,size]", "[m|TVK_NOTSUPPORTED] [Invalid fifth parameter.]"),
            ("proc.cpu.util[a,b,c,d,e,f,g]", "[m|TVK_NOTSUPPORTED] [Too many parameters.]"),
            ("proc.cpu.util[,,idle]", "[m|TVK_NOTSUPPORTED] [Invalid third parameter.]"),
            ("proc.cpu.util[,,,(]", "[m|TVK_NOTSUPPORTED] [Invalid fourth parameter.]"),
            ("proc.cpu.util[,,,,avg2]", "[m|TVK_NOTSUPPORTED] [Invalid fifth parameter.]"),
            ("proc.cpu.util[,,,,avg5,other]", "[m|TVK_NOTSUPPORTED] [Invalid sixth parameter.]"),
            ("proc.cpu.util[inetd]", "[m|TVK_NOTSUPPORTED] [Collector is not started.]"),
        ]
        for key, expected in cases:
            with self.subTest(key=key):
                self.assertEqual(key.ljust(WIDTH) + " " + expected + "\n", test_key(key, self.conf))

    def test_cpu_util_through_the_collector(self):
        work = tempfile.mkdtemp(prefix="tvk_proc_e2e.")
        self.addCleanup(shutil.rmtree, work, True)
        agent = Agent(work, ["Timeout=3"], start_agents=2).start()
        self.addCleanup(agent.cleanup)

        duty = "tvk_duty_%s$" % self.name
        keys = {
            "total": 'proc.cpu.util[,,,"%s"]' % duty,
            "user": 'proc.cpu.util[,,user,"%s"]' % duty,
            "system": 'proc.cpu.util[,,system,"%s"]' % duty,
            "stopped": 'proc.cpu.util[,,,"%s 1002$"]' % re.escape(self.name),
            "busy": "proc.cpu.util[%s,root,total,while,avg5,all]" % self.name,
        }

        def ask(key):
            reply = agent.ask(key)
            self.assertIsNotNone(reply, key)
            text = reply.decode()
            if text.startswith("TVK_NOTSUPPORTED\0"):
                self.assertEqual("TVK_NOTSUPPORTED\0Timeout while waiting for collector data.", text)
                return None
            return float(text)

        c0, t0 = cpu_ticks(self.duty.pid), time.time()
        for key in keys.values():
            wait_for(lambda: ask(key) is not None, 60, "a value of " + key)

        # a window of several passes: five seconds of the duty process's share
        c_first = cpu_ticks(self.duty.pid)
        wait_for(lambda: cpu_ticks(self.duty.pid) - c_first >= 5 * SHARE * HZ, 60, "more passes")
        values = {name: ask(key) for name, key in keys.items()}
        c1, t1 = cpu_ticks(self.duty.pid), time.time()
        share = (c1 - c0) / HZ / (t1 - t0) * 100

        self.assertEqual(0.0, values["stopped"])
        self.assertAlmostEqual(SHARE * 100, share, delta=6)
        self.assertAlmostEqual(share, values["total"], delta=6)
        # three readings a pass or so apart
        self.assertAlmostEqual(values["total"], values["user"] + values["system"], delta=3)
        # one busy shell: all of one CPU at most
        self.assertLess(0.0, values["busy"])
        self.assertLessEqual(values["busy"], 101.0)


if __name__ == "__main__":
    unittest.main()
