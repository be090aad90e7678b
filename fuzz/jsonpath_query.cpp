// JSONPath compilation and queries of arbitrary paths on fixed documents, and
// the opening of a sub-element by the same path.

#include "common.h"
#include "tvkjson.h"
#include "tvkjsonpath.h"

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

namespace
{

const char *const documents[] = {
		"{\"data\":[{\"key\":\"agent.ping\",\"delay\":30,\"tags\":[\"a\",\"b\"]},{\"key\":\"vfs.fs.size[/,free]\","
		"\"delay\":\"60\",\"x\":{\"y\":[1,2.5,-3e2,null,true,false]}}],\"n\":0,\"s\":\"\\u00e9\\ud83d\\ude00\","
		"\"e\":{},\"a\":[],\"z\":[[[]]],\"q'\\\"\":1,"
		// strings that decode to broken JSON texts, for functions fed by first()
		"\"w\":[\"[1,\\\"x\",\"[{\\\"a\\\":[\",\"[\\\\\",\"[\\\"\\\\\\\"\"]}",
		"[1,\"2\",[3,[4,{\"5\":5}]],{\"k\":\"v\",\"k\":\"w\"},\"\",0.0]",
};

void check(bool condition)
{
	if (!condition)
		abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	std::string path((const char *)data, size);
	tvk_jsonpath_t jsonpath;
	int compiled;

	compiled = tvk_jsonpath_compile(path.c_str(), &jsonpath);

	if (SUCCEED == compiled)
	{
		check(0 < jsonpath.segments_num && jsonpath.segments_num <= jsonpath.segments_alloc);
		check(0 == jsonpath.definite || 1 == jsonpath.definite);
	}
	else
		check(NULL == jsonpath.segments && NULL != memchr(tvk_json_strerror(), '\0', 255));

	tvk_jsonpath_clear(&jsonpath);

	for (const char *doc : documents)
	{
		struct tvk_json_parse jp, out;
		char *output = NULL;
		int ret;

		check(SUCCEED == tvk_json_open(doc, &jp));

		ret = tvk_jsonpath_query(&jp, path.c_str(), &output);

		// a path that does not compile can never be queried
		if (SUCCEED != compiled)
			check(FAIL == ret);

		check(SUCCEED == ret || NULL == output);
		tvk_free(output);

		if (SUCCEED == tvk_json_open_path(&jp, path.c_str(), &out))
			check(jp.start <= out.start && out.start <= out.end && out.end <= jp.end);
	}

	return 0;
}
