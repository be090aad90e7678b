/*
 * Checks the default compare, memory and hash functions and the integer helpers against fixed
 * expected values. Comparators and hash functions take the address of an element, so the tests
 * pass pointers to local copies, and a pointer element is passed as a pointer to a pointer. The
 * hash cases choose their data by index from one shared table of inputs. No test depends on
 * another having run.
 */
#include "tvktest.h"
#include "tvkalgo.h"

#include <climits>
#include <string>

namespace
{

// The by-value parameters give even a literal an address to pass on. When T is itself a pointer,
// the comparator receives a pointer to that pointer.
template <typename T> int cmp(int (*f)(const void *, const void *), T a, T b)
{
	return f(&a, &b);
}

TEST(Compare, DefaultCompareFunctions)
{
	EXPECT_EQ(-1, cmp(tvk_default_int_compare_func, -5, 3));
	// Subtracting would fail here: INT_MAX - INT_MIN does not fit an int, and the wrapped result,
	// -1, has the wrong sign.
	EXPECT_EQ(1, cmp(tvk_default_int_compare_func, INT_MAX, INT_MIN));
	EXPECT_EQ(0, cmp(tvk_default_int_compare_func, 7, 7));

	// unsigned: the top bit set is the largest, not negative
	EXPECT_EQ(1, cmp<tvk_uint64_t>(tvk_default_uint64_compare_func, UINT64_MAX, 1));
	EXPECT_EQ(-1, cmp<tvk_uint64_t>(tvk_default_uint64_compare_func, 0, UINT64_C(1) << 63));
	EXPECT_EQ(0, cmp<tvk_uint64_t>(tvk_default_uint64_compare_func, 42, 42));

	tvk_uint64_t small = 1, big = UINT64_MAX;
	EXPECT_EQ(-1, cmp<const tvk_uint64_t *>(tvk_default_uint64_ptr_compare_func, &small, &big));
	EXPECT_EQ(1, cmp<const tvk_uint64_t *>(tvk_default_uint64_ptr_compare_func, &big, &small));

	// Only the sign is checked for strings. EXPECT_GT(0, x) means 0 > x, so the result must be
	// negative.
	EXPECT_GT(0, cmp<const char *>(tvk_default_str_compare_func, "abc", "abd"));
	// Bytes compare as unsigned: 0xff is 255 and sorts after 'a', which is 97. As a signed char it
	// would be -1 and sort first.
	EXPECT_LT(0, cmp<const char *>(tvk_default_str_compare_func, "\xff", "a"));
	EXPECT_EQ(0, cmp<const char *>(tvk_default_str_compare_func, "same", "same"));

	EXPECT_EQ(-1, cmp<const void *>(tvk_default_ptr_compare_func, (void *)0x10, (void *)~(uintptr_t)0));
	EXPECT_EQ(0, cmp<const void *>(tvk_default_ptr_compare_func, (void *)0x10, (void *)0x10));

	// The first members decide, 1 before 2, however large the second is. The second counts only
	// when the first members are equal, as in the next line.
	EXPECT_EQ(-1, cmp<tvk_uint64_pair_t>(tvk_default_uint64_pair_compare_func, {1, UINT64_MAX}, {2, 0}));
	EXPECT_EQ(1, cmp<tvk_uint64_pair_t>(tvk_default_uint64_pair_compare_func, {2, UINT64_MAX}, {2, 0}));
	EXPECT_EQ(0, cmp<tvk_uint64_pair_t>(tvk_default_uint64_pair_compare_func, {2, 5}, {2, 5}));
}

TEST(Memory, DefaultFunctionsAllocateAndIgnoreNull)
{
	// C lets malloc(0) return NULL, which a caller could take for a failure, so a zero size must
	// still yield a pointer that can be resized and freed.
	char *p = (char *)tvk_default_mem_malloc_func(NULL, 0);

	ASSERT_NE(nullptr, p);
	p = (char *)tvk_default_mem_realloc_func(p, 100);
	ASSERT_NE(nullptr, p);
	memset(p, 'x', 100);
	tvk_default_mem_free_func(p);

	tvk_default_mem_free_func(NULL);
	tvk_str_free(NULL);
	tvk_ptr_free(NULL);
}

// Expected values come from an independent implementation of each published
// algorithm; the inputs hold bytes above 0x7f and tails of every length class.
const std::string hash_inputs[] = {
		"a",
		std::string("\xff\x80\x7f\x00\xc3", 5),
		"pqrstuvwxyz{|", // one 12-byte block and one byte
		"\xc8\xc9\xca\xcb\xcc\xcd\xce\xcf\xd0\xd1\xd2\xd3\xd4\xd5\xd6\xd7\xd8\xd9\xda\xdb\xdc\xdd\xde\xdf\xe0",
};

struct hash_case
{
	tvk_hash_t (*func)(const void *, size_t, tvk_hash_t);
	const char *name;
	// Index into hash_inputs, 0 to 3.
	int input;
	tvk_hash_t seed, expected;
};

TEST(Hash, KnownValues)
{
	const hash_case cases[] = {
			{tvk_hash_modfnv, "modfnv", 0, 0, 0xd94aa0cfu},
			{tvk_hash_modfnv, "modfnv", 1, 0x9747b28cu, 0xbf59492au},
			{tvk_hash_modfnv, "modfnv", 2, 0, 0xaffeacbeu},
			{tvk_hash_modfnv, "modfnv", 3, 0x9747b28cu, 0x2202ad7fu},
			{tvk_hash_lookup2, "lookup2", 0, 0, 0x29eec818u},
			{tvk_hash_lookup2, "lookup2", 1, 0x9747b28cu, 0x0aee323au},
			{tvk_hash_lookup2, "lookup2", 2, 0, 0x73a71a21u},
			{tvk_hash_lookup2, "lookup2", 3, 0x9747b28cu, 0x52925efeu},
			{tvk_hash_murmur2, "murmur2", 0, 0, 0x92685f5eu},
			{tvk_hash_murmur2, "murmur2", 1, 0x9747b28cu, 0x42bf7e36u},
			{tvk_hash_murmur2, "murmur2", 2, 0, 0x076393e0u},
			{tvk_hash_murmur2, "murmur2", 3, 0x9747b28cu, 0x19c8cac7u},
			{tvk_hash_sdbm, "sdbm", 0, 0, 0x00000061u},
			{tvk_hash_sdbm, "sdbm", 1, 0x9747b28cu, 0x47c0afb5u},
			{tvk_hash_sdbm, "sdbm", 3, 0x9747b28cu, 0x67d4c448u},
			{tvk_hash_djb2, "djb2", 0, 0, 0x0002b606u},
			{tvk_hash_djb2, "djb2", 1, 0x9747b28cu, 0x1b097b2au},
			{tvk_hash_djb2, "djb2", 3, 0x9747b28cu, 0x45780bddu},
	};

	for (const auto &c : cases)
	{
		// The length comes from size() because input 1 holds a zero byte, where strlen would stop.
		const std::string &in = hash_inputs[c.input];

		EXPECT_EQ(c.expected, c.func(in.data(), in.size(), c.seed)) << c.name << " input " << c.input;
	}

	// With no bytes to mix in, the starting value comes back. For djb2 seed 0 stands for 5381, so
	// "a" in the table gives 5381 * 33 + 97 = 177670, or 0x2b606.
	EXPECT_EQ(0u, tvk_hash_murmur2("", 0, 0));
	EXPECT_EQ(5381u, tvk_hash_djb2("", 0, 0));
}

TEST(Hash, Splittable64AndDefaults)
{
	// the splitmix64 finaliser: its first output for seed 0 is 0xe220a8397b1dcdaf
	tvk_uint64_t x = UINT64_C(0x9e3779b97f4a7c15);

	// The 64-bit result is folded to 32 bits by XOR of its low and high halves.
	EXPECT_EQ(0x7b1dcdafu ^ 0xe220a839u, tvk_hash_splittable64(&x));

	EXPECT_EQ(tvk_hash_modfnv("foobar", 6, 0), tvk_default_string_hash_func("foobar"));

	void *ptr = &x;
	// The hash covers the 8 bytes of the pointer itself, not the data it points to.
	EXPECT_EQ(tvk_hash_modfnv(&ptr, 8, 0), tvk_default_ptr_hash_func(&ptr));

	tvk_uint64_pair_t pair = {UINT64_C(0x9e3779b97f4a7c15), 77};
	// The hash of the first member becomes the seed for hashing the second. The first member
	// equals x above, so its folded value is reused.
	EXPECT_EQ(
			tvk_hash_modfnv(&pair.second, 8, 0x7b1dcdafu ^ 0xe220a839u), tvk_default_uint64_pair_hash_func(&pair));
}

TEST(Integer, Primes)
{
	// The next field is the smallest prime not below n: 97 gives 97, 1000 gives 1009. 46340
	// squared is 2147395600 and fits an int, while 46341 squared is 2147488281 and does not.
	const struct
	{
		int n, prime, next;
	}
	// the primes near INT_MAX take trial divisors whose square no longer fits an int
	cases[] = {
			{INT_MIN, 0, 2},
			{-7, 0, 2},
			{0, 0, 2},
			{1, 0, 2},
			{2, 1, 2},
			{3, 1, 3},
			{4, 0, 5},
			{9, 0, 11},
			{25, 0, 29},
			{97, 1, 97},
			{1000, 0, 1009},
			{46349, 1, 46349},
			{2147395600, 0, 2147395609},
			{2147483646, 0, 2147483647},
			{INT_MAX, 1, INT_MAX},
	};

	for (const auto &c : cases)
	{
		EXPECT_EQ(c.prime, is_prime(c.n)) << c.n;
		if (INT_MIN != c.n)
		{
			EXPECT_EQ(c.next, next_prime(c.n)) << c.n;
		}
	}
}

TEST(Integer, Isqrt32)
{
	// Roots round down. 65535 squared is 4294836225, so one less gives 65534, and UINT32_MAX still
	// gives 65535 because 65536 squared needs 33 bits.
	const struct
	{
		uint32_t value, root;
	} cases[] = {
			{0, 0},
			{1, 1},
			{2, 1},
			{3, 1},
			{4, 2},
			{15, 3},
			{16, 4},
			{17, 4},
			{1u << 30, 1u << 15},
			{4294836224u, 65534},
			{4294836225u, 65535},
			{UINT32_MAX, 65535},
	};

	for (const auto &c : cases)
		EXPECT_EQ(c.root, tvk_isqrt32(c.value)) << c.value;
}

} // namespace
