// The collector's per-process CPU statistics, with collector passes run by
// the test on a fixture /proc tree: registration, the figures between the
// test's own clock readings, pid reuse, the window, the query limit, unread
// queries, the segment's growth, and the handler's wait.
#include "tvktest.h"
#include "log.h"
#include "mutexs.h"
#include "procstat.h"
#include "stats.h"
#include "sysinfo.h"

#include <sys/shm.h>
#include <unistd.h>

#include <cmath>
#include <string>
#include <vector>

#include "../tvkcompat/proc_fixture.h"

namespace
{

double seconds(const tvk_timespec_t &ts)
{
	return ts.sec + ts.ns / 1e9;
}

// value is the share of ticks gained between a pass taken from a1 to b1 and
// one taken from a2 to b2, in percent with one decimal
void expect_share(double value, double ticks, const tvk_timespec_t &a1, const tvk_timespec_t &b1,
		const tvk_timespec_t &a2, const tvk_timespec_t &b2)
{
	double percent = ticks / (double)sysconf(_SC_CLK_TCK) * 100;

	EXPECT_LE(percent / (seconds(b2) - seconds(a1)) - 0.05, value);
	EXPECT_GE(percent / (seconds(a2) - seconds(b1)) + 0.05, value);
	EXPECT_NEAR(value * 10, std::round(value * 10), 1e-6) << "one decimal";
}

class Procstat : public ::testing::Test
{
  protected:
	ProcTree tree;

	void SetUp() override
	{
		char *error = NULL;

		ASSERT_EQ(SUCCEED, tvk_locks_create(&error));
		ASSERT_EQ(SUCCEED, init_collector_data(&error));
		tree.create();
	}

	void TearDown() override
	{
		free_collector_data();
		tree.destroy();
	}

	// one pass, between two readings of the clock
	void pass(tvk_timespec_t *before = nullptr, tvk_timespec_t *after = nullptr)
	{
		tvk_timespec_t ts;

		tvk_timespec(nullptr != before ? before : &ts);
		tvk_procstat_collect();
		tvk_timespec(nullptr != after ? after : &ts);
	}

	// SUCCEED with the value, FAIL with the message ("" for none)
	static int util(const char *procname, double *value, std::string *msg, tvk_uint64_t flags = 0,
			int type = PROCSTAT_TYPE_TOTAL, int period = 60)
	{
		char *errmsg = NULL;
		int ret = tvk_procstat_get_util(procname, NULL, NULL, flags, period, type, value, &errmsg);

		*msg = TVK_NULL2EMPTY_STR(errmsg);
		tvk_free(errmsg);

		return ret;
	}

	static fixture_proc busy(int pid, unsigned long long utime, unsigned long long stime, unsigned long long start)
	{
		return {pid, "busy", 'R', 0, std::string("busy\0", 5), utime, stime, start, 0, 0};
	}

	// the shared segment as the test sees it
	struct segment
	{
		void *base;

		explicit segment(int shmid) : base(shmat(shmid, NULL, 0))
		{
		}
		~segment()
		{
			shmdt(base);
		}

		tvk_procstat_header_t *header()
		{
			return static_cast<tvk_procstat_header_t *>(base);
		}

		tvk_procstat_query_t *at(int offset)
		{
			return 0 == offset ? nullptr : reinterpret_cast<tvk_procstat_query_t *>((char *)base + offset);
		}

		std::vector<std::string> names()
		{
			std::vector<std::string> out;

			for (tvk_procstat_query_t *q = at(header()->queries); nullptr != q; q = at(q->next))
				out.push_back((char *)base + q->procname);

			return out;
		}
	};
};

TEST_F(Procstat, TwoPassesAfterRegistrationGiveTheShareBetweenTheClockReadings)
{
	double value = -1;
	std::string msg;
	tvk_timespec_t t1a, t1b, t2a, t2b;

	tree.add(busy(40, 1000, 500, 100));
	tree.add(busy(41, 0, 0, 200));

	EXPECT_EQ(FAIL, util("busy", &value, &msg));
	EXPECT_EQ("", msg) << "the first request only registers";
	EXPECT_EQ(FAIL, util("nothing", &value, &msg));
	pass(&t1a, &t1b);
	EXPECT_EQ(FAIL, util("busy", &value, &msg));
	EXPECT_EQ("", msg);

	// 40 uses 50 + 10 ticks; 42 starts between the passes and counts from its second sample
	tree.add(busy(40, 1050, 510, 100));
	tree.add(busy(42, 5000, 5000, 300));
	usleep(200000);
	pass(&t2a, &t2b);

	struct
	{
		int type;
		int ticks;
	} cases[] = {{PROCSTAT_TYPE_TOTAL, 60}, {PROCSTAT_TYPE_USER, 50}, {PROCSTAT_TYPE_SYSTEM, 10}};

	for (const auto &c : cases)
	{
		SCOPED_TRACE(c.type);
		ASSERT_EQ(SUCCEED, util("busy", &value, &msg, 0, c.type)) << msg;
		expect_share(value, c.ticks, t1a, t1b, t2a, t2b);
	}

	ASSERT_EQ(SUCCEED, util("nothing", &value, &msg));
	EXPECT_EQ(0.0, value);

	// the zone scope is part of the query: this one is new
	EXPECT_EQ(FAIL, util("busy", &value, &msg, PROCSTAT_FLAG_ZONE_ALL));
	EXPECT_EQ("", msg);
}

TEST_F(Procstat, AGainBeyondWhatTheProductOf64BitsHolds)
{
	double value = -1;
	std::string msg;
	tvk_timespec_t t1a, t1b, t2a, t2b;

	// 20 million ticks: some 220 busy CPUs over 900 seconds
	tree.add(busy(45, 0, 0, 100));
	util("busy", &value, &msg);
	pass(&t1a, &t1b);
	tree.add(busy(45, 20000000, 0, 100));
	pass(&t2a, &t2b);

	ASSERT_EQ(SUCCEED, util("busy", &value, &msg)) << msg;
	expect_share(value, 20000000, t1a, t1b, t2a, t2b);
}

TEST_F(Procstat, APidOfANewProcessCountsFromItsSecondSample)
{
	double value = -1;
	std::string msg;

	tree.add(busy(50, 100, 0, 100));
	util("busy", &value, &msg);
	pass();

	// the pid now belongs to a process that started later
	tree.add(busy(50, 300, 0, 900));
	pass();
	ASSERT_EQ(SUCCEED, util("busy", &value, &msg)) << msg;
	EXPECT_EQ(0.0, value);

	// a process that is gone adds nothing either
	tree.remove(50);
	pass();
	ASSERT_EQ(SUCCEED, util("busy", &value, &msg, 0, PROCSTAT_TYPE_TOTAL, 2));
	EXPECT_EQ(0.0, value);

	tree.add(busy(50, 300, 0, 900));
	pass();
	tree.add(busy(50, 400, 0, 900));
	pass();
	ASSERT_EQ(SUCCEED, util("busy", &value, &msg, 0, PROCSTAT_TYPE_TOTAL, 1));
	EXPECT_LT(0.0, value);
}

TEST_F(Procstat, AWindowLongerThanTheHistoryCoversWhatThereIs)
{
	double value = -1;
	std::string msg;
	tvk_timespec_t first_a, first_b, last_a, last_b;

	tree.add(busy(60, 0, 0, 100));
	util("busy", &value, &msg);

	for (int i = 0; i < 10; i++)
	{
		tree.add(busy(60, (unsigned long long)i * 10, 0, 100));
		pass(0 == i ? &first_a : nullptr, 0 == i ? &first_b : nullptr);
	}

	tree.add(busy(60, 100, 0, 100));
	pass(&last_a, &last_b);

	// 11 entries: 10 intervals of 10 ticks, whatever the window asks for
	for (int period : {60, 900})
	{
		ASSERT_EQ(SUCCEED, util("busy", &value, &msg, 0, PROCSTAT_TYPE_TOTAL, period)) << msg;
		expect_share(value, 100, first_a, first_b, last_a, last_b);
	}
}

TEST_F(Procstat, TheQueryLimitAndQueriesNobodyReads)
{
	double value = -1;
	std::string msg;
	char *error = NULL;

	// room for all of them at once, or every registration would move the
	// whole segment
	tvk_dshm_lock(&collector->procstat);
	ASSERT_EQ(SUCCEED,
			tvk_dshm_realloc(&collector->procstat,
					sizeof(tvk_procstat_header_t) +
							(PROCSTAT_MAX_QUERIES + 1) * (sizeof(tvk_procstat_query_t) + 8),
					&error));
	tvk_dshm_unlock(&collector->procstat);

	for (int i = 0; i < PROCSTAT_MAX_QUERIES; i++)
	{
		ASSERT_EQ(FAIL, util(("q" + std::to_string(i)).c_str(), &value, &msg));
		ASSERT_EQ("", msg);
	}

	EXPECT_EQ(FAIL, util("one too many", &value, &msg));
	EXPECT_EQ("Maximum number of queries reached.", msg);

	pass();
	pass();
	ASSERT_EQ(SUCCEED, util("q7", &value, &msg)) << "the others keep working";

	// q7 was read just now; every other query was last read more than a day ago
	{
		segment seg(collector->procstat.shmid);

		for (tvk_procstat_query_t *q = seg.at(seg.header()->queries); nullptr != q; q = seg.at(q->next))
		{
			if (std::string("q7") != (char *)seg.base + q->procname)
				q->last_accessed -= PROCSTAT_MAX_INACTIVITY_PERIOD + 1;
		}
	}

	pass();
	{
		segment seg(collector->procstat.shmid);

		EXPECT_EQ(std::vector<std::string>{"q7"}, seg.names());
	}

	// a dropped query starts again with an empty history
	EXPECT_EQ(FAIL, util("q8", &value, &msg));
	EXPECT_EQ("", msg);
	EXPECT_EQ(SUCCEED, util("q7", &value, &msg));
}

TEST_F(Procstat, EachRegistrationGrowsTheSegmentByItsOwnSizeAndDropsUnlinkedQueries)
{
	double value;
	std::string msg;
	size_t query = sizeof(tvk_procstat_query_t), header = sizeof(tvk_procstat_header_t);

	util("a", &value, &msg);
	EXPECT_EQ(header + query + 8, collector->procstat.size);
	util("bbbbbbbbbb", &value, &msg);
	EXPECT_EQ(header + 2 * query + 8 + 16, collector->procstat.size);
	util("c", &value, &msg);

	{
		segment seg(collector->procstat.shmid);

		EXPECT_EQ((std::vector<std::string>{"c", "bbbbbbbbbb", "a"}), seg.names());
		EXPECT_EQ(collector->procstat.size, (size_t)seg.header()->size_allocated);

		// unlink the middle one, as a pass does with a query nobody reads
		tvk_procstat_query_t *c = seg.at(seg.header()->queries);

		c->next = seg.at(c->next)->next;
	}

	// the next growth rebuilds the segment from what is still listed
	util("d", &value, &msg);

	segment seg(collector->procstat.shmid);

	EXPECT_EQ((std::vector<std::string>{"d", "c", "a"}), seg.names());
	EXPECT_EQ(header + 3 * query + 3 * 8, collector->procstat.size);
	EXPECT_EQ(collector->procstat.size, seg.header()->size);
}

TEST_F(Procstat, TheItemWaitsUpToTheTimeoutForData)
{
	AGENT_REQUEST request;
	AGENT_RESULT result;
	int saved_timeout = CONFIG_TIMEOUT;

	CONFIG_TIMEOUT = 1;
	init_request(&request);
	init_result(&result);
	ASSERT_EQ(SUCCEED, parse_item_key("proc.cpu.util[busy]", &request));

	tvk_timespec_t start, end;

	tvk_timespec(&start);
	EXPECT_EQ(SYSINFO_FAIL, PROC_CPU_UTIL(&request, &result));
	tvk_timespec(&end);
	ASSERT_NE(0, result.type & RESULT_TYPE_MESSAGE);
	EXPECT_STREQ("Timeout while waiting for collector data.", result.msg);
	EXPECT_LE(1.0, seconds(end) - seconds(start));

	free_result(&result);
	free_request(&request);
	CONFIG_TIMEOUT = saved_timeout;

	// without the collector's data
	free_collector_data();
	EXPECT_EQ(FAIL, tvk_procstat_collector_started());
	tvk_procstat_collect();
}

} // namespace
