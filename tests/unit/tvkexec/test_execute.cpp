// Shell command execution: merged output, limits, time-outs, signals, detached commands.
#include "tvktest.h"
#include "log.h"
#include "tvkexec.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace
{

void alarm_handler(int)
{
	tvk_alarm_flag_set();
}

void ignore_handler(int)
{
}

// handlers without SA_RESTART, as the agent installs them
void set_handler(int sig, void (*handler)(int))
{
	struct sigaction sa;

	memset(&sa, 0, sizeof(sa));
	sa.sa_handler = handler;
	sigemptyset(&sa.sa_mask);
	sigaction(sig, &sa, NULL);
}

double now_s()
{
	struct timespec ts;

	clock_gettime(CLOCK_MONOTONIC, &ts);

	return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

std::string read_file(const std::string &path)
{
	std::ifstream in(path);
	std::stringstream ss;

	ss << in.rdbuf();

	return ss.str();
}

struct exec_result
{
	int ret;
	std::string output;
	bool output_set;
	std::string error;
};

exec_result run(const std::string &command, int timeout = 5, unsigned char flag = 0, size_t error_len = 2048)
{
	std::vector<char> error(error_len, 'x');
	char *output = tvk_strdup(NULL, "stale output the call must free");
	exec_result r;

	r.ret = tvk_execute(command.c_str(), &output, error.data(), error.size(), timeout, flag);
	r.output_set = NULL != output;
	r.output = NULL != output ? output : "";
	r.error = error.data();
	tvk_free(output);

	return r;
}

// processes of the group that are not zombies, from /proc
int live_group_members(pid_t pgid)
{
	int alive = 0;

	for (const auto &entry : std::filesystem::directory_iterator("/proc"))
	{
		std::string name = entry.path().filename().string(), stat;
		char state;
		int ppid, pgrp;

		if (std::string::npos != name.find_first_not_of("0123456789"))
			continue;

		if ((stat = read_file(entry.path().string() + "/stat")).empty())
			continue;

		size_t end = stat.rfind(')');

		if (std::string::npos == end || 3 != sscanf(stat.c_str() + end + 1, " %c %d %d", &state, &ppid, &pgrp))
			continue;

		if (pgrp == (int)pgid && 'Z' != state && 'X' != state)
			alive++;
	}

	return alive;
}

class ExecuteTest : public TempDirTest
{
  protected:
	void SetUp() override
	{
		set_handler(SIGALRM, alarm_handler);
	}

	void TearDown() override
	{
		signal(SIGALRM, SIG_DFL);
	}

	pid_t read_pid(const std::string &name)
	{
		return (pid_t)atoi(read_file(dir + "/" + name).c_str());
	}
};

struct outcome_case
{
	const char *name;
	const char *command;
	unsigned char flag;
	int ret;
	std::string output; // on success
	std::string error;
};

class ExecuteOutcome : public ExecuteTest, public ::testing::WithParamInterface<outcome_case>
{
};

TEST_P(ExecuteOutcome, ResultAndTexts)
{
	const outcome_case &c = GetParam();
	exec_result r = run(c.command, 5, c.flag);

	EXPECT_EQ(c.ret, r.ret);
	EXPECT_EQ(c.error, r.error);

	if (SUCCEED == c.ret)
	{
		EXPECT_TRUE(r.output_set);
		EXPECT_EQ(c.output, r.output);
	}
	else
		EXPECT_FALSE(r.output_set);
}

INSTANTIATE_TEST_SUITE_P(Commands, ExecuteOutcome,
		::testing::Values(
				outcome_case{"MergedInWritingOrder", "echo a; echo b >&2; echo c", 0, SUCCEED, "a\nb\nc\n", ""},
				outcome_case{"ExitCodeIgnored", "echo out; exit 3", 0, SUCCEED, "out\n", ""},
				outcome_case{"SilentExitCodeIgnored", "exit 3", 0, SUCCEED, "", ""},
				outcome_case{"ExitCodeCheckedSilent", "exit 3", 1, FAIL, "", "Process exited with code: 3."},
				outcome_case{"ExitCodeCheckedWithOutput", "echo why; exit 3", 1, FAIL, "", "why\n"},
				outcome_case{"ExitZeroChecked", "echo fine", 1, SUCCEED, "fine\n", ""},
				outcome_case{"KilledBySignal", "kill -KILL $$", 0, FAIL, "", "Process killed by signal: 9."},
				outcome_case{"KilledWithOutput", "echo last words; kill -TERM $$", 0, FAIL, "", "last words\n"},
				outcome_case{"NulEndsItsChunk", "printf 'ab\\000cd'", 0, SUCCEED, "ab", ""},
				outcome_case{"NulPerChunk", "printf 'ab\\000cd'; sleep 0.2; printf 'ef'", 0, SUCCEED, "abef", ""},
				outcome_case{"NoShellLeftovers", "printf '%s' \"$0\"", 0, SUCCEED, "sh", ""}),
		[](const ::testing::TestParamInfo<outcome_case> &info) { return std::string(info.param.name); });

TEST_F(ExecuteTest, ErrorTextCutToItsBuffer)
{
	exec_result r = run("echo 0123456789; kill -KILL $$", 5, 0, 6);

	EXPECT_EQ(FAIL, r.ret);
	EXPECT_EQ("01234", r.error);
}

TEST_F(ExecuteTest, OutputLimit)
{
	exec_result r = run("head -c 524287 /dev/zero | tr '\\000' a");

	ASSERT_EQ(SUCCEED, r.ret);
	EXPECT_EQ(std::string(524287, 'a'), r.output);

	// a command that keeps writing past the limit ends on the closed pipe
	for (const char *command : {"head -c 524288 /dev/zero | tr '\\000' a", "yes"})
	{
		double start = now_s();

		r = run(command);
		EXPECT_EQ(FAIL, r.ret) << command;
		EXPECT_EQ("", r.error) << command;
		EXPECT_FALSE(r.output_set) << command;
		EXPECT_GT(2.0, now_s() - start) << command;
	}
}

TEST_F(ExecuteTest, NullOutputDiscardsText)
{
	char error[64];

	EXPECT_EQ(SUCCEED, tvk_execute("echo discarded", NULL, error, sizeof(error), 5, 0));
	EXPECT_STREQ("", error);
}

TEST_F(ExecuteTest, TimeoutEndsTheWholeGroup)
{
	struct timeout_case
	{
		const char *what;
		std::string command;
	};
	const std::string pidfile = dir + "/pgid";
	const timeout_case cases[] = {
			{"sleeping command", "echo $$ > " + pidfile + "; sleep 30"},
			{"command ignoring SIGTERM", "trap '' TERM; echo $$ > " + pidfile + "; sleep 30; sleep 30"},
			{"background job holding the pipe", "(trap '' TERM; exec sleep 30) & echo $$ > " + pidfile},
	};

	for (const timeout_case &c : cases)
	{
		double start = now_s(), elapsed;
		exec_result r = run(c.command, 1);
		pid_t pgid = read_pid("pgid");

		elapsed = now_s() - start;

		EXPECT_EQ(TIMEOUT_ERROR, r.ret) << c.what;
		EXPECT_EQ("Timeout while executing a shell script.", r.error) << c.what;
		EXPECT_FALSE(r.output_set) << c.what;
		EXPECT_LE(0.95, elapsed) << c.what;
		EXPECT_GT(4.5, elapsed) << c.what;

		ASSERT_LT(1, pgid) << c.what;

		// no member of the group lives on (SIGKILL takes a moment to land)
		int alive = 0;

		for (int i = 0; i < 50 && 0 != (alive = live_group_members(pgid)); i++)
			usleep(20000);

		EXPECT_EQ(0, alive) << c.what;

		// and once init has reaped the orphans, the group is gone
		int rc = 0;

		for (int i = 0; i < 500 && 0 == (rc = kill(-pgid, 0)); i++)
			usleep(20000);

		EXPECT_EQ(-1, rc) << c.what;
		EXPECT_EQ(ESRCH, errno) << c.what;

		// and the child was reaped
		EXPECT_EQ(-1, waitpid(pgid, NULL, WNOHANG)) << c.what;
		EXPECT_EQ(ECHILD, errno) << c.what;

		unlink(pidfile.c_str());
	}
}

// a signal other than the alarm (run-time control) interrupts reads and waits
// without ending the command
TEST_F(ExecuteTest, OtherSignalsDoNotCountAsTimeout)
{
	pid_t parent = getpid(), sender;

	set_handler(SIGUSR1, ignore_handler);

	if (0 == (sender = fork()))
	{
		for (int i = 0; i < 8; i++)
		{
			usleep(100000);
			kill(parent, SIGUSR1);
		}

		_exit(0);
	}

	ASSERT_LT(0, sender);

	double start = now_s();
	exec_result r = run("sleep 0.5; echo done; exec 1>&- 2>&-; sleep 0.5", 5);

	EXPECT_EQ(SUCCEED, r.ret);
	EXPECT_EQ("done\n", r.output);
	EXPECT_LE(0.95, now_s() - start);

	waitpid(sender, NULL, 0);
	signal(SIGUSR1, SIG_DFL);
}

// the deadline holds even when the alarm is not there to interrupt a call
TEST_F(ExecuteTest, DeadlineWithoutAlarm)
{
	sigset_t mask, old;

	sigemptyset(&mask);
	sigaddset(&mask, SIGALRM);
	sigprocmask(SIG_BLOCK, &mask, &old);

	double start = now_s();
	exec_result r = run("exec 1>&- 2>&-; sleep 30", 1);

	EXPECT_EQ(TIMEOUT_ERROR, r.ret);
	EXPECT_GT(3.0, now_s() - start);

	// drop the alarm that is pending on the blocked mask
	set_handler(SIGALRM, SIG_IGN);
	sigprocmask(SIG_SETMASK, &old, NULL);
	set_handler(SIGALRM, alarm_handler);
}

TEST_F(ExecuteTest, AlarmDisarmedAfterwards)
{
	EXPECT_EQ(SUCCEED, run("true", 5).ret);
	EXPECT_EQ(0u, alarm(0));
	EXPECT_EQ(FAIL, tvk_alarm_timed_out());
}

// lines of "ls -l": descriptor number -> target
std::vector<std::pair<int, std::string>> parse_fd_listing(const std::string &listing)
{
	std::vector<std::pair<int, std::string>> fds;
	std::istringstream in(listing);
	std::string line;

	while (std::getline(in, line))
	{
		size_t arrow = line.find(" -> ");

		if (std::string::npos == arrow)
			continue;

		size_t start = line.rfind(' ', arrow - 1) + 1;

		fds.emplace_back(atoi(line.substr(start, arrow - start).c_str()), line.substr(arrow + 4));
	}

	return fds;
}

std::string fd_target(int fd)
{
	char buf[256];
	std::string path = "/proc/self/fd/" + std::to_string(fd);
	ssize_t n = readlink(path.c_str(), buf, sizeof(buf) - 1);

	return 0 < n ? std::string(buf, (size_t)n) : "";
}

TEST_F(ExecuteTest, AgentDescriptorsDoNotReachTheCommand)
{
	int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	std::string logfile = dir + "/agent.log";
	int log_fd = open(logfile.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);

	ASSERT_LE(0, sock);
	ASSERT_LE(0, log_fd);

	// ":" keeps the shell from replacing itself with ls
	exec_result r = run("ls -l /proc/$$/fd; :");
	ASSERT_EQ(SUCCEED, r.ret) << r.error;

	auto fds = parse_fd_listing(r.output);
	std::string sock_target = fd_target(sock);
	std::string out_target, err_target;

	for (auto &fd : fds)
	{
		if (1 == fd.first)
			out_target = fd.second;
		if (2 == fd.first)
			err_target = fd.second;
	}

	ASSERT_EQ(0u, out_target.rfind("pipe:", 0)) << r.output;
	EXPECT_EQ(out_target, err_target);

	for (auto &fd : fds)
	{
		EXPECT_NE(sock_target, fd.second) << fd.first;
		EXPECT_EQ(std::string::npos, fd.second.find("agent.log")) << fd.first;
		EXPECT_EQ(std::string::npos, fd.second.find("pidfd")) << fd.first;

		// the read end of the output pipe is the same pipe as 1 and 2
		if (2 < fd.first)
		{
			EXPECT_NE(out_target, fd.second) << fd.first;
		}
	}

	close(sock);
	close(log_fd);
}

TEST_F(ExecuteTest, NowaitDetaches)
{
	std::string file = dir + "/nowait";
	std::string command =
			"echo $$ > " + file + ".tmp; mv " + file + ".tmp " + file + "; sleep 1; echo done >> " + file;
	double start = now_s();

	ASSERT_EQ(SUCCEED, tvk_execute_nowait(command.c_str()));
	EXPECT_GT(0.5, now_s() - start);

	// the first child is reaped, the command is nobody's child here
	errno = 0;
	EXPECT_EQ(-1, waitpid(-1, NULL, WNOHANG));
	EXPECT_EQ(ECHILD, errno);

	std::string content;

	for (int i = 0; i < 100 && (content = read_file(file)).empty(); i++)
		usleep(10000);

	pid_t pid = (pid_t)atoi(content.c_str());
	std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd/";
	char target[256];

	ASSERT_LT(1, pid);

	for (int fd = 0; fd <= 2; fd++)
	{
		ssize_t n = readlink((fd_dir + std::to_string(fd)).c_str(), target, sizeof(target) - 1);

		ASSERT_LT(0, n) << fd;
		EXPECT_EQ("/dev/null", std::string(target, (size_t)n)) << fd;
	}

	std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
	int ppid = 0;

	ASSERT_EQ(1, sscanf(stat.c_str() + stat.rfind(')') + 1, " %*c %d", &ppid));
	EXPECT_NE(getpid(), ppid);

	for (int i = 0; i < 200 && std::string::npos == (content = read_file(file)).find("done"); i++)
		usleep(10000);

	EXPECT_NE(std::string::npos, content.find("done"));
}

TEST(Waitpid, FinalStatusAfterStopAndContinue)
{
	pid_t pid = fork();
	int status = 0;

	if (0 == pid)
	{
		raise(SIGSTOP);
		_exit(7);
	}

	ASSERT_LT(0, pid);

	// let it stop, then continue it while tvk_waitpid waits
	std::thread resume([pid]() {
		usleep(200000);
		kill(pid, SIGCONT);
	});

	EXPECT_EQ(pid, tvk_waitpid(pid, &status));
	resume.join();
	ASSERT_TRUE(WIFEXITED(status));
	EXPECT_EQ(7, WEXITSTATUS(status));

	EXPECT_EQ(-1, tvk_waitpid(pid, &status));
	EXPECT_EQ(ECHILD, errno);
}

// a shell that cannot even be executed is no empty success
TEST_F(ExecuteTest, ShellThatCannotBeExecutedFails)
{
	// one argument over the system's limit for a single argument (E2BIG)
	std::string command = "echo " + std::string(200000, 'a');

	for (unsigned char flag : {0, 1})
	{
		testing::internal::CaptureStderr();
		exec_result r = run(command, 5, flag);
		std::string log = testing::internal::GetCapturedStderr();

		EXPECT_EQ(FAIL, r.ret);
		EXPECT_EQ(std::string("execl() failed: ") + tvk_strerror(E2BIG), r.error);
		EXPECT_FALSE(r.output_set);
		EXPECT_NE(std::string::npos, log.find("Warning: execl() failed for [echo aaa")) << log.substr(0, 200);
	}
}

// The child itself leaves its group for the caller's while a member that
// ignores SIGTERM keeps the old group alive: SIGKILL to the group alone would
// miss it, and the last wait would last as long as the command.
TEST_F(ExecuteTest, TimeoutKillsAChildThatLeftItsGroup)
{
	const std::string moved = dir + "/moved";
	std::string command = "(trap '' TERM; exec sleep 30) & echo $$ > " + dir +
			"/pid; exec perl -e '$SIG{TERM} = \"IGNORE\"; setpgrp(0, getpgrp(getppid())) or exit 1;"
			" open(F, \">\", $ARGV[0]); close(F); sleep 30' " +
			moved;
	double start = now_s();
	// time enough for perl to start on a loaded machine, far below the 30 s
	// a wait for the moved child would take
	exec_result r = run(command, 5);
	double elapsed = now_s() - start;
	pid_t pid = read_pid("pid");

	EXPECT_EQ(TIMEOUT_ERROR, r.ret);
	EXPECT_TRUE(std::filesystem::exists(moved)) << "the command did not leave its group in time";
	EXPECT_GT(20.0, elapsed);

	// killed and reaped
	ASSERT_LT(1, pid);
	EXPECT_EQ(-1, kill(pid, 0));
	EXPECT_EQ(ESRCH, errno);
	EXPECT_EQ(0, live_group_members(pid));
}

} // namespace
