// Base64 of the standard alphabet.  The decoder is lenient by design: it reads
// what the old agent replies carry, with line breaks and blanks anywhere and a
// last group that may lack its fill.

#include "base64.h"

#include "common.h"

static constexpr char base64_set[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// what the decoder makes of a byte besides the six-bit values 0 to 63
#define B64_FILL 64
#define B64_SKIP 65
#define B64_END 66

struct base64_decode_table
{
	unsigned char value[256];

	constexpr base64_decode_table() : value()
	{
		for (int c = 0; c < 256; c++)
			value[c] = B64_SKIP;

		for (int i = 0; i < 64; i++)
			value[(unsigned char)base64_set[i]] = (unsigned char)i;

		value[(unsigned char)'='] = B64_FILL;
		value[0] = B64_END;
	}
};

static constexpr base64_decode_table decode_table;

// the two characters of every 12-bit value, so that a group takes two lookups
struct base64_pair_table
{
	char pair[4096][2];

	constexpr base64_pair_table() : pair()
	{
		for (int v = 0; v < 4096; v++)
		{
			pair[v][0] = base64_set[v >> 6];
			pair[v][1] = base64_set[v & 0x3F];
		}
	}
};

static constexpr base64_pair_table pair_table;

char char_base64_encode(unsigned char uc)
{
	return base64_set[uc & 0x3F];
}

void str_base64_encode(const char *p_str, char *p_b64str, int in_size)
{
	TVK_ASSERT(NULL != p_str);
	TVK_ASSERT(NULL != p_b64str);

	if (0 >= in_size)
		return;

	// The output is measured before each group and the encoding stops once it
	// passed TVK_BASE64_ENCODE_MAX - 1 characters: that is after the group that
	// ends at TVK_BASE64_ENCODE_MAX_IN bytes, all groups before it being whole.
	const unsigned char *in = (const unsigned char *)p_str;
	size_t size = (size_t)TVK_MIN(in_size, TVK_BASE64_ENCODE_MAX_IN), whole = size / 3 * 3, i;
	char *out = p_b64str;

	for (i = 0; i < whole; i += 3)
	{
		unsigned int v = (unsigned int)in[i] << 16 | (unsigned int)in[i + 1] << 8 | in[i + 2];

		memcpy(out, pair_table.pair[v >> 12], 2);
		memcpy(out + 2, pair_table.pair[v & 0xFFF], 2);
		out += 4;
	}

	if (1 == size - whole)
	{
		out[0] = base64_set[in[i] >> 2];
		out[1] = base64_set[(in[i] & 0x03) << 4];
		out[2] = '=';
		out[3] = '=';
		out += 4;
	}
	else if (2 == size - whole)
	{
		out[0] = base64_set[in[i] >> 2];
		out[1] = base64_set[(in[i] & 0x03) << 4 | in[i + 1] >> 4];
		out[2] = base64_set[(in[i + 1] & 0x0F) << 2];
		out[3] = '=';
		out += 4;
	}

	*out = '\0';
}

void str_base64_encode_dyn(const char *p_str, char **p_b64str, int in_size)
{
	TVK_ASSERT(NULL != p_str);
	TVK_ASSERT(NULL != p_b64str);
	TVK_ASSERT(NULL == *p_b64str);

	size_t size = (0 < in_size ? (size_t)in_size : 0), done;
	char *out;

	*p_b64str = out = (char *)tvk_malloc(NULL, (size + 2) / 3 * 4 + 1);
	*out = '\0';

	// whole chunks end on whole groups, so only the last chunk may hold a fill
	for (done = 0; done < size; done += TVK_BASE64_ENCODE_MAX_IN)
	{
		str_base64_encode(p_str + done, out, (int)TVK_MIN(size - done, (size_t)TVK_BASE64_ENCODE_MAX_IN));
		out += (TVK_MIN(size - done, (size_t)TVK_BASE64_ENCODE_MAX_IN) + 2) / 3 * 4;
	}
}

// Writes the bytes of a group of n collected characters (values of the
// table), the rest of the four taken as 'A'.  A fill in the first two places
// is no error here: it decodes as the value 63, as it always has, so that a
// damaged reply still yields the bytes it yielded before; so does a fill in
// the third place when a fourth character other than the fill follows.  FAIL
// once maxsize bytes are written.
static int decode_group(const unsigned char *from, int n, unsigned char *out, int *written, int maxsize)
{
	unsigned int v[4] = {0, 0, 0, 0};

	for (int i = 0; i < n; i++)
		v[i] = (B64_FILL == from[i] ? 63 : from[i]);

	if (2 > n)
		return SUCCEED;

	out[(*written)++] = (unsigned char)(v[0] << 2 | v[1] >> 4);

	if (maxsize == *written)
		return FAIL;

	if (3 <= n && B64_FILL != from[2])
	{
		out[(*written)++] = (unsigned char)((v[1] & 0x0F) << 4 | v[2] >> 2);

		if (maxsize == *written)
			return FAIL;
	}

	if (4 == n && B64_FILL != from[3])
	{
		out[(*written)++] = (unsigned char)((v[2] & 0x03) << 6 | v[3]);

		if (maxsize == *written)
			return FAIL;
	}

	return SUCCEED;
}

void str_base64_decode(const char *p_b64str, char *p_str, int maxsize, int *p_out_size)
{
	TVK_ASSERT(NULL != p_b64str);
	TVK_ASSERT(NULL != p_str);
	TVK_ASSERT(0 < maxsize);
	TVK_ASSERT(NULL != p_out_size);

	const unsigned char *p = (const unsigned char *)p_b64str, *t = decode_table.value;
	unsigned char *out = (unsigned char *)p_str, from[4];
	int n = 0, written = 0;

	*p_out_size = 0;

	for (;;)
	{
		// Groups of four plain characters with room for their three bytes
		// are the bulk of any text; the checks stop at the terminator.
		while (0 == n && 3 <= maxsize - written)
		{
			unsigned int a, b, c, d;

			if (64 <= (a = t[p[0]]) || 64 <= (b = t[p[1]]) || 64 <= (c = t[p[2]]) || 64 <= (d = t[p[3]]))
				break;

			unsigned int v = a << 18 | b << 12 | c << 6 | d;

			out[written] = (unsigned char)(v >> 16);
			out[written + 1] = (unsigned char)(v >> 8);
			out[written + 2] = (unsigned char)v;
			written += 3;
			p += 4;
		}

		if (maxsize == written)
			break;

		unsigned char value = t[*p];

		if (B64_END == value)
			break;

		p++;

		if (B64_SKIP == value)
			continue;

		from[n++] = value;

		if (4 == n)
		{
			n = 0;

			if (FAIL == decode_group(from, 4, out, &written, maxsize))
				break;
		}
	}

	// the text ended inside a group (a full output leaves n at 0)
	if (0 < n)
		decode_group(from, n, out, &written, maxsize);

	*p_out_size = written;
}
