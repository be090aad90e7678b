// Signal handlers of the daemon's processes.
#include "common.h"
#include "log.h"
#include "sighandler.h"
#include "tls.h"
#include "tvktime.h"

#include <signal.h>
#include <unistd.h>

// Decides how the daemon's processes react to signals. Installing the common or child handlers
// records the caller's pid; a forked worker inherits both the handlers and that value, so
// comparing it with getpid() tells the main process from a worker. In the main process the first
// termination signal or child death raises sig_exiting and runs the exit routine, while a worker
// exits, raises the flag or ignores the signal depending on which one it is. Crash signals log
// their details and end the process.
int sig_parent_pid = -1;
// Nothing here clears it. In the main process it keeps the exit routine from being started twice;
// in a worker it marks a requested stop.
volatile sig_atomic_t sig_exiting = 0;

#define SIG_CHECKED_FIELD(siginfo, field) (NULL == (siginfo) ? -1 : (int)(siginfo)->field)
// False until a handler setter has run, since no pid equals the initial -1.
#define SIG_PARENT_PROCESS (sig_parent_pid == (int)getpid())

static void log_missing_info(int sig, const siginfo_t *siginfo, const void *context)
{
	if (NULL == siginfo)
	{
		tarvik_log(LOGLEVEL_DEBUG, "received [signal:%d(%s)] with NULL siginfo", sig, get_signal_name(sig));
	}

	if (NULL == context)
	{
		tarvik_log(LOGLEVEL_DEBUG, "received [signal:%d(%s)] with NULL context", sig, get_signal_name(sig));
	}
}

static void fatal_signal_handler(int sig, siginfo_t *siginfo, void *context)
{
	log_missing_info(sig, siginfo, context);

	tarvik_log(LOGLEVEL_CRITICAL, "Got signal [signal:%d(%s),reason:%d,refaddr:%p]. Crashing ...", sig,
			get_signal_name(sig), SIG_CHECKED_FIELD(siginfo, si_code), NULL == siginfo ? NULL : siginfo->si_addr);
	tvk_log_fatal_info(context, FATAL_INFO_REGISTERS | FATAL_INFO_BACKTRACE | FATAL_INFO_MEMORY_MAP);
	tvk_tls_free_on_signal();

	// Returning would run the faulting instruction again. _exit() also skips atexit() routines and
	// the flush of stdio buffers.
	_exit(EXIT_FAILURE);
}

static void metric_thread_signal_handler(int sig, siginfo_t *siginfo, void *context)
{
	log_missing_info(sig, siginfo, context);

	tarvik_log(LOGLEVEL_CRITICAL, "Got signal [signal:%d(%s),reason:%d,refaddr:%p]. Crashing ...", sig,
			get_signal_name(sig), SIG_CHECKED_FIELD(siginfo, si_code), NULL == siginfo ? NULL : siginfo->si_addr);
	tvk_log_fatal_info(context, FATAL_INFO_REGISTERS | FATAL_INFO_BACKTRACE);
	tvk_tls_free_on_signal();

	_exit(EXIT_FAILURE);
}

// The timed item child holds copies of its parent's state only; running the
// program's exit routine there would stop workers that are not its own.
static void metric_thread_exit_handler(int sig, siginfo_t *siginfo, void *context)
{
	(void)sig;
	(void)siginfo;
	(void)context;

	tvk_tls_free_on_signal();

	_exit(EXIT_FAILURE);
}

static void alarm_signal_handler(int sig, siginfo_t *siginfo, void *context)
{
	log_missing_info(sig, siginfo, context);

	tvk_alarm_flag_set();
}

static void terminate_signal_handler(int sig, siginfo_t *siginfo, void *context)
{
	log_missing_info(sig, siginfo, context);

	if (!SIG_PARENT_PROCESS)
	{
		// tvk_threads_wait sends SIGHUP to workers that must stop at once and SIGUSR2 to those
		// that may finish, so only SIGHUP ends the process here.
		if (SIGHUP == sig)
		{
			tvk_tls_free_on_signal();
			_exit(EXIT_FAILURE);
		}

		if (SIGUSR2 == sig)
			sig_exiting = 1;

		// SIGINT, SIGQUIT and SIGTERM are for the main process, which stops the workers
		return;
	}

	if (0 != sig_exiting)
		return;

	// Raised before logging: the handler's mask is empty, so a different signal, say SIGCHLD after
	// SIGTERM, can interrupt this code and must find the flag set.
	sig_exiting = 1;

	tarvik_log(sig_parent_pid == SIG_CHECKED_FIELD(siginfo, si_pid) ? LOGLEVEL_DEBUG : LOGLEVEL_WARNING,
			"Got signal [signal:%d(%s),sender_pid:%d,sender_uid:%d,reason:%d]. Exiting ...", sig,
			get_signal_name(sig), SIG_CHECKED_FIELD(siginfo, si_pid), SIG_CHECKED_FIELD(siginfo, si_uid),
			SIG_CHECKED_FIELD(siginfo, si_code));

	tvk_tls_free_on_signal();
	tvk_on_exit(SUCCEED);
}

static void child_signal_handler(int sig, siginfo_t *siginfo, void *context)
{
	log_missing_info(sig, siginfo, context);

	if (!SIG_PARENT_PROCESS)
	{
		tvk_tls_free_on_signal();
		_exit(EXIT_FAILURE);
	}

	// Children are expected to die during a shutdown, and that must not turn it into a failure.
	if (0 != sig_exiting)
		return;

	sig_exiting = 1;

	tarvik_log(LOGLEVEL_CRITICAL, "One child process died (PID:%d,exitcode/signal:%d). Exiting ...",
			SIG_CHECKED_FIELD(siginfo, si_pid), SIG_CHECKED_FIELD(siginfo, si_status));

	tvk_tls_free_on_signal();
	tvk_on_exit(FAIL);
}

static void set_handler(int sig, void (*handler)(int, siginfo_t *, void *), int flags)
{
	struct sigaction phan;

	memset(&phan, 0, sizeof(phan));
	phan.sa_sigaction = handler;
	// Without SA_RESTART a caught signal makes a blocking waitpid() fail with EINTR, which
	// tvk_thread_wait retries.
	phan.sa_flags = SA_SIGINFO | flags;
	sigemptyset(&phan.sa_mask);

	sigaction(sig, &phan, NULL);
}

void tvk_set_common_signal_handlers(void)
{
	sig_parent_pid = (int)getpid();

	set_handler(SIGINT, terminate_signal_handler, 0);
	set_handler(SIGQUIT, terminate_signal_handler, 0);
	set_handler(SIGHUP, terminate_signal_handler, 0);
	set_handler(SIGTERM, terminate_signal_handler, 0);
	set_handler(SIGUSR2, terminate_signal_handler, 0);

	set_handler(SIGILL, fatal_signal_handler, 0);
	set_handler(SIGFPE, fatal_signal_handler, 0);
	set_handler(SIGSEGV, fatal_signal_handler, 0);
	set_handler(SIGBUS, fatal_signal_handler, 0);

	set_handler(SIGALRM, alarm_signal_handler, 0);
}

void tvk_set_child_signal_handler(void)
{
	sig_parent_pid = (int)getpid();

	// SA_NOCLDSTOP keeps a merely stopped child from being taken for a dead one.
	set_handler(SIGCHLD, child_signal_handler, SA_NOCLDSTOP);
}

void tvk_set_metric_thread_signal_handler(void)
{
	set_handler(SIGILL, metric_thread_signal_handler, 0);
	set_handler(SIGFPE, metric_thread_signal_handler, 0);
	set_handler(SIGSEGV, metric_thread_signal_handler, 0);
	set_handler(SIGBUS, metric_thread_signal_handler, 0);

	set_handler(SIGINT, metric_thread_exit_handler, 0);
	set_handler(SIGQUIT, metric_thread_exit_handler, 0);
	set_handler(SIGHUP, metric_thread_exit_handler, 0);
	set_handler(SIGTERM, metric_thread_exit_handler, 0);
	set_handler(SIGUSR2, metric_thread_exit_handler, 0);
}

static void termination_signals(sigset_t *mask)
{
	sigemptyset(mask);
	sigaddset(mask, SIGINT);
	sigaddset(mask, SIGQUIT);
	sigaddset(mask, SIGHUP);
	sigaddset(mask, SIGTERM);
	sigaddset(mask, SIGUSR2);
	sigaddset(mask, SIGCHLD);
}

void tvk_block_signals(void)
{
	sigset_t mask;

	termination_signals(&mask);
	sigprocmask(SIG_BLOCK, &mask, NULL);
}

void tvk_unblock_signals(void)
{
	sigset_t mask;

	termination_signals(&mask);
	// Opens these signals whatever the mask was before tvk_block_signals, so nested pairs end at
	// the first unblock. Signals held back meanwhile are delivered now, repeats of one signal
	// merged into one.
	sigprocmask(SIG_UNBLOCK, &mask, NULL);
}
