"""tarvik_get against stand-in agents on 127.0.0.1: a framed agent written
with the standard library for the plain cases, openssl s_server for TLS with a
pre-shared key and with certificates."""

import os
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import threading
import time
import unittest

import pki
from agent_peer import frame, free_port, read_frame

BIN = os.path.join(os.environ.get("TVK_BIN", "../../build/bin"), "tarvik_get")

PSK = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff"


class Agent:
    """One connection: records the request frame, then answers as told
    (bytes to send, or None to close without answering, or "hang")."""

    def __init__(self, answer):
        self.answer = answer
        self.request = None
        self.srv = socket.socket()
        self.srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.srv.bind(("127.0.0.1", 0))
        self.srv.listen(1)
        self.port = self.srv.getsockname()[1]
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        self.srv.settimeout(10)
        try:
            conn, _ = self.srv.accept()
        except OSError:
            return
        with conn:
            conn.settimeout(10)
            self.request = read_frame(conn)
            if self.answer == "hang":
                time.sleep(10)
            elif self.answer is not None:
                conn.sendall(self.answer)
        self.srv.close()

    def join(self):
        self.thread.join(15)


def run_get(*args, timeout=20):
    p = subprocess.run([BIN] + list(args), capture_output=True, timeout=timeout)
    return p.returncode, p.stdout.decode(errors="replace"), p.stderr.decode(errors="replace")


class GetPlain(unittest.TestCase):
    KEY = "vfs.fs.size[/,free]"

    def ask(self, answer, key=KEY):
        agent = Agent(answer)
        rc, out, err = run_get("-s", "127.0.0.1", "-p", str(agent.port), "-k", key)
        agent.join()
        return agent, rc, out, err

    def test_reply_table(self):
        long_value = b"x" * 5000
        cases = [
            (b"1", "1\n"),
            (b"TVK_NOTSUPPORTED\x00Unsupported item key.", "TVK_NOTSUPPORTED: Unsupported item key.\n"),
            (b"TVK_NOTSUPPORTED\x00Cannot obtain data.\r\n", "TVK_NOTSUPPORTED: Cannot obtain data.\n"),
            # the marker and its NUL alone (17 bytes), and the marker without it (16)
            (b"TVK_NOTSUPPORTED\x00", "TVK_NOTSUPPORTED\n"),
            (b"TVK_NOTSUPPORTED", "TVK_NOTSUPPORTED\n"),
            (b"text value\r\n", "text value\n"),
            (b"two\nlines\n\n", "two\nlines\n"),
            (b"before\x00after", "before\n"),
            (b"", "\n"),
            (long_value, long_value.decode() + "\n"),
        ]
        for answer, expected in cases:
            with self.subTest(answer=answer[:40]):
                agent, rc, out, err = self.ask(frame(answer))
                self.assertEqual((rc, out, err), (0, expected, ""))
                self.assertEqual(agent.request, b"TVKD\x01" + struct.pack("<II", len(self.KEY), 0) +
                                 self.KEY.encode())

    def test_long_options(self):
        agent = Agent(frame(b"0.25"))
        rc, out, err = run_get("--host", "localhost", "--port", str(agent.port), "--key", "system.cpu.load")
        agent.join()
        self.assertEqual((rc, out, err), (0, "0.25\n", ""))
        self.assertEqual(agent.request[13:], b"system.cpu.load")

    def test_peer_closes_unanswered(self):
        agent, rc, out, err = self.ask(None)
        self.assertEqual(rc, 1)
        self.assertEqual(out, "")
        self.assertIn("Check access restrictions in Tarvik agent configuration", err)
        self.assertNotIn("Get value error", err)

    def test_bad_frames(self):
        for answer in (b"HTTP/1.0 400 Bad Request\r\n\r\n",       # no header at all
                       b"TVKD\x05" + struct.pack("<II", 1, 0) + b"1",  # refused flags byte
                       frame(b"12345")[:15]):                    # shorter than announced
            with self.subTest(answer=answer):
                agent, rc, out, err = self.ask(answer)
                self.assertEqual(rc, 1)
                self.assertEqual(out, "")
                # the frame receiver's own warning may come first: no log is open
                lines = err.splitlines()[-2:]
                self.assertRegex(lines[0], r"^tarvik_get \[\d+\]: Get value error: Message from 127\.0\.0\.1 is ")
                self.assertRegex(lines[1], r"^tarvik_get \[\d+\]: Check access restrictions in Tarvik agent "
                                           r"configuration$")

    def test_connection_refused(self):
        port = free_port()
        rc, out, err = run_get("-s", "127.0.0.1", "-p", str(port), "-k", "agent.ping")
        self.assertEqual((rc, out), (1, ""))
        self.assertRegex(err, r"^tarvik_get \[\d+\]: Get value error: cannot connect to \[\[127\.0\.0\.1\]:%d\]: "
                              r"\[111\] Connection refused\n$" % port)

    def test_termination_signal_ends_the_wait(self):
        agent = Agent("hang")
        p = subprocess.Popen([BIN, "-s", "127.0.0.1", "-p", str(agent.port), "-k", "agent.ping"],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        deadline = time.time() + 5
        while agent.request is None and time.time() < deadline:
            time.sleep(0.05)
        p.send_signal(signal.SIGTERM)
        out, err = p.communicate(timeout=5)
        self.assertEqual((p.returncode, out), (1, b""))


class GetOptions(unittest.TestCase):
    def test_option_errors(self):
        cases = [
            (["-s", "h", "-s", "h2", "-k", "k"], 'option "-s" or "--host" specified multiple times'),
            (["-s", "h", "--key", "k", "-k", "k2"], 'option "-k" or "--key" specified multiple times'),
            (["-s", "h", "-k", "k", "--tls-cipher", "a", "--tls-cipher", "b"],
             'option "--tls-cipher" specified multiple times'),
            (["-s", "h", "-k", "k", "-p", "0"],
             'option "-p" used with invalid port number "0", valid port numbers are 1-65535'),
            (["-s", "h", "-k", "k", "-p", "abc"],
             'option "-p" used with invalid port number "abc", valid port numbers are 1-65535'),
            (["-s", "h", "-k", "k", "-p", "70000"],
             'option "-p" used with invalid port number "70000", valid port numbers are 1-65535'),
            (["-s", "h", "-k", "k", "--tls-psk-file", "f"],
             'parameter "--tls-psk-file" is defined, but "--tls-psk-identity" is not defined'),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                rc, out, err = run_get(*args)
                self.assertEqual(rc, 1)
                self.assertIn(message, err)

    def test_usage_when_host_or_key_missing(self):
        for args in (["-k", "agent.ping"], ["-s", "127.0.0.1"], ["-x", "-s", "h", "-k", "k"]):
            with self.subTest(args=args):
                rc, out, err = run_get(*args)
                self.assertEqual(rc, 1)
                self.assertTrue(out.startswith("usage:\n  tarvik_get -s host-name-or-IP [-p port-number]"), out)

    def test_extra_argument(self):
        rc, out, err = run_get("-s", "h", "-k", "k", "extra")
        self.assertEqual(rc, 1)
        self.assertIn('invalid parameter "extra"', err)
        self.assertEqual(out, "Try 'tarvik_get --help' for more information.\n")

    def test_help_and_version(self):
        rc, out, err = run_get("-h")
        self.assertEqual(rc, 0)
        self.assertIn("\nGet data from Tarvik agent.\n", out)
        self.assertIn("Allowed agent certificate issuer", out)
        self.assertIn("(default: 10050)", out)
        rc, out, err = run_get("--version")
        self.assertEqual(rc, 0)
        self.assertTrue(out.startswith("tarvik_get 1.0.0\nRevision "), out)


class SServer:
    """openssl s_server for one connection: what the client sent is read
    from its standard output, the answer written to its standard input."""

    def __init__(self, args, cwd):
        self.port = free_port()
        self.proc = subprocess.Popen(["openssl", "s_server", "-accept", "127.0.0.1:%d" % self.port, "-naccept", "1",
                                      "-quiet"] + args, cwd=cwd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
        # ready once it listens; a probe connection would use up its one accept
        deadline = time.time() + 10
        while time.time() < deadline:
            with open("/proc/net/tcp") as f:
                if any(":%04X 00000000:0000 0A" % self.port in line for line in f):
                    break
            time.sleep(0.05)

    def exchange(self, answer):
        request = read_frame(self.proc.stdout.fileno())
        try:
            self.proc.stdin.write(answer)
            self.proc.stdin.close()
        except BrokenPipeError:
            pass
        return request

    def close(self):
        try:
            self.proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        for f in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            try:
                f.close()
            except OSError:
                pass


@unittest.skipUnless(shutil.which("openssl"), "openssl is needed")
class GetTls(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp()
        pki.make(cls.dir, "/CN=Test CA", [("agent", "/O=Tarvik/CN=agent"), ("get", "/O=Tarvik/CN=get")])
        with open(os.path.join(cls.dir, "get.psk"), "w") as f:
            f.write(PSK + "\n")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir)

    def start(self, args):
        server = SServer(args, self.dir)
        self.addCleanup(server.close)
        return server

    def get(self, server, *args):
        return subprocess.Popen([BIN, "-s", "127.0.0.1", "-p", str(server.port), "-k", "agent.ping"] + list(args),
                                cwd=self.dir, stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def test_psk(self):
        server = self.start(["-nocert", "-psk", PSK, "-psk_identity", "get id"])
        p = self.get(server, "--tls-connect", "psk", "--tls-psk-identity", "get id", "--tls-psk-file", "get.psk")
        request = server.exchange(frame(b"1"))
        out, err = p.communicate(timeout=20)
        self.assertEqual((p.returncode, out, err), (0, b"1\n", b""))
        self.assertEqual(request, frame(b"agent.ping"))

    def test_certificate_with_issuer_and_subject(self):
        server = self.start(["-cert", "agent.crt", "-key", "agent.key", "-CAfile", "ca.crt", "-Verify", "1"])
        p = self.get(server, "--tls-connect", "cert", "--tls-ca-file", "ca.crt", "--tls-cert-file", "get.crt",
                     "--tls-key-file", "get.key", "--tls-agent-cert-issuer", "CN=Test CA",
                     "--tls-agent-cert-subject", "CN=agent,O=Tarvik")
        request = server.exchange(frame(b"TVK_NOTSUPPORTED\x00Unsupported item key."))
        out, err = p.communicate(timeout=20)
        self.assertEqual((p.returncode, out, err), (0, b"TVK_NOTSUPPORTED: Unsupported item key.\n", b""))
        self.assertEqual(request, frame(b"agent.ping"))

    def test_certificate_subject_mismatch(self):
        server = self.start(["-cert", "agent.crt", "-key", "agent.key", "-CAfile", "ca.crt", "-Verify", "1"])
        p = self.get(server, "--tls-connect", "cert", "--tls-ca-file", "ca.crt", "--tls-cert-file", "get.crt",
                     "--tls-key-file", "get.key", "--tls-agent-cert-subject", "CN=someone else")
        out, err = p.communicate(timeout=20)
        self.assertEqual((p.returncode, out), (1, b""))
        self.assertIn(b"Get value error: TCP successful, cannot establish TLS to [[127.0.0.1]:%d]:" % server.port, err)


if __name__ == "__main__":
    unittest.main()
