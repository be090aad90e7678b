#ifndef TARVIK_ACTIVE_BUFFER_H
#define TARVIK_ACTIVE_BUFFER_H

// The value buffer of an active-checks process and its upload to the server
// as "agent data" messages.
//
// Implemented in active_buffer.cpp.

#include "active.h"
#include "persistent_state.h"
#include "tvkjson.h"
#include "tvktime.h"

// one buffered value
typedef struct
{
	char *host;
	char *key; // as the server knows it
	char *value; // null for a meta update
	unsigned char state;
	tvk_uint64_t lastlogsize;
	int timestamp;
	char *source;
	int severity;
	tvk_timespec_t ts;
	int logeventid;
	int mtime;
	unsigned char flags; // with ACTIVE_FLAG_PERSISTENT for a value that must not be lost
	tvk_uint64_t id;
} TVK_ACTIVE_BUFFER_ELEMENT;

typedef struct
{
	TVK_ACTIVE_BUFFER_ELEMENT *data; // BufferSize slots, the first count in use
	int count;
	int pcount; // persistent values since the last successful upload
	int lastsent;
	int first_error; // start of the current run of failures, 0 while uploads work
	double lastfail; // end of the last failed attempt, 0 when there is none
} TVK_ACTIVE_BUFFER;

// Connects to host:port within timeout seconds, adds the send time to json,
// sends it and checks the reply.  SUCCEED, or FAIL with the reason in
// tvk_socket_strerror and *label naming the step that failed.
typedef int (*tvk_active_upload_func_t)(
		const char *host, unsigned short port, struct tvk_json *json, int timeout, const char **label);

extern TVK_ACTIVE_BUFFER buffer;
extern tvk_uint64_t last_valueid;
extern char *session_token;
// the records written once the server confirmed the values behind them
extern tvk_vector_pre_persistent_t pre_persistent_vec;
// the upload send_buffer uses: tvk_active_upload unless a test replaces it
extern tvk_active_upload_func_t active_upload;

// the arguments of tvk_tcp_connect for the TLSConnect mode; FAIL for a mode
// that cannot be (after the impossible-state report)
int tvk_active_tls_args(const char **arg1, const char **arg2);

int tvk_active_upload(
		const char *host, unsigned short port, struct tvk_json *json, int timeout, const char **label);

// BufferSize empty slots; the pending records must be created already
void tvk_init_active_buffer(void);
// empties the buffer and frees its slots
void tvk_free_active_buffer(void);

// uploads the buffer when an upload is due, else does nothing: SUCCEED unless
// an upload failed
int send_buffer(const char *host, unsigned short port, tvk_vector_pre_persistent_t *prep_vec);

int process_value(const char *server, unsigned short port, const char *host, const char *key, const char *value,
		unsigned char state, tvk_uint64_t *lastlogsize, const int *mtime, const int *timestamp, const char *source,
		const unsigned short *severity, const int *logeventid, unsigned char flags);

#endif
