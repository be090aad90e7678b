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

} // namespace
