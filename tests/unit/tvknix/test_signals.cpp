// Signal names, the timed item child's handlers and the core dump switch.
#include "tvktest.h"
#include "sighandler.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace
{

TEST(SignalNames, KnownAndUnknown)
{
	struct
	{
		int sig;
		const char *name;
	} cases[] = {{SIGHUP, "SIGHUP"}, {SIGINT, "SIGINT"}, {SIGQUIT, "SIGQUIT"}, {SIGILL, "SIGILL"},
			{SIGFPE, "SIGFPE"}, {SIGBUS, "SIGBUS"}, {SIGSEGV, "SIGSEGV"}, {SIGPIPE, "SIGPIPE"},
			{SIGALRM, "SIGALRM"}, {SIGTERM, "SIGTERM"}, {SIGUSR1, "SIGUSR1"}, {SIGUSR2, "SIGUSR2"},
			{SIGCHLD, "unknown"}, {0, "unknown"}, {1000, "unknown"}};

	for (const auto &c : cases)
		EXPECT_STREQ(c.name, get_signal_name(c.sig)) << c.sig;
}

std::string read_file(const std::string &path)
{
	std::ifstream f(path);
	std::stringstream s;

	s << f.rdbuf();
	return s.str();
}

// how long the exchange with the grandchild may take before the test fails
#define TIMED_CHILD_LIMIT_S 10

void limit_reached(int)
{
}

// In a child that installed the common handlers (so it is a main process for
// them, as the -t run of the agent is), a grandchild evaluating a timed item
// gets sig; the grandchild's exit status and what it printed.
int timed_child_gets(int sig, std::string *output)
{
	char out[] = "/tmp/tvk_timed_XXXXXX";
	int out_fd = mkstemp(out);
	pid_t pid = fork();

	if (0 == pid)
	{
		int fds[2];

		struct sigaction sa = {};

		tvk_set_common_signal_handlers();

		// A grandchild that ignores sig fails the test instead of holding it
		// until the test runner's limit: the alarm interrupts the waits below
		// (no SA_RESTART) and is not inherited by the grandchild.
		sa.sa_handler = limit_reached;
		sigemptyset(&sa.sa_mask);
		sigaction(SIGALRM, &sa, nullptr);
		alarm(TIMED_CHILD_LIMIT_S);

		if (0 != pipe(fds))
			_exit(90);

		pid_t item = fork();

		if (0 == item)
		{
			dup2(out_fd, STDERR_FILENO);
			tvk_set_metric_thread_signal_handler();
			close(fds[0]);

			if (SIGSEGV == sig)
			{
				// a page without access faults for real, also under the sanitizers
				void *page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);

				fprintf(stderr, "page:%p\n", page);
				fflush(stderr);
				*(volatile int *)page = 1;
			}

			if (1 != write(fds[1], "r", 1))
				_exit(91);

			for (;;)
				pause();
		}

		char c;
		int status;

		close(fds[1]);

		if (SIGSEGV != sig)
		{
			if (1 != read(fds[0], &c, 1))
			{
				kill(item, SIGKILL);
				_exit(92);
			}

			kill(item, sig);
		}

		if (item != waitpid(item, &status, 0))
		{
			kill(item, SIGKILL);
			waitpid(item, NULL, 0);
			_exit(93);
		}

		// the exit routine of the support library would exit 0: status 1 means the child ended itself
		_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status));
	}

	int status;

	waitpid(pid, &status, 0);
	close(out_fd);
	*output = read_file(out);
	unlink(out);

	return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(TimedItemChild, EndsItselfOnTerminationSignals)
{
	for (int sig : {SIGTERM, SIGINT, SIGQUIT, SIGHUP, SIGUSR2})
	{
		std::string output;

		// one bounded failure is enough
		ASSERT_EQ(1, timed_child_gets(sig, &output)) << get_signal_name(sig);
	}
}

TEST(TimedItemChild, CrashReportWithoutMemoryMap)
{
	std::string output;

	EXPECT_EQ(1, timed_child_gets(SIGSEGV, &output));

	size_t at = output.find("page:");
	ASSERT_NE(std::string::npos, at) << output;
	std::string page = output.substr(at + 5, output.find('\n', at) - at - 5);

	EXPECT_NE(std::string::npos,
			output.find("Got signal [signal:11(SIGSEGV),reason:2,refaddr:" + page + "]. Crashing ..."))
			<< output;
	EXPECT_NE(std::string::npos, output.find("====== Fatal information: ======"));
	EXPECT_NE(std::string::npos, output.find("register dump not available for this architecture"));
	EXPECT_NE(std::string::npos, output.find("=== Backtrace: ==="));
	EXPECT_EQ(std::string::npos, output.find("=== Memory map: ==="));
	EXPECT_NE(std::string::npos, output.find("================================"));
}

TEST(Coredump, Disabled)
{
	pid_t pid = fork();

	if (0 == pid)
	{
		struct rlimit limit;

		if (SUCCEED != tvk_coredump_disable() || 0 != getrlimit(RLIMIT_CORE, &limit))
			_exit(1);

		_exit(0 == limit.rlim_cur && 0 == limit.rlim_max ? 0 : 2);
	}

	int status;

	ASSERT_EQ(pid, waitpid(pid, &status, 0));
	EXPECT_TRUE(WIFEXITED(status));
	EXPECT_EQ(0, WEXITSTATUS(status));
}

} // namespace
