// The file-system items over fixture mount tables under the layer's root
// prefix, whose entries name real directories: escapes in the names, a
// mount point longer than the record holds, entries that cannot be read or
// have no inodes, and the messages.
#include "tvktest.h"
#include "sysinfo_platform.h"
#include "tvkjson.h"

#include <sys/statvfs.h>

#include <filesystem>
#include <string>

#include "run_item.h"

namespace
{

class FsItems : public ItemTree
{
  protected:
	void SetUp() override
	{
		ItemTree::SetUp();
		std::filesystem::create_directories(root + "/proc/self");
	}

	void mounts(const std::string &content)
	{
		write("self/mounts", content);
	}
};

// the kernel's escapes of a name in /proc/self/mounts
std::string escaped(const std::string &name)
{
	std::string out;

	for (char c : name)
		out += ' ' == c ? std::string("\\040") : std::string(1, c);

	return out;
}

TEST_F(FsItems, TableEntriesWithEscapesLongNamesAndNoInodes)
{
	std::string blank = root + "/with blank";
	std::string deep = root;

	std::filesystem::create_directories(blank);

	// a mount point of more than 2047 characters
	while (deep.size() <= 2100)
		deep += "/" + std::string(200, 'd');

	std::filesystem::create_directories(deep);
	mounts("/dev/vda / ext4 rw 0 0\n"
		   "tvk " +
			escaped(blank) + " tmpfs rw 0 0\n" + "tvk " + deep + " tmpfs rw 0 0\n" + "proc /proc proc rw 0 0\n" +
			"tvk " + root + "/gone tmpfs rw 0 0\n");

	std::string out = run_item("vfs.fs.discovery");

	ASSERT_EQ("s:", out.substr(0, 2)) << out;
	EXPECT_EQ("[{\"{#FSNAME}\":\"/\",\"{#FSTYPE}\":\"ext4\"},{\"{#FSNAME}\":\"" + blank +
					"\",\"{#FSTYPE}\":\"tmpfs\"},{\"{#FSNAME}\":\"" + deep +
					"\",\"{#FSTYPE}\":\"tmpfs\"},{\"{#FSNAME}\":\"/proc\",\"{#FSTYPE}\":\"proc\"},{\"{#FSNAME}\":\"" +
					root + "/gone\",\"{#FSTYPE}\":\"tmpfs\"}]",
			out.substr(2));

	out = run_item("vfs.fs.get");
	ASSERT_EQ("s:", out.substr(0, 2)) << out;

	struct tvk_json_parse jp, el;
	const char *p = NULL;
	std::vector<std::string> names;

	ASSERT_EQ(SUCCEED, tvk_json_open(out.c_str() + 2, &jp));

	while (NULL != (p = tvk_json_next(&jp, p)))
	{
		char name[4096];
		tvk_json_type_t type;

		ASSERT_EQ(SUCCEED, tvk_json_brackets_open(p, &el));
		ASSERT_EQ(SUCCEED, tvk_json_value_by_name(&el, "fsname", name, sizeof(name), &type));
		names.push_back(name);
	}

	// /proc has no inodes and the vanished mount point cannot be read; the
	// long one stands cut to the record's 2047 characters
	EXPECT_EQ((std::vector<std::string>{"/", blank, deep.substr(0, 2047)}), names);
	EXPECT_NE(std::string::npos, out.find("\"pfree\":")) << out;
}

TEST_F(FsItems, SizeAndInodesOfADirectory)
{
	struct statvfs s;

	ASSERT_EQ(0, statvfs(root.c_str(), &s));

	const tvk_uint64_t f = s.f_frsize;
	const struct
	{
		std::string key, expect;
	} cases[] = {
			{"vfs.fs.size[" + root + "]", "u:" + std::to_string(s.f_blocks * f)},
			{"vfs.fs.size[" + root + ",total]", "u:" + std::to_string(s.f_blocks * f)},
			{"vfs.fs.inode[" + root + ",total]", "u:" + std::to_string(s.f_files)},
			{"vfs.fs.size[]", "NOTSUPPORTED Invalid first parameter."},
			{"vfs.fs.size[,free]", "NOTSUPPORTED Invalid first parameter."},
			{"vfs.fs.size[/,free,x]", "NOTSUPPORTED Too many parameters."},
			{"vfs.fs.size[/,avail]", "NOTSUPPORTED Invalid second parameter."},
			{"vfs.fs.size[" + root + "/none]",
					"NOTSUPPORTED Cannot obtain filesystem information: [2] No such file or directory"},
			{"vfs.fs.inode[]", "NOTSUPPORTED Invalid first parameter."},
			{"vfs.fs.inode[/,free,x]", "NOTSUPPORTED Too many parameters."},
			{"vfs.fs.inode[/,bad]", "NOTSUPPORTED Invalid second parameter."},
			// the file system is asked before the mode is checked
			{"vfs.fs.inode[" + root + "/none,bad]",
					"NOTSUPPORTED Cannot obtain filesystem information: [2] No such file or directory"},
			{"vfs.fs.inode[/proc,pfree]", "NOTSUPPORTED Cannot calculate percentage because total is zero."},
			{"vfs.fs.inode[/proc,pused]", "NOTSUPPORTED Cannot calculate percentage because total is zero."},
			{"vfs.fs.inode[/proc,total]", "u:0"},
			{"vfs.fs.inode[/proc,bad]", "NOTSUPPORTED Invalid second parameter."},
	};

	for (const auto &c : cases)
	{
		SCOPED_TRACE(c.key);
		EXPECT_EQ(c.expect, run_item(c.key));
	}
}

TEST_F(FsItems, NoMountTable)
{
	for (const char *key : {"vfs.fs.discovery", "vfs.fs.get"})
	{
		SCOPED_TRACE(key);
		EXPECT_EQ("NOTSUPPORTED Cannot open /etc/mnttab: [2] No such file or directory", run_item(key));
	}
}

} // namespace
