// Variant values: the conversion matrix, the text of a value, the ordering
// (NaN included), the range check and the byte blocks.
#include "tvktest.h"

#include "tvkvariant.h"

#include <math.h>

#include <string>
#include <vector>

namespace
{

// a variant from a short description: kind and text ("s:abc", "d:2.5",
// "u:7", "b:hex bytes", "n:")
tvk_variant_t make_variant(const std::string &spec)
{
	// The text starts after the kind and the colon, so a description needs at least two
	// characters; substr throws on a shorter one.
	tvk_variant_t v;
	std::string text = spec.substr(2);

	switch (spec[0])
	{
		case 's':
			// The variant takes over the duplicated text, and the tests release it with
			// tvk_variant_clear.
			tvk_variant_set_str(&v, tvk_strdup(NULL, text.c_str()));
			break;
		case 'd':
			tvk_variant_set_dbl(&v, "nan" == text ? NAN : ("inf" == text ? INFINITY : strtod(text.c_str(), NULL)));
			break;
		case 'u':
			// Parsed as an integer because a double cannot hold 18446744073709551615 exactly.
			tvk_variant_set_ui64(&v, strtoull(text.c_str(), NULL, 10));
			break;
		case 'b':
		{
			std::vector<unsigned char> bytes;

			// Two digits make one byte and an odd last digit is dropped. "b:" gives a block of
			// length 0, which is still a byte block and not none.
			for (size_t i = 0; i + 2 <= text.size(); i += 2)
				bytes.push_back((unsigned char)strtoul(text.substr(i, 2).c_str(), NULL, 16));

			tvk_variant_set_bin(&v, tvk_variant_data_bin_create(bytes.data(), (uint32_t)bytes.size()));
			break;
		}
		default:
			tvk_variant_set_none(&v);
			break;
	}

	return v;
}

// For a failing row, type and desc repeat the source value, so the row also shows that a failed
// conversion leaves the variant as it was.
struct ConvertCase
{
	const char *from;
	int to;
	int result;
	unsigned char type; // the type after the call
	const char *desc; // the text after the call
};

// Text is freed of surrounding spaces, quotes and line ends and of one plus sign before it is read
// as a number. For an unsigned integer, text may only have zeros after the point, so "5.000" gives
// 5 and "5.5" fails, whereas a double is cut: 3.9 gives 3. Negative, too large and NaN doubles
// fail, even -0.5, which would cut to 0.
TEST(Variant, ConversionMatrix)
{
	const ConvertCase cases[] = {
			// to none: always cleared
			{"n:", VARIANT_NONE, SUCCEED, VARIANT_NONE, ""},
			{"s:abc", VARIANT_NONE, SUCCEED, VARIANT_NONE, ""},
			{"d:1.5", VARIANT_NONE, SUCCEED, VARIANT_NONE, ""},
			{"u:3", VARIANT_NONE, SUCCEED, VARIANT_NONE, ""},
			{"b:0102", VARIANT_NONE, SUCCEED, VARIANT_NONE, ""},
			// to string
			{"n:", VARIANT_STR, FAIL, VARIANT_NONE, ""},
			{"s:abc", VARIANT_STR, SUCCEED, VARIANT_STR, "abc"},
			{"d:2.5", VARIANT_STR, SUCCEED, VARIANT_STR, "2.5"},
			{"d:3", VARIANT_STR, SUCCEED, VARIANT_STR, "3"},
			{"d:0.1", VARIANT_STR, SUCCEED, VARIANT_STR, "0.1"},
			{"d:1e20", VARIANT_STR, SUCCEED, VARIANT_STR, "1E+20"},
			{"u:18446744073709551615", VARIANT_STR, SUCCEED, VARIANT_STR, "18446744073709551615"},
			{"b:0102", VARIANT_STR, FAIL, VARIANT_BIN, "01 02"},
			// to double
			{"n:", VARIANT_DBL, FAIL, VARIANT_NONE, ""},
			{"s:12.500", VARIANT_DBL, SUCCEED, VARIANT_DBL, "12.5"},
			{"s: \"-7.25\" \r\n", VARIANT_DBL, SUCCEED, VARIANT_DBL, "-7.25"},
			{"s:+4", VARIANT_DBL, SUCCEED, VARIANT_DBL, "4"},
			{"s:1e3", VARIANT_DBL, SUCCEED, VARIANT_DBL, "1000"},
			{"s:abc", VARIANT_DBL, FAIL, VARIANT_STR, "abc"},
			{"s:", VARIANT_DBL, FAIL, VARIANT_STR, ""},
			{"s:1e999", VARIANT_DBL, FAIL, VARIANT_STR, "1e999"},
			{"d:2.5", VARIANT_DBL, SUCCEED, VARIANT_DBL, "2.5"},
			{"u:7", VARIANT_DBL, SUCCEED, VARIANT_DBL, "7"},
			{"b:01", VARIANT_DBL, FAIL, VARIANT_BIN, "01"},
			// to uint64
			{"n:", VARIANT_UI64, FAIL, VARIANT_NONE, ""},
			{"s:5.000", VARIANT_UI64, SUCCEED, VARIANT_UI64, "5"},
			{"s:+5", VARIANT_UI64, SUCCEED, VARIANT_UI64, "5"},
			{"s:18446744073709551615\n", VARIANT_UI64, SUCCEED, VARIANT_UI64, "18446744073709551615"},
			{"s:18446744073709551616", VARIANT_UI64, FAIL, VARIANT_STR, "18446744073709551616"},
			{"s:-1", VARIANT_UI64, FAIL, VARIANT_STR, "-1"},
			{"s:5.5", VARIANT_UI64, FAIL, VARIANT_STR, "5.5"},
			{"d:3.9", VARIANT_UI64, SUCCEED, VARIANT_UI64, "3"},
			{"d:0", VARIANT_UI64, SUCCEED, VARIANT_UI64, "0"},
			{"d:-0.5", VARIANT_UI64, FAIL, VARIANT_DBL, "-0.5"},
			{"d:1e20", VARIANT_UI64, FAIL, VARIANT_DBL, "1E+20"},
			{"d:nan", VARIANT_UI64, FAIL, VARIANT_DBL, "NAN"},
			{"u:9", VARIANT_UI64, SUCCEED, VARIANT_UI64, "9"},
			{"b:01", VARIANT_UI64, FAIL, VARIANT_BIN, "01"},
			// to a byte block or an unknown type: never
			{"n:", VARIANT_BIN, FAIL, VARIANT_NONE, ""},
			{"s:abc", VARIANT_BIN, FAIL, VARIANT_STR, "abc"},
			{"d:1", VARIANT_BIN, FAIL, VARIANT_DBL, "1"},
			{"u:1", VARIANT_BIN, FAIL, VARIANT_UI64, "1"},
			{"b:01", VARIANT_BIN, FAIL, VARIANT_BIN, "01"},
			{"s:abc", 9, FAIL, VARIANT_STR, "abc"},
	};

	for (const ConvertCase &c : cases)
	{
		tvk_variant_t v = make_variant(c.from);

		SCOPED_TRACE(std::string(c.from) + " to " + std::to_string(c.to));
		// The conversion works in place, so type and text are read from the same variant
		// afterwards.
		EXPECT_EQ(c.result, tvk_variant_convert(&v, c.to));
		EXPECT_EQ(c.type, v.type);
		EXPECT_STREQ(c.desc, tvk_variant_value_desc(&v));
		tvk_variant_clear(&v);
		EXPECT_EQ(VARIANT_NONE, v.type);
	}
}

// The unsigned integer is tried first and the double is the fallback. "42.000" therefore becomes
// the integer 42, while "-42" and 18446744073709551616, one above the largest 64-bit value, become
// doubles. Only one plus is removed, so "++42" is no number.
TEST(Variant, SetNumericPrefersAnUnsignedInteger)
{
	const struct
	{
		const char *text;
		int result;
		unsigned char type;
		const char *desc;
	} cases[] = {
			{"42", SUCCEED, VARIANT_UI64, "42"},
			{" 42.000\r\n", SUCCEED, VARIANT_UI64, "42"},
			{"+42", SUCCEED, VARIANT_UI64, "42"},
			{"++42", FAIL, VARIANT_NONE, ""},
			{"-42", SUCCEED, VARIANT_DBL, "-42"},
			{"4.25", SUCCEED, VARIANT_DBL, "4.25"},
			{"18446744073709551616", SUCCEED, VARIANT_DBL, "1.8446744073709552E+19"},
			{"x", FAIL, VARIANT_NONE, ""},
	};

	for (const auto &c : cases)
	{
		tvk_variant_t v;

		SCOPED_TRACE(c.text);
		// Failing rows expect the type none, so the variant has to start as none.
		tvk_variant_set_none(&v);
		EXPECT_EQ(c.result, tvk_variant_set_numeric(&v, c.text));
		EXPECT_EQ(c.type, v.type);
		EXPECT_STREQ(c.desc, tvk_variant_value_desc(&v));
	}
}

TEST(Variant, DescriptionsOfBlocksAndTypes)
{
	tvk_variant_t v = make_variant("b:00112233445566778899");
	tvk_variant_t empty = make_variant("b:");
	tvk_variant_t copy, scopy, src = make_variant("s:text");

	// The block has ten bytes, but the description shows only the first eight.
	EXPECT_STREQ("00 11 22 33 44 55 66 77", tvk_variant_value_desc(&v));
	EXPECT_STREQ("", tvk_variant_value_desc(&empty));

	tvk_variant_copy(&copy, &v);
	tvk_variant_copy(&scopy, &src);
	// Copies have their own memory, which is why all five variants can be cleared separately at
	// the end.
	EXPECT_NE(v.data.bin, copy.data.bin);
	EXPECT_NE(src.data.str, scopy.data.str);
	EXPECT_EQ(0, tvk_variant_compare(&v, &copy));
	EXPECT_STREQ("text", tvk_variant_value_desc(&scopy));

	// Indexed by the type constant, so the order must follow the constants from VARIANT_NONE to
	// VARIANT_BIN.
	const char *names[] = {"none", "string", "double", "uint64", "binary"};

	for (unsigned char t = VARIANT_NONE; t <= VARIANT_BIN; t++)
		EXPECT_STREQ(names[t], tvk_get_variant_type_desc(t));

	EXPECT_STREQ("binary", tvk_variant_type_desc(&v));

	// An unknown type is only reported on stderr here and the call returns a text, unlike the
	// comparison, which ends the process.
	testing::internal::CaptureStderr();
	EXPECT_STREQ("TVK_UNKNOWN", tvk_get_variant_type_desc(5));
	tvk_variant_t bad;
	bad.type = 7;
	EXPECT_STREQ("TVK_UNKNOWN", tvk_variant_value_desc(&bad));
	EXPECT_NE(std::string::npos,
			testing::internal::GetCapturedStderr().find("Something impossible has just happened."));

	tvk_variant_clear(&v);
	tvk_variant_clear(&empty);
	tvk_variant_clear(&copy);
	tvk_variant_clear(&scopy);
	tvk_variant_clear(&src);
}

// Reduces a comparison result to -1, 0 or 1, because only its sign is compared with the table: -7
// gives 0 - 1 = -1.
int sign(int v)
{
	return (0 < v) - (0 > v);
}

// None sorts below everything else and a byte block above everything else. Of two blocks the
// shorter is smaller, and bytes count only at equal length. Other pairs are compared as numbers if
// both sides can be read as numbers, so "10" is above "9", and as text otherwise. The two largest
// integers must not go through double, where they would be equal. With a NaN the result is 1 in
// either order, so swapping the arguments does not reverse it.
TEST(Variant, Ordering)
{
	const struct
	{
		const char *a, *b;
		int sign; // of compare (a, b)
	} cases[] = {
			{"n:", "n:", 0},
			{"n:", "s:", -1},
			{"n:", "b:", -1},
			{"u:0", "n:", 1},
			{"b:", "s:zzz", 1},
			{"d:1e300", "b:", -1},
			{"b:0102", "b:010203", -1},
			{"b:0103", "b:0102", 1},
			{"b:0102", "b:0102", 0},
			{"b:", "b:", 0},
			{"u:18446744073709551615", "u:18446744073709551614", 1},
			{"u:5", "u:5", 0},
			{"s:10", "d:9.5", 1},
			{"s:abc", "d:1", 1}, // "abc" against "1" as text
			{"s:1", "s:abc", -1},
			{"d:2.5", "s:2.5x", -1}, // "2.5" against "2.5x"
			{"u:10", "s:9", 1},
			{"s:10", "s:9", 1}, // numeric, not text
			{"s:1.0", "u:1", 0},
			{"d:0.1", "d:0.1000000000000000055", 0},
			{"d:0", "d:2e-16", 0}, // within the epsilon
			{"d:1", "d:1.0000000000000002", -1}, // one step of 2.2204e-16 is beyond it
			{"d:1", "d:1.000000000000001", -1},
			{"d:-1", "u:0", -1},
			{"d:inf", "d:inf", 0},
			{"d:inf", "d:1e308", 1},
			// a NaN is never equal, and the process goes on
			{"d:nan", "d:nan", 1},
			{"d:nan", "d:1", 1},
			{"d:1", "d:nan", 1},
			{"u:1", "d:nan", 1},
	};

	for (const auto &c : cases)
	{
		tvk_variant_t a = make_variant(c.a), b = make_variant(c.b);

		SCOPED_TRACE(std::string(c.a) + " <=> " + c.b);
		EXPECT_EQ(c.sign, sign(tvk_variant_compare(&a, &b)));
		tvk_variant_clear(&a);
		tvk_variant_clear(&b);
	}
}

TEST(VariantDeathTest, OrderingOfAnInvalidTypeEndsTheProcess)
{
	tvk_variant_t bad, good;

	// Only the type is set, since the comparison stops on it; this variant is never cleared.
	bad.type = 5;
	tvk_variant_set_ui64(&good, 1);
	// EXPECT_EXIT runs the comparison in a child process and checks its exit code and its message
	// on stderr.
	EXPECT_EXIT(tvk_variant_compare(&good, &bad), testing::ExitedWithCode(1), "Something impossible");
}

TEST(Variant, RangeCheck)
{
	const struct
	{
		double value;
		int precision;
		int result;
	} cases[] = {
			{1e308, 1, SUCCEED},
			{-1e308, 1, SUCCEED},
			{1.7e308, 1, FAIL},
			{-INFINITY, 1, FAIL},
			{NAN, 1, FAIL},
			{1e12, 1, SUCCEED},
			{999999999999.99, 0, SUCCEED},
			{-999999999999.99, 0, SUCCEED},
			{1e12, 0, FAIL},
			{-1e12, 0, FAIL},
			{0, 2, SUCCEED},
			{NAN, 0, FAIL},
	};

	for (const auto &c : cases)
	{
		SCOPED_TRACE(std::to_string(c.value) + "/" + std::to_string(c.precision));
		EXPECT_EQ(c.result, tvk_validate_value_dbl(c.value, c.precision));
	}
}

TEST(Variant, ByteBlockLayout)
{
	// More than 255 bytes, so that the length needs two of its four bytes.
	unsigned char data[300];
	void *ptr = NULL;

	for (size_t i = 0; i < sizeof(data); i++)
		data[i] = (unsigned char)i;

	void *bin = tvk_variant_data_bin_create(data, sizeof(data));
	const unsigned char *raw = (const unsigned char *)bin;

	// the length leads, most significant byte first
	EXPECT_EQ(0, raw[0]);
	EXPECT_EQ(0, raw[1]);
	EXPECT_EQ(1, raw[2]);
	// 1 * 256 + 44 = 300.
	EXPECT_EQ(44, raw[3]);
	EXPECT_EQ(300u, tvk_variant_data_bin_get(bin, &ptr));
	// The pointer leads into the block itself, just after the length, so it is valid only until
	// the block is freed.
	EXPECT_EQ(raw + 4, ptr);
	// A caller that wants only the length may pass NULL.
	EXPECT_EQ(300u, tvk_variant_data_bin_get(bin, NULL));

	void *copy = tvk_variant_data_bin_copy(bin);

	// 4 bytes of length and 300 of data; the copy must match in both.
	EXPECT_EQ(0, memcmp(bin, copy, 304));
	tvk_free(bin);
	tvk_free(copy);
}

} // namespace
