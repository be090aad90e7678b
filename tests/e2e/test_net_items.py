"""The network items through tarvik_agentd -t, against ip -s -j link and ss:
interface counters of this machine between two readings of ip, exact
counters in a network namespace of the test's own (where nothing but the
test moves a counter, and an interface can be made and removed), the
interface list, and listeners the test opens: on 8080 but not on 80, on
free high ports over IPv4 and IPv6, over TCP and UDP."""

import json
import os
import socket
import subprocess
import unittest

from test_system_items import AGENTD, WIDTH, test_line, value

NAP = "[m|TVK_NOTSUPPORTED] [%s]"


def ip_links():
    """{name: stats64} of ip -s -j link"""
    out = subprocess.run(["ip", "-s", "-j", "link"], capture_output=True, check=True, timeout=60).stdout
    return {link["ifname"]: link["stats64"] for link in json.loads(out)}


def figure(stats, key):
    """What the item key's mode and direction take from ip's stats64."""
    name, _, params = key.partition("[")
    params = params.rstrip("]").split(",")
    mode = params[1] if len(params) > 1 and params[1] else "bytes"
    if name == "net.if.collisions":
        return stats["tx"]["collisions"]
    field = {"bytes": "bytes", "packets": "packets", "errors": "errors"}[mode]
    direction = {"net.if.in": ["rx"], "net.if.out": ["tx"], "net.if.total": ["rx", "tx"]}[name]
    return sum(stats[d][field] for d in direction)


KEYS = ["net.if.in[%s]", "net.if.in[%s,packets]", "net.if.in[%s,errors]", "net.if.out[%s,bytes]",
        "net.if.out[%s,packets]", "net.if.out[%s,errors]", "net.if.total[%s,]", "net.if.total[%s,packets]",
        "net.if.total[%s,errors]", "net.if.collisions[%s]"]


class Messages(unittest.TestCase):
    def test_failures_as_a_table(self):
        cases = [
            ("net.if.in[]", "Invalid first parameter."),
            ("net.if.in[lo,drops]", "Invalid second parameter."),
            ("net.if.in[lo,bytes,x]", "Too many parameters."),
            ("net.if.out[,packets]", "Invalid first parameter."),
            ("net.if.out[lo,Bytes]", "Invalid second parameter."),
            ("net.if.total[lo,errors,x]", "Too many parameters."),
            ("net.if.total[lo,dropped]", "Invalid second parameter."),
            ("net.if.collisions[lo,x]", "Too many parameters."),
            ("net.if.collisions[]", "Invalid first parameter."),
            ("net.if.in[tvk-no-such0]", 'Cannot look up interface "tvk-no-such0" in kernel statistics facility'),
            ("net.if.collisions[../lo]", 'Cannot look up interface "../lo" in kernel statistics facility'),
            ("net.if.discovery[x]", "Item does not allow parameters."),
            ("net.tcp.listen", "Invalid first parameter."),
            ("net.tcp.listen[]", "Invalid first parameter."),
            ("net.tcp.listen[65536]", "Invalid first parameter."),
            ("net.tcp.listen[-1]", "Invalid first parameter."),
            ("net.tcp.listen[ssh]", "Invalid first parameter."),
            ("net.tcp.listen[80,x]", "Too many parameters."),
            ("net.udp.listen[]", "Invalid first parameter."),
            ("net.udp.listen[1e3]", "Invalid first parameter."),
            ("net.udp.listen[68,x]", "Too many parameters."),
        ]
        for key, message in cases:
            with self.subTest(key=key):
                self.assertEqual(NAP % message, test_line(key))


class Interfaces(unittest.TestCase):
    def test_counters_of_this_machine_between_two_readings(self):
        for name in ip_links():
            for pattern in KEYS:
                key = pattern % name
                with self.subTest(key=key):
                    before = ip_links().get(name)
                    got = value(key)
                    after = ip_links().get(name)
                    if before is None or after is None:
                        self.skipTest("%s came or went during the test" % name)
                    self.assertLessEqual(figure(before, key), got)
                    self.assertGreaterEqual(figure(after, key), got)

    def test_discovery_lists_the_interfaces(self):
        for _ in range(10):
            before = set(ip_links())
            got = json.loads(value("net.if.discovery"))
            if before == set(ip_links()):
                break
        self.assertEqual(sorted(before), sorted(link["{#IFNAME}"] for link in got))
        self.assertTrue(all(list(link) == ["{#IFNAME}"] for link in got))

    def test_exact_counters_in_a_namespace_of_its_own(self):
        if subprocess.run(["unshare", "-n", "ip", "link", "add", "tvk-a", "type", "veth", "peer", "name", "tvk-b"],
                          capture_output=True).returncode != 0:
            self.skipTest("no network namespace with veth interfaces for this test")
        # the longest name an interface can have (15 characters); traffic on
        # lo that only the test makes; then the veth pair goes and its items
        # say so
        long_name = "tvk-abcdefghijk"
        keys = [p % n for n in ("lo", long_name, "tvk-b") for p in KEYS] + ["net.if.discovery"]
        gone = ["net.if.in[%s]" % long_name, "net.if.collisions[tvk-b]"]
        script = r"""
set -e
# no IPv6 address on the pair: no neighbour discovery moves its counters
sysctl -qw net.ipv6.conf.default.disable_ipv6=1 2>/dev/null || exit 77
ip link set lo up
ip link add "$1" type veth peer name tvk-b
ip link set "$1" up
ip link set tvk-b up
python3 -c '
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 0))
for i in range(37):
    s.sendto(b"x" * i, s.getsockname())
'
ip -s -j link
echo
shift
for key in "$@"; do
    if [ "$key" = -- ]; then ip link del tvk-b; continue; fi
    "$AGENTD" -t "$key"
done
"""
        proc = subprocess.run(["unshare", "-n", "sh", "-c", script, "sh", long_name] + keys + ["--"] + gone,
                              capture_output=True, timeout=120, env=dict(os.environ, AGENTD=AGENTD))
        if proc.returncode == 77:
            self.skipTest("IPv6 cannot be turned off in the test's namespace")
        self.assertEqual(0, proc.returncode, proc.stderr)
        links_json, _, lines = proc.stdout.decode().partition("\n\n")
        links = {link["ifname"]: link["stats64"] for link in json.loads(links_json)}
        lines = lines.splitlines()
        self.assertEqual(len(keys) + len(gone), len(lines), lines)
        self.assertEqual(37, links["lo"]["rx"]["packets"])
        for key, line in zip(keys, lines):
            with self.subTest(key=key):
                self.assertEqual(key.ljust(WIDTH) + " ", line[:WIDTH + 1])
                if key == "net.if.discovery":
                    got = json.loads(line[WIDTH + 1:][3:-1])
                    self.assertEqual(sorted(links), sorted(link["{#IFNAME}"] for link in got))
                    continue
                name = key[key.index("[") + 1:].split(",")[0].rstrip("]")
                self.assertEqual("[u|%d]" % figure(links[name], key), line[WIDTH + 1:])
        for key, line in zip(gone, lines[len(keys):]):
            name = key[key.index("[") + 1:].rstrip("]")
            with self.subTest(key=key):
                self.assertEqual(key.ljust(WIDTH) + " " + NAP % (
                    'Cannot look up interface "%s" in kernel statistics facility' % name), line)


def ss_ports(args):
    """The local ports ss lists with these options (-H, numeric)."""
    out = subprocess.run(["ss", "-H"] + args, capture_output=True, check=True, timeout=60).stdout.decode()
    ports = set()
    for line in out.splitlines():
        fields = line.split()
        # State Recv-Q Send-Q Local:Port Peer:Port ...
        ports.add(int(fields[3].rsplit(":", 1)[1]))
    return ports


class Ports(unittest.TestCase):
    def setUp(self):
        self.sockets = []

    def tearDown(self):
        for s in self.sockets:
            s.close()

    def open(self, family, kind, address, port=0):
        s = socket.socket(family, kind)
        self.sockets.append(s)
        if kind == socket.SOCK_STREAM:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind((address, port))
        if kind == socket.SOCK_STREAM:
            s.listen()
        return s

    def check_against_ss(self, item, ss_args, ports):
        for port in ports:
            with self.subTest(item=item, port=port):
                before = port in ss_ports(ss_args)
                got = value("%s[%d]" % (item, port))
                if before != (port in ss_ports(ss_args)):
                    self.skipTest("a listener on %d came or went during the test" % port)
                self.assertEqual(int(before), got)

    def test_tcp_listeners_by_exact_port(self):
        high4 = self.open(socket.AF_INET, socket.SOCK_STREAM, "127.0.0.1").getsockname()[1]
        high6 = None
        if socket.has_ipv6:
            try:
                high6 = self.open(socket.AF_INET6, socket.SOCK_STREAM, "::1").getsockname()[1]
            except OSError:
                pass
        try:
            self.open(socket.AF_INET, socket.SOCK_STREAM, "127.0.0.1", 8080)
        except OSError:
            pass  # someone else listens there: ss says so all the same
        self.assertIn(8080, ss_ports(["-ltn"]))
        self.assertIn(high4, ss_ports(["-ltn"]))
        if 80 not in ss_ports(["-ltn"]):
            # the listener on 8080 does not count for 80
            self.assertEqual(0, value("net.tcp.listen[80]"))
        self.assertEqual(1, value("net.tcp.listen[8080]"))
        self.assertEqual(1, value("net.tcp.listen[%d]" % high4))
        ports = [80, 8080, 808, 80800 % 65536, high4] + ([high6] if high6 else [])
        self.check_against_ss("net.tcp.listen", ["-ltn"], ports)

        # a listener that is closed no longer counts
        self.sockets.pop(0).close()
        self.check_against_ss("net.tcp.listen", ["-ltn"], [high4])

    def test_udp_sockets_by_exact_port(self):
        bound4 = self.open(socket.AF_INET, socket.SOCK_DGRAM, "127.0.0.1").getsockname()[1]
        bound6 = None
        if socket.has_ipv6:
            try:
                bound6 = self.open(socket.AF_INET6, socket.SOCK_DGRAM, "::1").getsockname()[1]
            except OSError:
                pass
        # a connected socket takes datagrams from its peer only: not listening
        connected = self.open(socket.AF_INET, socket.SOCK_DGRAM, "127.0.0.1")
        connected.connect(("127.0.0.1", bound4))
        self.assertEqual(1, value("net.udp.listen[%d]" % bound4))
        self.assertEqual(0, value("net.udp.listen[%d]" % connected.getsockname()[1]))
        ports = [68, bound4, connected.getsockname()[1]] + ([bound6] if bound6 else [])
        self.check_against_ss("net.udp.listen", ["-lun"], ports)


if __name__ == "__main__":
    unittest.main()
