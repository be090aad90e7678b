// The log file list: listing and its errors, fingerprints against head/tail
// and md5sum, the rename and copy-and-truncate matrices, their resolution and
// the transfer of positions, the copy bookkeeping, and real rotations by
// logrotate, mv, cp, truncate and touch.

#include "tvktest.h"

#include "active.h"
#include "logfiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace
{

// Exercises the log file list from its single steps up to whole checks. The matrix tests build
// their entries with entry() and touch no file, while the LogDir tests list real files in a
// temporary directory. A matrix has one row per old file and one column per new file; a cell is
// '0' for no match, '1' for the same file and '2' for a copy. In the rotation tests each check
// fills a fresh LogList and matches it against the previous one, then read_all() and swap() turn
// the fresh list into the old list of the next check.
std::string hex(const md5_byte_t *md5)
{
	char buf[MD5_DIGEST_SIZE * 2 + 1];

	tvk_md5buf2str(md5, buf);

	return buf;
}

// Takes over the message and frees it, so the caller's pointer is dead afterwards and must be set
// to NULL before it is passed on as an error pointer again. NULL becomes a visible text, since a
// std::string cannot be built from it.
std::string take(char *s)
{
	std::string out = NULL != s ? s : "(null)";

	free(s);

	return out;
}

// a list owned by a test
struct LogList
{
	struct st_logfile *files = NULL;
	int alloc = 0;
	int num = 0;

	// Runs also when a failed ASSERT leaves the test early. The struct owns its array, so hand it
	// on by reference or with swap(); a plain copy would free the same array twice.
	~LogList()
	{
		destroy_logfile_list(&files, &alloc, &num);
	}

	std::map<std::string, tvk_uint64_t> positions() const
	{
		std::map<std::string, tvk_uint64_t> out;

		// Keyed by the bare file name, so expectations need not know the temporary directory.
		// Names are unique because a list covers one directory.
		for (int i = 0; i < num; i++)
			out[std::filesystem::path(files[i].filename).filename()] = files[i].processed_size;

		return out;
	}
};

class LogDir : public TempDirTest
{
  protected:
	std::string path(const std::string &name) const
	{
		return dir + "/" + name;
	}

	// Without append an existing file is emptied and rewritten in place, so it keeps its inode; a
	// test that needs a new inode has to move or remove the file first.
	void write(const std::string &name, const std::string &text, bool append = false)
	{
		std::ofstream(path(name), append ? std::ios::binary | std::ios::app : std::ios::binary) << text;
	}

	void set_mtime(const std::string &name, time_t t)
	{
		struct timeval tv[2] = {{t, 0}, {t, 0}};

		ASSERT_EQ(0, utimes(path(name).c_str(), tv));
	}

	void sh(const std::string &command)
	{
		// An ASSERT in a helper returns from the helper only; the test goes on, marked as failed.
		ASSERT_EQ(0, system(("cd '" + dir + "' && " + command).c_str())) << command;
	}

	// one check: list the files matching pattern and match them against old
	int check(const LogList &old, LogList &fresh, tvk_log_rotation_options_t type, const char *pattern,
			std::string *error)
	{
		char *err = NULL;
		// The sequence, start index and last size are needed by the call but dropped here: these
		// checks look at positions and the return code only.
		int use_ino = 0, seq = 1, start_idx = 0, rc;
		tvk_uint64_t lastlogsize = 0;

		// Time 0 as the lower limit leaves no file out for its age.
		rc = make_logfile_list(ACTIVE_FLAG_LOGRT, (dir + "/" + pattern).c_str(), 0, &fresh.files, &fresh.alloc,
				&fresh.num, &use_ino, &err);

		if (SUCCEED == rc)
		{
			// FAIL with no message means that the match is undecided and wants another check. The
			// retry mark is kept in the entries of old, so the same old list must be passed in
			// again.
			rc = update_new_list_from_old(type, old.files, old.num, fresh.files, fresh.num, use_ino, &seq,
					&start_idx, &lastlogsize, &err);
		}

		*error = NULL != err ? err : "";
		free(err);

		return rc;
	}

	// reading to the end of every file, as the reader would
	static void read_all(LogList &list)
	{
		for (int i = 0; i < list.num; i++)
		{
			// Position equal to size means read to the end. The rising seq makes the last file of
			// the list the last one processed, which is where the next check looks for its start.
			list.files[i].processed_size = list.files[i].size;
			list.files[i].seq = i + 1;
		}
	}

	static void swap(LogList &a, LogList &b)
	{
		// The previous list ends up in the fresh object and is freed by its destructor.
		std::swap(a.files, b.files);
		std::swap(a.alloc, b.alloc);
		std::swap(a.num, b.num);
	}
};

// a hand-made entry whose identity and fingerprints are given
struct st_logfile entry(const char *name, int mtime, tvk_uint64_t ino, tvk_uint64_t size, int block, char digest,
		tvk_uint64_t offset = 0, char last_digest = 0)
{
	struct st_logfile lf;

	// Zeroing also sets the position, seq, retry and incomplete fields to "not read yet"; tests
	// that need other values set them afterwards.
	memset(&lf, 0, sizeof(lf));
	// The name is borrowed from the literal, so such an entry must never reach
	// destroy_logfile_list().
	lf.filename = const_cast<char *>(name);
	lf.mtime = mtime;
	// Zero would be a valid index into the old list, so "not a copy" has to be -1.
	lf.copy_of = -1;
	lf.dev = 1;
	lf.ino_lo = ino;
	lf.size = size;
	lf.md5_block_size = block;
	// The digest is one repeated character: two entries have equal fingerprints exactly when their
	// letters are equal, with no file or hashing involved.
	memset(lf.first_block_md5, digest, MD5_DIGEST_SIZE);
	lf.last_block_offset = offset;
	// Without a letter of its own the last block gets the first block's digest, as in a file that
	// fits into one block.
	memset(lf.last_block_md5, 0 == last_digest ? digest : last_digest, MD5_DIGEST_SIZE);

	return lf;
}

std::vector<std::string> rows_of(const char *old2new, int num_old, int num_new)
{
	std::vector<std::string> out;

	// The matrix is one run of characters without row ends: row i starts at i * num_new. flat() is
	// the way back.
	for (int i = 0; i < num_old; i++)
		out.emplace_back(old2new + i * num_new, (size_t)num_new);

	return out;
}

std::string flat(const std::vector<std::string> &rows)
{
	std::string out;

	for (const auto &r : rows)
		out += r;

	return out;
}

} // namespace

TEST_F(LogDir, FingerprintsAgainstHeadAndTail)
{
	// The sizes lie around the 512-byte block: empty, shorter, one below, equal, one above and
	// much longer.
	for (int size : {0, 1, 100, 511, 512, 513, 5000})
	{
		std::string name = "f" + std::to_string(size), text;
		LogList list;
		char *err = NULL;
		int use_ino = 0;

		// The i / 13 term shifts the letters, so the text does not simply repeat every 26 bytes
		// and a block read from a wrong offset gives another digest.
		for (int i = 0; i < size; i++)
			text += (char)('a' + (i * 7 + i / 13) % 26);

		write(name, text);
		ASSERT_EQ(SUCCEED,
				make_logfile_list(ACTIVE_FLAG_LOG, path(name).c_str(), 0, &list.files, &list.alloc, &list.num,
						&use_ino, &err))
				<< err;
		ASSERT_EQ(1, list.num);
		EXPECT_EQ(1, use_ino);

		const struct st_logfile &lf = list.files[0];
		// Both blocks have the same length, the smaller of the file size and 512. For 5000 bytes
		// the last one starts at 4488; for 513 it starts at 1 and overlaps the first; for an empty
		// file both digests are those of no input.
		int block = size < 512 ? size : 512;

		EXPECT_EQ(block, lf.md5_block_size) << size;
		EXPECT_EQ((tvk_uint64_t)(size - block), lf.last_block_offset) << size;
		EXPECT_EQ((tvk_uint64_t)size, lf.size) << size;
		EXPECT_EQ(
				command_output("head -c 512 '" + path(name) + "' | md5sum").substr(0, 32), hex(lf.first_block_md5))
				<< size;
		EXPECT_EQ(command_output("tail -c 512 '" + path(name) + "' | md5sum").substr(0, 32), hex(lf.last_block_md5))
				<< size;
		EXPECT_EQ(-1, lf.copy_of);
		EXPECT_EQ(0, lf.seq);
	}
}

TEST_F(LogDir, FilePartMd5Errors)
{
	md5_byte_t md5[MD5_DIGEST_SIZE];
	char *err = NULL;
	int fd;

	write("f", std::string(100, 'x'));
	ASSERT_NE(-1, fd = open_file_helper(path("f").c_str(), &err));

	// The length is refused before anything is read, although the file would be too short as well.
	EXPECT_EQ(FAIL, file_part_md5(fd, 0, 513, md5, "f", &err));
	EXPECT_EQ("Length 513 exceeds maximum MD5 fragment length 512.", take(err));
	err = NULL;
	// From offset 50 the 100-byte file has only 50 bytes left. A short read is an error, as its
	// digest would not describe the block asked for.
	EXPECT_EQ(FAIL, file_part_md5(fd, 50, 100, md5, "f", &err));
	EXPECT_EQ("Cannot read 100 bytes from file \"f\". Read 50 bytes only.", take(err));
	err = NULL;
	EXPECT_EQ(SUCCEED, close_file_helper(fd, "f", &err));

	// The descriptor was closed just above and nothing has been opened since, so its number is
	// still invalid here.
	EXPECT_EQ(FAIL, file_part_md5(fd, 0, 10, md5, "f", &err));
	EXPECT_EQ("Cannot set position to 0 for file \"f\": [9] Bad file descriptor", take(err));
	err = NULL;
	EXPECT_EQ(FAIL, close_file_helper(fd, "f", &err));
	EXPECT_EQ("Cannot close file \"f\": [9] Bad file descriptor", take(err));
	err = NULL;
	EXPECT_EQ(-1, open_file_helper(path("none").c_str(), &err));
	EXPECT_EQ("Cannot open file \"" + path("none") + "\": [2] No such file or directory", take(err));
}

TEST(LogfileList, AddKeepsMtimeOrderAndGreaterNameFirst)
{
	LogList list;
	struct stat st;
	const struct
	{
		const char *name;
		int mtime;
	} adds[] = {{"b", 20}, {"a", 20}, {"c", 20}, {"z", 10}, {"y", 30}, {"c", 20}, {"d", 5}};

	memset(&st, 0, sizeof(st));

	for (const auto &a : adds)
	{
		st.st_mtime = a.mtime;
		// The inode comes from the name's first letter, so the second "c" agrees with the first in
		// name, time and inode.
		st.st_ino = (ino_t)a.name[0];
		add_logfile(&list.files, &list.alloc, &list.num, a.name, &st);
	}

	std::string order;

	for (int i = 0; i < list.num; i++)
		order += list.files[i].filename;

	// Oldest first: d (5), z (10), then c, b, a, which share time 20, and y (30).
	EXPECT_EQ("dzcbay", order); // the second "c" is not added
	// Room grows in steps of 64 entries: 6 files fit into the first step, the 76 below need a
	// second.
	EXPECT_EQ(64, list.alloc);
	// An added file has no fingerprints yet; -1 tells this apart from 0, the block size of an
	// empty file.
	EXPECT_EQ(-1, list.files[0].md5_block_size);

	// The name stays the same but the time differs on each turn, so none of the 70 counts as a
	// duplicate: 6 + 70 = 76.
	for (int i = 0; i < 70; i++)
	{
		st.st_mtime = 100 + i;
		add_logfile(&list.files, &list.alloc, &list.num, "n", &st);
	}

	EXPECT_EQ(76, list.num);
	EXPECT_EQ(128, list.alloc);
}

TEST_F(LogDir, ListingErrorsAndFilters)
{
	write("app.log", "1\n");
	write("app.log.1", "2\n");
	write("other", "3\n");
	write("old.log", "4\n");
	// The times are set after the last write, which would move them. Against the limit of 2000
	// used below, 1000 is too old and 5000 is kept.
	set_mtime("old.log", 1000);
	set_mtime("app.log", 5000);
	set_mtime("app.log.1", 5000);
	// Matches the pattern ^app but must not be listed, as it is a directory.
	ASSERT_EQ(0, mkdir(path("app.log.dir").c_str(), 0700));

	// A plain log item reports a missing file with a message. A pattern that matches nothing
	// returns the same code with no message, which lets a caller tell the two apart.
	const struct
	{
		unsigned char flags;
		std::string file;
		int rc;
		std::string error, names;
	} rows[] = {
			{ACTIVE_FLAG_LOG, path("none"), TVK_NO_FILE_ERROR,
					"Cannot obtain information for file \"" + path("none") + "\": [2] No such file or directory",
					""},
			{ACTIVE_FLAG_LOG, path("app.log.dir"), FAIL, "\"" + path("app.log.dir") + "\" is not a regular file.",
					""},
			{ACTIVE_FLAG_LOG | ACTIVE_FLAG_COUNT, path("other"), SUCCEED, "", "other"},
			{ACTIVE_FLAG_LOGRT, "", FAIL, "Cannot split empty path.", ""},
			{ACTIVE_FLAG_LOGRT, "app.log", FAIL, "Cannot find separator \"/\" in path.", ""},
			{ACTIVE_FLAG_LOGRT, dir + "/", FAIL, "Cannot split path by \"/\".", ""},
			{ACTIVE_FLAG_LOGRT, dir + "/none/x", FAIL,
					"Cannot obtain directory information: [2] No such file or directory", ""},
			{ACTIVE_FLAG_LOGRT, path("other") + "/x", FAIL,
					"Cannot obtain directory information: [20] Not a directory", ""},
			{ACTIVE_FLAG_LOGRT, dir + "/(", FAIL,
					"Cannot compile a regular expression describing filename pattern: missing )", ""},
			{ACTIVE_FLAG_LOGRT, dir + "/^nothing", TVK_NO_FILE_ERROR, "", ""},
			// names, not paths, match; directories and old files are left out
			{ACTIVE_FLAG_LOGRT, dir + "/^app", SUCCEED, "", "app.log.1 app.log"},
			{ACTIVE_FLAG_LOGRT, dir + "/log", SUCCEED, "", "app.log.1 app.log"},
			{ACTIVE_FLAG_LOGRT, dir + "/^tvktest", TVK_NO_FILE_ERROR, "", ""},
			{ACTIVE_FLAG_NEW, path("other"), FAIL, "make_logfile_list(): internal error: invalid flags:2", ""},
	};

	for (const auto &r : rows)
	{
		LogList list;
		char *err = NULL;
		int use_ino = 0;
		int rc = make_logfile_list(
				r.flags, r.file.c_str(), 2000, &list.files, &list.alloc, &list.num, &use_ino, &err);
		std::string names;

		EXPECT_EQ(r.rc, rc) << r.file;
		EXPECT_EQ(r.error, NULL != err ? take(err) : "") << r.file;

		for (int i = 0; i < list.num; i++)
			names +=
					(names.empty() ? "" : " ") + std::filesystem::path(list.files[i].filename).filename().string();

		// equal mtimes: the greater name first
		EXPECT_EQ(r.names, names) << r.file;

		// A failed call leaves no half-built list behind; the list destructor then has nothing to
		// free.
		if (SUCCEED != rc)
		{
			EXPECT_EQ(nullptr, list.files) << r.file;
		}
	}
}

TEST_F(LogDir, DirectoryWithoutSearchPermissionGivesAnEmptyList)
{
	if (0 != geteuid())
		GTEST_SKIP() << "needs root to become another user";

	// readable but not searchable for the other user: names without details
	ASSERT_EQ(0, chmod(dir.c_str(), 0755));
	ASSERT_EQ(0, mkdir(path("logs").c_str(), 0700));
	write("logs/app.log", "1\n");
	// Done after the file was written. With read but no search permission the names can still be
	// listed, but stat() on each of them fails.
	ASSERT_EQ(0, chmod(path("logs").c_str(), 0644));

	// The switch to another user cannot be undone, so it happens in a child process and the result
	// comes back as its exit code.
	int rc = run_child([this] {
		LogList list;
		char *err = NULL;
		int use_ino = 0, rc;

		// The group goes first: after setuid() the process no longer has the right to change it.
		if (0 != setgid(65534) || 0 != setuid(65534))
			return 10;

		rc = make_logfile_list(ACTIVE_FLAG_LOGRT, path("logs/^app").c_str(), 0, &list.files, &list.alloc,
				&list.num, &use_ino, &err);

		// A file that cannot be examined is left out without an error, so the listing succeeds
		// with no entries.
		return SUCCEED == rc && 0 == list.num && NULL == err && 1 == use_ino ? 0 : 1;
	});

	EXPECT_EQ(0, rc);
}

TEST(LogfileMatrix, RenameCells)
{
	// old and new files decided by places, sizes, times and digests alone
	const struct
	{
		const char *name;
		struct st_logfile old_file, new_file;
		tvk_log_rotation_options_t type;
		char cell;
	} rows[] = {
			{"other place", entry("a", 10, 1, 100, 100, 'a'), entry("a", 10, 2, 100, 100, 'a'),
					TVK_LOG_ROTATION_LOGRT, '0'},
			{"shrunk", entry("a", 10, 1, 100, 100, 'a'), entry("a", 10, 1, 99, 99, 'a'), TVK_LOG_ROTATION_LOGRT,
					'0'},
			{"renamed", entry("a", 10, 1, 100, 100, 'a'), entry("a.1", 10, 1, 100, 100, 'a'),
					TVK_LOG_ROTATION_LOGRT, '1'},
			{"other content", entry("a", 10, 1, 100, 100, 'a'), entry("a", 10, 1, 100, 100, 'b'),
					TVK_LOG_ROTATION_LOGRT, '0'},
			{"touched, noreread", entry("a", 10, 1, 100, 100, 'a'), entry("a", 20, 1, 100, 100, 'a'),
					TVK_LOG_ROTATION_NO_REREAD, '1'},
			{"touched, other content", entry("a", 10, 1, 100, 100, 'a'), entry("a", 20, 1, 100, 100, 'b'),
					TVK_LOG_ROTATION_REREAD, '0'},
			{"not fingerprinted", entry("a", 10, 1, 100, -1, 'a'), entry("a", 10, 1, 200, 200, 'a'),
					TVK_LOG_ROTATION_LOGRT, '0'},
			{"old block larger", entry("a", 10, 1, 100, 100, 'a'), entry("a", 10, 1, 100, 50, 'a'),
					TVK_LOG_ROTATION_LOGRT, '0'},
			{"old empty", entry("a", 10, 1, 0, 0, 'a'), entry("a", 10, 1, 200, 200, 'b'), TVK_LOG_ROTATION_LOGRT,
					'1'},
			{"unknown place", entry("a", 10, 1, 100, 100, 'a'), entry("a", 10, 2, 100, 100, 'a'),
					(tvk_log_rotation_options_t)TVK_LOG_ROTATION_LOGRT, '1'},
	};

	for (const auto &r : rows)
	{
		// Work on copies, because the call writes into the entries: copy_of in the new one and
		// retry in the old one.
		struct st_logfile o = r.old_file, n = r.new_file;
		char *old2new = NULL, *err = NULL;
		// With inode use off, different inodes prove nothing. The same pair of places that gives
		// '0' in the first row then gives '1' by its content.
		int use_ino = 0 == strcmp("unknown place", r.name) ? 0 : 1;

		ASSERT_EQ(SUCCEED, create_old2new_and_copy_of(r.type, &o, 1, &n, 1, use_ino, &old2new, &err))
				<< r.name << ": " << TVK_NULL2EMPTY_STR(err);
		// An old file that was empty matches whatever is now in its place, as there was no content
		// to contradict it. An old file without fingerprints (-1) cannot confirm a grown file and
		// gives '0'.
		EXPECT_EQ(r.cell, old2new[0]) << r.name;
		EXPECT_EQ(-1, n.copy_of) << r.name;
		// The matrix is allocated by the call and belongs to the caller.
		free(old2new);
	}
}

TEST(LogfileMatrix, RetryOverTwoChecks)
{
	// the same size and a newer mtime: decided only at the second check
	const struct
	{
		tvk_log_rotation_options_t type;
		int old_block; // -1: fingerprints that cannot tell
		char old_digest, second;
	} rows[] = {
			{TVK_LOG_ROTATION_REREAD, 100, 'a', '0'},
			{TVK_LOG_ROTATION_LOGRT, 100, 'a', '0'},
			{TVK_LOG_ROTATION_REREAD, 0, 'a', '0'},
			{TVK_LOG_ROTATION_NO_REREAD, -1, 'b', '1'},
	};

	for (const auto &r : rows)
	{
		// Where the old file has no fingerprints the new one still gets a block of 100, so the two
		// cannot be compared by content.
		int new_block = -1 == r.old_block ? 100 : r.old_block;
		struct st_logfile o = entry("a", 10, 1, (tvk_uint64_t)new_block, r.old_block, r.old_digest);
		struct st_logfile n = entry("a", 20, 1, (tvk_uint64_t)new_block, new_block, 'a');
		char *old2new = NULL, *err = NULL;

		// A new time at an unchanged size may be a mere touch or a rewrite whose size is not final
		// yet, so the first check puts off the decision.
		EXPECT_EQ(FAIL, create_old2new_and_copy_of(r.type, &o, 1, &n, 1, 1, &old2new, &err)) << r.type;
		EXPECT_EQ(nullptr, err) << r.type; // a retry fails silently
		EXPECT_EQ(1, o.retry) << r.type;

		// The same old entry goes in again: its retry mark of 1 is what makes this call decide.
		ASSERT_EQ(SUCCEED, create_old2new_and_copy_of(r.type, &o, 1, &n, 1, 1, &old2new, &err)) << r.type;
		EXPECT_EQ(r.second, old2new[0]) << r.type << " " << r.old_block;
		// A match clears the mark. Where the file is taken for a new one the old entry keeps it.
		EXPECT_EQ('1' == r.second ? 0 : 1, o.retry) << r.type;
		free(old2new);
	}

	// with mtime-noreread equal fingerprints, even of empty files, need no retry
	for (int block : {0, 100})
	{
		struct st_logfile o = entry("a", 10, 1, (tvk_uint64_t)block, block, 'a');
		struct st_logfile n = entry("a", 20, 1, (tvk_uint64_t)block, block, 'a');
		char *old2new = NULL, *err = NULL;

		// Decided at the first call: the content is known to be equal, and a new time does not
		// matter in this mode.
		ASSERT_EQ(
				SUCCEED, create_old2new_and_copy_of(TVK_LOG_ROTATION_NO_REREAD, &o, 1, &n, 1, 1, &old2new, &err));
		EXPECT_EQ('1', old2new[0]) << block;
		EXPECT_EQ(0, o.retry) << block;
		free(old2new);
	}
}

TEST(LogfileMatrix, CopytruncateCells)
{
	// A copy needs equal first and last blocks and a time not older than the original's. In the
	// 600-byte row the first 512 bytes agree, but the block at 600 - 512 = 88 differs, so it is
	// another file. The truncated file keeps its place but is smaller than before, so it counts as
	// new.
	const struct
	{
		const char *name;
		struct st_logfile old_file, new_file;
		char cell;
		int copy_of;
	} rows[] = {
			{"same file", entry("a", 10, 1, 100, 100, 'a'), entry("a", 10, 1, 100, 100, 'a'), '1', -1},
			{"copy", entry("a", 10, 1, 100, 100, 'a'), entry("a.1", 10, 2, 100, 100, 'a'), '2', 0},
			{"copy, other last block", entry("a", 10, 1, 600, 512, 'a', 88, 'x'),
					entry("a.1", 10, 2, 600, 512, 'a', 88, 'y'), '0', -1},
			{"old newer", entry("a", 20, 1, 100, 100, 'a'), entry("a.1", 10, 2, 100, 100, 'a'), '0', -1},
			{"not fingerprinted", entry("a", 10, 1, 100, -1, 'a'), entry("a.1", 10, 2, 100, 100, 'a'), '0', -1},
			{"truncated", entry("a", 10, 1, 100, 100, 'a'), entry("a", 10, 1, 0, 0, 'a'), '0', -1},
	};

	for (const auto &r : rows)
	{
		struct st_logfile o = r.old_file, n = r.new_file;
		char *old2new = NULL, *err = NULL;

		ASSERT_EQ(SUCCEED, create_old2new_and_copy_of(TVK_LOG_ROTATION_LOGCPT, &o, 1, &n, 1, 1, &old2new, &err))
				<< r.name << ": " << TVK_NULL2EMPTY_STR(err);
		EXPECT_EQ(r.cell, old2new[0]) << r.name;
		// For a copy this is the index of the original in the old list, here 0; otherwise it stays
		// -1.
		EXPECT_EQ(r.copy_of, n.copy_of) << r.name;
		free(old2new);
	}
}

TEST(LogfileMatrix, Resolution)
{
	// After resolution each row and each column holds at most one match. With three old files and
	// two new ones the work starts at the last row: it takes column 1, the row before takes column
	// 0, and the first old file is left without a partner. A remaining '2' keeps its value.
	const struct
	{
		const char *name;
		int num_old, num_new;
		std::vector<std::string> in, out;
	} rows[] = {
			{"unique", 2, 2, {"10", "01"}, {"10", "01"}},
			{"more new than old: the first candidate", 1, 2, {"11"}, {"10"}},
			{"more old than new: the last row, last column", 2, 1, {"1", "1"}, {"0", "1"}},
			{"square conflict from the first row", 2, 2, {"11", "11"}, {"10", "01"}},
			{"more old: from the last row backwards", 3, 2, {"11", "11", "11"}, {"00", "10", "01"}},
			{"a protected pair stays out of the crossing", 3, 3, {"100", "011", "011"}, {"100", "010", "001"}},
			{"copies count as candidates", 2, 3, {"120", "002"}, {"100", "002"}},
	};

	for (const auto &r : rows)
	{
		std::string m = flat(r.in);

		// The matrix is changed in place, so it gets a writable string rather than the row's own
		// data.
		resolve_old2new(&m[0], r.num_old, r.num_new);
		EXPECT_EQ(r.out, rows_of(m.c_str(), r.num_old, r.num_new)) << r.name;
	}
}

TEST(LogfileMatrix, Transfers)
{
	// A new file that is already read to its end takes the next seq, here 7. One that has more to
	// read keeps seq 0 so that it is picked up again. The incomplete mark passes on only while the
	// size is unchanged: once the file has grown, the unfinished line may have been completed.
	const struct
	{
		const char *name;
		tvk_uint64_t old_size, old_processed, new_size;
		int old_incomplete;
		tvk_uint64_t new_processed;
		int new_seq, new_incomplete;
	} rows[] = {
			{"read to the end, same size", 100, 100, 100, 0, 100, 7, 0},
			{"read to the end, grown", 100, 100, 300, 0, 100, 0, 0},
			{"partly read", 100, 40, 300, 0, 40, 0, 0},
			{"nothing read", 100, 0, 300, 0, 0, 0, 0},
			{"incomplete, not grown", 100, 100, 100, 1, 100, 7, 1},
			{"incomplete, grown", 100, 90, 300, 1, 90, 0, 0},
	};

	for (const auto &r : rows)
	{
		for (tvk_log_rotation_options_t type : {TVK_LOG_ROTATION_LOGRT, TVK_LOG_ROTATION_LOGCPT})
		{
			struct st_logfile o = entry("a", 10, 1, r.old_size, 1, 'a');
			struct st_logfile n[2] = {
					entry("b", 10, 2, r.new_size, 1, 'a'), entry("c", 10, 3, r.new_size, 1, 'a')};
			// One old file with two copies: one row, two columns.
			const char old2new[] = "22";
			// Set anew for each run, since the call may use up numbers from it.
			int seq = 7;

			o.processed_size = r.old_processed;
			o.incomplete = r.old_incomplete;

			if (TVK_LOG_ROTATION_LOGCPT == type)
				transfer_for_copytruncate(&o, 0, n, 2, old2new, &seq);
			else
				transfer_for_rotate(&o, 0, n, 2, old2new, &seq);

			EXPECT_EQ(r.new_processed, n[0].processed_size) << r.name;
			EXPECT_EQ(r.new_seq, n[0].seq) << r.name;
			EXPECT_EQ(r.new_incomplete, n[0].incomplete) << r.name;

			// rename rotation moves the position into one file only
			EXPECT_EQ(TVK_LOG_ROTATION_LOGCPT == type ? r.new_processed : 0, n[1].processed_size) << r.name;
		}
	}
}

TEST(LogfileMatrix, StartIndexAndSkippingOldData)
{
	// the last file processed (a, seq 2) is now a.1: reading goes on there
	struct st_logfile old_files[2] = {entry("x", 5, 9, 50, 50, 'x'), entry("a", 10, 1, 100, 100, 'a')};
	struct st_logfile new_files[3] = {
			entry("x", 5, 9, 50, 50, 'x'), entry("a.1", 10, 1, 100, 100, 'a'), entry("a", 30, 5, 10, 10, 'n')};
	// The -1 shows whether the call sets the index at all, and 77 whether it leaves the last size
	// alone.
	int seq = 3, start_idx = -1;
	tvk_uint64_t lastlogsize = 77;
	char *err = NULL;

	old_files[0].seq = 1;
	old_files[0].processed_size = 50;
	old_files[1].seq = 2;
	old_files[1].processed_size = 100;

	ASSERT_EQ(SUCCEED,
			update_new_list_from_old(
					TVK_LOG_ROTATION_LOGRT, old_files, 2, new_files, 3, 1, &seq, &start_idx, &lastlogsize, &err));
	// The old entry with the highest seq is a, and its inode is now a.1 at index 1. It was found
	// again, so the last size of 77 stays valid.
	EXPECT_EQ(1, start_idx);
	EXPECT_EQ(77u, lastlogsize);
	EXPECT_EQ(50u, new_files[0].processed_size);
	EXPECT_EQ(100u, new_files[1].processed_size);
	// The new a has inode 5, which no old file had, so it starts from the beginning.
	EXPECT_EQ(0u, new_files[2].processed_size);
	// Two files were carried over as fully read and took 3 and 4.
	EXPECT_EQ(5, seq);

	// the last file processed is gone: from the first file, at its position
	struct st_logfile gone[1] = {entry("x", 5, 9, 50, 50, 'x')};

	start_idx = -1;
	new_files[0].processed_size = 20;
	// Leaves a, with seq 2, as the last processed file; nothing in the one-entry new list matches
	// it.
	old_files[0].seq = 0;
	ASSERT_EQ(SUCCEED,
			update_new_list_from_old(
					TVK_LOG_ROTATION_LOGRT, old_files, 2, gone, 1, 1, &seq, &start_idx, &lastlogsize, &err));
	EXPECT_EQ(0, start_idx);
	// The size now comes from the file that reading starts with: x was read up to 50.
	EXPECT_EQ(50u, lastlogsize);

	struct st_logfile skip[3] = {
			entry("a.2", 1, 1, 10, 10, 'a'), entry("a.1", 2, 2, 20, 20, 'b'), entry("a", 3, 3, 30, 30, 'c')};

	// Older files are marked as read to the end and numbered from 1, whatever seq was before. Only
	// the newest file is left to be read, so the start index is 2.
	skip_old_data_in_list(skip, 3, &seq, &start_idx);
	EXPECT_EQ(2, start_idx);
	EXPECT_EQ(10u, skip[0].processed_size);
	EXPECT_EQ(1, skip[0].seq);
	EXPECT_EQ(20u, skip[1].processed_size);
	EXPECT_EQ(2, skip[1].seq);
	EXPECT_EQ(0u, skip[2].processed_size);
	EXPECT_EQ(0, skip[2].seq);
}

TEST(LogfileCopies, Bookkeeping)
{
	// b and c hold the same content as a; d differs
	struct st_logfile l[4] = {entry("a", 10, 1, 100, 100, 'a'), entry("b", 10, 2, 100, 100, 'a'),
			entry("c", 20, 3, 100, 100, 'a'), entry("d", 20, 4, 100, 100, 'd')};

	l[0].processed_size = 30;
	l[1].processed_size = 60;
	l[3].processed_size = 90;
	// The file itself does not count: a is at 30 but its copy b at 60, while b sees only a's 30. A
	// file without copies gives 0.
	EXPECT_EQ(60u, max_processed_size_in_copies(l, 4, 0));
	EXPECT_EQ(30u, max_processed_size_in_copies(l, 4, 1));
	EXPECT_EQ(0u, max_processed_size_in_copies(l, 4, 3));

	// Passes b's position on to the files with the same content: a and c move to 60, and d keeps
	// its 90.
	handle_multiple_copies(l, 4, 1);
	EXPECT_EQ(60u, l[0].processed_size);
	EXPECT_EQ(60u, l[2].processed_size);
	EXPECT_EQ(90u, l[3].processed_size);

	// capped at the receiving file's size
	l[2].size = 40;
	l[2].processed_size = 0;
	// a stands at 60 by now, but c has only 40 bytes, and a position must not lie beyond the end
	// of its file.
	handle_multiple_copies(l, 4, 0);
	EXPECT_EQ(40u, l[2].processed_size);

	// the earliest copy that is read furthest decides; later files are read again
	struct st_logfile c[3] = {entry("a.1", 10, 1, 100, 100, 'a'), entry("a", 20, 2, 100, 100, 'a'),
			entry("b", 30, 3, 100, 100, 'b')};
	int mtime = 30;
	tvk_uint64_t lastlogsize = 100;

	c[0].processed_size = 80;
	c[1].processed_size = 50;
	c[1].seq = 2;
	c[2].seq = 3;
	// a.1 and a are copies, read up to 80 and 50. The reported position goes back to a.1, time 10
	// and size 80, so that a restart from it loses nothing. The files after it get seq 0.
	delay_update_if_copies(c, 3, &mtime, &lastlogsize);
	EXPECT_EQ(10, mtime);
	EXPECT_EQ(80u, lastlogsize);
	EXPECT_EQ(0, c[1].seq);
	EXPECT_EQ(0, c[2].seq);

	// no copies: the last file is kept and nothing moves back
	mtime = 30;
	// One changed byte in the first digest is enough to end the match between a and a.1.
	c[1].first_block_md5[0] = 'z';
	delay_update_if_copies(c, 3, &mtime, &lastlogsize);
	EXPECT_EQ(30, mtime);
}

TEST(LogfileCopies, EnsureOrderIfMtimesEqual)
{
	struct st_logfile old_files[1] = {entry("a", 10, 1, 100, 100, 'a')};
	// Among files of equal time, processed ones go before unprocessed ones, and a copy goes before
	// its original, which is recognised by its inode or by its name alone. Files of different
	// times are never exchanged.
	const struct
	{
		const char *name;
		struct st_logfile first, second;
		int first_seq, second_seq, copy_of;
		bool swapped;
	} rows[] = {
			{"unprocessed before processed", entry("x", 10, 7, 1, 1, 'x'), entry("y", 10, 8, 1, 1, 'y'), 0, 1, -1,
					true},
			{"processed in order", entry("x", 10, 7, 1, 1, 'x'), entry("y", 10, 8, 1, 1, 'y'), 1, 2, -1, false},
			{"the original before its copy", entry("a", 10, 1, 1, 1, 'x'), entry("a.1", 10, 8, 1, 1, 'y'), 2, 1, 0,
					true},
			{"the original's name before its copy", entry("a", 10, 5, 1, 1, 'x'), entry("a.1", 10, 8, 1, 1, 'y'),
					2, 1, 0, true},
			{"another file before a copy", entry("z", 10, 5, 1, 1, 'x'), entry("a.1", 10, 8, 1, 1, 'y'), 2, 1, 0,
					false},
			{"different times", entry("x", 9, 7, 1, 1, 'x'), entry("y", 10, 8, 1, 1, 'y'), 0, 1, -1, false},
	};

	for (const auto &r : rows)
	{
		struct st_logfile l[2] = {r.first, r.second};
		// Points at the second file before the call; after an exchange that file is at index 0 and
		// the index has to say so.
		int start_idx = 1;

		l[0].seq = r.first_seq;
		l[1].seq = r.second_seq;
		// Refers to an entry of old_files, not to a position in this list.
		l[1].copy_of = r.copy_of;
		ensure_order_if_mtimes_equal(old_files, l, 2, 1, &start_idx);
		EXPECT_STREQ(r.swapped ? r.second.filename : r.first.filename, l[0].filename) << r.name;
		EXPECT_EQ(r.swapped ? 0 : 1, start_idx) << r.name; // the start index follows its file
	}
}

TEST(LogfileList, LastProcessedFile)
{
	// The highest seq wins and the first of equal ones is taken, so {0, 4, 4} gives 1. If nothing
	// was processed the answer is the first file.
	const struct
	{
		std::vector<int> seqs;
		int last;
	} rows[] = {{{0}, 0}, {{5}, 0}, {{1, 3, 2}, 1}, {{0, 4, 4}, 1}, {{0, 0}, 0}};

	for (const auto &r : rows)
	{
		std::vector<struct st_logfile> l;

		for (int s : r.seqs)
		{
			l.push_back(entry("f", 1, 1, 1, 1, 'a'));
			l.back().seq = s;
		}

		EXPECT_EQ(r.last, find_last_processed_file_in_logfiles_list(l.data(), (int)l.size()));
	}
}

TEST_F(LogDir, FingerprintRefreshAfterGrowth)
{
	LogList list;
	char *err = NULL;
	int use_ino = 0;

	write("f", std::string(100, 'a'));
	ASSERT_EQ(SUCCEED,
			make_logfile_list(
					ACTIVE_FLAG_LOG, path("f").c_str(), 0, &list.files, &list.alloc, &list.num, &use_ino, &err));
	// The file now holds 700 bytes and its first block is 100 times a and 412 times b, so the
	// digest taken at 100 bytes no longer describes it.
	write("f", std::string(600, 'b'), true);
	list.files[0].size = 700; // raised by the reader
	refresh_logfile_fingerprints(list.files, list.num);

	EXPECT_EQ(512, list.files[0].md5_block_size);
	// The last block starts at 700 - 512 = 188.
	EXPECT_EQ(188u, list.files[0].last_block_offset);
	EXPECT_EQ(command_output("head -c 512 '" + path("f") + "' | md5sum").substr(0, 32),
			hex(list.files[0].first_block_md5));
	EXPECT_EQ(command_output("tail -c 512 '" + path("f") + "' | md5sum").substr(0, 32),
			hex(list.files[0].last_block_md5));

	// an unreadable file keeps its fingerprints
	std::string before = hex(list.files[0].first_block_md5);

	// A block smaller than 512 in a file said to be larger makes the entry due for a refresh,
	// which then fails because the file is gone.
	list.files[0].md5_block_size = 100;
	list.files[0].size = 800;
	unlink(path("f").c_str());
	refresh_logfile_fingerprints(list.files, list.num);
	EXPECT_EQ(100, list.files[0].md5_block_size);
	EXPECT_EQ(before, hex(list.files[0].first_block_md5));
}

// Real rotations: list and read, rotate, list and match again.
class Rotation : public LogDir
{
  protected:
	// The list of the previous check with its positions. It is empty before the first check, so
	// every file then counts as new.
	LogList old;

	void first_check(tvk_log_rotation_options_t type)
	{
		LogList fresh;
		std::string error;

		// The pattern has no end anchor, so it also takes in rotated names such as app.log.1. The
		// files conf and state in the same directory do not match.
		ASSERT_EQ(SUCCEED, check(old, fresh, type, "^app\\.log", &error)) << error;
		read_all(fresh);
		swap(old, fresh);
	}

	std::map<std::string, tvk_uint64_t> next_check(tvk_log_rotation_options_t type, LogList &fresh)
	{
		std::string error;

		EXPECT_EQ(SUCCEED, check(old, fresh, type, "^app\\.log", &error)) << error;

		return fresh.positions();
	}

	void logrotate(const std::string &options)
	{
		std::string conf = path("conf");

		std::ofstream(conf) << dir << "/app.log {\n" << options << "\n}\n";
		// -f rotates even if nothing is due, and a state file in the test directory keeps the run
		// apart from the system's own rotation.
		sh("logrotate -f -s '" + path("state") + "' '" + conf + "'");
	}

	static bool have_logrotate()
	{
		return 0 == system("command -v logrotate >/dev/null 2>&1");
	}
};

typedef std::map<std::string, tvk_uint64_t> positions_t;

TEST_F(Rotation, LogrotateCreate)
{
	if (!have_logrotate())
		GTEST_SKIP() << "logrotate is not installed";

	// The two lines are 14 bytes, the position expected for this content below.
	write("app.log", "line 1\nline 2\n");
	first_check(TVK_LOG_ROTATION_LOGRT);
	logrotate("rotate 3\ncreate\nnocompress");

	{
		LogList fresh;

		// the renamed file keeps its position, the new file starts at 0
		EXPECT_EQ((positions_t{{"app.log", 0}, {"app.log.1", 14}}), next_check(TVK_LOG_ROTATION_LOGRT, fresh));
		read_all(fresh);
		swap(old, fresh);
	}

	write("app.log", "line 3\n", true);
	{
		LogList fresh;

		// appended but not read yet
		EXPECT_EQ((positions_t{{"app.log", 0}, {"app.log.1", 14}}), next_check(TVK_LOG_ROTATION_LOGRT, fresh));
		read_all(fresh);
		swap(old, fresh);
	}

	write("app.log", "line 4\n", true);
	logrotate("rotate 3\ncreate\nnocompress");

	LogList fresh;

	// app.log.1 -> app.log.2 and app.log -> app.log.1, each read as far as before
	EXPECT_EQ((positions_t{{"app.log", 0}, {"app.log.1", 7}, {"app.log.2", 14}}),
			next_check(TVK_LOG_ROTATION_LOGRT, fresh));
}

TEST_F(Rotation, LogrotateCopytruncate)
{
	if (!have_logrotate())
		GTEST_SKIP() << "logrotate is not installed";

	write("app.log", "line 1\nline 2\n");
	first_check(TVK_LOG_ROTATION_LOGCPT);
	logrotate("rotate 3\ncopytruncate\nnocompress");
	// The truncated file keeps its inode, so the size has to tell: 2 bytes against 14 before means
	// that it was started anew.
	write("app.log", "x\n", true); // shorter than the old file's block

	LogList fresh;

	// the copy carries the position, the truncated file starts at 0
	EXPECT_EQ((positions_t{{"app.log", 0}, {"app.log.1", 14}}), next_check(TVK_LOG_ROTATION_LOGCPT, fresh));

	for (int i = 0; i < fresh.num; i++)
	{
		if (std::string(fresh.files[i].filename).find("app.log.1") != std::string::npos)
		{
			// Index 0 is app.log, the only file in the old list.
			EXPECT_EQ(0, fresh.files[i].copy_of);
		}
	}
}

TEST_F(Rotation, ShellRotations)
{
	// In rename mode a file made by cp is simply a new file and starts at 0. In copy-and-truncate
	// mode it takes over the position. The appended file stays at 14 although it has 21 bytes, as
	// the position tells what was read and not how long the file is.
	const struct
	{
		const char *name;
		tvk_log_rotation_options_t type;
		std::string command;
		positions_t expected;
	} rows[] = {
			{"mv and a new file", TVK_LOG_ROTATION_LOGRT, "mv app.log app.log.old && printf 'new\\n' > app.log",
					{{"app.log", 0}, {"app.log.old", 14}}},
			{"mv within the pattern only", TVK_LOG_ROTATION_LOGRT, "mv app.log app.log.0", {{"app.log.0", 14}}},
			{"cp leaves the original's position", TVK_LOG_ROTATION_LOGRT, "cp app.log app.log.bak",
					{{"app.log", 14}, {"app.log.bak", 0}}},
			{"cp and truncate by hand", TVK_LOG_ROTATION_LOGCPT,
					"cp -p app.log app.log.1 && truncate -s 0 app.log", {{"app.log", 0}, {"app.log.1", 14}}},
			{"truncate", TVK_LOG_ROTATION_LOGRT, "truncate -s 0 app.log && printf 'x\\n' >> app.log",
					{{"app.log", 0}}},
			{"appended", TVK_LOG_ROTATION_LOGRT, "printf 'line 3\\n' >> app.log", {{"app.log", 14}}},
	};

	for (const auto &r : rows)
	{
		LogList fresh;

		// The fixture object is shared by all rows, so the list of the row before is freed and
		// left empty for the next first check.
		destroy_logfile_list(&old.files, &old.alloc, &old.num);
		// What earlier rows left behind would match the pattern and show up in the expected
		// positions. Removing a file that does not exist is no error here.
		std::filesystem::remove(path("app.log.old"));
		std::filesystem::remove(path("app.log.0"));
		std::filesystem::remove(path("app.log.bak"));
		std::filesystem::remove(path("app.log.1"));
		write("app.log", "line 1\nline 2\n");
		first_check(r.type);
		sh(r.command);
		EXPECT_EQ(r.expected, next_check(r.type, fresh)) << r.name;
	}
}

TEST_F(Rotation, TouchNeedsASecondCheck)
{
	write("app.log", "line 1\nline 2\n");
	// A time far in the past makes sure that touch changes it by more than the one-second
	// resolution.
	set_mtime("app.log", 1000);

	for (tvk_log_rotation_options_t type : {TVK_LOG_ROTATION_REREAD, TVK_LOG_ROTATION_NO_REREAD})
	{
		destroy_logfile_list(&old.files, &old.alloc, &old.num);
		set_mtime("app.log", 1000);
		first_check(type);
		sh("touch app.log");

		LogList fresh;
		std::string error;
		// Called directly, because next_check() expects success and the first check after a touch
		// may fail.
		int rc = check(old, fresh, type, "^app\\.log", &error);

		if (TVK_LOG_ROTATION_NO_REREAD == type)
		{
			// the same content in the same place is the same file at once
			ASSERT_EQ(SUCCEED, rc) << error;
			EXPECT_EQ((positions_t{{"app.log", 14}}), fresh.positions());
			continue;
		}

		EXPECT_EQ(FAIL, rc);
		EXPECT_EQ("", error);
		// The mark is on the old list, which is why first_check() is not repeated before the
		// second try.
		EXPECT_EQ(1, old.files[0].retry);

		// the previous list stays; the second check reads it as a new file
		LogList again;

		EXPECT_EQ((positions_t{{"app.log", 0}}), next_check(type, again));
	}
}
