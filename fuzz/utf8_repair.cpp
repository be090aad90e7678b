// UTF-8 repair and the length helpers on arbitrary bytes, and the conversion
// of the same bytes from a few encodings.  A repaired or converted text must
// be valid UTF-8, a valid text must survive the repair unchanged, and no cut
// may split a character of a valid text.

#include "common.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#define CHECK(cond) \
	do \
	{ \
		if (!(cond)) \
			abort(); \
	} while (0)

static bool is_continuation(char c)
{
	return 0x80 == (c & 0xC0);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static const char *encodings[] = {
			"", "UTF-8", "UTF-16LE", "UTF-16BE", "UTF-32LE", "ISO-8859-1", "CP1252", "ASCII"};
	std::string raw((const char *)data, size);
	std::string text(raw.c_str());
	int valid = tvk_is_utf8(text.c_str());
	std::string repaired = text;

	tvk_replace_invalid_utf8(&repaired[0]);
	repaired.resize(strlen(repaired.c_str()));

	CHECK(SUCCEED == tvk_is_utf8(repaired.c_str()));
	CHECK(repaired.size() <= text.size());
	if (SUCCEED == valid)
		CHECK(repaired == text);

	// the length helpers never leave the text, and on valid text never cut a character
	for (size_t step = 0; step <= repaired.size() + 1; step++)
	{
		// every cut of a short text, a sample of the cuts of a long one
		size_t maxlen = (repaired.size() < 64 ? step : step * 37 % (repaired.size() + 2));

		if (64 < step)
			break;

		size_t nbytes = tvk_strlen_utf8_nbytes(repaired.c_str(), maxlen);
		size_t nchars = tvk_strlen_utf8_nchars(repaired.c_str(), maxlen);

		CHECK(nbytes <= maxlen && nbytes <= repaired.size());
		CHECK(nchars <= repaired.size());
		CHECK(nbytes == repaired.size() || !is_continuation(repaired[nbytes]));
		CHECK(nchars == repaired.size() || !is_continuation(repaired[nchars]));
		CHECK(tvk_charcount_utf8_nbytes(repaired.c_str(), maxlen) <= maxlen);

		if (repaired.size() < 64)
		{
			char dst[80];

			CHECK(nbytes == tvk_strlcpy_utf8(dst, repaired.c_str(), maxlen + 1));
			CHECK(SUCCEED == tvk_is_utf8(dst));
		}
	}

	// as many characters as the text has span all of it
	CHECK(repaired.size() == tvk_strlen_utf8_nchars(repaired.c_str(), tvk_strlen_utf8(repaired.c_str())));

	// The conversion takes the raw bytes, NULs included.  From an encoding
	// other than UTF-8 it yields UTF-8; iconv's own UTF-8 decoder lets code
	// points above U+10FFFF through, so that output is only read, not checked.
	if (0 < size)
	{
		const char *encoding = encodings[data[0] % (sizeof(encodings) / sizeof(encodings[0]))];
		char *out = convert_to_utf8(&raw[0], raw.size(), encoding);

		CHECK(NULL != out);
		if ('\0' != *encoding && 0 != strcmp(encoding, "UTF-8"))
			CHECK(SUCCEED == tvk_is_utf8(out));
		tvk_free(out);
	}

	char *cesu = NULL;

	if (SUCCEED == tvk_cesu8_to_utf8(text.c_str(), &cesu))
	{
		CHECK(strlen(cesu) <= text.size());
		tvk_free(cesu);
	}

	return 0;
}
