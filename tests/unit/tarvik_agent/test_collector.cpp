// The collector's shared data and a real collector process on this machine:
// plausible figures after a few seconds, and no segment or semaphore set left
// once it is gone.
#include "tvktest.h"
#include "cpustat.h"
#include "log.h"
#include "mutexs.h"
#include "sighandler.h"
#include "stats.h"
#include "threads.h"

#include <signal.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace
{

// shared memory segments "ipcs -m -p" lists as created by pid
int ipcs_segments_of(pid_t pid)
{
	std::istringstream in(command_output("ipcs -m -p"));
	std::string line;
	int found = 0;

	while (std::getline(in, line))
	{
		std::istringstream fields(line);
		std::string shmid, owner, cpid;

		if (fields >> shmid >> owner >> cpid && cpid == std::to_string(pid))
			found++;
	}

	return found;
}

// ids of the System V segments pid created, from the kernel's own list
std::vector<int> segments_created_by(pid_t pid)
{
	std::ifstream in("/proc/sysvipc/shm");
	std::string line;
	std::vector<int> ids;

	std::getline(in, line);

	while (std::getline(in, line))
	{
		std::istringstream fields(line);
		long long key, shmid, perms, size, cpid;

		if (fields >> key >> shmid >> perms >> size >> cpid && cpid == pid)
			ids.push_back((int)shmid);
	}

	return ids;
}

bool ipcs_lists_semaphore_set(int semid)
{
	std::istringstream in(command_output("ipcs -s"));
	std::string key, id;

	while (in >> key >> id)
	{
		if (id == std::to_string(semid))
			return true;

		std::getline(in, key);
	}

	return false;
}

tvk_uint64_t meminfo_kib(const char *name)
{
	std::ifstream in("/proc/meminfo");
	std::string key;
	tvk_uint64_t value;
	std::string unit;

	while (in >> key >> value)
	{
		std::getline(in, unit);

		if (key == std::string(name) + ":")
			return value;
	}

	return 0;
}

double util(int cpu_num, int state, std::string *msg = nullptr)
{
	AGENT_RESULT result;
	double value = -1.0;

	memset(&result, 0, sizeof(result));

	if (SYSINFO_SUCCEED == get_cpustat(&result, cpu_num, state, CPU_MODE_AVG1))
		value = result.dbl;
	else if (nullptr != msg && 0 != (result.type & RESULT_TYPE_MESSAGE))
		*msg = result.msg;

	UNSET_MSG_RESULT(&result);

	return value;
}

using Collector = TempDirTest;

TEST_F(Collector, SharedDataIsSizedForTheConfiguredCpusAndFreedOnce)
{
	int rc = run_child([]() -> int {
		char *error = NULL;

		if (SUCCEED != tvk_locks_create(&error) || SUCCEED != init_collector_data(&error))
			return 10;

		if (NULL == collector || sysconf(_SC_NPROCESSORS_CONF) != collector->cpus.count)
			return 11;

		// the histories follow the root record in the same segment
		if ((char *)collector->cpus.cpu != (char *)collector + sizeof(TVK_COLLECTOR_DATA))
			return 12;

		if (-1 != collector->diskstat_shmid)
			return 13;

		// every slot can be written: the segment covers count + 1 of them
		memset(collector->cpus.cpu, 0, sizeof(TVK_SINGLE_CPU_STAT_DATA) * (size_t)(collector->cpus.count + 1));

		// the one segment this process made is marked for removal already, so
		// it goes with the last process attached to it, however that ends
		std::vector<int> ids = segments_created_by(getpid());
		struct shmid_ds ds;

		if (1 != ids.size() || 0 != shmctl(ids[0], IPC_STAT, &ds))
			return 16;

		if (0 == (ds.shm_perm.mode & SHM_DEST) ||
				sizeof(TVK_COLLECTOR_DATA) +
								sizeof(TVK_SINGLE_CPU_STAT_DATA) * (size_t)(collector->cpus.count + 1) !=
						ds.shm_segsz)
		{
			return 17;
		}

		free_collector_data();

		if (NULL != collector)
			return 14;

		free_collector_data();

		std::string msg;

		if (-1.0 != util(CPU_NUM_ALL, CPU_STATE_USER, &msg) || "Collector is not started." != msg)
			return 15;

		return 0;
	});

	EXPECT_EQ(0, rc);
}

// A collector forked for three seconds: the figures it produces, its start
// line, and a clean end.
TEST_F(Collector, RealCollectorOnThisMachine)
{
	std::string log = dir + "/agent.log";
	std::string report = dir + "/report";
	pid_t main_pid = 0;

	int rc = run_child(
			[&]() -> int {
				char *error = NULL;
				pid_t pid;

				if (SUCCEED != tvk_locks_create(&error))
					return 10;

				if (SUCCEED != tarvik_open_log(LOGTYPE_FILE, LOGLEVEL_WARNING, log.c_str(), &error))
					return 11;

				if (SUCCEED != init_collector_data(&error))
					return 12;

				int semid = TVK_SEM_LIST_ID;

				// this process plays the agent's main process
				tvk_set_common_signal_handlers();

				tvk_thread_args_t *args = (tvk_thread_args_t *)tvk_malloc(NULL, sizeof(tvk_thread_args_t));

				args->server_num = 1;
				args->process_num = 1;
				args->process_type = PROCESS_TYPE_COLLECTOR;
				args->args = NULL;

				if (SUCCEED != tvk_thread_start(collector_thread, args, &pid))
					return 13;

				tvk_free(args);
				usleep(3300000);

				std::ofstream out(report);

				out.precision(17);

				out << "main " << getpid() << "\ncollector " << pid << "\nsem " << semid << "\n";

				tvk_vector_uint64_pair_t cpus;

				tvk_vector_uint64_pair_create(&cpus);
				get_cpus(&cpus);

				out << "slots " << cpus.values_num << "\nentries " << collector->cpus.cpu[0].h_count << "\n";

				for (int i = -1; i < cpus.values_num; i++)
				{
					int cpu_num = -1 == i ? CPU_NUM_ALL : (int)cpus.values[i].first;
					std::string msg;

					out << "cpu " << cpu_num << " " << (-1 == i ? 0 : cpus.values[i].second);

					for (int state : {CPU_STATE_USER, CPU_STATE_SYSTEM, CPU_STATE_IDLE, CPU_STATE_IOWAIT})
						out << " " << util(cpu_num, state, &msg);

					out << "\n";
				}

				tvk_vector_uint64_pair_destroy(&cpus);

				tvk_uint64_t freemem = 0;

				out << "freemem "
					<< (SUCCEED == tvk_kstat_get_freemem(&freemem, &error) ? (long long)freemem : -1LL) << "\n";

				// told to stop it only marks itself terminated; the main process ends it
				kill(pid, SIGUSR2);
				usleep(300000);
				out << "after_usr2 " << (0 == waitpid(pid, NULL, WNOHANG) ? "running" : "gone") << "\n";
				kill(pid, SIGHUP);

				int status;

				waitpid(pid, &status, 0);
				out << "status " << (WIFEXITED(status) ? WEXITSTATUS(status) : -1) << "\n";
				out.close();

				free_collector_data();
				tarvik_close_log();

				return 0;
			},
			30000);

	ASSERT_EQ(0, rc);

	std::ifstream in(report);
	std::string key;
	std::map<std::string, long long> scalars;
	std::map<int, std::vector<double>> cpu;
	std::map<int, int> status;

	while (in >> key)
	{
		if ("cpu" == key)
		{
			int num, st;
			double u, s, i, w;

			in >> num >> st >> u >> s >> i >> w;
			cpu[num] = {u, s, i, w};
			status[num] = st;
		}
		else if ("after_usr2" == key)
		{
			std::string v;

			in >> v;
			scalars[key] = "running" == v ? 1 : 0;
		}
		else
			in >> scalars[key];
	}

	main_pid = (pid_t)scalars["main"];

	EXPECT_EQ(sysconf(_SC_NPROCESSORS_CONF), scalars["slots"]);
	EXPECT_LE(3, scalars["entries"]) << "about one pass a second";
	EXPECT_GE(5, scalars["entries"]);

	long online = 0;

	for (const auto &c : cpu)
	{
		SCOPED_TRACE(c.first);

		double sum = 0;

		for (double v : c.second)
		{
			EXPECT_LE(0.0, v);
			EXPECT_GE(100.0, v);
			sum += v;
		}

		// the four states are all this platform counts
		EXPECT_NEAR(100.0, sum, 1e-6);

		if (CPU_NUM_ALL != c.first)
		{
			EXPECT_EQ(0, status[c.first]) << "a CPU with figures is online";
			online++;
		}
	}

	EXPECT_EQ(sysconf(_SC_NPROCESSORS_ONLN), online);

	tvk_uint64_t total = meminfo_kib("MemTotal") * 1024;

	EXPECT_LT(0, scalars["freemem"]);
	EXPECT_GE((long long)total, scalars["freemem"]);

	EXPECT_EQ(1, scalars["after_usr2"]);
	EXPECT_EQ(EXIT_FAILURE, scalars["status"]) << "SIGHUP ends a worker";

	std::ifstream lf(log);
	std::stringstream lines;

	lines << lf.rdbuf();
	EXPECT_NE(std::string::npos, lines.str().find("agent #1 started [collector]")) << lines.str();

	EXPECT_EQ(0, ipcs_segments_of(main_pid));
	EXPECT_EQ(0, ipcs_segments_of((pid_t)scalars["collector"]));
	EXPECT_FALSE(ipcs_lists_semaphore_set((int)scalars["sem"]));
}

} // namespace
