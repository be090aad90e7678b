// Parsing of the run-time control option (-R) into the packed message.
#include "common.h"
#include "control.h"

// Turns one option string into a command, a scope and a data value and packs them into a single
// int. parse_rtc_options tries the log level commands first, then the groups that the program type
// allows. The helpers share a convention: FAIL means an error was already printed, while SUCCEED
// with the command still 0 means the option was not theirs and the next group is tried. Scope has
// room for 8 bits and data for 16, which sets the numeric limits below.
#define TVK_RTC_LOG_LEVEL_OPT_LEN 18 // strlen ("log_level_increase")

// A target travels in the 16 data bits, so a process identifier above 65535 cannot be addressed.
#define TVK_RTC_MAX_TARGET 65535
#define TVK_RTC_MAX_SLOW_QUERIES 3600000
// This is 2^24 - 1, the largest number that scope and data can carry together.
#define TVK_RTC_MAX_TRIGGERID 16777215

// a run of decimal digits only, min to max; SUCCEED or FAIL
static int parse_decimal(const char *text, unsigned int min, unsigned int max, unsigned int *value)
{
	// The limit is checked after every digit, so v is at most an unsigned int before it is
	// multiplied and the 64-bit type cannot overflow, however long the text is.
	unsigned long long v = 0;

	// Without this check an empty text would pass as 0 wherever min is 0.
	if ('\0' == *text)
		return FAIL;

	for (const char *p = text; '\0' != *p; p++)
	{
		if ('0' > *p || '9' < *p)
			return FAIL;

		v = v * 10 + (unsigned long long)(*p - '0');

		if (v > max)
			return FAIL;
	}

	if (v < min)
		return FAIL;

	*value = (unsigned int)v;

	return SUCCEED;
}

// Accepts nothing, "=<pid>", "=<type>" or "=<type>,<number>" after the first len characters. A pid
// is stored with scope RTC_SCOPE_PID, a type name becomes the scope itself, and data 0 stands for
// all processes in that scope.
static int parse_log_level_options(const char *opt, size_t len, unsigned int *scope, unsigned int *data)
{
	const char *rest = opt + len;

	if ('\0' == *rest)
	{
		*scope = RTC_SCOPE_PID;
		*data = 0;
		return SUCCEED;
	}

	if ('=' != *rest)
	{
		tvk_error("invalid runtime control option: %s", opt);
		return FAIL;
	}

	rest++;

	// A leading digit commits to the pid form, so "=12abc" is reported as a bad process identifier
	// and is never looked up as a type name.
	if ('0' <= *rest && '9' >= *rest)
	{
		if (SUCCEED != parse_decimal(rest, 1, TVK_RTC_MAX_TARGET, data))
		{
			tvk_error("invalid log level control target: invalid or unsupported process identifier");
			return FAIL;
		}

		*scope = RTC_SCOPE_PID;
		return SUCCEED;
	}

	if ('\0' == *rest)
	{
		tvk_error("invalid log level control target: unspecified process identifier or type");
		return FAIL;
	}

	const char *comma = strchr(rest, ',');
	size_t name_len = NULL == comma ? strlen(rest) : (size_t)(comma - rest);

	if (0 == name_len)
	{
		tvk_error("invalid log level control target: unspecified process type");
		return FAIL;
	}

	// The name is copied because the lookup needs a terminated string and opt is const, so the
	// comma cannot be overwritten.
	char *name = (char *)tvk_malloc(NULL, name_len + 1);
	int proc_type;

	memcpy(name, rest, name_len);
	name[name_len] = '\0';

	if (PROCESS_TYPE_UNKNOWN == (proc_type = get_process_type_by_name(name)))
	{
		tvk_error("invalid log level control target: unknown process type \"%s\"", name);
		tvk_free(name);
		return FAIL;
	}

	// The copy can go before the number is parsed, since comma points into opt and not into the
	// copy.
	tvk_free(name);

	if (NULL == comma)
	{
		*data = 0;
	}
	else if ('\0' == comma[1])
	{
		tvk_error("invalid log level control target: unspecified process number");
		return FAIL;
	}
	else if (SUCCEED != parse_decimal(comma + 1, 1, TVK_RTC_MAX_TARGET, data))
	{
		tvk_error("invalid log level control target: invalid or unsupported process number \"%s\"", comma + 1);
		return FAIL;
	}

	*scope = (unsigned int)proc_type;

	return SUCCEED;
}

// "=" and a number of at most 24 bits, split into scope (bits 16-23) and data
static void split_number(unsigned int value, unsigned int *scope, unsigned int *data)
{
	*scope = (value >> 16) & 0xff;
	*data = value & 0xffff;
}

// The prefix must be a string literal: sizeof counts its terminating null, hence the minus one.
#define STARTS_WITH(opt, prefix) (0 == strncmp(opt, prefix, sizeof(prefix) - 1))

// The commands of the server and proxy kinds; FAIL after printing, or SUCCEED
// with *command 0 when opt is none of them.
static int parse_server_proxy_options(
		const char *opt, unsigned char prog_type, unsigned int *command, unsigned int *scope, unsigned int *data)
{
	if (0 == strcmp(opt, "config_cache_reload"))
	{
		*command = RTC_CONFIG_CACHE_RELOAD;
		return SUCCEED;
	}

	if (STARTS_WITH(opt, "log_slow_queries"))
	{
		const char *rest = opt + sizeof("log_slow_queries") - 1;
		unsigned int value;

		// rest[1] is read only after rest[0] proved to be '=', so the test never runs past the end
		// of the string.
		if ('=' != rest[0] || '0' > rest[1] || '9' < rest[1])
		{
			tvk_error("invalid runtime control option: %s", opt);
			return FAIL;
		}

		if (SUCCEED != parse_decimal(rest + 1, 0, TVK_RTC_MAX_SLOW_QUERIES, &value))
		{
			tvk_error("invalid value for log slow queries");
			return FAIL;
		}

		*command = RTC_LOG_SLOW_QUERIES;
		// The maximum 3600000 is 0x36EE80, giving scope 54 and data 61056; the receiver joins the
		// halves again.
		split_number(value, scope, data);
		return SUCCEED;
	}

	if (0 == strcmp(opt, "housekeeper_execute"))
	{
		*command = RTC_HOUSEKEEPER_EXECUTE;
		return SUCCEED;
	}

	if (STARTS_WITH(opt, "diaginfo"))
	{
		static const struct
		{
			const char *name;
			unsigned int section;
			// Nonzero for sections that are refused unless the program is a server.
			int server_only;
		} sections[] = {{"historycache", TVK_DIAGINFO_HISTORYCACHE, 0},
				{"preprocessing", TVK_DIAGINFO_PREPROCESSING, 0}, {"locks", TVK_DIAGINFO_LOCKS, 0},
				{"valuecache", TVK_DIAGINFO_VALUECACHE, 1}, {"lld", TVK_DIAGINFO_LLD, 1},
				{"alerting", TVK_DIAGINFO_ALERTING, 1}};
		const char *rest = opt + sizeof("diaginfo") - 1;

		*command = RTC_DIAGINFO;
		*data = 0;

		if ('\0' == *rest)
		{
			*scope = 0;
			return SUCCEED;
		}

		if ('=' != *rest)
		{
			tvk_error("invalid runtime control option: %s", opt);
			return FAIL;
		}

		for (const auto &s : sections)
		{
			if (0 != strcmp(rest + 1, s.name))
				continue;

			// Leaving the loop here ends in the same error as an unknown name, so a proxy reports
			// "valuecache" as an invalid section.
			if (0 != s.server_only && 0 == (prog_type & PROGRAM_BIT_SERVER))
				break;

			*scope = s.section;
			return SUCCEED;
		}

		tvk_error("invalid diaginfo section: %s", rest + 1);
		return FAIL;
	}

	if (0 == strcmp(opt, "snmp_cache_reload"))
	{
		// The name is recognised only to give a specific message instead of the general one.
		tvk_error("invalid runtime control option: no SNMP support enabled");
		return FAIL;
	}

	if (STARTS_WITH(opt, "snmptrapper_file_open"))
	{
		*command = RTC_SNMPTRAPPER_FILE_OPEN;
		return SUCCEED;
	}

	if (STARTS_WITH(opt, "snmptrapper_file_close"))
	{
		*command = RTC_SNMPTRAPPER_FILE_CLOSE;
		return SUCCEED;
	}

	return SUCCEED;
}

static int parse_server_options(const char *opt, unsigned int *command, unsigned int *scope, unsigned int *data)
{
	if (0 == strcmp(opt, "value_cache_reset"))
	{
		*command = RTC_VALUE_CACHE_RESET;
		return SUCCEED;
	}

	if (STARTS_WITH(opt, "discard_alerts"))
	{
		const char *rest = opt + sizeof("discard_alerts") - 1;
		unsigned int value;

		if ('\0' == *rest)
		{
			*command = RTC_DISCARD_ALERTS;
			return SUCCEED;
		}

		if ('=' != *rest)
		{
			tvk_error("invalid runtime control option: %s", opt);
			return FAIL;
		}

		// The minimum of 1 rejects "=0"; a number such as 70000 is then split into scope 1 and
		// data 4464.
		if (SUCCEED != parse_decimal(rest + 1, 1, TVK_RTC_MAX_TRIGGERID, &value))
		{
			tvk_error("invalid discard alerts control target: may not be triggerid");
			return FAIL;
		}

		*command = RTC_DISCARD_ALERTS_TRIGGER;
		split_number(value, scope, data);
		return SUCCEED;
	}

	return SUCCEED;
}

// Writes *message only on success, so the caller's value survives every FAIL.
int parse_rtc_options(const char *opt, unsigned char program_type, int *message)
{
	unsigned int command = 0, scope = 0, data = 0;
	const unsigned char server_proxy = PROGRAM_BIT_SERVER | PROGRAM_BIT_PROXY_ACTIVE | PROGRAM_BIT_PROXY_PASSIVE;

	if (0 == strncmp(opt, "log_level_increase", TVK_RTC_LOG_LEVEL_OPT_LEN) ||
			0 == strncmp(opt, "log_level_decrease", TVK_RTC_LOG_LEVEL_OPT_LEN))
	{
		// Both names have the same length and first differ at index 10, 'i' against 'd'.
		command = 'i' == opt[10] ? RTC_LOG_LEVEL_INCREASE : RTC_LOG_LEVEL_DECREASE;

		if (SUCCEED != parse_log_level_options(opt, TVK_RTC_LOG_LEVEL_OPT_LEN, &scope, &data))
			return FAIL;
	}

	// The program type is passed on because some diaginfo sections depend on it.
	if (0 == command && 0 != (program_type & server_proxy) &&
			SUCCEED != parse_server_proxy_options(opt, program_type, &command, &scope, &data))
	{
		return FAIL;
	}

	if (0 == command && 0 != (program_type & (server_proxy | PROGRAM_BIT_AGENTD)) &&
			0 == strcmp(opt, "logfile_redirect"))
	{
		command = RTC_LOGFILE_REDIRECT;
	}

	if (0 == command && 0 != (program_type & PROGRAM_BIT_SERVER) &&
			SUCCEED != parse_server_options(opt, &command, &scope, &data))
	{
		return FAIL;
	}

	// Reached with 0 both for unknown names and for commands that this program type does not
	// offer.
	if (0 == command)
	{
		tvk_error("invalid runtime control option: %s", opt);
		return FAIL;
	}

	*message = TVK_RTC_MESSAGE(command, scope, data);

	return SUCCEED;
}
