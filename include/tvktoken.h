#ifndef TARVIK_TVKTOKEN_H
#define TARVIK_TVKTOKEN_H

// The lexical layer of expressions and macro texts: user macros with
// contexts, discovery and built-in macros, macro tokens with functions,
// function calls with quoted parameters, constants with unit suffixes, and the
// rewriting of item key parameters through a callback.  Included by common.h.
//
// Implemented in src/libs/tvkcommon/: token.cpp, key_params.cpp.

#include "tvktypes.h"

// a piece of text: its first and last character as offsets into the expression
typedef struct
{
	size_t l;
	size_t r;
} tvk_strloc_t;

#define TVK_TOKEN_OBJECTID 0x00001 // {12345}
#define TVK_TOKEN_MACRO 0x00002 // {NAME}
#define TVK_TOKEN_LLD_MACRO 0x00004 // {#NAME}
#define TVK_TOKEN_USER_MACRO 0x00008 // {$NAME} or {$NAME:context}
#define TVK_TOKEN_FUNC_MACRO 0x00010 // {{NAME}.func(params)}
#define TVK_TOKEN_SIMPLE_MACRO 0x00020 // {host:key.func(params)}
#define TVK_TOKEN_REFERENCE 0x00040 // $1 to $9
#define TVK_TOKEN_LLD_FUNC_MACRO 0x00080 // {{#NAME}.func(params)}

// the user macro context given as "regex:..."
#define TVK_CONDITION_OPERATOR_REGEXP 8

// The locations of a token's parts.  name is all between the braces ("12345",
// "NAME", "#NAME"), of a user macro only its name; context (of a user macro)
// is the context as written, quotes included, and both its ends are 0 when
// there is none; macro is the inner macro with its braces; func runs from the
// function name to its ')' and func_param from its '(' to its ')'.
typedef struct
{
	tvk_strloc_t name;
} tvk_token_macro_t;

typedef struct
{
	tvk_strloc_t name;
	tvk_strloc_t context;
} tvk_token_user_macro_t;

typedef struct
{
	tvk_strloc_t macro;
	tvk_strloc_t func;
	tvk_strloc_t func_param;
} tvk_token_func_macro_t;

typedef struct
{
	tvk_strloc_t host;
	tvk_strloc_t key;
	tvk_strloc_t func;
	tvk_strloc_t func_param;
} tvk_token_simple_macro_t;

typedef struct
{
	int index; // 1 to 9
} tvk_token_reference_t;

typedef union
{
	tvk_token_macro_t objectid;
	tvk_token_macro_t macro;
	tvk_token_macro_t lld_macro;
	tvk_token_user_macro_t user_macro;
	tvk_token_func_macro_t func_macro;
	tvk_token_func_macro_t lld_func_macro;
	tvk_token_simple_macro_t simple_macro;
	tvk_token_reference_t reference;
} tvk_token_data_t;

typedef struct
{
	int type; // TVK_TOKEN_*
	tvk_strloc_t loc; // the whole token
	tvk_token_data_t data;
} tvk_token_t;

typedef enum
{
	TVK_TOKEN_SEARCH_BASIC = 0,
	TVK_TOKEN_SEARCH_REFERENCES = 1 // also find '$n' references
} tvk_token_search_t;

// upper-case letters, digits, '_' and '.' / lower-case letters: SUCCEED or FAIL
int is_macro_char(unsigned char c);
int is_function_char(unsigned char c);

// Parses '{$NAME}' or '{$NAME:context}' at the start of macro: *macro_r gets
// the offset of the closing '}', *context_l and *context_r the ends of the
// context as written (both 0 without one) and *context_op
// TVK_CONDITION_OPERATOR_REGEXP for a "regex:" context, else 0.  Blanks may
// come before the context (and after "regex:"); a quoted context runs to the
// next '"' not escaped by a backslash and may be followed by blanks only, an
// unquoted one to the first '}'.  FAIL for an empty name or a broken form.
int tvk_user_macro_parse(
		const char *macro, int *macro_r, int *context_l, int *context_r, unsigned char *context_op);

// the same into heap copies: *name as '{$NAME}', *context unquoted (null
// without one), *length the length of the macro text
int tvk_user_macro_parse_dyn(
		const char *macro, char **name, char **context, int *length, unsigned char *context_op);

// heap copy of a context of len characters without its quotes, each
// backslash-quote turned into a quote (an unquoted one is copied)
char *tvk_user_macro_unquote_context_dyn(const char *context, int len);

// heap copy, quoted with its quotes escaped when forced, when it starts with
// a blank or '"', or when it holds '}'
char *tvk_user_macro_quote_context_dyn(const char *context, int force_quote);

// Finds the next token at or after pos: SUCCEED with token filled, FAIL when
// none is left.  A '{' that starts no token is skipped.
int tvk_token_find(const char *expression, int pos, tvk_token_t *token, tvk_token_search_t token_search);

// The parts of tvk_token_find.  A macro name is made of dot-separated
// segments, plain ones of macro characters or quoted ones with backslash
// escapes of '"' and '\\': SUCCEED with its length in *length.  The others
// parse the token starting at macro (the '{') of expression into token:
// '{NAME}'; '{{NAME}.func(params)}' and '{{#NAME}.func(params)}'; and, with
// key pointing after the ':', the key and function of
// '{host:key.func(params)}'.  tvk_token_parse_function parses 'func(params)'
// at func into the two locations.
int tvk_token_parse_macro_name(const char *macro, size_t *length);
int tvk_token_parse_macro(const char *expression, const char *macro, tvk_token_t *token);
int tvk_token_parse_nested_macro(const char *expression, const char *macro, tvk_token_t *token);
int tvk_token_parse_simple_macro_key(
		const char *expression, const char *macro, const char *key, tvk_token_t *token);
int tvk_token_parse_function(
		const char *expression, const char *func, tvk_strloc_t *func_loc, tvk_strloc_t *func_param);

// Checks 'name(params)' at the start of expr; *par_l and *par_r get the
// offsets of its '(' and ')'.  FAIL with "Incorrect function expression: %s"
// or "Incorrect function '%.*s' expression. Check expression part starting
// from: %.*s" (the name, and the expression from the offending character on).
int tvk_function_validate(const char *expr, size_t *par_l, size_t *par_r, char *error, int max_error_len);

// Checks the parameter list starting with the '(' at expr: SUCCEED with the
// offset of its ')' in *length, FAIL with the offset of the offending
// character.
int tvk_function_validate_parameters(const char *expr, size_t *length);

// Finds the next function call in expr, skipping quoted strings, user
// macros, discovery function macros, the operators "and", "or" and "not" and
// number suffixes: SUCCEED with the offsets of its name, '(' and ')'.  FAIL
// with "Incorrect function expression: %s" for a word that is no valid call,
// or with an empty error when no call is left.
int tvk_function_find(
		const char *expr, size_t *func_pos, size_t *par_l, size_t *par_r, char *error, int max_error_len);

// Locates the parameter starting at expr (after '(' or ','): the offset of
// its first character (blanks skipped), its length (a quoted one with its
// quotes) and the offset of the ',', ')' or end after it (blanks after a
// quoted one skipped).
void tvk_function_param_parse(const char *expr, size_t *param_pos, size_t *length, size_t *sep_pos);

// heap copy of a parameter of len characters without its quotes and with each
// backslash-quote turned into a quote; *quoted 1 when it was quoted
char *tvk_function_param_unquote_dyn(const char *param, size_t len, int *quoted);

// Quotes the heap string *param in place (escaping its quotes) when forced or
// when it starts with '"' or a blank or holds ',' or ')'.  FAIL when it needs
// quotes but ends with a backslash, which would escape the closing quote.
int tvk_function_param_quote(char **param, int forced);

// heap copy of parameter Nparam (1-based) of the list after a function's '(',
// unquoted; null when there is none
char *tvk_function_get_param_dyn(const char *params, int Nparam);

// a number (tvk_number_parse) and optionally one letter of "KMGTsmhdw":
// SUCCEED with its length in *len
int tvk_suffixed_number_parse(const char *number, int *len);

// The next constant of an expression at or after pos: a quoted string (its
// only escapes backslash-quote and backslash-backslash), a user macro, or a
// number with an optional suffix and a '-' where it is a sign.  Other braced
// tokens and words are passed over.  FAIL when none is left or a string is
// broken.
int tvk_expression_next_constant(const char *str, size_t pos, tvk_strloc_t *loc);

// heap copy of the constant at loc, a string unquoted
char *tvk_expression_extract_constant(const char *src, const tvk_strloc_t *loc);

#define TVK_CONDITION_OPERATOR_EQUAL 0
#define TVK_CONDITION_OPERATOR_NOT_EQUAL 1
#define TVK_CONDITION_OPERATOR_LIKE 2
#define TVK_CONDITION_OPERATOR_NOT_LIKE 3

// SUCCEED when value and pattern meet the condition op (equal, not equal,
// contains, does not contain); FAIL otherwise and for any other op
int tvk_strmatch_condition(const char *value, const char *pattern, unsigned char op);

#define TVK_KEY_TYPE_ITEM 0
#define TVK_KEY_TYPE_OID 1

// Called for the key name (level 0, num 0) and each parameter (level 1 in the
// list, 2 in an array; num 1-based within its list or array; quoted 1 when it
// was quoted) with its value, unquoted.  A non-null *param replaces it (quoted
// again when it was quoted or when it must be); a result other than SUCCEED
// ends the walk with that result.
typedef int (*replace_key_param_f)(
		const char *data, int key_type, int level, int num, int quoted, void *cb_data, char **param);

// Offers the key name (or OID) and every parameter of the heap string *data to
// cb, splicing in what it returns.  A syntax error (a nested array, characters
// after the closing ']', an open quote or list) gives FAIL with "Invalid %s at
// position %llu" ("item key" or "SNMP OID", a 0-based offset).  In an OID's
// name, user macros and discovery function macros are passed over whole.
int replace_key_params_dyn(
		char **data, int key_type, replace_key_param_f cb, void *cb_data, char *error, size_t maxerrlen);

// one call of cb for bytes l to *r of *data and the replacement; *r then
// marks the end of what stands there
int replace_key_param(char **data, int key_type, size_t l, size_t *r, int level, int num, int quoted,
		replace_key_param_f cb, void *cb_data);

// get_param and num_param on the text between the first '[' and the last ']'
// of a whole key; 1 and 0 when the brackets are missing
int get_key_param(const char *param, int num, char *buf, size_t max_len);
int num_key_param(const char *param);

// in place: removes parameter num (1-based) of a comma-separated list, commas
// inside quotes not counting
void remove_param(char *param, int num);

// 'host:key' into heap copies when the text before the first ':' is made of
// host name characters; otherwise *key is a copy of it all and *host is null
void parse_host_key(const char *exp, char **host, char **key);

// SUCCEED when the keys are equal up to their '[' (or their end)
int cmp_key_id(const char *key_1, const char *key_2);

// SUCCEED when value equals an item of the delimited list
int str_in_list(const char *list, const char *value, char delimiter);

// SUCCEED for exactly '{#NAME}'
int is_discovery_macro(const char *name);

// SUCCEED for nodata, date, dayofmonth, dayofweek, time and now
int is_time_function(const char *func);

// heap copy in which every ' becomes '\''
char *tvk_dyn_escape_shell_single_quote(const char *arg);

// like strcmp, but runs of digits compare by their value ("file2" < "file10")
int tvk_strcmp_natural(const char *s1, const char *s2);

#endif
