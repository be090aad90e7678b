// Configuration file parser: the input becomes a configuration file that is
// parsed against a table with one row of every kind.  Parse errors go through
// the non-exiting parser, so each error path runs in this process.
//
// Includes are confined to a private fixture directory: the input may not
// spell "Include" or "..", and the tokens @1 to @4 stand for Include lines
// into that directory (a file, a pattern, the directory, and the input
// itself for recursion).  The first byte chooses strict mode.

#include "common.h"
#include "cfg.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <string>

namespace
{

std::string fixture_dir;
std::string input_file;

void write_file(const std::string &name, const std::string &content)
{
	FILE *f = fopen(name.c_str(), "w");

	if (NULL == f)
		abort();

	fwrite(content.data(), 1, content.size(), f);
	fclose(f);
}

void remove_fixtures()
{
	std::string cmd = "rm -rf '" + fixture_dir + "'";

	if (0 != system(cmd.c_str()))
		fprintf(stderr, "cannot remove %s\n", fixture_dir.c_str());
}

void make_fixtures()
{
	char tmpl[] = "/tmp/tvk_fuzz_cfg_XXXXXX";

	if (NULL == mkdtemp(tmpl))
		abort();

	fixture_dir = tmpl;
	input_file = fixture_dir + "/input.conf";

	if (0 != mkdir((fixture_dir + "/d").c_str(), 0700) || 0 != mkdir((fixture_dir + "/d/sub.conf").c_str(), 0700))
		abort();

	write_file(fixture_dir + "/d/a.conf", "Timeout=5\nServer=a\nArray=a\n");
	write_file(fixture_dir + "/d/b.conf", "List= x , y \nInclude=" + fixture_dir + "/d/a.conf\n");
	write_file(fixture_dir + "/d/c.txt", "Size=1K\n");
	write_file(fixture_dir + "/d/sub.conf/x.conf", "Timeout=6\n");
	atexit(remove_fixtures);
}

int custom_parser(const char *value, struct cfg_line *cfg)
{
	(void)cfg;

	return 0 == strcmp(value, "bad") ? 1 : 0;
}

// false when the input must not be parsed
bool expand(const uint8_t *data, size_t size, std::string &out)
{
	std::string raw(reinterpret_cast<const char *>(data), size);

	if (std::string::npos != raw.find("Include") || std::string::npos != raw.find(".."))
		return false;

	const std::string tokens[] = {
			"Include=" + fixture_dir + "/d/a.conf",
			"Include=" + fixture_dir + "/d/*.conf",
			"Include=" + fixture_dir + "/d/",
			"Include=" + input_file,
	};

	out.clear();

	for (size_t i = 0; i < raw.size(); i++)
	{
		if ('@' == raw[i] && i + 1 < raw.size() && '1' <= raw[i + 1] && '4' >= raw[i + 1])
		{
			out += tokens[raw[i + 1] - '1'];
			i++;
		}
		else
			out += raw[i];
	}

	return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static bool initialized = false;
	std::string content;

	if (!initialized)
	{
		make_fixtures();
		initialized = true;
	}

	if (0 == size || !expand(data + 1, size - 1, content))
		return 0;

	write_file(input_file, content);

	int timeout = 0, port = 0, required = 0;
	tvk_uint64_t bytes = 0, bounded = 0;
	char *server = NULL, *list = NULL, **array = NULL;

	struct cfg_line table[] = {
			{"Timeout", &timeout, CFG_TYPE_INT, 0, 1, 30},
			{"Port", &port, CFG_TYPE_INT, 0, 0, 0},
			{"Size", &bytes, CFG_TYPE_UINT64, 0, 0, 0},
			{"Bounded", &bounded, CFG_TYPE_UINT64, 0, 10, 1000},
			{"Server", &server, CFG_TYPE_STRING, 0, 0, 0},
			{"List", &list, CFG_TYPE_STRING_LIST, 0, 0, 0},
			{"Array", &array, CFG_TYPE_STRING_ARRAY, 0, 0, 0},
			{"Custom", reinterpret_cast<void *>(custom_parser), CFG_TYPE_CUSTOM, 0, 0, 0},
			{"Ignored", NULL, CFG_TYPE_CUSTOM, 0, 0, 0},
			{"Required", &required, CFG_TYPE_INT, 0 != (data[0] & 2) ? 1 : 0, 0, 0},
			{"Server", &list, CFG_TYPE_STRING_LIST, 0, 0, 0},
			{NULL, NULL, 0, 0, 0, 0},
	};

	// the parser's messages would drown the fuzzer's own output; sanitizer
	// reports go to the descriptor, not to this stream
	FILE *saved = stderr, *null = fopen("/dev/null", "w");

	if (NULL == null)
		abort();

	stderr = null;
	int ret = __parse_cfg_file(input_file.c_str(), table, 0, 0, data[0] & 1);
	stderr = saved;
	fclose(null);

	if (SUCCEED == ret &&
			(timeout < 0 || port < 0 || (0 != timeout && (1 > timeout || 30 < timeout)) ||
					(0 != bounded && (10 > bounded || 1000 < bounded))))
	{
		abort();
	}

	if (SUCCEED == ret && 0 != (data[0] & 2) && 0 == required)
		abort();

	tvk_free(server);
	tvk_free(list);

	if (NULL != array)
		tvk_strarr_free(&array);

	return 0;
}
