// MD5 message digest (RFC 1321), the digest as text, and the session token.

#include "common.h"
#include "md5.h"

#include <utility>

// floor(abs(sin(i + 1)) * 2^32)
static constexpr md5_word_t md5_k[64] = {
		0xd76aa478,
		0xe8c7b756,
		0x242070db,
		0xc1bdceee,
		0xf57c0faf,
		0x4787c62a,
		0xa8304613,
		0xfd469501,
		0x698098d8,
		0x8b44f7af,
		0xffff5bb1,
		0x895cd7be,
		0x6b901122,
		0xfd987193,
		0xa679438e,
		0x49b40821,
		0xf61e2562,
		0xc040b340,
		0x265e5a51,
		0xe9b6c7aa,
		0xd62f105d,
		0x02441453,
		0xd8a1e681,
		0xe7d3fbc8,
		0x21e1cde6,
		0xc33707d6,
		0xf4d50d87,
		0x455a14ed,
		0xa9e3e905,
		0xfcefa3f8,
		0x676f02d9,
		0x8d2a4c8a,
		0xfffa3942,
		0x8771f681,
		0x6d9d6122,
		0xfde5380c,
		0xa4beea44,
		0x4bdecfa9,
		0xf6bb4b60,
		0xbebfbc70,
		0x289b7ec6,
		0xeaa127fa,
		0xd4ef3085,
		0x04881d05,
		0xd9d4d039,
		0xe6db99e5,
		0x1fa27cf8,
		0xc4ac5665,
		0xf4292244,
		0x432aff97,
		0xab9423a7,
		0xfc93a039,
		0x655b59c3,
		0x8f0ccc92,
		0xffeff47d,
		0x85845dd1,
		0x6fa87e4f,
		0xfe2ce6e0,
		0xa3014314,
		0x4e0811a1,
		0xf7537e82,
		0xbd3af235,
		0x2ad7d2bb,
		0xeb86d391,
};

// Indexed by round, then by the operation's place in its group of four. Every entry lies between 4
// and 23, which rotate_left depends on.
static constexpr int md5_shift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

// n must be 1 to 31: with 0 or 32 one of the two shifts would span the full width of the word,
// which is undefined.
static inline md5_word_t rotate_left(md5_word_t x, int n)
{
	return (x << n) | (x >> (32 - n));
}

// One of the 64 operations, with everything that depends on its number
// fixed at compile time so the rounds unroll into straight code.
template <int i>
static inline void md5_step(md5_word_t &a, md5_word_t b, md5_word_t c, md5_word_t d, const md5_word_t *x)
{
	constexpr int round = i / 16;
	// The multipliers 5, 3 and 7 are odd, so each round reads all sixteen message words exactly
	// once, in its own order. Operation 17, for example, takes word (5 * 17 + 1) % 16 = 6.
	constexpr int g = 0 == round ? i
			: 1 == round         ? (5 * i + 1) % 16
			: 2 == round         ? (3 * i + 5) % 16
								 : (7 * i) % 16;
	md5_word_t f;

	if (0 == round)
		f = (b & c) | (~b & d);
	else if (1 == round)
		f = (b & d) | (c & ~d);
	else if (2 == round)
		f = b ^ c ^ d;
	else
		f = c ^ (b | ~d);

	a = b + rotate_left(a + f + md5_k[i] + x[g], md5_shift[round][i % 4]);
}

// four operations, after which the words are back in their places
template <int i>
static inline void md5_four(md5_word_t &a, md5_word_t &b, md5_word_t &c, md5_word_t &d, const md5_word_t *x)
{
	// Each step changes only its first argument, and the next step reads that new value as its b.
	// The order of the calls and the rotated arguments are therefore part of the algorithm.
	md5_step<i>(a, b, c, d, x);
	md5_step<i + 1>(d, a, b, c, x);
	md5_step<i + 2>(c, d, a, b, x);
	md5_step<i + 3>(b, c, d, a, x);
}

template <size_t... n> static inline void md5_rounds(
		std::index_sequence<n...>, md5_word_t &a, md5_word_t &b, md5_word_t &c, md5_word_t &d, const md5_word_t *x)
{
	(md5_four<4 * (int)n>(a, b, c, d, x), ...);
}

static void md5_process(md5_state_t *pms, const md5_byte_t *block)
{
	md5_word_t x[16], a = pms->abcd[0], b = pms->abcd[1], c = pms->abcd[2], d = pms->abcd[3];

	// the words are little-endian by definition, whatever the host's order
	for (int i = 0; i < 16; i++)
	{
		const md5_byte_t *p = block + i * 4;

		x[i] = (md5_word_t)p[0] | ((md5_word_t)p[1] << 8) | ((md5_word_t)p[2] << 16) | ((md5_word_t)p[3] << 24);
	}

	md5_rounds(std::make_index_sequence<16>(), a, b, c, d, x);

	// The block's result is added to the state it started from, so every digest word depends on
	// all blocks before it and blocks must arrive in order.
	pms->abcd[0] += a;
	pms->abcd[1] += b;
	pms->abcd[2] += c;
	pms->abcd[3] += d;
}

void tvk_md5_init(md5_state_t *pms)
{
	pms->count[0] = pms->count[1] = 0;
	pms->abcd[0] = 0x67452301;
	pms->abcd[1] = 0xefcdab89;
	pms->abcd[2] = 0x98badcfe;
	pms->abcd[3] = 0x10325476;
}

// Between calls buf holds the bytes of the unfinished block, and their number is not stored but
// derived from the bit count. Input may thus be split at any point without changing the digest;
// zero or negative sizes change nothing.
void tvk_md5_append(md5_state_t *pms, const md5_byte_t *data, int nbytes)
{
	const md5_byte_t *p = data;
	size_t left = 0 < nbytes ? (size_t)nbytes : 0;
	// Must be read before the count is advanced below, as it is where the earlier bytes end in
	// buf.
	size_t offset = (pms->count[0] >> 3) & 63;
	md5_word_t nbits = (md5_word_t)(left << 3);

	if (0 == left)
		return;

	// 8 * nbytes exceeds 32 bits for counts of 512 MiB and more; carry those high bits too
	pms->count[1] += (md5_word_t)(left >> 29);
	pms->count[0] += nbits;

	// An unsigned sum smaller than what was added has wrapped, so one is carried into the high
	// word.
	if (pms->count[0] < nbits)
		pms->count[1]++;

	if (0 != offset)
	{
		// With 60 bytes buffered and 10 new ones, 4 complete the block and the other 6 start the
		// next.
		size_t copy = offset + left > 64 ? 64 - offset : left;

		memcpy(pms->buf + offset, p, copy);

		if (offset + copy < 64)
			return;

		p += copy;
		left -= copy;
		md5_process(pms, pms->buf);
	}

	for (; left >= 64; p += 64, left -= 64)
		md5_process(pms, p);

	if (0 != left)
		memcpy(pms->buf, p, left);
}

void tvk_md5_finish(md5_state_t *pms, md5_byte_t digest[16])
{
	static const md5_byte_t pad[64] = {0x80};
	md5_byte_t length[8];

	// the count is captured before the padding changes it
	for (int i = 0; i < 8; i++)
		length[i] = (md5_byte_t)(pms->count[i >> 2] >> ((i & 3) << 3));

	// Padding is 1 to 64 bytes and always ends 8 bytes short of a block, so the length completes
	// it. After 3 bytes it adds 53, reaching 56; after 56 bytes it adds a full 64, reaching 120.
	tvk_md5_append(pms, pad, (int)(((55 - (pms->count[0] >> 3)) & 63) + 1));
	tvk_md5_append(pms, length, 8);

	for (int i = 0; i < 16; i++)
		digest[i] = (md5_byte_t)(pms->abcd[i >> 2] >> ((i & 3) << 3));
}

// str needs room for two characters per digest byte and the terminator.
void tvk_md5buf2str(const md5_byte_t *md5, char *str)
{
	static const char hex[] = "0123456789abcdef";

	for (int i = 0; i < MD5_DIGEST_SIZE; i++)
	{
		*str++ = hex[md5[i] >> 4];
		*str++ = hex[md5[i] & 15];
	}

	*str = '\0';
}

// The caller owns the returned string. The current time is hashed along with the seed, so the same
// seed gives different tokens at different times.
char *tvk_create_token(tvk_uint64_t seed)
{
	md5_state_t state;
	md5_byte_t digest[MD5_DIGEST_SIZE];
	tvk_timespec_t ts;
	char *token = NULL;

	tvk_timespec(&ts);

	// peers only compare the token, so the input is hashed in the host's own byte order
	tvk_md5_init(&state);
	// The fields are hashed one by one, which keeps any padding inside the time structure out of
	// the digest.
	tvk_md5_append(&state, (const md5_byte_t *)&seed, (int)sizeof(seed));
	tvk_md5_append(&state, (const md5_byte_t *)&ts.sec, (int)sizeof(ts.sec));
	tvk_md5_append(&state, (const md5_byte_t *)&ts.ns, (int)sizeof(ts.ns));
	tvk_md5_finish(&state, digest);

	token = (char *)tvk_malloc(token, MD5_DIGEST_SIZE * 2 + 1);
	tvk_md5buf2str(digest, token);

	return token;
}
