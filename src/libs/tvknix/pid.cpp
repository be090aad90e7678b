// The pid file: the main process's pid, write-locked while the daemon runs.
#include "common.h"
#include "daemon.h"
#include "log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

static FILE *fpid = NULL;
static int fdpid = -1;

static void whole_file_lock(struct flock *fl, short type)
{
	memset(fl, 0, sizeof(*fl));
	fl->l_type = type;
	fl->l_whence = SEEK_SET;
	fl->l_start = 0;
	fl->l_len = 0;
}

void (*pid_file_opened_hook)(void) = NULL;

// a stop that removed the file after our open leaves us holding a lock on a
// file nobody can find any more
static int names_file(const char *pidfile, int fd)
{
	struct stat st_fd, st_path;

	if (-1 == fstat(fd, &st_fd) || -1 == stat(pidfile, &st_path))
		return FAIL;

	return st_fd.st_dev == st_path.st_dev && st_fd.st_ino == st_path.st_ino ? SUCCEED : FAIL;
}

// The descriptor of the file that the path names when the lock is granted, or
// -1 after printing the reason.
static int open_locked(const char *pidfile)
{
	// a stop and a start that overlap replace the file once at most; going
	// round more often means others keep replacing it
	const int rounds = 5;

	for (int i = 0; i < rounds; i++)
	{
		int fd;
		struct stat st;
		struct flock fl;

		// no symbolic link is followed, and a FIFO must not block the start
		if (-1 == (fd = open(pidfile, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0644)))
		{
			tvk_error("cannot create PID file [%s]: %s", pidfile, tvk_strerror(errno));
			return -1;
		}

		if (-1 == fstat(fd, &st))
		{
			tvk_error("cannot create PID file [%s]: %s", pidfile, tvk_strerror(errno));
			close(fd);
			return -1;
		}

		if (!S_ISREG(st.st_mode))
		{
			tvk_error("cannot create PID file [%s]: %s", pidfile, "not a regular file");
			close(fd);
			return -1;
		}

		if (NULL != pid_file_opened_hook)
			pid_file_opened_hook();

		whole_file_lock(&fl, F_WRLCK);

		if (-1 == fcntl(fd, F_SETLK, &fl))
		{
			tvk_error("Is this process already running? Could not lock PID file [%s]: %s", pidfile,
					tvk_strerror(errno));
			close(fd);
			return -1;
		}

		if (SUCCEED == names_file(pidfile, fd))
			return fd;

		close(fd);
	}

	tvk_error("Is this process already running? Could not lock PID file [%s]: %s", pidfile, tvk_strerror(EAGAIN));

	return -1;
}

// The lock is taken before anything is truncated, so a second daemon started
// at the same time can neither run nor clobber the first one's pid.
int create_pid_file(const char *pidfile)
{
	int fd;

	if (-1 == (fd = open_locked(pidfile)))
		return FAIL;

	if (-1 == fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) || -1 == ftruncate(fd, 0) ||
			NULL == (fpid = fdopen(fd, "w")))
	{
		tvk_error("cannot create PID file [%s]: %s", pidfile, tvk_strerror(errno));
		close(fd);
		return FAIL;
	}

	fdpid = fd;

	if (0 > fprintf(fpid, "%d", (int)getpid()) || 0 != fflush(fpid))
	{
		tvk_error("cannot create PID file [%s]: %s", pidfile, tvk_strerror(errno));
		drop_pid_file(pidfile);
		return FAIL;
	}

	return SUCCEED;
}

int read_pid_file(const char *pidfile, pid_t *pid, char *error, size_t max_error_len)
{
	FILE *f;
	int fd, value;
	struct stat st;

	// non-blocking, so a FIFO planted in place of the file cannot hang us
	if (-1 == (fd = open(pidfile, O_RDONLY | O_NONBLOCK | O_CLOEXEC)))
	{
		tvk_snprintf(error, max_error_len, "cannot open PID file [%s]: %s", pidfile, tvk_strerror(errno));
		return FAIL;
	}

	if (0 != fstat(fd, &st) || !S_ISREG(st.st_mode) || NULL == (f = fdopen(fd, "r")))
	{
		tvk_snprintf(error, max_error_len, "cannot retrieve PID from file [%s]", pidfile);
		close(fd);
		return FAIL;
	}

	// 0 and negative values would signal a whole process group
	if (1 != fscanf(f, "%d", &value) || 0 >= value)
	{
		tvk_snprintf(error, max_error_len, "cannot retrieve PID from file [%s]", pidfile);
		fclose(f);
		return FAIL;
	}

	fclose(f);
	*pid = (pid_t)value;

	return SUCCEED;
}

// Removed while still locked: a daemon starting just now must not lose the
// file it has locked and written in between.  A path that names another file
// by now belongs to a daemon started after ours and is left alone.
void drop_pid_file(const char *pidfile)
{
	struct flock fl;

	if (-1 != fdpid && SUCCEED == names_file(pidfile, fdpid))
		unlink(pidfile);

	if (-1 != fdpid)
	{
		whole_file_lock(&fl, F_UNLCK);
		fcntl(fdpid, F_SETLK, &fl);
	}

	if (NULL != fpid)
	{
		fclose(fpid);
		fpid = NULL;
	}
	else if (-1 != fdpid)
		close(fdpid);

	fdpid = -1;
}
