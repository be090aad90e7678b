// JSON hot paths of active checks: building an agent data message, and validating and reading a large
// item list reply. The validator runs side by side with RapidJSON's SAX reader on the same text, and a
// JSONPath query of every item's key beside RapidJSON's document reader extracting the same values; the
// speed ratios are printed at the end of the run.

#include "common.h"
#include "tvkjson.h"
#include "tvkjsonpath.h"

#include "ratio_reporter.h"

#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <rapidjson/reader.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <unistd.h>

namespace
{

// a reply of the size a server sends to an agent with many log and plain items
const std::string &item_list_reply()
{
	// Built once and returned by reference, so every benchmark reads the same text and only the
	// first caller pays for making it, outside its timed loop.
	static std::string text;

	if (!text.empty())
		return text;

	text = "{\"response\":\"success\",\"data\":[";
	// The size is tested before each item, so the array ends with the first item that takes the
	// text to 1 MiB or beyond.
	for (int i = 0; text.size() < 1024 * 1024; i++)
	{
		if (0 != i)
			text += ",";
		// Every fourth item is a log item whose key holds escaped quotes, so readers must handle
		// escapes and not just copy plain runs. Item 4 gets lastlogsize 4 * 977 = 3908.
		if (0 == i % 4)
		{
			text += "{\"key\":\"log[/var/log/app" + std::to_string(i) +
					".log,\\\"error|warn\\\",UTF-8,100]\","
					"\"key_orig\":\"log[/var/log/app" +
					std::to_string(i) +
					".log,\\\"error|warn\\\","
					"UTF-8,100]\",\"delay\":30,\"lastlogsize\":" +
					std::to_string(i * 977) + ",\"mtime\":0}";
		}
		else
		{
			// The delay cycles through 30 to 329: item 301 gets 30 + 301 % 300 = 31.
			text += "{\"key\":\"vfs.fs.size[/export/home" + std::to_string(i) +
					",pfree]\",\"delay\":" + std::to_string(30 + i % 300) + ",\"lastlogsize\":0,\"mtime\":0}";
		}
	}
	text += "],\"regexp\":[{\"name\":\"errors\",\"expression\":\"^(error|fatal)\\\\s+\\u00e9\","
			"\"expression_type\":3,\"exp_delimiter\":\",\",\"case_sensitive\":1}]}";

	return text;
}

// Times the whole life of a message, from init to free, so the growth of the buffer counts too.
// Each message has 1000 values, of which every tenth is a log line.
void BM_JsonBuildAgentData(benchmark::State &state)
{
	const int values = 1000;
	size_t bytes = 0;

	for (auto _ : state)
	{
		struct tvk_json j;

		tvk_json_init(&j, TVK_JSON_STAT_BUF_LEN);
		tvk_json_addstring(&j, "request", "agent data", TVK_JSON_TYPE_STRING);
		tvk_json_addstring(&j, "session", "2c5a8e2f0a6b4c1d9e7f3a5b6c8d0e1f", TVK_JSON_TYPE_STRING);
		tvk_json_addarray(&j, "data");

		for (int i = 0; i < values; i++)
		{
			// Array elements have no name, hence NULL.
			tvk_json_addobject(&j, NULL);
			tvk_json_addstring(&j, "host", "solaris-db-01", TVK_JSON_TYPE_STRING);
			if (0 == i % 10)
			{
				tvk_json_addstring(&j, "key", "log[/var/adm/messages,error]", TVK_JSON_TYPE_STRING);
				// The quotes and the tab in this value make the writer escape characters, unlike
				// the plain number in the other branch.
				tvk_json_addstring(&j, "value", "Jan 12 10:15:01 host kernel: \"disk\" error\ton c0t0d0",
						TVK_JSON_TYPE_STRING);
				tvk_json_adduint64(&j, "lastlogsize", 1048576 + i);
			}
			else
			{
				tvk_json_addstring(&j, "key", "system.cpu.util[,user,avg1]", TVK_JSON_TYPE_STRING);
				tvk_json_addstring(&j, "value", "12.345678", TVK_JSON_TYPE_STRING);
			}
			tvk_json_adduint64(&j, "id", i + 1);
			// The clock moves on by one second per 100 values: value 250 gets 1700000002.
			tvk_json_adduint64(&j, "clock", 1700000000 + i / 100);
			tvk_json_adduint64(&j, "ns", 123456789 + i);
			tvk_json_close(&j);
		}

		// Closes the data array; the item objects were closed in the loop, so the clock and ns
		// that follow land in the outermost object.
		tvk_json_close(&j);
		tvk_json_adduint64(&j, "clock", 1700000010);
		tvk_json_adduint64(&j, "ns", 987654321);

		// Already summed over the iterations, so the total below is not multiplied by their
		// number.
		bytes += j.buffer_size;
		benchmark::DoNotOptimize(j.buffer);
		tvk_json_free(&j);
	}

	state.SetBytesProcessed((int64_t)bytes);
	state.SetItemsProcessed((int64_t)state.iterations() * values);
}
BENCHMARK(BM_JsonBuildAgentData);

void BM_JsonValidate(benchmark::State &state)
{
	const std::string &text = item_list_reply();

	for (auto _ : state)
	{
		char *error = NULL;
		tvk_int64_t len = tvk_json_validate(text.c_str(), &error);

		// A length of 0 means the text was refused, and error then holds the reason. It is freed
		// only after SkipWithError has taken the message.
		if (0 == len)
		{
			state.SkipWithError(error);
			tvk_free(error);
			break;
		}
		benchmark::DoNotOptimize(len);
	}

	state.SetBytesProcessed((int64_t)(state.iterations() * text.size()));
}
BENCHMARK(BM_JsonValidate);

void BM_RapidJsonSaxReader(benchmark::State &state)
{
	const std::string &text = item_list_reply();

	for (auto _ : state)
	{
		rapidjson::Reader reader;
		// The base handler accepts every event and keeps nothing, so this measures parsing alone,
		// with no document built, which makes it comparable to a validator.
		rapidjson::BaseReaderHandler<> handler;
		rapidjson::StringStream stream(text.c_str());

		if (!reader.Parse(stream, handler))
		{
			state.SkipWithError("RapidJSON refused the text");
			break;
		}
	}

	state.SetBytesProcessed((int64_t)(state.iterations() * text.size()));
}
BENCHMARK(BM_RapidJsonSaxReader);

// what the agent does with the reply: open it, then read every item's members by name
void BM_JsonReadItemList(benchmark::State &state)
{
	const std::string &text = item_list_reply();
	int items = 0;

	for (auto _ : state)
	{
		// The three are nested: data is found through jp, and item is opened anew for each element
		// of data.
		struct tvk_json_parse jp, data, item;
		char response[32], key[2048], delay[32], lastlogsize[32], mtime[32];

		// The order matters: the lookups use jp, which is filled by the open, and || stops at the
		// first failure.
		if (SUCCEED != tvk_json_open(text.c_str(), &jp) ||
				SUCCEED != tvk_json_value_by_name(&jp, "response", response, sizeof(response), NULL) ||
				SUCCEED != tvk_json_brackets_by_name(&jp, "data", &data))
		{
			state.SkipWithError(tvk_json_strerror());
			break;
		}

		// Reset on each pass, so the counter reports the items of one reply and not a sum over the
		// iterations.
		items = 0;
		// A NULL position asks for the first element; after that each element's position leads to
		// the next, until NULL ends the array.
		for (const char *p = tvk_json_next(&data, NULL); NULL != p; p = tvk_json_next(&data, p))
		{
			if (SUCCEED != tvk_json_brackets_open(p, &item) ||
					SUCCEED != tvk_json_value_by_name(&item, "key", key, sizeof(key), NULL) ||
					SUCCEED != tvk_json_value_by_name(&item, "delay", delay, sizeof(delay), NULL) ||
					SUCCEED !=
							tvk_json_value_by_name(&item, "lastlogsize", lastlogsize, sizeof(lastlogsize), NULL) ||
					SUCCEED != tvk_json_value_by_name(&item, "mtime", mtime, sizeof(mtime), NULL))
			{
				state.SkipWithError(tvk_json_strerror());
				break;
			}
			items++;
		}
		benchmark::DoNotOptimize(items);
	}

	state.SetBytesProcessed((int64_t)(state.iterations() * text.size()));
	state.counters["items"] = items;
}
BENCHMARK(BM_JsonReadItemList);

// a member behind the 1 MB array: value_by_name walks past the whole array to reach it
void BM_JsonValueByNameAfterData(benchmark::State &state)
{
	const std::string &text = item_list_reply();
	struct tvk_json_parse jp, regexp;

	// Opened once before the loop, so validation is left out and only the lookup is timed.
	if (SUCCEED != tvk_json_open(text.c_str(), &jp))
	{
		state.SkipWithError(tvk_json_strerror());
		return;
	}

	for (auto _ : state)
	{
		if (SUCCEED != tvk_json_brackets_by_name(&jp, "regexp", &regexp))
		{
			state.SkipWithError(tvk_json_strerror());
			break;
		}
		benchmark::DoNotOptimize(regexp.start);
	}

	// Counts the whole text for each lookup, since the array that is walked past makes up nearly
	// all of it.
	state.SetBytesProcessed((int64_t)(state.iterations() * text.size()));
}
BENCHMARK(BM_JsonValueByNameAfterData);

// "$.data[*].key" on the reply as received: opened (validated), then queried into one JSON array text
std::string jsonpath_keys(const std::string &text)
{
	// Opening is part of every call, so the query's time includes validation, just as
	// rapidjson_keys includes its parse. An empty string stands for a failure at either step.
	struct tvk_json_parse jp;
	char *output = NULL;
	std::string out;

	if (SUCCEED != tvk_json_open(text.c_str(), &jp) ||
			SUCCEED != tvk_jsonpath_query(&jp, "$.data[*].key", &output) || NULL == output)
	{
		return out;
	}

	// Copied into a string so that the query's own buffer can be freed here.
	out = output;
	tvk_free(output);

	return out;
}

// the same values through RapidJSON: the document parsed, every item's key written into a JSON array
std::string rapidjson_keys(const std::string &text)
{
	rapidjson::Document doc;
	rapidjson::StringBuffer buffer;
	rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);

	// Each test guards the next one: RapidJSON requires an object for HasMember and an existing
	// member for the [] lookup, and GetArray below needs an array.
	if (doc.Parse(text.c_str()).HasParseError() || !doc.IsObject() || !doc.HasMember("data") ||
			!doc["data"].IsArray())
		return std::string();

	writer.StartArray();

	for (const rapidjson::Value &item : doc["data"].GetArray())
	{
		if (!item.IsObject())
			continue;

		rapidjson::Value::ConstMemberIterator key = item.FindMember("key");

		// An item without a key adds nothing to the array, so the result may have fewer elements
		// than data.
		if (item.MemberEnd() != key)
			key->value.Accept(writer);
	}

	writer.EndArray();

	return std::string(buffer.GetString(), buffer.GetSize());
}

void BM_JsonPathQueryKeys(benchmark::State &state)
{
	const std::string &text = item_list_reply();

	// the two readers must agree before their times mean anything
	if (jsonpath_keys(text).empty() || jsonpath_keys(text) != rapidjson_keys(text))
	{
		// The comparison is of the whole output text, so the query must write its array exactly as
		// the RapidJSON writer does, spacing and escapes included.
		state.SkipWithError("the query and RapidJSON extract different keys");
		return;
	}

	for (auto _ : state)
		benchmark::DoNotOptimize(jsonpath_keys(text));

	state.SetBytesProcessed((int64_t)(state.iterations() * text.size()));
}
BENCHMARK(BM_JsonPathQueryKeys);

void BM_RapidJsonExtractKeys(benchmark::State &state)
{
	const std::string &text = item_list_reply();

	// Each pass parses the text into a new document and writes a new array, so building and
	// releasing both are timed.
	for (auto _ : state)
		benchmark::DoNotOptimize(rapidjson_keys(text));

	state.SetBytesProcessed((int64_t)(state.iterations() * text.size()));
}
BENCHMARK(BM_RapidJsonExtractKeys);

} // namespace

int main(int argc, char **argv)
{
	ratio_reporter reporter;

	benchmark::Initialize(&argc, argv);
	// Initialize has taken the flags it knows out of argv, so whatever remains is an error.
	if (benchmark::ReportUnrecognizedArguments(argc, argv))
		return 1;
	benchmark::RunSpecifiedBenchmarks(&reporter);
	benchmark::Shutdown();

	auto ours = reporter.best.find("BM_JsonValidate"), ref = reporter.best.find("BM_RapidJsonSaxReader");

	// Either result is absent when a filter left that benchmark out; the ratio is then not
	// printed. The last test keeps the division from a zero time.
	if (reporter.best.end() != ours && reporter.best.end() != ref && 0 < ours->second)
	{
		// Reference time over our time gives relative speed: 2 ms for RapidJSON and 4 ms for the
		// validator print 0.50.
		printf("\nvalidator speed / RapidJSON SAX reader speed on the same %zu-byte text: %.2f (goal: at least "
			   "0.50)\n",
				item_list_reply().size(), ref->second / ours->second);
	}

	ours = reporter.best.find("BM_JsonPathQueryKeys");
	ref = reporter.best.find("BM_RapidJsonExtractKeys");

	if (reporter.best.end() != ours && reporter.best.end() != ref && 0 < ours->second)
	{
		printf("JSONPath \"$.data[*].key\" speed / RapidJSON document extraction speed: %.2f (goal: at least "
			   "0.25)\n",
				ref->second / ours->second);
	}

	return 0;
}
