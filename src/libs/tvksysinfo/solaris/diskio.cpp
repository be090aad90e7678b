// Disk I/O items: the bytes and operations read and written of one disk or
// of all whole disks, from the I/O records of the kernel statistics.
#include "common.h"
#include "log.h"
#include "sysinfo_platform.h"

// the counters of one disk or of all disks
typedef struct
{
	tvk_uint64_t nread; // bytes read
	tvk_uint64_t nwritten; // bytes written
	tvk_uint64_t reads; // read operations
	tvk_uint64_t writes; // write operations
} tvk_disk_kstat_t;

// one row of a disk item's mode table, ended by a row whose mode is null
typedef struct
{
	const char *mode;
	int (*function)(const char *devname, AGENT_RESULT *result);
} MODE_FUNCTION;

// The counters of the I/O record called name, or (empty name) their sums
// over every whole disk; SYSINFO_SUCCEED, or SYSINFO_FAIL with a heap text in
// error.
static int get_kstat_io(const char *name, tvk_disk_kstat_t *counters, char **error)
{
	lx_kstat_ctl_t *kc;
	lx_kstat_t *ksp;
	lx_kstat_io_t io;
	int ret = SYSINFO_FAIL;

	if (NULL == (kc = lx_kstat_open()))
	{
		*error = tvk_dsprintf(NULL, "Cannot open kernel statistics facility: %s", tvk_strerror(errno));
		return SYSINFO_FAIL;
	}

	if ('\0' != *name)
	{
		// the disks' records first: a lookup over every module would read
		// the interfaces too; the second one tells a record of another type
		if (NULL == (ksp = lx_kstat_lookup(kc, "block", -1, name)) &&
				NULL == (ksp = lx_kstat_lookup(kc, NULL, -1, name)))
			*error = tvk_dsprintf(NULL, "Cannot look up in kernel statistics facility: %s", tvk_strerror(errno));
		else if (LX_KSTAT_TYPE_IO != ksp->ks_type)
			*error = tvk_strdup(NULL, "Information looked up in kernel statistics facility is of the wrong type.");
		else if (-1 == lx_kstat_read(kc, ksp, &io))
			*error = tvk_dsprintf(NULL, "Cannot read from kernel statistics facility: %s", tvk_strerror(errno));
		else
		{
			counters->nread = io.nread;
			counters->nwritten = io.nwritten;
			counters->reads = io.reads;
			counters->writes = io.writes;
			ret = SYSINFO_SUCCEED;
		}

		goto out;
	}

	memset(counters, 0, sizeof(*counters));

	for (ksp = kc->kc_chain; NULL != ksp; ksp = ksp->ks_next)
	{
		// whole disks only: a partition or a device stacked on disks would
		// count the same operations twice
		if (LX_KSTAT_TYPE_IO != ksp->ks_type || 0 != strcmp("disk", ksp->ks_class))
			continue;

		if (-1 == lx_kstat_read(kc, ksp, &io))
		{
			*error = tvk_dsprintf(NULL, "Cannot read from kernel statistics facility: %s", tvk_strerror(errno));
			goto out;
		}

		counters->nread += io.nread;
		counters->nwritten += io.nwritten;
		counters->reads += io.reads;
		counters->writes += io.writes;
	}

	ret = SYSINFO_SUCCEED;
out:
	lx_kstat_close(kc);

	return ret;
}

// one counter of the disk as the item's value
static int disk_counter(const char *devname, AGENT_RESULT *result, tvk_uint64_t tvk_disk_kstat_t::*counter)
{
	tvk_disk_kstat_t kstats;
	char *error = NULL;

	if (SYSINFO_SUCCEED != get_kstat_io(devname, &kstats, &error))
	{
		SET_MSG_RESULT(result, error);
		return SYSINFO_FAIL;
	}

	SET_UI64_RESULT(result, kstats.*counter);

	return SYSINFO_SUCCEED;
}

static int VFS_DEV_READ_BYTES(const char *devname, AGENT_RESULT *result)
{
	return disk_counter(devname, result, &tvk_disk_kstat_t::nread);
}

static int VFS_DEV_READ_OPERATIONS(const char *devname, AGENT_RESULT *result)
{
	return disk_counter(devname, result, &tvk_disk_kstat_t::reads);
}

static int VFS_DEV_WRITE_BYTES(const char *devname, AGENT_RESULT *result)
{
	return disk_counter(devname, result, &tvk_disk_kstat_t::nwritten);
}

static int VFS_DEV_WRITE_OPERATIONS(const char *devname, AGENT_RESULT *result)
{
	return disk_counter(devname, result, &tvk_disk_kstat_t::writes);
}

static int process_mode_function(AGENT_REQUEST *request, AGENT_RESULT *result, const MODE_FUNCTION *fl)
{
	const char *devname, *mode;

	if (2 < request->nparam)
		return tvk_fail_too_many_params(result);

	devname = get_rparam(request, 0);

	if (NULL == devname || 0 == strcmp("all", devname))
		devname = "";

	mode = get_rparam(request, 1);

	if (tvk_param_empty(mode))
		mode = "bytes";

	for (; NULL != fl->mode; fl++)
	{
		if (0 == strcmp(fl->mode, mode))
			return fl->function(devname, result);
	}

	return tvk_fail_invalid_param(result, 2);
}

int VFS_DEV_READ(AGENT_REQUEST *request, AGENT_RESULT *result)
{
	static const MODE_FUNCTION fl[] = {
			{"bytes", VFS_DEV_READ_BYTES}, {"operations", VFS_DEV_READ_OPERATIONS}, {NULL, NULL}};

	return process_mode_function(request, result, fl);
}

int VFS_DEV_WRITE(AGENT_REQUEST *request, AGENT_RESULT *result)
{
	static const MODE_FUNCTION fl[] = {
			{"bytes", VFS_DEV_WRITE_BYTES}, {"operations", VFS_DEV_WRITE_OPERATIONS}, {NULL, NULL}};

	return process_mode_function(request, result, fl);
}
