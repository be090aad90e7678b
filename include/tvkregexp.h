#ifndef TARVIK_TVKREGEXP_H
#define TARVIK_TVKREGEXP_H

// Regular expressions over PCRE with match and recursion limits, a one-entry
// compile cache, output templates, global expressions and '*' wildcards.
// Matching functions return 1 for a match, 0 for none and FAIL for an error.
//
// Implemented in src/libs/tvkregexp/regexp.cpp.

#include "tvktypes.h"
#include "tvkalgo.h"

#include <sys/resource.h>
#include <pcre.h>

// one compiled pattern, owned by whoever compiled it
typedef struct tvk_regexp
{
	pcre *pcre_regexp;
	pcre_extra *extra; // study data; null when studying found nothing to add
} tvk_regexp_t;

// one captured group: offsets of its first byte and one past its last, both
// -1 when the group did not take part in the match
typedef struct
{
	int rm_so;
	int rm_eo;
} tvk_regmatch_t;

#define GLOBAL_REGEXP_SUBSTRING 0
#define GLOBAL_REGEXP_ANY_SUBSTRING 1
#define GLOBAL_REGEXP_NO_SUBSTRING 2
#define GLOBAL_REGEXP_MATCH 3
#define GLOBAL_REGEXP_NO_MATCH 4

// one row of a global expression; rows sharing a name form that expression
typedef struct
{
	char *name;
	char *expression;
	int expression_type; // GLOBAL_REGEXP_*
	char exp_delimiter; // separator of GLOBAL_REGEXP_ANY_SUBSTRING
	unsigned char case_sensitive; // 1 case-sensitive, 0 case-insensitive
} tvk_expression_t;

// The recursion limit for a stack limit: stack_limit is the result of
// getrlimit (RLIMIT_STACK), null when the call failed.
int tvk_regexp_recursion_limit(const struct rlimit *stack_limit);

// SUCCEED with a new regexp in *regexp (a syntax check only when regexp is
// null), or FAIL with PCRE's static message in *err_msg_static
int regexp_compile(const char *pattern, int flags, tvk_regexp_t **regexp, const char **err_msg_static);
int tvk_regexp_compile(const char *pattern, tvk_regexp_t **regexp, const char **err_msg_static);
int tvk_regexp_compile_ext(const char *pattern, tvk_regexp_t **regexp, int flags, const char **err_msg_static);
void tvk_regexp_free(tvk_regexp_t *regexp);

// Matches the whole string from offset (always 0); up to count groups are
// stored in matches when not null.  1, 0 or FAIL (logged at warning level,
// also when the match or recursion limit is hit).
int regexp_exec(const char *string, const tvk_regexp_t *regexp, int offset, int count, tvk_regmatch_t *matches);

// the cached regexp for pattern and flags, compiled when needed; callers never
// free it
int regexp_prepare(const char *pattern, int flags, tvk_regexp_t **regexp, const char **err_msg_static);

// SUCCEED when it matches, FAIL otherwise (no match and error alike)
int tvk_regexp_match_precompiled(const char *string, const tvk_regexp_t *regexp);

// The first match inside string, or null.  *len (when not null) receives the
// match's length, 0 for no match, -1 for an error, a bad pattern or a null
// string.
char *tvk_regexp(const char *string, const char *pattern, int flags, int *len);
char *tvk_regexp_match(const char *string, const char *pattern, int *len);

// Builds *out (freed first) from the output template and the groups of the
// first match; null when there is no match.  FAIL only for a bad pattern.
int regexp_sub(const char *string, const char *pattern, const char *output_template, int flags, char **out);
int tvk_regexp_sub(const char *string, const char *pattern, const char *output_template, char **out);
int tvk_mregexp_sub(const char *string, const char *pattern, const char *output_template, char **out);
int tvk_iregexp_sub(const char *string, const char *pattern, const char *output_template, char **out);

// SUCCEED with *out built within limit bytes (0 for none), FAIL when there is
// no match or the template fails
int tvk_mregexp_sub_precompiled(
		const char *string, const tvk_regexp_t *regexp, const char *output_template, size_t limit, char **out);

// The output template applied to the groups: "\0".."\9" a group's text, "\@"
// group 1 alone, "\\" one backslash.  A heap string, or null when "\@" meets an
// unset group 1.
char *regexp_sub_replace(
		const char *text, const char *output_template, const tvk_regmatch_t *match, int nmatch, size_t limit);

// global expressions: rows are tvk_expression_t pointers
void add_regexp_ex(tvk_vector_ptr_t *regexps, const char *name, const char *expression, int expression_type,
		char exp_delimiter, int case_sensitive);
void tvk_regexp_clean_expressions(tvk_vector_ptr_t *expressions);
int tvk_global_regexp_exists(const char *name, const tvk_vector_ptr_t *regexps);

int regexp_match_ex_regsub(
		const char *string, const char *pattern, int case_sensitive, const char *output_template, char **output);
int regexp_match_ex_substring(const char *string, const char *pattern, int case_sensitive);

// Tests string against pattern: a regular expression, or "@name" for the
// global expression of that name; an empty pattern matches.  On a match
// *output (when output is not null) receives the templated result.
int regexp_sub_ex(const tvk_vector_ptr_t *regexps, const char *string, const char *pattern, int case_sensitive,
		const char *output_template, char **output);
int regexp_match_ex(const tvk_vector_ptr_t *regexps, const char *string, const char *pattern, int case_sensitive);

// replaces *string with a copy in which every regular-expression special
// character has a backslash in front
void tvk_regexp_escape(char **string);

// in place: each run of '*' becomes one
void tvk_wildcard_minimize(char *str);

// 1 when value matches the wildcard ('*' is any run of characters), else 0
int tvk_wildcard_match(const char *value, const char *wildcard);

#endif
