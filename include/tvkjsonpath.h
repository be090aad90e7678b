#ifndef TARVIK_TVKJSONPATH_H
#define TARVIK_TVKJSONPATH_H

// JSONPath queries over the in-place JSON reader: a path is compiled into
// segments (filters into postfix token lists), run against a validated text
// collecting (name, position) matches without copying the document, and the
// matches are formatted as one value, a JSON array or a function's result.
//
// Implemented in src/libs/tvkjson/jsonpath.cpp.

#include "tvkjson.h"
#include "tvkalgo.h"
#include "tvkvariant.h"

typedef enum
{
	TVK_JSONPATH_SEGMENT_UNKNOWN = 0,
	TVK_JSONPATH_SEGMENT_MATCH_ALL = 1,
	TVK_JSONPATH_SEGMENT_MATCH_LIST = 2,
	TVK_JSONPATH_SEGMENT_MATCH_RANGE = 3,
	TVK_JSONPATH_SEGMENT_MATCH_EXPRESSION = 4,
	TVK_JSONPATH_SEGMENT_FUNCTION = 5
} tvk_jsonpath_segment_type_t;

typedef enum
{
	TVK_JSONPATH_LIST_NAME = 1,
	TVK_JSONPATH_LIST_INDEX = 2
} tvk_jsonpath_list_type_t;

// one name (its text) or index (an int) stored in the node itself
typedef struct tvk_jsonpath_list_node
{
	struct tvk_jsonpath_list_node *next;
	char data[1];
} tvk_jsonpath_list_node_t;

typedef struct
{
	tvk_jsonpath_list_node_t *values;
	tvk_jsonpath_list_type_t type;
} tvk_jsonpath_list_t;

#define TVK_JSONPATH_RANGE_START 0x01
#define TVK_JSONPATH_RANGE_END 0x02

typedef struct
{
	int start;
	int end;
	unsigned int flags; // TVK_JSONPATH_RANGE_*: which bounds were given
} tvk_jsonpath_range_t;

typedef struct
{
	tvk_vector_ptr_t tokens; // tvk_jsonpath_token_t pointers in postfix order
} tvk_jsonpath_expression_t;

typedef enum
{
	TVK_JSONPATH_FUNCTION_MIN = 1,
	TVK_JSONPATH_FUNCTION_MAX = 2,
	TVK_JSONPATH_FUNCTION_AVG = 3,
	TVK_JSONPATH_FUNCTION_LENGTH = 4,
	TVK_JSONPATH_FUNCTION_FIRST = 5,
	TVK_JSONPATH_FUNCTION_SUM = 6,
	TVK_JSONPATH_FUNCTION_NAME = 7
} tvk_jsonpath_function_type_t;

typedef struct
{
	tvk_jsonpath_function_type_t type;
} tvk_jsonpath_function_t;

typedef union
{
	tvk_jsonpath_list_t list;
	tvk_jsonpath_range_t range;
	tvk_jsonpath_expression_t expression;
	tvk_jsonpath_function_t function;
} tvk_jsonpath_data_t;

typedef struct
{
	tvk_jsonpath_segment_type_t type;
	tvk_jsonpath_data_t data;
	unsigned char detached; // written after "..": also matches at any depth below
} tvk_jsonpath_segment_t;

typedef struct
{
	tvk_jsonpath_segment_t *segments;
	int segments_num;
	int segments_alloc;
	unsigned char definite; // 1 when the path can match at most one element
} tvk_jsonpath_t;

typedef enum
{
	TVK_JSONPATH_TOKEN_GROUP_NONE = 0,
	TVK_JSONPATH_TOKEN_GROUP_OPERAND = 1,
	TVK_JSONPATH_TOKEN_GROUP_OPERATOR2 = 2, // two operands
	TVK_JSONPATH_TOKEN_GROUP_OPERATOR1 = 3 // one operand
} tvk_jsonpath_token_group_t;

typedef enum
{
	TVK_JSONPATH_TOKEN_PATH_ABSOLUTE = 1,
	TVK_JSONPATH_TOKEN_PATH_RELATIVE,
	TVK_JSONPATH_TOKEN_CONST_STR,
	TVK_JSONPATH_TOKEN_CONST_NUM,
	TVK_JSONPATH_TOKEN_PAREN_LEFT,
	TVK_JSONPATH_TOKEN_PAREN_RIGHT,
	TVK_JSONPATH_TOKEN_OP_PLUS,
	TVK_JSONPATH_TOKEN_OP_MINUS,
	TVK_JSONPATH_TOKEN_OP_MULT,
	TVK_JSONPATH_TOKEN_OP_DIV,
	TVK_JSONPATH_TOKEN_OP_EQ,
	TVK_JSONPATH_TOKEN_OP_NE,
	TVK_JSONPATH_TOKEN_OP_GT,
	TVK_JSONPATH_TOKEN_OP_GE,
	TVK_JSONPATH_TOKEN_OP_LT,
	TVK_JSONPATH_TOKEN_OP_LE,
	TVK_JSONPATH_TOKEN_OP_NOT,
	TVK_JSONPATH_TOKEN_OP_AND,
	TVK_JSONPATH_TOKEN_OP_OR,
	TVK_JSONPATH_TOKEN_OP_REGEXP
} tvk_jsonpath_token_type_t;

typedef struct
{
	unsigned char type; // tvk_jsonpath_token_type_t
	char *data; // the path text, the unquoted string or the number text; null for operators
} tvk_jsonpath_token_t;

// a row of jsonpath_tokens, indexed by token type; a smaller precedence binds tighter
typedef struct
{
	tvk_jsonpath_token_group_t group;
	int precedence;
} tvk_jsonpath_token_def_t;

// one match: a heap copy of the member name (or the index as decimal text) and
// the position of its value in the queried text
typedef struct
{
	char *name;
	const char *value;
} tvk_json_element_t;

TVK_VECTOR_DECL(var, tvk_variant_t);
TVK_VECTOR_DECL(json, tvk_json_element_t);

void tvk_vector_json_add_element(tvk_vector_json_t *elements, const char *name, const char *value);
void tvk_vector_json_clear_ext(tvk_vector_json_t *elements);

// SUCCEED, or FAIL with the JSON error text set and jsonpath left empty
int tvk_jsonpath_compile(const char *path, tvk_jsonpath_t *jsonpath);
void tvk_jsonpath_clear(tvk_jsonpath_t *jsonpath);

// SUCCEED with *output a heap text, or left as it was when nothing matched;
// FAIL with the JSON error text set
int tvk_jsonpath_query(const struct tvk_json_parse *jp, const char *path, char **output);

#endif
