// Registers the built-in key tables and prints keys in the -t format, or all
// keys in the -p format, the way the agent's print and test options do.
//
//   item_test [-u key,command]... [-a name:key]... [-A pattern]... [-D pattern]...
//             [-U] [-p] [key]...
//
// -u adds a user parameter, -a an alias, -A and -D allow and deny rules (in
// the order given, tidied as after reading a configuration), -U sets
// UnsafeUserParameters=1.
#include "common.h"
#include "alias.h"
#include "cfg_keyaccess.h"
#include "log.h"
#include "sysinfo.h"

#include <unistd.h>

#include <string>
#include <vector>

static void add_user_parameter_line(const char *line)
{
	const char *comma = strchr(line, ',');
	char error[MAX_STRING_LEN];

	if (NULL == comma)
	{
		fprintf(stderr, "cannot add user parameter \"%s\": not comma-separated\n", line);
		exit(EXIT_FAILURE);
	}

	if (SUCCEED !=
			add_user_parameter(std::string(line, (size_t)(comma - line)).c_str(), comma + 1, error, sizeof(error)))
	{
		fprintf(stderr, "cannot add user parameter \"%s\": %s\n", line, error);
		exit(EXIT_FAILURE);
	}
}

static void add_alias_line(const char *line)
{
	const char *p = line;

	if (SUCCEED != parse_key(&p) || ':' != *p)
	{
		fprintf(stderr, "cannot add alias \"%s\"\n", line);
		exit(EXIT_FAILURE);
	}

	add_alias(std::string(line, (size_t)(p - line)).c_str(), p + 1);
}

int main(int argc, char **argv)
{
	std::vector<const char *> user_parameters, aliases;
	std::vector<std::pair<const char *, tvk_key_access_rule_type_t>> rules;
	int opt, print_all = 0;

	while (-1 != (opt = getopt(argc, argv, "u:a:A:D:Up")))
	{
		switch (opt)
		{
			case 'u':
				user_parameters.push_back(optarg);
				break;
			case 'a':
				aliases.push_back(optarg);
				break;
			case 'A':
				rules.emplace_back(optarg, TVK_KEY_ACCESS_ALLOW);
				break;
			case 'D':
				rules.emplace_back(optarg, TVK_KEY_ACCESS_DENY);
				break;
			case 'U':
				CONFIG_UNSAFE_USER_PARAMETERS = 1;
				break;
			case 'p':
				print_all = 1;
				break;
			default:
				fprintf(stderr,
						"usage: %s [-u key,command] [-a name:key] [-A pattern] [-D pattern] [-U] [-p]"
						" [key]...\n",
						argv[0]);
				return EXIT_FAILURE;
		}
	}

	init_metrics();

	for (const auto &rule : rules)
	{
		if (SUCCEED !=
				add_key_access_rule(
						TVK_KEY_ACCESS_ALLOW == rule.second ? "AllowKey" : "DenyKey", rule.first, rule.second))
		{
			return EXIT_FAILURE;
		}
	}

	finalize_key_access_rules_configuration();

	for (const char *line : user_parameters)
		add_user_parameter_line(line);

	for (const char *line : aliases)
		add_alias_line(line);

	if (0 != print_all)
		test_parameters();

	for (int i = optind; i < argc; i++)
		test_parameter(argv[i]);

	alias_list_free();
	free_metrics();

	return EXIT_SUCCESS;
}
