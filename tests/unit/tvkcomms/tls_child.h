// Runs a piece of TLS code in a forked child: the code ends its process on
// every refusal, and the library can be cleaned up only once per process.
#ifndef TVK_TEST_TLS_CHILD_H
#define TVK_TEST_TLS_CHILD_H

#include "common.h"
#include "tls.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

struct tls_child_result
{
	int status; // exit status, or -1 when ended by a signal
	std::string output; // standard output and standard error
};

// Every TLS setting back to "not given".
inline void tls_reset_settings(void)
{
	char **const all[] = {&CONFIG_TLS_CONNECT, &CONFIG_TLS_ACCEPT, &CONFIG_TLS_CA_FILE, &CONFIG_TLS_CRL_FILE,
			&CONFIG_TLS_SERVER_CERT_ISSUER, &CONFIG_TLS_SERVER_CERT_SUBJECT, &CONFIG_TLS_CERT_FILE,
			&CONFIG_TLS_KEY_FILE, &CONFIG_TLS_PSK_IDENTITY, &CONFIG_TLS_PSK_FILE, &CONFIG_TLS_CIPHER_CERT13,
			&CONFIG_TLS_CIPHER_CERT, &CONFIG_TLS_CIPHER_PSK13, &CONFIG_TLS_CIPHER_PSK, &CONFIG_TLS_CIPHER_ALL13,
			&CONFIG_TLS_CIPHER_ALL, &CONFIG_TLS_CIPHER_CMD13, &CONFIG_TLS_CIPHER_CMD};

	for (char **p : all)
		*p = NULL;

	configured_tls_connect_mode = TVK_CONN_UNENCRYPTED;
	configured_tls_accept_modes = TVK_CONN_UNENCRYPTED;
}

// f runs in the child with both output streams going to the result; when
// it returns, the child ends with status 0.
template <class F> tls_child_result tls_run_in_child(F f)
{
	tls_child_result result = {-1, ""};
	int fds[2];

	fflush(stdout);
	fflush(stderr);

	if (-1 == pipe2(fds, O_CLOEXEC))
		return result;

	pid_t pid = fork();

	if (0 == pid)
	{
		dup2(fds[1], STDOUT_FILENO);
		dup2(fds[1], STDERR_FILENO);
		close(fds[0]);
		close(fds[1]);
		alarm(60);
		f();
		fflush(stdout);
		fflush(stderr);
		_exit(0);
	}

	close(fds[1]);

	char buf[4096];
	ssize_t n;

	while (0 < (n = read(fds[0], buf, sizeof(buf))) || (-1 == n && EINTR == errno))
	{
		if (0 < n)
			result.output.append(buf, (size_t)n);
	}

	close(fds[0]);

	int status;

	while (-1 == waitpid(pid, &status, 0) && EINTR == errno)
		;

	result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;

	if (WIFSIGNALED(status))
		result.output += "killed by signal " + std::to_string(WTERMSIG(status)) + "\n";

	return result;
}

#endif
