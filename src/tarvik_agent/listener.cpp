// The passive check listener: one item key in, its value or the
// not-supported marker out, one request per connection.
#include "common.h"
#include "listener.h"
#include "agent_conf.h"
#include "comms.h"
#include "log.h"
#include "setproctitle.h"
#include "sighandler.h"
#include "stats.h"
#include "sysinfo.h"
#include "threads.h"
#include "tls.h"
#include "tvkpeers.h"
#include "tvktime.h"

#include <unistd.h>

// reused by every failure reply of this process
static char *reply_buf = NULL;
static size_t reply_alloc = 0;

static int send_not_supported(tvk_socket_t *s, const char *msg)
{
	size_t len = sizeof(TVK_NOTSUPPORTED), msg_len = strlen(msg);

	if (NULL == reply_buf)
	{
		reply_alloc = 256;
		reply_buf = (char *)tvk_malloc(reply_buf, reply_alloc);
	}

	if (reply_alloc < len + msg_len)
	{
		while (reply_alloc < len + msg_len)
			reply_alloc *= 2;

		reply_buf = (char *)tvk_realloc(reply_buf, reply_alloc);
	}

	// the marker, its NUL, then the message without a terminator
	memcpy(reply_buf, TVK_NOTSUPPORTED, len);
	memcpy(reply_buf + len, msg, msg_len);

	return tvk_tcp_send_bytes_to(s, reply_buf, len + msg_len, CONFIG_TIMEOUT);
}

static void process_listener(tvk_socket_t *s)
{
	AGENT_RESULT result;
	char **value;
	int ret;

	if (-1 == tvk_tcp_recv_to(s, CONFIG_TIMEOUT))
	{
		tarvik_log(LOGLEVEL_DEBUG, "Process listener error: %s", tvk_socket_strerror());
		return;
	}

	tvk_rtrim(s->buffer, "\r\n");

	tarvik_log_printable(LOGLEVEL_DEBUG, "Requested [%s]", s->buffer);

	init_result(&result);

	if (SUCCEED == process(s->buffer, PROCESS_FLAG_WITH_ALIAS, &result))
	{
		if (NULL != (value = GET_TEXT_RESULT(&result)))
		{
			tarvik_log_printable(LOGLEVEL_DEBUG, "Sending back [%s]", *value);
			ret = tvk_tcp_send_to(s, *value, CONFIG_TIMEOUT);
		}
		else
			ret = SUCCEED;
	}
	else if (NULL != (value = GET_MSG_RESULT(&result)))
	{
		tarvik_log_printable(LOGLEVEL_DEBUG, "Sending back [" TVK_NOTSUPPORTED ": %s]", *value);
		ret = send_not_supported(s, *value);
	}
	else
	{
		tarvik_log(LOGLEVEL_DEBUG, "Sending back [" TVK_NOTSUPPORTED "]");
		ret = tvk_tcp_send_bytes_to(s, TVK_NOTSUPPORTED, sizeof(TVK_NOTSUPPORTED) - 1, CONFIG_TIMEOUT);
	}

	free_result(&result);

	if (FAIL == ret)
		tarvik_log(LOGLEVEL_DEBUG, "Process listener error: %s", tvk_socket_strerror());
}

// A refusal the peer caused ends with the connection: pausing after it would
// let a few such connections a second silence every passive check.
static int refused_by_peer(int accept_ret)
{
	return TVK_TCP_ACCEPT_REFUSED == accept_ret;
}

unsigned int listener_thread(void *args)
{
	tvk_socket_t s;

	// the main process hands every listener its listening socket
	if (NULL == args || NULL == ((tvk_thread_args_t *)args)->args)
	{
		THIS_SHOULD_NEVER_HAPPEN;
		exit(EXIT_FAILURE);
	}

	tvk_worker_started(args);

	memcpy(&s, ((tvk_thread_args_t *)args)->args, sizeof(s));
	// the copy's receive buffer is its own embedded one
	s.buffer = s.buf_stat;
	s.buf_type = TVK_BUF_TYPE_STAT;
	tvk_free(args);

	tvk_tls_init_child();

	while (0 == sig_exiting)
	{
		char *msg = NULL;
		int accept_ret, ret, accept_errno = 0, by_peer = 0;

		tvk_setproctitle("listener #%d [waiting for connection]", process_num);

		accept_ret = ret = tvk_tcp_accept(&s, configured_tls_accept_modes);
		if (FAIL == accept_ret)
			accept_errno = errno;

		tvk_update_env(tvk_time());

		if (SUCCEED == ret)
		{
			tvk_setproctitle("listener #%d [processing request]", process_num);

			// with an empty Server nobody is allowed: the connection is just closed
			if (NULL != CONFIG_HOSTS_ALLOWED && '\0' != *CONFIG_HOSTS_ALLOWED)
			{
				if (SUCCEED == (ret = tvk_tcp_check_allowed_peers(&s, CONFIG_HOSTS_ALLOWED)) &&
						(TVK_CONN_CERT != s.connection_type ||
								SUCCEED == (ret = tvk_check_server_issuer_subject(&s, &msg))))
				{
					process_listener(&s);
				}

				by_peer = 1;
			}

			tvk_tcp_unaccept(&s);
		}
		else
			by_peer = refused_by_peer(accept_ret);

		if (SUCCEED == ret || EINTR == accept_errno)
			continue;

		// a peer can cause these at will: one place, one limit for all
		tarvik_log_limited(LOGLEVEL_WARNING, "failed to accept an incoming connection: %s",
				NULL != msg ? msg : tvk_socket_strerror());
		tvk_free(msg);

		if (0 == by_peer && 0 == sig_exiting)
			sleep(1);
	}

	tvk_setproctitle("%s #%d [terminated]", get_process_type_string(process_type), process_num);

	for (;;)
		sleep(60);
}
