#ifndef TARVIK_COMMON_H
#define TARVIK_COMMON_H

// The base of every source file: result codes, process and program kinds,
// and the memory and string functions.
//
// Implemented in src/libs/tvkcommon/: str.cpp, misc.cpp; the programs define
// their names and kind.

#include "tvktypes.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <stdarg.h>
#include <errno.h>

// result codes shared by every layer
#define SUCCEED 0
#define FAIL -1
#define NOTSUPPORTED -2
#define NETWORK_ERROR -3
#define TIMEOUT_ERROR -4
#define AGENT_ERROR -5
#define GATEWAY_ERROR -6
#define CONFIG_ERROR -7

// item handler results
#define SYSINFO_SUCCEED 0
#define SYSINFO_FAIL 1

// process types
#define PROCESS_TYPE_COLLECTOR 20
#define PROCESS_TYPE_LISTENER 21
#define PROCESS_TYPE_ACTIVE_CHECKS 22
#define PROCESS_TYPE_UNKNOWN 255
#define TVK_PROCESS_TYPE_COUNT 31

// program kinds, the values of program_type
#define PROGRAM_BIT_SERVER 0x01
#define PROGRAM_BIT_PROXY_ACTIVE 0x02
#define PROGRAM_BIT_PROXY_PASSIVE 0x04
#define PROGRAM_BIT_AGENTD 0x08
#define PROGRAM_BIT_SENDER 0x10
#define PROGRAM_BIT_GET 0x20

// globals every program defines
extern const char *progname;
extern const char *title_message;
extern unsigned char program_type;

// small general helpers
#define ARRSIZE(a) (sizeof(a) / sizeof(*(a)))
#define TVK_NULL2EMPTY_STR(str) (NULL != (str) ? (str) : "")
#define TVK_MAX(a, b) ((a) > (b) ? (a) : (b))
#define TVK_MIN(a, b) ((a) < (b) ? (a) : (b))
#define TVK_KIBIBYTE 1024
#define TVK_MEBIBYTE 1048576
#define MAX_STRING_LEN 2048
#define MAX_BUFFER_LEN 65536

#ifdef __GNUC__
#define __tvk_attr_format_printf(idx1, idx2) __attribute__((__format__(__printf__, (idx1), (idx2))))
#else
#define __tvk_attr_format_printf(idx1, idx2)
#endif

// Allocation.  The wrappers never return null: they retry ten times and then
// end the process with a critical log line naming the caller's file and line.
// A size of 0 is raised to 1.  `old` of malloc and calloc is the variable
// about to receive the block and is expected to be null (a non-null one is
// reported and left alone); tvk_strdup2 frees old after copying str, so str
// may point into old.
void *tvk_malloc2(const char *filename, int line, void *old, size_t size);
void *tvk_calloc2(const char *filename, int line, void *old, size_t nmemb, size_t size);
void *tvk_realloc2(const char *filename, int line, void *old, size_t size);
char *tvk_strdup2(const char *filename, int line, char *old, const char *str);

// fills n bytes of v with c in a way the optimiser may not drop; returns v
void *tvk_guaranteed_memset(void *v, int c, size_t n);

#define tvk_malloc(old, size) tvk_malloc2(__FILE__, __LINE__, old, size)
#define tvk_calloc(old, nmemb, size) tvk_calloc2(__FILE__, __LINE__, old, nmemb, size)
#define tvk_realloc(old, size) tvk_realloc2(__FILE__, __LINE__, old, size)
#define tvk_strdup(old, str) tvk_strdup2(__FILE__, __LINE__, old, str)

// frees a heap block only when it is set, and always leaves the variable null
#define tvk_free(ptr) \
	do \
	{ \
		if (NULL != (ptr)) \
		{ \
			free(ptr); \
			(ptr) = NULL; \
		} \
	} while (0)

// Bounded formatting: the text is always terminated, the result is the number
// of characters stored (at most count - 1; 0 for a count of 0).
size_t tvk_snprintf(char *str, size_t count, const char *fmt, ...) __tvk_attr_format_printf(3, 4);
size_t tvk_vsnprintf(char *str, size_t count, const char *fmt, va_list args);

// Formats into a new heap string and frees dest afterwards, so dest may be
// among the arguments: s = tvk_dsprintf(s, "%s,%d", s, n).
char *tvk_dsprintf(char *dest, const char *f, ...) __tvk_attr_format_printf(2, 3);
char *tvk_dvsprintf(char *dest, const char *f, va_list args);

// appends src to the heap string dest (null dest: a copy of src; null src:
// dest unchanged)
char *tvk_strdcat(char *dest, const char *src);

// "<progname> [<pid>]: <message>\n" on standard error, in one write
void tvk_error(const char *fmt, ...) __tvk_attr_format_printf(1, 2);

// Formats prefix, the message and a newline into one buffer and writes it to
// fd with one write (more only for what a short write left), so that the
// lines of processes sharing an output arrive whole; errno is kept.
void tvk_vwrite_line(int fd, const char *prefix, const char *fmt, va_list args);

// Growing buffers: *str (null until the first append), its allocated size
// and the length written so far; each call appends at *offset, keeps the text
// terminated and advances *offset.
void tvk_snprintf_alloc(char **str, size_t *alloc_len, size_t *offset, const char *fmt, ...)
		__tvk_attr_format_printf(4, 5);
void tvk_strncpy_alloc(char **str, size_t *alloc_len, size_t *offset, const char *src, size_t n);
void tvk_strcpy_alloc(char **str, size_t *alloc_len, size_t *offset, const char *src);
void tvk_chrcpy_alloc(char **str, size_t *alloc_len, size_t *offset, char c);

// replaces sz_to bytes at offset of an existing buffer by sz_from bytes of
// from; returns the change of length
int tvk_replace_mem_dyn(char **data, size_t *data_alloc, size_t *data_len, size_t offset, size_t sz_to,
		const char *from, size_t sz_from);

// copies at most siz - 1 characters and terminates; returns the count copied
size_t tvk_strlcpy(char *dst, const char *src, size_t siz);
// appends src into what is left of a dst of siz bytes; a full dst stays as it is
void tvk_strlcat(char *dst, const char *src, size_t siz);

// removes trailing characters of charlist; returns how many were removed
int tvk_rtrim(char *str, const char *charlist);
void tvk_ltrim(char *str, const char *charlist);
// removes spaces and tabs around every item of a delimiter-separated list
void tvk_trim_str_list(char *list, char delimiter);
void tvk_strlower(char *str);
void tvk_strupper(char *str);

// null-safe: both null compare equal, null sorts before any string
int tvk_strncasecmp(const char *s1, const char *s2, size_t n);
char *tvk_strcasestr(const char *haystack, const char *needle);
int tvk_strcmp_null(const char *s1, const char *s2);

// length of src when every character of charlist gets a backslash
size_t tvk_get_escape_string_len(const char *src, const char *charlist);

// A heap copy of text with every byte below 0x20 and 0x7F written as "\xNN",
// for the texts peers supply that go into the log: a message whose text
// holds a line feed stays one line.
char *tvk_str_escape_controls_dyn(const char *text);

// the part of path after its last '/' or '\\'
const char *get_program_name(const char *path);

// String arrays: a heap array of heap strings ending with a null pointer.
void tvk_strarr_init(char ***arr);
void tvk_strarr_add(char ***arr, const char *entry);
void tvk_strarr_free(char ***arr);

// "%.15G", or "%.17G" when that does not read back as val; returns buffer
char *tvk_print_double(char *buffer, size_t size, double val);

// In place: strip spaces, then one pair of enclosing double quotes, then (for
// integers only) one leading '+'.
void tvk_trim_number(char *str, int strip_plus_sign);
void tvk_trim_integer(char *str);
void tvk_trim_float(char *str);

// removes trailing zeros of a plain decimal fraction ("1.500" -> "1.5",
// "2.000" -> "2")
void del_zeros(char *s);

#define TVK_DOUBLE_EPSILON 2.22e-16

// SUCCEED when a and b differ by at most TVK_DOUBLE_EPSILON, else FAIL
int tvk_double_compare(double a, double b);

// A caller's fault that no result could report: "<file>:<line>: <function>:
// Assertion `<cond>' failed." on standard error, then abort().  Unlike
// assert(), active in every build.
#define TVK_ASSERT(cond) \
	do \
	{ \
		if (!(cond)) \
			tvk_assert_failed(__FILE__, __LINE__, __func__, #cond); \
	} while (0)

[[noreturn]] void tvk_assert_failed(const char *filename, int line, const char *function, const char *expr);

#include "tvkstr.h"
#include "iprange.h"
#include "tvktoken.h"

// item types, as named in texts
typedef enum
{
	ITEM_TYPE_TARVIK = 0,
	ITEM_TYPE_IPMI = 12,
	ITEM_TYPE_JMX = 16,
	ITEM_TYPE_SNMP = 20
} tvk_item_type_t;

typedef enum
{
	ITEM_VALUE_TYPE_FLOAT = 0,
	ITEM_VALUE_TYPE_STR = 1,
	ITEM_VALUE_TYPE_LOG = 2,
	ITEM_VALUE_TYPE_UINT64 = 3,
	ITEM_VALUE_TYPE_TEXT = 4,
	ITEM_VALUE_TYPE_MAX = 5,
	ITEM_VALUE_TYPE_NONE = 6
} tvk_item_value_type_t;

typedef enum
{
	INTERFACE_TYPE_AGENT = 1,
	INTERFACE_TYPE_SNMP = 2,
	INTERFACE_TYPE_IPMI = 3,
	INTERFACE_TYPE_JMX = 4,
	INTERFACE_TYPE_ANY = 255
} tvk_interface_type_t;

typedef enum
{
	SVC_SSH = 0,
	SVC_LDAP,
	SVC_SMTP,
	SVC_FTP,
	SVC_HTTP,
	SVC_POP,
	SVC_NNTP,
	SVC_IMAP,
	SVC_TCP,
	SVC_AGENT,
	SVC_SNMPv1,
	SVC_SNMPv2c,
	SVC_ICMPPING,
	SVC_SNMPv3,
	SVC_HTTPS,
	SVC_TELNET
} tvk_dservice_type_t;

// Names of process types (0 .. TVK_PROCESS_TYPE_COUNT - 1), program kinds and
// result codes.  get_process_type_string ends the process for an unknown
// type; the other functions return "unknown" (or "SYSINFO_UNKNOWN").
const char *get_process_type_string(unsigned char proc_type);
int get_process_type_by_name(const char *proc_type_str);
const char *get_program_type_string(unsigned char program_type);
const char *tvk_result_string(int result);
const char *tvk_sysinfo_ret_string(int ret);

const char *tvk_permission_string(int perm);
const char *tvk_agent_type_string(tvk_item_type_t item_type);
const char *tvk_item_value_type_string(tvk_item_value_type_t value_type);
const char *tvk_interface_type_string(tvk_interface_type_t type);
const char *tvk_item_logtype_string(int logtype);
const char *tvk_dservice_type_string(tvk_dservice_type_t service);
const char *tvk_alert_type_string(int type);
const char *tvk_alert_status_string(int type, int status);
const char *tvk_escalation_status_string(int status);
const char *tvk_trigger_value_string(int value);
const char *tvk_trigger_state_string(int state);
const char *tvk_item_state_string(int state);
const char *tvk_event_value_string(int source, int object, int value);

#include "tvktime.h"
#include "tvkkey.h"
#include "tvkutf8.h"

#endif
