// File and directory items: line ends per encoding, the line splitting of the
// reading items, the checksum core, entry types and the directory bounds.
#include "tvktest.h"
#include "common.h"
#include "sysinfo.h"
#include "tvkutf8.h"
#include "vfs.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace
{

// every test in a fresh directory of its own
class VfsDir : public TempDirTest
{
  protected:
	std::string write(const char *name, const std::string &data)
	{
		return tmp.write(name, data);
	}
};

struct outcome
{
	int ret;
	std::string str, msg;
	tvk_uint64_t ui64;
};

// Calls the handler directly, without the dispatcher. Strings are copied before the result is
// freed, and ui64 is copied whatever the type, so it counts only for items that return a number.
outcome evaluate(tvk_metric_func_t handler, const std::string &key)
{
	AGENT_REQUEST request;
	AGENT_RESULT result;
	outcome o;

	init_request(&request);
	init_result(&result);
	EXPECT_EQ(SUCCEED, parse_item_key(key.c_str(), &request)) << key;

	o.ret = handler(&request, &result);
	o.str = 0 != (result.type & RESULT_TYPE_STRING) ? result.str : "";
	o.msg = 0 != (result.type & RESULT_TYPE_MESSAGE) ? result.msg : "";
	o.ui64 = result.ui64;

	free_result(&result);
	free_request(&request);

	return o;
}

// Puts the low byte first and a zero byte after it, which is correct for ASCII input only.
std::string utf16le(const std::string &ascii)
{
	std::string out;

	for (char c : ascii)
	{
		out += c;
		out += '\0';
	}

	return out;
}

} // namespace

// The lengths are given explicitly because a plain literal would end at its first zero byte. The
// rows also fix that names match in either case, and that "utf-16" and "UTF32" without a byte
// order mean little endian.
TEST(LineEnds, ByEncoding)
{
	struct
	{
		const char *encoding;
		std::string cr, lf;
	} cases[] = {
			{"", "\r", "\n"},
			{"ISO-8859-1", "\r", "\n"},
			{"utf-16", std::string("\r\0", 2), std::string("\n\0", 2)},
			{"UCS-2LE", std::string("\r\0", 2), std::string("\n\0", 2)},
			{"UNICODEFFFE", std::string("\0\r", 2), std::string("\0\n", 2)},
			{"UTF16BE", std::string("\0\r", 2), std::string("\0\n", 2)},
			{"UTF32", std::string("\r\0\0\0", 4), std::string("\n\0\0\0", 4)},
			{"UTF-32BE", std::string("\0\0\0\r", 4), std::string("\0\0\0\n", 4)},
	};

	for (const auto &c : cases)
	{
		const char *cr, *lf;
		size_t szbyte;

		find_cr_lf_szbyte(c.encoding, &cr, &lf, &szbyte);
		EXPECT_EQ(c.cr.size(), szbyte) << c.encoding;
		// The sequences may contain zero bytes, so they are compared over szbyte bytes and not as
		// C strings.
		EXPECT_EQ(c.cr, std::string(cr, szbyte)) << c.encoding;
		EXPECT_EQ(c.lf, std::string(lf, szbyte)) << c.encoding;
	}
}

// Lengths are in bytes and include the line end. The first row splits into "a\n", "bc\r\n", "d\r"
// and "e", which gives 2, 4, 2 and 1. A line longer than the count comes in pieces: "abcdef" with
// a count of 4 gives 4 and 2.
TEST_F(VfsDir, ReadSplitsLinesPerEncoding)
{
	struct
	{
		const char *encoding;
		std::string data;
		size_t count;
		std::vector<size_t> lengths;
	} cases[] = {
			{"", "a\nbc\r\nd\re", 64, {2, 4, 2, 1}},
			{"", "abcdef", 4, {4, 2}},
			// a pair split by the count ends the first piece at the CR
			{"", "ab\r\ncd", 3, {3, 1, 2}},
			{"UTF-16LE", utf16le("a\r\nb\nc"), 64, {6, 4, 2}},
			// an odd last byte is no character
			{"UTF-16LE", utf16le("ab") + "x", 64, {4}},
			// 0A 00 at an odd offset is not a line end
			{"UTF-16LE", std::string("\x0A\x0A\x00\x00", 4), 64, {4}},
			{"UTF-32BE", std::string("\0\0\0a\0\0\0\n\0\0\0b", 12), 64, {8, 4}},
	};

	for (const auto &c : cases)
	{
		std::string path = write("f", c.data);
		int fd = open(path.c_str(), O_RDONLY);
		std::vector<size_t> lengths;
		// No count in the table may exceed this size.
		char buf[64];
		int n;

		while (0 < (n = tvk_read(fd, buf, c.count, c.encoding)))
			lengths.push_back((size_t)n);

		// The loop also ends on a negative return, so this tells the end of the file from a read
		// error.
		EXPECT_EQ(0, n) << c.encoding;
		EXPECT_EQ(c.lengths, lengths) << c.encoding << " " << c.data.size();
		close(fd);
	}
}

// The reading items give line n of what tvk_read splits, converted and
// trimmed, however long the file and wherever its pieces end.
TEST_F(VfsDir, ItemsSplitLinesAsRead)
{
	// The 65535 letters put the CR at the last byte of the first 64 KiB and its LF at the start of
	// the next, so the pair straddles that boundary.
	std::string data = std::string(65535, 'a') + "\r\nshort\n" + std::string(70000, 'b') + "\n\r\n\nlast";
	// The 40000 letters take 80000 bytes in UTF-16, so this line is longer than 64 KiB too.
	std::string wide = utf16le("x\r\ny\n") + utf16le(std::string(40000, 'w')) + utf16le("\nz");

	for (const auto &c : {std::make_pair(std::string(""), data), std::make_pair(std::string("UTF-16LE"), wide)})
	{
		std::string path = write("lines", c.second);
		int fd = open(path.c_str(), O_RDONLY);
		std::vector<std::string> lines;
		std::vector<char> buf(MAX_BUFFER_LEN);
		int n;

		while (0 < (n = tvk_read(fd, buf.data(), MAX_BUFFER_LEN, c.first.c_str())))
		{
			char *line = convert_to_utf8(buf.data(), (size_t)n, c.first.c_str());

			// Only line-end characters are trimmed, so a blank line stays in the list as an empty
			// string and keeps its number.
			tvk_rtrim(line, "\r\n");
			lines.push_back(line);
			free(line);
		}

		close(fd);
		// The wide text has only four lines, so five or more entries prove that its long line was
		// read in several pieces. Otherwise the comparison below would not cover split lines.
		ASSERT_LT(4u, lines.size());

		for (size_t i = 0; i < lines.size(); i++)
		{
			// The pattern matches the whole line from start to end, including any line break
			// inside it. The angle brackets in the output make empty lines and stray blanks
			// visible. First and last line are both i + 1, as the items count lines from 1.
			std::string key = "vfs.file.regexp[" + path + ",\"\\A[\\s\\S]*\\z\"," + c.first + "," +
					std::to_string(i + 1) + "," + std::to_string(i + 1) + ",\"<\\0>\"]";
			outcome o = evaluate(VFS_FILE_REGEXP, key);

			EXPECT_EQ(SYSINFO_SUCCEED, o.ret) << o.msg;
			EXPECT_EQ("<" + lines[i] + ">", o.str) << "line " << i + 1 << " of " << c.first;
		}

		// Starts one line past the last, where even "." finds nothing. This shows that the item
		// sees no more lines than tvk_read gave.
		std::string key =
				"vfs.file.regmatch[" + path + ",.," + c.first + "," + std::to_string(lines.size() + 1) + "]";

		EXPECT_EQ(0u, evaluate(VFS_FILE_REGMATCH, key).ui64);
	}
}

TEST(Cksum, LengthOctetsOfAnySize)
{
	const unsigned char a = 'a';

	// With no data and no length octets the CRC stays 0, and its complement is 2^32 - 1.
	EXPECT_EQ(4294967295u, tvk_cksum_final(0, 0));
	EXPECT_EQ(1220704766u, tvk_cksum_final(tvk_cksum_update(0, &a, 1), 1));
	// cksum of 4294967301 zero bytes: the CRC of zeros stays 0, the five
	// length octets make the value
	EXPECT_EQ(2462516806u, tvk_cksum_final(0, UINT64_C(4294967301)));
}

// A missing or empty list gives 0, and -1 reports a bad entry together with a message. Names are
// case sensitive, entries may be quoted, and a trailing comma counts as an empty entry. The mask
// of "dev" shares one bit with "sock,bdev" and one with "fifo,cdev", and adds 0x100, which lies
// outside the 0xFF of "all".
TEST(EntryTypes, Masks)
{
	struct
	{
		const char *list;
		int mask;
		const char *msg;
	} cases[] = {
			{NULL, 0, ""},
			{"", 0, ""},
			{"file", 0x01, ""},
			{"file,dir,sym", 0x07, ""},
			{"\"sock\",bdev", 0x18, ""},
			{"dev", 0x130, ""},
			{"all", 0xFF, ""},
			{"fifo,cdev", 0x60, ""},
			{"file,Dir", -1, "Invalid type \"Dir\"."},
			{"file,", -1, "Invalid type \"\"."},
	};

	for (const auto &c : cases)
	{
		AGENT_RESULT result;

		init_result(&result);
		EXPECT_EQ(c.mask, tvk_etypes_to_mask(c.list, &result)) << TVK_NULL2EMPTY_STR(c.list);
		EXPECT_EQ(std::string(c.msg), 0 != (result.type & RESULT_TYPE_MESSAGE) ? result.msg : "");
		free_result(&result);
	}
}

TEST(DirBounds, SizeAndAge)
{
	// The start values 5 and 7 are there to show that an empty or null parameter leaves the output
	// untouched.
	tvk_uint64_t size = 5;
	tvk_int64_t bound = 7;
	char empty[] = "", k[] = "1K", t[] = "2T", bad[] = "1x", h[] = "1h", w[] = "2w",
		 huge[] = "18446744073709551615";

	EXPECT_EQ(SUCCEED, parse_size_parameter(empty, &size));
	EXPECT_EQ(5u, size);
	EXPECT_EQ(SUCCEED, parse_size_parameter(k, &size));
	EXPECT_EQ(1024u, size);
	EXPECT_EQ(SUCCEED, parse_size_parameter(t, &size));
	EXPECT_EQ(UINT64_C(2) << 40, size);
	EXPECT_EQ(FAIL, parse_size_parameter(bad, &size));

	EXPECT_EQ(SUCCEED, parse_age_parameter(NULL, &bound, 100000));
	EXPECT_EQ(7, bound);
	EXPECT_EQ(SUCCEED, parse_age_parameter(h, &bound, 100000));
	// An age becomes a point in time, now minus the age: 100000 - 3600 = 96400. Two weeks reach
	// back before time 0, and the negative bound is kept.
	EXPECT_EQ(100000 - 3600, bound);
	EXPECT_EQ(SUCCEED, parse_age_parameter(w, &bound, 100000));
	EXPECT_EQ(100000 - 2 * 604800, bound);
	EXPECT_EQ(SUCCEED, parse_age_parameter(huge, &bound, 100000));
	// The age is 2^64 - 1. Read as a signed number it would be -1 and put the bound at 100001, in
	// the future, so the sign is what matters here.
	EXPECT_GT(0, bound);
	// "1K" is a valid size but not a valid age, as the two parsers accept different suffixes.
	EXPECT_EQ(FAIL, parse_age_parameter(k, &bound, 100000));
}

// The comparison takes pointers to pointers and looks at the values, so a and b are equal despite
// their different addresses. Any difference gives 1 whichever side is larger, so it can find
// duplicates but cannot sort.
TEST(DirWalk, Descriptors)
{
	tvk_file_descriptor_t a = {1, 2}, b = {1, 2}, c = {1, 3}, d = {2, 2};
	const tvk_file_descriptor_t *pa = &a, *pb = &b, *pc = &c, *pd = &d;

	EXPECT_EQ(0, compare_descriptors(&pa, &pb));
	EXPECT_EQ(1, compare_descriptors(&pa, &pc));
	EXPECT_EQ(1, compare_descriptors(&pa, &pd));
}

// The commas in each key place the bad value at the position named in the message. For instance,
// six commas after the directory make "x" a seventh parameter, one too many for the size item.
// 2147483648 is one more than a 32-bit int can hold.
TEST_F(VfsDir, DirectoryParameterChecks)
{
	write("file", "x");

	struct
	{
		std::string key;
		const char *msg;
	} cases[] = {
			{"vfs.dir.size[" + dir + ",,,,,,x]", "Too many parameters."},
			{"vfs.dir.size[]", "Invalid first parameter."},
			{"vfs.dir.size[" + dir + ",(]", "Invalid regular expression in second parameter: missing )"},
			{"vfs.dir.size[" + dir + ",,(]", "Invalid regular expression in third parameter: missing )"},
			{"vfs.dir.size[" + dir + ",,,,,(]", "Invalid regular expression in sixth parameter: missing )"},
			{"vfs.dir.size[" + dir + ",,,size]", "Invalid fourth parameter."},
			{"vfs.dir.size[" + dir + ",,,disk,-2]", "Invalid fifth parameter."},
			{"vfs.dir.size[" + dir + "/file]", "First parameter is not a directory."},
			{"vfs.dir.size[" + dir + "/none]",
					"Cannot obtain directory information: [2] No such file or directory"},
			{"vfs.dir.count[" + dir + ",,,,,,,,,,,x]", "Too many parameters."},
			{"vfs.dir.count[" + dir + ",,,,,,,,,,(]",
					"Invalid regular expression in eleventh parameter: missing )"},
			{"vfs.dir.count[" + dir + ",,,,,2147483648]", "Invalid sixth parameter."},
			{"vfs.dir.count[" + dir + ",,,link]", "Invalid type \"link\"."},
			{"vfs.dir.count[" + dir + ",,,,,,1Q]", "Invalid minimum size \"1Q\"."},
			{"vfs.dir.count[" + dir + ",,,,,,,-1]", "Invalid maximum size \"-1\"."},
			{"vfs.dir.count[" + dir + ",,,,,,,,1y]", "Invalid minimum age \"1y\"."},
			{"vfs.dir.count[" + dir + ",,,,,,,,,1M]", "Invalid maximum age \"1M\"."},
			// bounds and types are checked before the common parameters
			{"vfs.dir.count[,,,,,,,,,1M]", "Invalid maximum age \"1M\"."},
	};

	for (const auto &c : cases)
	{
		// The name "vfs.dir.size" is exactly 12 characters long, and keys that do not start with
		// it go to the count item.
		tvk_metric_func_t func = 0 == c.key.compare(0, 12, "vfs.dir.size") ? vfs_dir_size : vfs_dir_count;
		outcome o = evaluate(func, c.key);

		EXPECT_EQ(SYSINFO_FAIL, o.ret) << c.key;
		EXPECT_EQ(c.msg, o.msg) << c.key;
	}
}

TEST_F(VfsDir, RegularFileFollowsLinks)
{
	std::string file = write("file", "x");

	ASSERT_EQ(0, symlink(file.c_str(), (dir + "/link").c_str()));
	// symlink does not check its target, so this succeeds although "none" does not exist.
	ASSERT_EQ(0, symlink((dir + "/none").c_str(), (dir + "/dangling").c_str()));

	EXPECT_EQ(SUCCEED, tvk_is_regular_file(file.c_str()));
	EXPECT_EQ(SUCCEED, tvk_is_regular_file((dir + "/link").c_str()));
	EXPECT_EQ(FAIL, tvk_is_regular_file((dir + "/dangling").c_str()));
	EXPECT_EQ(FAIL, tvk_is_regular_file(dir.c_str()));
	// Exists and can be opened, but is a character device and not a regular file.
	EXPECT_EQ(FAIL, tvk_is_regular_file("/dev/null"));
}

TEST(LineEnds, BigEndianUtf16HasAConverterUnderEveryName)
{
	// Each character has its zero byte first. The size is passed along because the data would look
	// empty as a C string.
	char in[] = {'\0', 'A', '\0', '\n'};

	for (const char *encoding : {"UNICODEFFFE", "unicodeFFFE", "UTF-16BE", "UNICODEBIG"})
	{
		char *out = convert_to_utf8(in, sizeof(in), encoding);

		EXPECT_STREQ("A\n", out) << encoding;
		free(out);
	}
}
