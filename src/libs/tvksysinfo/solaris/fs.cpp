// File-system items: space and inodes of a mounted file system, the list of
// mounted file systems with their figures, and their discovery.  The figures
// come from statvfs, which can hang on a dead network file system, so the
// items that call it run in the timed child of the item runner.
#include "common.h"
#include "log.h"
#include "sysinfo_platform.h"
#include "tvkalgo.h"
#include "tvkjson.h"

#include <sys/statvfs.h>

#define TVK_MPOINT_LEN 2048

// one set of space or inode figures
typedef struct
{
	tvk_uint64_t total;
	tvk_uint64_t not_used;
	tvk_uint64_t used;
	double pfree;
	double pused;
} tvk_fs_metrics_t;

// a mounted file system; the mount point comes first, so a record compares
// as its mount point
typedef struct
{
	char fsname[TVK_MPOINT_LEN];
	char fstype[TVK_MPOINT_LEN];
	tvk_fs_metrics_t bytes;
	tvk_fs_metrics_t inodes;
} tvk_mpoint_t;

static void tvk_mpoints_free(tvk_mpoint_t *mpoint)
{
	tvk_free(mpoint);
}

static int get_fs_size_stat(const char *fs, tvk_uint64_t *total, tvk_uint64_t *free_bytes, tvk_uint64_t *used,
		double *pfree, double *pused, char **error)
{
	struct statvfs s;

	if (0 != statvfs(fs, &s))
	{
		*error = tvk_dsprintf(NULL, "Cannot obtain filesystem information: %s", tvk_strerror(errno));
		tarvik_log(LOGLEVEL_DEBUG, "%s failed with error: %s", __func__, *error);
		return SYSINFO_FAIL;
	}

	// a block count that reads negative as a signed number is none
	tvk_uint64_t bavail = 0 > (tvk_int64_t)s.f_bavail ? 0 : (tvk_uint64_t)s.f_bavail;
	tvk_uint64_t f = s.f_frsize;

	*total = (tvk_uint64_t)s.f_blocks * f;
	*free_bytes = bavail * f;
	*used = (tvk_uint64_t)(s.f_blocks - s.f_bfree) * f;

	tvk_uint64_t d = (tvk_uint64_t)(s.f_blocks - s.f_bfree) + bavail;

	*pfree = 0 == d ? 0.0 : 100.0 * (double)bavail / (double)d;
	*pused = 0 == d ? 0.0 : 100.0 - 100.0 * (double)bavail / (double)d;

	return SYSINFO_SUCCEED;
}

static int get_fs_inode_stat(const char *fs, tvk_uint64_t *itotal, tvk_uint64_t *ifree, tvk_uint64_t *iused,
		double *pfree, double *pused, const char *mode, char **error)
{
	struct statvfs s;

	if (0 != statvfs(fs, &s))
	{
		*error = tvk_dsprintf(NULL, "Cannot obtain filesystem information: %s", tvk_strerror(errno));
		return SYSINFO_FAIL;
	}

	*itotal = (tvk_uint64_t)s.f_files;
	*ifree = (tvk_uint64_t)s.f_favail;
	*iused = (tvk_uint64_t)(s.f_files - s.f_ffree);

	tvk_uint64_t d = (tvk_uint64_t)(s.f_files - s.f_ffree + s.f_favail);

	if (0 != d)
	{
		*pfree = 100.0 * (double)s.f_favail / (double)d;
		*pused = 100.0 - 100.0 * (double)s.f_favail / (double)d;
	}
	else if (NULL != mode && (0 == strcmp(mode, "pfree") || 0 == strcmp(mode, "pused")))
	{
		*error = tvk_strdup(NULL, "Cannot calculate percentage because total is zero.");
		return SYSINFO_FAIL;
	}

	return SYSINFO_SUCCEED;
}

// the figures' modes, the first one also the default
static const char *const FS_MODES[] = {"total", "free", "used", "pfree", "pused"};

static int is_fs_mode(const char *mode)
{
	if (tvk_param_empty(mode))
		return 1;

	for (const char *m : FS_MODES)
	{
		if (0 == strcmp(m, mode))
			return 1;
	}

	return 0;
}

// the figure of the mode as the item's value; a mode there is none of is
// the second parameter's fault
static int set_fs_result(AGENT_RESULT *result, const char *mode, const tvk_fs_metrics_t *m)
{
	if (tvk_param_empty(mode) || 0 == strcmp(mode, "total"))
		SET_UI64_RESULT(result, m->total);
	else if (0 == strcmp(mode, "free"))
		SET_UI64_RESULT(result, m->not_used);
	else if (0 == strcmp(mode, "used"))
		SET_UI64_RESULT(result, m->used);
	else if (0 == strcmp(mode, "pfree"))
		SET_DBL_RESULT(result, m->pfree);
	else if (0 == strcmp(mode, "pused"))
		SET_DBL_RESULT(result, m->pused);
	else
		return tvk_fail_invalid_param(result, 2);

	return SYSINFO_SUCCEED;
}

// the parameter count and the mount point, which must be given: the first
// checks of the size and inode items
static int get_fs_params(AGENT_REQUEST *request, AGENT_RESULT *result, const char **fs, const char **mode)
{
	if (2 < request->nparam)
		return tvk_fail_too_many_params(result);

	*fs = get_rparam(request, 0);
	*mode = get_rparam(request, 1);

	if (tvk_param_empty(*fs))
		return tvk_fail_invalid_param(result, 1);

	return SYSINFO_SUCCEED;
}

static int vfs_fs_size(AGENT_REQUEST *request, AGENT_RESULT *result)
{
	const char *fs = NULL, *mode = NULL;
	tvk_fs_metrics_t m;
	char *error = NULL;

	if (SYSINFO_SUCCEED != get_fs_params(request, result, &fs, &mode))
		return SYSINFO_FAIL;

	if (!is_fs_mode(mode))
		return tvk_fail_invalid_param(result, 2);

	if (SYSINFO_SUCCEED != get_fs_size_stat(fs, &m.total, &m.not_used, &m.used, &m.pfree, &m.pused, &error))
	{
		SET_MSG_RESULT(result, error);
		return SYSINFO_FAIL;
	}

	return set_fs_result(result, mode, &m);
}

int VFS_FS_SIZE(AGENT_REQUEST *request, AGENT_RESULT *result)
{
	return tvk_execute_threaded_metric(vfs_fs_size, request, result);
}

static int vfs_fs_inode(AGENT_REQUEST *request, AGENT_RESULT *result)
{
	const char *fs = NULL, *mode = NULL;
	tvk_fs_metrics_t m = {0, 0, 0, 0.0, 0.0};
	char *error = NULL;

	if (SYSINFO_SUCCEED != get_fs_params(request, result, &fs, &mode))
		return SYSINFO_FAIL;

	// the file system first: a bad mode on an unreadable one reports the
	// file system
	if (SYSINFO_SUCCEED != get_fs_inode_stat(fs, &m.total, &m.not_used, &m.used, &m.pfree, &m.pused, mode, &error))
	{
		SET_MSG_RESULT(result, error);
		return SYSINFO_FAIL;
	}

	return set_fs_result(result, mode, &m);
}

int VFS_FS_INODE(AGENT_REQUEST *request, AGENT_RESULT *result)
{
	return tvk_execute_threaded_metric(vfs_fs_inode, request, result);
}

int VFS_FS_DISCOVERY(AGENT_REQUEST *request, AGENT_RESULT *result)
{
	lx_mnttab_file_t *mf;
	lx_mnttab_t mt;
	struct tvk_json j;

	(void)request;

	if (NULL == (mf = lx_mnttab_open()))
		return tvk_fail_msg(result, "Cannot open /etc/mnttab: %s", tvk_strerror(errno));

	tvk_json_initarray(&j, TVK_JSON_STAT_BUF_LEN);

	while (0 == lx_getmntent(mf, &mt))
	{
		tvk_json_addobject(&j, NULL);
		tvk_json_addstring(&j, "{#FSNAME}", mt.mnt_mountp, TVK_JSON_TYPE_STRING);
		tvk_json_addstring(&j, "{#FSTYPE}", mt.mnt_fstype, TVK_JSON_TYPE_STRING);
		tvk_json_close(&j);
	}

	lx_mnttab_close(mf);
	tvk_set_str_result(result, j.buffer);
	tvk_json_free(&j);

	return SYSINFO_SUCCEED;
}

// a percentage with six decimals
static void add_percentage(struct tvk_json *j, const char *name, double value)
{
	char buf[64];

	tvk_snprintf(buf, sizeof(buf), "%.6f", value);
	tvk_json_addstring(j, name, buf, TVK_JSON_TYPE_INT);
}

static void add_fs_metrics(struct tvk_json *j, const char *name, const tvk_fs_metrics_t *m)
{
	tvk_json_addobject(j, name);
	tvk_json_adduint64(j, "total", m->total);
	tvk_json_adduint64(j, "free", m->not_used);
	tvk_json_adduint64(j, "used", m->used);
	add_percentage(j, "pfree", m->pfree);
	add_percentage(j, "pused", m->pused);
	tvk_json_close(j);
}

static int vfs_fs_get(AGENT_REQUEST *request, AGENT_RESULT *result)
{
	lx_mnttab_file_t *mf;
	lx_mnttab_t mt;
	tvk_vector_ptr_t mntpoints;
	struct tvk_json j;
	char *error = NULL;

	(void)request;

	if (NULL == (mf = lx_mnttab_open()))
		return tvk_fail_msg(result, "Cannot open /etc/mnttab: %s", tvk_strerror(errno));

	tvk_vector_ptr_create(&mntpoints);

	while (0 == lx_getmntent(mf, &mt))
	{
		tvk_fs_metrics_t bytes, inodes;

		if (SYSINFO_SUCCEED !=
						get_fs_size_stat(mt.mnt_mountp, &bytes.total, &bytes.not_used, &bytes.used, &bytes.pfree,
								&bytes.pused, &error) ||
				SYSINFO_SUCCEED !=
						get_fs_inode_stat(mt.mnt_mountp, &inodes.total, &inodes.not_used, &inodes.used,
								&inodes.pfree, &inodes.pused, "pused", &error))
		{
			tvk_free(error);
			continue;
		}

		tvk_mpoint_t *mpoint = (tvk_mpoint_t *)tvk_malloc(NULL, sizeof(tvk_mpoint_t));

		tvk_strlcpy(mpoint->fsname, mt.mnt_mountp, sizeof(mpoint->fsname));
		tvk_strlcpy(mpoint->fstype, mt.mnt_fstype, sizeof(mpoint->fstype));
		mpoint->bytes = bytes;
		mpoint->inodes = inodes;
		tvk_vector_ptr_append(&mntpoints, mpoint);
	}

	lx_mnttab_close(mf);

	if (NULL == (mf = lx_mnttab_open()))
	{
		tvk_set_msg_result(result, "Cannot open /etc/mnttab: %s", tvk_strerror(errno));
		tvk_vector_ptr_clear_ext(&mntpoints, (tvk_ptr_free_func_t)tvk_mpoints_free);
		tvk_vector_ptr_destroy(&mntpoints);
		return SYSINFO_FAIL;
	}

	tvk_json_initarray(&j, TVK_JSON_STAT_BUF_LEN);

	while (0 == lx_getmntent(mf, &mt))
	{
		// a long mount point was listed cut to the record's field: it is
		// looked for with the same cut
		char fsname[TVK_MPOINT_LEN];
		int idx;

		tvk_strlcpy(fsname, mt.mnt_mountp, sizeof(fsname));

		if (FAIL == (idx = tvk_vector_ptr_search(&mntpoints, fsname, tvk_default_str_compare_func)))
			continue;

		const tvk_mpoint_t *mpoint = (const tvk_mpoint_t *)mntpoints.values[idx];

		tvk_json_addobject(&j, NULL);
		tvk_json_addstring(&j, "fsname", mpoint->fsname, TVK_JSON_TYPE_STRING);
		tvk_json_addstring(&j, "fstype", mpoint->fstype, TVK_JSON_TYPE_STRING);
		add_fs_metrics(&j, "bytes", &mpoint->bytes);
		add_fs_metrics(&j, "inodes", &mpoint->inodes);
		tvk_json_close(&j);
	}

	lx_mnttab_close(mf);
	tvk_set_str_result(result, j.buffer);
	tvk_json_free(&j);
	tvk_vector_ptr_clear_ext(&mntpoints, (tvk_ptr_free_func_t)tvk_mpoints_free);
	tvk_vector_ptr_destroy(&mntpoints);

	return SYSINFO_SUCCEED;
}

int VFS_FS_GET(AGENT_REQUEST *request, AGENT_RESULT *result)
{
	return tvk_execute_threaded_metric(vfs_fs_get, request, result);
}
