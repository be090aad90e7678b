// One UDP request and reply over a connected datagram socket.
#include "common.h"
#include "comms.h"
#include "log.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

// Sends and receives single datagrams on a connected socket, with an optional time limit per call.
// Both directions go through one retry loop that tries the transfer without blocking and waits for
// readiness only when the socket would block. A received datagram ends up NUL-terminated in the
// socket's own buffer, replacing the previous one, until the next receive or the close releases
// it.
int tvk_udp_connect(tvk_socket_t *s, const char *source_ip, const char *ip, unsigned short port, int timeout)
{
	return tvk_socket_create(s, SOCK_DGRAM, source_ip, ip, port, timeout, TVK_CONN_UNENCRYPTED, NULL, NULL);
}

// One transfer that never waits past the alarm: the count, or -1 with errno
// (EINTR once the alarm fired, as an interrupted blocking call gives).
template <class F> static ssize_t tvk_udp_io(int fd, short events, F io)
{
	for (;;)
	{
		ssize_t res;
		int rc;

		if (SUCCEED == tvk_alarm_timed_out())
		{
			errno = EINTR;
			return -1;
		}

		if (-1 != (res = io()))
			return res;

		// Another signal may have interrupted the call, so the loop goes round and lets the alarm
		// check decide whether to give up.
		if (EINTR == errno)
			continue;

		if (EAGAIN != errno && EWOULDBLOCK != errno)
			return -1;

		if (1 != (rc = tvk_socket_wait(fd, events)))
		{
			if (0 == rc)
				errno = EINTR;

			return -1;
		}
	}
}

int tvk_udp_send(tvk_socket_t *s, const char *data, size_t data_len, int timeout)
{
	int ret = SUCCEED;

	if (0 != timeout)
		tvk_socket_timeout_defer(s, timeout);

	if (-1 == tvk_udp_io(s->socket, POLLOUT, [&]() {
			return sendto(s->socket, data, data_len, MSG_DONTWAIT | MSG_NOSIGNAL, NULL, 0);
		}))
	{
		tvk_set_socket_strerror("sendto() failed: %s", strerror_from_system(errno));
		ret = FAIL;
	}

	if (0 != timeout)
		tvk_socket_timeout_cleanup(s);

	return ret;
}

int tvk_udp_recv(tvk_socket_t *s, int timeout)
{
	char buf[TVK_UDP_MAX_DATAGRAM + 1];
	ssize_t n;
	int ret = FAIL;

	// Dropping the old buffer first means a failed receive leaves read_bytes at 0 and no pointer
	// to freed memory.
	tvk_socket_free(s);
	s->buffer = s->buf_stat;
	s->buf_type = TVK_BUF_TYPE_STAT;
	s->read_bytes = 0;

	if (0 != timeout)
		tvk_socket_timeout_defer(s, timeout);

	if (-1 == (n = tvk_udp_io(s->socket, POLLIN, [&]() {
			return recvfrom(s->socket, buf, sizeof(buf) - 1, MSG_DONTWAIT, NULL, NULL);
		})))
	{
		tvk_set_socket_strerror("recvfrom() failed: %s", strerror_from_system(errno));
		goto out;
	}

	buf[n] = '\0';

	// Strictly less, to leave room for the NUL: a datagram of exactly sizeof(buf_stat) bytes goes
	// to the heap.
	if ((size_t)n < sizeof(s->buf_stat))
	{
		memcpy(s->buf_stat, buf, (size_t)n + 1);
	}
	else
	{
		s->buffer = (char *)tvk_malloc(NULL, (size_t)n + 1);
		s->buf_type = TVK_BUF_TYPE_DYN;
		memcpy(s->buffer, buf, (size_t)n + 1);
	}

	s->read_bytes = (size_t)n;
	ret = SUCCEED;
out:
	if (0 != timeout)
		tvk_socket_timeout_cleanup(s);

	return ret;
}

void tvk_udp_close(tvk_socket_t *s)
{
	tvk_socket_timeout_cleanup(s);
	tvk_socket_free(s);

	// The -1 left behind keeps a repeated close from closing a descriptor number since reused.
	if (-1 != s->socket)
	{
		close(s->socket);
		s->socket = -1;
	}
}
