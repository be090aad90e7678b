// Raw socket peers for the socket and frame tests: the far side of every
// connection is built from plain system calls and hand-made bytes, never
// from the code under test.
#ifndef TVK_TEST_COMMS_PEER_H
#define TVK_TEST_COMMS_PEER_H

#include "common.h"
#include "comms.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <string>

namespace comms_test
{

// little-endian lengths, written out byte by byte
inline std::string le32(uint32_t v)
{
	std::string b;

	for (int i = 0; i < 4; i++)
		b += (char)((v >> (8 * i)) & 0xff);

	return b;
}

inline std::string le64(uint64_t v)
{
	std::string b;

	for (int i = 0; i < 8; i++)
		b += (char)((v >> (8 * i)) & 0xff);

	return b;
}

inline std::string frame(const std::string &payload, unsigned char flags = 1, uint32_t reserved = 0)
{
	return std::string("TVKD") + (char)flags + le32((uint32_t)payload.size()) + le32(reserved) + payload;
}

// a listening socket on ip and a port the kernel picks
inline int raw_listen(unsigned short *port, const char *ip = "127.0.0.1", int backlog = 16)
{
	struct sockaddr_in addr = {};
	socklen_t len = sizeof(addr);
	int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0), on = 1;

	setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
	addr.sin_family = AF_INET;
	inet_pton(AF_INET, ip, &addr.sin_addr);

	if (0 != bind(fd, (struct sockaddr *)&addr, sizeof(addr)) || 0 != listen(fd, backlog))
	{
		close(fd);
		return -1;
	}

	getsockname(fd, (struct sockaddr *)&addr, &len);
	*port = ntohs(addr.sin_port);

	return fd;
}

// accepts within 5 seconds, or -1
inline int raw_accept(int lfd)
{
	struct pollfd pfd = {lfd, POLLIN, 0};

	if (1 != poll(&pfd, 1, 5000))
		return -1;

	return accept4(lfd, NULL, NULL, SOCK_CLOEXEC);
}

// a plain connection to ip:port, or -1
inline int raw_connect(const char *ip, unsigned short port)
{
	struct sockaddr_in addr = {};
	int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);

	addr.sin_family = AF_INET;
	addr.sin_port = htons(port);
	inet_pton(AF_INET, ip, &addr.sin_addr);

	if (0 != connect(fd, (struct sockaddr *)&addr, sizeof(addr)))
	{
		close(fd);
		return -1;
	}

	return fd;
}

inline bool send_all(int fd, const std::string &bytes)
{
	size_t off = 0;

	while (off < bytes.size())
	{
		ssize_t n = send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);

		if (0 >= n)
			return false;

		off += (size_t)n;
	}

	return true;
}

// everything until the other side closes (at most 5 seconds of silence)
inline std::string recv_all(int fd)
{
	std::string data;
	char buf[65536];

	for (;;)
	{
		struct pollfd pfd = {fd, POLLIN, 0};
		ssize_t n;

		if (1 != poll(&pfd, 1, 5000) || 0 >= (n = recv(fd, buf, sizeof(buf), 0)))
			return data;

		data.append(buf, (size_t)n);
	}
}

inline double now(void)
{
	struct timespec ts;

	clock_gettime(CLOCK_MONOTONIC, &ts);

	return ts.tv_sec + ts.tv_nsec / 1e9;
}

inline int open_fd_count(void)
{
	int count = 0;
	DIR *dir = opendir("/proc/self/fd");

	while (NULL != readdir(dir))
		count++;

	closedir(dir);

	return count;
}

// true while the process alarm is armed
inline bool alarm_armed(void)
{
	struct itimerval it;

	getitimer(ITIMER_REAL, &it);

	return 0 != it.it_value.tv_sec || 0 != it.it_value.tv_usec;
}

inline void alarm_flag_handler(int)
{
	tvk_alarm_flag_set();
}

// SIGALRM as the programs install it: sets the timed-out flag and
// interrupts blocking calls (no SA_RESTART); the old handling comes back
// at the end and no alarm is left armed
class alarm_handler
{
  public:
	explicit alarm_handler(void (*handler)(int) = alarm_flag_handler, int flags = 0)
	{
		struct sigaction sa = {};

		sa.sa_handler = handler;
		sa.sa_flags = flags;
		sigemptyset(&sa.sa_mask);
		sigaction(SIGALRM, &sa, &old);
	}

	~alarm_handler()
	{
		tvk_alarm_off();
		sigaction(SIGALRM, &old, NULL);
	}

  private:
	struct sigaction old;
};

// our socket object connected to a raw peer over loopback
struct connection
{
	tvk_socket_t s;
	int peer = -1;
	bool connected = false;

	bool open(int timeout = 0)
	{
		unsigned short port;
		int lfd = raw_listen(&port);

		if (-1 == lfd)
			return false;

		if (SUCCEED != tvk_tcp_connect(&s, NULL, "127.0.0.1", port, timeout, TVK_CONN_UNENCRYPTED, NULL, NULL))
		{
			close(lfd);
			return false;
		}

		connected = true;
		peer = raw_accept(lfd);
		close(lfd);

		return -1 != peer;
	}

	~connection()
	{
		if (connected)
			tvk_tcp_close(&s);

		if (-1 != peer)
			close(peer);
	}
};

} // namespace comms_test

#endif
