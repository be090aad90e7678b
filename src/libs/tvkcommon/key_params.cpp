// Whole item keys and lists: the rewriting of key parameters through a
// callback, parameters of a whole key, host:key splits, and small list and
// text comparisons.

#include "common.h"
#include "log.h"

#include <ctype.h>

#include <string>

// the value of a parameter as written: a quoted one without its quotes and
// with each backslash-quote turned into a quote
static char *unquote_key_param_dyn(const char *p, size_t len, int quoted)
{
	if (0 == quoted)
	{
		char *out = (char *)tvk_malloc(NULL, len + 1);

		memcpy(out, p, len);
		out[len] = '\0';

		return out;
	}

	int unused;

	return tvk_function_param_unquote_dyn(p, len, &unused);
}

// A replacement keeps the key's grammar: quoted when the parameter was, or
// when it starts like a quoted parameter or an array or holds a separator.
// FAIL when it needs quotes but ends with a backslash, which the grammar
// cannot quote.
static int quote_key_param(char **param, int quoted)
{
	const char *p = *param;
	size_t len = strlen(p);

	if (0 == quoted && '"' != *p && ' ' != *p && '[' != *p && NULL == strchr(p, ',') && NULL == strchr(p, ']'))
		return SUCCEED;

	if (0 < len && '\\' == p[len - 1])
		return FAIL;

	char *out = tvk_dyn_escape_string(p, "\"");

	tvk_free(*param);
	*param = tvk_dsprintf(NULL, "\"%s\"", out);
	tvk_free(out);

	return SUCCEED;
}

int replace_key_param(char **data, int key_type, size_t l, size_t *r, int level, int num, int quoted,
		replace_key_param_f cb, void *cb_data)
{
	char *param = unquote_key_param_dyn(*data + l, *r - l + 1, quoted), *param_new = NULL;
	int ret = cb(param, key_type, level, num, quoted, cb_data, &param_new);

	if (NULL != param_new)
	{
		// the key name is no parameter: it goes in as given
		if (0 != level && SUCCEED != quote_key_param(&param_new, quoted))
			ret = FAIL;
		else
			tvk_replace_string(data, l, r, param_new);
	}

	tvk_free(param_new);
	tvk_free(param);

	return ret;
}

// the end of the name: key characters, or for an OID everything before '['
// with user macros and discovery function macros taken whole
static size_t key_name_end(const char *data, int key_type)
{
	size_t i = 0;

	if (TVK_KEY_TYPE_ITEM == key_type)
	{
		while (SUCCEED == is_key_char((unsigned char)data[i]))
			i++;

		return i;
	}

	while ('\0' != data[i] && '[' != data[i])
	{
		int macro_r, context_l, context_r;
		unsigned char op;
		tvk_token_t token;

		if ('{' == data[i] && '$' == data[i + 1] &&
				SUCCEED == tvk_user_macro_parse(data + i, &macro_r, &context_l, &context_r, &op))
		{
			i += (size_t)macro_r + 1;
		}
		else if ('{' == data[i] && '{' == data[i + 1] && '#' == data[i + 2] &&
				SUCCEED == tvk_token_parse_nested_macro(data, data + i, &token) &&
				TVK_TOKEN_LLD_FUNC_MACRO == token.type)
		{
			i = token.loc.r + 1;
		}
		else
			i++;
	}

	return i;
}

// after a parameter (and its blanks) a ',' leads to the next one and a ']'
// closes the array or the list (*closing 1); either is passed over
static int pass_separator(const char *data, size_t *i, int *closing)
{
	if (',' != data[*i] && ']' != data[*i])
		return FAIL;

	*closing = (']' == data[*i]);
	(*i)++;

	return SUCCEED;
}

int replace_key_params_dyn(
		char **data, int key_type, replace_key_param_f cb, void *cb_data, char *error, size_t maxerrlen)
{
	size_t i = key_name_end(*data, key_type), r;
	int ret, num = 0, saved_num = 0, array = 0, closing;

	if (0 == i)
		goto fail;

	r = i - 1;

	if (SUCCEED != (ret = replace_key_param(data, key_type, 0, &r, 0, 0, 0, cb, cb_data)))
		return ret;

	i = r + 1;

	if ('\0' == (*data)[i])
		return SUCCEED;

	if ('[' != (*data)[i])
		goto fail;

	// the parameter grammar of item keys, with the position of each parameter
	for (i++;;)
	{
		char c = (*data)[i];
		int quoted = 0;
		size_t l = i;

		if (' ' == c)
		{
			i++;
			continue;
		}

		if ('[' == c)
		{
			if (0 != array)
				goto fail;

			array = 1;
			saved_num = num + 1;
			num = 0;
			i++;
			continue;
		}

		if ('\0' == c)
			goto fail;

		if ('"' == c)
		{
			for (i++; '"' != (*data)[i]; i++)
			{
				if ('\0' == (*data)[i])
					goto fail;

				if ('\\' == (*data)[i] && '"' == (*data)[i + 1])
					i++;
			}

			quoted = 1;
			r = i;
		}
		else if (',' == c || ']' == c)
			r = l - 1; // an empty parameter
		else
		{
			while ('\0' != (*data)[i] && ',' != (*data)[i] && ']' != (*data)[i])
				i++;

			r = i - 1;
		}

		if (SUCCEED !=
				(ret = replace_key_param(data, key_type, l, &r, 0 != array ? 2 : 1, ++num, quoted, cb, cb_data)))
		{
			return ret;
		}

		i = r + 1;

		if (0 != quoted)
		{
			while (' ' == (*data)[i])
				i++;
		}

		if (SUCCEED != pass_separator(*data, &i, &closing))
			goto fail;

		if (0 == closing)
			continue;

		if (0 == array)
			break;

		// the array's end: blanks, then the next parameter or the end of the list
		array = 0;
		num = saved_num;

		while (' ' == (*data)[i])
			i++;

		if (SUCCEED != pass_separator(*data, &i, &closing))
			goto fail;

		if (0 == closing)
			continue;

		break;
	}

	if ('\0' == (*data)[i])
		return SUCCEED;
fail:
	tvk_snprintf(error, maxerrlen, "Invalid %s at position " TVK_FS_UI64,
			TVK_KEY_TYPE_ITEM == key_type ? "item key" : "SNMP OID", (tvk_uint64_t)i);

	return FAIL;
}

// the text between the first '[' and the last ']' of a whole key
static int key_params_text(const char *key, std::string *text)
{
	const char *l = strchr(key, '['), *r = strrchr(key, ']');

	if (NULL == l || NULL == r || r < l)
		return FAIL;

	text->assign(l + 1, (size_t)(r - l - 1));

	return SUCCEED;
}

int get_key_param(const char *param, int num, char *buf, size_t max_len)
{
	std::string text;

	if (SUCCEED != key_params_text(param, &text))
		return 1;

	return get_param(text.c_str(), num, buf, max_len, NULL);
}

int num_key_param(const char *param)
{
	std::string text;

	if (NULL == param || SUCCEED != key_params_text(param, &text))
		return 0;

	return num_param(text.c_str());
}

void remove_param(char *param, int num)
{
	int idx = 1, quoted = 0;
	char *start = param, *p;

	// the first byte of parameter num and the comma after it (or the end)
	for (p = param; '\0' != *p; p++)
	{
		if ('"' == *p && (p == param || '\\' != p[-1] || 0 == quoted))
			quoted = !quoted;
		else if (',' == *p && 0 == quoted)
		{
			if (idx == num)
				break;

			idx++;
			start = p + 1;
		}
	}

	if (idx != num)
		return;

	if ('\0' != *p)
		memmove(start, p + 1, strlen(p + 1) + 1); // with the comma after it
	else if (start != param)
		start[-1] = '\0'; // the last one, with the comma before it
	else
		*start = '\0';
}

void parse_host_key(const char *exp, char **host, char **key)
{
	const char *p;

	for (p = exp; SUCCEED == is_hostname_char((unsigned char)*p); p++)
		;

	*host = NULL;

	if (':' != *p || p == exp)
	{
		*key = tvk_strdup(NULL, exp);
		return;
	}

	*host = (char *)tvk_malloc(NULL, (size_t)(p - exp) + 1);
	memcpy(*host, exp, (size_t)(p - exp));
	(*host)[p - exp] = '\0';
	*key = tvk_strdup(NULL, p + 1);
}

int cmp_key_id(const char *key_1, const char *key_2)
{
	const char *p = key_1, *q = key_2;

	for (; '\0' != *p && '[' != *p && *p == *q; p++, q++)
		;

	return ('\0' == *p || '[' == *p) && ('\0' == *q || '[' == *q) ? SUCCEED : FAIL;
}

int str_in_list(const char *list, const char *value, char delimiter)
{
	size_t len = strlen(value);

	for (const char *p = list;;)
	{
		const char *end = strchr(p, delimiter);

		if (NULL == end || '\0' == delimiter)
			end = p + strlen(p);

		if ((size_t)(end - p) == len && 0 == strncmp(p, value, len))
			return SUCCEED;

		if ('\0' == *end)
			return FAIL;

		p = end + 1;
	}
}

int is_discovery_macro(const char *name)
{
	const char *p = name + 2;

	if ('{' != name[0] || '#' != name[1])
		return FAIL;

	while (SUCCEED == is_macro_char((unsigned char)*p))
		p++;

	return p != name + 2 && '}' == p[0] && '\0' == p[1] ? SUCCEED : FAIL;
}

int is_time_function(const char *func)
{
	return str_in_list("nodata,date,dayofmonth,dayofweek,time,now", func, ',');
}

int tvk_strmatch_condition(const char *value, const char *pattern, unsigned char op)
{
	switch (op)
	{
		case TVK_CONDITION_OPERATOR_EQUAL:
			return 0 == strcmp(value, pattern) ? SUCCEED : FAIL;
		case TVK_CONDITION_OPERATOR_NOT_EQUAL:
			return 0 != strcmp(value, pattern) ? SUCCEED : FAIL;
		case TVK_CONDITION_OPERATOR_LIKE:
			return NULL != strstr(value, pattern) ? SUCCEED : FAIL;
		case TVK_CONDITION_OPERATOR_NOT_LIKE:
			return NULL == strstr(value, pattern) ? SUCCEED : FAIL;
		default:
			return FAIL;
	}
}

char *tvk_dyn_escape_shell_single_quote(const char *arg)
{
	std::string out;

	for (; '\0' != *arg; arg++)
	{
		if ('\'' == *arg)
			out += "'\\''";
		else
			out += *arg;
	}

	return tvk_strdup(NULL, out.c_str());
}

int tvk_strcmp_natural(const char *s1, const char *s2)
{
	for (;;)
	{
		if (0 != isdigit((unsigned char)*s1) && 0 != isdigit((unsigned char)*s2))
		{
			// leading zeros do not count; then the longer run is the larger value
			while ('0' == *s1)
				s1++;

			while ('0' == *s2)
				s2++;

			size_t n1 = strspn(s1, "0123456789"), n2 = strspn(s2, "0123456789");

			if (n1 != n2)
				return n1 < n2 ? -1 : 1;

			int diff = strncmp(s1, s2, n1);

			if (0 != diff)
				return diff < 0 ? -1 : 1;

			s1 += n1;
			s2 += n2;
			continue;
		}

		if (*s1 != *s2)
			return (unsigned char)*s1 - (unsigned char)*s2;

		if ('\0' == *s1)
			return 0;

		s1++;
		s2++;
	}
}
