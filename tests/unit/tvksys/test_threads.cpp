// Worker processes: start, wait, and the shutdown signalling of all children.
#include "tvktest.h"
#include "threads.h"

#include <sys/resource.h>

#include <fstream>
#include <sstream>
#include <string>

namespace
{

// A missing or unreadable file gives an empty string, so a worker that wrote no record fails the
// comparison with any expected text.
std::string read_file(const std::string &path)
{
	std::ifstream in(path);
	std::stringstream ss;

	ss << in.rdbuf();

	return ss.str();
}

// Packs the arguments into the exit status, the only thing the parent gets back. The sum must stay
// below 256, since an exit status keeps only 8 bits. _exit also skips the exit handlers inherited
// from the test program.
unsigned int exit_with_args(void *args)
{
	tvk_thread_args_t *a = (tvk_thread_args_t *)args;

	_exit(a->server_num * 10 + a->process_num + (PROCESS_TYPE_LISTENER == a->process_type ? 100 : 0));
}

unsigned int returning_entry(void *args)
{
	(void)args;

	return 0;
}

TEST(Threads, StartedWorkerRunsItsEntryWithItsArguments)
{
	tvk_thread_args_t args = {2, 3, PROCESS_TYPE_LISTENER, NULL};
	pid_t pid = 0;

	ASSERT_EQ(SUCCEED, tvk_thread_start(exit_with_args, &args, &pid));
	ASSERT_LT(0, pid);
	// 2 * 10 + 3, plus 100 for the listener type.
	EXPECT_EQ(123, tvk_thread_wait(pid));
}

TEST(Threads, WorkerWhoseEntryReturnsReportsAndEnds)
{
	tvk_thread_args_t args = {1, 1, PROCESS_TYPE_COLLECTOR, NULL};
	pid_t pid = 0;

	// The capture redirects the descriptor itself, so it must begin before the fork for the
	// child's message to land in it.
	testing::internal::CaptureStderr();
	ASSERT_EQ(SUCCEED, tvk_thread_start(returning_entry, &args, &pid));
	int rc = tvk_thread_wait(pid);
	std::string err = testing::internal::GetCapturedStderr();

	// The worker ends with 1 although its entry returned 0: the entry's return value is not the
	// exit status.
	EXPECT_EQ(1, rc);
	EXPECT_NE(std::string::npos, err.find("] Something impossible has just happened.")) << err;
}

TEST(Threads, FailedForkIsReportedAndLeavesTheSlotEmpty)
{
	testing::internal::CaptureStderr();
	// Neither the lowered limit nor the dropped user can be undone, so both stay in a child.
	int rc = run_child([] {
		// a user other than root with no process allowance cannot fork
		struct rlimit none = {0, 0};

		// The group goes first, because after setuid the process has no right to change it. 77
		// marks a refused step and turns into a skip below.
		if (0 != setrlimit(RLIMIT_NPROC, &none) || 0 != setgid(65534) || 0 != setuid(65534))
			return 77;

		tvk_thread_args_t args = {1, 1, PROCESS_TYPE_COLLECTOR, NULL};
		// Starts non-zero so that a 0 afterwards proves the failed start cleared it.
		pid_t pid = 4242;

		if (FAIL != tvk_thread_start(exit_with_args, &args, &pid))
			return 1;

		return 0 == pid ? 0 : 2;
	});
	// Taken before the skip, which leaves the test and would keep stderr captured.
	std::string err = testing::internal::GetCapturedStderr();

	if (77 == rc)
		GTEST_SKIP() << "cannot drop to an unprivileged user";

	EXPECT_EQ(0, rc);
	EXPECT_NE(std::string::npos, err.find("failed to fork: [11] Resource temporarily unavailable\n")) << err;
}

TEST(Threads, WaitGivesTheExitStatusAndFailsForSignalledChildren)
{
	const struct
	{
		int exit_code; // -1: killed by signal
		int signal;
		int result;
	} cases[] = {{0, 0, 0}, {3, 0, 3}, {2, 0, 2}, {-1, SIGKILL, FAIL}, {-1, SIGTERM, FAIL}, {-1, SIGSEGV, FAIL}};

	for (const auto &c : cases)
	{
		pid_t pid = fork();

		if (0 == pid)
		{
			if (-1 == c.exit_code)
			{
				// An inherited handler could let the child survive the signal; it would then exit
				// with -1, seen as 255 instead of a failure.
				signal(c.signal, SIG_DFL);
				raise(c.signal);
			}
			_exit(c.exit_code);
		}

		EXPECT_EQ(c.result, tvk_thread_wait(pid)) << c.exit_code << " " << c.signal;
	}
}

TEST(Threads, WaitForAProcessThatIsNoChildFails)
{
	testing::internal::CaptureStderr();
	EXPECT_EQ(FAIL, tvk_thread_wait(1));
	EXPECT_EQ(FAIL, tvk_thread_wait(0));
	std::string err = testing::internal::GetCapturedStderr();

	EXPECT_NE(std::string::npos, err.find("Error waiting for process with PID 1: [10] No child processes")) << err;
}

// Needs no body: it only has to differ from SIG_DFL, so that the child can tell whether the
// handler was reset.
void dummy_handler(int)
{
}

TEST(Threads, ChildForkResetsTheChildHandlerAndRestoresTheMask)
{
	struct sigaction sa = {}, saved;
	sigset_t before, after;

	sa.sa_handler = dummy_handler;
	sigemptyset(&sa.sa_mask);
	sigaction(SIGCHLD, &sa, &saved);
	// With a NULL set this only reads the mask.
	sigprocmask(SIG_BLOCK, NULL, &before);

	pid_t pid;

	tvk_child_fork(&pid);

	if (0 == pid)
	{
		struct sigaction now;
		sigset_t mask;

		sigaction(SIGCHLD, NULL, &now);
		sigprocmask(SIG_BLOCK, NULL, &mask);
		// The child checks itself and reports by exit status: 0 needs both the default SIGCHLD
		// action and SIGTERM unblocked.
		_exit(SIG_DFL == now.sa_handler && 0 == sigismember(&mask, SIGTERM) ? 0 : 1);
	}

	sigprocmask(SIG_BLOCK, NULL, &after);
	EXPECT_EQ(0, tvk_thread_wait(pid));
	EXPECT_EQ(sigismember(&before, SIGTERM), sigismember(&after, SIGTERM));
	EXPECT_EQ(sigismember(&before, SIGCHLD), sigismember(&after, SIGCHLD));

	sigaction(SIGCHLD, &saved, NULL);
}

// A worker that records which of SIGUSR2 and SIGHUP it received, in a file.
struct probe
{
	// Write end of the pipe on which the worker reports that its handlers and mask are in place.
	int ready_fd;
	std::string record;
	// When false, SIGUSR2 is only noted and the worker stays until SIGHUP.
	bool exit_on_usr2;
};

// Each forked worker changes its own copy, so the flags are still 0 in the test program for the
// next case.
volatile sig_atomic_t got_usr2 = 0, got_hup = 0;

void on_usr2(int)
{
	got_usr2 = 1;
}

void on_hup(int)
{
	got_hup = 1;
}

unsigned int recording_worker(void *args)
{
	probe *p = (probe *)((tvk_thread_args_t *)args)->args;
	struct sigaction sa = {};
	sigset_t block, orig;

	sigemptyset(&sa.sa_mask);
	sa.sa_handler = on_usr2;
	sigaction(SIGUSR2, &sa, NULL);
	sa.sa_handler = on_hup;
	sigaction(SIGHUP, &sa, NULL);

	// Blocked before readiness is reported: a signal arriving between the loop's test and
	// sigsuspend stays pending instead of being missed, which could leave the worker asleep for
	// good.
	sigemptyset(&block);
	sigaddset(&block, SIGUSR2);
	sigaddset(&block, SIGHUP);
	sigprocmask(SIG_BLOCK, &block, &orig);

	if (1 != write(p->ready_fd, "x", 1))
		_exit(1);

	while (0 == got_hup && !(p->exit_on_usr2 && 0 != got_usr2))
		sigsuspend(&orig);

	// whatever else is pending arrives now
	sigprocmask(SIG_SETMASK, &orig, NULL);

	// a child reaped first must not be sent SIGHUP meanwhile
	if (p->exit_on_usr2)
		usleep(200000);

	// The temporary stream is closed at the end of this statement, which puts the text on disk;
	// _exit would not flush it. SIGUSR2 alone gives "USR2 " with the trailing blank.
	std::ofstream(p->record) << (got_usr2 ? "USR2 " : "") << (got_hup ? "HUP" : "");
	_exit(0);
}

volatile sig_atomic_t self_signalled = 0;

void on_self_signal(int)
{
	self_signalled = 1;
}

class ThreadsWait : public TempDirTest
{
  protected:
	struct sigaction saved_usr2, saved_hup;
	sigset_t saved_mask;

	void SetUp() override
	{
		struct sigaction sa = {};

		// a slot of 0 must never turn into a signal to the whole group
		sa.sa_handler = on_self_signal;
		sigemptyset(&sa.sa_mask);
		sigaction(SIGUSR2, &sa, &saved_usr2);
		sigaction(SIGHUP, &sa, &saved_hup);
		sigprocmask(SIG_BLOCK, NULL, &saved_mask);
		self_signalled = 0;
	}

	// Also runs after a failed ASSERT, so a mask changed by the code under test does not reach
	// later tests.
	void TearDown() override
	{
		sigprocmask(SIG_SETMASK, &saved_mask, NULL);
		sigaction(SIGUSR2, &saved_usr2, NULL);
		sigaction(SIGHUP, &saved_hup, NULL);
	}
};

TEST_F(ThreadsWait, SignalsAndReapsEveryListedChild)
{
	// SUCCEED announces the stop with SIGUSR2 before SIGHUP, FAIL sends SIGHUP alone. In the last
	// row slot 0 leaves on SIGUSR2 but lingers 200 ms; a SIGHUP sent before it was reaped would
	// make its record "USR2 HUP". NULL marks the slot never started.
	const struct
	{
		int ret;
		int flags[3];
		bool exit_on_usr2[3];
		const char *expected[3];
	} cases[] = {
			{SUCCEED, {0, 0, 0}, {false, false, false}, {"USR2 HUP", NULL, "USR2 HUP"}},
			{FAIL, {0, 0, 0}, {false, false, false}, {"HUP", NULL, "HUP"}},
			{SUCCEED, {THREAD_FLAG_WAIT_FIRST, 0, 0}, {true, false, false}, {"USR2 ", NULL, "USR2 HUP"}},
	};

	for (const auto &c : cases)
	{
		pid_t threads[3] = {0, 0, 0};
		probe probes[3];
		tvk_thread_args_t args[3];
		int ready[2];

		ASSERT_EQ(0, pipe(ready));

		for (int i = 0; i < 3; i++)
		{
			// slot 1 stays empty, as after a failed start
			if (1 == i)
				continue;

			probes[i] = {ready[1], dir + "/record." + std::to_string(i), c.exit_on_usr2[i]};
			args[i] = {i + 1, 1, PROCESS_TYPE_LISTENER, &probes[i]};
			ASSERT_EQ(SUCCEED, tvk_thread_start(recording_worker, &args[i], &threads[i]));

			char x;

			// Waits until this worker has its own handlers, so no signal can come too early to be
			// recorded.
			ASSERT_EQ(1, read(ready[0], &x, 1));
		}

		tvk_threads_wait(threads, c.flags, 3, c.ret);

		for (int i = 0; i < 3; i++)
		{
			EXPECT_EQ(0, threads[i]);

			if (NULL != c.expected[i])
			{
				EXPECT_EQ(c.expected[i], read_file(probes[i].record)) << "ret " << c.ret << " slot " << i;
			}
		}

		// kill with PID 0 signals the caller's whole process group, so an unskipped empty slot
		// would show up here.
		EXPECT_EQ(0, self_signalled);

		sigset_t mask;

		sigprocmask(SIG_BLOCK, NULL, &mask);
		EXPECT_EQ(1, sigismember(&mask, SIGCHLD));
		// The wait leaves SIGCHLD blocked; without this reset the next round would pass the check
		// above whatever the call did.
		sigprocmask(SIG_SETMASK, &saved_mask, NULL);

		close(ready[0]);
		close(ready[1]);
	}
}

TEST(Threads, ProcessIdOfTheCaller)
{
	EXPECT_EQ((long)getpid(), tvk_get_thread_id());
}

} // namespace
