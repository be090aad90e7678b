// Aliases: second names of item keys.
#include "common.h"
#include "alias.h"
#include "log.h"
#include "sysinfo.h"

// Keeps a list of alternative item key names and resolves a requested key to its real one. An
// exact name wins over any [*] name, and a key without an alias comes back unchanged. New entries
// go to the head, so among several fitting [*] names the latest added is used.
tvk_alias *aliasList = NULL;

// the keys built from "[*]" aliases, reused by every such resolution
static char *alias_buffer = NULL;

void add_alias(const char *name, const char *value)
{
	for (tvk_alias *alias = aliasList; NULL != alias; alias = alias->next)
	{
		if (0 == strcmp(alias->name, name))
		{
			tarvik_log(LOGLEVEL_CRITICAL, "failed to add Alias \"%s\": duplicate name", name);
			exit(EXIT_FAILURE);
		}
	}

	tvk_alias *alias = (tvk_alias *)tvk_malloc(NULL, sizeof(tvk_alias));

	alias->name = tvk_strdup(NULL, name);
	alias->value = tvk_strdup(NULL, value);
	alias->next = aliasList;
	aliasList = alias;

	tarvik_log(LOGLEVEL_DEBUG, "Alias added: \"%s\" -> \"%s\"", name, value);
}

static int ends_with_any_params(const char *text, size_t len)
{
	return 3 < len && 0 == strcmp(text + len - 3, "[*]");
}

// The result may be orig itself, a string of the list or the shared buffer, so callers must not
// free it, and a built key lasts only until the next one.
const char *tvk_alias_get(const char *orig)
{
	const char *p = orig;
	tvk_alias *alias;

	// only one whole, well-formed key is ever resolved
	if (SUCCEED != parse_key(&p) || '\0' != *p)
		return orig;

	for (alias = aliasList; NULL != alias; alias = alias->next)
	{
		if (0 == strcmp(alias->name, orig))
			return alias->value;
	}

	for (alias = aliasList; NULL != alias; alias = alias->next)
	{
		size_t name_len = strlen(alias->name), value_len;

		// the name without its "*]" is the key and its "["
		if (!ends_with_any_params(alias->name, name_len) || 0 != strncmp(alias->name, orig, name_len - 2))
			continue;

		value_len = strlen(alias->value);

		if (!ends_with_any_params(alias->value, value_len))
			return alias->value;

		// With disk[*] standing for vfs.size[*], disk[/tmp] keeps vfs.size and takes [/tmp] from
		// the request, giving vfs.size[/tmp].
		alias_buffer =
				tvk_dsprintf(alias_buffer, "%.*s%s", (int)(value_len - 3), alias->value, orig + name_len - 3);

		return alias_buffer;
	}

	return orig;
}

void alias_list_free(void)
{
	while (NULL != aliasList)
	{
		tvk_alias *next = aliasList->next;

		tvk_free(aliasList->name);
		tvk_free(aliasList->value);
		tvk_free(aliasList);
		aliasList = next;
	}

	tvk_free(alias_buffer);
}

void test_aliases(void)
{
	for (tvk_alias *alias = aliasList; NULL != alias; alias = alias->next)
		test_parameter(alias->name);
}
