// Command items: system.run, user parameters, EXECUTE_* and the active-only keys.
#include "tvktest.h"
#include "sysinfo.h"
#include "tvkexec.h"
#include "cfg_keyaccess.h"
#include "log.h"

#include <signal.h>
#include <time.h>

#include <string>

namespace
{

// Does no more than set the flag, which keeps it fit to run at any point of the interrupted code.
// A command cut off by SIGALRM is told from one that failed by itself through that flag.
void alarm_handler(int)
{
	tvk_alarm_flag_set();
}

// Reads the monotonic clock, so a change of the system time during a test cannot distort the
// differences taken between two calls.
double now_s()
{
	struct timespec ts;

	clock_gettime(CLOCK_MONOTONIC, &ts);

	return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

// What a handler left: its return value, the slots set and their contents.
struct outcome
{
	int ret;
	// A mask of RESULT_TYPE_* bits. The two strings stay empty unless their bit is set, while the
	// numbers are copied whatever the mask says.
	int type;
	std::string text;
	std::string msg;
	tvk_uint64_t ui64;
	double dbl;
	std::string log; // what was logged on standard error
};

// Calls the handler directly with the parsed key, so neither the table of registered items nor the
// key access rules take part; process_key() covers those. Parsing is checked with EXPECT because a
// fatal gtest assertion cannot be used in a function that returns a value.
outcome evaluate(tvk_metric_func_t handler, const char *key)
{
	AGENT_REQUEST request;
	AGENT_RESULT result;
	outcome o;

	init_request(&request);
	init_result(&result);

	EXPECT_EQ(SUCCEED, parse_item_key(key, &request)) << key;

	// Only the handler runs under the capture, so the log holds nothing of the key parsing or the
	// cleanup.
	testing::internal::CaptureStderr();
	o.ret = handler(&request, &result);
	o.log = testing::internal::GetCapturedStderr();
	o.type = result.type;
	// The pointer is read only when its bit is set, since building a std::string from a null
	// pointer is undefined. The copy also has to be made before free_result() releases the slots.
	o.text = 0 != (result.type & RESULT_TYPE_TEXT) ? result.text : "";
	o.msg = 0 != (result.type & RESULT_TYPE_MESSAGE) ? result.msg : "";
	o.ui64 = result.ui64;
	o.dbl = result.dbl;

	free_result(&result);
	free_request(&request);

	return o;
}

typedef int (*command_func_t)(const char *command, AGENT_RESULT *result);

// The counterpart of evaluate() for the EXECUTE_* functions, which take a bare command line
// instead of a parsed request.
outcome evaluate_command(command_func_t handler, const char *command)
{
	AGENT_RESULT result;
	outcome o;

	init_result(&result);

	testing::internal::CaptureStderr();
	o.ret = handler(command, &result);
	o.log = testing::internal::GetCapturedStderr();
	o.type = result.type;
	o.text = 0 != (result.type & RESULT_TYPE_TEXT) ? result.text : "";
	o.msg = 0 != (result.type & RESULT_TYPE_MESSAGE) ? result.msg : "";
	o.ui64 = result.ui64;
	o.dbl = result.dbl;

	free_result(&result);

	return o;
}

// Gives each test a SIGALRM handler and known values of the two global settings, and puts the
// settings back afterwards. A test may therefore change either one in its body without affecting
// the next.
class CommandItems : public ::testing::Test
{
  protected:
	int saved_timeout, saved_log_remote;

	void SetUp() override
	{
		struct sigaction sa;

		// Zeroing also leaves sa_flags without SA_RESTART, so a blocking read or wait returns with
		// EINTR when the alarm comes instead of being resumed.
		memset(&sa, 0, sizeof(sa));
		sa.sa_handler = alarm_handler;
		sigemptyset(&sa.sa_mask);
		sigaction(SIGALRM, &sa, NULL);

		saved_timeout = CONFIG_TIMEOUT;
		saved_log_remote = CONFIG_LOG_REMOTE_COMMANDS;
		CONFIG_TIMEOUT = 3;
		CONFIG_LOG_REMOTE_COMMANDS = 0;
	}

	void TearDown() override
	{
		CONFIG_TIMEOUT = saved_timeout;
		CONFIG_LOG_REMOTE_COMMANDS = saved_log_remote;
		signal(SIGALRM, SIG_DFL);
	}
};

struct run_case
{
	const char *key;
	int ret;
	int type;
	const char *text;
	const char *msg;
	// True also for some failing keys, as the command is logged before its mode is checked.
	bool logs_command; // with LogRemoteCommands=1
};

class SystemRun : public CommandItems, public ::testing::WithParamInterface<run_case>
{
};

TEST_P(SystemRun, Outcome)
{
	const run_case &c = GetParam();

	CONFIG_LOG_REMOTE_COMMANDS = 1;

	outcome o = evaluate(SYSTEM_RUN, c.key);

	EXPECT_EQ(c.ret, o.ret) << c.key;
	EXPECT_EQ(c.type, o.type) << c.key;
	EXPECT_EQ(c.text, o.text) << c.key;
	EXPECT_EQ(c.msg, o.msg) << c.key;

	if (RESULT_TYPE_UINT64 == c.type)
	{
		EXPECT_EQ(1u, o.ui64) << c.key;
	}

	// Compared in both directions: a row with false fails if the warning does appear.
	EXPECT_EQ(c.logs_command, std::string::npos != o.log.find("Warning: Executing command '")) << o.log;
}

// An empty second parameter means wait, and the mode is case-sensitive. Trailing whitespace is
// trimmed but leading is kept: " a\nb \t\r\n\n" becomes " a\nb". Standard error is merged into the
// value. A non-zero exit status is still a success, whereas death by a signal is a failure. A
// missing command or a third parameter is refused before anything is logged, an unknown mode only
// after.
INSTANTIATE_TEST_SUITE_P(Keys, SystemRun,
		::testing::Values(run_case{"system.run[echo x]", SYSINFO_SUCCEED, RESULT_TYPE_TEXT, "x", "", true},
				run_case{"system.run[echo x,wait]", SYSINFO_SUCCEED, RESULT_TYPE_TEXT, "x", "", true},
				run_case{"system.run[echo x,]", SYSINFO_SUCCEED, RESULT_TYPE_TEXT, "x", "", true},
				run_case{"system.run[\"printf ' a\\nb \\t\\r\\n\\n'\"]", SYSINFO_SUCCEED, RESULT_TYPE_TEXT,
						" a\nb", "", true},
				run_case{
						"system.run[\"echo a; echo b >&2\"]", SYSINFO_SUCCEED, RESULT_TYPE_TEXT, "a\nb", "", true},
				run_case{"system.run[exit 3]", SYSINFO_SUCCEED, RESULT_TYPE_TEXT, "", "", true},
				run_case{"system.run[\"echo x; exit 3\"]", SYSINFO_SUCCEED, RESULT_TYPE_TEXT, "x", "", true},
				run_case{"system.run[kill -KILL $$]", SYSINFO_FAIL, RESULT_TYPE_MESSAGE, "",
						"Process killed by signal: 9.", true},
				run_case{"system.run[true,nowait]", SYSINFO_SUCCEED, RESULT_TYPE_UINT64, "", "", true},
				run_case{"system.run[,nowait]", SYSINFO_FAIL, RESULT_TYPE_MESSAGE, "", "Invalid first parameter.",
						false},
				run_case{"system.run", SYSINFO_FAIL, RESULT_TYPE_MESSAGE, "", "Invalid first parameter.", false},
				run_case{"system.run[]", SYSINFO_FAIL, RESULT_TYPE_MESSAGE, "", "Invalid first parameter.", false},
				run_case{"system.run[echo x,later]", SYSINFO_FAIL, RESULT_TYPE_MESSAGE, "",
						"Invalid second parameter.", true},
				run_case{"system.run[echo x,Wait]", SYSINFO_FAIL, RESULT_TYPE_MESSAGE, "",
						"Invalid second parameter.", true},
				run_case{"system.run[echo x,wait,1]", SYSINFO_FAIL, RESULT_TYPE_MESSAGE, "",
						"Too many parameters.", false}));

TEST_F(CommandItems, LogRemoteCommandsChoosesTheLevel)
{
	// at the default level 3 only the warning-level line is written
	EXPECT_EQ(std::string::npos, evaluate(SYSTEM_RUN, "system.run[true]").log.find("Executing command"));

	CONFIG_LOG_REMOTE_COMMANDS = 1;
	// The local variant keeps quiet at this level even with the setting on.
	EXPECT_NE(std::string::npos, evaluate(SYSTEM_RUN, "system.run[true]").log.find("Executing command 'true'"));
	EXPECT_EQ(std::string::npos, evaluate(SYSTEM_RUN_LOCAL, "system.run[true]").log.find("Executing command"));
}

TEST_F(CommandItems, NowaitReturnsAtOnce)
{
	double start = now_s();
	outcome o = evaluate(SYSTEM_RUN, "system.run[sleep 2,nowait]");

	EXPECT_EQ(SYSINFO_SUCCEED, o.ret);
	EXPECT_EQ(RESULT_TYPE_UINT64, o.type);
	EXPECT_EQ(1u, o.ui64);
	// Waiting for the command would take at least 2 seconds, so staying under 1 proves that it was
	// left running.
	EXPECT_GT(1.0, now_s() - start);
}

TEST_F(CommandItems, TimeoutMessage)
{
	CONFIG_TIMEOUT = 1;

	double start = now_s();
	outcome o = evaluate(SYSTEM_RUN, "system.run[sleep 10]");

	EXPECT_EQ(SYSINFO_FAIL, o.ret);
	EXPECT_EQ("Timeout while executing a shell script.", o.msg);
	// The bound lies between the 1 second limit and the 10 seconds of the command, with room for a
	// slow machine.
	EXPECT_GT(3.0, now_s() - start);
}

TEST_F(CommandItems, FailureMessages)
{
	// past the output limit the message is empty; the log tells why
	outcome o = evaluate_command(EXECUTE_STR, "head -c 600000 /dev/zero | tr '\\000' a");

	// 600000 bytes exceed the limit of 512 * 1024 = 524288. The message bit is set even though the
	// string is empty.
	EXPECT_EQ(SYSINFO_FAIL, o.ret);
	EXPECT_EQ(RESULT_TYPE_MESSAGE, o.type);
	EXPECT_EQ("", o.msg);
	EXPECT_NE(std::string::npos, o.log.find("Error: command output exceeded limit of 512 KB"));

	// a killed command's output is its message, cut to the error buffer
	o = evaluate_command(EXECUTE_STR, "head -c 3000 /dev/zero | tr '\\000' a; kill -KILL $$");
	EXPECT_EQ(SYSINFO_FAIL, o.ret);
	// The shell kills itself after the pipeline has written its 3000 characters, of which 2047
	// remain.
	EXPECT_EQ(std::string(2047, 'a'), o.msg);
}

// The number that does not belong to the chosen function is 0 in each row.
struct number_case
{
	const char *command;
	bool integer; // EXECUTE_INT, else EXECUTE_DBL
	int ret;
	tvk_uint64_t ui64;
	double dbl;
	const char *msg;
};

class ExecuteNumber : public CommandItems, public ::testing::WithParamInterface<number_case>
{
};

TEST_P(ExecuteNumber, OnlyTheNumberRemains)
{
	const number_case &c = GetParam();
	outcome o = evaluate_command(c.integer ? EXECUTE_INT : EXECUTE_DBL, c.command);

	EXPECT_EQ(c.ret, o.ret) << c.command;
	EXPECT_EQ(c.msg, o.msg) << c.command;

	if (SYSINFO_SUCCEED != c.ret)
	{
		// Only the message bit is required here; the success path below compares the whole mask.
		EXPECT_NE(0, o.type & RESULT_TYPE_MESSAGE) << c.command;
		EXPECT_NE(std::string::npos,
				o.log.find(c.integer
								? "Warning: Remote command [" + std::string(c.command) +
										"] result is not unsigned integer"
								: "Warning: Remote command [" + std::string(c.command) + "] result is not double"))
				<< o.log;
		return;
	}

	// Equality of the whole mask means that no text bit may remain beside the number, and the slot
	// of the other type must still read 0.
	EXPECT_EQ(c.integer ? RESULT_TYPE_UINT64 : RESULT_TYPE_DOUBLE, o.type) << c.command;
	EXPECT_EQ(c.integer ? c.ui64 : 0u, o.ui64) << c.command;
	EXPECT_DOUBLE_EQ(c.integer ? 0.0 : c.dbl, o.dbl) << c.command;
}

// Surrounding blanks, a plus sign and a zero fraction are accepted for integers, up to 2^64 - 1. A
// minus sign, trailing letters or a second line make the output no number.
INSTANTIATE_TEST_SUITE_P(Outputs, ExecuteNumber,
		::testing::Values(number_case{"echo 42", true, SYSINFO_SUCCEED, 42, 0, ""},
				number_case{"echo ' +7 '", true, SYSINFO_SUCCEED, 7, 0, ""},
				number_case{"echo 1.0", true, SYSINFO_SUCCEED, 1, 0, ""},
				number_case{"echo 18446744073709551615", true, SYSINFO_SUCCEED, 18446744073709551615ULL, 0, ""},
				number_case{"echo 4x", true, SYSINFO_FAIL, 0, 0, "Invalid result. Unsigned integer is expected."},
				number_case{"echo -1", true, SYSINFO_FAIL, 0, 0, "Invalid result. Unsigned integer is expected."},
				number_case{"printf '1\\n2'", true, SYSINFO_FAIL, 0, 0,
						"Invalid result. Unsigned integer is expected."},
				number_case{"echo 2.50", false, SYSINFO_SUCCEED, 0, 2.5, ""},
				number_case{"echo -3", false, SYSINFO_SUCCEED, 0, -3.0, ""},
				number_case{"echo abc", false, SYSINFO_FAIL, 0, 0, "Invalid result. Double is expected."}));

TEST_F(CommandItems, ExecuteNumberPassesCommandFailure)
{
	CONFIG_TIMEOUT = 1;

	outcome o = evaluate_command(EXECUTE_INT, "sleep 5");

	// The message of the failed command comes through unchanged, not replaced by the one about an
	// expected integer.
	EXPECT_EQ(SYSINFO_FAIL, o.ret);
	EXPECT_EQ("Timeout while executing a shell script.", o.msg);
}

TEST_F(CommandItems, UserParameterTakesOneCommand)
{
	outcome o = evaluate(EXECUTE_USER_PARAMETER, "user.key[\"echo user value\"]");

	EXPECT_EQ(SYSINFO_SUCCEED, o.ret);
	EXPECT_EQ("user value", o.text);

	// No parameter at all gives the same message as two.
	for (const char *key : {"user.key", "user.key[echo a,echo b]"})
	{
		o = evaluate(EXECUTE_USER_PARAMETER, key);
		EXPECT_EQ(SYSINFO_FAIL, o.ret) << key;
		EXPECT_EQ("Too many parameters.", o.msg) << key;
	}
}

TEST_F(CommandItems, OnlyActive)
{
	for (const char *key : {"log[/var/log/messages]", "logrt.count[/tmp/x,err]", "eventlog[system]", "log"})
	{
		outcome o = evaluate(ONLY_ACTIVE, key);

		EXPECT_EQ(SYSINFO_FAIL, o.ret) << key;
		EXPECT_EQ(RESULT_TYPE_MESSAGE, o.type) << key;
		EXPECT_EQ("Accessible only as active check.", o.msg) << key;
	}
}

struct processed
{
	int ret;
	std::string value; // text, unsigned or message
};

// Runs the key through process(), where the flags decide whether the access rules apply. The value
// is always a string, so an unsigned 1 reads "1"; a result of type double would leave it empty.
processed process_key(const char *key, unsigned flags)
{
	AGENT_RESULT result;
	processed p;

	init_result(&result);
	p.ret = process(key, flags, &result);

	if (0 != (result.type & RESULT_TYPE_TEXT))
		p.value = result.text;
	else if (0 != (result.type & RESULT_TYPE_UINT64))
		p.value = std::to_string(result.ui64);
	else if (0 != (result.type & RESULT_TYPE_MESSAGE))
		p.value = result.msg;

	free_result(&result);

	return p;
}

// the registered rows, behind the key access rules
TEST_F(CommandItems, ThroughTheDispatcher)
{
	init_metrics();
	finalize_key_access_rules_configuration();

	// With no rule configured system.run is denied, and the answer does not mention the denial.
	processed p = process_key("system.run[echo x]", 0);
	EXPECT_EQ(NOTSUPPORTED, p.ret);
	EXPECT_EQ("Unsupported item key.", p.value);

	// the agent's own configuration items are not subject to the rules
	p = process_key("system.run[echo x]", PROCESS_FLAG_LOCAL);
	EXPECT_EQ(SUCCEED, p.ret);
	EXPECT_EQ("x", p.value);

	// This key passes the rules and reaches its handler, whose failure comes back as NOTSUPPORTED
	// with its own message.
	p = process_key("log[/var/log/messages]", 0);
	EXPECT_EQ(NOTSUPPORTED, p.ret);
	EXPECT_EQ("Accessible only as active check.", p.value);

	free_metrics();

	init_metrics();
	// The rule goes in after init_metrics() and before the configuration is finalized. Its pattern
	// has two parameters, yet it also admits the key with the command alone.
	ASSERT_EQ(SUCCEED, add_key_access_rule("AllowKey", "system.run[echo *,*]", TVK_KEY_ACCESS_ALLOW));
	finalize_key_access_rules_configuration();

	p = process_key("system.run[echo x]", 0);
	EXPECT_EQ(SUCCEED, p.ret);
	EXPECT_EQ("x", p.value);

	p = process_key("system.run[echo x,nowait]", 0);
	EXPECT_EQ(SUCCEED, p.ret);
	EXPECT_EQ("1", p.value);

	// The rule opens only what it matches: another command stays denied.
	p = process_key("system.run[ls /]", 0);
	EXPECT_EQ(NOTSUPPORTED, p.ret);
	EXPECT_EQ("Unsupported item key.", p.value);

	free_metrics();
}

// a user parameter whose command line the system refuses (E2BIG) fails with
// the reason instead of returning an empty value
TEST_F(CommandItems, UserParameterOverTheArgumentLimitFails)
{
	// Linux limits a single argument to 131072 bytes with 4 KiB pages, so a command of over 200000
	// characters makes exec fail with E2BIG.
	std::string key = "user.key[\"echo " + std::string(200000, 'a') + "\"]";
	outcome o = evaluate(EXECUTE_USER_PARAMETER, key.c_str());

	EXPECT_EQ(SYSINFO_FAIL, o.ret);
	EXPECT_EQ(RESULT_TYPE_MESSAGE, o.type);
	EXPECT_EQ(std::string("execl() failed: ") + tvk_strerror(E2BIG), o.msg);
}

} // namespace
