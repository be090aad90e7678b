#ifndef TARVIK_LOG_H
#define TARVIK_LOG_H

// The one logging facility of the programs: a process-wide level and one
// destination (a file, the system log, the console, or standard error while
// no log is open).  Writes of all processes of a program are serialized by
// the TVK_MUTEX_LOG lock.
//
// Implemented in src/libs/tvklog/: log.cpp, log_peer.cpp (the printable and
// limited call forms).

#include <stdarg.h>
#include <stdint.h>

#define LOGLEVEL_NONE 0
#define LOGLEVEL_CRITICAL 1
#define LOGLEVEL_ERROR 2
#define LOGLEVEL_WARNING 3
#define LOGLEVEL_DEBUG 4
#define LOGLEVEL_TRACE 5
#define LOGLEVEL_INFO 127 // always written

#define LOGTYPE_UNDEFINED 0
#define LOGTYPE_SYSTEM 1
#define LOGTYPE_FILE 2
#define LOGTYPE_CONSOLE 3

// longest LogFile name, without the terminator
#define TVK_LOG_FILENAME_MAX 2047

// What the agent's command line asks for.
typedef enum
{
	TVK_TASK_START = 0,
	TVK_TASK_PRINT_SUPPORTED,
	TVK_TASK_TEST_METRIC,
	TVK_TASK_SHOW_USAGE,
	TVK_TASK_SHOW_VERSION,
	TVK_TASK_SHOW_HELP,
	TVK_TASK_RUNTIME_CONTROL
} tvk_task_t;

#define TASK_FLAG_FOREGROUND 0x02 // -f: do not detach

typedef struct
{
	tvk_task_t task;
	int flags; // TASK_FLAG_*
	int data; // the packed run-time control message of -R
} TVK_TASK_EX;

// the configured level, initially LOGLEVEL_WARNING
extern int tvk_log_level;

#define TVK_CHECK_LOG_LEVEL(level) \
	(LOGLEVEL_INFO == (level) || (LOGLEVEL_NONE != (level) && (level) <= tvk_log_level))

// The call form of logging: the level is tested before the arguments are
// evaluated, so a suppressed message costs neither its arguments nor its
// formatting.
#define tarvik_log(level, ...) \
	do \
	{ \
		if (TVK_CHECK_LOG_LEVEL(level)) \
			__tvk_tarvik_log(level, __VA_ARGS__); \
	} while (0)

// Writes one line to the open destination, without a level test.
//
// A write holds the log lock with SIGUSR1, SIGUSR2, SIGTERM, SIGINT, SIGQUIT,
// SIGHUP and SIGCHLD blocked.  Should a signal whose handler logs arrive
// during the write anyway (a fatal signal raised inside it), the nested
// __tvk_tarvik_log of that handler sees that this process already holds the
// lock and writes without taking it again, so a crash report never waits for
// a lock its own process holds.  Handlers therefore just call tarvik_log.
void __tvk_tarvik_log(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// For lines that carry a text a peer supplied (an item key, a PSK identity,
// a certificate name): the formatted message is written with every byte
// below 0x20 and 0x7F as "\xNN" (tvk_str_escape_controls_dyn), so that a peer
// cannot add lines of its own to the log.
#define tarvik_log_printable(level, ...) \
	do \
	{ \
		if (TVK_CHECK_LOG_LEVEL(level)) \
			__tvk_tarvik_log_printable(level, __VA_ARGS__); \
	} while (0)

void __tvk_tarvik_log_printable(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// Warnings that any peer can cause at will (a refused connection, an unknown
// PSK identity) are written through tarvik_log_limited, printable as above
// and so that a flood of them cannot rotate the log away: at most one a
// second from each call site of a process.  The ones held back are counted,
// and the next one written ends with " (%d similar messages suppressed)".
typedef struct
{
	int written; // whether last_ms is set
	uint64_t last_ms; // monotonic time of the last message written
	int suppressed; // held back since
} tvk_log_limit_t;

#define tarvik_log_limited(level, ...) \
	do \
	{ \
		static tvk_log_limit_t tvk_log_limit_; \
		if (TVK_CHECK_LOG_LEVEL(level)) \
			__tvk_tarvik_log_limited(&tvk_log_limit_, level, __VA_ARGS__); \
	} while (0)

void __tvk_tarvik_log_limited(tvk_log_limit_t *limit, int level, const char *fmt, ...)
		__attribute__((format(printf, 3, 4)));

// the limited write at now_ms, a monotonic time in milliseconds
void tvk_log_limited_at(tvk_log_limit_t *limit, uint64_t now_ms, int level, const char *fmt, va_list args);

// 1 while this process is inside a log write (holds the log lock), else 0;
// safe to call from a signal handler.
int tvk_log_lock_held(void);

// Sets the destination and tvk_log_level.  SUCCEED, or FAIL with a heap text
// in *error.  LOGTYPE_FILE, LOGTYPE_CONSOLE and LOGTYPE_UNDEFINED create the
// log lock, so the lock set (tvk_locks_create) must exist before.
int tarvik_open_log(int type, int level, const char *filename, char **error);
void tarvik_close_log(void);

// LOGTYPE_* for a LogType text ("system", "file", "console"; 0 for others)
int tvk_get_log_type(const char *logtype);

// checks LogType against LogFile and the task; FAIL is logged
int tvk_validate_log_parameters(TVK_TASK_EX *task);

// periodic check of the log file: rotation, re-pointing standard output and
// error at a replaced or truncated file
void tvk_handle_log(void);

// re-points standard output and error at the log file (the null device when
// there is none)
void tvk_handle_log2(void);

// Points standard output and error at filename (the null device when null or
// empty), standard input at the null device.  SUCCEED or FAIL.
int tvk_redirect_stdio(const char *filename);

const char *tarvik_get_log_level_string(void);
int tarvik_increase_log_level(void);
int tarvik_decrease_log_level(void);
int tarvik_set_log_slow_queries(int slow_queries);
void tarvik_get_log_slow_queries(int *slow_queries);

// logs the call stack (at most 60 frames) at critical level
void tvk_backtrace(void);

// "[%d] %s" of errnum in one static buffer that every call overwrites
const char *tvk_strerror(int errnum);

// tvk_strerror (errno); the argument is not read
const char *strerror_from_system(unsigned long error);

// The impossible-state report: "ERROR [file and function: <%s,%s>,
// revision:%s, line:%d] Something impossible has just happened." on standard
// error, then a backtrace into the log.  The caller decides whether to return
// a failure or end the process.
void tvk_this_should_never_happen(const char *filename, const char *function, int line);

#define THIS_SHOULD_NEVER_HAPPEN tvk_this_should_never_happen(__FILE__, __func__, __LINE__)

#endif
