// Clock, time-zone and alarm functions, and the periodic environment refresh.
#include "common.h"
#include "tvktime.h"
#include "log.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#include <netinet/in.h>
#include <arpa/nameser.h>
#include <resolv.h>

static volatile sig_atomic_t timed_out = 0;

static int timespec_cmp(const tvk_timespec_t *a, const tvk_timespec_t *b)
{
	if (a->sec != b->sec)
		return a->sec < b->sec ? -1 : 1;

	if (a->ns != b->ns)
		return a->ns < b->ns ? -1 : 1;

	return 0;
}

void tvk_timespec_correct(const tvk_timespec_t *raw, tvk_timespec_state_t *state, tvk_timespec_t *ts)
{
	*ts = *raw;

	// A reading that equals the previous one, or that lies between it and the
	// value last handed out (the corrections ran ahead of the clock), would
	// repeat or reorder stamps: hand out the next nanosecond instead.  A clock
	// that steps back below the previous reading is taken as it is.
	if (0 <= timespec_cmp(raw, &state->last_raw) && 0 >= timespec_cmp(raw, &state->last_ts))
	{
		ts->sec = state->last_ts.sec;
		ts->ns = state->last_ts.ns + 1;

		while (999999999 < ts->ns)
		{
			ts->ns -= 1000000000;
			ts->sec++;
		}
	}

	state->last_raw = *raw;
	state->last_ts = *ts;
}

void tvk_timespec(tvk_timespec_t *ts)
{
	static tvk_timespec_state_t state = {{0, 0}, {0, 0}};
	tvk_timespec_t raw;
	struct timespec tp;
	struct timeval tv;

	if (0 == clock_gettime(CLOCK_REALTIME, &tp))
	{
		raw.sec = (int)tp.tv_sec;
		raw.ns = (int)tp.tv_nsec;
	}
	else if (0 == gettimeofday(&tv, NULL))
	{
		raw.sec = (int)tv.tv_sec;
		raw.ns = (int)tv.tv_usec * 1000;
	}
	else
	{
		raw.sec = (int)time(NULL);
		raw.ns = 0;
	}

	tvk_timespec_correct(&raw, &state, ts);
}

double tvk_time(void)
{
	tvk_timespec_t ts;

	tvk_timespec(&ts);

	return (double)ts.sec + 1.0e-9 * (double)ts.ns;
}

double tvk_current_time(void)
{
	return tvk_time() + 2208988800.0;
}

static int year_days(int year)
{
	return (0 == year % 4 && (0 != year % 100 || 0 == year % 400)) ? 366 : 365;
}

int calculate_dayofweek(int year, int mon, int mday)
{
	// the month offsets of the Gregorian weekday rule, with January and
	// February counted in the year before
	static const int mon_table[] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};

	if (1 > mon || 12 < mon)
		return FAIL;

	if (3 > mon)
		year--;

	return (year + year / 4 - year / 100 + year / 400 + mon_table[mon - 1] + mday - 1) % 7 + 1;
}

int tvk_day_in_month(int year, int mon)
{
	static const int month_days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

	if (1 > mon || 12 < mon)
		return 30;

	return month_days[mon - 1] + (2 == mon && 366 == year_days(year) ? 1 : 0);
}

int tvk_utc_time(int year, int mon, int mday, int hour, int min, int sec, int *t)
{
	// days from 1 January to the first of each month in a common year
	static const int month_start[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};

	if (1970 > year || 1 > mon || 12 < mon || 1 > mday || tvk_day_in_month(year, mon) < mday || 0 > hour ||
			23 < hour || 0 > min || 59 < min || 0 > sec || 61 < sec)
	{
		return FAIL;
	}

	long long days = month_start[mon - 1] + mday - 1;

	if (2 < mon && 366 == year_days(year))
		days++;

	// years are walked, not counted by formula, so a huge year ends the loop
	// as soon as the count no longer fits
	for (int y = 1970; y < year && days <= 0x7fffffffLL / 86400; y++)
		days += year_days(y);

	long long seconds = days * 86400 + hour * 3600 + min * 60 + sec;

	if (0x7fffffffLL < seconds)
		return FAIL;

	*t = (int)seconds;

	return SUCCEED;
}

long tvk_get_timezone_offset(time_t t, struct tm *tm)
{
	struct tm tm_utc;

	localtime_r(&t, tm);
	gmtime_r(&t, &tm_utc);

	long offset = (tm->tm_yday - tm_utc.tm_yday) * 86400L + (tm->tm_hour - tm_utc.tm_hour) * 3600L +
			(tm->tm_min - tm_utc.tm_min) * 60L;

	// across a year end the days of the year count from different years
	int utc_year = tm_utc.tm_year, local_year = tm->tm_year;

	while (utc_year < local_year)
		offset += year_days(1900 + utc_year++) * 86400L;

	while (local_year < utc_year)
		offset -= year_days(1900 + local_year++) * 86400L;

	return offset;
}

void tvk_get_time(struct tm *tm, long *milliseconds, tvk_timezone_t *tz)
{
	struct timeval current_time;

	gettimeofday(&current_time, NULL);

	time_t t = current_time.tv_sec;

	localtime_r(&t, tm);
	*milliseconds = current_time.tv_usec / 1000;

	if (NULL != tz)
	{
		struct tm tm_local;
		long offset = tvk_get_timezone_offset(t, &tm_local);

		tz->tz_sign = (0 <= offset ? '+' : '-');
		offset = labs(offset);
		tz->tz_hour = (int)(offset / 3600);
		tz->tz_min = (int)((offset - tz->tz_hour * 3600) / 60);
	}
}

tvk_uint64_t tvk_get_duration_ms(const tvk_timespec_t *ts)
{
	tvk_timespec_t now;

	tvk_timespec(&now);

	return (tvk_uint64_t)((now.sec - ts->sec) * 1e3 + (now.ns - ts->ns) / 1e6);
}

// The alarm's deadline on the monotonic clock, which the real-time interval
// timer runs on as well, so waits can be bounded without reading the timer.
static struct timespec alarm_deadline;
static int alarm_set = 0;
// The timer may be running.  It starts as "may": an alarm can survive exec,
// and the first cancel settles it.
static int alarm_started = 1;

static void alarm_deadline_set(unsigned int seconds)
{
	clock_gettime(CLOCK_MONOTONIC, &alarm_deadline);
	alarm_deadline.tv_sec += seconds;
	alarm_set = (0 != seconds);
}

// the time from now to the deadline, zero once it has passed
static void alarm_deadline_left(struct timespec *left)
{
	struct timespec now;

	clock_gettime(CLOCK_MONOTONIC, &now);

	left->tv_sec = alarm_deadline.tv_sec - now.tv_sec;
	left->tv_nsec = alarm_deadline.tv_nsec - now.tv_nsec;

	if (0 > left->tv_nsec)
	{
		left->tv_nsec += 1000000000;
		left->tv_sec--;
	}

	if (0 > left->tv_sec)
		left->tv_sec = left->tv_nsec = 0;
}

unsigned int tvk_alarm_on(unsigned int seconds)
{
	tvk_alarm_flag_clear();
	// recorded before the timer starts, so the deadline is never later than the signal
	alarm_deadline_set(seconds);
	alarm_started = (0 != seconds);

	return alarm(seconds);
}

unsigned int tvk_alarm_off(void)
{
	unsigned int ret = 0;

	if (0 != alarm_started)
	{
		ret = alarm(0);
	}
	else if (0 != alarm_set)
	{
		struct timespec left;

		// rounded as alarm() reports it: to the nearest second, never 0 while time is left
		alarm_deadline_left(&left);
		ret = (unsigned int)left.tv_sec;

		if (500000000 <= left.tv_nsec || (0 == ret && 0 < left.tv_nsec))
			ret++;
	}

	alarm_set = 0;
	alarm_started = 0;
	tvk_alarm_flag_clear();

	return ret;
}

void tvk_alarm_on_deferred(unsigned int seconds)
{
	// a running timer must be replaced, and 0 cancels: both need the timer itself
	if (0 != alarm_started || 0 == seconds)
	{
		(void)tvk_alarm_on(seconds);
		return;
	}

	tvk_alarm_flag_clear();
	alarm_deadline_set(seconds);
}

void tvk_alarm_start_deferred(void)
{
	struct itimerval it;
	struct timespec left;

	if (0 != alarm_started || 0 == alarm_set)
		return;

	alarm_deadline_left(&left);

	if (0 == left.tv_sec && 0 == left.tv_nsec)
	{
		// due already: what its signal would have said
		tvk_alarm_flag_set();
		return;
	}

	memset(&it, 0, sizeof(it));
	it.it_value.tv_sec = left.tv_sec;
	// rounded up: the signal must not come before the deadline the waits used
	it.it_value.tv_usec = (left.tv_nsec + 999) / 1000;

	if (1000000 <= it.it_value.tv_usec)
	{
		it.it_value.tv_sec++;
		it.it_value.tv_usec -= 1000000;
	}

	if (0 == setitimer(ITIMER_REAL, &it, NULL))
		alarm_started = 1;
	else
		tvk_alarm_flag_set();
}

int tvk_alarm_time_left(struct timespec *left)
{
	if (0 == alarm_set)
		return FAIL;

	alarm_deadline_left(left);

	return SUCCEED;
}

void tvk_alarm_flag_set(void)
{
	timed_out = 1;
}

void tvk_alarm_flag_clear(void)
{
	timed_out = 0;
}

int tvk_alarm_timed_out(void)
{
	if (0 != timed_out)
		return SUCCEED;

	// a deferred alarm has no signal to say that it is due
	if (0 != alarm_set && 0 == alarm_started)
	{
		struct timespec left;

		alarm_deadline_left(&left);

		if (0 == left.tv_sec && 0 == left.tv_nsec)
			return SUCCEED;
	}

	return FAIL;
}

static void update_resolver_conf(void)
{
	static time_t mtime = 0;
	static int seen = 0;
	struct stat buf;

	if (0 != stat("/etc/resolv.conf", &buf))
		return;

	if (0 != seen && buf.st_mtime == mtime)
		return;

	seen = 1;
	mtime = buf.st_mtime;

	if (0 != res_init())
		tarvik_log(LOGLEVEL_WARNING, "update_resolver_conf(): res_init() failed");
}

void tvk_update_env(double time_now)
{
	static double time_update = 0;

	// a clock set back refreshes at once: else the log and the resolver
	// would wait until the clock is back where it was
	if (time_now >= time_update && 1.0 >= time_now - time_update)
		return;

	time_update = time_now;

	tvk_handle_log();
	update_resolver_conf();
}
