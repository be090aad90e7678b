// UTF-8 validity and repair, the length helpers and the iconv conversion.
#include "tvktest.h"

#include <random>
#include <sstream>
#include <stdio.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

TEST(utf8, validity)
{
	// Several rows sit on either side of a limit. After E0 the second byte must be at least A0,
	// after F0 at least 90, after ED at most 9F and after F4 at most 8F. C0 and C1 could only
	// start overlong forms.
	const struct
	{
		// Where a letter a to f follows a hex escape, the literal is split in two; joined, the
		// compiler would read the letter as another hex digit.
		std::string text;
		int rc;
	} cases[] = {
			{"", SUCCEED},
			{"a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", SUCCEED}, // aé€😀
			{"\xF4\x8F\xBF\xBF", SUCCEED}, // U+10FFFF
			{"\xEF\xBF\xBF", SUCCEED},
			{"\xED\x9F\xBF", SUCCEED}, // U+D7FF, below the surrogates
			{"\xC0\x80", FAIL},
			{"\xC1\xBF", FAIL},
			{"\xE0\x80\x80", FAIL},
			{"\xE0\x9F\xBF", FAIL}, // overlong U+07FF
			{"\xF0\x8F\xBF\xBF", FAIL}, // overlong U+FFFF
			{"\xED\xA0\x80", FAIL}, // a surrogate
			{"\xED\xBF\xBF", FAIL},
			{"\xF4\x90\x80\x80", FAIL}, // above U+10FFFF
			{"\xF5\x80\x80\x80", FAIL},
			{"\xF8\x88\x80\x80\x80", FAIL}, // five-byte form
			{"\xFC\x84\x80\x80\x80\x80", FAIL}, // six-byte form
			{"\x80", FAIL},
			{"a\xBF", FAIL},
			{"\xFE", FAIL},
			{"\xFF", FAIL},
			{"\xC3", FAIL},
			{"a\xC3", FAIL},
			{"\xE2\x82", FAIL},
			{"\xE2\x82"
			 "a",
					FAIL},
			{"\xC3\xA9\x80", FAIL},
	};

	for (const auto &c : cases)
	{
		SCOPED_TRACE(::testing::PrintToString(c.text));
		EXPECT_EQ(c.rc, tvk_is_utf8(c.text.c_str()));
	}
}

// A broken sequence becomes one '?' as a whole, so "\xE0\x80\x80x" gives "?x". A continuation byte
// that belongs to no lead gets a '?' of its own: "\x80\x80" gives two.
TEST(utf8, repair)
{
	const struct
	{
		std::string in;
		std::string out;
	} cases[] = {
			{"a\xC3"
			 "b",
					"a?b"},
			{"a\x80\x80"
			 "b",
					"a??b"},
			{"\xED\xA0\x80", "?"},
			{"\xC0\x80", "?"},
			{"\xE0\x80\x80x", "?x"},
			{"\xF4\x90\x80\x80", "?"},
			{"\xF8\x88\x80\x80\x80", "?"},
			{"\xFC\x84\x80\x80\x80\x80", "?"},
			{"\xFE\xFF", "??"},
			{"\xE2\x82", "?"},
			{"\xE2\x82"
			 "A",
					"?A"},
			{"\xE2\x82\xE2\x82\xAC", "?\xE2\x82\xAC"},
			{"\xF0\x9F\x98", "?"},
			{"\xC3\xA9\xC3\xA9", "\xC3\xA9\xC3\xA9"},
			{"\xC3\xA9\x80\xC3\xA9", "\xC3\xA9?\xC3\xA9"},
			{"\xE2\x82\xAC\xAC", "\xE2\x82\xAC?"}, // a continuation beyond the announced length
			{"plain", "plain"},
			{"", ""},
	};

	for (const auto &c : cases)
	{
		// The repair works in place, so it needs a writable copy with a terminator. No '?' takes
		// more room than the bytes it stands for, so the original size is enough.
		std::vector<char> buf(c.in.begin(), c.in.end());

		SCOPED_TRACE(::testing::PrintToString(c.in));
		buf.push_back('\0');
		tvk_replace_invalid_utf8(buf.data());
		EXPECT_EQ(c.out, buf.data());
		EXPECT_EQ(SUCCEED, tvk_is_utf8(buf.data()));
	}
}

// Texts from code points and from byte soup that likes the edges of UTF-8:
// boundaries of every sequence length, surrogates, cut and extended sequences.
std::vector<std::string> generated_texts(size_t count)
{
	// The fixed seed gives the same texts on every run. The sequence of mt19937 is set by the
	// standard, and plain rng() % n keeps it so across libraries, which the standard distributions
	// would not. An extra rng() call changes every text after it.
	std::mt19937 rng(20240611);
	std::vector<std::string> texts;
	// No zero byte here or in the code points: the texts are passed as C strings and would end at
	// it.
	const unsigned char edges[] = {0x01, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1, 0xC2, 0xDF,
			0xE0, 0xE1, 0xEC, 0xED, 0xEE, 0xEF, 0xF0, 0xF1, 0xF3, 0xF4, 0xF5, 0xF7, 0xF8, 0xFB, 0xFC, 0xFD, 0xFE,
			0xFF};
	// The first and last code points of the sequence lengths, and the neighbours of the surrogate
	// range.
	const uint32_t cps[] = {0x41, 0x7F, 0x80, 0x7FF, 0x800, 0xD7FF, 0xE000, 0xFFFD, 0xFFFF, 0x10000, 0x10FFFF};

	// Puts the high bits into the lead byte and six bits into each following one. For 0x7FF that
	// is 0xC0 | 0x1F = DF and 0x80 | 0x3F = BF. It does not reject surrogates, so the callers keep
	// those out.
	auto encode = [](uint32_t cp, std::string &s) {
		if (0x80 > cp)
			s += (char)cp;
		else if (0x800 > cp)
		{
			s += (char)(0xC0 | cp >> 6);
			s += (char)(0x80 | (cp & 0x3F));
		}
		else if (0x10000 > cp)
		{
			s += (char)(0xE0 | cp >> 12);
			s += (char)(0x80 | (cp >> 6 & 0x3F));
			s += (char)(0x80 | (cp & 0x3F));
		}
		else
		{
			s += (char)(0xF0 | cp >> 18);
			s += (char)(0x80 | (cp >> 12 & 0x3F));
			s += (char)(0x80 | (cp >> 6 & 0x3F));
			s += (char)(0x80 | (cp & 0x3F));
		}
	};

	for (size_t i = 0; i < count; i++)
	{
		std::string s;
		// Up to six pieces are joined without a gap, so a cut character can run into the bytes of
		// the next piece.
		size_t pieces = 1 + rng() % 6;

		for (size_t j = 0; j < pieces; j++)
		{
			switch (rng() % 4)
			{
				case 0: // a code point, surrogates and the range above included
				{
					// Ranges from 1 to 0x110800, a little past the last code point. For surrogates
					// and values above the range, cp only picks the branch and the bytes are drawn
					// anew.
					uint32_t cp = 1 + rng() % 0x110800;

					if (0x10FFFF < cp)
					{
						// encode beyond the range by hand
						s += "\xF4";
						// 90 to BF as the second byte after F4 lies just above the valid maximum
						// of 8F.
						s += (char)(0x90 + rng() % 0x30);
						s += "\x80\x80";
					}
					else if (0xD800 <= cp && cp <= 0xDFFF)
					{
						s += "\xED";
						// ED followed by A0 to BF is the encoded form of D800 to DFFF.
						s += (char)(0xA0 + rng() % 0x20);
						s += (char)(0x80 + rng() % 0x40);
					}
					else
						encode(cp, s);
					break;
				}
				case 1:
					encode(cps[rng() % (sizeof(cps) / sizeof(cps[0]))], s);
					break;
				case 2: // a valid character, cut or with a byte changed
				{
					std::string c;

					encode(cps[rng() % (sizeof(cps) / sizeof(cps[0]))], c);
					// Single-byte characters cannot be cut: size() - 1 would be zero and the
					// modulo undefined. They always go to the other branch, where the new byte may
					// happen to leave the text valid.
					if (1 < c.size() && 0 == rng() % 2)
						c.resize(1 + rng() % (c.size() - 1));
					else
						c[rng() % c.size()] = (char)edges[rng() % sizeof(edges)];
					s += c;
					break;
				}
				default:
					s += (char)edges[rng() % sizeof(edges)];
			}
		}

		texts.push_back(s);
	}

	return texts;
}

// One line per text, "1" when Python's strict decoder takes it as UTF-8.
std::vector<int> python_verdicts(const std::vector<std::string> &texts)
{
	// mkstemp writes the final name into this array, so it cannot be a string constant.
	char path[] = "/tmp/tvk_utf8_XXXXXX";
	int fd = mkstemp(path);
	std::vector<int> verdicts;

	// An empty result is not an error by itself; the callers compare its size with the number of
	// texts.
	if (-1 == fd)
		return verdicts;

	FILE *f = fdopen(fd, "w");

	for (const auto &t : texts)
	{
		// Hex keeps one line per text even when a text contains a newline. The unsigned type
		// matters: a negative char would be widened and printed as ffffffc3.
		for (unsigned char c : t)
			fprintf(f, "%02x", c);
		fputc('\n', f);
	}
	// Writes out the buffer and closes fd too. It has to come before the command, or Python could
	// read an incomplete file.
	fclose(f);

	// The script sits in single quotes for the shell, so it may contain double quotes only. The
	// path follows as sys.argv[1].
	std::string cmd = std::string("python3 -c '") +
			"import sys\n"
			"for line in open(sys.argv[1]):\n"
			"    try:\n"
			"        bytes.fromhex(line.strip()).decode(\"utf-8\", \"strict\"); print(1)\n"
			"    except UnicodeDecodeError:\n"
			"        print(0)\n"
			"' " +
			path;
	std::istringstream out(command_output(cmd));

	for (std::string line; std::getline(out, line);)
		verdicts.push_back("1" == line);

	unlink(path);

	return verdicts;
}

TEST(utf8, validity_agrees_with_python_strict_decoder)
{
	std::vector<std::string> texts = generated_texts(4000);
	std::vector<int> verdicts = python_verdicts(texts);
	std::vector<std::string> repaired;
	int valid = 0;

	// Has to stop the test, since the loop below indexes verdicts by the position in texts.
	ASSERT_EQ(texts.size(), verdicts.size()) << "python3 gave no verdicts";

	for (size_t i = 0; i < texts.size(); i++)
	{
		SCOPED_TRACE(::testing::PrintToString(texts[i]));
		EXPECT_EQ(verdicts[i] ? SUCCEED : FAIL, tvk_is_utf8(texts[i].c_str()));
		valid += verdicts[i];

		std::string r = texts[i];

		tvk_replace_invalid_utf8(&r[0]);
		// The repair can shorten the text but the std::string keeps its size, so it is cut at the
		// new terminator before the sizes and contents are compared.
		r.resize(strlen(r.c_str()));

		if (verdicts[i])
		{
			EXPECT_EQ(texts[i], r) << "a valid text was changed";
		}
		else
		{
			EXPECT_LE(r.size(), texts[i].size());
		}

		repaired.push_back(r);
	}

	// the generator must exercise both sides
	EXPECT_LT(400, valid);
	EXPECT_LT(400, (int)texts.size() - valid);

	// and every repaired text is UTF-8 for Python as well
	std::vector<int> after = python_verdicts(repaired);

	ASSERT_EQ(repaired.size(), after.size());
	for (size_t i = 0; i < repaired.size(); i++)
		EXPECT_EQ(1, after[i]) << ::testing::PrintToString(repaired[i]);
}

TEST(utf8, character_lengths)
{
	const char *ae = "a\xC3\xA9"; // 'aé', three bytes

	EXPECT_EQ(2u, tvk_strlen_utf8(ae));
	EXPECT_EQ(4u, tvk_strlen_utf8("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"));

	// The length is read off the lead byte. A continuation byte and the leads of five- and
	// six-byte forms give 0, so a caller that advances by the result must handle that.
	EXPECT_EQ(1u, tvk_utf8_char_len("a"));
	EXPECT_EQ(2u, tvk_utf8_char_len("\xC3\xA9"));
	EXPECT_EQ(3u, tvk_utf8_char_len("\xE2\x82\xAC"));
	EXPECT_EQ(4u, tvk_utf8_char_len("\xF0\x9F\x98\x80"));
	EXPECT_EQ(0u, tvk_utf8_char_len("\x80"));
	EXPECT_EQ(0u, tvk_utf8_char_len("\xF8"));
	EXPECT_EQ(0u, tvk_utf8_char_len("\xFC"));

	// Gives the number of bytes taken by at most that many characters: all of "aé" is 3 bytes, its
	// first character 1.
	EXPECT_EQ(3u, tvk_strlen_utf8_nchars(ae, 5));
	EXPECT_EQ(1u, tvk_strlen_utf8_nchars(ae, 1));
	EXPECT_EQ(0u, tvk_strlen_utf8_nchars(ae, 0));
	EXPECT_EQ(1u, tvk_strlen_utf8_nchars("a\xE2\x82", 5)); // the cut character is left out
	EXPECT_EQ(1u,
			tvk_strlen_utf8_nchars("a\x80"
								   "b",
					5)); // stops before an invalid lead

	// Gives the largest byte count within the limit that ends between characters. With a limit of
	// 2 the é would be split, so only the a counts; two three-byte characters under a limit of 5
	// give 3.
	EXPECT_EQ(1u, tvk_strlen_utf8_nbytes(ae, 2));
	EXPECT_EQ(3u, tvk_strlen_utf8_nbytes(ae, 3));
	EXPECT_EQ(3u, tvk_strlen_utf8_nbytes(ae, 100));
	EXPECT_EQ(0u, tvk_strlen_utf8_nbytes("\xE2\x82\xAC", 2));
	EXPECT_EQ(3u, tvk_strlen_utf8_nbytes("\xE2\x82\xAC\xE2\x82\xAC", 5));

	// The same kind of byte limit, but the result is a number of characters.
	EXPECT_EQ(1u, tvk_charcount_utf8_nbytes(ae, 2));
	EXPECT_EQ(2u, tvk_charcount_utf8_nbytes(ae, 3));
	EXPECT_EQ(2u, tvk_charcount_utf8_nbytes("\xE2\x82\xAC\xE2\x82\xAC", 6));
}

TEST(utf8, strlcpy_does_not_split_characters)
{
	char dst[8];

	memset(dst, 'x', sizeof(dst));
	// The size includes the terminator, so "aé" needs 4: three bytes and the null. With 3 the
	// whole é is dropped. The result is the number of bytes copied, not the length of the source
	// as with strlcpy.
	EXPECT_EQ(1u, tvk_strlcpy_utf8(dst, "a\xC3\xA9", 3));
	EXPECT_STREQ("a", dst);
	EXPECT_EQ(3u, tvk_strlcpy_utf8(dst, "a\xC3\xA9", 4));
	EXPECT_STREQ("a\xC3\xA9", dst);
	EXPECT_EQ(0u, tvk_strlcpy_utf8(dst, "abc", 1));
	EXPECT_STREQ("", dst);
	EXPECT_EQ(0u, tvk_strlcpy_utf8(dst, "abc", 0));
}

TEST(utf8, ascii)
{
	// 7F is the highest byte still taken as ASCII.
	EXPECT_EQ(SUCCEED, is_ascii_string("plain text\x7F"));
	EXPECT_EQ(SUCCEED, is_ascii_string(""));
	EXPECT_EQ(FAIL, is_ascii_string("caf\xC3\xA9"));
}

struct conversion_case
{
	std::string in;
	const char *encoding;
	std::string out;
};

void PrintTo(const conversion_case &c, std::ostream *os)
{
	*os << ::testing::PrintToString(c.in) << " from \"" << c.encoding << "\"";
}

class conversion : public ::testing::TestWithParam<conversion_case>
{
};

TEST_P(conversion, convert_to_utf8)
{
	const conversion_case &c = GetParam();
	// The input is a writable copy without a terminator, so the conversion must go by the size
	// alone. For the empty row data() may even be null.
	std::vector<char> in(c.in.begin(), c.in.end());

	char *out = convert_to_utf8(in.data(), in.size(), c.encoding);

	ASSERT_NE(nullptr, out);
	// The result is compared as a C string, up to its first null. That is why the UTF-16 bytes
	// passed through without an encoding are expected as just "A".
	EXPECT_EQ(c.out, out);
	tvk_free(out);
}

// The length is given by hand because UTF-16 and UTF-32 texts contain null bytes, at which the
// usual constructor would stop. It must match the number of bytes in the literal.
const std::string u16(const char *s, size_t n)
{
	return std::string(s, n);
}

// The bad units in the '?' rows are lone low surrogates (DC00) and a UTF-32 value far beyond the
// code points. Each costs one '?'. A character cut off at the end is dropped without one, so three
// bytes of UTF-16LE give only "A". An unknown encoding returns the bytes unchanged.
const conversion_case conversion_cases[] = {
		// byte-order marks select the encoding and are dropped
		{u16("\xFF\xFE"
			 "A\0",
				 4),
				"", "A"},
		{u16("\xFE\xFF\0A", 4), "", "A"},
		{u16("\xEF\xBB\xBF"
			 "A",
				 4),
				"", "A"},
		{u16("\xFF\xFE"
			 "A\0\xE9\0\xAC\x20",
				 8),
				"", "A\xC3\xA9\xE2\x82\xAC"},
		{u16("\xFE\xFF\0A\0\xE9\x20\xAC", 8), "", "A\xC3\xA9\xE2\x82\xAC"},
		// without a mark and without an encoding the bytes stay as they are
		{u16("A\0B\0", 4), "", u16("A", 1)},
		{"abc\xFF", "", "abc\xFF"},
		{"", "", ""},
		// a named encoding, with and without a mark
		{u16("A\0\xE9\0\xAC\x20", 6), "UTF-16LE", "A\xC3\xA9\xE2\x82\xAC"},
		{u16("\0A\0\xE9\x20\xAC", 6), "UTF-16BE", "A\xC3\xA9\xE2\x82\xAC"},
		{u16("\xFF\xFE"
			 "A\0",
				 4),
				"UTF-16LE", "A"},
		{u16("\xFE\xFF\0A", 4), "UTF-16BE", "A"},
		{u16("\x3D\xD8\x00\xDE", 4), "UTF-16LE", "\xF0\x9F\x98\x80"}, // a surrogate pair
		{u16("\xAC\x20\xAC\x20\xAC\x20\xAC\x20", 8), "UTF-16LE",
				"\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC"},
		{"caf\xE9", "ISO-8859-1", "caf\xC3\xA9"},
		{"\xE9\xE9\xE9", "ISO-8859-1", "\xC3\xA9\xC3\xA9\xC3\xA9"},
		{"abc\xFF", "no-such-charset", "abc\xFF"},
		// an invalid input character becomes '?' and the rest is still converted
		{u16("A\0\x00\xDC"
			 "B\0",
				 6),
				"UTF-16LE", "A?B"},
		{u16("\0A\xDC\x00\0B", 6), "UTF-16BE", "A?B"},
		{u16("A\0\x00\xDC\x00\xDC"
			 "B\0",
				 8),
				"UTF-16LE", "A??B"},
		{u16("A\0\0\0\xFF\xFF\xFF\x7F"
			 "B\0\0\0",
				 12),
				"UTF-32LE", "A?B"},
		{"a\x80"
		 "b\x81\x82"
		 "c",
				"ASCII", "a?b??c"},
		{"\xE9\x81\xE9", "CP1252", "\xC3\xA9?\xC3\xA9"},
		{"a\xFF"
		 "b",
				"UTF-8", "a?b"},
		// only an incomplete character at the very end stops it
		{u16("A\0B", 3), "UTF-16LE", "A"},
		{u16("A\0\x3D\xD8", 4), "UTF-16LE", "A"},
		{"a\xC3", "UTF-8", "a"},
};

INSTANTIATE_TEST_SUITE_P(utf8, conversion, ::testing::ValuesIn(conversion_cases));

TEST(utf8, conversion_of_many_bad_characters_grows_the_output)
{
	// every input byte turns into one '?' or a two-byte character
	std::string in;

	// The 150 E9 bytes become two bytes each and the 150 bytes 81 one '?' each, so 300 bytes in
	// give 450 out. A buffer of the input's size would be too small.
	for (int i = 0; i < 300; i++)
		in += (0 == i % 2 ? "\xE9" : "\x81");

	char *out = convert_to_utf8(&in[0], in.size(), "CP1252");
	std::string expected;

	for (int i = 0; i < 300; i++)
		expected += (0 == i % 2 ? "\xC3\xA9" : "?");

	ASSERT_NE(nullptr, out);
	EXPECT_EQ(expected, out);
	tvk_free(out);
}

TEST(utf8, cesu8)
{
	// CESU-8 writes a character above U+FFFF as two encoded surrogates of three bytes each. D83D
	// and DE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The four-byte UTF-8 form is not
	// valid input here.
	const struct
	{
		std::string in;
		int rc;
		std::string out;
	} cases[] = {
			{"abc", SUCCEED, "abc"},
			{"\xC3\xA9\xE2\x82\xAC", SUCCEED, "\xC3\xA9\xE2\x82\xAC"},
			{"\xED\xA0\xBD\xED\xB8\x80", SUCCEED, "\xF0\x9F\x98\x80"}, // U+1F600 as a surrogate pair
			{"x\xED\xAF\xBF\xED\xBF\xBFy", SUCCEED, "x\xF4\x8F\xBF\xBFy"}, // U+10FFFF
			{"\xED\xA0\xBD"
			 "A",
					FAIL, ""}, // an unpaired high surrogate
			{"\xED\xA0\xBD\xE2\x82\xAC", FAIL, ""},
			{"\xED\xA0\xBD", FAIL, ""},
			{"\xF0\x9F\x98\x80", FAIL, ""},
			{"\xC3", FAIL, ""},
			{"\xE2\x82", FAIL, ""},
			{"\x80", FAIL, ""},
	};

	for (const auto &c : cases)
	{
		char *out = NULL;

		SCOPED_TRACE(::testing::PrintToString(c.in));
		ASSERT_EQ(c.rc, tvk_cesu8_to_utf8(c.in.c_str(), &out));
		if (SUCCEED == c.rc)
		{
			EXPECT_EQ(c.out, out);
			tvk_free(out);
		}
		else
		{
			// After a failure the pointer is still null, so there is nothing to free.
			EXPECT_EQ(nullptr, out);
		}
	}
}

// Only a \r directly before a \n is removed; the lone one between b and c stays. The text is
// changed in place.
TEST(utf8, dos2unix)
{
	char s[] = "a\r\nb\rc\r\n\r\n";

	dos2unix(s);
	EXPECT_STREQ("a\nb\rc\n\n", s);
}

// The delimiter goes only between pieces, never after the last one, so a text of exactly maxline
// characters gets none. A null delimiter means a newline.
TEST(utf8, str_linefeed)
{
	const struct
	{
		const char *src;
		size_t maxline;
		const char *delim;
		const char *out;
	} cases[] = {
			{"abcdef", 2, NULL, "ab\ncd\nef"},
			{"abcde", 2, NULL, "ab\ncd\ne"},
			{"abcdef", 4, "--", "abcd--ef"},
			{"abc", 3, NULL, "abc"},
			{"abc", 10, NULL, "abc"},
			{"", 2, NULL, ""},
	};

	for (const auto &c : cases)
	{
		char *out = str_linefeed(c.src, c.maxline, c.delim);

		EXPECT_STREQ(c.out, out) << c.src;
		tvk_free(out);
	}
}

// what the system's iconv command makes of the bytes
std::string iconv_command(const std::string &in, const char *encoding)
{
	char tmpl[] = "/tmp/tvk_iconv_XXXXXX";
	int fd = mkstemp(tmpl);
	// The command is built after mkstemp has filled in the name; declared before fd, it would
	// contain the bare template.
	std::string out, cmd = std::string("iconv -f ") + encoding + " -t UTF-8 < " + tmpl;
	char buf[256];
	size_t n;
	FILE *p;

	EXPECT_NE(-1, fd);
	EXPECT_EQ((ssize_t)in.size(), write(fd, in.data(), in.size()));
	close(fd);

	if (NULL != (p = popen(cmd.c_str(), "r")))
	{
		while (0 < (n = fread(buf, 1, sizeof(buf), p)))
			out.append(buf, n);

		// A non-zero status means the command rejected the bytes, so every row that uses it must
		// be valid in its encoding.
		EXPECT_EQ(0, pclose(p)) << cmd;
	}

	unlink(tmpl);

	return out;
}

// Converters that hold back a character or end in a shift state give their
// last output only when flushed.
TEST(utf8, conversion_flushes_the_converter)
{
	// In CP1258 a mark after a letter can combine with it, so the converter waits before giving
	// out the letter. At the end of "abc" the c is still held and would be lost without the flush.
	const struct
	{
		const char *encoding;
		std::string in;
	} cases[] = {
			{"CP1258", "abc"},
			{"CP1258", "a\xEC"}, // a letter and a combining acute accent
			{"CP1258", "xa"},
			{"CP1255", "abc"},
			{"CP1255", "\xE0\xE1\xC4"}, // alef, bet and a combining point
			{"CP1255", std::string(40, '\xE0')},
			// the held character needs more room than is left for it
			{"CP1255", "\xE0"},
			{"CP1255", "\xE0\xE0"},
			{"ISO-2022-JP", "abc"},
			{"ISO-2022-JP", "abc\x1B$B\x30\x21"}, // ends without the shift back
			{"ISO-2022-JP", "\x1B$B\x30\x21\x1B(Bz"},
	};

	for (const auto &c : cases)
	{
		std::vector<char> in(c.in.begin(), c.in.end());
		std::string expected = iconv_command(c.in, c.encoding);
		char *out = convert_to_utf8(in.data(), in.size(), c.encoding);

		ASSERT_NE(nullptr, out);
		// Without this an iconv command that printed nothing would agree with a conversion that
		// lost everything.
		EXPECT_FALSE(expected.empty());
		EXPECT_EQ(expected, out) << c.encoding << " " << ::testing::PrintToString(c.in);
		tvk_free(out);
	}

	// The same conversion against a fixed text, so that one check does not depend on the iconv
	// command.
	char abc[] = "abc";
	char *out = convert_to_utf8(abc, 3, "CP1258");

	EXPECT_STREQ("abc", out);
	tvk_free(out);
}

} // namespace
