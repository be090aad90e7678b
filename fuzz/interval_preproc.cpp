// Update interval texts.  A parsed text gives lists within the grammar's
// bounds; the validator agrees with the parser on texts without macros; the
// calculators find moments after now that the filters allow.

#include "common.h"
#include "tvkinterval.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <functional>
#include <string>

#define CHECK(cond) \
	do \
	{ \
		if (!(cond)) \
			abort(); \
	} while (0)

// A value passes when some entry of the list covers it and it lies a whole number of steps from
// that entry's start: 1 to 10 with step 4 allows 1, 5 and 9. Without a list unfiltered_any
// decides: nonzero lets any value pass, zero only the value 0.
static int filter_allows(const tvk_scheduler_filter_t *filter, int value, int unfiltered_any)
{
	if (NULL == filter)
		return unfiltered_any || 0 == value;

	for (; NULL != filter; filter = filter->next)
	{
		if (filter->start <= value && value <= filter->end && 0 == (value - filter->start) % filter->step)
			return 1;
	}

	return 0;
}

static void check_filter(const tvk_scheduler_filter_t *filter, int min, int max)
{
	for (; NULL != filter; filter = filter->next)
	{
		CHECK(min <= filter->start && filter->start <= filter->end && filter->end <= max);
		// A single value must carry step 1 and a true range a step no wider than itself, so 0 to
		// 30 may have step 30 but not 31. A step of at least 1 also keeps the remainder in
		// filter_allows from dividing by zero.
		CHECK(1 <= filter->step &&
				(filter->start == filter->end ? 1 == filter->step : filter->step <= filter->end - filter->start));
	}
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static bool zone_set = false;

	if (!zone_set)
	{
		// a zone with daylight-saving changes, for the search across them
		setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
		tzset();
		zone_set = true;
	}

	std::string text((const char *)data, size);

	text.resize(strlen(text.c_str())); // texts end at their NUL

	int simple = -1;
	tvk_custom_interval_t *custom = NULL;
	char *error = NULL, *verror = NULL;
	int rc = tvk_interval_preproc(text.c_str(), &simple, &custom, &error);
	int vrc = tvk_validate_interval(text.c_str(), &verror);

	// Exactly one of custom and error is set, and rc tells which.
	CHECK((SUCCEED == rc) == (NULL != custom));
	CHECK((SUCCEED == rc) == (NULL == error));
	CHECK((SUCCEED == vrc) == (NULL == verror));

	if (NULL == strstr(text.c_str(), "{$"))
		CHECK(rc == vrc);

	if (SUCCEED != rc)
	{
		CHECK(0 == strncmp(error, "Invalid ", 8));
		tvk_free(error);
		tvk_free(verror);
		return 0;
	}

	tvk_free(verror);
	CHECK(0 <= simple && simple <= SEC_PER_DAY);
	// A simple interval of 0 is accepted only when a flexible or scheduling interval is there to
	// set the pace.
	CHECK(0 != simple || NULL != custom->flexible || NULL != custom->scheduling);

	for (const tvk_flexible_interval_t *f = custom->flexible; NULL != f; f = f->next)
	{
		CHECK(0 <= f->delay && (0 != f->delay || 0 != simple));
		CHECK(1 <= f->period.start_day && f->period.start_day <= f->period.end_day && f->period.end_day <= 7);
		CHECK(0 <= f->period.start_time && f->period.start_time < f->period.end_time &&
				f->period.end_time <= SEC_PER_DAY);
	}

	for (const tvk_scheduler_interval_t *s = custom->scheduling; NULL != s; s = s->next)
	{
		CHECK(TVK_SCHEDULER_FILTER_DAY <= s->filter_level && s->filter_level <= TVK_SCHEDULER_FILTER_SECOND);
		check_filter(s->mdays, 1, 31);
		check_filter(s->wdays, 1, 7);
		check_filter(s->hours, 0, 23);
		check_filter(s->minutes, 0, 59);
		check_filter(s->seconds, 0, 59);
	}

	// a moment in 2026 taken from the text, so the search starts anywhere in the year
	time_t now = 1767225600 + (time_t)(std::hash<std::string>()(text) % (365 * SEC_PER_DAY));

	if (NULL != custom->scheduling)
	{
		time_t next = scheduler_get_nextcheck(custom->scheduling, now);
		struct tm tm;

		CHECK(now < next);
		localtime_r(&next, &tm);

		int allowed = 0;

		for (const tvk_scheduler_interval_t *s = custom->scheduling; NULL != s; s = s->next)
		{
			// tm_wday counts Sunday as 0, but the weekday lists run from 1 to 7, so Sunday becomes
			// 7.
			int wday = 0 == tm.tm_wday ? 7 : tm.tm_wday;

			// A missing day list allows any day. A missing hour or minute list allows any value
			// only if the interval filters at a finer level, otherwise just 0; a missing second
			// list means second 0. So with a minute list alone, at minute level, any hour passes
			// but the second must be 0.
			if (filter_allows(s->mdays, tm.tm_mday, 1) && filter_allows(s->wdays, wday, 1) &&
					filter_allows(s->hours, tm.tm_hour, TVK_SCHEDULER_FILTER_HOUR < s->filter_level) &&
					filter_allows(s->minutes, tm.tm_min, TVK_SCHEDULER_FILTER_MINUTE < s->filter_level) &&
					filter_allows(s->seconds, tm.tm_sec, 0))
			{
				allowed = 1;
			}
		}

		CHECK(1 == allowed);
	}

	int nextcheck = calculate_item_nextcheck(size, ITEM_TYPE_TARVIK, simple, custom, now);

	CHECK(now < nextcheck && nextcheck <= TVK_JAN_2038);

	// This calculator may answer with now itself, while the one above must give a later moment.
	nextcheck = calculate_item_nextcheck_unreachable(simple, custom, now);
	CHECK(now <= nextcheck && nextcheck <= TVK_JAN_2038);

	tvk_custom_interval_free(custom);

	return 0;
}
