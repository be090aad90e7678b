"""Active checks inside TLS: stunnel4 as the TLS server in front of the plain
stand-in server of test_active, so that the stand-in records what came
through the tunnel.  The agent connects with a pre-shared key or with
certificates made by pki.py; the failing cases check that nothing reaches
the server and that the agent's warning names the reason on one line."""

import contextlib
import os
import re
import shutil
import signal
import subprocess
import tempfile
import unittest

import agent_peer as peer
import pki
from proc_util import read_text, wait_for
from test_active import ActiveTestCase, item
from test_agent import LINE

STUNNEL = "/usr/bin/stunnel4"

PSK_IDENTITY = "tvk-e2e-active"
PSK = "6b3c0e1d2a4f59687a8b9c0d1e2f30415263748596a7b8c9dae0f10213243546"
OTHER_PSK = "f0e1d2c3b4a5968778695a4b3c2d1e0f0011223344556677889900aabbccddee"

# RFC 2253 texts of the names the certificates below are made with
CA_DN = "CN=Tarvik E2E CA,O=Tarvik"
SECOND_CA_DN = "CN=Tarvik Second CA,O=Tarvik"
SERVER_DN = "CN=tvk-server,O=Tarvik"

# an upload of agent.ping and agent.hostname values, byte for byte
VALUE = rb'\{"host":"e2e-agent","key":"agent\.(ping|hostname)","value":"(1|e2e-agent)","id":\d+,"clock":\d+,"ns":\d+\}'
DATA_MESSAGE = re.compile(rb'^\{"request":"agent data","session":"[0-9a-f]{32}","data":\[' + VALUE + rb'(,' + VALUE +
                          rb')*\],"clock":\d+,"ns":\d+\}$')


class Stunnel:
    """One stunnel4 in the foreground, accepting TLS on a port of its own and
    passing the plain stream on to target_port unless the settings name
    another "connect"; restart() puts other settings in place on the same
    port."""

    def __init__(self, workdir, target_port):
        self.dir = workdir
        self.target = target_port
        self.port = peer.free_port()
        self.conf = os.path.join(workdir, "stunnel.conf")
        self.logfile = os.path.join(workdir, "stunnel.log")
        self.proc = None
        self.out = None

    def start(self, settings, keep_port=False):
        self.stop()
        # the free port may be taken by a test running beside this one before
        # stunnel binds it; a restart keeps the port the agent was given
        for attempt in range(5):
            if attempt > 0 and not keep_port:
                self.port = peer.free_port()
            service = {"accept": "127.0.0.1:%d" % self.port, "connect": "127.0.0.1:%d" % self.target}
            service.update(settings)
            lines = ["foreground = yes", "pid =", "output = " + self.logfile, "debug = info", "[tvk]"]
            with open(self.conf, "w") as f:
                f.write("\n".join(lines + ["%s = %s" % kv for kv in service.items()]) + "\n")
            if os.path.exists(self.logfile):
                os.unlink(self.logfile)
            self.out = open(os.path.join(self.dir, "stunnel.out"), "w+b")
            self.proc = subprocess.Popen([STUNNEL, self.conf], stdout=self.out, stderr=subprocess.STDOUT,
                                         stdin=subprocess.DEVNULL)
            wait_for(lambda: "Accepting new connections" in self.log() or self.proc.poll() is not None, 20,
                     "stunnel accepting connections")
            if self.proc.poll() is None:
                return self
            self.out.seek(0)
            output = self.out.read().decode(errors="replace")
            self.out.close()
            self.proc = None
            if "Address already in use" not in output:
                break
        raise AssertionError("stunnel ended at start: " + output)

    def restart(self, settings):
        return self.start(settings, keep_port=True)

    def log(self):
        return read_text(self.logfile)

    def idle(self):
        """Every connection stunnel accepted has ended on both sides."""
        log = self.log()
        return log.count("accepted connection from") == log.count("byte(s) sent to TLS")

    def stop(self):
        if self.proc is None:
            return
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.out.close()
        self.proc = None


class TlsTestCase(ActiveTestCase):
    """Certificates of three authorities, made once: the agent trusts the
    first two; the third is a stranger that bears the first one's name."""

    @classmethod
    def setUpClass(cls):
        cls.pki = tempfile.mkdtemp(prefix="tvk_active_tls_pki.")
        for name, ca, leaves in (
                ("ca", "/O=Tarvik/CN=Tarvik E2E CA",
                 [("server", "/O=Tarvik/CN=tvk-server"), ("other", "/O=Tarvik/CN=tvk-other"),
                  ("agent", "/O=Tarvik/CN=tvk-agent")]),
                ("second", "/O=Tarvik/CN=Tarvik Second CA", [("server", "/O=Tarvik/CN=tvk-server")]),
                ("rogue", "/O=Tarvik/CN=Tarvik E2E CA", [("server", "/O=Tarvik/CN=tvk-server")])):
            os.mkdir(os.path.join(cls.pki, name))
            pki.make(os.path.join(cls.pki, name), ca, leaves, key=pki.EC)
        with open(cls.file("trusted.crt"), "w") as out:
            for name in ("ca", "second"):
                with open(cls.file(name, "ca.crt")) as f:
                    out.write(f.read())
        for name, key in (("agent.psk", PSK), ("server.psk", PSK_IDENTITY + ":" + PSK),
                          ("other.psk", PSK_IDENTITY + ":" + OTHER_PSK)):
            with open(os.open(cls.file(name), os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
                f.write(key + "\n")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.pki, ignore_errors=True)

    @classmethod
    def file(cls, *parts):
        return os.path.join(cls.pki, *parts)

    def setUp(self):
        super().setUp()
        self.tunnel = Stunnel(self.work, self.server.port)

    def tearDown(self):
        self.tunnel.stop()
        super().tearDown()

    @contextlib.contextmanager
    def case(self, name):
        """One case of a table: a stand-in server of its own, which a request
        still under way from the case before cannot reach, and no agent or
        stunnel left behind whatever the case's outcome."""
        with self.subTest(name):
            self.server.close()
            self.server = self.stand_in()
            self.tunnel = Stunnel(self.work, self.server.port)
            try:
                yield
            except Exception as e:
                # what the programs said, for a failure that does not repeat
                for a in self.agents:
                    e.add_note("agent log:\n" + a.log()[-4000:])
                e.add_note("stunnel log:\n" + self.tunnel.log()[-4000:])
                raise
            finally:
                for a in self.agents:
                    a.cleanup()
                self.agents.clear()
                self.tunnel.stop()

    def agent_lines(self, mode, further=()):
        # the agent's listener takes the same kind of connection: a key or
        # certificate file needs it
        if mode == "psk":
            lines = ["TLSConnect=psk", "TLSAccept=psk", "TLSPSKIdentity=" + PSK_IDENTITY,
                     "TLSPSKFile=" + self.file("agent.psk")]
        else:
            lines = ["TLSConnect=cert", "TLSAccept=cert", "TLSCAFile=" + self.file("trusted.crt"),
                     "TLSCertFile=" + self.file("ca", "agent.crt"), "TLSKeyFile=" + self.file("ca", "agent.key")]
        return lines + list(further)

    def server_settings(self, mode, cert=("ca", "server"), client_ca="ca", psk="server.psk", backend_down=False,
                        **options):
        """stunnel's service settings: the key or the certificates, a port
        nothing listens on behind it when backend_down, and any further
        stunnel options as they are"""
        if mode == "psk":
            settings = {"PSKsecrets": self.file(psk)}
        else:
            settings = {"cert": self.file(cert[0], cert[1] + ".crt"), "key": self.file(cert[0], cert[1] + ".key"),
                        "CAfile": self.file(client_ca, "ca.crt"), "verify": "2"}
        if backend_down:
            settings["connect"] = "127.0.0.1:%d" % peer.free_port()
        settings.update(options)
        return settings

    def assert_one_line_warning(self, agent, start, rest):
        """The warning starting with start is the only one of its kind, goes on
        as the pattern rest says and ends on its own line; every line of the
        log is a whole log line, and no other warning repeats the failure."""
        log = agent.log()
        for l in log.splitlines():
            self.assertRegex(l, LINE, "a log line without its prefix")
        found = [l for l in log.splitlines() if start in l]
        self.assertEqual(1, len(found), log)
        self.assertRegex(found[0], re.escape(start) + "(" + rest + r").*\)$")
        self.assertNotIn("SSL_shutdown()", log)


class ActiveChecksInsideTls(TlsTestCase):
    # (name, agent mode, further agent settings, server settings)
    DELIVERED = [
        ("pre-shared key", "psk", (), {}),
        ("pre-shared key, TLS 1.2", "psk", (), {"sslVersionMax": "TLSv1.2", "ciphers": "PSK"}),
        ("certificates, any issuer and subject", "cert", (), {}),
        # the default TLS 1.2 list holds RSA ciphers alone; these keys are EC
        ("certificates, TLS 1.2", "cert", ("TLSCipherCert=EECDH+aECDSA+AES128",), {"sslVersionMax": "TLSv1.2"}),
        ("certificates, matching issuer and subject", "cert",
         ("TLSServerCertIssuer=" + CA_DN, "TLSServerCertSubject=" + SERVER_DN), {}),
        ("certificates, another trusted issuer and the required subject alone", "cert",
         ("TLSServerCertSubject=" + SERVER_DN,), {"cert": ("second", "server")}),
    ]

    def test_values_are_delivered(self):
        for name, mode, further, settings in self.DELIVERED:
            with self.case(name):
                self.server.items = [item("agent.ping"), item("agent.hostname")]
                self.tunnel.start(self.server_settings(mode, **settings))
                a = self.agent(self.agent_lines(mode, further), server_port=self.tunnel.port)
                wait_for(lambda: len(self.server.values("agent.ping")) >= 3, 20, "three uploads inside TLS")

                self.assertEqual(b'{"request":"active checks","host":"e2e-agent","port":%d}' % a.port,
                                 self.server.payloads("active checks")[0])
                # every byte as it left the agent
                for payload in self.server.payloads("agent data"):
                    self.assertRegex(payload, DATA_MESSAGE)
                self.assertEqual(1, len({m["session"] for m in self.server.of("agent data")}))
                values = [(v["id"], v["key"], v["value"]) for v in self.server.values()]
                self.assertEqual(list(range(1, len(values) + 1)), [i for i, _, _ in values])
                self.assertEqual({("agent.ping", "1"), ("agent.hostname", "e2e-agent")},
                                 {(k, v) for _, k, v in values})
                self.assertNotIn("started to fail", a.log())

    def test_silent_server_times_out_inside_tls(self):
        for mode in ("psk", "cert"):
            with self.case(mode):
                self.server.items = [item("agent.ping")]
                self.server.mode = "silent"
                self.tunnel.start(self.server_settings(mode))
                a = self.agent(self.agent_lines(mode, ["Timeout=3"]), server_port=self.tunnel.port)
                start = "active check data upload to [127.0.0.1:%d] started to fail ([recv] " % self.tunnel.port
                a.wait_log(start, 20)
                self.assert_one_line_warning(a, start, re.escape("SSL_read() timed out"))
                wait_for(lambda: len(self.server.of("agent data")) >= 2, 30, "a second upload after a silent one")

    # (name, agent mode, further agent settings, settings of the failing
    # server, the reason the warnings name and the label of a failed upload,
    # both patterns)
    REFUSED = [
        ("another pre-shared key", "psk", (), {"psk": "other.psk"},
         re.escape('TLS read fatal alert "illegal parameter"'), re.escape("[connect] ")),
        ("another subject", "cert", ("TLSServerCertSubject=" + SERVER_DN,), {"cert": ("ca", "other")},
         re.escape('subject: peer: "CN=tvk-other,O=Tarvik", required: "%s"' % SERVER_DN), re.escape("[connect] ")),
        ("another issuer", "cert", ("TLSServerCertIssuer=" + CA_DN,), {"cert": ("second", "server")},
         re.escape('issuer: peer: "%s", required: "%s"' % (SECOND_CA_DN, CA_DN)), re.escape("[connect] ")),
        ("an unknown authority of the same name", "cert", ("TLSServerCertIssuer=" + CA_DN,),
         {"cert": ("rogue", "server")}, re.escape("certificate signature failure"), re.escape("[connect] ")),
        # TLS 1.3 completes the client's handshake before the server has
        # checked the client's certificate
        ("the agent's certificate refused", "cert", (), {"client_ca": "second"}, re.escape("alert unknown ca"),
         re.escape("[recv] ")),
        # the TLS end closes at once when it cannot reach the server: what
        # the agent was doing then meets the reset
        ("the server behind the TLS end down", "psk", (), {"backend_down": True},
         r"TLS (read|write) set result code to 5: \[\d+\] (Connection reset by peer|Broken pipe)",
         r"\[(send|recv)\] "),
    ]

    def test_refused_connections_deliver_nothing(self):
        for name, mode, further, bad, reason, label in self.REFUSED:
            with self.case(name):
                good = self.server_settings(mode)
                lines = self.agent_lines(mode, further)
                self.check_refused_upload(lines, good, self.server_settings(mode, **bad), reason, label)
                self.check_refused_list(lines, self.server_settings(mode, **bad), reason)

    def check_refused_upload(self, lines, good, bad, reason, label):
        logfile = os.path.join(self.work, "values.log")
        open(logfile, "w").close()
        key = "log[%s]" % logfile
        # a log item sends nothing while its file stays as it is, so the
        # server can be changed while no upload is under way
        self.server.items = [item(key)]
        self.tunnel.start(good)
        a = self.agent(lines, server_port=self.tunnel.port)
        wait_for(lambda: self.server.values(key), 20, "the position of the log item")
        wait_for(self.tunnel.idle, 20, "the end of the upload")
        fds = "/proc/%d/fd" % a.started()[("active checks", 1)]
        idle_fds = len(os.listdir(fds))
        self.tunnel.restart(bad)
        before = len(self.server.requests)

        with open(logfile, "a") as f:
            f.write("kept line\n")
        start = "active check data upload to [127.0.0.1:%d] started to fail (" % self.tunnel.port
        a.wait_log(start, 20)
        self.assertEqual(before, len(self.server.requests), "a request came through the refusing server")
        self.assert_one_line_warning(a, start, label + ".*" + reason)

        # the attempts go on every second, each closing what it opened
        attempts = self.tunnel.log().count("accepted connection from")
        wait_for(lambda: self.tunnel.log().count("accepted connection from") >= attempts + 3, 20,
                 "three more attempts")
        wait_for(lambda: len(os.listdir(fds)) <= idle_fds, 10, "no descriptor left by the failed attempts")

        # the value waits in the buffer and arrives once the server is good again
        self.tunnel.restart(good)
        a.wait_log("active check data upload to [127.0.0.1:%d] is working again" % self.tunnel.port, 20)
        lines_sent = [v for v in self.server.values(key) if "value" in v]
        self.assertEqual(["kept line"], [v["value"] for v in lines_sent])
        ids = [v["id"] for v in self.server.values()]
        self.assertEqual(list(range(1, len(ids) + 1)), ids)
        a.cleanup()

    def check_refused_list(self, lines, bad, reason):
        self.tunnel.restart(bad)
        before = len(self.server.requests)
        a = self.agent(lines, server_port=self.tunnel.port)
        start = "active check configuration update from [127.0.0.1:%d] started to fail (" % self.tunnel.port
        a.wait_log(start, 20)
        self.assertEqual(before, len(self.server.requests), "a request came through the refusing server")
        self.assert_one_line_warning(a, start, ".*" + reason)
        a.cleanup()


if __name__ == "__main__":
    unittest.main()
