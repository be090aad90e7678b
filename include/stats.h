#ifndef TARVIK_STATS_H
#define TARVIK_STATS_H

// The collector process and the shared data it writes: one System V segment
// made before the workers are forked and inherited by them, holding this
// root record followed by the per-CPU histories.
//
// Implemented in src/tarvik_agent/stats.cpp.

#include "common.h"
#include "cpustat.h"
#include "mutexs.h"
#include "tvkipc.h"

typedef struct
{
	TVK_CPUS_STAT_DATA cpus;
	int diskstat_shmid; // the disk device segment, -1 while there is none
	tvk_dshm_t procstat; // per-process statistics
	tvk_kstat_t kstat; // free-memory snapshots
} TVK_COLLECTOR_DATA;

// the attachment; null when there is no collector (as in -p and -t)
extern TVK_COLLECTOR_DATA *collector;

// the handle of TVK_MUTEX_DISKSTATS, -1 until created
extern tvk_mutex_t diskstats_lock;

// The identity of the current worker, set by each worker entry; defined by
// the program.
extern unsigned char process_type;
extern int server_num;
extern int process_num;

// The start of a listener or active-checks worker (a tvk_thread_args_t*):
// unblocks the termination signals the main process forked it with, takes
// the worker's identity and logs its start line.
void tvk_worker_started(const void *args);

// Main process, before the workers are forked.  SUCCEED, or FAIL with a heap
// text in *error; the caller then ends the start.
int init_collector_data(char **error);

// main process, after every worker was reaped; a second call does nothing
void free_collector_data(void);

// the collector's entry (a tvk_thread_args_t*); never returns
unsigned int collector_thread(void *args);

#endif
