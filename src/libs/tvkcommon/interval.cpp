// Update intervals: the parsers of simple, flexible and scheduling intervals
// and the calculators of the next check that read them.
#include "common.h"
#include "tvkinterval.h"
#include "tvktoken.h"
#include "log.h"

#include <ctype.h>

// the item type of active agent items, whose queue position is simply now
// plus the interval
#define ITEM_TYPE_AGENT_ACTIVE 7

// item states: a state other than normal checks at the unsupported rate
#define ITEM_STATE_NORMAL 0

int is_time_suffix(const char *str, int *value, int length)
{
	const int max = 0x7fffffff;
	int len = length, value_tmp = 0, factor = 1;

	if ('\0' == *str || 0 >= len || 0 == isdigit((unsigned char)*str))
		return FAIL;

	while ('\0' != *str && 0 < len && 0 != isdigit((unsigned char)*str))
	{
		int c = *str - '0';

		if ((max - c) / 10 < value_tmp)
			return FAIL;

		value_tmp = value_tmp * 10 + c;
		str++;
		len--;
	}

	if ('\0' != *str && 0 < len)
	{
		if (NULL == strchr("smhdw", *str))
			return FAIL;

		factor = (int)suffix2factor(*str);
		str++;
		len--;
	}

	if (TVK_LENGTH_UNLIMITED == length ? '\0' != *str : 0 != len)
		return FAIL;

	if (max / factor < value_tmp)
		return FAIL;

	if (NULL != value)
		*value = value_tmp * factor;

	return SUCCEED;
}

int parse_user_macro(const char *str, int *len)
{
	int macro_r, context_l, context_r;
	unsigned char context_op;

	if (SUCCEED != tvk_user_macro_parse(str, &macro_r, &context_l, &context_r, &context_op))
		return FAIL;

	*len = macro_r + 1;

	return SUCCEED;
}

int parse_simple_interval(const char *str, int *len, char sep, int *value)
{
	const char *delim = strchr(str, sep);
	int length = (NULL == delim ? (int)strlen(str) : (int)(delim - str));

	if (SUCCEED != is_time_suffix(str, value, NULL == delim ? TVK_LENGTH_UNLIMITED : length))
		return FAIL;

	*len = length;

	return SUCCEED;
}

int time_parse(int *time, const char *text, int len, int *parsed_len)
{
	const char *ptr = text;
	int hours = 0, minutes;

	// one or two digits of hours: "009:05" is not a time
	while (0 < len && 0 != isdigit((unsigned char)*ptr))
	{
		if (2 == ptr - text)
			return FAIL;

		hours = hours * 10 + (*ptr++ - '0');
		len--;
	}

	if (ptr == text || 24 < hours)
		return FAIL;

	if (0 >= len-- || ':' != *ptr++)
		return FAIL;

	// exactly two digits of minutes
	if (2 > len || 0 == isdigit((unsigned char)ptr[0]) || 0 == isdigit((unsigned char)ptr[1]))
		return FAIL;

	if (2 < len && 0 != isdigit((unsigned char)ptr[2]))
		return FAIL;

	minutes = (ptr[0] - '0') * 10 + (ptr[1] - '0');

	if (59 < minutes || (24 == hours && 0 != minutes))
		return FAIL;

	*parsed_len = (int)(ptr + 2 - text);
	*time = SEC_PER_HOUR * hours + SEC_PER_MIN * minutes;

	return SUCCEED;
}

int time_period_parse(tvk_time_period_t *period, const char *text, int len)
{
	int parsed_len;

	if (0 >= len-- || '1' > *text || '7' < *text)
		return FAIL;

	period->start_day = *text++ - '0';

	if (0 < len && '-' == *text)
	{
		text++;
		len--;

		if (0 >= len-- || '1' > *text || '7' < *text)
			return FAIL;

		period->end_day = *text++ - '0';

		if (period->start_day > period->end_day)
			return FAIL;
	}
	else
		period->end_day = period->start_day;

	if (0 >= len-- || ',' != *text++)
		return FAIL;

	if (SUCCEED != time_parse(&period->start_time, text, len, &parsed_len))
		return FAIL;

	text += parsed_len;
	len -= parsed_len;

	if (0 >= len-- || '-' != *text++)
		return FAIL;

	if (SUCCEED != time_parse(&period->end_time, text, len, &parsed_len))
		return FAIL;

	if (period->start_time >= period->end_time || 0 != len - parsed_len)
		return FAIL;

	return SUCCEED;
}

// the weekday (1 = Monday to 7 = Sunday) and second of the day of tm
static int tm_weekday(const struct tm *tm)
{
	return 0 == tm->tm_wday ? 7 : tm->tm_wday;
}

static int tm_daytime(const struct tm *tm)
{
	return SEC_PER_HOUR * tm->tm_hour + SEC_PER_MIN * tm->tm_min + tm->tm_sec;
}

int check_time_period(const tvk_time_period_t period, const struct tm *tm)
{
	int day = tm_weekday(tm), time = tm_daytime(tm);

	return period.start_day <= day && day <= period.end_day && period.start_time <= time && time < period.end_time
			? SUCCEED
			: FAIL;
}

int tvk_check_time_period(const char *period, time_t time, int *res)
{
	int res_total = FAIL;
	struct tm tm;

	localtime_r(&time, &tm);

	for (;;)
	{
		tvk_time_period_t tp;
		const char *next = strchr(period, ';');

		if (SUCCEED != time_period_parse(&tp, period, NULL == next ? (int)strlen(period) : (int)(next - period)))
			return FAIL;

		if (SUCCEED == check_time_period(tp, &tm))
			res_total = SUCCEED;

		if (NULL == next)
			break;

		period = next + 1;
	}

	*res = res_total;

	return SUCCEED;
}

void flexible_interval_free(tvk_flexible_interval_t *interval)
{
	while (NULL != interval)
	{
		tvk_flexible_interval_t *next = interval->next;

		free(interval);
		interval = next;
	}
}

void scheduler_filter_free(tvk_scheduler_filter_t *filter)
{
	while (NULL != filter)
	{
		tvk_scheduler_filter_t *next = filter->next;

		free(filter);
		filter = next;
	}
}

void scheduler_interval_free(tvk_scheduler_interval_t *interval)
{
	while (NULL != interval)
	{
		tvk_scheduler_interval_t *next = interval->next;

		scheduler_filter_free(interval->mdays);
		scheduler_filter_free(interval->wdays);
		scheduler_filter_free(interval->hours);
		scheduler_filter_free(interval->minutes);
		scheduler_filter_free(interval->seconds);
		free(interval);
		interval = next;
	}
}

void tvk_custom_interval_free(tvk_custom_interval_t *custom_intervals)
{
	if (NULL == custom_intervals)
		return;

	flexible_interval_free(custom_intervals->flexible);
	scheduler_interval_free(custom_intervals->scheduling);
	free(custom_intervals);
}

// a number of at most var_len digits within [min, max] at *text, which is
// advanced past it together with *len
static int scheduler_parse_number(const char **text, int *len, int var_len, int min, int max, int *value)
{
	const char *start = *text;
	int n = 0;

	while (0 < *len && 0 != isdigit((unsigned char)**text))
	{
		if (var_len == *text - start)
			return FAIL;

		n = n * 10 + (*(*text)++ - '0');
		(*len)--;
	}

	if (*text == start || min > n || max < n)
		return FAIL;

	*value = n;

	return SUCCEED;
}

int scheduler_parse_filter(
		tvk_scheduler_filter_t **filter, const char *text, int *len, int min, int max, int var_len)
{
	tvk_scheduler_filter_t *head = NULL, **tail = &head;

	// each kind of filter once per interval
	if (NULL != *filter)
		return FAIL;

	for (;;)
	{
		int start = min, end = max, step = 1;

		if (0 < *len && 0 != isdigit((unsigned char)*text))
		{
			if (SUCCEED != scheduler_parse_number(&text, len, var_len, min, max, &start))
				goto fail;

			if (0 < *len && '-' == *text)
			{
				text++;
				(*len)--;

				if (SUCCEED != scheduler_parse_number(&text, len, var_len, min, max, &end) || end < start)
					goto fail;
			}
			else if (0 < *len && '/' == *text)
				goto fail; // a step needs a range
			else
				end = start;
		}
		else if (0 >= *len || '/' != *text)
			goto fail; // an empty element

		if (0 < *len && '/' == *text)
		{
			text++;
			(*len)--;

			if (SUCCEED != scheduler_parse_number(&text, len, var_len, 1, end - start, &step))
				goto fail;
		}

		tvk_scheduler_filter_t *element = (tvk_scheduler_filter_t *)tvk_malloc(NULL, sizeof(*element));

		element->start = start;
		element->end = end;
		element->step = step;
		element->next = NULL;
		*tail = element;
		tail = &element->next;

		if (0 >= *len || ',' != *text)
			break;

		text++;
		(*len)--;
	}

	*filter = head;

	return SUCCEED;
fail:
	scheduler_filter_free(head);

	return FAIL;
}

int scheduler_interval_parse(tvk_scheduler_interval_t *interval, const char *text, int len)
{
	// the filter kinds from the coarsest; "md" is looked for before "m"
	static const struct
	{
		const char *prefix;
		int level, min, max, var_len;
	} kinds[] = {
			{"md", TVK_SCHEDULER_FILTER_DAY, 1, 31, 2},
			{"wd", TVK_SCHEDULER_FILTER_DAY, 1, 7, 1},
			{"h", TVK_SCHEDULER_FILTER_HOUR, 0, 23, 2},
			{"m", TVK_SCHEDULER_FILTER_MINUTE, 0, 59, 2},
			{"s", TVK_SCHEDULER_FILTER_SECOND, 0, 59, 2},
	};
	tvk_scheduler_filter_t **filters[] = {
			&interval->mdays, &interval->wdays, &interval->hours, &interval->minutes, &interval->seconds};

	if (0 >= len)
		return FAIL;

	while (0 < len)
	{
		size_t k;
		int prefix_len = 0;

		for (k = 0; k < ARRSIZE(kinds); k++)
		{
			prefix_len = (int)strlen(kinds[k].prefix);

			if (prefix_len <= len && 0 == strncmp(text, kinds[k].prefix, (size_t)prefix_len))
				break;
		}

		if (ARRSIZE(kinds) == k)
			return FAIL;

		// no filter after a finer one, and month days only before week days
		if (kinds[k].level < interval->filter_level || (filters[k] == &interval->mdays && NULL != interval->wdays))
			return FAIL;

		int left = len - prefix_len;

		if (SUCCEED !=
				scheduler_parse_filter(
						filters[k], text + prefix_len, &left, kinds[k].min, kinds[k].max, kinds[k].var_len))
		{
			return FAIL;
		}

		interval->filter_level = kinds[k].level;
		text += len - left;
		len = left;
	}

	return SUCCEED;
}

// 'delay/period' taking exactly len characters
static int flexible_interval_parse(tvk_flexible_interval_t *interval, const char *text, int len)
{
	const char *ptr;

	for (ptr = text; 0 < len && '\0' != *ptr && '/' != *ptr; len--, ptr++)
		;

	if (SUCCEED != is_time_suffix(text, &interval->delay, (int)(ptr - text)))
		return FAIL;

	if (0 >= len-- || '/' != *ptr)
		return FAIL;

	return time_period_parse(&interval->period, ptr + 1, len);
}

// the length of the part of text up to the next ';' or the end
static int part_len(const char *text)
{
	const char *delim = strchr(text, ';');

	return NULL == delim ? (int)strlen(text) : (int)(delim - text);
}

int tvk_interval_preproc(
		const char *interval_str, int *simple_interval, tvk_custom_interval_t **custom_intervals, char **error)
{
	tvk_flexible_interval_t *flexible = NULL, **flexible_tail = &flexible;
	tvk_scheduler_interval_t *scheduling = NULL, **scheduling_tail = &scheduling;
	const char *part = interval_str, *interval_type;
	const char *delim = strchr(interval_str, ';');

	interval_type = "update";

	if (SUCCEED !=
			is_time_suffix(interval_str, simple_interval,
					NULL == delim ? TVK_LENGTH_UNLIMITED : (int)(delim - interval_str)))
	{
		goto fail;
	}

	// the custom intervals are parsed even for a caller who wants the simple
	// interval only: the text is valid only as a whole
	while (NULL != delim)
	{
		part = delim + 1;
		delim = strchr(part, ';');

		int len = (NULL == delim ? (int)strlen(part) : (int)(delim - part));

		if (0 != isdigit((unsigned char)*part))
		{
			tvk_flexible_interval_t *interval =
					(tvk_flexible_interval_t *)tvk_malloc(NULL, sizeof(tvk_flexible_interval_t));

			interval->next = NULL;

			if (SUCCEED != flexible_interval_parse(interval, part, len) ||
					(0 == *simple_interval && 0 == interval->delay))
			{
				free(interval);
				interval_type = "flexible";
				goto fail;
			}

			*flexible_tail = interval;
			flexible_tail = &interval->next;
		}
		else
		{
			tvk_scheduler_interval_t *interval =
					(tvk_scheduler_interval_t *)tvk_calloc(NULL, 1, sizeof(tvk_scheduler_interval_t));

			if (SUCCEED != scheduler_interval_parse(interval, part, len))
			{
				scheduler_interval_free(interval);
				interval_type = "scheduling";
				goto fail;
			}

			*scheduling_tail = interval;
			scheduling_tail = &interval->next;
		}
	}

	if (SEC_PER_DAY < *simple_interval || (0 == *simple_interval && NULL == flexible && NULL == scheduling))
	{
		part = interval_str;
		goto fail;
	}

	if (NULL != custom_intervals)
	{
		*custom_intervals = (tvk_custom_interval_t *)tvk_malloc(NULL, sizeof(tvk_custom_interval_t));
		(*custom_intervals)->flexible = flexible;
		(*custom_intervals)->scheduling = scheduling;
	}
	else
	{
		flexible_interval_free(flexible);
		scheduler_interval_free(scheduling);
	}

	return SUCCEED;
fail:
	if (NULL != error)
		*error = tvk_dsprintf(*error, "Invalid %s interval \"%.*s\".", interval_type, part_len(part), part);

	flexible_interval_free(flexible);
	scheduler_interval_free(scheduling);

	return FAIL;
}

// the length of a user macro that makes up the whole part at text (up to ';'
// or the end), -1 when there is none; a macro's context may hold a ';'
static int macro_part_len(const char *text)
{
	int len;

	return SUCCEED == parse_user_macro(text, &len) && ('\0' == text[len] || ';' == text[len]) ? len : -1;
}

int tvk_validate_interval(const char *str, char **error)
{
	int simple_interval, len, custom = 0;

	// a macro stands for a valid, non-zero number
	if (-1 != (len = macro_part_len(str)))
		simple_interval = 1;
	else if (SUCCEED != parse_simple_interval(str, &len, ';', &simple_interval))
	{
		*error = tvk_dsprintf(*error, "Invalid update interval \"%.*s\".", part_len(str), str);
		return FAIL;
	}

	for (str += len; ';' == *str; str += len)
	{
		int delay = 0;

		str++;

		// 'delay/period' with a number or a macro as delay; anything else
		// is a scheduling interval
		if ((SUCCEED == parse_user_macro(str, &len) && (delay = 1, '/' == str[len])) ||
				(SUCCEED == parse_simple_interval(str, &len, '/', &delay) && '/' == str[len]))
		{
			if (0 == delay && 0 == simple_interval)
			{
				*error = tvk_dsprintf(*error, "Invalid flexible interval \"%.*s\".", len, str);
				return FAIL;
			}

			const char *period = str + len + 1;
			tvk_time_period_t tp;

			if (-1 == (len = macro_part_len(period)))
			{
				if (SUCCEED != time_period_parse(&tp, period, part_len(period)))
				{
					*error = tvk_dsprintf(*error, "Invalid flexible period \"%.*s\".", part_len(period), period);
					return FAIL;
				}

				len = part_len(period);
			}

			len += (int)(period - str);
			custom = 1;
			continue;
		}

		// a whole custom interval given by a macro may be either kind
		if (-1 == (len = macro_part_len(str)))
		{
			tvk_scheduler_interval_t *interval =
					(tvk_scheduler_interval_t *)tvk_calloc(NULL, 1, sizeof(tvk_scheduler_interval_t));
			int ret = scheduler_interval_parse(interval, str, part_len(str));

			scheduler_interval_free(interval);

			if (SUCCEED != ret)
			{
				*error = tvk_dsprintf(*error, "Invalid custom interval \"%.*s\".", part_len(str), str);
				return FAIL;
			}

			len = part_len(str);
		}

		custom = 1;
	}

	if (SEC_PER_DAY < simple_interval || (0 == simple_interval && 0 == custom))
	{
		*error = tvk_dsprintf(*error, "Invalid update interval \"%d\"", simple_interval);
		return FAIL;
	}

	return SUCCEED;
}

int get_current_delay(int default_delay, const tvk_flexible_interval_t *flex_intervals, time_t now)
{
	int current_delay = -1;
	struct tm tm;

	localtime_r(&now, &tm);

	for (; NULL != flex_intervals; flex_intervals = flex_intervals->next)
	{
		if ((-1 == current_delay || flex_intervals->delay < current_delay) &&
				SUCCEED == check_time_period(flex_intervals->period, &tm))
		{
			current_delay = flex_intervals->delay;
		}
	}

	return -1 == current_delay ? default_delay : current_delay;
}

int get_next_delay_interval(const tvk_flexible_interval_t *flex_intervals, time_t now, time_t *next_interval)
{
	int day, time, next = 0;
	struct tm tm;

	if (NULL == flex_intervals)
		return FAIL;

	localtime_r(&now, &tm);
	day = tm_weekday(&tm);
	time = tm_daytime(&tm);

	for (; NULL != flex_intervals; flex_intervals = flex_intervals->next)
	{
		const tvk_time_period_t *p = &flex_intervals->period;
		int candidate;

		if (p->start_day <= day && day <= p->end_day && time < p->end_time)
		{
			// active today: its start is still ahead, or its end
			candidate = (time < p->start_time ? p->start_time : p->end_time) - time;
		}
		else if (day < p->end_day)
		{
			// active on a later day of this week
			candidate = SEC_PER_DAY * (day < p->start_day ? p->start_day - day : 1) + p->start_time - time;
		}
		else
			candidate = SEC_PER_DAY * (p->start_day + 7 - day) + p->start_time - time;

		if (0 == next || next > candidate)
			next = candidate;
	}

	*next_interval = now + next;

	return SUCCEED;
}

// The filters below work on a broken-down local time holding the candidate
// moment; a unit without a filter accepts any value when it is coarser than
// the interval's finest filter and only 0 when it is finer.

// the smallest value of filter not below value within [min, max], or -1
static int filter_next(const tvk_scheduler_filter_t *filter, int value, int max, int unfiltered_any)
{
	int next = -1;

	if (NULL == filter)
	{
		if (0 != unfiltered_any)
			return value <= max ? value : -1;

		return 0 == value ? 0 : -1;
	}

	for (; NULL != filter; filter = filter->next)
	{
		int candidate;

		if (value <= filter->start)
			candidate = filter->start;
		else
			candidate = filter->start + (value - filter->start + filter->step - 1) / filter->step * filter->step;

		if (candidate <= filter->end && (-1 == next || candidate < next))
			next = candidate;
	}

	return next;
}

static int filter_allows(const tvk_scheduler_filter_t *filter, int value)
{
	return NULL == filter || value == filter_next(filter, value, value, 1);
}

static void next_day(struct tm *tm)
{
	tm->tm_hour = tm->tm_min = tm->tm_sec = 0;

	if (++tm->tm_mday <= tvk_day_in_month(tm->tm_year + 1900, tm->tm_mon + 1))
		return;

	tm->tm_mday = 1;

	if (12 == ++tm->tm_mon)
	{
		tm->tm_mon = 0;
		tm->tm_year++;
	}
}

// the start of the next hour, minute or second, carried into coarser units
static void next_hour(struct tm *tm)
{
	tm->tm_min = tm->tm_sec = 0;

	if (24 == ++tm->tm_hour)
		next_day(tm);
}

static void next_minute(struct tm *tm)
{
	tm->tm_sec = 0;

	if (60 == ++tm->tm_min)
		next_hour(tm);
}

static void next_second(struct tm *tm)
{
	if (60 <= ++tm->tm_sec)
		next_minute(tm);
}

// Moves tm forward to the nearest day both day filters allow.  Every day of
// the month with every weekday comes round within 28 years, so a longer
// search means a broken filter.
static int scheduler_apply_day_filter(const tvk_scheduler_interval_t *interval, struct tm *tm)
{
	for (int days = 0; days < 28 * 366; days++)
	{
		int year = tm->tm_year + 1900, mon = tm->tm_mon + 1;

		if (filter_allows(interval->mdays, tm->tm_mday) &&
				filter_allows(interval->wdays, calculate_dayofweek(year, mon, tm->tm_mday)))
		{
			return SUCCEED;
		}

		// a day change resets the time of day; past the month's last day
		// the walk goes on at the 1st of the next month
		next_day(tm);
	}

	THIS_SHOULD_NEVER_HAPPEN;

	return FAIL;
}

// the nearest moment at or after tm that the interval allows
static int scheduler_find_moment(const tvk_scheduler_interval_t *interval, struct tm *tm)
{
	if (TVK_SCHEDULER_FILTER_DAY > interval->filter_level || TVK_SCHEDULER_FILTER_SECOND < interval->filter_level)
	{
		THIS_SHOULD_NEVER_HAPPEN;
		return FAIL;
	}

	for (;;)
	{
		int hour, min, sec;

		if (SUCCEED != scheduler_apply_day_filter(interval, tm))
			return FAIL;

		if (-1 ==
				(hour = filter_next(
						 interval->hours, tm->tm_hour, 23, TVK_SCHEDULER_FILTER_HOUR < interval->filter_level)))
		{
			next_day(tm);
			continue;
		}

		if (hour != tm->tm_hour)
		{
			tm->tm_hour = hour;
			tm->tm_min = tm->tm_sec = 0;
		}

		if (-1 ==
				(min = filter_next(
						 interval->minutes, tm->tm_min, 59, TVK_SCHEDULER_FILTER_MINUTE < interval->filter_level)))
		{
			next_hour(tm);
			continue;
		}

		if (min != tm->tm_min)
		{
			tm->tm_min = min;
			tm->tm_sec = 0;
		}

		if (-1 == (sec = filter_next(interval->seconds, tm->tm_sec, 59, 0)))
		{
			next_minute(tm);
			continue;
		}

		tm->tm_sec = sec;

		return SUCCEED;
	}
}

// The first minute in (time_start, time_end] at which the daylight-saving flag
// differs from the one at time_start; zones change their offsets on whole
// minutes.  The change found last is kept: the moments of one search often
// lie on the same side of it.
static time_t scheduler_find_dst_change(time_t time_start, time_t time_end)
{
	static time_t time_dst = 0;
	struct tm tm;

	if (time_start < time_dst && time_dst <= time_end)
		return time_dst;

	time_t start = time_start / 60, end = (time_end + 59) / 60;

	localtime_r(&time_start, &tm);

	int dst_start = tm.tm_isdst;

	while (end > start + 1)
	{
		time_t mid = start + (end - start) / 2, time_mid = mid * 60;

		localtime_r(&time_mid, &tm);

		if (tm.tm_isdst == dst_start)
			start = mid;
		else
			end = mid;
	}

	time_dst = end * 60;

	return time_dst;
}

static time_t scheduler_interval_nextcheck(const tvk_scheduler_interval_t *interval, time_t now)
{
	time_t from = now, t = now + 1;
	struct tm tm;

	// one second after now, then after each change of the daylight-saving flag
	// the search starts again at the change; a found local time is read with
	// the flag of the moment the search started from
	localtime_r(&t, &tm);

	int isdst = tm.tm_isdst;

	for (int changes = 0; changes < 8; changes++)
	{
		for (;;)
		{
			if (SUCCEED != scheduler_find_moment(interval, &tm))
				return 0;

			struct tm tm_found = tm;

			tm_found.tm_isdst = isdst;

			if (-1 != (t = mktime(&tm_found)))
				break;

			// a local time that does not convert: try the next second
			next_second(&tm);
		}

		struct tm tm_at;

		localtime_r(&t, &tm_at);

		if (tm_at.tm_isdst == isdst)
			return t;

		from = scheduler_find_dst_change(from, t);
		localtime_r(&from, &tm);
		isdst = tm.tm_isdst;
	}

	return t;
}

time_t scheduler_get_nextcheck(const tvk_scheduler_interval_t *interval, time_t now)
{
	time_t nextcheck = 0;

	for (; NULL != interval; interval = interval->next)
	{
		time_t t = scheduler_interval_nextcheck(interval, now);

		if (0 != t && (0 == nextcheck || t < nextcheck))
			nextcheck = t;
	}

	return nextcheck;
}

int calculate_item_nextcheck(tvk_uint64_t seed, int item_type, int simple_interval,
		const tvk_custom_interval_t *custom_intervals, time_t now)
{
	int nextcheck = 0;

	// active items are queued where the agent will send them
	if (ITEM_TYPE_AGENT_ACTIVE == item_type)
		return 0 != simple_interval ? (int)now + simple_interval : TVK_JAN_2038;

	time_t scheduled_check = 0, t = now, tmax = now + SEC_PER_YEAR;

	if (NULL != custom_intervals)
		scheduled_check = scheduler_get_nextcheck(custom_intervals->scheduling, now);

	for (int attempt = 0; t < tmax; attempt++)
	{
		int current_delay = simple_interval;
		time_t next_interval;

		if (NULL != custom_intervals)
			current_delay = get_current_delay(simple_interval, custom_intervals->flexible, t);

		if (0 < current_delay)
		{
			time_t candidate = (time_t)(seed % (tvk_uint64_t)current_delay) + current_delay * (t / current_delay);

			// a later pass starts at a boundary, which itself may be the check
			while (0 == attempt ? candidate <= t : candidate < t)
				candidate += current_delay;

			nextcheck = (int)candidate;
		}
		else
			nextcheck = TVK_JAN_2038;

		if (NULL == custom_intervals ||
				SUCCEED != get_next_delay_interval(custom_intervals->flexible, t, &next_interval) ||
				nextcheck < next_interval)
		{
			break;
		}

		// the check falls beyond the period of this delay: go on from its end
		t = next_interval;
	}

	if (0 != scheduled_check && scheduled_check < nextcheck)
		nextcheck = (int)scheduled_check;

	return nextcheck;
}

int calculate_item_nextcheck_unreachable(
		int simple_interval, const tvk_custom_interval_t *custom_intervals, time_t disable_until)
{
	time_t nextcheck = disable_until, scheduled_check = 0, tmax = disable_until + SEC_PER_YEAR;

	if (NULL != custom_intervals)
	{
		scheduled_check = scheduler_get_nextcheck(custom_intervals->scheduling, disable_until);

		while (nextcheck < tmax && 0 == get_current_delay(simple_interval, custom_intervals->flexible, nextcheck))
		{
			time_t next_interval;

			if (SUCCEED != get_next_delay_interval(custom_intervals->flexible, nextcheck, &next_interval))
			{
				nextcheck = TVK_JAN_2038;
				break;
			}

			nextcheck = next_interval;
		}
	}

	if (0 != scheduled_check && scheduled_check < nextcheck)
		nextcheck = scheduled_check;

	return (int)nextcheck;
}

time_t calculate_proxy_nextcheck(tvk_uint64_t hostid, unsigned int delay, time_t now)
{
	// without a delay there is no next multiple
	if (0 == delay)
		return TVK_JAN_2038;

	time_t nextcheck = delay * (now / delay) + (time_t)(hostid % delay);

	while (nextcheck <= now)
		nextcheck += delay;

	return nextcheck;
}

int tvk_get_agent_item_nextcheck(tvk_uint64_t itemid, const char *delay, unsigned char state, int now,
		int refresh_unsupported, int *nextcheck, char **error)
{
	int simple_interval;
	tvk_custom_interval_t *custom_intervals;

	if (SUCCEED != tvk_interval_preproc(delay, &simple_interval, &custom_intervals, error))
	{
		*nextcheck = TVK_JAN_2038;
		return FAIL;
	}

	if (ITEM_STATE_NORMAL == state)
	{
		*nextcheck = calculate_item_nextcheck(itemid, ITEM_TYPE_TARVIK, simple_interval, custom_intervals, now);
	}
	else
		*nextcheck = calculate_item_nextcheck(itemid, ITEM_TYPE_TARVIK, refresh_unsupported, NULL, now);

	tvk_custom_interval_free(custom_intervals);

	return SUCCEED;
}

int calculate_sleeptime(int nextcheck, int max_sleeptime)
{
	if (FAIL == nextcheck)
		return max_sleeptime;

	int sleeptime = nextcheck - (int)time(NULL);

	if (0 > sleeptime)
		return 0;

	return sleeptime > max_sleeptime ? max_sleeptime : sleeptime;
}
