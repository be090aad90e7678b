// The SIGUSR1 handler: forwarding in the main process, carrying out in a worker.
#include "tvktest.h"
#include "control.h"
#include "daemon.h"
#include "log.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace
{

int report_fd = -1;

// the stand-in workers, and every other target the handler chose
std::vector<pid_t> forward_allowed, forward_strays;

// Signals only the stand-ins: a wrong target (0, -1, this process, a reaped
// slot) is recorded and never signalled, so a fault cannot reach the machine.
int guarded_forward(pid_t pid, int sig, const union sigval value)
{
	if (0 >= pid || forward_allowed.end() == std::find(forward_allowed.begin(), forward_allowed.end(), pid))
	{
		forward_strays.push_back(pid);
		errno = ESRCH;
		return -1;
	}

	return sigqueue(pid, sig, value);
}

void child_usr1(int sig, siginfo_t *si, void *ctx)
{
	(void)sig;
	(void)ctx;

	int value = si->si_value.sival_int;

	if (sizeof(value) != write(report_fd, &value, sizeof(value)))
		_exit(3);
}

// Four stand-in workers in the default layout of the test support
// (collector #1, listeners #1 and #2, active checks #1); each reports the
// values it receives through its own pipe.
class Forwarding : public ::testing::Test
{
  protected:
	std::vector<pid_t> pids;
	std::vector<int> pipes;
	int saved_parent_pid;
	int (*saved_forward)(pid_t, int, const union sigval);

	void SetUp() override
	{
		saved_parent_pid = sig_parent_pid;
		saved_forward = tvk_rtc_forward_signal;
		forward_strays.clear();
		tvk_rtc_forward_signal = guarded_forward;

		for (int i = 0; i < 4; i++)
		{
			int fds[2];

			ASSERT_EQ(0, pipe2(fds, O_CLOEXEC));

			pid_t pid = fork();

			if (0 == pid)
			{
				struct sigaction sa = {};

				close(fds[0]);
				report_fd = fds[1];
				sa.sa_sigaction = child_usr1;
				sa.sa_flags = SA_SIGINFO;
				sigaction(SIGUSR1, &sa, nullptr);

				int ready = 0;
				if (sizeof(ready) != write(report_fd, &ready, sizeof(ready)))
					_exit(2);

				for (;;)
					pause();
			}

			close(fds[1]);
			fcntl(fds[0], F_SETFL, O_NONBLOCK);
			pids.push_back(pid);
			pipes.push_back(fds[0]);
		}

		// each stand-in has its handler in place
		for (int fd : pipes)
			ASSERT_EQ(1u, received(fd, 2000).size());

		threads = pids.data();
		threads_num = (int)pids.size();
		sig_parent_pid = (int)getpid();
		forward_allowed = pids;
	}

	void TearDown() override
	{
		threads = nullptr;
		threads_num = 0;
		sig_parent_pid = saved_parent_pid;
		tvk_rtc_forward_signal = saved_forward;
		forward_allowed.clear();

		EXPECT_TRUE(forward_strays.empty()) << "forwarded to " << forward_strays.size() << " wrong targets, first "
											<< (forward_strays.empty() ? 0 : forward_strays[0]);

		for (size_t i = 0; i < pids.size(); i++)
		{
			kill(pids[i], SIGKILL);
			waitpid(pids[i], nullptr, 0);
			close(pipes[i]);
		}
	}

	static std::vector<int> received(int fd, int timeout_ms)
	{
		std::vector<int> values;
		struct pollfd p = {fd, POLLIN, 0};

		while (0 < poll(&p, 1, timeout_ms))
		{
			int v;

			if (sizeof(v) != read(fd, &v, sizeof(v)))
				break;

			values.push_back(v);
			timeout_ms = 0;
		}

		return values;
	}

	// sends message to the handler as the main process; the indexes of the
	// stand-ins that got it, and what the handler printed
	std::set<size_t> deliver(int message, std::string *err = nullptr)
	{
		siginfo_t si = {};
		int ctx = 0;
		std::set<size_t> got;

		si.si_signo = SIGUSR1;
		si.si_value.sival_int = message;
		si.si_pid = getpid();

		::testing::internal::CaptureStderr();
		user1_signal_handler(SIGUSR1, &si, &ctx);
		std::string text = ::testing::internal::GetCapturedStderr();

		if (nullptr != err)
			*err = text;

		// until the stand-ins stay quiet for a while
		std::vector<struct pollfd> fds;

		for (int fd : pipes)
			fds.push_back({fd, POLLIN, 0});

		while (0 < poll(fds.data(), fds.size(), 250))
		{
			for (size_t i = 0; i < pipes.size(); i++)
			{
				for (int v : received(pipes[i], 0))
				{
					EXPECT_EQ(message, v) << "forwarded value changed";
					got.insert(i);
				}
			}
		}

		return got;
	}
};

int parsed(const char *opt)
{
	int message = 0;

	EXPECT_EQ(SUCCEED, parse_rtc_options(opt, PROGRAM_BIT_AGENTD, &message)) << opt;
	return message;
}

TEST_F(Forwarding, ToTheAddressedWorkers)
{
	EXPECT_EQ((std::set<size_t>{2}), deliver(parsed("log_level_increase=listener,2")));
	EXPECT_EQ((std::set<size_t>{1, 2}), deliver(parsed("log_level_decrease=listener")));
	EXPECT_EQ((std::set<size_t>{0}), deliver(parsed("log_level_increase=collector")));
	EXPECT_EQ((std::set<size_t>{3}), deliver(parsed("log_level_increase=active checks,1")));
	EXPECT_EQ((std::set<size_t>{0, 1, 2, 3}), deliver(parsed("log_level_increase")));

	// a console or undefined log keeps this process's streams: the test output still arrives
	EXPECT_EQ((std::set<size_t>{0, 1, 2, 3}), deliver(parsed("logfile_redirect")));

	if (65535 >= pids[3])
	{
		std::string opt = "log_level_increase=" + std::to_string(pids[3]);

		EXPECT_EQ((std::set<size_t>{3}), deliver(parsed(opt.c_str())));
	}
}

TEST_F(Forwarding, ReportsMissingTargets)
{
	std::string err;

	EXPECT_TRUE(deliver(parsed("log_level_increase=collector,2"), &err).empty());
	EXPECT_NE(std::string::npos, err.find("cannot redirect signal: \"collector #2\" process does not exist"))
			<< err;

	EXPECT_TRUE(deliver(parsed("log_level_increase=trapper"), &err).empty());
	EXPECT_NE(std::string::npos, err.find("cannot redirect signal: \"trapper\" process does not exist")) << err;

	if (65535 >= getpid())
	{
		std::string opt = "log_level_increase=" + std::to_string(getpid());
		std::string text = "cannot redirect signal: process pid:" + std::to_string(getpid()) +
				" is not a Tarvik child process";

		EXPECT_TRUE(deliver(parsed(opt.c_str()), &err).empty());
		EXPECT_NE(std::string::npos, err.find(text)) << err;
	}

	threads = nullptr;
	EXPECT_TRUE(deliver(parsed("log_level_increase"), &err).empty());
	EXPECT_NE(std::string::npos, err.find("cannot redirect signal: shutdown in progress")) << err;
}

TEST_F(Forwarding, IgnoresUnknownScopesAndEmptySlots)
{
	// a scope that is neither a process type nor the pid target
	EXPECT_TRUE(deliver(TVK_RTC_MESSAGE(RTC_LOG_LEVEL_INCREASE, 0x55, 1)).empty());
	EXPECT_TRUE(deliver(TVK_RTC_MESSAGE(RTC_LOG_LEVEL_DECREASE, 0xff, 0)).empty());

	// slots never started or already reaped: kill(0) or kill(-1) would reach far beyond the workers
	std::vector<pid_t> slots = {0, -1, pids[2], 0};
	sigset_t mask, old;

	sigemptyset(&mask);
	sigaddset(&mask, SIGUSR1);
	sigprocmask(SIG_BLOCK, &mask, &old);

	threads = slots.data();
	EXPECT_EQ((std::set<size_t>{2}), deliver(parsed("log_level_increase")));
	EXPECT_EQ((std::set<size_t>{2}), deliver(parsed("log_level_increase=listener")));
	EXPECT_TRUE(deliver(parsed("log_level_increase=collector")).empty());

	sigset_t pending;
	sigpending(&pending);
	EXPECT_FALSE(sigismember(&pending, SIGUSR1)) << "the handler signalled its own process group";
	sigprocmask(SIG_SETMASK, &old, nullptr);
}

TEST(WorkerSide, ChangesItsOwnLevel)
{
	struct
	{
		int level_before;
		const char *opt;
		int level_after;
		const char *text;
	} cases[] = {
			{3, "log_level_increase", 4, "log level has been increased to 4 (debug)"},
			{5, "log_level_increase=listener,3", 5,
					"cannot increase log level: maximum level has been already set"},
			{1, "log_level_decrease", 0, "log level has been decreased to 0 (none)"},
			{0, "log_level_decrease=12", 0, "cannot decrease log level: minimum level has been already set"},
	};
	int saved_level = tvk_log_level, saved_parent = sig_parent_pid;

	// any pid but this process's makes it a worker
	sig_parent_pid = (int)getppid();

	for (const auto &c : cases)
	{
		siginfo_t si = {};
		int ctx = 0;

		si.si_signo = SIGUSR1;
		si.si_value.sival_int = parsed(c.opt);
		tvk_log_level = c.level_before;

		::testing::internal::CaptureStderr();
		user1_signal_handler(SIGUSR1, &si, &ctx);
		std::string err = ::testing::internal::GetCapturedStderr();

		EXPECT_EQ(c.level_after, tvk_log_level) << c.opt;
		EXPECT_NE(std::string::npos, err.find(c.text)) << err;
	}

	tvk_log_level = saved_level;
	sig_parent_pid = saved_parent;
}

} // namespace
