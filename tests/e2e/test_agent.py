"""The agent daemon end to end: passive checks over plain TCP and TLS (PSK and
certificates, with openssl s_client and gnutls-cli as independent peers),
refused peers, its workers, its stop by signal or by a dying worker, run-time
control, and the command line.  Every agent runs in the foreground on
127.0.0.1 with a port chosen at run time and its own pid and log files."""

import os
import re
import resource
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

import agent_peer as peer
import netns
import pki
from proc_util import alive, children, read_text, wait_for

BIN = os.environ.get("TVK_BIN", "../../build/bin")
AGENTD = os.path.join(BIN, "tarvik_agentd")

LINE = re.compile(r"^\s*(\d+):\d{8}:\d{6}\.\d{3} (.*)$")
STARTED = re.compile(r"^agent #(\d+) started \[(.+?)(?: #(\d+))?\]$")

NOTSUPPORTED = b"TVK_NOTSUPPORTED\x00"


def proc_owner(pid):
    try:
        return os.stat("/proc/%d" % pid).st_uid
    except OSError:
        return None


def title(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return f.read().replace(b"\x00", b" ").decode(errors="replace").strip()
    except OSError:
        return ""


def run(args, **kwargs):
    return subprocess.run([AGENTD] + args, capture_output=True, timeout=60, **kwargs)


class Agent:
    """One tarvik_agentd in the foreground with a configuration of its own."""

    def __init__(self, workdir, lines=(), start_agents=3):
        self.dir = tempfile.mkdtemp(dir=workdir)
        self.port = peer.free_port()
        self.start_agents = start_agents
        self.conf = os.path.join(self.dir, "agent.conf")
        self.logfile = os.path.join(self.dir, "agent.log")
        self.pidfile = os.path.join(self.dir, "agent.pid")
        base = ["Hostname=e2e-agent", "ListenPort=%d" % self.port, "AllowRoot=1",
                "LogType=file", "LogFile=" + self.logfile, "PidFile=" + self.pidfile,
                "StartAgents=%d" % start_agents]
        if not any(l.startswith("Server=") for l in lines):
            base.append("Server=127.0.0.1")
        with open(self.conf, "w") as f:
            f.write("\n".join(base + list(lines)) + "\n")
        self.proc = None
        self.stdout = None

    def start(self):
        # the free port may be taken by a test running beside this one
        # before the agent binds it: then the agent starts again on another
        for attempt in range(5):
            if attempt > 0:
                self.stdout.close()
                os.unlink(self.logfile)
                self.port = peer.free_port()
                with open(self.conf) as f:
                    text = re.sub(r"(?m)^ListenPort=\d+$", "ListenPort=%d" % self.port, f.read())
                with open(self.conf, "w") as f:
                    f.write(text)
            self.stdout = open(os.path.join(self.dir, "stdout"), "w+b")
            self.proc = subprocess.Popen([AGENTD, "-f", "-c", self.conf], stdout=self.stdout,
                                         stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
            want = 1 + self.start_agents
            wait_for(lambda: len(self.started()) >= want or self.proc.poll() is not None,
                     what="the workers' start lines")
            if self.proc.poll() is None:
                return self
            if "Address already in use" not in self.log():
                break
        raise AssertionError("agent ended at start: " + self.output() + self.log())

    def output(self):
        self.stdout.seek(0)
        return self.stdout.read().decode(errors="replace")

    def log(self):
        return read_text(self.logfile)

    def lines(self):
        """(pid, text) of every log line"""
        found = []
        for l in self.log().splitlines():
            m = LINE.match(l)
            if m:
                found.append((int(m.group(1)), m.group(2)))
        return found

    def started(self):
        """{(process type, number): pid} of the workers' start lines"""
        found = {}
        for pid, text in self.lines():
            m = STARTED.match(text)
            if m and m.group(2) != "main process":
                found[(m.group(2), int(m.group(3) or 1))] = pid
        return found

    def wait_log(self, text, timeout=10.0):
        wait_for(lambda: text in self.log(), timeout, "log line " + repr(text))

    def ask(self, key, **kwargs):
        return peer.ask(self.port, key, **kwargs)

    def exchange(self, data, **kwargs):
        return peer.exchange(self.port, data, **kwargs)

    def wait_exit(self, timeout=20.0):
        return self.proc.wait(timeout=timeout)

    def stop(self):
        if self.proc is None or self.proc.poll() is not None:
            return self.proc.returncode if self.proc else None
        self.proc.send_signal(signal.SIGTERM)
        return self.wait_exit()

    def cleanup(self):
        if self.proc is not None and self.proc.poll() is None:
            workers = children(self.proc.pid)
            # a stop lets the agent remove its semaphore set; kill only if it hangs
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
            for pid in workers:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
        if self.stdout:
            self.stdout.close()


class AgentTestCase(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="tvk_agent_e2e.")
        self.agents = []

    def tearDown(self):
        for a in self.agents:
            a.cleanup()
        shutil.rmtree(self.work, ignore_errors=True)

    def agent(self, lines=(), start_agents=3, start=True):
        a = Agent(self.work, lines, start_agents)
        self.agents.append(a)
        return a.start() if start else a


class PassiveChecks(AgentTestCase):
    @classmethod
    def setUpClass(cls):
        cls.shared_work = tempfile.mkdtemp(prefix="tvk_agent_e2e.")
        cls.shared = Agent(cls.shared_work, ["Alias=ping.alias:agent.ping"]).start()

    @classmethod
    def tearDownClass(cls):
        cls.shared.stop()
        cls.shared.cleanup()
        shutil.rmtree(cls.shared_work, ignore_errors=True)

    def test_ping_reply_bytes(self):
        for key in (b"agent.ping", b"agent.ping\n", b"agent.ping\r\n", b"ping.alias"):
            with self.subTest(key=key):
                reply = self.shared.exchange(peer.frame(key))
                self.assertEqual(b"TVKD\x01\x01\x00\x00\x00\x00\x00\x00\x00" b"1", reply)

    def test_not_supported_payloads(self):
        cases = [
            ("agent.unknown", NOTSUPPORTED + b"Unsupported item key."),
            ("log[/tmp/x]", NOTSUPPORTED + b"Accessible only as active check."),
            ("agent.ping[1]", NOTSUPPORTED + b"Item does not allow parameters."),
            ("agent.ping[", NOTSUPPORTED + b"Invalid item key format."),
            ("system.run[echo 1]", NOTSUPPORTED + b"Unsupported item key."),
        ]
        for key, payload in cases:
            with self.subTest(key=key):
                reply = self.shared.exchange(peer.frame(key))
                self.assertEqual(peer.frame(payload), reply)
        self.assertEqual(38, len(cases[0][1]))

    def test_string_values(self):
        self.assertEqual(b"e2e-agent", self.shared.ask("agent.hostname"))
        self.assertEqual(b"1.0.0", self.shared.ask("agent.version"))

    def test_malformed_requests_are_not_answered(self):
        cases = [
            ("unframed", b"agent.ping\n", "is missing header"),
            ("trailing bytes", peer.frame("agent.ping") + b"tail", "is longer than expected"),
            ("short payload", peer.frame("agent.ping")[:-3], "is shorter than expected"),
            ("bad flags", b"TVKD\x05" + peer.frame("agent.ping")[5:], "unsupported protocol version \"5\""),
        ]
        for name, data, warning in cases:
            with self.subTest(name):
                s = socket.create_connection(("127.0.0.1", self.shared.port), timeout=10)
                try:
                    s.sendall(data)
                    if name == "short payload":
                        s.shutdown(socket.SHUT_WR)
                    self.assertEqual(b"", s.recv(100))
                finally:
                    s.close()
                self.shared.wait_log(warning)
        # the listeners still answer
        self.assertEqual(b"1", self.shared.ask("agent.ping"))

    def test_many_requests_in_parallel(self):
        import concurrent.futures
        with concurrent.futures.ThreadPoolExecutor(16) as pool:
            replies = list(pool.map(lambda _: self.shared.ask("agent.ping"), range(200)))
        self.assertEqual([b"1"] * 200, replies)


class Peers(AgentTestCase):
    def test_refused_peer_gets_no_reply_and_no_pause(self):
        a = self.agent(["Server=127.0.0.2"])
        self.assertIsNone(a.ask("agent.ping"))
        a.wait_log('failed to accept an incoming connection: connection from "127.0.0.1" rejected,'
                   ' allowed hosts: "127.0.0.2"')
        # Six refusals, two per listener, then an allowed peer: a listener
        # that paused after each refusal would hold the answer back a second.
        began = time.time()
        for _ in range(6):
            self.assertIsNone(a.ask("agent.ping"))
        self.assertEqual(b"1", a.ask("agent.ping", source="127.0.0.2"))
        self.assertLess(time.time() - began, 0.9)
        # a listener writes at most one such warning a second (test_agent_peers
        # follows a flood), so no more than one per refusal, at least the first
        self.assertLessEqual(a.log().count("rejected, allowed hosts"), 7)

    def test_empty_server_closes_without_answer_or_warning(self):
        a = self.agent(["Server="])
        self.assertIsNone(a.ask("agent.ping"))
        time.sleep(0.3)
        self.assertNotIn("failed to accept", a.log())

    def test_network_entry(self):
        a = self.agent(["Server=10.0.0.1,127.0.0.0/30"])
        self.assertEqual(b"1", a.ask("agent.ping", source="127.0.0.3"))
        self.assertIsNone(a.ask("agent.ping", source="127.0.0.4"))


class Tls(AgentTestCase):
    PSK_IDENTITY = "tvk-e2e"
    PSK = "1f87b595725ac58eb7ac9f2b4e0e9e1eab1b8c7a5b0d6f4e3c2a1908f7e6d5c4"

    @classmethod
    def setUpClass(cls):
        cls.pki = tempfile.mkdtemp(prefix="tvk_agent_pki.")
        pki.make(cls.pki, "/CN=Tarvik Test CA",
                 [("agent", "/CN=tarvik-agent"), ("server", "/CN=tarvik-server"), ("intruder", "/CN=intruder")],
                 key=pki.EC)
        with open(os.path.join(cls.pki, "psk"), "w") as f:
            f.write(cls.PSK + "\n")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.pki, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.pki, name)

    def cert_agent(self, extra=()):
        return self.agent(["TLSAccept=cert", "TLSCAFile=" + self.path("ca.crt"),
                           "TLSCertFile=" + self.path("agent.crt"), "TLSKeyFile=" + self.path("agent.key"),
                           "TLSServerCertIssuer=CN=Tarvik Test CA",
                           "TLSServerCertSubject=CN=tarvik-server"] + list(extra))

    def psk_agent(self):
        return self.agent(["TLSAccept=psk", "TLSPSKIdentity=" + self.PSK_IDENTITY,
                           "TLSPSKFile=" + self.path("psk")])

    def s_client(self, agent, *args):
        """The bytes the agent sent back through openssl s_client."""
        p = subprocess.run(["openssl", "s_client", "-connect", "127.0.0.1:%d" % agent.port, "-quiet"] + list(args), input=peer.frame("agent.ping"),
                           capture_output=True, timeout=30)
        return p.stdout

    def test_psk_with_openssl(self):
        a = self.psk_agent()
        for version in ("-tls1_2", "-tls1_3"):
            with self.subTest(version):
                out = self.s_client(a, version, "-psk_identity", self.PSK_IDENTITY, "-psk", self.PSK)
                self.assertEqual(peer.frame("1"), out)

    def test_psk_with_a_wrong_key_is_refused(self):
        a = self.psk_agent()
        out = self.s_client(a, "-tls1_2", "-psk_identity", self.PSK_IDENTITY, "-psk", "00" * 32)
        self.assertEqual(b"", out)
        a.wait_log("failed to accept an incoming connection: from 127.0.0.1:")
        self.assertEqual(b"", self.s_client(a, "-tls1_2", "-psk_identity", self.PSK_IDENTITY, "-psk", "11" * 32))

    def test_plain_connection_to_a_tls_only_agent(self):
        a = self.psk_agent()
        self.assertIsNone(a.ask("agent.ping"))
        a.wait_log("failed to accept an incoming connection: from 127.0.0.1: unencrypted connections"
                   " are not allowed")

    def test_psk_with_gnutls(self):
        if shutil.which("gnutls-cli") is None:
            self.skipTest("gnutls-cli is not installed")
        a = self.psk_agent()
        p = subprocess.run(["gnutls-cli", "--pskusername=" + self.PSK_IDENTITY, "--pskkey=" + self.PSK,
                            "--priority=NORMAL:-KX-ALL:+PSK:+ECDHE-PSK", "--port=%d" % a.port, "127.0.0.1"],
                           input=peer.frame("agent.ping"), capture_output=True, timeout=30)
        self.assertIn(peer.frame("1"), p.stdout, p.stderr)

    def test_certificate_with_openssl(self):
        a = self.cert_agent()
        out = self.s_client(a, "-cert", self.path("server.crt"), "-key", self.path("server.key"),
                            "-CAfile", self.path("ca.crt"), "-verify_return_error")
        self.assertEqual(peer.frame("1"), out)

    def test_certificate_with_a_subject_that_does_not_match(self):
        a = self.cert_agent()
        # one intruder per listener at once; refused peers make no listener
        # pause, so the next peer is answered at once
        intruders = [subprocess.Popen(["openssl", "s_client", "-connect", "127.0.0.1:%d" % a.port, "-quiet",
                                       "-cert", self.path("intruder.crt"), "-key", self.path("intruder.key"),
                                       "-CAfile", self.path("ca.crt")], stdin=subprocess.DEVNULL,
                                      stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
                     for _ in range(3)]
        for p in intruders:
            out, _ = p.communicate(timeout=30)
            self.assertEqual(b"", out)
        began = time.time()
        out = self.s_client(a, "-cert", self.path("server.crt"), "-key", self.path("server.key"),
                            "-CAfile", self.path("ca.crt"))
        self.assertEqual(peer.frame("1"), out)
        self.assertLess(time.time() - began, 0.7)
        # a listener that took two of them within a second wrote one warning
        self.assertIn(a.log().count("failed to accept an incoming connection: certificate subject does"
                                    " not match for 127.0.0.1"), (1, 2, 3))

    def test_certificate_with_gnutls(self):
        if shutil.which("gnutls-cli") is None:
            self.skipTest("gnutls-cli is not installed")
        a = self.cert_agent()
        p = subprocess.run(["gnutls-cli", "--x509cafile=" + self.path("ca.crt"),
                            "--x509certfile=" + self.path("server.crt"),
                            "--x509keyfile=" + self.path("server.key"), "--verify-hostname=tarvik-agent",
                            "--port=%d" % a.port, "127.0.0.1"],
                           input=peer.frame("agent.ping"), capture_output=True, timeout=30)
        self.assertIn(peer.frame("1"), p.stdout, p.stderr)


def ipc_ids(kind):
    """ids of the System V objects of one kind ("sem" or "shm") now present"""
    with open("/proc/sysvipc/" + kind) as f:
        rows = f.read().splitlines()[1:]
    return {int(r.split()[1]) for r in rows if r.strip()}


def sem_users(semid):
    """pids of the last operations on each semaphore of the set"""
    p = subprocess.run(["ipcs", "-s", "-i", str(semid)], capture_output=True, text=True)
    pids = set()
    for line in p.stdout.splitlines():
        cols = line.split()
        if len(cols) == 5 and cols[0].isdigit():
            pids.add(int(cols[4]))
    return pids


def shm_of(pid):
    with open("/proc/sysvipc/shm") as f:
        rows = [r.split() for r in f.read().splitlines()[1:] if r.strip()]
    # columns: key shmid perms size cpid lpid ...
    return {int(r[1]) for r in rows if int(r[4]) == pid}


class Lifecycle(AgentTestCase):
    def test_workers_and_their_log_lines(self):
        a = self.agent()
        self.assertIn("agent #0 started [main process]", a.log())
        self.assertIn("Starting Tarvik Agent [e2e-agent]. Tarvik 1.0.0 (revision ", a.log())
        self.assertIn("using configuration file: " + a.conf, a.log())
        started = a.started()
        self.assertEqual({("collector", 1), ("listener", 1), ("listener", 2), ("listener", 3)}, set(started))
        texts = [t for _, t in a.lines()]
        for n, (kind, num) in enumerate([("collector", 1), ("listener", 1), ("listener", 2), ("listener", 3)], 1):
            if kind == "collector":
                self.assertIn("agent #1 started [collector]", texts)
            else:
                self.assertIn("agent #%d started [listener #%d]" % (n, num), texts)
        self.assertEqual(sorted(started.values()), children(a.proc.pid))
        wait_for(lambda: "listener #3 [waiting for connection]" in title(started[("listener", 3)]),
                 what="the listener's title")
        self.assertIn("collector", title(started[("collector", 1)]))
        self.assertIn("Starting Tarvik Agent [e2e-agent]. Tarvik 1.0.0 (revision ", a.output())
        self.assertIn("Press Ctrl+C to exit.", a.output())

    def test_sigterm_stops_cleanly(self):
        # sets and segments left by killed programs may carry a pid the
        # agent now has: only those that appeared with the agent can be its own
        sem_before, shm_before = ipc_ids("sem"), ipc_ids("shm")
        a = self.agent()
        self.assertEqual(b"1", a.ask("agent.ping"))
        pids = [a.proc.pid] + list(a.started().values())
        mine_sem = {i for i in ipc_ids("sem") - sem_before if sem_users(i) & set(pids)}
        mine_shm = shm_of(a.proc.pid) - shm_before
        self.assertEqual(1, len(mine_sem))
        self.assertTrue(os.path.exists(a.pidfile))
        with open(a.pidfile) as f:
            self.assertEqual(str(a.proc.pid), f.read())
        self.assertEqual(0, a.stop())
        self.assertFalse(any(alive(p) for p in pids))
        self.assertIn("Tarvik Agent stopped. Tarvik 1.0.0 (revision ", a.log())
        self.assertFalse(os.path.exists(a.pidfile))
        self.assertFalse(mine_sem & ipc_ids("sem"))
        self.assertFalse(mine_shm & ipc_ids("shm"))

    def test_killing_a_worker_stops_the_agent_with_failure(self):
        for victim in (("listener", 2), ("collector", 1)):
            with self.subTest(victim):
                a = self.agent()
                workers = a.started()
                os.kill(workers[victim], signal.SIGKILL)
                self.assertEqual(1, a.wait_exit())
                self.assertIn("One child process died (PID:%d,exitcode/signal:9). Exiting ..." % workers[victim],
                              a.log())
                self.assertIn("Tarvik Agent stopped.", a.log())
                wait_for(lambda: not any(alive(p) for p in workers.values()), what="the workers' end")
                self.assertFalse(os.path.exists(a.pidfile))

    def test_worker_that_cannot_be_forked_fails_the_start(self):
        # a user of its own: processes of a shared one (nobody) started by
        # tests running beside this one would count against its limit
        uid = 64000 + os.getpid() % 900
        if os.geteuid() != 0:
            self.skipTest("needs root to change the user")
        if any(proc_owner(int(e)) == uid for e in os.listdir("/proc") if e.isdigit()):
            self.skipTest("user %d already runs processes" % uid)
        a = self.agent(start=False)
        os.chmod(self.work, 0o777)
        os.chmod(a.dir, 0o777)
        # the main process, the collector and one listener: the second
        # listener cannot be forked
        p = subprocess.run([AGENTD, "-f", "-c", a.conf], capture_output=True, timeout=60, user=uid, group=uid,
                           extra_groups=[],
                           preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NPROC, (3, 3)))
        self.assertEqual(1, p.returncode, p.stderr)
        log = a.log()
        self.assertIn("cannot start listener #2: [11] Resource temporarily unavailable", log)
        self.assertIn("Tarvik Agent stopped.", log)
        self.assertNotIn("One child process died", log)
        self.assertFalse(any(proc_owner(int(e)) == uid for e in os.listdir("/proc") if e.isdigit()))

    def test_runtime_control_reaches_one_listener(self):
        a = self.agent()
        workers = a.started()
        p = run(["-c", a.conf, "-R", "log_level_increase=listener,2"])
        self.assertEqual(0, p.returncode, p.stderr)
        self.assertIn(b"command sent successfully", p.stderr)
        a.wait_log("log level has been increased to 4 (debug)")
        # that listener now logs its requests at debug level, the others do not
        # (the kernel picks the listener of each connection)
        for _ in range(300):
            self.assertEqual(b"1", a.ask("agent.ping"))
            if "Requested [agent.ping]" in a.log():
                break
        requested = {pid for pid, t in a.lines() if t == "Requested [agent.ping]"}
        self.assertEqual({workers[("listener", 2)]}, requested)
        for _ in range(30):
            self.assertEqual(b"1", a.ask("agent.ping"))
        requested = {pid for pid, t in a.lines() if t == "Requested [agent.ping]"}
        self.assertEqual({workers[("listener", 2)]}, requested)
        # the signals were queued before the command reported success: by now
        # a worker raised by mistake would have logged it
        raised = [pid for pid, t in a.lines() if t.startswith("log level has been increased")]
        self.assertEqual([workers[("listener", 2)]], raised)

    def test_runtime_control_without_a_running_agent(self):
        a = self.agent(start=False)
        p = run(["-c", a.conf, "-R", "log_level_increase"])
        self.assertEqual(1, p.returncode)

    def test_listen_failure_is_a_start_failure(self):
        blocker = socket.socket()
        blocker.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        a = self.agent(start=False)
        blocker.bind(("0.0.0.0", a.port))
        blocker.listen(1)
        try:
            p = run(["-f", "-c", a.conf])
        finally:
            blocker.close()
        self.assertEqual(1, p.returncode)
        self.assertIn("listener failed: bind() for [[-]:%d] failed:" % a.port, a.log())
        self.assertIn("Tarvik Agent stopped.", a.log())

    def test_detached_agent(self):
        a = self.agent(start=False)
        p = run(["-c", a.conf])
        self.assertEqual(0, p.returncode, p.stderr)
        pid = int(wait_for(lambda: read_text(a.pidfile), what="the pid file"))
        try:
            wait_for(lambda: len(a.started()) == 4, what="the workers' start lines")
            self.assertEqual(b"1", a.ask("agent.ping"))
            self.assertNotEqual(os.getsid(0), os.getsid(pid))
        finally:
            os.kill(pid, signal.SIGTERM)
        wait_for(lambda: not alive(pid), what="the agent's end")
        wait_for(lambda: not os.path.exists(a.pidfile), what="the pid file's removal")
        self.assertIn("Tarvik Agent stopped.", a.log())

    def test_active_only_configuration_opens_no_listener(self):
        a = self.agent(["ServerActive=127.0.0.1:%d" % peer.free_port()], start_agents=0)
        self.assertEqual({("collector", 1), ("active checks", 1)}, set(a.started()))
        with self.assertRaises(ConnectionRefusedError):
            peer.ask(a.port, "agent.ping")
        self.assertEqual(0, a.stop())


class CommandLine(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="tvk_agent_cli.")
        self.conf = os.path.join(self.work, "agent.conf")
        with open(self.conf, "w") as f:
            f.write("UserParameter=e2e.echo,echo hello\nAlias=e2e.alias:agent.ping\n")

    def tearDown(self):
        shutil.rmtree(self.work, ignore_errors=True)

    def test_option_errors(self):
        cases = [
            (["-c", "a", "-c", "b"], 'option "-c" or "--config" specified multiple times'),
            (["-c", "a", "--config", "b", "-f", "-f"], 'option "-f" or "--foreground" specified multiple times'),
            (["-p", "-t", "agent.ping"], 'only one of options "-p" or "--print", "-t" or "--test", "-R" or'
                                         ' "--runtime-control" can be used'),
            (["-p", "stray"], 'invalid parameter "stray"'),
            (["-R", "no_such_command"], "invalid runtime control option"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                p = run(args)
                self.assertEqual(1, p.returncode)
                self.assertIn(message, p.stderr.decode())
        p = run(["-c", "a", "-c", "b", "-f", "-f"])
        self.assertEqual(2, p.stderr.decode().count("specified multiple times"))

    def test_unknown_option_prints_usage(self):
        p = run(["-x"])
        self.assertEqual(1, p.returncode)
        self.assertIn(b"invalid option -- x", p.stderr)
        self.assertTrue(p.stdout.startswith(b"usage:\n  tarvik_agentd [-c config-file]\n"), p.stdout)

    def test_help(self):
        for args in (["-h"], ["--help"], ["-h", "-x"], ["-h", "-c", "a", "-c", "b"]):
            with self.subTest(args=args):
                p = run(args)
                self.assertEqual(0, p.returncode)
                out = p.stdout.decode()
                self.assertTrue(out.startswith(
                    "usage:\n"
                    "  tarvik_agentd [-c config-file]\n"
                    "  tarvik_agentd [-c config-file] -p\n"
                    "  tarvik_agentd [-c config-file] -t item-key\n"
                    "  tarvik_agentd [-c config-file] -R runtime-option\n"
                    "  tarvik_agentd -h\n"
                    "  tarvik_agentd -V\n"
                    "\n"
                    "A Tarvik daemon for monitoring of various server parameters.\n"
                    "\n"
                    "Options:\n"
                    "  -c --config config-file        Path to the configuration file\n"
                    "                                 (default: \"/etc/tarvik/tarvik_agentd.conf\")\n"), out)
                self.assertIn("  -R --runtime-control runtime-option   Perform administrative functions\n", out)
                self.assertIn("        process-type,N           Process type and number (e.g., listener,3)\n", out)
                self.assertTrue(out.endswith(
                    "Default loadable module location:\n"
                    "  LoadModulePath                 \"/usr/local/tarvik/lib/modules\"\n"
                    "\n"
                    "Example: tarvik_agentd -c /etc/tarvik/tarvik_agentd.conf\n\n"), out)

    def test_version(self):
        p = run(["-V"])
        self.assertEqual(0, p.returncode)
        self.assertTrue(p.stdout.startswith(b"tarvik_agentd (daemon) 1.0.0\nRevision "), p.stdout)

    def test_test_and_print_without_a_configuration_file(self):
        p = run(["-t", "agent.ping"])
        self.assertEqual(0, p.returncode)
        self.assertEqual("agent.ping".ljust(45).encode() + b" [u|1]\n", p.stdout)
        p = run(["-t", "agent.nothing"])
        self.assertEqual(0, p.returncode)
        self.assertEqual("agent.nothing".ljust(45).encode() + b" [m|TVK_NOTSUPPORTED] [Unsupported item key.]\n",
                         p.stdout)
        # -p asks DNS (net.dns with the system's resolvers): never the machine's
        p = netns.run([AGENTD, "-p"])
        self.assertEqual(0, p.returncode)
        self.assertIn("agent.version".ljust(45).encode() + b" [s|1.0.0]\n", p.stdout)

    def test_test_and_print_with_a_configuration_file(self):
        p = run(["-c", self.conf, "-t", "e2e.echo"])
        self.assertEqual(0, p.returncode, p.stderr)
        self.assertEqual("e2e.echo".ljust(45).encode() + b" [t|hello]\n", p.stdout)
        p = netns.run([AGENTD, "-c", self.conf, "-p"])
        self.assertEqual(0, p.returncode, p.stderr)
        self.assertIn("e2e.echo".ljust(45).encode() + b" [t|hello]\n", p.stdout)
        self.assertIn("e2e.alias".ljust(45).encode() + b" [u|1]\n", p.stdout)

    def test_module_that_cannot_be_loaded(self):
        with open(self.conf, "a") as f:
            f.write("LoadModulePath=%s\nLoadModule=absent.so\n" % self.work)
        p = run(["-c", self.conf, "-t", "agent.ping"])
        self.assertEqual(1, p.returncode)
        self.assertIn(b"loading modules failed, exiting...", p.stderr)
        self.assertEqual(b"", p.stdout)

    def test_bad_configuration_lines(self):
        cases = [
            ("Alias=bad alias:agent.ping", 'cannot add alias "bad alias:agent.ping": invalid character at position 4'),
            ("UserParameter=nocomma", 'cannot add user parameter "nocomma": not comma-separated'),
            ("NoSuchParameter=1", 'unknown parameter "NoSuchParameter"'),
        ]
        for line, message in cases:
            with self.subTest(line=line):
                with open(self.conf, "w") as f:
                    f.write(line + "\n")
                p = run(["-c", self.conf, "-t", "agent.ping"])
                self.assertEqual(1, p.returncode)
                self.assertIn(message, p.stderr.decode())

    def test_sample_configuration(self):
        sample = os.path.join(os.environ.get("TVK_SRCDIR", "../.."), "conf", "tarvik_agentd.conf")
        p = run(["-c", sample, "-t", "agent.ping"])
        self.assertEqual(0, p.returncode, p.stderr)
        self.assertEqual("agent.ping".ljust(45).encode() + b" [u|1]\n", p.stdout)
        with open(sample) as f:
            text = f.read()
        self.assertIn("\nServer=127.0.0.1\n", text)
        names = ("Server ServerActive Hostname HostnameItem HostMetadata HostMetadataItem HostInterface "
                 "HostInterfaceItem BufferSize BufferSend PidFile LogType LogFile LogFileSize Timeout ListenPort "
                 "ListenIP SourceIP DebugLevel StartAgents RefreshActiveChecks MaxLinesPerSecond "
                 "EnableRemoteCommands LogRemoteCommands UnsafeUserParameters Alias UserParameter SyslogFacility "
                 "LoadModulePath LoadModule AllowRoot User TLSConnect TLSAccept TLSCAFile TLSCRLFile "
                 "TLSServerCertIssuer TLSServerCertSubject TLSCertFile TLSKeyFile TLSPSKIdentity TLSPSKFile "
                 "TLSCipherCert13 TLSCipherCert TLSCipherPSK13 TLSCipherPSK TLSCipherAll13 TLSCipherAll AllowKey "
                 "DenyKey ListenBacklog").split()
        self.assertEqual(51, len(names))
        for name in names:
            self.assertRegex(text, r"(?m)^#? ?%s=" % name)

    def test_start_needs_a_valid_configuration(self):
        with open(self.conf, "w") as f:
            f.write("Hostname=h\nAllowRoot=1\nLogType=console\n")
        p = run(["-f", "-c", self.conf])
        self.assertEqual(1, p.returncode)
        self.assertIn('StartAgents is not 0, parameter "Server" must be defined', p.stderr.decode())
        p = run(["-c", os.path.join(self.work, "absent.conf")])
        self.assertEqual(1, p.returncode)
        self.assertIn("cannot open config file", p.stderr.decode())


if __name__ == "__main__":
    unittest.main()
