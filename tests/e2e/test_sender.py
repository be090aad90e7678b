"""tarvik_sender against stand-in servers on 127.0.0.1: a framed server written
with the standard library that records every frame and answers as told, and
openssl s_server for TLS with a pre-shared key and with certificates."""

import json
import os
import re
import resource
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

BIN = os.path.join(os.environ.get("TVK_BIN", "../../build/bin"), "tarvik_sender")

PSK = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff"
INFO = "processed: %d; failed: %d; total: %d; seconds spent: 0.000055"
HINT = "Sending failed. Use option -vv for more detailed output.\n"


def success(payload, failed=0):
    n = len(json.loads(payload)["data"])
    return frame(json.dumps({"response": "success", "info": INFO % (n - failed, failed, n)}).encode())


class Server:
    """Accepts connections until stopped; records every frame's payload (as
    bytes, the header checked) and answers with answer(payload): bytes to
    send, None to close unanswered, or "hang" to keep silent."""

    def __init__(self, answer=success):
        self.answer = answer
        self.frames = []
        self.headers_ok = True
        self.lock = threading.Lock()
        self.srv = socket.socket()
        self.srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.srv.bind(("127.0.0.1", 0))
        self.srv.listen(64)
        self.srv.settimeout(0.2)
        self.port = self.srv.getsockname()[1]
        self.stopped = False
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while not self.stopped:
            try:
                conn, _ = self.srv.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            with conn:
                conn.settimeout(10)
                data = read_frame(conn)
                length = struct.unpack("<I", data[5:9])[0] if len(data) >= 13 else -1
                with self.lock:
                    if data[:5] != b"TVKD\x01" or data[9:13] != b"\0\0\0\0" or len(data) != 13 + length:
                        self.headers_ok = False
                    self.frames.append(data[13:])
                reply = self.answer(data[13:])
                if reply == "hang":
                    while not self.stopped:
                        time.sleep(0.05)
                elif reply is not None:
                    conn.sendall(reply)

    def stop(self):
        self.stopped = True
        self.thread.join(10)
        self.srv.close()

    def objects(self, i):
        return json.loads(self.frames[i])["data"]


def wait_for_handler(pid, sig, timeout=10.0):
    """Waits until the process catches sig."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("SigCgt:") and int(line.split()[1], 16) & (1 << (sig - 1)):
                    return
        time.sleep(0.02)
    raise AssertionError("no handler for signal %d" % sig)


# a destination that refuses the connection
refused_port = free_port


class SenderCase(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.dir)

    def server(self, answer=success):
        srv = Server(answer)
        self.addCleanup(srv.stop)
        return srv

    def file(self, name, content):
        path = os.path.join(self.dir, name)
        with open(path, "wb") as f:
            f.write(content if isinstance(content, bytes) else content.encode())
        return path

    def run_sender(self, *args, stdin=None, timeout=60):
        p = subprocess.run([BIN] + list(args), input=stdin, capture_output=True, timeout=timeout, cwd=self.dir)
        return p.returncode, p.stdout.decode(errors="replace"), p.stderr.decode(errors="replace")

    def send_lines(self, srv, lines, *args):
        path = self.file("input.txt", lines)
        return self.run_sender("-z", "127.0.0.1", "-p", str(srv.port), "-i", path, *args)

    def response_line(self, port, processed, failed):
        return 'Response from "127.0.0.1:%d": "%s"\n' % (port, INFO % (processed, failed, processed + failed))


class SingleValue(SenderCase):
    def test_exact_message_and_output(self):
        srv = self.server()
        rc, out, err = self.run_sender("-z", "127.0.0.1", "-p", str(srv.port), "-s", "host", "-k", "key", "-o", "5")
        self.assertEqual(srv.frames, [b'{"request":"sender data","data":[{"host":"host","key":"key","value":"5"}]}'])
        self.assertTrue(srv.headers_ok)
        self.assertEqual((rc, out, err), (0, self.response_line(srv.port, 1, 0) + "sent: 1; skipped: 0; total: 1\n",
                                          ""))

    def test_answers(self):
        answers = [
            # (answer, exit status, output after the message)
            (lambda p: success(p, failed=1), 2,
             'Response from "127.0.0.1:%%d": "%s"\nsent: 1; skipped: 0; total: 1\n' % (INFO % (0, 1, 1))),
            (lambda p: frame(b'{"response":"success"}'), 0, "sent: 1; skipped: 0; total: 1\n"),
            (lambda p: frame(b'{"response":"success","info":"' + b"i" * 3000 + b'"}'), 0,
             "sent: 1; skipped: 0; total: 1\n"),
            (lambda p: frame(b'{"response":"failed","info":"no"}'), 1, HINT),
            (lambda p: frame(b"not json"), 1, HINT),
            (lambda p: None, 1, HINT),
            (lambda p: b"HTTP/1.0 400 Bad Request\r\n\r\n", 1, HINT),
        ]
        for answer, status, output in answers:
            with self.subTest(output=output):
                srv = self.server(answer)
                rc, out, err = self.run_sender("-z", "127.0.0.1", "-p", str(srv.port), "-s", "h", "-k", "k",
                                               "-o", "v")
                self.assertEqual((rc, out), (status, output.replace("%d", str(srv.port))))

    def test_incorrect_answer_is_reported_in_verbose_mode(self):
        srv = self.server(lambda p: frame(b'{"response":"failed"}'))
        rc, out, err = self.run_sender("-v", "-z", "127.0.0.1", "-p", str(srv.port), "-s", "h", "-k", "k", "-o", "v")
        self.assertEqual(rc, 1)
        # the log shares standard output once it is open
        self.assertRegex(out, r'^tarvik_sender \[\d+\]: Warning: incorrect answer from "127\.0\.0\.1:%d": '
                              r'\[\{"response":"failed"\}\]\n%s$' % (srv.port, re.escape(HINT)))
        self.assertEqual(err, "")

    def test_debug_mode_shows_the_answer_and_no_hint(self):
        port = refused_port()
        rc, out, err = self.run_sender("-vv", "-z", "127.0.0.1", "-p", str(port), "-s", "h", "-k", "k", "-o", "v")
        self.assertEqual(rc, 1)
        self.assertIn("DEBUG: send value error: cannot connect to [[127.0.0.1]:%d]: [111] Connection refused\n"
                      % port, out)
        self.assertTrue(out.endswith("\nSending failed.\n"), out)

    def test_invalid_utf8_is_repaired(self):
        srv = self.server()
        p = subprocess.run([BIN.encode(), b"-z", b"127.0.0.1", b"-p", str(srv.port).encode(), b"-s", b"h\xff",
                            b"-k", b"k\xc3", b"-o", b"a\xe2\x82b\xc3\xa9"], capture_output=True, timeout=30)
        self.assertEqual(p.returncode, 0)
        self.assertEqual(srv.objects(0), [{"host": "h?", "key": "k?", "value": "a?b\u00e9"}])


class InputFile(SenderCase):
    def test_tokens(self):
        srv = self.server()
        lines = (b'h k "a b"\n'
                 b'h k a b\n'
                 b'h\t"k 2"\t"q\\"uote\\\\ back\\nline \\t"\n'
                 b'- k v\n'
                 b'h k  unquoted "quotes" kept  \n'
                 b'h k v\r\n'
                 b'"h 3" k ""\n'
                 b'h k "a"  \n'
                 b'h k \\"x\\"\n'
                 b'h k last')
        rc, out, err = self.send_lines(srv, lines, "-s", "default host")
        self.assertEqual(rc, 0, out + err)
        self.assertEqual(srv.objects(0), [
            {"host": "h", "key": "k", "value": "a b"},
            {"host": "h", "key": "k", "value": "a b"},
            {"host": "h", "key": "k 2", "value": 'q"uote\\ back\nline \\t'},
            {"host": "default host", "key": "k", "value": "v"},
            {"host": "h", "key": "k", "value": 'unquoted "quotes" kept  '},
            {"host": "h", "key": "k", "value": "v"},
            {"host": "h 3", "key": "k", "value": ""},
            {"host": "h", "key": "k", "value": "a"},
            {"host": "h", "key": "k", "value": '\\"x\\"'},
            {"host": "h", "key": "k", "value": "last"},
        ])
        self.assertEqual(out, self.response_line(srv.port, 10, 0) + "sent: 10; skipped: 0; total: 10\n")

    def test_exact_text_with_timestamps(self):
        srv = self.server()
        before = int(time.time())
        rc, out, err = self.send_lines(srv, "h k 1700000000 v\nh k2 0 \"w\"\n", "-T")
        after = int(time.time())
        self.assertEqual(rc, 0)
        m = re.match(rb'^\{"request":"sender data","data":\[\{"host":"h","key":"k","value":"v","clock":1700000000\},'
                     rb'\{"host":"h","key":"k2","value":"w","clock":0\}\],"clock":(\d+),"ns":(\d+)\}$', srv.frames[0])
        self.assertIsNotNone(m, srv.frames[0])
        self.assertTrue(before <= int(m.group(1)) <= after)
        self.assertLess(int(m.group(2)), 1000000000)

    def test_nanoseconds(self):
        srv = self.server()
        rc, out, err = self.send_lines(srv, "h k 1700000000 999999999 v w\n", "-T", "-N")
        self.assertEqual(rc, 0)
        self.assertIn(b'[{"host":"h","key":"k","value":"v w","clock":1700000000,"ns":999999999}],"clock":',
                      srv.frames[0])

    def test_bad_lines(self):
        cases = [
            ([], "\n", "[line 1] 'Hostname' required"),
            ([], "h\n", "[line 1] 'Key' required"),
            ([], "h k\n", "[line 1] 'Key value' required"),
            ([], "h k   \n", "[line 1] 'Key value' required"),
            ([], 'h k "a b" c\n', "[line 1] too many parameters"),
            ([], 'h k "a b"c\n', "[line 1] too many parameters"),
            ([], 'h k "a b\n', "[line 1] 'Key value' required"),
            ([], '"h k v\n', "[line 1] 'Hostname' required"),
            ([], "- k v\n", "[line 1] '-' encountered as 'Hostname', but no default hostname was specified"),
            (["-T"], "h k\n", "[line 1] 'Timestamp' required"),
            (["-T"], "h k 2147483648 v\n", "[line 1] invalid 'Timestamp' value detected"),
            (["-T"], "h k -1 v\n", "[line 1] invalid 'Timestamp' value detected"),
            (["-T", "-N"], "h k 1\n", "[line 1] 'Nanoseconds' required"),
            (["-T", "-N"], "h k 1 1000000000 v\n", "[line 1] invalid 'Nanoseconds' value detected"),
            ([], "h k v\nh k v\n\n", "[line 3] 'Hostname' required"),
        ]
        srv = self.server()
        for args, lines, message in cases:
            with self.subTest(lines=lines, args=args):
                rc, out, err = self.send_lines(srv, lines, "-v", *args)
                self.assertEqual(rc, 1)
                self.assertIn(message + "\n", out)
                self.assertTrue(out.endswith(HINT), out)
        self.assertEqual(srv.frames, [])

    def test_251_lines_in_two_batches(self):
        srv = self.server()
        rc, out, err = self.send_lines(srv, "".join("h k %d\n" % i for i in range(251)))
        self.assertEqual(rc, 0)
        self.assertEqual([len(srv.objects(i)) for i in range(len(srv.frames))], [250, 1])
        self.assertEqual(srv.objects(1), [{"host": "h", "key": "k", "value": "250"}])
        self.assertEqual(out, self.response_line(srv.port, 250, 0) + self.response_line(srv.port, 1, 0) +
                         "sent: 251; skipped: 0; total: 251\n")

    def test_bad_line_after_300_good_ones(self):
        srv = self.server()
        rc, out, err = self.send_lines(srv, "h k v\n" * 300 + "h k\n" + "h k v\n" * 10)
        self.assertEqual(rc, 1)
        self.assertEqual([len(srv.objects(i)) for i in range(len(srv.frames))], [250])
        self.assertRegex(out, r"^%starvik_sender \[\d+\]: ERROR: \[line 301\] 'Key value' required\n%s$"
                         % (re.escape(self.response_line(srv.port, 250, 0)), re.escape(HINT)))

    def test_long_lines(self):
        srv = self.server()
        long_value = "v" * 200000
        long_key = "k" * 70000
        rc, out, err = self.send_lines(srv, "h %s %s\nh k \"%s\"\n" % (long_key, long_value, long_value))
        self.assertEqual(rc, 0)
        self.assertEqual(srv.objects(0), [{"host": "h", "key": long_key, "value": long_value},
                                          {"host": "h", "key": "k", "value": long_value}])

    def test_invalid_utf8_is_repaired(self):
        srv = self.server()
        rc, out, err = self.send_lines(srv, b"h\xc0 k\xff \"v\xed\xa0\x80\"\n")
        self.assertEqual(rc, 0)
        self.assertEqual(srv.objects(0)[0]["key"], "k?")
        self.assertEqual(srv.objects(0)[0]["host"], "h?")
        self.assertNotIn(b"\xed", srv.frames[0])

    def test_missing_file(self):
        rc, out, err = self.run_sender("-z", "127.0.0.1", "-i", os.path.join(self.dir, "none"))
        self.assertEqual(rc, 1)
        self.assertRegex(out, r"ERROR: cannot open \[.*/none\]: \[2\] No such file or directory\n" + re.escape(HINT))

    def test_standard_input_and_default_host_from_configuration(self):
        srv = self.server()
        cfg = self.file("sender.conf", "Hostname=configured\nServerActive=127.0.0.1:%d\nSourceIP=127.0.0.1\n"
                        "UnknownParameter=1\n" % srv.port)
        rc, out, err = self.run_sender("-c", cfg, "-i", "-", stdin=b"- k 1\nother k 2\n")
        self.assertEqual(rc, 0, out)
        self.assertEqual(srv.objects(0), [{"host": "configured", "key": "k", "value": "1"},
                                          {"host": "other", "key": "k", "value": "2"}])

    def test_real_time_sends_each_value_after_silence(self):
        srv = self.server()
        p = subprocess.Popen([BIN, "-z", "127.0.0.1", "-p", str(srv.port), "-r", "-i", "-"], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        p.stdin.write(b"h k 1\n")
        p.stdin.flush()
        deadline = time.time() + 5
        while not srv.frames and time.time() < deadline:
            time.sleep(0.02)
        self.assertEqual(len(srv.frames), 1)
        out, err = p.communicate(b"h k 2\nh k 3\n", timeout=10)
        self.assertEqual(p.returncode, 0)
        self.assertEqual([o["value"] for i in range(len(srv.frames)) for o in srv.objects(i)], ["1", "2", "3"])
        self.assertTrue(out.decode().endswith("sent: 3; skipped: 0; total: 3\n"))

    def test_real_time_steady_stream_is_sent_every_second(self):
        srv = self.server()
        p = subprocess.Popen([BIN, "-z", "127.0.0.1", "-p", str(srv.port), "-r", "-i", "-"], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        start = time.time()
        sent_frames_at = []
        n = 0
        while time.time() - start < 3.0:
            p.stdin.write(b"h k %d\n" % n)
            p.stdin.flush()
            n += 1
            time.sleep(0.05)
            if len(srv.frames) > len(sent_frames_at):
                sent_frames_at.append(time.time() - start)
        p.communicate(b"", timeout=10)
        self.assertEqual(p.returncode, 0)
        self.assertGreaterEqual(len(sent_frames_at), 2, sent_frames_at)
        self.assertLess(sent_frames_at[0], 2.2)
        self.assertEqual(sum(len(srv.objects(i)) for i in range(len(srv.frames))), n)

    def test_interrupt_while_reading_sends_what_was_collected(self):
        srv = self.server()
        p = subprocess.Popen([BIN, "-z", "127.0.0.1", "-p", str(srv.port), "-i", "-"], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        p.stdin.write(b"h k 1\nh k 2\nh k 3\n")
        p.stdin.flush()
        wait_for_handler(p.pid, signal.SIGINT)
        time.sleep(0.3)
        p.send_signal(signal.SIGINT)
        # standard input stays open: only the signal can end the reading
        p.wait(timeout=10)
        out = p.stdout.read()
        p.stdin.close()
        p.stdout.close()
        p.stderr.close()
        self.assertEqual(p.returncode, 0)
        self.assertEqual(len(srv.frames), 1)
        self.assertEqual(len(srv.objects(0)), 3)
        self.assertTrue(out.decode().endswith("sent: 3; skipped: 0; total: 3\n"), out)

    def test_interrupt_while_sending_ends_the_children(self):
        srv = self.server(lambda p: "hang")
        path = self.file("input.txt", "h k v\n" * 300)
        p = subprocess.Popen([BIN, "-v", "-z", "127.0.0.1", "-p", str(srv.port), "-i", path],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        deadline = time.time() + 5
        while not srv.frames and time.time() < deadline:
            time.sleep(0.02)
        p.send_signal(signal.SIGINT)
        out, err = p.communicate(timeout=10)
        self.assertEqual(p.returncode, 1)
        self.assertIn("Warning: interrupted by signal SIGINT while executing operation\n", out.decode())
        self.assertTrue(out.decode().endswith(HINT))
        self.assertEqual(len(srv.frames), 1)


class Destinations(SenderCase):
    def test_one_of_two_down(self):
        up = self.server()
        down = refused_port()
        cfg = self.file("sender.conf", "ServerActive=127.0.0.1:%d,127.0.0.1:%d\n" % (down, up.port))
        path = self.file("input.txt", "h k v\n" * 251)
        rc, out, err = self.run_sender("-c", cfg, "-i", path)
        self.assertEqual(rc, 2)
        self.assertEqual([len(up.objects(i)) for i in range(len(up.frames))], [250, 1])
        self.assertEqual(out, self.response_line(up.port, 250, 0) + self.response_line(up.port, 1, 0) +
                         "sent: 251; skipped: 0; total: 251\n")

    def test_both_fail_one_after_the_other(self):
        # the first fails in the first batch, the second in the second
        flaky = self.server(lambda p: success(p) if len(json.loads(p)["data"]) == 250 else None)
        down = refused_port()
        cfg = self.file("sender.conf", "ServerActive=127.0.0.1:%d,127.0.0.1:%d\n" % (flaky.port, down))
        path = self.file("input.txt", "h k v\n" * 251)
        rc, out, err = self.run_sender("-c", cfg, "-i", path)
        self.assertEqual(rc, 1)
        self.assertEqual(len(flaky.frames), 2)
        self.assertEqual(out, self.response_line(flaky.port, 250, 0) + HINT)

    def test_child_that_cannot_be_forked_counts_as_failed(self):
        # a user of its own allowed two processes: the sender and its first child
        uid = 64999
        if os.geteuid() != 0:
            self.skipTest("needs root to change the user")
        def runs_as(entry):
            try:
                return os.stat("/proc/" + entry).st_uid == uid
            except FileNotFoundError:  # the process ended while we looked
                return False
        if any(runs_as(e) for e in os.listdir("/proc") if e.isdigit()):
            self.skipTest("user %d already runs processes" % uid)
        ok = self.server()
        second = self.server()
        os.chmod(self.dir, 0o755)
        cfg = self.file("sender.conf", "ServerActive=127.0.0.1:%d,127.0.0.1:%d\nHostname=h\n" % (ok.port, second.port))
        os.chmod(cfg, 0o644)
        p = subprocess.run([BIN, "-c", cfg, "-k", "k", "-o", "v"], capture_output=True, timeout=30, user=uid,
                           group=uid, extra_groups=[],
                           preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NPROC, (2, 2)))
        out = p.stdout.decode()
        self.assertEqual(p.returncode, 2, out)
        # the first child answers while the parent fails to fork the second:
        # their lines may come in either order, the summary comes last
        summary = "sent: 1; skipped: 0; total: 1\n"
        self.assertTrue(out.endswith(summary), out)
        rest = out[: -len(summary)]
        response = self.response_line(ok.port, 1, 0)
        self.assertEqual(rest.count(response), 1, out)
        self.assertRegex(rest.replace(response, "", 1), r"\Atarvik_sender \[\d+\]: failed to fork: \[11\] [^\n]*\n\Z")
        self.assertEqual((len(ok.frames), second.frames), (1, []))

    def test_child_killed_by_a_signal_counts_as_failed(self):
        ok = self.server()
        hanging = self.server(lambda p: "hang")
        cfg = self.file("sender.conf", "ServerActive=127.0.0.1:%d,127.0.0.1:%d\nHostname=h\n" % (ok.port, hanging.port))
        p = subprocess.Popen([BIN, "-c", cfg, "-k", "k", "-o", "v"], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        def children():
            found = []
            for entry in os.listdir("/proc"):
                try:
                    with open("/proc/%s/stat" % entry) as f:
                        fields = f.read().rsplit(")", 1)[1].split()
                except (OSError, IndexError):
                    continue
                if int(fields[1]) == p.pid and fields[0] not in ("Z", "X"):
                    found.append(int(entry))
            return found

        # once both frames arrived, only the child of the silent server stays
        deadline = time.time() + 10
        kids = []
        while time.time() < deadline:
            kids = children()
            if ok.frames and hanging.frames and len(kids) == 1:
                break
            time.sleep(0.02)
        self.assertEqual(len(kids), 1, kids)
        os.kill(kids[0], signal.SIGKILL)
        out, err = p.communicate(timeout=10)
        self.assertEqual(p.returncode, 2)
        self.assertEqual(out.decode(), self.response_line(ok.port, 1, 0) + "sent: 1; skipped: 0; total: 1\n")

    def test_command_line_server_wins_over_configuration(self):
        used = self.server()
        ignored = self.server()
        cfg = self.file("sender.conf", "ServerActive=127.0.0.1:%d\nHostname=cfg\n" % ignored.port)
        rc, out, err = self.run_sender("-c", cfg, "-z", "127.0.0.1", "-p", str(used.port), "-s", "cli", "-k", "k",
                                       "-o", "v")
        self.assertEqual(rc, 0)
        self.assertEqual(used.objects(0), [{"host": "cli", "key": "k", "value": "v"}])
        self.assertEqual(ignored.frames, [])

    def test_partial_failure_in_one_of_two(self):
        a = self.server()
        b = self.server(lambda p: success(p, failed=1))
        cfg = self.file("sender.conf", "ServerActive=127.0.0.1:%d,127.0.0.1:%d\nHostname=h\n" % (a.port, b.port))
        rc, out, err = self.run_sender("-c", cfg, "-k", "k", "-o", "v")
        self.assertEqual(rc, 2)
        self.assertEqual(a.frames, b.frames)
        self.assertIn(self.response_line(a.port, 1, 0), out)
        self.assertIn(self.response_line(b.port, 0, 1), out)


class Options(SenderCase):
    def test_errors(self):
        cfg = self.file("sender.conf", "")
        cases = [
            (["-z", "h", "-p", "0", "-s", "h", "-k", "k", "-o", "v"],
             'option "-p" used with invalid port number "0", valid port numbers are 1-65535'),
            (["-z", "h", "-p", "70000", "-s", "h", "-k", "k", "-o", "v"],
             'option "-p" used with invalid port number "70000", valid port numbers are 1-65535'),
            (["-z", "h", "-s", "h", "-k", "k", "-k", "k2", "-o", "v"], 'option "-k" or "--key" specified multiple times'),
            (["-z", "h", "-s", "h", "-k", "k", "-o", "v", "-vvv"], 'option "-v" or "--verbose" specified more than 2 times'),
            (["-z", "h", "-s", "h", "-k", "k", "-o", "v", "--tls-psk-file", "a", "--tls-psk-file", "b"],
             'option "--tls-psk-file" specified multiple times'),
            (["-z", "h", "-i", "f", "-k", "k"], "too few or mutually exclusive options used"),
            (["-z", "h", "-i", "f", "-N"], "too few or mutually exclusive options used"),
            (["-z", "h", "-k", "k", "-o", "v"], "too few or mutually exclusive options used"),
            (["-z", "h", "-s", "h", "-k", "k", "-o", "v", "-T"], "too few or mutually exclusive options used"),
            (["-c", cfg, "-k", "k"], "too few or mutually exclusive options used"),
            (["-c", cfg, "-k", "k", "-o", "v", "-r"], "too few or mutually exclusive options used"),
            (["-s", "h", "-k", "k", "-o", "v"], "either '-c' or '-z' option must be specified"),
            (["-z", "h", "-s", "h", "-k", "k", "-o", "v", "extra"], 'invalid parameter "extra"'),
            (["-c", os.path.join(self.dir, "missing.conf"), "-s", "h", "-k", "k", "-o", "v"], "missing.conf"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                rc, out, err = self.run_sender(*args)
                self.assertEqual(rc, 1)
                self.assertIn(message, err)

    def test_no_server_option_prints_usage_and_hint(self):
        rc, out, err = self.run_sender("-k", "k", "-o", "v")
        self.assertEqual(rc, 1)
        self.assertTrue(out.startswith("usage:\n  tarvik_sender [-v] -z server [-p port]"), out)
        self.assertTrue(out.endswith("Try 'tarvik_sender --help' for more information.\n"), out)

    def test_port_without_server_is_ignored(self):
        srv = self.server()
        cfg = self.file("sender.conf", "ServerActive=127.0.0.1:%d\n" % srv.port)
        rc, out, err = self.run_sender("-c", cfg, "-p", "0", "-s", "h", "-k", "k", "-o", "v")
        self.assertEqual(rc, 0, out + err)
        self.assertEqual(len(srv.frames), 1)

    def test_verbose_twice_is_accepted(self):
        srv = self.server()
        rc, out, err = self.run_sender("-vv", "-z", "127.0.0.1", "-p", str(srv.port), "-s", "h", "-k", "k", "-o", "v")
        self.assertEqual(rc, 0)
        self.assertIn("DEBUG: answer [", out)

    def test_no_destination(self):
        cfg = self.file("sender.conf", "Hostname=h\n")
        rc, out, err = self.run_sender("-c", cfg, "-k", "k", "-o", "v")
        self.assertEqual((rc, err), (1, ""))
        self.assertRegex(out, r"^tarvik_sender \[\d+\]: ERROR: 'ServerActive' parameter required\n%s$"
                         % re.escape(HINT))

    def test_single_value_without_host_name(self):
        srv = self.server()
        cfg = self.file("sender.conf", "ServerActive=127.0.0.1:%d\n" % srv.port)
        rc, out, err = self.run_sender("-v", "-c", cfg, "-k", "k", "-o", "v")
        self.assertEqual(rc, 1)
        self.assertRegex(out, r"^tarvik_sender \[\d+\]: Warning: 'Hostname' parameter required\n%s$" % re.escape(HINT))
        self.assertEqual(srv.frames, [])

    def test_help_and_version(self):
        rc, out, err = self.run_sender("--help")
        self.assertEqual(rc, 0)
        self.assertIn("\nUtility for sending monitoring data to Tarvik server or proxy.\n", out)
        self.assertIn("Verbose mode, -vv for more details", out)
        # -p only names the port of -z: ServerActive entries keep their own
        self.assertNotIn("overrides the port", out)
        rc, out, err = self.run_sender("-V")
        self.assertEqual(rc, 0)
        self.assertTrue(out.startswith("tarvik_sender 1.0.0\n"), out)


@unittest.skipUnless(shutil.which("openssl"), "openssl is needed")
class Tls(SenderCase):
    @classmethod
    def setUpClass(cls):
        cls.pki = tempfile.mkdtemp()
        pki.make(cls.pki, "/CN=Test CA", [("server", "/O=Tarvik/CN=server"), ("sender", "/O=Tarvik/CN=sender")])
        with open(os.path.join(cls.pki, "sender.psk"), "w") as f:
            f.write(PSK + "\n")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.pki)

    def s_server(self, args):
        port = free_port()
        proc = subprocess.Popen(["openssl", "s_server", "-accept", "127.0.0.1:%d" % port, "-naccept", "1", "-quiet"]
                                + args, cwd=self.pki, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)

        def cleanup():
            if proc.poll() is None:
                proc.kill()
            proc.wait()
            for f in (proc.stdin, proc.stdout, proc.stderr):
                try:
                    f.close()
                except OSError:
                    pass
        self.addCleanup(cleanup)
        # ready once it listens; a probe connection would use up its one accept
        deadline = time.time() + 10
        while time.time() < deadline:
            with open("/proc/net/tcp") as f:
                if any(":%04X 00000000:0000 0A" % port in line for line in f):
                    break
            time.sleep(0.05)
        return port, proc

    def exchange(self, proc, sender):
        payload = read_frame(proc.stdout.fileno())[13:]
        proc.stdin.write(success(payload))
        proc.stdin.close()
        out, err = sender.communicate(timeout=30)
        return payload, sender.returncode, out.decode(), err.decode()

    def test_psk(self):
        port, proc = self.s_server(["-nocert", "-psk", PSK, "-psk_identity", "sender id"])
        cfg = self.file("sender.conf", "TLSConnect=psk\nTLSPSKIdentity=sender id\nTLSPSKFile=%s\n"
                        % os.path.join(self.pki, "sender.psk"))
        sender = subprocess.Popen([BIN, "-c", cfg, "-z", "127.0.0.1", "-p", str(port), "-s", "h", "-k", "k", "-o", "v"],
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        payload, rc, out, err = self.exchange(proc, sender)
        self.assertEqual(payload, b'{"request":"sender data","data":[{"host":"h","key":"k","value":"v"}]}')
        self.assertEqual((rc, out), (0, self.response_line(port, 1, 0) + "sent: 1; skipped: 0; total: 1\n"))

    def test_certificate(self):
        port, proc = self.s_server(["-cert", "server.crt", "-key", "server.key", "-CAfile", "ca.crt", "-Verify", "1"])
        sender = subprocess.Popen([BIN, "-z", "127.0.0.1", "-p", str(port), "-s", "h", "-k", "k", "-o", "v",
                                   "--tls-connect", "cert", "--tls-ca-file", "ca.crt", "--tls-cert-file",
                                   "sender.crt", "--tls-key-file", "sender.key", "--tls-server-cert-issuer",
                                   "CN=Test CA", "--tls-server-cert-subject", "CN=server,O=Tarvik"],
                                  cwd=self.pki, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        payload, rc, out, err = self.exchange(proc, sender)
        self.assertEqual(json.loads(payload)["data"], [{"host": "h", "key": "k", "value": "v"}])
        self.assertEqual((rc, out), (0, self.response_line(port, 1, 0) + "sent: 1; skipped: 0; total: 1\n"))

    def test_certificate_issuer_mismatch(self):
        port, proc = self.s_server(["-cert", "server.crt", "-key", "server.key", "-CAfile", "ca.crt", "-Verify", "1"])
        p = subprocess.run([BIN, "-vv", "-z", "127.0.0.1", "-p", str(port), "-s", "h", "-k", "k", "-o", "v",
                            "--tls-connect", "cert", "--tls-ca-file", "ca.crt", "--tls-cert-file", "sender.crt",
                            "--tls-key-file", "sender.key", "--tls-server-cert-issuer", "CN=Other CA"],
                           cwd=self.pki, capture_output=True, timeout=30)
        self.assertEqual(p.returncode, 1)
        self.assertIn(b"send value error: TCP successful, cannot establish TLS to [[127.0.0.1]:%d]:" % port, p.stdout)

    def test_settings_are_validated(self):
        cfg = self.file("sender.conf", "TLSPSKFile=x.psk\n")
        rc, out, err = self.run_sender("-c", cfg, "-z", "127.0.0.1", "-s", "h", "-k", "k", "-o", "v")
        self.assertEqual(rc, 1)
        self.assertIn('parameter "TLSPSKFile" or "--tls-psk-file" is defined, but neither "TLSPSKIdentity" nor '
                      '"--tls-psk-identity" is defined', out + err)


if __name__ == "__main__":
    unittest.main()
