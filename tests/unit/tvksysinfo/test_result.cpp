// Item requests and results: key parsing, storing values, the conversions
// between slots, parameter quoting and the handler helpers.
#include "tvktest.h"
#include "sysinfo.h"

#include <math.h>

#include <string>
#include <vector>

namespace
{

struct ParamExpect
{
	const char *text;
	tvk_request_parameter_type_t type;
};

// One key text and what parsing it should give. For FAIL the key and the parameters are not looked
// at, since the request must then be empty.
struct ParseCase
{
	const char *itemkey;
	int ret;
	const char *key;
	std::vector<ParamExpect> params;
};

class ParseItemKey : public ::testing::TestWithParam<ParseCase>
{
};

TEST_P(ParseItemKey, SplitsNameAndParameters)
{
	const ParseCase &c = GetParam();
	AGENT_REQUEST request;

	init_request(&request);
	// Values other than 0, so that a parser clearing the whole structure would be noticed at the
	// end.
	request.lastlogsize = 77;
	request.mtime = 5;

	ASSERT_EQ(c.ret, parse_item_key(c.itemkey, &request));

	if (SUCCEED == c.ret)
	{
		EXPECT_STREQ(c.key, request.key);
		// The loop below indexes the expected parameters up to request.nparam, so a wrong count
		// has to end the test here before it reads past the end.
		ASSERT_EQ((int)c.params.size(), request.nparam);

		for (int i = 0; i < request.nparam; i++)
		{
			EXPECT_STREQ(c.params[i].text, request.params[i]) << "parameter " << i + 1;
			EXPECT_EQ(c.params[i].type, request.types[i]) << "parameter " << i + 1;
		}
	}
	else
	{
		// A failed parse leaves nothing half filled: no key, no arrays and a count of 0.
		EXPECT_EQ(nullptr, request.key);
		EXPECT_EQ(0, request.nparam);
		EXPECT_EQ(nullptr, request.params);
		EXPECT_EQ(nullptr, request.types);
	}

	// the log meta data is not touched by parsing
	EXPECT_EQ(77u, request.lastlogsize);
	EXPECT_EQ(5, request.mtime);

	free_request(&request);
	// Freeing also resets the pointers and the count, so the request does not keep stale
	// addresses.
	EXPECT_EQ(nullptr, request.key);
	EXPECT_EQ(nullptr, request.params);
	EXPECT_EQ(nullptr, request.types);
	EXPECT_EQ(0, request.nparam);
}

const auto S = REQUEST_PARAMETER_TYPE_STRING;
const auto U = REQUEST_PARAMETER_TYPE_UNDEFINED;
const auto A = REQUEST_PARAMETER_TYPE_ARRAY;

// Empty brackets hold one empty parameter, not none. An unquoted empty parameter has the undefined
// type. An array is one parameter whose text has lost its outer brackets, so "[b,c]" reads "b,c".
// Blanks before a parameter are skipped and those after it are kept: "[ a ]" gives "a ". Nothing
// may follow the closing bracket or a closing quote, not even a blank after the bracket.
INSTANTIATE_TEST_SUITE_P(Keys, ParseItemKey,
		::testing::Values(ParseCase{"system.uptime", SUCCEED, "system.uptime", {}},
				ParseCase{"vfs.fs.size[/,free]", SUCCEED, "vfs.fs.size", {{"/", S}, {"free", S}}},
				ParseCase{"vfs.fs.size[,free]", SUCCEED, "vfs.fs.size", {{"", U}, {"free", S}}},
				ParseCase{"key[]", SUCCEED, "key", {{"", U}}},
				ParseCase{"key[\"a,b\",\"q\\\"x\"]", SUCCEED, "key", {{"a,b", S}, {"q\"x", S}}},
				ParseCase{"key[a,[b,c],d]", SUCCEED, "key", {{"a", S}, {"b,c", A}, {"d", S}}},
				ParseCase{"my-key_1.x[ a ]", SUCCEED, "my-key_1.x", {{"a ", S}}},
				ParseCase{"key[a", FAIL, nullptr, {}}, ParseCase{"[a]", FAIL, nullptr, {}},
				ParseCase{"", FAIL, nullptr, {}}, ParseCase{"key [a]", FAIL, nullptr, {}},
				ParseCase{"key[a]x", FAIL, nullptr, {}}, ParseCase{"key[a] ", FAIL, nullptr, {}},
				ParseCase{"key[\"a]", FAIL, nullptr, {}}, ParseCase{"key[a,\"b\"c]", FAIL, nullptr, {}},
				ParseCase{"key]", FAIL, nullptr, {}}, ParseCase{"ключ", FAIL, nullptr, {}}));

TEST(Request, AddParamGrowsBothArrays)
{
	AGENT_REQUEST request;

	init_request(&request);
	ASSERT_EQ(SUCCEED, parse_item_key("k[a]", &request));

	// The copied string is handed over to the request, which releases it together with its own
	// parameters. The test must not free it.
	add_request_param(&request, tvk_strdup(NULL, "b"), REQUEST_PARAMETER_TYPE_ARRAY);

	ASSERT_EQ(2, request.nparam);
	EXPECT_STREQ("b", request.params[1]);
	EXPECT_EQ(REQUEST_PARAMETER_TYPE_ARRAY, request.types[1]);

	free_request_params(&request);
	EXPECT_EQ(0, request.nparam);
	EXPECT_STREQ("k", request.key); // the key stays

	free_request(&request);
}

// storing values

struct SetCase
{
	int value_type;
	const char *text;
	int ret;
	int type; // bits set afterwards
	// Null in the rows that are refused, where no slot is set and none is read.
	const char *expect; // the stored value in text form
};

// Expects exactly one slot bit. A combination of bits or the meta data bit falls through to "?".
std::string slot_text(AGENT_RESULT *result, int type)
{
	char buf[64];

	switch (type)
	{
		case RESULT_TYPE_UINT64:
			tvk_snprintf(buf, sizeof(buf), TVK_FS_UI64, result->ui64);
			return buf;
		case RESULT_TYPE_DOUBLE:
			tvk_snprintf(buf, sizeof(buf), "%.17g", result->dbl);
			return buf;
		case RESULT_TYPE_STRING:
			return result->str;
		case RESULT_TYPE_TEXT:
			return result->text;
		case RESULT_TYPE_LOG:
			return result->log->value;
		case RESULT_TYPE_MESSAGE:
			return result->msg;
	}

	return "?";
}

class SetResultType : public ::testing::TestWithParam<SetCase>
{
};

TEST_P(SetResultType, StoresOrRefuses)
{
	const SetCase &c = GetParam();
	AGENT_RESULT result;
	// The function takes a writable pointer and string literals must not be written to, so it gets
	// a copy. For an empty text, &text[0] is the terminating zero and still valid.
	std::string text(c.text);

	init_result(&result);

	EXPECT_EQ(c.ret, set_result_type(&result, c.value_type, &text[0]));
	// Comparing the whole type shows that one slot was set and no other, and that a refused value
	// left none.
	EXPECT_EQ(c.type, result.type);

	if (0 != c.type)
	{
		EXPECT_EQ(c.expect, slot_text(&result, c.type));
	}

	free_result(&result);
}

// Surrounding blanks and quotes are accepted for numbers. An unsigned value may have a plus sign
// and a fraction of zeros, so "1.0" is stored as 1, while "1.5", "1e3" and "-1" are refused. The
// largest value is 18446744073709551615, and one more is an error and does not wrap to 0. Bytes
// that are not valid UTF-8 become "?". "a\xff" and "b" are separate literals because b would
// otherwise be read as another hexadecimal digit.
INSTANTIATE_TEST_SUITE_P(Values, SetResultType,
		::testing::Values(SetCase{ITEM_VALUE_TYPE_FLOAT, " 1.5 ", SUCCEED, RESULT_TYPE_DOUBLE, "1.5"},
				SetCase{ITEM_VALUE_TYPE_FLOAT, "\"-2\"", SUCCEED, RESULT_TYPE_DOUBLE, "-2"},
				SetCase{ITEM_VALUE_TYPE_FLOAT, "1e3", SUCCEED, RESULT_TYPE_DOUBLE, "1000"},
				SetCase{ITEM_VALUE_TYPE_FLOAT, "abc", FAIL, 0, nullptr},
				SetCase{ITEM_VALUE_TYPE_FLOAT, "1.5x", FAIL, 0, nullptr},
				SetCase{ITEM_VALUE_TYPE_FLOAT, "", FAIL, 0, nullptr},
				SetCase{ITEM_VALUE_TYPE_UINT64, "18446744073709551615", SUCCEED, RESULT_TYPE_UINT64,
						"18446744073709551615"},
				SetCase{ITEM_VALUE_TYPE_UINT64, "18446744073709551616", FAIL, 0, nullptr},
				SetCase{ITEM_VALUE_TYPE_UINT64, "1.0", SUCCEED, RESULT_TYPE_UINT64, "1"},
				SetCase{ITEM_VALUE_TYPE_UINT64, "100", SUCCEED, RESULT_TYPE_UINT64, "100"},
				SetCase{ITEM_VALUE_TYPE_UINT64, " +5 ", SUCCEED, RESULT_TYPE_UINT64, "5"},
				SetCase{ITEM_VALUE_TYPE_UINT64, "-1", FAIL, 0, nullptr},
				SetCase{ITEM_VALUE_TYPE_UINT64, "1.5", FAIL, 0, nullptr},
				SetCase{ITEM_VALUE_TYPE_UINT64, "1e3", FAIL, 0, nullptr},
				SetCase{ITEM_VALUE_TYPE_UINT64, "", FAIL, 0, nullptr},
				SetCase{ITEM_VALUE_TYPE_STR,
						"a\xff"
						"b",
						SUCCEED, RESULT_TYPE_STRING, "a?b"},
				SetCase{ITEM_VALUE_TYPE_TEXT, "l1\nl2\xc3", SUCCEED, RESULT_TYPE_TEXT, "l1\nl2?"},
				SetCase{ITEM_VALUE_TYPE_LOG, "line\xfe", SUCCEED, RESULT_TYPE_LOG, "line?"},
				SetCase{ITEM_VALUE_TYPE_MAX, "1", FAIL, 0, nullptr},
				SetCase{ITEM_VALUE_TYPE_NONE, "1", FAIL, 0, nullptr}));

// reading values, converting between slots

struct Held
{
	// Selects which of the members below is used. The string serves the string, text, message and
	// log slots alike.
	int type;
	tvk_uint64_t ui64;
	double dbl;
	const char *str;
};

struct GetCase
{
	const char *name;
	std::vector<Held> held;
	int asked;
	const char *expect; // null: no value
};

// Fills one slot of the result. Strings are duplicated because the result takes over the pointer
// and frees it later, which a literal would not survive.
void hold(AGENT_RESULT *result, const Held &h)
{
	switch (h.type)
	{
		case RESULT_TYPE_UINT64:
			SET_UI64_RESULT(result, h.ui64);
			break;
		case RESULT_TYPE_DOUBLE:
			SET_DBL_RESULT(result, h.dbl);
			break;
		case RESULT_TYPE_STRING:
			SET_STR_RESULT(result, tvk_strdup(NULL, h.str));
			break;
		case RESULT_TYPE_TEXT:
			SET_TEXT_RESULT(result, tvk_strdup(NULL, h.str));
			break;
		case RESULT_TYPE_MESSAGE:
			SET_MSG_RESULT(result, tvk_strdup(NULL, h.str));
			break;
		case RESULT_TYPE_LOG:
		{
			tvk_log_t *log = (tvk_log_t *)tvk_malloc(NULL, sizeof(tvk_log_t));

			// The allocated memory has no defined contents, so the record is initialised before
			// its value is set and before the result gets to free it.
			tvk_log_init(log);
			log->value = tvk_strdup(NULL, h.str);
			SET_LOG_RESULT(result, log);
			break;
		}
	}
}

// Reads the pointer returned by get_result_value_by_type. For numbers it points to the number and
// for strings to the slot holding the char pointer, so one more step is needed. For a log it is
// the record itself.
std::string value_text(void *value, int type)
{
	char buf[64];

	switch (type)
	{
		case RESULT_TYPE_UINT64:
			tvk_snprintf(buf, sizeof(buf), TVK_FS_UI64, *(tvk_uint64_t *)value);
			return buf;
		case RESULT_TYPE_DOUBLE:
			tvk_snprintf(buf, sizeof(buf), "%.17g", *(double *)value);
			return buf;
		case RESULT_TYPE_LOG:
			return ((tvk_log_t *)value)->value;
		default:
			return *(char **)value;
	}
}

class GetResultValue : public ::testing::TestWithParam<GetCase>
{
};

TEST_P(GetResultValue, ConvertsFromThePreferredSlot)
{
	const GetCase &c = GetParam();
	AGENT_RESULT result;
	int held_bits = 0;

	init_result(&result);

	for (const Held &h : c.held)
	{
		hold(&result, h);
		// Collects the bits of the slots filled, to show later which ones the conversion added.
		held_bits |= h.type;
	}

	void *value = get_result_value_by_type(&result, c.asked);

	if (nullptr == c.expect)
	{
		EXPECT_EQ(nullptr, value);
		// a failed conversion adds no slot
		EXPECT_EQ(held_bits, result.type);
	}
	else
	{
		ASSERT_NE(nullptr, value);
		EXPECT_EQ(c.expect, value_text(value, c.asked));
		// A conversion adds the slot asked for and leaves the source slots in place.
		EXPECT_EQ(held_bits | c.asked, result.type);

		// asked again: the same slot, no second conversion
		EXPECT_EQ(value, get_result_value_by_type(&result, c.asked));
	}

	free_result(&result);
	// These rows hold no meta data, so nothing may remain after freeing.
	EXPECT_EQ(0, result.type);
	EXPECT_EQ(nullptr, result.str);
	EXPECT_EQ(nullptr, result.text);
	EXPECT_EQ(nullptr, result.log);
	EXPECT_EQ(nullptr, result.msg);
}

const int UI = RESULT_TYPE_UINT64, DB = RESULT_TYPE_DOUBLE, ST = RESULT_TYPE_STRING, TX = RESULT_TYPE_TEXT,
		  LG = RESULT_TYPE_LOG, MS = RESULT_TYPE_MESSAGE;

// This builder and the ones after it set the slot type and one value, and leave the other members
// at zero or null.
Held ui(tvk_uint64_t v)
{
	return Held{UI, v, 0, nullptr};
}
Held db(double v)
{
	return Held{DB, 0, v, nullptr};
}
Held st(const char *v)
{
	return Held{ST, 0, 0, v};
}
Held tx(const char *v)
{
	return Held{TX, 0, 0, v};
}
Held ms(const char *v)
{
	return Held{MS, 0, 0, v};
}
Held lg(const char *v)
{
	return Held{LG, 0, 0, v};
}

// Each target has an order of sources: unsigned tries double, string, then text; double tries
// unsigned before string; string tries text, unsigned, then double; text and log try string first.
// The first source present decides, even if it cannot be converted: with string "x" and text "5"
// the unsigned value is null. Logs and messages are never a source. Doubles are cut towards zero,
// so 3.9 gives 3, and negative values, NaN and anything from 2^64 up are refused.
INSTANTIATE_TEST_SUITE_P(Slots, GetResultValue,
		::testing::Values(
				// to unsigned
				GetCase{"ui64_held", {ui(9)}, UI, "9"}, GetCase{"ui64_from_dbl_truncates", {db(3.9)}, UI, "3"},
				GetCase{"ui64_from_dbl_zero", {db(-0.0)}, UI, "0"},
				GetCase{"ui64_from_dbl_large", {db(1.8e19)}, UI, "18000000000000000000"},
				GetCase{"ui64_from_dbl_negative", {db(-1.5)}, UI, nullptr},
				GetCase{"ui64_from_dbl_nan", {db(NAN)}, UI, nullptr},
				GetCase{"ui64_from_dbl_too_large", {db(18446744073709551616.0)}, UI, nullptr},
				GetCase{"ui64_from_dbl_infinite", {db(INFINITY)}, UI, nullptr},
				GetCase{"ui64_from_str_leading_zeros", {st("007")}, UI, "7"},
				GetCase{"ui64_from_str_trimmed", {st(" \"+12\" ")}, UI, "12"},
				GetCase{"ui64_from_str_fraction_zeros", {st("4.00")}, UI, "4"},
				GetCase{"ui64_from_str_fraction", {st("4.5")}, UI, nullptr},
				GetCase{"ui64_from_text_two_lines", {tx("12\nabc")}, UI, nullptr},
				GetCase{"ui64_from_text", {tx("1.0")}, UI, "1"},
				GetCase{"ui64_prefers_dbl_over_str", {db(2.0), st("5")}, UI, "2"},
				GetCase{"ui64_prefers_str_over_text", {st("x"), tx("5")}, UI, nullptr},
				GetCase{"ui64_not_from_log_or_msg", {lg("5"), ms("5")}, UI, nullptr},
				GetCase{"ui64_from_nothing", {}, UI, nullptr},
				// to double
				GetCase{"dbl_from_ui64_top_bit", {ui(UINT64_C(9223372036854775808))}, DB,
						"9.2233720368547758e+18"},
				GetCase{"dbl_from_ui64_max", {ui(TVK_MAX_UINT64)}, DB, "1.8446744073709552e+19"},
				GetCase{"dbl_from_str", {st("2.50")}, DB, "2.5"},
				GetCase{"dbl_from_str_quoted", {st(" \"-1e2\"")}, DB, "-100"},
				GetCase{"dbl_from_text_bad", {tx("x")}, DB, nullptr},
				GetCase{"dbl_from_text", {tx("0.25")}, DB, "0.25"},
				GetCase{"dbl_prefers_ui64_over_str", {ui(3), st("9")}, DB, "3"},
				GetCase{"dbl_from_nothing", {ms("m")}, DB, nullptr},
				// to string
				GetCase{"str_from_text_first_line", {tx("12\nabc")}, ST, "12"},
				GetCase{"str_from_text_cr", {tx("a\r\nb")}, ST, "a"},
				GetCase{"str_from_text_empty_first_line", {tx("\nb")}, ST, ""},
				GetCase{"str_from_ui64", {ui(5)}, ST, "5"}, GetCase{"str_from_dbl", {db(1.5)}, ST, "1.500000"},
				GetCase{"str_prefers_text_over_ui64", {ui(5), tx("t")}, ST, "t"},
				GetCase{"str_prefers_ui64_over_dbl", {ui(5), db(2.0)}, ST, "5"},
				GetCase{"str_not_from_log", {lg("l")}, ST, nullptr},
				// to text
				GetCase{"text_from_str", {st("a b")}, TX, "a b"}, GetCase{"text_from_ui64", {ui(5)}, TX, "5"},
				GetCase{"text_from_dbl", {db(1.5)}, TX, "1.500000"},
				GetCase{"text_prefers_str_over_ui64", {ui(5), st("s")}, TX, "s"},
				GetCase{"text_from_nothing", {}, TX, nullptr},
				// to log
				GetCase{"log_from_str", {st("s")}, LG, "s"}, GetCase{"log_from_text", {tx("t\nu")}, LG, "t\nu"},
				GetCase{"log_from_ui64", {ui(7)}, LG, "7"}, GetCase{"log_from_dbl", {db(0.5)}, LG, "0.500000"},
				GetCase{"log_prefers_str_over_text", {tx("t"), st("s")}, LG, "s"},
				GetCase{"log_from_nothing", {ms("m")}, LG, nullptr},
				// message
				GetCase{"msg_held", {ms("m")}, MS, "m"}, GetCase{"msg_never_converted", {st("s")}, MS, nullptr},
				// kinds that are not one slot
				GetCase{"meta", {ui(1)}, RESULT_TYPE_META, nullptr},
				GetCase{"two_bits", {ui(1)}, UI | DB, nullptr}, GetCase{"zero", {ui(1)}, 0, nullptr}),
		[](const ::testing::TestParamInfo<GetCase> &info) { return std::string(info.param.name); });

TEST(GetResultValue, ConversionRewritesTheSourceText)
{
	AGENT_RESULT result;

	init_result(&result);
	// Contains all that the number clean-up takes off: outer blanks, quotes, a plus sign and a
	// fraction of zeros.
	SET_STR_RESULT(&result, tvk_strdup(NULL, " \"+8.0\" "));

	ASSERT_NE(nullptr, GET_UI64_RESULT(&result));
	EXPECT_EQ(8u, result.ui64);
	// The clean-up works on the stored string itself, so whoever reads the string slot after the
	// conversion gets "8" and not the original text.
	EXPECT_STREQ("8", result.str);

	free_result(&result);
}

TEST(Result, FreeKeepsMetaData)
{
	AGENT_RESULT result;

	init_result(&result);
	// The log position and the modification time are kept apart from the value slots and have
	// their own bit in the type.
	set_result_meta(&result, 1234, 56);
	SET_UI64_RESULT(&result, 1);
	SET_DBL_RESULT(&result, 2.0);
	SET_TEXT_RESULT(&result, tvk_strdup(NULL, "t"));

	free_result(&result);

	// The value bits are gone and the meta data bit is the one left, so a caller can reuse the
	// result and keep its position in the log.
	EXPECT_EQ(RESULT_TYPE_META, result.type);
	EXPECT_EQ(1234u, result.lastlogsize);
	EXPECT_EQ(56, result.mtime);
	EXPECT_EQ(0u, result.ui64);
	EXPECT_EQ(0.0, result.dbl);
}

TEST(Result, SettingASlotAgainReleasesTheOldValue)
{
	AGENT_RESULT result;

	init_result(&result);
	SET_MSG_RESULT(&result, tvk_strdup(NULL, "first"));
	tvk_set_msg_result(&result, "second %d", 2);
	SET_STR_RESULT(&result, tvk_strdup(NULL, "a"));
	// A null pointer is stored as an empty string, so the slot can be read without a check for
	// null.
	tvk_set_str_result(&result, NULL);

	EXPECT_STREQ("second 2", result.msg);
	EXPECT_STREQ("", result.str);

	// the sanitizer build reports the first values if they leaked
	free_result(&result);
}

TEST(HandlerHelpers, FixedMessages)
{
	const struct
	{
		int num;
		const char *text;
	} cases[] = {{1, "Invalid first parameter."}, {2, "Invalid second parameter."},
			{3, "Invalid third parameter."}, {4, "Invalid fourth parameter."}, {5, "Invalid fifth parameter."},
			{6, "Invalid sixth parameter."}};

	for (const auto &c : cases)
	{
		// A fresh result for each number, so the message bit has to come from this call.
		AGENT_RESULT result;

		init_result(&result);
		EXPECT_EQ(SYSINFO_FAIL, tvk_fail_invalid_param(&result, c.num));
		EXPECT_EQ(RESULT_TYPE_MESSAGE, result.type);
		EXPECT_STREQ(c.text, result.msg);
		free_result(&result);
	}

	AGENT_RESULT result;

	init_result(&result);
	EXPECT_EQ(SYSINFO_FAIL, tvk_fail_too_many_params(&result));
	EXPECT_STREQ("Too many parameters.", result.msg);
	// These helpers return SYSINFO_FAIL themselves, which lets a handler return their result
	// directly. The new message replaces the one set two lines before.
	EXPECT_EQ(SYSINFO_FAIL, tvk_fail_msg(&result, "Cannot open %s.", "x"));
	EXPECT_STREQ("Cannot open x.", result.msg);
	free_result(&result);

	EXPECT_TRUE(tvk_param_empty(NULL));
	EXPECT_TRUE(tvk_param_empty(""));
	// A blank is content: it is not trimmed before the check.
	EXPECT_FALSE(tvk_param_empty(" "));
}

TEST(HandlerHelpers, ReadParameters)
{
	AGENT_REQUEST request;

	init_request(&request);
	ASSERT_EQ(SUCCEED, parse_item_key("k[a,,[x]]", &request));

	EXPECT_STREQ("a", get_rparam(&request, 0));
	EXPECT_STREQ("", get_rparam(&request, 1));
	// Indexes start at 0, so 3 is one past the last parameter. Outside the range, on either side,
	// the answer is null.
	EXPECT_EQ(nullptr, get_rparam(&request, 3));
	EXPECT_EQ(nullptr, get_rparam(&request, -1));
	EXPECT_EQ(REQUEST_PARAMETER_TYPE_UNDEFINED, get_rparam_type(&request, 1));
	EXPECT_EQ(REQUEST_PARAMETER_TYPE_ARRAY, get_rparam_type(&request, 2));
	// A missing parameter has the same type as the unquoted empty one at index 1, so the type
	// alone does not tell them apart. The text does: null here, an empty string there.
	EXPECT_EQ(REQUEST_PARAMETER_TYPE_UNDEFINED, get_rparam_type(&request, 9));

	free_request(&request);
}

// parameter quoting

TEST(KeyParamQuoting, Quote)
{
	// Quotes are added when forced or when the text could not be read back without them: a comma,
	// a closing bracket, or a leading blank, bracket or quote. Inner quotes get a backslash. A
	// text ending in a backslash cannot be quoted, since that backslash would escape the closing
	// quote; the call then fails and leaves the text as it was. "ends\" succeeds unforced because
	// it needs no quotes.
	const struct
	{
		const char *param;
		int forced;
		int ret;
		const char *expect;
	} cases[] = {
			{"plain", 0, SUCCEED, "plain"},
			{"", 0, SUCCEED, ""},
			{"", 1, SUCCEED, "\"\""},
			{"plain", 1, SUCCEED, "\"plain\""},
			{"a,b", 0, SUCCEED, "\"a,b\""},
			{"a]", 0, SUCCEED, "\"a]\""},
			{" lead", 0, SUCCEED, "\" lead\""},
			{"[x", 0, SUCCEED, "\"[x\""},
			{"\"q\" and \"r\"", 0, SUCCEED, "\"\\\"q\\\" and \\\"r\\\"\""},
			{"a,b\\", 0, FAIL, "a,b\\"},
			{"ends\\", 1, FAIL, "ends\\"},
			{"ends\\", 0, SUCCEED, "ends\\"},
	};

	for (const auto &c : cases)
	{
		// The parameter has to be on the heap and is passed by address, because quoting makes it
		// longer and the pointer may change.
		char *param = tvk_strdup(NULL, c.param);

		EXPECT_EQ(c.ret, quote_key_param(&param, c.forced)) << c.param;
		EXPECT_STREQ(c.expect, param) << c.param;

		// a quoted parameter reads back as the original
		if (SUCCEED == c.ret && 0 != strcmp(c.param, param))
		{
			unquote_key_param(param);
			EXPECT_STREQ(c.param, param);
		}

		tvk_free(param);
	}
}

TEST(KeyParamQuoting, Unquote)
{
	// Text that does not begin with a quote is left alone, even with quotes further in. Inside
	// quotes a backslash is dropped before a quote and kept before anything else.
	const struct
	{
		const char *param;
		const char *expect;
	} cases[] = {
			{"plain", "plain"},
			{"not \"quoted\"", "not \"quoted\""},
			{"\"a,b\"", "a,b"},
			{"\"\"", ""},
			{"\"x\\\"y\"", "x\"y"},
			{"\"back\\slash\"", "back\\slash"},
	};

	for (const auto &c : cases)
	{
		std::string param(c.param);

		unquote_key_param(&param[0]);
		// Unquoting shortens the text in place while the std::string keeps its old size. Comparing
		// through c_str() stops at the new end.
		EXPECT_STREQ(c.expect, param.c_str()) << c.param;
	}
}

} // namespace
