// The socket object: connect, listen, accept, close, the low-level read and
// write under the process alarm, the raw and line readers, and the socket
// error text.
#include "common.h"
#include "comms.h"
#include "cfg.h"
#include "log.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#define TVK_TLS_RECORD_TYPE_HANDSHAKE 0x16

static char tvk_socket_strerror_message[TVK_SOCKET_ERROR_LEN];

const char *tvk_socket_strerror(void)
{
	tvk_socket_strerror_message[TVK_SOCKET_ERROR_LEN - 1] = '\0';

	return tvk_socket_strerror_message;
}

void tvk_set_socket_strerror(const char *fmt, ...)
{
	// formatted aside first: an argument may be the current text itself
	char msg[TVK_SOCKET_ERROR_LEN];
	va_list args;

	va_start(args, fmt);
	tvk_vsnprintf(msg, sizeof(msg), fmt, args);
	va_end(args);

	memcpy(tvk_socket_strerror_message, msg, sizeof(msg));
}

void tvk_socket_clean(tvk_socket_t *s)
{
	memset(s, 0, sizeof(tvk_socket_t));

	s->buf_type = TVK_BUF_TYPE_STAT;
	// 0 is a real descriptor: a close after a failed connect must not hit it
	s->socket = -1;
	s->socket_orig = -1;
}

void tvk_socket_free(tvk_socket_t *s)
{
	if (TVK_BUF_TYPE_DYN == s->buf_type && NULL != s->buffer)
	{
		tvk_free(s->buffer);
		s->next_line = NULL;
	}
}

void tvk_socket_timeout_set(tvk_socket_t *s, int timeout)
{
	s->timeout = timeout;
	tvk_alarm_on((unsigned int)timeout);
}

// For a call that bounds each of its own waits with the time left: the timer
// starts only when the call has to hand over to TLS, which waits on it.
void tvk_socket_timeout_defer(tvk_socket_t *s, int timeout)
{
	s->timeout = timeout;
	tvk_alarm_on_deferred((unsigned int)timeout);
}

void tvk_socket_timeout_cleanup(tvk_socket_t *s)
{
	if (0 != s->timeout)
	{
		tvk_alarm_off();
		s->timeout = 0;
	}
}

// Waits until fd is ready for events, but never past the alarm's deadline:
// 1 ready (an error or hang-up counts, the call that follows reports it), 0
// the alarm fired or its time ran out, -1 poll failed (errno set).  Without
// an alarm it waits as the blocking call would.
int tvk_socket_wait(int fd, short events)
{
	for (;;)
	{
		struct pollfd pfd;
		struct timespec left;
		int limited, rc;

		if (SUCCEED == tvk_alarm_timed_out())
			return 0;

		// the deadline outlives a signal that was missed or could not come
		if (SUCCEED == (limited = tvk_alarm_time_left(&left)) && 0 == left.tv_sec && 0 == left.tv_nsec)
			return 0;

		pfd.fd = fd;
		pfd.events = events;
		pfd.revents = 0;

		if (0 < (rc = ppoll(&pfd, 1, SUCCEED == limited ? &left : NULL, NULL)))
			return 1;

		if (0 == rc)
			return 0;

		if (EINTR != errno)
			return -1;
	}
}

#define TVK_IO_TIMED_OUT -2

// One non-blocking transfer, tried first and then again each time the
// descriptor is ready, never waiting past the alarm: the count, -1 with
// errno, or TVK_IO_TIMED_OUT when the alarm fired (even if data moved).
template <class F> static ssize_t tvk_socket_io(int fd, short events, F io)
{
	for (;;)
	{
		ssize_t res;
		int rc;

		if (SUCCEED == tvk_alarm_timed_out())
			return TVK_IO_TIMED_OUT;

		res = io();

		if (SUCCEED == tvk_alarm_timed_out())
			return TVK_IO_TIMED_OUT;

		if (-1 != res)
			return res;

		if (EINTR == errno)
			continue;

		if (EAGAIN != errno && EWOULDBLOCK != errno)
			return -1;

		if (0 == (rc = tvk_socket_wait(fd, events)))
			return TVK_IO_TIMED_OUT;

		if (-1 == rc)
			return -1;
	}
}

ssize_t tvk_tcp_write(tvk_socket_t *s, const char *buf, size_t len)
{
	ssize_t res;

	if (NULL != s->tls_ctx)
	{
		char *error = NULL;

		tvk_alarm_start_deferred();

		if (-1 == (res = tvk_tls_write(s, buf, len, &error)))
			tvk_set_socket_strerror("%s", TVK_NULL2EMPTY_STR(error));

		tvk_free(error);

		return res;
	}

	// a peer that closed early must not end the process with SIGPIPE
	res = tvk_socket_io(
			s->socket, POLLOUT, [&]() { return send(s->socket, buf, len, MSG_NOSIGNAL | MSG_DONTWAIT); });

	if (TVK_IO_TIMED_OUT == res)
	{
		tvk_set_socket_strerror("TVK_TCP_WRITE() timed out");
		return -1;
	}

	if (-1 == res)
		tvk_set_socket_strerror("TVK_TCP_WRITE() failed: %s", strerror_from_system(errno));

	return res;
}

ssize_t tvk_tcp_read(tvk_socket_t *s, char *buf, size_t len)
{
	ssize_t res;

	if (NULL != s->tls_ctx)
	{
		char *error = NULL;

		tvk_alarm_start_deferred();

		if (-1 == (res = tvk_tls_read(s, buf, len, &error)))
			tvk_set_socket_strerror("%s", TVK_NULL2EMPTY_STR(error));

		tvk_free(error);

		return res;
	}

	res = tvk_socket_io(s->socket, POLLIN, [&]() { return recv(s->socket, buf, len, MSG_DONTWAIT); });

	if (TVK_IO_TIMED_OUT == res)
	{
		tvk_set_socket_strerror("TVK_TCP_READ() timed out");
		return -1;
	}

	if (-1 == res)
		tvk_set_socket_strerror("TVK_TCP_READ() failed: %s", strerror_from_system(errno));

	return res;
}

// connect() that gives up when the alarm does: 0, or -1 with errno (EINTR
// for the alarm, as an interrupted blocking connect would give)
static int tvk_connect_timed(int fd, const struct sockaddr *addr, socklen_t addrlen)
{
	int flags, rc, err = 0;
	socklen_t errlen = sizeof(err);

	if (-1 == (flags = fcntl(fd, F_GETFL)) || -1 == fcntl(fd, F_SETFL, flags | O_NONBLOCK))
		return -1;

	if (0 != connect(fd, addr, addrlen))
	{
		if (EINPROGRESS != errno && EINTR != errno)
			return -1;

		if (1 != (rc = tvk_socket_wait(fd, POLLOUT)))
		{
			if (0 == rc)
				errno = EINTR;
			return -1;
		}

		if (0 != getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &errlen))
			return -1;

		if (0 != err)
		{
			errno = err;
			return -1;
		}
	}

	return fcntl(fd, F_SETFL, flags);
}

int tvk_socket_create(tvk_socket_t *s, int type, const char *source_ip, const char *ip, unsigned short port,
		int timeout, unsigned int tls_connect, const char *tls_arg1, const char *tls_arg2)
{
	struct addrinfo hints, *ai = NULL;
	struct sockaddr_in addr;
	int rc, fd;

	if (SOCK_DGRAM == type && (TVK_CONN_PSK == tls_connect || TVK_CONN_CERT == tls_connect))
	{
		THIS_SHOULD_NEVER_HAPPEN;
		return FAIL;
	}

	if (TVK_CONN_PSK == tls_connect && (NULL == tls_arg1 || '\0' == *tls_arg1))
	{
		tvk_set_socket_strerror("cannot connect with PSK: PSK not available");
		return FAIL;
	}

	tvk_socket_clean(s);

	memset(&hints, 0, sizeof(hints));
	hints.ai_family = AF_INET;
	hints.ai_socktype = type;

	if (0 != (rc = getaddrinfo(ip, NULL, &hints, &ai)))
	{
		tvk_set_socket_strerror("getaddrinfo() failed for '%s': [%d] %s", ip, rc, gai_strerror(rc));
		return FAIL;
	}

	memcpy(&addr, ai->ai_addr, sizeof(addr));
	addr.sin_port = htons(port);
	freeaddrinfo(ai);

	if (-1 == (fd = socket(AF_INET, type | SOCK_CLOEXEC, 0)))
	{
		tvk_set_socket_strerror("cannot create socket [[%s]:%hu]: %s", ip, port, strerror_from_system(errno));
		return FAIL;
	}

	if (NULL != source_ip)
	{
		struct sockaddr_in src;

		memset(&src, 0, sizeof(src));
		src.sin_family = AF_INET;

		if (1 != inet_pton(AF_INET, source_ip, &src.sin_addr))
			errno = EINVAL;
		else if (0 == bind(fd, (struct sockaddr *)&src, sizeof(src)))
			goto bound;

		tvk_set_socket_strerror("bind() failed: %s", strerror_from_system(errno));
		close(fd);
		return FAIL;
	}
bound:
	if (0 != timeout)
		tvk_socket_timeout_set(s, timeout);

	if (0 != tvk_connect_timed(fd, (struct sockaddr *)&addr, sizeof(addr)))
	{
		tvk_set_socket_strerror("cannot connect to [[%s]:%hu]: %s", ip, port, strerror_from_system(errno));
		close(fd);
		// nothing is left for the caller to close: the alarm goes with the socket
		tvk_socket_timeout_cleanup(s);
		return FAIL;
	}

	s->socket = fd;
	s->connection_type = TVK_CONN_UNENCRYPTED;

	if (TVK_CONN_PSK == tls_connect || TVK_CONN_CERT == tls_connect)
	{
		char *error = NULL;

		if (SUCCEED != tvk_tls_connect(s, tls_connect, tls_arg1, tls_arg2, &error))
		{
			tvk_tcp_close(s);
			tvk_set_socket_strerror(
					"TCP successful, cannot establish TLS to [[%s]:%hu]: %s", ip, port, TVK_NULL2EMPTY_STR(error));
			tvk_free(error);
			return FAIL;
		}
	}

	tvk_strlcpy(s->peer, ip, sizeof(s->peer));

	return SUCCEED;
}

int tvk_tcp_connect(tvk_socket_t *s, const char *source_ip, const char *ip, unsigned short port, int timeout,
		unsigned int tls_connect, const char *tls_arg1, const char *tls_arg2)
{
	if (TVK_CONN_UNENCRYPTED != tls_connect && TVK_CONN_PSK != tls_connect && TVK_CONN_CERT != tls_connect)
	{
		THIS_SHOULD_NEVER_HAPPEN;
		return FAIL;
	}

	return tvk_socket_create(s, SOCK_STREAM, source_ip, ip, port, timeout, tls_connect, tls_arg1, tls_arg2);
}

static void tvk_listen_close_all(tvk_socket_t *s)
{
	for (int i = 0; i < s->num_socks; i++)
	{
		close(s->sockets[i]);
		s->sockets[i] = -1;
	}

	s->num_socks = 0;
}

// one listening socket on ip (NULL: all addresses); text is the address in messages
static int tvk_listen_one(tvk_socket_t *s, const char *ip, const char *text, unsigned short port)
{
	struct sockaddr_in addr;
	int fd, on = 1;

	if (TVK_SOCKET_COUNT == s->num_socks)
	{
		tvk_set_socket_strerror("not enough space for socket [[%s]:%hu]", text, port);
		return FAIL;
	}

	memset(&addr, 0, sizeof(addr));
	addr.sin_family = AF_INET;
	addr.sin_port = htons(port);
	addr.sin_addr.s_addr = htonl(INADDR_ANY);

	if (NULL != ip && 1 != inet_pton(AF_INET, ip, &addr.sin_addr))
	{
		tvk_set_socket_strerror("incorrect IPv4 address [%s]", ip);
		return FAIL;
	}

	if (-1 == (fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)))
	{
		tvk_set_socket_strerror("socket() for [[%s]:%hu] failed: %s", text, port, strerror_from_system(errno));
		return FAIL;
	}

	if (-1 == setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)))
	{
		tvk_set_socket_strerror("setsockopt() with %s for [[%s]:%hu] failed: %s", "SO_REUSEADDR", text, port,
				strerror_from_system(errno));
	}

	if (0 != bind(fd, (struct sockaddr *)&addr, sizeof(addr)))
	{
		tvk_set_socket_strerror("bind() for [[%s]:%hu] failed: %s", text, port, strerror_from_system(errno));
		close(fd);
		return FAIL;
	}

	if (0 != listen(fd, CONFIG_TCP_MAX_BACKLOG_SIZE))
	{
		tvk_set_socket_strerror("listen() for [[%s]:%hu] failed: %s", text, port, strerror_from_system(errno));
		close(fd);
		return FAIL;
	}

	s->sockets[s->num_socks++] = fd;

	return SUCCEED;
}

int tvk_tcp_listen(tvk_socket_t *s, const char *listen_ip, unsigned short listen_port)
{
	int ret = SUCCEED;

	tvk_socket_clean(s);

	if (NULL == listen_ip)
	{
		ret = tvk_listen_one(s, NULL, "-", listen_port);
	}
	else
	{
		char *ips = tvk_strdup(NULL, listen_ip), *ip = ips;

		for (;;)
		{
			char *delim = strchr(ip, ',');

			if (NULL != delim)
				*delim = '\0';

			if (SUCCEED != is_ip4(ip))
			{
				tvk_set_socket_strerror("incorrect IPv4 address [%s]", ip);
				ret = FAIL;
			}
			else
				ret = tvk_listen_one(s, ip, ip, listen_port);

			if (SUCCEED != ret || NULL == delim)
				break;

			ip = delim + 1;
		}

		tvk_free(ips);
	}

	if (SUCCEED != ret)
		tvk_listen_close_all(s);

	return ret;
}

void tvk_tcp_unaccept(tvk_socket_t *s)
{
	tvk_tls_close(s);

	if (0 == s->accepted)
		return;

	shutdown(s->socket, SHUT_RDWR);
	tvk_socket_free(s);
	close(s->socket);

	s->socket = s->socket_orig;
	s->socket_orig = -1;
	s->accepted = 0;
}

// the peer as accept() gave it, asked for again only when it gave no IPv4 address
static int tvk_socket_peer_ip_save(tvk_socket_t *s, const struct sockaddr_in *accepted, socklen_t accepted_len)
{
	struct sockaddr_in addr;
	socklen_t len = sizeof(addr);

	if (sizeof(addr) == accepted_len && AF_INET == accepted->sin_family)
	{
		addr = *accepted;
	}
	else if (0 != getpeername(s->socket, (struct sockaddr *)&addr, &len))
	{
		tvk_set_socket_strerror("connection rejected, getpeername() failed: %s", strerror_from_system(errno));
		return FAIL;
	}

	memcpy(&s->peer_info, &addr, sizeof(s->peer_info));

	if (NULL == inet_ntop(AF_INET, &addr.sin_addr, s->peer, sizeof(s->peer)))
		s->peer[0] = '\0';

	return SUCCEED;
}

// the first byte of the connection without taking it: 1 and *byte, 0 when
// the peer closed first, -1 on an error or when the alarm fired (errno EINTR,
// as the alarm interrupting a blocking peek gives)
static int tvk_peek_first_byte(tvk_socket_t *s, unsigned char *byte)
{
	ssize_t n =
			tvk_socket_io(s->socket, POLLIN, [&]() { return recv(s->socket, byte, 1, MSG_PEEK | MSG_DONTWAIT); });

	if (TVK_IO_TIMED_OUT == n)
	{
		errno = EINTR;
		return -1;
	}

	return (int)n;
}

int tvk_tcp_accept(tvk_socket_t *s, unsigned int tls_accept)
{
	fd_set sock_set;
	struct sockaddr_in peer_addr;
	socklen_t peer_len = sizeof(peer_addr);
	int fd, max_fd = -1, i, rc, ret = TVK_TCP_ACCEPT_REFUSED;
	unsigned char first = 0;

	tvk_tcp_unaccept(s);

	FD_ZERO(&sock_set);

	for (i = 0; i < s->num_socks; i++)
	{
		FD_SET(s->sockets[i], &sock_set);
		max_fd = TVK_MAX(max_fd, s->sockets[i]);
	}

	if (-1 == select(max_fd + 1, &sock_set, NULL, NULL, NULL))
	{
		tvk_set_socket_strerror("select() failed: %s", strerror_from_system(errno));
		return FAIL;
	}

	for (i = 0; i < s->num_socks; i++)
	{
		if (FD_ISSET(s->sockets[i], &sock_set))
			break;
	}

	if (i == s->num_socks)
	{
		// select() returned without a ready socket: not possible without a time limit
		errno = EINTR;
		tvk_set_socket_strerror("select() failed: %s", strerror_from_system(errno));
		return FAIL;
	}

	if (-1 == (fd = accept4(s->sockets[i], (struct sockaddr *)&peer_addr, &peer_len, SOCK_CLOEXEC)))
	{
		tvk_set_socket_strerror("accept() failed: %s", strerror_from_system(errno));
		return FAIL;
	}

	s->socket_orig = s->socket;
	s->socket = fd;
	s->accepted = 1;

	// an address that cannot be read is the system's failure, not the peer's
	if (SUCCEED != tvk_socket_peer_ip_save(s, &peer_addr, peer_len))
	{
		tvk_tcp_unaccept(s);
		return FAIL;
	}

	tvk_socket_timeout_defer(s, CONFIG_TIMEOUT);

	if (-1 == (rc = tvk_peek_first_byte(s, &first)))
	{
		tvk_set_socket_strerror(
				"from %s: reading first byte from connection failed: %s", s->peer, strerror_from_system(errno));
	}
	else if (1 == rc && TVK_TLS_RECORD_TYPE_HANDSHAKE == first)
	{
		if (0 == (tls_accept & (TVK_CONN_CERT | TVK_CONN_PSK)))
		{
			tvk_set_socket_strerror("from %s: TLS connections are not allowed", s->peer);
		}
		else
		{
			char *error = NULL;

			tvk_alarm_start_deferred();

			if (SUCCEED == tvk_tls_accept(s, tls_accept, &error))
				ret = SUCCEED;
			else
				tvk_set_socket_strerror("from %s: %s", s->peer, TVK_NULL2EMPTY_STR(error));

			tvk_free(error);
		}
	}
	else if (0 == (tls_accept & TVK_CONN_UNENCRYPTED))
	{
		tvk_set_socket_strerror("from %s: unencrypted connections are not allowed", s->peer);
	}
	else
	{
		s->connection_type = TVK_CONN_UNENCRYPTED;
		ret = SUCCEED;
	}

	if (SUCCEED != ret)
		tvk_tcp_unaccept(s);

	tvk_socket_timeout_cleanup(s);

	return ret;
}

void tvk_tcp_close(tvk_socket_t *s)
{
	tvk_tcp_unaccept(s);
	tvk_socket_timeout_cleanup(s);
	tvk_socket_free(s);

	if (-1 != s->socket)
	{
		close(s->socket);
		s->socket = -1;
	}
}

ssize_t tvk_tcp_recv_raw_ext(tvk_socket_t *s, int timeout)
{
	size_t held = 0, total = 0, alloc = 0;
	char *dyn = NULL;
	ssize_t nbytes, ret = -1;

	if (0 != timeout)
		tvk_socket_timeout_defer(s, timeout);

	tvk_socket_free(s);
	s->buffer = s->buf_stat;
	s->buf_type = TVK_BUF_TYPE_STAT;
	s->next_line = NULL;
	s->read_bytes = 0;

	for (;;)
	{
		// up to 2047 bytes the data stays in buf_stat; from 2048 on it goes to the heap, read straight into
		// it with room for the terminator, so a long reply costs few reads and no second copy
		if (NULL == dyn)
			nbytes = tvk_tcp_read(s, s->buf_stat + held, sizeof(s->buf_stat) - held);
		else
		{
			if (alloc - 1 - total < sizeof(s->buf_stat))
			{
				alloc = TVK_TCP_MAX_RAW_LEN < alloc * 2 ? TVK_TCP_MAX_RAW_LEN + 1 : alloc * 2;
				dyn = (char *)tvk_realloc(dyn, alloc);
			}

			nbytes = tvk_tcp_read(s, dyn + total, TVK_MIN(alloc - 1, TVK_TCP_MAX_RAW_LEN) - total);
		}

		if (-1 == nbytes)
			goto out;

		if (0 == nbytes)
			break;

		total += (size_t)nbytes;

		if (NULL == dyn)
		{
			held += (size_t)nbytes;

			if (sizeof(s->buf_stat) == held)
			{
				alloc = 16384;
				dyn = (char *)tvk_malloc(NULL, alloc);
				memcpy(dyn, s->buf_stat, held);
			}
		}

		if (TVK_TCP_MAX_RAW_LEN <= total)
			break;
	}

	if (TVK_TCP_MAX_RAW_LEN <= total)
	{
		tarvik_log(LOGLEVEL_WARNING,
				"Message from %s is longer than %llu bytes allowed for plain text."
				" Message ignored.",
				s->peer, (unsigned long long)TVK_TCP_MAX_RAW_LEN);
		// the caller reports the socket error text: it must not be an older one
		tvk_set_socket_strerror("Message from %s is longer than %llu bytes allowed for plain text."
								" Message ignored.",
				s->peer, (unsigned long long)TVK_TCP_MAX_RAW_LEN);
		goto out;
	}

	if (NULL != dyn)
	{
		s->buffer = dyn;
		s->buf_type = TVK_BUF_TYPE_DYN;
		dyn = NULL;
	}

	s->read_bytes = total;
	s->buffer[total] = '\0';
	ret = (ssize_t)total;
out:
	tvk_free(dyn);

	if (0 != timeout)
		tvk_socket_timeout_cleanup(s);

	return ret;
}

static char *tvk_socket_find_line(tvk_socket_t *s)
{
	char *line, *nl, *end;

	if (NULL == s->next_line)
		return NULL;

	end = s->buffer + s->read_bytes;

	if (s->next_line >= end)
		return NULL;

	if (NULL == (nl = (char *)memchr(s->next_line, '\n', (size_t)(end - s->next_line))))
		return NULL;

	line = s->next_line;
	s->next_line = nl + 1;

	if (nl > line && '\r' == nl[-1])
		nl--;

	*nl = '\0';

	return line;
}

// one plain read for the line reader, bounded by the alarm; -1 sets the text
static ssize_t tvk_line_read(tvk_socket_t *s, char *buf, size_t len)
{
	ssize_t n = tvk_socket_io(s->socket, POLLIN, [&]() { return recv(s->socket, buf, len, MSG_DONTWAIT); });

	if (TVK_IO_TIMED_OUT == n)
		tvk_set_socket_strerror("TVK_TCP_READ() timed out");
	else if (-1 == n)
		tvk_set_socket_strerror("TVK_TCP_READ() failed: %s", strerror_from_system(errno));

	return TVK_IO_TIMED_OUT == n ? -1 : n;
}

const char *tvk_tcp_recv_line(tvk_socket_t *s)
{
	char chunk[TVK_STAT_BUF_LEN - 1], *line, *dyn;
	size_t left = 0, stored, alloc;
	ssize_t nbytes;

	if (NULL != (line = tvk_socket_find_line(s)))
		return line;

	// the unread rest of the buffer moves to the start of buf_stat
	if (NULL != s->next_line && s->next_line < s->buffer + s->read_bytes)
	{
		left = (size_t)(s->buffer + s->read_bytes - s->next_line);
		memmove(s->buf_stat, s->next_line, left);
	}

	tvk_socket_free(s);
	s->buffer = s->buf_stat;
	s->buf_type = TVK_BUF_TYPE_STAT;
	s->read_bytes = left;
	s->buf_stat[left] = '\0';
	s->next_line = s->buf_stat;

	if (-1 == (nbytes = tvk_line_read(s, s->buf_stat + left, sizeof(s->buf_stat) - 1 - left)))
		return NULL;

	if (0 == nbytes)
	{
		if (0 == left)
			return NULL;

		// the last line, without its line feed
		s->next_line = s->buf_stat + left;

		return s->buf_stat;
	}

	s->read_bytes = left + (size_t)nbytes;
	s->buf_stat[s->read_bytes] = '\0';

	if (NULL != (line = tvk_socket_find_line(s)))
		return line;

	// a line longer than buf_stat, or still arriving: collect it on the heap
	stored = s->read_bytes;
	alloc = TVK_STAT_BUF_LEN * 2;
	dyn = (char *)tvk_malloc(NULL, alloc);
	memcpy(dyn, s->buf_stat, stored);

	for (;;)
	{
		const char *nl;
		size_t take;

		if (0 >= (nbytes = tvk_line_read(s, chunk, sizeof(chunk))))
			break;

		nl = (const char *)memchr(chunk, '\n', (size_t)nbytes);
		take = (size_t)nbytes;

		if (stored + take > TVK_TCP_MAX_LINE_LEN - 1)
		{
			// the line is cut at its limit; what the chunk has after the line feed is kept
			size_t line_part = NULL != nl ? (size_t)(nl - chunk) : take;
			size_t room = TVK_TCP_MAX_LINE_LEN > stored ? TVK_TCP_MAX_LINE_LEN - stored : 0;
			size_t keep = TVK_MIN(line_part, room);

			if (stored + keep + 1 > alloc)
			{
				alloc = stored + keep + 1;
				dyn = (char *)tvk_realloc(dyn, alloc);
			}

			memcpy(dyn + stored, chunk, keep);
			stored += keep;

			if (NULL == nl)
				continue;

			take = (size_t)nbytes - line_part;
			memmove(chunk, nl, take);
		}

		if (stored + take + 1 > alloc)
		{
			while (stored + take + 1 > alloc)
				alloc *= 2;
			dyn = (char *)tvk_realloc(dyn, alloc);
		}

		memcpy(dyn + stored, chunk, take);
		stored += take;

		if (NULL != nl)
			break;
	}

	dyn[stored] = '\0';
	s->buffer = dyn;
	s->buf_type = TVK_BUF_TYPE_DYN;
	s->read_bytes = stored;
	s->next_line = dyn;

	if (NULL != (line = tvk_socket_find_line(s)))
		return line;

	// end of stream or an error: what is stored is the last line
	if (0 == stored || -1 == nbytes)
	{
		s->next_line = NULL;
		return NULL;
	}

	s->next_line = dyn + stored;

	return dyn;
}

void tvk_gethost_by_ip(const char *ip, char *host, size_t hostlen)
{
	struct in_addr addr;
	struct hostent *hst;

	if (0 == hostlen)
		return;

	host[0] = '\0';

	if (1 != inet_pton(AF_INET, ip, &addr))
		return;

	if (NULL == (hst = gethostbyaddr(&addr, sizeof(addr), AF_INET)))
		return;

	tvk_strlcpy(host, hst->h_name, hostlen);
}

void tvk_getip_by_host(const char *host, char *ip, size_t iplen)
{
	struct addrinfo hints, *ai = NULL;

	if (0 == iplen)
		return;

	ip[0] = '\0';

	memset(&hints, 0, sizeof(hints));
	hints.ai_family = AF_UNSPEC;

	if (0 != getaddrinfo(host, NULL, &hints, &ai))
		return;

	if (AF_INET == ai->ai_family)
	{
		if (NULL == inet_ntop(AF_INET, &((struct sockaddr_in *)ai->ai_addr)->sin_addr, ip, (socklen_t)iplen))
			ip[0] = '\0';
	}
	else if (AF_INET6 == ai->ai_family)
	{
		if (NULL == inet_ntop(AF_INET6, &((struct sockaddr_in6 *)ai->ai_addr)->sin6_addr, ip, (socklen_t)iplen))
			ip[0] = '\0';
	}

	freeaddrinfo(ai);
}

const char *tvk_tcp_connection_type_name(unsigned int type)
{
	switch (type)
	{
		case TVK_CONN_UNENCRYPTED:
			return "unencrypted";
		case TVK_CONN_PSK:
			return "TLS with PSK";
		case TVK_CONN_CERT:
			return "TLS with certificate";
		default:
			return "unknown";
	}
}
