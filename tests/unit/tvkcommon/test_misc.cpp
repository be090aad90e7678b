// Allocation wrappers: never null, size 0 still gives a block, aliasing copies,
// out of memory ends the process with the caller's file and line.
#include "tvktest.h"

#include <stdint.h>

#include <string>

#if defined(__SANITIZE_ADDRESS__)
// GCC announces the sanitizer with a macro, Clang through __has_feature. That test is nested
// because a preprocessor without __has_feature can't parse the call.
#define TVK_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TVK_TEST_ASAN 1
#endif
#endif

namespace
{

TEST(Alloc, ZeroSizesStillGiveAWritableBlock)
{
	char *m = (char *)tvk_malloc(NULL, 0);
	char *c = (char *)tvk_calloc(NULL, 0, 0);
	char *r = (char *)tvk_malloc(NULL, 16);

	// Shrinking to 0 must return a usable block, not act as a free.
	r = (char *)tvk_realloc(r, 0);

	ASSERT_NE(nullptr, m);
	ASSERT_NE(nullptr, c);
	ASSERT_NE(nullptr, r);
	EXPECT_EQ('\0', *c);
	m[0] = 'x';
	r[0] = 'y';

	tvk_free(m);
	tvk_free(c);
	tvk_free(r);
	EXPECT_EQ(nullptr, m);
	EXPECT_EQ(nullptr, r);

	tvk_free(m); // a second release of a cleared variable is harmless
}

TEST(Alloc, StrdupCopiesBeforeItFreesAnAliasedOld)
{
	char *s = tvk_strdup(NULL, "prefix:value");

	// The source lies inside the old block, seven characters in, so releasing that block first
	// would destroy the text before it is copied.
	s = tvk_strdup(s, s + 7);
	EXPECT_STREQ("value", s);

	s = tvk_strdup(s, s);
	EXPECT_STREQ("value", s);

	s = tvk_strdup(s, NULL);
	EXPECT_EQ(nullptr, s);
}

TEST(Alloc, AlreadyAllocatedOldIsReportedAndKept)
{
	char *old = tvk_strdup(NULL, "kept");
	char *block;

	testing::internal::CaptureStderr();
	block = (char *)tvk_malloc(old, 8);
	std::string err = testing::internal::GetCapturedStderr();

	EXPECT_NE(std::string::npos,
			err.find("tvk_malloc: allocating already allocated memory. Please report this"
					 " to Tarvik developers."))
			<< err;
	// The report names the file of the caller, not that of the wrapper.
	EXPECT_NE(std::string::npos, err.find("[file:" __FILE__ ",line:")) << err;
	EXPECT_STREQ("kept", old);

	tvk_free(block);
	tvk_free(old);
}

TEST(AllocDeathTest, OutOfMemoryEndsWithStatusOne)
{
#ifdef TVK_TEST_ASAN
	GTEST_SKIP() << "the address sanitizer's allocator aborts on impossible sizes itself";
#else
	// Volatile hides the constant from the compiler, which could otherwise warn about or fold the
	// impossible request.
	volatile size_t huge = SIZE_MAX;

	EXPECT_EXIT(tvk_malloc(NULL, huge), testing::ExitedWithCode(1),
			"\\[file:.*test_misc.cpp,line:[0-9]+\\] tvk_malloc: out of memory\\. Requested"
			" 18446744073709551615 bytes\\.");
	EXPECT_EXIT(tvk_realloc(NULL, huge), testing::ExitedWithCode(1), "tvk_realloc: out of memory");
	// The product 2 * (2^63 - 1) is 2^64 - 2 and doesn't overflow, so the allocation itself fails.
	// The message gives the element size, not the product.
	EXPECT_EXIT(tvk_calloc(NULL, 2, huge / 2), testing::ExitedWithCode(1),
			"tvk_calloc: out of memory\\. Requested 9223372036854775807 bytes\\.");
#endif
}

TEST(Alloc, GuaranteedMemsetFillsEveryByte)
{
	// The last byte is a guard: 32 bytes are cleared and the 33rd must keep 0xAB.
	unsigned char key[33];

	memset(key, 0xAB, sizeof(key));
	EXPECT_EQ(key, tvk_guaranteed_memset(key, 0, sizeof(key) - 1));

	for (size_t i = 0; i < sizeof(key) - 1; i++)
		ASSERT_EQ(0, key[i]) << i;

	EXPECT_EQ(0xAB, key[sizeof(key) - 1]);
}

} // namespace
