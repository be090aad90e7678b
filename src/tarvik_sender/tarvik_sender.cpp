// tarvik_sender: sends values given on the command line, in a file or on
// standard input to one or more servers or proxies, one child process per
// destination and batch.

#include "common.h"
#include "cfg.h"
#include "comms.h"
#include "log.h"
#include "mutexs.h"
#include "sighandler.h"
#include "threads.h"
#include "tls.h"
#include "tvkgetopt.h"
#include "tvkjson.h"

#include "tarvik_sender.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/select.h>
#include <unistd.h>

#define TVK_DEFAULT_SERVER_PORT 10051

const char *progname = NULL;
const char *title_message = "tarvik_sender";
const char *syslog_app_name = "tarvik_sender";
unsigned char program_type = PROGRAM_BIT_SENDER;

int CONFIG_TCP_MAX_BACKLOG_SIZE = 128;

TVK_TLS_GLOBALS_DEFINE;

const char *usage_message[] = {
		"[-v]", "-z server", "[-p port]", "[-I IP-address]", "-s host", "-k key", "-o value", NULL, "[-v]",
		"-z server", "[-p port]", "[-I IP-address]", "[-s host]", "[-T]", "[-N]", "[-r]", "-i input-file", NULL,
		"[-v]", "-c config-file", "[-z server]", "[-p port]", "[-I IP-address]", "[-s host]", "-k key", "-o value",
		NULL, "[-v]", "-c config-file", "[-z server]", "[-p port]", "[-I IP-address]", "[-s host]", "[-T]", "[-N]",
		"[-r]", "-i input-file", NULL, "[-v]", "-z server", "[-p port]", "[-I IP-address]", "--tls-connect cert",
		"--tls-ca-file CA-file", "[--tls-crl-file CRL-file]", "[--tls-server-cert-issuer cert-issuer]",
		"[--tls-server-cert-subject cert-subject]", "--tls-cert-file cert-file", "--tls-key-file key-file",
		"[--tls-cipher13 cipher-string]", "[--tls-cipher cipher-string]", "-s host", "-k key", "-o value", NULL,
		"[-v]", "-z server", "[-p port]", "[-I IP-address]", "--tls-connect cert", "--tls-ca-file CA-file",
		"[--tls-crl-file CRL-file]", "[--tls-server-cert-issuer cert-issuer]",
		"[--tls-server-cert-subject cert-subject]", "--tls-cert-file cert-file", "--tls-key-file key-file",
		"[--tls-cipher13] cipher-string", "[--tls-cipher cipher-string]", "[-s host]", "[-T]", "[-N]", "[-r]",
		"-i input-file", NULL, "[-v]", "-c config-file", "[-z server]", "[-p port]", "[-I IP-address]",
		"--tls-connect cert", "--tls-ca-file CA-file", "[--tls-crl-file CRL-file]",
		"[--tls-server-cert-issuer cert-issuer]", "[--tls-server-cert-subject cert-subject]",
		"--tls-cert-file cert-file", "--tls-key-file key-file", "[--tls-cipher13 cipher-string]",
		"[--tls-cipher cipher-string]", "[-s host]", "-k key", "-o value", NULL, "[-v]", "-c config-file",
		"[-z server]", "[-p port]", "[-I IP-address]", "--tls-connect cert", "--tls-ca-file CA-file",
		"[--tls-crl-file CRL-file]", "[--tls-server-cert-issuer cert-issuer]",
		"[--tls-server-cert-subject cert-subject]", "--tls-cert-file cert-file", "--tls-key-file key-file",
		"[--tls-cipher13 cipher-string]", "[--tls-cipher cipher-string]", "[-s host]", "[-T]", "[-N]", "[-r]",
		"-i input-file", NULL, "[-v]", "-z server", "[-p port]", "[-I IP-address]", "--tls-connect psk",
		"--tls-psk-identity PSK-identity", "--tls-psk-file PSK-file", "[--tls-cipher13 cipher-string]",
		"[--tls-cipher cipher-string]", "-s host", "-k key", "-o value", NULL, "[-v]", "-z server", "[-p port]",
		"[-I IP-address]", "--tls-connect psk", "--tls-psk-identity PSK-identity", "--tls-psk-file PSK-file",
		"[--tls-cipher13 cipher-string]", "[--tls-cipher cipher-string]", "[-s host]", "[-T]", "[-N]", "[-r]",
		"-i input-file", NULL, "[-v]", "-c config-file", "[-z server]", "[-p port]", "[-I IP-address]",
		"--tls-connect psk", "--tls-psk-identity PSK-identity", "--tls-psk-file PSK-file",
		"[--tls-cipher13 cipher-string]", "[--tls-cipher cipher-string]", "[-s host]", "-k key", "-o value", NULL,
		"[-v]", "-c config-file", "[-z server]", "[-p port]", "[-I IP-address]", "--tls-connect psk",
		"--tls-psk-identity PSK-identity", "--tls-psk-file PSK-file", "[--tls-cipher13 cipher-string]",
		"[--tls-cipher cipher-string]", "[-s host]", "[-T]", "[-N]", "[-r]", "-i input-file", NULL, "-h", NULL,
		"-V", NULL,
		NULL // end of text
};

const char *help_message[] = {
		"Utility for sending monitoring data to Tarvik server or proxy.", "",
		"General options:", "  -c --config config-file    Path to Tarvik agent configuration file", "",
		"  -z --tarvik-server server  Hostname or IP address of Tarvik server or proxy",
		"                             to send data to. When used together with --config,",
		"                             overrides the entries of \"ServerActive\" parameter",
		"                             specified in agent configuration file", "",
		"  -p --port port             Specify port number of trapper process of Tarvik",
		"                             server or proxy given with --tarvik-server",
		"                             (default: 10051)", "",
		"  -I --source-address IP-address   Specify source IP address. When used",
		"                             together with --config, overrides \"SourceIP\"",
		"                             parameter specified in agent configuration file", "",
		"  -s --host host             Specify host name the item belongs to (as",
		"                             registered in Tarvik frontend). Host IP address",
		"                             and DNS name will not work. When used together",
		"                             with --config, overrides \"Hostname\" parameter",
		"                             specified in agent configuration file", "",
		"  -k --key key               Specify item key", "  -o --value value           Specify item value", "",
		"  -i --input-file input-file Load values from input file. Specify - as",
		"                             <input-file> to read values from standard input.",
		"                             Each line of file contains whitespace delimited:",
		"                             <host> <key> <value>. Each value must be specified",
		"                             on its own line. Each line must contain 3",
		"                             whitespace delimited entries: <host> <key> <value>,",
		"                             where \"host\" is the name of monitored host as",
		"                             registered in Tarvik frontend, \"key\" is target",
		"                             item key and \"value\" - the value to send.",
		"                             Specify - as <host> to use hostname from agent",
		"                             configuration file or from --host argument", "",
		"  -T --with-timestamps       Each line of file contains whitespace delimited:",
		"                             <host> <key> <timestamp> <value>. This can be used",
		"                             with --input-file option. Timestamp should be",
		"                             specified in Unix timestamp format", "",
		"  -N --with-ns               Each line of file contains whitespace delimited:",
		"                             <host> <key> <timestamp> <ns> <value>. This can be",
		"                             used with --with-timestamps option", "",
		"  -r --real-time             Send metrics one by one as soon as they are",
		"                             received. This can be used when reading from",
		"                             standard input", "",
		"  -v --verbose               Verbose mode, -vv for more details", "",
		"  -h --help                  Display this help message",
		"  -V --version               Display version number", "",
		"TLS connection options:", "  --tls-connect value        How to connect to server or proxy. Values:",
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
		"  --tls-server-cert-issuer cert-issuer   Allowed server certificate issuer", "",
		"  --tls-server-cert-subject cert-subject   Allowed server certificate subject", "",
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
		"Example(s):", "  tarvik_sender -z 127.0.0.1 -s \"Linux DB3\" -k db.connections -o 43", "",
		"  tarvik_sender -z 127.0.0.1 -s \"Linux DB3\" -k db.connections -o 43 \\",
		"    --tls-connect cert --tls-ca-file /home/tarvik/tarvik_ca_file \\", "    --tls-server-cert-issuer \\",
		"    \"CN=Signing CA,OU=IT operations,O=Example Corp,DC=example,DC=com\" \\",
		"    --tls-server-cert-subject \\",
		"    \"CN=Tarvik server,OU=IT operations,O=Example Corp,DC=example,DC=com\" \\",
		"    --tls-cert-file /home/tarvik/tarvik_agentd.crt \\",
		"    --tls-key-file /home/tarvik/tarvik_agentd.key", "",
		"  tarvik_sender -z 127.0.0.1 -s \"Linux DB3\" -k db.connections -o 43 \\",
		"    --tls-connect psk --tls-psk-identity \"PSK ID Tarvik agentd\" \\",
		"    --tls-psk-file /home/tarvik/tarvik_agentd.psk",
		NULL // end of text
};

// long-only options: private characters outside the short option letters
#define OPT_TLS_CONNECT '1'
#define OPT_TLS_CA_FILE '2'
#define OPT_TLS_CRL_FILE '3'
#define OPT_TLS_SERVER_CERT_ISSUER '4'
#define OPT_TLS_SERVER_CERT_SUBJECT '5'
#define OPT_TLS_CERT_FILE '6'
#define OPT_TLS_KEY_FILE '7'
#define OPT_TLS_PSK_IDENTITY '8'
#define OPT_TLS_PSK_FILE '9'
#define OPT_TLS_CIPHER13 'A'
#define OPT_TLS_CIPHER 'B'

static const struct tvk_option longopts[] = {{"config", 1, NULL, 'c'}, {"tarvik-server", 1, NULL, 'z'},
		{"port", 1, NULL, 'p'}, {"host", 1, NULL, 's'}, {"source-address", 1, NULL, 'I'}, {"key", 1, NULL, 'k'},
		{"value", 1, NULL, 'o'}, {"input-file", 1, NULL, 'i'}, {"with-timestamps", 0, NULL, 'T'},
		{"with-ns", 0, NULL, 'N'}, {"real-time", 0, NULL, 'r'}, {"verbose", 0, NULL, 'v'}, {"help", 0, NULL, 'h'},
		{"version", 0, NULL, 'V'}, {"tls-connect", 1, NULL, OPT_TLS_CONNECT},
		{"tls-ca-file", 1, NULL, OPT_TLS_CA_FILE}, {"tls-crl-file", 1, NULL, OPT_TLS_CRL_FILE},
		{"tls-server-cert-issuer", 1, NULL, OPT_TLS_SERVER_CERT_ISSUER},
		{"tls-server-cert-subject", 1, NULL, OPT_TLS_SERVER_CERT_SUBJECT},
		{"tls-cert-file", 1, NULL, OPT_TLS_CERT_FILE}, {"tls-key-file", 1, NULL, OPT_TLS_KEY_FILE},
		{"tls-psk-identity", 1, NULL, OPT_TLS_PSK_IDENTITY}, {"tls-psk-file", 1, NULL, OPT_TLS_PSK_FILE},
		{"tls-cipher13", 1, NULL, OPT_TLS_CIPHER13}, {"tls-cipher", 1, NULL, OPT_TLS_CIPHER}, {NULL, 0, NULL, 0}};

static const char shortopts[] = "c:I:z:p:s:k:o:TNi:rvhV";

static char *TARVIK_SERVER = NULL;
static char *TARVIK_SERVER_PORT = NULL;
static char *TARVIK_HOSTNAME = NULL;
static char *TARVIK_KEY = NULL;
static char *TARVIK_KEY_VALUE = NULL;
static char *INPUT_FILE = NULL;
static int WITH_TIMESTAMPS = 0;
static int WITH_NS = 0;
static int REAL_TIME = 0;

static char *CONFIG_SOURCE_IP = NULL;
static int CONFIG_LOG_LEVEL = LOGLEVEL_CRITICAL;

// one destination
typedef struct
{
	char *host;
	unsigned short port;
	// the child sending to it now; 0 when none runs
	volatile pid_t thread;
} tvk_send_destinations_t;

static tvk_send_destinations_t *destinations = NULL;
static volatile int destinations_count = 0;

// what one child sends to one destination
typedef struct
{
	char *server; // not owned
	unsigned short port;
	struct tvk_json json;
	int sync_timestamp;
} TVK_THREAD_SENDVAL_ARGS;

// The parent's flag: a termination signal arrived.  The library's signal
// handlers are not part of this program, so it defines the flag itself.
volatile sig_atomic_t sig_exiting = 0;

// the parent, told apart from a child that has not yet installed its own
// handlers
static pid_t parent_pid_sender = -1;

static const char *sender_signal_name(int sig)
{
	switch (sig)
	{
		case SIGHUP:
			return "SIGHUP";
		case SIGINT:
			return "SIGINT";
		case SIGQUIT:
			return "SIGQUIT";
		case SIGPIPE:
			return "SIGPIPE";
		case SIGALRM:
			return "SIGALRM";
		case SIGTERM:
			return "SIGTERM";
		default:
			return NULL;
	}
}

static void sender_signal_handler(int sig)
{
	const char *name = sender_signal_name(sig);

	if (NULL != name)
		tarvik_log(LOGLEVEL_WARNING, "interrupted by signal %s while executing operation", name);
	else
		tarvik_log(LOGLEVEL_WARNING, "signal %d while executing operation", sig);

	_exit(FAIL);
}

static void main_signal_handler(int sig)
{
	if (getpid() != parent_pid_sender)
	{
		sender_signal_handler(sig);
		return;
	}

	if (0 != sig_exiting)
		return;

	sig_exiting = 1;

	// a pid of 0 or below would reach the whole process group or every process
	for (int i = 0; i < destinations_count; i++)
	{
		pid_t pid = destinations[i].thread;

		if (0 < pid)
			kill(pid, sig);
	}
}

static void set_signal_handlers(void (*handler)(int))
{
	static const int signals[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGALRM, SIGPIPE};
	struct sigaction phan;

	sigemptyset(&phan.sa_mask);
	// without SA_RESTART: a signal must end a blocking read of the input
	phan.sa_flags = 0;
	phan.sa_handler = handler;

	for (size_t i = 0; i < ARRSIZE(signals); i++)
		sigaction(signals[i], &phan, NULL);
}

static int sender_add_serveractive_host_cb(const char *host, unsigned short port)
{
	for (int i = 0; i < destinations_count; i++)
	{
		if (0 == strcmp(destinations[i].host, host) && destinations[i].port == port)
			return FAIL;
	}

	destinations = (tvk_send_destinations_t *)tvk_realloc(
			destinations, sizeof(tvk_send_destinations_t) * (size_t)(destinations_count + 1));
	destinations[destinations_count].host = tvk_strdup(NULL, host);
	destinations[destinations_count].port = port;
	destinations[destinations_count].thread = 0;
	destinations_count++;

	return SUCCEED;
}

static void tvk_fill_from_config_file(char **dst, char *src)
{
	// the command line takes precedence over the file
	if (NULL != src)
	{
		if (NULL == *dst)
			*dst = tvk_strdup(*dst, src);

		tvk_free(src);
	}
}

static void tvk_load_config(const char *config_file)
{
	char *cfg_source_ip = NULL, *cfg_active_hosts = NULL, *cfg_hostname = NULL, *cfg_tls_connect = NULL,
		 *cfg_tls_ca_file = NULL, *cfg_tls_crl_file = NULL, *cfg_tls_server_cert_issuer = NULL,
		 *cfg_tls_server_cert_subject = NULL, *cfg_tls_cert_file = NULL, *cfg_tls_key_file = NULL,
		 *cfg_tls_psk_identity = NULL, *cfg_tls_psk_file = NULL, *cfg_tls_cipher_cert13 = NULL,
		 *cfg_tls_cipher_cert = NULL, *cfg_tls_cipher_psk13 = NULL, *cfg_tls_cipher_psk = NULL;

	struct cfg_line cfg[] = {// PARAMETER, VAR, TYPE, MANDATORY, MIN, MAX
			{"SourceIP", &cfg_source_ip, CFG_TYPE_STRING, 0, 0, 0},
			{"ServerActive", &cfg_active_hosts, CFG_TYPE_STRING_LIST, 0, 0, 0},
			{"Hostname", &cfg_hostname, CFG_TYPE_STRING, 0, 0, 0},
			{"TLSConnect", &cfg_tls_connect, CFG_TYPE_STRING, 0, 0, 0},
			{"TLSCAFile", &cfg_tls_ca_file, CFG_TYPE_STRING, 0, 0, 0},
			{"TLSCRLFile", &cfg_tls_crl_file, CFG_TYPE_STRING, 0, 0, 0},
			{"TLSServerCertIssuer", &cfg_tls_server_cert_issuer, CFG_TYPE_STRING, 0, 0, 0},
			{"TLSServerCertSubject", &cfg_tls_server_cert_subject, CFG_TYPE_STRING, 0, 0, 0},
			{"TLSCertFile", &cfg_tls_cert_file, CFG_TYPE_STRING, 0, 0, 0},
			{"TLSKeyFile", &cfg_tls_key_file, CFG_TYPE_STRING, 0, 0, 0},
			{"TLSPSKIdentity", &cfg_tls_psk_identity, CFG_TYPE_STRING, 0, 0, 0},
			{"TLSPSKFile", &cfg_tls_psk_file, CFG_TYPE_STRING, 0, 0, 0},
			{"TLSCipherCert13", &cfg_tls_cipher_cert13, CFG_TYPE_STRING, 0, 0, 0},
			{"TLSCipherCert", &cfg_tls_cipher_cert, CFG_TYPE_STRING, 0, 0, 0},
			{"TLSCipherPSK13", &cfg_tls_cipher_psk13, CFG_TYPE_STRING, 0, 0, 0},
			{"TLSCipherPSK", &cfg_tls_cipher_psk, CFG_TYPE_STRING, 0, 0, 0},
			{"ListenBacklog", &CONFIG_TCP_MAX_BACKLOG_SIZE, CFG_TYPE_INT, 0, 0, 2147483647},
			{NULL, NULL, 0, 0, 0, 0}};

	parse_cfg_file(config_file, cfg, 0, 0);

	tvk_fill_from_config_file(&CONFIG_SOURCE_IP, cfg_source_ip);

	if (NULL == TARVIK_SERVER)
	{
		if (NULL != cfg_active_hosts && '\0' != *cfg_active_hosts)
			tvk_set_data_destination_hosts(cfg_active_hosts, sender_add_serveractive_host_cb);
	}

	tvk_free(cfg_active_hosts);

	tvk_fill_from_config_file(&TARVIK_HOSTNAME, cfg_hostname);

	tvk_fill_from_config_file(&CONFIG_TLS_CONNECT, cfg_tls_connect);
	tvk_fill_from_config_file(&CONFIG_TLS_CA_FILE, cfg_tls_ca_file);
	tvk_fill_from_config_file(&CONFIG_TLS_CRL_FILE, cfg_tls_crl_file);
	tvk_fill_from_config_file(&CONFIG_TLS_SERVER_CERT_ISSUER, cfg_tls_server_cert_issuer);
	tvk_fill_from_config_file(&CONFIG_TLS_SERVER_CERT_SUBJECT, cfg_tls_server_cert_subject);
	tvk_fill_from_config_file(&CONFIG_TLS_CERT_FILE, cfg_tls_cert_file);
	tvk_fill_from_config_file(&CONFIG_TLS_KEY_FILE, cfg_tls_key_file);
	tvk_fill_from_config_file(&CONFIG_TLS_PSK_IDENTITY, cfg_tls_psk_identity);
	tvk_fill_from_config_file(&CONFIG_TLS_PSK_FILE, cfg_tls_psk_file);
	tvk_fill_from_config_file(&CONFIG_TLS_CIPHER_CERT13, cfg_tls_cipher_cert13);
	tvk_fill_from_config_file(&CONFIG_TLS_CIPHER_CERT, cfg_tls_cipher_cert);
	tvk_fill_from_config_file(&CONFIG_TLS_CIPHER_PSK13, cfg_tls_cipher_psk13);
	tvk_fill_from_config_file(&CONFIG_TLS_CIPHER_PSK, cfg_tls_cipher_psk);
}

// the first value of an option is kept
static void set_first(char **dst, const char *value)
{
	if (NULL == *dst)
		*dst = tvk_strdup(*dst, value);
}

// the last value of a TLS option is kept
static void set_last(char **dst, const char *value)
{
	tvk_free(*dst);
	*dst = tvk_strdup(*dst, value);
}

static void free_settings(void)
{
	tvk_free(TARVIK_SERVER);
	tvk_free(TARVIK_SERVER_PORT);
	tvk_free(TARVIK_HOSTNAME);
	tvk_free(TARVIK_KEY);
	tvk_free(TARVIK_KEY_VALUE);
	tvk_free(INPUT_FILE);
	tvk_free(CONFIG_SOURCE_IP);
	tvk_free(CONFIG_FILE);

	tvk_free(CONFIG_TLS_CONNECT);
	tvk_free(CONFIG_TLS_CA_FILE);
	tvk_free(CONFIG_TLS_CRL_FILE);
	tvk_free(CONFIG_TLS_SERVER_CERT_ISSUER);
	tvk_free(CONFIG_TLS_SERVER_CERT_SUBJECT);
	tvk_free(CONFIG_TLS_CERT_FILE);
	tvk_free(CONFIG_TLS_KEY_FILE);
	tvk_free(CONFIG_TLS_PSK_IDENTITY);
	tvk_free(CONFIG_TLS_PSK_FILE);
	tvk_free(CONFIG_TLS_CIPHER_CERT13);
	tvk_free(CONFIG_TLS_CIPHER_CERT);
	tvk_free(CONFIG_TLS_CIPHER_PSK13);
	tvk_free(CONFIG_TLS_CIPHER_PSK);
	tvk_free(CONFIG_TLS_CIPHER_CMD13);
	tvk_free(CONFIG_TLS_CIPHER_CMD);

	for (int i = 0; i < destinations_count; i++)
		tvk_free(destinations[i].host);

	destinations_count = 0;
	tvk_free(destinations);
}

// Parses the command line; every error ends the program with status 1.
static void parse_commandline(int argc, char **argv)
{
	int opt_count[256] = {0}, ch, fatal = 0;
	unsigned short port;

	while (-1 != (ch = tvk_getopt_long(argc, argv, shortopts, longopts, NULL)))
	{
		opt_count[(unsigned char)ch]++;

		switch (ch)
		{
			case 'c':
				set_first(&CONFIG_FILE, tvk_optarg);
				break;
			case 'z':
				set_first(&TARVIK_SERVER, tvk_optarg);
				break;
			case 'p':
				set_first(&TARVIK_SERVER_PORT, tvk_optarg);
				break;
			case 's':
				set_first(&TARVIK_HOSTNAME, tvk_optarg);
				break;
			case 'I':
				set_first(&CONFIG_SOURCE_IP, tvk_optarg);
				break;
			case 'k':
				set_first(&TARVIK_KEY, tvk_optarg);
				break;
			case 'o':
				set_first(&TARVIK_KEY_VALUE, tvk_optarg);
				break;
			case 'i':
				set_first(&INPUT_FILE, tvk_optarg);
				break;
			case 'T':
				WITH_TIMESTAMPS = 1;
				break;
			case 'N':
				WITH_NS = 1;
				break;
			case 'r':
				REAL_TIME = 1;
				break;
			case 'v':
				if (LOGLEVEL_WARNING > CONFIG_LOG_LEVEL)
					CONFIG_LOG_LEVEL = LOGLEVEL_WARNING;
				else if (LOGLEVEL_DEBUG > CONFIG_LOG_LEVEL)
					CONFIG_LOG_LEVEL = LOGLEVEL_DEBUG;
				break;
			case 'h':
				help();
				free_settings();
				exit(EXIT_SUCCESS);
			case 'V':
				version();
				free_settings();
				exit(EXIT_SUCCESS);
			case OPT_TLS_CONNECT:
				set_last(&CONFIG_TLS_CONNECT, tvk_optarg);
				break;
			case OPT_TLS_CA_FILE:
				set_last(&CONFIG_TLS_CA_FILE, tvk_optarg);
				break;
			case OPT_TLS_CRL_FILE:
				set_last(&CONFIG_TLS_CRL_FILE, tvk_optarg);
				break;
			case OPT_TLS_SERVER_CERT_ISSUER:
				set_last(&CONFIG_TLS_SERVER_CERT_ISSUER, tvk_optarg);
				break;
			case OPT_TLS_SERVER_CERT_SUBJECT:
				set_last(&CONFIG_TLS_SERVER_CERT_SUBJECT, tvk_optarg);
				break;
			case OPT_TLS_CERT_FILE:
				set_last(&CONFIG_TLS_CERT_FILE, tvk_optarg);
				break;
			case OPT_TLS_KEY_FILE:
				set_last(&CONFIG_TLS_KEY_FILE, tvk_optarg);
				break;
			case OPT_TLS_PSK_IDENTITY:
				set_last(&CONFIG_TLS_PSK_IDENTITY, tvk_optarg);
				break;
			case OPT_TLS_PSK_FILE:
				set_last(&CONFIG_TLS_PSK_FILE, tvk_optarg);
				break;
			case OPT_TLS_CIPHER13:
				set_last(&CONFIG_TLS_CIPHER_CMD13, tvk_optarg);
				break;
			case OPT_TLS_CIPHER:
				set_last(&CONFIG_TLS_CIPHER_CMD, tvk_optarg);
				break;
			default:
				usage();
				free_settings();
				exit(EXIT_FAILURE);
		}
	}

	if (NULL != TARVIK_SERVER)
	{
		if (NULL == TARVIK_SERVER_PORT)
			port = TVK_DEFAULT_SERVER_PORT;
		else if (FAIL == is_ushort(TARVIK_SERVER_PORT, &port) || 0 == port)
		{
			tvk_error("option \"-p\" used with invalid port number \"%s\", valid port numbers are %d-%d",
					TARVIK_SERVER_PORT, 1, 65535);
			free_settings();
			exit(EXIT_FAILURE);
		}

		sender_add_serveractive_host_cb(TARVIK_SERVER, port);
	}

	for (const struct tvk_option *opt = longopts; NULL != opt->name; opt++)
	{
		int count = opt_count[(unsigned char)opt->val];

		if ('v' == opt->val)
		{
			if (2 < count)
			{
				tvk_error("option \"-v\" or \"--verbose\" specified more than 2 times");
				fatal = 1;
			}
		}
		else if (1 < count)
		{
			if (NULL != strchr(shortopts, opt->val))
				tvk_error("option \"-%c\" or \"--%s\" specified multiple times", opt->val, opt->name);
			else
				tvk_error("option \"--%s\" specified multiple times", opt->name);

			fatal = 1;
		}
	}

	if (0 != fatal)
	{
		free_settings();
		exit(EXIT_FAILURE);
	}

#define GIVEN(ch) opt_count[(unsigned char)(ch)]
	int c = GIVEN('c'), z = GIVEN('z'), i = GIVEN('i'), s = GIVEN('s'), k = GIVEN('k'), o = GIVEN('o'),
		T = GIVEN('T'), N = GIVEN('N'), r = GIVEN('r');
#undef GIVEN

	if (0 == c && 0 == z)
	{
		tvk_error("either '-c' or '-z' option must be specified");
		usage();
		printf("Try '%s --help' for more information.\n", progname);
		free_settings();
		exit(EXIT_FAILURE);
	}

	int valid;

	if (0 != i)
		valid = 0 == k && 0 == o && (0 == N || 0 != T);
	else if (0 == c)
		valid = 0 != s && 0 != k && 0 != o && 0 == T && 0 == N && 0 == r;
	else
		valid = 0 != k && 0 != o && 0 == T && 0 == N && 0 == r;

	if (0 == valid)
	{
		tvk_error("too few or mutually exclusive options used");
		usage();
		free_settings();
		exit(EXIT_FAILURE);
	}

	if (argc > tvk_optind)
	{
		for (int n = tvk_optind; n < argc; n++)
			tvk_error("invalid parameter \"%s\"", argv[n]);

		free_settings();
		exit(EXIT_FAILURE);
	}
}

// One destination, in its own child: connect, send, read the answer.
static unsigned int send_value(void *args)
{
	TVK_THREAD_SENDVAL_ARGS *sendval_args = (TVK_THREAD_SENDVAL_ARGS *)((tvk_thread_args_t *)args)->args;
	const char *tls_arg1, *tls_arg2;
	tvk_socket_t sock;
	int ret = FAIL;

	set_signal_handlers(sender_signal_handler);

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
			fflush(stdout);
			_exit(FAIL);
	}

	if (SUCCEED ==
			tvk_tcp_connect(&sock, CONFIG_SOURCE_IP, sendval_args->server, sendval_args->port, 60,
					configured_tls_connect_mode, tls_arg1, tls_arg2))
	{
		if (1 == sendval_args->sync_timestamp)
		{
			tvk_timespec_t ts;

			tvk_timespec(&ts);

			tvk_json_adduint64(&sendval_args->json, "clock", (tvk_uint64_t)ts.sec);
			tvk_json_adduint64(&sendval_args->json, "ns", (tvk_uint64_t)ts.ns);
		}

		if (SUCCEED ==
						tvk_tcp_send_ext(&sock, sendval_args->json.buffer, sendval_args->json.buffer_size, 0,
								TVK_FRAME_FLAG_PROTOCOL, 0) &&
				-1 != tvk_tcp_recv_ext(&sock, 0, 0))
		{
			char info[TVK_SENDER_ANSWER_LEN];
			int info_found;

			tarvik_log(LOGLEVEL_DEBUG, "answer [%s]", sock.buffer);

			if (FAIL == (ret = sender_check_answer(sock.buffer, info, sizeof(info), &info_found)))
			{
				tarvik_log(LOGLEVEL_WARNING, "incorrect answer from \"%s:%hu\": [%s]", sendval_args->server,
						sendval_args->port, sock.buffer);
			}
			else if (0 != info_found)
			{
				printf("Response from \"%s:%hu\": \"%s\"\n", sendval_args->server, sendval_args->port, info);
				fflush(stdout);
			}
		}
		else
			tarvik_log(LOGLEVEL_DEBUG, "send value error: %s", tvk_socket_strerror());

		tvk_tcp_close(&sock);
	}
	else
		tarvik_log(LOGLEVEL_DEBUG, "send value error: %s", tvk_socket_strerror());

	fflush(stdout);
	_exit(ret);
}

// Sends the batch of element 0 to every destination at once and drops the
// destinations that failed.  FAIL when all failed; SUCCEED_WITH_ERRORS when
// some failed or reported failed values, or old_status says so already.
static int perform_data_sending(TVK_THREAD_SENDVAL_ARGS *sendval_args, int old_status)
{
	int count = destinations_count, failed = 0, partial = 0;
	tvk_thread_args_t *thread_args =
			(tvk_thread_args_t *)tvk_malloc(NULL, sizeof(tvk_thread_args_t) * (size_t)count);
	unsigned char *dest_failed = (unsigned char *)tvk_calloc(NULL, (size_t)count, 1);

	for (int i = 0; i < count; i++)
	{
		sendval_args[i].server = destinations[i].host;
		sendval_args[i].port = destinations[i].port;

		if (0 != i)
		{
			tvk_json_free(&sendval_args[i].json);
			sender_json_copy(&sendval_args[i].json, &sendval_args[0].json);
			sendval_args[i].sync_timestamp = sendval_args[0].sync_timestamp;
		}

		thread_args[i].server_num = i + 1;
		thread_args[i].process_num = i + 1;
		thread_args[i].process_type = PROCESS_TYPE_UNKNOWN;
		thread_args[i].args = &sendval_args[i];

		pid_t pid = 0;

		// a child that could not be started is a failed destination at once
		if (SUCCEED != tvk_thread_start(send_value, &thread_args[i], &pid))
			dest_failed[i] = 1;

		destinations[i].thread = pid;
	}

	// every child is reaped before any destination is dropped, so no status is lost
	for (int i = 0; i < count; i++)
	{
		if (0 == dest_failed[i])
		{
			int status = tvk_thread_wait(destinations[i].thread);

			if (SUCCEED_WITH_ERRORS == status)
				partial++;
			else if (SUCCEED != status)
				dest_failed[i] = 1;
		}

		destinations[i].thread = 0;

		if (0 != dest_failed[i])
			failed++;
	}

	// from the end, so the destination moved into a freed place was already judged
	for (int i = count - 1; 0 <= i; i--)
	{
		if (0 == dest_failed[i])
			continue;

		tvk_free(destinations[i].host);
		destinations[i] = destinations[destinations_count - 1];
		destinations_count = destinations_count - 1;
	}

	tvk_free(dest_failed);
	tvk_free(thread_args);

	if (failed == count)
		return FAIL;

	if (SUCCEED_WITH_ERRORS == old_status || 0 != partial || 0 != failed)
		return SUCCEED_WITH_ERRORS;

	return SUCCEED;
}

static void batch_start(struct tvk_json *json)
{
	tvk_json_addstring(json, "request", "sender data", TVK_JSON_TYPE_STRING);
	tvk_json_addarray(json, "data");
}

// Real-time mode: whether the batch collected so far goes out now.  Input
// already read ahead counts as waiting, like input on the descriptor.
static int real_time_send_due(const tvk_sender_reader_t *reader, double *last_send)
{
	if (0 == reader->eof && NULL == memchr(reader->buf + reader->start, '\n', reader->end - reader->start))
	{
		fd_set read_set;
		struct timeval tv;
		int rc;

		FD_ZERO(&read_set);
		FD_SET(reader->fd, &read_set);
		tv.tv_sec = 0;
		tv.tv_usec = 200000;

		if (-1 == (rc = select(reader->fd + 1, &read_set, NULL, NULL, &tv)))
		{
			tarvik_log(LOGLEVEL_WARNING, "select() failed: %s", tvk_strerror(errno));
			return 1;
		}

		// no further input within 0.2 seconds
		if (0 == rc)
			return 1;
	}

	// input is waiting: the clock starts at the first time it is
	if (0 == *last_send)
		*last_send = tvk_time();
	else if (1.0 <= tvk_time() - *last_send)
		return 1;

	return 0;
}

// Values from the input file or standard input, in batches.
static int send_input(TVK_THREAD_SENDVAL_ARGS *sendval_args, int *total_count, int *succeed_count)
{
	struct tvk_json *json = &sendval_args[0].json;
	tvk_sender_reader_t reader;
	tvk_sender_value_t value;
	int fd, ret = SUCCEED, buffer_count = 0, is_stdin = 0 == strcmp(INPUT_FILE, "-");
	double last_send = 0;
	char error[MAX_STRING_LEN];

	if (0 != is_stdin)
		fd = STDIN_FILENO;
	else if (-1 == (fd = open(INPUT_FILE, O_RDONLY | O_CLOEXEC)))
	{
		tarvik_log(LOGLEVEL_CRITICAL, "cannot open [%s]: %s", INPUT_FILE, tvk_strerror(errno));
		return FAIL;
	}

	sender_reader_init(&reader, fd);
	sender_value_init(&value);

	sendval_args[0].sync_timestamp = WITH_TIMESTAMPS;

	while (0 == sig_exiting && (SUCCEED == ret || SUCCEED_WITH_ERRORS == ret))
	{
		int rc = sender_read_line(&reader), error_level;

		if (-1 == rc)
		{
			if (EINTR == errno)
				continue;

			tarvik_log(LOGLEVEL_CRITICAL, "cannot read [%s]: %s", INPUT_FILE, tvk_strerror(errno));
			ret = FAIL;
			break;
		}

		if (0 == rc)
			break;

		(*total_count)++;

		if (SUCCEED !=
				sender_parse_line(reader.line, reader.line_alloc, *total_count, TARVIK_HOSTNAME, WITH_TIMESTAMPS,
						WITH_NS, &value, error, sizeof(error), &error_level))
		{
			tarvik_log(error_level, "%s", error);
			ret = FAIL;
			break;
		}

		sender_json_add_value(
				json, value.host, value.key, value.value, WITH_TIMESTAMPS, value.clock, WITH_NS, value.ns);

		(*succeed_count)++;
		buffer_count++;

		if (TVK_SENDER_BATCH_SIZE == buffer_count ||
				(0 != REAL_TIME && 0 != is_stdin && 0 != real_time_send_due(&reader, &last_send)))
		{
			tvk_json_close(json);
			last_send = tvk_time();
			ret = perform_data_sending(sendval_args, ret);
			tvk_json_clean(json);
			batch_start(json);
			buffer_count = 0;
		}
	}

	if (FAIL != ret && 0 != buffer_count)
	{
		tvk_json_close(json);
		ret = perform_data_sending(sendval_args, ret);
	}

	if (0 == is_stdin)
		close(fd);

	sender_value_free(&value);
	sender_reader_free(&reader);

	return ret;
}

// The single value of -k and -o.
static int send_single(TVK_THREAD_SENDVAL_ARGS *sendval_args, int *total_count, int *succeed_count)
{
	struct tvk_json *json = &sendval_args[0].json;

	sendval_args[0].sync_timestamp = 0;

	if (NULL == TARVIK_HOSTNAME)
	{
		tarvik_log(LOGLEVEL_WARNING, "'Hostname' parameter required");
		return FAIL;
	}

	if (NULL == TARVIK_KEY)
	{
		tarvik_log(LOGLEVEL_WARNING, "Key required");
		return FAIL;
	}

	if (NULL == TARVIK_KEY_VALUE)
	{
		tarvik_log(LOGLEVEL_WARNING, "Key value required");
		return FAIL;
	}

	sender_json_add_value(json, TARVIK_HOSTNAME, TARVIK_KEY, TARVIK_KEY_VALUE, 0, 0, 0, 0);
	tvk_json_close(json);

	*total_count = 1;
	*succeed_count = 1;

	return perform_data_sending(sendval_args, SUCCEED);
}

static int tls_configured(void)
{
	return NULL != CONFIG_TLS_CONNECT || NULL != CONFIG_TLS_CA_FILE || NULL != CONFIG_TLS_CRL_FILE ||
			NULL != CONFIG_TLS_SERVER_CERT_ISSUER || NULL != CONFIG_TLS_SERVER_CERT_SUBJECT ||
			NULL != CONFIG_TLS_CERT_FILE || NULL != CONFIG_TLS_KEY_FILE || NULL != CONFIG_TLS_PSK_IDENTITY ||
			NULL != CONFIG_TLS_PSK_FILE || NULL != CONFIG_TLS_CIPHER_CERT13 || NULL != CONFIG_TLS_CIPHER_CERT ||
			NULL != CONFIG_TLS_CIPHER_PSK13 || NULL != CONFIG_TLS_CIPHER_PSK || NULL != CONFIG_TLS_CIPHER_CMD13 ||
			NULL != CONFIG_TLS_CIPHER_CMD;
}

int main(int argc, char **argv)
{
	TVK_THREAD_SENDVAL_ARGS *sendval_args = NULL;
	int total_count = 0, succeed_count = 0, ret = FAIL, tls_started = 0, sendval_count = 0;
	char *error = NULL;

	progname = get_program_name(argv[0]);

	parse_commandline(argc, argv);

	if (NULL != CONFIG_FILE)
		tvk_load_config(CONFIG_FILE);

	if (SUCCEED != tvk_locks_create(&error))
	{
		tvk_error("cannot create locks: %s", error);
		tvk_free(error);
		free_settings();
		exit(EXIT_FAILURE);
	}

	if (SUCCEED != tarvik_open_log(LOGTYPE_UNDEFINED, CONFIG_LOG_LEVEL, NULL, &error))
	{
		tvk_error("cannot open log: %s", error);
		tvk_free(error);
		free_settings();
		exit(EXIT_FAILURE);
	}

	if (SUCCEED != tvk_coredump_disable())
	{
		tarvik_log(LOGLEVEL_CRITICAL, "cannot disable core dump, exiting...");
		goto exit;
	}

	if (0 == destinations_count)
	{
		tarvik_log(LOGLEVEL_CRITICAL, "'ServerActive' parameter required");
		goto exit;
	}

	parent_pid_sender = getpid();
	set_signal_handlers(main_signal_handler);

	if (0 != tls_configured())
	{
		tvk_tls_validate_config();

		if (TVK_CONN_UNENCRYPTED != configured_tls_connect_mode)
		{
			tvk_tls_init_child();
			tls_started = 1;
		}
	}

	// the list only shrinks from here on
	sendval_count = destinations_count;
	sendval_args =
			(TVK_THREAD_SENDVAL_ARGS *)tvk_calloc(NULL, (size_t)sendval_count, sizeof(TVK_THREAD_SENDVAL_ARGS));

	// only element 0 is built in; the others receive copies of it
	for (int i = 1; i < sendval_count; i++)
		tvk_json_init(&sendval_args[i].json, 0);

	tvk_json_init(&sendval_args[0].json, TVK_JSON_STAT_BUF_LEN);
	batch_start(&sendval_args[0].json);

	if (NULL != INPUT_FILE)
		ret = send_input(sendval_args, &total_count, &succeed_count);
	else
		ret = send_single(sendval_args, &total_count, &succeed_count);
exit:
	if (NULL != sendval_args)
	{
		for (int i = 0; i < sendval_count; i++)
			tvk_json_free(&sendval_args[i].json);

		tvk_free(sendval_args);
	}

	if (FAIL != ret)
	{
		printf("sent: %d; skipped: %d; total: %d\n", succeed_count, total_count - succeed_count, total_count);
	}
	else
	{
		printf("Sending failed.%s\n",
				LOGLEVEL_DEBUG != CONFIG_LOG_LEVEL ? " Use option -vv for more detailed output." : "");
	}

	if (0 != tls_started)
		tvk_tls_free();

	tarvik_close_log();
	free_settings();

	return FAIL == ret ? EXIT_FAILURE : ret;
}
