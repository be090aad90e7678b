// The agent's configuration table, its defaults and validation, and the
// lines that become key access rules, user parameters and aliases.
#include "common.h"
#include "agent_conf.h"
#include "alias.h"
#include "cfg.h"
#include "cfg_keyaccess.h"
#include "comms.h"
#include "daemon.h"
#include "log.h"
#include "sysinfo.h"
#include "tls.h"
#include "tvkpeers.h"

#include <string>

// Fills the agent's global settings from its configuration file and applies the lines that need
// more than storing. tvk_load_config parses the file through a table whose rows point at a global
// or at a handler, then supplies defaults, splits the ServerActive list and, unless requirement is
// 1, validates the outcome. Alias and UserParameter lines are only collected there; load_aliases
// and load_user_parameters register them in a separate step, so tvk_free_config has to come after
// both. Errors found in validation or in those lines end the process instead of being returned.
#define TVK_DEFAULT_HOSTNAME_ITEM "system.hostname"
#define TVK_DEFAULT_LOAD_MODULE_PATH "/usr/local/tarvik/lib/modules"
#define TVK_DEFAULT_PID_FILE "/tmp/tarvik_agentd.pid"
#define TVK_DEFAULT_LOG_TYPE "file"

// Called back for each destination while tvk_load_config splits ServerActive; the array and its
// count grow together, one entry per call.
int add_serveractive_host_cb(const char *host, unsigned short port)
{
	for (int i = 0; i < CONFIG_ACTIVE_FORKS; i++)
	{
		// Host text is compared exactly and together with the port, so the same host on ports
		// 10051 and 10052 makes two entries, and so do two spellings of one host.
		if (0 == strcmp(CONFIG_ACTIVE_ARGS[i].host, host) && CONFIG_ACTIVE_ARGS[i].port == port)
			return FAIL;
	}

	// The count goes up first because both the new size and the new index derive from it: from 2
	// to 3, the array is resized for three entries and index 2 is filled.
	CONFIG_ACTIVE_FORKS++;
	CONFIG_ACTIVE_ARGS = (TVK_THREAD_ACTIVECHK_ARGS *)tvk_realloc(
			CONFIG_ACTIVE_ARGS, sizeof(TVK_THREAD_ACTIVECHK_ARGS) * (size_t)CONFIG_ACTIVE_FORKS);
	// The entry owns its copy, so it does not depend on the ServerActive text, which
	// tvk_load_config frees after the split.
	CONFIG_ACTIVE_ARGS[CONFIG_ACTIVE_FORKS - 1].host = tvk_strdup(NULL, host);
	CONFIG_ACTIVE_ARGS[CONFIG_ACTIVE_FORKS - 1].port = port;

	return SUCCEED;
}

void tvk_free_active_args(void)
{
	// The host copies go first, as the only pointers to them are in the array freed next.
	for (int i = 0; i < CONFIG_ACTIVE_FORKS; i++)
		tvk_free(CONFIG_ACTIVE_ARGS[i].host);

	tvk_free(CONFIG_ACTIVE_ARGS);
	// With the count at 0 no loop over the destinations touches the freed array.
	CONFIG_ACTIVE_FORKS = 0;
}

// The value is compared as text, so only "1" and "0" pass; "01" or "yes" gives FAIL and adds no
// rule.
int load_enable_remote_commands(const char *value, struct cfg_line *cfg)
{
	tvk_key_access_rule_type_t type;

	(void)cfg;

	if (0 == strcmp(value, "1"))
		type = TVK_KEY_ACCESS_ALLOW;
	else if (0 == strcmp(value, "0"))
		type = TVK_KEY_ACCESS_DENY;
	else
		return FAIL;

	tarvik_log(LOGLEVEL_WARNING,
			"EnableRemoteCommands parameter is deprecated, use AllowKey=system.run[*]"
			" or DenyKey=system.run[*] instead");

	// Asks for the same pattern and type as an AllowKey or DenyKey line would: 0 amounts to
	// DenyKey=system.run[*].
	return add_key_access_rule("EnableRemoteCommands", "system.run[*]", type);
}

// Two table rows share this handler, so the row's parameter name decides between allow and deny.
int load_key_access_rule(const char *value, struct cfg_line *cfg)
{
	if (0 == strcmp(cfg->parameter, "AllowKey"))
		return add_key_access_rule(cfg->parameter, value, TVK_KEY_ACCESS_ALLOW);

	if (0 == strcmp(cfg->parameter, "DenyKey"))
		return add_key_access_rule(cfg->parameter, value, TVK_KEY_ACCESS_DENY);

	return FAIL;
}

// The host name is taken from an item only when none is configured; the item
// runs locally, past the key access rules, which guard requests from servers.
static void set_hostname_defaults(void)
{
	AGENT_RESULT result;
	char **value;

	// A configured Hostname wins and the item is not run at all; a HostnameItem beside it only
	// earns a warning.
	if (NULL != CONFIG_HOSTNAME)
	{
		if (NULL != CONFIG_HOSTNAME_ITEM)
		{
			tarvik_log(LOGLEVEL_WARNING, "both Hostname and HostnameItem defined, using [%s]", CONFIG_HOSTNAME);
		}

		return;
	}

	if (NULL == CONFIG_HOSTNAME_ITEM)
		CONFIG_HOSTNAME_ITEM = tvk_strdup(CONFIG_HOSTNAME_ITEM, TVK_DEFAULT_HOSTNAME_ITEM);

	init_result(&result);

	// The item must succeed, convert to a string and yield a non-null one. Otherwise
	// CONFIG_HOSTNAME stays null, which validate_config later rejects; a load with requirement 1
	// carries on without a name.
	if (SUCCEED == process(CONFIG_HOSTNAME_ITEM, PROCESS_FLAG_LOCAL | PROCESS_FLAG_WITH_ALIAS, &result) &&
			NULL != (value = (char **)get_result_value_by_type(&result, RESULT_TYPE_STRING)) && NULL != *value)
	{
		// The limit counts bytes: a 128-byte name is kept whole, a 130-byte one loses its last
		// two. The cut is made in the result's own buffer, before the copy.
		if (TVK_AGENT_HOSTNAME_MAX_LEN < strlen(*value))
		{
			(*value)[TVK_AGENT_HOSTNAME_MAX_LEN] = '\0';
			tarvik_log(LOGLEVEL_WARNING, "hostname truncated to [%s])", *value);
		}

		// Copied because free_result below releases the result.
		CONFIG_HOSTNAME = tvk_strdup(CONFIG_HOSTNAME, *value);
	}
	else
		tarvik_log(LOGLEVEL_WARNING, "failed to get system hostname from [%s])", CONFIG_HOSTNAME_ITEM);

	free_result(&result);
}

// Checks go on after a failure and ret only ever turns from SUCCEED to FAIL, so one start logs
// every problem found instead of just the first.
static int validate_config(TVK_TASK_EX *task)
{
	char *error = NULL;
	int ret = SUCCEED;

	// With StartAgents=0 the Server list is neither required nor checked.
	if (0 != CONFIG_PASSIVE_FORKS)
	{
		if (NULL == CONFIG_HOSTS_ALLOWED)
		{
			tarvik_log(LOGLEVEL_CRITICAL, "StartAgents is not 0, parameter \"Server\" must be defined");
			ret = FAIL;
		}
		else if (SUCCEED != tvk_validate_peer_list(CONFIG_HOSTS_ALLOWED, &error))
		{
			tarvik_log(LOGLEVEL_CRITICAL, "invalid entry in \"Server\" configuration parameter: %s",
					TVK_NULL2EMPTY_STR(error));
			tvk_free(error);
			ret = FAIL;
		}
	}

	// Runs after set_hostname_defaults, so a null name here means that Hostname was absent and the
	// item gave nothing either.
	if (NULL == CONFIG_HOSTNAME)
	{
		tarvik_log(LOGLEVEL_CRITICAL, "\"Hostname\" configuration parameter is not defined");
		ret = FAIL;
	}
	else if (FAIL == tvk_check_hostname(CONFIG_HOSTNAME, &error))
	{
		tarvik_log(LOGLEVEL_CRITICAL, "invalid \"Hostname\" configuration parameter: '%s': %s", CONFIG_HOSTNAME,
				TVK_NULL2EMPTY_STR(error));
		tvk_free(error);
		ret = FAIL;
	}

	// Length is in characters, not bytes: 255 two-byte letters take 510 bytes and still pass.
	if (NULL != CONFIG_HOST_METADATA && TVK_HOST_METADATA_LEN < tvk_strlen_utf8(CONFIG_HOST_METADATA))
	{
		tarvik_log(LOGLEVEL_CRITICAL,
				"the value of \"HostMetadata\" configuration parameter cannot be longer"
				" than %d characters",
				TVK_HOST_METADATA_LEN);
		ret = FAIL;
	}

	if (NULL != CONFIG_HOST_INTERFACE && TVK_HOST_INTERFACE_LEN < tvk_strlen_utf8(CONFIG_HOST_INTERFACE))
	{
		tarvik_log(LOGLEVEL_CRITICAL,
				"the value of \"HostInterface\" configuration parameter cannot be longer"
				" than %d characters",
				TVK_HOST_INTERFACE_LEN);
		ret = FAIL;
	}

	// CONFIG_ACTIVE_FORKS counts the ServerActive entries, so the list must be split before
	// validation; StartAgents=0 with no destination leaves the agent nothing to do.
	if (0 == CONFIG_PASSIVE_FORKS && 0 == CONFIG_ACTIVE_FORKS)
	{
		tarvik_log(LOGLEVEL_CRITICAL, "either active or passive checks must be enabled");
		ret = FAIL;
	}

	if (NULL != CONFIG_SOURCE_IP && SUCCEED != is_supported_ip(CONFIG_SOURCE_IP))
	{
		tarvik_log(LOGLEVEL_CRITICAL, "invalid \"SourceIP\" configuration parameter: '%s'", CONFIG_SOURCE_IP);
		ret = FAIL;
	}

	if (SUCCEED != tvk_validate_log_parameters(task))
		ret = FAIL;

	return ret;
}

// The values of the table below, with their defaults, in its order; the
// ones a library owns (Timeout, the log settings, AllowRoot) are defined
// there and declared in cfg.h.
char *CONFIG_HOSTS_ALLOWED = NULL;
char *CONFIG_HOSTNAME = NULL;
char *CONFIG_HOSTNAME_ITEM = NULL;
char *CONFIG_HOST_METADATA = NULL;
char *CONFIG_HOST_METADATA_ITEM = NULL;
char *CONFIG_HOST_INTERFACE = NULL;
char *CONFIG_HOST_INTERFACE_ITEM = NULL;
int CONFIG_BUFFER_SIZE = 100;
int CONFIG_BUFFER_SEND = 5;
// Stays null here, as does the module path, so that tvk_load_config can tell an unset parameter
// from a given one and fill in the default after parsing.
char *CONFIG_PID_FILE = NULL;
int CONFIG_LISTEN_PORT = 10050;
char *CONFIG_LISTEN_IP = NULL;
char *CONFIG_SOURCE_IP = NULL;
int CONFIG_LOG_LEVEL = LOGLEVEL_WARNING;
// 0 turns passive checks off, and with them the need for Server.
int CONFIG_PASSIVE_FORKS = 3;
int CONFIG_REFRESH_ACTIVE_CHECKS = 120;
int CONFIG_MAX_LINES_PER_SECOND = 20;
int CONFIG_LOG_REMOTE_COMMANDS = 0;
int CONFIG_UNSAFE_USER_PARAMETERS = 0;
// The first load passes this null to tvk_strarr_free before initialising the array, so that
// function has to accept an array not yet set up.
char **CONFIG_ALIASES = NULL;
char **CONFIG_USER_PARAMETERS = NULL;
char *CONFIG_LOAD_MODULE_PATH = NULL;
char **CONFIG_LOAD_MODULE = NULL;
char *CONFIG_USER = NULL;
// Defines the TLS variables that the TLS rows of the table point at.
TVK_TLS_GLOBALS_DEFINE;
int CONFIG_TCP_MAX_BACKLOG_SIZE = 128;

// no rows of their own: MaxLinesPerSecond once validated, the ServerActive
// destinations and their count, and the single collector
int CONFIG_EVENTLOG_MAX_LINES_PER_SECOND = 20;
// Null until the first destination is added, so the first tvk_realloc acts as a plain allocation.
TVK_THREAD_ACTIVECHK_ARGS *CONFIG_ACTIVE_ARGS = NULL;
int CONFIG_ACTIVE_FORKS = 0;
int CONFIG_COLLECTOR_FORKS = 1;

// The order of steps matters: parsing comes first, defaults fill what it left unset, and
// validation sees the completed values.
void tvk_load_config(int requirement, TVK_TASK_EX *task)
{
	// Local because only the split entries are kept, not the list text.
	char *active_hosts = NULL;

	// No row is mandatory, so required settings are enforced in validate_config instead. The
	// variable's type must match the row's type, since the pointer is untyped; a CFG_TYPE_CUSTOM
	// row holds a function taking the value and the row. The row of nulls ends the table.
	struct cfg_line cfg[] = {// parameter, variable, type, mandatory, min, max
			{"Server", &CONFIG_HOSTS_ALLOWED, CFG_TYPE_STRING_LIST, 0, 0, 0},
			{"ServerActive", &active_hosts, CFG_TYPE_STRING_LIST, 0, 0, 0},
			{"Hostname", &CONFIG_HOSTNAME, CFG_TYPE_STRING, 0, 0, 0},
			{"HostnameItem", &CONFIG_HOSTNAME_ITEM, CFG_TYPE_STRING, 0, 0, 0},
			{"HostMetadata", &CONFIG_HOST_METADATA, CFG_TYPE_STRING, 0, 0, 0},
			{"HostMetadataItem", &CONFIG_HOST_METADATA_ITEM, CFG_TYPE_STRING, 0, 0, 0},
			{"HostInterface", &CONFIG_HOST_INTERFACE, CFG_TYPE_STRING, 0, 0, 0},
			{"HostInterfaceItem", &CONFIG_HOST_INTERFACE_ITEM, CFG_TYPE_STRING, 0, 0, 0},
			{"BufferSize", &CONFIG_BUFFER_SIZE, CFG_TYPE_INT, 0, 2, 65535},
			{"BufferSend", &CONFIG_BUFFER_SEND, CFG_TYPE_INT, 0, 1, 3600},
			{"PidFile", &CONFIG_PID_FILE, CFG_TYPE_STRING, 0, 0, 0},
			{"LogType", &CONFIG_LOG_TYPE_STR, CFG_TYPE_STRING, 0, 0, 0},
			{"LogFile", &CONFIG_LOG_FILE, CFG_TYPE_STRING, 0, 0, 0},
			{"LogFileSize", &CONFIG_LOG_FILE_SIZE, CFG_TYPE_INT, 0, 0, 1024},
			{"Timeout", &CONFIG_TIMEOUT, CFG_TYPE_INT, 0, 1, 30},
			{"ListenPort", &CONFIG_LISTEN_PORT, CFG_TYPE_INT, 0, 1024, 32767},
			{"ListenIP", &CONFIG_LISTEN_IP, CFG_TYPE_STRING_LIST, 0, 0, 0},
			{"SourceIP", &CONFIG_SOURCE_IP, CFG_TYPE_STRING, 0, 0, 0},
			{"DebugLevel", &CONFIG_LOG_LEVEL, CFG_TYPE_INT, 0, 0, 5},
			{"StartAgents", &CONFIG_PASSIVE_FORKS, CFG_TYPE_INT, 0, 0, 100},
			{"RefreshActiveChecks", &CONFIG_REFRESH_ACTIVE_CHECKS, CFG_TYPE_INT, 0, 60, 3600},
			{"MaxLinesPerSecond", &CONFIG_MAX_LINES_PER_SECOND, CFG_TYPE_INT, 0, 1, 1000},
			{"EnableRemoteCommands", reinterpret_cast<void *>(load_enable_remote_commands), CFG_TYPE_CUSTOM, 0, 0,
					1},
			{"LogRemoteCommands", &CONFIG_LOG_REMOTE_COMMANDS, CFG_TYPE_INT, 0, 0, 1},
			{"UnsafeUserParameters", &CONFIG_UNSAFE_USER_PARAMETERS, CFG_TYPE_INT, 0, 0, 1},
			{"Alias", &CONFIG_ALIASES, CFG_TYPE_STRING_ARRAY, 0, 0, 0},
			{"UserParameter", &CONFIG_USER_PARAMETERS, CFG_TYPE_STRING_ARRAY, 0, 0, 0},
			{"SyslogFacility", &CONFIG_SYSLOG_FACILITY, CFG_TYPE_STRING, 0, 0, 0},
			{"LoadModulePath", &CONFIG_LOAD_MODULE_PATH, CFG_TYPE_STRING, 0, 0, 0},
			{"LoadModule", &CONFIG_LOAD_MODULE, CFG_TYPE_STRING_ARRAY, 0, 0, 0},
			{"AllowRoot", &CONFIG_ALLOW_ROOT, CFG_TYPE_INT, 0, 0, 1},
			{"User", &CONFIG_USER, CFG_TYPE_STRING, 0, 0, 0},
			{"TLSConnect", &CONFIG_TLS_CONNECT, CFG_TYPE_STRING, 0, 0, 0},
			{"TLSAccept", &CONFIG_TLS_ACCEPT, CFG_TYPE_STRING_LIST, 0, 0, 0},
			{"TLSCAFile", &CONFIG_TLS_CA_FILE, CFG_TYPE_STRING, 0, 0, 0},
			{"TLSCRLFile", &CONFIG_TLS_CRL_FILE, CFG_TYPE_STRING, 0, 0, 0},
			{"TLSServerCertIssuer", &CONFIG_TLS_SERVER_CERT_ISSUER, CFG_TYPE_STRING, 0, 0, 0},
			{"TLSServerCertSubject", &CONFIG_TLS_SERVER_CERT_SUBJECT, CFG_TYPE_STRING, 0, 0, 0},
			{"TLSCertFile", &CONFIG_TLS_CERT_FILE, CFG_TYPE_STRING, 0, 0, 0},
			{"TLSKeyFile", &CONFIG_TLS_KEY_FILE, CFG_TYPE_STRING, 0, 0, 0},
			{"TLSPSKIdentity", &CONFIG_TLS_PSK_IDENTITY, CFG_TYPE_STRING, 0, 0, 0},
			{"TLSPSKFile", &CONFIG_TLS_PSK_FILE, CFG_TYPE_STRING, 0, 0, 0},
			{"TLSCipherCert13", &CONFIG_TLS_CIPHER_CERT13, CFG_TYPE_STRING, 0, 0, 0},
			{"TLSCipherCert", &CONFIG_TLS_CIPHER_CERT, CFG_TYPE_STRING, 0, 0, 0},
			{"TLSCipherPSK13", &CONFIG_TLS_CIPHER_PSK13, CFG_TYPE_STRING, 0, 0, 0},
			{"TLSCipherPSK", &CONFIG_TLS_CIPHER_PSK, CFG_TYPE_STRING, 0, 0, 0},
			{"TLSCipherAll13", &CONFIG_TLS_CIPHER_ALL13, CFG_TYPE_STRING, 0, 0, 0},
			{"TLSCipherAll", &CONFIG_TLS_CIPHER_ALL, CFG_TYPE_STRING, 0, 0, 0},
			{"AllowKey", reinterpret_cast<void *>(load_key_access_rule), CFG_TYPE_CUSTOM, 0, 0, 0},
			{"DenyKey", reinterpret_cast<void *>(load_key_access_rule), CFG_TYPE_CUSTOM, 0, 0, 0},
			{"ListenBacklog", &CONFIG_TCP_MAX_BACKLOG_SIZE, CFG_TYPE_INT, 0, 0, 2147483647},
			{NULL, NULL, 0, 0, 0, 0}};

	// the arrays start empty: a later load must not add to what an earlier one read
	tvk_strarr_free(&CONFIG_ALIASES);
	tvk_strarr_free(&CONFIG_USER_PARAMETERS);
	tvk_strarr_free(&CONFIG_LOAD_MODULE);
	tvk_strarr_init(&CONFIG_ALIASES);
	tvk_strarr_init(&CONFIG_USER_PARAMETERS);
	tvk_strarr_init(&CONFIG_LOAD_MODULE);

	parse_cfg_file(CONFIG_FILE, cfg, requirement, 1);

	// Must follow parsing, because the handlers add the key access rules while the file is read.
	finalize_key_access_rules_configuration();

	set_hostname_defaults();

	// Only a warning: both settings stay as they are.
	if (NULL != CONFIG_HOST_METADATA && NULL != CONFIG_HOST_METADATA_ITEM)
	{
		tarvik_log(LOGLEVEL_WARNING, "both HostMetadata and HostMetadataItem defined, using [%s]",
				CONFIG_HOST_METADATA);
	}

	if (NULL != CONFIG_HOST_INTERFACE && NULL != CONFIG_HOST_INTERFACE_ITEM)
	{
		tarvik_log(LOGLEVEL_WARNING, "both HostInterface and HostInterfaceItem defined, using [%s]",
				CONFIG_HOST_INTERFACE);
	}

	if (NULL == CONFIG_LOAD_MODULE_PATH)
		CONFIG_LOAD_MODULE_PATH = tvk_strdup(CONFIG_LOAD_MODULE_PATH, TVK_DEFAULT_LOAD_MODULE_PATH);

	if (NULL == CONFIG_PID_FILE)
		CONFIG_PID_FILE = tvk_strdup(CONFIG_PID_FILE, TVK_DEFAULT_PID_FILE);

	if (NULL == CONFIG_LOG_TYPE_STR)
		CONFIG_LOG_TYPE_STR = tvk_strdup(CONFIG_LOG_TYPE_STR, TVK_DEFAULT_LOG_TYPE);

	// Comes after the default above, so an unset LogType is looked up as "file" and not as null.
	CONFIG_LOG_TYPE = tvk_get_log_type(CONFIG_LOG_TYPE_STR);

	// An absent or empty ServerActive adds no destination.
	if (NULL != active_hosts && '\0' != *active_hosts)
		tvk_set_data_destination_hosts(active_hosts, add_serveractive_host_cb);

	tvk_free(active_hosts);

	// This return also skips the copy of MaxLinesPerSecond and the TLS check below, so the event
	// log limit keeps its earlier value.
	if (1 == requirement)
		return;

	if (SUCCEED != validate_config(task))
		exit(EXIT_FAILURE);

	// Taken only after validation has passed, as the process has exited otherwise.
	CONFIG_EVENTLOG_MAX_LINES_PER_SECOND = CONFIG_MAX_LINES_PER_SECOND;

	tvk_tls_validate_config();
}

// Releases just the three line arrays; the string settings stay in place.
void tvk_free_config(void)
{
	tvk_strarr_free(&CONFIG_ALIASES);
	tvk_strarr_free(&CONFIG_USER_PARAMETERS);
	tvk_strarr_free(&CONFIG_LOAD_MODULE);
}

void load_user_parameters(char **lines)
{
	char error[MAX_STRING_LEN];

	for (char **line = lines; NULL != line && NULL != *line; line++)
	{
		char *command;
		std::string key;

		// The first comma separates key from command, so later ones belong to the command:
		// "my.key,echo a,b" gives the key "my.key" and the command "echo a,b".
		if (NULL == (command = strchr(*line, ',')))
		{
			tarvik_log(LOGLEVEL_CRITICAL, "cannot add user parameter \"%s\": not comma-separated", *line);
			exit(EXIT_FAILURE);
		}

		// The key is copied out instead of cutting the line at the comma, so the message below can
		// still print the whole line.
		key.assign(*line, (size_t)(command - *line));

		if (FAIL == add_user_parameter(key.c_str(), command + 1, error, sizeof(error)))
		{
			tarvik_log(LOGLEVEL_CRITICAL, "cannot add user parameter \"%s\": %s", *line, error);
			exit(EXIT_FAILURE);
		}
	}
}

// SUCCEED with the name's end at *sep; otherwise *sep is where parsing stopped
static int split_alias(const char *line, const char **sep)
{
	const char *r = line;

	// The parser moves r past the name, and the very next character must be the colon.
	if (SUCCEED != parse_key(&r) || ':' != *r)
	{
		*sep = r;
		return FAIL;
	}

	*sep = r++;

	// The rest must be a single key reaching the end of the string; trailing text fails, with *sep
	// at the first character not accepted.
	if (SUCCEED != parse_key(&r) || '\0' != *r)
	{
		*sep = r;
		return FAIL;
	}

	return SUCCEED;
}

void load_aliases(char **lines)
{
	for (char **line = lines; NULL != line && NULL != *line; line++)
	{
		const char *sep;

		if (SUCCEED != split_alias(*line, &sep))
		{
			// Positions are reported from 1: parsing that stopped at offset 4 is shown as position
			// 5.
			tarvik_log(LOGLEVEL_CRITICAL, "cannot add alias \"%s\": invalid character at position %d", *line,
					(int)(sep - *line) + 1);
			exit(EXIT_FAILURE);
		}

		// For "cpu:system.cpu.load" sep is at offset 3, so the name is "cpu" and the aliased key
		// starts at offset 4, past the colon.
		std::string name(*line, (size_t)(sep - *line));

		add_alias(name.c_str(), sep + 1);
	}
}
