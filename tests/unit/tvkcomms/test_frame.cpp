// The framed protocol over loopback: frames made byte by byte in the test
// (and by a Python peer) against our receiver, our sender's bytes as the
// peer sees them, and the time limits of both.
#include "tvktest.h"
#include "comms.h"

#include <fstream>
#include <thread>
#include <vector>

#include "comms_peer.h"

using namespace comms_test;

namespace
{

// The length is passed in because the std::string constructor for C strings stops at the first
// NUL, and several wire strings contain NUL bytes: bytes("a\0b", 3) keeps all three.
std::string bytes(const char *s, size_t n)
{
	return std::string(s, n);
}

// Deterministic test data in which a block that is lost, repeated or moved shows up. i * 7 alone
// repeats after 256 bytes; the i / 251 term shifts each stretch, so p[0] is 0 while p[256] is
// (1792 + 1) % 256 = 1.
std::string pattern(size_t n)
{
	std::string p(n, '\0');

	for (size_t i = 0; i < n; i++)
		p[i] = (char)((i * 7 + i / 251) % 256);

	return p;
}

// VmSize of this process in KiB
long vm_size_kb(void)
{
	std::ifstream f("/proc/self/status");
	std::string line;

	while (std::getline(f, line))
	{
		// The line holds a label, padding, a number and a unit. Seven characters are the label,
		// and stol skips the blanks before the number and stops at the unit after it.
		if (0 == line.compare(0, 7, "VmSize:"))
			return std::stol(line.substr(7));
	}

	// No such line was found. The caller asserts that its first measurement is above 0, so this
	// value can't slip into the subtraction.
	return -1;
}

// Gives each test a SIGALRM handler and an open loopback connection. If SetUp fails its assertion,
// googletest does not run the test body, so the bodies may use c.peer without checking it.
class Frame : public ::testing::Test
{
  protected:
	// Declared before the connection so that it is destroyed after it: the socket is closed while
	// SIGALRM still has a handler, and only then does the old handling come back.
	alarm_handler alarm;
	connection c;

	void SetUp() override
	{
		ASSERT_TRUE(c.open());
	}
};

// One exchange: what the peer writes, whether it then ends its stream, and what the receiver must
// return. ret counts the whole frame on success, header included, and is 0 for a stream that ends
// before any byte.
struct recv_case
{
	const char *name;
	std::string wire;
	bool close; // the peer closes after sending
	unsigned char flags; // receive flags
	ssize_t ret;
	std::string result; // the payload on success, else the socket error text
};

TEST_F(Frame, ReceiveEdges)
{
	const std::string P = "127.0.0.1";
	// Magic and flags byte of a standard frame. The cases append the two length fields themselves,
	// so that they can announce something other than what follows.
	const std::string hdr1 = bytes("TVKD\x01", 5);
	// A standard header has 4 + 1 + 4 + 4 = 13 bytes, so the 8 characters of "key\ttext" return
	// 21. The large form has 8-byte lengths and a header of 21 bytes, so "abc" returns 24. The
	// limits are tested on both sides: 1073741824 is accepted as a length and fails only because
	// the data ends, 1073741825 is refused from the header.
	const recv_case cases[] = {
			{"empty payload", frame(""), false, 0, 13, ""},
			{"closed at once", "", true, 0, 0, ""},
			{"small payload", frame("key\ttext"), false, 0, 21, "key\ttext"},
			{"payload with NUL bytes", frame(bytes("a\0b", 3)), false, 0, 16, bytes("a\0b", 3)},
			{"magic prefix then close", "TV", true, 0, -1,
					"Message from " + P + " is missing header. Message ignored."},
			{"fourth magic byte differs", "TVKX", false, 0, -1,
					"Message from " + P + " is missing header. Message ignored."},
			{"first byte differs", "{", false, 0, -1,
					"Message from " + P + " is missing header. Message ignored."},
			{"magic only then close", "TVKD", true, 0, -1,
					"Message from " + P + " is missing protocol version. Message ignored."},
			{"lengths cut short", hdr1 + bytes("\x05\0\0", 3), true, 0, -1,
					"Message from " + P + " is missing data length. Message ignored."},
			{"flags 0x00", frame("abc", 0x00), false, 0, -1,
					"Message from " + P + " is using unsupported protocol version \"0\". Message ignored."},
			{"flags 0x02", frame("abc", 0x02), false, 0, -1,
					"Message from " + P + " is using unsupported protocol version \"2\". Message ignored."},
			{"flags 0x04", frame("abc", 0x04), false, 0, -1,
					"Message from " + P + " is using unsupported protocol version \"4\". Message ignored."},
			{"flags 0x05 without the large receive flag", bytes("TVKD\x05", 5) + le64(3) + le64(0) + "abc", false,
					0, -1, "Message from " + P + " is using unsupported protocol version \"5\". Message ignored."},
			{"flags 0x81", frame("abc", 0x81), false, 0, -1,
					"Message from " + P + " is using unsupported protocol version \"129\". Message ignored."},
			{"compressed", frame("abc", 0x03, 10), false, 0, -1, "cannot uncompress data: "},
			{"shorter than announced", hdr1 + le32(10) + le32(0) + "12345", true, 0, -1,
					"Message from " + P + " is shorter than expected 10 bytes. Message ignored."},
			{"second frame in the same read", frame("abc") + frame("def"), false, 0, -1,
					"Message from " + P + " is longer than expected 3 bytes. Message ignored."},
			{"trailing byte after an empty payload", frame("") + "x", false, 0, -1,
					"Message from " + P + " is longer than expected 0 bytes. Message ignored."},
			{"largest announced length", hdr1 + le32(1073741824) + le32(0) + "abc", true, 0, -1,
					"Message from " + P + " is shorter than expected 1073741824 bytes. Message ignored."},
			{"announced length over the limit", hdr1 + le32(1073741825) + le32(0), false, 0, -1,
					"Message size 1073741825 from " + P +
							" exceeds the maximum size 1073741824 bytes. Message ignored."},
			{"reserved over the limit", hdr1 + le32(3) + le32(1073741825) + "abc", false, 0, -1,
					"Uncompressed message size 1073741825 from " + P +
							" exceeds the maximum size 1073741824 bytes. Message ignored."},
			{"large form", bytes("TVKD\x05", 5) + le64(3) + le64(0) + "abc", false, TVK_FRAME_FLAG_LARGE, 24,
					"abc"},
			{"standard form under the large flag", frame("abc"), false, TVK_FRAME_FLAG_LARGE, 16, "abc"},
			{"large flag raises the limit", bytes("TVKD\x05", 5) + le64(1073741825) + le64(0) + "abc", true,
					TVK_FRAME_FLAG_LARGE, -1,
					"Message from " + P + " is shorter than expected 1073741825 bytes. Message ignored."},
			{"large form over its limit", bytes("TVKD\x05", 5) + le64(17179869185ULL) + le64(0), false,
					TVK_FRAME_FLAG_LARGE, -1,
					"Message size 17179869185 from " + P +
							" exceeds the maximum size 17179869184 bytes. Message ignored."},
			{"large form compressed", bytes("TVKD\x07", 5) + le64(3) + le64(9) + "abc", false,
					TVK_FRAME_FLAG_LARGE, -1, "cannot uncompress data: "},
			{"flags above the allowed ones", frame("abc", 0x09), false, TVK_FRAME_FLAG_LARGE, -1,
					"Message from " + P + " is using unsupported protocol version \"9\". Message ignored."},
	};

	for (const recv_case &t : cases)
	{
		SCOPED_TRACE(t.name);

		// Each case gets its own connection, because a refused frame can leave unread bytes that
		// would be taken for the start of the next one.
		connection conn;

		ASSERT_TRUE(conn.open());
		ASSERT_TRUE(send_all(conn.peer, t.wire));

		// Ends only the sending direction, so the receiver sees the end of the stream while the
		// descriptor stays open for the destructor. Without it the cut-short cases would wait for
		// the 5 second limit.
		if (t.close)
			shutdown(conn.peer, SHUT_WR);

		// Replaces the text of the previous case, so a refusal that sets no text of its own can't
		// pass on a leftover one.
		tvk_set_socket_strerror("stale text");

		double start = now();
		ssize_t ret = tvk_tcp_recv_ext(&conn.s, 5, t.flags);

		// every refusal is decided from the bytes, none waits for the time limit
		EXPECT_LT(now() - start, 2.5);
		EXPECT_EQ(t.ret, ret);
		// The receive has to stop its own timer on success and on refusal alike. One left armed
		// would later interrupt a call that has nothing to do with it.
		EXPECT_FALSE(alarm_armed());

		// Zero belongs to the success branch too: a peer that closes at once gives an empty buffer
		// and no error.
		if (0 <= ret)
		{
			EXPECT_EQ(t.result, std::string(conn.s.buffer, conn.s.read_bytes));
			// The terminator lies one past read_bytes and is not counted, so the buffer can also
			// be read as a C string.
			EXPECT_EQ('\0', conn.s.buffer[conn.s.read_bytes]);
		}
		else
			EXPECT_EQ(t.result, tvk_socket_strerror());
	}
}

// payload sizes around the embedded buffer and well beyond it, arriving in
// pieces of changing size
TEST_F(Frame, ReceiveSizes)
{
	// 2047 bytes plus the terminating NUL still stay in the embedded buffer; with 2048 the NUL no
	// longer fits and the type must change to a dynamic one.
	const struct
	{
		size_t size;
		tvk_buf_type_t type;
	} cases[] = {{1, TVK_BUF_TYPE_STAT}, {2047, TVK_BUF_TYPE_STAT}, {2048, TVK_BUF_TYPE_DYN},
			{16384, TVK_BUF_TYPE_DYN}, {100000, TVK_BUF_TYPE_DYN}, {1 << 20, TVK_BUF_TYPE_DYN}};

	for (const auto &t : cases)
	{
		SCOPED_TRACE(t.size);

		connection conn;
		const std::string payload = pattern(t.size), wire = frame(payload);

		ASSERT_TRUE(conn.open());

		int one = 1;

		// Without this option the kernel may hold back small writes and merge them, and the
		// receiver would rarely see a header in pieces.
		setsockopt(conn.peer, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));

		// The peer writes from its own thread, so that the pieces arrive while the receiver is
		// reading and a full socket buffer can't block the test.
		std::thread peer([&]() {
			// The pieces grow as 1, 4, 13, 40, 121 and so on, and wrap below 7920. The first three
			// already cut the 13-byte header at offsets 1 and 5, and the + 1 keeps a piece from
			// ever being 0, which would loop forever.
			for (size_t off = 0, piece = 1; off < wire.size(); off += piece, piece = piece * 3 % 7919 + 1)
			{
				piece = std::min(piece, wire.size() - off);
				send_all(conn.peer, wire.substr(off, piece));
			}
		});

		ssize_t ret = tvk_tcp_recv_ext(&conn.s, 10, 0);

		// Joined before the assertion below: ASSERT returns from the function on failure, and
		// destroying a thread that is still joinable ends the whole process.
		peer.join();

		ASSERT_EQ((ssize_t)(t.size + 13), ret) << tvk_socket_strerror();
		EXPECT_EQ(t.type, conn.s.buf_type);
		EXPECT_EQ(t.size, conn.s.read_bytes);
		// Compared inside EXPECT_TRUE, so a mismatch doesn't print up to 1 MiB of binary data.
		EXPECT_TRUE(payload == std::string(conn.s.buffer, conn.s.read_bytes));
		EXPECT_EQ('\0', conn.s.buffer[t.size]);
		EXPECT_EQ(TVK_FRAME_FLAG_PROTOCOL, conn.s.protocol);
	}
}

// the bytes after a long payload are seen too, when they come in the same read
TEST_F(Frame, ReceiveLongPayloadWithTrailingBytes)
{
	for (size_t size : {3000, 60000})
	{
		SCOPED_TRACE(size);

		connection conn;

		ASSERT_TRUE(conn.open());
		// Both frames are written before anything reads, so this relies on the kernel's socket
		// buffers taking all 60000 + 13 + 17 = 60030 bytes of the longer case.
		ASSERT_TRUE(send_all(conn.peer, frame(pattern(size)) + frame("next")));
		// Lets both frames queue up first. If the second came only after the payload had been
		// read, the receiver would have no reason to see it.
		usleep(100000);

		EXPECT_EQ(-1, tvk_tcp_recv_ext(&conn.s, 5, 0));
		EXPECT_EQ("Message from 127.0.0.1 is longer than expected " + std::to_string(size) +
						" bytes. Message ignored.",
				tvk_socket_strerror());
	}
}

// A 13-byte header may announce 1 GiB: the receiver's memory follows what
// actually arrives, not the announcement.
TEST_F(Frame, AnnouncedLengthIsNotAllocated)
{
	// VmSize counts reserved address space, not just touched pages, so a 1 GiB buffer would show
	// even if it were never written to. It is measured before the thread starts, so the thread's
	// stack is part of the growth.
	long before = vm_size_kb(), during = -1;

	std::thread peer([&]() {
		send_all(c.peer, bytes("TVKD\x01", 5) + le32(1073741824) + le32(0) + pattern(65536));
		// Gives the receiver time to take in the 64 KiB. It is then blocked waiting for the rest
		// of the announced gigabyte, which is the moment to measure.
		usleep(300000);
		during = vm_size_kb();
		// Ends the receive long before its 10 second limit, with the error for a short message
		// instead of a time-out.
		shutdown(c.peer, SHUT_WR);
	});

	ssize_t ret = tvk_tcp_recv_ext(&c.s, 10, 0);

	// The join also makes the value that the thread stored in during visible here.
	peer.join();

	EXPECT_EQ(-1, ret);
	EXPECT_STREQ("Message from 127.0.0.1 is shorter than expected 1073741824 bytes. Message ignored.",
			tvk_socket_strerror());
	ASSERT_LT(0, before);
	// a thread stack and some heap, far from the gigabyte
	EXPECT_LT(during - before, 256L * 1024);
}

TEST_F(Frame, SilentPeerTimesOut)
{
	// The elapsed time is bounded on both sides: over 0.8 shows that the receive really waited for
	// its 1 second, under 2.5 that it did not wait longer.
	double start = now();

	EXPECT_EQ(-1, tvk_tcp_recv_ext(&c.s, 1, 0));
	EXPECT_STREQ("TVK_TCP_READ() timed out", tvk_socket_strerror());
	EXPECT_GT(now() - start, 0.8);
	EXPECT_LT(now() - start, 2.5);
	EXPECT_FALSE(alarm_armed());
}

TEST_F(Frame, SilentPeerAfterHalfAHeaderTimesOut)
{
	// The magic is valid, so the receiver goes on to wait for the flags byte. The stream stays
	// open, which leaves the timer as the only way out; a closed stream gives the missing version
	// error instead.
	ASSERT_TRUE(send_all(c.peer, "TVKD"));

	double start = now();

	EXPECT_EQ(-1, tvk_tcp_recv_ext(&c.s, 1, 0));
	EXPECT_STREQ("TVK_TCP_READ() timed out", tvk_socket_strerror());
	EXPECT_LT(now() - start, 2.5);
}

// the time-out given to connect bounds a later receive that has none of its own
TEST(FrameTimeout, ConnectTimeoutStaysArmed)
{
	alarm_handler alarm;
	connection conn;

	// The handler above must be installed first. The timer of this connect keeps running
	// afterwards, and the default action of SIGALRM would end the process.
	ASSERT_TRUE(conn.open(1));
	EXPECT_TRUE(alarm_armed());

	double start = now();

	EXPECT_EQ(-1, tvk_tcp_recv_ext(&conn.s, 0, 0));
	EXPECT_STREQ("TVK_TCP_READ() timed out", tvk_socket_strerror());
	EXPECT_LT(now() - start, 2.5);

	// Closing cancels the timer that connect left behind. The destructor of conn closes the same
	// object once more, which a closed object has to tolerate.
	tvk_tcp_close(&conn.s);
	EXPECT_FALSE(alarm_armed());
}

// a receive given its own time-out replaces the connect's, which would end it sooner
TEST(FrameTimeout, OwnTimeoutReplacesTheConnectOne)
{
	alarm_handler alarm;
	connection conn;

	ASSERT_TRUE(conn.open(1));

	double start = now();

	EXPECT_EQ(-1, tvk_tcp_recv_ext(&conn.s, 2, 0));
	EXPECT_STREQ("TVK_TCP_READ() timed out", tvk_socket_strerror());
	// Had the 1 second timer of connect survived, the receive would end near 1.0 and fail here.
	EXPECT_GT(now() - start, 1.8);
	EXPECT_LT(now() - start, 3.0);
	// and is cancelled at its end
	EXPECT_FALSE(alarm_armed());
}

// The alarm fires while its signal cannot interrupt the read, as when it
// fires just before the read begins: the read still ends on time.
TEST(FrameTimeout, ReadEndsOnTimeWithoutAnInterruption)
{
	alarm_handler alarm;
	connection conn;
	sigset_t block, old;

	ASSERT_TRUE(conn.open());

	sigemptyset(&block);
	sigaddset(&block, SIGALRM);
	// A blocked SIGALRM stays pending, so neither the handler runs nor the read is interrupted.
	// The receiver has to notice by itself that its second is over.
	sigprocmask(SIG_BLOCK, &block, &old);

	double start = now();
	ssize_t ret = tvk_tcp_recv_ext(&conn.s, 1, 0);
	double elapsed = now() - start;

	// Unblocking may deliver the pending signal right here, so it has to happen while the handler
	// is still installed.
	sigprocmask(SIG_SETMASK, &old, NULL);

	EXPECT_EQ(-1, ret);
	EXPECT_STREQ("TVK_TCP_READ() timed out", tvk_socket_strerror());
	EXPECT_GT(elapsed, 0.8);
	EXPECT_LT(elapsed, 2.5);
}

TEST_F(Frame, SendToPeerThatDoesNotReadTimesOut)
{
	// 16 MiB is meant to exceed what the socket buffers of both ends take in, so the write gets
	// stuck partway with a peer that never reads.
	const std::string big(16 * 1024 * 1024, 'x');
	double start = now();

	EXPECT_EQ(FAIL, tvk_tcp_send_ext(&c.s, big.data(), big.size(), 0, TVK_FRAME_FLAG_PROTOCOL, 1));
	EXPECT_STREQ("TVK_TCP_WRITE() timed out", tvk_socket_strerror());
	EXPECT_LT(now() - start, 2.5);
	EXPECT_FALSE(alarm_armed());
}

// Our sender over a packet socket pair, where every write arrives as one
// record: the bytes and how they are cut into writes.
class FrameSend : public ::testing::Test
{
  protected:
	tvk_socket_t s;
	int peer = -1;

	void SetUp() override
	{
		int fds[2];

		// SOCK_SEQPACKET keeps record boundaries: one write on fds[0] is one recv on the peer. A
		// TCP stream would not show how the sender cut its data.
		ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds));
		// The object is put together by hand, without a connect: a reset, a descriptor and a
		// connection type are what the sender gets to work with.
		tvk_socket_clean(&s);
		s.socket = fds[0];
		s.connection_type = TVK_CONN_UNENCRYPTED;
		peer = fds[1];
	}

	void TearDown() override
	{
		tvk_tcp_close(&s);
		close(peer);
	}

	// the records written so far
	std::vector<std::string> records(void)
	{
		std::vector<std::string> out;
		// Static to keep 1 MiB off the stack. A record longer than the buffer would be cut off by
		// recv, so the tests stay far below that size.
		static char buf[1 << 20];

		for (;;)
		{
			struct pollfd pfd = {peer, POLLIN, 0};
			ssize_t n;

			// The loop ends after 100 ms without a record, so each call costs at least that long.
			// Records are consumed, and a later call returns only what was written since.
			if (1 != poll(&pfd, 1, 100) || 0 >= (n = recv(peer, buf, sizeof(buf), 0)))
				return out;

			out.emplace_back(buf, (size_t)n);
		}
	}
};

TEST_F(FrameSend, SmallFrameIsOneWrite)
{
	const std::string payload = pattern(100);

	ASSERT_EQ(SUCCEED, tvk_tcp_send_ext(&s, payload.data(), payload.size(), 0, TVK_FRAME_FLAG_PROTOCOL, 0));

	std::vector<std::string> r = records();

	ASSERT_EQ(1u, r.size());
	EXPECT_TRUE(frame(payload) == r[0]);
}

TEST_F(FrameSend, LongFrameIsOneBlockThenTheRest)
{
	const std::string payload = pattern(20000);

	ASSERT_EQ(SUCCEED, tvk_tcp_send_ext(&s, payload.data(), payload.size(), 0, TVK_FRAME_FLAG_PROTOCOL, 0));

	std::vector<std::string> r = records();

	ASSERT_EQ(2u, r.size());
	// The header counts towards the first block: 13 + 16371 = 16384 bytes, which leaves 20000 -
	// 16371 = 3629 bytes of payload for the second write.
	EXPECT_EQ(16384u, r[0].size());
	EXPECT_EQ(3629u, r[1].size());
	EXPECT_TRUE(frame(payload) == r[0] + r[1]);
}

TEST_F(FrameSend, EmptyFrame)
{
	ASSERT_EQ(SUCCEED, tvk_tcp_send_ext(&s, "", 0, 0, TVK_FRAME_FLAG_PROTOCOL, 0));

	std::vector<std::string> r = records();

	ASSERT_EQ(1u, r.size());
	EXPECT_TRUE(frame("") == r[0]);
}

TEST_F(FrameSend, WithoutProtocolFlagOnlyTheBytes)
{
	ASSERT_EQ(SUCCEED, tvk_tcp_send_ext(&s, "EHLO x\r\n", 8, 0, 0, 0));

	std::vector<std::string> r = records();

	ASSERT_EQ(1u, r.size());
	EXPECT_EQ("EHLO x\r\n", r[0]);
}

// reserved above 32 bits takes the 21-byte header; the data counts as compressed already
TEST_F(FrameSend, LargeForm)
{
	// The switch comes at 4294967295 itself, although that value still fits 32 bits; 4294967294 is
	// the largest one the standard header carries. Flags byte 7 against 3 tells the two forms
	// apart.
	ASSERT_EQ(SUCCEED,
			tvk_tcp_send_ext(&s, "abc", 3, 4294967295ULL, TVK_FRAME_FLAG_PROTOCOL | TVK_FRAME_FLAG_COMPRESS, 0));

	std::vector<std::string> r = records();

	ASSERT_EQ(1u, r.size());
	EXPECT_TRUE(bytes("TVKD\x07", 5) + le64(3) + le64(4294967295ULL) + "abc" == r[0]);

	// one below stays in the standard form
	ASSERT_EQ(SUCCEED,
			tvk_tcp_send_ext(&s, "abc", 3, 4294967294ULL, TVK_FRAME_FLAG_PROTOCOL | TVK_FRAME_FLAG_COMPRESS, 0));
	r = records();
	ASSERT_EQ(1u, r.size());
	EXPECT_TRUE(bytes("TVKD\x03", 5) + le32(3) + le32(4294967294U) + "abc" == r[0]);
}

TEST_F(FrameSend, Refusals)
{
	// Only three bytes of data exist behind the huge lengths, so the sender has to refuse them
	// before it touches the data. The last case has reserved 0, so the data is not compressed yet
	// and the sender would have to do that itself.
	const struct
	{
		size_t len;
		size_t reserved;
		unsigned char flags;
		const char *error;
	} cases[] = {
			{17179869185ULL, 0, TVK_FRAME_FLAG_PROTOCOL,
					"cannot send data: message size 17179869185 exceeds the maximum size 17179869184 bytes."},
			{3, 17179869185ULL, TVK_FRAME_FLAG_PROTOCOL,
					"cannot send data: uncompressed message size 17179869185 exceeds the maximum size 17179869184"
					" bytes."},
			{3, 0, TVK_FRAME_FLAG_PROTOCOL | TVK_FRAME_FLAG_COMPRESS, "cannot compress data: "},
	};

	for (const auto &t : cases)
	{
		SCOPED_TRACE(t.error);
		EXPECT_EQ(FAIL, tvk_tcp_send_ext(&s, "abc", t.len, t.reserved, t.flags, 0));
		EXPECT_STREQ(t.error, tvk_socket_strerror());
		// A refusal must come before the first write; a lone header would leave the peer waiting
		// for data that never follows.
		EXPECT_TRUE(records().empty());
	}

	// the largest lengths pass the checks (nothing that big is written here)
	EXPECT_EQ(SUCCEED,
			tvk_tcp_send_ext(&s, "abc", 3, 17179869184ULL, TVK_FRAME_FLAG_PROTOCOL | TVK_FRAME_FLAG_COMPRESS, 0));
}

TEST(FrameByteOrder, LittleEndian)
{
	uint32_t v32 = tvk_htole_uint32(0x01020304U);
	tvk_uint64_t v64 = tvk_htole_uint64(0x0102030405060708ULL);

	// All bytes of the value differ, so any swapped pair shows. memcmp looks at the order in
	// memory, which makes the check valid on a host of either byte order.
	EXPECT_EQ(0, memcmp(&v32, "\x04\x03\x02\x01", 4));
	EXPECT_EQ(0, memcmp(&v64, "\x08\x07\x06\x05\x04\x03\x02\x01", 8));
	EXPECT_EQ(0x01020304U, tvk_letoh_uint32(v32));
	EXPECT_EQ(0x0102030405060708ULL, tvk_letoh_uint64(v64));
}

// A peer written in Python: it parses our frame with struct and answers with
// the payload reversed in a frame of its own making.
TEST(FramePython, RoundTrip)
{
	// The '<' in the struct format turns padding off, so '<4sBII' is exactly 13 bytes. rd loops
	// because recv may return less than asked. The port is printed with a flush: stdout is a pipe
	// here, and a buffered line would leave the test waiting for the port and the script waiting
	// for a connection.
	const char *script = "import socket, struct, sys\n"
						 "srv = socket.socket()\n"
						 "srv.bind(('127.0.0.1', 0))\n"
						 "srv.listen(4)\n"
						 "print(srv.getsockname()[1], flush=True)\n"
						 "for _ in range(int(sys.argv[1])):\n"
						 "    c, _ = srv.accept()\n"
						 "    def rd(n):\n"
						 "        b = b''\n"
						 "        while len(b) < n:\n"
						 "            x = c.recv(n - len(b))\n"
						 "            if not x:\n"
						 "                sys.exit('short frame')\n"
						 "            b += x\n"
						 "        return b\n"
						 "    magic, flags, ln, res = struct.unpack('<4sBII', rd(13))\n"
						 "    if magic != b'TVKD' or flags != 1 or res != 0:\n"
						 "        sys.exit('bad header')\n"
						 "    data = rd(ln)[::-1]\n"
						 "    c.sendall(b'TVKD' + struct.pack('<BII', 1, len(data), 0) + data)\n"
						 "    c.close()\n";
	// 2035 and 16371 make frames of exactly 2048 and 16384 bytes with the header, and 16372 goes
	// one byte past the second.
	const size_t sizes[] = {0, 10, 2035, 16371, 16372, 100000, 1 << 20};
	char path[] = "/tmp/tvk_frame_peer_XXXXXX";
	int fd = mkstemp(path);

	ASSERT_NE(-1, fd);
	ASSERT_EQ((ssize_t)strlen(script), write(fd, script, strlen(script)));
	close(fd);

	// The script serves exactly this many connections and then exits. The number has to match the
	// loop below, or pclose would wait for a script still sitting in accept.
	std::string cmd = "python3 " + std::string(path) + " " + std::to_string(ARRSIZE(sizes));
	FILE *py = popen(cmd.c_str(), "r");
	unsigned short port = 0;

	ASSERT_NE(nullptr, py);
	// Blocks until the script has printed its port, which it does after listen, so the first
	// connect can't come too early.
	ASSERT_EQ(1, fscanf(py, "%hu", &port));

	alarm_handler alarm;

	for (size_t size : sizes)
	{
		SCOPED_TRACE(size);

		tvk_socket_t s;
		std::string payload = pattern(size), reversed(payload.rbegin(), payload.rend());

		ASSERT_EQ(SUCCEED, tvk_tcp_connect(&s, NULL, "127.0.0.1", port, 0, TVK_CONN_UNENCRYPTED, NULL, NULL))
				<< tvk_socket_strerror();
		EXPECT_EQ(SUCCEED, tvk_tcp_send_ext(&s, payload.data(), size, 0, TVK_FRAME_FLAG_PROTOCOL, 5))
				<< tvk_socket_strerror();
		EXPECT_EQ((ssize_t)(size + 13), tvk_tcp_recv_ext(&s, 5, 0)) << tvk_socket_strerror();
		EXPECT_TRUE(reversed == std::string(s.buffer, s.read_bytes));
		tvk_tcp_close(&s);
	}

	// Every sys.exit with a message gives a non-zero status, so a header that the script rejects
	// is reported here as well.
	EXPECT_EQ(0, pclose(py));
	unlink(path);
}

} // namespace
