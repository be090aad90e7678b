#ifndef TARVIK_TVKKEY_H
#define TARVIK_TVKKEY_H

// Item key parameter syntax and value validators.  None of these functions
// keeps state or logs an error; they report through their results.
//
// Implemented in src/libs/tvkcommon/key.cpp.

#include "tvktypes.h"

// the kind of one item key parameter
typedef enum
{
	REQUEST_PARAMETER_TYPE_UNDEFINED = 0, // an empty parameter
	REQUEST_PARAMETER_TYPE_STRING = 1, // a plain or quoted text
	REQUEST_PARAMETER_TYPE_ARRAY = 2 // a bracketed list
} tvk_request_parameter_type_t;

// letters, digits, '.', '-' and '_': SUCCEED or FAIL
int is_key_char(unsigned char c);

// letters, digits, space, '.', '-' and '_': SUCCEED or FAIL
int is_hostname_char(unsigned char c);

// Advances *exp over a key name and its parameter list.  SUCCEED with the
// cursor past the closing ']' (or on the first character after a key without
// parameters); FAIL with the cursor on the offending character (the end of the
// text when the list is not closed), or unchanged when there is no key name.
int parse_key(const char **exp);

// number of parameters of the text between the brackets; 0 on a syntax error
// or a null text; an empty text has one (empty) parameter
int num_param(const char *p);

// Copies parameter num (1-based) of the text between the brackets into buf.
// 0 when found and copied, 1 when there is no such parameter, it does not fit
// in max_len - 1 characters, or the text is malformed before its end.  type,
// when not null, receives the parameter's kind.
int get_param(const char *p, int num, char *buf, size_t max_len, tvk_request_parameter_type_t *type);

// heap copy of parameter num (caller frees), or null as get_param fails
char *get_param_dyn(const char *p, int num, tvk_request_parameter_type_t *type);

// Splits the text between the brackets into all its parameters in one reading:
// the number of parameters, with *params and *types holding heap arrays of that
// many entries (each parameter a heap string, as get_param_dyn gives it), or 0
// with both null on a syntax error or a null text, as num_param.  The caller
// frees every parameter and both arrays.
int split_params(const char *p, char ***params, tvk_request_parameter_type_t **types);

// Checks that the first n characters of str (fewer when it ends before) are a
// decimal number from min to max; when value is given, its low-order size
// bytes (1 to 8) are stored there in the machine's byte order.
int is_uint_n_range(const char *str, size_t n, void *value, size_t size, tvk_uint64_t min, tvk_uint64_t max);

// is_uint_n_range for hexadecimal digits of either case; more than 16
// significant digits fail
int is_hex_n_range(const char *str, size_t n, void *value, size_t size, tvk_uint64_t min, tvk_uint64_t max);

// the usual checks: an explicit range into an unsigned int, 16 bits, 31 bits
// into 4 bytes, 64 bits
#define is_uint_range(str, value, min, max) is_uint_n_range(str, ~(size_t)0, value, sizeof(unsigned int), min, max)
#define is_ushort(str, value) is_uint_n_range(str, ~(size_t)0, value, sizeof(unsigned short), 0x0, 0xFFFF)
#define is_uint31(str, value) is_uint_n_range(str, ~(size_t)0, value, 4, 0x0, 0x7FFFFFFF)
#define is_uint64(str, value) is_uint_n_range(str, ~(size_t)0, value, 8, 0x0, TVK_MAX_UINT64)

// a decimal number with an optional sign, nothing else: SUCCEED or FAIL
int is_double(const char *str, double *value);

// SUCCEED and in *len the length of the number at the start of the text:
// digits with at most one '.', then optionally an exponent; FAIL otherwise
int tvk_number_parse(const char *number, int *len);

// multiplier of a size or time suffix character, 1 for any other
tvk_uint64_t suffix2factor(char c);

// an unsigned 64-bit number with an optional last character from suffixes;
// FAIL also when the multiplied value does not fit in 64 bits
int str2uint64(const char *str, const char *suffixes, tvk_uint64_t *value);

// the agent's own host name; on FAIL *error (when error is not null) gets a
// heap message
int tvk_check_hostname(const char *hostname, char **error);

// a host name of the allowed-peer list
int tvk_validate_hostname(const char *hostname);

int is_ip4(const char *ip);

// IPv6 text: groups of at most 4 hexadecimal digits separated by ':', at most
// one '::', 2 to 7 colons; or 2 to 6 colons and an IPv4 address after the
// last ':'.  A looser test than the address syntax: '1:2:3' passes, the eight
// colons of '1:2:3:4:5:6:7::' do not.
int is_ip6(const char *ip);

// is_ip4 or is_ip6
int is_ip(const char *ip);

// the addresses this system can connect to: IPv4 text only
int is_supported_ip(const char *ip);

// Splits one "host[:port]" element.  *port is first set to port_default; on
// SUCCEED *host is a heap copy of the host.  An empty host and port 0 fail.
// str is left as it was.
int parse_serveractive_element(char *str, char **host, unsigned short *port, unsigned short port_default);

// pairs of hexadecimal digits into bytes: the number of bytes stored, or FAIL
// on a bad digit, an odd length or more than buf_len bytes
int tvk_hex2bin(const unsigned char *p_hex, unsigned char *buf, int buf_len);

#endif
