// Process records over /proc: psinfo and usage from fixture trees (odd and
// long names, command lines with NULs, the state letters), reads of some
// parts, missing or broken files, and this test's own process.
#include "tvktest.h"
#include "tvkcompat.h"

#include <unistd.h>

#include <string>

#include "proc_fixture.h"

namespace
{

class Proc : public ::testing::Test
{
  protected:
	ProcTree tree;

	void SetUp() override
	{
		tree.create(1700000000, 4096);
	}

	void TearDown() override
	{
		tree.destroy();
	}
};

const std::string ARGS("/usr/bin/prog\0-a\0b c\0", 21);

TEST_F(Proc, PsinfoFieldsFromStatStatusAndCmdline)
{
	long pagesize = sysconf(_SC_PAGESIZE);

	ASSERT_EQ(100, sysconf(_SC_CLK_TCK)) << "the figures below assume 100 ticks a second";

	struct
	{
		std::string comm, cmdline, fname, psargs;
	} cases[] = {
			{"prog", ARGS, "prog", "/usr/bin/prog -a b c"},
			// the name runs from the first "(" to the last ")"
			{"a) (b", ARGS, "a) (b", "/usr/bin/prog -a b c"},
			// the kernel's name of a worker can be longer than the record holds
			{"kworker/u8:2-events_unbound", "", "kworker/u8:2-ev", ""},
			{"long", std::string(100, 'x') + '\0', "long", std::string(79, 'x')},
			{"nuls", std::string("a\0\0b\0\0\0", 7), "nuls", "a  b"},
	};

	for (const auto &c : cases)
	{
		SCOPED_TRACE(c.comm);
		tree.add({42, c.comm, 'S', 1000, c.cmdline, 7, 3, 12345, 10485760,
				(unsigned long long)(1048576 / pagesize)});

		lx_psinfo_t ps;

		memset(&ps, 0xff, sizeof(ps));
		ASSERT_EQ(0, lx_psinfo_read(42, &ps));
		EXPECT_EQ(42, ps.pr_pid);
		EXPECT_EQ(1000u, ps.pr_uid) << "the real id, the first of the line";
		EXPECT_STREQ(c.fname.c_str(), ps.pr_fname);
		EXPECT_STREQ(c.psargs.c_str(), ps.pr_psargs);
		EXPECT_EQ(10240u, ps.pr_size);
		EXPECT_EQ(1024u, ps.pr_rssize);
		EXPECT_EQ(0x2000, ps.pr_pctmem) << "1 MiB of 4 MiB";
		EXPECT_EQ(1700000123, ps.pr_start.tv_sec);
		EXPECT_EQ(450000000, ps.pr_start.tv_nsec);
		EXPECT_EQ('S', ps.pr_sname);
		EXPECT_EQ(0, ps.pr_zoneid);
	}
}

TEST_F(Proc, StatesBecomeTheLettersOfTheSolarisKernel)
{
	const char *linux_states = "RSDIZTtX";
	const char *solaris_states = "RSSSZTTX";

	for (int i = 0; '\0' != linux_states[i]; i++)
	{
		SCOPED_TRACE(linux_states[i]);
		tree.add({7, "p", linux_states[i], 0, ARGS, 0, 0, 0, 0, 0});

		lx_psinfo_t ps;

		ASSERT_EQ(0, lx_psinfo_read(7, &ps));
		EXPECT_EQ(solaris_states[i], ps.pr_sname);
	}
}

TEST_F(Proc, UsageIsTheCpuTimeOfStat)
{
	tree.add({9, "p", 'R', 0, ARGS, 12345, 7, 0, 0, 0});

	lx_prusage_t usage;

	ASSERT_EQ(0, lx_usage_read(9, &usage));
	EXPECT_EQ(123, usage.pr_utime.tv_sec);
	EXPECT_EQ(450000000, usage.pr_utime.tv_nsec);
	EXPECT_EQ(0, usage.pr_stime.tv_sec);
	EXPECT_EQ(70000000, usage.pr_stime.tv_nsec);
}

// A read of some parts reads the files of those parts only: without status
// or cmdline (here: broken or gone) the fields of stat are still there.
TEST_F(Proc, PartsReadOnlyTheirFiles)
{
	const struct
	{
		unsigned int parts;
		bool status_gone;
		int ret;
		unsigned int uid;
		const char *psargs;
	} cases[] = {
			{0, true, 0, 0, ""},
			{LX_PSINFO_PSARGS, true, 0, 0, "/usr/bin/prog -a b c"},
			{LX_PSINFO_STATUS, false, 0, 1000, ""},
			{LX_PSINFO_STATUS, true, -1, 0, ""},
			{LX_PSINFO_STATUS | LX_PSINFO_PSARGS, false, 0, 1000, "/usr/bin/prog -a b c"},
	};

	for (const auto &c : cases)
	{
		SCOPED_TRACE(c.parts);
		tree.add({42, "prog", 'R', 1000, ARGS, 7, 3, 12345, 10485760, 16});

		if (c.status_gone)
			tree.write("42/status", "Name:\tprog\n");

		lx_psinfo_t ps;

		memset(&ps, 0xff, sizeof(ps));
		ASSERT_EQ(c.ret, lx_psinfo_read_parts(42, c.parts, &ps));

		if (0 != c.ret)
			continue;

		EXPECT_EQ(42, ps.pr_pid);
		EXPECT_STREQ("prog", ps.pr_fname);
		EXPECT_EQ(10240u, ps.pr_size);
		EXPECT_EQ(1700000123, ps.pr_start.tv_sec);
		EXPECT_EQ('R', ps.pr_sname);
		EXPECT_EQ(c.uid, ps.pr_uid);
		EXPECT_EQ(0 != c.uid ? 16 * (size_t)sysconf(_SC_PAGESIZE) / 1024 : 0u, ps.pr_rssize);
		EXPECT_STREQ(c.psargs, ps.pr_psargs);
	}
}

TEST_F(Proc, MissingOrBrokenFiles)
{
	lx_psinfo_t ps;
	lx_prusage_t usage;

	errno = 0;
	EXPECT_EQ(-1, lx_psinfo_read(5, &ps));
	EXPECT_EQ(ENOENT, errno);
	errno = 0;
	EXPECT_EQ(-1, lx_usage_read(5, &usage));
	EXPECT_EQ(ENOENT, errno);

	// no cmdline is an empty argument text, not a failure
	fixture_proc p{5, "p", 'S', 0, "", 0, 0, 0, 0, 0};

	p.with_cmdline = false;
	tree.add(p);
	ASSERT_EQ(0, lx_psinfo_read(5, &ps));
	EXPECT_STREQ("", ps.pr_psargs);

	struct
	{
		const char *file, *content;
	} broken[] = {
			{"5/stat", "5 (p S 1 1\n"},
			{"5/stat", "5 (p) S 1 1 1\n"},
			{"5/status", "Name:\tp\nGid:\t0\n"},
	};

	for (const auto &b : broken)
	{
		SCOPED_TRACE(b.content);
		tree.add(p);
		tree.write(b.file, b.content);
		errno = 0;
		EXPECT_EQ(-1, lx_psinfo_read(5, &ps));
		EXPECT_EQ(EIO, errno);
	}
}

TEST_F(Proc, BootTimeIsReadOncePerRoot)
{
	tree.add({3, "p", 'S', 0, ARGS, 0, 0, 100, 0, 0});

	lx_psinfo_t ps;

	ASSERT_EQ(0, lx_psinfo_read(3, &ps));
	EXPECT_EQ(1700000001, ps.pr_start.tv_sec);

	// a slewed or set clock moves btime: a process's start time must not move
	tree.write("stat", "cpu  1 2 3 4\nbtime 1700000005\n");
	ASSERT_EQ(0, lx_psinfo_read(3, &ps));
	EXPECT_EQ(1700000001, ps.pr_start.tv_sec);
}

TEST(ProcLive, ThisProcess)
{
	lx_psinfo_t ps;
	lx_prusage_t usage;

	lx_compat_set_root(NULL);
	ASSERT_EQ(0, lx_psinfo_read(getpid(), &ps));
	EXPECT_EQ(getpid(), ps.pr_pid);
	EXPECT_EQ(getuid(), ps.pr_uid);
	EXPECT_STREQ("test_tvkcompat", ps.pr_fname);
	EXPECT_EQ('R', ps.pr_sname);
	EXPECT_NE(nullptr, strstr(ps.pr_psargs, "test_tvkcompat")) << ps.pr_psargs;
	EXPECT_LT(0u, ps.pr_rssize);
	EXPECT_LE(ps.pr_rssize, ps.pr_size);
	EXPECT_LE(ps.pr_start.tv_sec, time(NULL));
	EXPECT_EQ(0, lx_usage_read(getpid(), &usage));
	EXPECT_EQ(LX_GLOBAL_ZONEID, lx_getzoneid());
}

} // namespace
