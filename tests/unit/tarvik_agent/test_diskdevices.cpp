// The disk device store: growth of its segment, the device limit, dropping
// of idle devices, the rates of stored samples, and this platform's sampler.
#include "tvktest.h"
#include "diskdevices.h"
#include "mutexs.h"
#include "stats.h"

#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>

#include <string>
#include <vector>

namespace
{

// Works on the device table in the collector's shared memory from one process: names are added and
// looked up, aged by hand, and the segment behind them is followed by its id. The fixture tests
// share the globals collector, diskdevices and my_diskstat_shmid, so each starts with the locks,
// then the collector data, and gives both back at the end. The rate tests need none of that: they
// feed samples straight into a zeroed record and read the averages from it.
bool segment_exists(int shmid)
{
	struct shmid_ds ds;

	// On Linux a segment marked for removal can still be queried while a process is attached, so a
	// failure here also shows that the old mapping was detached.
	return 0 == shmctl(shmid, IPC_STAT, &ds);
}

class DiskDevices : public ::testing::Test
{
  protected:
	void SetUp() override
	{
		char *error = NULL;

		if (-1 == TVK_SEM_LIST_ID)
		{
			ASSERT_EQ(SUCCEED, tvk_locks_create(&error)) << error;
		}

		ASSERT_EQ(SUCCEED, init_collector_data(&error)) << error;
	}

	void TearDown() override
	{
		// A test may have freed the data already, so this call has to work a second time. It comes
		// before the semaphores go, while the locks still exist.
		free_collector_data();

		if (-1 != TVK_SEM_LIST_ID)
			semctl(TVK_SEM_LIST_ID, 0, IPC_RMID);

		// Semaphore sets outlive the process, hence the removal above; the reset makes the next
		// SetUp create a new set rather than use a dead id.
		TVK_SEM_LIST_ID = -1;
	}

	// Names in table order. The table must be attached, so add or look up a device first.
	static std::vector<std::string> names()
	{
		std::vector<std::string> out;

		for (int i = 0; i < diskdevices->count; i++)
			out.push_back(diskdevices->device[i].name);

		return out;
	}
};

TEST_F(DiskDevices, SegmentGrowsInStepsUpToTheLimit)
{
	std::vector<int> capacities, shmids;

	for (int i = 0; i < MAX_DISKDEVICES; i++)
	{
		std::string name = "dev" + std::to_string(i);

		ASSERT_NE(nullptr, collector_diskdevice_add(name.c_str())) << i;

		// Capacity and id are noted together and only when the capacity changes, so shmids[i] is
		// the segment that had capacities[i].
		if (capacities.empty() || capacities.back() != diskdevices->max_diskdev)
		{
			capacities.push_back(diskdevices->max_diskdev);
			shmids.push_back(collector->diskstat_shmid);
		}
	}

	// Growth is by one up to 4, then by doubling up to 256, then by 256 records at a time.
	EXPECT_EQ((std::vector<int>{1, 2, 3, 4, 8, 16, 32, 64, 128, 256, 512, 768, 1024}), capacities);

	// each replaced segment is gone, the current one is this process's mapping
	for (size_t i = 0; i + 1 < shmids.size(); i++)
		EXPECT_FALSE(segment_exists(shmids[i])) << shmids[i];

	EXPECT_EQ(collector->diskstat_shmid, my_diskstat_shmid);

	EXPECT_EQ(nullptr, collector_diskdevice_add("one too many"));
	EXPECT_EQ(MAX_DISKDEVICES, diskdevices->count);

	// the copies kept every record in place
	for (int i : {0, 1, 2, 3, 4, 255, 256, 1023})
	{
		// The positions lie on both sides of a growth step: record 4 is the first one after the
		// step from 4 to 8, record 256 the first after the step from 256 to 512.
		std::string name = "dev" + std::to_string(i);
		TVK_SINGLE_DISKDEVICE_DATA *device = collector_diskdevice_get(name.c_str());

		ASSERT_NE(nullptr, device) << name;
		EXPECT_EQ(&diskdevices->device[i], device);
		EXPECT_EQ(-1, device->index);
	}

	// Read before the free, which ends access to the record that holds the id.
	int last = collector->diskstat_shmid;

	free_collector_data();
	EXPECT_FALSE(segment_exists(last));
	EXPECT_EQ(nullptr, diskdevices);
	EXPECT_EQ(-1, my_diskstat_shmid);
}

TEST_F(DiskDevices, LookupCreatesTheSegmentAndMatchesNamesExactly)
{
	EXPECT_EQ(-1, collector->diskstat_shmid);
	EXPECT_EQ(nullptr, collector_diskdevice_get("sda"));
	EXPECT_NE(-1, collector->diskstat_shmid);
	EXPECT_EQ(0, diskdevices->count);

	// names are cut to the record's 31 characters
	ASSERT_NE(nullptr, collector_diskdevice_add("sda"));
	ASSERT_NE(nullptr, collector_diskdevice_add("0123456789012345678901234567890123456789"));
	EXPECT_EQ((std::vector<std::string>{"sda", "0123456789012345678901234567890"}), names());

	// A lookup counts as interest in the device and restarts its idle count, which keeps it from
	// being dropped.
	diskdevices->device[0].ticks_since_polled = 500;
	EXPECT_EQ(&diskdevices->device[0], collector_diskdevice_get("sda"));
	EXPECT_EQ(0, diskdevices->device[0].ticks_since_polled) << "asked for again";
	EXPECT_EQ(nullptr, collector_diskdevice_get("sd"));
	EXPECT_EQ(nullptr, collector_diskdevice_get("SDA"));
}

TEST_F(DiskDevices, IdleDevicesAreDroppedKeepingTheOrder)
{
	struct
	{
		std::vector<int> idle; // positions past the limit
		std::vector<std::string> left;
	} cases[] = {
			{{}, {"a", "b", "c"}},
			{{0}, {"b", "c"}},
			{{2}, {"a", "b"}},
			{{1}, {"a", "c"}},
			{{0, 1}, {"c"}},
			{{0, 1, 2}, {}},
	};

	for (const auto &c : cases)
	{
		free_collector_data();

		char *error = NULL;

		if (-1 == TVK_SEM_LIST_ID)
		{
			ASSERT_EQ(SUCCEED, tvk_locks_create(&error));
		}

		ASSERT_EQ(SUCCEED, init_collector_data(&error));

		for (const char *name : {"a", "b", "c"})
			ASSERT_NE(nullptr, collector_diskdevice_add(name));

		// one sample short of the limit stays
		for (int i = 0; i < 3; i++)
			diskdevices->device[i].ticks_since_polled = DISKDEVICE_TTL;

		for (int i : c.idle)
			diskdevices->device[i].ticks_since_polled = DISKDEVICE_TTL + 1;

		// The pass drops records whose count is above DISKDEVICE_TTL. Sampling fails on this
		// platform and adds nothing to the count, so a record set to the limit is still at it when
		// tested. Row {0, 1} would show a loop that skips the record moved into a freed place.
		collect_stats_diskdevices();
		EXPECT_EQ(c.left, names());
	}
}

TEST_F(DiskDevices, ThisPlatformHasNoSampler)
{
	tvk_uint64_t dstat[TVK_DSTAT_MAX] = {0};

	EXPECT_EQ(FAIL, get_diskstat("sda", dstat));

	TVK_SINGLE_DISKDEVICE_DATA *device = collector_diskdevice_add("sda");

	ASSERT_NE(nullptr, device);

	for (int k = 0; k < 3; k++)
		collect_stats_diskdevices();

	// every sample fails: nothing is stored and the device never ages
	EXPECT_EQ(-1, device->index);
	EXPECT_EQ(0, device->ticks_since_polled);
	EXPECT_EQ(0, device->clock[0]);

	for (int w = 0; w < TVK_AVG_COUNT; w++)
	{
		EXPECT_EQ(0.0, device->r_bps[w]);
		EXPECT_EQ(0.0, device->w_ops[w]);
	}
}

TEST(DiskStatSample, RatesOverTheThreeWindows)
{
	struct Sample
	{
		time_t clock;
		tvk_uint64_t value; // counter k of the sample holds value * (k + 1)
	};

	// The rate is the growth since the oldest sample in the window divided by the seconds between.
	// In the last row, at second 1000, the 60 s window reaches back to 960: (1200 - 1000) / 40 =
	// 5. The 300 s window includes its edge, 700: (1200 - 600) / 300 = 2.
	struct
	{
		const char *name;
		std::vector<Sample> samples;
		double rate[TVK_AVG_COUNT]; // of counter 0
	} cases[] = {
			{"one sample", {{1000, 5}}, {0, 0, 0}},
			{"two samples", {{1000, 0}, {1010, 100}}, {10, 10, 10}},
			{"older samples fall out of the short window", {{1000, 0}, {1100, 1000}, {1200, 3000}}, {0, 15, 15}},
			{"all samples in the current second", {{1000, 0}, {1000, 50}}, {0, 0, 0}},
			{"the first of two samples sharing the oldest second", {{1000, 0}, {1000, 10}, {1030, 70}},
					{70.0 / 30, 70.0 / 30, 70.0 / 30}},
			{"windows of 60, 300 and 900 seconds", {{100, 0}, {400, 300}, {700, 600}, {960, 1000}, {1000, 1200}},
					{200.0 / 40, 600.0 / 300, 1200.0 / 900}},
	};

	for (const auto &c : cases)
	{
		SCOPED_TRACE(c.name);

		std::vector<char> mem(sizeof(TVK_SINGLE_DISKDEVICE_DATA));
		TVK_SINGLE_DISKDEVICE_DATA *device = reinterpret_cast<TVK_SINGLE_DISKDEVICE_DATA *>(mem.data());

		device->index = -1;

		for (const auto &s : c.samples)
		{
			tvk_uint64_t dstat[TVK_DSTAT_MAX];

			// Factors 1 to 6 give each counter its own rate, so two swapped fields would show.
			for (int k = 0; k < TVK_DSTAT_MAX; k++)
				dstat[k] = s.value * (tvk_uint64_t)(k + 1);

			diskstat_store_sample(device, s.clock, dstat);
		}

		EXPECT_EQ((int)c.samples.size() - 1, device->index);
		EXPECT_EQ((int)c.samples.size(), device->ticks_since_polled);

		for (int w = 0; w < TVK_AVG_COUNT; w++)
		{
			SCOPED_TRACE(w);

			// counters in the order read sectors, operations, bytes, then write
			EXPECT_DOUBLE_EQ(c.rate[w], device->r_sps[w]);
			EXPECT_DOUBLE_EQ(2 * c.rate[w], device->r_ops[w]);
			EXPECT_DOUBLE_EQ(3 * c.rate[w], device->r_bps[w]);
			EXPECT_DOUBLE_EQ(4 * c.rate[w], device->w_sps[w]);
			EXPECT_DOUBLE_EQ(5 * c.rate[w], device->w_ops[w]);
			EXPECT_DOUBLE_EQ(6 * c.rate[w], device->w_bps[w]);
		}
	}
}

TEST(DiskStatSample, RingWrapsAfterItsLastEntry)
{
	std::vector<char> mem(sizeof(TVK_SINGLE_DISKDEVICE_DATA));
	TVK_SINGLE_DISKDEVICE_DATA *device = reinterpret_cast<TVK_SINGLE_DISKDEVICE_DATA *>(mem.data());

	device->index = -1;

	// The last four samples overwrite positions 0 to 3, so the windows must run backwards over the
	// ring's end to find their oldest sample. The counter grows by 2 a second throughout.
	for (time_t t = 1; t <= MAX_COLLECTOR_HISTORY + 4; t++)
	{
		tvk_uint64_t dstat[TVK_DSTAT_MAX] = {2 * (tvk_uint64_t)t, 0, 0, 0, 0, 0};

		diskstat_store_sample(device, t, dstat);
	}

	EXPECT_EQ(3, device->index);
	EXPECT_EQ(MAX_COLLECTOR_HISTORY + 4, device->clock[3]);

	for (int w = 0; w < TVK_AVG_COUNT; w++)
		EXPECT_DOUBLE_EQ(2.0, device->r_sps[w]) << w;
}

} // namespace
