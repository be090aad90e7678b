// CPU time and free-memory statistics: the collector's samplers of the kernel
// statistics and the readers item handlers call from any process.
#include "common.h"
#include "cfg.h"
#include "cpustat.h"
#include "log.h"
#include "mutexs.h"
#include "stats.h"
#include "tvkcompat.h"

#include <unistd.h>

// A read that keeps failing while the chain refreshes fine would loop for
// ever; after this many refreshes the sample counts as failed.
#define MAX_KSTAT_REFRESHES 3

// CPU sampler state, valid in the collector process only
namespace cpu_sampler
{
static lx_kstat_ctl_t *kc = NULL;
static lx_kid_t kc_id = 0;
static lx_kstat_t **ksp = NULL; // entry i serves slot i + 1
static tvk_mutex_t cpustats_lock = TVK_MUTEX_NULL;
static int cpu_over_count_prev = 0;
// the last binding failed and left every slot without its record
static int refresh_failed = 0;
} // namespace cpu_sampler

// free-memory sampler state: opened in the main process, inherited
namespace freemem_sampler
{
static lx_kstat_ctl_t *kc = NULL;
static lx_kid_t kc_id = 0;
static lx_kstat_t *kc_vminfo = NULL;
static tvk_mutex_t kstat_lock = TVK_MUTEX_NULL;
} // namespace freemem_sampler

static int ring_latest(const TVK_SINGLE_CPU_STAT_DATA *cpu)
{
	int index = cpu->h_first + cpu->h_count - 1;

	return MAX_COLLECTOR_HISTORY <= index ? index - MAX_COLLECTOR_HISTORY : index;
}

// ring index of the newest taken entry, -1 when there is none
static int ring_last_taken(const TVK_SINGLE_CPU_STAT_DATA *cpu)
{
	int index = ring_latest(cpu);

	for (int n = 0; n < cpu->h_count; n++)
	{
		if (SYSINFO_SUCCEED == cpu->h_status[index])
			return index;

		if (0 > --index)
			index = MAX_COLLECTOR_HISTORY - 1;
	}

	return -1;
}

static int refresh_kstat(TVK_CPUS_STAT_DATA *pcpus)
{
	using namespace cpu_sampler;

	int cpu_over_count = 0;
	lx_kid_t id;

	tarvik_log(LOGLEVEL_DEBUG, "In %s()", __func__);

	memset(ksp, 0, sizeof(lx_kstat_t *) * (size_t)pcpus->count);

	if (-1 == (id = lx_kstat_chain_update(kc)))
	{
		tarvik_log(LOGLEVEL_ERROR, "%s: kstat_chain_update() failed", __func__);
		refresh_failed = 1;
		return FAIL;
	}

	refresh_failed = 0;

	if (0 != id)
		kc_id = id;

	for (lx_kstat_t *k = kc->kc_chain; NULL != k; k = k->ks_next)
	{
		int slot = 0;

		if (0 != strcmp(k->ks_module, "cpu_stat"))
			continue;

		// a CPU keeps the slot it was first bound to for the life of the segment
		for (int idx = 1; idx <= pcpus->count; idx++)
		{
			if (pcpus->cpu[idx].cpu_num == k->ks_instance)
			{
				slot = idx;
				break;
			}
		}

		for (int idx = 1; 0 == slot && idx <= pcpus->count; idx++)
		{
			if (CPU_NUM_UNBOUND == pcpus->cpu[idx].cpu_num)
			{
				pcpus->cpu[idx].cpu_num = k->ks_instance;
				slot = idx;
			}
		}

		if (0 == slot)
			cpu_over_count++;
		else
			ksp[slot - 1] = k;
	}

	if (0 < cpu_over_count && cpu_over_count_prev < cpu_over_count)
	{
		tarvik_log(LOGLEVEL_WARNING,
				"%d new processor(s) added. Restart Tarvik agentd to enable collecting new data.",
				cpu_over_count - cpu_over_count_prev);
		cpu_over_count_prev = cpu_over_count;
	}

	tarvik_log(LOGLEVEL_DEBUG, "End of %s()", __func__);

	return SUCCEED;
}

int init_cpu_collector(TVK_CPUS_STAT_DATA *pcpus)
{
	using namespace cpu_sampler;

	char *error = NULL;

	if (SUCCEED != tvk_mutex_create(&cpustats_lock, TVK_MUTEX_CPUSTATS, &error))
	{
		tvk_error("unable to create mutex for cpu collector: %s", TVK_NULL2EMPTY_STR(error));
		tvk_free(error);
		exit(EXIT_FAILURE);
	}

	pcpus->cpu[0].cpu_num = CPU_NUM_ALL;

	for (int idx = 1; idx <= pcpus->count; idx++)
		pcpus->cpu[idx].cpu_num = CPU_NUM_UNBOUND;

	if (NULL == (kc = lx_kstat_open()))
	{
		tvk_error("kstat_open() failed");
		exit(EXIT_FAILURE);
	}

	kc_id = kc->kc_chain_id;

	if (NULL == ksp)
		ksp = (lx_kstat_t **)tvk_calloc(ksp, (size_t)pcpus->count, sizeof(lx_kstat_t *));

	if (SUCCEED != refresh_kstat(pcpus))
	{
		tvk_error("kstat_chain_update() failed");
		exit(EXIT_FAILURE);
	}

	tarvik_log(LOGLEVEL_DEBUG, "End of %s():%s", __func__, tvk_result_string(SUCCEED));

	return SUCCEED;
}

void free_cpu_collector(TVK_CPUS_STAT_DATA *pcpus)
{
	using namespace cpu_sampler;

	(void)pcpus;

	tvk_mutex_destroy(&cpustats_lock);

	if (NULL != kc)
	{
		lx_kstat_close(kc);
		kc = NULL;
	}

	tvk_free(ksp);
}

// Appends one ring entry: the counters of a taken sample, or (counter null)
// a failed one, which leaves the counters at its index as they were.
static void update_cpu_counters(TVK_SINGLE_CPU_STAT_DATA *cpu, const tvk_uint64_t *counter)
{
	int index;

	tvk_mutex_lock(cpu_sampler::cpustats_lock);

	if (MAX_COLLECTOR_HISTORY <= (index = cpu->h_first + cpu->h_count))
		index -= MAX_COLLECTOR_HISTORY;

	if (MAX_COLLECTOR_HISTORY > cpu->h_count)
		cpu->h_count++;
	else if (MAX_COLLECTOR_HISTORY == ++cpu->h_first)
		cpu->h_first = 0;

	if (NULL != counter)
	{
		for (int i = 0; i < TVK_CPU_STATE_COUNT; i++)
			cpu->h_counter[i][index] = counter[i];

		cpu->h_status[index] = SYSINFO_SUCCEED;
	}
	else
		cpu->h_status[index] = SYSINFO_FAIL;

	tvk_mutex_unlock(cpu_sampler::cpustats_lock);
}

// Reads the CPU bound to the slot; FAIL when it has no record or the read
// keeps failing.
static int read_cpu_slot(TVK_CPUS_STAT_DATA *pcpus, int idx, lx_cpu_stat_t *cpu_stat)
{
	using namespace cpu_sampler;

	for (int refreshes = 0;; refreshes++)
	{
		lx_kid_t id;

		if (NULL == ksp[idx - 1])
			return FAIL;

		if (-1 != (id = lx_kstat_read(kc, ksp[idx - 1], cpu_stat)) && kc_id == id)
			return SUCCEED;

		// the chain changed under us: bind again and retry with the new binding
		if (MAX_KSTAT_REFRESHES <= refreshes || SUCCEED != refresh_kstat(pcpus))
			return FAIL;
	}
}

void collect_cpustat(TVK_CPUS_STAT_DATA *pcpus)
{
	using namespace cpu_sampler;

	tvk_uint64_t read_sum[TVK_CPU_STATE_COUNT] = {0}, delta_sum[TVK_CPU_STATE_COUNT] = {0};
	int cpus_read = 0;

	tarvik_log(LOGLEVEL_DEBUG, "In %s()", "update_cpustats");

	if (NULL == kc)
	{
		for (int idx = 0; idx <= pcpus->count; idx++)
			update_cpu_counters(&pcpus->cpu[idx], NULL);

		goto out;
	}

	// with every record unbound no read would fail and call for a new binding
	if (0 != refresh_failed)
		refresh_kstat(pcpus);

	for (int idx = 1; idx <= pcpus->count; idx++)
	{
		TVK_SINGLE_CPU_STAT_DATA *cpu = &pcpus->cpu[idx];
		tvk_uint64_t counter[TVK_CPU_STATE_COUNT] = {0};
		lx_cpu_stat_t cpu_stat;

		if (SUCCEED != read_cpu_slot(pcpus, idx, &cpu_stat))
		{
			update_cpu_counters(cpu, NULL);
			continue;
		}

		counter[CPU_STATE_USER] = cpu_stat.cpu_sysinfo.cpu[LX_CPU_USER];
		counter[CPU_STATE_SYSTEM] = cpu_stat.cpu_sysinfo.cpu[LX_CPU_KERNEL];
		counter[CPU_STATE_IDLE] = cpu_stat.cpu_sysinfo.cpu[LX_CPU_IDLE];
		counter[CPU_STATE_IOWAIT] = cpu_stat.cpu_sysinfo.cpu[LX_CPU_WAIT];

		int prev = ring_last_taken(cpu);

		if (-1 != prev)
		{
			// a counter that steps back (iowait does on some kernels) holds its
			// last value, so the history never runs backwards
			for (int i = 0; i < TVK_CPU_STATE_COUNT; i++)
			{
				if (counter[i] < cpu->h_counter[i][prev])
					counter[i] = cpu->h_counter[i][prev];
			}

			// only a CPU read in the previous pass as well adds to the total's
			// progress; its ticks before a gap are not known
			if (prev == ring_latest(cpu))
			{
				for (int i = 0; i < TVK_CPU_STATE_COUNT; i++)
					delta_sum[i] += counter[i] - cpu->h_counter[i][prev];
			}
		}

		for (int i = 0; i < TVK_CPU_STATE_COUNT; i++)
			read_sum[i] += counter[i];

		cpus_read++;
		update_cpu_counters(cpu, counter);
	}

	if (0 == cpus_read)
	{
		update_cpu_counters(&pcpus->cpu[0], NULL);
	}
	else
	{
		// The total continues from its last value by the progress of the CPUs
		// read in both passes: a CPU that fails or goes offline must not make
		// it drop.  Only the first total is the plain sum.
		TVK_SINGLE_CPU_STAT_DATA *all = &pcpus->cpu[0];
		int prev = ring_last_taken(all);

		if (-1 != prev)
		{
			for (int i = 0; i < TVK_CPU_STATE_COUNT; i++)
				read_sum[i] = all->h_counter[i][prev] + delta_sum[i];
		}

		update_cpu_counters(all, read_sum);
	}
out:
	tarvik_log(LOGLEVEL_DEBUG, "End of %s()", "update_cpustats");
}

int get_cpustat(AGENT_RESULT *result, int cpu_num, int state, int mode)
{
	static const int windows[] = {60, 300, 900};
	TVK_SINGLE_CPU_STAT_DATA *cpu = NULL;
	tvk_uint64_t total = 0, part = 0;
	int latest;

	if (TVK_CPU_STATE_COUNT <= (unsigned int)state || 0 > mode || (int)ARRSIZE(windows) <= mode)
		return SYSINFO_FAIL;

	if (NULL == collector)
	{
		SET_MSG_RESULT(result, tvk_strdup(NULL, "Collector is not started."));
		return SYSINFO_FAIL;
	}

	// The collector binds the CPUs to their slots and samples them a moment
	// after its start, slot 0 last in every pass: until slot 0 holds an entry
	// there is nothing to find, and the request waits for it.
	if (0 == collector->cpus.cpu[0].h_count)
	{
		tvk_timespec_t deadline;

		tvk_collector_wait_start(&deadline);

		while (0 == __atomic_load_n(&collector->cpus.cpu[0].h_count, __ATOMIC_ACQUIRE))
		{
			if (SUCCEED != tvk_collector_wait(&deadline))
			{
				SET_MSG_RESULT(result, tvk_strdup(NULL, TVK_COLLECTOR_TIMEOUT_MSG));
				return SYSINFO_FAIL;
			}
		}
	}

	for (int idx = 0; idx <= collector->cpus.count; idx++)
	{
		if (collector->cpus.cpu[idx].cpu_num == cpu_num)
		{
			cpu = &collector->cpus.cpu[idx];
			break;
		}
	}

	if (NULL == cpu)
	{
		SET_MSG_RESULT(result, tvk_strdup(NULL, "Cannot obtain CPU information."));
		return SYSINFO_FAIL;
	}

	// every slot takes an entry in each pass before slot 0 does, so this
	// only guards the ring arithmetic below
	if (0 == cpu->h_count)
	{
		SET_MSG_RESULT(result, tvk_strdup(NULL, "Cannot obtain CPU information."));
		return SYSINFO_FAIL;
	}

	// the collector creates its handle of this lock only in its own process
	tvk_mutex_lock(TVK_MUTEX_CPUSTATS);

	latest = ring_latest(cpu);

	if (SYSINFO_FAIL == cpu->h_status[latest])
	{
		tvk_mutex_unlock(TVK_MUTEX_CPUSTATS);
		SET_MSG_RESULT(result, tvk_strdup(NULL, "Cannot obtain CPU information."));
		return SYSINFO_FAIL;
	}

	if (1 == cpu->h_count)
	{
		for (int i = 0; i < TVK_CPU_STATE_COUNT; i++)
			total += cpu->h_counter[i][latest];

		part = cpu->h_counter[state][latest];
	}
	else
	{
		int base = latest - TVK_MIN(cpu->h_count - 1, windows[mode]);

		if (0 > base)
			base += MAX_COLLECTOR_HISTORY;

		while (SYSINFO_SUCCEED != cpu->h_status[base])
		{
			if (MAX_COLLECTOR_HISTORY == ++base)
				base = 0;
		}

		for (int i = 0; i < TVK_CPU_STATE_COUNT; i++)
		{
			if (cpu->h_counter[i][latest] > cpu->h_counter[i][base])
			{
				tvk_uint64_t diff = cpu->h_counter[i][latest] - cpu->h_counter[i][base];

				total += diff;

				if (i == state)
					part = diff;
			}
		}
	}

	tvk_mutex_unlock(TVK_MUTEX_CPUSTATS);

	SET_DBL_RESULT(result, 0 == total ? 0.0 : 100.0 * (double)part / (double)total);

	return SYSINFO_SUCCEED;
}

void tvk_collector_wait_start(tvk_timespec_t *deadline)
{
	tvk_timespec(deadline);
	deadline->sec += CONFIG_TIMEOUT;
}

int tvk_collector_wait(const tvk_timespec_t *deadline)
{
	tvk_timespec_t now;

	tvk_timespec(&now);

	if (now.sec > deadline->sec || (now.sec == deadline->sec && now.ns > deadline->ns))
		return FAIL;

	sleep(1);

	return SUCCEED;
}

int get_cpus(tvk_vector_uint64_pair_t *vector)
{
	if (NULL == collector)
		return FAIL;

	tvk_mutex_lock(TVK_MUTEX_CPUSTATS);

	for (int idx = 1; idx <= collector->cpus.count; idx++)
	{
		const TVK_SINGLE_CPU_STAT_DATA *cpu = &collector->cpus.cpu[idx];
		tvk_uint64_pair_t pair;

		pair.first = (tvk_uint64_t)(tvk_int64_t)cpu->cpu_num;
		pair.second = 0 == cpu->h_count ? CPU_STATUS_UNKNOWN : cpu->h_status[ring_latest(cpu)];

		tvk_vector_uint64_pair_append(vector, pair);
	}

	tvk_mutex_unlock(TVK_MUTEX_CPUSTATS);

	return SUCCEED;
}

// ---- free memory ----

static int tvk_kstat_refresh(char **error)
{
	using namespace freemem_sampler;

	lx_kid_t id;

	if (-1 == (id = lx_kstat_chain_update(kc)))
	{
		*error = tvk_dsprintf(*error, "failed to update kstat chain: %s", tvk_strerror(errno));
		return FAIL;
	}

	if (0 != id)
		kc_id = id;

	if (NULL == (kc_vminfo = lx_kstat_lookup(kc, "unix", -1, "vminfo")))
	{
		*error = tvk_dsprintf(*error, "failed to find vminfo data: %s", tvk_strerror(errno));
		return FAIL;
	}

	return SUCCEED;
}

int tvk_kstat_init(tvk_kstat_t *kstat, char **error)
{
	using namespace freemem_sampler;

	char *errmsg = NULL;
	int ret = FAIL;

	if (NULL == (kc = lx_kstat_open()))
	{
		*error = tvk_dsprintf(*error, "failed to open kstat: %s", tvk_strerror(errno));
		return FAIL;
	}

	kc_id = kc->kc_chain_id;

	if (SUCCEED != tvk_kstat_refresh(error))
		goto out;

	if (SUCCEED != tvk_mutex_create(&kstat_lock, TVK_MUTEX_KSTAT, &errmsg))
	{
		*error = tvk_dsprintf(*error, "failed to create kstat collector mutex : %s", TVK_NULL2EMPTY_STR(errmsg));
		tvk_free(errmsg);
		goto out;
	}

	memset(kstat->vminfo, 0, sizeof(kstat->vminfo));
	kstat->vminfo_index = 0;

	ret = SUCCEED;
out:
	if (SUCCEED != ret)
	{
		lx_kstat_close(kc);
		kc = NULL;
		kc_vminfo = NULL;
	}

	return ret;
}

void tvk_kstat_destroy(void)
{
	using namespace freemem_sampler;

	if (NULL == kc)
		return;

	lx_kstat_close(kc);
	kc = NULL;
	kc_vminfo = NULL;
	tvk_mutex_destroy(&kstat_lock);
}

void tvk_kstat_collect(tvk_kstat_t *kstat)
{
	using namespace freemem_sampler;

	lx_vminfo_t vminfo;
	lx_kid_t id;

	if (NULL == kc)
		return;

	for (int refreshes = 0;; refreshes++)
	{
		char *error = NULL;

		if (NULL != kc_vminfo && -1 != (id = lx_kstat_read(kc, kc_vminfo, &vminfo)) && kc_id == id)
			break;

		if (MAX_KSTAT_REFRESHES <= refreshes)
		{
			tarvik_log(LOGLEVEL_WARNING, "cannot collect kstat data: %s", tvk_strerror(errno));
			return;
		}

		if (SUCCEED != tvk_kstat_refresh(&error))
		{
			tarvik_log(LOGLEVEL_WARNING, "cannot collect kstat data: %s", error);
			tvk_free(error);
			return;
		}
	}

	tvk_mutex_lock(kstat_lock);

	kstat->vminfo_index ^= 1;
	kstat->vminfo[kstat->vminfo_index].freemem = vminfo.freemem;
	kstat->vminfo[kstat->vminfo_index].updates = vminfo.updates;

	tvk_mutex_unlock(kstat_lock);
}

int tvk_kstat_get_freemem(tvk_uint64_t *value, char **error)
{
	using namespace freemem_sampler;

	int ret = FAIL;

	tvk_mutex_lock(kstat_lock);

	if (NULL == collector)
	{
		*error = tvk_strdup(*error, "Collector is not started.");
		goto out;
	}
	else
	{
		const tvk_kstat_vminfo_t *current = &collector->kstat.vminfo[collector->kstat.vminfo_index];
		const tvk_kstat_vminfo_t *previous = &collector->kstat.vminfo[collector->kstat.vminfo_index ^ 1];

		// fewer than two advancing snapshots so far
		if (0 == previous->updates || previous->updates >= current->updates)
			goto out;

		*value = (current->freemem - previous->freemem) / (current->updates - previous->updates) *
				(tvk_uint64_t)sysconf(_SC_PAGESIZE);
		ret = SUCCEED;
	}
out:
	tvk_mutex_unlock(kstat_lock);

	return ret;
}
