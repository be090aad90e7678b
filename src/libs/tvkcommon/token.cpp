// Macros, tokens, function calls and constants of expressions.  Every parser
// here reads a NUL-terminated text and reports offsets into it; none
// allocates unless its name ends in _dyn.

#include "common.h"
#include "log.h"

#include <ctype.h>

// Finds macros, other tokens, function calls and constants in expression text, and quotes or
// unquotes macro contexts and function parameters. tvk_token_find hands each opening brace it
// meets to token_parse_at, which picks a parser by the next character; the nested and simple macro
// parsers share the function and parameter parsers. No state survives a call: results go to the
// caller's token, offsets or a new string. Ranges in tvk_strloc_t include their last character, so
// a length is r - l + 1. tvk_function_param_quote and tvk_expression_extract_constant allocate
// too, although their names lack _dyn.
int is_macro_char(unsigned char c)
{
	return (0 != isupper(c) || 0 != isdigit(c) || '_' == c || '.' == c) ? SUCCEED : FAIL;
}

int is_function_char(unsigned char c)
{
	return 0 != islower(c) ? SUCCEED : FAIL;
}

static const char *skip_blanks(const char *p)
{
	while (' ' == *p)
		p++;

	return p;
}

// the end of the quoted string at p, where only backslash-quote escapes: the
// closing quote in *end; FAIL when it is not closed
static int skip_quoted(const char *p, const char **end)
{
	// The caller must stand on the opening quote, which the first p++ steps over. A backslash
	// before anything but a quote is an ordinary character here.
	for (p++; '"' != *p; p++)
	{
		if ('\0' == *p)
			return FAIL;

		if ('\\' == *p && '"' == p[1])
			p++;
	}

	*end = p;

	return SUCCEED;
}

// Offsets count from the opening brace. For {$A:"x"} the results are context_l 4, context_r 6
// (both quotes included) and macro_r 7. Without a context both context offsets are 0, which no
// real context can have, so callers test context_l to tell the cases apart.
int tvk_user_macro_parse(
		const char *macro, int *macro_r, int *context_l, int *context_r, unsigned char *context_op)
{
	const char *p = macro + 2;

	if ('{' != macro[0] || '$' != macro[1])
		return FAIL;

	while (SUCCEED == is_macro_char((unsigned char)*p))
		p++;

	if (macro + 2 == p)
		return FAIL;

	*context_op = 0;

	if ('}' == *p)
	{
		*macro_r = (int)(p - macro);
		*context_l = *context_r = 0;

		return SUCCEED;
	}

	if (':' != *p)
		return FAIL;

	p = skip_blanks(p + 1);

	// The prefix sets the operator and is left out of the context range, so context_l points at
	// the pattern itself.
	if (0 == strncmp(p, "regex:", 6))
	{
		*context_op = TVK_CONDITION_OPERATOR_REGEXP;
		p = skip_blanks(p + 6);
	}

	*context_l = (int)(p - macro);

	if ('"' == *p)
	{
		if (SUCCEED != skip_quoted(p, &p))
			return FAIL;

		*context_r = (int)(p - macro);
		// After a closing quote only blanks may come before the brace; other text there makes the
		// whole macro invalid.
		p = skip_blanks(p + 1);

		if ('}' != *p)
			return FAIL;
	}
	else
	{
		// An unquoted context runs to the first closing brace and keeps its trailing blanks. For
		// {$A:} the context is empty and context_r ends up one below context_l, which gives a
		// length of 0.
		while ('}' != *p)
		{
			if ('\0' == *p)
				return FAIL;

			p++;
		}

		*context_r = (int)(p - macro) - 1;
	}

	*macro_r = (int)(p - macro);

	return SUCCEED;
}

// Allocates the name and, when there is one, the context; the caller frees both. A macro without a
// context yields NULL, while {$A:} yields an empty string. *length counts the whole macro with
// both braces. On FAIL no output is touched, and context_op may be NULL.
int tvk_user_macro_parse_dyn(
		const char *macro, char **name, char **context, int *length, unsigned char *context_op)
{
	int macro_r, context_l, context_r;
	unsigned char op;

	if (SUCCEED != tvk_user_macro_parse(macro, &macro_r, &context_l, &context_r, &op))
		return FAIL;

	// the name runs to the ':' or to the closing '}'
	size_t name_len = strspn(macro + 2, "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_.");

	*name = (char *)tvk_malloc(NULL, name_len + 4);
	// Copies the "{$" and the name, leaving out any context. The closing brace and the terminator
	// bring the size to name_len + 4, so {$A:x} gives {$A}.
	memcpy(*name, macro, name_len + 2);
	memcpy(*name + name_len + 2, "}", 2);

	if (0 != context_l)
		*context = tvk_user_macro_unquote_context_dyn(macro + context_l, context_r - context_l + 1);
	else
		*context = NULL;

	*length = macro_r + 1;

	if (NULL != context_op)
		*context_op = op;

	return SUCCEED;
}

// Takes a length, not a terminated string, because the context sits inside a longer text.
// Backslash-quote becomes a quote only when the context itself is quoted; otherwise every
// character is copied as it stands.
char *tvk_user_macro_unquote_context_dyn(const char *context, int len)
{
	char *out = (char *)tvk_malloc(NULL, (size_t)len + 1), *o = out;
	int quoted = (0 < len && '"' == *context);

	// the closing quote goes with the opening one
	for (int i = quoted; i < len - quoted; i++)
	{
		if (0 != quoted && '\\' == context[i] && i + 1 < len - quoted && '"' == context[i + 1])
			i++;

		*o++ = context[i];
	}

	*o = '\0';

	return out;
}

char *tvk_user_macro_quote_context_dyn(const char *context, int force_quote)
{
	// Quotes are needed when the parser would misread the plain text: a leading blank would be
	// skipped, a leading quote would open a string, and a closing brace would end the macro early.
	if (0 == force_quote && ' ' != *context && '"' != *context && NULL == strchr(context, '}'))
		return tvk_strdup(NULL, context);

	// The 3 extra bytes hold the two quotes and the terminator; the escaped length covers one
	// backslash for each inner quote.
	char *out = (char *)tvk_malloc(NULL, tvk_get_escape_string_len(context, "\"") + 3), *o = out;

	*o++ = '"';

	for (const char *p = context; '\0' != *p; p++)
	{
		if ('"' == *p)
			*o++ = '\\';

		*o++ = *p;
	}

	memcpy(o, "\"", 2);

	return out;
}

// Measures a name made of plain and quoted segments joined by dots, such as A."b c".D. It stops at
// the first character that cannot go on, so the caller has to check what follows. Stricter than
// skip_quoted: inside quotes a backslash must stand before a quote or another backslash.
int tvk_token_parse_macro_name(const char *macro, size_t *length)
{
	const char *p = macro;

	for (;;)
	{
		if ('"' == *p)
		{
			for (p++; '"' != *p; p++)
			{
				if ('\0' == *p)
					return FAIL;

				if ('\\' == *p)
				{
					if ('"' != p[1] && '\\' != p[1])
						return FAIL;

					p++;
				}
			}

			p++;
		}
		else
		{
			const char *start = p;

			// a plain segment's dots are macro characters: it ends at a quote
			// or at the first character that is none
			while (SUCCEED == is_macro_char((unsigned char)*p))
				p++;

			if (start == p)
				return FAIL;

			// A quote opens a new segment only right after a dot. In A"b" the name therefore ends
			// after A. The test on start above ensures that p[-1] belongs to this segment.
			if ('"' == *p && '.' == p[-1])
				continue;

			break;
		}

		// after a quoted segment only a dot goes on
		if ('.' != *p)
			break;

		p++;
	}

	*length = (size_t)(p - macro);

	return SUCCEED;
}

int tvk_token_parse_macro(const char *expression, const char *macro, tvk_token_t *token)
{
	size_t len;

	// The name starts after the brace, so macro[len + 1] is the character just behind it and has
	// to be the closing brace.
	if (SUCCEED != tvk_token_parse_macro_name(macro + 1, &len) || '}' != macro[len + 1])
		return FAIL;

	size_t offset = (size_t)(macro - expression);

	token->type = TVK_TOKEN_MACRO;
	token->loc.l = offset;
	token->loc.r = offset + len + 1;
	token->data.macro.name.l = offset + 1;
	token->data.macro.name.r = offset + len;

	return SUCCEED;
}

// expr must point at the opening bracket. On success *length is the offset of the closing one,
// which is 9 for (5m,"a,b"), as the comma inside quotes does not separate. On FAIL it is the
// offset where parsing stopped, or the full text length for an open quote; tvk_function_validate
// builds its message from it.
int tvk_function_validate_parameters(const char *expr, size_t *length)
{
	const char *p = expr + 1;

	if ('(' != *expr)
	{
		*length = 0;
		return FAIL;
	}

	for (;;)
	{
		p = skip_blanks(p);

		if ('"' == *p)
		{
			if (SUCCEED != skip_quoted(p, &p))
			{
				*length = strlen(expr);
				return FAIL;
			}

			p = skip_blanks(p + 1);
		}
		else
		{
			// An unquoted parameter ends at the first comma or closing bracket, so nested brackets
			// are not balanced and a quote in its middle has no special meaning.
			while ('\0' != *p && ',' != *p && ')' != *p)
				p++;
		}

		switch (*p)
		{
			case ',':
				p++;
				break;
			case ')':
				*length = (size_t)(p - expr);
				return SUCCEED;
			default:
				*length = (size_t)(p - expr);
				return FAIL;
		}
	}
}

// For last(5) at offset 0, func_loc is 0 to 6 and func_param is 4 to 6: the parameter range
// includes both brackets.
int tvk_token_parse_function(
		const char *expression, const char *func, tvk_strloc_t *func_loc, tvk_strloc_t *func_param)
{
	const char *p = func;
	size_t len;

	while (SUCCEED == is_function_char((unsigned char)*p))
		p++;

	if (func == p || '(' != *p || SUCCEED != tvk_function_validate_parameters(p, &len))
		return FAIL;

	func_loc->l = (size_t)(func - expression);
	func_loc->r = (size_t)(p - expression) + len;
	func_param->l = (size_t)(p - expression);
	func_param->r = func_loc->r;

	return SUCCEED;
}

// blanks and the closing '}' after a function: the offset of the '}'
static int parse_closing_brace(const char *expression, size_t after, size_t *r)
{
	const char *p = skip_blanks(expression + after);

	if ('}' != *p)
		return FAIL;

	*r = (size_t)(p - expression);

	return SUCCEED;
}

// Parses a macro with a function applied to it. For {{#A}.f(1)} the token is 0 to 10, the inner
// macro 1 to 4 with its own braces, the function 6 to 9 and its parameters 7 to 9.
int tvk_token_parse_nested_macro(const char *expression, const char *macro, tvk_token_t *token)
{
	const char *inner = macro + 1, *p;
	int type;
	size_t len;

	if ('{' != *inner)
		return FAIL;

	if ('#' == inner[1])
	{
		for (p = inner + 2; SUCCEED == is_macro_char((unsigned char)*p); p++)
			;

		if (inner + 2 == p)
			return FAIL;

		type = TVK_TOKEN_LLD_FUNC_MACRO;
	}
	else
	{
		if (SUCCEED != tvk_token_parse_macro_name(inner + 1, &len))
			return FAIL;

		p = inner + 1 + len;
		type = TVK_TOKEN_FUNC_MACRO;
	}

	if ('}' != p[0] || '.' != p[1])
		return FAIL;

	tvk_token_func_macro_t *data = &token->data.func_macro;

	// These calls write straight into the token, so after FAIL it can hold partial results and
	// must not be read. The type is set last.
	if (SUCCEED != tvk_token_parse_function(expression, p + 2, &data->func, &data->func_param) ||
			SUCCEED != parse_closing_brace(expression, data->func.r + 1, &token->loc.r))
	{
		return FAIL;
	}

	token->type = type;
	token->loc.l = (size_t)(macro - expression);
	data->macro.l = (size_t)(inner - expression);
	data->macro.r = (size_t)(p - expression);

	return SUCCEED;
}

// Splits the text after the colon into an item key and a function. The key must directly follow
// the colon, because the host's end is taken as two characters before it.
int tvk_token_parse_simple_macro_key(
		const char *expression, const char *macro, const char *key, tvk_token_t *token)
{
	const char *p = key, *func;

	if (SUCCEED != parse_key(&p))
		return FAIL;

	// A key without parameters may contain dots, so parse_key also swallows the function name and
	// stops at its bracket. For a.b.last() the search goes back to the dot before last, leaving
	// a.b as the key. After a closing square bracket the key has ended already.
	if ('(' == *p && ']' != p[-1])
	{
		// without parameters the key's last dot begins the function name
		for (func = p - 1; func > key && '.' != *func; func--)
			;

		if (func == key)
			return FAIL;

		p = func;
	}

	if ('.' != *p || key == p)
		return FAIL;

	tvk_token_simple_macro_t *data = &token->data.simple_macro;

	if (SUCCEED != tvk_token_parse_function(expression, p + 1, &data->func, &data->func_param) ||
			SUCCEED != parse_closing_brace(expression, data->func.r + 1, &token->loc.r))
	{
		return FAIL;
	}

	token->type = TVK_TOKEN_SIMPLE_MACRO;
	token->loc.l = (size_t)(macro - expression);
	data->host.l = token->loc.l + 1;
	data->host.r = (size_t)(key - expression) - 2;
	data->key.l = (size_t)(key - expression);
	data->key.r = (size_t)(p - expression) - 1;

	return SUCCEED;
}

// '{host:' with host name characters, then the key and the function
static int token_parse_simple_macro(const char *expression, const char *macro, tvk_token_t *token)
{
	const char *p = macro + 1;

	while (SUCCEED == is_hostname_char((unsigned char)*p))
		p++;

	if (macro + 1 == p || ':' != *p)
		return FAIL;

	return tvk_token_parse_simple_macro_key(expression, macro, p + 1, token);
}

static int token_parse_user_macro(const char *expression, const char *macro, tvk_token_t *token)
{
	int macro_r, context_l, context_r;
	unsigned char op;

	if (SUCCEED != tvk_user_macro_parse(macro, &macro_r, &context_l, &context_r, &op))
		return FAIL;

	// The name range leaves out the "{$" and anything from the colon on, so for {$AB:x} it covers
	// just AB.
	size_t offset = (size_t)(macro - expression),
		   name_len = strspn(macro + 2, "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_.");

	token->type = TVK_TOKEN_USER_MACRO;
	token->loc.l = offset;
	token->loc.r = offset + (size_t)macro_r;
	token->data.user_macro.name.l = offset + 2;
	token->data.user_macro.name.r = offset + 1 + name_len;

	if (0 != context_l)
	{
		token->data.user_macro.context.l = offset + (size_t)context_l;
		token->data.user_macro.context.r = offset + (size_t)context_r;
	}
	else
		token->data.user_macro.context.l = token->data.user_macro.context.r = 0;

	return SUCCEED;
}

// '{#NAME}' (type TVK_TOKEN_LLD_MACRO) or '{12345}' (TVK_TOKEN_OBJECTID)
static int token_parse_braced_run(const char *expression, const char *macro, int type, tvk_token_t *token)
{
	const char *start = macro + (TVK_TOKEN_LLD_MACRO == type ? 2 : 1), *p = start;

	while (TVK_TOKEN_LLD_MACRO == type ? SUCCEED == is_macro_char((unsigned char)*p)
									   : 0 != isdigit((unsigned char)*p))
		p++;

	if (start == p || '}' != *p)
		return FAIL;

	size_t offset = (size_t)(macro - expression);

	token->type = type;
	token->loc.l = offset;
	token->loc.r = (size_t)(p - expression);
	// The name range drops only the braces, so a discovery macro keeps its '#': {#AB} gives 1 to
	// 3.
	token->data.macro.name.l = offset + 1;
	token->data.macro.name.r = token->loc.r - 1;

	return SUCCEED;
}

// The second character settles the kind for '$', '#' and '{', with no fallback if that parser
// fails. Otherwise a number in braces is tried first, since digits are macro characters too and
// {123} would pass as a plain macro. The simple macro comes last because it needs a colon after
// the host.
static int token_parse_at(const char *expression, const char *brace, tvk_token_t *token)
{
	switch (brace[1])
	{
		case '$':
			return token_parse_user_macro(expression, brace, token);
		case '#':
			return token_parse_braced_run(expression, brace, TVK_TOKEN_LLD_MACRO, token);
		case '{':
			return tvk_token_parse_nested_macro(expression, brace, token);
		case '\0':
			return FAIL;
	}

	if (0 != isdigit((unsigned char)brace[1]) &&
			SUCCEED == token_parse_braced_run(expression, brace, TVK_TOKEN_OBJECTID, token))
	{
		return SUCCEED;
	}

	if (SUCCEED == tvk_token_parse_macro(expression, brace, token))
		return SUCCEED;

	return token_parse_simple_macro(expression, brace, token);
}

// Finds the first token at or after pos; token offsets count from the start of expression, not
// from pos. References such as $1 are reported only with TVK_TOKEN_SEARCH_REFERENCES.
int tvk_token_find(const char *expression, int pos, tvk_token_t *token, tvk_token_search_t token_search)
{
	const char *p = expression + pos, *dollar = p;

	for (;;)
	{
		const char *brace = strchr(p, '{');

		if (TVK_TOKEN_SEARCH_REFERENCES == token_search)
		{
			// Looks at dollars only up to the next brace, so whichever token begins first is
			// returned. A dollar beyond the brace is kept for the next round, and NULL means none
			// are left, which saves searching again.
			while (NULL != dollar && NULL != (dollar = strchr(dollar, '$')) && (NULL == brace || dollar < brace))
			{
				if ('1' <= dollar[1] && dollar[1] <= '9')
				{
					token->type = TVK_TOKEN_REFERENCE;
					token->loc.l = (size_t)(dollar - expression);
					token->loc.r = token->loc.l + 1;
					token->data.reference.index = dollar[1] - '0';

					return SUCCEED;
				}

				dollar++;
			}
		}

		if (NULL == brace)
			return FAIL;

		if (SUCCEED == token_parse_at(expression, brace, token))
			return SUCCEED;

		// Goes on one character after a brace that opened no token, because a valid one may start
		// inside it: in {{A} the second brace begins {A}.
		p = brace + 1;

		// A dollar behind the new start is moved up to it, so both searches continue from the same
		// place.
		if (NULL != dollar && dollar < p)
			dollar = p;
	}
}

// Needs a function name at the very start of expr. *par_l and *par_r are the offsets of the two
// brackets and are set only on success; the error text is written only on failure.
int tvk_function_validate(const char *expr, size_t *par_l, size_t *par_r, char *error, int max_error_len)
{
	const char *p = expr;
	size_t len;

	while (SUCCEED == is_function_char((unsigned char)*p))
		p++;

	if (expr == p || '(' != *p)
	{
		tvk_snprintf(error, (size_t)max_error_len, "Incorrect function expression: %s", expr);
		return FAIL;
	}

	if (SUCCEED != tvk_function_validate_parameters(p, &len))
	{
		const char *at = p + len;

		tvk_snprintf(error, (size_t)max_error_len,
				"Incorrect function '%.*s' expression. Check expression part starting from: %.*s", (int)(p - expr),
				expr, (int)strlen(at), at);
		return FAIL;
	}

	*par_l = (size_t)(p - expr);
	*par_r = *par_l + len;

	return SUCCEED;
}

int tvk_suffixed_number_parse(const char *number, int *len)
{
	if (SUCCEED != tvk_number_parse(number, len))
		return FAIL;

	// strchr also matches the terminator, so the end of the text is ruled out first; otherwise
	// *len would step past it.
	if ('\0' != number[*len] && NULL != strchr("KMGTsmhdw", number[*len]))
		(*len)++;

	return SUCCEED;
}

// the operators that read as words, when a separator follows
static int is_word_operator(const char *p, size_t len)
{
	if ((3 == len && (0 == strncmp(p, "and", 3) || 0 == strncmp(p, "not", 3))) ||
			(2 == len && 0 == strncmp(p, "or", 2)))
	{
		// The same terminator match is excluded here, so a word at the very end of the text does
		// not count as an operator.
		return NULL != strchr("() \t\r\n", p[len]) && '\0' != p[len];
	}

	return 0;
}

// Returns the first function call outside strings, user macros and numbers. In 5m+max(1) the 5m is
// skipped, *func_pos is 3 and the brackets are at 6 and 8. FAIL with an empty error means that no
// function was found, while a filled one means that the text is malformed; this needs a positive
// max_error_len.
int tvk_function_find(
		const char *expr, size_t *func_pos, size_t *par_l, size_t *par_r, char *error, int max_error_len)
{
	const char *p = expr;

	if (0 < max_error_len)
		*error = '\0';

	while ('\0' != *p)
	{
		const char *end;
		int macro_r, context_l, context_r, len;
		unsigned char op;
		tvk_token_t token;

		if ('"' == *p)
		{
			if (SUCCEED != skip_quoted(p, &end))
			{
				tvk_snprintf(error, (size_t)max_error_len, "Incorrect function expression: %s", p);
				return FAIL;
			}

			p = end + 1;
		}
		else if ('{' == *p && '$' == p[1] &&
				SUCCEED == tvk_user_macro_parse(p, &macro_r, &context_l, &context_r, &op))
		{
			p += macro_r + 1;
		}
		else if ('{' == *p && '{' == p[1] && '#' == p[2] &&
				SUCCEED == tvk_token_parse_nested_macro(expr, p, &token) && TVK_TOKEN_LLD_FUNC_MACRO == token.type)
		{
			p = expr + token.loc.r + 1;
		}
		else if (0 != isdigit((unsigned char)*p) || ('.' == *p && 0 != isdigit((unsigned char)p[1])))
		{
			// a number with its suffix, whose letters are no function name
			if (SUCCEED != tvk_suffixed_number_parse(p, &len))
				len = 1;

			p += len;
		}
		else if (SUCCEED == is_function_char((unsigned char)*p))
		{
			for (end = p; SUCCEED == is_function_char((unsigned char)*end); end++)
				;

			if (is_word_operator(p, (size_t)(end - p)))
			{
				p = end;
				continue;
			}

			// Any lowercase word that is not an operator must be a valid call, so the search stops
			// here with an error instead of looking further. The offsets come back relative to p
			// and are shifted to expr below.
			if (SUCCEED != tvk_function_validate(p, par_l, par_r, error, max_error_len))
				return FAIL;

			*func_pos = (size_t)(p - expr);
			*par_l += *func_pos;
			*par_r += *func_pos;

			return SUCCEED;
		}
		else
			p++;
	}

	return FAIL;
}

// Describes one parameter without checking it. For the text ' "a" ,b' it gives position 1, length
// 3 with the quotes, and separator 5. An unquoted parameter keeps its trailing blanks in the
// length. *sep_pos can point at the terminator, so callers must look at the character there.
void tvk_function_param_parse(const char *expr, size_t *param_pos, size_t *length, size_t *sep_pos)
{
	const char *p = skip_blanks(expr), *end;

	*param_pos = (size_t)(p - expr);

	if ('"' == *p)
	{
		if (SUCCEED != skip_quoted(p, &end))
			end = p + strlen(p) - 1;

		*length = (size_t)(end - p) + 1;
		// an open quote takes the rest of the text
		*sep_pos = (size_t)(skip_blanks(end + 1) - expr);

		return;
	}

	for (end = p; '\0' != *end && ',' != *end && ')' != *end; end++)
		;

	*length = (size_t)(end - p);
	*sep_pos = (size_t)(end - expr);
}

char *tvk_function_param_unquote_dyn(const char *param, size_t len, int *quoted)
{
	char *out = (char *)tvk_malloc(NULL, len + 1), *o = out;
	size_t i = 0;

	*quoted = (0 < len && '"' == *param);

	if (0 != *quoted)
	{
		// the closing quote, when there is one, is not copied
		i = 1;

		if (1 < len && '"' == param[len - 1])
			len--;
	}

	for (; i < len; i++)
	{
		if (0 != *quoted && '\\' == param[i] && i + 1 < len && '"' == param[i + 1])
			i++;

		*o++ = param[i];
	}

	*o = '\0';

	return out;
}

// Replaces *param with a quoted copy and frees the old string, so it must be heap memory and other
// pointers to it become invalid. When no quoting is needed, or on FAIL, *param stays as it was.
int tvk_function_param_quote(char **param, int forced)
{
	const char *p = *param;
	size_t len = strlen(p);

	if (0 == forced && '"' != *p && ' ' != *p && NULL == strchr(p, ',') && NULL == strchr(p, ')'))
		return SUCCEED;

	// A trailing backslash would escape the closing quote added below, so such a value cannot be
	// written in quotes.
	if (0 < len && '\\' == p[len - 1])
		return FAIL;

	char *out = (char *)tvk_malloc(NULL, tvk_get_escape_string_len(p, "\"") + 3), *o = out;

	*o++ = '"';

	for (; '\0' != *p; p++)
	{
		if ('"' == *p)
			*o++ = '\\';

		*o++ = *p;
	}

	memcpy(o, "\"", 2);
	tvk_free(*param);
	*param = out;

	return SUCCEED;
}

// Parameters count from 1, and params starts after the opening bracket. Returns an unquoted copy
// for the caller to free, or NULL when there are fewer parameters; an empty parameter gives an
// empty string.
char *tvk_function_get_param_dyn(const char *params, int Nparam)
{
	const char *p = params;

	for (int idx = 1; idx <= Nparam; idx++)
	{
		size_t param_pos, length, sep_pos;
		int quoted;

		tvk_function_param_parse(p, &param_pos, &length, &sep_pos);

		if (idx == Nparam)
			return tvk_function_param_unquote_dyn(p + param_pos, length, &quoted);

		if (',' != p[sep_pos])
			break;

		p += sep_pos + 1;
	}

	return NULL;
}

// a '-' is a sign at the start or after an operator or an opening bracket
static int is_sign_position(const char *str, const char *minus)
{
	const char *p = minus;

	while (p > str && (' ' == p[-1] || '\t' == p[-1] || '\r' == p[-1] || '\n' == p[-1]))
		p--;

	return p == str || NULL != strchr("+-*/<>=#(,&|", p[-1]);
}

// Finds the next string, user macro or number from pos on. Callers continue at loc->r + 1. A
// string range includes its quotes, and a malformed string ends the search with FAIL.
int tvk_expression_next_constant(const char *str, size_t pos, tvk_strloc_t *loc)
{
	const char *p = str + pos;

	while ('\0' != *p)
	{
		int macro_r, context_l, context_r, len;
		unsigned char op;

		if ('"' == *p)
		{
			const char *q;

			for (q = p + 1; '"' != *q; q++)
			{
				if ('\0' == *q)
					return FAIL;

				if ('\\' == *q)
				{
					if ('"' != q[1] && '\\' != q[1])
						return FAIL;

					q++;
				}
			}

			loc->l = (size_t)(p - str);
			loc->r = (size_t)(q - str);

			return SUCCEED;
		}

		if ('{' == *p)
		{
			if (SUCCEED == tvk_user_macro_parse(p, &macro_r, &context_l, &context_r, &op))
			{
				loc->l = (size_t)(p - str);
				loc->r = loc->l + (size_t)macro_r;

				return SUCCEED;
			}

			// any other token is no constant: {123}, {HOST.NAME}, ...
			const char *close = strchr(p, '}');

			p = (NULL != close ? close + 1 : p + 1);
			continue;
		}

		// The minus joins the number only as a sign: from position 1, 3*-5m yields -5m at 2 to 4,
		// whereas 3-5 yields just 5.
		const char *number = ('-' == *p && is_sign_position(str, p) ? p + 1 : p);

		if ((0 != isdigit((unsigned char)*number) || '.' == *number) &&
				SUCCEED == tvk_suffixed_number_parse(number, &len))
		{
			loc->l = (size_t)(p - str);
			loc->r = (size_t)(number - str) + (size_t)len - 1;

			return SUCCEED;
		}

		if (0 != isalpha((unsigned char)*p) || '_' == *p)
		{
			// a word: a function name, an operator or a unit, never a number
			while (0 != isalnum((unsigned char)*p) || '_' == *p)
				p++;

			continue;
		}

		p++;
	}

	return FAIL;
}

// Copies the range found by tvk_expression_next_constant. Strings lose their quotes and escapes,
// while numbers and user macros are copied unchanged. The caller frees the result.
char *tvk_expression_extract_constant(const char *src, const tvk_strloc_t *loc)
{
	size_t len = loc->r - loc->l + 1;
	const char *p = src + loc->l;
	char *out = (char *)tvk_malloc(NULL, len + 1), *o = out;

	if ('"' != *p)
	{
		memcpy(out, p, len);
		out[len] = '\0';

		return out;
	}

	for (size_t i = 1; i + 1 < len; i++)
	{
		// Drops the backslash and keeps the character after it; the bound stops an escape from
		// taking in the closing quote.
		if ('\\' == p[i] && i + 2 < len)
			i++;

		*o++ = p[i];
	}

	*o = '\0';

	return out;
}
