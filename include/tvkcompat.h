#ifndef TARVIK_TVKCOMPAT_H
#define TARVIK_TVKCOMPAT_H

// The Linux-backed stand-in for the Solaris interfaces Linux lacks.  Callers
// use it exactly where the Solaris call would stand; the conversion from the
// Linux files lives here.
//
// Kernel statistics (kstat).  A handle holds a chain of records built from
// what /proc offers at the time it is opened or updated:
//
// module     instance  name        type  data             Linux source
// "unix"     0         "vminfo"    RAW   lx_vminfo_t      /proc/meminfo
// "cpu_stat" N         "cpu_statN" RAW   lx_cpu_stat_t    the "cpuN" line of
// /proc/stat
//
// cpu_stat: one record per online CPU, N being its number.  The counters are
// the 64-bit clock ticks of the line, summed into the four states the kernel
// statistics know:
// LX_CPU_USER   = user + nice
// LX_CPU_KERNEL = system + irq + softirq + steal
// LX_CPU_IDLE   = idle
// LX_CPU_WAIT   = iowait
// (guest time is already part of user on Linux and is not added again; fields
// an older kernel does not print count as 0).
//
// vminfo: the kernel's free-memory accumulator.  Every read of the record is
// one kernel update: MemFree of /proc/meminfo, converted to pages of
// sysconf(_SC_PAGESIZE) bytes, is added to `freemem` and `updates` grows by
// one.  The difference of two reads divided by the difference of their update
// counts is therefore the free page count of the later read.  The swap fields
// of the Solaris record are not emulated.
//
// Chain ids.  The chain id of a handle changes whenever the set of CPUs
// listed in /proc/stat changes.  lx_kstat_read returns the id of the set it
// just saw, so a caller holding an older id knows to call
// lx_kstat_chain_update, which rebuilds the chain.  Records of CPUs that
// stayed keep their address across an update; records of CPUs that went away
// are freed by it.
//
// Root prefix.  Every /proc and /sys path of the layer is read below the
// prefix set with lx_compat_set_root (none by default).  It exists for the
// unit tests' fixture trees only; nothing from configuration or the network
// may set it.  A handle keeps the prefix it was opened with.
//
// Implemented in src/libs/tvkcompat/kstat.cpp.

#include "tvktypes.h"

#include <stddef.h>
#include <stdint.h>

// the root prefix: null or "" means the real root
void lx_compat_set_root(const char *root);
const char *lx_compat_root(void);

// "<root><path>" into buf; the length it needed, as snprintf
size_t lx_compat_path(char *buf, size_t size, const char *path);

#define LX_KSTAT_STRLEN 31

typedef int lx_kid_t;

// record types
#define LX_KSTAT_TYPE_RAW 0
#define LX_KSTAT_TYPE_NAMED 1

// value types of named records
#define LX_KSTAT_DATA_CHAR 0
#define LX_KSTAT_DATA_INT32 1
#define LX_KSTAT_DATA_UINT32 2
#define LX_KSTAT_DATA_INT64 3
#define LX_KSTAT_DATA_UINT64 4

// one value of a named record
typedef struct
{
	char name[LX_KSTAT_STRLEN];
	unsigned char data_type; // LX_KSTAT_DATA_*
	union
	{
		char c[16];
		int32_t i32;
		uint32_t ui32;
		int64_t i64;
		uint64_t ui64;
	} value;
} lx_kstat_named_t;

typedef struct lx_kstat
{
	char ks_module[LX_KSTAT_STRLEN];
	int ks_instance;
	char ks_name[LX_KSTAT_STRLEN];
	unsigned char ks_type; // LX_KSTAT_TYPE_*
	void *ks_data; // the last read: raw data, or ks_ndata lx_kstat_named_t
	size_t ks_data_size;
	unsigned int ks_ndata;
	struct lx_kstat *ks_next;
} lx_kstat_t;

struct lx_kstat_priv;

typedef struct
{
	lx_kid_t kc_chain_id;
	lx_kstat_t *kc_chain;
	struct lx_kstat_priv *kc_priv;
} lx_kstat_ctl_t;

// CPU states of cpu_stat records
#define LX_CPU_IDLE 0
#define LX_CPU_USER 1
#define LX_CPU_KERNEL 2
#define LX_CPU_WAIT 3
#define LX_CPU_STATES 4

typedef struct
{
	tvk_uint64_t cpu[LX_CPU_STATES]; // clock ticks by LX_CPU_*
} lx_cpu_sysinfo_t;

// data of a "cpu_stat" record
typedef struct
{
	lx_cpu_sysinfo_t cpu_sysinfo;
} lx_cpu_stat_t;

// data of the "unix" "vminfo" record
typedef struct
{
	tvk_uint64_t freemem; // free pages, summed once per update
	tvk_uint64_t updates; // number of updates
} lx_vminfo_t;

// Opens a handle and builds its chain from /proc/stat.  Null with errno set
// when /proc/stat cannot be read.
lx_kstat_ctl_t *lx_kstat_open(void);

// Frees the handle and all its records; 0.
int lx_kstat_close(lx_kstat_ctl_t *kc);

// Re-reads /proc/stat and rebuilds the chain when the set of CPUs changed:
// the new chain id, 0 when nothing changed, -1 with errno when /proc/stat
// cannot be read (the chain then stays as it was).
lx_kid_t lx_kstat_chain_update(lx_kstat_ctl_t *kc);

// The first record of the chain that matches: a null module or name and an
// instance of -1 match any.  Null with errno ENOENT when none does.
lx_kstat_t *lx_kstat_lookup(lx_kstat_ctl_t *kc, const char *module, int instance, const char *name);

// Takes a fresh reading of the record into its ks_data and, when buf is not
// null, into buf (ks_data_size bytes).  cpu_stat reads /proc/stat, at most
// once for a round in which each CPU record is read once; vminfo reads
// /proc/meminfo and adds one update.  The chain id of the CPU set seen, or -1
// with errno: ENXIO when the record's CPU is no longer listed, the error of
// the file otherwise.
lx_kid_t lx_kstat_read(lx_kstat_ctl_t *kc, lx_kstat_t *ksp, void *buf);

// The value called name of a named record; null with errno ENOENT when there
// is none or the record is not a named one.
void *lx_kstat_data_lookup(lx_kstat_t *ksp, const char *name);

#endif
