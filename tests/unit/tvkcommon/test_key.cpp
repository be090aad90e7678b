// Item key parameter grammar and the value validators.
#include "tvktest.h"

#include <malloc.h>

#include <string>
#include <vector>

namespace
{

// These short names keep the tables narrow. U is the type of an empty unquoted parameter; a quoted
// empty one, "", is S.
const tvk_request_parameter_type_t U = REQUEST_PARAMETER_TYPE_UNDEFINED;
const tvk_request_parameter_type_t S = REQUEST_PARAMETER_TYPE_STRING;
const tvk_request_parameter_type_t A = REQUEST_PARAMETER_TYPE_ARRAY;

struct param
{
	// The text is what the functions hand out, not what was written: outer quotes or brackets are
	// gone and \" has become a plain quote.
	std::string text;
	tvk_request_parameter_type_t type;
};

// One row drives both parameterized suites below, so a new row tests the per-index functions and
// the one-pass split together.
struct grammar_case
{
	const char *list; // the text between the brackets
	std::vector<param> params; // empty: a syntax error
};

// Spaces before a parameter are dropped, those after an unquoted one are kept, and those after a
// quoted one or an array are dropped. Array elements follow the same rule but keep their quotes: [
// a , "b" , c ] becomes a ,"b",c with one space after a and one after c. An array inside an array
// is a syntax error, yet a bare [ in the middle of an unquoted element, as in [a[b], is plain
// text.
const grammar_case grammar_cases[] = {
		{"", {{"", U}}},
		{"a", {{"a", S}}},
		{"a,,b", {{"a", S}, {"", U}, {"b", S}}},
		{"a,", {{"a", S}, {"", U}}},
		{",", {{"", U}, {"", U}}},
		{"a,   ,b", {{"a", S}, {"", U}, {"b", S}}},
		{"  a  ,b", {{"a  ", S}, {"b", S}}},
		{"a b\"c[d", {{"a b\"c[d", S}}},
		{"\"a\",b", {{"a", S}, {"b", S}}},
		{"\"\"", {{"", S}}},
		{"a, \"b,c\" ,d", {{"a", S}, {"b,c", S}, {"d", S}}},
		{"\"a\\\"b\"", {{"a\"b", S}}},
		{"\"a\\b\"", {{"a\\b", S}}},
		{"\"a]\"", {{"a]", S}}},
		{"[a,b],c", {{"a,b", A}, {"c", S}}},
		{"[x, \"y\"],z", {{"x,\"y\"", A}, {"z", S}}},
		{"[ a , \"b\" , c ]", {{"a ,\"b\",c ", A}}},
		{"[\"a\\\"]\"]", {{"\"a\\\"]\"", A}}},
		{"[]", {{"", A}}},
		{"[,]", {{",", A}}},
		{"[a]  ,b", {{"a", A}, {"b", S}}},
		{"[a[b]", {{"a[b", A}}},
		// syntax errors
		{"\"a\"x", {}},
		{"a]", {}},
		{"]", {}},
		{"\"a\" ]", {}},
		{"\"a", {}},
		{"\"a\\\"", {}},
		{"\"a\\\\\"", {}}, // no escape for the backslash: the quote stays open
		{"[a", {}},
		{"[a,[b]]", {}},
		{"[[a]]", {}},
		{"[a] x", {}},
		{"[a]]", {}},
		{"[\"a\" x]", {}},
		{"[\"a", {}},
};

// GoogleTest finds this overload by argument-dependent lookup, so it must stay in the namespace of
// grammar_case. PrintToString quotes and escapes the list, which makes spaces and empty lists
// visible in failure output.
void PrintTo(const grammar_case &c, std::ostream *os)
{
	*os << ::testing::PrintToString(std::string(c.list));
}

class grammar : public ::testing::TestWithParam<grammar_case>
{
};

// num_param, get_param, get_param_dyn and parse_key read one grammar and must
// agree on every list.
TEST_P(grammar, functions_agree)
{
	const grammar_case &c = GetParam();
	// Zero can stand for a syntax error because a valid list has at least one parameter: even the
	// empty list gives one of type U.
	const int n = (int)c.params.size();
	// The cursor points into this string, so key has to live, unmodified, until the last check of
	// the cursor.
	std::string key = std::string("key[") + c.list + "]";
	const char *cursor = key.c_str();

	EXPECT_EQ(n, num_param(c.list));

	int rc = parse_key(&cursor);

	if (0 < n)
	{
		EXPECT_EQ(SUCCEED, rc);
		// SUCCEED alone proves little, since parse_key also accepts a key followed by other text.
		// Reaching the terminator shows that the closing bracket was the one added here.
		EXPECT_EQ('\0', *cursor) << "stopped at offset " << cursor - key.c_str();
	}
	else
	{
		// A malformed list may still begin with a valid key. The list a] gives key[a]], where
		// parse_key succeeds at the first closing bracket and leaves the second unread, so
		// stopping early counts as a rejection too.
		EXPECT_TRUE(SUCCEED != rc || '\0' != *cursor);
	}

	for (int i = 0; i < n; i++)
	{
		char buf[64];
		// Starting from A exposes a function that leaves the type unset, in the rows that expect S
		// or U.
		tvk_request_parameter_type_t type = A, dyn_type = A;

		SCOPED_TRACE(i + 1);
		// Indexes start at 1 and 0 means success. The assertion ends the test on failure because
		// buf would then hold nothing to compare.
		ASSERT_EQ(0, get_param(c.list, i + 1, buf, sizeof(buf), &type));
		EXPECT_EQ(c.params[i].text, buf);
		EXPECT_EQ(c.params[i].type, type);

		char *dyn = get_param_dyn(c.list, i + 1, &dyn_type);

		// Comparing a std::string with a null pointer is undefined, so a missing parameter must
		// end the test here.
		ASSERT_NE(nullptr, dyn);
		EXPECT_EQ(c.params[i].text, dyn);
		EXPECT_EQ(c.params[i].type, dyn_type);
		tvk_free(dyn);
	}

	if (0 < n)
	{
		char buf[64];
		tvk_request_parameter_type_t type = A;

		// Asking for one parameter past the end fails and also resets the type to U, so the caller
		// doesn't keep the type of an earlier call.
		EXPECT_EQ(1, get_param(c.list, n + 1, buf, sizeof(buf), &type));
		EXPECT_EQ(U, type);
		EXPECT_EQ(nullptr, get_param_dyn(c.list, n + 1, NULL));
	}
	else
	{
		// a malformed list has no parameter the error lies inside of or before
		char buf[64];

		EXPECT_EQ(1, get_param(c.list, 1, buf, sizeof(buf), NULL));
		EXPECT_EQ(nullptr, get_param_dyn(c.list, 1, NULL));
	}
}

INSTANTIATE_TEST_SUITE_P(key, grammar, ::testing::ValuesIn(grammar_cases));

// num_param judges the whole list, while the per-index functions judge it up to the wanted
// parameter. In a,"b"x the count is 0 and parameter 2 fails, yet parameter 1 is still a.
TEST(key, get_param_ignores_errors_after_the_wanted_parameter)
{
	char buf[16];

	EXPECT_EQ(0, num_param("a,\"b\"x"));
	EXPECT_EQ(0, get_param("a,\"b\"x", 1, buf, sizeof(buf), NULL));
	EXPECT_STREQ("a", buf);
	EXPECT_EQ(1, get_param("a,\"b\"x", 2, buf, sizeof(buf), NULL));

	char *dyn = get_param_dyn("a,[b", 1, NULL);

	ASSERT_NE(nullptr, dyn);
	EXPECT_STREQ("a", dyn);
	tvk_free(dyn);
	EXPECT_EQ(nullptr, get_param_dyn("a,[b", 2, NULL));
}

TEST(key, get_param_buffer_bounds)
{
	char buf[16];
	tvk_request_parameter_type_t type = S;

	// The size includes the terminator: ten characters fail with 10 and fit with 11. The type is
	// set to U on this failure as well.
	EXPECT_EQ(1, get_param("0123456789", 1, buf, 10, &type));
	EXPECT_EQ(U, type);
	EXPECT_EQ(0, get_param("0123456789", 1, buf, 11, &type));
	EXPECT_STREQ("0123456789", buf);
	EXPECT_EQ(1, get_param("\"0123456789\"", 1, buf, 10, NULL));
	// Brackets take no room in the buffer. The inner text 0123,56789 has ten characters and fails
	// with size 10, while 0123,5678 has nine and fits with its terminator.
	EXPECT_EQ(1, get_param("[0123,56789]", 1, buf, 10, NULL));
	EXPECT_EQ(0, get_param("[0123,5678]", 1, buf, 10, NULL));
	// Size 0 leaves no room even for a terminator, and index 0 is refused because counting starts
	// at 1.
	EXPECT_EQ(1, get_param("a", 1, buf, 0, NULL));
	EXPECT_EQ(1, get_param("a", 0, buf, sizeof(buf), NULL));
	EXPECT_EQ(0, num_param(NULL));
}

struct parse_key_case
{
	const char *text;
	int rc;
	int stop; // offset of the cursor afterwards
};

// On failure the cursor rests on the character that broke the grammar, or on the terminator if
// something was left open. In key[a,"b"c] that is the c at offset 9; in key[[a,[b]]] it is the
// nested bracket at offset 7. On success it rests just after the key, so key[a]b stops at 6.
TEST(key, parse_key_cursor)
{
	const parse_key_case cases[] = {
			{"system.cpu.load[all,avg1]", SUCCEED, 25},
			{"system.cpu.load", SUCCEED, 15},
			{"agent.ping extra", SUCCEED, 10},
			{"key[a]b", SUCCEED, 6},
			{"key[a,\"b\"c]", FAIL, 9},
			{"key[[a,b],[c]]", SUCCEED, 14},
			{"key[[a,[b]]]", FAIL, 7},
			{"key[\"a\\\"b\"]", SUCCEED, 11},
			{"key[a", FAIL, 5},
			{"key[\"a]", FAIL, 7},
			{"key[]", SUCCEED, 5},
			{"[a]", FAIL, 0},
			{"", FAIL, 0},
			{"k_-.9[x]", SUCCEED, 8},
	};

	for (const auto &c : cases)
	{
		const char *cursor = c.text;

		SCOPED_TRACE(c.text);
		EXPECT_EQ(c.rc, parse_key(&cursor));
		EXPECT_EQ(c.stop, cursor - c.text);
	}
}

TEST(key, key_and_hostname_characters)
{
	for (const char *p = "azAZ09.-_"; '\0' != *p; p++)
	{
		EXPECT_EQ(SUCCEED, is_key_char((unsigned char)*p)) << *p;
		EXPECT_EQ(SUCCEED, is_hostname_char((unsigned char)*p)) << *p;
	}

	// Space is where the two sets differ: a host name may contain it, but in a key it ends the
	// name.
	EXPECT_EQ(FAIL, is_key_char(' '));
	EXPECT_EQ(SUCCEED, is_hostname_char(' '));

	for (const char *p = "[],:\"/@\t"; '\0' != *p; p++)
	{
		EXPECT_EQ(FAIL, is_key_char((unsigned char)*p)) << *p;
		EXPECT_EQ(FAIL, is_hostname_char((unsigned char)*p)) << *p;
	}
}

struct uint_case
{
	const char *str;
	// At most n characters are read, and a terminator before that ends the number: 123abc gives
	// 123 with n 3 but fails with n 4, and 12 is fine with n 5.
	size_t n;
	// This is the width in bytes of the caller's variable. With a buffer given, 0 and anything
	// above 8 are refused.
	size_t size;
	tvk_uint64_t min, max;
	int rc;
	tvk_uint64_t value;
};

TEST(key, is_uint_n_range)
{
	// The largest size_t works as no limit, so the terminator ends the text.
	const size_t all = ~(size_t)0;
	const uint_case cases[] = {
			{"18446744073709551615", all, 8, 0, TVK_MAX_UINT64, SUCCEED, TVK_MAX_UINT64},
			{"18446744073709551616", all, 8, 0, TVK_MAX_UINT64, FAIL, 0},
			{"99999999999999999999", all, 8, 0, TVK_MAX_UINT64, FAIL, 0},
			{"0x10", all, 8, 0, TVK_MAX_UINT64, FAIL, 0},
			{"65535", all, 2, 0, 65535, SUCCEED, 65535},
			{"65536", all, 2, 0, 65535, FAIL, 0},
			{"2147483647", all, 4, 0, 0x7FFFFFFF, SUCCEED, 0x7FFFFFFF},
			{"2147483648", all, 4, 0, 0x7FFFFFFF, FAIL, 0},
			{"4", all, 4, 5, 10, FAIL, 0},
			{"10", all, 4, 5, 10, SUCCEED, 10},
			{"0", all, 1, 0, 255, SUCCEED, 0},
			{"258", all, 1, 0, TVK_MAX_UINT64, SUCCEED, 2}, // only the low-order byte is stored
			{"123abc", 3, 8, 0, TVK_MAX_UINT64, SUCCEED, 123},
			{"123abc", 4, 8, 0, TVK_MAX_UINT64, FAIL, 0},
			{"12", 5, 8, 0, TVK_MAX_UINT64, SUCCEED, 12},
			{"", all, 8, 0, TVK_MAX_UINT64, FAIL, 0},
			{"1", 0, 8, 0, TVK_MAX_UINT64, FAIL, 0},
			{"1", all, 9, 0, TVK_MAX_UINT64, FAIL, 0},
			{"1", all, 0, 0, TVK_MAX_UINT64, FAIL, 0},
			{"-1", all, 8, 0, TVK_MAX_UINT64, FAIL, 0},
			{" 1", all, 8, 0, TVK_MAX_UINT64, FAIL, 0},
			{"1 ", all, 8, 0, TVK_MAX_UINT64, FAIL, 0},
	};

	for (const auto &c : cases)
	{
		// The buffer is wider than the 8 bytes a value can take. The bytes left over keep the 0xAA
		// pattern and reveal a write past the requested size.
		unsigned char buf[12];

		SCOPED_TRACE(std::string(c.str) + " n=" + std::to_string(c.n) + " size=" + std::to_string(c.size));
		memset(buf, 0xAA, sizeof(buf));
		ASSERT_EQ(c.rc, is_uint_n_range(c.str, c.n, buf, c.size, c.min, c.max));

		if (SUCCEED != c.rc)
		{
			EXPECT_EQ(0xAA, buf[0]) << "written on failure";
			continue;
		}

		tvk_uint64_t v = 0;

		// The stored integer has size bytes. Copying them over a zeroed 64-bit value widens it on
		// a little-endian machine, so one check serves every width.
		memcpy(&v, buf, c.size);
		EXPECT_EQ(c.value, v);

		for (size_t i = c.size; i < sizeof(buf); i++)
			EXPECT_EQ(0xAA, buf[i]) << "byte " << i << " written beyond the size";
	}

	// without a value, size 0 is fine
	EXPECT_EQ(SUCCEED, is_uint_n_range("7", ~(size_t)0, NULL, 0, 0, 10));
	EXPECT_EQ(FAIL, is_uint_n_range(NULL, ~(size_t)0, NULL, 0, 0, 10));
}

// Each wrapper is tried on its upper limit and one above it. The limits of is_uint_range are
// inclusive: 30 passes with maximum 30 and 31 does not.
TEST(key, usual_integer_checks)
{
	unsigned short us;
	uint32_t u31;
	tvk_uint64_t u64;
	unsigned int ui;

	EXPECT_EQ(SUCCEED, is_ushort("65535", &us));
	EXPECT_EQ(65535, us);
	EXPECT_EQ(FAIL, is_ushort("65536", &us));
	EXPECT_EQ(SUCCEED, is_uint31("2147483647", &u31));
	EXPECT_EQ(0x7FFFFFFFu, u31);
	EXPECT_EQ(FAIL, is_uint31("2147483648", &u31));
	EXPECT_EQ(SUCCEED, is_uint64("18446744073709551615", &u64));
	EXPECT_EQ(TVK_MAX_UINT64, u64);
	EXPECT_EQ(SUCCEED, is_uint_range("30", &ui, 1, 30));
	EXPECT_EQ(30u, ui);
	EXPECT_EQ(FAIL, is_uint_range("31", &ui, 1, 30));
}

// The accepted form is narrower than that of strtod, which also takes leading spaces, inf, nan and
// hexadecimal. The whole text must be the number, and overflow in either direction of sign is an
// error.
TEST(key, is_double)
{
	const struct
	{
		const char *str;
		int rc;
		double value;
	} cases[] = {
			{"-1.5e+3", SUCCEED, -1500.0},
			{".5", SUCCEED, 0.5},
			{"5.", SUCCEED, 5.0},
			{"+2", SUCCEED, 2.0},
			{"0", SUCCEED, 0.0},
			{"1E-2", SUCCEED, 0.01},
			{"1e-400", SUCCEED, 0.0}, // underflow is accepted
			{"1e", FAIL, 0},
			{"1e+", FAIL, 0},
			{"1.2.3", FAIL, 0},
			{" 1", FAIL, 0},
			{"1 ", FAIL, 0},
			{"1e400", FAIL, 0},
			{"-1e400", FAIL, 0},
			{"inf", FAIL, 0},
			{"nan", FAIL, 0},
			{"0x10", FAIL, 0},
			{"", FAIL, 0},
			{"-", FAIL, 0},
			{".", FAIL, 0},
			{"--1", FAIL, 0},
			{"1e5e", FAIL, 0},
			{"1e5.", FAIL, 0},
			{"1,5", FAIL, 0},
	};

	for (const auto &c : cases)
	{
		// No row expects -7, so a success that stores nothing is noticed.
		double v = -7;

		SCOPED_TRACE(c.str);
		EXPECT_EQ(c.rc, is_double(c.str, &v));
		if (SUCCEED == c.rc)
		{
			EXPECT_DOUBLE_EQ(c.value, v);
		}
	}

	EXPECT_EQ(SUCCEED, is_double("3", NULL));
}

// Unlike is_double, this measures a number at the start of a text and tolerates what follows:
// 1.2.3 yields length 3. After an exponent, though, another e or a dot makes it fail, so 1e5x is
// accepted and 1e5. is not.
TEST(key, tvk_number_parse_length)
{
	const struct
	{
		const char *str;
		int rc;
		int len;
	} cases[] = {
			{"12abc", SUCCEED, 2},
			{"1.5.", SUCCEED, 3},
			{"1.2.3", SUCCEED, 3},
			{"1e5x", SUCCEED, 3},
			{"1e-5+", SUCCEED, 4},
			{".5", SUCCEED, 2},
			{"5.", SUCCEED, 2},
			{".", FAIL, 0},
			{"e5", FAIL, 0},
			{"1e", FAIL, 0},
			{"1e+", FAIL, 0},
			{"1e5e", FAIL, 0},
			{"1e5.", FAIL, 0},
			{"", FAIL, 0},
	};

	for (const auto &c : cases)
	{
		// No valid length is -1, so a success that forgets to set the length fails the comparison.
		int len = -1;

		SCOPED_TRACE(c.str);
		ASSERT_EQ(c.rc, tvk_number_parse(c.str, &len));
		if (SUCCEED == c.rc)
		{
			EXPECT_EQ(c.len, len);
		}
	}
}

TEST(key, suffixes)
{
	// Size suffixes are upper case and powers of 1024, time suffixes lower case and in seconds, so
	// M and m differ. A character that is neither, including the terminator, has factor 1.
	const tvk_uint64_t K = 1024;
	const struct
	{
		char c;
		tvk_uint64_t factor;
	} factors[] = {{'K', K}, {'M', K * K}, {'G', K * K * K}, {'T', K * K * K * K}, {'s', 1}, {'m', 60},
			{'h', 3600}, {'d', 86400}, {'w', 604800}, {'k', 1}, {'x', 1}, {'\0', 1}};

	for (const auto &f : factors)
		EXPECT_EQ(f.factor, suffix2factor(f.c)) << f.c;

	// A suffix counts only if the caller lists it, so 1T fails with KMG. The product is checked
	// for overflow: 18014398509481984 is 2^54, and times 1024 it reaches 2^64 and fails, while one
	// less still fits.
	const struct
	{
		const char *str;
		const char *suffixes;
		int rc;
		tvk_uint64_t value;
	} cases[] = {
			{"10K", "KMGT", SUCCEED, 10240},
			{"10k", "KMGT", FAIL, 0},
			{"10", "KMGT", SUCCEED, 10},
			{"1T", "KMG", FAIL, 0},
			{"3G", "KMGT", SUCCEED, 3 * K * K * K},
			{"2w", "smhdw", SUCCEED, 1209600},
			{"16777215T", "KMGT", SUCCEED, UINT64_C(16777215) << 40},
			{"16777216T", "KMGT", FAIL, 0}, // 2^64: does not fit
			{"18014398509481984K", "KMGT", FAIL, 0},
			{"18014398509481983K", "KMGT", SUCCEED, UINT64_C(18014398509481983) * 1024},
			{"18446744073709551615", "KMGT", SUCCEED, TVK_MAX_UINT64},
			{"18446744073709551616", "KMGT", FAIL, 0},
			{"K", "KMGT", FAIL, 0},
			{"", "KMGT", FAIL, 0},
			{"1KK", "KMGT", FAIL, 0},
			{"-1", "KMGT", FAIL, 0},
	};

	for (const auto &c : cases)
	{
		tvk_uint64_t v = 7;

		SCOPED_TRACE(c.str);
		ASSERT_EQ(c.rc, str2uint64(c.str, c.suffixes, &v));
		if (SUCCEED == c.rc)
		{
			EXPECT_EQ(c.value, v);
		}
	}
}

TEST(key, tvk_check_hostname)
{
	// The two names lie on either side of the 128 character limit.
	const std::string name128(128, 'h'), name129(129, 'h');
	const struct
	{
		std::string name;
		const char *error; // null: valid
	} cases[] = {
			{name128, NULL},
			{"my host", NULL},
			{"Zabc-1.x_y", NULL},
			{name129, "name is too long (max 128 characters)"},
			{"host:1", "name contains invalid character ':'"},
			{name129 + "/", "name contains invalid character '/'"}, // the character before the length
			{"", "name is empty"},
	};

	for (const auto &c : cases)
	{
		// The variable must start out null, because the call treats a message already held in it
		// as its own to replace.
		char *error = NULL;

		SCOPED_TRACE(c.name);

		if (NULL == c.error)
		{
			EXPECT_EQ(SUCCEED, tvk_check_hostname(c.name.c_str(), &error));
			EXPECT_EQ(nullptr, error);
			continue;
		}

		ASSERT_EQ(FAIL, tvk_check_hostname(c.name.c_str(), &error));
		ASSERT_NE(nullptr, error);
		EXPECT_STREQ(c.error, error);
		tvk_free(error);
		// A caller that wants just the verdict may pass no error variable.
		EXPECT_EQ(FAIL, tvk_check_hostname(c.name.c_str(), NULL));
	}
}

// These rules are stricter than those of tvk_check_hostname: no spaces, a letter or digit first,
// and no two dots in a row. The limit of 255 includes a trailing dot, so 254 letters and a dot
// pass but 255 and a dot fail. A single label may fill the whole length.
TEST(key, tvk_validate_hostname)
{
	const struct
	{
		std::string name;
		int rc;
	} cases[] = {
			{"localhost", SUCCEED},
			{"a.b-c_d", SUCCEED},
			{"9host", SUCCEED},
			{"host.", SUCCEED},
			{"a..b", FAIL},
			{".a", FAIL},
			{"-a", FAIL},
			{"_a", FAIL},
			{"a b", FAIL},
			{"a:1", FAIL},
			{"", FAIL},
			{std::string(255, 'a'), SUCCEED},
			{std::string(256, 'a'), FAIL},
			{std::string(254, 'a') + ".", SUCCEED},
			{std::string(255, 'a') + ".", FAIL},
	};

	for (const auto &c : cases)
		EXPECT_EQ(c.rc, tvk_validate_hostname(c.name.c_str())) << c.name;
}

// An octet has one to three digits and may have leading zeros, so 001 passes and 0001 fails.
// is_supported_ip must give the same verdict on each row, which means ::1 is refused by both.
TEST(key, is_ip4)
{
	const struct
	{
		const char *ip;
		int rc;
	} cases[] = {
			{"192.168.001.1", SUCCEED},
			{"127.0.0.1", SUCCEED},
			{"0.0.0.0", SUCCEED},
			{"255.255.255.255", SUCCEED},
			{"256.1.1.1", FAIL},
			{"1.2.3.256", FAIL},
			{"1.2.3", FAIL},
			{"1.2.3.4.5", FAIL},
			{"1..2.3", FAIL},
			{"1.2.3.4 ", FAIL},
			{" 1.2.3.4", FAIL},
			{"1.2.3.", FAIL},
			{".1.2.3", FAIL},
			{"0001.1.1.1", FAIL},
			{"1.2.3.a", FAIL},
			{"::1", FAIL},
			{"", FAIL},
	};

	for (const auto &c : cases)
	{
		EXPECT_EQ(c.rc, is_ip4(c.ip)) << c.ip;
		EXPECT_EQ(c.rc, is_supported_ip(c.ip)) << c.ip;
	}
}

TEST(key, parse_serveractive_element)
{
	const struct
	{
		const char *str;
		int rc;
		const char *host;
		unsigned short port;
	} cases[] = {
			{"host", SUCCEED, "host", 10051},
			{"host:10050", SUCCEED, "host", 10050},
			{"127.0.0.1:65535", SUCCEED, "127.0.0.1", 65535},
			{"host:1", SUCCEED, "host", 1},
			{"host:70000", FAIL, NULL, 10051},
			{"host:65536", FAIL, NULL, 10051},
			{"host:", FAIL, NULL, 10051},
			{"host:12a", FAIL, NULL, 10051},
			{"host:1:2", FAIL, NULL, 10051},
			{"host:0", FAIL, NULL, 10051}, // nothing can connect to port 0
			{":10051", FAIL, NULL, 10051}, // nor to an empty host
			{"", FAIL, NULL, 10051},
	};

	for (const auto &c : cases)
	{
		// The function takes a writable char pointer, and a string literal must not be modified,
		// so it works on a copy that is compared with the original afterwards.
		std::string str = c.str;
		char *host = NULL;
		// Starting at 1 shows that the default 10051 is really stored, both when the element has
		// no port and when it is refused.
		unsigned short port = 1;

		SCOPED_TRACE(c.str);
		ASSERT_EQ(c.rc, parse_serveractive_element(&str[0], &host, &port, 10051));
		EXPECT_EQ(c.str, str) << "the element was changed";
		EXPECT_EQ(c.port, port);

		if (SUCCEED == c.rc)
		{
			ASSERT_NE(nullptr, host);
			EXPECT_STREQ(c.host, host);
			tvk_free(host);
		}
		else
		{
			// A failure leaves the host null, so the caller has nothing to release.
			EXPECT_EQ(nullptr, host);
		}
	}
}

TEST(key, tvk_hex2bin)
{
	const struct
	{
		const char *hex;
		int buf_len;
		// The result is the number of bytes written, two digits each, or FAIL. An empty text gives
		// 0, which is a success. The text 0a0b needs two bytes and fails when buf_len is 1.
		int rc;
		std::vector<unsigned char> bytes;
	} cases[] = {
			{"0a0B", 8, 2, {0x0a, 0x0b}},
			{"fF00A1", 3, 3, {0xff, 0x00, 0xa1}},
			{"0a", 1, 1, {0x0a}},
			{"", 8, 0, {}},
			{"abc", 8, FAIL, {}},
			{"0a0b", 1, FAIL, {}},
			{"0g", 8, FAIL, {}},
			{"g0", 8, FAIL, {}},
			{" 0a", 8, FAIL, {}},
	};

	for (const auto &c : cases)
	{
		unsigned char buf[8];

		SCOPED_TRACE(c.hex);
		ASSERT_EQ(c.rc, tvk_hex2bin((const unsigned char *)c.hex, buf, c.buf_len));
		if (0 <= c.rc)
		{
			EXPECT_EQ(c.bytes, std::vector<unsigned char>(buf, buf + c.rc));
		}
	}
}

// The parameters of a list as the per-index functions give them: the
// reference the one-pass split must equal, failures included.
std::vector<param> params_by_index(const char *list)
{
	std::vector<param> params;
	// num_param gives 0 for a malformed list, so the loop is skipped and the result is empty, just
	// as the table marks a syntax error.
	int n = num_param(list);

	for (int i = 1; i <= n; i++)
	{
		tvk_request_parameter_type_t type = A;
		char *dyn = get_param_dyn(list, i, &type);

		if (NULL == dyn)
		{
			ADD_FAILURE() << "parameter " << i << " of " << n << " is missing";
			// A std::string can't be built from null, so the loop stops and the shorter result is
			// returned with the failure recorded.
			break;
		}

		params.push_back({dyn, type});
		tvk_free(dyn);
	}

	return params;
}

std::vector<param> params_by_split(const char *list)
{
	std::vector<param> params;
	// values the split must replace, also when it fails
	char *no_texts[1];
	tvk_request_parameter_type_t no_types[1];
	char **texts = no_texts;
	tvk_request_parameter_type_t *types = no_types;
	int n = split_params(list, &texts, &types);

	// Both arrays are null exactly when the count is 0. If a failing split left the starting
	// values in place, the frees below would be handed arrays on the stack.
	EXPECT_EQ(0 == n, NULL == texts);
	EXPECT_EQ(0 == n, NULL == types);

	for (int i = 0; i < n; i++)
	{
		params.push_back({texts[i], types[i]});
		// The caller owns each text separately, and the two arrays as well. The texts must go
		// first, since they are reached through the array.
		tvk_free(texts[i]);
	}

	tvk_free(texts);
	tvk_free(types);

	return params;
}

// Comparing vectors of param needs this operator, and the library finds it because it shares the
// namespace of param.
bool operator==(const param &a, const param &b)
{
	return a.text == b.text && a.type == b.type;
}

void PrintTo(const param &p, std::ostream *os)
{
	*os << ::testing::PrintToString(p.text) << "/" << p.type;
}

class split : public ::testing::TestWithParam<grammar_case>
{
};

// Comparing with the table pins the split to fixed results, so it can't pass merely by repeating a
// mistake of the per-index functions.
TEST_P(split, gives_the_parameters_of_the_table)
{
	EXPECT_EQ(GetParam().params, params_by_split(GetParam().list));
}

INSTANTIATE_TEST_SUITE_P(key, split, ::testing::ValuesIn(grammar_cases));

TEST(key, split_params_of_a_null_text)
{
	char **texts = NULL;
	tvk_request_parameter_type_t *types = NULL;

	EXPECT_EQ(0, split_params(NULL, &texts, &types));
	EXPECT_EQ(nullptr, texts);
	EXPECT_EQ(nullptr, types);
}

// Every text of up to six characters over the characters the grammar gives a
// meaning to, then longer texts built from well-formed pieces with some
// characters changed: the split equals the per-index functions on each.
TEST(key, split_params_equals_the_per_index_functions)
{
	static const char alphabet[] = "\"[], a\\";
	// The terminator is left out, which gives seven characters and 137257 texts of length 0 to 6.
	const size_t letters = sizeof(alphabet) - 1;
	size_t texts = 0, malformed = 0;

	// The result tells the loops to stop at the first mismatch; ADD_FAILURE alone would let them
	// go on and flood the output.
	auto check = [&](const std::string &list) {
		std::vector<param> expected = params_by_index(list.c_str());

		texts++;
		if (expected.empty())
			malformed++;

		if (expected != params_by_split(list.c_str()))
		{
			ADD_FAILURE() << "list " << ::testing::PrintToString(list);
			return false;
		}

		return true;
	};

	for (size_t len = 0; len <= 6; len++)
	{
		std::vector<size_t> digits(len, 0);

		for (;;)
		{
			std::string list;

			for (size_t d : digits)
				list += alphabet[d];

			if (!check(list))
				return;

			// The digits count in base 7, lowest first. From {6,0} the first wraps to 0 and the
			// second becomes 1; from {6,6} both wrap, i reaches len and this length is finished.
			// With length 0 the empty text is checked once.
			size_t i = 0;

			while (i < len && letters == ++digits[i])
				digits[i++] = 0;

			if (i == len)
				break;
		}
	}

	static const char *const pieces[] = {"a", "ab c", " a", "a ", "\"\"", "\"a,b\"", "\"a\\\"b\"", "\"a\\b\"",
			" \"q\" ", "[]", "[a,b]", "[ a , \"b\" ]", "[\"a\\\"]\"]", "[a[b]", "", " "};
	// A fixed seed makes each run on the same platform build the same lists, so a failure can be
	// repeated.
	unsigned int seed = 20261226;

	for (int round = 0; round < 20000; round++)
	{
		std::string list;
		int n = 1 + (int)(rand_r(&seed) % 40);

		for (int i = 0; i < n; i++)
		{
			if (0 != i)
				list += ',';
			list += pieces[(size_t)rand_r(&seed) % (sizeof(pieces) / sizeof(pieces[0]))];
		}

		// a few changed characters turn most lists into near misses
		for (int changes = (int)(rand_r(&seed) % 3); 0 < changes-- && !list.empty();)
			list[(size_t)rand_r(&seed) % list.size()] = alphabet[(size_t)rand_r(&seed) % letters];

		if (!check(list))
			return;
	}

	// both outcomes were met often enough to mean something
	EXPECT_LT(texts / 4, malformed);
	// With 137257 short and 20000 long texts, this asks for more than 15725 well-formed ones.
	EXPECT_LT(texts / 10, texts - malformed);
}

TEST(key, split_params_of_a_long_list)
{
	static const char *const pieces[] = {"a", "\"b,c\"", "[d, \"e\"]", ""};
	// The rows match pieces by position, so i % 4 selects both the input and its result. The last
	// piece is empty, hence the list ends in a comma and still has a final parameter of type U.
	static const param expected[] = {{"a", S}, {"b,c", S}, {"d,\"e\"", A}, {"", U}};
	const int n = 100000;
	std::string list;

	for (int i = 0; i < n; i++)
	{
		if (0 != i)
			list += ',';
		list += pieces[i % 4];
	}

	std::vector<param> params = params_by_split(list.c_str());

	// The size must be right before the loop indexes the vector.
	ASSERT_EQ((size_t)n, params.size());
	for (int i = 0; i < n; i++)
	{
		ASSERT_EQ(expected[i % 4], params[(size_t)i]) << "parameter " << i + 1;
	}
}

// A caller that checks several names with one error variable must not leak
// the message of the one before.
TEST(key, tvk_check_hostname_replaces_the_held_message)
{
	const char *names[] = {"", "host:1", NULL};
	std::string too_long(129, 'h');
	// The first call already finds an allocated message to replace, as it would after an earlier
	// check.
	char *error = tvk_strdup(NULL, "held");

	// The long name comes last, so its message is the one still held after the loop.
	names[2] = too_long.c_str();

	for (const char *name : names)
	{
		// the heap in use stays flat while each call replaces the message
		// (a leak would take at least 32 kB; the margin is for the allocator's
		// caches)
		size_t before = mallinfo2().uordblks;

		for (int i = 0; i < 1000; i++)
			ASSERT_EQ(FAIL, tvk_check_hostname(name, &error));

		EXPECT_GT(before + 4096, mallinfo2().uordblks) << name;
	}

	EXPECT_STREQ("name is too long (max 128 characters)", error);
	tvk_free(error);
}

} // namespace
