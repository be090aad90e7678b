// tarvik_get: asks an agent for the value of one item, as a server's passive
// check does, and prints the answer.

#include "common.h"
#include "comms.h"
#include "log.h"
#include "sighandler.h"
#include "tls.h"
#include "tvkgetopt.h"

#include <signal.h>
#include <unistd.h>

// Performs one request from the command line: main gathers and checks the options, sets up TLS if
// a TLS option was given, and passes the rest to get_value, which connects, sends the key and
// prints the reply. The option tables, usage text and help text describe the same options and have
// to change together. The global configured_tls_connect_mode steers what follows parsing: it picks
// the connection's TLS arguments and decides whether TLS state is released, on the normal way out
// and in the signal handler alike.
#define TVK_DEFAULT_AGENT_PORT 10050
#define TVK_NOTSUPPORTED "TVK_NOTSUPPORTED"

// Null until main fills it from argv[0], which it does before anything that prints the name.
const char *progname = NULL;
const char *title_message = "tarvik_get";
const char *syslog_app_name = "tarvik_get";
unsigned char program_type = PROGRAM_BIT_GET;

int CONFIG_TCP_MAX_BACKLOG_SIZE = 128;

TVK_TLS_GLOBALS_DEFINE;

// A NULL closes one form of the command line and a second NULL in a row ends the table, so a new
// form needs its own closing NULL before the last one.
const char *usage_message[] = {
		"-s host-name-or-IP", "[-p port-number]", "[-I IP-address]", "-k item-key", NULL, "-s host-name-or-IP",
		"[-p port-number]", "[-I IP-address]", "--tls-connect cert", "--tls-ca-file CA-file",
		"[--tls-crl-file CRL-file]", "[--tls-agent-cert-issuer cert-issuer]",
		"[--tls-agent-cert-subject cert-subject]", "--tls-cert-file cert-file", "--tls-key-file key-file",
		"[--tls-cipher13 cipher-string]", "[--tls-cipher cipher-string]", "-k item-key", NULL,
		"-s host-name-or-IP", "[-p port-number]", "[-I IP-address]", "--tls-connect psk",
		"--tls-psk-identity PSK-identity", "--tls-psk-file PSK-file", "[--tls-cipher13 cipher-string]",
		"[--tls-cipher cipher-string]", "-k item-key", NULL, "-h", NULL, "-V", NULL,
		NULL // end of text
};

// An empty string stands for a blank line here; the single NULL ends the text.
const char *help_message[] = {
		"Get data from Tarvik agent.", "",
		"General options:", "  -s --host host-name-or-IP  Specify host name or IP address of a host",
		"  -p --port port-number      Specify port number of agent running on the host",
		"                             (default: 10050)",
		"  -I --source-address IP-address   Specify source IP address", "",
		"  -k --key item-key          Specify key of the item to retrieve value for", "",
		"  -h --help                  Display this help message",
		"  -V --version               Display version number", "",
		"TLS connection options:", "  --tls-connect value        How to connect to agent. Values:",
		"                               unencrypted - connect without encryption",
		"                                             (default)",
		"                               psk         - connect using TLS and a pre-shared",
		"                                             key",
		"                               cert        - connect using TLS and a",
		"                                             certificate", "",
		"  --tls-ca-file CA-file      Full pathname of a file containing the top-level",
		"                             CA(s) certificates for peer certificate",
		"                             verification", "",
		"  --tls-crl-file CRL-file    Full pathname of a file containing revoked",
		"                             certificates", "",
		"  --tls-agent-cert-issuer cert-issuer   Allowed agent certificate issuer", "",
		"  --tls-agent-cert-subject cert-subject   Allowed agent certificate subject", "",
		"  --tls-cert-file cert-file  Full pathname of a file containing the certificate",
		"                             or certificate chain", "",
		"  --tls-key-file key-file    Full pathname of a file containing the private key", "",
		"  --tls-psk-identity PSK-identity   Unique, case sensitive string used to",
		"                             identify the pre-shared key", "",
		"  --tls-psk-file PSK-file    Full pathname of a file containing the pre-shared",
		"                             key", "",
		"  --tls-cipher13 cipher-string   Cipher string for OpenSSL 1.1.1 or newer in",
		"                             TLS 1.3. Override the default ciphersuite",
		"                             selection criteria", "",
		"  --tls-cipher cipher-string   OpenSSL cipher string (TLS 1.2 and older).",
		"                             Override the default ciphersuite selection",
		"                             criteria", "",
		"Example(s):", "  tarvik_get -s 127.0.0.1 -p 10050 -k \"system.cpu.load[all,avg1]\"", "",
		"  tarvik_get -s 127.0.0.1 -p 10050 -k \"system.cpu.load[all,avg1]\" \\",
		"    --tls-connect cert --tls-ca-file /home/tarvik/tarvik_ca_file \\", "    --tls-agent-cert-issuer \\",
		"    \"CN=Signing CA,OU=IT operations,O=Example Corp,DC=example,DC=com\" \\",
		"    --tls-agent-cert-subject \\",
		"    \"CN=Tarvik agent,OU=IT operations,O=Example Corp,DC=example,DC=com\" \\",
		"    --tls-cert-file /home/tarvik/tarvik_get.crt \\", "    --tls-key-file /home/tarvik/tarvik_get.key", "",
		"  tarvik_get -s 127.0.0.1 -p 10050 -k \"system.cpu.load[all,avg1]\" \\",
		"    --tls-connect psk --tls-psk-identity \"PSK ID Tarvik agentd\" \\",
		"    --tls-psk-file /home/tarvik/tarvik_agentd.psk",
		NULL // end of text
};

// The last field is what the parser returns, so "--host" and "-s" both arrive in main as 's' and
// share one counter. A second field of 1 means the option takes an argument. The row of nulls ends
// the table, and main's search for repeated options stops on it too.
static const struct tvk_option longopts[] = {{"host", 1, NULL, 's'}, {"port", 1, NULL, 'p'}, {"key", 1, NULL, 'k'},
		{"source-address", 1, NULL, 'I'}, {"help", 0, NULL, 'h'}, {"version", 0, NULL, 'V'},
		TVK_TLS_OPTIONS("agent"), {NULL, 0, NULL, 0}};

// A colon marks an option that takes an argument. main also searches this string to see whether an
// option has a short form.
static const char shortopts[] = "s:p:k:I:hV";

static void get_signal_handler(int sig)
{
	// Returning lets the interrupted write fail with EPIPE, so a connection dropped by the agent
	// is reported by get_value as an ordinary error instead of killing the process.
	if (SIGPIPE == sig)
		return;

	if (SIGALRM == sig)
		tvk_error("Timeout while executing operation");

	// the loaded key must not outlive the process in memory
	if (TVK_CONN_UNENCRYPTED != configured_tls_connect_mode)
		tvk_tls_free_on_signal();

	// _exit skips the exit handlers and does not flush stdio, so printed text still sitting in a
	// buffer is lost.
	_exit(EXIT_FAILURE);
}

static void set_signal_handlers(void)
{
	static const int signals[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGALRM, SIGPIPE};
	struct sigaction phan;

	// An empty mask blocks no further signals while the handler runs, and without SA_RESTART a
	// call broken off by a signal may fail with EINTR.
	sigemptyset(&phan.sa_mask);
	phan.sa_flags = 0;
	phan.sa_handler = get_signal_handler;

	for (size_t i = 0; i < ARRSIZE(signals); i++)
		sigaction(signals[i], &phan, NULL);
}

// Sends the key and prints the agent's answer.  SUCCEED when an answer was
// printed.
static int get_value(const char *source_ip, const char *host, unsigned short port, const char *key)
{
	// Their meaning depends on the mode: the PSK identity and nothing, or the certificate issuer
	// and subject the agent must present.
	const char *tls_arg1, *tls_arg2;
	tvk_socket_t s;
	ssize_t received;
	int ret = FAIL;

	switch (configured_tls_connect_mode)
	{
		case TVK_CONN_UNENCRYPTED:
			tls_arg1 = NULL;
			tls_arg2 = NULL;
			break;
		case TVK_CONN_PSK:
			tls_arg1 = CONFIG_TLS_PSK_IDENTITY;
			tls_arg2 = NULL; // the key comes from the configured file
			break;
		case TVK_CONN_CERT:
			tls_arg1 = CONFIG_TLS_SERVER_CERT_ISSUER;
			tls_arg2 = CONFIG_TLS_SERVER_CERT_SUBJECT;
			break;
		default:
			THIS_SHOULD_NEVER_HAPPEN;
			return FAIL;
	}

	// A failed connect returns here, so the tvk_tcp_close further down is reached only with a
	// connected socket.
	if (SUCCEED != tvk_tcp_connect(&s, source_ip, host, port, 60, configured_tls_connect_mode, tls_arg1, tls_arg2))
	{
		tvk_error("Get value error: %s", tvk_socket_strerror());
		return FAIL;
	}

	// Keeps a failed send or receive apart from an empty answer, which is reported differently.
	int io_failed = 0;

	// The receive is tried only after a successful send, so received is set whenever the branch
	// below reads it.
	if (SUCCEED == tvk_tcp_send_ext(&s, key, strlen(key), 0, TVK_FRAME_FLAG_PROTOCOL, 0) &&
			-1 != (received = tvk_tcp_recv_ext(&s, 0, 0)))
	{
		if (0 < received)
		{
			// An unsupported item comes back as the marker, a zero byte and then a reason. strcmp
			// stops at that zero byte, and the size test makes sure there is text after it: the
			// marker takes 17 bytes with its terminator, so at least 18 must have arrived. A bare
			// marker goes to the other branch and is printed as it is.
			if (0 == strcmp(s.buffer, TVK_NOTSUPPORTED) && sizeof(TVK_NOTSUPPORTED) < s.read_bytes)
			{
				// sizeof counts the terminator, so this lands on the first byte of the reason, at
				// offset 17.
				char *message = s.buffer + sizeof(TVK_NOTSUPPORTED);

				tvk_rtrim(message, "\r\n");
				printf("%s: %s\n", s.buffer, message);
			}
			else
			{
				tvk_rtrim(s.buffer, "\r\n");
				printf("%s\n", s.buffer);
			}

			// An unsupported item counts as an answer too, so the program exits with success for
			// it.
			ret = SUCCEED;
		}
		else
		{
			tvk_error("Check access restrictions in Tarvik agent configuration");
			ret = FAIL;
		}
	}
	else
		io_failed = 1;

	tvk_tcp_close(&s);

	if (0 != io_failed)
	{
		tvk_error("Get value error: %s", tvk_socket_strerror());
		tvk_error("Check access restrictions in Tarvik agent configuration");
		ret = FAIL;
	}

	return ret;
}

int main(int argc, char **argv)
{
	// Indexed by the option's value as an unsigned char, hence 256 entries.
	int opt_count[256] = {0}, ch, ret = SUCCEED;
	char *host = NULL, *key = NULL, *source_ip = NULL, *port_str = NULL;
	unsigned short port = TVK_DEFAULT_AGENT_PORT;

	progname = get_program_name(argv[0]);

	// Comes before any option is read, so a later crash cannot write a loaded key to a core file.
	if (SUCCEED != tvk_coredump_disable())
	{
		tvk_error("cannot disable core dump, exiting...");
		exit(EXIT_FAILURE);
	}

	while (-1 != (ch = tvk_getopt_long(argc, argv, shortopts, longopts, NULL)))
	{
		opt_count[(unsigned char)ch]++;

		switch (ch)
		{
			case 's':
				// The first value is kept and a repeat is not copied; the counter above still
				// records it, and the check after the loop turns it into an error.
				if (NULL == host)
					host = tvk_strdup(host, tvk_optarg);
				break;
			case 'p':
				if (NULL == port_str)
					port_str = tvk_strdup(port_str, tvk_optarg);
				break;
			case 'k':
				if (NULL == key)
					key = tvk_strdup(key, tvk_optarg);
				break;
			case 'I':
				if (NULL == source_ip)
					source_ip = tvk_strdup(source_ip, tvk_optarg);
				break;
			case 'h':
				// Leaves with ret still SUCCEED and before the checks below, so asking for help
				// succeeds even without a host or key.
				help();
				goto out;
			case 'V':
				version();
				goto out;
			default:
				// TLS options have no case of their own; whatever tvk_tls_set_option does not
				// accept, unknown options included, ends in the usage text.
				if (SUCCEED == tvk_tls_set_option(ch, tvk_optarg))
					break;

				usage();
				ret = FAIL;
				goto out;
		}
	}

	if (NULL == host || NULL == key)
	{
		usage();
		ret = FAIL;
	}

	// These checks set ret without leaving, so one run can report several mistakes. With "-s a
	// --host b" the count for 's' is 2 and the message names both spellings.
	for (const struct tvk_option *opt = longopts; NULL != opt->name; opt++)
	{
		if (1 >= opt_count[(unsigned char)opt->val])
			continue;

		if (NULL != strchr(shortopts, opt->val))
			tvk_error("option \"-%c\" or \"--%s\" specified multiple times", opt->val, opt->name);
		else
			tvk_error("option \"--%s\" specified multiple times", opt->name);

		ret = FAIL;
	}

	// a port the user never named must not be reached by a silent conversion
	if (NULL != port_str && (FAIL == is_ushort(port_str, &port) || 0 == port))
	{
		tvk_error("option \"-p\" used with invalid port number \"%s\", valid port numbers are %d-%d", port_str, 1,
				65535);
		ret = FAIL;
	}

	if (FAIL == ret)
		goto out;

	// What is left from tvk_optind on belongs to no option, and each such argument is named before
	// giving up.
	if (argc > tvk_optind)
	{
		for (int i = tvk_optind; i < argc; i++)
			tvk_error("invalid parameter \"%s\"", argv[i]);

		printf("Try '%s --help' for more information.\n", progname);
		ret = FAIL;
		goto out;
	}

	if (NULL != CONFIG_TLS_CONNECT || NULL != CONFIG_TLS_CA_FILE || NULL != CONFIG_TLS_CRL_FILE ||
			NULL != CONFIG_TLS_SERVER_CERT_ISSUER || NULL != CONFIG_TLS_SERVER_CERT_SUBJECT ||
			NULL != CONFIG_TLS_CERT_FILE || NULL != CONFIG_TLS_KEY_FILE || NULL != CONFIG_TLS_PSK_IDENTITY ||
			NULL != CONFIG_TLS_PSK_FILE || NULL != CONFIG_TLS_CIPHER_CMD13 || NULL != CONFIG_TLS_CIPHER_CMD)
	{
		// Validation comes before the mode is tested, and TLS is initialised only for an encrypted
		// mode.
		tvk_tls_validate_config();

		if (TVK_CONN_UNENCRYPTED != configured_tls_connect_mode)
			tvk_tls_init_child();
	}

	// Installed once TLS is set up, so the handler never runs in the middle of that set-up.
	set_signal_handlers();

	ret = get_value(source_ip, host, port, key);

	if (TVK_CONN_UNENCRYPTED != configured_tls_connect_mode)
		tvk_tls_free();
// Early exits jump here past tvk_tls_free, which is right because they all happen before TLS is
// initialised. The strings may still be null at this point.
out:
	tvk_free(host);
	tvk_free(key);
	tvk_free(source_ip);
	tvk_free(port_str);
	tvk_free(CONFIG_TLS_CONNECT);
	tvk_free(CONFIG_TLS_CA_FILE);
	tvk_free(CONFIG_TLS_CRL_FILE);
	tvk_free(CONFIG_TLS_SERVER_CERT_ISSUER);
	tvk_free(CONFIG_TLS_SERVER_CERT_SUBJECT);
	tvk_free(CONFIG_TLS_CERT_FILE);
	tvk_free(CONFIG_TLS_KEY_FILE);
	tvk_free(CONFIG_TLS_PSK_IDENTITY);
	tvk_free(CONFIG_TLS_PSK_FILE);
	tvk_free(CONFIG_TLS_CIPHER_CMD13);
	tvk_free(CONFIG_TLS_CIPHER_CMD);

	return SUCCEED == ret ? EXIT_SUCCESS : EXIT_FAILURE;
}
