// Address range parsing of arbitrary text: what parses has groups in order,
// is enumerated in exactly as many addresses as its volume counts (for the
// small ranges), each inside the range, and parses the same with white space
// around it; the list and IPv6 text tests take the same bytes.

#include "common.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#define CHECK(cond) \
	do \
	{ \
		if (!(cond)) \
			abort(); \
	} while (0)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	std::string raw((const char *)data, size), text(raw.c_str());
	tvk_iprange_t r, spaced;

	if (SUCCEED == iprange_parse(&r, text.c_str()))
	{
		int groups = (TVK_IPRANGE_V4 == r.type ? 4 : 8), address[8];
		tvk_uint64_t volume = iprange_volume(&r), count = 0;

		CHECK(TVK_IPRANGE_V4 == r.type || TVK_IPRANGE_V6 == r.type);

		for (int i = 0; i < groups; i++)
			CHECK(0 <= r.range[i].from && r.range[i].from <= r.range[i].to &&
					r.range[i].to <= (4 == groups ? 255 : 0xFFFF));

		CHECK(SUCCEED == iprange_parse(&spaced, (" \t" + text + "\r\n").c_str()));
		CHECK(0 == memcmp(&r, &spaced, sizeof(r)));

		if (volume <= 4096)
		{
			iprange_first(&r, address);

			do
			{
				CHECK(SUCCEED == iprange_validate(&r, address));
				count++;
			} while (count <= volume && SUCCEED == iprange_next(&r, address));

			CHECK(count == volume);
		}
	}

	if (SUCCEED == is_ip4(text.c_str()))
	{
		CHECK(SUCCEED == iprange_parse(&r, text.c_str()) && 1 == iprange_volume(&r));
		CHECK(SUCCEED == ip_in_list(text.c_str(), text.c_str()));
	}

	CHECK(is_ip(text.c_str()) == (SUCCEED == is_ip4(text.c_str()) ? SUCCEED : is_ip6(text.c_str())));

	// the first half as a list, the second as the address or value looked up
	std::string list = text.substr(0, text.size() / 2), item = text.substr(text.size() / 2);

	ip_in_list(list.c_str(), item.c_str());
	int_in_list(list.c_str(), atoi(item.c_str()));

	return 0;
}
