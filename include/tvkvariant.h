#ifndef TARVIK_TVKVARIANT_H
#define TARVIK_TVKVARIANT_H

// One value of a small set of kinds (nothing, text, double, unsigned 64-bit
// integer, byte block) with its conversions, text and ordering.
//
// Implemented in src/libs/tvkcommon/variant.cpp.

#include "tvktypes.h"

#define VARIANT_NONE 0
#define VARIANT_STR 1
#define VARIANT_DBL 2
#define VARIANT_UI64 3
#define VARIANT_BIN 4

typedef union
{
	tvk_uint64_t ui64;
	double dbl;
	char *str; // heap text owned by the variant
	void *bin; // heap block owned by the variant: a 4-byte big-endian length, then the bytes
} tvk_variant_data_t;

typedef struct
{
	unsigned char type;
	tvk_variant_data_t data;
} tvk_variant_t;

// the setters free nothing; text and block pass into the variant's ownership
void tvk_variant_set_none(tvk_variant_t *value);
void tvk_variant_set_str(tvk_variant_t *value, char *text);
void tvk_variant_set_dbl(tvk_variant_t *value, double value_dbl);
void tvk_variant_set_ui64(tvk_variant_t *value, tvk_uint64_t value_ui64);
void tvk_variant_set_bin(tvk_variant_t *value, void *value_bin);

// frees a text or block; the type becomes none
void tvk_variant_clear(tvk_variant_t *value);

// a deep copy of source; value is not cleared first
void tvk_variant_copy(tvk_variant_t *value, const tvk_variant_t *source);

// SUCCEED, or FAIL with value left as it was
int tvk_variant_convert(tvk_variant_t *value, int type);

// an unsigned integer, else a double, parsed from text: SUCCEED or FAIL
int tvk_variant_set_numeric(tvk_variant_t *value, const char *text);

// The value as text; for everything but a string in one static buffer that
// the next call overwrites.
const char *tvk_variant_value_desc(const tvk_variant_t *value);
const char *tvk_get_variant_type_desc(unsigned char type);
const char *tvk_variant_type_desc(const tvk_variant_t *value);

// negative, 0 or positive; a NaN operand is never equal (positive)
int tvk_variant_compare(const tvk_variant_t *value1, const tvk_variant_t *value2);

// dbl_precision 1: -1e308 to 1e308 inclusive; otherwise strictly between
// -1e12 and 1e12
int tvk_validate_value_dbl(double value, int dbl_precision);

void *tvk_variant_data_bin_create(const void *data, uint32_t size);
void *tvk_variant_data_bin_copy(const void *bin);
// the block's length; *data (when data is not null) points behind the length
uint32_t tvk_variant_data_bin_get(const void *bin, void **data);

#endif
