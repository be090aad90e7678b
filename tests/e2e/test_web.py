"""web.page.get, web.page.perf and web.page.regexp through tarvik_agentd -t:
the exact request bytes against a capture server, pages from nginx (its
access log records the request line and the Host header), the messages of
every bad parameter, and the punycode form of internationalised host names
against Python's punycode codec."""

import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
import unittest

import servers

CAPTURE_REPLY = b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nline one\r\nk=\xc3\xa9t\xc3\xa9s\r\n\r\n"

# RFC 3492 section 7.1 sample strings (the pure-ASCII one is sent unchanged)
RFC_SAMPLES = [
    "ليهمابتكلموشعربي؟", "他们为什么不说中文", "他們爲什麽不說中文", "Pročprostěnemluvíčesky",
    "למההםפשוטלאמדבריםעברית", "なぜみんな日本語を話してくれないのか", "почемужеонинеговорятпорусски",
    "PorquénopuedensimplementehablarenEspañol", "TạisaohọkhôngthểchỉnóitiếngViệt", "3年B組金八先生",
    "安室奈美恵-with-SUPER-MONKEYS", "Hello-Another-Way-それぞれの場所", "ひとつ屋根の下2", "MajiでKoiする5秒前",
    "パフィーdeルンバ", "そのスピードで",
]


def capture_handler(conn, record):
    servers.read_until(conn, record, b"\r\n\r\n")
    conn.sendall(CAPTURE_REPLY)


def request_bytes(path, host):
    return ("GET %s HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n" % (path, host)).encode()


def punycode_label(label):
    return label if label.isascii() else "xn--" + label.encode("punycode").decode()


def random_labels(seed, count):
    rng = random.Random(seed)
    alphabet = "abcxyz019-" + "äöüßéèçñøå" + "ĀĔĞŁŐŹ" + "αβγδλω" + "жзщыя" + "中文字日本語" + "한국" + "\U0001F600\U00010348"
    labels = []
    for _ in range(count):
        label = "".join(rng.choice(alphabet) for _ in range(rng.randint(1, 20)))
        labels.append(label.strip("-") or "x")
    return labels


class WebPages(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="tvk_web.")
        cls.agent = servers.TestAgent(cls.work, ["Timeout=5"])
        cls.capture = servers.TcpStandIn(capture_handler)

    @classmethod
    def tearDownClass(cls):
        cls.capture.close()
        shutil.rmtree(cls.work, ignore_errors=True)

    def captured(self, key):
        before = len(self.capture.received)
        out = self.agent.run(key)
        servers.wait_for(lambda: len(self.capture.received) > before, what="the request")
        return out, bytes(self.capture.received[-1])

    def test_request_bytes(self):
        port = self.capture.port
        cases = [
            ("127.0.0.1,index.html,%d" % port, request_bytes("/index.html", "127.0.0.1")),
            ("127.0.0.1,/a/b?c=d,%d" % port, request_bytes("/a/b?c=d", "127.0.0.1")),
            ("127.0.0.1,,%d" % port, request_bytes("/", "127.0.0.1")),
            ("HTTP://127.0.0.1:%d/a?b=1" % port, request_bytes("/a?b=1", "127.0.0.1")),
            ("\"HTTP://127.0.0.1:%d/a?b=1#frag\"" % port, request_bytes("/a?b=1", "127.0.0.1")),
            ("http://127.0.0.1:%d" % port, request_bytes("/", "127.0.0.1")),
            ("127.0.0.1:%d?q" % port, request_bytes("/?q", "127.0.0.1")),
            ("localhost:%d" % port, request_bytes("/", "localhost")),
        ]
        for params, want in cases:
            with self.subTest(params=params):
                out, got = self.captured("web.page.get[%s]" % params)
                self.assertEqual(want, got)
                self.assertEqual("[t|%s]" % CAPTURE_REPLY.decode().rstrip("\r\n"), out)

    def test_perf_and_regexp(self):
        port = self.capture.port
        out, got = self.captured("web.page.perf[127.0.0.1,,%d]" % port)
        self.assertEqual(request_bytes("/", "127.0.0.1"), got)
        self.assertRegex(out, r"^\[d\|0\.\d+\]$")
        cases = [
            ("k=(.*),,\\1", "étés"),
            ("k=(.*),3,\\1", "été"),
            ("k=(.*),0,\\1", ""),
            ("line (o)ne", "line one"),
            ("line (o)ne,,\"[\\1]\"", "[o]"),
            ("^$,,x", "x"),  # the empty line between the headers and the body
            ("nothing", ""),
            ("(unclosed", ""),
        ]
        for params, want in cases:
            with self.subTest(params=params):
                self.assertEqual("[s|%s]" % want, self.agent.run("web.page.regexp[127.0.0.1,,%d,%s]" % (port, params)))

    def test_messages(self):
        closed = servers.free_port()
        cases = [
            ("web.page.get[a,b,c,d]", "Too many parameters."),
            ("web.page.perf[a,b,c,d]", "Too many parameters."),
            ("web.page.regexp[a,b,c,d,e,f,g]", "Too many parameters."),
            ("web.page.regexp[a,b,c]", "Invalid number of parameters."),
            ("web.page.get[]", "Invalid first parameter."),
            ("web.page.get[,/,80]", "Invalid first parameter."),
            ("web.page.get[\"ab\tcd\"]", "Incorrect hostname expression. Check hostname part after: ab."),
            ("web.page.get[host,\"/p\x7fq\"]", "Incorrect path expression. Check path part after: /p."),
            ("web.page.get[http://h/x,/p]", "Parameters \"path\" and \"port\" must be empty if URL is specified in \"host\"."),
            ("web.page.get[h:80,,80]", "Parameters \"path\" and \"port\" must be empty if URL is specified in \"host\"."),
            ("web.page.get[https://h/x]", "Unsupported scheme: https."),
            ("web.page.get[ftp://h]", "Unsupported scheme: ftp."),
            ("web.page.get[http://]", "Invalid or missing host in URL."),
            ("web.page.get[http:///x]", "Invalid or missing host in URL."),
            ("web.page.get[\"http://[]:80\"]", "Invalid or missing host in URL."),
            ("web.page.get[http://user@h/x]", "Unsupported URL format."),
            ("web.page.get[h:]", "URL using bad/illegal format."),
            ("web.page.get[http://h:65536/]", "URL using bad/illegal format."),
            ("web.page.get[http://h:8x/]", "URL using bad/illegal format."),
            ("web.page.get[h,,65536]", "Invalid third parameter."),
            ("web.page.get[h,,x]", "Invalid third parameter."),
            ("web.page.regexp[h,,80,x,-1]", "Invalid fifth parameter."),
            ("web.page.regexp[h,,80,x,2147483647]", "Invalid fifth parameter."),
            ("web.page.get[b\udcc3.test]", "Cannot encode domain name into punycode."),
            ("web.page.get[%s.test]" % ("ä" * 2048), "Cannot encode domain name into punycode."),
            ("web.page.perf[127.0.0.1,,%d]" % closed,
             "HTTP get error: cannot connect to [[127.0.0.1]:%d]: [111] Connection refused" % closed),
        ]
        self.agent.check_messages(self, cases)

    def test_ipv6_host(self):
        # the host form with a bare IPv6 address is no URL: it is connected on
        # the port parameter, which fails in this IPv4-only build
        out = self.agent.run("web.page.get[::1,,%d]" % self.capture.port)
        self.assertTrue(out.startswith("[m|TVK_NOTSUPPORTED] [HTTP get error: "), out)
        out = self.agent.run("web.page.get[\"http://[::1]:%d/\"]" % self.capture.port)
        self.assertTrue(out.startswith("[m|TVK_NOTSUPPORTED] [HTTP get error: "), out)


class Nginx(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        missing = servers.need("/usr/sbin/nginx")
        if missing:
            raise unittest.SkipTest(missing + " is not installed")
        cls.work = tempfile.mkdtemp(prefix="tvk_nginx.")
        cls.agent = servers.TestAgent(cls.work, ["Timeout=5"])
        root = os.path.join(cls.work, "html")
        os.mkdir(root)
        with open(os.path.join(root, "index.html"), "w") as f:
            f.write("<html>\nstatus: OK 42\n</html>\n")
        cls.big = bytes(random.Random(1).choice(b"abcdefgh\n") for _ in range(100 * 1024))
        with open(os.path.join(root, "big.txt"), "wb") as f:
            f.write(cls.big)
        # longer than the reply the item keeps (1 MiB with its terminator)
        cls.huge = bytes(b"abcdefgh\n"[c % 9] for c in random.Random(2).randbytes(1536 * 1024))
        with open(os.path.join(root, "huge.txt"), "wb") as f:
            f.write(cls.huge)
        cls.access = os.path.join(cls.work, "access.log")
        cls.port = servers.free_port()
        conf = os.path.join(cls.work, "nginx.conf")
        with open(conf, "w") as f:
            f.write("""
daemon off;
master_process off;
worker_processes 1;
pid %(w)s/nginx.pid;
error_log %(w)s/error.log;
events { worker_connections 64; }
http {
    log_format capture '$request|$http_host';
    access_log %(access)s capture;
    client_body_temp_path %(w)s/tmp;
    proxy_temp_path %(w)s/tmp;
    fastcgi_temp_path %(w)s/tmp;
    uwsgi_temp_path %(w)s/tmp;
    scgi_temp_path %(w)s/tmp;
    types { text/html html; text/plain txt; }
    server {
        listen 127.0.0.1:%(port)d;
        root %(root)s;
    }
}
""" % {"w": cls.work, "access": cls.access, "port": cls.port, "root": root})
        cls.nginx = servers.Daemon(["/usr/sbin/nginx", "-c", conf, "-p", cls.work], cls.port)

    @classmethod
    def tearDownClass(cls):
        cls.nginx.stop()
        shutil.rmtree(cls.work, ignore_errors=True)

    def last_access(self, count):
        def lines():
            with open(self.access) as f:
                return f.read().splitlines()
        servers.wait_for(lambda: len(lines()) >= count, what="the access log line")
        return lines()[count - 1]

    def test_pages(self):
        def count():
            with open(self.access) as f:
                return len(f.read().splitlines())
        n = count()
        out = self.agent.value("web.page.get[127.0.0.1,index.html,%d]" % self.port)
        self.assertTrue(out.startswith("HTTP/1.1 200 OK\r\n"), out)
        self.assertTrue(out.endswith("\r\n\r\n<html>\nstatus: OK 42\n</html>"), out)
        self.assertEqual("GET /index.html HTTP/1.1|127.0.0.1", self.last_access(n + 1))

        out = self.agent.value("web.page.get[http://localhost:%d/big.txt]" % self.port)
        self.assertEqual(self.big.decode().rstrip("\n"), out.split("\r\n\r\n", 1)[1])
        self.assertEqual("GET /big.txt HTTP/1.1|localhost", self.last_access(n + 2))

        self.assertEqual("42", self.agent.value("web.page.regexp[localhost,,%d,\"OK ([0-9]+)\",,\\1]" % self.port))
        self.assertEqual("GET / HTTP/1.1|localhost", self.last_access(n + 3))
        self.assertRegex(self.agent.run("web.page.perf[localhost,/big.txt,%d]" % self.port), r"^\[d\|0\.\d+\]$")
        self.assertEqual("GET /big.txt HTTP/1.1|localhost", self.last_access(n + 4))

        out = self.agent.value("web.page.get[127.0.0.1,/absent,%d]" % self.port)
        self.assertTrue(out.startswith("HTTP/1.1 404 Not Found\r\n"), out)

        out = self.agent.value("web.page.get[127.0.0.1,/huge.txt,%d]" % self.port)
        head, body = out.split("\r\n\r\n", 1)
        self.assertEqual(self.huge.decode()[:1024 * 1024 - 1 - len(head) - 4].rstrip("\r\n"), body)


INSIDE = """
import json, subprocess, sys
sys.path.insert(0, %(dir)r)
import servers, test_web
subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
subprocess.run(["mount", "--bind", %(hosts)r, "/etc/hosts"], check=True)
agent = servers.TestAgent(%(work)r, ["Timeout=5"])
capture = servers.TcpStandIn(test_web.capture_handler)
hosts = []
for host in json.loads(%(names)r):
    before = len(capture.received)
    out = agent.run("web.page.get[%%s,,%%d]" %% (host, capture.port))
    if len(capture.received) == before:
        hosts.append(out)
        continue
    head = bytes(capture.received[-1]).split(b"\\r\\n")
    hosts.append(head[1].decode())
print(json.dumps(hosts))
"""


class Punycode(unittest.TestCase):
    def test_idn_hosts_against_the_punycode_codec(self):
        if servers.need("unshare", "ip"):
            self.skipTest("unshare or ip is missing")
        work = tempfile.mkdtemp(prefix="tvk_idn.")
        self.addCleanup(shutil.rmtree, work, True)
        names = [label + ".test" for label in RFC_SAMPLES]
        names += ["%s.%s.example" % (a, b) for a, b in zip(random_labels(7, 40), random_labels(8, 40))]
        names += ["plain.Ünïcode.test", "ascii-only.test"]
        want = [".".join(punycode_label(l) for l in name.split(".")) for name in names]
        hosts = os.path.join(work, "hosts")
        with open(hosts, "w") as f:
            f.write("127.0.0.1 localhost\n")
            for h in want:
                f.write("127.0.0.1 %s\n" % h.rstrip("."))
        # a namespace of our own: the names resolve through our hosts file and
        # nothing can leave the machine
        script = INSIDE % {"dir": os.path.abspath(os.path.dirname(__file__)), "hosts": hosts, "work": work,
                           "names": json.dumps(names)}
        proc = subprocess.run(["unshare", "-m", "-n", sys.executable, "-c", script], capture_output=True,
                              timeout=300, env=dict(os.environ, TVK_BIN=os.path.abspath(servers.BIN)))
        self.assertEqual(0, proc.returncode, proc.stderr.decode(errors="replace"))
        got = json.loads(proc.stdout)
        for name, w, g in zip(names, want, got):
            with self.subTest(name=name):
                self.assertEqual("Host: " + w, g)


if __name__ == "__main__":
    unittest.main()
