#ifndef TARVIK_TVKCOMPRESS_H
#define TARVIK_TVKCOMPRESS_H

// Payload compression of the framed protocol.  No compressor is built in:
// every call fails, so every compressed frame, sent or received, fails.
//
// Implemented in src/libs/tvkcompress/compress.cpp.

#include <stddef.h>

// would compress in into a new heap buffer *out of *size_out bytes; FAIL
int tvk_compress(const char *in, size_t size_in, char **out, size_t *size_out);

// would decompress in into the caller's out of *size_out bytes and store the
// bytes written in *size_out; FAIL, touching neither out nor *size_out
int tvk_uncompress(const char *in, size_t size_in, char *out, size_t *size_out);

// the text of the last compression failure: always ""
const char *tvk_compress_strerror(void);

#endif
