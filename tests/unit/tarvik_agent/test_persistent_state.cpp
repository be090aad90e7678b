// State files of log items: names against md5sum, the directory checks, the
// JSON line and its reading back, atomic replacement, the pending records and
// the expiry of files of vanished items.

#include "tvktest.h"

#include "active_checks.h"
#include "persistent_state.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace
{

// Reads the whole file in binary. A file that cannot be opened gives an empty string, the same as
// an empty file, so tests that care about existence check it separately.
std::string slurp(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	std::stringstream ss;

	ss << in.rdbuf();

	return ss.str();
}

void spit(const std::string &path, const std::string &text)
{
	// The temporary stream is destroyed at the end of this statement, so the text is flushed and
	// the file closed before the caller goes on.
	std::ofstream(path, std::ios::binary) << text;
}

// Takes ownership of a heap string: copies it, frees it and returns the copy. NULL becomes the
// text "(null)", so a failed call can be compared like any other result. The pointer must not be
// used or freed afterwards.
std::string take(char *s)
{
	std::string out = NULL != s ? s : "(null)";

	free(s);

	return out;
}

// The octal mode as stat prints it, with the trailing newline, which is why the expected values
// read "700\n".
std::string mode_of(const std::string &path)
{
	return command_output("stat -c %a '" + path + "'");
}

// Fills an output parameter because ASSERT_EQ works only in functions returning void. A failed
// assertion leaves just this helper, not its caller.
void md5_of(const char *hex, md5_byte_t *out)
{
	ASSERT_EQ(MD5_DIGEST_SIZE, tvk_hex2bin((const unsigned char *)hex, out, MD5_DIGEST_SIZE));
}

// a record with every file member set to a distinct value
tvk_pre_persistent_t full_record(const std::string &file)
{
	tvk_pre_persistent_t p;

	memset(&p, 0, sizeof(p));
	p.key_orig = tvk_strdup(NULL, "logrt[/var/log/app.*]");
	p.persistent_file_name = tvk_strdup(NULL, file.c_str());
	// The quotes in the name make the writer prove that it escapes JSON strings.
	p.filename = tvk_strdup(NULL, "/var/log/app \"1\".log");
	p.mtime = 1700000000;
	p.seq = 3;
	p.incomplete = 1;
	p.copy_of = -1;
	p.dev = 2049;
	// The largest unsigned 64-bit value. It would come back changed if any step on the way handled
	// it as a signed integer or a double.
	p.ino_lo = 18446744073709551615ULL;
	p.ino_hi = 0;
	p.size = 5000;
	p.processed_size = 4321;
	p.md5_block_size = 512;
	md5_of("900150983cd24fb0d6963f7d28e17f72", p.first_block_md5);
	// The highest offset that fits the other members: 5000 - 512 = 4488, so the last block ends
	// exactly at the end of the file.
	p.last_block_offset = 4488;
	md5_of("d41d8cd98f00b204e9800998ecf8427e", p.last_block_md5);

	return p;
}

// What full_record() must produce when written. Tests compare the text byte for byte, so the order
// of the members, the lack of spaces and the unquoted numbers are all part of the format. Any
// change in full_record() has to be repeated here and in the Python listing.
const char *full_json =
		"{\"filename\":\"/var/log/app \\\"1\\\".log\",\"mtime\":1700000000,\"processed_size\":4321,"
		"\"seq\":3,\"incomplete\":1,\"copy_of\":-1,\"dev\":2049,\"ino_lo\":18446744073709551615,"
		"\"ino_hi\":0,\"size\":5000,\"md5_block_size\":512,"
		"\"first_block_md5\":\"900150983cd24fb0d6963f7d28e17f72\",\"last_block_offset\":4488,"
		"\"last_block_md5\":\"d41d8cd98f00b204e9800998ecf8427e\"}";

} // namespace

TEST(PersistentNames, DigestAndLengthAgainstMd5sum)
{
	const struct
	{
		const char *in, *out;
	} rows[] = {
			{"abc", "900150983cd24fb0d6963f7d28e17f723"},
			{"127.0.0.1:20051", "3744753af061fcf0c6478c8e1431147d15"},
	};

	for (const auto &r : rows)
		EXPECT_EQ(r.out, take(str2file_name_part(r.in)));

	// The length is counted in bytes, not letters: the four Cyrillic letters take 8 bytes in
	// UTF-8, so that name ends in 8.
	for (const char *s : {"", "log[/var/log/messages,error,,,skip,,,,/var/lib/tarvik]", "ключ"})
	{
		// printf '%s' adds no newline, which would alter the digest. The first 32 characters are
		// the digest; md5sum prints a file name column after it.
		std::string sum = command_output(std::string("printf '%s' '") + s + "' | md5sum").substr(0, 32);

		EXPECT_EQ(sum + std::to_string(strlen(s)), take(str2file_name_part(s))) << s;
	}

	// Address and port are joined with a colon before hashing, which gives the same result as the
	// second row above.
	EXPECT_EQ("3744753af061fcf0c6478c8e1431147d15", take(active_server2dir_name_part("127.0.0.1", 20051)));
	EXPECT_EQ("/base/3744753af061fcf0c6478c8e1431147d15",
			take(make_persistent_server_directory_name("/base", "127.0.0.1", 20051)));
	EXPECT_EQ("/base/srv/900150983cd24fb0d6963f7d28e17f723",
			take(tvk_make_persistent_file_name("/base/srv", "abc")));
}

class PersistentDirectory : public TempDirTest
{
  protected:
	// Creates the directory for one fixed server under base and returns its path, or "(null)" on
	// failure with the message in *error. On success *error is normally empty. Both heap strings
	// are freed here, so tests deal with std::string only.
	std::string create(const std::string &base, std::string *error)
	{
		char *err = NULL;
		char *d = tvk_create_persistent_server_directory(base.c_str(), "127.0.0.1", 20051, &err);

		*error = NULL != err ? err : "";
		free(err);

		return take(d);
	}
};

TEST_F(PersistentDirectory, CreatedComponentByComponentWithMode0700)
{
	// None of a, b and c exists yet, so a single call has to make three levels and the server
	// directory below them.
	std::string error, base = dir + "/a/b/c";
	std::string server_dir = create(base, &error);

	ASSERT_EQ(base + "/3744753af061fcf0c6478c8e1431147d15", server_dir) << error;

	for (const std::string &p : {dir + "/a", dir + "/a/b", base, server_dir})
		EXPECT_EQ("700\n", mode_of(p)) << p;

	// an existing tree is accepted as it is
	EXPECT_EQ(server_dir, create(base, &error)) << error;
}

TEST_F(PersistentDirectory, SymlinkedPrefixIsAccepted)
{
	std::string error;

	// The link is followed while walking to the base; compare the "symlink" row in Refusals, where
	// the server directory itself is a link and is turned down.
	ASSERT_EQ(0, mkdir((dir + "/real").c_str(), 0700));
	ASSERT_EQ(0, symlink((dir + "/real").c_str(), (dir + "/run").c_str()));

	// like /var/run -> /run: the link as a prefix and as the base itself
	EXPECT_NE("(null)", create(dir + "/run/tarvik", &error)) << error;
	EXPECT_NE("(null)", create(dir + "/run", &error)) << error;
	// Looked up through the real path, to show that the directory was made in the target of the
	// link.
	EXPECT_EQ("700\n", mode_of(dir + "/real/tarvik/3744753af061fcf0c6478c8e1431147d15"));
}

// Each refusal must return no path and give the exact message. The table varies only the final
// server directory, under a base that is itself acceptable.
TEST_F(PersistentDirectory, Refusals)
{
	std::string error, file = dir + "/plain";
	std::string part = "3744753af061fcf0c6478c8e1431147d15";

	spit(file, "x");

	EXPECT_EQ("(null)", create("relative/dir", &error));
	EXPECT_EQ("persistent directory name is not an absolute path, it does not start with '/'", error);

	// Here a regular file stands where the base directory should be.
	EXPECT_EQ("(null)", create(file, &error));
	EXPECT_EQ("file exists but is not a directory", error);

	// the server directory planted by someone else, or open to others, or a
	// link to elsewhere
	const struct
	{
		const char *name;
		std::function<void(const std::string &)> plant;
		std::string message;
	} rows[] =
			{
					{"other user",
							[](const std::string &d) {
		// An assertion that fails in one of these lambdas returns from the lambda only; the row
		// then goes on to the checks below.
		ASSERT_EQ(0, mkdir(d.c_str(), 0700));
		ASSERT_EQ(0, chown(d.c_str(), 65534, 65534));
					 },
							"insufficient access rights to directory \"%s\""},
					{"mode 0777",
							[](const std::string &d) {
		ASSERT_EQ(0, mkdir(d.c_str(), 0700));
		// A separate chmod is needed because mkdir applies the umask: with 022, asking for 0777
		// would yield 0755.
		ASSERT_EQ(0, chmod(d.c_str(), 0777));
					 },
							"insufficient access rights to directory \"%s\""},
	  {"symlink",
			  [this](const std::string &d) {
		// The target is a directory with proper owner and mode, so the link alone is the reason
		// for the refusal.
		ASSERT_EQ(0, mkdir((dir + "/elsewhere").c_str(), 0700));
		ASSERT_EQ(0, symlink((dir + "/elsewhere").c_str(), d.c_str()));
	   },
			  "cannot create directory \"%s\": file exists but is not a directory"},
			};

	for (const auto &r : rows)
	{
		std::string base = dir + "/" + r.name, server_dir = base + "/" + part;
		char expected[1024];

		if (0 == strcmp("other user", r.name) && 0 != geteuid())
			continue; // only root can give a directory away

		// The base is made beforehand with mode 0700, so that nothing but the planted directory
		// can cause the failure.
		ASSERT_EQ(0, mkdir(base.c_str(), 0700));
		r.plant(server_dir);
		// The row's message serves as the format string; its single %s takes the full path of the
		// server directory.
		snprintf(expected, sizeof(expected), r.message.c_str(), server_dir.c_str());
		EXPECT_EQ("(null)", create(base, &error)) << r.name;
		EXPECT_EQ(expected, error) << r.name;
	}
}

// Holds the list of pending records that the write functions work on. Each test starts with an
// empty list, and whatever it leaves there is released in TearDown().
class PersistentFile : public TempDirTest
{
  protected:
	tvk_vector_pre_persistent_t prep_vec;

	void SetUp() override
	{
		tvk_vector_pre_persistent_create(&prep_vec);
	}

	void TearDown() override
	{
		// The elements go first, then the vector that holds them; the vector must still exist
		// while its records are cleaned.
		tvk_clean_pre_persistent_elements(&prep_vec);
		tvk_vector_pre_persistent_destroy(&prep_vec);
	}

	// Appends the record and writes the whole list, not just the new record: anything still
	// pending from an earlier call is written again. Returns what the record's own file then
	// contains.
	std::string write_one(const tvk_pre_persistent_t &p)
	{
		tvk_vector_pre_persistent_append(&prep_vec, p);
		tvk_write_persistent_files(&prep_vec);

		return slurp(p.persistent_file_name);
	}
};

TEST_F(PersistentFile, JsonLineByteForByte)
{
	std::string file = dir + "/state";
	tvk_pre_persistent_t full = full_record(file);

	EXPECT_EQ(full_json, write_one(full));

	// position only
	tvk_clean_pre_persistent_elements(&prep_vec);
	// A fresh record is built because the strings of the previous one went to the list that has
	// just been cleaned.
	full = full_record(file);
	// Without a file name the record is a position only. Just mtime and processed_size are
	// written, although seq, size and the digests still hold values.
	tvk_free(full.filename);
	// Zero is a value like any other here and must appear in the line, not be left out.
	full.mtime = 0;
	EXPECT_EQ("{\"mtime\":0,\"processed_size\":4321}", write_one(full));

	struct stat st;

	ASSERT_EQ(0, stat(file.c_str(), &st));
	// The mask drops the file type and keeps the permission bits along with setuid, setgid and
	// sticky, none of which may be set.
	EXPECT_EQ(0600u, st.st_mode & 07777);
	EXPECT_FALSE(std::filesystem::exists(file + ".tmp"));
}

// Checks the line with an independent JSON parser. Python integers have no upper limit, so ino_lo
// shows up exactly, and its dictionaries keep the order of the members in the file.
TEST_F(PersistentFile, PythonReadsTheLine)
{
	std::string file = dir + "/state";

	write_one(full_record(file));

	// every member with the type a reader expects, in order
	std::string out =
			command_output("python3 -c 'import json,sys\n"
						   "for k, v in json.load(open(sys.argv[1])).items(): print(k, type(v).__name__, v)' " +
					file);

	EXPECT_EQ("filename str /var/log/app \"1\".log\n"
			  "mtime int 1700000000\n"
			  "processed_size int 4321\n"
			  "seq int 3\n"
			  "incomplete int 1\n"
			  "copy_of int -1\n"
			  "dev int 2049\n"
			  "ino_lo int 18446744073709551615\n"
			  "ino_hi int 0\n"
			  "size int 5000\n"
			  "md5_block_size int 512\n"
			  "first_block_md5 str 900150983cd24fb0d6963f7d28e17f72\n"
			  "last_block_offset int 4488\n"
			  "last_block_md5 str d41d8cd98f00b204e9800998ecf8427e\n",
			out);
}

// Takes one record through all three stages: write, read into a buffer, parse into a list of log
// files. The pending record is still in prep_vec and serves as the reference.
TEST_F(PersistentFile, WriteReadRestoreRoundTrip)
{
	std::string file = dir + "/state";
	char buf[2048], *err = NULL;
	struct st_logfile *logfiles = NULL;
	int logfiles_num = 0, mtime = 0;
	tvk_uint64_t processed_size = 0;

	write_one(full_record(file));
	ASSERT_EQ(SUCCEED, tvk_read_persistent_file(file.c_str(), buf, sizeof(buf), &err)) << err;
	EXPECT_STREQ(full_json, buf);
	ASSERT_EQ(SUCCEED, tvk_restore_file_details(buf, &logfiles, &logfiles_num, &processed_size, &mtime, &err))
			<< err;
	ASSERT_EQ(1, logfiles_num);

	const tvk_pre_persistent_t &p = prep_vec.values[0];
	const struct st_logfile &l = logfiles[0];

	EXPECT_STREQ(p.filename, l.filename);
	EXPECT_EQ(p.mtime, mtime);
	EXPECT_EQ(p.processed_size, processed_size);
	EXPECT_EQ(p.mtime, l.mtime);
	EXPECT_EQ(p.seq, l.seq);
	// The state line has no retry member, so a restored entry starts at 0.
	EXPECT_EQ(0, l.retry);
	EXPECT_EQ(p.incomplete, l.incomplete);
	EXPECT_EQ(p.copy_of, l.copy_of);
	EXPECT_EQ(p.dev, l.dev);
	EXPECT_EQ(p.ino_lo, l.ino_lo);
	EXPECT_EQ(p.ino_hi, l.ino_hi);
	EXPECT_EQ(p.size, l.size);
	// The processed size comes back twice, in the output parameter checked above and in the list
	// entry; both must agree with the record.
	EXPECT_EQ(p.processed_size, l.processed_size);
	EXPECT_EQ(p.md5_block_size, l.md5_block_size);
	EXPECT_EQ(0, memcmp(p.first_block_md5, l.first_block_md5, MD5_DIGEST_SIZE));
	EXPECT_EQ(p.last_block_offset, l.last_block_offset);
	EXPECT_EQ(0, memcmp(p.last_block_md5, l.last_block_md5, MD5_DIGEST_SIZE));
	// The restored list belongs to the caller: first the file name in the entry, then the array
	// itself.
	free(l.filename);
	free(logfiles);

	// a position only restores no list; the line ends at the first line end
	logfiles = NULL;
	logfiles_num = 0;
	spit(file, "{\"mtime\":7,\"processed_size\":8}\r\nsecond line");
	ASSERT_EQ(SUCCEED, tvk_read_persistent_file(file.c_str(), buf, sizeof(buf), &err)) << err;
	ASSERT_EQ(SUCCEED, tvk_restore_file_details(buf, &logfiles, &logfiles_num, &processed_size, &mtime, &err))
			<< err;
	EXPECT_EQ(0, logfiles_num);
	// The pointer was reset after the free, so a null value here shows that nothing was allocated
	// for a position-only line.
	EXPECT_EQ(nullptr, logfiles);
	EXPECT_EQ(7, mtime);
	EXPECT_EQ(8u, processed_size);
}

TEST_F(PersistentFile, ReadErrors)
{
	char buf[2048], *err = NULL;
	std::string file = dir + "/empty";

	spit(file, "");
	EXPECT_EQ(FAIL, tvk_read_persistent_file(file.c_str(), buf, sizeof(buf), &err));
	// An empty file and a failed read share one message. take() frees the text, so err has to be
	// reset before the next call.
	EXPECT_EQ("cannot read from file \"" + file + "\" or file empty", take(err));
	err = NULL;

	file = dir + "/missing";
	EXPECT_EQ(FAIL, tvk_read_persistent_file(file.c_str(), buf, sizeof(buf), &err));
	EXPECT_EQ("cannot open file \"" + file + "\": [2] No such file or directory", take(err));
}

// Feeds the parser one line per row and checks both the result and the message. Rows without an
// error text must restore exactly one file.
TEST(PersistentRestore, Errors)
{
	// the valid members, each row replaces or drops some
	const std::string head = "\"mtime\":1,\"processed_size\":10,";
	const std::string tail_md5 = ",\"first_block_md5\":\"900150983cd24fb0d6963f7d28e17f72\","
								 "\"last_block_md5\":\"900150983cd24fb0d6963f7d28e17f72\"";
	// Builds a complete record in which only the range-checked members vary. size and offset are
	// passed as text so that values beyond int, up to 18446744073709551615, can be written
	// unchanged.
	auto rec = [&](int seq, int incomplete, int copy_of, const char *size, int block, const char *offset) {
		return "{\"filename\":\"/f\"," + head + "\"seq\":" + std::to_string(seq) +
				",\"incomplete\":" + std::to_string(incomplete) + ",\"copy_of\":" + std::to_string(copy_of) +
				",\"dev\":1,\"ino_lo\":2,\"ino_hi\":0,\"size\":" + size +
				",\"md5_block_size\":" + std::to_string(block) + ",\"last_block_offset\":" + offset + tail_md5 +
				"}";
	};
	// With size 600 and block 512 the last block may start at 88 at most: 89 + 512 = 601 is past
	// the end. The huge offset guards against wraparound, as adding 512 to it in 64 bits gives
	// 511, which would pass a check on the sum. A block size of -1 is accepted, and the offset may
	// then reach the size itself, 600 but not 601. A digest of the wrong length, such as "0011",
	// and a negative processed_size are reported as missing.
	const struct
	{
		std::string text, error;
	} rows[] = {
			{"{\"processed_size\":10}", "corrupted data: 'mtime' or 'processed_size' attribute missing"},
			{"{\"mtime\":1}", "corrupted data: 'mtime' or 'processed_size' attribute missing"},
			{"{\"mtime\":1,\"processed_size\":-10}",
					"corrupted data: 'mtime' or 'processed_size' attribute missing"},
			{"{" + head + "\"seq\":1,\"dev\":5,\"first_block_md5\":\"0011\"}",
					"present/missing attributes: filename:0 seq:1 incomplete:0 copy_of:0 dev:1 ino_lo:0 ino_hi:0 "
					"size:0 md5_block_size:0 first_block_md5:0 last_block_offset:0 last_block_md5:0"},
			{rec(0, 0, -1, "600", 513, "0"), "corrupted data: 'md5_block_size' attribute out of range"},
			{rec(0, 0, -1, "600", -2, "0"), "corrupted data: 'md5_block_size' attribute out of range"},
			{rec(0, 0, -1, "100", 101, "0"), "corrupted data: 'md5_block_size' attribute out of range"},
			{rec(0, 0, -1, "600", 512, "89"), "corrupted data: 'last_block_offset' attribute out of range"},
			{rec(0, 0, -1, "600", -1, "601"), "corrupted data: 'last_block_offset' attribute out of range"},
			{rec(0, 0, -1, "600", 512, "18446744073709551615"),
					"corrupted data: 'last_block_offset' attribute out of range"},
			{rec(0, 2, -1, "600", 512, "88"), "corrupted data: 'incomplete' attribute out of range"},
			{rec(0, -1, -1, "600", 512, "88"), "corrupted data: 'incomplete' attribute out of range"},
			{rec(0, 0, -2, "600", 512, "88"), "corrupted data: 'copy_of' attribute out of range"},
			{rec(-1, 0, -1, "600", 512, "88"), "corrupted data: 'seq' attribute out of range"},
			// the edges of the ranges are valid
			{rec(0, 0, -1, "600", 512, "88"), ""},
			{rec(5, 1, 3, "600", -1, "600"), ""},
			{rec(0, 0, -1, "0", 0, "0"), ""},
			{"[1,", "cannot parse persistent data: "},
	};

	for (const auto &r : rows)
	{
		struct st_logfile *logfiles = NULL;
		int logfiles_num = 0, mtime = 0;
		tvk_uint64_t processed_size = 0;
		char *err = NULL;
		int rc = tvk_restore_file_details(r.text.c_str(), &logfiles, &logfiles_num, &processed_size, &mtime, &err);

		if (r.error.empty())
		{
			EXPECT_EQ(SUCCEED, rc) << r.text << ": " << TVK_NULL2EMPTY_STR(err);
			EXPECT_EQ(1, logfiles_num) << r.text;
		}
		else
		{
			EXPECT_EQ(FAIL, rc) << r.text;
			EXPECT_EQ(0, logfiles_num) << r.text;
			// rfind() with position 0 can match only at the start, so this is a prefix test. It
			// lets the parse error row leave out the parser's own details.
			EXPECT_EQ(0, std::string(TVK_NULL2EMPTY_STR(err)).rfind(r.error, 0))
					<< r.text << ": " << TVK_NULL2EMPTY_STR(err);
		}

		// Rows that fail may leave the list NULL, so the entry is touched only when there is one.
		if (NULL != logfiles)
			free(logfiles[0].filename);

		free(logfiles);
		free(err);
	}
}

// Links are planted under both the final name and the ".tmp" name. Opening either one for writing
// in the ordinary way would follow it and overwrite the target.
TEST_F(PersistentFile, SymlinkPlantedAsStateFileLeavesItsTargetAlone)
{
	std::string target = dir + "/precious", file = dir + "/state", error_text;
	char *err = NULL;

	spit(target, "keep me");
	ASSERT_EQ(0, symlink(target.c_str(), file.c_str()));
	ASSERT_EQ(0, symlink(target.c_str(), (file + ".tmp").c_str()));

	EXPECT_EQ(SUCCEED, tvk_write_persistent_file(file.c_str(), "{\"mtime\":1,\"processed_size\":2}", &err)) << err;
	EXPECT_EQ("keep me", slurp(target));

	struct stat st;

	// lstat() looks at the name itself; stat() would follow a remaining link and report its target
	// as a regular file.
	ASSERT_EQ(0, lstat(file.c_str(), &st));
	EXPECT_TRUE(S_ISREG(st.st_mode));
	EXPECT_EQ("{\"mtime\":1,\"processed_size\":2}", slurp(file));

	// the reader does not follow a link either
	char buf[64];

	ASSERT_EQ(0, unlink(file.c_str()));
	ASSERT_EQ(0, symlink(target.c_str(), file.c_str()));
	// The target exists and has content, so the read can fail only because the name is a link.
	EXPECT_EQ(FAIL, tvk_read_persistent_file(file.c_str(), buf, sizeof(buf), &err));
	free(err);
}

// Uses a small tmpfs that can really be filled up. The failed update must leave the earlier line
// readable and no temporary file behind.
TEST_F(PersistentFile, FullFilesystemKeepsTheOldContent)
{
	std::string mnt = dir + "/mnt", file = mnt + "/state", old = "{\"mtime\":1,\"processed_size\":2}";
	char *err = NULL;

	ASSERT_EQ(0, mkdir(mnt.c_str(), 0700));

	// Mounting takes privileges that the test run may lack; the test is then skipped rather than
	// failed.
	if (0 != mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=64k"))
		GTEST_SKIP() << "cannot mount a tmpfs: " << strerror(errno);

	ASSERT_EQ(SUCCEED, tvk_write_persistent_file(file.c_str(), old.c_str(), &err)) << err;

	// fill every block that is left
	{
		int fd = open((mnt + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
		char block[4096] = {0};

		ASSERT_NE(-1, fd);
		// Writes until write() returns 0 or -1, which happens once no space is left for another
		// byte.
		while (0 < write(fd, block, sizeof(block)))
			;
		close(fd);
	}

	std::string bigger(2000, 'x');

	EXPECT_EQ(FAIL, tvk_write_persistent_file(file.c_str(), bigger.c_str(), &err));
	// Only the start is compared, since the reason after the colon comes from the system.
	EXPECT_EQ(0, std::string(TVK_NULL2EMPTY_STR(err)).rfind("cannot write to file: ", 0)) << err;
	free(err);
	EXPECT_EQ(old, slurp(file));
	EXPECT_FALSE(std::filesystem::exists(file + ".tmp"));

	// A lazy unmount detaches the mount at once even if something still uses it.
	umount2(mnt.c_str(), MNT_DETACH);
}

// Follows records through their life in the list: found or created by key, filled from a log file,
// moved to another state file, removed.
TEST_F(PersistentFile, PendingRecords)
{
	struct st_logfile lf;

	memset(&lf, 0, sizeof(lf));
	lf.filename = const_cast<char *>("/var/log/a.log");
	lf.mtime = 11;
	lf.seq = 2;
	lf.copy_of = -1;
	lf.incomplete = 1;
	lf.dev = 3;
	lf.ino_lo = 4;
	lf.size = 600;
	lf.md5_block_size = 512;
	lf.last_block_offset = 88;
	lf.processed_size = 9999; // the record takes the given size, not this

	// The return value is the index in the list. Asking for "log[a]" a second time gives 0 again
	// and adds nothing, so two records remain after three calls.
	EXPECT_EQ(0, tvk_find_or_create_prep_vec_element(&prep_vec, "log[a]", "/d/one"));
	EXPECT_EQ(1, tvk_find_or_create_prep_vec_element(&prep_vec, "log[b]", "/d/two"));
	EXPECT_EQ(0, tvk_find_or_create_prep_vec_element(&prep_vec, "log[a]", "/d/one"));
	ASSERT_EQ(2, prep_vec.values_num);
	EXPECT_EQ(nullptr, prep_vec.values[0].filename);
	EXPECT_EQ(0u, prep_vec.values[0].processed_size);

	tvk_init_prep_vec_data(&lf, &prep_vec.values[0]);
	// The processed size is passed separately: the record must end up with 300, not the 9999 in
	// lf.
	tvk_update_prep_vec_data(&lf, 300, &prep_vec.values[0]);

	const tvk_pre_persistent_t &p = prep_vec.values[0];

	EXPECT_STREQ("/var/log/a.log", p.filename);
	// Compares addresses, not text: the record needs its own copy of the name, to stay valid
	// whatever happens to the log file list.
	EXPECT_NE(lf.filename, p.filename);
	EXPECT_EQ(11, p.mtime);
	EXPECT_EQ(2, p.seq);
	EXPECT_EQ(-1, p.copy_of);
	EXPECT_EQ(1, p.incomplete);
	EXPECT_EQ(3u, p.dev);
	EXPECT_EQ(4u, p.ino_lo);
	EXPECT_EQ(600u, p.size);
	EXPECT_EQ(300u, p.processed_size);
	EXPECT_EQ(512, p.md5_block_size);
	EXPECT_EQ(88u, p.last_block_offset);

	// the item's key changed: the record now belongs to the new file
	EXPECT_EQ(0, tvk_find_or_create_prep_vec_element(&prep_vec, "log[a]", "/d/three"));
	// The key alone identifies a record, so a different path replaces the old one in place instead
	// of adding a third record.
	EXPECT_STREQ("/d/three", prep_vec.values[0].persistent_file_name);

	tvk_remove_prep_vec_element(&prep_vec, "log[a]");
	// Removing a key that is not listed changes nothing; the count drops from 2 to 1 because of
	// the first call alone.
	tvk_remove_prep_vec_element(&prep_vec, "log[missing]");
	ASSERT_EQ(1, prep_vec.values_num);
	EXPECT_STREQ("log[b]", prep_vec.values[0].key_orig);

	tvk_clean_pre_persistent_elements(&prep_vec);
	EXPECT_EQ(0, prep_vec.values_num);
}

// the position of a meta update is often the first record of its item, and
// a new record may move every record already pending
TEST_F(PersistentFile, PositionRecordsCreatedWhileTheListGrows)
{
	struct st_logfile lf;

	memset(&lf, 0, sizeof(lf));
	lf.filename = const_cast<char *>("/var/log/a.log");
	lf.mtime = 11;
	lf.size = 600;
	lf.processed_size = 500;

	// A hundred additions force the vector to grow, so a pointer to a record taken before an
	// addition may no longer be valid after it.
	for (int i = 0; i < 100; i++)
	{
		std::string key = "logrt[" + std::to_string(i) + "]";

		// Even keys pass a log file, whose values win over the two zeros: size 500 and mtime 11.
		// Odd keys pass none and store the given position, so key 3 gets 73 and 12, with no file
		// name.
		if (0 == i % 2)
			tvk_fill_prep_vec_element(&prep_vec, key.c_str(), "/d/f", &lf, 0, 0);
		else
			tvk_fill_prep_vec_element(&prep_vec, key.c_str(), "/d/f", nullptr, 70 + i, 12);
	}

	ASSERT_EQ(100, prep_vec.values_num);

	for (int i = 0; i < 100; i++)
	{
		const tvk_pre_persistent_t &p = prep_vec.values[i];

		EXPECT_EQ("logrt[" + std::to_string(i) + "]", p.key_orig);

		if (0 == i % 2)
		{
			EXPECT_STREQ("/var/log/a.log", p.filename) << i;
			EXPECT_EQ(500u, p.processed_size) << i;
			EXPECT_EQ(11, p.mtime) << i;
		}
		else
		{
			EXPECT_EQ(nullptr, p.filename) << i;
			EXPECT_EQ(70u + i, p.processed_size) << i;
			EXPECT_EQ(12, p.mtime) << i;
		}
	}
}

TEST_F(PersistentFile, FailedWriteLeavesTheNextRecordWritten)
{
	// The bad record comes first in the list, because only then does the good file show that the
	// loop goes on after an error.
	tvk_pre_persistent_t bad = full_record(dir + "/no/such/dir/state"), good = full_record(dir + "/state");

	tvk_vector_pre_persistent_append(&prep_vec, bad);
	tvk_vector_pre_persistent_append(&prep_vec, good);
	tvk_write_persistent_files(&prep_vec);
	EXPECT_EQ(full_json, slurp(dir + "/state"));
}

class PersistentFiles : public TempDirTest
{
};

// The limit is 86400 seconds and is inclusive: 86399 keeps the file, 86400 removes it. k1 and k2
// expire next to each other, so a loop that steps forward after deleting an entry would skip k2;
// k4 covers removal at the end of the list.
TEST_F(PersistentFiles, InactiveFilesExpireAfterADay)
{
	tvk_vector_persistent_inactive_t inactive;
	const time_t now = 1800000000;
	const struct
	{
		const char *key;
		time_t missed_for;
		bool removed;
	} rows[] = {
			{"k0", 86399, false},
			{"k1", 86400, true},
			{"k2", 90000, true}, // right behind an expired one
			{"k3", 0, false},
			{"k4", 86400, true},
	};

	tvk_vector_persistent_inactive_create(&inactive);

	for (const auto &r : rows)
	{
		std::string file = dir + "/" + r.key;

		spit(file, "{}");
		tvk_add_to_persistent_inactive_list(&inactive, r.key, file.c_str());
		// Adding stamps the entry with the current time, so it is overwritten here to give each
		// key its age relative to the fixed now.
		inactive.values[inactive.values_num - 1].not_received_time = now - r.missed_for;
	}

	// listed once only; a key that comes back is delisted
	tvk_add_to_persistent_inactive_list(&inactive, "k0", "/elsewhere");
	// The second "k0" came with another path and still added no entry, leaving the five from the
	// table.
	EXPECT_EQ(5, inactive.values_num);
	tvk_add_to_persistent_inactive_list(&inactive, "back", (dir + "/back").c_str());
	tvk_remove_from_persistent_inactive_list(&inactive, "back");
	tvk_remove_from_persistent_inactive_list(&inactive, "never listed");

	tvk_remove_inactive_persistent_files_at(&inactive, now);

	std::vector<std::string> kept;

	for (int i = 0; i < inactive.values_num; i++)
		kept.push_back(inactive.values[i].key_orig);

	EXPECT_EQ((std::vector<std::string>{"k0", "k3"}), kept);

	// The files on disk must match the list: gone for removed entries, still present for the
	// others.
	for (const auto &r : rows)
		EXPECT_EQ(!r.removed, std::filesystem::exists(dir + "/" + r.key)) << r.key;

	tvk_remove_from_persistent_inactive_list(&inactive, "k0");
	tvk_remove_from_persistent_inactive_list(&inactive, "k3");
	tvk_vector_persistent_inactive_destroy(&inactive);

	// added now
	time_t before = time(NULL);

	tvk_vector_persistent_inactive_create(&inactive);
	tvk_add_to_persistent_inactive_list(&inactive, "k", "/f");
	// The clock may tick during the call, so the stamp is checked to lie between two readings
	// instead of against one exact value.
	EXPECT_LE(before, inactive.values[0].not_received_time);
	EXPECT_GE(time(NULL), inactive.values[0].not_received_time);

	tvk_remove_from_persistent_inactive_list(&inactive, "k");
	EXPECT_EQ(0, inactive.values_num);
	tvk_vector_persistent_inactive_destroy(&inactive);
}

TEST_F(PersistentFiles, RemovePersistentFile)
{
	std::string file = dir + "/f";
	char *err = NULL;

	spit(file, "x");
	EXPECT_EQ(SUCCEED, tvk_remove_persistent_file(file.c_str(), &err));
	EXPECT_FALSE(std::filesystem::exists(file));
	// The file is already gone, and that counts as success, so callers can remove a state file
	// without checking for it first.
	EXPECT_EQ(SUCCEED, tvk_remove_persistent_file(file.c_str(), &err));
	// A directory under that name is a real failure and sets an error text, which the caller has
	// to free.
	EXPECT_EQ(FAIL, tvk_remove_persistent_file(dir.c_str(), &err));
	EXPECT_NE(nullptr, err);
	free(err);
}
