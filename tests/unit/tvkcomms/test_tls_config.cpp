// Validation of the TLS settings: the order of the checks and the words each
// program uses for a refused setting.
#include "tvktest.h"

#include "tls_child.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <utility>
#include <vector>

// A table of settings is replayed against the real validation code, with one child process per
// row. The child resets the settings, applies the row to the global variables, runs the validation
// and, if that returns, prints the resulting connect and accept modes. The parent sees only an
// exit status and the captured output, so a row passes when these match either its two mode
// numbers or its error message. The remaining tests use the same child runner to call the name
// lookup and the error reporter directly. All of them depend on global state such as program_type,
// which has to be set inside the child before the call under test.
extern int CONFIG_PASSIVE_FORKS;
extern int CONFIG_ACTIVE_FORKS;

namespace
{
// Pairs the address of a global setting with the text to store there. Settings that a row does not
// list keep the state left by tls_reset_settings().
typedef std::vector<std::pair<char **, const char *>> settings_t;

// One row of the table. A refused row stops at its message and lets the two mode fields default,
// while an accepted row gives NULL and then both modes.
struct validation_case
{
	// Also becomes the test's name once other characters are turned into underscores, so two rows
	// must differ in more than punctuation.
	const char *name;
	unsigned char program;
	// Decides whether the agent's outgoing side is checked: connect "cert" without a certificate
	// is accepted with 0 and refused with 1. The sender and get rows are checked on that side even
	// with 0.
	int active_forks;
	// Does the same for the agent's incoming side: accept "psk" without a PSK file passes with 0
	// and is refused with 3. For the sender even 3 brings no such check.
	int passive_forks;
	settings_t settings;
	// Holds only the text that follows ": ERROR: " in the log line, without the newline.
	const char *message; // NULL: accepted
	// The modes are bit sums, with 1 for unencrypted, 2 for psk and 4 for cert. Accepting
	// "psk,cert" therefore gives 2 + 4 = 6, and "unencrypted,psk" gives 3.
	unsigned int connect_mode = 0, accept_modes = 0; // when accepted
};

// Short names keep the rows readable; each is a single program bit that the test stores in
// program_type.
const unsigned char A = PROGRAM_BIT_AGENTD, S = PROGRAM_BIT_SENDER, G = PROGRAM_BIT_GET;

// a consistent certificate set-up and a consistent PSK set-up
#define CERT \
	{&CONFIG_TLS_CERT_FILE, "c.crt"}, {&CONFIG_TLS_KEY_FILE, "c.key"}, \
	{ \
		&CONFIG_TLS_CA_FILE, "ca.crt" \
	}
// Expands to two list elements without outer braces, so it can only stand inside a settings list,
// alone as {PSK} or next to other pairs.
#define PSK \
	{&CONFIG_TLS_PSK_FILE, "k.psk"}, \
	{ \
		&CONFIG_TLS_PSK_IDENTITY, "id" \
	}

// Some rows contain more than one fault on purpose, and the expected message pins which check runs
// first. With accept "bad" and a blank --tls-cipher, the blank value is reported, so emptiness is
// tested before values. A lone certificate file lacks both key and CA, and the key is named. When
// both combined cipher lists are set, the TLS 1.3 one is reported. Swapping checks in the
// validation breaks such rows even though every setting is still refused. A new row should have
// just one fault unless it is meant to fix an order.
const validation_case cases[] = {
		{"nothing set", A, 1, 3, {}, NULL, 1, 1},
		{"accept list", A, 0, 3, {{&CONFIG_TLS_ACCEPT, "unencrypted,psk"}, PSK}, NULL, 1, 3},
		{"accept replaces the initial value", A, 0, 3, {{&CONFIG_TLS_ACCEPT, "cert"}, CERT}, NULL, 1, 4},
		{"connect and accept", A, 1, 3,
				{{&CONFIG_TLS_CONNECT, "psk"}, {&CONFIG_TLS_ACCEPT, "psk,cert"}, CERT, PSK}, NULL, 2, 6},
		{"tools connect with a certificate", G, 0, 0,
				{{&CONFIG_TLS_CONNECT, "cert"}, CERT, {&CONFIG_TLS_SERVER_CERT_ISSUER, "CN=ca"}}, NULL, 4, 1},
		{"agent without active checks ignores the connect side", A, 0, 0, {{&CONFIG_TLS_CONNECT, "cert"}}, NULL, 4,
				1},

		// emptiness, per program kind
		{"blank identity, agent", A, 0, 0, {{&CONFIG_TLS_PSK_IDENTITY, "   "}},
				"configuration parameter \"TLSPSKIdentity\" is defined but empty"},
		{"empty identity, sender", S, 0, 0, {{&CONFIG_TLS_PSK_IDENTITY, ""}},
				"configuration parameter \"TLSPSKIdentity\" or \"--tls-psk-identity\" is defined but empty"},
		{"empty file-only setting, sender", S, 0, 0, {{&CONFIG_TLS_CIPHER_CERT13, "\t"}},
				"configuration parameter \"TLSCipherCert13\" is defined but empty"},
		{"empty issuer, get", G, 0, 0, {{&CONFIG_TLS_SERVER_CERT_ISSUER, " \n"}},
				"configuration parameter \"--tls-agent-cert-issuer\" is defined but empty"},
		{"empty subject, sender", S, 0, 0, {{&CONFIG_TLS_SERVER_CERT_SUBJECT, ""}},
				"configuration parameter \"TLSServerCertSubject\" or \"--tls-server-cert-subject\" is defined but"
				" empty"},
		{"emptiness comes first", A, 0, 0, {{&CONFIG_TLS_ACCEPT, "bad"}, {&CONFIG_TLS_CIPHER_CMD, " "}},
				"configuration parameter \"--tls-cipher\" is defined but empty"},

		// values of connect and accept
		{"connect is case-sensitive", A, 0, 0, {{&CONFIG_TLS_CONNECT, "PSK"}},
				"invalid value of \"TLSConnect\" parameter"},
		{"bad connect, sender", S, 0, 0, {{&CONFIG_TLS_CONNECT, "none"}},
				"invalid value of \"TLSConnect\" or \"--tls-connect\" parameter"},
		{"bad connect, get", G, 0, 0, {{&CONFIG_TLS_CONNECT, "cert "}},
				"invalid value of \"--tls-connect\" parameter"},
		{"accept element with a blank", A, 0, 3, {{&CONFIG_TLS_ACCEPT, "cert, psk"}, CERT, PSK},
				"invalid value of \"TLSAccept\" parameter"},
		{"accept with an empty element", A, 0, 3, {{&CONFIG_TLS_ACCEPT, "psk,"}, PSK},
				"invalid value of \"TLSAccept\" parameter"},
		{"accept empty in the middle", A, 0, 3, {{&CONFIG_TLS_ACCEPT, "psk,,cert"}},
				"invalid value of \"TLSAccept\" parameter"},

		// companions, in table order
		{"certificate without key, agent", A, 0, 0, {{&CONFIG_TLS_CERT_FILE, "c.crt"}},
				"parameter \"TLSCertFile\" is defined, but \"TLSKeyFile\" is not defined"},
		{"certificate without key, sender", S, 0, 0, {{&CONFIG_TLS_CERT_FILE, "c.crt"}},
				"parameter \"TLSCertFile\" or \"--tls-cert-file\" is defined, but neither \"TLSKeyFile\" nor"
				" \"--tls-key-file\" is defined"},
		{"key without certificate, get", G, 0, 0, {{&CONFIG_TLS_KEY_FILE, "c.key"}},
				"parameter \"--tls-key-file\" is defined, but \"--tls-cert-file\" is not defined"},
		{"certificate without CA", A, 0, 0, {{&CONFIG_TLS_CERT_FILE, "c.crt"}, {&CONFIG_TLS_KEY_FILE, "c.key"}},
				"parameter \"TLSCertFile\" is defined, but \"TLSCAFile\" is not defined"},
		{"CA without certificate", A, 0, 0, {{&CONFIG_TLS_CA_FILE, "ca.crt"}},
				"parameter \"TLSCAFile\" is defined, but \"TLSCertFile\" is not defined"},
		{"CRL without certificate", G, 0, 0, {{&CONFIG_TLS_CRL_FILE, "ca.crl"}},
				"parameter \"--tls-crl-file\" is defined, but \"--tls-cert-file\" is not defined"},
		{"subject without certificate, get", G, 0, 0, {{&CONFIG_TLS_SERVER_CERT_SUBJECT, "CN=a"}},
				"parameter \"--tls-agent-cert-subject\" is defined, but \"--tls-cert-file\" is not defined"},
		{"issuer without certificate, sender", S, 0, 0, {{&CONFIG_TLS_SERVER_CERT_ISSUER, "CN=a"}},
				"parameter \"TLSServerCertIssuer\" or \"--tls-server-cert-issuer\" is defined, but neither"
				" \"TLSCertFile\" nor \"--tls-cert-file\" is defined"},
		{"PSK file without identity, get", G, 0, 0, {{&CONFIG_TLS_PSK_FILE, "k.psk"}},
				"parameter \"--tls-psk-file\" is defined, but \"--tls-psk-identity\" is not defined"},
		{"identity without PSK file", A, 0, 0, {{&CONFIG_TLS_PSK_IDENTITY, "\xff"}},
				"parameter \"TLSPSKIdentity\" is defined, but \"TLSPSKFile\" is not defined"},

		// the identity must be UTF-8
		{"identity not UTF-8, agent", A, 0, 0,
				{{&CONFIG_TLS_PSK_FILE, "k.psk"}, {&CONFIG_TLS_PSK_IDENTITY, "a\xc3"}},
				"parameter \"TLSPSKIdentity\" value is not a valid UTF-8 string"},
		{"identity not UTF-8, sender", S, 0, 0,
				{{&CONFIG_TLS_PSK_FILE, "k.psk"}, {&CONFIG_TLS_PSK_IDENTITY, "\xed\xa0\x80"}},
				"parameter \"TLSPSKIdentity\" or \"--tls-psk-identity\" value is not a valid UTF-8 string"},

		// outgoing side
		{"connect cert without certificate", A, 1, 0, {{&CONFIG_TLS_CONNECT, "cert"}},
				"parameter \"TLSConnect\" value requires \"TLSCertFile\", but it is not defined"},
		{"connect psk without PSK, sender", S, 0, 0, {{&CONFIG_TLS_CONNECT, "psk"}},
				"parameter \"TLSConnect\" or \"--tls-connect\" value requires \"TLSPSKFile\" or \"--tls-psk-file\","
				" but neither of them is defined"},
		{"certificate without connect, agent with active checks", A, 1, 3, {{&CONFIG_TLS_ACCEPT, "cert"}, CERT},
				"parameter \"TLSCertFile\" is defined, but \"TLSConnect\" is not defined"},
		{"PSK without connect, get", G, 0, 0, {PSK},
				"parameter \"--tls-psk-file\" is defined, but \"--tls-connect\" is not defined"},

		// incoming side
		{"certificate without accept", A, 0, 3, {CERT},
				"parameter \"TLSCertFile\" is defined, but \"TLSAccept\" is not defined"},
		{"PSK without accept", A, 0, 1, {PSK},
				"parameter \"TLSPSKFile\" is defined, but \"TLSAccept\" is not defined"},
		{"accept cert without certificate", A, 0, 3, {{&CONFIG_TLS_ACCEPT, "unencrypted,cert"}, PSK},
				"parameter \"TLSAccept\" value requires \"TLSCertFile\", but it is not defined"},
		{"accept psk without PSK", A, 0, 3, {{&CONFIG_TLS_ACCEPT, "psk"}},
				"parameter \"TLSAccept\" value requires \"TLSPSKFile\", but it is not defined"},
		{"no listeners, no accept check", A, 0, 0, {{&CONFIG_TLS_ACCEPT, "psk"}}, NULL, 1, 2},
		{"the tools have no incoming side", S, 0, 3, {{&CONFIG_TLS_ACCEPT, "psk"}}, NULL, 1, 2},

		// cipher settings
		{"certificate TLS 1.3 list without certificate", A, 0, 0,
				{{&CONFIG_TLS_CIPHER_CERT13, "x"}, {&CONFIG_TLS_CIPHER_CERT, "y"}},
				"parameter \"TLSCipherCert13\" is defined, but \"TLSCertFile\" is not defined"},
		{"certificate list without certificate, sender", S, 0, 0, {{&CONFIG_TLS_CIPHER_CERT, "y"}},
				"parameter \"TLSCipherCert\" or \"TLSCipherCert\" is defined, but neither \"TLSCertFile\" nor"
				" \"--tls-cert-file\" is defined"},
		{"PSK list without identity", A, 0, 0, {{&CONFIG_TLS_CIPHER_PSK, "y"}},
				"parameter \"TLSCipherPSK\" is defined, but \"TLSPSKIdentity\" is not defined"},
		{"combined list without either", A, 0, 0, {{&CONFIG_TLS_CIPHER_ALL, "x"}},
				"parameter \"TLSCipherAll\" is defined, but neither \"TLSCertFile\" nor \"TLSPSKIdentity\" is"
				" defined"},
		{"combined TLS 1.3 list is checked first", A, 0, 0,
				{{&CONFIG_TLS_CIPHER_ALL, "x"}, {&CONFIG_TLS_CIPHER_ALL13, "y"}},
				"parameter \"TLSCipherAll13\" is defined, but neither \"TLSCertFile\" nor \"TLSPSKIdentity\" is"
				" defined"},
		{"combined list with one of them", A, 0, 0, {{&CONFIG_TLS_CIPHER_ALL, "x"}, PSK}, NULL, 1, 1},
		{"command-line list, sender", S, 0, 0, {{&CONFIG_TLS_CIPHER_CMD13, "x"}},
				"parameter \"--tls-cipher13\" is defined, but neither \"TLSCertFile\", nor \"--tls-cert-file\", nor"
				" \"TLSPSKIdentity\", nor \"--tls-psk-identity\" is defined"},
		{"command-line list, get", G, 0, 0, {{&CONFIG_TLS_CIPHER_CMD, "x"}},
				"parameter \"--tls-cipher\" is defined, but neither \"--tls-cert-file\" nor \"--tls-psk-identity\" is"
				" defined"},
		{"the agent ignores command-line lists", A, 0, 0, {{&CONFIG_TLS_CIPHER_CMD, "x"}}, NULL, 1, 1},
};

// The fixture is empty because nothing has to be set up or restored in the parent; it exists to
// give the test its parameter.
class TlsValidation : public ::testing::TestWithParam<validation_case>
{
};
} // namespace

// Runs once per table row and judges the validation purely by what the child leaves behind.
TEST_P(TlsValidation, ChecksInOrder)
{
	const validation_case &c = GetParam();

	// A refused setting ends the process, so the validation cannot run in the test program itself.
	// The child also keeps one row's globals from leaking into the next.
	tls_child_result r = tls_run_in_child([&c]() {
		// Must come before the assignments below, or it would undo the row's own values.
		tls_reset_settings();
		program_type = c.program;
		CONFIG_ACTIVE_FORKS = c.active_forks;
		CONFIG_PASSIVE_FORKS = c.passive_forks;

		// The settings are plain char pointers, hence the cast. They now point at string literals,
		// so code under test that wrote to them or freed them would have undefined behaviour.
		for (const auto &s : c.settings)
			*s.first = const_cast<char *>(s.second);

		// Returns only when the settings are accepted; otherwise the process ends here with status
		// 1.
		tvk_tls_validate_config();
		// Serves as proof that the validation returned, besides reporting the modes.
		printf("modes=%u,%u\n", configured_tls_connect_mode, configured_tls_accept_modes);
	});

	if (NULL == c.message)
	{
		EXPECT_EQ(0, r.status) << r.output;
		// The whole output is compared, so an accepted row also fails if anything is logged. For
		// "connect and accept" the expected text is "modes=2,6" and a newline.
		EXPECT_EQ(
				"modes=" + std::to_string(c.connect_mode) + "," + std::to_string(c.accept_modes) + "\n", r.output);
	}
	else
	{
		// The output is attached to the failure text because it shows which message was logged
		// instead.
		EXPECT_EQ(1, r.status) << r.output;
		// the whole message is the last line, logged at critical level
		EXPECT_THAT(r.output, ::testing::EndsWith(std::string(": ERROR: ") + c.message + "\n"));
		// A single newline means that one message was logged and that the modes line was never
		// reached.
		EXPECT_EQ(1, std::count(r.output.begin(), r.output.end(), '\n')) << r.output;
	}
}

// The third argument builds a readable test name from the row in place of its index.
INSTANTIATE_TEST_SUITE_P(Table, TlsValidation, ::testing::ValuesIn(cases),
		[](const ::testing::TestParamInfo<validation_case> &info) {
	std::string name;

	// GoogleTest takes only letters, digits and underscores here, so "bad connect, sender" becomes
	// "bad_connect__sender". The cast is needed because isalnum() is undefined for negative char
	// values.
	for (const char *p = info.param.name; '\0' != *p; p++)
		name += isalnum((unsigned char)*p) ? *p : '_';

	return name;
});

// Checks that a name depends on the kind of name asked for as well as on the running program.
TEST(TlsParameterName, NamesPerProgramKind)
{
	tls_child_result r = tls_run_in_child([]() {
		program_type = PROGRAM_BIT_GET;
		// The get program talks to an agent, so the command-line name says "agent" although the
		// variable says "server". The configuration file name on the next line keeps "Server".
		printf("%s ", tvk_tls_parameter_name(TVK_TLS_PARAMETER_COMMAND_LINE, &CONFIG_TLS_SERVER_CERT_ISSUER));
		printf("%s ", tvk_tls_parameter_name(TVK_TLS_PARAMETER_CONFIG_FILE, &CONFIG_TLS_SERVER_CERT_ISSUER));
		// Switching the program within the same child shows the sender's wording, where the
		// command-line name says "server".
		program_type = PROGRAM_BIT_SENDER;
		printf("%s ", tvk_tls_parameter_name(TVK_TLS_PARAMETER_COMMAND_LINE, &CONFIG_TLS_SERVER_CERT_SUBJECT));
		printf("%s\n", tvk_tls_parameter_name(TVK_TLS_PARAMETER_COMMAND_LINE, &CONFIG_TLS_CIPHER_CMD13));
	});

	EXPECT_EQ(0, r.status);
	// The four names are printed on one line in call order, so one comparison covers them all.
	EXPECT_EQ("--tls-agent-cert-issuer TLSServerCertIssuer --tls-server-cert-subject --tls-cipher13\n", r.output);
}

// An address that belongs to no known setting must end the process instead of yielding some name.
TEST(TlsParameterName, UnknownSettingIsImpossible)
{
	// Being static, it can be used in the lambda without a capture. The lookup is given its
	// address, so the NULL value plays no part.
	static char *not_a_setting = NULL;

	tls_child_result r =
			tls_run_in_child([]() { tvk_tls_parameter_name(TVK_TLS_PARAMETER_CONFIG_FILE, &not_a_setting); });

	EXPECT_EQ(1, r.status);
	EXPECT_THAT(r.output, ::testing::HasSubstr("Something impossible has just happened."));
}

// The server is none of the three program kinds that have wording in the table, so the error
// function has no text to log but must still not return.
TEST(TlsValidationError2, OtherKindLogsNothingButEnds)
{
	tls_child_result r = tls_run_in_child([]() {
		program_type = PROGRAM_BIT_SERVER;
		// Passes one setting and two alternatives, the form behind the "neither ... nor" messages
		// in the table.
		tvk_tls_validation_error2(TVK_TLS_VALIDATION_DEPENDENCY, &CONFIG_TLS_CIPHER_ALL, &CONFIG_TLS_CERT_FILE,
				&CONFIG_TLS_PSK_IDENTITY);
	});

	EXPECT_EQ(1, r.status);
	// Empty output together with status 1 shows that the process ended without a message.
	EXPECT_EQ("", r.output);
}
