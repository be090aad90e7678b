// The file list of a log item: listing a file or a directory, fingerprints,
// the old-to-new matching matrix and the transfer of processed positions.
#include "logfiles.h"

#include "active.h"
#include "log.h"
#include "tvkregexp.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>

// outcomes of comparing an old file with a new one
#define TVK_FILE_NOT_SAME 0
#define TVK_FILE_SAME 1
#define TVK_FILE_COPY 4 // the value examine_md5_and_place gives for a copy
// The size has not caught up with a newer modification time; the decision is put off to the next
// check.
#define TVK_FILE_RETRY 2
// A file could not be read. Matching stops, since treating the file as different could cause it to
// be read again from the start.
#define TVK_FILE_ERROR -1

// Number of entries by which the array grows when it is full.
#define LOGFILES_GROW 64

// Inserts in order, and the matching and skipping functions below depend on that order. With equal
// times app.log.2 comes before app.log.1 and that before app.log, which suits rotation where a
// higher number is older. A file with the same name and time as an entry is ignored. The name is
// copied, and the list owns the copy.
void add_logfile(struct st_logfile **logfiles, int *logfiles_alloc, int *logfiles_num, const char *filename,
		const struct stat *st)
{
	int i;

	// oldest first; among equal times the greater name first
	for (i = 0; i < *logfiles_num; i++)
	{
		const struct st_logfile *lf = &(*logfiles)[i];

		if (lf->mtime > (int)st->st_mtime)
			break;

		if (lf->mtime == (int)st->st_mtime)
		{
			int c = strcmp(lf->filename, filename);

			if (0 == c)
			{
				tarvik_log(LOGLEVEL_WARNING, "%s() file '%s' already added", __func__, filename);
				return;
			}

			if (0 > c)
				break;
		}
	}

	if (*logfiles_alloc == *logfiles_num)
	{
		*logfiles_alloc += LOGFILES_GROW;
		*logfiles = static_cast<struct st_logfile *>(
				tvk_realloc(*logfiles, (size_t)*logfiles_alloc * sizeof(struct st_logfile)));
	}

	if (i < *logfiles_num)
		memmove(&(*logfiles)[i + 1], &(*logfiles)[i], (size_t)(*logfiles_num - i) * sizeof(struct st_logfile));

	struct st_logfile *lf = &(*logfiles)[i];

	memset(lf, 0, sizeof(*lf));
	lf->filename = tvk_strdup(NULL, filename);
	lf->mtime = (int)st->st_mtime;
	lf->seq = 0;
	lf->retry = 0;
	lf->incomplete = 0;
	// No original known. Other values are indexes into the old list, not this one.
	lf->copy_of = -1;
	lf->dev = (tvk_uint64_t)st->st_dev;
	lf->ino_lo = (tvk_uint64_t)st->st_ino;
	lf->ino_hi = 0;
	lf->size = (tvk_uint64_t)st->st_size;
	lf->processed_size = 0;
	// Fingerprints not computed yet. The comparisons treat -1 as no match, whereas 0 is the valid
	// block size of an empty file.
	lf->md5_block_size = -1;
	lf->last_block_offset = 0;

	(*logfiles_num)++;
}

// Frees the names before the array that holds them. logfiles_alloc may be NULL for a list whose
// capacity is no longer tracked, as with the one kept in the metric.
void destroy_logfile_list(struct st_logfile **logfiles, int *logfiles_alloc, int *logfiles_num)
{
	for (int i = 0; i < *logfiles_num; i++)
		tvk_free((*logfiles)[i].filename);

	*logfiles_num = 0;

	if (NULL != logfiles_alloc)
		*logfiles_alloc = 0;

	tvk_free(*logfiles);
}

void print_logfile_list(const struct st_logfile *logfiles, int logfiles_num)
{
	if (!TVK_CHECK_LOG_LEVEL(LOGLEVEL_DEBUG))
		return;

	for (int i = 0; i < logfiles_num; i++)
	{
		const struct st_logfile *lf = &logfiles[i];
		// Two hexadecimal digits for a byte, plus the terminator.
		char first[MD5_DIGEST_SIZE * 2 + 1], last[MD5_DIGEST_SIZE * 2 + 1];

		tvk_md5buf2str(lf->first_block_md5, first);
		tvk_md5buf2str(lf->last_block_md5, last);

		tarvik_log(LOGLEVEL_DEBUG,
				"   nr:%d filename:'%s' mtime:%d size:%llu processed_size:%llu seq:%d copy_of:%d "
				"incomplete:%d dev:%llu ino_hi:%llu ino_lo:%llu md5_block_size:%d first_block_md5:%s "
				"last_block_offset:%llu last_block_md5:%s",
				i, lf->filename, lf->mtime, (unsigned long long)lf->size, (unsigned long long)lf->processed_size,
				lf->seq, lf->copy_of, lf->incomplete, (unsigned long long)lf->dev, (unsigned long long)lf->ino_hi,
				(unsigned long long)lf->ino_lo, lf->md5_block_size, first,
				(unsigned long long)lf->last_block_offset, last);
	}
}

// Returns -1 with *err_msg set on failure. O_CLOEXEC keeps the descriptor from leaking into
// programs started by this process.
int open_file_helper(const char *pathname, char **err_msg)
{
	int fd;

	if (-1 == (fd = open(pathname, O_RDONLY | O_CLOEXEC)))
		*err_msg = tvk_dsprintf(*err_msg, "Cannot open file \"%s\": %s", pathname, tvk_strerror(errno));

	return fd;
}

int close_file_helper(int fd, const char *pathname, char **err_msg)
{
	if (0 == close(fd))
		return SUCCEED;

	// the first error is the one worth reporting
	if (NULL == *err_msg)
		*err_msg = tvk_dsprintf(NULL, "Cannot close file \"%s\": %s", pathname, tvk_strerror(errno));

	return FAIL;
}

// Hashes exactly length bytes from offset. A file that ends earlier is an error, because a hash
// over fewer bytes would look like a valid fingerprint of another block size. Length 0 is allowed
// and gives the same hash for every empty file.
int file_part_md5(int f, size_t offset, int length, md5_byte_t *md5buf, const char *filename, char **err_msg)
{
	md5_state_t state;
	char buf[TVK_MAX_MD5_BLOCK_SIZE];
	int got = 0;

	if (TVK_MAX_MD5_BLOCK_SIZE < length)
	{
		*err_msg = tvk_dsprintf(
				*err_msg, "Length %d exceeds maximum MD5 fragment length %d.", length, TVK_MAX_MD5_BLOCK_SIZE);
		return FAIL;
	}

	if ((off_t)-1 == lseek(f, (off_t)offset, SEEK_SET))
	{
		*err_msg = tvk_dsprintf(*err_msg, "Cannot set position to %llu for file \"%s\": %s",
				(unsigned long long)offset, filename, tvk_strerror(errno));
		return FAIL;
	}

	// read() may return fewer bytes than asked for, or be interrupted by a signal; neither is a
	// failure.
	while (got < length)
	{
		ssize_t n = read(f, buf + got, (size_t)(length - got));

		if (-1 == n)
		{
			if (EINTR == errno)
				continue;

			*err_msg = tvk_dsprintf(
					*err_msg, "Cannot read %d bytes from file \"%s\": %s", length, filename, tvk_strerror(errno));
			return FAIL;
		}

		if (0 == n)
			break;

		got += (int)n;
	}

	if (got != length)
	{
		*err_msg = tvk_dsprintf(
				*err_msg, "Cannot read %d bytes from file \"%s\". Read %d bytes only.", length, filename, got);
		return FAIL;
	}

	tvk_md5_init(&state);
	tvk_md5_append(&state, (const md5_byte_t *)buf, length);
	tvk_md5_finish(&state, md5buf);

	return SUCCEED;
}

// Returns 1 for the same place, 0 for another place and -1 when use_ino gives no way to tell.
// Callers must keep -1 apart from 0: an unknown place does not rule out a match.
int compare_file_places(const struct st_logfile *old_file, const struct st_logfile *new_file, int use_ino)
{
	if (1 == use_ino)
		return old_file->dev == new_file->dev && old_file->ino_lo == new_file->ino_lo ? 1 : 0;

	if (2 == use_ino)
	{
		return old_file->dev == new_file->dev && old_file->ino_lo == new_file->ino_lo &&
						old_file->ino_hi == new_file->ino_hi
				? 1
				: 0;
	}

	return -1;
}

int examine_md5_and_place(const md5_byte_t *buf1, const md5_byte_t *buf2, size_t size, int is_same_place)
{
	if (0 != memcmp(buf1, buf2, size))
		return TVK_FILE_NOT_SAME;

	// equal content in another place is a copy; an unknown place counts as
	// the same
	return 0 == is_same_place ? TVK_FILE_COPY : TVK_FILE_SAME;
}

// Hashes the file at block_size bytes: the first block and, when
// last_block_offset is not 0, the block there.  SUCCEED or FAIL with
// *err_msg.
static int hash_blocks_at(const char *filename, int block_size, tvk_uint64_t last_block_offset,
		md5_byte_t *first_md5, md5_byte_t *last_md5, char **err_msg)
{
	int fd, ret = SUCCEED;

	if (-1 == (fd = open_file_helper(filename, err_msg)))
		return FAIL;

	// At offset 0 the last block is the first one, so last_md5 is left unset and the caller must
	// use first_md5 in its place.
	if (SUCCEED != file_part_md5(fd, 0, block_size, first_md5, filename, err_msg))
		ret = FAIL;
	else if (0 != last_block_offset &&
			SUCCEED != file_part_md5(fd, (size_t)last_block_offset, block_size, last_md5, filename, err_msg))
	{
		ret = FAIL;
	}

	if (SUCCEED != close_file_helper(fd, filename, err_msg))
		ret = FAIL;

	return ret;
}

// Tells whether two files of one list begin with the same content, using stored fingerprints where
// block size and offset agree. Otherwise a file is read again with the other's layout: for block
// sizes 300 and 100, the first file is hashed over 100 bytes and compared with the second one's
// fingerprint.
int files_have_same_blocks_md5(const struct st_logfile *log1, const struct st_logfile *log2)
{
	const struct st_logfile *larger, *other;
	md5_byte_t first[MD5_DIGEST_SIZE], last[MD5_DIGEST_SIZE];
	char *err = NULL;
	int ret;

	if (-1 == log1->md5_block_size || -1 == log2->md5_block_size)
		return FAIL;

	if (log1->md5_block_size == log2->md5_block_size)
	{
		if (0 != memcmp(log1->first_block_md5, log2->first_block_md5, MD5_DIGEST_SIZE))
			return FAIL;

		// The same layout and both hashes equal settle the question without opening a file. Two
		// empty files end here as equal.
		if (log1->last_block_offset == log2->last_block_offset)
			return 0 == memcmp(log1->last_block_md5, log2->last_block_md5, MD5_DIGEST_SIZE) ? SUCCEED : FAIL;
	}

	// An empty file has no content to look for in a non-empty one.
	if (0 >= log1->md5_block_size || 0 >= log2->md5_block_size)
		return FAIL;

	if (log1->md5_block_size >= log2->md5_block_size)
	{
		larger = log1;
		other = log2;
	}
	else
	{
		larger = log2;
		other = log1;
	}

	ret = hash_blocks_at(larger->filename, other->md5_block_size, other->last_block_offset, first, last, &err);
	// The reason for a failed read is dropped: a file that cannot be hashed is simply not a proven
	// copy.
	tvk_free(err);

	if (SUCCEED != ret || 0 != memcmp(first, other->first_block_md5, MD5_DIGEST_SIZE))
		return FAIL;

	if (0 != other->last_block_offset && 0 != memcmp(last, other->last_block_md5, MD5_DIGEST_SIZE))
		return FAIL;

	return SUCCEED;
}

// Decides for rotation without copying, where a log keeps its place and only grows. Place and size
// are tested first, then stored fingerprints; the new file is read only when it has a different
// layout. TVK_FILE_RETRY asks for the decision to be made at the next check.
static int is_same_file_logrt(const struct st_logfile *old_file, const struct st_logfile *new_file, int use_ino,
		tvk_log_rotation_options_t options, char **err_msg)
{
	md5_byte_t first[MD5_DIGEST_SIZE], last[MD5_DIGEST_SIZE];

	if (0 == compare_file_places(old_file, new_file, use_ino))
		return TVK_FILE_NOT_SAME;

	// A file that shrank, or is shorter than what was already processed, was truncated or
	// replaced.
	if (old_file->size > new_file->size || old_file->processed_size > new_file->size)
		return TVK_FILE_NOT_SAME;

	// A newer time with an unchanged size is ambiguous: the size may not have been updated yet, or
	// the file was rewritten to the same length.
	if (old_file->size == new_file->size && old_file->mtime < new_file->mtime)
	{
		if (old_file->md5_block_size == new_file->md5_block_size && 0 < old_file->md5_block_size)
		{
			// Different content at the same length proves a rewrite, so there is nothing to wait
			// for.
			if (0 != memcmp(old_file->first_block_md5, new_file->first_block_md5, MD5_DIGEST_SIZE))
				return TVK_FILE_NOT_SAME;

			if (old_file->last_block_offset == new_file->last_block_offset &&
					0 != memcmp(old_file->last_block_md5, new_file->last_block_md5, MD5_DIGEST_SIZE))
			{
				return TVK_FILE_NOT_SAME;
			}
		}

		// Here the time change alone is not a reason to read the file again, so matching
		// fingerprints are enough.
		if (TVK_LOG_ROTATION_NO_REREAD == options &&
				0 == memcmp(old_file->first_block_md5, new_file->first_block_md5, MD5_DIGEST_SIZE) &&
				old_file->last_block_offset == new_file->last_block_offset &&
				0 == memcmp(old_file->last_block_md5, new_file->last_block_md5, MD5_DIGEST_SIZE))
		{
			return TVK_FILE_SAME;
		}

		// The first sighting only postpones. create_old2new_and_copy_of() sets retry to 1 in the
		// old list, so the next check gets past this point if the size is still the same.
		if (0 == old_file->retry)
		{
			if (TVK_LOG_ROTATION_NO_REREAD != options)
			{
				tarvik_log(LOGLEVEL_WARNING,
						"the modification time of log file \"%s\" has been updated without changing its size, "
						"try checking again later",
						old_file->filename);
			}

			return TVK_FILE_RETRY;
		}

		if (TVK_LOG_ROTATION_NO_REREAD == options)
		{
			tarvik_log(LOGLEVEL_WARNING,
					"after changing modification time the size of log file \"%s\" still has not been updated, "
					"consider it to be same file",
					old_file->filename);
			return TVK_FILE_SAME;
		}

		// The wait is over without growth, and in the rereading modes the file is then read from
		// the beginning.
		tarvik_log(LOGLEVEL_WARNING,
				"after changing modification time the size of log file \"%s\" still has not been updated, "
				"consider it to be a new file",
				old_file->filename);
		return TVK_FILE_NOT_SAME;
	}

	// The block size is the file size up to a maximum, so a file that kept its content cannot have
	// a smaller block than before.
	if (-1 == old_file->md5_block_size || -1 == new_file->md5_block_size ||
			old_file->md5_block_size > new_file->md5_block_size)
	{
		return TVK_FILE_NOT_SAME;
	}

	if (old_file->md5_block_size == new_file->md5_block_size)
	{
		if (0 != memcmp(old_file->first_block_md5, new_file->first_block_md5, MD5_DIGEST_SIZE))
			return TVK_FILE_NOT_SAME;

		if (old_file->last_block_offset == new_file->last_block_offset &&
				0 == memcmp(old_file->last_block_md5, new_file->last_block_md5, MD5_DIGEST_SIZE))
		{
			return TVK_FILE_SAME;
		}
	}

	// An empty file at this place can have grown into anything.
	if (0 == old_file->md5_block_size)
		return TVK_FILE_SAME;

	// the new file grew: does it begin with what the old one held?
	if (SUCCEED !=
			hash_blocks_at(new_file->filename, old_file->md5_block_size, old_file->last_block_offset, first, last,
					err_msg))
	{
		return TVK_FILE_ERROR;
	}

	if (0 != memcmp(old_file->first_block_md5, first, MD5_DIGEST_SIZE))
		return TVK_FILE_NOT_SAME;

	if (0 != old_file->last_block_offset && 0 != memcmp(old_file->last_block_md5, last, MD5_DIGEST_SIZE))
		return TVK_FILE_NOT_SAME;

	return TVK_FILE_SAME;
}

// the old block fingerprints compared by place with hashes of the new file
// at the old block size; TVK_FILE_ERROR when the new file cannot be read
static int compare_rehashed(
		const struct st_logfile *old_file, const struct st_logfile *new_file, int is_same_place, char **err_msg)
{
	md5_byte_t first[MD5_DIGEST_SIZE], last[MD5_DIGEST_SIZE];
	int ret;

	// a file truncated and written again may be too short to hold the old
	// last block: it cannot hold the old content, and reading there would
	// fail the matching at every check until the file grew past it
	if (new_file->size < old_file->last_block_offset + (tvk_uint64_t)old_file->md5_block_size)
		return TVK_FILE_NOT_SAME;

	if (SUCCEED !=
			hash_blocks_at(new_file->filename, old_file->md5_block_size, old_file->last_block_offset, first, last,
					err_msg))
	{
		return TVK_FILE_ERROR;
	}

	// A differing first block settles it; the last block is examined only when the first agrees.
	if (TVK_FILE_NOT_SAME ==
			(ret = examine_md5_and_place(old_file->first_block_md5, first, MD5_DIGEST_SIZE, is_same_place)))
	{
		return ret;
	}

	// With offset 0 there is no separate last block, and the result of the first stands.
	if (0 != old_file->last_block_offset)
		ret = examine_md5_and_place(old_file->last_block_md5, last, MD5_DIGEST_SIZE, is_same_place);

	return ret;
}

// Decides for copytruncate rotation, where the content can turn up in a new place while the old
// place starts afresh. Equal content in the same or an unknown place gives TVK_FILE_SAME, in
// another place TVK_FILE_COPY. Place therefore qualifies a match here instead of ruling it out as
// in is_same_file_logrt().
static int is_same_file_logcpt(const struct st_logfile *old_file, const struct st_logfile *new_file, int use_ino,
		const struct st_logfile *new_files, int num_new, char **err_msg)
{
	int is_same_place, ret = TVK_FILE_NOT_SAME, found_matched_dup = 0, found_name_match = 0;

	// A copy or continuation is not older than the file it came from.
	if (old_file->mtime > new_file->mtime)
		return TVK_FILE_NOT_SAME;

	if (-1 == old_file->md5_block_size || -1 == new_file->md5_block_size)
		return TVK_FILE_NOT_SAME;

	is_same_place = compare_file_places(old_file, new_file, use_ino);

	// With the same layout the stored hashes are directly comparable and no file is opened.
	if (old_file->md5_block_size == new_file->md5_block_size &&
			old_file->last_block_offset == new_file->last_block_offset)
	{
		if (TVK_FILE_NOT_SAME ==
				(ret = examine_md5_and_place(
						 old_file->first_block_md5, new_file->first_block_md5, MD5_DIGEST_SIZE, is_same_place)))
		{
			return ret;
		}

		return examine_md5_and_place(
				old_file->last_block_md5, new_file->last_block_md5, MD5_DIGEST_SIZE, is_same_place);
	}

	// An empty file matches only another empty one, which the branch above has handled.
	if (0 == old_file->md5_block_size || 0 == new_file->md5_block_size)
		return TVK_FILE_NOT_SAME;

	// The new file is at least as long as the old block, so it can be hashed with the old layout.
	if (old_file->md5_block_size <= new_file->md5_block_size)
		return compare_rehashed(old_file, new_file, is_same_place, err_msg);

	// The new file is shorter than the old block: look for a file of the new
	// list that begins like it and stands where the old file stood.
	for (int j = 0; j < num_new; j++)
	{
		const struct st_logfile *p = &new_files[j];
		md5_byte_t first[MD5_DIGEST_SIZE], last[MD5_DIGEST_SIZE];
		int fd;

		// Too short to contain the block it would be compared with.
		if (p->size < (tvk_uint64_t)new_file->md5_block_size)
			continue;

		if (0 == strcmp(old_file->filename, new_file->filename) || p == new_file)
		{
			found_name_match = 1;
			continue;
		}

		if (-1 == (fd = open_file_helper(p->filename, err_msg)))
			return TVK_FILE_ERROR;

		if (SUCCEED != file_part_md5(fd, 0, new_file->md5_block_size, first, p->filename, err_msg) ||
				(0 != new_file->last_block_offset &&
						SUCCEED !=
								file_part_md5(fd, (size_t)new_file->last_block_offset, new_file->md5_block_size,
										last, p->filename, err_msg)))
		{
			ret = TVK_FILE_ERROR;
		}
		else
		{
			// The place tested is that of the candidate p, not of the new file, so a match counts
			// as the same file only where the old file stood.
			int place = compare_file_places(old_file, p, use_ino);

			ret = examine_md5_and_place(new_file->first_block_md5, first, MD5_DIGEST_SIZE, place);

			if (TVK_FILE_NOT_SAME != ret && 0 != new_file->last_block_offset)
				ret = examine_md5_and_place(new_file->last_block_md5, last, MD5_DIGEST_SIZE, place);
		}

		if (SUCCEED != close_file_helper(fd, p->filename, err_msg))
			ret = TVK_FILE_ERROR;

		if (TVK_FILE_SAME == ret || TVK_FILE_COPY == ret)
		{
			found_matched_dup = 1;
			break;
		}
	}

	if (0 == found_matched_dup && 0 == found_name_match)
	{
		md5_byte_t first[MD5_DIGEST_SIZE];
		char *err = NULL;
		int fd;

		// an old file that is gone or unreadable is not the same file
		if (-1 == (fd = open_file_helper(old_file->filename, &err)))
		{
			tvk_free(err);
			return TVK_FILE_NOT_SAME;
		}

		if (SUCCEED != file_part_md5(fd, 0, new_file->md5_block_size, first, old_file->filename, &err))
			ret = TVK_FILE_NOT_SAME;
		else
			ret = examine_md5_and_place(new_file->first_block_md5, first, MD5_DIGEST_SIZE, is_same_place);

		close_file_helper(fd, old_file->filename, &err);
		tvk_free(err);
	}

	return ret;
}

// Builds the matching matrix, one row for an old file and one column for a new one, stored row by
// row. With 3 new files the cell for old 1 and new 2 is at 1 * 3 + 2 = 5. The cells are the
// characters '0' for no match, '1' for the same file and '2' for a copy. On SUCCEED the caller
// owns the matrix; on FAIL it has been freed and *old2new is untouched.
int create_old2new_and_copy_of(tvk_log_rotation_options_t rotation_type, struct st_logfile *old_files, int num_old,
		struct st_logfile *new_files, int num_new, int use_ino, char **old2new, char **err_msg)
{
	char *matrix = static_cast<char *>(tvk_malloc(NULL, (size_t)num_old * (size_t)num_new));

	for (int i = 0; i < num_old; i++)
	{
		for (int j = 0; j < num_new; j++)
		{
			char *cell = matrix + (size_t)i * (size_t)num_new + j;
			int rc;

			if (TVK_LOG_ROTATION_LOGCPT == rotation_type)
				rc = is_same_file_logcpt(&old_files[i], &new_files[j], use_ino, new_files, num_new, err_msg);
			else
				rc = is_same_file_logrt(&old_files[i], &new_files[j], use_ino, rotation_type, err_msg);

			switch (rc)
			{
				case TVK_FILE_NOT_SAME:
					*cell = '0';
					break;
				case TVK_FILE_SAME:
					if (1 == old_files[i].retry)
					{
						tarvik_log(LOGLEVEL_DEBUG,
								"%s(): the size of log file \"%s\" has been updated since modification time "
								"change, consider it to be the same file",
								__func__, old_files[i].filename);
						// The doubt is resolved, so a later time change gets its own postponement.
						old_files[i].retry = 0;
					}

					*cell = '1';
					break;
				case TVK_FILE_COPY:
					*cell = '2';
					// When several old files match, the last one in the old list is recorded.
					new_files[j].copy_of = i;
					break;
				case TVK_FILE_RETRY:
					// the previous list stays and carries the mark to the next check
					old_files[i].retry = 1;
					// One undecided file stops the whole matching, since a partial matrix would
					// lose the positions of the others. No message is written for this case.
					tvk_free(matrix);
					return FAIL;
				default:
					tvk_free(matrix);
					return FAIL;
			}

			tarvik_log(LOGLEVEL_DEBUG, "%s(): is_same_file(%s, %s) = %c", __func__, old_files[i].filename,
					new_files[j].filename, *cell);
		}
	}

	*old2new = matrix;

	return SUCCEED;
}

// the only candidate column of a row, -1 for none or several
static int is_uniq_row(const char *old2new, int num_new, int row)
{
	int found = -1;

	for (int j = 0; j < num_new; j++)
	{
		if ('0' == old2new[row * num_new + j])
			continue;

		if (-1 != found)
			return -1;

		found = j;
	}

	return found;
}

// The counterpart for a column: returns the row of its only candidate, -1 for none or several.
static int is_uniq_col(const char *old2new, int num_old, int num_new, int col)
{
	int found = -1;

	for (int i = 0; i < num_old; i++)
	{
		if ('0' == old2new[i * num_new + col])
			continue;

		if (-1 != found)
			return -1;

		found = i;
	}

	return found;
}

// the chosen cell stays; its row and column lose every other unprotected
// candidate
static void cross_out(char *old2new, int num_old, int num_new, int row, int col, const char *protected_rows,
		const char *protected_cols)
{
	for (int j = 0; j < num_new; j++)
	{
		if (j != col && '1' != protected_cols[j])
			old2new[row * num_new + j] = '0';
	}

	for (int i = 0; i < num_old; i++)
	{
		if (i != row && '1' != protected_rows[i])
			old2new[i * num_new + col] = '0';
	}
}

// Reduces the matrix to at most one candidate in a row and in a column, so that a position goes to
// one new file only. Both lists are sorted oldest first, and pairs are chosen so that this order
// is kept.
void resolve_old2new(char *old2new, int num_old, int num_new)
{
	int uniq = 1;

	if (0 >= num_old || 0 >= num_new)
		return;

	for (int i = 0; i < num_old && 1 == uniq; i++)
	{
		// A row without a candidate also gives -1, so a file that vanished sends the matrix
		// through the full procedure too.
		if (-1 == is_uniq_row(old2new, num_new, i))
			uniq = 0;
	}

	for (int j = 0; j < num_new && 1 == uniq; j++)
	{
		if (-1 == is_uniq_col(old2new, num_old, num_new, j))
			uniq = 0;
	}

	if (1 == uniq)
		return;

	tarvik_log(LOGLEVEL_DEBUG, "resolve_old2new(): non-unique mapping");

	// one-to-one pairs are settled and must not be crossed out
	char *protected_rows = static_cast<char *>(tvk_malloc(NULL, (size_t)num_old + 1));
	char *protected_cols = static_cast<char *>(tvk_malloc(NULL, (size_t)num_new + 1));

	memset(protected_rows, '0', (size_t)num_old);
	memset(protected_cols, '0', (size_t)num_new);

	for (int i = 0; i < num_old; i++)
	{
		int j = is_uniq_row(old2new, num_new, i);

		// Unique in its row is not enough: another old file may claim the same column. Only a pair
		// unique both ways is protected.
		if (-1 != j && -1 != is_uniq_col(old2new, num_old, num_new, j))
		{
			protected_rows[i] = '1';
			protected_cols[j] = '1';
		}
	}

	// With more old files than new, the oldest are taken to be gone, so pairing runs from the
	// newest end. Three old and two new files with '1' in every cell: old 2 takes new 1, old 1
	// takes new 0, and old 0 is left without a match.
	if (num_old > num_new)
	{
		for (int i = num_old - 1; 0 <= i; i--)
		{
			if ('1' == protected_rows[i])
				continue;

			for (int j = num_new - 1; 0 <= j; j--)
			{
				if ('0' != old2new[i * num_new + j] && '1' != protected_cols[j])
				{
					cross_out(old2new, num_old, num_new, i, j, protected_rows, protected_cols);
					break;
				}
			}
		}
	}
	else
	{
		// Otherwise pairing starts at the oldest end and the surplus new files are the newest.
		// Rows 110 and 111 become 100 and 010: old 0 takes new 0, which clears that column for old
		// 1, and old 1 then takes new 1.
		for (int i = 0; i < num_old; i++)
		{
			if ('1' == protected_rows[i])
				continue;

			for (int j = 0; j < num_new; j++)
			{
				if ('0' != old2new[i * num_new + j] && '1' != protected_cols[j])
				{
					cross_out(old2new, num_old, num_new, i, j, protected_rows, protected_cols);
					break;
				}
			}
		}
	}

	tvk_free(protected_cols);
	tvk_free(protected_rows);
}

// the position of an old file carried into a new file that holds its content
static void transfer_position(const struct st_logfile *old_file, struct st_logfile *new_file, int *seq)
{
	// Finished and not grown: the file gets the next sequence number, which marks it as processed.
	// In the other case the position only moves forward and never past the end, so a file
	// processed to 500 of 500 that is now 800 long resumes at 500 without a number.
	if (old_file->size == old_file->processed_size && old_file->size == new_file->size)
	{
		new_file->processed_size = old_file->processed_size;
		new_file->seq = (*seq)++;
	}
	else if (new_file->processed_size < old_file->processed_size)
		new_file->processed_size = TVK_MIN(old_file->processed_size, new_file->size);
}

// An old file with nothing processed is normally left out. Otherwise an empty one, with 0
// processed of 0, would pass for finished and take a sequence number. A file marked incomplete is
// transferred even so, and the new file keeps the mark unless it has grown.
static void transfer_to_column(const struct st_logfile *old_file, struct st_logfile *new_file, int *seq)
{
	if (0 != old_file->incomplete)
	{
		if (new_file->size <= old_file->size)
			new_file->incomplete = 1;

		transfer_position(old_file, new_file, seq);
	}
	else if (0 != old_file->processed_size)
		transfer_position(old_file, new_file, seq);
}

// Takes the first candidate only. After resolve_old2new() there is no second one in a row.
void transfer_for_rotate(const struct st_logfile *logfiles_old, int idx, struct st_logfile *logfiles,
		int logfiles_num, const char *old2new, int *seq)
{
	const char *row = old2new + (size_t)idx * (size_t)logfiles_num;

	for (int j = 0; j < logfiles_num; j++)
	{
		if ('0' != row[j])
		{
			transfer_to_column(&logfiles_old[idx], &logfiles[j], seq);
			break;
		}
	}
}

// Goes through the whole row, because several new files may hold the old content and must not be
// read again. resolve_old2new() is not used for this rotation type.
void transfer_for_copytruncate(const struct st_logfile *logfiles_old, int idx, struct st_logfile *logfiles,
		int logfiles_num, const char *old2new, int *seq)
{
	const char *row = old2new + (size_t)idx * (size_t)logfiles_num;

	for (int j = 0; j < logfiles_num; j++)
	{
		if ('0' != row[j])
			transfer_to_column(&logfiles_old[idx], &logfiles[j], seq);
	}
}

// Carries the state of the previous check into the fresh list and chooses where reading goes on.
// On FAIL the new list has received no positions. *start_idx is left alone when no old file had a
// sequence number.
int update_new_list_from_old(tvk_log_rotation_options_t rotation_type, struct st_logfile *logfiles_old,
		int logfiles_num_old, struct st_logfile *logfiles, int logfiles_num, int use_ino, int *seq, int *start_idx,
		tvk_uint64_t *lastlogsize, char **err_msg)
{
	char *old2new = NULL;
	int max_old_seq = 0, old_last = -1;

	if (SUCCEED !=
			create_old2new_and_copy_of(rotation_type, logfiles_old, logfiles_num_old, logfiles, logfiles_num,
					use_ino, &old2new, err_msg))
	{
		return FAIL;
	}

	// A single pair cannot be ambiguous, and copytruncate needs its multiple matches.
	if (TVK_LOG_ROTATION_LOGCPT != rotation_type && (1 < logfiles_num_old || 1 < logfiles_num))
		resolve_old2new(old2new, logfiles_num_old, logfiles_num);

	for (int i = 0; i < logfiles_num_old; i++)
	{
		if (TVK_LOG_ROTATION_LOGCPT == rotation_type)
			transfer_for_copytruncate(logfiles_old, i, logfiles, logfiles_num, old2new, seq);
		else
			transfer_for_rotate(logfiles_old, i, logfiles, logfiles_num, old2new, seq);

		// The highest sequence number marks the file processed last. The comparison starts from 0,
		// so files without a number are not considered.
		if (max_old_seq < logfiles_old[i].seq)
		{
			max_old_seq = logfiles_old[i].seq;
			old_last = i;
		}
	}

	// reading goes on in the file that now holds the last file processed
	if (-1 != old_last)
	{
		const char *row = old2new + (size_t)old_last * (size_t)logfiles_num;
		int j;

		// Looks for the first new file that matches the one processed last.
		for (j = 0; j < logfiles_num && '0' == row[j]; j++)
			;

		if (j < logfiles_num)
			*start_idx = j;
		else
		{
			*start_idx = 0;

			if (0 < logfiles_num)
				*lastlogsize = logfiles[0].processed_size;
		}
	}

	tvk_free(old2new);

	return SUCCEED;
}

// Marks all files but the newest as read. With three files the first two get numbers 1 and 2, *seq
// ends at 3 and *start_idx at 2. The newest is left unchanged for the caller to position.
void skip_old_data_in_list(struct st_logfile *logfiles, int logfiles_num, int *seq, int *start_idx)
{
	if (0 == logfiles_num)
		return;

	*seq = 1;

	for (int i = 0; i < logfiles_num - 1; i++)
	{
		logfiles[i].processed_size = logfiles[i].size;
		logfiles[i].seq = (*seq)++;
	}

	*start_idx = logfiles_num - 1;
}

// Returns the index with the greatest sequence number, the lowest such index on a tie. An empty
// list also gives 0, so the caller must check the count before using it.
int find_last_processed_file_in_logfiles_list(const struct st_logfile *logfiles, int logfiles_num)
{
	int last = 0;

	for (int i = 1; i < logfiles_num; i++)
	{
		if (logfiles[last].seq < logfiles[i].seq)
			last = i;
	}

	return last;
}

// Corrects neighbours whose times are equal and whose name order contradicts their history.
// Entries are visited in one pass and swapped in place, names included, so ownership stays within
// the list.
void ensure_order_if_mtimes_equal(const struct st_logfile *logfiles_old, struct st_logfile *logfiles,
		int logfiles_num, int use_ino, int *start_idx)
{
	for (int i = 0; i < logfiles_num - 1; i++)
	{
		struct st_logfile *a = &logfiles[i], *b = &logfiles[i + 1], tmp;
		int swap = 0;

		if (a->mtime != b->mtime)
			continue;

		// A processed file goes before an unprocessed one, since reading moves towards the end of
		// the list.
		if (0 == a->seq && 0 < b->seq)
			swap = 1;
		else if (-1 != b->copy_of && NULL != logfiles_old)
		{
			// copy_of is an index into the old list, so it can be followed only while that list is
			// at hand.
			const struct st_logfile *original = &logfiles_old[b->copy_of];

			// Here a stands where the original stood and b is the copy. The copy holds the earlier
			// content and goes first, unless a already has the lower sequence number.
			if (1 == compare_file_places(original, a, use_ino))
			{
				if (a->seq >= b->seq)
					swap = 1;
			}
			else if (0 == strcmp(a->filename, original->filename))
				swap = 1;
		}

		if (0 == swap)
			continue;

		tarvik_log(LOGLEVEL_DEBUG, "ensure_order_if_mtimes_equal() swapping files '%s' and '%s'", a->filename,
				b->filename);

		tmp = *a;
		*a = *b;
		*b = tmp;

		// *start_idx has to follow the file it pointed to, not the position in the array.
		if (i == *start_idx)
			*start_idx = i + 1;
		else if (i + 1 == *start_idx)
			*start_idx = i;
	}
}

// The entry i itself is left out; 0 means no copy has been processed at all.
tvk_uint64_t max_processed_size_in_copies(const struct st_logfile *logfiles, int logfiles_num, int i)
{
	tvk_uint64_t max = 0;

	for (int j = 0; j < logfiles_num; j++)
	{
		// The cheap comparison comes first, because checking the fingerprints may open and hash a
		// file.
		if (j != i && max < logfiles[j].processed_size &&
				SUCCEED == files_have_same_blocks_md5(&logfiles[i], &logfiles[j]))
		{
			max = logfiles[j].processed_size;
		}
	}

	return max;
}

// Brings copies of file i level with the one processed furthest, so the same lines are not
// reported again from another copy. The transfer works in both directions and can raise file i
// itself.
void handle_multiple_copies(struct st_logfile *logfiles, int logfiles_num, int i)
{
	for (int j = 0; j < logfiles_num; j++)
	{
		struct st_logfile *from, *to;

		if (j == i || logfiles[i].processed_size == logfiles[j].processed_size ||
				SUCCEED != files_have_same_blocks_md5(&logfiles[i], &logfiles[j]))
		{
			continue;
		}

		if (logfiles[i].processed_size > logfiles[j].processed_size)
		{
			from = &logfiles[i];
			to = &logfiles[j];
		}
		else
		{
			from = &logfiles[j];
			to = &logfiles[i];
		}

		// The receiving file may be shorter: 700 carried into a file of 600 bytes becomes 600.
		to->processed_size = TVK_MIN(from->processed_size, to->size);

		tarvik_log(LOGLEVEL_DEBUG,
				"handle_multiple_copies() file '%s' processed_size:%llu transferred to file '%s' "
				"processed_size:%llu",
				from->filename, (unsigned long long)from->processed_size, to->filename,
				(unsigned long long)to->processed_size);
	}
}

// Keeps the time stamp from moving past a file that has a copy in the list. pick_logfiles() leaves
// out files older than the given time, so the copy would be missing from the next list and could
// no longer be matched. For times 100, 200 and 300 where the first two are copies processed
// equally far, *mtime goes back from 300 to 200.
void delay_update_if_copies(struct st_logfile *logfiles, int logfiles_num, int *mtime, tvk_uint64_t *lastlogsize)
{
	int keep;

	if (0 == logfiles_num)
		return;

	// Starts at the newest file, so without copies the time is compared with that one.
	keep = logfiles_num - 1;

	for (int i = 0; i < logfiles_num; i++)
	{
		// Empty files share one fingerprint and would all look like copies.
		if (0 == logfiles[i].size)
			continue;

		for (int j = i + 1; j < logfiles_num; j++)
		{
			if (0 == logfiles[j].size || SUCCEED != files_have_same_blocks_md5(&logfiles[i], &logfiles[j]))
				continue;

			// Of a pair, the file processed further is the one to keep; on a tie it is the later
			// one. The lowest such index over all pairs wins.
			int candidate = logfiles[i].processed_size > logfiles[j].processed_size ? i : j;

			if (candidate < keep)
				keep = candidate;
		}
	}

	if (logfiles[keep].mtime >= *mtime)
		return;

	tarvik_log(LOGLEVEL_DEBUG,
			"delay_update_if_copies(): setting mtime back from %d to %d, lastlogsize from %llu to %llu", *mtime,
			logfiles[keep].mtime, (unsigned long long)*lastlogsize,
			(unsigned long long)logfiles[keep].processed_size);

	*mtime = logfiles[keep].mtime;
	*lastlogsize = logfiles[keep].processed_size;

	// Files after the kept one lose their number, so none of them can be taken for the last one
	// processed.
	for (int i = keep + 1; i < logfiles_num; i++)
		logfiles[i].seq = 0;
}

// Extends fingerprints of files that were shorter than the largest block when hashed and have
// grown since. A larger block tells files apart better. Works from the size in the entry, which
// must be current.
void refresh_logfile_fingerprints(struct st_logfile *logfiles, int logfiles_num)
{
	for (int i = 0; i < logfiles_num; i++)
	{
		struct st_logfile *lf = &logfiles[i];
		md5_byte_t first[MD5_DIGEST_SIZE], last[MD5_DIGEST_SIZE];
		int block_size;
		tvk_uint64_t offset;
		char *err = NULL;

		// Left alone are entries without fingerprints, those already at the largest block and
		// those that have not grown.
		if (0 > lf->md5_block_size || TVK_MAX_MD5_BLOCK_SIZE <= lf->md5_block_size ||
				(tvk_uint64_t)lf->md5_block_size >= lf->size)
		{
			continue;
		}

		block_size = (int)TVK_MIN(lf->size, (tvk_uint64_t)TVK_MAX_MD5_BLOCK_SIZE);
		offset = lf->size - (tvk_uint64_t)block_size;

		// a failure keeps the old fingerprints, which still describe the file
		if (SUCCEED == hash_blocks_at(lf->filename, block_size, offset, first, last, &err))
		{
			// The four fields describe one layout and change together, only after both hashes have
			// succeeded.
			lf->md5_block_size = block_size;
			memcpy(lf->first_block_md5, first, MD5_DIGEST_SIZE);
			lf->last_block_offset = offset;
			memcpy(lf->last_block_md5, 0 == offset ? first : last, MD5_DIGEST_SIZE);
		}

		tvk_free(err);
	}
}

// Computes the first fingerprints of a new list. A file no longer than the largest block is hashed
// whole: its block size is its length and its last block starts at 0. One unreadable file fails
// the whole list.
static int fill_file_details(struct st_logfile *logfiles, int logfiles_num, char **err_msg)
{
	for (int i = 0; i < logfiles_num; i++)
	{
		struct st_logfile *lf = &logfiles[i];

		lf->md5_block_size = (int)TVK_MIN(lf->size, (tvk_uint64_t)TVK_MAX_MD5_BLOCK_SIZE);
		lf->last_block_offset = lf->size - (tvk_uint64_t)lf->md5_block_size;

		if (SUCCEED !=
				hash_blocks_at(lf->filename, lf->md5_block_size, lf->last_block_offset, lf->first_block_md5,
						lf->last_block_md5, err_msg))
		{
			return FAIL;
		}

		// Keeps both hashes comparable for short files, as hash_blocks_at() sets no last hash at
		// offset 0.
		if (0 == lf->last_block_offset)
			memcpy(lf->last_block_md5, lf->first_block_md5, MD5_DIGEST_SIZE);
	}

	return SUCCEED;
}

// Splits at the last slash, so the name pattern itself cannot contain one. On success the caller
// owns both strings; on failure neither is left allocated.
static int split_filename(const char *filename, char **directory, char **filename_regexp, char **err_msg)
{
	const char *separator;
	struct stat st;

	if ('\0' == *filename)
	{
		*err_msg = tvk_strdup(*err_msg, "Cannot split empty path.");
		return FAIL;
	}

	if (NULL == (separator = strrchr(filename, '/')))
	{
		*err_msg = tvk_dsprintf(*err_msg, "Cannot find separator \"%c\" in path.", '/');
		return FAIL;
	}

	if ('\0' == separator[1])
	{
		*err_msg = tvk_dsprintf(*err_msg, "Cannot split path by \"%c\".", '/');
		return FAIL;
	}

	*directory = static_cast<char *>(tvk_malloc(NULL, (size_t)(separator - filename) + 2));
	// The directory keeps its slash, so names can be appended directly. For /var/log/app.* the
	// slash is at 8, and 10 bytes hold /var/log/ and the terminator.
	tvk_strlcpy(*directory, filename, (size_t)(separator - filename) + 2);

	if (0 != stat(*directory, &st))
	{
		*err_msg = tvk_dsprintf(*err_msg, "Cannot obtain directory information: %s", tvk_strerror(errno));
		tvk_free(*directory);
		return FAIL;
	}

	if (0 == S_ISDIR(st.st_mode))
	{
		*err_msg = tvk_dsprintf(*err_msg, "Base path \"%s\" is not a directory.", *directory);
		tvk_free(*directory);
		return FAIL;
	}

	*filename_regexp = tvk_strdup(NULL, separator + 1);

	return SUCCEED;
}

// Adds the regular files of a directory that match the pattern and are not older than mtime. The
// directory must end with a slash. Files added before a failure stay in the list, and
// make_logfile_list() clears them.
static int pick_logfiles(const char *directory, int mtime, const tvk_regexp_t *re, int *use_ino,
		struct st_logfile **logfiles, int *logfiles_alloc, int *logfiles_num, char **err_msg)
{
	DIR *dir;
	struct dirent *d_ent;
	std::string path;

	if (NULL == (dir = opendir(directory)))
	{
		*err_msg = tvk_dsprintf(
				*err_msg, "Cannot open directory \"%s\" for reading: %s", directory, tvk_strerror(errno));
		return FAIL;
	}

	*use_ino = 1;

	while (NULL != (d_ent = readdir(dir)))
	{
		struct stat st;

		// relative to the open directory: a directory of many entries is not
		// resolved again from the root for each of them
		if (0 != fstatat(dirfd(dir), d_ent->d_name, &st, 0))
		{
			// An entry can vanish between readdir() and the query, so one failure must not end the
			// listing.
			tarvik_log(LOGLEVEL_DEBUG, "cannot process entry '%s%s': %s", directory, d_ent->d_name,
					tvk_strerror(errno));
			continue;
		}

		// The time limit includes equality, which keeps the file with the last recorded time in
		// the list. Symbolic links are followed, so a link to a regular file is accepted.
		if (S_ISREG(st.st_mode) && mtime <= st.st_mtime &&
				SUCCEED == tvk_regexp_match_precompiled(d_ent->d_name, re))
		{
			path.assign(directory).append(d_ent->d_name);
			add_logfile(logfiles, logfiles_alloc, logfiles_num, path.c_str(), &st);
		}
	}

	if (0 != closedir(dir))
	{
		*err_msg = tvk_dsprintf(*err_msg, "Cannot close directory \"%s\": %s", directory, tvk_strerror(errno));
		return FAIL;
	}

	return SUCCEED;
}

// Returns TVK_NO_FILE_ERROR for a directory that could be searched but held no suitable file, and
// FAIL for other problems, including a directory whose entries cannot be examined. The empty list
// cases are only logged and leave *err_msg unset.
static int make_logrt_list(const char *filename, int mtime, struct st_logfile **logfiles, int *logfiles_alloc,
		int *logfiles_num, int *use_ino, char **err_msg)
{
	char *directory = NULL, *format = NULL;
	tvk_regexp_t *re = NULL;
	const char *regexp_err = NULL;
	int ret = FAIL;

	if (SUCCEED != split_filename(filename, &directory, &format, err_msg))
		return FAIL;

	if (SUCCEED != tvk_regexp_compile(format, &re, &regexp_err))
	{
		*err_msg = tvk_dsprintf(
				*err_msg, "Cannot compile a regular expression describing filename pattern: %s", regexp_err);
		goto out;
	}

	if (SUCCEED != pick_logfiles(directory, mtime, re, use_ino, logfiles, logfiles_alloc, logfiles_num, err_msg))
		goto out;

	ret = SUCCEED;

	if (0 == *logfiles_num)
	{
		// without "execute" no entry can be examined, so an empty list says
		// nothing about the files
		if (0 == access(directory, X_OK))
		{
			tarvik_log(LOGLEVEL_WARNING, "there are no recently modified files matching \"%s\" in \"%s\"", format,
					directory);
			ret = TVK_NO_FILE_ERROR;
		}
		else
		{
			tarvik_log(LOGLEVEL_WARNING,
					"insufficient access rights (no \"execute\" permission) to directory \"%s\": %s", directory,
					tvk_strerror(errno));
		}
	}
out:
	tvk_regexp_free(re);
	tvk_free(format);
	tvk_free(directory);

	return ret;
}

// Lists the files, then fingerprints them. A log item has exactly one file, taken whatever its
// time; a logrt item has those its pattern selects. A result other than SUCCEED always leaves the
// list empty.
int make_logfile_list(unsigned char flags, const char *filename, int mtime, struct st_logfile **logfiles,
		int *logfiles_alloc, int *logfiles_num, int *use_ino, char **err_msg)
{
	int ret;

	if (0 != (ACTIVE_FLAG_LOG & flags))
	{
		struct stat st;

		if (0 != stat(filename, &st))
		{
			*err_msg = tvk_dsprintf(
					*err_msg, "Cannot obtain information for file \"%s\": %s", filename, tvk_strerror(errno));
			// A file that cannot be queried gets its own code, apart from the FAIL given to
			// something that exists but is not a regular file.
			ret = TVK_NO_FILE_ERROR;
		}
		else if (0 == S_ISREG(st.st_mode))
		{
			*err_msg = tvk_dsprintf(*err_msg, "\"%s\" is not a regular file.", filename);
			ret = FAIL;
		}
		else
		{
			add_logfile(logfiles, logfiles_alloc, logfiles_num, filename, &st);
			*use_ino = 1;
			ret = SUCCEED;
		}
	}
	else if (0 != (ACTIVE_FLAG_LOGRT & flags))
		ret = make_logrt_list(filename, mtime, logfiles, logfiles_alloc, logfiles_num, use_ino, err_msg);
	else
	{
		THIS_SHOULD_NEVER_HAPPEN;
		*err_msg = tvk_dsprintf(*err_msg, "%s(): internal error: invalid flags:%hhu", __func__, flags);
		ret = FAIL;
	}

	// Fingerprints come last, once the list is complete; the entries are not comparable without
	// them.
	if (SUCCEED == ret && SUCCEED != fill_file_details(*logfiles, *logfiles_num, err_msg))
		ret = FAIL;

	if (SUCCEED != ret)
		destroy_logfile_list(logfiles, logfiles_alloc, logfiles_num);

	return ret;
}
