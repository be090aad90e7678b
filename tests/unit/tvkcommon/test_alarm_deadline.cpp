// The alarm as a deadline: the time left read without the timer, and the
// deferred form whose timer starts only when something must wait on it.
#include "tvktest.h"
#include "tvktime.h"

#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

namespace
{

volatile sig_atomic_t signals = 0;

void on_alarm(int)
{
	signals++;
	tvk_alarm_flag_set();
}

// seconds on the real-time timer, 0 when it is not running
double timer_left(void)
{
	struct itimerval it;

	getitimer(ITIMER_REAL, &it);

	return (double)it.it_value.tv_sec + (double)it.it_value.tv_usec / 1e6;
}

double left_of(const struct timespec &ts)
{
	return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

class AlarmDeadline : public ::testing::Test
{
  protected:
	struct sigaction saved;

	void SetUp() override
	{
		struct sigaction sa = {};

		sa.sa_handler = on_alarm;
		sigemptyset(&sa.sa_mask);
		sigaction(SIGALRM, &sa, &saved);
		tvk_alarm_off();
		signals = 0;
	}

	void TearDown() override
	{
		tvk_alarm_off();
		sigaction(SIGALRM, &saved, NULL);
	}
};

TEST_F(AlarmDeadline, TimeLeftFollowsTheArmedAlarm)
{
	struct timespec left;

	EXPECT_EQ(FAIL, tvk_alarm_time_left(&left));

	tvk_alarm_on(3);
	ASSERT_EQ(SUCCEED, tvk_alarm_time_left(&left));
	EXPECT_LE(left_of(left), 3.0);
	EXPECT_GT(left_of(left), 2.9);
	// never later than the timer's signal
	EXPECT_LE(left_of(left), timer_left() + 1e-3);

	tvk_alarm_off();
	EXPECT_EQ(FAIL, tvk_alarm_time_left(&left));
	EXPECT_EQ(0.0, timer_left());
}

TEST_F(AlarmDeadline, DeferredStartsNoTimerUntilAsked)
{
	struct timespec left;

	tvk_alarm_on_deferred(3);
	EXPECT_EQ(0.0, timer_left());
	EXPECT_EQ(FAIL, tvk_alarm_timed_out());
	ASSERT_EQ(SUCCEED, tvk_alarm_time_left(&left));
	EXPECT_GT(left_of(left), 2.9);

	usleep(200000);
	tvk_alarm_start_deferred();

	// the timer runs for what is left of the deadline, not for the whole time again
	EXPECT_LT(timer_left(), 2.85);
	EXPECT_GT(timer_left(), 2.5);

	tvk_alarm_off();
	EXPECT_EQ(0.0, timer_left());
	EXPECT_EQ(FAIL, tvk_alarm_time_left(&left));
}

TEST_F(AlarmDeadline, DeferredReplacesARunningTimer)
{
	tvk_alarm_on(1);
	tvk_alarm_on_deferred(5);

	// the earlier alarm must not cut the new time short
	EXPECT_GT(timer_left(), 4.5);

	tvk_alarm_on(1);
	tvk_alarm_on_deferred(0);
	EXPECT_EQ(0.0, timer_left());
}

TEST_F(AlarmDeadline, DeferredDeadlineTimesOutWithoutASignal)
{
	struct timespec left;

	tvk_alarm_on_deferred(1);
	usleep(1050000);

	EXPECT_EQ(SUCCEED, tvk_alarm_timed_out());
	ASSERT_EQ(SUCCEED, tvk_alarm_time_left(&left));
	EXPECT_EQ(0, left.tv_sec);
	EXPECT_EQ(0, left.tv_nsec);
	EXPECT_EQ(0, signals);

	// due already: no timer, the flag says it
	tvk_alarm_start_deferred();
	EXPECT_EQ(0.0, timer_left());
	EXPECT_EQ(SUCCEED, tvk_alarm_timed_out());

	tvk_alarm_off();
	EXPECT_EQ(FAIL, tvk_alarm_timed_out());
}

TEST_F(AlarmDeadline, StartedDeferredAlarmSignals)
{
	int fds[2];
	char c;

	ASSERT_EQ(0, pipe(fds));

	tvk_alarm_on_deferred(1);
	tvk_alarm_start_deferred();

	// blocking calls are interrupted as by tvk_alarm_on
	errno = 0;
	EXPECT_EQ(-1, read(fds[0], &c, 1));
	EXPECT_EQ(EINTR, errno);
	EXPECT_EQ(1, signals);
	EXPECT_EQ(SUCCEED, tvk_alarm_timed_out());

	close(fds[0]);
	close(fds[1]);
}

} // namespace
