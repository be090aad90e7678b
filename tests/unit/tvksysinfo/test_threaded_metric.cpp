// The timed item runner: the outcome of a work function run in a child,
// crashes, time-outs and signals to the waiting parent.
#include "tvktest.h"
#include "common.h"
#include "sysinfo.h"

#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>

namespace
{

// The handler only raises the runner's alarm flag. Without a handler, the default action of
// SIGALRM would end the whole test process.
void alarm_handler(int)
{
	tvk_alarm_flag_set();
}

// Written by a signal handler and read by the test body, hence volatile and sig_atomic_t.
volatile sig_atomic_t usr1_seen = 0;

void usr1_handler(int)
{
	usr1_seen++;
}

// The monotonic clock is used because a change of the system time during a test must not distort
// the measured span.
double now_s()
{
	struct timespec ts;

	clock_gettime(CLOCK_MONOTONIC, &ts);

	return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

// Grows to at least 100 KiB. The numbered lines all differ, so a lost, repeated or swapped piece
// changes the text and fails the comparison.
std::string big_text()
{
	std::string text;

	for (int i = 0; 100 * 1024 > (int)text.size(); i++)
		text += "line " + std::to_string(i) + "\n";

	return text;
}

int work_uint(AGENT_REQUEST *, AGENT_RESULT *result)
{
	// This is 2^64 - 1, the largest value of the type. A detour through a signed or floating-point
	// number would change it.
	SET_UI64_RESULT(result, 18446744073709551615ULL);
	return SYSINFO_SUCCEED;
}

int work_double(AGENT_REQUEST *, AGENT_RESULT *result)
{
	// 2.25 is exact in binary, so the test may compare it with plain equality.
	SET_DBL_RESULT(result, 2.25);
	return SYSINFO_SUCCEED;
}

int work_string(AGENT_REQUEST *, AGENT_RESULT *result)
{
	tvk_set_str_result(result, "a string");
	return SYSINFO_SUCCEED;
}

int work_text(AGENT_REQUEST *, AGENT_RESULT *result)
{
	tvk_set_text_result(result, big_text().c_str());
	return SYSINFO_SUCCEED;
}

int work_fail_message(AGENT_REQUEST *, AGENT_RESULT *result)
{
	return tvk_fail_msg(result, "Cannot obtain directory listing.");
}

int work_fail_silent(AGENT_REQUEST *, AGENT_RESULT *)
{
	return SYSINFO_FAIL;
}

int work_succeed_empty(AGENT_REQUEST *, AGENT_RESULT *)
{
	return SYSINFO_SUCCEED;
}

int work_not_supported(AGENT_REQUEST *, AGENT_RESULT *result)
{
	// The work function stores a string and reports success, but the case table expects this
	// marker to reach the parent as a message.
	tvk_set_str_result(result, "TVK_NOTSUPPORTED");
	return SYSINFO_SUCCEED;
}

int work_segv(AGENT_REQUEST *, AGENT_RESULT *)
{
	raise(SIGSEGV);
	return SYSINFO_SUCCEED;
}

int work_kill_self(AGENT_REQUEST *, AGENT_RESULT *)
{
	// SIGKILL cannot be caught, so the child has no chance to report anything. The pause keeps it
	// from going on to a normal return.
	kill(getpid(), SIGKILL);
	pause();
	return SYSINFO_SUCCEED;
}

int work_quiet_exit(AGENT_REQUEST *, AGENT_RESULT *)
{
	// Leaves before returning to the runner: the exit status says success, yet no result was
	// handed over. The case table expects a failure without a message.
	_exit(EXIT_SUCCESS);
}

int work_sleep(AGENT_REQUEST *, AGENT_RESULT *result)
{
	// Far longer than the time limits used here, so the value 1 could only arrive if the limit did
	// not work.
	sleep(30);
	SET_UI64_RESULT(result, 1);
	return SYSINFO_SUCCEED;
}

// interrupts the parent's wait a few times before it answers
int work_signal_parent(AGENT_REQUEST *, AGENT_RESULT *result)
{
	// Six steps of 50 ms take about 0.3 s, well inside the 3 s limit of the fixture, so a failure
	// here is not a time-out.
	struct timespec step = {0, 50000000L};

	for (int i = 0; i < 6; i++)
	{
		kill(getppid(), SIGUSR1);
		nanosleep(&step, NULL);
	}

	SET_UI64_RESULT(result, 7);
	return SYSINFO_SUCCEED;
}

// Holds copies of the result, so the tests can look at the strings after run() has freed the
// original.
struct outcome
{
	int ret;
	int type;
	tvk_uint64_t ui64;
	double dbl;
	std::string str, text, msg;
};

class ThreadedMetric : public ::testing::Test
{
  protected:
	int saved_timeout;

	void SetUp() override
	{
		// The zeroed sa_flags leave SA_RESTART off, so an alarm interrupts a blocking call instead
		// of letting it resume.
		struct sigaction sa;

		memset(&sa, 0, sizeof(sa));
		sa.sa_handler = alarm_handler;
		sigemptyset(&sa.sa_mask);
		sigaction(SIGALRM, &sa, NULL);

		// The limit is a global shared with other tests, so TearDown puts the old value back.
		saved_timeout = CONFIG_TIMEOUT;
		CONFIG_TIMEOUT = 3;
	}

	void TearDown() override
	{
		CONFIG_TIMEOUT = saved_timeout;
		signal(SIGALRM, SIG_DFL);
	}

	// Runs one work function through the timed runner. The key only supplies a well-formed
	// request, as the work functions ignore it. Captured stderr is dropped, which keeps the output
	// of deliberate crashes out of the test log.
	outcome run(tvk_metric_func_t func)
	{
		AGENT_REQUEST request;
		AGENT_RESULT result;
		outcome o;

		init_request(&request);
		init_result(&result);
		EXPECT_EQ(SUCCEED, parse_item_key("vfs.dir.count[/tmp]", &request));

		testing::internal::CaptureStderr();
		o.ret = tvk_execute_threaded_metric(func, &request, &result);
		testing::internal::GetCapturedStderr();

		// The numbers are copied whatever the type is, so they mean something only when the type
		// says so. The string pointers are read only when their type bit is set.
		o.type = result.type;
		o.ui64 = result.ui64;
		o.dbl = result.dbl;
		o.str = 0 != (result.type & RESULT_TYPE_STRING) ? result.str : "";
		o.text = 0 != (result.type & RESULT_TYPE_TEXT) ? result.text : "";
		o.msg = 0 != (result.type & RESULT_TYPE_MESSAGE) ? result.msg : "";

		free_result(&result);
		free_request(&request);

		return o;
	}
};

struct metric_case
{
	const char *name;
	tvk_metric_func_t func;
	int ret;
	int type;
	const char *str;
	const char *msg;
};

// A type of 0 stands for a result with neither value nor message. In the "killed" row, 9 is the
// number of SIGKILL.
const metric_case metric_cases[] = {
		{"string", work_string, SYSINFO_SUCCEED, RESULT_TYPE_STRING, "a string", ""},
		{"fail with message", work_fail_message, SYSINFO_FAIL, RESULT_TYPE_MESSAGE, "",
				"Cannot obtain directory listing."},
		{"fail without message", work_fail_silent, SYSINFO_FAIL, 0, "", ""},
		{"success without value", work_succeed_empty, SYSINFO_SUCCEED, 0, "", ""},
		{"not supported marker", work_not_supported, SYSINFO_SUCCEED, RESULT_TYPE_MESSAGE, "", "TVK_NOTSUPPORTED"},
		{"crash", work_segv, SYSINFO_FAIL, RESULT_TYPE_MESSAGE, "",
				"Data gathering process terminated with error 256."},
		{"killed", work_kill_self, SYSINFO_FAIL, RESULT_TYPE_MESSAGE, "",
				"Data gathering process terminated unexpectedly with error 9."},
		{"no message at all", work_quiet_exit, SYSINFO_FAIL, 0, "", ""},
};

} // namespace

TEST_F(ThreadedMetric, Outcomes)
{
	for (const metric_case &c : metric_cases)
	{
		outcome o = run(c.func);

		EXPECT_EQ(c.ret, o.ret) << c.name;
		EXPECT_EQ(c.type, o.type) << c.name;
		EXPECT_EQ(c.str, o.str) << c.name;
		EXPECT_EQ(c.msg, o.msg) << c.name;
	}
}

TEST_F(ThreadedMetric, NumbersTravelAsText)
{
	outcome o = run(work_uint);

	EXPECT_EQ(SYSINFO_SUCCEED, o.ret);
	EXPECT_EQ(RESULT_TYPE_UINT64, o.type);
	EXPECT_EQ(18446744073709551615ULL, o.ui64);

	o = run(work_double);
	EXPECT_EQ(SYSINFO_SUCCEED, o.ret);
	EXPECT_EQ(RESULT_TYPE_DOUBLE, o.type);
	EXPECT_EQ(2.25, o.dbl);
}

TEST_F(ThreadedMetric, LongTextArrivesWhole)
{
	outcome o = run(work_text);

	EXPECT_EQ(SYSINFO_SUCCEED, o.ret);
	EXPECT_EQ(RESULT_TYPE_TEXT, o.type);
	EXPECT_EQ(big_text(), o.text);
}

TEST_F(ThreadedMetric, TimeoutKillsAndReapsTheChild)
{
	// Replaces the 3 s set by SetUp, and TearDown restores the original value.
	CONFIG_TIMEOUT = 1;

	double start = now_s();
	outcome o = run(work_sleep);

	EXPECT_EQ(SYSINFO_FAIL, o.ret);
	EXPECT_EQ("Timeout while waiting for data.", o.msg);
	// The limit is 1 s, which leaves up to another second for ending and collecting the child.
	EXPECT_GT(2.0, now_s() - start);

	errno = 0;
	// ECHILD means there is no child at all, neither running nor a zombie. A child still running
	// would give 0 instead.
	EXPECT_EQ(-1, waitpid(-1, NULL, WNOHANG));
	EXPECT_EQ(ECHILD, errno);
}

TEST_F(ThreadedMetric, OtherSignalsDoNotEndTheWait)
{
	struct sigaction sa, old;

	memset(&sa, 0, sizeof(sa));
	sa.sa_handler = usr1_handler;
	sigemptyset(&sa.sa_mask);
	// without SA_RESTART: the wait is interrupted as by run-time control
	sigaction(SIGUSR1, &sa, &old);
	usr1_seen = 0;

	outcome o = run(work_signal_parent);

	sigaction(SIGUSR1, &old, NULL);

	// Pending signals of the same kind can merge, so the test asks for at least one and not for
	// six. Without this check the test would also pass if no signal had arrived.
	EXPECT_LT(0, usr1_seen);
	EXPECT_EQ(SYSINFO_SUCCEED, o.ret);
	EXPECT_EQ(RESULT_TYPE_UINT64, o.type);
	EXPECT_EQ(7u, o.ui64);
}
