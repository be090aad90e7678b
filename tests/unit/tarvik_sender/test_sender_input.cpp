// The sender's input tokens, line reader, line parser, message copy and
// answer check.

#include "tvktest.h"

#include "tarvik_sender.h"
#include "log.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace
{

// Table-driven and pipe-driven tests for the path a line of sender input takes: it is read from a
// descriptor, split into tokens, parsed into a host, key, value and optional time, written into a
// JSON request, and the server's answer is judged. Each stage is tested by itself on literal
// input, so no server is needed. The tables name the failing row through SCOPED_TRACE, and a null
// expectation stands for a failure or an absent result. The reader is the exception, as it needs a
// child process to write while the test reads.
struct TokenCase
{
	const char *input;
	size_t bufsize;
	const char *token; // expected buffer
	const char *rest; // expected rest, or nullptr for a null result
};

TEST(SenderGetString, Tokens)
{
	// A token too long for its buffer is cut but still consumed whole: with 4 bytes, abcdef leaves
	// abc plus the terminator, and the rest is still the next token. In the last row two escaped
	// backslashes decode to two characters, of which a 2-byte buffer keeps one. Quotes and
	// backslashes inside an unquoted token are ordinary characters.
	const TokenCase cases[] = {
			{"abc def", 64, "abc", "def"},
			{"  \t abc \t def", 64, "abc", "def"},
			{"abc", 64, "abc", ""},
			{"", 64, "", ""},
			{"   ", 64, "", ""},
			{"a\"b\\c d", 64, "a\"b\\c", "d"},
			{"\"a b\" c", 64, "a b", "c"},
			{"\"a b\"", 64, "a b", ""},
			{"\"a\\\"b\\\\c\\nd\\te\" x", 64, "a\"b\\c\nd\\te", "x"},
			{"\"\" x", 64, "", "x"},
			{"\"a b", 64, nullptr, nullptr},
			{"\"a\\\"", 64, nullptr, nullptr},
			{"\"a b\"c", 64, nullptr, nullptr},
			{"abcdef rest", 4, "abc", "rest"},
			{"\"abcdef\" rest", 4, "abc", "rest"},
			{"\"\\\\\\\\\" x", 2, "\\", "x"},
	};

	for (const TokenCase &c : cases)
	{
		// The X filling makes a missing terminator or an unwritten empty token show up in the
		// comparison.
		std::vector<char> buf(c.bufsize, 'X');
		const char *rest = get_string(c.input, buf.data(), buf.size());

		SCOPED_TRACE(c.input);

		if (nullptr == c.rest)
		{
			// Null comes from a quote that is never closed, or from text directly after the
			// closing quote. The buffer is not checked then.
			EXPECT_EQ(nullptr, rest);
			continue;
		}

		ASSERT_NE(nullptr, rest);
		EXPECT_STREQ(c.token, buf.data());
		EXPECT_STREQ(c.rest, rest);
	}
}

// Feeds text to the reader through a pipe written in pieces.
std::vector<std::string> read_all(const std::vector<std::string> &pieces)
{
	int fds[2];
	std::vector<std::string> lines;

	EXPECT_EQ(0, pipe2(fds, O_CLOEXEC));

	// Writer and reader must run at the same time: the 200000-byte line exceeds a pipe's default
	// capacity, so one process writing it all first would block forever.
	pid_t pid = fork();

	if (0 == pid)
	{
		close(fds[0]);

		for (const std::string &piece : pieces)
		{
			if ((ssize_t)piece.size() != write(fds[1], piece.data(), piece.size()))
				_exit(1);

			// The pause lets the reader take a piece before the next arrives, so that lines are
			// split across reads.
			usleep(1000);
		}

		// _exit keeps the child from running the exit handlers and flushing the stdio buffers it
		// inherited from the test process.
		_exit(0);
	}

	// While the parent holds a write end open, the pipe never reports end of file and the loop
	// below would hang.
	close(fds[1]);

	tvk_sender_reader_t reader;
	int rc;

	sender_reader_init(&reader, fds[0]);

	while (1 == (rc = sender_read_line(&reader)))
		lines.emplace_back(reader.line);

	EXPECT_EQ(0, rc);
	// The end must be repeatable: another call after 0 gives 0 again.
	EXPECT_EQ(0, sender_read_line(&reader));

	sender_reader_free(&reader);
	close(fds[0]);

	int status;
	waitpid(pid, &status, 0);

	return lines;
}

TEST(SenderReader, LinesOfAnyLength)
{
	std::string huge(200000, 'v');

	// The third line arrives in two pieces and loses both of its carriage returns; the last has no
	// newline and is still delivered.
	EXPECT_EQ((std::vector<std::string>{"a b c", "", "d e f", "last"}),
			read_all({"a b c\r\n\nd e", " f\r\r\n", "last"}));
	EXPECT_EQ((std::vector<std::string>{}), read_all({}));
	EXPECT_EQ((std::vector<std::string>{"h k " + huge, "x"}), read_all({"h k " + huge + "\n", "x\n"}));
	// a line that ends exactly at the end of a read-ahead block
	std::string edge(TVK_SENDER_READ_CHUNK - 1, 'e');
	EXPECT_EQ((std::vector<std::string>{edge, "next"}), read_all({edge + "\nnext"}));
}

struct LineCase
{
	const char *line;
	int with_ts, with_ns;
	const char *default_host;
	// expected on success
	const char *host, *key, *value;
	int clock, ns;
	// expected on failure (nullptr: success)
	const char *error;
	int level;
};

TEST(SenderParseLine, Fields)
{
	// An unquoted value runs to the end of the line, with its inner quotes and trailing blank,
	// while a quoted one must end the line. A missing field is critical and a malformed number
	// only a warning: in "h k 1 v" with both flags set, v is taken for the nanoseconds and
	// rejected.
	const LineCase cases[] = {
			{"h k v", 0, 0, nullptr, "h", "k", "v", 0, 0, nullptr, 0},
			{"h k  a  \"b\" ", 0, 0, nullptr, "h", "k", "a  \"b\" ", 0, 0, nullptr, 0},
			{"- \"k 1\" \"x y\"", 0, 0, "dflt", "dflt", "k 1", "x y", 0, 0, nullptr, 0},
			{"h k 17 v", 1, 0, nullptr, "h", "k", "v", 17, 0, nullptr, 0},
			{"h k 2147483647 999999999 v", 1, 1, nullptr, "h", "k", "v", 2147483647, 999999999, nullptr, 0},
			{"", 0, 0, nullptr, nullptr, nullptr, nullptr, 0, 0, "[line 7] 'Hostname' required",
					LOGLEVEL_CRITICAL},
			{"- k v", 0, 0, nullptr, nullptr, nullptr, nullptr, 0, 0,
					"[line 7] '-' encountered as 'Hostname', but no default hostname was specified",
					LOGLEVEL_CRITICAL},
			{"h \"k", 0, 0, nullptr, nullptr, nullptr, nullptr, 0, 0, "[line 7] 'Key' required",
					LOGLEVEL_CRITICAL},
			{"h k", 1, 0, nullptr, nullptr, nullptr, nullptr, 0, 0, "[line 7] 'Timestamp' required",
					LOGLEVEL_CRITICAL},
			{"h k 1x v", 1, 0, nullptr, nullptr, nullptr, nullptr, 0, 0,
					"[line 7] invalid 'Timestamp' value detected", LOGLEVEL_WARNING},
			{"h k 1 v", 1, 1, nullptr, nullptr, nullptr, nullptr, 0, 0,
					"[line 7] invalid 'Nanoseconds' value detected", LOGLEVEL_WARNING},
			{"h k 1", 1, 1, nullptr, nullptr, nullptr, nullptr, 0, 0, "[line 7] 'Nanoseconds' required",
					LOGLEVEL_CRITICAL},
			{"h k 1 2", 1, 1, nullptr, nullptr, nullptr, nullptr, 0, 0, "[line 7] 'Key value' required",
					LOGLEVEL_CRITICAL},
			{"h k \"v\" w", 0, 0, nullptr, nullptr, nullptr, nullptr, 0, 0, "[line 7] too many parameters",
					LOGLEVEL_CRITICAL},
			{"h k \"v", 0, 0, nullptr, nullptr, nullptr, nullptr, 0, 0, "[line 7] 'Key value' required",
					LOGLEVEL_CRITICAL},
	};

	tvk_sender_value_t v;

	// One value is reused for all rows, so each successful parse has to replace what the previous
	// one left.
	sender_value_init(&v);

	for (const LineCase &c : cases)
	{
		std::string line(c.line);
		std::vector<char> buf(line.begin(), line.end());
		char error[256] = "";
		int level = -1;

		SCOPED_TRACE(c.line);

		// The size passed to the parser counts this terminator, so even the empty line has size 1.
		buf.push_back('\0');

		int rc = sender_parse_line(
				buf.data(), buf.size(), 7, c.default_host, c.with_ts, c.with_ns, &v, error, sizeof(error), &level);

		if (nullptr != c.error)
		{
			EXPECT_EQ(FAIL, rc);
			EXPECT_STREQ(c.error, error);
			EXPECT_EQ(c.level, level);
			continue;
		}

		ASSERT_EQ(SUCCEED, rc) << error;
		EXPECT_STREQ(c.host, v.host);
		EXPECT_STREQ(c.key, v.key);
		EXPECT_STREQ(c.value, v.value);

		if (0 != c.with_ts)
		{
			EXPECT_EQ(c.clock, v.clock);
		}

		if (0 != c.with_ns)
		{
			EXPECT_EQ(c.ns, v.ns);
		}
	}

	sender_value_free(&v);
}

TEST(SenderMessage, CopyIsIndependent)
{
	struct tvk_json src, dst;
	std::string big(5000, 'b');

	for (const std::string &value : {std::string("small"), big})
	{
		char host[] = "h", key[] = "k";
		std::string v = value;

		tvk_json_init(&src, TVK_JSON_STAT_BUF_LEN);
		tvk_json_addstring(&src, "request", "sender data", TVK_JSON_TYPE_STRING);
		tvk_json_addarray(&src, "data");
		sender_json_add_value(&src, host, key, &v[0], 0, 0, 0, 0);
		tvk_json_close(&src);

		sender_json_copy(&dst, &src);
		// The source is freed before the copy is used, so a buffer shared between the two would
		// not go unnoticed.
		tvk_json_free(&src);

		// the copy goes on where the original stood: after the closed array
		tvk_json_adduint64(&dst, "clock", 5);
		EXPECT_EQ("{\"request\":\"sender data\",\"data\":[{\"host\":\"h\",\"key\":\"k\",\"value\":\"" + value +
						"\"}],\"clock\":5}",
				std::string(dst.buffer));
		tvk_json_free(&dst);
	}
}

TEST(SenderMessage, InvalidUtf8IsRepaired)
{
	struct tvk_json j;
	// 0xff is never valid UTF-8 and becomes one question mark. In the value, the complete two-byte
	// character stays, and the cut three-byte sequence after it becomes a single question mark,
	// not one per byte.
	char host[] = "h\xff", key[] = "k", value[] = "\xc3\xa9\xe2\x82";

	tvk_json_init(&j, TVK_JSON_STAT_BUF_LEN);
	tvk_json_addarray(&j, "data");
	sender_json_add_value(&j, host, key, value, 1, 3, 1, 4);
	EXPECT_STREQ(
			"{\"data\":[{\"host\":\"h?\",\"key\":\"k\",\"value\":\"\xc3\xa9?\",\"clock\":3,\"ns\":4}]}", j.buffer);
	tvk_json_free(&j);
}

TEST(SenderAnswer, Table)
{
	// The response must match in full, so "successful" fails. With success, a nonzero failed count
	// in the info changes the result to SUCCEED_WITH_ERRORS, while info in another form leaves it
	// at SUCCEED.
	const struct
	{
		const char *answer;
		int result;
		const char *info; // nullptr: not found
	} cases[] = {
			{"{\"response\":\"success\",\"info\":\"processed: 2; failed: 0; total: 2; seconds spent: 0.1\"}",
					SUCCEED, "processed: 2; failed: 0; total: 2; seconds spent: 0.1"},
			{"{\"response\":\"success\",\"info\":\"processed: 1; failed: 1; total: 2; seconds spent: 0.1\"}",
					SUCCEED_WITH_ERRORS, "processed: 1; failed: 1; total: 2; seconds spent: 0.1"},
			{"{\"info\":\"something else\",\"response\":\"success\"}", SUCCEED, "something else"},
			{"{\"response\":\"success\"}", SUCCEED, nullptr},
			{"{\"response\":\"failed\",\"info\":\"processed: 0; failed: 1\"}", FAIL, nullptr},
			{"{\"response\":\"successful\"}", FAIL, nullptr},
			{"{\"info\":\"x\"}", FAIL, nullptr},
			{"[\"response\",\"success\"]", FAIL, nullptr},
			{"{\"response\":\"success\"", FAIL, nullptr},
			{"", FAIL, nullptr},
	};

	for (const auto &c : cases)
	{
		char info[TVK_SENDER_ANSWER_LEN];
		int found = -1;

		SCOPED_TRACE(c.answer);
		EXPECT_EQ(c.result, sender_check_answer(c.answer, info, sizeof(info), &found));

		if (FAIL == c.result)
			continue;

		EXPECT_EQ(nullptr != c.info ? 1 : 0, found);

		if (nullptr != c.info)
		{
			EXPECT_STREQ(c.info, info);
		}
	}

	// an info longer than the buffer is left out, not cut
	std::string answer =
			"{\"response\":\"success\",\"info\":\"processed: 0; failed: 3" + std::string(3000, ' ') + "\"}";
	char info[TVK_SENDER_ANSWER_LEN];
	int found;

	// The info is 3023 characters long and must stay longer than TVK_SENDER_ANSWER_LEN if that
	// constant grows.
	EXPECT_EQ(SUCCEED, sender_check_answer(answer.c_str(), info, sizeof(info), &found));
	EXPECT_EQ(0, found);
}

} // namespace
