#ifndef TARVIK_HTTP_METRICS_H
#define TARVIK_HTTP_METRICS_H

// The web page items and the punycode encoding of host names they send.
//
// Implemented in src/libs/tvksysinfo/common/http_metrics.cpp.

#include "common.h"
#include "module.h"

// longest label, in code points and in encoded bytes
#define TVK_PUNYCODE_MAX_LEN 2047

int WEB_PAGE_GET(AGENT_REQUEST *request, AGENT_RESULT *result);
int WEB_PAGE_PERF(AGENT_REQUEST *request, AGENT_RESULT *result);
int WEB_PAGE_REGEXP(AGENT_REQUEST *request, AGENT_RESULT *result);

// the character of a digit 0 to 35; any other digit is reported as
// impossible and gives '\0'
char punycode_encode_digit(int c);

// Appends one label of count code points to the growing buffer: unchanged
// when it is ASCII, else "xn--" and its encoding.  SUCCEED, or FAIL for a
// label above TVK_PUNYCODE_MAX_LEN code points, an encoding above
// TVK_PUNYCODE_MAX_LEN bytes or a delta past 32 bits.
int punycode_encode_part(const uint32_t *codepoints, size_t count, char **buffer, size_t *size, size_t *offset);

// Replaces the host part of the heap text *url (after "@" or "://", up to
// ':' or '/') by its punycode form when it holds non-ASCII bytes.  SUCCEED,
// or FAIL with the text unchanged for bad UTF-8 or a label that cannot be
// encoded.
int tvk_http_punycode_encode_url(char **url);

#endif
