"""The cost of a passive check's key: a listener must answer a key of a
mebibyte with half a million parameters within its Timeout, on every path
such a key takes (parsing, aliases, access rules, user parameter
substitution)."""

import time
import unittest

import agent_peer as peer
from test_agent import NOTSUPPORTED, AgentTestCase

TIMEOUT = 3
MEBIBYTE = 1024 * 1024
PARAMS = 500000


def wide_key(name):
    """name[a,a,...,aaaa]: exactly one mebibyte with PARAMS parameters, the
    last one padded to the size"""
    head = name + "[" + "a," * (PARAMS - 1)
    return head + "a" * (MEBIBYTE - len(head) - 1) + "]"


class WideKeys(AgentTestCase):
    def test_a_mebibyte_key_is_answered_within_the_timeout(self):
        a = self.agent(["Timeout=%d" % TIMEOUT, "UserParameter=echo.first[*],echo $1",
                        "Alias=wide[*]:echo.first[*]", "DenyKey=echo.first[b,*]"])
        cases = [
            ("agent.ping", NOTSUPPORTED + b"Item does not allow parameters."),
            ("echo.first", b"a"),
            ("wide", b"a"),
        ]
        for name, answer in cases:
            with self.subTest(name):
                key = wide_key(name)
                self.assertEqual(MEBIBYTE, len(key))
                self.assertEqual(PARAMS, key.count(",") + 1)
                began = time.monotonic()
                # the deadline is far beyond the Timeout so that a slow answer
                # is measured, not cut short
                reply = a.ask(key, timeout=120)
                elapsed = time.monotonic() - began
                self.assertEqual(answer, reply)
                self.assertLess(elapsed, TIMEOUT)


if __name__ == "__main__":
    unittest.main()
