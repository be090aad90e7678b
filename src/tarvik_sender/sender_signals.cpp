// The sender's signal handling: a termination signal ends a child at once;
// the parent passes it on to the children sending and stops reading input.

#include "tarvik_sender.h"

#include "log.h"
#include "sighandler.h"

#include <signal.h>
#include <unistd.h>

// The parent's flag: a termination signal arrived.  The library's signal
// handlers are not part of this program, so it defines the flag itself.
volatile sig_atomic_t sig_exiting = 0;

// the parent, told apart from a child that has not yet installed its own
// handlers
pid_t parent_pid_sender = -1;

static const char *sender_signal_name(int sig)
{
	switch (sig)
	{
		case SIGHUP:
			return "SIGHUP";
		case SIGINT:
			return "SIGINT";
		case SIGQUIT:
			return "SIGQUIT";
		case SIGPIPE:
			return "SIGPIPE";
		case SIGALRM:
			return "SIGALRM";
		case SIGTERM:
			return "SIGTERM";
		default:
			return NULL;
	}
}

void sender_signal_handler(int sig)
{
	const char *name = sender_signal_name(sig);

	if (NULL != name)
		tarvik_log(LOGLEVEL_WARNING, "interrupted by signal %s while executing operation", name);
	else
		tarvik_log(LOGLEVEL_WARNING, "signal %d while executing operation", sig);

	_exit(FAIL);
}

void main_signal_handler(int sig)
{
	if (getpid() != parent_pid_sender)
	{
		sender_signal_handler(sig);
		return;
	}

	if (0 != sig_exiting)
		return;

	sig_exiting = 1;

	// a pid of 0 or below would reach the whole process group or every process
	for (int i = 0; i < destinations_count; i++)
	{
		pid_t pid = destinations[i].thread;

		if (0 < pid)
			kill(pid, sig);
	}
}

void set_signal_handlers(void (*handler)(int))
{
	static const int signals[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGALRM, SIGPIPE};
	struct sigaction phan;

	sigemptyset(&phan.sa_mask);
	// without SA_RESTART: a signal must end a blocking read of the input
	phan.sa_flags = 0;
	phan.sa_handler = handler;

	for (size_t i = 0; i < ARRSIZE(signals); i++)
		sigaction(signals[i], &phan, NULL);
}
