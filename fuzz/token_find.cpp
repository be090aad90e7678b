// Token search over arbitrary text: every token lies within the text after
// where the search began, begins and ends as its type says, holds its parts,
// and is found again when the search starts at it.  The function, constant
// and key parameter walkers read the same bytes and stay within them.

#include "common.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#define CHECK(cond) \
	do \
	{ \
		if (!(cond)) \
			abort(); \
	} while (0)

// Both ends are inclusive, so an empty part has r just before l, such as l 5 and r 4; that is why
// l may exceed r by one.
static void check_inside(const tvk_strloc_t &part, const tvk_strloc_t &whole)
{
	CHECK(whole.l <= part.l && part.r <= whole.r && part.l <= part.r + 1);
}

// Callback for replace_key_params_dyn that reports success without setting a replacement.
static int keep(const char *, int, int, int, int, void *, char **)
{
	return SUCCEED;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	std::string raw((const char *)data, size), text(raw.c_str());
	const char *expr = text.c_str();
	tvk_token_t token, again;

	for (tvk_token_search_t search : {TVK_TOKEN_SEARCH_BASIC, TVK_TOKEN_SEARCH_REFERENCES})
	{
		// loc.r is the token's last character, so the search resumes one after it. As each token
		// must start at or after pos, pos always grows and the loop ends.
		for (int pos = 0; SUCCEED == tvk_token_find(expr, pos, &token, search); pos = (int)token.loc.r + 1)
		{
			CHECK((size_t)pos <= token.loc.l && token.loc.l < token.loc.r && token.loc.r < text.size());
			// A token must not depend on the text before it: a search begun at its first character
			// has to find the same type and bounds.
			CHECK(SUCCEED == tvk_token_find(expr, (int)token.loc.l, &again, search));
			CHECK(again.type == token.type && again.loc.l == token.loc.l && again.loc.r == token.loc.r);

			if (TVK_TOKEN_REFERENCE == token.type)
			{
				// A reference is a dollar sign and one digit, so "$3" has index 3. It has no
				// braces, so it skips the checks below.
				CHECK('$' == expr[token.loc.l] && token.data.reference.index == expr[token.loc.r] - '0');
				continue;
			}

			CHECK('{' == expr[token.loc.l] && '}' == expr[token.loc.r]);

			switch (token.type)
			{
				case TVK_TOKEN_OBJECTID:
				case TVK_TOKEN_MACRO:
				case TVK_TOKEN_LLD_MACRO:
					check_inside(token.data.macro.name, token.loc);
					break;
				case TVK_TOKEN_USER_MACRO:
				{
					check_inside(token.data.user_macro.name, token.loc);

					char *name = NULL, *context = NULL;
					int length;
					unsigned char op;

					CHECK(SUCCEED == tvk_user_macro_parse_dyn(expr + token.loc.l, &name, &context, &length, &op));
					// The parsed length covers the whole macro with its braces: "{$A}" gives 4.
					CHECK((size_t)length == token.loc.r - token.loc.l + 1);

					// a context survives quoting and unquoting
					if (NULL != context)
					{
						char *quoted = tvk_user_macro_quote_context_dyn(context, 1);
						char *back = tvk_user_macro_unquote_context_dyn(quoted, (int)strlen(quoted));

						CHECK(0 == strcmp(back, context));
						tvk_free(back);
						tvk_free(quoted);
					}

					tvk_free(name);
					tvk_free(context);
					break;
				}
				case TVK_TOKEN_FUNC_MACRO:
				case TVK_TOKEN_LLD_FUNC_MACRO:
					check_inside(token.data.func_macro.macro, token.loc);
					// The parameters are checked against the function and the function against the
					// token, which places both inside the token.
					check_inside(token.data.func_macro.func_param, token.data.func_macro.func);
					check_inside(token.data.func_macro.func, token.loc);
					break;
				case TVK_TOKEN_SIMPLE_MACRO:
					check_inside(token.data.simple_macro.host, token.loc);
					check_inside(token.data.simple_macro.key, token.loc);
					check_inside(token.data.simple_macro.func_param, token.data.simple_macro.func);
					check_inside(token.data.simple_macro.func, token.loc);
					break;
				// Neither search mode may return any other type.
				default:
					CHECK(0);
			}
		}
	}

	// functions and constants
	char error[128];
	size_t func_pos, par_l, par_r;

	if (SUCCEED == tvk_function_find(expr, &func_pos, &par_l, &par_r, error, sizeof(error)))
		CHECK(func_pos < par_l && par_l < par_r && par_r < text.size() && ')' == expr[par_r]);

	tvk_strloc_t loc;

	for (size_t pos = 0; SUCCEED == tvk_expression_next_constant(expr, pos, &loc); pos = loc.r + 1)
	{
		CHECK(pos <= loc.l && loc.l <= loc.r && loc.r < text.size());

		char *constant = tvk_expression_extract_constant(expr, &loc);

		// The extracted text may be shorter than its place in the expression, but never longer.
		CHECK(strlen(constant) <= loc.r - loc.l + 1);
		tvk_free(constant);
	}

	for (int n = 1; n <= 3; n++)
	{
		char *param = tvk_function_get_param_dyn(expr, n);

		CHECK(NULL == param || strlen(param) <= text.size());
		tvk_free(param);
	}

	// a walk that replaces nothing leaves the key as it was
	for (int key_type : {TVK_KEY_TYPE_ITEM, TVK_KEY_TYPE_OID})
	{
		char *key = tvk_strdup(NULL, expr);

		replace_key_params_dyn(&key, key_type, keep, NULL, error, sizeof(error));
		// The call's result is ignored, since arbitrary text need not be a valid key; whether it
		// succeeds or fails, the key must be unchanged.
		CHECK(0 == strcmp(key, expr));
		tvk_free(key);
	}

	std::string list = text;

	// The parameter is removed in place, so this works on a copy and text stays whole for the
	// length check and the halves below. The size picks a number from 0 to 3.
	remove_param(&list[0], (int)(size % 4));
	CHECK(strlen(list.c_str()) <= text.size());

	std::string half1 = text.substr(0, text.size() / 2), half2 = text.substr(text.size() / 2);
	int a = tvk_strcmp_natural(half1.c_str(), half2.c_str()), b = tvk_strcmp_natural(half2.c_str(), half1.c_str());

	// Swapping the arguments must flip the sign, and equality must hold both ways. Only signs are
	// compared, so the two results may differ in magnitude.
	CHECK((0 < a) == (0 > b) && (0 == a) == (0 == b));

	return 0;
}
