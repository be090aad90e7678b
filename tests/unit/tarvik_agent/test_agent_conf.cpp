// The agent's configuration: defaults after parsing, ServerActive
// destinations, the host name taken from an item, key access lines, the
// validation that decides whether the daemon may start, and the Alias and
// UserParameter lines.  Every configuration error ends the process, so error
// cases run in a forked child whose standard error and status are checked.

#include "tvktest.h"

#include "agent_conf.h"
#include "alias.h"
#include "cfg.h"
#include "cfg_keyaccess.h"
#include "daemon.h"
#include "log.h"
#include "sysinfo.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

namespace
{

// a key whose value is 200 characters, to show the host name cut
int long_name(AGENT_REQUEST *request, AGENT_RESULT *result)
{
	(void)request;
	tvk_set_str_result(result, std::string(200, 'h').c_str());
	return SYSINFO_SUCCEED;
}

// The item fails with a message of its own, which lets a test tell a host name item that reports
// an error from one that gives a value.
int failing_name(AGENT_REQUEST *request, AGENT_RESULT *result)
{
	(void)request;
	return tvk_fail_msg(result, "no name here");
}

// Takes the address of the pointer, so that tvk_free works on the configuration variable itself
// and not on a copy held by the loop.
void free_str(char **s)
{
	tvk_free(*s);
}

// Fixture for tests that load a configuration either in this process, where the globals can be
// inspected afterwards, or in a forked child, whose changes to them die with it. TearDown undoes
// the first kind, so that the tests do not depend on their order.
class AgentConf : public TempDirTest
{
  protected:
	void SetUp() override
	{
		init_metrics();

		// Static storage keeps the rows valid after SetUp returns, while the tests still resolve
		// these keys.
		static TVK_METRIC rows[] = {
				{(char *)"test.longname", 0, long_name, NULL},
				{(char *)"test.noname", 0, failing_name, NULL},
		};
		char error[256];

		for (const auto &row : rows)
			ASSERT_EQ(SUCCEED, add_metric(&row, error, sizeof(error))) << error;
	}

	void TearDown() override
	{
		// These strings are process-wide and outlive the test object. A Hostname left by one test
		// would matter to the next, since a given Hostname takes precedence over HostnameItem.
		for (char **s : {&CONFIG_HOSTS_ALLOWED, &CONFIG_HOSTNAME, &CONFIG_HOSTNAME_ITEM, &CONFIG_HOST_METADATA,
					 &CONFIG_HOST_METADATA_ITEM, &CONFIG_HOST_INTERFACE, &CONFIG_HOST_INTERFACE_ITEM,
					 &CONFIG_PID_FILE, &CONFIG_LOG_TYPE_STR, &CONFIG_LOG_FILE, &CONFIG_LISTEN_IP,
					 &CONFIG_SOURCE_IP, &CONFIG_LOAD_MODULE_PATH, &CONFIG_USER, &CONFIG_FILE})
		{
			free_str(s);
		}

		tvk_free_config();
		tvk_free_active_args();
		free_metrics();
		alias_list_free();
		// A test that loads StartAgents=0 in this process leaves 0 here. A later configuration
		// without that line, such as the NoServer case, relies on passive checks being enabled.
		CONFIG_PASSIVE_FORKS = 3;
	}

	// writes the lines as the configuration file CONFIG_FILE names
	void write_config(const std::vector<std::string> &lines)
	{
		std::string path = dir + "/agent.conf", text;

		for (const auto &l : lines)
			text += l + "\n";

		FILE *f = fopen(path.c_str(), "w");

		// A fatal assertion may only stand in a function returning void, hence the helper gives no
		// result back.
		ASSERT_NE(nullptr, f);
		fputs(text.c_str(), f);
		// Closing flushes the text to disk before a load, or a child forked for one, opens the
		// file.
		fclose(f);

		CONFIG_FILE = tvk_strdup(CONFIG_FILE, path.c_str());
	}

	// a configuration that passes validation, extended by the given lines
	std::vector<std::string> valid(std::vector<std::string> more = {})
	{
		// Server satisfies the passive checks, Hostname avoids the item lookup, and the log goes
		// to the test's own directory.
		std::vector<std::string> lines = {
				"Server=127.0.0.1", "Hostname=agent-1", "LogType=file", "LogFile=" + dir + "/agent.log"};

		lines.insert(lines.end(), more.begin(), more.end());

		return lines;
	}

	// Performs the load of a daemon start. If tvk_load_config returns, the child exits with 0; a
	// configuration error makes it exit with 1 and leaves the message in err. A requirement of 0
	// demands the file and validates it, 1 tolerates a missing file.
	child_result load_in_child(int requirement)
	{
		return run_in_child([requirement]() {
			TVK_TASK_EX task = {TVK_TASK_START, 0, 0};

			tvk_load_config(requirement, &task);
		});
	}
};

TEST_F(AgentConf, MissingFileIsAcceptedWhenOptionalAndDefaultsAreSet)
{
	TVK_TASK_EX task = {TVK_TASK_TEST_METRIC, 0, 0};

	CONFIG_FILE = tvk_strdup(CONFIG_FILE, (dir + "/absent.conf").c_str());
	tvk_load_config(1, &task);

	EXPECT_STREQ("/tmp/tarvik_agentd.pid", CONFIG_PID_FILE);
	EXPECT_STREQ("/usr/local/tarvik/lib/modules", CONFIG_LOAD_MODULE_PATH);
	EXPECT_STREQ("file", CONFIG_LOG_TYPE_STR);
	EXPECT_EQ(LOGTYPE_FILE, CONFIG_LOG_TYPE);
	EXPECT_EQ(0, CONFIG_ACTIVE_FORKS);
	// With no Alias line the array still exists and holds just its terminating null, so a reader
	// can walk it without a check for null.
	ASSERT_NE(nullptr, CONFIG_ALIASES);
	EXPECT_EQ(nullptr, CONFIG_ALIASES[0]);
}

TEST_F(AgentConf, MissingFileEndsTheStart)
{
	CONFIG_FILE = tvk_strdup(CONFIG_FILE, (dir + "/absent.conf").c_str());

	child_result r = load_in_child(0);

	EXPECT_EQ(1, r.exit_code);
	EXPECT_NE(std::string::npos, r.err.find("cannot open config file")) << r.err;
}

TEST_F(AgentConf, UnknownParameterIsAnError)
{
	write_config(valid({"NoSuchParameter=1"}));

	// The optional mode excuses a missing file only: a file that exists must still parse, so the
	// same exit code is expected as for a required one.
	child_result r = load_in_child(1);

	EXPECT_EQ(1, r.exit_code);
	EXPECT_NE(std::string::npos, r.err.find("unknown parameter \"NoSuchParameter\"")) << r.err;
}

TEST_F(AgentConf, ServerActiveDestinationsKeepTheirOrder)
{
	TVK_TASK_EX task = {TVK_TASK_START, 0, 0};

	// The three entries cover a default port followed by a blank, an explicit port, and a name
	// instead of an address. The first two share a host but differ in port, 10051 against 10052,
	// so they are not duplicates.
	write_config(valid({"ServerActive=127.0.0.1, 127.0.0.1:10052,localhost"}));
	tvk_load_config(0, &task);

	// Fatal, because the lines below index the array up to element 2.
	ASSERT_EQ(3, CONFIG_ACTIVE_FORKS);
	EXPECT_STREQ("127.0.0.1", CONFIG_ACTIVE_ARGS[0].host);
	EXPECT_EQ(10051, CONFIG_ACTIVE_ARGS[0].port);
	EXPECT_STREQ("127.0.0.1", CONFIG_ACTIVE_ARGS[1].host);
	EXPECT_EQ(10052, CONFIG_ACTIVE_ARGS[1].port);
	EXPECT_STREQ("localhost", CONFIG_ACTIVE_ARGS[2].host);
	EXPECT_EQ(10051, CONFIG_ACTIVE_ARGS[2].port);
}

TEST_F(AgentConf, RepeatedServerActiveDestinationEndsTheStart)
{
	// The second entry has no port and gets the default 10051, which makes it equal to the first.
	// Duplicates are therefore judged after the default is filled in, not by comparing the text.
	write_config(valid({"ServerActive=127.0.0.1:10051,127.0.0.1"}));

	child_result r = load_in_child(0);

	EXPECT_EQ(1, r.exit_code);
	EXPECT_NE(std::string::npos, r.err.find("address \"127.0.0.1\" specified more than once")) << r.err;
}

TEST_F(AgentConf, HostnameComesFromTheItemAndIsCut)
{
	write_config({"Server=127.0.0.1", "HostnameItem=test.longname", "LogType=console"});

	// The load and the print share one child because the parent never sees the CONFIG_HOSTNAME the
	// child sets; load_in_child would lose the value.
	child_result r = run_in_child([]() {
		TVK_TASK_EX t = {TVK_TASK_TEST_METRIC, 0, 0};

		tvk_load_config(0, &t);
		fprintf(stderr, "[%s]\n", CONFIG_HOSTNAME);
	});

	// The item returns 200 characters, of which the first 128 are kept.
	std::string cut(128, 'h');

	EXPECT_EQ(0, r.exit_code) << r.err;
	EXPECT_NE(std::string::npos, r.err.find("hostname truncated to [" + cut + "])")) << r.err;
	// The bracket followed by a newline matches the line printed by the child, not the warning,
	// where a parenthesis follows the bracket. This checks the stored value as well as the
	// message.
	EXPECT_NE(std::string::npos, r.err.find("[" + cut + "]\n")) << r.err;
}

// the default HostnameItem, system.hostname, names the host after its node
TEST_F(AgentConf, HostnameDefaultsToTheNodeName)
{
	TVK_TASK_EX task = {TVK_TASK_TEST_METRIC, 0, 0};
	struct utsname name;

	ASSERT_EQ(0, uname(&name));
	write_config({"Server=127.0.0.1"});
	tvk_load_config(1, &task);

	EXPECT_STREQ(name.nodename, CONFIG_HOSTNAME);
}

TEST_F(AgentConf, HostnameWinsOverHostnameItem)
{
	TVK_TASK_EX task = {TVK_TASK_TEST_METRIC, 0, 0};

	// Had the item been used, the name would be a run of 'h'. Server is absent, which is accepted
	// because the optional load skips validation.
	write_config({"Hostname=given", "HostnameItem=test.longname"});
	tvk_load_config(1, &task);

	EXPECT_STREQ("given", CONFIG_HOSTNAME);
}

TEST_F(AgentConf, FailingHostnameItemIsReportedByTheValidation)
{
	write_config({"Server=127.0.0.1", "HostnameItem=test.noname", "LogType=console"});

	child_result r = run_in_child([]() {
		TVK_TASK_EX t = {TVK_TASK_TEST_METRIC, 0, 0};

		tvk_load_config(0, &t);
	});

	EXPECT_EQ(1, r.exit_code);
	EXPECT_NE(std::string::npos, r.err.find("failed to get system hostname from [test.noname])")) << r.err;
	// The failed item does not end the process by itself: it leaves the host name unset, and the
	// validation then finds it missing. Both messages must appear, the cause and the consequence.
	EXPECT_NE(std::string::npos, r.err.find("\"Hostname\" configuration parameter is not defined")) << r.err;
}

// One row of the validation table: the lines to load and a part of the message expected on
// standard error.
struct validation_case
{
	// Becomes part of the test's name, so it must be unique in the table and hold only letters,
	// digits and underscores.
	const char *name;
	std::vector<std::string> lines; // replaces the valid configuration when it holds "-"
	const char *message; // null: the configuration is accepted
};

class AgentConfValidation : public AgentConf, public ::testing::WithParamInterface<validation_case>
{
};

TEST_P(AgentConfValidation, Decides)
{
	const validation_case &c = GetParam();
	std::vector<std::string> lines;

	// Appended lines can override a parameter but not remove one. Cases that need Server or
	// Hostname to be absent start from the log settings alone.
	if (!c.lines.empty() && "-" == c.lines[0])
	{
		// a later line replaces an earlier one
		lines = {"LogType=file", "LogFile=" + dir + "/agent.log"};
		// Starts at the second element, since the "-" is a marker and not a configuration line. In
		// FileLogWithoutFile the appended empty LogFile then replaces the path set above.
		lines.insert(lines.end(), c.lines.begin() + 1, c.lines.end());
	}
	else
		lines = valid(c.lines);

	write_config(lines);

	child_result r = load_in_child(0);

	if (NULL == c.message)
	{
		EXPECT_EQ(0, r.exit_code) << r.err;
		return;
	}

	EXPECT_EQ(1, r.exit_code) << r.err;
	EXPECT_NE(std::string::npos, r.err.find(c.message)) << r.err;
}

// Builds text whose length in bytes is twice its length in characters, to show which of the two a
// limit counts.
std::string utf8_chars(int n)
{
	std::string s;

	for (int i = 0; i < n; i++)
		s += "\xc3\xa9"; // two bytes, one character

	return s;
}

// Several rows sit right at a limit: 1023 for the port, 31 for the timeout, 101 for the agents.
// Metadata255 is 510 bytes long and still accepted, so that limit counts characters. BadServer
// puts a good entry first and expects only the bad one, with a prefix longer than the 32 bits of
// an IPv4 address, to be quoted.
INSTANTIATE_TEST_SUITE_P(Table, AgentConfValidation,
		::testing::Values(validation_case{"Valid", {}, NULL},
				validation_case{"ActiveOnlyNeedsNoServer",
						{"-", "Hostname=h", "StartAgents=0", "ServerActive=127.0.0.1"}, NULL},
				validation_case{"NoChecks", {"-", "Hostname=h", "StartAgents=0"},
						"either active or passive checks must be enabled"},
				validation_case{"NoServer", {"-", "Hostname=h"},
						"StartAgents is not 0, parameter \"Server\" must be defined"},
				validation_case{"BadServer", {"-", "Hostname=h", "Server=127.0.0.1,127.0.0.1/33"},
						"invalid entry in \"Server\" configuration parameter: \"127.0.0.1/33\""},
				validation_case{"BadHostname", {"-", "Server=127.0.0.1", "Hostname=host:1"},
						"invalid \"Hostname\" configuration parameter: 'host:1': name contains invalid character ':'"},
				validation_case{"Metadata255", {"HostMetadata=" + utf8_chars(255)}, NULL},
				validation_case{"Metadata256", {"HostMetadata=" + utf8_chars(256)},
						"the value of \"HostMetadata\" configuration parameter cannot be longer than 255 characters"},
				validation_case{"Interface256", {"HostInterface=" + std::string(256, 'i')},
						"the value of \"HostInterface\" configuration parameter cannot be longer than 255 characters"},
				validation_case{"SourceIpName", {"SourceIP=localhost"},
						"invalid \"SourceIP\" configuration parameter: 'localhost'"},
				validation_case{"FileLogWithoutFile", {"-", "Server=127.0.0.1", "Hostname=h", "LogFile="},
						"\"LogType\" \"file\" parameter requires \"LogFile\" parameter to be set"},
				validation_case{"RemoteCommandsTwo", {"EnableRemoteCommands=2"},
						"wrong value of \"EnableRemoteCommands\""},
				validation_case{"PortBelowRange", {"ListenPort=1023"}, "wrong value of \"ListenPort\""},
				validation_case{"TimeoutAboveRange", {"Timeout=31"}, "wrong value of \"Timeout\""},
				validation_case{"BufferSizeBelowRange", {"BufferSize=1"}, "wrong value of \"BufferSize\""},
				validation_case{"StartAgentsAboveRange", {"StartAgents=101"}, "wrong value of \"StartAgents\""}),
		[](const ::testing::TestParamInfo<validation_case> &info) { return std::string(info.param.name); });

TEST_F(AgentConf, EveryValidationFailureIsReported)
{
	// Five faults in one file: no checks enabled, no usable host name, metadata one character too
	// long, a rejected source address and a file log without a file. A validation that stopped at
	// the first would hide the other four.
	write_config({"StartAgents=0", "HostnameItem=test.noname", "HostMetadata=" + std::string(256, 'm'),
			"SourceIP=::1", "LogType=file"});

	child_result r = load_in_child(0);

	EXPECT_EQ(1, r.exit_code);

	for (const char *m : {"\"Hostname\" configuration parameter is not defined",
				 "\"HostMetadata\" configuration parameter cannot be longer",
				 "either active or passive checks must be enabled", "invalid \"SourceIP\" configuration parameter",
				 "\"LogType\" \"file\" parameter requires"})
	{
		EXPECT_NE(std::string::npos, r.err.find(m)) << m << "\n" << r.err;
	}
}

TEST_F(AgentConf, OptionalLoadValidatesNothing)
{
	TVK_TASK_EX task = {TVK_TASK_TEST_METRIC, 0, 0};

	// A required load would refuse both lines, for lack of checks and of a log file. Since the
	// load runs in this process, returning at all shows that nothing was validated.
	write_config({"StartAgents=0", "LogType=file"});
	tvk_load_config(1, &task);

	EXPECT_EQ(0, CONFIG_PASSIVE_FORKS);
}

TEST_F(AgentConf, EnableRemoteCommandsIsAnAllowRule)
{
	TVK_TASK_EX task = {TVK_TASK_START, 0, 0};

	write_config(valid({"EnableRemoteCommands=1"}));

	child_result r = run_in_child([&]() {
		tvk_load_config(0, &task);
		// The answers are compared as plain numbers: system.run[ls] must get the same 0 as
		// agent.ping, a key no line here mentions.
		fprintf(stderr, "run:%d other:%d\n", check_key_access_rules("system.run[ls]"),
				check_key_access_rules("agent.ping"));
	});

	EXPECT_EQ(0, r.exit_code) << r.err;
	EXPECT_NE(std::string::npos,
			r.err.find("EnableRemoteCommands parameter is deprecated, use "
					   "AllowKey=system.run[*] or DenyKey=system.run[*] instead"))
			<< r.err;
	EXPECT_NE(std::string::npos, r.err.find("run:0 other:0")) << r.err;
}

TEST_F(AgentConf, KeyRulesKeepTheOrderOfTheLines)
{
	TVK_TASK_EX task = {TVK_TASK_START, 0, 0};

	std::string inc = dir + "/rules.conf";
	FILE *f = fopen(inc.c_str(), "w");

	ASSERT_NE(nullptr, f);
	fputs("AllowKey=vfs.file.size[/tmp/*]\n", f);
	fclose(f);

	// the included allow comes before the deny that follows the Include line
	write_config(valid({"Include=" + inc, "DenyKey=vfs.file.size[*]"}));
	tvk_load_config(0, &task);

	// This key matches both patterns, and the allow rule wins because it was read first. With the
	// order reversed the broad deny would decide.
	EXPECT_EQ(TVK_KEY_ACCESS_ALLOW, check_key_access_rules("vfs.file.size[/tmp/a]"));
	EXPECT_EQ(TVK_KEY_ACCESS_DENY, check_key_access_rules("vfs.file.size[/etc/passwd]"));
	// No line names system.run, yet it is denied, while the equally unnamed agent.ping below is
	// allowed: the default differs for that key.
	EXPECT_EQ(TVK_KEY_ACCESS_DENY, check_key_access_rules("system.run[ls]"));
	EXPECT_EQ(TVK_KEY_ACCESS_ALLOW, check_key_access_rules("agent.ping"));
}

TEST_F(AgentConf, ArraysCollectEveryLine)
{
	TVK_TASK_EX task = {TVK_TASK_TEST_METRIC, 0, 0};

	write_config({"Alias=a:agent.ping", "Alias=b:agent.ping", "UserParameter=u,echo 1", "LoadModule=m.so"});
	tvk_load_config(1, &task);

	ASSERT_NE(nullptr, CONFIG_ALIASES);
	EXPECT_STREQ("a:agent.ping", CONFIG_ALIASES[0]);
	EXPECT_STREQ("b:agent.ping", CONFIG_ALIASES[1]);
	EXPECT_EQ(nullptr, CONFIG_ALIASES[2]);
	EXPECT_STREQ("u,echo 1", CONFIG_USER_PARAMETERS[0]);
	EXPECT_STREQ("m.so", CONFIG_LOAD_MODULE[0]);

	// TearDown calls this again, so a second release after the arrays are gone has to be harmless.
	tvk_free_config();
	EXPECT_EQ(nullptr, CONFIG_ALIASES);
	EXPECT_EQ(nullptr, CONFIG_USER_PARAMETERS);
	EXPECT_EQ(nullptr, CONFIG_LOAD_MODULE);
}

struct alias_case
{
	const char *line;
	// Counted from one, as in the message.
	int position; // 0: accepted
};

class AgentConfAlias : public AgentConf, public ::testing::WithParamInterface<alias_case>
{
};

TEST_P(AgentConfAlias, ReportsThePosition)
{
	const alias_case &c = GetParam();
	std::string line = c.line;

	child_result r = run_in_child([&]() {
		// Has the same shape as CONFIG_ALIASES, a list of strings ended by a null pointer, so the
		// parser can be run without a configuration file.
		char *lines[] = {const_cast<char *>(line.c_str()), NULL};

		load_aliases(lines);
		// Reached only if the line was accepted. The name is the text before the first colon, so
		// "fs[*]:vfs.fs.size[*]" looks up "fs[*]" and must print "vfs.fs.size[*]".
		fprintf(stderr, "value:%s\n", tvk_alias_get(line.substr(0, line.find(':')).c_str()));
	});

	if (0 == c.position)
	{
		EXPECT_EQ(0, r.exit_code) << r.err;
		EXPECT_NE(std::string::npos, r.err.find("value:" + line.substr(line.find(':') + 1))) << r.err;
		return;
	}

	EXPECT_EQ(1, r.exit_code);
	EXPECT_NE(std::string::npos,
			r.err.find("cannot add alias \"" + line + "\": invalid character at position " +
					std::to_string(c.position)))
			<< r.err;
}

// The position is that of the first character that does not fit. In "my ping:agent.ping" it is the
// blank, the third one. If the line ends too early it is one past the end: "ping" gives 5, "ping:"
// gives 6, and "ping[a:agent.ping", 17 characters with the bracket never closed, gives 18.
INSTANTIATE_TEST_SUITE_P(Table, AgentConfAlias,
		::testing::Values(alias_case{"ping:agent.ping", 0}, alias_case{"fs[*]:vfs.fs.size[*]", 0},
				alias_case{"my ping:agent.ping", 3}, alias_case{"ping", 5}, alias_case{"ping=agent.ping", 5},
				alias_case{":agent.ping", 1}, alias_case{"ping:agent ping", 11}, alias_case{"ping:", 6},
				alias_case{"ping[a:agent.ping", 18}));

TEST_F(AgentConf, UserParameterLines)
{
	char error_line[] = "nocomma";

	child_result r = run_in_child([&]() {
		char *lines[] = {error_line, NULL};

		load_user_parameters(lines);
	});

	EXPECT_EQ(1, r.exit_code);
	EXPECT_NE(std::string::npos, r.err.find("cannot add user parameter \"nocomma\": not comma-separated"))
			<< r.err;

	// Both lines go through one call, and the first must be accepted for the second to clash with
	// its key. The commands differ, so the key alone makes a duplicate.
	r = run_in_child([]() {
		char first[] = "my.param,echo a,b", dup[] = "my.param,echo c";
		char *lines[] = {first, dup, NULL};

		load_user_parameters(lines);
	});

	EXPECT_EQ(1, r.exit_code);
	EXPECT_NE(std::string::npos,
			r.err.find("cannot add user parameter \"my.param,echo c\": key \"my.param\" "
					   "already exists"))
			<< r.err;

	// the command is everything after the first comma
	char good[] = "my.param,echo a,b";
	char *lines[] = {good, NULL};

	// Runs in this process so that the metric table can be inspected. The earlier my.param was
	// registered only in a child and does not clash with this one.
	load_user_parameters(lines);

	bool found = false;

	// The table ends with an entry whose key is null; it also holds the items added in SetUp.
	for (TVK_METRIC *m = commands; NULL != m->key; m++)
	{
		if (0 == strcmp("my.param", m->key))
		{
			found = true;
			EXPECT_STREQ("echo a,b", m->test_param);
			EXPECT_EQ(METRIC_FLAG_USERPARAM, m->flags & METRIC_FLAG_USERPARAM);
		}
	}

	// Without this check the test would pass if the loop never met the key.
	EXPECT_TRUE(found);
}

} // namespace
