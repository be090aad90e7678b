// The sender's destinations and sending: one child process per destination
// and batch, the batches built from the input or the single value, and the
// destinations dropped once they failed.

#include "tarvik_sender.h"

#include "comms.h"
#include "log.h"
#include "sighandler.h"
#include "threads.h"
#include "tls.h"

#include <fcntl.h>
#include <sys/select.h>
#include <unistd.h>

tvk_send_destinations_t *destinations = NULL;
volatile int destinations_count = 0;

int sender_add_serveractive_host_cb(const char *host, unsigned short port)
{
	for (int i = 0; i < destinations_count; i++)
	{
		if (0 == strcmp(destinations[i].host, host) && destinations[i].port == port)
			return FAIL;
	}

	destinations = (tvk_send_destinations_t *)tvk_realloc(
			destinations, sizeof(tvk_send_destinations_t) * (size_t)(destinations_count + 1));
	destinations[destinations_count].host = tvk_strdup(NULL, host);
	destinations[destinations_count].port = port;
	destinations[destinations_count].thread = 0;
	destinations_count++;

	return SUCCEED;
}

// One destination, in its own child: connect, send, read the answer.
static unsigned int send_value(void *args)
{
	TVK_THREAD_SENDVAL_ARGS *sendval_args = (TVK_THREAD_SENDVAL_ARGS *)((tvk_thread_args_t *)args)->args;
	const char *tls_arg1, *tls_arg2;
	tvk_socket_t sock;
	int ret = FAIL;

	set_signal_handlers(sender_signal_handler);

	switch (configured_tls_connect_mode)
	{
		case TVK_CONN_UNENCRYPTED:
			tls_arg1 = NULL;
			tls_arg2 = NULL;
			break;
		case TVK_CONN_PSK:
			tls_arg1 = CONFIG_TLS_PSK_IDENTITY;
			tls_arg2 = NULL; // the key comes from the configured file
			break;
		case TVK_CONN_CERT:
			tls_arg1 = CONFIG_TLS_SERVER_CERT_ISSUER;
			tls_arg2 = CONFIG_TLS_SERVER_CERT_SUBJECT;
			break;
		default:
			THIS_SHOULD_NEVER_HAPPEN;
			fflush(stdout);
			_exit(FAIL);
	}

	if (SUCCEED ==
			tvk_tcp_connect(&sock, CONFIG_SOURCE_IP, sendval_args->server, sendval_args->port, 60,
					configured_tls_connect_mode, tls_arg1, tls_arg2))
	{
		if (1 == sendval_args->sync_timestamp)
		{
			tvk_timespec_t ts;

			tvk_timespec(&ts);

			tvk_json_adduint64(&sendval_args->json, "clock", (tvk_uint64_t)ts.sec);
			tvk_json_adduint64(&sendval_args->json, "ns", (tvk_uint64_t)ts.ns);
		}

		if (SUCCEED ==
						tvk_tcp_send_ext(&sock, sendval_args->json.buffer, sendval_args->json.buffer_size, 0,
								TVK_FRAME_FLAG_PROTOCOL, 0) &&
				-1 != tvk_tcp_recv_ext(&sock, 0, 0))
		{
			char info[TVK_SENDER_ANSWER_LEN];
			int info_found;

			tarvik_log(LOGLEVEL_DEBUG, "answer [%s]", sock.buffer);

			if (FAIL == (ret = sender_check_answer(sock.buffer, info, sizeof(info), &info_found)))
			{
				tarvik_log(LOGLEVEL_WARNING, "incorrect answer from \"%s:%hu\": [%s]", sendval_args->server,
						sendval_args->port, sock.buffer);
			}
			else if (0 != info_found)
			{
				printf("Response from \"%s:%hu\": \"%s\"\n", sendval_args->server, sendval_args->port, info);
				fflush(stdout);
			}
		}
		else
			tarvik_log(LOGLEVEL_DEBUG, "send value error: %s", tvk_socket_strerror());

		tvk_tcp_close(&sock);
	}
	else
		tarvik_log(LOGLEVEL_DEBUG, "send value error: %s", tvk_socket_strerror());

	fflush(stdout);
	_exit(ret);
}

// Sends the batch of element 0 to every destination at once and drops the
// destinations that failed.  FAIL when all failed; SUCCEED_WITH_ERRORS when
// some failed or reported failed values, or old_status says so already.
static int perform_data_sending(TVK_THREAD_SENDVAL_ARGS *sendval_args, int old_status)
{
	int count = destinations_count, failed = 0, partial = 0;
	tvk_thread_args_t *thread_args =
			(tvk_thread_args_t *)tvk_malloc(NULL, sizeof(tvk_thread_args_t) * (size_t)count);
	unsigned char *dest_failed = (unsigned char *)tvk_calloc(NULL, (size_t)count, 1);

	for (int i = 0; i < count; i++)
	{
		sendval_args[i].server = destinations[i].host;
		sendval_args[i].port = destinations[i].port;

		if (0 != i)
		{
			tvk_json_free(&sendval_args[i].json);
			sender_json_copy(&sendval_args[i].json, &sendval_args[0].json);
			sendval_args[i].sync_timestamp = sendval_args[0].sync_timestamp;
		}

		thread_args[i].server_num = i + 1;
		thread_args[i].process_num = i + 1;
		thread_args[i].process_type = PROCESS_TYPE_UNKNOWN;
		thread_args[i].args = &sendval_args[i];

		pid_t pid = 0;

		// a child that could not be started is a failed destination at once
		if (SUCCEED != tvk_thread_start(send_value, &thread_args[i], &pid))
			dest_failed[i] = 1;

		destinations[i].thread = pid;
	}

	// every child is reaped before any destination is dropped, so no status is lost
	for (int i = 0; i < count; i++)
	{
		if (0 == dest_failed[i])
		{
			int status = tvk_thread_wait(destinations[i].thread);

			if (SUCCEED_WITH_ERRORS == status)
				partial++;
			else if (SUCCEED != status)
				dest_failed[i] = 1;
		}

		destinations[i].thread = 0;

		if (0 != dest_failed[i])
			failed++;
	}

	// from the end, so the destination moved into a freed place was already judged
	for (int i = count - 1; 0 <= i; i--)
	{
		if (0 == dest_failed[i])
			continue;

		tvk_free(destinations[i].host);
		destinations[i] = destinations[destinations_count - 1];
		destinations_count = destinations_count - 1;
	}

	tvk_free(dest_failed);
	tvk_free(thread_args);

	if (failed == count)
		return FAIL;

	if (SUCCEED_WITH_ERRORS == old_status || 0 != partial || 0 != failed)
		return SUCCEED_WITH_ERRORS;

	return SUCCEED;
}

void batch_start(struct tvk_json *json)
{
	tvk_json_addstring(json, "request", "sender data", TVK_JSON_TYPE_STRING);
	tvk_json_addarray(json, "data");
}

// Real-time mode: whether the batch collected so far goes out now.  Input
// already read ahead counts as waiting, like input on the descriptor.
static int real_time_send_due(const tvk_sender_reader_t *reader, double *last_send)
{
	if (0 == reader->eof && NULL == memchr(reader->buf + reader->start, '\n', reader->end - reader->start))
	{
		fd_set read_set;
		struct timeval tv;
		int rc;

		FD_ZERO(&read_set);
		FD_SET(reader->fd, &read_set);
		tv.tv_sec = 0;
		tv.tv_usec = 200000;

		if (-1 == (rc = select(reader->fd + 1, &read_set, NULL, NULL, &tv)))
		{
			tarvik_log(LOGLEVEL_WARNING, "select() failed: %s", tvk_strerror(errno));
			return 1;
		}

		// no further input within 0.2 seconds
		if (0 == rc)
			return 1;
	}

	// input is waiting: the clock starts at the first time it is
	if (0 == *last_send)
		*last_send = tvk_time();
	else if (1.0 <= tvk_time() - *last_send)
		return 1;

	return 0;
}

// Values from the input file or standard input, in batches.
int send_input(TVK_THREAD_SENDVAL_ARGS *sendval_args, int *total_count, int *succeed_count)
{
	struct tvk_json *json = &sendval_args[0].json;
	tvk_sender_reader_t reader;
	tvk_sender_value_t value;
	int fd, ret = SUCCEED, buffer_count = 0, is_stdin = 0 == strcmp(INPUT_FILE, "-");
	double last_send = 0;
	char error[MAX_STRING_LEN];

	if (0 != is_stdin)
		fd = STDIN_FILENO;
	else if (-1 == (fd = open(INPUT_FILE, O_RDONLY | O_CLOEXEC)))
	{
		tarvik_log(LOGLEVEL_CRITICAL, "cannot open [%s]: %s", INPUT_FILE, tvk_strerror(errno));
		return FAIL;
	}

	sender_reader_init(&reader, fd);
	sender_value_init(&value);

	sendval_args[0].sync_timestamp = WITH_TIMESTAMPS;

	while (0 == sig_exiting && (SUCCEED == ret || SUCCEED_WITH_ERRORS == ret))
	{
		int rc = sender_read_line(&reader), error_level;

		if (-1 == rc)
		{
			if (EINTR == errno)
				continue;

			tarvik_log(LOGLEVEL_CRITICAL, "cannot read [%s]: %s", INPUT_FILE, tvk_strerror(errno));
			ret = FAIL;
			break;
		}

		if (0 == rc)
			break;

		(*total_count)++;

		if (SUCCEED !=
				sender_parse_line(reader.line, reader.line_alloc, *total_count, TARVIK_HOSTNAME, WITH_TIMESTAMPS,
						WITH_NS, &value, error, sizeof(error), &error_level))
		{
			tarvik_log(error_level, "%s", error);
			ret = FAIL;
			break;
		}

		sender_json_add_value(
				json, value.host, value.key, value.value, WITH_TIMESTAMPS, value.clock, WITH_NS, value.ns);

		(*succeed_count)++;
		buffer_count++;

		if (TVK_SENDER_BATCH_SIZE == buffer_count ||
				(0 != REAL_TIME && 0 != is_stdin && 0 != real_time_send_due(&reader, &last_send)))
		{
			tvk_json_close(json);
			last_send = tvk_time();
			ret = perform_data_sending(sendval_args, ret);
			tvk_json_clean(json);
			batch_start(json);
			buffer_count = 0;
		}
	}

	if (FAIL != ret && 0 != buffer_count)
	{
		tvk_json_close(json);
		ret = perform_data_sending(sendval_args, ret);
	}

	if (0 == is_stdin)
		close(fd);

	sender_value_free(&value);
	sender_reader_free(&reader);

	return ret;
}

// The single value of -k and -o.
int send_single(TVK_THREAD_SENDVAL_ARGS *sendval_args, int *total_count, int *succeed_count)
{
	struct tvk_json *json = &sendval_args[0].json;

	sendval_args[0].sync_timestamp = 0;

	if (NULL == TARVIK_HOSTNAME)
	{
		tarvik_log(LOGLEVEL_WARNING, "'Hostname' parameter required");
		return FAIL;
	}

	if (NULL == TARVIK_KEY)
	{
		tarvik_log(LOGLEVEL_WARNING, "Key required");
		return FAIL;
	}

	if (NULL == TARVIK_KEY_VALUE)
	{
		tarvik_log(LOGLEVEL_WARNING, "Key value required");
		return FAIL;
	}

	sender_json_add_value(json, TARVIK_HOSTNAME, TARVIK_KEY, TARVIK_KEY_VALUE, 0, 0, 0, 0);
	tvk_json_close(json);

	*total_count = 1;
	*succeed_count = 1;

	return perform_data_sending(sendval_args, SUCCEED);
}
