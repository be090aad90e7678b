"""Daemon start, pid file, signals, crash report, run-time control and process
titles, with a small daemon built like the agent (tests/helpers/tvknix_daemon):
collector #1, listeners #1 and #2 and active checks #1 under one main process."""

import fcntl
import os
import pwd
import re
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

from proc_util import alive, children, read_text, wait_for

HELPER = os.path.join(os.environ.get("TVK_TESTBIN", "../../build/tests"), "tvknix_daemon")

LINE = re.compile(r"^\s*(\d+):\d{8}:\d{6}\.\d{3} (.*)$")
STARTED = re.compile(r"^agent #(\d) started \[(.+) #(\d)\]$")


def cmdline(pid):
    with open("/proc/%d/cmdline" % pid, "rb") as f:
        return f.read()


class DaemonTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="tvk_daemon_")
        # a daemon that left root must still write its pid and log file here
        os.chmod(self.dir, 0o777)
        self.pidfile = os.path.join(self.dir, "agent.pid")
        self.logfile = os.path.join(self.dir, "agent.log")
        self.started = []

    def tearDown(self):
        for pid in self.started:
            for child in children(pid):
                os.kill(child, signal.SIGKILL)
            if alive(pid):
                os.kill(pid, signal.SIGKILL)
        shutil.rmtree(self.dir, ignore_errors=True)

    def args(self, *extra):
        return [HELPER, "-P", self.pidfile, "-L", self.logfile] + list(extra)

    def log_lines(self):
        """(pid, message) of every log line"""
        lines = []
        for line in read_text(self.logfile).splitlines():
            m = LINE.match(line)
            if m:
                lines.append((int(m.group(1)), m.group(2)))
        return lines

    def logged(self, message, pid=None):
        return any(m == message and (pid is None or p == pid) for p, m in self.log_lines())

    def workers(self):
        """{(type, number): pid} from the start lines of the workers"""
        found = {}
        for pid, message in self.log_lines():
            m = STARTED.match(message)
            if m:
                found[(m.group(2), int(m.group(3)))] = pid
        return found

    def wait_workers(self):
        return wait_for(lambda: len(self.workers()) == 4 and self.workers(), what="four workers")

    def start(self, *extra):
        """starts the daemon detached; its main pid"""
        run = subprocess.run(self.args("-A", *extra), capture_output=True, text=True, timeout=20)
        self.assertEqual(0, run.returncode, run.stderr)
        pid = wait_for(lambda: os.path.exists(self.pidfile) and read_text(self.pidfile), what="pid file")
        pid = int(pid)
        self.started.append(pid)
        self.wait_workers()
        return pid

    def start_foreground(self, *extra, **popen):
        p = subprocess.Popen(self.args("-f", *extra), stderr=subprocess.DEVNULL, text=True, **popen)
        self.started.append(p.pid)
        return p

    def rtc(self, option, pidfile=None):
        return subprocess.run([HELPER, "-P", pidfile or self.pidfile, "-R", option], capture_output=True,
                              text=True, timeout=20)

    def stop(self, pid):
        os.kill(pid, signal.SIGTERM)
        wait_for(lambda: not alive(pid), what="main process to end")

    def test_pid_file_locked_while_running_and_second_start_refused(self):
        pid = self.start()

        self.assertEqual(str(pid), read_text(self.pidfile))

        with open(self.pidfile, "r+") as f:
            with self.assertRaises(OSError):
                fcntl.lockf(f, fcntl.LOCK_EX | fcntl.LOCK_NB)

        refusal = ("Is this process already running? Could not lock PID file [%s]: "
                   "[11] Resource temporarily unavailable" % self.pidfile)

        second = subprocess.run(self.args("-A", "-f"), capture_output=True, text=True, timeout=20)
        self.assertEqual(1, second.returncode)
        self.assertIn(refusal, second.stderr)

        # detached, the refusal reaches the log file that the streams point at
        second = subprocess.run(self.args("-A"), capture_output=True, text=True, timeout=20)
        self.assertEqual(0, second.returncode)
        wait_for(lambda: refusal in read_text(self.logfile), what="refusal in the log")

        self.assertEqual(str(pid), read_text(self.pidfile))

        workers = list(self.workers().values())
        os.kill(pid, signal.SIGTERM)
        os.kill(pid, signal.SIGTERM)
        wait_for(lambda: not alive(pid), what="main process to end")

        self.assertFalse(os.path.exists(self.pidfile))
        for worker in workers:
            self.assertFalse(alive(worker))
        exiting = [m for p, m in self.log_lines() if p == pid and m.endswith("]. Exiting ...")]
        self.assertEqual(["Got signal [signal:15(SIGTERM),sender_pid:%d,sender_uid:0,reason:0]. Exiting ..."
                          % os.getpid()], exiting)
        self.assertTrue(self.logged("test daemon stopped", pid))

    def test_worker_stops_on_sigusr2_and_sighup_ends_the_daemon(self):
        p = self.start_foreground("-A")
        workers = self.wait_workers()

        # a worker leaves SIGTERM to the main process
        os.kill(workers[("collector", 1)], signal.SIGTERM)

        listener = workers[("listener", 1)]
        os.kill(listener, signal.SIGUSR2)
        wait_for(lambda: cmdline(listener).endswith(b": listener #1 [terminated]\0")
                 or cmdline(listener).endswith(b": listener #1 [terminated]"), what="terminated title")

        self.assertTrue(alive(workers[("collector", 1)]))
        self.assertTrue(alive(listener))
        self.assertIsNone(p.poll())

        active = workers[("active checks", 1)]
        os.kill(active, signal.SIGHUP)
        self.assertEqual(1, p.wait(timeout=20))

        self.assertTrue(self.logged("One child process died (PID:%d,exitcode/signal:1). Exiting ..." % active,
                                    p.pid))
        self.assertFalse(os.path.exists(self.pidfile))
        for worker in workers.values():
            self.assertFalse(alive(worker))

    def test_crash_report_of_a_worker(self):
        p = self.start_foreground("-A", "-C")
        self.assertEqual(1, p.wait(timeout=20))

        crashed = self.workers()[("listener", 2)]
        report = [m for pid, m in self.log_lines() if pid == crashed]
        start = report.index("Got signal [signal:11(SIGSEGV),reason:1,refaddr:(nil)]. Crashing ...")
        report = report[start:]

        expected = ["====== Fatal information: ======", "program counter not available for this architecture",
                    "=== Registers: ===", "register dump not available for this architecture",
                    "=== Backtrace: ===", "=== Memory map: ===", "================================"]
        positions = [report.index(line) for line in expected]
        self.assertEqual(sorted(positions), positions)

        frames = report[positions[4] + 1:positions[5]]
        self.assertTrue(frames and all(re.match(r"^\d+: ", f) for f in frames), frames)
        self.assertLessEqual(len(frames), 60)
        maps = report[positions[5] + 1:positions[6]]
        self.assertTrue(any(m.endswith("/tvknix_daemon") for m in maps), maps)

        self.assertTrue(self.logged("One child process died (PID:%d,exitcode/signal:1). Exiting ..." % crashed,
                                    p.pid))
        self.assertFalse(os.path.exists(self.pidfile))

    def test_titles(self):
        pid = self.start()
        workers = self.workers()
        command = " ".join(self.args("-A"))

        for (kind, number), status in [(("collector", 1), "collector [idle 1 sec]"),
                                       (("listener", 2), "listener #2 [waiting for connection]"),
                                       (("active checks", 1), "active checks #1 [idle 1 sec]")]:
            worker = workers[(kind, number)]
            title = "%s: %s" % (command, status)
            wait_for(lambda: cmdline(worker).rstrip(b"\0") == title.encode(), what="title " + title)

            ps = subprocess.run(["ps", "-o", "args=", "-p", str(worker)], capture_output=True, text=True)
            self.assertEqual(title, ps.stdout.strip())

        # the main process keeps its command line as it was given
        self.assertEqual(b"\0".join(a.encode() for a in self.args("-A")) + b"\0", cmdline(pid))

        self.stop(pid)

    def test_runtime_control_reaches_the_addressed_workers(self):
        pid = self.start()
        workers = self.workers()
        listener2 = workers[("listener", 2)]
        active = workers[("active checks", 1)]

        def answered(message, who):
            wait_for(lambda: self.logged(message, who), what=message)

        run = self.rtc("log_level_increase=listener,2")
        self.assertEqual(0, run.returncode, run.stderr)
        self.assertTrue(run.stderr.endswith("]: command sent successfully\n"), run.stderr)
        answered("log level has been increased to 4 (debug)", listener2)

        self.assertEqual(0, self.rtc("log_level_increase=collector,2").returncode)
        answered('cannot redirect signal: "collector #2" process does not exist', pid)

        self.assertEqual(0, self.rtc("log_level_decrease=%d" % active).returncode)
        answered("log level has been decreased to 2 (error)", active)

        self.assertEqual(0, self.rtc("log_level_increase").returncode)
        answered("log level has been increased to 5 (trace)", listener2)
        answered("log level has been increased to 3 (warning)", active)
        answered("log level has been increased to 4 (debug)", workers[("collector", 1)])
        answered("log level has been increased to 4 (debug)", workers[("listener", 1)])

        self.assertEqual(0, self.rtc("log_level_increase=listener,2").returncode)
        answered("cannot increase log level: maximum level has been already set", listener2)

        changes = [p for p, m in self.log_lines() if m.startswith("log level has been")]
        self.assertEqual(1, changes.count(workers[("collector", 1)]))
        self.assertEqual(1, changes.count(workers[("listener", 1)]))
        self.assertNotIn(pid, changes)

        run = self.rtc("config_cache_reload")
        self.assertEqual(1, run.returncode)
        self.assertIn("invalid runtime control option: config_cache_reload", run.stderr)

        # logfile_redirect: every process points its streams at the log file name again
        os.rename(self.logfile, self.logfile + ".1")
        self.assertEqual(0, self.rtc("logfile_redirect").returncode)
        for process in [pid] + list(workers.values()):
            wait_for(lambda: os.readlink("/proc/%d/fd/1" % process) == self.logfile, what="stdout of %d" % process)
            self.assertEqual(self.logfile, os.readlink("/proc/%d/fd/2" % process))

        self.stop(pid)

    def test_console_log_stays_on_the_terminal(self):
        p = self.start_foreground("-A", "-K", stdout=subprocess.PIPE)
        pipe = wait_for(lambda: os.path.exists(self.pidfile) and os.readlink("/proc/%d/fd/1" % p.pid))
        self.assertTrue(pipe.startswith("pipe:"), pipe)
        time.sleep(0.5)

        self.assertEqual(0, self.rtc("logfile_redirect").returncode)
        time.sleep(0.5)
        self.assertEqual(pipe, os.readlink("/proc/%d/fd/1" % p.pid))

        p.send_signal(signal.SIGTERM)
        out, _ = p.communicate(timeout=20)
        self.assertEqual(0, p.returncode)
        self.assertIn("agent #0 started [main process]", out)

    def test_stale_or_planted_pid_file_is_refused(self):
        sleeper = subprocess.Popen(["sleep", "30"])
        refusal = "cannot send command: PID file [%s] is not locked by a running agent\n" % self.pidfile

        try:
            with open(self.pidfile, "w") as f:
                f.write(str(sleeper.pid))

            run = self.rtc("log_level_increase")
            self.assertEqual(1, run.returncode)
            self.assertTrue(run.stderr.endswith("]: " + refusal), run.stderr)

            # locked, but by a process other than the one it names
            with open(self.pidfile, "r+") as f:
                fcntl.lockf(f, fcntl.LOCK_EX)
                run = self.rtc("log_level_increase")
                self.assertEqual(1, run.returncode)
                self.assertTrue(run.stderr.endswith("]: " + refusal), run.stderr)

            time.sleep(0.2)
            self.assertIsNone(sleeper.poll(), "an unrelated process was signalled")
        finally:
            sleeper.kill()
            sleeper.wait()

        with open(self.pidfile, "w") as f:
            f.write("0")
        run = self.rtc("log_level_increase")
        self.assertEqual(1, run.returncode)
        self.assertIn("cannot retrieve PID from file [%s]" % self.pidfile, run.stderr)

        missing = os.path.join(self.dir, "none.pid")
        run = self.rtc("log_level_increase", missing)
        self.assertEqual(1, run.returncode)
        self.assertIn("cannot open PID file [%s]: [2] No such file or directory" % missing, run.stderr)

    def test_leaves_root(self):
        run = subprocess.run(self.args("-f", "-U", "root"), capture_output=True, text=True, timeout=20)
        self.assertEqual(1, run.returncode)
        self.assertIn("User=root contradicts AllowRoot=0", run.stderr)
        self.assertIn("cannot run as root!", run.stderr)

        try:
            pwd.getpwnam("tarvik")
            tarvik_exists = True
        except KeyError:
            tarvik_exists = False

        if not tarvik_exists:
            run = subprocess.run(self.args("-f"), capture_output=True, text=True, timeout=20)
            self.assertEqual(1, run.returncode)
            self.assertIn("user tarvik does not exist", run.stderr)
            self.assertIn("cannot run as root!", run.stderr)

        run = subprocess.run(self.args("-U", "nobody"), capture_output=True, text=True, timeout=20)
        self.assertEqual(0, run.returncode, run.stderr)
        pid = int(wait_for(lambda: os.path.exists(self.pidfile) and read_text(self.pidfile)))
        self.started.append(pid)
        self.wait_workers()

        with open("/proc/%d/status" % pid) as f:
            ids = {line.split(":")[0]: line.split()[1:] for line in f if line.startswith(("Uid:", "Gid:"))}
        self.assertEqual(["65534"] * 4, ids["Uid"])
        self.assertEqual(["65534"] * 4, ids["Gid"])

        self.stop(pid)
        self.assertFalse(os.path.exists(self.pidfile))

    def test_failed_detach_is_a_failed_start(self):
        if shutil.which("prlimit") is None:
            self.skipTest("prlimit is missing")

        # once the daemon runs as nobody, one process is all that user may have
        run = subprocess.run(["prlimit", "--nproc=1:1"] + self.args("-U", "nobody"), capture_output=True,
                             text=True, timeout=20)
        self.assertEqual(1, run.returncode, run.stderr)
        self.assertIn("cannot fork: [11] Resource temporarily unavailable", run.stderr)
        self.assertFalse(os.path.exists(self.pidfile))

    def test_start_up_is_not_cut_short_by_a_signal(self):
        p = self.start_foreground("-A", "-S", "2")
        wait_for(lambda: any(m.startswith("worker #1 forked") for _, m in self.log_lines()), what="first worker")

        # arrives while the main process is half-way through starting its workers
        p.send_signal(signal.SIGTERM)
        self.assertEqual(0, p.wait(timeout=20))

        main = [m for pid, m in self.log_lines() if pid == p.pid]
        forked = [i for i, m in enumerate(main) if re.match(r"^worker #\d forked \(PID:\d+\)$", m)]
        exiting = [i for i, m in enumerate(main) if m.startswith("Got signal [signal:15(SIGTERM)")]
        self.assertEqual(4, len(forked), main)
        self.assertEqual(1, len(exiting), main)
        self.assertLess(forked[-1], exiting[0])

        for m in main:
            found = re.match(r"^worker #\d forked \(PID:(\d+)\)$", m)
            if found:
                self.assertFalse(alive(int(found.group(1))))
        self.assertFalse(os.path.exists(self.pidfile))


if __name__ == "__main__":
    unittest.main()
