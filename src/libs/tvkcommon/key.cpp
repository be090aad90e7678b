// Item key parameter syntax and the validators of configuration values,
// item parameters and network addresses.

#include "common.h"
#include "log.h"

#include <ctype.h>
#include <math.h>

#include <string>

int is_key_char(unsigned char c)
{
	if (0 != isalnum(c) || '.' == c || '-' == c || '_' == c)
		return SUCCEED;

	return FAIL;
}

int is_hostname_char(unsigned char c)
{
	if (0 != isalnum(c) || ' ' == c || '.' == c || '-' == c || '_' == c)
		return SUCCEED;

	return FAIL;
}

namespace
{

// Receives the characters of the wanted parameter: stores them while they fit
// in the buffer (leaving room for the terminator), or only counts them when
// there is no buffer.
struct param_sink
{
	char *buf;
	size_t max_len;
	size_t len;
	bool overflow;

	void put(char c)
	{
		if (NULL != buf)
		{
			if (len + 1 >= max_len)
			{
				overflow = true;
				return;
			}

			buf[len] = c;
		}

		len++;
	}
};

// Takes every parameter of a list as it is completed: the sink holds its text,
// which is copied out, and the sink is emptied for the next one.
struct param_list
{
	char **params;
	tvk_request_parameter_type_t *types;
	int num;
	int alloc;

	void take(param_sink *sink, tvk_request_parameter_type_t type)
	{
		if (num == alloc)
		{
			alloc = (0 == alloc ? 8 : alloc * 2);
			params = (char **)tvk_realloc(params, (size_t)alloc * sizeof(char *));
			types = (tvk_request_parameter_type_t *)tvk_realloc(
					types, (size_t)alloc * sizeof(tvk_request_parameter_type_t));
		}

		params[num] = (char *)tvk_malloc(NULL, sink->len + 1);
		memcpy(params[num], sink->buf, sink->len);
		params[num][sink->len] = '\0';
		types[num++] = type;
		sink->len = 0;
	}

	void clear()
	{
		for (; 0 < num; num--)
			tvk_free(params[num - 1]);

		tvk_free(params);
		tvk_free(types);
		alloc = 0;
	}
};

// Where and how a walk over a parameter list ended.
struct param_walk
{
	const char *stop; // past the list's ']' (key mode) or at the offending character
	int count; // parameters read completely
	bool found; // the wanted parameter was read completely
	tvk_request_parameter_type_t type; // the wanted parameter's kind
};

// Reads a quoted text whose opening quote is at *c.  With keep_quoting the
// text is passed on as written (an array element); otherwise without its
// quotes and with each backslash-quote as a quote.  Returns false at the end of
// the text, with *c on the terminator.
bool walk_quoted(const char **c, param_sink *sink, bool keep_quoting)
{
	const char *p = *c + 1;

	if (NULL != sink && keep_quoting)
		sink->put('"');

	for (;;)
	{
		if ('\0' == *p)
		{
			*c = p;
			return false;
		}

		if ('\\' == *p && '"' == p[1])
		{
			if (NULL != sink)
			{
				if (keep_quoting)
					sink->put('\\');
				sink->put('"');
			}

			p += 2;
			continue;
		}

		if ('"' == *p)
			break;

		if (NULL != sink)
			sink->put(*p);
		p++;
	}

	if (NULL != sink && keep_quoting)
		sink->put('"');

	*c = p + 1;

	return true;
}

// Reads the elements of an array whose '[' is at *c, passing them on with the
// blanks before each element and after each quoted element dropped.  Returns
// true with *c past the closing ']', false with *c on the offending character.
bool walk_array(const char **c, param_sink *sink)
{
	const char *p = *c + 1;

	for (;;)
	{
		while (' ' == *p)
			p++;

		switch (*p)
		{
			case '\0':
			case '[': // arrays do not nest
				*c = p;
				return false;
			case ']':
				*c = p + 1;
				return true;
			case ',':
				if (NULL != sink)
					sink->put(',');
				p++;
				continue;
			case '"':
				if (false == walk_quoted(&p, sink, true))
				{
					*c = p;
					return false;
				}

				while (' ' == *p)
					p++;

				if (',' == *p)
				{
					if (NULL != sink)
						sink->put(',');
					p++;
					continue;
				}

				if (']' == *p)
				{
					*c = p + 1;
					return true;
				}

				*c = p;
				return false;
			default:
				while ('\0' != *p && ',' != *p && ']' != *p)
				{
					if (NULL != sink)
						sink->put(*p);
					p++;
				}
				continue;
		}
	}
}

// The one reading of a parameter list.  In key mode the list ends at the ']'
// that closes it and the end of the text is an error; otherwise the list is
// the whole text and a ']' outside an array is an error.  With wanted above 0
// the walk ends as soon as that parameter has been read, its text going to the
// sink.  With a list every parameter goes to the sink and then to the list.
// Returns true when the list (or the wanted parameter) was read without a
// syntax error.
bool walk_params(
		const char *p, bool key_mode, int wanted, param_sink *sink, param_walk *walk, param_list *list = NULL)
{
	const char *c = p;
	int num = 1;

	walk->count = 0;
	walk->found = false;
	walk->type = REQUEST_PARAMETER_TYPE_UNDEFINED;

	for (;;)
	{
		tvk_request_parameter_type_t type = REQUEST_PARAMETER_TYPE_UNDEFINED;
		param_sink *psink = (num == wanted || NULL != list ? sink : NULL);

		while (' ' == *c)
			c++;

		switch (*c)
		{
			case ',':
			case '\0':
			case ']':
				break; // an empty parameter
			case '[':
				if (false == walk_array(&c, psink))
				{
					walk->stop = c;
					return false;
				}

				type = REQUEST_PARAMETER_TYPE_ARRAY;
				while (' ' == *c)
					c++;
				break;
			case '"':
				if (false == walk_quoted(&c, psink, false))
				{
					walk->stop = c;
					return false;
				}

				type = REQUEST_PARAMETER_TYPE_STRING;
				while (' ' == *c)
					c++;
				break;
			default:
				// trailing blanks belong to an unquoted parameter
				while ('\0' != *c && ',' != *c && ']' != *c)
				{
					if (NULL != psink)
						psink->put(*c);
					c++;
				}

				type = REQUEST_PARAMETER_TYPE_STRING;
				break;
		}

		// what may follow a parameter: the next one or the end of the list
		if (',' == *c || ('\0' == *c && !key_mode) || (']' == *c && key_mode))
		{
			walk->count = num;

			if (NULL != list)
				list->take(sink, type);

			if (num == wanted)
			{
				walk->found = true;
				walk->type = type;
				walk->stop = c;
				return true;
			}

			if (',' != *c)
			{
				walk->stop = ('\0' == *c ? c : c + 1);
				return true;
			}

			c++;
			num++;
			continue;
		}

		walk->stop = c;
		return false;
	}
}

} // namespace

int parse_key(const char **exp)
{
	const char *s = *exp;
	param_walk walk;

	while (SUCCEED == is_key_char((unsigned char)*s))
		s++;

	if (s == *exp)
		return FAIL;

	if ('[' != *s)
	{
		*exp = s;
		return SUCCEED;
	}

	if (false == walk_params(s + 1, true, 0, NULL, &walk))
	{
		*exp = walk.stop;
		return FAIL;
	}

	*exp = walk.stop;

	return SUCCEED;
}

int num_param(const char *p)
{
	param_walk walk;

	if (NULL == p)
		return 0;

	if (false == walk_params(p, false, 0, NULL, &walk))
		return 0;

	return walk.count;
}

int get_param(const char *p, int num, char *buf, size_t max_len, tvk_request_parameter_type_t *type)
{
	param_sink sink = {buf, max_len, 0, false};
	param_walk walk;

	if (NULL != type)
		*type = REQUEST_PARAMETER_TYPE_UNDEFINED;

	if (0 == max_len)
		return 1;

	buf[0] = '\0';

	if (NULL == p || 1 > num)
		return 1;

	if (false == walk_params(p, false, num, &sink, &walk) || false == walk.found || sink.overflow)
	{
		buf[0] = '\0';
		return 1;
	}

	buf[sink.len] = '\0';

	if (NULL != type)
		*type = walk.type;

	return 0;
}

char *get_param_dyn(const char *p, int num, tvk_request_parameter_type_t *type)
{
	param_sink sink = {NULL, 0, 0, false};
	param_walk walk;
	char *buf = NULL;

	if (NULL != type)
		*type = REQUEST_PARAMETER_TYPE_UNDEFINED;

	if (NULL == p || 1 > num)
		return NULL;

	if (false == walk_params(p, false, num, &sink, &walk) || false == walk.found)
		return NULL;

	buf = (char *)tvk_malloc(buf, sink.len + 1);

	if (0 != get_param(p, num, buf, sink.len + 1, type))
		tvk_free(buf);

	return buf;
}

int split_params(const char *p, char ***params, tvk_request_parameter_type_t **types)
{
	param_list list = {NULL, NULL, 0, 0};
	param_walk walk;
	bool parsed;

	*params = NULL;
	*types = NULL;

	if (NULL == p)
		return 0;

	// no parameter is longer than the list it stands in
	size_t len = strlen(p);
	param_sink sink = {(char *)tvk_malloc(NULL, len + 1), len + 1, 0, false};

	parsed = walk_params(p, false, 0, &sink, &walk, &list);
	tvk_free(sink.buf);

	if (false == parsed)
	{
		list.clear();
		return 0;
	}

	*params = list.params;
	*types = list.types;

	return list.num;
}

static int hex_digit_value(unsigned char c)
{
	if ('0' <= c && c <= '9')
		return c - '0';

	if ('a' <= c && c <= 'f')
		return c - 'a' + 10;

	if ('A' <= c && c <= 'F')
		return c - 'A' + 10;

	return -1;
}

// the digits of base 10 or 16 (either case) as is_uint_n_range reads them
static int uint_n_range(
		const char *str, size_t n, void *value, size_t size, tvk_uint64_t min, tvk_uint64_t max, unsigned int base)
{
	tvk_uint64_t value_uint64 = 0;

	if (NULL == str || '\0' == *str || 0 == n || sizeof(tvk_uint64_t) < size || (0 == size && NULL != value))
		return FAIL;

	while ('\0' != *str && 0 < n--)
	{
		unsigned char c = (unsigned char)*str++;
		int d = (10 == base ? (0 != isdigit(c) ? c - '0' : -1) : hex_digit_value(c));

		if (0 > d)
			return FAIL;

		tvk_uint64_t digit = (tvk_uint64_t)d;

		// the next step would overflow: for base 16 a seventeenth significant digit
		if ((TVK_MAX_UINT64 - digit) / base < value_uint64)
			return FAIL;

		value_uint64 = value_uint64 * base + digit;
	}

	if (min > value_uint64 || value_uint64 > max)
		return FAIL;

	if (NULL != value)
	{
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
		memcpy(value, (unsigned char *)&value_uint64 + sizeof(value_uint64) - size, size);
#else
		memcpy(value, &value_uint64, size);
#endif
	}

	return SUCCEED;
}

int is_uint_n_range(const char *str, size_t n, void *value, size_t size, tvk_uint64_t min, tvk_uint64_t max)
{
	return uint_n_range(str, n, value, size, min, max, 10);
}

int is_hex_n_range(const char *str, size_t n, void *value, size_t size, tvk_uint64_t min, tvk_uint64_t max)
{
	return uint_n_range(str, n, value, size, min, max, 16);
}

int tvk_number_parse(const char *number, int *len)
{
	int digits = 0, dots = 0;

	*len = 0;

	for (;;)
	{
		if (0 != isdigit((unsigned char)number[*len]))
		{
			(*len)++;
			digits++;
			continue;
		}

		if ('.' == number[*len])
		{
			if (0 != dots)
				break;

			(*len)++;
			dots++;
			continue;
		}

		break;
	}

	if (0 == digits)
		return FAIL;

	if ('e' == number[*len] || 'E' == number[*len])
	{
		(*len)++;

		if ('-' == number[*len] || '+' == number[*len])
			(*len)++;

		if (0 == isdigit((unsigned char)number[*len]))
			return FAIL;

		while (0 != isdigit((unsigned char)number[*len]))
			(*len)++;

		if ('.' == number[*len] || 'e' == number[*len] || 'E' == number[*len])
			return FAIL;
	}

	return SUCCEED;
}

int is_double(const char *str, double *value)
{
	const char *p = str;
	char *end = NULL;
	int len;
	double tmp;

	if (NULL == str)
		return FAIL;

	if ('-' == *p || '+' == *p)
		p++;

	if (SUCCEED != tvk_number_parse(p, &len) || '\0' != p[len])
		return FAIL;

	errno = 0;
	tmp = strtod(str, &end);

	if ('\0' != *end || HUGE_VAL == tmp || -HUGE_VAL == tmp || EDOM == errno)
		return FAIL;

	if (NULL != value)
		*value = tmp;

	return SUCCEED;
}

tvk_uint64_t suffix2factor(char c)
{
	switch (c)
	{
		case 'K':
			return UINT64_C(1024);
		case 'M':
			return UINT64_C(1024) * 1024;
		case 'G':
			return UINT64_C(1024) * 1024 * 1024;
		case 'T':
			return UINT64_C(1024) * 1024 * 1024 * 1024;
		case 's':
			return 1;
		case 'm':
			return 60;
		case 'h':
			return 60 * 60;
		case 'd':
			return 24 * 60 * 60;
		case 'w':
			return 7 * 24 * 60 * 60;
		default:
			return 1;
	}
}

int str2uint64(const char *str, const char *suffixes, tvk_uint64_t *value)
{
	size_t sz;
	tvk_uint64_t factor = 1, number;

	if (NULL == str || 0 == (sz = strlen(str)))
		return FAIL;

	if (NULL != suffixes && NULL != strchr(suffixes, str[sz - 1]))
	{
		factor = suffix2factor(str[sz - 1]);
		sz--;
	}

	if (SUCCEED != is_uint_n_range(str, sz, &number, sizeof(number), 0, TVK_MAX_UINT64))
		return FAIL;

	// a size that does not fit in 64 bits is an error, not a wrapped value
	if (TVK_MAX_UINT64 / factor < number)
		return FAIL;

	*value = number * factor;

	return SUCCEED;
}

#define TVK_MAX_HOSTNAME_LEN 128
#define TVK_MAX_DNSNAME_LEN 255

// A message already in *error is freed, not leaked, when a new one replaces it.
int tvk_check_hostname(const char *hostname, char **error)
{
	size_t len = 0;

	if (NULL == hostname)
		hostname = "";

	for (; '\0' != hostname[len]; len++)
	{
		if (FAIL == is_hostname_char((unsigned char)hostname[len]))
		{
			if (NULL != error)
				*error = tvk_dsprintf(*error, "name contains invalid character '%c'", hostname[len]);
			return FAIL;
		}
	}

	if (0 == len)
	{
		if (NULL != error)
			*error = tvk_strdup(*error, "name is empty");
		return FAIL;
	}

	if (TVK_MAX_HOSTNAME_LEN < len)
	{
		if (NULL != error)
			*error = tvk_dsprintf(*error, "name is too long (max %d characters)", TVK_MAX_HOSTNAME_LEN);
		return FAIL;
	}

	return SUCCEED;
}

int tvk_validate_hostname(const char *hostname)
{
	size_t len;
	int dot = 0;

	if (NULL == hostname || 0 == isalnum((unsigned char)hostname[0]))
		return FAIL;

	for (len = 1; '\0' != hostname[len]; len++)
	{
		unsigned char c = (unsigned char)hostname[len];

		if ('.' == c)
		{
			if (0 != dot)
				return FAIL;

			dot = 1;
			continue;
		}

		if (0 == isalnum(c) && '-' != c && '_' != c)
			return FAIL;

		dot = 0;
	}

	if (TVK_MAX_DNSNAME_LEN < len)
		return FAIL;

	return SUCCEED;
}

int is_ip4(const char *ip)
{
	const char *p = ip;
	int digits = 0, dots = 0, res = FAIL;
	unsigned int octet = 0;

	tarvik_log(LOGLEVEL_DEBUG, "In %s() ip:'%s'", __func__, ip);

	for (;;)
	{
		if (0 != isdigit((unsigned char)*p))
		{
			if (3 == digits)
				break;

			octet = octet * 10 + (unsigned int)(*p - '0');
			digits++;
		}
		else if ('.' == *p || '\0' == *p)
		{
			if (0 == digits || 255 < octet)
				break;

			if ('\0' == *p)
			{
				if (3 == dots)
					res = SUCCEED;
				break;
			}

			if (3 == dots++)
				break;

			digits = 0;
			octet = 0;
		}
		else
			break;

		p++;
	}

	tarvik_log(LOGLEVEL_DEBUG, "End of %s():%s", __func__, tvk_result_string(res));

	return res;
}

// Groups of at most four hexadecimal digits between colons, of which one pair
// may stand together ('::', which may open or close the text); a single colon
// at either end leaves an empty group.
static int ip6_groups(const char *p, int max_colons)
{
	int colons = 0, double_colons = 0, digits = 0;

	for (const char *c = p; '\0' != *c; c++)
	{
		if (':' == *c)
		{
			if (c > p && ':' == c[-1])
			{
				if (1 < ++double_colons)
					return FAIL;
			}
			else if ((c == p || '\0' == c[1]) && ':' != c[1])
				return FAIL;

			colons++;
			digits = 0;
		}
		else if (0 == isxdigit((unsigned char)*c) || 4 < ++digits)
			return FAIL;
	}

	return 2 <= colons && colons <= max_colons ? SUCCEED : FAIL;
}

int is_ip6(const char *ip)
{
	const char *last_colon = strrchr(ip, ':');
	int res = FAIL;

	tarvik_log(LOGLEVEL_DEBUG, "In %s() ip:'%s'", __func__, ip);

	if (NULL != last_colon && NULL != strchr(last_colon, '.'))
	{
		// an IPv4 address after the last colon takes the place of two groups
		if (SUCCEED == is_ip4(last_colon + 1))
		{
			std::string head(ip, (size_t)(last_colon - ip) + 1);

			res = ip6_groups((head + "0").c_str(), 6);
		}
	}
	else if (NULL != last_colon)
		res = ip6_groups(ip, 7);

	tarvik_log(LOGLEVEL_DEBUG, "End of %s():%s", __func__, tvk_result_string(res));

	return res;
}

int is_ip(const char *ip)
{
	return SUCCEED == is_ip4(ip) ? SUCCEED : is_ip6(ip);
}

int is_supported_ip(const char *ip)
{
	return is_ip4(ip);
}

int parse_serveractive_element(char *str, char **host, unsigned short *port, unsigned short port_default)
{
	char *r;

	*port = port_default;

	if (NULL != (r = strchr(str, ':')))
	{
		// port 0 and an empty host give a destination nothing can connect to
		if (r == str || SUCCEED != is_uint_n_range(r + 1, ~(size_t)0, port, sizeof(unsigned short), 1, 0xFFFF))
		{
			return FAIL;
		}

		*r = '\0';
		*host = tvk_strdup(NULL, str);
		*r = ':';
	}
	else
	{
		if ('\0' == *str)
			return FAIL;

		*host = tvk_strdup(NULL, str);
	}

	return SUCCEED;
}

int tvk_hex2bin(const unsigned char *p_hex, unsigned char *buf, int buf_len)
{
	int stored = 0;

	while ('\0' != *p_hex)
	{
		int high, low;

		if (0 > (high = hex_digit_value(p_hex[0])) || '\0' == p_hex[1] || 0 > (low = hex_digit_value(p_hex[1])) ||
				stored >= buf_len)
		{
			return FAIL;
		}

		buf[stored++] = (unsigned char)(high << 4 | low);
		p_hex += 2;
	}

	return stored;
}
