// The frame receiver on arbitrary bytes from a peer that then closes, with
// and without the large receive flag, checked against what a frame of
// these bytes must give.

#include "common.h"
#include "comms.h"
#include "log.h"

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <sys/socket.h>
#include <unistd.h>

namespace
{

void check(bool condition)
{
	if (!condition)
		abort();
}

uint64_t le(const uint8_t *p, int n)
{
	uint64_t v = 0;

	for (int i = n - 1; 0 <= i; i--)
		v = v << 8 | p[i];

	return v;
}

// The payload length when data starts with an acceptable uncompressed frame
// that the receiver must take (with its header length in *hdr_out), else -1.
// Bytes after the frame are refused, except after a frame that fills the
// embedded buffer exactly: the read that completes it cannot see past it.
long long expected_payload(const uint8_t *data, size_t size, unsigned char flags, size_t *hdr_out)
{
	const uint64_t max = 0 != (flags & TVK_FRAME_FLAG_LARGE) ? TVK_TCP_MAX_LARGE_DATA_SIZE : TVK_TCP_MAX_DATA_SIZE;
	size_t hdr;
	uint64_t len, reserved;

	if (5 > size || 0 != memcmp(data, "TVKD", 4))
		return -1;

	if (0x01 == data[4])
		hdr = 13;
	else if (0x05 == data[4] && 0 != (flags & TVK_FRAME_FLAG_LARGE))
		hdr = 21;
	else
		return -1;

	if (size < hdr)
		return -1;

	len = le(data + 5, 13 == hdr ? 4 : 8);
	reserved = le(data + 5 + (hdr - 5) / 2, 13 == hdr ? 4 : 8);

	if (max < len || max < reserved || size - hdr < len)
		return -1;

	if (size - hdr > len && TVK_STAT_BUF_LEN != hdr + len)
		return -1;

	*hdr_out = hdr;

	return (long long)len;
}

void run(const uint8_t *data, size_t size, unsigned char flags)
{
	int fds[2];
	tvk_socket_t s;
	ssize_t ret;

	check(0 == socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds));

	// the whole input fits in the pair's buffers, so it is written before the receive
	int bufsize = 1 << 20;

	setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &bufsize, sizeof(bufsize));
	setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &bufsize, sizeof(bufsize));

	for (size_t off = 0; off < size;)
	{
		ssize_t n = write(fds[1], data + off, size - off);

		check(0 < n);
		off += (size_t)n;
	}

	shutdown(fds[1], SHUT_WR);

	tvk_socket_clean(&s);
	s.socket = fds[0];
	s.connection_type = TVK_CONN_UNENCRYPTED;
	strcpy(s.peer, "fuzz");

	ret = tvk_tcp_recv_ext(&s, 0, flags);

	size_t hdr = 0;
	long long expected = expected_payload(data, size, flags, &hdr);

	if (0 == size)
	{
		check(0 == ret && 0 == s.read_bytes && '\0' == s.buffer[0]);
	}
	else if (-1 == expected)
	{
		check(-1 == ret);
		check('\0' != *tvk_socket_strerror());
	}
	else
	{
		check((ssize_t)(hdr + (size_t)expected) == ret);
		check((size_t)expected == s.read_bytes);
		check(0 == memcmp(s.buffer, data + hdr, s.read_bytes));
		check('\0' == s.buffer[s.read_bytes]);
		check((s.read_bytes < TVK_STAT_BUF_LEN) == (TVK_BUF_TYPE_STAT == s.buf_type));
	}

	tvk_tcp_close(&s);
	close(fds[1]);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	// the refusals are expected: keep their warnings off standard error
	tvk_log_level = LOGLEVEL_ERROR;

	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (512 * 1024 < size)
		return 0;

	run(data, size, 0);
	run(data, size, TVK_FRAME_FLAG_LARGE);

	return 0;
}
