// Default memory, compare and free functions for the vectors, the hash
// functions and the small integer helpers.

#include "common.h"
#include "tvkalgo.h"

// The file and line passed on are those of this wrapper, not of the code that made the vector
// grow.
void *tvk_default_mem_malloc_func(void *old, size_t size)
{
	return tvk_malloc2(__FILE__, __LINE__, old, size);
}

void *tvk_default_mem_realloc_func(void *old, size_t size)
{
	return tvk_realloc2(__FILE__, __LINE__, old, size);
}

void tvk_default_mem_free_func(void *ptr)
{
	if (NULL != ptr)
		free(ptr);
}

void tvk_str_free(char *data)
{
	if (NULL != data)
		free(data);
}

void tvk_ptr_free(void *data)
{
	if (NULL != data)
		free(data);
}

// Compares instead of subtracting: a 64-bit difference does not fit the int result, and 4294967296
// - 0 cut to 32 bits would typically read as equal.
template <typename T> static int compare_values(T v1, T v2)
{
	if (v1 < v2)
		return -1;

	return v1 > v2 ? 1 : 0;
}

int tvk_default_int_compare_func(const void *d1, const void *d2)
{
	return compare_values(*(const int *)d1, *(const int *)d2);
}

int tvk_default_uint64_compare_func(const void *d1, const void *d2)
{
	return compare_values(*(const tvk_uint64_t *)d1, *(const tvk_uint64_t *)d2);
}

// For elements that are pointers to integers: the first dereference yields the element, the second
// the number.
int tvk_default_uint64_ptr_compare_func(const void *d1, const void *d2)
{
	return compare_values(**(const tvk_uint64_t *const *)d1, **(const tvk_uint64_t *const *)d2);
}

// Elements are string pointers and must not be NULL, as strcmp reads both.
int tvk_default_str_compare_func(const void *d1, const void *d2)
{
	return strcmp(*(const char *const *)d1, *(const char *const *)d2);
}

// Orders by address, not by content. The integer casts give a defined comparison for pointers to
// unrelated objects.
int tvk_default_ptr_compare_func(const void *d1, const void *d2)
{
	return compare_values((uintptr_t) * (const void *const *)d1, (uintptr_t) * (const void *const *)d2);
}

// The second number decides only when the first ones are equal, so (1, 9) sorts before (2, 0).
int tvk_default_uint64_pair_compare_func(const void *d1, const void *d2)
{
	const tvk_uint64_pair_t *p1 = (const tvk_uint64_pair_t *)d1, *p2 = (const tvk_uint64_pair_t *)d2;
	int c;

	if (0 != (c = compare_values(p1->first, p2->first)))
		return c;

	return compare_values(p1->second, p2->second);
}

// All hashes read the data as unsigned bytes and assemble multi-byte words
// little-endian, so a value hashes the same on every host.

static uint32_t read_le32(const unsigned char *p)
{
	// Each byte is widened to unsigned before its shift; as a plain int, a top byte of 128 or more
	// would be shifted into the sign bit.
	return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

// Each byte is XORed in before the multiplication, and the closing shifts and additions spread the
// result over the whole word. Empty input still gives a value that depends on the seed.
tvk_hash_t tvk_hash_modfnv(const void *data, size_t len, tvk_hash_t seed)
{
	const unsigned char *p = (const unsigned char *)data;
	tvk_hash_t hash = 2166136261u ^ seed;

	while (0 < len--)
		hash = (hash ^ *p++) * 16777619u;

	hash += hash << 13;
	hash ^= hash >> 7;
	hash += hash << 3;
	hash ^= hash >> 17;
	hash += hash << 5;

	return hash;
}

// Modifies its arguments and evaluates them repeatedly, so they must be plain unsigned 32-bit
// variables; signed ones would change the right shifts.
#define LOOKUP2_MIX(a, b, c) \
	do \
	{ \
		a -= b; \
		a -= c; \
		a ^= (c >> 13); \
		b -= c; \
		b -= a; \
		b ^= (a << 8); \
		c -= a; \
		c -= b; \
		c ^= (b >> 13); \
		a -= b; \
		a -= c; \
		a ^= (c >> 12); \
		b -= c; \
		b -= a; \
		b ^= (a << 16); \
		c -= a; \
		c -= b; \
		c ^= (b >> 5); \
		a -= b; \
		a -= c; \
		a ^= (c >> 3); \
		b -= c; \
		b -= a; \
		b ^= (a << 10); \
		c -= a; \
		c -= b; \
		c ^= (b >> 15); \
	} while (0)

tvk_hash_t tvk_hash_lookup2(const void *data, size_t len, tvk_hash_t seed)
{
	const unsigned char *p = (const unsigned char *)data;
	uint32_t a = 0x9e3779b9u, b = 0x9e3779b9u, c = seed;

	while (12 <= len)
	{
		a += read_le32(p);
		b += read_le32(p + 4);
		c += read_le32(p + 8);
		LOOKUP2_MIX(a, b, c);
		p += 12;
		len -= 12;
	}

	c += (uint32_t)len;

	// the low byte of c is taken by the length
	switch (len)
	{
		// Each case falls through to add all lower bytes. With 5 bytes left, p[4] goes into b and
		// p[0] to p[3] fill a; with none left, no case applies and only the final mix runs.
		case 11:
			c += (uint32_t)p[10] << 24;
			[[fallthrough]];
		case 10:
			c += (uint32_t)p[9] << 16;
			[[fallthrough]];
		case 9:
			c += (uint32_t)p[8] << 8;
			[[fallthrough]];
		case 8:
			b += (uint32_t)p[7] << 24;
			[[fallthrough]];
		case 7:
			b += (uint32_t)p[6] << 16;
			[[fallthrough]];
		case 6:
			b += (uint32_t)p[5] << 8;
			[[fallthrough]];
		case 5:
			b += p[4];
			[[fallthrough]];
		case 4:
			a += (uint32_t)p[3] << 24;
			[[fallthrough]];
		case 3:
			a += (uint32_t)p[2] << 16;
			[[fallthrough]];
		case 2:
			a += (uint32_t)p[1] << 8;
			[[fallthrough]];
		case 1:
			a += p[0];
	}

	LOOKUP2_MIX(a, b, c);

	return c;
}

tvk_hash_t tvk_hash_murmur2(const void *data, size_t len, tvk_hash_t seed)
{
	const uint32_t m = 0x5bd1e995u;
	const int r = 24;
	const unsigned char *p = (const unsigned char *)data;
	// Starting from the length makes inputs that differ only in trailing zero bytes start from
	// different states.
	tvk_hash_t hash = seed ^ (tvk_hash_t)len;

	while (4 <= len)
	{
		uint32_t k = read_le32(p);

		k *= m;
		k ^= k >> r;
		k *= m;

		hash *= m;
		hash ^= k;

		p += 4;
		len -= 4;
	}

	switch (len)
	{
		case 3:
			hash ^= (uint32_t)p[2] << 16;
			[[fallthrough]];
		case 2:
			hash ^= (uint32_t)p[1] << 8;
			[[fallthrough]];
		case 1:
			hash ^= p[0];
			// Reached only when one to three bytes remain, since all three cases fall through to
			// it.
			hash *= m;
	}

	hash ^= hash >> 13;
	hash *= m;
	hash ^= hash >> 15;

	return hash;
}

tvk_hash_t tvk_hash_sdbm(const void *data, size_t len, tvk_hash_t seed)
{
	const unsigned char *p = (const unsigned char *)data;
	tvk_hash_t hash = seed;

	while (0 < len--)
		hash = *p++ + (hash << 6) + (hash << 16) - hash;

	return hash;
}

tvk_hash_t tvk_hash_djb2(const void *data, size_t len, tvk_hash_t seed)
{
	const unsigned char *p = (const unsigned char *)data;
	tvk_hash_t hash = 5381u ^ seed;

	while (0 < len--)
		hash = hash * 33 + *p++;

	return hash;
}

// Reads exactly eight bytes; memcpy lifts any alignment demand on data. Every step up to the final
// fold is reversible, so distinct inputs can collide only when the 64 bits are folded into 32.
tvk_hash_t tvk_hash_splittable64(const void *data)
{
	uint64_t x;

	memcpy(&x, data, sizeof(x));

	x ^= x >> 30;
	x *= UINT64_C(0xbf58476d1ce4e5b9);
	x ^= x >> 27;
	x *= UINT64_C(0x94d049bb133111eb);
	x ^= x >> 31;

	return (tvk_hash_t)(x ^ (x >> 32));
}

// Hashes the bytes of the pointer stored at data, not what that pointer refers to.
tvk_hash_t tvk_default_ptr_hash_func(const void *data)
{
	return tvk_hash_modfnv(data, sizeof(void *), 0);
}

// data is the text itself, whereas tvk_default_str_compare_func expects a pointer to the string
// pointer.
tvk_hash_t tvk_default_string_hash_func(const void *data)
{
	return tvk_hash_modfnv(data, strlen((const char *)data), 0);
}

// The hash of the first number seeds that of the second, so both the values and their order count.
tvk_hash_t tvk_default_uint64_pair_hash_func(const void *data)
{
	const tvk_uint64_pair_t *pair = (const tvk_uint64_pair_t *)data;

	return tvk_hash_modfnv(&pair->second, sizeof(pair->second), tvk_hash_splittable64(&pair->first));
}

int is_prime(int n)
{
	if (1 >= n)
		return 0;

	if (2 == n)
		return 1;

	if (0 == n % 2)
		return 0;

	// the square is taken wide: odd divisors near the root of INT_MAX overflow an int
	for (long long i = 3; i * i <= n; i += 2)
	{
		if (0 == n % i)
			return 0;
	}

	return 1;
}

// Returns n itself when it is prime; 14 gives 17, and anything below 2 gives 2.
int next_prime(int n)
{
	// INT_MAX is prime, so this ends before n can overflow
	while (0 == is_prime(n))
		n++;

	return n;
}

// Finds the root rounded down, one binary digit per round, which takes 16 rounds for 32 bits. For
// 10, the round with bit 4 leaves remainder 6 and root 4; the round with bit 1 compares 6 with 5,
// leaving remainder 1 and root 3.
uint32_t tvk_isqrt32(uint32_t value)
{
	uint32_t remainder = value, root = 0, bit = UINT32_C(1) << 30;

	for (int i = 0; i < 16; i++)
	{
		if (remainder >= root + bit)
		{
			remainder -= root + bit;
			root = (root >> 1) + bit;
		}
		else
			root >>= 1;

		bit >>= 2;
	}

	return root;
}
