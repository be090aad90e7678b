// Process items (proc.num, proc.mem, proc.cpu.util) and the process
// snapshots of /proc the collector takes for proc.cpu.util.
#include "common.h"
#include "log.h"
#include "procstat.h"
#include "sysinfo.h"
#include "tvkcompat.h"
#include "tvkkey.h"
#include "tvkregexp.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#define PROC_PATH_LEN 2048

void tvk_sysinfo_proc_clear(tvk_sysinfo_proc_t *proc)
{
	tvk_free(proc->name);
	tvk_free(proc->name_arg0);
	tvk_free(proc->cmdline);
}

void tvk_sysinfo_proc_free(tvk_sysinfo_proc_t *proc)
{
	tvk_sysinfo_proc_clear(proc);
	tvk_free(proc);
}

static DIR *proc_opendir(void)
{
	char path[PROC_PATH_LEN];

	lx_compat_path(path, sizeof(path), "/proc");

	return opendir(path);
}

// Reads the whole cmdline file into a heap buffer: SUCCEED with its length,
// FAIL after a read error (nothing is kept then).
static int get_cmdline(int fd, char **line, size_t *line_offset)
{
	size_t line_alloc = 1024;
	ssize_t n;

	*line_offset = 0;
	*line = (char *)tvk_malloc(NULL, line_alloc + 2);

	for (;;)
	{
		if (-1 == (n = read(fd, *line + *line_offset, line_alloc - *line_offset)))
		{
			if (EINTR == errno)
				continue;

			tvk_free(*line);
			return FAIL;
		}

		if (0 == n)
			break;

		if ((*line_offset += (size_t)n) == line_alloc)
		{
			line_alloc *= 2;
			*line = (char *)tvk_realloc(*line, line_alloc + 2);
		}
	}

	// the arguments end in two NULs, whatever the file's own end
	if (0 == *line_offset || '\0' != (*line)[*line_offset - 1])
		(*line)[(*line_offset)++] = '\0';

	if (1 == *line_offset || '\0' != (*line)[*line_offset - 2])
		(*line)[(*line_offset)++] = '\0';

	return SUCCEED;
}

// The process's record with what flags (PROC_INFO_FLAG_*) ask for, and its
// psinfo with the parts (LX_PSINFO_*) besides: a part nobody uses is a
// file of every process read for nothing.
static int proc_get_process_info(const char *pid_text, unsigned int flags, unsigned int parts,
		tvk_sysinfo_proc_t *proc, lx_psinfo_t *psinfo)
{
	lx_psinfo_t psinfo_local;
	uint32_t pid;

	memset(proc, 0, sizeof(*proc));

	// this also skips "." and ".."
	if (SUCCEED != is_uint_n_range(pid_text, ~(size_t)0, &pid, sizeof(pid), 0, 0xFFFFFFFF) || INT32_MAX < pid)
		return FAIL;

	if (NULL == psinfo)
		psinfo = &psinfo_local;

	if (0 != (flags & PROC_INFO_FLAG_USER))
		parts |= LX_PSINFO_STATUS;

	// never pr_psargs: a filter that needs the command line has it read in
	// full below, and the 79 bytes would read the file twice
	if (0 != lx_psinfo_read_parts((pid_t)pid, parts, psinfo))
		return FAIL;

	proc->pid = (pid_t)pid;
	proc->zoneid = psinfo->pr_zoneid;

	if (0 != (flags & PROC_INFO_FLAG_USER))
		proc->uid = psinfo->pr_uid;

	if (0 != (flags & PROC_INFO_FLAG_NAME))
		proc->name = tvk_strdup(NULL, psinfo->pr_fname);

	if (0 == (flags & PROC_INFO_FLAG_CMDLINE))
		return SUCCEED;

	char path[PROC_PATH_LEN], rel[64];
	int fd;

	snprintf(rel, sizeof(rel), "/proc/%s/cmdline", pid_text);
	lx_compat_path(path, sizeof(path), rel);

	if (-1 != (fd = open(path, O_RDONLY | O_CLOEXEC)))
	{
		char *line;
		size_t line_len;

		if (SUCCEED == get_cmdline(fd, &line, &line_len))
		{
			if (0 != (flags & PROC_INFO_FLAG_NAME))
			{
				const char *arg0 = strrchr(line, '/');

				proc->name_arg0 = tvk_strdup(NULL, NULL != arg0 ? arg0 + 1 : line);
			}

			for (size_t i = 0; i < line_len - 2; i++)
			{
				if ('\0' == line[i])
					line[i] = ' ';
			}

			proc->cmdline = tvk_strdup(NULL, line);
			tvk_free(line);
		}

		close(fd);
	}

	if (NULL == proc->cmdline)
		proc->cmdline = tvk_strdup(NULL, psinfo->pr_psargs);

	return SUCCEED;
}

static int proc_match_zone(const tvk_sysinfo_proc_t *proc, tvk_uint64_t flags, lx_zoneid_t zoneid)
{
	return 0 != (flags & PROCSTAT_FLAG_ZONE_ALL) || proc->zoneid == zoneid ? SUCCEED : FAIL;
}

static int proc_match_props(
		const tvk_sysinfo_proc_t *proc, const struct passwd *usrinfo, const char *procname, const char *cmdline)
{
	if (NULL != usrinfo && usrinfo->pw_uid != proc->uid)
		return FAIL;

	if (NULL != procname)
	{
		if (NULL != proc->name && 0 == strcmp(proc->name, procname))
			;
		else if (NULL != proc->name_arg0 && 0 == strcmp(proc->name_arg0, procname))
			;
		else
			return FAIL;
	}

	if (NULL != cmdline && (NULL == proc->cmdline || NULL == tvk_regexp_match(proc->cmdline, cmdline, NULL)))
		return FAIL;

	return SUCCEED;
}

// ---- the filters the three items share ----

typedef struct
{
	const char *procname;
	const char *cmdline;
	struct passwd *usrinfo;
	int invalid_user; // the user does not exist: nothing can match
	unsigned int flags; // PROC_INFO_FLAG_* the filters need
	unsigned int parts; // LX_PSINFO_* the item needs of the psinfo
} proc_filter_t;

static const char *param_or_null(AGENT_REQUEST *request, int num)
{
	const char *param = get_rparam(request, num);

	return tvk_param_empty(param) ? NULL : param;
}

// The name filter (parameter 1) and the user (parameter 2): SYSINFO_SUCCEED,
// or SYSINFO_FAIL with the message when the user database cannot be read.
static int proc_filter_name_user(AGENT_REQUEST *request, AGENT_RESULT *result, proc_filter_t *filter)
{
	const char *username;

	memset(filter, 0, sizeof(*filter));

	if (NULL != (filter->procname = param_or_null(request, 0)))
		filter->flags |= PROC_INFO_FLAG_NAME;

	if (NULL == (username = param_or_null(request, 1)))
		return SYSINFO_SUCCEED;

	errno = 0;

	if (NULL == (filter->usrinfo = getpwnam(username)))
	{
		// the NSS modules tell a missing user apart from a failed lookup in
		// these ways, depending on the module
		if (0 != errno && ENOENT != errno && ESRCH != errno && EBADF != errno && EPERM != errno)
			return tvk_fail_msg(result, "Cannot obtain user information: %s", tvk_strerror(errno));

		filter->invalid_user = 1;
	}

	filter->flags |= PROC_INFO_FLAG_USER;

	return SYSINFO_SUCCEED;
}

// The command-line filter (parameter 4): a pattern that does not compile
// would silently match nothing.
static int proc_filter_cmdline(AGENT_REQUEST *request, AGENT_RESULT *result, proc_filter_t *filter)
{
	const char *error = NULL;

	if (NULL == (filter->cmdline = param_or_null(request, 3)))
		return SYSINFO_SUCCEED;

	if (SUCCEED != regexp_compile(filter->cmdline, PCRE_MULTILINE, NULL, &error))
		return tvk_fail_invalid_param(result, 4);

	filter->flags |= PROC_INFO_FLAG_CMDLINE;

	return SYSINFO_SUCCEED;
}

// the zone scope: empty or "current" the agent's zone, "all" every zone
static int proc_zone_flags(const char *param, tvk_uint64_t *zone_flags)
{
	if (tvk_param_empty(param) || 0 == strcmp(param, "current"))
		*zone_flags = 0;
	else if (0 == strcmp(param, "all"))
		*zone_flags = PROCSTAT_FLAG_ZONE_ALL;
	else
		return FAIL;

	return SUCCEED;
}

// Calls visit (process, its psinfo) for every process of /proc that passes
// the filters: SYSINFO_SUCCEED, or SYSINFO_FAIL with the message when /proc
// cannot be opened.  For a user that does not exist /proc is not read.
template <typename F> static int proc_scan(const proc_filter_t *filter, AGENT_RESULT *result, F visit)
{
	DIR *dir;
	struct dirent *entry;

	if (0 != filter->invalid_user)
		return SYSINFO_SUCCEED;

	if (NULL == (dir = proc_opendir()))
		return tvk_fail_msg(result, "Cannot open /proc: %s", tvk_strerror(errno));

	while (NULL != (entry = readdir(dir)))
	{
		tvk_sysinfo_proc_t proc;
		lx_psinfo_t psinfo;

		if (SUCCEED != proc_get_process_info(entry->d_name, filter->flags, filter->parts, &proc, &psinfo))
			continue;

		if (SUCCEED == proc_match_props(&proc, filter->usrinfo, filter->procname, filter->cmdline))
			visit(&proc, &psinfo);

		tvk_sysinfo_proc_clear(&proc);
	}

	closedir(dir);

	return SYSINFO_SUCCEED;
}

// ---- proc.num ----

// the state letters proc.num's third parameter selects ("all": none)
static const char *proc_num_states(const char *state)
{
	if (tvk_param_empty(state) || 0 == strcmp(state, "all"))
		return "";

	if (0 == strcmp(state, "run"))
		return "RO"; // runnable, and on a processor
	if (0 == strcmp(state, "sleep"))
		return "S";
	if (0 == strcmp(state, "zomb"))
		return "Z";

	return NULL;
}

int PROC_NUM(AGENT_REQUEST *request, AGENT_RESULT *result)
{
	proc_filter_t filter;
	const char *states;
	tvk_uint64_t zone_flags, count = 0;
	lx_zoneid_t zoneid = lx_getzoneid();

	if (5 < request->nparam)
		return tvk_fail_too_many_params(result);

	if (SYSINFO_SUCCEED != proc_filter_name_user(request, result, &filter))
		return SYSINFO_FAIL;

	if (NULL == (states = proc_num_states(get_rparam(request, 2))))
		return tvk_fail_invalid_param(result, 3);

	if (SYSINFO_SUCCEED != proc_filter_cmdline(request, result, &filter))
		return SYSINFO_FAIL;

	if (SUCCEED != proc_zone_flags(get_rparam(request, 4), &zone_flags))
		return tvk_fail_invalid_param(result, 5);

	if (SYSINFO_SUCCEED !=
			proc_scan(&filter, result, [&](const tvk_sysinfo_proc_t *proc, const lx_psinfo_t *psinfo) {
				if (SUCCEED == proc_match_zone(proc, zone_flags, zoneid) &&
						('\0' == *states || NULL != strchr(states, psinfo->pr_sname)))
				{
					count++;
				}
			}))
	{
		return SYSINFO_FAIL;
	}

	SET_UI64_RESULT(result, count);

	return SYSINFO_SUCCEED;
}

// ---- proc.mem ----

#define DO_SUM 0
#define DO_MAX 1
#define DO_MIN 2
#define DO_AVG 3

#define MEM_VSIZE 0
#define MEM_RSS 1
#define MEM_PMEM 2

// the first process sets the aggregate, each further one adds to it or
// replaces it
template <typename T> static void proc_mem_aggregate(T *aggregate, T value, int do_task, tvk_uint64_t count)
{
	if (1 == count)
		*aggregate = value;
	else if (DO_MAX == do_task)
		*aggregate = TVK_MAX(*aggregate, value);
	else if (DO_MIN == do_task)
		*aggregate = TVK_MIN(*aggregate, value);
	else
		*aggregate += value;
}

int PROC_MEM(AGENT_REQUEST *request, AGENT_RESULT *result)
{
	proc_filter_t filter;
	const char *param;
	int do_task, mem_type;
	tvk_uint64_t mem = 0, count = 0;
	double pmem = 0.0;

	if (5 < request->nparam)
		return tvk_fail_too_many_params(result);

	if (SYSINFO_SUCCEED != proc_filter_name_user(request, result, &filter))
		return SYSINFO_FAIL;

	param = get_rparam(request, 2);

	if (tvk_param_empty(param) || 0 == strcmp(param, "sum"))
		do_task = DO_SUM;
	else if (0 == strcmp(param, "avg"))
		do_task = DO_AVG;
	else if (0 == strcmp(param, "max"))
		do_task = DO_MAX;
	else if (0 == strcmp(param, "min"))
		do_task = DO_MIN;
	else
		return tvk_fail_invalid_param(result, 3);

	if (SYSINFO_SUCCEED != proc_filter_cmdline(request, result, &filter))
		return SYSINFO_FAIL;

	param = get_rparam(request, 4);

	if (tvk_param_empty(param) || 0 == strcmp(param, "vsize"))
		mem_type = MEM_VSIZE;
	else if (0 == strcmp(param, "rss"))
		mem_type = MEM_RSS;
	else if (0 == strcmp(param, "pmem"))
		mem_type = MEM_PMEM;
	else
		return tvk_fail_invalid_param(result, 5);

	// the resident set comes from status; the virtual size from stat
	if (MEM_VSIZE != mem_type)
		filter.parts |= LX_PSINFO_STATUS;

	if (SYSINFO_SUCCEED != proc_scan(&filter, result, [&](const tvk_sysinfo_proc_t *, const lx_psinfo_t *psinfo) {
			count++;

			if (MEM_PMEM == mem_type)
				proc_mem_aggregate(&pmem, (double)psinfo->pr_pctmem * 100.0 / 32768.0, do_task, count);
			else if (MEM_VSIZE == mem_type)
				proc_mem_aggregate(&mem, (tvk_uint64_t)psinfo->pr_size * 1024, do_task, count);
			else
				proc_mem_aggregate(&mem, (tvk_uint64_t)psinfo->pr_rssize * 1024, do_task, count);
		}))
	{
		return SYSINFO_FAIL;
	}

	if (MEM_PMEM == mem_type)
	{
		if (DO_AVG == do_task)
			SET_DBL_RESULT(result, 0 == count ? 0.0 : pmem / (double)count);
		else
			SET_DBL_RESULT(result, pmem);
	}
	else
	{
		if (DO_AVG == do_task)
			SET_DBL_RESULT(result, 0 == count ? 0.0 : (double)mem / (double)count);
		else
			SET_UI64_RESULT(result, mem);
	}

	return SYSINFO_SUCCEED;
}

// ---- proc.cpu.util ----

int PROC_CPU_UTIL(AGENT_REQUEST *request, AGENT_RESULT *result)
{
	proc_filter_t filter;
	const char *procname, *username, *param;
	char *errmsg = NULL;
	int period, type;
	tvk_uint64_t zone_flags;
	tvk_timespec_t deadline, now;
	double value;

	if (6 < request->nparam)
		return tvk_fail_too_many_params(result);

	procname = param_or_null(request, 0);
	username = param_or_null(request, 1);

	param = get_rparam(request, 2);

	if (tvk_param_empty(param) || 0 == strcmp(param, "total"))
		type = PROCSTAT_TYPE_TOTAL;
	else if (0 == strcmp(param, "user"))
		type = PROCSTAT_TYPE_USER;
	else if (0 == strcmp(param, "system"))
		type = PROCSTAT_TYPE_SYSTEM;
	else
		return tvk_fail_invalid_param(result, 3);

	memset(&filter, 0, sizeof(filter));

	if (SYSINFO_SUCCEED != proc_filter_cmdline(request, result, &filter))
		return SYSINFO_FAIL;

	param = get_rparam(request, 4);

	if (tvk_param_empty(param) || 0 == strcmp(param, "avg1"))
		period = 60;
	else if (0 == strcmp(param, "avg5"))
		period = 300;
	else if (0 == strcmp(param, "avg15"))
		period = 900;
	else
		return tvk_fail_invalid_param(result, 5);

	if (SUCCEED != proc_zone_flags(get_rparam(request, 5), &zone_flags))
		return tvk_fail_invalid_param(result, 6);

	if (SUCCEED != tvk_procstat_collector_started())
		return tvk_fail_msg(result, "Collector is not started.");

	tvk_timespec(&deadline);
	deadline.sec += CONFIG_TIMEOUT;

	while (SUCCEED !=
			tvk_procstat_get_util(procname, username, filter.cmdline, zone_flags, period, type, &value, &errmsg))
	{
		// the query is new or the collector has not sampled it twice yet
		if (NULL != errmsg)
		{
			SET_MSG_RESULT(result, errmsg);
			return SYSINFO_FAIL;
		}

		tvk_timespec(&now);

		if (now.sec > deadline.sec || (now.sec == deadline.sec && now.ns > deadline.ns))
			return tvk_fail_msg(result, "Timeout while waiting for collector data.");

		sleep(1);
	}

	SET_DBL_RESULT(result, value);

	return SYSINFO_SUCCEED;
}

// ---- snapshots for the collector ----

int tvk_proc_get_processes(tvk_vector_ptr_t *processes, unsigned int flags)
{
	DIR *dir;
	struct dirent *entry;
	tvk_sysinfo_proc_t *proc = NULL;
	int ret = FAIL;

	tarvik_log(LOGLEVEL_TRACE, "In %s()", __func__);

	if (NULL == (dir = proc_opendir()))
		goto out;

	while (NULL != (entry = readdir(dir)))
	{
		// a record that could not be filled serves the next entry
		if (NULL == proc)
			proc = (tvk_sysinfo_proc_t *)tvk_malloc(NULL, sizeof(tvk_sysinfo_proc_t));

		if (SUCCEED == proc_get_process_info(entry->d_name, flags, 0, proc, NULL))
		{
			tvk_vector_ptr_append(processes, proc);
			proc = NULL;
		}
	}

	closedir(dir);
	tvk_free(proc);

	ret = SUCCEED;
out:
	tarvik_log(LOGLEVEL_TRACE, "End of %s(): %s", __func__, tvk_result_string(ret));

	return ret;
}

static void proc_free_record(void *proc)
{
	tvk_sysinfo_proc_free(static_cast<tvk_sysinfo_proc_t *>(proc));
}

void tvk_proc_free_processes(tvk_vector_ptr_t *processes)
{
	tvk_vector_ptr_clear_ext(processes, proc_free_record);
}

void tvk_proc_get_matching_pids(const tvk_vector_ptr_t *processes, const char *procname, const char *username,
		const char *cmdline, tvk_uint64_t flags, tvk_vector_uint64_t *pids)
{
	struct passwd *usrinfo = NULL;
	lx_zoneid_t zoneid;

	tarvik_log(LOGLEVEL_TRACE, "In %s() procname:%s username:%s cmdline:%s zone:%d", __func__,
			TVK_NULL2EMPTY_STR(procname), TVK_NULL2EMPTY_STR(username), TVK_NULL2EMPTY_STR(cmdline),
			(int)(flags & PROCSTAT_FLAG_ZONE_ALL));

	if (NULL != username && NULL == (usrinfo = getpwnam(username)))
		goto out;

	zoneid = lx_getzoneid();

	for (int i = 0; i < processes->values_num; i++)
	{
		const tvk_sysinfo_proc_t *proc = static_cast<const tvk_sysinfo_proc_t *>(processes->values[i]);

		if (SUCCEED != proc_match_props(proc, usrinfo, procname, cmdline))
			continue;

		if (SUCCEED != proc_match_zone(proc, flags, zoneid))
			continue;

		tvk_vector_uint64_append(pids, (tvk_uint64_t)proc->pid);
	}
out:
	tarvik_log(LOGLEVEL_TRACE, "End of %s()", __func__);
}

// clock ticks of a CPU time, in integers: a double would lose ticks of a
// long-running process
static tvk_uint64_t timestruc_to_ticks(const lx_timestruc_t *ts, tvk_uint64_t hz)
{
	return (tvk_uint64_t)ts->tv_sec * hz + (tvk_uint64_t)ts->tv_nsec * hz / 1000000000;
}

static void proc_read_cpu_util(tvk_procstat_util_t *procutil)
{
	lx_psinfo_t psinfo;
	lx_prusage_t usage;
	long hz = sysconf(_SC_CLK_TCK);

	// the start time alone, which stat gives
	if (0 != lx_psinfo_read_parts(procutil->pid, 0, &psinfo))
	{
		procutil->error = -errno;
		return;
	}

	procutil->starttime = (tvk_uint64_t)psinfo.pr_start.tv_sec;

	if (0 != lx_usage_read(procutil->pid, &usage))
	{
		procutil->error = -errno;
		return;
	}

	procutil->utime = timestruc_to_ticks(&usage.pr_utime, (tvk_uint64_t)hz);
	procutil->stime = timestruc_to_ticks(&usage.pr_stime, (tvk_uint64_t)hz);
	procutil->error = 0;
}

void tvk_proc_get_process_stats(tvk_procstat_util_t *procs, int procs_num)
{
	tarvik_log(LOGLEVEL_TRACE, "In %s() procs_num:%d", __func__, procs_num);

	for (int i = 0; i < procs_num; i++)
		proc_read_cpu_util(&procs[i]);

	tarvik_log(LOGLEVEL_TRACE, "End of %s()", __func__);
}
