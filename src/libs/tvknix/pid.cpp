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

// The lock is taken before anything is truncated, so a second daemon started
// at the same time can neither run nor clobber the first one's pid.
int create_pid_file(const char *pidfile)
{
	int fd;
	struct stat st;
	struct flock fl;

	// no symbolic link is followed, and a FIFO must not block the start
	if (-1 == (fd = open(pidfile, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0644)))
	{
		tvk_error("cannot create PID file [%s]: %s", pidfile, tvk_strerror(errno));
		return FAIL;
	}

	if (-1 == fstat(fd, &st))
	{
		tvk_error("cannot create PID file [%s]: %s", pidfile, tvk_strerror(errno));
		close(fd);
		return FAIL;
	}

	if (!S_ISREG(st.st_mode))
	{
		tvk_error("cannot create PID file [%s]: %s", pidfile, "not a regular file");
		close(fd);
		return FAIL;
	}

	whole_file_lock(&fl, F_WRLCK);

	if (-1 == fcntl(fd, F_SETLK, &fl))
	{
		tvk_error(
				"Is this process already running? Could not lock PID file [%s]: %s", pidfile, tvk_strerror(errno));
		close(fd);
		return FAIL;
	}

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
// file it has locked and written in between.
void drop_pid_file(const char *pidfile)
{
	struct flock fl;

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
