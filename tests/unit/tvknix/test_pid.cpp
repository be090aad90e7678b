// The pid file: lock before truncate, refusal of links and special files,
// reading back.
#include "tvktest.h"
#include "daemon.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace
{

class PidFile : public TempDirTest
{
  protected:
	std::string path(const char *name) const
	{
		return dir + "/" + name;
	}
};

std::string read_file(const std::string &path)
{
	std::ifstream f(path);
	std::stringstream s;

	s << f.rdbuf();
	return s.str();
}

void write_file(const std::string &path, const std::string &text)
{
	std::ofstream f(path);

	f << text;
}

TEST_F(PidFile, LockedThenTruncatedAndRemovedOnDrop)
{
	std::string file = path("agent.pid");

	// a stale file from a dead daemon, longer than any pid
	write_file(file, "123456789012\n");

	::testing::internal::CaptureStderr();
	ASSERT_EQ(SUCCEED, create_pid_file(file.c_str()));
	EXPECT_EQ("", ::testing::internal::GetCapturedStderr());

	// the descriptor kept open must not leak into commands the daemon runs
	int kept = -1;

	for (int fd = 0; fd < 1024; fd++)
	{
		char link[64], target[4096];
		ssize_t n;

		snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);

		if (0 < (n = readlink(link, target, sizeof(target) - 1)) && file == std::string(target, (size_t)n))
			kept = fd;
	}

	ASSERT_NE(-1, kept);
	EXPECT_EQ(FD_CLOEXEC, fcntl(kept, F_GETFD) & FD_CLOEXEC);

	// Another process sees the write lock held by this one and cannot take the
	// file over.  It also reads the file: closing a descriptor of the file here
	// would release this process's lock.
	std::string err = path("second.err");
	pid_t child = fork();

	if (0 == child)
	{
		struct flock fl = {};
		int efd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);

		dup2(efd, STDERR_FILENO);

		int rfd = open(file.c_str(), O_RDONLY);
		fl.l_type = F_WRLCK;
		fl.l_whence = SEEK_SET;

		if (-1 == rfd || 0 != fcntl(rfd, F_GETLK, &fl) || F_WRLCK != fl.l_type || getppid() != fl.l_pid)
			_exit(2);

		close(rfd);

		std::string pid = std::to_string(getppid());

		if (pid != read_file(file))
			_exit(4);

		if (FAIL != create_pid_file(file.c_str()))
			_exit(3);

		// the refused start left the running daemon's pid alone
		_exit(pid == read_file(file) ? 0 : 5);
	}

	int status;
	ASSERT_EQ(child, waitpid(child, &status, 0));
	ASSERT_TRUE(WIFEXITED(status));
	EXPECT_EQ(0, WEXITSTATUS(status));
	EXPECT_NE(std::string::npos,
			read_file(err).find("]: Is this process already running? Could not lock PID file [" + file +
					"]: [11] Resource temporarily unavailable\n"))
			<< read_file(err);

	drop_pid_file(file.c_str());
	EXPECT_NE(0, access(file.c_str(), F_OK));
}

TEST_F(PidFile, RefusesLinksAndSpecialFiles)
{
	std::string target = path("target");
	std::string link = path("link.pid");
	std::string fifo = path("fifo.pid");
	std::string subdir = path("dir.pid");

	write_file(target, "keep");
	ASSERT_EQ(0, symlink(target.c_str(), link.c_str()));
	ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
	ASSERT_EQ(0, mkdir(subdir.c_str(), 0700));

	for (const std::string &file : {link, fifo, subdir})
	{
		::testing::internal::CaptureStderr();
		EXPECT_EQ(FAIL, create_pid_file(file.c_str())) << file;
		std::string err = ::testing::internal::GetCapturedStderr();
		EXPECT_NE(std::string::npos, err.find("]: cannot create PID file [" + file + "]: ")) << err;
	}

	EXPECT_EQ("keep", read_file(target));
}

TEST_F(PidFile, ReadBack)
{
	struct
	{
		const char *content; // null: no file
		int result;
		pid_t pid;
		const char *error; // %s is the file name
	} cases[] = {
			{"4321", SUCCEED, 4321, nullptr},
			{"77\n", SUCCEED, 77, nullptr},
			{nullptr, FAIL, 0, "cannot open PID file [%s]: [2] No such file or directory"},
			{"", FAIL, 0, "cannot retrieve PID from file [%s]"},
			{"abc", FAIL, 0, "cannot retrieve PID from file [%s]"},
			{"0", FAIL, 0, "cannot retrieve PID from file [%s]"},
			{"-1", FAIL, 0, "cannot retrieve PID from file [%s]"},
	};

	for (const auto &c : cases)
	{
		std::string file = path("read.pid");
		char error[256] = "";
		char expected[512];
		pid_t pid = 0;

		unlink(file.c_str());

		if (nullptr != c.content)
			write_file(file, c.content);

		EXPECT_EQ(c.result, read_pid_file(file.c_str(), &pid, error, sizeof(error))) << c.content;

		if (SUCCEED == c.result)
		{
			EXPECT_EQ(c.pid, pid);
			continue;
		}

		snprintf(expected, sizeof(expected), c.error, file.c_str());
		EXPECT_STREQ(expected, error);
	}

	char small[10];
	pid_t pid;

	EXPECT_EQ(FAIL, read_pid_file(path("none").c_str(), &pid, small, sizeof(small)));
	EXPECT_EQ(sizeof(small) - 1, strlen(small));

	// a FIFO planted in place of the file is refused at once, not waited on
	std::string fifo = path("read.fifo");
	char error[256] = "", expected[512];

	ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
	EXPECT_EQ(FAIL, read_pid_file(fifo.c_str(), &pid, error, sizeof(error)));
	snprintf(expected, sizeof(expected), "cannot retrieve PID from file [%s]", fifo.c_str());
	EXPECT_STREQ(expected, error);
	unlink(fifo.c_str());
}

// the pipe ends of a holder child, seen from the child
int hook_in = -1, hook_out = -1;

// Stops the start between its first open and its lock until the test says go.
void wait_for_go(void)
{
	char c = 'o';

	pid_file_opened_hook = NULL;

	if (1 != write(hook_out, &c, 1) || 1 != read(hook_in, &c, 1))
		_exit(2);
}

// A child process that starts on the pid file and then obeys the test: 's'
// stops it (drop_pid_file), end of input ends it.  It reports 'o' when paused
// after the open, then 'y' or 'n' for the start, then 'd' once stopped.
struct Holder
{
	pid_t pid;
	int to; // commands to the child
	int from; // reports from the child
	std::string err;

	void spawn(const std::string &file, bool pause_after_open, const std::string &errfile)
	{
		int down[2], up[2];

		err = errfile;
		ASSERT_EQ(0, pipe2(down, O_CLOEXEC));
		ASSERT_EQ(0, pipe2(up, O_CLOEXEC));
		ASSERT_NE(-1, pid = fork());

		if (0 == pid)
		{
			char c;
			int efd = open(errfile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);

			dup2(efd, STDERR_FILENO);

			// the other holders' pipe ends, so each of them sees the end of
			// its input when the test closes it
			for (int fd = STDERR_FILENO + 1; fd < 1024; fd++)
			{
				if (fd != down[0] && fd != up[1])
					close(fd);
			}

			hook_in = down[0];
			hook_out = up[1];

			if (pause_after_open)
				pid_file_opened_hook = wait_for_go;

			c = SUCCEED == create_pid_file(file.c_str()) ? 'y' : 'n';

			if (1 != write(hook_out, &c, 1))
				_exit(2);

			while (1 == read(hook_in, &c, 1))
			{
				if ('s' != c)
					continue;

				drop_pid_file(file.c_str());
				c = 'd';

				if (1 != write(hook_out, &c, 1))
					_exit(2);
			}

			_exit(0);
		}

		close(down[0]);
		close(up[1]);
		to = down[1];
		from = up[0];
	}

	// the next report, or 'x' when the child ended without one
	char report() const
	{
		char c;

		return 1 == read(from, &c, 1) ? c : 'x';
	}

	void send(char c) const
	{
		ASSERT_EQ(1, write(to, &c, 1));
	}

	void end()
	{
		int status;

		close(to);
		close(from);
		ASSERT_EQ(pid, waitpid(pid, &status, 0));
		EXPECT_TRUE(WIFEXITED(status) && 0 == WEXITSTATUS(status)) << status;
	}
};

// the pid of the process holding the write lock of the file the path names
pid_t lock_holder(const std::string &file)
{
	struct flock fl = {};
	int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);

	if (-1 == fd)
		return -1;

	fl.l_type = F_WRLCK;
	fl.l_whence = SEEK_SET;

	if (0 != fcntl(fd, F_GETLK, &fl) || F_UNLCK == fl.l_type)
		fl.l_pid = 0;

	close(fd);
	return fl.l_pid;
}

const char refused[] = "Is this process already running? Could not lock PID file [";

// A start that opened the file of a running daemon, and locks only once that
// daemon has stopped and removed it, either takes over under the path or
// refuses because a third start took over first.
TEST_F(PidFile, StartOverlappingAStop)
{
	std::string file = path("agent.pid");

	for (bool third_first : {false, true})
	{
		SCOPED_TRACE(third_first ? "a third start takes over first" : "the overlapping start takes over");

		Holder running, overlapping, third;

		running.spawn(file, false, path("running.err"));
		ASSERT_EQ('y', running.report());

		overlapping.spawn(file, true, path("overlapping.err"));
		ASSERT_EQ('o', overlapping.report());

		running.send('s');
		ASSERT_EQ('d', running.report());
		running.end();

		if (third_first)
		{
			third.spawn(file, false, path("third.err"));
			ASSERT_EQ('y', third.report());
		}

		overlapping.send('o');
		Holder &owner = third_first ? third : overlapping;

		EXPECT_EQ(third_first ? 'n' : 'y', overlapping.report());
		EXPECT_EQ(std::to_string(owner.pid), read_file(file));
		EXPECT_EQ(owner.pid, lock_holder(file));

		if (third_first)
			EXPECT_NE(std::string::npos, read_file(overlapping.err).find(refused)) << read_file(overlapping.err);
		else
		{
			// the one holder is the one every later start sees
			third.spawn(file, false, path("third.err"));
			EXPECT_EQ('n', third.report());
			EXPECT_NE(std::string::npos, read_file(third.err).find(refused)) << read_file(third.err);
		}

		owner.send('s');
		EXPECT_EQ('d', owner.report());
		EXPECT_NE(0, access(file.c_str(), F_OK));
		third.end();
		overlapping.end();
	}
}

// A daemon whose file was removed under it, while another daemon started on
// the same path, leaves that daemon's file in place when it stops.
TEST_F(PidFile, StopLeavesALaterDaemonsFile)
{
	std::string file = path("agent.pid");

	Holder first, later;

	first.spawn(file, false, path("first.err"));
	ASSERT_EQ('y', first.report());
	ASSERT_EQ(0, unlink(file.c_str()));

	later.spawn(file, false, path("later.err"));
	ASSERT_EQ('y', later.report());

	first.send('s');
	ASSERT_EQ('d', first.report());
	first.end();

	EXPECT_EQ(std::to_string(later.pid), read_file(file));
	EXPECT_EQ(later.pid, lock_holder(file));
	later.end();
}

std::string removed_path;
int removals = 0;

void remove_path(void)
{
	unlink(removed_path.c_str());
	removals++;
}

// A path that is replaced after every open is given up after a few rounds
// with the refusal of a running daemon.
TEST_F(PidFile, PathReplacedAtEveryOpenRefused)
{
	std::string file = path("agent.pid");

	removed_path = file;
	removals = 0;
	pid_file_opened_hook = remove_path;
	::testing::internal::CaptureStderr();
	EXPECT_EQ(FAIL, create_pid_file(file.c_str()));
	std::string err = ::testing::internal::GetCapturedStderr();
	pid_file_opened_hook = NULL;

	EXPECT_NE(std::string::npos,
			err.find(std::string("]: ") + refused + file + "]: [11] Resource temporarily unavailable\n"))
			<< err;
	EXPECT_LT(1, removals);
	EXPECT_GT(10, removals);
}

} // namespace
