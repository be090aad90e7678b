// Runs a piece of a test in a forked child, for code that changes process-wide
// state (standard streams, the log destination, signal masks) or must not
// hang the test program.
#ifndef TVK_TEST_RUN_CHILD_H
#define TVK_TEST_RUN_CHILD_H

#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#define TVK_CHILD_TIMEOUT -1000

// The child's exit status, minus the signal number when a signal ended it,
// or TVK_CHILD_TIMEOUT when it was still running after timeout_ms (then it is
// killed).
template <class F> static int run_child(F f, int timeout_ms = 20000)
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

#endif
