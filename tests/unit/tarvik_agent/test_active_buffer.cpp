// The value buffer of the active checks against a scripted upload: when an
// upload is due, which value a full buffer gives up, the refusal of log
// values, the connect limit, the message and what a failure keeps.

#include "tvktest.h"

#include "active_buffer.h"
#include "active_checks.h"
#include "agent_conf.h"
#include "cfg.h"
#include "comms.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <regex>
#include <string>
#include <vector>

namespace
{

// One call of the upload hook as the fake saw it. The message is copied into a string, so it can
// still be read after the sender has reused or freed its JSON buffer.
struct Upload
{
	std::string json;
	int timeout;
};

std::vector<Upload> uploads;
int upload_result;

// Takes the place of the network through active_upload: it records the message and the connect
// limit, then answers with whatever upload_result holds at that moment, so a test can turn failure
// into success between two calls.
int fake_upload(const char *, unsigned short, struct tvk_json *json, int timeout, const char **label)
{
	uploads.push_back({json->buffer, timeout});
	*label = "[connect] ";

	return upload_result;
}

class ActiveBuffer : public ::testing::Test
{
  protected:
	// Read when the fixture object is built, which is before start() can overwrite the settings;
	// stop() puts them back.
	int saved_size = CONFIG_BUFFER_SIZE, saved_send = CONFIG_BUFFER_SEND, saved_timeout = CONFIG_TIMEOUT;
	bool started = false;

	// Uploads fail unless the test sets upload_result afterwards, so stored values stay in the
	// buffer. The default send of 3600 seconds keeps time from making an upload due during a test,
	// and last_valueid 0 makes the first stored value number 1.
	void start(int size, int send = 3600, int timeout = 3)
	{
		CONFIG_BUFFER_SIZE = size;
		CONFIG_BUFFER_SEND = send;
		CONFIG_TIMEOUT = timeout;
		tvk_vector_pre_persistent_create(&pre_persistent_vec);
		tvk_init_active_buffer();
		active_upload = fake_upload;
		session_token = tvk_strdup(NULL, "0123456789abcdef0123456789abcdef");
		uploads.clear();
		upload_result = FAIL;
		last_valueid = 0;
		started = true;
	}

	void TearDown() override
	{
		stop();
	}

	// Tests that loop over cases call this after each start(), and TearDown() calls it once more.
	// The started flag makes the extra call do nothing, so nothing is freed twice.
	void stop()
	{
		if (!started)
			return;

		started = false;
		tvk_free_active_buffer();
		tvk_clean_pre_persistent_elements(&pre_persistent_vec);
		tvk_vector_pre_persistent_destroy(&pre_persistent_vec);
		tvk_free(session_token);
		active_upload = tvk_active_upload;
		CONFIG_BUFFER_SIZE = saved_size;
		CONFIG_BUFFER_SEND = saved_send;
		CONFIG_TIMEOUT = saved_timeout;
	}

	// a value of key; a key starting with "log" stands for a log item, whose
	// lines are persistent and its meta updates and errors not
	int store(const std::string &key, bool persistent = true)
	{
		bool log = 0 == key.compare(0, 3, "log");
		unsigned char flags = log ? ACTIVE_FLAG_LOG : 0;
		const char *value = "1";
		tvk_uint64_t lastlogsize = 10;

		if (log && persistent)
			flags |= ACTIVE_FLAG_PERSISTENT;
		else if (log)
			value = NULL;

		// The position is passed only for log items. With persistent false a log key carries a
		// NULL value, which makes it a meta update.
		return process_value("127.0.0.1", 10051, "host", key.c_str(), value, ACTIVE_STATE_NORMAL,
				0 != flags ? &lastlogsize : NULL, NULL, NULL, NULL, NULL, NULL, flags);
	}

	// The buffer in slot order as key#id, for example "a#1 c#3", so one string shows both which
	// value was given up and that the others kept their order.
	static std::string keys()
	{
		std::string s;

		for (int i = 0; i < buffer.count; i++)
			s += (0 == i ? "" : " ") + std::string(buffer.data[i].key) + "#" + std::to_string(buffer.data[i].id);

		return s;
	}
};

// In the first case the buffer holds a#1 b#2 c#3 b#4; the new b#5 pushes out b#2, not the older
// a#1, because the key matches. In the last case log1#1 and log2#2 are persistent, so a#3 goes,
// the oldest ordinary value.
TEST_F(ActiveBuffer, FullBufferEvictsByTheRule)
{
	// BufferSize 4 against a server that fails: the first keys fill the
	// buffer, the last one is stored into the full buffer
	struct
	{
		const char *name;
		std::vector<std::string> fill;
		std::string value;
		bool persistent;
		std::string after;
	} cases[] = {
			{"same key evicts its oldest value", {"a", "b", "c", "b"}, "b", true, "a#1 c#3 b#4 b#5"},
			{"other key evicts the oldest value", {"a", "b", "c", "d"}, "e", true, "b#2 c#3 d#4 e#5"},
			{"log value evicts the oldest ordinary value", {"a", "log1", "b", "c"}, "log2", true,
					"log1#2 b#3 c#4 log2#5"},
			{"ordinary value of a log item keeps the log line", {"log1", "a", "b", "c"}, "log1", false,
					"log1#1 b#3 c#4 log1#5"},
			{"half full of log values", {"log1", "log2", "a", "b"}, "log1", false, "log1#1 log2#2 b#4 log1#5"},
	};

	for (const auto &c : cases)
	{
		SCOPED_TRACE(c.name);
		start(4);

		for (const auto &k : c.fill)
			ASSERT_EQ(SUCCEED, store(k));

		// The fourth value filled the buffer and its upload failed. Clearing the time of that
		// failure keeps the one-second pause from holding back a new attempt at the next store.
		buffer.lastfail = 0;
		EXPECT_EQ(SUCCEED, store(c.value, c.persistent));
		EXPECT_EQ(c.after, keys());
		EXPECT_EQ(4, buffer.count);
		stop();
	}
}

TEST_F(ActiveBuffer, LogValuesAreRefusedAtHalfTheBuffer)
{
	// Half of 4 slots is 2, so the third log value is the first one refused.
	start(4);

	EXPECT_EQ(SUCCEED, store("log1"));
	EXPECT_EQ(SUCCEED, store("log1"));
	// the second log value asked for an upload, which failed
	EXPECT_EQ(1u, uploads.size());
	EXPECT_EQ(FAIL, store("log1"));
	EXPECT_EQ(2, buffer.count);
	EXPECT_EQ(2, buffer.pcount);
	// ordinary values are still taken
	EXPECT_EQ(SUCCEED, store("a"));
	EXPECT_EQ(3, buffer.count);
}

TEST_F(ActiveBuffer, UploadIsDue)
{
	start(100, 5);
	EXPECT_EQ(SUCCEED, send_buffer("127.0.0.1", 10051, &pre_persistent_vec));
	EXPECT_TRUE(uploads.empty()) << "empty buffer";

	store("a");
	EXPECT_TRUE(uploads.empty()) << "BufferSend not reached";

	// Moving the stored time back stands for five seconds going by, without a sleep.
	buffer.lastsent -= 5;
	EXPECT_EQ(FAIL, send_buffer("127.0.0.1", 10051, &pre_persistent_vec));
	EXPECT_EQ(1u, uploads.size()) << "BufferSend reached";

	// a failed attempt is not repeated within a second, however many values
	// of new items arrive
	store("b");
	store("c");
	// SUCCEED here means only that nothing went wrong: no upload was due, as the unchanged count
	// shows.
	EXPECT_EQ(SUCCEED, send_buffer("127.0.0.1", 10051, &pre_persistent_vec));
	EXPECT_EQ(1u, uploads.size());

	buffer.lastfail -= 1;
	upload_result = SUCCEED;
	EXPECT_EQ(SUCCEED, send_buffer("127.0.0.1", 10051, &pre_persistent_vec));
	EXPECT_EQ(2u, uploads.size());
	EXPECT_EQ(0, buffer.count);
	EXPECT_EQ(0, buffer.first_error);
}

TEST_F(ActiveBuffer, ClockSetBackMovesTheUploadSchedule)
{
	start(100, 5);
	store("a");
	buffer.lastsent -= 5;
	EXPECT_EQ(FAIL, send_buffer("127.0.0.1", 10051, &pre_persistent_vec));

	// the attempt failed a second ago, then the clock went back an hour:
	// the times kept are an hour ahead of it
	buffer.lastfail += 3600 - 1;
	// With both times an hour ahead, adjust_schedule(-3600) must bring them back to one second
	// since the failure and five since the last sending, which makes the upload due again.
	buffer.lastsent += 3600;
	adjust_schedule(-3600);
	upload_result = SUCCEED;
	EXPECT_EQ(SUCCEED, send_buffer("127.0.0.1", 10051, &pre_persistent_vec));
	EXPECT_EQ(2u, uploads.size());
}

// BufferSend is 3600 here, so only the counts can start these uploads: four values of 4 slots,
// then two log values, which are half.
TEST_F(ActiveBuffer, FullBufferOrHalfOfLogValuesUploadsAtOnce)
{
	start(4);
	upload_result = SUCCEED;

	for (int i = 0; i < 4; i++)
		store("a");

	ASSERT_EQ(1u, uploads.size());
	EXPECT_EQ(0, buffer.count);

	store("log1");
	store("log1");
	ASSERT_EQ(2u, uploads.size());
	EXPECT_EQ(0, buffer.pcount);
}

// 5 values at 3 seconds give 15; 40 at 3 would give 120 and 3 at 30 would give 90, so both are cut
// to 60.
TEST_F(ActiveBuffer, ConnectLimitIsTimeoutPerValueUpToAMinute)
{
	struct
	{
		int values, timeout, limit;
	} cases[] = {{5, 3, 15}, {40, 3, 60}, {1, 30, 30}, {3, 30, 60}};

	for (const auto &c : cases)
	{
		start(100, 3600, c.timeout);

		for (int i = 0; i < c.values; i++)
			store("a");

		buffer.lastsent -= 3600;
		send_buffer("127.0.0.1", 10051, &pre_persistent_vec);
		ASSERT_EQ(1u, uploads.size());
		EXPECT_EQ(c.limit, uploads[0].timeout) << c.values << " values, Timeout " << c.timeout;
		stop();
	}
}

TEST_F(ActiveBuffer, MessageMembersInOrder)
{
	tvk_uint64_t lastlogsize = 77;
	int mtime = 1600000000, timestamp = 1700000000, eventid = 4;
	unsigned short severity = 2;

	start(100);
	process_value("s", 1, "h", "k", "v\"1", ACTIVE_STATE_NORMAL, NULL, NULL, NULL, NULL, NULL, NULL, 0);
	process_value("s", 1, "h", "logrt[/x]", "line", ACTIVE_STATE_NORMAL, &lastlogsize, &mtime, &timestamp, "src",
			&severity, &eventid, ACTIVE_FLAG_LOGRT | ACTIVE_FLAG_PERSISTENT);
	// An mtime is passed here too, but the expected message has none, since the item carries the
	// log flag and not the logrt one.
	process_value("s", 1, "h", "log[/x]", NULL, ACTIVE_STATE_NORMAL, &lastlogsize, &mtime, NULL, NULL, NULL, NULL,
			ACTIVE_FLAG_LOG);
	process_value("s", 1, "h", "log[/x]", "no file", ACTIVE_STATE_NOTSUPPORTED, &lastlogsize, &mtime, NULL, NULL,
			NULL, NULL, ACTIVE_FLAG_LOG);
	buffer.lastsent -= 3600;
	send_buffer("s", 1, &pre_persistent_vec);

	ASSERT_EQ(1u, uploads.size());
	// Clock and ns differ from run to run, so each pair is replaced by T before the texts are
	// compared.
	std::string json = std::regex_replace(uploads[0].json, std::regex("\"clock\":\\d+,\"ns\":\\d+"), "T");
	EXPECT_EQ("{\"request\":\"agent data\",\"session\":\"0123456789abcdef0123456789abcdef\",\"data\":["
			  "{\"host\":\"h\",\"key\":\"k\",\"value\":\"v\\\"1\",\"id\":1,T},"
			  "{\"host\":\"h\",\"key\":\"logrt[/x]\",\"value\":\"line\",\"lastlogsize\":77,\"mtime\":1600000000,"
			  "\"timestamp\":1700000000,\"source\":\"src\",\"severity\":2,\"eventid\":4,\"id\":2,T},"
			  "{\"host\":\"h\",\"key\":\"log[/x]\",\"lastlogsize\":77,\"id\":3,T},"
			  "{\"host\":\"h\",\"key\":\"log[/x]\",\"value\":\"no file\",\"state\":1,\"id\":4,T}]}",
			json);
}

TEST_F(ActiveBuffer, FailureKeepsValuesAndPositionsUntilSuccess)
{
	TempDir dir;
	std::string file = dir.path + "/state";
	int i;

	start(100);
	// Ties the key to a state file that may be written only once the server has the values; until
	// then the record waits in the vector.
	i = tvk_find_or_create_prep_vec_element(&pre_persistent_vec, "log[/x]", file.c_str());
	pre_persistent_vec.values[i].processed_size = 5;
	store("log[/x]");
	store("a");
	buffer.lastsent -= 3600;

	EXPECT_EQ(FAIL, send_buffer("s", 1, &pre_persistent_vec));
	EXPECT_NE(0, buffer.first_error);
	EXPECT_EQ(2, buffer.count);
	EXPECT_FALSE(std::filesystem::exists(file));

	buffer.lastfail -= 1;
	upload_result = SUCCEED;
	EXPECT_EQ(SUCCEED, send_buffer("s", 1, &pre_persistent_vec));
	EXPECT_TRUE(std::filesystem::exists(file));
	EXPECT_EQ(0, pre_persistent_vec.values_num);
	// the same values went again, with their ids
	ASSERT_EQ(2u, uploads.size());
	// The text up to the first "clock" covers the session and the first value with its id.
	EXPECT_EQ(uploads[0].json.substr(0, uploads[0].json.find("\"clock\"")),
			uploads[1].json.substr(0, uploads[1].json.find("\"clock\"")));

	store("a");
	EXPECT_EQ(3u, buffer.data[0].id) << "ids go on across uploads";
}

// A peer on 127.0.0.1 that reads one frame and answers reply, in a child.
class ReplyPeer
{
  public:
	unsigned short port;

	// The socket listens before the fork, so a client can connect as soon as the constructor
	// returns, even if the child has not reached accept() yet. Port 0 lets the kernel choose a
	// free port, which getsockname() then reads back.
	explicit ReplyPeer(const std::string &reply)
	{
		struct sockaddr_in addr = {};
		socklen_t len = sizeof(addr);
		int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);

		addr.sin_family = AF_INET;
		addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

		if (0 != bind(l, (struct sockaddr *)&addr, sizeof(addr)) || 0 != listen(l, 1) ||
				0 != getsockname(l, (struct sockaddr *)&addr, &len))
		{
			abort();
		}

		port = ntohs(addr.sin_port);

		if (0 == (child = fork()))
		{
			// 13 bytes: four of tag, one of flags, four of length and four more that are not
			// looked at here.
			unsigned char header[13];
			std::string frame = "TVKD\x01" + le32(reply.size()) + le32(0) + reply;
			int c = accept(l, NULL, NULL);
			size_t got = 0;
			uint32_t size;

			while (got < sizeof(header))
				got += (size_t)read(c, header + got, sizeof(header) - got);

			// The length is little-endian: bytes 5 and 6 holding 0x2c and 0x01 give 300. The cast
			// keeps the top byte from being shifted into the sign bit of an int.
			size = header[5] | header[6] << 8 | header[7] << 16 | (uint32_t)header[8] << 24;

			// The body is read to its end because closing a TCP socket with unread data can reset
			// the connection and lose the reply.
			for (char b; 0 < size && 1 == read(c, &b, 1); size--)
				;

			if ((ssize_t)frame.size() != write(c, frame.data(), frame.size()))
				_exit(1);

			_exit(0);
		}

		close(l);
	}

	// The child ends after serving one connection, so every peer needs a client; without one this
	// wait would not return.
	~ReplyPeer()
	{
		waitpid(child, NULL, 0);
	}

  private:
	pid_t child;

	static std::string le32(size_t v)
	{
		std::string s(4, '\0');

		for (int i = 0; i < 4; i++)
			s[i] = (char)(v >> (8 * i) & 0xff);

		return s;
	}
};

TEST(ActiveUpload, ReasonOfABadReplyIsTheSocketError)
{
	struct
	{
		const char *reply;
		int result;
		const char *error; // start of the socket error text
	} cases[] = {
			{"{\"response\":\"success\",\"info\":\"processed: 1\"}", SUCCEED, NULL},
			{"{\"response\":\"failed\"}", FAIL, "response is \"failed\""},
			{"{\"info\":\"x\"}", FAIL, "cannot find tag \"response\""},
			{"not JSON", FAIL, "cannot parse as a valid JSON object"},
	};

	for (const auto &c : cases)
	{
		SCOPED_TRACE(c.reply);
		ReplyPeer peer(c.reply);
		struct tvk_json json;
		// Starts as a text the upload would not give, so the check for "" proves that the label
		// was set, on failures as well.
		const char *label = "unset";

		tvk_json_init(&json, 4096);
		tvk_json_addstring(&json, "request", "agent data", TVK_JSON_TYPE_STRING);
		EXPECT_EQ(c.result, tvk_active_upload("127.0.0.1", peer.port, &json, 5, &label));
		EXPECT_STREQ("", label);

		if (NULL != c.error)
		{
			EXPECT_EQ(0, strncmp(c.error, tvk_socket_strerror(), strlen(c.error))) << tvk_socket_strerror();
		}

		tvk_json_free(&json);
	}
}

} // namespace
