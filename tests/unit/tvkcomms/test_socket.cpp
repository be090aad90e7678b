// The socket object over loopback against raw peers: connect, listen,
// accept with its first-byte decision, close, the low-level read and write
// under the alarm, and the raw and line readers.
#include "tvktest.h"
#include "comms.h"
#include "cfg.h"

#include <fcntl.h>

#include <atomic>
#include <thread>

#include "comms_peer.h"
#include "tls_child.h"

using namespace comms_test;

namespace
{

std::string port_text(unsigned short port)
{
	return std::to_string(port);
}

// a port nobody listens on: bound, never listened, closed
unsigned short closed_port(void)
{
	// The kernel picks a free port and the close releases it again, so a connect to it is refused.
	// This holds only as long as no other process takes the port in between.
	unsigned short port;
	int fd = raw_listen(&port);

	close(fd);

	return port;
}

// Finds out which port a socket got when it was bound to port 0.
unsigned short bound_port(int fd)
{
	struct sockaddr_in addr = {};
	socklen_t len = sizeof(addr);

	getsockname(fd, (struct sockaddr *)&addr, &len);

	return ntohs(addr.sin_port);
}

// On a listening socket this is the bound address; on an accepted one it is the local address the
// client connected to, which tells which listener took the connection.
std::string bound_ip(int fd)
{
	struct sockaddr_in addr = {};
	socklen_t len = sizeof(addr);
	char text[INET_ADDRSTRLEN];

	getsockname(fd, (struct sockaddr *)&addr, &len);
	inet_ntop(AF_INET, &addr.sin_addr, text, sizeof(text));

	return text;
}

TEST(SocketError, TextIsCutTo511)
{
	std::string longer(1000, 'e');

	tvk_set_socket_strerror("%s", longer.c_str());
	EXPECT_EQ(longer.substr(0, 511), tvk_socket_strerror());

	// an argument may be the text itself
	tvk_set_socket_strerror("abc");
	// The new text has to be formatted completely before it replaces the old one, since the old
	// one is being read as the argument.
	tvk_set_socket_strerror("from x: %s", tvk_socket_strerror());
	EXPECT_STREQ("from x: abc", tvk_socket_strerror());
}

TEST(SocketConnect, ConnectsAndClosesTwice)
{
	unsigned short port;
	int lfd = raw_listen(&port);
	tvk_socket_t s;

	// Succeeds before anyone accepts, because the kernel completes the handshake from the listen
	// queue. The peer field then keeps the name as it was given, not the address it resolved to.
	ASSERT_EQ(SUCCEED, tvk_tcp_connect(&s, NULL, "localhost", port, 0, TVK_CONN_UNENCRYPTED, NULL, NULL))
			<< tvk_socket_strerror();
	EXPECT_STREQ("localhost", s.peer);
	EXPECT_EQ((unsigned int)TVK_CONN_UNENCRYPTED, s.connection_type);
	EXPECT_EQ(nullptr, s.tls_ctx);
	EXPECT_EQ(0, s.timeout);
	EXPECT_FALSE(alarm_armed());
	EXPECT_NE(0, FD_CLOEXEC & fcntl(s.socket, F_GETFD));
	// blocking again after the bounded connect
	EXPECT_EQ(0, O_NONBLOCK & fcntl(s.socket, F_GETFL));

	int peer = raw_accept(lfd);

	ASSERT_NE(-1, peer);

	tvk_tcp_close(&s);
	EXPECT_EQ(-1, s.socket);
	EXPECT_EQ("", recv_all(peer));

	// a second close touches no descriptor
	int other = dup(peer);

	// dup takes the lowest free number, normally the one s.socket has just given up. If the object
	// still used its old descriptor number, this call would close the copy and the check after it
	// would fail.
	tvk_tcp_close(&s);
	EXPECT_NE(-1, fcntl(other, F_GETFD));

	close(other);
	close(peer);
	close(lfd);
}

TEST(SocketConnect, FromSourceAddress)
{
	unsigned short port;
	int lfd = raw_listen(&port, "0.0.0.0");
	tvk_socket_t s;

	ASSERT_EQ(SUCCEED, tvk_tcp_connect(&s, "127.0.0.2", "127.0.0.1", port, 0, TVK_CONN_UNENCRYPTED, NULL, NULL))
			<< tvk_socket_strerror();

	struct sockaddr_in addr = {};
	socklen_t len = sizeof(addr);
	// A plain accept that also reports the client's address, which raw_accept doesn't. It can't
	// block, as the connection is already established.
	int peer = accept(lfd, (struct sockaddr *)&addr, &len);
	char text[INET_ADDRSTRLEN];

	inet_ntop(AF_INET, &addr.sin_addr, text, sizeof(text));
	EXPECT_STREQ("127.0.0.2", text);

	close(peer);
	tvk_tcp_close(&s);
	close(lfd);
}

TEST(SocketConnect, Failures)
{
	alarm_handler alarm;
	const unsigned short port = closed_port();
	const std::string p = port_text(port);
	const struct
	{
		const char *source_ip;
		const char *ip;
		unsigned int tls_connect;
		const char *tls_arg1;
		std::string error;
	} cases[] = {
			{NULL, "127.0.0.1", TVK_CONN_UNENCRYPTED, NULL,
					"cannot connect to [[127.0.0.1]:" + p + "]: [111] Connection refused"},
			{NULL, "::1", TVK_CONN_UNENCRYPTED, NULL,
					"getaddrinfo() failed for '::1': [-9] Address family for hostname not supported"},
			{"999.0.0.1", "127.0.0.1", TVK_CONN_UNENCRYPTED, NULL, "bind() failed: [22] Invalid argument"},
			{"192.0.2.1", "127.0.0.1", TVK_CONN_UNENCRYPTED, NULL,
					"bind() failed: [99] Cannot assign requested address"},
			{NULL, "127.0.0.1", TVK_CONN_PSK, NULL, "cannot connect with PSK: PSK not available"},
			{NULL, "127.0.0.1", TVK_CONN_PSK, "", "cannot connect with PSK: PSK not available"},
	};

	for (const auto &t : cases)
	{
		SCOPED_TRACE(t.error);

		tvk_socket_t s;
		// The count includes the descriptor that opendir itself uses and the two dot entries. They
		// are there both times, so only a leaked descriptor changes the result.
		int fds = open_fd_count();

		// A time-out of 3 is passed so that there is a timer to leave behind; each way out has to
		// leave it disarmed.
		EXPECT_EQ(FAIL, tvk_tcp_connect(&s, t.source_ip, t.ip, port, 3, t.tls_connect, t.tls_arg1, NULL));
		EXPECT_EQ(t.error, tvk_socket_strerror());
		// nothing stays open, and no alarm is left to fire later
		EXPECT_EQ(fds, open_fd_count());
		EXPECT_FALSE(alarm_armed());
	}
}

TEST(SocketConnect, UnknownConnectionTypeIsRefused)
{
	tvk_socket_t s;
	int fds = open_fd_count();

	// 3 is not a single connection type but a mix of bits. The refusal is recognised by a message
	// on standard error, so that has to be captured before the call.
	testing::internal::CaptureStderr();
	EXPECT_EQ(FAIL, tvk_tcp_connect(&s, NULL, "127.0.0.1", closed_port(), 0, 3, NULL, NULL));
	EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find("Something impossible"));
	EXPECT_EQ(fds, open_fd_count());
}

// A listener whose queue is full drops new handshakes, so the connect can
// only end by its time-out.
TEST(SocketConnect, TimesOut)
{
	alarm_handler alarm;
	unsigned short port;
	// Backlog 0 keeps the queue as short as the kernel allows, and four fillers are more than it
	// holds.
	int lfd = raw_listen(&port, "127.0.0.1", 0), fillers[4];

	for (int &f : fillers)
	{
		// Non-blocking, since some of these connects never complete and would otherwise hang the
		// test. Their results are ignored: it only matters that the queue is full.
		f = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);

		struct sockaddr_in addr = {};

		addr.sin_family = AF_INET;
		addr.sin_port = htons(port);
		inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
		connect(f, (struct sockaddr *)&addr, sizeof(addr));
	}

	// Lets the fillers' handshakes settle, so that the connect under test can't still slip into
	// the queue.
	usleep(100000);

	tvk_socket_t s;
	double start = now();

	EXPECT_EQ(FAIL, tvk_tcp_connect(&s, NULL, "127.0.0.1", port, 1, TVK_CONN_UNENCRYPTED, NULL, NULL));
	// The time-out is reported as the interrupted call, error 4, and not with a text of its own as
	// in reads and writes.
	EXPECT_EQ("cannot connect to [[127.0.0.1]:" + port_text(port) + "]: [4] Interrupted system call",
			tvk_socket_strerror());
	EXPECT_GT(now() - start, 0.8);
	EXPECT_LT(now() - start, 2.5);

	for (int f : fillers)
		close(f);

	close(lfd);
}

TEST(SocketListen, AllAddresses)
{
	tvk_socket_t s;

	// Port 0 lets the kernel choose, and no address list means one socket on 0.0.0.0.
	ASSERT_EQ(SUCCEED, tvk_tcp_listen(&s, NULL, 0)) << tvk_socket_strerror();
	ASSERT_EQ(1, s.num_socks);
	EXPECT_EQ("0.0.0.0", bound_ip(s.sockets[0]));
	EXPECT_NE(0, FD_CLOEXEC & fcntl(s.sockets[0], F_GETFD));

	// the same port again cannot be bound, and the address prints as a dash
	unsigned short port = bound_port(s.sockets[0]);
	tvk_socket_t again;

	EXPECT_EQ(FAIL, tvk_tcp_listen(&again, NULL, port));
	EXPECT_EQ(
			"bind() for [[-]:" + port_text(port) + "] failed: [98] Address already in use", tvk_socket_strerror());
	// A failed listen leaves no sockets in the object, so a caller has nothing to close after it.
	EXPECT_EQ(0, again.num_socks);

	close(s.sockets[0]);
}

TEST(SocketListen, SeveralAddressesAcceptOnEach)
{
	alarm_handler alarm;
	unsigned short port;
	// The same port is needed on all three addresses, and port 0 would give each socket a
	// different one. The probe finds a free port and is closed so that the listen below can bind
	// it.
	int probe = raw_listen(&port);

	close(probe);

	tvk_socket_t s;

	ASSERT_EQ(SUCCEED, tvk_tcp_listen(&s, "127.0.0.1,127.0.0.2,127.0.0.3", port)) << tvk_socket_strerror();
	ASSERT_EQ(3, s.num_socks);
	EXPECT_EQ("127.0.0.1", bound_ip(s.sockets[0]));
	EXPECT_EQ("127.0.0.2", bound_ip(s.sockets[1]));
	EXPECT_EQ("127.0.0.3", bound_ip(s.sockets[2]));

	// Starts with the last address and never uses the first, so an accept that looked only at the
	// first listening socket would not pass.
	for (const char *ip : {"127.0.0.3", "127.0.0.2"})
	{
		int fd = raw_connect(ip, port);

		ASSERT_NE(-1, fd);
		// Accept waits for the first byte to decide about the connection, so a silent client would
		// only run into the time limit.
		send_all(fd, "x");
		EXPECT_EQ(SUCCEED, tvk_tcp_accept(&s, TVK_CONN_UNENCRYPTED)) << tvk_socket_strerror();
		EXPECT_EQ(ip, bound_ip(s.socket));
		tvk_tcp_unaccept(&s);
		close(fd);
	}

	for (int i = 0; i < s.num_socks; i++)
		close(s.sockets[i]);
}

TEST(SocketListen, Refusals)
{
	unsigned short port;
	int probe = raw_listen(&port);

	close(probe);

	std::string many, p = port_text(port);

	for (int i = 1; i <= 257; i++)
		many += (1 == i ? "" : ",") + std::string("127.0.") + std::to_string(i / 256) + "." +
				std::to_string(i % 256);

	// In all but the first case at least one good address comes before the bad one, so sockets are
	// already open when the call fails. They have to be closed again, which the descriptor count
	// shows.
	const struct
	{
		std::string list;
		std::string error;
	} cases[] = {
			{"localhost", "incorrect IPv4 address [localhost]"},
			{"127.0.0.1,127.0.0.256", "incorrect IPv4 address [127.0.0.256]"},
			{"127.0.0.1,", "incorrect IPv4 address []"},
			{"127.0.0.1,192.0.2.1",
					"bind() for [[192.0.2.1]:" + p + "] failed: [99] Cannot assign requested address"},
			{many, "not enough space for socket [[127.0.1.1]:" + p + "]"},
	};

	for (const auto &t : cases)
	{
		SCOPED_TRACE(t.error);

		tvk_socket_t s;
		int fds = open_fd_count();

		EXPECT_EQ(FAIL, tvk_tcp_listen(&s, t.list.c_str(), port));
		EXPECT_EQ(t.error, tvk_socket_strerror());
		EXPECT_EQ(0, s.num_socks);
		EXPECT_EQ(fds, open_fd_count());
	}
}

// A listening object on a port the kernel picks, with SIGALRM handled. The tests make raw
// connections to port and let s accept them.
class SocketAccept : public ::testing::Test
{
  protected:
	alarm_handler alarm;
	tvk_socket_t s;
	unsigned short port = 0;
	// CONFIG_TIMEOUT is global to the process, so its value is kept here and put back at the end
	// for the tests that follow.
	int saved_timeout = CONFIG_TIMEOUT;

	void SetUp() override
	{
		ASSERT_EQ(SUCCEED, tvk_tcp_listen(&s, "127.0.0.1", 0)) << tvk_socket_strerror();
		port = bound_port(s.sockets[0]);
		CONFIG_TIMEOUT = 3;
	}

	void TearDown() override
	{
		// Closes a connection that a test left accepted. Several tests have already called this
		// themselves, so it has to do nothing when there is none.
		tvk_tcp_unaccept(&s);
		close(s.sockets[0]);
		CONFIG_TIMEOUT = saved_timeout;
	}
};

TEST_F(SocketAccept, FirstByteDecides)
{
	// The first byte alone separates TLS from plain text: 0x16 is the TLS record type of a
	// handshake. A stream that ends without any byte counts as plain, so it is accepted where
	// plain is allowed and refused where only TLS is.
	const struct
	{
		const char *name;
		std::string first; // empty: the peer closes without sending
		unsigned int tls_accept;
		int ret;
		std::string error;
	} cases[] = {
			{"plain accepted", "T", TVK_CONN_UNENCRYPTED, SUCCEED, ""},
			{"plain among several", "T", TVK_CONN_UNENCRYPTED | TVK_CONN_CERT, SUCCEED, ""},
			{"closed without sending", "", TVK_CONN_UNENCRYPTED, SUCCEED, ""},
			{"closed without sending, only TLS", "", TVK_CONN_CERT, TVK_TCP_ACCEPT_REFUSED,
					"from 127.0.0.1: unencrypted connections are not allowed"},
			{"plain, only certificates", "T", TVK_CONN_CERT, TVK_TCP_ACCEPT_REFUSED,
					"from 127.0.0.1: unencrypted connections are not allowed"},
			{"plain, only PSK", "T", TVK_CONN_PSK, TVK_TCP_ACCEPT_REFUSED,
					"from 127.0.0.1: unencrypted connections are not allowed"},
			{"TLS, only plain", "\x16", TVK_CONN_UNENCRYPTED, TVK_TCP_ACCEPT_REFUSED,
					"from 127.0.0.1: TLS connections are not allowed"},
	};

	for (const auto &t : cases)
	{
		SCOPED_TRACE(t.name);

		int fd = raw_connect("127.0.0.1", port);

		ASSERT_NE(-1, fd);

		// Only the sending side is shut down, so the peer can still watch at the end of the loop
		// how the connection is closed.
		if (t.first.empty())
			shutdown(fd, SHUT_WR);
		else
			send_all(fd, t.first);

		EXPECT_EQ(t.ret, tvk_tcp_accept(&s, t.tls_accept));
		EXPECT_FALSE(alarm_armed());

		if (SUCCEED == t.ret)
		{
			EXPECT_EQ(1, s.accepted);
			EXPECT_EQ(-1, s.socket_orig);
			EXPECT_EQ((unsigned int)TVK_CONN_UNENCRYPTED, s.connection_type);
			EXPECT_STREQ("127.0.0.1", s.peer);
			// peer_info holds the address in network byte order, hence the htonl.
			EXPECT_EQ(htonl(INADDR_LOOPBACK), s.peer_info.sin_addr.s_addr);
			EXPECT_NE(0, FD_CLOEXEC & fcntl(s.socket, F_GETFD));

			// the peeked byte is still there for the receiver
			if (!t.first.empty())
			{
				char c = 0;

				// Accept may only peek at the byte. Had it consumed it, the receiver would miss
				// the first character of the message.
				EXPECT_EQ(1, tvk_tcp_read(&s, &c, 1));
				EXPECT_EQ(t.first[0], c);
			}

			tvk_tcp_unaccept(&s);
			EXPECT_EQ(0, s.accepted);
			// the listening object holds no connection of its own
			EXPECT_EQ(-1, s.socket);
			EXPECT_EQ(-1, s.socket_orig);
		}
		else
		{
			EXPECT_EQ(t.error, tvk_socket_strerror());
			EXPECT_EQ(0, s.accepted);
		}

		// the connection is closed either way
		EXPECT_EQ("", recv_all(fd));
		close(fd);
	}
}

// Whatever the handshake says, a failed one is the peer's refusal.
TEST_F(SocketAccept, FailedHandshakeIsRefusal)
{
	int fd = raw_connect("127.0.0.1", port);

	// A record header announcing 5 bytes, followed by a body that is no handshake message. The
	// length 10 is explicit because the fourth byte is a NUL, which would end a C string.
	send_all(fd, std::string("\x16\x03\x01\x00\x05hello", 10));
	shutdown(fd, SHUT_WR);

	EXPECT_EQ(TVK_TCP_ACCEPT_REFUSED, tvk_tcp_accept(&s, TVK_CONN_CERT | TVK_CONN_PSK));
	EXPECT_EQ(0, strncmp("from 127.0.0.1: ", tvk_socket_strerror(), 16)) << tvk_socket_strerror();
	EXPECT_EQ(0, s.accepted);
	// A failed handshake must also release the TLS state it had set up, or the object would go on
	// looking like a TLS connection.
	EXPECT_EQ(nullptr, s.tls_ctx);
	close(fd);
}

TEST_F(SocketAccept, SilentPeerTimesOut)
{
	// This setting limits how long accept waits for the first byte. One second keeps the test
	// short; TearDown restores the saved value.
	CONFIG_TIMEOUT = 1;

	int fd = raw_connect("127.0.0.1", port);
	double start = now();

	EXPECT_EQ(TVK_TCP_ACCEPT_REFUSED, tvk_tcp_accept(&s, TVK_CONN_UNENCRYPTED));
	EXPECT_STREQ("from 127.0.0.1: reading first byte from connection failed: [4] Interrupted system call",
			tvk_socket_strerror());
	EXPECT_LT(now() - start, 2.5);
	EXPECT_FALSE(alarm_armed());
	close(fd);
}

// A signal that ends the wait is a failure of the call itself, not of a peer.
TEST_F(SocketAccept, InterruptedWaitIsSystemError)
{
	// No client connects, so accept sits in select until this alarm interrupts it. The result is
	// FAIL and not TVK_TCP_ACCEPT_REFUSED, which lets a caller tell its own trouble from a bad
	// peer.
	tvk_alarm_on(1);

	EXPECT_EQ(FAIL, tvk_tcp_accept(&s, TVK_CONN_UNENCRYPTED));
	// errno has to survive whatever accept does before it returns, as the caller may look at it to
	// recognise an interruption.
	EXPECT_EQ(EINTR, errno);
	EXPECT_STREQ("select() failed: [4] Interrupted system call", tvk_socket_strerror());
}

TEST_F(SocketAccept, NextAcceptClosesThePrevious)
{
	// Both connections wait in the queue before the first accept and are taken in the order they
	// were made. Each sends a byte so that neither accept has to wait.
	int first = raw_connect("127.0.0.1", port), second = raw_connect("127.0.0.1", port);

	send_all(first, "a");
	send_all(second, "b");

	ASSERT_EQ(SUCCEED, tvk_tcp_accept(&s, TVK_CONN_UNENCRYPTED));
	// There is no unaccept in between: the object has room for one connection, so taking the next
	// has to close the previous one instead of losing its descriptor.
	ASSERT_EQ(SUCCEED, tvk_tcp_accept(&s, TVK_CONN_UNENCRYPTED));
	EXPECT_EQ("", recv_all(first));

	// the object answers on the second connection
	ASSERT_EQ(SUCCEED, tvk_tcp_send_ext(&s, "ok", 2, 0, 0, 0));
	// Closing here ends the stream, so recv_all returns at once with what was sent and does not
	// wait out its 5 seconds of silence.
	tvk_tcp_unaccept(&s);
	EXPECT_EQ("ok", recv_all(second));

	close(first);
	close(second);
}

// The accept and the exchanges keep their timer stopped while plain calls
// need none; TLS waits on it, so it must run once the handshake begins.
TEST(SocketAcceptTls, TimeLimitsHoldUnderTls)
{
	// TLS setup and the settings are global to the process, so all of this runs in a child. It
	// reports by printing, and the parent compares the text.
	tls_child_result r = tls_run_in_child([]() {
		char psk[] = "/tmp/tvk_socket_psk_XXXXXX";
		int fd = mkstemp(psk);
		const char key[] = "00112233445566778899aabbccddeeff\n";

		(void)!write(fd, key, sizeof(key) - 1);
		close(fd);

		tls_reset_settings();
		CONFIG_TLS_PSK_FILE = strdup(psk);
		CONFIG_TLS_PSK_IDENTITY = strdup("tarvik");
		program_type = PROGRAM_BIT_AGENTD;
		CONFIG_TIMEOUT = 1;
		// The TLS library writes with plain system calls that raise SIGPIPE on a closed
		// connection, which would end the child without a result.
		signal(SIGPIPE, SIG_IGN);

		alarm_handler handler;
		tvk_socket_t s;

		// no timer left running, so the accept's own starts deferred
		tvk_alarm_off();
		tvk_tls_init_child();
		// The key file has to exist until the TLS setup has run, and can go right after it.
		unlink(psk);

		if (SUCCEED != tvk_tcp_listen(&s, "127.0.0.1", 0))
		{
			printf("listen: %s\n", tvk_socket_strerror());
			return;
		}

		// a wait that nothing bounds must fail the test, not hang it
		std::atomic<bool> done(false);
		// Checks every 100 ms, up to 100 times, so a call that hangs ends the child after about 10
		// seconds with status 3. The flag is atomic because two threads use it.
		std::thread watchdog([&done]() {
			for (int i = 0; i < 100 && !done; i++)
				usleep(100000);

			if (!done)
			{
				printf("hangs\n");
				// _exit does not flush stdio, so without this the message would be lost.
				fflush(stdout);
				_exit(3);
			}
		});

		// a handshake that stops after its first byte
		int raw = raw_connect("127.0.0.1", bound_port(s.sockets[0]));
		double start = now();

		(void)!write(raw, "\x16", 1);
		printf("stalled handshake: %d %s\n", tvk_tcp_accept(&s, TVK_CONN_PSK), tvk_socket_strerror());
		// Rounded to whole seconds, so anything near the 1 second limit prints as 1 and the parent
		// can compare exact text.
		printf("elapsed: %.0f armed: %d\n", now() - start, (int)alarm_armed());
		close(raw);

		// a client that completes the handshake and then says nothing
		std::string cmd = "sleep 4 | exec openssl s_client -quiet -connect 127.0.0.1:" +
				std::to_string(bound_port(s.sockets[0])) +
				" -psk 00112233445566778899aabbccddeeff"
				" -psk_identity tarvik >/dev/null 2>&1";
		// The client runs a shell pipeline: sleep holds the standard input of openssl open for 4
		// seconds without sending anything. That outlasts the 1 second receive, so it must end by
		// its time limit and not by the client closing.
		pid_t cli = fork();

		if (0 == cli)
		{
			// Puts the shell in a process group of its own, so that the kill with -cli below
			// reaches sleep and openssl as well, not just the shell.
			setpgid(0, 0);
			execl("/bin/sh", "sh", "-c", cmd.c_str(), (char *)NULL);
			// Reached only if the exec fails. _exit keeps the forked copy from flushing the
			// parent's buffered output a second time.
			_exit(127);
		}

		int ret = tvk_tcp_accept(&s, TVK_CONN_PSK);

		printf("handshake: %d type %u\n", ret, s.connection_type);
		printf("armed: %d\n", (int)alarm_armed());

		start = now();
		printf("receive: %zd %s\n", tvk_tcp_recv_ext(&s, 1, 0), tvk_socket_strerror());
		printf("elapsed: %.0f armed: %d\n", now() - start, (int)alarm_armed());
		// Sending after the timed-out receive shows that the time-out neither broke the TLS
		// connection nor stays behind to fail the next call.
		printf("send: %d\n", tvk_tcp_send_ext(&s, "x", 1, 0, TVK_FRAME_FLAG_PROTOCOL, 1));

		tvk_tcp_unaccept(&s);
		close(s.sockets[0]);
		kill(-cli, SIGTERM);
		waitpid(cli, NULL, 0);
		tvk_tls_free();
		// Set before the join, so the watchdog leaves its loop within about 100 ms. Without the
		// join, destroying the running thread would end the process.
		done = true;
		watchdog.join();
	});

	ASSERT_EQ(0, r.status) << r.output;
	EXPECT_NE(std::string::npos,
			r.output.find("stalled handshake: " + std::to_string(TVK_TCP_ACCEPT_REFUSED) +
					" from 127.0.0.1: SSL_accept() timed out\nelapsed: 1 armed: 0\n"))
			<< r.output;
	// In this text 0 is SUCCEED and 2 is TVK_CONN_PSK. The lines are searched as one piece, so the
	// steps must also have come in this order.
	EXPECT_NE(std::string::npos,
			r.output.find("handshake: 0 type 2\narmed: 0\n"
						  "receive: -1 SSL_read() timed out\nelapsed: 1 armed: 0\nsend: 0\n"))
			<< r.output;
}

// The same setup as for the frame tests: the handler comes before the connection and so outlives
// it.
class SocketIo : public ::testing::Test
{
  protected:
	alarm_handler alarm;
	connection c;

	void SetUp() override
	{
		ASSERT_TRUE(c.open());
	}
};

// a peer gone before the write costs an error, not the process (SIGPIPE)
TEST_F(SocketIo, WriteToClosedPeerFails)
{
	const std::string data(1 << 20, 'x');

	close(c.peer);
	// Keeps the destructor from closing the number a second time, when it may already belong to
	// another descriptor.
	c.peer = -1;
	usleep(50000);

	int ret = SUCCEED;

	// The first write can still succeed, because the kernel may take the bytes before it learns
	// that the peer is gone. One of the following writes then has to fail.
	for (int i = 0; i < 20 && SUCCEED == ret; i++)
		ret = tvk_tcp_send_ext(&c.s, data.data(), data.size(), 0, 0, 3);

	EXPECT_EQ(FAIL, ret);
	// Only the 24 characters up to the system's own text are compared, since the kernel may report
	// a reset connection or a broken pipe.
	EXPECT_EQ(0, strncmp("TVK_TCP_WRITE() failed: ", tvk_socket_strerror(), 24)) << tvk_socket_strerror();
}

// the alarm of connect fired before the write: timed out, though the kernel
// would take the bytes
TEST(SocketIoTimeout, WriteAfterConnectAlarmFired)
{
	alarm_handler alarm;
	connection conn;

	ASSERT_TRUE(conn.open(1));
	// Longer than the 1 second of the connect. The alarm interrupts the sleep, so in practice it
	// ends when the alarm fires, with the timed-out flag set.
	usleep(1200000);

	EXPECT_EQ(-1, tvk_tcp_write(&conn.s, "x", 1));
	EXPECT_STREQ("TVK_TCP_WRITE() timed out", tvk_socket_strerror());
	// The failed write must not clear the flag: a read that follows is timed out just the same,
	// until a new time limit is started.
	EXPECT_EQ(-1, tvk_tcp_read(&conn.s, (char *)conn.s.buf_stat, 1));
	EXPECT_STREQ("TVK_TCP_READ() timed out", tvk_socket_strerror());
}

TEST_F(SocketIo, ReadReturnsEndOfStream)
{
	char buf[16];

	send_all(c.peer, "abc");
	shutdown(c.peer, SHUT_WR);

	// A read returns what has arrived and does not wait to fill the 16 bytes. The end of the
	// stream is the 0 of the next call, not an error.
	EXPECT_EQ(3, tvk_tcp_read(&c.s, buf, sizeof(buf)));
	EXPECT_EQ(0, tvk_tcp_read(&c.s, buf, sizeof(buf)));
}

TEST_F(SocketIo, RawReceive)
{
	// Includes an empty stream, the sizes around the embedded buffer's 2047 characters plus NUL,
	// and some that need the buffer to grow.
	const size_t sizes[] = {0, 5, 2047, 2048, 2049, 16384, 100000};

	for (size_t size : sizes)
	{
		SCOPED_TRACE(size);

		connection conn;
		std::string data(size, '\0');

		for (size_t i = 0; i < size; i++)
			data[i] = (char)('a' + i % 26);

		ASSERT_TRUE(conn.open());

		std::thread peer([&]() {
			send_all(conn.peer, data);
			// Raw data announces no length, so the end of the stream is the only sign that it is
			// complete. Without it the receive would run into its time limit.
			shutdown(conn.peer, SHUT_WR);
		});

		EXPECT_EQ((ssize_t)size, tvk_tcp_recv_raw_ext(&conn.s, 5));
		peer.join();
		EXPECT_EQ(size, conn.s.read_bytes);
		EXPECT_TRUE(data == std::string(conn.s.buffer, conn.s.read_bytes));
		EXPECT_EQ('\0', conn.s.buffer[size]);
		EXPECT_FALSE(alarm_armed());
	}
}

TEST_F(SocketIo, RawReceiveLimit)
{
	// 16777215 is the longest text accepted, and one byte more is refused.
	for (size_t size : {16777215, 16777216})
	{
		SCOPED_TRACE(size);

		connection conn;

		ASSERT_TRUE(conn.open());

		std::thread peer([&]() {
			const std::string data(size, 'z');

			send_all(conn.peer, data);
			shutdown(conn.peer, SHUT_WR);
		});

		ssize_t ret = tvk_tcp_recv_raw_ext(&conn.s, 10);

		// The thread uses conn.peer, so it has to finish before conn is destroyed at the end of
		// the loop body.
		peer.join();

		if (16777215 == size)
		{
			EXPECT_EQ(16777215, ret);
			EXPECT_EQ('z', conn.s.buffer[16777214]);
			EXPECT_EQ('\0', conn.s.buffer[16777215]);
		}
		else
		{
			EXPECT_EQ(-1, ret);
			EXPECT_STREQ("Message from 127.0.0.1 is longer than 16777216 bytes allowed for plain text."
						 " Message ignored.",
					tvk_socket_strerror());
		}
	}
}

TEST_F(SocketIo, RawReceiveSilentPeerTimesOut)
{
	double start = now();

	// Silence is an error here, while a stream that ends without data is a valid empty result of
	// 0.
	EXPECT_EQ(-1, tvk_tcp_recv_raw_ext(&c.s, 1));
	EXPECT_STREQ("TVK_TCP_READ() timed out", tvk_socket_strerror());
	EXPECT_LT(now() - start, 2.5);
}

TEST_F(SocketIo, Lines)
{
	// Only the carriage return right before the line feed is dropped, so "x\r\r\n" keeps one. A
	// line longer than 65536 characters is cut and its rest skipped: of 70000 characters the last
	// 4464 vanish, and the next line returned is "next".
	const struct
	{
		const char *name;
		std::vector<std::string> pieces; // sent one by one, then the peer closes
		std::vector<std::string> lines;
	} cases[] = {
			{"carriage return and last line without line feed", {"a\r\nb"}, {"a", "b"}},
			{"empty lines", {"\n\r\n\n"}, {"", "", ""}},
			{"only one carriage return is dropped", {"x\r\r\n"}, {"x\r"}},
			{"line split over writes", {"SSH-2.0-", "Open", "SSH\r\nrest\n"}, {"SSH-2.0-OpenSSH", "rest"}},
			{"lines longer than the buffer", {std::string(3000, 'l') + "\n" + std::string(5000, 'm') + "\nend"},
					{std::string(3000, 'l'), std::string(5000, 'm'), "end"}},
			{"nothing", {}, {}},
			{"line cut at its limit", {std::string(70000, 'x') + "\nnext\n"}, {std::string(65536, 'x'), "next"}},
			{"line at its limit", {std::string(65536, 'y') + "\nz"}, {std::string(65536, 'y'), "z"}},
	};

	for (const auto &t : cases)
	{
		SCOPED_TRACE(t.name);

		connection conn;

		ASSERT_TRUE(conn.open());

		std::thread peer([&]() {
			for (const std::string &piece : t.pieces)
			{
				send_all(conn.peer, piece);
				// The pause makes the pieces arrive in separate reads, so a line really has to be
				// put together from several of them.
				usleep(20000);
			}
			shutdown(conn.peer, SHUT_WR);
		});

		std::vector<std::string> got;
		const char *line;

		// NULL marks the end of the stream. The limit of 10 is above the number of lines in the
		// table and stops a reader that would never report the end.
		while (NULL != (line = tvk_tcp_recv_line(&conn.s)) && got.size() < 10)
			got.emplace_back(line);

		peer.join();

		// Has to stop the test on a mismatch, because the loop below uses one index for both
		// lists.
		ASSERT_EQ(t.lines.size(), got.size());

		for (size_t i = 0; i < got.size(); i++)
			EXPECT_TRUE(t.lines[i] == got[i]) << i << ": " << got[i].size() << " bytes";

		// the end stays the end
		EXPECT_EQ(nullptr, tvk_tcp_recv_line(&conn.s));
	}
}

TEST(SocketNames, ConnectionTypes)
{
	EXPECT_STREQ("unencrypted", tvk_tcp_connection_type_name(TVK_CONN_UNENCRYPTED));
	EXPECT_STREQ("TLS with PSK", tvk_tcp_connection_type_name(TVK_CONN_PSK));
	EXPECT_STREQ("TLS with certificate", tvk_tcp_connection_type_name(TVK_CONN_CERT));
	EXPECT_STREQ("unknown", tvk_tcp_connection_type_name(3));
}

TEST(SocketNames, Lookups)
{
	char text[64];

	tvk_gethost_by_ip("127.0.0.1", text, sizeof(text));
	EXPECT_STREQ("localhost", text);
	// The buffer still holds "localhost" from the call before, so this shows that a failed lookup
	// empties it and does not leave old text.
	tvk_gethost_by_ip("not an address", text, sizeof(text));
	EXPECT_STREQ("", text);
	// A size of 4 leaves room for three characters and the terminating NUL; a longer name is cut,
	// not refused.
	tvk_gethost_by_ip("127.0.0.1", text, 4);
	EXPECT_STREQ("loc", text);

	// /etc/hosts may list localhost for both families
	tvk_getip_by_host("localhost", text, sizeof(text));
	EXPECT_TRUE(0 == strcmp("127.0.0.1", text) || 0 == strcmp("::1", text)) << text;
	tvk_getip_by_host("::1", text, sizeof(text));
	EXPECT_STREQ("::1", text);
}

} // namespace
