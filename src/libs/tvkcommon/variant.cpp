// Variant values: one value of a few kinds, converted, described and ordered.

#include "common.h"
#include "tvkvariant.h"
#include "log.h"

#include <math.h>

// the longest text of a double or uint64 ("%.17G" of a negative subnormal is 24
// characters), and 8 bytes of a block as "xx " pairs
#define VARIANT_VALUE_DESC_LEN 25
#define VARIANT_BIN_DESC_BYTES 8

// The setters overwrite the old contents without freeing them. A variant that owns a string or
// block must go through tvk_variant_clear first, or its memory is lost.
void tvk_variant_set_none(tvk_variant_t *value)
{
	value->type = VARIANT_NONE;
}

// Takes over the pointer without copying: tvk_variant_clear will free text, so it must be heap
// memory that nobody else frees.
void tvk_variant_set_str(tvk_variant_t *value, char *text)
{
	value->data.str = text;
	value->type = VARIANT_STR;
}

void tvk_variant_set_dbl(tvk_variant_t *value, double value_dbl)
{
	value->data.dbl = value_dbl;
	value->type = VARIANT_DBL;
}

void tvk_variant_set_ui64(tvk_variant_t *value, tvk_uint64_t value_ui64)
{
	value->data.ui64 = value_ui64;
	value->type = VARIANT_UI64;
}

// Takes ownership as tvk_variant_set_str does. value_bin must start with the four-byte size that
// tvk_variant_data_bin_create writes, because copying, comparing and describing all read it.
void tvk_variant_set_bin(tvk_variant_t *value, void *value_bin)
{
	value->data.bin = value_bin;
	value->type = VARIANT_BIN;
}

void tvk_variant_clear(tvk_variant_t *value)
{
	switch (value->type)
	{
		case VARIANT_STR:
			tvk_free(value->data.str);
			break;
		case VARIANT_BIN:
			tvk_free(value->data.bin);
			break;
	}

	// With the type reset, a second clear finds nothing to free.
	value->type = VARIANT_NONE;
}

// byte blocks

void *tvk_variant_data_bin_create(const void *data, uint32_t size)
{
	unsigned char *bin = (unsigned char *)tvk_malloc(NULL, (size_t)size + sizeof(uint32_t));

	// The size goes in front of the data, highest byte first, whatever the byte order of the host:
	// 258 is stored as 0, 0, 1, 2.
	bin[0] = (unsigned char)(size >> 24);
	bin[1] = (unsigned char)(size >> 16);
	bin[2] = (unsigned char)(size >> 8);
	bin[3] = (unsigned char)size;

	if (0 != size)
		memcpy(bin + sizeof(uint32_t), data, size);

	return bin;
}

// Returns the size of the data without its header. *data points into the block itself, so it is
// valid only as long as the block is; pass NULL when only the size is wanted.
uint32_t tvk_variant_data_bin_get(const void *bin, void **data)
{
	const unsigned char *p = (const unsigned char *)bin;

	if (NULL != data)
		*data = (void *)(p + sizeof(uint32_t));

	// Each byte is widened to unsigned before the shift, since a first byte of 0x80 or more would
	// not fit a signed int when shifted by 24.
	return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | (uint32_t)p[3];
}

void *tvk_variant_data_bin_copy(const void *bin)
{
	size_t size = (size_t)tvk_variant_data_bin_get(bin, NULL) + sizeof(uint32_t);
	void *copy = tvk_malloc(NULL, size);

	memcpy(copy, bin, size);

	return copy;
}

// Strings and blocks are duplicated, so both variants can be cleared independently. What value
// held before is not freed.
void tvk_variant_copy(tvk_variant_t *value, const tvk_variant_t *source)
{
	switch (source->type)
	{
		case VARIANT_STR:
			tvk_variant_set_str(value, tvk_strdup(NULL, source->data.str));
			break;
		case VARIANT_DBL:
			tvk_variant_set_dbl(value, source->data.dbl);
			break;
		case VARIANT_UI64:
			tvk_variant_set_ui64(value, source->data.ui64);
			break;
		case VARIANT_BIN:
			tvk_variant_set_bin(value, tvk_variant_data_bin_copy(source->data.bin));
			break;
		default:
			tvk_variant_set_none(value);
			break;
	}
}

// conversions

static void variant_print_double(char *buffer, size_t size, double value_dbl)
{
	tvk_print_double(buffer, size, value_dbl);
	del_zeros(buffer);
}

// a numeric text as the conversions read it: cut to the buffer, without the
// line ends a value read from a line may carry
static void variant_prepare_text(char *buffer, size_t size, const char *text)
{
	// The work is done on a copy, so the variant still has its original text if the conversion
	// fails.
	tvk_strlcpy(buffer, text, size);
	tvk_rtrim(buffer, "\n\r");
}

static void variant_prepare_integer(char *buffer, size_t size, const char *text)
{
	variant_prepare_text(buffer, size, text);
	tvk_trim_integer(buffer);
	del_zeros(buffer);
}

static int variant_to_str(tvk_variant_t *value)
{
	char buffer[MAX_STRING_LEN];

	switch (value->type)
	{
		case VARIANT_STR:
			return SUCCEED;
		case VARIANT_DBL:
			variant_print_double(buffer, sizeof(buffer), value->data.dbl);
			break;
		case VARIANT_UI64:
			tvk_snprintf(buffer, sizeof(buffer), TVK_FS_UI64, value->data.ui64);
			break;
		default:
			return FAIL;
	}

	// Only the two number kinds get here, and they own no memory, so no clear is needed before the
	// new string is set.
	tvk_variant_set_str(value, tvk_strdup(NULL, buffer));

	return SUCCEED;
}

static int variant_to_dbl(tvk_variant_t *value)
{
	char buffer[MAX_STRING_LEN];
	double value_dbl;

	switch (value->type)
	{
		case VARIANT_DBL:
			return SUCCEED;
		case VARIANT_UI64:
			// Above 2^53 not every integer has an exact double, so large values may be rounded.
			tvk_variant_set_dbl(value, (double)value->data.ui64);
			return SUCCEED;
		case VARIANT_STR:
			variant_prepare_text(buffer, sizeof(buffer), value->data.str);
			tvk_trim_float(buffer);

			if (SUCCEED != is_double(buffer, &value_dbl))
				return FAIL;

			// The string is released only after it has parsed: a failed conversion leaves the
			// variant unchanged.
			tvk_variant_clear(value);
			tvk_variant_set_dbl(value, value_dbl);
			return SUCCEED;
		default:
			return FAIL;
	}
}

static int variant_to_ui64(tvk_variant_t *value)
{
	char buffer[MAX_STRING_LEN];
	tvk_uint64_t value_ui64;

	switch (value->type)
	{
		case VARIANT_UI64:
			return SUCCEED;
		case VARIANT_DBL:
			// 2^64 and above, and NaN, have no unsigned 64-bit value to truncate to
			if (!(0 <= value->data.dbl && value->data.dbl < 18446744073709551616.0))
				return FAIL;

			// The fraction is dropped: 3.9 becomes 3. Negative values were refused above, even
			// -0.5.
			tvk_variant_set_ui64(value, (tvk_uint64_t)value->data.dbl);
			return SUCCEED;
		case VARIANT_STR:
			variant_prepare_integer(buffer, sizeof(buffer), value->data.str);

			if (SUCCEED != is_uint64(buffer, &value_ui64))
				return FAIL;

			tvk_variant_clear(value);
			tvk_variant_set_ui64(value, value_ui64);
			return SUCCEED;
		default:
			return FAIL;
	}
}

// Converts in place. On FAIL the variant keeps its old type and value. VARIANT_BIN is not a
// possible target, not even for a value that is already a block.
int tvk_variant_convert(tvk_variant_t *value, int type)
{
	switch (type)
	{
		case VARIANT_NONE:
			tvk_variant_clear(value);
			return SUCCEED;
		case VARIANT_STR:
			return variant_to_str(value);
		case VARIANT_DBL:
			return variant_to_dbl(value);
		case VARIANT_UI64:
			return variant_to_ui64(value);
		default:
			return FAIL;
	}
}

int tvk_variant_set_numeric(tvk_variant_t *value, const char *text)
{
	char buffer[MAX_STRING_LEN];
	tvk_uint64_t value_ui64;
	double value_dbl;

	variant_prepare_integer(buffer, sizeof(buffer), text);

	// the trim took one '+': another one means the text had two
	if ('+' == *buffer)
		return FAIL;

	// The integer reading comes first because a double has only 53 bits of precision and could
	// round a large integer. On failure of both readings value is not touched.
	if (SUCCEED == is_uint64(buffer, &value_ui64))
	{
		tvk_variant_set_ui64(value, value_ui64);
		return SUCCEED;
	}

	if (SUCCEED == is_double(buffer, &value_dbl))
	{
		tvk_variant_set_dbl(value, value_dbl);
		return SUCCEED;
	}

	return FAIL;
}

// texts

const char *tvk_variant_value_desc(const tvk_variant_t *value)
{
	// Shared by all calls: a returned number or block text lasts until the next call that writes
	// here, while a string variant returns its own text, which lasts as long as the variant keeps
	// it.
	static char buffer[VARIANT_VALUE_DESC_LEN];
	unsigned char *data;
	uint32_t size, i;
	size_t offset = 0;

	switch (value->type)
	{
		case VARIANT_NONE:
			*buffer = '\0';
			return buffer;
		case VARIANT_STR:
			return value->data.str;
		case VARIANT_DBL:
			variant_print_double(buffer, sizeof(buffer), value->data.dbl);
			return buffer;
		case VARIANT_UI64:
			tvk_snprintf(buffer, sizeof(buffer), TVK_FS_UI64, value->data.ui64);
			return buffer;
		case VARIANT_BIN:
			size = tvk_variant_data_bin_get(value->data.bin, (void **)&data);
			*buffer = '\0';

			// Eight bytes need 2 + 7 * 3 = 23 characters and the terminator, which fits the
			// buffer. Longer blocks are cut without a mark, and an empty block gives an empty
			// text.
			for (i = 0; i < size && i < VARIANT_BIN_DESC_BYTES; i++)
			{
				offset +=
						tvk_snprintf(buffer + offset, sizeof(buffer) - offset, 0 == i ? "%02x" : " %02x", data[i]);
			}

			return buffer;
		default:
			THIS_SHOULD_NEVER_HAPPEN;
			return "TVK_UNKNOWN";
	}
}

const char *tvk_get_variant_type_desc(unsigned char type)
{
	switch (type)
	{
		case VARIANT_NONE:
			return "none";
		case VARIANT_STR:
			return "string";
		case VARIANT_DBL:
			return "double";
		case VARIANT_UI64:
			return "uint64";
		case VARIANT_BIN:
			return "binary";
		default:
			THIS_SHOULD_NEVER_HAPPEN;
			return "TVK_UNKNOWN";
	}
}

const char *tvk_variant_type_desc(const tvk_variant_t *value)
{
	return tvk_get_variant_type_desc(value->type);
}

// ordering

static int variant_compare_order(double d1, double d2)
{
	if (d1 < d2)
		return -1;

	if (d1 > d2)
		return 1;

	// equal infinities; what remains is a NaN, which equals nothing
	return d1 == d2 ? 0 : 1;
}

static int variant_compare_bin(const tvk_variant_t *value1, const tvk_variant_t *value2)
{
	void *data1, *data2;
	uint32_t size1, size2;

	// The caller has made sure that at least one side is a block, so a value of another kind sorts
	// before it.
	if (VARIANT_BIN != value1->type)
		return -1;

	if (VARIANT_BIN != value2->type)
		return 1;

	size1 = tvk_variant_data_bin_get(value1->data.bin, &data1);
	size2 = tvk_variant_data_bin_get(value2->data.bin, &data2);

	// Size decides before content: any two-byte block sorts before any three-byte one.
	if (size1 != size2)
		return size1 < size2 ? -1 : 1;

	return 0 == size1 ? 0 : memcmp(data1, data2, size1);
}

// one of the two is a string: only one static text is needed at a time
static int variant_compare_str(const tvk_variant_t *value1, const tvk_variant_t *value2)
{
	if (VARIANT_STR == value1->type)
		return strcmp(value1->data.str, tvk_variant_value_desc(value2));

	return strcmp(tvk_variant_value_desc(value1), value2->data.str);
}

static double variant_to_double(const tvk_variant_t *value)
{
	switch (value->type)
	{
		case VARIANT_STR:
			return atof(value->data.str);
		case VARIANT_UI64:
			return (double)value->data.ui64;
		// Only doubles are left here, because tvk_variant_compare has already dealt with empty
		// values and blocks.
		default:
			return value->data.dbl;
	}
}

// Returns a plain truth value, not SUCCEED or FAIL, so callers test it against 0.
static int variant_is_non_numeric_str(const tvk_variant_t *value)
{
	return VARIANT_STR == value->type && SUCCEED != is_double(value->data.str, NULL);
}

// Only the sign of the result has meaning, since strcmp and memcmp results are passed on. Empty
// values sort first and blocks last; between them, numbers and numeric strings compare by value,
// so "10" is above 9, but one non-numeric string makes the comparison textual.
int tvk_variant_compare(const tvk_variant_t *value1, const tvk_variant_t *value2)
{
	double d1, d2;

	// The check relies on VARIANT_BIN being the highest kind; a new kind added after it would end
	// the process here.
	if (VARIANT_BIN < value1->type || VARIANT_BIN < value2->type)
	{
		THIS_SHOULD_NEVER_HAPPEN;
		exit(EXIT_FAILURE);
	}

	if (VARIANT_NONE == value1->type || VARIANT_NONE == value2->type)
	{
		if (value1->type == value2->type)
			return 0;

		return VARIANT_NONE == value1->type ? -1 : 1;
	}

	if (VARIANT_BIN == value1->type || VARIANT_BIN == value2->type)
		return variant_compare_bin(value1, value2);

	// Two integers are compared as integers: as doubles, 9007199254740992 and 9007199254740993
	// would look equal.
	if (VARIANT_UI64 == value1->type && VARIANT_UI64 == value2->type)
	{
		if (value1->data.ui64 == value2->data.ui64)
			return 0;

		return value1->data.ui64 < value2->data.ui64 ? -1 : 1;
	}

	if (0 != variant_is_non_numeric_str(value1) || 0 != variant_is_non_numeric_str(value2))
		return variant_compare_str(value1, value2);

	d1 = variant_to_double(value1);
	d2 = variant_to_double(value2);

	// tvk_double_compare alone decides what counts as equal; the order is worked out only for
	// values it tells apart.
	if (SUCCEED == tvk_double_compare(d1, d2))
		return 0;

	return variant_compare_order(d1, d2);
}

int tvk_validate_value_dbl(double value, int dbl_precision)
{
	// written as "inside" so that NaN, which lies in no range, fails
	if (1 == dbl_precision)
		return (-1e308 <= value && value <= 1e308) ? SUCCEED : FAIL;

	// Here the limits themselves are outside: 1e12 fails, whereas 1e308 passes the check above.
	return (-1e12 < value && value < 1e12) ? SUCCEED : FAIL;
}
