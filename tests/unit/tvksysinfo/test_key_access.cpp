// Key access rules: pattern parsing, matching, duplicates and the tidying of the list.
#include "tvktest.h"
#include "sysinfo.h"
#include "cfg_keyaccess.h"
#include "log.h"

#include <string>
#include <vector>

namespace
{

const tvk_key_access_rule_type_t A = TVK_KEY_ACCESS_ALLOW;
const tvk_key_access_rule_type_t D = TVK_KEY_ACCESS_DENY;

// One rule as a test writes it down. There is no parameter name here, because add() derives it
// from the type.
struct rule_line
{
	tvk_key_access_rule_type_t type;
	const char *pattern;
};

// Any value other than TVK_KEY_ACCESS_ALLOW reads as "deny".
std::string type_name(int type)
{
	return TVK_KEY_ACCESS_ALLOW == type ? "allow" : "deny";
}

// the list as "type:pattern" texts
std::vector<std::string> list_rules()
{
	// The rules come out in list order, so a comparison with an expected vector checks their order
	// as well as their contents. The pattern is printed as the rule stores it, while the parsed
	// elements are not shown.
	std::vector<std::string> out;

	for (int i = 0; i < key_access_rules.values_num; i++)
	{
		const tvk_key_access_rule_t *rule = (const tvk_key_access_rule_t *)key_access_rules.values[i];

		out.push_back(type_name(rule->type) + ":" + rule->pattern);
	}

	return out;
}

// A line counts once its newline is found, so a tail without one is dropped: "a\n\nb" gives "a"
// and "", and "b" is lost. Empty lines in the middle are kept.
std::vector<std::string> split_lines(const std::string &text)
{
	std::vector<std::string> lines;
	size_t start = 0, end;

	while (std::string::npos != (end = text.find('\n', start)))
	{
		lines.push_back(text.substr(start, end - start));
		start = end + 1;
	}

	return lines;
}

// the lines logged while fn ran, without the "<program> [<pid>]: <Level>: " prefix
template <typename F> std::vector<std::string> logged(F fn)
{
	// Standard error is redirected from the capture call until GetCapturedStderr takes the text
	// back. GoogleTest allows one such capture at a time, so fn must not start another.
	std::vector<std::string> out;

	testing::internal::CaptureStderr();
	fn();

	for (const std::string &line : split_lines(testing::internal::GetCapturedStderr()))
	{
		// The prefix is cut in two steps. For "prog [12]: Warning: removed x" the first search
		// stops at "]: ", the second starts at "Warning" and finds the ": " after it, and the text
		// from two characters further on is "removed x". Searching for ": " alone would stop after
		// the process id and keep the level in the text.
		size_t pos = line.find("]: ");

		if (std::string::npos != pos)
			pos = line.find(": ", pos + 3);

		// A line where either search failed is kept whole, so unexpected output shows up in the
		// comparison instead of vanishing.
		out.push_back(std::string::npos == pos ? line : line.substr(pos + 2));
	}

	return out;
}

class KeyAccess : public ::testing::Test
{
  protected:
	void SetUp() override
	{
		// key_access_rules is a global list, so it is set up and released around each test. Rules
		// left over from one test would otherwise take part in the decisions of the next.
		init_key_access_rules();
	}

	void TearDown() override
	{
		free_key_access_rules();
	}

	// Adds the rules in the given order. A dropped duplicate or conflicting rule also returns
	// SUCCEED, so such lines may be passed here, but an invalid pattern may not. A failed
	// ASSERT_EQ leaves this helper and not the calling test, which then goes on with a shorter
	// list.
	void add(const std::vector<rule_line> &lines)
	{
		for (const rule_line &line : lines)
		{
			ASSERT_EQ(
					SUCCEED, add_key_access_rule(A == line.type ? "AllowKey" : "DenyKey", line.pattern, line.type))
					<< line.pattern;
		}
	}
};

// Parsing

struct parse_case
{
	const char *pattern;
	std::vector<std::string> elements; // empty: invalid
	// This is 1 for a pattern whose brackets hold nothing at all, such as "key[]". "key[,]" has
	// two empty parameters and gives 0.
	int empty_arguments;
};

class KeyAccessParse : public ::testing::TestWithParam<parse_case>
{
};

TEST_P(KeyAccessParse, Elements)
{
	const parse_case &c = GetParam();
	// The rule is created directly and never enters key_access_rules, so TearDown does not release
	// it and the test has to do so on both of its paths.
	tvk_key_access_rule_t *rule = tvk_key_access_rule_create(c.pattern, D);

	if (c.elements.empty())
	{
		EXPECT_EQ(nullptr, rule) << c.pattern;
		// This matters when the expectation above fails and a rule was returned after all.
		tvk_key_access_rule_free(rule);
		return;
	}

	ASSERT_NE(nullptr, rule) << c.pattern;

	// Copying the C strings into std::string makes the comparison below look at the characters and
	// not at the pointers.
	std::vector<std::string> elements(rule->elements.values, rule->elements.values + rule->elements.values_num);

	EXPECT_EQ(c.elements, elements) << c.pattern;
	EXPECT_EQ(c.empty_arguments, rule->empty_arguments) << c.pattern;
	// The pattern keeps its original spelling although the elements are simplified:
	// "k**ey[a***b,**]" is split into "k*ey", "a*b" and "*", but is stored unchanged.
	EXPECT_STREQ(c.pattern, rule->pattern);
	EXPECT_EQ(D, rule->type);

	tvk_key_access_rule_free(rule);
}

// The first element is the key name and the rest are parameters. A run of asterisks shrinks to
// one, and so does a row of "*" parameters at the end: "key[a,*,*]" becomes "key", "a", "*". In
// "key[*,a,*]" the "a" separates them, so both stay. An array parameter is one element without its
// own brackets.
INSTANTIATE_TEST_SUITE_P(Patterns, KeyAccessParse,
		::testing::Values(parse_case{"vfs.file.contents", {"vfs.file.contents"}, 0},
				parse_case{"system.run[*]", {"system.run", "*"}, 0}, parse_case{"key[]", {"key"}, 1},
				parse_case{"*[]", {"*"}, 1}, parse_case{"*", {"*"}, 0},
				parse_case{"k**ey[a***b,**]", {"k*ey", "a*b", "*"}, 0},
				parse_case{"key[a,*,*]", {"key", "a", "*"}, 0}, parse_case{"key[*,*,*]", {"key", "*"}, 0},
				parse_case{"key[*,a,*]", {"key", "*", "a", "*"}, 0},
				parse_case{"key[\"a,b\",\"\",c]", {"key", "a,b", "", "c"}, 0},
				parse_case{"key[a,[b,c]]", {"key", "a", "b,c"}, 0}, parse_case{"key[,]", {"key", "", ""}, 0},
				parse_case{"", {}, 0}, parse_case{"[a]", {}, 0}, parse_case{"key[a", {}, 0},
				parse_case{"key]", {}, 0}, parse_case{"key a", {}, 0}, parse_case{"key[a]x", {}, 0},
				parse_case{"key[\"a]", {}, 0}));

TEST_F(KeyAccess, InvalidPatternFails)
{
	// The message names the configuration parameter passed as the first argument and quotes the
	// pattern as written, with no escaping of inner quotes.
	std::vector<std::string> log = logged([]() {
		EXPECT_EQ(FAIL, add_key_access_rule("DenyKey", "key[\"a]", D));
		EXPECT_EQ(FAIL, add_key_access_rule("AllowKey", "[x]", A));
	});

	EXPECT_EQ((std::vector<std::string>{"failed to process DenyKey access rule \"key[\"a]\"",
					  "failed to process AllowKey access rule \"[x]\""}),
			log);
	EXPECT_EQ(0, key_access_rules.values_num);
}

TEST_F(KeyAccess, DuplicatesAndConflicts)
{
	// Comparison works on the parsed form. "key[p,*,*]" equals "key[p,*]" and "k*[]" equals
	// "k**[]", so the later one of each pair is dropped. The same pattern with the same type is a
	// duplicate, and with the other type a conflict. "k*" is accepted after "k**[]" because one
	// has empty brackets and the other has none.
	std::vector<std::string> log = logged([this]() {
		add({{D, "a[x]"}, {D, "a[x]"}, {A, "a[x]"}, {D, "key[p,*]"}, {D, "key[p,*,*]"}, {A, "k**[]"}, {D, "k*[]"},
				{D, "k*"}});
		// add() knows two parameter names, so this call is made directly to see a third one in the
		// message.
		EXPECT_EQ(SUCCEED, add_key_access_rule("EnableRemoteCommands", "a[x]", A));
	});

	// The blank at the end of each message is part of the expected text.
	EXPECT_EQ(
			(std::vector<std::string>{
					"DenyKey access rule \"a[x]\" was not added because it duplicates another rule defined above ",
					"AllowKey access rule \"a[x]\" was not added because it conflicts with another rule defined above ",
					"DenyKey access rule \"key[p,*,*]\" was not added because it duplicates another rule defined above ",
					"DenyKey access rule \"k*[]\" was not added because it conflicts with another rule defined above ",
					"EnableRemoteCommands access rule \"a[x]\" was not added because it conflicts with another rule"
					" defined above "}),
			log);
	EXPECT_EQ((std::vector<std::string>{"deny:a[x]", "deny:key[p,*]", "allow:k**[]", "deny:k*"}), list_rules());
}

// Matching: one deny rule, then a key

struct match_case
{
	const char *rule;
	const char *key;
	bool matches;
};

// KeyAccess supplies the setup of the list and WithParamInterface just the parameter.
// TestWithParam would bring in ::testing::Test a second time.
class KeyAccessMatch : public KeyAccess, public ::testing::WithParamInterface<match_case>
{
};

TEST_P(KeyAccessMatch, FirstRuleDecides)
{
	const match_case &c = GetParam();

	// With a single deny rule the answer shows whether it matched: D if it did, A if the key fell
	// through to the default. Keys that do not parse also give D, which is why the last two rows
	// say true without any real match.
	add({{D, c.rule}});

	EXPECT_EQ(c.matches ? D : A, check_key_access_rules(c.key)) << c.rule << " vs " << c.key;
}

INSTANTIATE_TEST_SUITE_P(Rules, KeyAccessMatch,
		::testing::Values(match_case{"*", "agent.ping", true}, match_case{"*", "vfs.fs.size[/,free]", true},
				match_case{"*", "key[]", true},
				// the catch-all ignores its empty brackets, in matching as in tidying
				match_case{"*[]", "agent.ping", true}, match_case{"*[]", "key[a]", true},
				match_case{"system.run[*]", "system.run[ls]", true},
				match_case{"system.run[*]", "system.run[ls,wait]", true},
				match_case{"system.run[*]", "system.run[]", true},
				match_case{"system.run[*]", "system.run", false},
				match_case{"system.run[*]", "system.runx[ls]", false},
				match_case{"vfs.file.contents", "vfs.file.contents", true},
				match_case{"vfs.file.contents", "vfs.file.contents[]", false},
				match_case{"vfs.file.contents", "vfs.file.contents[/etc/passwd]", false},
				match_case{"vfs.file.contents", "VFS.file.contents", false}, match_case{"key[]", "key[]", true},
				match_case{"key[]", "key[\"\"]", true}, match_case{"key[]", "key", false},
				match_case{"key[]", "key[a]", false}, match_case{"key[]", "key[,]", false},
				match_case{"vfs.file.*[/etc/*]", "vfs.file.contents[/etc/passwd]", true},
				match_case{"vfs.file.*[/etc/*]", "vfs.file.size[/etc/]", true},
				match_case{"vfs.file.*[/etc/*]", "vfs.file.contents[/etc/passwd,UTF-8]", false},
				match_case{"vfs.file.*[/etc/*]", "vfs.file.contents[/var/log]", false},
				match_case{"vfs.file.*[/etc/*]", "vfs.file.contents", false},
				match_case{"key[a,*]", "key[a]", true}, match_case{"key[a,*]", "key[a,]", true},
				match_case{"key[a,*]", "key[a,b,c,d]", true}, match_case{"key[a,*]", "key", false},
				match_case{"key[a,*]", "key[]", false}, match_case{"key[a,*]", "key[b,a]", false},
				match_case{"key[a,*,*]", "key[a]", true}, match_case{"key[a,b]", "key[a,b]", true},
				match_case{"key[a,b]", "key[a]", false}, match_case{"key[a,b]", "key[a,b,c]", false},
				match_case{"key[*,b]", "key[x,b]", true}, match_case{"key[*,b]", "key[,b]", true},
				match_case{"key[*,b]", "key[b]", false}, match_case{"key[*]", "key[x]", true},
				match_case{"key[*]", "key[x,y]", true}, match_case{"key[*]", "key", false},
				match_case{"key[\"\"]", "key[]", true}, match_case{"key[\"\"]", "key", false},
				match_case{"k*[*x]", "kernel[ax]", true}, match_case{"k*[*x]", "kernel[xa]", false},
				match_case{"key[[a,b]]", "key[[a,b]]", true}, match_case{"key[a b]", "key[a b]", true},
				match_case{"key[a]", "key[ a]", true}, // leading blanks are not part of a parameter
				match_case{"key[x]", "key[x", true}, // a key that does not parse is denied
				match_case{"key[x]", "key[x]y", true}));

TEST_F(KeyAccess, FirstMatchingRuleWins)
{
	// The first rule that matches decides, so the narrow allow has to stand before the broad deny
	// of system.run. "vfs.*" has no brackets and covers keys without parameters, so
	// "vfs.file.size[/tmp]" passes it by and reaches the allow rule after it.
	add({{A, "system.run[echo *]"}, {D, "system.run[*]"}, {D, "vfs.*"}, {A, "vfs.file.size[*]"}});

	EXPECT_EQ(A, check_key_access_rules("system.run[echo hello]"));
	EXPECT_EQ(D, check_key_access_rules("system.run[ls]"));
	EXPECT_EQ(D, check_key_access_rules("vfs.fs"));
	EXPECT_EQ(A, check_key_access_rules("vfs.file.size[/tmp]"));
	// No rule matches this key, and such keys are allowed.
	EXPECT_EQ(A, check_key_access_rules("agent.ping"));
}

// Checks a request that is already parsed instead of a key text. The same structure serves both
// keys, so it is freed and initialised again in between.
TEST_F(KeyAccess, RequestsAsParsed)
{
	AGENT_REQUEST request;

	add({{D, "net.if.in[lo,*]"}});

	init_request(&request);
	ASSERT_EQ(SUCCEED, parse_item_key("net.if.in[lo,bytes]", &request));
	EXPECT_EQ(D, check_request_access_rules(&request));
	free_request(&request);

	init_request(&request);
	ASSERT_EQ(SUCCEED, parse_item_key("net.if.in[eth0]", &request));
	EXPECT_EQ(A, check_request_access_rules(&request));
	free_request(&request);
}

// Tidying

struct finalize_case
{
	// Becomes the test's name, so it has to be unique in the table and made of letters, digits and
	// underscores.
	const char *name;
	std::vector<rule_line> lines;
	std::vector<std::string> rules;
	std::vector<std::string> warnings;
};

class KeyAccessFinalize : public KeyAccess, public ::testing::WithParamInterface<finalize_case>
{
};

TEST_P(KeyAccessFinalize, ListAndWarnings)
{
	const finalize_case &c = GetParam();

	add(c.lines);

	// The capture covers finalizing alone, so messages from adding the rules cannot get into the
	// expected warnings.
	std::vector<std::string> log = logged([]() { finalize_key_access_rules_configuration(); });

	EXPECT_EQ(c.rules, list_rules());
	EXPECT_EQ(c.warnings, log);
}

// Three things happen to the list. Rules after a catch-all are removed, reported in list order.
// Allow rules at the end are removed from the back, so "WalkStopsAtDeny" reports "d" before "c"
// and keeps "a", which stands before the deny. Allow rules for system.run survive that walk,
// because a deny of "system.run[*]" is then appended, unless that pattern or a catch-all is
// already there.
INSTANTIATE_TEST_SUITE_P(Lists, KeyAccessFinalize,
		::testing::Values(finalize_case{"NoRules", {}, {"deny:system.run[*]"}, {}},
				finalize_case{"OnlyDenySystemRun", {{D, "system.run[*]"}}, {"deny:system.run[*]"}, {}},
				finalize_case{"OnlyAllowSystemRun", {{A, "system.run[*]"}}, {"allow:system.run[*]"}, {}},
				finalize_case{"OnlyDenyAll", {{D, "*"}}, {"deny:*"}, {}},
				finalize_case{"TrailingAllowRemoved", {{D, "vfs.file.contents[/etc/passwd]"}, {A, "vfs.file.*"}},
						{"deny:vfs.file.contents[/etc/passwd]", "deny:system.run[*]"},
						{"removed redundant trailing AllowKey \"vfs.file.*\" rule"}},
				finalize_case{"UnreachableAfterCatchAll",
						{{A, "agent.*"}, {D, "*"}, {D, "vfs.*"}, {A, "system.run[*]"}},
						{"allow:agent.*", "deny:*"},
						{"removed unreachable DenyKey \"vfs.*\" rule",
								"removed unreachable AllowKey \"system.run[*]\" rule"}},
				finalize_case{"SystemRunBeforeCatchAllDecides", {{A, "system.run[*]"}, {D, "*"}},
						{"allow:system.run[*]", "deny:*"}, {}},
				finalize_case{"EmptyBracketsCatchAll", {{D, "*[]"}, {D, "vfs.*"}}, {"deny:*[]"},
						{"removed unreachable DenyKey \"vfs.*\" rule"}},
				finalize_case{"TrailingSystemRunAllowsStay",
						{{D, "vfs.*"}, {A, "system.run[echo *]"}, {A, "agent.*"}, {A, "system.run"}},
						{"deny:vfs.*", "allow:system.run[echo *]", "allow:system.run", "deny:system.run[*]"},
						{"removed redundant trailing AllowKey \"agent.*\" rule"}},
				finalize_case{"WalkStopsAtDeny", {{A, "a"}, {D, "b"}, {A, "c"}, {A, "d"}},
						{"allow:a", "deny:b", "deny:system.run[*]"},
						{"removed redundant trailing AllowKey \"d\" rule",
								"removed redundant trailing AllowKey \"c\" rule"}},
				finalize_case{"AllowSystemRunWithOthers", {{D, "vfs.*"}, {A, "system.run[*]"}},
						{"deny:vfs.*", "allow:system.run[*]"}, {}}),
		[](const ::testing::TestParamInfo<finalize_case> &info) { return std::string(info.param.name); });

TEST_F(KeyAccess, DefaultDenyOfSystemRun)
{
	// Finalizing the empty list leaves the one default rule, "deny:system.run[*]".
	finalize_key_access_rules_configuration();

	EXPECT_EQ(D, check_key_access_rules("system.run[ls]"));
	EXPECT_EQ(D, check_key_access_rules("system.run[]"));
	// Without brackets the key does not match the default rule.
	EXPECT_EQ(A, check_key_access_rules("system.run"));
	EXPECT_EQ(A, check_key_access_rules("agent.ping"));
	EXPECT_EQ(A, check_key_access_rules("vfs.file.contents[/etc/passwd]"));
	// The blanks keep this text from parsing as a key, and that alone denies it.
	EXPECT_EQ(D, check_key_access_rules("not a key"));
}

using KeyAccessDeathTest = KeyAccess;

TEST_F(KeyAccessDeathTest, RulesAllowingEverythingStopStartup)
{
	// This text is used as part of a regular expression, where its dots match any character.
	const std::string message =
			"ERROR: Item key access rules are configured to match all keys, indicating "
			"possible configuration problem.  Please remove the rules if that was the purpose.\n";

	// In this style the child process runs the test binary anew up to the statement under test.
	// The rules are added inside each statement, so they exist in the child alone and the blocks
	// below do not see each other's rules.
	testing::FLAGS_gtest_death_test_style = "threadsafe";

	// the catch-all itself goes without a message, the rule it hides with one
	EXPECT_EXIT(
			{
				add({{A, "*"}, {D, "system.run[*]"}});
				finalize_key_access_rules_configuration();
			},
			testing::ExitedWithCode(1),
			"^[^\n]*Warning: removed unreachable DenyKey \"system.run\\[\\*\\]\" rule\n[^\n]*" + message + "$");

	// The pattern is anchored at both ends and allows one line, so an additional removal warning
	// would fail the test.
	EXPECT_EXIT(
			{
				add({{A, "*"}});
				finalize_key_access_rules_configuration();
			},
			testing::ExitedWithCode(1), "^[^\n]*" + message + "$");

	EXPECT_EXIT(
			{
				add({{A, "*[]"}});
				finalize_key_access_rules_configuration();
			},
			testing::ExitedWithCode(1), "^[^\n]*" + message + "$");

	// No catch-all is present here. Both rules are removed as trailing allows, last one first, and
	// what remains would let every key through, so the process ends with the same message.
	EXPECT_EXIT(
			{
				add({{A, "agent.*"}, {A, "vfs.*"}});
				finalize_key_access_rules_configuration();
			},
			testing::ExitedWithCode(1),
			"^[^\n]*trailing AllowKey \"vfs.\\*\" rule\n[^\n]*trailing AllowKey \"agent.\\*\" rule\n[^\n]*" +
					message + "$");
}

} // namespace
