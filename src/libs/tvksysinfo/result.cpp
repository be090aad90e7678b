// Item requests and results: key parsing, the result slots and the
// conversions between them, parameter quoting, and the handler helpers.
#include "common.h"
#include "sysinfo.h"
#include "log.h"

#include <math.h>

#include <string>

// Holds the data model that item handlers share: a request made of a key and its parameters, and a
// result with one slot per value kind plus a bit mask in type that tells which slots are filled.
// Requests and results must be initialized before use and released with their free functions, as
// both own heap strings. Values enter through set_result_type or the small setters near the end,
// and get_result_value_by_type reads them back, converting from another filled slot when the
// wanted one is empty. Handlers report errors through the tvk_fail functions, which store a
// message and return SYSINFO_FAIL.
void init_request(AGENT_REQUEST *request)
{
	request->key = NULL;
	request->nparam = 0;
	request->params = NULL;
	request->lastlogsize = 0;
	request->mtime = 0;
	request->types = NULL;
}

// Takes over param without copying it, so it must be a heap string that the caller no longer
// frees; free_request_params releases it. params and types grow together and share the same index.
void add_request_param(AGENT_REQUEST *request, char *param, tvk_request_parameter_type_t type)
{
	request->nparam++;
	request->params = (char **)tvk_realloc(request->params, (size_t)request->nparam * sizeof(char *));
	request->params[request->nparam - 1] = param;
	request->types = (tvk_request_parameter_type_t *)tvk_realloc(
			request->types, (size_t)request->nparam * sizeof(tvk_request_parameter_type_t));
	request->types[request->nparam - 1] = type;
}

void free_request_params(AGENT_REQUEST *request)
{
	for (int i = 0; i < request->nparam; i++)
		tvk_free(request->params[i]);

	tvk_free(request->params);
	tvk_free(request->types);
	// With the count at zero a second call has no parameter strings to visit.
	request->nparam = 0;
}

void free_request(AGENT_REQUEST *request)
{
	tvk_free(request->key);
	free_request_params(request);
}

// Splits "key[a,b]" into the key "key" and the parameters "a" and "b", while plain "key" gives no
// parameters. The brackets must reach to the very end, so "key[a]x" fails. The request must be
// freshly initialized, as the fields are overwritten without releasing old values.
int parse_item_key(const char *itemkey, AGENT_REQUEST *request)
{
	const char *p = itemkey;
	size_t key_len, len;
	int nparam;

	while (SUCCEED == is_key_char((unsigned char)*p))
		p++;

	if (p == itemkey)
		return FAIL;

	key_len = (size_t)(p - itemkey);

	if ('\0' == *p)
	{
		request->key = (char *)tvk_malloc(NULL, key_len + 1);
		memcpy(request->key, itemkey, key_len);
		request->key[key_len] = '\0';
		return SUCCEED;
	}

	if ('[' != *p)
		return FAIL;

	len = strlen(p);

	// p[0] is the '[', so a closing ']' must be a later character
	if (2 > len || ']' != p[len - 1])
		return FAIL;

	std::string list(p + 1, len - 2);
	char **params;
	tvk_request_parameter_type_t *types;

	// The list is split before anything is stored, so a failure leaves the request as it was and
	// there is no key to release.
	if (0 == (nparam = split_params(list.c_str(), &params, &types)))
		return FAIL;

	request->key = (char *)tvk_malloc(NULL, key_len + 1);
	memcpy(request->key, itemkey, key_len);
	request->key[key_len] = '\0';
	request->nparam = nparam;
	request->params = params;
	request->types = types;

	return SUCCEED;
}

void tvk_log_init(tvk_log_t *log)
{
	log->value = NULL;
	log->source = NULL;
	log->timestamp = 0;
	log->severity = 0;
	log->logeventid = 0;
}

void tvk_log_free(tvk_log_t *log)
{
	tvk_free(log->source);
	tvk_free(log->value);
	// The structure itself comes from the heap too, as in log_with_value, so a tvk_log_t on the
	// stack must not be passed here.
	free(log);
}

void init_result(AGENT_RESULT *result)
{
	result->lastlogsize = 0;
	result->ui64 = 0;
	result->dbl = 0.0;
	result->str = NULL;
	result->text = NULL;
	result->msg = NULL;
	result->log = NULL;
	result->type = 0;
	result->mtime = 0;
}

void free_result(AGENT_RESULT *result)
{
	UNSET_UI64_RESULT(result);
	UNSET_DBL_RESULT(result);
	UNSET_STR_RESULT(result);
	UNSET_TEXT_RESULT(result);
	UNSET_LOG_RESULT(result);
	UNSET_MSG_RESULT(result);
}

static tvk_log_t *log_with_value(const char *value)
{
	tvk_log_t *log = (tvk_log_t *)tvk_malloc(NULL, sizeof(tvk_log_t));

	tvk_log_init(log);
	log->value = tvk_strdup(NULL, value);

	return log;
}

// the text form of an unsigned 64-bit number, as stored by every number
// conversion, so the integer and the double kind stay comparable
static int text_to_uint64(char *text, tvk_uint64_t *value)
{
	tvk_trim_integer(text);
	del_zeros(text);

	return is_uint64(text, value);
}

static int text_to_double(char *text, double *value)
{
	tvk_trim_float(text);

	return is_double(text, value);
}

// Parses or copies text into the slot for value_type and leaves the other slots alone. The text is
// worked on in place, by trimming for numbers and by replacing bad UTF-8 for the rest, so it must
// be writable; the caller keeps ownership. A number that does not parse gives FAIL with no slot
// set.
int set_result_type(AGENT_RESULT *result, int value_type, char *text)
{
	if (NULL == result)
	{
		THIS_SHOULD_NEVER_HAPPEN;
		return FAIL;
	}

	switch (value_type)
	{
		// Declared without initializers, because C++ does not let a case label jump past an
		// initialized variable in the same scope.
		double dbl;
		tvk_uint64_t ui64;

		case ITEM_VALUE_TYPE_FLOAT:
			if (SUCCEED != text_to_double(text, &dbl))
				return FAIL;

			SET_DBL_RESULT(result, dbl);
			return SUCCEED;
		case ITEM_VALUE_TYPE_STR:
			tvk_replace_invalid_utf8(text);
			SET_STR_RESULT(result, tvk_strdup(NULL, text));
			return SUCCEED;
		case ITEM_VALUE_TYPE_LOG:
			tvk_replace_invalid_utf8(text);
			SET_LOG_RESULT(result, log_with_value(text));
			return SUCCEED;
		case ITEM_VALUE_TYPE_UINT64:
			if (SUCCEED != text_to_uint64(text, &ui64))
				return FAIL;

			SET_UI64_RESULT(result, ui64);
			return SUCCEED;
		case ITEM_VALUE_TYPE_TEXT:
			tvk_replace_invalid_utf8(text);
			SET_TEXT_RESULT(result, tvk_strdup(NULL, text));
			return SUCCEED;
		default:
			return FAIL;
	}
}

void set_result_meta(AGENT_RESULT *result, tvk_uint64_t lastlogsize, int mtime)
{
	result->lastlogsize = lastlogsize;
	result->mtime = mtime;
	result->type |= RESULT_TYPE_META;
}

// Truncation toward zero.  A value below zero, not a number, or beyond the
// unsigned 64-bit range has no unsigned counterpart (the cast would be
// undefined), so it converts to nothing.
static int double_to_uint64(double dbl, tvk_uint64_t *value)
{
	// The negated comparison also catches NaN, for which every ordered comparison is false; dbl <
	// 0.0 would let it through. The upper bound is 2 to the power of 64, which a double holds
	// exactly, so the largest value accepted is the double just below it. 3.9 becomes 3.
	if (!(0.0 <= dbl) || 18446744073709551616.0 <= dbl)
		return FAIL;

	*value = (tvk_uint64_t)dbl;

	return SUCCEED;
}

static char *number_text(const AGENT_RESULT *result, int type)
{
	if (RESULT_TYPE_UINT64 == type)
		return tvk_dsprintf(NULL, TVK_FS_UI64, result->ui64);

	return tvk_dsprintf(NULL, TVK_FS_DBL, result->dbl);
}

// Tries the double, then the string, then the text, and only the first filled slot counts: if it
// does not convert, the others are not tried. The stored string itself is handed to the parser, so
// trimming done for the conversion remains visible in that slot afterwards.
static int convert_to_uint64(AGENT_RESULT *result)
{
	tvk_uint64_t value;

	if (0 != (result->type & RESULT_TYPE_DOUBLE))
	{
		if (SUCCEED != double_to_uint64(result->dbl, &value))
			return FAIL;
	}
	else if (0 != (result->type & RESULT_TYPE_STRING))
	{
		if (SUCCEED != text_to_uint64(result->str, &value))
			return FAIL;
	}
	else if (0 != (result->type & RESULT_TYPE_TEXT))
	{
		if (SUCCEED != text_to_uint64(result->text, &value))
			return FAIL;
	}
	else
		return FAIL;

	SET_UI64_RESULT(result, value);

	return SUCCEED;
}

static int convert_to_double(AGENT_RESULT *result)
{
	double value;

	// A double has 53 bits of precision, so larger integers may be rounded: 9007199254740993
	// becomes 9007199254740992.
	if (0 != (result->type & RESULT_TYPE_UINT64))
		value = (double)result->ui64;
	else if (0 != (result->type & RESULT_TYPE_STRING))
	{
		if (SUCCEED != text_to_double(result->str, &value))
			return FAIL;
	}
	else if (0 != (result->type & RESULT_TYPE_TEXT))
	{
		if (SUCCEED != text_to_double(result->text, &value))
			return FAIL;
	}
	else
		return FAIL;

	SET_DBL_RESULT(result, value);

	return SUCCEED;
}

// Multi-line text is cut, so "a\nb" gives "a", and text that starts with a line break gives an
// empty string. The text slot keeps the full value.
static int convert_to_string(AGENT_RESULT *result)
{
	char *value;

	if (0 != (result->type & RESULT_TYPE_TEXT))
	{
		// a string is one line: the text up to its first line break
		size_t len = strcspn(result->text, "\r\n");

		value = (char *)tvk_malloc(NULL, len + 1);
		memcpy(value, result->text, len);
		value[len] = '\0';
	}
	else if (0 != (result->type & RESULT_TYPE_UINT64))
		value = number_text(result, RESULT_TYPE_UINT64);
	else if (0 != (result->type & RESULT_TYPE_DOUBLE))
		value = number_text(result, RESULT_TYPE_DOUBLE);
	else
		return FAIL;

	SET_STR_RESULT(result, value);

	return SUCCEED;
}

static int convert_to_text(AGENT_RESULT *result)
{
	char *value;

	if (0 != (result->type & RESULT_TYPE_STRING))
		value = tvk_strdup(NULL, result->str);
	else if (0 != (result->type & RESULT_TYPE_UINT64))
		value = number_text(result, RESULT_TYPE_UINT64);
	else if (0 != (result->type & RESULT_TYPE_DOUBLE))
		value = number_text(result, RESULT_TYPE_DOUBLE);
	else
		return FAIL;

	SET_TEXT_RESULT(result, value);

	return SUCCEED;
}

static int convert_to_log(AGENT_RESULT *result)
{
	tvk_log_t *log;

	if (0 != (result->type & RESULT_TYPE_STRING))
		log = log_with_value(result->str);
	else if (0 != (result->type & RESULT_TYPE_TEXT))
		log = log_with_value(result->text);
	else if (0 != (result->type & (RESULT_TYPE_UINT64 | RESULT_TYPE_DOUBLE)))
	{
		// log_with_value copies its argument, whereas number_text already returns a new heap
		// string. The empty placeholder is freed and that string is put in its place, which saves
		// a second copy.
		log = log_with_value("");
		tvk_free(log->value);
		log->value = number_text(
				result, 0 != (result->type & RESULT_TYPE_UINT64) ? RESULT_TYPE_UINT64 : RESULT_TYPE_DOUBLE);
	}
	else
		return FAIL;

	SET_LOG_RESULT(result, log);

	return SUCCEED;
}

// Returns a pointer into the result, or NULL when the wanted kind is neither present nor
// convertible. It points to the slot itself, so strings come back as char ** while a log comes
// back as the tvk_log_t pointer. Nothing returned here is the caller's to free. A converted value
// is stored in its own slot beside its source, and a message is never made from another kind.
void *get_result_value_by_type(AGENT_RESULT *result, int require_type)
{
	if (NULL == result)
	{
		THIS_SHOULD_NEVER_HAPPEN;
		return NULL;
	}

	switch (require_type)
	{
		case RESULT_TYPE_UINT64:
			if (0 == (result->type & RESULT_TYPE_UINT64) && SUCCEED != convert_to_uint64(result))
				return NULL;
			return &result->ui64;
		case RESULT_TYPE_DOUBLE:
			if (0 == (result->type & RESULT_TYPE_DOUBLE) && SUCCEED != convert_to_double(result))
				return NULL;
			return &result->dbl;
		case RESULT_TYPE_STRING:
			if (0 == (result->type & RESULT_TYPE_STRING) && SUCCEED != convert_to_string(result))
				return NULL;
			return &result->str;
		case RESULT_TYPE_TEXT:
			if (0 == (result->type & RESULT_TYPE_TEXT) && SUCCEED != convert_to_text(result))
				return NULL;
			return &result->text;
		case RESULT_TYPE_LOG:
			if (0 == (result->type & RESULT_TYPE_LOG) && SUCCEED != convert_to_log(result))
				return NULL;
			return result->log;
		case RESULT_TYPE_MESSAGE:
			if (0 == (result->type & RESULT_TYPE_MESSAGE))
				return NULL;
			return &result->msg;
		default:
			return NULL;
	}
}

// Works in place, which is possible because the output never gets ahead of the input. Text that
// does not start with a quote is left alone; otherwise the last character is taken to be the
// closing quote and dropped. "a\"b" in quotes becomes a"b, and a backslash before any other
// character is kept.
void unquote_key_param(char *param)
{
	char *dst;
	const char *src, *last;
	size_t len;

	if ('"' != *param)
		return;

	// A lone quote has no closing partner and becomes the empty string.
	if (2 > (len = strlen(param)))
	{
		*param = '\0';
		return;
	}

	last = param + len - 1;

	for (dst = param, src = param + 1; src < last; src++)
	{
		if ('\\' == *src && '"' == src[1])
			continue;

		*dst++ = *src;
	}

	*dst = '\0';
}

// Unless forced, text is quoted only if it would be misread in a key: when it starts with a quote,
// a space or '[', or contains a comma or ']'. So a,b becomes "a,b" while ab is left alone. *param
// must be a heap string, as it may be reallocated, and FAIL leaves it unchanged.
int quote_key_param(char **param, int forced)
{
	size_t len = strlen(*param);

	if (0 == forced)
	{
		if ('"' != **param && ' ' != **param && '[' != **param && NULL == strchr(*param, ',') &&
				NULL == strchr(*param, ']'))
		{
			return SUCCEED;
		}
	}

	// the backslash would escape the closing quote
	if (0 != len && '\\' == (*param)[len - 1])
		return FAIL;

	// The result is built apart from the source, since the added characters would overwrite input
	// that has not been read yet.
	std::string quoted;

	quoted.reserve(tvk_get_escape_string_len(*param, "\"") + 2);
	quoted += '"';

	for (const char *p = *param; '\0' != *p; p++)
	{
		if ('"' == *p)
			quoted += '\\';

		quoted += *p;
	}

	quoted += '"';

	*param = (char *)tvk_realloc(*param, tvk_get_escape_string_len(*param, "\"") + 3);
	// The extra byte copies the terminator: a"b turns into six characters with its quotes and
	// backslash, so seven bytes are copied.
	memcpy(*param, quoted.c_str(), quoted.size() + 1);

	return SUCCEED;
}

// handler helpers

void tvk_set_msg_result(AGENT_RESULT *result, const char *fmt, ...)
{
	va_list args;
	char *msg;

	va_start(args, fmt);
	msg = tvk_dvsprintf(NULL, fmt, args);
	va_end(args);

	// The message is formatted before the slot is set, so an argument may still point into the
	// previous message.
	SET_MSG_RESULT(result, msg);
}

int tvk_fail_msg(AGENT_RESULT *result, const char *fmt, ...)
{
	va_list args;
	char *msg;

	va_start(args, fmt);
	msg = tvk_dvsprintf(NULL, fmt, args);
	va_end(args);

	SET_MSG_RESULT(result, msg);

	// The fixed return value lets a handler report and leave in one statement.
	return SYSINFO_FAIL;
}

int tvk_fail_too_many_params(AGENT_RESULT *result)
{
	SET_MSG_RESULT(result, tvk_strdup(NULL, "Too many parameters."));

	return SYSINFO_FAIL;
}

const char *tvk_invalid_param_text(int num)
{
	static const char *const texts[] = {"Invalid first parameter.", "Invalid second parameter.",
			"Invalid third parameter.", "Invalid fourth parameter.", "Invalid fifth parameter.",
			"Invalid sixth parameter.", "Invalid seventh parameter.", "Invalid eighth parameter.",
			"Invalid ninth parameter.", "Invalid tenth parameter."};

	// num counts from 1 as in the messages, so 2 picks texts[1], "Invalid second parameter."; 0 or
	// 11 falls through to the general text.
	if (1 <= num && num <= (int)ARRSIZE(texts))
		return texts[num - 1];

	return "Invalid parameter.";
}

int tvk_fail_invalid_param(AGENT_RESULT *result, int num)
{
	// The texts are constants, while the result owns and later frees its message, so a heap copy
	// is stored.
	SET_MSG_RESULT(result, tvk_strdup(NULL, tvk_invalid_param_text(num)));

	return SYSINFO_FAIL;
}

void tvk_set_str_result(AGENT_RESULT *result, const char *str)
{
	SET_STR_RESULT(result, tvk_strdup(NULL, TVK_NULL2EMPTY_STR(str)));
}

void tvk_set_text_result(AGENT_RESULT *result, const char *text)
{
	// The result gets its own copy and the caller keeps its string, which EXECUTE_STR relies on
	// when it frees the command output right after this call.
	SET_TEXT_RESULT(result, tvk_strdup(NULL, TVK_NULL2EMPTY_STR(text)));
}
