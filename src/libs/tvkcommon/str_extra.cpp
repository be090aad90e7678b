// Text helpers beyond the primitives of str.cpp: raw appends, replacing,
// removing and escaping characters, splitting, quoted extracts, version
// numbers, display shortening and the texts of ages, dates and times.

#include "common.h"

// Builds, splits, escapes and shortens text on top of the basic string functions, and formats
// ages, dates and times. Results come back in one of three ways, which decide who cleans up: new
// heap strings belong to the caller, the shortening functions return either the caller's buffer or
// the input itself, and the age, date and time texts sit in static buffers that the next call
// overwrites. The raw append here copies exactly n bytes, zero bytes included, and still adds a
// terminator behind them, so *offset must stay below *alloc_len between calls.
void tvk_str_memcpy_alloc(char **str, size_t *alloc_len, size_t *offset, const char *src, size_t n)
{
	if (NULL == *str)
	{
		*alloc_len = n + 1;
		*offset = 0;
		*str = (char *)tvk_malloc(NULL, *alloc_len);
	}
	else if (*offset + n >= *alloc_len)
	{
		if (0 == *alloc_len)
			*alloc_len = 1;

		while (*offset + n >= *alloc_len)
			*alloc_len *= 2;

		*str = (char *)tvk_realloc(*str, *alloc_len);
	}

	memcpy(*str + *offset, src, n);
	*offset += n;
	(*str)[*offset] = '\0';
}

// Counts the matches first to allocate the exact size, then copies in a second pass. Matches do
// not overlap and inserted text is not searched again: "aaa" with "aa" replaced by "b" gives "ba".
char *string_replace(const char *str, const char *sub_str1, const char *sub_str2)
{
	size_t len1 = strlen(sub_str1), len2 = strlen(sub_str2), count = 0;
	const char *p, *q;

	// an empty pattern would match between every two characters forever
	if (0 == len1)
		return tvk_strdup(NULL, str);

	for (p = str; NULL != (q = strstr(p, sub_str1)); p = q + len1)
		count++;

	char *out = (char *)tvk_malloc(NULL, strlen(str) - count * len1 + count * len2 + 1), *o = out;

	for (p = str; NULL != (q = strstr(p, sub_str1)); p = q + len1)
	{
		memcpy(o, p, (size_t)(q - p));
		o += q - p;
		memcpy(o, sub_str2, len2);
		o += len2;
	}

	strcpy(o, p);

	return out;
}

// Replaces the characters from l to *r, both included, and moves *r to the last character of the
// new text. In "abcdef" with l 1 and *r 3, the value "XY" gives "aXYef" and *r becomes 2. *data
// must be a heap string, as growing can move it.
void tvk_replace_string(char **data, size_t l, size_t *r, const char *value)
{
	size_t sz_data = strlen(*data), sz_block = *r - l + 1, sz_value = strlen(value);

	if (sz_value != sz_block)
	{
		if (sz_value > sz_block)
			*data = (char *)tvk_realloc(*data, sz_data + sz_value - sz_block + 1);

		// the tail with its terminator
		memmove(*data + l + sz_value, *data + l + sz_block, sz_data - l - sz_block + 1);
	}

	memcpy(*data + l, value, sz_value);
	*r = l + sz_value - 1;
}

// The right side goes first, so the left trim has less to move.
void tvk_lrtrim(char *str, const char *charlist)
{
	tvk_rtrim(str, charlist);
	tvk_ltrim(str, charlist);
}

// Works in place: out never passes str, so a character is read before its place can be
// overwritten.
void tvk_remove_chars(char *str, const char *charlist)
{
	char *out = str;

	if (NULL == str || NULL == charlist)
		return;

	for (; '\0' != *str; str++)
	{
		if (NULL == strchr(charlist, *str))
			*out++ = *str;
	}

	*out = '\0';
}

char *tvk_str_printable_dyn(const char *text)
{
	size_t len = 0;
	const char *p;

	for (p = text; '\0' != *p; p++)
		len += ('\t' == *p || '\n' == *p || '\r' == *p ? 2 : 1);

	char *out = (char *)tvk_malloc(NULL, len + 1), *o = out;

	for (p = text; '\0' != *p; p++)
	{
		switch (*p)
		{
			case '\t':
				*o++ = '\\';
				*o++ = 't';
				break;
			case '\n':
				*o++ = '\\';
				*o++ = 'n';
				break;
			case '\r':
				*o++ = '\\';
				*o++ = 'r';
				break;
			default:
				*o++ = *p;
		}
	}

	*o = '\0';

	return out;
}

// The text is formatted into a string of its own before dest is touched, so the arguments may
// refer to dest.
char *tvk_strdcatf(char *dest, const char *f, ...)
{
	va_list args;
	char *string;

	va_start(args, f);
	string = tvk_dvsprintf(NULL, f, args);
	va_end(args);

	dest = tvk_strdcat(dest, string);
	tvk_free(string);

	return dest;
}

// src with a backslash before each character of charlist into dst, which
// holds the escaped length + 1 bytes
static void escape_into(char *dst, const char *src, const char *charlist)
{
	for (; '\0' != *src; src++)
	{
		if (NULL != strchr(charlist, *src))
			*dst++ = '\\';

		*dst++ = *src;
	}

	*dst = '\0';
}

char *tvk_dyn_escape_string(const char *src, const char *charlist)
{
	char *out = (char *)tvk_malloc(NULL, tvk_get_escape_string_len(src, charlist) + 1);

	escape_into(out, src, charlist);

	return out;
}

// len is the full size of dst with the terminator. On FAIL dst is not written at all.
int tvk_escape_string(char *dst, size_t len, const char *src, const char *charlist)
{
	if (tvk_get_escape_string_len(src, charlist) >= len)
		return FAIL;

	escape_into(dst, src, charlist);

	return SUCCEED;
}

// Splits at the first delimiter only: "a:b:c" gives "a" and "b:c". A NULL right means there was no
// delimiter, while "a:" gives an empty right. Both parts are new strings.
void tvk_strsplit(const char *src, char delimiter, char **left, char **right)
{
	const char *d = strchr(src, delimiter);

	if (NULL == d || '\0' == delimiter)
	{
		*left = tvk_strdup(NULL, src);
		*right = NULL;
		return;
	}

	*left = (char *)tvk_malloc(NULL, (size_t)(d - src) + 1);
	memcpy(*left, src, (size_t)(d - src));
	(*left)[d - src] = '\0';
	*right = tvk_strdup(NULL, d + 1);
}

// Takes the value from exactly len bytes, which need no terminator. Unquoted text is copied as it
// is; quoted text loses its quotes and the backslashes before quotes and backslashes, so "a\"b"
// gives a"b. On FAIL *value is not set.
int tvk_str_extract(const char *text, size_t len, char **value)
{
	char *out, *o;

	if (0 == len || '"' != *text)
	{
		out = (char *)tvk_malloc(NULL, len + 1);
		memcpy(out, text, len);
		out[len] = '\0';
		*value = out;

		return SUCCEED;
	}

	o = out = (char *)tvk_malloc(NULL, len + 1);

	// the closing quote must be the last of the len bytes
	size_t i;
	int ok = 1;

	for (i = 1; i + 1 < len && '"' != text[i]; i++)
	{
		if ('\\' == text[i])
		{
			// an escaped last byte cannot close the text
			if (++i + 1 == len || ('"' != text[i] && '\\' != text[i]))
			{
				ok = 0;
				break;
			}
		}

		*o++ = text[i];
	}

	// The length is tested before text[i] is read, since a lone quote leaves i at 1, beyond the
	// given bytes.
	if (0 == ok || 1 >= len || i + 1 != len || '"' != text[i])
	{
		tvk_free(out);
		return FAIL;
	}

	*o = '\0';
	*value = out;

	return SUCCEED;
}

// Packs major and minor into one comparable number: "5.2.7" gives 5 * 65536 + 2 = 327682, and the
// third part is ignored. The text is cut at its dots, so pass a copy if it is needed later.
// Without a dot the result is -1.
int tvk_get_component_version(char *value)
{
	char *minor, *patch;

	if (NULL == (minor = strchr(value, '.')))
		return -1;

	*minor++ = '\0';

	if (NULL != (patch = strchr(minor, '.')))
		*patch = '\0';

	return atoi(value) * 65536 + atoi(minor);
}

// puts the first head bytes of text, "..." and tail into buf; FAIL when buf_len
// bytes cannot hold them with the terminator
static int put_shortened(
		char *buf, size_t buf_len, const char *text, size_t head, const char *dots, const char *tail)
{
	size_t len_dots = strlen(dots), len_tail = strlen(tail);

	if (head + len_dots + len_tail + 1 > buf_len)
		return FAIL;

	memcpy(buf, text, head);
	memcpy(buf + head, dots, len_dots);
	memcpy(buf + head + len_dots, tail, len_tail + 1);

	return SUCCEED;
}

// The limit counts characters, but buf_len counts bytes. The result is val itself when it is short
// enough or buf is too small, so it must not outlive either. Ten letters with a limit of 8 become
// five letters and the dots.
const char *tvk_truncate_value(const char *val, size_t char_max, char *buf, size_t buf_len)
{
	// A limit below 3 has no room for the dots and would wrap char_max - 3 around.
	if (3 > char_max || tvk_strlen_utf8(val) <= char_max)
		return val;

	if (FAIL == put_shortened(buf, buf_len, val, tvk_strlen_utf8_nchars(val, char_max - 3), "...", ""))
		return val;

	return buf;
}

const char *tvk_truncate_itemkey(const char *key, size_t char_max, char *buf, size_t buf_len)
{
	size_t key_chars = tvk_strlen_utf8(key);
	const char *bracket = strchr(key, '[');
	int rc;

	if (key_chars <= char_max)
		return key;

	if (NULL == bracket)
	{
		if (3 > char_max)
			return key;

		rc = put_shortened(buf, buf_len, key, tvk_strlen_utf8_nchars(key, char_max - 3), "...", "");
	}
	else
	{
		size_t name_chars = tvk_charcount_utf8_nbytes(key, (size_t)(bracket - key));
		// The parameter part is counted with its brackets, and 5 is the length of "[...]", so a
		// part that short gains nothing from being shortened.
		size_t param_chars = key_chars - name_chars;

		if (5 > char_max)
			return key;

		if (5 >= param_chars)
		{
			// the whole parameter part stays; the name must keep a character
			if (char_max <= param_chars + 3)
				return key;

			// Only the name is cut: "abcdefghij[x]" with a limit of 10 keeps 10 - 3 - 3 = 4
			// characters and gives "abcd...[x]".
			rc = put_shortened(
					buf, buf_len, key, tvk_strlen_utf8_nchars(key, char_max - 3 - param_chars), "...", bracket);
		}
		else if (name_chars + 5 > char_max)
		{
			if (8 >= char_max)
				return key;

			// The name leaves no room for "[...]", so both parts are shortened:
			// "abcdefghij[parameter]" with a limit of 12 keeps 12 - 8 = 4 characters and gives
			// "abcd...[...]".
			rc = put_shortened(buf, buf_len, key, tvk_strlen_utf8_nchars(key, char_max - 8), "...", "[...]");
		}
		else
			rc = put_shortened(buf, buf_len, key, tvk_strlen_utf8_nchars(key, char_max - 4), "...", "]");
	}

	return SUCCEED == rc ? buf : key;
}

// Leading units that are zero are dropped, but once a larger unit is shown the smaller ones
// follow: 86405 gives "1d 0h 0m 5s" and 65 gives "1m 5s". The static buffer holds one result at a
// time.
const char *tvk_age2str(int age)
{
	static char buffer[32];
	int days = age / 86400, hours = age % 86400 / 3600, minutes = age % 3600 / 60;
	size_t offset = 0;

	if (0 != days)
		offset += tvk_snprintf(buffer + offset, sizeof(buffer) - offset, "%dd ", days);

	if (0 != days || 0 != hours)
		offset += tvk_snprintf(buffer + offset, sizeof(buffer) - offset, "%dh ", hours);

	if (0 != days || 0 != hours || 0 != minutes)
		offset += tvk_snprintf(buffer + offset, sizeof(buffer) - offset, "%dm ", minutes);

	tvk_snprintf(buffer + offset, sizeof(buffer) - offset, "%ds", age % 60);

	return buffer;
}

// the local time of t; a time the platform cannot convert gives the zero fields
static struct tm local_tm(time_t t)
{
	struct tm tm;

	if (NULL == localtime_r(&t, &tm))
		memset(&tm, 0, sizeof(tm));

	return tm;
}

const char *tvk_date2str(time_t date)
{
	static char buffer[64];
	struct tm tm = local_tm(date);

	// struct tm counts years from 1900 and months from 0. The zero fields of a failed conversion
	// therefore print as 1900.01.00.
	tvk_snprintf(buffer, sizeof(buffer), "%.4d.%.2d.%.2d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);

	return buffer;
}

const char *tvk_time2str(time_t time)
{
	// Separate from the buffer of tvk_date2str(), so a date and a time can be used in the same
	// statement.
	static char buffer[64];
	struct tm tm = local_tm(time);

	tvk_snprintf(buffer, sizeof(buffer), "%.2d:%.2d:%.2d", tm.tm_hour, tm.tm_min, tm.tm_sec);

	return buffer;
}
