#ifndef TARVIK_SYSINFO_H
#define TARVIK_SYSINFO_H

// Item collection core: requests and results, the item key registry and the
// dispatcher, the agent items, user parameters, and the small set of helpers
// every item handler uses to read its parameters and store its value or
// message.
//
// Implemented in src/libs/tvksysinfo/: sysinfo.cpp, result.cpp,
// userparam.cpp, agent/agent.cpp, common/common.cpp, common/http_metrics.cpp,
// simple/simple_metrics.cpp, solaris/solaris.cpp.

#include "common.h"
#include "module.h"

// configuration values the item layer reads; the agent program defines them
// with the defaults of its configuration table
extern char *CONFIG_HOSTNAME;
extern int CONFIG_TIMEOUT;
extern char *CONFIG_SOURCE_IP; // the address the network items connect from, or null
extern int CONFIG_LOG_REMOTE_COMMANDS;
extern int CONFIG_UNSAFE_USER_PARAMETERS;

// bits of the flags argument of process
#define PROCESS_FLAG_LOCAL 0x01 // commands_local first, no key access rules
#define PROCESS_FLAG_MODULE_ONLY 0x02 // only keys of loadable modules
#define PROCESS_FLAG_WITH_ALIAS 0x04 // resolve the key through the aliases first

// width of the key column in the -t and -p output
#define TVK_TEST_KEY_WIDTH 45

// requests
void init_request(AGENT_REQUEST *request);
// SUCCEED, or FAIL with the request's own fields left as init_request set them
int parse_item_key(const char *itemkey, AGENT_REQUEST *request);
// appends one parameter; the request takes ownership of param
void add_request_param(AGENT_REQUEST *request, char *param, tvk_request_parameter_type_t type);
void free_request_params(AGENT_REQUEST *request);
void free_request(AGENT_REQUEST *request);

// log records
void tvk_log_init(tvk_log_t *log);
void tvk_log_free(tvk_log_t *log);

// results
void init_result(AGENT_RESULT *result);
// frees every slot; RESULT_TYPE_META, lastlogsize and mtime stay
void free_result(AGENT_RESULT *result);
// Stores text as a value of the ITEM_VALUE_TYPE_* value_type; SUCCEED or FAIL
// with nothing stored.  Trimming and UTF-8 repair act on text in place.
int set_result_type(AGENT_RESULT *result, int value_type, char *text);
void set_result_meta(AGENT_RESULT *result, tvk_uint64_t lastlogsize, int mtime);
// Address of the slot of one RESULT_TYPE_* kind (for the log kind: the
// tvk_log_t itself), converting into it from another held slot when needed;
// null when there is nothing to convert or the conversion fails.
void *get_result_value_by_type(AGENT_RESULT *result, int require_type);

#define GET_UI64_RESULT(res) ((tvk_uint64_t *)get_result_value_by_type(res, RESULT_TYPE_UINT64))
#define GET_DBL_RESULT(res) ((double *)get_result_value_by_type(res, RESULT_TYPE_DOUBLE))
#define GET_STR_RESULT(res) ((char **)get_result_value_by_type(res, RESULT_TYPE_STRING))
#define GET_TEXT_RESULT(res) ((char **)get_result_value_by_type(res, RESULT_TYPE_TEXT))
#define GET_LOG_RESULT(res) ((tvk_log_t *)get_result_value_by_type(res, RESULT_TYPE_LOG))
#define GET_MSG_RESULT(res) ((char **)get_result_value_by_type(res, RESULT_TYPE_MESSAGE))

// parameter quoting (for modules and later use)
int quote_key_param(char **param, int forced);
void unquote_key_param(char *param);

// Handler helpers.  A handler checks its parameter count first, then each
// parameter in order, and stores the first problem through these, so every
// handler reports with the same words.

// 1 when a parameter is missing (null) or the empty text
static inline int tvk_param_empty(const char *param)
{
	return NULL == param || '\0' == *param;
}

// stores a formatted message, replacing an earlier one
void tvk_set_msg_result(AGENT_RESULT *result, const char *fmt, ...) __tvk_attr_format_printf(2, 3);
// the same; returns SYSINFO_FAIL so a handler can end with it
int tvk_fail_msg(AGENT_RESULT *result, const char *fmt, ...) __tvk_attr_format_printf(2, 3);
// "Too many parameters."; returns SYSINFO_FAIL
int tvk_fail_too_many_params(AGENT_RESULT *result);
// "Invalid first parameter." ... for the 1-based position num; SYSINFO_FAIL
int tvk_fail_invalid_param(AGENT_RESULT *result, int num);
// the text of tvk_fail_invalid_param (a constant)
const char *tvk_invalid_param_text(int num);
// a copy of str as the string value (null str: the empty string)
void tvk_set_str_result(AGENT_RESULT *result, const char *str);
// a copy of text as the text value (null text: the empty text)
void tvk_set_text_result(AGENT_RESULT *result, const char *text);

// The registry: heap arrays of rows ending with a null-key row, each row
// owning copies of key and test_param.
extern TVK_METRIC *commands;
extern TVK_METRIC *commands_local;

// built-in key tables, each ended by a null-key row
extern TVK_METRIC parameters_agent[];
extern TVK_METRIC parameters_common[];
extern TVK_METRIC parameters_common_local[];
extern TVK_METRIC parameters_common_http[];
extern TVK_METRIC parameters_specific[];
extern TVK_METRIC parameters_simple[];
// a single row; added only when its key is set
extern TVK_METRIC parameter_hostname;

// creates the key access rules and the lists, registers the built-in tables;
// a failure ends the program
void init_metrics(void);
// SUCCEED, or FAIL with "key \"%s\" already exists" in error
int add_to_metrics(TVK_METRIC **metrics, const TVK_METRIC *metric, char *error, size_t max_error_len);
int add_metric(const TVK_METRIC *metric, char *error, size_t max_error_len);
int add_metric_local(const TVK_METRIC *metric, char *error, size_t max_error_len);
void free_metrics(void);

// Evaluates one key text: SUCCEED, or NOTSUPPORTED with the reason as the
// result's message (a built-in handler may fail without one).
int process(const char *in_command, unsigned flags, AGENT_RESULT *result);

// Runs metric_func in a forked child bounded by Timeout, for handlers that
// may block on a hung file system or walk a huge tree.  The child's outcome
// (return code, value kind, value or message) comes back through a pipe and
// is stored in result; a child that overruns is killed.  SYSINFO_SUCCEED or
// SYSINFO_FAIL, with a message unless the wait failed or the value did not
// convert.
int tvk_execute_threaded_metric(tvk_metric_func_t metric_func, AGENT_REQUEST *request, AGENT_RESULT *result);

// the -t output of one key, and the -p output of every key and alias
void test_parameter(const char *key);
void test_parameters(void);

// agent items
int AGENT_HOSTNAME(AGENT_REQUEST *request, AGENT_RESULT *result);
int AGENT_PING(AGENT_REQUEST *request, AGENT_RESULT *result);
int AGENT_VARIANT(AGENT_REQUEST *request, AGENT_RESULT *result);
int AGENT_VERSION(AGENT_REQUEST *request, AGENT_RESULT *result);

// Applies the type (host, shorthost, netbios) and transform (none, lower)
// parameters to a heap host name.  SUCCEED: the result owns hostname as its
// string value; FAIL (-1): a message is stored and hostname stays with the
// caller.
int hostname_handle_params(AGENT_REQUEST *request, AGENT_RESULT *result, char *hostname);

// User parameters.

// Registers key (a name, or a name with "[*]") running command: SUCCEED, or
// FAIL with "syntax error" or "key \"%s\" already exists" in error.
int add_user_parameter(const char *key, const char *command, char *error, size_t max_error_len);

// Substitutes the request's parameters into the command of a "[*]" user
// parameter ($0 the command, $1..$9 the parameters, $$ one '$').  SUCCEED with
// a heap command in *out; FAIL with the special-characters message in error
// when a parameter holds a refused character and UnsafeUserParameters is 0.
int replace_param(const char *cmd, const AGENT_REQUEST *request, char **out, char *error, size_t max_error_len);

#endif
