"""The file and directory items end to end, through tarvik_agentd -t and
through tarvik_get against a running agent, on fixture trees made here, with
coreutils and friends (md5sum, cksum, stat, sed, grep, fold, iconv, du, find)
as the oracles."""

import os
import re
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import time
import unittest

import agent_peer as peer
import netns
from proc_util import children, wait_for
from test_agent import Agent

BIN = os.environ.get("TVK_BIN", "../../build/bin")
AGENTD = os.path.join(BIN, "tarvik_agentd")
GET = os.path.join(BIN, "tarvik_get")
WIDTH = 45

NOT_SUPPORTED = "TVK_NOTSUPPORTED"


def sh(*args, **kwargs):
    return subprocess.run(list(args), capture_output=True, check=True, timeout=120, **kwargs).stdout


class Items(unittest.TestCase):
    timeout = 3

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="tvk_files_e2e.")
        os.chmod(self.work, 0o755)
        self.conf = os.path.join(self.work, "agent.conf")
        with open(self.conf, "w") as f:
            f.write("AllowRoot=1\nTimeout=%d\n" % self.timeout)
        os.chmod(self.conf, 0o644)

    def tearDown(self):
        for root, dirs, _ in os.walk(self.work):
            for d in dirs:
                if not os.path.islink(os.path.join(root, d)):
                    os.chmod(os.path.join(root, d), 0o755)
        shutil.rmtree(self.work, ignore_errors=True)

    def path(self, *names):
        return os.path.join(self.work, *names)

    def write(self, name, data, mode=0o644):
        p = self.path(name)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "wb") as f:
            f.write(data.encode() if isinstance(data, str) else data)
        os.chmod(p, mode)
        return p

    def item(self, key, user=None):
        """(kind, value) of the -t line: kind u, s, t, or m for a failure
        (value: its message)."""
        cmd = [AGENTD, "-c", self.conf, "-t", key]
        if user:
            cmd = ["setpriv", "--reuid=" + user, "--regid=nogroup", "--clear-groups"] + cmd
        p = subprocess.run(cmd, capture_output=True, timeout=60)
        out = p.stdout.decode()
        prefix = key.ljust(WIDTH) + " ["
        self.assertEqual(0, p.returncode, p.stderr)
        self.assertTrue(out.startswith(prefix) and out.endswith("]\n"), out)
        kind, value = out[len(prefix):-2].split("|", 1)
        if value.startswith(NOT_SUPPORTED + "]"):
            return "m", value[len(NOT_SUPPORTED) + 3:] if value != NOT_SUPPORTED + "]" else ""
        return kind, value

    def value(self, key, **kwargs):
        kind, value = self.item(key, **kwargs)
        self.assertNotEqual("m", kind, "%s: %s" % (key, value))
        return value

    def number(self, key, **kwargs):
        kind, value = self.item(key, **kwargs)
        self.assertEqual("u", kind, "%s: %s" % (key, value))
        return int(value)

    def failure(self, key, **kwargs):
        kind, value = self.item(key, **kwargs)
        self.assertEqual("m", kind, "%s: %s" % (key, value))
        return value


class FileItems(Items):
    def test_digests_against_md5sum_and_cksum(self):
        for size in (0, 1, 16383, 16384, 16385, 3 * 1024 * 1024 + 7):
            with self.subTest(size=size):
                p = self.write("data%d" % size, os.urandom(size))
                self.assertEqual(("s", sh("md5sum", p).split()[0].decode()), self.item("vfs.file.md5sum[%s]" % p))
                self.assertEqual(int(sh("cksum", p).split()[0]), self.number("vfs.file.cksum[%s]" % p))

    def test_size_and_times_against_stat(self):
        p = self.write("f", "12345\n")
        os.utime(p, (1000000000, 1200000000))
        link = self.path("link")
        os.symlink(p, link)
        for name in (p, link):
            with self.subTest(name=name):
                size, mtime, atime, ctime = sh("stat", "-L", "-c", "%s %Y %X %Z", name).split()
                self.assertEqual(int(size), self.number("vfs.file.size[%s]" % name))
                self.assertEqual(int(mtime), self.number("vfs.file.time[%s]" % name))
                self.assertEqual(int(mtime), self.number("vfs.file.time[%s,modify]" % name))
                self.assertEqual(int(atime), self.number("vfs.file.time[%s,access]" % name))
                self.assertEqual(int(ctime), self.number("vfs.file.time[%s,change]" % name))
        missing = self.path("missing")
        self.assertEqual("Invalid second parameter.", self.failure("vfs.file.time[%s,birth]" % p))
        self.assertEqual("Cannot obtain file information: [2] No such file or directory",
                         self.failure("vfs.file.time[%s,birth]" % missing))
        self.assertEqual("Cannot obtain file information: [2] No such file or directory",
                         self.failure("vfs.file.size[%s]" % missing))
        self.assertEqual("Too many parameters.", self.failure("vfs.file.size[%s,x]" % p))
        self.assertEqual("Invalid first parameter.", self.failure("vfs.file.md5sum[]"))

    def test_exists_against_lstat_and_stat(self):
        f = self.write("file", "x")
        d = self.path("dir")
        os.mkdir(d)
        sym = self.path("sym")
        os.symlink(f, sym)
        dangling = self.path("dangling")
        os.symlink(self.path("none"), dangling)
        fifo = self.path("fifo")
        os.mkfifo(fifo)
        sock_path = self.path("sock")
        sock = socket.socket(socket.AF_UNIX)
        sock.bind(sock_path)
        self.addCleanup(sock.close)

        kinds = [("file", stat.S_ISREG), ("dir", stat.S_ISDIR), ("sock", stat.S_ISSOCK),
                 ("cdev", stat.S_ISCHR), ("bdev", stat.S_ISBLK), ("fifo", stat.S_ISFIFO)]

        def types(name):
            found = set()
            if os.path.islink(name):
                found.add("sym")
            try:
                mode = os.stat(name).st_mode
            except FileNotFoundError:
                return found
            found.update(k for k, test in kinds if test(mode))
            return found

        for name in (f, d, sym, dangling, fifo, sock_path, "/dev/null", self.path("none")):
            have = types(name)
            cases = [("", "", 1 if "file" in have else 0),
                     ("", "file", 0 if "file" in have else (1 if have else 0))]
            for t in ("file", "dir", "sym", "sock", "cdev", "fifo"):
                cases.append((t, "", 1 if t in have else 0))
            cases.append(("all", "sym", 0 if "sym" in have else (1 if have else 0)))
            cases.append(("\"file,dir\"", "", 1 if have & {"file", "dir"} else 0))
            for incl, excl, want in cases:
                key = "vfs.file.exists[%s,%s,%s]" % (name, incl, excl)
                with self.subTest(key=key):
                    self.assertEqual(want, self.number(key))
        self.assertEqual(1, self.number("vfs.file.exists[%s]" % f))
        self.assertEqual('Invalid type "link".', self.failure("vfs.file.exists[%s,link]" % f))

    def test_contents_limits_and_line_ends(self):
        cases = [("a" * 65536, "a" * 65536), ("a\r\n\r\n", "a"), ("", ""), ("\n\r\n", ""),
                 ("x\ny\r\n", "x\ny")]
        for i, (data, want) in enumerate(cases):
            with self.subTest(i=i):
                self.assertEqual(("t", want), self.item("vfs.file.contents[%s]" % self.write("c%d" % i, data)))
        big = self.write("big", "a" * 65537)
        self.assertEqual("File is too large for this check.", self.failure("vfs.file.contents[%s]" % big))
        self.assertEqual("Cannot open file: [2] No such file or directory",
                         self.failure("vfs.file.contents[%s]" % self.path("none")))

    def test_regexp_ranges_against_sed_and_grep(self):
        lines = ["l1 alpha", "l2 beta", "l3 alpha", "x" * 69990 + " alpha", "l5 beta", "l6 gamma alpha", "l7"]
        p = self.write("lines", "\n".join(lines) + "\n")
        # fold -b cuts the long line into the pieces the items count as lines
        folded = self.write("folded", sh("fold", "-b", "-w", "65536", p))
        total = len(sh("cat", folded).splitlines())
        self.assertEqual(len(lines) + 1, total)
        for pattern in ("alpha", "beta", "gamma", "^x+$", "nothing"):
            for start, end in ((0, 0), (1, 1), (2, 2), (3, 3), (4, 4), (5, 5), (3, 9), (6, 8), (1, total)):
                key = "vfs.file.regexp[%s,\"%s\",,%d,%d]" % (p, pattern, start, end)
                with self.subTest(key=key):
                    picked = sh("sed", "-n", "%d,%dp" % (max(start, 1), max(end, 1)), folded)
                    grep = subprocess.run(["grep", "-m1", "-E", pattern], input=picked, capture_output=True)
                    want = grep.stdout.decode().rstrip("\n")
                    self.assertEqual(("s", want), self.item(key))
                    self.assertEqual(1 if want else 0,
                                     self.number("vfs.file.regmatch[%s,\"%s\",,%d,%d]" % (p, pattern, start, end)))
        out = sh("sed", "-nE", "s/^l([0-9]) ([a-z]+).*/\\2-\\1/p", p).decode().splitlines()[0]
        self.assertEqual(("s", out), self.item("vfs.file.regexp[%s,\"l([0-9]) ([a-z]+)\",,,,\"\\2-\\1\"]" % p))
        self.assertEqual(("s", ""), self.item("vfs.file.regexp[%s,\"(\"]" % p))
        self.assertEqual("Start line parameter must not exceed end line.",
                         self.failure("vfs.file.regexp[%s,alpha,,5,4]" % p))
        self.assertEqual("Start line must not exceed end line.", self.failure("vfs.file.regmatch[%s,alpha,,5,4]" % p))
        self.assertEqual("Invalid fourth parameter.", self.failure("vfs.file.regexp[%s,alpha,,4294967296]" % p))
        self.assertEqual("Invalid fifth parameter.", self.failure("vfs.file.regmatch[%s,alpha,,,x]" % p))
        self.assertEqual("Invalid second parameter.", self.failure("vfs.file.regmatch[%s,,,]" % p))

    def test_encodings_against_iconv(self):
        text = "first line\r\nzweite Zeile \u00fc\ndritte \u00df line\n\u00e9nde"
        plain = self.write("plain", text)
        fixtures = [("UTF-16LE", "UTF-16LE", b""), ("UTF-16LE", "UTF-16LE", b"\xff\xfe"),
                    ("UTF-16BE", "UTF-16BE", b""), ("UTF-16BE", "UTF-16BE", b"\xfe\xff"),
                    ("UTF-16", "UTF-16", b""), ("UTF-32LE", "UTF-32LE", b""),
                    ("UTF-32", "UTF-32", b""), ("UTF-32BE", "UTF-32BE", b"\x00\x00\xfe\xff"),
                    # without an encoding, a byte-order mark names the whole file's
                    ("", "UTF-16LE", b"\xff\xfe"), ("", "UTF-16BE", b"\xfe\xff")]
        for i, (encoding, make, bom) in enumerate(fixtures):
            with self.subTest(encoding=encoding, make=make, bom=bom):
                p = self.write("enc%d" % i, bom + sh("iconv", "-f", "UTF-8", "-t", make, plain))
                decoded = sh("iconv", "-f", make, "-t", "UTF-8", p).decode()
                decoded = decoded[1:] if decoded.startswith("\ufeff") else decoded
                for pattern in ("Zeile", "\u00df", "^first", "nde$", "absent"):
                    found = [l for l in decoded.splitlines() if grep_e(pattern, l)]
                    want = found[0] if found else ""
                    self.assertEqual(("s", want), self.item("vfs.file.regexp[%s,%s,%s]" % (p, pattern, encoding)))
                    self.assertEqual(1 if found else 0,
                                     self.number("vfs.file.regmatch[%s,%s,%s]" % (p, pattern, encoding)))
                self.assertEqual(("t", decoded.rstrip("\r\n")), self.item("vfs.file.contents[%s,%s]" % (p, encoding)))
                self.assertEqual(("s", "dritte \u00df line"), self.item("vfs.file.regexp[%s,.,%s,3,3]" % (p, encoding)))

    def test_invalid_utf8_is_repaired(self):
        p = self.write("latin", b"caf\xe9\n")
        self.assertEqual(("t", "caf?"), self.item("vfs.file.contents[%s]" % p))
        self.assertEqual(("s", "caf?"), self.item("vfs.file.regexp[%s,caf]" % p))
        self.assertEqual(("s", "caf\u00e9"), self.item("vfs.file.regexp[%s,caf,ISO-8859-1]" % p))

    def test_print_lists_the_rows_in_table_order(self):
        # -p asks every key, the DNS items too: away from the machine's resolver
        p = netns.run([AGENTD, "-c", self.conf, "-p"], timeout=120)
        # a value may span lines: a key line has the key column and a value after it
        keys = [m.group(1) for m in (re.match(r"([a-z][a-z0-9_.]*)(\[[^ ]*\])? *$", l[:WIDTH])
                                      for l in p.stdout.decode().splitlines() if l[WIDTH:WIDTH + 2] == " [") if m]
        want = ["vfs.file.size", "vfs.file.time", "vfs.file.exists", "vfs.file.contents", "vfs.file.regexp",
                "vfs.file.regmatch", "vfs.file.md5sum", "vfs.file.cksum", "vfs.dir.size", "vfs.dir.count"]
        start = keys.index(want[0])
        self.assertEqual(want, keys[start:start + len(want)])
        self.assertLess(start + len(want) - 1, keys.index("log"))
        self.assertIn("vfs.file.time[/etc/passwd,modify]".ljust(WIDTH) + " [u|", p.stdout.decode())
        self.assertIn("vfs.dir.count[/var/log]".ljust(WIDTH) + " [u|", p.stdout.decode())


def grep_e(pattern, line):
    return subprocess.run(["grep", "-q", "-E", pattern], input=line.encode(), capture_output=True).returncode == 0


class DirItems(Items):
    def tree(self):
        """A tree with hard links across subdirectories, a link to a big file
        outside, a FIFO and files of several sizes and ages."""
        top = self.path("top")
        outside = self.write("outside/big", os.urandom(1024 * 1024))
        self.write("top/f100", "x" * 100)
        self.write("top/a/file1", "y" * 1500)
        self.write("top/a/b/h1", "z" * 4096)
        os.makedirs(self.path("top/c/d"))
        os.link(self.path("top/a/b/h1"), self.path("top/c/h2"))
        os.link(self.path("top/a/b/h1"), self.path("top/c/d/h3"))
        self.write("top/c/d/deep", "w" * 5000)
        self.write("top/c/d/empty", "")
        os.symlink(outside, self.path("top/a/biglink"))
        os.mkfifo(self.path("top/c/fifo"))
        now = int(time.time())
        for i, (name, age) in enumerate([("f100", 100), ("a/file1", 5000), ("a/b/h1", 20000),
                                         ("c/d/deep", 200000), ("c/d/empty", 10)]):
            os.utime(self.path("top", name), (now - age, now - age))
        return top, now

    def py_walk(self, top, max_depth=-1, name_ok=lambda n: True, excl_dir=None):
        """(path, name, lstat, depth) of every entry below top"""
        pending = [(top, 0)]
        while pending:
            d, depth = pending.pop()
            for name in os.listdir(d):
                p = os.path.join(d, name)
                st = os.lstat(p)
                if excl_dir and stat.S_ISDIR(st.st_mode) and excl_dir(os.path.relpath(p, top)):
                    continue
                yield p, name, st, depth
                if stat.S_ISDIR(st.st_mode) and (max_depth == -1 or depth < max_depth):
                    pending.append((p, depth + 1))

    def test_size_against_du(self):
        top, _ = self.tree()
        apparent = int(sh("du", "-sb", top).split()[0])
        disk = int(sh("du", "-s", "-B1", top).split()[0])
        for name in (top, top + "/", top + "///"):
            with self.subTest(name=name):
                self.assertEqual(apparent, self.number("vfs.dir.size[%s]" % name))
                self.assertEqual(apparent, self.number("vfs.dir.size[%s,,,apparent]" % name))
                self.assertEqual(disk, self.number("vfs.dir.size[%s,,,disk]" % name))
        sub = os.path.join(top, "c")
        self.assertEqual(int(sh("du", "-sb", sub).split()[0]), self.number("vfs.dir.size[%s]" % sub))

    def test_size_depth_and_filters_against_a_walk(self):
        top, _ = self.tree()
        cases = [(-1, None, None, None), (0, None, None, None), (1, None, None, None),
                 (-1, "^[fh]", None, None), (-1, None, "^h", None), (-1, None, None, "^c/d$"),
                 (2, "^[a-z]", "^d", "^a$")]
        for depth, incl, excl, excl_dir in cases:
            def ok(n):
                return (incl is None or re.search(incl, n)) and (excl is None or not re.search(excl, n))
            seen = set()
            total = os.lstat(top).st_size if ok(top) else 0
            for p, name, st, _ in self.py_walk(top, depth, excl_dir=excl_dir and (lambda r: re.search(excl_dir, r))):
                if not (stat.S_ISREG(st.st_mode) or stat.S_ISDIR(st.st_mode) or stat.S_ISLNK(st.st_mode)):
                    continue
                if not ok(name):
                    continue
                if stat.S_ISREG(st.st_mode) and st.st_nlink > 1:
                    if (st.st_dev, st.st_ino) in seen:
                        continue
                    seen.add((st.st_dev, st.st_ino))
                total += st.st_size
            key = "vfs.dir.size[%s,%s,%s,,%s,%s]" % (top, '"%s"' % incl if incl else "", excl or "",
                                                     depth, excl_dir or "")
            with self.subTest(key=key):
                self.assertEqual(total, self.number(key))

    def count(self, *args):
        return int(sh("sh", "-c", "find \"$@\" | wc -l", "find", *args).decode())

    def test_count_against_find(self):
        top, now = self.tree()
        cases = [
            ("", ["-mindepth", "1"]),
            (",,,,,0", ["-mindepth", "1", "-maxdepth", "1"]),
            (",,,,,1", ["-mindepth", "1", "-maxdepth", "2"]),
            (",,,,,-1", ["-mindepth", "1"]),
            (",,,file", ["-mindepth", "1", "-type", "f"]),
            (",,,\"file,dir\",dir", ["-mindepth", "1", "-type", "f"]),
            (",,,,file", ["-mindepth", "1", "!", "-type", "f"]),
            (",,,\"sym,fifo\"", ["-mindepth", "1", "(", "-type", "l", "-o", "-type", "p", ")"]),
            (",,,dir,,1", ["-mindepth", "1", "-maxdepth", "2", "-type", "d"]),
            (",,,,,,100", ["-mindepth", "1", "-size", "+99c"]),
            (",,,,,,1K,4K", ["-mindepth", "1", "-size", "+1023c", "-size", "-4097c"]),
            (",,,file,,,,4096", ["-mindepth", "1", "-type", "f", "-size", "-4097c"]),
            (",,,file,,,,,,3000s", ["-mindepth", "1", "-type", "f", "-newermt", "@%d" % (now - 3000)]),
            (",,,file,,,,,,1h", ["-mindepth", "1", "-type", "f", "-newermt", "@%d" % (now - 3600)]),
            (",,,file,,,,,1h", ["-mindepth", "1", "-type", "f", "!", "-newermt", "@%d" % (now - 3600)]),
            (",,,,,,,,,1d", ["-mindepth", "1", "-newermt", "@%d" % (now - 86400)]),
            (",\"^[fh]\"", ["-mindepth", "1", "-name", "[fh]*"]),
            (",,^h", ["-mindepth", "1", "!", "-name", "h*"]),
            (",,,,,,,,,,^c/d$", ["-mindepth", "1", "-path", top + "/c/d", "-prune", "-o", "-print"]),
            (",,,,,,,,,,^a", ["-mindepth", "1", "-path", top + "/a", "-prune", "-o", "-print"]),
            (",,,,,,,,,,d", ["-mindepth", "1", "-type", "d", "-path", top + "/*d*", "-prune", "-o", "-print"]),
        ]
        for params, find_args in cases:
            key = "vfs.dir.count[%s%s]" % (top, params)
            with self.subTest(key=key):
                self.assertEqual(self.count(top, *find_args), self.number(key))

    def test_unreadable_directories_as_nobody(self):
        top, _ = self.tree()
        hidden = self.path("top/c")
        os.chmod(hidden, 0o700)
        want = int(subprocess.run(["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "sh", "-c",
                                   "find \"$1\" -mindepth 1 2>/dev/null | wc -l", "find", top],
                                  capture_output=True, timeout=60).stdout)
        self.assertEqual(want, self.number("vfs.dir.count[%s]" % top, user="nobody"))
        self.assertLess(want, self.number("vfs.dir.count[%s]" % top))
        self.assertEqual("Cannot obtain directory listing.",
                         self.failure("vfs.dir.count[%s]" % hidden, user="nobody"))
        self.assertEqual("Cannot obtain directory listing.", self.failure("vfs.dir.size[%s]" % hidden, user="nobody"))

    def test_directory_swapped_for_a_link_never_leads_outside(self):
        outside = self.path("outside")
        os.makedirs(outside)
        for i in range(2000):
            open(os.path.join(outside, "o%d" % i), "w").close()
        top = self.path("top")
        os.makedirs(os.path.join(top, "sub"))
        open(os.path.join(top, "sub", "f"), "w").close()
        os.symlink(outside, os.path.join(top, "sub.link"))
        # the directory and a link to the outside change places while the walks run
        swapper = subprocess.Popen([sys.executable, "-c", """if True:
            import os, sys
            top = sys.argv[1]
            while True:
                os.rename(top + "/sub", top + "/sub.real")
                os.rename(top + "/sub.link", top + "/sub")
                os.rename(top + "/sub", top + "/sub.link")
                os.rename(top + "/sub.real", top + "/sub")
            """, top])
        try:
            counts = [self.number("vfs.dir.count[%s]" % top) for _ in range(300)]
        finally:
            swapper.kill()
            swapper.wait()
        # a listing that changes while it is read may show a name twice, but
        # never one of the 2000 entries outside
        self.assertLess(max(counts), 100)

    def test_messages(self):
        top, _ = self.tree()
        f = self.path("top/f100")
        os.symlink(top, self.path("toplink"))
        self.assertEqual("First parameter is not a directory.", self.failure("vfs.dir.size[%s]" % f))
        self.assertEqual("First parameter is not a directory.",
                         self.failure("vfs.dir.count[%s]" % self.path("toplink")))
        self.assertEqual("Cannot obtain directory information: [2] No such file or directory",
                         self.failure("vfs.dir.count[%s]" % self.path("none")))
        self.assertEqual("Invalid fourth parameter.", self.failure("vfs.dir.size[%s,,,blocks]" % top))
        self.assertEqual('Invalid type "files".', self.failure("vfs.dir.count[%s,,,files]" % top))


class Blocking(unittest.TestCase):
    """Items on files and mounts that would block: the agent answers at once
    or at its time-out, and keeps answering."""

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="tvk_files_block.")
        # cleanups run last registered first: a mount is gone before this
        self.addCleanup(shutil.rmtree, self.work, ignore_errors=True)

    def agent(self, lines=(), start_agents=1):
        a = Agent(self.work, ["Timeout=3"] + list(lines), start_agents)
        self.addCleanup(a.cleanup)
        return a.start()

    def get(self, agent, key):
        p = subprocess.run([GET, "-s", "127.0.0.1", "-p", str(agent.port), "-k", key], capture_output=True,
                           timeout=60)
        return p.stdout.decode().rstrip("\n")

    def test_fifos_answer_at_once(self):
        agent = self.agent()
        idle = os.path.join(self.work, "idle")
        silent = os.path.join(self.work, "silent")
        os.mkfifo(idle)
        os.mkfifo(silent)
        # a writer that never writes
        writer = os.open(silent, os.O_RDWR | os.O_NONBLOCK)
        self.addCleanup(os.close, writer)
        cases = [
            ("vfs.file.contents[%s]" % idle, ""),
            ("vfs.file.regmatch[%s,x]" % idle, "0"),
            ("vfs.file.regexp[%s,x]" % idle, ""),
            ("vfs.file.md5sum[%s]" % idle, "d41d8cd98f00b204e9800998ecf8427e"),
            ("vfs.file.cksum[%s]" % idle, "4294967295"),
            ("vfs.file.contents[%s]" % silent, "TVK_NOTSUPPORTED: Cannot read from file."),
            ("vfs.file.regmatch[%s,x]" % silent, "TVK_NOTSUPPORTED: Cannot read from file."),
            ("vfs.file.md5sum[%s]" % silent, "TVK_NOTSUPPORTED: Cannot read from file."),
            ("vfs.file.cksum[%s]" % silent, "TVK_NOTSUPPORTED: Cannot read from file."),
        ]
        for key, want in cases:
            with self.subTest(key=key):
                start = time.monotonic()
                self.assertEqual(want, self.get(agent, key))
                self.assertLess(time.monotonic() - start, 1.0)
                self.assertEqual(b"1", agent.ask("agent.ping"))

    def test_hung_mount_times_out_and_leaves_no_child(self):
        if shutil.which("bindfs") is None or not os.path.exists("/dev/fuse"):
            self.skipTest("bindfs or FUSE is missing")
        src = os.path.join(self.work, "src")
        mnt = os.path.join(self.work, "mnt")
        os.makedirs(os.path.join(src, "a", "b"))
        os.mkdir(mnt)
        fuse = subprocess.Popen(["bindfs", "-f", src, mnt], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        def unmount():
            fuse.send_signal(signal.SIGCONT)
            subprocess.run(["umount", "-l", mnt], capture_output=True)
            fuse.terminate()
            try:
                fuse.wait(timeout=10)
            except subprocess.TimeoutExpired:
                fuse.kill()
                fuse.wait()
        self.addCleanup(unmount)
        try:
            wait_for(lambda: os.path.ismount(mnt) or fuse.poll() is not None, 10, "the bindfs mount")
        except AssertionError:
            pass
        if not os.path.ismount(mnt):
            self.skipTest("FUSE cannot mount here")

        agent = self.agent()
        listener = agent.started()[("listener", 1)]
        self.assertEqual(b"2", agent.ask("vfs.dir.count[%s]" % mnt))
        fuse.send_signal(signal.SIGSTOP)
        # names seen before the stop may be cached: one made behind the mount
        # afterwards must be looked up by the stopped daemon
        os.makedirs(os.path.join(src, "fresh", "x"))
        start = time.monotonic()
        reply = agent.ask("vfs.dir.count[%s/fresh]" % mnt, timeout=20)
        # the walk hangs in the stopped daemon until the time-out; now and then,
        # on a loaded machine, the kernel ends the request with ECONNABORTED
        # first, which the walk reports as the error it is: never a hang
        self.assertTrue(reply == b"TVK_NOTSUPPORTED\x00Timeout while waiting for data." or
                        reply.startswith(b"TVK_NOTSUPPORTED\x00Cannot obtain directory information: [103] "), reply)
        self.assertLess(time.monotonic() - start, 3 + 1.0)
        self.assertEqual([], children(listener))
        self.assertEqual(b"1", agent.ask("agent.ping"))


if __name__ == "__main__":
    unittest.main()
