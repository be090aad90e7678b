// Kernel statistics over /proc: records from fixture trees, chain ids when the
// CPU set changes, the free-memory accumulator, missing files, the groups of
// the chain read on first use, and a look at this machine's own /proc.
#include "tvktest.h"
#include "tvkcompat.h"

#include "root_tree.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace
{

// SetUp leaves proc/ without a stat file, so a test has to write "stat" before lx_kstat_open,
// which otherwise returns null with ENOENT. Tests built directly on this fixture write neither
// net/dev nor diskstats, so their expected chains hold only "unix" and "cpu_stat" records.
class Kstat : public RootTree
{
  protected:
	// the chain as "module:instance:name" texts
	static std::vector<std::string> chain(const lx_kstat_ctl_t *kc)
	{
		std::vector<std::string> out;

		for (const lx_kstat_t *ksp = kc->kc_chain; NULL != ksp; ksp = ksp->ks_next)
			out.push_back(
					std::string(ksp->ks_module) + ":" + std::to_string(ksp->ks_instance) + ":" + ksp->ks_name);

		return out;
	}

	// the chain of these CPU records: the "unix" records head every chain
	static std::vector<std::string> with_unix(std::vector<std::string> cpus)
	{
		// The three records go in front in this fixed order, and with an empty list they are the
		// whole expected chain of a handle that has no CPU record.
		cpus.insert(cpus.begin(), {"unix:0:vminfo", "unix:0:var", "unix:0:system_misc"});

		return cpus;
	}
};

// What follows the CPU lines in the stat fixtures. Tests that check switch, interrupt or swap
// totals use a tail of their own.
const char STAT_TAIL[] = "intr 12345 0 1 2 3\nctxt 999\nbtime 1700000000\nprocesses 10\n";

// The first eight columns are base + 1 to base + 8, so a value read back tells both its column and
// which version of the file it came from: idle is 4 for base 0 and 1004 for base 1000. The fixed
// guest columns, 100 and 200, would show up if they were added to a state.
std::string cpu_line(int n, tvk_uint64_t base)
{
	// user nice system idle iowait irq softirq steal guest guest_nice
	return "cpu" + std::to_string(n) + " " + std::to_string(base + 1) + " " + std::to_string(base + 2) + " " +
			std::to_string(base + 3) + " " + std::to_string(base + 4) + " " + std::to_string(base + 5) + " " +
			std::to_string(base + 6) + " " + std::to_string(base + 7) + " " + std::to_string(base + 8) +
			" 100 200\n";
}

TEST_F(Kstat, CpuLinesBecomeRecordsWithTheFourStates)
{
	// User is user + nice, kernel is system + irq + softirq + steal, and wait is iowait. In the
	// first row that makes 10 + 20 = 30 and 30 + 60 + 70 + 80 = 240. Guest time is left out of the
	// sums because Linux already counts it in user and nice.
	struct
	{
		const char *line;
		// False for a line with fewer than four numbers, a column that is not a number, or no CPU
		// number after "cpu". Such a line yields no record, but the open still succeeds.
		bool listed;
		tvk_uint64_t user, kernel, idle, wait;
	} cases[] = {
			{"cpu0 10 20 30 40 50 60 70 80 90 100\n", true, 30, 30 + 60 + 70 + 80, 40, 50},
			// counters beyond 32 bits stay as read
			{"cpu0 8589934592 1 2 3 4 5 6 7\n", true, 8589934593ULL, 2 + 5 + 6 + 7, 3, 4},
			// an old kernel prints only user, nice, system and idle
			{"cpu0 1 2 3 4\n", true, 3, 3, 4, 0},
			{"cpu0 1 2 3\n", false, 0, 0, 0, 0},
			{"cpu0 x 2 3 4\n", false, 0, 0, 0, 0},
			{"cpux 1 2 3 4\n", false, 0, 0, 0, 0},
	};

	for (const auto &c : cases)
	{
		SCOPED_TRACE(c.line);
		// The leading total line "cpu  ..." must not become a record; the rejected rows prove this
		// by expecting nothing but the "unix" records.
		write("stat", std::string("cpu  1 2 3 4 5 6 7 8 0 0\n") + c.line + STAT_TAIL);

		lx_kstat_ctl_t *kc = lx_kstat_open();

		ASSERT_NE(nullptr, kc);

		lx_kstat_t *ksp = lx_kstat_lookup(kc, "cpu_stat", 0, "cpu_stat0");

		if (!c.listed)
		{
			EXPECT_EQ(nullptr, ksp);
			EXPECT_EQ(with_unix({}), chain(kc));
			lx_kstat_close(kc);
			continue;
		}

		ASSERT_NE(nullptr, ksp);
		EXPECT_EQ(LX_KSTAT_TYPE_RAW, ksp->ks_type);
		EXPECT_EQ(sizeof(lx_cpu_stat_t), ksp->ks_data_size);

		lx_cpu_stat_t cs;

		// Filled with ones so that a field the read leaves untouched cannot pass for a zero, as
		// for the wait state of the four-column row.
		memset(&cs, 0xff, sizeof(cs));
		EXPECT_EQ(kc->kc_chain_id, lx_kstat_read(kc, ksp, &cs));
		EXPECT_EQ(c.user, cs.cpu_sysinfo.cpu[LX_CPU_USER]);
		EXPECT_EQ(c.kernel, cs.cpu_sysinfo.cpu[LX_CPU_KERNEL]);
		EXPECT_EQ(c.idle, cs.cpu_sysinfo.cpu[LX_CPU_IDLE]);
		EXPECT_EQ(c.wait, cs.cpu_sysinfo.cpu[LX_CPU_WAIT]);
		// The caller's buffer has to equal the record's own data byte for byte, including fields
		// not checked one by one above.
		EXPECT_EQ(0, memcmp(&cs, ksp->ks_data, sizeof(cs)));

		lx_kstat_close(kc);
	}
}

TEST_F(Kstat, ChainListsOnlineCpusInOrderAndLookupMatchesWildcards)
{
	// CPU 3 comes first in the file and CPU 2 is absent: the chain must be sorted by CPU number,
	// and the instance must be that number, not the position in the list.
	write("stat", "cpu  0 0 0 0\n" + cpu_line(3, 0) + cpu_line(0, 0) + cpu_line(1, 0) + STAT_TAIL);

	lx_kstat_ctl_t *kc = lx_kstat_open();

	ASSERT_NE(nullptr, kc);
	EXPECT_EQ(with_unix({"cpu_stat:0:cpu_stat0", "cpu_stat:1:cpu_stat1", "cpu_stat:3:cpu_stat3"}), chain(kc));

	EXPECT_STREQ("vminfo", lx_kstat_lookup(kc, "unix", -1, "vminfo")->ks_name);
	// In a lookup, -1 matches any instance and NULL any module or name. When several records
	// match, the first in chain order wins, so "cpu_stat" with both left open gives CPU 0.
	EXPECT_EQ(1, lx_kstat_lookup(kc, "cpu_stat", 1, NULL)->ks_instance);
	EXPECT_EQ(0, lx_kstat_lookup(kc, "cpu_stat", -1, NULL)->ks_instance);
	EXPECT_EQ(3, lx_kstat_lookup(kc, NULL, -1, "cpu_stat3")->ks_instance);

	// Cleared first, so that the ENOENT below can only come from this lookup and not from an
	// earlier call.
	errno = 0;
	EXPECT_EQ(nullptr, lx_kstat_lookup(kc, "cpu_stat", 2, NULL));
	EXPECT_EQ(ENOENT, errno);

	lx_kstat_close(kc);
}

TEST_F(Kstat, ChainIdChangesWhenTheCpuSetChanges)
{
	write("stat", "cpu  0 0 0 0\n" + cpu_line(0, 0) + cpu_line(1, 0) + cpu_line(2, 0) + STAT_TAIL);

	lx_kstat_ctl_t *kc = lx_kstat_open();

	ASSERT_NE(nullptr, kc);

	lx_kid_t id0 = kc->kc_chain_id;
	lx_kstat_t *cpu0 = lx_kstat_lookup(kc, "cpu_stat", 0, NULL);
	lx_kstat_t *cpu1 = lx_kstat_lookup(kc, "cpu_stat", 1, NULL);

	// The update has three kinds of result: 0 when the chain still fits, the new chain id when it
	// was rebuilt, and -1 on failure.
	EXPECT_EQ(0, lx_kstat_chain_update(kc)) << "nothing changed";
	EXPECT_EQ(id0, lx_kstat_read(kc, cpu0, NULL));

	// CPU 1 goes offline
	write("stat", "cpu  0 0 0 0\n" + cpu_line(0, 10) + cpu_line(2, 10) + STAT_TAIL);

	// cpu0 was already read in this round, so this read takes a new look at the file and notices
	// that CPU 1 is gone. It still succeeds for cpu0; only the returned id differs from the one
	// the caller holds.
	lx_kid_t seen = lx_kstat_read(kc, cpu0, NULL);

	EXPECT_NE(-1, seen);
	EXPECT_NE(id0, seen) << "a read tells the caller its chain is out of date";

	errno = 0;
	// The chain has not been updated yet, so the record of CPU 1 can still be passed to a read,
	// which fails with ENXIO. After the update below this pointer is not used again.
	EXPECT_EQ(-1, lx_kstat_read(kc, cpu1, NULL));
	EXPECT_EQ(ENXIO, errno);

	lx_kid_t id1 = lx_kstat_chain_update(kc);

	EXPECT_NE(0, id1);
	EXPECT_NE(-1, id1);
	EXPECT_NE(id0, id1);
	EXPECT_EQ(id1, kc->kc_chain_id);
	EXPECT_EQ(with_unix({"cpu_stat:0:cpu_stat0", "cpu_stat:2:cpu_stat2"}), chain(kc));
	EXPECT_EQ(cpu0, lx_kstat_lookup(kc, "cpu_stat", 0, NULL)) << "a CPU that stayed keeps its record";
	// With the chain updated, a read returns the handle's id again, which is how a caller knows
	// that it is in step.
	EXPECT_EQ(id1, lx_kstat_read(kc, cpu0, NULL));
	EXPECT_EQ(0, lx_kstat_chain_update(kc));

	// it comes back
	write("stat", "cpu  0 0 0 0\n" + cpu_line(0, 20) + cpu_line(1, 20) + cpu_line(2, 20) + STAT_TAIL);

	// Returning to the first CPU set still gives an id different from the one before it. CPU 1 is
	// then looked up afresh, because its earlier record had left the chain.
	lx_kid_t id2 = lx_kstat_chain_update(kc);

	EXPECT_NE(0, id2);
	EXPECT_NE(id1, id2);
	EXPECT_NE(nullptr, lx_kstat_lookup(kc, "cpu_stat", 1, NULL));

	lx_kstat_close(kc);
}

TEST_F(Kstat, OneReadingOfProcStatServesARoundOfCpus)
{
	write("stat", "cpu  0 0 0 0\n" + cpu_line(0, 0) + cpu_line(1, 0) + STAT_TAIL);

	lx_kstat_ctl_t *kc = lx_kstat_open();
	lx_cpu_stat_t cs;

	ASSERT_NE(nullptr, kc);

	lx_kstat_t *cpu0 = lx_kstat_lookup(kc, "cpu_stat", 0, NULL);
	lx_kstat_t *cpu1 = lx_kstat_lookup(kc, "cpu_stat", 1, NULL);
	lx_kstat_t *misc = lx_kstat_lookup(kc, "unix", 0, "system_misc");

	// the reading of the open serves the first round
	write("stat", "cpu  0 0 0 0\n" + cpu_line(0, 1000) + cpu_line(1, 1000) + STAT_TAIL);
	lx_kstat_read(kc, cpu0, &cs);
	// The file already says 1004, but the open read it with base 0, so idle is 0 + 4.
	EXPECT_EQ(4u, cs.cpu_sysinfo.cpu[LX_CPU_IDLE]);

	// the round goes on with the same reading, so all CPUs of a pass are one instant
	lx_kstat_read(kc, cpu1, &cs);
	EXPECT_EQ(4u, cs.cpu_sysinfo.cpu[LX_CPU_IDLE]);

	// reading a CPU again starts a new round
	lx_kstat_read(kc, cpu0, &cs);
	// cpu0 was served in the first round, so asking for it again forces a new reading, this time
	// of the file with base 1000.
	EXPECT_EQ(1004u, cs.cpu_sysinfo.cpu[LX_CPU_IDLE]);
	// cpu1 has not been read in the second round, so this newer file stays unseen and cpu1 gets
	// 1004, matching cpu0.
	write("stat", "cpu  0 0 0 0\n" + cpu_line(0, 2000) + cpu_line(1, 2000) + "btime 7\n");
	lx_kstat_read(kc, cpu1, &cs);
	EXPECT_EQ(1004u, cs.cpu_sysinfo.cpu[LX_CPU_IDLE]);

	// the boot time record takes part in the rounds the same way
	const lx_kstat_named_t *boot = static_cast<const lx_kstat_named_t *>(lx_kstat_data_lookup(misc, "boot_time"));

	// First use of this record in the second round, so it shows the boot time of that reading. The
	// repeat below starts a third round, which picks up "btime 7".
	lx_kstat_read(kc, misc, NULL);
	EXPECT_EQ(1700000000u, boot->value.ui64);
	lx_kstat_read(kc, misc, NULL);
	EXPECT_EQ(7u, boot->value.ui64);
	lx_kstat_read(kc, cpu0, &cs);
	EXPECT_EQ(2004u, cs.cpu_sysinfo.cpu[LX_CPU_IDLE]) << "the boot time's reading serves the CPUs";

	// after a chain update every record reads anew
	EXPECT_EQ(0, lx_kstat_chain_update(kc));
	write("stat", "cpu  0 0 0 0\n" + cpu_line(0, 3000) + cpu_line(1, 3000) + STAT_TAIL);
	lx_kstat_read(kc, cpu1, &cs);
	EXPECT_EQ(3004u, cs.cpu_sysinfo.cpu[LX_CPU_IDLE]);

	lx_kstat_close(kc);
}

TEST_F(Kstat, VminfoAccumulatesFreePagesOncePerRead)
{
	const tvk_uint64_t pagesize = (tvk_uint64_t)sysconf(_SC_PAGESIZE);
	// The figures go up and then down, so the test tells an accumulator from a plain current
	// value.
	const tvk_uint64_t kib[] = {4096, 12288, 8192};

	write("stat", "cpu  0 0 0 0\n" + cpu_line(0, 0) + STAT_TAIL);

	lx_kstat_ctl_t *kc = lx_kstat_open();

	ASSERT_NE(nullptr, kc);

	lx_kstat_t *ksp = lx_kstat_lookup(kc, "unix", 0, "vminfo");

	ASSERT_NE(nullptr, ksp);

	// Zeros are a valid starting point because the first read must bring updates to 1. With 4 KiB
	// pages the three figures are 1024, 3072 and 2048 pages, so freemem runs 1024, 4096, 6144; the
	// second difference, 3072 pages, is the 12288 KiB just written.
	lx_vminfo_t prev = {0, 0}, cur;

	for (tvk_uint64_t k : kib)
	{
		write("meminfo",
				"MemTotal:       16384000 kB\nMemFree:        " + std::to_string(k) +
						" kB\nMemAvailable:   9999999 kB\n");

		// MemTotal and MemAvailable hold other numbers, so picking the wrong line would break the
		// sums below.
		ASSERT_EQ(kc->kc_chain_id, lx_kstat_read(kc, ksp, &cur));
		EXPECT_EQ(prev.updates + 1, cur.updates);

		// what a consumer computes from two reads is the later free memory
		EXPECT_EQ(k * 1024, (cur.freemem - prev.freemem) / (cur.updates - prev.updates) * pagesize);
		prev = cur;
	}

	lx_kstat_close(kc);
}

TEST_F(Kstat, MissingOrBrokenFiles)
{
	errno = 0;
	// The fixture has a proc/ folder but no stat file, the one file an open depends on.
	EXPECT_EQ(nullptr, lx_kstat_open());
	EXPECT_EQ(ENOENT, errno);

	write("stat", "cpu  0 0 0 0\n" + cpu_line(0, 0) + STAT_TAIL);

	lx_kstat_ctl_t *kc = lx_kstat_open();

	ASSERT_NE(nullptr, kc);

	lx_kstat_t *cpu0 = lx_kstat_lookup(kc, "cpu_stat", 0, NULL);
	lx_kstat_t *vminfo = lx_kstat_lookup(kc, "unix", 0, "vminfo");
	lx_kid_t id = kc->kc_chain_id;

	errno = 0;
	// The open succeeded without meminfo; its absence shows only when the record that needs it is
	// read. A missing file gives ENOENT, while a file without the wanted line gives EIO.
	EXPECT_EQ(-1, lx_kstat_read(kc, vminfo, NULL)) << "no /proc/meminfo";
	EXPECT_EQ(ENOENT, errno);

	write("meminfo", "MemTotal:       16384000 kB\n");
	errno = 0;
	EXPECT_EQ(-1, lx_kstat_read(kc, vminfo, NULL)) << "no MemFree line";
	EXPECT_EQ(EIO, errno);

	// a second read of the CPU reads the file anew
	EXPECT_EQ(id, lx_kstat_read(kc, cpu0, NULL));
	remove("stat");
	errno = 0;
	EXPECT_EQ(-1, lx_kstat_read(kc, cpu0, NULL));
	EXPECT_EQ(ENOENT, errno);
	errno = 0;
	EXPECT_EQ(-1, lx_kstat_chain_update(kc));
	EXPECT_EQ(ENOENT, errno);
	EXPECT_EQ(id, kc->kc_chain_id);
	EXPECT_EQ(cpu0, lx_kstat_lookup(kc, "cpu_stat", 0, NULL)) << "a failed update keeps the chain";

	// back again with the same CPUs: nothing to rebuild
	write("stat", "cpu  0 0 0 0\n" + cpu_line(0, 5) + STAT_TAIL);
	// The counters differ from those at the open, but only the set of CPUs decides whether the
	// chain has changed.
	EXPECT_EQ(0, lx_kstat_chain_update(kc));
	EXPECT_EQ(id, lx_kstat_read(kc, cpu0, NULL));

	lx_kstat_close(kc);
}

TEST_F(Kstat, HandleKeepsTheRootItWasOpenedWith)
{
	write("stat", "cpu  0 0 0 0\n" + cpu_line(0, 0) + cpu_line(1, 0) + STAT_TAIL);

	lx_kstat_ctl_t *kc = lx_kstat_open();

	ASSERT_NE(nullptr, kc);
	// The handle must go on using the fixture's files after the prefix is dropped. The update
	// finds the same two CPUs there and returns 0.
	lx_compat_set_root(NULL);
	EXPECT_EQ(0, lx_kstat_chain_update(kc));
	EXPECT_NE(nullptr, lx_kstat_lookup(kc, "cpu_stat", 1, NULL));
	lx_kstat_close(kc);

	char path[64];

	// The function returns the length of the path it builds; without a prefix the path comes out
	// unchanged.
	EXPECT_EQ(strlen("/proc/stat"), lx_compat_path(path, sizeof(path), "/proc/stat"));
	EXPECT_STREQ("/proc/stat", path);
	// Left set at the end of the test; TearDown clears the prefix.
	lx_compat_set_root("/x");
	lx_compat_path(path, sizeof(path), "/proc/stat");
	EXPECT_STREQ("/x/proc/stat", path);
}

// The system-wide counters ride on the lowest CPU of the reading, in full
// 64 bits; when that CPU goes, the next lowest carries them.
TEST_F(Kstat, SystemTotalsComeWithTheLowestCpu)
{
	// The first number of the intr line is the total and the rest are counts of single interrupts.
	// Both totals exceed 32 bits, as does pswpin below: 4294967301 is 2^32 + 5 and would become 5
	// if cut.
	const std::string tail = "intr 6000000000 0 1 2\nctxt 5000000000\nbtime 1700000000\n";

	// There is no CPU 0, so the totals must follow the lowest CPU present rather than the number
	// 0.
	write("stat", "cpu  0 0 0 0\n" + cpu_line(1, 0) + cpu_line(2, 0) + tail);
	write("vmstat", "nr_free_pages 1\npswpin 4294967301\npswpout 7\npgfault 9\n");

	lx_kstat_ctl_t *kc = lx_kstat_open();

	ASSERT_NE(nullptr, kc);

	struct
	{
		int instance;
		tvk_uint64_t pswitch, intr, swapin, swapout;
	} cases[] = {
			{1, 5000000000ULL, 6000000000ULL, 4294967301ULL, 7},
			{2, 0, 0, 0, 0},
	};

	for (const auto &c : cases)
	{
		SCOPED_TRACE(c.instance);

		lx_cpu_stat_t cs;

		// The zeros expected for CPU 2 must be written by the read, not left over from the buffer.
		memset(&cs, 0xff, sizeof(cs));
		ASSERT_NE(-1, lx_kstat_read(kc, lx_kstat_lookup(kc, "cpu_stat", c.instance, NULL), &cs));
		EXPECT_EQ(c.pswitch, cs.cpu_sysinfo.pswitch);
		EXPECT_EQ(c.intr, cs.cpu_sysinfo.intr);
		EXPECT_EQ(c.swapin, cs.cpu_vminfo.swapin);
		// Linux gives one figure for each direction, and it fills both the swap and the page swap
		// counter.
		EXPECT_EQ(c.swapin, cs.cpu_vminfo.pgswapin);
		EXPECT_EQ(c.swapout, cs.cpu_vminfo.swapout);
		EXPECT_EQ(c.swapout, cs.cpu_vminfo.pgswapout);
	}

	// CPU 1 went offline: CPU 2 is the lowest of the next reading
	write("stat", "cpu  0 0 0 0\n" + cpu_line(2, 0) + "intr 8 0\nctxt 9\nbtime 1700000000\n");
	remove("vmstat");

	lx_cpu_stat_t cs;

	errno = 0;
	// CPU 1 was read in the last round, so this call reads the file anew and fails. That same
	// reading then serves CPU 2, which now carries the totals 9 and 8. The chain is not updated in
	// between, so the successful read is only compared with -1.
	EXPECT_EQ(-1, lx_kstat_read(kc, lx_kstat_lookup(kc, "cpu_stat", 1, NULL), &cs));
	EXPECT_EQ(ENXIO, errno);
	ASSERT_NE(-1, lx_kstat_read(kc, lx_kstat_lookup(kc, "cpu_stat", 2, NULL), &cs));
	EXPECT_EQ(9u, cs.cpu_sysinfo.pswitch);
	EXPECT_EQ(8u, cs.cpu_sysinfo.intr);
	EXPECT_EQ(0u, cs.cpu_vminfo.swapin) << "no /proc/vmstat";
	EXPECT_EQ(0u, cs.cpu_vminfo.pgswapout);

	lx_kstat_close(kc);
}

// "var" and "system_misc": the process limit and the boot time, read anew
// each time, with the files' failures as errno.
TEST_F(Kstat, VarAndSystemMiscRecords)
{
	// The boot time is the largest 64-bit value, so storing it in a narrower or signed field on
	// the way would change the number.
	write("stat", "cpu  0 0 0 0\n" + cpu_line(0, 0) + "intr 1\nctxt 2\nbtime 18446744073709551615\n");
	write("sys/kernel/pid_max", "4194304\n");

	lx_kstat_ctl_t *kc = lx_kstat_open();

	ASSERT_NE(nullptr, kc);

	lx_kstat_t *var = lx_kstat_lookup(kc, "unix", 0, "var");
	lx_kstat_t *misc = lx_kstat_lookup(kc, "unix", 0, "system_misc");

	ASSERT_NE(nullptr, var);
	ASSERT_NE(nullptr, misc);
	EXPECT_EQ(LX_KSTAT_TYPE_RAW, var->ks_type);
	EXPECT_EQ(sizeof(lx_var_t), var->ks_data_size);
	EXPECT_EQ(LX_KSTAT_TYPE_NAMED, misc->ks_type);

	lx_var_t v = {0};

	EXPECT_EQ(kc->kc_chain_id, lx_kstat_read(kc, var, &v));
	EXPECT_EQ(4194304, v.v_proc);

	EXPECT_EQ(kc->kc_chain_id, lx_kstat_read(kc, misc, NULL));

	const lx_kstat_named_t *boot = (const lx_kstat_named_t *)lx_kstat_data_lookup(misc, "boot_time");

	ASSERT_NE(nullptr, boot);
	EXPECT_EQ(LX_KSTAT_DATA_UINT64, boot->data_type);
	EXPECT_EQ(18446744073709551615ULL, boot->value.ui64);

	write("stat", "cpu  0 0 0 0\n" + cpu_line(0, 0) + "intr 1\nctxt 2\nbtime 1700000001\n");
	EXPECT_NE(-1, lx_kstat_read(kc, misc, NULL));
	EXPECT_EQ(1700000001u, boot->value.ui64);

	// The two records fail independently. In the last row 4294967296 is 2^32, which must be
	// refused with EIO rather than cut to 0, while the boot time beside it is read normally.
	const struct
	{
		const char *pid_max; // null: no file
		const char *btime_line; // null: no btime line
		int var_errno, misc_errno;
	} failures[] = {
			{nullptr, nullptr, ENOENT, EIO},
			{"x\n", "btime x\n", EIO, EIO},
			{"4294967296\n", "btime 1\n", EIO, 0},
	};

	for (const auto &f : failures)
	{
		SCOPED_TRACE(nullptr == f.pid_max ? "(none)" : f.pid_max);

		if (nullptr == f.pid_max)
			remove("sys/kernel/pid_max");
		else
			write("sys/kernel/pid_max", f.pid_max);

		write("stat",
				"cpu  0 0 0 0\n" + cpu_line(0, 0) + "intr 1\nctxt 2\n" +
						(nullptr == f.btime_line ? "" : f.btime_line));

		errno = 0;
		EXPECT_EQ(-1, lx_kstat_read(kc, var, &v));
		EXPECT_EQ(f.var_errno, errno);

		// An expected errno of 0 marks the success case: the read then returns the chain id and
		// has to leave errno untouched.
		errno = 0;
		EXPECT_EQ(0 == f.misc_errno ? kc->kc_chain_id : -1, lx_kstat_read(kc, misc, NULL));
		EXPECT_EQ(f.misc_errno, errno);
	}

	lx_kstat_close(kc);
}

// The groups of the chain are read on first use: what a lookup builds, a
// walk after it sees in full; a device listed only after the open is there
// when its group is first used; a record read twice reads its file anew.
class KstatGroups : public Kstat
{
  protected:
	void SetUp() override
	{
		// The base SetUp has to run first, because it creates the root that the writes below go
		// into.
		Kstat::SetUp();
		write("stat", "cpu  0 0 0 0\n" + cpu_line(0, 0) + cpu_line(1, 0) + STAT_TAIL);
		net_dev({"lo", "eth0"});
		diskstats({"sda", "sda1", "loop0"});
		sys("block/sda/device");
		sys("class/block/sda1/partition");
	}

	void sys(const std::string &entry)
	{
		std::filesystem::create_directories(root + "/sys/" + entry);
	}

	void net_dev(const std::vector<std::string> &names, tvk_uint64_t base = 0)
	{
		// Two heading lines come before the interfaces, as in the real file. Column i holds base +
		// i, so the received bytes, the first column, equal base.
		std::string text = "Inter-|   Receive |  Transmit\n face |bytes packets|bytes packets\n";

		for (const auto &name : names)
		{
			text += name + ":";

			for (tvk_uint64_t i = 0; i < 16; i++)
				text += " " + std::to_string(base + i);

			text += "\n";
		}

		write("net/dev", text);
	}

	// the devices with minors 0, 1 ... and reads = base
	void diskstats(const std::vector<std::string> &names, tvk_uint64_t base = 0)
	{
		std::string text;
		int minor = 0;

		for (const auto &name : names)
		{
			// The minor number becomes the record's instance, so the order of names matters: for
			// sda, sda1, loop0 the last one is "block:2:loop0".
			text += "   8 " + std::to_string(minor++) + " " + name;

			for (tvk_uint64_t i = 0; i < 11; i++)
				text += " " + std::to_string(base + i);

			text += "\n";
		}

		write("diskstats", text);
	}

	// the chain as "module:instance:name:class" texts, from its head
	static std::vector<std::string> walk(const lx_kstat_ctl_t *kc)
	{
		// Adds the class to what chain() prints, so a record listed without its class being worked
		// out fails the comparison.
		std::vector<std::string> out;

		for (const lx_kstat_t *ksp = kc->kc_chain; NULL != ksp; ksp = ksp->ks_next)
		{
			out.push_back(std::string(ksp->ks_module) + ":" + std::to_string(ksp->ks_instance) + ":" +
					ksp->ks_name + ":" + ksp->ks_class);
		}

		return out;
	}

	// What SetUp's files must give: "unix", CPUs, interfaces, then disks. Interfaces and disks are
	// sorted by name, not in file order, so eth0 precedes lo and loop0 precedes sda.
	const std::vector<std::string> whole = {"unix:0:vminfo:vm", "unix:0:var:misc", "unix:0:system_misc:misc",
			"cpu_stat:0:cpu_stat0:misc", "cpu_stat:1:cpu_stat1:misc", "link:0:eth0:net", "link:0:lo:net",
			"block:2:loop0:virtual", "block:0:sda:disk", "block:1:sda1:partition"};
};

TEST_F(KstatGroups, AWalkAfterALookupSeesEveryRecord)
{
	const struct
	{
		const char *module;
		int instance;
		const char *name, *found; // found: "module:name", null for none
	} cases[] = {
			{"unix", 0, "var", "unix:var"},
			{"cpu_stat", 1, NULL, "cpu_stat:cpu_stat1"},
			{NULL, -1, "cpu_stat0", "cpu_stat:cpu_stat0"},
			{"link", -1, "lo", "link:lo"},
			{NULL, -1, "eth0", "link:eth0"},
			{NULL, -1, "sda1", "block:sda1"},
			{"block", -1, NULL, "block:loop0"},
			{"block", 0, NULL, "block:sda"},
			{"link", 1, "lo", NULL},
			{NULL, -1, "sdb", NULL},
			{"cpu_stat", 2, NULL, NULL},
	};

	for (const auto &c : cases)
	{
		SCOPED_TRACE(std::string(NULL != c.module ? c.module : "*") + " " + std::to_string(c.instance) + " " +
				(NULL != c.name ? c.name : "*"));

		// A new handle for each case makes the lookup the first use of its group; with a shared
		// handle the earlier cases would already have built the groups.
		lx_kstat_ctl_t *kc = lx_kstat_open();

		ASSERT_NE(nullptr, kc);

		lx_kid_t id = kc->kc_chain_id;
		lx_kstat_t *ksp = lx_kstat_lookup(kc, c.module, c.instance, c.name);

		if (NULL == c.found)
			EXPECT_EQ(nullptr, ksp);
		else
		{
			ASSERT_NE(nullptr, ksp);
			EXPECT_EQ(c.found, std::string(ksp->ks_module) + ":" + ksp->ks_name);
			EXPECT_NE('\0', ksp->ks_class[0]) << "a record comes with its class";
		}

		// Walked twice to show that going through the chain neither adds, drops nor reorders a
		// record.
		EXPECT_EQ(whole, walk(kc));
		EXPECT_EQ(whole, walk(kc));
		EXPECT_EQ(id, kc->kc_chain_id);
		EXPECT_EQ(0, lx_kstat_chain_update(kc)) << "building the groups changed nothing";
		lx_kstat_close(kc);
	}
}

TEST_F(KstatGroups, DevicesListedAfterTheOpenAreThereOnFirstUse)
{
	lx_kstat_ctl_t *kc = lx_kstat_open();
	lx_kstat_io_t io;
	lx_cpu_stat_t cs;

	ASSERT_NE(nullptr, kc);

	lx_kid_t id = kc->kc_chain_id;

	// The files change after the open but before any lookup, so no CPU, interface or disk group
	// has been used yet. The new CPU has base 10, which gives the idle value 14 checked below.
	write("stat", "cpu  0 0 0 0\n" + cpu_line(0, 0) + cpu_line(1, 0) + cpu_line(2, 10) + STAT_TAIL);
	net_dev({"lo", "eth0", "eth1"}, 5);
	diskstats({"sda", "sda1", "loop0", "sdb"}, 7);
	sys("block/sdb/device");

	lx_kstat_t *eth1 = lx_kstat_lookup(kc, NULL, -1, "eth1"), *sdb = lx_kstat_lookup(kc, NULL, -1, "sdb");
	lx_kstat_t *cpu2 = lx_kstat_lookup(kc, "cpu_stat", 2, NULL);

	ASSERT_NE(nullptr, eth1);
	ASSERT_NE(nullptr, sdb);
	ASSERT_NE(nullptr, cpu2);
	EXPECT_STREQ("disk", sdb->ks_class);
	EXPECT_EQ(id, lx_kstat_read(kc, eth1, NULL)) << "the first view of the interfaces is no change";
	EXPECT_EQ(5u, static_cast<lx_kstat_named_t *>(lx_kstat_data_lookup(eth1, "rbytes64"))->value.ui64);
	EXPECT_EQ(id, lx_kstat_read(kc, sdb, &io));
	EXPECT_EQ(7u, io.reads);
	EXPECT_EQ(id, lx_kstat_read(kc, cpu2, &cs));
	EXPECT_EQ(14u, cs.cpu_sysinfo.cpu[LX_CPU_IDLE]);

	// once a group is built, a device that comes waits for a chain update
	net_dev({"lo", "eth0", "eth1", "eth2"});
	// A lookup in a group that is already built searches the records it has and does not read the
	// file again.
	EXPECT_EQ(nullptr, lx_kstat_lookup(kc, "link", -1, "eth2"));

	lx_kid_t seen = lx_kstat_read(kc, eth1, NULL);

	EXPECT_NE(-1, seen);
	EXPECT_NE(id, seen) << "eth1's second read sees eth2";
	// The id a read announces is the very one the update then returns.
	EXPECT_EQ(seen, lx_kstat_chain_update(kc));
	EXPECT_NE(nullptr, lx_kstat_lookup(kc, "link", -1, "eth2"));
	EXPECT_EQ(eth1, lx_kstat_lookup(kc, "link", -1, "eth1")) << "a record that stays keeps its address";
	EXPECT_EQ(sdb, lx_kstat_lookup(kc, "block", -1, "sdb"));
	lx_kstat_close(kc);
}

TEST_F(KstatGroups, ARecordReadTwiceReadsItsFileAnew)
{
	lx_kstat_ctl_t *kc = lx_kstat_open();
	lx_kstat_io_t io;

	ASSERT_NE(nullptr, kc);

	lx_kid_t id = kc->kc_chain_id;
	// These lookups build the groups while the files still have base 0; the rewrite below must not
	// show until a record is read a second time.
	lx_kstat_t *lo = lx_kstat_lookup(kc, "link", 0, "lo"), *sda = lx_kstat_lookup(kc, "block", -1, "sda");
	lx_kstat_t *loop0 = lx_kstat_lookup(kc, "block", -1, "loop0");

	ASSERT_NE(nullptr, lo);
	ASSERT_NE(nullptr, sda);
	ASSERT_NE(nullptr, loop0);

	net_dev({"lo", "eth0"}, 100);
	diskstats({"sda", "sda1", "loop0"}, 200);

	const lx_kstat_named_t *rbytes = static_cast<const lx_kstat_named_t *>(lx_kstat_data_lookup(lo, "rbytes64"));

	// The first pass gets the values the groups were built from, the second the new files: 100 for
	// lo and 200 for sda. Doubling fits both passes, as 0 * 2 is 0.
	for (tvk_uint64_t expect : {0, 100})
	{
		EXPECT_EQ(id, lx_kstat_read(kc, lo, NULL));
		EXPECT_EQ(expect, rbytes->value.ui64);
		EXPECT_EQ(id, lx_kstat_read(kc, sda, &io));
		EXPECT_EQ(expect * 2, io.reads);
	}

	// a class a lookup gave out is checked by every reading of the disks
	std::filesystem::remove_all(root + "/sys/block/sda");
	sys("class/block/sda/partition");

	// The third read of sda takes a new reading, in which the name is the same but the class is
	// not. A changed class counts as a changed chain.
	lx_kid_t seen = lx_kstat_read(kc, sda, &io);

	EXPECT_NE(-1, seen);
	EXPECT_NE(id, seen) << "sda is a partition now";

	lx_kid_t id1 = lx_kstat_chain_update(kc);

	EXPECT_EQ(seen, id1);
	// Looked up again rather than reusing the old pointer, since the record's class has changed.
	// loop0 did not change, and its old pointer is still used below.
	sda = lx_kstat_lookup(kc, "block", -1, "sda");
	ASSERT_NE(nullptr, sda);
	EXPECT_STREQ("partition", sda->ks_class);
	EXPECT_STREQ("virtual", loop0->ks_class);
	EXPECT_EQ(id1, lx_kstat_read(kc, sda, &io));
	lx_kstat_close(kc);
}

// No file but /proc/stat is needed to open a handle, and a record of the
// "unix" module reads its own file alone.
TEST_F(KstatGroups, TheUnixRecordsNeedNoDeviceFile)
{
	remove("net/dev");
	remove("diskstats");
	write("sys/kernel/pid_max", "4194304\n");

	lx_kstat_ctl_t *kc = lx_kstat_open();
	lx_var_t var;

	ASSERT_NE(nullptr, kc);

	lx_kstat_t *ksp = lx_kstat_lookup(kc, "unix", 0, "var");

	ASSERT_NE(nullptr, ksp);
	// Removed after the open, so reading "var" shows that it depends on pid_max alone. The CPU
	// group has not been used yet either, and so the walk below finds only the three "unix"
	// records.
	remove("stat");
	EXPECT_EQ(kc->kc_chain_id, lx_kstat_read(kc, ksp, &var));
	EXPECT_EQ(4194304, var.v_proc);
	EXPECT_EQ(
			(std::vector<std::string>{"unix:0:vminfo:vm", "unix:0:var:misc", "unix:0:system_misc:misc"}), walk(kc))
			<< "no file to read the other groups from";
	lx_kstat_close(kc);
}

TEST(KstatNamed, DataLookupFindsValuesOfNamedRecordsOnly)
{
	// Built by hand without a handle: the lookup needs only the type, the data pointer and the
	// count of the record.
	lx_kstat_named_t values[2];
	lx_kstat_t ksp;

	memset(values, 0, sizeof(values));
	memset(&ksp, 0, sizeof(ksp));
	tvk_strlcpy(values[0].name, "boot_time", sizeof(values[0].name));
	values[0].data_type = LX_KSTAT_DATA_UINT32;
	values[0].value.ui32 = 1700000000;
	tvk_strlcpy(values[1].name, "nproc", sizeof(values[1].name));
	values[1].data_type = LX_KSTAT_DATA_INT32;
	values[1].value.i32 = 42;

	ksp.ks_type = LX_KSTAT_TYPE_NAMED;
	ksp.ks_data = values;
	ksp.ks_ndata = 2;
	ksp.ks_data_size = sizeof(values);

	EXPECT_EQ(&values[1], lx_kstat_data_lookup(&ksp, "nproc"));
	EXPECT_EQ(&values[0], lx_kstat_data_lookup(&ksp, "boot_time"));

	errno = 0;
	// "boot" is only the beginning of "boot_time"; names must match in full.
	EXPECT_EQ(nullptr, lx_kstat_data_lookup(&ksp, "boot"));
	EXPECT_EQ(ENOENT, errno);

	// Same data, but marked raw: the lookup must refuse by type and not search the bytes as named
	// values.
	ksp.ks_type = LX_KSTAT_TYPE_RAW;
	EXPECT_EQ(nullptr, lx_kstat_data_lookup(&ksp, "nproc"));
}

// This machine: one record per online CPU, counters that only grow, and a
// free-memory figure no larger than the memory there is.
TEST(KstatHost, RecordsOfThisMachine)
{
	lx_kstat_ctl_t *kc = lx_kstat_open();

	ASSERT_NE(nullptr, kc);

	long online = sysconf(_SC_NPROCESSORS_ONLN);
	int cpus = 0;

	for (lx_kstat_t *ksp = kc->kc_chain; NULL != ksp; ksp = ksp->ks_next)
	{
		if (0 != strcmp(ksp->ks_module, "cpu_stat"))
			continue;

		lx_cpu_stat_t a, b;

		cpus++;
		// The second read of the same CPU forces a new reading, so b is at least as recent as a.
		// Both ids must equal the handle's, so the test expects no CPU to come or go while it
		// runs.
		ASSERT_EQ(kc->kc_chain_id, lx_kstat_read(kc, ksp, &a));
		ASSERT_EQ(kc->kc_chain_id, lx_kstat_read(kc, ksp, &b));
		// The wait state is left out of the comparison because Linux does not guarantee that
		// iowait only grows.
		EXPECT_LE(a.cpu_sysinfo.cpu[LX_CPU_USER], b.cpu_sysinfo.cpu[LX_CPU_USER]);
		EXPECT_LE(a.cpu_sysinfo.cpu[LX_CPU_KERNEL], b.cpu_sysinfo.cpu[LX_CPU_KERNEL]);
		EXPECT_LE(a.cpu_sysinfo.cpu[LX_CPU_IDLE], b.cpu_sysinfo.cpu[LX_CPU_IDLE]);
	}

	EXPECT_EQ(online, cpus);

	// the system totals appear once, on the first CPU record
	lx_cpu_stat_t first;

	// With the instance open the lookup gives the first CPU record, the lowest CPU, which is where
	// the totals are.
	ASSERT_NE(-1, lx_kstat_read(kc, lx_kstat_lookup(kc, "cpu_stat", -1, NULL), &first));
	EXPECT_LT(0u, first.cpu_sysinfo.pswitch);
	EXPECT_LT(0u, first.cpu_sysinfo.intr);

	lx_kstat_t *vm = lx_kstat_lookup(kc, "unix", 0, "vminfo");
	lx_vminfo_t v1, v2;

	ASSERT_NE(nullptr, vm);
	ASSERT_NE(-1, lx_kstat_read(kc, vm, &v1));
	ASSERT_NE(-1, lx_kstat_read(kc, vm, &v2));

	// Two successive reads differ by one update, so the difference is already the free page count
	// and needs no division.
	tvk_uint64_t free_bytes = (v2.freemem - v1.freemem) * (tvk_uint64_t)sysconf(_SC_PAGESIZE);

	EXPECT_LT(0u, free_bytes);
	EXPECT_GE((tvk_uint64_t)sysconf(_SC_PHYS_PAGES) * (tvk_uint64_t)sysconf(_SC_PAGESIZE), free_bytes);

	lx_kstat_close(kc);
}

} // namespace
