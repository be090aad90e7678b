#ifndef TARVIK_MODULE_H
#define TARVIK_MODULE_H

// The records that item handlers and loadable modules share.  Modules are
// compiled separately (usually in C) and read and fill these records
// directly, so field order and widths never change.  Every string and log
// record they hold is malloc memory, released with free.
//
// Records, constants and macros only: no source file implements it.

#include <stdint.h>
#include <stdlib.h>

#include "tvkkey.h" // tvk_request_parameter_type_t

#ifdef __cplusplus
extern "C" {
#endif

#define TVK_MODULE_OK 0
#define TVK_MODULE_FAIL -1

// the only interface version the agent loads
#define TVK_MODULE_API_VERSION 2

// handler results
#define SYSINFO_SUCCEED 0
#define SYSINFO_FAIL 1

// flags of a TVK_METRIC row
#define METRIC_FLAG_PARAMS 0x01 // the key accepts parameters
#define METRIC_FLAG_MODULE 0x02 // key of a loadable module
#define METRIC_FLAG_USERPARAM 0x04 // user parameter

// bits of AGENT_RESULT.type: the slots that hold a value
#define RESULT_TYPE_UINT64 0x01
#define RESULT_TYPE_DOUBLE 0x02
#define RESULT_TYPE_STRING 0x04
#define RESULT_TYPE_TEXT 0x08
#define RESULT_TYPE_LOG 0x10
#define RESULT_TYPE_MESSAGE 0x20
#define RESULT_TYPE_META 0x40

// a parsed item request; the caller owns it and everything it points to
typedef struct
{
	char *key;
	int nparam;
	char **params;
	uint64_t lastlogsize;
	int mtime;
	tvk_request_parameter_type_t *types;
} AGENT_REQUEST;

// one log value
typedef struct
{
	char *value;
	char *source;
	int timestamp;
	int severity;
	int logeventid;
} tvk_log_t;

// the value of one item evaluation, or its error message
typedef struct
{
	uint64_t lastlogsize;
	uint64_t ui64;
	double dbl;
	char *str;
	char *text;
	char *msg;
	tvk_log_t *log;
	int type;
	int mtime;
} AGENT_RESULT;

// SYSINFO_SUCCEED after storing a value, SYSINFO_FAIL after storing a message
typedef int (*tvk_metric_func_t)(AGENT_REQUEST *request, AGENT_RESULT *result);

// one row of an item key table; a row with a null key ends a table (the texts
// are const so tables can be written with literals; rows of the registry own
// heap copies)
typedef struct
{
	const char *key;
	unsigned int flags;
	tvk_metric_func_t function;
	const char *test_param;
} TVK_METRIC;

// history records and callbacks a module may hand over
typedef struct
{
	uint64_t itemid;
	int clock;
	int ns;
	double value;
} TVK_HISTORY_FLOAT;

typedef struct
{
	uint64_t itemid;
	int clock;
	int ns;
	uint64_t value;
} TVK_HISTORY_INTEGER;

typedef struct
{
	uint64_t itemid;
	int clock;
	int ns;
	const char *value;
} TVK_HISTORY_STRING;

typedef struct
{
	uint64_t itemid;
	int clock;
	int ns;
	const char *value;
} TVK_HISTORY_TEXT;

typedef struct
{
	uint64_t itemid;
	int clock;
	int ns;
	const char *value;
	const char *source;
	int timestamp;
	int logeventid;
	int severity;
} TVK_HISTORY_LOG;

typedef struct
{
	void (*history_float_cb)(const TVK_HISTORY_FLOAT *history, int history_num);
	void (*history_integer_cb)(const TVK_HISTORY_INTEGER *history, int history_num);
	void (*history_string_cb)(const TVK_HISTORY_STRING *history, int history_num);
	void (*history_text_cb)(const TVK_HISTORY_TEXT *history, int history_num);
	void (*history_log_cb)(const TVK_HISTORY_LOG *history, int history_num);
} TVK_HISTORY_WRITE_CBS;

// Reading a request: parameter num (0-based), null when the request has fewer
// parameters; its kind, REQUEST_PARAMETER_TYPE_UNDEFINED when missing.
#define get_rparam(request, num) \
	((0 <= (num) && (num) < (request)->nparam) ? (request)->params[num] : (char *)NULL)
#define get_rparam_type(request, num) \
	((0 <= (num) && (num) < (request)->nparam) ? (request)->types[num] : REQUEST_PARAMETER_TYPE_UNDEFINED)

// Setting a slot of a result.  A slot set twice releases its old value; the
// string, text and message macros take ownership of a malloc'ed string, the
// log macro of a malloc'ed tvk_log_t.
#define SET_UI64_RESULT(res, val) \
	do \
	{ \
		(res)->ui64 = (uint64_t)(val); \
		(res)->type |= RESULT_TYPE_UINT64; \
	} while (0)

#define SET_DBL_RESULT(res, val) \
	do \
	{ \
		(res)->dbl = (double)(val); \
		(res)->type |= RESULT_TYPE_DOUBLE; \
	} while (0)

#define TVK_SET_STRING_SLOT__(res, field, bit, val) \
	do \
	{ \
		AGENT_RESULT *tvk_res__ = (res); \
		char *tvk_val__ = (val); \
\
		if (0 != (tvk_res__->type & (bit)) && tvk_val__ != tvk_res__->field) \
			free(tvk_res__->field); \
		tvk_res__->field = tvk_val__; \
		tvk_res__->type |= (bit); \
	} while (0)

#define SET_STR_RESULT(res, val) TVK_SET_STRING_SLOT__(res, str, RESULT_TYPE_STRING, val)
#define SET_TEXT_RESULT(res, val) TVK_SET_STRING_SLOT__(res, text, RESULT_TYPE_TEXT, val)
#define SET_MSG_RESULT(res, val) TVK_SET_STRING_SLOT__(res, msg, RESULT_TYPE_MESSAGE, val)

#define SET_LOG_RESULT(res, val) \
	do \
	{ \
		AGENT_RESULT *tvk_res__ = (res); \
		tvk_log_t *tvk_val__ = (val); \
\
		if (0 != (tvk_res__->type & RESULT_TYPE_LOG) && tvk_val__ != tvk_res__->log) \
		{ \
			free(tvk_res__->log->value); \
			free(tvk_res__->log->source); \
			free(tvk_res__->log); \
		} \
		tvk_res__->log = tvk_val__; \
		tvk_res__->type |= RESULT_TYPE_LOG; \
	} while (0)

// Clearing a slot: numbers become zero, strings and the log record are freed;
// the bit is cleared in every case.
#define UNSET_UI64_RESULT(res) \
	do \
	{ \
		(res)->type &= ~RESULT_TYPE_UINT64; \
		(res)->ui64 = 0; \
	} while (0)

#define UNSET_DBL_RESULT(res) \
	do \
	{ \
		(res)->type &= ~RESULT_TYPE_DOUBLE; \
		(res)->dbl = 0.0; \
	} while (0)

#define TVK_UNSET_STRING_SLOT__(res, field, bit) \
	do \
	{ \
		AGENT_RESULT *tvk_res__ = (res); \
\
		if (0 != (tvk_res__->type & (bit))) \
			free(tvk_res__->field); \
		tvk_res__->field = NULL; \
		tvk_res__->type &= ~(bit); \
	} while (0)

#define UNSET_STR_RESULT(res) TVK_UNSET_STRING_SLOT__(res, str, RESULT_TYPE_STRING)
#define UNSET_TEXT_RESULT(res) TVK_UNSET_STRING_SLOT__(res, text, RESULT_TYPE_TEXT)
#define UNSET_MSG_RESULT(res) TVK_UNSET_STRING_SLOT__(res, msg, RESULT_TYPE_MESSAGE)

#define UNSET_LOG_RESULT(res) \
	do \
	{ \
		AGENT_RESULT *tvk_res__ = (res); \
\
		if (0 != (tvk_res__->type & RESULT_TYPE_LOG)) \
		{ \
			free(tvk_res__->log->value); \
			free(tvk_res__->log->source); \
			free(tvk_res__->log); \
		} \
		tvk_res__->log = NULL; \
		tvk_res__->type &= ~RESULT_TYPE_LOG; \
	} while (0)

#ifdef __cplusplus
}
#endif

#endif
