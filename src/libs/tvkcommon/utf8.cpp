// UTF-8 validity, repair and length functions, and the conversion of other
// encodings to UTF-8 through iconv.

#include "common.h"

#include <ctype.h>
#include <iconv.h>

namespace
{

// Number of continuation bytes a lead byte announces (the five- and six-byte
// forms included, so that they can be rejected by value); -1 for a byte that
// cannot start a sequence.
int utf8_continuations(unsigned char c)
{
	if (0x80 > c)
		return 0;
	if (0xC0 > c)
		return -1; // a continuation byte
	if (0xE0 > c)
		return 1;
	if (0xF0 > c)
		return 2;
	if (0xF8 > c)
		return 3;
	if (0xFC > c)
		return 4;
	if (0xFE > c)
		return 5;

	return -1; // 0xFE and 0xFF
}

// Examines the multi-byte sequence at s.  Returns how many bytes belong to it:
// the lead and the continuation bytes that follow it, at most as many as the
// lead announces (1 for a byte that cannot lead).  *valid tells whether it is
// one complete character in shortest form, not a surrogate and not above
// U+10FFFF.
size_t utf8_sequence(const unsigned char *s, bool *valid)
{
	int expected = utf8_continuations(s[0]);
	size_t len = 1;
	uint32_t cp;

	*valid = false;

	if (0 > expected)
		return 1;

	while (len <= (size_t)expected && 0x80 == (s[len] & 0xC0))
		len++;

	if (len != (size_t)expected + 1)
		return len; // cut short by a byte that does not continue it

	// overlong forms
	switch (s[0])
	{
		case 0xC0:
		case 0xC1:
			return len;
		case 0xE0:
			if (0 == (s[1] & 0x20))
				return len;
			break;
		case 0xF0:
			if (0 == (s[1] & 0x30))
				return len;
			break;
		case 0xF8:
			if (0 == (s[1] & 0x38))
				return len;
			break;
		case 0xFC:
			if (0 == (s[1] & 0x3C))
				return len;
			break;
	}

	cp = s[0] & (0x3F >> expected);
	for (size_t i = 1; i < len; i++)
		cp = (cp << 6) | (s[i] & 0x3F);

	if (0x10FFFF < cp || (0xD800 <= cp && cp <= 0xDFFF))
		return len;

	*valid = true;

	return len;
}

} // namespace

int tvk_is_utf8(const char *text)
{
	const unsigned char *s = (const unsigned char *)text;

	while ('\0' != *s)
	{
		bool valid;

		if (0x80 > *s)
		{
			s++;
			continue;
		}

		s += utf8_sequence(s, &valid);

		if (false == valid)
			return FAIL;
	}

	return SUCCEED;
}

void tvk_replace_invalid_utf8(char *text)
{
	unsigned char *in = (unsigned char *)text, *out = (unsigned char *)text;

	if (NULL == text)
		return;

	while ('\0' != *in)
	{
		bool valid;
		size_t len;

		if (0x80 > *in)
		{
			*out++ = *in++;
			continue;
		}

		len = utf8_sequence(in, &valid);

		if (valid)
		{
			memmove(out, in, len);
			out += len;
		}
		else
			*out++ = '?';

		in += len;
	}

	*out = '\0';
}

size_t tvk_strlen_utf8(const char *text)
{
	size_t n = 0;

	for (; '\0' != *text; text++)
	{
		if (0x80 != (*text & 0xC0))
			n++;
	}

	return n;
}

size_t tvk_utf8_char_len(const char *text)
{
	unsigned char c = (unsigned char)*text;

	if (0x80 > c)
		return 1;
	if (0xC0 == (c & 0xE0))
		return 2;
	if (0xE0 == (c & 0xF0))
		return 3;
	if (0xF0 == (c & 0xF8))
		return 4;

	return 0;
}

size_t tvk_strlen_utf8_nchars(const char *text, size_t utf8_maxlen)
{
	size_t sz = 0;

	while (0 < utf8_maxlen && '\0' != text[sz])
	{
		size_t csize = tvk_utf8_char_len(text + sz);

		if (0 == csize)
			break;

		for (size_t i = 1; i < csize; i++)
		{
			if ('\0' == text[sz + i])
				return sz;
		}

		sz += csize;
		utf8_maxlen--;
	}

	return sz;
}

size_t tvk_strlen_utf8_nbytes(const char *text, size_t maxlen)
{
	size_t sz = strlen(text);

	if (sz > maxlen)
	{
		sz = maxlen;

		// a continuation byte at the cut means the cut splits a character
		while (0 < sz && 0x80 == (text[sz] & 0xC0))
			sz--;
	}

	return sz;
}

size_t tvk_strlcpy_utf8(char *dst, const char *src, size_t size)
{
	size_t sz;

	if (0 == size)
		return 0;

	sz = tvk_strlen_utf8_nbytes(src, size - 1);
	memcpy(dst, src, sz);
	dst[sz] = '\0';

	return sz;
}

size_t tvk_charcount_utf8_nbytes(const char *text, size_t maxlen)
{
	size_t n = 0, sz = tvk_strlen_utf8_nbytes(text, maxlen);

	for (size_t i = 0; i < sz; i++)
	{
		if (0x80 != (text[i] & 0xC0))
			n++;
	}

	return n;
}

int is_ascii_string(const char *str)
{
	for (; '\0' != *str; str++)
	{
		if (0 != (*str & 0x80))
			return FAIL;
	}

	return SUCCEED;
}

// Size of one input character of an encoding, what the conversion skips over
// an invalid sequence so that it stays aligned to the input's code units.
static size_t encoding_unit_size(const char *encoding)
{
	char name[16];
	size_t n = 0;

	for (; '\0' != *encoding && n < sizeof(name) - 1; encoding++)
	{
		if ('-' != *encoding && '_' != *encoding)
			name[n++] = (char)toupper((unsigned char)*encoding);
	}
	name[n] = '\0';

	if (0 == strncmp(name, "UTF16", 5) || 0 == strncmp(name, "UCS2", 4) || 0 == strcmp(name, "UNICODE") ||
			0 == strncmp(name, "UNICODELITTLE", 13) || 0 == strncmp(name, "UNICODEBIG", 10))
	{
		return 2;
	}

	if (0 == strncmp(name, "UTF32", 5) || 0 == strncmp(name, "UCS4", 4))
		return 4;

	return 1;
}

// enlarges the output by grow bytes, keeping the place reached in it
static void grow_output(char **out_buf, size_t *out_alloc, char **p_out, size_t *out_left, size_t grow)
{
	size_t offset = (size_t)(*p_out - *out_buf);

	*out_alloc += grow;
	*out_left += grow;
	*out_buf = (char *)tvk_realloc(*out_buf, *out_alloc);
	*p_out = *out_buf + offset;
}

char *convert_to_utf8(char *in, size_t in_size, const char *encoding)
{
	iconv_t cd;
	char *out_buf = NULL, *p_in = in, *p_out;
	size_t in_left = in_size, out_alloc, out_left, unit;
	const char *to_code = "UTF-8";

	out_alloc = in_size + 1;
	out_buf = (char *)tvk_malloc(out_buf, out_alloc);

	if (NULL == encoding || '\0' == *encoding)
	{
		const unsigned char *u = (const unsigned char *)in;

		if (3 <= in_size && 0xEF == u[0] && 0xBB == u[1] && 0xBF == u[2])
			encoding = "UTF-8";
		else if (2 <= in_size && 0xFF == u[0] && 0xFE == u[1])
			encoding = "UTF-16LE";
		else if (2 <= in_size && 0xFE == u[0] && 0xFF == u[1])
			encoding = "UTF-16BE";
	}

	// the platform knows this name of big-endian UTF-16 by no converter
	if (NULL != encoding && 0 == strcasecmp(encoding, "UNICODEFFFE"))
		encoding = "UTF-16BE";

	if (NULL == encoding || '\0' == *encoding || (iconv_t)-1 == (cd = iconv_open(to_code, encoding)))
	{
		if (0 < in_size)
			memcpy(out_buf, in, in_size);
		out_buf[in_size] = '\0';
		return out_buf;
	}

	unit = encoding_unit_size(encoding);
	p_out = out_buf;
	out_left = out_alloc - 1;

	while (0 < in_left)
	{
		size_t grow = (0 < in_size ? in_size : 1);

		if ((size_t)-1 != iconv(cd, &p_in, &in_left, &p_out, &out_left))
			break;

		if (E2BIG == errno || (EILSEQ == errno && 0 == out_left))
		{
			grow_output(&out_buf, &out_alloc, &p_out, &out_left, grow);
			continue;
		}

		if (EILSEQ != errno)
			break; // an incomplete sequence at the very end, or a converter failure

		// one bad character costs one '?', not the rest of the text
		*p_out++ = '?';
		out_left--;

		if (unit > in_left)
			unit = in_left;

		p_in += unit;
		in_left -= unit;
	}

	// A converter may hold back its last character (waiting for a combining
	// mark) or a shift back to its initial state until told the input ended.
	while ((size_t)-1 == iconv(cd, NULL, NULL, &p_out, &out_left) && E2BIG == errno)
		grow_output(&out_buf, &out_alloc, &p_out, &out_left, 0 < in_size ? in_size : 1);

	*p_out = '\0';
	iconv_close(cd);

	// the converter passes a byte-order mark through as U+FEFF
	if (2 < (size_t)(p_out - out_buf) && 0 == memcmp(out_buf, "\xEF\xBB\xBF", 3))
		memmove(out_buf, out_buf + 3, (size_t)(p_out - out_buf) - 3 + 1);

	return out_buf;
}

int tvk_cesu8_to_utf8(const char *cesu8, char **utf8)
{
	const unsigned char *in = (const unsigned char *)cesu8;
	unsigned char *out;
	char *buf = NULL;

	// a surrogate pair shrinks from six bytes to four, nothing grows
	buf = (char *)tvk_malloc(buf, strlen(cesu8) + 1);
	out = (unsigned char *)buf;

	while ('\0' != *in)
	{
		if (0x80 > *in)
		{
			*out++ = *in++;
			continue;
		}

		if (0xF0 <= *in || 0xC0 > *in)
			goto fail;

		if (0xE0 > *in)
		{
			if (0x80 != (in[1] & 0xC0))
				goto fail;

			*out++ = *in++;
			*out++ = *in++;
			continue;
		}

		if (0x80 != (in[1] & 0xC0) || 0x80 != (in[2] & 0xC0))
			goto fail;

		uint32_t high = (uint32_t)(in[0] & 0x0F) << 12 | (uint32_t)(in[1] & 0x3F) << 6 | (in[2] & 0x3F);

		if (0xD800 > high || 0xDBFF < high)
		{
			memcpy(out, in, 3);
			out += 3;
			in += 3;
			continue;
		}

		if (0xE0 != (in[3] & 0xF0) || 0x80 != (in[4] & 0xC0) || 0x80 != (in[5] & 0xC0))
			goto fail;

		uint32_t low = (uint32_t)(in[3] & 0x0F) << 12 | (uint32_t)(in[4] & 0x3F) << 6 | (in[5] & 0x3F);

		if (0xDC00 > low || 0xDFFF < low)
			goto fail;

		uint32_t cp = 0x10000 + ((high - 0xD800) << 10 | (low - 0xDC00));

		*out++ = (unsigned char)(0xF0 | cp >> 18);
		*out++ = (unsigned char)(0x80 | (cp >> 12 & 0x3F));
		*out++ = (unsigned char)(0x80 | (cp >> 6 & 0x3F));
		*out++ = (unsigned char)(0x80 | (cp & 0x3F));
		in += 6;
	}

	*out = '\0';
	*utf8 = buf;

	return SUCCEED;
fail:
	tvk_free(buf);

	return FAIL;
}

void dos2unix(char *str)
{
	char *o = str;

	for (; '\0' != *str; str++)
	{
		if ('\r' == str[0] && '\n' == str[1])
			continue;

		*o++ = *str;
	}

	*o = '\0';
}

char *str_linefeed(const char *src, size_t maxline, const char *delim)
{
	size_t src_size, dst_size, delim_size, feeds, left;
	const char *p_src;
	char *dst = NULL, *p_dst;

	if (NULL == delim)
		delim = "\n";

	src_size = strlen(src);

	if (0 == maxline || src_size <= maxline)
		return tvk_strdup(dst, src);

	delim_size = strlen(delim);
	feeds = src_size / maxline - (0 == src_size % maxline ? 1 : 0);
	dst_size = src_size + feeds * delim_size + 1;
	dst = (char *)tvk_malloc(dst, dst_size);

	for (p_src = src, p_dst = dst, left = src_size; 0 < left;)
	{
		size_t n = (left < maxline ? left : maxline);

		memcpy(p_dst, p_src, n);
		p_src += n;
		p_dst += n;
		left -= n;

		if (0 < left)
		{
			memcpy(p_dst, delim, delim_size);
			p_dst += delim_size;
		}
	}

	*p_dst = '\0';

	return dst;
}
