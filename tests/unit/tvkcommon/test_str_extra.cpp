// Raw appends, replacing, removing and escaping, splits, quoted extracts,
// version numbers, display shortening (checked against a Python reading of the
// same rules over Unicode characters) and the age, date and time texts.
#include "tvktest.h"

#include <fstream>
#include <string>
#include <vector>

namespace
{

// Turns an allocated result into a std::string and frees it, so that a call and its expected text
// fit in one expression. A null pointer becomes "(null)", which keeps it apart from an empty
// string in the comparisons.
std::string take(char *s)
{
	std::string out = (NULL != s ? s : "(null)");

	tvk_free(s);

	return out;
}

} // namespace

TEST(StrExtra, MemcpyAllocKeepsNulsAndDoubles)
{
	char *str = NULL;
	size_t alloc = 0, offset = 0;

	// The length is given, so the NUL in the middle is data. Three bytes and a terminator make 4,
	// and the content is compared by length because a C string comparison would stop after "a".
	tvk_str_memcpy_alloc(&str, &alloc, &offset, "a\0b", 3);
	EXPECT_EQ(4u, alloc);
	EXPECT_EQ(3u, offset);
	EXPECT_EQ(std::string("a\0b\0", 4), std::string(str, 4));

	tvk_str_memcpy_alloc(&str, &alloc, &offset, "cd", 2);
	// 3 + 2 bytes and the terminator need 6, so 4 doubles to 8.
	EXPECT_EQ(8u, alloc);
	EXPECT_EQ(5u, offset);
	EXPECT_EQ(std::string("a\0bcd\0", 6), std::string(str, 6));

	tvk_str_memcpy_alloc(&str, &alloc, &offset, "", 0);
	EXPECT_EQ(8u, alloc);
	EXPECT_EQ(5u, offset);
	tvk_free(str);
}

TEST(StrExtra, StringReplace)
{
	const struct
	{
		const char *str, *from, *to, *result;
	} cases[] = {
			{"aaa", "aa", "b", "ba"},
			{"abc", "x", "y", "abc"},
			{"abcabc", "bc", "", "aa"},
			{"abc", "abc", "longer text", "longer text"},
			{"a.b.c", ".", "::", "a::b::c"},
			{"", "a", "b", ""},
			{"abc", "", "x", "abc"},
	};

	// Matches are taken from the left and do not overlap: in "aaa" the first "aa" becomes "b" and
	// the last "a" stays. An empty search text changes nothing.
	for (const auto &c : cases)
		EXPECT_EQ(c.result, take(string_replace(c.str, c.from, c.to))) << c.str << " " << c.from;
}

TEST(StrExtra, ReplaceStringBlock)
{
	const struct
	{
		const char *data;
		// Positions of the first and last character to replace, both included: 2 and 4 in
		// "0123456789" cover "234".
		size_t l, r;
		const char *value, *result;
		size_t new_r;
	} cases[] = {
			{"0123456789", 2, 4, "ab", "01ab56789", 3},
			{"0123456789", 2, 4, "abcdefgh", "01abcdefgh56789", 9},
			{"0123456789", 0, 9, "x", "x", 0},
			{"0123456789", 9, 9, "end", "012345678end", 11},
			{"0123456789", 3, 5, "", "0126789", 2},
	};

	for (const auto &c : cases)
	{
		char *data = tvk_strdup(NULL, c.data);
		// The call moves r to the last character of the inserted text, l + length - 1. Two
		// characters at 2 give 3; an empty value at 3 gives 2, one before l.
		size_t r = c.r;

		tvk_replace_string(&data, c.l, &r, c.value);
		EXPECT_STREQ(c.result, data) << c.value;
		EXPECT_EQ(c.new_r, r) << c.value;
		tvk_free(data);
	}
}

TEST(StrExtra, TrimRemovePrintable)
{
	char a[] = " \t x y \t ";
	tvk_lrtrim(a, " \t");
	EXPECT_STREQ("x y", a);

	char b[] = "a-b_c-d";
	// Removed characters leave no gaps: what follows moves up within the same array.
	tvk_remove_chars(b, "-_");
	EXPECT_STREQ("abcd", b);

	char c[] = "---";
	tvk_remove_chars(c, "-");
	EXPECT_STREQ("", c);

	EXPECT_EQ("a\\tb\\nc\\rd\\", take(tvk_str_printable_dyn("a\tb\nc\rd\\")));
	EXPECT_EQ("", take(tvk_str_printable_dyn("")));

	char *s = tvk_strdcatf(NULL, "%d-%s", 1, "x");
	// s is the destination and also an argument, so its old text must be formatted before the
	// block is changed: "1-x" followed by "/1-x/".
	s = tvk_strdcatf(s, "/%s/", s);
	EXPECT_EQ("1-x/1-x/", take(s));
}

TEST(StrExtra, Escape)
{
	EXPECT_EQ("a\\\"b\\\\c", take(tvk_dyn_escape_string("a\"b\\c", "\"\\")));
	EXPECT_EQ("abc", take(tvk_dyn_escape_string("abc", "\"")));

	// "a\"b" needs 5 bytes with its terminator
	const struct
	{
		size_t len;
		int ret;
	} cases[] = {{4, FAIL}, {5, SUCCEED}, {6, SUCCEED}, {0, FAIL}};

	// A buffer that is too small is refused outright rather than given a cut text: at length 4 the
	// first '#' must still be there.
	for (const auto &c : cases)
	{
		char buf[8] = "#######";

		EXPECT_EQ(c.ret, tvk_escape_string(buf, c.len, "a\"b", "\"")) << c.len;

		if (SUCCEED == c.ret)
			EXPECT_STREQ("a\\\"b", buf);
		else
			EXPECT_EQ('#', buf[0]);
	}
}

TEST(StrExtra, Split)
{
	const struct
	{
		const char *src;
		char delimiter;
		const char *left, *right;
	} cases[] = {
			{"key=value=x", '=', "key", "value=x"},
			{"=v", '=', "", "v"},
			{"k=", '=', "k", ""},
			{"plain", '=', "plain", "(null)"},
			{"", '=', "", "(null)"},
	};

	// Only the first delimiter splits, so the right part may contain more of them. A text without
	// one has no right part at all (null), while "k=" has an empty one.
	for (const auto &c : cases)
	{
		char *left = NULL, *right = NULL;

		tvk_strsplit(c.src, c.delimiter, &left, &right);
		EXPECT_EQ(c.left, take(left)) << c.src;
		EXPECT_EQ(c.right, take(right)) << c.src;
	}
}

TEST(StrExtra, Extract)
{
	const struct
	{
		std::string text;
		// The number of bytes of text to take, which may end before the string does: 3 of
		// "abc,def" gives "abc". For a quoted text it includes both quotes.
		size_t len;
		int ret;
		const char *value;
	} cases[] = {
			{"abc,def", 3, SUCCEED, "abc"},
			{"", 0, SUCCEED, ""},
			{"\"a\\\"b\\\\c\"", 9, SUCCEED, "a\"b\\c"},
			{"\"abc\",rest", 5, SUCCEED, "abc"},
			{"\"\"", 2, SUCCEED, ""},
			// the quoted string must end exactly at len
			{"\"abc\"x", 6, FAIL, NULL},
			{"\"abc\"", 4, FAIL, NULL},
			{"\"ab", 3, FAIL, NULL},
			{"\"", 1, FAIL, NULL},
			// only the two escapes
			{"\"a\\nb\"", 6, FAIL, NULL},
			// an escaped quote does not close it
			{"\"a\\\"", 4, FAIL, NULL},
			{"\"\\\"", 3, FAIL, NULL},
			{"\"a\"b\"", 5, FAIL, NULL},
	};

	for (const auto &c : cases)
	{
		// Starts as null in each round, since a failed extract must leave no allocated value
		// behind.
		char *value = NULL;

		ASSERT_EQ(c.ret, tvk_str_extract(c.text.c_str(), c.len, &value)) << c.text << " " << c.len;

		if (SUCCEED == c.ret)
			EXPECT_EQ(c.value, take(value)) << c.text;
		else
			EXPECT_EQ(NULL, value) << c.text;
	}
}

TEST(StrExtra, ComponentVersion)
{
	const struct
	{
		const char *text;
		// The first number times 65536 plus the second: 4 * 65536 + 2 = 262146 for "4.2.1". Later
		// parts do not count, a second part that is not a number gives 0, and a text without a dot
		// gives -1.
		int version;
		const char *cut;
	} cases[] = {
			{"4.2.1", 262146, "4"},
			{"4.2", 262146, "4"},
			{"1.0", 65536, "1"},
			{"0.15.7.9", 15, "0"},
			{"10.x", 655360, "10"},
			{"42", -1, "42"},
			{"", -1, ""},
	};

	for (const auto &c : cases)
	{
		// The parse writes into its text, ending it at the first dot, so it needs a copy it may
		// change.
		std::string text = c.text;

		EXPECT_EQ(c.version, tvk_get_component_version(&text[0])) << c.text;
		EXPECT_STREQ(c.cut, text.c_str()) << c.text;
	}

	char text[] = "3.9.8";
	tvk_get_component_version(text);
	// The second dot has been overwritten as well, so the text at offset 2 is "9" and not "9.8".
	EXPECT_STREQ("9", text + 2);
}

TEST(StrExtra, AgeText)
{
	const struct
	{
		int age;
		const char *text;
	} cases[] = {
			{0, "0s"},
			{5, "5s"},
			{60, "1m 0s"},
			{3600, "1h 0m 0s"},
			{3661, "1h 1m 1s"},
			{86400, "1d 0h 0m 0s"},
			{90061, "1d 1h 1m 1s"},
			{86460, "1d 0h 1m 0s"},
			{2147483647, "24855d 3h 14m 7s"},
	};

	// Output starts at the largest unit that is not zero, and every smaller one follows even if
	// zero: 86460 gives "1d 0h 1m 0s".
	for (const auto &c : cases)
		EXPECT_STREQ(c.text, tvk_age2str(c.age)) << c.age;
}

TEST(StrExtra, DateAndTimeTexts)
{
	// The value is copied because setenv may invalidate the pointer from getenv. had_tz tells an
	// unset variable from an empty one, so the right state can be put back.
	std::string tz = TVK_NULL2EMPTY_STR(getenv("TZ"));
	bool had_tz = NULL != getenv("TZ");

	setenv("TZ", "UTC", 1);
	// Changing the variable alone does not have to reach the conversion functions; tzset makes the
	// C library read it again.
	tzset();
	EXPECT_STREQ("2009.02.13", tvk_date2str(1234567890));
	EXPECT_STREQ("23:31:30", tvk_time2str(1234567890));
	EXPECT_STREQ("1970.01.01", tvk_date2str(0));
	EXPECT_STREQ("00:00:00", tvk_time2str(0));

	setenv("TZ", "Asia/Tokyo", 1);
	tzset();
	// Tokyo is nine hours ahead of UTC, so 23:31:30 becomes 08:31:30 on the next day and the date
	// changes as well.
	EXPECT_STREQ("2009.02.14", tvk_date2str(1234567890));
	EXPECT_STREQ("08:31:30", tvk_time2str(1234567890));

	if (had_tz)
		setenv("TZ", tz.c_str(), 1);
	else
		unsetenv("TZ");
	tzset();
}

namespace
{

// The same display rules read over Python's characters: for each key and
// char_max 3 to 12 one line "<value form>\t<key form>" (hex of the UTF-8).
const char *truncate_script = R"PY(
import sys

def value(v, m):
    if m < 3 or len(v) <= m:
        return v
    return v[:m - 3] + '...'

def key(k, m):
    if len(k) <= m:
        return k
    b = k.find('[')
    if b < 0:
        return k if m < 3 else k[:m - 3] + '...'
    if m < 5:
        return k
    name, params = k[:b], k[b:]
    if len(params) <= 5:
        if m - 3 - len(params) < 1:
            return k
        return name[:m - 3 - len(params)] + '...' + params
    if len(name) + 5 > m:
        return k if m <= 8 else name[:m - 8] + '...' + '[...]'
    return k[:m - 4] + '...' + ']'

for line in open(sys.argv[1]):
    k = bytes.fromhex(line.strip()).decode('utf-8')
    for m in range(3, 13):
        print(value(k, m).encode().hex() + '\t' + key(k, m).encode().hex())
)PY";

// Gives two lowercase digits per byte, the form Python's hex() prints, so both sides compare as
// plain text. The loop variable is unsigned because a negative char from UTF-8 would index outside
// the digits.
std::string hex(const std::string &s)
{
	static const char digits[] = "0123456789abcdef";
	std::string out;

	for (unsigned char c : s)
	{
		out += digits[c >> 4];
		out += digits[c & 15];
	}

	return out;
}

} // namespace

TEST(StrExtra, TruncateAgreesWithPython)
{
	// The keys mix characters of one to four bytes. The literal before "abc" is split on purpose:
	// joined to it, the letters would be read as more digits of the last hex escape.
	const std::vector<std::string> keys = {
			"abcdefghij",
			"abc",
			"system.cpu.load[all,avg1]",
			"vfs.fs.size[/,free]",
			"net.if.in[eth0]",
			"key[a]",
			"a[bcdefghijklmnop]",
			"verylongitemname[x]",
			"verylongitemname[xy,z]",
			"k[]",
			"\xc3\xa9t\xc3\xa9\xe2\x82\xac\xe2\x82\xac\xf0\x9f\x98\x80\xf0\x9f\x98\x80"
			"abc",
			"cl\xc3\xa9.\xe2\x82\xac[\xc3\xa9,\xf0\x9f\x98\x80]",
			"\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac[\xc3\xa9\xc3\xa9\xc3\xa9]",
			"n[\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9]",
			"\xf0\x9f\x98\x80\xf0\x9f\x98\x80\xf0\x9f\x98\x80\xf0\x9f\x98\x80[a]",
	};
	TempDir dir;
	std::string input;

	for (const std::string &k : keys)
		input += hex(k) + "\n";

	std::string out =
			command_output("python3 " + dir.write("t.py", truncate_script) + " " + dir.write("keys", input));
	std::vector<std::string> lines;

	for (size_t p = 0, q; std::string::npos != (q = out.find('\n', p)); p = q + 1)
		lines.push_back(out.substr(p, q - p));

	// Ten lines per key, one for each char_max from 3 to 12. Stopping here on a mismatch keeps
	// lines[n] below within range.
	ASSERT_EQ(keys.size() * 10, lines.size());

	size_t n = 0;

	for (const std::string &k : keys)
	{
		for (size_t m = 3; m <= 12; m++, n++)
		{
			char buf[128];

			// The result may lie in buf, which the next call reuses, so it is copied into a string
			// first.
			std::string v = tvk_truncate_value(k.c_str(), m, buf, sizeof(buf));
			std::string ik = tvk_truncate_itemkey(k.c_str(), m, buf, sizeof(buf));

			EXPECT_EQ(lines[n], hex(v) + "\t" + hex(ik)) << k << " char_max " << m;
		}
	}
}

TEST(StrExtra, TruncateNeedsRoomInTheBuffer)
{
	char buf[16];

	// "abc..." needs 7 bytes
	EXPECT_STREQ("abc...", tvk_truncate_value("abcdefghij", 6, buf, 7));
	// One byte short, the value comes back whole instead of cut further. The same happens below
	// for a char_max of 2, which cannot hold the three dots.
	EXPECT_STREQ("abcdefghij", tvk_truncate_value("abcdefghij", 6, buf, 6));
	EXPECT_STREQ("abcdefghij", tvk_truncate_value("abcdefghij", 2, buf, sizeof(buf)));

	// "\xc3\xa9\xc3\xa9..." is 7 bytes: the buffer counts bytes, char_max characters
	EXPECT_STREQ("\xc3\xa9\xc3\xa9...",
			tvk_truncate_value("\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", 5, buf, 8));
	EXPECT_STREQ("\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9",
			tvk_truncate_value("\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", 5, buf, 7));

	// "sys...[all]" needs 12 bytes
	EXPECT_STREQ("sys...[all]", tvk_truncate_itemkey("system.cpu[all]", 11, buf, 12));
	// The parameters "[all]" and the dots take 8 of the 11 characters, leaving 3 for the name.
	// With the terminator that is 12 bytes, so a buffer of 11 returns the key unchanged.
	EXPECT_STREQ("system.cpu[all]", tvk_truncate_itemkey("system.cpu[all]", 11, buf, 11));
}
