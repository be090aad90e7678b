// Kernel statistics over /proc: records from fixture trees, chain ids when the
// CPU set changes, the free-memory accumulator, missing files, and a look at
// this machine's own /proc.
#include "tvktest.h"
#include "tvkcompat.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace
{

class Kstat : public TempDirTest
{
  protected:
	const std::string &root = dir; // of the fixture /proc tree

	void SetUp() override
	{
		std::filesystem::create_directories(root + "/proc");
		lx_compat_set_root(root.c_str());
	}

	void TearDown() override
	{
		lx_compat_set_root(NULL);
	}

	void write(const std::string &name, const std::string &content)
	{
		std::ofstream(root + "/proc/" + name, std::ios::trunc) << content;
	}

	void remove(const std::string &name)
	{
		std::filesystem::remove(root + "/proc/" + name);
	}

	// the chain as "module:instance:name" texts
	static std::vector<std::string> chain(const lx_kstat_ctl_t *kc)
	{
		std::vector<std::string> out;

		for (const lx_kstat_t *ksp = kc->kc_chain; NULL != ksp; ksp = ksp->ks_next)
			out.push_back(
					std::string(ksp->ks_module) + ":" + std::to_string(ksp->ks_instance) + ":" + ksp->ks_name);

		return out;
	}
};

const char STAT_TAIL[] = "intr 12345 0 1 2 3\nctxt 999\nbtime 1700000000\nprocesses 10\n";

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
	struct
	{
		const char *line;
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
		write("stat", std::string("cpu  1 2 3 4 5 6 7 8 0 0\n") + c.line + STAT_TAIL);

		lx_kstat_ctl_t *kc = lx_kstat_open();

		ASSERT_NE(nullptr, kc);

		lx_kstat_t *ksp = lx_kstat_lookup(kc, "cpu_stat", 0, "cpu_stat0");

		if (!c.listed)
		{
			EXPECT_EQ(nullptr, ksp);
			EXPECT_EQ(std::vector<std::string>{"unix:0:vminfo"}, chain(kc));
			lx_kstat_close(kc);
			continue;
		}

		ASSERT_NE(nullptr, ksp);
		EXPECT_EQ(LX_KSTAT_TYPE_RAW, ksp->ks_type);
		EXPECT_EQ(sizeof(lx_cpu_stat_t), ksp->ks_data_size);

		lx_cpu_stat_t cs;

		memset(&cs, 0xff, sizeof(cs));
		EXPECT_EQ(kc->kc_chain_id, lx_kstat_read(kc, ksp, &cs));
		EXPECT_EQ(c.user, cs.cpu_sysinfo.cpu[LX_CPU_USER]);
		EXPECT_EQ(c.kernel, cs.cpu_sysinfo.cpu[LX_CPU_KERNEL]);
		EXPECT_EQ(c.idle, cs.cpu_sysinfo.cpu[LX_CPU_IDLE]);
		EXPECT_EQ(c.wait, cs.cpu_sysinfo.cpu[LX_CPU_WAIT]);
		EXPECT_EQ(0, memcmp(&cs, ksp->ks_data, sizeof(cs)));

		lx_kstat_close(kc);
	}
}

TEST_F(Kstat, ChainListsOnlineCpusInOrderAndLookupMatchesWildcards)
{
	write("stat", "cpu  0 0 0 0\n" + cpu_line(3, 0) + cpu_line(0, 0) + cpu_line(1, 0) + STAT_TAIL);

	lx_kstat_ctl_t *kc = lx_kstat_open();

	ASSERT_NE(nullptr, kc);
	EXPECT_EQ((std::vector<std::string>{
					  "unix:0:vminfo", "cpu_stat:0:cpu_stat0", "cpu_stat:1:cpu_stat1", "cpu_stat:3:cpu_stat3"}),
			chain(kc));

	EXPECT_STREQ("vminfo", lx_kstat_lookup(kc, "unix", -1, "vminfo")->ks_name);
	EXPECT_EQ(1, lx_kstat_lookup(kc, "cpu_stat", 1, NULL)->ks_instance);
	EXPECT_EQ(0, lx_kstat_lookup(kc, "cpu_stat", -1, NULL)->ks_instance);
	EXPECT_EQ(3, lx_kstat_lookup(kc, NULL, -1, "cpu_stat3")->ks_instance);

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

	EXPECT_EQ(0, lx_kstat_chain_update(kc)) << "nothing changed";
	EXPECT_EQ(id0, lx_kstat_read(kc, cpu0, NULL));

	// CPU 1 goes offline
	write("stat", "cpu  0 0 0 0\n" + cpu_line(0, 10) + cpu_line(2, 10) + STAT_TAIL);

	lx_kid_t seen = lx_kstat_read(kc, cpu0, NULL);

	EXPECT_NE(-1, seen);
	EXPECT_NE(id0, seen) << "a read tells the caller its chain is out of date";

	errno = 0;
	EXPECT_EQ(-1, lx_kstat_read(kc, cpu1, NULL));
	EXPECT_EQ(ENXIO, errno);

	lx_kid_t id1 = lx_kstat_chain_update(kc);

	EXPECT_NE(0, id1);
	EXPECT_NE(-1, id1);
	EXPECT_NE(id0, id1);
	EXPECT_EQ(id1, kc->kc_chain_id);
	EXPECT_EQ((std::vector<std::string>{"unix:0:vminfo", "cpu_stat:0:cpu_stat0", "cpu_stat:2:cpu_stat2"}),
			chain(kc));
	EXPECT_EQ(cpu0, lx_kstat_lookup(kc, "cpu_stat", 0, NULL)) << "a CPU that stayed keeps its record";
	EXPECT_EQ(id1, lx_kstat_read(kc, cpu0, NULL));
	EXPECT_EQ(0, lx_kstat_chain_update(kc));

	// it comes back
	write("stat", "cpu  0 0 0 0\n" + cpu_line(0, 20) + cpu_line(1, 20) + cpu_line(2, 20) + STAT_TAIL);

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

	lx_kstat_read(kc, cpu0, &cs);
	write("stat", "cpu  0 0 0 0\n" + cpu_line(0, 1000) + cpu_line(1, 1000) + STAT_TAIL);

	// the round goes on with the same reading, so all CPUs of a pass are one instant
	lx_kstat_read(kc, cpu1, &cs);
	EXPECT_EQ(4u, cs.cpu_sysinfo.cpu[LX_CPU_IDLE]);

	// reading a CPU again starts a new round
	lx_kstat_read(kc, cpu0, &cs);
	EXPECT_EQ(1004u, cs.cpu_sysinfo.cpu[LX_CPU_IDLE]);
	lx_kstat_read(kc, cpu1, &cs);
	EXPECT_EQ(1004u, cs.cpu_sysinfo.cpu[LX_CPU_IDLE]);

	lx_kstat_close(kc);
}

TEST_F(Kstat, VminfoAccumulatesFreePagesOncePerRead)
{
	const tvk_uint64_t pagesize = (tvk_uint64_t)sysconf(_SC_PAGESIZE);
	const tvk_uint64_t kib[] = {4096, 12288, 8192};

	write("stat", "cpu  0 0 0 0\n" + cpu_line(0, 0) + STAT_TAIL);

	lx_kstat_ctl_t *kc = lx_kstat_open();

	ASSERT_NE(nullptr, kc);

	lx_kstat_t *ksp = lx_kstat_lookup(kc, "unix", 0, "vminfo");

	ASSERT_NE(nullptr, ksp);

	lx_vminfo_t prev = {0, 0}, cur;

	for (tvk_uint64_t k : kib)
	{
		write("meminfo",
				"MemTotal:       16384000 kB\nMemFree:        " + std::to_string(k) +
						" kB\nMemAvailable:   9999999 kB\n");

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
	EXPECT_EQ(nullptr, lx_kstat_open());
	EXPECT_EQ(ENOENT, errno);

	write("stat", "cpu  0 0 0 0\n" + cpu_line(0, 0) + STAT_TAIL);

	lx_kstat_ctl_t *kc = lx_kstat_open();

	ASSERT_NE(nullptr, kc);

	lx_kstat_t *cpu0 = lx_kstat_lookup(kc, "cpu_stat", 0, NULL);
	lx_kstat_t *vminfo = lx_kstat_lookup(kc, "unix", 0, "vminfo");
	lx_kid_t id = kc->kc_chain_id;

	errno = 0;
	EXPECT_EQ(-1, lx_kstat_read(kc, vminfo, NULL)) << "no /proc/meminfo";
	EXPECT_EQ(ENOENT, errno);

	write("meminfo", "MemTotal:       16384000 kB\n");
	errno = 0;
	EXPECT_EQ(-1, lx_kstat_read(kc, vminfo, NULL)) << "no MemFree line";
	EXPECT_EQ(EIO, errno);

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
	EXPECT_EQ(0, lx_kstat_chain_update(kc));
	EXPECT_EQ(id, lx_kstat_read(kc, cpu0, NULL));

	lx_kstat_close(kc);
}

TEST_F(Kstat, HandleKeepsTheRootItWasOpenedWith)
{
	write("stat", "cpu  0 0 0 0\n" + cpu_line(0, 0) + cpu_line(1, 0) + STAT_TAIL);

	lx_kstat_ctl_t *kc = lx_kstat_open();

	ASSERT_NE(nullptr, kc);
	lx_compat_set_root(NULL);
	EXPECT_EQ(0, lx_kstat_chain_update(kc));
	EXPECT_NE(nullptr, lx_kstat_lookup(kc, "cpu_stat", 1, NULL));
	lx_kstat_close(kc);

	char path[64];

	EXPECT_EQ(strlen("/proc/stat"), lx_compat_path(path, sizeof(path), "/proc/stat"));
	EXPECT_STREQ("/proc/stat", path);
	lx_compat_set_root("/x");
	lx_compat_path(path, sizeof(path), "/proc/stat");
	EXPECT_STREQ("/x/proc/stat", path);
}

TEST(KstatNamed, DataLookupFindsValuesOfNamedRecordsOnly)
{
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
	EXPECT_EQ(nullptr, lx_kstat_data_lookup(&ksp, "boot"));
	EXPECT_EQ(ENOENT, errno);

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
		ASSERT_EQ(kc->kc_chain_id, lx_kstat_read(kc, ksp, &a));
		ASSERT_EQ(kc->kc_chain_id, lx_kstat_read(kc, ksp, &b));
		EXPECT_LE(a.cpu_sysinfo.cpu[LX_CPU_USER], b.cpu_sysinfo.cpu[LX_CPU_USER]);
		EXPECT_LE(a.cpu_sysinfo.cpu[LX_CPU_KERNEL], b.cpu_sysinfo.cpu[LX_CPU_KERNEL]);
		EXPECT_LE(a.cpu_sysinfo.cpu[LX_CPU_IDLE], b.cpu_sysinfo.cpu[LX_CPU_IDLE]);
	}

	EXPECT_EQ(online, cpus);

	lx_kstat_t *vm = lx_kstat_lookup(kc, "unix", 0, "vminfo");
	lx_vminfo_t v1, v2;

	ASSERT_NE(nullptr, vm);
	ASSERT_NE(-1, lx_kstat_read(kc, vm, &v1));
	ASSERT_NE(-1, lx_kstat_read(kc, vm, &v2));

	tvk_uint64_t free_bytes = (v2.freemem - v1.freemem) * (tvk_uint64_t)sysconf(_SC_PAGESIZE);

	EXPECT_LT(0u, free_bytes);
	EXPECT_GE((tvk_uint64_t)sysconf(_SC_PHYS_PAGES) * (tvk_uint64_t)sysconf(_SC_PAGESIZE), free_bytes);

	lx_kstat_close(kc);
}

} // namespace
