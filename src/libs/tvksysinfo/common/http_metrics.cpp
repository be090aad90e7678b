// The web page items: a small HTTP/1.1 client that asks the server to close
// after its reply, and the punycode form of internationalised host names.
#include "http_metrics.h"
#include "comms.h"
#include "log.h"
#include "sysinfo.h"
#include "tvkkey.h"
#include "tvkregexp.h"
#include "tvktime.h"
#include "tvkutf8.h"

// Serves three items that each fetch one page over plain TCP and report its text, the time taken
// or the first matching line. Control enters through a handler and goes to get_http_page, which
// takes either a URL in the host parameter or separate host, path and port values. The host is
// turned into ASCII form before the request is written, because the connection and the Host header
// use the same string. Reply and error texts are heap strings that pass from the fetch to the
// handler, which hands them on to the result or frees them.
TVK_METRIC parameters_common_http[] = {{"web.page.get", METRIC_FLAG_PARAMS, WEB_PAGE_GET, "localhost,,80"},
		{"web.page.perf", METRIC_FLAG_PARAMS, WEB_PAGE_PERF, "localhost,,80"},
		{"web.page.regexp", METRIC_FLAG_PARAMS, WEB_PAGE_REGEXP, "localhost,,80,OK"}, {NULL, 0, NULL, NULL}};

#define HTTP_REQUEST_STR "GET %s%s HTTP/1.1\r\nHost: %s%s%s\r\nConnection: close\r\n\r\n"

// the reply is kept in a buffer of this size, terminator included
#define HTTP_MAX_PAGE_LEN (1024 * 1024)

// These are the Bootstring parameters that RFC 3492 fixes for Punycode. Decoders rely on the same
// values, so changing one yields names that resolve differently or not at all.
#define PUNYCODE_BASE 36
#define PUNYCODE_TMIN 1
#define PUNYCODE_TMAX 26
#define PUNYCODE_SKEW 38
#define PUNYCODE_DAMP 700
#define PUNYCODE_INITIAL_BIAS 72
#define PUNYCODE_INITIAL_N 128
#define PUNYCODE_DELIMITER '-'
#define PUNYCODE_PREFIX "xn--"

// the first byte of text refused in a host or path (0x01 to 0x1F, 0x7F), or
// its end
static const char *find_prohibited_char(const char *text)
{
	for (; '\0' != *text; text++)
	{
		// The casts matter where char is signed: UTF-8 bytes from 0x80 up must pass here so that
		// international names reach the punycode step. CR and LF lie in the refused range, so
		// neither can end a request line early.
		if ((0x01 <= (unsigned char)*text && 0x1F >= (unsigned char)*text) || 0x7F == (unsigned char)*text)
			break;
	}

	return text;
}

// a host with any of these, or with exactly one ':', is a URL; two or more
// ':' make a bare IPv6 address
static int host_is_url(const char *host)
{
	const char *colon;

	if (NULL != strpbrk(host, "/@#?[]"))
		return SUCCEED;

	// "localhost:8080" has one colon and is left to parse_url, while "::1" has more and is taken
	// as an address.
	if (NULL != (colon = strchr(host, ':')) && NULL == strchr(colon + 1, ':'))
		return SUCCEED;

	return FAIL;
}

// Splits a URL into host, port and path (all heap strings but the port).
// SUCCEED, or FAIL with a heap error text.
static int parse_url(const char *text, char **host, unsigned short *port, char **path, int *ipv6, char **error)
{
	char *url, *authority, *host_part, *sep = NULL, *p;
	const char *scheme_end;
	size_t authority_len;
	int in_brackets = 0, ret = FAIL;

	if (0 == tvk_strncasecmp(text, "http://", 7))
		url = tvk_strdup(NULL, text);
	else if (NULL != (scheme_end = strstr(text, "://")) && (size_t)(scheme_end - text) <= strcspn(text, "/?#"))
	{
		*error = tvk_dsprintf(NULL, "Unsupported scheme: %.*s.", (int)(scheme_end - text), text);
		return FAIL;
	}
	else
		url = tvk_dsprintf(NULL, "http://%s", text);

	// The fragment is cut first, so it is not sent and the authority can then end only at '/', '?'
	// or the end of the text.
	if (NULL != (p = strchr(url, '#')))
		*p = '\0';

	authority = url + 7;
	authority_len = strcspn(authority, "/?");

	if (0 == authority_len)
	{
		*error = tvk_strdup(NULL, "Invalid or missing host in URL.");
		goto out;
	}

	if (NULL != memchr(authority, '@', authority_len))
	{
		*error = tvk_strdup(NULL, "Unsupported URL format.");
		goto out;
	}

	// Colons inside brackets belong to the address: in "[::1]:8080" only the one after ']' becomes
	// the port separator.
	for (p = authority; p < authority + authority_len; p++)
	{
		if ('[' == *p)
			in_brackets = 1;
		else if (']' == *p)
			in_brackets = 0;
		else if (':' == *p && 0 == in_brackets)
		{
			sep = p;
			break;
		}
	}

	if (NULL != sep)
	{
		char port_text[8];
		size_t port_len = (size_t)(authority + authority_len - sep - 1);

		// "host:" gives length 0 and is refused; at most 7 characters fit beside the terminator,
		// and is_ushort then judges the value.
		if (0 == port_len || sizeof(port_text) <= port_len)
		{
			*error = tvk_strdup(NULL, "URL using bad/illegal format.");
			goto out;
		}

		memcpy(port_text, sep + 1, port_len);
		port_text[port_len] = '\0';

		if (SUCCEED != is_ushort(port_text, port))
		{
			*error = tvk_strdup(NULL, "URL using bad/illegal format.");
			goto out;
		}

		host_part = tvk_dsprintf(NULL, "%.*s", (int)(sep - authority), authority);
	}
	else
	{
		*port = 80;
		host_part = tvk_dsprintf(NULL, "%.*s", (int)authority_len, authority);
	}

	// The connection takes the bare address, so the brackets come off and the flag lets the
	// request put them back. The flag is only ever set here, so the caller must start it at 0.
	if ('[' == *host_part)
	{
		tvk_ltrim(host_part, "[");
		tvk_rtrim(host_part, "]");
		*ipv6 = 1;
	}

	if ('\0' == *host_part)
	{
		tvk_free(host_part);
		*error = tvk_strdup(NULL, "Invalid or missing host in URL.");
		goto out;
	}

	*host = host_part;
	*path = tvk_strdup(NULL, '\0' != authority[authority_len] ? authority + authority_len : "/");
	// Host and path are handed out only after the last check, so a failure leaves the caller just
	// the error text to free.
	ret = SUCCEED;
out:
	tvk_free(url);

	return ret;
}

// Fetches the page: SYSINFO_SUCCEED with the reply in *reply when the caller
// wants it (a heap text), or SYSINFO_FAIL with a heap error text.
static int get_http_page(const char *host, const char *path, const char *port, char **reply, char **error)
{
	const char *bad;
	char *conn_host = NULL, *conn_path = NULL, *request;
	unsigned short port_num;
	int ipv6 = 0, ret = SYSINFO_FAIL;
	tvk_socket_t s;

	if (tvk_param_empty(host))
	{
		*error = tvk_strdup(NULL, tvk_invalid_param_text(1));
		return SYSINFO_FAIL;
	}

	if ('\0' != *(bad = find_prohibited_char(host)))
	{
		*error = tvk_dsprintf(
				NULL, "Incorrect hostname expression. Check hostname part after: %.*s.", (int)(bad - host), host);
		return SYSINFO_FAIL;
	}

	if (NULL != path && '\0' != *(bad = find_prohibited_char(path)))
	{
		*error = tvk_dsprintf(
				NULL, "Incorrect path expression. Check path part after: %.*s.", (int)(bad - path), path);
		return SYSINFO_FAIL;
	}

	if (SUCCEED == host_is_url(host))
	{
		if (!tvk_param_empty(path) || !tvk_param_empty(port))
		{
			*error = tvk_strdup(NULL,
					"Parameters \"path\" and \"port\" must be empty if URL is specified in "
					"\"host\".");
			return SYSINFO_FAIL;
		}

		if (SUCCEED != parse_url(host, &conn_host, &port_num, &conn_path, &ipv6, error))
			return SYSINFO_FAIL;
	}
	else
	{
		if (tvk_param_empty(port))
			port_num = 80;
		else if (SUCCEED != is_ushort(port, &port_num))
		{
			*error = tvk_strdup(NULL, tvk_invalid_param_text(3));
			return SYSINFO_FAIL;
		}

		conn_path = tvk_strdup(NULL, NULL != path ? path : "/");
		conn_host = tvk_strdup(NULL, host);

		// A host with a single colon was already treated as a URL, so a colon here means at least
		// two, hence an IPv6 address.
		if (NULL != strchr(conn_host, ':'))
			ipv6 = 1;
	}

	if (SUCCEED != tvk_http_punycode_encode_url(&conn_host))
	{
		*error = tvk_strdup(NULL, "Cannot encode domain name into punycode.");
		goto out;
	}

	// The slash is added for paths that lack one, such as "index.html", an empty parameter, or
	// "?a=1" cut from a URL without a path.
	request = tvk_dsprintf(NULL, HTTP_REQUEST_STR, '/' == *conn_path ? "" : "/", conn_path, 0 != ipv6 ? "[" : "",
			conn_host, 0 != ipv6 ? "]" : "");

	if (SUCCEED ==
			tvk_tcp_connect(
					&s, CONFIG_SOURCE_IP, conn_host, port_num, CONFIG_TIMEOUT, TVK_CONN_UNENCRYPTED, NULL, NULL))
	{
		if (SUCCEED == tvk_tcp_send_raw(&s, request) && -1 != tvk_tcp_recv_raw_ext(&s, 0))
		{
			if (NULL != reply)
			{
				// The text ends at the first NUL byte or after 1048575 bytes, whichever comes
				// first; the rest of a longer reply is dropped.
				size_t len = strnlen(s.buffer, HTTP_MAX_PAGE_LEN - 1);

				// a reply on the heap is taken over, not copied: a page is mostly that long
				if (TVK_BUF_TYPE_DYN == s.buf_type)
				{
					*reply = s.buffer;
					// The socket goes back to its built-in buffer before tvk_tcp_close runs, so it
					// no longer refers to the block that the caller now owns.
					s.buffer = s.buf_stat;
					s.buf_type = TVK_BUF_TYPE_STAT;
				}
				else
				{
					*reply = (char *)tvk_malloc(NULL, len + 1);
					memcpy(*reply, s.buffer, len);
				}

				(*reply)[len] = '\0';
			}

			ret = SYSINFO_SUCCEED;
		}

		tvk_tcp_close(&s);
	}

	if (SYSINFO_SUCCEED != ret)
		*error = tvk_dsprintf(NULL, "HTTP get error: %s", tvk_socket_strerror());

	// The punycode failure jumps past this point, since request is not assigned by then and its
	// own error text must not be replaced.
	tvk_free(request);
out:
	tvk_free(conn_host);
	tvk_free(conn_path);

	return ret;
}

int WEB_PAGE_GET(AGENT_REQUEST *request, AGENT_RESULT *result)
{
	char *reply = NULL, *error = NULL;

	if (3 < request->nparam)
		return tvk_fail_too_many_params(result);

	if (SYSINFO_SUCCEED !=
			get_http_page(get_rparam(request, 0), get_rparam(request, 1), get_rparam(request, 2), &reply, &error))
	{
		SET_MSG_RESULT(result, error);
		return SYSINFO_FAIL;
	}

	// The reply is the raw one, so the value starts with the status line and headers, followed by
	// the body.
	tvk_rtrim(reply, "\r\n");
	SET_TEXT_RESULT(result, reply);

	return SYSINFO_SUCCEED;
}

int WEB_PAGE_PERF(AGENT_REQUEST *request, AGENT_RESULT *result)
{
	char *error = NULL;
	double start_time;

	if (3 < request->nparam)
		return tvk_fail_too_many_params(result);

	// The clock starts before the parameters are parsed, so the value covers encoding, connecting,
	// sending, receiving and closing.
	start_time = tvk_time();

	if (SYSINFO_SUCCEED !=
			get_http_page(get_rparam(request, 0), get_rparam(request, 1), get_rparam(request, 2), NULL, &error))
	{
		SET_MSG_RESULT(result, error);
		return SYSINFO_FAIL;
	}

	SET_DBL_RESULT(result, tvk_time() - start_time);

	return SYSINFO_SUCCEED;
}

int WEB_PAGE_REGEXP(AGENT_REQUEST *request, AGENT_RESULT *result)
{
	const char *regexp, *length_str, *output;
	char *reply = NULL, *error = NULL, *found = NULL, *line;
	// The default is also the largest length accepted below, so leaving the parameter out asks for
	// the longest result.
	int length = 2147483646;

	if (6 < request->nparam)
		return tvk_fail_too_many_params(result);

	if (4 > request->nparam)
		return tvk_fail_msg(result, "Invalid number of parameters.");

	regexp = get_rparam(request, 3);
	length_str = get_rparam(request, 4);
	output = get_rparam(request, 5);

	if (!tvk_param_empty(length_str) &&
			SUCCEED != is_uint_n_range(length_str, ~(size_t)0, &length, sizeof(length), 0, 2147483646))
	{
		return tvk_fail_invalid_param(result, 5);
	}

	if (NULL == output)
		output = "";

	if (SYSINFO_SUCCEED !=
			get_http_page(get_rparam(request, 0), get_rparam(request, 1), get_rparam(request, 2), &reply, &error))
	{
		SET_MSG_RESULT(result, error);
		return SYSINFO_FAIL;
	}

	// The reply is split in place and header lines are searched like body lines. The last line has
	// no newline, which makes next null and ends the loop.
	for (line = reply; NULL != line;)
	{
		char *next = strchr(line, '\n');

		if (NULL != next)
		{
			*next++ = '\0';

			// After the increment, next[-2] is the byte before the newline. For an empty line that
			// byte lies before line, hence the bound check.
			if (next - 2 >= line && '\r' == next[-2])
				next[-2] = '\0';
		}

		if (SUCCEED == tvk_regexp_sub(line, regexp, output, &found) && NULL != found)
			break;

		line = next;
	}

	tvk_free(reply);

	if (NULL != found)
	{
		// The limit counts characters, not bytes, so the cut position is looked up to avoid
		// splitting a multi-byte character.
		if (tvk_strlen_utf8(found) > (size_t)length)
			found[tvk_strlen_utf8_nchars(found, (size_t)length)] = '\0';

		SET_STR_RESULT(result, found);
	}
	else
		SET_STR_RESULT(result, tvk_strdup(NULL, ""));

	return SYSINFO_SUCCEED;
}

// Maps 0 to 25 onto a to z and 26 to 35 onto 0 to 9, so 10 gives 'k' and 27 gives '1'.
char punycode_encode_digit(int c)
{
	if (0 <= c && 25 >= c)
		return (char)('a' + c);

	if (26 <= c && 35 >= c)
		return (char)('0' + c - 26);

	THIS_SHOULD_NEVER_HAPPEN;

	return '\0';
}

// Computes the bias for the next code point from the delta just written. The first delta is damped
// far more than later ones: 745 with 6 points gives 745 / 700 = 1, then 36 * 1 / 39 = 0.
static uint32_t punycode_adapt(uint32_t delta, uint32_t numpoints, int firsttime)
{
	uint32_t k = 0;

	delta = 0 != firsttime ? delta / PUNYCODE_DAMP : delta / 2;
	delta += delta / numpoints;

	while (delta > ((PUNYCODE_BASE - PUNYCODE_TMIN) * PUNYCODE_TMAX) / 2)
	{
		delta /= PUNYCODE_BASE - PUNYCODE_TMIN;
		k += PUNYCODE_BASE;
	}

	return k + (PUNYCODE_BASE - PUNYCODE_TMIN + 1) * delta / (delta + PUNYCODE_SKEW);
}

// Appends one label to the buffer. The ASCII characters are copied first, then each other code
// point is written as a variable-length number telling its value and position. The code points of
// "bücher" become "xn--bcher-kva".
int punycode_encode_part(const uint32_t *codepoints, size_t count, char **buffer, size_t *size, size_t *offset)
{
	char out[TVK_PUNYCODE_MAX_LEN + 1];
	size_t out_len = 0, basic = 0, h, i;
	uint32_t n = PUNYCODE_INITIAL_N, delta = 0, bias = PUNYCODE_INITIAL_BIAS;

	// An empty label adds nothing, so a trailing dot in a host name survives.
	if (0 == count)
		return SUCCEED;

	if (TVK_PUNYCODE_MAX_LEN < count)
		return FAIL;

	for (i = 0; i < count; i++)
	{
		if (0x80 > codepoints[i])
			out[out_len++] = (char)codepoints[i];
	}

	if (out_len == count)
	{
		tvk_strncpy_alloc(buffer, size, offset, out, out_len);
		return SUCCEED;
	}

	basic = out_len;

	// At least one code point is not ASCII here, so basic is below the limit and the delimiter
	// fits without a check.
	if (0 < basic)
		out[out_len++] = PUNYCODE_DELIMITER;

	// h counts the code points already placed. Each round takes the smallest value not yet
	// handled, and one must exist while h is below count.
	for (h = basic; h < count;)
	{
		uint32_t m = UINT32_MAX;

		for (i = 0; i < count; i++)
		{
			if (codepoints[i] >= n && codepoints[i] < m)
				m = codepoints[i];
		}

		// Dividing instead of multiplying keeps the overflow test itself from overflowing.
		if ((m - n) > (UINT32_MAX - delta) / (uint32_t)(h + 1))
			return FAIL;

		delta += (m - n) * (uint32_t)(h + 1);
		n = m;

		for (i = 0; i < count; i++)
		{
			if (codepoints[i] < n && 0 == ++delta)
				return FAIL;

			if (codepoints[i] == n)
			{
				uint32_t q = delta;

				for (uint32_t k = PUNYCODE_BASE;; k += PUNYCODE_BASE)
				{
					// The threshold is k - bias held within 1 to 26. For "bücher" delta is 124 * 6
					// + 1 = 745 and bias 72, so the thresholds 1, 1 and 26 give the digits 10, 21
					// and 0, written "kva".
					uint32_t t =
							k <= bias ? PUNYCODE_TMIN : (k >= bias + PUNYCODE_TMAX ? PUNYCODE_TMAX : k - bias);

					if (q < t)
						break;

					if (TVK_PUNYCODE_MAX_LEN <= out_len)
						return FAIL;

					out[out_len++] = punycode_encode_digit((int)(t + (q - t) % (PUNYCODE_BASE - t)));
					q = (q - t) / (PUNYCODE_BASE - t);
				}

				if (TVK_PUNYCODE_MAX_LEN <= out_len)
					return FAIL;

				out[out_len++] = punycode_encode_digit((int)q);
				bias = punycode_adapt(delta, (uint32_t)(h + 1), h == basic);
				delta = 0;
				h++;
			}
		}

		// Moving n past the value just handled keeps the next search from finding it again, and
		// delta counts that step.
		delta++;
		n++;
	}

	// The label is complete in out before the buffer is touched, so a failure above appends
	// nothing.
	tvk_strcpy_alloc(buffer, size, offset, PUNYCODE_PREFIX);
	tvk_strncpy_alloc(buffer, size, offset, out, out_len);

	return SUCCEED;
}

// Decodes one UTF-8 character at *p, advancing it; FAIL for any sequence but
// an ASCII byte or a two- to four-byte lead with its continuation bytes.
static int utf8_next_codepoint(const char **p, const char *end, uint32_t *cp)
{
	const unsigned char *s = (const unsigned char *)*p;
	size_t len, i;

	if (0x80 > *s)
	{
		*cp = *s;
		len = 1;
	}
	else if (0xC0 == (*s & 0xE0))
	{
		*cp = *s & 0x1F;
		len = 2;
	}
	else if (0xE0 == (*s & 0xF0))
	{
		*cp = *s & 0x0F;
		len = 3;
	}
	else if (0xF0 == (*s & 0xF8))
	{
		*cp = *s & 0x07;
		len = 4;
	}
	else
		return FAIL;

	// The length is checked before the continuation bytes are read, so a sequence cut off by the
	// end of the host fails.
	if ((size_t)(end - *p) < len)
		return FAIL;

	// Each continuation byte adds six bits: 0xC3 0xBC starts as 3 and becomes 3 * 64 + 60 = 252.
	for (i = 1; i < len; i++)
	{
		if (0x80 != (s[i] & 0xC0))
			return FAIL;

		*cp = (*cp << 6) | (s[i] & 0x3F);
	}

	*p += len;

	return SUCCEED;
}

// Rewrites only the host part of *url, label by label, and replaces the string when it succeeds.
// An all-ASCII host succeeds without a change, and on failure *url is left as it was.
int tvk_http_punycode_encode_url(char **url)
{
	const char *start, *end, *p;
	char *encoded = NULL;
	size_t encoded_size = 0, encoded_offset = 0, count = 0;
	// one more than a label may hold, so an overlong label reaches the encoder's check
	uint32_t codepoints[TVK_PUNYCODE_MAX_LEN + 1];

	if (NULL != (start = strchr(*url, '@')))
		start++;
	else if (NULL != (start = strstr(*url, "://")))
		start += 3;
	else
		start = *url;

	// A bare IPv6 address stops at its first colon, so only an ASCII piece or nothing is examined
	// and the address stays unchanged.
	end = start + strcspn(start, ":/");

	for (p = start; p < end && 0 == (0x80 & (unsigned char)*p); p++)
		;

	if (p == end)
		return SUCCEED;

	for (p = start; p < end;)
	{
		uint32_t cp;

		if ('.' == *p)
		{
			if (SUCCEED != punycode_encode_part(codepoints, count, &encoded, &encoded_size, &encoded_offset))
				goto fail;

			tvk_chrcpy_alloc(&encoded, &encoded_size, &encoded_offset, '.');
			count = 0;
			p++;
			continue;
		}

		if (SUCCEED != utf8_next_codepoint(&p, end, &cp))
			goto fail;

		// Code points beyond the array are dropped, but count then stays one above the limit,
		// which makes punycode_encode_part fail instead of shortening the label.
		if (count < ARRSIZE(codepoints))
			codepoints[count++] = cp;
	}

	// The last label has no dot after it, so it is encoded here.
	if (SUCCEED != punycode_encode_part(codepoints, count, &encoded, &encoded_size, &encoded_offset))
		goto fail;

	if (NULL == encoded)
		encoded = tvk_strdup(NULL, "");

	*url = tvk_dsprintf(*url, "%.*s%s%s", (int)(start - *url), *url, encoded, end);
	tvk_free(encoded);

	return SUCCEED;
fail:
	tvk_free(encoded);

	return FAIL;
}
