// The JSON validator on arbitrary text, then navigation and decoding over every accepted document,
// and the builder's escaping of the same bytes read back.

#include "common.h"
#include "tvkjson.h"

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

namespace
{

void check(bool condition)
{
	if (!condition)
		abort();
}

// Declared ahead because walk and visit call each other: walk steps through one container and
// visit opens each nested one and walks it, one level deeper.
void walk(const struct tvk_json_parse *jp, int depth);

void visit(const struct tvk_json_parse *jp, const char *p, int depth)
{
	char fixed[16];
	char *dyn = NULL;
	size_t alloc = 0;
	struct tvk_json_parse sub;

	// start and end point at the container's own brackets, so a value lies strictly between them.
	check(jp->start < p && p < jp->end);

	switch (__tvk_json_type(p))
	{
		case TVK_JSON_TYPE_OBJECT:
		case TVK_JSON_TYPE_ARRAY:
			check(SUCCEED == tvk_json_brackets_open(p, &sub));
			check(sub.end < jp->end);
			walk(&sub, depth + 1);
			break;
		case TVK_JSON_TYPE_UNKNOWN:
			// validated text holds no other value
			abort();
		default:
		{
			const char *after_dyn = tvk_json_decodevalue_dyn(p, &dyn, &alloc, NULL);
			const char *after_fixed = tvk_json_decodevalue(p, fixed, sizeof(fixed), NULL);

			// NULL from the fixed buffer proves nothing, as a value may be too long for 16 bytes.
			// When it does fit, both decoders must give the same text and stop at the same place.
			if (NULL != after_fixed)
				check(after_fixed == after_dyn && 0 == strcmp(fixed, dyn));
			if (NULL != after_dyn)
				check(after_dyn <= jp->end && strlen(dyn) < alloc);
			tvk_free(dyn);
		}
	}
}

void walk(const struct tvk_json_parse *jp, int depth)
{
	char name[64];
	const char *p;
	int count = 0;

	check(depth <= TVK_JSON_MAX_DEPTH);
	check(('{' == *jp->start && '}' == *jp->end) || ('[' == *jp->start && ']' == *jp->end));

	for (p = tvk_json_next(jp, NULL); NULL != p; p = tvk_json_next(jp, p))
	{
		// In an object this loop stops at the pair names, hence the quote; the values are visited
		// by the pair loop below.
		if ('[' == *jp->start)
			visit(jp, p, depth);
		else
			check('"' == *p);
		count++;
	}

	check(count == tvk_json_count(jp));
	check((0 == count) == (SUCCEED == tvk_json_object_is_empty(jp)));

	if ('{' != *jp->start)
		return;

	for (p = tvk_json_pair_next(jp, NULL, name, sizeof(name)); NULL != p;
			p = tvk_json_pair_next(jp, p, name, sizeof(name)))
	{
		visit(jp, p, depth);
		// Only some match is required, not p itself: with duplicate names one lookup cannot return
		// every pair.
		check(NULL != tvk_json_pair_by_name(jp, name));
	}
}

// whatever bytes go in, the builder writes a valid text that decodes back to them
void round_trip(const std::string &s)
{
	struct tvk_json j;
	struct tvk_json_parse jp;
	char *value = NULL;
	size_t alloc = 0;

	tvk_json_init(&j, 0);
	tvk_json_addstring(&j, s.c_str(), s.c_str(), TVK_JSON_TYPE_STRING);
	check(SUCCEED == tvk_json_open(j.buffer, &jp));
	check(jp.end == j.buffer + j.buffer_size - 1);

	if (s.size() < 2048)
	{
		check(SUCCEED == tvk_json_value_by_name_dyn(&jp, s.c_str(), &value, &alloc, NULL));
		check(s == value);
	}

	tvk_free(value);
	tvk_json_free(&j);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	std::string text((const char *)data, size);
	struct tvk_json_parse jp;
	char *error = NULL;
	tvk_int64_t len;

	len = tvk_json_validate(text.c_str(), &error);
	check((0 == len) == (NULL != error));
	tvk_free(error);

	if (SUCCEED == tvk_json_open(text.c_str(), &jp))
	{
		// end points at the closing bracket, not past it, hence the 1: "{}" has end - start of 1
		// and length 2.
		check(0 != len && jp.end - jp.start + 1 == len);
		check(jp.end == __tvk_json_rbracket(jp.start));
		walk(&jp, 1);
	}
	else
		check(NULL != memchr(tvk_json_strerror(), '\0', 255));

	// The text is cut at its first NUL, since the builder takes C strings and could not give back
	// what follows.
	round_trip(text.c_str());

	return 0;
}
