// Regular expressions, output templates, global expressions and wildcards.
#include "tvktest.h"
#include "log.h"
#include "tvkregexp.h"

#include <chrono>
#include <fnmatch.h>
#include <random>
#include <string>

namespace
{

// The expected limits follow one rule: the soft stack limit in bytes divided by 800 and rounded
// down, but at most 100000. An 8 MiB stack gives 8388608 / 800 = 10485, and 79999999 is the last
// value below the cap at 99999. An unlimited or 1 GiB stack ends at the cap.
TEST(regexp, recursion_limit_from_stack_limit)
{
	const struct
	{
		rlim_t soft;
		int limit;
	} cases[] = {
			{8 * 1024 * 1024, 10485},
			{RLIM_INFINITY, 100000},
			{79999999, 99999},
			{80000000, 100000},
			{1024 * 1024 * 1024, 100000},
			{800, 1},
	};

	for (const auto &c : cases)
	{
		struct rlimit rlim = {c.soft, RLIM_INFINITY};

		EXPECT_EQ(c.limit, tvk_regexp_recursion_limit(&rlim)) << c.soft;
	}

	// Without a stack limit to derive from, a fixed limit applies.
	EXPECT_EQ(10000, tvk_regexp_recursion_limit(NULL));
}

// Asks PCRE how many numbered groups the compiled pattern has. Parentheses that were compiled
// without numbering do not count, and -1 is left if the query itself fails.
int capture_count(const tvk_regexp_t *regexp)
{
	int n = -1;

	pcre_fullinfo(regexp->pcre_regexp, regexp->extra, PCRE_INFO_CAPTURECOUNT, &n);

	return n;
}

// tvk_regexp_compile leaves groups unnumbered unless the pattern refers back to one, since such a
// pattern could not work without numbers. The cases separate real references (\1, \g{1}) from
// look-alikes: \0 is a character code, and a backslash that is itself escaped leaves the digit as
// plain text.
TEST(regexp, back_references_keep_their_groups)
{
	const struct
	{
		const char *pattern;
		int groups; // 0: the groups stay unnumbered
	} cases[] = {
			{"(a)\\1", 1}, {"(a)x\\g{1}", 1},
			{"(a)\\\\1", 0}, // an escaped backslash before a digit is no back reference
			{"(a)\\0", 0}, {"(a)(b)", 0}, {"\\\\(a)\\1", 1}, // an escaped backslash, then a real back reference
	};

	for (const auto &c : cases)
	{
		tvk_regexp_t *regexp = NULL;
		const char *error = NULL;

		SCOPED_TRACE(c.pattern);
		ASSERT_EQ(SUCCEED, tvk_regexp_compile(c.pattern, &regexp, &error)) << error;
		EXPECT_EQ(c.groups, capture_count(regexp));
		tvk_regexp_free(regexp);
	}

	tvk_regexp_t *regexp = NULL;
	const char *error = NULL;

	// Counting groups is not enough: the reference must also work when matching. "aa" repeats the
	// captured letter, while "ab" does not.
	ASSERT_EQ(SUCCEED, tvk_regexp_compile("(a)\\1", &regexp, &error));
	EXPECT_EQ(SUCCEED, tvk_regexp_match_precompiled("xaay", regexp));
	EXPECT_EQ(FAIL, tvk_regexp_match_precompiled("xaby", regexp));
	tvk_regexp_free(regexp);
}

TEST(regexp, compile_errors_and_syntax_check)
{
	const char *error = NULL;
	tvk_regexp_t *regexp = NULL;

	// On failure the error text is set for the caller and no regexp is handed out, so there is
	// nothing to free.
	EXPECT_EQ(FAIL, tvk_regexp_compile("(a", &regexp, &error));
	ASSERT_NE(nullptr, error);
	EXPECT_NE(std::string::npos, std::string(error).find("missing )")) << error;
	EXPECT_EQ(nullptr, regexp);

	// With NULL in place of the result pointer, regexp_compile only checks the syntax, so these
	// two calls leave nothing to free.
	EXPECT_EQ(SUCCEED, regexp_compile("a+b", PCRE_MULTILINE, NULL, &error));
	EXPECT_EQ(FAIL, regexp_compile("a{2,1}", 0, NULL, &error));
	EXPECT_EQ(SUCCEED, tvk_regexp_compile_ext("ABC", &regexp, PCRE_CASELESS, &error));
	EXPECT_EQ(SUCCEED, tvk_regexp_match_precompiled("xabcx", regexp));
	tvk_regexp_free(regexp);
}

// The length tells apart the two ways of getting a null pointer: 0 means that nothing matched, -1
// that the test could not be carried out because of a bad pattern or a null subject. On a match it
// is the length of the matched text, and the returned pointer lies inside the subject.
TEST(regexp, first_match)
{
	// Starts at a value no call below should leave behind, so an untouched length would show.
	int len = 7;
	char subject[] = "abc 123 def\nxyz";
	char *p;

	p = tvk_regexp_match(subject, "[0-9]+", &len);
	EXPECT_EQ(subject + 4, p);
	EXPECT_EQ(3, len);

	p = tvk_regexp_match(subject, "^xyz", &len); // multi-line
	EXPECT_EQ(subject + 12, p);
	EXPECT_EQ(3, len);

	// With no options ^ matches only at the very start of the subject, so the line that
	// tvk_regexp_match found above is not found here.
	EXPECT_EQ(nullptr, tvk_regexp(subject, "^xyz", 0, &len));
	EXPECT_EQ(0, len);

	EXPECT_EQ(nullptr, tvk_regexp_match(subject, "q+", &len));
	EXPECT_EQ(0, len);

	EXPECT_EQ(nullptr, tvk_regexp_match(subject, "(", &len));
	EXPECT_EQ(-1, len);

	EXPECT_EQ(nullptr, tvk_regexp_match(NULL, "a", &len));
	EXPECT_EQ(-1, len);

	// The length is optional; a caller that needs only the position passes NULL.
	EXPECT_EQ(subject, tvk_regexp(subject, "ABC", PCRE_CASELESS, NULL));
}

// regexp_prepare keeps the compiled pattern and may hand out the same pointer again, so the test
// frees none of a, b and c.
TEST(regexp, compile_cache_follows_pattern_and_flags)
{
	tvk_regexp_t *a = NULL, *b = NULL, *c = NULL;
	const char *error = NULL;

	ASSERT_EQ(SUCCEED, regexp_prepare("cache[0-9]", PCRE_MULTILINE, &a, &error));
	ASSERT_EQ(SUCCEED, regexp_prepare("cache[0-9]", PCRE_MULTILINE, &b, &error));
	EXPECT_EQ(a, b);

	// another option set is another compiled pattern
	ASSERT_EQ(SUCCEED, regexp_prepare("cache[0-9]", PCRE_CASELESS, &c, &error));
	// The upper-case subject matches only if the caseless version was really compiled; reusing the
	// earlier entry for the same pattern text would give no match.
	EXPECT_EQ(1, regexp_exec("CACHE1", c, 0, 0, NULL));

	// alternating patterns always give the right answer
	for (int i = 0; i < 3; i++)
	{
		EXPECT_NE(nullptr, tvk_regexp_match("x1", "x[0-9]", NULL));
		EXPECT_EQ(nullptr, tvk_regexp_match("x1", "y[0-9]", NULL));
	}

	// a failed compile empties the cache, the next one works
	EXPECT_EQ(FAIL, regexp_prepare("(", 0, &a, &error));
	EXPECT_NE(nullptr, tvk_regexp_match("x1", "x[0-9]", NULL));
}

TEST(regexp, groups_beyond_the_static_vector)
{
	tvk_regexp_t *regexp = NULL;
	const char *error = NULL;
	// One entry for the whole match, twelve for the groups and one spare, which shows how an entry
	// without a group is filled.
	tvk_regmatch_t m[14];

	ASSERT_EQ(SUCCEED, tvk_regexp_compile_ext("(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)(k)(l)", &regexp, 0, &error));
	ASSERT_EQ(1, regexp_exec("xabcdefghijkl", regexp, 0, 14, m));

	// The leading x shifts everything by one: the whole match covers offsets 1 to 13, the end
	// being exclusive, and group 12 starts at 12.
	EXPECT_EQ(1, m[0].rm_so);
	EXPECT_EQ(13, m[0].rm_eo);
	EXPECT_EQ(12, m[12].rm_so); // group 12, 'l'
	EXPECT_EQ(-1, m[13].rm_so); // no group 13

	// fewer asked for than there are: the vector is full
	tvk_regmatch_t few[3];

	// PCRE itself returns 0 when the vector is too small for all groups. regexp_exec must still
	// report a match and fill the entries asked for: here the whole match, 'a' and 'b', which is
	// at offset 2.
	ASSERT_EQ(1, regexp_exec("xabcdefghijkl", regexp, 0, 3, few));
	EXPECT_EQ(2, few[2].rm_so);
	tvk_regexp_free(regexp);
}

// A pattern that backtracks exponentially ends at the match limit with a
// warning instead of running for minutes.
TEST(regexp, match_limit_ends_catastrophic_backtracking)
{
	// The final '!' keeps $ from matching, so the nested repetition tries every way of cutting the
	// 40 letters into pieces, about 2^39 of them.
	std::string subject(40, 'a');
	int len = 0;

	subject += '!';

	testing::internal::CaptureStderr();
	auto start = std::chrono::steady_clock::now();
	char *p = tvk_regexp_match(subject.c_str(), "^(a+)+$", &len);
	auto elapsed = std::chrono::steady_clock::now() - start;
	std::string err = testing::internal::GetCapturedStderr();

	EXPECT_EQ(nullptr, p);
	// Reaching the limit counts as an error, not as "no match", for which the length would be 0.
	EXPECT_EQ(-1, len);
	EXPECT_LT(elapsed, std::chrono::seconds(20));
	// -8 is PCRE's code for the match limit; the recursion limit tested further down has its own
	// code, -21.
	EXPECT_NE(std::string::npos, err.find("regexp_exec() failed with error -8")) << err;

	// the substitution gives no output but no failure either
	char *out = tvk_strdup(NULL, "old");

	testing::internal::CaptureStderr();
	EXPECT_EQ(SUCCEED, tvk_regexp_sub(subject.c_str(), "^(a+)+$", "\\1", &out));
	// The text is not needed, but the capture has to be ended: the test framework allows only one
	// capture of a stream at a time.
	testing::internal::GetCapturedStderr();
	EXPECT_EQ(nullptr, out);

	// and a global test of it is an error
	testing::internal::CaptureStderr();
	EXPECT_EQ(FAIL, regexp_match_ex_regsub(subject.c_str(), "^(a+)+$", 1, NULL, NULL));
	testing::internal::GetCapturedStderr();
}

// Each repetition of the group is one level of recursion: far more than the
// limit derived from the stack must end with an error, not a crash.
TEST(regexp, recursion_limit_protects_the_stack)
{
	// Twice the highest limit that tvk_regexp_recursion_limit gives, so the limit is hit even when
	// the stack is unlimited.
	std::string subject(200000, 'a');

	testing::internal::CaptureStderr();
	EXPECT_EQ(nullptr, tvk_regexp_match(subject.c_str(), "^(a|b)*$", NULL));
	std::string err = testing::internal::GetCapturedStderr();

	EXPECT_NE(std::string::npos, err.find("regexp_exec() failed with error -21")) << err;
}

// One substitution and its expected result. An empty string in out means that output was produced
// but is empty, which is different from null.
struct template_case
{
	const char *subject;
	const char *pattern;
	const char *output_template;
	const char *out; // null: no output
};

TEST(regexp, output_templates)
{
	// The literal with \xFF is split in two because a following b would be read as another hex
	// digit of the escape.
	const template_case cases[] = {
			{"key=value", "(\\w+)=(\\w+)", "\\2:\\1", "value:key"},
			{"abc123def", "[0-9]+", "<\\0>", "<123>"},
			{"xz", "x(y)?z", "<\\1>", "<>"}, // an unset group adds nothing
			{"ab", "(a)(b)", "\\9|\\3|", "||"}, // and neither does an absent one
			{"abc", "(abc)", "x\\@", "abc"}, // the text before \@ is dropped
			{"abc", "(abc)", "\\@y", "abcy"},
			{"abc", "abc", "x\\@", NULL}, // \@ without group 1 fails the whole template
			{"abc", "(abc)", "a\\nb", "a\\nb"}, // not an escape: both characters stay
			{"abc", "(abc)", "a\\\\b\\\\", "a\\b\\"},
			{"abc", "(abc)", "end\\", "end\\"},
			{"abc", "(abc)", "\\\\1", "\\1"},
			{"xx abc yy", "abc", "", "xx abc yy"}, // no template: the whole subject
			{"xx abc yy", "abc", NULL, "xx abc yy"},
			{"xx abc yy", "q", "\\0", NULL},
			{"a\xFF"
			 "b",
					"a(.)b", "[\\1]", "[?]"}, // output is made valid UTF-8
			{"a\nb", "^b", "\\0", "b"},
	};

	for (const auto &c : cases)
	{
		// Starts with a value so that a case without output proves that the old string does not
		// survive.
		char *out = tvk_strdup(NULL, "previous");

		// The template may be null, and a std::string must not be built from a null pointer.
		SCOPED_TRACE(std::string(c.pattern) + " / " + (NULL != c.output_template ? c.output_template : "(null)"));
		// Success is expected even where the pattern does not match or the template fails; callers
		// learn of that only from the null output.
		ASSERT_EQ(SUCCEED, tvk_regexp_sub(c.subject, c.pattern, c.output_template, &out));

		if (NULL == c.out)
		{
			EXPECT_EQ(nullptr, out);
		}
		else
		{
			ASSERT_NE(nullptr, out);
			EXPECT_STREQ(c.out, out);
		}

		tvk_free(out);
	}
}

TEST(regexp, substitution_options_and_errors)
{
	char *out = tvk_strdup(NULL, "kept");

	EXPECT_EQ(FAIL, tvk_regexp_sub("abc", "(", "\\0", &out));
	EXPECT_STREQ("kept", out); // a bad pattern leaves the output alone

	EXPECT_EQ(SUCCEED, tvk_regexp_sub(NULL, "a", "\\0", &out));
	EXPECT_EQ(nullptr, out);

	// Unlike tvk_regexp_sub, this variant does not let ^ match after a newline, so the same
	// subject and pattern give no output here.
	EXPECT_EQ(SUCCEED, tvk_mregexp_sub("a\nb", "^b", "\\0", &out));
	EXPECT_EQ(nullptr, out);
	EXPECT_EQ(SUCCEED, tvk_iregexp_sub("ABC", "b", "\\0", &out));
	EXPECT_STREQ("B", out);
	tvk_free(out);
}

TEST(regexp, template_limit_does_not_split_characters)
{
	tvk_regexp_t *regexp = NULL;
	const char *error = NULL;
	const struct
	{
		const char *output_template;
		// Counted in bytes of the output, 0 for no limit.
		size_t limit;
		const char *out;
	} cases[] = {
			{"\\1", 0, "a\xC3\xA9\xE2\x82\xAC"},
			{"\\1", 1, "a"},
			{"\\1", 2, "a"}, // é would be cut after its lead byte
			{"\\1", 3, "a\xC3\xA9"},
			{"\\1", 4, "a\xC3\xA9"},
			{"\\1", 5, "a\xC3\xA9"},
			{"\\1", 6, "a\xC3\xA9\xE2\x82\xAC"},
			{"xy\\1", 3, "xya"},
			{"xyz\\1", 3, "xyz"},
			{"abcdef", 4, "abcd"},
			{"ab\\ncd", 3, "ab\\"},
	};

	// The captured text is 6 bytes long: one for 'a', two for é and three for €. Limits 4 and 5
	// would cut into the €, so the output falls back to the 3 bytes before it.
	ASSERT_EQ(SUCCEED, tvk_regexp_compile_ext("<(.*)>", &regexp, 0, &error));

	for (const auto &c : cases)
	{
		char *out = NULL;

		SCOPED_TRACE(std::string(c.output_template) + " limit " + std::to_string(c.limit));
		ASSERT_EQ(SUCCEED,
				tvk_mregexp_sub_precompiled("<a\xC3\xA9\xE2\x82\xAC>", regexp, c.output_template, c.limit, &out));
		EXPECT_STREQ(c.out, out);
		tvk_free(out);
	}

	char *out = tvk_strdup(NULL, "x");

	// The precompiled variant reports a missing match as FAIL, where tvk_regexp_sub returns
	// SUCCEED with null output.
	EXPECT_EQ(FAIL, tvk_mregexp_sub_precompiled("no brackets", regexp, "\\1", 0, &out));
	EXPECT_EQ(nullptr, out);
	tvk_regexp_free(regexp);

	ASSERT_EQ(SUCCEED, tvk_regexp_compile_ext("abc", &regexp, 0, &error));
	// The pattern has no group 1, so \@ fails the template, and here that too is reported as FAIL.
	EXPECT_EQ(FAIL, tvk_mregexp_sub_precompiled("abc", regexp, "\\@", 0, &out));
	tvk_regexp_free(regexp);
}

// Holds the rows of named global expressions. A pattern "@name" tests all rows added under that
// name, and they must all be satisfied; other patterns are used directly as regular expressions.
class global_expressions : public ::testing::Test
{
  protected:
	tvk_vector_ptr_t v;

	void SetUp() override
	{
		tvk_vector_ptr_create(&v);
	}

	void TearDown() override
	{
		// The rows have to be released first: destroying the vector comes last, once it is known
		// to be empty.
		tvk_regexp_clean_expressions(&v);
		EXPECT_EQ(0, v.values_num);
		tvk_vector_ptr_destroy(&v);
	}

	// Returns 1 for a match, 0 for none and FAIL when the test cannot be done. The case flag
	// matters for direct patterns only; "@name" tests follow the flag stored with each row.
	int match(const char *subject, const char *pattern, int case_sensitive = 1)
	{
		return regexp_match_ex(&v, subject, pattern, case_sensitive);
	}
};

TEST_F(global_expressions, substring_and_no_substring)
{
	add_regexp_ex(&v, "errors", "error", GLOBAL_REGEXP_SUBSTRING, ',', 1);
	add_regexp_ex(&v, "errors", "debug", GLOBAL_REGEXP_NO_SUBSTRING, ',', 1);

	EXPECT_EQ(1, match("error x", "@errors"));
	// The first row is satisfied by "error", but the second forbids "debug", so the whole
	// expression fails.
	EXPECT_EQ(0, match("debug error", "@errors"));
	EXPECT_EQ(0, match("ERROR x", "@errors"));
	EXPECT_EQ(FAIL, match("error x", "@nosuch"));
	EXPECT_EQ(FAIL, match("error x", "@Errors"));
	EXPECT_EQ(SUCCEED, tvk_global_regexp_exists("errors", &v));
	EXPECT_EQ(FAIL, tvk_global_regexp_exists("nosuch", &v));
}

TEST_F(global_expressions, case_insensitive_rows)
{
	add_regexp_ex(&v, "ci", "ERROR", GLOBAL_REGEXP_SUBSTRING, ',', 0);
	add_regexp_ex(&v, "ci_re", "^ERR.R$", GLOBAL_REGEXP_MATCH, ',', 0);
	add_regexp_ex(&v, "odd", "error", GLOBAL_REGEXP_SUBSTRING, ',', 2);

	EXPECT_EQ(1, match("an error", "@ci"));
	EXPECT_EQ(1, match("x\nerror\ny", "@ci_re")); // multi-line, caseless
	EXPECT_EQ(0, match("error", "@odd")); // neither sensitive nor insensitive
}

TEST_F(global_expressions, any_substring_list)
{
	// The delimiter belongs to the row. With '|' the list "a,b|c" has the pieces "a,b" and "c",
	// and the comma is ordinary text.
	add_regexp_ex(&v, "list", "foo,bar", GLOBAL_REGEXP_ANY_SUBSTRING, ',', 1);
	add_regexp_ex(&v, "trailing", "foo,", GLOBAL_REGEXP_ANY_SUBSTRING, ',', 1);
	add_regexp_ex(&v, "gap", "foo,,bar", GLOBAL_REGEXP_ANY_SUBSTRING, ',', 1);
	add_regexp_ex(&v, "empty", "", GLOBAL_REGEXP_ANY_SUBSTRING, ',', 1);
	add_regexp_ex(&v, "pipe", "a,b|c", GLOBAL_REGEXP_ANY_SUBSTRING, '|', 1);

	EXPECT_EQ(1, match("xfoox", "@list"));
	EXPECT_EQ(1, match("xbarx", "@list"));
	EXPECT_EQ(0, match("foo,bar", "@pipe"));
	EXPECT_EQ(1, match("a,b", "@pipe"));
	EXPECT_EQ(0, match("xbazx", "@list"));
	EXPECT_EQ(0, match("zzz", "@trailing")); // the piece after a trailing delimiter is not tested
	EXPECT_EQ(1, match("zzz", "@gap")); // an empty piece occurs everywhere
	// An empty list has no piece to test and matches nothing, unlike the empty piece between two
	// delimiters.
	EXPECT_EQ(0, match("zzz", "@empty"));

	// the list is cut in place while testing and restored
	EXPECT_STREQ("foo,bar", ((tvk_expression_t *)v.values[0])->expression);
	EXPECT_STREQ("foo,,bar", ((tvk_expression_t *)v.values[2])->expression);
}

TEST_F(global_expressions, match_and_no_match)
{
	add_regexp_ex(&v, "m", "[0-9]+", GLOBAL_REGEXP_MATCH, ',', 1);
	add_regexp_ex(&v, "m", "debug", GLOBAL_REGEXP_NO_MATCH, ',', 1);
	add_regexp_ex(&v, "bad", "(", GLOBAL_REGEXP_MATCH, ',', 1);
	add_regexp_ex(&v, "badno", "(", GLOBAL_REGEXP_NO_MATCH, ',', 1);

	EXPECT_EQ(1, match("code 42", "@m"));
	EXPECT_EQ(0, match("code", "@m"));
	EXPECT_EQ(0, match("debug 42", "@m"));
	EXPECT_EQ(FAIL, match("x", "@bad"));
	// A pattern that does not compile is an error for the negated type as well; it must not pass
	// as "did not match".
	EXPECT_EQ(FAIL, match("x", "@badno"));
}

TEST_F(global_expressions, output_of_the_last_matching_row)
{
	char *out = NULL;

	add_regexp_ex(&v, "m", "code ([0-9]+)", GLOBAL_REGEXP_MATCH, ',', 1);
	add_regexp_ex(&v, "m", "id=(\\w+)", GLOBAL_REGEXP_MATCH, ',', 1);
	add_regexp_ex(&v, "s", "code", GLOBAL_REGEXP_SUBSTRING, ',', 1);
	add_regexp_ex(&v, "f", "code ([0-9]+)", GLOBAL_REGEXP_MATCH, ',', 1);
	add_regexp_ex(&v, "f", "nothere", GLOBAL_REGEXP_SUBSTRING, ',', 1);

	// Both rows match and each has a group 1, "42" in the first and "abc" in the second; the later
	// one wins.
	EXPECT_EQ(1, regexp_sub_ex(&v, "code 42 id=abc", "@m", 1, "\\1", &out));
	EXPECT_STREQ("abc", out);
	tvk_free(out);

	// without a regular-expression row the output is the whole line
	EXPECT_EQ(1, regexp_sub_ex(&v, "code 42 id=abc", "@s", 1, "\\1", &out));
	EXPECT_STREQ("code 42 id=abc", out);
	tvk_free(out);

	// a row that fails after a match drops the output built so far
	EXPECT_EQ(0, regexp_sub_ex(&v, "code 42", "@f", 1, "\\1", &out));
	EXPECT_EQ(nullptr, out);
}

TEST_F(global_expressions, plain_and_empty_patterns)
{
	char *out = NULL;

	EXPECT_EQ(1, match("abc", "b"));
	EXPECT_EQ(0, match("abc", "B"));
	EXPECT_EQ(1, match("abc", "B", 0));
	EXPECT_EQ(FAIL, match("abc", "("));

	// An empty or null pattern matches any line and gives it back whole. The output pointer may be
	// null when only the result matters.
	EXPECT_EQ(1, regexp_sub_ex(&v, "whole line", "", 1, NULL, &out));
	EXPECT_STREQ("whole line", out);
	tvk_free(out);
	EXPECT_EQ(1, regexp_sub_ex(&v, "whole line", NULL, 1, NULL, NULL));

	EXPECT_EQ(1, regexp_sub_ex(&v, "k=v", "(\\w)=(\\w)", 1, "\\2\\1", &out));
	EXPECT_STREQ("vk", out);
	tvk_free(out);
	EXPECT_EQ(0, regexp_sub_ex(&v, "kv", "(\\w)=(\\w)", 1, "\\2\\1", &out));
	EXPECT_EQ(nullptr, out);
}

// The type of a row comes from the server; an unknown one fails the test
// quietly instead of reporting an impossible state on every line.
TEST_F(global_expressions, unknown_types_fail_without_a_report)
{
	const int types[] = {250, 251, 5, -1, 255};

	for (int type : types)
	{
		// Rows stay in the vector until the fixture is torn down, so each type needs its own name
		// to be tested alone.
		std::string name = "t" + std::to_string(type);

		add_regexp_ex(&v, name.c_str(), "x", type, ',', 1);

		testing::internal::CaptureStderr();
		EXPECT_EQ(FAIL, match("x", ("@" + name).c_str())) << type;
		std::string err = testing::internal::GetCapturedStderr();

		EXPECT_EQ(std::string::npos, err.find("Something impossible")) << err;
	}
}

TEST(regexp, escape)
{
	char *s = tvk_strdup(NULL, "a.b*c!#$()*+-.:<=>?[\\]^{|}z");

	// Takes the address of the pointer because the string is replaced by a new one.
	tvk_regexp_escape(&s);
	EXPECT_STREQ("a\\.b\\*c\\!\\#\\$\\(\\)\\*\\+\\-\\.\\:\\<\\=\\>\\?\\[\\\\\\]\\^\\{\\|\\}z", s);

	// the escaped text matches the original literally
	EXPECT_NE(nullptr, tvk_regexp_match("xa.b*c!#$()*+-.:<=>?[\\]^{|}zx", s, NULL));
	// An unescaped dot would accept the X.
	EXPECT_EQ(nullptr, tvk_regexp_match("aXb*c!#$()*+-.:<=>?[\\]^{|}z", s, NULL));
	tvk_free(s);

	char *plain = tvk_strdup(NULL, "abc /,%&@~`'\"");
	char *before = plain;

	tvk_regexp_escape(&plain);
	EXPECT_STREQ("abc /,%&@~`'\"", plain);
	// Even with nothing to escape the caller gets a new string, so pointers to the old one must
	// not be kept.
	EXPECT_NE(before, plain);
	tvk_free(plain);

	char *empty = NULL;

	tvk_regexp_escape(&empty);
	EXPECT_EQ(nullptr, empty);
}

TEST(regexp, wildcards)
{
	// The wildcard must cover the whole value. "*bc" against "abcbc" needs a second try: the first
	// "bc" is not at the end, so the star has to take in more text.
	const struct
	{
		const char *value;
		const char *wildcard;
		int match;
	} cases[] = {
			{"system.run[ls]", "system.run[*]", 1}, {"system.run[ls]", "system.run[*", 1},
			{"system.run", "system.run[*]", 0}, {"abc", "a*c*", 1}, {"abc", "a*b", 0}, {"", "**", 1}, {"", "", 1},
			{"a", "", 0}, {"", "a", 0}, {"abc", "*", 1}, {"abcbc", "*bc", 1}, {"abcbd", "a*b*d", 1},
			{"ab", "a*b*c", 0}, {"ABC", "abc", 0}, {"mississippi", "m*iss*ppi", 1}, {"aaa", "a*a*a*a", 0},
			{"abc", "abc*", 1}, {"a?c", "a?c", 1}, {"abc", "a?c", 0}, // '?' is an ordinary character
	};

	for (const auto &c : cases)
		EXPECT_EQ(c.match, tvk_wildcard_match(c.value, c.wildcard)) << c.value << " ~ " << c.wildcard;
}

// With '*' as the only special character, fnmatch is an independent oracle.
TEST(regexp, wildcards_agree_with_fnmatch)
{
	// The fixed seed gives the same sequence on every run, so a failure can be repeated.
	std::mt19937 rng(7);
	const char value_chars[] = "ab";
	const char wildcard_chars[] = "ab*";

	for (int i = 0; i < 20000; i++)
	{
		std::string value, wildcard;

		// Short strings over two letters make repeated and partial matches frequent, which is
		// where a wrong retry after a star would show. Values have 0 to 6 characters, wildcards 0
		// to 5.
		for (unsigned n = rng() % 7; 0 < n; n--)
			value += value_chars[rng() % 2];
		for (unsigned n = rng() % 6; 0 < n; n--)
			wildcard += wildcard_chars[rng() % 3];

		int expected = (0 == fnmatch(wildcard.c_str(), value.c_str(), FNM_NOESCAPE) ? 1 : 0);

		ASSERT_EQ(expected, tvk_wildcard_match(value.c_str(), wildcard.c_str())) << value << " ~ " << wildcard;

		std::string minimized = wildcard;

		tvk_wildcard_minimize(&minimized[0]);
		// Minimizing shortens the text in place and the string object does not notice. Without the
		// new size the search below would also look at leftover characters behind the terminator.
		minimized.resize(strlen(minimized.c_str()));
		ASSERT_EQ(std::string::npos, minimized.find("**")) << wildcard;
		// Minimizing may change only the form of a wildcard, never what it matches.
		ASSERT_EQ(expected, tvk_wildcard_match(value.c_str(), minimized.c_str())) << value << " ~ " << minimized;
	}
}

TEST(regexp, wildcard_minimize)
{
	// Only runs of stars shrink, each to a single star; separate stars and other characters stay
	// as they are.
	const struct
	{
		const char *in;
		const char *out;
	} cases[] = {{"a**b***", "a*b*"}, {"***", "*"}, {"", ""}, {"abc", "abc"}, {"**a*b**c", "*a*b*c"}};

	for (const auto &c : cases)
	{
		std::string s = c.in;

		tvk_wildcard_minimize(&s[0]);
		EXPECT_STREQ(c.out, s.c_str()) << c.in;
	}
}

} // namespace
