// The item key registry and the dispatcher, with the -t and -p output.
#include "common.h"
#include "sysinfo.h"
#include "alias.h"
#include "cfg_keyaccess.h"
#include "log.h"

TVK_METRIC *commands = NULL;
TVK_METRIC *commands_local = NULL;

static size_t metrics_count(const TVK_METRIC *metrics)
{
	size_t n = 0;

	while (NULL != metrics[n].key)
		n++;

	return n;
}

static TVK_METRIC *metrics_create(void)
{
	TVK_METRIC *metrics = (TVK_METRIC *)tvk_malloc(NULL, sizeof(TVK_METRIC));

	memset(metrics, 0, sizeof(TVK_METRIC));

	return metrics;
}

static void metrics_free(TVK_METRIC **metrics)
{
	if (NULL == *metrics)
		return;

	for (TVK_METRIC *m = *metrics; NULL != m->key; m++)
	{
		free((void *)m->key);
		free((void *)m->test_param);
	}

	tvk_free(*metrics);
}

int add_to_metrics(TVK_METRIC **metrics, const TVK_METRIC *metric, char *error, size_t max_error_len)
{
	size_t n = metrics_count(*metrics);

	for (size_t i = 0; i < n; i++)
	{
		if (0 == strcmp((*metrics)[i].key, metric->key))
		{
			tvk_snprintf(error, max_error_len, "key \"%s\" already exists", metric->key);
			return FAIL;
		}
	}

	*metrics = (TVK_METRIC *)tvk_realloc(*metrics, (n + 2) * sizeof(TVK_METRIC));

	TVK_METRIC *row = &(*metrics)[n];

	row->key = tvk_strdup(NULL, metric->key);
	row->flags = metric->flags;
	row->function = metric->function;
	row->test_param = NULL != metric->test_param ? tvk_strdup(NULL, metric->test_param) : NULL;
	memset(&(*metrics)[n + 1], 0, sizeof(TVK_METRIC));

	return SUCCEED;
}

int add_metric(const TVK_METRIC *metric, char *error, size_t max_error_len)
{
	return add_to_metrics(&commands, metric, error, max_error_len);
}

int add_metric_local(const TVK_METRIC *metric, char *error, size_t max_error_len)
{
	return add_to_metrics(&commands_local, metric, error, max_error_len);
}

static void add_table(TVK_METRIC **metrics, const TVK_METRIC *table)
{
	char error[MAX_STRING_LEN];

	for (const TVK_METRIC *m = table; NULL != m->key; m++)
	{
		if (SUCCEED != add_to_metrics(metrics, m, error, sizeof(error)))
		{
			tarvik_log(LOGLEVEL_CRITICAL, "cannot add item key: %s", error);
			exit(EXIT_FAILURE);
		}
	}
}

void init_metrics(void)
{
	static const TVK_METRIC end_row = {NULL, 0, NULL, NULL};
	const TVK_METRIC hostname_table[] = {parameter_hostname, end_row};

	init_key_access_rules();

	commands = metrics_create();
	commands_local = metrics_create();

	add_table(&commands, parameters_agent);
	add_table(&commands, parameters_common);
	add_table(&commands_local, parameters_common_local);
	add_table(&commands, parameters_common_http);
	add_table(&commands, parameters_specific);
	add_table(&commands, parameters_simple);
	add_table(&commands, hostname_table);
}

void free_metrics(void)
{
	metrics_free(&commands);
	metrics_free(&commands_local);
	free_key_access_rules();
}

static const TVK_METRIC *find_metric(const TVK_METRIC *metrics, const char *key)
{
	if (NULL == metrics)
		return NULL;

	for (const TVK_METRIC *m = metrics; NULL != m->key; m++)
	{
		if (0 == strcmp(m->key, key))
			return m;
	}

	return NULL;
}

// replaces the request's parameters by the one command a user parameter runs
static int set_user_parameter_command(const TVK_METRIC *metric, AGENT_REQUEST *request, AGENT_RESULT *result)
{
	char *command = NULL;

	if (0 != (metric->flags & METRIC_FLAG_PARAMS))
	{
		char error[MAX_STRING_LEN];

		if (SUCCEED != replace_param(metric->test_param, request, &command, error, sizeof(error)))
		{
			SET_MSG_RESULT(result, tvk_strdup(NULL, error));
			return FAIL;
		}
	}
	else
		command = tvk_strdup(NULL, TVK_NULL2EMPTY_STR(metric->test_param));

	free_request_params(request);
	add_request_param(request, command, REQUEST_PARAMETER_TYPE_STRING);

	return SUCCEED;
}

int process(const char *in_command, unsigned flags, AGENT_RESULT *result)
{
	const char *command = in_command;
	const TVK_METRIC *metric = NULL;
	AGENT_REQUEST request;
	int ret = NOTSUPPORTED;

	init_request(&request);

	if (0 != (flags & PROCESS_FLAG_WITH_ALIAS))
		command = tvk_alias_get(in_command);

	if (SUCCEED != parse_item_key(command, &request))
	{
		SET_MSG_RESULT(result, tvk_strdup(NULL, "Invalid item key format."));
		goto out;
	}

	if (0 == (flags & PROCESS_FLAG_LOCAL) && TVK_KEY_ACCESS_DENY == check_request_access_rules(&request))
	{
		tarvik_log_printable(LOGLEVEL_DEBUG, "Key access denied: \"%s\"", in_command);
		SET_MSG_RESULT(result, tvk_strdup(NULL, "Unsupported item key."));
		goto out;
	}

	if (0 != (flags & PROCESS_FLAG_LOCAL))
		metric = find_metric(commands_local, request.key);

	if (NULL == metric)
		metric = find_metric(commands, request.key);

	if (NULL == metric || (0 != (flags & PROCESS_FLAG_MODULE_ONLY) && 0 == (metric->flags & METRIC_FLAG_MODULE)))
	{
		SET_MSG_RESULT(result, tvk_strdup(NULL, "Unsupported item key."));
		goto out;
	}

	if (0 == (metric->flags & METRIC_FLAG_PARAMS) && 0 != request.nparam)
	{
		SET_MSG_RESULT(result, tvk_strdup(NULL, "Item does not allow parameters."));
		goto out;
	}

	if (0 != (metric->flags & METRIC_FLAG_USERPARAM) &&
			SUCCEED != set_user_parameter_command(metric, &request, result))
	{
		goto out;
	}

	if (SYSINFO_SUCCEED == metric->function(&request, result))
		ret = SUCCEED;
	else if (0 != (metric->flags & METRIC_FLAG_MODULE) && 0 == (result->type & RESULT_TYPE_MESSAGE))
		SET_MSG_RESULT(result, tvk_strdup(NULL, "Unknown error."));
out:
	free_request(&request);

	return ret;
}

void test_parameter(const char *key)
{
	AGENT_RESULT result;

	printf("%-*s", TVK_TEST_KEY_WIDTH, key);

	init_result(&result);

	if (SUCCEED == process(key, PROCESS_FLAG_WITH_ALIAS, &result))
	{
		if (0 != (result.type & RESULT_TYPE_UINT64))
			printf(" [u|" TVK_FS_UI64 "]", result.ui64);

		if (0 != (result.type & RESULT_TYPE_DOUBLE))
		{
			char buffer[25];

			printf(" [d|%s]", tvk_print_double(buffer, sizeof(buffer), result.dbl));
		}

		if (0 != (result.type & RESULT_TYPE_STRING))
			printf(" [s|%s]", result.str);

		if (0 != (result.type & RESULT_TYPE_TEXT))
			printf(" [t|%s]", result.text);

		if (0 != (result.type & RESULT_TYPE_MESSAGE))
			printf(" [m|%s]", result.msg);
	}
	else
	{
		if (0 != (result.type & RESULT_TYPE_MESSAGE) && NULL != result.msg)
			printf(" [m|TVK_NOTSUPPORTED] [%s]", result.msg);
		else
			printf(" [m|TVK_NOTSUPPORTED]");
	}

	printf("\n");

	free_result(&result);
	fflush(stdout);
}

void test_parameters(void)
{
	for (const TVK_METRIC *m = commands; NULL != m && NULL != m->key; m++)
	{
		char *key;

		if (0 == strcmp(m->key, "__UserPerfCounter"))
			continue;

		if (0 == (m->flags & METRIC_FLAG_USERPARAM) && NULL != m->test_param)
			key = tvk_dsprintf(NULL, "%s[%s]", m->key, m->test_param);
		else
			key = tvk_strdup(NULL, m->key);

		if (TVK_KEY_ACCESS_ALLOW == check_key_access_rules(key))
			test_parameter(key);

		tvk_free(key);
	}

	test_aliases();
}
