// Configuration file parser: line rules, value types, includes, mandatory
// parameters and ServerActive destinations.  Every parse error ends the
// process, so error cases run in a forked child whose standard error and exit
// status are compared exactly.

#include "tvktest.h"

#include "cfg.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace
{

// The child prints its own pid, so callers pass r.pid and not the pid of the test process. With
// pid 42 and message "x" the result is progname followed by " [42]: x" and a newline.
std::string error_line(pid_t pid, const std::string &msg)
{
	return std::string(progname) + " [" + std::to_string(pid) + "]: " + msg + "\n";
}

// A table with one row of every kind; the values are reset for every test.
struct Values
{
	int timeout = 0;
	int port = 0;
	int big = 0;
	tvk_uint64_t size = 0;
	tvk_uint64_t bounded = 0;
	char *server = NULL;
	char *list = NULL;
	char **array = NULL;
	int custom_calls = 0;
	std::vector<std::string> custom_values;

	~Values()
	{
		tvk_free(server);
		tvk_free(list);

		if (NULL != array)
			tvk_strarr_free(&array);
	}
};

// custom_parser gets no pointer to the fixture, so SetUp publishes its Values here. A forked child
// inherits the pointer along with its own copy of the fixture.
Values *current;

// Records the value before judging it, so a refused call is counted too. A nonzero return makes
// the parser refuse the line with the same "wrong value" message as an out-of-range number.
int custom_parser(const char *value, struct cfg_line *cfg)
{
	EXPECT_STREQ("Custom", cfg->parameter);
	current->custom_calls++;
	current->custom_values.push_back(value);

	return 0 == strcmp(value, "bad") ? 1 : 0;
}

class CfgTest : public ::testing::Test
{
  protected:
	void SetUp() override
	{
		current = &v;
		// The fields are name, destination, type, mandatory flag, lower bound and upper bound; an
		// upper bound of 0 sets no limit of its own. A custom row carries its function as the
		// destination, or NULL to accept the parameter without calling anything. The row with a
		// NULL name ends the table, so tests add their rows at the front.
		table = {
				{"Timeout", &v.timeout, CFG_TYPE_INT, 0, 1, 30},
				{"Port", &v.port, CFG_TYPE_INT, 0, 0, 65535},
				{"Big", &v.big, CFG_TYPE_INT, 0, 0, 0},
				{"Size", &v.size, CFG_TYPE_UINT64, 0, 0, 0},
				{"Bounded", &v.bounded, CFG_TYPE_UINT64, 0, 10, 1000},
				{"Server", &v.server, CFG_TYPE_STRING, 0, 0, 0},
				{"List", &v.list, CFG_TYPE_STRING_LIST, 0, 0, 0},
				{"Array", &v.array, CFG_TYPE_STRING_ARRAY, 0, 0, 0},
				{"Custom", reinterpret_cast<void *>(custom_parser), CFG_TYPE_CUSTOM, 0, 0, 0},
				{"Ignored", NULL, CFG_TYPE_CUSTOM, 0, 0, 0},
				{NULL, NULL, 0, 0, 0, 0},
		};
	}

	// parses in this process; only for files that parse without error
	void parse(const std::string &file, int strict = 1)
	{
		ASSERT_EQ(SUCCEED, parse_cfg_file(file.c_str(), table.data(), 0, strict));
	}

	// parses in a child that must end with status 1 and exactly this message
	void expect_error(const std::string &file, const std::string &msg, int strict = 1, int optional = 0)
	{
		// The lambda can capture by reference because the child works on a copy of this process's
		// memory. What it stores in v is lost, so the parent's values stay as they were before the
		// call.
		child_result r = run_in_child([&] { parse_cfg_file(file.c_str(), table.data(), optional, strict); });

		EXPECT_EQ(1, r.exit_code);
		EXPECT_EQ(error_line(r.pid, msg), r.err);
	}

	Values v;
	std::vector<struct cfg_line> table;
	TempDir dir;
};

TEST_F(CfgTest, BlanksCommentsAndValues)
{
	// A # starts a comment only as the first character that is not blank, so "a # b" stays whole.
	// List loses the blanks around its items but keeps the empty item: "x , y ,, z" becomes
	// "x,y,,z". An empty value still reaches the custom function, as "".
	std::string f = dir.write("a.conf",
			"\n"
			"  # comment\n"
			"\t#\xff\xfe not UTF-8 but a comment\n"
			"   \t\n"
			"Timeout = 5 \n"
			"Server=a # b\n"
			"List= x , y ,, z \n"
			"Custom=\n"
			"Ignored=anything\n");

	parse(f);

	EXPECT_EQ(5, v.timeout);
	EXPECT_STREQ("a # b", v.server);
	EXPECT_STREQ("x,y,,z", v.list);
	ASSERT_EQ(1, v.custom_calls);
	EXPECT_EQ("", v.custom_values[0]);
}

TEST_F(CfgTest, LaterLineWinsAndRepeatedRows)
{
	std::string f = dir.write("a.conf",
			"Server=first\nServer=second\n"
			"Array=one\nArray=two\nArray= three\n"
			"Custom=x\nCustom=y\n");

	parse(f);

	EXPECT_STREQ("second", v.server);
	ASSERT_NE(nullptr, v.array);
	std::vector<std::string> got;
	for (char **p = v.array; NULL != *p; p++)
		got.push_back(*p);
	EXPECT_EQ((std::vector<std::string>{"one", "two", "three"}), got);
	EXPECT_EQ((std::vector<std::string>{"x", "y"}), v.custom_values);
}

TEST_F(CfgTest, EveryRowOfTheNameIsApplied)
{
	int second = 0;

	// The added row comes first, so v.timeout would stay 0 if the search stopped at the first
	// match.
	table.insert(table.begin(), {"Timeout", &second, CFG_TYPE_INT, 0, 0, 0});
	parse(dir.write("a.conf", "Timeout=7\n"));

	EXPECT_EQ(7, v.timeout);
	EXPECT_EQ(7, second);
}

TEST_F(CfgTest, NumbersAndBounds)
{
	// Bounds are inclusive: 30 passes and 31 fails. Suffixes multiply by powers of 1024, so 64K is
	// 65536, one above Port's limit, and 16777216T is 2^24 * 2^40 = 2^64. Big=4294967296 is 2^32,
	// which cut to 32 bits would become 0 and pass, so the range has to be checked before the
	// value is stored as an int.
	struct
	{
		const char *line;
		int *ivar;
		tvk_uint64_t *uvar;
		// Where long double has a 64-bit mantissa it holds 18446744073709551615 exactly; a double
		// would round it to 2^64.
		long double expected; // < 0: the line is refused
	} cases[] = {
			{"Timeout=30", &v.timeout, NULL, 30},
			{"Timeout=31", &v.timeout, NULL, -1},
			{"Timeout=0", &v.timeout, NULL, -1},
			{"Timeout=3k", &v.timeout, NULL, -1},
			{"Timeout=-1", &v.timeout, NULL, -1},
			{"Timeout=", &v.timeout, NULL, -1},
			{"Timeout=5 s", &v.timeout, NULL, -1},
			{"Port=1K", &v.port, NULL, 1024},
			{"Port=64K", &v.port, NULL, -1},
			// an int row without an upper bound stops at INT_MAX
			{"Big=2147483647", &v.big, NULL, 2147483647},
			{"Big=2147483648", &v.big, NULL, -1},
			{"Big=2G", &v.big, NULL, -1},
			{"Big=4294967296", &v.big, NULL, -1},
			{"Big=1G", &v.big, NULL, 1073741824},
			{"Size=18446744073709551615", NULL, &v.size, 18446744073709551615.0L},
			{"Size=18446744073709551616", NULL, &v.size, -1},
			{"Size=16T", NULL, &v.size, 17592186044416.0L},
			{"Size=16777216T", NULL, &v.size, -1}, // 2^64 must not wrap to 0
			{"Timeout=4194304T", &v.timeout, NULL, -1},
			{"Size=0", NULL, &v.size, 0},
			{"Bounded=10", NULL, &v.bounded, 10},
			{"Bounded=9", NULL, &v.bounded, -1},
			{"Bounded=1000", NULL, &v.bounded, 1000},
			{"Bounded=1K", NULL, &v.bounded, -1},
	};

	// v is not reset between cases. This makes "Size=0" a real check: the parent still holds
	// 17592186044416 from "Size=16T", because the refused lines in between ran in children.
	for (const auto &c : cases)
	{
		SCOPED_TRACE(c.line);
		std::string f = dir.write("n.conf", std::string("\n") + c.line + "\n");

		if (c.expected < 0)
		{
			std::string name(c.line, strchr(c.line, '=') - c.line);

			expect_error(f, "wrong value of \"" + name + "\" in config file \"" + f + "\", line 2");
			continue;
		}

		parse(f);

		if (NULL != c.ivar)
			EXPECT_EQ((long double)*c.ivar, c.expected);
		else
			EXPECT_EQ((long double)*c.uvar, c.expected);
	}
}

TEST_F(CfgTest, LineLengthLimit)
{
	// "Server=" and a value fill the line to the given content length
	auto line = [](size_t content) { return "Server=" + std::string(content - 7, 'v'); };

	// The limit applies before blanks are trimmed and leaves out the line ending, which is LF, CR
	// LF or a single CR at the end of the file. So 2048 bytes plus a blank are refused, and of two
	// CRs before the LF the first one counts: 2047 + 1 passes, 2048 + 1 does not. An accepted line
	// of 2048 bytes stores 2048 - 7 = 2041.
	struct
	{
		std::string text;
		bool last; // nothing follows in the file
		size_t stored; // 0: refused with the length message at line 2
	} cases[] = {
			{line(2048) + "\n", false, 2041},
			{line(2048) + "\r\n", false, 2041},
			{line(2048) + "\r", true, 2041},
			{line(2048), true, 2041},
			{line(2047) + "\r\r\n", false, 2040},
			{line(2048) + "\r\n\n", false, 2041},
			{line(2049) + "\n", false, 0},
			{line(2049), true, 0},
			{line(2048) + " \n", false, 0},
			// a CR in the middle of a long line does not split it
			{line(2048) + "\rTimeout=5\n", false, 0},
			{line(2048) + "\rx", true, 0},
			{line(2048) + "\r\r\n", false, 0},
			{line(2048) + "\r\r", true, 0},
			// a NUL byte does not hide the length of the line
			{"Server=a" + std::string(1, '\0') + std::string(2100, 'x') + "\n", false, 0},
	};

	for (const auto &c : cases)
	{
		SCOPED_TRACE(testing::Message() << c.text.size() << " bytes, ends with " << (int)c.text.back());
		std::string f = dir.write("long.conf", "Timeout=1\n" + c.text + (c.last ? "" : "Timeout=2\n"));

		if (0 == c.stored)
		{
			expect_error(f, "line 2 exceeds 2048 byte length limit in config file \"" + f + "\"");
			continue;
		}

		parse(f);
		ASSERT_NE(nullptr, v.server);
		EXPECT_EQ(c.stored, strlen(v.server));
		EXPECT_EQ(c.last ? 1 : 2, v.timeout);
	}
}

TEST_F(CfgTest, SyntaxErrors)
{
	std::string f;

	f = dir.write("u.conf", "Timeout=1\nServer=caf\xc3\n");
	expect_error(f, "non-UTF-8 character at line 2 \"Server=caf\xc3\" in config file \"" + f + "\"");

	// These three bytes would encode the surrogate U+D800, which UTF-8 forbids although the lead
	// and continuation bytes have the right form.
	f = dir.write("u2.conf", "Server=\xed\xa0\x80\n");
	expect_error(f, "non-UTF-8 character at line 1 \"Server=\xed\xa0\x80\" in config file \"" + f + "\"");

	f = dir.write("e.conf", "\n  Timeout 5  \n");
	expect_error(f,
			"invalid entry \"Timeout 5\" (not following \"parameter=value\" notation) in config file \"" + f +
					"\", line 2");

	f = dir.write("x.conf", "Timeout=1\nNoSuch = 1\n");
	expect_error(f, "unknown parameter \"NoSuch\" in config file \"" + f + "\", line 2");

	// names compare case-sensitively
	f = dir.write("c.conf", "timeout=1\n");
	expect_error(f, "unknown parameter \"timeout\" in config file \"" + f + "\", line 1");

	f = dir.write("bad.conf", "Custom=bad\n");
	expect_error(f, "wrong value of \"Custom\" in config file \"" + f + "\", line 1");

	f = dir.path + "/missing.conf";
	expect_error(f, "cannot open config file \"" + f + "\": [2] No such file or directory");
}

TEST_F(CfgTest, UnknownParameterIgnoredWithoutStrict)
{
	parse(dir.write("x.conf", "NoSuch=1\nTimeout=4\n"), 0);
	EXPECT_EQ(4, v.timeout);
}

TEST_F(CfgTest, MandatoryParameters)
{
	table.insert(table.begin(), {"Need", &v.big, CFG_TYPE_INT, 1, 0, 0});
	// Inserted last, NeedStr stands before Need in the table. When both are unset the message
	// names NeedStr, the first in table order, as the run without a file expects below.
	table.insert(table.begin(), {"NeedStr", &v.list, CFG_TYPE_STRING_LIST, 1, 0, 0});

	std::string f = dir.write("m.conf", "NeedStr=x\n");
	expect_error(f, "missing mandatory parameter \"Need\" in config file \"" + f + "\"");

	// The check looks at the stored value and not at whether a line was present, so a mandatory
	// int set to 0 counts as missing.
	f = dir.write("m2.conf", "Need=0\nNeedStr=x\n");
	expect_error(f, "missing mandatory parameter \"Need\" in config file \"" + f + "\"");

	f = dir.write("m3.conf", "Need=1\n");
	expect_error(f, "missing mandatory parameter \"NeedStr\" in config file \"" + f + "\"");

	// a missing optional file counts as empty and skips the check
	f = dir.path + "/missing.conf";
	EXPECT_EQ(SUCCEED, parse_cfg_file(f.c_str(), table.data(), 1, 1));

	// no file: only the check runs
	child_result r = run_in_child([&] { parse_cfg_file(NULL, table.data(), 0, 1); });
	EXPECT_EQ(1, r.exit_code);
	EXPECT_EQ(error_line(r.pid, "missing mandatory parameter \"NeedStr\" in config file \"(null)\""), r.err);

	// an included file does not run the check itself
	dir.write("inc.conf", "Timeout=2\n");
	// The include precedes Need and NeedStr, so a check at the end of inc.conf would find both
	// missing and end the test program.
	parse(dir.write("m4.conf", "Include=" + dir.path + "/inc.conf\nNeed=1\nNeedStr=y\n"));
	EXPECT_EQ(2, v.timeout);
}

TEST_F(CfgTest, IncludePatternsAndDirectories)
{
	std::string d = dir.mkdir("conf.d");

	dir.write("conf.d/20-b.conf", "Array=20-b\nServer=20-b\n");
	dir.write("conf.d/10-a.conf", "Array=10-a\nServer=10-a\n");
	dir.write("conf.d/30-c.txt", "Array=30-c\nServer=30-c\n");
	dir.write("conf.d/a.conf.bak", "Array=bak\n");
	// This directory's name matches *.conf, but it is neither read nor entered, so "sub" appears
	// in no expected list.
	dir.mkdir("conf.d/sub.conf");
	dir.write("conf.d/sub.conf/x.conf", "Array=sub\n");
	// The link sorts between 10-a and 20-b, which is why "10-a" is expected twice where a pattern
	// covers both names.
	symlink((d + "/10-a.conf").c_str(), (d + "/15-link.conf").c_str());

	// Array rows append across parses, so the array is freed once copied; otherwise one case's
	// elements would show up in the next.
	auto elements = [this] {
		std::vector<std::string> got;
		if (NULL == v.array)
			return got;
		for (char **p = v.array; NULL != *p; p++)
			got.push_back(*p);
		tvk_strarr_free(&v.array);
		return got;
	};

	// A pattern must cover the whole name: "*.conf" leaves out a.conf.bak, while "*a*conf*" takes
	// it. A star may match nothing, as in "10-a.conf*". A pattern without any match is accepted,
	// whereas a plain path to a missing file is an error in IncludeErrors.
	struct
	{
		std::string include;
		std::vector<std::string> expected;
	} cases[] = {
			// files in name order; links to regular files count as regular files
			{d + "/*.conf", {"10-a", "10-a", "20-b"}},
			{d + "/", {"10-a", "10-a", "20-b", "30-c", "bak"}},
			{d + "//", {"10-a", "10-a", "20-b", "30-c", "bak"}},
			{d, {"10-a", "10-a", "20-b", "30-c", "bak"}},
			{d + "/2*", {"20-b"}},
			{d + "/*-*.c*f", {"10-a", "10-a", "20-b"}},
			{d + "/*a*conf*", {"10-a", "bak"}},
			{d + "/1*a.conf", {"10-a"}},
			{d + "/10-a.conf*", {"10-a"}},
			{d + "/10-a.conf", {"10-a"}},
			{d + "/nothing*", {}},
	};

	for (const auto &c : cases)
	{
		SCOPED_TRACE(c.include);
		parse(dir.write("main.conf", "Include=" + c.include + "\n"));
		EXPECT_EQ(c.expected, elements());
	}

	// with directories the file read last wins
	parse(dir.write("main.conf", "Server=main\nInclude=" + d + "/*.conf\n"));
	EXPECT_STREQ("20-b", v.server);
	parse(dir.write("main.conf", "Include=" + d + "/*.conf\nServer=main\n"));
	EXPECT_STREQ("main", v.server);
	elements();
}

TEST_F(CfgTest, IncludeErrors)
{
	std::string d = dir.mkdir("conf.d");
	std::string bad = dir.write("conf.d/bad.conf", "\nTimeout=99\n");
	std::string f;

	f = dir.write("main.conf", "Include=conf.d/*.conf\n");
	expect_error(f, "conf.d/*.conf: path should be absolute");

	f = dir.write("main.conf", "Include=*.conf\n");
	expect_error(f, "*.conf: path should be absolute");

	f = dir.write("main.conf", "Include=" + dir.path + "/*/x.conf\n");
	expect_error(f, dir.path + "/*/x.conf: glob pattern should be the last component of the path");

	f = dir.write("main.conf", "Include=" + dir.path + "/none.conf\n");
	expect_error(f, dir.path + "/none.conf: [2] No such file or directory");

	f = dir.write("main.conf", "Include=" + dir.path + "/none/*.conf\n");
	expect_error(f, dir.path + "/none: [2] No such file or directory");

	f = dir.write("main.conf", "Include=" + bad + "/*.conf\n");
	expect_error(f, bad + ": base path is not a directory");

	// an error in an included file names that file and its own line
	f = dir.write("main.conf", "Timeout=1\nInclude=" + d + "/\n");
	expect_error(f, "wrong value of \"Timeout\" in config file \"" + bad + "\", line 2");

	f = dir.write("self.conf", "Include=" + dir.path + "/self.conf\n");
	expect_error(f, "Recursion detected! Skipped processing of '" + f + "'.");
}

TEST_F(CfgTest, IncludeDepth)
{
	// the main file is level 1; level 10 is the deepest that is read
	for (int i = 1; i < 10; i++)
		dir.write("l" + std::to_string(i) + ".conf",
				"Include=" + dir.path + "/l" + std::to_string(i + 1) + ".conf\n");

	// l1 to l9 each include the next file, so l10 is level 10 and its value must arrive. Rewriting
	// it below to include l11 adds one level without touching the other nine.
	std::string last = dir.write("l10.conf", "Timeout=10\n");

	parse(dir.path + "/l1.conf");
	EXPECT_EQ(10, v.timeout);

	dir.write("l10.conf", "Include=" + dir.path + "/l11.conf\n");
	std::string too_deep = dir.write("l11.conf", "Timeout=11\n");
	expect_error(dir.path + "/l1.conf", "Recursion detected! Skipped processing of '" + too_deep + "'.");
}

TEST_F(CfgTest, IncludeNeedsNoTableRow)
{
	// Include works in non-strict mode too, and its own name is never a row
	dir.write("inc.conf", "Timeout=3\nOther=1\n");
	// The non-strict mode carries over to the included file, whose "Other" has no row and would
	// otherwise end the parse.
	parse(dir.write("main.conf", "Include = " + dir.path + "/inc.conf \n"), 0);
	EXPECT_EQ(3, v.timeout);
}

// The callback has no context argument, so results are collected in a global that each test clears
// before its call.
std::vector<std::pair<std::string, unsigned short>> destinations;

// An address is a duplicate when both host and port match, so "a" and "a:10052" can stand
// together. FAIL makes the caller end with "specified more than once".
int add_destination(const char *host, unsigned short port)
{
	for (const auto &d : destinations)
	{
		if (d.first == host && d.second == port)
			return FAIL;
	}

	destinations.emplace_back(host, port);

	return SUCCEED;
}

TEST(ServerActive, Destinations)
{
	// An array and not a literal, since the function takes writable text; the comparison after the
	// call shows that the text is left as it was.
	char value[] = "a,b:10052,127.0.0.1:1,a:10052";

	destinations.clear();
	tvk_set_data_destination_hosts(value, add_destination);

	EXPECT_STREQ("a,b:10052,127.0.0.1:1,a:10052", value);
	std::vector<std::pair<std::string, unsigned short>> expected = {
			{"a", 10051}, {"b", 10052}, {"127.0.0.1", 1}, {"a", 10052}};
	EXPECT_EQ(expected, destinations);
}

TEST(ServerActive, Errors)
{
	struct
	{
		// "a:10051,b,a" is refused because a host without a port gets 10051, which makes the first
		// and last addresses equal.
		const char *value;
		const char *message;
	} cases[] = {
			{"a,a", "error parsing the \"ServerActive\" parameter: address \"a\" specified more than once"},
			{"a:10051,b,a",
					"error parsing the \"ServerActive\" parameter: address \"a\" specified more than once"},
			{"a,b:70000", "error parsing the \"ServerActive\" parameter: address \"b:70000\" is invalid"},
			{"a,b:", "error parsing the \"ServerActive\" parameter: address \"b:\" is invalid"},
			{"a,b:x", "error parsing the \"ServerActive\" parameter: address \"b:x\" is invalid"},
			{"a,,b", "error parsing the \"ServerActive\" parameter: address \"\" is invalid"},
			{"a,", "error parsing the \"ServerActive\" parameter: address \"\" is invalid"},
			{":10051", "error parsing the \"ServerActive\" parameter: address \":10051\" is invalid"},
	};

	for (const auto &c : cases)
	{
		SCOPED_TRACE(c.value);
		destinations.clear();
		child_result r = run_in_child([&] {
			std::string v = c.value;
			tvk_set_data_destination_hosts(&v[0], add_destination);
		});

		EXPECT_EQ(1, r.exit_code);
		EXPECT_EQ(error_line(r.pid, c.message), r.err);
	}
}

TEST(CfgFeature, Checks)
{
	EXPECT_EQ(SUCCEED, check_cfg_feature_int("Param", 0, "feature"));
	EXPECT_EQ(SUCCEED, check_cfg_feature_str("Param", NULL, "feature"));

	child_result r = run_in_child([] {
		// Both calls return FAIL instead of ending the process, so the child can print two
		// messages and then report by its exit code: 0 if both failed, 2 if not. An empty string
		// counts as set, unlike the NULL above.
		_exit(FAIL == check_cfg_feature_int("Param", 1, "IPv6 support") &&
								FAIL == check_cfg_feature_str("Other", "", "libcurl")
						? 0
						: 2);
	});

	EXPECT_EQ(0, r.exit_code);
	EXPECT_EQ(error_line(r.pid,
					  "\"Param\" configuration parameter cannot be used: Tarvik agent was compiled without"
					  " IPv6 support") +
					error_line(r.pid,
							"\"Other\" configuration parameter cannot be used: Tarvik agent"
							" was compiled without libcurl"),
			r.err);
}

// Input that is no line of text must fail the parse, never hang it or pass as
// the end of the file or a shorter line.
TEST_F(CfgTest, InputThatIsNotText)
{
	// Opening a FIFO for reading normally blocks until a writer comes, and none does here.
	std::string fifo = dir.path + "/fifo.conf";
	std::string sub = dir.mkdir("sub.conf");

	ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));

	struct
	{
		std::string file; // parsed as given by -c
		std::string include; // when set, included from main.conf instead
		// Optional excuses a missing file but not one of the wrong kind, so the FIFO fails with 1
		// just as with 0.
		int optional;
		std::string reason;
	} cases[] = {
			{fifo, "", 0, "not a regular file"},
			{fifo, "", 1, "not a regular file"},
			{"/dev/null", "", 0, "not a regular file"},
			{sub, "", 0, "[21] Is a directory"},
			{fifo, fifo, 0, "not a regular file"},
			// a read error, not the end of the file
			{"/proc/self/mem", "/proc/self/mem", 0, "[5] Input/output error"},
	};

	for (const auto &c : cases)
	{
		SCOPED_TRACE(c.file + (c.include.empty() ? "" : " included"));
		std::string parsed = c.include.empty() ? c.file : dir.write("main.conf", "Include=" + c.include + "\n");

		// a parse that blocks is ended by the alarm and so fails the case
		child_result r = run_in_child([&] {
			alarm(30);
			parse_cfg_file(parsed.c_str(), table.data(), c.optional, 1);
		});

		EXPECT_EQ(1, r.exit_code);
		EXPECT_EQ(error_line(r.pid, "cannot open config file \"" + c.file + "\": " + c.reason), r.err);
	}
}

TEST_F(CfgTest, LineWithNulIsNotUtf8)
{
	// Built with a length because a literal "\0" converted to std::string would end at its first
	// byte and come out empty.
	const std::string nul(1, '\0');

	struct
	{
		std::string line;
		// The message shows the line as C text, so it stops at the NUL; blanks in front of the NUL
		// are trimmed, leaving "".
		std::string shown; // the line as the message shows it
	} cases[] = {
			{"Server=abc" + nul + "def", "Server=abc"},
			{"Timeout=1" + nul, "Timeout=1"},
			{nul + "Server=x", ""},
			{nul, ""},
			{"  \t" + nul + "# not a comment", ""},
	};

	for (int strict : {1, 0})
	{
		for (const auto &c : cases)
		{
			SCOPED_TRACE(testing::Message() << "strict " << strict << ": " << c.shown);
			std::string f = dir.write("nul.conf", "Timeout=2\n" + c.line + "\nServer=after\n");

			expect_error(
					f, "non-UTF-8 character at line 2 \"" + c.shown + "\" in config file \"" + f + "\"", strict);
		}
	}

	// a comment is skipped whatever it holds, as it is with bytes that are not UTF-8
	parse(dir.write("comment.conf", "# a" + nul + "b\nTimeout=4\n"));
	EXPECT_EQ(4, v.timeout);
}

} // namespace
