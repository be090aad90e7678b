// The persistent state files of log items: names, directories, the one-line
// JSON format, the pending records and the files of vanished items.
#include "persistent_state.h"

#include "log.h"
#include "md5.h"
#include "tvkjson.h"
#include "tvkkey.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

// Keeps the read position of log items across restarts as one small JSON file per item. Paths are
// built from hashes: base directory, then a directory per server and port, then a file per item
// key. On the way in, the file's first line is read into a buffer and parsed into a position and,
// if recorded, one log file description. On the way out, records are found or created by key in a
// caller's vector, filled from a log file, written out together and then cleared. A second vector
// holds keys of vanished items until their files are old enough to delete. No state lives here
// between calls beyond those two vectors, whose elements own their strings.
TVK_VECTOR_IMPL(pre_persistent, tvk_pre_persistent_t)
TVK_VECTOR_IMPL(persistent_inactive, tvk_persistent_inactive_t)

// files of an item missed for this long are removed
#define PERSISTENT_INACTIVE_SECONDS 86400

int tvk_pre_persistent_compare_func(const void *d1, const void *d2)
{
	// Just the key takes part, so a probe element with nothing but key_orig set is enough for a
	// search.
	return strcmp(static_cast<const tvk_pre_persistent_t *>(d1)->key_orig,
			static_cast<const tvk_pre_persistent_t *>(d2)->key_orig);
}

// Orders by key alone, for the same kind of probe search in the inactive list.
int tvk_persistent_inactive_compare_func(const void *d1, const void *d2)
{
	return strcmp(static_cast<const tvk_persistent_inactive_t *>(d1)->key_orig,
			static_cast<const tvk_persistent_inactive_t *>(d2)->key_orig);
}

// Builds a fixed-alphabet name from any text: the MD5 digest in hex followed by the text's length
// in decimal. A slash or other awkward character in the input therefore can't reach the path. The
// nine characters of "srv:10051" give 32 hex digits and then "9". The caller frees the result.
char *str2file_name_part(const char *str)
{
	md5_state_t state;
	md5_byte_t md5[MD5_DIGEST_SIZE];
	char md5buf[MD5_DIGEST_SIZE * 2 + 1];
	size_t len = strlen(str);

	tvk_md5_init(&state);
	tvk_md5_append(&state, (const md5_byte_t *)str, (int)len);
	tvk_md5_finish(&state, md5);
	tvk_md5buf2str(md5, md5buf);

	return tvk_dsprintf(NULL, "%s" TVK_FS_SIZE_T, md5buf, len);
}

// Hashes "server:port" as one text, so two ports on the same host get separate directories.
char *active_server2dir_name_part(const char *server, unsigned short port)
{
	char *endpoint, *part;

	endpoint = tvk_dsprintf(NULL, "%s:%hu", server, port);
	part = str2file_name_part(endpoint);
	tvk_free(endpoint);

	return part;
}

// Builds the path without touching the disk; the caller frees it.
char *make_persistent_server_directory_name(const char *base_path, const char *server, unsigned short port)
{
	char *part, *dir;

	part = active_server2dir_name_part(server, port);
	dir = tvk_dsprintf(NULL, "%s/%s", base_path, part);
	tvk_free(part);

	return dir;
}

// follow_links: the base path and its prefixes are checked with stat, since a
// prefix such as /var/run may be a symbolic link; the server directory itself
// is not followed.
static int create_persistent_directory(const char *pathname, int follow_links, char **error)
{
	struct stat st;
	int rc;

	// Creating first and examining afterwards leaves no gap between a check for existence and the
	// creation. Mode 0700 applies to new directories; an existing one keeps its mode.
	if (0 == mkdir(pathname, 0700))
	{
		tarvik_log(LOGLEVEL_DEBUG, "%s(): created directory:[%s]", __func__, pathname);
		return SUCCEED;
	}

	// Any failure other than "already exists" is final. An existing entry still has to prove that
	// it is a directory.
	if (EEXIST != errno)
	{
		*error = tvk_dsprintf(
				*error, "%s(): cannot create directory \"%s\": %s", __func__, pathname, tvk_strerror(errno));
		return FAIL;
	}

	rc = 0 != follow_links ? stat(pathname, &st) : lstat(pathname, &st);

	if (0 != rc)
	{
		*error = tvk_dsprintf(*error, "cannot obtain directory information: %s", tvk_strerror(errno));
		return FAIL;
	}

	// With lstat a symbolic link ends up here too, even if it points to a directory.
	if (0 == S_ISDIR(st.st_mode))
	{
		*error = tvk_strdup(*error, "file exists but is not a directory");
		return FAIL;
	}

	return SUCCEED;
}

// Creates every missing level from the top down, since mkdir makes a single level at a time. It
// stops at the first level that fails and leaves those already made in place.
static int create_base_path_directories(const char *pathname, char **error)
{
	char *path;
	int ret = SUCCEED;

	tarvik_log(LOGLEVEL_DEBUG, "%s(): pathname:[%s]", __func__, pathname);

	if ('/' != *pathname)
	{
		*error = tvk_strdup(
				*error, "persistent directory name is not an absolute path, it does not start with '/'");
		return FAIL;
	}

	path = tvk_strdup(NULL, pathname);

	// Each slash is briefly turned into a terminator, so the copy reads as a prefix. For
	// "/var/lib/state" the loop handles "/var" and "/var/lib". It starts after the leading slash,
	// as cutting there would give an empty path.
	for (char *p = path + 1; '\0' != *p && SUCCEED == ret; p++)
	{
		if ('/' != *p)
			continue;

		*p = '\0';
		tarvik_log(LOGLEVEL_DEBUG, "%s(): checking directory:[%s]", __func__, path);
		ret = create_persistent_directory(path, 1, error);
		*p = '/';
	}

	// The last component has no slash after it, so the loop has not handled it: this is
	// "/var/lib/state" itself.
	if (SUCCEED == ret)
	{
		tarvik_log(LOGLEVEL_DEBUG, "%s(): checking directory:[%s]", __func__, path);
		ret = create_persistent_directory(path, 1, error);
	}

	tvk_free(path);

	return ret;
}

// Another user's directory, or one others may write to, would let them plant
// links that the agent then writes through.
static int persistent_server_directory_is_safe(const char *pathname)
{
	struct stat st;

	// The mode test refuses a directory that group or others can write to, even when the owner is
	// right.
	if (0 != lstat(pathname, &st) || 0 == S_ISDIR(st.st_mode) || geteuid() != st.st_uid ||
			0 != (st.st_mode & (S_IWGRP | S_IWOTH)))
	{
		return FAIL;
	}

	// Ownership does not imply access: an owned directory with mode 0500 passes the tests above
	// but lacks write permission for an ordinary user.
	return 0 == access(pathname, R_OK | W_OK | X_OK) ? SUCCEED : FAIL;
}

// Returns the directory's path, which the caller frees, or NULL with *error set. The base path has
// to exist before the server directory can be made in it, and the ownership and mode test runs
// last so that it also covers a directory that was already there.
char *tvk_create_persistent_server_directory(
		const char *base_path, const char *server, unsigned short port, char **error)
{
	char *server_dir, *err = NULL;

	if (SUCCEED != create_base_path_directories(base_path, error))
		return NULL;

	server_dir = make_persistent_server_directory_name(base_path, server, port);

	// The detail goes to a separate err so that it can be wrapped in a message naming the
	// directory.
	if (SUCCEED != create_persistent_directory(server_dir, 0, &err))
	{
		*error = tvk_dsprintf(*error, "cannot create directory \"%s\": %s", server_dir, err);
		tvk_free(err);
		tvk_free(server_dir);
		return NULL;
	}

	if (SUCCEED != persistent_server_directory_is_safe(server_dir))
	{
		*error = tvk_dsprintf(*error, "insufficient access rights to directory \"%s\"", server_dir);
		tvk_free(server_dir);
		return NULL;
	}

	return server_dir;
}

// The same key and directory give the same name on each run, which is how a restarted agent finds
// its earlier state. The caller frees the result.
char *tvk_make_persistent_file_name(const char *persistent_server_dir, const char *item_key)
{
	char *part, *name;

	part = str2file_name_part(item_key);
	name = tvk_dsprintf(NULL, "%s/%s", persistent_server_dir, part);
	tvk_free(part);

	return name;
}

// Puts the first line of the file, without its line ending, into buf. Text beyond buf_size - 1
// bytes is not read.
int tvk_read_persistent_file(const char *filename, char *buf, size_t buf_size, char **err_msg)
{
	size_t got = 0;
	ssize_t n;
	int fd, ret = SUCCEED;

	// O_NOFOLLOW makes the open fail if the last path component is a symbolic link, and O_CLOEXEC
	// keeps the descriptor out of programs started meanwhile.
	if (-1 == (fd = open(filename, O_RDONLY | O_NOFOLLOW | O_CLOEXEC)))
	{
		*err_msg = tvk_dsprintf(*err_msg, "cannot open file \"%s\": %s", filename, tvk_strerror(errno));
		return FAIL;
	}

	// One read may return less than asked for, so reading goes on until end of file or a full
	// buffer. One byte stays reserved for the terminator; a buf_size of 0 or 1 skips the loop and
	// ends as a failure.
	while (got + 1 < buf_size && 0 != (n = read(fd, buf + got, buf_size - 1 - got)))
	{
		if (-1 == n)
		{
			// An interrupted read has consumed nothing and is simply repeated.
			if (EINTR == errno)
				continue;

			break;
		}

		got += (size_t)n;
	}

	// An empty file is a failure, since it holds no position to restore. The buffer is not
	// terminated in this case, so the caller must not use it.
	if (0 == got)
	{
		*err_msg = tvk_dsprintf(*err_msg, "cannot read from file \"%s\" or file empty", filename);
		ret = FAIL;
	}
	else
	{
		buf[got] = '\0';
		// If there is no line break, strcspn returns the full length and this just rewrites the
		// terminator.
		buf[strcspn(buf, "\r\n")] = '\0';
	}

	if (0 != close(fd))
		tarvik_log(LOGLEVEL_CRITICAL, "cannot close file \"%s\": %s", filename, tvk_strerror(errno));

	return ret;
}

// a decimal member as an int, clamped so that out-of-range texts stay out of
// range
static int persistent_str2int(const char *str)
{
	// A plain cast could turn a bad value into a plausible one: 4294967296 would typically become
	// 0, while here it becomes INT_MAX. strtoll itself saturates for texts beyond long long.
	long long v = strtoll(str, NULL, 10);

	return v > INT_MAX ? INT_MAX : (v < INT_MIN ? INT_MIN : (int)v);
}

// Accepts two record forms. The short one has just mtime and processed_size and leaves the log
// file list empty; the full one also yields a list of one element, which the caller then owns
// along with its filename. On failure neither the list nor the position outputs are changed.
int tvk_restore_file_details(const char *str, struct st_logfile **logfiles, int *logfiles_num,
		tvk_uint64_t *processed_size, int *mtime, char **err_msg)
{
	struct tvk_json_parse jp;
	char tmp[MAX_STRING_LEN], *filename = NULL;
	tvk_json_type_t type;
	int mtime_tmp = 0, seq = 0, incomplete = 0, copy_of = 0, md5_block_size = 0, ret = FAIL;
	tvk_uint64_t dev = 0, ino_lo = 0, ino_hi = 0, size = 0, processed_size_tmp = 0, last_block_offset = 0;
	md5_byte_t first_block_md5[MD5_DIGEST_SIZE], last_block_md5[MD5_DIGEST_SIZE];
	int got_mtime, got_processed_size, got_filename, got_seq, got_incomplete, got_copy_of, got_dev, got_ino_lo,
			got_ino_hi, got_size, got_md5_block_size, got_first_block_md5, got_last_block_offset,
			got_last_block_md5, sum;
	const char *out_of_range = NULL;

	// A list that already has entries would be overwritten and its memory lost, so the caller must
	// pass an empty one.
	if (0 != *logfiles_num)
	{
		THIS_SHOULD_NEVER_HAPPEN;
		tarvik_log(LOGLEVEL_WARNING, "%s(): non-empty log file list, logfiles_num:%d", __func__, *logfiles_num);
		*err_msg =
				tvk_dsprintf(*err_msg, "%s(): non-empty log file list, logfiles_num:%d", __func__, *logfiles_num);
		return FAIL;
	}

	if (SUCCEED != tvk_json_open(str, &jp))
	{
		*err_msg = tvk_dsprintf(*err_msg, "cannot parse persistent data: %s", tvk_json_strerror());
		return FAIL;
	}

	// The helpers share tmp and jp, so each value has to be converted or copied before the next
	// lookup overwrites tmp.
	auto get = [&](const char *name) {
		return SUCCEED == tvk_json_value_by_name(&jp, name, tmp, sizeof(tmp), &type);
	};
	auto get_int = [&](const char *name, int *value) {
		if (!get(name))
			return 0;

		*value = persistent_str2int(tmp);
		return 1;
	};
	// Text that is_uint64 rejects counts as a missing member, so a malformed processed_size is
	// reported as missing.
	auto get_uint64 = [&](const char *name, tvk_uint64_t *value) {
		return get(name) && SUCCEED == is_uint64(tmp, value) ? 1 : 0;
	};
	// Demands exactly MD5_DIGEST_SIZE converted bytes; a digest cut short counts as missing
	// instead of leaving part of the array unset.
	auto get_md5 = [&](const char *name, md5_byte_t *md5) {
		return get(name) && MD5_DIGEST_SIZE == tvk_hex2bin((const unsigned char *)tmp, md5, MD5_DIGEST_SIZE) ? 1
																											 : 0;
	};

	if (0 != (got_filename = get("filename") ? 1 : 0))
		filename = tvk_strdup(NULL, tmp);

	got_mtime = get_int("mtime", &mtime_tmp);
	got_seq = get_int("seq", &seq);
	got_incomplete = get_int("incomplete", &incomplete);
	got_copy_of = get_int("copy_of", &copy_of);
	got_dev = get_uint64("dev", &dev);
	got_ino_lo = get_uint64("ino_lo", &ino_lo);
	got_ino_hi = get_uint64("ino_hi", &ino_hi);
	got_size = get_uint64("size", &size);
	got_processed_size = get_uint64("processed_size", &processed_size_tmp);
	got_md5_block_size = get_int("md5_block_size", &md5_block_size);
	got_first_block_md5 = get_md5("first_block_md5", first_block_md5);
	got_last_block_offset = get_uint64("last_block_offset", &last_block_offset);
	got_last_block_md5 = get_md5("last_block_md5", last_block_md5);

	// Both record forms need these two, so they are checked apart from the twelve that describe
	// the file.
	if (0 == got_mtime || 0 == got_processed_size)
	{
		*err_msg = tvk_strdup(*err_msg, "corrupted data: 'mtime' or 'processed_size' attribute missing");
		goto out;
	}

	sum = got_filename + got_seq + got_incomplete + got_copy_of + got_dev + got_ino_lo + got_ino_hi + got_size +
			got_md5_block_size + got_first_block_md5 + got_last_block_offset + got_last_block_md5;

	// The file description is all or nothing: a sum of 0 is the short form and 12 the full one. If
	// just ino_hi is missing the sum is 11, and the record is refused because the file could not
	// be described completely.
	if (0 != sum && 12 != sum)
	{
		*err_msg = tvk_dsprintf(*err_msg,
				"present/missing attributes: filename:%d seq:%d incomplete:%d copy_of:%d dev:%d ino_lo:%d "
				"ino_hi:%d size:%d md5_block_size:%d first_block_md5:%d last_block_offset:%d "
				"last_block_md5:%d",
				got_filename, got_seq, got_incomplete, got_copy_of, got_dev, got_ino_lo, got_ino_hi, got_size,
				got_md5_block_size, got_first_block_md5, got_last_block_offset, got_last_block_md5);
		goto out;
	}

	if (12 == sum)
	{
		// a block size the matching never produces would fail every later
		// match, again after each restart
		tvk_uint64_t block = -1 == md5_block_size ? 0 : (tvk_uint64_t)md5_block_size;

		// The order matters: block > size is ruled out first, so the unsigned size - block in the
		// next test can't wrap around. With size 1000 and block 512, an offset of 488 passes and
		// 489 is refused, as that block would run past the end. A block size of -1 means unset and
		// counts as 0 bytes.
		if (-1 > md5_block_size || TVK_MAX_MD5_BLOCK_SIZE < md5_block_size || block > size)
			out_of_range = "md5_block_size";
		else if (last_block_offset > size - block)
			out_of_range = "last_block_offset";
		else if (0 != incomplete && 1 != incomplete)
			out_of_range = "incomplete";
		else if (-1 > copy_of)
			out_of_range = "copy_of";
		else if (0 > seq)
			out_of_range = "seq";

		if (NULL != out_of_range)
		{
			*err_msg = tvk_dsprintf(*err_msg, "corrupted data: '%s' attribute out of range", out_of_range);
			goto out;
		}

		struct st_logfile *lf = static_cast<struct st_logfile *>(tvk_malloc(NULL, sizeof(struct st_logfile)));

		// The string now belongs to the list element; clearing the local pointer keeps the cleanup
		// at the end from freeing it.
		lf->filename = filename;
		filename = NULL;
		lf->mtime = mtime_tmp;
		lf->seq = seq;
		// The retry count is not part of the stored record, so it starts afresh.
		lf->retry = 0;
		lf->incomplete = incomplete;
		lf->copy_of = copy_of;
		lf->dev = dev;
		lf->ino_lo = ino_lo;
		lf->ino_hi = ino_hi;
		lf->size = size;
		lf->processed_size = processed_size_tmp;
		lf->md5_block_size = md5_block_size;
		memcpy(lf->first_block_md5, first_block_md5, sizeof(lf->first_block_md5));
		lf->last_block_offset = last_block_offset;
		memcpy(lf->last_block_md5, last_block_md5, sizeof(lf->last_block_md5));

		*logfiles = lf;
		*logfiles_num = 1;
	}

	*processed_size = processed_size_tmp;
	*mtime = mtime_tmp;
	// Both record forms arrive here; for the short one *logfiles_num is still 0.
	ret = SUCCEED;
out:
	// Holds a string here just when a later check failed after the filename had been read.
	tvk_free(filename);

	return ret;
}

// *error should be NULL on entry, because the close step below treats any other value as an
// earlier message to extend. The caller frees the message.
int tvk_write_persistent_file(const char *filename, const char *data, char **error)
{
	// The new text goes to a temporary file beside the old one and replaces
	// it only once it is complete on disk: a crash or a full disk leaves the
	// old state, and at most one stale temporary file, which the next write
	// removes.
	std::string tmp = std::string(filename) + ".tmp";
	size_t len = strlen(data), done = 0;
	int fd, ret = SUCCEED;

	tarvik_log(LOGLEVEL_DEBUG, "%s(): filename:[%s] data:[%s]", __func__, filename, data);

	// A leftover would make the O_EXCL open below fail, so it goes first. Having none is the
	// normal case.
	if (0 != unlink(tmp.c_str()) && ENOENT != errno)
	{
		*error = tvk_dsprintf(*error, "cannot remove file: %s", tvk_strerror(errno));
		return FAIL;
	}

	// O_EXCL insists on creating the file, so an existing file or link of that name is not opened,
	// and mode 0600 keeps other users from reading it.
	if (-1 == (fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)))
	{
		*error = tvk_dsprintf(*error, "cannot open file: %s", tvk_strerror(errno));
		return FAIL;
	}

	// write may accept part of the data, so done tracks how far it got and the next call continues
	// from there.
	while (done < len)
	{
		ssize_t n = write(fd, data + done, len - done);

		if (-1 == n && EINTR == errno)
			continue;

		// A result of 0 does not set errno, so ENOSPC stands in for the reason.
		if (0 >= n)
		{
			*error = tvk_dsprintf(*error, "cannot write to file: %s", tvk_strerror(0 == n ? ENOSPC : errno));
			ret = FAIL;
			break;
		}

		done += (size_t)n;
	}

	// The data must reach the disk before the rename; otherwise a crash could leave the final name
	// on an empty or partial file.
	if (SUCCEED == ret && 0 != fsync(fd))
	{
		*error = tvk_dsprintf(*error, "cannot sync file: %s", tvk_strerror(errno));
		ret = FAIL;
	}

	// Some file systems report a failed write as late as close, so this also prevents the rename.
	// The message is appended to an earlier one so that the first cause is not lost.
	if (0 != close(fd))
	{
		if (NULL != *error)
			*error = tvk_dsprintf(*error, "%s; cannot close file: %s", *error, tvk_strerror(errno));
		else
			*error = tvk_dsprintf(*error, "cannot close file: %s", tvk_strerror(errno));

		ret = FAIL;
	}

	// Both names are in the same directory, so the rename stays within one file system and swaps
	// the file in one step: a reader sees the old text or the new one.
	if (SUCCEED == ret && 0 != rename(tmp.c_str(), filename))
	{
		*error = tvk_dsprintf(*error, "cannot rename file: %s", tvk_strerror(errno));
		ret = FAIL;
	}

	if (SUCCEED != ret)
		unlink(tmp.c_str());

	return ret;
}

// Produces the text that tvk_restore_file_details() parses, so member names and the two record
// forms must stay in step with it. The caller frees the result.
static char *persistent_record_json(const tvk_pre_persistent_t *prep)
{
	struct tvk_json json;
	char md5buf[MD5_DIGEST_SIZE * 2 + 1], *text;

	tvk_json_init(&json, TVK_JSON_STAT_BUF_LEN);

	// A NULL filename marks a record whose log file is not known yet and selects the short form.
	if (NULL != prep->filename)
		tvk_json_addstring(&json, "filename", prep->filename, TVK_JSON_TYPE_STRING);

	// int members are written signed: the same text for every valid value,
	// and an unset -1 reads back as -1
	tvk_json_addint64(&json, "mtime", prep->mtime);
	tvk_json_adduint64(&json, "processed_size", prep->processed_size);

	// These eleven members and the filename make up the twelve the reader expects together. Adding
	// or dropping one here without changing the count there makes it refuse the record.
	if (NULL != prep->filename)
	{
		tvk_json_addint64(&json, "seq", prep->seq);
		tvk_json_addint64(&json, "incomplete", prep->incomplete);
		tvk_json_addint64(&json, "copy_of", prep->copy_of);
		tvk_json_adduint64(&json, "dev", prep->dev);
		tvk_json_adduint64(&json, "ino_lo", prep->ino_lo);
		tvk_json_adduint64(&json, "ino_hi", prep->ino_hi);
		tvk_json_adduint64(&json, "size", prep->size);
		tvk_json_addint64(&json, "md5_block_size", prep->md5_block_size);
		tvk_md5buf2str(prep->first_block_md5, md5buf);
		tvk_json_addstring(&json, "first_block_md5", md5buf, TVK_JSON_TYPE_STRING);
		tvk_json_adduint64(&json, "last_block_offset", prep->last_block_offset);
		tvk_md5buf2str(prep->last_block_md5, md5buf);
		tvk_json_addstring(&json, "last_block_md5", md5buf, TVK_JSON_TYPE_STRING);
	}

	// The text is copied out because the builder's buffer is released next.
	text = tvk_strdup(NULL, json.buffer);
	tvk_json_free(&json);

	return text;
}

// Writes every record and leaves the vector as it is; emptying it is a separate call. A failed
// write is logged and does not keep the remaining records from being written.
void tvk_write_persistent_files(tvk_vector_pre_persistent_t *prep_vec)
{
	for (int i = 0; i < prep_vec->values_num; i++)
	{
		const tvk_pre_persistent_t *prep = &prep_vec->values[i];
		char *data, *error = NULL;

		data = persistent_record_json(prep);

		if (SUCCEED != tvk_write_persistent_file(prep->persistent_file_name, data, &error))
		{
			tarvik_log(LOGLEVEL_WARNING, "cannot write persistent file \"%s\": %s", prep->persistent_file_name,
					error);
			tvk_free(error);
		}

		tvk_free(data);
	}
}

// Frees the strings but not the struct, which is stored by value in the vector.
static void pre_persistent_free(tvk_pre_persistent_t *prep)
{
	tvk_free(prep->key_orig);
	tvk_free(prep->persistent_file_name);
	tvk_free(prep->filename);
}

void tvk_clean_pre_persistent_elements(tvk_vector_pre_persistent_t *prep_vec)
{
	for (int i = 0; i < prep_vec->values_num; i++)
		pre_persistent_free(&prep_vec->values[i]);

	// Clearing comes after the loop, as the elements hold the only pointers to their strings.
	tvk_vector_pre_persistent_clear(prep_vec);
}

int tvk_remove_persistent_file(const char *pathname, char **error)
{
	// A file that is already gone counts as removed, so repeating the call does no harm.
	if (0 == unlink(pathname) || ENOENT == errno)
		return SUCCEED;

	*error = tvk_strdup(*error, tvk_strerror(errno));

	return FAIL;
}

static int prep_vec_search(tvk_vector_pre_persistent_t *prep_vec, const char *key)
{
	tvk_pre_persistent_t prep_local;

	// The key is borrowed for the search and not freed; the other members stay unset because the
	// comparison does not read them.
	prep_local.key_orig = const_cast<char *>(key);

	return tvk_vector_pre_persistent_search(prep_vec, prep_local, tvk_pre_persistent_compare_func);
}

// Returns an index into prep_vec->values. Removing an earlier element shifts the later ones, so
// the index should not be kept across removals.
int tvk_find_or_create_prep_vec_element(
		tvk_vector_pre_persistent_t *prep_vec, const char *key, const char *persistent_file_name)
{
	tvk_pre_persistent_t prep;
	int i;

	if (-1 != (i = prep_vec_search(prep_vec, key)))
	{
		tvk_pre_persistent_t *found = &prep_vec->values[i];

		// the item's key changed since the record was made: the position
		// belongs to the file named now
		if (0 != strcmp(found->persistent_file_name, persistent_file_name))
			found->persistent_file_name = tvk_strdup(found->persistent_file_name, persistent_file_name);

		tarvik_log(LOGLEVEL_DEBUG, "%s(): key:[%s] found element %d", __func__, key, i);
		return i;
	}

	// Zeroing leaves filename NULL, so a new record is written in the short form until
	// tvk_init_prep_vec_data() gives it a log file.
	memset(&prep, 0, sizeof(prep));
	prep.key_orig = tvk_strdup(NULL, key);
	prep.persistent_file_name = tvk_strdup(NULL, persistent_file_name);
	tvk_vector_pre_persistent_append(prep_vec, prep);
	// The new element was appended, so it is the last one.
	i = prep_vec->values_num - 1;

	tarvik_log(LOGLEVEL_DEBUG, "%s(): key:[%s] created element %d", __func__, key, i);

	return i;
}

// An unknown key is ignored. The strings are freed before the slot is removed, while the element
// can still be reached by its index.
void tvk_remove_prep_vec_element(tvk_vector_pre_persistent_t *prep_vec, const char *key)
{
	int i;

	if (-1 == (i = prep_vec_search(prep_vec, key)))
		return;

	pre_persistent_free(&prep_vec->values[i]);
	tvk_vector_pre_persistent_remove(prep_vec, i);
}

// Copies the log file's identity into the record but leaves out processed_size and incomplete,
// which tvk_update_prep_vec_data() sets. A full record needs both calls, or those two members keep
// their earlier values, 0 in a new record.
void tvk_init_prep_vec_data(const struct st_logfile *logfile, tvk_pre_persistent_t *prep_vec_elem)
{
	// The name is duplicated again just when it differs, which saves an allocation on repeated
	// calls for the same file.
	if (NULL == prep_vec_elem->filename || 0 != strcmp(prep_vec_elem->filename, logfile->filename))
		prep_vec_elem->filename = tvk_strdup(prep_vec_elem->filename, logfile->filename);

	prep_vec_elem->mtime = logfile->mtime;
	prep_vec_elem->seq = logfile->seq;
	prep_vec_elem->copy_of = logfile->copy_of;
	prep_vec_elem->dev = logfile->dev;
	prep_vec_elem->ino_lo = logfile->ino_lo;
	prep_vec_elem->ino_hi = logfile->ino_hi;
	prep_vec_elem->size = logfile->size;
	prep_vec_elem->md5_block_size = logfile->md5_block_size;
	memcpy(prep_vec_elem->first_block_md5, logfile->first_block_md5, sizeof(logfile->first_block_md5));
	prep_vec_elem->last_block_offset = logfile->last_block_offset;
	memcpy(prep_vec_elem->last_block_md5, logfile->last_block_md5, sizeof(logfile->last_block_md5));
}

// Sets the two members that tvk_init_prep_vec_data() leaves alone, so progress within the same
// file can be recorded without copying the rest again.
void tvk_update_prep_vec_data(
		const struct st_logfile *logfile, tvk_uint64_t processed_size, tvk_pre_persistent_t *prep_vec_elem)
{
	prep_vec_elem->processed_size = processed_size;
	prep_vec_elem->incomplete = logfile->incomplete;
}

static int inactive_search(tvk_vector_persistent_inactive_t *inactive_vec, const char *key)
{
	tvk_persistent_inactive_t el;

	el.key_orig = const_cast<char *>(key);

	return tvk_vector_persistent_inactive_search(inactive_vec, el, tvk_persistent_inactive_compare_func);
}

void tvk_add_to_persistent_inactive_list(
		tvk_vector_persistent_inactive_t *inactive_vec, const char *key, const char *filename)
{
	tvk_persistent_inactive_t el;

	// A key already listed keeps its first time. Restarting the clock on each call would keep
	// postponing the removal of its file.
	if (-1 != inactive_search(inactive_vec, key))
		return;

	el.key_orig = tvk_strdup(NULL, key);
	el.not_received_time = time(NULL);
	el.persistent_file_name = tvk_strdup(NULL, filename);
	tvk_vector_persistent_inactive_append(inactive_vec, el);

	tarvik_log(LOGLEVEL_DEBUG, "%s(): added element %d with key '%s' for file '%s'", __func__,
			inactive_vec->values_num - 1, key, filename);
}

// Later elements move down by one, so a loop calling this must not advance its index afterwards.
static void persistent_inactive_remove(tvk_vector_persistent_inactive_t *inactive_vec, int i)
{
	tvk_free(inactive_vec->values[i].key_orig);
	tvk_free(inactive_vec->values[i].persistent_file_name);
	tvk_vector_persistent_inactive_remove(inactive_vec, i);
}

// Meant for a key that is in use again: without its entry, the timed removal no longer touches the
// file. An unlisted key is ignored.
void tvk_remove_from_persistent_inactive_list(tvk_vector_persistent_inactive_t *inactive_vec, const char *key)
{
	int i;

	if (-1 == (i = inactive_search(inactive_vec, key)))
		return;

	tarvik_log(LOGLEVEL_DEBUG, "%s(): removed element %d with key '%s'", __func__, i, key);
	persistent_inactive_remove(inactive_vec, i);
}

void tvk_remove_inactive_persistent_files_at(tvk_vector_persistent_inactive_t *inactive_vec, time_t now)
{
	// the index stays put after a removal: the next element moved into it
	for (int i = 0; i < inactive_vec->values_num;)
	{
		tvk_persistent_inactive_t *el = &inactive_vec->values[i];
		char *error = NULL;

		// The limit itself counts as expired: an item missed at 1000 is kept at 87399 and removed
		// at 87400. If the clock was set back, the difference is negative and the entry stays.
		if (PERSISTENT_INACTIVE_SECONDS > now - el->not_received_time)
		{
			i++;
			continue;
		}

		tarvik_log(LOGLEVEL_DEBUG, "tvk_remove_inactive_persistent_files(): removing element %d with key '%s'", i,
				el->key_orig);

		// A failed removal is logged and the entry is dropped all the same, so it is not tried
		// again from this list.
		if (SUCCEED != tvk_remove_persistent_file(el->persistent_file_name, &error))
		{
			tarvik_log(
					LOGLEVEL_WARNING, "cannot remove persistent file \"%s\": %s", el->persistent_file_name, error);
			tvk_free(error);
		}

		persistent_inactive_remove(inactive_vec, i);
	}
}

// Supplies the current time; the variant above takes it as a parameter, so the expiry rule can be
// run for any chosen moment.
void tvk_remove_inactive_persistent_files(tvk_vector_persistent_inactive_t *inactive_vec)
{
	tvk_remove_inactive_persistent_files_at(inactive_vec, time(NULL));
}
