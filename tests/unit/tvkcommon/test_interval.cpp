// Update intervals: the parsers and their messages, the calendar arithmetic
// against Python's datetime and calendar.timegm, and the next scheduled moment
// against a brute-force search over zoneinfo local times.
#include "tvktest.h"
#include "tvkinterval.h"

#include <stdlib.h>
#include <time.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace
{

// the moments the daylight-saving flag changes in 2026
const time_t berlin_summer = 1774746000; // 2026-03-29 03:00 CEST
// Autumn sets the clock back, so wall times 02:00 to 02:59 occur twice on this date: first as CEST
// before this instant, then again as CET from this instant on.
const time_t berlin_winter = 1792890000; // 2026-10-25 02:00 CET
// The zone changes at 02:00 local time, 07:00 UTC on this date, so wall times 02:00 to 02:59 do
// not exist in New York that day.
const time_t ny_summer = 1772953200; // 2026-03-08 03:00 EDT
const time_t ny_winter = 1793512800; // 2026-11-01 01:00 EST

// runs f in a child under the time zone tz; the test's own zone stays
template <class F> int in_zone(const char *tz, F f)
{
	return run_child([&]() {
		setenv("TZ", tz, 1);
		// tzset has to follow setenv and precede f: it makes the C library read TZ again, and the
		// local time functions f reaches depend on it.
		tzset();
		return f();
	});
}

// Turns one parser call into a string a table can hold: "ok" on success, otherwise the message. It
// also checks the rule that a failed parse hands back no custom interval, so a caller has nothing
// to release after a failure.
std::string preproc_error(const char *text)
{
	int simple;
	tvk_custom_interval_t *custom = NULL;
	char *error = NULL;
	std::string out = "ok";

	if (SUCCEED != tvk_interval_preproc(text, &simple, &custom, &error))
	{
		// A std::string must not be built from a null pointer, so a failure that sets no message
		// has to pass through the macro first.
		out = TVK_NULL2EMPTY_STR(error);
		EXPECT_EQ(nullptr, custom);
	}

	// Both outcomes come through here. After a success this releases the parsed lists; after a
	// failure the pointer is expected to be null still.
	tvk_custom_interval_free(custom);
	tvk_free(error);

	return out;
}

// The same reduction to "ok" or a message for the validator, which has no parsed result to hand
// back, so the error text is the only thing to release.
std::string validate_error(const char *text)
{
	char *error = NULL;
	std::string out = "ok";

	if (SUCCEED != tvk_validate_interval(text, &error))
		out = TVK_NULL2EMPTY_STR(error);

	tvk_free(error);

	return out;
}

TEST(Interval, PreprocMessages)
{
	// A simple interval may be at most 86400 seconds. Zero is refused alone but accepted when a
	// scheduling interval or a flexible one with a nonzero delay follows, since something then
	// still causes a check. A zero flexible delay in turn needs a nonzero simple interval. The
	// last two rows exceed a signed 32-bit count: 5000w is 5000 * 604800 = 3024000000 seconds.
	// Each message quotes only the element that failed, not the whole text.
	const struct
	{
		const char *text;
		const char *result;
	} cases[] = {
			{"30s", "ok"},
			{"1d", "ok"},
			{"86400", "ok"},
			{"86401", "Invalid update interval \"86401\"."},
			{"0", "Invalid update interval \"0\"."},
			{"2d;wd1", "Invalid update interval \"2d\"."},
			{"", "Invalid update interval \"\"."},
			{"-1", "Invalid update interval \"-1\"."},
			{"1x;wd1", "Invalid update interval \"1x\"."},
			{"10;abc", "Invalid scheduling interval \"abc\"."},
			{"10;", "Invalid scheduling interval \"\"."},
			{"10;wd1;h25", "Invalid scheduling interval \"h25\"."},
			{"10;m5/2", "Invalid scheduling interval \"m5/2\"."},
			{"0;wd1-5h9-18m/15", "ok"},
			{"0;0/1-7,00:00-24:00", "Invalid flexible interval \"0/1-7,00:00-24:00\"."},
			{"10;0/1-7,00:00-24:00", "ok"},
			{"0;5m/1-5,09:00-18:00", "ok"},
			{"30s;5m/1-5,09:00-18:00;h9", "ok"},
			{"30s;5m/1-5,09:00-18:00x", "Invalid flexible interval \"5m/1-5,09:00-18:00x\"."},
			{"30s;5m/5-1,09:00-18:00", "Invalid flexible interval \"5m/5-1,09:00-18:00\"."},
			{"30s;5m/1,18:00-09:00;h1", "Invalid flexible interval \"5m/1,18:00-09:00\"."},
			{"30s;5m", "Invalid flexible interval \"5m\"."},
			{"30s;5m/8,00:00-01:00", "Invalid flexible interval \"5m/8,00:00-01:00\"."},
			{"3000000000", "Invalid update interval \"3000000000\"."},
			{"5000w", "Invalid update interval \"5000w\"."},
	};

	// One side is a std::string, so the comparison is by content and not by pointer.
	for (const auto &c : cases)
		EXPECT_EQ(c.result, preproc_error(c.text)) << c.text;
}

// Looks at the structures behind an accepted text: which list an element lands in, the values
// stored for it, and what stays null when the text does not mention it.
TEST(Interval, PreprocLists)
{
	int simple;
	tvk_custom_interval_t *custom = NULL;
	char *error = NULL;

	ASSERT_EQ(SUCCEED, tvk_interval_preproc("30s;5m/1-5,09:00-18:00", &simple, &custom, &error));
	EXPECT_EQ(30, simple);
	// An assertion that ends the test is needed here, because the lines below read through this
	// pointer.
	ASSERT_NE(nullptr, custom->flexible);
	EXPECT_EQ(nullptr, custom->flexible->next);
	EXPECT_EQ(nullptr, custom->scheduling);

	const tvk_flexible_interval_t *f = custom->flexible;

	// The delay is stored in seconds, 5 * 60 = 300, and the times of day as seconds since
	// midnight, so 09:00 is 32400 and 18:00 is 64800.
	EXPECT_EQ(300, f->delay);
	EXPECT_EQ(1, f->period.start_day);
	EXPECT_EQ(5, f->period.end_day);
	EXPECT_EQ(9 * 3600, f->period.start_time);
	EXPECT_EQ(18 * 3600, f->period.end_time);
	tvk_custom_interval_free(custom);
	// The pointer is stale once the interval is freed; clearing it makes the next call start from
	// the same state as the first.
	custom = NULL;

	ASSERT_EQ(SUCCEED, tvk_interval_preproc("0;wd1-5h9-18m/15", &simple, &custom, &error));
	EXPECT_EQ(0, simple);
	EXPECT_EQ(nullptr, custom->flexible);

	const tvk_scheduler_interval_t *s = custom->scheduling;

	ASSERT_NE(nullptr, s);
	// The level is that of the finest part present. Here the text ends with minutes, so the
	// seconds filter stays null, as does the month day filter that is not mentioned.
	EXPECT_EQ(TVK_SCHEDULER_FILTER_MINUTE, s->filter_level);
	EXPECT_EQ(nullptr, s->mdays);
	EXPECT_EQ(nullptr, s->seconds);
	ASSERT_NE(nullptr, s->wdays);
	EXPECT_EQ(1, s->wdays->start);
	EXPECT_EQ(5, s->wdays->end);
	ASSERT_NE(nullptr, s->hours);
	EXPECT_EQ(9, s->hours->start);
	EXPECT_EQ(18, s->hours->end);
	ASSERT_NE(nullptr, s->minutes);
	// A step without a range covers the whole range of its unit, so "m/15" is stored as 0 to 59
	// with step 15 and selects minutes 0, 15, 30 and 45.
	EXPECT_EQ(0, s->minutes->start);
	EXPECT_EQ(59, s->minutes->end);
	EXPECT_EQ(15, s->minutes->step);
	tvk_custom_interval_free(custom);

	// a caller that wants the simple interval only still gets the whole text checked
	EXPECT_EQ(SUCCEED, tvk_interval_preproc("1m;h9", &simple, NULL, NULL));
	EXPECT_EQ(60, simple);
	EXPECT_EQ(FAIL, tvk_interval_preproc("1m;h99", &simple, NULL, NULL));
	// The two calls just above were given no place for a message, so this confirms that the two
	// successful parses before them left the error pointer null.
	EXPECT_EQ(nullptr, error);
}

// The validator differs from the parser in that user macros may stand unresolved in place of an
// interval, a flexible delay or a period. Its messages differ too, so the two tables cannot be
// merged.
TEST(Interval, ValidateMessages)
{
	// A semicolon inside a macro context, quoted or not, does not split the list: the {$S:;} row
	// is a single element. "{$D};0/1,00:00-01:00" passes because the macro's value is not known,
	// while a literal 0 in its place is refused. A bad period is quoted without its delay, a bad
	// delay such as 5x brings the whole element into the message, and the out-of-range messages
	// for 86401 and 0 end without a full stop.
	const struct
	{
		const char *text;
		const char *result;
	} cases[] = {
			{"30s", "ok"},
			{"{$DELAY}", "ok"},
			{"{$DELAY:\"a;b\"}", "ok"},
			{"{$DELAY};{$FLEX}", "ok"},
			{"0;{$SCHEDULE}", "ok"},
			{"1m;{$F:\"x;y\"}/{$P:\";\"};{$S:;}", "ok"},
			{"1m;{$P:\"x;y\"};abc", "Invalid custom interval \"abc\"."},
			{"{$D}x", "Invalid update interval \"{$D}x\"."},
			{"1y;h1", "Invalid update interval \"1y\"."},
			{"86401", "Invalid update interval \"86401\""},
			{"0", "Invalid update interval \"0\""},
			{"0;h9", "ok"},
			{"0;0/1,00:00-01:00", "Invalid flexible interval \"0\"."},
			{"{$D};0/1,00:00-01:00", "ok"},
			{"0;{$D}/1,00:00-01:00", "ok"},
			{"10;5m/{$PERIOD}", "ok"},
			{"10;5m/{$PERIOD};h1", "ok"},
			{"10;5m/1-8,00:00-01:00", "Invalid flexible period \"1-8,00:00-01:00\"."},
			{"10;5m/1,00:00-01:00x;h1", "Invalid flexible period \"1,00:00-01:00x\"."},
			{"10;5m/{$P}x", "Invalid flexible period \"{$P}x\"."},
			{"10;abc", "Invalid custom interval \"abc\"."},
			{"10;h1;m5/2", "Invalid custom interval \"m5/2\"."},
			{"10;5x/1,00:00-01:00", "Invalid custom interval \"5x/1,00:00-01:00\"."},
			{"10;wd1-5h9-18m/15", "ok"},
	};

	for (const auto &c : cases)
		EXPECT_EQ(c.result, validate_error(c.text)) << c.text;
}

// The parser recognises a macro at the start of the text and reports its length, so text may
// follow the closing brace: "{$A.B_1}rest" gives 8.
TEST(Interval, UserMacroForms)
{
	// In a quoted context neither a closing brace nor an escaped quote ends the macro, and spaces
	// may follow the closing quote, which makes the fifth row 13 characters long. Anything else
	// after that quote is refused, as are lower-case names and empty ones.
	const struct
	{
		const char *text;
		int len; // -1: not a macro
	} cases[] = {
			{"{$A}", 4},
			{"{$A.B_1}rest", 8},
			{"{$A:ctx}", 8},
			{"{$A: regex:^x}", 14},
			{"{$A:\"a\\\"}b\" }", 13},
			{"{$A:\"unterminated}", -1},
			{"{$A:\"q\"x}", -1},
			{"{$}", -1},
			{"{$a}", -1},
			{"{A}", -1},
			{"{$A", -1},
	};

	for (const auto &c : cases)
	{
		int len = -1;

		EXPECT_EQ(-1 == c.len ? FAIL : SUCCEED, parse_user_macro(c.text, &len)) << c.text;

		// The length is compared only for accepted texts; nothing is expected of it after a
		// failure.
		if (-1 != c.len)
		{
			EXPECT_EQ(c.len, len) << c.text;
		}
	}
}

// The value must fit a signed 32-bit int after the suffix is applied, not just before it. 3550w is
// 2147040000 and passes, while 3551w is 2147644800 and exceeds 2147483647.
TEST(Interval, TimeSuffix)
{
	// With an explicit length the parser must use up exactly that many characters. "5m;x" passes
	// with 2 and fails with 3, where the semicolon is included; "123" with 2 reads 12, and a
	// length of 0 fails.
	const struct
	{
		const char *text;
		int length;
		int value; // -1: FAIL
	} cases[] = {
			{"0", TVK_LENGTH_UNLIMITED, 0},
			{"30", TVK_LENGTH_UNLIMITED, 30},
			{"30s", TVK_LENGTH_UNLIMITED, 30},
			{"5m", TVK_LENGTH_UNLIMITED, 300},
			{"2h", TVK_LENGTH_UNLIMITED, 7200},
			{"1d", TVK_LENGTH_UNLIMITED, 86400},
			{"1w", TVK_LENGTH_UNLIMITED, 604800},
			{"2147483647", TVK_LENGTH_UNLIMITED, 2147483647},
			{"2147483648", TVK_LENGTH_UNLIMITED, -1},
			{"3550w", TVK_LENGTH_UNLIMITED, 3550 * 604800},
			{"3551w", TVK_LENGTH_UNLIMITED, -1},
			{"5mx", TVK_LENGTH_UNLIMITED, -1},
			{"5M", TVK_LENGTH_UNLIMITED, -1},
			{"", TVK_LENGTH_UNLIMITED, -1},
			{"s", TVK_LENGTH_UNLIMITED, -1},
			{"-5", TVK_LENGTH_UNLIMITED, -1},
			{"+5", TVK_LENGTH_UNLIMITED, -1},
			{"5m;x", 2, 300},
			{"5m;x", 3, -1},
			{"123", 2, 12},
			{"123", 0, -1},
	};

	for (const auto &c : cases)
	{
		int value = -1;

		EXPECT_EQ(-1 == c.value ? FAIL : SUCCEED, is_time_suffix(c.text, &value, c.length)) << c.text;

		if (-1 != c.value)
		{
			EXPECT_EQ(c.value, value) << c.text;
		}
	}

	// Unlike is_time_suffix, parse_simple_interval stops at a separator and reports how much it
	// read, so the caller can go on with the period behind the slash.
	int len, value;

	ASSERT_EQ(SUCCEED, parse_simple_interval("5m/1,00:00-01:00", &len, '/', &value));
	EXPECT_EQ(2, len);
	EXPECT_EQ(300, value);
	// The end of the text serves as well as the separator, so "15" is accepted with length 2.
	ASSERT_EQ(SUCCEED, parse_simple_interval("15", &len, '/', &value));
	EXPECT_EQ(2, len);
	EXPECT_EQ(FAIL, parse_simple_interval("5x/", &len, '/', &value));
}

TEST(Interval, TimeAndPeriodParse)
{
	// An hour takes one or two digits and a minute exactly two. 24:00 is accepted as the end of a
	// day, 86400, but 24:01 is not.
	const struct
	{
		const char *text;
		int seconds; // -1: FAIL
		// The characters used up, which may be fewer than the text has: "23:59-" gives 5 and
		// leaves the dash to the caller.
		int parsed;
	} times[] = {
			{"9:05", 9 * 3600 + 5 * 60, 4},
			{"09:05", 9 * 3600 + 5 * 60, 5},
			{"0:00", 0, 4},
			{"24:00", 86400, 5},
			{"23:59-", 86340, 5},
			{"24:01", -1, 0},
			{"25:00", -1, 0},
			{"9:5", -1, 0},
			{"9:60", -1, 0},
			{"009:05", -1, 0},
			{"9:055", -1, 0},
			{":05", -1, 0},
			{"905", -1, 0},
	};

	for (const auto &c : times)
	{
		int t = -1, parsed = -1;

		EXPECT_EQ(-1 == c.seconds ? FAIL : SUCCEED, time_parse(&t, c.text, (int)strlen(c.text), &parsed))
				<< c.text;

		if (-1 != c.seconds)
		{
			EXPECT_EQ(c.seconds, t) << c.text;
			EXPECT_EQ(c.parsed, parsed) << c.text;
		}
	}

	// the length bounds the text: "9:05" cut after three characters
	int t, parsed;

	// Only "9:0" is visible to the parser, and one digit is too short for the minutes.
	EXPECT_EQ(FAIL, time_parse(&t, "9:05", 3, &parsed));

	// Here the whole text must be used up, so a trailing space fails. A single day is stored as a
	// range from that day to itself. Days and times may not run backwards, and a period of zero
	// length, 09:00-09:00, is refused.
	const struct
	{
		const char *text;
		tvk_time_period_t period; // start_day 0: FAIL
	} periods[] = {
			{"1-5,09:00-18:00", {1, 5, 32400, 64800}},
			{"7,0:00-24:00", {7, 7, 0, 86400}},
			{"3-3,1:00-1:01", {3, 3, 3600, 3660}},
			{"5-1,09:00-18:00", {0, 0, 0, 0}},
			{"1,18:00-09:00", {0, 0, 0, 0}},
			{"1,09:00-09:00", {0, 0, 0, 0}},
			{"0,09:00-10:00", {0, 0, 0, 0}},
			{"8,09:00-10:00", {0, 0, 0, 0}},
			{"1-,09:00-10:00", {0, 0, 0, 0}},
			{"1,09:00-10:00 ", {0, 0, 0, 0}},
			{"1;09:00-10:00", {0, 0, 0, 0}},
			{"1,09:00", {0, 0, 0, 0}},
			{"1", {0, 0, 0, 0}},
			{"", {0, 0, 0, 0}},
	};

	for (const auto &c : periods)
	{
		tvk_time_period_t p;
		int rc = time_period_parse(&p, c.text, (int)strlen(c.text));

		EXPECT_EQ(0 == c.period.start_day ? FAIL : SUCCEED, rc) << c.text;

		// The result code is tested as well as the table, because p has no initial value and must
		// not be read if a parse fails unexpectedly.
		if (0 != c.period.start_day && SUCCEED == rc)
		{
			EXPECT_EQ(c.period.start_day, p.start_day) << c.text;
			EXPECT_EQ(c.period.end_day, p.end_day) << c.text;
			EXPECT_EQ(c.period.start_time, p.start_time) << c.text;
			EXPECT_EQ(c.period.end_time, p.end_time) << c.text;
		}
	}
}

// Parts must come in the order md, wd, h, m, s, each at most once, and parts may be left out. The
// expected level belongs to the last part, with month days and weekdays sharing the day level.
TEST(Interval, SchedulingGrammar)
{
	// A step needs a range or the bare unit, and may be at most the distance between the ends. For
	// h1-5 that is 5 - 1 = 4, so /4 passes and /5 fails; h/23 passes and h/24 fails; h3-3/1 fails
	// because the distance is 0. A step after a single value, as in m5/2, is refused too.
	const struct
	{
		const char *text;
		int level; // 0: FAIL
	} cases[] = {
			{"h9", TVK_SCHEDULER_FILTER_HOUR},
			{"md1", TVK_SCHEDULER_FILTER_DAY},
			{"md31", TVK_SCHEDULER_FILTER_DAY},
			{"md1-31/30", TVK_SCHEDULER_FILTER_DAY},
			{"md1wd1", TVK_SCHEDULER_FILTER_DAY},
			{"wd1md1", 0},
			{"wd1-7/6", TVK_SCHEDULER_FILTER_DAY},
			{"wd/6", TVK_SCHEDULER_FILTER_DAY},
			{"wd/7", 0},
			{"wd8", 0},
			{"wd0", 0},
			{"wd11", 0},
			{"md32", 0},
			{"md0", 0},
			{"md001", 0},
			{"h25", 0},
			{"h24", 0},
			{"h23", TVK_SCHEDULER_FILTER_HOUR},
			{"h1,3,5-7", TVK_SCHEDULER_FILTER_HOUR},
			{"h1,", 0},
			{"h,1", 0},
			{"h", 0},
			{"h/0", 0},
			{"h/23", TVK_SCHEDULER_FILTER_HOUR},
			{"h/24", 0},
			{"h5-3", 0},
			{"h3-3", TVK_SCHEDULER_FILTER_HOUR},
			{"h3-3/1", 0},
			{"h1-5/4", TVK_SCHEDULER_FILTER_HOUR},
			{"h1-5/5", 0},
			{"h1-", 0},
			{"m5/2", 0},
			{"m/15", TVK_SCHEDULER_FILTER_MINUTE},
			{"m59", TVK_SCHEDULER_FILTER_MINUTE},
			{"m60", 0},
			{"s0-59/59", TVK_SCHEDULER_FILTER_SECOND},
			{"s60", 0},
			{"wd1-5h9-18m/15", TVK_SCHEDULER_FILTER_MINUTE},
			{"md1-15wd1h0m0s0", TVK_SCHEDULER_FILTER_SECOND},
			{"m0h1", 0},
			{"s0m1", 0},
			{"h1h2", 0},
			{"h1wd1", 0},
			{"wd1wd2", 0},
			{"md1md2", 0},
			{"x1", 0},
			{"d1", 0},
			{"w1", 0},
			{"h1x", 0},
			{"h1 ", 0},
			{"", 0},
	};

	for (const auto &c : cases)
	{
		tvk_scheduler_interval_t interval;

		// Must come before the parse: filters the text does not mention are expected to be null
		// afterwards, and the releases below read all five pointers whatever the result was.
		memset(&interval, 0, sizeof(interval));

		int rc = scheduler_interval_parse(&interval, c.text, (int)strlen(c.text));

		EXPECT_EQ(0 == c.level ? FAIL : SUCCEED, rc) << c.text;

		if (SUCCEED == rc)
		{
			EXPECT_EQ(c.level, interval.filter_level) << c.text;
		}

		// The interval itself is a local variable, so its filter lists are released one by one,
		// after failed parses as well.
		scheduler_filter_free(interval.mdays);
		scheduler_filter_free(interval.wdays);
		scheduler_filter_free(interval.hours);
		scheduler_filter_free(interval.minutes);
		scheduler_filter_free(interval.seconds);
	}

	// the length bounds the text
	tvk_scheduler_interval_t interval;

	memset(&interval, 0, sizeof(interval));
	// Three characters cover "h12" alone, so neither the semicolon nor the minutes behind it are
	// seen.
	ASSERT_EQ(SUCCEED, scheduler_interval_parse(&interval, "h12;m5", 3));
	ASSERT_NE(nullptr, interval.hours);
	EXPECT_EQ(12, interval.hours->start);
	EXPECT_EQ(nullptr, interval.minutes);
	scheduler_filter_free(interval.hours);
}

TEST(Interval, ProxyAndSleepTimes)
{
	// Slots lie at multiples of the delay plus the seed modulo the delay, and the answer is the
	// first slot strictly after the given time. Seed 7 with delay 10 gives 107 from 100 but 117
	// from 107 itself; seed 20 has offset 0, so 99 leads to 100. A delay of zero has no slots and
	// gives the far-off constant.
	EXPECT_EQ(107, calculate_proxy_nextcheck(7, 10, 100));
	EXPECT_EQ(117, calculate_proxy_nextcheck(7, 10, 107));
	EXPECT_EQ(100, calculate_proxy_nextcheck(20, 10, 99));
	EXPECT_EQ(TVK_JAN_2038, calculate_proxy_nextcheck(7, 0, 100));

	int now = (int)time(NULL);

	// The second argument caps the sleep and also serves when there is no next check. A moment
	// already past gives 0, not a negative number.
	EXPECT_EQ(30, calculate_sleeptime(FAIL, 30));
	EXPECT_EQ(0, calculate_sleeptime(now - 100, 30));
	EXPECT_EQ(30, calculate_sleeptime(now + 1000, 30));

	int s = calculate_sleeptime(now + 10, 30);

	// calculate_sleeptime is not given the current time, so a second may tick over after now was
	// read; both 10 and 9 are right.
	EXPECT_TRUE(9 <= s && s <= 10) << s;
}

// Flexible lookups and the item calculators in UTC, where 2026-12-28 is a Monday.
// counts a check that fails, with its line on standard error
#define CHECK_EQ(expected, actual) \
	do \
	{ \
		long long e_ = (long long)(expected), a_ = (long long)(actual); \
		if (e_ != a_) \
		{ \
			fprintf(stderr, "line %d: expected %lld, got %lld\n", __LINE__, e_, a_); \
			failures++; \
		} \
	} while (0)

// Runs in a child under UTC; gives the count of failed checks.
int flexible_checks()
{
	// This is midnight, a multiple of 86400, so the slots of every delay used below that divides a
	// day line up with it and can be written as offsets from it.
	const time_t monday = 1798416000; // 2026-12-28 00:00 UTC
	int simple, failures = 0;
	tvk_custom_interval_t *custom = NULL;

	// Fewer than 100 checks are counted in this function, so 100 and up cannot be mistaken for a
	// count and tell which text failed to parse.
	if (SUCCEED != tvk_interval_preproc("1h;5m/1-5,09:00-18:00;1m/1,10:00-11:00", &simple, &custom, NULL))
		return 100;

	time_t next;

	CHECK_EQ(3600, get_current_delay(3600, custom->flexible, monday + 8 * 3600));
	// A period includes its start and excludes its end: 09:00 already has the 5-minute delay, and
	// 18:00 is back to the hourly one.
	CHECK_EQ(300, get_current_delay(3600, custom->flexible, monday + 9 * 3600));
	// Both periods hold at 10:00:01 and the shorter delay is used.
	CHECK_EQ(60, get_current_delay(3600, custom->flexible, monday + 10 * 3600 + 1));
	CHECK_EQ(3600, get_current_delay(3600, custom->flexible, monday + 18 * 3600));
	CHECK_EQ(3600, get_current_delay(3600, custom->flexible, monday + 5 * 86400 + 10 * 3600));

	// Gives the next moment at which a period starts or ends. From 09:00 that is 10:00, when the
	// one-minute period opens, and from 10:00:30 it is 11:00, when that period closes.
	CHECK_EQ(SUCCEED, get_next_delay_interval(custom->flexible, monday + 8 * 3600, &next));
	CHECK_EQ(monday + 9 * 3600, next);
	CHECK_EQ(SUCCEED, get_next_delay_interval(custom->flexible, monday + 9 * 3600, &next));
	CHECK_EQ(monday + 10 * 3600, next);
	CHECK_EQ(SUCCEED, get_next_delay_interval(custom->flexible, monday + 10 * 3600 + 30, &next));
	CHECK_EQ(monday + 11 * 3600, next);
	CHECK_EQ(SUCCEED, get_next_delay_interval(custom->flexible, monday + 19 * 3600, &next));
	CHECK_EQ(monday + 86400 + 9 * 3600, next);
	// Friday evening: the next start is Monday's
	CHECK_EQ(SUCCEED, get_next_delay_interval(custom->flexible, monday + 4 * 86400 + 19 * 3600, &next));
	CHECK_EQ(monday + 7 * 86400 + 9 * 3600, next);
	CHECK_EQ(FAIL, get_next_delay_interval(NULL, monday, &next));

	// seed 7 within the hourly rate, then the 5-minute rate from 09:00
	CHECK_EQ(monday + 3600 + 7, calculate_item_nextcheck(7, ITEM_TYPE_TARVIK, simple, custom, monday + 100));
	// The hourly slot after 08:01:40 lies beyond the change of rate at 09:00, so the 5-minute
	// slots from 09:00 on decide, the first being 09:00:07.
	CHECK_EQ(monday + 9 * 3600 + 7,
			calculate_item_nextcheck(7, ITEM_TYPE_TARVIK, simple, custom, monday + 8 * 3600 + 100));
	// Asked exactly on a slot, the answer is the following one, 300 seconds later.
	CHECK_EQ(monday + 9 * 3600 + 307,
			calculate_item_nextcheck(7, ITEM_TYPE_TARVIK, simple, custom, monday + 9 * 3600 + 7));
	// For this item type the seed plays no part: the result is simply the given time plus the
	// delay.
	CHECK_EQ(monday + 100 + 3600, calculate_item_nextcheck(7, 7, simple, custom, monday + 100));
	CHECK_EQ(TVK_JAN_2038, calculate_item_nextcheck(7, 7, 0, NULL, monday));
	// A seed larger than the delay wraps, 47 modulo 40 being 7, so the slots fall at 7, 47, 87 and
	// so on.
	CHECK_EQ(monday + 40 + 7, calculate_item_nextcheck(47, ITEM_TYPE_TARVIK, 40, NULL, monday + 20));
	tvk_custom_interval_free(custom);

	// a zero simple interval checks only within the flexible period, or at the scheduled moment
	custom = NULL;

	if (SUCCEED != tvk_interval_preproc("0;10m/2,09:00-10:00;wd1h12", &simple, &custom, NULL))
		return 101;

	// The scheduled Monday 12:00 comes before Tuesday's period and is not shifted by the seed.
	// From 13:00 the order turns round, and the flexible slot on Tuesday does carry the seed of 3.
	CHECK_EQ(monday + 12 * 3600, calculate_item_nextcheck(3, ITEM_TYPE_TARVIK, simple, custom, monday));
	CHECK_EQ(monday + 86400 + 9 * 3600 + 3,
			calculate_item_nextcheck(3, ITEM_TYPE_TARVIK, simple, custom, monday + 13 * 3600));
	CHECK_EQ(monday + 86400 + 9 * 3600, calculate_item_nextcheck_unreachable(simple, custom, monday + 13 * 3600));
	CHECK_EQ(monday + 12 * 3600, calculate_item_nextcheck_unreachable(simple, custom, monday));
	// Within a period this calculator returns the given moment itself, so its answer is not always
	// later than the time asked about.
	CHECK_EQ(monday + 86400 + 9 * 3600 + 60,
			calculate_item_nextcheck_unreachable(simple, custom, monday + 86400 + 9 * 3600 + 60));
	tvk_custom_interval_free(custom);

	int nextcheck;
	char *error = NULL;

	CHECK_EQ(SUCCEED, tvk_get_agent_item_nextcheck(5, "1m", 0, (int)monday, 600, &nextcheck, &error));
	CHECK_EQ(monday + 5, nextcheck);
	// At midnight this cannot tell the two delays apart, as both have a slot at 00:00:05. The next
	// call can: from 00:00:10 the 600-second slots lead to 00:10:05, where one minute would lead
	// to 00:01:05.
	CHECK_EQ(SUCCEED, tvk_get_agent_item_nextcheck(5, "1m", 1, (int)monday, 600, &nextcheck, &error));
	CHECK_EQ(monday + 5, nextcheck);
	CHECK_EQ(SUCCEED, tvk_get_agent_item_nextcheck(5, "1m", 1, (int)monday + 10, 600, &nextcheck, &error));
	CHECK_EQ(monday + 600 + 5, nextcheck);
	CHECK_EQ(FAIL, tvk_get_agent_item_nextcheck(5, "1x", 0, (int)monday, 600, &nextcheck, &error));
	// A failed call still writes the result, so the caller finds the far-off constant there and
	// not the value of the call before.
	CHECK_EQ(TVK_JAN_2038, nextcheck);
	// CHECK_EQ converts its arguments to integers, so the message is compared here by hand and a
	// mismatch adds one to the count.
	failures += (0 != strcmp("Invalid update interval \"1x\".", TVK_NULL2EMPTY_STR(error)));
	tvk_free(error);

	// the 31st of the next month that has one; "h9" is 09:00:00 every day
	custom = NULL;

	if (SUCCEED != tvk_interval_preproc("0;md31;h9", &simple, &custom, NULL))
		return 102;

	// The list keeps the order of the text, which is why the second element can be taken as h9.
	tvk_scheduler_interval_t *md31 = custom->scheduling, *h9 = md31->next;

	// each alone, then the earlier of the two
	md31->next = NULL;
	// April has no 31st, so the search has to pass over the whole month and not clamp to its last
	// day.
	CHECK_EQ(1780185600, scheduler_get_nextcheck(md31, 1775779200)); // 2026-04-10 to 05-31
	CHECK_EQ(monday + 3 * 86400, scheduler_get_nextcheck(md31, monday + 9 * 3600));
	CHECK_EQ(monday + 9 * 3600, scheduler_get_nextcheck(h9, monday));
	CHECK_EQ(monday + 86400 + 9 * 3600, scheduler_get_nextcheck(h9, monday + 9 * 3600));
	// The link has to be restored before the combined checks, and also so that freeing the custom
	// interval can reach the second element.
	md31->next = h9;
	CHECK_EQ(1775779200 + 9 * 3600, scheduler_get_nextcheck(md31, 1775779200));
	CHECK_EQ(monday + 3 * 86400, scheduler_get_nextcheck(md31, monday + 2 * 86400 + 9 * 3600));
	CHECK_EQ(0, scheduler_get_nextcheck(NULL, monday));
	tvk_custom_interval_free(custom);

	int res = -2;

	// The return value tells whether the text could be parsed, and res whether the moment lies in
	// one of the periods. A malformed element fails the call even when a correct one stands before
	// it.
	CHECK_EQ(SUCCEED, tvk_check_time_period("6-7,00:00-24:00;1,10:00-11:00", monday + 10 * 3600, &res));
	CHECK_EQ(SUCCEED, res);
	CHECK_EQ(SUCCEED, tvk_check_time_period("6-7,00:00-24:00;1,10:00-11:00", monday + 11 * 3600, &res));
	CHECK_EQ(FAIL, res);
	CHECK_EQ(FAIL, tvk_check_time_period("1,10:00-11:00;x", monday, &res));
	return failures;
}

TEST(Interval, FlexibleAndItemNextcheck)
{
	// "UTC0" is a complete POSIX zone description, so this test needs no zone database. The
	// child's result is the count of failed checks.
	EXPECT_EQ(0, in_zone("UTC0", flexible_checks));
}

// The calendar over every day of 1970 to 2037, with a time of day that walks
// through the hours, minutes and seconds, beside Python's answers.
TEST(Interval, CalendarAgreesWithPython)
{
	// The seconds run from 0 to 61, as i * 13 modulo 62 reaches each value. timegm adds the fields
	// up without a range check, so 60 and 61 roll into the next minute, and tvk_utc_time is
	// expected to do the same. isoweekday counts Monday as 1 and Sunday as 7.
	std::string out = command_output("python3 -c '"
									 "import calendar, datetime\n"
									 "d = datetime.date(1970, 1, 1)\n"
									 "i = 0\n"
									 "while d.year < 2038:\n"
									 "    h, m, s = i % 24, (i * 7) % 60, (i * 13) % 62\n"
									 "    print(d.year, d.month, d.day, h, m, s, d.isoweekday(),\n"
									 "          calendar.monthrange(d.year, d.month)[1],\n"
									 "          calendar.timegm((d.year, d.month, d.day, h, m, s, 0, 0, 0)))\n"
									 "    d += datetime.timedelta(days=1)\n"
									 "    i += 1\n"
									 "'");
	std::istringstream in(out);
	int year, mon, mday, hour, min, sec, wday, mdays, rows = 0;
	long long utc;

	// Reading stops at the first row that does not parse. Missing output therefore leaves the loop
	// early without a failure, and the row count below has to catch it.
	while (in >> year >> mon >> mday >> hour >> min >> sec >> wday >> mdays >> utc)
	{
		int t = -1;

		ASSERT_EQ(wday, calculate_dayofweek(year, mon, mday)) << year << "-" << mon << "-" << mday;
		ASSERT_EQ(mdays, tvk_day_in_month(year, mon)) << year << "-" << mon;
		ASSERT_EQ(SUCCEED, tvk_utc_time(year, mon, mday, hour, min, sec, &t)) << year << "-" << mon << "-" << mday;
		ASSERT_EQ(utc, t) << year << "-" << mon << "-" << mday << " " << hour << ":" << min << ":" << sec;
		rows++;
	}

	// 68 years of 365 days plus the 17 leap days from 1972 to 2036 make 24837.
	ASSERT_EQ(24837, rows) << "python3 gave no calendar";
}

TEST(Interval, CalendarLimits)
{
	int t = 0;

	EXPECT_EQ(29, tvk_day_in_month(2000, 2));
	EXPECT_EQ(28, tvk_day_in_month(1900, 2));
	EXPECT_EQ(28, tvk_day_in_month(2100, 2));
	EXPECT_EQ(29, tvk_day_in_month(2400, 2));
	// An impossible month gives 30 and no error, so callers have to check the month themselves.
	// calculate_dayofweek does report such a month.
	EXPECT_EQ(30, tvk_day_in_month(2026, 0));
	EXPECT_EQ(30, tvk_day_in_month(2026, 13));
	EXPECT_EQ(FAIL, calculate_dayofweek(2026, 0, 1));
	EXPECT_EQ(FAIL, calculate_dayofweek(2026, 13, 1));

	// the last second of a signed 32-bit count, and the next one
	EXPECT_EQ(SUCCEED, tvk_utc_time(2038, 1, 19, 3, 14, 7, &t));
	EXPECT_EQ(2147483647, t);

	// Covers both ends of the 32-bit range and each field just outside its limits. The huge year
	// must be refused without its day count overflowing on the way.
	const int bad[][6] = {
			{2038, 1, 19, 3, 14, 8},
			{2100, 1, 1, 0, 0, 0},
			{2147483647, 1, 1, 0, 0, 0},
			{1969, 12, 31, 23, 59, 59},
			{2026, 0, 1, 0, 0, 0},
			{2026, 13, 1, 0, 0, 0},
			{2026, 2, 29, 0, 0, 0},
			{2026, 4, 31, 0, 0, 0},
			{2026, 1, 0, 0, 0, 0},
			{2026, 1, 1, 24, 0, 0},
			{2026, 1, 1, -1, 0, 0},
			{2026, 1, 1, 0, 60, 0},
			{2026, 1, 1, 0, 0, 62},
			{2026, 1, 1, 0, 0, -1},
	};

	for (const auto &b : bad)
	{
		// A marker value shows that a refused date leaves the output untouched.
		t = 12345;
		EXPECT_EQ(FAIL, tvk_utc_time(b[0], b[1], b[2], b[3], b[4], b[5], &t))
				<< b[0] << "-" << b[1] << "-" << b[2];
		EXPECT_EQ(12345, t);
	}

	// Second 61 is the highest allowed and carries over: the result is 2024-03-01 00:00:01, one
	// second into the next day.
	EXPECT_EQ(SUCCEED, tvk_utc_time(2024, 2, 29, 23, 59, 61, &t));
	EXPECT_EQ(1709251201, t);
}

// The scheduling intervals and the moments around each change of the
// daylight-saving flag at which they are asked.
const char *const schedules[] = {
		"h2",
		"h2m30",
		"h3",
		"h1-3",
		"h1-3m0,30",
		"m/15",
		"m/20s30",
		"h0-23m59s59",
		"s/7",
		"wd7h2m30",
		"wd1-5h9-18m/15",
		"md29h2",
		"md31",
		"md30,31wd1",
		"md1,15h12",
		"wd6-7h1m45",
		"h23m30;h0m15",
		"md25-31/3wd7h1-3/2m0-59/29s/30",
};

std::vector<time_t> moments_around(time_t change)
{
	std::vector<time_t> moments;
	// In seconds from the change. They lie close on both sides of it and at the edges of the
	// skipped or repeated hour, and the first, 25 hours earlier, makes the search cross the change
	// from the day before.
	const int offsets[] = {-90000, -7200, -3601, -3600, -1801, -60, -1, 0, 1, 59, 1800, 3599, 3600, 5400, 7200};

	for (int o : offsets)
		moments.push_back(change + o);

	return moments;
}

// Each of 2 zones, 2 changes, 15 moments and 18 schedules gives one row, 1080 in all. Our answers
// and Python's are written one per line in the order of the rows and compared by position, so that
// order must hold from end to end.
TEST(Interval, NextcheckAgreesWithZoneinfoSearch)
{
	const struct
	{
		const char *tz;
		time_t changes[2];
	} zones[] = {
			{"Europe/Berlin", {berlin_summer, berlin_winter}},
			{"America/New_York", {ny_summer, ny_winter}},
	};
	TempDir tmp;
	std::string rows = tmp.path + "/rows", mine = tmp.path + "/mine", expected = tmp.path + "/expected";
	std::ofstream rows_out(rows);
	std::vector<std::string> row_text;

	for (const auto &z : zones)
	{
		for (time_t change : z.changes)
		{
			for (time_t now : moments_around(change))
			{
				for (const char *s : schedules)
				{
					std::ostringstream row;

					// Spaces separate the fields, so a schedule must not contain one: both readers
					// split the row at blanks.
					row << z.tz << " " << now << " " << s;
					row_text.push_back(row.str());
					rows_out << row.str() << "\n";
				}
			}
		}
	}

	// Closing flushes the rows to disk; the children and Python open the file by name and would
	// otherwise miss the tail.
	rows_out.close();

	// ours, each zone in a child of its own
	for (const auto &z : zones)
	{
		ASSERT_EQ(0, in_zone(z.tz, [&]() {
			std::ifstream in(rows);
			// Only the first letter of the zone tells the output files apart, so zones added to
			// the table need different initials, and the readers below need to open their files.
			std::ofstream out(mine + "." + z.tz[0]);
			std::string tz, text;
			long long now;

			while (in >> tz >> now >> text)
			{
				// Each child passes over the other zone's rows and keeps the order of its own.
				if (tz != z.tz)
					continue;

				int simple;
				tvk_custom_interval_t *custom = NULL;

				// The parser wants a simple interval in front, and zero is accepted there because
				// a schedule follows.
				if (SUCCEED != tvk_interval_preproc(("0;" + text).c_str(), &simple, &custom, NULL))
					return 1;

				// The zone set for this child decides the answer. In Berlin's spring, "h2m30" has
				// to pass over the day without a 02:30, while in autumn both 02:30 instants are
				// candidates.
				out << (long long)scheduler_get_nextcheck(custom->scheduling, (time_t)now) << "\n";
				tvk_custom_interval_free(custom);
			}

			return 0;
		}));
	}

	// The oracle: for each local date from the one of now on, every wall time
	// the filters allow, converted with both folds and kept where the zone
	// shows that wall time at that instant; the earliest instant after now.
	std::string script = tmp.write("oracle.py",
			"import datetime, sys, zoneinfo\n"
			"RANGES = {'md': (1, 31), 'wd': (1, 7), 'h': (0, 23), 'm': (0, 59), 's': (0, 59)}\n"
			"ORDER = ['md', 'wd', 'h', 'm', 's']\n"
			"def values(text, lo, hi):\n"
			"    out = set()\n"
			"    for el in text.split(','):\n"
			"        step = 1\n"
			"        if '/' in el:\n"
			"            el, step = el.split('/')\n"
			"            step = int(step)\n"
			"        if el == '':\n"
			"            a, b = lo, hi\n"
			"        elif '-' in el:\n"
			"            a, b = map(int, el.split('-'))\n"
			"        else:\n"
			"            a = b = int(el)\n"
			"        out.update(range(a, b + 1, step))\n"
			"    return out\n"
			"def parse(text):\n"
			"    f, i = {}, 0\n"
			"    while i < len(text):\n"
			"        kind = text[i:i + 2] if text[i:i + 2] in ('md', 'wd') else text[i]\n"
			"        i += len(kind)\n"
			"        j = i\n"
			"        while j < len(text) and (text[j].isdigit() or text[j] in ',-/'):\n"
			"            j += 1\n"
			"        f[kind] = values(text[i:j], *RANGES[kind])\n"
			"        i = j\n"
			"    finest = max(ORDER.index(k) for k in f)\n"
			"    for k in ORDER:\n"
			"        if k not in f:\n"
			"            lo, hi = RANGES[k]\n"
			"            f[k] = set(range(lo, hi + 1)) if ORDER.index(k) < finest or k in ('md', 'wd') else {0}\n"
			"    return f\n"
			"HOUR = datetime.timedelta(hours=1)\n"
			"def walltimes(day, f):\n"
			"    for h in sorted(f['h']):\n"
			"        for m in sorted(f['m']):\n"
			"            for s in sorted(f['s']):\n"
			"                yield datetime.datetime(day.year, day.month, day.day, h, m, s)\n"
			"def nextcheck(zone, now, f):\n"
			"    wall = lambda t: datetime.datetime.fromtimestamp(t, zone).replace(tzinfo=None)\n"
			"    lower = wall(now) - 2 * HOUR\n"
			"    day = datetime.datetime.fromtimestamp(now, zone).date()\n"
			"    best = None\n"
			"    for _ in range(800):\n"
			"        if best is not None and day > datetime.datetime.fromtimestamp(best, zone).date():\n"
			"            break\n"
			"        if day.day in f['md'] and day.isoweekday() in f['wd']:\n"
			"            for naive in walltimes(day, f):\n"
			"                if naive < lower:\n"
			"                    continue\n"
			"                # wall clocks run at most an hour apart from instants\n"
			"                if best is not None and naive > wall(best) + 2 * HOUR:\n"
			"                    break\n"
			"                for fold in (0, 1):\n"
			"                    t = int(naive.replace(tzinfo=zone, fold=fold).timestamp())\n"
			"                    if t > now and (best is None or t < best) and wall(t) == naive:\n"
			"                        best = t\n"
			"        day += datetime.timedelta(days=1)\n"
			"    return best\n"
			"for line in open(sys.argv[1]):\n"
			"    tz, now, text = line.split()\n"
			"    zone = zoneinfo.ZoneInfo(tz)\n"
			"    print(min(nextcheck(zone, int(now), parse(part)) for part in text.split(';')))\n");

	ASSERT_EQ(0, system(("python3 " + script + " " + rows + " > " + expected).c_str()));

	std::ifstream exp_in(expected), mine_b(mine + ".E"), mine_a(mine + ".A");
	std::vector<long long> want, got;
	long long v;

	while (exp_in >> v)
		want.push_back(v);

	// Europe is read before America because the rows were written in the order of the zone table;
	// swapping the two loops would pair answers with the wrong rows.
	while (mine_b >> v)
		got.push_back(v);

	while (mine_a >> v)
		got.push_back(v);

	// Both sizes are asserted before the comparison, as the loop indexes all three vectors with
	// one counter.
	ASSERT_EQ(row_text.size(), want.size()) << "python3 gave no answers";
	ASSERT_EQ(row_text.size(), got.size());

	for (size_t i = 0; i < want.size(); i++)
		EXPECT_EQ(want[i], got[i]) << row_text[i];
}

} // namespace
