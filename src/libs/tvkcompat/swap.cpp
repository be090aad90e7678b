// Swap devices over /proc/swaps, under the interface of swapctl.
#include "common.h"
#include "tvkcompat.h"

#include <limits.h>
#include <unistd.h>

// The kernel writes a blank, tab, newline or backslash of a file name as a
// backslash and three octal digits; anything else stands as it is.
static void decode_octal_escapes(char *text)
{
	char *out = text;

	for (const char *in = text; '\0' != *in; out++)
	{
		if ('\\' == in[0] && '0' <= in[1] && '3' >= in[1] && '0' <= in[2] && '7' >= in[2] && '0' <= in[3] &&
				'7' >= in[3])
		{
			*out = (char)(((in[1] - '0') << 6) | ((in[2] - '0') << 3) | (in[3] - '0'));
			in += 4;
		}
		else
			*out = *in++;
	}

	*out = '\0';
}

// One device line ("Filename Type Size Used Priority") into ent when it is
// not null; false for the heading and anything malformed.
static bool parse_swap_line(const char *line, long pagesize, lx_swapent_t *ent)
{
	char *path = NULL, *type = NULL;
	unsigned long long size, used;
	int priority;
	bool ok = 5 == sscanf(line, "%ms %ms %llu %llu %d", &path, &type, &size, &used, &priority);

	if (ok && NULL != ent)
	{
		decode_octal_escapes(path);

		// a path the caller's buffer cannot hold is left out, not cut
		if (NULL != ent->ste_path)
			tvk_strlcpy(ent->ste_path, PATH_MAX > strlen(path) ? path : "", PATH_MAX);

		used = TVK_MIN(used, size);
		ent->ste_start = 0;
		ent->ste_length = (tvk_int64_t)(size * 2);
		ent->ste_pages = (long)(size * 1024 / (unsigned long long)pagesize);
		ent->ste_free = (long)((size - used) * 1024 / (unsigned long long)pagesize);
		ent->ste_flags = 0;
	}

	free(path);
	free(type);

	return ok;
}

// The number of devices, filling tbl's entries when tbl is not null; -1 with
// errno when the file cannot be read or (ENOMEM) tbl is too small.
static int read_swaps(lx_swaptbl_t *tbl)
{
	char path[PATH_MAX], *line = NULL;
	size_t line_alloc = 0;
	long pagesize = sysconf(_SC_PAGESIZE);
	FILE *f;
	int n = 0, ret;

	lx_compat_path(path, sizeof(path), "/proc/swaps");

	if (NULL == (f = fopen(path, "re")))
		return -1;

	while (-1 != getline(&line, &line_alloc, f))
	{
		lx_swapent_t *ent = NULL;

		if (NULL != tbl && n < tbl->swt_n)
			ent = &tbl->swt_ent[n];

		if (parse_swap_line(line, pagesize, ent))
			n++;
	}

	if (ferror(f))
		ret = -1;
	else if (NULL != tbl && n > tbl->swt_n)
	{
		errno = ENOMEM;
		ret = -1;
	}
	else
		ret = n;

	int saved_errno = errno;

	free(line);
	fclose(f);
	errno = saved_errno;

	return ret;
}

int lx_swapctl(int cmd, void *arg)
{
	if (LX_SC_GETNSWP == cmd)
		return read_swaps(NULL);

	if (LX_SC_LIST == cmd && NULL != arg)
		return read_swaps(static_cast<lx_swaptbl_t *>(arg));

	errno = EINVAL;

	return -1;
}
