#ifndef TARVIK_CPUSTAT_H
#define TARVIK_CPUSTAT_H

// CPU time and free-memory statistics sampled by the collector process and
// read by the item handlers of any process.
//
// Implemented in src/tarvik_agent/cpustat.cpp.

#include "common.h"
#include "module.h"
#include "tvkalgo.h"

// entries of every history ring: the 900 seconds of the 15-minute window and
// the entry it starts from
#define MAX_COLLECTOR_HISTORY 901

// CPU-state indices of the history; this platform fills only these four,
// the other indices stay 0
#define CPU_STATE_USER 0
#define CPU_STATE_SYSTEM 1
#define CPU_STATE_IDLE 3
#define CPU_STATE_IOWAIT 5
#define TVK_CPU_STATE_COUNT 10

// cpu_num of a slot
#define CPU_NUM_ALL -2 // slot 0: all CPUs together
#define CPU_NUM_UNBOUND -1 // no CPU bound to the slot yet

// modes of get_cpustat: windows of 60, 300 and 900 ring entries
#define CPU_MODE_AVG1 0
#define CPU_MODE_AVG5 1
#define CPU_MODE_AVG15 2

// status of a slot without any entry, as get_cpus reports it (0 is a taken
// sample, 1 a failed one)
#define CPU_STATUS_UNKNOWN 2

typedef struct
{
	tvk_uint64_t h_counter[TVK_CPU_STATE_COUNT][MAX_COLLECTOR_HISTORY]; // cumulative ticks
	unsigned char h_status[MAX_COLLECTOR_HISTORY]; // SYSINFO_SUCCEED or SYSINFO_FAIL
	int h_first; // ring index of the oldest entry
	int h_count; // entries in use
	int cpu_num; // the CPU's instance number, CPU_NUM_ALL or CPU_NUM_UNBOUND
} TVK_SINGLE_CPU_STAT_DATA;

typedef struct
{
	TVK_SINGLE_CPU_STAT_DATA *cpu; // count + 1 slots; slot 0 is all CPUs
	int count; // configured CPUs
} TVK_CPUS_STAT_DATA;

// one copy of the kernel's free-page accumulator
typedef struct
{
	tvk_uint64_t freemem; // free pages summed once per kernel update
	tvk_uint64_t updates; // kernel updates so far
} tvk_kstat_vminfo_t;

// the two latest free-memory snapshots
typedef struct
{
	tvk_kstat_vminfo_t vminfo[2];
	int vminfo_index; // the slot written last
} tvk_kstat_t;

// Collector process.  init_cpu_collector ends the process on failure.
int init_cpu_collector(TVK_CPUS_STAT_DATA *pcpus);
void free_cpu_collector(TVK_CPUS_STAT_DATA *pcpus);
void collect_cpustat(TVK_CPUS_STAT_DATA *pcpus);

// Any process: the share of state in percent over the mode's window for the
// CPU with instance number cpu_num (or CPU_NUM_ALL).  SYSINFO_SUCCEED with a
// double, SYSINFO_FAIL with a message (or, for a state or mode no item
// passes, without one).  Before the CPU's first sample it waits for one as
// tvk_collector_wait does.
int get_cpustat(AGENT_RESULT *result, int cpu_num, int state, int mode);

// Readers that find the collector running but without the samples they need
// yet (the first seconds after the start) wait for them rather than answer
// without a value: up to Timeout seconds from the start of the wait, asking
// again once a second.
#define TVK_COLLECTOR_TIMEOUT_MSG "Timeout while waiting for collector data."
void tvk_collector_wait_start(tvk_timespec_t *deadline);
// FAIL once the deadline has passed; otherwise sleeps one second, SUCCEED
int tvk_collector_wait(const tvk_timespec_t *deadline);

// Appends (cpu_num, status) per CPU slot: status 0 for a taken latest sample,
// 1 for a failed one, CPU_STATUS_UNKNOWN before the first.  FAIL when the
// collector is not started.
int get_cpus(tvk_vector_uint64_pair_t *vector);

// Free-memory sampler: init and destroy in the main process, collect in the
// collector process once per pass, get_freemem in any process (bytes; FAIL
// without a message until two advancing snapshots exist).
int tvk_kstat_init(tvk_kstat_t *kstat, char **error);
void tvk_kstat_destroy(void);
void tvk_kstat_collect(tvk_kstat_t *kstat);
int tvk_kstat_get_freemem(tvk_uint64_t *value, char **error);

#endif
