// Compression of frame payloads: the system has no compressor, so these
// always fail and leave their outputs alone.
#include "common.h"
#include "tvkcompress.h"

int tvk_compress(const char *in, size_t size_in, char **out, size_t *size_out)
{
	(void)in;
	(void)size_in;
	(void)out;
	(void)size_out;

	return FAIL;
}

int tvk_uncompress(const char *in, size_t size_in, char *out, size_t *size_out)
{
	(void)in;
	(void)size_in;
	(void)out;
	(void)size_out;

	return FAIL;
}

const char *tvk_compress_strerror(void)
{
	return "";
}
