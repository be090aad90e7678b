#ifndef TARVIK_ALIAS_H
#define TARVIK_ALIAS_H

// Aliases: second names of item keys, "name[*]" forms carrying the
// parameters over.
//
// Implemented in src/libs/tvksysinfo/alias/alias.cpp.

struct tvk_alias
{
	tvk_alias *next;
	char *name;
	char *value;
};

// the aliases, most recently added first
extern tvk_alias *aliasList;

// registers an alias; a duplicate name is logged and ends the program
void add_alias(const char *name, const char *value);

// The text to evaluate for key: key itself, an alias value, or a process-wide
// buffer that stays valid until the next call.
const char *tvk_alias_get(const char *orig);

void alias_list_free(void);

// the -t output of every alias name, in list order
void test_aliases(void);

#endif
