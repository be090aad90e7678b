// Directory items: the size of what lies under a directory and the number of
// entries that pass type, name, size and age filters, both walked without
// following links in a child of the timed runner.
#include "common.h"
#include "log.h"
#include "sysinfo.h"
#include "tvkkey.h"
#include "tvkregexp.h"
#include "vfs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <unordered_set>

// Turns a request into one number in two stages: the parameters are checked and gathered in a
// dir_walk_t, then dir_walk hands entry names and statuses to a lambda of the item, which filters
// and adds up. Pending directories wait on a stack instead of being visited by recursion, and one
// is entered only if its device and inode still match those recorded at discovery. dir_walk_clean
// must follow dir_walk_prepare on success and on failure alike, because a failed preparation may
// already have compiled expressions or copied the path.
#define DIR_SIZE_APPARENT 0
#define DIR_SIZE_DISK 1

// The size limit is 2^63 - 1, the largest value of a signed 64-bit file size, so an empty maximum
// size rejects nothing.
#define DIR_MAX_SIZE UINT64_C(9223372036854775807)
#define DIR_MAX_TIME INT64_C(2147483647)

// Gives one TVK_FT_ bit, so that vfs_dir_count can test a type against its mask with a single AND.
// A type outside the list gives 0, which matches no mask, so such an entry is not counted.
int tvk_stat_type_bit(const struct stat *st)
{
	if (S_ISREG(st->st_mode))
		return TVK_FT_FILE;

	if (S_ISDIR(st->st_mode))
		return TVK_FT_DIR;

	if (S_ISLNK(st->st_mode))
		return TVK_FT_SYM;

	if (S_ISSOCK(st->st_mode))
		return TVK_FT_SOCK;

	if (S_ISBLK(st->st_mode))
		return TVK_FT_BDEV;

	if (S_ISCHR(st->st_mode))
		return TVK_FT_CDEV;

	if (S_ISFIFO(st->st_mode))
		return TVK_FT_FIFO;

	return 0;
}

// Builds a bit mask from a comma-separated list: "file,dir" gives TVK_FT_FILE | TVK_FT_DIR. An
// empty list gives 0, which lets the caller pick a default; an unknown name gives -1 with the
// message stored. Callers must test for -1 before using the mask, since -1 has all bits set.
int tvk_etypes_to_mask(const char *etypes, AGENT_RESULT *result)
{
	static const struct
	{
		const char *name;
		int bit;
	} names[] = {{"file", TVK_FT_FILE}, {"dir", TVK_FT_DIR}, {"sym", TVK_FT_SYM}, {"sock", TVK_FT_SOCK},
			{"bdev", TVK_FT_BDEV}, {"cdev", TVK_FT_CDEV}, {"fifo", TVK_FT_FIFO}, {"all", TVK_FT_ALL},
			{"dev", TVK_FT_DEV}};
	int ret = 0, num;

	if (tvk_param_empty(etypes))
		return 0;

	// a list that does not parse names no type
	if (0 == (num = num_param(etypes)))
	{
		tvk_set_msg_result(result, "Invalid type \"%s\".", etypes);
		return -1;
	}

	for (int i = 1; i <= num; i++)
	{
		char *etype = get_param_dyn(etypes, i, NULL);
		int bit = 0;

		for (const auto &n : names)
		{
			if (NULL != etype && 0 == strcmp(etype, n.name))
			{
				bit = n.bit;
				break;
			}
		}

		if (0 == bit)
		{
			tvk_set_msg_result(result, "Invalid type \"%s\".", NULL != etype ? etype : etypes);
			tvk_free(etype);
			return -1;
		}

		ret |= bit;
		tvk_free(etype);
	}

	// tvk_stat_type_bit does not return TVK_FT_DEV or TVK_FT_ALL, so a group name is expanded into
	// a further mask that a status can be matched against.
	if (0 != (ret & TVK_FT_DEV))
		ret |= TVK_FT_DEV2;

	if (0 != (ret & TVK_FT_ALL))
		ret |= TVK_FT_ALLMASK;

	return ret;
}

// A NULL expression sets no condition, and exclusion wins: with include "log" and exclude "old",
// "app.log" passes and "old.log" does not.
int filename_matches(const char *fname, const tvk_regexp_t *regex_incl, const tvk_regexp_t *regex_excl)
{
	if (NULL != regex_incl && SUCCEED != tvk_regexp_match_precompiled(fname, regex_incl))
		return 0;

	if (NULL != regex_excl && SUCCEED == tvk_regexp_match_precompiled(fname, regex_excl))
		return 0;

	return 1;
}

// the pending directory with the identity its status showed when it was
// found, which the opened directory must still have
struct dir_pending_t
{
	tvk_directory_item_t item;
	dev_t dev;
	ino_t ino;
};

static void dir_pending_free(void *data)
{
	dir_pending_t *pending = (dir_pending_t *)data;

	tvk_free(pending->item.path);
	tvk_free(pending);
}

// Takes ownership of path, which dir_pending_free later releases together with the entry.
static void dir_pending_add(tvk_vector_ptr_t *list, char *path, int depth, const struct stat *status)
{
	dir_pending_t *pending = (dir_pending_t *)tvk_malloc(NULL, sizeof(dir_pending_t));

	pending->item.depth = depth;
	pending->item.path = path;
	pending->dev = status->st_dev;
	pending->ino = status->st_ino;
	tvk_vector_ptr_append(list, pending);
}

// The status the directory had when found is given separately: a queued
// directory is entered only while it is still that directory.
static int queue_directory_checked(
		tvk_vector_ptr_t *list, char *path, int depth, int max_depth, const struct stat *status)
{
	// On FAIL the caller still owns path. With max_depth 0 the top directory is listed but no
	// child is queued; with 1 its children are queued at depth 1 and nothing below them; -1 sets
	// no limit.
	if (-1 != max_depth && depth >= max_depth)
		return FAIL;

	dir_pending_add(list, path, depth + 1, status);

	return SUCCEED;
}

int queue_directory(tvk_vector_ptr_t *list, char *path, int depth, int max_depth)
{
	struct stat status;

	if (0 != lstat(path, &status))
		memset(&status, 0, sizeof(status));

	return queue_directory_checked(list, path, depth, max_depth, &status);
}

// Takes pointers to descriptor pointers. The result tells only equal (0) from different (1), so it
// serves a search but not a sort.
int compare_descriptors(const void *file_a, const void *file_b)
{
	const tvk_file_descriptor_t *a = *(const tvk_file_descriptor_t *const *)file_a;
	const tvk_file_descriptor_t *b = *(const tvk_file_descriptor_t *const *)file_b;

	return a->st_dev == b->st_dev && a->st_ino == b->st_ino ? 0 : 1;
}

// An empty parameter leaves *size_out as it was, so the caller must set the default beforehand.
int parse_size_parameter(char *text, tvk_uint64_t *size_out)
{
	if (tvk_param_empty(text))
		return SUCCEED;

	return str2uint64(text, "KMGT", size_out);
}

// Converts an age into the absolute time that many seconds before now: with now at 1000000, an age
// of 3600 gives 996400. An empty text keeps the caller's default.
int parse_age_parameter(char *text, tvk_int64_t *time_out, tvk_int64_t now)
{
	tvk_uint64_t seconds;

	if (tvk_param_empty(text))
		return SUCCEED;

	if (SUCCEED != str2uint64(text, "smhdw", &seconds))
		return FAIL;

	// an age beyond the epoch is a bound before it, never a wrapped one
	*time_out = (tvk_uint64_t)INT64_MAX < seconds ? INT64_MIN : now - (tvk_int64_t)seconds;

	return SUCCEED;
}

// num counts parameters from 1 while get_rparam counts from 0, hence num - 1. ordinals has eleven
// entries, so a higher num would read past its end. An empty pattern succeeds and leaves *regexp
// untouched.
static int compile_param(const AGENT_REQUEST *request, int num, tvk_regexp_t **regexp, AGENT_RESULT *result)
{
	static const char *const ordinals[] = {"first", "second", "third", "fourth", "fifth", "sixth", "seventh",
			"eighth", "ninth", "tenth", "eleventh"};
	const char *pattern = get_rparam(request, num - 1), *error = NULL;

	if (tvk_param_empty(pattern) || SUCCEED == tvk_regexp_compile(pattern, regexp, &error))
		return SUCCEED;

	tvk_set_msg_result(result, "Invalid regular expression in %s parameter: %s", ordinals[num - 1], error);

	return FAIL;
}

// Returns at the first error without releasing what it has produced so far, so the caller frees
// the expressions and *dir in both cases; these pointers must be NULL on entry. The positions of
// the depth and exclude-directory parameters are passed in because the two items place them
// differently.
int prepare_common_parameters(const AGENT_REQUEST *request, AGENT_RESULT *result, tvk_regexp_t **regex_incl,
		tvk_regexp_t **regex_excl, tvk_regexp_t **regex_excl_dir, int *max_depth, char **dir, struct stat *status,
		int depth_param, int excl_dir_param, int param_count)
{
	const char *dir_param, *depth;
	size_t len;

	if (param_count < request->nparam)
	{
		tvk_fail_too_many_params(result);
		return FAIL;
	}

	if (tvk_param_empty(dir_param = get_rparam(request, 0)))
	{
		tvk_fail_invalid_param(result, 1);
		return FAIL;
	}

	if (SUCCEED != compile_param(request, 2, regex_incl, result) ||
			SUCCEED != compile_param(request, 3, regex_excl, result) ||
			SUCCEED != compile_param(request, excl_dir_param, regex_excl_dir, result))
	{
		return FAIL;
	}

	depth = get_rparam(request, depth_param - 1);

	// -1 is matched as text because the numeric range accepted below starts at 0.
	if (tvk_param_empty(depth) || 0 == strcmp(depth, "-1"))
		*max_depth = -1;
	else if (SUCCEED != is_uint_n_range(depth, ~(size_t)0, max_depth, sizeof(*max_depth), 0, INT32_MAX))
	{
		tvk_fail_invalid_param(result, depth_param);
		return FAIL;
	}

	*dir = tvk_strdup(*dir, dir_param);

	// "/" stays, and so does the root of a drive ("C:\"); a name of only
	// separators keeps its first
	if (1 < (len = strlen(*dir)) && ':' != (*dir)[len - 2])
	{
		// "/var/log//" becomes "/var/log" and "//" becomes "/". This has to precede lstat, which
		// would follow a link whose name ends in a slash.
		while (1 < len && ('/' == (*dir)[len - 1] || '\\' == (*dir)[len - 1]))
			(*dir)[--len] = '\0';
	}

	if (0 != lstat(*dir, status))
	{
		tvk_set_msg_result(result, "Cannot obtain directory information: %s", tvk_strerror(errno));
		return FAIL;
	}

	// The status comes from lstat, so a link to a directory is refused as well.
	if (0 == S_ISDIR(status->st_mode))
	{
		tvk_set_msg_result(result, "First parameter is not a directory.");
		return FAIL;
	}

	return SUCCEED;
}

void regex_incl_excl_free(tvk_regexp_t *regex_incl, tvk_regexp_t *regex_excl, tvk_regexp_t *regex_excl_dir)
{
	if (NULL != regex_incl)
		tvk_regexp_free(regex_incl);

	if (NULL != regex_excl)
		tvk_regexp_free(regex_excl);

	if (NULL != regex_excl_dir)
		tvk_regexp_free(regex_excl_dir);
}

// The elements must come from dir_pending_add, since dir_pending_free casts them to dir_pending_t
// and frees their paths.
void list_vector_destroy(tvk_vector_ptr_t *list)
{
	tvk_vector_ptr_clear_ext(list, dir_pending_free);
	tvk_vector_ptr_destroy(list);
}

namespace
{

// what one request walks with
struct dir_walk_t
{
	const char *fn; // the item's function, for the debug lines
	tvk_regexp_t *regex_incl, *regex_excl, *regex_excl_dir;
	int max_depth;
	char *dir;
	struct stat status;
};

// Opens a pending directory without following a link and only while it is
// still the directory that was found: a directory or a path component
// swapped for a link meanwhile cannot lead the walk out of the tree.
DIR *dir_open_pending(const dir_pending_t *pending)
{
	struct stat st;
	DIR *dirp;
	int fd;

	// O_NOFOLLOW guards only the last component of the path; a change higher up is caught by
	// comparing device and inode on the open descriptor.
	if (-1 == (fd = open(pending->item.path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)))
		return NULL;

	if (0 != fstat(fd, &st) || st.st_dev != pending->dev || st.st_ino != pending->ino)
	{
		close(fd);
		errno = ELOOP;
		return NULL;
	}

	// On success the stream owns the descriptor and closedir closes it. On failure it is closed
	// here, with errno saved for the caller's log line.
	if (NULL == (dirp = fdopendir(fd)))
	{
		int err = errno;

		close(fd);
		errno = err;
	}

	return dirp;
}

// Walks the tree below the directory, calling evaluate (name, status) for
// every entry the exclude-directory expression leaves.  SUCCEED, or FAIL with
// a message when the top directory cannot be listed.
template <typename F> int dir_walk(dir_walk_t *w, AGENT_RESULT *result, F evaluate)
{
	tvk_vector_ptr_t list;
	size_t dir_len = strlen(w->dir);
	int ret = SUCCEED;

	tvk_vector_ptr_create(&list);
	dir_pending_add(&list, tvk_strdup(NULL, w->dir), 0, &w->status);

	while (0 < list.values_num)
	{
		// The last entry is taken, so the directory found most recently is walked next. Once
		// removed from the list, the entry belongs to this loop, and each path out of the
		// iteration must free it.
		dir_pending_t *pending = (dir_pending_t *)list.values[list.values_num - 1];
		struct dirent *entry;
		DIR *dirp;

		tvk_vector_ptr_remove(&list, list.values_num - 1);

		if (NULL == (dirp = dir_open_pending(pending)))
		{
			// Only the top directory has depth 0, and without it there is no result. A deeper one
			// that cannot be opened is logged and left out of the total.
			if (0 == pending->item.depth)
			{
				tvk_set_msg_result(result, "Cannot obtain directory listing.");
				dir_pending_free(pending);
				ret = FAIL;
				break;
			}

			tarvik_log(LOGLEVEL_DEBUG, "%s() cannot open directory listing '%s': %s", w->fn, pending->item.path,
					tvk_strerror(errno));
			dir_pending_free(pending);
			continue;
		}

		while (NULL != (entry = readdir(dirp)))
		{
			struct stat st;
			char *path;

			if (0 == strcmp(entry->d_name, ".") || 0 == strcmp(entry->d_name, ".."))
				continue;

			path = tvk_dsprintf(NULL, "%s/%s", pending->item.path, entry->d_name);

			// The status is taken relative to the open directory, not by path, so it describes an
			// entry of the directory whose identity was checked.
			if (0 != fstatat(dirfd(dirp), entry->d_name, &st, AT_SYMLINK_NOFOLLOW))
			{
				tarvik_log(LOGLEVEL_DEBUG, "%s() cannot process directory entry '%s': %s", w->fn, path,
						tvk_strerror(errno));
				tvk_free(path);
				continue;
			}

			// The expression sees the path relative to the top directory: below "/var/log",
			// "/var/log/app/old" is tested as "app/old". A match skips the directory before
			// evaluate, so neither it nor its contents count.
			if (NULL != w->regex_excl_dir && 0 != S_ISDIR(st.st_mode) &&
					SUCCEED == tvk_regexp_match_precompiled(path + dir_len + 1, w->regex_excl_dir))
			{
				tvk_free(path);
				continue;
			}

			evaluate(entry->d_name, &st);

			// path is kept only when the list took it over; for other entries and for directories
			// at the depth limit it is freed here.
			if (0 == S_ISDIR(st.st_mode) ||
					SUCCEED != queue_directory_checked(&list, path, pending->item.depth, w->max_depth, &st))
			{
				tvk_free(path);
			}
		}

		closedir(dirp);
		dir_pending_free(pending);
	}

	list_vector_destroy(&list);

	return ret;
}

void dir_walk_clean(dir_walk_t *w)
{
	regex_incl_excl_free(w->regex_incl, w->regex_excl, w->regex_excl_dir);
	tvk_free(w->dir);
}

int dir_walk_prepare(dir_walk_t *w, const char *fn, const AGENT_REQUEST *request, AGENT_RESULT *result,
		int depth_param, int excl_dir_param, int param_count)
{
	// Zeroing first lets dir_walk_clean run after a preparation that failed at any point.
	memset(w, 0, sizeof(*w));
	w->fn = fn;

	return prepare_common_parameters(request, result, &w->regex_incl, &w->regex_excl, &w->regex_excl_dir,
			&w->max_depth, &w->dir, &w->status, depth_param, excl_dir_param, param_count);
}

struct descriptor_hash
{
	// Equal descriptors must hash alike; this holds because only the two fields that
	// compare_descriptors tests enter the hash.
	size_t operator()(const tvk_file_descriptor_t &d) const
	{
		return (size_t)(d.st_ino * UINT64_C(0x9E3779B97F4A7C15) ^ d.st_dev);
	}
};

struct descriptor_equal
{
	bool operator()(const tvk_file_descriptor_t &a, const tvk_file_descriptor_t &b) const
	{
		const tvk_file_descriptor_t *pa = &a, *pb = &b;

		return 0 == compare_descriptors(&pa, &pb);
	}
};

} // namespace

int vfs_dir_size(AGENT_REQUEST *request, AGENT_RESULT *result)
{
	const char *mode_param = get_rparam(request, 3);
	int mode;
	dir_walk_t w;
	tvk_uint64_t size = 0;

	// The mode is checked before dir_walk_prepare, so the early return has nothing to free.
	if (tvk_param_empty(mode_param) || 0 == strcmp(mode_param, "apparent"))
		mode = DIR_SIZE_APPARENT;
	else if (0 == strcmp(mode_param, "disk"))
		mode = DIR_SIZE_DISK;
	else
		return tvk_fail_invalid_param(result, 4);

	if (SUCCEED != dir_walk_prepare(&w, __func__, request, result, 5, 6, 6))
	{
		dir_walk_clean(&w);
		return SYSINFO_FAIL;
	}

	// Disk mode counts allocated 512-byte units: a 10-byte file occupying 8 of them adds 4096,
	// against 10 in apparent mode.
	auto entry_size = [mode](const struct stat *st) {
		return DIR_SIZE_DISK == mode ? (tvk_uint64_t)st->st_blocks * 512 : (tvk_uint64_t)st->st_size;
	};

	// dir_walk reports only what lies below the top directory, so its own size is added here. The
	// filters test the whole given path, not a bare name.
	if (0 != filename_matches(w.dir, w.regex_incl, w.regex_excl))
		size += entry_size(&w.status);

	// hard links are looked up by identity: a tree of them must not make the
	// walk quadratic
	std::unordered_set<tvk_file_descriptor_t, descriptor_hash, descriptor_equal> seen;

	int ret = dir_walk(&w, result, [&](const char *name, const struct stat *st) {
		if (0 == S_ISREG(st->st_mode) && 0 == S_ISLNK(st->st_mode) && 0 == S_ISDIR(st->st_mode))
			return;

		if (0 == filename_matches(name, w.regex_incl, w.regex_excl))
			return;

		// The identity is recorded only after the name filter. If a file is linked as "a.txt" and
		// "a.log" and only ".log" names are included, the first name must not mark it as seen, or
		// its size would be lost. Files with a single link bypass the set.
		if (0 != S_ISREG(st->st_mode) && 1 < st->st_nlink &&
				!seen.insert(tvk_file_descriptor_t{(tvk_uint64_t)st->st_dev, (tvk_uint64_t)st->st_ino}).second)
		{
			return;
		}

		size += entry_size(st);
	});

	dir_walk_clean(&w);

	if (SUCCEED != ret)
		return SYSINFO_FAIL;

	SET_UI64_RESULT(result, size);

	return SYSINFO_SUCCEED;
}

// Counts the entries below the top directory that pass the filters; the top directory itself is
// not counted. The filters are parsed before dir_walk_prepare, so their error returns have nothing
// to free.
int vfs_dir_count(AGENT_REQUEST *request, AGENT_RESULT *result)
{
	int types_incl, types_excl, types;
	tvk_uint64_t min_size = 0, max_size = DIR_MAX_SIZE, count = 0;
	tvk_int64_t min_time = 0, max_time = DIR_MAX_TIME, now = (tvk_int64_t)time(NULL);
	dir_walk_t w;

	if (-1 == (types_incl = tvk_etypes_to_mask(get_rparam(request, 3), result)) ||
			-1 == (types_excl = tvk_etypes_to_mask(get_rparam(request, 4), result)))
	{
		return SYSINFO_FAIL;
	}

	if (0 == types_incl)
		types_incl = TVK_FT_ALLMASK;

	// Exclusion wins: including "file,dir" and excluding "dir" leaves only files.
	types = types_incl & ~types_excl & TVK_FT_ALLMASK;

	char *bounds[] = {
			get_rparam(request, 6), get_rparam(request, 7), get_rparam(request, 8), get_rparam(request, 9)};

	if (SUCCEED != parse_size_parameter(bounds[0], &min_size))
		return tvk_fail_msg(result, "Invalid minimum size \"%s\".", bounds[0]);

	if (SUCCEED != parse_size_parameter(bounds[1], &max_size))
		return tvk_fail_msg(result, "Invalid maximum size \"%s\".", bounds[1]);

	// the minimum age gives the upper time bound, the maximum age the lower
	if (SUCCEED != parse_age_parameter(bounds[2], &max_time, now))
		return tvk_fail_msg(result, "Invalid minimum age \"%s\".", bounds[2]);

	if (SUCCEED != parse_age_parameter(bounds[3], &min_time, now))
		return tvk_fail_msg(result, "Invalid maximum age \"%s\".", bounds[3]);

	if (SUCCEED != dir_walk_prepare(&w, __func__, request, result, 6, 11, 11))
	{
		dir_walk_clean(&w);
		return SYSINFO_FAIL;
	}

	int ret = dir_walk(&w, result, [&](const char *name, const struct stat *st) {
		if (0 == filename_matches(name, w.regex_incl, w.regex_excl))
			return;

		if (0 == (types & tvk_stat_type_bit(st)))
			return;

		if ((tvk_uint64_t)st->st_size < min_size || (tvk_uint64_t)st->st_size > max_size)
			return;

		// The lower bound is exclusive and the upper inclusive: with now at 1000000, minimum age
		// 100 and maximum age 500, times from 999501 to 999900 count.
		if ((tvk_int64_t)st->st_mtime <= min_time || (tvk_int64_t)st->st_mtime > max_time)
			return;

		count++;
	});

	dir_walk_clean(&w);

	if (SUCCEED != ret)
		return SYSINFO_FAIL;

	SET_UI64_RESULT(result, count);

	return SYSINFO_SUCCEED;
}

int VFS_DIR_SIZE(AGENT_REQUEST *request, AGENT_RESULT *result)
{
	return tvk_execute_threaded_metric(vfs_dir_size, request, result);
}

int VFS_DIR_COUNT(AGENT_REQUEST *request, AGENT_RESULT *result)
{
	return tvk_execute_threaded_metric(vfs_dir_count, request, result);
}
