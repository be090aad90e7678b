// The mount table over /proc/self/mounts, under the interface of getmntent.
#include "common.h"
#include "tvkcompat.h"

#include <limits.h>
#include <mntent.h>

struct lx_mnttab_file
{
	FILE *fp;
	struct mntent ent;
	// a line holds a source and a mount point of up to PATH_MAX bytes each,
	// written with escapes that may take four bytes for one
	char buf[8 * PATH_MAX];
};

lx_mnttab_file_t *lx_mnttab_open(void)
{
	char path[PATH_MAX];
	FILE *fp;

	lx_compat_path(path, sizeof(path), "/proc/self/mounts");

	if (NULL == (fp = fopen(path, "re")))
		return NULL;

	lx_mnttab_file_t *mf = (lx_mnttab_file_t *)tvk_malloc(NULL, sizeof(lx_mnttab_file_t));

	mf->fp = fp;

	return mf;
}

int lx_getmntent(lx_mnttab_file_t *mf, lx_mnttab_t *mp)
{
	if (NULL == getmntent_r(mf->fp, &mf->ent, mf->buf, sizeof(mf->buf)))
		return -1;

	mp->mnt_special = mf->ent.mnt_fsname;
	mp->mnt_mountp = mf->ent.mnt_dir;
	mp->mnt_fstype = mf->ent.mnt_type;
	mp->mnt_mntopts = mf->ent.mnt_opts;

	return 0;
}

int lx_mnttab_close(lx_mnttab_file_t *mf)
{
	if (NULL == mf)
		return 0;

	int ret = fclose(mf->fp);

	tvk_free(mf);

	return ret;
}
