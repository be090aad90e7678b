// Item key access rules: AllowKey, DenyKey and EnableRemoteCommands.
#include "common.h"
#include "log.h"
#include "module.h"
#include "sysinfo.h"
#include "tvkalgo.h"
#include "tvkregexp.h"
#include "cfg_keyaccess.h"

#include <string>

// Decides whether an item key may be used, by an ordered list of allow and deny patterns in which
// the first match wins. The list is shared by the whole file: init_key_access_rules must come
// first, add_key_access_rule then appends rules in configuration order, and
// finalize_key_access_rules_configuration runs once after the last of them to drop rules without
// effect and settle what happens to system.run. Only then do the check functions give the final
// answer. Each rule keeps its key pattern as element 0 and its parameter patterns after it.
tvk_vector_ptr_t key_access_rules;

#define DEFAULT_DENY_PATTERN "system.run[*]"

static const char *rule_type_parameter(tvk_key_access_rule_type_t type)
{
	return TVK_KEY_ACCESS_ALLOW == type ? "AllowKey" : "DenyKey";
}

static int is_wildcard_all(const char *element)
{
	return 0 == strcmp(element, "*");
}

// The one test of "this rule matches every key", shared by the matcher and
// the tidying so both agree on what is reachable: the key pattern "*" with no
// parameter patterns, whether or not it ends in empty brackets.
static int is_catch_all_rule(const tvk_key_access_rule_t *rule)
{
	return 1 == rule->elements.values_num && is_wildcard_all(rule->elements.values[0]);
}

// The length is needed because text goes on past the key name, into the brackets. Patterns are
// minimized before they are stored, so compare_key_access_rules can compare them as plain text.
static char *element_dup(const char *text, size_t len)
{
	char *element = (char *)tvk_malloc(NULL, len + 1);

	memcpy(element, text, len);
	element[len] = '\0';
	tvk_wildcard_minimize(element);

	return element;
}

void tvk_key_access_rule_free(tvk_key_access_rule_t *rule)
{
	if (NULL == rule)
		return;

	tvk_free(rule->pattern);
	tvk_vector_str_clear_ext(&rule->elements, tvk_str_free);
	tvk_vector_str_destroy(&rule->elements);
	tvk_free(rule);
}

// Splits a pattern into its elements: "vfs.*[a,*]" gives "vfs.*", "a" and "*". NULL is returned
// for an empty key name, for anything but a bracketed list after the name, and for a list that
// split_params rejects. The caller owns the rule and frees it with tvk_key_access_rule_free.
tvk_key_access_rule_t *tvk_key_access_rule_create(const char *pattern, tvk_key_access_rule_type_t type)
{
	tvk_key_access_rule_t *rule;
	const char *p = pattern;
	size_t len;

	while ('*' == *p || SUCCEED == is_key_char((unsigned char)*p))
		p++;

	if (p == pattern)
		return NULL;

	rule = (tvk_key_access_rule_t *)tvk_malloc(NULL, sizeof(tvk_key_access_rule_t));
	rule->pattern = tvk_strdup(NULL, pattern);
	rule->type = type;
	rule->empty_arguments = 0;
	tvk_vector_str_create(&rule->elements);
	tvk_vector_str_append(&rule->elements, element_dup(pattern, (size_t)(p - pattern)));

	if ('\0' == *p)
		return rule;

	len = strlen(p);

	if ('[' != *p || ']' != p[len - 1] || 2 > len)
		goto fail;

	// key[] adds no parameter pattern and so has the same elements as plain key; the flag is what
	// tells the two apart when rules are compared or matched.
	if (2 == len)
	{
		rule->empty_arguments = 1;
		return rule;
	}

	{
		std::string list(p + 1, len - 2);
		char **params;
		tvk_request_parameter_type_t *types;
		int num;

		if (0 == (num = split_params(list.c_str(), &params, &types)))
			goto fail;

		for (int i = 0; i < num; i++)
		{
			tvk_wildcard_minimize(params[i]);
			tvk_vector_str_append(&rule->elements, params[i]);
		}

		// The parameter strings now belong to the rule's elements, so only the two arrays that
		// came with them are released.
		tvk_free(params);
		tvk_free(types);
	}

	// key[a,*,*] says no more than key[a,*]
	while (3 <= rule->elements.values_num &&
			is_wildcard_all(rule->elements.values[rule->elements.values_num - 1]) &&
			is_wildcard_all(rule->elements.values[rule->elements.values_num - 2]))
	{
		tvk_free(rule->elements.values[rule->elements.values_num - 1]);
		rule->elements.values_num--;
	}

	return rule;
fail:
	tvk_key_access_rule_free(rule);

	return NULL;
}

// Returns 0 for equal and 1 for different, with no ordering. The rule type is left out on purpose
// of the lookup: an allow and a deny rule with the same pattern count as equal, which is how
// add_key_access_rule notices a conflict.
int compare_key_access_rules(const tvk_key_access_rule_t *rule_a, const tvk_key_access_rule_t *rule_b)
{
	if (rule_a->empty_arguments != rule_b->empty_arguments)
		return 1;

	if (rule_a->elements.values_num != rule_b->elements.values_num)
		return 1;

	for (int i = 0; i < rule_a->elements.values_num; i++)
	{
		if (0 != strcmp(rule_a->elements.values[i], rule_b->elements.values[i]))
			return 1;
	}

	return 0;
}

static int find_rule(const tvk_key_access_rule_t *rule)
{
	for (int i = 0; i < key_access_rules.values_num; i++)
	{
		if (0 == compare_key_access_rules((const tvk_key_access_rule_t *)key_access_rules.values[i], rule))
			return i;
	}

	return -1;
}

void init_key_access_rules(void)
{
	tvk_vector_ptr_create(&key_access_rules);
}

static void rule_free(void *rule)
{
	tvk_key_access_rule_free((tvk_key_access_rule_t *)rule);
}

void free_key_access_rules(void)
{
	tvk_vector_ptr_clear_ext(&key_access_rules, rule_free);
	tvk_vector_ptr_destroy(&key_access_rules);
}

int add_key_access_rule(const char *parameter, const char *pattern, tvk_key_access_rule_type_t type)
{
	tvk_key_access_rule_t *rule;
	int index;

	if (NULL == (rule = tvk_key_access_rule_create(pattern, type)))
	{
		tarvik_log(LOGLEVEL_WARNING, "failed to process %s access rule \"%s\"", parameter, pattern);
		return FAIL;
	}

	// The earlier rule wins whether the new one repeats or contradicts it. That is reported as a
	// warning but still counts as success, so FAIL is left for patterns that cannot be parsed.
	if (-1 != (index = find_rule(rule)))
	{
		const tvk_key_access_rule_t *other = (const tvk_key_access_rule_t *)key_access_rules.values[index];

		tarvik_log(LOGLEVEL_WARNING,
				"%s access rule \"%s\" was not added because it %s another rule defined above ", parameter,
				pattern, other->type == type ? "duplicates" : "conflicts with");
		tvk_key_access_rule_free(rule);

		return SUCCEED;
	}

	tvk_vector_ptr_append(&key_access_rules, rule);

	return SUCCEED;
}

void finalize_key_access_rules_configuration(void)
{
	tvk_key_access_rule_t *default_rule;
	int rules_num, index, decided;

	default_rule = tvk_key_access_rule_create(DEFAULT_DENY_PATTERN, TVK_KEY_ACCESS_DENY);
	rules_num = key_access_rules.values_num;

	// the position of the first rule that decides about system.run, -1 for none
	if (-1 != (decided = find_rule(default_rule)))
		rules_num--;

	// rules_num leaves out a rule equal to the default one. If system.run[*] is the only rule
	// configured, the tidying is skipped and that rule stays even as an AllowKey, where the loop
	// below might otherwise end in the fatal exit.
	if (0 != rules_num)
	{
		for (index = 0; index < key_access_rules.values_num; index++)
		{
			if (0 != is_catch_all_rule((const tvk_key_access_rule_t *)key_access_rules.values[index]))
				break;
		}

		if (index < key_access_rules.values_num)
		{
			// A catch-all rule also covers system.run, so it decides if it stands before an
			// explicit system.run[*] rule or if there is none. With "*" at 1 and system.run[*] at
			// 3, decided becomes 1 and the rule at 3 is removed as unreachable.
			if (-1 == decided || index < decided)
				decided = index;

			while (index + 1 < key_access_rules.values_num)
			{
				tvk_key_access_rule_t *rule = (tvk_key_access_rule_t *)key_access_rules.values[index + 1];

				tarvik_log(LOGLEVEL_WARNING, "removed unreachable %s \"%s\" rule", rule_type_parameter(rule->type),
						rule->pattern);
				tvk_key_access_rule_free(rule);
				// The next rule slides into index + 1, so index stays put and the loop ends once
				// the catch-all is last.
				tvk_vector_ptr_remove(&key_access_rules, index + 1);
			}
		}

		// allow rules at the end change nothing, as a key no rule matches is
		// allowed anyway; only system.run ones decide against the default deny.
		// A removal moves only rules above it, never a position still to be visited.
		for (index = key_access_rules.values_num - 1; 0 <= index; index--)
		{
			tvk_key_access_rule_t *rule = (tvk_key_access_rule_t *)key_access_rules.values[index];

			if (TVK_KEY_ACCESS_ALLOW != rule->type)
				break;

			if (0 == strcmp(rule->elements.values[0], "system.run"))
				continue;

			if (index != decided)
			{
				tarvik_log(LOGLEVEL_WARNING, "removed redundant trailing AllowKey \"%s\" rule", rule->pattern);
			}

			tvk_key_access_rule_free(rule);
			tvk_vector_ptr_remove(&key_access_rules, index);
		}

		// A lone AllowKey=* gets here: it is a trailing allow rule, its removal empties the list,
		// and the agent stops instead of starting with rules that restrict nothing.
		if (0 == key_access_rules.values_num)
		{
			tarvik_log(LOGLEVEL_CRITICAL,
					"Item key access rules are configured to match all keys,"
					" indicating possible configuration problem.  Please remove the rules if that was"
					" the purpose.");
			exit(EXIT_FAILURE);
		}
	}

	// decided keeps its value even if the rule it pointed to was removed above, so an AllowKey=*
	// still holds back the default deny. The default goes last, where more specific system.run
	// rules are tried before it. Either the list takes ownership of default_rule or it is freed.
	if (-1 == decided)
		tvk_vector_ptr_append(&key_access_rules, default_rule);
	else
		tvk_key_access_rule_free(default_rule);
}

// True for a single parameter that is empty. A key without brackets has no parameters at all and
// does not count.
static int request_is_empty(const AGENT_REQUEST *request)
{
	return 1 == request->nparam && '\0' == *request->params[0];
}

static int rule_matches(const tvk_key_access_rule_t *rule, const AGENT_REQUEST *request)
{
	int patterns_num = rule->elements.values_num - 1, last_is_wildcard;
	char **patterns = rule->elements.values + 1;

	if (0 != is_catch_all_rule(rule))
		return 1;

	last_is_wildcard = 0 < patterns_num && is_wildcard_all(patterns[patterns_num - 1]);

	// Without a final "*" the counts must be equal, so key[a,b] never matches key[a]. A final "*"
	// stands for any number of further parameters, even none, so key[a,*] matches key[a]; but
	// key[*] alone needs at least one parameter and does not match plain key.
	if (0 < patterns_num)
	{
		if (0 == last_is_wildcard && request->nparam != patterns_num)
			return 0;

		if (1 == patterns_num && 0 != last_is_wildcard && 1 > request->nparam)
			return 0;
	}

	if (0 == tvk_wildcard_match(request->key, rule->elements.values[0]))
		return 0;

	if (0 != rule->empty_arguments)
		return request_is_empty(request);

	// A pattern without brackets matches only a request without parameters.
	if (0 == patterns_num)
		return 0 == request->nparam;

	for (int i = 0; i < patterns_num; i++)
	{
		// All patterns before the final "*" have matched by now, and whatever is left of the
		// request is accepted.
		if (i == patterns_num - 1 && 0 != last_is_wildcard)
			return 1;

		if (i >= request->nparam || 0 == tvk_wildcard_match(request->params[i], patterns[i]))
			return 0;
	}

	return 1;
}

int check_request_access_rules(AGENT_REQUEST *request)
{
	for (int i = 0; i < key_access_rules.values_num; i++)
	{
		const tvk_key_access_rule_t *rule = (const tvk_key_access_rule_t *)key_access_rules.values[i];

		// Later rules are not looked at, so the order in the configuration matters: an allow rule
		// protects its keys from a broader deny rule only when it comes first.
		if (0 != rule_matches(rule, request))
			return rule->type;
	}

	return TVK_KEY_ACCESS_ALLOW;
}

int check_key_access_rules(const char *metric)
{
	AGENT_REQUEST request;
	// A key that cannot be parsed is denied, while one that parses but matches no rule is allowed.
	int ret = TVK_KEY_ACCESS_DENY;

	init_request(&request);

	if (SUCCEED == parse_item_key(metric, &request))
		ret = check_request_access_rules(&request);

	free_request(&request);

	return ret;
}
