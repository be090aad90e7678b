// The collector process and its shared data.
#include "common.h"
#include "stats.h"
#include "cpustat.h"
#include "diskdevices.h"
#include "log.h"
#include "mutexs.h"
#include "procstat.h"
#include "setproctitle.h"
#include "sighandler.h"
#include "threads.h"
#include "tvkipc.h"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

// Sets up the memory that the agent's processes share and runs the loop that fills it.
// init_collector_data must run before the workers are forked, so that they inherit the mapping and
// this pointer. collector_thread then refreshes CPU, disk, process and kernel statistics about
// once a second, and free_collector_data takes the shared parts down at the stop.
TVK_COLLECTOR_DATA *collector = NULL;

static int shm_id = -1;

tvk_mutex_t diskstats_lock = TVK_MUTEX_NULL;

// Counts configured CPUs, including those now offline, because the shared array is sized once.
static int tvk_get_cpu_num(void)
{
	long ncpu;

	if (0 >= (ncpu = sysconf(_SC_NPROCESSORS_CONF)))
	{
		tarvik_log(LOGLEVEL_WARNING, "cannot determine number of CPUs, assuming 1");
		return 1;
	}

	return (int)ncpu;
}

int init_collector_data(char **error)
{
	int cpu_count, ret = FAIL;
	size_t sz;
	void *addr;

	tarvik_log(LOGLEVEL_DEBUG, "In %s()", __func__);

	cpu_count = tvk_get_cpu_num();
	// The CPU array follows the main structure in the same segment and has one entry more than the
	// count: 4 CPUs get 5.
	sz = sizeof(TVK_COLLECTOR_DATA) + sizeof(TVK_SINGLE_CPU_STAT_DATA) * (size_t)(cpu_count + 1);

	if (-1 == (shm_id = tvk_shm_create(sz)))
	{
		*error = tvk_strdup(*error, "cannot allocate shared memory for collector");
		goto out;
	}

	// shmat reports failure as -1, not as NULL.
	if ((void *)-1 == (addr = shmat(shm_id, NULL, 0)))
	{
		*error = tvk_dsprintf(*error, "cannot attach shared memory for collector: %s", tvk_strerror(errno));

		// nothing else would ever remove a segment no one could attach
		shmctl(shm_id, IPC_RMID, NULL);
		shm_id = -1;
		goto out;
	}

	collector = static_cast<TVK_COLLECTOR_DATA *>(addr);

	// the segment stays usable by this process and every child forked later;
	// the system frees it once the last of them is gone, however they end
	if (SUCCEED != tvk_shm_destroy(shm_id))
	{
		*error = tvk_strdup(*error, "cannot mark the new shared memory for destruction.");
		goto out;
	}

	// An absolute address can be kept in shared memory here because forked children inherit the
	// mapping at the same place.
	collector->cpus.cpu =
			reinterpret_cast<TVK_SINGLE_CPU_STAT_DATA *>(static_cast<char *>(addr) + sizeof(TVK_COLLECTOR_DATA));
	// -1 stands for no disk segment, and the collector's loop skips the disks while it lasts.
	collector->diskstat_shmid = -1;
	collector->cpus.count = cpu_count;

	// ends the process when it cannot
	tvk_procstat_init();

	if (SUCCEED != tvk_mutex_create(&diskstats_lock, TVK_MUTEX_DISKSTATS, error))
		goto out;

	ret = tvk_kstat_init(&collector->kstat, error);
out:
	tarvik_log(LOGLEVEL_DEBUG, "End of %s()", __func__);

	return ret;
}

// Does nothing if the start failed before the shared data was attached, or on a second call.
void free_collector_data(void)
{
	if (NULL == collector)
		return;

	tvk_procstat_destroy();

	if (-1 != collector->diskstat_shmid)
	{
		// A failure is only logged, so that the rest is still released.
		if (-1 == shmctl(collector->diskstat_shmid, IPC_RMID, NULL))
		{
			tarvik_log(LOGLEVEL_WARNING, "cannot remove shared memory for disk statistics collector: %s",
					tvk_strerror(errno));
		}

		collector->diskstat_shmid = -1;

		if (NULL != diskdevices)
			shmdt(diskdevices);

		diskdevices = NULL;
		my_diskstat_shmid = -1;
	}

	tvk_mutex_destroy(&diskstats_lock);
	tvk_kstat_destroy();

	collector = NULL;
}

void tvk_worker_started(const void *args)
{
	const tvk_thread_args_t *thread_args = static_cast<const tvk_thread_args_t *>(args);

	// the main process forks its workers with the termination signals blocked
	tvk_unblock_signals();

	process_type = thread_args->process_type;
	server_num = thread_args->server_num;
	process_num = thread_args->process_num;

	tarvik_log(LOGLEVEL_INFO, "%s #%d started [%s #%d]", get_program_type_string(program_type), server_num,
			get_process_type_string(process_type), process_num);
}

unsigned int collector_thread(void *args)
{
	tvk_thread_args_t *thread_args = static_cast<tvk_thread_args_t *>(args);

	// the main process forks its workers with the termination signals blocked
	tvk_unblock_signals();

	if (NULL == thread_args)
	{
		tvk_error("%s:%d: %s: Assertion `args' failed.", __FILE__, __LINE__, __func__);
		abort();
	}

	process_type = thread_args->process_type;
	server_num = thread_args->server_num;
	process_num = thread_args->process_num;

	tarvik_log(LOGLEVEL_INFO, "agent #%d started [collector]", server_num);

	// Frees the child's own copy; the parent frees its own after the fork.
	tvk_free(thread_args);

	if (SUCCEED != init_cpu_collector(&collector->cpus))
		free_cpu_collector(&collector->cpus);

	// The pause comes on top of the work, so passes are a little over a second apart.
	while (0 == sig_exiting)
	{
		tvk_update_env(tvk_time());

		tvk_setproctitle("collector [processing data]");

		if (NULL != collector)
			collect_cpustat(&collector->cpus);

		// Tested in every round, as the disk segment may appear after the loop has started.
		if (NULL != collector && -1 != collector->diskstat_shmid)
			collect_stats_diskdevices();

		tvk_procstat_collect();

		tvk_kstat_collect(&collector->kstat);

		tvk_setproctitle("collector [idle 1 sec]");
		sleep(1);
	}

	tvk_setproctitle("%s #%d [terminated]", get_process_type_string(process_type), process_num);

	// The function does not return after a stop request; the process sleeps until a signal ends
	// it.
	for (;;)
		sleep(60);
}
