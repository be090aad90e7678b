/* The reference for bench_logfiles: the listing of a logrt directory with
 * nothing around it.  opendir, fstatat of every entry, the file-name pattern
 * through the same PCRE calls with the same flags and limits, and a sort by
 * modification time; no fingerprints, no list records, no logging. */

#include <dirent.h>
#include <fcntl.h>
#include <pcre.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

struct ref_entry
{
	char *name;
	time_t mtime;
};

static int ref_by_mtime(const void *a, const void *b)
{
	const struct ref_entry *x = a, *y = b;

	return x->mtime < y->mtime ? -1 : (x->mtime > y->mtime ? 1 : strcmp(y->name, x->name));
}

/* the number of regular files of directory whose name matches pattern and
 * whose mtime is not earlier than mtime; -1 on an error */
int ref_logrt_list(const char *directory, const char *pattern, long mtime, unsigned long match_limit,
		unsigned long recursion_limit)
{
	const char *error;
	int erroffset, num = 0, alloc = 0, i;
	pcre *re;
	pcre_extra *study, extra;
	struct ref_entry *entries = NULL;
	struct dirent *d;
	DIR *dir;

	if (NULL == (re = pcre_compile(pattern, PCRE_MULTILINE | PCRE_NO_AUTO_CAPTURE, &error, &erroffset, NULL)))
		return -1;

	study = pcre_study(re, 0, &error);

	if (NULL == (dir = opendir(directory)))
	{
		pcre_free_study(study);
		pcre_free(re);
		return -1;
	}

	while (NULL != (d = readdir(dir)))
	{
		struct stat st;
		int ovector[3];

		if (0 != fstatat(dirfd(dir), d->d_name, &st, 0) || !S_ISREG(st.st_mode) || st.st_mtime < mtime)
			continue;

		if (NULL != study)
			extra = *study;
		else
			memset(&extra, 0, sizeof(extra));

		extra.flags |= PCRE_EXTRA_MATCH_LIMIT | PCRE_EXTRA_MATCH_LIMIT_RECURSION;
		extra.match_limit = match_limit;
		extra.match_limit_recursion = recursion_limit;

		if (0 > pcre_exec(re, &extra, d->d_name, (int)strlen(d->d_name), 0, 0, ovector, 3))
			continue;

		if (num == alloc)
		{
			alloc += 64;
			entries = realloc(entries, (size_t)alloc * sizeof(*entries));
		}

		entries[num].name = strdup(d->d_name);
		entries[num].mtime = st.st_mtime;
		num++;
	}

	closedir(dir);
	qsort(entries, (size_t)num, sizeof(*entries), ref_by_mtime);

	for (i = 0; i < num; i++)
		free(entries[i].name);

	free(entries);
	pcre_free_study(study);
	pcre_free(re);

	return num;
}
