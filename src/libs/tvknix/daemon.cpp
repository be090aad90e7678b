// Daemon start and the sending and receiving side of run-time control.
#include "common.h"
#include "cfg.h"
#include "control.h"
#include "daemon.h"
#include "log.h"
#include "threads.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

// Starts the daemon and carries packed commands to its processes as the integer value of SIGUSR1.
// daemon_start gives up root, detaches, locks the pid file, installs the handlers and enters the
// main routine. A separate sender finds the daemon through that pid file and queues the signal.
// The same handler then runs in two roles, told apart by sig_parent_pid: the main process picks
// recipients from threads and forwards the flags, and a worker applies them to itself.
#define TVK_DEFAULT_USER "tarvik"

// Stays -1 until daemon_start owns the pid file; no process has that pid, so daemon_stop does
// nothing before then.
int parent_pid = -1;

// Written from the signal handler, hence the volatile sig_atomic_t type.
volatile sig_atomic_t close_snmptrapper_file = 0;

// Receives the commands that neither switch below handles itself; while it is NULL they are
// dropped silently.
static void (*tvk_sigusr_handler)(int flags) = NULL;

// Forwarding to children goes through this pointer, while tvk_sigusr_send calls sigqueue directly.
int (*tvk_rtc_forward_signal)(pid_t pid, int sig, const union sigval value) = sigqueue;

void tvk_set_sigusr_handler(void (*handler)(int flags))
{
	tvk_sigusr_handler = handler;
}

int tarvik_open_snmptrapper(void)
{
	close_snmptrapper_file = 0;

	return SUCCEED;
}

int tarvik_close_snmptrapper(void)
{
	close_snmptrapper_file = 1;

	return SUCCEED;
}

// A console or system log keeps its streams where they are: only a file log
// has somewhere to point them.
static void redirect_to_log_file(void)
{
	if (LOGTYPE_FILE == CONFIG_LOG_TYPE)
		tvk_handle_log2();
}

static void sigusr_send_to(pid_t pid, int flags, const char *type_name)
{
	union sigval s;

	s.sival_int = flags;

	// A failure is only logged, so callers go on with the remaining processes.
	if (-1 == tvk_rtc_forward_signal(pid, SIGUSR1, s))
	{
		tarvik_log(LOGLEVEL_ERROR, "cannot redirect signal: %s", tvk_strerror(errno));
		return;
	}

	if (NULL != type_name)
	{
		tarvik_log(LOGLEVEL_DEBUG, "the signal was redirected to \"%s\" process pid:%d", type_name, (int)pid);
	}
	else
		tarvik_log(LOGLEVEL_DEBUG, "the signal was redirected to process pid:%d", (int)pid);
}

static void tvk_signal_process_by_type(int proc_type, int proc_num, int flags)
{
	// type_seen marks that the block of this type has begun, found that a signal was attempted.
	// They differ when the type exists but the requested number does not.
	int found = 0, type_seen = 0;
	unsigned char process_type;
	int process_num;
	const char *type_name = get_process_type_string((unsigned char)proc_type);

	// Process lookup counts from 1 while threads counts from 0, hence the i - 1 below.
	for (int i = 1; i <= threads_num; i++)
	{
		if (SUCCEED != get_process_info_by_thread(i, &process_type, &process_num))
			break;

		if (proc_type != process_type)
		{
			// the workers of one type are started one after another
			if (0 != type_seen)
				break;

			continue;
		}

		type_seen = 1;

		// Number 0 selects every worker of the type; 2 selects only the second.
		if (0 != proc_num && proc_num != process_num)
			continue;

		// a slot never started or already reaped; kill(0, ...) would reach the whole group
		if (0 >= threads[i - 1])
			continue;

		// Set even if sending fails, so a send error is not followed by a message that the process
		// does not exist.
		found = 1;
		sigusr_send_to(threads[i - 1], flags, type_name);
	}

	if (0 != found)
		return;

	if (0 == proc_num)
		tarvik_log(LOGLEVEL_ERROR, "cannot redirect signal: \"%s\" process does not exist", type_name);
	else
	{
		tarvik_log(
				LOGLEVEL_ERROR, "cannot redirect signal: \"%s #%d\" process does not exist", type_name, proc_num);
	}
}

// Looking the pid up in threads first keeps a command from reaching a process that is not a child
// of this daemon. Pid 0 is never sent to; it means every running child.
static void tvk_signal_process_by_pid(int pid, int flags)
{
	int found = 0;

	for (int i = 0; i < threads_num; i++)
	{
		if (0 >= threads[i])
			continue;

		if (0 != pid && pid != (int)threads[i])
			continue;

		found = 1;
		sigusr_send_to(threads[i], flags, NULL);
	}

	// A broadcast that finds no children is not an error; only a named pid is reported.
	if (0 != pid && 0 == found)
	{
		tarvik_log(LOGLEVEL_ERROR, "cannot redirect signal: process pid:%d is not a Tarvik child process", pid);
	}
}

// The worker side: the main process already chose the recipients.
static void common_sigusr_handler(int flags)
{
	switch (TVK_RTC_COMMAND(flags))
	{
		case RTC_LOG_LEVEL_INCREASE:
			if (SUCCEED == tarvik_increase_log_level())
			{
				tarvik_log(LOGLEVEL_INFO, "log level has been increased to %s", tarvik_get_log_level_string());
			}
			else
				tarvik_log(LOGLEVEL_INFO, "cannot increase log level: maximum level has been already set");
			break;
		case RTC_LOG_LEVEL_DECREASE:
			if (SUCCEED == tarvik_decrease_log_level())
			{
				tarvik_log(LOGLEVEL_INFO, "log level has been decreased to %s", tarvik_get_log_level_string());
			}
			else
				tarvik_log(LOGLEVEL_INFO, "cannot decrease log level: minimum level has been already set");
			break;
		case RTC_LOGFILE_REDIRECT:
			redirect_to_log_file();
			break;
		// Nothing to do in a worker: the main process resets the cache itself and does not forward
		// this command.
		case RTC_VALUE_CACHE_RESET:
			break;
		case RTC_SNMPTRAPPER_FILE_OPEN:
			tarvik_open_snmptrapper();
			break;
		case RTC_SNMPTRAPPER_FILE_CLOSE:
			tarvik_close_snmptrapper();
			break;
		case RTC_LOG_SLOW_QUERIES:
		{
			// Undoes the split made when the option was parsed: scope 54 and data 61056 give 54 *
			// 65536 + 61056 = 3600000.
			int value = (int)(TVK_RTC_SCOPE(flags) << 16 | TVK_RTC_DATA(flags));

			if (SUCCEED == tarvik_set_log_slow_queries(value))
			{
				tarvik_log(LOGLEVEL_INFO,
						"log queries level, affects all processes if target is not"
						" specified: %i",
						value);
			}
			else
				tarvik_log(LOGLEVEL_INFO, "cannot set log slow queries");
			break;
		}
		default:
			if (NULL != tvk_sigusr_handler)
				tvk_sigusr_handler(flags);
			break;
	}
}

static void forward_to_main_instances(int proc_type, int flags)
{
	// Only process number 1 of the type gets the command, so it is not carried out once per
	// worker.
	tvk_signal_process_by_type(proc_type, 1, flags);
}

void user1_signal_handler(int sig, siginfo_t *siginfo, void *context)
{
	int flags;

	if (NULL == siginfo)
	{
		tarvik_log(LOGLEVEL_DEBUG, "received [signal:%d(%s)] with NULL siginfo", sig, get_signal_name(sig));
	}

	if (NULL == context)
	{
		tarvik_log(LOGLEVEL_DEBUG, "received [signal:%d(%s)] with NULL context", sig, get_signal_name(sig));
	}

	// Without siginfo there is no value to read, and -1 stands in for the flags.
	flags = NULL == siginfo ? -1 : siginfo->si_value.sival_int;

	tarvik_log(LOGLEVEL_DEBUG, "Got signal [signal:%d(%s),sender_pid:%d,sender_uid:%d,value_int:%d(0x%08x)].", sig,
			get_signal_name(sig), NULL == siginfo ? -1 : (int)siginfo->si_pid,
			NULL == siginfo ? -1 : (int)siginfo->si_uid, flags, (unsigned int)flags);

	// Workers inherit both this handler and sig_parent_pid through fork, so a differing pid
	// identifies a worker.
	if (sig_parent_pid != (int)getpid())
	{
		common_sigusr_handler(flags);
		return;
	}

	// The forwarding functions index threads without a check of their own, so this has to come
	// before the switch.
	if (NULL == threads)
	{
		tarvik_log(LOGLEVEL_ERROR, "cannot redirect signal: shutdown in progress");
		return;
	}

	unsigned int scope = TVK_RTC_SCOPE(flags);
	int data = (int)TVK_RTC_DATA(flags);

	switch (TVK_RTC_COMMAND(flags))
	{
		case RTC_LOG_LEVEL_INCREASE:
		case RTC_LOG_LEVEL_DECREASE:
			// Data is a pid under RTC_SCOPE_PID and a process number under a type scope; 0 means
			// all in both cases.
			if (RTC_SCOPE_PID == scope)
				tvk_signal_process_by_pid(data, flags);
			else if (TVK_PROCESS_TYPE_COUNT > scope)
				tvk_signal_process_by_type((int)scope, data, flags);
			// any other scope names no process: not from our own sender
			break;
		case RTC_LOGFILE_REDIRECT:
			// The main process has a log of its own, so after telling every child it redirects
			// itself too.
			tvk_signal_process_by_pid(0, flags);
			redirect_to_log_file();
			break;
		case RTC_VALUE_CACHE_RESET:
			tvk_vc_reset();
			break;
		case RTC_HOUSEKEEPER_EXECUTE:
			forward_to_main_instances(14, flags);
			break;
		case RTC_CONFIG_CACHE_RELOAD:
			if (0 != (program_type & PROGRAM_BIT_PROXY_PASSIVE))
			{
				tarvik_log(LOGLEVEL_WARNING,
						"forced reloading of the configuration cache cannot be"
						" performed for a passive proxy");
			}
			else
				forward_to_main_instances(16, flags);
			break;
		case RTC_SNMP_CACHE_RELOAD:
		{
			static const int types[] = {1, 0, 6, 11, 23};

			// Data serves as the process number here, so 0 reaches all workers of each listed
			// type.
			for (int type : types)
				tvk_signal_process_by_type(type, data, flags);
			break;
		}
		case RTC_DISCARD_ALERTS_TRIGGER:
		case RTC_DISCARD_ALERTS:
			if (0 != (program_type & PROGRAM_BIT_SERVER))
				forward_to_main_instances(25, flags);
			else
				tarvik_log(LOGLEVEL_WARNING, "discard alerts cannot be performed for except server");
			break;
		case RTC_SNMPTRAPPER_FILE_OPEN:
		case RTC_SNMPTRAPPER_FILE_CLOSE:
			forward_to_main_instances(7, flags);
			break;
		case RTC_LOG_SLOW_QUERIES:
			// The flags go out unchanged, and each child joins scope and data into the value
			// again.
			tvk_signal_process_by_pid(0, flags);
			break;
		default:
			if (NULL != tvk_sigusr_handler)
				tvk_sigusr_handler(flags);
			break;
	}
}

// The pid in the file may be stale or planted: only the process holding the
// file's write lock is the daemon.
static int pid_file_locked_by(const char *pidfile, pid_t pid)
{
	int fd, ret = FAIL;
	struct flock fl;

	// O_NONBLOCK keeps the open from hanging on a FIFO, and O_NOFOLLOW makes it fail on a symbolic
	// link.
	if (-1 == (fd = open(pidfile, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK)))
		return FAIL;

	memset(&fl, 0, sizeof(fl));
	fl.l_type = F_WRLCK;
	fl.l_whence = SEEK_SET;
	fl.l_start = 0;
	// Length 0 covers everything to the end of the file, whatever its size.
	fl.l_len = 0;

	// F_GETLK takes no lock: it overwrites fl with a conflicting lock and its owner, or sets
	// l_type to F_UNLCK if there is none. That is why l_type is tested before l_pid is trusted.
	if (0 == fcntl(fd, F_GETLK, &fl) && F_UNLCK != fl.l_type && pid == fl.l_pid)
		ret = SUCCEED;

	close(fd);

	return ret;
}

int tvk_sigusr_send(int flags)
{
	char error[256];
	pid_t pid;
	union sigval s;

	if (SUCCEED != read_pid_file(CONFIG_PID_FILE, &pid, error, sizeof(error)))
	{
		tvk_error("%s", error);
		return FAIL;
	}

	if (SUCCEED != pid_file_locked_by(CONFIG_PID_FILE, pid))
	{
		tvk_error("cannot send command: PID file [%s] is not locked by a running agent", CONFIG_PID_FILE);
		return FAIL;
	}

	s.sival_int = flags;

	// Success means that the signal was queued, not that the daemon has acted on it.
	if (-1 == sigqueue(pid, SIGUSR1, s))
	{
		tvk_error("cannot send command to PID [%d]: %s", (int)pid, tvk_strerror(errno));
		return FAIL;
	}

	tvk_error("command sent successfully");

	return SUCCEED;
}

// Having a handler replaces the default action of SIGPIPE, which would end the process; the failed
// write returns EPIPE instead.
static void pipe_signal_handler(int sig, siginfo_t *siginfo, void *context)
{
	if (NULL == siginfo)
	{
		tarvik_log(LOGLEVEL_DEBUG, "received [signal:%d(%s)] with NULL siginfo", sig, get_signal_name(sig));
	}

	if (NULL == context)
	{
		tarvik_log(LOGLEVEL_DEBUG, "received [signal:%d(%s)] with NULL context", sig, get_signal_name(sig));
	}

	tarvik_log(LOGLEVEL_DEBUG, "Got signal [signal:%d(%s),sender_pid:%d]. Ignoring ...", sig, get_signal_name(sig),
			NULL == siginfo ? -1 : (int)siginfo->si_pid);
}

void daemon_stop(void)
{
	// every process forked after the registration runs this at exit
	if (parent_pid != (int)getpid())
		return;

	drop_pid_file(CONFIG_PID_FILE);
}

// Gives up root for good or ends the process; it never returns with the change half done. The
// groups must be set before setuid, because an ordinary user may no longer change them.
static void leave_root(const char *user)
{
	struct passwd *pwd;

	if (NULL == user)
		user = TVK_DEFAULT_USER;

	if (NULL == (pwd = getpwnam(user)))
	{
		tvk_error("user %s does not exist", user);
		tvk_error("cannot run as root!");
		exit(EXIT_FAILURE);
	}

	// Another account name can also carry uid 0, so the number is checked and not the name.
	if (0 == pwd->pw_uid)
	{
		tvk_error("User=%s contradicts AllowRoot=0", user);
		tvk_error("cannot run as root!");
		exit(EXIT_FAILURE);
	}

	if (-1 == setgid(pwd->pw_gid))
	{
		tvk_error("cannot setgid to %s: %s", user, tvk_strerror(errno));
		exit(EXIT_FAILURE);
	}

	// Replaces the supplementary groups inherited from root, which setgid leaves in place.
	if (-1 == initgroups(user, pwd->pw_gid))
	{
		tvk_error("cannot initgroups to %s: %s", user, tvk_strerror(errno));
		exit(EXIT_FAILURE);
	}

	if (-1 == setuid(pwd->pw_uid))
	{
		tvk_error("cannot setuid to %s: %s", user, tvk_strerror(errno));
		exit(EXIT_FAILURE);
	}

	if (-1 == setegid(pwd->pw_gid) || -1 == seteuid(pwd->pw_uid))
	{
		tvk_error("cannot setegid or seteuid to %s: %s", user, tvk_strerror(errno));
		exit(EXIT_FAILURE);
	}
}

static void detach(void)
{
	pid_t pid, child_pid;

	// a failed fork is a failed start, not a successful detach
	if (-1 == (pid = tvk_fork()))
	{
		tvk_error("cannot fork: %s", tvk_strerror(errno));
		exit(EXIT_FAILURE);
	}

	if (0 != pid)
		exit(EXIT_SUCCESS);

	// The new session has no controlling terminal. The second fork then leaves a process that is
	// not session leader and so cannot acquire one by opening a terminal.
	setsid();
	signal(SIGHUP, SIG_IGN);
	// Remembered before the second fork so that the grandchild can tell when its parent has gone.
	child_pid = getpid();

	if (-1 == (pid = tvk_fork()))
	{
		tvk_error("cannot fork: %s", tvk_strerror(errno));
		// The intermediate process leaves with _exit, which skips exit handlers and does not flush
		// stdio buffers copied by the fork.
		_exit(EXIT_FAILURE);
	}

	if (0 != pid)
		_exit(EXIT_SUCCESS);

	// A working directory elsewhere would keep that file system from being unmounted.
	if (-1 == chdir("/"))
	{
		THIS_SHOULD_NEVER_HAPPEN;
		exit(EXIT_FAILURE);
	}

	if (FAIL == tvk_redirect_stdio(LOGTYPE_FILE == CONFIG_LOG_TYPE ? CONFIG_LOG_FILE : NULL))
		exit(EXIT_FAILURE);

	// the pid file must not name a process that is about to be replaced
	while (child_pid == getppid())
		usleep(10000);
}

int daemon_start(int allow_root, const char *user, unsigned int flags)
{
	struct sigaction phan;

	if (0 == allow_root && 0 == getuid())
		leave_root(user);

	umask(0002);

	if (0 == (flags & TASK_FLAG_FOREGROUND))
		detach();

	// This has to follow detach: record locks are not inherited through fork, and the pid written
	// must be that of the final process. It also follows leave_root, so the file is created with
	// the rights of the ordinary user.
	if (FAIL == create_pid_file(CONFIG_PID_FILE))
		exit(EXIT_FAILURE);

	atexit(daemon_stop);
	parent_pid = (int)getpid();

	tvk_block_signals();

	tvk_set_common_signal_handlers();

	// Must be set before the SIGUSR1 handler is installed, or the main process would take itself
	// for a worker.
	sig_parent_pid = (int)getpid();

	memset(&phan, 0, sizeof(phan));
	sigemptyset(&phan.sa_mask);
	// Without SA_SIGINFO the handler would not receive the siginfo that carries the packed
	// command.
	phan.sa_flags = SA_SIGINFO;

	phan.sa_sigaction = user1_signal_handler;
	sigaction(SIGUSR1, &phan, NULL);

	phan.sa_sigaction = pipe_signal_handler;
	sigaction(SIGPIPE, &phan, NULL);

	tvk_set_child_signal_handler();

	return MAIN_TARVIK_ENTRY((int)flags);
}
