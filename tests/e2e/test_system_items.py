"""The system items (CPU, load, memory, swap, kernel and the system itself)
through tarvik_agentd -t and a running agent, each against a tool that reads
the same figure on its own: uname, getconf, hostname (in a UTS namespace of
the test's own), /proc/loadavg, vmstat -s, free -b, uptime -s, /proc/swaps
and /proc/sys/kernel/pid_max.  A figure that moves is checked to lie
between two readings of its oracle, taken before and after the item."""

import datetime
import os
import re
import shutil
import subprocess
import tempfile
import threading
import time
import unittest

import netns
from proc_util import proc_stat, wait_for
from test_agent import Agent

BIN = os.environ.get("TVK_BIN", "../../build/bin")
AGENTD = os.path.join(BIN, "tarvik_agentd")
WIDTH = 45
VALUE = re.compile(r"^\[([udstm])\|(.*)\]$", re.S)


def test_line(key, prefix=()):
    """The bracketed part of the -t line of key, run without a configuration
    file (so without a collector)."""
    proc = subprocess.run(list(prefix) + [AGENTD, "-t", key], capture_output=True, timeout=60)
    out = proc.stdout.decode()
    if proc.returncode != 0 or not out.startswith(key.ljust(WIDTH) + " "):
        raise AssertionError("tarvik_agentd -t %s: %r %r" % (key, out, proc.stderr))
    return out[WIDTH + 1:].rstrip("\n")


def value(key, prefix=()):
    """The value of a key that must succeed, as int, float or text."""
    line = test_line(key, prefix)
    m = VALUE.match(line)
    if m is None or m.group(1) == "m":
        raise AssertionError("%s: %s" % (key, line))
    kind, text = m.groups()
    return int(text) if kind == "u" else float(text) if kind == "d" else text


def sh(*args):
    return subprocess.run(args, capture_output=True, check=True, timeout=60).stdout.decode()


def vmstat(name):
    """One counter of vmstat -s, by its label."""
    for line in sh("vmstat", "-s").splitlines():
        number, _, label = line.strip().partition(" ")
        if label.strip() == name:
            return int(number)
    raise AssertionError("vmstat -s has no %r" % name)


def loadavg():
    with open("/proc/loadavg") as f:
        return [float(x) for x in f.read().split()[:3]]


def swaps():
    """(total, free) bytes of /proc/swaps as it stands"""
    total = free = 0
    with open("/proc/swaps") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            total += int(fields[2]) * 1024
            free += (int(fields[2]) - min(int(fields[3]), int(fields[2]))) * 1024
    return total, free


def uptime_seconds():
    with open("/proc/uptime") as f:
        return float(f.read().split()[0])


def free_b():
    """total and free of the Mem: line of free -b"""
    for line in sh("free", "-b").splitlines():
        if line.startswith("Mem:"):
            fields = line.split()
            return int(fields[1]), int(fields[3])
    raise AssertionError("free -b has no Mem: line")


class Messages(unittest.TestCase):
    def test_failures_as_a_table(self):
        nap = "[m|TVK_NOTSUPPORTED] [%s]"
        cases = [
            ("kernel.maxproc[x]", "Item does not allow parameters."),
            ("system.uptime[]", "Item does not allow parameters."),
            ("system.cpu.switches[1]", "Item does not allow parameters."),
            ("system.cpu.intr[]", "Item does not allow parameters."),
            ("system.uname[x]", "Item does not allow parameters."),
            ("system.boottime[x]", "Item does not allow parameters."),
            ("system.sw.arch[x]", "Item does not allow parameters."),
            ("system.cpu.util[x,y,z,w]", "Too many parameters."),
            ("system.cpu.util[-1]", "Invalid first parameter."),
            ("system.cpu.util[2147483647]", "Invalid first parameter."),
            ("system.cpu.util[ALL]", "Invalid first parameter."),
            ("system.cpu.util[all,nice]", "Invalid second parameter."),
            ("system.cpu.util[all,user,avg2]", "Invalid third parameter."),
            ("system.cpu.util[,,]", "Collector is not started."),
            ("system.cpu.util[2147483646,iowait,avg15]", "Collector is not started."),
            ("system.cpu.load[x,avg2,z]", "Too many parameters."),
            ("system.cpu.load[cpu]", "Invalid first parameter."),
            ("system.cpu.load[percpu,avg10]", "Invalid second parameter."),
            ("system.cpu.num[online,max]", "Too many parameters."),
            ("system.cpu.num[offline]", "Invalid first parameter."),
            ("vm.memory.size[total,x]", "Too many parameters."),
            ("vm.memory.size[Total]", "Invalid first parameter."),
            ("vm.memory.size[shared]", "Invalid first parameter."),
            ("vm.memory.size[free]", "Collector is not started."),
            ("vm.memory.size[available]", "Collector is not started."),
            ("vm.memory.size[used]", "Collector is not started."),
            ("vm.memory.size[pused]", "Collector is not started."),
            ("vm.memory.size[pavailable]", "Collector is not started."),
            ("system.swap.size[all,free,x]", "Too many parameters."),
            ("system.swap.size[swap1]", "Invalid first parameter."),
            ("system.swap.size[all,x]", "Invalid second parameter."),
            ("system.swap.in[all,count,x]", "Too many parameters."),
            ("system.swap.in[/dev/sda2]", "Invalid first parameter."),
            ("system.swap.in[all,bytes]", "Invalid second parameter."),
            ("system.swap.out[x,count]", "Invalid first parameter."),
            ("system.swap.out[,Pages]", "Invalid second parameter."),
            ("system.hostname[a,b,c]", "Too many parameters."),
            ("system.hostname[netbios]", "NetBIOS is not supported on the current platform."),
            ("system.hostname[fqdn]", "Invalid first parameter."),
            ("system.hostname[host,upper]", "Invalid second parameter."),
        ]
        for key, message in cases:
            with self.subTest(key=key):
                self.assertEqual(nap % message, test_line(key))

    def test_print_lists_the_keys_in_table_order(self):
        # -p asks DNS (net.dns with the system's resolvers): never the machine's
        proc = netns.run([AGENTD, "-p"])
        keys = [l[:WIDTH].rstrip() for l in proc.stdout.decode().splitlines()]
        ours = ["kernel.maxproc", "vm.memory.size[free]", "system.cpu.switches", "system.cpu.intr",
                "system.cpu.util[all,idle]", "system.cpu.load[all,avg1]", "system.cpu.num[online]",
                "system.uname", "system.swap.size[all,free]", "system.swap.in[all]", "system.swap.out[all,count]",
                "system.uptime", "system.boottime", "system.sw.arch", "system.hostname"]
        self.assertEqual(ours, [k for k in keys if k in ours])
        self.assertEqual("system.hostname", keys[-1])


class Oracles(unittest.TestCase):
    def test_identity(self):
        self.assertEqual(sh("uname", "-snrvm").rstrip("\n"), value("system.uname"))
        self.assertEqual(sh("uname", "-m").rstrip("\n"), value("system.sw.arch"))
        with open("/proc/sys/kernel/pid_max") as f:
            self.assertEqual(int(f.read()), value("kernel.maxproc"))

    def test_cpu_numbers(self):
        online = int(sh("getconf", "_NPROCESSORS_ONLN"))
        self.assertEqual(online, value("system.cpu.num"))
        self.assertEqual(online, value("system.cpu.num[online]"))
        self.assertEqual(int(sh("getconf", "_NPROCESSORS_CONF")), value("system.cpu.num[max]"))

    def test_load_averages(self):
        online = int(sh("getconf", "_NPROCESSORS_ONLN"))
        for i, mode in enumerate(["avg1", "avg5", "avg15"]):
            for key, scale in [("system.cpu.load[,%s]" % mode, 1), ("system.cpu.load[percpu,%s]" % mode, online)]:
                with self.subTest(key=key):
                    before = loadavg()[i]
                    got = value(key) * scale
                    after = loadavg()[i]
                    self.assertLessEqual(min(before, after) - 0.0051, got)
                    self.assertGreaterEqual(max(before, after) + 0.0051, got)
        before = loadavg()[0]
        got = value("system.cpu.load")
        self.assertLessEqual(min(before, loadavg()[0]) - 0.0051, got)

    def test_counters_between_two_readings(self):
        cases = [
            ("system.cpu.switches", "CPU context switches"),
            ("system.cpu.intr", "interrupts"),
            ("system.swap.in", "pages swapped in"),
            ("system.swap.in[all,pages]", "pages swapped in"),
            ("system.swap.out[,count]", "pages swapped out"),
            ("system.swap.out[all,pages]", "pages swapped out"),
        ]
        for key, label in cases:
            with self.subTest(key=key):
                before = vmstat(label)
                got = value(key)
                after = vmstat(label)
                self.assertLessEqual(before, got)
                self.assertGreaterEqual(after, got)

    def test_boot_time_and_uptime(self):
        boot = value("system.boottime")
        self.assertEqual(vmstat("boot time"), boot)
        # uptime -s gives the local time of the boot to the second
        stamp = datetime.datetime.strptime(sh("uptime", "-s").strip(), "%Y-%m-%d %H:%M:%S")
        self.assertLessEqual(abs(time.mktime(stamp.timetuple()) - boot), 2)

        before = uptime_seconds()
        got = value("system.uptime")
        after = uptime_seconds()
        self.assertLessEqual(before - 2, got)
        self.assertGreaterEqual(after + 2, got)

    def test_swap_size_of_this_machine(self):
        # as the devices stand: no test turns swap on
        cases = [("system.swap.size", 1), ("system.swap.size[all,free]", 1), ("system.swap.size[,total]", 0)]
        for key, index in cases:
            with self.subTest(key=key):
                before = swaps()[index]
                got = value(key)
                after = swaps()[index]
                self.assertLessEqual(min(before, after), got)
                self.assertGreaterEqual(max(before, after), got)
        total, free = swaps()
        if total == 0:
            self.assertEqual(100.0, value("system.swap.size[,pfree]"))
            self.assertEqual(0.0, value("system.swap.size[,pused]"))
            self.assertEqual(0, value("system.swap.size[,used]"))
        else:
            self.assertLessEqual(abs(value("system.swap.size[,pfree]") - 100.0 * free / total), 1.0)

    def test_total_memory(self):
        total = free_b()[0]
        self.assertEqual(total, value("vm.memory.size"))
        self.assertEqual(total, value("vm.memory.size[total]"))

    def test_host_name_in_a_namespace_of_its_own(self):
        if subprocess.run(["unshare", "-u", "true"], capture_output=True).returncode != 0:
            self.skipTest("no UTS namespace for this test")
        cases = [
            ("system.hostname", "Node1.Lab.Local"),
            ("system.hostname[host]", "Node1.Lab.Local"),
            ("system.hostname[shorthost]", "Node1"),
            ("system.hostname[shorthost,lower]", "node1"),
            ("system.hostname[,lower]", "node1.lab.local"),
            ("system.hostname[host,none]", "Node1.Lab.Local"),
            # HostnameItem is system.hostname unless configured otherwise
            ("agent.hostname", "Node1.Lab.Local"),
        ]
        for key, expect in cases:
            with self.subTest(key=key):
                proc = subprocess.run(["unshare", "-u", "sh", "-c",
                                       'hostname Node1.Lab.Local && hostname && exec "$0" -t "$1"', AGENTD, key],
                                      capture_output=True, timeout=60)
                self.assertEqual(0, proc.returncode, proc.stderr)
                oracle, line = proc.stdout.decode().split("\n", 1)
                self.assertEqual("Node1.Lab.Local", oracle)
                self.assertEqual(key.ljust(WIDTH) + " [s|%s]\n" % expect, line)
                if key in ("system.hostname", "agent.hostname"):
                    self.assertEqual(oracle, expect)


class Collected(unittest.TestCase):
    """Items that read what a running agent's collector sampled."""

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="tvk_sysitems_e2e.")
        self.agent = None
        self.busy = None

    def tearDown(self):
        if self.busy is not None:
            self.busy.kill()
            self.busy.wait()
        if self.agent is not None:
            self.agent.cleanup()
        shutil.rmtree(self.work, ignore_errors=True)

    def ask(self, key):
        reply = self.agent.ask(key, timeout=30)
        self.assertIsNotNone(reply, key)
        self.assertFalse(reply.startswith(b"TVK_NOTSUPPORTED"), (key, reply))
        return reply.decode()

    def test_first_requests_wait_for_the_first_samples(self):
        # asked the moment the listener is up: the collector has no sample
        # yet, and the requests wait for it instead of answering without a value
        self.agent = Agent(self.work, start_agents=1).start()
        for key in ("vm.memory.size[free]", "system.cpu.util[all,idle]"):
            with self.subTest(key=key):
                text = self.ask(key)
                self.assertRegex(text, r"^\d+(\.\d+)?$")

    def test_free_memory_among_the_readings_of_free(self):
        # The value is the collector's latest snapshot, taken some time
        # before the request: free -b is read all the while from before the
        # agent starts until the answer is in, so every snapshot falls
        # among its readings.
        readings, stop = [], threading.Event()

        def sample():
            while not stop.is_set():
                readings.append(free_b()[1])

        sampler = threading.Thread(target=sample)
        sampler.start()
        try:
            wait_for(lambda: len(readings) > 0, 10, "a reading of free -b")
            self.agent = Agent(self.work, start_agents=1).start()
            got = int(self.ask("vm.memory.size[free]"))
            readings_after = len(readings)
            wait_for(lambda: len(readings) > readings_after, 10, "a reading of free -b after the answer")
        finally:
            stop.set()
            sampler.join()
        # what memory may do between two readings of free -b
        slack = 64 << 20
        self.assertLessEqual(min(readings) - slack, got)
        self.assertGreaterEqual(max(readings) + slack, got)

        total = free_b()[0]
        self.assertEqual(str(total), self.ask("vm.memory.size"))
        used = int(self.ask("vm.memory.size[used]"))
        self.assertLessEqual(0, used)
        self.assertGreaterEqual(total, used)
        for key in ("vm.memory.size[pused]", "vm.memory.size[pavailable]"):
            self.assertTrue(0.0 <= float(self.ask(key)) <= 100.0, key)

    def test_busy_cpu_is_not_idle(self):
        # a spinning process pinned to one CPU before the agent starts: every
        # sample of that CPU is busy, whatever else the machine runs
        cpu = max(os.sched_getaffinity(0))
        self.busy = subprocess.Popen(["python3", "-c", "import os\nos.sched_setaffinity(0, {%d})\nwhile True: pass"
                                      % cpu])
        # the processor field (39) of its stat line
        wait_for(lambda: (proc_stat(self.busy.pid) or [""] * 37)[36] == str(cpu), 10, "the busy process on its CPU")
        self.agent = Agent(self.work, start_agents=1).start()
        # with a single sample the share is the one since the boot: from the
        # second on it covers the busy time only
        wait_for(lambda: float(self.ask("system.cpu.util[%d,idle]" % cpu)) < 10.0, 30, "a busy CPU")
        busy = float(self.ask("system.cpu.util[%d,user]" % cpu)) + float(self.ask("system.cpu.util[%d,system]" % cpu))
        self.assertGreater(busy, 85.0)
        for mode in ("avg1", "avg5", "avg15"):
            self.assertTrue(0.0 <= float(self.ask("system.cpu.util[all,idle,%s]" % mode)) <= 100.0)


if __name__ == "__main__":
    unittest.main()
