// The -R option text and its packed value.
#include "tvktest.h"
#include "control.h"

#include <ostream>
#include <string>

namespace
{

// One row of the table: the option text, the kind of program parsing it, and either the packed
// value or the error text.
struct rtc_case
{
	const char *opt;
	unsigned char program_type;
	int result;
	// Compared as unsigned, because data of 32768 and more sets the sign bit of the int that holds
	// it.
	unsigned int message; // when SUCCEED
	const char *error; // printed on standard error when FAIL
};

// Which options are accepted depends on the program kind, so some options appear in the table
// twice with different outcomes.
const unsigned char AGENT = PROGRAM_BIT_AGENTD;
const unsigned char SERVER = PROGRAM_BIT_SERVER;
const unsigned char PROXY = PROGRAM_BIT_PROXY_ACTIVE;

// The low byte is the command, the next the scope and the upper 16 bits the data: "listener,3"
// gives 0x00031501, that is command 1, scope 0x15 and number 3. A type without a number has data
// 0; a bare process id uses scope 0x81 with the id as data. Slow queries need more than 16 bits,
// so 3600000 (0x36ee80) puts 0x36 in the scope byte and 0xee80 in the data, giving 0xee8036fa.
const rtc_case cases[] = {
		{"log_level_increase=listener,3", AGENT, SUCCEED, 0x00031501, nullptr},
		{"log_level_increase", AGENT, SUCCEED, 0x00008101, nullptr},
		{"log_level_decrease", AGENT, SUCCEED, 0x00008102, nullptr},
		{"log_level_increase=collector", AGENT, SUCCEED, 0x00001401, nullptr},
		{"log_level_decrease=active checks,2", AGENT, SUCCEED, 0x00021602, nullptr},
		{"log_level_increase=1234", AGENT, SUCCEED, (1234u << 16) | 0x8101, nullptr},
		{"log_level_increase=65535", AGENT, SUCCEED, 0xffff8101u, nullptr},
		{"log_level_increase=listener,65535", AGENT, SUCCEED, 0xffff1501u, nullptr},
		{"log_level_increase=70000", AGENT, FAIL, 0,
				"invalid log level control target: invalid or unsupported process identifier"},
		{"log_level_increase=0", AGENT, FAIL, 0,
				"invalid log level control target: invalid or unsupported process identifier"},
		{"log_level_increase=12x", AGENT, FAIL, 0,
				"invalid log level control target: invalid or unsupported process identifier"},
		{"log_level_increase=", AGENT, FAIL, 0,
				"invalid log level control target: unspecified process identifier or type"},
		{"log_level_increase=collector,", AGENT, FAIL, 0,
				"invalid log level control target: unspecified process number"},
		{"log_level_increase=colector", AGENT, FAIL, 0,
				"invalid log level control target: unknown process type \"colector\""},
		{"log_level_increase=Listener,1", AGENT, FAIL, 0,
				"invalid log level control target: unknown process type \"Listener\""},
		{"log_level_increase=,3", AGENT, FAIL, 0, "invalid log level control target: unspecified process type"},
		{"log_level_increase=listener,0", AGENT, FAIL, 0,
				"invalid log level control target: invalid or unsupported process number \"0\""},
		{"log_level_increase=listener,65536", AGENT, FAIL, 0,
				"invalid log level control target: invalid or unsupported process number \"65536\""},
		{"log_level_increase=listener,2,3", AGENT, FAIL, 0,
				"invalid log level control target: invalid or unsupported process number \"2,3\""},
		{"log_level_increasex", AGENT, FAIL, 0, "invalid runtime control option: log_level_increasex"},
		{"logfile_redirect", AGENT, SUCCEED, 245, nullptr},
		{"logfile_redirect=1", AGENT, FAIL, 0, "invalid runtime control option: logfile_redirect=1"},
		{"config_cache_reload", AGENT, FAIL, 0, "invalid runtime control option: config_cache_reload"},
		{"discard_alerts", AGENT, FAIL, 0, "invalid runtime control option: discard_alerts"},
		{"", AGENT, FAIL, 0, "invalid runtime control option: "},

		// the commands of the server and proxy kinds
		{"config_cache_reload", PROXY, SUCCEED, 8, nullptr},
		{"housekeeper_execute", SERVER, SUCCEED, 3, nullptr},
		{"log_slow_queries=3600000", SERVER, SUCCEED,
				250u | ((3600000u >> 16) & 0xff) << 8 | (3600000u & 0xffff) << 16, nullptr},
		{"log_slow_queries=3600001", SERVER, FAIL, 0, "invalid value for log slow queries"},
		{"log_slow_queries", SERVER, FAIL, 0, "invalid runtime control option: log_slow_queries"},
		{"log_slow_queries=x", SERVER, FAIL, 0, "invalid runtime control option: log_slow_queries=x"},
		{"diaginfo", PROXY, SUCCEED, 10, nullptr},
		{"diaginfo=locks", PROXY, SUCCEED, 10 | 6 << 8, nullptr},
		{"diaginfo=valuecache", SERVER, SUCCEED, 10 | 2 << 8, nullptr},
		{"diaginfo=valuecache", PROXY, FAIL, 0, "invalid diaginfo section: valuecache"},
		{"diaginfox", SERVER, FAIL, 0, "invalid runtime control option: diaginfox"},
		{"snmp_cache_reload", SERVER, FAIL, 0, "invalid runtime control option: no SNMP support enabled"},
		{"snmptrapper_file_open", PROXY, SUCCEED, 247, nullptr},
		{"snmptrapper_file_close", PROXY, SUCCEED, 248, nullptr},
		{"value_cache_reset", SERVER, SUCCEED, 246, nullptr},
		{"value_cache_reset", PROXY, FAIL, 0, "invalid runtime control option: value_cache_reset"},
		{"discard_alerts", SERVER, SUCCEED, 244, nullptr},
		// 24 bits of trigger id: the packed value has its sign bit set
		{"discard_alerts=16777215", SERVER, SUCCEED, 0xfffffff3u, nullptr},
		{"discard_alerts=0", SERVER, FAIL, 0, "invalid discard alerts control target: may not be triggerid"},
		{"discard_alertsx", SERVER, FAIL, 0, "invalid runtime control option: discard_alertsx"},
};

// GoogleTest finds this function by its name and argument type and uses it to show the failing
// row; without it the row would be dumped as raw bytes. The program type is cast because an
// unsigned char would print as a character.
void PrintTo(const rtc_case &c, std::ostream *os)
{
	*os << "\"" << c.opt << "\" for program type " << (int)c.program_type;
}

class RtcOptions : public ::testing::TestWithParam<rtc_case>
{
};

// On success the value must match and nothing may be printed; on failure the caller's variable
// must be untouched and the reason must be on standard error.
TEST_P(RtcOptions, ParsesAndPacks)
{
	const rtc_case &c = GetParam();
	// A filler that no row expects, so any write to the variable on failure is noticed.
	int message = 0x5a5a5a5a;

	::testing::internal::CaptureStderr();
	int result = parse_rtc_options(c.opt, c.program_type, &message);
	std::string err = ::testing::internal::GetCapturedStderr();

	// Stops the row here when the result is wrong, because the checks below depend on which
	// outcome it was. The captured text is shown to explain it.
	ASSERT_EQ(c.result, result) << c.opt << ": " << err;

	if (SUCCEED == c.result)
	{
		EXPECT_EQ(c.message, (unsigned int)message) << c.opt;
		EXPECT_EQ("", err);
	}
	else
	{
		EXPECT_EQ(0x5a5a5a5a, message) << "message set on failure";
		// "progname [pid]: text\n"
		std::string suffix = std::string("]: ") + c.error + "\n";
		// Must come before the next line: with a shorter text the subtraction would wrap around
		// and substr would throw.
		ASSERT_GE(err.size(), suffix.size()) << err;
		// Only the end is compared, since the program name and pid in front vary from run to run.
		EXPECT_EQ(suffix, err.substr(err.size() - suffix.size())) << c.opt;
	}
}

// Rows get their index as test name, so inserting one in the middle renames the tests after it.
INSTANTIATE_TEST_SUITE_P(Table, RtcOptions, ::testing::ValuesIn(cases));

// The largest data value makes the packed int negative (0xffff1501), so this shows that the data
// is read back as 65535 and not sign-extended. Scope 21 is the 0x15 of the listener rows above.
TEST(RtcMessage, FieldsReadBack)
{
	int message = TVK_RTC_MESSAGE(RTC_LOG_LEVEL_INCREASE, PROCESS_TYPE_LISTENER, 65535);

	EXPECT_EQ(1u, TVK_RTC_COMMAND(message));
	EXPECT_EQ(21u, TVK_RTC_SCOPE(message));
	EXPECT_EQ(65535u, TVK_RTC_DATA(message));
}

} // namespace
