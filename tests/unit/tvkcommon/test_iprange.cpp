// Address ranges: parsing, enumeration and volume against Python's ipaddress,
// the IPv6 text test, membership of addresses and integers in lists.
#include "tvktest.h"

#include <algorithm>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace
{

// IPv6 groups are written in full, four lower-case digits each, because that is the form Python's
// exploded gives and the lists are compared as text. Reads four elements of a for IPv4 and eight
// otherwise.
std::string address_text(const tvk_iprange_t &r, const int *a)
{
	char buf[64];

	if (TVK_IPRANGE_V4 == r.type)
		tvk_snprintf(buf, sizeof(buf), "%d.%d.%d.%d", a[0], a[1], a[2], a[3]);
	else
	{
		tvk_snprintf(buf, sizeof(buf), "%04x:%04x:%04x:%04x:%04x:%04x:%04x:%04x", a[0], a[1], a[2], a[3], a[4],
				a[5], a[6], a[7]);
	}

	return buf;
}

// every address the enumeration gives, comma-separated, each one checked
// against the range
std::string enumerate(const tvk_iprange_t &r)
{
	// Eight elements hold an address of either type.
	int a[8];
	std::string out;

	iprange_first(&r, a);

	// The first address already counts, so the body runs before iprange_next is asked to move on;
	// a single address is listed once. The text grows with each address, so this is meant for
	// small ranges.
	do
	{
		EXPECT_EQ(SUCCEED, iprange_validate(&r, a)) << address_text(r, a);
		out += (out.empty() ? "" : ",") + address_text(r, a);
	} while (SUCCEED == iprange_next(&r, a));

	return out;
}

// Shows the bounds of each group as parsed, in decimal for IPv4 and hexadecimal for IPv6, so a
// table row can state them as one string.
std::string groups(const tvk_iprange_t &r)
{
	std::string out;

	for (int i = 0; i < (TVK_IPRANGE_V4 == r.type ? 4 : 8); i++)
	{
		char buf[32];

		tvk_snprintf(
				buf, sizeof(buf), TVK_IPRANGE_V4 == r.type ? "%d-%d" : "%x-%x", r.range[i].from, r.range[i].to);
		out += (0 == i ? "" : " ") + std::string(buf);
	}

	return out;
}

} // namespace

TEST(IpRange, ParsesRangesAndMasks)
{
	// The groups keep the full span of a masked range, while the IPv4 volume leaves out the
	// network and broadcast addresses: /22 gives 0-3 and 0-255 but 1024 - 2 = 1022. Without a mask
	// the volume is the product of the group sizes, 2 * 256 = 512 for "10.1-2.0-255.7". IPv6
	// leaves nothing out. A leading zero does not mean octal, and a range and a mask cannot be
	// combined.
	const struct
	{
		const char *text;
		int ret;
		// A type of 0 goes with the IPv4 rows and 1 with the IPv6 rows; mask is 1 when the text
		// has a prefix length.
		int type, mask;
		const char *groups;
		// Capped at the largest 64-bit value: an IPv6 /64 has 2^64 addresses, one more than fits,
		// while a /65 has 2^63 and is exact.
		tvk_uint64_t volume;
	} cases[] = {
			{"192.168.1.1-254", SUCCEED, 0, 0, "192-192 168-168 1-1 1-254", 254},
			{"10.0.0.0/24", SUCCEED, 0, 1, "10-10 0-0 0-0 0-255", 254},
			{" \t10.0.0.0/24\r\n", SUCCEED, 0, 1, "10-10 0-0 0-0 0-255", 254},
			{"10.1-2.0-255.7", SUCCEED, 0, 0, "10-10 1-2 0-255 7-7", 512},
			{"10.0.3.7/22", SUCCEED, 0, 1, "10-10 0-0 0-3 0-255", 1022},
			{"0.0.0.0/0", SUCCEED, 0, 1, "0-255 0-255 0-255 0-255", 4294967294ULL},
			{"1.2.3.4/30", SUCCEED, 0, 1, "1-1 2-2 3-3 4-7", 2},
			{"1.2.3.4", SUCCEED, 0, 0, "1-1 2-2 3-3 4-4", 1},
			{"010.0.0.1", SUCCEED, 0, 0, "10-10 0-0 0-0 1-1", 1},
			{"10.0.0.1-5/24", FAIL, 0, 0, "", 0},
			{"10.0.0/24", FAIL, 0, 0, "", 0},
			{"10.0.0.0/31", FAIL, 0, 0, "", 0},
			{"10.0.0.0/", FAIL, 0, 0, "", 0},
			{"10.0.0.0/x", FAIL, 0, 0, "", 0},
			{"10.0.0.0.0", FAIL, 0, 0, "", 0},
			{"10.0.0.256", FAIL, 0, 0, "", 0},
			{"10.0.0.5-4", FAIL, 0, 0, "", 0},
			{"10.0.0.-4", FAIL, 0, 0, "", 0},
			{"10.0.0.4-", FAIL, 0, 0, "", 0},
			{"10.0.0.1-2-3", FAIL, 0, 0, "", 0},
			{"10.0. 0.1", FAIL, 0, 0, "", 0},
			{"10..0.1", FAIL, 0, 0, "", 0},
			{"", FAIL, 0, 0, "", 0},
			{"::1", SUCCEED, 1, 0, "0-0 0-0 0-0 0-0 0-0 0-0 0-0 1-1", 1},
			{"fe80::/120", SUCCEED, 1, 1, "fe80-fe80 0-0 0-0 0-0 0-0 0-0 0-0 0-ff", 256},
			{"fe80::1-ff", SUCCEED, 1, 0, "fe80-fe80 0-0 0-0 0-0 0-0 0-0 0-0 1-ff", 255},
			{"FE80::1:2-3", SUCCEED, 1, 0, "fe80-fe80 0-0 0-0 0-0 0-0 0-0 1-1 2-3", 2},
			{"::", SUCCEED, 1, 0, "0-0 0-0 0-0 0-0 0-0 0-0 0-0 0-0", 1},
			{"1::", SUCCEED, 1, 0, "1-1 0-0 0-0 0-0 0-0 0-0 0-0 0-0", 1},
			{"1:2:3:4:5:6:7:8", SUCCEED, 1, 0, "1-1 2-2 3-3 4-4 5-5 6-6 7-7 8-8", 1},
			{"1:2:3:4::5:6:7:8", SUCCEED, 1, 0, "1-1 2-2 3-3 4-4 5-5 6-6 7-7 8-8", 1},
			{"::/0", SUCCEED, 1, 1, "0-ffff 0-ffff 0-ffff 0-ffff 0-ffff 0-ffff 0-ffff 0-ffff", TVK_MAX_UINT64},
			{"1:2:3:4:5:6:7:8/64", SUCCEED, 1, 1, "1-1 2-2 3-3 4-4 0-ffff 0-ffff 0-ffff 0-ffff", TVK_MAX_UINT64},
			{"1:2:3:4:5:6:7:8/65", SUCCEED, 1, 1, "1-1 2-2 3-3 4-4 0-7fff 0-ffff 0-ffff 0-ffff",
					UINT64_C(9223372036854775808)},
			{"1:2:3:4:5:6:7:8/128", SUCCEED, 1, 1, "1-1 2-2 3-3 4-4 5-5 6-6 7-7 8-8", 1},
			{"fe80::1-ff/120", FAIL, 0, 0, "", 0},
			{"fe80::/129", FAIL, 0, 0, "", 0},
			{"1:2:3:4:5:6:7", FAIL, 0, 0, "", 0},
			{"1:2:3:4:5:6:7:8:9", FAIL, 0, 0, "", 0},
			{"1::2::3", FAIL, 0, 0, "", 0},
			{":::", FAIL, 0, 0, "", 0},
			{":1::", FAIL, 0, 0, "", 0},
			{"::1:", FAIL, 0, 0, "", 0},
			{"1:2:3:4::5:6:7:8:9", FAIL, 0, 0, "", 0},
			{"12345::", FAIL, 0, 0, "", 0},
			{"g::", FAIL, 0, 0, "", 0},
			{"fe80::2-1", FAIL, 0, 0, "", 0},
	};

	for (const auto &c : cases)
	{
		tvk_iprange_t r;

		ASSERT_EQ(c.ret, iprange_parse(&r, c.text)) << c.text;

		// Nothing is expected of the structure after a refused text, so it is not looked at.
		if (SUCCEED != c.ret)
			continue;

		EXPECT_EQ(c.type, r.type) << c.text;
		EXPECT_EQ(c.mask, r.mask) << c.text;
		EXPECT_EQ(c.groups, groups(r)) << c.text;
		EXPECT_EQ(c.volume, iprange_volume(&r)) << c.text;
	}
}

TEST(IpRange, EnumeratesInOrder)
{
	tvk_iprange_t r;

	ASSERT_EQ(SUCCEED, iprange_parse(&r, "10.0.0.0/30"));
	// The mask spans .0 to .3, and the enumeration leaves out the first and the last of them.
	EXPECT_EQ("10.0.0.1,10.0.0.2", enumerate(r));

	ASSERT_EQ(SUCCEED, iprange_parse(&r, "10.1-2.3.4-5"));
	// The last group moves fastest, and the one before it advances when the last has run through.
	EXPECT_EQ("10.1.3.4,10.1.3.5,10.2.3.4,10.2.3.5", enumerate(r));

	ASSERT_EQ(SUCCEED, iprange_parse(&r, "1.2.3.4"));
	EXPECT_EQ("1.2.3.4", enumerate(r));

	ASSERT_EQ(SUCCEED, iprange_parse(&r, "::1-3"));
	EXPECT_EQ("0000:0000:0000:0000:0000:0000:0000:0001,0000:0000:0000:0000:0000:0000:0000:0002,"
			  "0000:0000:0000:0000:0000:0000:0000:0003",
			enumerate(r));

	// outside one group is outside the range
	int a[4] = {10, 3, 3, 4};

	// The second group is 3 where the range allows 1 to 2; the other three fit.
	ASSERT_EQ(SUCCEED, iprange_parse(&r, "10.1-2.3.4-5"));
	EXPECT_EQ(FAIL, iprange_validate(&r, a));

	ASSERT_EQ(SUCCEED, iprange_parse(&r, "192.168.1.1-254"));

	std::string all = enumerate(r);

	// Commas separate the addresses, so their number is one more than the commas.
	EXPECT_EQ(254, std::count(all.begin(), all.end(), ',') + 1);
	EXPECT_EQ(0u, all.find("192.168.1.1,192.168.1.2,"));
	EXPECT_EQ(all.size() - strlen("192.168.1.254"), all.rfind("192.168.1.254"));
}

namespace
{

// "4 <network>": the number of hosts of an IPv4 network and, for the small
// ones, the hosts;
// "6 <network>": the number of addresses of an IPv6 network and, for the small
// ones, all of them exploded; "a <text>": 1 when IPv6Address takes it.
const char *ipaddress_script = R"PY(
import ipaddress, sys

for line in open(sys.argv[1]):
    kind, text = line.rstrip('\n').split(' ', 1)
    if kind == '4':
        net = ipaddress.IPv4Network(text, strict=False)
        hosts = ','.join(str(h) for h in net.hosts()) if net.num_addresses <= 4096 else ''
        print(net.num_addresses - 2, hosts)
    elif kind == '6':
        net = ipaddress.IPv6Network(text, strict=False)
        small = ','.join(a.exploded for a in net) if net.num_addresses <= 4096 else ''
        print(min(net.num_addresses, 2 ** 64 - 1), small)
    else:
        try:
            ipaddress.IPv6Address(text)
            print(1)
        except ValueError:
            print(0)
)PY";

// Gives one answer per question, in the same order, so callers pair them by index. A question must
// not contain a line break, as the script reads one per line.
std::vector<std::string> ask_python(const std::vector<std::string> &lines)
{
	TempDir dir;
	std::string input;
	std::vector<std::string> out;

	for (const std::string &l : lines)
		input += l + "\n";

	std::istringstream in(
			command_output("python3 " + dir.write("ip.py", ipaddress_script) + " " + dir.write("in", input)));

	for (std::string line; std::getline(in, line);)
		out.push_back(line);

	EXPECT_EQ(lines.size(), out.size());
	// Callers index the answers without checking, so a short reply is padded with empty strings
	// after the mismatch has been reported.
	out.resize(lines.size());

	return out;
}

} // namespace

TEST(IpRange, NetworksAgreeWithPython)
{
	// The constant seed gives the same sequence on each run. The order in which the arguments
	// below are evaluated is left to the compiler, which does no harm because Python is asked
	// about the very text that was parsed.
	std::mt19937 rng(110);
	auto r16 = [&](unsigned int n) { return (unsigned int)(rng() % n); };
	std::vector<std::string> texts, lines;

	// Stops at 30 because the parser refuses longer IPv4 prefixes.
	for (int bits = 0; bits <= 30; bits++)
	{
		char buf[64];

		tvk_snprintf(buf, sizeof(buf), "%u.%u.%u.%u/%d", r16(256), r16(256), r16(256), r16(256), bits);
		texts.push_back(buf);
		lines.push_back(std::string("4 ") + buf);
	}

	// Steps of 7 reach 112 exactly, and from there each length is tried, where the networks become
	// small enough to list.
	for (int bits = 0; bits <= 128; bits += (bits < 112 ? 7 : 1))
	{
		char buf[96];

		tvk_snprintf(buf, sizeof(buf), "%x:%x::%x:%x/%d", r16(65536), r16(65536), r16(65536), r16(65536), bits);
		texts.push_back(buf);
		lines.push_back(std::string("6 ") + buf);
	}

	std::vector<std::string> answers = ask_python(lines);
	// Counts the networks compared address by address. Python lists those of at most 4096 = 2^12
	// addresses, which are prefixes from 32 - 12 = 20 and from 128 - 12 = 116, so the total at the
	// end shows that none was skipped.
	int enumerated = 0;

	for (size_t i = 0; i < texts.size(); i++)
	{
		tvk_iprange_t r;
		std::string count = answers[i].substr(0, answers[i].find(' '));
		// print puts a space between its two values even when the second is empty, so a large
		// network leaves an empty string here.
		std::string listed = answers[i].substr(answers[i].find(' ') + 1);

		ASSERT_EQ(SUCCEED, iprange_parse(&r, texts[i].c_str())) << texts[i];
		EXPECT_EQ(count, std::to_string(iprange_volume(&r))) << texts[i];

		if (!listed.empty())
		{
			EXPECT_EQ(listed, enumerate(r)) << texts[i];
			enumerated++;
		}
	}

	// IPv4 from /20, IPv6 from /116
	EXPECT_EQ(11 + 13, enumerated);
}

TEST(IpRange, Ip6TextAgainstPython)
{
	const struct
	{
		const char *text;
		int ret;
		// False marks the rows where is_ip6 and Python are expected to differ. "1:2:3" is accepted
		// with too few groups, while "1:2:3:4:5:6:7::" is refused although Python takes it.
		bool python_agrees;
	} cases[] = {
			{"::", SUCCEED, true},
			{"::1", SUCCEED, true},
			{"fe80::1", SUCCEED, true},
			{"::ffff:192.168.1.1", SUCCEED, true},
			{"1:2:3:4:5:6:7:8", SUCCEED, true},
			{"1:2:3:4:5:6::7", SUCCEED, true},
			{"1::", SUCCEED, true},
			{"ABCD:ef01::", SUCCEED, true},
			{"1:2:3:4:5:6:1.2.3.4", SUCCEED, true},
			{"::1.2.3.4", SUCCEED, true},
			{"1::2:3:4:5:1.2.3.4", SUCCEED, true},
			{"0000:0000::0001", SUCCEED, true},
			{"1::2::3", FAIL, true},
			{"12345::", FAIL, true},
			{":::", FAIL, true},
			{":1::", FAIL, true},
			{"::1:", FAIL, true},
			{"1:2:3:4:5:6:7:8:9", FAIL, true},
			{"1:2:3:4:5:6:7:1.2.3.4", FAIL, true},
			{"::ffff:1.2.3", FAIL, true},
			{"::ffff:1.2.3.256", FAIL, true},
			{"::g", FAIL, true},
			{"1.2.3.4", FAIL, true},
			{"", FAIL, true},
			{":", FAIL, true},
			{"1:2", FAIL, true},
			// a zone index is no part of the text, though Python takes it
			{"fe80::1%eth0", FAIL, false},
			{" ::1", FAIL, true},
			// the rule is looser and stricter than the address syntax
			{"1:2:3", SUCCEED, false},
			{"1:2:3:4:5:6:7::", FAIL, false},
			{"::1:2:3:4:5:6:7", FAIL, false},
			{"1:1.2.3.4::", FAIL, true},
	};
	std::vector<std::string> lines;

	for (const auto &c : cases)
		lines.push_back(std::string("a ") + c.text);

	std::vector<std::string> python = ask_python(lines);

	for (size_t i = 0; i < ARRSIZE(cases); i++)
	{
		const auto &c = cases[i];

		EXPECT_EQ(c.ret, is_ip6(c.text)) << c.text;
		// Compares whether the two verdicts match with whether they should, so a known difference
		// that disappears fails the test too.
		EXPECT_EQ(c.python_agrees, (SUCCEED == c.ret) == ("1" == python[i])) << c.text;
		EXPECT_EQ(SUCCEED == c.ret || SUCCEED == is_ip4(c.text) ? SUCCEED : FAIL, is_ip(c.text)) << c.text;
	}
}

TEST(IpRange, HexNumbers)
{
	const struct
	{
		const char *text;
		// The most characters to read; the largest size_t means up to the end of the text. With 2,
		// "12g" is read as 0x12 and the g is not reached.
		size_t n;
		tvk_uint64_t min, max;
		int ret;
		// Zero for the refused rows, since the variable starts at zero and must stay so. Leading
		// zeros do not count towards overflow: 20 digits pass when the first four are zeros, while
		// 2^64 itself fails.
		tvk_uint64_t value;
	} cases[] = {
			{"ff", ~(size_t)0, 0, 0xFFFF, SUCCEED, 0xff},
			{"FfFf", ~(size_t)0, 0, 0xFFFF, SUCCEED, 0xffff},
			{"10000", ~(size_t)0, 0, 0xFFFF, FAIL, 0},
			{"ffffffffffffffff", ~(size_t)0, 0, TVK_MAX_UINT64, SUCCEED, TVK_MAX_UINT64},
			{"0000ffffffffffffffff", ~(size_t)0, 0, TVK_MAX_UINT64, SUCCEED, TVK_MAX_UINT64},
			{"10000000000000000", ~(size_t)0, 0, TVK_MAX_UINT64, FAIL, 0},
			{"12g", ~(size_t)0, 0, TVK_MAX_UINT64, FAIL, 0},
			{"12g", 2, 0, TVK_MAX_UINT64, SUCCEED, 0x12},
			{"", ~(size_t)0, 0, TVK_MAX_UINT64, FAIL, 0},
			{"a", 0, 0, TVK_MAX_UINT64, FAIL, 0},
			{"0x1", ~(size_t)0, 0, TVK_MAX_UINT64, FAIL, 0},
			{"5", ~(size_t)0, 6, 9, FAIL, 0},
	};

	for (const auto &c : cases)
	{
		tvk_uint64_t value = 0;

		EXPECT_EQ(c.ret, is_hex_n_range(c.text, c.n, &value, sizeof(value), c.min, c.max)) << c.text;
		EXPECT_EQ(c.value, value) << c.text;
	}

	// The size argument has to match the variable, as the function learns the width to write from
	// it alone.
	unsigned short u16 = 0;

	EXPECT_EQ(SUCCEED, is_hex_n_range("beef", 4, &u16, sizeof(u16), 0, 0xFFFF));
	EXPECT_EQ(0xbeef, u16);
}

TEST(IpRange, Lists)
{
	const struct
	{
		const char *list, *ip;
		int ret;
	} ips[] = {
			{"192.168.1.1-254", "192.168.1.7", SUCCEED},
			{"192.168.1.1-254", "192.168.1.255", FAIL},
			{"10.0.0.0/8, 192.168.1.1", "192.168.1.1", SUCCEED},
			{"10.0.0.0/8,192.168.1.1", "10.200.3.4", SUCCEED},
			{"10.0.0.0/8,192.168.1.1", "11.0.0.1", FAIL},
			{"bad,,10.0.0.1", "10.0.0.1", SUCCEED},
			{"::1,10.0.0.1", "::1", FAIL},
			{"::/0", "10.0.0.1", FAIL},
			{"10.0.0.0/24", "10.0.0.1-2", FAIL},
			{"10.0.0.0/24", "10.0.0.0/24", FAIL},
			{"10.0.0.0/24", " 10.0.0.3 ", SUCCEED},
			{"", "10.0.0.1", FAIL},
	};

	for (const auto &c : ips)
		EXPECT_EQ(c.ret, ip_in_list(c.list, c.ip)) << c.list << " " << c.ip;

	// Both ends of a range belong to it. An empty element does not count as 0, a reversed range
	// matches nothing, and "-5--2" runs from -5 to -2, so a minus sign can be part of a bound.
	const struct
	{
		const char *list;
		int value, ret;
	} ints[] = {
			{"1,3-5", 4, SUCCEED},
			{"1,3-5", 2, FAIL},
			{"1,3-5", 1, SUCCEED},
			{"1,3-5", 5, SUCCEED},
			{"1,3-5", 6, FAIL},
			{"7", 7, SUCCEED},
			{"1,,3", 0, FAIL},
			{"", 0, FAIL},
			{"x,3-", 3, FAIL},
			{"5-3", 4, FAIL},
			{"-5--2", -3, SUCCEED},
			{"10-20,30", 30, SUCCEED},
			{"2x", 2, FAIL},
	};

	for (const auto &c : ints)
		EXPECT_EQ(c.ret, int_in_list(c.list, c.value)) << c.list << " " << c.value;
}
