// system.cpu.discovery: the CPUs the collector process watches.
#include "localitems.h"
#include "cpustat.h"
#include "sysinfo.h"
#include "tvkjson.h"

// Turns the collector's list of number and status pairs into a JSON array, one object per bound
// CPU, and fails the item if the list cannot be had. The vector is destroyed on both paths, and
// the JSON buffer is freed only after the result is set.
int SYSTEM_CPU_DISCOVERY(AGENT_REQUEST *request, AGENT_RESULT *result)
{
	static const char *const statuses[] = {"online", "offline", "unknown"};
	tvk_vector_uint64_pair_t cpus;
	struct tvk_json json;

	(void)request;

	tvk_vector_uint64_pair_create(&cpus);

	if (SUCCEED != get_cpus(&cpus))
	{
		tvk_vector_uint64_pair_destroy(&cpus);
		return tvk_fail_msg(result, "Collector is not started.");
	}

	tvk_json_initarray(&json, TVK_JSON_STAT_BUF_LEN);

	for (int i = 0; i < cpus.values_num; i++)
	{
		const tvk_uint64_pair_t *cpu = &cpus.values[i];

		// a slot no CPU is bound to would be listed as CPU 18446744073709551615
		if ((tvk_uint64_t)(tvk_int64_t)CPU_NUM_UNBOUND == cpu->first)
			continue;

		tvk_json_addobject(&json, NULL);
		tvk_json_adduint64(&json, "{#CPU.NUMBER}", cpu->first);
		// The status is an index: 1 gives "offline", and 3 or more passes NULL instead of reading
		// beyond the table.
		tvk_json_addstring(&json, "{#CPU.STATUS}", ARRSIZE(statuses) > cpu->second ? statuses[cpu->second] : NULL,
				TVK_JSON_TYPE_STRING);
		tvk_json_close(&json);
	}

	tvk_json_close(&json);
	tvk_set_str_result(result, json.buffer);

	tvk_json_free(&json);
	tvk_vector_uint64_pair_destroy(&cpus);

	return SYSINFO_SUCCEED;
}
