// Regular expressions over PCRE, output templates, global expressions and
// wildcards.

#include "common.h"
#include "log.h"
#include "tvkregexp.h"

// Compiles and runs PCRE patterns and builds on them output templates, named global expressions,
// escaping and a '*' wildcard matcher. Callers that pass pattern text go through regexp_prepare,
// which keeps the last compiled pattern, then regexp_exec, and regexp_sub_replace when they want
// output; callers holding a compiled pattern skip the first step. The cache, the match vector and
// the recursion limit are plain statics, so this code is not for concurrent threads, and a pattern
// taken from the cache lasts only until a different one is prepared.
#define TVK_REGEXP_MATCH_LIMIT 1000000
#define TVK_REGEXP_GROUPS_MAX 10 // groups matches_buff holds
#define TVK_REGEXP_MAX_RECURSION 100000 // stacks above 80 MB and unlimited ones
#define TVK_REGEXP_DEFAULT_RECURSION 10000 // when the stack limit cannot be read

// the one-entry compile cache of regexp_prepare
static tvk_regexp_t *curr_regexp = NULL;
static char *curr_pattern = NULL;
static int curr_flags = 0;

// PCRE wants three ints per group: two for the start and end offsets and a third as its own
// workspace.
static int matches_buff[TVK_REGEXP_GROUPS_MAX * 3];

// computed on the first match of the process
static int recursion_limit = 0;

int tvk_regexp_recursion_limit(const struct rlimit *stack_limit)
{
	// PCRE recurses on the machine stack; about 800 bytes per level keeps a
	// pathological pattern from exhausting it
	if (NULL == stack_limit)
		return TVK_REGEXP_DEFAULT_RECURSION;

	// A stack limit of 8 MB gives 8388608 / 800 = 10485 levels. The largest value taken here gives
	// 99999, so the cast cannot overflow, and RLIM_INFINITY falls through to the fixed maximum.
	if (stack_limit->rlim_cur <= 79999999)
		return (int)(stack_limit->rlim_cur / 800);

	return TVK_REGEXP_MAX_RECURSION;
}

// On success the caller owns *regexp and releases it with tvk_regexp_free. On failure *regexp is
// left untouched and the message, if asked for, points to PCRE's static text, which must not be
// freed.
int regexp_compile(const char *pattern, int flags, tvk_regexp_t **regexp, const char **err_msg_static)
{
	const char *error = NULL;
	int error_offset = -1;
	pcre *pcre_regexp;
	pcre_extra *extra;

	// a back reference needs the groups numbered, whatever the caller asked for
	if (0 != (flags & PCRE_NO_AUTO_CAPTURE))
	{
		for (const char *p = pattern; '\0' != *p; p++)
		{
			if ('\\' != *p)
				continue;

			// An escaped backslash is skipped as a pair, so in \\1 the digit is plain text and not
			// a back reference.
			if ('\\' == p[1])
			{
				p++;
				continue;
			}

			// In (a)\1 the scan stops here and plain groups are numbered again; otherwise PCRE
			// would reject the reference to a group that does not exist.
			if ('g' == p[1] || ('1' <= p[1] && p[1] <= '9'))
			{
				flags &= ~PCRE_NO_AUTO_CAPTURE;
				break;
			}

			if ('\0' == p[1])
				break;
		}
	}

	if (NULL == (pcre_regexp = pcre_compile(pattern, flags, &error, &error_offset, NULL)))
	{
		if (NULL != err_msg_static)
			*err_msg_static = error;
		return FAIL;
	}

	// A NULL regexp asks only whether the pattern is valid.
	if (NULL == regexp)
	{
		pcre_free(pcre_regexp);
		return SUCCEED;
	}

	// pcre_study() also returns NULL when it has nothing to add, so only a set error message means
	// failure. The pattern is then kept with a NULL extra.
	if (NULL == (extra = pcre_study(pcre_regexp, 0, &error)) && NULL != error)
	{
		pcre_free(pcre_regexp);
		if (NULL != err_msg_static)
			*err_msg_static = error;
		return FAIL;
	}

	*regexp = (tvk_regexp_t *)tvk_malloc(NULL, sizeof(tvk_regexp_t));
	(*regexp)->pcre_regexp = pcre_regexp;
	(*regexp)->extra = extra;

	return SUCCEED;
}

int tvk_regexp_compile(const char *pattern, tvk_regexp_t **regexp, const char **err_msg_static)
{
	// Plain groups are not captured here, so a template's \1 stays empty for such a pattern unless
	// it has a named group or a back reference.
	return regexp_compile(pattern, PCRE_MULTILINE | PCRE_NO_AUTO_CAPTURE, regexp, err_msg_static);
}

int tvk_regexp_compile_ext(const char *pattern, tvk_regexp_t **regexp, int flags, const char **err_msg_static)
{
	return regexp_compile(pattern, flags, regexp, err_msg_static);
}

void tvk_regexp_free(tvk_regexp_t *regexp)
{
	if (NULL == regexp)
		return;

	if (NULL != regexp->extra)
		pcre_free_study(regexp->extra);
	pcre_free(regexp->pcre_regexp);
	tvk_free(regexp);
}

// Returns 1 on a match, 0 on none and FAIL on a PCRE error, including a reached match limit.
// Offsets in matches count bytes from the start of string, not from offset.
int regexp_exec(const char *string, const tvk_regexp_t *regexp, int offset, int count, tvk_regmatch_t *matches)
{
	int *ovector, ovecsize, r, ret;
	pcre_extra extra_local, *extra;

	if (0 == recursion_limit)
	{
		struct rlimit rlim;

		recursion_limit = tvk_regexp_recursion_limit(0 == getrlimit(RLIMIT_STACK, &rlim) ? &rlim : NULL);
	}

	if (0 > count)
		count = 0;

	if (NULL != matches)
	{
		// PCRE reports groups only up to the highest one that took part. Presetting -1 lets
		// callers tell the rest from groups that matched an empty text.
		for (int i = 0; i < count; i++)
			matches[i].rm_so = matches[i].rm_eo = -1;
	}

	if (TVK_REGEXP_GROUPS_MAX >= count)
		ovector = matches_buff;
	else
		ovector = (int *)tvk_malloc(NULL, (size_t)count * 3 * sizeof(int));

	// With a count of 0 PCRE gets no vector and returns 0 for a match, which is why 0 counts as
	// success below.
	ovecsize = count * 3;

	if (NULL != regexp->extra)
	{
		extra = regexp->extra;
	}
	else
	{
		// An unstudied pattern still needs a block to carry the limits, so a temporary one on the
		// stack serves this call.
		memset(&extra_local, 0, sizeof(extra_local));
		extra = &extra_local;
	}

	// The studied block keeps its own flags, which tell PCRE that study data is present; the
	// limits are only added to them.
	extra->flags |= PCRE_EXTRA_MATCH_LIMIT | PCRE_EXTRA_MATCH_LIMIT_RECURSION;
	extra->match_limit = TVK_REGEXP_MATCH_LIMIT;
	extra->match_limit_recursion = (unsigned long)recursion_limit;

	r = pcre_exec(regexp->pcre_regexp, extra, string, (int)strlen(string), offset, 0, ovector, ovecsize);

	if (PCRE_ERROR_NOMATCH == r)
	{
		ret = 0;
	}
	else if (0 > r)
	{
		tarvik_log(LOGLEVEL_WARNING, "%s() failed with error %d", __func__, r);
		ret = FAIL;
	}
	else
	{
		if (NULL != matches)
		{
			// 0: the vector was too small for all groups, so it is full
			int n = (0 == r || r > count ? count : r);

			for (int i = 0; i < n; i++)
			{
				matches[i].rm_so = ovector[i * 2];
				matches[i].rm_eo = ovector[i * 2 + 1];
			}
		}

		ret = 1;
	}

	if (ovector != matches_buff)
		tvk_free(ovector);

	return ret;
}

// The returned pattern belongs to the cache: the caller must not free it, nor use it after
// preparing another pattern or the same one with different flags.
int regexp_prepare(const char *pattern, int flags, tvk_regexp_t **regexp, const char **err_msg_static)
{
	if (NULL != curr_regexp)
	{
		// Flags are part of the key, because the same text compiled with and without PCRE_CASELESS
		// matches differently.
		if (curr_flags == flags && 0 == strcmp(curr_pattern, pattern))
		{
			*regexp = curr_regexp;
			return SUCCEED;
		}

		tvk_regexp_free(curr_regexp);
		curr_regexp = NULL;
		tvk_free(curr_pattern);
	}

	if (FAIL == regexp_compile(pattern, flags, &curr_regexp, err_msg_static))
	{
		// A NULL curr_regexp marks the cache as empty, so a failed pattern is compiled again on
		// its next use.
		curr_regexp = NULL;
		return FAIL;
	}

	curr_pattern = tvk_strdup(curr_pattern, pattern);
	curr_flags = flags;
	*regexp = curr_regexp;

	return SUCCEED;
}

int tvk_regexp_match_precompiled(const char *string, const tvk_regexp_t *regexp)
{
	// A PCRE error is reported as FAIL too, so callers cannot tell it from no match.
	return 1 == regexp_exec(string, regexp, 0, 0, NULL) ? SUCCEED : FAIL;
}

// The result points into string and is not terminated at the end of the match; *len gives its
// length. On NULL, *len is 0 for no match and FAIL for a bad pattern, a PCRE error or a NULL
// string, which regexp_match_ex_regsub relies on.
char *tvk_regexp(const char *string, const char *pattern, int flags, int *len)
{
	tvk_regexp_t *regexp = NULL;
	const char *error = NULL;
	tvk_regmatch_t match;
	char *found = NULL;

	if (NULL != len)
		*len = FAIL;

	if (SUCCEED != regexp_prepare(pattern, flags, &regexp, &error) || NULL == string)
		return NULL;

	switch (regexp_exec(string, regexp, 0, 1, &match))
	{
		case 1:
			found = (char *)string + match.rm_so;
			if (NULL != len)
				*len = match.rm_eo - match.rm_so;
			break;
		case 0:
			if (NULL != len)
				*len = 0;
			break;
	}

	return found;
}

char *tvk_regexp_match(const char *string, const char *pattern, int *len)
{
	return tvk_regexp(string, pattern, PCRE_MULTILINE, len);
}

// appends n bytes of src to the output without going beyond limit (0: none);
// false when the output has reached the limit
static bool append_limited(char **out, size_t *alloc, size_t *offset, const char *src, size_t n, size_t limit)
{
	if (0 != limit)
	{
		if (*offset >= limit)
			return false;

		// With limit 10 and 8 bytes written, only 2 more are copied, whatever n is.
		if (n > limit - *offset)
			n = limit - *offset;
	}

	if (NULL == *out)
	{
		*alloc = n + 1;
		*out = (char *)tvk_malloc(*out, *alloc);
		*offset = 0;
	}
	else if (*offset + n >= *alloc)
	{
		// The test uses >= so that one byte always remains for the terminator.
		while (*offset + n >= *alloc)
			*alloc *= 2;
		*out = (char *)tvk_realloc(*out, *alloc);
	}

	memcpy(*out + *offset, src, n);
	*offset += n;
	(*out)[*offset] = '\0';

	return 0 == limit || *offset < limit;
}

// Returns a new string for the caller to free, or NULL when \@ finds no group 1. With the text
// id=42, group 1 holding 42 and the template n:\1, the result is n:42. An empty template gives the
// whole text, with no limit applied.
char *regexp_sub_replace(
		const char *text, const char *output_template, const tvk_regmatch_t *match, int nmatch, size_t limit)
{
	char *ptr = NULL;
	const char *pstart = output_template, *pgroup;
	size_t size = 0, offset = 0;

	if (NULL == output_template || '\0' == *output_template)
		return tvk_strdup(NULL, text);

	while (NULL != (pgroup = strchr(pstart, '\\')))
	{
		switch (pgroup[1])
		{
			case '\\':
				append_limited(&ptr, &size, &offset, pstart, (size_t)(pgroup - pstart), limit);
				append_limited(&ptr, &size, &offset, "\\", 1, limit);
				pstart = pgroup + 2;
				continue;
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
			{
				int group_index = pgroup[1] - '0';

				append_limited(&ptr, &size, &offset, pstart, (size_t)(pgroup - pstart), limit);

				// A group that does not exist or took no part adds nothing, and the template text
				// around it stays.
				if (group_index < nmatch && -1 != match[group_index].rm_so)
				{
					append_limited(&ptr, &size, &offset, text + match[group_index].rm_so,
							(size_t)(match[group_index].rm_eo - match[group_index].rm_so), limit);
				}

				pstart = pgroup + 2;
				continue;
			}
			case '@':
				// group 1 alone: the template text before the escape is dropped
				if (2 > nmatch || -1 == match[1].rm_so)
				{
					// Unlike \1, a missing group 1 makes the whole substitution fail, and callers
					// treat the NULL as no match.
					tvk_free(ptr);
					return NULL;
				}

				append_limited(&ptr, &size, &offset, text + match[1].rm_so,
						(size_t)(match[1].rm_eo - match[1].rm_so), limit);
				pstart = pgroup + 2;
				continue;
			default:
				// not an escape: the backslash and the character after it are text
				if (false == append_limited(&ptr, &size, &offset, pstart, (size_t)(pgroup - pstart) + 1, limit))
				{
					pstart = NULL;
					break;
				}

				// Only the backslash has been copied; the character after it goes out with the
				// next piece. A backslash that ends the template is kept the same way.
				pstart = pgroup + 1;
				continue;
		}

		break;
	}

	if (NULL != pstart)
		append_limited(&ptr, &size, &offset, pstart, strlen(pstart), limit);

	if (NULL == ptr)
		return tvk_strdup(NULL, "");

	// a cut at the limit must not leave part of a character
	if (0 != limit && offset >= limit)
	{
		// Walks back over continuation bytes to the first byte of the last character and drops it
		// if incomplete. With limit 5, abcd followed by a two-byte character is cut after that
		// character's first byte: lead is 4, the length 2 differs from the 1 byte present, and
		// abcd remains.
		size_t lead = offset - 1;

		while (0 < lead && 0x80 == ((unsigned char)ptr[lead] & 0xC0))
			lead--;

		if (tvk_utf8_char_len(ptr + lead) != offset - lead)
			ptr[lead] = '\0';
	}

	tvk_replace_invalid_utf8(ptr);

	return ptr;
}

// SUCCEED means only that the pattern was usable; whether it matched shows in *out. FAIL comes
// from a pattern that does not compile, and *out then keeps its old value.
int regexp_sub(const char *string, const char *pattern, const char *output_template, int flags, char **out)
{
	tvk_regexp_t *regexp = NULL;
	const char *error = NULL;
	tvk_regmatch_t match[TVK_REGEXP_GROUPS_MAX];

	if (NULL == string)
	{
		// No string counts as no match, not as an error.
		tvk_free(*out);
		return SUCCEED;
	}

	// without a template no group is ever read
	if (NULL == output_template || '\0' == *output_template)
		flags |= PCRE_NO_AUTO_CAPTURE;

	if (FAIL == regexp_prepare(pattern, flags, &regexp, &error))
		return FAIL;

	// Released only after the pattern has compiled, and before the match, so an old result cannot
	// pass for a new one.
	tvk_free(*out);

	// an execution error leaves no output, as no match does
	if (1 == regexp_exec(string, regexp, 0, TVK_REGEXP_GROUPS_MAX, match))
		*out = regexp_sub_replace(string, output_template, match, TVK_REGEXP_GROUPS_MAX, 0);

	return SUCCEED;
}

int tvk_regexp_sub(const char *string, const char *pattern, const char *output_template, char **out)
{
	return regexp_sub(string, pattern, output_template, PCRE_MULTILINE, out);
}

int tvk_mregexp_sub(const char *string, const char *pattern, const char *output_template, char **out)
{
	return regexp_sub(string, pattern, output_template, 0, out);
}

int tvk_iregexp_sub(const char *string, const char *pattern, const char *output_template, char **out)
{
	return regexp_sub(string, pattern, output_template, PCRE_CASELESS, out);
}

// Unlike regexp_sub, returns FAIL both for no match and for an error, so SUCCEED guarantees an
// output.
int tvk_mregexp_sub_precompiled(
		const char *string, const tvk_regexp_t *regexp, const char *output_template, size_t limit, char **out)
{
	tvk_regmatch_t match[TVK_REGEXP_GROUPS_MAX];

	tvk_free(*out);

	if (1 == regexp_exec(string, regexp, 0, TVK_REGEXP_GROUPS_MAX, match) &&
			NULL != (*out = regexp_sub_replace(string, output_template, match, TVK_REGEXP_GROUPS_MAX, limit)))
	{
		return SUCCEED;
	}

	return FAIL;
}

void add_regexp_ex(tvk_vector_ptr_t *regexps, const char *name, const char *expression, int expression_type,
		char exp_delimiter, int case_sensitive)
{
	tvk_expression_t *regexp;

	regexp = (tvk_expression_t *)tvk_malloc(NULL, sizeof(tvk_expression_t));
	regexp->name = tvk_strdup(NULL, name);
	regexp->expression = tvk_strdup(NULL, expression);
	regexp->expression_type = expression_type;
	regexp->exp_delimiter = exp_delimiter;
	regexp->case_sensitive = (unsigned char)case_sensitive;

	// The vector now holds the entry; tvk_regexp_clean_expressions frees it with its two strings.
	tvk_vector_ptr_append(regexps, regexp);
}

void tvk_regexp_clean_expressions(tvk_vector_ptr_t *expressions)
{
	for (int i = 0; i < expressions->values_num; i++)
	{
		tvk_expression_t *regexp = (tvk_expression_t *)expressions->values[i];

		tvk_free(regexp->name);
		tvk_free(regexp->expression);
		tvk_free(regexp);
	}

	tvk_vector_ptr_clear(expressions);
}

int tvk_global_regexp_exists(const char *name, const tvk_vector_ptr_t *regexps)
{
	for (int i = 0; i < regexps->values_num; i++)
	{
		if (0 == strcmp(((const tvk_expression_t *)regexps->values[i])->name, name))
			return SUCCEED;
	}

	return FAIL;
}

// Returns 1, 0 or FAIL. With an output, a PCRE error during the match gives 0, since regexp_sub
// reports only patterns that do not compile; without one, the same error gives FAIL.
int regexp_match_ex_regsub(
		const char *string, const char *pattern, int case_sensitive, const char *output_template, char **output)
{
	int flags = PCRE_MULTILINE, len;

	if (0 == case_sensitive)
		flags |= PCRE_CASELESS;

	if (NULL != output)
	{
		if (FAIL == regexp_sub(string, pattern, output_template, flags, output))
			return FAIL;

		return NULL != *output ? 1 : 0;
	}

	if (NULL != tvk_regexp(string, pattern, flags, &len))
		return 1;

	return FAIL == len ? FAIL : 0;
}

int regexp_match_ex_substring(const char *string, const char *pattern, int case_sensitive)
{
	const char *ptr;

	// An empty pattern occurs in every string, even under a case flag the switch does not know.
	if ('\0' == *pattern)
		return 1;

	switch (case_sensitive)
	{
		case 1:
			ptr = strstr(string, pattern);
			break;
		case 0:
			ptr = tvk_strcasestr(string, pattern);
			break;
		default:
			ptr = NULL;
	}

	return NULL != ptr ? 1 : 0;
}

// The pieces of a delimited list, tested from the left; the first one that
// occurs gives 1.  The list is cut in place and restored after each piece.
static int regexp_match_ex_substring_list(const char *string, char *pattern, int case_sensitive, char delimiter)
{
	char *start = pattern, *end;

	if ('\0' == *pattern)
		return 0;

	while ('\0' != *start)
	{
		int ret;

		// A zero delimiter makes the whole list one piece. In a,,b the empty middle piece matches
		// anything, while the end of a, adds no piece.
		end = ('\0' != delimiter ? strchr(start, delimiter) : NULL);

		if (NULL != end)
			*end = '\0';

		ret = regexp_match_ex_substring(string, start, case_sensitive);

		// Restored before either exit, because the list is the stored expression and the next
		// string is tested against it.
		if (NULL != end)
			*end = delimiter;

		if (1 == ret)
			return 1;

		if (NULL == end)
			break;

		start = end + 1;
	}

	return 0;
}

// A pattern starting with @ names a global expression, anything else is a regular expression.
// Entries sharing the name must all pass, and each uses its own case flag instead of the argument.
// An unknown name returns FAIL.
int regexp_sub_ex(const tvk_vector_ptr_t *regexps, const char *string, const char *pattern, int case_sensitive,
		const char *output_template, char **output)
{
	char *output_accu = NULL;
	int ret = FAIL;

	if (NULL == pattern || '\0' == *pattern)
	{
		// An empty pattern accepts the string whole, but an output the caller already has is kept.
		if (NULL != output && NULL == *output)
			*output = tvk_strdup(NULL, string);
		return 1;
	}

	if ('@' != *pattern)
		return regexp_match_ex_regsub(string, pattern, case_sensitive, output_template, output);

	pattern++;

	for (int i = 0; i < regexps->values_num; i++)
	{
		tvk_expression_t *regexp = (tvk_expression_t *)regexps->values[i];

		if (0 != strcmp(regexp->name, pattern))
			continue;

		switch (regexp->expression_type)
		{
			case GLOBAL_REGEXP_SUBSTRING:
				ret = regexp_match_ex_substring(string, regexp->expression, regexp->case_sensitive);
				break;
			case GLOBAL_REGEXP_ANY_SUBSTRING:
				ret = regexp_match_ex_substring_list(
						string, regexp->expression, regexp->case_sensitive, regexp->exp_delimiter);
				break;
			case GLOBAL_REGEXP_NO_SUBSTRING:
				ret = (1 == regexp_match_ex_substring(string, regexp->expression, regexp->case_sensitive) ? 0 : 1);
				break;
			case GLOBAL_REGEXP_MATCH:
				if (NULL != output)
				{
					char *output_tmp = NULL;

					if (1 ==
							(ret = regexp_match_ex_regsub(string, regexp->expression, regexp->case_sensitive,
									 output_template, &output_tmp)))
					{
						// Of several matching entries, the last one supplies the output.
						tvk_free(output_accu);
						output_accu = output_tmp;
					}
					else
						tvk_free(output_tmp);
				}
				else
				{
					ret = regexp_match_ex_regsub(string, regexp->expression, regexp->case_sensitive, NULL, NULL);
				}
				break;
			case GLOBAL_REGEXP_NO_MATCH:
				// Only 0 and 1 are swapped. A pattern that cannot be compiled stays FAIL and does
				// not pass as a line without a match.
				switch (regexp_match_ex_regsub(string, regexp->expression, regexp->case_sensitive, NULL, NULL))
				{
					case 0:
						ret = 1;
						break;
					case 1:
						ret = 0;
						break;
					default:
						ret = FAIL;
				}
				break;
			default:
				// the type comes from the server: an unknown one fails the test
				// without a report on every line tested
				ret = FAIL;
		}

		if (FAIL == ret || 0 == ret)
		{
			// One failed entry settles the test, so output gathered from earlier ones is dropped
			// and *output is not written.
			tvk_free(output_accu);
			return ret;
		}
	}

	if (1 == ret && NULL != output)
	{
		// Substring and negated tests produce no text of their own; if nothing else did, the whole
		// string is the output.
		if (NULL != output_accu)
			*output = output_accu;
		else
			*output = tvk_strdup(NULL, string);
	}

	return ret;
}

int regexp_match_ex(const tvk_vector_ptr_t *regexps, const char *string, const char *pattern, int case_sensitive)
{
	return regexp_sub_ex(regexps, string, pattern, case_sensitive, NULL, NULL);
}

void tvk_regexp_escape(char **string)
{
	static const char specials[] = "!#$()*+-.:<=>?[\\]^{|}";
	const char *in;
	char *escaped = NULL, *out;
	size_t n = 0;

	if (NULL == *string || '\0' == **string)
		return;

	// Counts the exact size first: a.b needs 4 bytes and the terminator, and becomes a\.b. The
	// second loop must use the same test, or it would overrun the buffer.
	for (in = *string; '\0' != *in; in++)
		n += (NULL != strchr(specials, *in) ? 2 : 1);

	escaped = (char *)tvk_malloc(escaped, n + 1);

	for (in = *string, out = escaped; '\0' != *in; in++)
	{
		if (NULL != strchr(specials, *in))
			*out++ = '\\';
		*out++ = *in;
	}
	*out = '\0';

	tvk_free(*string);
	*string = escaped;
}

void tvk_wildcard_minimize(char *str)
{
	char *out = str, *start = str;

	for (; '\0' != *str; str++)
	{
		// Compares with the last character written, so a***b shrinks to a*b. The output never gets
		// ahead of the input, which makes working in place possible.
		if ('*' == *str && out != start && '*' == out[-1])
			continue;

		*out++ = *str;
	}

	*out = '\0';
}

// Compares bytes with regard to case; * stands for any run, even an empty one, and the whole value
// must be covered. For abcbd and a*bd, the b after the star matches but c is not d, so the star
// takes one character more each time until bd fits.
int tvk_wildcard_match(const char *value, const char *wildcard)
{
	const char *w_star = NULL, *v_mark = NULL;

	// Text before the first star must match exactly, as there is nothing to fall back on yet.
	while ('\0' != *value && '*' != *wildcard)
	{
		if (*value != *wildcard)
			return 0;

		value++;
		wildcard++;
	}

	while ('\0' != *value)
	{
		if ('*' == *wildcard)
		{
			if ('\0' == *++wildcard)
				return 1;

			// Only the latest star is remembered. An earlier one need not be retried, since its
			// text was already matched at the leftmost place.
			w_star = wildcard;
			v_mark = value;
		}
		else if (*wildcard == *value)
		{
			value++;
			wildcard++;
		}
		else
		{
			if (NULL == w_star)
				return 0;

			// let the last '*' take one character more
			wildcard = w_star;
			value = ++v_mark;
		}
	}

	// The value is used up; only stars, which may stand for nothing, can remain in the wildcard.
	while ('*' == *wildcard)
		wildcard++;

	return '\0' == *wildcard ? 1 : 0;
}
