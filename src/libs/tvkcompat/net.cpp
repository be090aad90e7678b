// Listening ports over /proc/net: what netstat lists of the sockets.
#include "common.h"
#include "tvkcompat.h"

#include <limits.h>

// the socket state in which a socket of each protocol takes connections or
// datagrams from anyone: TCP_LISTEN, and TCP_CLOSE for an unconnected UDP
// socket
#define STATE_TCP_LISTEN 0x0A
#define STATE_UDP_IDLE 0x07

// 1 when a line of the file shows the state on the local port, 0 when none
// does, -1 with errno when the file cannot be read.
static int read_sockets(const char *name, unsigned int state, unsigned short port)
{
	char path[PATH_MAX], *line = NULL;
	size_t line_alloc = 0;
	FILE *f;
	int found = 0;

	lx_compat_path(path, sizeof(path), name);

	if (NULL == (f = fopen(path, "re")))
		return -1;

	// "  sl  local_address rem_address   st ...", then one line per socket:
	// "   0: 0100007F:1F90 00000000:0000 0A ..." (the address is 32 hex
	// digits in the IPv6 files)
	while (0 == found && -1 != getline(&line, &line_alloc, f))
	{
		unsigned int local_port, st;

		if (2 == sscanf(line, " %*u: %*[0-9A-Fa-f]:%x %*[0-9A-Fa-f]:%*x %x", &local_port, &st) && state == st &&
				port == local_port)
		{
			found = 1;
		}
	}

	int ret = ferror(f) ? -1 : found, saved_errno = errno;

	free(line);
	fclose(f);
	errno = saved_errno;

	return ret;
}

int lx_net_listening(int protocol, unsigned short port)
{
	const char *v4, *v6;
	unsigned int state;
	int ret;

	if (LX_NET_TCP == protocol)
	{
		v4 = "/proc/net/tcp";
		v6 = "/proc/net/tcp6";
		state = STATE_TCP_LISTEN;
	}
	else if (LX_NET_UDP == protocol)
	{
		v4 = "/proc/net/udp";
		v6 = "/proc/net/udp6";
		state = STATE_UDP_IDLE;
	}
	else
	{
		errno = EINVAL;
		return -1;
	}

	if (0 != (ret = read_sockets(v4, state, port)))
		return ret;

	if (-1 == (ret = read_sockets(v6, state, port)) && ENOENT == errno)
		return 0;

	return ret;
}
