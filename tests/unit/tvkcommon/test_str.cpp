// Formatting, growing buffers, trims, comparisons, number texts and the
// enumeration texts.
#include "tvktest.h"

#include <unistd.h>
#include <wchar.h>

#include <string>

namespace
{

// a wide character the "C" locale cannot convert makes the formatter fail
const wchar_t *const unconvertible = L"\x00e9";

// One buffer size with the text and return value expected for it. ret counts the characters
// stored, without the terminator. The C snprintf would instead return the length of the uncut
// text, 6 in each case.
struct snprintf_case
{
	size_t count;
	const char *text;
	size_t ret;
};

TEST(Format, SnprintfCutsAndCounts)
{
	const snprintf_case cases[] = {
			{4, "abc", 3},
			{1, "", 0},
			{6, "abcde", 5},
			{7, "abcdef", 6},
			{64, "abcdef", 6},
	};

	// A count of 4 leaves room for "abc" and the terminator, so 3 is returned. A count of 7 is the
	// exact fit for six characters, and 64 must give the same result.
	for (const auto &c : cases)
	{
		char buf[64];

		// The fill keeps a zero byte already in buf from standing in for a terminator that was not
		// written.
		memset(buf, 'x', sizeof(buf));
		EXPECT_EQ(c.ret, tvk_snprintf(buf, c.count, "%s", "abcdef")) << c.count;
		EXPECT_STREQ(c.text, buf) << c.count;
	}
}

TEST(Format, SnprintfCountZeroStoresNothing)
{
	char buf[2] = {'x', 'y'};

	// With a count of 0 there is no room even for a terminator, so the first byte must keep its
	// 'x'.
	EXPECT_EQ(0u, tvk_snprintf(buf, 0, "%s", "abcdef"));
	EXPECT_EQ('x', buf[0]);
}

TEST(Format, FormatterErrorGivesEmptyText)
{
	char buf[16];

	memset(buf, 'x', sizeof(buf));
	// The failed conversion must not come through as a negative length: the count is 0 and the
	// buffer holds an empty string in place of the 'x' fill.
	EXPECT_EQ(0u, tvk_snprintf(buf, sizeof(buf), "%ls", unconvertible));
	EXPECT_STREQ("", buf);

	char *s = tvk_strdup(NULL, "old");
	// The old text is given up on failure too. The result is still an allocated string, empty,
	// that the caller has to free.
	s = tvk_dsprintf(s, "%ls", unconvertible);
	EXPECT_STREQ("", s);
	tvk_free(s);
}

TEST(Format, DsprintfLongTextAndDestAmongArguments)
{
	std::string big(5000, 'q');
	char *s = tvk_dsprintf(NULL, "%s", big.c_str());

	EXPECT_EQ(big, s);

	// s is both the destination and an argument, so the new text has to be complete before the old
	// block is released.
	s = tvk_dsprintf(s, "<%s|%s>", s, "tail");
	EXPECT_EQ("<" + big + "|tail>", s);
	tvk_free(s);

	s = tvk_dsprintf(NULL, "%d", 1);
	// Each round reads the list built so far and replaces it: "1", then "1,2", up to "1,2,3,4,5".
	for (int i = 2; i <= 5; i++)
		s = tvk_dsprintf(s, "%s,%d", s, i);
	EXPECT_STREQ("1,2,3,4,5", s);
	tvk_free(s);
}

TEST(Format, Strdcat)
{
	char *s = tvk_strdcat(NULL, "ab");

	EXPECT_STREQ("ab", s);
	// A NULL source appends nothing and leaves the destination as it was.
	s = tvk_strdcat(s, NULL);
	EXPECT_STREQ("ab", s);
	s = tvk_strdcat(s, "cd");
	EXPECT_STREQ("abcd", s);
	// The source "cd" lies inside the block being grown. If growing moves the block, the old
	// source pointer no longer holds, so the append must not depend on it afterwards.
	s = tvk_strdcat(s, s + 2); // the tail of dest itself
	EXPECT_STREQ("abcdcd", s);
	tvk_free(s);
}

TEST(Format, ErrorLineHasProgramNameAndPid)
{
	// The capture has to start before the call, as only what is written to stderr in between is
	// returned.
	testing::internal::CaptureStderr();
	tvk_error("cannot %s %d", "open", 5);
	std::string err = testing::internal::GetCapturedStderr();

	EXPECT_EQ(std::string(progname) + " [" + std::to_string(getpid()) + "]: cannot open 5\n", err);
}

TEST(GrowingBuffer, SnprintfAllocSizes)
{
	char *str = NULL;
	size_t alloc = 0, offset = 0;

	tvk_snprintf_alloc(&str, &alloc, &offset, "%s", "0123456789");
	EXPECT_EQ(12u, alloc);
	EXPECT_EQ(10u, offset);

	// offset counts characters without the terminator. Twenty characters and the terminator need
	// 21 bytes, more than the 12 at hand, so the size doubles to 24.
	tvk_snprintf_alloc(&str, &alloc, &offset, "%s", "abcdefghij");
	EXPECT_EQ(24u, alloc);
	EXPECT_EQ(20u, offset);
	EXPECT_STREQ("0123456789abcdefghij", str);

	// many appends: the text stays whole and terminated
	for (int i = 0; i < 1000; i++)
		tvk_snprintf_alloc(&str, &alloc, &offset, "%03d", i % 1000);
	// The 20 characters from before, plus 1000 numbers of three digits each.
	EXPECT_EQ(20u + 3000u, offset);
	EXPECT_EQ(offset, strlen(str));
	EXPECT_EQ(0, strncmp(str + offset - 6, "998999", 6));
	tvk_free(str);
}

TEST(GrowingBuffer, SnprintfAllocFormatterErrorEnds)
{
	char *str = NULL;
	size_t alloc = 0, offset = 0;

	// Even with no buffer to begin with, a failed format leaves an allocated, terminated empty
	// string, so str can be read without a NULL check.
	tvk_snprintf_alloc(&str, &alloc, &offset, "%ls", unconvertible);
	EXPECT_EQ(0u, offset);
	EXPECT_STREQ("", str);

	tvk_snprintf_alloc(&str, &alloc, &offset, "a");
	// A failure after earlier appends keeps their text, its terminator and the offset.
	tvk_snprintf_alloc(&str, &alloc, &offset, "%ls", unconvertible);
	EXPECT_EQ(1u, offset);
	EXPECT_STREQ("a", str);
	tvk_free(str);
}

TEST(GrowingBuffer, StrncpyStrcpyChrcpy)
{
	char *str = NULL;
	size_t alloc = 0, offset = 0;

	tvk_strncpy_alloc(&str, &alloc, &offset, "abcdef", 3);
	EXPECT_STREQ("abc", str);
	EXPECT_EQ(4u, alloc);
	EXPECT_EQ(3u, offset);

	// the growth test counts n even though the source is shorter
	tvk_strncpy_alloc(&str, &alloc, &offset, "x", 10);
	// The test is 3 + 10 + 1 = 14 bytes against a size of 4, which doubles to 8 and then 16. Only
	// the one character present is copied.
	EXPECT_EQ(16u, alloc);
	EXPECT_STREQ("abcx", str);

	tvk_strcpy_alloc(&str, &alloc, &offset, "0123456789ab");
	// 4 characters, 12 more and the terminator make 17 bytes, one over 16, hence 32.
	EXPECT_EQ(32u, alloc);
	EXPECT_STREQ("abcx0123456789ab", str);
	EXPECT_EQ(16u, offset);
	tvk_free(str);

	// offset must go back to 0 by hand, or the next text would start at 16. alloc still holds 32,
	// yet 2 is expected after the first append: a new buffer starts with its own size.
	offset = 0;
	tvk_chrcpy_alloc(&str, &alloc, &offset, 'a');
	EXPECT_EQ(2u, alloc);
	tvk_chrcpy_alloc(&str, &alloc, &offset, 'b');
	EXPECT_EQ(4u, alloc);
	tvk_chrcpy_alloc(&str, &alloc, &offset, 'c');
	// Three characters and the terminator fill the 4 bytes exactly, so nothing grows.
	EXPECT_EQ(4u, alloc);
	EXPECT_STREQ("abc", str);
	EXPECT_EQ(3u, offset);
	tvk_free(str);
}

// One replacement: the sz_to bytes at offset give way to the text in from. alloc is the size of
// the buffer before the call and alloc_after the size expected once it returns.
struct replace_case
{
	const char *data;
	size_t alloc, offset, sz_to;
	const char *from;
	const char *result;
	size_t alloc_after;
};

TEST(GrowingBuffer, ReplaceMemDyn)
{
	// data_len counts the terminator, as callers working on strings do
	const replace_case cases[] = {
			{"{$A} rest", 10, 0, 4, "value", "value rest", 20},
			{"x {$MACRO} y", 13, 2, 8, "1", "x 1 y", 13},
			{"abc", 4, 1, 1, "Z", "aZc", 4},
			{"abc", 4, 3, 0, "defghijklmnop", "abcdefghijklmnop", 32},
			{"abc", 4, 0, 3, "", "", 4},
	};

	// In the first case 10 bytes lose 4 and gain 5, which makes 11, so the size doubles from 10 to
	// 20. In the fourth, 17 bytes are needed and 4 doubles through 8 and 16 to 32. A shorter
	// result leaves the size alone.
	for (const auto &c : cases)
	{
		size_t data_len = strlen(c.data) + 1, data_alloc = c.alloc;
		// The block comes from the heap because the call may reallocate it, which is also why it
		// takes the address of data.
		char *data = (char *)tvk_malloc(NULL, data_alloc);

		memcpy(data, c.data, data_len);

		int diff = tvk_replace_mem_dyn(&data, &data_alloc, &data_len, c.offset, c.sz_to, c.from, strlen(c.from));

		// The return value is the signed change in length, +1 for the first case and -7 for the
		// second. The casts keep the subtraction from wrapping around in size_t.
		EXPECT_EQ((int)strlen(c.from) - (int)c.sz_to, diff) << c.data;
		EXPECT_STREQ(c.result, data) << c.data;
		EXPECT_EQ(strlen(c.result) + 1, data_len) << c.data;
		EXPECT_EQ(c.alloc_after, data_alloc) << c.data;
		tvk_free(data);
	}
}

TEST(Copy, StrlcpyCountsCopiedCharacters)
{
	char buf[8];

	memset(buf, 'x', sizeof(buf));
	EXPECT_EQ(0u, tvk_strlcpy(buf, "abc", 0));
	EXPECT_EQ('x', buf[0]);
	// Three characters fit beside the terminator and 3 is returned. The BSD strlcpy would return
	// 6, the length of the source.
	EXPECT_EQ(3u, tvk_strlcpy(buf, "abcdef", 4));
	EXPECT_STREQ("abc", buf);
	EXPECT_EQ(2u, tvk_strlcpy(buf, "ab", sizeof(buf)));
	EXPECT_STREQ("ab", buf);
}

TEST(Copy, StrlcatLeavesAFullDestinationAlone)
{
	char buf[8];

	memcpy(buf, "abc\0xxxx", 8);
	// The size is that of the whole destination, not of the room left: 3 characters present, 2
	// appended and the terminator make 6.
	tvk_strlcat(buf, "defghij", 6);
	EXPECT_STREQ("abcde", buf);

	// full: only the terminator fits
	tvk_strlcat(buf, "z", 6);
	EXPECT_STREQ("abcde", buf);
	// buf[6] is the first byte beyond the given size, so its 'x' shows that neither call wrote
	// past the end.
	EXPECT_EQ('x', buf[6]);

	// a text as long as the size: nothing may be written anywhere
	memcpy(buf, "abcdefgh", 8);
	// buf now has no terminator at all, so the result is compared with memcmp over its 8 bytes.
	tvk_strlcat(buf, "z", 4);
	EXPECT_EQ(0, memcmp(buf, "abcdefgh", 8));
}

// One trim with its expected text. removed is compared for tvk_rtrim only; the left trim cases
// carry 0 there.
struct trim_case
{
	const char *in, *charlist, *out;
	int removed;
};

TEST(Trim, RtrimAndLtrim)
{
	const trim_case cases[] = {
			{"abc\r\n", "\r\n", "abc", 2},
			{"abc", "\r\n", "abc", 0},
			{"\n\n", "\n", "", 2},
			{"", " ", "", 0},
			{"a b  ", " ", "a b", 2},
	};

	for (const auto &c : cases)
	{
		// The trims work in place, so each case gets a writable copy. Reading it back through
		// c_str() stops at the terminator the trim has set, while the size of the std::string
		// stays the same.
		std::string s = c.in;

		EXPECT_EQ(c.removed, tvk_rtrim(&s[0], c.charlist)) << c.in;
		EXPECT_STREQ(c.out, s.c_str()) << c.in;
	}

	EXPECT_EQ(0, tvk_rtrim(NULL, " "));

	const trim_case lcases[] = {
			{"  \tabc ", " \t", "abc ", 0},
			{"abc", " ", "abc", 0},
			{"   ", " ", "", 0},
			{"", " ", "", 0},
	};

	for (const auto &c : lcases)
	{
		std::string s = c.in;

		tvk_ltrim(&s[0], c.charlist);
		EXPECT_STREQ(c.out, s.c_str()) << c.in;
	}
}

TEST(Trim, StrList)
{
	const struct
	{
		const char *in, *out;
	} cases[] = {
			{"a , b", "a,b"},
			{" \ta\t,  b c ,c  ", "a,b c,c"},
			{"a,,b", "a,,b"},
			{" , ", ","},
			{"   ", ""},
			{"", ""},
			{"single", "single"},
	};

	// Blanks go at the ends and around each delimiter but stay inside an entry, as in "b c". Empty
	// entries survive: "a,,b" is unchanged and " , " becomes ",".
	for (const auto &c : cases)
	{
		std::string s = c.in;

		tvk_trim_str_list(&s[0], ',');
		EXPECT_STREQ(c.out, s.c_str()) << '"' << c.in << '"';
	}
}

TEST(Trim, Numbers)
{
	const struct
	{
		const char *in, *integer, *floating;
	} cases[] = {
			{"  \"+15\"  ", "15", "+15"},
			{"\"", "\"", "\""},
			{"\"\"", "", ""},
			{"   ", "", ""},
			{"+1.5 ", "1.5", "+1.5"},
			{" \"7", "\"7", "\"7"},
			{"++1", "+1", "++1"},
			{"\t1", "\t1", "\t1"},
	};

	// Spaces go first, then one pair of enclosing quotes; a lone quote and a tab stay. The two
	// trims differ in the plus sign: the integer form drops one, so "++1" becomes "+1", and the
	// float form keeps it.
	for (const auto &c : cases)
	{
		std::string i = c.in, f = c.in;

		tvk_trim_integer(&i[0]);
		tvk_trim_float(&f[0]);
		EXPECT_STREQ(c.integer, i.c_str()) << '"' << c.in << '"';
		EXPECT_STREQ(c.floating, f.c_str()) << '"' << c.in << '"';
	}
}

TEST(Trim, DelZeros)
{
	const struct
	{
		const char *in, *out;
	} cases[] = {
			{"1.500", "1.5"},
			{"2.000", "2"},
			{"10.0", "10"},
			{"1e10", "1e10"},
			{"1.0E+10", "1.0E+10"},
			{"100", "100"},
			{"1.2.0", "1.2.0"},
			{"0.05", "0.05"},
			{"5.", "5"},
	};

	// Zeros are cut only from a text with a single dot and no exponent, so "100", "1.2.0" and
	// "1.0E+10" stay. A dot left at the end goes too: "2.000" becomes "2".
	for (const auto &c : cases)
	{
		std::string s = c.in;

		del_zeros(&s[0]);
		EXPECT_STREQ(c.out, s.c_str()) << c.in;
	}
}

TEST(Case, LowerUpper)
{
	char s[] = "MiXeD 1-z";

	tvk_strlower(s);
	EXPECT_STREQ("mixed 1-z", s);
	tvk_strupper(s);
	EXPECT_STREQ("MIXED 1-Z", s);
}

TEST(Compare, Strncasecmp)
{
	const struct
	{
		const char *s1, *s2;
		size_t n;
		// The expected sign of the result. NULL sorts after a string here and equals another NULL.
		int sign;
	} cases[] = {
			{NULL, NULL, 5, 0},
			{NULL, "a", 5, 1},
			{"a", NULL, 5, -1},
			{"ABC", "abc", 3, 0},
			{"ABCd", "abcE", 3, 0},
			{"abcd", "ABCE", 4, -1},
			{"abc", "ab", 5, 1},
			{"ab", "abc", 5, -1},
			{"x", "y", 0, 0},
	};

	for (const auto &c : cases)
	{
		int r = tvk_strncasecmp(c.s1, c.s2, c.n);

		// Only the sign is compared, reduced to -1, 0 or 1, as the size of the difference is not
		// part of the expectation.
		EXPECT_EQ(c.sign, (r > 0) - (r < 0)) << TVK_NULL2EMPTY_STR(c.s1) << " / " << TVK_NULL2EMPTY_STR(c.s2);
	}
}

TEST(Compare, Strcasestr)
{
	const char *hay = "Log File Monitor";

	// These compare addresses: the result must point into hay itself, at 4 for "File" and at 9 for
	// "Monitor".
	EXPECT_EQ(hay + 4, tvk_strcasestr(hay, "file"));
	EXPECT_EQ(hay + 9, tvk_strcasestr(hay, "MONITOR"));
	EXPECT_EQ(hay, tvk_strcasestr(hay, ""));
	EXPECT_EQ(hay, tvk_strcasestr(hay, NULL));
	EXPECT_EQ(nullptr, tvk_strcasestr(hay, "monitors"));
	EXPECT_EQ(nullptr, tvk_strcasestr("ab", "abc"));
	EXPECT_EQ(nullptr, tvk_strcasestr("", "a"));
	EXPECT_EQ(nullptr, tvk_strcasestr(NULL, "a"));
}

TEST(Compare, StrcmpNull)
{
	EXPECT_EQ(0, tvk_strcmp_null(NULL, NULL));
	// NULL sorts before the empty string, the reverse of its place in tvk_strncasecmp.
	EXPECT_GT(0, tvk_strcmp_null(NULL, ""));
	EXPECT_LT(0, tvk_strcmp_null("", NULL));
	EXPECT_EQ(0, tvk_strcmp_null("a", "a"));
	EXPECT_GT(0, tvk_strcmp_null("a", "b"));
}

TEST(Misc, EscapeStringLen)
{
	EXPECT_EQ(0u, tvk_get_escape_string_len("", "\"\\"));
	EXPECT_EQ(3u, tvk_get_escape_string_len("abc", "\"\\"));
	// Six characters, three of them from the escape set and needing one backslash more each: 6 + 3
	// = 9, without a terminator.
	EXPECT_EQ(9u, tvk_get_escape_string_len("a\"b\\c\"", "\"\\"));
}

TEST(Misc, ProgramName)
{
	const struct
	{
		const char *path, *name;
	} cases[] = {
			{"/usr/sbin/tarvik_agentd", "tarvik_agentd"},
			{"tarvik_get", "tarvik_get"},
			{"C:\\bin\\tarvik_sender", "tarvik_sender"},
			{"./a/b\\c/d", "d"},
			{"/usr/sbin/", ""},
	};

	// The name starts after the last separator of either kind, so "./a/b\c/d" gives "d" and a path
	// that ends in a slash gives an empty name.
	for (const auto &c : cases)
		EXPECT_STREQ(c.name, get_program_name(c.path)) << c.path;
}

TEST(Misc, StringArray)
{
	char **arr;

	// An empty array is already allocated and holds just its closing null pointer, which is what
	// marks the end for readers.
	tvk_strarr_init(&arr);
	ASSERT_NE(nullptr, arr);
	EXPECT_EQ(nullptr, arr[0]);

	std::string entry = "second";
	tvk_strarr_add(&arr, "first");
	tvk_strarr_add(&arr, entry.c_str());
	tvk_strarr_add(&arr, "");
	entry[0] = 'X'; // the array holds its own copies

	EXPECT_STREQ("first", arr[0]);
	EXPECT_STREQ("second", arr[1]);
	EXPECT_STREQ("", arr[2]);
	EXPECT_EQ(nullptr, arr[3]);

	tvk_strarr_free(&arr);
	EXPECT_EQ(nullptr, arr);
	// The first call has set arr to null, so a repeated call must accept that.
	tvk_strarr_free(&arr);
}

TEST(Number, PrintDouble)
{
	const struct
	{
		double val;
		const char *text;
	} cases[] = {
			{0.1, "0.1"},
			{1e300, "1E+300"},
			{0.1 + 0.2, "0.30000000000000004"},
			{0, "0"},
			{-2.5, "-2.5"},
			{123456789012345678.0, "1.2345678901234568E+17"},
	};

	for (const auto &c : cases)
	{
		char buf[32];

		// The function returns the buffer it was given; this compares the pointers, and the next
		// line the text.
		EXPECT_EQ(buf, tvk_print_double(buf, sizeof(buf), c.val));
		EXPECT_STREQ(c.text, buf);
		// 0.1 + 0.2 needs all 17 digits to read back as the same value, while 0.1 is expected in
		// its short form.
		EXPECT_EQ(c.val, strtod(buf, NULL)) << buf;
	}

	// every value reads back exactly
	for (double v = 1.0 / 3; v < 1e20; v *= 7.77)
	{
		char buf[32];

		tvk_print_double(buf, sizeof(buf), v);
		ASSERT_EQ(v, strtod(buf, NULL)) << buf;
	}
}

TEST(Enum, ProcessTypes)
{
	EXPECT_STREQ("collector", get_process_type_string(PROCESS_TYPE_COLLECTOR));
	EXPECT_STREQ("listener", get_process_type_string(PROCESS_TYPE_LISTENER));
	EXPECT_STREQ("active checks", get_process_type_string(PROCESS_TYPE_ACTIVE_CHECKS));
	// The plain numbers here and the 22 below tie names to fixed values. Two swapped names would
	// still pass the round trip in the loop.
	EXPECT_STREQ("poller", get_process_type_string(0));
	EXPECT_STREQ("alert syncer", get_process_type_string(30));

	// The round trip also fails if two types share a name, since the lookup can return only one of
	// them.
	for (unsigned char t = 0; t < TVK_PROCESS_TYPE_COUNT; t++)
		EXPECT_EQ(t, get_process_type_by_name(get_process_type_string(t)));

	EXPECT_EQ(22, get_process_type_by_name("active checks"));
	// The lookup is exact: case counts, and so does a trailing blank.
	EXPECT_EQ(PROCESS_TYPE_UNKNOWN, get_process_type_by_name("Active checks"));
	EXPECT_EQ(PROCESS_TYPE_UNKNOWN, get_process_type_by_name(""));
	EXPECT_EQ(PROCESS_TYPE_UNKNOWN, get_process_type_by_name("listener "));
}

// TVK_PROCESS_TYPE_COUNT is the first value past the last type. The call ends the process, so
// EXPECT_EXIT runs it in a child and matches the exit code and the text on stderr.
TEST(EnumDeathTest, UnknownProcessTypeEndsTheProcess)
{
	EXPECT_EXIT(get_process_type_string(TVK_PROCESS_TYPE_COUNT), testing::ExitedWithCode(1),
			"ERROR \\[file and function: <.*str.cpp,get_process_type_string>, revision:.*, line:[0-9]+\\]"
			" Something impossible has just happened\\.");
}

TEST(Enum, ProgramTypesAndResults)
{
	const struct
	{
		// Each type is a single bit and is matched whole: 0x18, which is 0x08 and 0x10 together,
		// gives "unknown". Two different bits share the name "proxy".
		unsigned char type;
		const char *name;
	} programs[] = {
			{0x01, "server"},
			{0x02, "proxy"},
			{0x04, "proxy"},
			{0x08, "agent"},
			{0x10, "sender"},
			{0x20, "get"},
			{0x18, "unknown"},
			{0, "unknown"},
			{0x40, "unknown"},
	};

	for (const auto &p : programs)
		EXPECT_STREQ(p.name, get_program_type_string(p.type)) << (int)p.type;

	const char *results[] = {"SUCCEED", "FAIL", "NOTSUPPORTED", "NETWORK_ERROR", "TIMEOUT_ERROR", "AGENT_ERROR",
			"GATEWAY_ERROR", "CONFIG_ERROR"};

	// Result codes run downwards from 0, so entry i belongs to code -i; "TIMEOUT_ERROR" at index 4
	// is -4.
	for (int i = 0; i < (int)ARRSIZE(results); i++)
		EXPECT_STREQ(results[i], tvk_result_string(-i));

	EXPECT_STREQ("unknown", tvk_result_string(-8));
	EXPECT_STREQ("unknown", tvk_result_string(1));
	EXPECT_STREQ("SYSINFO_SUCCEED", tvk_sysinfo_ret_string(SYSINFO_SUCCEED));
	EXPECT_STREQ("SYSINFO_FAIL", tvk_sysinfo_ret_string(SYSINFO_FAIL));
	EXPECT_STREQ("SYSINFO_UNKNOWN", tvk_sysinfo_ret_string(-1));
}

TEST(Enum, ServerSideTexts)
{
	EXPECT_STREQ("rw", tvk_permission_string(3));
	EXPECT_STREQ("unknown", tvk_permission_string(1));
	EXPECT_STREQ("JMX agent", tvk_agent_type_string(ITEM_TYPE_JMX));
	// The fallback for an item type without its own text is "generic", not "unknown".
	EXPECT_STREQ("generic", tvk_agent_type_string((tvk_item_type_t)5));
	EXPECT_STREQ("Numeric (unsigned)", tvk_item_value_type_string(ITEM_VALUE_TYPE_UINT64));
	EXPECT_STREQ("unknown", tvk_item_value_type_string(ITEM_VALUE_TYPE_NONE));
	EXPECT_STREQ("any", tvk_interface_type_string(INTERFACE_TYPE_ANY));
	EXPECT_STREQ("unknown", tvk_interface_type_string((tvk_interface_type_t)0));
	EXPECT_STREQ("Failure Audit", tvk_item_logtype_string(7));
	EXPECT_STREQ("unknown", tvk_item_logtype_string(3));
	EXPECT_STREQ("SSH", tvk_dservice_type_string(SVC_SSH));
	EXPECT_STREQ("Telnet", tvk_dservice_type_string(SVC_TELNET));
	EXPECT_STREQ("unknown", tvk_dservice_type_string((tvk_dservice_type_t)16));
	EXPECT_STREQ("message", tvk_alert_type_string(0));
	EXPECT_STREQ("script", tvk_alert_type_string(1));
	// The text for status 1 depends on the alert type: "sent" for type 0 and "executed" for type
	// 1.
	EXPECT_STREQ("sent", tvk_alert_status_string(0, 1));
	EXPECT_STREQ("executed", tvk_alert_status_string(1, 1));
	EXPECT_STREQ("in progress", tvk_alert_status_string(1, 0));
	EXPECT_STREQ("failed", tvk_alert_status_string(0, 2));
	EXPECT_STREQ("sleep", tvk_escalation_status_string(2));
	EXPECT_STREQ("unknown", tvk_escalation_status_string(1));
	EXPECT_STREQ("PROBLEM", tvk_trigger_value_string(1));
	EXPECT_STREQ("Unknown", tvk_trigger_state_string(1));
	EXPECT_STREQ("Not supported", tvk_item_state_string(1));

	const struct
	{
		// With source 0 the value picks the text, for object 0 and 7 alike. With source 3 the
		// object decides whose state is named. Capitals matter: "Unknown" is a real state,
		// "unknown" the fallback.
		int source, object, value;
		const char *text;
	} events[] = {
			{0, 0, 0, "RESOLVED"},
			{0, 7, 1, "PROBLEM"},
			{0, 0, 2, "unknown"},
			{3, 0, 1, "Unknown"},
			{3, 4, 1, "Not supported"},
			{3, 5, 0, "Normal"},
			{3, 1, 0, "unknown"},
			{1, 0, 0, "unknown"},
	};

	for (const auto &e : events)
		EXPECT_STREQ(e.text, tvk_event_value_string(e.source, e.object, e.value))
				<< e.source << e.object << e.value;
}

} // namespace

// Texts from peers go into the log as one line: control bytes and DEL are
// shown in hexadecimal, every other byte (UTF-8 included) as it is.
TEST(Str, PrintableCopy)
{
	const struct
	{
		const char *text, *printable;
	} cases[] = {
			{"", ""},
			{"agent.ping", "agent.ping"},
			{"id\nWarning: forged", "id\\x0aWarning: forged"},
			{"\r\n", "\\x0d\\x0a"},
			{"\x01\x1f\x20\x7e\x7f", "\\x01\\x1f ~\\x7f"},
			{"tab\there", "tab\\x09here"},
			{"\x1b[31mred", "\\x1b[31mred"},
			{"caf\xc3\xa9 \xff\x80", "caf\xc3\xa9 \xff\x80"},
			{"back\\slash", "back\\slash"},
	};

	// Both ends of the range are covered: 0x1f is escaped, 0x20 and 0x7e are kept, 0x7f is escaped
	// again. Bytes from 0x80 up must be compared as unsigned, since a signed char would make them
	// look smaller than a blank. A backslash is copied as it is.
	for (const auto &c : cases)
	{
		// The copy is newly allocated and belongs to the caller, hence the free below.
		char *printable = tvk_str_escape_controls_dyn(c.text);

		EXPECT_STREQ(c.printable, printable) << c.text;
		free(printable);
	}
}
