#ifndef TARVIK_TVKINTERVAL_H
#define TARVIK_TVKINTERVAL_H

// Item update intervals as a monitoring server writes them: a simple interval,
// flexible intervals that change it during weekly periods, and scheduling
// intervals that name calendar moments ("30s;5m/1-5,09:00-18:00;wd1-5h9").
//
// Implemented in src/libs/tvkcommon/interval.cpp.

#include "tvktypes.h"

#include <time.h>

#define SEC_PER_MIN 60
#define SEC_PER_HOUR 3600
#define SEC_PER_DAY 86400
#define SEC_PER_WEEK (7 * SEC_PER_DAY)
#define SEC_PER_YEAR (365 * SEC_PER_DAY)

// the "never" time: 1 January 2038, 00:00 UTC
#define TVK_JAN_2038 2145916800

// the length argument of is_time_suffix that means "the whole text"
#define TVK_LENGTH_UNLIMITED 0x7fffffff

// the finest filter of a scheduling interval
#define TVK_SCHEDULER_FILTER_DAY 1
#define TVK_SCHEDULER_FILTER_HOUR 2
#define TVK_SCHEDULER_FILTER_MINUTE 3
#define TVK_SCHEDULER_FILTER_SECOND 4

typedef struct
{
	int start_day; // 1 = Monday to 7 = Sunday
	int end_day;
	int start_time; // seconds of the day, 0 to 86400
	int end_time;
} tvk_time_period_t;

typedef struct tvk_flexible_interval
{
	tvk_time_period_t period;
	int delay; // seconds
	struct tvk_flexible_interval *next;
} tvk_flexible_interval_t;

// one 'from-to/step' element of a filter
typedef struct tvk_scheduler_filter
{
	int start;
	int end;
	int step;
	struct tvk_scheduler_filter *next;
} tvk_scheduler_filter_t;

typedef struct tvk_scheduler_interval
{
	tvk_scheduler_filter_t *mdays; // each null when absent
	tvk_scheduler_filter_t *wdays;
	tvk_scheduler_filter_t *hours;
	tvk_scheduler_filter_t *minutes;
	tvk_scheduler_filter_t *seconds;
	int filter_level; // TVK_SCHEDULER_FILTER_*: the finest filter given
	struct tvk_scheduler_interval *next;
} tvk_scheduler_interval_t;

typedef struct
{
	tvk_flexible_interval_t *flexible;
	tvk_scheduler_interval_t *scheduling;
} tvk_custom_interval_t;

// SUCCEED when the first length characters of str (the whole text for
// TVK_LENGTH_UNLIMITED) are a non-negative decimal number with an optional
// suffix s, m, h, d or w; value (may be null) receives seconds.  Values above
// 2147483647 seconds fail.
int is_time_suffix(const char *str, int *value, int length);

// SUCCEED when str starts with a user macro "{$NAME}" or "{$NAME:context}";
// len receives its length
int parse_user_macro(const char *str, int *len);

// is_time_suffix up to the first sep (or the end); len receives the length
int parse_simple_interval(const char *str, int *len, char sep, int *value);

// "H:MM" or "HH:MM" within the first len characters of text, "24:00" the only
// time of hour 24; time receives seconds of the day, parsed_len the length
int time_parse(int *time, const char *text, int len, int *parsed_len);

// "d[-d],hh:mm-hh:mm" taking exactly len characters
int time_period_parse(tvk_time_period_t *period, const char *text, int len);

// SUCCEED when tm lies within the period (Sunday counted as 7; the end time
// excluded)
int check_time_period(const tvk_time_period_t period, const struct tm *tm);

// For a ';'-separated list of periods: res receives SUCCEED when the local
// time at time lies in any of them, FAIL otherwise; FAIL when a period does
// not parse.
int tvk_check_time_period(const char *period, time_t time, int *res);

// one scheduling interval (len characters of text) into interval, which the
// caller zeroes; one filter of a kind (min to max, at most var_len digits)
int scheduler_interval_parse(tvk_scheduler_interval_t *interval, const char *text, int len);
int scheduler_parse_filter(
		tvk_scheduler_filter_t **filter, const char *text, int *len, int min, int max, int var_len);

// Parses a whole interval text.  custom_intervals (may be null when the caller
// wants the simple interval only) receives the custom lists, to be freed with
// tvk_custom_interval_free; error (may be null) "Invalid %s interval ...".
int tvk_interval_preproc(
		const char *interval_str, int *simple_interval, tvk_custom_interval_t **custom_intervals, char **error);

// checks an interval text in which user macros may stand for numbers, periods
// and whole custom intervals; error receives the reason
int tvk_validate_interval(const char *str, char **error);

// the smallest delay of the flexible intervals active at now, default_delay
// when none is
int get_current_delay(int default_delay, const tvk_flexible_interval_t *flex_intervals, time_t now);

// the nearest moment after now (within a week) at which a flexible period
// starts or ends; FAIL when there are no flexible intervals
int get_next_delay_interval(const tvk_flexible_interval_t *flex_intervals, time_t now, time_t *next_interval);

// the first moment after now allowed by any of the scheduling intervals of the
// list, in local time; 0 for an empty list
time_t scheduler_get_nextcheck(const tvk_scheduler_interval_t *interval, time_t now);

// The next check of an item: active agent items (item type 7) at now plus the
// interval; others at the first multiple of the delay in force (offset by
// seed) after now, searched for a year across the flexible periods, or the
// scheduled moment when that is earlier.  TVK_JAN_2038 when never.
int calculate_item_nextcheck(tvk_uint64_t seed, int item_type, int simple_interval,
		const tvk_custom_interval_t *custom_intervals, time_t now);
// the first moment from disable_until on at which the delay in force is not
// 0, or the scheduled moment when that is earlier
int calculate_item_nextcheck_unreachable(
		int simple_interval, const tvk_custom_interval_t *custom_intervals, time_t disable_until);
// the next multiple of delay, offset by hostid % delay, after now;
// TVK_JAN_2038 for a delay of 0
time_t calculate_proxy_nextcheck(tvk_uint64_t hostid, unsigned int delay, time_t now);
// the next check of an agent item from its delay text, or at the
// refresh_unsupported rate when state is not 0 (normal); FAIL with error and
// TVK_JAN_2038 when the text does not parse
int tvk_get_agent_item_nextcheck(tvk_uint64_t itemid, const char *delay, unsigned char state, int now,
		int refresh_unsupported, int *nextcheck, char **error);

// seconds from now to nextcheck within [0, max_sleeptime]; max_sleeptime for
// a nextcheck of FAIL
int calculate_sleeptime(int nextcheck, int max_sleeptime);

void flexible_interval_free(tvk_flexible_interval_t *interval);
void scheduler_filter_free(tvk_scheduler_filter_t *filter);
void scheduler_interval_free(tvk_scheduler_interval_t *interval);
void tvk_custom_interval_free(tvk_custom_interval_t *custom_intervals);

#endif
