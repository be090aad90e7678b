#ifndef TARVIK_TVKJSON_H
#define TARVIK_TVKJSON_H

// JSON texts: a builder whose text is complete after every call, a strict
// validator, and in-place navigation over validated text.
//
// Implemented in src/libs/tvkjson/: json.cpp, json_parser.cpp (the validator
// and tvk_json_open_path, which compiles its path as jsonpath.cpp does).

#include "tvktypes.h"

#define TVK_JSON_STAT_BUF_LEN 4096

// the validator refuses deeper nesting rather than exhausting the stack
#define TVK_JSON_MAX_DEPTH 64

typedef enum
{
	TVK_JSON_EMPTY = 0,
	TVK_JSON_COMMA
} tvk_json_status_t;

typedef enum
{
	TVK_JSON_TYPE_UNKNOWN = 0,
	TVK_JSON_TYPE_STRING,
	TVK_JSON_TYPE_INT,
	TVK_JSON_TYPE_ARRAY,
	TVK_JSON_TYPE_OBJECT,
	TVK_JSON_TYPE_NULL,
	TVK_JSON_TYPE_TRUE,
	TVK_JSON_TYPE_FALSE
} tvk_json_type_t;

struct tvk_json
{
	char *buffer;
	char buf_stat[TVK_JSON_STAT_BUF_LEN];
	size_t buffer_allocated;
	size_t buffer_offset;
	size_t buffer_size;
	tvk_json_status_t status;
	int level;
};

// a read-only span of the caller's text; owns nothing
struct tvk_json_parse
{
	const char *start;
	const char *end;
};

// builder
void tvk_json_init(struct tvk_json *j, size_t allocate);
void tvk_json_initarray(struct tvk_json *j, size_t allocate);
void tvk_json_clean(struct tvk_json *j);
void tvk_json_cleanarray(struct tvk_json *j);
void tvk_json_free(struct tvk_json *j);
void tvk_json_addobject(struct tvk_json *j, const char *name);
void tvk_json_addarray(struct tvk_json *j, const char *name);
void tvk_json_addstring(struct tvk_json *j, const char *name, const char *string, tvk_json_type_t type);
void tvk_json_adduint64(struct tvk_json *j, const char *name, tvk_uint64_t value);
void tvk_json_addint64(struct tvk_json *j, const char *name, tvk_int64_t value);
void tvk_json_addfloat(struct tvk_json *j, const char *name, double value);
void tvk_json_addraw(struct tvk_json *j, const char *name, const char *data);
int tvk_json_close(struct tvk_json *j);
void tvk_json_escape(char **string);

// the one error text of the JSON library (builder, parser, JSONPath)
const char *tvk_json_strerror(void);
void tvk_set_json_strerror(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// parser and navigation
int tvk_json_open(const char *buffer, struct tvk_json_parse *jp);
const char *tvk_json_next(const struct tvk_json_parse *jp, const char *p);
const char *tvk_json_next_value(
		const struct tvk_json_parse *jp, const char *p, char *string, size_t len, tvk_json_type_t *type);
const char *tvk_json_next_value_dyn(const struct tvk_json_parse *jp, const char *p, char **string,
		size_t *string_alloc, tvk_json_type_t *type);
const char *tvk_json_pair_next(const struct tvk_json_parse *jp, const char *p, char *name, size_t len);
const char *tvk_json_pair_by_name(const struct tvk_json_parse *jp, const char *name);
int tvk_json_value_by_name(
		const struct tvk_json_parse *jp, const char *name, char *string, size_t len, tvk_json_type_t *type);
int tvk_json_value_by_name_dyn(const struct tvk_json_parse *jp, const char *name, char **string,
		size_t *string_alloc, tvk_json_type_t *type);
const char *tvk_json_decodevalue(const char *p, char *string, size_t size, tvk_json_type_t *type);
const char *tvk_json_decodevalue_dyn(const char *p, char **string, size_t *string_alloc, tvk_json_type_t *type);
int tvk_json_brackets_open(const char *p, struct tvk_json_parse *jp);
int tvk_json_brackets_by_name(const struct tvk_json_parse *jp, const char *name, struct tvk_json_parse *out);
int tvk_json_object_is_empty(const struct tvk_json_parse *jp);
int tvk_json_count(const struct tvk_json_parse *jp);

// Makes out span the one element that a definite path of names and indexes
// addresses in jp (a negative index counts from the end): SUCCEED, or FAIL,
// with the JSON error text set except for an index applied to a non-array.
int tvk_json_open_path(const struct tvk_json_parse *jp, const char *path, struct tvk_json_parse *out);

// validator: lengths of what was consumed, 0 with the message in *error
tvk_int64_t tvk_json_validate(const char *start, char **error);
tvk_int64_t json_parse_value(const char *start, char **error);

// shared by the files of the JSON library (navigation, validator, JSONPath)
tvk_json_type_t __tvk_json_type(const char *p);
const char *__tvk_json_rbracket(const char *p);
int tvk_is_valid_json_hex(const char *p);
unsigned int tvk_hex2num(char c);

#endif
