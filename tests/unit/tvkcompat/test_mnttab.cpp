// The mount table from fixture /proc/self/mounts files: the fields of each
// entry with the kernel's escapes decoded, a line longer than a path, and a
// missing table.
#include "tvktest.h"
#include "tvkcompat.h"

#include "root_tree.h"

#include <filesystem>
#include <string>
#include <vector>

namespace
{

class Mnttab : public RootTree
{
  protected:
	void SetUp() override
	{
		RootTree::SetUp();
		std::filesystem::create_directories(root + "/proc/self");
	}
};

TEST_F(Mnttab, EntriesWithEscapesDecoded)
{
	const std::string deep = "/" + std::string(3000, 'x');

	write("self/mounts",
			"/dev/vda / ext4 rw,relatime 0 0\n"
			"tvk /mnt/with\\040blank tmpfs rw,size=8k 0 0\n"
			"a\\134b /tab\\011and\\012line tmpfs rw 0 0\n"
			"tvk " + deep +
					" tmpfs rw 0 0\n");

	lx_mnttab_file_t *mf = lx_mnttab_open();

	ASSERT_NE(nullptr, mf);

	std::vector<std::vector<std::string>> entries;
	lx_mnttab_t mt;

	while (0 == lx_getmntent(mf, &mt))
		entries.push_back({mt.mnt_special, mt.mnt_mountp, mt.mnt_fstype, mt.mnt_mntopts});

	EXPECT_EQ(-1, lx_getmntent(mf, &mt)) << "the end stays the end";
	EXPECT_EQ(0, lx_mnttab_close(mf));

	const std::vector<std::vector<std::string>> expect = {
			{"/dev/vda", "/", "ext4", "rw,relatime"},
			{"tvk", "/mnt/with blank", "tmpfs", "rw,size=8k"},
			{"a\\b", "/tab\tand\nline", "tmpfs", "rw"},
			{"tvk", deep, "tmpfs", "rw"},
	};

	EXPECT_EQ(expect, entries);
}

TEST_F(Mnttab, NoTable)
{
	errno = 0;
	EXPECT_EQ(nullptr, lx_mnttab_open());
	EXPECT_EQ(ENOENT, errno);
	EXPECT_EQ(0, lx_mnttab_close(NULL));
}

} // namespace
