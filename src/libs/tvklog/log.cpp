// The logging facility and the system-error text.
#include "common.h"
#include "log.h"
#include "mutexs.h"
#include "threads.h"
#include "tvktime.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <string>

// defined with the configuration parser
extern int CONFIG_LOG_TYPE;
extern char *CONFIG_LOG_TYPE_STR;
extern char *CONFIG_LOG_FILE;
extern int CONFIG_LOG_FILE_SIZE;
extern char *CONFIG_SYSLOG_FACILITY;

#define TVK_MESSAGE_BUF_SIZE 65536
#define TVK_BACKTRACE_SIZE 60

// Holds until tarvik_open_log() stores the level it is given. __tvk_tarvik_log() does not compare
// a message's level with it, so filtering has to happen before that call.
int tvk_log_level = LOGLEVEL_WARNING;

// Until tarvik_open_log() runs, messages take the last branch of __tvk_tarvik_log() and go out
// through tvk_error().
static int log_type = LOGTYPE_UNDEFINED;
// Filled once the file has been opened with success. tarvik_open_log() refuses longer names, so
// the stored one is never cut.
static char log_filename[TVK_LOG_FILENAME_MAX + 1];
static tvk_mutex_t log_access = TVK_MUTEX_NULL;
static int log_slow_queries = 0;

// rotation memory
static tvk_uint64_t old_size = 0;
// Identity of the file that stdout and stderr were last pointed at by the inode check in
// rotate_log(). Zero matches no ordinary file, so the first check normally redirects them.
static ino_t st_ino = 0;
static dev_t st_dev = 0;

// Depth of log writes in progress in this process.  Non-zero means the
// process holds the log lock; a handler that logs from inside such a write
// (a fatal signal raised there) then writes without waiting for the lock that
// its own process holds.
static volatile sig_atomic_t log_lock_depth = 0;

// One buffer for the whole process, overwritten by each tvk_strerror() call.
static char strerror_buf[1024];

int tvk_log_lock_held(void)
{
	// Also true while lock_log() is still waiting for the mutex, because the depth is raised
	// before the wait.
	return 0 != log_lock_depth ? 1 : 0;
}

// The mask is kept by the caller: a handler that logs between the blocking
// and the taking of the lock must not overwrite the mask its interrupted
// write restores.
static void lock_log(sigset_t *orig_mask)
{
	// A nested write just counts. It leaves orig_mask unset, which is harmless because the
	// matching unlock_log() returns before reading it.
	if (0 != log_lock_depth)
	{
		log_lock_depth = log_lock_depth + 1;
		return;
	}

	sigset_t mask;

	// the handlers of these signals log themselves
	sigemptyset(&mask);
	sigaddset(&mask, SIGUSR1);
	sigaddset(&mask, SIGUSR2);
	sigaddset(&mask, SIGTERM);
	sigaddset(&mask, SIGINT);
	sigaddset(&mask, SIGQUIT);
	sigaddset(&mask, SIGHUP);
	sigaddset(&mask, SIGCHLD);

	// Blocking comes before the lock: a handler that ran in this thread with the lock taken would
	// log in the middle of the line being written. Fatal signals are not in the set, which is why
	// the depth counter is needed as well.
	if (-1 == sigprocmask(SIG_BLOCK, &mask, orig_mask))
		tvk_error("cannot set sigprocmask to block the user signal");

	// marked before the wait: a fatal signal in between writes unserialized
	// rather than waiting for ever
	log_lock_depth = 1;

	tvk_mutex_lock(log_access);
}

static void unlock_log(const sigset_t *orig_mask)
{
	// With a depth of 2 the inner write drops it to 1 and leaves the lock and the blocked signals
	// to the outer write, which releases both.
	if (1 < log_lock_depth)
	{
		log_lock_depth = log_lock_depth - 1;
		return;
	}

	tvk_mutex_unlock(log_access);

	// Cleared after the unlock, so a fatal signal between the two steps still writes without
	// waiting.
	log_lock_depth = 0;

	// Restored last: signals held back during the write are delivered here, when their handlers
	// can take the lock in the normal way.
	if (-1 == sigprocmask(SIG_SETMASK, orig_mask, NULL))
		tvk_error("cannot restore sigprocmask");
}

const char *tvk_strerror(int errnum)
{
	// ENOENT on Linux, for example, gives "[2] No such file or directory". The text must be used
	// or copied before the next call replaces it.
	tvk_snprintf(strerror_buf, sizeof(strerror_buf), "[%d] %s", errnum, strerror(errnum));

	return strerror_buf;
}

const char *strerror_from_system(unsigned long error)
{
	(void)error;

	// The argument is ignored and errno is read instead, so call this before anything else can
	// change errno.
	return tvk_strerror(errno);
}

#define TVK_LINE_PREFIX_SIZE 64

// "%6li:%.4d%.2d%.2d:%.2d%.2d%.2d.%03ld " of the current time
static void format_prefix(char *prefix, size_t size, const struct tm *tm, long ms)
{
	// tm_year counts from 1900 and tm_mon from 0. Thread 1234 on 5 March 2024 at 07:08:09.012
	// gives "  1234:20240305:070809.012 ", 27 characters, well within the prefix buffer.
	tvk_snprintf(prefix, size, "%6li:%.4d%.2d%.2d:%.2d%.2d%.2d.%03ld ", tvk_get_thread_id(), tm->tm_year + 1900,
			tm->tm_mon + 1, tm->tm_mday, tm->tm_hour, tm->tm_min, tm->tm_sec, ms);
}

static void write_prefix(FILE *f, const struct tm *tm, long ms)
{
	char prefix[TVK_LINE_PREFIX_SIZE];

	format_prefix(prefix, sizeof(prefix), tm, ms);
	fputs(prefix, f);
}

int tvk_redirect_stdio(const char *filename)
{
	const char default_file[] = "/dev/null";
	int fd;

	// Without a name the output is discarded. stdin is pointed at /dev/null in either case.
	if (NULL == filename || '\0' == *filename)
	{
		filename = default_file;
		fd = open(filename, O_WRONLY | O_CLOEXEC);
	}
	else
		fd = open(filename, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);

	// Nothing has been redirected yet, so after this failure the three standard streams are as
	// they were.
	if (-1 == fd)
	{
		tvk_error("cannot open \"%s\": %s", filename, tvk_strerror(errno));
		return FAIL;
	}

	// Buffered text belongs to the old target and has to leave before the descriptor changes. The
	// same goes for stderr below.
	fflush(stdout);
	// dup2() does not carry O_CLOEXEC over to the copy, so programs started later inherit the
	// redirected streams. A failure is reported but does not change the return value.
	if (-1 == dup2(fd, STDOUT_FILENO))
		tvk_error("cannot redirect stdout to \"%s\": %s", filename, tvk_strerror(errno));

	fflush(stderr);
	if (-1 == dup2(fd, STDERR_FILENO))
		tvk_error("cannot redirect stderr to \"%s\": %s", filename, tvk_strerror(errno));

	close(fd);

	// A failure here returns FAIL although stdout and stderr have already been moved.
	if (-1 == (fd = open(default_file, O_RDONLY | O_CLOEXEC)))
	{
		tvk_error("cannot open \"%s\": %s", default_file, tvk_strerror(errno));
		return FAIL;
	}

	if (-1 == dup2(fd, STDIN_FILENO))
		tvk_error("cannot redirect stdin to \"%s\": %s", default_file, tvk_strerror(errno));

	close(fd);

	return SUCCEED;
}

// called under the log lock
static void rotate_log(const char *filename)
{
	struct stat buf;

	// The file is gone, for instance moved away by another program. The redirection creates it
	// again, and the remembered size and identity are left for a later call to compare.
	if (0 != stat(filename, &buf))
	{
		tvk_redirect_stdio(filename);
		return;
	}

	tvk_uint64_t new_size = (tvk_uint64_t)buf.st_size;

	// The limit counts in units of 1048576 bytes and 0 turns rotation off. With 1, a file of
	// exactly 1048576 bytes stays and one more byte rotates it. The cast comes before the
	// multiplication because 4096 * 1048576 does not fit in a 32-bit int.
	if (0 != CONFIG_LOG_FILE_SIZE && (tvk_uint64_t)CONFIG_LOG_FILE_SIZE * 1048576 < new_size)
	{
		// not cut to any fixed length: a cut name could be the log file itself
		std::string filename_old = std::string(filename) + ".old";

		// only a file: a directory of that name stays and makes the rename fail
		unlink(filename_old.c_str());

		if (0 != rename(filename, filename_old.c_str()))
		{
			// Saved because the calls below may overwrite errno before it is printed.
			int rename_errno = errno;
			FILE *log_file;

			// Mode "w" empties the file, so the limit holds even when the old content cannot be
			// kept. If this open fails too, new_size stays above the limit and the next call tries
			// again.
			if (NULL != (log_file = fopen(filename, "we")))
			{
				struct tm tm;
				long milliseconds;

				tvk_get_time(&tm, &milliseconds, NULL);

				write_prefix(log_file, &tm, milliseconds);
				fprintf(log_file, "cannot rename log file \"%s\" to \"%s\": %s\n", filename, filename_old.c_str(),
						tvk_strerror(rename_errno));

				write_prefix(log_file, &tm, milliseconds);
				fprintf(log_file,
						"Logfile \"%s\" size reached configured limit LogFileSize but"
						" moving it to \"%s\" failed. The logfile was truncated.\n",
						filename, filename_old.c_str());

				fclose(log_file);

				new_size = 0;
			}
		}
		else
			new_size = 0;
	}

	// The file shrank, either through the rotation above or from outside. If the last size was
	// 1048000 and a rename has just set new_size to 0, stdout and stderr still point at the
	// renamed file, and this call creates the new one. Its inode is noticed by a later call.
	if (old_size > new_size)
	{
		tvk_redirect_stdio(filename);
	}
	else if (st_ino != buf.st_ino || st_dev != buf.st_dev)
	{
		st_ino = buf.st_ino;
		st_dev = buf.st_dev;
		tvk_redirect_stdio(filename);
	}

	old_size = new_size;
}

void tvk_handle_log(void)
{
	// Unlike a log write, this checks the file even with a size limit of 0, so stdout and stderr
	// follow a file that was moved or replaced from outside.
	if (LOGTYPE_FILE != log_type)
		return;

	sigset_t mask;

	lock_log(&mask);
	rotate_log(log_filename);
	unlock_log(&mask);
}

void tvk_handle_log2(void)
{
	sigset_t mask;

	lock_log(&mask);
	// No size or identity check here. log_filename is empty unless a log file was opened, and an
	// empty name sends the output to /dev/null.
	tvk_redirect_stdio(log_filename);
	unlock_log(&mask);
}

int tarvik_open_log(int type, int level, const char *filename, char **error)
{
	// Type and level are stored before anything can fail, so they are in force even when FAIL is
	// returned.
	log_type = type;
	tvk_log_level = level;

	if (LOGTYPE_SYSTEM == type)
	{
		int facility = LOG_DAEMON;

		if (NULL != CONFIG_SYSLOG_FACILITY && 0 != strcmp(CONFIG_SYSLOG_FACILITY, "daemon"))
		{
			static const struct
			{
				const char *name;
				int facility;
			} facilities[] = {{"local0", LOG_LOCAL0}, {"local1", LOG_LOCAL1}, {"local2", LOG_LOCAL2},
					{"local3", LOG_LOCAL3}, {"local4", LOG_LOCAL4}, {"local5", LOG_LOCAL5}, {"local6", LOG_LOCAL6},
					{"local7", LOG_LOCAL7}};

			// Marks "no match"; the listed facilities are not negative. Names are compared with
			// case, so "LOCAL0" ends the program below.
			facility = -1;

			for (const auto &f : facilities)
			{
				if (0 == strcmp(CONFIG_SYSLOG_FACILITY, f.name))
					facility = f.facility;
			}

			if (-1 == facility)
			{
				tvk_error("unrecognized syslog facility");
				exit(-1);
			}
		}

		// openlog() keeps the pointer, not a copy, so title_message must stay valid while syslog
		// is in use. No mutex is created because the syslog branch of the writer takes no lock.
		openlog(title_message, LOG_PID, facility);

		return SUCCEED;
	}

	if (LOGTYPE_FILE == type)
	{
		FILE *log_file;

		if (NULL == filename)
			filename = "";

		// The limit equals the room in log_filename without its terminator.
		if (TVK_LOG_FILENAME_MAX < strlen(filename))
		{
			*error = tvk_strdup(*error, "too long path for logfile");
			return FAIL;
		}

		tvk_mutex_create(&log_access, TVK_MUTEX_LOG, error);

		// A trial open, so that a bad path is reported at start. The stream is not kept, because
		// every message opens the file again.
		if (NULL == (log_file = fopen(filename, "a+e")))
		{
			*error = tvk_dsprintf(*error, "unable to open log file [%s]: %s", filename, tvk_strerror(errno));
			return FAIL;
		}

		tvk_strlcpy(log_filename, filename, sizeof(log_filename));
		fclose(log_file);

		return SUCCEED;
	}

	if (LOGTYPE_CONSOLE == type || LOGTYPE_UNDEFINED == type)
	{
		tvk_mutex_create(&log_access, TVK_MUTEX_LOG, error);

		// From here on stderr shares the target of stdout, so tvk_error() texts sent to stderr
		// land beside the log lines.
		fflush(stderr);
		if (-1 == dup2(STDOUT_FILENO, STDERR_FILENO))
			tvk_error("cannot redirect stderr to stdout: %s", tvk_strerror(errno));

		return SUCCEED;
	}

	*error = tvk_strdup(*error, "unknown log type");

	return FAIL;
}

void tarvik_close_log(void)
{
	if (LOGTYPE_SYSTEM == log_type)
		closelog();
	else if (LOGTYPE_FILE == log_type || LOGTYPE_CONSOLE == log_type || LOGTYPE_UNDEFINED == log_type)
		tvk_mutex_destroy(&log_access);
}

void __tvk_tarvik_log(int level, const char *fmt, ...)
{
	char message[TVK_MESSAGE_BUF_SIZE];
	va_list args;
	sigset_t mask;

	if (LOGTYPE_FILE == log_type)
	{
		FILE *log_file;

		lock_log(&mask);

		// Done under the same lock as the write below, so no other writer can append between the
		// rotation and this line.
		if (0 != CONFIG_LOG_FILE_SIZE)
			rotate_log(log_filename);

		// Opening by name for every message means that the line goes to the current file after a
		// rename. Append mode adds it at the end whatever other processes have written.
		if (NULL != (log_file = fopen(log_filename, "a+e")))
		{
			struct tm tm;
			long milliseconds;

			tvk_get_time(&tm, &milliseconds, NULL);

			write_prefix(log_file, &tm, milliseconds);

			va_start(args, fmt);
			vfprintf(log_file, fmt, args);
			va_end(args);

			fprintf(log_file, "\n");
			fclose(log_file);
		}
		else
		{
			// Reported first, while errno still belongs to the failed open. The message itself
			// then goes out through tvk_error() instead of being lost.
			tvk_error("failed to open log file: %s", tvk_strerror(errno));

			va_start(args, fmt);
			tvk_vsnprintf(message, sizeof(message), fmt, args);
			va_end(args);

			tvk_error("failed to write [%s] into log file", message);
		}

		unlock_log(&mask);

		return;
	}

	if (LOGTYPE_CONSOLE == log_type)
	{
		char prefix[TVK_LINE_PREFIX_SIZE];
		struct tm tm;
		long milliseconds;

		lock_log(&mask);

		tvk_get_time(&tm, &milliseconds, NULL);
		format_prefix(prefix, sizeof(prefix), &tm, milliseconds);

		// one write per line: the console is shared with other programs and
		// with what the program prints itself, which the stream still holds
		fflush(stdout);

		va_start(args, fmt);
		tvk_vwrite_line(STDOUT_FILENO, prefix, fmt, args);
		va_end(args);

		unlock_log(&mask);

		return;
	}

	// Syslog and the undefined type need the finished text as one string. The file and console
	// branches format straight to their target.
	va_start(args, fmt);
	tvk_vsnprintf(message, sizeof(message), fmt, args);
	va_end(args);

	if (LOGTYPE_SYSTEM == log_type)
	{
		int priority;

		switch (level)
		{
			case LOGLEVEL_CRITICAL:
				priority = LOG_CRIT;
				break;
			case LOGLEVEL_ERROR:
				priority = LOG_ERR;
				break;
			case LOGLEVEL_WARNING:
				priority = LOG_WARNING;
				break;
			case LOGLEVEL_DEBUG:
			case LOGLEVEL_TRACE:
				priority = LOG_DEBUG;
				break;
			case LOGLEVEL_INFO:
				priority = LOG_INFO;
				break;
			default:
				// A level without a syslog priority is dropped here, whereas the undefined type
				// below writes it without a level word.
				return;
		}

		// The message is passed as an argument, so a percent sign in it is not taken as a format.
		syslog(priority, "%s", message);

		return;
	}

	// Reached when no usable log type is set. These lines carry a level word but no thread id or
	// time.
	lock_log(&mask);

	switch (level)
	{
		case LOGLEVEL_CRITICAL:
			tvk_error("ERROR: %s", message);
			break;
		case LOGLEVEL_ERROR:
			tvk_error("Error: %s", message);
			break;
		case LOGLEVEL_WARNING:
			tvk_error("Warning: %s", message);
			break;
		case LOGLEVEL_DEBUG:
			tvk_error("DEBUG: %s", message);
			break;
		case LOGLEVEL_TRACE:
			tvk_error("TRACE: %s", message);
			break;
		default:
			tvk_error("%s", message);
			break;
	}

	unlock_log(&mask);
}

int tvk_get_log_type(const char *logtype)
{
	static const char *const logtypes[] = {"system", "file", "console"};

	// The result is the position plus one: "system" gives 1, "file" 2 and "console" 3. The array
	// must therefore keep the order of the LOGTYPE_ constants. The comparison is exact and logtype
	// must not be null.
	for (int i = 0; i < 3; i++)
	{
		if (0 == strcmp(logtype, logtypes[i]))
			return i + 1;
	}

	return LOGTYPE_UNDEFINED;
}

int tvk_validate_log_parameters(TVK_TASK_EX *task)
{
	if (LOGTYPE_UNDEFINED == CONFIG_LOG_TYPE)
	{
		tarvik_log(LOGLEVEL_CRITICAL, "invalid \"LogType\" configuration parameter: '%s'",
				NULL != CONFIG_LOG_TYPE_STR ? CONFIG_LOG_TYPE_STR : "");
		return FAIL;
	}

	// Console logging is refused just for a start in the background; other tasks may use it
	// without the foreground flag.
	if (LOGTYPE_CONSOLE == CONFIG_LOG_TYPE && 0 == (task->flags & TASK_FLAG_FOREGROUND) &&
			TVK_TASK_START == task->task)
	{
		tarvik_log(LOGLEVEL_CRITICAL,
				"\"LogType\" \"console\" parameter can only be used with the"
				" -f (--foreground) command line option");
		return FAIL;
	}

	if (LOGTYPE_FILE == CONFIG_LOG_TYPE && (NULL == CONFIG_LOG_FILE || '\0' == *CONFIG_LOG_FILE))
	{
		tarvik_log(LOGLEVEL_CRITICAL, "\"LogType\" \"file\" parameter requires \"LogFile\" parameter to be set");
		return FAIL;
	}

	return SUCCEED;
}

const char *tarvik_get_log_level_string(void)
{
	switch (tvk_log_level)
	{
		case LOGLEVEL_NONE:
			return "0 (none)";
		case LOGLEVEL_CRITICAL:
			return "1 (critical)";
		case LOGLEVEL_ERROR:
			return "2 (error)";
		case LOGLEVEL_WARNING:
			return "3 (warning)";
		case LOGLEVEL_DEBUG:
			return "4 (debug)";
		case LOGLEVEL_TRACE:
			return "5 (trace)";
	}

	// The increase and decrease functions stop at both ends of the range, so a value outside it
	// must have been set in another way.
	THIS_SHOULD_NEVER_HAPPEN;
	exit(EXIT_FAILURE);
}

int tarvik_increase_log_level(void)
{
	if (LOGLEVEL_TRACE == tvk_log_level)
		return FAIL;

	// Relies on the levels being consecutive numbers: warning (3) becomes debug (4). At trace the
	// level stays and FAIL is returned.
	tvk_log_level = tvk_log_level + 1;

	return SUCCEED;
}

int tarvik_decrease_log_level(void)
{
	if (LOGLEVEL_NONE == tvk_log_level)
		return FAIL;

	tvk_log_level = tvk_log_level - 1;

	return SUCCEED;
}

int tarvik_set_log_slow_queries(int slow_queries)
{
	log_slow_queries = slow_queries;

	return SUCCEED;
}

void tarvik_get_log_slow_queries(int *slow_queries)
{
	*slow_queries = log_slow_queries;
}

void tvk_backtrace(void)
{
	void *bcktrc[TVK_BACKTRACE_SIZE];
	char **bcktrc_syms;
	int bcktrc_sz;

	tarvik_log(LOGLEVEL_CRITICAL, "=== Backtrace: ===");

	// Captures at most 60 frames, innermost first; a deeper stack loses its outermost callers.
	bcktrc_sz = backtrace(bcktrc, TVK_BACKTRACE_SIZE);

	// backtrace_symbols() allocates memory and can fail. The bare addresses are then logged
	// instead.
	if (NULL == (bcktrc_syms = backtrace_symbols(bcktrc, bcktrc_sz)))
	{
		tarvik_log(LOGLEVEL_CRITICAL, "error in backtrace_symbols(): %s", tvk_strerror(errno));

		for (int i = 0; i < bcktrc_sz; i++)
			tarvik_log(LOGLEVEL_CRITICAL, "%d: %p", bcktrc_sz - i - 1, bcktrc[i]);
	}
	else
	{
		// Numbers run downwards: five frames are logged as 4 to 0, with 0 the outermost one
		// captured.
		for (int i = 0; i < bcktrc_sz; i++)
			tarvik_log(LOGLEVEL_CRITICAL, "%d: %s", bcktrc_sz - i - 1, bcktrc_syms[i]);

		// the array comes from the C library's allocator
		free(bcktrc_syms);
	}
}

void tvk_this_should_never_happen(const char *filename, const char *function, int line)
{
	// This function returns, so a caller that cannot go on has to exit by itself, as
	// tarvik_get_log_level_string() does.
	tvk_error("ERROR [file and function: <%s,%s>, revision:%s, line:%d] Something impossible has just"
			  " happened.",
			filename, function, TVK_REVISION, line);
	tvk_backtrace();
}
