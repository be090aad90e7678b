// Swap devices from fixture /proc/swaps files, the live file of this
// machine, and the zone of every process.
#include "tvktest.h"
#include "tvkcompat.h"

#include "root_tree.h"

#include <limits.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace
{

// Drives lx_swapctl with a swaps file written under the fixture's root, and then with this
// machine's own /proc/swaps. A test asks for the device count first and passes it to the list
// helper, which builds a table of that size, has the call fill it and copies the results into
// entries that outlive the buffers. The last test covers the zone id, which it sets and puts back.
const char HEADING[] = "Filename\t\t\t\tType\t\tSize\t\tUsed\t\tPriority\n";

class Swap : public RootTree
{
  protected:
	void swaps(const std::string &content)
	{
		// The stream is a temporary, so the content is flushed and closed when the statement ends,
		// before lx_swapctl reads it.
		std::ofstream(root + "/proc/swaps", std::ios::trunc) << HEADING << content;
	}
};

struct Entry
{
	std::string path;
	long pages, free;
	int flags;
};

// every entry through LX_SC_LIST with a table of n entries; the result of
// the call in *rc
std::vector<Entry> list(int n, int *rc)
{
	// One block holds the table header and its n entries; with n = 0 the header still has room.
	std::vector<char> mem(sizeof(lx_swaptbl_t) + (size_t)n * sizeof(lx_swapent_t));
	// The filler shows that an empty path in the result was written by the call.
	std::vector<std::vector<char>> paths((size_t)n, std::vector<char>(PATH_MAX, 'x'));
	lx_swaptbl_t *tbl = reinterpret_cast<lx_swaptbl_t *>(mem.data());
	std::vector<Entry> out;

	tbl->swt_n = n;

	for (int i = 0; i < n; i++)
	{
		tbl->swt_ent[i].ste_path = paths[(size_t)i].data();
		tbl->swt_ent[i].ste_flags = -1;
	}

	*rc = lx_swapctl(LX_SC_LIST, tbl);

	for (int i = 0; i < *rc; i++)
	{
		const lx_swapent_t *e = &tbl->swt_ent[i];

		out.push_back({e->ste_path, e->ste_pages, e->ste_free, e->ste_flags});
	}

	return out;
}

TEST_F(Swap, DevicesInPagesWithTheirPathsDecoded)
{
	// The file counts in KiB: with 4096-byte pages, 1048572 KiB become 262143 pages, of which
	// 261887 are free after 1024 KiB of use.
	const long kib_per_page = sysconf(_SC_PAGESIZE) / 1024;
	// With the slash this is PATH_MAX + 1 characters, too long for the PATH_MAX buffers of list.
	const std::string long_name = "/" + std::string(PATH_MAX, 'a');

	const struct
	{
		const char *name;
		std::string content;
		std::vector<Entry> expect;
	} cases[] = {
			{"no devices", "", {}},
			{"two devices",
					"/dev/sda2                               partition\t1048572\t\t1024\t\t-2\n"
					"/swap\\040file\\134x                       file\t\t8192\t\t8192\t\t-3\n",
					{{"/dev/sda2", 1048572 / kib_per_page, (1048572 - 1024) / kib_per_page, 0},
							{"/swap file\\x", 8192 / kib_per_page, 0, 0}}},
			// what the kernel reports in use never makes the free part negative
			{"used above size", "/zram0 partition 4096 8192 100\n", {{"/zram0", 4096 / kib_per_page, 0, 0}}},
			// a name longer than the caller's buffer is left out, the sizes stay
			{"long name", long_name + " file 4096 0 -2\n", {{"", 4096 / kib_per_page, 4096 / kib_per_page, 0}}},
			{"broken line", "/dev/sdb1 partition x 0 -2\n/dev/sdb2 partition 4096\n", {}},
	};

	for (const auto &c : cases)
	{
		SCOPED_TRACE(c.name);
		swaps(c.content);

		int n = lx_swapctl(LX_SC_GETNSWP, NULL);

		// Must stop the case on a mismatch: n sizes the table below, and a -1 would become a huge
		// size_t.
		ASSERT_EQ((int)c.expect.size(), n);

		int rc;
		std::vector<Entry> got = list(n, &rc);

		ASSERT_EQ(n, rc);

		for (size_t i = 0; i < got.size(); i++)
		{
			EXPECT_EQ(c.expect[i].path, got[i].path);
			EXPECT_EQ(c.expect[i].pages, got[i].pages);
			EXPECT_EQ(c.expect[i].free, got[i].free);
			EXPECT_EQ(0, got[i].flags);
		}
	}
}

TEST_F(Swap, TooSmallTableMissingFileAndUnknownCommand)
{
	int rc;

	swaps("/a partition 4096 0 -2\n/b partition 4096 0 -3\n");
	errno = 0;
	list(1, &rc);
	EXPECT_EQ(-1, rc);
	EXPECT_EQ(ENOMEM, errno);

	errno = 0;
	EXPECT_EQ(-1, lx_swapctl(1, NULL));
	EXPECT_EQ(EINVAL, errno);
	EXPECT_EQ(-1, lx_swapctl(LX_SC_LIST, NULL));

	remove("swaps");
	errno = 0;
	EXPECT_EQ(-1, lx_swapctl(LX_SC_GETNSWP, NULL));
	EXPECT_EQ(ENOENT, errno);
	errno = 0;
	// Two entries would have been enough for the earlier devices, so the failure comes from the
	// missing file, not the table size.
	list(2, &rc);
	EXPECT_EQ(-1, rc);
	EXPECT_EQ(ENOENT, errno);
}

// this machine's /proc/swaps as it stands, read here without the layer
TEST(SwapHost, DevicesOfThisMachine)
{
	std::ifstream in("/proc/swaps");
	std::string line;
	std::vector<long> sizes;

	// Drops the heading line.
	std::getline(in, line);

	while (std::getline(in, line))
	{
		std::istringstream fields(line);
		std::string name, type;
		long size;

		if (fields >> name >> type >> size)
			sizes.push_back(size);
	}

	int n = lx_swapctl(LX_SC_GETNSWP, NULL), rc;

	ASSERT_EQ((int)sizes.size(), n);

	std::vector<Entry> got = list(n, &rc);

	ASSERT_EQ(n, rc);

	for (size_t i = 0; i < got.size(); i++)
		EXPECT_EQ(sizes[i] * 1024 / sysconf(_SC_PAGESIZE), got[i].pages);
}

TEST(Zone, GlobalUnlessATestSaysOtherwise)
{
	EXPECT_EQ(LX_GLOBAL_ZONEID, lx_getzoneid());
	lx_compat_set_zoneid(3);
	EXPECT_EQ(3, lx_getzoneid());
	// The setting outlasts the call, so it is restored for later tests in the same process.
	lx_compat_set_zoneid(LX_GLOBAL_ZONEID);
	EXPECT_EQ(0, lx_getzoneid());
}

} // namespace
