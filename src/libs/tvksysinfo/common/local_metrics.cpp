// Small items of the common tables: the internal statistics of a server or
// proxy, the local time and the number of logged-in users.
#include "localitems.h"
#include "comms.h"
#include "log.h"
#include "sysinfo.h"
#include "tvkexec.h"
#include "tvkjson.h"
#include "tvkkey.h"
#include "tvktime.h"

// Turns item requests into results through one network exchange, one clock reading or one shell
// pipeline. TARVIK_STATS checks its parameters and picks one of two request builders, and both
// pass their JSON to get_remote_tarvik_stats, which talks to the peer and leaves either the reply
// or an error message in the result. The presence of a message is what decides failure there, so
// the result must arrive without one.
#define TVK_STATS_DEFAULT_PORT 10051
#define TVK_STATS_TAG_LEN 2048

int get_remote_tarvik_stats(const struct tvk_json *json, const char *ip, unsigned short port, AGENT_RESULT *result)
{
	tvk_socket_t s;
	ssize_t received;
	struct tvk_json_parse jp;
	char tag[TVK_STATS_TAG_LEN];

	if (SUCCEED !=
			tvk_tcp_connect(&s, CONFIG_SOURCE_IP, ip, port, CONFIG_TIMEOUT, TVK_CONN_UNENCRYPTED, NULL, NULL))
	{
		tvk_set_msg_result(result, "Cannot obtain internal statistics: %s", tvk_socket_strerror());
		return FAIL;
	}

	// The conditions run in order and the first that fails ends the chain with its own message.
	// Only a reply whose response tag is exactly "success" reaches the last branch, which stores
	// the complete JSON text and not just the data inside it.
	if (SUCCEED != tvk_tcp_send(&s, json->buffer) || 0 >= (received = tvk_tcp_recv(&s)))
		tvk_set_msg_result(result, "Cannot obtain internal statistics: %s", tvk_socket_strerror());
	else if (0 == s.read_bytes)
		tvk_set_msg_result(result, "Cannot obtain internal statistics: received empty response.");
	else if (SUCCEED != tvk_json_open(s.buffer, &jp))
		tvk_set_msg_result(result, "Value should be a JSON object.");
	else if (SUCCEED != tvk_json_value_by_name(&jp, "response", tag, sizeof(tag), NULL))
		tvk_set_msg_result(result, "Cannot find tag: %s.", "response");
	else if (0 != strcmp(tag, "success"))
	{
		// A refused request carries its reason in info. The tag buffer is reused for it, as the
		// response value is no longer needed.
		if (SUCCEED != tvk_json_value_by_name(&jp, "info", tag, sizeof(tag), NULL))
			tvk_set_msg_result(result, "Cannot find tag: %s.", "info");
		else
			tvk_set_msg_result(result, "Cannot obtain internal statistics: %s", tag);
	}
	else
		set_result_type(result, ITEM_VALUE_TYPE_TEXT, s.buffer);

	// The reply sits in the socket's buffer, so the close has to wait until set_result_type has
	// made its copy.
	tvk_tcp_close(&s);

	return 0 == (result->type & RESULT_TYPE_MESSAGE) ? SUCCEED : FAIL;
}

int tvk_get_remote_tarvik_stats(const char *ip, unsigned short port, AGENT_RESULT *result)
{
	struct tvk_json json;
	int ret;

	tvk_json_init(&json, TVK_JSON_STAT_BUF_LEN);
	tvk_json_addstring(&json, "request", "tarvik.stats", TVK_JSON_TYPE_STRING);

	ret = get_remote_tarvik_stats(&json, ip, port, result);
	tvk_json_free(&json);

	return ret;
}

int tvk_get_remote_tarvik_stats_queue(
		const char *ip, unsigned short port, const char *from, const char *to, AGENT_RESULT *result)
{
	struct tvk_json json;
	int ret;

	tvk_json_init(&json, TVK_JSON_STAT_BUF_LEN);
	tvk_json_addstring(&json, "request", "tarvik.stats", TVK_JSON_TYPE_STRING);
	tvk_json_addstring(&json, "type", "queue", TVK_JSON_TYPE_STRING);
	// from and to go inside params and only when given: from "6" with an empty to sends
	// "params":{"from":"6"}, and with neither the object is sent empty.
	tvk_json_addobject(&json, "params");

	if (!tvk_param_empty(from))
		tvk_json_addstring(&json, "from", from, TVK_JSON_TYPE_STRING);

	if (!tvk_param_empty(to))
		tvk_json_addstring(&json, "to", to, TVK_JSON_TYPE_STRING);

	tvk_json_close(&json);

	ret = get_remote_tarvik_stats(&json, ip, port, result);
	tvk_json_free(&json);

	return ret;
}

int TARVIK_STATS(AGENT_REQUEST *request, AGENT_RESULT *result)
{
	const char *ip_str, *port_str, *queue_str;
	unsigned short port = TVK_STATS_DEFAULT_PORT;

	if (5 < request->nparam)
		return tvk_fail_too_many_params(result);

	ip_str = get_rparam(request, 0);
	port_str = get_rparam(request, 1);

	if (tvk_param_empty(ip_str))
		ip_str = "127.0.0.1";

	if (!tvk_param_empty(port_str) && SUCCEED != is_ushort(port_str, &port))
		return tvk_fail_invalid_param(result, 2);

	// Up to two parameters ask for the full statistics. A third one, once present, must be the
	// word queue, so even an empty third parameter is rejected.
	if (3 > request->nparam)
	{
		if (SUCCEED != tvk_get_remote_tarvik_stats(ip_str, port, result))
			return SYSINFO_FAIL;

		return SYSINFO_SUCCEED;
	}

	if (NULL == (queue_str = get_rparam(request, 2)) || 0 != strcmp(queue_str, "queue"))
		return tvk_fail_invalid_param(result, 3);

	if (SUCCEED !=
			tvk_get_remote_tarvik_stats_queue(
					ip_str, port, get_rparam(request, 3), get_rparam(request, 4), result))
	{
		return SYSINFO_FAIL;
	}

	return SYSINFO_SUCCEED;
}

int SYSTEM_LOCALTIME(AGENT_REQUEST *request, AGENT_RESULT *result)
{
	const char *type;

	if (1 < request->nparam)
		return tvk_fail_too_many_params(result);

	type = get_rparam(request, 0);

	if (tvk_param_empty(type) || 0 == strcmp(type, "utc"))
	{
		SET_UI64_RESULT(result, time(NULL));
	}
	else if (0 == strcmp(type, "local"))
	{
		char buf[32];
		struct tm tm;
		long milliseconds;
		tvk_timezone_t tz;

		tvk_get_time(&tm, &milliseconds, &tz);
		// tm_year counts from 1900 and tm_mon from 0, so 124 and 2 print as 2024-03. With a
		// four-digit year the text has 30 characters and its terminator makes 31, which fits the
		// 32 bytes of buf.
		tvk_snprintf(buf, sizeof(buf), "%04d-%02d-%02d,%02d:%02d:%02d.%03ld,%1c%02d:%02d", 1900 + tm.tm_year,
				1 + tm.tm_mon, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, milliseconds, tz.tz_sign, tz.tz_hour,
				tz.tz_min);
		tvk_set_str_result(result, buf);
	}
	else
		return tvk_fail_invalid_param(result, 1);

	return SYSINFO_SUCCEED;
}

int SYSTEM_USERS_NUM(AGENT_REQUEST *request, AGENT_RESULT *result)
{
	(void)request;

	// who prints one line per login session, so a user logged in twice counts twice.
	return EXECUTE_INT("who | wc -l", result);
}
