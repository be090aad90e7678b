"""The agent's allowed peers and what refused and hostile peers can make it
log: address entries read as validation reads them (tarvik_get from chosen
loopback source addresses), refusal warnings held to one a second, and peer
texts written into the log as one line each."""

import os
import subprocess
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

if __name__ == "__main__":
    unittest.main()
