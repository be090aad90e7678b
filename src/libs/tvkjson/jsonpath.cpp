// JSONPath: compiling a path (filters into postfix order), walking a validated
// text for matches, evaluating filters on a variant stack, and formatting or
// reducing the matches.

#include "common.h"
#include "tvkjsonpath.h"
#include "tvkregexp.h"

// indexed by token type
static const tvk_jsonpath_token_def_t jsonpath_tokens[] = {
		{TVK_JSONPATH_TOKEN_GROUP_NONE, 0}, // no token has type 0
		{TVK_JSONPATH_TOKEN_GROUP_OPERAND, 0}, // TVK_JSONPATH_TOKEN_PATH_ABSOLUTE
		{TVK_JSONPATH_TOKEN_GROUP_OPERAND, 0}, // TVK_JSONPATH_TOKEN_PATH_RELATIVE
		{TVK_JSONPATH_TOKEN_GROUP_OPERAND, 0}, // TVK_JSONPATH_TOKEN_CONST_STR
		{TVK_JSONPATH_TOKEN_GROUP_OPERAND, 0}, // TVK_JSONPATH_TOKEN_CONST_NUM
		{TVK_JSONPATH_TOKEN_GROUP_NONE, 0}, // TVK_JSONPATH_TOKEN_PAREN_LEFT
		{TVK_JSONPATH_TOKEN_GROUP_NONE, 0}, // TVK_JSONPATH_TOKEN_PAREN_RIGHT
		{TVK_JSONPATH_TOKEN_GROUP_OPERATOR2, 4}, // TVK_JSONPATH_TOKEN_OP_PLUS
		{TVK_JSONPATH_TOKEN_GROUP_OPERATOR2, 4}, // TVK_JSONPATH_TOKEN_OP_MINUS
		{TVK_JSONPATH_TOKEN_GROUP_OPERATOR2, 3}, // TVK_JSONPATH_TOKEN_OP_MULT
		{TVK_JSONPATH_TOKEN_GROUP_OPERATOR2, 3}, // TVK_JSONPATH_TOKEN_OP_DIV
		{TVK_JSONPATH_TOKEN_GROUP_OPERATOR2, 7}, // TVK_JSONPATH_TOKEN_OP_EQ
		{TVK_JSONPATH_TOKEN_GROUP_OPERATOR2, 7}, // TVK_JSONPATH_TOKEN_OP_NE
		{TVK_JSONPATH_TOKEN_GROUP_OPERATOR2, 6}, // TVK_JSONPATH_TOKEN_OP_GT
		{TVK_JSONPATH_TOKEN_GROUP_OPERATOR2, 6}, // TVK_JSONPATH_TOKEN_OP_GE
		{TVK_JSONPATH_TOKEN_GROUP_OPERATOR2, 6}, // TVK_JSONPATH_TOKEN_OP_LT
		{TVK_JSONPATH_TOKEN_GROUP_OPERATOR2, 6}, // TVK_JSONPATH_TOKEN_OP_LE
		{TVK_JSONPATH_TOKEN_GROUP_OPERATOR1, 2}, // TVK_JSONPATH_TOKEN_OP_NOT
		{TVK_JSONPATH_TOKEN_GROUP_OPERATOR2, 11}, // TVK_JSONPATH_TOKEN_OP_AND
		{TVK_JSONPATH_TOKEN_GROUP_OPERATOR2, 12}, // TVK_JSONPATH_TOKEN_OP_OR
		{TVK_JSONPATH_TOKEN_GROUP_OPERATOR2, 7}, // TVK_JSONPATH_TOKEN_OP_REGEXP
};

// the operators as written, for the text of a compiled expression
static const char *const jsonpath_operator_texts[] = {NULL, NULL, NULL, NULL, NULL, "(", ")", "+", "-", "*", "/",
		"==", "!=", ">", ">=", "<", "<=", "!", "&&", "||", "=~"};

// Holds the operand stack of a filter and the list of matches. Their elements own memory, so they
// are emptied with jsonpath_stack_clear and tvk_vector_json_clear_ext, which free it first.
TVK_VECTOR_IMPL(var, tvk_variant_t)
TVK_VECTOR_IMPL(json, tvk_json_element_t)

void tvk_vector_json_add_element(tvk_vector_json_t *elements, const char *name, const char *value)
{
	tvk_json_element_t element;

	// The name is copied because callers build it in a local buffer, but value stays a pointer
	// into the JSON text, which must outlive the list.
	element.name = tvk_strdup(NULL, name);
	element.value = value;
	tvk_vector_json_append(elements, element);
}

// Frees the names only; the values belong to the text they point into.
void tvk_vector_json_clear_ext(tvk_vector_json_t *elements)
{
	for (int i = 0; i < elements->values_num; i++)
		tvk_free(elements->values[i].name);

	tvk_vector_json_clear(elements);
}

// A smaller number binds tighter: 2 for !, 3 for * and /, 12 for ||.
static int jsonpath_token_precedence(int type)
{
	return jsonpath_tokens[type].precedence;
}

static int jsonpath_token_group(int type)
{
	return jsonpath_tokens[type].group;
}

// Takes the position where parsing stopped and returns FAIL, so that a parser can report and leave
// in one statement.
static int tvk_jsonpath_error(const char *path)
{
	if ('\0' != *path)
		tvk_set_json_strerror("unsupported construct in jsonpath starting with: \"%s\"", path);
	else
		tvk_set_json_strerror("jsonpath was unexpectedly terminated");

	return FAIL;
}

// Copies exactly len bytes without looking for a NUL, so the caller must know they lie within
// source.
static char *jsonpath_strndup(const char *source, size_t len)
{
	char *str = (char *)tvk_malloc(NULL, len + 1);

	memcpy(str, source, len);
	str[len] = '\0';

	return str;
}

// the text between the quotes at start and end, each backslash taking the
// character after it literally
static char *jsonpath_unquote(char *value, const char *start, const char *end)
{
	char *out = value;

	// Writes at most end - start bytes including the NUL, so callers allocate that many. A pattern
	// written as '\\d' between quotes becomes \d, which is how a backslash reaches a regular
	// expression.
	for (start++; start < end; start++)
	{
		if ('\\' == *start && start + 1 < end)
			start++;

		*out++ = *start;
	}

	*out = '\0';

	return value;
}

static char *jsonpath_unquote_dyn(const char *start, const char *end)
{
	return jsonpath_unquote((char *)tvk_malloc(NULL, (size_t)(end - start)), start, end);
}

// Node and payload share one block: size bytes follow the header, holding a name with its NUL or
// the bytes of an int.
static tvk_jsonpath_list_node_t *jsonpath_list_create_node(size_t size)
{
	return (tvk_jsonpath_list_node_t *)tvk_malloc(NULL, offsetof(tvk_jsonpath_list_node_t, data) + size);
}

static void jsonpath_list_free(tvk_jsonpath_list_node_t *list)
{
	while (NULL != list)
	{
		// Must be read before the node is freed.
		tvk_jsonpath_list_node_t *next = list->next;

		tvk_free(list);
		list = next;
	}
}

// Operands keep their text for evaluation and error messages, while operators and parentheses are
// told by type alone. A quoted constant is stored unquoted; its closing quote is the last of the
// len characters.
static tvk_jsonpath_token_t *jsonpath_create_token(int type, const char *text, size_t len)
{
	tvk_jsonpath_token_t *token = (tvk_jsonpath_token_t *)tvk_malloc(NULL, sizeof(tvk_jsonpath_token_t));

	token->type = (unsigned char)type;

	switch (type)
	{
		case TVK_JSONPATH_TOKEN_CONST_STR:
			token->data = jsonpath_unquote_dyn(text, text + len - 1);
			break;
		case TVK_JSONPATH_TOKEN_PATH_ABSOLUTE:
		case TVK_JSONPATH_TOKEN_PATH_RELATIVE:
		case TVK_JSONPATH_TOKEN_CONST_NUM:
			token->data = jsonpath_strndup(text, len);
			break;
		default:
			token->data = NULL;
			break;
	}

	return token;
}

// Takes a void pointer so that it can serve as the cleanup callback of the token vectors.
static void jsonpath_token_free(void *data)
{
	tvk_jsonpath_token_t *token = (tvk_jsonpath_token_t *)data;

	tvk_free(token->data);
	tvk_free(token);
}

// Makes room for num more segments. The array may move, so a segment pointer taken before this
// call is no longer valid. From an allocation of 0 a request for 4 gives 4, and the fifth segment
// doubles that to 8.
static void jsonpath_reserve(tvk_jsonpath_t *jsonpath, int num)
{
	int needed = jsonpath->segments_num + num, old_alloc = jsonpath->segments_alloc;

	if (needed <= jsonpath->segments_alloc)
		return;

	jsonpath->segments_alloc *= 2;

	if (jsonpath->segments_alloc < needed)
		jsonpath->segments_alloc = needed;

	jsonpath->segments = (tvk_jsonpath_segment_t *)tvk_realloc(
			jsonpath->segments, sizeof(tvk_jsonpath_segment_t) * (size_t)jsonpath->segments_alloc);

	// the parsers fill only the fields their segment type uses
	memset(jsonpath->segments + old_alloc, 0,
			sizeof(tvk_jsonpath_segment_t) * (size_t)(jsonpath->segments_alloc - old_alloc));
}

// Also frees a path whose compilation failed part way, so a segment's type must say truthfully
// what it owns at any time. A zeroed path has no segments to visit.
void tvk_jsonpath_clear(tvk_jsonpath_t *jsonpath)
{
	for (int i = 0; i < jsonpath->segments_num; i++)
	{
		tvk_jsonpath_segment_t *segment = &jsonpath->segments[i];

		switch (segment->type)
		{
			case TVK_JSONPATH_SEGMENT_MATCH_LIST:
				jsonpath_list_free(segment->data.list.values);
				break;
			case TVK_JSONPATH_SEGMENT_MATCH_EXPRESSION:
				tvk_vector_ptr_clear_ext(&segment->data.expression.tokens, jsonpath_token_free);
				tvk_vector_ptr_destroy(&segment->data.expression.tokens);
				break;
			default:
				break;
		}
	}

	tvk_free(jsonpath->segments);
	jsonpath->segments_num = 0;
	jsonpath->segments_alloc = 0;
}

// *****************************************************************************
// path syntax                                                                 *
// *****************************************************************************

static int jsonpath_is_blank(char c)
{
	return ' ' == c || '\t' == c || '\r' == c || '\n' == c;
}

static const char *jsonpath_skip_blanks(const char *p)
{
	while (0 != jsonpath_is_blank(*p))
		p++;

	return p;
}

static int jsonpath_is_digit(char c)
{
	return '0' <= c && c <= '9';
}

static int jsonpath_is_name_char(char c)
{
	return jsonpath_is_digit(c) || ('a' <= c && c <= 'z') || ('A' <= c && c <= 'Z') || '_' == c;
}

// the closing quote of the quoted text at start (a backslash escapes the next
// character), or the terminating NUL
static const char *jsonpath_find_quote_end(const char *start)
{
	// Because an escaped quote is stepped over, callers can test the returned position for NUL to
	// detect an unterminated string.
	const char *p;

	for (p = start + 1; '\0' != *p && *start != *p; p++)
	{
		if ('\\' == *p && '\0' != p[1])
			p++;
	}

	return p;
}

static void jsonpath_list_append(tvk_jsonpath_list_node_t ***tail, tvk_jsonpath_list_node_t *node)
{
	// tail is the address of the link to fill next, so the first node needs no special case and
	// the list keeps the written order.
	node->next = NULL;
	**tail = node;
	*tail = &node->next;
}

// ['a', "b"]: start is at the first quote
static int jsonpath_parse_names(const char *start, tvk_jsonpath_segment_t *segment, const char **next)
{
	tvk_jsonpath_list_node_t **tail = &segment->data.list.values;
	const char *ptr = start;

	// The type is set before any node exists, so that tvk_jsonpath_clear frees the nodes already
	// linked when a later name is bad.
	segment->type = TVK_JSONPATH_SEGMENT_MATCH_LIST;
	segment->data.list.type = TVK_JSONPATH_LIST_NAME;

	for (;;)
	{
		const char *end;
		tvk_jsonpath_list_node_t *node;

		ptr = jsonpath_skip_blanks(ptr);

		// Also reached after a comma, so ['a',] is refused.
		if ('\'' != *ptr && '"' != *ptr)
			return tvk_jsonpath_error(ptr);

		for (end = ptr + 1; *ptr != *end; end++)
		{
			if ('\0' == *end)
				return tvk_jsonpath_error(end);

			// only the quote and the backslash itself may be escaped in a name
			if ('\\' == *end)
			{
				// At the end of the text end[1] is the NUL, which fits neither case, so the step
				// below cannot run past it.
				if (*ptr != end[1] && '\\' != end[1])
					return tvk_jsonpath_error(end);

				end++;
			}
		}

		// Big enough for the unquoted name and its NUL: for 'ab' the distance between the quotes
		// is 3.
		node = jsonpath_list_create_node((size_t)(end - ptr));
		jsonpath_unquote(node->data, ptr, end);
		jsonpath_list_append(&tail, node);

		ptr = jsonpath_skip_blanks(end + 1);

		if (',' == *ptr)
		{
			ptr++;
			continue;
		}

		if (']' != *ptr)
			return tvk_jsonpath_error(ptr);

		*next = ptr + 1;

		return SUCCEED;
	}
}

// an optional '-' and digits that fit into an int; *end is past the number
static int jsonpath_parse_int(const char *start, int *value, const char **end)
{
	const char *p = start;
	long long v = 0;

	if ('-' == *p)
		p++;

	if (0 == jsonpath_is_digit(*p))
		return FAIL;

	for (; 0 != jsonpath_is_digit(*p); p++)
	{
		v = v * 10 + (*p - '0');

		// Stopping here keeps v far from overflowing. One more than INT32_MAX is let through
		// because -2147483648 is a valid result; without the sign the check after the loop refuses
		// it.
		if (v > (long long)INT32_MAX + 1)
			return FAIL;
	}

	if ('-' == *start)
		v = -v;

	if (v > INT32_MAX || v < INT32_MIN)
		return FAIL;

	*value = (int)v;
	*end = p;

	return SUCCEED;
}

// [1,-1,3], [start:end], [start:], [:end]: start is after '[' and its blanks
static int jsonpath_parse_indexes(const char *start, tvk_jsonpath_segment_t *segment, const char **next)
{
	// Relies on the zeroed segment: the list starts empty and no range flag is set.
	tvk_jsonpath_list_node_t **tail = &segment->data.list.values;
	const char *ptr = start, *end;
	int value;

	// a range
	for (end = start; ']' != *end && ',' != *end && '\0' != *end; end++)
	{
		// A colon before the first comma or closing bracket decides for a range. In [1,2:3] the
		// comma comes first, so it is parsed as a list and fails at the colon.
		if (':' != *end)
			continue;

		segment->type = TVK_JSONPATH_SEGMENT_MATCH_RANGE;

		if (':' != *ptr)
		{
			// A failed parse leaves ptr where it was, so the error text starts at the bad number.
			if (SUCCEED != jsonpath_parse_int(ptr, &segment->data.range.start, &ptr))
				return tvk_jsonpath_error(ptr);

			// The flags record which bounds were written. A missing one cannot be told from its
			// value, because 0 is a valid bound too.
			segment->data.range.flags |= TVK_JSONPATH_RANGE_START;
			ptr = jsonpath_skip_blanks(ptr);

			if (':' != *ptr)
				return tvk_jsonpath_error(ptr);
		}

		ptr = jsonpath_skip_blanks(ptr + 1);

		// An omitted end leaves its flag unset, and the query then uses the element count.
		if (']' != *ptr)
		{
			if (SUCCEED != jsonpath_parse_int(ptr, &segment->data.range.end, &ptr))
				return tvk_jsonpath_error(ptr);

			segment->data.range.flags |= TVK_JSONPATH_RANGE_END;
			ptr = jsonpath_skip_blanks(ptr);

			if (']' != *ptr)
				return tvk_jsonpath_error(ptr);
		}

		*next = ptr + 1;

		return SUCCEED;
	}

	segment->type = TVK_JSONPATH_SEGMENT_MATCH_LIST;
	segment->data.list.type = TVK_JSONPATH_LIST_INDEX;

	for (;;)
	{
		tvk_jsonpath_list_node_t *node;

		ptr = jsonpath_skip_blanks(ptr);

		if (SUCCEED != jsonpath_parse_int(ptr, &value, &end))
			return tvk_jsonpath_error(ptr);

		node = jsonpath_list_create_node(sizeof(int));
		// Copied as bytes because the payload area also serves for names; readers copy it back the
		// same way.
		memcpy(node->data, &value, sizeof(int));
		jsonpath_list_append(&tail, node);

		ptr = jsonpath_skip_blanks(end);

		if (',' == *ptr)
		{
			ptr++;
			continue;
		}

		if (']' != *ptr)
			return tvk_jsonpath_error(ptr);

		*next = ptr + 1;

		return SUCCEED;
	}
}

// The length of a path operand of a filter: $ or the at sign, then any run of
// .name, [digits] and ['name'] parts.
static size_t jsonpath_parse_path(const char *start)
{
	// Only measures the text; the path is compiled when the filter is evaluated. In $.a[0]+1 it
	// takes .a and [0] and stops at the plus, which gives 6.
	const char *ptr = start + 1;

	for (;;)
	{
		const char *p;

		// A dot without a name character behind it ends the path, and the tokenizer then refuses
		// it.
		if ('.' == *ptr && 0 != jsonpath_is_name_char(ptr[1]))
		{
			for (ptr++; 0 != jsonpath_is_name_char(*ptr); ptr++)
				;
			continue;
		}

		// ptr moves past a bracket only after the closing one was seen, so a part that does not
		// fit stays outside the length.
		if ('[' != *ptr)
			break;

		if (0 != jsonpath_is_digit(ptr[1]))
		{
			for (p = ptr + 1; 0 != jsonpath_is_digit(*p); p++)
				;
		}
		else if ('\'' == ptr[1] || '"' == ptr[1])
		{
			if ('\0' == *(p = jsonpath_find_quote_end(ptr + 1)))
				break;
			p++;
		}
		else
			break;

		if (']' != *p)
			break;

		ptr = p + 1;
	}

	return (size_t)(ptr - start);
}

// The next token of a filter: its type, start and length; FAIL at a position
// that starts no token.  prev_group tells a sign from the subtraction operator.
static int jsonpath_expression_next_token(
		const char **ptr, int prev_group, int *type, const char **token_start, size_t *token_len)
{
	// On failure *ptr is not advanced, but *token_start is already set, and the caller uses it for
	// the message.
	const char *p = jsonpath_skip_blanks(*ptr), *end;
	char buffer[MAX_STRING_LEN];
	int len;

	*token_start = p;
	// Single-character tokens keep this end; the longer ones set their own.
	end = p + 1;

	switch (*p)
	{
		case '(':
			*type = TVK_JSONPATH_TOKEN_PAREN_LEFT;
			break;
		case ')':
			*type = TVK_JSONPATH_TOKEN_PAREN_RIGHT;
			break;
		case '$':
			*type = TVK_JSONPATH_TOKEN_PATH_ABSOLUTE;
			end = p + jsonpath_parse_path(p);
			break;
		case '@':
			*type = TVK_JSONPATH_TOKEN_PATH_RELATIVE;
			end = p + jsonpath_parse_path(p);
			break;
		case '\'':
		case '"':
			if ('\0' == *(end = jsonpath_find_quote_end(p)))
				return FAIL;
			*type = TVK_JSONPATH_TOKEN_CONST_STR;
			end++;
			break;
		case '+':
		case '-':
			// In @.a -1 the minus follows an operand and subtracts. In @.a > -1 it follows an
			// operator, so it becomes part of the constant -1.
			if (TVK_JSONPATH_TOKEN_GROUP_OPERAND == prev_group)
			{
				*type = ('+' == *p ? TVK_JSONPATH_TOKEN_OP_PLUS : TVK_JSONPATH_TOKEN_OP_MINUS);
				break;
			}
			// a sign where an operand is expected
			if (SUCCEED != tvk_number_parse(p + 1, &len))
				return FAIL;
			end = p + 1 + len;
			*type = TVK_JSONPATH_TOKEN_CONST_NUM;
			break;
		case '*':
			*type = TVK_JSONPATH_TOKEN_OP_MULT;
			break;
		case '/':
			*type = TVK_JSONPATH_TOKEN_OP_DIV;
			break;
		case '=':
			if ('=' == p[1])
				*type = TVK_JSONPATH_TOKEN_OP_EQ;
			else if ('~' == p[1])
				*type = TVK_JSONPATH_TOKEN_OP_REGEXP;
			else
				return FAIL;
			end = p + 2;
			break;
		case '!':
			if ('=' == p[1])
			{
				*type = TVK_JSONPATH_TOKEN_OP_NE;
				end = p + 2;
			}
			else
				*type = TVK_JSONPATH_TOKEN_OP_NOT;
			break;
		case '>':
		case '<':
			if ('=' == p[1])
			{
				*type = ('>' == *p ? TVK_JSONPATH_TOKEN_OP_GE : TVK_JSONPATH_TOKEN_OP_LE);
				end = p + 2;
			}
			else
				*type = ('>' == *p ? TVK_JSONPATH_TOKEN_OP_GT : TVK_JSONPATH_TOKEN_OP_LT);
			break;
		case '&':
		case '|':
			if (p[1] != *p)
				return FAIL;
			*type = ('&' == *p ? TVK_JSONPATH_TOKEN_OP_AND : TVK_JSONPATH_TOKEN_OP_OR);
			end = p + 2;
			break;
		default:
			// A number must begin with a digit here, so any other character starts no token.
			if (0 == jsonpath_is_digit(*p) || SUCCEED != tvk_number_parse(p, &len))
				return FAIL;
			end = p + len;
			*type = TVK_JSONPATH_TOKEN_CONST_NUM;
			break;
	}

	// a number must convert without overflow
	if (TVK_JSONPATH_TOKEN_CONST_NUM == *type)
	{
		// The number sits in the middle of the path, so it is copied out to get the terminated
		// text that is_double needs.
		if ((size_t)(end - p) >= sizeof(buffer))
			return FAIL;

		memcpy(buffer, p, (size_t)(end - p));
		buffer[end - p] = '\0';

		if (SUCCEED != is_double(buffer, NULL))
			return FAIL;
	}

	*token_len = (size_t)(end - p);
	*ptr = end;

	return SUCCEED;
}

// [?(expression)]: start is at '(' after '?'.  The tokens go into postfix order
// through an operator stack.
static int jsonpath_parse_expression(const char *start, tvk_jsonpath_segment_t *segment, const char **next)
{
	// output collects the result and operators holds what still waits for its right operand. For
	// (@.a + 2 * 3 > 5) the output is @.a, 2, 3, *, +, 5, >: the * goes on top of the waiting +,
	// and the > then sends both to the output before it waits itself.
	tvk_vector_ptr_t output, operators;
	const char *ptr = start + 1, *token_start;
	size_t token_len;
	// nesting starts at 1 for the filter's own parenthesis, which is not pushed on the operator
	// stack. prev_group starts as NONE, meaning that an operand is expected.
	int ret = FAIL, type, group, prev_group = TVK_JSONPATH_TOKEN_GROUP_NONE, nesting = 1;

	tvk_vector_ptr_create(&output);
	tvk_vector_ptr_create(&operators);

	// Each round consumes at least one character or fails at the NUL, so the loop ends.
	while (0 < nesting)
	{
		if (SUCCEED != jsonpath_expression_next_token(&ptr, prev_group, &type, &token_start, &token_len))
		{
			// the text ran out of the filter before its parentheses closed
			if ('\0' == *token_start || ']' == *token_start)
				tvk_set_json_strerror("mismatched () brackets in expression: %s", start);
			else
				tvk_jsonpath_error(token_start);
			goto out;
		}

		group = jsonpath_token_group(type);

		if (TVK_JSONPATH_TOKEN_GROUP_OPERAND == group)
		{
			// Two operands in a row have no operator between them.
			if (TVK_JSONPATH_TOKEN_GROUP_OPERAND == prev_group)
			{
				tvk_jsonpath_error(token_start);
				goto out;
			}

			tvk_vector_ptr_append(&output, jsonpath_create_token(type, token_start, token_len));
			prev_group = group;
			continue;
		}

		if (TVK_JSONPATH_TOKEN_PAREN_LEFT == type)
		{
			if (TVK_JSONPATH_TOKEN_GROUP_OPERAND == prev_group)
			{
				tvk_jsonpath_error(token_start);
				goto out;
			}

			// The pushed parenthesis is a barrier: operators inside it cannot pop those outside.
			// After it an operand is expected again.
			nesting++;
			tvk_vector_ptr_append(&operators, jsonpath_create_token(type, token_start, token_len));
			prev_group = TVK_JSONPATH_TOKEN_GROUP_NONE;
			continue;
		}

		if (TVK_JSONPATH_TOKEN_PAREN_RIGHT == type)
		{
			// Refuses () and an operator without its right operand.
			if (TVK_JSONPATH_TOKEN_GROUP_OPERAND != prev_group)
			{
				tvk_jsonpath_error(token_start);
				goto out;
			}

			// the closing parenthesis of the filter itself empties the stack below
			if (0 == --nesting)
				break;

			while (0 < operators.values_num)
			{
				tvk_jsonpath_token_t *optoken = (tvk_jsonpath_token_t *)operators.values[--operators.values_num];

				if (TVK_JSONPATH_TOKEN_PAREN_LEFT == optoken->type)
				{
					jsonpath_token_free(optoken);
					break;
				}

				tvk_vector_ptr_append(&output, optoken);
			}

			// prev_group is still OPERAND, so a closed group counts as one: (1) + 2 goes on with
			// an operator and (1) 2 is refused.
			continue;
		}

		// an operator: '!' stands where an operand is expected, the others after one
		if ((TVK_JSONPATH_TOKEN_GROUP_OPERATOR2 == group) != (TVK_JSONPATH_TOKEN_GROUP_OPERAND == prev_group))
		{
			tvk_jsonpath_error(token_start);
			goto out;
		}

		while (0 < operators.values_num)
		{
			tvk_jsonpath_token_t *optoken = (tvk_jsonpath_token_t *)operators.values[operators.values_num - 1];

			// A waiting operator of two operands with the same precedence goes out first, which
			// groups from the left: 5 - 2 - 1 becomes 5, 2, -, 1, -. A looser one stays, so in 1 +
			// 2 * 3 the + waits for the product.
			if (TVK_JSONPATH_TOKEN_PAREN_LEFT == optoken->type ||
					jsonpath_token_precedence(optoken->type) > jsonpath_token_precedence(type))
			{
				break;
			}

			tvk_vector_ptr_append(&output, optoken);
			operators.values_num--;
		}

		tvk_vector_ptr_append(&operators, jsonpath_create_token(type, token_start, token_len));
		prev_group = group;
	}

	// inner parentheses were closed on the way, so what is left are operators
	while (0 < operators.values_num)
		tvk_vector_ptr_append(&output, operators.values[--operators.values_num]);

	ptr = jsonpath_skip_blanks(ptr);

	if (']' != *ptr)
	{
		// A parenthesis after the filter has closed is one too many.
		if (')' == *ptr)
			tvk_set_json_strerror("mismatched () brackets in expression: %s", start);
		else
			tvk_jsonpath_error(ptr);
		goto out;
	}

	// The type is set only when the tokens are handed over, because tvk_jsonpath_clear destroys
	// the tokens of a segment of this type.
	segment->type = TVK_JSONPATH_SEGMENT_MATCH_EXPRESSION;
	segment->data.expression.tokens = output;
	// The segment now owns the vector's storage. A fresh one takes its place so that the cleanup
	// below does not free the tokens just handed over.
	tvk_vector_ptr_create(&output);
	*next = ptr + 1;
	ret = SUCCEED;
out:
	tvk_vector_ptr_clear_ext(&operators, jsonpath_token_free);
	tvk_vector_ptr_clear_ext(&output, jsonpath_token_free);
	tvk_vector_ptr_destroy(&operators);
	tvk_vector_ptr_destroy(&output);

	return ret;
}

// start is after '['
static int jsonpath_parse_brackets(const char *start, tvk_jsonpath_segment_t *segment, const char **next)
{
	// The first character after blanks decides the kind of segment; whatever is no star, filter or
	// quote must be a number or a range.
	const char *ptr = jsonpath_skip_blanks(start);

	switch (*ptr)
	{
		case '*':
			ptr = jsonpath_skip_blanks(ptr + 1);

			if (']' != *ptr)
				return tvk_jsonpath_error(ptr);

			segment->type = TVK_JSONPATH_SEGMENT_MATCH_ALL;
			*next = ptr + 1;
			return SUCCEED;
		case '?':
			// The parenthesis must follow the question mark directly, with no blanks between.
			if ('(' != ptr[1])
				return tvk_jsonpath_error(ptr + 1);

			return jsonpath_parse_expression(ptr + 1, segment, next);
		case '\'':
		case '"':
			return jsonpath_parse_names(ptr, segment, next);
		default:
			return jsonpath_parse_indexes(ptr, segment, next);
	}
}

// .name, .* or .function(): start is after the dot
static int jsonpath_parse_dot(const char *start, tvk_jsonpath_segment_t *segment, const char **next)
{
	static const struct
	{
		const char *name;
		tvk_jsonpath_function_type_t type;
	} functions[] = {{"min", TVK_JSONPATH_FUNCTION_MIN}, {"max", TVK_JSONPATH_FUNCTION_MAX},
			{"avg", TVK_JSONPATH_FUNCTION_AVG}, {"length", TVK_JSONPATH_FUNCTION_LENGTH},
			{"first", TVK_JSONPATH_FUNCTION_FIRST}, {"sum", TVK_JSONPATH_FUNCTION_SUM}};
	const char *ptr;
	tvk_jsonpath_list_node_t *node;
	size_t len;

	// The segment keeps its zeroed list and flags, as a star needs no data.
	if ('*' == *start)
	{
		segment->type = TVK_JSONPATH_SEGMENT_MATCH_ALL;
		*next = start + 1;
		return SUCCEED;
	}

	for (ptr = start; 0 != jsonpath_is_name_char(*ptr); ptr++)
		;

	// An empty name covers a dot at the end of the path as well as a character that cannot stand
	// in a name.
	if (0 == (len = (size_t)(ptr - start)))
		return tvk_jsonpath_error(start);

	// The parenthesis alone makes it a function: .min is an ordinary name, while .min() takes the
	// minimum.
	if ('(' == *ptr)
	{
		const char *end = jsonpath_skip_blanks(ptr + 1);

		if (')' != *end)
			return tvk_jsonpath_error(ptr);

		for (size_t i = 0; i < ARRSIZE(functions); i++)
		{
			// Comparing the lengths too keeps mi from matching min, since strncmp looks only at
			// the first len characters.
			if (len == strlen(functions[i].name) && 0 == strncmp(start, functions[i].name, len))
			{
				segment->type = TVK_JSONPATH_SEGMENT_FUNCTION;
				segment->data.function.type = functions[i].type;
				*next = end + 1;
				return SUCCEED;
			}
		}

		return tvk_jsonpath_error(start);
	}

	segment->type = TVK_JSONPATH_SEGMENT_MATCH_LIST;
	segment->data.list.type = TVK_JSONPATH_LIST_NAME;
	// One more byte than the name, for the NUL that strcmp needs later.
	node = jsonpath_list_create_node(len + 1);
	memcpy(node->data, start, len);
	node->data[len] = '\0';
	node->next = NULL;
	segment->data.list.values = node;
	*next = ptr;

	return SUCCEED;
}

// Splits the path into segments from left to right. The result is definite when it can address at
// most one element: $.a[0] is, while $.a[0,1], $.a[*] and $..a are not. Functions do not change
// that by themselves. On success the caller releases the path with tvk_jsonpath_clear.
int tvk_jsonpath_compile(const char *path, tvk_jsonpath_t *jsonpath)
{
	const char *ptr, *next = NULL;
	tvk_jsonpath_t compiled;
	int ret = SUCCEED, functions = 0;

	// Leaves the caller's path empty on failure, as the work is done in a local copy.
	memset(jsonpath, 0, sizeof(tvk_jsonpath_t));

	if ('$' != *path || '\0' == path[1])
	{
		tvk_set_json_strerror("JSONPath query must start with the root object/element $.");
		return FAIL;
	}

	memset(&compiled, 0, sizeof(compiled));
	jsonpath_reserve(&compiled, 4);
	compiled.definite = 1;

	for (ptr = path + 1; '\0' != *ptr && SUCCEED == ret; ptr = next)
	{
		tvk_jsonpath_segment_t *segment;

		// Must come before the segment's address is taken, since it may move the array.
		jsonpath_reserve(&compiled, 1);
		segment = &compiled.segments[compiled.segments_num++];

		// Takes the names of the matches instead of their values and counts as a function, so no
		// matching segment may follow it.
		if ('~' == *ptr)
		{
			segment->type = TVK_JSONPATH_SEGMENT_FUNCTION;
			segment->data.function.type = TVK_JSONPATH_FUNCTION_NAME;
			next = ptr + 1;
		}
		else if ('[' == *ptr)
		{
			// Brackets select elements, and after a function there are none left to select from.
			ret = (0 != functions ? tvk_jsonpath_error(ptr) : jsonpath_parse_brackets(ptr + 1, segment, &next));
		}
		else if ('.' == *ptr)
		{
			if ('.' == *++ptr)
			{
				// Two dots make the segment search at every depth below the current element, not
				// only among its direct contents.
				segment->detached = 1;

				if ('[' == *++ptr)
				{
					ret = (0 != functions ? tvk_jsonpath_error(ptr - 2)
										  : jsonpath_parse_brackets(ptr + 1, segment, &next));
					// The bracket form is parsed already, so the name parsing below is skipped.
					goto check;
				}
			}

			ret = jsonpath_parse_dot(ptr, segment, &next);

			// once a function was read only functions may follow
			if (SUCCEED == ret && 0 != functions && TVK_JSONPATH_SEGMENT_FUNCTION != segment->type)
				ret = tvk_jsonpath_error(ptr - 1 - segment->detached);
		}
		else
			ret = tvk_jsonpath_error(ptr);
	check:
		// Leaves before the segment's data is looked at, because a failed parser may have left its
		// list empty.
		if (SUCCEED != ret)
			break;

		switch (segment->type)
		{
			case TVK_JSONPATH_SEGMENT_MATCH_ALL:
			case TVK_JSONPATH_SEGMENT_MATCH_RANGE:
			case TVK_JSONPATH_SEGMENT_MATCH_EXPRESSION:
				compiled.definite = 0;
				break;
			case TVK_JSONPATH_SEGMENT_MATCH_LIST:
				// More than one name or index can give more than one match.
				if (NULL != segment->data.list.values->next)
					compiled.definite = 0;
				break;
			case TVK_JSONPATH_SEGMENT_FUNCTION:
				functions = 1;
				break;
			default:
				break;
		}

		// A search through all depths can find the same name several times.
		if (0 != segment->detached)
			compiled.definite = 0;
	}

	if (SUCCEED != ret)
	{
		// Covers the segment that failed too, since it was counted before it was parsed.
		tvk_jsonpath_clear(&compiled);
		return FAIL;
	}

	*jsonpath = compiled;

	return SUCCEED;
}

// *****************************************************************************
// running a query                                                             *
// *****************************************************************************

// the span of the value at p: its brackets, or its parsed length for a scalar
static int jsonpath_pointer_to_jp(const char *p, struct tvk_json_parse *jp)
{
	tvk_int64_t len;

	// The pointer must be at the value itself, without blanks before it, as the tvk_json_next walk
	// leaves it.
	if ('[' == *p || '{' == *p)
		return tvk_json_brackets_open(p, jp);

	if (0 == (len = json_parse_value(p, NULL)))
		return FAIL;

	jp->start = p;
	jp->end = p + len - 1;

	return SUCCEED;
}

// A definite path's value as a string variant: scalars decoded, objects and
// arrays as their raw text; FAIL when the path finds nothing.
static int jsonpath_extract_value(const struct tvk_json_parse *jp, const char *path, tvk_variant_t *value)
{
	struct tvk_json_parse jp_child;
	char *data = NULL, *tmp_path = NULL;
	size_t data_alloc = 0;
	int ret = FAIL;

	// Compilation accepts only paths that begin with $, so a relative one is rewritten in a copy.
	// The caller passes the element's own span as jp, which makes it the root: @.a becomes $.a
	// within the element.
	if ('@' == *path)
	{
		tmp_path = tvk_strdup(NULL, path);
		*tmp_path = '$';
		path = tmp_path;
	}

	if (SUCCEED != tvk_json_open_path(jp, path, &jp_child))
		goto out;

	// Null for an object or array, and also for a string that cannot be decoded; both then keep
	// their text as it stands in the document.
	if (NULL == tvk_json_decodevalue_dyn(jp_child.start, &data, &data_alloc, NULL))
	{
		tvk_free(data);
		data = jsonpath_strndup(jp_child.start, (size_t)(jp_child.end - jp_child.start + 1));
	}

	// Hands the block over to the variant, which is why only tmp_path is freed below.
	tvk_variant_set_str(value, data);
	ret = SUCCEED;
out:
	tvk_free(tmp_path);

	return ret;
}

// Lists the tokens in postfix order, separated by commas, as evaluation sees them: @.a > 1 appears
// as @.a,1,>. Returns FAIL for use in an error exit.
static int jsonpath_set_expression_error(const tvk_jsonpath_expression_t *expression)
{
	char *text = NULL;
	size_t text_alloc = 0, text_offset = 0;

	for (int i = 0; i < expression->tokens.values_num; i++)
	{
		const tvk_jsonpath_token_t *token = (const tvk_jsonpath_token_t *)expression->tokens.values[i];

		if (0 != i)
			tvk_chrcpy_alloc(&text, &text_alloc, &text_offset, ',');

		if (NULL != token->data)
			tvk_strcpy_alloc(&text, &text_alloc, &text_offset, token->data);
		else
			tvk_strcpy_alloc(&text, &text_alloc, &text_offset, jsonpath_operator_texts[token->type]);
	}

	tvk_set_json_strerror("invalid compiled expression: %s", TVK_NULL2EMPTY_STR(text));
	tvk_free(text);

	return FAIL;
}

// A path reads its value as text, so [?(@.a)] works as a test for existence: a missing element is
// none and gives 0, any text that is not empty gives 1. JSON null decodes to an empty text and
// gives 0.
static int jsonpath_variant_to_boolean(const tvk_variant_t *value)
{
	switch (value->type)
	{
		case VARIANT_STR:
			return '\0' != *value->data.str;
		case VARIANT_DBL:
			return 0.0 != value->data.dbl;
		case VARIANT_UI64:
			return 0 != value->data.ui64;
		default:
			return 0;
	}
}

// A variant may own a string, so each is cleared before the count is reset.
static void jsonpath_stack_clear(tvk_vector_var_t *stack)
{
	for (int i = 0; i < stack->values_num; i++)
		tvk_variant_clear(&stack->values[i]);

	tvk_vector_var_clear(stack);
}

// *result: the value of +, -, * or /; FAIL when an operand is not a number
static int jsonpath_arithmetic(int type, tvk_variant_t *left, tvk_variant_t *right, double *result)
{
	// Both operands are converted in place, which lets the text "8" read by a path take part in a
	// sum. They may stay converted on failure; the caller then drops the whole stack.
	if (SUCCEED != tvk_variant_convert(left, VARIANT_DBL) || SUCCEED != tvk_variant_convert(right, VARIANT_DBL))
		return FAIL;

	switch (type)
	{
		case TVK_JSONPATH_TOKEN_OP_PLUS:
			*result = left->data.dbl + right->data.dbl;
			break;
		case TVK_JSONPATH_TOKEN_OP_MINUS:
			*result = left->data.dbl - right->data.dbl;
			break;
		case TVK_JSONPATH_TOKEN_OP_MULT:
			*result = left->data.dbl * right->data.dbl;
			break;
		default:
			*result = left->data.dbl / right->data.dbl;
			break;
	}

	return SUCCEED;
}

static int jsonpath_compare(int type, const tvk_variant_t *left, const tvk_variant_t *right)
{
	// Only the sign of res counts, and each operator is a test of it against 0.
	int res = tvk_variant_compare(left, right);

	switch (type)
	{
		case TVK_JSONPATH_TOKEN_OP_EQ:
			return 0 == res;
		case TVK_JSONPATH_TOKEN_OP_NE:
			return 0 != res;
		case TVK_JSONPATH_TOKEN_OP_GT:
			return 0 < res;
		case TVK_JSONPATH_TOKEN_OP_GE:
			return 0 <= res;
		case TVK_JSONPATH_TOKEN_OP_LT:
			return 0 > res;
		default:
			return 0 >= res;
	}
}

// Evaluates a filter for the element whose value is at pnext; *match is 1 when
// it holds.  FAIL with the JSON error text for a bad expression or pattern.
static int jsonpath_match_expression(const struct tvk_json_parse *jp_root, const char *pnext,
		const tvk_jsonpath_expression_t *expression, int *match)
{
	// Operands are pushed, and operators replace them with their result. For @.a + 2 > 5 on
	// {"a":8} the stack goes from "8" and 2 to 10, then 10 and 5 give 1, and *match becomes 1.
	// FAIL stops the whole query, while SUCCEED with *match 0 only skips this element.
	tvk_vector_var_t stack;
	int ret = FAIL;

	*match = 0;
	tvk_vector_var_create(&stack);

	for (int i = 0; i < expression->tokens.values_num; i++)
	{
		const tvk_jsonpath_token_t *token = (const tvk_jsonpath_token_t *)expression->tokens.values[i];
		tvk_variant_t value, *left, *right;
		struct tvk_json_parse jp;
		double result;

		// A path that finds nothing leaves this value, and it is pushed all the same, so that the
		// operators still meet the number of operands they expect.
		tvk_variant_set_none(&value);

		switch (token->type)
		{
			case TVK_JSONPATH_TOKEN_PATH_ABSOLUTE:
				jsonpath_extract_value(jp_root, token->data, &value);
				tvk_vector_var_append(&stack, value);
				continue;
			case TVK_JSONPATH_TOKEN_PATH_RELATIVE:
				// a relative path reads into an object or array only: anything else fails the filter
				if (('{' != *pnext && '[' != *pnext) || SUCCEED != tvk_json_brackets_open(pnext, &jp))
				{
					ret = SUCCEED;
					goto out;
				}
				jsonpath_extract_value(&jp, token->data, &value);
				tvk_vector_var_append(&stack, value);
				continue;
			case TVK_JSONPATH_TOKEN_CONST_STR:
				tvk_variant_set_str(&value, tvk_strdup(NULL, token->data));
				tvk_vector_var_append(&stack, value);
				continue;
			case TVK_JSONPATH_TOKEN_CONST_NUM:
				// The text was checked when the path was compiled, so the conversion needs no test
				// here.
				tvk_variant_set_dbl(&value, atof(token->data));
				tvk_vector_var_append(&stack, value);
				continue;
			case TVK_JSONPATH_TOKEN_OP_NOT:
				if (0 == stack.values_num)
				{
					jsonpath_set_expression_error(expression);
					goto out;
				}
				right = &stack.values[stack.values_num - 1];
				result = (0 == jsonpath_variant_to_boolean(right) ? 1.0 : 0.0);
				// Cleared before it is overwritten, because the operand may own a string.
				tvk_variant_clear(right);
				tvk_variant_set_dbl(right, result);
				continue;
			default:
				break;
		}

		// the operators of two operands leave their result in place of the left one
		if (2 > stack.values_num)
		{
			jsonpath_set_expression_error(expression);
			goto out;
		}

		// These point into the stack and stay valid because nothing is appended before they are
		// used.
		left = &stack.values[stack.values_num - 2];
		right = &stack.values[stack.values_num - 1];

		switch (token->type)
		{
			case TVK_JSONPATH_TOKEN_OP_PLUS:
			case TVK_JSONPATH_TOKEN_OP_MINUS:
			case TVK_JSONPATH_TOKEN_OP_MULT:
			case TVK_JSONPATH_TOKEN_OP_DIV:
				// an operand that is not a number makes the filter false
				if (SUCCEED != jsonpath_arithmetic(token->type, left, right, &result))
				{
					ret = SUCCEED;
					goto out;
				}
				break;
			case TVK_JSONPATH_TOKEN_OP_AND:
				// Postfix order has both sides evaluated by now, so there is no short circuit.
				result = (0 != jsonpath_variant_to_boolean(left) && 0 != jsonpath_variant_to_boolean(right));
				break;
			case TVK_JSONPATH_TOKEN_OP_OR:
				result = (0 != jsonpath_variant_to_boolean(left) || 0 != jsonpath_variant_to_boolean(right));
				break;
			case TVK_JSONPATH_TOKEN_OP_REGEXP:
			{
				// The left operand is the text and the right one the pattern. The pattern may come
				// from the document itself, so it is compiled for each evaluation.
				tvk_regexp_t *regexp = NULL;
				const char *error = NULL;

				// A value that has no text form, such as a missing one that cannot be converted,
				// does not match and is no error.
				if (SUCCEED != tvk_variant_convert(left, VARIANT_STR) ||
						SUCCEED != tvk_variant_convert(right, VARIANT_STR))
				{
					result = 0.0;
					break;
				}

				if (SUCCEED != tvk_regexp_compile(right->data.str, &regexp, &error))
				{
					tvk_set_json_strerror("invalid regular expression in JSON path: %s", error);
					goto out;
				}

				result = (SUCCEED == tvk_regexp_match_precompiled(left->data.str, regexp) ? 1.0 : 0.0);
				tvk_regexp_free(regexp);
				break;
			}
			default:
				result = (0 != jsonpath_compare(token->type, left, right) ? 1.0 : 0.0);
				break;
		}

		// Both operands are released: the left slot takes the result, and the right one is dropped
		// from the count without any further cleanup.
		tvk_variant_clear(left);
		tvk_variant_set_dbl(left, result);
		tvk_variant_clear(right);
		stack.values_num--;
	}

	// A complete expression reduces to exactly one value; anything else means the tokens do not
	// fit together.
	if (1 != stack.values_num)
	{
		jsonpath_set_expression_error(expression);
		goto out;
	}

	*match = jsonpath_variant_to_boolean(&stack.values[0]);
	ret = SUCCEED;
out:
	jsonpath_stack_clear(&stack);
	tvk_vector_var_destroy(&stack);

	return ret;
}

// Declared ahead because matching is a cycle: the contents of a value are walked as an object or
// array, each element is tested, and a match leads back here with the next segment. path_depth is
// the index of the segment being matched.
static int jsonpath_query_contents(const struct tvk_json_parse *jp_root, const char *pnext,
		const tvk_jsonpath_t *jsonpath, int path_depth, tvk_vector_json_t *objects);

// a matched element: recorded when no matching segment follows, else its value
// is matched against the next segment
static int jsonpath_query_next_segment(const struct tvk_json_parse *jp_root, const char *name, const char *pnext,
		const tvk_jsonpath_t *jsonpath, int path_depth, tvk_vector_json_t *objects)
{
	// Functions work on finished matches, so the first one ends the matching just as the end of
	// the path does.
	if (++path_depth == jsonpath->segments_num ||
			TVK_JSONPATH_SEGMENT_FUNCTION == jsonpath->segments[path_depth].type)
	{
		tvk_vector_json_add_element(objects, name, pnext);
		return SUCCEED;
	}

	return jsonpath_query_contents(jp_root, pnext, jsonpath, path_depth, objects);
}

// A matched element goes on with the next segment; a detached segment also
// looks into the contents of every element, matched or not.
static int jsonpath_query_element(const struct tvk_json_parse *jp_root, const char *name, const char *pnext,
		int match, const tvk_jsonpath_t *jsonpath, int path_depth, tvk_vector_json_t *objects)
{
	// Matches are followed before the search goes deeper, so an outer match is listed before those
	// inside it. For $..a on {"a":{"a":1}} the inner object comes first and 1 second.
	if (0 != match && SUCCEED != jsonpath_query_next_segment(jp_root, name, pnext, jsonpath, path_depth, objects))
		return FAIL;

	// The depth stays the same, so the same segment is tried on the contents.
	if (0 != jsonpath->segments[path_depth].detached)
		return jsonpath_query_contents(jp_root, pnext, jsonpath, path_depth, objects);

	return SUCCEED;
}

static int jsonpath_query_object(const struct tvk_json_parse *jp_root, const struct tvk_json_parse *jp,
		const tvk_jsonpath_t *jsonpath, int path_depth, tvk_vector_json_t *objects)
{
	// Index lists and ranges match nothing in an object, but its values are still passed on,
	// because a detached segment may find arrays further down.
	const tvk_jsonpath_segment_t *segment = &jsonpath->segments[path_depth];
	const char *pnext = NULL;
	char name[MAX_STRING_LEN];

	while (NULL != (pnext = tvk_json_pair_next(jp, pnext, name, sizeof(name))))
	{
		int match = 0;

		switch (segment->type)
		{
			case TVK_JSONPATH_SEGMENT_MATCH_ALL:
				match = 1;
				break;
			case TVK_JSONPATH_SEGMENT_MATCH_LIST:
				// Names are compared decoded. A name listed twice still gives one match, and the
				// matches follow the order of the document, not of the list.
				if (TVK_JSONPATH_LIST_NAME != segment->data.list.type)
					break;

				for (const tvk_jsonpath_list_node_t *node = segment->data.list.values; NULL != node;
						node = node->next)
				{
					if (0 == strcmp(name, node->data))
					{
						match = 1;
						break;
					}
				}
				break;
			case TVK_JSONPATH_SEGMENT_MATCH_EXPRESSION:
				if (SUCCEED != jsonpath_match_expression(jp_root, pnext, &segment->data.expression, &match))
					return FAIL;
				break;
			default:
				break;
		}

		if (SUCCEED != jsonpath_query_element(jp_root, name, pnext, match, jsonpath, path_depth, objects))
			return FAIL;
	}

	return SUCCEED;
}

static int jsonpath_query_array(const struct tvk_json_parse *jp_root, const struct tvk_json_parse *jp,
		const tvk_jsonpath_t *jsonpath, int path_depth, tvk_vector_json_t *objects)
{
	const tvk_jsonpath_segment_t *segment = &jsonpath->segments[path_depth];
	const char *pnext = NULL;
	int index = 0, elements_num = 0, start = 0, end = 0;

	// negative indexes and range bounds count from the end
	if (TVK_JSONPATH_SEGMENT_MATCH_LIST == segment->type || TVK_JSONPATH_SEGMENT_MATCH_RANGE == segment->type)
		elements_num = tvk_json_count(jp);

	if (TVK_JSONPATH_SEGMENT_MATCH_RANGE == segment->type)
	{
		const tvk_jsonpath_range_t *range = &segment->data.range;

		start = (0 != (range->flags & TVK_JSONPATH_RANGE_START) ? range->start : 0);
		// For [-2:] on 5 elements, start becomes 3 and end is 5, which selects indexes 3 and 4.
		// Bounds outside the array need no clamping: a start that stays negative lies before index
		// 0, and an end above the count is never reached.
		end = (0 != (range->flags & TVK_JSONPATH_RANGE_END) ? range->end : elements_num);

		if (0 > start)
			start += elements_num;

		if (0 > end)
			end += elements_num;
	}

	for (; NULL != (pnext = tvk_json_next(jp, pnext)); index++)
	{
		// The index serves as the element's name, which is what ~ returns for array elements.
		char name[16];
		int match = 0;

		switch (segment->type)
		{
			case TVK_JSONPATH_SEGMENT_MATCH_ALL:
				match = 1;
				break;
			case TVK_JSONPATH_SEGMENT_MATCH_LIST:
				if (TVK_JSONPATH_LIST_INDEX != segment->data.list.type)
					break;

				for (const tvk_jsonpath_list_node_t *node = segment->data.list.values; NULL != node;
						node = node->next)
				{
					int n;

					memcpy(&n, node->data, sizeof(int));

					// With 3 elements, -1 is compared as 3 - 1 and matches index 2. Like names, a
					// repeated index matches once and document order is kept.
					if ((0 <= n && n == index) || (0 > n && elements_num + n == index))
					{
						match = 1;
						break;
					}
				}
				break;
			case TVK_JSONPATH_SEGMENT_MATCH_RANGE:
				// The end is exclusive: [1:3] selects indexes 1 and 2.
				match = (start <= index && index < end);
				break;
			case TVK_JSONPATH_SEGMENT_MATCH_EXPRESSION:
				if (SUCCEED != jsonpath_match_expression(jp_root, pnext, &segment->data.expression, &match))
					return FAIL;
				break;
			default:
				break;
		}

		tvk_snprintf(name, sizeof(name), "%d", index);

		if (SUCCEED != jsonpath_query_element(jp_root, name, pnext, match, jsonpath, path_depth, objects))
			return FAIL;
	}

	return SUCCEED;
}

// the contents of the value at pnext, when it is an object or array, against
// the segment at path_depth
static int jsonpath_query_contents(const struct tvk_json_parse *jp_root, const char *pnext,
		const tvk_jsonpath_t *jsonpath, int path_depth, tvk_vector_json_t *objects)
{
	struct tvk_json_parse jp;

	// A scalar has nothing inside to match, which is no error: the path simply finds nothing
	// there.
	if ('{' != *pnext && '[' != *pnext)
		return SUCCEED;

	if (SUCCEED != tvk_json_brackets_open(pnext, &jp))
		return FAIL;

	if ('{' == *pnext)
		return jsonpath_query_object(jp_root, &jp, jsonpath, path_depth, objects);

	return jsonpath_query_array(jp_root, &jp, jsonpath, path_depth, objects);
}

// *****************************************************************************
// results                                                                     *
// *****************************************************************************

// the value at ptr: a scalar decoded, an object or array as its raw text
static int jsonpath_extract_element(const char *ptr, char **element)
{
	char *text = NULL;
	size_t text_alloc = 0;
	struct tvk_json_parse jp;

	// Decoding grows the buffer as needed, so a long value is not cut. The caller owns the text in
	// *element.
	if (NULL == tvk_json_decodevalue_dyn(ptr, &text, &text_alloc, NULL))
	{
		tvk_free(text);

		if (SUCCEED != tvk_json_brackets_open(ptr, &jp))
			return FAIL;

		text = jsonpath_strndup(jp.start, (size_t)(jp.end - jp.start + 1));
	}

	*element = text;

	return SUCCEED;
}

static int jsonpath_extract_numeric_value(const char *ptr, double *value)
{
	char buffer[MAX_STRING_LEN];

	// The value is decoded first, so a quoted number such as "12" counts as 12. Text longer than
	// the buffer fails like text that is no number.
	if (NULL == tvk_json_decodevalue(ptr, buffer, sizeof(buffer), NULL) || SUCCEED != is_double(buffer, value))
	{
		tvk_set_json_strerror("array value is not a number or out of range starting with: %s", ptr);
		return FAIL;
	}

	return SUCCEED;
}

static int jsonpath_format_query_result(
		const tvk_vector_json_t *objects, const tvk_jsonpath_t *jsonpath, char **output)
{
	struct tvk_json_parse jp;
	char *text = NULL;
	size_t text_alloc = 0, text_offset = 0;

	// No match is a success that leaves *output as the caller set it, so the caller must set it
	// beforehand to recognise this case.
	if (0 == objects->values_num)
		return SUCCEED;

	// A definite path gives the bare value, with a string decoded and without quotes. Any other
	// path gives an array even for a single match: the string x comes out as x for $.a, but as
	// ["x"] for $[*].
	if (1 == jsonpath->definite)
	{
		if (SUCCEED != jsonpath_extract_element(objects->values[0].value, output))
		{
			tvk_set_json_strerror("cannot format query result, unrecognized json part starting with: %s",
					objects->values[0].value);
			return FAIL;
		}

		return SUCCEED;
	}

	tvk_chrcpy_alloc(&text, &text_alloc, &text_offset, '[');

	for (int i = 0; i < objects->values_num; i++)
	{
		if (SUCCEED != jsonpath_pointer_to_jp(objects->values[i].value, &jp))
		{
			tvk_set_json_strerror("cannot format query result, unrecognized json part starting with: %s",
					objects->values[i].value);
			tvk_free(text);
			return FAIL;
		}

		if (0 != i)
			tvk_chrcpy_alloc(&text, &text_alloc, &text_offset, ',');

		// Copies the raw text, quotes and escapes included, so the array is valid JSON without
		// being encoded again.
		tvk_strncpy_alloc(&text, &text_alloc, &text_offset, jp.start, (size_t)(jp.end - jp.start + 1));
	}

	tvk_chrcpy_alloc(&text, &text_alloc, &text_offset, ']');
	*output = text;

	return SUCCEED;
}

// the names of the inputs: one name as plain text for a definite path, else a
// JSON array of name strings
static int jsonpath_function_name(const tvk_vector_json_t *objects, int definite, char **output)
{
	struct tvk_json j;

	// Unlike an ordinary query, a request for names fails when nothing matched.
	if (0 == objects->values_num)
	{
		tvk_set_json_strerror("cannot extract name from empty result");
		return FAIL;
	}

	if (0 != definite)
	{
		*output = tvk_strdup(NULL, objects->values[0].name);
		return SUCCEED;
	}

	// The names were decoded while matching, so they go through the builder, which escapes them
	// again.
	tvk_json_initarray(&j, TVK_JSON_STAT_BUF_LEN);

	for (int i = 0; i < objects->values_num; i++)
		tvk_json_addstring(&j, NULL, objects->values[i].name, TVK_JSON_TYPE_STRING);

	tvk_json_close(&j);
	*output = tvk_strdup(NULL, j.buffer);
	tvk_json_free(&j);

	return SUCCEED;
}

static int jsonpath_function_aggregate(const tvk_vector_json_t *objects, int type, char **output)
{
	double result, value;

	if (0 == objects->values_num)
	{
		tvk_set_json_strerror("cannot apply aggregation function to empty array");
		return FAIL;
	}

	// The first value starts the result, so min and max need no artificial start value and the
	// loop begins at 1.
	if (SUCCEED != jsonpath_extract_numeric_value(objects->values[0].value, &result))
		return FAIL;

	for (int i = 1; i < objects->values_num; i++)
	{
		if (SUCCEED != jsonpath_extract_numeric_value(objects->values[i].value, &value))
			return FAIL;

		switch (type)
		{
			case TVK_JSONPATH_FUNCTION_MIN:
				if (value < result)
					result = value;
				break;
			case TVK_JSONPATH_FUNCTION_MAX:
				if (value > result)
					result = value;
				break;
			// Sum and average share the addition, and the average is divided after the loop: 1, 2
			// and 6 add up to 9 and give 3.
			default:
				result += value;
				break;
		}
	}

	if (TVK_JSONPATH_FUNCTION_AVG == type)
		result /= objects->values_num;

	*output = tvk_dsprintf(NULL, TVK_FS_DBL, result);
	del_zeros(*output);

	// Adding large values can overflow to infinity, so the text must read back as a number or the
	// function fails and releases it.
	if (SUCCEED != is_double(*output, NULL))
	{
		tvk_set_json_strerror("invalid function result: %s", *output);
		tvk_free(*output);
		return FAIL;
	}

	return SUCCEED;
}

static int jsonpath_apply_function(const tvk_vector_json_t *objects, int type, int definite, char **output)
{
	tvk_vector_json_t input;
	int ret = FAIL;

	// Names belong to the matches themselves, so this comes before a definite match is replaced by
	// its elements.
	if (TVK_JSONPATH_FUNCTION_NAME == type)
		return jsonpath_function_name(objects, definite, output);

	tvk_vector_json_create(&input);

	// the one value of a definite path gives its elements, so it must be an array
	if (0 != definite)
	{
		struct tvk_json_parse jp;
		const char *pnext = NULL;
		int index = 0;

		// A missing match and a value that is no array are refused alike. For a path that is not
		// definite this step is left out, because there the matches themselves are the list:
		// $.a.length() and $.a[*].length() both give 2 for [4,5].
		if (0 == objects->values_num || '[' != *objects->values[0].value)
		{
			tvk_set_json_strerror("cannot apply function to non-array JSON element");
			goto out;
		}

		if (SUCCEED != tvk_json_brackets_open(objects->values[0].value, &jp))
			goto out;

		while (NULL != (pnext = tvk_json_next(&jp, pnext)))
		{
			char name[16];

			tvk_snprintf(name, sizeof(name), "%d", index++);
			tvk_vector_json_add_element(&input, name, pnext);
		}

		// From here on both cases work on one list; input is released below whether it was used or
		// not.
		objects = &input;
	}

	switch (type)
	{
		case TVK_JSONPATH_FUNCTION_LENGTH:
			*output = tvk_dsprintf(NULL, "%d", objects->values_num);
			ret = SUCCEED;
			break;
		case TVK_JSONPATH_FUNCTION_FIRST:
			// Taking the first of an empty list succeeds and leaves *output unset, which the
			// caller takes as an empty result.
			ret = (0 < objects->values_num ? jsonpath_extract_element(objects->values[0].value, output) : SUCCEED);
			break;
		default:
			ret = jsonpath_function_aggregate(objects, type, output);
			break;
	}
out:
	tvk_vector_json_clear_ext(&input);
	tvk_vector_json_destroy(&input);

	return ret;
}

// The functions from path_depth on, each applied to the result of the one
// before; a result feeds the next function as the one value of a definite path.
static int jsonpath_apply_functions(const struct tvk_json_parse *jp_root, const tvk_vector_json_t *objects,
		const tvk_jsonpath_t *jsonpath, int path_depth, char **output)
{
	tvk_vector_json_t input;
	char *result = NULL, *previous = NULL;
	int ret = SUCCEED, definite = jsonpath->definite;

	tvk_vector_json_create(&input);

	// functions right after $ take the whole document
	if (0 == path_depth)
		tvk_vector_json_add_element(&input, "", jp_root->start);
	else
	{
		// Copied because input is emptied and refilled after each function, while objects belongs
		// to the caller.
		for (int i = 0; i < objects->values_num; i++)
			tvk_vector_json_add_element(&input, objects->values[i].name, objects->values[i].value);
	}

	for (; path_depth < jsonpath->segments_num; path_depth++)
	{
		result = NULL;

		if (SUCCEED !=
				(ret = jsonpath_apply_function(
						 &input, jsonpath->segments[path_depth].data.function.type, definite, &result)))
		{
			break;
		}

		// The list is emptied before previous is freed, since its value points into that text.
		tvk_vector_json_clear_ext(&input);
		tvk_free(previous);

		// a function that gave nothing (first() of nothing) leaves nothing to go on with
		if (NULL == (previous = result))
			break;

		// The new text becomes the input: in $[*].first().length() the first match may give [1,2],
		// and length then gives 2. The text must stay allocated while the list refers to it.
		tvk_vector_json_add_element(&input, "", previous);
		// One result is one value, so the next function must open it as an array even if the path
		// itself was not definite.
		definite = 1;
	}

	// Passes the last text to the caller. After a failure the text of the step before is still
	// held in previous and is freed.
	if (SUCCEED == ret && NULL != previous)
		*output = previous;
	else
		tvk_free(previous);

	tvk_vector_json_clear_ext(&input);
	tvk_vector_json_destroy(&input);

	return ret;
}

// Compiles the path, collects the matches, then formats them or feeds them to the functions. On
// success *output is an allocated text for the caller to free, or is left alone when there is no
// result. jp must span a validated object or array, and the matches point into its text until the
// output is built.
int tvk_jsonpath_query(const struct tvk_json_parse *jp, const char *path, char **output)
{
	tvk_jsonpath_t jsonpath;
	tvk_vector_json_t objects;
	int path_depth, ret = SUCCEED;

	// A failed compilation leaves nothing to release.
	if (SUCCEED != tvk_jsonpath_compile(path, &jsonpath))
		return FAIL;

	tvk_vector_json_create(&objects);

	// Finds where the functions begin. Only functions can follow from there, so one index splits
	// the path into matching and reducing.
	for (path_depth = 0; path_depth < jsonpath.segments_num; path_depth++)
	{
		if (TVK_JSONPATH_SEGMENT_FUNCTION == jsonpath.segments[path_depth].type)
			break;
	}

	// Without a matching segment there is nothing to collect, and the functions take the document
	// itself.
	if (0 != path_depth)
	{
		if ('{' == *jp->start)
			ret = jsonpath_query_object(jp, jp, &jsonpath, 0, &objects);
		else if ('[' == *jp->start)
			ret = jsonpath_query_array(jp, jp, &jsonpath, 0, &objects);
	}

	if (SUCCEED == ret)
	{
		// The end of the path was reached without meeting a function, so the matches are the
		// result.
		if (path_depth == jsonpath.segments_num)
			ret = jsonpath_format_query_result(&objects, &jsonpath, output);
		else
			ret = jsonpath_apply_functions(jp, &objects, &jsonpath, path_depth, output);
	}

	// Released only after the output is built, since formatting and functions read the names and
	// values in the list.
	tvk_vector_json_clear_ext(&objects);
	tvk_vector_json_destroy(&objects);
	tvk_jsonpath_clear(&jsonpath);

	return ret;
}
