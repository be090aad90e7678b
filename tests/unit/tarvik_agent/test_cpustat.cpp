// CPU and free-memory statistics on fixture /proc trees: the 1/5/15-minute
// windows, the total of all CPUs when one goes offline, binding of CPUs to
// slots, the CPU list and the free-memory average.
#include "tvktest.h"
#include "cfg.h"
#include "cpustat.h"
#include "localitems.h"
#include "sysinfo.h"
#include "log.h"
#include "mutexs.h"
#include "stats.h"
#include "tvkcompat.h"

#include <sys/mman.h>
#include <sys/sem.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace
{

struct Util
{
	int rc;
	double value;
	std::string msg;
};

Util util(int cpu_num, int state, int mode)
{
	AGENT_RESULT result;
	Util u;

	memset(&result, 0, sizeof(result));
	u.rc = get_cpustat(&result, cpu_num, state, mode);
	u.value = 0 != (result.type & RESULT_TYPE_DOUBLE) ? result.dbl : -1.0;
	u.msg = 0 != (result.type & RESULT_TYPE_MESSAGE) ? result.msg : "";
	UNSET_MSG_RESULT(&result);

	return u;
}

// per CPU: user, system, idle, iowait ticks
struct Ticks
{
	tvk_uint64_t user, system, idle, iowait;
};

class CpuStats : public TempDirTest
{
  protected:
	const std::string &root = dir; // of the fixture /proc tree
	void *mem = NULL;

	void SetUp() override
	{
		char *error = NULL;

		std::filesystem::create_directories(root + "/proc");
		lx_compat_set_root(root.c_str());

		if (-1 == TVK_SEM_LIST_ID)
		{
			ASSERT_EQ(SUCCEED, tvk_locks_create(&error)) << error;
		}
	}

	void TearDown() override
	{
		if (NULL != collector)
			free_cpu_collector(&collector->cpus);

		collector = NULL;
		free(mem);
		lx_compat_set_root(NULL);

		if (-1 != TVK_SEM_LIST_ID)
			semctl(TVK_SEM_LIST_ID, 0, IPC_RMID);

		TVK_SEM_LIST_ID = -1;
	}

	// a collector record with count CPU slots in this process's memory
	void make_collector(int count)
	{
		size_t size = sizeof(TVK_COLLECTOR_DATA) + sizeof(TVK_SINGLE_CPU_STAT_DATA) * (size_t)(count + 1);

		mem = calloc(1, size);
		collector = static_cast<TVK_COLLECTOR_DATA *>(mem);
		collector->cpus.cpu = reinterpret_cast<TVK_SINGLE_CPU_STAT_DATA *>(collector + 1);
		collector->cpus.count = count;
		collector->diskstat_shmid = -1;
	}

	void write_stat(const std::map<int, Ticks> &cpus)
	{
		std::ostringstream out;

		out << "cpu  0 0 0 0 0 0 0 0 0 0\n";

		// system time is split over system, irq, softirq and steal to check the sum
		for (const auto &c : cpus)
		{
			out << "cpu" << c.first << " " << c.second.user << " 0 " << c.second.system / 2 << " " << c.second.idle
				<< " " << c.second.iowait << " " << c.second.system / 4 << " 0 "
				<< c.second.system - c.second.system / 2 - c.second.system / 4 << " 0 0\n";
		}

		out << "intr 1 2 3\nctxt 4\n";
		std::ofstream(root + "/proc/stat", std::ios::trunc) << out.str();
	}

	void pass(const std::map<int, Ticks> &cpus)
	{
		write_stat(cpus);
		collect_cpustat(&collector->cpus);
	}

	static const TVK_SINGLE_CPU_STAT_DATA *slot(int idx)
	{
		return &collector->cpus.cpu[idx];
	}

	static int latest(const TVK_SINGLE_CPU_STAT_DATA *cpu)
	{
		return (cpu->h_first + cpu->h_count - 1) % MAX_COLLECTOR_HISTORY;
	}

	static tvk_uint64_t latest_counter(int idx, int state)
	{
		return slot(idx)->h_counter[state][latest(slot(idx))];
	}
};

TEST_F(CpuStats, UtilisationOverTheThreeWindows)
{
	make_collector(1);
	write_stat({{0, {0, 0, 0, 0}}});
	init_cpu_collector(&collector->cpus);

	// 1000 passes: 1 tick user and 3 idle a pass until pass 800, then 3 user
	// and 1 idle; the latest entry is pass 999
	Ticks t = {0, 0, 0, 0};

	for (int k = 0; k < 1000; k++)
	{
		if (k > 0)
		{
			t.user += k < 800 ? 1 : 3;
			t.idle += k < 800 ? 3 : 1;
		}

		pass({{0, t}});

		if (0 == k)
		{
			// one entry: the share since the counters began, here nothing yet
			EXPECT_DOUBLE_EQ(0.0, util(0, CPU_STATE_USER, CPU_MODE_AVG1).value);
		}

		if (10 == k)
		{
			// 11 entries give 10 intervals, whatever the window
			EXPECT_DOUBLE_EQ(25.0, util(0, CPU_STATE_USER, CPU_MODE_AVG15).value);
		}
	}

	struct
	{
		int mode;
		double user;
	} cases[] = {
			{CPU_MODE_AVG1, 75.0}, // intervals 940..999, all new
			{CPU_MODE_AVG5, 100.0 * 700 / 1200}, // 700..999: 100 old, 200 new
			{CPU_MODE_AVG15, 100.0 * 1300 / 3600}, // 100..999: 700 old, 200 new
	};

	for (const auto &c : cases)
	{
		SCOPED_TRACE(c.mode);

		for (int cpu_num : {0, CPU_NUM_ALL})
		{
			Util user = util(cpu_num, CPU_STATE_USER, c.mode), idle = util(cpu_num, CPU_STATE_IDLE, c.mode);

			EXPECT_EQ(SYSINFO_SUCCEED, user.rc);
			EXPECT_NEAR(c.user, user.value, 1e-9);
			EXPECT_NEAR(100.0 - c.user, idle.value, 1e-9);
			EXPECT_DOUBLE_EQ(0.0, util(cpu_num, CPU_STATE_SYSTEM, c.mode).value);
		}
	}

	EXPECT_EQ(MAX_COLLECTOR_HISTORY, slot(1)->h_count);
}

TEST_F(CpuStats, StatesMapFromTheKernelCounters)
{
	make_collector(1);
	write_stat({{0, {100, 200, 300, 400}}});
	init_cpu_collector(&collector->cpus);
	pass({{0, {100, 200, 300, 400}}});

	// a single entry reports the shares since the counters began
	EXPECT_DOUBLE_EQ(10.0, util(0, CPU_STATE_USER, CPU_MODE_AVG1).value);
	EXPECT_DOUBLE_EQ(20.0, util(0, CPU_STATE_SYSTEM, CPU_MODE_AVG1).value);
	EXPECT_DOUBLE_EQ(30.0, util(0, CPU_STATE_IDLE, CPU_MODE_AVG1).value);
	EXPECT_DOUBLE_EQ(40.0, util(0, CPU_STATE_IOWAIT, CPU_MODE_AVG1).value);
	EXPECT_DOUBLE_EQ(0.0, util(0, 2, CPU_MODE_AVG1).value);

	pass({{0, {110, 220, 330, 440}}});
	EXPECT_DOUBLE_EQ(40.0, util(0, CPU_STATE_IOWAIT, CPU_MODE_AVG15).value);

	// counters that did not move give 0, not a division by zero
	pass({{0, {110, 220, 330, 440}}});
	EXPECT_DOUBLE_EQ(40.0, util(0, CPU_STATE_IOWAIT, CPU_MODE_AVG15).value)
			<< "the window reaches the first entry";

	for (int k = 0; k < 60; k++)
		pass({{0, {110, 220, 330, 440}}});

	Util still = util(0, CPU_STATE_USER, CPU_MODE_AVG1);

	EXPECT_EQ(SYSINFO_SUCCEED, still.rc);
	EXPECT_DOUBLE_EQ(0.0, still.value);
}

TEST_F(CpuStats, RequestsThatCannotBeAnswered)
{
	Util u = util(0, CPU_STATE_USER, CPU_MODE_AVG1);

	EXPECT_EQ(SYSINFO_FAIL, u.rc);
	EXPECT_EQ("Collector is not started.", u.msg);

	tvk_vector_uint64_pair_t cpus;

	tvk_vector_uint64_pair_create(&cpus);
	EXPECT_EQ(FAIL, get_cpus(&cpus));
	tvk_vector_uint64_pair_destroy(&cpus);

	make_collector(2);
	write_stat({{0, {1, 1, 1, 1}}});
	init_cpu_collector(&collector->cpus);

	// slots exist but hold nothing yet: the request waits Timeout seconds
	// for a first sample rather than report 0 %
	CONFIG_TIMEOUT = 1;

	auto start = std::chrono::steady_clock::now();

	u = util(0, CPU_STATE_USER, CPU_MODE_AVG1);
	EXPECT_EQ(SYSINFO_FAIL, u.rc);
	EXPECT_EQ("Timeout while waiting for collector data.", u.msg);
	EXPECT_LE(1000,
			std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
					.count());
	CONFIG_TIMEOUT = 3;

	pass({{0, {1, 1, 1, 1}}});

	struct
	{
		int cpu_num, state, mode;
		const char *msg;
	} cases[] = {
			{7, CPU_STATE_USER, CPU_MODE_AVG1, "Cannot obtain CPU information."}, // never bound
			{0, TVK_CPU_STATE_COUNT, CPU_MODE_AVG1, ""},
			{0, -1, CPU_MODE_AVG1, ""},
			{0, CPU_STATE_USER, 3, ""},
			{0, CPU_STATE_USER, -1, ""},
	};

	for (const auto &c : cases)
	{
		SCOPED_TRACE(std::to_string(c.cpu_num) + "/" + std::to_string(c.state) + "/" + std::to_string(c.mode));
		u = util(c.cpu_num, c.state, c.mode);
		EXPECT_EQ(SYSINFO_FAIL, u.rc);
		EXPECT_EQ(c.msg, u.msg);
	}
}

// A request made before the collector bound and sampled the CPUs waits for
// its first pass.
TEST_F(CpuStats, RequestBeforeTheFirstSampleWaitsForIt)
{
	size_t size = sizeof(TVK_COLLECTOR_DATA) + sizeof(TVK_SINGLE_CPU_STAT_DATA) * 2;
	void *shared = mmap(NULL, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);

	ASSERT_NE(MAP_FAILED, shared);
	collector = static_cast<TVK_COLLECTOR_DATA *>(shared);
	collector->cpus.cpu = reinterpret_cast<TVK_SINGLE_CPU_STAT_DATA *>(collector + 1);
	collector->cpus.count = 1;
	// the slots as the main process leaves them: zero-filled, so slot 0 (all
	// CPUs) still has the number of CPU 0

	pid_t pid = fork();

	if (0 == pid)
	{
		// the collector's start, a moment after the request began: it binds
		// the CPU, then samples it and the total, the total last
		usleep(600000);
		collector->cpus.cpu[0].cpu_num = CPU_NUM_ALL;
		collector->cpus.cpu[1].cpu_num = CPU_NUM_UNBOUND;
		usleep(300000);
		collector->cpus.cpu[1].cpu_num = 0;
		usleep(300000);

		// CPU 0 a quarter busy, the total (as if more CPUs were there) half
		for (int idx : {1, 0})
		{
			TVK_SINGLE_CPU_STAT_DATA *cpu = &collector->cpus.cpu[idx];

			cpu->h_counter[CPU_STATE_USER][0] = 1;
			cpu->h_counter[CPU_STATE_IDLE][0] = 1 == idx ? 3 : 1;
			cpu->h_status[0] = SYSINFO_SUCCEED;
			__atomic_store_n(&cpu->h_count, 1, __ATOMIC_RELEASE);
		}

		_exit(0);
	}

	ASSERT_LT(0, pid);
	CONFIG_TIMEOUT = 30;

	Util u = util(0, CPU_STATE_USER, CPU_MODE_AVG1);

	CONFIG_TIMEOUT = 3;
	waitpid(pid, NULL, 0);
	collector = NULL;
	munmap(shared, size);

	EXPECT_EQ(SYSINFO_SUCCEED, u.rc) << u.msg;
	EXPECT_DOUBLE_EQ(25.0, u.value);
}

// CPU 1 goes offline and comes back: its own figures fail meanwhile, the
// total of all CPUs keeps growing by what the remaining CPU did.
TEST_F(CpuStats, TotalStaysMonotonicWhenACpuGoesOffline)
{
	make_collector(2);
	write_stat({{0, {0, 0, 0, 0}}, {1, {0, 0, 0, 0}}});
	init_cpu_collector(&collector->cpus);

	pass({{0, {1000, 1000, 1000, 1000}}, {1, {5000, 5000, 5000, 5000}}});
	pass({{0, {1010, 1000, 1030, 1000}}, {1, {5010, 5000, 5030, 5000}}});
	EXPECT_EQ(6020u, latest_counter(0, CPU_STATE_USER));
	EXPECT_DOUBLE_EQ(25.0, util(CPU_NUM_ALL, CPU_STATE_USER, CPU_MODE_AVG1).value);

	tvk_uint64_t before[TVK_CPU_STATE_COUNT];

	for (int i = 0; i < TVK_CPU_STATE_COUNT; i++)
		before[i] = latest_counter(0, i);

	// offline: the plain sum of what is listed would fall to CPU 0's counters
	pass({{0, {1020, 1000, 1060, 1000}}});
	pass({{0, {1050, 1000, 1070, 1000}}});

	for (int i = 0; i < TVK_CPU_STATE_COUNT; i++)
		EXPECT_LE(before[i], latest_counter(0, i)) << "state " << i;

	EXPECT_EQ(6020u + 40, latest_counter(0, CPU_STATE_USER));
	EXPECT_EQ(6060u + 40, latest_counter(0, CPU_STATE_IDLE));

	Util gone = util(1, CPU_STATE_USER, CPU_MODE_AVG1);

	EXPECT_EQ(SYSINFO_FAIL, gone.rc);
	EXPECT_EQ("Cannot obtain CPU information.", gone.msg);

	// three intervals: both CPUs 20 user of 80, then CPU 0 alone 10 of 40 and 30 of 40
	Util all = util(CPU_NUM_ALL, CPU_STATE_USER, CPU_MODE_AVG1);

	EXPECT_EQ(SYSINFO_SUCCEED, all.rc);
	EXPECT_NEAR(100.0 * 60 / 160, all.value, 1e-9);

	tvk_vector_uint64_pair_t cpus;

	tvk_vector_uint64_pair_create(&cpus);
	ASSERT_EQ(SUCCEED, get_cpus(&cpus));
	ASSERT_EQ(2, cpus.values_num);
	EXPECT_EQ(0u, cpus.values[0].first);
	EXPECT_EQ(0u, cpus.values[0].second);
	EXPECT_EQ(1u, cpus.values[1].first);
	EXPECT_EQ(1u, cpus.values[1].second) << "offline";

	// back: it keeps its slot; its first sample after the gap does not add to
	// the total, the next one does
	pass({{0, {1060, 1000, 1080, 1000}}, {1, {9000, 5000, 9000, 5000}}});
	EXPECT_EQ(6070u, latest_counter(0, CPU_STATE_USER));
	EXPECT_EQ(1, slot(2)->cpu_num);
	pass({{0, {1070, 1000, 1090, 1000}}, {1, {9010, 5000, 9010, 5000}}});
	EXPECT_EQ(6090u, latest_counter(0, CPU_STATE_USER));
	EXPECT_DOUBLE_EQ(50.0, util(1, CPU_STATE_USER, CPU_MODE_AVG1).value)
			<< "the window steps over its failed entries";

	cpus.values_num = 0;
	ASSERT_EQ(SUCCEED, get_cpus(&cpus));
	EXPECT_EQ(0u, cpus.values[1].second);
	tvk_vector_uint64_pair_destroy(&cpus);
}

TEST_F(CpuStats, CounterThatStepsBackIsHeld)
{
	make_collector(1);
	write_stat({{0, {0, 0, 0, 0}}});
	init_cpu_collector(&collector->cpus);

	pass({{0, {100, 100, 100, 500}}});
	pass({{0, {110, 100, 110, 480}}});
	EXPECT_EQ(500u, latest_counter(1, CPU_STATE_IOWAIT));
	EXPECT_EQ(500u, latest_counter(0, CPU_STATE_IOWAIT));
	EXPECT_DOUBLE_EQ(50.0, util(0, CPU_STATE_USER, CPU_MODE_AVG1).value);

	pass({{0, {120, 100, 120, 510}}});
	EXPECT_EQ(510u, latest_counter(1, CPU_STATE_IOWAIT));
	EXPECT_EQ(510u, latest_counter(0, CPU_STATE_IOWAIT));
}

TEST_F(CpuStats, UnreadableProcStatFailsEverySlotUntilItReturns)
{
	make_collector(2);
	write_stat({{0, {0, 0, 0, 0}}, {1, {0, 0, 0, 0}}});
	init_cpu_collector(&collector->cpus);
	pass({{0, {10, 0, 10, 0}}, {1, {10, 0, 10, 0}}});

	std::filesystem::remove(root + "/proc/stat");
	collect_cpustat(&collector->cpus);

	for (int cpu_num : {CPU_NUM_ALL, 0, 1})
		EXPECT_EQ("Cannot obtain CPU information.", util(cpu_num, CPU_STATE_USER, CPU_MODE_AVG1).msg) << cpu_num;

	// the binding is retried in the next pass, so sampling resumes
	pass({{0, {20, 0, 20, 0}}, {1, {20, 0, 20, 0}}});
	EXPECT_DOUBLE_EQ(50.0, util(0, CPU_STATE_USER, CPU_MODE_AVG1).value) << "the window skips the failed entry";
	EXPECT_EQ(20u, latest_counter(0, CPU_STATE_USER)) << "the total goes on from its last taken entry";

	pass({{0, {30, 0, 30, 0}}, {1, {30, 0, 30, 0}}});
	EXPECT_EQ(40u, latest_counter(0, CPU_STATE_USER));
	EXPECT_DOUBLE_EQ(50.0, util(CPU_NUM_ALL, CPU_STATE_USER, CPU_MODE_AVG1).value);
}

TEST_F(CpuStats, CpusBindToSlotsInChainOrder)
{
	make_collector(3);
	write_stat({{2, {1, 1, 1, 1}}, {5, {1, 1, 1, 1}}});
	init_cpu_collector(&collector->cpus);

	tvk_vector_uint64_pair_t cpus;

	tvk_vector_uint64_pair_create(&cpus);
	ASSERT_EQ(SUCCEED, get_cpus(&cpus));
	ASSERT_EQ(3, cpus.values_num);
	EXPECT_EQ(2u, cpus.values[0].first);
	EXPECT_EQ(5u, cpus.values[1].first);
	EXPECT_EQ(18446744073709551615ULL, cpus.values[2].first) << "a slot no CPU was bound to";

	for (int i = 0; i < 3; i++)
		EXPECT_EQ((tvk_uint64_t)CPU_STATUS_UNKNOWN, cpus.values[i].second) << "no sample yet";

	pass({{2, {1, 1, 1, 1}}, {5, {1, 1, 1, 1}}});

	// a CPU that comes online later takes the free slot
	pass({{0, {1, 1, 1, 1}}, {2, {2, 1, 1, 1}}, {5, {2, 1, 1, 1}}});
	cpus.values_num = 0;
	ASSERT_EQ(SUCCEED, get_cpus(&cpus));
	EXPECT_EQ(0u, cpus.values[2].first);
	EXPECT_EQ(0u, cpus.values[2].second);
	EXPECT_EQ(0u, cpus.values[0].second);
	tvk_vector_uint64_pair_destroy(&cpus);
}

// system.cpu.discovery lists the bound slots only, with each one's status.
TEST_F(CpuStats, DiscoveryListsBoundCpus)
{
	auto discovery = []() {
		AGENT_RESULT result;
		AGENT_REQUEST request;
		std::string out;

		init_result(&result);
		init_request(&request);
		EXPECT_EQ(SYSINFO_SUCCEED, SYSTEM_CPU_DISCOVERY(&request, &result));
		out = NULL != result.str ? result.str : "";
		free_result(&result);
		free_request(&request);

		return out;
	};

	make_collector(3);
	write_stat({{2, {1, 1, 1, 1}}, {5, {1, 1, 1, 1}}});
	init_cpu_collector(&collector->cpus);
	EXPECT_EQ("[{\"{#CPU.NUMBER}\":2,\"{#CPU.STATUS}\":\"unknown\"},"
			  "{\"{#CPU.NUMBER}\":5,\"{#CPU.STATUS}\":\"unknown\"}]",
			discovery());

	pass({{2, {2, 1, 1, 1}}, {5, {2, 1, 1, 1}}});
	EXPECT_EQ("[{\"{#CPU.NUMBER}\":2,\"{#CPU.STATUS}\":\"online\"},"
			  "{\"{#CPU.NUMBER}\":5,\"{#CPU.STATUS}\":\"online\"}]",
			discovery());

	std::filesystem::remove(root + "/proc/stat");
	collect_cpustat(&collector->cpus);
	EXPECT_EQ("[{\"{#CPU.NUMBER}\":2,\"{#CPU.STATUS}\":\"offline\"},"
			  "{\"{#CPU.NUMBER}\":5,\"{#CPU.STATUS}\":\"offline\"}]",
			discovery());
}

// The warning about CPUs beyond the slots, once per increase of their number.
TEST_F(CpuStats, ExtraCpusAreReportedOncePerIncrease)
{
	std::string log = root + "/agent.log";

	int rc = run_child([&]() -> int {
		char *error = NULL;

		if (SUCCEED != tarvik_open_log(LOGTYPE_FILE, LOGLEVEL_WARNING, log.c_str(), &error))
			return 10;

		make_collector(2);
		write_stat({{0, {1, 1, 1, 1}}, {1, {1, 1, 1, 1}}, {2, {1, 1, 1, 1}}});
		init_cpu_collector(&collector->cpus);
		pass({{0, {1, 1, 1, 1}}, {1, {1, 1, 1, 1}}, {2, {1, 1, 1, 1}}, {3, {1, 1, 1, 1}}});
		pass({{0, {1, 1, 1, 1}}, {1, {1, 1, 1, 1}}, {2, {1, 1, 1, 1}}});
		pass({{0, {1, 1, 1, 1}}, {1, {1, 1, 1, 1}}, {2, {1, 1, 1, 1}}, {3, {1, 1, 1, 1}}});

		// the extra CPUs are not sampled
		if (0 != slot(1)->cpu_num || 1 != slot(2)->cpu_num)
			return 11;

		tarvik_close_log();

		return 0;
	});

	ASSERT_EQ(0, rc);

	std::ifstream in(log);
	std::string line;
	std::vector<std::string> warnings;

	while (std::getline(in, line))
	{
		if (std::string::npos != line.find("new processor(s) added"))
			warnings.push_back(line.substr(27)); // after "%6li:%.4d%.2d%.2d:%.2d%.2d%.2d.%03ld "
	}

	ASSERT_EQ(2u, warnings.size());

	for (const auto &w : warnings)
		EXPECT_EQ("1 new processor(s) added. Restart Tarvik agentd to enable collecting new data.", w);
}

TEST_F(CpuStats, FreeMemoryAveragesTwoSnapshots)
{
	const tvk_uint64_t pagesize = (tvk_uint64_t)sysconf(_SC_PAGESIZE);
	char *error = NULL;
	tvk_uint64_t value = 0;

	EXPECT_EQ(FAIL, tvk_kstat_get_freemem(&value, &error));
	EXPECT_STREQ("Collector is not started.", error);
	tvk_free(error);

	write_stat({{0, {1, 1, 1, 1}}});
	make_collector(1);
	ASSERT_EQ(SUCCEED, tvk_kstat_init(&collector->kstat, &error)) << error;

	auto meminfo = [&](tvk_uint64_t kib) {
		std::ofstream(root + "/proc/meminfo", std::ios::trunc)
				<< "MemTotal: 8000000 kB\nMemFree: " << kib << " kB\nMemAvailable: 7000000 kB\n";
	};

	EXPECT_EQ(FAIL, tvk_kstat_get_freemem(&value, &error)) << "no snapshot";
	meminfo(400000);
	tvk_kstat_collect(&collector->kstat);
	EXPECT_EQ(FAIL, tvk_kstat_get_freemem(&value, &error)) << "one snapshot";
	EXPECT_EQ(nullptr, error);

	meminfo(800000);
	tvk_kstat_collect(&collector->kstat);
	ASSERT_EQ(SUCCEED, tvk_kstat_get_freemem(&value, &error));
	EXPECT_EQ(800000 * 1024 / pagesize * pagesize, value);

	// an unreadable file leaves the snapshots as they are
	std::filesystem::remove(root + "/proc/meminfo");
	tvk_kstat_collect(&collector->kstat);
	ASSERT_EQ(SUCCEED, tvk_kstat_get_freemem(&value, &error));
	EXPECT_EQ(800000 * 1024 / pagesize * pagesize, value);

	meminfo(600000);
	tvk_kstat_collect(&collector->kstat);
	ASSERT_EQ(SUCCEED, tvk_kstat_get_freemem(&value, &error));
	EXPECT_EQ(600000 * 1024 / pagesize * pagesize, value);

	tvk_kstat_destroy();
}

// Readers in the item processes hold the collector's locks by name: none of
// them has the collector process's own handle of the CPU lock.
TEST_F(CpuStats, ReadersWaitForTheNamedLocks)
{
	char *error = NULL;

	make_collector(1);
	write_stat({{0, {1, 1, 1, 1}}});
	ASSERT_EQ(SUCCEED, tvk_kstat_init(&collector->kstat, &error)) << error;

	for (int idx = 0; idx <= 1; idx++)
	{
		TVK_SINGLE_CPU_STAT_DATA *cpu = &collector->cpus.cpu[idx];

		cpu->cpu_num = 0 == idx ? CPU_NUM_ALL : 0;
		cpu->h_count = 1;
		cpu->h_status[0] = SYSINFO_SUCCEED;
		cpu->h_counter[CPU_STATE_USER][0] = 1;
	}

	struct
	{
		tvk_mutex_name_t lock;
		std::function<void()> read;
	} readers[] =
			{
					{TVK_MUTEX_CPUSTATS, [] { util(0, CPU_STATE_USER, CPU_MODE_AVG1); }},
					{TVK_MUTEX_CPUSTATS,
							[] {
		tvk_vector_uint64_pair_t cpus;

		tvk_vector_uint64_pair_create(&cpus);
		get_cpus(&cpus);
		tvk_vector_uint64_pair_destroy(&cpus);
					 }},
					{TVK_MUTEX_KSTAT,
							[] {
		tvk_uint64_t value;
		char *err = NULL;

		tvk_kstat_get_freemem(&value, &err);
		tvk_free(err);
					 }},
	  };

	for (const auto &r : readers)
	{
		int ready[2];
		char c;

		SCOPED_TRACE(r.lock);
		ASSERT_EQ(0, pipe(ready));

		pid_t pid = fork();

		if (0 == pid)
		{
			tvk_mutex_lock(r.lock);
			(void)!write(ready[1], "x", 1);
			usleep(300000);
			tvk_mutex_unlock(r.lock);
			_exit(0);
		}

		ASSERT_EQ(1, read(ready[0], &c, 1));

		auto start = std::chrono::steady_clock::now();

		r.read();

		EXPECT_LE(250,
				std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
						.count());
		waitpid(pid, NULL, 0);
		close(ready[0]);
		close(ready[1]);
	}

	tvk_kstat_destroy();
}

} // namespace
