"""net.tcp.port, net.tcp.service, net.udp.service and their .perf keys through
tarvik_agentd -t: against real servers started on 127.0.0.1 (sshd, vsftpd,
dovecot for POP3 and IMAP, OpenSMTPD, chrony), against scripted stand-ins for the
answers no server gives on demand, and the messages of every bad
parameter."""

import os
import shutil
import socket
import struct
import subprocess
import tempfile
import threading
import time
import unittest

import servers
import test_agent

TIMEOUT = 3


def greeter(greeting, end=False):
    """a stand-in that sends greeting (and with end, ends its side of the
    stream), then records what comes until the client closes"""
    def handler(conn, record):
        conn.sendall(greeting)
        if end:
            conn.shutdown(socket.SHUT_WR)
        servers.drain(conn, record)
    return handler


def streamer(conn, record):
    # continued greeting lines, without end, faster than anyone reads them
    line = b"220-still greeting\r\n" * 64
    while True:
        conn.sendall(line)


class ServiceCase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="tvk_svc.")
        cls.agent = servers.TestAgent(cls.work, ["Timeout=%d" % TIMEOUT])

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def stand_in(self, handler):
        s = servers.TcpStandIn(handler)
        self.addCleanup(s.close)
        return s


class StandIns(ServiceCase):
    def test_greetings(self):
        cases = [
            # service, greeting, value, what the check sends after it
            ("smtp", b"220-first\r\n220-second\r\n220 ready\r\n", "1", b"QUIT\r\n"),
            ("smtp", b"220\r\n", "1", b"QUIT\r\n"),
            ("smtp", b"554 no service\r\n", "0", b""),
            ("smtp", b"2201 odd\r\n", "0", b""),
            ("smtp", b"220-only continued\r\n", "0", b""),
            ("ftp", b"120 wait\r\n220-more\r\n220 ready\r\n", "1", b"QUIT\r\n"),
            ("pop", b"+OK ready\r\n", "1", b"QUIT\r\n"),
            ("pop", b"-ERR busy\r\n", "0", b""),
            ("nntp", b"200 posting allowed\r\n", "1", b"QUIT\r\n"),
            ("nntp", b"201 no posting\r\n", "1", b"QUIT\r\n"),
            ("nntp", b"400 go away\r\n", "0", b""),
            ("imap", b"* OK ready\r\n", "1", b"a1 LOGOUT\r\n"),
            ("imap", b"* BYE\r\n", "0", b""),
            ("ssh", b"a banner line\r\nanother\r\nSSH-1.99-OpenSSH_9\r\n", "1", b"SSH-1.99-tarvik_agent\r\n"),
            ("ssh", b"SSH-2.0-x\n", "1", b"SSH-2.0-tarvik_agent\r\n"),
            ("ssh", b"no version here\r\n", "0", b"0\n", True),
            ("http", b"", "1", b""),
            ("tcp", b"", "1", b""),
        ]
        for service, greeting, value, reply, *end in cases:
            with self.subTest(service=service, greeting=greeting):
                s = servers.TcpStandIn(greeter(greeting, *end))
                try:
                    key = "net.tcp.service[%s,127.0.0.1,%d]" % (service, s.port)
                    self.assertEqual("[u|%s]" % value, self.agent.run(key))
                    s.wait_finished()
                    self.assertEqual(reply, bytes(s.received[0]))
                finally:
                    s.close()

    def test_perf(self):
        s = self.stand_in(greeter(b"+OK\r\n"))
        out = self.agent.run("net.tcp.service.perf[pop,,%d]" % s.port)
        self.assertRegex(out, r"^\[d\|0\.\d+\]$")
        self.assertGreaterEqual(float(out[3:-1]), 0.0001)
        s = self.stand_in(greeter(b"-ERR\r\n"))
        self.assertEqual("[d|0]", self.agent.run("net.tcp.service.perf[pop,,%d]" % s.port))
        closed = servers.free_port()
        for service in ("ssh", "smtp", "ftp", "http", "pop", "nntp", "imap", "tcp"):
            with self.subTest(service=service):
                self.assertEqual("[d|0]", self.agent.run("net.tcp.service.perf[%s,,%d]" % (service, closed)))
                self.assertEqual("[u|0]", self.agent.run("net.tcp.service[%s,,%d]" % (service, closed)))

    def test_tcp_port(self):
        s = self.stand_in(greeter(b""))
        closed = servers.free_port()
        self.assertEqual("[u|1]", self.agent.run("net.tcp.port[,%d]" % s.port))
        self.assertEqual("[u|1]", self.agent.run("net.tcp.port[127.0.0.1,%d]" % s.port))
        self.assertEqual("[u|1]", self.agent.run("net.tcp.port[localhost,%d]" % s.port))
        self.assertEqual("[u|0]", self.agent.run("net.tcp.port[,%d]" % closed))

    def test_no_greeting_ends_at_the_timeout(self):
        # a greeting that never completes, and one that streams without end
        for name, handler in (("silent", greeter(b"220-wait\r\n")), ("streaming", streamer)):
            for service in ("ftp", "smtp", "ssh"):
                with self.subTest(name=name, service=service):
                    s = servers.TcpStandIn(handler)
                    try:
                        start = time.monotonic()
                        self.assertEqual("[u|0]", self.agent.run("net.tcp.service[%s,,%d]" % (service, s.port),
                                                                 timeout=TIMEOUT + 30))
                        elapsed = time.monotonic() - start
                        self.assertGreater(elapsed, TIMEOUT - 0.5)
                        self.assertLess(elapsed, TIMEOUT + 10)
                    finally:
                        s.close()

    def test_messages(self):
        cases = [
            ("net.tcp.port[a,1,c]", "Too many parameters."),
            ("net.tcp.port[]", "Invalid second parameter."),
            ("net.tcp.port[127.0.0.1]", "Invalid second parameter."),
            ("net.tcp.port[,65536]", "Invalid second parameter."),
            ("net.tcp.port[,-1]", "Invalid second parameter."),
            ("net.tcp.port[,8x]", "Invalid second parameter."),
            ("net.tcp.service[ssh,,22,x]", "Too many parameters."),
            ("net.tcp.service.perf[ssh,,22,x]", "Too many parameters."),
            ("net.tcp.service[]", "Invalid first parameter."),
            ("net.tcp.service[,127.0.0.1,22]", "Invalid first parameter."),
            ("net.tcp.service[nosuch]", "Invalid first parameter."),
            ("net.tcp.service[SSH]", "Invalid first parameter."),
            ("net.tcp.service[ntp]", "Invalid first parameter."),
            ("net.tcp.service[ssh,,65536]", "Invalid third parameter."),
            ("net.tcp.service[nosuch,,65536]", "Invalid third parameter."),
            ("net.tcp.service[tcp]", "Invalid third parameter."),
            ("net.tcp.service.perf[tcp,127.0.0.1]", "Invalid third parameter."),
            ("net.tcp.service[ldap]", "Support for LDAP check was not compiled in."),
            ("net.tcp.service[ldap,,389]", "Support for LDAP check was not compiled in."),
            ("net.tcp.service.perf[ldap]", "Support for LDAP check was not compiled in."),
            ("net.tcp.service[https]", "Support for HTTPS check was not compiled in."),
            ("net.tcp.service.perf[https,,443]", "Support for HTTPS check was not compiled in."),
        ]
        self.agent.check_messages(self, cases)


IAC, DONT, DO, WONT, WILL, SB, SE = 255, 254, 253, 252, 251, 250, 240
ECHO, SGA, NAWS = 1, 3, 31
NTP_EPOCH = 2208988800


def telnet_peer(conn, record):
    conn.sendall(bytes([IAC, DO, NAWS, IAC, WILL, ECHO, IAC, DO, SGA]) + b"Debian GNU/Linux\r\nhost login: ")
    servers.drain(conn, record)


def telnet_streamer(conn, record):
    while True:
        conn.sendall(b"no prompt in this text " * 100)


def ntp_reply(version=3, mode=4, stratum=2, size=48, origin=None, transmit=True):
    def reply(request):
        stamp = request[40:48] if origin is None else origin
        now = time.time() + NTP_EPOCH
        tx = struct.pack(">II", int(now), int((now % 1) * 2 ** 32)) if transmit else bytes(8)
        packet = bytes([version << 3 | mode, stratum, 6, 0xEC]) + bytes(12) + tx + stamp + tx + tx
        return (packet + bytes(48))[:size]
    return reply


class Telnet(ServiceCase):
    def test_login_prompt_after_negotiation(self):
        s = self.stand_in(telnet_peer)
        self.assertEqual("[u|1]", self.agent.run("net.tcp.service[telnet,,%d]" % s.port))
        s.wait_finished()
        self.assertEqual(bytes([IAC, WILL, NAWS, IAC, SB, NAWS, 0x05, 0x00, 0x00, 0x78, IAC, SE,
                                IAC, DONT, ECHO, IAC, WILL, SGA]), bytes(s.received[0]))
        self.assertRegex(self.agent.run("net.tcp.service.perf[telnet,,%d]" % s.port), r"^\[d\|0\.\d+\]$")

    def test_no_prompt(self):
        s = self.stand_in(greeter(b"welcome\r\n", True))
        self.assertEqual("[u|0]", self.agent.run("net.tcp.service[telnet,,%d]" % s.port))
        self.assertEqual("[u|0]", self.agent.run("net.tcp.service[telnet,,%d]" % servers.free_port()))
        s = self.stand_in(telnet_streamer)
        start = time.monotonic()
        self.assertEqual("[u|0]", self.agent.run("net.tcp.service[telnet,,%d]" % s.port, timeout=TIMEOUT + 30))
        self.assertLess(time.monotonic() - start, TIMEOUT + 10)


class Ntp(ServiceCase):
    def test_replies(self):
        cases = [
            ("valid", ntp_reply(), "1"),
            ("stratum 15", ntp_reply(stratum=15), "1"),
            ("version 4", ntp_reply(version=4), "0"),
            ("stratum 16", ntp_reply(stratum=16), "0"),
            ("47 bytes", ntp_reply(size=47), "0"),
            ("49 bytes", ntp_reply(size=49), "0"),
            ("wrong originate stamp", ntp_reply(origin=b"\x01" * 8), "0"),
            ("client mode", ntp_reply(mode=3), "0"),
            ("zero transmit stamp", ntp_reply(transmit=False), "0"),
        ]
        for name, reply, value in cases:
            with self.subTest(name):
                s = servers.UdpStandIn(reply)
                try:
                    before = time.time() + NTP_EPOCH
                    self.assertEqual("[u|%s]" % value, self.agent.run("net.udp.service[ntp,127.0.0.1,%d]" % s.port))
                    after = time.time() + NTP_EPOCH
                    request = s.received[0]
                    self.assertEqual(48, len(request))
                    self.assertEqual(b"\x1b" + bytes(39), request[:40])
                    sec, frac = struct.unpack(">II", request[40:])
                    self.assertTrue(before - 1 <= sec + frac / 2 ** 32 <= after + 1)
                    perf = self.agent.run("net.udp.service.perf[ntp,,%d]" % s.port)
                    self.assertRegex(perf, r"^\[d\|0\.\d+\]$" if value == "1" else r"^\[d\|0\]$")
                finally:
                    s.close()

    def test_no_reply_ends_at_the_timeout(self):
        s = servers.UdpStandIn(lambda request: None)
        self.addCleanup(s.close)
        start = time.monotonic()
        self.assertEqual("[u|0]", self.agent.run("net.udp.service[ntp,,%d]" % s.port, timeout=TIMEOUT + 30))
        elapsed = time.monotonic() - start
        self.assertGreater(elapsed, TIMEOUT - 0.5)
        self.assertLess(elapsed, TIMEOUT + 10)
        self.assertEqual("[d|0]", self.agent.run("net.udp.service.perf[ntp,,%d]" % servers.free_port()))

    def test_messages(self):
        cases = [
            ("net.udp.service[ntp,,123,x]", "Too many parameters."),
            ("net.udp.service[]", "Invalid first parameter."),
            ("net.udp.service[ssh]", "Invalid first parameter."),
            ("net.udp.service.perf[tcp,,1]", "Invalid first parameter."),
            ("net.udp.service[ntp,,65536]", "Invalid third parameter."),
        ]
        self.agent.check_messages(self, cases)

    def test_chrony(self):
        if servers.need("/usr/sbin/chronyd"):
            self.skipTest("chrony is not installed")
        port = servers.free_port()
        conf = os.path.join(self.work, "chrony.conf")
        with open(conf, "w") as f:
            # -x below: the clock itself is never touched
            f.write("local stratum 10\nport %d\nbindaddress 127.0.0.1\nallow 127.0.0.1\ncmdport 0\n"
                    "pidfile %s/chronyd.pid\ndriftfile %s/chrony.drift\n" % (port, self.work, self.work))
        d = servers.Daemon(["/usr/sbin/chronyd", "-x", "-d", "-u", "root", "-f", conf], port, socket.SOCK_DGRAM)
        self.addCleanup(d.stop)
        servers.wait_for(lambda: self.agent.run("net.udp.service[ntp,127.0.0.1,%d]" % port) == "[u|1]", 30,
                         "chronyd's answer")
        self.assertRegex(self.agent.run("net.udp.service.perf[ntp,,%d]" % port), r"^\[d\|0\.\d+\]$")


class RealServers(ServiceCase):
    """Debian's servers in the foreground, each with its own configuration."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.daemons = []
        cls.ports = {}
        try:
            cls.start_all()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        for d in cls.daemons:
            d.stop()
        super().tearDownClass()

    @classmethod
    def write(cls, name, text, mode=0o644):
        path = os.path.join(cls.work, name)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, mode)
        return path

    @classmethod
    def start(cls, name, argv, port):
        if servers.need(argv[0]):
            return
        cls.ports[name] = port
        cls.daemons.append(servers.Daemon(argv, port))

    @classmethod
    def start_all(cls):
        w = cls.work
        # sshd: a host key of the test's own
        if not servers.need("/usr/sbin/sshd"):
            os.makedirs("/run/sshd", mode=0o755, exist_ok=True)
            subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", os.path.join(w, "hostkey")],
                           check=True)
            port = servers.free_port()
            conf = cls.write("sshd_config", "ListenAddress 127.0.0.1\nPort %d\nHostKey %s/hostkey\n"
                             "PidFile none\nUsePAM no\n" % (port, w))
            cls.start("ssh", ["/usr/sbin/sshd", "-D", "-e", "-f", conf], port)

        os.mkdir(os.path.join(w, "empty"), 0o755)
        port = servers.free_port()
        conf = cls.write("vsftpd.conf", "listen=YES\nlisten_ipv6=NO\nlisten_address=127.0.0.1\n"
                         "listen_port=%d\nbackground=NO\nanonymous_enable=YES\nanon_root=%s/empty\n"
                         "local_enable=NO\nsecure_chroot_dir=%s/empty\nseccomp_sandbox=NO\n"
                         "xferlog_enable=NO\nvsftpd_log_file=%s/vsftpd.log\n" % (port, w, w, w))
        cls.start("ftp", ["/usr/sbin/vsftpd", conf], port)

        pop, imap = servers.free_port(), servers.free_port()
        dv = os.path.join(w, "dovecot")
        os.mkdir(dv, 0o755)
        cls.dovecot_log = os.path.join(dv, "dovecot.log")
        conf = cls.write("dovecot.conf", """
base_dir = %(dv)s/run
state_dir = %(dv)s/state
protocols = imap pop3
listen = 127.0.0.1
log_path = %(dv)s/dovecot.log
ssl = no
mail_location = mbox:%(dv)s/mail
passdb {
  driver = static
  args = nopassword=y
}
userdb {
  driver = static
  args = uid=nobody gid=nogroup home=%(dv)s/home
}
service imap-login {
  inet_listener imap {
    address = 127.0.0.1
    port = %(imap)d
  }
  inet_listener imaps {
    port = 0
  }
}
service pop3-login {
  inet_listener pop3 {
    address = 127.0.0.1
    port = %(pop)d
  }
  inet_listener pop3s {
    port = 0
  }
}
""" % {"dv": dv, "imap": imap, "pop": pop})
        if not servers.need("/usr/sbin/dovecot"):
            d = servers.Daemon(["/usr/sbin/dovecot", "-F", "-c", conf], pop)
            cls.daemons.append(d)
            servers.wait_for(lambda: servers.port_open(imap), what="dovecot's IMAP port")
            cls.ports["pop"], cls.ports["imap"] = pop, imap

        port = servers.free_port()
        conf = cls.write("smtpd.conf", "listen on 127.0.0.1 port %d\naction \"local\" mbox\n"
                         "match from any for local action \"local\"\n" % port, 0o600)
        # smtpd's control socket has a fixed path under /run: a run of its own
        # gets a private /run, so that another smtpd (another test run, or the
        # machine's own) cannot keep it from starting
        if not servers.need("/usr/sbin/smtpd"):
            cls.start("smtp", ["unshare", "-m", "--propagation", "private", "sh", "-c",
                               'mount -t tmpfs tvk-smtpd /run && exec /usr/sbin/smtpd -d -f "$0"', conf], port)
        cls.smtpd = cls.daemons[-1] if "smtp" in cls.ports else None

    def test_services_answer(self):
        for service in ("ssh", "ftp", "pop", "imap", "smtp"):
            with self.subTest(service=service):
                if service not in self.ports:
                    self.skipTest("the %s server is not installed" % service)
                port = self.ports[service]
                self.assertEqual("[u|1]", self.agent.run("net.tcp.service[%s,127.0.0.1,%d]" % (service, port)))
                out = self.agent.run("net.tcp.service.perf[%s,,%d]" % (service, port))
                self.assertRegex(out, r"^\[d\|0\.\d+\]$")
                self.assertEqual("[u|1]", self.agent.run("net.tcp.port[,%d]" % port))
                # a dialogue of another service fails on its greeting
                other = "imap" if service == "pop" else "pop"
                self.assertEqual("[u|0]", self.agent.run("net.tcp.service[%s,,%d]" % (other, port)))

    def test_closing_texts_reach_the_servers(self):
        if "imap" in self.ports:
            n = self.count(self.dovecot_log, "Aborted login by logging out")
            self.agent.run("net.tcp.service[imap,,%d]" % self.ports["imap"])
            self.agent.run("net.tcp.service[pop,,%d]" % self.ports["pop"])
            servers.wait_for(lambda: self.count(self.dovecot_log, "Aborted login by logging out") >= n + 2,
                             what="dovecot's logout lines")
        if self.smtpd is not None:
            self.agent.run("net.tcp.service[smtp,,%d]" % self.ports["smtp"])
            servers.wait_for(lambda: "disconnected reason=quit" in self.smtpd.output(), what="smtpd's quit line")

    @staticmethod
    def count(path, text):
        try:
            with open(path, errors="replace") as f:
                return f.read().count(text)
        except FileNotFoundError:
            return 0


if __name__ == "__main__":
    unittest.main()


class DebugLines(test_agent.AgentTestCase):
    """What a failed check logs, through a daemon that logs at debug level."""

    def test_ntp_and_greeting_failures(self):
        a = self.agent(["DebugLevel=4", "Timeout=%d" % TIMEOUT], start_agents=1)
        cases = [
            (ntp_reply(size=47), "invalid response size: 47"),
            (ntp_reply(origin=bytes.fromhex("0000000100000002")),
             "originate timestamp in the response does not match transmit timestamp in the request: "
             "0x00010002 0x"),
            (ntp_reply(version=4), "invalid NTP version in the response: 4"),
            (ntp_reply(mode=5), "invalid mode in the response: 5"),
            (ntp_reply(stratum=16), "invalid stratum in the response: 16"),
            (ntp_reply(transmit=False), "invalid transmit timestamp in the response: 0.000000"),
        ]
        for reply, text in cases:
            with self.subTest(text=text):
                s = servers.UdpStandIn(reply)
                try:
                    self.assertEqual(b"0", a.ask("net.udp.service[ntp,,%d]" % s.port))
                    a.wait_log(text)
                finally:
                    s.close()
        closed = servers.free_port()
        self.assertEqual(b"0", a.ask("net.tcp.service[ssh,,%d]" % closed))
        a.wait_log("SSH check error: cannot connect to [[127.0.0.1]:%d]: [111] Connection refused" % closed)
        self.assertEqual(b"0", a.ask("net.tcp.service[telnet,,%d]" % closed))
        a.wait_log("check_telnet error: cannot connect to [[127.0.0.1]:%d]" % closed)
        self.assertEqual(b"0", a.ask("net.tcp.port[,%d]" % closed))
        a.wait_log("TCP expect network error: cannot connect to [[127.0.0.1]:%d]" % closed)
        s = servers.TcpStandIn(greeter(b"554 go\x01away\r\n"))
        self.addCleanup(s.close)
        self.assertEqual(b"0", a.ask("net.tcp.service[smtp,,%d]" % s.port))
        a.wait_log("TCP expect content error, received [554 go\\x01away]")
        s = servers.TcpStandIn(greeter(b"hello\r\n", True))
        self.addCleanup(s.close)
        self.assertEqual(b"0", a.ask("net.tcp.service[telnet,,%d]" % s.port))
        a.wait_log("Telnet check error: no login prompt")
