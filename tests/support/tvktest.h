// What the unit tests share, defined here (inline) and included first by every
// unit test: GoogleTest without its SUCCEED() and FAIL() (the system's result
// codes from common.h keep those names), a fresh directory for a test, the
// output of a shell command, and children that run a piece of a test.
#ifndef TVK_TEST_TVKTEST_H
#define TVK_TEST_TVKTEST_H

#define GTEST_DONT_DEFINE_SUCCEED 1
#define GTEST_DONT_DEFINE_FAIL 1
#include <gtest/gtest.h>

#include "common.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <system_error>

// A fresh directory under /tmp, removed with all it holds when the object
// goes.  Only the process that made it removes it: a forked child that ends
// through exit() leaves it to the test.
class TempDir
{
  public:
	TempDir() : owner(getpid())
	{
		char tmpl[] = "/tmp/tvktest.XXXXXX";

		// every test that needs the directory would fail in its own way
		if (NULL == mkdtemp(tmpl))
		{
			perror("cannot make a temporary directory");
			abort();
		}

		path = tmpl;
	}

	~TempDir()
	{
		std::error_code ec;

		if (getpid() != owner)
			return;

		std::filesystem::remove_all(path, ec);

		if (ec)
			ADD_FAILURE() << "cannot remove " << path << ": " << ec.message();
	}

	TempDir(const TempDir &) = delete;
	TempDir &operator=(const TempDir &) = delete;

	// writes name (relative to the directory) and gives its full path
	std::string write(const std::string &name, const std::string &content) const
	{
		std::string file = path + "/" + name;
		FILE *f = fopen(file.c_str(), "w");

		if (NULL == f)
			abort();

		fwrite(content.data(), 1, content.size(), f);
		fclose(f);

		return file;
	}

	std::string mkdir(const std::string &name) const
	{
		std::string dir = path + "/" + name;

		if (0 != ::mkdir(dir.c_str(), 0700))
			abort();

		return dir;
	}

	std::string path;

  private:
	pid_t owner;
};

// A fixture with a fresh directory for every test, gone after its TearDown().
class TempDirTest : public ::testing::Test
{
  protected:
	TempDir tmp;
	const std::string &dir = tmp.path;
};

// The standard output of a shell command; "" when it cannot be started.
inline std::string command_output(const std::string &cmd)
{
	std::string out;
	char buf[4096];
	FILE *p = popen(cmd.c_str(), "r");
	size_t n;

	if (NULL == p)
		return out;

	while (0 < (n = fread(buf, 1, sizeof(buf), p)))
		out.append(buf, n);

	pclose(p);

	return out;
}

#define TVK_CHILD_TIMEOUT -1000

// Runs f in a forked child, for code that changes process-wide state
// (standard streams, the log destination, signal masks) or must not hang the
// test program.  Gives f's return value as the child's exit status, minus the
// signal number when a signal ended it, or TVK_CHILD_TIMEOUT when it was still
// running after timeout_ms (then it is killed).
template <class F> inline int run_child(F f, int timeout_ms = 20000)
{
	fflush(stdout);
	fflush(stderr);

	pid_t pid = fork();

	if (0 == pid)
		_exit(f());

	if (-1 == pid)
		return TVK_CHILD_TIMEOUT - 1;

	for (int waited = 0; waited < timeout_ms; waited += 5)
	{
		int status;

		if (pid == waitpid(pid, &status, WNOHANG))
			return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);

		usleep(5000);
	}

	kill(pid, SIGKILL);
	waitpid(pid, NULL, 0);

	return TVK_CHILD_TIMEOUT;
}

struct child_result
{
	int exit_code; // -1 when the child did not exit normally
	std::string err;
	pid_t pid;
};

// Runs fn in a forked child with its standard error captured, for code that
// ends the process on an error; when fn returns, the child ends with status 0.
inline child_result run_in_child(const std::function<void()> &fn)
{
	int fd[2];

	fflush(stdout);
	fflush(stderr);

	if (0 != pipe2(fd, O_CLOEXEC))
		abort();

	pid_t pid = fork();

	if (0 == pid)
	{
		dup2(fd[1], STDERR_FILENO);
		fn();
		fflush(stderr);
		_exit(0);
	}

	close(fd[1]);

	std::string err;
	char buf[4096];
	ssize_t n;

	while (0 < (n = read(fd[0], buf, sizeof(buf))))
		err.append(buf, (size_t)n);

	close(fd[0]);

	int status;

	waitpid(pid, &status, 0);

	return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, err, pid};
}

#endif
