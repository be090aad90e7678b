// JSON builder: the text is complete after every call, escaping, numbers, growth and the error text.

#include "tvktest.h"

#include "tvkjson.h"

#include <cfloat>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

namespace
{

// Takes buffer_size bytes instead of stopping at the terminator, so a wrong size shows up when the
// text is compared.
std::string text(const struct tvk_json &j)
{
	return std::string(j.buffer, j.buffer_size);
}

// Everything behind the insertion point must be the closing brackets of the open containers.
void expect_invariants(const struct tvk_json &j)
{
	ASSERT_NE(nullptr, j.buffer);
	EXPECT_EQ('\0', j.buffer[j.buffer_size]);
	EXPECT_EQ(strlen(j.buffer), j.buffer_size);
	// Strictly less, because the terminating zero also needs a byte in the block.
	EXPECT_LT(j.buffer_size, j.buffer_allocated);
	// Has to hold before the subtraction below, which is unsigned and would wrap if the offset lay
	// past the end.
	ASSERT_LE(j.buffer_offset, j.buffer_size);
	// One closing byte per open container: ["a",17,null,[-1]] has size 18, offset 16 and level 2.
	EXPECT_EQ((size_t)j.level, j.buffer_size - j.buffer_offset);
	for (size_t i = j.buffer_offset; i < j.buffer_size; i++)
		EXPECT_TRUE('}' == j.buffer[i] || ']' == j.buffer[i]) << "at " << i << " in " << text(j);
}

// Frees the builder when a test leaves its scope, also when an ASSERT returns early. It does not
// initialise j, so a test must call an init function first. After an explicit tvk_json_free in a
// test, the destructor frees the same builder once more.
struct json_guard
{
	struct tvk_json j;
	~json_guard()
	{
		tvk_json_free(&j);
	}
};

} // namespace

TEST(JsonBuilder, InitGivesEmptyContainer)
{
	json_guard g;

	// A requested size of 4096 still fits the built-in buf_stat, so the buffer stays inside the
	// struct.
	tvk_json_init(&g.j, 4096);
	EXPECT_EQ("{}", text(g.j));
	EXPECT_EQ(2u, g.j.buffer_size);
	EXPECT_EQ(1u, g.j.buffer_offset);
	EXPECT_EQ(1, g.j.level);
	EXPECT_EQ(g.j.buf_stat, g.j.buffer);
	tvk_json_free(&g.j);

	tvk_json_initarray(&g.j, 0);
	EXPECT_EQ("[]", text(g.j));
	expect_invariants(g.j);
}

// Each step inserts before the closing brackets, so the text stays a whole document.
TEST(JsonBuilder, TextIsCompleteAfterEveryCall)
{
	json_guard g;
	struct step
	{
		std::function<void(struct tvk_json *)> call;
		const char *expected;
	};
	// The lambdas run in order on one builder. A close leaves the text as it was, since the
	// bracket is already there; only the insertion point moves behind it, which the following step
	// makes visible.
	const std::vector<step> steps =
			{
					{[](struct tvk_json *j) {
		tvk_json_addstring(j, "request", "sender data", TVK_JSON_TYPE_STRING);
					 },
							"{\"request\":\"sender data\"}"},
					{[](struct tvk_json *j) { tvk_json_addarray(j, "data"); },
							"{\"request\":\"sender data\",\"data\":[]}"},
					{[](struct tvk_json *j) {
		tvk_json_addobject(j, NULL);
					 },
							"{\"request\":\"sender data\",\"data\":[{}]}"},
							{[](struct tvk_json *j) {
		tvk_json_addstring(j, "host", "h1", TVK_JSON_TYPE_STRING);
							 },
									"{\"request\":\"sender data\",\"data\":[{\"host\":\"h1\"}]}"},
			{[](struct tvk_json *j) { tvk_json_adduint64(j, "clock", 1700000000); },
					"{\"request\":\"sender data\",\"data\":[{\"host\":\"h1\",\"clock\":1700000000}]}"},
			{[](struct tvk_json *j) { EXPECT_EQ(SUCCEED, tvk_json_close(j)); },
					"{\"request\":\"sender data\",\"data\":[{\"host\":\"h1\",\"clock\":1700000000}]}"},
			{[](struct tvk_json *j) { tvk_json_addobject(j, NULL); },
					"{\"request\":\"sender data\",\"data\":[{\"host\":\"h1\",\"clock\":1700000000},{}]}"},
			{[](struct tvk_json *j) {
		// Leaves the second object and then the "data" array, so "x" in the next step lands in the
		// outermost object.
		tvk_json_close(j);
		tvk_json_close(j);
			 },
					"{\"request\":\"sender data\",\"data\":[{\"host\":\"h1\",\"clock\":1700000000},{}]}"},
			{[](struct tvk_json *j) { tvk_json_addstring(j, "x", NULL, TVK_JSON_TYPE_STRING); },
					"{\"request\":\"sender data\",\"data\":[{\"host\":\"h1\",\"clock\":1700000000},{}],"
					"\"x\":null}"},
			{[](struct tvk_json *j) { tvk_json_addraw(j, "raw", "[1,{\"b\":2}]"); },
					"{\"request\":\"sender data\",\"data\":[{\"host\":\"h1\",\"clock\":1700000000},{}],"
					"\"x\":null,\"raw\":[1,{\"b\":2}]}"},
			};

	tvk_json_init(&g.j, 4096);
	for (size_t i = 0; i < steps.size(); i++)
	{
		steps[i].call(&g.j);
		EXPECT_EQ(steps[i].expected, text(g.j)) << "step " << i;
		expect_invariants(g.j);

		char *error = NULL;
		// The validator returns the length it accepted, so a result equal to buffer_size covers
		// the text to its last bracket.
		EXPECT_EQ((tvk_int64_t)g.j.buffer_size, tvk_json_validate(g.j.buffer, &error)) << error;
		tvk_free(error);
	}
}

TEST(JsonBuilder, UnnamedValuesInArray)
{
	json_guard g;

	tvk_json_initarray(&g.j, 0);
	tvk_json_addstring(&g.j, NULL, "a", TVK_JSON_TYPE_STRING);
	tvk_json_addstring(&g.j, NULL, "17", TVK_JSON_TYPE_INT);
	tvk_json_addstring(&g.j, NULL, NULL, TVK_JSON_TYPE_INT);
	tvk_json_addarray(&g.j, NULL);
	tvk_json_addint64(&g.j, NULL, -1);
	EXPECT_EQ("[\"a\",17,null,[-1]]", text(g.j));
	expect_invariants(g.j);
}

TEST(JsonBuilder, EscapeTable)
{
	struct row
	{
		std::string in;
		const char *out;
	};
	const std::vector<row> rows = {
			{"\"", "\\\""},
			{"\\", "\\\\"},
			{"\x08", "\\b"},
			{"\x09", "\\t"},
			{"\x0a", "\\n"},
			{"\x0c", "\\f"},
			{"\x0d", "\\r"},
			{"\x01", "\\u0001"},
			{"\x0b", "\\u000b"},
			{"\x1a", "\\u001a"},
			{"\x1f", "\\u001f"},
			{" ", " "},
			{"/", "/"},
			{"\x7f", "\x7f"},
			{"\x80", "\x80"},
			{"\xc3\xa9", "\xc3\xa9"},
			{"\xff", "\xff"},
			{"\t\"\x01", "\\t\\\"\\u0001"},
			{"", ""},
	};

	for (const row &r : rows)
	{
		json_guard g;

		tvk_json_init(&g.j, 0);
		// Uses the input as name and as value, since both are escaped.
		tvk_json_addstring(&g.j, r.in.c_str(), r.in.c_str(), TVK_JSON_TYPE_STRING);
		EXPECT_EQ(std::string("{\"") + r.out + "\":\"" + r.out + "\"}", text(g.j)) << "input " << r.in;
		expect_invariants(g.j);

		// the same escaping applies to values written without quotes
		tvk_json_free(&g.j);
		tvk_json_initarray(&g.j, 0);
		tvk_json_addstring(&g.j, NULL, r.in.c_str(), TVK_JSON_TYPE_INT);
		EXPECT_EQ(std::string("[") + r.out + "]", text(g.j));

		char *s = tvk_strdup(NULL, r.in.c_str());
		// Takes the address of the pointer because the string may be replaced by another block;
		// free s as it stands after the call.
		tvk_json_escape(&s);
		EXPECT_STREQ(r.out, s);
		tvk_free(s);
	}
}

TEST(JsonBuilder, EscapeOfNullPointerGivesNullText)
{
	char *s = NULL;

	tvk_json_escape(&s);
	ASSERT_NE(nullptr, s);
	EXPECT_STREQ("null", s);
	tvk_free(s);
}

TEST(JsonBuilder, Integers)
{
	json_guard g;

	tvk_json_initarray(&g.j, 0);
	tvk_json_adduint64(&g.j, NULL, UINT64_MAX);
	tvk_json_adduint64(&g.j, NULL, 0);
	tvk_json_addint64(&g.j, NULL, INT64_MIN);
	tvk_json_addint64(&g.j, NULL, INT64_MAX);
	EXPECT_EQ("[18446744073709551615,0,-9223372036854775808,9223372036854775807]", text(g.j));
}

// Floats are written so that they read back to the same double, and non-finite values as null.
TEST(JsonBuilder, Floats)
{
	struct row
	{
		double value;
		const char *out;
	};
	// Seventeen significant digits are enough to restore a double, which is why 0.1 becomes
	// 0.10000000000000001, while 12.5 is exact and ends without padding zeros.
	const std::vector<row> rows = {
			{12.5, "12.5"},
			{0.1, "0.10000000000000001"},
			{-0.0, "-0"},
			{1000000000000000.0, "1000000000000000"},
			{1e300, "1.0000000000000001e+300"},
			{-DBL_MAX, "-1.7976931348623157e+308"},
			{DBL_MIN, "2.2250738585072014e-308"},
			{-4.9406564584124654e-324, "-4.9406564584124654e-324"},
			{HUGE_VAL, "null"},
			{-HUGE_VAL, "null"},
			{NAN, "null"},
	};

	for (const row &r : rows)
	{
		json_guard g;

		tvk_json_init(&g.j, 0);
		tvk_json_addfloat(&g.j, "v", r.value);
		EXPECT_EQ(std::string("{\"v\":") + r.out + "}", text(g.j));

		struct tvk_json_parse jp;
		ASSERT_EQ(SUCCEED, tvk_json_open(g.j.buffer, &jp)) << tvk_json_strerror();
		// Infinities and NaN were written as null, so there is no number to read back.
		if (std::isfinite(r.value))
		{
			char buf[64];
			ASSERT_EQ(SUCCEED, tvk_json_value_by_name(&jp, "v", buf, sizeof(buf), NULL));
			EXPECT_EQ(r.value, strtod(buf, NULL));
			// -0.0 compares equal to 0.0, so the sign needs a check of its own.
			EXPECT_EQ(std::signbit(r.value), std::signbit(strtod(buf, NULL)));
		}
	}
}

// Past 4096 bytes the text moves to a heap block that doubles; its content survives each move.
TEST(JsonBuilder, GrowthKeepsContent)
{
	json_guard g;
	std::string expected = "[";
	const std::string value(100, 'v');

	tvk_json_initarray(&g.j, 0);
	EXPECT_EQ(g.j.buf_stat, g.j.buffer);
	EXPECT_EQ(4096u, g.j.buffer_allocated);

	for (int i = 0; i < 200; i++)
	{
		tvk_json_addstring(&g.j, NULL, value.c_str(), TVK_JSON_TYPE_STRING);
		expected += (0 == i ? "\"" : ",\"") + value + "\"";

		// Each value adds 100 bytes, two quotes and a comma or the opening bracket, so expected
		// holds 103 * n bytes after n values; the 2 stands for the closing bracket and the
		// terminator. 39 values need 4019 bytes and stay in buf_stat, 40 need 4122 and move to the
		// heap.
		if (expected.size() + 2 <= 4096)
			EXPECT_EQ(g.j.buf_stat, g.j.buffer);
		else if (expected.size() + 2 <= 8192)
		{
			EXPECT_NE(g.j.buf_stat, g.j.buffer);
			EXPECT_EQ(8192u, g.j.buffer_allocated);
		}
	}

	// 200 values need 20602 bytes, so 16384 is too small and the next doubling gives 32768.
	EXPECT_EQ(32768u, g.j.buffer_allocated);
	EXPECT_EQ(expected + "]", text(g.j));
	expect_invariants(g.j);

	// a reused builder keeps its heap block
	char *block = g.j.buffer;
	tvk_json_clean(&g.j);
	EXPECT_EQ("{}", text(g.j));
	EXPECT_EQ(block, g.j.buffer);
	EXPECT_EQ(32768u, g.j.buffer_allocated);
	tvk_json_cleanarray(&g.j);
	EXPECT_EQ("[]", text(g.j));

	tvk_json_free(&g.j);
	EXPECT_EQ(nullptr, g.j.buffer);
}

TEST(JsonBuilder, LargeInitialSizeTakesExactHeapBlock)
{
	json_guard g;

	tvk_json_init(&g.j, 10000);
	EXPECT_NE(g.j.buf_stat, g.j.buffer);
	EXPECT_EQ(10000u, g.j.buffer_allocated);
	EXPECT_EQ("{}", text(g.j));

	tvk_json_addstring(&g.j, "k", std::string(10000, 'x').c_str(), TVK_JSON_TYPE_STRING);
	// The text needs 10008 bytes plus the terminator, so the block doubles from its own size of
	// 10000 and not to a power of two.
	EXPECT_EQ(20000u, g.j.buffer_allocated);
	EXPECT_EQ(10008u, g.j.buffer_size);
}

TEST(JsonBuilder, CloseAtTopLevelFails)
{
	json_guard g;

	tvk_json_init(&g.j, 0);
	tvk_set_json_strerror("%s", "");
	EXPECT_EQ(FAIL, tvk_json_close(&g.j));
	EXPECT_STREQ("cannot close top level object", tvk_json_strerror());
	EXPECT_EQ("{}", text(g.j));
	EXPECT_EQ(1u, g.j.buffer_offset);

	tvk_json_addobject(&g.j, "o");
	EXPECT_EQ(SUCCEED, tvk_json_close(&g.j));
	EXPECT_EQ(FAIL, tvk_json_close(&g.j));
	// After the second refusal the builder still works, and the member lands in the outer object
	// behind "o".
	tvk_json_addstring(&g.j, "after", "1", TVK_JSON_TYPE_INT);
	EXPECT_EQ("{\"o\":{},\"after\":1}", text(g.j));
}

// The error text keeps at most 254 bytes and never ends inside a UTF-8 sequence.
TEST(JsonBuilder, ErrorTextCutAtCharacterBoundary)
{
	struct row
	{
		std::string message;
		std::string expected;
	};
	const std::string a252(252, 'a'), a253(253, 'a'), a254(254, 'a');
	// Some literals are split before "b" because a hex escape would otherwise take the b as a
	// further digit. With 253 letters, a two-byte character makes 255 bytes; the limit would keep
	// only its first byte, so the cut falls back to 253.
	const std::vector<row> rows = {
			{"short message", "short message"},
			{a254 + "tail", a254},
			{a253 +
							"\xc3\xa9"
							"b",
					a253}, // two-byte sequence cut after its first byte
			{a252 +
							"\xc3\xa9"
							"b",
					a252 + "\xc3\xa9"}, // sequence ends exactly at the limit
			{a252 + "\xe2\x82\xac", a252}, // three-byte sequence cut after two bytes
			{a253 + "\xe2\x82\xac", a253},
			{std::string(251, 'a') +
							"\xe2\x82\xac"
							"b",
					std::string(251, 'a') + "\xe2\x82\xac"},
			{std::string(251, 'a') + "\xf0\x9f\x98\x80", std::string(251, 'a')},
	};

	for (const row &r : rows)
	{
		tvk_set_json_strerror("%s", r.message.c_str());
		EXPECT_EQ(r.expected, std::string(tvk_json_strerror())) << r.message.size();
	}
}
