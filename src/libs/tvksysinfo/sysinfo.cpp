// The item key registry and the dispatcher, with the -t and -p output.
#include "common.h"
#include "sysinfo.h"
#include "alias.h"
#include "cfg_keyaccess.h"
#include "log.h"
#include "sighandler.h"
#include "threads.h"
#include "tvktime.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

// Keeps the tables of item keys, evaluates keys against them and can run a handler's work in a
// child process under a time limit. A table is a heap array ended by a row with a null key;
// init_metrics() fills both tables and free_metrics() releases them. process() parses a key,
// applies the access rules, finds the row and calls its function. A function that may hang can
// pass its work to tvk_execute_threaded_metric(), whose child sends a return code, a type
// character and text through a pipe for the parent to decode. The tables and the list of unreaped
// children are per-process state without locks.
TVK_METRIC *commands = NULL;
// Searched first when process() gets PROCESS_FLAG_LOCAL; a key not found here is then looked up in
// commands.
TVK_METRIC *commands_local = NULL;

static size_t metrics_count(const TVK_METRIC *metrics)
{
	size_t n = 0;

	while (NULL != metrics[n].key)
		n++;

	return n;
}

// An empty table is one zeroed row: its null key is the terminator, so walks stop at once and
// add_to_metrics() can count it.
static TVK_METRIC *metrics_create(void)
{
	TVK_METRIC *metrics = (TVK_METRIC *)tvk_malloc(NULL, sizeof(TVK_METRIC));

	memset(metrics, 0, sizeof(TVK_METRIC));

	return metrics;
}

// Frees the strings add_to_metrics() duplicated, then the array. A null table is left alone, so
// tables that were not created are accepted.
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

// Appends a row with its own copies of the strings, so the caller may free or reuse its own
// afterwards. A duplicate key fails and leaves the table as it was. The array may move, which
// makes earlier pointers to its rows stale.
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

	// Taken after the reallocation, since the array may have moved. With 3 rows there are now 5
	// slots: the new row goes to index 3 and the terminator to index 4.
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

// Copies a terminated table row by row. A key that is already registered ends the process, so keys
// must be unique across the tables loaded into one registry.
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
	// parameter_hostname is a single row; the terminator turns it into a table add_table() can
	// walk.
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

// Compares whole keys, case included. A null table counts as empty, so a lookup before
// init_metrics() finds nothing.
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

	// For a user parameter, test_param holds the command. With METRIC_FLAG_PARAMS it is a
	// template: "echo $1" and the parameter "a" give "echo a". Without the flag it is taken as it
	// stands, a null one as an empty string.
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

	// The old parameters may go only now, after replace_param() has read them. The request then
	// owns command, which is why it is not freed here.
	free_request_params(request);
	add_request_param(request, command, REQUEST_PARAMETER_TYPE_STRING);

	return SUCCEED;
}

// Evaluates one key and returns SUCCEED or NOTSUPPORTED. The caller initialises result beforehand
// and frees it afterwards, also on failure, when it may hold a message.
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

	// Local calls skip the access rules. A denied key gets the same message as an unknown one; the
	// debug log tells them apart.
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

	// Must come before the user parameter step, which puts the command into the request as a
	// parameter; tested later, a user parameter without "[*]" would be refused for its own
	// command.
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

	// The default message is for module items alone; other functions that fail without a message
	// leave result without one.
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
		// The type is a set of bits, so one result can print several values on the same line.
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

		// The test_param of a user parameter is its command and not a sample parameter, so such an
		// item is run by its bare key. Other rows become "key[test_param]".
		if (0 == (m->flags & METRIC_FLAG_USERPARAM) && NULL != m->test_param)
			key = tvk_dsprintf(NULL, "%s[%s]", m->key, m->test_param);
		else
			key = tvk_strdup(NULL, m->key);

		// The rules are checked on the full key with its parameters, and a denied key prints no
		// line at all.
		if (TVK_KEY_ACCESS_ALLOW == check_key_access_rules(key))
			test_parameter(key);

		tvk_free(key);
	}

	test_aliases();
}

// The timed item runner.

// size of the pipe reads and the first size of the buffers on both sides
#define METRIC_BUFFER_INIT 2048

// return code (native int) and type character before the data
#define METRIC_HEAD_SIZE (sizeof(int) + 1)

// how long a killed child may take to die before a later call reaps it
#define METRIC_REAP_WAIT_MS 1000
#define METRIC_REAP_STEP_MS 10

// Children killed at a time-out that were not dead yet (one in
// uninterruptible sleep on a hung file system), reaped by later calls.
#define METRIC_UNREAPED_MAX 64
// The first metric_unreaped_num entries are in use, in no particular order.
static pid_t metric_unreaped[METRIC_UNREAPED_MAX];
static int metric_unreaped_num = 0;

// Appends len bytes to a buffer that starts at METRIC_BUFFER_INIT bytes and
// grows by half until they fit, keeping it terminated.
static void metric_buffer_append(char **buf, size_t *alloc, size_t *offset, const char *data, size_t len)
{
	if (NULL == *buf)
	{
		*alloc = METRIC_BUFFER_INIT;
		*buf = (char *)tvk_malloc(NULL, *alloc);
	}

	// The extra byte is for the terminator. To hold 4000 bytes the buffer grows from 2048 to 3072
	// and then to 4608.
	if (*alloc < *offset + len + 1)
	{
		while (*alloc < *offset + len + 1)
			*alloc = *alloc * 3 / 2;

		*buf = (char *)tvk_realloc(*buf, *alloc);
	}

	memcpy(*buf + *offset, data, len);
	*offset += len;
	(*buf)[*offset] = '\0';
}

static void metric_reap_unreaped(void)
{
	for (int i = 0; i < metric_unreaped_num;)
	{
		pid_t rc = waitpid(metric_unreaped[i], NULL, WNOHANG);

		// 0 means the child is still dying, so it is kept for a later call.
		if (0 == rc || (-1 == rc && EINTR == errno))
		{
			i++;
			continue;
		}

		// The last entry fills the gap and i stays put, so the moved entry is looked at next. An
		// error such as ECHILD drops the entry too, as there is nothing left to wait for.
		metric_unreaped[i] = metric_unreaped[--metric_unreaped_num];
	}
}

// The child's side: runs the work function and writes its outcome.
[[noreturn]] static void metric_child(
		tvk_metric_func_t metric_func, AGENT_REQUEST *request, AGENT_RESULT *result, int fd)
{
	char *buf = NULL, type, **text = NULL;
	size_t alloc = 0, offset = 0;
	int ret, exit_code = EXIT_SUCCESS;

	ret = metric_func(request, result);

	// The order is a priority. A failure sends its message even if a value was set; on success
	// text goes before string, integer and float, and a message is sent only when there is no
	// value.
	if (SYSINFO_SUCCEED != ret)
		type = 'm';
	else if (0 != (result->type & RESULT_TYPE_TEXT))
		type = 't';
	else if (0 != (result->type & RESULT_TYPE_STRING))
		type = 's';
	else if (0 != (result->type & RESULT_TYPE_UINT64))
		type = 'u';
	else if (0 != (result->type & RESULT_TYPE_DOUBLE))
		type = 'd';
	else if (0 != (result->type & RESULT_TYPE_MESSAGE))
		type = 'm';
	else
		type = '-';

	if ('m' == type)
		text = GET_MSG_RESULT(result);
	else if ('-' != type)
		text = GET_TEXT_RESULT(result);

	if (NULL == text || NULL == *text)
		type = '-';

	// The head is raw memory, which works because both ends are the same program after a fork. An
	// integer result 42 with a 4-byte int makes 8 bytes: the code, 'u' and "42" with its
	// terminator.
	metric_buffer_append(&buf, &alloc, &offset, (const char *)&ret, sizeof(ret));
	metric_buffer_append(&buf, &alloc, &offset, &type, 1);

	if ('-' != type)
		metric_buffer_append(&buf, &alloc, &offset, *text, strlen(*text) + 1);

	// A pipe may take less than asked for, so the loop goes on from the first unwritten byte.
	for (size_t written = 0; written < offset;)
	{
		ssize_t n = write(fd, buf + written, offset - written);

		if (-1 == n)
		{
			if (EINTR == errno)
				continue;

			exit_code = EXIT_FAILURE;
			break;
		}

		written += (size_t)n;
	}

	tvk_free(buf);
	free_result(result);
	close(fd);

	// a copy of a listener or of active checks: their exit hooks and stdio
	// buffers are not the child's own
	_exit(exit_code);
}

// Reads the child's message until its end or the alarm.  SUCCEED, or FAIL
// with the message to report in error.
static int metric_read(int fd, char **buf, size_t *alloc, size_t *offset, char **error)
{
	char chunk[METRIC_BUFFER_INIT];

	for (;;)
	{
		struct pollfd pfd = {fd, POLLIN, 0};
		struct timespec left;
		int ms = -1;
		ssize_t n;

		// the alarm may fire between a check and a blocking call: every wait
		// is bounded by the time it has left as well
		if (SUCCEED == tvk_alarm_time_left(&left))
			ms = (int)(left.tv_sec * 1000 + (left.tv_nsec + 999999) / 1000000);

		// The rounding up makes ms 0 only when no time is left: 1 ns still gives 1 ms. If
		// tvk_alarm_time_left() fails, ms stays -1 and poll() waits without limit.
		if (SUCCEED == tvk_alarm_timed_out() || 0 == ms)
			break;

		if (-1 == poll(&pfd, 1, ms))
		{
			if (EINTR == errno)
				continue;

			*error = tvk_dsprintf(NULL, "Error while reading data: %s", tvk_strerror(errno));
			return FAIL;
		}

		if (0 == pfd.revents)
			continue;

		// 0 is the end of the data: the child has closed its end of the pipe, by itself or by
		// dying.
		if (0 == (n = read(fd, chunk, sizeof(chunk))))
			return SUCCEED;

		// Tested before n, so that a read interrupted by the alarm ends as a time-out and is not
		// retried as an ordinary EINTR.
		if (SUCCEED == tvk_alarm_timed_out())
			break;

		if (-1 == n)
		{
			// a run-time control signal is no reason to give up
			if (EINTR == errno)
				continue;

			*error = tvk_dsprintf(NULL, "Error while reading data: %s", tvk_strerror(errno));
			return FAIL;
		}

		metric_buffer_append(buf, alloc, offset, chunk, (size_t)n);
	}

	*error = tvk_strdup(NULL, "Timeout while waiting for data.");

	return FAIL;
}

// Reaps a child killed with SIGKILL without waiting long on one that cannot
// die yet; such a child is left to later calls.
static void metric_reap_killed(pid_t pid)
{
	for (int waited = 0;; waited += METRIC_REAP_STEP_MS)
	{
		pid_t rc = waitpid(pid, NULL, WNOHANG);

		// Either the child is reaped now or waitpid() failed for a reason other than a signal, so
		// there is nothing more to wait for.
		if (pid == rc || (-1 == rc && EINTR != errno))
			return;

		if (METRIC_REAP_WAIT_MS <= waited)
			break;

		struct timespec step = {0, METRIC_REAP_STEP_MS * 1000000L};

		nanosleep(&step, NULL);
	}

	if (METRIC_UNREAPED_MAX > metric_unreaped_num)
		metric_unreaped[metric_unreaped_num++] = pid;
}

// Stores the child's message in result: its return code, or SYSINFO_FAIL
// without a message when it is malformed or its value does not convert.
static int metric_decode(char *buf, size_t len, AGENT_RESULT *result)
{
	int ret, value_type;
	char type, *data;

	// Covers a child that ended without writing a whole head; buf may still be null then.
	if (METRIC_HEAD_SIZE > len)
		return SYSINFO_FAIL;

	memcpy(&ret, buf, sizeof(ret));
	type = buf[sizeof(ret)];
	// A string even if no data followed the head, since metric_buffer_append() puts a terminator
	// after the last byte received.
	data = buf + METRIC_HEAD_SIZE;

	if ('-' == type)
		return ret;

	// The text "TVK_NOTSUPPORTED" sent as a value is stored as a message too, while the child's
	// return code is passed on unchanged.
	if ('m' == type || 0 == strcmp(data, "TVK_NOTSUPPORTED"))
	{
		SET_MSG_RESULT(result, tvk_strdup(NULL, data));
		return ret;
	}

	switch (type)
	{
		case 's':
			value_type = ITEM_VALUE_TYPE_STR;
			break;
		case 't':
			value_type = ITEM_VALUE_TYPE_TEXT;
			break;
		case 'u':
			value_type = ITEM_VALUE_TYPE_UINT64;
			break;
		case 'd':
			value_type = ITEM_VALUE_TYPE_FLOAT;
			break;
		default:
			return SYSINFO_FAIL;
	}

	if (SUCCEED != set_result_type(result, value_type, data))
		return SYSINFO_FAIL;

	return ret;
}

// Runs metric_func in a forked child and waits for its data for up to CONFIG_TIMEOUT seconds. What
// the function changes in memory stays in the child; only the return code and one value or message
// come back.
int tvk_execute_threaded_metric(tvk_metric_func_t metric_func, AGENT_REQUEST *request, AGENT_RESULT *result)
{
	char *buf = NULL, *error = NULL;
	size_t alloc = 0, offset = 0;
	int ret = SYSINFO_FAIL, fds[2], status, read_ret;
	pid_t pid;

	tarvik_log(LOGLEVEL_DEBUG, "In %s() key:'%s'", __func__, request->key);

	metric_reap_unreaped();

	// With O_CLOEXEC a program started by the child does not inherit the pipe. A write end held
	// open by it would keep the parent from seeing the end of the data.
	if (-1 == pipe2(fds, O_CLOEXEC))
		return tvk_fail_msg(result, "Cannot create data pipe: %s", tvk_strerror(errno));

	if (-1 == (pid = tvk_fork()))
	{
		// Saved first, because close() may change errno.
		int err = errno;

		close(fds[0]);
		close(fds[1]);

		return tvk_fail_msg(result, "Cannot fork data process: %s", tvk_strerror(err));
	}

	if (0 == pid)
	{
		tarvik_log(LOGLEVEL_DEBUG, "executing in data process for key:'%s'", request->key);
		tvk_set_metric_thread_signal_handler();
		close(fds[0]);

		metric_child(metric_func, request, result, fds[1]);
	}

	// The parent's own copy of the write end must go, or read() would never report the end of the
	// data.
	close(fds[1]);
	tvk_alarm_on((unsigned int)CONFIG_TIMEOUT);

	if (SUCCEED != (read_ret = metric_read(fds[0], &buf, &alloc, &offset, &error)))
		kill(pid, SIGKILL);

	tvk_alarm_off();
	close(fds[0]);

	if (SUCCEED != read_ret)
	{
		metric_reap_killed(pid);
		// The result takes over error, so it is not freed at the end as buf is.
		SET_MSG_RESULT(result, error);
		goto out;
	}

	// The end of the data has been seen, so the child is at or near its exit and this wait runs
	// without the alarm.
	while (-1 == waitpid(pid, &status, 0))
	{
		if (EINTR != errno)
		{
			tarvik_log(LOGLEVEL_ERROR, "failed to wait on child processes: %s", tvk_strerror(errno));
			goto out;
		}
	}

	if (WIFSIGNALED(status))
	{
		tvk_set_msg_result(result, "Data gathering process terminated unexpectedly with error %d.", status);
		goto out;
	}

	// A non-zero exit code means metric_child() could not write its whole message, so the buffer
	// is not decoded.
	if (WIFEXITED(status) && 0 != WEXITSTATUS(status))
	{
		tvk_set_msg_result(result, "Data gathering process terminated with error %d.", status);
		goto out;
	}

	ret = metric_decode(buf, offset, result);
out:
	tvk_free(buf);

	tarvik_log(LOGLEVEL_DEBUG, "End of %s():%s '%s'", __func__, tvk_sysinfo_ret_string(ret),
			0 != (result->type & RESULT_TYPE_MESSAGE) ? TVK_NULL2EMPTY_STR(result->msg) : "");

	return ret;
}
