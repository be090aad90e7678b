// Navigation over validated text and decoding of single values.

#include "tvktest.h"

#include "tvkjson.h"

#include <string>
#include <vector>

namespace
{

// The span points into text, so text must outlive the result. A failed open is recorded but does
// not stop the calling test.
struct tvk_json_parse open_ok(const char *text)
{
	struct tvk_json_parse jp = {NULL, NULL};

	EXPECT_EQ(SUCCEED, tvk_json_open(text, &jp)) << tvk_json_strerror() << " for " << text;
	return jp;
}

std::string hex(const std::string &s)
{
	static const char digits[] = "0123456789ABCDEF";
	std::string out;

	// unsigned char keeps c >> 4 within 0 to 15; a negative char for bytes from 0x80 up would
	// index outside digits.
	for (unsigned char c : s)
	{
		if (!out.empty())
			out += ' ';
		out += digits[c >> 4];
		out += digits[c & 15];
	}
	return out;
}

} // namespace

TEST(JsonNavigation, NextWalksTopLevelElements)
{
	// Commas and brackets inside the nested array or the string must not split elements, nor must
	// the escaped quote end the string.
	const char *text = "[1, {\"b\":[2,3]}, \"x,]\\\"\" , 4]";
	struct tvk_json_parse jp = open_ok(text);
	std::vector<std::string> seen;

	// NULL starts the walk and the previous result continues it. Each result points at the first
	// byte of an element, with blanks skipped, so two bytes are enough to tell the elements apart.
	for (const char *p = tvk_json_next(&jp, NULL); NULL != p; p = tvk_json_next(&jp, p))
		seen.push_back(std::string(p, 2));

	EXPECT_EQ((std::vector<std::string>{"1,", "{\"", "\"x", "4]"}), seen);
	EXPECT_EQ(4, tvk_json_count(&jp));
	EXPECT_EQ(FAIL, tvk_json_object_is_empty(&jp));
}

TEST(JsonNavigation, EmptyContainersHaveNoElements)
{
	for (const char *text : {"[]", "[ ]", "{ \t\r\n}"})
	{
		struct tvk_json_parse jp = open_ok(text);

		EXPECT_EQ(nullptr, tvk_json_next(&jp, NULL)) << text;
		EXPECT_EQ(0, tvk_json_count(&jp));
		EXPECT_EQ(SUCCEED, tvk_json_object_is_empty(&jp));
	}
}

TEST(JsonNavigation, NestedSpans)
{
	const char *text = "{\"response\":\"success\",\"data\":[{\"key\":\"agent.ping\",\"delay\":30},"
					   "{\"key\":\"log[/var/log/x,\\\"]\\\"]\",\"delay\":60,\"lastlogsize\":0}],\"regexp\":[]}";
	struct tvk_json_parse jp = open_ok(text), data, item, regexp;
	char key[256], delay[32];
	std::vector<std::string> keys, delays;

	ASSERT_EQ(SUCCEED, tvk_json_brackets_by_name(&jp, "data", &data));
	EXPECT_EQ('[', *data.start);
	// end points at the closing bracket itself, not one past it. The second key contains brackets
	// and escaped quotes, which must not close the span early.
	EXPECT_EQ(']', *data.end);
	EXPECT_EQ(",\"regexp\":[]}", std::string(data.end + 1));

	for (const char *p = tvk_json_next(&data, NULL); NULL != p; p = tvk_json_next(&data, p))
	{
		// p stands on the opening brace of an element; the span made from it confines the name
		// lookups to that one element, so each turn finds its own "key" and "delay".
		ASSERT_EQ(SUCCEED, tvk_json_brackets_open(p, &item));
		ASSERT_EQ(SUCCEED, tvk_json_value_by_name(&item, "key", key, sizeof(key), NULL));
		ASSERT_EQ(SUCCEED, tvk_json_value_by_name(&item, "delay", delay, sizeof(delay), NULL));
		keys.push_back(key);
		delays.push_back(delay);
	}

	EXPECT_EQ((std::vector<std::string>{"agent.ping", "log[/var/log/x,\"]\"]"}), keys);
	EXPECT_EQ((std::vector<std::string>{"30", "60"}), delays);

	ASSERT_EQ(SUCCEED, tvk_json_brackets_by_name(&jp, "regexp", &regexp));
	EXPECT_EQ(SUCCEED, tvk_json_object_is_empty(&regexp));

	// A string value has no brackets to open. The message quotes the text from that value on, cut
	// to 64 bytes.
	EXPECT_EQ(FAIL, tvk_json_brackets_by_name(&jp, "response", &item));
	EXPECT_EQ(
			"cannot open JSON object or array \"" + std::string(strstr(text, "\"success\"")).substr(0, 64) + "\"",
			std::string(tvk_json_strerror()));
}

TEST(JsonNavigation, PairByName)
{
	const char *text = "{\"a\":1, \"A\" : \"upper\",\"a\":2,\"o\":{\"in\":3},\"a\\u0062\":\"escaped name\"}";
	struct tvk_json_parse jp = open_ok(text);
	char buf[64];
	tvk_json_type_t type;

	// The name occurs twice and the first pair wins. "A" is a different name, as case counts.
	ASSERT_EQ(SUCCEED, tvk_json_value_by_name(&jp, "a", buf, sizeof(buf), &type));
	EXPECT_STREQ("1", buf);
	EXPECT_EQ(TVK_JSON_TYPE_INT, type);
	ASSERT_EQ(SUCCEED, tvk_json_value_by_name(&jp, "A", buf, sizeof(buf), &type));
	EXPECT_STREQ("upper", buf);
	EXPECT_EQ(TVK_JSON_TYPE_STRING, type);
	ASSERT_EQ(SUCCEED, tvk_json_value_by_name(&jp, "ab", buf, sizeof(buf), NULL));
	EXPECT_STREQ("escaped name", buf);

	// nested members are not members of the outer object
	EXPECT_EQ(FAIL, tvk_json_value_by_name(&jp, "in", buf, sizeof(buf), NULL));
	EXPECT_STREQ("cannot find pair with name \"in\"", tvk_json_strerror());

	// an object value cannot be decoded, and the error text is left alone
	tvk_set_json_strerror("unchanged");
	EXPECT_EQ(FAIL, tvk_json_value_by_name(&jp, "o", buf, sizeof(buf), NULL));
	EXPECT_STREQ("unchanged", tvk_json_strerror());

	const char *p = NULL;
	std::vector<std::string> names;
	// Each call puts the decoded name into buf and returns a position to continue from. Unlike the
	// lookup by name, the walk yields both pairs named "a".
	while (NULL != (p = tvk_json_pair_next(&jp, p, buf, sizeof(buf))))
		names.push_back(buf);
	EXPECT_EQ((std::vector<std::string>{"a", "A", "a", "o", "ab"}), names);
}

// A name that cannot be decoded ends the walk: later pairs are not found.
TEST(JsonNavigation, UndecodableNameEndsTheWalk)
{
	// 2048 bytes plus the terminator are one more than the name buffer holds.
	const std::string long_name(2048, 'n');
	const std::vector<std::string> texts = {
			"{\"" + long_name + "\":1,\"b\":2}",
			"{\"x\\u0000\":1,\"b\":2}",
			"{\"\\udc00\":1,\"b\":2}",
	};
	char buf[8];

	for (const std::string &text : texts)
	{
		// All three texts open without error; the name is decoded only during the search, which is
		// where it fails.
		struct tvk_json_parse jp = open_ok(text.c_str());

		EXPECT_EQ(FAIL, tvk_json_value_by_name(&jp, "b", buf, sizeof(buf), NULL)) << text.substr(0, 20);
	}

	// 2047 bytes still fit the name buffer
	std::string fits = "{\"" + std::string(2047, 'n') + "\":1,\"b\":2}";
	struct tvk_json_parse jp = open_ok(fits.c_str());
	EXPECT_EQ(SUCCEED, tvk_json_value_by_name(&jp, "b", buf, sizeof(buf), NULL));
	EXPECT_EQ(SUCCEED, tvk_json_value_by_name(&jp, std::string(2047, 'n').c_str(), buf, sizeof(buf), NULL));

	// before the mend a NUL escape cut the name, so "x\u0000" answered for "x"
	struct tvk_json_parse nul = open_ok("{\"x\\u0000\":1}");
	EXPECT_EQ(FAIL, tvk_json_value_by_name(&nul, "x", buf, sizeof(buf), NULL));
}

TEST(JsonDecode, Strings)
{
	struct row
	{
		std::string json; // a quoted string
		bool ok;
		std::string decoded;
	};
	// The code points sit on the limits of each UTF-8 length: 0080 and 07ff take two bytes, 0800
	// and ffff three, and d7ff and e000 lie on either side of the surrogates. For a pair, d83d
	// de00 gives 0x10000 + (0x3d << 10) + 0x200 = 0x1f600. A raw 0xff is copied as it is.
	const std::vector<row> rows = {
			{"\"plain\"", true, "plain"},
			{"\"\"", true, ""},
			{"\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"", true, "\"\\/\b\f\n\r\t"},
			{"\"\\u0041\\u007f\"", true, "A\x7f"},
			{"\"\\u00e9\"", true, "\xc3\xa9"},
			{"\"\\u00E9\"", true, "\xc3\xa9"},
			{"\"\\u0080\\u07ff\"", true, "\xc2\x80\xdf\xbf"},
			{"\"\\u0800\\ud7ff\\ue000\\uffff\"", true, "\xe0\xa0\x80\xed\x9f\xbf\xee\x80\x80\xef\xbf\xbf"},
			{"\"\\ud83d\\ude00\"", true, "\xf0\x9f\x98\x80"},
			{"\"\\uD800\\uDC00\\uDBFF\\uDFFF\"", true, "\xf0\x90\x80\x80\xf4\x8f\xbf\xbf"},
			{"\"raw \xc3\xa9 \xff\"", true, "raw \xc3\xa9 \xff"},
			{"\"\\udc00\"", false, ""}, // low surrogate first
			{"\"\\udc00\\udc00\"", false, ""},
			{"\"\\ud83d\"", false, ""}, // high surrogate at the end
			{"\"\\ud83dx\"", false, ""}, // high surrogate without a following \u
			{"\"\\ud83d\\n\"", false, ""},
			{"\"\\ud83d\\u0041\"", false, ""}, // second \u not a low surrogate
			{"\"\\ud83d\\ud83d\"", false, ""},
			{"\"\\ud83d\\udG00\"", false, ""},
			{"\"\\u00G9\"", false, ""},
			{"\"\\u0000\"", false, ""}, // would cut the text
			{"\"ab\\u0000cd\"", false, ""},
			{"\"\\x\"", false, ""},
			{"\"\\'\"", false, ""},
			{"\"unterminated", false, ""},
	};

	for (const row &r : rows)
	{
		char buf[64];
		tvk_json_type_t type = TVK_JSON_TYPE_UNKNOWN;
		const char *next = tvk_json_decodevalue(r.json.c_str(), buf, sizeof(buf), &type);

		if (!r.ok)
		{
			EXPECT_EQ(nullptr, next) << r.json;
			continue;
		}

		ASSERT_NE(nullptr, next) << r.json;
		EXPECT_EQ(r.json.c_str() + r.json.size(), next);
		EXPECT_EQ(TVK_JSON_TYPE_STRING, type);
		EXPECT_EQ(hex(r.decoded), hex(buf)) << r.json;

		char *dyn = NULL;
		size_t alloc = 0;
		EXPECT_EQ(next, tvk_json_decodevalue_dyn(r.json.c_str(), &dyn, &alloc, NULL));
		EXPECT_EQ(hex(r.decoded), hex(dyn));
		tvk_free(dyn);
	}
}

// A decoded text of n bytes needs a buffer of n + 1; nothing is written past it.
TEST(JsonDecode, BufferBounds)
{
	struct row
	{
		const char *json;
		size_t fits; // smallest size that succeeds
	};
	const std::vector<row> rows = {
			{"\"abcd\"", 5},
			{"\"\"", 1},
			{"\"\\n\"", 2},
			{"\"\\u00e9\"", 3},
			{"\"\\u20ac\"", 4},
			{"\"\\ud83d\\ude00\"", 5},
			{"\"a\\ud83d\\ude00\"", 6},
			{"12", 3},
			{"-1.5e+10", 9},
			{"true", 5},
			{"false", 6},
			{"null", 1},
	};

	for (const row &r : rows)
	{
		// The eight extra bytes hold a marker, so a write past the stated size shows up.
		std::vector<char> buf(r.fits + 8, '#');

		// One byte too few must fail. Bytes below the stated size may already be overwritten by
		// then, so the loop checks only from there on; for fits 1 the size is 0 and nothing may be
		// written.
		EXPECT_EQ(nullptr, tvk_json_decodevalue(r.json, buf.data(), r.fits - 1, NULL)) << r.json;
		for (size_t i = r.fits - 1; i < buf.size(); i++)
			EXPECT_EQ('#', buf[i]) << r.json << " wrote at " << i;

		EXPECT_NE(nullptr, tvk_json_decodevalue(r.json, buf.data(), r.fits, NULL)) << r.json;
		EXPECT_EQ(strlen(buf.data()) + 1, r.fits);
		for (size_t i = r.fits; i < buf.size(); i++)
			EXPECT_EQ('#', buf[i]) << r.json << " wrote at " << i;
	}
}

TEST(JsonDecode, Scalars)
{
	struct row
	{
		const char *json;
		const char *value; // null: the decode fails
		tvk_json_type_t type;
		// Bytes consumed from json, quotes included: 3 for "s", and 4 for null although its value
		// is empty.
		size_t len;
	};
	const std::vector<row> rows = {
			{"12,", "12", TVK_JSON_TYPE_INT, 2},
			{"-0.5e-3]", "-0.5e-3", TVK_JSON_TYPE_INT, 7},
			{"true}", "true", TVK_JSON_TYPE_TRUE, 4},
			{"false", "false", TVK_JSON_TYPE_FALSE, 5},
			{"null ", "", TVK_JSON_TYPE_NULL, 4},
			{"\"s\",", "s", TVK_JSON_TYPE_STRING, 3},
			{"{\"a\":1}", NULL, TVK_JSON_TYPE_OBJECT, 0},
			{"[1]", NULL, TVK_JSON_TYPE_ARRAY, 0},
	};

	for (const row &r : rows)
	{
		char buf[32];
		tvk_json_type_t type = TVK_JSON_TYPE_UNKNOWN;
		const char *next = tvk_json_decodevalue(r.json, buf, sizeof(buf), &type);

		// Containers have a type even though they cannot be decoded to text; the decoder leaves
		// its type argument alone when it fails.
		EXPECT_EQ(r.type, __tvk_json_type(r.json));
		if (NULL == r.value)
		{
			EXPECT_EQ(nullptr, next) << r.json;
			EXPECT_EQ(TVK_JSON_TYPE_UNKNOWN, type) << "type set on failure for " << r.json;
			continue;
		}
		ASSERT_EQ(r.json + r.len, next) << r.json;
		EXPECT_STREQ(r.value, buf);
		EXPECT_EQ(r.type, type);
	}

	char buf[8];
	// Even an empty result needs one byte for the terminator, so size 0 fails.
	EXPECT_EQ(nullptr, tvk_json_decodevalue("null", buf, 0, NULL));
	EXPECT_EQ(nullptr, tvk_json_decodevalue("\"\"", buf, 0, NULL));
	EXPECT_EQ(nullptr, tvk_json_decodevalue("nulx", buf, sizeof(buf), NULL));

	EXPECT_EQ(TVK_JSON_TYPE_UNKNOWN, __tvk_json_type(("x" + std::string(100, 'y')).c_str()));
	// The quoted value is cut to 64 bytes: the x and 63 of the 100 y.
	EXPECT_EQ("invalid type of JSON value \"x" + std::string(63, 'y') + "\"", std::string(tvk_json_strerror()));
}

TEST(JsonDecode, DynamicBufferGrowsButNeverShrinks)
{
	char *buf = NULL;
	size_t alloc = 0;

	ASSERT_NE(nullptr, tvk_json_decodevalue_dyn("\"abc\"", &buf, &alloc, NULL));
	// The size is taken from the encoded value, not the decoded one: "abc" is 5 bytes with its
	// quotes, plus 1 for the terminator. The escape below needs 8 + 1 = 9 although it decodes to
	// two bytes.
	EXPECT_EQ(6u, alloc);
	EXPECT_STREQ("abc", buf);

	ASSERT_NE(nullptr, tvk_json_decodevalue_dyn("\"\\u00e9\"", &buf, &alloc, NULL));
	EXPECT_EQ(9u, alloc);
	EXPECT_STREQ("\xc3\xa9", buf);

	ASSERT_NE(nullptr, tvk_json_decodevalue_dyn("null", &buf, &alloc, NULL));
	EXPECT_EQ(9u, alloc);
	EXPECT_STREQ("", buf);

	std::string big = "\"" + std::string(5000, 'b') + "\"";
	ASSERT_NE(nullptr, tvk_json_decodevalue_dyn(big.c_str(), &buf, &alloc, NULL));
	EXPECT_EQ(5003u, alloc);
	EXPECT_EQ(std::string(5000, 'b'), buf);

	struct tvk_json_parse jp = open_ok("{\"v\":12345}");
	tvk_json_type_t type;
	ASSERT_EQ(SUCCEED, tvk_json_value_by_name_dyn(&jp, "v", &buf, &alloc, &type));
	EXPECT_STREQ("12345", buf);
	EXPECT_EQ(TVK_JSON_TYPE_INT, type);
	EXPECT_EQ(5003u, alloc);
	tvk_free(buf);
}

TEST(JsonNavigation, NextValue)
{
	struct tvk_json_parse jp = open_ok("[\"a\", 7, null, [1], \"b\"]");
	std::vector<std::string> values;
	char buf[16];
	const char *p = NULL;

	// buf is overwritten on each turn, so the value is copied out. [1] makes the call return NULL
	// just as the end of the array does, and "b" is not reached.
	while (NULL != (p = tvk_json_next_value(&jp, p, buf, sizeof(buf), NULL)))
		values.push_back(buf);

	// the walk stops at the element that cannot be decoded
	EXPECT_EQ((std::vector<std::string>{"a", "7", ""}), values);

	char *dyn = NULL;
	size_t alloc = 0;
	tvk_json_type_t type;
	p = tvk_json_next_value_dyn(&jp, NULL, &dyn, &alloc, &type);
	ASSERT_NE(nullptr, p);
	// The result is the start of the element, not the position behind it, and is what the next
	// call takes as p.
	EXPECT_EQ('"', *p);
	EXPECT_STREQ("a", dyn);
	EXPECT_EQ(TVK_JSON_TYPE_STRING, type);
	tvk_free(dyn);
}

TEST(JsonNavigation, BracketsOpen)
{
	struct row
	{
		const char *text;
		int end; // offset of the matching bracket, -1: none
	};
	// Brackets inside strings are not counted: in the second row the ] at offset 6 and the } at
	// offset 10 are skipped, and the match is at 13. In the third row the escaped quote keeps the
	// string open, so the ] at offset 4 is skipped as well.
	const std::vector<row> rows = {
			{"{}", 1},
			{"[[],{\"]\":\"}\"}] tail", 13},
			{"[\"\\\"]\"]", 6},
			{"[}", -1}, // kinds must match at depth 0
			{"[[}]", 3}, // depth is counted without regard to kind
			{"[1,2", -1},
			{"[\"\\", -1},
			{"1", -1},
			{"", -1},
	};

	for (const row &r : rows)
	{
		struct tvk_json_parse jp = {NULL, NULL};
		int rc = tvk_json_brackets_open(r.text, &jp);

		if (-1 == r.end)
		{
			EXPECT_EQ(FAIL, rc) << r.text;
			EXPECT_EQ(std::string("cannot open JSON object or array \"") + r.text + "\"", tvk_json_strerror());
			continue;
		}
		ASSERT_EQ(SUCCEED, rc) << r.text;
		// Compares addresses: the span refers to the caller's text and holds no copy.
		EXPECT_EQ(r.text, jp.start);
		EXPECT_EQ(r.text + r.end, jp.end) << r.text;
	}

	std::string long_text = "x" + std::string(100, 'z');
	struct tvk_json_parse jp;
	EXPECT_EQ(FAIL, tvk_json_brackets_open(long_text.c_str(), &jp));
	EXPECT_EQ("cannot open JSON object or array \"" + long_text.substr(0, 64) + "\"",
			std::string(tvk_json_strerror()));
}
