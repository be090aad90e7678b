// Decoding of DNS answers with hand-made messages: record formats, type
// names, names, and messages cut or malformed at every field.
#include "tvktest.h"
#include "common/dns.h"

#include <string>
#include <vector>

namespace
{

// Builds DNS messages byte by byte and checks the text or the failure that the decoder returns for
// them. The small helpers write numbers high byte first and names as labels; rr joins them into a
// record and reply puts the records behind a header and one question. decode then runs the
// finished message through dns_decode_answer. Offsets matter throughout, as records refer back to
// the name in the question.
std::string u16(unsigned v)
{
	return std::string(1, (char)(v >> 8)) + (char)(v & 0xff);
}

std::string u32(uint32_t v)
{
	return u16(v >> 16) + u16(v & 0xffff);
}

// a name in wire form, without compression
std::string wire(const std::string &name)
{
	std::string out;
	size_t start = 0;

	// Writes each label as a length byte and its text: "example.com" becomes 7, example, 3, com
	// and the closing zero, 13 bytes in all. Labels must stay within 63 characters, since larger
	// length bytes have another meaning in DNS.
	while (start < name.size())
	{
		size_t dot = name.find('.', start);

		if (std::string::npos == dot)
			dot = name.size();

		out += (char)(dot - start);
		out += name.substr(start, dot - start);
		start = dot + 1;
	}

	return out + '\0';
}

// a reply to one question for "example.com" (its name at offset 12) with the
// records given; each record's owner is a pointer to that name
std::string reply(const std::vector<std::string> &records)
{
	// Six 16-bit fields make 12 bytes, so the question's name starts at offset 12. The fourth
	// field is the answer count and has to agree with the records appended below.
	std::string msg = u16(0x1234) + u16(0x8180) + u16(1) + u16((unsigned)records.size()) + u16(0) + u16(0);

	msg += wire("example.com") + u16(1) + u16(1);

	for (const std::string &r : records)
		msg += r;

	return msg;
}

std::string rr(unsigned type, const std::string &data, unsigned q_class = 1)
{
	// The bytes c0 0c are a compression pointer to offset 12. With type, class, time to live and
	// length, 12 bytes precede the data.
	return "\xc0\x0c" + u16(type) + u16(q_class) + u32(60) + u16((unsigned)data.size()) + data;
}

// Takes the message by value because the decoder wants a pointer to non-const bytes.
int decode(std::string msg, std::string *text)
{
	char buf[2048];
	int ret = dns_decode_answer((unsigned char *)&msg[0], msg.size(), buf, sizeof(buf));

	*text = buf;

	return ret;
}

const std::string owner = std::string("example.com") + std::string(9, ' ');

TEST(DnsDecode, RecordFormats)
{
	// SOA numbers print as signed 32-bit values: 3000000000 - 4294967296 = -1294967296. In the WKS
	// bitmap the last bit of byte 10 is port 10 * 8 + 7 = 87. Data with zero bytes needs an
	// explicit length, and "\x02" is split from "ab" because the hex escape would swallow those
	// letters.
	const struct
	{
		std::string record, line;
	} cases[] = {
			{rr(1, std::string("\xc0\x00\x02\x01", 4)), "A        192.0.2.1"},
			{rr(1, std::string("\xc0\x00\x02\x01", 4), 3), "A       "}, // class CH: no data
			{rr(1, std::string("\xc0\x00\x02\x01", 4), 4), "A        192.0.2.1"},
			{rr(28, std::string("\x20\x01\x0d\xb8", 4) + std::string(11, '\0') + "\x01"), "AAAA     2001:db8::1"},
			{rr(5, "\xc0\x0c"), "CNAME    example.com"},
			{rr(2, wire("ns1.example.com")), "NS       ns1.example.com"},
			{rr(6, wire("ns") + "\xc0\x0c" + u32(3000000000u) + u32(1) + u32(2) + u32(3) + u32(4)),
					"SOA      ns example.com -1294967296 1 2 3 4"},
			{rr(10, "abc"), "NULL     len:3"},
			{rr(11, std::string("\xc0\x00\x02\x01\x06\x40\x00\x00\x00\x00\x00\x00\x00\x00\x00\x01", 16)),
					"WKS      192.0.2.1 tcp tcpmux #87"},
			{rr(11, std::string("\xc0\x00\x02\x01\xfe", 5)), "WKS      192.0.2.1 254"},
			{rr(13, "\x03x86\x05Linux"), "HINFO    \"x86\" \"Linux\""},
			{rr(13, std::string("\x00\x05Linux", 7)), "HINFO    \"Linux\""},
			{rr(13, "\x03x86"), "HINFO    \"x86\""},
			{rr(14, "\xc0\x0c" + wire("err")), "MINFO    example.com err"},
			{rr(15, u16(10) + "\xc0\x0c"), "MX       10 example.com"},
			{rr(16,
					 "\x02"
					 "ab\x02"
					 "cd"),
					"TXT      \"abcd\""},
			{rr(16, ""), "TXT      \"\""},
			{rr(33, u16(1) + u16(2) + u16(389) + wire("ldap")), "SRV      1 2 389 ldap"},
			{rr(99,
					 "\x03"
					 "abc"),
					"T_99    "},
	};

	for (const auto &t : cases)
	{
		std::string text;

		EXPECT_EQ(SUCCEED, decode(reply({t.record}), &text)) << t.line;
		EXPECT_EQ(owner + " " + t.line, text);
	}
}

TEST(DnsDecode, LinesAreSortedWithoutFinalLineFeed)
{
	std::string text;

	ASSERT_EQ(SUCCEED,
			decode(reply({rr(1, std::string("\xc0\x00\x02\x0a", 4)), rr(1, std::string("\xc0\x00\x02\x09", 4))}),
					&text));
	// The order is that of the text, not of the addresses: ".10" comes before ".9" because '1'
	// sorts before '9'.
	EXPECT_EQ(owner + " A        192.0.2.10\n" + owner + " A        192.0.2.9", text);

	// no answer records: an empty text
	ASSERT_EQ(SUCCEED, decode(reply({}), &text));
	EXPECT_EQ("", text);
}

TEST(DnsDecode, MalformedMessagesFail)
{
	std::string soa = rr(6, wire("ns") + "\xc0\x0c" + u32(1) + u32(2) + u32(3) + u32(4) + u32(5));
	std::string full = reply({soa});
	// The first record starts at 12 + 13 + 4 = 29, or 0x1d, so the pointer c0 1d leads to itself.
	// The cut at 12 + 17 + 12 + 2 keeps two of four data bytes. In the last case the name is
	// complete in the message but longer than the two bytes its record declares.
	const struct
	{
		const char *what;
		std::string msg;
	} cases[] = {
			{"header", std::string(11, '\0')},
			{"pointer past the end", reply({"\xc0\xff" + rr(1, std::string("\xc0\x00\x02\x01", 4)).substr(2)})},
			{"pointer loop", reply({std::string("\xc0\x1d", 2) + rr(1, "abcd").substr(2)})},
			{"data length past the end",
					reply({rr(1, std::string("\xc0\x00\x02\x01", 4))}).substr(0, 12 + 17 + 12 + 2)},
			{"A of 3 bytes", reply({rr(1, std::string("\xc0\x00\x02", 3))})},
			{"AAAA of 15 bytes", reply({rr(28, std::string(15, '\0'))})},
			{"MX without exchange", reply({rr(15, u16(10))})},
			{"MX of 1 byte", reply({rr(15, "\x01")})},
			{"SRV of 5 bytes", reply({rr(33, std::string("\x00\x01\x00\x02\x01", 5))})},
			{"SOA numbers cut", reply({rr(6, wire("ns") + "\xc0\x0c" + u32(1))})},
			{"WKS of 4 bytes", reply({rr(11, std::string("\xc0\x00\x02\x01", 4))})},
			{"HINFO length past the data", reply({rr(13, "\x09x86")})},
			{"HINFO without length", reply({rr(13, "")})},
			{"TXT length past the data",
					reply({rr(16,
							"\x02"
							"ab\x05"
							"cd")})},
			{"name past the data",
					reply({"\xc0\x0c" + u16(2) + u16(1) + u32(60) + u16(2) + wire("ns1.example.com")})},
	};

	for (const auto &t : cases)
	{
		std::string text;

		EXPECT_EQ(FAIL, decode(t.msg, &text)) << t.what;
	}

	// every cut of a good message is refused or decodes fewer records, never
	// reads past the bytes given
	for (size_t len = 0; len < full.size(); len++)
	{
		std::string cut(full, 0, len);
		// The extra byte keeps the size above zero when len is 0.
		unsigned char *copy = (unsigned char *)malloc(len + 1);

		memcpy(copy, cut.data(), len);

		char buf[2048];

		if (SUCCEED == dns_decode_answer(copy, len, buf, sizeof(buf)))
		{
			// The message has a single record and every cut loses part of it, so a successful
			// decode can only yield an empty text.
			EXPECT_EQ("", std::string(buf)) << len;
		}

		free(copy);
	}
}

TEST(DnsDecode, TypeNamesAndNames)
{
	// A type without a name becomes T_ and its number; 0 and 65535 are the ends of the 16-bit
	// range.
	const struct
	{
		int type;
		const char *name;
	} types[] = {{1, "A"}, {2, "NS"}, {3, "MD"}, {4, "MF"}, {5, "CNAME"}, {6, "SOA"}, {7, "MB"}, {8, "MG"},
			{9, "MR"}, {10, "NULL"}, {11, "WKS"}, {12, "PTR"}, {13, "HINFO"}, {14, "MINFO"}, {15, "MX"},
			{16, "TXT"}, {28, "AAAA"}, {33, "SRV"}, {99, "T_99"}, {255, "T_255"}, {0, "T_0"}, {65535, "T_65535"}};

	for (const auto &t : types)
		EXPECT_STREQ(t.name, decode_type(t.type));

	std::string msg = reply({});
	unsigned char *start = (unsigned char *)&msg[0], *ptr = start + 12;

	EXPECT_STREQ("example.com", get_name(start, start + msg.size(), &ptr));
	// The pointer moves past the closing zero of the name, 13 bytes on.
	EXPECT_EQ(start + 12 + 13, ptr);

	ptr = start + 12;
	// The end at 20 leaves room for the length byte and "example" but not for the next length
	// byte. On failure the caller's pointer stays where it was.
	EXPECT_EQ(NULL, get_name(start, start + 20, &ptr));
	EXPECT_EQ(start + 12, ptr);
}

} // namespace
