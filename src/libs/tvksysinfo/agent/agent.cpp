// The agent's own items, and the host-name parameters shared with
// system.hostname.
#include "common.h"
#include "sysinfo.h"

TVK_METRIC parameters_agent[] = {{"agent.hostname", 0, AGENT_HOSTNAME, NULL}, {"agent.ping", 0, AGENT_PING, NULL},
		{"agent.variant", 0, AGENT_VARIANT, NULL}, {"agent.version", 0, AGENT_VERSION, NULL},
		{NULL, 0, NULL, NULL}};

int AGENT_HOSTNAME(AGENT_REQUEST *request, AGENT_RESULT *result)
{
	(void)request;

	// Hostname may be unset when neither it nor HostnameItem gave a name
	tvk_set_str_result(result, CONFIG_HOSTNAME);

	return SYSINFO_SUCCEED;
}

int AGENT_PING(AGENT_REQUEST *request, AGENT_RESULT *result)
{
	(void)request;

	SET_UI64_RESULT(result, 1);

	return SYSINFO_SUCCEED;
}

int AGENT_VARIANT(AGENT_REQUEST *request, AGENT_RESULT *result)
{
	(void)request;

	SET_UI64_RESULT(result, 1);

	return SYSINFO_SUCCEED;
}

int AGENT_VERSION(AGENT_REQUEST *request, AGENT_RESULT *result)
{
	(void)request;

	tvk_set_str_result(result, TVK_VERSION);

	return SYSINFO_SUCCEED;
}

int hostname_handle_params(AGENT_REQUEST *request, AGENT_RESULT *result, char *hostname)
{
	const char *type = get_rparam(request, 0);
	const char *transform = get_rparam(request, 1);
	int shorthost = 0, lower = 0;

	if (tvk_param_empty(type) || 0 == strcmp(type, "host"))
		;
	else if (0 == strcmp(type, "shorthost"))
		shorthost = 1;
	else if (0 == strcmp(type, "netbios"))
	{
		tvk_set_msg_result(result, "NetBIOS is not supported on the current platform.");
		return FAIL;
	}
	else
	{
		tvk_fail_invalid_param(result, 1);
		return FAIL;
	}

	if (tvk_param_empty(transform) || 0 == strcmp(transform, "none"))
		;
	else if (0 == strcmp(transform, "lower"))
		lower = 1;
	else
	{
		tvk_fail_invalid_param(result, 2);
		return FAIL;
	}

	// the name is changed only once both parameters are known to be good
	if (0 != shorthost)
	{
		char *dot;

		if (NULL != (dot = strchr(hostname, '.')))
			*dot = '\0';
	}

	if (0 != lower)
		tvk_strlower(hostname);

	SET_STR_RESULT(result, hostname);

	return SUCCEED;
}
