// The value buffer of an active-checks process: storing with its eviction
// rule, and the batched upload with its failure handling.

#include "active_buffer.h"

#include "agent_conf.h"
#include "cfg.h"
#include "comms.h"
#include "log.h"
#include "tls.h"

#include <string.h>
#include <time.h>

// Collects item values in a fixed array and uploads them to the server in one JSON message.
// process_value stores a value and calls send_buffer, which asks upload_due whether to send,
// builds the message and passes it through the active_upload pointer. A successful upload writes
// the pending records and empties the array; a failed one leaves it as it was, so the same values
// go out again later. When failures keep the array full, element_to_evict picks the value to drop.
// The functions share the global buffer, so tvk_init_active_buffer must run before anything is
// stored.
TVK_ACTIVE_BUFFER buffer;
// Raised before use, so the first stored value gets id 1. Emptying the buffer does not reset it,
// and an evicted value leaves a gap in the ids sent.
tvk_uint64_t last_valueid = 0;
char *session_token = NULL;
tvk_vector_pre_persistent_t pre_persistent_vec;
tvk_active_upload_func_t active_upload = tvk_active_upload;

void tvk_init_active_buffer(void)
{
	tarvik_log(LOGLEVEL_DEBUG, "buffer: first allocation for %d elements", CONFIG_BUFFER_SIZE);

	buffer.data = (TVK_ACTIVE_BUFFER_ELEMENT *)tvk_calloc(
			NULL, (size_t)CONFIG_BUFFER_SIZE, sizeof(TVK_ACTIVE_BUFFER_ELEMENT));
	buffer.count = 0;
	buffer.pcount = 0;
	// Counting from now makes the first upload wait a full send interval; a zero here would make
	// it due with the first value.
	buffer.lastsent = (int)time(NULL);
	buffer.first_error = 0;
	buffer.lastfail = 0;
}

static void free_element(TVK_ACTIVE_BUFFER_ELEMENT *el)
{
	tvk_free(el->host);
	tvk_free(el->key);
	tvk_free(el->value);
	tvk_free(el->source);
}

void tvk_free_active_buffer(void)
{
	for (int i = 0; i < buffer.count; i++)
		free_element(&buffer.data[i]);

	tvk_free(buffer.data);
	buffer.count = 0;
	buffer.pcount = 0;
}

// the members that state a log position: only log items have one
#define ACTIVE_FLAGS_LASTLOGSIZE \
	(ACTIVE_FLAG_LOG | ACTIVE_FLAG_LOGRT | ACTIVE_FLAG_EVENTLOG | ACTIVE_FLAG_EVENTLOG_EXT)

// Appends one value as an unnamed object to the array the caller has open. Optional members are
// left out when null or zero, so a meta update carries its log position but no "value".
static void add_element(struct tvk_json *json, const TVK_ACTIVE_BUFFER_ELEMENT *el)
{
	tvk_json_addobject(json, NULL);
	tvk_json_addstring(json, "host", el->host, TVK_JSON_TYPE_STRING);
	tvk_json_addstring(json, "key", el->key, TVK_JSON_TYPE_STRING);

	if (NULL != el->value)
		tvk_json_addstring(json, "value", el->value, TVK_JSON_TYPE_STRING);

	// An unsupported item reports its state and no log position, even when the element holds one.
	if (ACTIVE_STATE_NOTSUPPORTED == el->state)
		tvk_json_adduint64(json, "state", ACTIVE_STATE_NOTSUPPORTED);
	else
	{
		if (0 != (el->flags & ACTIVE_FLAGS_LASTLOGSIZE))
			tvk_json_adduint64(json, "lastlogsize", el->lastlogsize);

		if (0 != (el->flags & ACTIVE_FLAG_LOGRT))
			tvk_json_addint64(json, "mtime", el->mtime);
	}

	if (0 != el->timestamp)
		tvk_json_addint64(json, "timestamp", el->timestamp);

	if (NULL != el->source)
		tvk_json_addstring(json, "source", el->source, TVK_JSON_TYPE_STRING);

	if (0 != el->severity)
		tvk_json_addint64(json, "severity", el->severity);

	if (0 != el->logeventid)
		tvk_json_addint64(json, "eventid", el->logeventid);

	tvk_json_adduint64(json, "id", el->id);
	tvk_json_adduint64(json, "clock", (tvk_uint64_t)el->ts.sec);
	tvk_json_adduint64(json, "ns", (tvk_uint64_t)el->ts.ns);
	tvk_json_close(json);
}

// SUCCEED when the reply says "success"; otherwise the reason becomes the
// socket error text, so that the failure warning tells it
static int check_response(const char *reply)
{
	struct tvk_json_parse jp;
	char value[MAX_STRING_LEN];

	if (SUCCEED != tvk_json_open(reply, &jp))
	{
		tvk_set_socket_strerror("%s", tvk_json_strerror());
		return FAIL;
	}

	if (SUCCEED != tvk_json_value_by_name(&jp, "response", value, sizeof(value), NULL))
	{
		tvk_set_socket_strerror("cannot find tag \"response\" in the reply");
		return FAIL;
	}

	if (0 != strcmp(value, "success"))
	{
		tvk_set_socket_strerror("response is \"%s\"", value);
		return FAIL;
	}

	if (SUCCEED == tvk_json_value_by_name(&jp, "info", value, sizeof(value), NULL))
		tarvik_log(LOGLEVEL_DEBUG, "info from server: '%s'", value);

	return SUCCEED;
}

// Both arguments are set only on SUCCEED; after FAIL they are untouched and must not be read.
int tvk_active_tls_args(const char **arg1, const char **arg2)
{
	switch (configured_tls_connect_mode)
	{
		case TVK_CONN_UNENCRYPTED:
			*arg1 = NULL;
			*arg2 = NULL;
			return SUCCEED;
		case TVK_CONN_PSK:
			*arg1 = CONFIG_TLS_PSK_IDENTITY;
			*arg2 = NULL; // the key comes from the configured file
			return SUCCEED;
		case TVK_CONN_CERT:
			*arg1 = CONFIG_TLS_SERVER_CERT_ISSUER;
			*arg2 = CONFIG_TLS_SERVER_CERT_SUBJECT;
			return SUCCEED;
		default:
			THIS_SHOULD_NEVER_HAPPEN;
			return FAIL;
	}
}

// Sets *label on every path, because the caller prints it before the socket error text. A reply
// that arrives but is refused gets an empty label: the reason from check_response then stands
// alone.
int tvk_active_upload(
		const char *host, unsigned short port, struct tvk_json *json, int timeout, const char **label)
{
	const char *tls_arg1, *tls_arg2;
	tvk_socket_t s;
	tvk_timespec_t ts;
	int ret = FAIL;

	if (SUCCEED != tvk_active_tls_args(&tls_arg1, &tls_arg2))
	{
		tvk_set_socket_strerror("invalid TLS connection mode");
		*label = "[connect] ";
		return FAIL;
	}

	if (SUCCEED !=
			tvk_tcp_connect(
					&s, CONFIG_SOURCE_IP, host, port, timeout, configured_tls_connect_mode, tls_arg1, tls_arg2))
	{
		*label = "[connect] ";
		return FAIL;
	}

	// the send time is taken once the connection stands, so that the server
	// can correct the values' clocks by the delay of the transfer
	tvk_timespec(&ts);
	// These land beside "data" at the top level of the message, since send_buffer closes the array
	// but leaves the outer object open.
	tvk_json_adduint64(json, "clock", (tvk_uint64_t)ts.sec);
	tvk_json_adduint64(json, "ns", (tvk_uint64_t)ts.ns);

	tarvik_log(LOGLEVEL_DEBUG, "JSON before sending [%s]", json->buffer);

	if (SUCCEED != tvk_tcp_send_ext(&s, json->buffer, strlen(json->buffer), 0, TVK_FRAME_FLAG_PROTOCOL, 0))
		*label = "[send] ";
	else if (-1 == tvk_tcp_recv_ext(&s, 0, 0))
		*label = "[recv] ";
	else
	{
		*label = "";
		tarvik_log(LOGLEVEL_DEBUG, "JSON back [%s]", s.buffer);

		// The reply lives in the socket's buffer, so it is checked before the socket is closed.
		// Failed sends and receives skip this and keep the initial FAIL.
		if (SUCCEED == (ret = check_response(s.buffer)))
			tarvik_log(LOGLEVEL_DEBUG, "OK");
		else
			tarvik_log(LOGLEVEL_DEBUG, "NOT OK");
	}

	tvk_tcp_close(&s);

	return ret;
}

// SUCCEED means send now. With 100 slots that is at 50 persistent values, at 100 values of any
// kind, or once CONFIG_BUFFER_SEND seconds have passed since the last successful upload. As a
// failure does not move lastsent, an overdue buffer is tried again after the one-second pause.
static int upload_due(int now)
{
	if (0 == buffer.count)
		return FAIL;

	// a failed attempt is not repeated at once: a server that drops packets
	// would otherwise hold up every value stored behind it
	if (0 != buffer.lastfail && tvk_time() - buffer.lastfail < 1)
		return FAIL;

	if (buffer.pcount >= CONFIG_BUFFER_SIZE / 2 || buffer.count >= CONFIG_BUFFER_SIZE ||
			now - buffer.lastsent >= CONFIG_BUFFER_SEND)
	{
		return SUCCEED;
	}

	tarvik_log(LOGLEVEL_DEBUG, "%s() now:%d lastsent:%d now-lastsent:%d BufferSend:%d; will not send now",
			__func__, now, buffer.lastsent, now - buffer.lastsent, CONFIG_BUFFER_SEND);

	return FAIL;
}

int send_buffer(const char *host, unsigned short port, tvk_vector_pre_persistent_t *prep_vec)
{
	struct tvk_json json;
	const char *label = "";
	int now = (int)time(NULL), timeout, ret;

	if (SUCCEED != upload_due(now))
		return SUCCEED;

	tvk_json_init(&json, 4096);
	tvk_json_addstring(&json, "request", "agent data", TVK_JSON_TYPE_STRING);
	tvk_json_addstring(&json, "session", session_token, TVK_JSON_TYPE_STRING);
	tvk_json_addarray(&json, "data");

	for (int i = 0; i < buffer.count; i++)
		add_element(&json, &buffer.data[i]);

	// Closes the "data" array only.
	tvk_json_close(&json);

	// Timeout × count, computed so that a large BufferSize cannot overflow it
	timeout = buffer.count > 60 / (0 < CONFIG_TIMEOUT ? CONFIG_TIMEOUT : 1) ? 60 : CONFIG_TIMEOUT * buffer.count;
	if (60 < timeout)
		timeout = 60;

	ret = active_upload(host, port, &json, timeout, &label);
	tvk_json_free(&json);

	if (SUCCEED != ret)
	{
		// Only the first failure of a run logs a warning; later ones show at debug level until an
		// upload succeeds.
		if (0 == buffer.first_error)
		{
			tarvik_log(LOGLEVEL_WARNING, "active check data upload to [%s:%hu] started to fail (%s%s)", host, port,
					label, tvk_socket_strerror());
			buffer.first_error = now;
		}

		tarvik_log(LOGLEVEL_DEBUG, "send value error: %s%s", label, tvk_socket_strerror());
		// Read again instead of using now: an attempt may last many seconds, and a pause counted
		// from its start could already be over.
		buffer.lastfail = tvk_time();

		return FAIL;
	}

	// Must stay behind the success check: records written earlier could confirm log positions
	// whose values never reached the server.
	tvk_write_persistent_files(prep_vec);
	tvk_clean_pre_persistent_elements(prep_vec);

	for (int i = 0; i < buffer.count; i++)
		free_element(&buffer.data[i]);

	buffer.count = 0;
	buffer.pcount = 0;
	buffer.lastsent = now;
	buffer.lastfail = 0;

	if (0 != buffer.first_error)
	{
		tarvik_log(LOGLEVEL_WARNING, "active check data upload to [%s:%hu] is working again", host, port);
		buffer.first_error = 0;
	}

	return SUCCEED;
}

// The slot a full buffer gives up for a new value.  An ordinary value evicts
// an older value of its own item, else the oldest ordinary value; it never
// evicts a log value, whose position would otherwise be confirmed with the
// line itself lost.  -1 when every value is persistent.
static int element_to_evict(const char *host, const char *key, unsigned char flags)
{
	if (0 == (flags & ACTIVE_FLAG_PERSISTENT))
	{
		for (int i = 0; i < buffer.count; i++)
		{
			const TVK_ACTIVE_BUFFER_ELEMENT *el = &buffer.data[i];

			if (0 == (el->flags & ACTIVE_FLAG_PERSISTENT) && 0 == strcmp(el->host, host) &&
					0 == strcmp(el->key, key))
			{
				return i;
			}
		}
	}

	// New values go in at the end and removal keeps the order, so the lowest index is the oldest.
	// A persistent newcomer comes straight here, without looking for its own item.
	for (int i = 0; i < buffer.count; i++)
	{
		if (0 == (buffer.data[i].flags & ACTIVE_FLAG_PERSISTENT))
			return i;
	}

	return -1;
}

// Tries to make room, stores copies of the strings, then uploads if a limit is reached. FAIL means
// the value was not stored and took no id, so the caller must not treat it as delivered.
int process_value(const char *server, unsigned short port, const char *host, const char *key, const char *value,
		unsigned char state, tvk_uint64_t *lastlogsize, const int *mtime, const int *timestamp, const char *source,
		const unsigned short *severity, const int *logeventid, unsigned char flags)
{
	TVK_ACTIVE_BUFFER_ELEMENT *el;
	int persistent = 0 != (flags & ACTIVE_FLAG_PERSISTENT), half = CONFIG_BUFFER_SIZE / 2;

	if (NULL != lastlogsize)
	{
		tarvik_log(LOGLEVEL_DEBUG, "In %s() key:'%s:%s' lastlogsize:" TVK_FS_UI64 " value:'%s'", __func__, host,
				key, *lastlogsize, NULL != value ? value : "(null)");
	}
	else
	{
		tarvik_log(LOGLEVEL_DEBUG, "In %s() key:'%s:%s' lastlogsize:null value:'%s'", __func__, host, key,
				NULL != value ? value : "(null)");
	}

	if (0 != buffer.count)
	{
		const TVK_ACTIVE_BUFFER_ELEMENT *last = &buffer.data[buffer.count - 1];

		// A change of item is also a chance to send, though send_buffer still does nothing unless
		// an upload is due.
		if ((persistent && buffer.pcount >= half) || buffer.count >= CONFIG_BUFFER_SIZE ||
				0 != strcmp(last->key, key) || 0 != strcmp(last->host, host))
		{
			send_buffer(server, port, &pre_persistent_vec);
		}
	}

	// Still true only if the upload above failed or was held back. Capping persistent values at
	// half the slots keeps the rest for ordinary ones.
	if (persistent && buffer.pcount >= half)
	{
		tarvik_log(LOGLEVEL_WARNING, "buffer is full, cannot store persistent value");
		return FAIL;
	}

	if (buffer.count < CONFIG_BUFFER_SIZE)
	{
		tarvik_log(LOGLEVEL_DEBUG, "buffer: new element %d", buffer.count);
		el = &buffer.data[buffer.count++];
	}
	else
	{
		int i = element_to_evict(host, key, flags);

		if (-1 == i)
		{
			// only ordinary values evict, and fewer than half of the slots
			// hold persistent ones, so there is always one to give up
			THIS_SHOULD_NEVER_HAPPEN;
			return FAIL;
		}

		tarvik_log(LOGLEVEL_DEBUG, "remove element [%d] Key:'%s:%s'", i, buffer.data[i].host, buffer.data[i].key);
		free_element(&buffer.data[i]);
		// Closes the gap: with 100 slots and i = 3, the 96 elements behind it move down one. The
		// count stays the same, and so does pcount, because the evicted value is never persistent.
		memmove(&buffer.data[i], &buffer.data[i + 1],
				sizeof(TVK_ACTIVE_BUFFER_ELEMENT) * (size_t)(CONFIG_BUFFER_SIZE - i - 1));
		tarvik_log(LOGLEVEL_DEBUG, "buffer full: new element %d", buffer.count - 1);
		el = &buffer.data[CONFIG_BUFFER_SIZE - 1];
	}

	// After a shift the last slot still holds the pointers of the element that moved down, so they
	// are cleared here and not freed.
	memset(el, 0, sizeof(TVK_ACTIVE_BUFFER_ELEMENT));
	el->host = tvk_strdup(NULL, host);
	el->key = tvk_strdup(NULL, key);

	if (NULL != value)
		el->value = tvk_strdup(NULL, value);

	if (NULL != source)
		el->source = tvk_strdup(NULL, source);

	el->state = state;
	el->lastlogsize = NULL != lastlogsize ? *lastlogsize : 0;
	el->mtime = NULL != mtime ? *mtime : 0;
	el->timestamp = NULL != timestamp ? *timestamp : 0;
	el->severity = NULL != severity ? *severity : 0;
	el->logeventid = NULL != logeventid ? *logeventid : 0;
	tvk_timespec(&el->ts);
	el->flags = flags;
	el->id = ++last_valueid;

	if (persistent)
		buffer.pcount++;

	// The result is ignored because the value is already stored; a failed upload leaves it for a
	// later attempt.
	if ((persistent && buffer.pcount >= half) || buffer.count >= CONFIG_BUFFER_SIZE)
		send_buffer(server, port, &pre_persistent_vec);

	return SUCCEED;
}
