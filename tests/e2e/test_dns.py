"""The DNS items through the item_test driver, inside a network namespace of
their own (netns): a real unbound on 127.0.0.1 and ::1 serving a local
zone, bind9's named on 127.0.0.3 for the record types unbound does not
serve, dig as the oracle of each answer, and a stand-in server on
127.0.0.2 for malformed and oversized answers."""

import os
import socket
import struct
import subprocess
import unittest

import netns

DRIVER = os.path.abspath(os.path.join(os.environ.get("TVK_TESTBIN", "../../build/tests"), "item_test"))
AGENTD = os.path.abspath(os.path.join(os.environ.get("TVK_BIN", "../../build/bin"), "tarvik_agentd"))
STAND_IN = os.path.abspath(os.path.join(os.path.dirname(__file__), "dns_stand_in.py"))
WIDTH = 45

UNBOUND_ZONE = [
    'local-zone: "example.com." static',
    'local-data: "example.com. 3600 IN SOA ns1.example.com. hostmaster.example.com. 3000000000 7200 3600 1209600 300"',
    'local-data: "example.com. 3600 IN NS ns1.example.com."',
    'local-data: "example.com. 3600 IN A 192.0.2.10"',
    'local-data: "example.com. 3600 IN A 192.0.2.9"',
    'local-data: "example.com. 3600 IN AAAA 2001:db8::1"',
    'local-data: "example.com. 3600 IN MX 10 mail.example.com."',
    "local-data: 'example.com. 3600 IN TXT \"ab\" \"cd\"'",
    "local-data: 'example.com. 3600 IN HINFO \"x86\" \"Linux\"'",
    'local-data: "www.example.com. 3600 IN CNAME example.com."',
    'local-data: "ptr.example.com. 3600 IN PTR host.example.com."',
    'local-data: "_ldap._tcp.example.com. 3600 IN SRV 10 20 389 ldap.example.com."',
    'local-data: "spf.example.com. 3600 IN SPF \\"v=spf1 -all\\""',
]

NAMED_ZONE = """$TTL 3600
@ IN SOA ns1.example.net. hostmaster.example.net. 1 7200 3600 1209600 300
@ IN NS ns1.example.net.
ns1 IN A 192.0.2.53
wks IN WKS 192.0.2.1 TCP ( 21 25 80 )
null IN NULL \\# 3 616263
minfo IN MINFO rmail.example.net. email.example.net.
mb IN MB mbox.example.net.
mg IN MG mgroup.example.net.
mr IN MR mrename.example.net.
spf IN TYPE99 \\# 4 03616263
"""


def signed32(text):
    value = int(text)
    return str(value - (1 << 32) if value >= 1 << 31 else value)


def oracle_data(rtype, fields):
    """our data fields of one record from dig's presentation of it"""
    if rtype in ("NS", "CNAME", "PTR", "MB", "MG", "MR", "MINFO"):
        return [f.rstrip(".") for f in fields]
    if rtype == "SOA":
        return [fields[0].rstrip("."), fields[1].rstrip(".")] + [signed32(f) for f in fields[2:]]
    if rtype in ("MX", "SRV"):
        return fields[:-1] + [fields[-1].rstrip(".")]
    if rtype == "TXT":
        return ['"' + "".join(f.strip('"') for f in fields) + '"']
    if rtype == "WKS":
        proto = {"6": "tcp", "17": "udp"}[fields[1]]
        return [fields[0], proto] + [socket.getservbyport(int(p), proto) for p in fields[2:]]
    if rtype == "NULL":
        return ["len:%s" % fields[1]]
    if rtype in ("A", "AAAA", "HINFO"):
        return fields
    return []


def item_name(rtype):
    return {"SPF": "T_99", "TYPE99": "T_99"}.get(rtype, rtype)


class DnsTestCase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.ns = netns.Namespace()
        try:
            for ip in ("127.0.0.2", "127.0.0.3"):
                cls.ns.run(["ip", "addr", "add", ip + "/32", "dev", "lo"], check=True)
            cls.ns.start_unbound(UNBOUND_ZONE, probe="example.com")
            cls.start_named()
            cls.stand_in = cls.ns.popen(["python3", STAND_IN, "127.0.0.2"], stdout=subprocess.PIPE,
                                        stdin=subprocess.DEVNULL)
            if cls.stand_in.stdout.readline() != b"ready\n":
                raise AssertionError("the stand-in DNS server did not start")
        except BaseException:
            cls.ns.close()
            raise

    @classmethod
    def start_named(cls):
        work = cls.ns.dirs[-1]
        zone = os.path.join(work, "example.net.zone")
        conf = os.path.join(work, "named.conf")
        with open(zone, "w") as f:
            f.write(NAMED_ZONE)
        with open(conf, "w") as f:
            f.write('options { directory "%s"; listen-on port 53 { 127.0.0.3; }; listen-on-v6 { none; };\n'
                    '  pid-file none; recursion no; dnssec-validation no; };\n'
                    'controls { };\nzone "example.net" { type primary; file "%s"; };\n' % (work, zone))
        cls.ns.popen(["named", "-g", "-c", conf], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                     stderr=subprocess.DEVNULL)
        deadline = 200
        while cls.ns.run(["dig", "@127.0.0.3", "+time=1", "+tries=1", "example.net", "SOA"]).returncode != 0:
            deadline -= 1
            if deadline == 0:
                raise AssertionError("named does not answer")

    @classmethod
    def tearDownClass(cls):
        cls.ns.close()

    def item(self, key):
        """the value or the message of one key, as the -t output gives it"""
        proc = self.ns.run([DRIVER, key])
        self.assertEqual(0, proc.returncode, proc.stderr)
        out = proc.stdout.decode()
        self.assertTrue(out.startswith(key.ljust(WIDTH) + " ["), out)
        return out[len(key.ljust(WIDTH)) + 1:].rstrip("\n")

    def dig(self, server, name, rtype, *options):
        proc = self.ns.run(["dig", "@" + server, "+noall", "+answer", name, rtype] + list(options))
        self.assertEqual(0, proc.returncode, proc.stderr)
        lines = []
        for rec in proc.stdout.decode().splitlines():
            owner, _, _, kind, *fields = rec.split()
            data = oracle_data(kind, fields)
            lines.append("%-20s %-8s" % (owner.rstrip("."), item_name(kind)) + "".join(" " + f for f in data))
        self.assertTrue(lines, "dig found no %s records of %s" % (rtype, name))
        return "\n".join(sorted(lines))


class Records(DnsTestCase):
    def test_every_type_against_dig(self):
        cases = [
            ("127.0.0.1", "example.com", "SOA"), ("127.0.0.1", "example.com", "A"),
            ("127.0.0.1", "example.com", "AAAA"), ("127.0.0.1", "example.com", "NS"),
            ("127.0.0.1", "www.example.com", "CNAME"), ("127.0.0.1", "ptr.example.com", "PTR"),
            ("127.0.0.1", "example.com", "MX"), ("127.0.0.1", "example.com", "TXT"),
            ("127.0.0.1", "_ldap._tcp.example.com", "SRV"), ("127.0.0.1", "example.com", "HINFO"),
            ("127.0.0.3", "wks.example.net", "WKS"), ("127.0.0.3", "null.example.net", "NULL"),
            ("127.0.0.3", "minfo.example.net", "MINFO"), ("127.0.0.3", "mb.example.net", "MB"),
            ("127.0.0.3", "mg.example.net", "MG"), ("127.0.0.3", "mr.example.net", "MR"),
        ]
        for server, name, rtype in cases:
            for proto, option in (("udp", "+notcp"), ("tcp", "+tcp")):
                with self.subTest(name=name, type=rtype, proto=proto):
                    want = self.dig(server, name, rtype, option)
                    self.assertEqual("[t|%s]" % want,
                                     self.item("net.dns.record[%s,%s,%s,,,%s]" % (server, name, rtype, proto)))

    def test_formats(self):
        # the exact lines, so the oracle's translation is checked too
        cases = [
            ("net.dns.record[127.0.0.1,example.com,A]",
             "example.com          A        192.0.2.10\nexample.com          A        192.0.2.9"),
            ("net.dns.record[127.0.0.1,example.com]",
             "example.com          SOA      ns1.example.com hostmaster.example.com -1294967296 7200 3600 1209600 300"),
            ("net.dns.record[127.0.0.1,example.com,txt]", 'example.com          TXT      "abcd"'),
            ("net.dns.record[127.0.0.1,example.com,mx]", "example.com          MX       10 mail.example.com"),
            ("net.dns.record[127.0.0.1,example.com,HINFO]", 'example.com          HINFO    "x86" "Linux"'),
            ("net.dns.record[127.0.0.3,wks.example.net,WKS]",
             "wks.example.net      WKS      192.0.2.1 tcp ftp smtp http"),
            ("net.tcp.dns.query[127.0.0.3,null.example.net,NULL]", "null.example.net     NULL     len:3"),
            # a type outside the table is named by its number and shows no data
            ("net.dns.record[127.0.0.3,spf.example.net,ANY]", "spf.example.net      T_99    "),
        ]
        for key, want in cases:
            with self.subTest(key=key):
                self.assertEqual("[t|%s]" % want, self.item(key))

    def test_system_resolver_and_ipv6(self):
        # the resolver file of the namespace names unbound on 127.0.0.1
        self.assertEqual("[t|%s]" % self.dig("127.0.0.1", "example.com", "A"),
                         self.item("net.dns.record[,example.com,A]"))
        self.assertEqual("[t|%s]" % self.dig("::1", "example.com", "AAAA"),
                         self.item("net.dns.record[::1,example.com,AAAA,2,1,tcp]"))
        self.assertEqual("[t|%s]" % self.dig("::1", "example.com", "SOA"), self.item("net.tcp.dns.query[::1]"))

    def test_short_answer(self):
        cases = [
            ("net.dns", "[u|1]"),
            ("net.dns[,example.com]", "[u|1]"),
            ("net.tcp.dns[127.0.0.1,example.com,SOA,1,1,tcp]", "[u|1]"),
            ("net.dns[::1,example.com,MX]", "[u|1]"),
            ("net.dns[,nosuch.example.com]", "[u|0]"),
            ("net.dns[,example.com,SRV]", "[u|0]"),
            # nothing listens there: a network failure is the value 0
            ("net.dns[127.0.0.5,example.com]", "[u|0]"),
            ("net.dns[::2,example.com,A,1,1,tcp]", "[u|0]"),
        ]
        for key, want in cases:
            with self.subTest(key=key):
                self.assertEqual(want, self.item(key))

    def test_messages(self):
        fail = "[m|TVK_NOTSUPPORTED] [%s]"
        cases = [
            ("net.dns[,,,,,,x]", "Too many parameters."),
            ("net.dns.record[,example.com,BOGUS]", "Invalid third parameter."),
            ("net.dns.record[,example.com,T_99]", "Invalid third parameter."),
            ("net.dns[,example.com,A,0]", "Invalid fourth parameter."),
            ("net.dns[,example.com,A,x]", "Invalid fourth parameter."),
            ("net.dns[,example.com,A,2147483648]", "Invalid fourth parameter."),
            ("net.dns[,example.com,A,1,0]", "Invalid fifth parameter."),
            ("net.dns[,example.com,A,1,-1]", "Invalid fifth parameter."),
            ("net.dns[,example.com,A,1,1,sctp]", "Invalid sixth parameter."),
            ("net.dns[,example.com,A,1,1,TCP]", "Invalid sixth parameter."),
            ("net.dns[localhost]", "Invalid IP address."),
            ("net.dns.record[not-an-address,example.com]", "Invalid IP address."),
            ("net.dns[,%s]" % ("a" * 300), "Cannot create DNS query: "),
            ("net.dns.record[,nosuch.example.com]", "Cannot perform DNS query."),
            ("net.dns.record[,example.com,SRV]", "Cannot perform DNS query."),
            ("net.dns.record[127.0.0.5]", "Cannot perform DNS query."),
        ]
        for key, message in cases:
            with self.subTest(key=key):
                got = self.item(key)
                if message.endswith(": "):
                    self.assertTrue(got.startswith("[m|TVK_NOTSUPPORTED] [" + message), got)
                else:
                    self.assertEqual(fail % message, got)


class Malformed(DnsTestCase):
    def test_answers_that_cannot_be_decoded(self):
        for name, proto in [("badptr.test", "udp"), ("rdlen.test", "udp"), ("cut.test", "udp"),
                            ("tc.test", "udp"), ("tc.test", "tcp"), ("short.test", "udp")]:
            with self.subTest(name=name, proto=proto):
                key = "net.dns.record[127.0.0.2,%s,TXT,1,1,%s]" % (name, proto)
                want = "Cannot perform DNS query." if name == "short.test" else "Cannot decode DNS response."
                self.assertEqual("[m|TVK_NOTSUPPORTED] [%s]" % want, self.item(key))
                # the records were there: only their text could not be made
                short = "[u|0]" if name == "short.test" else "[u|1]"
                self.assertEqual(short, self.item("net.dns[127.0.0.2,%s,TXT,1,1,%s]" % (name, proto)))

    def test_long_lines_are_cut(self):
        value = self.item("net.dns.record[127.0.0.2,wks.test,WKS]")
        self.assertTrue(value.startswith("[t|wks.test             WKS      192.0.2.1 tcp #0 tcpmux"), value[:80])
        text = value[3:-1]
        # each line is cut at the line buffer, the text at the result buffer,
        # which the first line fills
        self.assertEqual(2046, len(text.encode()), text[-80:])
        self.assertNotIn("\n", text)


class PrintAll(DnsTestCase):
    def test_print_shows_the_default_zone(self):
        proc = self.ns.run([AGENTD, "-p"])
        self.assertEqual(0, proc.returncode, proc.stderr)
        out = proc.stdout.decode().splitlines()
        for key, value in [("net.dns[,example.com]", "[u|1]"), ("net.tcp.dns[,example.com]", "[u|1]"),
                           ("net.dns.record[,example.com]", "[t|" + self.dig("127.0.0.1", "example.com", "SOA"))]:
            start = key.ljust(WIDTH) + " " + value
            self.assertIn(start, [l[:len(start)] for l in out])
        keys = [l.split(" ", 1)[0] for l in out]
        self.assertEqual(keys.index("net.dns[,example.com]") + 3, keys.index("net.tcp.dns.query[,example.com]"))
        self.assertLess(keys.index("net.tcp.dns.query[,example.com]"), keys.index("log[logfile]"))


if __name__ == "__main__":
    unittest.main()
