"""The agent's allowed peers and what refused and hostile peers can make it
log: address entries read as validation reads them (tarvik_get from chosen
loopback source addresses), refusal warnings held to one a second, and peer
texts written into the log as one line each."""

import os
import re
import subprocess
import time
import unittest

import test_agent

GET = os.path.join(test_agent.BIN, "tarvik_get")


def get(agent, source, key="agent.ping"):
    """(exit status, standard output) of tarvik_get from one source address"""
    p = subprocess.run([GET, "-s", "127.0.0.1", "-p", str(agent.port), "-I", source, "-k", key],
                       capture_output=True, timeout=60)
    return p.returncode, p.stdout.decode(errors="replace")


class AddressEntries(test_agent.AgentTestCase):
    def test_leading_zeros_are_decimal(self):
        a = self.agent(["Server=127.0.0.010,010.0.0.0/8"])
        self.assertEqual((0, "1\n"), get(a, "127.0.0.10"))
        self.assertEqual(1, get(a, "127.0.0.8")[0])
        a.wait_log('connection from "127.0.0.8" rejected, allowed hosts: "127.0.0.010,010.0.0.0/8"')

    def test_other_numeric_notations_are_invalid(self):
        conf = os.path.join(self.work, "agent.conf")
        for entry in ("0177.0.0.1", "127.1", "2130706433", "0x7f.0.0.1", "1.2.3.4.5"):
            with self.subTest(entry=entry):
                with open(conf, "w") as f:
                    f.write("Hostname=h\nAllowRoot=1\nLogType=console\nListenPort=%d\nServer=localhost,%s\n"
                            % (test_agent.peer.free_port(), entry))
                p = subprocess.Popen([test_agent.AGENTD, "-f", "-c", conf], stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
                try:
                    out, _ = p.communicate(timeout=30)
                except subprocess.TimeoutExpired:
                    # started after all: stop it as a stop is meant
                    p.terminate()
                    out, _ = p.communicate(timeout=30)
                self.assertEqual(1, p.returncode, out)
                self.assertIn('invalid entry in "Server" configuration parameter: "%s"' % entry, out.decode())

SUPPRESSED = re.compile(r" \((\d+) similar messages suppressed\)$")


def accounted(agent, text):
    """The refusals the log accounts for: each warning written with text,
    and the ones it says were held back before it."""
    total = 0
    for _, line in agent.lines():
        if text in line:
            m = SUPPRESSED.search(line)
            total += 1 + (int(m.group(1)) if m else 0)
    return total


class RefusalFlood(test_agent.AgentTestCase):
    WARNING = 'failed to accept an incoming connection: connection from "127.0.0.1" rejected'

    def test_refusals_are_written_at_most_once_a_second(self):
        a = self.agent(["Server=127.0.0.2"], start_agents=1)
        flood = 50
        began = time.monotonic()
        for _ in range(flood):
            self.assertIsNone(a.ask("agent.ping"))
        # the listener went back to accepting at once
        self.assertEqual(b"1", a.ask("agent.ping", source="127.0.0.2"))
        # refused peers go on until a warning written after the flood has
        # accounted for all of it
        later = 0
        while accounted(a, self.WARNING) <= flood:
            self.assertLess(time.monotonic() - began, 60, a.log())
            self.assertIsNone(a.ask("agent.ping"))
            later += 1
        elapsed = time.monotonic() - began
        written = a.log().count(self.WARNING)
        # one at the start, then one per full second at most (the agent's
        # clock reads whole milliseconds: a little slack)
        self.assertLessEqual(written, elapsed + 1.5)
        self.assertLessEqual(accounted(a, self.WARNING), flood + later)
        self.assertRegex(a.log(), self.WARNING + r'.* \(\d+ similar messages suppressed\)\n')


class PeerTextsInTheLog(test_agent.AgentTestCase):
    FORGED = "  1234:20260101:000000.000 forged"

    def assert_one_line_each(self, agent):
        """every line is one of the agent's, none the peer's forgery"""
        for line in agent.log().splitlines():
            self.assertRegex(line, test_agent.LINE, agent.log())
            self.assertFalse(line.startswith(self.FORGED), agent.log())

    def test_psk_identity_with_a_line_feed(self):
        a = self.agent(["DebugLevel=4", "TLSAccept=psk", "TLSPSKIdentity=tvk-e2e", "TLSPSKFile=" + self.psk_file()])
        identity = "intruder\n" + self.FORGED + "\x7f"
        for version in ("-tls1_2", "-tls1_3"):
            with self.subTest(version):
                p = subprocess.run(["openssl", "s_client", "-connect", "127.0.0.1:%d" % a.port, "-quiet", version,
                                    "-psk_identity", identity, "-psk", "11" * 32],
                                   input=b"", capture_output=True, timeout=30)
                self.assertEqual(b"", p.stdout)
        a.wait_log('requested PSK identity "intruder\\x0a%s\\x7f"' % self.FORGED)
        a.wait_log('cannot find requested PSK identity "intruder\\x0a%s\\x7f"' % self.FORGED)
        self.assert_one_line_each(a)

    def test_item_key_with_a_line_feed(self):
        a = self.agent(["DebugLevel=4"])
        self.assertEqual(test_agent.NOTSUPPORTED + b"Unsupported item key.",
                         a.ask("no.such.key[\"a\nb\"]\r\n"))
        a.wait_log('Requested [no.such.key["a\\x0ab"]]')
        # denied by the key access rules, which log the key too
        self.assertEqual(test_agent.NOTSUPPORTED + b"Unsupported item key.",
                         a.ask('system.run["echo\n%s"]' % self.FORGED))
        a.wait_log('Key access denied: "system.run["echo\\x0a%s"]"' % self.FORGED)
        self.assert_one_line_each(a)

    def test_remote_command_and_its_output_with_line_feeds(self):
        a = self.agent(["DebugLevel=4", "AllowKey=system.run[*]", "LogRemoteCommands=1"])
        self.assertEqual(("one\n" + self.FORGED).encode(),
                         a.ask('system.run["echo one\necho \'%s\'"]' % self.FORGED))
        a.wait_log("Executing command 'echo one\\x0aecho '%s''" % self.FORGED)
        a.wait_log("Sending back [one\\x0a%s]" % self.FORGED)
        self.assert_one_line_each(a)

    def psk_file(self):
        path = os.path.join(self.work, "psk")
        with open(path, "w") as f:
            f.write("00" * 32 + "\n")
        return path


if __name__ == "__main__":
    unittest.main()
