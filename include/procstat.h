#ifndef TARVIK_PROCSTAT_H
#define TARVIK_PROCSTAT_H

// Processes: the snapshots of /proc the process items and the collector take,
// the process items, and the per-process CPU statistics the collector keeps
// for proc.cpu.util in a resizable shared segment.
//
// Implemented in src/libs/tvksysinfo/solaris/proc.cpp (snapshots and items)
// and src/tarvik_agent/procstat.cpp (the statistics).

#include "common.h"
#include "cpustat.h"
#include "module.h"
#include "tvkalgo.h"
#include "tvkcompat.h"
#include "tvktime.h"

#include <sys/types.h>

// ---- snapshots ----

// what proc_get_process_info reads
#define PROC_INFO_FLAG_PID 0x01 // nothing beyond the pid and the zone
#define PROC_INFO_FLAG_NAME 0x02
#define PROC_INFO_FLAG_CMDLINE 0x04
#define PROC_INFO_FLAG_USER 0x08

// zone scope of a query: processes of every zone, not only the agent's
#define PROCSTAT_FLAG_ZONE_ALL 0x01

// one process of a snapshot; the strings are heap copies it owns
typedef struct
{
	pid_t pid;
	uid_t uid; // real user id, with PROC_INFO_FLAG_USER
	char *name; // the kernel's short name, with PROC_INFO_FLAG_NAME
	char *name_arg0; // base name of argument 0, with NAME and CMDLINE
	char *cmdline; // the arguments joined by blanks, with PROC_INFO_FLAG_CMDLINE
	lx_zoneid_t zoneid;
} tvk_sysinfo_proc_t;

// one sampled process of the collector
typedef struct
{
	pid_t pid;
	int error; // 0, or a negated errno when its files could not be read
	tvk_uint64_t utime; // clock ticks since the process started
	tvk_uint64_t stime;
	tvk_uint64_t starttime; // seconds since the epoch
} tvk_procstat_util_t;

void tvk_sysinfo_proc_clear(tvk_sysinfo_proc_t *proc);
void tvk_sysinfo_proc_free(tvk_sysinfo_proc_t *proc);

// Appends a record per readable process of /proc: SUCCEED, or FAIL when /proc
// cannot be opened.
int tvk_proc_get_processes(tvk_vector_ptr_t *processes, unsigned int flags);
// frees every record and empties the vector
void tvk_proc_free_processes(tvk_vector_ptr_t *processes);
// Appends the pid of every process matching the filters (null: no filter) in
// the zone scope of flags; nothing for a user name that does not resolve.
void tvk_proc_get_matching_pids(const tvk_vector_ptr_t *processes, const char *procname, const char *username,
		const char *cmdline, tvk_uint64_t flags, tvk_vector_uint64_t *pids);
// fills the times (or the error) of each entry from the pid it holds
void tvk_proc_get_process_stats(tvk_procstat_util_t *procs, int procs_num);

// the process items
int PROC_NUM(AGENT_REQUEST *request, AGENT_RESULT *result);
int PROC_MEM(AGENT_REQUEST *request, AGENT_RESULT *result);
int PROC_CPU_UTIL(AGENT_REQUEST *request, AGENT_RESULT *result);

// ---- per-process CPU statistics ----

// what tvk_procstat_get_util adds up: bits of user and system ticks
#define PROCSTAT_TYPE_USER 1
#define PROCSTAT_TYPE_SYSTEM 2
#define PROCSTAT_TYPE_TOTAL 3

// at most this many queries; one unread this long is dropped, and the segment
// is shrunk to its live contents every so many collector passes
#define PROCSTAT_MAX_QUERIES 1024
#define PROCSTAT_MAX_INACTIVITY_PERIOD 86400
#define PROCSTAT_COMPRESS_PERIOD 86400

// The segment is addressed by offsets from its start (0: none), so it can be
// moved and attached anywhere; it is filled from the start upwards in 8-byte
// steps and nothing is freed on its own.
typedef struct
{
	int queries; // offset of the first query
	int size_allocated; // bytes in use, header included
	size_t size; // the segment's size
} tvk_procstat_header_t;

typedef struct
{
	tvk_uint64_t utime; // running sums of the query's ticks since it was registered
	tvk_uint64_t stime;
	tvk_timespec_t timestamp; // when the collector took the sample
} tvk_procstat_data_t;

typedef struct
{
	size_t procname; // offsets of the filter texts, 0 for no filter
	size_t username;
	size_t cmdline;
	tvk_uint64_t flags; // PROCSTAT_FLAG_ZONE_ALL
	int h_first; // ring of h_data
	int h_count;
	int last_accessed; // last read by an item (or registration), epoch seconds
	int runid; // collector pass that last took the query into its working list
	int error; // 0, or a negated errno
	int next; // offset of the next query, 0 at the end
	tvk_procstat_data_t h_data[MAX_COLLECTOR_HISTORY];
} tvk_procstat_query_t;

// main process: from init_collector_data, and at shutdown; a failure to
// create the store ends the process
void tvk_procstat_init(void);
void tvk_procstat_destroy(void);

// SUCCEED when the collector data exist, FAIL otherwise
int tvk_procstat_collector_started(void);

// Any process: the CPU use in percent of the processes matching the query
// over the last period (60, 300, 900) collector passes.  FAIL without a
// message while the query has fewer than two entries (the first call
// registers it), or with a heap message in *errmsg.
int tvk_procstat_get_util(const char *procname, const char *username, const char *cmdline, tvk_uint64_t flags,
		int period, int type, double *value, char **errmsg);

// collector process, once per pass
void tvk_procstat_collect(void);

// the segment's copy function: rebuilds the live queries of src in dst
void procstat_copy_data(void *dst, size_t size_dst, const void *src);

#endif
