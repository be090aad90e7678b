// Shell commands with a time-out and an output limit, and detached commands.
#include "common.h"
#include "log.h"
#include "threads.h"
#include "tvkexec.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#define EXECUTE_READ_CHUNK 4096
#define EXECUTE_BUFFER_INIT 4096

// how long a command's group may take to end after SIGTERM before SIGKILL
#define EXECUTE_KILL_GRACE_MS 1000

// without a pidfd the child's end is polled at this interval
#define EXECUTE_WAIT_STEP_MS 20

// WCONTINUED, until the system rejects it once
static int wcontinued = WCONTINUED;

namespace
{

// A point on the monotonic clock; unset means no limit.
struct deadline_t
{
	int set;
	struct timespec at;
};

void deadline_start(deadline_t *deadline, long long timeout_ms)
{
	deadline->set = 0 < timeout_ms ? 1 : 0;

	if (0 == deadline->set)
		return;

	clock_gettime(CLOCK_MONOTONIC, &deadline->at);
	deadline->at.tv_sec += (time_t)(timeout_ms / 1000);
	deadline->at.tv_nsec += (long)(timeout_ms % 1000) * 1000000L;

	if (1000000000L <= deadline->at.tv_nsec)
	{
		deadline->at.tv_sec++;
		deadline->at.tv_nsec -= 1000000000L;
	}
}

// milliseconds left (rounded up, so a poll never wakes before the end), 0
// once passed, -1 without a limit
int deadline_left_ms(const deadline_t *deadline)
{
	struct timespec now;
	long long left_ns;

	if (0 == deadline->set)
		return -1;

	clock_gettime(CLOCK_MONOTONIC, &now);
	left_ns = (long long)(deadline->at.tv_sec - now.tv_sec) * 1000000000LL + (deadline->at.tv_nsec - now.tv_nsec);

	if (0 >= left_ns)
		return 0;

	if (left_ns > (long long)INT_MAX * 1000000LL)
		return INT_MAX;

	return (int)((left_ns + 999999) / 1000000);
}

// the time is up by either clock: the deadline passed or the alarm fired
int deadline_passed(const deadline_t *deadline)
{
	return SUCCEED == tvk_alarm_timed_out() || 0 == deadline_left_ms(deadline);
}

int pidfd_open_child(pid_t pid)
{
#ifdef SYS_pidfd_open
	// a pidfd is close-on-exec by design
	return (int)syscall(SYS_pidfd_open, pid, 0);
#else
	(void)pid;
	errno = ENOSYS;
	return -1;
#endif
}

// Sleeps until the child may have changed state or ms passed (-1: no limit).
// Interruptions return early; the callers look at the clocks again.
void wait_child_event(int pidfd, int ms)
{
	if (-1 != pidfd)
	{
		struct pollfd pfd = {pidfd, POLLIN, 0};

		poll(&pfd, 1, ms);
		return;
	}

	poll(NULL, 0, -1 == ms || EXECUTE_WAIT_STEP_MS < ms ? EXECUTE_WAIT_STEP_MS : ms);
}

// Closes a descriptor once; later calls do nothing.
struct fd_guard
{
	int fd;

	~fd_guard()
	{
		close_fd();
	}

	void close_fd()
	{
		if (-1 != fd)
		{
			close(fd);
			fd = -1;
		}
	}
};

} // namespace

// One change of the child's state; options may add WNOHANG.
static pid_t waitpid_once(pid_t pid, int *status, int options)
{
	pid_t rc = waitpid(pid, status, options | WUNTRACED | wcontinued);

	if (-1 == rc && EINVAL == errno && 0 != wcontinued)
	{
		wcontinued = 0;
		rc = waitpid(pid, status, options | WUNTRACED);
	}

	return rc;
}

static void log_child_change(const char *fn, int status)
{
	if (WIFEXITED(status))
		tarvik_log(LOGLEVEL_DEBUG, "%s() exited, status:%d", fn, WEXITSTATUS(status));
	else if (WIFSIGNALED(status))
		tarvik_log(LOGLEVEL_DEBUG, "%s() killed by signal %d", fn, WTERMSIG(status));
	else if (WIFSTOPPED(status))
		tarvik_log(LOGLEVEL_DEBUG, "%s() stopped by signal %d", fn, WSTOPSIG(status));
	else if (WIFCONTINUED(status))
		tarvik_log(LOGLEVEL_DEBUG, "%s() continued", fn);
}

static int child_ended(int status)
{
	return WIFEXITED(status) || WIFSIGNALED(status);
}

pid_t tvk_waitpid(pid_t pid, int *status)
{
	pid_t rc;
	int result;

	tarvik_log(LOGLEVEL_DEBUG, "In %s()", __func__);

	do
	{
		if (-1 == (rc = waitpid_once(pid, &result, 0)))
		{
			tarvik_log(LOGLEVEL_DEBUG, "%s() waitpid failure: %s", __func__, tvk_strerror(errno));
			return -1;
		}

		log_child_change(__func__, result);
	} while (!child_ended(result));

	if (NULL != status)
		*status = result;

	tarvik_log(LOGLEVEL_DEBUG, "End of %s():%d", __func__, (int)rc);

	return rc;
}

// The wait of tvk_execute: like tvk_waitpid, but it never outlives the
// deadline, and an interruption by anything but the alarm (a run-time control
// signal) is no reason to give up.  SUCCEED with the final status,
// TIMEOUT_ERROR, or FAIL with errno set.
static int execute_waitpid(pid_t pid, int pidfd, const deadline_t *deadline, int *status)
{
	const char *fn = "tvk_waitpid";
	pid_t rc;
	int result;

	tarvik_log(LOGLEVEL_DEBUG, "In %s()", fn);

	for (;;)
	{
		if (-1 == (rc = waitpid_once(pid, &result, WNOHANG)))
		{
			if (EINTR == errno)
			{
				if (SUCCEED == tvk_alarm_timed_out())
					return TIMEOUT_ERROR;

				continue;
			}

			int err = errno;

			tarvik_log(LOGLEVEL_DEBUG, "%s() waitpid failure: %s", fn, tvk_strerror(err));
			errno = err;
			return FAIL;
		}

		if (pid == rc)
		{
			log_child_change(fn, result);

			if (child_ended(result))
				break;
		}

		if (deadline_passed(deadline))
			return TIMEOUT_ERROR;

		wait_child_event(pidfd, deadline_left_ms(deadline));
	}

	*status = result;

	tarvik_log(LOGLEVEL_DEBUG, "End of %s():%d", fn, (int)rc);

	return SUCCEED;
}

// Waits at most ms for the child to end: SUCCEED once it has, FAIL when the
// time is up or there is nothing to wait for.  With reap 0 the child stays a
// zombie, so its id stays ours to signal.
static int execute_wait_end(pid_t pid, int pidfd, long long ms, int reap)
{
	deadline_t limit;
	siginfo_t info;

	deadline_start(&limit, ms);

	for (;;)
	{
		memset(&info, 0, sizeof(info));

		if (0 == waitid(P_PID, (id_t)pid, &info, WEXITED | WNOHANG | (0 != reap ? 0 : WNOWAIT)))
		{
			if (0 != info.si_pid)
				return SUCCEED;
		}
		else if (EINTR != errno)
			return FAIL;

		if (0 == deadline_left_ms(&limit))
			return FAIL;

		wait_child_event(pidfd, deadline_left_ms(&limit));
	}
}

// Ends the command's whole group and reaps the child.  The child is reaped
// only after SIGKILL went to the group: while it is an unreaped zombie its id
// cannot be handed to another process group.
static void execute_terminate(pid_t pid, int pidfd, const char *command)
{
	if (-1 == kill(-pid, SIGTERM))
		tarvik_log_printable(LOGLEVEL_ERROR, "failed to kill [%s]: %s", command, tvk_strerror(errno));

	execute_wait_end(pid, pidfd, EXECUTE_KILL_GRACE_MS, 0);

	// a command that ignores SIGTERM, or left a member behind in its group;
	// the child itself as well, as it may have moved into another group
	kill(-pid, SIGKILL);
	kill(pid, SIGKILL);

	// only a child stuck in the kernel outlives SIGKILL for long: rather leave
	// it unreaped than hold the process past its time-out
	execute_wait_end(pid, pidfd, EXECUTE_KILL_GRACE_MS, 1);
}

// Restores what a command should start with: no signal blocked by the agent,
// and a broken pipe ending it as usual.
static void child_reset_signals(void)
{
	sigset_t mask;

	signal(SIGPIPE, SIG_DFL);
	sigemptyset(&mask);
	sigprocmask(SIG_SETMASK, &mask, NULL);
}

// The child of tvk_popen: never returns.  A shell that cannot be executed
// is reported to the parent through status_fd, which the execution closes.
[[noreturn]] static void execute_child(const char *command, int fds[2], int status_fd)
{
	const char *fn = "tvk_popen";
	int stdout_orig, stderr_orig;

	close(fds[0]);

	if (-1 == setpgid(0, 0))
	{
		tarvik_log(LOGLEVEL_ERROR, "%s(): failed to create a process group: %s", fn, tvk_strerror(errno));
		_exit(EXIT_FAILURE);
	}

	child_reset_signals();

	tarvik_log(LOGLEVEL_DEBUG, "%s(): executing script", fn);

	if (-1 == (stdout_orig = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0)))
	{
		tarvik_log(LOGLEVEL_ERROR, "%s(): failed to duplicate stdout: %s", fn, tvk_strerror(errno));
		_exit(EXIT_FAILURE);
	}

	if (-1 == (stderr_orig = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0)))
	{
		tarvik_log(LOGLEVEL_ERROR, "%s(): failed to duplicate stderr: %s", fn, tvk_strerror(errno));
		_exit(EXIT_FAILURE);
	}

	dup2(fds[1], STDOUT_FILENO);
	dup2(fds[1], STDERR_FILENO);

	if (STDERR_FILENO < fds[1])
		close(fds[1]);

	execl("/bin/sh", "sh", "-c", command, (char *)NULL);

	int err = errno;

	dup2(stdout_orig, STDOUT_FILENO);
	dup2(stderr_orig, STDERR_FILENO);
	close(stdout_orig);
	close(stderr_orig);

	tarvik_log_printable(LOGLEVEL_WARNING, "execl() failed for [%s]: %s", command, tvk_strerror(err));

	// read by the parent only once this process has ended; should the write
	// fail, the parent sees an exit code as before
	ssize_t written = write(status_fd, &err, sizeof(err));

	(void)written;

	_exit(EXIT_FAILURE);
}

// Starts the child with its output pipe: the child's pid, the pipe's read end
// and the read end of the pipe that reports a failed execution, or -1 with
// the reason in error.
static pid_t execute_popen(int *fd, int *status_fd, const char *command, char *error, size_t max_error_len)
{
	const char *fn = "tvk_popen";
	int fds[2], status_fds[2];
	pid_t pid;

	tarvik_log_printable(LOGLEVEL_DEBUG, "In %s() command:'%s'", fn, command);

	if (-1 == pipe2(fds, O_CLOEXEC))
	{
		tvk_strlcpy(error, tvk_strerror(errno), max_error_len);
		return -1;
	}

	if (-1 == pipe2(status_fds, O_CLOEXEC))
	{
		int err = errno;

		close(fds[0]);
		close(fds[1]);
		tvk_strlcpy(error, tvk_strerror(err), max_error_len);
		return -1;
	}

	if (-1 == (pid = tvk_fork()))
	{
		int err = errno;

		close(fds[0]);
		close(fds[1]);
		close(status_fds[0]);
		close(status_fds[1]);
		tvk_strlcpy(error, tvk_strerror(err), max_error_len);
		return -1;
	}

	if (0 == pid)
	{
		close(status_fds[0]);
		execute_child(command, fds, status_fds[1]);
	}

	// the group must exist before the parent may signal it; whichever of the
	// two calls runs second fails harmlessly
	setpgid(pid, pid);

	close(fds[1]);
	close(status_fds[1]);

	tarvik_log(LOGLEVEL_DEBUG, "End of %s():%d", fn, fds[0]);

	*fd = fds[0];
	*status_fd = status_fds[0];

	return pid;
}

// After the child has ended: the error of its failed execution, or 0 when
// the shell started (the execution closed the pipe unwritten).
static int execute_exec_error(int status_fd)
{
	ssize_t n;
	int err;

	while (-1 == (n = read(status_fd, &err, sizeof(err))) && EINTR == errno)
		;

	return sizeof(err) == n ? err : 0;
}

// Reads the child's output until its end, the output limit or the deadline.
// SUCCEED (*exceeded set when the limit stopped the reading), TIMEOUT_ERROR,
// or FAIL with errno set.
static int execute_read(int fd, const deadline_t *deadline, char **buffer, size_t *buffer_alloc,
		size_t *buffer_offset, int *exceeded)
{
	char chunk[EXECUTE_READ_CHUNK];
	ssize_t n;

	*exceeded = 0;

	for (;;)
	{
		struct pollfd pfd = {fd, POLLIN, 0};
		int rc;

		if (deadline_passed(deadline))
			return TIMEOUT_ERROR;

		if (-1 == (rc = poll(&pfd, 1, deadline_left_ms(deadline))))
		{
			if (EINTR == errno)
				continue;

			return FAIL;
		}

		if (0 == rc)
			continue;

		if (-1 == (n = read(fd, chunk, sizeof(chunk) - 1)))
		{
			if (EINTR == errno || EAGAIN == errno)
				continue;

			return FAIL;
		}

		if (0 == n)
			return SUCCEED;

		if (TVK_EXECUTE_OUTPUT_MAX < *buffer_offset + (size_t)n)
		{
			*exceeded = 1;
			return SUCCEED;
		}

		// output is text: a chunk counts up to its first NUL byte
		chunk[n] = '\0';
		tvk_strcpy_alloc(buffer, buffer_alloc, buffer_offset, chunk);
	}
}

int tvk_execute(
		const char *command, char **output, char *error, size_t max_error_len, int timeout, unsigned char flag)
{
	size_t buffer_alloc = EXECUTE_BUFFER_INIT, buffer_offset = 0;
	char *buffer;
	int ret = FAIL, exceeded = 0, status = 0, fd = -1, status_fd = -1, exec_error;
	deadline_t deadline;
	pid_t pid;

	if (0 < max_error_len)
		*error = '\0';

	if (NULL != output)
		tvk_free(*output);

	buffer = (char *)tvk_malloc(NULL, buffer_alloc);
	*buffer = '\0';

	tvk_alarm_on(0 < timeout ? (unsigned int)timeout : 0);
	deadline_start(&deadline, 0 < timeout ? (long long)timeout * 1000 : 0);

	if (-1 != (pid = execute_popen(&fd, &status_fd, command, error, max_error_len)))
	{
		fd_guard pipe_fd = {fd}, status_pipe_fd = {status_fd};
		fd_guard pidfd = {pidfd_open_child(pid)};

		ret = execute_read(pipe_fd.fd, &deadline, &buffer, &buffer_alloc, &buffer_offset, &exceeded);

		if (SUCCEED == ret)
		{
			// past the output limit a command still writing gets a broken pipe instead of blocking
			pipe_fd.close_fd();
			ret = execute_waitpid(pid, pidfd.fd, &deadline, &status);
		}

		if (SUCCEED != ret)
		{
			if (FAIL == ret)
				tvk_snprintf(error, max_error_len, "tvk_waitpid() failed: %s", tvk_strerror(errno));

			pipe_fd.close_fd();

			execute_terminate(pid, pidfd.fd, command);
		}
		else if (0 != (exec_error = execute_exec_error(status_pipe_fd.fd)))
		{
			// the command never ran: no exit code to ignore
			tvk_snprintf(error, max_error_len, "execl() failed: %s", tvk_strerror(exec_error));
			ret = FAIL;
		}
		else if (0 != exceeded)
		{
			tarvik_log(LOGLEVEL_ERROR, "command output exceeded limit of %d KB",
					(TVK_EXECUTE_OUTPUT_MAX + 1) / TVK_KIBIBYTE);
			ret = FAIL;
		}
		else if (!WIFEXITED(status) || (TVK_EXIT_CODE_CHECKING_ENABLED == flag && 0 != WEXITSTATUS(status)))
		{
			ret = FAIL;

			if ('\0' != *buffer)
				tvk_strlcpy(error, buffer, max_error_len);
			else if (WIFEXITED(status))
				tvk_snprintf(error, max_error_len, "Process exited with code: %d.", WEXITSTATUS(status));
			else if (WIFSIGNALED(status))
				tvk_snprintf(error, max_error_len, "Process killed by signal: %d.", WTERMSIG(status));
			else
				tvk_strlcpy(error, "Process terminated unexpectedly.", max_error_len);
		}
	}

	tvk_alarm_off();

	if (TIMEOUT_ERROR == ret)
		tvk_strlcpy(error, "Timeout while executing a shell script.", max_error_len);

	if (0 < max_error_len && '\0' != *error)
		tarvik_log_printable(LOGLEVEL_WARNING, "Failed to execute command \"%s\": %s", command, error);

	if (SUCCEED != ret || NULL == output)
		tvk_free(buffer);

	if (NULL != output)
		*output = buffer;

	return ret;
}

int tvk_execute_nowait(const char *command)
{
	pid_t pid;

	if (-1 == (pid = tvk_fork()))
	{
		tarvik_log_printable(
				LOGLEVEL_WARNING, "first fork() failed for executing [%s]: %s", command, tvk_strerror(errno));
		return FAIL;
	}

	if (0 != pid)
	{
		while (-1 == waitpid(pid, NULL, 0) && EINTR == errno)
			;

		return SUCCEED;
	}

	// the first child only forks once more and leaves, so the command is
	// adopted by init and never becomes a zombie of the agent
	if (-1 == (pid = tvk_fork()))
	{
		tarvik_log_printable(
				LOGLEVEL_WARNING, "second fork() failed for executing [%s]: %s", command, tvk_strerror(errno));
		_exit(EXIT_SUCCESS);
	}

	if (0 != pid)
	{
		waitpid(pid, NULL, WNOHANG);
		_exit(EXIT_SUCCESS);
	}

	child_reset_signals();
	tvk_redirect_stdio(NULL);

	execl("/bin/sh", "sh", "-c", command, (char *)NULL);

	tarvik_log_printable(LOGLEVEL_WARNING, "execl() failed for [%s]: %s", command, tvk_strerror(errno));

	_exit(EXIT_SUCCESS);
}
