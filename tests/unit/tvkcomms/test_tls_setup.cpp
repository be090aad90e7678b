// The per-process TLS contexts, built from real certificate, key, CA,
// revocation list and pre-shared key files, and tried against openssl's own
// s_server and s_client.
#include "tvktest.h"

#include "log.h"
#include "tls_child.h"

#include <gmock/gmock.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <openssl/err.h>

#include <fstream>
#include <functional>
#include <memory>
#include <vector>

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;

namespace
{
// Stays empty until TlsFixtures::SetUp has run, so path() gives usable names only inside a running
// test. Constants built at namespace scope therefore write "@name" and leave the lookup to
// apply().
std::string fixtures; // the directory of the generated files

// Runs the generator script once for the whole test program, so the tests share one directory. A
// test that needs a file of its own adds it there with write_file().
class TlsFixtures : public ::testing::Environment
{
	// Held by pointer because the environment object itself is created during static
	// initialisation, while the directory should only appear when SetUp runs and go again in
	// TearDown.
	std::unique_ptr<TempDir> dir;

  public:
	void SetUp() override
	{
		dir.reset(new TempDir);
		fixtures = dir->path;

		std::string cmd = "sh " TVK_TEST_SRCDIR "/tests/unit/tvkcomms/make_tls_fixtures.sh " + fixtures;

		// system() gives 0 only when the shell ran and the script ended with status 0. A fatal
		// failure in a global environment's SetUp makes googletest skip the tests, so none of them
		// runs against a half-made set of files.
		ASSERT_EQ(0, system(cmd.c_str()));
	}

	void TearDown() override
	{
		dir.reset();
	}
};

::testing::Environment *const env = ::testing::AddGlobalTestEnvironment(new TlsFixtures);

// 64 hex digits, thus a key of 32 bytes. It has to equal the content of good.psk: the first test
// compares the loaded key with it, and the openssl peers get it as their own key.
const char *const PSK_HEX = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
const char *const PSK_IDENTITY = "tarvik";

std::string path(const std::string &name)
{
	return fixtures + "/" + name;
}

// Binary mode and a std::string keep "\r\n" and NUL bytes exactly as given, which the key file
// tests depend on. An existing file is replaced, and the temporary stream is closed at the end of
// the statement, so the file is complete before a child reads it.
void write_file(const std::string &name, const std::string &content)
{
	std::ofstream(path(name), std::ios::binary) << content;
}

// Settings as (variable, value) pairs; values that name fixture files are
// written "@name".
typedef std::vector<std::pair<char **, std::string>> settings_t;

// The pairs hold the addresses of the configuration variables, so building such a list changes no
// setting. Only apply() writes through them.
const settings_t CERT = {{&CONFIG_TLS_CERT_FILE, "@agent.crt"}, {&CONFIG_TLS_KEY_FILE, "@agent.key"},
		{&CONFIG_TLS_CA_FILE, "@ca.crt"}, {&CONFIG_TLS_CRL_FILE, "@ca.crl"}};
const settings_t PSK = {{&CONFIG_TLS_PSK_FILE, "@good.psk"}, {&CONFIG_TLS_PSK_IDENTITY, PSK_IDENTITY}};

// The left side is taken by value, so CERT and PSK stay unchanged. The right side goes to the end
// and apply() works from front to back, so for a variable named twice the later value wins: CERT
// plus a CRL file of "@nope.crl" ends up with nope.crl instead of ca.crl.
settings_t operator+(settings_t a, const settings_t &b)
{
	a.insert(a.end(), b.begin(), b.end());
	return a;
}

// In the child: apply the settings (the strings live as long as the child).
void apply(const settings_t &settings)
{
	// Has to come before the loop, so that the given pairs are set on top of the reset state and
	// are not lost to it.
	tls_reset_settings();

	for (const auto &s : settings)
	{
		// With the fixtures in /tmp/x, "@ca.crt" becomes "/tmp/x/ca.crt", while "tarvik" is taken
		// as it stands. A literal value therefore cannot begin with "@". Index 0 is valid even for
		// an empty string, where it yields the terminating NUL.
		std::string value = '@' == s.second[0] ? path(s.second.substr(1)) : s.second;

		*s.first = strdup(value.c_str());
	}

	// as validation would derive it
	if (NULL != CONFIG_TLS_CONNECT)
		configured_tls_connect_mode = 0 == strcmp(CONFIG_TLS_CONNECT, "psk") ? TVK_CONN_PSK : TVK_CONN_CERT;
}

// Two lower-case digits per byte, the high half first: 0xa3 gives 10 and 3, thus "a3". A length of
// 0 gives an empty string without touching the pointer.
std::string hex(const unsigned char *p, size_t len)
{
	static const char digits[] = "0123456789abcdef";
	std::string out;

	for (size_t i = 0; i < len; i++)
	{
		out += digits[p[i] >> 4];
		out += digits[p[i] & 15];
	}

	return out;
}

// With TVK_TEST_TLS_PEER set in the environment, the handshakes below also
// print the library's errors and the peer's output, to see why one failed.
bool show_peer(void)
{
	// Only the presence of the variable counts, so an empty value switches the output on as well.
	return NULL != getenv("TVK_TEST_TLS_PEER");
}

// Reads the output of an openssl peer to its end.
std::string drain(FILE *f)
{
	std::string out;
	char buf[1024];
	size_t n;

	while (0 < (n = fread(buf, 1, sizeof(buf), f)))
		out.append(buf, n);

	// pclose() waits for the peer to exit. A caller with an open connection must close it before
	// draining, or both sides may wait for each other until the peer's timeout ends it. The exit
	// status is dropped, as the handshake is judged from our own side.
	pclose(f);

	return out;
}

// One client handshake from ctx against "openssl s_server <args>", which
// answers in its reversing mode so that it never waits for its input.
std::string handshake_to_s_server(SSL_CTX *ctx, const std::string &args)
{
	// Port 0 lets the kernel pick a free port, so parallel runs do not collide. "-naccept 1" makes
	// the server exit after one connection and "timeout 30" ends it if nothing ever connects;
	// drain() relies on that end. stderr is merged in to have the peer's errors in the same
	// output.
	std::string cmd =
			"exec timeout 30 openssl s_server -accept 127.0.0.1:0 -naccept 1 -rev " + args + " </dev/null 2>&1";
	// The "e" in the mode sets close-on-exec on our end of the pipe, so that programs started
	// later do not inherit it.
	FILE *srv = popen(cmd.c_str(), "re");
	char line[1024];
	int port = 0;

	// The server prints its ACCEPT line once it is listening, so waiting for it both yields the
	// port and keeps connect() from coming too early.
	while (NULL != fgets(line, sizeof(line), srv))
	{
		if (0 == strncmp(line, "ACCEPT ", 7))
		{
			port = atoi(strrchr(line, ':') + 1);
			break;
		}
	}

	if (0 == port)
		return "no server: " + drain(srv);

	int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	struct sockaddr_in addr = {};

	addr.sin_family = AF_INET;
	addr.sin_port = htons((unsigned short)port);
	addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

	if (0 != connect(fd, (struct sockaddr *)&addr, sizeof(addr)))
		return "cannot connect";

	SSL *ssl = SSL_new(ctx);
	std::string result;

	SSL_set_fd(ssl, fd);

	if (1 == SSL_connect(ssl))
	{
		// SSL_get_version() returns names such as "TLSv1.3", so the result reads "connected
		// TLSv1.3", the form used in the table of HandshakesWithOpenssl.
		result = std::string("connected ") + SSL_get_version(ssl);
		SSL_shutdown(ssl);
	}
	else
	{
		// The result carries no reason, so that the table can compare it as a fixed text. The
		// reason goes to stderr, and only on request.
		result = "failed";

		if (show_peer())
			ERR_print_errors_fp(stderr);
	}

	SSL_free(ssl);
	// SSL_set_fd() leaves the descriptor with the caller, so SSL_free() does not close it. The
	// close has to precede drain(), since it tells the peer that the connection is over.
	close(fd);

	std::string peer = drain(srv);

	if (show_peer())
		fprintf(stderr, "peer: %s\n", peer.c_str());

	return result;
}

// One server handshake on ctx for "openssl s_client <args>".
std::string handshake_from_s_client(SSL_CTX *ctx, const std::string &args)
{
	int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	struct sockaddr_in addr = {};
	socklen_t len = sizeof(addr);

	addr.sin_family = AF_INET;
	addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

	// The port in the zeroed address is 0, so bind() picks a free one and getsockname() writes it
	// back into addr for the command below. Listening before the client is started means its
	// connection cannot be refused.
	if (0 != bind(lfd, (struct sockaddr *)&addr, sizeof(addr)) || 0 != listen(lfd, 1) ||
			0 != getsockname(lfd, (struct sockaddr *)&addr, &len))
	{
		return "cannot listen";
	}

	// The empty input from /dev/null makes s_client finish by itself after the handshake, and the
	// timeout covers the case in which it does not.
	std::string cmd =
			"exec timeout 30 openssl s_client -connect 127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + " " +
			args + " </dev/null 2>&1";
	FILE *cli = popen(cmd.c_str(), "re");
	int fd = accept4(lfd, NULL, NULL, SOCK_CLOEXEC);

	// One connection is all this needs. The accepted socket is independent of the listening one,
	// which can go at once.
	close(lfd);

	if (-1 == fd)
		return "cannot accept: " + drain(cli);

	SSL *ssl = SSL_new(ctx);
	std::string result;

	// as the listener does before every accept
	SSL_set_session_id_context(ssl, (const unsigned char *)"Tvk", 3);
	SSL_set_fd(ssl, fd);

	if (1 == SSL_accept(ssl))
	{
		// This call adds a reference, hence the X509_free() below, which accepts NULL. A client
		// that used a pre-shared key has no certificate, so its result is just "accepted TLSv1.3",
		// and the suffix shows which way the client was authenticated.
		X509 *peer = SSL_get1_peer_certificate(ssl);

		result = std::string("accepted ") + SSL_get_version(ssl) + (NULL != peer ? " with certificate" : "");
		X509_free(peer);
		SSL_shutdown(ssl);
	}
	else
	{
		result = "failed";

		if (show_peer())
			ERR_print_errors_fp(stderr);
	}

	SSL_free(ssl);
	// As in handshake_to_s_server(), closed before drain() waits for the client to end.
	close(fd);

	std::string peer = drain(cli);

	if (show_peer())
		fprintf(stderr, "peer: %s\n", peer.c_str());

	return result;
}
} // namespace

// The agent gets both kinds of settings, so all three contexts must exist. The set-up works on
// globals of the process, so it runs in a child and the test sees only the printed text and the
// exit status.
TEST(TlsSetup, AgentWithCertificateAndPsk)
{
	tls_child_result r = tls_run_in_child([]() {
		apply(CERT + PSK);
		program_type = PROGRAM_BIT_AGENTD;
		// The loaded files and the cipher lists are logged at debug level only, so without this
		// the checks below would find nothing.
		tvk_log_level = LOGLEVEL_DEBUG;

		tvk_tls_init_child();
		// Prints the key on purpose, to compare it with the file. The search for a leaked key
		// further down therefore covers only the output before "contexts:".
		printf("contexts:%d%d%d key:%s\n", NULL != ctx_cert, NULL != ctx_psk, NULL != ctx_all,
				hex(my_psk, my_psk_len).c_str());
		// Back to warnings before the free, so that the debug output examined below comes from the
		// set-up.
		tvk_log_level = LOGLEVEL_WARNING;
		tvk_tls_free();
		printf("after free:%d%d%d %d %zu\n", NULL != ctx_cert, NULL != ctx_psk, NULL != ctx_all, NULL != my_psk,
				my_psk_len);
	});

	const std::string &out = r.output;

	ASSERT_EQ(0, r.status) << out;
	EXPECT_THAT(out, HasSubstr(std::string("contexts:111 key:") + PSK_HEX + "\n"));
	EXPECT_THAT(out, HasSubstr("after free:000 0 0\n"));
	EXPECT_THAT(out, HasSubstr("DEBUG: In tvk_tls_init_child()\n"));
	EXPECT_THAT(out, HasSubstr("DEBUG: OpenSSL library (version OpenSSL 3."));
	EXPECT_THAT(out,
			HasSubstr("DEBUG: tvk_tls_init_child() loaded CA certificate(s) from file \"" + path("ca.crt") +
					"\"\n"));
	EXPECT_THAT(
			out, HasSubstr("DEBUG: tvk_tls_init_child() loaded 1 CRL(s) from file \"" + path("ca.crl") + "\"\n"));
	EXPECT_THAT(out,
			HasSubstr("DEBUG: tvk_tls_init_child() loaded certificate(s) from file \"" + path("agent.crt") +
					"\"\n"));
	EXPECT_THAT(out,
			HasSubstr("DEBUG: tvk_tls_init_child() loaded private key from file \"" + path("agent.key") + "\"\n"));
	EXPECT_THAT(out, HasSubstr("DEBUG: tvk_tls_init_child() loaded PSK identity \"tarvik\"\n"));
	EXPECT_THAT(out, HasSubstr("DEBUG: tvk_tls_init_child() loaded PSK from file \"" + path("good.psk") + "\"\n"));
	EXPECT_THAT(out, HasSubstr("DEBUG: End of tvk_tls_init_child()\n"));

	// TLS 1.3 suites: the library's for certificates, SHA-256 ones for
	// anything a pre-shared key may use; then the TLS 1.2 defaults with ECDHE
	EXPECT_THAT(out,
			HasSubstr("tvk_tls_init_child() certificate ciphersuites: TLS_AES_256_GCM_SHA384"
					  " TLS_CHACHA20_POLY1305_SHA256 TLS_AES_128_GCM_SHA256 ECDHE-RSA-AES128-"));
	EXPECT_THAT(out,
			HasSubstr("tvk_tls_init_child() PSK ciphersuites: TLS_CHACHA20_POLY1305_SHA256"
					  " TLS_AES_128_GCM_SHA256 ECDHE-PSK-AES128-"));
	EXPECT_THAT(out,
			HasSubstr("tvk_tls_init_child() certificate and PSK ciphersuites: TLS_CHACHA20_POLY1305_SHA256"
					  " TLS_AES_128_GCM_SHA256 TLS_AES_256_GCM_SHA384 ECDHE-RSA-AES128-"));

	// the key never reaches the log, not even at debug level
	std::string log = out.substr(0, out.find("contexts:"));

	// The first 20 digits of the key are enough to look for, so a key logged only in part, from
	// its start, is found as well.
	EXPECT_THAT(log, Not(HasSubstr("00112233445566778899")));
	EXPECT_THAT(log, Not(HasSubstr("ERROR")));
}

// With both kinds of settings loaded but certificates chosen for connecting, the command line
// lists must reach the certificate context and leave the PSK context alone.
TEST(TlsSetup, CommandLineCiphersApplyToTheConnectMode)
{
	tls_child_result r = tls_run_in_child([]() {
		apply(CERT + PSK +
				settings_t{{&CONFIG_TLS_CIPHER_CMD13, "TLS_AES_128_GCM_SHA256"},
						{&CONFIG_TLS_CIPHER_CMD, "ECDHE-RSA-AES256-GCM-SHA384"}});
		program_type = PROGRAM_BIT_SENDER;
		// Set by hand because apply() derives the mode only from CONFIG_TLS_CONNECT, which these
		// settings do not include. It must come after apply() and before the set-up reads it.
		configured_tls_connect_mode = TVK_CONN_CERT;
		tvk_log_level = LOGLEVEL_DEBUG;
		tvk_tls_init_child();
		tvk_tls_free();
	});

	ASSERT_EQ(0, r.status) << r.output;
	// The newline at the end makes this the complete list: one TLS 1.3 suite and one TLS 1.2
	// suite, with no defaults added.
	EXPECT_THAT(
			r.output, HasSubstr("certificate ciphersuites: TLS_AES_128_GCM_SHA256 ECDHE-RSA-AES256-GCM-SHA384\n"));
	// not for this context, and not replaced by its defaults either
	EXPECT_THAT(r.output,
			HasSubstr("PSK ciphersuites: TLS_AES_256_GCM_SHA384 TLS_CHACHA20_POLY1305_SHA256"
					  " TLS_AES_128_GCM_SHA256 "));
	EXPECT_THAT(r.output,
			Not(HasSubstr("PSK ciphersuites: TLS_AES_256_GCM_SHA384 TLS_CHACHA20_POLY1305_SHA256"
						  " TLS_AES_128_GCM_SHA256 ECDHE-PSK-AES128-CBC-SHA256 PSK-AES128")));
}

// Upper-case digits, a CRLF ending, a missing line end and further lines after the key are all
// accepted. The last case is the longest key allowed, 512 digits or 256 bytes.
TEST(TlsSetup, PskFilesThatAreAccepted)
{
	struct
	{
		const char *content;
		// What hex() prints for the loaded key, thus lower case even where the file has upper
		// case.
		std::string key;
	} cases[] = {
			{"00112233445566778899AABBCCDDEEFF\r\n", "00112233445566778899aabbccddeeff"},
			{"00112233445566778899aabbccddeeff", "00112233445566778899aabbccddeeff"},
			{"00112233445566778899aabbccddeeff\nnot read\n", "00112233445566778899aabbccddeeff"},
			{NULL, std::string(512, 'f')},
	};

	for (const auto &c : cases)
	{
		SCOPED_TRACE(c.key);
		// A NULL content stands for the longest key, which is built here instead of being written
		// out in the table. The file is written before the child starts and replaces that of the
		// previous case.
		write_file("accepted.psk", NULL != c.content ? std::string(c.content) : std::string(512, 'F') + "\n");

		tls_child_result r = tls_run_in_child([]() {
			apply({{&CONFIG_TLS_PSK_FILE, "@accepted.psk"}, {&CONFIG_TLS_PSK_IDENTITY, "id"}});
			tvk_tls_init_child();
			printf("key:%s\n", hex(my_psk, my_psk_len).c_str());
			tvk_tls_free();
		});

		EXPECT_EQ(0, r.status) << r.output;
		// Comparing the whole output also requires that the set-up logged nothing for an accepted
		// file.
		EXPECT_EQ("key:" + c.key + "\n", r.output);
	}
}

// Each case is one faulty configuration. The set-up must log its message and end the process with
// status 1 instead of returning, which is why every case needs a child of its own.
TEST(TlsSetup, FailuresEndTheProcess)
{
	struct failure_case
	{
		const char *name;
		unsigned char program;
		settings_t settings;
		// Called by the loop just before the child starts, to put the case's key file in place.
		std::function<void()> prepare;
		std::string message;
		bool library_errors; // the library's texts follow the message
		// Cases may leave it out, and then no particular library text is asked for.
		const char *library_text = ""; // one of them
	};

	// Returns a function that writes the file later. All these cases share bad.psk, so writing
	// while the table is built would leave only the last content. The text is captured by value
	// because the argument is gone by the time the function runs.
	auto psk_file = [](const std::string &content) { return [content]() { write_file("bad.psk", content); }; };
	const settings_t bad_psk = {{&CONFIG_TLS_PSK_FILE, "@bad.psk"}, {&CONFIG_TLS_PSK_IDENTITY, "id"}};
	const unsigned char A = PROGRAM_BIT_AGENTD;
	auto none = []() {};

	// The key lengths sit on the limits: 31 and 513 digits are just outside the range of 32 to
	// 512, while 33 is inside it but odd, so the last byte would lack a digit. The "not hex" key
	// has the valid length of 32 and fails only for its final "g". The "bogus" cases each name the
	// parameter of the list they break, and the last four give a list for a context that these
	// settings do not create.
	const failure_case cases[] = {
			{"key of another certificate", A,
					settings_t{{&CONFIG_TLS_CERT_FILE, "@agent.crt"}, {&CONFIG_TLS_KEY_FILE, "@other.key"},
							{&CONFIG_TLS_CA_FILE, "@ca.crt"}},
					none, "cannot load private key from file \"" + path("other.key") + "\":", true,
					"key values mismatch"},
			{"missing CA file", A,
					settings_t{{&CONFIG_TLS_CERT_FILE, "@agent.crt"}, {&CONFIG_TLS_KEY_FILE, "@agent.key"},
							{&CONFIG_TLS_CA_FILE, "@nope.crt"}},
					none, "cannot load CA certificate(s) from file \"" + path("nope.crt") + "\":", true},
			{"CA file without certificates", A,
					settings_t{{&CONFIG_TLS_CERT_FILE, "@agent.crt"}, {&CONFIG_TLS_KEY_FILE, "@agent.key"},
							{&CONFIG_TLS_CA_FILE, "@good.psk"}},
					none, "cannot load CA certificate(s) from file \"" + path("good.psk") + "\":", true},
			{"missing certificate file", A,
					settings_t{{&CONFIG_TLS_CERT_FILE, "@nope.crt"}, {&CONFIG_TLS_KEY_FILE, "@agent.key"},
							{&CONFIG_TLS_CA_FILE, "@ca.crt"}},
					none, "cannot load certificate(s) from file \"" + path("nope.crt") + "\":", true},
			{"missing key file", A,
					settings_t{{&CONFIG_TLS_CERT_FILE, "@agent.crt"}, {&CONFIG_TLS_KEY_FILE, "@nope.key"},
							{&CONFIG_TLS_CA_FILE, "@ca.crt"}},
					none, "cannot load private key from file \"" + path("nope.key") + "\":", true},
			{"missing CRL file", A, CERT + settings_t{{&CONFIG_TLS_CRL_FILE, "@nope.crl"}}, none,
					"cannot load CRL(s) from file \"" + path("nope.crl") + "\":", true},
			{"CRL file without CRLs", A, CERT + settings_t{{&CONFIG_TLS_CRL_FILE, "@ca.crt"}}, none,
					"cannot load CRL(s) from file \"" + path("ca.crt") + "\":", true},
			{"missing PSK file", A, {{&CONFIG_TLS_PSK_FILE, "@nope.psk"}, {&CONFIG_TLS_PSK_IDENTITY, "id"}}, none,
					"cannot open file \"" + path("nope.psk") + "\": [2] No such file or directory", false},
			{"empty PSK file", A, bad_psk, psk_file(""),
					"cannot read from file \"" + path("bad.psk") + "\" or file empty", false},
			{"empty first line", A, bad_psk, psk_file("\n00112233445566778899aabbccddeeff\n"),
					"file \"" + path("bad.psk") + "\" is empty", false},
			{"31 hex digits", A, bad_psk, psk_file(std::string(31, 'a') + "\n"),
					"PSK in file \"" + path("bad.psk") + "\" is too short. Minimum is 32 hex-digits", false},
			{"513 hex digits", A, bad_psk, psk_file(std::string(513, 'a') + "\n"),
					"PSK in file \"" + path("bad.psk") + "\" is too long. Maximum is 512 hex-digits", false},
			{"a line longer than the buffer", A, bad_psk, psk_file(std::string(2000, 'a')),
					"PSK in file \"" + path("bad.psk") + "\" is too long. Maximum is 512 hex-digits", false},
			{"33 hex digits", A, bad_psk, psk_file(std::string(33, 'a') + "\n"),
					"invalid PSK in file \"" + path("bad.psk") + "\"", false},
			{"not hex", A, bad_psk, psk_file("0011223344556677889900aabbccddeg\n"),
					"invalid PSK in file \"" + path("bad.psk") + "\"", false},
			{"blank inside the key", A, bad_psk, psk_file("00112233445566778899 aabbccddeeff00\n"),
					"invalid PSK in file \"" + path("bad.psk") + "\"", false},
			{"identity of 513 bytes", A,
					{{&CONFIG_TLS_PSK_FILE, "@good.psk"}, {&CONFIG_TLS_PSK_IDENTITY, std::string(513, 'i')}}, none,
					"PSK identity length 513 exceeds the maximum length of 512 bytes.", false},
			{"certificate TLS 1.3 suites", A, CERT + settings_t{{&CONFIG_TLS_CIPHER_CERT13, "bogus"}}, none,
					"cannot set list of TLS 1.3 certificate ciphersuites from \"TLSCipherCert13\" or \"--tls-cipher13\""
					" parameter:",
					true},
			{"certificate TLS 1.2 list", A, CERT + settings_t{{&CONFIG_TLS_CIPHER_CERT, "bogus"}}, none,
					"cannot set list of TLS 1.2 certificate ciphersuites from \"TLSCipherCert\" or \"--tls-cipher\""
					" parameter:",
					true},
			{"PSK TLS 1.3 suites", A, PSK + settings_t{{&CONFIG_TLS_CIPHER_PSK13, "bogus"}}, none,
					"cannot set list of TLS 1.3 PSK ciphersuites from \"TLSCipherPSK13\" or \"--tls-cipher13\""
					" parameter:",
					true},
			{"PSK TLS 1.3 suites from the command line", PROGRAM_BIT_GET,
					PSK + settings_t{{&CONFIG_TLS_CONNECT, "psk"}, {&CONFIG_TLS_CIPHER_CMD13, "bogus"}}, none,
					"cannot set list of TLS 1.3 PSK ciphersuites from \"TLSCipherPSK13\" or \"--tls-cipher13\""
					" parameter:",
					true},
			{"PSK TLS 1.2 list", A, PSK + settings_t{{&CONFIG_TLS_CIPHER_PSK, "bogus"}}, none,
					"cannot set list of TLS 1.2 PSK ciphersuites from \"TLSCipherPSK\" or \"--tls-cipher\" parameter:",
					true},
			{"combined TLS 1.3 suites", A, CERT + PSK + settings_t{{&CONFIG_TLS_CIPHER_ALL13, "bogus"}}, none,
					"cannot set list of TLS 1.3 ciphersuites from \"TLSCipherAll13\" parameter:", true},
			{"combined TLS 1.2 list", A, CERT + PSK + settings_t{{&CONFIG_TLS_CIPHER_ALL, "bogus"}}, none,
					"cannot set list of TLS 1.2 ciphersuites from \"TLSCipherAll\" parameter:", true},
			{"PSK TLS 1.3 suites without a PSK context", A,
					CERT + settings_t{{&CONFIG_TLS_CIPHER_PSK13, "TLS_AES_128_GCM_SHA256"}}, none,
					"parameter \"TLSCipherPSK13\" cannot be applied: the list of PSK ciphersuites is not used",
					false},
			{"PSK list without a PSK context", A, CERT + settings_t{{&CONFIG_TLS_CIPHER_PSK, "kPSK"}}, none,
					"parameter \"TLSCipherPSK\" cannot be applied: the list of PSK ciphersuites is not used",
					false},
			{"combined TLS 1.3 suites without both", A,
					PSK + settings_t{{&CONFIG_TLS_CIPHER_ALL13, "TLS_AES_128_GCM_SHA256"}}, none,
					"parameter \"TLSCipherAll13\" cannot be applied: the combined list of certificate and PSK"
					" ciphersuites is not used. Most likely parameters \"TLSCipherCert13\" and/or \"TLSCipherPSK13\" are"
					" sufficient",
					false},
			{"combined list without both", A, PSK + settings_t{{&CONFIG_TLS_CIPHER_ALL, "kPSK"}}, none,
					"parameter \"TLSCipherAll\" cannot be applied: the combined list of certificate and PSK"
					" ciphersuites is not used. Most likely parameters \"TLSCipherCert\" and/or \"TLSCipherPSK\" are"
					" sufficient",
					false},
	};

	for (const failure_case &c : cases)
	{
		SCOPED_TRACE(c.name);
		c.prepare();

		tls_child_result r = tls_run_in_child([&c]() {
			apply(c.settings);
			program_type = c.program;
			tvk_tls_init_child();
			// Reached only if the set-up returns. The text then follows whatever was logged, so
			// the checks below fail and show it.
			printf("survived\n");
		});

		EXPECT_EQ(1, r.status) << r.output;

		// The library's wording follows the message on the same line, so such cases look for the
		// message followed by " file ". In the others the message must be the very end of the
		// output, which shows that nothing was added after it.
		if (c.library_errors)
		{
			// the message, then at least one of the library's own texts
			EXPECT_THAT(r.output, HasSubstr(": ERROR: " + c.message + " file ")) << r.output;
			EXPECT_THAT(r.output, HasSubstr(c.library_text));
		}
		else
		{
			EXPECT_THAT(r.output, EndsWith(": ERROR: " + c.message + "\n"));
		}
	}
}

// Tells the two ways of clearing apart: the signal variant only overwrites the key bytes, while
// the normal one also frees the memory and resets the pointer, the length and the contexts.
TEST(TlsSetup, KeyIsWiped)
{
	tls_child_result r = tls_run_in_child([]() {
		apply(PSK);
		tvk_tls_init_child();

		// Copies of the pointer and the length, so that the bytes can still be read whatever the
		// call does to the globals. They must not be used after tvk_tls_free(), which releases the
		// key.
		const unsigned char *key = my_psk;
		size_t len = my_psk_len;

		tvk_tls_free_on_signal();
		printf("on signal: %s %zu\n", hex(key, len).c_str(), my_psk_len);

		tvk_tls_free();
		printf("freed: %d %zu %d\n", NULL != my_psk, my_psk_len, NULL != ctx_psk);
	});

	ASSERT_EQ(0, r.status) << r.output;
	// 32 wiped bytes print as 64 zeros, and the 32 after them shows that the length is still in
	// place at that point.
	EXPECT_EQ("on signal: " + std::string(64, '0') + " 32\nfreed: 0 0 0\n", r.output);
}

TEST(TlsSetup, HandshakesWithOpenssl)
{
	// The same key and identity as in PSK, so a peer started with these arguments agrees with our
	// side. Cases that must fail spell out their own.
	const std::string psk_peer = std::string("-psk ") + PSK_HEX + " -psk_identity " + PSK_IDENTITY;
	// Begins with a blank so that it can be appended directly to other arguments.
	const std::string ca = " -CAfile " + path("ca.crt");

	struct peer_case
	{
		const char *name;
		unsigned char program;
		settings_t settings;
		// A letter instead of a pointer, because the contexts exist only in the child and only
		// after the set-up.
		char which; // 'c' ctx_cert, 'p' ctx_psk, 'a' ctx_all
		// True runs handshake_from_s_client(), with openssl connecting to us; false runs
		// handshake_to_s_server().
		bool we_serve;
		std::string peer_args;
		// Compared up to the end of the line, so "accepted TLSv1.3" does not match a result that
		// goes on with " with certificate".
		std::string expected;
		std::string logged; // a line the set-up or the callbacks wrote
	};

	// "-nocert" leaves s_server without a certificate, so only the pre-shared key can succeed. The
	// identity of 300 bytes passes the set-up, whose limit is 512, and fails only during the
	// handshake, where the buffer holds 256. The revoked certificates are refused because CERT
	// includes the revocation list. The wrong key has the right length of 64 digits, so only its
	// value differs.
	const peer_case cases[] = {
			// the tools as clients
			{"PSK client, TLS 1.3", PROGRAM_BIT_SENDER, PSK + settings_t{{&CONFIG_TLS_CONNECT, "psk"}}, 'p', false,
					"-nocert " + psk_peer, "connected TLSv1.3", ""},
			{"PSK client, TLS 1.2", PROGRAM_BIT_GET, PSK + settings_t{{&CONFIG_TLS_CONNECT, "psk"}}, 'p', false,
					"-nocert -tls1_2 " + psk_peer, "connected TLSv1.2", ""},
			{"identity longer than the library takes", PROGRAM_BIT_SENDER,
					settings_t{{&CONFIG_TLS_CONNECT, "psk"}, {&CONFIG_TLS_PSK_FILE, "@good.psk"},
							{&CONFIG_TLS_PSK_IDENTITY, std::string(300, 'i')}},
					'p', false, "-nocert " + psk_peer, "failed",
					"Warning: requested PSK identity \"" + std::string(300, 'i') +
							"\" does not fit into 256-byte"
							" buffer\n"},
			{"certificate client", PROGRAM_BIT_SENDER, CERT + settings_t{{&CONFIG_TLS_CONNECT, "cert"}}, 'c',
					false, "-cert " + path("agent.crt") + " -key " + path("agent.key") + ca + " -Verify 1",
					"connected TLSv1.3", ""},
			{"certificate client, TLS 1.2", PROGRAM_BIT_SENDER, CERT + settings_t{{&CONFIG_TLS_CONNECT, "cert"}},
					'c', false,
					"-tls1_2 -cert " + path("agent.crt") + " -key " + path("agent.key") + ca + " -Verify 1",
					"connected TLSv1.2", ""},
			{"revoked server certificate", PROGRAM_BIT_SENDER, CERT + settings_t{{&CONFIG_TLS_CONNECT, "cert"}},
					'c', false, "-cert " + path("revoked.crt") + " -key " + path("revoked.key"), "failed", ""},

			// the agent as the server of both kinds
			{"combined context, TLS 1.3 PSK client", PROGRAM_BIT_AGENTD, CERT + PSK, 'a', true, psk_peer,
					"accepted TLSv1.3", ""},
			{"combined context, TLS 1.2 PSK client", PROGRAM_BIT_AGENTD, CERT + PSK, 'a', true,
					"-tls1_2 -cipher PSK " + psk_peer, "accepted TLSv1.2", ""},
			{"combined context, certificate client", PROGRAM_BIT_AGENTD, CERT + PSK, 'a', true,
					"-cert " + path("agent.crt") + " -key " + path("agent.key") + ca,
					"accepted TLSv1.3 with certificate", ""},
			{"combined context, revoked client certificate", PROGRAM_BIT_AGENTD, CERT + PSK, 'a', true,
					"-cert " + path("revoked.crt") + " -key " + path("revoked.key") + ca, "failed", ""},
			{"combined context, unknown identity", PROGRAM_BIT_AGENTD, CERT + PSK, 'a', true,
					std::string("-psk ") + PSK_HEX + " -psk_identity intruder", "failed",
					"Warning: cannot find requested PSK identity \"intruder\", available PSK identity \"tarvik\"\n"},
			// with a SHA-384 suite first the callback's key cannot be used
			{"combined context with the library's TLS 1.3 order", PROGRAM_BIT_AGENTD,
					CERT + PSK +
							settings_t{{&CONFIG_TLS_CIPHER_ALL13,
									"TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256"}},
					'a', true, psk_peer, "failed", ""},
			{"PSK-only agent", PROGRAM_BIT_AGENTD, PSK, 'p', true, "-tls1_3 " + psk_peer, "accepted TLSv1.3", ""},
			{"PSK-only agent, wrong key", PROGRAM_BIT_AGENTD, PSK, 'p', true,
					std::string("-psk ") + std::string(64, '1') + " -psk_identity " + PSK_IDENTITY, "failed", ""},
	};

	for (const peer_case &c : cases)
	{
		SCOPED_TRACE(c.name);

		tls_child_result r = tls_run_in_child([&c]() {
			// In the failing cases the peer may close the connection while we still write. Without
			// this the signal would kill the child before it could print its result.
			signal(SIGPIPE, SIG_IGN);
			apply(c.settings);
			program_type = c.program;
			tvk_tls_init_child();

			SSL_CTX *ctx = 'c' == c.which ? ctx_cert : 'p' == c.which ? ctx_psk : ctx_all;

			// Gives a missing context an output of its own, so it is not mistaken for a failed
			// handshake.
			if (NULL == ctx)
				printf("no context\n");
			else if (c.we_serve)
				printf("result: %s\n", handshake_from_s_client(ctx, c.peer_args).c_str());
			else
				printf("result: %s\n", handshake_to_s_server(ctx, c.peer_args).c_str());

			tvk_tls_free();
		});

		// The child ends normally even when the handshake fails, so status 0 is expected for the
		// "failed" cases too.
		EXPECT_EQ(0, r.status);
		EXPECT_THAT(r.output, HasSubstr("result: " + c.expected + "\n")) << r.output;

		if (!c.logged.empty())
		{
			EXPECT_THAT(r.output, HasSubstr(c.logged));
		}
	}
}

TEST(TlsSetup, VersionOutput)
{
	tls_child_result r = tls_run_in_child([]() { tvk_tls_version(); });

	EXPECT_EQ(0, r.status);
	EXPECT_THAT(r.output,
			::testing::StartsWith(
					"This product includes software developed by the OpenSSL Project\n"
					"for use in the OpenSSL Toolkit (http://www.openssl.org/).\n\nCompiled with OpenSSL 3."));
	// The pattern must match the whole output, and excluding newlines after the version makes this
	// the last line. Only the major version is fixed, so a different minor release at run time
	// passes.
	EXPECT_THAT(r.output, ::testing::MatchesRegex(".*\nRunning with OpenSSL 3[^\n]*\n"));
}

TEST(TlsSetup, PskKeyLineWithNulIsInvalid)
{
	const std::string key = "00112233445566778899aabbccddeeff";
	// Built with an explicit length, because a "\0" literal converted to a std::string would end
	// at its first byte and be empty.
	const std::string nul(1, '\0');

	// each would pass with the key line cut at its NUL, or fail as empty
	for (const std::string &content : {key + nul + "\n", key + nul + "zz\n", nul + key + "\n",
				 key.substr(0, 16) + nul + key.substr(16) + "\r\n", key + nul})
	{
		// Shown in hex because a raw NUL would be invisible or cut the trace short.
		SCOPED_TRACE(hex((const unsigned char *)content.data(), content.size()));
		write_file("nul.psk", content);

		tls_child_result r = tls_run_in_child([]() {
			apply({{&CONFIG_TLS_PSK_FILE, "@nul.psk"}, {&CONFIG_TLS_PSK_IDENTITY, "id"}});
			program_type = PROGRAM_BIT_AGENTD;
			tvk_tls_init_child();
			printf("survived\n");
		});

		EXPECT_EQ(1, r.status) << r.output;
		// All five contents must give the same "invalid" message, including the one that starts
		// with a NUL, which must not be reported as an empty file.
		EXPECT_THAT(r.output, EndsWith(": ERROR: invalid PSK in file \"" + path("nul.psk") + "\"\n"));
	}
}
