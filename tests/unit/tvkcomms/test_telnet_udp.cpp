// The UDP exchange and the telnet client against stand-in peers in Python
// (stand_in_peer.py): the exact negotiation bytes, the login prompt test,
// the login and command runner, line ends, and the waits that must end when
// the alarm fires.
#include "tvktest.h"
#include "comms.h"
#include "log.h"
#include "telnet.h"

#include <fcntl.h>

#include "comms_peer.h"

using namespace comms_test;

namespace
{

// A stand-in peer: a Python process that prints its port, plays one
// scenario and prints what it received in hexadecimal.
class py_peer
{
  public:
	explicit py_peer(const std::string &args)
	{
		int fd[2];

		if (0 != pipe2(fd, O_CLOEXEC))
			abort();

		fflush(stdout);

		if (0 == (pid = fork()))
		{
			dup2(fd[1], STDOUT_FILENO);
			execl("/bin/sh", "sh", "-c",
					("exec python3 " TVK_TEST_SRCDIR "/tests/unit/tvkcomms/stand_in_peer.py " + args).c_str(),
					(char *)NULL);
			_exit(127);
		}

		close(fd[1]);
		out = fdopen(fd[0], "r");

		char line[64];

		if (NULL != fgets(line, sizeof(line), out))
			port = (unsigned short)atoi(line);
	}

	~py_peer()
	{
		if (NULL != out)
			fclose(out);

		if (0 < pid)
		{
			kill(pid, SIGKILL);
			waitpid(pid, NULL, 0);
		}
	}

	// the bytes the client sent, once the peer ended
	std::string received(void)
	{
		std::string hex, bytes;
		char buf[4096];

		while (NULL != fgets(buf, sizeof(buf), out))
			hex += buf;

		for (size_t i = 0; i + 1 < hex.size() && '\n' != hex[i]; i += 2)
			bytes += (char)std::stoi(hex.substr(i, 2), nullptr, 16);

		return bytes;
	}

	unsigned short port = 0;

  private:
	pid_t pid = -1;
	FILE *out = NULL;
};

// our socket connected to the peer, non-blocking as the telnet check uses it
struct telnet_conn
{
	tvk_socket_t s;
	bool open = false;

	bool connect(unsigned short port, int timeout = 0)
	{
		if (SUCCEED != tvk_tcp_connect(&s, NULL, "127.0.0.1", port, timeout, TVK_CONN_UNENCRYPTED, NULL, NULL))
			return false;

		open = true;

		return 0 == fcntl(s.socket, F_SETFL, fcntl(s.socket, F_GETFL) | O_NONBLOCK);
	}

	~telnet_conn()
	{
		if (open)
			tvk_tcp_close(&s);
	}
};

std::string bytes(std::initializer_list<int> list)
{
	std::string b;

	for (int c : list)
		b += (char)c;

	return b;
}

TEST(Telnet, AnswersEveryOptionRequest)
{
	py_peer peer("negotiate");
	char buf[256];
	size_t left = sizeof(buf), offset = 0;

	ASSERT_NE(0, peer.port);

	{
		telnet_conn c;

		ASSERT_TRUE(c.connect(peer.port, 10)) << tvk_socket_strerror();

		while (-1 != telnet_read(c.s.socket, buf, &left, &offset) && ':' != telnet_lastchar(buf, offset))
			;

		// IAC IAC is one data byte; a command that is no option request is dropped
		EXPECT_EQ(std::string("a\xff"
							  "b login:  "),
				std::string(buf, offset));
		EXPECT_EQ(sizeof(buf) - offset, left);
	}

	EXPECT_EQ(bytes({0xff, 0xfb, 0x1f, 0xff, 0xfa, 0x1f, 0x05, 0x00, 0x00, 0x78, 0xff, 0xf0, // DO NAWS
					  0xff, 0xfe, 0x01, // WILL ECHO
					  0xff, 0xfb, 0x03, // DO SGA
					  0xff, 0xfd, 0x03, // WILL SGA
					  0xff, 0xfe, 0x01, // WONT ECHO
					  0xff, 0xfc, 0x01, // DONT ECHO
					  0xff, 0xfc, 0x18}), // DO TERMINAL-TYPE
			peer.received());
}

TEST(Telnet, DataBeyondTheBufferIsDropped)
{
	py_peer peer("negotiate");
	char buf[4];
	size_t left = sizeof(buf), offset = 0;
	telnet_conn c;

	ASSERT_TRUE(c.connect(peer.port, 10)) << tvk_socket_strerror();

	// the peer waits for us to close: reads end with "no more data" (0)
	for (int rc = -2; 0 != rc || 0 == offset;)
		ASSERT_NE(-1, rc = telnet_read(c.s.socket, buf, &left, &offset));

	EXPECT_EQ(std::string("a\xff"
						  "b "),
			std::string(buf, offset));
	EXPECT_EQ(0u, left);
}

TEST(Telnet, LoginPromptTest)
{
	{
		py_peer peer("negotiate");
		telnet_conn c;

		ASSERT_TRUE(c.connect(peer.port, 10)) << tvk_socket_strerror();
		EXPECT_EQ(SUCCEED, telnet_test_login(c.s.socket));
	}

	{
		// text ending in '>' is no login prompt, and the peer closes
		py_peer peer("close");
		telnet_conn c;

		ASSERT_TRUE(c.connect(peer.port, 10)) << tvk_socket_strerror();
		EXPECT_EQ(FAIL, telnet_test_login(c.s.socket));
	}
}

TEST(Telnet, StreamWithoutColonEndsWithTheAlarm)
{
	// the stream never pauses, so the alarm lands outside any wait; the
	// child is killed if the test never returns
	int rc = run_child(
			[]() {
		alarm_handler handler;
		py_peer peer("stream");
		telnet_conn c;
		double start;

		if (!c.connect(peer.port, 1))
			return 2;

		start = now();

		if (FAIL != telnet_test_login(c.s.socket))
			return 3;

		return now() - start < 5 ? 0 : 4;
			},
			15000);

	EXPECT_EQ(0, rc);
}

TEST(Telnet, WriteToAClosedPeerFailsWithoutSigpipe)
{
	int rc = run_child([]() {
		py_peer peer("close");
		telnet_conn c;
		char buf[64];
		size_t left = sizeof(buf), offset = 0;

		if (!c.connect(peer.port, 10))
			return 2;

		// the peer closed once its text was read to the end
		while (-1 != telnet_read(c.s.socket, buf, &left, &offset))
			;

		for (int i = 0; i < 100; i++)
		{
			if (-1 == telnet_socket_write(c.s.socket, "x", 1))
				return EPIPE == errno || ECONNRESET == errno ? 0 : 3;
		}

		return 4;
	});

	EXPECT_EQ(0, rc);
}

TEST(Telnet, LoginAndCommands)
{
	py_peer peer("session 5");
	AGENT_RESULT result = {};

	{
		telnet_conn c;

		ASSERT_TRUE(c.connect(peer.port, 10)) << tvk_socket_strerror();
		ASSERT_EQ(SUCCEED, telnet_login(c.s.socket, "user", "secret", &result));
		EXPECT_EQ('$', prompt_char);

		ASSERT_EQ(SUCCEED, telnet_execute(c.s.socket, "echo hi", &result, ""));
		EXPECT_STREQ("hi", result.str);

		// the second line is echoed after a continuation prompt
		ASSERT_EQ(SUCCEED, telnet_execute(c.s.socket, "a\r\nb", &result, ""));
		EXPECT_STREQ("out", result.str);
	}

	EXPECT_EQ("user\r\nsecret\r\necho hi\r\na\r\nb\r\n", peer.received());
	free(result.str);
}

TEST(Telnet, LoginFailures)
{
	const struct
	{
		const char *steps;
		const char *message;
	} cases[] = {
			{"0", "No login prompt."},
			{"1", "No password prompt."},
			{"2", "Login failed."},
	};

	for (const auto &t : cases)
	{
		py_peer peer(std::string("session ") + t.steps);
		AGENT_RESULT result = {};
		telnet_conn c;

		ASSERT_TRUE(c.connect(peer.port, 10)) << tvk_socket_strerror();
		EXPECT_EQ(FAIL, telnet_login(c.s.socket, "user", "secret", &result)) << t.steps;
		EXPECT_STREQ(t.message, result.msg) << t.steps;
		free(result.msg);
	}

	// the peer closes after the login: no prompt follows the command
	py_peer peer("session 3");
	AGENT_RESULT result = {};
	telnet_conn c;

	ASSERT_TRUE(c.connect(peer.port, 10)) << tvk_socket_strerror();
	ASSERT_EQ(SUCCEED, telnet_login(c.s.socket, "user", "secret", &result));
	EXPECT_EQ(FAIL, telnet_execute(c.s.socket, "echo hi", &result, ""));
	EXPECT_EQ(0, strncmp("Cannot find prompt after command execution: ", result.msg, 44)) << result.msg;
	free(result.msg);
}

TEST(Telnet, LineEnds)
{
	const struct
	{
		std::string in, out;
	} cases[] = {
			{"a\r\nb", "a\nb"},
			{"a\n\rb", "a\nb"},
			{std::string("a\r\0b", 4), "ab"},
			{"a\rb", "a\nb"},
			{"a\r", "a\n"},
			{"\r\n\r\n", "\n\n"},
			{"plain", "plain"},
	};

	for (const auto &t : cases)
	{
		std::string buf = t.in;
		size_t offset = buf.size();

		convert_telnet_to_unix_eol(&buf[0], &offset);
		EXPECT_EQ(t.out, buf.substr(0, offset)) << t.in;
	}

	char out[16];
	size_t out_offset;

	convert_unix_to_telnet_eol("a\nb\n", 4, out, &out_offset);
	EXPECT_EQ("a\r\nb\r\n", std::string(out, out_offset));
}

TEST(Telnet, TextHelpers)
{
	EXPECT_EQ(':', telnet_lastchar("login:   ", 9));
	EXPECT_EQ('>', telnet_lastchar("prompt> ", 8));
	EXPECT_EQ('\0', telnet_lastchar("   ", 3));
	EXPECT_EQ('\0', telnet_lastchar("", 0));
	// only the space is a blank
	EXPECT_EQ('\t', telnet_lastchar("login:\t", 7));

	char buf[] = "echo x\nx\n";
	size_t offset = strlen(buf);

	EXPECT_EQ(FAIL, telnet_rm_echo(buf, &offset, "echo y", 6));
	EXPECT_EQ(SUCCEED, telnet_rm_echo(buf, &offset, "echo x", 6));
	EXPECT_EQ("\nx\n", std::string(buf, offset));
	EXPECT_EQ(FAIL, telnet_rm_echo(buf, &offset, "\nx\nlonger", 9));

	const struct
	{
		const char *in, *out;
	} prompts[] = {
			{"out\nuser@host:~$ ", "out"},
			{"a\nb\n$ ", "a\nb"},
			{"$ ", ""},
			{"a $ b\n$ x", "a $ b"},
	};

	prompt_char = '$';

	for (const auto &t : prompts)
	{
		offset = strlen(t.in);
		telnet_rm_prompt(t.in, &offset);
		EXPECT_EQ(t.out, std::string(t.in, offset)) << t.in;
	}
}

TEST(Udp, DatagramsAroundTheEmbeddedBuffer)
{
	py_peer peer("udp");
	tvk_socket_t s;
	const struct
	{
		size_t len;
		tvk_buf_type_t type;
	} cases[] = {{0, TVK_BUF_TYPE_STAT}, {2047, TVK_BUF_TYPE_STAT}, {2048, TVK_BUF_TYPE_DYN},
			{65507, TVK_BUF_TYPE_DYN}, {10, TVK_BUF_TYPE_STAT}};

	ASSERT_NE(0, peer.port);
	ASSERT_EQ(SUCCEED, tvk_udp_connect(&s, NULL, "127.0.0.1", peer.port, 0)) << tvk_socket_strerror();

	for (const auto &t : cases)
	{
		std::string ask = std::to_string(t.len), expect;

		for (size_t i = 0; i < t.len; i++)
			expect += (char)(i % 251);

		ASSERT_EQ(SUCCEED, tvk_udp_send(&s, ask.c_str(), ask.size(), 5)) << tvk_socket_strerror();
		ASSERT_EQ(SUCCEED, tvk_udp_recv(&s, 5)) << tvk_socket_strerror();
		EXPECT_EQ(t.len, s.read_bytes);
		EXPECT_EQ(t.type, s.buf_type) << t.len;
		EXPECT_EQ(t.type == TVK_BUF_TYPE_STAT, s.buffer == s.buf_stat) << t.len;
		EXPECT_EQ('\0', s.buffer[s.read_bytes]);
		EXPECT_EQ(expect, std::string(s.buffer, s.read_bytes));
	}

	ASSERT_EQ(SUCCEED, tvk_udp_send(&s, "quit", 4, 0));
	tvk_udp_close(&s);
	EXPECT_EQ(-1, s.socket);
	EXPECT_EQ("0\n2047\n2048\n65507\n10\nquit\n", peer.received());
}

TEST(Udp, ReceiveEndsWithTheAlarm)
{
	alarm_handler handler;
	unsigned short port;
	int peer = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	struct sockaddr_in addr = {};
	socklen_t len = sizeof(addr);
	tvk_socket_t s;
	double start;

	// a peer that never answers
	addr.sin_family = AF_INET;
	addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	ASSERT_EQ(0, bind(peer, (struct sockaddr *)&addr, sizeof(addr)));
	getsockname(peer, (struct sockaddr *)&addr, &len);
	port = ntohs(addr.sin_port);

	ASSERT_EQ(SUCCEED, tvk_udp_connect(&s, NULL, "127.0.0.1", port, 0));
	ASSERT_EQ(SUCCEED, tvk_udp_send(&s, "x", 1, 0));

	start = now();
	EXPECT_EQ(FAIL, tvk_udp_recv(&s, 1));
	EXPECT_LT(now() - start, 5);
	EXPECT_EQ(std::string("recvfrom() failed: ") + strerror_from_system(EINTR), tvk_socket_strerror());
	EXPECT_FALSE(alarm_armed());

	tvk_udp_close(&s);
	close(peer);
}

TEST(Udp, Failures)
{
	tvk_socket_t s;

	EXPECT_EQ(FAIL, tvk_udp_connect(&s, "not an address", "127.0.0.1", 53, 0));
	EXPECT_EQ(std::string("bind() failed: ") + strerror_from_system(EINVAL), tvk_socket_strerror());

	// a port nobody listens on: the kernel reports the refusal to the next call
	unsigned short port;
	int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	struct sockaddr_in addr = {};
	socklen_t len = sizeof(addr);

	addr.sin_family = AF_INET;
	addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	bind(fd, (struct sockaddr *)&addr, sizeof(addr));
	getsockname(fd, (struct sockaddr *)&addr, &len);
	port = ntohs(addr.sin_port);
	close(fd);

	ASSERT_EQ(SUCCEED, tvk_udp_connect(&s, NULL, "127.0.0.1", port, 0));
	ASSERT_EQ(SUCCEED, tvk_udp_send(&s, "x", 1, 0));
	EXPECT_EQ(FAIL, tvk_udp_recv(&s, 5));
	EXPECT_EQ(std::string("recvfrom() failed: ") + strerror_from_system(ECONNREFUSED), tvk_socket_strerror());
	tvk_udp_close(&s);
}

} // namespace
