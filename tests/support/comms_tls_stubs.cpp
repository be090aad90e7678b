// Stand-ins for the TLS handshakes and transfer, only until the TLS layer
// defines them: weak, so the real definitions take over wherever they are
// linked.  Every handshake and transfer fails.
#include "common.h"
#include "comms.h"

__attribute__((weak)) int tvk_tls_connect(tvk_socket_t *s, unsigned int tls_connect, const char *tls_arg1,
		const char *tls_arg2, char **error)
{
	(void)s;
	(void)tls_connect;
	(void)tls_arg1;
	(void)tls_arg2;
	*error = tvk_strdup(NULL, "TLS handshake is not available");

	return FAIL;
}

__attribute__((weak)) int tvk_tls_accept(tvk_socket_t *s, unsigned int tls_accept, char **error)
{
	(void)s;
	(void)tls_accept;
	*error = tvk_strdup(NULL, "TLS handshake is not available");

	return FAIL;
}

__attribute__((weak)) ssize_t tvk_tls_write(tvk_socket_t *s, const char *buf, size_t len, char **error)
{
	(void)s;
	(void)buf;
	(void)len;
	*error = tvk_strdup(NULL, "TLS write is not available");

	return -1;
}

__attribute__((weak)) ssize_t tvk_tls_read(tvk_socket_t *s, char *buf, size_t len, char **error)
{
	(void)s;
	(void)buf;
	(void)len;
	*error = tvk_strdup(NULL, "TLS read is not available");

	return -1;
}

__attribute__((weak)) void tvk_tls_close(tvk_socket_t *s)
{
	(void)s;
}
