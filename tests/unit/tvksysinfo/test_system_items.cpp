// The platform's system items on fixture /proc trees under the layer's root
// prefix: the kernel statistics items with counters beyond 32 bits, the swap
// devices, the boot time in and out of the global zone, an uptime before
// the boot, and vm.memory.size over a collector record of this process.
#include "tvktest.h"
#include "cpustat.h"
#include "log.h"
#include "mutexs.h"
#include "stats.h"
#include "sysinfo_platform.h"

#include <sys/sem.h>
#include <unistd.h>
#include <utmpx.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "root_tree.h"
#include "run_item.h"

namespace
{

// the result of one key through the dispatcher, in the -t notation
std::string run(const std::string &key)
{
	return run_item(key);
}

class SystemItems : public ItemTree
{
  protected:
	void TearDown() override
	{
		lx_compat_set_zoneid(LX_GLOBAL_ZONEID);
		ItemTree::TearDown();
	}

	void stat(const std::string &cpus, const std::string &tail)
	{
		write("stat", "cpu  1 2 3 4 5 6 7 8 0 0\n" + cpus + tail);
	}
};

const char TWO_CPUS[] = "cpu0 1 2 3 4 5 6 7 8 0 0\ncpu1 1 2 3 4 5 6 7 8 0 0\n";

// A table of the kernel statistics items: values beyond 32 bits come whole,
// and each missing source gives its message.
TEST_F(SystemItems, KernelStatisticsItems)
{
	const struct
	{
		const char *cpus, *stat_tail, *vmstat, *pid_max; // null: no such file
		const char *key, *expect;
	} cases[] = {
			{TWO_CPUS, "intr 8589934597 1 2\nctxt 17179869189\nbtime 1\n", "", "", "system.cpu.switches",
					"u:17179869189"},
			{TWO_CPUS, "intr 8589934597 1 2\nctxt 17179869189\nbtime 1\n", "", "", "system.cpu.intr",
					"u:8589934597"},
			{"", "intr 1\nctxt 2\nbtime 1\n", "", "", "system.cpu.switches",
					"NOTSUPPORTED Cannot find CPU information."},
			{"", "intr 1\nctxt 2\nbtime 1\n", "", "", "system.cpu.intr",
					"NOTSUPPORTED Cannot find CPU information."},
			{nullptr, nullptr, "", "", "system.cpu.switches",
					"NOTSUPPORTED Cannot open kernel statistics facility: [2] No such file or directory"},
			{TWO_CPUS, "ctxt 1\n", "pswpin 4294967306\npswpout 4294967307\n", "", "system.swap.in",
					"u:4294967306"},
			{TWO_CPUS, "ctxt 1\n", "pswpin 4294967306\npswpout 4294967307\n", "", "system.swap.in[all,pages]",
					"u:4294967306"},
			{TWO_CPUS, "ctxt 1\n", "pswpin 4294967306\npswpout 4294967307\n", "", "system.swap.out[,count]",
					"u:4294967307"},
			{TWO_CPUS, "ctxt 1\n", "pswpin 4294967306\npswpout 4294967307\n", "", "system.swap.out[all,pages]",
					"u:4294967307"},
			{TWO_CPUS, "ctxt 1\n", nullptr, "", "system.swap.out", "u:0"},
			{"", "ctxt 1\n", "", "", "system.swap.in", "NOTSUPPORTED Cannot find swap information."},
			{nullptr, nullptr, "", "", "system.swap.out",
					"NOTSUPPORTED Cannot open kernel statistics facility: [2] No such file or directory"},
			{TWO_CPUS, "", "", "4194304\n", "kernel.maxproc", "u:4194304"},
			{TWO_CPUS, "", "", nullptr, "kernel.maxproc",
					"NOTSUPPORTED Cannot read from kernel statistics facility: [2] No such file or directory"},
			{TWO_CPUS, "", "", "many\n", "kernel.maxproc",
					"NOTSUPPORTED Cannot read from kernel statistics facility: [5] Input/output error"},
			{nullptr, nullptr, "", "", "kernel.maxproc",
					"NOTSUPPORTED Cannot open kernel statistics facility: [2] No such file or directory"},
			{TWO_CPUS, "ctxt 1\nbtime 18446744073709551615\n", "", "", "system.boottime",
					"u:18446744073709551615"},
			{TWO_CPUS, "ctxt 1\n", "", "", "system.boottime",
					"NOTSUPPORTED Cannot read from kernel statistics facility: [5] Input/output error"},
			{TWO_CPUS, "ctxt 1\n", "", "", "system.uptime",
					"NOTSUPPORTED Cannot read from kernel statistics facility: [5] Input/output error"},
			{nullptr, nullptr, "", "", "system.boottime",
					"NOTSUPPORTED Cannot open kernel statistics facility: [2] No such file or directory"},
			// a clock that stands before the boot does not wrap into a huge uptime
			{TWO_CPUS, "ctxt 1\nbtime 18446744073709551615\n", "", "", "system.uptime",
					"NOTSUPPORTED System time is before boot time."},
	};

	for (const auto &c : cases)
	{
		SCOPED_TRACE(std::string(c.key) + " " + (nullptr == c.cpus ? "(no /proc/stat)" : c.stat_tail));
		remove("stat");
		remove("vmstat");
		remove("sys/kernel/pid_max");

		if (nullptr != c.cpus)
			stat(c.cpus, c.stat_tail);

		if (nullptr != c.vmstat)
			write("vmstat", c.vmstat);

		if (nullptr != c.pid_max)
			write("sys/kernel/pid_max", c.pid_max);

		EXPECT_EQ(c.expect, run(c.key));
	}
}

// An interface and a disk named like CPU records are no CPU records: their
// data would be taken for the CPU counters (and is larger than them).
TEST_F(SystemItems, CpuCountersComeFromTheCpuRecordsOnly)
{
	stat(TWO_CPUS, "intr 5\nctxt 7\nbtime 1\n");
	write("vmstat", "pswpin 3\npswpout 4\n");
	write("net/dev", "h\nh\ncpu_stat9: 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\n");
	write("diskstats", "   8 0 cpu_stat8 1 2 3 4 5 6 7 8 9 10 11\n");

	EXPECT_EQ("u:7", run("system.cpu.switches"));
	EXPECT_EQ("u:5", run("system.cpu.intr"));
	EXPECT_EQ("u:3", run("system.swap.in"));
	EXPECT_EQ("u:4", run("system.swap.out"));
}

TEST_F(SystemItems, UptimeCountsFromTheBootTime)
{
	time_t before = time(NULL);

	stat(TWO_CPUS, "ctxt 1\nbtime " + std::to_string(before - 1000) + "\n");

	std::string out = run("system.uptime");
	time_t after = time(NULL);

	ASSERT_EQ("u:", out.substr(0, 2)) << out;

	long uptime = std::stol(out.substr(2));

	EXPECT_LE(1000, uptime);
	EXPECT_GE(1000 + after - before, uptime);
}

// Outside the global zone the boot record of the accounting database counts.
TEST_F(SystemItems, BootTimeOutsideTheGlobalZone)
{
	std::string db = root + "/utmp";
	struct utmpx boot, user;

	memset(&boot, 0, sizeof(boot));
	boot.ut_type = BOOT_TIME;
	boot.ut_tv.tv_sec = 1699999999;
	memset(&user, 0, sizeof(user));
	user.ut_type = USER_PROCESS;
	user.ut_tv.tv_sec = 1700000500;

	// the database with a boot record, then one without
	for (int with_boot : {1, 0})
	{
		SCOPED_TRACE(with_boot);

		FILE *f = fopen(db.c_str(), "w");

		ASSERT_NE(nullptr, f);
		fwrite(&user, sizeof(user), 1, f);

		if (0 != with_boot)
			fwrite(&boot, sizeof(boot), 1, f);

		fclose(f);

		ASSERT_EQ(0, utmpxname(db.c_str()));
		lx_compat_set_zoneid(1);

		// no /proc/stat in the tree: the kernel statistics are not asked
		EXPECT_EQ(0 != with_boot ? "u:1699999999" : "NOTSUPPORTED Cannot obtain system boot time.",
				run("system.boottime"));
	}

	utmpxname(_PATH_UTMPX);
}

TEST_F(SystemItems, SwapSizeOfTheDevices)
{
	const tvk_uint64_t kib = 1024;
	const std::string heading = "Filename\tType\tSize\tUsed\tPriority\n";

	const struct
	{
		const char *swaps; // null: no file
		const char *key, *expect;
	} cases[] = {
			{"/dev/sda2 partition 1048576 262144 -2\n/swapfile file 524288 0 -3\n", "system.swap.size", nullptr},
			{"", "system.swap.size[,pfree]", "d:100"},
			{"", "system.swap.size[all,pused]", "d:0"},
			{"", "system.swap.size[,total]", "u:0"},
			{"", "system.swap.size[,used]", "u:0"},
			{nullptr, "system.swap.size",
					"NOTSUPPORTED Cannot obtain number of swap entries: [2] No such file or directory"},
	};

	for (const auto &c : cases)
	{
		SCOPED_TRACE(c.key);
		remove("swaps");

		if (nullptr != c.swaps)
			write("swaps", heading + c.swaps);

		if (nullptr != c.expect)
		{
			EXPECT_EQ(c.expect, run(c.key));
			continue;
		}

		// 1.5 GiB in all, a quarter of the first device in use
		tvk_uint64_t total = (1048576 + 524288) * kib, used = 262144 * kib;

		EXPECT_EQ("u:" + std::to_string(total - used), run("system.swap.size"));
		EXPECT_EQ("u:" + std::to_string(total - used), run("system.swap.size[all,free]"));
		EXPECT_EQ("u:" + std::to_string(total), run("system.swap.size[,total]"));
		EXPECT_EQ("u:" + std::to_string(used), run("system.swap.size[,used]"));

		std::ostringstream pfree, pused;

		pfree << "d:" << 100.0 * (double)(total - used) / (double)total;
		pused << "d:" << 100.0 * (double)used / (double)total;
		EXPECT_EQ(pfree.str(), run("system.swap.size[,pfree]"));
		EXPECT_EQ(pused.str(), run("system.swap.size[,pused]"));
	}
}

TEST(KstatNumericValue, EveryIntegerTypeAndTheImpossibleOne)
{
	lx_kstat_named_t kn;

	memset(&kn, 0, sizeof(kn));

	kn.data_type = LX_KSTAT_DATA_INT32;
	kn.value.i32 = -2;
	EXPECT_EQ(18446744073709551614ULL, get_kstat_numeric_value(&kn)) << "sign-extended";

	kn.data_type = LX_KSTAT_DATA_UINT32;
	kn.value.ui32 = 4294967295U;
	EXPECT_EQ(4294967295ULL, get_kstat_numeric_value(&kn));

	kn.data_type = LX_KSTAT_DATA_INT64;
	kn.value.i64 = -3;
	EXPECT_EQ(18446744073709551613ULL, get_kstat_numeric_value(&kn));

	kn.data_type = LX_KSTAT_DATA_UINT64;
	kn.value.ui64 = 18446744073709551615ULL;
	EXPECT_EQ(18446744073709551615ULL, get_kstat_numeric_value(&kn));

	kn.data_type = LX_KSTAT_DATA_CHAR;
	testing::internal::CaptureStderr();
	EXPECT_EQ(0u, get_kstat_numeric_value(&kn));
	EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find("Something impossible"));
}

// vm.memory.size over a collector record of this process: the free modes
// wait for the collector's two snapshots, and "used" never goes below 0.
class MemorySize : public SystemItems
{
  protected:
	void *mem = NULL;

	void SetUp() override
	{
		char *error = NULL;

		SystemItems::SetUp();

		if (-1 == TVK_SEM_LIST_ID)
		{
			ASSERT_EQ(SUCCEED, tvk_locks_create(&error)) << error;
		}

		mem = calloc(1, sizeof(TVK_COLLECTOR_DATA) + 2 * sizeof(TVK_SINGLE_CPU_STAT_DATA));
		collector = static_cast<TVK_COLLECTOR_DATA *>(mem);
		stat(TWO_CPUS, "ctxt 1\n");
		ASSERT_EQ(SUCCEED, tvk_kstat_init(&collector->kstat, &error)) << error;
	}

	void TearDown() override
	{
		tvk_kstat_destroy();
		collector = NULL;
		free(mem);

		if (-1 != TVK_SEM_LIST_ID)
			semctl(TVK_SEM_LIST_ID, 0, IPC_RMID);

		TVK_SEM_LIST_ID = -1;
		CONFIG_TIMEOUT = 3;
		SystemItems::TearDown();
	}

	void snapshot(tvk_uint64_t free_kib)
	{
		write("meminfo", "MemTotal: 1 kB\nMemFree: " + std::to_string(free_kib) + " kB\n");
		tvk_kstat_collect(&collector->kstat);
	}
};

TEST_F(MemorySize, FreeModesWaitForTwoSnapshotsThenTimeOut)
{
	const tvk_uint64_t pagesize = (tvk_uint64_t)sysconf(_SC_PAGESIZE);
	const tvk_uint64_t total = (tvk_uint64_t)sysconf(_SC_PHYS_PAGES) * pagesize;

	EXPECT_EQ("u:" + std::to_string(total), run("vm.memory.size"));
	EXPECT_EQ("u:" + std::to_string(total), run("vm.memory.size[total]"));

	CONFIG_TIMEOUT = 1;
	snapshot(1024);

	for (const char *key : {"vm.memory.size[free]", "vm.memory.size[used]", "vm.memory.size[pavailable]"})
	{
		SCOPED_TRACE(key);

		auto start = std::chrono::steady_clock::now();

		EXPECT_EQ("NOTSUPPORTED Timeout while waiting for collector data.", run(key));
		EXPECT_LE(1000,
				std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
						.count());
	}

	// a quarter of the memory free
	tvk_uint64_t free_kib = total / 4 / pagesize * pagesize / 1024;

	snapshot(free_kib);

	const tvk_uint64_t free_bytes = free_kib * 1024;
	std::ostringstream pfree, pused;

	pfree << "d:" << (double)free_bytes / (double)total * 100;
	pused << "d:" << (double)(total - free_bytes) / (double)total * 100;

	EXPECT_EQ("u:" + std::to_string(free_bytes), run("vm.memory.size[free]"));
	EXPECT_EQ("u:" + std::to_string(free_bytes), run("vm.memory.size[available]"));
	EXPECT_EQ("u:" + std::to_string(total - free_bytes), run("vm.memory.size[used]"));
	EXPECT_EQ(pfree.str(), run("vm.memory.size[pavailable]"));
	EXPECT_EQ(pused.str(), run("vm.memory.size[pused]"));

	// more free than there is (the average over memory just removed)
	snapshot(total / 1024 * 2);
	EXPECT_EQ("u:0", run("vm.memory.size[used]"));
	EXPECT_EQ("d:0", run("vm.memory.size[pused]"));

	// without a collector the message of the collector stands
	collector = NULL;
	EXPECT_EQ("NOTSUPPORTED Collector is not started.", run("vm.memory.size[free]"));
	collector = static_cast<TVK_COLLECTOR_DATA *>(mem);
}

} // namespace
