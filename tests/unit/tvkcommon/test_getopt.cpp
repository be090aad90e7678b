// Command-line option parser, and the usage, help and version output.

#include "tvktest.h"

#include "tvkgetopt.h"

#include <stdio.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

namespace
{

// Sends one standard stream into a temporary file while it lives.
class Capture
{
  public:
	explicit Capture(FILE *stream) : stream(stream), fd(fileno(stream))
	{
		// Text buffered before this point belongs to the real stream; unflushed, it would end up
		// in the temporary file.
		fflush(stream);
		tmp = tmpfile();
		// Keeps a second descriptor for the original target, since dup2 closes the one it
		// replaces.
		saved = dup(fd);
		dup2(fileno(tmp), fd);
	}

	// Ends the capture and returns what was written. Call it once at most: it gives up the saved
	// descriptor, so there is nothing to restore a second time.
	std::string text()
	{
		// Must come before the stream is switched back, or the text still in the buffer would go
		// to the real stream and be missing from the result.
		fflush(stream);
		dup2(saved, fd);
		close(saved);
		saved = -1;

		std::string out;
		char buf[4096];
		size_t n;

		// The descriptor made by dup2 shares its file offset with tmp, which stands at the end
		// after the writes, so reading without this would find nothing.
		rewind(tmp);
		while (0 < (n = fread(buf, 1, sizeof(buf), tmp)))
			out.append(buf, n);

		return out;
	}

	~Capture()
	{
		// Restores the stream when a test left early, before it called text().
		if (-1 != saved)
			text();
		fclose(tmp);
	}

  private:
	FILE *stream;
	int fd;
	// -1 means the stream is not redirected, either not yet or no longer.
	int saved = -1;
	FILE *tmp;
};

// Builds the prefix that the parser puts before its messages. It contains the process ID, so the
// expected text must be made in the same process as the output.
std::string error_line(const std::string &msg)
{
	return std::string(progname) + " [" + std::to_string(getpid()) + "]: " + msg + "\n";
}

int flag_value;

// The second field is 0 for no argument, 1 for a required one and 2 for an optional one, with
// flags added by OR. The expected results hold positions in this table, such as 5 for
// "foreground", so a new entry belongs just before the terminator.
const struct tvk_option long_options[] = {
		{"config", 1, NULL, 'c'},
		{"help", 0, NULL, 'h'},
		{"version", 0, NULL, 'V'},
		{"print", 0, NULL, 'p'},
		{"test", 1, NULL, 't'},
		{"foreground", 0, NULL, 'f'},
		{"runtime-control", 1, NULL, 'R'},
		{"abbrev-reported", 0 | TVK_OPTION_PREFIX_REPORTED, NULL, 'a'},
		{"attached", 1 | TVK_OPTION_ATTACHED_ARG, NULL, 'A'},
		{"optional", 2, NULL, 'o'},
		{"flagged", 0, &flag_value, 'F'},
		{NULL, 0, NULL, 0},
};

struct result
{
	int ret;
	const char *arg; // expected tvk_optarg, null for none
	// -1 when the call matched no long option, which covers short options, errors and the end of
	// the scan.
	int index; // expected *opt_index
};

// Arguments are compared by content because the parser's pointer leads into its own copy of the
// words. Two nulls are equal, but null and an empty string are not.
bool operator==(const result &a, const result &b)
{
	return a.ret == b.ret && a.index == b.index &&
			((NULL == a.arg && NULL == b.arg) || (NULL != a.arg && NULL != b.arg && 0 == strcmp(a.arg, b.arg)));
}

std::ostream &operator<<(std::ostream &os, const result &r)
{
	// A return value of 0 or -1 has no letter, so a blank is printed in its place.
	return os << "{" << r.ret << " '" << (char)(0 < r.ret ? r.ret : ' ') << "', " << (r.arg ? r.arg : "null")
			  << ", " << r.index << "}";
}

struct getopt_case
{
	const char *options;
	std::vector<const char *> words; // after the program name
	std::vector<result> results; // up to and including -1
	int optind;
	std::vector<std::string> argv; // the words after the scan, program name left out
	std::vector<std::string> errors; // messages without the program prefix
	int optopt = 0; // checked when not 0
	int flag = 0; // expected value stored through the flag
};

// A colon marks a letter that takes an argument: c, t and R do, while h, V, p and f do not.
const char *const AGENT = "c:hVpt:fR:";

// In the first case "file" is moved behind "-f -c x.conf", and optind 4 is its new place, counting
// the program name as 0. Errors return 0, but a missing argument returns ':' when the option
// string starts with a colon, and the message is still printed. A leading '+' stops the scan at
// the first non-option, while a leading '-' returns each non-option in place as the argument of
// result 1.
const getopt_case getopt_cases[] = {
		// non-options move behind the options
		{AGENT, {"-f", "file", "-c", "x.conf"}, {{'f', NULL, -1}, {'c', "x.conf", -1}, {-1, NULL, -1}}, 4,
				{"-f", "-c", "x.conf", "file"}, {}},
		{AGENT, {"x", "-f", "y", "-c", "z", "w"}, {{'f', NULL, -1}, {'c', "z", -1}, {-1, NULL, -1}}, 4,
				{"-f", "-c", "z", "x", "y", "w"}, {}},
		{AGENT, {"-fc", "file", "rest"}, {{'f', NULL, -1}, {'c', "file", -1}, {-1, NULL, -1}}, 3,
				{"-fc", "file", "rest"}, {}},
		{AGENT, {"-cfile"}, {{'c', "file", -1}, {-1, NULL, -1}}, 2, {"-cfile"}, {}},
		{AGENT, {"-fp"}, {{'f', NULL, -1}, {'p', NULL, -1}, {-1, NULL, -1}}, 2, {"-fp"}, {}},
		{AGENT, {}, {{-1, NULL, -1}}, 1, {}, {}},
		// "-" alone is a non-option
		{AGENT, {"-", "-f"}, {{'f', NULL, -1}, {-1, NULL, -1}}, 2, {"-f", "-"}, {}},
		// "--" ends the options
		{AGENT, {"--", "-f"}, {{-1, NULL, -1}}, 2, {"--", "-f"}, {}},
		{AGENT, {"a", "-p", "--", "-f", "b"}, {{'p', NULL, -1}, {-1, NULL, -1}}, 3, {"-p", "--", "a", "-f", "b"},
				{}},
		// long options: exact names only, '=' or '#' before an attached argument
		{AGENT, {"--config=x.conf"}, {{'c', "x.conf", 0}, {-1, NULL, -1}}, 2, {"--config=x.conf"}, {}},
		{AGENT, {"--config", "x.conf"}, {{'c', "x.conf", 0}, {-1, NULL, -1}}, 3, {"--config", "x.conf"}, {}},
		{AGENT, {"--config#x.conf"}, {{'c', "x.conf", 0}, {-1, NULL, -1}}, 2, {"--config#x.conf"}, {}},
		{AGENT, {"--config=", "next"}, {{'c', "next", 0}, {-1, NULL, -1}}, 3, {"--config=", "next"}, {}},
		{AGENT, {"--version", "-V"}, {{'V', NULL, 2}, {'V', NULL, -1}, {-1, NULL, -1}}, 3, {"--version", "-V"},
				{}},
		{AGENT, {"--runtime-control", "log_level_increase"}, {{'R', "log_level_increase", 6}, {-1, NULL, -1}}, 3,
				{"--runtime-control", "log_level_increase"}, {}},
		{AGENT, {"--conf", "-f"}, {{0, NULL, -1}, {'f', NULL, -1}, {-1, NULL, -1}}, 3, {"--conf", "-f"},
				{"unrecognized option `--conf'"}},
		{AGENT, {"--configx=1"}, {{0, NULL, -1}, {-1, NULL, -1}}, 2, {"--configx=1"},
				{"unrecognized option `--configx=1'"}},
		{AGENT, {"--abbrev"}, {{0, NULL, -1}, {-1, NULL, -1}}, 2, {"--abbrev"},
				{"unrecognized option `--abbrev'"}},
		{AGENT, {"--abbrev-reported"}, {{'a', NULL, 7}, {-1, NULL, -1}}, 2, {"--abbrev-reported"}, {}},
		{AGENT, {"--foreground=1", "-p"}, {{0, NULL, -1}, {'p', NULL, -1}, {-1, NULL, -1}}, 3,
				{"--foreground=1", "-p"}, {"option `--foreground' doesn't allow an argument"}},
		{AGENT, {"--foreground="}, {{'f', NULL, 5}, {-1, NULL, -1}}, 2, {"--foreground="}, {}},
		{AGENT, {"--test"}, {{0, NULL, -1}, {-1, NULL, -1}}, 2, {"--test"},
				{"option `--test' requires an argument"}},
		{":c:t:", {"--test"}, {{':', NULL, -1}, {-1, NULL, -1}}, 2, {"--test"},
				{"option `--test' requires an argument"}},
		{AGENT, {"--attached", "x"}, {{0, NULL, -1}, {-1, NULL, -1}}, 2, {"--attached", "x"},
				{"option `--attached=' requires an argument"}},
		{AGENT, {"--attached=x"}, {{'A', "x", 8}, {-1, NULL, -1}}, 2, {"--attached=x"}, {}},
		{AGENT, {"--optional", "v", "--optional=w"}, {{'o', NULL, 9}, {'o', "w", 9}, {-1, NULL, -1}}, 3,
				{"--optional", "--optional=w", "v"}, {}},
		{AGENT, {"--flagged"}, {{0, NULL, 10}, {-1, NULL, -1}}, 2, {"--flagged"}, {}, 0, 'F'},
		// short option errors
		{AGENT, {"-t"}, {{0, NULL, -1}, {-1, NULL, -1}}, 2, {"-t"}, {"option requires an argument -- t"}, 't'},
		{":t:", {"-t"}, {{':', NULL, -1}, {-1, NULL, -1}}, 2, {"-t"}, {"option requires an argument -- t"}, 't'},
		{AGENT, {"-x", "-f"}, {{0, NULL, -1}, {'f', NULL, -1}, {-1, NULL, -1}}, 3, {"-x", "-f"},
				{"invalid option -- x"}, 'x'},
		{AGENT, {"-f:"}, {{'f', NULL, -1}, {0, NULL, -1}, {-1, NULL, -1}}, 2, {"-f:"}, {"invalid option -- :"},
				':'},
		// optional short arguments come only from the same word
		{"c::f", {"-cfoo", "-c", "bar"}, {{'c', "foo", -1}, {'c', NULL, -1}, {-1, NULL, -1}}, 3,
				{"-cfoo", "-c", "bar"}, {}},
		// the leading '+' and '-' of the options select the ordering
		{"+c:f", {"a", "-f"}, {{-1, NULL, -1}}, 1, {"a", "-f"}, {}},
		{"-c:f", {"a", "-f", "b"}, {{1, "a", -1}, {'f', NULL, -1}, {1, "b", -1}, {-1, NULL, -1}}, 4,
				{"a", "-f", "b"}, {}},
};

TEST(GetoptLong, Table)
{
	for (const getopt_case &c : getopt_cases)
	{
		std::string trace = c.options;
		for (const char *w : c.words)
			trace += std::string(" ") + w;
		SCOPED_TRACE(trace);

		// The parser reorders the pointers it is given, so each case works on copies and the table
		// stays intact.
		std::vector<std::string> storage = {"prog"};
		for (const char *w : c.words)
			storage.push_back(w);

		// Pointers are taken only once storage is complete, because adding a string could move the
		// earlier ones and leave the pointers dangling.
		std::vector<char *> argv;
		for (std::string &s : storage)
			argv.push_back(&s[0]);
		argv.push_back(NULL);

		std::vector<result> got;
		Capture err(stderr);

		// The parser keeps its position in globals; 0 makes it start afresh instead of going on
		// from the previous case.
		tvk_optind = 0;
		tvk_optopt = 0;
		flag_value = 0;

		// Allows two calls more than expected, so a parser that never returns -1 fails on an
		// overlong list instead of looping forever.
		for (size_t i = 0; i < c.results.size() + 2; i++)
		{
			// A value that no table position has, so a call that leaves the index unset shows up
			// in the comparison.
			int index = 99;
			int ret = tvk_getopt_long((int)storage.size(), argv.data(), c.options, long_options, &index);

			got.push_back({ret, tvk_optarg, index});

			if (-1 == ret)
				break;
		}

		std::string errors;
		for (const std::string &e : c.errors)
			errors += error_line(e);

		EXPECT_EQ(c.results, got);
		EXPECT_EQ(c.optind, tvk_optind);
		// Leaves out the program name at the front and the NULL at the end.
		std::vector<std::string> after(argv.begin() + 1, argv.end() - 1);
		EXPECT_EQ(c.argv, after);
		EXPECT_EQ(errors, err.text());

		if (0 != c.optopt)
		{
			EXPECT_EQ(c.optopt, tvk_optopt);
		}

		EXPECT_EQ(c.flag, flag_value);
	}
}

TEST(GetoptLong, QuietAndRescan)
{
	char w0[] = "prog", w1[] = "-x", w2[] = "--nope", w3[] = "-f";
	char *argv[] = {w0, w1, w2, w3, NULL};

	Capture err(stderr);

	// Turns the messages off but not the error results: "-x" and "--nope" still return 0. The
	// final check on the captured text needs this.
	tvk_opterr = 0;
	tvk_optind = 0;
	EXPECT_EQ(0, tvk_getopt_long(4, argv, AGENT, long_options, NULL));
	EXPECT_EQ(0, tvk_getopt_long(4, argv, AGENT, long_options, NULL));
	EXPECT_EQ('f', tvk_getopt_long(4, argv, AGENT, long_options, NULL));
	EXPECT_EQ(-1, tvk_getopt_long(4, argv, AGENT, long_options, NULL));

	// tvk_optind 0 starts a new scan; without long options "--nope" is five letters
	tvk_optind = 0;
	std::vector<int> got;
	// "-x" gives one 0 and the letters '-', 'n', 'o', 'p' and 'e' give five more, then come 'f'
	// and -1, eight results in all. The limit of 10 ends a scan that would not finish.
	for (int ret = 0; - 1 != ret && got.size() < 10;)
		got.push_back(ret = tvk_getopt(4, argv, "f"));
	EXPECT_EQ((std::vector<int>{0, 0, 0, 0, 0, 0, 'f', -1}), got);
	// The setting is global, and the table test expects messages.
	tvk_opterr = 1;

	EXPECT_EQ("", err.text());
}

TEST(GetoptLong, EmptyArgumentVector)
{
	// started with no words at all, what follows the terminator is not ours to read
	char w1[] = "-f";
	char *argv[] = {NULL, w1, NULL};

	tvk_optind = 0;
	// A scan that skipped a program name without looking at the count of 0 would reach "-f" and
	// return 'f'.
	EXPECT_EQ(-1, tvk_getopt_long(0, argv, AGENT, long_options, NULL));
	EXPECT_EQ(NULL, tvk_optarg);
}

// Lets tests overwrite the global usage and help texts and puts them back afterwards. Only the
// pointers are saved, not the strings, so tests may replace entries but must not change the text
// they point to.
class UsageOutput : public ::testing::Test
{
  protected:
	void SetUp() override
	{
		// Copies 16 pointers, so both global arrays need at least that many entries.
		memcpy(saved_usage, usage_message, sizeof(saved_usage));
		memcpy(saved_help, help_message, sizeof(saved_help));
	}

	void TearDown() override
	{
		memcpy(usage_message, saved_usage, sizeof(saved_usage));
		memcpy(help_message, saved_help, sizeof(saved_help));
	}

	// A NULL closes one synopsis line and a second NULL closes the list. Only the given entries
	// are overwritten and older ones remain behind them, so the words must include their own
	// terminators.
	void set_usage(const std::vector<const char *> &words)
	{
		// Keeps the copy within the 16 entries that TearDown restores.
		ASSERT_LT(words.size(), sizeof(saved_usage) / sizeof(saved_usage[0]));
		std::copy(words.begin(), words.end(), usage_message);
	}

	const char *saved_usage[16];
	const char *saved_help[16];
};

TEST_F(UsageOutput, UsageWrapsAt78Columns)
{
	// "  tarvik_test" is 13 columns; the words bring the line to 71, then 76 and
	// 79: a word ending at column 79 (line length plus word at most 78) stays,
	// the next one continues on a new line indented by 16 blanks
	ASSERT_STREQ("tarvik_test", progname);
	// The NULL after "-k key" ends the first synopsis, so "-h" starts a new line that repeats the
	// program name.
	set_usage({"[-c config-file]", "--tls-connect cert", "--tls-ca-file CA-file", "[-x]", "-v", "-w",
			"[--tls-crl-file CRL-file]", "-k key", NULL, "-h", NULL, NULL});

	Capture out(stdout);
	usage();

	EXPECT_EQ("usage:\n"
			  "  tarvik_test [-c config-file] --tls-connect cert --tls-ca-file CA-file [-x] -v\n"
			  "                -w [--tls-crl-file CRL-file] -k key\n"
			  "  tarvik_test -h\n",
			out.text());
}

TEST_F(UsageOutput, UsageLongWordsEachOnTheirOwnLine)
{
	// 13 columns plus 70 exceed 78, so even the first word leaves the line of the program name.
	// The indent of 16 plus 70 is over the limit as well, so the second word gets a line of its
	// own.
	std::string long_word(70, 'x');

	set_usage({long_word.c_str(), long_word.c_str(), NULL, NULL});

	Capture out(stdout);
	usage();

	EXPECT_EQ("usage:\n  tarvik_test\n                " + long_word + "\n                " + long_word + "\n",
			out.text());
}

TEST_F(UsageOutput, UsageEmpty)
{
	// A NULL in first place means no synopsis at all, and then even the "usage:" heading is left
	// out.
	set_usage({NULL});

	Capture out(stdout);
	usage();

	EXPECT_EQ("", out.text());
}

TEST_F(UsageOutput, Help)
{
	set_usage({"-h", NULL, NULL});
	// The strings carry no newline; help() adds one to each, so the empty string gives a blank
	// line. The usage text comes first, set off by a blank line, and another blank line closes the
	// output.
	help_message[0] = "Line one.";
	help_message[1] = "";
	help_message[2] = "  -h --help  Display this help message";
	help_message[3] = NULL;

	Capture out(stdout);
	help();

	EXPECT_EQ("usage:\n  tarvik_test -h\n\nLine one.\n\n  -h --help  Display this help message\n\n", out.text());
}

TEST_F(UsageOutput, Version)
{
	Capture out(stdout);
	version();
	std::string text = out.text();

	// The version strings go into the pattern unescaped, so a dot in them matches any character.
	// The compilation date has the form of __DATE__, where a day below 10 is padded with a blank,
	// hence the class that allows one.
	std::regex head(std::string("^tarvik_test ") + TVK_VERSION + "\nRevision " + TVK_REVISION +
			" [0-9]{1,2} (January|February|March|April|May|June|July|August|September|October|November|"
			"December) [0-9]{4}, compilation time: [A-Z][a-z]{2} [ 0-9][0-9] [0-9]{4} [0-9]{2}:[0-9]{2}:"
			"[0-9]{2}\n\n\n");

	// The match must begin at the first character, but text may follow it; of the rest only the
	// two OpenSSL phrases are looked for.
	EXPECT_TRUE(std::regex_search(text, head, std::regex_constants::match_continuous)) << text;
	EXPECT_NE(std::string::npos, text.find("Compiled with OpenSSL")) << text;
	EXPECT_NE(std::string::npos, text.find("Running with OpenSSL")) << text;
}

} // namespace
