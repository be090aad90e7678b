#ifndef TARVIK_BASE64_H
#define TARVIK_BASE64_H

// Base64 with the standard alphabet (A-Z, a-z, 0-9, '+', '/', '=' as fill).
// Null pointers, and a maxsize that is not positive, are the caller's faults:
// they end the process with an assertion message.
//
// Implemented in src/libs/tvkcrypto/base64.cpp.

// one longest encoding of one str_base64_encode call, without the terminator,
// and the input bytes it covers
#define TVK_BASE64_ENCODE_MAX 16380
#define TVK_BASE64_ENCODE_MAX_IN 12285

// the alphabet character of the low six bits of uc
char char_base64_encode(unsigned char uc);

// Encodes in_size bytes into p_b64str and terminates it; an in_size of 0 (or
// below) writes nothing, not even the terminator.  At most
// TVK_BASE64_ENCODE_MAX characters are written (the first
// TVK_BASE64_ENCODE_MAX_IN bytes of a longer input), so p_b64str must hold the
// encoded length + 1, never more than TVK_BASE64_ENCODE_MAX + 1 bytes.
void str_base64_encode(const char *p_str, char *p_b64str, int in_size);

// the whole encoding of in_size bytes as a new heap text in *p_b64str, which
// must be null
void str_base64_encode_dyn(const char *p_str, char **p_b64str, int in_size);

// Decodes the text into at most maxsize bytes of p_str, without terminating
// them; *p_out_size receives the number of bytes written.  Characters outside
// the alphabet and '=' are skipped and a last incomplete group is completed
// with 'A'.
void str_base64_decode(const char *p_b64str, char *p_str, int maxsize, int *p_out_size);

#endif
