#ifndef TARVIK_IPRANGE_H
#define TARVIK_IPRANGE_H

// Address ranges as written in discovery rules and access lists
// ('192.168.1.1-254', '10.0.0.0/24', 'fe80::1-ff', 'fe80::/120'): parsing,
// membership, enumeration and counting; and lists of integers.  Included by
// common.h.
//
// Implemented in src/libs/tvkcommon/iprange.cpp.

#include "tvktypes.h"

#define TVK_IPRANGE_V4 0
#define TVK_IPRANGE_V6 1

#define TVK_IPRANGE_GROUPS_V4 4
#define TVK_IPRANGE_GROUPS_V6 8

// the values one group of an address may take
typedef struct
{
	int from;
	int to;
} tvk_range_t;

typedef struct
{
	tvk_range_t range[TVK_IPRANGE_GROUPS_V6]; // 4 octets of IPv4, 8 16-bit groups of IPv6
	unsigned char type; // TVK_IPRANGE_V4 or TVK_IPRANGE_V6
	unsigned char mask; // 1 when given with '/bits'
} tvk_iprange_t;

// SUCCEED for space, tab, CR and LF
int iprange_is_whitespace_character(unsigned char value);

// the length of address without its trailing white space
size_t iprange_address_length(const char *address);

// clears the host bits of bits in each group's from and sets them in its to
void iprange_apply_mask(tvk_iprange_t *iprange, int bits);

// SUCCEED when address (white space around it ignored) is a valid range; an
// address of groups with ranges and a '/bits' mask are exclusive
int iprange_parse(tvk_iprange_t *iprange, const char *address);

// Enumeration over an array of 4 or 8 ints, one per group: the first address
// (for a masked IPv4 range not the network address), then each next one, the
// last group counting fastest; FAIL after the last (for a masked IPv4 range
// the broadcast address is not given).
void iprange_first(const tvk_iprange_t *iprange, int *address);
int iprange_next(const tvk_iprange_t *iprange, int *address);

// SUCCEED when every group of address lies within its range
int iprange_validate(const tvk_iprange_t *iprange, const int *address);

// the number of addresses (2 less for a masked IPv4 range), 2^64 - 1 when
// that is more
tvk_uint64_t iprange_volume(const tvk_iprange_t *iprange);

// SUCCEED when the IPv4 address ip lies in one of the comma-separated ranges
// of list; IPv6 entries and an IPv6 ip never match
int ip_in_list(const char *list, const char *ip);

// SUCCEED when value is an item "n" of the comma-separated list or lies within
// an item "n-m"
int int_in_list(const char *list, int value);

#endif
