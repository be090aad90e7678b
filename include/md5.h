#ifndef TARVIK_MD5_H
#define TARVIK_MD5_H

// The MD5 message digest, computed incrementally, and the texts made from it.
//
// Implemented in src/libs/tvkcrypto/md5.cpp; used by it and by the log file
// lists and state files of the agent.

#include "tvktypes.h"

#define MD5_DIGEST_SIZE 16

typedef uint8_t md5_byte_t;
typedef uint32_t md5_word_t;

typedef struct
{
	md5_word_t count[2]; // bits appended so far, low word first
	md5_word_t abcd[4]; // chaining words
	md5_byte_t buf[64]; // the incomplete block
} md5_state_t;

void tvk_md5_init(md5_state_t *pms);
void tvk_md5_append(md5_state_t *pms, const md5_byte_t *data, int nbytes);
void tvk_md5_finish(md5_state_t *pms, md5_byte_t digest[16]);

// writes 32 lower-case hexadecimal characters and a NUL into str[33]
void tvk_md5buf2str(const md5_byte_t *md5, char *str);

// a new heap string of 32 lower-case hexadecimal characters, unique per call
char *tvk_create_token(tvk_uint64_t seed);

#endif
