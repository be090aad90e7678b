// DNS items: one query through the resolver library, optionally to one given
// server, and the answer section decoded into sorted text lines.
#include "common.h"
#include "dns.h"
#include "log.h"
#include "sysinfo.h"
#include "tvkalgo.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <arpa/nameser_compat.h>
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>

// Serves two kinds of item with one query: dns_query either reduces the response to 1 or 0 or
// returns its records as text. The parameters are checked first; then a resolver state local to
// the call is initialised, used to build and send the query, and closed before the response is
// examined. dns_decode_answer reads the records through a bounded reader, writes one line for each
// and joins the sorted lines. get_name and decode_type return static buffers, so a result must be
// used before the next call, and decoding must not run in two threads at once.
#define DNS_QUERY_LEN 1024
#define DNS_ANSWER_LEN 512
#define DNS_LINE_LEN MAX_STRING_LEN
#define DNS_DEFAULT_PORT 53

typedef struct
{
	const char *name;
	int type;
} tvk_dns_qtype_t;

// Used in both directions: dns_query looks up a name, ignoring case, and decode_type a number. The
// row "NULL" is a real record type; the loops end at the last row, whose name is a null pointer.
static const tvk_dns_qtype_t qt[] = {{"ANY", T_ANY}, {"A", T_A}, {"AAAA", T_AAAA}, {"NS", T_NS}, {"MD", T_MD},
		{"MF", T_MF}, {"CNAME", T_CNAME}, {"SOA", T_SOA}, {"MB", T_MB}, {"MG", T_MG}, {"MR", T_MR},
		{"NULL", T_NULL}, {"WKS", T_WKS}, {"PTR", T_PTR}, {"HINFO", T_HINFO}, {"MINFO", T_MINFO}, {"MX", T_MX},
		{"TXT", T_TXT}, {"SRV", T_SRV}, {NULL, 0}};

// A type without a row is shown by number, so 257 becomes "T_257". ANY is deliberately not looked
// up and also takes the numeric form.
const char *decode_type(int q_type)
{
	static char buf[16];

	if (T_ANY != q_type)
	{
		for (const tvk_dns_qtype_t *q = qt; NULL != q->name; q++)
		{
			if (q->type == q_type)
				return q->name;
		}
	}

	tvk_snprintf(buf, sizeof(buf), "T_%d", q_type);

	return buf;
}

// dn_expand follows compression pointers but returns only the bytes the name occupies at *msg_ptr,
// so a name stored as a two-byte pointer advances by 2 however long its expansion is. On failure
// *msg_ptr stays where it was.
char *get_name(unsigned char *msg, unsigned char *msg_end, unsigned char **msg_ptr)
{
	static char buffer[MAX_STRING_LEN];
	int res;

	if (-1 == (res = dn_expand(msg, msg_end, *msg_ptr, buffer, sizeof(buffer))))
		return NULL;

	*msg_ptr += res;

	return buffer;
}

// A record line under construction: appends stop at its capacity, which
// keeps room for the final line feed.
typedef struct
{
	char buf[DNS_LINE_LEN];
	size_t offset;
} dns_line_t;

static void line_add(dns_line_t *line, const char *fmt, ...) __tvk_attr_format_printf(2, 3);

static void line_add(dns_line_t *line, const char *fmt, ...)
{
	va_list args;

	va_start(args, fmt);
	// The size passed is one byte short of the space left, which reserves the last byte. The
	// offset stays in range only as long as tvk_vsnprintf returns the number of characters stored,
	// not the number wanted.
	line->offset += tvk_vsnprintf(line->buf + line->offset, sizeof(line->buf) - 1 - line->offset, fmt, args);
	va_end(args);
}

static void line_add_char(dns_line_t *line, char c)
{
	// Text may take up to the size minus 2 characters; the line feed and the terminator need the
	// last two bytes. Further characters are dropped.
	if (line->offset < sizeof(line->buf) - 2)
	{
		line->buf[line->offset++] = c;
		line->buf[line->offset] = '\0';
	}
}

// the next reads of the record data: each checks the bytes left first
typedef struct
{
	unsigned char *msg, *msg_end; // the whole message, for compressed names
	unsigned char *ptr, *end; // the data of one record
} dns_reader_t;

// Like the wider reads below, it advances r->ptr only on success.
static int read_u8(dns_reader_t *r, unsigned int *v)
{
	if (1 > r->end - r->ptr)
		return FAIL;

	*v = *r->ptr++;

	return SUCCEED;
}

static int read_u16(dns_reader_t *r, unsigned int *v)
{
	if (2 > r->end - r->ptr)
		return FAIL;

	*v = ns_get16(r->ptr);
	r->ptr += 2;

	return SUCCEED;
}

static int read_u32(dns_reader_t *r, uint32_t *v)
{
	if (4 > r->end - r->ptr)
		return FAIL;

	*v = (uint32_t)ns_get32(r->ptr);
	r->ptr += 4;

	return SUCCEED;
}

// a name inside the record data (it may point anywhere in the message)
static const char *read_name(dns_reader_t *r)
{
	// A copy is advanced, so a failed read leaves the reader in place. The bytes consumed must end
	// by r->end, or the name would run into the next record.
	unsigned char *ptr = r->ptr;
	const char *name;

	if (NULL == (name = get_name(r->msg, r->msg_end, &ptr)) || ptr > r->end)
		return NULL;

	r->ptr = ptr;

	return name;
}

static int add_name(dns_reader_t *r, dns_line_t *line)
{
	const char *name;

	if (NULL == (name = read_name(r)))
		return FAIL;

	line_add(line, " %s", name);

	return SUCCEED;
}

static int add_wks(dns_reader_t *r, dns_line_t *line)
{
	char ip[INET_ADDRSTRLEN];
	const struct protoent *pr;
	const char *proto_name = NULL;
	unsigned int proto;

	// At least five bytes are needed, four for the address and one for the protocol, which is why
	// the result of read_u8 below needs no test. With exactly five the port map is empty and no
	// port is listed.
	if (4 >= r->end - r->ptr)
		return FAIL;

	inet_ntop(AF_INET, r->ptr, ip, sizeof(ip));
	line_add(line, " %s", ip);
	r->ptr += 4;

	read_u8(r, &proto);

	if (NULL != (pr = getprotobynumber((int)proto)))
	{
		proto_name = pr->p_name;
		line_add(line, " %s", proto_name);
	}
	else
		line_add(line, " %d", (int)proto);

	// the most significant bit of the first byte is port 0
	for (int port = 0; r->ptr < r->end; r->ptr++)
	{
		// Each byte covers eight ports: 0x40 in the fourth byte of the map means port 3 * 8 + 1 =
		// 25. port advances for clear bits too, as the loop header increments it.
		for (int bit = 0x80; 0 != bit; bit >>= 1, port++)
		{
			const struct servent *s;

			if (0 == (*r->ptr & bit))
				continue;

			// getservbyport expects network byte order. When the protocol is unknown, proto_name
			// is NULL and a service of any protocol matches.
			if (NULL != (s = getservbyport((int)htons((uint16_t)port), proto_name)))
				line_add(line, " %s", s->s_name);
			else
				line_add(line, " #%d", port);
		}
	}

	return SUCCEED;
}

// one length-prefixed character-string: its bytes in *text and *len
static int read_string(dns_reader_t *r, const unsigned char **text, unsigned int *len)
{
	// The length byte is consumed first, then compared with what remains: a length of 10 with 4
	// bytes left fails.
	if (SUCCEED != read_u8(r, len) || *len > (unsigned int)(r->end - r->ptr))
		return FAIL;

	*text = r->ptr;
	r->ptr += *len;

	return SUCCEED;
}

static int add_hinfo(dns_reader_t *r, dns_line_t *line)
{
	const unsigned char *text;
	unsigned int len;

	if (SUCCEED != read_string(r, &text, &len))
		return FAIL;

	// The text has no terminator, so the precision limits the output to len bytes. Empty strings
	// are left out.
	if (0 != len)
		line_add(line, " \"%.*s\"", (int)len, (const char *)text);

	// A record that ends after its first string is accepted.
	if (r->ptr >= r->end)
		return SUCCEED;

	if (SUCCEED != read_string(r, &text, &len))
		return FAIL;

	if (0 != len)
		line_add(line, " \"%.*s\"", (int)len, (const char *)text);

	return SUCCEED;
}

static int add_txt(dns_reader_t *r, dns_line_t *line)
{
	line_add(line, " \"");

	// the strings are joined inside one pair of quotes
	while (r->ptr < r->end)
	{
		const unsigned char *text;
		unsigned int len;

		if (SUCCEED != read_string(r, &text, &len))
			return FAIL;

		// The strings "ab" and "cd" come out as "abcd" within the quotes.
		for (unsigned int i = 0; i < len; i++)
			line_add_char(line, (char)text[i]);
	}

	line_add(line, "\"");

	return SUCCEED;
}

// the data of one record by its type; FAIL when it cannot be decoded
static int add_record_data(
		dns_reader_t *r, dns_line_t *line, unsigned int type, unsigned int q_class, unsigned int q_len)
{
	unsigned int value[3];
	uint32_t soa[5];
	char ip[INET6_ADDRSTRLEN];

	switch (type)
	{
		case T_A:
		case T_AAAA:
		{
			int family = (T_A == type ? AF_INET : AF_INET6);
			ptrdiff_t size = (T_A == type ? 4 : 16);

			// In other classes the data is not taken for an IP address, and the line ends after
			// the type.
			if (C_IN != q_class && C_HS != q_class)
				return SUCCEED;

			if (size > r->end - r->ptr)
				return FAIL;

			inet_ntop(family, r->ptr, ip, sizeof(ip));
			line_add(line, " %s", ip);

			return SUCCEED;
		}
		case T_NS:
		case T_MD:
		case T_MF:
		case T_CNAME:
		case T_MB:
		case T_MG:
		case T_MR:
		case T_PTR:
			return add_name(r, line);
		case T_SOA:
			if (SUCCEED != add_name(r, line) || SUCCEED != add_name(r, line))
				return FAIL;

			// All five numbers are read before any is printed. With the signed form, 3000000000
			// appears as -1294967296.
			for (uint32_t &v : soa)
			{
				if (SUCCEED != read_u32(r, &v))
					return FAIL;
			}

			// the numbers print as signed values
			for (uint32_t v : soa)
				line_add(line, " %d", (int)(int32_t)v);

			return SUCCEED;
		case T_NULL:
			// The data itself is not shown, only its length.
			line_add(line, " len:%d", (int)q_len);
			return SUCCEED;
		case T_WKS:
			return add_wks(r, line);
		case T_HINFO:
			return add_hinfo(r, line);
		case T_MINFO:
			return SUCCEED == add_name(r, line) ? add_name(r, line) : FAIL;
		case T_MX:
			if (SUCCEED != read_u16(r, &value[0]))
				return FAIL;

			line_add(line, " %d", (int)value[0]);

			return add_name(r, line);
		case T_TXT:
			return add_txt(r, line);
		case T_SRV:
			for (unsigned int &v : value)
			{
				if (SUCCEED != read_u16(r, &v))
					return FAIL;
			}

			line_add(line, " %d %d %d", (int)value[0], (int)value[1], (int)value[2]);

			return add_name(r, line);
		// Types without a case succeed with nothing added, so their lines hold just the name and
		// the type.
		default:
			return SUCCEED;
	}
}

// size must be at least 1, because buf is emptied before anything is checked. It is filled only
// after all records have been decoded, so on FAIL it holds an empty string.
int dns_decode_answer(unsigned char *answer, size_t len, char *buf, size_t size)
{
	unsigned char *msg_end = answer + len, *msg_ptr;
	const HEADER *hp = (const HEADER *)answer;
	tvk_vector_str_t lines;
	int num_query, num_answers, ret = FAIL;
	size_t offset = 0;

	buf[0] = '\0';

	if (HFIXEDSZ > len)
		return FAIL;

	num_query = ntohs(hp->qdcount);
	num_answers = ntohs(hp->ancount);
	msg_ptr = answer + HFIXEDSZ;

	// Questions are skipped without being examined: n bytes of name plus the fixed QFIXEDSZ. The
	// vector does not exist yet, so an error may return directly, while later ones must go through
	// out.
	for (; 0 < num_query && msg_ptr < msg_end; num_query--)
	{
		int n;

		if (0 > (n = dn_skipname(msg_ptr, msg_end)) || n + QFIXEDSZ > msg_end - msg_ptr)
			return FAIL;

		msg_ptr += n + QFIXEDSZ;
	}

	tvk_vector_str_create(&lines);

	// Stops when either the announced count or the message is used up, so a count higher than the
	// records present is no error. A record cut short, however, fails the whole answer.
	for (; 0 < num_answers && msg_ptr < msg_end; num_answers--)
	{
		// The reader first spans the whole message for the name and fixed fields; its end is
		// narrowed once q_len is known to fit.
		dns_reader_t r = {answer, msg_end, msg_ptr, msg_end};
		dns_line_t line;
		const char *name;
		unsigned int type, q_class, q_len;
		uint32_t ttl;

		if (NULL == (name = read_name(&r)))
			goto out;

		line.offset = 0;
		// The name is copied into the line at once, since names in the record data overwrite the
		// same static buffer.
		line_add(&line, "%-20s", name);

		if (SUCCEED != read_u16(&r, &type) || SUCCEED != read_u16(&r, &q_class) || SUCCEED != read_u32(&r, &ttl) ||
				SUCCEED != read_u16(&r, &q_len) || q_len > (unsigned int)(msg_end - r.ptr))
		{
			goto out;
		}

		line_add(&line, " %-8s", decode_type((int)type));

		// the data is read within its length; the next record follows it
		r.end = r.ptr + q_len;

		if (SUCCEED != add_record_data(&r, &line, type, q_class, q_len))
			goto out;

		// Moves on from r.end rather than r.ptr, so data that a type leaves unread is skipped.
		msg_ptr = r.end;
		line.buf[line.offset++] = '\n';
		line.buf[line.offset] = '\0';
		tvk_vector_str_append(&lines, tvk_strdup(NULL, line.buf));
	}

	// Sorting makes the text independent of the order in which the server lists the records.
	tvk_vector_str_sort(&lines, tvk_default_str_compare_func);

	for (int i = 0; i < lines.values_num; i++)
		offset += tvk_snprintf(buf + offset, size - offset, "%s", lines.values[i]);

	// the final line feed
	if (0 != offset)
		buf[offset - 1] = '\0';

	ret = SUCCEED;
out:
	tvk_vector_str_clear_ext(&lines, tvk_str_free);
	tvk_vector_str_destroy(&lines);

	return ret;
}

// Aims the resolver at server alone, on port 53: SUCCEED, or FAIL with the
// message stored.  An IPv6 server goes into the extended server list, as
// the resolver keeps one read from its configuration file.
static int dns_set_server(struct __res_state *res, const char *server, int is_ipv6, AGENT_RESULT *result)
{
	struct in_addr inaddr;
	struct in6_addr in6addr;

	// The address is parsed before the state is touched, so an invalid one leaves the configured
	// servers as they were.
	if (0 == is_ipv6)
	{
		if (0 == inet_aton(server, &inaddr))
		{
			tvk_set_msg_result(result, "Invalid IP address.");
			return FAIL;
		}
	}
	else if (1 != inet_pton(AF_INET6, server, &in6addr))
	{
		tvk_set_msg_result(result, "Invalid IPv6 address.");
		return FAIL;
	}

	// the resolver releases the extended entries only up to its server count
	for (int i = 0; i < MAXNS; i++)
	{
		// For IPv6 an allocated first slot is kept and refilled below. For IPv4 it has to go as
		// well, or the resolver would use it instead of the plain entry.
		if (NULL != res->_u._ext.nsaddrs[i] && (0 != i || 0 == is_ipv6))
		{
			free(res->_u._ext.nsaddrs[i]);
			res->_u._ext.nsaddrs[i] = NULL;
		}
	}

	memset(&res->nsaddr_list[0], 0, sizeof(res->nsaddr_list[0]));

	if (0 == is_ipv6)
	{
		res->nsaddr_list[0].sin_family = AF_INET;
		res->nsaddr_list[0].sin_addr = inaddr;
		res->nsaddr_list[0].sin_port = htons(DNS_DEFAULT_PORT);
	}
	else
	{
		struct sockaddr_in6 *sa6 = res->_u._ext.nsaddrs[0];

		// allocated as the resolver does, which frees it on close
		if (NULL == sa6 && NULL == (sa6 = (struct sockaddr_in6 *)malloc(sizeof(*sa6))))
		{
			tvk_set_msg_result(result, "Cannot initialize DNS subsystem: %s", tvk_strerror(ENOMEM));
			return FAIL;
		}

		memset(sa6, 0, sizeof(*sa6));
		sa6->sin6_family = AF_INET6;
		sa6->sin6_addr = in6addr;
		sa6->sin6_port = htons(DNS_DEFAULT_PORT);
		res->_u._ext.nsaddrs[0] = sa6;
		// the plain entry is unused: the resolver takes the extended one
		res->nsaddr_list[0].sin_family = AF_UNSPEC;
	}

	// -1 marks the slot as having no open socket; a count of 1 keeps the other configured servers
	// out of the query.
	res->_u._ext.nssocks[0] = -1;
	res->nscount = 1;

	return SUCCEED;
}

// A failed or empty response is a valid 0 when short_answer is set and an error otherwise. Wrong
// parameters and setup failures are errors in both forms.
int dns_query(AGENT_REQUEST *request, AGENT_RESULT *result, int short_answer)
{
	struct __res_state res_state_local;
	unsigned char respbuf[DNS_ANSWER_LEN], buf[DNS_QUERY_LEN];
	char zone[MAX_STRING_LEN], text[MAX_STRING_LEN];
	const char *ip, *param;
	const HEADER *hp = (const HEADER *)respbuf;
	const tvk_dns_qtype_t *q;
	unsigned int retrans = 1, retry = 2;
	int res, is_ipv6 = 0, use_tcp = 0;

	if (6 < request->nparam)
		return tvk_fail_too_many_params(result);

	ip = get_rparam(request, 0);

	if (!tvk_param_empty(ip))
	{
		struct addrinfo hints, *ai = NULL;

		memset(&hints, 0, sizeof(hints));
		hints.ai_family = AF_UNSPEC;
		// The text is only classified, without a name lookup. If it is no numeric address, is_ipv6
		// stays 0 and dns_set_server refuses it as IPv4.
		hints.ai_flags = AI_NUMERICHOST;

		if (0 == getaddrinfo(ip, NULL, &hints, &ai))
		{
			is_ipv6 = (AF_INET6 == ai->ai_family);
			freeaddrinfo(ai);
		}
	}

	param = get_rparam(request, 1);
	tvk_strlcpy(zone, tvk_param_empty(param) ? TVK_DNS_DEFAULT_ZONE : param, sizeof(zone));

	param = get_rparam(request, 2);

	if (tvk_param_empty(param))
		param = "SOA";

	for (q = qt; NULL != q->name; q++)
	{
		if (0 == strcasecmp(q->name, param))
			break;
	}

	if (NULL == q->name)
		return tvk_fail_invalid_param(result, 3);

	param = get_rparam(request, 3);

	// The upper limit 0x7FFFFFFF keeps the value positive when it is cast to int for the resolver
	// state; the same holds for retry.
	if (!tvk_param_empty(param) &&
			SUCCEED != is_uint_n_range(param, ~(size_t)0, &retrans, sizeof(retrans), 1, 0x7FFFFFFF))
	{
		return tvk_fail_invalid_param(result, 4);
	}

	param = get_rparam(request, 4);

	if (!tvk_param_empty(param) &&
			SUCCEED != is_uint_n_range(param, ~(size_t)0, &retry, sizeof(retry), 1, 0x7FFFFFFF))
	{
		return tvk_fail_invalid_param(result, 5);
	}

	param = get_rparam(request, 5);

	if (tvk_param_empty(param) || 0 == strcmp(param, "udp"))
		use_tcp = 0;
	else if (0 == strcmp(param, "tcp"))
		use_tcp = 1;
	else
		return tvk_fail_invalid_param(result, 6);

	memset(&res_state_local, 0, sizeof(res_state_local));

	// Loads the system's resolver configuration, whose servers are used when no address is given.
	// After success, each way out must call res_nclose.
	if (-1 == res_ninit(&res_state_local))
		return tvk_fail_msg(result, "Cannot initialize DNS subsystem: %s", tvk_strerror(errno));

	if (-1 == (res = res_nmkquery(&res_state_local, QUERY, zone, C_IN, q->type, NULL, 0, NULL, buf, sizeof(buf))))
	{
		res_nclose(&res_state_local);
		return tvk_fail_msg(result, "Cannot create DNS query: %s", tvk_strerror(errno));
	}

	if (!tvk_param_empty(ip) && SUCCEED != dns_set_server(&res_state_local, ip, is_ipv6, result))
	{
		res_nclose(&res_state_local);
		return SYSINFO_FAIL;
	}

	if (0 != use_tcp)
		res_state_local.options |= RES_USEVC;

	res_state_local.retrans = (int)retrans;
	res_state_local.retry = (int)retry;

	// res goes in as the length of the query and comes back as the length of the response, or -1
	// on failure.
	res = res_nsend(&res_state_local, buf, res, respbuf, sizeof(respbuf));
	res_nclose(&res_state_local);

	// a truncated answer over TCP reports its full length
	if (res > (int)sizeof(respbuf))
		res = (int)sizeof(respbuf);

	if (0 != short_answer)
	{
		// The length is tested first because respbuf holds nothing usable after a failed send.
		// ancount is still in network byte order, which makes no difference when comparing with 0.
		SET_UI64_RESULT(result, (HFIXEDSZ <= res && NOERROR == hp->rcode && 0 != hp->ancount) ? 1 : 0);

		return SYSINFO_SUCCEED;
	}

	if (HFIXEDSZ > res || NOERROR != hp->rcode || 0 == hp->ancount)
		return tvk_fail_msg(result, "Cannot perform DNS query.");

	if (SUCCEED != dns_decode_answer(respbuf, (size_t)res, text, sizeof(text)))
		return tvk_fail_msg(result, "Cannot decode DNS response.");

	tvk_set_text_result(result, text);

	return SYSINFO_SUCCEED;
}

int NET_DNS(AGENT_REQUEST *request, AGENT_RESULT *result)
{
	return dns_query(request, result, 1);
}

int NET_DNS_RECORD(AGENT_REQUEST *request, AGENT_RESULT *result)
{
	return dns_query(request, result, 0);
}
