// Strict JSON validator: checks a whole text once, so navigation can then walk it without checks;
// and the opening of a sub-element by a definite path.

#include "common.h"
#include "tvkjson.h"
#include "tvkjsonpath.h"

// Measures JSON by recursive descent: each parser gets the position of its construct and returns
// the length it covers, or 0 after storing a message. tvk_json_validate accepts one whole
// document, while json_parse_value measures a single value within a longer text. Values, objects
// and arrays call each other with a nesting level that bounds the recursion. tvk_json_open_path
// applies the same measuring and the walkers to follow a compiled path to one element.
static tvk_int64_t json_parse_value_level(const char *start, char **error, int level);

// stores the message, with the rest of the text from ptr when a position is known; always 0
static tvk_int64_t json_error(const char *message, const char *ptr, char **error)
{
	// Callers that only want the length pass a null error. Otherwise *error must start as null or
	// as an allocated text, since it is handed to tvk_dsprintf as the old one.
	if (NULL != error)
	{
		if (NULL != ptr)
			*error = tvk_dsprintf(*error, "%s at: '%s'", message, ptr);
		else
			*error = tvk_dsprintf(*error, "%s", message);
	}

	return 0;
}

static int json_is_whitespace(char c)
{
	return ' ' == c || '\t' == c || '\r' == c || '\n' == c;
}

static const char *json_skip_whitespace(const char *p)
{
	while (json_is_whitespace(*p))
		p++;

	return p;
}

static int json_is_digit(char c)
{
	return '0' <= c && c <= '9';
}

// Stops at the first character that does not fit, the NUL included, so it does not read past the
// end of the text.
int tvk_is_valid_json_hex(const char *p)
{
	int i;

	for (i = 0; i < 4; i++, p++)
	{
		if (!json_is_digit(*p) && !('a' <= *p && *p <= 'f') && !('A' <= *p && *p <= 'F'))
			return FAIL;
	}

	return SUCCEED;
}

// start is at the opening quote
static tvk_int64_t json_parse_string(const char *start, char **error)
{
	// The length returned includes both quotes: 4 for "ab".
	const char *ptr = start + 1;

	while ('"' != *ptr)
	{
		if ('\0' == *ptr)
			return json_error("unexpected end of string data", NULL, error);

		if ('\\' == *ptr)
		{
			const char *escape_start = ptr;

			switch (*++ptr)
			{
				case '"':
				case '\\':
				case '/':
				case 'b':
				case 'f':
				case 'n':
				case 'r':
				case 't':
					break;
				case 'u':
					if (SUCCEED != tvk_is_valid_json_hex(ptr + 1))
					{
						return json_error("invalid escape sequence in string", escape_start, error);
					}
					// Four digits were just confirmed, so this cannot jump over the NUL; the step
					// at the end of the loop passes the last one.
					ptr += 4;
					break;
				case '\0':
					return json_error("invalid escape sequence in string", escape_start, error);
				default:
					return json_error("invalid escape sequence in string data", escape_start, error);
			}
		}
		else if (0x20 > (unsigned char)*ptr)
			return json_error("invalid control character in string data", ptr, error);

		ptr++;
	}

	return ptr - start + 1;
}

// Looks only at the letters of text. For nullx it returns 4, and the x is then refused by the
// container, which expects a comma or its closing bracket.
static tvk_int64_t json_parse_literal(const char *start, const char *text, char **error)
{
	const char *ptr = start;

	for (; '\0' != *text; ptr++, text++)
	{
		if (*ptr != *text)
			return json_error("invalid literal value", start, error);
	}

	return ptr - start;
}

// Returns the length of the number and leaves what follows to the caller: -12.5e3 gives 7. digits
// counts the integer part only, so -.5 is refused.
static tvk_int64_t json_parse_number(const char *start, char **error)
{
	const char *ptr = start;
	char first_digit = '\0';
	int point = 0, digits = 0;

	if ('-' == *ptr)
		ptr++;

	for (;; ptr++)
	{
		if ('.' == *ptr)
		{
			if (0 != point)
				break;
			point = 1;
		}
		else if (json_is_digit(*ptr))
		{
			if (0 == point)
			{
				// A leading zero must stand alone: 0.5 passes, while in 012 the second digit meets
				// first_digit '0' and fails.
				if (0 == digits)
					first_digit = *ptr;
				else if ('0' == first_digit)
					return json_error("invalid numeric value format", start, error);

				digits++;
			}
		}
		else
			break;
	}

	if (0 == digits)
		return json_error("invalid numeric value format", start, error);

	if ('e' == *ptr || 'E' == *ptr)
	{
		if ('\0' == *++ptr)
			return json_error("unexpected end of numeric value", NULL, error);

		if ('+' == *ptr || '-' == *ptr)
		{
			if ('\0' == *++ptr)
				return json_error("unexpected end of numeric value", NULL, error);
		}

		if (!json_is_digit(*ptr))
			return json_error("invalid power value of number in E notation", ptr, error);

		while (json_is_digit(*++ptr))
			;
	}

	return ptr - start;
}

// level counts the containers already open around start, which is at '{'
static tvk_int64_t json_parse_object(const char *start, char **error, int level)
{
	const char *ptr;
	tvk_int64_t len;

	// Bounds the recursion, so deeply nested input cannot exhaust the call stack. The outermost
	// container has level 0, hence TVK_JSON_MAX_DEPTH containers may be open at once.
	if (TVK_JSON_MAX_DEPTH <= level)
		return json_error("nesting of objects and arrays is deeper than 64 levels", start, error);

	ptr = json_skip_whitespace(start + 1);

	if ('}' != *ptr)
	{
		for (;;)
		{
			if ('"' != *ptr)
				return json_error("invalid object name", ptr, error);

			if (0 == (len = json_parse_string(ptr, error)))
				return 0;

			ptr = json_skip_whitespace(ptr + len);

			if (':' != *ptr)
				return json_error("invalid object name/value separator", ptr, error);

			if (0 == (len = json_parse_value_level(ptr + 1, error, level + 1)))
				return 0;

			// The value's length includes the blanks before it. In {"a": 1} the colon is at 4 and
			// the value measures 2, so ptr lands on the brace at 7 and the object's length is 8.
			ptr = json_skip_whitespace(ptr + 1 + len);

			if (',' == *ptr)
			{
				// The loop then demands a name, so a comma before the closing brace is an error.
				ptr = json_skip_whitespace(ptr + 1);
				continue;
			}

			if ('}' != *ptr)
				return json_error("invalid object format, expected closing character '}'", ptr, error);

			break;
		}
	}

	return ptr - start + 1;
}

// level counts the containers already open around start, which is at '['
static tvk_int64_t json_parse_array(const char *start, char **error, int level)
{
	const char *ptr;
	tvk_int64_t len;

	if (TVK_JSON_MAX_DEPTH <= level)
		return json_error("nesting of objects and arrays is deeper than 64 levels", start, error);

	ptr = json_skip_whitespace(start + 1);

	if (']' != *ptr)
	{
		for (;;)
		{
			if (0 == (len = json_parse_value_level(ptr, error, level + 1)))
				return 0;

			ptr = json_skip_whitespace(ptr + len);

			if (',' == *ptr)
			{
				// The next round needs a value, so a comma before the closing bracket is refused
				// here too.
				ptr++;
				continue;
			}

			if (']' != *ptr)
				return json_error("invalid array format, expected closing character ']'", ptr, error);

			break;
		}
	}

	return ptr - start + 1;
}

static tvk_int64_t json_parse_value_level(const char *start, char **error, int level)
{
	// Blanks before the value are accepted and counted in the result, so callers can add it to the
	// position they passed in.
	const char *ptr = json_skip_whitespace(start);
	tvk_int64_t len;

	switch (*ptr)
	{
		case '\0':
			return json_error("unexpected end of object value", NULL, error);
		case '"':
			len = json_parse_string(ptr, error);
			break;
		case '{':
			len = json_parse_object(ptr, error, level);
			break;
		case '[':
			len = json_parse_array(ptr, error, level);
			break;
		case 't':
			len = json_parse_literal(ptr, "true", error);
			break;
		case 'f':
			len = json_parse_literal(ptr, "false", error);
			break;
		case 'n':
			len = json_parse_literal(ptr, "null", error);
			break;
		case '-':
		case '0':
		case '1':
		case '2':
		case '3':
		case '4':
		case '5':
		case '6':
		case '7':
		case '8':
		case '9':
			len = json_parse_number(ptr, error);
			break;
		default:
			return json_error("invalid JSON object value starting character", ptr, error);
	}

	if (0 == len)
		return 0;

	return ptr - start + len;
}

// Text after the value is not looked at, which lets the walkers measure an element in the middle
// of a document.
tvk_int64_t json_parse_value(const char *start, char **error)
{
	return json_parse_value_level(start, error, 0);
}

// Accepts only an object or an array at the top, with nothing but blanks around it. The length
// counts from the opening bracket, not from start: two blanks followed by {} give 2.
tvk_int64_t tvk_json_validate(const char *start, char **error)
{
	const char *ptr = json_skip_whitespace(start);
	tvk_int64_t len;

	switch (*ptr)
	{
		case '{':
			len = json_parse_object(ptr, error, 0);
			break;
		case '[':
			len = json_parse_array(ptr, error, 0);
			break;
		default:
			return json_error("invalid object format, expected opening character '{' or '['", ptr, error);
	}

	if (0 == len)
		return 0;

	start = json_skip_whitespace(ptr + len);

	if ('\0' != *start)
		return json_error("invalid character following JSON object", start, error);

	return len;
}

// The one element a definite path of names and indexes addresses: compiled
// like a query, then followed segment by segment without collecting matches.
int tvk_json_open_path(const struct tvk_json_parse *jp, const char *path, struct tvk_json_parse *out)
{
	// A working copy, narrowed by each segment; *out is written only after the last one and stays
	// untouched on failure.
	struct tvk_json_parse object = *jp;
	tvk_jsonpath_t jsonpath;
	int ret = FAIL;

	if (SUCCEED != tvk_jsonpath_compile(path, &jsonpath))
		return FAIL;

	if (0 == jsonpath.definite)
	{
		tvk_set_json_strerror("cannot use indefinite path when opening sub element");
		goto out;
	}

	for (int i = 0; i < jsonpath.segments_num; i++)
	{
		const tvk_jsonpath_segment_t *segment = &jsonpath.segments[i];
		const char *p = NULL;

		// Functions do not make a path indefinite, so $.a.length() gets past the test above and is
		// stopped here.
		if (TVK_JSONPATH_SEGMENT_MATCH_LIST != segment->type)
		{
			tvk_set_json_strerror("jsonpath segment %d is not a name or index", i + 1);
			goto out;
		}

		if (TVK_JSONPATH_LIST_INDEX == segment->data.list.type)
		{
			int index;

			if ('[' != *object.start)
				goto out;

			memcpy(&index, segment->data.list.values->data, sizeof(int));

			// as in a query, a negative index counts from the end
			if (0 > index)
				index += tvk_json_count(&object);

			if (0 <= index)
			{
				// With index -1 and 3 elements, index became 2: the walk passes two elements and
				// stops on the third with index 0. An index still negative after the addition
				// skips the walk, so p stays null and counts as out of bounds.
				while (NULL != (p = tvk_json_next(&object, p)) && 0 != index)
					index--;
			}

			if (NULL == p)
			{
				tvk_set_json_strerror("array index out of bounds in jsonpath segment %d", i + 1);
				goto out;
			}
		}
		else if ('{' != *object.start ||
				NULL == (p = tvk_json_pair_by_name(&object, segment->data.list.values->data)))
		{
			tvk_set_json_strerror("object not found in jsonpath segment %d", i + 1);
			goto out;
		}

		object.start = p;

		// There is no closing bracket for a scalar, so its measured length gives the end.
		if (NULL == (object.end = __tvk_json_rbracket(p)))
			object.end = p + json_parse_value(p, NULL) - 1;
	}

	*out = object;
	ret = SUCCEED;
out:
	tvk_jsonpath_clear(&jsonpath);

	return ret;
}
