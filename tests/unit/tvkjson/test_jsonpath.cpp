// JSONPath: compiled structure, query results and every message, filters
// (arithmetic on strings, division by zero, regular expressions), functions,
// sub-element opening, and random documents against a reference walker in
// Python.

#include "tvktest.h"

#include "tvkjsonpath.h"

#include <fstream>
#include <string>
#include <vector>

namespace
{

// Kept apart from the empty string because both occur: a path that finds null outputs "", a path
// that finds nothing leaves the output NULL.
const char *const NO_OUTPUT = "<none>";

struct QueryResult
{
	int ret;
	std::string text; // the output, NO_OUTPUT, or the error text on FAIL
};

// Works on any span, also one that was never validated, and folds the output, its absence or the
// error text into one string that the tables can compare.
QueryResult query_jp(const struct tvk_json_parse *jp, const char *path)
{
	char *output = NULL;
	QueryResult r;

	// Cleared first so that a message left by an earlier query cannot satisfy an expected error.
	tvk_set_json_strerror("%s", "");
	r.ret = tvk_jsonpath_query(jp, path, &output);

	if (SUCCEED != r.ret)
		r.text = tvk_json_strerror();
	else
		r.text = (NULL == output ? NO_OUTPUT : output);

	// A failed query must leave the output NULL, so a caller has nothing to free in that case.
	EXPECT_TRUE(SUCCEED == r.ret || NULL == output) << path;
	tvk_free(output);

	return r;
}

QueryResult query(const char *doc, const char *path)
{
	struct tvk_json_parse jp;

	// A document that does not parse is a mistake in the test itself, so it is reported as a
	// failure of its own, apart from the path's result.
	if (SUCCEED != tvk_json_open(doc, &jp))
	{
		ADD_FAILURE() << "invalid test document " << doc;
		return {FAIL, ""};
	}

	return query_jp(&jp, path);
}

// The meaning of text follows ret: the output or NO_OUTPUT with SUCCEED, the full error text with
// FAIL.
struct QueryCase
{
	const char *doc;
	const char *path;
	int ret;
	const char *text;
};

// Uses EXPECT so that one wrong row does not hide the rows after it; document and path are printed
// to identify the row.
void run_cases(const QueryCase *cases, size_t num)
{
	for (size_t i = 0; i < num; i++)
	{
		const QueryCase &c = cases[i];
		QueryResult r = query(c.doc, c.path);

		EXPECT_EQ(c.ret, r.ret) << c.doc << " " << c.path;
		EXPECT_EQ(c.text, r.text) << c.doc << " " << c.path;
	}
}

// A path is definite when it can lead to one element at most: each step is a single name or a
// single index, negative ones included. A list, slice, wildcard, filter or ".." makes it
// indefinite even if it happens to match once. Functions count as segments but do not change
// definiteness, so "$.a.min().max()" is three segments and definite.
TEST(JsonPathCompile, SegmentsAndDefiniteness)
{
	const struct
	{
		const char *path;
		int segments;
		int definite;
	} cases[] = {
			{"$.a.b", 2, 1},
			{"$['a']", 1, 1},
			{"$[0]", 1, 1},
			{"$[-1].x", 2, 1},
			{"$.a.length()", 2, 1},
			{"$.length()", 1, 1},
			{"$.a~", 2, 1},
			{"$..a", 1, 0},
			{"$.*", 1, 0},
			{"$[*]", 1, 0},
			{"$[ * ]", 1, 0},
			{"$[0:2]", 1, 0},
			{"$[:]", 1, 0},
			{"$[?(@.a == 1)]", 1, 0},
			{"$['a','b']", 1, 0},
			{"$[1,2]", 1, 0},
			{"$..[0]", 1, 0},
			{"$.a.min().max()", 3, 1},
			{"$.a.b.c.d.e", 5, 1},
	};

	for (const auto &c : cases)
	{
		tvk_jsonpath_t jp;

		ASSERT_EQ(SUCCEED, tvk_jsonpath_compile(c.path, &jp)) << c.path << ": " << tvk_json_strerror();
		EXPECT_EQ(c.segments, jp.segments_num) << c.path;
		EXPECT_EQ(c.definite, jp.definite) << c.path;
		tvk_jsonpath_clear(&jp);
		// Clearing also resets the pointer, so no dangling segment array stays behind in the
		// structure.
		EXPECT_EQ(nullptr, jp.segments);
	}
}

TEST(JsonPathCompile, SegmentContents)
{
	tvk_jsonpath_t jp;

	// One path with nine segments: the name list, the index list, three slices, the wildcard, b_2,
	// sum() and the "~".
	ASSERT_EQ(SUCCEED, tvk_jsonpath_compile("$..[ 'x', \"y\\\"z\" ][-2, 3][1:][:-1][:]..*.b_2.sum()~", &jp));
	// Stops here on a wrong count because the checks below index the segments up to s[8].
	ASSERT_EQ(9, jp.segments_num);
	// five segments fit the first four only after the array doubled
	EXPECT_EQ(16, jp.segments_alloc);

	const tvk_jsonpath_segment_t *s = jp.segments;

	EXPECT_EQ(TVK_JSONPATH_SEGMENT_MATCH_LIST, s[0].type);
	EXPECT_EQ(1, s[0].detached);
	EXPECT_EQ(TVK_JSONPATH_LIST_NAME, s[0].data.list.type);
	// List values are chained in the order written, and names are stored without quotes and
	// escapes, so "y\"z" is held as three characters.
	EXPECT_STREQ("x", s[0].data.list.values->data);
	EXPECT_STREQ("y\"z", s[0].data.list.values->next->data);
	EXPECT_EQ(nullptr, s[0].data.list.values->next->next);

	EXPECT_EQ(TVK_JSONPATH_LIST_INDEX, s[1].data.list.type);
	EXPECT_EQ(0, s[1].detached);
	int index;
	// An index is kept as the raw bytes of an int in the node's data, the same field that holds a
	// name's text; memcpy reads it without assuming alignment.
	memcpy(&index, s[1].data.list.values->data, sizeof(int));
	EXPECT_EQ(-2, index);
	memcpy(&index, s[1].data.list.values->next->data, sizeof(int));
	EXPECT_EQ(3, index);

	EXPECT_EQ(TVK_JSONPATH_SEGMENT_MATCH_RANGE, s[2].type);
	EXPECT_EQ(1, s[2].data.range.start);
	// The flags tell which bounds were written. With a flag missing, the bound must be taken from
	// the array, so "[:]" has none set.
	EXPECT_EQ((unsigned)TVK_JSONPATH_RANGE_START, s[2].data.range.flags);
	EXPECT_EQ(-1, s[3].data.range.end);
	EXPECT_EQ((unsigned)TVK_JSONPATH_RANGE_END, s[3].data.range.flags);
	EXPECT_EQ(0u, s[4].data.range.flags);

	EXPECT_EQ(TVK_JSONPATH_SEGMENT_MATCH_ALL, s[5].type);
	// The two dots are no segment of their own; they set detached on the segment that follows
	// them.
	EXPECT_EQ(1, s[5].detached);
	EXPECT_STREQ("b_2", s[6].data.list.values->data);
	EXPECT_EQ(TVK_JSONPATH_SEGMENT_FUNCTION, s[7].type);
	EXPECT_EQ(TVK_JSONPATH_FUNCTION_SUM, s[7].data.function.type);
	// The "~" is compiled as an ordinary function segment of the name type.
	EXPECT_EQ(TVK_JSONPATH_FUNCTION_NAME, s[8].data.function.type);
	EXPECT_EQ(0, jp.definite);

	tvk_jsonpath_clear(&jp);
}

// the tokens of a compiled filter in their order, by their texts
std::string postfix(const char *path)
{
	tvk_jsonpath_t jp;
	std::string out;
	// Indexed by the token type's number, so the order must follow the enum: inserting a token
	// type would shift the texts after it. The five empty entries at the front are for types that
	// are expected to carry their own text in data.
	static const char *const ops[] = {"", "", "", "", "", "(", ")", "+", "-", "*", "/", "==", "!=", ">", ">=", "<",
			"<=", "!", "&&", "||", "=~"};

	if (SUCCEED != tvk_jsonpath_compile(path, &jp))
		return std::string("error: ") + tvk_json_strerror();

	// Looks only at the first segment and reads it as an expression, so the path passed in must
	// start with a filter.
	const tvk_vector_ptr_t *tokens = &jp.segments[0].data.expression.tokens;

	for (int i = 0; i < tokens->values_num; i++)
	{
		const tvk_jsonpath_token_t *t = (const tvk_jsonpath_token_t *)tokens->values[i];

		out += (0 == i ? "" : " ");
		out += (NULL != t->data ? t->data : ops[t->type]);
	}

	tvk_jsonpath_clear(&jp);

	return out;
}

// Operands keep their order and each operator follows its operands, so parentheses vanish. In the
// first case 2 * 3 is done first, then the sum, the comparison, the negation and at last the "||".
TEST(JsonPathCompile, FiltersInPostfixOrder)
{
	// Equal operators group to the left: "1 2 - 3 -" is (1 - 2) - 3 = -4, not 1 - (2 - 3) = 2. A
	// sign where an operand is due belongs to the number, so "+1+1" becomes "+1 1 +". Quoted
	// strings lose their quotes, while a path operand keeps its source text.
	const struct
	{
		const char *path;
		const char *tokens;
	} cases[] = {
			{"$[?(@.a + 2 * 3 == 1 || !(@.b))]", "@.a 2 3 * + 1 == @.b ! ||"},
			{"$[?(1 - 2 - 3)]", "1 2 - 3 -"},
			{"$[?((1 - 2) * 3)]", "1 2 - 3 *"},
			{"$[?(-1 - -2.5e1)]", "-1 -2.5e1 -"},
			{"$[?(+1+1)]", "+1 1 +"},
			{"$[?(@.a>=1&&@.b<=2||@.c!=3&&@.d<4)]", "@.a 1 >= @.b 2 <= && @.c 3 != @.d 4 < && ||"},
			{"$[?(@['k\\'x'][0].y =~ \"^a\\\"\")]", "@['k\\'x'][0].y ^a\" =~"},
			{"$[?( $.limit > @ )]", "$.limit @ >"},
			{"$[?(@.a=='x'&&'y'!=@.b)]", "@.a x == y @.b != &&"},
			{"$[?(!@.a)]", "@.a !"},
			{"$[?(1/2>3)]", "1 2 / 3 >"},
	};

	for (const auto &c : cases)
		EXPECT_EQ(c.tokens, postfix(c.path)) << c.path;
}

TEST(JsonPathCompile, Messages)
{
	// The quoted remainder starts at the first part that cannot be taken. A number that does not
	// fit its type is such a part too: 99999999999 exceeds an int index and 1e999 a double. After
	// a function only another function may follow, hence the refused ".b", "[0]" and "..[0]".
	// Unbalanced parentheses are different: the whole expression is quoted from its first bracket.
	const struct
	{
		const char *path;
		const char *message;
	} cases[] = {
			{"$", "JSONPath query must start with the root object/element $."},
			{"", "JSONPath query must start with the root object/element $."},
			{"a.b", "JSONPath query must start with the root object/element $."},
			{" $.a", "JSONPath query must start with the root object/element $."},
			{"$a", "unsupported construct in jsonpath starting with: \"a\""},
			{"$.a b", "unsupported construct in jsonpath starting with: \" b\""},
			{"$.a[x]", "unsupported construct in jsonpath starting with: \"x]\""},
			{"$.a[1,]", "unsupported construct in jsonpath starting with: \"]\""},
			{"$.a[1 2]", "unsupported construct in jsonpath starting with: \"2]\""},
			{"$.a[1:2:3]", "unsupported construct in jsonpath starting with: \":3]\""},
			{"$.a[99999999999]", "unsupported construct in jsonpath starting with: \"99999999999]\""},
			{"$.a[*x]", "unsupported construct in jsonpath starting with: \"x]\""},
			{"$['a' 'b']", "unsupported construct in jsonpath starting with: \"'b']\""},
			{"$['a\\b']", "unsupported construct in jsonpath starting with: \"\\b']\""},
			{"$.a(", "unsupported construct in jsonpath starting with: \"(\""},
			{"$.foo()", "unsupported construct in jsonpath starting with: \"foo()\""},
			{"$.min(x)", "unsupported construct in jsonpath starting with: \"(x)\""},
			{"$.a.length().b", "unsupported construct in jsonpath starting with: \".b\""},
			{"$.a.length()[0]", "unsupported construct in jsonpath starting with: \"[0]\""},
			{"$.a.length()..[0]", "unsupported construct in jsonpath starting with: \"..[0]\""},
			{"$.a~x", "unsupported construct in jsonpath starting with: \"x\""},
			{"$[?@.a]", "unsupported construct in jsonpath starting with: \"@.a]\""},
			{"$[?(@.a > > 1)]", "unsupported construct in jsonpath starting with: \"> 1)]\""},
			{"$[?(@.a 1)]", "unsupported construct in jsonpath starting with: \"1)]\""},
			{"$[?(@.a = 1)]", "unsupported construct in jsonpath starting with: \"= 1)]\""},
			{"$[?(@.a & 1)]", "unsupported construct in jsonpath starting with: \"& 1)]\""},
			{"$[?(@.a > 1e999)]", "unsupported construct in jsonpath starting with: \"1e999)]\""},
			{"$[?()]", "unsupported construct in jsonpath starting with: \")]\""},
			{"$[?(@.a ! 1)]", "unsupported construct in jsonpath starting with: \"! 1)]\""},
			{"$[?(@.a (1))]", "unsupported construct in jsonpath starting with: \"(1))]\""},
			{"$[?(@.a == 'x)]", "unsupported construct in jsonpath starting with: \"'x)]\""},
			{"$[?(@.a == 1) ]x", "unsupported construct in jsonpath starting with: \"x\""},
			{"$[?(@.a == 1)x]", "unsupported construct in jsonpath starting with: \"x]\""},
			{"$.", "jsonpath was unexpectedly terminated"},
			{"$..", "jsonpath was unexpectedly terminated"},
			{"$[", "jsonpath was unexpectedly terminated"},
			{"$[1", "jsonpath was unexpectedly terminated"},
			{"$['a", "jsonpath was unexpectedly terminated"},
			{"$[?", "jsonpath was unexpectedly terminated"},
			{"$[?((@.a == 1)]", "mismatched () brackets in expression: ((@.a == 1)]"},
			{"$[?(@.a == 1))]", "mismatched () brackets in expression: (@.a == 1))]"},
			{"$[?(@.a == 1", "mismatched () brackets in expression: (@.a == 1"},
	};

	for (const auto &c : cases)
	{
		tvk_jsonpath_t jp;

		// Needed per case, or a compilation that fails silently could pass on the message of the
		// row before.
		tvk_set_json_strerror("%s", "");
		EXPECT_EQ(FAIL, tvk_jsonpath_compile(c.path, &jp)) << c.path;
		EXPECT_STREQ(c.message, tvk_json_strerror()) << c.path;
		// A failed compilation must hand back no segments, not a half-built array.
		EXPECT_EQ(nullptr, jp.segments) << c.path;
		EXPECT_EQ(0, jp.segments_num) << c.path;
		tvk_jsonpath_clear(&jp); // harmless on a failed compilation
	}
}

// The output's form depends on the path, not on the number of matches. A definite path gives the
// value itself, with strings decoded and null as empty text; an indefinite one gives a JSON array
// of raw texts, so the same kind of null is "" for "$.o.y.z" and "[null]" for "$..z". Finding
// nothing is a success without output in both.
TEST(JsonPathQuery, Selections)
{
	const char *doc = "{\"a\":[1,2,3],\"o\":{\"x\":\"s\\u00e9\",\"y\":{\"z\":null},\"t\":true},\"e\":[],"
					  "\"n\":[{\"k\":1},{\"k\":[5,6]}],\"q\":{\"a b\":1,\"c'd\":2}}";
	// Negative positions count from the end: with three elements -3 is index 0, while -4 would be
	// -1 and matches nothing. In a slice the end is excluded, so [:-1] covers indexes 0 and 1.
	const QueryCase cases[] = {
			{doc, "$.a[0]", SUCCEED, "1"},
			{doc, "$.a[-1]", SUCCEED, "3"},
			{doc, "$.a[-3]", SUCCEED, "1"},
			{doc, "$.a[-4]", SUCCEED, NO_OUTPUT},
			{doc, "$.a[3]", SUCCEED, NO_OUTPUT},
			{doc, "$.a[0:2]", SUCCEED, "[1,2]"},
			{doc, "$.a[1:]", SUCCEED, "[2,3]"},
			{doc, "$.a[:-1]", SUCCEED, "[1,2]"},
			{doc, "$.a[-2:]", SUCCEED, "[2,3]"},
			{doc, "$.a[2:1]", SUCCEED, NO_OUTPUT},
			{doc, "$.a[:]", SUCCEED, "[1,2,3]"},
			{doc, "$.a[2,0]", SUCCEED, "[1,3]"}, // document order
			{doc, "$.a[*]", SUCCEED, "[1,2,3]"},
			{doc, "$.a", SUCCEED, "[1,2,3]"},
			{doc, "$.x", SUCCEED, NO_OUTPUT},
			{doc, "$.o.x", SUCCEED, "s\xc3\xa9"}, // a definite scalar is decoded
			{doc, "$.o.y.z", SUCCEED, ""},
			{doc, "$.o.t", SUCCEED, "true"},
			{doc, "$.o.y", SUCCEED, "{\"z\":null}"},
			{doc, "$.o.*", SUCCEED, "[\"s\\u00e9\",{\"z\":null},true]"}, // raw texts
			{doc, "$['o']['x','t']", SUCCEED, "[\"s\\u00e9\",true]"},
			{doc, "$.q['a b']", SUCCEED, "1"},
			{doc, "$.q[\"c'd\"]", SUCCEED, "2"},
			{doc, "$.q['c\\'d']", SUCCEED, "2"},
			{doc, "$.a.x", SUCCEED, NO_OUTPUT}, // names do not match array elements
			{doc, "$.o[0]", SUCCEED, NO_OUTPUT}, // nor indexes object members
			{doc, "$.o[0:5]", SUCCEED, NO_OUTPUT},
			{doc, "$.e[*]", SUCCEED, NO_OUTPUT},
			{doc, "$..k", SUCCEED, "[1,[5,6]]"},
			{doc, "$..k[*]", SUCCEED, "[5,6]"},
			{doc, "$.n..[0]", SUCCEED, "[{\"k\":1},5]"},
			{doc, "$..z", SUCCEED, "[null]"},
			{"[[1,[2]],3]", "$..*", SUCCEED, "[[1,[2]],1,[2],2,3]"},
			{"[1,2]", "$[1]", SUCCEED, "2"},
			{"[1,2]", "$.x", SUCCEED, NO_OUTPUT},
	};

	// The ".." rows also fix the order: a child that matches is listed before its own contents.
	// For [[1,[2]],3] that gives [1,[2]], then 1, [2] and 2 from inside it, and 3 last.
	run_cases(cases, ARRSIZE(cases));
}

// In a filter "@" is the element being tested and "$" the root of the document. The elements that
// pass are then handed to the next segment, so ".v" after a filter shows which ones were chosen.
TEST(JsonPathQuery, Filters)
{
	// With values 1 and 5 the precedence shows in the result: @.v + 2 * 2 == 9 holds for 5, since
	// 5 + 4 = 9, and (@.v + 2) * 2 == 6 holds for 1.
	const char *vs = "[{\"v\":1},{\"v\":5}]";
	// The items are uneven on purpose of the cases: one has no "t", one only "v", and 5 and "s"
	// have no members at all, so "@.v" finds nothing there. The string "7" compares as a number,
	// which is why "aq" passes @.v > 3.
	const char *doc = "{\"limit\":3,\"items\":[{\"n\":\"abc\",\"v\":1,\"t\":[1]},{\"n\":\"xbz\",\"v\":4,\"t\":[]},"
					  "{\"n\":\"aq\",\"v\":\"7\"},{\"v\":2},5,\"s\"]}";
	// On an object the filter tests the members' values: for $[?(@[0].v == 1)] the number under
	// "limit" has no element 0, while the items array has one and is selected whole.
	const QueryCase cases[] = {
			{vs, "$[?(@.v > 2)].v", SUCCEED, "[5]"},
			{vs, "$[?(@.v > 2 && @.v < 4)]", SUCCEED, NO_OUTPUT},
			{vs, "$[?(@.v > 2 || @.v < 4)].v", SUCCEED, "[1,5]"},
			{vs, "$[?(!(@.v > 2))].v", SUCCEED, "[1]"},
			{vs, "$[?(@.v == 1)]", SUCCEED, "[{\"v\":1}]"},
			{vs, "$[?(@.v + 2 * 2 == 9)].v", SUCCEED, "[5]"},
			{vs, "$[?((@.v + 2) * 2 == 6)].v", SUCCEED, "[1]"},
			{vs, "$[?(@.v - -1 == 2)].v", SUCCEED, "[1]"},
			{vs, "$[?(@.v)].v", SUCCEED, "[1,5]"}, // a non-empty string is true
			{vs, "$[?(@.w)]", SUCCEED, NO_OUTPUT}, // nothing found is false
			{vs, "$[?(@.w == @.x)].v", SUCCEED, "[1,5]"}, // two empty values are equal
			{vs, "$[?(@ > 0)]", SUCCEED, NO_OUTPUT},
			{doc, "$.items[?(@.v > $.limit)].n", SUCCEED, "[\"xbz\",\"aq\"]"},
			{doc, "$.items[?(@.v >= 4)].v", SUCCEED, "[4,\"7\"]"},
			{doc, "$.items[?(@.n =~ '^a')].v", SUCCEED, "[1,\"7\"]"},
			{doc, "$.items[?(@.n =~ \"^x.z$\")].v", SUCCEED, "[4]"},
			{doc, "$.items[?(@.n =~ 'b.$')].v", SUCCEED, "[1,4]"},
			{doc, "$.items[?(@.n == 'abc')].v", SUCCEED, "[1]"},
			{doc, "$.items[?(@.n > 'b')].v", SUCCEED, "[4]"},
			{doc, "$.items[?(@.t == '[1]')].v", SUCCEED, "[1]"}, // an array as its raw text
			{doc, "$.items[?(@.t[0] == 1)].v", SUCCEED, "[1]"},
			{doc, "$.items[?(@['n'] == 'aq')].v", SUCCEED, "[\"7\"]"},
			{doc, "$[?(@[0].v == 1)]", SUCCEED,
					"[[{\"n\":\"abc\",\"v\":1,\"t\":[1]},{\"n\":\"xbz\",\"v\":4,\"t\":[]},"
					"{\"n\":\"aq\",\"v\":\"7\"},{\"v\":2},5,\"s\"]]"},
			{doc, "$..[?(@.v == 2)]", SUCCEED, "[{\"v\":2}]"},
			// a path operand is written with names and indexes only
			{doc, "$.items[?(@.t[*] == 1)].v", FAIL,
					"unsupported construct in jsonpath starting with: \"[*] == 1)].v\""},
			{doc, "$.items[?(@.n =~ '(')]", FAIL, "invalid regular expression in JSON path: missing )"},
			{doc, "$.items[?(!!@.v)]", FAIL, "invalid compiled expression: !,@.v,!"},
	};

	run_cases(cases, ARRSIZE(cases));
}

// Arithmetic converts its operands to numbers, and what cannot be converted decides the filter for
// that element as a whole: a later "|| 1" or "|| 1 == 1" does not bring the element back.
TEST(JsonPathQuery, ArithmeticOnStringsAndDivisionByZero)
{
	// b numbers the elements, so the output names the ones that passed. Their a is in turn a word,
	// a number, a numeric string, zero and absent.
	const char *doc =
			"[{\"a\":\"x\",\"b\":1},{\"a\":2,\"b\":2},{\"a\":\"3\",\"b\":3},{\"a\":0,\"b\":4},{\"b\":5}]";
	// In the division cases 2/0 and 3/0 are both plus infinity and equal, while 0/0 is NaN and
	// differs even from itself, which splits elements 2 and 3 from element 4. Elements 1 and 5
	// have no number to divide and appear in neither result.
	const QueryCase cases[] = {
			// an operand that is not a number makes the filter false for that element only
			{doc, "$[?(@.a + 1 == 3)].b", SUCCEED, "[2]"},
			{doc, "$[?(@.a * 1 >= 0)].b", SUCCEED, "[2,3,4]"},
			{doc, "$[?(@.a - 1 != 100)].b", SUCCEED, "[2,3,4]"},
			{doc, "$[?(@.a / 1 != 100 || 1)].b", SUCCEED, "[2,3,4]"},
			{doc, "$[?(@.a + 'y' == 0 || 1 == 1)]", SUCCEED, NO_OUTPUT},
			{doc, "$[?(1 + 'y')]", SUCCEED, NO_OUTPUT},
			// a numeric string takes part as its number
			{doc, "$[?(@.a + 1 == 4)].b", SUCCEED, "[3]"},
			// division by zero: infinities compare equal, NaN equals nothing
			{doc, "$[?(@.b / 0 > 1000000)].b", SUCCEED, "[1,2,3,4,5]"},
			{doc, "$[?(@.b / 0 == @.b * 2 / 0)].b", SUCCEED, "[1,2,3,4,5]"},
			{doc, "$[?(-@.b)]", FAIL, "unsupported construct in jsonpath starting with: \"-@.b)]\""},
			{doc, "$[?(0 - @.b / 0 < 0)].b", SUCCEED, "[1,2,3,4,5]"},
			{doc, "$[?(@.a / 0 == @.a / 0)].b", SUCCEED, "[2,3]"}, // 0/0 of the fourth is NaN
			{doc, "$[?(@.a / 0 != @.a / 0)].b", SUCCEED, "[4]"},
			{doc, "$[?(0 / 0 == 0 / 0)]", SUCCEED, NO_OUTPUT},
			{doc, "$[?(0 / 0)].b", SUCCEED, "[1,2,3,4,5]"}, // NaN is not zero
			// "not equal" is a positive result, so a NaN also passes > and >=
			{doc, "$[?(0 / 0 > 1)].b", SUCCEED, "[1,2,3,4,5]"},
			{doc, "$[?(0 / 0 < 1)].b", SUCCEED, NO_OUTPUT},
	};

	// A minus sign is accepted before a number literal but not before a path, so the negative
	// infinity case is written as 0 - @.b / 0.
	run_cases(cases, ARRSIZE(cases));
}

// After a definite path a function works on the array found; after an indefinite path it works on
// the list of matches. So "$.n.first()" and "$.n[*].first()" agree, and "$.a[0].length()" fails
// because a number is no array.
TEST(JsonPathQuery, Functions)
{
	// In f the string "2.25" counts as its number: the sum is 1.5 + 2.25 - 4 = -0.25, and the
	// average, a third of that, is printed as -0.083333. Adding the two values of big exceeds the
	// range of a double, which is refused as inf, while their maximum is still printable, in full
	// digits.
	const char *doc = "{\"a\":[1,2,3],\"f\":[1.5,\"2.25\",-4],\"s\":[\"x\",1],\"e\":[],\"o\":{\"p\":1,\"q\":[7]},"
					  "\"big\":[1e308,1e308],\"n\":[[1,2],[3]]}";
	// A missing member shows the difference between the two kinds of path: "$.x.length()" fails
	// for want of an array, but "$.x[*].length()" is 0 because the list of matches is merely
	// empty. An empty array has a length and no first element, and min, max and avg fail on it.
	// After first() has found nothing, a further length() gives no output instead of an error.
	const QueryCase cases[] = {
			{doc, "$.a.length()", SUCCEED, "3"},
			{doc, "$.a.sum()", SUCCEED, "6"},
			{doc, "$.a.avg()", SUCCEED, "2"},
			{doc, "$.a.min()", SUCCEED, "1"},
			{doc, "$.a.max()", SUCCEED, "3"},
			{doc, "$.a.first()", SUCCEED, "1"},
			{doc, "$.a.length( )", SUCCEED, "3"},
			{doc, "$.f.sum()", SUCCEED, "-0.25"},
			{doc, "$.f.max()", SUCCEED, "2.25"},
			{doc, "$.f.avg()", SUCCEED, "-0.083333"},
			{doc, "$.a[*].length()", SUCCEED, "3"},
			{doc, "$.a[1:].sum()", SUCCEED, "5"},
			{doc, "$.x[*].length()", SUCCEED, "0"},
			{doc, "$.e.length()", SUCCEED, "0"},
			{doc, "$.e.first()", SUCCEED, NO_OUTPUT},
			{doc, "$.e.first().length()", SUCCEED, NO_OUTPUT},
			{doc, "$.n.first()", SUCCEED, "[1,2]"},
			{doc, "$.n.first().sum()", SUCCEED, "3"},
			{doc, "$.n[*].first()", SUCCEED, "[1,2]"},
			{doc, "$.n[*].length()", SUCCEED, "2"},
			{doc, "$.n.length().length()", FAIL, "cannot apply function to non-array JSON element"},
			{doc, "$.o.*.length()", SUCCEED, "2"},
			{doc, "$.o.length()", FAIL, "cannot apply function to non-array JSON element"},
			{doc, "$.a[0].length()", FAIL, "cannot apply function to non-array JSON element"},
			{doc, "$.x.length()", FAIL, "cannot apply function to non-array JSON element"},
			{doc, "$.length()", FAIL, "cannot apply function to non-array JSON element"},
			{"[4,5]", "$.length()", SUCCEED, "2"},
			{"[4,5]", "$.max()", SUCCEED, "5"},
			{doc, "$.e.max()", FAIL, "cannot apply aggregation function to empty array"},
			{doc, "$.x[*].avg()", FAIL, "cannot apply aggregation function to empty array"},
			{doc, "$.s.max()", FAIL,
					"array value is not a number or out of range starting with: \"x\",1],\"e\":[],"
					"\"o\":{\"p\":1,\"q\":[7]},\"big\":[1e308,1e308],\"n\":[[1,2],[3]]}"},
			{doc, "$.n.min()", FAIL, "array value is not a number or out of range starting with: [1,2],[3]]}"},
			{doc, "$.big.sum()", FAIL, "invalid function result: inf"},
			{doc, "$.big.max()", SUCCEED,
					"1000000000000000010979063629440455417404923096773118463368106829031575854049114915371633289784946888"
					"9906124966972117251561159028374314008832830700919814604603127166450293302718569748969958855904333838"
					"4466165001178426897626212945177628091195786707458122783970171784415105291802893207873272974885715430223118336"},
			{doc, "$.a~", SUCCEED, "a"},
			{doc, "$.o.q~", SUCCEED, "q"},
			{doc, "$.a[*]~", SUCCEED, "[\"0\",\"1\",\"2\"]"},
			{doc, "$.o.*~", SUCCEED, "[\"p\",\"q\"]"},
			{doc, "$.o.*~.length()", SUCCEED, "2"},
			{doc, "$~", SUCCEED, ""},
			{doc, "$.x~", FAIL, "cannot extract name from empty result"},
			{doc, "$.e[*]~", FAIL, "cannot extract name from empty result"},
	};

	// The "~" rows return names instead of values: the plain name for a definite path, an array of
	// JSON strings for an indefinite one. Array elements are named by their index, as "0", and the
	// root's name is empty.
	run_cases(cases, ARRSIZE(cases));
}

TEST(JsonPathQuery, UnreadableMatchesAndScalarRoot)
{
	// spans over text the validator never saw
	const char *raw = "[1,x]", *raw_obj = "{\"a\":x}";
	struct tvk_json_parse jp;
	QueryResult r;

	// tvk_json_brackets_open accepts this text because it does not check the elements. query()
	// would refuse it, so query_jp is called directly.
	ASSERT_EQ(SUCCEED, tvk_json_brackets_open(raw, &jp));
	r = query_jp(&jp, "$[*]");
	// The first element alone could be formatted, but the unreadable second one fails the whole
	// query; no partial result comes out.
	EXPECT_EQ(FAIL, r.ret);
	EXPECT_EQ("cannot format query result, unrecognized json part starting with: x]", r.text);

	ASSERT_EQ(SUCCEED, tvk_json_brackets_open(raw_obj, &jp));
	r = query_jp(&jp, "$.a");
	EXPECT_EQ(FAIL, r.ret);
	EXPECT_EQ("cannot format query result, unrecognized json part starting with: x}", r.text);

	// a scalar root gives no matches
	jp.start = "5";
	// The end pointer is inclusive, so start and end on the same character describe the
	// one-character text "5".
	jp.end = jp.start;
	r = query_jp(&jp, "$[*]");
	EXPECT_EQ(SUCCEED, r.ret);
	EXPECT_EQ(NO_OUTPUT, r.text);

	// a compilation failure is the query's failure
	r = query("[1]", "$[");
	// The document is valid here, so the text must come from the path compiler, passed on
	// unchanged.
	EXPECT_EQ(FAIL, r.ret);
	EXPECT_EQ("jsonpath was unexpectedly terminated", r.text);
}

// Opening a path yields a span inside the original text, not a copy or a decoded value, so strings
// keep their quotes: "$.s" spans "\"t\"". Only names and single indexes can lead to such a span.
// In contrast to a query, a missing element is a failure here.
TEST(JsonPathOpen, SubElements)
{
	const char *doc = "{\"a\":{\"b\":[10,{\"c\":\"x\"},[1]]},\"s\":\"t\"}";
	// Segments are numbered from 1 in the messages: in "$.a.b[3]" a is 1, b is 2 and the index is
	// 3. Negative indexes count from the end, so of three elements -3 is the first and -4 is out
	// of bounds.
	const struct
	{
		const char *path;
		int ret;
		const char *span; // the span on success, the error text on failure
	} cases[] = {
			{"$.a", SUCCEED, "{\"b\":[10,{\"c\":\"x\"},[1]]}"},
			{"$.a.b[0]", SUCCEED, "10"},
			{"$.a.b[1].c", SUCCEED, "\"x\""},
			{"$['a']['b'][2]", SUCCEED, "[1]"},
			{"$.a.b[-1]", SUCCEED, "[1]"},
			{"$.a.b[-3]", SUCCEED, "10"},
			{"$.s", SUCCEED, "\"t\""},
			{"$.a.b[3]", FAIL, "array index out of bounds in jsonpath segment 3"},
			{"$.a.b[-4]", FAIL, "array index out of bounds in jsonpath segment 3"},
			{"$.a.x", FAIL, "object not found in jsonpath segment 2"},
			{"$.a.b.c", FAIL, "object not found in jsonpath segment 3"},
			{"$.s.c", FAIL, "object not found in jsonpath segment 2"},
			{"$.a[0]", FAIL, ""}, // an index into a non-array fails without a message
			{"$.a.b.length()", FAIL, "jsonpath segment 3 is not a name or index"},
			{"$.a.*", FAIL, "cannot use indefinite path when opening sub element"},
			{"$..a", FAIL, "cannot use indefinite path when opening sub element"},
			{"$.a[", FAIL, "jsonpath was unexpectedly terminated"},
	};
	struct tvk_json_parse jp;

	ASSERT_EQ(SUCCEED, tvk_json_open(doc, &jp));

	for (const auto &c : cases)
	{
		// Set anew for each case so that a span from the previous row cannot be mistaken for this
		// row's result.
		struct tvk_json_parse out = {NULL, NULL};

		// Also lets the silent failure of "$.a[0]" be checked as an empty error text.
		tvk_set_json_strerror("%s", "");
		// Ends the test on an unexpected result, because the pointers in out are dereferenced next
		// when success was expected.
		ASSERT_EQ(c.ret, tvk_json_open_path(&jp, c.path, &out)) << c.path;

		// One is added to the length because end points at the last character of the span.
		if (SUCCEED == c.ret)
			EXPECT_EQ(c.span, std::string(out.start, (size_t)(out.end - out.start + 1))) << c.path;
		else
			EXPECT_STREQ(c.span, tvk_json_strerror()) << c.path;
	}
}

// The name of an element is copied when it is added, but the value pointer is stored as given, so
// the text it points into has to outlive the vector.
TEST(JsonPathVectors, ElementsOwnTheirNames)
{
	tvk_vector_json_t v;
	tvk_vector_var_t vars;
	char name[] = "first";
	const char *text = "[1]";
	tvk_variant_t value;

	tvk_vector_json_create(&v);
	tvk_vector_json_add_element(&v, name, text);
	tvk_vector_json_add_element(&v, "", text + 1);
	// Changing the caller's buffer after the call would show through if the vector had kept the
	// pointer.
	name[0] = 'F';

	ASSERT_EQ(2, v.values_num);
	EXPECT_STREQ("first", v.values[0].name);
	EXPECT_EQ(text, v.values[0].value);
	EXPECT_STREQ("", v.values[1].name);
	EXPECT_EQ(text + 1, v.values[1].value);

	tvk_vector_json_clear_ext(&v);
	// Clearing drops the elements but keeps the allocated room of 32 for reuse; the memory itself
	// goes with the destroy call.
	EXPECT_EQ(0, v.values_num);
	EXPECT_EQ(32, v.values_alloc);
	tvk_vector_json_destroy(&v);

	tvk_vector_var_create(&vars);
	tvk_variant_set_ui64(&value, 7);
	tvk_vector_var_append(&vars, value);
	// Reusing the variable must not alter the element already appended: the vector holds its own
	// variant, so the first entry stays 7.
	tvk_variant_set_dbl(&value, 0.5);
	// The append by pointer also stores the variant itself, as the check on values[1] reads it
	// directly.
	tvk_vector_var_append_ptr(&vars, &value);
	ASSERT_EQ(2, vars.values_num);
	EXPECT_EQ(7u, vars.values[0].data.ui64);
	EXPECT_EQ(0.5, vars.values[1].data.dbl);
	tvk_vector_var_destroy(&vars);
}

// Random compact documents and paths of the name, index, slice, wildcard and
// deep-scan forms; each line: the document, the path, and "-" for no output or
// the expected output, each as 'h' and the hex of its bytes.
const char *walker_script = R"PY(
import json, random, sys

rnd = random.Random(int(sys.argv[1]))
NAMES = ['a', 'b', 'c', 'x_1', 'k k', "q'"]

def gen(depth):
    r = rnd.random()
    if depth > 3 or r < 0.3:
        return rnd.choice([0, 7, -3, 12.5, 'a', 'b c', 'caf\u00e9', '\t\u0001', True, False, None])
    if r < 0.65:
        return [gen(depth + 1) for _ in range(rnd.randint(0, 4))]
    return {n: gen(depth + 1) for n in rnd.sample(NAMES, rnd.randint(0, 4))}

def quote(n):
    q = rnd.choice("'\"")
    return q + n.replace('\\', '\\\\').replace(q, '\\' + q) + q

def gen_segment():
    detached = rnd.random() < 0.2
    r = rnd.random()
    if r < 0.3:
        name = rnd.choice(NAMES)
        seg = ('names', [name], detached)
        if name.replace('_', 'a').isalnum():
            text = ('..' if detached else '.') + name
        else:
            text = ('..' if detached else '') + '[' + quote(name) + ']'
    elif r < 0.4:
        names = rnd.sample(NAMES, 2)
        seg = ('names', names, detached)
        text = ('..' if detached else '') + '[' + ' , '.join(quote(n) for n in names) + ']'
    elif r < 0.6:
        idx = [rnd.randint(-5, 4) for _ in range(rnd.choice([1, 1, 2]))]
        seg = ('indexes', idx, detached)
        text = ('..' if detached else '') + '[' + ','.join(str(i) for i in idx) + ']'
    elif r < 0.8:
        start = rnd.choice([None, rnd.randint(-5, 5)])
        end = rnd.choice([None, rnd.randint(-5, 5)])
        seg = ('range', (start, end), detached)
        text = ('..' if detached else '') + '[' + ('' if start is None else str(start)) + ':' + \
            ('' if end is None else str(end)) + ']'
    else:
        seg = ('all', None, detached)
        text = rnd.choice(['..*', '..[*]']) if detached else rnd.choice(['.*', '[*]', '[ * ]'])
    return seg, text

def matches(seg, key, index, count, is_array):
    kind, data, _ = seg
    if kind == 'all':
        return True
    if kind == 'names':
        return not is_array and key in data
    if not is_array:
        return False
    if kind == 'indexes':
        return any((n >= 0 and n == index) or (n < 0 and count + n == index) for n in data)
    start, end = data
    start = 0 if start is None else start
    end = count if end is None else end
    if start < 0:
        start += count
    if end < 0:
        end += count
    return start <= index < end

def contents(value, segs, depth, out):
    if isinstance(value, dict):
        children = [(k, v, 0, False) for k, v in value.items()]
    elif isinstance(value, list):
        children = [(str(i), v, i, True) for i, v in enumerate(value)]
    else:
        return
    seg = segs[depth]
    for key, child, index, is_array in children:
        if matches(seg, key, index, len(children), is_array):
            if depth + 1 == len(segs):
                out.append((key, child))
            else:
                contents(child, segs, depth + 1, out)
        if seg[2]:
            contents(child, segs, depth, out)

def dumps(v):
    return json.dumps(v, separators=(',', ':'))

def scalar(v):
    if isinstance(v, str):
        return v
    if v is None:
        return ''
    if isinstance(v, (dict, list)):
        return dumps(v)
    return dumps(v)

def hexs(s):
    return 'h' + s.encode('utf-8').hex()

for _ in range(int(sys.argv[2])):
    doc = gen(0)
    if not isinstance(doc, (dict, list)):
        doc = [doc]
    pairs = [gen_segment() for _ in range(rnd.randint(1, 4))]
    segs = [p[0] for p in pairs]
    path = '$' + ''.join(p[1] for p in pairs)
    definite = all(not s[2] and s[0] in ('names', 'indexes') and len(s[1]) == 1 for s in segs)
    out = []
    contents(doc, segs, 0, out)
    func = rnd.choice(['', '', '', '.length()', '~'])
    if func == '.length()' and definite:
        func = ''
    path += func
    if func == '.length()':
        expected = str(len(out))
    elif func == '~':
        if not out:
            expected = 'ERR'
        else:
            expected = out[0][0] if definite else dumps([k for k, _ in out])
    elif not out:
        expected = None
    elif definite:
        expected = scalar(out[0][1])
    else:
        expected = '[' + ','.join(dumps(v) for _, v in out) + ']'
    print(hexs(dumps(doc)), hexs(path), '-' if expected is None else hexs(expected))
)PY";

std::string unhex(const std::string &h)
{
	std::string out;

	// Starts at 1 to skip the leading 'h': "h5b5d" becomes "[]". A lone "h" and the "-" both give
	// an empty string, so the caller has to look at the undecoded word to tell them apart.
	for (size_t i = 1; i + 1 < h.size(); i += 2)
		out += (char)strtol(h.substr(i, 2).c_str(), NULL, 16);

	return out;
}

// The script builds documents and paths and works out the expected result with its own walker, so
// nothing of the tested code takes part in the expectation. The C++ side only decodes each case
// and runs the query.
TEST(JsonPathQuery, RandomDocumentsAgainstAReferenceWalker)
{
	TempDir dir;
	std::string script = dir.path + "/walker.py", output = dir.path + "/cases";
	int checked = 0;

	// The temporary stream is closed at the end of this statement, so the interpreter finds the
	// complete script.
	std::ofstream(script) << walker_script;
	// The first argument seeds the random generator, so a failing case comes up again on the next
	// run with the same Python; the second is the number of cases.
	ASSERT_EQ(0, system(("python3 " + script + " 20261226 3000 > " + output).c_str()));

	std::ifstream in(output);

	// Reading by words works because hex contains no blanks, and the 'h' keeps an empty value from
	// vanishing between two separators. The counter also advances on the continue below.
	for (std::string doc_hex, path_hex, expected_hex; in >> doc_hex >> path_hex >> expected_hex; checked++)
	{
		std::string doc = unhex(doc_hex), path = unhex(path_hex), expected = unhex(expected_hex);
		QueryResult r = query(doc.c_str(), path.c_str());

		// The walker expects an error only where "~" has no match to name; the message itself is
		// covered by the function cases.
		if ("ERR" == expected)
		{
			EXPECT_EQ(FAIL, r.ret) << doc << " " << path;
			continue;
		}

		EXPECT_EQ(SUCCEED, r.ret) << doc << " " << path << ": " << r.text;
		// Tests the raw word and not the decoded one: "-" means no output, while "h" means an
		// output that is empty, as for a definite path to null.
		EXPECT_EQ("-" == expected_hex ? NO_OUTPUT : expected, r.text) << doc << " " << path;
	}

	// Without this check a script that printed too little, or a line that broke the reading, would
	// end the loop early and still pass.
	EXPECT_EQ(3000, checked);
}

} // namespace
