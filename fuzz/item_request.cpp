// Item requests and results: an item key as a server would send it is parsed
// into a request, resolved through aliases and substituted into a user
// parameter command; the same bytes are stored as every value type and read
// back as every result kind.

#include "common.h"
#include "alias.h"
#include "sysinfo.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static bool aliases_added = false;

	if (!aliases_added)
	{
		add_alias("a.b", "agent.ping");
		add_alias("a.p[*]", "vfs.fs.size[*]");
		add_alias("a.f[*]", "agent.ping");
		aliases_added = true;
	}

	std::string text(reinterpret_cast<const char *>(data), size);
	const char *key = text.c_str(); // up to the first NUL, as a received key
	AGENT_REQUEST request;

	init_request(&request);

	if (SUCCEED == parse_item_key(key, &request))
	{
		char error[MAX_STRING_LEN], *command = NULL;

		if (NULL == request.key || '\0' == *request.key)
			abort();

		for (int i = 0; i < request.nparam; i++)
		{
			if (NULL == request.params[i])
				abort();
		}

		if (SUCCEED == replace_param("cmd $1 $2 $9 $0 $$ $x $", &request, &command, error, sizeof(error)))
			tvk_free(command);
	}

	free_request(&request);

	const char *resolved = tvk_alias_get(key);

	init_request(&request);
	(void)parse_item_key(resolved, &request);
	free_request(&request);

	static const int value_types[] = {ITEM_VALUE_TYPE_FLOAT, ITEM_VALUE_TYPE_STR, ITEM_VALUE_TYPE_LOG,
			ITEM_VALUE_TYPE_UINT64, ITEM_VALUE_TYPE_TEXT};
	static const int kinds[] = {RESULT_TYPE_UINT64, RESULT_TYPE_DOUBLE, RESULT_TYPE_STRING, RESULT_TYPE_TEXT,
			RESULT_TYPE_LOG, RESULT_TYPE_MESSAGE};

	for (int value_type : value_types)
	{
		AGENT_RESULT result;
		std::string value(key);

		init_result(&result);
		(void)set_result_type(&result, value_type, &value[0]);

		for (int kind : kinds)
			(void)get_result_value_by_type(&result, kind);

		free_result(&result);
	}

	return 0;
}
