// Per-process CPU statistics: the queries of proc.cpu.util and their
// histories in a resizable shared segment, the collector's pass that fills
// them, and the reader that turns two entries into a percentage.
#include "common.h"
#include "procstat.h"
#include "log.h"
#include "stats.h"
#include "tvkipc.h"

#include <sys/shm.h>
#include <time.h>
#include <unistd.h>

// Measures the CPU use of sets of processes, each picked by a query of name, user, command line
// and flags. A reader's first request adds the query to the shared segment. Each later collector
// pass matches processes to it, compares their tick counters with the previous pass and appends a
// running total to the query's ring; readers subtract two entries to get a percentage. The list
// and histories change only under the segment's lock. Links are offsets, as mappings may differ
// between processes, and resizing rebuilds the contents, so pointers must be taken again after a
// reattach.
#define PROCSTAT_ALIGNMENT 8

// the collector's working copy of one query during a pass
typedef struct
{
	const char *procname; // point into the collector's mapping of the segment
	const char *username;
	const char *cmdline;
	tvk_uint64_t flags;
	int error;
	tvk_uint64_t utime; // ticks gained in this pass
	tvk_uint64_t stime;
	// Owned by the working copy, unlike the strings above.
	tvk_vector_uint64_t pids;
} tvk_procstat_query_data_t;

// this process's attachment of the segment
static tvk_dshm_ref_t procstat_ref = {-1, NULL};

// the collector's samples of the previous pass, sorted by pid
static tvk_procstat_util_t *procstat_snapshot = NULL;
// 0, with a NULL array, after a pass that sampled nothing.
static int procstat_snapshot_num = 0;

// Number of the current pass. It starts at 1, so the zeroed runid of a new query is no stamp.
static int runid = 1;
static int collector_iteration = 0;

// Adds 7 and clears the low three bits: 13 becomes 16 and 16 stays 16. The mask needs an alignment
// that is a power of two.
static size_t procstat_align(size_t size)
{
	return (size + PROCSTAT_ALIGNMENT - 1) & ~(size_t)(PROCSTAT_ALIGNMENT - 1);
}

static tvk_procstat_header_t *procstat_header(void *base)
{
	return static_cast<tvk_procstat_header_t *>(base);
}

// The header sits at offset 0, so no query can, and 0 is free to mean the end of the list.
static tvk_procstat_query_t *procstat_query(void *base, int offset)
{
	return 0 == offset ? NULL : reinterpret_cast<tvk_procstat_query_t *>(static_cast<char *>(base) + offset);
}

static const char *procstat_string(const void *base, size_t offset)
{
	return 0 == offset ? NULL : static_cast<const char *>(base) + offset;
}

// Must equal what procstat_strdup takes from the segment: "sshd" needs 5 bytes and takes 8, NULL
// takes none.
static size_t procstat_strsize(const char *str)
{
	return NULL == str ? 0 : procstat_align(strlen(str) + 1);
}

// Needs an attached base and a size already rounded up; procstat_alloc rounds before its own check
// and could refuse what passed here unrounded.
static int procstat_dshm_has_enough_space(void *base, size_t size)
{
	const tvk_procstat_header_t *header = procstat_header(base);

	return (size_t)header->size_allocated + size <= header->size ? SUCCEED : FAIL;
}

// the header and every listed query with its strings
static size_t procstat_dshm_used_size(void *base)
{
	size_t size;

	if (NULL == base)
		return 0;

	size = procstat_align(sizeof(tvk_procstat_header_t));

	// Only linked queries count, so the sum is what procstat_copy_data will allocate once dropped
	// ones are left behind.
	for (const tvk_procstat_query_t *query = procstat_query(base, procstat_header(base)->queries); NULL != query;
			query = procstat_query(base, query->next))
	{
		size += procstat_align(sizeof(tvk_procstat_query_t)) +
				procstat_strsize(procstat_string(base, query->procname)) +
				procstat_strsize(procstat_string(base, query->username)) +
				procstat_strsize(procstat_string(base, query->cmdline));
	}

	return size;
}

// Hands out space by moving size_allocated forward. Nothing can be given back; a rebuild of the
// segment is what recovers dead space.
static int procstat_alloc(void *base, size_t size)
{
	tvk_procstat_header_t *header = procstat_header(base);
	int offset;

	size = procstat_align(size);

	// every caller made room first
	if (SUCCEED != procstat_dshm_has_enough_space(base, size))
	{
		THIS_SHOULD_NEVER_HAPPEN;
		exit(EXIT_FAILURE);
	}

	offset = header->size_allocated;
	header->size_allocated += (int)size;

	return offset;
}

static size_t procstat_strdup(void *base, const char *str)
{
	size_t offset;

	if (NULL == str)
		return 0;

	offset = (size_t)procstat_alloc(base, strlen(str) + 1);
	memcpy(static_cast<char *>(base) + offset, str, strlen(str) + 1);

	return offset;
}

// Fills a resized segment by walking the list, which leaves dropped queries behind. Order,
// histories and runid stamps carry over; procstat_update_query_statistics depends on that when a
// shrink falls inside a pass.
void procstat_copy_data(void *dst, size_t size_dst, const void *src)
{
	tvk_procstat_header_t *header = procstat_header(dst);
	int *link = &header->queries;

	header->size = size_dst;
	header->size_allocated = (int)procstat_align(sizeof(tvk_procstat_header_t));
	header->queries = 0;

	if (NULL == src)
		return;

	void *src_base = const_cast<void *>(src);

	for (const tvk_procstat_query_t *query = procstat_query(src_base, procstat_header(src_base)->queries);
			NULL != query; query = procstat_query(src_base, query->next))
	{
		int offset = procstat_alloc(dst, sizeof(tvk_procstat_query_t));
		tvk_procstat_query_t *copy = procstat_query(dst, offset);

		// This also brings offsets that hold only in the source segment, so each one is replaced
		// below.
		memcpy(copy, query, sizeof(tvk_procstat_query_t));
		copy->procname = procstat_strdup(dst, procstat_string(src, query->procname));
		copy->username = procstat_strdup(dst, procstat_string(src, query->username));
		copy->cmdline = procstat_strdup(dst, procstat_string(src, query->cmdline));
		copy->next = 0;

		*link = offset;
		link = &copy->next;
	}
}

// Another process may have moved the segment: follow it.  The caller holds
// the lock.
static void procstat_reattach(void)
{
	char *errmsg = NULL;

	if (SUCCEED != tvk_dshm_validate_ref(&collector->procstat, &procstat_ref, &errmsg))
	{
		tarvik_log(LOGLEVEL_CRITICAL, "cannot validate process data collector reference: %s", errmsg);
		tvk_free(errmsg);
		exit(EXIT_FAILURE);
	}
}

// Needs the lock, and releases it before exiting so that other processes are not left waiting.
// procstat_ref stays as it was: to use the new contents, call procstat_reattach next.
static void procstat_realloc(size_t size)
{
	char *errmsg = NULL;

	if (SUCCEED != tvk_dshm_realloc(&collector->procstat, size, &errmsg))
	{
		tarvik_log(LOGLEVEL_CRITICAL, "cannot reallocate memory in process data collector: %s", errmsg);
		tvk_free(errmsg);
		tvk_dshm_unlock(&collector->procstat);
		exit(EXIT_FAILURE);
	}
}

static int procstat_running(void)
{
	return -1 != collector->procstat.shmid ? SUCCEED : FAIL;
}

// Tells whether this process has the shared collector data, not whether the collector process is
// alive.
int tvk_procstat_collector_started(void)
{
	return NULL != collector ? SUCCEED : FAIL;
}

// Needs the shared collector data attached. The size of 0 leaves the making of the segment to the
// first procstat_add.
void tvk_procstat_init(void)
{
	char *errmsg = NULL;

	if (SUCCEED != tvk_dshm_create(&collector->procstat, 0, TVK_MUTEX_PROCSTAT, procstat_copy_data, &errmsg))
	{
		tarvik_log(LOGLEVEL_CRITICAL, "cannot initialize process data collector: %s", errmsg);
		tvk_free(errmsg);
		exit(EXIT_FAILURE);
	}

	procstat_ref.shmid = -1;
	procstat_ref.addr = NULL;
}

void tvk_procstat_destroy(void)
{
	char *errmsg = NULL;

	if (SUCCEED != tvk_dshm_destroy(&collector->procstat, &errmsg))
	{
		tarvik_log(LOGLEVEL_CRITICAL, "cannot free resources allocated by process data collector: %s", errmsg);
		tvk_free(errmsg);
	}

	if (NULL != procstat_ref.addr)
		shmdt(procstat_ref.addr);

	procstat_ref.shmid = -1;
	procstat_ref.addr = NULL;

	tvk_free(procstat_snapshot);
	procstat_snapshot_num = 0;
}

// A missing filter equals only another missing one, so NULL and an empty string make different
// queries.
static int procstat_str_equal(const char *str, const char *arg)
{
	if (NULL == str || NULL == arg)
		return str == arg;

	return 0 == strcmp(str, arg);
}

// All four parts are the key: the same name with other flags is a separate query with its own
// history.
static tvk_procstat_query_t *procstat_get_query(
		void *base, const char *procname, const char *username, const char *cmdline, tvk_uint64_t flags)
{
	for (tvk_procstat_query_t *query = procstat_query(base, procstat_header(base)->queries); NULL != query;
			query = procstat_query(base, query->next))
	{
		if (procstat_str_equal(procstat_string(base, query->procname), procname) &&
				procstat_str_equal(procstat_string(base, query->username), username) &&
				procstat_str_equal(procstat_string(base, query->cmdline), cmdline) && flags == query->flags)
		{
			return query;
		}
	}

	return NULL;
}

static int procstat_queries_num(void *base)
{
	int num = 0;

	for (const tvk_procstat_query_t *query = procstat_query(base, procstat_header(base)->queries); NULL != query;
			query = procstat_query(base, query->next))
	{
		num++;
	}

	return num;
}

// Registers a query; the caller holds the lock.
static void procstat_add(const char *procname, const char *username, const char *cmdline, tvk_uint64_t flags)
{
	size_t needed = 0;

	if (0 == collector->procstat.size)
		needed += procstat_align(sizeof(tvk_procstat_header_t));

	needed += procstat_strsize(procname) + procstat_strsize(username) + procstat_strsize(cmdline) +
			procstat_align(sizeof(tvk_procstat_query_t));

	// The running test comes first because the space test reads the header. Growth asks for the
	// live contents plus the new query, so dropped queries are not carried along.
	if (SUCCEED != procstat_running() || SUCCEED != procstat_dshm_has_enough_space(procstat_ref.addr, needed))
	{
		procstat_realloc(needed + procstat_dshm_used_size(procstat_ref.addr));
		procstat_reattach();
	}

	// Taken after the possible growth, which can change the mapping's address.
	void *base = procstat_ref.addr;
	tvk_procstat_header_t *header = procstat_header(base);
	int offset = procstat_alloc(base, sizeof(tvk_procstat_query_t));
	tvk_procstat_query_t *query = procstat_query(base, offset);

	memset(query, 0, sizeof(tvk_procstat_query_t));
	query->procname = procstat_strdup(base, procname);
	query->username = procstat_strdup(base, username);
	query->cmdline = procstat_strdup(base, cmdline);
	query->flags = flags;
	query->last_accessed = (int)time(NULL);
	// Goes to the front, so a query registered during a pass leaves the order of the stamped ones
	// behind it intact.
	query->next = header->queries;
	header->queries = offset;
}

// Needs at least one entry. In a full ring with h_first 5 the sum is MAX_COLLECTOR_HISTORY + 4,
// which wraps to 4.
static int procstat_ring_latest(const tvk_procstat_query_t *query)
{
	int index = query->h_first + query->h_count - 1;

	return MAX_COLLECTOR_HISTORY <= index ? index - MAX_COLLECTOR_HISTORY : index;
}

// ticks x 10^12 / (elapsed ns x ticks per second), rounded half away from
// zero: the share of one CPU in tenths of a percent.  128 bits, as the
// product leaves 64 bits once a query gains some 18 million ticks in its
// window.
static double procstat_util_value(tvk_uint64_t ticks, tvk_int64_t elapsed_ns, long hz)
{
	unsigned __int128 numerator, denominator;

	// a clock set back makes a window of no length
	if (0 >= elapsed_ns || 0 >= hz)
		return 0.0;

	// 50 ticks in one second at 100 ticks per second give 5x10^13 / 10^11 = 500, returned as 50.0.
	// Processes on several CPUs can exceed 100.
	numerator = (unsigned __int128)ticks * 1000000000000ULL;
	denominator = (unsigned __int128)(tvk_uint64_t)elapsed_ns * (tvk_uint64_t)hz;

	// Adding half the denominator rounds the integer division: 2 ticks in 3 seconds at 100 per
	// second are 6.67 tenths, which become 7 and return 0.7.
	return (double)((numerator + denominator / 2) / denominator) / 10.0;
}

// Has three outcomes: SUCCEED with *value set, FAIL with *errmsg set, and FAIL with *errmsg
// untouched, which means that the history is still too short. An unknown query is registered on
// the way.
int tvk_procstat_get_util(const char *procname, const char *username, const char *cmdline, tvk_uint64_t flags,
		int period, int type, double *value, char **errmsg)
{
	tvk_procstat_query_t *query = NULL;
	int ret = FAIL;

	if (NULL == collector)
	{
		*errmsg = tvk_strdup(*errmsg, "Collector is not started.");
		return FAIL;
	}

	// Held until the out label, because query points straight into the segment.
	tvk_dshm_lock(&collector->procstat);

	procstat_reattach();

	if (SUCCEED == procstat_running())
		query = procstat_get_query(procstat_ref.addr, procname, username, cmdline, flags);

	if (NULL == query)
	{
		if (SUCCEED == procstat_running() && PROCSTAT_MAX_QUERIES <= procstat_queries_num(procstat_ref.addr))
		{
			*errmsg = tvk_strdup(*errmsg, "Maximum number of queries reached.");
			goto out;
		}

		// the caller waits for the collector to fill the new history
		procstat_add(procname, username, cmdline, flags);
		goto out;
	}

	// Refreshed even when no value can be given yet, so that a query still being asked for is not
	// dropped as inactive.
	query->last_accessed = (int)time(NULL);

	if (0 != query->error)
	{
		*errmsg = tvk_dsprintf(*errmsg, "Cannot read cpu utilization data: %s", tvk_strerror(-query->error));
		goto out;
	}

	if (2 > query->h_count)
		goto out;

	{
		int latest, start;
		tvk_uint64_t ticks = 0;
		const tvk_procstat_data_t *last, *first;

		// n entries span n - 1 intervals: with 3 entries, a period of 60 becomes 2. The period
		// counts passes; the real length comes from the timestamps.
		period = TVK_MIN(period, query->h_count - 1);
		latest = procstat_ring_latest(query);

		// Steps back across the start of the ring: latest 2 and period 5 give -3, which becomes
		// MAX_COLLECTOR_HISTORY - 3.
		if (0 > (start = latest - period))
			start += MAX_COLLECTOR_HISTORY;

		last = &query->h_data[latest];
		first = &query->h_data[start];

		// Entries hold running totals, so two of them give the ticks of the whole window.
		if (0 != (type & PROCSTAT_TYPE_USER))
			ticks += last->utime - first->utime;

		if (0 != (type & PROCSTAT_TYPE_SYSTEM))
			ticks += last->stime - first->stime;

		// The nanosecond part may be negative: from 10.9 s to 12.1 s is 2000000000 - 800000000 =
		// 1200000000.
		tvk_int64_t elapsed_ns = (tvk_int64_t)(last->timestamp.sec - first->timestamp.sec) * 1000000000 +
				(last->timestamp.ns - first->timestamp.ns);

		*value = procstat_util_value(ticks, elapsed_ns, sysconf(_SC_CLK_TCK));
	}

	ret = SUCCEED;
out:
	tvk_dshm_unlock(&collector->procstat);

	return ret;
}

// ---- the collector's pass ----

static void procstat_free_query_data(void *ptr)
{
	// The strings are not freed here, as they belong to the segment.
	tvk_procstat_query_data_t *qdata = static_cast<tvk_procstat_query_data_t *>(ptr);

	tvk_vector_uint64_destroy(&qdata->pids);
	tvk_free(qdata);
}

// Shrinks the segment to its live contents every so many passes.  It stays
// attached where it was until the pass stores its results: the working
// copies' strings point into that mapping.
static void procstat_try_compress(void *base)
{
	size_t size;

	if (0 != ++collector_iteration % PROCSTAT_COMPRESS_PERIOD)
		return;

	if ((size = procstat_dshm_used_size(base)) < collector->procstat.size)
		procstat_realloc(size);
}

// The working list of the pass: drops the queries nobody read for a day and
// stamps the others with the pass's runid.  The process information flags
// the filters need, 0 for no query.
static unsigned int procstat_build_local_query_vector(tvk_vector_ptr_t *queries)
{
	unsigned int flags = 0;

	tvk_dshm_lock(&collector->procstat);

	procstat_reattach();

	void *base = procstat_ref.addr;
	// Points at the link leading to the current query, so dropping the first or a later one is the
	// same assignment.
	int *link = &procstat_header(base)->queries;
	int now = (int)time(NULL);

	while (0 != *link)
	{
		tvk_procstat_query_t *query = procstat_query(base, *link);

		if (PROCSTAT_MAX_INACTIVITY_PERIOD < now - query->last_accessed)
		{
			// its space comes back at the next shrink or growth
			*link = query->next;
			continue;
		}

		// Must be zeroed: the ticks are summed up from 0.
		tvk_procstat_query_data_t *qdata =
				(tvk_procstat_query_data_t *)tvk_calloc(NULL, 1, sizeof(tvk_procstat_query_data_t));

		qdata->procname = procstat_string(base, query->procname);
		qdata->username = procstat_string(base, query->username);
		qdata->cmdline = procstat_string(base, query->cmdline);
		qdata->flags = query->flags;
		tvk_vector_uint64_create(&qdata->pids);
		tvk_vector_ptr_append(queries, qdata);

		flags |= PROC_INFO_FLAG_PID;

		if (NULL != qdata->procname)
			flags |= PROC_INFO_FLAG_NAME;

		if (NULL != qdata->username)
			flags |= PROC_INFO_FLAG_USER;

		if (NULL != qdata->cmdline)
			flags |= PROC_INFO_FLAG_CMDLINE;

		query->runid = runid;
		link = &query->next;
	}

	// Runs after the stamping, because the rebuilt segment takes its stamps from this one.
	procstat_try_compress(base);

	tvk_dshm_unlock(&collector->procstat);

	return flags;
}

// Has to agree with the numeric order in which tvk_procstat_collect sorts the pids, since the
// samples themselves are never sorted.
static int procstat_util_compare(const void *d1, const void *d2)
{
	const tvk_procstat_util_t *u1 = static_cast<const tvk_procstat_util_t *>(d1);
	const tvk_procstat_util_t *u2 = static_cast<const tvk_procstat_util_t *>(d2);

	return u1->pid < u2->pid ? -1 : (u1->pid > u2->pid ? 1 : 0);
}

static const tvk_procstat_util_t *procstat_find(const tvk_procstat_util_t *utils, int utils_num, pid_t pid)
{
	tvk_procstat_util_t key;

	if (0 == utils_num)
		return NULL;

	// The comparison reads nothing but the pid, so the rest of the key can stay unset.
	key.pid = pid;

	return static_cast<const tvk_procstat_util_t *>(
			bsearch(&key, utils, (size_t)utils_num, sizeof(tvk_procstat_util_t), procstat_util_compare));
}

// the ticks each query's processes used since the previous pass; a process
// counts from its second sample on
static void procstat_calculate_cpu_util_for_queries(
		tvk_vector_ptr_t *queries, const tvk_procstat_util_t *stats, int stats_num)
{
	for (int i = 0; i < queries->values_num; i++)
	{
		tvk_procstat_query_data_t *qdata = static_cast<tvk_procstat_query_data_t *>(queries->values[i]);

		// A process matched by several queries counts in full for each of them.
		for (int j = 0; j < qdata->pids.values_num; j++)
		{
			pid_t pid = (pid_t)qdata->pids.values[j];
			const tvk_procstat_util_t *now = procstat_find(stats, stats_num, pid), *prev;

			if (NULL == now || 0 != now->error)
				continue;

			prev = procstat_find(procstat_snapshot, procstat_snapshot_num, pid);

			// a pid that came back for a new process starts afresh
			if (NULL == prev || 0 != prev->error || prev->starttime != now->starttime)
				continue;

			// The counters are unsigned, so a lower reading would wrap to a huge gain; it is
			// skipped instead. From 120 to 150 adds 30.
			if (now->utime >= prev->utime)
				qdata->utime += now->utime - prev->utime;

			if (now->stime >= prev->stime)
				qdata->stime += now->stime - prev->stime;
		}
	}
}

static void procstat_update_query_statistics(const tvk_vector_ptr_t *queries, const tvk_timespec_t *timestamp)
{
	int i = 0;

	tvk_dshm_lock(&collector->procstat);

	// Follows a shrink made earlier in this pass. The working copies' strings may be stale from
	// here on, so only their numbers are used.
	procstat_reattach();

	void *base = procstat_ref.addr;

	// the stamped queries are the working copies, in order; those registered
	// meanwhile sit before them with another runid
	for (tvk_procstat_query_t *query = procstat_query(base, procstat_header(base)->queries); NULL != query;
			query = procstat_query(base, query->next))
	{
		if (runid != query->runid)
			continue;

		if (i == queries->values_num)
		{
			THIS_SHOULD_NEVER_HAPPEN;
			break;
		}

		const tvk_procstat_query_data_t *qdata =
				static_cast<const tvk_procstat_query_data_t *>(queries->values[i++]);

		if (0 != (query->error = qdata->error))
			continue;

		tvk_uint64_t utime = qdata->utime, stime = qdata->stime;
		int index;

		// Turns the gain into a running total: a latest entry of 500 and a gain of 30 store 530.
		// The first entry starts from the gain alone.
		if (0 < query->h_count)
		{
			const tvk_procstat_data_t *latest = &query->h_data[procstat_ring_latest(query)];

			utime += latest->utime;
			stime += latest->stime;
		}

		// Computed before h_count changes. In a full ring this slot is the oldest entry: with
		// h_first 0, slot 0 is overwritten and h_first moves to 1.
		if (MAX_COLLECTOR_HISTORY <= (index = query->h_first + query->h_count))
			index -= MAX_COLLECTOR_HISTORY;

		if (MAX_COLLECTOR_HISTORY > query->h_count)
			query->h_count++;
		else if (MAX_COLLECTOR_HISTORY == ++query->h_first)
			query->h_first = 0;

		query->h_data[index].utime = utime;
		query->h_data[index].stime = stime;
		query->h_data[index].timestamp = *timestamp;
	}

	tvk_dshm_unlock(&collector->procstat);
}

void tvk_procstat_collect(void)
{
	tvk_vector_ptr_t queries, processes;
	tvk_vector_uint64_t pids;
	tvk_procstat_util_t *stats = NULL;
	int stats_num = 0;
	unsigned int flags;

	// Leaves past the clean-up, because the vectors do not exist yet.
	if (SUCCEED != tvk_procstat_collector_started() || SUCCEED != procstat_running())
		goto out;

	tvk_vector_ptr_create(&queries);
	tvk_vector_ptr_create(&processes);
	tvk_vector_uint64_create(&pids);

	// With no queries the snapshot is emptied too, so the next query's first pass only sets a
	// baseline.
	if (0 == (flags = procstat_build_local_query_vector(&queries)))
		goto clean;

	// /proc is read without the lock
	if (SUCCEED != tvk_proc_get_processes(&processes, flags))
		goto clean;

	for (int i = 0; i < queries.values_num; i++)
	{
		tvk_procstat_query_data_t *qdata = static_cast<tvk_procstat_query_data_t *>(queries.values[i]);

		tvk_proc_get_matching_pids(
				&processes, qdata->procname, qdata->username, qdata->cmdline, qdata->flags, &qdata->pids);

		if (0 == qdata->error)
			tvk_vector_uint64_append_array(&pids, qdata->pids.values, qdata->pids.values_num);
	}

	// Sorting serves both uniq, which drops equal neighbours, and the binary search in
	// procstat_find. Pids 7, 3, 7 become 3, 7, so a shared process is sampled once.
	tvk_vector_uint64_sort(&pids, tvk_default_uint64_compare_func);
	tvk_vector_uint64_uniq(&pids, tvk_default_uint64_compare_func);

	if (0 < (stats_num = pids.values_num))
	{
		stats = (tvk_procstat_util_t *)tvk_calloc(NULL, (size_t)stats_num, sizeof(tvk_procstat_util_t));

		for (int i = 0; i < stats_num; i++)
			stats[i].pid = (pid_t)pids.values[i];

		tvk_proc_get_process_stats(stats, stats_num);
	}

	tvk_timespec_t timestamp;

	// One time, taken right after the sampling, serves every query of the pass.
	tvk_timespec(&timestamp);
	procstat_calculate_cpu_util_for_queries(&queries, stats, stats_num);
	procstat_update_query_statistics(&queries, &timestamp);
clean:
	// The snapshot takes over the samples, so stats is not freed here. After a failed pass it is
	// empty, and the next pass finds nothing to compare with.
	tvk_free(procstat_snapshot);
	procstat_snapshot = stats;
	procstat_snapshot_num = stats_num;

	tvk_proc_free_processes(&processes);
	tvk_vector_ptr_destroy(&processes);
	tvk_vector_uint64_destroy(&pids);
	tvk_vector_ptr_clear_ext(&queries, procstat_free_query_data);
	tvk_vector_ptr_destroy(&queries);
out:
	// Also raised after a pass that was cut short, so its stamps cannot match the next one.
	runid++;
}
