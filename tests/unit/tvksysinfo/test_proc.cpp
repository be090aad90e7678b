// The process items and snapshots on a fixture /proc tree: the filters
// (name, argument-0 name, user, command line, state), the memory aggregates,
// the parameter messages, the user lookup's "no such user" answers, and the
// CPU times the collector samples.
#include "tvktest.h"
#include "procstat.h"
#include "sysinfo.h"

#include <dlfcn.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "../tvkcompat/proc_fixture.h"

// getpwnam as the C library has it, or, while fake_pwnam_errno is not -1, a
// lookup that finds nothing and leaves that errno
static int fake_pwnam_errno = -1;

// A definition in the test program comes before the one in the C library, so calls from the code
// under test arrive here too. C linkage is needed for the names to be the same.
extern "C" struct passwd *getpwnam(const char *name)
{
	typedef struct passwd *(*getpwnam_func_t)(const char *);
	// RTLD_NEXT finds the next definition after this one, which is the library's. Looking the name
	// up in the default order could return this function and recurse without end.
	static getpwnam_func_t real = (getpwnam_func_t)dlsym(RTLD_NEXT, "getpwnam");

	if (-1 != fake_pwnam_errno)
	{
		// A null return alone does not tell a missing user from a failed lookup; errno is what
		// separates them. That is also why -1 and not 0 switches the faking off: 0 is one of the
		// values to be tested.
		errno = fake_pwnam_errno;
		return NULL;
	}

	return real(name);
}

namespace
{

// The length is given because the arguments are separated by zero bytes, and a constructor without
// it would stop at the first one. Here it is 14 + 1 for the path and 2 + 1 for "-D", together 18.
const std::string SSHD_ARGS("/usr/sbin/sshd\0-D\0", 18);
const std::string LONG_ARGS("/opt/tvk_long_program_name\0--x\0", 31);

class ProcItems : public ::testing::Test
{
  protected:
	ProcTree tree;
	unsigned int nobody = 65534;
	unsigned long long page = 4096;

	void SetUp() override
	{
		// The id of nobody differs between systems, so the fixture takes the real one.
		// fake_pwnam_errno has to be -1 at this point.
		struct passwd *pw = getpwnam("nobody");

		ASSERT_NE(nullptr, pw);
		nobody = pw->pw_uid;
		page = (unsigned long long)sysconf(_SC_PAGESIZE);

		// 16 MiB of memory
		tree.create(1700000000, 16384);
		// The numbers after the arguments are user time, system time and start time in clock
		// ticks, then the virtual size in bytes and the resident size in pages. Dividing by the
		// page size keeps the resident size at 1 MiB on any system.
		tree.add({10, "sshd", 'S', 0, SSHD_ARGS, 100, 20, 500, 8 << 20, (1 << 20) / page});
		tree.add({11, "python3", 'R', nobody, std::string("/usr/bin/python3\0/opt/tool.py\0", 30), 250, 30, 600,
				4 << 20, (2 << 20) / page});
		// The kernel keeps 15 characters of a process name, so the full one is found in the
		// arguments alone.
		tree.add({12, "tvk_long_progra", 'S', 0, LONG_ARGS, 0, 0, 0, 1 << 20, 0});
		tree.add({13, "worker", 'D', 0, std::string("worker\0", 7), 0, 0, 0, 1 << 20, 0});
		tree.add({14, "zomb", 'Z', nobody, "", 0, 0, 0, 0, 0});
		tree.add({15, "kidle", 'I', 0, "", 0, 0, 0, 0, 0});
		tree.add({16, "stopped", 'T', 0, std::string("stopped\0", 8), 0, 0, 0, 1 << 20, 0});
		// An entry that is not a number must not be counted as a process.
		tree.write("self", "not a process");

		init_metrics();
	}

	void TearDown() override
	{
		free_metrics();
		tree.destroy();
	}

	// Turns a result into text with its kind in front: "m|" for a failure message, "u|" for
	// unsigned and "d|" for a double with four decimals. The message is copied into the string
	// before free_result releases it.
	static std::string eval(const std::string &key)
	{
		AGENT_RESULT result;
		char buf[64];
		std::string out;

		init_result(&result);

		if (SUCCEED != process(key.c_str(), 0, &result))
			out = "m|" + std::string(0 != (result.type & RESULT_TYPE_MESSAGE) ? result.msg : "");
		else if (0 != (result.type & RESULT_TYPE_UINT64))
			out = "u|" + std::to_string(result.ui64);
		else if (0 != (result.type & RESULT_TYPE_DOUBLE))
		{
			snprintf(buf, sizeof(buf), "d|%.4f", result.dbl);
			out = buf;
		}

		free_result(&result);

		return out;
	}
};

TEST_F(ProcItems, CountsAndMemory)
{
	// Memory is the sum of virtual sizes unless asked otherwise. Resident memory is 1 MiB + 2 MiB
	// of 16 MiB, so pmem gives 18.75 in sum, 12.5 at most and 18.75 / 7 = 2.6786 on average, with
	// processes that have none counted in. For nobody the average is 4 MiB over two processes, one
	// of them the zombie. An average over no processes is 0, not an error.
	struct
	{
		std::string key, expected;
	} cases[] = {
			{"proc.num", "u|7"},
			{"proc.num[,,all,,all]", "u|7"},
			{"proc.num[,,run]", "u|1"},
			// sleeping is S, D (uninterruptible) and I (idle kernel threads)
			{"proc.num[,,sleep]", "u|4"},
			{"proc.num[,,zomb]", "u|1"},
			{"proc.num[,,zomb,,current]", "u|1"},
			{"proc.num[,nobody]", "u|2"},
			{"proc.num[,nobody,run]", "u|1"},
			{"proc.num[,nosuchuser_tvk]", "u|0"},
			{"proc.num[sshd]", "u|1"},
			{"proc.num[sshd,root]", "u|1"},
			{"proc.num[sshd,nobody]", "u|0"},
			{"proc.num[,,,sshd -D]", "u|1"},
			{"proc.num[,,,^/usr/]", "u|2"},
			// the short name is cut; the argument-0 name exists with a command-line filter
			{"proc.num[tvk_long_progra]", "u|1"},
			{"proc.num[tvk_long_program_name]", "u|0"},
			{"proc.num[tvk_long_program_name,,,--x]", "u|1"},
			{"proc.num[tool.py,,,.]", "u|0"},
			{"proc.mem[sshd]", "u|8388608"},
			{"proc.mem[,nobody]", "u|4194304"},
			{"proc.mem[,nobody,avg]", "d|2097152.0000"},
			{"proc.mem[,,max]", "u|8388608"},
			{"proc.mem[,,min]", "u|0"},
			{"proc.mem[,,max,,rss]", "u|2097152"},
			{"proc.mem[,,sum,,rss]", "u|3145728"},
			{"proc.mem[,,min,,rss]", "u|0"},
			{"proc.mem[,,,,pmem]", "d|18.7500"},
			{"proc.mem[,,max,,pmem]", "d|12.5000"},
			{"proc.mem[,,avg,,pmem]", "d|2.6786"},
			{"proc.mem[,nosuchuser_tvk]", "u|0"},
			{"proc.mem[,nosuchuser_tvk,avg]", "d|0.0000"},
			{"proc.mem[,nosuchuser_tvk,,,pmem]", "d|0.0000"},
			{"proc.mem[nothing,,avg,,rss]", "d|0.0000"},
			{"proc.mem[,,,python3]", "u|4194304"},
	};

	for (const auto &c : cases)
		EXPECT_EQ(c.expected, eval(c.key)) << c.key;
}

TEST_F(ProcItems, ParameterMessages)
{
	// Parameters are checked from left to right, so a bad state hides a bad expression after it.
	// "(", "a[" and "*" are not valid regular expressions. The last row passes those checks and
	// fails because no collector runs in this test.
	struct
	{
		std::string key, expected;
	} cases[] = {
			{"proc.num[a,b,c,d,e,f]", "m|Too many parameters."},
			{"proc.num[,,stopped]", "m|Invalid third parameter."},
			{"proc.num[,,,(]", "m|Invalid fourth parameter."},
			{"proc.num[,,,,other]", "m|Invalid fifth parameter."},
			// the first problem is the one reported
			{"proc.num[,,x,(,y]", "m|Invalid third parameter."},
			{"proc.mem[a,b,c,d,e,f]", "m|Too many parameters."},
			{"proc.mem[,,x]", "m|Invalid third parameter."},
			{"proc.mem[,,,\"a[\"]", "m|Invalid fourth parameter."},
			{"proc.mem[,,,,x]", "m|Invalid fifth parameter."},
			{"proc.cpu.util[a,b,c,d,e,f,g]", "m|Too many parameters."},
			{"proc.cpu.util[,,x]", "m|Invalid third parameter."},
			{"proc.cpu.util[,,,*]", "m|Invalid fourth parameter."},
			{"proc.cpu.util[,,,,avg2]", "m|Invalid fifth parameter."},
			{"proc.cpu.util[,,,,avg5,other]", "m|Invalid sixth parameter."},
			{"proc.cpu.util[inetd]", "m|Collector is not started."},
	};

	for (const auto &c : cases)
		EXPECT_EQ(c.expected, eval(c.key)) << c.key;
}

TEST_F(ProcItems, UserLookupThatFindsNothingIsNoSuchUser)
{
	// the ways the NSS modules answer for a user they do not have
	for (int e : {0, ENOENT, ESRCH, EBADF, EPERM})
	{
		SCOPED_TRACE(e);
		// With each of these errno values the user counts as unknown, and an unknown user owns no
		// processes: the count is 0 and the average 0.0.
		fake_pwnam_errno = e;
		EXPECT_EQ("u|0", eval("proc.num[,someone]"));
		EXPECT_EQ("d|0.0000", eval("proc.mem[,someone,avg]"));
	}

	// An input/output error says nothing about whether the user exists, so the item fails and does
	// not report 0.
	fake_pwnam_errno = EIO;
	EXPECT_EQ("m|Cannot obtain user information: [5] Input/output error", eval("proc.num[,someone]"));
	EXPECT_EQ("m|Cannot obtain user information: [5] Input/output error", eval("proc.mem[,someone]"));
	// The variable outlives the test. Left set, it would make the lookup of nobody in the next
	// SetUp fail.
	fake_pwnam_errno = -1;
}

// The ids are copied out before the vector is destroyed, and sorted so that the expectations do
// not depend on the order in which /proc was read. A null filter matches every process.
std::vector<tvk_uint64_t> matching(const tvk_vector_ptr_t *processes, const char *procname, const char *username,
		const char *cmdline, tvk_uint64_t flags = 0)
{
	tvk_vector_uint64_t pids;

	tvk_vector_uint64_create(&pids);
	tvk_proc_get_matching_pids(processes, procname, username, cmdline, flags, &pids);

	std::vector<tvk_uint64_t> out(pids.values, pids.values + pids.values_num);

	tvk_vector_uint64_destroy(&pids);
	std::sort(out.begin(), out.end());

	return out;
}

TEST_F(ProcItems, SnapshotsForTheCollector)
{
	typedef std::vector<tvk_uint64_t> pids;
	tvk_vector_ptr_t processes;

	tvk_vector_ptr_create(&processes);

	// the collector reads only what its queries' filters need
	ASSERT_EQ(SUCCEED, tvk_proc_get_processes(&processes, PROC_INFO_FLAG_PID | PROC_INFO_FLAG_NAME));
	EXPECT_EQ(7, processes.values_num);
	EXPECT_EQ(pids{10}, matching(&processes, "sshd", NULL, NULL));
	// This snapshot was taken without command lines, so just the cut name is known. With
	// PROC_INFO_FLAG_CMDLINE the same query finds process 12 below.
	EXPECT_EQ(pids{}, matching(&processes, "tvk_long_program_name", NULL, NULL));
	// Empties the vector without destroying it, so it can take the next snapshot.
	tvk_proc_free_processes(&processes);
	EXPECT_EQ(0, processes.values_num);

	ASSERT_EQ(SUCCEED,
			tvk_proc_get_processes(&processes,
					PROC_INFO_FLAG_PID | PROC_INFO_FLAG_NAME | PROC_INFO_FLAG_CMDLINE | PROC_INFO_FLAG_USER));
	EXPECT_EQ(pids{12}, matching(&processes, "tvk_long_program_name", NULL, NULL));
	EXPECT_EQ((pids{11, 14}), matching(&processes, NULL, "nobody", NULL));
	EXPECT_EQ((pids{11, 14}), matching(&processes, NULL, "nobody", NULL, PROCSTAT_FLAG_ZONE_ALL));
	EXPECT_EQ(pids{}, matching(&processes, NULL, "nosuchuser_tvk", NULL));
	// The filters must hold together. The arguments are joined without a trailing separator, so
	// "$" matches right after "tool.py".
	EXPECT_EQ(pids{11}, matching(&processes, "python3", "nobody", "tool\\.py$"));
	EXPECT_EQ(pids{}, matching(&processes, "python3", "root", NULL));
	EXPECT_EQ((pids{10, 11, 12, 13, 14, 15, 16}), matching(&processes, NULL, NULL, NULL));
	tvk_proc_free_processes(&processes);
	tvk_vector_ptr_destroy(&processes);

	// CPU times in clock ticks, start times in seconds since the epoch
	tvk_procstat_util_t stats[3] = {};

	// The caller fills in the pid and the call sets the rest, with one error for each entry.
	stats[0].pid = 10;
	stats[1].pid = 11;
	stats[2].pid = 99;
	tvk_proc_get_process_stats(stats, 3);
	EXPECT_EQ(0, stats[0].error);
	EXPECT_EQ(100u, stats[0].utime);
	EXPECT_EQ(20u, stats[0].stime);
	// The start is 500 ticks after boot, and at 100 ticks a second that is 5 seconds added to
	// 1700000000.
	EXPECT_EQ(1700000005u, stats[0].starttime);
	EXPECT_EQ(250u, stats[1].utime);
	EXPECT_EQ(30u, stats[1].stime);
	EXPECT_EQ(1700000006u, stats[1].starttime);
	// The missing process is reported in its own entry as a negative errno value and does not
	// spoil the two before it.
	EXPECT_EQ(-ENOENT, stats[2].error);
}

TEST_F(ProcItems, CpuTimeOfALongRunningProcessKeepsEveryTick)
{
	// some 1.5 years of CPU time, a month of a busy 16-thread server: through
	// a double of nanoseconds this loses its last tick
	tree.add({20, "long", 'R', 0, "", 4616571969ULL, 1, 0, 0, 0});

	// At 100 ticks a second this is about 4.6e16 nanoseconds, beyond 2^53, where a double can no
	// longer hold every whole number.
	tvk_procstat_util_t stat = {};

	stat.pid = 20;
	tvk_proc_get_process_stats(&stat, 1);
	EXPECT_EQ(0, stat.error);
	EXPECT_EQ(4616571969ULL, stat.utime);
}

} // namespace
