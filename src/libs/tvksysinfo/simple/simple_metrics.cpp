// The network service checks: a short protocol dialogue with a TCP service,
// or a bare connect, each bounded by Timeout.
#include "svccheck.h"
#include "comms.h"
#include "log.h"
#include "sysinfo.h"
#include "telnet.h"
#include "tvkkey.h"
#include "tvktime.h"

#include <fcntl.h>

// Reports whether a network service answers, as 1 or 0, or the time the check took. Both item
// handlers go through check_service, which reads the parameters, picks the TCP or UDP service
// table by the item key and runs the dialogue named in the matching row. A check gives its verdict
// through the value argument and returns SYSINFO_SUCCEED even when the connection fails, so a
// service that is down yields 0, while bad parameters or a dialogue that is not built in fail the
// item. The validators judge single lines for tcp_expect, which owns the socket and the reading
// loop.
TVK_METRIC parameters_simple[] = {{"net.tcp.service", METRIC_FLAG_PARAMS, CHECK_SERVICE, "ssh,127.0.0.1,22"},
		{"net.tcp.service.perf", METRIC_FLAG_PARAMS, CHECK_SERVICE_PERF, "ssh,127.0.0.1,22"},
		{"net.udp.service", METRIC_FLAG_PARAMS, CHECK_SERVICE, "ntp,127.0.0.1,123"},
		{"net.udp.service.perf", METRIC_FLAG_PARAMS, CHECK_SERVICE_PERF, "ntp,127.0.0.1,123"},
		{NULL, 0, NULL, NULL}};

// the shortest time a service that answered is reported to have taken
#define TVK_SERVICE_MIN_PERF 0.0001

// the address buffer of the checks
#define TVK_SERVICE_ADDR_LEN 256

// A greeting may span lines: "220-mail" announces more and is skipped, while "220 mail" or a bare
// "220" ends it and is accepted. Any other character after the code, as in "2201", is a failure.
int validate_smtp(const char *line)
{
	if (0 == strncmp(line, "220", 3))
	{
		if ('-' == line[3])
			return TVK_EXPECT_IGNORE;

		if ('\0' == line[3] || ' ' == line[3])
			return TVK_EXPECT_OK;
	}

	return TVK_EXPECT_FAIL;
}

int validate_ftp(const char *line)
{
	// The space matters, since "220-" marks a line with more to follow. This validator never fails
	// a line itself, so a peer that sends only other text is read until it closes or the time runs
	// out, and tcp_expect then counts that as a failure.
	if (0 == strncmp(line, "220 ", 4))
		return TVK_EXPECT_OK;

	// the lines of a continued greeting, and whatever comes before it
	return TVK_EXPECT_IGNORE;
}

int validate_pop(const char *line)
{
	return 0 == strncmp(line, "+OK", 3) ? TVK_EXPECT_OK : TVK_EXPECT_FAIL;
}

// Both codes mean the server is ready; they differ only in whether posting is allowed.
int validate_nntp(const char *line)
{
	if (0 == strncmp(line, "200", 3) || 0 == strncmp(line, "201", 3))
		return TVK_EXPECT_OK;

	return TVK_EXPECT_FAIL;
}

int validate_imap(const char *line)
{
	return 0 == strncmp(line, "* OK", 4) ? TVK_EXPECT_OK : TVK_EXPECT_FAIL;
}

// Connects, sends request if there is one, then reads lines until validate accepts or rejects one.
// With a null validate the connection alone decides, because expect starts as TVK_EXPECT_OK. The
// outcome is only in value: the return code does not tell a refused connection from a good
// greeting.
int tcp_expect(const char *host, unsigned short port, int timeout, const char *request,
		int (*validate)(const char *line), const char *closing, int *value)
{
	tvk_socket_t s;
	int net, expect = TVK_EXPECT_OK;

	*value = 0;

	if (SUCCEED ==
			(net = tvk_tcp_connect(&s, CONFIG_SOURCE_IP, host, port, timeout, TVK_CONN_UNENCRYPTED, NULL, NULL)))
	{
		if (NULL != request)
			net = tvk_tcp_send_raw(&s, request);

		if (SUCCEED == net && NULL != validate)
		{
			const char *line;

			// Holds when the peer closes or the time runs out before a first line arrives.
			expect = TVK_EXPECT_FAIL;

			// a peer streaming lines it never ends would otherwise hold us past the time-out
			while (NULL != (line = tvk_tcp_recv_line(&s)) && SUCCEED != tvk_alarm_timed_out())
			{
				if (TVK_EXPECT_IGNORE == (expect = validate(line)))
					continue;

				if (TVK_EXPECT_FAIL == expect)
					tarvik_log_printable(LOGLEVEL_DEBUG, "TCP expect content error, received [%s]", line);

				break;
			}

			// The reading ended while the validator was still asking for more lines, so no
			// acceptable greeting came.
			if (TVK_EXPECT_IGNORE == expect)
				expect = TVK_EXPECT_FAIL;
		}

		// A polite goodbye only: its result is dropped, because the service has already proved
		// itself.
		if (SUCCEED == net && NULL != closing && TVK_EXPECT_OK == expect)
			(void)tvk_tcp_send_raw(&s, closing);

		if (SUCCEED == net && TVK_EXPECT_OK == expect)
			*value = 1;

		tvk_tcp_close(&s);
	}

	if (SUCCEED != net)
		tarvik_log(LOGLEVEL_DEBUG, "TCP expect network error: %s", tvk_socket_strerror());

	return SYSINFO_SUCCEED;
}

int NET_TCP_PORT(AGENT_REQUEST *request, AGENT_RESULT *result)
{
	const char *ip_str, *port_str;
	char ip[TVK_SERVICE_ADDR_LEN];
	unsigned short port;
	int value;

	if (2 < request->nparam)
		return tvk_fail_too_many_params(result);

	ip_str = get_rparam(request, 0);
	port_str = get_rparam(request, 1);

	tvk_strlcpy(ip, tvk_param_empty(ip_str) ? "127.0.0.1" : ip_str, sizeof(ip));

	// Unlike the address, the port has no default, so an empty one is rejected along with one that
	// is not a valid number.
	if (tvk_param_empty(port_str) || SUCCEED != is_ushort(port_str, &port))
		return tvk_fail_invalid_param(result, 2);

	tcp_expect(ip, port, CONFIG_TIMEOUT, NULL, NULL, NULL, &value);

	SET_UI64_RESULT(result, value);

	return SYSINFO_SUCCEED;
}

// The SSH identification exchange: read lines until the server's version
// line, answer with ours carrying its protocol numbers.
static int check_ssh(const char *host, unsigned short port, int timeout, int *value)
{
	tvk_socket_t s;
	char send_buf[64];

	*value = 0;

	if (SUCCEED != tvk_tcp_connect(&s, CONFIG_SOURCE_IP, host, port, timeout, TVK_CONN_UNENCRYPTED, NULL, NULL))
	{
		tarvik_log(LOGLEVEL_DEBUG, "SSH check error: %s", tvk_socket_strerror());
		return SYSINFO_SUCCEED;
	}

	// This stays the answer if no version line is found; value is then still 0.
	tvk_strlcpy(send_buf, "0\n", sizeof(send_buf));

	for (const char *line; NULL != (line = tvk_tcp_recv_line(&s)) && SUCCEED != tvk_alarm_timed_out();)
	{
		int remote_major, remote_minor;

		// The suppressed %*s is not counted, so two conversions are a full match. "SSH-2.0-server"
		// gives 2 and 0 and is answered with "SSH-2.0-tarvik_agent"; banner lines before it do not
		// match and are passed over.
		if (2 == sscanf(line, "SSH-%d.%d-%*s", &remote_major, &remote_minor))
		{
			tvk_snprintf(send_buf, sizeof(send_buf), "SSH-%d.%d-tarvik_agent\r\n", remote_major, remote_minor);
			*value = 1;
			break;
		}
	}

	if (SUCCEED != tvk_tcp_send_raw(&s, send_buf))
		tarvik_log(LOGLEVEL_DEBUG, "SSH check error: %s", tvk_socket_strerror());

	tvk_tcp_close(&s);

	return SYSINFO_SUCCEED;
}

// The telnet login-prompt test, with the server's option negotiation
// answered while it waits.
static int check_telnet(const char *host, unsigned short port, int timeout, int *value)
{
	tvk_socket_t s;
	int flags;

	*value = 0;

	if (SUCCEED != tvk_tcp_connect(&s, CONFIG_SOURCE_IP, host, port, timeout, TVK_CONN_UNENCRYPTED, NULL, NULL))
	{
		tarvik_log(LOGLEVEL_DEBUG, "%s error: %s", __func__, tvk_socket_strerror());
		return SYSINFO_SUCCEED;
	}

	// The login test gets a non-blocking socket, so a read with no data waiting returns at once
	// instead of stalling. If the flags cannot be read, the socket is left as it was.
	flags = fcntl(s.socket, F_GETFL);

	if (-1 != flags && 0 == (flags & O_NONBLOCK))
		fcntl(s.socket, F_SETFL, flags | O_NONBLOCK);

	if (SUCCEED == telnet_test_login(s.socket))
		*value = 1;
	else
		tarvik_log(LOGLEVEL_DEBUG, "Telnet check error: no login prompt");

	tvk_tcp_close(&s);

	return SYSINFO_SUCCEED;
}

// An NTP time stamp: 32 bits of seconds since 1900 and 32 bits of fraction,
// big-endian.
static void pack_ntp_timestamp(unsigned char *p, double t)
{
	// Scales the time to a fraction of the 32-bit seconds range, so that each multiplication by
	// 256 brings the next byte above the point. For 1.5 the bytes are 0 0 0 1 128 0 0 0.
	t /= 4294967296.0;

	for (int i = 0; i < TVK_NTP_STAMP_LEN; i++)
	{
		int byte;

		t *= 256.0;

		// Keeps a time beyond the range from overflowing the byte.
		if (255 < (byte = (int)t))
			byte = 255;

		p[i] = (unsigned char)byte;
		t -= byte;
	}
}

static double unpack_ntp_timestamp(const unsigned char *p)
{
	double t = 0.0;

	// Reads all eight bytes as one big-endian integer; the division then puts the point back after
	// the fourth byte. A double cannot hold all 64 bits, so low bits of the fraction may be
	// rounded away.
	for (int i = 0; i < TVK_NTP_STAMP_LEN; i++)
		t = t * 256.0 + p[i];

	return t / 4294967296.0;
}

static uint32_t ntp_half(const unsigned char *p)
{
	return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

// SUCCEED when the reply answers the request as a synchronised NTP version 3
// server, else FAIL with the reason logged
int unpack_ntp(const unsigned char *request, const unsigned char *reply, size_t len)
{
	const unsigned char *sent = request + TVK_NTP_TRANSMIT_OFFSET, *origin = reply + TVK_NTP_ORIGINATE_OFFSET;
	double transmit;

	// Must come first: every later test reads at fixed offsets in the reply.
	if (TVK_NTP_PACKET_LEN != len)
	{
		tarvik_log(LOGLEVEL_DEBUG, "invalid response size: %d", (int)len);
		return FAIL;
	}

	// A server copies the client's transmit stamp into the originate field, which ties the reply
	// to this request. The raw bytes are compared, so rounding in the conversion plays no part.
	if (0 != memcmp(origin, sent, TVK_NTP_STAMP_LEN))
	{
		tarvik_log(LOGLEVEL_DEBUG,
				"originate timestamp in the response does not match transmit timestamp in the request: "
				"0x%04x%04x 0x%04x%04x",
				ntp_half(origin), ntp_half(origin + 4), ntp_half(sent), ntp_half(sent + 4));
		return FAIL;
	}

	// The first byte holds the version in bits 3 to 5 and the mode in bits 0 to 2: 28 is version
	// 3, mode 4, a server.
	if (TVK_NTP_VERSION != ((reply[0] >> 3) & 7))
	{
		tarvik_log(LOGLEVEL_DEBUG, "invalid NTP version in the response: %d", (reply[0] >> 3) & 7);
		return FAIL;
	}

	if (TVK_NTP_MODE_SERVER != (reply[0] & 7))
	{
		tarvik_log(LOGLEVEL_DEBUG, "invalid mode in the response: %d", reply[0] & 7);
		return FAIL;
	}

	if (TVK_NTP_MAX_STRATUM < reply[1])
	{
		tarvik_log(LOGLEVEL_DEBUG, "invalid stratum in the response: %d", reply[1]);
		return FAIL;
	}

	if (0.0 == (transmit = unpack_ntp_timestamp(reply + TVK_NTP_TRANSMIT_OFFSET)))
	{
		tarvik_log(LOGLEVEL_DEBUG, "invalid transmit timestamp in the response: %lf", transmit);
		return FAIL;
	}

	return SUCCEED;
}

// The request is zero except for its first byte and the transmit stamp. ret follows network errors
// alone; a reply that unpack_ntp rejects is logged there and just leaves value at 0.
int check_ntp(const char *host, unsigned short port, int timeout, int *value)
{
	tvk_socket_t s;
	unsigned char request[TVK_NTP_PACKET_LEN] = {0};
	int ret;

	*value = 0;

	if (SUCCEED == (ret = tvk_udp_connect(&s, CONFIG_SOURCE_IP, host, port, timeout)))
	{
		request[0] = TVK_NTP_VERSION << 3 | TVK_NTP_MODE_CLIENT;
		pack_ntp_timestamp(request + TVK_NTP_TRANSMIT_OFFSET, tvk_current_time());

		if (SUCCEED == (ret = tvk_udp_send(&s, (const char *)request, sizeof(request), timeout)) &&
				SUCCEED == (ret = tvk_udp_recv(&s, timeout)))
		{
			if (SUCCEED == unpack_ntp(request, (const unsigned char *)s.buffer, s.read_bytes))
				*value = 1;
		}

		tvk_udp_close(&s);
	}

	if (SUCCEED != ret)
		tarvik_log(LOGLEVEL_DEBUG, "NTP check error: %s", tvk_socket_strerror());

	return SYSINFO_SUCCEED;
}

// how a service of the tables is checked
typedef enum
{
	TVK_SVC_CONNECT, // connect only
	TVK_SVC_EXPECT, // a greeting line through a validator, then a closing text
	TVK_SVC_SSH,
	TVK_SVC_TELNET,
	TVK_SVC_NTP,
	TVK_SVC_LDAP, // not built in
	TVK_SVC_HTTPS // not built in
} tvk_svc_dialogue_t;

typedef struct
{
	const char *name;
	int default_port; // -1: the port parameter is required
	tvk_svc_dialogue_t dialogue;
	int (*validate)(const char *line);
	const char *closing;
} tvk_service_t;

// The search stops at the row with the null name, so it must stay last. Rows without a validator
// and closing text make tcp_expect a bare connect.
static const tvk_service_t tcp_services[] = {{"ssh", 22, TVK_SVC_SSH, NULL, NULL},
		{"ldap", -1, TVK_SVC_LDAP, NULL, NULL}, {"smtp", 25, TVK_SVC_EXPECT, validate_smtp, "QUIT\r\n"},
		{"ftp", 21, TVK_SVC_EXPECT, validate_ftp, "QUIT\r\n"}, {"http", 80, TVK_SVC_CONNECT, NULL, NULL},
		{"pop", 110, TVK_SVC_EXPECT, validate_pop, "QUIT\r\n"},
		{"nntp", 119, TVK_SVC_EXPECT, validate_nntp, "QUIT\r\n"},
		{"imap", 143, TVK_SVC_EXPECT, validate_imap, "a1 LOGOUT\r\n"}, {"tcp", -1, TVK_SVC_CONNECT, NULL, NULL},
		{"https", -1, TVK_SVC_HTTPS, NULL, NULL}, {"telnet", 23, TVK_SVC_TELNET, NULL, NULL},
		{NULL, 0, TVK_SVC_CONNECT, NULL, NULL}};

static const tvk_service_t udp_services[] = {
		{"ntp", 123, TVK_SVC_NTP, NULL, NULL}, {NULL, 0, TVK_SVC_CONNECT, NULL, NULL}};

static int check_service(AGENT_REQUEST *request, const char *default_addr, AGENT_RESULT *result, int perf)
{
	const char *service, *ip_str, *port_str;
	const tvk_service_t *svc;
	char ip[TVK_SERVICE_ADDR_LEN];
	unsigned short port = 0;
	int value = 0;
	double start_time;

	// Taken before anything else, so the reported time covers the whole check, connecting
	// included.
	start_time = tvk_time();

	if (3 < request->nparam)
		return tvk_fail_too_many_params(result);

	service = get_rparam(request, 0);
	ip_str = get_rparam(request, 1);
	port_str = get_rparam(request, 2);

	if (tvk_param_empty(service))
		return tvk_fail_invalid_param(result, 1);

	tvk_strlcpy(ip, tvk_param_empty(ip_str) ? default_addr : ip_str, sizeof(ip));

	if (!tvk_param_empty(port_str) && SUCCEED != is_ushort(port_str, &port))
		return tvk_fail_invalid_param(result, 3);

	// Fifteen characters cover "net.tcp.service" exactly, so the .perf key selects the same table.
	// Any other key gets the UDP table.
	for (svc = 0 == strncmp(request->key, "net.tcp.service", 15) ? tcp_services : udp_services; NULL != svc->name;
			svc++)
	{
		if (0 == strcmp(svc->name, service))
			break;
	}

	if (NULL == svc->name)
		return tvk_fail_invalid_param(result, 1);

	if (tvk_param_empty(port_str))
	{
		// Only "tcp" is stopped here. "ldap" and "https" have no default port either, but go on to
		// report that they are not built in, and the port made from -1 is never used.
		if (-1 == svc->default_port && TVK_SVC_CONNECT == svc->dialogue)
			return tvk_fail_invalid_param(result, 3);

		port = (unsigned short)svc->default_port;
	}

	switch (svc->dialogue)
	{
		case TVK_SVC_SSH:
			check_ssh(ip, port, CONFIG_TIMEOUT, &value);
			break;
		case TVK_SVC_TELNET:
			check_telnet(ip, port, CONFIG_TIMEOUT, &value);
			break;
		case TVK_SVC_NTP:
			check_ntp(ip, port, CONFIG_TIMEOUT, &value);
			break;
		case TVK_SVC_LDAP:
			return tvk_fail_msg(result, "Support for LDAP check was not compiled in.");
		case TVK_SVC_HTTPS:
			return tvk_fail_msg(result, "Support for HTTPS check was not compiled in.");
		case TVK_SVC_EXPECT:
		case TVK_SVC_CONNECT:
			tcp_expect(ip, port, CONFIG_TIMEOUT, NULL, svc->validate, svc->closing, &value);
			break;
	}

	if (0 == perf)
		SET_UI64_RESULT(result, value);
	else if (1 == value)
	{
		// The floor keeps 0 for a service that is down: an elapsed 0.00003 is reported as 0.0001.
		double elapsed = tvk_time() - start_time;

		SET_DBL_RESULT(result, TVK_SERVICE_MIN_PERF > elapsed ? TVK_SERVICE_MIN_PERF : elapsed);
	}
	else
		SET_DBL_RESULT(result, 0.0);

	return SYSINFO_SUCCEED;
}

int CHECK_SERVICE(AGENT_REQUEST *request, AGENT_RESULT *result)
{
	return check_service(request, "127.0.0.1", result, 0);
}

int CHECK_SERVICE_PERF(AGENT_REQUEST *request, AGENT_RESULT *result)
{
	return check_service(request, "127.0.0.1", result, 1);
}
