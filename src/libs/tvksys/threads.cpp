// Worker processes: fork, start, signal and reap.
#include "common.h"
#include "threads.h"
#include "log.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

pid_t tvk_fork(void)
{
	// buffered output would otherwise be written by both processes
	fflush(stdout);
	fflush(stderr);

	return fork();
}

void tvk_child_fork(pid_t *pid)
{
	sigset_t mask, orig_mask;

	// keep termination and child signals out of the window around the fork:
	// one sent to either process stays pending until the mask is restored
	sigemptyset(&mask);
	sigaddset(&mask, SIGTERM);
	sigaddset(&mask, SIGUSR2);
	sigaddset(&mask, SIGHUP);
	sigaddset(&mask, SIGINT);
	sigaddset(&mask, SIGQUIT);
	sigaddset(&mask, SIGCHLD);

	sigprocmask(SIG_BLOCK, &mask, &orig_mask);

	*pid = tvk_fork();

	// the child must not run the main process's child handler
	if (0 == *pid)
		signal(SIGCHLD, SIG_DFL);

	sigprocmask(SIG_SETMASK, &orig_mask, NULL);
}

int tvk_thread_start(tvk_thread_entry_t handler, tvk_thread_args_t *thread_args, pid_t *thread)
{
	pid_t pid;

	tvk_child_fork(&pid);

	if (0 == pid)
	{
		(void)handler(thread_args);

		// an entry never returns; if one does, its process must not go on
		// into the parent's code
		THIS_SHOULD_NEVER_HAPPEN;
		fflush(stdout);
		fflush(stderr);
		_exit(EXIT_FAILURE);
	}

	if (-1 == pid)
	{
		tvk_error("failed to fork: %s", tvk_strerror(errno));
		*thread = 0;
		return FAIL;
	}

	*thread = pid;

	return SUCCEED;
}

int tvk_thread_wait(pid_t thread)
{
	int status;
	pid_t rc;

	if (0 >= thread)
		return FAIL;

	while (-1 == (rc = waitpid(thread, &status, 0)) && EINTR == errno)
		;

	if (-1 == rc)
	{
		tvk_error("Error waiting for process with PID %d: %s", (int)thread, tvk_strerror(errno));
		return FAIL;
	}

	// a child ended by a signal did not finish its work
	if (!WIFEXITED(status))
		return FAIL;

	return WEXITSTATUS(status);
}

void tvk_threads_wait(pid_t *threads, const int *threads_flags, int threads_num, int ret)
{
	sigset_t set;

	// the children's deaths must no longer run the child handler
	sigemptyset(&set);
	sigaddset(&set, SIGCHLD);
	sigprocmask(SIG_BLOCK, &set, NULL);

	// kill() and waitpid() with 0 or -1 would reach the whole process group
	// or every process: such slots were never started
	for (int i = 0; i < threads_num; i++)
	{
		if (0 < threads[i])
			kill(threads[i], SUCCEED == ret ? SIGUSR2 : SIGHUP);
	}

	for (int i = 0; i < threads_num; i++)
	{
		if (0 >= threads[i] || NULL == threads_flags || THREAD_FLAG_WAIT_FIRST != threads_flags[i])
			continue;

		tvk_thread_wait(threads[i]);
		threads[i] = 0;
	}

	for (int i = 0; i < threads_num; i++)
	{
		if (0 < threads[i])
			kill(threads[i], SIGHUP);
	}

	for (int i = 0; i < threads_num; i++)
	{
		if (0 < threads[i])
			tvk_thread_wait(threads[i]);

		threads[i] = 0;
	}
}

long tvk_get_thread_id(void)
{
	return (long)getpid();
}
