#ifndef TARVIK_TVKUTF8_H
#define TARVIK_TVKUTF8_H

// UTF-8 checks and text encoding conversion.  Every text sent to a server is
// valid UTF-8 (one to four bytes, shortest form, no surrogates, nothing above
// U+10FFFF).
//
// Implemented in src/libs/tvkcommon/utf8.cpp.

#include "tvktypes.h"

// SUCCEED when the whole text is valid UTF-8, else FAIL
int tvk_is_utf8(const char *text);

// in place: every invalid sequence becomes one '?'
void tvk_replace_invalid_utf8(char *text);

// number of characters (bytes that are not continuation bytes)
size_t tvk_strlen_utf8(const char *text);

// length 1 to 4 of the character starting at text, from its lead byte; 0 for
// a continuation byte or a five- or six-byte lead
size_t tvk_utf8_char_len(const char *text);

// byte length of the first utf8_maxlen characters, stopping before an invalid
// lead byte or a character cut off by the end of the text
size_t tvk_strlen_utf8_nchars(const char *text, size_t utf8_maxlen);

// the byte length of text, or, when longer than maxlen, the largest length
// not above maxlen that does not end inside a character
size_t tvk_strlen_utf8_nbytes(const char *text, size_t maxlen);

// copies at most size - 1 bytes of src without splitting a character and
// terminates; returns the number of bytes copied
size_t tvk_strlcpy_utf8(char *dst, const char *src, size_t size);

// number of characters within the first maxlen bytes
size_t tvk_charcount_utf8_nbytes(const char *text, size_t maxlen);

// SUCCEED when no byte has its high bit set
int is_ascii_string(const char *str);

// Converts in_size bytes of in from encoding (detected from a byte-order mark
// when empty) to UTF-8; a heap string the caller frees.  An invalid input
// sequence becomes '?' and conversion goes on; a missing converter gives a raw
// copy.
char *convert_to_utf8(char *in, size_t in_size, const char *encoding);

// SUCCEED and a heap string in *utf8, or FAIL for malformed CESU-8
int tvk_cesu8_to_utf8(const char *cesu8, char **utf8);

// in place: every CR LF becomes LF, a lone CR stays
void dos2unix(char *str);

// heap copy of src with delim (a newline when null) after every maxline
// characters, not after the last piece
char *str_linefeed(const char *src, size_t maxline, const char *delim);

#endif
