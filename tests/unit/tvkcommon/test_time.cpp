// Time stamps, time-zone offsets, the process alarm and the environment refresh.
#include "tvktest.h"
#include "tvktime.h"
#include "log.h"
#include "mutexs.h"

#include <signal.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace
{

TEST(Time, TimespecIsStrictlyIncreasingWithinOneProcess)
{
	tvk_timespec_t prev, ts;

	tvk_timespec(&prev);

	for (int i = 0; i < 1000000; i++)
	{
		tvk_timespec(&ts);

		ASSERT_LE(0, ts.ns);
		ASSERT_GT(1000000000, ts.ns);
		ASSERT_TRUE(ts.sec > prev.sec || (ts.sec == prev.sec && ts.ns > prev.ns))
				<< prev.sec << "." << prev.ns << " then " << ts.sec << "." << ts.ns;

		prev = ts;
	}
}

TEST(Time, TimeAndNtpEpoch)
{
	double t = tvk_time();

	EXPECT_NEAR((double)time(NULL), t, 1.0);

	double ntp = tvk_current_time();

	EXPECT_NEAR(t + 2208988800.0, ntp, 1.0);
	EXPECT_LT(2208988800.0 + t - 1, ntp);
}

TEST(Time, DurationSinceAStamp)
{
	tvk_timespec_t ts;

	tvk_timespec(&ts);
	ts.sec -= 2;

	tvk_uint64_t ms = tvk_get_duration_ms(&ts);

	EXPECT_LE(2000u, ms);
	EXPECT_GT(3000u, ms);
}

// sets TZ for one test and restores it
class TimeZone : public ::testing::Test
{
  protected:
	std::string saved;
	bool had = false;

	void SetUp() override
	{
		const char *tz = getenv("TZ");

		if ((had = (NULL != tz)))
			saved = tz;
	}

	void TearDown() override
	{
		if (had)
			setenv("TZ", saved.c_str(), 1);
		else
			unsetenv("TZ");
		tzset();
	}

	static void use(const char *tz)
	{
		setenv("TZ", tz, 1);
		tzset();
	}
};

TEST_F(TimeZone, CurrentOffsetSignHoursAndMinutes)
{
	const struct
	{
		const char *tz;
		char sign;
		int hour, min;
	} cases[] = {{"<+0530>-5:30", '+', 5, 30}, {"<-03>3", '-', 3, 0}, {"<-0330>3:30", '-', 3, 30},
			{"UTC0", '+', 0, 0}, {"<+14>-14", '+', 14, 0}};

	for (const auto &c : cases)
	{
		use(c.tz);

		struct tm tm;
		long ms = -1;
		tvk_timezone_t tz;
		time_t now = time(NULL);

		tvk_get_time(&tm, &ms, &tz);

		EXPECT_EQ(c.sign, tz.tz_sign) << c.tz;
		EXPECT_EQ(c.hour, tz.tz_hour) << c.tz;
		EXPECT_EQ(c.min, tz.tz_min) << c.tz;
		EXPECT_LE(0, ms);
		EXPECT_GT(1000, ms);

		struct tm local;

		localtime_r(&now, &local);
		EXPECT_EQ(local.tm_year, tm.tm_year);
		EXPECT_EQ(local.tm_yday, tm.tm_yday);
	}
}

// The day of the year restarts at a year end, in local time and UTC apart.
TEST_F(TimeZone, OffsetAcrossTheYearEnd)
{
	const time_t new_year_2024 = 1704067200; // 2024-01-01 00:00:00 UTC
	const time_t new_year_2025 = 1735689600; // 2025-01-01 00:00:00 UTC, after a leap year
	const struct
	{
		const char *tz;
		time_t t;
		long offset;
	} cases[] = {
			{"<+0530>-5:30", new_year_2024 - 1800, 19800}, // local already in 2024
			{"<+0530>-5:30", new_year_2024 - 7200, 19800},
			{"<-03>3", new_year_2024 + 1800, -10800}, // local still in 2023
			{"<-03>3", new_year_2025 + 1800, -10800}, // local 31 Dec of a leap year
			{"<+14>-14", new_year_2025 - 3600, 50400},
			{"<-03>3", new_year_2024 + 86400, -10800},
	};

	for (const auto &c : cases)
	{
		use(c.tz);

		struct tm tm;

		EXPECT_EQ(c.offset, tvk_get_timezone_offset(c.t, &tm)) << c.tz << " " << c.t;
	}
}

void on_alarm(int)
{
	tvk_alarm_flag_set();
}

TEST(Alarm, TimedOutFlagAndInterruptedRead)
{
	struct sigaction sa = {}, saved;
	int fds[2];
	char c;

	// as the programs install it: no SA_RESTART, so the read fails
	sa.sa_handler = on_alarm;
	sigemptyset(&sa.sa_mask);
	sigaction(SIGALRM, &sa, &saved);
	ASSERT_EQ(0, pipe(fds));

	tvk_alarm_on(1);
	EXPECT_EQ(FAIL, tvk_alarm_timed_out());

	errno = 0;
	EXPECT_EQ(-1, read(fds[0], &c, 1));
	EXPECT_EQ(EINTR, errno);
	EXPECT_EQ(SUCCEED, tvk_alarm_timed_out());

	EXPECT_EQ(0u, tvk_alarm_off());
	EXPECT_EQ(FAIL, tvk_alarm_timed_out());

	// a fired alarm is forgotten by the next one
	tvk_alarm_flag_set();
	EXPECT_EQ(0u, tvk_alarm_on(5));
	EXPECT_EQ(FAIL, tvk_alarm_timed_out());

	unsigned int left = tvk_alarm_off();

	EXPECT_LE(4u, left);
	EXPECT_GE(5u, left);
	EXPECT_EQ(FAIL, tvk_alarm_timed_out());

	close(fds[0]);
	close(fds[1]);
	sigaction(SIGALRM, &saved, NULL);
}

// The refresh lets the log recreate a missing file; within one second it
// does nothing, unless the clock went back.
TEST(UpdateEnv, WorksAtMostOnceASecond)
{
	TempDir dir;
	std::string path = dir.path + "/agent.log";
	char *error = NULL;

	ASSERT_EQ(SUCCEED, tvk_locks_create(&error)) << error;

	int rc = run_child([&] {
		char *err = NULL;
		struct stat st;

		if (SUCCEED != tarvik_open_log(LOGTYPE_FILE, LOGLEVEL_WARNING, path.c_str(), &err))
			return 10;

		double now = tvk_time();

		unlink(path.c_str());
		tvk_update_env(now);
		if (0 != stat(path.c_str(), &st))
			return 1;

		unlink(path.c_str());
		tvk_update_env(now + 0.5);
		if (0 == stat(path.c_str(), &st))
			return 2;

		tvk_update_env(now + 1.5);
		if (0 != stat(path.c_str(), &st))
			return 3;

		// a clock set back does not hold the refresh until it is back
		// where it was
		unlink(path.c_str());
		tvk_update_env(now - 3600);
		if (0 != stat(path.c_str(), &st))
			return 4;

		unlink(path.c_str());
		tvk_update_env(now - 3599.5);
		if (0 == stat(path.c_str(), &st))
			return 5;

		tarvik_close_log();

		return 0;
	});

	EXPECT_EQ(0, rc);

	semctl(TVK_SEM_LIST_ID, 0, IPC_RMID);
	TVK_SEM_LIST_ID = -1;
}

TEST(Time, TimespecCorrectionOfGivenReadings)
{
	const struct
	{
		const char *what;
		tvk_timespec_t last_raw, last_ts, raw, expected;
	} cases[] = {
			{"same reading", {100, 500}, {100, 500}, {100, 500}, {100, 501}},
			{"between the previous reading and the last value", {100, 500}, {100, 510}, {100, 505}, {100, 511}},
			{"at the last value", {100, 500}, {100, 510}, {100, 510}, {100, 511}},
			{"past the last value", {100, 500}, {100, 510}, {100, 511}, {100, 511}},
			{"clock stepped back", {100, 500}, {100, 510}, {99, 7}, {99, 7}},
			{"just below the previous reading", {100, 500}, {100, 510}, {100, 499}, {100, 499}},
			{"carry into the next second", {100, 999999999}, {100, 999999999}, {100, 999999999}, {101, 0}},
			{"carry of a value that ran ahead", {100, 999999998}, {100, 999999999}, {100, 999999999}, {101, 0}},
			{"last value already in the next second", {100, 999999990}, {101, 4}, {101, 0}, {101, 5}},
	};

	for (const auto &c : cases)
	{
		tvk_timespec_state_t state = {c.last_raw, c.last_ts};
		tvk_timespec_t ts = {-1, -1};

		tvk_timespec_correct(&c.raw, &state, &ts);

		EXPECT_EQ(c.expected.sec, ts.sec) << c.what;
		EXPECT_EQ(c.expected.ns, ts.ns) << c.what;

		// the raw reading is kept, not the corrected one
		EXPECT_EQ(c.raw.sec, state.last_raw.sec) << c.what;
		EXPECT_EQ(c.raw.ns, state.last_raw.ns) << c.what;
		EXPECT_EQ(ts.sec, state.last_ts.sec) << c.what;
		EXPECT_EQ(ts.ns, state.last_ts.ns) << c.what;
	}
}

TEST(Time, TimespecBurstWithinOneTick)
{
	tvk_timespec_state_t state = {{0, 0}, {0, 0}};
	const tvk_timespec_t tick = {200, 999999997}, next = {201, 1}, later = {201, 2};
	tvk_timespec_t ts;

	tvk_timespec_correct(&tick, &state, &ts);
	EXPECT_EQ(200, ts.sec);
	EXPECT_EQ(999999997, ts.ns);

	// 1, 2, 3 ... ns apart while the clock stands still, across the second
	const int ns[] = {999999998, 999999999, 0, 1};

	for (int i = 0; i < 4; i++)
	{
		tvk_timespec_correct(&tick, &state, &ts);
		EXPECT_EQ(2 > i ? 200 : 201, ts.sec) << i;
		EXPECT_EQ(ns[i], ts.ns) << i;
	}

	// the clock moved, but not past the values handed out
	tvk_timespec_correct(&next, &state, &ts);
	EXPECT_EQ(201, ts.sec);
	EXPECT_EQ(2, ts.ns);

	// the same reading as the last value, after the clock moved: still later
	tvk_timespec_correct(&later, &state, &ts);
	EXPECT_EQ(201, ts.sec);
	EXPECT_EQ(3, ts.ns);
}

} // namespace
