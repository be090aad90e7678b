#ifndef TARVIK_CFG_KEYACCESS_H
#define TARVIK_CFG_KEYACCESS_H

// Item key access rules: the ordered AllowKey and DenyKey list of the
// configuration.  The first rule that matches a key decides; a key no rule
// matches is allowed.
//
// Implemented in src/libs/tvksysinfo/key_access.cpp.

#include "module.h"
#include "tvkalgo.h"

typedef enum
{
	TVK_KEY_ACCESS_ALLOW = 0,
	TVK_KEY_ACCESS_DENY = 1
} tvk_key_access_rule_type_t;

typedef struct
{
	char *pattern; // the rule as configured, for messages
	tvk_vector_str_t elements; // 0: key pattern, 1..n: parameter patterns; '*' runs collapsed
	tvk_key_access_rule_type_t type;
	int empty_arguments; // the pattern ends in "[]"
} tvk_key_access_rule_t;

// the rules in the order of the configuration lines
extern tvk_vector_ptr_t key_access_rules;

void init_key_access_rules(void);
void free_key_access_rules(void);

// parameter ("AllowKey", "DenyKey", "EnableRemoteCommands") names the line in
// messages; FAIL for an invalid pattern, a duplicate is dropped with a warning
int add_key_access_rule(const char *parameter, const char *pattern, tvk_key_access_rule_type_t type);

// a new rule, or null when the pattern is invalid
tvk_key_access_rule_t *tvk_key_access_rule_create(const char *pattern, tvk_key_access_rule_type_t type);
void tvk_key_access_rule_free(tvk_key_access_rule_t *rule);

// 0 when both rules have the same patterns and empty brackets; the type is not compared
int compare_key_access_rules(const tvk_key_access_rule_t *rule_a, const tvk_key_access_rule_t *rule_b);

// Tidies the list once the configuration is read: drops unreachable and
// redundant trailing rules and appends the default deny of "system.run[*]"
// unless a rule already decides it.  Ends the program when the rules would
// allow every key.
void finalize_key_access_rules_configuration(void);

// the type of the first rule matching the request, TVK_KEY_ACCESS_ALLOW when none does
int check_request_access_rules(AGENT_REQUEST *request);

// check_request_access_rules of the parsed key; a key that does not parse is denied
int check_key_access_rules(const char *metric);

#endif
