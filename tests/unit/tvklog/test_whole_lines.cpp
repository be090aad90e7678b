// Lines of processes that share one output arrive whole: error lines, and log
// lines on the console and on standard error.
#include "tvktest.h"
#include "log.h"
#include "mutexs.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/sem.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace
{

const int WRITERS = 16;
const int LINES = 40;

enum writer_kind
{
	ERROR_LINE, // tvk_error
	STDERR_LOG, // a log line before any log is open
	CONSOLE_LOG // a console log line
};

struct lines_case
{
	const char *name;
	writer_kind kind;
	bool to_file; // an appended file instead of a pipe
	size_t message_len;
};

// "<id:seq>" and the writer's letter up to len, ending in ">"
std::string message_of(int id, int seq, size_t len)
{
	std::string head = "<" + std::to_string(id) + ":" + std::to_string(seq) + ">";

	return head + std::string(len - head.size() - 1, (char)('a' + id % 26)) + ">";
}

// The writer's lines, all at once with the others: the start pipe closes.
[[noreturn]] void writer(const lines_case &c, int id, int out_fd, int start_fd)
{
	char x;

	dup2(out_fd, STDOUT_FILENO);
	dup2(out_fd, STDERR_FILENO);

	if (CONSOLE_LOG == c.kind)
	{
		char *error = NULL;

		// a lock set of its own, as if each were another program on the terminal
		if (SUCCEED != tvk_locks_create(&error) ||
				SUCCEED != tarvik_open_log(LOGTYPE_CONSOLE, LOGLEVEL_WARNING, NULL, &error))
			_exit(2);
	}

	while (-1 == read(start_fd, &x, 1) && EINTR == errno)
		;

	for (int seq = 0; seq < LINES; seq++)
	{
		std::string message = message_of(id, seq, c.message_len);

		if (ERROR_LINE == c.kind)
			tvk_error("%s", message.c_str());
		else
			tarvik_log(LOGLEVEL_WARNING, "%s", message.c_str());
	}

	if (CONSOLE_LOG == c.kind)
	{
		tarvik_close_log();
		semctl(TVK_SEM_LIST_ID, 0, IPC_RMID);
	}

	_exit(0);
}

// whether prefix is what comes before the message of the writer with this pid
bool prefix_matches(writer_kind kind, pid_t pid, const std::string &prefix)
{
	std::string p = std::to_string(pid);

	if (ERROR_LINE == kind)
		return std::string(progname) + " [" + p + "]: " == prefix;

	if (STDERR_LOG == kind)
		return std::string(progname) + " [" + p + "]: Warning: " == prefix;

	return std::regex_match(prefix, std::regex(" *" + p + ":[0-9]{8}:[0-9]{6}\\.[0-9]{3} "));
}

bool wait_bounded(pid_t pid, int *status, double seconds)
{
	struct timespec step = {0, 5000000};

	for (double waited = 0; waited < seconds; waited += 0.005)
	{
		if (pid == waitpid(pid, status, WNOHANG))
			return true;

		nanosleep(&step, NULL);
	}

	kill(pid, SIGKILL);
	waitpid(pid, status, 0);

	return false;
}

class WholeLines : public ::testing::TestWithParam<lines_case>
{
};

TEST_P(WholeLines, EveryLineArrivesWhole)
{
	const lines_case &c = GetParam();
	TempDir dir;
	std::string path, output;
	int out[2], start[2];
	pid_t pids[WRITERS];

	path = dir.path + "/out";

	ASSERT_EQ(0, pipe2(start, O_CLOEXEC));

	if (c.to_file)
	{
		out[0] = -1;
		out[1] = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
		ASSERT_LE(0, out[1]);
	}
	else
		ASSERT_EQ(0, pipe2(out, O_CLOEXEC));

	fflush(stdout);
	fflush(stderr);

	for (int id = 0; id < WRITERS; id++)
	{
		if (0 == (pids[id] = fork()))
		{
			close(start[1]);
			writer(c, id, out[1], start[0]);
		}

		ASSERT_LT(0, pids[id]);
	}

	close(out[1]);
	close(start[0]);
	close(start[1]);

	// the pipe must be drained while they write
	if (!c.to_file)
	{
		struct pollfd p = {out[0], POLLIN, 0};
		char buf[65536];
		ssize_t n;

		while (0 < poll(&p, 1, 60000) && 0 < (n = read(out[0], buf, sizeof(buf))))
			output.append(buf, (size_t)n);

		close(out[0]);
	}

	for (int id = 0; id < WRITERS; id++)
	{
		int status = 0;

		ASSERT_TRUE(wait_bounded(pids[id], &status, 60)) << "writer " << id;
		EXPECT_TRUE(WIFEXITED(status) && 0 == WEXITSTATUS(status)) << "writer " << id;
	}

	if (c.to_file)
	{
		std::ifstream in(path, std::ios::binary);
		std::stringstream ss;

		ss << in.rdbuf();
		output = ss.str();
	}

	std::istringstream in(output);
	std::string line;
	std::map<std::pair<int, int>, int> seen;
	int broken = 0;

	while (std::getline(in, line))
	{
		int id = -1, seq = -1;
		size_t at = line.find('<');

		if (std::string::npos == at || 2 != sscanf(line.c_str() + at, "<%d:%d>", &id, &seq) || 0 > id ||
				WRITERS <= id || 0 > seq || LINES <= seq ||
				!prefix_matches(c.kind, pids[id], line.substr(0, at)) ||
				line.substr(at) != message_of(id, seq, c.message_len))
		{
			if (0 == broken++)
				ADD_FAILURE() << "broken line: " << line.substr(0, 120);

			continue;
		}

		seen[{id, seq}]++;
	}

	EXPECT_EQ(0, broken);
	EXPECT_EQ((size_t)(WRITERS * LINES), seen.size());

	for (const auto &s : seen)
		EXPECT_EQ(1, s.second) << s.first.first << ":" << s.first.second;
}

// a pipe takes a write of up to PIPE_BUF (4096) bytes in one piece; an
// appended file takes any write whole
INSTANTIATE_TEST_SUITE_P(Writers, WholeLines,
		::testing::Values(lines_case{"ErrorLinesToAPipe", ERROR_LINE, false, 4000},
				lines_case{"ErrorLinesToAFile", ERROR_LINE, true, 20000},
				lines_case{"StandardErrorLogLinesToAPipe", STDERR_LOG, false, 4000},
				lines_case{"ConsoleLogLinesToAPipe", CONSOLE_LOG, false, 4000},
				lines_case{"ConsoleLogLinesToAFile", CONSOLE_LOG, true, 20000}),
		[](const ::testing::TestParamInfo<lines_case> &info) { return std::string(info.param.name); });

} // namespace
