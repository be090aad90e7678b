// Values read from texts, the sorted identifier arrays (against a Python
// sorted set), small mappings, and the old XML-like reply with values encoded
// by Python's base64.
#include "tvktest.h"

#include <random>
#include <sstream>
#include <string>
#include <vector>

// Case does not matter ("TRUE", "UNAVAILABLE"), and a number is true when it is not zero, so 1e3
// and 2.5 give 1 while -0.0 gives 0. The whole text must match: a space on either side fails, and
// so does "error", although "err" is a known word.
TEST(Values, Boolean)
{
	const struct
	{
		const char *text;
		int ret;
		tvk_uint64_t value;
	} cases[] = {
			{"Yes", SUCCEED, 1},
			{"off", SUCCEED, 0},
			{"2.5", SUCCEED, 1},
			{"0", SUCCEED, 0},
			{"-0.0", SUCCEED, 0},
			{"1e3", SUCCEED, 1},
			{"TRUE", SUCCEED, 1},
			{"t", SUCCEED, 1},
			{"y", SUCCEED, 1},
			{"On", SUCCEED, 1},
			{"up", SUCCEED, 1},
			{"Running", SUCCEED, 1},
			{"enabled", SUCCEED, 1},
			{"available", SUCCEED, 1},
			{"OK", SUCCEED, 1},
			{"master", SUCCEED, 1},
			{"false", SUCCEED, 0},
			{"F", SUCCEED, 0},
			{"no", SUCCEED, 0},
			{"N", SUCCEED, 0},
			{"down", SUCCEED, 0},
			{"unused", SUCCEED, 0},
			{"disabled", SUCCEED, 0},
			{"UNAVAILABLE", SUCCEED, 0},
			{"err", SUCCEED, 0},
			{"slave", SUCCEED, 0},
			{"maybe", FAIL, 99},
			{"", FAIL, 99},
			{" yes", FAIL, 99},
			{"yes ", FAIL, 99},
			{"error", FAIL, 99},
			{"1,5", FAIL, 99},
			// 16 characters are too many even with a word inside
			{"availableeeeeeee", FAIL, 99},
	};

	for (const auto &c : cases)
	{
		// Rows that fail expect 99 again, which shows that is_boolean leaves the output alone when
		// it returns FAIL.
		tvk_uint64_t value = 99;

		EXPECT_EQ(c.ret, is_boolean(c.text, &value)) << c.text;
		EXPECT_EQ(c.value, value) << c.text;
	}
}

// Capital suffixes are powers of 1024 and small ones are units of time, so the case decides: 2M is
// 2 * 1048576 = 2097152, while 0.5m is 0.5 * 60 = 30. A small k is not a suffix.
TEST(Values, SuffixedDoubles)
{
	const struct
	{
		const char *text;
		int plain, suffixed;
		double value;
	} cases[] = {
			{"1.5", SUCCEED, SUCCEED, 1.5},
			{"-1.5", SUCCEED, SUCCEED, -1.5},
			{"10K", FAIL, SUCCEED, 10240},
			{"2M", FAIL, SUCCEED, 2097152},
			{"1G", FAIL, SUCCEED, 1073741824},
			{"1T", FAIL, SUCCEED, 1099511627776.0},
			{"0.5m", FAIL, SUCCEED, 30},
			{"2h", FAIL, SUCCEED, 7200},
			{"1d", FAIL, SUCCEED, 86400},
			{"1w", FAIL, SUCCEED, 604800},
			{"3s", FAIL, SUCCEED, 3},
			{"-2d", FAIL, SUCCEED, -172800},
			{"1e2", SUCCEED, SUCCEED, 100},
			{".5", SUCCEED, SUCCEED, 0.5},
			{"+1", FAIL, FAIL, 1},
			{"1k", FAIL, FAIL, 1},
			{"1KK", FAIL, FAIL, 1024},
			{"K", FAIL, FAIL, 0},
			{"--1", FAIL, FAIL, 0},
			{"1 ", FAIL, FAIL, 1},
			{"", FAIL, FAIL, 0},
	};

	for (const auto &c : cases)
	{
		EXPECT_EQ(c.plain, is_double_suffix(c.text, TVK_FLAG_DOUBLE_PLAIN)) << c.text;
		EXPECT_EQ(c.suffixed, is_double_suffix(c.text, TVK_FLAG_DOUBLE_SUFFIX)) << c.text;
		// str2double does not validate, so the rejected texts are checked too. It scales the
		// leading number by the suffix right after it and ignores the rest: "1KK" gives 1024, "1k"
		// stays 1 and "K" gives 0.
		EXPECT_DOUBLE_EQ(c.value, str2double(c.text)) << c.text;
	}

	// SUCCEED means equal here. 0.1 + 0.2 misses 0.3 by about 5.6e-17, which is inside the bound,
	// so rounding noise of this size does not make two values differ.
	EXPECT_EQ(SUCCEED, tvk_double_compare(0.1 + 0.2, 0.3));
	EXPECT_EQ(SUCCEED, tvk_double_compare(0, 2.2e-16));
	// an absolute bound, a little below the spacing of the doubles after 1
	EXPECT_EQ(FAIL, tvk_double_compare(1.0, 1.0 + 2.3e-16));
	EXPECT_EQ(FAIL, tvk_double_compare(0, 1e-15));
}

// The octal and hexadecimal checks allow spaces around the digits but not between them.
// is_hex_string wants pairs of digits with exactly one space or newline between pairs, so "0a0b"
// and "0a  0b" fail, while one separator at the end, as in "0a ", passes. is_int_prefix skips
// leading spaces and one sign, then needs a digit and ignores what follows: "0x1f" passes on its
// 0, "+-5" fails.
TEST(Values, DigitTexts)
{
	const struct
	{
		const char *text;
		int oct, hex, hex_string, int_prefix;
	} cases[] = {
			{"17", SUCCEED, SUCCEED, SUCCEED, SUCCEED},
			{"  17  ", SUCCEED, SUCCEED, FAIL, SUCCEED},
			{"18", FAIL, SUCCEED, SUCCEED, SUCCEED},
			{"aF", FAIL, SUCCEED, SUCCEED, FAIL},
			{"0a 0B\n10", FAIL, FAIL, SUCCEED, SUCCEED},
			{"0a0b", FAIL, SUCCEED, FAIL, SUCCEED},
			{"0a ", FAIL, SUCCEED, SUCCEED, SUCCEED},
			{"0a  0b", FAIL, FAIL, FAIL, SUCCEED},
			{"0a\t0b", FAIL, FAIL, FAIL, SUCCEED},
			{"abc", FAIL, SUCCEED, FAIL, FAIL},
			{"1 2", FAIL, FAIL, FAIL, SUCCEED},
			{"", FAIL, FAIL, FAIL, FAIL},
			{"   ", FAIL, FAIL, FAIL, FAIL},
			{"-5", FAIL, FAIL, FAIL, SUCCEED},
			{"  +5x", FAIL, FAIL, FAIL, SUCCEED},
			{"+-5", FAIL, FAIL, FAIL, FAIL},
			{"0x1f", FAIL, FAIL, FAIL, SUCCEED},
			{"g0", FAIL, FAIL, FAIL, FAIL},
	};

	for (const auto &c : cases)
	{
		EXPECT_EQ(c.oct, is_uoct(c.text)) << c.text;
		EXPECT_EQ(c.hex, is_uhex(c.text)) << c.text;
		EXPECT_EQ(c.hex_string, is_hex_string(c.text)) << c.text;
		EXPECT_EQ(c.int_prefix, is_int_prefix(c.text)) << c.text;
	}
}

// The result is the index of the first record whose id is not below the wanted one, which is also
// where a new record would go: 25 gives 2, the place of 30, and 45 gives 4, one past the end. A
// caller must therefore compare the index with the count before reading the record.
TEST(Values, NearestIndexOfRecords)
{
	struct record
	{
		// The call passes only the record size and no field offset, so the id has to stay the
		// first member.
		tvk_uint64_t id;
		char payload[12];
	} records[] = {{10, ""}, {20, ""}, {30, ""}, {40, ""}};

	const struct
	{
		int num;
		tvk_uint64_t id;
		int index;
	} cases[] = {{4, 10, 0}, {4, 30, 2}, {4, 5, 0}, {4, 25, 2}, {4, 45, 4}, {0, 10, 0}, {1, 11, 1}, {3, 40, 3}};

	for (const auto &c : cases)
		EXPECT_EQ(c.index, get_nearestindex(records, sizeof(records[0]), c.num, c.id)) << c.num << " " << c.id;
}

namespace
{

// reads "a v", "r v v ...", "e v" lines and prints, for each, the index an add
// gives, "ok" for a removal, 0 or -1 for a lookup; then the final array
const char *sorted_set_script = R"PY(
import bisect, sys

values = []
for line in open(sys.argv[1]):
    op, *args = line.split()
    args = [int(a) for a in args]
    if op == 'a':
        i = bisect.bisect_left(values, args[0])
        if i == len(values) or values[i] != args[0]:
            values.insert(i, args[0])
        print(i)
    elif op == 'r':
        for v in args:
            if v in values:
                values.remove(v)
        print('ok')
    else:
        print(0 if args[0] in values else -1)
print(' '.join(str(v) for v in values))
)PY";

} // namespace

// Random operations are applied to the array and written as text at the same time; Python then
// replays the text on its own list, and the two result lists are compared line by line. One
// operation must give exactly one entry in ours and one printed line, or all later lines are
// compared out of step.
TEST(Values, Uint64ArrayAgreesWithPython)
{
	// The fixed seed gives the same operations on every run, so a reported operation number can be
	// looked up again.
	std::mt19937_64 rng(7);
	std::ostringstream ops;
	std::vector<std::string> ours;
	tvk_uint64_t *values = NULL;
	int alloc = 0, num = 0;

	for (int i = 0; i < 3000; i++)
	{
		// a small range makes hits, the top of the range the full width
		tvk_uint64_t v = (0 == i % 50 ? TVK_MAX_UINT64 - rng() % 3 : rng() % 400);

		switch (rng() % 4)
		{
			case 0:
			case 1:
				ops << "a " << v << "\n";
				// The growth step runs from 1 to 7. It must not be 0, because an add that needs
				// room would then end the process.
				ours.push_back(std::to_string(uint64_array_add(&values, &alloc, &num, v, 1 + (int)(i % 7))));
				break;
			case 2:
			{
				// The list is unsorted, names v twice and may hold values that are not in the
				// array, so removal has to cope with all three. The script skips a value it no
				// longer finds.
				std::vector<tvk_uint64_t> rm = {v, rng() % 400, v};

				ops << "r " << rm[0] << " " << rm[1] << " " << rm[2] << "\n";
				uint64_array_remove(values, &num, rm.data(), (int)rm.size());
				ours.push_back("ok");
				break;
			}
			// A lookup gives 0 for a present value and -1 for a missing one, the same numbers the
			// script prints.
			default:
				ops << "e " << v << "\n";
				ours.push_back(std::to_string(uint64_array_exists(values, num, v)));
		}

		ASSERT_LE(num, alloc);
	}

	std::string final;

	// Joined like the last line of the script, so this one entry checks the order and the content
	// of the whole array after the 3000 results.
	for (int i = 0; i < num; i++)
		final += (0 == i ? "" : " ") + std::to_string(values[i]);

	ours.push_back(final);
	tvk_free(values);

	TempDir dir;
	std::string out =
			command_output("python3 " + dir.write("s.py", sorted_set_script) + " " + dir.write("ops", ops.str()));
	std::istringstream in(out);
	size_t n = 0;

	for (std::string line; std::getline(in, line); n++)
	{
		// Stops before ours is read past its end if Python prints more lines than expected.
		ASSERT_LT(n, ours.size());
		ASSERT_EQ(line, ours[n]) << "operation " << n;
	}

	// Catches output that ends early; with no output at all the loop above would compare nothing.
	EXPECT_EQ(ours.size(), n);
}

TEST(Values, Uint64ArrayWithoutGrowthStops)
{
	tvk_uint64_t *values = NULL;
	int alloc = 0, num = 0;

	// The array is empty and the step is 0, so the add cannot get room and ends its process. It
	// runs in a child to keep the test itself alive, and the parent goes on with an array that is
	// still empty.
	child_result r = run_in_child([&] { uint64_array_add(&values, &alloc, &num, 1, 0); });

	EXPECT_NE(0, r.exit_code);
	EXPECT_NE(std::string::npos, r.err.find("Unable to reallocate buffer")) << r.err;

	// a present value needs no room
	ASSERT_EQ(0, uint64_array_add(&values, &alloc, &num, 5, 1));
	EXPECT_EQ(0, uint64_array_add(&values, &alloc, &num, 5, 0));
	tvk_free(values);
}

TEST(Values, HostnameAndInterfaceType)
{
	// An array and not a literal, because make_hostname writes into it. Bytes are replaced one for
	// one, so the two-byte letter becomes two underscores; with the slash before it that makes
	// three.
	char host[] = "my host:1/\xc3\xa9.a-b_c";

	make_hostname(host);
	EXPECT_STREQ("my host_1___.a-b_c", host);

	// Pairs of an item type and the interface type expected for it.
	const unsigned char types[][2] = {{0, 1}, {12, 3}, {16, 4}, {17, 2}, {20, 2}, {3, 255}, {10, 255}, {13, 255},
			{14, 255}, {19, 255}, {1, 0}, {2, 0}, {5, 0}, {7, 0}, {11, 0}, {15, 0}, {18, 0}, {21, 0}, {255, 0}};

	for (const auto &t : types)
		EXPECT_EQ(t[1], get_interface_type_by_item_type(t[0])) << (int)t[0];
}

// The value runs from the first opening tag to the first closing tag after it. An opening tag
// inside is plain text, hence "1<a>2", and a closing tag in front does not count. The name is
// matched together with its brackets, so "<ab>" is not found as "a".
TEST(Values, XmlData)
{
	const struct
	{
		const char *xml, *tag;
		int ret;
		const char *data;
	} cases[] = {
			{"<a>x</a>", "a", SUCCEED, "x"},
			{"</a><a>", "a", FAIL, NULL},
			{"<a></a>", "a", SUCCEED, ""},
			{"<b>1</b><a>2</a>", "a", SUCCEED, "2"},
			{"<a>1</a><a>2</a>", "a", SUCCEED, "1"},
			{"<a>1<a>2</a>", "a", SUCCEED, "1<a>2"},
			{"<a>1", "a", FAIL, NULL},
			{"1</a>", "a", FAIL, NULL},
			{"<ab>1</ab>", "a", FAIL, NULL},
	};

	for (const auto &c : cases)
	{
		char *data = NULL;

		ASSERT_EQ(c.ret, xml_get_data_dyn(c.xml, c.tag, &data)) << c.xml;

		if (SUCCEED == c.ret)
		{
			EXPECT_STREQ(c.data, data) << c.xml;
		}

		// This also runs after a failed lookup; the pointer has to be NULL afterwards in both
		// cases.
		xml_free_data_dyn(&data);
		EXPECT_EQ(NULL, data);
	}

	// the static buffer holds 16383 bytes; one more goes to the heap
	for (size_t len : {16383, 16384, 100000})
	{
		std::string value(len, 'v'), xml = "<v>" + value + "</v>";
		char *data = NULL, *first = NULL;

		ASSERT_EQ(SUCCEED, xml_get_data_dyn(xml.c_str(), "v", &data));
		// The second lookup comes before the first result is freed, to show whether the two share
		// memory.
		ASSERT_EQ(SUCCEED, xml_get_data_dyn("<v>x</v>", "v", &first));
		EXPECT_EQ(len < 16384, data == first) << len;
		// A short value lies in the shared buffer, so the second lookup has overwritten it and
		// data now reads "x". A result must be used or copied before the next call. A value of
		// 16384 bytes has its own memory and is unchanged.
		EXPECT_EQ(len < 16384 ? "x" : value, data) << len;
		xml_free_data_dyn(&data);
		xml_free_data_dyn(&first);
		EXPECT_EQ(NULL, data);
	}
}

namespace
{

// Replies whose values Python encodes (in lines of 76 characters): one input
// line of tab-separated tags and values per reply, the replies ended by NULs.
const char *reply_script = R"PY(
import base64, sys

for line in open(sys.argv[1]):
    args = line.rstrip('\n').split('\t')
    sys.stdout.write(''.join('<%s>%s</%s>' % (t, base64.encodebytes(v.encode()).decode(), t)
                             for t, v in zip(args[::2], args[1::2])) + '\0')
)PY";

// the replies for each line of tab-separated tags and values
std::vector<std::string> replies(const std::vector<std::string> &lines)
{
	TempDir dir;
	std::string input, out, script = dir.write("r.py", reply_script);
	std::vector<std::string> result;

	for (const std::string &l : lines)
		input += l + "\n";

	out = command_output("python3 " + script + " " + dir.write("in", input));

	// NUL separates the replies because the encoded values contain newlines themselves. Text after
	// the last NUL is dropped.
	for (size_t p = 0, q; std::string::npos != (q = out.find('\0', p)); p = q + 1)
		result.push_back(out.substr(p, q - p));

	EXPECT_EQ(lines.size(), result.size());
	// Keeps the promised number of replies even if Python failed, so that callers can index the
	// result; the check above has already reported the difference.
	result.resize(lines.size());

	return result;
}

// The sizes are part of the test: "1234567" just fits lastlogsize with its terminator, and
// severity has room for one character.
struct response
{
	char host[16], key[32], data[64], lastlogsize[8], timestamp[12], source[8], severity[2];
	int ret;
};

response parse(const std::string &xml)
{
	response r;

	// The filler is not zero, so an empty or terminated buffer can only come from the parser.
	memset(&r, '#', sizeof(r));
	r.ret = comms_parse_response(xml.c_str(), r.host, sizeof(r.host), r.key, sizeof(r.key), r.data, sizeof(r.data),
			r.lastlogsize, sizeof(r.lastlogsize), r.timestamp, sizeof(r.timestamp), r.source, sizeof(r.source),
			r.severity, sizeof(r.severity));

	return r;
}

} // namespace

TEST(Values, ParseResponseOfPythonReplies)
{
	// These 72 bytes encode to 96 characters, which Python breaks after 76, that is after 57
	// bytes. The expected 63 bytes are reached only if decoding goes on past the line break.
	const std::string long_data = "a value of more than sixty-three bytes, which is the room of data here!!";
	std::vector<std::string> xml = replies({
			"host\tweb 1\tkey\tsystem.cpu.load[all,avg1]\tdata\t0.25 and more\tlastlogsize\t1234567\t"
			"timestamp\t1700000000\tsource\tApp\tseverity\t7",
			"data\t" + long_data +
					"\thost\thost-with-a-long-name\tkey\tk\ttimestamp\t12345678901234\tseverity\t12",
			"key\tvkey\tdata\tvdata\tsource\tvsource",
			"host\tvhost\tdata\tvdata\tsource\tvsource",
			"host\tvhost\tkey\tvkey\tsource\tvsource",
			"host\th\tkey\tk\tdata\td",
	});

	response r = parse(xml[0]);

	EXPECT_EQ(SUCCEED, r.ret);
	EXPECT_STREQ("web 1", r.host);
	EXPECT_STREQ("system.cpu.load[all,avg1]", r.key);
	EXPECT_STREQ("0.25 and more", r.data);
	EXPECT_STREQ("1234567", r.lastlogsize);
	EXPECT_STREQ("1700000000", r.timestamp);
	EXPECT_STREQ("App", r.source);
	EXPECT_STREQ("7", r.severity);

	// values are cut to their buffers (length - 1 bytes); missing tags leave them empty
	r = parse(xml[1]);
	EXPECT_EQ(SUCCEED, r.ret);
	EXPECT_STREQ("host-with-a-lon", r.host);
	EXPECT_STREQ("k", r.key);
	EXPECT_EQ(long_data.substr(0, 63), r.data);
	EXPECT_STREQ("", r.lastlogsize);
	// 11 of the 14 digits fit beside the terminator, and severity 12 becomes 1 below. The call
	// still returns SUCCEED, so a caller gets no sign that a value was cut.
	EXPECT_STREQ("12345678901", r.timestamp);
	EXPECT_STREQ("", r.source);
	EXPECT_STREQ("1", r.severity);

	// host, key and data are required; the others are filled all the same
	for (int i = 2; i <= 4; i++)
	{
		// Reply 2 lacks the host, 3 the key and 4 the data.
		r = parse(xml[(size_t)i]);
		EXPECT_EQ(FAIL, r.ret) << xml[(size_t)i];
		EXPECT_STREQ("vsource", r.source) << xml[(size_t)i];
	}

	// a one-byte buffer holds the terminator only
	char host[1] = {'#'}, key[8], data[8], lls[8], ts[8], src[8], sev[8];

	EXPECT_EQ(SUCCEED,
			comms_parse_response(xml[5].c_str(), host, 1, key, 8, data, 8, lls, 8, ts, 8, src, 8, sev, 8));
	EXPECT_EQ('\0', host[0]);
	EXPECT_STREQ("k", key);

	// A NULL buffer trips an assertion, which aborts the process, so the call needs a child; -1 is
	// what the helper reports for it.
	child_result c = run_in_child([&] {
		comms_parse_response("<host>aA==</host>", NULL, 1, key, 8, data, 8, lls, 8, ts, 8, src, 8, sev, 8);
	});
	EXPECT_EQ(-1, c.exit_code);
	EXPECT_NE(std::string::npos, c.err.find("Assertion `NULL != buf' failed.")) << c.err;
}
