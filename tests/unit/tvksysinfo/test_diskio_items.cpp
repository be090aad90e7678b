// The disk I/O items on fixture /proc/diskstats files and /sys trees: one
// device's counters, the sum over whole disks only, and the messages.
#include "tvktest.h"
#include "sysinfo_platform.h"

#include <filesystem>
#include <string>

#include "run_item.h"

namespace
{

// Runs vfs.dev.read and vfs.dev.write keys against a made-up device tree and compares the reply
// text. The fixture lays down a stat file and the sysfs entries before each test; the test then
// writes or withholds the diskstats table for each case and hands the key to run_item. Values and
// error messages both come back as one string, so a single table covers them.
class DiskItems : public ItemTree
{
  protected:
	void SetUp() override
	{
		ItemTree::SetUp();
		write("stat", "cpu  1 2 3 4\ncpu0 1 2 3 4\nintr 1\nctxt 2\nbtime 3\n");

		// sda and sdb get a device entry under block, sda1 only a partition entry and dm-0 none,
		// which leaves two devices for the sums.
		for (const char *entry : {"block/sda/device", "block/sdb/device", "class/block/sda1/partition"})
			std::filesystem::create_directories(root + "/sys/" + entry);
	}
};

// major minor name, then reads merged sectors-read ms writes merged
// sectors-written and the rest
const char DISKSTATS[] = "   8 0 sda 10 0 4294967296 0 20 0 30 0 0 0 0 0 0 0 0\n"
						 "   8 1 sda1 10 0 4294967296 0 20 0 30 0 0 0 0 0 0 0 0\n"
						 "   8 16 sdb 1 0 2 0 3 0 4 0 0 0 0 0 0 0 0\n"
						 " 253 0 dm-0 5 0 6 0 7 0 8 0 0 0 0 0 0 0 0\n";

TEST_F(DiskItems, CountersAndMessages)
{
	// Bytes are sectors times 512: 30 sectors written on sda give 15360, and its 4294967296
	// sectors read give 2199023255552, more than 32 bits hold. Sums take sda and sdb, so read
	// operations are 10 + 1 = 11.
	const struct
	{
		bool diskstats;
		const char *key, *expect;
	} cases[] = {
			{true, "vfs.dev.read[sda]", "u:2199023255552"},
			{true, "vfs.dev.read[sda,bytes]", "u:2199023255552"},
			{true, "vfs.dev.read[sda,operations]", "u:10"},
			{true, "vfs.dev.write[sda]", "u:15360"},
			{true, "vfs.dev.write[sda,operations]", "u:20"},
			{true, "vfs.dev.read[dm-0,operations]", "u:5"},
			{true, "vfs.dev.write[sda1,bytes]", "u:15360"},
			// all whole disks, but not the partition or the mapped device on them
			{true, "vfs.dev.read[,operations]", "u:11"},
			{true, "vfs.dev.read[all,operations]", "u:11"},
			{true, "vfs.dev.read", "u:2199023256576"},
			{true, "vfs.dev.read[]", "u:2199023256576"},
			{true, "vfs.dev.read[all]", "u:2199023256576"},
			{true, "vfs.dev.read[all,bytes]", "u:2199023256576"},
			{true, "vfs.dev.write[all,operations]", "u:23"},
			{true, "vfs.dev.write[,bytes]", "u:17408"},
			{false, "vfs.dev.read[all]", "u:0"},
			{true, "vfs.dev.read[sda,sectors]", "NOTSUPPORTED Invalid second parameter."},
			{true, "vfs.dev.write[sda,Bytes]", "NOTSUPPORTED Invalid second parameter."},
			{true, "vfs.dev.read[sda,bytes,x]", "NOTSUPPORTED Too many parameters."},
			{true, "vfs.dev.write[sda,bytes,x]", "NOTSUPPORTED Too many parameters."},
			{true, "vfs.dev.read[cpu_stat0]",
					"NOTSUPPORTED Information looked up in kernel statistics facility is of the wrong type."},
			{true, "vfs.dev.read[sd0]",
					"NOTSUPPORTED Cannot look up in kernel statistics facility: [2] No such file or directory"},
			{true, "vfs.dev.read[../sda]",
					"NOTSUPPORTED Cannot look up in kernel statistics facility: [2] No such file or directory"},
	};

	for (const auto &c : cases)
	{
		SCOPED_TRACE(c.key);
		// A table left by the case before would give the row without diskstats a nonzero sum.
		remove("diskstats");

		if (c.diskstats)
			write("diskstats", DISKSTATS);

		EXPECT_EQ(c.expect, run_item(c.key));
	}

	// The last case left diskstats in place, so this refusal comes from the absent stat file
	// alone.
	remove("stat");
	EXPECT_EQ("NOTSUPPORTED Cannot open kernel statistics facility: [2] No such file or directory",
			run_item("vfs.dev.write[sda]"));
}

} // namespace
