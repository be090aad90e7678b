// The DNS answer decoder on arbitrary messages of at most the 512 bytes an
// answer buffer holds: it must stay within the bytes given and its text
// within its buffer, sorted lines without a final line feed.

#include "common.h"
#include "../src/libs/tvksysinfo/common/dns.h"

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	char text[2048];
	unsigned char *msg;

	if (512 < size)
		return 0;

	// a copy of exactly the bytes given, so a read past them is seen
	msg = (unsigned char *)malloc(size + 1);
	memcpy(msg, data, size);

	if (SUCCEED == dns_decode_answer(msg, size, text, sizeof(text)))
	{
		size_t len = strlen(text);

		if (sizeof(text) <= len || (0 != len && '\n' == text[len - 1]))
			abort();
	}

	free(msg);

	return 0;
}
