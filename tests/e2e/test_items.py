"""The -t and -p output of item keys through the item_test driver: the column
format, key access rules with the default system.run deny, user parameters
run by the shell, and aliases."""

import os
import subprocess
import unittest

import netns

DRIVER = os.path.join(os.environ.get("TVK_TESTBIN", "../../build/tests"), "item_test")
WIDTH = 45


def run(*args, isolated=False):
    """isolated: in a namespace of its own, for what may ask DNS (-p does)"""
    argv = [DRIVER, *args]
    proc = netns.run(argv) if isolated else subprocess.run(argv, capture_output=True, timeout=60)
    if proc.returncode != 0:
        raise AssertionError("item_test failed: %r" % proc.stderr)
    return proc.stdout.decode()


def line(key, value):
    return key.ljust(WIDTH) + " " + value


class TestItemOutput(unittest.TestCase):
    def test_values_and_failures(self):
        out = run("agent.ping", "agent.version", "agent.ping[]", "no.such", "log[/var/log/messages]")
        self.assertEqual(out.splitlines(), [
            line("agent.ping", "[u|1]"),
            line("agent.version", "[s|1.0.0]"),
            line("agent.ping[]", "[m|TVK_NOTSUPPORTED] [Item does not allow parameters.]"),
            line("no.such", "[m|TVK_NOTSUPPORTED] [Unsupported item key.]"),
            line("log[/var/log/messages]", "[m|TVK_NOTSUPPORTED] [Accessible only as active check.]"),
        ])

    def test_system_run_denied_unless_allowed(self):
        self.assertEqual(run("system.run[echo hi]"),
                         line("system.run[echo hi]", "[m|TVK_NOTSUPPORTED] [Unsupported item key.]") + "\n")
        self.assertEqual(run("-A", "system.run[*]", "system.run[echo hi]"),
                         line("system.run[echo hi]", "[t|hi]") + "\n")
        self.assertEqual(run("-D", "agent.*", "agent.ping", "system.run[echo hi]").splitlines(), [
            line("agent.ping", "[m|TVK_NOTSUPPORTED] [Unsupported item key.]"),
            line("system.run[echo hi]", "[m|TVK_NOTSUPPORTED] [Unsupported item key.]"),
        ])

    def test_user_parameters(self):
        marker = "/tmp/tvk_items_%d" % os.getpid()
        self.addCleanup(lambda: os.path.exists(marker) and os.unlink(marker))
        out = run("-u", "my.echo[*],echo $1 $2", "-u", "my.lines,printf 'a\\nb\\n'",
                  "my.echo[x]", "my.echo[x,\"y z\"]", "my.lines", "my.lines[1]",
                  "my.echo[x;touch %s]" % marker)
        self.assertEqual(out.splitlines(), [
            line("my.echo[x]", "[t|x]"),
            line('my.echo[x,"y z"]', "[t|x y z]"),
            line("my.lines", "[t|a"),
            "b]",
            line("my.lines[1]", "[m|TVK_NOTSUPPORTED] [Item does not allow parameters.]"),
            line("my.echo[x;touch %s]" % marker,
                 '[m|TVK_NOTSUPPORTED] [Special characters "\\, \', ", `, *, ?, [, ], {, }, ~, $, !, &, ;, '
                 '(, ), <, >, |, #, @, 0x0a" are not allowed in the parameters.]'),
        ])
        self.assertFalse(os.path.exists(marker), "a refused parameter must not reach the shell")

        run("-U", "-u", "my.echo[*],echo $1", "my.echo[x;touch %s]" % marker)
        self.assertTrue(os.path.exists(marker))

    def test_print_all(self):
        out = run("-p", "-u", "my.cmd,echo c", "-u", "my.par[*],echo $1",
                  "-a", "first:agent.ping", "-a", "second[*]:agent.version", isolated=True).splitlines()
        keys = [l.split(" ", 1)[0] for l in out]
        self.assertEqual(keys[:4], ["agent.hostname", "agent.ping", "agent.variant", "agent.version"])
        self.assertIn("log[logfile]", keys)
        self.assertNotIn("system.run[echo", keys)
        self.assertIn(line("my.cmd", "[t|c]"), out)
        self.assertIn(line("my.par", "[t|]"), out)
        self.assertEqual(out[-2:], [line("second[*]", "[s|1.0.0]"), line("first", "[u|1]")])


if __name__ == "__main__":
    unittest.main()
