// Item key parameter parser: the input is the text between the brackets of a
// key.  num_param, get_param, get_param_dyn, split_params and parse_key read
// one grammar, so they must agree on every input; the validators run on the
// same bytes.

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
	std::string list((const char *)data, size);

	list.resize(strlen(list.c_str())); // texts end at their NUL

	const char *p = list.c_str();
	int n = num_param(p);
	std::string key = "key[" + list + "]";
	const char *cursor = key.c_str();
	int rc = parse_key(&cursor);

	CHECK(key.c_str() <= cursor && cursor <= key.c_str() + key.size());
	CHECK((0 < n) == (SUCCEED == rc && '\0' == *cursor));

	for (int i = 1; i <= n + 1; i++)
	{
		tvk_request_parameter_type_t type, dyn_type;
		char *dyn = get_param_dyn(p, i, &dyn_type);
		size_t len = (NULL != dyn ? strlen(dyn) : 0);
		char *buf = (char *)malloc(len + 1);

		CHECK((i <= n) == (NULL != dyn) || 0 == n);

		if (NULL != dyn)
		{
			// the measured length is exactly enough, one byte less is not
			CHECK(0 == get_param(p, i, buf, len + 1, &type));
			CHECK(0 == strcmp(buf, dyn));
			CHECK(type == dyn_type);
			CHECK(len <= list.size());

			if (0 < len)
				CHECK(1 == get_param(p, i, buf, len, NULL));

			if (REQUEST_PARAMETER_TYPE_UNDEFINED == type)
				CHECK(0 == len);
		}
		else
			CHECK(1 == get_param(p, i, buf, len + 1, &type) && REQUEST_PARAMETER_TYPE_UNDEFINED == type);

		free(buf);
		tvk_free(dyn);
	}

	// the one-pass split gives what the per-index reads give
	char **params;
	tvk_request_parameter_type_t *types;
	int split_n = split_params(p, &params, &types);

	CHECK(split_n == n && (0 == n) == (NULL == params) && (0 == n) == (NULL == types));

	for (int i = 0; i < split_n; i++)
	{
		tvk_request_parameter_type_t dyn_type;
		char *dyn = get_param_dyn(p, i + 1, &dyn_type);

		CHECK(NULL != dyn && 0 == strcmp(dyn, params[i]) && dyn_type == types[i]);
		tvk_free(dyn);
		tvk_free(params[i]);
	}

	tvk_free(params);
	tvk_free(types);

	// the validators take any text without reading beyond it
	tvk_uint64_t u64;
	unsigned short port;
	double d;
	int len;
	unsigned char bin[16];
	char *host = NULL, *error = NULL;

	if (SUCCEED == str2uint64(p, "KMGTsmhdw", &u64) && SUCCEED == is_uint64(p, &u64))
		CHECK(SUCCEED == is_double(p, &d));

	is_uint_n_range(p, size % 9, &u64, sizeof(u64), 0, TVK_MAX_UINT64);

	if (SUCCEED == tvk_number_parse(p, &len))
		CHECK(0 < len && (size_t)len <= list.size());

	if (SUCCEED == is_ip4(p))
		CHECK(7 <= list.size() && list.size() <= 15);

	int bytes = tvk_hex2bin((const unsigned char *)p, bin, (int)sizeof(bin));

	CHECK(FAIL == bytes || (size_t)bytes * 2 == list.size());

	std::string before = list;

	if (SUCCEED == parse_serveractive_element(&list[0], &host, &port, 10051))
	{
		CHECK(NULL != host && '\0' != *host && 0 != port);
		tvk_free(host);
	}
	CHECK(before == list);

	if (FAIL == tvk_check_hostname(p, &error))
	{
		CHECK(NULL != error);
		tvk_free(error);
	}

	tvk_validate_hostname(p);

	return 0;
}
