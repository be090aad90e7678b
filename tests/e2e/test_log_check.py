"""The log items through the log_check driver, which runs their checks the
way the active checks do: parameters, line ends, large records, encodings,
limits, the maximum delay, persistence and rotation.  Expected lines and
offsets come from the fixture files themselves, grep, iconv, stat and md5sum."""

import glob
import hashlib
import json
import os
import queue
import re
import shutil
import subprocess
import tempfile
import threading
import time
import unittest

from proc_util import wait_for

TESTBIN = os.environ.get("TVK_TESTBIN", "../../build/tests")
DRIVER = os.path.join(TESTBIN, "log_check")
DEADLINE = 120

LARGE_WARNING = ("Logfile contains a large record: \"%s\" (showing only the first 64 characters). Only the first"
                 " 256 kB will be analyzed, the rest will be ignored while Tarvik agent is running.")


def sh(*args, **kwargs):
    return subprocess.run(list(args), capture_output=True, check=True, timeout=120, **kwargs).stdout


class Driver:
    """One log_check process; items are lists of arguments after -k."""

    def __init__(self, items, log_file, extra=()):
        args = [DRIVER, "-l", log_file] + list(extra)
        for item in items:
            args += ["-k"] + list(item)
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.lines = queue.Queue()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line.decode())
        self.lines.put(None)

    def command(self, text):
        try:
            self.proc.stdin.write((text + "\n").encode())
            self.proc.stdin.flush()
        except BrokenPipeError:
            raise AssertionError("driver ended (%s): %s" % (self.proc.wait(), self.proc.stderr.read().decode()))
        out = []
        while True:
            line = self.lines.get(timeout=DEADLINE)
            if line is None:
                raise AssertionError("driver ended: %s" % self.proc.stderr.read().decode())
            if line == "done\n":
                return out
            out.append(json.loads(line))

    def check(self):
        """values, failures and states of one check"""
        out = self.command("check")
        return ([o for o in out if "value" in o], [o for o in out if "fail" in o],
                [o["state"] for o in out if "state" in o])

    def quit(self):
        self.proc.stdin.write(b"quit\n")
        self.proc.stdin.close()
        self.proc.wait(timeout=DEADLINE)
        self.proc.stdout.close()
        self.proc.stderr.close()


class LogCheck(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="tvk_log_check.")
        self.log = os.path.join(self.work, "driver.log")
        self.drivers = []

    def tearDown(self):
        for d in self.drivers:
            if d.proc.poll() is None:
                d.quit()
        shutil.rmtree(self.work, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.work, name)

    def write(self, name, data, mode="wb"):
        with open(self.path(name), mode + ("" if "b" in mode else "b")) as f:
            f.write(data.encode() if isinstance(data, str) else data)
        return self.path(name)

    def driver(self, *items, extra=()):
        d = Driver(items, self.log, extra)
        self.drivers.append(d)
        return d

    def stop(self, d):
        d.quit()
        self.drivers.remove(d)

    def driver_log(self):
        with open(self.log, errors="replace") as f:
            return f.read()

    def values(self, d):
        v, fails, _ = d.check()
        self.assertEqual([], fails)
        return [x["value"] for x in v]


class Parameters(LogCheck):
    def test_messages(self):
        f = self.write("a.log", "one\n")
        logrt = os.path.join(self.work, "a\\.log")
        cases = [
            ("log", "Invalid number of parameters."),
            ("log[a", "Invalid item key format."),
            ("log[]", "Invalid first parameter."),
            ("log[%s,@nosuch]" % f, "Global regular expression \"nosuch\" does not exist."),
            ("log[%s,,,0]" % f, "Invalid fourth parameter."),
            ("log[%s,,,1001]" % f, "Invalid fourth parameter."),
            ("logrt[%s,,,1001]" % logrt, "Invalid fourth parameter."),
            ("log.count[%s,,,10001]" % f, "Invalid fourth parameter."),
            ("log.count[%s,,,0]" % f, "Invalid fourth parameter."),
            ("log[%s,,,,some]" % f, "Invalid fifth parameter."),
            ("log[%s,,,,,,x]" % f, "Invalid seventh parameter."),
            ("log[%s,,,,,,-1]" % f, "Invalid seventh parameter."),
            ("log.count[%s,,,,,x]" % f, "Invalid sixth parameter."),
            ("log[%s,,,,,,,copytruncate]" % f, "Invalid parameter \"options\"."),
            ("log[%s,,,,,,,rotate]" % f, "Invalid parameter \"options\"."),
            ("logrt[%s,,,,,,,other]" % logrt, "Invalid parameter \"options\"."),
            ("log.count[%s,,,,,,copytruncate]" % f, "Invalid parameter \"options\"."),
            ("logrt[%s,,,,,,1,copytruncate]" % logrt, "maxdelay > 0 is not supported with copytruncate option."),
            ("logrt.count[%s,,,,,1,copytruncate]" % logrt,
             "maxdelay > 0 is not supported with copytruncate option."),
            ("log[%s,,,,,,,,,x]" % f, "Too many parameters."),
            ("log.count[%s,,,,,,,,x]" % f, "Too many parameters."),
            ("log[%s,,,,,,,,/tmp/\u00e9]" % f, "Invalid ninth parameter. It contains non-ASCII characters."),
            ("log.count[%s,,,,,,,/tmp/\u00e9]" % f, "Invalid eighth parameter. It contains non-ASCII characters."),
            ("log[%s,,,,,,,,relative/dir]" % f,
             "persistent directory name is not an absolute path, it does not start with '/'"),
        ]
        d = self.driver(*[[k] for k, _ in cases])
        _, fails, _ = d.check()
        self.assertEqual([(k, m) for k, m in cases], [(x["key"], x["fail"]) for x in fails])

    def test_accepted(self):
        f = self.write("a.log", "one\n")
        logrt = os.path.join(self.work, "a\\.log")
        keys = ["log[%s,,,1000]" % f, "log.count[%s,,,10000]" % f, "log[%s,,,,skip]" % f,
                "log[%s,,utf-8,,all,\\0,0,mtime-noreread]" % f, "logrt[%s,,,,,,2.5,mtime-reread]" % logrt,
                "logrt[%s,,,,,,,copytruncate]" % logrt, "logrt.count[%s,,,,,,mtime-noreread]" % logrt,
                "log[%s,@one]" % f]
        d = self.driver(*[[k] for k in keys], extra=["-e", "one:3:1:^one$"])
        values, fails, _ = d.check()
        self.assertEqual([], fails)
        self.assertEqual(sorted(keys), sorted(v["key"] for v in values))

    def test_suppression(self):
        f = self.path("late.log")
        d = self.driver(["log[%s]" % f])
        message = "Cannot obtain information for file \"%s\": [2] No such file or directory" % f
        for _ in range(2):
            _, fails, states = d.check()
            self.assertEqual([], fails)
        _, fails, _ = d.check()
        self.assertEqual([message], [x["fail"] for x in fails])
        self.write("late.log", "here\n")
        self.assertEqual(["here"], self.values(d))
        os.unlink(f)
        for _ in range(2):
            _, fails, states = d.check()
            self.assertEqual([], fails)
        _, fails, states = d.check()
        self.assertEqual([message], [x["fail"] for x in fails])
        self.assertEqual(3, states[0]["error_count"])


class Lines(LogCheck):
    def test_partial_last_line(self):
        f = self.write("p.log", "one\ntwo\nthr")
        d = self.driver(["log[%s]" % f])
        values, _, states = d.check()
        self.assertEqual(["one", "two"], [v["value"] for v in values])
        self.assertEqual(8, states[0]["lastlogsize"])
        self.assertEqual([], self.values(d))
        self.write("p.log", "ee\nfour\n", "ab")
        values, _, states = d.check()
        self.assertEqual(["three", "four"], [v["value"] for v in values])
        self.assertEqual(os.stat(f).st_size, states[0]["lastlogsize"])

    def test_line_ends(self):
        data = "lf\ncr\rcrlf\r\nlast\n"
        f = self.write("e.log", data)
        d = self.driver(["log[%s]" % f])
        values, _, _ = d.check()
        self.assertEqual(["lf", "cr", "crlf", "last"], [v["value"] for v in values])
        # each value carries the offset just after its line end
        self.assertEqual([3, 6, 12, 17], [v["lastlogsize"] for v in values])

    def test_zero_bytes_and_invalid_utf8(self):
        f = self.write("z.log", b"a\x00b\nbad\xff\xfeend\n")
        d = self.driver(["log[%s]" % f])
        self.assertEqual(["a?b", "bad??end"], self.values(d))

    def test_large_record(self):
        big = "B" * (300 * 1024)
        f = self.write("big.log", "first\n" + big + "\nafter\n")
        d = self.driver(["log[%s]" % f])
        values, _, states = d.check()
        self.assertEqual(["first", "B" * 262144, "after"], [v["value"] for v in values])
        self.assertEqual(6 + 262144, values[1]["lastlogsize"])
        self.assertEqual(os.stat(f).st_size, states[0]["lastlogsize"])
        self.assertEqual(0, states[0]["big_rec"])
        self.assertIn(LARGE_WARNING % ("B" * 64), self.driver_log())

    def test_output_template_and_global_expression(self):
        f = self.write("t.log", "user=ann status=200\nuser=bob status=503\nuser=cy status=404\n")
        d = self.driver(["log[%s,\"user=([a-z]+) status=([45])\",,,,\\2:\\1]" % f],
                        ["log[%s,@errors]" % f], extra=["-e", "errors:3:1:status=5"])
        values, _, _ = d.check()
        self.assertEqual([("log[%s,\"user=([a-z]+) status=([45])\",,,,\\2:\\1]" % f, "5:bob"),
                          ("log[%s,\"user=([a-z]+) status=([45])\",,,,\\2:\\1]" % f, "4:cy"),
                          ("log[%s,@errors]" % f, "user=bob status=503")],
                         [(v["key"], v["value"]) for v in values])

    def test_refused_value_offered_again(self):
        f = self.write("r.log", "one\ntwo\nthree\n")
        d = self.driver(["log[%s]" % f])
        d.command("refuse 1")
        values, _, states = d.check()
        self.assertEqual([], values)
        self.assertEqual(0, states[0]["lastlogsize"])
        self.assertEqual(["one", "two", "three"], self.values(d))
        d.command("refuse 1")
        self.write("r.log", "four\nfive\n", "ab")
        self.assertEqual([], self.values(d))
        self.assertEqual(["four", "five"], self.values(d))

    def test_refused_count_counted_again(self):
        f = self.write("c.log", "err 1\nok\nerr 2\n")
        d = self.driver(["log.count[%s,err]" % f])
        d.command("refuse 1")
        values, _, states = d.check()
        self.assertEqual([], values)
        self.assertEqual(0, states[0]["lastlogsize"])
        self.write("c.log", "err 3\n", "ab")
        values, _, states = d.check()
        self.assertEqual(["3"], [v["value"] for v in values])
        self.assertEqual(os.stat(f).st_size, values[0]["lastlogsize"])
        self.assertEqual(["0"], self.values(d))


class Encodings(LogCheck):
    def convert(self, text, encoding):
        return sh("iconv", "-f", "UTF-8", "-t", encoding, input=text.encode())

    def test_wide_encodings(self):
        text = "caf\u00e9 one\r\nz\x00ero\r\n\u20ac three\n"
        keys = []
        for enc in ("UTF-16LE", "UTF-16BE", "UTF-32LE", "UTF-32BE", "UTF-32"):
            data = self.convert(text, enc)
            f = self.write(enc + ".log", data)
            keys.append(("log[%s,,%s]" % (f, enc.lower()), len(data)))
        d = self.driver(*[[k] for k, _ in keys])
        values, fails, states = d.check()
        self.assertEqual([], fails)
        for (key, size), state in zip(keys, states):
            self.assertEqual(["caf\u00e9 one", "z?ero", "\u20ac three"],
                             [v["value"] for v in values if v["key"] == key], key)
            self.assertEqual(size, state["lastlogsize"], key)

    def test_utf16_offsets_at_line_ends(self):
        data = self.convert("ab\r\ncd\n", "UTF-16LE")
        f = self.write("o.log", data)
        d = self.driver(["log[%s,,UTF-16LE]" % f])
        values, _, _ = d.check()
        self.assertEqual([8, len(data)], [v["lastlogsize"] for v in values])


class Limits(LogCheck):
    def test_lines_per_second_and_refresh(self):
        f = self.write("l.log", "".join("line %d\n" % i for i in range(1, 3001)))
        lines = open(f, "rb").read().split(b"\n")

        def offset_after(n):
            return sum(len(x) + 1 for x in lines[:n])

        d = self.driver(["log[%s]" % f, "-r", "5"], ["log[%s,nomatch]" % f, "-r", "5"],
                        ["log.count[%s]" % f, "-r", "5"], extra=["-m", "20"])
        values, _, states = d.check()
        sent = [v for v in values if v["key"] == "log[%s]" % f]
        self.assertEqual(["line %d" % i for i in range(1, 101)], [v["value"] for v in sent])
        self.assertEqual(offset_after(100), states[0]["lastlogsize"])
        # analysed, not sent: ten times the lines that may be sent
        self.assertEqual(offset_after(1000), states[1]["lastlogsize"])
        self.assertEqual(["1000"], [v["value"] for v in values if v["key"] == "log.count[%s]" % f])
        self.assertEqual(offset_after(1000), states[2]["lastlogsize"])

    def test_long_interval_does_not_overflow(self):
        f = self.write("o.log", "one\ntwo\n")
        d = self.driver(["log[%s,,,1000]" % f, "-r", "2147483"], ["log.count[%s,,,10000]" % f, "-r", "2147483"])
        values, _, _ = d.check()
        self.assertEqual(["one", "two", "2"], [v["value"] for v in values])


class MaxDelay(LogCheck):
    def test_jump_to_meet_maxdelay(self):
        # 10 MB unprocessed, 1 MB read by the previous check 10 s ago: a
        # delay of 100 s for a maximum of 30, so 70% of it is skipped
        f = self.write("big.log", ("x" * 63 + "\n") * (10 * 1024 * 1024 // 64))
        size = os.stat(f).st_size
        d = self.driver(["log[%s,nomatch,,,,,30]" % f, "-r", "1", "-T", "%f" % (time.time() - 10),
                         "-B", str(1024 * 1024)], extra=["-m", "20"])
        _, fails, states = d.check()
        self.assertEqual([], fails)
        skipped = re.search(r"item:\"[^\"]+\" logfile:\"%s\" skipping (\d+) bytes \(from byte 0 to byte (\d+)\) "
                            r"to meet maxdelay" % re.escape(f), self.driver_log())
        self.assertIsNotNone(skipped, self.driver_log())
        self.assertAlmostEqual(0.7, int(skipped.group(1)) / size, delta=0.02)
        # reading goes on just after the line end that follows the landing
        # point: 200 lines analysed from there
        landing = int(skipped.group(2))
        start = states[0]["lastlogsize"] - 200 * 64
        self.assertEqual(0, start % 64)
        self.assertTrue(landing < start <= landing + 64, (landing, start))


class Persistence(LogCheck):
    def persistent_files(self, pdir):
        return glob.glob(os.path.join(pdir, "*", "*"))

    def test_confirm_restart_and_override(self):
        f = self.write("s.log", "one\ntwo\n")
        pdir = self.path("pdir")
        key = "log[%s,,,,,,,,%s]" % (f, pdir)
        d = self.driver([key, "-N"])
        self.assertEqual(["one", "two"], self.values(d))
        self.assertEqual([], self.persistent_files(pdir))
        d.command("confirm")
        files = self.persistent_files(pdir)
        self.assertEqual(1, len(files))
        record = json.loads(open(files[0]).read())
        st = os.stat(f)
        self.assertEqual(st.st_size, record["processed_size"])
        self.assertEqual(st.st_ino, record["ino_lo"])
        self.assertEqual(hashlib.md5(open(f, "rb").read()).hexdigest(), record["first_block_md5"])
        self.stop(d)

        # the server lost the position: the state file wins
        d = self.driver([key, "-N", "-L", "0"])
        self.assertEqual([], self.values(d))
        self.assertIn("process_log_check(): item \"%s\": overriding lastlogsize: 0 -> %d mtime: 0 -> %d"
                      " from persistent file" % (key, st.st_size, int(st.st_mtime)), self.driver_log())
        self.write("s.log", "three\n", "ab")
        self.assertEqual(["three"], self.values(d))
        self.stop(d)

        # not confirmed: sent again after a restart
        d = self.driver([key, "-N"])
        self.assertEqual(["three"], self.values(d))

    def test_refused_values_are_not_recorded(self):
        # a refused line or count must not reach a state file: after a
        # restart it would be skipped although the server never got it
        f = self.write("r.log", "one\ntwo\n")
        pdir = self.path("pdir")
        d = self.driver(["log[%s,,,,,,,,%s]" % (f, pdir), "-N"], ["log.count[%s,,,,,,,%s]" % (f, pdir), "-N"])
        d.command("refuse 2")
        values, _, _ = d.check()
        self.assertEqual([], values)
        d.command("confirm")
        self.assertEqual([], self.persistent_files(pdir))
        values, _, _ = d.check()
        self.assertEqual(["one", "two", "2"], [v["value"] for v in values])
        d.command("confirm")
        for p in self.persistent_files(pdir):
            self.assertEqual(os.stat(f).st_size, json.loads(open(p).read())["processed_size"])
        self.assertEqual(2, len(self.persistent_files(pdir)))


class Rotation(LogCheck):
    LINES = 3000

    def rotate_run(self, mode):
        logdir = self.path("logs")
        os.makedirs(logdir)
        log = os.path.join(logdir, "app.log")
        open(log, "w").close()
        conf = self.write("logrotate.conf", "%s {\n  rotate 50\n  %s\n  missingok\n}\n" % (log, mode))
        state = self.path("logrotate.state")
        pdir = self.path("pdir")
        options = "copytruncate" if mode == "copytruncate" else "rotate"
        key = "logrt[%s/app\\.log.*,,,1000,,,,%s,%s]" % (logdir, options, pdir)
        got = []
        d = self.driver([key, "-N"])
        written = 0
        restarted = False
        deadline = time.time() + DEADLINE
        while (written < self.LINES or len(got) < self.LINES) and time.time() < deadline:
            if written < self.LINES:
                if written % 500 == 0:
                    # each period between rotations ends in a second of its
                    # own, as with any writer slower than this one: a
                    # restarted check lists files from the last one's time on
                    second = int(time.time())
                    wait_for(lambda: int(time.time()) > second, what="the next second")
                # the writer is paused during the copy, which loses lines
                # by itself otherwise
                with open(log, "a") as w:
                    for _ in range(100):
                        written += 1
                        w.write("line %d\n" % written)
                if written % 500 == 0:
                    sh("logrotate", "-f", "-s", state, conf)
            got += self.values(d)
            d.command("confirm")
            if not restarted and written >= self.LINES // 2:
                self.stop(d)
                d = self.driver([key, "-N"])
                restarted = True
        self.assertEqual(["line %d" % i for i in range(1, self.LINES + 1)], got)

    def test_create(self):
        self.rotate_run("create")

    def test_copytruncate(self):
        self.rotate_run("copytruncate")


if __name__ == "__main__":
    unittest.main()
