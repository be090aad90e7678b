// The key registry and the dispatcher: lookup, parameter checks, access
// rules, local and module keys, the agent items, and the -t and -p output.
#include "tvktest.h"
#include "sysinfo.h"
#include "alias.h"
#include "cfg_keyaccess.h"
#include "log.h"

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

namespace
{

// what the test handlers saw
std::vector<std::string> seen;

// Rebuilds the key from the parsed request, so the log shows what the parser handed over. Quotes
// are gone by then: test.main[x,"y,z"] is recorded as test.main[x,y,z], although it has two
// parameters. Without parameters no brackets are added.
std::string request_text(const AGENT_REQUEST *request)
{
	std::string text(request->key);

	for (int i = 0; i < request->nparam; i++)
		text += std::string(0 == i ? "[" : ",") + request->params[i];

	return 0 != request->nparam ? text + "]" : text;
}

// Answers 1 where handler_local answers 2, so the value alone tells which list served a key that
// stands in both.
int handler_main(AGENT_REQUEST *request, AGENT_RESULT *result)
{
	seen.push_back("main:" + request_text(request));
	SET_UI64_RESULT(result, 1);
	return SYSINFO_SUCCEED;
}

int handler_local(AGENT_REQUEST *request, AGENT_RESULT *result)
{
	seen.push_back("local:" + request_text(request));
	SET_UI64_RESULT(result, 2);
	return SYSINFO_SUCCEED;
}

// Fails without leaving a message. The dispatcher passes that on as it is for test.silent but
// fills in "Unknown error." for module.silent, which differs only in its module flag.
int handler_silent_fail(AGENT_REQUEST *request, AGENT_RESULT *result)
{
	(void)request;
	(void)result;
	return SYSINFO_FAIL;
}

int handler_fail_msg(AGENT_REQUEST *request, AGENT_RESULT *result)
{
	(void)request;
	return tvk_fail_msg(result, "own message");
}

// any value but SYSINFO_SUCCEED is a failure
int handler_odd_result(AGENT_REQUEST *request, AGENT_RESULT *result)
{
	(void)request;
	// The value is set before the failure on purpose: the expected outcome "NOTSUPPORTED u:3"
	// shows that the dispatcher leaves the slot filled.
	SET_UI64_RESULT(result, 3);
	return -1;
}

// Fills four slots of one result, so that the -t output has to show them side by side and keep the
// line feed inside the text.
int handler_two_slots(AGENT_REQUEST *request, AGENT_RESULT *result)
{
	(void)request;
	SET_UI64_RESULT(result, 5);
	SET_DBL_RESULT(result, 0.1);
	SET_STR_RESULT(result, tvk_strdup(NULL, "s"));
	SET_TEXT_RESULT(result, tvk_strdup(NULL, "two\nlines"));
	return SYSINFO_SUCCEED;
}

class Dispatch : public ::testing::Test
{
  protected:
	void SetUp() override
	{
		static const TVK_METRIC rows[] = {
				{"test.main", METRIC_FLAG_PARAMS, handler_main, "a,b"},
				{"test.both", METRIC_FLAG_PARAMS, handler_main, NULL},
				{"test.silent", 0, handler_silent_fail, NULL},
				{"test.fail", 0, handler_fail_msg, NULL},
				{"test.odd", 0, handler_odd_result, NULL},
				{"test.slots", 0, handler_two_slots, NULL},
				{"module.silent", METRIC_FLAG_MODULE, handler_silent_fail, NULL},
				{"module.fail", METRIC_FLAG_MODULE, handler_fail_msg, NULL},
				{"module.ok", METRIC_FLAG_MODULE | METRIC_FLAG_PARAMS, handler_main, NULL},
		};
		// Same key as a row of the common list but with another handler; only the request flags
		// decide which of the two answers.
		static const TVK_METRIC local_row = {"test.both", METRIC_FLAG_PARAMS, handler_local, NULL};
		char error[MAX_STRING_LEN];

		seen.clear();
		// Saved before the first ASSERT, because TearDown runs even when SetUp stops early and
		// would otherwise restore values that were never stored.
		saved_hostname = CONFIG_HOSTNAME;
		saved_level = tvk_log_level;

		// The built-in rows go in first. BuiltInTablesInOrder relies on this, as it expects the
		// agent items ahead of the rows added below.
		init_metrics();

		for (const TVK_METRIC &row : rows)
			ASSERT_EQ(SUCCEED, add_metric(&row, error, sizeof(error))) << error;

		ASSERT_EQ(SUCCEED, add_metric_local(&local_row, error, sizeof(error))) << error;
	}

	void TearDown() override
	{
		// Aliases and metrics live in global lists, so whatever a test adds has to go before the
		// next SetUp fills them again.
		alias_list_free();
		free_metrics();
		CONFIG_HOSTNAME = saved_hostname;
		tvk_log_level = saved_level;
	}

	// the result of process: its code and the slots in the -t notation
	static std::string run(const char *key, unsigned flags)
	{
		AGENT_RESULT result;
		std::ostringstream out;

		// The slots have to be in a known state before process, since a handler may fail without
		// touching the result, as handler_silent_fail does.
		init_result(&result);

		int ret = process(key, flags, &result);

		// A return code other than the two known ones becomes "?", which matches no expectation.
		// The double slot is not printed here; it is checked through test_output.
		out << (SUCCEED == ret ? "SUCCEED" : NOTSUPPORTED == ret ? "NOTSUPPORTED" : "?");

		if (0 != (result.type & RESULT_TYPE_UINT64))
			out << " u:" << result.ui64;
		if (0 != (result.type & RESULT_TYPE_STRING))
			out << " s:" << result.str;
		if (0 != (result.type & RESULT_TYPE_TEXT))
			out << " t:" << result.text;
		if (0 != (result.type & RESULT_TYPE_MESSAGE))
			out << " m:" << result.msg;

		// The text is already copied into the stream, so the strings of the result can be released
		// before it is returned.
		free_result(&result);

		return out.str();
	}

	static std::string test_output(const char *key)
	{
		::testing::internal::CaptureStdout();
		// test_parameter prints instead of returning a value, so its standard output is captured
		// around the call.
		test_parameter(key);
		return ::testing::internal::GetCapturedStdout();
	}

	// Only the pointer is kept, not a copy. AgentHostname points CONFIG_HOSTNAME at an array on
	// its own stack, so the old pointer has to be back before anything else reads it.
	char *saved_hostname;
	int saved_level;
};

TEST_F(Dispatch, Outcomes)
{
	// The flags 5 are 4 with bit 1 added, and that bit brings in the local list: test.both[q]
	// gives 2 with 5 but 1 with 4 or 0. A key without a local row, such as test.main[r], still
	// falls through to the common list. PROCESS_FLAG_MODULE_ONLY hides agent.ping, which is not a
	// module row.
	const struct
	{
		const char *key;
		unsigned flags;
		const char *expect;
	} cases[] = {
			{"agent.ping", 4, "SUCCEED u:1"},
			{"agent.variant", 4, "SUCCEED u:1"},
			{"agent.version", 4, "SUCCEED s:" TVK_VERSION},
			{"agent.ping[x]", 4, "NOTSUPPORTED m:Item does not allow parameters."},
			{"agent.ping[]", 4, "NOTSUPPORTED m:Item does not allow parameters."},
			{"agent.ping[", 4, "NOTSUPPORTED m:Invalid item key format."},
			{"agent ping", 4, "NOTSUPPORTED m:Invalid item key format."},
			{"", 4, "NOTSUPPORTED m:Invalid item key format."},
			{"no.such.key", 4, "NOTSUPPORTED m:Unsupported item key."},
			{"AGENT.PING", 4, "NOTSUPPORTED m:Unsupported item key."},
			{"agent.pin", 4, "NOTSUPPORTED m:Unsupported item key."},
			{"test.main[x,\"y,z\"]", 4, "SUCCEED u:1"},
			{"test.fail", 4, "NOTSUPPORTED m:own message"},
			{"test.silent", 4, "NOTSUPPORTED"},
			{"test.odd", 4, "NOTSUPPORTED u:3"},
			{"module.silent", 4, "NOTSUPPORTED m:Unknown error."},
			{"module.fail", 4, "NOTSUPPORTED m:own message"},
			{"module.ok[p]", 4 | PROCESS_FLAG_MODULE_ONLY, "SUCCEED u:1"},
			{"agent.ping", PROCESS_FLAG_MODULE_ONLY, "NOTSUPPORTED m:Unsupported item key."},
			// the local list comes first only for local requests
			{"test.both[q]", 5, "SUCCEED u:2"},
			{"test.both[q]", 4, "SUCCEED u:1"},
			{"test.both[q]", 0, "SUCCEED u:1"},
			{"test.main[r]", 5, "SUCCEED u:1"},
			{"log[/var/log/messages]", 4, "NOTSUPPORTED m:Accessible only as active check."},
			{"eventlog[system]", 0, "NOTSUPPORTED m:Accessible only as active check."},
	};

	for (const auto &c : cases)
		EXPECT_EQ(c.expect, run(c.key, c.flags)) << c.key << " flags " << c.flags;

	// Six cases reach a recording handler, in table order. A refused request that still ran one of
	// them would show up here as an extra entry, even if its reply were right.
	EXPECT_EQ((std::vector<std::string>{"main:test.main[x,y,z]", "main:module.ok[p]", "local:test.both[q]",
					  "main:test.both[q]", "main:test.both[q]", "main:test.main[r]"}),
			seen);
}

TEST_F(Dispatch, AgentHostname)
{
	// An unset host name is not a failure: the item succeeds with an empty string.
	CONFIG_HOSTNAME = NULL;
	EXPECT_EQ("SUCCEED s:", run("agent.hostname", 4));

	// An array rather than a literal, as CONFIG_HOSTNAME is a pointer to non-const char.
	char name[] = "host-1";

	CONFIG_HOSTNAME = name;
	EXPECT_EQ("SUCCEED s:host-1", run("agent.hostname", 4));
}

TEST_F(Dispatch, KeyAccessRulesApplyUnlessLocal)
{
	// The pattern needs brackets in the key: test.both[q] is denied, while the bare test.both in
	// the table below still succeeds.
	ASSERT_EQ(SUCCEED, add_key_access_rule("DenyKey", "test.both[*]", TVK_KEY_ACCESS_DENY));
	ASSERT_EQ(SUCCEED, add_key_access_rule("DenyKey", "agent.version", TVK_KEY_ACCESS_DENY));

	// The refusal looks the same as for an unknown key, so the log has to tell them apart; the
	// level is raised to have the denial written out.
	tvk_log_level = LOGLEVEL_DEBUG;

	const struct
	{
		const char *key;
		unsigned flags;
		const char *expect;
	} cases[] = {
			// passive checks, -t and -p
			{"test.both[q]", 4, "NOTSUPPORTED m:Unsupported item key."},
			// active checks are held to the same rules
			{"test.both[q]", 0, "NOTSUPPORTED m:Unsupported item key."},
			{"agent.version", 0, "NOTSUPPORTED m:Unsupported item key."},
			// the agent's own configuration items are not
			{"test.both[q]", 5, "SUCCEED u:2"},
			{"agent.version", 1, "SUCCEED s:" TVK_VERSION},
			// rules match the whole key
			{"test.both", 4, "SUCCEED u:1"},
			{"agent.ping", 0, "SUCCEED u:1"},
	};

	for (const auto &c : cases)
	{
		::testing::internal::CaptureStderr();
		EXPECT_EQ(c.expect, run(c.key, c.flags)) << c.key << " flags " << c.flags;

		std::string log = ::testing::internal::GetCapturedStderr();
		// Derived from the expected reply, so the rows that succeed also check that no denial was
		// logged for them.
		bool denied = NULL != strstr(c.expect, "Unsupported");

		EXPECT_EQ(denied, std::string::npos != log.find("Key access denied: \"" + std::string(c.key) + "\""))
				<< c.key << ": " << log;
	}

	// an unknown key is not a denied one
	::testing::internal::CaptureStderr();
	// The reply is word for word that of a denied key; only the missing log line shows that no
	// rule was involved.
	EXPECT_EQ("NOTSUPPORTED m:Unsupported item key.", run("no.such.key", 4));
	EXPECT_EQ(std::string::npos, ::testing::internal::GetCapturedStderr().find("Key access denied"));
}

TEST_F(Dispatch, DenialIsLoggedWithTheKeyAsGiven)
{
	// The rule names the target of the alias, not the alias. It can only hit if the alias is
	// resolved before the rules are applied.
	ASSERT_EQ(SUCCEED, add_key_access_rule("DenyKey", "agent.ping", TVK_KEY_ACCESS_DENY));
	add_alias("my.ping", "agent.ping");
	tvk_log_level = LOGLEVEL_DEBUG;

	::testing::internal::CaptureStderr();
	EXPECT_EQ("NOTSUPPORTED m:Unsupported item key.", run("my.ping", PROCESS_FLAG_WITH_ALIAS));

	std::string log = ::testing::internal::GetCapturedStderr();

	// The reply alone would also fit an alias that was never resolved. The log line proves the
	// denial, and it carries the requested name, not agent.ping.
	EXPECT_NE(std::string::npos, log.find("Key access denied: \"my.ping\"")) << log;
}

TEST_F(Dispatch, AliasesOnlyWithTheFlag)
{
	add_alias("my.ping", "agent.ping");

	EXPECT_EQ("SUCCEED u:1", run("my.ping", PROCESS_FLAG_WITH_ALIAS));
	// The alias still exists here; without the flag the name is looked up as it stands and no row
	// has it.
	EXPECT_EQ("NOTSUPPORTED m:Unsupported item key.", run("my.ping", 0));
}

TEST_F(Dispatch, RegistrationRefusesDuplicates)
{
	// Handler and flags do not matter for a clash: the key alone makes this row a duplicate.
	const TVK_METRIC again = {"agent.ping", 0, handler_main, NULL};
	const TVK_METRIC fresh = {"test.fresh", METRIC_FLAG_PARAMS, handler_main, "x"};
	char error[MAX_STRING_LEN];

	EXPECT_EQ(FAIL, add_metric(&again, error, sizeof(error)));
	EXPECT_STREQ("key \"agent.ping\" already exists", error);

	// the local list is a list of its own
	EXPECT_EQ(SUCCEED, add_metric_local(&again, error, sizeof(error)));
	// The first local add went through although the common list has the key; the second is
	// refused, so each list checks its own rows.
	EXPECT_EQ(FAIL, add_metric_local(&again, error, sizeof(error)));

	ASSERT_EQ(SUCCEED, add_metric(&fresh, error, sizeof(error)));

	// rows are copies: the last row is the new one, followed by the end row
	const TVK_METRIC *m = commands;

	// Looks one row ahead to stop on the last real row, not on the end row. This needs at least
	// one row in the table, which the built-in items provide.
	while (NULL != m[1].key)
		m++;

	EXPECT_STREQ("test.fresh", m->key);
	// Equal text at a different address shows that the key was duplicated, so the caller's row
	// need not outlive the call. The same holds for the test parameter below.
	EXPECT_NE(fresh.key, m->key);
	EXPECT_STREQ("x", m->test_param);
	EXPECT_NE(fresh.test_param, m->test_param);
	// The end row is cleared as a whole after the table has grown, not just its key.
	EXPECT_EQ(nullptr, m[1].function);
	EXPECT_EQ(nullptr, m[1].test_param);
}

TEST_F(Dispatch, BuiltInTablesInOrder)
{
	std::vector<std::string> keys;

	for (const TVK_METRIC *m = commands; NULL != m->key; m++)
		keys.push_back(m->key);

	// Guards the range below, which would run past the end of a shorter list.
	ASSERT_LE(4u, keys.size());
	EXPECT_EQ((std::vector<std::string>{"agent.hostname", "agent.ping", "agent.variant", "agent.version"}),
			std::vector<std::string>(keys.begin(), keys.begin() + 4));

	// A null key marks the end of the table, so this first rules out an empty local list. The
	// fixture's test.both was added later and therefore does not come first.
	ASSERT_NE(nullptr, commands_local[0].key);
	EXPECT_STREQ("system.run", commands_local[0].key);
}

TEST_F(Dispatch, TestOutputFormat)
{
	// The key is padded to a fixed column, then each filled slot follows in its own brackets. A
	// failure prints the fixed TVK_NOTSUPPORTED mark and, if there is a message, a second pair of
	// brackets with it; test.silent has none.
	const struct
	{
		const char *key;
		const char *expect;
	} cases[] = {
			{"agent.ping", "agent.ping                                    [u|1]\n"},
			{"agent.version", "agent.version                                 [s|" TVK_VERSION "]\n"},
			{"test.slots", "test.slots                                    [u|5] [d|0.1] [s|s] [t|two\nlines]\n"},
			{"test.fail", "test.fail                                     [m|TVK_NOTSUPPORTED] [own message]\n"},
			{"test.silent", "test.silent                                   [m|TVK_NOTSUPPORTED]\n"},
			{"agent.ping[x]",
					"agent.ping[x]                                 [m|TVK_NOTSUPPORTED] "
					"[Item does not allow parameters.]\n"},
			// a key wider than the column is not cut
			{"test.main[aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa]",
					"test.main[aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa] [u|1]\n"},
	};

	for (const auto &c : cases)
		EXPECT_EQ(c.expect, test_output(c.key));
}

TEST_F(Dispatch, TestOutputResolvesAliases)
{
	add_alias("my.ping", "agent.ping");

	// The first column keeps the name that was asked for, while the value comes from agent.ping.
	EXPECT_EQ("my.ping                                       [u|1]\n", test_output("my.ping"));
}

TEST_F(Dispatch, PrintAllItems)
{
	char error[MAX_STRING_LEN];
	// No rule denies this key, yet it is expected to be absent from the list below.
	const TVK_METRIC perf = {"__UserPerfCounter", 0, handler_main, NULL};

	ASSERT_EQ(SUCCEED, add_metric(&perf, error, sizeof(error)));
	ASSERT_EQ(SUCCEED, add_user_parameter("my.user", "echo user", error, sizeof(error))) << error;
	ASSERT_EQ(SUCCEED, add_user_parameter("my.users[*]", "echo $1", error, sizeof(error))) << error;
	ASSERT_EQ(SUCCEED, add_key_access_rule("DenyKey", "system.run[*]", TVK_KEY_ACCESS_DENY));
	// The rule has to name the key as the listing builds it: test.main was registered with the
	// test parameter "a,b", which gives test.main[a,b].
	ASSERT_EQ(SUCCEED, add_key_access_rule("DenyKey", "test.main[a,b]", TVK_KEY_ACCESS_DENY));
	ASSERT_EQ(SUCCEED, add_key_access_rule("DenyKey", "my.user", TVK_KEY_ACCESS_DENY));
	// the DNS items would ask the machine's resolver
	for (const char *dns : {"net.dns[*]", "net.dns.record[*]", "net.tcp.dns[*]", "net.tcp.dns.query[*]"})
		ASSERT_EQ(SUCCEED, add_key_access_rule("DenyKey", dns, TVK_KEY_ACCESS_DENY));
	// Added in this order so that the listing, newest first, has to turn it around.
	add_alias("alias.old", "agent.ping");
	add_alias("alias.new", "agent.variant");

	::testing::internal::CaptureStdout();
	test_parameters();

	std::istringstream out(::testing::internal::GetCapturedStdout());
	std::vector<std::string> lines;

	for (std::string line; std::getline(out, line);)
		lines.push_back(line);

	std::vector<std::string> keys;

	// Everything up to the first blank counts as the key, so one with a blank in its parameter is
	// cut short. That is why the absent list below has "system.run[echo" without a closing
	// bracket.
	for (const std::string &line : lines)
		keys.push_back(line.substr(0, line.find(' ')));

	// Four agent items at the front and two aliases at the back are the least that the ranges
	// below need.
	ASSERT_LE(6u, keys.size());
	EXPECT_EQ((std::vector<std::string>{"agent.hostname", "agent.ping", "agent.variant", "agent.version"}),
			std::vector<std::string>(keys.begin(), keys.begin() + 4));

	// denied keys are skipped, test parameters go in brackets (not for user
	// parameters), the aliases come last, newest first
	for (const char *absent : {"system.run[echo", "test.main[a,b]", "my.user", "__UserPerfCounter",
				 "net.dns[,example.com]", "net.tcp.dns.query[,example.com]"})
	{
		EXPECT_EQ(keys.end(), std::find(keys.begin(), keys.end(), absent)) << absent;
	}

	// A test parameter is printed in brackets, while test.both, registered with NULL there, stands
	// bare. The user parameter my.users[*] loses its brackets too.
	EXPECT_NE(keys.end(), std::find(keys.begin(), keys.end(), "log[logfile]"));
	EXPECT_NE(keys.end(), std::find(keys.begin(), keys.end(), "test.both"));
	EXPECT_NE(keys.end(), std::find(keys.begin(), keys.end(), "my.users"));
	EXPECT_EQ((std::vector<std::string>{"alias.new", "alias.old"}),
			std::vector<std::string>(keys.end() - 2, keys.end()));
	EXPECT_EQ("alias.new                                     [u|1]", lines[lines.size() - 2]);
}

// Calls the parameter handling directly with a fixed name, so neither the registry nor the real
// host name of the machine plays a part.
TEST(HostnameParams, TypeAndTransform)
{
	// An empty parameter means its default, as in [,lower], which keeps the full name and only
	// changes its case. The words themselves are case-sensitive: "Host" is refused.
	const struct
	{
		const char *key;
		int ret;
		const char *expect; // the value, or the message
	} cases[] = {
			{"system.hostname", SUCCEED, "Node1.Lab.Local"},
			{"system.hostname[]", SUCCEED, "Node1.Lab.Local"},
			{"system.hostname[host]", SUCCEED, "Node1.Lab.Local"},
			{"system.hostname[shorthost]", SUCCEED, "Node1"},
			{"system.hostname[shorthost,lower]", SUCCEED, "node1"},
			{"system.hostname[,lower]", SUCCEED, "node1.lab.local"},
			{"system.hostname[host,none]", SUCCEED, "Node1.Lab.Local"},
			{"system.hostname[host,]", SUCCEED, "Node1.Lab.Local"},
			{"system.hostname[netbios]", FAIL, "NetBIOS is not supported on the current platform."},
			{"system.hostname[Host]", FAIL, "Invalid first parameter."},
			{"system.hostname[shorthost,upper]", FAIL, "Invalid second parameter."},
	};

	for (const auto &c : cases)
	{
		AGENT_REQUEST request;
		AGENT_RESULT result;
		// Each case needs its own heap copy, because a successful call hands the string to the
		// result and may shorten or lower it in place.
		char *hostname = tvk_strdup(NULL, "Node1.Lab.Local");

		init_request(&request);
		init_result(&result);
		ASSERT_EQ(SUCCEED, parse_item_key(c.key, &request));

		// Has to be an ASSERT: the branches below release the name according to the expected
		// outcome, and after a mismatch the wrong owner would free it.
		ASSERT_EQ(c.ret, hostname_handle_params(&request, &result, hostname)) << c.key;

		if (SUCCEED == c.ret)
		{
			EXPECT_EQ(RESULT_TYPE_STRING, result.type) << c.key;
			EXPECT_EQ(hostname, result.str) << c.key; // taken over, not copied
			EXPECT_STREQ(c.expect, result.str) << c.key;
		}
		else
		{
			EXPECT_EQ(RESULT_TYPE_MESSAGE, result.type) << c.key;
			EXPECT_STREQ(c.expect, result.msg) << c.key;
			EXPECT_STREQ("Node1.Lab.Local", hostname) << c.key;
			// After a failure the name still belongs to the caller; after a success free_result
			// below releases it as part of the result.
			tvk_free(hostname);
		}

		free_result(&result);
		free_request(&request);
	}
}

} // namespace
