#ifndef TARVIK_DISKDEVICES_H
#define TARVIK_DISKDEVICES_H

// The disk device store of the collector: a growable System V segment of
// registered devices with their I/O history and rates over 1, 5 and 15
// minutes.  The segment is named by diskstat_shmid of the collector record
// and replaced by a larger one when it fills; every access holds
// TVK_MUTEX_DISKSTATS and re-attaches when the segment moved.
//
// Implemented in src/tarvik_agent/diskdevices.cpp.

#include "common.h"
#include "cpustat.h"

#include <stddef.h>
#include <time.h>

#define TVK_DISKDEVICE_NAME_LEN 32
#define MAX_DISKDEVICES 1024
// samples after which a device no item asked for is dropped
#define DISKDEVICE_TTL 10799

// the six counters of one sample, in the order get_diskstat gives them
#define TVK_DSTAT_R_SECT 0
#define TVK_DSTAT_R_OPER 1
#define TVK_DSTAT_R_BYTE 2
#define TVK_DSTAT_W_SECT 3
#define TVK_DSTAT_W_OPER 4
#define TVK_DSTAT_W_BYTE 5
#define TVK_DSTAT_MAX 6

// rate windows: 60, 300 and 900 seconds
#define TVK_AVG1 0
#define TVK_AVG5 1
#define TVK_AVG15 2
#define TVK_AVG_COUNT 3

typedef struct
{
	char name[TVK_DISKDEVICE_NAME_LEN];
	int index; // ring index of the latest sample, -1 before the first
	int ticks_since_polled; // samples since an item last asked for the device
	time_t clock[MAX_COLLECTOR_HISTORY]; // 0 for an entry never written
	tvk_uint64_t r_sect[MAX_COLLECTOR_HISTORY];
	tvk_uint64_t r_oper[MAX_COLLECTOR_HISTORY];
	tvk_uint64_t r_byte[MAX_COLLECTOR_HISTORY];
	tvk_uint64_t w_sect[MAX_COLLECTOR_HISTORY];
	tvk_uint64_t w_oper[MAX_COLLECTOR_HISTORY];
	tvk_uint64_t w_byte[MAX_COLLECTOR_HISTORY];
	double r_sps[TVK_AVG_COUNT];
	double r_ops[TVK_AVG_COUNT];
	double r_bps[TVK_AVG_COUNT];
	double w_sps[TVK_AVG_COUNT];
	double w_ops[TVK_AVG_COUNT];
	double w_bps[TVK_AVG_COUNT];
} TVK_SINGLE_DISKDEVICE_DATA;

typedef struct
{
	int count; // devices in use
	int max_diskdev; // device records the segment holds
	TVK_SINGLE_DISKDEVICE_DATA device[]; // max_diskdev of them
} TVK_DISKDEVICES_DATA;

// size of a segment for n devices
#define DISKDEVICES_DATA_SIZE(n) \
	(offsetof(TVK_DISKDEVICES_DATA, device) + (size_t)(n) * sizeof(TVK_SINGLE_DISKDEVICE_DATA))

// this process's mapping of the segment and the id it maps (-1 none)
extern TVK_DISKDEVICES_DATA *diskdevices;
extern int my_diskstat_shmid;

// The registered device of that name or null; creates the segment when there
// is none.  A found device counts as asked for.  Null as well while there is
// no collector.
TVK_SINGLE_DISKDEVICE_DATA *collector_diskdevice_get(const char *devname);

// Registers a device and takes its first sample; null when MAX_DISKDEVICES
// are registered or there is no collector.
TVK_SINGLE_DISKDEVICE_DATA *collector_diskdevice_add(const char *devname);

// the collector's disk step: samples every device, drops idle ones
void collect_stats_diskdevices(void);

// one sample of the device; a failed sampler changes nothing
void process_diskstat(TVK_SINGLE_DISKDEVICE_DATA *device);

// Stores the six counters (TVK_DSTAT_* order) of a sample taken at now and
// recomputes the device's rates: the sampler-independent half of
// process_diskstat.
void diskstat_store_sample(TVK_SINGLE_DISKDEVICE_DATA *device, time_t now, const tvk_uint64_t *dstat);

// Segment handling; every failure ends the process.
void diskstat_shm_init(void);
void diskstat_shm_reattach(void);
void diskstat_shm_extend(void);

// The six counters of a device.  This platform's disk items read the kernel
// counters themselves, so the store has no sampler: always FAIL.
int get_diskstat(const char *devname, tvk_uint64_t *dstat);

#endif
