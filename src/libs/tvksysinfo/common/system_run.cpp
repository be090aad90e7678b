// Command items: system.run, user parameters, the EXECUTE_* helpers and the
// keys reserved for active checks.
#include "common.h"
#include "log.h"
#include "sysinfo.h"
#include "tvkexec.h"

// Runs shell commands and turns their output into item results. Everything that waits for output
// goes through EXECUTE_STR, which stores the trimmed output as text; EXECUTE_DBL and EXECUTE_INT
// then have that text converted and drop every other slot. system_run adds the choice between
// waiting and starting a command in the background, and its two wrappers differ only in the log
// level they pass.
int EXECUTE_STR(const char *command, AGENT_RESULT *result)
{
	char error[MAX_STRING_LEN], *cmd_result = NULL;

	if (SUCCEED !=
			tvk_execute(
					command, &cmd_result, error, sizeof(error), CONFIG_TIMEOUT, TVK_EXIT_CODE_CHECKING_DISABLED))
	{
		// empty after the output limit, which only the log explains
		tvk_set_msg_result(result, "%s", error);
		return SYSINFO_FAIL;
	}

	// Trimming comes before both the log line and the result, so the output "5\n" is stored as
	// "5".
	tvk_rtrim(cmd_result, " \t\r\n");

	tarvik_log_printable(LOGLEVEL_DEBUG, "%s() command:'%s' len:%llu cmd_result:'%.20s'", __func__, command,
			(unsigned long long)strlen(cmd_result), cmd_result);

	tvk_set_text_result(result, cmd_result);
	// tvk_set_text_result stored its own copy, so the command output is still owned here.
	tvk_free(cmd_result);

	return SYSINFO_SUCCEED;
}

// Leaves only the one number of kind type in the result.
static void keep_only(AGENT_RESULT *result, int type)
{
	if (RESULT_TYPE_UINT64 == type)
		UNSET_DBL_RESULT(result);
	else
		UNSET_UI64_RESULT(result);

	UNSET_STR_RESULT(result);
	UNSET_TEXT_RESULT(result);
	UNSET_LOG_RESULT(result);
	UNSET_MSG_RESULT(result);
}

int EXECUTE_DBL(const char *command, AGENT_RESULT *result)
{
	if (SYSINFO_SUCCEED != EXECUTE_STR(command, result))
		return SYSINFO_FAIL;

	if (NULL == GET_DBL_RESULT(result))
	{
		tarvik_log(LOGLEVEL_WARNING, "Remote command [%s] result is not double", command);
		return tvk_fail_msg(result, "Invalid result. Double is expected.");
	}

	// The other slots may go only now, because the number was converted from the text that this
	// call drops.
	keep_only(result, RESULT_TYPE_DOUBLE);

	return SYSINFO_SUCCEED;
}

int EXECUTE_INT(const char *command, AGENT_RESULT *result)
{
	if (SYSINFO_SUCCEED != EXECUTE_STR(command, result))
		return SYSINFO_FAIL;

	if (NULL == GET_UI64_RESULT(result))
	{
		tarvik_log(LOGLEVEL_WARNING, "Remote command [%s] result is not unsigned integer", command);
		return tvk_fail_msg(result, "Invalid result. Unsigned integer is expected.");
	}

	keep_only(result, RESULT_TYPE_UINT64);

	return SYSINFO_SUCCEED;
}

int EXECUTE_USER_PARAMETER(AGENT_REQUEST *request, AGENT_RESULT *result)
{
	if (1 != request->nparam)
		return tvk_fail_too_many_params(result);

	// The single parameter is the whole command line, passed on unchanged.
	return EXECUTE_STR(get_rparam(request, 0), result);
}

int system_run(AGENT_REQUEST *request, AGENT_RESULT *result, int level)
{
	const char *command, *mode;

	if (2 < request->nparam)
		return tvk_fail_too_many_params(result);

	command = get_rparam(request, 0);

	if (tvk_param_empty(command))
		return tvk_fail_invalid_param(result, 1);

	tarvik_log_printable(level, "Executing command '%s'", command);

	mode = get_rparam(request, 1);

	// A missing or empty mode means wait.
	if (tvk_param_empty(mode) || 0 == strcmp(mode, "wait"))
		return EXECUTE_STR(command, result);

	if (0 == strcmp(mode, "nowait"))
	{
		if (SUCCEED != tvk_execute_nowait(command))
			return tvk_fail_msg(result, "Cannot execute command.");

		// There is no output to report in this mode, so 1 stands for a command that was started;
		// it says nothing about how the command ends.
		SET_UI64_RESULT(result, 1);

		return SYSINFO_SUCCEED;
	}

	return tvk_fail_invalid_param(result, 2);
}

int SYSTEM_RUN(AGENT_REQUEST *request, AGENT_RESULT *result)
{
	// The setting changes only how visibly the command is logged, not whether it runs.
	return system_run(request, result, 0 != CONFIG_LOG_REMOTE_COMMANDS ? LOGLEVEL_WARNING : LOGLEVEL_DEBUG);
}

int SYSTEM_RUN_LOCAL(AGENT_REQUEST *request, AGENT_RESULT *result)
{
	return system_run(request, result, LOGLEVEL_DEBUG);
}

int ONLY_ACTIVE(AGENT_REQUEST *request, AGENT_RESULT *result)
{
	(void)request;

	return tvk_fail_msg(result, "Accessible only as active check.");
}
