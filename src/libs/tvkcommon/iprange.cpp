// Address ranges: each group of an address (an IPv4 octet, an IPv6 16-bit
// group) gets its own from-to range, so a range is a box, not an interval,
// and its addresses are enumerated like an odometer.

#include "common.h"
#include "log.h"

#include <string>

// Parses IPv4 and IPv6 addresses, ranges and masks into per-group bounds, then walks, counts and
// tests addresses against them. iprange_parse must succeed before the other functions read the
// structure. The caller supplies an int array with room for each group of the type, which
// iprange_first fills and iprange_next advances until it returns FAIL. ip_in_list builds on the
// parser and the bounds test, while int_in_list matches plain integers on its own.
static int iprange_groups(const tvk_iprange_t *iprange)
{
	return TVK_IPRANGE_V4 == iprange->type ? TVK_IPRANGE_GROUPS_V4 : TVK_IPRANGE_GROUPS_V6;
}

int iprange_is_whitespace_character(unsigned char value)
{
	switch (value)
	{
		case ' ':
		case '\t':
		case '\r':
		case '\n':
			return SUCCEED;
		default:
			return FAIL;
	}
}

size_t iprange_address_length(const char *address)
{
	size_t len = strlen(address);

	while (0 < len && SUCCEED == iprange_is_whitespace_character((unsigned char)address[len - 1]))
		len--;

	return len;
}

void iprange_apply_mask(tvk_iprange_t *iprange, int bits)
{
	int groups = iprange_groups(iprange), group_bits = (TVK_IPRANGE_V4 == iprange->type ? 8 : 16);
	int host_bits = groups * group_bits - bits;

	for (int i = groups - 1; 0 <= i && 0 < host_bits; i--)
	{
		int n = TVK_MIN(host_bits, group_bits), host_mask = (1 << n) - 1;

		iprange->range[i].from &= ~host_mask;
		iprange->range[i].to |= host_mask;
		host_bits -= n;
	}
}

// one group 'n' or 'n-m' of the text from p to end, in base 10 or 16
static int parse_group(const char *p, const char *end, int hex, int max, tvk_range_t *range, int *has_range)
{
	const char *dash = (const char *)memchr(p, '-', (size_t)(end - p));
	unsigned int from, to;
	auto number = [&](const char *s, const char *e, unsigned int *value) {
		return (0 != hex ? is_hex_n_range : is_uint_n_range)(
				s, (size_t)(e - s), value, sizeof(*value), 0, (tvk_uint64_t)max);
	};

	if (NULL == dash)
		dash = end;

	// An empty group fails here, which also catches doubled or trailing separators, as in '1..2'
	// or '1.2.'.
	if (p == dash || SUCCEED != number(p, dash, &from))
		return FAIL;

	to = from;

	if (dash != end)
	{
		if (dash + 1 == end || SUCCEED != number(dash + 1, end, &to) || to < from)
			return FAIL;

		*has_range = 1;
	}

	range->from = (int)from;
	range->to = (int)to;

	return SUCCEED;
}

// the separated groups of the text from p to end (none when it is empty) into
// range; their count in *count
static int parse_groups(const char *p, const char *end, char separator, int hex, int max, tvk_range_t *range,
		int max_count, int *count, int *has_range)
{
	*count = 0;

	// Empty text has to pass for the bare side of '::1' or '1::'; callers that need a full address
	// check the count.
	if (p == end)
		return SUCCEED;

	for (;;)
	{
		const char *sep = (const char *)memchr(p, separator, (size_t)(end - p));

		if (NULL == sep)
			sep = end;

		if (*count == max_count || SUCCEED != parse_group(p, sep, hex, max, &range[*count], has_range))
			return FAIL;

		(*count)++;

		if (sep == end)
			return SUCCEED;

		p = sep + 1;
	}
}

static int parse_ipv4(const char *p, const char *end, tvk_iprange_t *iprange, int *has_range)
{
	int count;

	if (SUCCEED != parse_groups(p, end, '.', 0, 255, iprange->range, TVK_IPRANGE_GROUPS_V4, &count, has_range))
		return FAIL;

	return TVK_IPRANGE_GROUPS_V4 == count ? SUCCEED : FAIL;
}

static int parse_ipv6(const char *p, const char *end, tvk_iprange_t *iprange, int *has_range)
{
	std::string text(p, (size_t)(end - p));
	size_t elision = text.find("::");
	tvk_range_t right[TVK_IPRANGE_GROUPS_V6];
	int left_count, right_count;

	if (std::string::npos == elision)
	{
		if (SUCCEED !=
				parse_groups(
						p, end, ':', 1, 0xFFFF, iprange->range, TVK_IPRANGE_GROUPS_V6, &left_count, has_range))
		{
			return FAIL;
		}

		return TVK_IPRANGE_GROUPS_V6 == left_count ? SUCCEED : FAIL;
	}

	// one '::' only (":::" holds two)
	if (std::string::npos != text.find("::", elision + 1))
		return FAIL;

	// The right side is parsed apart because its position depends on its count. For 'fe80::1-3'
	// both counts are 1, so groups 1 to 6 become zero and 1-3 lands in group 7.
	if (SUCCEED !=
					parse_groups(p, p + elision, ':', 1, 0xFFFF, iprange->range, TVK_IPRANGE_GROUPS_V6,
							&left_count, has_range) ||
			SUCCEED !=
					parse_groups(p + elision + 2, end, ':', 1, 0xFFFF, right, TVK_IPRANGE_GROUPS_V6, &right_count,
							has_range) ||
			TVK_IPRANGE_GROUPS_V6 < left_count + right_count)
	{
		return FAIL;
	}

	// the missing groups are zeros
	for (int i = left_count; i < TVK_IPRANGE_GROUPS_V6 - right_count; i++)
		iprange->range[i].from = iprange->range[i].to = 0;

	memcpy(&iprange->range[TVK_IPRANGE_GROUPS_V6 - right_count], right, sizeof(right[0]) * (size_t)right_count);

	return SUCCEED;
}

int iprange_parse(tvk_iprange_t *iprange, const char *address)
{
	int has_range = 0, bits = -1;

	while (SUCCEED == iprange_is_whitespace_character((unsigned char)*address))
		address++;

	const char *end = address + iprange_address_length(address);
	const char *slash = (const char *)memchr(address, '/', (size_t)(end - address));

	// Clearing keeps mask at 0 unless a slash is found. A failed parse can leave the structure
	// partly filled, so use it only after SUCCEED.
	memset(iprange, 0, sizeof(*iprange));
	iprange->type = (NULL != memchr(address, '.', (size_t)(end - address)) ? TVK_IPRANGE_V4 : TVK_IPRANGE_V6);

	if (NULL != slash)
	{
		// IPv4 stops at /30, which keeps two hosts after iprange_volume subtracts the network and
		// broadcast addresses; a /32 would wrap below zero there.
		int max_bits = (TVK_IPRANGE_V4 == iprange->type ? 30 : 128);

		if (SUCCEED !=
				is_uint_n_range(
						slash + 1, (size_t)(end - slash - 1), &bits, sizeof(bits), 0, (tvk_uint64_t)max_bits))
		{
			return FAIL;
		}

		iprange->mask = 1;
		end = slash;
	}

	if (TVK_IPRANGE_V4 == iprange->type)
	{
		if (SUCCEED != parse_ipv4(address, end, iprange, &has_range))
			return FAIL;
	}
	else if (SUCCEED != parse_ipv6(address, end, iprange, &has_range))
		return FAIL;

	if (0 != iprange->mask)
	{
		if (0 != has_range)
			return FAIL;

		iprange_apply_mask(iprange, bits);
	}

	return SUCCEED;
}

void iprange_first(const tvk_iprange_t *iprange, int *address)
{
	int groups = iprange_groups(iprange);

	for (int i = 0; i < groups; i++)
		address[i] = iprange->range[i].from;

	// the network address is no host
	if (TVK_IPRANGE_V4 == iprange->type && 0 != iprange->mask)
		address[TVK_IPRANGE_GROUPS_V4 - 1]++;
}

// Raises the last group still below its upper bound and resets those after it to their lower
// bounds. For 10.0.0-1.1-2 the last two groups run 0.1, 0.2, 1.1, 1.2; the next call returns FAIL
// with address wrapped to the start.
int iprange_next(const tvk_iprange_t *iprange, int *address)
{
	int groups = iprange_groups(iprange), i;

	for (i = groups - 1; 0 <= i; i--)
	{
		if (address[i] < iprange->range[i].to)
		{
			address[i]++;
			break;
		}

		address[i] = iprange->range[i].from;
	}

	if (0 > i)
		return FAIL;

	// nor is the broadcast address
	if (TVK_IPRANGE_V4 == iprange->type && 0 != iprange->mask)
	{
		for (i = 0; i < groups && address[i] == iprange->range[i].to; i++)
			;

		if (i == groups)
			return FAIL;
	}

	return SUCCEED;
}

int iprange_validate(const tvk_iprange_t *iprange, const int *address)
{
	int groups = iprange_groups(iprange);

	for (int i = 0; i < groups; i++)
	{
		if (address[i] < iprange->range[i].from || address[i] > iprange->range[i].to)
			return FAIL;
	}

	return SUCCEED;
}

tvk_uint64_t iprange_volume(const tvk_iprange_t *iprange)
{
	int groups = iprange_groups(iprange);
	tvk_uint64_t volume = 1;

	for (int i = 0; i < groups; i++)
	{
		tvk_uint64_t size = (tvk_uint64_t)(iprange->range[i].to - iprange->range[i].from) + 1;

		// Dividing detects the overflow before it happens; a range as wide as ::/0 is reported as
		// TVK_MAX_UINT64.
		if (TVK_MAX_UINT64 / size < volume)
			return TVK_MAX_UINT64;

		volume *= size;
	}

	if (TVK_IPRANGE_V4 == iprange->type && 0 != iprange->mask)
		volume -= 2;

	return volume;
}

int ip_in_list(const char *list, const char *ip)
{
	tvk_iprange_t iprange;
	int ret = FAIL, address[TVK_IPRANGE_GROUPS_V4];

	tarvik_log(LOGLEVEL_DEBUG, "In %s() list:'%s' ip:'%s'", __func__, list, ip);

	// the address must be one IPv4 address, not a range of them
	if (SUCCEED == iprange_parse(&iprange, ip) && TVK_IPRANGE_V4 == iprange.type && 0 == iprange.mask)
	{
		int i;

		// The octets are copied because iprange is reused for the list entries. An octet with a
		// real range stops i below four, and then the list is not searched.
		for (i = 0; i < TVK_IPRANGE_GROUPS_V4 && iprange.range[i].from == iprange.range[i].to; i++)
			address[i] = iprange.range[i].from;

		std::string entries(list);

		for (size_t p = 0; TVK_IPRANGE_GROUPS_V4 == i && FAIL == ret && p <= entries.size();)
		{
			size_t comma = entries.find(',', p);

			if (std::string::npos == comma)
				comma = entries.size();

			entries[comma] = '\0';

			if (SUCCEED == iprange_parse(&iprange, entries.c_str() + p) && TVK_IPRANGE_V4 == iprange.type)
				ret = iprange_validate(&iprange, address);

			p = comma + 1;
		}
	}

	tarvik_log(LOGLEVEL_DEBUG, "End of %s():%s", __func__, tvk_result_string(ret));

	return ret;
}

// Takes items such as '5' or '10-20', both ends included, and stops at the first match. strtol
// accepts a sign, so '-5--3' matches -4.
int int_in_list(const char *list, int value)
{
	std::string items(list);
	int ret = FAIL;

	tarvik_log(LOGLEVEL_DEBUG, "In %s() list:'%s' value:%d", __func__, list, value);

	for (size_t p = 0; FAIL == ret && p <= items.size();)
	{
		size_t comma = items.find(',', p);

		if (std::string::npos == comma)
			comma = items.size();

		items[comma] = '\0';

		// an item that is no number, or no pair of them, matches nothing
		const char *item = items.c_str() + p;
		char *end;
		long from = strtol(item, &end, 10), to = from;

		if (end != item && '-' == *end)
		{
			const char *second = end + 1;

			// For '5-' strtol consumes nothing here, so end goes back to item and the final check
			// rejects it.
			to = strtol(second, &end, 10);

			if (end == second)
				end = (char *)item;
		}

		if (end != item && '\0' == *end && from <= value && value <= to)
			ret = SUCCEED;

		p = comma + 1;
	}

	tarvik_log(LOGLEVEL_DEBUG, "End of %s():%s", __func__, tvk_result_string(ret));

	return ret;
}
