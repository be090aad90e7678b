#ifndef TARVIK_ACTIVE_H
#define TARVIK_ACTIVE_H

// One active item, its flag bits and the callback that stores a value: the
// active checks and the log code share these.
//
// Declarations only: nothing here needs an implementation.

#include "tvktypes.h"

struct st_logfile; // logfiles.h

#define ACTIVE_STATE_NORMAL 0
#define ACTIVE_STATE_NOTSUPPORTED 1

#define ACTIVE_FLAG_PERSISTENT 0x01 // only on buffered values: must not be lost
#define ACTIVE_FLAG_NEW 0x02 // in the last list and not yet checked successfully
#define ACTIVE_FLAG_LOG 0x04
#define ACTIVE_FLAG_LOGRT 0x08
#define ACTIVE_FLAG_EVENTLOG 0x10
#define ACTIVE_FLAG_COUNT 0x20
#define ACTIVE_FLAG_EVENTLOG_EXT 0x40

typedef struct
{
	char *key; // after alias resolution: what is evaluated
	char *key_orig; // as the server knows it: the item's identity
	tvk_uint64_t lastlogsize;
	int refresh;
	int nextcheck; // 0: at once
	int mtime;
	unsigned char skip_old_data;
	unsigned char flags; // ACTIVE_FLAG_*
	unsigned char state; // ACTIVE_STATE_*
	unsigned char refresh_unsupported;
	int big_rec;
	int use_ino;
	int error_count;
	int logfiles_num;
	struct st_logfile *logfiles;
	double start_time;
	tvk_uint64_t processed_bytes;
	char *persistent_file_name;
} TVK_ACTIVE_METRIC;

// Stores one value for the server at server:port; the pointers that follow
// state may be null.  SUCCEED when the value was buffered, FAIL when the
// buffer cannot take it.
typedef int (*tvk_process_value_func_t)(const char *server, unsigned short port, const char *host, const char *key,
		const char *value, unsigned char state, tvk_uint64_t *lastlogsize, const int *mtime, const int *timestamp,
		const char *source, const unsigned short *severity, const int *logeventid, unsigned char flags);

#endif
