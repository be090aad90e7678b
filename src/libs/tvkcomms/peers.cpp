// The check of an accepted connection's peer against the list of allowed
// peers, and the validation of that list when the configuration is read.
#include "common.h"
#include "comms.h"
#include "log.h"
#include "tvkkey.h"
#include "tvkpeers.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#define TVK_PEER_LIST_LEN 2048

int validate_cidr(const char *ip, const char *cidr, uint32_t *value)
{
	if (SUCCEED != is_ip4(ip))
		return FAIL;

	return is_uint_n_range(cidr, ~(size_t)0, value, sizeof(uint32_t), 0, 32);
}

// Whether an entry that is not dotted IPv4 would still be read as an address
// by a resolver, in a notation of its own: octal or hexadecimal groups, fewer
// groups, a single number ("0177.0.0.1", "0x7f.1", "127.1", "2130706433").
// Such an entry would name another address than it seems to, and a text of
// digits and dots alone can never be a host name.
static bool is_other_ip4_notation(const char *entry)
{
	struct in_addr addr;

	return '\0' == entry[strspn(entry, "0123456789.")] || 0 != inet_aton(entry, &addr);
}

// the address of an entry that passed is_ip4, each group read as decimal
static void ip4_decimal(const char *ip, unsigned char *addr)
{
	for (int i = 0; i < 4; i++)
	{
		unsigned int group = 0;

		for (; '.' != *ip && '\0' != *ip; ip++)
			group = group * 10 + (unsigned int)(*ip - '0');

		addr[i] = (unsigned char)group;

		if ('.' == *ip)
			ip++;
	}
}

// Calls f(entry) for each entry of the private copy list, in order, until f
// returns true; an empty remainder after a trailing comma ends the list.
// Whether f stopped the walk.
template <class F> static bool for_each_peer(char *list, F f)
{
	char *start = list;

	if ('\0' == *start)
		return false;

	for (;;)
	{
		char *delim = strchr(start, ',');

		if (NULL != delim)
			*delim = '\0';

		if (f(start))
			return true;

		if (NULL == delim || '\0' == *(start = delim + 1))
			return false;
	}
}

int tvk_validate_peer_list(const char *peer_list, char **error)
{
	char list[TVK_PEER_LIST_LEN];

	tvk_strlcpy(list, peer_list, sizeof(list));

	bool invalid = for_each_peer(list, [error](char *entry) {
		char *slash = strchr(entry, '/');
		int res;

		if (NULL != slash)
		{
			*slash = '\0';
			res = validate_cidr(entry, slash + 1, NULL);
			*slash = '/';
		}
		else if (SUCCEED != (res = is_supported_ip(entry)))
			res = is_other_ip4_notation(entry) ? FAIL : tvk_validate_hostname(entry);

		if (SUCCEED == res)
			return false;

		*error = tvk_dsprintf(*error, "\"%s\"", entry);
		return true;
	});

	return invalid ? FAIL : SUCCEED;
}

// whether a and b agree in their first prefix bits
static bool ip4_prefix_matches(const unsigned char *a, const unsigned char *b, uint32_t prefix)
{
	for (int i = 0; i < 4; i++)
	{
		unsigned char mask;

		if (8 <= prefix)
		{
			mask = 0xFF;
			prefix -= 8;
		}
		else
		{
			mask = (unsigned char)(0xFF << (8 - prefix));
			prefix = 0;
		}

		if ((a[i] & mask) != (b[i] & mask))
			return false;
	}

	return true;
}

int tvk_tcp_check_allowed_peers(const tvk_socket_t *s, const char *peer_list)
{
	char list[TVK_PEER_LIST_LEN];
	const unsigned char *peer_addr = (const unsigned char *)&s->peer_info.sin_addr.s_addr;

	tvk_strlcpy(list, peer_list, sizeof(list));

	bool allowed = for_each_peer(list, [peer_addr](char *entry) {
		char *slash = strchr(entry, '/');
		uint32_t prefix = 32;

		if (NULL != slash)
		{
			*slash = '\0';

			// an entry with a slash that is not a network names no host:
			// asking a resolver about it could only fail
			if (SUCCEED != validate_cidr(entry, slash + 1, &prefix))
				return false;
		}

		// an address is read as validation reads it, never by a resolver
		if (SUCCEED == is_supported_ip(entry))
		{
			unsigned char addr[4];

			ip4_decimal(entry, addr);

			return ip4_prefix_matches(peer_addr, addr, prefix);
		}

		if (is_other_ip4_notation(entry))
			return false;

		struct addrinfo hints = {}, *ai = NULL;
		int rc;

		hints.ai_family = AF_UNSPEC;
		hints.ai_socktype = SOCK_STREAM;
		hints.ai_protocol = IPPROTO_TCP;

		if (0 != (rc = getaddrinfo(entry, NULL, &hints, &ai)))
		{
			tarvik_log(LOGLEVEL_DEBUG, "%s() getaddrinfo() failed for '%s': [%d] %s",
					"tvk_tcp_check_allowed_peers", entry, rc, gai_strerror(rc));
			return false;
		}

		bool match = false;

		for (const struct addrinfo *a = ai; NULL != a && !match; a = a->ai_next)
		{
			if (AF_INET != a->ai_family)
				continue;

			const struct sockaddr_in *sin = (const struct sockaddr_in *)a->ai_addr;

			match = ip4_prefix_matches(peer_addr, (const unsigned char *)&sin->sin_addr.s_addr, prefix);
		}

		freeaddrinfo(ai);

		return match;
	});

	if (allowed)
		return SUCCEED;

	tvk_set_socket_strerror("connection from \"%s\" rejected, allowed hosts: \"%s\"", s->peer, peer_list);

	return FAIL;
}
