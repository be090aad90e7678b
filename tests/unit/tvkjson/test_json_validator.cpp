// Strict validator: accepted forms, every message, the nesting limit and how tvk_json_open wraps them.

#include "tvktest.h"

#include "tvkjson.h"

#include <string>
#include <vector>

namespace
{

// the validator's verdict: "" when valid, else its message
std::string validate(const std::string &text, tvk_int64_t *len = NULL)
{
	char *error = NULL;
	tvk_int64_t l = tvk_json_validate(text.c_str(), &error);
	std::string result;

	if (NULL != len)
		*len = l;

	// A length of 0 means refusal. The two texts in parentheses make a missing message, or one
	// left behind on success, fail the caller's comparison.
	if (0 == l)
		result = (NULL != error ? error : "(no message)");
	else if (NULL != error)
		result = std::string("(message on success) ") + error;

	tvk_free(error);
	return result;
}

// Repeats open and close depth times around inner: nested(2, "[", "1", "]") is "[[1]]". An open
// text with two brackets adds two levels per repeat.
std::string nested(int depth, const std::string &open, const std::string &inner, const std::string &close)
{
	std::string s;

	for (int i = 0; i < depth; i++)
		s += open;
	s += inner;
	for (int i = 0; i < depth; i++)
		s += close;
	return s;
}

} // namespace

TEST(JsonValidator, Messages)
{
	struct row
	{
		std::string text;
		std::string message;
	};
	// The quoted remainder shows where each check gives up. A bad leading zero is reported from
	// the start of the number ('-01]'), a bad exponent from the character after the E part (']').
	// In "[1.2.3]" the number 1.2 is taken whole and the array then stumbles over ".3]".
	const std::vector<row> rows = {
			{"x", "invalid object format, expected opening character '{' or '[' at: 'x'"},
			{"", "invalid object format, expected opening character '{' or '[' at: ''"},
			{" \v[]", "invalid object format, expected opening character '{' or '[' at: '\v[]'"},
			{"\"a\"", "invalid object format, expected opening character '{' or '[' at: '\"a\"'"},
			{"[1] x", "invalid character following JSON object at: 'x'"},
			{"{}{}", "invalid character following JSON object at: '{}'"},
			{"[\"abc", "unexpected end of string data"},
			{"{\"ab", "unexpected end of string data"},
			{"[\"a\\", "invalid escape sequence in string at: '\\'"},
			{"[\"\\u12G4\"]", "invalid escape sequence in string at: '\\u12G4\"]'"},
			{"[\"\\u12\"]", "invalid escape sequence in string at: '\\u12\"]'"},
			{"[\"\\u", "invalid escape sequence in string at: '\\u'"},
			{"[\"\\x\"]", "invalid escape sequence in string data at: '\\x\"]'"},
			{"[\"\\U0041\"]", "invalid escape sequence in string data at: '\\U0041\"]'"},
			{"[\"\\'\"]", "invalid escape sequence in string data at: '\\'\"]'"},
			{"[\"a\tb\"]", "invalid control character in string data at: '\tb\"]'"},
			{"[\"\x1f\"]", "invalid control character in string data at: '\x1f\"]'"},
			{"{\"a\":tru}", "invalid literal value at: 'tru}'"},
			{"[nul]", "invalid literal value at: 'nul]'"},
			{"[False]", "invalid JSON object value starting character at: 'False]'"},
			{"{\"a\":1,}", "invalid object name at: '}'"},
			{"{a:1}", "invalid object name at: 'a:1}'"},
			{"{", "invalid object name at: ''"},
			{"{\"a\" 1}", "invalid object name/value separator at: '1}'"},
			{"{\"a\"}", "invalid object name/value separator at: '}'"},
			{"{\"a\":1 \"b\":2}", "invalid object format, expected closing character '}' at: '\"b\":2}'"},
			{"{\"a\":1", "invalid object format, expected closing character '}' at: ''"},
			{"{\"a\":[1}", "invalid array format, expected closing character ']' at: '}'"},
			{"[1 2]", "invalid array format, expected closing character ']' at: '2]'"},
			{"[1.2.3]", "invalid array format, expected closing character ']' at: '.3]'"},
			{"[1", "invalid array format, expected closing character ']' at: ''"},
			{"[1,", "unexpected end of object value"},
			{"{\"a\":", "unexpected end of object value"},
			{"[1,]", "invalid JSON object value starting character at: ']'"},
			{"[.5]", "invalid JSON object value starting character at: '.5]'"},
			{"[+1]", "invalid JSON object value starting character at: '+1]'"},
			{"[,1]", "invalid JSON object value starting character at: ',1]'"},
			{"{\"a\":01}", "invalid numeric value format at: '01}'"},
			{"[00]", "invalid numeric value format at: '00]'"},
			{"[-01]", "invalid numeric value format at: '-01]'"},
			{"[-]", "invalid numeric value format at: '-]'"},
			{"[-.5]", "invalid numeric value format at: '-.5]'"},
			{"[1e", "unexpected end of numeric value"},
			{"[1e-", "unexpected end of numeric value"},
			{"{\"a\":1e}", "invalid power value of number in E notation at: '}'"},
			{"[1E+]", "invalid power value of number in E notation at: ']'"},
			{"[1e.5]", "invalid power value of number in E notation at: '.5]'"},
	};

	for (const row &r : rows)
		EXPECT_EQ(r.message, validate(r.text)) << "text: " << r.text;
}

TEST(JsonValidator, AcceptedTexts)
{
	struct row
	{
		std::string text;
		tvk_int64_t len; // from the opening to the closing bracket
	};
	const std::vector<row> rows = {
			{"{}", 2},
			{"[]", 2},
			{" \t\r\n{ \t\r\n} \t\r\n", 6},
			{"[1.]", 4},
			{"[-0]", 4},
			{"[0]", 3},
			{"[0.5e+3]", 8},
			{"[1.e5]", 6},
			{"[1E-07, 2e0, -3.25E+10]", 23},
			{"[true,false,null]", 17},
			{"{\"a\":{\"b\":[1,{\"c\":\"d\"}]}}", 25},
			{"[\"\\\"\\\\\\/\\b\\f\\n\\r\\t\\u00e9\\uD83D\\uDE00\\udc00\\u0000\"]", 50},
			{"[\"\x7f\x80\xff\"]", 7},
			{"[\"}\", \"]\", \"{\", \"[\", \",\"]", 25},
			{"{\"a\":1,\"a\":2}", 13},
			{"{\"\":\"\"}", 7},
	};

	for (const row &r : rows)
	{
		tvk_int64_t len = -1;

		EXPECT_EQ("", validate(r.text, &len)) << "text: " << r.text;
		EXPECT_EQ(r.len, len) << "text: " << r.text;
	}
}

// The literal's letters must match; what follows them is the container's business.
TEST(JsonValidator, LiteralFollowedByOtherCharacter)
{
	// The four letters of true are consumed first, so the complaint comes from the array, which
	// finds 'x' where it wants a comma or ']'.
	EXPECT_EQ("invalid array format, expected closing character ']' at: 'x]'", validate("[truex]"));
	EXPECT_EQ("", validate("[true ]"));
}

TEST(JsonValidator, NestingLimit)
{
	const std::string limit_message = "nesting of objects and arrays is deeper than 64 levels at: ";

	// Only brackets count as levels, so the number inside 64 arrays adds none.
	EXPECT_EQ("", validate(nested(TVK_JSON_MAX_DEPTH, "[", "1", "]")));
	// 63 objects plus the innermost {} make exactly 64 levels.
	EXPECT_EQ("", validate(nested(TVK_JSON_MAX_DEPTH - 1, "{\"a\":", "{}", "}")));
	// 31 repeats of two levels give 62, and "[[]]" adds the last two.
	EXPECT_EQ("", validate(nested(TVK_JSON_MAX_DEPTH / 2 - 1, "[{\"a\":", "[[]]", "}]")));

	// the message names the first bracket beyond the limit
	EXPECT_EQ(limit_message + "'[1" + std::string(TVK_JSON_MAX_DEPTH + 1, ']') + "'",
			validate(nested(TVK_JSON_MAX_DEPTH + 1, "[", "1", "]")));
	// The 64 outer objects use up the limit, so the empty object inside is the 65th level and the
	// remainder starts with it.
	EXPECT_EQ(limit_message + "'{}" + std::string(TVK_JSON_MAX_DEPTH, '}') + "'",
			validate(nested(TVK_JSON_MAX_DEPTH, "{\"a\":", "{}", "}")));
	// 32 repeats give 64 levels and the inner array is one too many; find() returning 0 means the
	// message begins with this text.
	EXPECT_EQ(0u, validate(nested(TVK_JSON_MAX_DEPTH / 2, "[{\"a\":", "[]", "}]")).find(limit_message));

	// far beyond any stack: refused, not crashed
	std::string deep = nested(1000000, "[", "", "]");
	std::string message = validate(deep);
	// The message can quote nearly two million characters of remainder, so only its first 100 are
	// printed on failure.
	EXPECT_EQ(0u, message.find(limit_message)) << message.substr(0, 100);

	// the same limit holds for a value measured on its own
	EXPECT_EQ(0, json_parse_value(deep.c_str(), NULL));
	// Exactly at the limit the value is accepted and measured in full: 64 opening and 64 closing
	// brackets, 128 characters.
	std::string ok = nested(TVK_JSON_MAX_DEPTH, "[", "", "]");
	EXPECT_EQ((tvk_int64_t)ok.size(), json_parse_value(ok.c_str(), NULL));
}

// Unlike tvk_json_validate, which measures from the opening bracket, json_parse_value includes the
// blanks before the value: " \n12}" gives 4. Characters after the value are left out, and 0 stands
// for failure. The error pointer may be NULL.
TEST(JsonValidator, ParseValueCountsLeadingWhitespace)
{
	struct row
	{
		const char *text;
		tvk_int64_t len;
	};
	const std::vector<row> rows = {
			{"12,", 2},
			{" \n12}", 4},
			{"\"a\\\"b\" ", 6},
			{"true", 4},
			{"false,", 5},
			{"null]", 4},
			{"-1.5e3x", 6},
			{"[1, [2]] ", 8},
			{"{\"a\":1}", 7},
			{"", 0},
			{"x", 0},
			{"\"ab", 0},
	};

	for (const row &r : rows)
		EXPECT_EQ(r.len, json_parse_value(r.text, NULL)) << r.text;

	char *error = NULL;
	// The blanks are skipped before the check, so the message starts at the bracket.
	EXPECT_EQ(0, json_parse_value("  ]", &error));
	EXPECT_STREQ("invalid JSON object value starting character at: ']'", error);
	tvk_free(error);
}

// The message replaces (and frees) what the error variable held; the sanitizer build catches a leak.
TEST(JsonValidator, MessageReplacesPreviousOne)
{
	// The old message has to be heap memory because the validator frees it; a string literal here
	// would be an invalid free.
	char *error = tvk_strdup(NULL, "older message");

	EXPECT_EQ(0, tvk_json_validate("[1,]", &error));
	EXPECT_STREQ("invalid JSON object value starting character at: ']'", error);
	// This call frees the message of the call before, so a single tvk_free at the end is enough.
	EXPECT_EQ(0, tvk_json_validate("[\"", &error));
	EXPECT_STREQ("unexpected end of string data", error);
	tvk_free(error);
}

TEST(JsonOpen, SkipsWhitespaceAndSpansTheDocument)
{
	const char *text = " \r\n\t{\"a\":1}\t \n";
	struct tvk_json_parse jp;

	ASSERT_EQ(SUCCEED, tvk_json_open(text, &jp));
	// Four blanks come first, and the seven characters of the object occupy offsets 4 to 10. The
	// end pointer is inclusive: it points at the closing bracket, not past it.
	EXPECT_EQ(text + 4, jp.start);
	EXPECT_EQ(text + 10, jp.end);
	EXPECT_EQ('}', *jp.end);
}

TEST(JsonOpen, EmptyTextFailsWithoutMessage)
{
	struct tvk_json_parse jp;

	for (const char *text : {"", " \t\r\n"})
	{
		// Setting a known text first shows that the failing call leaves it alone. A caller that
		// gets FAIL for blank input therefore must not take the error text as the reason.
		tvk_set_json_strerror("previous error");
		EXPECT_EQ(FAIL, tvk_json_open(text, &jp));
		EXPECT_STREQ("previous error", tvk_json_strerror());
	}
}

TEST(JsonOpen, WrapsValidatorMessage)
{
	struct row
	{
		const char *text;
		const char *error;
	};
	const std::vector<row> rows = {
			{"[1,]", "cannot parse as a valid JSON object: invalid JSON object value starting character at: ']'"},
			{" x",
					"cannot parse as a valid JSON object: invalid object format, expected opening character '{' or '['"
					" at: 'x'"},
			{"{\"a\":\"", "cannot parse as a valid JSON object: unexpected end of string data"},
	};
	struct tvk_json_parse jp;

	for (const row &r : rows)
	{
		EXPECT_EQ(FAIL, tvk_json_open(r.text, &jp));
		EXPECT_STREQ(r.error, tvk_json_strerror());
	}

	// the remainder of a long text is cut to the size of the error text
	std::string big = "[1 " + std::string(1000, 'x') + "]";
	// The text has 1004 characters, far more than the error text holds. The message must be
	// shortened at its tail, with the prefix and the reason still readable at the front.
	EXPECT_EQ(FAIL, tvk_json_open(big.c_str(), &jp));
	EXPECT_EQ(254u, strlen(tvk_json_strerror()));
	EXPECT_EQ(0u,
			std::string(tvk_json_strerror()).find("cannot parse as a valid JSON object: invalid array format"));
}
