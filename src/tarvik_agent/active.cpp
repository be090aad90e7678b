// The active-checks process of one ServerActive destination: it asks the
// server which items to collect, runs them on their intervals and hands their
// values to the buffer, which uploads them.

#include "active_checks.h"

#include "active_buffer.h"
#include "agent_conf.h"
#include "alias.h"
#include "cfg.h"
#include "cfg_keyaccess.h"
#include "comms.h"
#include "log.h"
#include "logfiles.h"
#include "md5.h"
#include "setproctitle.h"
#include "sighandler.h"
#include "stats.h"
#include "sysinfo.h"
#include "threads.h"
#include "tls.h"
#include "tvkjson.h"
#include "tvkregexp.h"
#include "tvktime.h"
#include "tvkutf8.h"

#include <errno.h>
#include <inttypes.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

// Keeps the items one server wants collected, evaluates those that are due and hands their values
// to the send buffer. active_checks_thread() creates the shared vectors and then loops, calling
// send_buffer(), refresh_active_checks() and process_active_checks() as their times come. A
// refresh parses the server's list, adds or updates items through add_check() and drops the
// omitted ones, so an item that stays keeps its state and log position. Each evaluation updates
// the item's state, queues a value or an error and sets its next check time. The vectors must
// exist before the first refresh and are used without locks.
tvk_vector_ptr_t active_metrics;
tvk_vector_ptr_t regexps;
// Persistent files of items the list no longer names, filed under key_orig. An item that comes
// back takes its entry out again in add_check().
tvk_vector_persistent_inactive_t persistent_inactive_vec;

// longest interval a server may give an item: 31 days
#define TVK_ACTIVE_MAX_DELAY 2678400

// the ListenPort a server assumes when the request names none
#define TVK_ACTIVE_DEFAULT_LISTEN_PORT 10050

#define ACTIVE_FLAGS_LOGS (ACTIVE_FLAG_LOG | ACTIVE_FLAG_LOGRT | ACTIVE_FLAG_EVENTLOG | ACTIVE_FLAG_EVENTLOG_EXT)

// the flags the key decides
#define ACTIVE_FLAGS_KIND (ACTIVE_FLAGS_LOGS | ACTIVE_FLAG_COUNT)

// The outcome of the previous refresh, so that a long outage is logged once when it starts and
// once when it ends. It starts as SUCCEED so that a failure of the very first refresh is logged.
static int last_refresh_ret = SUCCEED;

// Frees the item with all it owns. Its pointer must be out of active_metrics by then, which is why
// remove_missing() removes it first.
void free_active_metric(TVK_ACTIVE_METRIC *metric)
{
	tvk_free(metric->key);
	tvk_free(metric->key_orig);
	destroy_logfile_list(&metric->logfiles, NULL, &metric->logfiles_num);
	tvk_free(metric->persistent_file_name);
	tvk_free(metric);
}

// A not-supported item rests until a new list sets refresh_unsupported in add_check(). That allows
// one more try, as another failure clears the mark.
int metric_ready_to_process(const TVK_ACTIVE_METRIC *metric)
{
	if (ACTIVE_STATE_NOTSUPPORTED == metric->state && 0 == metric->refresh_unsupported)
		return FAIL;

	return SUCCEED;
}

void tvk_fill_prep_vec_element(tvk_vector_pre_persistent_t *prep_vec, const char *key,
		const char *persistent_file_name, const struct st_logfile *logfile, tvk_uint64_t lastlogsize, int mtime)
{
	// the lookup may append and so move the values: index them only after it
	int i = tvk_find_or_create_prep_vec_element(prep_vec, key, persistent_file_name);
	tvk_pre_persistent_t *prep = &prep_vec->values[i];

	// With a log file at hand the record takes its data from that file. Without one it holds just
	// the given size and time, and a file name left from an earlier record is dropped.
	if (NULL != logfile)
	{
		tvk_init_prep_vec_data(logfile, prep);
		tvk_update_prep_vec_data(logfile, logfile->processed_size, prep);
	}
	else
	{
		tvk_free(prep->filename);
		prep->mtime = mtime;
		prep->processed_size = lastlogsize;
	}
}

// The bracket is part of each prefix, so "log[" does not match "log.count[" and the order of the
// table does not matter. A bare "log" gets no flags and is evaluated through process().
static unsigned char flags_of_key(const char *key)
{
	static const struct
	{
		const char *prefix;
		unsigned char flags;
	} kinds[] = {
			{"log[", ACTIVE_FLAG_LOG},
			{"logrt[", ACTIVE_FLAG_LOGRT},
			{"log.count[", ACTIVE_FLAG_LOG | ACTIVE_FLAG_COUNT},
			{"logrt.count[", ACTIVE_FLAG_LOGRT | ACTIVE_FLAG_COUNT},
			{"eventlog[", ACTIVE_FLAG_EVENTLOG},
			{"eventlog_ext[", ACTIVE_FLAG_EVENTLOG_EXT},
	};

	for (const auto &k : kinds)
	{
		if (0 == strncmp(key, k.prefix, strlen(k.prefix)))
			return k.flags;
	}

	return 0;
}

// A server sends its list in the same order every time, the order in which
// the items joined active_metrics: the item at the element's own position is
// tried first, so that a refresh of a long list does not compare every key
// with every item.
static int find_metric(const char *key_orig, int hint)
{
	if (hint < active_metrics.values_num &&
			0 == strcmp(((TVK_ACTIVE_METRIC *)active_metrics.values[hint])->key_orig, key_orig))
	{
		return hint;
	}

	for (int i = 0; i < active_metrics.values_num; i++)
	{
		if (0 == strcmp(((TVK_ACTIVE_METRIC *)active_metrics.values[i])->key_orig, key_orig))
			return i;
	}

	return -1;
}

// Adds an item or updates the one with the same key_orig. If the key is unchanged, the lastlogsize
// and mtime of the server are ignored and the item goes on from its own position.
static void add_check(
		const char *key, const char *key_orig, int refresh, tvk_uint64_t lastlogsize, int mtime, int position)
{
	TVK_ACTIVE_METRIC *metric;
	int i;

	tarvik_log(LOGLEVEL_DEBUG, "In %s() key:'%s' refresh:%d lastlogsize:" TVK_FS_UI64 " mtime:%d", __func__, key,
			refresh, lastlogsize, mtime);

	if (-1 != (i = find_metric(key_orig, position)))
	{
		metric = (TVK_ACTIVE_METRIC *)active_metrics.values[i];

		// The same key_orig now stands for another key, so what was learned under the old one is
		// dropped and reading starts from the server's position.
		if (0 != strcmp(metric->key, key))
		{
			metric->key = tvk_strdup(metric->key, key);
			// the kind of item is that of the new key: a key_orig that now
			// stands for a log key must be read as one, and one that no
			// longer does must not be
			metric->flags = (unsigned char)((metric->flags & ~ACTIVE_FLAGS_KIND) | flags_of_key(key));
			metric->lastlogsize = lastlogsize;
			metric->mtime = mtime;
			metric->big_rec = 0;
			metric->use_ino = 0;
			metric->error_count = 0;
			destroy_logfile_list(&metric->logfiles, NULL, &metric->logfiles_num);
			metric->start_time = 0.0;
			metric->processed_bytes = 0;

			// the pending position belongs to the old key: the next record
			// is made under the new key's file name
			tvk_remove_prep_vec_element(&pre_persistent_vec, key_orig);

			if (NULL != metric->persistent_file_name)
			{
				char *error = NULL;

				// Taken off the list of inactive files because the file is removed right here.
				tvk_remove_from_persistent_inactive_list(&persistent_inactive_vec, key_orig);
				tarvik_log(LOGLEVEL_DEBUG, "%s() removing persistent file '%s'", __func__,
						metric->persistent_file_name);

				if (SUCCEED != tvk_remove_persistent_file(metric->persistent_file_name, &error))
				{
					tarvik_log(LOGLEVEL_WARNING, "cannot remove persistent file \"%s\": %s",
							metric->persistent_file_name, error);
					tvk_free(error);
				}

				tvk_free(metric->persistent_file_name);
			}
		}
		else if (NULL != metric->persistent_file_name)
			tvk_remove_from_persistent_inactive_list(&persistent_inactive_vec, key_orig);

		if (metric->refresh != refresh)
		{
			metric->refresh = refresh;
			// 0 makes the item due on the next pass, so a new interval does not wait for the old
			// one to run out.
			metric->nextcheck = 0;
		}

		if (ACTIVE_STATE_NOTSUPPORTED == metric->state)
		{
			// Lets metric_ready_to_process() pass the item again. The state stays not supported
			// until an evaluation succeeds.
			metric->refresh_unsupported = 1;
			metric->start_time = 0.0;
			metric->processed_bytes = 0;
		}

		return;
	}

	metric = (TVK_ACTIVE_METRIC *)tvk_calloc(NULL, 1, sizeof(TVK_ACTIVE_METRIC));
	metric->key = tvk_strdup(NULL, key);
	metric->key_orig = tvk_strdup(NULL, key_orig);
	metric->lastlogsize = lastlogsize;
	metric->mtime = mtime;
	metric->refresh = refresh;
	// A position of 0 means the server has none for this item yet. The calloc() above left
	// nextcheck at 0 as well, so a new item is due at once.
	metric->skip_old_data = 0 == lastlogsize ? 1 : 0;
	// ACTIVE_FLAG_NEW lasts until the first evaluation that succeeds with no error counted, and
	// makes process_active_checks() report a log item's position even if nothing was found.
	metric->flags = ACTIVE_FLAG_NEW | flags_of_key(key);
	tvk_vector_ptr_append(&active_metrics, metric);
}

// a not-supported log item in mode "skip" keeps its place when the list omits
// it: the server must not make it read the whole file again
static int stays_as_skip(const TVK_ACTIVE_METRIC *metric)
{
	AGENT_REQUEST request;
	// The mode is the fifth parameter, index 4 below. A key with more than 7 parameters, or 6 for
	// the count variant, does not qualify.
	int ret = FAIL, max = 0 != (metric->flags & ACTIVE_FLAG_COUNT) ? 6 : 7;
	const char *skip;

	if (0 == (metric->flags & ACTIVE_FLAG_LOG) || ACTIVE_STATE_NOTSUPPORTED != metric->state ||
			0 != metric->skip_old_data)
	{
		return FAIL;
	}

	init_request(&request);

	if (SUCCEED == parse_item_key(metric->key, &request) && 5 <= request.nparam && max >= request.nparam &&
			NULL != (skip = get_rparam(&request, 4)) && 0 == strcmp(skip, "skip"))
	{
		ret = SUCCEED;
	}

	free_request(&request);

	return ret;
}

// received: the key_orig of every element of the list, sorted
static void remove_missing(const tvk_vector_str_t *received)
{
	// i does not advance after a removal, since another item then takes the freed slot.
	for (int i = 0; i < active_metrics.values_num;)
	{
		TVK_ACTIVE_METRIC *metric = (TVK_ACTIVE_METRIC *)active_metrics.values[i];

		if (SUCCEED == stays_as_skip(metric))
		{
			i++;
			continue;
		}

		// The binary search needs the list sorted by this same compare function.
		if (-1 != tvk_vector_str_bsearch(received, metric->key_orig, tvk_default_str_compare_func))
		{
			i++;
			continue;
		}

		// Noted before the item is freed, as the key and file name belong to it.
		if (NULL != metric->persistent_file_name)
		{
			tvk_add_to_persistent_inactive_list(
					&persistent_inactive_vec, metric->key_orig, metric->persistent_file_name);
		}

		tvk_vector_ptr_remove_noorder(&active_metrics, i);
		free_active_metric(metric);
	}
}

// SUCCEED with a non-empty value of name in the object, else the warning
static int tag_value(const struct tvk_json_parse *jp, const char *name, char *buf, size_t size, int may_be_empty)
{
	// A missing tag fails in any case, an empty value only when may_be_empty is 0.
	if (SUCCEED != tvk_json_value_by_name(jp, name, buf, size, NULL) || (0 == may_be_empty && '\0' == *buf))
	{
		tarvik_log(LOGLEVEL_WARNING, "cannot retrieve value of tag \"%s\"", name);
		return FAIL;
	}

	return SUCCEED;
}

// the delay a server may set: 0 (reported as an incorrect interval) or 1 s
// to 31 days; anything else would put the item's next check in the past for
// good and keep the loop from ever sleeping
static int parse_delay(const char *text, int *delay)
{
	char *end;
	long long v;

	// strtoll() sets errno on overflow but does not clear it, so an old error would be taken for
	// one of this call.
	errno = 0;
	v = strtoll(text, &end, 10);

	// "60" passes. "60s" leaves end at the "s", an empty text leaves end at its start, and 2678401
	// is one over the limit.
	if (0 != errno || end == text || '\0' != *end || 0 > v || TVK_ACTIVE_MAX_DELAY < v)
	{
		tarvik_log(LOGLEVEL_WARNING, "cannot retrieve value of tag \"%s\"", "delay");
		return FAIL;
	}

	*delay = (int)v;

	return SUCCEED;
}

static void parse_regexps(const struct tvk_json_parse *jp)
{
	struct tvk_json_parse jp_regexps, jp_row;
	const char *p = NULL;

	// The old expressions go first, so a list without "regexp" leaves none behind.
	tvk_regexp_clean_expressions(&regexps);

	if (SUCCEED != tvk_json_brackets_by_name(jp, "regexp", &jp_regexps))
		return;

	while (NULL != (p = tvk_json_next(&jp_regexps, p)))
	{
		char name[MAX_STRING_LEN], expression[MAX_STRING_LEN], type[MAX_STRING_LEN], delimiter[MAX_STRING_LEN],
				cs[MAX_STRING_LEN];

		if (SUCCEED != tvk_json_brackets_open(p, &jp_row))
		{
			tarvik_log(LOGLEVEL_ERROR, "cannot parse list of active checks: %s", tvk_json_strerror());
			return;
		}

		if (SUCCEED != tag_value(&jp_row, "name", name, sizeof(name), 1) ||
				SUCCEED != tag_value(&jp_row, "expression", expression, sizeof(expression), 0) ||
				SUCCEED != tag_value(&jp_row, "expression_type", type, sizeof(type), 0) ||
				SUCCEED != tag_value(&jp_row, "exp_delimiter", delimiter, sizeof(delimiter), 1) ||
				SUCCEED != tag_value(&jp_row, "case_sensitive", cs, sizeof(cs), 0))
		{
			// An incomplete row is skipped and the rest still load, unlike a row that cannot be
			// opened, which ends the parsing.
			continue;
		}

		add_regexp_ex(&regexps, name, expression, atoi(type), delimiter[0], atoi(cs));
	}
}

// Applies the server's answer to active_metrics. An answer that is malformed, refused or without a
// "data" array returns before anything is changed, so the current items go on being collected.
void parse_list_of_checks(const char *str, const char *host, unsigned short port)
{
	struct tvk_json_parse jp, jp_data, jp_row;
	char tmp[MAX_STRING_LEN], key[MAX_STRING_LEN], key_orig[MAX_STRING_LEN];
	const char *p = NULL;
	tvk_vector_str_t received;
	int ret;

	if (SUCCEED != tvk_json_open(str, &jp) ||
			SUCCEED != tvk_json_value_by_name(&jp, "response", tmp, sizeof(tmp), NULL))
	{
		tarvik_log(LOGLEVEL_ERROR, "cannot parse list of active checks: %s", tvk_json_strerror());
		return;
	}

	if (0 != strcmp(tmp, "success"))
	{
		if (SUCCEED == tvk_json_value_by_name(&jp, "info", tmp, sizeof(tmp), NULL))
			tarvik_log(LOGLEVEL_WARNING, "no active checks on server [%s:%hu]: %s", host, port, tmp);
		else
			tarvik_log(LOGLEVEL_WARNING, "no active checks on server");

		return;
	}

	if (SUCCEED == (ret = tvk_json_brackets_by_name(&jp, "data", &jp_data)) && '[' != *jp_data.start)
	{
		// an object opens without an error text of its own: the one left
		// would tell of an earlier failure
		tvk_set_json_strerror("\"data\" is not an array");
		ret = FAIL;
	}

	if (SUCCEED != ret)
	{
		tarvik_log(LOGLEVEL_ERROR, "cannot parse list of active checks: %s", tvk_json_strerror());
		return;
	}

	tvk_vector_str_create(&received);

	while (NULL != (p = tvk_json_next(&jp_data, p)))
	{
		tvk_uint64_t lastlogsize;
		int delay, mtime;

		// Ends without remove_missing(): received holds only the rows so far, and the items of the
		// rows after them would be dropped as missing.
		if (SUCCEED != tvk_json_brackets_open(p, &jp_row))
		{
			tarvik_log(LOGLEVEL_ERROR, "cannot parse list of active checks: %s", tvk_json_strerror());
			tvk_vector_str_clear_ext(&received, tvk_str_free);
			tvk_vector_str_destroy(&received);
			return;
		}

		if (SUCCEED != tag_value(&jp_row, "key", key, sizeof(key), 0))
			continue;

		if (SUCCEED != tvk_json_value_by_name(&jp_row, "key_orig", key_orig, sizeof(key_orig), NULL) ||
				'\0' == *key_orig)
		{
			// Without a key_orig the key itself identifies the item. It is copied before alias
			// resolution, so values go back under the name the server sent.
			tvk_strlcpy(key_orig, key, sizeof(key_orig));
		}

		if (SUCCEED != tag_value(&jp_row, "delay", tmp, sizeof(tmp), 0) || SUCCEED != parse_delay(tmp, &delay))
			continue;

		if (SUCCEED != tvk_json_value_by_name(&jp_row, "lastlogsize", tmp, sizeof(tmp), NULL) ||
				SUCCEED != is_uint64(tmp, &lastlogsize))
		{
			tarvik_log(LOGLEVEL_WARNING, "cannot retrieve value of tag \"%s\"", "lastlogsize");
			continue;
		}

		// Unlike lastlogsize, a missing mtime does not cost the item its place; it counts as 0.
		if (SUCCEED != tvk_json_value_by_name(&jp_row, "mtime", tmp, sizeof(tmp), NULL) || '\0' == *tmp)
		{
			tarvik_log(LOGLEVEL_WARNING, "cannot retrieve value of tag \"%s\"", "mtime");
			mtime = 0;
		}
		else
			mtime = atoi(tmp);

		// The number of rows accepted so far serves as the position hint: after three accepted
		// rows the next item is tried at index 3 first.
		add_check(tvk_alias_get(key), key_orig, delay, lastlogsize, mtime, received.values_num);
		// Rows skipped above are not recorded, so an item already held under such a key_orig is
		// treated as missing.
		tvk_vector_str_append(&received, tvk_strdup(NULL, key_orig));
	}

	tvk_vector_str_sort(&received, tvk_default_str_compare_func);
	// After an empty "data" array this removes the items except those stays_as_skip() holds on to.
	remove_missing(&received);
	tvk_vector_str_clear_ext(&received, tvk_str_free);
	tvk_vector_str_destroy(&received);

	parse_regexps(&jp);
}

// Evaluates the configured item and adds its value to the request under name. If that fails, the
// field is left out with a warning and the request is still sent.
static void process_config_item(struct tvk_json *json, const char *config, size_t length, const char *name)
{
	AGENT_RESULT result;
	const char *config_name, *config_type;
	char **value;

	// Compares the pointers and not the texts: both settings may name the same key, and only the
	// address tells which one was passed.
	if (CONFIG_HOST_METADATA_ITEM == config)
	{
		config_name = "HostMetadataItem";
		config_type = "metadata";
	}
	else
	{
		config_name = "HostInterfaceItem";
		config_type = "interface";
	}

	init_result(&result);

	// PROCESS_FLAG_LOCAL makes process() skip the access rules and search commands_local first, as
	// the key comes from the agent's own configuration.
	if (SUCCEED == process(config, PROCESS_FLAG_LOCAL | PROCESS_FLAG_WITH_ALIAS, &result) &&
			NULL != (value = GET_STR_RESULT(&result)) && NULL != *value)
	{
		if (SUCCEED != tvk_is_utf8(*value))
		{
			tarvik_log(LOGLEVEL_WARNING,
					"cannot get host %s using \"%s\" item specified by \"%s\" configuration parameter:"
					" returned value is not an UTF-8 string",
					config_type, config, config_name);
		}
		else
		{
			// The limit counts characters but the cut needs bytes. With a limit of 3 and four
			// characters of 2 bytes each, bytes is 6 and the cut falls between two characters.
			size_t bytes = tvk_strlen_utf8_nchars(*value, length);

			if (length < tvk_strlen_utf8(*value))
			{
				tarvik_log(LOGLEVEL_WARNING,
						"the returned value of \"%s\" item specified by \"%s\" configuration parameter"
						" is too long, using first %d characters",
						config, config_name, (int)length);
				(*value)[bytes] = '\0';
			}

			tvk_json_addstring(json, name, *value, TVK_JSON_TYPE_STRING);
		}
	}
	else
	{
		tarvik_log(LOGLEVEL_WARNING,
				"cannot get host %s using \"%s\" item specified by \"%s\" configuration parameter", config_type,
				config, config_name);
	}

	free_result(&result);
}

// Asks the server for the list and has it applied. The return value tells whether an answer
// arrived; SUCCEED is also returned when parse_list_of_checks() then rejects its content.
static int refresh_active_checks(const char *host, unsigned short port)
{
	struct tvk_json json;
	const char *tls_arg1, *tls_arg2;
	tvk_socket_t s;
	int ret = FAIL;

	tvk_json_init(&json, 4096);
	tvk_json_addstring(&json, "request", "active checks", TVK_JSON_TYPE_STRING);
	tvk_json_addstring(&json, "host", CONFIG_HOSTNAME, TVK_JSON_TYPE_STRING);

	// A fixed text takes precedence, and the item is evaluated only without one. The interface
	// below follows the same rule.
	if (NULL != CONFIG_HOST_METADATA)
		tvk_json_addstring(&json, "host_metadata", CONFIG_HOST_METADATA, TVK_JSON_TYPE_STRING);
	else if (NULL != CONFIG_HOST_METADATA_ITEM)
		process_config_item(&json, CONFIG_HOST_METADATA_ITEM, TVK_HOST_METADATA_LEN, "host_metadata");

	if (NULL != CONFIG_HOST_INTERFACE)
		tvk_json_addstring(&json, "interface", CONFIG_HOST_INTERFACE, TVK_JSON_TYPE_STRING);
	else if (NULL != CONFIG_HOST_INTERFACE_ITEM)
		process_config_item(&json, CONFIG_HOST_INTERFACE_ITEM, TVK_HOST_INTERFACE_LEN, "interface");

	if (NULL != CONFIG_LISTEN_IP)
	{
		// Only the first address of a comma-separated list is sent: "a,b" gives "a".
		const char *comma = strchr(CONFIG_LISTEN_IP, ',');
		char *ip = NULL != comma ? tvk_dsprintf(NULL, "%.*s", (int)(comma - CONFIG_LISTEN_IP), CONFIG_LISTEN_IP)
								 : tvk_strdup(NULL, CONFIG_LISTEN_IP);

		tvk_json_addstring(&json, "ip", ip, TVK_JSON_TYPE_STRING);
		tvk_free(ip);
	}

	if (TVK_ACTIVE_DEFAULT_LISTEN_PORT != CONFIG_LISTEN_PORT)
		tvk_json_addint64(&json, "port", CONFIG_LISTEN_PORT);

	// No connection is tried in this case, so the error text is set by hand for the warning
	// further down.
	if (SUCCEED != tvk_active_tls_args(&tls_arg1, &tls_arg2))
		tvk_set_socket_strerror("invalid TLS connection mode");
	else if (SUCCEED ==
			tvk_tcp_connect(&s, CONFIG_SOURCE_IP, host, port, CONFIG_TIMEOUT, configured_tls_connect_mode,
					tls_arg1, tls_arg2))
	{
		tarvik_log(LOGLEVEL_DEBUG, "sending [%s]", json.buffer);

		if (SUCCEED == tvk_tcp_send_ext(&s, json.buffer, strlen(json.buffer), 0, TVK_FRAME_FLAG_PROTOCOL, 0))
		{
			tarvik_log(LOGLEVEL_DEBUG, "before read");

			if (-1 != tvk_tcp_recv_ext(&s, 0, 0))
			{
				ret = SUCCEED;
				tarvik_log(LOGLEVEL_DEBUG, "got [%s]", s.buffer);
			}
		}

		if (SUCCEED == ret)
		{
			if (SUCCEED != last_refresh_ret)
			{
				tarvik_log(LOGLEVEL_WARNING, "active check configuration update from [%s:%hu] is working again",
						host, port);
			}

			// Must run before tvk_tcp_close(), since the answer is read straight from the socket's
			// buffer.
			parse_list_of_checks(s.buffer, host, port);
		}

		tvk_tcp_close(&s);
	}

	if (SUCCEED != ret && SUCCEED == last_refresh_ret)
	{
		tarvik_log(LOGLEVEL_WARNING, "active check configuration update from [%s:%hu] started to fail (%s)", host,
				port, tvk_socket_strerror());
	}

	// Updated last, because both messages above depend on the outcome of the refresh before this
	// one.
	last_refresh_ret = ret;
	tvk_json_free(&json);

	return ret;
}

// Log and eventlog keys are not evaluated through process(), so the access
// rules are applied here: otherwise DenyKey=log[*] would not keep a server
// from having any readable file read.
static int log_key_allowed(const char *key)
{
	AGENT_REQUEST request;
	int ret;

	init_request(&request);

	// A key that cannot be parsed is refused in the same way as one the rules deny.
	if (SUCCEED != parse_item_key(key, &request) || SUCCEED != check_request_access_rules(&request))
	{
		tarvik_log(LOGLEVEL_DEBUG, "Key access denied: \"%s\"", key);
		ret = FAIL;
	}
	else
		ret = SUCCEED;

	free_request(&request);

	return ret;
}

// Queues the item's log position for its persistent file and does nothing for an item without one.
// If no processed file is found in the list, the position comes from the item's own lastlogsize
// and mtime.
static void record_position(TVK_ACTIVE_METRIC *metric)
{
	const struct st_logfile *logfile = NULL;

	if (NULL == metric->persistent_file_name)
		return;

	if (0 < metric->logfiles_num)
	{
		int i = find_last_processed_file_in_logfiles_list(metric->logfiles, metric->logfiles_num);

		if (0 <= i)
			logfile = &metric->logfiles[i];
	}

	tvk_fill_prep_vec_element(&pre_persistent_vec, metric->key_orig, metric->persistent_file_name, logfile,
			metric->lastlogsize, metric->mtime);
}

// evaluates one item: SUCCEED, or FAIL with *error (null: no message); log
// items move *lastlogsize_sent and *mtime_sent to the last value handed over
static int evaluate(const char *server, unsigned short port, TVK_ACTIVE_METRIC *metric,
		tvk_uint64_t *lastlogsize_sent, int *mtime_sent, char **error)
{
	AGENT_RESULT result;
	char **value;
	int ret;

	// parse_delay() lets 0 through so that it ends here, as an error the server gets to see.
	if (0 == metric->refresh)
	{
		*error = tvk_strdup(NULL, "Incorrect update interval.");
		return FAIL;
	}

	if (0 != (metric->flags & ACTIVE_FLAGS_LOGS))
	{
		if (SUCCEED != log_key_allowed(metric->key))
		{
			*error = tvk_strdup(NULL, "Unsupported item key.");
			return FAIL;
		}

		if (0 != (metric->flags & (ACTIVE_FLAG_LOG | ACTIVE_FLAG_LOGRT)))
		{
			// process_value goes along as the callback for values found, so log items queue their
			// values from inside this call. It also gets the shared regular expressions and
			// position records.
			return process_log_check(server, port, &regexps, metric, process_value, lastlogsize_sent, mtime_sent,
					error, &pre_persistent_vec);
		}

		// eventlog items exist only on Windows
		return FAIL;
	}

	init_result(&result);

	// No flags: add_check() was given the key with its alias already resolved, and the access
	// rules apply in full.
	if (SUCCEED == (ret = process(metric->key, 0, &result)))
	{
		// An item that succeeds without a value still counts as SUCCEED; nothing is queued for it.
		if (NULL != (value = GET_TEXT_RESULT(&result)) && NULL != *value)
		{
			tarvik_log(LOGLEVEL_DEBUG, "for key [%s] received value [%s]", metric->key, *value);
			process_value(server, port, CONFIG_HOSTNAME, metric->key_orig, *value, ACTIVE_STATE_NORMAL, NULL, NULL,
					NULL, NULL, NULL, NULL, metric->flags);
		}
	}
	else if (NULL != (value = GET_MSG_RESULT(&result)) && NULL != *value)
		*error = tvk_strdup(NULL, *value);

	free_result(&result);

	return ret;
}

// Evaluates the items that are due and ready. Time is read once at the start, so an item that
// falls due during the pass waits for the next one.
void process_active_checks(const char *server, unsigned short port)
{
	int now = (int)time(NULL);

	for (int i = 0; i < active_metrics.values_num; i++)
	{
		TVK_ACTIVE_METRIC *metric = (TVK_ACTIVE_METRIC *)active_metrics.values[i];
		// Two positions are kept apart: last_* is where the item stood before this check, *_sent
		// is where the last value handed over ended. The test after evaluate() compares both with
		// the item's new position.
		tvk_uint64_t last_lastlogsize = metric->lastlogsize, lastlogsize_sent = metric->lastlogsize;
		int last_mtime = metric->mtime, mtime_sent = metric->mtime;
		unsigned char old_state = metric->state;
		char *error = NULL;

		if (metric->nextcheck > now || SUCCEED != metric_ready_to_process(metric))
			continue;

		if (SUCCEED == evaluate(server, port, metric, &lastlogsize_sent, &mtime_sent, &error))
		{
			// A success with errors still counted changes neither the state nor ACTIVE_FLAG_NEW.
			if (0 == metric->error_count)
			{
				if (ACTIVE_STATE_NOTSUPPORTED == metric->state)
				{
					metric->state = ACTIVE_STATE_NORMAL;
					metric->refresh_unsupported = 0;
				}

				// Decides whether the position is sent without a value. A check that starts at
				// 100, hands over its last value at 150 and reads on to 300 must report 300, or
				// the server would keep 150. If nothing moved, a report is due only when the item
				// is new or has just become supported again.
				if (0 != (metric->flags & ACTIVE_FLAGS_LOGS) &&
						(metric->lastlogsize != lastlogsize_sent || metric->mtime != mtime_sent ||
								(last_lastlogsize == lastlogsize_sent && last_mtime == mtime_sent &&
										(old_state != metric->state || 0 != (metric->flags & ACTIVE_FLAG_NEW)))))
				{
					record_position(metric);
					process_value(server, port, CONFIG_HOSTNAME, metric->key_orig, NULL, metric->state,
							&metric->lastlogsize, &metric->mtime, NULL, NULL, NULL, NULL, metric->flags);
				}

				metric->flags &= ~ACTIVE_FLAG_NEW;
			}
		}
		else
		{
			const char *text = NULL != error ? error : "Unknown error.";

			metric->state = ACTIVE_STATE_NOTSUPPORTED;
			// Makes the item wait for the next list before it is tried again.
			metric->refresh_unsupported = 0;
			metric->error_count = 0;
			metric->start_time = 0.0;
			metric->processed_bytes = 0;

			tarvik_log(LOGLEVEL_WARNING, "active check \"%s\" is not supported: %s", metric->key, text);

			// Recorded before send_buffer() is called below with the same vector of positions.
			if (0 != (metric->flags & (ACTIVE_FLAG_LOG | ACTIVE_FLAG_LOGRT)))
				record_position(metric);

			process_value(server, port, CONFIG_HOSTNAME, metric->key_orig, text, ACTIVE_STATE_NOTSUPPORTED,
					&metric->lastlogsize, &metric->mtime, NULL, NULL, NULL, NULL, metric->flags);
			// Not earlier, because text may point to the same memory.
			tvk_free(error);
		}

		send_buffer(server, port, &pre_persistent_vec);
		// Counted from the end of the check: started at 100, finished at 105 and with an interval
		// of 30, the item is next due at 135.
		metric->nextcheck = (int)time(NULL) + metric->refresh;
	}
}

// Finds the earliest check time among the items that are ready; without one it gives 60 seconds
// from now. The first ready item replaces that default even if it is later: at 1000 with a single
// item due at 1500 the answer is 1500.
static int next_check(int now)
{
	int min = now + 60, found = 0;

	for (int i = 0; i < active_metrics.values_num; i++)
	{
		const TVK_ACTIVE_METRIC *metric = (const TVK_ACTIVE_METRIC *)active_metrics.values[i];

		if (SUCCEED == metric_ready_to_process(metric) && (0 == found || metric->nextcheck < min))
		{
			min = metric->nextcheck;
			found = 1;
		}
	}

	return min;
}

// Moves all times by the size of a clock step, negative for a step back, so that the remaining
// waits stay as long as they were.
void adjust_schedule(int delta)
{
	for (int i = 0; i < active_metrics.values_num; i++)
		((TVK_ACTIVE_METRIC *)active_metrics.values[i])->nextcheck += delta;

	buffer.lastsent += delta;

	// else a failure just before the step would hold back every upload
	// until the clock is back where it was
	if (0 != buffer.lastfail)
		buffer.lastfail += delta;
}

// Sets up the process and runs its loop until sig_exiting is set. The host is copied because args
// is freed before the loop starts.
unsigned int active_checks_thread(void *args)
{
	TVK_THREAD_ACTIVECHK_ARGS *activechk_args;
	char *host;
	unsigned short port;
	int nextsend = 0, nextrefresh = 0, nextcheck = 0, lastcheck = 0;

	if (NULL == args || NULL == ((tvk_thread_args_t *)args)->args)
	{
		THIS_SHOULD_NEVER_HAPPEN;
		exit(EXIT_FAILURE);
	}

	tvk_worker_started(args);

	activechk_args = (TVK_THREAD_ACTIVECHK_ARGS *)((tvk_thread_args_t *)args)->args;
	host = tvk_strdup(NULL, activechk_args->host);
	port = activechk_args->port;
	tvk_free(args);

	session_token = tvk_create_token(0);
	tvk_tls_init_child();

	// The buffer and vectors come before the loop, whose first pass already sends, refreshes and
	// checks.
	tvk_init_active_buffer();
	tvk_vector_ptr_create(&active_metrics);
	tvk_vector_ptr_create(&regexps);
	tvk_vector_pre_persistent_create(&pre_persistent_vec);
	tvk_vector_persistent_inactive_create(&persistent_inactive_vec);

	while (0 == sig_exiting)
	{
		double time_now = tvk_time();
		int now;

		tvk_update_env(time_now);
		now = (int)time_now;

		if (now >= nextsend)
		{
			send_buffer(host, port, &pre_persistent_vec);
			// At most one such call a second; process_active_checks() makes its own besides.
			nextsend = (int)time(NULL) + 1;
		}

		if (now >= nextrefresh)
		{
			tvk_setproctitle("active checks #%d [getting list of active checks]", process_num);

			if (SUCCEED != refresh_active_checks(host, port))
				nextrefresh = (int)time(NULL) + 60;
			else
				nextrefresh = (int)time(NULL) + CONFIG_REFRESH_ACTIVE_CHECKS;

			// Runs after a failed refresh as well.
			tvk_remove_inactive_persistent_files(&persistent_inactive_vec);
		}

		// Collecting stops while persistent values fill half of the buffer: with a size of 100 it
		// pauses at 50. The loop then idles in the other branch and send_buffer() gets its chance
		// to make room.
		if (now >= nextcheck && buffer.pcount < CONFIG_BUFFER_SIZE / 2)
		{
			tvk_setproctitle("active checks #%d [processing active checks]", process_num);
			process_active_checks(host, port);

			// If this pass filled the buffer to that mark, some items may still need attention, so
			// nextcheck stays in the past and checking resumes as soon as there is room.
			if (buffer.pcount < CONFIG_BUFFER_SIZE / 2)
			{
				nextcheck = next_check((int)time(NULL));
				lastcheck = now;
			}
		}
		else
		{
			// The clock was set back. With lastcheck 1000 and now 400, delta is -600 and an item
			// due at 1030 moves to 430, still 30 seconds after the old time; unadjusted it would
			// wait over ten minutes.
			if (now < lastcheck)
			{
				int delta = now - lastcheck;

				tarvik_log(
						LOGLEVEL_WARNING, "the system time has been pushed back, adjusting active check schedule");
				adjust_schedule(delta);
				// The loop's own times need the same shift, or refreshes and uploads would stall
				// until the clock caught up.
				nextcheck += delta;
				nextrefresh += delta;
				nextsend += delta;
			}

			tvk_setproctitle("active checks #%d [idle 1 sec]", process_num);
			sleep(1);
			// the time before the sleep: a clock set back during the sleep
			// must still show as a step back on the next pass
			lastcheck = now;
		}
	}

	tvk_free(session_token);
	tvk_setproctitle("%s #%d [terminated]", get_process_type_string(process_type), process_num);

	// The function does not return once the loop has ended; the process stays asleep here.
	for (;;)
		sleep(60);
}
