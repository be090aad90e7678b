// Base64 against Python's base64 module and coreutils base64 on random data,
// the per-call output limit, and the lenient decoding of spaced, unpadded and
// oddly filled texts.
#include "tvktest.h"

#include "base64.h"

#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace
{

std::string encode(const std::string &data)
{
	char *out = NULL;

	str_base64_encode_dyn(data.data(), &out, (int)data.size());

	std::string s(out);

	tvk_free(out);

	return s;
}

// what str_base64_decode writes into a buffer of maxsize bytes
std::string decode(const std::string &text, int maxsize = 65536)
{
	std::vector<char> buf((size_t)maxsize + 1, '#');
	int size = -1;

	str_base64_decode(text.c_str(), buf.data(), maxsize, &size);

	// nothing beyond what it reported, not even a terminator
	EXPECT_EQ('#', buf[(size_t)size]) << text;

	return std::string(buf.data(), (size_t)size);
}

std::string read_file(const std::string &path)
{
	std::ifstream f(path, std::ios::binary);
	std::stringstream s;

	s << f.rdbuf();

	return s.str();
}

// Python's standard encoding, its wrapped one (76-character lines) and its
// encoding without the fill, for each file named on the command line.
const char *oracle_script = R"PY(
import base64, sys

for name in sys.argv[1:]:
    data = open(name, 'rb').read()
    open(name + '.std', 'wb').write(base64.b64encode(data))
    open(name + '.lines', 'wb').write(base64.encodebytes(data))
    open(name + '.nofill', 'wb').write(base64.b64encode(data).rstrip(b'='))
)PY";

} // namespace

TEST(Base64, EncodesGroupsAndFill)
{
	const struct
	{
		const char *data;
		const char *b64;
	} cases[] = {
			{"abc", "YWJj"},
			{"ab", "YWI="},
			{"a", "YQ=="},
			{"abcd", "YWJjZA=="},
			{"\xff\xfe\xfd", "//79"},
			{"\xfb\xef", "++8="},
	};

	for (const auto &c : cases)
	{
		char buf[32];

		memset(buf, '#', sizeof(buf));
		str_base64_encode(c.data, buf, (int)strlen(c.data));
		EXPECT_STREQ(c.b64, buf) << c.data;
		EXPECT_EQ(c.b64, encode(c.data)) << c.data;
		EXPECT_EQ(c.data, decode(c.b64)) << c.b64;
	}

	for (unsigned int v = 0; v < 64; v++)
		EXPECT_EQ("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"[v], char_base64_encode(v));

	// the high bits of a value out of range are ignored
	EXPECT_EQ('B', char_base64_encode(65));
}

TEST(Base64, EmptyInputWritesNothing)
{
	char buf[4] = {'#', '#', '#', '#'};

	str_base64_encode("abc", buf, 0);
	EXPECT_EQ('#', buf[0]);
	str_base64_encode("abc", buf, -1);
	EXPECT_EQ('#', buf[0]);

	EXPECT_EQ("", encode(""));
}

TEST(Base64, OneCallStopsAtItsLimit)
{
	std::string data(20000, '\0');
	std::vector<char> buf(32768);

	for (size_t i = 0; i < data.size(); i++)
		data[i] = (char)(i * 7 + i / 256);

	const struct
	{
		int in_size;
		size_t written;
	} cases[] = {
			{12284, 16380},
			{12285, 16380},
			{12286, 16380},
			{12287, 16380},
			{20000, 16380},
			{12283, 16380},
			{12282, 16376},
	};

	for (const auto &c : cases)
	{
		std::string whole = encode(data.substr(0, (size_t)c.in_size));

		memset(buf.data(), '#', buf.size());
		str_base64_encode(data.data(), buf.data(), c.in_size);
		EXPECT_EQ(c.written, strlen(buf.data())) << c.in_size;
		EXPECT_EQ(whole.substr(0, c.written), buf.data()) << c.in_size;
		EXPECT_EQ('#', buf[c.written + 1]) << c.in_size;
		EXPECT_EQ(((size_t)c.in_size + 2) / 3 * 4, whole.size()) << c.in_size;
	}

	// the heap form covers the dropped byte
	EXPECT_EQ(16384u, encode(data.substr(0, 12286)).size());
}

TEST(Base64, AgreesWithPythonAndCoreutils)
{
	TempDir dir;
	std::mt19937 rng(20261226);
	std::vector<size_t> sizes = {0, 1, 2, 3, 4, 5, 12284, 12285, 12286, 12287, 24570, 24571, 20000};
	std::vector<std::string> data, files;
	std::string cmd = "python3 " + dir.write("oracle.py", oracle_script);

	for (int i = 0; i < 40; i++)
		sizes.push_back(rng() % 20001);

	for (size_t n = 0; n < sizes.size(); n++)
	{
		std::string d(sizes[n], '\0');

		for (char &c : d)
			c = (char)(rng() & 0xFF);

		data.push_back(d);
		files.push_back(dir.write("data" + std::to_string(n), d));
		cmd += " " + files.back();
	}

	ASSERT_EQ(0, system(cmd.c_str()));

	for (size_t n = 0; n < data.size(); n++)
	{
		const std::string &f = files[n];
		std::string ours = encode(data[n]);
		std::string coreutils = command_output("base64 -w0 " + f);
		std::string wrapped = command_output("base64 " + f);

		ASSERT_EQ(read_file(f + ".std"), ours) << sizes[n];
		ASSERT_EQ(coreutils, ours) << sizes[n];

		// line breaks are skipped, a missing fill is completed
		int room = (int)data[n].size() + 1;

		ASSERT_EQ(data[n], decode(ours, room)) << sizes[n];
		ASSERT_EQ(data[n], decode(read_file(f + ".lines"), room)) << sizes[n];
		ASSERT_EQ(data[n], decode(wrapped, room)) << sizes[n];
		ASSERT_EQ(data[n], decode(read_file(f + ".nofill"), room)) << sizes[n];

		// blanks anywhere
		std::string spaced;

		for (size_t i = 0; i < ours.size(); i++)
		{
			spaced += ours[i];

			if (0 == rng() % 5)
				spaced += " \t\r\n-*"[rng() % 6];
		}

		ASSERT_EQ(data[n], decode(spaced, room)) << sizes[n];

		// a short buffer takes the first bytes
		int maxsize = (int)(rng() % (unsigned int)room) + 1;

		ASSERT_EQ(data[n].substr(0, (size_t)maxsize), decode(spaced, maxsize)) << sizes[n] << " " << maxsize;
	}
}

TEST(Base64, DecodesLeniently)
{
	const struct
	{
		const char *b64;
		int maxsize;
		std::string data;
	} cases[] = {
			{"YWJj", 2, "ab"},
			{"YWJj", 3, "abc"},
			{"YWJj", 1, "a"},
			{"YW Jj", 64, "abc"},
			{"Y\nW\r\nJ\tj", 64, "abc"},
			{"YQ", 64, "a"},
			{"YWI", 64, "ab"},
			{"Y", 64, ""},
			{"", 64, ""},
			{" \n!", 64, ""},
			{"YWJjZ", 64, "abc"},
			{"YWJjZA", 64, "abcd"},
			// the text goes on after a group with a fill
			{"YQ==YWJj", 64, "aabc"},
			{"YQ=YWJj", 64, "a\xd8X\x98"},
			{"YWI=YQ", 64, "aba"},
			// the fill in the first two places stands for 63
			{"==", 64, "\xff"},
			{"=A", 64, std::string("\xfc", 1)},
			{"A=", 64, std::string("\x03", 1)},
			{"====", 64, "\xff"},
			// a third place fill drops the second byte only; its 63 enters the third
			{"YW=j", 64, "a\xe3"},
			{"YWJ=", 64, "ab"},
			{"YQ==", 64, "a"},
			// the fill counts as a collected character of a last group
			{"YQ=", 64, "a"},
			{"Y=", 64, "c"},
	};

	for (const auto &c : cases)
		EXPECT_EQ(c.data, decode(c.b64, c.maxsize)) << c.b64 << " " << c.maxsize;
}

TEST(Base64, NullPointersStopWithAnAssertion)
{
	char buf[16], *heap = NULL, *set = buf;
	int size;

	const struct
	{
		std::function<void()> call;
		const char *expr;
	} cases[] = {
			{[&] { str_base64_encode(NULL, buf, 1); }, "NULL != p_str"},
			{[&] { str_base64_encode("a", NULL, 1); }, "NULL != p_b64str"},
			{[&] { str_base64_encode_dyn(NULL, &heap, 1); }, "NULL != p_str"},
			{[&] { str_base64_encode_dyn("a", NULL, 1); }, "NULL != p_b64str"},
			{[&] { str_base64_encode_dyn("a", &set, 1); }, "NULL == *p_b64str"},
			{[&] { str_base64_decode(NULL, buf, 1, &size); }, "NULL != p_b64str"},
			{[&] { str_base64_decode("YQ", NULL, 1, &size); }, "NULL != p_str"},
			{[&] { str_base64_decode("YQ", buf, 0, &size); }, "0 < maxsize"},
			{[&] { str_base64_decode("YQ", buf, 1, NULL); }, "NULL != p_out_size"},
	};

	for (const auto &c : cases)
	{
		child_result r = run_in_child(c.call);

		EXPECT_EQ(-1, r.exit_code) << c.expr;
		EXPECT_NE(std::string::npos, r.err.find(std::string("Assertion `") + c.expr + "' failed.")) << r.err;
	}
}
