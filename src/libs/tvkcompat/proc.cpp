// Processes over /proc: the psinfo and usage records of one process, and the
// zone the agent runs in.  The header lists where each field comes from.
#include "common.h"
#include "tvkcompat.h"

#include <fcntl.h>
#include <limits.h>
#include <time.h>
#include <unistd.h>

#include <string>

namespace
{

// the stat fields after the ")" that ends the short name, counted from 3
const int STAT_STATE = 3;
const int STAT_UTIME = 14;
const int STAT_STIME = 15;
const int STAT_STARTTIME = 22;
const int STAT_VSIZE = 23;
const int STAT_RSS = 24;

// what every psinfo read needs from the files of the whole system
struct system_values
{
	char btime_root[PATH_MAX]; // the root prefix btime was read for
	int btime_read;
	tvk_uint64_t btime;
	char memtotal_root[PATH_MAX];
	struct timespec memtotal_at; // monotonic
	int memtotal_read;
	tvk_uint64_t memtotal_kib;
};

system_values sysvals;

// Reads a whole small file into out: 0, or -1 with errno.
int read_file(const char *path, std::string *out, size_t limit)
{
	char buf[4096];
	int fd;
	ssize_t n;

	out->clear();

	if (-1 == (fd = open(path, O_RDONLY | O_CLOEXEC)))
		return -1;

	while (out->size() < limit)
	{
		if (-1 == (n = read(fd, buf, TVK_MIN(sizeof(buf), limit - out->size()))))
		{
			if (EINTR == errno)
				continue;

			int saved_errno = errno;

			close(fd);
			errno = saved_errno;

			return -1;
		}

		if (0 == n)
			break;

		out->append(buf, (size_t)n);
	}

	close(fd);

	return 0;
}

int read_proc_file(pid_t pid, const char *name, std::string *out, size_t limit)
{
	char path[PATH_MAX], rel[64];

	snprintf(rel, sizeof(rel), "/proc/%d/%s", (int)pid, name);
	lx_compat_path(path, sizeof(path), rel);

	return read_file(path, out, limit);
}

// The value after "<key>" at the start of a line of a /proc text file, as an
// unsigned decimal: 0, or -1 with errno.
int read_keyed_value(const char *file, const char *key, tvk_uint64_t *value)
{
	char path[PATH_MAX];
	std::string text;
	size_t len = strlen(key);

	lx_compat_path(path, sizeof(path), file);

	// /proc/stat lists an interrupt count per source: it can be long
	if (0 != read_file(path, &text, 16 * 1024 * 1024))
		return -1;

	for (size_t pos = 0; pos < text.size();)
	{
		size_t end = text.find('\n', pos);

		if (std::string::npos == end)
			end = text.size();

		if (0 == text.compare(pos, len, key))
		{
			const char *p = text.c_str() + pos + len;
			char *endp;

			while (' ' == *p || '\t' == *p)
				p++;

			errno = 0;
			*value = strtoull(p, &endp, 10);

			if (0 != errno || endp == p || '-' == *p)
				break;

			return 0;
		}

		pos = end + 1;
	}

	errno = EIO;

	return -1;
}

int boot_time(tvk_uint64_t *btime)
{
	if (0 == sysvals.btime_read || 0 != strcmp(sysvals.btime_root, lx_compat_root()))
	{
		if (0 != read_keyed_value("/proc/stat", "btime", &sysvals.btime))
			return -1;

		tvk_strlcpy(sysvals.btime_root, lx_compat_root(), sizeof(sysvals.btime_root));
		sysvals.btime_read = 1;
	}

	*btime = sysvals.btime;

	return 0;
}

int memory_total(tvk_uint64_t *kib)
{
	struct timespec now;

	clock_gettime(CLOCK_MONOTONIC, &now);

	if (0 == sysvals.memtotal_read || 0 != strcmp(sysvals.memtotal_root, lx_compat_root()) ||
			1 <= now.tv_sec - sysvals.memtotal_at.tv_sec)
	{
		if (0 != read_keyed_value("/proc/meminfo", "MemTotal:", &sysvals.memtotal_kib))
			return -1;

		tvk_strlcpy(sysvals.memtotal_root, lx_compat_root(), sizeof(sysvals.memtotal_root));
		sysvals.memtotal_at = now;
		sysvals.memtotal_read = 1;
	}

	*kib = sysvals.memtotal_kib;

	return 0;
}

long clock_ticks(void)
{
	long hz = sysconf(_SC_CLK_TCK);

	return 0 < hz ? hz : 100;
}

lx_timestruc_t ticks_to_timestruc(tvk_uint64_t ticks)
{
	long hz = clock_ticks();
	lx_timestruc_t ts;

	ts.tv_sec = (time_t)(ticks / (tvk_uint64_t)hz);
	ts.tv_nsec = (long)((ticks % (tvk_uint64_t)hz) * 1000000000 / (tvk_uint64_t)hz);

	return ts;
}

// /proc/<pid>/stat: the short name, and the fields after it from 3 to 24
// (fields[n] is field n); 0, or -1 with errno
struct stat_line
{
	std::string comm;
	std::string state;
	tvk_uint64_t fields[STAT_RSS + 1];
};

int read_stat(pid_t pid, stat_line *st)
{
	std::string text;
	size_t open_paren, close_paren;

	if (0 != read_proc_file(pid, "stat", &text, 64 * 1024))
		return -1;

	if (std::string::npos == (open_paren = text.find('(')) ||
			std::string::npos == (close_paren = text.rfind(')')) || close_paren < open_paren)
	{
		errno = EIO;
		return -1;
	}

	st->comm = text.substr(open_paren + 1, close_paren - open_paren - 1);

	const char *p = text.c_str() + close_paren + 1;

	memset(st->fields, 0, sizeof(st->fields));

	for (int field = STAT_STATE; field <= STAT_RSS; field++)
	{
		const char *start;

		while (' ' == *p)
			p++;

		for (start = p; '\0' != *p && ' ' != *p && '\n' != *p; p++)
			;

		if (start == p)
		{
			errno = EIO;
			return -1;
		}

		if (STAT_STATE == field)
		{
			st->state.assign(start, (size_t)(p - start));
			continue;
		}

		// rss and a few others are signed: a negative figure counts as 0
		st->fields[field] = '-' == *start ? 0 : strtoull(start, NULL, 10);
	}

	return 0;
}

char solaris_state(const std::string &state)
{
	switch (state.empty() ? '\0' : state[0])
	{
		case 'R':
			return 'R';
		case 'S':
		case 'D':
		case 'I':
			return 'S';
		case 'Z':
			return 'Z';
		case 'T':
		case 't':
			return 'T';
		default:
			return state.empty() ? '?' : state[0];
	}
}

// /proc/<pid>/status: the real user id of "Uid:" and the resident set of
// "VmRSS:" in KiB (none for a zombie or a kernel thread: 0)
int read_status(pid_t pid, uid_t *uid, tvk_uint64_t *rss_kib)
{
	std::string text;
	int uid_found = 0;

	if (0 != read_proc_file(pid, "status", &text, 64 * 1024))
		return -1;

	*rss_kib = 0;

	for (size_t pos = 0; pos < text.size();)
	{
		size_t end = text.find('\n', pos);
		const char *p = text.c_str() + pos;
		char *endp;

		if (std::string::npos == end)
			end = text.size();

		if (0 == text.compare(pos, 4, "Uid:"))
		{
			errno = 0;

			unsigned long long value = strtoull(p + 4, &endp, 10);

			if (0 != errno || endp == p + 4 || (uid_t)value != value)
				break;

			*uid = (uid_t)value;
			uid_found = 1;
		}
		else if (0 == text.compare(pos, 6, "VmRSS:"))
			*rss_kib = strtoull(p + 6, NULL, 10);

		pos = end + 1;
	}

	if (0 == uid_found)
	{
		errno = EIO;
		return -1;
	}

	return 0;
}

// /proc/<pid>/cmdline as the kernel's argument text of at most 79 bytes
void read_psargs(pid_t pid, char *psargs)
{
	std::string text;

	psargs[0] = '\0';

	if (0 != read_proc_file(pid, "cmdline", &text, LX_PRARGSZ - 1))
		return;

	while (!text.empty() && '\0' == text.back())
		text.pop_back();

	for (char &c : text)
	{
		if ('\0' == c)
			c = ' ';
	}

	tvk_strlcpy(psargs, text.c_str(), LX_PRARGSZ);
}

} // namespace

int lx_psinfo_read(pid_t pid, lx_psinfo_t *psinfo)
{
	return lx_psinfo_read_parts(pid, LX_PSINFO_STATUS | LX_PSINFO_PSARGS, psinfo);
}

int lx_psinfo_read_parts(pid_t pid, unsigned int parts, lx_psinfo_t *psinfo)
{
	stat_line st;
	tvk_uint64_t btime, memtotal_kib = 0, rss_kib = 0;

	memset(psinfo, 0, sizeof(*psinfo));

	if (0 != read_stat(pid, &st) || 0 != boot_time(&btime))
		return -1;

	// status is the costliest file of a process: a scan that needs neither
	// the user nor the resident set leaves it alone
	if (0 != (parts & LX_PSINFO_STATUS) &&
			(0 != read_status(pid, &psinfo->pr_uid, &rss_kib) || 0 != memory_total(&memtotal_kib)))
	{
		return -1;
	}

	psinfo->pr_pid = pid;
	tvk_strlcpy(psinfo->pr_fname, st.comm.c_str(), sizeof(psinfo->pr_fname));

	if (0 != (parts & LX_PSINFO_PSARGS))
		read_psargs(pid, psinfo->pr_psargs);

	psinfo->pr_size = (size_t)(st.fields[STAT_VSIZE] / 1024);
	psinfo->pr_rssize = (size_t)rss_kib;

	if (0 != memtotal_kib)
		psinfo->pr_pctmem = (unsigned short)TVK_MIN(0x8000, rss_kib * 0x8000 / memtotal_kib);

	lx_timestruc_t since_boot = ticks_to_timestruc(st.fields[STAT_STARTTIME]);

	psinfo->pr_start.tv_sec = (time_t)btime + since_boot.tv_sec;
	psinfo->pr_start.tv_nsec = since_boot.tv_nsec;
	psinfo->pr_sname = solaris_state(st.state);
	psinfo->pr_zoneid = LX_GLOBAL_ZONEID;

	return 0;
}

int lx_usage_read(pid_t pid, lx_prusage_t *usage)
{
	stat_line st;

	memset(usage, 0, sizeof(*usage));

	if (0 != read_stat(pid, &st))
		return -1;

	usage->pr_utime = ticks_to_timestruc(st.fields[STAT_UTIME]);
	usage->pr_stime = ticks_to_timestruc(st.fields[STAT_STIME]);

	return 0;
}
