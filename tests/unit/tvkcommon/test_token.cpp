// User macros, tokens, function calls and constants, and the rewriting of
// key parameters through a callback that records what it is offered.
#include "tvktest.h"

#include <string>
#include <vector>

namespace
{

// Takes over a heap string the library returned: copies it and frees it, so each result may be
// passed in once. A null pointer becomes the text "(null)", which lets the tables tell "no value"
// from an empty string.
std::string take(char *s)
{
	std::string out = (NULL != s ? s : "(null)");

	tvk_free(s);

	return out;
}

// Both ends of a tvk_strloc_t are inclusive, hence the + 1. A location of {0, 0} therefore yields
// one character, not an empty string.
std::string at(const std::string &text, const tvk_strloc_t &loc)
{
	return text.substr(loc.l, loc.r - loc.l + 1);
}

} // namespace

TEST(Token, UserMacroParse)
{
	const struct
	{
		const char *macro;
		int ret;
		// Index of the closing brace: "{$MACRO}" has 8 characters, so 7. Text after the brace does
		// not count, as the row ending in " tail" shows.
		int macro_r;
		// The name comes back without its context but with the brace closed again, so "{$A:ctx}"
		// would give "{$A}". A null context means there was no colon; "{$A:}" has an empty one.
		const char *name, *context; // context unquoted, null without one
		unsigned char op;
	} cases[] = {
			{"{$MACRO}", SUCCEED, 7, "{$MACRO}", NULL, 0},
			{"{$MACRO:\"a\\\"b\"}", SUCCEED, 14, "{$MACRO}", "a\"b", 0},
			{"{$MACRO:regex:^x}", SUCCEED, 16, "{$MACRO}", "^x", TVK_CONDITION_OPERATOR_REGEXP},
			{"{$MACRO:  regex:  \"^x}\"  } tail", SUCCEED, 25, "{$MACRO}", "^x}", TVK_CONDITION_OPERATOR_REGEXP},
			{"{$A.B_1:ctx}", SUCCEED, 11, "{$A.B_1}", "ctx", 0},
			{"{$A:}", SUCCEED, 4, "{$A}", "", 0},
			{"{$A: x y}", SUCCEED, 8, "{$A}", "x y", 0},
			{"{$A:\"\"}", SUCCEED, 6, "{$A}", "", 0},
			{"{$}", FAIL, 0, NULL, NULL, 0},
			{"{$a}", FAIL, 0, NULL, NULL, 0},
			{"{$A", FAIL, 0, NULL, NULL, 0},
			{"{$A:ctx", FAIL, 0, NULL, NULL, 0},
			{"{$A:\"ctx}", FAIL, 0, NULL, NULL, 0},
			{"{$A:\"ctx\"x}", FAIL, 0, NULL, NULL, 0},
			{"{$A B}", FAIL, 0, NULL, NULL, 0},
			{"{A}", FAIL, 0, NULL, NULL, 0},
	};

	for (const auto &c : cases)
	{
		int macro_r = -1, context_l = -1, context_r = -1, length = -1;
		// One op serves both calls, so the check below sees what the second call left there. 99
		// matches no row, which shows up an operator that was never written.
		unsigned char op = 99;
		char *name = NULL, *context = NULL;

		ASSERT_EQ(c.ret, tvk_user_macro_parse(c.macro, &macro_r, &context_l, &context_r, &op)) << c.macro;
		ASSERT_EQ(c.ret, tvk_user_macro_parse_dyn(c.macro, &name, &context, &length, &op)) << c.macro;

		// FAIL rows hold a null name, and comparing a null pointer with a std::string is
		// undefined. The outputs are looked at only past this point.
		if (SUCCEED != c.ret)
			continue;

		EXPECT_EQ(c.macro_r, macro_r) << c.macro;
		// The dynamic variant reports a count of characters rather than an index: for the " tail"
		// row the brace is at 25 and the length is 26.
		EXPECT_EQ(c.macro_r + 1, length) << c.macro;
		EXPECT_EQ(c.op, op) << c.macro;
		EXPECT_EQ(c.name, take(name)) << c.macro;
		EXPECT_EQ(NULL != c.context ? c.context : "(null)", take(context)) << c.macro;
	}
}

// Without force, quotes are added only where the bare text would be misread: a leading space, a
// leading quote or a '}' inside. A quote further in, as in a"b, stays bare. Inside added quotes
// each '"' gets a backslash.
TEST(Token, UserMacroContextQuoting)
{
	const struct
	{
		const char *context;
		int force;
		const char *quoted;
	} cases[] = {
			{"plain", 0, "plain"},
			{"plain", 1, "\"plain\""},
			{" lead", 0, "\" lead\""},
			{"\"q\"", 0, "\"\\\"q\\\"\""},
			{"a}b", 0, "\"a}b\""},
			{"a\"b", 0, "a\"b"},
			{"", 1, "\"\""},
	};

	for (const auto &c : cases)
	{
		std::string quoted = take(tvk_user_macro_quote_context_dyn(c.context, c.force));

		// Unquoting has to accept bare text too, since several rows come through the quoting
		// unchanged.
		EXPECT_EQ(c.quoted, quoted) << c.context;
		// and back
		EXPECT_EQ(c.context, take(tvk_user_macro_unquote_context_dyn(quoted.c_str(), (int)quoted.size())));
	}
}

namespace
{

// every token of text: "<type>:<text of the token>"
std::vector<std::string> tokens(const std::string &text, tvk_token_search_t search)
{
	std::vector<std::string> out;
	tvk_token_t token;

	// The search resumes one past the last character of the token found, so a macro nested in a
	// reported token is not listed again. After a token that ends the text, pos is the index of
	// the terminating null, where the search must simply fail.
	for (int pos = 0; SUCCEED == tvk_token_find(text.c_str(), pos, &token, search); pos = (int)token.loc.r + 1)
		out.push_back(std::to_string(token.type) + ":" + at(text, token.loc));

	return out;
}

} // namespace

TEST(Token, FindsTokensInOrder)
{
	// The trailing $1 is reported only by the search that asks for references; the basic one
	// passes over it.
	const std::string text = "{HOST.NAME} {#IFNAME} {$A} {123} $1";

	// The expected strings hold the numeric token types, each kind having its own power of two.
	// Renumbering the constants breaks these rows even if the parser still works.
	EXPECT_EQ((std::vector<std::string>{"2:{HOST.NAME}", "4:{#IFNAME}", "8:{$A}", "1:{123}"}),
			tokens(text, TVK_TOKEN_SEARCH_BASIC));
	EXPECT_EQ((std::vector<std::string>{"2:{HOST.NAME}", "4:{#IFNAME}", "8:{$A}", "1:{123}", "64:$1"}),
			tokens(text, TVK_TOKEN_SEARCH_REFERENCES));

	// A function macro is reported whole, with its inner macro inside it. If its function part is
	// malformed, the search falls back to the inner macro: "{{A}.f}" gives "{A}". A '}' in a
	// quoted context does not end the macro, and {1A} is a plain macro because only all-digit
	// names are object ids.
	const struct
	{
		const char *text;
		std::vector<std::string> tokens;
	} cases[] = {
			{"{{HOST.NAME}.regsub(\"a,b\", \\1)}", {"16:{{HOST.NAME}.regsub(\"a,b\", \\1)}"}},
			{"{{#IF}.iregsub(x) }", {"128:{{#IF}.iregsub(x) }"}},
			{"{host:system.cpu.load[all,avg1].last()}", {"32:{host:system.cpu.load[all,avg1].last()}"}},
			{"{my host:vfs.fs.size.min(5m, \"x\")  }", {"32:{my host:vfs.fs.size.min(5m, \"x\")  }"}},
			{"{ITEM.\"quoted \\\" name\".VALUE}", {"2:{ITEM.\"quoted \\\" name\".VALUE}"}},
			{"$0 $9 {1A}", {"64:$9", "2:{1A}"}},
			// a '{' that starts no token is passed over
			{"{ {{ {} {$} {#} {a} {A:b} {h:k.f(}} {$B}", {"8:{$B}"}},
			// the inner macro of a broken function macro is one
			{"{{A}} {{A}.f} {{A}.F()}", {"2:{A}", "2:{A}", "2:{A}"}},
			{"{{{A}", {"2:{A}"}},
			{"{", {}},
			{"", {}},
			{"{$A:\"}\"}{#B}", {"8:{$A:\"}\"}", "4:{#B}"}},
	};

	// The search mode is picked from the text itself: a row is searched for references only if it
	// starts with "$0". A new reference row has to start that way too, or it runs in the basic
	// mode.
	for (const auto &c : cases)
	{
		std::vector<std::string> expected = c.tokens;

		// references are found only where searched for
		if (0 == strncmp(c.text, "$0", 2))
			EXPECT_EQ(c.tokens, tokens(c.text, TVK_TOKEN_SEARCH_REFERENCES)) << c.text;
		else
			EXPECT_EQ(c.tokens, tokens(c.text, TVK_TOKEN_SEARCH_BASIC)) << c.text;
	}
}

// All part locations count from the start of the searched text, not from the token. Several texts
// therefore have characters before the token, so that a wrong base would show.
TEST(Token, TokenParts)
{
	tvk_token_t t;
	std::string text = "x{$M:\"c\"}";

	ASSERT_EQ(SUCCEED, tvk_token_find(text.c_str(), 0, &t, TVK_TOKEN_SEARCH_BASIC));
	// The name leaves out the "{$" prefix, while the context is the raw source text, quotes
	// included.
	EXPECT_EQ("M", at(text, t.data.user_macro.name));
	EXPECT_EQ("\"c\"", at(text, t.data.user_macro.context));

	text = "{$M}";
	ASSERT_EQ(SUCCEED, tvk_token_find(text.c_str(), 0, &t, TVK_TOKEN_SEARCH_BASIC));
	// A missing context is marked by l and r both zero. No real context can sit there, because the
	// "{$" and the name come first. Passing such a location to at() would give one character, so
	// the numbers are compared instead.
	EXPECT_EQ(0u, t.data.user_macro.context.l);
	EXPECT_EQ(0u, t.data.user_macro.context.r);

	text = "= {{#IFNAME}.regsub(\"(.*)\", \\1)}";
	ASSERT_EQ(SUCCEED, tvk_token_find(text.c_str(), 0, &t, TVK_TOKEN_SEARCH_BASIC));
	EXPECT_EQ(TVK_TOKEN_LLD_FUNC_MACRO, t.type);
	// The inner macro keeps its braces, the function runs from its name to its closing
	// parenthesis, and func_param covers both parentheses. The outer closing brace belongs to none
	// of them.
	EXPECT_EQ("{#IFNAME}", at(text, t.data.lld_func_macro.macro));
	EXPECT_EQ("regsub(\"(.*)\", \\1)", at(text, t.data.lld_func_macro.func));
	EXPECT_EQ("(\"(.*)\", \\1)", at(text, t.data.lld_func_macro.func_param));

	text = "{web 1:net.if.in[eth0].avg(1h)}";
	ASSERT_EQ(SUCCEED, tvk_token_find(text.c_str(), 0, &t, TVK_TOKEN_SEARCH_BASIC));
	// The host ends at the first colon. The key may contain dots itself, so it is the last dot
	// before the function name that separates the two: "agent.ping.nodata(5m)" splits into
	// agent.ping and nodata(5m).
	EXPECT_EQ("web 1", at(text, t.data.simple_macro.host));
	EXPECT_EQ("net.if.in[eth0]", at(text, t.data.simple_macro.key));
	EXPECT_EQ("avg(1h)", at(text, t.data.simple_macro.func));
	EXPECT_EQ("(1h)", at(text, t.data.simple_macro.func_param));

	text = "{h:agent.ping.nodata(5m)}";
	ASSERT_EQ(SUCCEED, tvk_token_find(text.c_str(), 0, &t, TVK_TOKEN_SEARCH_BASIC));
	EXPECT_EQ("agent.ping", at(text, t.data.simple_macro.key));
	EXPECT_EQ("nodata(5m)", at(text, t.data.simple_macro.func));

	text = "{#IF} {4711} {A.B}";
	ASSERT_EQ(SUCCEED, tvk_token_find(text.c_str(), 0, &t, TVK_TOKEN_SEARCH_BASIC));
	EXPECT_EQ("#IF", at(text, t.data.lld_macro.name));
	// Position 5 is the space after "{#IF}" and 12 the space after "{4711}", so each search starts
	// between two tokens and must move forward to the next.
	ASSERT_EQ(SUCCEED, tvk_token_find(text.c_str(), 5, &t, TVK_TOKEN_SEARCH_BASIC));
	EXPECT_EQ("4711", at(text, t.data.objectid.name));
	ASSERT_EQ(SUCCEED, tvk_token_find(text.c_str(), 12, &t, TVK_TOKEN_SEARCH_BASIC));
	EXPECT_EQ("A.B", at(text, t.data.macro.name));

	const struct
	{
		const char *name;
		int ret;
		size_t length;
	} names[] = {
			{"A.B}", SUCCEED, 3},
			{"A.\"x y\".B}", SUCCEED, 9},
			{"\"a\\\\b\\\"c\"}", SUCCEED, 9},
			{"\"a\\nb\"}", FAIL, 0},
			{"\"open}", FAIL, 0},
			{"a}", FAIL, 0},
			{"A\"x\"}", SUCCEED, 1},
	};

	for (const auto &n : names)
	{
		size_t length = 0;

		EXPECT_EQ(n.ret, tvk_token_parse_macro_name(n.name, &length)) << n.name;
		// The length is compared for failures as well, so a failing call must not leave a partial
		// count behind.
		EXPECT_EQ(n.length, length) << n.name;
	}
}

TEST(Token, FunctionValidateAndFind)
{
	char error[256];
	size_t l = 0, r = 0, pos = 0;

	// l and r are the indexes of the two parentheses: in "last(/h/k,#1)" the '(' is at 4 and the
	// ')' at 12. The rest of the expression is ignored.
	ASSERT_EQ(SUCCEED, tvk_function_validate("last(/h/k,#1) > 0", &l, &r, error, sizeof(error)));
	EXPECT_EQ(4u, l);
	EXPECT_EQ(12u, r);

	// Without a usable name before '(' the message quotes the whole expression. With one, it names
	// the function and quotes the text from the point where parsing stopped, which is empty when
	// the text ran out first.
	const struct
	{
		const char *expr;
		const char *error;
	} bad[] = {
			{"last", "Incorrect function expression: last"},
			{"(x)", "Incorrect function expression: (x)"},
			{"Last(x)", "Incorrect function expression: Last(x)"},
			{"last(\"x)", "Incorrect function 'last' expression. Check expression part starting from: "},
			{"last(\"x\"y)", "Incorrect function 'last' expression. Check expression part starting from: y)"},
			{"last(x", "Incorrect function 'last' expression. Check expression part starting from: "},
	};

	for (const auto &b : bad)
	{
		EXPECT_EQ(FAIL, tvk_function_validate(b.expr, &l, &r, error, sizeof(error))) << b.expr;
		EXPECT_STREQ(b.error, error) << b.expr;
	}

	// The search has to step over strings, macros, suffixed numbers and operators, any of which
	// may contain something like a call. In the second row "min(x)", f(1) and regsub(a, b) are
	// skipped and max at 59 is found. Its ')' is at 70, not at the quoted one in 68.
	const struct
	{
		const char *expr;
		int ret;
		size_t func_pos, par_l, par_r;
		const char *error;
	} finds[] = {
			{"last(/h/k)", SUCCEED, 0, 4, 9, ""},
			{"\"min(x)\" = {$A:\"f(1)\"} and not 5m > {{#M}.regsub(a, b)} or max(1, \"a)\")", SUCCEED, 59, 62, 70,
					""},
			{"1.5e3s+2h<count(x)", SUCCEED, 10, 15, 17, ""},
			// an operator before '(' is no function
			{"(and(x))", FAIL, 0, 0, 0, "Incorrect function expression: x))"},
			{"(nodata(x))", SUCCEED, 1, 7, 9, ""},
			{"5 + 6", FAIL, 0, 0, 0, ""},
			{"", FAIL, 0, 0, 0, ""},
			{"5 + abc", FAIL, 0, 0, 0, "Incorrect function expression: abc"},
			{"1 and", FAIL, 0, 0, 0, "Incorrect function expression: and"},
			{"\"open", FAIL, 0, 0, 0, "Incorrect function expression: \"open"},
	};

	for (const auto &f : finds)
	{
		// pos is both the starting point and the result, so it has to go back to zero for each
		// row.
		l = r = pos = 0;
		ASSERT_EQ(f.ret, tvk_function_find(f.expr, &pos, &l, &r, error, sizeof(error))) << f.expr;
		// The buffer still holds the message of an earlier row, so an expected "" means the call
		// cleared it. That empty text is also what separates "no function here" (5 + 6) from a
		// syntax error (5 + abc), as both return FAIL.
		EXPECT_STREQ(f.error, error) << f.expr;

		if (SUCCEED == f.ret)
		{
			EXPECT_EQ(f.func_pos, pos) << f.expr;
			EXPECT_EQ(f.par_l, l) << f.expr;
			EXPECT_EQ(f.par_r, r) << f.expr;
		}
	}
}

TEST(Token, FunctionParameters)
{
	// The text starts just after the opening parenthesis. Spaces before a parameter are dropped;
	// those after it are kept for an unquoted one ("a ") but not after a closing quote.
	const char *params = " a , \"b,\\\"c\" , ,d)";
	const char *values[] = {"a ", "b,\"c", "", "d"};

	for (int n = 1; n <= 4; n++)
		EXPECT_EQ(values[n - 1], take(tvk_function_get_param_dyn(params, n))) << n;

	// Parameters count from 1. Asking past the last one, or for number 0, gives null, whereas an
	// empty list still has one empty parameter.
	EXPECT_EQ("(null)", take(tvk_function_get_param_dyn(params, 5)));
	EXPECT_EQ("(null)", take(tvk_function_get_param_dyn(params, 0)));
	EXPECT_EQ("", take(tvk_function_get_param_dyn(")", 1)));

	size_t param_pos, length, sep_pos;

	// The position skips the leading spaces, the length includes the quotes, and the separator is
	// found past the spaces that follow: 2, 3 and 7 here. For the unquoted "x y " below, the
	// trailing space is part of the length, giving 4.
	tvk_function_param_parse("  \"x\"  ,y", &param_pos, &length, &sep_pos);
	EXPECT_EQ(2u, param_pos);
	EXPECT_EQ(3u, length);
	EXPECT_EQ(7u, sep_pos);

	tvk_function_param_parse(" x y )", &param_pos, &length, &sep_pos);
	EXPECT_EQ(1u, param_pos);
	EXPECT_EQ(4u, length);
	EXPECT_EQ(5u, sep_pos);

	size_t len;

	// On success the result is the index of the matching ')', 13 in the second text, where the ')'
	// inside the quotes is skipped. On failure it is the index of the offending character, the b
	// at 5.
	EXPECT_EQ(SUCCEED, tvk_function_validate_parameters("()", &len));
	EXPECT_EQ(1u, len);
	EXPECT_EQ(SUCCEED, tvk_function_validate_parameters("(a, \"b\\\")\" ,c) tail", &len));
	EXPECT_EQ(13u, len);
	EXPECT_EQ(FAIL, tvk_function_validate_parameters("(\"a\" b)", &len));
	EXPECT_EQ(5u, len);

	// Quotes are added for a comma, a ')', a leading space or a leading quote. A value ending in a
	// backslash cannot be quoted, because the backslash would escape the closing quote. The call
	// then fails and leaves the value as it was.
	const struct
	{
		const char *param;
		int forced, ret;
		const char *quoted;
	} quotes[] = {
			{"abc", 0, SUCCEED, "abc"},
			{"abc", 1, SUCCEED, "\"abc\""},
			{"a,b", 0, SUCCEED, "\"a,b\""},
			{"a)b", 0, SUCCEED, "\"a)b\""},
			{" a", 0, SUCCEED, "\" a\""},
			{"\"a\"", 0, SUCCEED, "\"\\\"a\\\"\""},
			{"a\"b", 0, SUCCEED, "a\"b"},
			{"a\\", 0, SUCCEED, "a\\"},
			{"a,\\", 0, FAIL, "a,\\"},
			{"a\\", 1, FAIL, "a\\"},
	};

	for (const auto &q : quotes)
	{
		// The call gets the address of the pointer and may put a longer string there, so it needs
		// a heap copy and p must be the pointer freed at the end.
		char *p = tvk_strdup(NULL, q.param);
		int quoted = -1;

		EXPECT_EQ(q.ret, tvk_function_param_quote(&p, q.forced)) << q.param;
		EXPECT_STREQ(q.quoted, p) << q.param;

		// the quoted form reads back
		EXPECT_EQ(q.param, take(tvk_function_param_unquote_dyn(p, strlen(p), &quoted))) << q.param;
		// The flag must follow the first character of the stored form, also for the rows where
		// quoting failed and the text stayed bare.
		EXPECT_EQ('"' == *p ? 1 : 0, quoted);
		tvk_free(p);
	}
}

TEST(Token, Constants)
{
	// The '-' in "> -5m" follows an operator and is a sign, but in "5-3" it subtracts, so the
	// constants are 5 and 3. The item path in last(), the object id {123} and the identifier x12
	// are not constants, while a user macro is.
	const std::string expr = "last(/h/k) > -5m and {$A:\"x\"} = \"a\\\"b\\\\\" or 5-3 + {123} * 1e3K - x12";
	std::vector<std::string> found, values;
	tvk_strloc_t loc;

	// After the 5 of "5-3" the search restarts right on the '-', which must not be taken as the
	// sign of 3.
	for (size_t pos = 0; SUCCEED == tvk_expression_next_constant(expr.c_str(), pos, &loc); pos = loc.r + 1)
	{
		found.push_back(at(expr, loc));
		// Extracting removes the quotes and backslashes of a string constant only. The quoted
		// context inside the user macro stays as written.
		values.push_back(take(tvk_expression_extract_constant(expr.c_str(), &loc)));
	}

	EXPECT_EQ((std::vector<std::string>{"-5m", "{$A:\"x\"}", "\"a\\\"b\\\\\"", "5", "3", "1e3K"}), found);
	EXPECT_EQ((std::vector<std::string>{"-5m", "{$A:\"x\"}", "a\"b\\", "5", "3", "1e3K"}), values);

	// A bad escape, an unclosed string and a text without constants all give the same FAIL, so the
	// result alone does not tell a malformed expression from a finished one.
	EXPECT_EQ(FAIL, tvk_expression_next_constant("\"a\\nb\"", 0, &loc));
	EXPECT_EQ(FAIL, tvk_expression_next_constant("\"open", 0, &loc));
	EXPECT_EQ(FAIL, tvk_expression_next_constant("abc and {HOST.NAME}", 0, &loc));

	// The length covers the number and one known suffix letter: 2 for "5m", but 1 for "5x", where
	// the x is left to the caller. An exponent needs digits, so "1e" fails.
	const struct
	{
		const char *number;
		int ret, len;
	} numbers[] = {{"5", SUCCEED, 1}, {"5m", SUCCEED, 2}, {"1.5K+", SUCCEED, 4}, {"2e3w", SUCCEED, 4},
			{"5x", SUCCEED, 1}, {"m", FAIL, 0}, {".", FAIL, 0}, {"1e", FAIL, 0}};

	for (const auto &n : numbers)
	{
		int len = 0;

		EXPECT_EQ(n.ret, tvk_suffixed_number_parse(n.number, &len)) << n.number;

		if (SUCCEED == n.ret)
		{
			EXPECT_EQ(n.len, len) << n.number;
		}
	}
}

namespace
{

// One call of the callback, kept so that a whole walk can be compared in order.
struct offer
{
	std::string data;
	// Level 0 is the key name (num 0), 1 a parameter and 2 an element of an array. Numbers start
	// at 1 on each level, and quoted tells whether the source text had quotes.
	int level, num, quoted;

	bool operator==(const offer &o) const
	{
		return data == o.data && level == o.level && num == o.num && quoted == o.quoted;
	}
};

// GoogleTest finds this by argument lookup, so it has to stay in the namespace of offer. Without
// it a failed comparison would print raw bytes.
void PrintTo(const offer &o, std::ostream *os)
{
	*os << "{" << o.data << "," << o.level << "," << o.num << "," << o.quoted << "}";
}

struct recorder
{
	std::vector<offer> offers;
	// A separate switch is needed because an empty replace_from is a real search value: the
	// "key[]" row replaces an empty parameter.
	bool replace = false;
	std::string replace_from, replace_to; // replace a value
	// Counts offers from zero. The default matches none, as the index compared with it is at least
	// 0.
	int stop_at = -1; // the offer whose result is FAIL
};

// Notes every offer first, then sets *param only on a match; leaving it alone keeps the original
// text. The offer that makes it fail is therefore recorded as well.
int record(const char *data, int key_type, int level, int num, int quoted, void *cb_data, char **param)
{
	recorder *r = static_cast<recorder *>(cb_data);

	(void)key_type;
	// The value arrives without quotes and backslashes, so replace_from is compared with the plain
	// text.
	r->offers.push_back({data, level, num, quoted});

	if (r->replace && r->replace_from == data)
		*param = tvk_strdup(NULL, r->replace_to.c_str());

	return (int)r->offers.size() - 1 == r->stop_at ? FAIL : SUCCEED;
}

} // namespace

TEST(Token, ReplaceKeyParamsOffersEveryParameter)
{
	recorder r;
	char error[128] = "";
	char *key = tvk_strdup(NULL, "key[a, \"b,\\\"c\" ,[x, \"y\" ,],, z ]");

	ASSERT_EQ(SUCCEED, replace_key_params_dyn(&key, TVK_KEY_TYPE_ITEM, record, &r, error, sizeof(error))) << error;
	// The array takes number 3 on level 1 without being offered itself; its elements are counted
	// from 1 on level 2. The empty parameter after it is therefore number 4. Empty elements are
	// offered like any others.
	EXPECT_EQ((std::vector<offer>{{"key", 0, 0, 0}, {"a", 1, 1, 0}, {"b,\"c", 1, 2, 1}, {"x", 2, 1, 0},
					  {"y", 2, 2, 1}, {"", 2, 3, 0}, {"", 1, 4, 0}, {"z ", 1, 5, 0}}),
			r.offers);
	// With nothing replaced the key must come back byte for byte, including the odd spacing around
	// quotes and commas.
	EXPECT_STREQ("key[a, \"b,\\\"c\" ,[x, \"y\" ,],, z ]", key);
	tvk_free(key);

	// replacements are spliced in, quoted where the grammar needs it
	const struct
	{
		// A space inside a value needs no quotes, but a comma or ']' does. A parameter that was
		// quoted stays so, with inner quotes escaped. The key name can be replaced like a
		// parameter.
		const char *key, *from, *to, *result;
	} replaced[] = {
			{"key[a,b]", "a", "long value", "key[long value,b]"},
			{"key[a,b]", "a", "x,y", "key[\"x,y\",b]"},
			{"key[a,b]", "b", "]", "key[a,\"]\"]"},
			{"key[\"a\",b]", "a", "q\"q", "key[\"q\\\"q\",b]"},
			{"key[[a],b]", "a", "", "key[[],b]"},
			{"key[a,b]", "key", "other.key", "other.key[a,b]"},
			{"key", "key", "k2", "k2"},
			{"key[]", "", "v", "key[v]"},
	};

	for (const auto &c : replaced)
	{
		recorder rr;

		rr.replace = true;
		rr.replace_from = c.from;
		rr.replace_to = c.to;
		// The key has to be on the heap, since the result may be longer than the original and the
		// call can change the pointer.
		key = tvk_strdup(NULL, c.key);
		EXPECT_EQ(SUCCEED, replace_key_params_dyn(&key, TVK_KEY_TYPE_ITEM, record, &rr, error, sizeof(error)))
				<< c.key << " " << error;
		EXPECT_STREQ(c.result, key) << c.key;
		tvk_free(key);
	}

	// the walk stops at a failing callback
	recorder stop;

	// Offers 0, 1 and 2 are the key name, a and b. The third one fails, so c is never offered and
	// three are recorded.
	stop.stop_at = 2;
	key = tvk_strdup(NULL, "key[a,b,c]");
	EXPECT_EQ(FAIL, replace_key_params_dyn(&key, TVK_KEY_TYPE_ITEM, record, &stop, error, sizeof(error)));
	EXPECT_EQ(3u, stop.offers.size());
	tvk_free(key);
}

// Positions count from zero and point at the first character that cannot be accepted. In
// "key[[a,[b]]]" that is the second inner '[' at 7, as arrays do not nest. For an unclosed bracket
// or quote it is the end of the text, so 5 for "key[a".
TEST(Token, ReplaceKeyParamsPositionErrors)
{
	const struct
	{
		const char *key;
		int type;
		const char *error;
	} cases[] = {
			{"key[[a,[b]]]", TVK_KEY_TYPE_ITEM, "Invalid item key at position 7"},
			{"key[a]b", TVK_KEY_TYPE_ITEM, "Invalid item key at position 6"},
			{"key[a", TVK_KEY_TYPE_ITEM, "Invalid item key at position 5"},
			{"key[\"a]", TVK_KEY_TYPE_ITEM, "Invalid item key at position 7"},
			{"key[\"a\"b]", TVK_KEY_TYPE_ITEM, "Invalid item key at position 7"},
			{"key[[a]b]", TVK_KEY_TYPE_ITEM, "Invalid item key at position 7"},
			{"[a]", TVK_KEY_TYPE_ITEM, "Invalid item key at position 0"},
			{"key a", TVK_KEY_TYPE_ITEM, "Invalid item key at position 3"},
			{"ifDescr[a]x", TVK_KEY_TYPE_OID, "Invalid SNMP OID at position 10"},
	};

	for (const auto &c : cases)
	{
		recorder r;
		char error[128] = "";
		char *key = tvk_strdup(NULL, c.key);

		EXPECT_EQ(FAIL, replace_key_params_dyn(&key, c.type, record, &r, error, sizeof(error))) << c.key;
		EXPECT_STREQ(c.error, error) << c.key;
		EXPECT_STREQ(c.key, key);
		tvk_free(key);
	}

	// an OID's name takes macros whole, brackets and all
	recorder r;
	char error[128] = "";
	char *oid = tvk_strdup(NULL, "IF-MIB::ifDescr.{$IDX:\"[x]\"}.{{#A}.regsub(\"[0-9]\", \\1)}[p]");

	ASSERT_EQ(SUCCEED, replace_key_params_dyn(&oid, TVK_KEY_TYPE_OID, record, &r, error, sizeof(error))) << error;
	// The brackets in the macro context and in the regsub pattern do not start the parameter list;
	// only the final [p] does. The name is offered once, as a single value at level 0.
	EXPECT_EQ((std::vector<offer>{
					  {"IF-MIB::ifDescr.{$IDX:\"[x]\"}.{{#A}.regsub(\"[0-9]\", \\1)}", 0, 0, 0}, {"p", 1, 1, 0}}),
			r.offers);
	tvk_free(oid);
}

TEST(Token, KeysAndLists)
{
	char buf[16];

	// This function returns 0 for success and 1 for failure, not SUCCEED and FAIL. The value is
	// copied out without its quotes.
	EXPECT_EQ(0, get_key_param("key[a,\"b\",c]", 2, buf, sizeof(buf)));
	EXPECT_STREQ("b", buf);
	EXPECT_EQ(1, get_key_param("key", 1, buf, sizeof(buf)));
	EXPECT_EQ(1, get_key_param("key[a", 1, buf, sizeof(buf)));
	// An array counts as one parameter, so [b,c] does not add two.
	EXPECT_EQ(3, num_key_param("key[a,[b,c],d]"));
	EXPECT_EQ(0, num_key_param("key"));
	EXPECT_EQ(0, num_key_param("key]["));

	// One comma goes with the removed parameter: the following one, or the preceding one for the
	// last parameter. Numbers start at 1, and a number past the end changes nothing.
	const struct
	{
		const char *list;
		int num;
		const char *result;
	} removes[] = {
			{"a,\"b,c\",d", 2, "a,d"},
			{"a,\"b,c\",d", 1, "\"b,c\",d"},
			{"a,\"b,c\",d", 3, "a,\"b,c\""},
			{"a,\"b,c\",d", 4, "a,\"b,c\",d"},
			{"a", 1, ""},
			{"a,\"x\\\",y\",b", 2, "a,b"},
			{",,", 2, ","},
	};

	for (const auto &c : removes)
	{
		std::string list = c.list;

		remove_param(&list[0], c.num);
		// The text is shortened in place while the std::string keeps its old size, so the
		// comparison has to stop at the null character.
		EXPECT_STREQ(c.result, list.c_str()) << c.list << " " << c.num;
	}

	// Only a colon before the first bracket separates host and key; the one in [host:80] belongs
	// to the parameter. With nothing before the colon there is no host, and the key keeps the
	// colon.
	const struct
	{
		const char *exp, *host, *key;
	} splits[] = {
			{"my host:key[a:b]", "my host", "key[a:b]"},
			{"net.tcp.port[host:80]", "(null)", "net.tcp.port[host:80]"},
			{":key", "(null)", ":key"},
			{"key", "(null)", "key"},
	};

	for (const auto &c : splits)
	{
		char *host = NULL, *key = NULL;

		parse_host_key(c.exp, &host, &key);
		EXPECT_EQ(c.host, take(host)) << c.exp;
		EXPECT_EQ(c.key, take(key)) << c.exp;
	}

	// Only the part before the '[' is compared, and it has to match in full: key is not key2.
	EXPECT_EQ(SUCCEED, cmp_key_id("key[a]", "key[b,c]"));
	EXPECT_EQ(SUCCEED, cmp_key_id("key", "key[b]"));
	EXPECT_EQ(FAIL, cmp_key_id("key", "key2"));
	EXPECT_EQ(FAIL, cmp_key_id("key2[a]", "key[a]"));

	// An item matches as a whole, so "b" is not found in "bc". The empty string matches the empty
	// item between two separators.
	EXPECT_EQ(SUCCEED, str_in_list("a,bc,d", "bc", ','));
	EXPECT_EQ(FAIL, str_in_list("a,bc,d", "b", ','));
	EXPECT_EQ(SUCCEED, str_in_list("a,,d", "", ','));
	EXPECT_EQ(SUCCEED, str_in_list("x;y", "y", ';'));

	// The macro must fill the whole string; even one space after it fails.
	EXPECT_EQ(SUCCEED, is_discovery_macro("{#NAME}"));
	EXPECT_EQ(FAIL, is_discovery_macro("{#NAME} "));
	EXPECT_EQ(FAIL, is_discovery_macro("{#}"));
	EXPECT_EQ(FAIL, is_discovery_macro("{#name}"));
	EXPECT_EQ(FAIL, is_discovery_macro("{NAME}"));

	for (const char *f : {"nodata", "date", "dayofmonth", "dayofweek", "time", "now"})
		EXPECT_EQ(SUCCEED, is_time_function(f)) << f;

	EXPECT_EQ(FAIL, is_time_function("last"));
	EXPECT_EQ(FAIL, is_time_function("no"));

	// Nothing can be escaped inside shell single quotes, so each quote becomes '\'': close, an
	// escaped quote, open again.
	EXPECT_EQ("'\\''a'\\''b", take(tvk_dyn_escape_shell_single_quote("'a'b")));
}

TEST(Token, ConditionsAndNaturalOrder)
{
	// Regular expressions are not handled here: that operator gives FAIL even for equal strings,
	// as does the value 4.
	const struct
	{
		const char *value, *pattern;
		unsigned char op;
		int ret;
	} conditions[] = {
			{"abc", "b", TVK_CONDITION_OPERATOR_LIKE, SUCCEED},
			{"abc", "x", TVK_CONDITION_OPERATOR_LIKE, FAIL},
			{"abc", "x", TVK_CONDITION_OPERATOR_NOT_LIKE, SUCCEED},
			{"abc", "b", TVK_CONDITION_OPERATOR_NOT_LIKE, FAIL},
			{"abc", "abc", TVK_CONDITION_OPERATOR_EQUAL, SUCCEED},
			{"abc", "ab", TVK_CONDITION_OPERATOR_EQUAL, FAIL},
			{"abc", "ab", TVK_CONDITION_OPERATOR_NOT_EQUAL, SUCCEED},
			{"abc", "abc", TVK_CONDITION_OPERATOR_NOT_EQUAL, FAIL},
			{"abc", "abc", 4, FAIL},
			{"abc", "abc", TVK_CONDITION_OPERATOR_REGEXP, FAIL},
	};

	for (const auto &c : conditions)
		EXPECT_EQ(c.ret, tvk_strmatch_condition(c.value, c.pattern, c.op)) << c.pattern << " " << (int)c.op;

	// Runs of digits compare by value, so file2 sorts before file10, and leading zeros do not
	// count. The last row has numbers too long for a 64-bit integer, so they cannot be compared by
	// converting them.
	const struct
	{
		const char *s1, *s2;
		int sign;
	} orders[] = {
			{"file2", "file10", -1},
			{"file10", "file2", 1},
			{"file10", "file10", 0},
			{"file010", "file10", 0},
			{"a1b2", "a1b10", -1},
			{"abc", "abd", -1},
			{"abc", "ab", 1},
			{"", "", 0},
			{"9", "a", -1},
			{"x99999999999999999999999", "x100000000000000000000000", -1},
	};

	for (const auto &o : orders)
	{
		int result = tvk_strcmp_natural(o.s1, o.s2);

		// Only the sign of the result is part of the contract, so it is reduced to -1, 0 or 1
		// first.
		EXPECT_EQ(o.sign, (0 < result) - (0 > result)) << o.s1 << " " << o.s2;
	}
}
