// TLS on single connections against independent peers: openssl s_server and
// s_client, gnutls-cli, and small servers and clients on Python's ssl
// module; certificates with issuer and subject checks, revocation and
// unknown issuers, pre-shared keys over TLS 1.2 and 1.3, the refusal of a
// bogus PSK identity that comes with a certificate, transfer, the ends of a
// stream, time-outs and signals.
#include "tvktest.h"

#include "comms.h"
#include "log.h"
#include "tls_child.h"
#include "tvktime.h"

#include <gmock/gmock.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <time.h>

#include <openssl/x509.h>

#include <memory>
#include <string>

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;

namespace
{
// Stays empty until the shell command in fixtures() has succeeded, so an empty string means "not
// made yet" or "could not be made"; SetUp() tests for exactly that.
std::string fixture_dir;
std::unique_ptr<TempDir> fixture_tmp;

class TlsTcpFixtures : public ::testing::Environment
{
  public:
	void TearDown() override
	{
		// A global environment is torn down after the last test, so the TempDir object is
		// destroyed here while main() still runs, not among the static destructors.
		fixture_tmp.reset();
	}
};

::testing::Environment *const env = ::testing::AddGlobalTestEnvironment(new TlsTcpFixtures);

// made once, in the test process (never in a child), when a test needs them
const std::string &fixtures(void)
{
	// Success is remembered in fixture_dir, so later calls return at once. After a failure the
	// string is still empty, and the next call runs the command again in the same TempDir.
	if (fixture_dir.empty())
	{
		if (!fixture_tmp)
			fixture_tmp.reset(new TempDir);

		std::string dir = fixture_tmp->path;
		// The steps are joined with &&, so a failing one gives a non-zero status for the whole
		// command. The redirection belongs to the braces: the two openssl groups are silent, while
		// output of the script itself still shows. The intruder certificate is signed with ca.crt
		// and ca.key, so the script has to run first.
		std::string cmd = "sh " TVK_TEST_SRCDIR "/tests/unit/tvkcomms/make_tls_fixtures.sh " + dir + " && cd " +
				dir +
				" && { "
				// signed by the CA, but not the subject the agent wants
				"openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj '/O=Tarvik/CN=intruder'"
				" -keyout intruder.key -out intruder.csr && openssl x509 -req -sha256 -days 30 -in intruder.csr"
				" -CA ca.crt -CAkey ca.key -CAcreateserial -out intruder.crt && "
				// issued by nobody the agent trusts
				"openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 30"
				" -subj '/CN=Stranger' -keyout stranger.key -out stranger.crt; } >/dev/null 2>&1";

		if (0 == system(cmd.c_str()))
			fixture_dir = dir;
	}

	return fixture_dir;
}

std::string path(const std::string &name)
{
	// May run in a child as well, through init_tls(). SetUp() has filled fixture_dir by then, so
	// fixtures() just returns the string there and makes no files.
	return fixtures() + "/" + name;
}

// 64 hex digits, that is 32 bytes. The peers get this key on their command lines while our side
// loads good.psk, so both have to hold the same key for the PSK handshakes to succeed.
const char *const PSK_HEX = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
// The most specific part comes first, and the text is compared as it stands: "CN=agent, O=Tarvik"
// with a blank after the comma is refused in ClientHandshakesWithSServer.
const char *const AGENT_SUBJECT = "CN=agent,O=Tarvik";
const char *const CA_NAME = "CN=Tarvik Test CA";

class TlsTcp : public ::testing::Test
{
  protected:
	void SetUp() override
	{
		// A fatal failure in SetUp() keeps googletest from running the test body, so no test
		// starts with missing certificate files.
		ASSERT_FALSE(fixtures().empty()) << "cannot make the certificates";
	}
};

// *****************************************************************************
// In the child: settings, signals, sockets and peer processes                *
// *****************************************************************************

enum
{
	// Bits, to be combined: WITH_CERT | WITH_PSK loads both, and init_tls() tests each one
	// separately.
	WITH_CERT = 1,
	WITH_PSK = 2
};

// Written by the handler and read by the main flow, hence volatile and of the one integer type
// that the C standard lets a handler assign.
volatile sig_atomic_t usr1_count = 0;

void on_alarm(int)
{
	// The handler just records the time-out. The blocking call comes back with EINTR, and the code
	// around it has to look at the flag to tell a time-out from some other signal.
	tvk_alarm_flag_set();
}

void on_usr1(int)
{
	usr1_count = usr1_count + 1;
}

// The contexts of a program with the agent's certificate, key, CA and CRL
// and/or the pre-shared key "tarvik"; the handlers of the programs (no
// SA_RESTART, so a signal interrupts a blocking call).
void init_tls(unsigned char program, int what, const char *issuer = NULL, const char *subject = NULL)
{
	// Comes before the assignments below, which fill in just the settings that the bits in what
	// ask for.
	tls_reset_settings();

	if (0 != (what & WITH_CERT))
	{
		// path() returns a temporary string whose buffer is gone after the statement, so the
		// settings need copies of their own.
		CONFIG_TLS_CERT_FILE = strdup(path("agent.crt").c_str());
		CONFIG_TLS_KEY_FILE = strdup(path("agent.key").c_str());
		CONFIG_TLS_CA_FILE = strdup(path("ca.crt").c_str());
		CONFIG_TLS_CRL_FILE = strdup(path("ca.crl").c_str());
	}

	if (0 != (what & WITH_PSK))
	{
		CONFIG_TLS_PSK_FILE = strdup(path("good.psk").c_str());
		CONFIG_TLS_PSK_IDENTITY = strdup("tarvik");
	}

	// The server side's issuer and subject check goes by these two settings, whereas a client gets
	// its wanted names as arguments of tvk_tls_connect(). NULL leaves a name unset.
	CONFIG_TLS_SERVER_CERT_ISSUER = NULL != issuer ? strdup(issuer) : NULL;
	CONFIG_TLS_SERVER_CERT_SUBJECT = NULL != subject ? strdup(subject) : NULL;
	program_type = program;

	struct sigaction sa = {};

	sa.sa_handler = on_alarm;
	sigaction(SIGALRM, &sa, NULL);
	sa.sa_handler = on_usr1;
	sigaction(SIGUSR1, &sa, NULL);
	// Writing to a connection that the peer has closed then fails with EPIPE instead of killing
	// the child. An ignored signal stays ignored across exec, so the peer programs inherit this;
	// the two handlers above do not survive it.
	signal(SIGPIPE, SIG_IGN);

	// Has to be last, after the settings and program_type are in place.
	tvk_tls_init_child();
}

double now(void)
{
	struct timespec ts;

	// The monotonic clock does not jump when the system time is set. Callers add 0.5 and cut off
	// the fraction, so a wait of 1.02 s prints as 1 and one of 0.3 s as 0.
	clock_gettime(CLOCK_MONOTONIC, &ts);

	return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

// Listens on a loopback port chosen by the kernel (port 0 in bind), so that tests running side by
// side do not collide; getsockname() tells which it is. The kernel completes connections into the
// backlog, so a client can connect before anyone calls accept4(). *port is set on success only.
int listen_local(int *port)
{
	int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	struct sockaddr_in addr = {};
	socklen_t len = sizeof(addr);

	addr.sin_family = AF_INET;
	addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

	if (-1 == fd || 0 != bind(fd, (struct sockaddr *)&addr, sizeof(addr)) || 0 != listen(fd, 4) ||
			0 != getsockname(fd, (struct sockaddr *)&addr, &len))
	{
		return -1;
	}

	*port = ntohs(addr.sin_port);

	return fd;
}

int connect_local(int port)
{
	int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	struct sockaddr_in addr = {};

	addr.sin_family = AF_INET;
	addr.sin_port = htons((unsigned short)port);
	addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

	if (0 != connect(fd, (struct sockaddr *)&addr, sizeof(addr)))
	{
		// a signal cut the wait short, not the connection: it goes on
		struct pollfd pfd = {fd, POLLOUT, 0};
		// rc starts at -1, so a connect() that failed for any reason but EINTR skips the poll and
		// goes straight to the error branch.
		int rc = -1, err = 0;
		socklen_t len = sizeof(err);

		if (EINTR == errno)
		{
			while (-1 == (rc = poll(&pfd, 1, -1)) && EINTR == errno)
				;
		}

		// POLLOUT is reported for a failed attempt too, so SO_ERROR decides whether the connection
		// was made. Calling connect() a second time would not do, as it reports an attempt still
		// in progress as an error.
		if (1 != rc || 0 != getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) || 0 != err)
		{
			close(fd);
			return -1;
		}
	}

	return fd;
}

// a socket object for a connected descriptor, as the socket layer has it
void socket_for(tvk_socket_t *s, int fd)
{
	// Leaves tls_ctx NULL, which the helpers below take to mean that there is no TLS connection.
	// fd may be -1 when no connection is wanted.
	memset(s, 0, sizeof(*s));
	s->socket = fd;
	s->socket_orig = -1;
	tvk_strlcpy(s->peer, "127.0.0.1", sizeof(s->peer));
}

// One peer program: "sh -c <cmd>", standard output and error to a pipe,
// standard input from a pipe the test holds.
struct peer_process
{
	// pid is -1 when no process was started. in and out are the test's own ends of the two pipes;
	// whoever closes in early sets it to -1, so that peer_finish() does not close that number a
	// second time. output collects what has been read so far, so later searches still see earlier
	// text.
	pid_t pid;
	int in, out;
	std::string output;
};

peer_process peer_start(const std::string &cmd)
{
	peer_process p = {-1, -1, -1, ""};
	int in[2], out[2];

	// Close-on-exec keeps these descriptors out of the peers. Otherwise a second peer would hold a
	// copy of the write end of the first one's input, and the first would see no end of input when
	// the test closes its own. dup2() clears the flag on the copies that become descriptors 0 to
	// 2.
	if (0 != pipe2(in, O_CLOEXEC) || 0 != pipe2(out, O_CLOEXEC))
		return p;

	if (0 == (p.pid = fork()))
	{
		dup2(in[0], STDIN_FILENO);
		dup2(out[1], STDOUT_FILENO);
		dup2(out[1], STDERR_FILENO);
		// exec makes p.pid the process of timeout itself, so signals and waitpid() go to it and
		// not to a shell in between. A peer that hangs is ended after 20 seconds. cmd has to be
		// one simple command, possibly with redirections: the exec replaces the shell, so nothing
		// after "&&" or ";" would run.
		execl("/bin/sh", "sh", "-c", ("exec timeout 20 " + cmd).c_str(), (char *)NULL);
		// Reached only when the exec failed. _exit() leaves the stdio buffers copied by fork()
		// unflushed, so the parent's pending output does not appear twice.
		_exit(127);
	}

	// As long as this process kept the write end of the output pipe open, reading p.out would not
	// come to an end after the peer is gone.
	close(in[0]);
	close(out[1]);
	p.in = in[1];
	p.out = out[0];

	return p;
}

// reads the peer's output until it holds text; false when the peer ended first
bool peer_wait_for(peer_process &p, const std::string &text)
{
	char buf[4096];
	ssize_t n;

	// Searches before it reads, so text that an earlier call has already collected is found
	// without blocking. A read cut short by a signal is repeated.
	while (std::string::npos == p.output.find(text))
	{
		if (0 < (n = read(p.out, buf, sizeof(buf))))
			p.output.append(buf, (size_t)n);
		else if (0 == n || EINTR != errno)
			return false;
	}

	return true;
}

// the port at the end of the line the peer starts with word, or 0
int peer_port(peer_process &p, const std::string &word)
{
	if (!peer_wait_for(p, word))
		return 0;

	size_t at = p.output.find(word);

	while (std::string::npos == p.output.find('\n', at))
	{
		if (!peer_wait_for(p, p.output.substr(at) + "\n"))
			return 0;
	}

	std::string line = p.output.substr(at, p.output.find('\n', at) - at);
	size_t colon = line.rfind(':');

	return std::string::npos == colon ? 0 : atoi(line.c_str() + colon + 1);
}

// ends the peer's input, reads its output to the end and reaps it
std::string peer_finish(peer_process &p)
{
	char buf[4096];
	ssize_t n;

	// Closing first matters for a peer that waits for the end of its input: it would not exit, and
	// the loop below would wait for it until its time limit.
	if (-1 != p.in)
		close(p.in);

	// An interrupted read enters the loop body with n at -1, appends nothing and tries again; the
	// end of the output or another error leaves the loop.
	while (0 < (n = read(p.out, buf, sizeof(buf))) || (-1 == n && EINTR == errno))
	{
		if (0 < n)
			p.output.append(buf, (size_t)n);
	}

	close(p.out);

	while (-1 == waitpid(p.pid, NULL, 0) && EINTR == errno)
		;

	return p.output;
}

// The text may be written before the peer is ready: it stays in the pipe until the peer reads its
// input. The result of write() is dropped, so lost text shows up as a missing line in the test.
void peer_send(peer_process &p, const std::string &text)
{
	(void)!write(p.in, text.data(), text.size());
}

// "error: <text>" of a failed call, freeing the text
std::string error_text(char *error)
{
	// error may be NULL, which gives "error: (none)". The caller's pointer dangles afterwards, so
	// a caller that uses the variable again sets it to NULL first, as TransferTimesOut does.
	std::string r = std::string("error: ") + (NULL != error ? error : "(none)");

	free(error);

	return r;
}

// Client handshake on a new connection to port: "connected <type>" or the
// error; a failed one must leave no TLS state behind.
std::string client_handshake(tvk_socket_t *s, int port, unsigned int type, const char *arg1, const char *arg2)
{
	char *error = NULL;

	// Port 0 gives a socket object with descriptor -1. The cases that use it expect a refusal
	// because of the parameters or of what is loaded, not an error from the socket.
	socket_for(s, 0 != port ? connect_local(port) : -1);

	// The number is the type the connection ended up with; the tests expect 4 for a certificate
	// and 2 for a pre-shared key.
	if (SUCCEED == tvk_tls_connect(s, type, arg1, arg2, &error))
		return "connected " + std::to_string(s->connection_type);

	// The added remark lands between the error and the line feed, so an expectation that spells
	// out the error up to the end of the line no longer matches.
	return error_text(error) + (NULL != s->tls_ctx ? " (TLS state left)" : "");
}

// Server handshake on the next connection of lfd: "accepted <type>", for a
// certificate connection followed by the issuer and subject check's result.
std::string server_handshake(tvk_socket_t *s, int lfd, unsigned int modes)
{
	char *error = NULL;

	// Blocks until a client has connected, unless one is already waiting in the backlog.
	socket_for(s, accept4(lfd, NULL, NULL, SOCK_CLOEXEC));

	if (SUCCEED != tvk_tls_accept(s, modes, &error))
		return error_text(error) + (NULL != s->tls_ctx ? " (TLS state left)" : "");

	std::string r = "accepted " + std::to_string(s->connection_type);

	// The check applies to certificate connections alone. A client wrongly accepted as a PSK
	// connection would therefore escape it, and would show here as "accepted 2" with no check
	// result.
	if (TVK_CONN_CERT == s->connection_type)
	{
		r += SUCCEED == tvk_check_server_issuer_subject(s, &error) ? ", check passed"
																   : ", check: " + error_text(error);
	}

	return r;
}

// reads until a line feed: the text, or the error of the failing read
std::string read_line(tvk_socket_t *s)
{
	std::string line;
	char buf[256], *error = NULL;
	ssize_t n;

	// The bar separates the data from the error: "|error: ..." means that nothing was read before
	// the failure, "TVKD\x01|error: ..." that five bytes came first.
	if (NULL == s->tls_ctx)
		return "|no TLS connection";

	while (std::string::npos == line.find('\n'))
	{
		// A return of 0 is marked in the text, so the tests can tell it from a negative one.
		// EndsOfTheStream expects no such mark, that is, a closed connection has to be reported as
		// a failure.
		if (0 >= (n = tvk_tls_read(s, buf, sizeof(buf), &error)))
			return line + "|" + error_text(error) + (0 == n ? " (read returned 0)" : "");

		line.append(buf, (size_t)n);
	}

	return line;
}

std::string write_text(tvk_socket_t *s, const std::string &text)
{
	if (NULL == s->tls_ctx)
		return "no TLS connection";

	char *error = NULL;
	ssize_t n = tvk_tls_write(s, text.data(), text.size(), &error);

	// The whole text has to go out in one call; a smaller count is reported as an error as well.
	return (ssize_t)text.size() == n ? "written" : error_text(error);
}

void close_connection(tvk_socket_t *s)
{
	// Comes before close(), because the close notification still needs the descriptor. Also called
	// after failed handshakes, when there is no TLS state to free. s->socket keeps its old number,
	// so a second call needs a new socket_for() in between.
	tvk_tls_close(s);

	if (NULL != s->tls_ctx)
		printf("TLS state left after close\n");

	if (-1 != s->socket)
		close(s->socket);
}

// A process that sends SIGUSR1 to the caller every 2 ms until stopped.
pid_t start_signaller(void)
{
	// target is initialised before fork() runs, so in the new process it still holds the caller's
	// pid.
	pid_t target = getpid(), pid = fork();

	if (0 == pid)
	{
		// Should the caller die without stopping it, the kernel ends this process too; otherwise
		// the loop would run on for ever.
		prctl(PR_SET_PDEATHSIG, SIGKILL);

		for (;;)
		{
			kill(target, SIGUSR1);
			usleep(2000);
		}
	}

	return pid;
}

void stop_process(pid_t pid)
{
	kill(pid, SIGKILL);

	// Reaps the process, so that no zombie is left.
	while (-1 == waitpid(pid, NULL, 0) && EINTR == errno)
		;
}

// A server or client on Python's ssl module.
const char *const PY_PEER = R"PY(
import socket, ssl, struct, sys, time
mode, d = sys.argv[1], sys.argv[2]
if mode.startswith('server'):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(d + '/agent.crt', d + '/agent.key')
    ls = socket.socket()
    ls.bind(('127.0.0.1', 0))
    ls.listen(1)
    print('PORT :%d' % ls.getsockname()[1], flush=True)
    c, _ = ls.accept()
    t = ctx.wrap_socket(c, server_side=True)
    if mode == 'server-slow':
        data = b''
        while not data.endswith(b'\n'):
            data += t.recv(100)
        time.sleep(0.5)
        t.sendall(data[:-1][::-1] + b'\n')
        t.recv(100)
    elif mode == 'server-abrupt':
        t.sendall(b'TVKD\x01')
        time.sleep(0.3)
        t.close()
    elif mode == 'server-reset':
        t.sendall(b'TVKD\x01')
        time.sleep(0.3)
        t.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack('ii', 1, 0))
        t.close()
    elif mode == 'server-stall':
        time.sleep(15)
else:
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.load_verify_locations(d + '/ca.crt')
    ctx.load_cert_chain(d + '/agent.crt', d + '/agent.key')
    t = ctx.wrap_socket(socket.create_connection(('127.0.0.1', int(sys.argv[3]))))
    t.sendall(b'TVKD\x01')
    time.sleep(0.3)
    # take what the server sent after the handshake, so that closing sends no reset
    t.setblocking(False)
    try:
        t.recv(100)
    except ssl.SSLWantReadError:
        pass
    t.close()
)PY";

// Command for the script above, with mode, fixture directory and port as its arguments.
// "server-slow" returns a line reversed after half a second, "server-abrupt" and "client" send
// five bytes and close without a close notification, "server-reset" ends with a TCP reset, and
// "server-stall" sleeps after the handshake. Servers pick their own port and print it; port is for
// the client, where "%PORT%" may stand for with_port() to replace.
std::string py_peer(const std::string &mode, const std::string &port = "")
{
	std::string script = PY_PEER;
	std::string quoted;

	// The script goes to the shell in single quotes, so each quote inside it has to close the
	// string, add an escaped quote and open it again: 'PORT' becomes '\''PORT'\''.
	for (char c : script)
		quoted += '\'' == c ? std::string("'\\''") : std::string(1, c);

	return "python3 -c '" + quoted + "' " + mode + " " + fixtures() + " " + port;
}

std::string s_server(const std::string &args)
{
	// With port 0 the server picks a free one and prints it in its ACCEPT line, which peer_port()
	// reads. It ends after one connection, and -rev sends every line back reversed, so "hello"
	// returns as "olleh".
	return "openssl s_server -accept 127.0.0.1:0 -naccept 1 -rev " + args;
}

// port: a number, or "%PORT%" to be filled in later
std::string s_client(const std::string &port, const std::string &args)
{
	return "openssl s_client -connect 127.0.0.1:" + port + " " + args;
}

// The tables of cases are built before the listening socket exists, so the port is put in
// afterwards. The first "%PORT%" (6 characters) is replaced; a command without one comes back
// unchanged.
std::string with_port(const std::string &cmd, int port)
{
	std::string r = cmd;
	size_t at = r.find("%PORT%");

	if (std::string::npos != at)
		r.replace(at, 6, std::to_string(port));

	return r;
}
} // namespace

// *****************************************************************************
// The client handshake                                                       *
// *****************************************************************************

TEST_F(TlsTcp, ClientHandshakesWithSServer)
{
	// -Verify makes the server insist on a client certificate. In TLS 1.3 the client's handshake
	// can finish before the server has judged that certificate, so the echoed line is what proves
	// that it was accepted.
	const std::string cert = "-cert " + path("agent.crt") + " -key " + path("agent.key") + " -CAfile " +
			path("ca.crt") + " -Verify 1 ";
	const std::string psk = std::string("-nocert -psk ") + PSK_HEX + " -psk_identity tarvik ";

	struct client_case
	{
		const char *name;
		int what;
		unsigned int type;
		// For a certificate connection these are the wanted issuer and subject, for a PSK
		// connection the identity and the key; a NULL key means the configured one.
		const char *arg1, *arg2;
		std::string server_args;
		std::string expected; // the handshake's result, then the echo of "hello"
		bool exchange;
	};

	const client_case cases[] = {
			{"certificate, TLS 1.3", WITH_CERT, TVK_CONN_CERT, NULL, NULL, cert, "connected 4", true},
			{"certificate, TLS 1.2, issuer and subject", WITH_CERT, TVK_CONN_CERT, CA_NAME, AGENT_SUBJECT,
					cert + "-tls1_2", "connected 4", true},
			{"subject alone", WITH_CERT, TVK_CONN_CERT, NULL, AGENT_SUBJECT, cert, "connected 4", false},
			{"empty issuer and subject", WITH_CERT, TVK_CONN_CERT, "", "", cert, "connected 4", false},
			{"subject with blanks after the commas", WITH_CERT, TVK_CONN_CERT, NULL, "CN=agent, O=Tarvik", cert,
					"error: subject: peer: \"CN=agent,O=Tarvik\", required: \"CN=agent, O=Tarvik\"", false},
			{"issuer alone differs", WITH_CERT, TVK_CONN_CERT, "CN=Other CA", AGENT_SUBJECT, cert,
					"error: issuer: peer: \"CN=Tarvik Test CA\", required: \"CN=Other CA\"", false},
			{"issuer and subject differ", WITH_CERT, TVK_CONN_CERT, "CN=Other CA", "CN=agent", cert,
					"error: issuer: peer: \"CN=Tarvik Test CA\", required: \"CN=Other CA\", subject: peer:"
					" \"CN=agent,O=Tarvik\", required: \"CN=agent\"",
					false},
			{"PSK, TLS 1.3", WITH_PSK, TVK_CONN_PSK, "tarvik", NULL, psk, "connected 2", true},
			{"PSK, TLS 1.2", WITH_PSK, TVK_CONN_PSK, "tarvik", NULL, psk + "-tls1_2", "connected 2", true},
			// the key of the call with its identity, not the configured ones
			{"PSK given with the call", WITH_PSK, TVK_CONN_PSK, "other",
					"1111111111111111111111111111111111111111",
					"-nocert -psk 1111111111111111111111111111111111111111 -psk_identity other", "connected 2",
					true},
	};

	for (const client_case &c : cases)
	{
		SCOPED_TRACE(c.name);

		// The pattern of all tests here: the TLS work runs in a child that just prints what
		// happened, and the parent checks the exit status and the printed lines. No assertion is
		// made inside the child, where the parent's googletest would not see it.
		tls_child_result r = tls_run_in_child([&c]() {
			init_tls(PROGRAM_BIT_SENDER, c.what);

			peer_process srv = peer_start(s_server(c.server_args));
			tvk_socket_t s;

			// peer_port() waits for the ACCEPT line, so the connection is not tried before the
			// server listens.
			printf("result: %s\n", client_handshake(&s, peer_port(srv, "ACCEPT"), c.type, c.arg1, c.arg2).c_str());

			if (NULL != s.tls_ctx)
			{
				if (c.exchange)
				{
					// The line feed is needed twice: the server reverses whole lines, and
					// read_line() reads on until it finds one.
					printf("write: %s\n", write_text(&s, "hello\n").c_str());
					printf("read: %s\n", read_line(&s).c_str());
				}

				// Has to precede peer_finish(): the server leaves when its connection ends, and
				// peer_finish() waits for it to leave.
				close_connection(&s);
			}
			else if (-1 != s.socket)
				close(s.socket);

			std::string out = peer_finish(srv);

			// With this variable set, the peer's own output becomes part of r.output, which the
			// failing checks print.
			if (NULL != getenv("TVK_TEST_TLS_PEER"))
				printf("peer: %s\n", out.c_str());

			tvk_tls_free();
		});

		// An ASSERT leaves the whole test, so after a child that ended badly the remaining cases
		// are not run; a failed EXPECT goes on with the next case.
		ASSERT_EQ(0, r.status) << r.output;
		// The line feed pins the end of the result, so "connected 4" followed by anything else
		// does not pass.
		EXPECT_THAT(r.output, HasSubstr("result: " + c.expected + "\n")) << r.output;

		if (c.exchange)
		{
			EXPECT_THAT(r.output, HasSubstr("write: written\nread: olleh\n")) << r.output;
		}

		EXPECT_THAT(r.output, Not(HasSubstr("TLS state left")));
	}
}

TEST_F(TlsTcp, KeyGivenWithTheCallServesThatHandshakeOnly)
{
	tls_child_result r = tls_run_in_child([]() {
		init_tls(PROGRAM_BIT_SENDER, WITH_PSK);

		// Each server knows a single identity and key. Were the key of the first call still in use
		// for the second, the handshake with the "tarvik" server would fail.
		peer_process other = peer_start(s_server("-nocert -psk_identity other"
												 " -psk 1111111111111111111111111111111111111111"));
		peer_process configured =
				peer_start(s_server(std::string("-nocert -psk_identity tarvik -psk ") + PSK_HEX));
		tvk_socket_t s;

		printf("given: %s\n",
				client_handshake(&s, peer_port(other, "ACCEPT"), TVK_CONN_PSK, "other",
						"1111111111111111111111111111111111111111")
						.c_str());
		close_connection(&s);
		printf("configured: %s\n",
				client_handshake(&s, peer_port(configured, "ACCEPT"), TVK_CONN_PSK, "tarvik", NULL).c_str());
		close_connection(&s);
		peer_finish(other);
		peer_finish(configured);
		tvk_tls_free();
	});

	ASSERT_EQ(0, r.status) << r.output;
	EXPECT_THAT(r.output, HasSubstr("given: connected 2\nconfigured: connected 2\n")) << r.output;
}

TEST_F(TlsTcp, ClientHandshakeFailures)
{
	struct failure_case
	{
		const char *name;
		int what;
		unsigned int type;
		const char *arg2;
		// When empty, the port passed to the handshake is 0, so the call must fail by itself,
		// before any traffic.
		std::string server_args; // empty: no server
		std::string expected; // a regular expression for the whole error
	};

	// Source file, line and error code depend on the OpenSSL build, so they are matched as
	// patterns, while the reasons after them are mostly spelled out.
	const std::string file = " file [^ ]+ line [0-9]+: error:[0-9A-F]+:SSL routines::";
	const failure_case cases[] = {
			{"revoked server certificate", WITH_CERT, TVK_CONN_CERT, NULL,
					"-cert " + path("revoked.crt") + " -key " + path("revoked.key"),
					"certificate revoked: SSL_connect\\(\\) set result code to SSL_ERROR_SSL:" + file +
							"certificate verify failed: TLS write fatal alert \"certificate revoked\""},
			{"server certificate from an unknown issuer", WITH_CERT, TVK_CONN_CERT, NULL,
					"-cert " + path("stranger.crt") + " -key " + path("stranger.key"),
					"self-signed certificate: SSL_connect\\(\\) set result code to SSL_ERROR_SSL:" + file +
							"certificate verify failed: TLS write fatal alert \"unknown CA\""},
			{"wrong key", WITH_PSK, TVK_CONN_PSK, "2222222222222222222222222222222222222222",
					std::string("-nocert -psk ") + PSK_HEX + " -psk_identity tarvik",
					"SSL_connect\\(\\) set result code to SSL_ERROR_SSL:" + file + ".*"},
			{"key that is not hex", WITH_PSK, TVK_CONN_PSK, "00112233445566778899aabbccddeeffzz", "",
					"invalid PSK"},
			{"no certificate loaded", WITH_PSK, TVK_CONN_CERT, NULL, "",
					"cannot connect with TLS and certificate: no valid certificate loaded"},
			{"no key loaded", WITH_CERT, TVK_CONN_PSK, NULL, "",
					"cannot connect with TLS and PSK: no valid PSK loaded"},
			{"unencrypted", WITH_CERT, TVK_CONN_UNENCRYPTED, NULL, "", "invalid connection parameters"},
	};

	for (const failure_case &c : cases)
	{
		SCOPED_TRACE(c.name);

		tls_child_result r = tls_run_in_child([&c]() {
			init_tls(PROGRAM_BIT_SENDER, c.what);

			tvk_socket_t s;

			if (c.server_args.empty())
			{
				printf("result: %s\n", client_handshake(&s, 0, c.type, "tarvik", c.arg2).c_str());
			}
			else
			{
				peer_process srv = peer_start(s_server(c.server_args));

				// "tarvik" is the identity for PSK. For the two certificate cases it stands as a
				// wanted issuer that would not match either; the expected error is still the one
				// about the chain, so verification comes before the comparison of names.
				printf("result: %s\n",
						client_handshake(&s, peer_port(srv, "ACCEPT"), c.type, "tarvik", c.arg2).c_str());
				// A failed handshake leaves no TLS state, so closing the plain descriptor is
				// enough.
				close(s.socket);
				peer_finish(srv);
			}

			tvk_tls_free();
		});

		ASSERT_EQ(0, r.status) << r.output;
		// MatchesRegex has to match the entire output. The optional groups at both ends let log
		// lines stand before and after the result line.
		EXPECT_THAT(r.output, MatchesRegex("(.*\n)?result: error: " + c.expected + "\n(.*\n)?")) << r.output;
	}
}

TEST_F(TlsTcp, ClientAgainstPeersThatAreNoTlsServers)
{
	struct raw_case
	{
		const char *name;
		const char *send; // what the peer sends before it stops sending
		char end; // then: 's' it closes its side, 'r' it resets the connection
		std::string expected; // a regular expression for the error
	};

	const raw_case cases[] = {
			{"closes at once", "", 's', "connection closed by peer"},
			{"resets at once", "", 'r', "SSL_connect\\(\\) I/O error: \\[(104|32)\\] .*"},
			{"answers in plain text", "HTTP/1.0 400 Bad Request\r\n\r\n", ' ',
					"SSL_connect\\(\\) set result code to SSL_ERROR_SSL: file [^ ]+ line [0-9]+: error:[0-9A-F]+:SSL"
					" routines::wrong version number"},
			{"says nothing", "", ' ', "SSL_connect\\(\\) timed out"},
	};

	for (const raw_case &c : cases)
	{
		SCOPED_TRACE(c.name);

		tls_child_result r = tls_run_in_child([&c]() {
			init_tls(PROGRAM_BIT_SENDER, WITH_CERT);

			int port, lfd = listen_local(&port);
			tvk_socket_t s;

			// The backlog completes the connection before accept4() is called, so one process can
			// hold both ends without a second one.
			socket_for(&s, connect_local(port));

			int peer = accept4(lfd, NULL, NULL, SOCK_CLOEXEC);

			(void)!write(peer, c.send, strlen(c.send));

			// Just the sending side is shut: our first message can still arrive without provoking
			// a reset, and our read then meets a plain end of stream.
			if ('s' == c.end)
				shutdown(peer, SHUT_WR);

			if ('r' == c.end)
			{
				// Lingering switched on with a time of 0 makes close() send a reset instead of an
				// orderly end.
				struct linger lg = {1, 0};

				setsockopt(peer, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
				close(peer);
				// Gives the reset time to arrive before the handshake starts. Whether the first
				// failing call then reports 104 or 32 is left open in the expected pattern.
				usleep(100000);
			}

			char *error = NULL;
			double start = now();

			tvk_alarm_on(1);

			int res = tvk_tls_connect(&s, TVK_CONN_CERT, NULL, NULL, &error);

			printf("result: %d %s\n", res, error_text(error).c_str());
			printf("elapsed: %d\n", (int)(now() - start + 0.5));
			tvk_alarm_off();
			tvk_tls_free();
		});

		ASSERT_EQ(0, r.status) << r.output;
		EXPECT_THAT(r.output, MatchesRegex("(.*\n)?result: -1 error: " + c.expected + "\n(.*\n)?")) << r.output;
		// Just the silent peer, which sends nothing and does not end either, keeps the handshake
		// waiting until the alarm after 1 second; in the other cases it has to fail in under half
		// a second.
		EXPECT_THAT(r.output,
				HasSubstr(std::string("elapsed: ") + ('\0' == *c.send && ' ' == c.end ? "1" : "0") + "\n"));
	}
}

// *****************************************************************************
// The server handshake                                                       *
// *****************************************************************************

TEST_F(TlsTcp, ServerHandshakes)
{
	const std::string ca = " -CAfile " + path("ca.crt");
	const std::string agent_cert = "-cert " + path("agent.crt") + " -key " + path("agent.key") + ca;
	// Signed by the right CA, so the handshake itself succeeds and the subject check is the one
	// thing left to refuse it.
	const std::string intruder_cert = "-cert " + path("intruder.crt") + " -key " + path("intruder.key") + ca;
	const std::string psk = std::string("-psk ") + PSK_HEX + " -psk_identity tarvik";
	// The right key under an unknown name, so the identity alone makes the difference.
	const std::string bogus_psk = std::string("-psk ") + PSK_HEX + " -psk_identity bogus";
	const std::string gnutls = "gnutls-cli -p %PORT% 127.0.0.1 ";
	const std::string gnutls_cert = "--x509cafile " + path("ca.crt") + " --verify-hostname agent ";

	struct server_case
	{
		const char *name;
		int what;
		unsigned int modes;
		std::string client; // the peer's command, %PORT% for our port
		const char *subject; // TLSServerCertSubject
		std::string expected;
		std::string logged; // a line our side logged, or empty
	};

	// Where both modes are allowed, what the client offers decides: a known identity gives type 2
	// with no name check, anything else has to come with a certificate and gives type 4 followed
	// by the check.
	const server_case cases[] = {
			{"PSK client, TLS 1.3", WITH_CERT | WITH_PSK, TVK_CONN_CERT | TVK_CONN_PSK, s_client("%PORT%", psk),
					AGENT_SUBJECT, "accepted 2", ""},
			{"PSK client, TLS 1.2", WITH_CERT | WITH_PSK, TVK_CONN_CERT | TVK_CONN_PSK,
					s_client("%PORT%", "-tls1_2 -cipher PSK " + psk), AGENT_SUBJECT, "accepted 2", ""},
			{"certificate client with the wanted subject", WITH_CERT | WITH_PSK, TVK_CONN_CERT | TVK_CONN_PSK,
					s_client("%PORT%", agent_cert), AGENT_SUBJECT, "accepted 4, check passed", ""},
			{"certificate client, TLS 1.2", WITH_CERT, TVK_CONN_CERT, s_client("%PORT%", "-tls1_2 " + agent_cert),
					AGENT_SUBJECT, "accepted 4, check passed", ""},
			{"certificate client with another subject", WITH_CERT, TVK_CONN_CERT,
					s_client("%PORT%", intruder_cert), AGENT_SUBJECT,
					"accepted 4, check: error: certificate subject does not match for 127.0.0.1", ""},
			// a PSK identity the agent does not have must not pass as a PSK
			// connection and so skip the subject check
			{"bogus PSK identity with a certificate", WITH_CERT | WITH_PSK, TVK_CONN_CERT | TVK_CONN_PSK,
					s_client("%PORT%", bogus_psk + " " + intruder_cert), AGENT_SUBJECT,
					"accepted 4, check: error: certificate subject does not match for 127.0.0.1",
					"Warning: cannot find requested PSK identity \"bogus\", available PSK identity \"tarvik\"\n"},
			{"bogus PSK identity with a certificate, TLS 1.2", WITH_CERT | WITH_PSK, TVK_CONN_CERT | TVK_CONN_PSK,
					s_client("%PORT%", "-tls1_2 -cipher ALL " + bogus_psk + " " + intruder_cert), AGENT_SUBJECT,
					"accepted 4, check: error: certificate subject does not match for 127.0.0.1", ""},
			{"gnutls PSK client, TLS 1.3", WITH_CERT | WITH_PSK, TVK_CONN_CERT | TVK_CONN_PSK,
					gnutls + "--priority NORMAL:+ECDHE-PSK:+PSK --pskusername tarvik --pskkey " + PSK_HEX,
					AGENT_SUBJECT, "accepted 2", ""},
			{"gnutls PSK client, TLS 1.2", WITH_PSK, TVK_CONN_PSK,
					gnutls +
							"--priority NORMAL:-VERS-ALL:+VERS-TLS1.2:+ECDHE-PSK:+PSK --pskusername tarvik --pskkey " +
							PSK_HEX,
					NULL, "accepted 2", ""},
			{"gnutls certificate client", WITH_CERT | WITH_PSK, TVK_CONN_CERT | TVK_CONN_PSK,
					gnutls + gnutls_cert + "--x509certfile " + path("agent.crt") + " --x509keyfile " +
							path("agent.key"),
					AGENT_SUBJECT, "accepted 4, check passed", ""},
			{"gnutls bogus PSK identity with a certificate", WITH_CERT | WITH_PSK, TVK_CONN_CERT | TVK_CONN_PSK,
					gnutls + gnutls_cert + "--priority NORMAL:+ECDHE-PSK:+PSK --pskusername bogus --pskkey " +
							PSK_HEX + " --x509certfile " + path("intruder.crt") + " --x509keyfile " +
							path("intruder.key"),
					AGENT_SUBJECT, "accepted 4, check: error: certificate subject does not match for 127.0.0.1",
					"Warning: cannot find requested PSK identity \"bogus\", available PSK identity \"tarvik\"\n"},
			{"issuer that differs", WITH_CERT, TVK_CONN_CERT, s_client("%PORT%", agent_cert), NULL,
					"accepted 4, check: error: certificate issuer does not match for 127.0.0.1", ""},
	};

	for (const server_case &c : cases)
	{
		SCOPED_TRACE(c.name);

		tls_child_result r = tls_run_in_child([&c]() {
			// The wanted issuer is chosen by the name of the case, not by a field, so the string
			// here and the name in the table have to be changed together.
			init_tls(PROGRAM_BIT_AGENTD, c.what, 0 == strcmp(c.name, "issuer that differs") ? "CN=Other CA" : NULL,
					c.subject);

			// Listening starts before the peer does, so its connection attempt cannot be refused,
			// however early it comes.
			int port, lfd = listen_local(&port);
			peer_process cli = peer_start(with_port(c.client, port) + " </dev/null");
			tvk_socket_t s;

			close(cli.in);
			// The command takes its input from /dev/null, so the pipe is not needed. The -1 tells
			// peer_finish() that it is closed already.
			cli.in = -1;
			printf("result: %s\n", server_handshake(&s, lfd, c.modes).c_str());
			close_connection(&s);

			std::string out = peer_finish(cli);

			if (NULL != getenv("TVK_TEST_TLS_PEER"))
				printf("peer: %s\n", out.c_str());

			tvk_tls_free();
		});

		ASSERT_EQ(0, r.status) << r.output;
		EXPECT_THAT(r.output, HasSubstr("result: " + c.expected + "\n")) << r.output;
		EXPECT_THAT(r.output, Not(HasSubstr("TLS state left")));

		if (!c.logged.empty())
		{
			EXPECT_THAT(r.output, HasSubstr(c.logged));
		}
	}
}

TEST_F(TlsTcp, ServerHandshakeFailures)
{
	const std::string ca = " -CAfile " + path("ca.crt");
	const std::string file = " file [^ ]+ line [0-9]+: error:[0-9A-F]+:SSL routines::";

	struct failure_case
	{
		const char *name;
		int what;
		unsigned int modes;
		// All clients but the raw one get their input from /dev/null, added where they are
		// started.
		std::string client_args; // for s_client; empty: a raw peer that sends only the first byte
		std::string expected; // a regular expression for the whole error
	};

	const failure_case cases[] = {
			{"revoked client certificate", WITH_CERT, TVK_CONN_CERT,
					"-cert " + path("revoked.crt") + " -key " + path("revoked.key") + ca,
					"certificate revoked: TLS handshake set result code to 1:" + file +
							"certificate verify failed: TLS write fatal alert \"certificate revoked\""},
			{"client without a certificate", WITH_CERT | WITH_PSK, TVK_CONN_CERT | TVK_CONN_PSK, ca,
					"TLS handshake set result code to 1:" + file + "peer did not return a certificate(: TLS .*)?"},
			{"identity the agent does not have", WITH_PSK, TVK_CONN_PSK,
					std::string("-psk ") + PSK_HEX + " -psk_identity intruder",
					"TLS handshake set result code to 1:" + file + ".*"},
			{"certificates, but none loaded", WITH_PSK, TVK_CONN_CERT, ca,
					"not ready for certificate-based incoming connection: certificate not loaded"},
			{"PSK, but none loaded", WITH_CERT, TVK_CONN_PSK, ca,
					"not ready for PSK-based incoming connection: PSK not loaded"},
			{"client that stops after the first byte", WITH_CERT, TVK_CONN_CERT, "", "SSL_accept\\(\\) timed out"},
	};

	for (const failure_case &c : cases)
	{
		SCOPED_TRACE(c.name);

		tls_child_result r = tls_run_in_child([&c]() {
			init_tls(PROGRAM_BIT_AGENTD, c.what);

			int port, lfd = listen_local(&port), raw = -1;
			peer_process cli = {-1, -1, -1, ""};
			tvk_socket_t s;

			if (c.client_args.empty())
			{
				// 0x16 is the type byte of a TLS handshake record, so the server takes this for
				// the start of a handshake and waits for the rest. raw stays open meanwhile: the
				// server must see silence, not the end of the connection.
				raw = connect_local(port);
				(void)!write(raw, "\x16", 1);
			}
			else
				cli = peer_start(s_client(std::to_string(port), c.client_args) + " </dev/null");

			double start = now();

			tvk_alarm_on(1);
			printf("result: %s\n", server_handshake(&s, lfd, c.modes).c_str());
			printf("elapsed: %d\n", (int)(now() - start + 0.5));
			tvk_alarm_off();
			close_connection(&s);

			// The raw peer has no process. Calling peer_finish() for it would use -1 as pid, which
			// makes waitpid() wait for any child.
			if (-1 != cli.pid)
			{
				close(cli.in);
				cli.in = -1;
				peer_finish(cli);
			}

			tvk_tls_free();
		});

		ASSERT_EQ(0, r.status) << r.output;
		EXPECT_THAT(r.output, MatchesRegex("(.*\n)?result: error: " + c.expected + "\n(.*\n)?")) << r.output;
		// Just the raw peer runs into the 1 second alarm; every other case has to fail in under
		// half a second.
		EXPECT_THAT(r.output, HasSubstr(std::string("elapsed: ") + (c.client_args.empty() ? "1" : "0") + "\n"));
		EXPECT_THAT(r.output, Not(HasSubstr("TLS state left")));
	}
}

// *****************************************************************************
// Transfer and the ends of a stream                                          *
// *****************************************************************************

TEST_F(TlsTcp, ServerExchangesWithSClient)
{
	tls_child_result r = tls_run_in_child([]() {
		init_tls(PROGRAM_BIT_AGENTD, WITH_PSK);

		int port, lfd = listen_local(&port);
		// stays until we close
		peer_process cli = peer_start(s_client(
				std::to_string(port), std::string("-quiet -ign_eof -psk ") + PSK_HEX + " -psk_identity tarvik"));
		tvk_socket_t s;

		// Written before the handshake has begun; the line waits in the pipe until s_client is
		// connected and passes it on.
		peer_send(cli, "ping\n");
		printf("result: %s\n", server_handshake(&s, lfd, TVK_CONN_PSK).c_str());
		printf("read: %s", read_line(&s).c_str());
		printf("write: %s\n", write_text(&s, "pong\n").c_str());
		close_connection(&s);
		printf("peer: %s\n", peer_finish(cli).c_str());

		tvk_tls_conn_attr_t attr;

		// Asked after the connection has been closed: the identity "tarvik" with its length of 6
		// is still expected, and a usage count of 0.
		int res = tvk_tls_get_attr_psk(&s, &attr);

		printf("psk attributes: %d %s %zu, usage %u\n", res, attr.psk_identity, attr.psk_identity_len,
				tvk_tls_get_psk_usage());
		tvk_tls_free();
	});

	ASSERT_EQ(0, r.status) << r.output;
	EXPECT_THAT(r.output, HasSubstr("result: accepted 2\nread: ping\nwrite: written\n"));
	EXPECT_THAT(r.output, MatchesRegex("(.*\n)?peer: (.*\n)?pong\n(.*\n)?"));
	EXPECT_THAT(r.output, HasSubstr("psk attributes: 0 tarvik 6, usage 0\n"));
	EXPECT_THAT(r.output, Not(HasSubstr("SSL_shutdown()")));
}

TEST_F(TlsTcp, EndsOfTheStream)
{
	struct end_case
	{
		const char *name;
		bool we_serve;
		std::string peer; // the peer's command, %PORT% for our port
		std::string expected; // what the reads gave
	};

	const end_case cases[] = {
			{"client's close notification", true,
					"openssl s_client -connect 127.0.0.1:%PORT% -CAfile " + path("ca.crt") + " -cert " +
							path("agent.crt") + " -key " + path("agent.key") + " </dev/null",
					"|error: connection closed during read"},
			{"client closes without notification", true, py_peer("client", "%PORT%"),
					"TVKD\x01|error: connection closed during read"},
			{"server closes without notification", false, py_peer("server-abrupt"),
					"TVKD\x01|error: connection closed during read"},
			// and no close notification is tried on the broken connection
			{"server resets the connection", false, py_peer("server-reset"),
					"TVKD\x01|error: TLS read set result code to 5: [104] Connection reset by peer"},
	};

	for (const end_case &c : cases)
	{
		SCOPED_TRACE(c.name);

		// None of the peers sends a line feed, so read_line() reads on past the data until the
		// stream ends and returns both, as in "TVKD\x01|error: ...". The script's pause of 0.3 s
		// before closing gives our side time to take the five bytes first, which matters most for
		// the reset, since that may discard unread data.
		tls_child_result r = tls_run_in_child([&c]() {
			init_tls(c.we_serve ? PROGRAM_BIT_AGENTD : PROGRAM_BIT_SENDER, WITH_CERT);

			tvk_socket_t s;
			peer_process peer;

			if (c.we_serve)
			{
				// The order differs by role: as a server we need the port before the peer can be
				// told where to connect, as a client we learn it from the peer's output.
				int port, lfd = listen_local(&port);

				peer = peer_start(with_port(c.peer, port));
				printf("result: %s\n", server_handshake(&s, lfd, TVK_CONN_CERT).c_str());
			}
			else
			{
				peer = peer_start(c.peer);
				printf("result: %s\n",
						client_handshake(&s, peer_port(peer, "PORT"), TVK_CONN_CERT, NULL, NULL).c_str());
			}

			printf("read: %s\n", read_line(&s).c_str());
			close_connection(&s);
			peer_finish(peer);
			tvk_tls_free();
		});

		ASSERT_EQ(0, r.status) << r.output;
		// No issuer or subject is configured here, so the server side's check has to pass.
		EXPECT_THAT(r.output, MatchesRegex("(.*\n)?result: (accepted 4, check passed|connected 4)\n(.*\n)?"))
				<< r.output;
		EXPECT_THAT(r.output, HasSubstr("\nread: " + c.expected + "\n")) << r.output;
		// A message about SSL_shutdown() would mean that closing tried to notify a peer whose
		// connection was already over, and failed.
		EXPECT_THAT(r.output, Not(HasSubstr("SSL_shutdown()")));
	}
}

TEST_F(TlsTcp, TransferTimesOut)
{
	tls_child_result r = tls_run_in_child([]() {
		init_tls(PROGRAM_BIT_SENDER, WITH_CERT);

		peer_process srv = peer_start(py_peer("server-stall"));
		tvk_socket_t s;
		char buf[16384], *error = NULL;
		double start;
		ssize_t n;

		memset(buf, 'x', sizeof(buf));
		printf("result: %s\n", client_handshake(&s, peer_port(srv, "PORT"), TVK_CONN_CERT, NULL, NULL).c_str());

		if (NULL == s.tls_ctx)
		{
			// Without the signal, peer_finish() would wait for the peer to end by itself. The
			// result line already printed makes the parent's check fail.
			kill(srv.pid, SIGTERM);
			peer_finish(srv);
			return;
		}

		// the peer never answers
		start = now();
		tvk_alarm_on(1);
		n = tvk_tls_read(&s, buf, sizeof(buf), &error);
		printf("read: %zd %s\n", n, error_text(error).c_str());
		printf("elapsed: %d\n", (int)(now() - start + 0.5));
		error = NULL;

		// the alarm fired before the call: no wait at all
		start = now();
		// No new tvk_alarm_on() here: the flag set by the first alarm is still up.
		n = tvk_tls_read(&s, buf, sizeof(buf), &error);
		printf("read again: %zd %s\n", n, error_text(error).c_str());
		printf("elapsed: %d\n", (int)(now() - start + 0.5));
		error = NULL;

		// an alarm whose handler does not tell: its end still ends the wait
		struct sigaction quiet = {}, saved;

		// This handler interrupts the call but sets no flag, so the read has to notice the end of
		// the time-out in some other way. The expected second of waiting also shows that the flag
		// left by the first alarm no longer counts after tvk_alarm_on().
		quiet.sa_handler = [](int) {};
		sigaction(SIGALRM, &quiet, &saved);
		start = now();
		tvk_alarm_on(1);
		n = tvk_tls_read(&s, buf, sizeof(buf), &error);
		printf("unnoticed: %zd %s\n", n, error_text(error).c_str());
		printf("elapsed: %d\n", (int)(now() - start + 0.5));
		// The writes below need the handler that sets the flag again.
		sigaction(SIGALRM, &saved, NULL);
		error = NULL;

		// the peer never reads: writes go on until the buffers are full
		start = now();
		tvk_alarm_on(1);

		long long total = 0;

		// Writes succeed as long as the socket buffers on both sides have room, then one blocks
		// until the alarm. A total above 0 shows that the time-out struck a later write and not
		// the first.
		while (0 < (n = tvk_tls_write(&s, buf, sizeof(buf), &error)))
			total += n;

		printf("write: %zd %s after %s\n", n, error_text(error).c_str(), 0 < total ? "data" : "nothing");
		printf("elapsed: %d\n", (int)(now() - start + 0.5));
		tvk_alarm_off();

		// nor does the close wait for room that a peer reading nothing never makes
		start = now();
		// The alarm is off by now, so nothing from outside would cut a wait short; the close has
		// to return by itself.
		close_connection(&s);
		printf("closed: elapsed %d\n", (int)(now() - start + 0.5));

		kill(srv.pid, SIGTERM); // timeout(1) hands it on to the peer
		peer_finish(srv);
		tvk_tls_free();
	});

	ASSERT_EQ(0, r.status) << r.output;
	// One string for all the lines, so their order is checked as well and nothing may be printed
	// between them.
	EXPECT_THAT(r.output,
			HasSubstr("result: connected 4\nread: -1 error: SSL_read() timed out\nelapsed: 1\n"
					  "read again: -1 error: SSL_read() timed out\nelapsed: 0\n"
					  "unnoticed: -1 error: SSL_read() timed out\nelapsed: 1\n"
					  "write: -1 error: SSL_write() timed out after data\nelapsed: 1\n"))
			<< r.output;
	EXPECT_THAT(r.output, HasSubstr("closed: elapsed 0\n")) << r.output;
}

TEST_F(TlsTcp, OtherSignalsDoNotEndTheCalls)
{
	tls_child_result r = tls_run_in_child([]() {
		init_tls(PROGRAM_BIT_SENDER, WITH_CERT);

		// the peer answers after half a second, while SIGUSR1 comes every 2 ms
		peer_process srv = peer_start(py_peer("server-slow"));
		int port = peer_port(srv, "PORT");
		// Started before the connection is made, so that connecting, handshake, write and read all
		// run under the signals.
		pid_t signaller = start_signaller();
		tvk_socket_t s;

		// An upper limit in case a call gets stuck: far above the half second the peer takes, so
		// it does not fire in a good run.
		tvk_alarm_on(10);
		printf("result: %s\n", client_handshake(&s, port, TVK_CONN_CERT, CA_NAME, AGENT_SUBJECT).c_str());
		printf("write: %s\n", write_text(&s, "olleh\n").c_str());
		printf("read: %s", read_line(&s).c_str());
		tvk_alarm_off();
		// Stopped before the count is printed, so the number is final, and before peer_finish(),
		// because the forked process holds copies of the peer's pipe ends.
		stop_process(signaller);
		// Half a second at one signal every 2 ms makes up to about 250. Asking for more than 50
		// leaves room for a slow machine and still proves that the calls were interrupted many
		// times.
		printf("signals: %s\n", 50 < usr1_count ? "many" : std::to_string(usr1_count).c_str());
		close_connection(&s);
		peer_finish(srv);
		tvk_tls_free();
	});

	ASSERT_EQ(0, r.status) << r.output;
	EXPECT_THAT(r.output, HasSubstr("result: connected 4\nwrite: written\nread: hello\nsignals: many\n"))
			<< r.output;
}

// *****************************************************************************
// Distinguished names                                                        *
// *****************************************************************************

TEST_F(TlsTcp, DistinguishedNamesInRfc2253Form)
{
	tls_child_result r = tls_run_in_child([]() {
		X509_NAME *name = X509_NAME_new();
		// In the order in which they are added to the name; the RFC 2253 text lists them the other
		// way round, so "C" comes out last.
		const char *entries[][2] = {
				{"C", "LV"},
				{"L", "R\xC4\xABga"},
				{"O", "Tarvik, Inc."},
				{"OU", "a+b;c=d"},
				{"OU", "tab\there"},
				{"CN", "#1 \"q\" <x> back\\slash"},
				{"CN", " lead and trail "},
				{"1.2.3.4", "abc"},
		};

		for (const auto &e : entries)
			X509_NAME_add_entry_by_txt(name, e[0], MBSTRING_UTF8, (const unsigned char *)e[1], -1, -1, 0);

		char buf[4097], *error = NULL;

		if (SUCCEED == tvk_x509_dn_gets(name, buf, sizeof(buf), &error))
		{
			size_t len = strlen(buf);

			printf("name: %s\n", buf);
			// The size counts the terminating zero byte: len + 1 just fits and has to give 0,
			// while len is one byte short and must be refused, not answered with a cut-off name.
			printf("exact fit: %d\n", tvk_x509_dn_gets(name, buf, len + 1, &error));
			int res = tvk_x509_dn_gets(name, buf, len, &error);

			printf("one short: %d %s\n", res, error_text(error).c_str());
		}
		else
			printf("%s\n", error_text(error).c_str());

		X509_NAME_free(name);

		// a certificate may have an empty subject
		name = X509_NAME_new();
		// Puts something other than an empty string into the buffer, so that the empty result
		// proves the call wrote the terminator itself.
		buf[0] = 'x';
		error = NULL;

		int res = tvk_x509_dn_gets(name, buf, sizeof(buf), &error);

		printf("empty: %d \"%s\"\n", res, buf);
		X509_NAME_free(name);
	});

	ASSERT_EQ(0, r.status) << r.output;
	// Compared as a whole, so nothing else may be printed. The type known by number alone comes
	// out as its DER bytes in hex: 0C for a UTF-8 string, 03 for the length, 616263 for "abc".
	// Blanks are escaped just at the ends of a value and "#" at its start, the tab becomes \09,
	// and the two UTF-8 bytes in "L" stay as they are.
	EXPECT_EQ("name: 1.2.3.4=#0C03616263,CN=\\ lead and trail\\ ,CN=\\#1 \\\"q\\\" \\<x\\> back\\\\slash,"
			  "OU=tab\\09here,OU=a\\+b\\;c=d,O=Tarvik\\, Inc.,L=R\xC4\xABga,C=LV\n"
			  "exact fit: 0\none short: -1 error: output buffer too small\n"
			  "empty: 0 \"\"\n",
			r.output);
}
