// Disk I/O records from fixture /proc/diskstats files and /sys trees: the
// counters in bytes and operations beyond 32 bits, the class of each device,
// names the record cannot hold, and devices that come and go.
#include "tvktest.h"
#include "tvkcompat.h"

#include "root_tree.h"

#include <filesystem>
#include <string>
#include <vector>

namespace
{

// "major minor name" and 17 numbers: reads merged sectors ms writes merged
// sectors ... with reads = base, sectors read = base + 2, writes = base + 4,
// sectors written = base + 6
std::string disk_line(int minor, const std::string &name, tvk_uint64_t base)
{
	std::string line = "   8 " + std::to_string(minor) + " " + name;

	for (tvk_uint64_t i = 0; i < 17; i++)
		line += " " + std::to_string(base + i);

	return line + "\n";
}

class Disk : public RootTree
{
  protected:
	void SetUp() override
	{
		RootTree::SetUp();
		write("stat", "cpu  1 2 3 4\ncpu0 1 2 3 4\nintr 1\nctxt 2\nbtime 3\n");
	}

	// a /sys entry: "block/sda/device", "class/block/sda1/partition"
	void sys(const std::string &entry)
	{
		std::filesystem::create_directories(root + "/sys/" + entry);
	}

	// "name:class" of the block records in chain order
	static std::vector<std::string> disks(const lx_kstat_ctl_t *kc)
	{
		std::vector<std::string> out;

		for (const lx_kstat_t *ksp = kc->kc_chain; NULL != ksp; ksp = ksp->ks_next)
		{
			if (LX_KSTAT_TYPE_IO == ksp->ks_type)
				out.push_back(std::string(ksp->ks_name) + ":" + ksp->ks_class);
		}

		return out;
	}
};

TEST_F(Disk, RecordsWithTheirClassesAndCounters)
{
	const std::string longest(LX_KSTAT_STRLEN - 1, 'd'), too_long(LX_KSTAT_STRLEN, 'd');
	const tvk_uint64_t big = 0x100000000ULL * 5;

	sys("block/sda/device");
	sys("class/block/sda1/partition");
	sys("block/cciss!c0d0/device");
	sys("class/block/dm-0");
	write("diskstats",
			disk_line(0, "sda", big) + disk_line(1, "sda1", 10) + disk_line(16, "cciss/c0d0", 20) +
					disk_line(0, "dm-0", 30) + disk_line(7, "loop0", 40) + disk_line(3, too_long, 50) +
					disk_line(4, longest, 60) + disk_line(0, "sda", 70) + "   8 2\n   8 2 short 1 2 3\n");

	lx_kstat_ctl_t *kc = lx_kstat_open();

	ASSERT_NE(nullptr, kc);
	EXPECT_EQ((std::vector<std::string>{"cciss/c0d0:disk", longest + ":virtual", "dm-0:virtual", "loop0:virtual",
					  "sda:disk", "sda1:partition"}),
			disks(kc));

	lx_kstat_t *sda = lx_kstat_lookup(kc, NULL, -1, "sda");
	lx_kstat_io_t io;

	ASSERT_NE(nullptr, sda);
	EXPECT_STREQ("block", sda->ks_module);
	EXPECT_EQ(0, sda->ks_instance);
	EXPECT_EQ(16, lx_kstat_lookup(kc, NULL, -1, "cciss/c0d0")->ks_instance);
	EXPECT_EQ(sizeof(lx_kstat_io_t), sda->ks_data_size);
	ASSERT_EQ(kc->kc_chain_id, lx_kstat_read(kc, sda, &io));
	EXPECT_EQ(big, io.reads);
	EXPECT_EQ((big + 2) * 512, io.nread);
	EXPECT_EQ(big + 4, io.writes);
	EXPECT_EQ((big + 6) * 512, io.nwritten);

	ASSERT_NE(-1, lx_kstat_read(kc, lx_kstat_lookup(kc, NULL, -1, longest.c_str()), &io));
	EXPECT_EQ(60u, io.reads) << "not the too long name's counters";

	lx_kstat_close(kc);
}

TEST_F(Disk, DevicesThatComeAndGoChangeTheChainId)
{
	sys("block/sda/device");
	write("diskstats", disk_line(0, "sda", 0) + disk_line(0, "loop0", 0));

	lx_kstat_ctl_t *kc = lx_kstat_open();

	ASSERT_NE(nullptr, kc);

	lx_kid_t id0 = kc->kc_chain_id;
	lx_kstat_t *sda = lx_kstat_lookup(kc, NULL, -1, "sda"), *loop0 = lx_kstat_lookup(kc, NULL, -1, "loop0");
	lx_kstat_io_t io;

	// loop0 is detached, loop1 attached
	write("diskstats", disk_line(0, "sda", 100) + disk_line(1, "loop1", 0));
	EXPECT_EQ(id0, lx_kstat_read(kc, sda, &io)) << "the reading of the open";
	EXPECT_EQ(0u, io.reads);

	lx_kid_t seen = lx_kstat_read(kc, sda, &io);

	EXPECT_NE(-1, seen);
	EXPECT_NE(id0, seen);
	EXPECT_EQ(100u, io.reads);
	errno = 0;
	EXPECT_EQ(-1, lx_kstat_read(kc, loop0, &io));
	EXPECT_EQ(ENXIO, errno);

	lx_kid_t id1 = lx_kstat_chain_update(kc);

	EXPECT_NE(0, id1);
	EXPECT_NE(id0, id1);
	EXPECT_EQ((std::vector<std::string>{"loop1:virtual", "sda:disk"}), disks(kc));
	EXPECT_EQ(sda, lx_kstat_lookup(kc, NULL, -1, "sda"));

	// the same names, but sda is now known as a partition: a change too
	std::filesystem::remove_all(root + "/sys/block");
	sys("class/block/sda/partition");

	lx_kid_t id2 = lx_kstat_chain_update(kc);

	EXPECT_NE(0, id2);
	EXPECT_NE(id1, id2);
	EXPECT_EQ((std::vector<std::string>{"loop1:virtual", "sda:partition"}), disks(kc));

	lx_kstat_close(kc);
}

// This machine: a record for every line of /proc/diskstats that fits.
TEST(DiskHost, DevicesOfThisMachine)
{
	lx_kstat_ctl_t *kc = lx_kstat_open();
	int records = 0;

	ASSERT_NE(nullptr, kc);

	for (lx_kstat_t *ksp = kc->kc_chain; NULL != ksp; ksp = ksp->ks_next)
	{
		if (LX_KSTAT_TYPE_IO != ksp->ks_type)
			continue;

		lx_kstat_io_t a, b;

		records++;
		ASSERT_NE(-1, lx_kstat_read(kc, ksp, &a));
		ASSERT_NE(-1, lx_kstat_read(kc, ksp, &b));
		EXPECT_LE(a.reads, b.reads);
		EXPECT_LE(a.nwritten, b.nwritten);
	}

	std::string out = command_output("awk 'length($3) < 31' /proc/diskstats | wc -l");

	EXPECT_EQ(std::stoi(out), records);
	lx_kstat_close(kc);
}

} // namespace
