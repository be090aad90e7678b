// The punycode encoder of the web page items: its limits and where it finds
// the host part (the encodings themselves are checked against Python's codec
// end to end).
#include "tvktest.h"
#include "common/http_metrics.h"

#include <string>
#include <vector>

namespace
{

// the text after tvk_http_punycode_encode_url, or "FAIL:" and the text left
std::string encode_url(const std::string &in)
{
	char *url = tvk_strdup(NULL, in.c_str());
	int ret = tvk_http_punycode_encode_url(&url);
	std::string out = (SUCCEED == ret ? "" : "FAIL:") + std::string(url);

	tvk_free(url);

	return out;
}

int encode_part(const std::vector<uint32_t> &cps, std::string *out)
{
	char *buf = NULL;
	size_t size = 0, offset = 0;
	int ret = punycode_encode_part(cps.data(), cps.size(), &buf, &size, &offset);

	*out = NULL != buf ? buf : "";
	tvk_free(buf);

	return ret;
}

} // namespace

TEST(Punycode, Digits)
{
	const std::string digits = "abcdefghijklmnopqrstuvwxyz0123456789";

	for (int d = 0; d < 36; d++)
		EXPECT_EQ(digits[(size_t)d], punycode_encode_digit(d)) << d;

	// an impossible digit is reported and written as nothing
	EXPECT_EQ('\0', punycode_encode_digit(36));
	EXPECT_EQ('\0', punycode_encode_digit(-1));
}

TEST(Punycode, HostPartOfTheText)
{
	const struct
	{
		const char *in, *out;
	} cases[] = {
			{"b\xc3\xbc"
			 "cher.example",
					"xn--bcher-kva.example"},
			{"http://b\xc3\xbc"
			 "cher.example:8080/\xc3\xbc",
					"http://xn--bcher-kva.example:8080/\xc3\xbc"},
			{"user@\xc3\xbc/path", "user@xn--tda/path"},
			{"\xc3\xbc..\xc3\xbc", "xn--tda..xn--tda"},
			{"ascii.example/\xc3\xbc", "ascii.example/\xc3\xbc"},
			{"::1", "::1"},
			// a continuation byte without its lead, a lead cut short, a five-byte lead
			{"a\x80"
			 "b.example",
					"FAIL:a\x80"
					"b.example"},
			{"a\xc3", "FAIL:a\xc3"},
			{"\xf8\x88\x80\x80\x80", "FAIL:\xf8\x88\x80\x80\x80"},
	};

	for (const auto &c : cases)
		EXPECT_EQ(c.out, encode_url(c.in)) << c.in;
}

TEST(Punycode, LabelLimits)
{
	std::string out;

	EXPECT_EQ(SUCCEED, encode_part({}, &out));
	EXPECT_EQ("", out);
	EXPECT_EQ(SUCCEED, encode_part({'A', 'b', '-'}, &out));
	EXPECT_EQ("Ab-", out);

	// 2,047 code points are a label; one more is not
	std::vector<uint32_t> longest(TVK_PUNYCODE_MAX_LEN, 'a');

	EXPECT_EQ(SUCCEED, encode_part(longest, &out));
	EXPECT_EQ(std::string(TVK_PUNYCODE_MAX_LEN, 'a'), out);
	longest.push_back('a');
	EXPECT_EQ(FAIL, encode_part(longest, &out));

	// an encoding above 2,047 bytes: one digit per repeated character after the first
	EXPECT_EQ(FAIL, encode_part(std::vector<uint32_t>(TVK_PUNYCODE_MAX_LEN, 0xE4), &out));

	// a delta past 32 bits
	EXPECT_EQ(FAIL, encode_part({0xFFFFFFFF, 0x80}, &out));
}
