#ifndef TARVIK_TVKTIME_H
#define TARVIK_TVKTIME_H

// Clock, time-zone and alarm functions.  All state is private to the calling
// process (the programs are made of forked processes, not threads).
//
// Implemented in src/libs/tvkcommon/time.cpp.

#include "tvktypes.h"

#include <time.h>

typedef struct
{
	int sec; // seconds since the Unix epoch
	int ns; // 0 to 999999999
} tvk_timespec_t;

// the local offset from UTC
typedef struct
{
	char tz_sign; // '+' or '-'
	int tz_hour;
	int tz_min;
} tvk_timezone_t;

// Fills ts with the current time.  Two calls of one process never return the
// same value while the clock stands still or moves less than the corrections
// already handed out: such a reading becomes the last value + 1 ns.
void tvk_timespec(tvk_timespec_t *ts);

// what tvk_timespec keeps between calls
typedef struct
{
	tvk_timespec_t last_raw; // the previous raw clock reading
	tvk_timespec_t last_ts; // the value handed out for it
} tvk_timespec_state_t;

// The core of tvk_timespec without the clock, so that a reading can be given:
// the value for the raw reading raw in ts, and state updated.
void tvk_timespec_correct(const tvk_timespec_t *raw, tvk_timespec_state_t *state, tvk_timespec_t *ts);

// seconds since the Unix epoch, nanoseconds as fraction
double tvk_time(void);

// tvk_time() + 2208988800: seconds since 1900-01-01 (the NTP epoch)
double tvk_current_time(void);

// local broken-down time, milliseconds of the current second and, when tz is
// not null, the local offset from UTC
void tvk_get_time(struct tm *tm, long *milliseconds, tvk_timezone_t *tz);

// seconds east of UTC at t; tm receives the local time at t
long tvk_get_timezone_offset(time_t t, struct tm *tm);

// Calendar arithmetic on the Gregorian calendar, without the time zone.
// calculate_dayofweek: 1 (Monday) to 7 (Sunday), FAIL for a month outside
// 1..12; tvk_day_in_month: the days of the month, 30 for a month outside
// 1..12; tvk_utc_time: a UTC date and time to Unix seconds, FAIL for a year
// before 1970, a month, day, hour (0-23), minute (0-59) or second (0-61) out
// of range, or a result beyond a signed 32-bit count.
int calculate_dayofweek(int year, int mon, int mday);
int tvk_day_in_month(int year, int mon);
int tvk_utc_time(int year, int mon, int mday, int hour, int min, int sec, int *t);

// milliseconds from ts to now
tvk_uint64_t tvk_get_duration_ms(const tvk_timespec_t *ts);

// The one alarm of a process.  tvk_alarm_on clears the timed-out flag and
// schedules SIGALRM after seconds (returns the seconds left of a previous
// alarm); tvk_alarm_off cancels it, clears the flag and returns the seconds
// that were left.  The SIGALRM handler calls tvk_alarm_flag_set; the handler
// is installed without SA_RESTART so blocking calls fail with EINTR.
unsigned int tvk_alarm_on(unsigned int seconds);
unsigned int tvk_alarm_off(void);
void tvk_alarm_flag_set(void);
void tvk_alarm_flag_clear(void);

// SUCCEED when the alarm fired since the last tvk_alarm_on, FAIL otherwise
int tvk_alarm_timed_out(void);

// The alarm as a deadline, for code that bounds each of its waits with the
// time left itself and needs the signal only around calls that wait on it.
// tvk_alarm_on_deferred sets the deadline seconds from now as tvk_alarm_on
// does, but starts no timer while none is running (a running timer is
// replaced by tvk_alarm_on); tvk_alarm_timed_out says SUCCEED once the
// deadline has passed.  tvk_alarm_start_deferred starts the timer for the
// time left (or sets the timed-out flag when none is left); tvk_alarm_off
// ends either form, with a system call only when a timer was started.
void tvk_alarm_on_deferred(unsigned int seconds);
void tvk_alarm_start_deferred(void);

// SUCCEED with the time left before the alarm is due in left (zero once it is
// due), FAIL when no alarm is set; read from a monotonic deadline recorded
// when the alarm was set, not from the timer
int tvk_alarm_time_left(struct timespec *left);

// At most once a second, and at once after the clock went back (time_now is
// a tvk_time() value): lets the log check its file (rotation, standard
// streams) and reloads the resolver when "/etc/resolv.conf" changed.
void tvk_update_env(double time_now);

#endif
