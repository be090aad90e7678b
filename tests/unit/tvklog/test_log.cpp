// Logging: line format, rotation, destinations, levels and error texts.
#include "tvktest.h"
#include "log.h"
#include "mutexs.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/sem.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

// Checks the logger by running it in child processes and reading back what they wrote. Because
// opening a log redirects standard streams and sets process-wide state, a child does the opening
// and writing, and the parent then reads the log from the temporary directory and compares it with
// the expected lines. A child reports its own failures through small exit codes. The tests share a
// lock set, which must exist before a child opens its log and disappears when a child closes it.
// Tests that need no opened log run in the test process itself, capture standard error and put
// back the globals they change.
extern int CONFIG_LOG_TYPE;
extern char *CONFIG_LOG_TYPE_STR;
extern char *CONFIG_LOG_FILE;
extern int CONFIG_LOG_FILE_SIZE;
extern char *CONFIG_SYSLOG_FACILITY;

namespace
{

// CONFIG_LOG_FILE_SIZE counts in this unit: with a setting of 1, a file of exactly 1048576 bytes
// is still within the limit.
const size_t MiB = 1048576;
// The parts add up as 7 for the pid and colon, 9 for the date and colon, 7 for the time and dot,
// and 4 for the milliseconds and space. A pid wider than six digits would shift every later
// column.
const size_t PREFIX_LEN = 27; // "%6li:%.4d%.2d%.2d:%.2d%.2d%.2d.%03ld "

// A file that cannot be opened reads as an empty string, so a caller that must tell missing from
// empty has to check for existence separately.
std::string read_file(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	std::stringstream ss;

	ss << in.rdbuf();

	return ss.str();
}

void write_file(const std::string &path, const std::string &content)
{
	// The temporary stream is closed at the end of this statement, so the content is in the file
	// before a caller forks or opens the log. A failed write goes unreported here and shows up
	// only in later checks.
	std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// A final newline adds no empty entry, and a last line without one still counts, so the number of
// entries equals the number of written lines. Empty text gives an empty vector.
std::vector<std::string> split_lines(const std::string &text)
{
	std::vector<std::string> lines;
	std::string line;
	std::istringstream in(text);

	while (std::getline(in, line))
		lines.push_back(line);

	return lines;
}

// a path of exactly len characters below base, its directories created
std::string make_long_path(const std::string &base, size_t len)
{
	std::string path = base;

	// Each round adds 201 characters and leaves at least 50 for the last name, which therefore has
	// 49 to 249 characters and leaves room for ".old" within the usual 255 byte limit of one name.
	// With a base of 44 and a length of 2044, nine directories leave 191 characters: a slash and
	// 190 letters. The base must be shorter than the requested length, or the unsigned subtraction
	// wraps.
	while (len - path.size() > 250)
	{
		path += "/" + std::string(200, 'd');
		// The result is ignored because a second call with the same base meets directories that
		// already exist.
		mkdir(path.c_str(), 0700);
	}

	return path + "/" + std::string(len - path.size() - 1, 'f');
}

// the message of a file or console line when its prefix is well-formed,
// with the pid and the local time of the stamp
bool parse_line(const std::string &line, long *pid, time_t *stamp, std::string *message)
{
	// The size test comes first so that the fixed positions after it can be indexed.
	if (line.size() < PREFIX_LEN || ':' != line[6] || ':' != line[15] || '.' != line[22] || ' ' != line[26])
		return false;

	for (size_t i : {7, 16, 23})
	{
		// Date, time and milliseconds start at 7, 16 and 23 and have 8, 6 and 3 digits. Checking
		// them here means the conversions further down cannot throw on a malformed line.
		size_t n = (7 == i ? 8 : 16 == i ? 6 : 3);

		if (std::string::npos != line.substr(i, n).find_first_not_of("0123456789"))
			return false;
	}

	std::string pid_field = line.substr(0, 6);

	// The pid is padded on the left, so leading spaces are skipped, but a field of spaces alone,
	// or with anything but digits after them, is refused.
	if (std::string::npos == pid_field.find_first_not_of(' ') ||
			std::string::npos !=
					pid_field.substr(pid_field.find_first_not_of(' ')).find_first_not_of("0123456789"))
		return false;

	struct tm tm = {};

	tm.tm_year = std::stoi(line.substr(7, 4)) - 1900;
	tm.tm_mon = std::stoi(line.substr(11, 2)) - 1;
	tm.tm_mday = std::stoi(line.substr(13, 2));
	tm.tm_hour = std::stoi(line.substr(16, 2));
	tm.tm_min = std::stoi(line.substr(18, 2));
	tm.tm_sec = std::stoi(line.substr(20, 2));
	// A negative value makes mktime work out whether daylight saving time applies; zero would put
	// summer stamps an hour off in zones that use it.
	tm.tm_isdst = -1;

	*pid = std::stol(pid_field);
	*stamp = mktime(&tm);
	*message = line.substr(PREFIX_LEN);

	return true;
}

// Meant for use inside a child: the result doubles as its exit code, 10 standing for a log that
// could not be opened. The text in error is not passed on.
int open_file_log(const std::string &path, int level)
{
	char *error = NULL;

	return SUCCEED == tarvik_open_log(LOGTYPE_FILE, level, path.c_str(), &error) ? 0 : 10;
}

class LogTest : public TempDirTest
{
  protected:
	std::string path;

	void SetUp() override
	{
		char *error = NULL;

		path = dir + "/tarvik_agentd.log";

		// children inherit the set; a child that closes its log removes it
		ASSERT_EQ(SUCCEED, tvk_locks_create(&error)) << error;
	}

	void TearDown() override
	{
		// The result is ignored because a child that closed its log may have removed the set
		// already. Resetting the id keeps the next test from using a stale one.
		semctl(TVK_SEM_LIST_ID, 0, IPC_RMID);
		TVK_SEM_LIST_ID = -1;
	}
};

TEST_F(LogTest, FileLinesCarryPidDateAndTimeWithMilliseconds)
{
	// Stamps are parsed to whole seconds, so they can be compared directly with time() taken
	// before and after the child.
	time_t before = time(NULL);
	const std::string long_message(70000, 'm');
	pid_t child = 0;

	int rc = run_child([&] {
		if (0 != open_file_log(path, LOGLEVEL_WARNING))
			return 10;

		tarvik_log(LOGLEVEL_WARNING, "hello %d", 5);
		tarvik_log(LOGLEVEL_DEBUG, "hidden");
		// Written although the level is warning: informational lines are not subject to the level,
		// unlike the debug line before it.
		tarvik_log(LOGLEVEL_INFO, "info line");
		// File lines are not cut: all 70000 characters are expected back, whereas the system log
		// test expects a cut at 65535.
		tarvik_log(LOGLEVEL_CRITICAL, "%s", long_message.c_str());
		tarvik_close_log();

		return 0;
	});
	time_t after = time(NULL);

	ASSERT_EQ(0, rc);

	std::vector<std::string> lines = split_lines(read_file(path));
	const char *expected[] = {"hello 5", "info line", long_message.c_str()};

	ASSERT_EQ(3u, lines.size());

	for (size_t i = 0; i < lines.size(); i++)
	{
		long pid;
		time_t stamp;
		std::string message;

		ASSERT_TRUE(parse_line(lines[i], &pid, &stamp, &message)) << lines[i].substr(0, 80);
		EXPECT_EQ(expected[i], message) << "line " << i;
		EXPECT_LE(before, stamp);
		EXPECT_GE(after, stamp);

		// The first line supplies the pid that the remaining lines must repeat.
		if (0 == child)
			child = (pid_t)pid;
		EXPECT_EQ(child, pid);
	}

	EXPECT_NE(getpid(), child);
}

TEST_F(LogTest, RotatesToOldOnlyPastTheLimit)
{
	// Together with the newline this is exactly 1 MiB, which does not yet exceed the limit.
	std::string original = std::string(MiB - 1, 'x') + "\n";

	write_file(path, original);
	write_file(path + ".old", "stale\n");

	ASSERT_EQ(0, run_child([&] {
		// Changes only the child's copy, so the setting needs no restoring in the parent.
		CONFIG_LOG_FILE_SIZE = 1;

		if (0 != open_file_log(path, LOGLEVEL_WARNING))
			return 10;

		tarvik_log(LOGLEVEL_WARNING, "first"); // the file is exactly at the limit
		tarvik_log(LOGLEVEL_WARNING, "second"); // now it is past it
		tarvik_close_log();

		return 0;
	}));

	std::string old_content = read_file(path + ".old");

	// The old file holds the original 1 MiB plus one line: 27 characters of prefix and the 6 of
	// "first" with its newline. This shows that the size is checked before a line is written, and
	// that the stale ".old" file was replaced rather than appended to.
	ASSERT_EQ(MiB + PREFIX_LEN + 6, old_content.size());
	EXPECT_EQ(original, old_content.substr(0, MiB));
	EXPECT_EQ(" first\n", old_content.substr(old_content.size() - 7));

	std::vector<std::string> lines = split_lines(read_file(path));

	ASSERT_EQ(1u, lines.size());
	EXPECT_EQ("second", lines[0].substr(PREFIX_LEN));
}

TEST_F(LogTest, ImpossibleRenameTruncatesWithBothNotices)
{
	// a directory in the way, empty or not, is never deleted and cannot be
	// replaced by the rename
	for (bool empty : {false, true})
	{
		char *error = NULL;

		// the child of the case before removed the lock set when it closed its log
		if (empty)
		{
			ASSERT_EQ(SUCCEED, tvk_locks_create(&error)) << error;
		}

		ASSERT_EQ(0, mkdir((path + ".old").c_str(), 0700));
		if (!empty)
			write_file(path + ".old/keep", "x");
		// One byte past the limit, so the very first message triggers the rotation attempt.
		write_file(path, std::string(MiB + 1, 'x'));

		ASSERT_EQ(0, run_child([&] {
			CONFIG_LOG_FILE_SIZE = 1;

			if (0 != open_file_log(path, LOGLEVEL_WARNING))
				return 10;

			tarvik_log(LOGLEVEL_WARNING, "after");
			tarvik_close_log();

			return 0;
		}));

		EXPECT_TRUE(std::filesystem::is_directory(path + ".old")) << empty;

		std::vector<std::string> lines = split_lines(read_file(path));

		ASSERT_EQ(3u, lines.size()) << empty;
		// Nothing of the old content is left: the two notices open the truncated file, followed by
		// the message that caused the check.
		EXPECT_EQ("cannot rename log file \"" + path + "\" to \"" + path + ".old\": " + tvk_strerror(EISDIR),
				lines[0].substr(PREFIX_LEN));
		EXPECT_EQ("Logfile \"" + path + "\" size reached configured limit LogFileSize but moving it to \"" + path +
						".old\" failed. The logfile was truncated.",
				lines[1].substr(PREFIX_LEN));
		// Both notices carry the same pid and the same stamp down to the millisecond, so one
		// reading of the clock must serve for both.
		EXPECT_EQ(lines[0].substr(0, PREFIX_LEN), lines[1].substr(0, PREFIX_LEN));
		EXPECT_EQ("after", lines[2].substr(PREFIX_LEN));

		// Clears the name so that mkdir succeeds in the next round.
		std::filesystem::remove_all(path + ".old");
	}
}

// A ".old" name cut to the length of the name buffer would be the log file
// itself (or a stray name) for the longest names.
TEST_F(LogTest, LongestLogFileNamesRotateToTheirFullOldName)
{
	// The longest accepted name has 2047 characters, as LogFileNameLengthLimit checks. 2044 is the
	// shortest length whose ".old" name, at 2048, goes beyond that, and 2047 is the longest that
	// can be opened at all.
	for (size_t len : {2044, 2047})
	{
		std::string name = make_long_path(dir, len);

		ASSERT_EQ(len, name.size());
		write_file(name, std::string(MiB + 1, 'x'));

		ASSERT_EQ(0, run_child([&] {
			CONFIG_LOG_FILE_SIZE = 1;

			if (0 != open_file_log(name, LOGLEVEL_WARNING))
				return 10;

			tarvik_log(LOGLEVEL_WARNING, "new");
			tarvik_close_log();

			return 0;
		})) << len;

		// The size is unchanged, so the file was moved whole and the new message went only to its
		// successor.
		EXPECT_EQ(MiB + 1, read_file(name + ".old").size()) << len;

		std::vector<std::string> lines = split_lines(read_file(name));

		ASSERT_EQ(1u, lines.size()) << len;
		EXPECT_EQ("new", lines[0].substr(PREFIX_LEN));

		char *error = NULL;

		// The child removed the set on closing its log; the next length needs a new one.
		ASSERT_EQ(SUCCEED, tvk_locks_create(&error));
	}
}

TEST_F(LogTest, LogFileNameLengthLimit)
{
	const struct
	{
		size_t len;
		int result;
		const char *error;
	} cases[] = {{2047, SUCCEED, ""}, {2048, FAIL, "too long path for logfile"}};

	for (const auto &c : cases)
	{
		std::string name = make_long_path(dir, c.len);

		EXPECT_EQ(0, run_child([&] {
			char *error = NULL;

			// Exit code 1 means the wrong result and 2 the wrong error text. These children do not
			// close their log, so the lock set is not recreated between the cases.
			if (c.result != tarvik_open_log(LOGTYPE_FILE, LOGLEVEL_WARNING, name.c_str(), &error))
				return 1;

			return 0 == strcmp(c.error, NULL == error ? "" : error) ? 0 : 2;
		})) << c.len;
	}
}

TEST_F(LogTest, WithoutLimitTheFileGrowsAndAReplacedFileIsFollowedAtTheCheck)
{
	const std::string moved = dir + "/moved.log";

	write_file(path, std::string(2 * MiB, 'x'));

	ASSERT_EQ(0, run_child([&] {
		// Zero turns rotation off, so even a 2 MiB file is simply appended to.
		CONFIG_LOG_FILE_SIZE = 0;

		if (0 != open_file_log(path, LOGLEVEL_WARNING))
			return 10;

		tarvik_log(LOGLEVEL_WARNING, "one");

		// an outside tool replaces the file
		if (0 != rename(path.c_str(), moved.c_str()))
			return 11;
		// Creates a different file under the configured name; the log's open streams still refer
		// to the moved one until the check below.
		write_file(path, "");

		// Notices that the path now names another file and points the standard streams at it,
		// which the plain printf then proves.
		tvk_handle_log();
		printf("via stdout\n");
		// Output to a file is buffered; without the flush this text could land after "two" or be
		// missed.
		fflush(stdout);

		tarvik_log(LOGLEVEL_WARNING, "two");
		tarvik_close_log();

		return 0;
	}));

	EXPECT_FALSE(std::filesystem::exists(path + ".old"));

	std::string old_content = read_file(moved);

	// The moved file gained just the line "one": 27 characters of prefix and 4 of text and
	// newline. Nothing written after the check reached it.
	EXPECT_EQ(2 * MiB + PREFIX_LEN + 4, old_content.size());

	std::vector<std::string> lines = split_lines(read_file(path));

	ASSERT_EQ(2u, lines.size());
	// Has no prefix because it bypassed the logger.
	EXPECT_EQ("via stdout", lines[0]);
	EXPECT_EQ("two", lines[1].substr(PREFIX_LEN));
}

TEST_F(LogTest, ConsoleLinesGoToStandardOutputWithStandardError)
{
	const std::string out = dir + "/stdout";

	ASSERT_EQ(0, run_child([&] {
		int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
		char *error = NULL;

		// Must come before the log is opened, so that standard error is joined to the redirected
		// output and not to the test runner's.
		if (-1 == fd || -1 == dup2(fd, STDOUT_FILENO))
			return 11;

		if (SUCCEED != tarvik_open_log(LOGTYPE_CONSOLE, LOGLEVEL_WARNING, NULL, &error))
			return 10;

		tarvik_log(LOGLEVEL_WARNING, "console line");
		fprintf(stderr, "to stderr\n");
		fflush(stderr);
		tarvik_close_log();

		return 0;
	}));

	std::vector<std::string> lines = split_lines(read_file(out));
	long pid;
	time_t stamp;
	std::string message;

	ASSERT_EQ(2u, lines.size());
	ASSERT_TRUE(parse_line(lines[0], &pid, &stamp, &message)) << lines[0];
	EXPECT_EQ("console line", message);
	EXPECT_EQ("to stderr", lines[1]);
}

// The system log is received on a private "/dev/log" in a mount namespace of
// the child, so the test neither needs nor disturbs a syslog daemon.
TEST_F(LogTest, SystemLogPrioritiesFacilityAndLengthCut)
{
	const struct
	{
		// The number in angle brackets at the start of a message is facility plus severity:
		// LOG_LOCAL3 is 152 and LOG_CRIT is 2, so the first case arrives as "<154>". Debug and
		// trace share one severity.
		int level;
		size_t len;
		int priority; // -1: not sent
	} cases[] = {
			{LOGLEVEL_CRITICAL, 10, LOG_LOCAL3 | LOG_CRIT},
			{LOGLEVEL_ERROR, 10, LOG_LOCAL3 | LOG_ERR},
			{LOGLEVEL_WARNING, 10, LOG_LOCAL3 | LOG_WARNING},
			{LOGLEVEL_DEBUG, 10, LOG_LOCAL3 | LOG_DEBUG},
			{LOGLEVEL_TRACE, 10, LOG_LOCAL3 | LOG_DEBUG},
			{LOGLEVEL_INFO, 10, LOG_LOCAL3 | LOG_INFO},
			{LOGLEVEL_NONE, 10, -1},
			{LOGLEVEL_WARNING, 70000, LOG_LOCAL3 | LOG_WARNING},
	};
	const size_t count = sizeof(cases) / sizeof(cases[0]);

	int rc = run_child([&] {
		// Making the mounts private first keeps the new /dev from spreading to the rest of the
		// system. Where the process may not do this, code 77 tells the parent to skip the test.
		if (0 != unshare(CLONE_NEWNS) || 0 != mount("none", "/", NULL, MS_REC | MS_PRIVATE, NULL) ||
				0 != mount("tvklog", "/dev", "tmpfs", 0, NULL))
			return 77;

		struct sockaddr_un addr = {};
		int s = socket(AF_UNIX, SOCK_DGRAM, 0);

		addr.sun_family = AF_UNIX;
		strcpy(addr.sun_path, "/dev/log");

		// The socket has to be bound before the log is opened and used, or the messages would have
		// no receiver.
		if (-1 == s || 0 != bind(s, (struct sockaddr *)&addr, sizeof(addr)))
			return 12;

		char *error = NULL;

		CONFIG_SYSLOG_FACILITY = (char *)"local3";

		if (SUCCEED != tarvik_open_log(LOGTYPE_SYSTEM, LOGLEVEL_TRACE, NULL, &error))
			return 10;

		// Larger than the longest expected datagram, as recv would silently drop the part that
		// does not fit.
		std::vector<char> buf(200000);

		for (size_t i = 0; i < count; i++)
		{
			// Calls the function behind tarvik_log directly, so LOGLEVEL_NONE reaches it instead
			// of being filtered out by the level check. Each case uses its own letter, which
			// exposes a message read for the wrong case.
			__tvk_tarvik_log(cases[i].level, "%s", std::string(cases[i].len, 'a' + i).c_str());

			// Does not block, because the case that sends nothing would otherwise wait forever.
			ssize_t n = recv(s, buf.data(), buf.size(), MSG_DONTWAIT);

			// Files carry the results to the parent, which cannot see the child's memory. Only
			// /dev is covered by the new mount, so the test directory stays reachable.
			write_file(dir + "/syslog." + std::to_string(i), 0 > n ? "none" : std::string(buf.data(), n));
		}

		tarvik_close_log();

		return 0;
	});

	if (77 == rc)
		GTEST_SKIP() << "no private mount namespace";

	ASSERT_EQ(0, rc);

	for (size_t i = 0; i < count; i++)
	{
		std::string got = read_file(dir + "/syslog." + std::to_string(i));

		if (-1 == cases[i].priority)
		{
			EXPECT_EQ("none", got) << i;
			continue;
		}

		// The 70000 character message is expected to be cut to 65535; the short ones come through
		// whole.
		std::string text(std::min(cases[i].len, (size_t)65535), 'a' + i);

		EXPECT_EQ(0u, got.find("<" + std::to_string(cases[i].priority) + ">")) << i;
		EXPECT_NE(std::string::npos, got.find(" tarvik_test[")) << i;
		ASSERT_GE(got.size(), text.size() + 2) << i;
		// The three extra characters are "]: ", so the text must begin right after the program's
		// tag and run to the very end of the datagram.
		EXPECT_EQ("]: " + text, got.substr(got.size() - text.size() - 3)) << i;
	}
}

TEST_F(LogTest, ReopeningStreamsWithSystemLogPointsThemAtTheNullDevice)
{
	EXPECT_EQ(0, run_child([&] {
		char *error = NULL;
		struct stat null_dev, out, err;

		CONFIG_SYSLOG_FACILITY = NULL;

		if (SUCCEED != tarvik_open_log(LOGTYPE_SYSTEM, LOGLEVEL_WARNING, NULL, &error))
			return 10;

		tvk_handle_log2();

		// Compares device numbers, which identify the null device whatever path or descriptor it
		// was opened through.
		if (0 != stat("/dev/null", &null_dev) || 0 != fstat(STDOUT_FILENO, &out) ||
				0 != fstat(STDERR_FILENO, &err))
			return 11;

		return null_dev.st_rdev == out.st_rdev && null_dev.st_rdev == err.st_rdev ? 0 : 1;
	}));
}

// Reports what it finds through the exit code: 40 plus 1 for the held lock, 2 for SIGCHLD and 4
// for SIGUSR1, 47 when all three hold. The state is read before logging, so the report itself
// cannot change it.
static void log_from_crash_handler(int)
{
	sigset_t blocked;
	int code = 40;

	// With a null set nothing is changed; the call only reads the current mask.
	sigprocmask(SIG_BLOCK, NULL, &blocked);

	if (1 == tvk_log_lock_held())
		code += 1;
	if (1 == sigismember(&blocked, SIGCHLD))
		code += 2;
	if (1 == sigismember(&blocked, SIGUSR1))
		code += 4;

	tarvik_log(LOGLEVEL_CRITICAL, "Got signal [signal:11(SIGSEGV)]. Crashing ...");
	// Leaves at once, since returning would run the faulting instruction again. The lock is not
	// given up explicitly, which is the situation the next writer has to cope with.
	_exit(code);
}

// A fatal signal inside a log write must not make its report wait for the
// log lock its own process holds; the dead writer's lock is released.
TEST_F(LogTest, CrashReportDuringAWriteWritesWithoutWaitingForTheLock)
{
	int rc = run_child(
			[&] {
		struct sigaction sa = {};

		if (0 != open_file_log(path, LOGLEVEL_WARNING))
			return 10;

		sa.sa_handler = log_from_crash_handler;
		// An empty mask adds nothing to the signals blocked in the handler, so SIGCHLD and SIGUSR1
		// found blocked there were blocked by the interrupted log write.
		sigemptyset(&sa.sa_mask);
		sigaction(SIGSEGV, &sa, NULL);

		// An address that is not mapped, so formatting "%s" faults in the middle of the write. The
		// volatile qualifier keeps the compiler from reasoning about the constant.
		const char *volatile bad = (const char *)16;

		tarvik_log(LOGLEVEL_WARNING, "%s", bad);

		// Reached only if no fault happened.
		return 1;
			},
			10000);

	ASSERT_EQ(47, rc) << "held flag +1, SIGCHLD blocked +2, SIGUSR1 blocked +4";

	// Uses the same lock set as the crashed child, so a lock still held by the dead process would
	// block this write.
	ASSERT_EQ(0,
			run_child(
					[&] {
		if (0 != open_file_log(path, LOGLEVEL_WARNING))
			return 10;

		tarvik_log(LOGLEVEL_WARNING, "next writer");

		return 0;
					},
					10000));

	std::string content = read_file(path);

	EXPECT_NE(std::string::npos, content.find(" Got signal [signal:11(SIGSEGV)]. Crashing ...\n"));
	EXPECT_NE(std::string::npos, content.find(" next writer\n"));
}

// restores the level a test changes
class LogLevel : public ::testing::Test
{
  protected:
	// Read when the fixture is constructed, before the test body can change the level.
	int saved = tvk_log_level;

	void TearDown() override
	{
		tvk_log_level = saved;
	}
};

TEST_F(LogLevel, UnopenedLogWritesToStandardErrorWithTheLevelPrefix)
{
	const struct
	{
		int level;
		const char *prefix;
	} cases[] = {
			{LOGLEVEL_CRITICAL, "ERROR: "},
			{LOGLEVEL_ERROR, "Error: "},
			{LOGLEVEL_WARNING, "Warning: "},
			{LOGLEVEL_DEBUG, "DEBUG: "},
			{LOGLEVEL_TRACE, "TRACE: "},
			{LOGLEVEL_INFO, ""},
	};

	// The highest level, so that no case is filtered out.
	tvk_log_level = LOGLEVEL_TRACE;

	for (const auto &c : cases)
	{
		testing::internal::CaptureStderr();
		tarvik_log(c.level, "text %d", c.level);

		// Before a log is opened there is no time stamp, only program name and pid. Critical and
		// error differ just in the case of their prefix, and informational text has none.
		EXPECT_EQ(std::string("tarvik_test [") + std::to_string(getpid()) + "]: " + c.prefix + "text " +
						std::to_string(c.level) + "\n",
				testing::internal::GetCapturedStderr());
	}
}

TEST_F(LogLevel, SuppressedMessageDoesNotEvaluateItsArguments)
{
	int evaluated = 0;

	tvk_log_level = LOGLEVEL_WARNING;
	testing::internal::CaptureStderr();

	tarvik_log(LOGLEVEL_DEBUG, "%d", ++evaluated);
	tarvik_log(LOGLEVEL_NONE, "%d", ++evaluated);
	tvk_log_level = LOGLEVEL_NONE;
	tarvik_log(LOGLEVEL_CRITICAL, "%d", ++evaluated);
	tarvik_log(LOGLEVEL_INFO, "info %d", ++evaluated);

	std::string err = testing::internal::GetCapturedStderr();

	// Three calls are filtered: debug above the warning level, LOGLEVEL_NONE as a message level,
	// and critical once the level is none. The informational call alone raises the counter, from 0
	// to 1, and prints that value.
	EXPECT_EQ(1, evaluated);
	EXPECT_EQ(std::string("tarvik_test [") + std::to_string(getpid()) + "]: info 1\n", err);
}

TEST_F(LogLevel, RaisingAndLoweringStopAtTheBounds)
{
	const char *texts[] = {"0 (none)", "1 (critical)", "2 (error)", "3 (warning)", "4 (debug)", "5 (trace)"};

	tvk_log_level = LOGLEVEL_NONE;
	EXPECT_EQ(FAIL, tarvik_decrease_log_level());
	EXPECT_EQ(LOGLEVEL_NONE, tvk_log_level);

	// Five raises lead from 0 to 5; the text is checked before each, and the sixth raise after the
	// loop must fail and leave the level alone.
	for (int level = 0; level < 5; level++)
	{
		EXPECT_STREQ(texts[level], tarvik_get_log_level_string());
		EXPECT_EQ(SUCCEED, tarvik_increase_log_level());
	}

	EXPECT_STREQ(texts[5], tarvik_get_log_level_string());
	EXPECT_EQ(FAIL, tarvik_increase_log_level());
	EXPECT_EQ(LOGLEVEL_TRACE, tvk_log_level);
	EXPECT_EQ(SUCCEED, tarvik_decrease_log_level());
	EXPECT_EQ(LOGLEVEL_DEBUG, tvk_log_level);
}

TEST(Log, LogTypeTexts)
{
	const struct
	{
		const char *text;
		// The match is exact: a different case, a longer word or empty text gives the undefined
		// type.
		int type;
	} cases[] = {{"system", LOGTYPE_SYSTEM}, {"file", LOGTYPE_FILE}, {"console", LOGTYPE_CONSOLE},
			{"File", LOGTYPE_UNDEFINED}, {"files", LOGTYPE_UNDEFINED}, {"", LOGTYPE_UNDEFINED}};

	for (const auto &c : cases)
		EXPECT_EQ(c.type, tvk_get_log_type(c.text)) << c.text;
}

TEST(Log, LogParametersAgainstTheTask)
{
	const char console_msg[] = "\"LogType\" \"console\" parameter can only be used with the -f (--foreground)"
							   " command line option";
	const struct
	{
		int type;
		const char *file;
		tvk_task_t task;
		int flags;
		const char *message; // NULL: valid
	} cases[] = {
			{LOGTYPE_UNDEFINED, NULL, TVK_TASK_START, TASK_FLAG_FOREGROUND,
					"invalid \"LogType\" configuration parameter: 'bogus'"},
			{LOGTYPE_CONSOLE, NULL, TVK_TASK_START, 0, console_msg},
			{LOGTYPE_CONSOLE, NULL, TVK_TASK_START, TASK_FLAG_FOREGROUND, NULL},
			{LOGTYPE_CONSOLE, NULL, TVK_TASK_PRINT_SUPPORTED, 0, NULL},
			{LOGTYPE_CONSOLE, NULL, TVK_TASK_RUNTIME_CONTROL, 0, NULL},
			{LOGTYPE_FILE, NULL, TVK_TASK_START, 0,
					"\"LogType\" \"file\" parameter requires \"LogFile\" parameter to be set"},
			{LOGTYPE_FILE, "", TVK_TASK_START, 0,
					"\"LogType\" \"file\" parameter requires \"LogFile\" parameter to be set"},
			{LOGTYPE_FILE, "/tmp/x.log", TVK_TASK_START, 0, NULL},
			{LOGTYPE_SYSTEM, NULL, TVK_TASK_START, 0, NULL},
	};
	int saved_type = CONFIG_LOG_TYPE;
	char *saved_file = CONFIG_LOG_FILE, *saved_str = CONFIG_LOG_TYPE_STR;

	// Quoted in the message for an undefined type; the other cases must not mention it.
	CONFIG_LOG_TYPE_STR = (char *)"bogus";

	for (const auto &c : cases)
	{
		TVK_TASK_EX task = {c.task, c.flags, 0};

		CONFIG_LOG_TYPE = c.type;
		CONFIG_LOG_FILE = (char *)c.file;

		testing::internal::CaptureStderr();
		int rc = tvk_validate_log_parameters(&task);
		std::string err = testing::internal::GetCapturedStderr();

		EXPECT_EQ(NULL == c.message ? SUCCEED : FAIL, rc) << c.type << " " << c.task;

		std::string expected;

		// A valid combination must also stay silent, so expected remains empty for it.
		if (NULL != c.message)
			expected = std::string("tarvik_test [") + std::to_string(getpid()) + "]: ERROR: " + c.message + "\n";

		EXPECT_EQ(expected, err);
	}

	// These tests run in the shared test process, so later ones would otherwise see the last
	// case's settings.
	CONFIG_LOG_TYPE = saved_type;
	CONFIG_LOG_FILE = saved_file;
	CONFIG_LOG_TYPE_STR = saved_str;
}

TEST(Log, SystemErrorText)
{
	EXPECT_STREQ("[2] No such file or directory", tvk_strerror(ENOENT));
	EXPECT_STREQ("[0] Success", tvk_strerror(0));

	// Passing 0 below still yields the text for 13, so this function reports errno and not its
	// argument.
	errno = EACCES;
	EXPECT_STREQ("[13] Permission denied", strerror_from_system(0));

	// one buffer: the second call replaces the first text
	const char *first = tvk_strerror(EINTR);
	const char *second = tvk_strerror(EPIPE);

	EXPECT_EQ(first, second);
	EXPECT_STREQ("[32] Broken pipe", first);
}

TEST(Log, ImpossibleStateReportNamesThePlaceAndLogsABacktrace)
{
	testing::internal::CaptureStderr();
	// Has to stay directly above the macro: even a comment between the two would make the expected
	// line number wrong.
	int line = __LINE__ + 1;
	THIS_SHOULD_NEVER_HAPPEN;
	std::string err = testing::internal::GetCapturedStderr();

	std::string expected = std::string("ERROR [file and function: <") + __FILE__ + "," + __func__ +
			">, revision:" + TVK_REVISION + ", line:" + std::to_string(line) +
			"] Something impossible has just happened.\n";

	EXPECT_NE(std::string::npos, err.find(expected)) << err;
	EXPECT_NE(std::string::npos, err.find("ERROR: === Backtrace: ===\n")) << err;
	EXPECT_NE(std::string::npos, err.find("ERROR: 0: ")) << err;
}

} // namespace

// Turns variable arguments into the va_list the limiter takes. The caller supplies the time, so
// seconds can pass in the test without waiting.
static void log_limited_at(tvk_log_limit_t *limit, uint64_t now_ms, const char *fmt, ...)
{
	va_list args;

	va_start(args, fmt);
	tvk_log_limited_at(limit, now_ms, LOGLEVEL_WARNING, fmt, args);
	va_end(args);
}

// A flood of warnings from one place gives one line a second; the next line
// written after some were held back says how many.
TEST_F(LogTest, LimitedWarningsAtMostOneASecondWithTheCountHeldBack)
{
	ASSERT_EQ(0, run_child([&] {
		if (0 != open_file_log(path, LOGLEVEL_WARNING))
			return 10;

		tvk_log_limit_t limit = {}, other = {};
		// The second runs from the last written line. 5000 is written and the next three are held;
		// 6000 is 1000 later and reports 3. 6001 is held, so 9000 reports 1. 9999 is only 999
		// after that and is held, so 10999 reports 1. 11000 is held, and its count is never
		// reported because no later line follows.
		const uint64_t at[] = {5000, 5001, 5500, 5999, 6000, 6001, 9000, 9999, 10999, 11000};

		for (size_t i = 0; i < sizeof(at) / sizeof(at[0]); i++)
			log_limited_at(&limit, at[i], "refused %zu", i);

		// another place keeps its own count
		log_limited_at(&other, 11000, "other");
		tarvik_close_log();

		return 0;
	}));

	std::vector<std::string> messages;

	for (const std::string &line : split_lines(read_file(path)))
		messages.push_back(line.substr(PREFIX_LEN));

	const std::vector<std::string> expected = {"refused 0", "refused 4 (3 similar messages suppressed)",
			"refused 6 (1 similar messages suppressed)", "refused 8 (1 similar messages suppressed)", "other"};

	EXPECT_EQ(expected, messages);
}

// The call forms: a message of a suppressed level neither counts nor
// evaluates its arguments; peers' texts are written printable, one line each.
TEST_F(LogTest, PrintableAndLimitedCallForms)
{
	ASSERT_EQ(0, run_child([&] {
		if (0 != open_file_log(path, LOGLEVEL_WARNING))
			return 10;

		int evaluated = 0;

		for (int i = 0; i < 3; i++)
		{
			tarvik_log_limited(LOGLEVEL_DEBUG, "hidden %d", ++evaluated);
			tarvik_log_printable(LOGLEVEL_DEBUG, "hidden %d", ++evaluated);
		}

		// The argument imitates the start of a new log line. The newline must come out as \x0a, so
		// the limited form also makes its text printable; a counter other than 0 would show that a
		// hidden call evaluated its arguments.
		tarvik_log_limited(LOGLEVEL_WARNING, "identity \"%s\" after %d", "a\n  1:x forged", evaluated);
		tarvik_log_printable(LOGLEVEL_WARNING, "key [%s]", "k[\"\r\n\x7f\"]");
		tarvik_close_log();

		return 0;
	}));

	std::vector<std::string> messages;

	// A line shorter than the prefix makes substr throw, so a raw newline that split a message
	// would fail the test here.
	for (const std::string &line : split_lines(read_file(path)))
		messages.push_back(line.substr(PREFIX_LEN));

	const std::vector<std::string> expected = {
			"identity \"a\\x0a  1:x forged\" after 0", "key [k[\"\\x0d\\x0a\\x7f\"]]"};

	EXPECT_EQ(expected, messages);
}
