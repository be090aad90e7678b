// User parameters: registration, and the substitution of a request's
// parameters into the command of a "[*]" user parameter.
#include "common.h"
#include "sysinfo.h"
#include "tvkexec.h"

#include <ctype.h>

#include <string>

// characters a shell gives a meaning to; refused in substituted parameters
// unless UnsafeUserParameters allows them
static const char user_parameter_refused[] = "\\'\"`*?[]{}~$!&;()<>|#@\n";

// Registers a command under a key that is either bare or ends in exactly "[*]". For "my.key[*]"
// the row is stored as "my.key" with METRIC_FLAG_PARAMS, while "my.key[a]" is a syntax error.
int add_user_parameter(const char *key, const char *command, char *error, size_t max_error_len)
{
	AGENT_REQUEST request;
	TVK_METRIC metric;
	int ret = FAIL;

	init_request(&request);

	if (SUCCEED != parse_item_key(key, &request))
	{
		tvk_strlcpy(error, "syntax error", max_error_len);
		goto out;
	}

	if (0 == request.nparam)
		metric.flags = METRIC_FLAG_USERPARAM;
	else if (1 == request.nparam && 0 == strcmp(key + strlen(request.key), "[*]"))
		metric.flags = METRIC_FLAG_USERPARAM | METRIC_FLAG_PARAMS;
	else
	{
		tvk_strlcpy(error, "syntax error", max_error_len);
		goto out;
	}

	// The row borrows its strings from request and the caller; add_metric() copies them, so
	// request can be freed right after.
	metric.key = request.key;
	metric.function = EXECUTE_USER_PARAMETER;
	metric.test_param = command;

	ret = add_metric(&metric, error, max_error_len);
out:
	free_request(&request);

	return ret;
}

// Builds the list from the array itself, so the message follows any change to it. The newline, not
// being printable, appears as 0x0a.
static void refused_characters_message(char *error, size_t max_error_len)
{
	char buffer[MAX_STRING_LEN];
	size_t offset;

	offset = tvk_snprintf(buffer, sizeof(buffer), "Special characters \"");

	for (const char *c = user_parameter_refused; '\0' != *c; c++)
	{
		if (c != user_parameter_refused)
			offset += tvk_snprintf(buffer + offset, sizeof(buffer) - offset, ", ");

		if (0 != isprint((unsigned char)*c))
			offset += tvk_snprintf(buffer + offset, sizeof(buffer) - offset, "%c", *c);
		else
			offset += tvk_snprintf(buffer + offset, sizeof(buffer) - offset, "0x%02x", (unsigned int)*c);
	}

	tvk_snprintf(buffer + offset, sizeof(buffer) - offset, "\" are not allowed in the parameters.");
	tvk_strlcpy(error, buffer, max_error_len);
}

// Expands $1 to $9 into parameters, $0 into the whole unexpanded template and $$ into one dollar
// sign; other pairs stay as they are. With the parameter "a", "echo $1 $2 $$ $x" becomes "echo a
// $ $x", as the absent second one adds nothing. *out is set only on success.
int replace_param(const char *cmd, const AGENT_REQUEST *request, char **out, char *error, size_t max_error_len)
{
	std::string command;
	const char *pl = cmd, *pr;

	while (NULL != (pr = strchr(pl, '$')))
	{
		command.append(pl, (size_t)(pr - pl));

		if ('\0' == pr[1])
		{
			command += '$';
			pl = pr + 1;
			break;
		}

		if ('0' == pr[1])
			command += cmd;
		else if ('1' <= pr[1] && pr[1] <= '9')
		{
			int num = pr[1] - '0';

			if (num <= request->nparam)
			{
				const char *param = TVK_NULL2EMPTY_STR(request->params[num - 1]);

				// Only parameters the template refers to are checked.
				if (1 != CONFIG_UNSAFE_USER_PARAMETERS && NULL != strpbrk(param, user_parameter_refused))
				{
					refused_characters_message(error, max_error_len);
					return FAIL;
				}

				command += param;
			}
		}
		else if ('$' == pr[1])
			command += '$';
		else
			command.append(pr, 2);

		pl = pr + 2;
	}

	command += pl;

	*out = tvk_strdup(NULL, command.c_str());

	return SUCCEED;
}
