// The sender's command line: the usage and help texts, the option table and
// the settings it fills, checked for repeated and conflicting options.

#include "tarvik_sender.h"

#include "cfg.h"
#include "log.h"
#include "tls.h"
#include "tvkgetopt.h"

// Turns the command line into global settings and holds the texts that describe it. The parser
// makes one pass over the options, storing values and counting each option character, and judges
// repeats, combinations and stray arguments only after that pass. A server given with -z becomes
// the first entry of the destination list before the caller loads any configuration file. The
// settings are heap copies owned by the globals, and each exit taken during parsing releases them
// first. This number is the port used when -z comes without -p.
#define TVK_DEFAULT_SERVER_PORT 10051

// A NULL closes one form of the command, and a second NULL directly after it closes the table. A
// new form therefore needs at least one string before its own NULL, or the table would appear to
// end there.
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

// One string per line of output, with an empty string for a blank line and a single NULL at the
// end. The default port is written out in the text, so a change of TVK_DEFAULT_SERVER_PORT has to
// be made here as well.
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

// The second field is 1 when the option takes a value, and the last is the character handed back
// to the parser. Long and short spellings share that character, so "-p 1 --port 2" is counted as
// two uses of 'p'. The entry with the NULL name must stay last, because the check for repeats
// stops there.
static const struct tvk_option longopts[] = {{"config", 1, NULL, 'c'}, {"tarvik-server", 1, NULL, 'z'},
		{"port", 1, NULL, 'p'}, {"host", 1, NULL, 's'}, {"source-address", 1, NULL, 'I'}, {"key", 1, NULL, 'k'},
		{"value", 1, NULL, 'o'}, {"input-file", 1, NULL, 'i'}, {"with-timestamps", 0, NULL, 'T'},
		{"with-ns", 0, NULL, 'N'}, {"real-time", 0, NULL, 'r'}, {"verbose", 0, NULL, 'v'}, {"help", 0, NULL, 'h'},
		{"version", 0, NULL, 'V'}, TVK_TLS_OPTIONS("server"), {NULL, 0, NULL, 0}};

// A colon marks an option that takes a value and must agree with the second field in longopts. The
// string also serves as the list of options that have a short form when a repeated option is
// reported.
static const char shortopts[] = "c:I:z:p:s:k:o:TNi:rvhV";

// NULL means that the option was not given. A value is a heap copy made by set_first and belongs
// to the variable until free_settings.
char *TARVIK_SERVER = NULL;
char *TARVIK_SERVER_PORT = NULL;
char *TARVIK_HOSTNAME = NULL;
char *TARVIK_KEY = NULL;
char *TARVIK_KEY_VALUE = NULL;
char *INPUT_FILE = NULL;
// These describe the input read by send_input. WITH_TIMESTAMPS also makes each sending child add
// its own "clock" and "ns" to the request, and REAL_TIME has an effect only when the input is
// standard input.
int WITH_TIMESTAMPS = 0;
int WITH_NS = 0;
int REAL_TIME = 0;

char *CONFIG_SOURCE_IP = NULL;
// Starts at the quietest level used here; one -v raises it to warnings and a second to debug
// output.
int CONFIG_LOG_LEVEL = LOGLEVEL_CRITICAL;

// the first value of an option is kept
static void set_first(char **dst, const char *value)
{
	// Copying over an existing value would lose the pointer to the first copy. A repeat is not
	// refused here: "-p 1 -p 2" keeps "1", and the count of 2 ends the program after the loop.
	if (NULL == *dst)
		*dst = tvk_strdup(*dst, value);
}

// Releases what the options and the destination list hold. It runs on early exits too, when some
// of the settings have not been filled yet, and nothing may use a setting or a destination
// afterwards.
void free_settings(void)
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

	// Each host is a separate copy made when the destination was added, so it has to go before the
	// array that points to it.
	for (int i = 0; i < destinations_count; i++)
		tvk_free(destinations[i].host);

	// main_signal_handler loops up to this count. Clearing it before the array is released means
	// that a signal arriving in between finds no entries instead of reading freed memory.
	destinations_count = 0;
	tvk_free(destinations);
}

// Parses the command line; every error ends the program with status 1.
void parse_commandline(int argc, char **argv)
{
	// opt_count has one slot for each value of an unsigned char. fatal delays the exit so that
	// every repeated option is reported in one run.
	int opt_count[256] = {0}, ch, fatal = 0;
	unsigned short port;

	while (-1 != (ch = tvk_getopt_long(argc, argv, shortopts, longopts, NULL)))
	{
		// The table walk further down uses the same cast, so both reach the same slot for an
		// option.
		opt_count[(unsigned char)ch]++;

		switch (ch)
		{
			// Only the name is kept here. The file is loaded after parsing, when the values from
			// the command line are already in place.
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
				// The lower step is tested first, so each -v moves up one level: critical to
				// warning, then warning to debug. A third changes nothing here and is refused by
				// the count later.
				if (LOGLEVEL_WARNING > CONFIG_LOG_LEVEL)
					CONFIG_LOG_LEVEL = LOGLEVEL_WARNING;
				else if (LOGLEVEL_DEBUG > CONFIG_LOG_LEVEL)
					CONFIG_LOG_LEVEL = LOGLEVEL_DEBUG;
				break;
			// Help and version end the program inside the loop with status 0, so the later checks
			// are never reached: "-h" alone succeeds although neither -c nor -z is present.
			case 'h':
				help();
				free_settings();
				exit(EXIT_SUCCESS);
			case 'V':
				version();
				free_settings();
				exit(EXIT_SUCCESS);
			// TLS options have no case of their own, so they arrive here together with options the
			// parser does not know. The result of tvk_tls_set_option tells them apart.
			default:
				// the last value of a TLS option is kept
				if (SUCCEED == tvk_tls_set_option(ch, tvk_optarg))
					break;

				usage();
				free_settings();
				exit(EXIT_FAILURE);
		}
	}

	// The port is examined only together with -z, since it belongs to that server.
	if (NULL != TARVIK_SERVER)
	{
		// Without -p the port is 10051. Zero fits an unsigned short, so "-p 0" passes the
		// conversion and needs its own test, which comes second because port is set only when the
		// conversion succeeded.
		if (NULL == TARVIK_SERVER_PORT)
			port = TVK_DEFAULT_SERVER_PORT;
		else if (FAIL == is_ushort(TARVIK_SERVER_PORT, &port) || 0 == port)
		{
			tvk_error("option \"-p\" used with invalid port number \"%s\", valid port numbers are %d-%d",
					TARVIK_SERVER_PORT, 1, 65535);
			// The message above prints TARVIK_SERVER_PORT, so the settings can be released only
			// after it.
			free_settings();
			exit(EXIT_FAILURE);
		}

		// The list is still empty at this point, so the duplicate check cannot refuse the entry
		// and the result needs no test. The host is copied, which lets TARVIK_SERVER and the list
		// be freed independently.
		sender_add_serveractive_host_cb(TARVIK_SERVER, port);
	}

	// Walking the table covers the TLS options as well, without naming them here.
	for (const struct tvk_option *opt = longopts; NULL != opt->name; opt++)
	{
		int count = opt_count[(unsigned char)opt->val];

		if ('v' == opt->val)
		{
			// Two uses are allowed because there are two levels to climb.
			if (2 < count)
			{
				tvk_error("option \"-v\" or \"--verbose\" specified more than 2 times");
				fatal = 1;
			}
		}
		else if (1 < count)
		{
			// An option without a short form is not in shortopts and is reported by its long name
			// alone. For "-k a --key b" the count is 2 and the message names both "-k" and
			// "--key".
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
	// Repeats have already ended the program, so each of these is 0 or 1 and reads as "was given".
	// The macro is undefined right after, as nothing else needs it.
	int c = GIVEN('c'), z = GIVEN('z'), i = GIVEN('i'), s = GIVEN('s'), k = GIVEN('k'), o = GIVEN('o'),
		T = GIVEN('T'), N = GIVEN('N'), r = GIVEN('r');
#undef GIVEN

	// One of the two must name a destination: -z directly, or -c through the configuration file.
	// Giving both is allowed.
	if (0 == c && 0 == z)
	{
		tvk_error("either '-c' or '-z' option must be specified");
		usage();
		// progname must be set before parsing starts, which main does.
		printf("Try '%s --help' for more information.\n", progname);
		free_settings();
		exit(EXIT_FAILURE);
	}

	// A single value needs -k and -o and refuses -T, -N and -r, which concern input lines. Without
	// a configuration file -s is required too: "-z h -k a -o 1" is refused, while adding "-c f"
	// makes it valid, since the host name may then come from the file. send_single still checks
	// that a name was found.
	int valid;

	// With an input file the keys and values come from its lines, so -k and -o are refused and -s
	// is optional. -N needs -T: "-z h -i f -N" gives 0 for T and is refused, and adding -T makes
	// it valid.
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

	// tvk_optind is the index of the first argument left over after the options. An unquoted value
	// causes this easily: "-z h -s a -k b -o 4 3" has argc 10 and index 9, so "3" is reported. All
	// leftovers are listed before the exit.
	if (argc > tvk_optind)
	{
		for (int n = tvk_optind; n < argc; n++)
			tvk_error("invalid parameter \"%s\"", argv[n]);

		free_settings();
		exit(EXIT_FAILURE);
	}
}
