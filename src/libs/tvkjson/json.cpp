// JSON builder, the JSON error text, and navigation over validated text.

#include "common.h"
#include "tvkjson.h"
#include "log.h"

#include <math.h>

// a null builder is a programming error that stops the process in every build type
#define TVK_JSON_REQUIRE(j) \
	do \
	{ \
		if (NULL == (j)) \
		{ \
			THIS_SHOULD_NEVER_HAPPEN; \
			exit(EXIT_FAILURE); \
		} \
	} while (0)

// Builds JSON text in a growing buffer and reads values out of JSON text in place. While building,
// the closing brackets are already written and each new element is inserted before them, at
// buffer_offset, so the text is complete after each call. Reading starts with tvk_json_open, which
// checks the whole text once and yields a span of two pointers into it. The walkers then step from
// element to element inside such a span, so the text must outlive the spans taken from it. Reasons
// for failure go into one static message buffer that the next message overwrites.
static char tvk_json_strerror_message[255];

// The result is the shared buffer itself, so a caller that needs the message beyond the next
// failing call must copy it.
const char *tvk_json_strerror(void)
{
	return tvk_json_strerror_message;
}

void tvk_set_json_strerror(const char *fmt, ...)
{
	va_list args;
	size_t len;

	va_start(args, fmt);
	// The test below takes len as the number of bytes stored: a value one below the buffer size
	// means the buffer is full and the text may have been cut.
	len = tvk_vsnprintf(tvk_json_strerror_message, sizeof(tvk_json_strerror_message), fmt, args);
	va_end(args);

	// a text cut at the buffer's end must not end in the middle of a UTF-8 sequence
	if (sizeof(tvk_json_strerror_message) - 1 == len)
	{
		// Steps back over continuation bytes (10xxxxxx) to the lead byte and compares the length
		// it announces with the bytes present. With len 254 and a text ending in e2 82, idx moves
		// from 253 to 252, the lead byte asks for 3 bytes but only 2 are there, so the text is cut
		// at 252.
		size_t idx = len - 1;

		while (0 < idx && 0x80 == ((unsigned char)tvk_json_strerror_message[idx] & 0xc0))
			idx--;

		if (tvk_utf8_char_len(tvk_json_strerror_message + idx) != len - idx)
			tvk_json_strerror_message[idx] = '\0';
	}
}

// *****************************************************************************
// builder                                                                    *
// *****************************************************************************

static void __tvk_json_realloc(struct tvk_json *j, size_t need)
{
	// The first request after init picks the storage: one that fits uses the array inside the
	// struct and needs no allocation. Because buffer may then point into the struct itself, a
	// struct tvk_json must not be copied by assignment; the copy would still point into the
	// original.
	if (NULL == j->buffer)
	{
		if (need > sizeof(j->buf_stat))
		{
			j->buffer_allocated = need;
			j->buffer = (char *)tvk_malloc(j->buffer, j->buffer_allocated);
		}
		else
		{
			j->buffer_allocated = sizeof(j->buf_stat);
			j->buffer = j->buf_stat;
		}

		return;
	}

	if (need <= j->buffer_allocated)
		return;

	// Doubling zero would never reach need and the loop below would not end.
	if (0 == j->buffer_allocated)
		j->buffer_allocated = 1024;

	while (need > j->buffer_allocated)
		j->buffer_allocated *= 2;

	if (j->buffer == j->buf_stat)
	{
		// Moving out of the built-in array needs a new block and a copy, since that array is not
		// heap memory and cannot be resized. The pointer is cleared first so that the allocation
		// is not handed the array's address as an old block. The copy fits because the new size is
		// larger than the array.
		j->buffer = NULL;
		j->buffer = (char *)tvk_malloc(j->buffer, j->buffer_allocated);
		memcpy(j->buffer, j->buf_stat, sizeof(j->buf_stat));
	}
	else
		j->buffer = (char *)tvk_realloc(j->buffer, j->buffer_allocated);
}

// Writes through j->buffer, so storage must exist: the init methods call __tvk_json_realloc first,
// and after tvk_json_free a builder needs a new init before it can be cleaned.
static void tvk_json_setempty(struct tvk_json *j)
{
	j->buffer_offset = 0;
	j->buffer_size = 0;
	j->status = TVK_JSON_EMPTY;
	j->level = 0;
	*j->buffer = '\0';
}

// Leaves the text {} with buffer_size 2, buffer_offset 1 between the braces, and level 1. The
// struct may hold garbage on entry, so nothing is freed here and a builder in use must go through
// tvk_json_free first. allocate is only a first size; zero works because it fits the built-in
// array.
void tvk_json_init(struct tvk_json *j, size_t allocate)
{
	TVK_JSON_REQUIRE(j);

	j->buffer = NULL;
	j->buffer_allocated = 0;
	j->buffer_offset = 0;
	j->buffer_size = 0;
	j->status = TVK_JSON_EMPTY;
	j->level = 0;
	__tvk_json_realloc(j, allocate);
	tvk_json_setempty(j);

	tvk_json_addobject(j, NULL);
}

void tvk_json_initarray(struct tvk_json *j, size_t allocate)
{
	TVK_JSON_REQUIRE(j);

	j->buffer = NULL;
	j->buffer_allocated = 0;
	j->buffer_offset = 0;
	j->buffer_size = 0;
	j->status = TVK_JSON_EMPTY;
	j->level = 0;
	__tvk_json_realloc(j, allocate);
	tvk_json_setempty(j);

	tvk_json_addarray(j, NULL);
}

// Starts a new object but keeps the storage already grown, which makes it cheaper than a free and
// an init when one builder is reused.
void tvk_json_clean(struct tvk_json *j)
{
	TVK_JSON_REQUIRE(j);

	tvk_json_setempty(j);
	tvk_json_addobject(j, NULL);
}

void tvk_json_cleanarray(struct tvk_json *j)
{
	TVK_JSON_REQUIRE(j);

	tvk_json_setempty(j);
	tvk_json_addarray(j, NULL);
}

void tvk_json_free(struct tvk_json *j)
{
	TVK_JSON_REQUIRE(j);

	// The built-in array belongs to the struct and must not reach tvk_free.
	if (j->buffer != j->buf_stat)
		tvk_free(j->buffer);

	j->buffer = NULL;
}

// the letter that follows the backslash for bytes with a two-character escape, else 0
static char json_short_escape(unsigned char c)
{
	switch (c)
	{
		case '"':
			return '"';
		case '\\':
			return '\\';
		case '\b':
			return 'b';
		case '\t':
			return 't';
		case '\n':
			return 'n';
		case '\f':
			return 'f';
		case '\r':
			return 'r';
		default:
			return '\0';
	}
}

// Counts exactly the bytes that __tvk_json_insstring will write, without a NUL. The two must
// change together, because room is made from this count and nothing checks it while writing. For
// a, a quote and the byte 0x01 as a string the sum is 1 + 2 + 6, plus 2 for the outer quotes, so
// 11.
static size_t __tvk_json_stringsize(const char *string, tvk_json_type_t type)
{
	size_t len = 0;
	const unsigned char *sptr;

	// A null string becomes the bare word null, without quotes even for TVK_JSON_TYPE_STRING.
	if (NULL == string)
		return 4;

	for (sptr = (const unsigned char *)string; '\0' != *sptr; sptr++)
	{
		if (0x20 <= *sptr && '"' != *sptr && '\\' != *sptr)
			len++;
		else if ('\0' != json_short_escape(*sptr))
			len += 2;
		else
			len += 6;
	}

	if (TVK_JSON_TYPE_STRING == type)
		len += 2;

	return len;
}

// Takes one nibble, 0 to 15: 10 + 0x57 is 0x61, the letter a.
static char tvk_num2hex(unsigned char c)
{
	if (c >= 10)
		return (char)(c + 0x57); // a-f

	return (char)(c + 0x30); // 0-9
}

// Returns the position after the last byte written and adds no NUL; callers go on writing from
// there. Bytes from 0x80 up are copied unchanged, which keeps UTF-8 text as it is. The unsigned
// pointer matters: as signed chars those bytes would be negative and take the escape branch.
static char *__tvk_json_insstring(char *p, const char *string, tvk_json_type_t type)
{
	const unsigned char *sptr;
	char esc;

	if (NULL == string)
	{
		memcpy(p, "null", 4);
		return p + 4;
	}

	if (TVK_JSON_TYPE_STRING == type)
		*p++ = '"';

	for (sptr = (const unsigned char *)string; '\0' != *sptr; sptr++)
	{
		if (0x20 <= *sptr && '"' != *sptr && '\\' != *sptr)
			*p++ = (char)*sptr;
		else if ('\0' != (esc = json_short_escape(*sptr)))
		{
			*p++ = '\\';
			*p++ = esc;
		}
		else
		{
			*p++ = '\\';
			*p++ = 'u';
			*p++ = '0';
			*p++ = '0';
			*p++ = tvk_num2hex((*sptr >> 4) & 0xf);
			*p++ = tvk_num2hex(*sptr & 0xf);
		}
	}

	if (TVK_JSON_TYPE_STRING == type)
		*p++ = '"';

	return p;
}

// Replaces *string with its escaped form, without outer quotes. *string must be heap memory or
// null, since the old block is freed and the caller owns the new one. A null pointer turns into an
// allocated "null".
void tvk_json_escape(char **string)
{
	size_t size;
	char *buffer = NULL;

	if (NULL == *string)
	{
		*string = tvk_strdup(*string, "null");
		return;
	}

	// Only an empty string has size 0, and it needs no escaping, so the block stays.
	if (0 == (size = __tvk_json_stringsize(*string, TVK_JSON_TYPE_UNKNOWN)))
		return;

	buffer = (char *)tvk_malloc(buffer, size + 1);
	*__tvk_json_insstring(buffer, *string, TVK_JSON_TYPE_UNKNOWN) = '\0';
	// Freed only now because the insertion above still reads from it.
	tvk_free(*string);
	*string = buffer;
}

// opens room for len bytes at the insertion point and returns where they go
static char *tvk_json_make_room(struct tvk_json *j, size_t len)
{
	char *p;

	// The extra byte is for the NUL, which buffer_size does not count. The pointer p is taken
	// after this call, since growing may move the buffer.
	__tvk_json_realloc(j, j->buffer_size + len + 1);

	p = j->buffer + j->buffer_offset;
	// Shifts the closing brackets and the NUL to the right. In {} with offset 1, adding "a":1 (len
	// 5) moves the 2 bytes from offset 1 to offset 6, and the size becomes 7.
	memmove(p + len, p, j->buffer_size - j->buffer_offset + 1);
	j->buffer_size += len;

	return p;
}

// the comma and the name that precede every element
static size_t tvk_json_prefix_size(const struct tvk_json *j, const char *name)
{
	size_t len = 0;

	// TVK_JSON_COMMA means an element already stands before the insertion point in the same
	// container. The same status must hold for the size and for the write, so it is changed only
	// after both.
	if (TVK_JSON_COMMA == j->status)
		len++;

	// A null name leaves out the name and its colon, as elements of an array need.
	if (NULL != name)
		len += __tvk_json_stringsize(name, TVK_JSON_TYPE_STRING) + 1;

	return len;
}

static char *tvk_json_write_prefix(const struct tvk_json *j, char *p, const char *name)
{
	if (TVK_JSON_COMMA == j->status)
		*p++ = ',';

	if (NULL != name)
	{
		p = __tvk_json_insstring(p, name, TVK_JSON_TYPE_STRING);
		*p++ = ':';
	}

	return p;
}

static void __tvk_json_addobject(struct tvk_json *j, const char *name, int object)
{
	char *p;

	TVK_JSON_REQUIRE(j);

	p = tvk_json_make_room(j, tvk_json_prefix_size(j, name) + 2);
	p = tvk_json_write_prefix(j, p, name);

	*p++ = (1 == object ? '{' : '[');
	*p = (1 == object ? '}' : ']');

	// p is at the closing bracket just written, so the next element goes inside the new container.
	// After adding object "a" to {} the text is {"a":{}} and the offset is 6, at the inner closing
	// brace. The status is reset because the first element inside takes no comma.
	j->buffer_offset = (size_t)(p - j->buffer);
	j->status = TVK_JSON_EMPTY;
	j->level++;
}

void tvk_json_addobject(struct tvk_json *j, const char *name)
{
	__tvk_json_addobject(j, name, 1);
}

void tvk_json_addarray(struct tvk_json *j, const char *name)
{
	__tvk_json_addobject(j, name, 0);
}

// Escapes the text for any type but adds quotes only for TVK_JSON_TYPE_STRING; the number methods
// pass TVK_JSON_TYPE_INT to get their digits bare. The insertion point ends up after the value,
// still inside the same container.
void tvk_json_addstring(struct tvk_json *j, const char *name, const char *string, tvk_json_type_t type)
{
	char *p;

	TVK_JSON_REQUIRE(j);

	p = tvk_json_make_room(j, tvk_json_prefix_size(j, name) + __tvk_json_stringsize(string, type));
	p = tvk_json_write_prefix(j, p, name);
	p = __tvk_json_insstring(p, string, type);

	j->buffer_offset = (size_t)(p - j->buffer);
	j->status = TVK_JSON_COMMA;
}

void tvk_json_adduint64(struct tvk_json *j, const char *name, tvk_uint64_t value)
{
	// Fits the largest value, 18446744073709551615: 20 digits and the NUL.
	char buffer[21];

	tvk_snprintf(buffer, sizeof(buffer), "%llu", (unsigned long long)value);
	tvk_json_addstring(j, name, buffer, TVK_JSON_TYPE_INT);
}

void tvk_json_addint64(struct tvk_json *j, const char *name, tvk_int64_t value)
{
	// Fits the smallest value, -9223372036854775808: a sign, 19 digits and the NUL.
	char buffer[21];

	tvk_snprintf(buffer, sizeof(buffer), "%lld", (long long)value);
	tvk_json_addstring(j, name, buffer, TVK_JSON_TYPE_INT);
}

void tvk_json_addfloat(struct tvk_json *j, const char *name, double value)
{
	// room for the longest "%.17g" text: sign, 17 digits, point and a three-digit exponent
	char buffer[32];

	// JSON has no text for infinities and NaN
	if (0 == isfinite(value))
	{
		// A null string is written as the word null.
		tvk_json_addstring(j, name, NULL, TVK_JSON_TYPE_INT);
		return;
	}

	// 17 significant digits are enough for a double to be read back as the same value.
	tvk_snprintf(buffer, sizeof(buffer), "%.17g", value);
	tvk_json_addstring(j, name, buffer, TVK_JSON_TYPE_INT);
}

// Inserts data byte for byte with no escaping and no check, so the caller must pass one complete
// JSON value. Anything else breaks the whole text, as nothing later looks at it again.
void tvk_json_addraw(struct tvk_json *j, const char *name, const char *data)
{
	size_t len_data;
	char *p;

	TVK_JSON_REQUIRE(j);

	if (NULL == data)
		data = "null";

	len_data = strlen(data);

	p = tvk_json_make_room(j, tvk_json_prefix_size(j, name) + len_data);
	p = tvk_json_write_prefix(j, p, name);
	memcpy(p, data, len_data);
	p += len_data;

	j->buffer_offset = (size_t)(p - j->buffer);
	j->status = TVK_JSON_COMMA;
}

// Writes nothing, because the bracket was put there when the container was added; it only steps
// the insertion point over it. With {"a":{}} the offset goes from 6 to 7, and the comma status
// makes the next element start with a comma. Level 1 is the outermost container, which is refused
// since stepping over its bracket would put later elements outside the text.
int tvk_json_close(struct tvk_json *j)
{
	if (1 >= j->level)
	{
		tvk_set_json_strerror("cannot close top level object");
		return FAIL;
	}

	j->level--;
	j->buffer_offset++;
	j->status = TVK_JSON_COMMA;

	return SUCCEED;
}

// *****************************************************************************
// navigation                                                                 *
// *****************************************************************************

static int json_is_whitespace(char c)
{
	return ' ' == c || '\t' == c || '\r' == c || '\n' == c;
}

static const char *json_skip_whitespace(const char *p)
{
	while (json_is_whitespace(*p))
		p++;

	return p;
}

// Gives the span of the outermost object or array: start at its opening bracket and end at its
// closing one, both inclusive. The walkers rely on this check and do not repeat it.
int tvk_json_open(const char *buffer, struct tvk_json_parse *jp)
{
	char *error = NULL;
	tvk_int64_t len;

	buffer = json_skip_whitespace(buffer);

	if ('\0' == *buffer)
		return FAIL;

	jp->start = buffer;
	jp->end = NULL;

	if (0 == (len = tvk_json_validate(buffer, &error)))
	{
		if (NULL != error)
		{
			tvk_set_json_strerror("cannot parse as a valid JSON object: %s", error);
			tvk_free(error);
		}
		else
			tvk_set_json_strerror("cannot parse as a valid JSON object \"%.64s\"", buffer);

		return FAIL;
	}

	// Leading blanks were skipped above, so start is where the measured length begins; for {} the
	// length 2 puts end on the closing brace.
	jp->end = jp->start + len - 1;

	return SUCCEED;
}

// Finds the bracket that closes the one at p, or gives null when p is null, is not at a bracket,
// or the text ends first. Both kinds of bracket share one counter, and only the last one is
// compared with the opening kind, which is enough for text already validated. Brackets inside
// strings do not count: in {"a":"}"} the match is the final brace.
const char *__tvk_json_rbracket(const char *p)
{
	int level = 0, state = 0; // state 1: inside a string
	char lbracket, rbracket;

	if (NULL == p || ('{' != *p && '[' != *p))
		return NULL;

	lbracket = *p;
	rbracket = ('{' == lbracket ? '}' : ']');

	for (; '\0' != *p; p++)
	{
		switch (*p)
		{
			case '"':
				state ^= 1;
				break;
			case '\\':
				// Skips the escaped character, so an escaped quote does not end the string.
				if (1 == state && '\0' == *++p)
					return NULL;
				break;
			case '{':
			case '[':
				if (0 == state)
					level++;
				break;
			case '}':
			case ']':
				if (0 == state && 0 == --level)
					return rbracket == *p ? p : NULL;
				break;
		}
	}

	return NULL;
}

// SUCCEED means empty, for arrays as well as objects. The span must include its brackets, because
// the test looks strictly between them.
int tvk_json_object_is_empty(const struct tvk_json_parse *jp)
{
	const char *p;

	for (p = jp->start + 1; p < jp->end; p++)
	{
		if (0 == json_is_whitespace(*p))
			return FAIL;
	}

	return SUCCEED;
}

// A null p asks for the first element; otherwise p must be at the start of an element, or of a
// pair's value, and the scan runs to the next comma of the same container. In [1,[2,3],4] starting
// at [2,3], the inner comma is met at level 1 and passed over, and the one after the bracket at
// level 0 leads to 4. Inside an object the result points at the next name.
const char *tvk_json_next(const struct tvk_json_parse *jp, const char *p)
{
	int level = 0, state = 0; // state 1: inside a string

	if (NULL == p)
	{
		if (SUCCEED == tvk_json_object_is_empty(jp))
			return NULL;

		return json_skip_whitespace(jp->start + 1);
	}

	for (; p <= jp->end; p++)
	{
		switch (*p)
		{
			case '"':
				state ^= 1;
				break;
			case '\\':
				if (1 == state)
					p++;
				break;
			case '{':
			case '[':
				if (0 == state)
					level++;
				break;
			case '}':
			case ']':
				if (0 == state)
				{
					// A closing bracket that no bracket since p has opened is the end of the
					// container itself.
					if (0 == level)
						return NULL;
					level--;
				}
				break;
			case ',':
				if (0 == state && 0 == level)
					return json_skip_whitespace(p + 1);
				break;
		}
	}

	return NULL;
}

// Judges by the first characters only, so a word that merely begins with null passes. p must
// already be past blanks, or the type is unknown and the error text is set.
tvk_json_type_t __tvk_json_type(const char *p)
{
	if ('"' == *p)
		return TVK_JSON_TYPE_STRING;
	if (('0' <= *p && *p <= '9') || '-' == *p)
		return TVK_JSON_TYPE_INT;
	if ('[' == *p)
		return TVK_JSON_TYPE_ARRAY;
	if ('{' == *p)
		return TVK_JSON_TYPE_OBJECT;
	if (0 == strncmp(p, "null", 4))
		return TVK_JSON_TYPE_NULL;
	if (0 == strncmp(p, "true", 4))
		return TVK_JSON_TYPE_TRUE;
	if (0 == strncmp(p, "false", 5))
		return TVK_JSON_TYPE_FALSE;

	tvk_set_json_strerror("invalid type of JSON value \"%.64s\"", p);

	return TVK_JSON_TYPE_UNKNOWN;
}

// A character that is no hex digit gives 0, the same as '0', so callers check with
// tvk_is_valid_json_hex first.
unsigned int tvk_hex2num(char c)
{
	if ('0' <= c && c <= '9')
		return (unsigned int)(c - '0');
	if ('a' <= c && c <= 'f')
		return (unsigned int)(c - 'a' + 10);
	if ('A' <= c && c <= 'F')
		return (unsigned int)(c - 'A' + 10);

	return 0;
}

static unsigned int json_hex4(const char *p)
{
	return (tvk_hex2num(p[0]) << 12) | (tvk_hex2num(p[1]) << 8) | (tvk_hex2num(p[2]) << 4) | tvk_hex2num(p[3]);
}

// *****************************************************************************
// *
// Purpose: decodes the \u escape whose 'u' is at *p into UTF-8 bytes         *
// *
// Return value: the number of bytes written, 0 when the escape cannot be     *
// decoded; *p is left at the last character of the escape      *
// *
// Comments: \u0000 is refused: a NUL inside the decoded text would silently  *
// cut it for every caller that reads it as a C string              *
// *
// *****************************************************************************
static size_t json_decode_unicode(const char **p, unsigned char *out)
{
	const char *ptr = *p;
	unsigned int u, low, cp;

	if (SUCCEED != tvk_is_valid_json_hex(ptr + 1))
		return 0;

	u = json_hex4(ptr + 1);
	// Now at the last hex digit, where the caller's own step leads past the escape.
	ptr += 4;

	if (0 == u)
		return 0;

	if (0x80 > u)
	{
		out[0] = (unsigned char)u;
		*p = ptr;
		return 1;
	}

	if (0x800 > u)
	{
		out[0] = (unsigned char)(0xc0 | (u >> 6));
		out[1] = (unsigned char)(0x80 | (u & 0x3f));
		*p = ptr;
		return 2;
	}

	if (0xd800 > u || 0xdfff < u)
	{
		out[0] = (unsigned char)(0xe0 | (u >> 12));
		out[1] = (unsigned char)(0x80 | ((u >> 6) & 0x3f));
		out[2] = (unsigned char)(0x80 | (u & 0x3f));
		*p = ptr;
		return 3;
	}

	// a low surrogate cannot come first
	if (0xdc00 <= u)
		return 0;

	if ('\\' != ptr[1] || 'u' != ptr[2] || SUCCEED != tvk_is_valid_json_hex(ptr + 3))
		return 0;

	low = json_hex4(ptr + 3);

	if (0xdc00 > low || 0xdfff < low)
		return 0;

	cp = 0x10000 + ((u & 0x3ff) << 10) + (low & 0x3ff);
	out[0] = (unsigned char)(0xf0 | (cp >> 18));
	out[1] = (unsigned char)(0x80 | ((cp >> 12) & 0x3f));
	out[2] = (unsigned char)(0x80 | ((cp >> 6) & 0x3f));
	out[3] = (unsigned char)(0x80 | (cp & 0x3f));
	*p = ptr + 6;

	return 4;
}

// decodes the quoted string at p into out; the position after the closing quote, or null
static const char *tvk_json_copy_string(const char *p, char *out, size_t size)
{
	char *start = out;
	unsigned char bytes[4];
	size_t n = 1;

	// Even an empty string needs room for its NUL.
	if (0 == size)
		return NULL;

	for (p++; '\0' != *p; p++)
	{
		if ('"' == *p)
		{
			*out = '\0';
			return ++p;
		}

		if ('\\' != *p)
			bytes[0] = (unsigned char)*p;
		else
		{
			switch (*++p)
			{
				case '"':
				case '\\':
				case '/':
					bytes[0] = (unsigned char)*p;
					break;
				case 'b':
					bytes[0] = '\b';
					break;
				case 'f':
					bytes[0] = '\f';
					break;
				case 'n':
					bytes[0] = '\n';
					break;
				case 'r':
					bytes[0] = '\r';
					break;
				case 't':
					bytes[0] = '\t';
					break;
				case 'u':
					if (0 == (n = json_decode_unicode(&p, bytes)))
						return NULL;
					break;
				default:
					return NULL;
			}
		}

		// keep room for the terminating NUL
		if ((size_t)(out - start) + n >= size)
			return NULL;

		memcpy(out, bytes, n);
		out += n;
		n = 1;
	}

	return NULL;
}

static const char *tvk_json_copy_unquoted_value(const char *p, size_t len, char *out, size_t size)
{
	if (size < len + 1)
		return NULL;

	memcpy(out, p, len);
	out[len] = '\0';

	return p + len;
}

// Copies a scalar as text and returns the position after it; objects, arrays and a buffer that is
// too small give null. A JSON null and "" both come out as an empty string, so a caller that must
// tell them apart needs type.
const char *tvk_json_decodevalue(const char *p, char *string, size_t size, tvk_json_type_t *type)
{
	tvk_int64_t len;
	tvk_json_type_t type_local;

	switch (type_local = __tvk_json_type(p))
	{
		case TVK_JSON_TYPE_ARRAY:
		case TVK_JSON_TYPE_OBJECT:
		case TVK_JSON_TYPE_UNKNOWN:
			return NULL;
		default:
			break;
	}

	if (0 == (len = json_parse_value(p, NULL)))
		return NULL;

	if (NULL != type)
		*type = type_local;

	switch (type_local)
	{
		case TVK_JSON_TYPE_STRING:
			if (NULL == tvk_json_copy_string(p, string, size))
				return NULL;
			break;
		case TVK_JSON_TYPE_NULL:
			if (0 == size)
				return NULL;
			*string = '\0';
			break;
		default:
			if (NULL == tvk_json_copy_unquoted_value(p, (size_t)len, string, size))
				return NULL;
			break;
	}

	return p + len;
}

// Grows the buffer to fit and then decodes. *string may start as null with *string_alloc 0, and
// may be passed again for the next value. The caller frees it even after a null result, because it
// may have been allocated before the decoding failed.
const char *tvk_json_decodevalue_dyn(const char *p, char **string, size_t *string_alloc, tvk_json_type_t *type)
{
	tvk_int64_t len;

	switch (__tvk_json_type(p))
	{
		case TVK_JSON_TYPE_ARRAY:
		case TVK_JSON_TYPE_OBJECT:
		case TVK_JSON_TYPE_UNKNOWN:
			return NULL;
		default:
			break;
	}

	if (0 == (len = json_parse_value(p, NULL)))
		return NULL;

	// a decoded value is never longer than its text
	if (*string_alloc <= (size_t)len)
	{
		*string_alloc = (size_t)len + 1;
		*string = (char *)tvk_realloc(*string, *string_alloc);
	}

	return tvk_json_decodevalue(p, *string, *string_alloc, type);
}

// Returns the start of the element, not its end, so that the result can be passed back in as p.
// Null comes both at the end and for an element that is no scalar or does not fit.
const char *tvk_json_next_value(
		const struct tvk_json_parse *jp, const char *p, char *string, size_t len, tvk_json_type_t *type)
{
	if (NULL == (p = tvk_json_next(jp, p)))
		return NULL;

	if (NULL == tvk_json_decodevalue(p, string, len, type))
		return NULL;

	return p;
}

const char *tvk_json_next_value_dyn(
		const struct tvk_json_parse *jp, const char *p, char **string, size_t *string_alloc, tvk_json_type_t *type)
{
	if (NULL == (p = tvk_json_next(jp, p)))
		return NULL;

	if (NULL == tvk_json_decodevalue_dyn(p, string, string_alloc, type))
		return NULL;

	return p;
}

// Decodes the name and returns the start of the value. Passing that pointer back in continues with
// the following pair, since tvk_json_next can start from a value.
const char *tvk_json_pair_next(const struct tvk_json_parse *jp, const char *p, char *name, size_t len)
{
	if (NULL == (p = tvk_json_next(jp, p)))
		return NULL;

	if (TVK_JSON_TYPE_STRING != __tvk_json_type(p))
		return NULL;

	if (NULL == (p = tvk_json_copy_string(p, name, len)))
		return NULL;

	p = json_skip_whitespace(p);

	if (':' != *p)
		return NULL;

	return json_skip_whitespace(p + 1);
}

// Compares decoded names, so escapes in the text do not matter, and the first of several equal
// names wins. The result points into the text and may be a value of any type.
const char *tvk_json_pair_by_name(const struct tvk_json_parse *jp, const char *name)
{
	char buffer[2048];
	const char *p = NULL;

	while (NULL != (p = tvk_json_pair_next(jp, p, buffer, sizeof(buffer))))
	{
		if (0 == strcmp(name, buffer))
			return p;
	}

	tvk_set_json_strerror("cannot find pair with name \"%s\"", name);

	return NULL;
}

int tvk_json_value_by_name(
		const struct tvk_json_parse *jp, const char *name, char *string, size_t len, tvk_json_type_t *type)
{
	const char *p;

	if (NULL == (p = tvk_json_pair_by_name(jp, name)))
		return FAIL;

	if (NULL == tvk_json_decodevalue(p, string, len, type))
		return FAIL;

	return SUCCEED;
}

int tvk_json_value_by_name_dyn(const struct tvk_json_parse *jp, const char *name, char **string,
		size_t *string_alloc, tvk_json_type_t *type)
{
	const char *p;

	if (NULL == (p = tvk_json_pair_by_name(jp, name)))
		return FAIL;

	if (NULL == tvk_json_decodevalue_dyn(p, string, string_alloc, type))
		return FAIL;

	return SUCCEED;
}

// p must be exactly at the opening bracket, and jp is left unchanged on failure.
int tvk_json_brackets_open(const char *p, struct tvk_json_parse *jp)
{
	const char *end;

	if (NULL == (end = __tvk_json_rbracket(p)))
	{
		tvk_set_json_strerror("cannot open JSON object or array \"%.64s\"", NULL != p ? p : "");
		return FAIL;
	}

	jp->start = p;
	jp->end = end;

	return SUCCEED;
}

int tvk_json_brackets_by_name(const struct tvk_json_parse *jp, const char *name, struct tvk_json_parse *out)
{
	const char *p;

	if (NULL == (p = tvk_json_pair_by_name(jp, name)))
		return FAIL;

	if (SUCCEED != tvk_json_brackets_open(p, out))
		return FAIL;

	return SUCCEED;
}

// Walks the whole span on each call; for an object it counts pairs.
int tvk_json_count(const struct tvk_json_parse *jp)
{
	int num = 0;
	const char *p = NULL;

	while (NULL != (p = tvk_json_next(jp, p)))
		num++;

	return num;
}
