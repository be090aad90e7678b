// Validation of the TLS settings, with messages that name each setting the
// way the user of this program knows it.
#include "common.h"
#include "log.h"
#include "tls.h"

// Only the agent defines these; the tools never read them, so a weak
// reference lets them link without dummies.
extern int CONFIG_PASSIVE_FORKS __attribute__((weak));
extern int CONFIG_ACTIVE_FORKS __attribute__((weak));

// Takes the address rather than the value, because an undefined weak symbol resolves to address
// NULL and reading it directly would crash. Callers must therefore pass &CONFIG_..., and a program
// that lacks the variable gets 0, the same as an agent with no such forks.
static int agent_forks(const int *forks)
{
	return NULL != forks ? *forks : 0;
}

namespace
{
// One setting with its spellings. The address of the global variable is the key, so a row can be
// found even while the setting itself is still NULL.
struct tls_parameter
{
	char **variable;
	// For the two settings that exist only as options, this holds the option's spelling, so a
	// lookup by file name still yields a usable text.
	const char *file_name;
	// Repeats the file name where a setting has no command line option;
	// tvk_tls_parameter_not_empty() compares the two to notice this.
	const char *cmd_name;
	const char *cmd_name_get; // the get tool's name where it differs
};

// A setting handed to one of the error functions below needs a row here, since a failed lookup
// ends the program before the real message is logged.
const tls_parameter tls_parameters[] = {
		{&CONFIG_TLS_CONNECT, "TLSConnect", "--tls-connect", NULL},
		{&CONFIG_TLS_ACCEPT, "TLSAccept", "TLSAccept", NULL},
		{&CONFIG_TLS_CA_FILE, "TLSCAFile", "--tls-ca-file", NULL},
		{&CONFIG_TLS_CRL_FILE, "TLSCRLFile", "--tls-crl-file", NULL},
		{&CONFIG_TLS_SERVER_CERT_ISSUER, "TLSServerCertIssuer", "--tls-server-cert-issuer",
				"--tls-agent-cert-issuer"},
		{&CONFIG_TLS_SERVER_CERT_SUBJECT, "TLSServerCertSubject", "--tls-server-cert-subject",
				"--tls-agent-cert-subject"},
		{&CONFIG_TLS_CERT_FILE, "TLSCertFile", "--tls-cert-file", NULL},
		{&CONFIG_TLS_KEY_FILE, "TLSKeyFile", "--tls-key-file", NULL},
		{&CONFIG_TLS_PSK_IDENTITY, "TLSPSKIdentity", "--tls-psk-identity", NULL},
		{&CONFIG_TLS_PSK_FILE, "TLSPSKFile", "--tls-psk-file", NULL},
		{&CONFIG_TLS_CIPHER_CERT13, "TLSCipherCert13", "TLSCipherCert13", NULL},
		{&CONFIG_TLS_CIPHER_CERT, "TLSCipherCert", "TLSCipherCert", NULL},
		{&CONFIG_TLS_CIPHER_PSK13, "TLSCipherPSK13", "TLSCipherPSK13", NULL},
		{&CONFIG_TLS_CIPHER_PSK, "TLSCipherPSK", "TLSCipherPSK", NULL},
		{&CONFIG_TLS_CIPHER_ALL13, "TLSCipherAll13", "TLSCipherAll13", NULL},
		{&CONFIG_TLS_CIPHER_ALL, "TLSCipherAll", "TLSCipherAll", NULL},
		{&CONFIG_TLS_CIPHER_CMD13, "--tls-cipher13", "--tls-cipher13", NULL},
		{&CONFIG_TLS_CIPHER_CMD, "--tls-cipher", "--tls-cipher", NULL},
};
} // namespace

// Being noreturn, this lets tvk_tls_parameter_name() end without a return value after a failed
// lookup. The TLS state is released first because exit() does not come back to the caller.
[[noreturn]] static void tls_config_exit(void)
{
	tvk_tls_free();
	exit(EXIT_FAILURE);
}

// Searches the table by address and returns a string literal that the caller must not free. For
// &CONFIG_TLS_SERVER_CERT_ISSUER, the file type gives "TLSServerCertIssuer", while the command
// line type gives "--tls-agent-cert-issuer" in the get tool and "--tls-server-cert-issuer"
// elsewhere.
const char *tvk_tls_parameter_name(int type, char **param)
{
	for (const tls_parameter &p : tls_parameters)
	{
		if (p.variable != param)
			continue;

		if (TVK_TLS_PARAMETER_CONFIG_FILE == type)
			return p.file_name;

		if (NULL != p.cmd_name_get && 0 != (program_type & PROGRAM_BIT_GET))
			return p.cmd_name_get;

		return p.cmd_name;
	}

	// Also reached with a NULL param, so callers may look up a second parameter only for error
	// types that have one.
	THIS_SHOULD_NEVER_HAPPEN;
	tls_config_exit();
}

// Lets an unset (NULL) setting pass, but ends the program for one that is set to nothing but
// whitespace. With "" the loop body never runs and the error follows; with " a" the loop returns
// at the "a". The value is not trimmed.
void tvk_tls_parameter_not_empty(char **param)
{
	const char *value = *param;

	if (NULL == value)
		return;

	for (const char *p = value; '\0' != *p; p++)
	{
		if (NULL == strchr(" \t\n\v\f\r", *p))
			return;
	}

	const char *file_name = tvk_tls_parameter_name(TVK_TLS_PARAMETER_CONFIG_FILE, param);
	const char *cmd_name = tvk_tls_parameter_name(TVK_TLS_PARAMETER_COMMAND_LINE, param);

	if (0 != (program_type & PROGRAM_BIT_SENDER))
	{
		// Without this test a setting with a single spelling would be reported as "TLSAccept" or
		// "TLSAccept".
		if (0 == strcmp(file_name, cmd_name))
			tarvik_log(LOGLEVEL_CRITICAL, "configuration parameter \"%s\" is defined but empty", file_name);
		else
		{
			tarvik_log(LOGLEVEL_CRITICAL, "configuration parameter \"%s\" or \"%s\" is defined but empty",
					file_name, cmd_name);
		}
	}
	else if (0 != (program_type & PROGRAM_BIT_GET))
		tarvik_log(LOGLEVEL_CRITICAL, "configuration parameter \"%s\" is defined but empty", cmd_name);
	else
		tarvik_log(LOGLEVEL_CRITICAL, "configuration parameter \"%s\" is defined but empty", file_name);

	tls_config_exit();
}

// Logs one message and exits. Callers rely on it not returning, as they carry on below the call as
// if the value were good. param2 is looked up only for the dependency and requirement types and
// may be NULL for the other two.
void tvk_tls_validation_error(int type, char **param1, char **param2)
{
	if (0 != (program_type & PROGRAM_BIT_SENDER))
	{
		const char *f1 = tvk_tls_parameter_name(TVK_TLS_PARAMETER_CONFIG_FILE, param1);
		const char *c1 = tvk_tls_parameter_name(TVK_TLS_PARAMETER_COMMAND_LINE, param1);

		switch (type)
		{
			case TVK_TLS_VALIDATION_INVALID:
				tarvik_log(LOGLEVEL_CRITICAL, "invalid value of \"%s\" or \"%s\" parameter", f1, c1);
				break;
			// A dependency means that param1 being set at all calls for param2; the requirement
			// type below means that the particular value of param1 does, such as "psk" needing a
			// key file.
			case TVK_TLS_VALIDATION_DEPENDENCY:
				tarvik_log(LOGLEVEL_CRITICAL,
						"parameter \"%s\" or \"%s\" is defined,"
						" but neither \"%s\" nor \"%s\" is defined",
						f1, c1, tvk_tls_parameter_name(TVK_TLS_PARAMETER_CONFIG_FILE, param2),
						tvk_tls_parameter_name(TVK_TLS_PARAMETER_COMMAND_LINE, param2));
				break;
			case TVK_TLS_VALIDATION_REQUIREMENT:
				tarvik_log(LOGLEVEL_CRITICAL,
						"parameter \"%s\" or \"%s\" value requires \"%s\" or \"%s\","
						" but neither of them is defined",
						f1, c1, tvk_tls_parameter_name(TVK_TLS_PARAMETER_CONFIG_FILE, param2),
						tvk_tls_parameter_name(TVK_TLS_PARAMETER_COMMAND_LINE, param2));
				break;
			case TVK_TLS_VALIDATION_UTF8:
				tarvik_log(
						LOGLEVEL_CRITICAL, "parameter \"%s\" or \"%s\" value is not a valid UTF-8 string", f1, c1);
				break;
			default:
				THIS_SHOULD_NEVER_HAPPEN;
		}

		tls_config_exit();
	}

	// the get tool's user knows the options, the agent's the file
	int name_type =
			0 != (program_type & PROGRAM_BIT_GET) ? TVK_TLS_PARAMETER_COMMAND_LINE : TVK_TLS_PARAMETER_CONFIG_FILE;
	const char *n1 = tvk_tls_parameter_name(name_type, param1);

	switch (type)
	{
		case TVK_TLS_VALIDATION_INVALID:
			tarvik_log(LOGLEVEL_CRITICAL, "invalid value of \"%s\" parameter", n1);
			break;
		case TVK_TLS_VALIDATION_DEPENDENCY:
			tarvik_log(LOGLEVEL_CRITICAL, "parameter \"%s\" is defined, but \"%s\" is not defined", n1,
					tvk_tls_parameter_name(name_type, param2));
			break;
		case TVK_TLS_VALIDATION_REQUIREMENT:
			tarvik_log(LOGLEVEL_CRITICAL, "parameter \"%s\" value requires \"%s\", but it is not defined", n1,
					tvk_tls_parameter_name(name_type, param2));
			break;
		case TVK_TLS_VALIDATION_UTF8:
			tarvik_log(LOGLEVEL_CRITICAL, "parameter \"%s\" value is not a valid UTF-8 string", n1);
			break;
		default:
			THIS_SHOULD_NEVER_HAPPEN;
	}

	tls_config_exit();
}

// The variant for a setting that either of two others would satisfy, so the message has to name
// both. Only the dependency type has such a case; other types end the program without a settings
// message.
void tvk_tls_validation_error2(int type, char **param1, char **param2, char **param3)
{
	if (TVK_TLS_VALIDATION_DEPENDENCY != type)
	{
		THIS_SHOULD_NEVER_HAPPEN;
		tls_config_exit();
	}

	if (0 != (program_type & PROGRAM_BIT_AGENTD))
	{
		tarvik_log(LOGLEVEL_CRITICAL, "parameter \"%s\" is defined, but neither \"%s\" nor \"%s\" is defined",
				tvk_tls_parameter_name(TVK_TLS_PARAMETER_CONFIG_FILE, param1),
				tvk_tls_parameter_name(TVK_TLS_PARAMETER_CONFIG_FILE, param2),
				tvk_tls_parameter_name(TVK_TLS_PARAMETER_CONFIG_FILE, param3));
	}
	else if (0 != (program_type & PROGRAM_BIT_GET))
	{
		tarvik_log(LOGLEVEL_CRITICAL, "parameter \"%s\" is defined, but neither \"%s\" nor \"%s\" is defined",
				tvk_tls_parameter_name(TVK_TLS_PARAMETER_COMMAND_LINE, param1),
				tvk_tls_parameter_name(TVK_TLS_PARAMETER_COMMAND_LINE, param2),
				tvk_tls_parameter_name(TVK_TLS_PARAMETER_COMMAND_LINE, param3));
	}
	else if (0 != (program_type & PROGRAM_BIT_SENDER))
	{
		// param1 is named by its option alone, because for the tools the caller passes only
		// settings that exist just on the command line. The other two have both spellings.
		tarvik_log(LOGLEVEL_CRITICAL,
				"parameter \"%s\" is defined,"
				" but neither \"%s\", nor \"%s\", nor \"%s\", nor \"%s\" is defined",
				tvk_tls_parameter_name(TVK_TLS_PARAMETER_COMMAND_LINE, param1),
				tvk_tls_parameter_name(TVK_TLS_PARAMETER_CONFIG_FILE, param2),
				tvk_tls_parameter_name(TVK_TLS_PARAMETER_COMMAND_LINE, param2),
				tvk_tls_parameter_name(TVK_TLS_PARAMETER_CONFIG_FILE, param3),
				tvk_tls_parameter_name(TVK_TLS_PARAMETER_COMMAND_LINE, param3));
	}

	tls_config_exit();
}

// TVK_CONN_* of one exact word, 0 for any other text
static unsigned int tls_conn_type(const char *word, size_t len)
{
	static const struct
	{
		const char *name;
		// Must be nonzero, as 0 means no match, and must be separate bits, as the accept list
		// combines them with OR.
		unsigned int type;
	} types[] = {{"unencrypted", TVK_CONN_UNENCRYPTED}, {"cert", TVK_CONN_CERT}, {"psk", TVK_CONN_PSK}};

	for (const auto &t : types)
	{
		// The word may be a slice of a longer list and not end in a null byte, so lengths are
		// compared first and memcmp() stays within len. "certx", " cert" and an empty element all
		// fail to match.
		if (strlen(t.name) == len && 0 == memcmp(t.name, word, len))
			return t.type;
	}

	return 0;
}

// Returns only if every check passes; the first failure logs and exits, so the order decides which
// problem the user sees. Emptiness comes first, so that later checks can take non-NULL as a real
// value, and the modes are parsed before the checks on connection direction that read them.
void tvk_tls_validate_config(void)
{
	char **const not_empty[] = {&CONFIG_TLS_CONNECT, &CONFIG_TLS_ACCEPT, &CONFIG_TLS_CA_FILE, &CONFIG_TLS_CRL_FILE,
			&CONFIG_TLS_SERVER_CERT_ISSUER, &CONFIG_TLS_SERVER_CERT_SUBJECT, &CONFIG_TLS_CERT_FILE,
			&CONFIG_TLS_KEY_FILE, &CONFIG_TLS_PSK_IDENTITY, &CONFIG_TLS_PSK_FILE, &CONFIG_TLS_CIPHER_CERT13,
			&CONFIG_TLS_CIPHER_PSK13, &CONFIG_TLS_CIPHER_ALL13, &CONFIG_TLS_CIPHER_CMD13, &CONFIG_TLS_CIPHER_CERT,
			&CONFIG_TLS_CIPHER_PSK, &CONFIG_TLS_CIPHER_ALL, &CONFIG_TLS_CIPHER_CMD};

	for (char **param : not_empty)
		tvk_tls_parameter_not_empty(param);

	if (NULL != CONFIG_TLS_CONNECT)
	{
		// The whole string must be one word, since an outgoing connection uses a single mode:
		// "cert,psk" is invalid here though valid for TLSAccept.
		unsigned int mode = tls_conn_type(CONFIG_TLS_CONNECT, strlen(CONFIG_TLS_CONNECT));

		if (0 == mode)
			tvk_tls_validation_error(TVK_TLS_VALIDATION_INVALID, &CONFIG_TLS_CONNECT, NULL);

		configured_tls_connect_mode = mode;
	}

	if (NULL != CONFIG_TLS_ACCEPT)
	{
		unsigned int modes = 0;
		const char *element = CONFIG_TLS_ACCEPT;

		// Walks the comma-separated list in place. For "cert,psk", the first pass has len 4 and
		// adds the certificate bit, the second has len 3 and adds the PSK bit. A trailing comma
		// leaves an element of length 0, which is rejected; a repeated word changes nothing.
		for (;;)
		{
			const char *end = strchr(element, ',');
			size_t len = NULL != end ? (size_t)(end - element) : strlen(element);
			unsigned int mode = tls_conn_type(element, len);

			if (0 == mode)
				tvk_tls_validation_error(TVK_TLS_VALIDATION_INVALID, &CONFIG_TLS_ACCEPT, NULL);

			modes |= mode;

			if (NULL == end)
				break;

			element = end + 1;
		}

		configured_tls_accept_modes = modes;
	}

	// companions: the first given needs the second
	char **const companions[][2] = {
			{&CONFIG_TLS_CERT_FILE, &CONFIG_TLS_KEY_FILE},
			{&CONFIG_TLS_KEY_FILE, &CONFIG_TLS_CERT_FILE},
			{&CONFIG_TLS_CERT_FILE, &CONFIG_TLS_CA_FILE},
			{&CONFIG_TLS_CA_FILE, &CONFIG_TLS_CERT_FILE},
			{&CONFIG_TLS_CRL_FILE, &CONFIG_TLS_CERT_FILE},
			{&CONFIG_TLS_SERVER_CERT_ISSUER, &CONFIG_TLS_CERT_FILE},
			{&CONFIG_TLS_SERVER_CERT_SUBJECT, &CONFIG_TLS_CERT_FILE},
			{&CONFIG_TLS_PSK_FILE, &CONFIG_TLS_PSK_IDENTITY},
			{&CONFIG_TLS_PSK_IDENTITY, &CONFIG_TLS_PSK_FILE},
	};

	// Pairs listed in both directions must be given together: certificate with key, certificate
	// with CA, PSK file with identity. After this loop a set certificate file implies the key and
	// CA files, and a PSK file implies its identity, so the checks below test just one of each
	// group.
	for (const auto &pair : companions)
	{
		if (NULL != *pair[0] && NULL == *pair[1])
			tvk_tls_validation_error(TVK_TLS_VALIDATION_DEPENDENCY, pair[0], pair[1]);
	}

	if (NULL != CONFIG_TLS_PSK_IDENTITY && SUCCEED != tvk_is_utf8(CONFIG_TLS_PSK_IDENTITY))
		tvk_tls_validation_error(TVK_TLS_VALIDATION_UTF8, &CONFIG_TLS_PSK_IDENTITY, NULL);

	int is_agent = 0 != (program_type & PROGRAM_BIT_AGENTD);
	int is_tool = 0 != (program_type & (PROGRAM_BIT_SENDER | PROGRAM_BIT_GET));

	// outgoing connections
	if ((is_agent && 0 < agent_forks(&CONFIG_ACTIVE_FORKS)) || is_tool)
	{
		// Only programs that open connections get here, so an agent with passive checks alone may
		// leave TLSConnect unset.
		if (NULL != CONFIG_TLS_CERT_FILE && NULL == CONFIG_TLS_CONNECT)
			tvk_tls_validation_error(TVK_TLS_VALIDATION_DEPENDENCY, &CONFIG_TLS_CERT_FILE, &CONFIG_TLS_CONNECT);

		if (NULL != CONFIG_TLS_PSK_FILE && NULL == CONFIG_TLS_CONNECT)
			tvk_tls_validation_error(TVK_TLS_VALIDATION_DEPENDENCY, &CONFIG_TLS_PSK_FILE, &CONFIG_TLS_CONNECT);

		// Compared for equality because the connect mode is a single value; the accept modes below
		// are a mask and need a bit test.
		if (TVK_CONN_CERT == configured_tls_connect_mode && NULL == CONFIG_TLS_CERT_FILE)
		{
			tvk_tls_validation_error(TVK_TLS_VALIDATION_REQUIREMENT, &CONFIG_TLS_CONNECT, &CONFIG_TLS_CERT_FILE);
		}

		if (TVK_CONN_PSK == configured_tls_connect_mode && NULL == CONFIG_TLS_PSK_FILE)
			tvk_tls_validation_error(TVK_TLS_VALIDATION_REQUIREMENT, &CONFIG_TLS_CONNECT, &CONFIG_TLS_PSK_FILE);
	}

	// incoming connections
	if (is_agent && 0 < agent_forks(&CONFIG_PASSIVE_FORKS))
	{
		if (NULL != CONFIG_TLS_CERT_FILE && NULL == CONFIG_TLS_ACCEPT)
			tvk_tls_validation_error(TVK_TLS_VALIDATION_DEPENDENCY, &CONFIG_TLS_CERT_FILE, &CONFIG_TLS_ACCEPT);

		if (NULL != CONFIG_TLS_PSK_FILE && NULL == CONFIG_TLS_ACCEPT)
			tvk_tls_validation_error(TVK_TLS_VALIDATION_DEPENDENCY, &CONFIG_TLS_PSK_FILE, &CONFIG_TLS_ACCEPT);

		// "unencrypted,cert" still needs the certificate file, since a peer may choose either.
		if (0 != (configured_tls_accept_modes & TVK_CONN_CERT) && NULL == CONFIG_TLS_CERT_FILE)
			tvk_tls_validation_error(TVK_TLS_VALIDATION_REQUIREMENT, &CONFIG_TLS_ACCEPT, &CONFIG_TLS_CERT_FILE);

		if (0 != (configured_tls_accept_modes & TVK_CONN_PSK) && NULL == CONFIG_TLS_PSK_FILE)
			tvk_tls_validation_error(TVK_TLS_VALIDATION_REQUIREMENT, &CONFIG_TLS_ACCEPT, &CONFIG_TLS_PSK_FILE);
	}

	// cipher settings need the context they apply to
	if (NULL != CONFIG_TLS_CIPHER_CERT13 && NULL == CONFIG_TLS_CERT_FILE)
		tvk_tls_validation_error(TVK_TLS_VALIDATION_DEPENDENCY, &CONFIG_TLS_CIPHER_CERT13, &CONFIG_TLS_CERT_FILE);

	if (NULL != CONFIG_TLS_CIPHER_CERT && NULL == CONFIG_TLS_CERT_FILE)
		tvk_tls_validation_error(TVK_TLS_VALIDATION_DEPENDENCY, &CONFIG_TLS_CIPHER_CERT, &CONFIG_TLS_CERT_FILE);

	if (is_agent || is_tool)
	{
		// The identity stands for the whole PSK pair, which the companions loop has already made
		// complete.
		if (NULL != CONFIG_TLS_CIPHER_PSK13 && NULL == CONFIG_TLS_PSK_IDENTITY)
		{
			tvk_tls_validation_error(
					TVK_TLS_VALIDATION_DEPENDENCY, &CONFIG_TLS_CIPHER_PSK13, &CONFIG_TLS_PSK_IDENTITY);
		}

		if (NULL != CONFIG_TLS_CIPHER_PSK && NULL == CONFIG_TLS_PSK_IDENTITY)
		{
			tvk_tls_validation_error(
					TVK_TLS_VALIDATION_DEPENDENCY, &CONFIG_TLS_CIPHER_PSK, &CONFIG_TLS_PSK_IDENTITY);
		}
	}

	if ((is_agent || is_tool) && NULL == CONFIG_TLS_CERT_FILE && NULL == CONFIG_TLS_PSK_IDENTITY)
	{
		char **const combined[] = {&CONFIG_TLS_CIPHER_ALL13, &CONFIG_TLS_CIPHER_ALL};
		char **const command_line[] = {&CONFIG_TLS_CIPHER_CMD13, &CONFIG_TLS_CIPHER_CMD};

		// A pointer to the array, not to its first element, keeps the length of 2 that the range
		// loop needs. The agent is checked for the file settings and the tools for their options.
		char **const(*given)[2] = is_agent ? &combined : &command_line;

		for (char **param : *given)
		{
			if (NULL != *param)
			{
				tvk_tls_validation_error2(
						TVK_TLS_VALIDATION_DEPENDENCY, param, &CONFIG_TLS_CERT_FILE, &CONFIG_TLS_PSK_IDENTITY);
			}
		}
	}
}

// Stores the value of one command line option in its setting; if the option is repeated, the last
// value stands. The content is not checked here, so tvk_tls_validate_config() has to run after all
// options are read. FAIL means only that ch is not one of the TLS options.
int tvk_tls_set_option(int ch, const char *value)
{
	static const struct
	{
		int ch;
		char **setting;
	} options[] = {{TVK_OPT_TLS_CONNECT, &CONFIG_TLS_CONNECT}, {TVK_OPT_TLS_CA_FILE, &CONFIG_TLS_CA_FILE},
			{TVK_OPT_TLS_CRL_FILE, &CONFIG_TLS_CRL_FILE},
			{TVK_OPT_TLS_PEER_CERT_ISSUER, &CONFIG_TLS_SERVER_CERT_ISSUER},
			{TVK_OPT_TLS_PEER_CERT_SUBJECT, &CONFIG_TLS_SERVER_CERT_SUBJECT},
			{TVK_OPT_TLS_CERT_FILE, &CONFIG_TLS_CERT_FILE}, {TVK_OPT_TLS_KEY_FILE, &CONFIG_TLS_KEY_FILE},
			{TVK_OPT_TLS_PSK_IDENTITY, &CONFIG_TLS_PSK_IDENTITY}, {TVK_OPT_TLS_PSK_FILE, &CONFIG_TLS_PSK_FILE},
			{TVK_OPT_TLS_CIPHER13, &CONFIG_TLS_CIPHER_CMD13}, {TVK_OPT_TLS_CIPHER, &CONFIG_TLS_CIPHER_CMD}};

	for (const auto &option : options)
	{
		if (ch == option.ch)
		{
			*option.setting = tvk_strdup(*option.setting, value);
			return SUCCEED;
		}
	}

	return FAIL;
}
