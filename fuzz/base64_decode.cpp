// Base64 decoding of arbitrary text into buffers of every size: the decoder
// never writes beyond maxsize, skips what is not of the alphabet, gives the
// first bytes of its whole result to a short buffer, and reads back what the
// encoder wrote.

#include "base64.h"
#include "common.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#define CHECK(cond) \
	do \
	{ \
		if (!(cond)) \
			abort(); \
	} while (0)

static std::string decode(const std::string &text, int maxsize)
{
	// exactly maxsize bytes, so the sanitizer sees a write past them
	std::vector<char> buf((size_t)maxsize);
	int size = -1;

	str_base64_decode(text.c_str(), buf.data(), maxsize, &size);
	CHECK(0 <= size && size <= maxsize);

	return std::string(buf.data(), (size_t)size);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	std::string raw((const char *)data, size), text(raw.c_str()), kept;

	for (char c : text)
	{
		if (NULL != strchr("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=", c))
			kept += c;
	}

	// at most three bytes per four characters, and one more group's worth
	int room = (int)(kept.size() / 4 * 3 + 3);
	std::string whole = decode(text, room);

	CHECK(whole.size() <= kept.size() / 4 * 3 + 2);
	CHECK(whole == decode(kept, room));

	for (int maxsize = 1; maxsize < room; maxsize += 1 + maxsize / 4)
		CHECK(whole.substr(0, (size_t)maxsize) == decode(text, maxsize));

	// the raw bytes, NULs included, survive a round trip
	char *b64 = NULL;

	str_base64_encode_dyn(raw.data(), &b64, (int)raw.size());
	CHECK(strlen(b64) == (raw.size() + 2) / 3 * 4);
	CHECK(raw == decode(b64, (int)raw.size() + 1));
	tvk_free(b64);

	return 0;
}
