// User parameters: registration, parameter substitution with the refused
// characters, and the command the dispatcher hands to the handler.
#include "tvktest.h"
#include "sysinfo.h"
#include "alias.h"
#include "tvkexec.h"

#include <string>
#include <vector>

namespace
{

// Compared as a whole with the reported error, so wording and character order both matter. The
// newline appears in it as the text 0x0a.
const char refused_message[] =
		"Special characters \"\\, ', \", `, *, ?, [, ], {, }, ~, $, !, &, ;, (, ), <, >, |, "
		"#, @, 0x0a\" are not allowed in the parameters.";

// the command a user parameter row would have run
std::vector<std::string> commands_run;

// A metric handler is a plain function without state of its own, so it leaves the command in the
// file-level list. The command arrives as the single string parameter, already substituted.
int record_command(AGENT_REQUEST *request, AGENT_RESULT *result)
{
	EXPECT_EQ(1, request->nparam);
	EXPECT_EQ(REQUEST_PARAMETER_TYPE_STRING, request->types[0]);
	commands_run.push_back(request->params[0]);
	SET_UI64_RESULT(result, 1);
	return SYSINFO_SUCCEED;
}

class UserParameters : public ::testing::Test
{
  protected:
	// The list of commands outlives each test and must be emptied. The metric table is built anew,
	// so keys registered by one test do not count as duplicates in the next.
	void SetUp() override
	{
		commands_run.clear();
		CONFIG_UNSAFE_USER_PARAMETERS = 0;
		init_metrics();
	}

	void TearDown() override
	{
		// Resets the switch here too, since some tests turn it on and other tests in the program
		// expect it off.
		CONFIG_UNSAFE_USER_PARAMETERS = 0;
		free_metrics();
	}

	// Looks in the live metric table, which ends at a row with a null key. Returns null when the
	// key is not there.
	static const TVK_METRIC *find(const char *key)
	{
		for (const TVK_METRIC *m = commands; NULL != m->key; m++)
		{
			if (0 == strcmp(m->key, key))
				return m;
		}

		return nullptr;
	}

	// registers a row that records the command instead of running it
	static void add_recording(const char *key, unsigned flags, const char *command)
	{
		// The command template sits in the row's test_param field, where the registration test
		// also looks for it.
		const TVK_METRIC row = {key, flags, record_command, command};
		char error[MAX_STRING_LEN];

		ASSERT_EQ(SUCCEED, add_metric(&row, error, sizeof(error))) << error;
	}

	// Folds return code and result into one string: "t:" for text, "m:" for a message, otherwise a
	// bare word. A recorded command stores the number 1, so it shows up as "SUCCEED". The text is
	// copied before the result is freed.
	static std::string run(const char *key)
	{
		AGENT_RESULT result;
		std::string out;

		init_result(&result);

		int ret = process(key, PROCESS_FLAG_WITH_ALIAS, &result);

		if (SUCCEED == ret && 0 != (result.type & RESULT_TYPE_TEXT))
			out = std::string("t:") + result.text;
		else if (SUCCEED == ret)
			out = "SUCCEED";
		else if (0 != (result.type & RESULT_TYPE_MESSAGE))
			out = std::string("m:") + result.msg;
		else
			out = "NOTSUPPORTED";

		free_result(&result);

		return out;
	}
};

// The rows share one table and depend on their order: "my.key" must be registered first for the
// last two rows to be duplicates. The "[*]" is not part of the name, so "my.key[*]" collides with
// "my.key" as well.
TEST_F(UserParameters, Registration)
{
	const struct
	{
		const char *key;
		int ret;
		const char *error;
		unsigned flags;
	} cases[] = {
			{"my.key", SUCCEED, "", METRIC_FLAG_USERPARAM},
			{"my.any[*]", SUCCEED, "", METRIC_FLAG_USERPARAM | METRIC_FLAG_PARAMS},
			{"my.x[x]", FAIL, "syntax error", 0},
			{"my.e[]", FAIL, "syntax error", 0},
			{"my.q[\"*\"]", FAIL, "syntax error", 0},
			{"my.two[*,*]", FAIL, "syntax error", 0},
			{"my.sp[ *]", FAIL, "syntax error", 0},
			{"my key", FAIL, "syntax error", 0},
			{"", FAIL, "syntax error", 0},
			{"system.run", FAIL, "key \"system.run\" already exists", 0},
			{"agent.ping[*]", FAIL, "key \"agent.ping\" already exists", 0},
			{"my.key", FAIL, "key \"my.key\" already exists", 0},
			{"my.key[*]", FAIL, "key \"my.key\" already exists", 0},
	};

	for (const auto &c : cases)
	{
		char error[MAX_STRING_LEN] = "";

		// Stops at the first mismatch, because later rows rely on what the earlier ones
		// registered.
		ASSERT_EQ(c.ret, add_user_parameter(c.key, "echo cmd", error, sizeof(error))) << c.key;

		if (SUCCEED == c.ret)
		{
			// The table holds the name without its brackets: "my.any[*]" is looked up as "my.any".
			// A key without a bracket is used whole.
			const TVK_METRIC *m = find(std::string(c.key).substr(0, strcspn(c.key, "[")).c_str());

			ASSERT_NE(nullptr, m) << c.key;
			EXPECT_EQ(c.flags, m->flags) << c.key;
			EXPECT_EQ(EXECUTE_USER_PARAMETER, m->function) << c.key;
			EXPECT_STREQ("echo cmd", m->test_param) << c.key;
		}
		else
		{
			EXPECT_STREQ(c.error, error) << c.key;
		}
	}
}

struct SubstCase
{
	const char *command;
	const char *key;
	int unsafe;
	const char *expect; // the command, or the message
};

class Substitution : public UserParameters, public ::testing::WithParamInterface<SubstCase>
{
};

TEST_P(Substitution, BuildsTheCommand)
{
	const SubstCase &c = GetParam();
	std::string key(c.key);
	// For a key without a bracket, find gives npos and substr then returns the whole key.
	std::string name = key.substr(0, key.find('['));

	add_recording(name.c_str(), METRIC_FLAG_USERPARAM | METRIC_FLAG_PARAMS, c.command);
	// Must come before run(), as the refusal is decided while the key is processed.
	CONFIG_UNSAFE_USER_PARAMETERS = c.unsafe;

	std::string out = run(c.key);

	// An expectation that starts with "m:" is a refusal, and then the handler must not have been
	// reached at all.
	if (0 == strncmp(c.expect, "m:", 2))
	{
		EXPECT_EQ(c.expect, out);
		EXPECT_TRUE(commands_run.empty()) << "the command must not run";
	}
	else
	{
		EXPECT_EQ("SUCCEED", out);
		ASSERT_EQ(1u, commands_run.size());
		EXPECT_EQ(c.expect, commands_run[0]);
	}
}

// Kept at file level because the cases hold bare pointers into it.
const std::string refused = std::string("m:") + refused_message;

// A missing parameter becomes empty, so "echo $1 $2" with [a] gives "echo a " with the blank kept.
// Only one digit is read: $10 is $1 followed by 0, giving "a0". $0 inserts the template itself and
// is not expanded again, and $$ gives a single dollar sign.
INSTANTIATE_TEST_SUITE_P(Commands, Substitution,
		::testing::Values(SubstCase{"echo $1 $2", "my.echo[a]", 0, "echo a "},
				SubstCase{"echo $1 $2", "my.echo[a,b]", 0, "echo a b"},
				SubstCase{"echo $1 $2", "my.echo", 0, "echo  "},
				SubstCase{"echo $2$1", "my.echo[\"x,y\",z]", 0, "echo zx,y"},
				SubstCase{"echo $9", "my.echo[1,2,3,4,5,6,7,8,9]", 0, "echo 9"},
				SubstCase{"echo $10", "my.echo[a,b]", 0, "echo a0"},
				SubstCase{"run $0 now", "my.echo[a]", 0, "run run $0 now now"},
				SubstCase{"cost $$5", "my.echo[a]", 0, "cost $5"},
				SubstCase{"keep $x and $", "my.echo[a]", 0, "keep $x and $"}, SubstCase{"$", "my.echo[a]", 0, "$"},
				SubstCase{"no dollars", "my.echo[a]", 0, "no dollars"},
				SubstCase{"echo $1", "my.echo[a;b]", 0, refused.c_str()},
				SubstCase{"echo $1", "my.echo[a;b]", 1, "echo a;b"},
				SubstCase{"echo $1", "my.echo[\"$(id)\"]", 0, refused.c_str()},
				SubstCase{"echo $1", "my.echo[\"a\\\"b\"]", 0, refused.c_str()},
				SubstCase{"echo $1", "my.echo[a@b]", 0, refused.c_str()},
				SubstCase{"echo $1", "my.echo[\"a\nb\"]", 0, refused.c_str()},
				// an array parameter is text like any other
				SubstCase{"echo $1", "my.echo[[a,b]]", 0, "echo a,b"},
				// only the parameters that are substituted are checked
				SubstCase{"echo $1", "my.echo[ok,a|b]", 0, "echo ok"},
				SubstCase{"echo $2", "my.echo[ok,a|b]", 0, refused.c_str()}));

TEST_F(UserParameters, EveryRefusedCharacter)
{
	// The refused characters are tried one at a time, each between two harmless letters, so none
	// can hide behind another.
	for (const char *c = "\\'\"`*?[]{}~$!&;()<>|#@\n"; '\0' != *c; c++)
	{
		char error[MAX_STRING_LEN];
		char *out = NULL;
		AGENT_REQUEST request;

		init_request(&request);
		request.key = tvk_strdup(NULL, "my.chr");
		add_request_param(&request, tvk_dsprintf(NULL, "x%cy", *c), REQUEST_PARAMETER_TYPE_STRING);

		// The character is printed as a number, since a newline or quote would be hard to read in
		// a failure report.
		EXPECT_EQ(FAIL, replace_param("echo $1", &request, &out, error, sizeof(error))) << (int)*c;
		EXPECT_STREQ(refused_message, error);
		// A refusal leaves the output pointer null, so there is nothing to free on this path.
		EXPECT_EQ(nullptr, out);

		free_request(&request);
	}

	// characters outside the set pass
	AGENT_REQUEST request;
	char error[MAX_STRING_LEN], *out = NULL;

	init_request(&request);
	request.key = tvk_strdup(NULL, "my.chr");
	add_request_param(&request, tvk_strdup(NULL, "a b\t%^+=:/.,-_"), REQUEST_PARAMETER_TYPE_STRING);
	ASSERT_EQ(SUCCEED, replace_param("echo $1", &request, &out, error, sizeof(error)));
	EXPECT_STREQ("echo a b\t%^+=:/.,-_", out);
	// After a success the caller owns the built command.
	tvk_free(out);
	free_request(&request);
}

// Without the parameter flag the command is taken literally, so $1, $0 and the semicolon stay as
// they are. The call with a parameter is turned down before the handler, which is why only one
// command is recorded.
TEST_F(UserParameters, PlainCommandRunsUnchanged)
{
	add_recording("my.plain", METRIC_FLAG_USERPARAM, "echo $1 ;$0");

	EXPECT_EQ("SUCCEED", run("my.plain"));
	EXPECT_EQ("m:Item does not allow parameters.", run("my.plain[x]"));
	ASSERT_EQ(1u, commands_run.size());
	EXPECT_EQ("echo $1 ;$0", commands_run[0]);
}

// Uses the real command handler instead of the recorder, so the expected texts are the output of
// the shell.
TEST_F(UserParameters, RunsThroughTheShell)
{
	char error[MAX_STRING_LEN];

	ASSERT_EQ(SUCCEED, add_user_parameter("my.echo[*]", "echo $1 $2", error, sizeof(error))) << error;
	// The shell's printf receives \n as two characters and turns it into a line break. The
	// expected "one\ntwo" shows that the final line break is removed from the output.
	ASSERT_EQ(SUCCEED, add_user_parameter("my.cmd", "printf 'one\\ntwo\\n'", error, sizeof(error))) << error;

	EXPECT_EQ("t:a", run("my.echo[a]"));
	EXPECT_EQ("t:a b", run("my.echo[a,b]"));
	EXPECT_EQ("t:one\ntwo", run("my.cmd"));
	EXPECT_EQ(std::string("m:") + refused_message, run("my.echo[a;b]"));

	CONFIG_UNSAFE_USER_PARAMETERS = 1;
	EXPECT_EQ("t:a\nc", run("my.echo[a;echo c]")); // the shell ran "echo a;echo c "
}

} // namespace
