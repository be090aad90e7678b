// The collector's disk device store: registration, sampling and the growable
// segment behind it.
#include "common.h"
#include "diskdevices.h"
#include "log.h"
#include "mutexs.h"
#include "stats.h"
#include "tvkipc.h"

#include <sys/ipc.h>
#include <sys/shm.h>

// Keeps a table of disk devices in a System V shared memory segment that grows as devices are
// added, and turns their raw counters into rates over three time windows. Another process may
// replace the segment, so my_diskstat_shmid remembers which one is mapped here and is compared
// with the id in collector before the table is used. Lookup, addition and the periodic pass take
// diskstats_lock; the segment helpers and sampling functions take no lock and rely on their caller
// holding it. A lookup resets a device's tick count, and the periodic pass drops devices whose
// count has passed the limit.
TVK_DISKDEVICES_DATA *diskdevices = NULL;
// Id of the segment that diskdevices points into, -1 while nothing is mapped. It is private to the
// process, unlike collector->diskstat_shmid, and the two must change together with the mapping.
int my_diskstat_shmid = -1;

// Called under diskstats_lock while collector->diskstat_shmid is -1. Room for one device is
// enough, as diskstat_shm_extend() adds more on demand. A failure ends the process.
void diskstat_shm_init(void)
{
	void *addr;

	if (-1 == (collector->diskstat_shmid = tvk_shm_create(DISKDEVICES_DATA_SIZE(1))))
	{
		tarvik_log(LOGLEVEL_CRITICAL, "cannot allocate shared memory for disk statistics collector");
		exit(EXIT_FAILURE);
	}

	if ((void *)-1 == (addr = shmat(collector->diskstat_shmid, NULL, 0)))
	{
		tarvik_log(LOGLEVEL_CRITICAL, "cannot attach shared memory for disk statistics collector: %s",
				tvk_strerror(errno));
		exit(EXIT_FAILURE);
	}

	diskdevices = static_cast<TVK_DISKDEVICES_DATA *>(addr);
	diskdevices->count = 0;
	diskdevices->max_diskdev = 1;
	my_diskstat_shmid = collector->diskstat_shmid;

	tarvik_log(LOGLEVEL_DEBUG,
			"diskstat_shm_init() allocated initial shm segment id:%d for disk statistics collector",
			collector->diskstat_shmid);
}

// Follows a segment replaced by another process. Pointers into the table taken before this call
// are invalid once it has switched, because the old mapping is gone.
void diskstat_shm_reattach(void)
{
	void *addr;
	int old_shmid;

	if (my_diskstat_shmid == collector->diskstat_shmid)
		return;

	old_shmid = my_diskstat_shmid;

	if (NULL != diskdevices && -1 == shmdt(diskdevices))
	{
		tarvik_log(LOGLEVEL_CRITICAL, "cannot detach from disk statistics collector shared memory: %s",
				tvk_strerror(errno));
		exit(EXIT_FAILURE);
	}

	diskdevices = NULL;

	if ((void *)-1 == (addr = shmat(collector->diskstat_shmid, NULL, 0)))
	{
		tarvik_log(LOGLEVEL_CRITICAL, "cannot attach shared memory for disk statistics collector: %s",
				tvk_strerror(errno));
		exit(EXIT_FAILURE);
	}

	diskdevices = static_cast<TVK_DISKDEVICES_DATA *>(addr);
	my_diskstat_shmid = collector->diskstat_shmid;

	tarvik_log(
			LOGLEVEL_DEBUG, "diskstat_shm_reattach() switched shm id from %d to %d", old_shmid, my_diskstat_shmid);
}

// Moves the table into a larger segment, as a System V segment cannot be resized. Starting from 1,
// the capacity goes 1, 2, 3, 4, 8, 16 and so on to 256, then 512, 768. The table's address
// changes, so device pointers must be taken again afterwards.
void diskstat_shm_extend(void)
{
	int old_max, new_max, new_shmid, old_shmid;
	size_t old_size, new_size;
	void *addr;

	tarvik_log(LOGLEVEL_DEBUG, "In %s()", __func__);

	// small steps while small, doubling up to 256, then 256 at a time
	old_max = diskdevices->max_diskdev;

	if (3 >= old_max)
		new_max = old_max + 1;
	else if (255 >= old_max)
		new_max = old_max * 2;
	else
		new_max = old_max + 256;

	old_size = DISKDEVICES_DATA_SIZE(old_max);
	new_size = DISKDEVICES_DATA_SIZE(new_max);

	if (-1 == (new_shmid = tvk_shm_create(new_size)))
	{
		tarvik_log(LOGLEVEL_CRITICAL, "cannot allocate shared memory for extending disk statistics collector");
		exit(EXIT_FAILURE);
	}

	if ((void *)-1 == (addr = shmat(new_shmid, NULL, 0)))
	{
		tarvik_log(LOGLEVEL_CRITICAL, "cannot attach shared memory for extending disk statistics collector: %s",
				tvk_strerror(errno));
		exit(EXIT_FAILURE);
	}

	// Only old_size bytes may be read from the old segment. The copy brings the device count
	// along, so the capacity is the one header field left to correct.
	memcpy(addr, diskdevices, old_size);
	static_cast<TVK_DISKDEVICES_DATA *>(addr)->max_diskdev = new_max;

	// other processes keep the old mapping until they re-attach
	if (-1 == shmdt(diskdevices))
	{
		tarvik_log(LOGLEVEL_CRITICAL, "cannot detach from disk statistics collector shared memory");
		exit(EXIT_FAILURE);
	}

	if (-1 == shmctl(collector->diskstat_shmid, IPC_RMID, NULL))
	{
		tarvik_log(LOGLEVEL_CRITICAL, "cannot destroy old disk statistics collector shared memory");
		exit(EXIT_FAILURE);
	}

	// The id in collector is what other processes compare in diskstat_shm_reattach(). Setting
	// my_diskstat_shmid as well keeps this process from detaching and mapping the same segment
	// again.
	old_shmid = collector->diskstat_shmid;
	collector->diskstat_shmid = new_shmid;
	my_diskstat_shmid = new_shmid;
	diskdevices = static_cast<TVK_DISKDEVICES_DATA *>(addr);

	tarvik_log(LOGLEVEL_DEBUG,
			"End of %s() extended diskstat shared memory: old_max:%d new_max:%d old_size:%llu"
			" new_size:%llu old_shmid:%d new_shmid:%d",
			__func__, old_max, new_max, (unsigned long long)old_size, (unsigned long long)new_size, old_shmid,
			new_shmid);
}

// Returns NULL without a collector or when the name is not in the table; it does not add the
// device.
TVK_SINGLE_DISKDEVICE_DATA *collector_diskdevice_get(const char *devname)
{
	TVK_SINGLE_DISKDEVICE_DATA *device = NULL;

	tarvik_log(LOGLEVEL_DEBUG, "In %s() devname:'%s'", __func__, devname);

	if (NULL == collector)
		goto out;

	tvk_mutex_lock(diskstats_lock);

	if (-1 == collector->diskstat_shmid)
		diskstat_shm_init();

	diskstat_shm_reattach();

	for (int i = 0; i < diskdevices->count; i++)
	{
		if (0 == strcmp(devname, diskdevices->device[i].name))
		{
			device = &diskdevices->device[i];
			// A lookup counts as interest in the device and restarts its time to live.
			device->ticks_since_polled = 0;
			tarvik_log(LOGLEVEL_DEBUG, "%s() device '%s' found", __func__, devname);
			break;
		}
	}

	tvk_mutex_unlock(diskstats_lock);
out:
	tarvik_log(LOGLEVEL_DEBUG, "End of %s():%p", __func__, static_cast<void *>(device));

	return device;
}

// Makes no search for devname, so the caller must know it is absent: a second entry of the same
// name would stay hidden behind the first in lookups. Returns NULL without a collector or when the
// table is full.
TVK_SINGLE_DISKDEVICE_DATA *collector_diskdevice_add(const char *devname)
{
	TVK_SINGLE_DISKDEVICE_DATA *device = NULL;

	tarvik_log(LOGLEVEL_DEBUG, "In %s() devname:'%s'", __func__, devname);

	if (NULL == collector)
		goto out;

	tvk_mutex_lock(diskstats_lock);

	if (-1 == collector->diskstat_shmid)
		diskstat_shm_init();
	else
		diskstat_shm_reattach();

	if (MAX_DISKDEVICES == diskdevices->count)
	{
		tarvik_log(LOGLEVEL_DEBUG, "%s() collector is full", __func__);
		goto unlock;
	}

	// Must come before the slot address is taken, since extending moves the table.
	if (diskdevices->count == diskdevices->max_diskdev)
		diskstat_shm_extend();

	device = &diskdevices->device[diskdevices->count];
	memset(device, 0, sizeof(TVK_SINGLE_DISKDEVICE_DATA));
	tvk_strlcpy(device->name, devname, sizeof(device->name));
	// No sample yet: diskstat_store_sample() increments before it writes, so the first one lands
	// in slot 0.
	device->index = -1;
	device->ticks_since_polled = 0;
	diskdevices->count++;

	process_diskstat(device);
unlock:
	tvk_mutex_unlock(diskstats_lock);
out:
	tarvik_log(LOGLEVEL_DEBUG, "End of %s():%p", __func__, static_cast<void *>(device));

	return device;
}

// Writes one reading into the ring and recomputes the averages. For example, with now 1000 and
// samples at 930, 945 and 1000, the 60 second window starts at 940, so 945 is the base; 5500 more
// bytes over 55 seconds give 100 per second.
void diskstat_store_sample(TVK_SINGLE_DISKDEVICE_DATA *device, time_t now, const tvk_uint64_t *dstat)
{
	static const int windows[TVK_AVG_COUNT] = {60, 300, 900};

	if (MAX_COLLECTOR_HISTORY == ++device->index)
		device->index = 0;

	int index = device->index;

	device->clock[index] = now;
	device->r_sect[index] = dstat[TVK_DSTAT_R_SECT];
	device->r_oper[index] = dstat[TVK_DSTAT_R_OPER];
	device->r_byte[index] = dstat[TVK_DSTAT_R_BYTE];
	device->w_sect[index] = dstat[TVK_DSTAT_W_SECT];
	device->w_oper[index] = dstat[TVK_DSTAT_W_OPER];
	device->w_byte[index] = dstat[TVK_DSTAT_W_BYTE];

	for (int w = 0; w < TVK_AVG_COUNT; w++)
	{
		int then = -1;

		// the oldest sample inside the window, walking the ring from oldest to newest
		for (int n = 1; n <= MAX_COLLECTOR_HISTORY; n++)
		{
			int i = (index + n) % MAX_COLLECTOR_HISTORY;

			// A zero clock marks a slot never written, as the entry was zeroed when it was added.
			if (0 == device->clock[i] || device->clock[i] < now - windows[w])
				continue;

			if (-1 == then || device->clock[i] < device->clock[then])
				then = i;
		}

		// With no earlier sample in the window there is no interval to divide by, so the rates are
		// zero.
		if (-1 == then || device->clock[then] == now)
		{
			device->r_sps[w] = device->r_ops[w] = device->r_bps[w] = 0.0;
			device->w_sps[w] = device->w_ops[w] = device->w_bps[w] = 0.0;
			continue;
		}

		double seconds = (double)(now - device->clock[then]);

		// Each counter is converted to double before the subtraction, so a counter that went down
		// gives a negative value instead of an unsigned wrap.
		device->r_sps[w] = ((double)device->r_sect[index] - (double)device->r_sect[then]) / seconds;
		device->r_ops[w] = ((double)device->r_oper[index] - (double)device->r_oper[then]) / seconds;
		device->r_bps[w] = ((double)device->r_byte[index] - (double)device->r_byte[then]) / seconds;
		device->w_sps[w] = ((double)device->w_sect[index] - (double)device->w_sect[then]) / seconds;
		device->w_ops[w] = ((double)device->w_oper[index] - (double)device->w_oper[then]) / seconds;
		device->w_bps[w] = ((double)device->w_byte[index] - (double)device->w_byte[then]) / seconds;
	}

	// Counts stored samples since the last lookup; a failed reading does not advance it.
	device->ticks_since_polled++;
}

void process_diskstat(TVK_SINGLE_DISKDEVICE_DATA *device)
{
	time_t now = time(NULL);
	tvk_uint64_t dstat[TVK_DSTAT_MAX];

	if (SUCCEED != get_diskstat(device->name, dstat))
		return;

	diskstat_store_sample(device, now, dstat);
}

// The segment must already exist, because nothing here creates it.
void collect_stats_diskdevices(void)
{
	tvk_mutex_lock(diskstats_lock);
	diskstat_shm_reattach();

	for (int i = 0; i < diskdevices->count; i++)
	{
		TVK_SINGLE_DISKDEVICE_DATA *device = &diskdevices->device[i];

		process_diskstat(device);

		if (DISKDEVICE_TTL >= device->ticks_since_polled)
			continue;

		// no item asked for it for about three hours: drop it, keep the order
		if (0 < diskdevices->count - i - 1)
		{
			memmove(device, device + 1, sizeof(TVK_SINGLE_DISKDEVICE_DATA) * (size_t)(diskdevices->count - i - 1));
		}

		diskdevices->count--;
		// The next device has moved into this slot, so the same index is visited again.
		i--;
	}

	tvk_mutex_unlock(diskstats_lock);
}

int get_diskstat(const char *devname, tvk_uint64_t *dstat)
{
	(void)devname;
	(void)dstat;

	return FAIL;
}
