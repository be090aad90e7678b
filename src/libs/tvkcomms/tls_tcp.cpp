// TLS on one connection: the client and server handshakes, reading, writing
// and closing, the checks of the peer certificate's issuer and subject, and
// distinguished names as text.
//
// The library works on the socket in non-blocking mode, and every wait for
// the peer is a poll on the time left on the process alarm: no call can
// block past the alarm even when it fires between a check and the call, and
// another signal only makes the wait start again.
#include "common.h"
#include "comms.h"
#include "log.h"
#include "tls.h"
#include "tvkkey.h"
#include "tvktime.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/time.h>

#include <openssl/err.h>
#include <openssl/x509.h>

#define TVK_NULL2EMPTY(str) (NULL != (str) ? (str) : "")

namespace
{
// Puts a descriptor into non-blocking mode for one library call and back.
class nonblocking_guard
{
  public:
	explicit nonblocking_guard(int fd) : fd_(fd), flags_(fcntl(fd, F_GETFL))
	{
		if (-1 != flags_ && 0 == (flags_ & O_NONBLOCK))
			(void)fcntl(fd_, F_SETFL, flags_ | O_NONBLOCK);
	}

	~nonblocking_guard()
	{
		if (-1 != flags_ && 0 == (flags_ & O_NONBLOCK))
			(void)fcntl(fd_, F_SETFL, flags_);
	}

	nonblocking_guard(const nonblocking_guard &) = delete;
	nonblocking_guard &operator=(const nonblocking_guard &) = delete;

  private:
	int fd_;
	int flags_;
};

// The outcome of one library call carried to its end.
struct tls_call_result
{
	int rc; // the call's last result
	int err; // its SSL_get_error() code, SSL_ERROR_NONE when it completed
	int sys_errno; // errno right after the call
	int timed_out; // the alarm (or the time it had left) ended the call
};

// Waits until fd is ready for events, at most for the time left on the
// alarm (without an alarm, for as long as it takes).  FAIL once the alarm
// fired or its time ran out.  *armed remembers across the waits of one call
// that an alarm was seen: when it is gone, it has fired, noticed or not.
int tls_wait(int fd, short events, int *armed)
{
	for (;;)
	{
		struct itimerval left;
		int timeout_ms = -1;

		// the timer first: an alarm that expires after this reading is
		// caught by the flag test or shortens the poll below
		if (0 == getitimer(ITIMER_REAL, &left) && (0 != left.it_value.tv_sec || 0 != left.it_value.tv_usec))
		{
			long long ms = (long long)left.it_value.tv_sec * 1000 + (left.it_value.tv_usec + 999) / 1000;

			timeout_ms = INT_MAX < ms ? INT_MAX : (int)ms;
			*armed = 1;
		}
		else if (0 != *armed)
			return FAIL;

		if (SUCCEED == tvk_alarm_timed_out())
			return FAIL;

		struct pollfd pfd = {fd, events, 0};
		int rc = poll(&pfd, 1, timeout_ms);

		if (0 < rc)
			return SUCCEED;

		if (0 == rc)
			return FAIL;

		// any other failure is met by the library call itself
		if (EINTR != errno)
			return SUCCEED;
	}
}

// Repeats a library call on the non-blocking socket until it completes
// (a result above 0, or 0 and above when zero_done) or fails for good.
template <class F> tls_call_result tls_call(SSL *ssl, int fd, bool zero_done, F call)
{
	tls_call_result r = {0, SSL_ERROR_NONE, 0, 0};
	int armed = 0;

	for (;;)
	{
		short events;

		errno = 0;
		r.rc = call();
		r.sys_errno = errno;

		if (0 < r.rc || (zero_done && 0 == r.rc))
		{
			r.err = SSL_ERROR_NONE;
			return r;
		}

		switch (r.err = SSL_get_error(ssl, r.rc))
		{
			case SSL_ERROR_WANT_READ:
				events = POLLIN;
				break;
			case SSL_ERROR_WANT_WRITE:
				events = POLLOUT;
				break;
			case SSL_ERROR_SYSCALL:
				// a signal other than the alarm does not end the call
				if (EINTR == r.sys_errno && 0 == ERR_peek_error() && SUCCEED != tvk_alarm_timed_out())
					continue;
				return r;
			default:
				return r;
		}

		if (SUCCEED != tls_wait(fd, events, &armed))
		{
			r.timed_out = 1;
			return r;
		}
	}
}

// The library since 3.0 reports a peer that closed the connection without
// a close notification as a protocol error; that is the peer closing.
bool tls_peer_closed(int err)
{
	if (SSL_ERROR_SSL != err)
		return false;

	unsigned long e = ERR_peek_last_error();

	return ERR_LIB_SSL == ERR_GET_LIB(e) && SSL_R_UNEXPECTED_EOF_WHILE_READING == ERR_GET_REASON(e);
}

// the library's queued error texts and the last alert, appended
void tls_append_errors(char **error, size_t *alloc, size_t *offset)
{
	tvk_tls_error_msg(error, alloc, offset);
	tvk_strcpy_alloc(error, alloc, offset, info_buf);
}

// the connection object and the TLS state of a failed handshake
void tls_free_state(tvk_socket_t *s)
{
	if (NULL == s->tls_ctx)
		return;

	if (NULL != s->tls_ctx->ctx)
		SSL_free(s->tls_ctx->ctx);

	tvk_free(s->tls_ctx);
}

// whether the handshake that completed was keyed by the pre-shared key
bool tls_negotiated_psk(const SSL *ssl)
{
	// TLS 1.3 takes an external key as the resumption of a session built
	// from it, and session resumption is otherwise off
	if (TLS1_3_VERSION == SSL_version(ssl))
		return 1 == SSL_session_reused(ssl);

	const SSL_CIPHER *cipher = SSL_get_current_cipher(ssl);

	return NULL != cipher && NID_auth_psk == SSL_CIPHER_get_auth_nid(cipher);
}
} // namespace

// *****************************************************************************
// Distinguished names and the peer certificate                               *
// *****************************************************************************

int tvk_x509_dn_gets(X509_NAME *dn, char *buf, size_t size, char **error)
{
	BIO *bio;
	char *data;
	long len;
	int ret = FAIL;

	if (NULL == (bio = BIO_new(BIO_s_mem())))
	{
		*error = tvk_strdup(*error, "cannot create BIO");
		return FAIL;
	}

	// RFC 2253, but UTF-8 stays as it is rather than escaped byte by byte
	if (0 > X509_NAME_print_ex(bio, dn, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB))
	{
		*error = tvk_strdup(*error, "cannot print distinguished name");
		goto out;
	}

	if (0 > (len = BIO_get_mem_data(bio, &data)) || size <= (size_t)len)
	{
		*error = tvk_strdup(*error, "output buffer too small");
		goto out;
	}

	// an empty name leaves the stream without any data, not even a pointer
	if (0 < len)
		memcpy(buf, data, (size_t)len);

	buf[len] = '\0';
	ret = SUCCEED;
out:
	BIO_free(bio);

	return ret;
}

static void tvk_log_peer_cert(const char *function_name, const tvk_tls_context_t *tls_ctx)
{
	if (!TVK_CHECK_LOG_LEVEL(LOGLEVEL_DEBUG))
		return;

	X509 *cert;
	char issuer[4097], subject[4097], *error = NULL;

	if (NULL == (cert = SSL_get1_peer_certificate(tls_ctx->ctx)))
	{
		tarvik_log(LOGLEVEL_DEBUG, "%s() cannot obtain peer certificate", function_name);
		return;
	}

	if (SUCCEED != tvk_x509_dn_gets(X509_get_issuer_name(cert), issuer, sizeof(issuer), &error))
		tarvik_log(LOGLEVEL_DEBUG, "%s() cannot obtain peer certificate issuer: %s", function_name, error);
	else if (SUCCEED != tvk_x509_dn_gets(X509_get_subject_name(cert), subject, sizeof(subject), &error))
		tarvik_log(LOGLEVEL_DEBUG, "%s() cannot obtain peer certificate subject: %s", function_name, error);
	else
		tarvik_log_printable(LOGLEVEL_DEBUG, "%s() peer certificate issuer:\"%s\" subject:\"%s\"", function_name,
				issuer, subject);

	tvk_free(error);
	X509_free(cert);
}

// The server certificate's issuer and subject against the required texts
// (a NULL or empty one is not checked): SUCCEED, or FAIL with *error.
static int tvk_verify_issuer_subject(
		const tvk_tls_context_t *tls_ctx, const char *issuer, const char *subject, char **error)
{
	char tls_issuer[4097], tls_subject[4097];
	int issuer_mismatch = 0, subject_mismatch = 0, ret = FAIL;
	X509 *cert;

	if (NULL == (cert = SSL_get1_peer_certificate(tls_ctx->ctx)))
	{
		*error = tvk_strdup(*error, "cannot obtain peer certificate");
		return FAIL;
	}

	if (NULL != issuer && '\0' != *issuer)
	{
		if (SUCCEED != tvk_x509_dn_gets(X509_get_issuer_name(cert), tls_issuer, sizeof(tls_issuer), error))
			goto out;

		issuer_mismatch = 0 != strcmp(tls_issuer, issuer);
	}

	if (NULL != subject && '\0' != *subject)
	{
		if (SUCCEED != tvk_x509_dn_gets(X509_get_subject_name(cert), tls_subject, sizeof(tls_subject), error))
			goto out;

		subject_mismatch = 0 != strcmp(tls_subject, subject);
	}

	if (0 != issuer_mismatch && 0 != subject_mismatch)
	{
		*error = tvk_dsprintf(*error,
				"issuer: peer: \"%s\", required: \"%s\", subject: peer: \"%s\", required:"
				" \"%s\"",
				tls_issuer, issuer, tls_subject, subject);
	}
	else if (0 != issuer_mismatch)
		*error = tvk_dsprintf(*error, "issuer: peer: \"%s\", required: \"%s\"", tls_issuer, issuer);
	else if (0 != subject_mismatch)
		*error = tvk_dsprintf(*error, "subject: peer: \"%s\", required: \"%s\"", tls_subject, subject);
	else
		ret = SUCCEED;
out:
	X509_free(cert);

	return ret;
}

int tvk_tls_get_attr_cert(const tvk_socket_t *s, tvk_tls_conn_attr_t *attr)
{
	X509 *cert;
	char *error = NULL;
	int ret = FAIL;

	if (NULL == s->tls_ctx || NULL == s->tls_ctx->ctx ||
			NULL == (cert = SSL_get1_peer_certificate(s->tls_ctx->ctx)))
	{
		tarvik_log(LOGLEVEL_WARNING, "no peer certificate, SSL_get_peer_certificate() returned NULL");
		return FAIL;
	}

	if (SUCCEED != tvk_x509_dn_gets(X509_get_issuer_name(cert), attr->issuer, sizeof(attr->issuer), &error))
		tarvik_log(LOGLEVEL_WARNING, "error while getting issuer name: \"%s\"", error);
	else if (SUCCEED !=
			tvk_x509_dn_gets(X509_get_subject_name(cert), attr->subject, sizeof(attr->subject), &error))
		tarvik_log(LOGLEVEL_WARNING, "error while getting subject name: \"%s\"", error);
	else
		ret = SUCCEED;

	tvk_free(error);
	X509_free(cert);

	return ret;
}

int tvk_tls_get_attr_psk(const tvk_socket_t *s, tvk_tls_conn_attr_t *attr)
{
	(void)s;

	if ('\0' == incoming_connection_psk_id[0])
		return FAIL;

	attr->psk_identity = incoming_connection_psk_id;
	attr->psk_identity_len = strlen(incoming_connection_psk_id);

	return SUCCEED;
}

unsigned int tvk_tls_get_psk_usage(void)
{
	return psk_usage;
}

int tvk_check_server_issuer_subject(tvk_socket_t *sock, char **error)
{
	tvk_tls_conn_attr_t attr;

	if (SUCCEED != tvk_tls_get_attr_cert(sock, &attr))
	{
		THIS_SHOULD_NEVER_HAPPEN;
		*error = tvk_dsprintf(*error, "cannot get connection attributes for connection from %s", sock->peer);
		return FAIL;
	}

	if (NULL != CONFIG_TLS_SERVER_CERT_ISSUER && 0 != strcmp(CONFIG_TLS_SERVER_CERT_ISSUER, attr.issuer))
	{
		*error = tvk_dsprintf(*error, "certificate issuer does not match for %s", sock->peer);
		return FAIL;
	}

	if (NULL != CONFIG_TLS_SERVER_CERT_SUBJECT && 0 != strcmp(CONFIG_TLS_SERVER_CERT_SUBJECT, attr.subject))
	{
		*error = tvk_dsprintf(*error, "certificate subject does not match for %s", sock->peer);
		return FAIL;
	}

	return SUCCEED;
}

// *****************************************************************************
// Handshakes                                                                 *
// *****************************************************************************

int tvk_tls_connect(
		tvk_socket_t *s, unsigned int tls_connect, const char *tls_arg1, const char *tls_arg2, char **error)
{
	int ret = FAIL;
	long verify_result = X509_V_OK;
	size_t error_alloc = 0, error_offset = 0;
	unsigned char psk_buf[TVK_PSK_LEN_MAX];
	int psk_given = 0;
	const char *saved_identity = psk_identity_for_cb;
	size_t saved_identity_len = psk_identity_len_for_cb;
	const unsigned char *saved_psk = psk_for_cb;
	size_t saved_psk_len = psk_len_for_cb;
	tls_call_result r;
	SSL *ssl;

	s->tls_ctx = (tvk_tls_context_t *)tvk_malloc(s->tls_ctx, sizeof(tvk_tls_context_t));
	s->tls_ctx->ctx = NULL;

	if (TVK_CONN_CERT == tls_connect)
	{
		tarvik_log(LOGLEVEL_DEBUG, "In %s(): issuer:\"%s\" subject:\"%s\"", __func__, TVK_NULL2EMPTY(tls_arg1),
				TVK_NULL2EMPTY(tls_arg2));

		if (NULL == ctx_cert)
		{
			*error = tvk_strdup(*error, "cannot connect with TLS and certificate: no valid certificate loaded");
			goto out;
		}

		s->tls_ctx->ctx = SSL_new(ctx_cert);
	}
	else if (TVK_CONN_PSK == tls_connect)
	{
		tarvik_log(LOGLEVEL_DEBUG, "In %s(): psk_identity:\"%s\"", __func__, TVK_NULL2EMPTY(tls_arg1));

		if (NULL == ctx_psk)
		{
			*error = tvk_strdup(*error, "cannot connect with TLS and PSK: no valid PSK loaded");
			goto out;
		}

		s->tls_ctx->ctx = SSL_new(ctx_psk);

		if (NULL != s->tls_ctx->ctx && NULL != tls_arg2)
		{
			int psk_len = tvk_hex2bin((const unsigned char *)tls_arg2, psk_buf, (int)sizeof(psk_buf));

			if (0 >= psk_len)
			{
				*error = tvk_strdup(*error, "invalid PSK");
				goto out;
			}

			// only for this handshake: the configured ones are put back below
			psk_identity_for_cb = tls_arg1;
			psk_identity_len_for_cb = NULL != tls_arg1 ? strlen(tls_arg1) : 0;
			psk_for_cb = psk_buf;
			psk_len_for_cb = (size_t)psk_len;
			psk_given = 1;
		}
	}
	else
	{
		*error = tvk_strdup(*error, "invalid connection parameters");
		THIS_SHOULD_NEVER_HAPPEN;
		goto out;
	}

	if (NULL == (ssl = s->tls_ctx->ctx))
	{
		tvk_snprintf_alloc(error, &error_alloc, &error_offset, "cannot create connection context:");
		tvk_tls_error_msg(error, &error_alloc, &error_offset);
		goto out;
	}

	if (1 != SSL_set_fd(ssl, s->socket))
	{
		*error = tvk_strdup(*error, "cannot set socket for TLS context");
		goto out;
	}

	info_buf[0] = '\0';
	ERR_clear_error();

	{
		nonblocking_guard nb(s->socket);

		r = tls_call(ssl, s->socket, false, [ssl]() { return SSL_connect(ssl); });
	}

	if (TVK_CONN_CERT == tls_connect)
		verify_result = SSL_get_verify_result(ssl);

	if (1 != r.rc && SSL_ERROR_NONE != r.err)
	{
		if (0 != r.timed_out || SUCCEED == tvk_alarm_timed_out())
		{
			*error = tvk_strdup(*error, "SSL_connect() timed out");
			goto out;
		}

		if (X509_V_OK != verify_result)
		{
			tvk_snprintf_alloc(
					error, &error_alloc, &error_offset, "%s: ", X509_verify_cert_error_string(verify_result));
		}

		if (tls_peer_closed(r.err))
		{
			ERR_clear_error();
			tvk_snprintf_alloc(error, &error_alloc, &error_offset, "connection closed by peer");
		}
		else if (SSL_ERROR_ZERO_RETURN == r.err)
		{
			tvk_snprintf_alloc(error, &error_alloc, &error_offset,
					"TLS connection has been closed during"
					" handshake");
		}
		else if (SSL_ERROR_SYSCALL == r.err)
		{
			if (0 != ERR_peek_error())
			{
				tvk_snprintf_alloc(error, &error_alloc, &error_offset,
						"SSL_connect() set result code to"
						" SSL_ERROR_SYSCALL:");
				tls_append_errors(error, &error_alloc, &error_offset);
			}
			else if (0 == r.rc)
				tvk_snprintf_alloc(error, &error_alloc, &error_offset, "connection closed by peer");
			else if (-1 == r.rc)
			{
				tvk_snprintf_alloc(error, &error_alloc, &error_offset, "SSL_connect() I/O error: %s",
						tvk_strerror(r.sys_errno));
			}
			else
			{
				tvk_snprintf_alloc(error, &error_alloc, &error_offset,
						"SSL_connect() returned undocumented"
						" code %d",
						r.rc);
			}
		}
		else if (SSL_ERROR_SSL == r.err)
		{
			tvk_snprintf_alloc(error, &error_alloc, &error_offset,
					"SSL_connect() set result code to"
					" SSL_ERROR_SSL:");
			tls_append_errors(error, &error_alloc, &error_offset);
		}
		else
		{
			tvk_snprintf_alloc(error, &error_alloc, &error_offset, "SSL_connect() set result code to %d", r.err);
			tls_append_errors(error, &error_alloc, &error_offset);
		}

		goto out;
	}

	if (TVK_CONN_CERT == tls_connect)
	{
		tvk_log_peer_cert(__func__, s->tls_ctx);

		if (X509_V_OK != verify_result)
		{
			*error = tvk_strdup(*error, X509_verify_cert_error_string(verify_result));
			tvk_tls_close(s);
			goto out;
		}

		if (((NULL != tls_arg1 && '\0' != *tls_arg1) || (NULL != tls_arg2 && '\0' != *tls_arg2)) &&
				SUCCEED != tvk_verify_issuer_subject(s->tls_ctx, tls_arg1, tls_arg2, error))
		{
			tvk_tls_close(s);
			goto out;
		}
	}

	s->connection_type = tls_connect;

	tarvik_log(LOGLEVEL_DEBUG, "End of %s():SUCCEED (established %s %s)", __func__, SSL_get_version(ssl),
			SSL_get_cipher(ssl));

	ret = SUCCEED;
out:
	if (0 != psk_given)
	{
		tvk_guaranteed_memset(psk_buf, 0, sizeof(psk_buf));
		psk_identity_for_cb = saved_identity;
		psk_identity_len_for_cb = saved_identity_len;
		psk_for_cb = saved_psk;
		psk_len_for_cb = saved_psk_len;
	}

	if (SUCCEED != ret)
	{
		tls_free_state(s);
		tarvik_log(LOGLEVEL_DEBUG, "End of %s():%s error:'%s'", __func__, "FAIL", TVK_NULL2EMPTY(*error));
	}

	return ret;
}

int tvk_tls_accept(tvk_socket_t *s, unsigned int tls_accept, char **error)
{
	int ret = FAIL;
	long verify_result;
	size_t error_alloc = 0, error_offset = 0;
	const char *cipher_name;
	tls_call_result r;
	SSL_CTX *ctx;
	SSL *ssl;

	tarvik_log(LOGLEVEL_DEBUG, "In %s()", __func__);

	s->tls_ctx = (tvk_tls_context_t *)tvk_malloc(s->tls_ctx, sizeof(tvk_tls_context_t));
	s->tls_ctx->ctx = NULL;

	incoming_connection_has_psk = 0;
	incoming_connection_psk_supplied = 0;

	if (0 != (tls_accept & TVK_CONN_CERT) && 0 != (tls_accept & TVK_CONN_PSK))
	{
		if (NULL == (ctx = ctx_all))
		{
			THIS_SHOULD_NEVER_HAPPEN;
			*error = tvk_strdup(*error, "not ready for certificate and PSK-based incoming connection");
			goto out;
		}
	}
	else if (0 != (tls_accept & TVK_CONN_CERT))
	{
		if (NULL == (ctx = ctx_cert))
		{
			*error = tvk_strdup(*error,
					"not ready for certificate-based incoming connection: certificate not"
					" loaded");
			goto out;
		}
	}
	else if (0 != (tls_accept & TVK_CONN_PSK))
	{
		if (NULL == (ctx = ctx_psk))
		{
			*error = tvk_strdup(*error, "not ready for PSK-based incoming connection: PSK not loaded");
			goto out;
		}
	}
	else
	{
		THIS_SHOULD_NEVER_HAPPEN;
		*error = tvk_strdup(*error, "invalid connection parameters");
		goto out;
	}

	if (NULL == (ssl = s->tls_ctx->ctx = SSL_new(ctx)))
	{
		tvk_snprintf_alloc(error, &error_alloc, &error_offset, "cannot create context to accept connection:");
		tvk_tls_error_msg(error, &error_alloc, &error_offset);
		goto out;
	}

	if (1 != SSL_set_session_id_context(ssl, (const unsigned char *)"Tvk", 3))
	{
		*error = tvk_strdup(*error, "cannot set session_id_context");
		goto out;
	}

	if (1 != SSL_set_fd(ssl, s->socket))
	{
		*error = tvk_strdup(*error, "cannot set socket for TLS context");
		goto out;
	}

	info_buf[0] = '\0';
	ERR_clear_error();

	{
		nonblocking_guard nb(s->socket);

		r = tls_call(ssl, s->socket, false, [ssl]() { return SSL_accept(ssl); });
	}

	verify_result = SSL_get_verify_result(ssl);

	if (1 != r.rc)
	{
		if (0 != r.timed_out || SUCCEED == tvk_alarm_timed_out())
		{
			*error = tvk_strdup(*error, "SSL_accept() timed out");
			goto out;
		}

		if (X509_V_OK != verify_result)
		{
			tvk_snprintf_alloc(
					error, &error_alloc, &error_offset, "%s: ", X509_verify_cert_error_string(verify_result));
		}

		if (tls_peer_closed(r.err))
		{
			// its text would only repeat the words
			ERR_clear_error();
			tvk_snprintf_alloc(error, &error_alloc, &error_offset,
					"TLS connection has been closed during"
					" handshake:");
		}
		else if (0 == r.rc)
		{
			tvk_snprintf_alloc(error, &error_alloc, &error_offset,
					"TLS connection has been closed during"
					" handshake:");
		}
		else
			tvk_snprintf_alloc(error, &error_alloc, &error_offset, "TLS handshake set result code to %d:", r.err);

		tls_append_errors(error, &error_alloc, &error_offset);
		goto out;
	}

	cipher_name = SSL_get_cipher(ssl);

	// A client's PSK identity alone proves nothing: the connection is a PSK
	// one only when the callback handed over the key and the handshake was
	// keyed by it.  Anything else has authenticated by certificate and goes
	// through verification and the issuer and subject checks.
	if (0 != incoming_connection_has_psk && 0 != incoming_connection_psk_supplied && tls_negotiated_psk(ssl))
	{
		s->connection_type = TVK_CONN_PSK;
	}
	else if (0 != strcmp(cipher_name, "(NONE)"))
	{
		s->connection_type = TVK_CONN_CERT;

		tvk_log_peer_cert(__func__, s->tls_ctx);

		if (X509_V_OK != verify_result)
		{
			*error = tvk_strdup(*error, X509_verify_cert_error_string(verify_result));
			tvk_tls_close(s);
			goto out;
		}
	}
	else
	{
		THIS_SHOULD_NEVER_HAPPEN;
		*error = tvk_strdup(*error, "invalid connection parameters");
		tvk_tls_close(s);
		goto out;
	}

	tarvik_log(LOGLEVEL_DEBUG, "End of %s():SUCCEED (established %s %s)", __func__, SSL_get_version(ssl),
			cipher_name);

	ret = SUCCEED;
out:
	if (SUCCEED != ret)
	{
		tls_free_state(s);
		tarvik_log(LOGLEVEL_DEBUG, "End of %s():%s error:'%s'", __func__, "FAIL", TVK_NULL2EMPTY(*error));
	}

	return ret;
}

// *****************************************************************************
// Transfer and close                                                         *
// *****************************************************************************

// One read or write: the bytes moved, or -1 with *error (also at the end of
// the stream and whenever the alarm fired, even if data moved).
static ssize_t tls_transfer(tvk_socket_t *s, char *rbuf, const char *wbuf, size_t len, char **error)
{
	const bool writing = NULL != wbuf;
	SSL *ssl = s->tls_ctx->ctx;
	int num = INT_MAX < len ? INT_MAX : (int)len;
	size_t error_alloc = 0, error_offset = 0;
	tls_call_result r;

	info_buf[0] = '\0';
	ERR_clear_error();

	{
		nonblocking_guard nb(s->socket);

		r = tls_call(ssl, s->socket, false,
				[&]() { return writing ? SSL_write(ssl, wbuf, num) : SSL_read(ssl, rbuf, num); });
	}

	if (0 != r.timed_out || SUCCEED == tvk_alarm_timed_out())
	{
		*error = tvk_strdup(*error, writing ? "SSL_write() timed out" : "SSL_read() timed out");
		return -1;
	}

	if (0 < r.rc)
		return r.rc;

	if ((0 == r.rc && SSL_ERROR_ZERO_RETURN == r.err) || tls_peer_closed(r.err))
	{
		ERR_clear_error();
		*error = tvk_strdup(*error, writing ? "connection closed during write" : "connection closed during read");
		return -1;
	}

	// the connection is broken: the library forbids a close notification on
	// it, and trying one would only add a warning of the same failure
	if (SSL_ERROR_SYSCALL == r.err || SSL_ERROR_SSL == r.err)
		SSL_set_quiet_shutdown(ssl, 1);

	tvk_snprintf_alloc(error, &error_alloc, &error_offset,
			writing ? "TLS write set result code to %d:" : "TLS read set result code to %d:", r.err);

	// a failing system call queues no library error: its own text is then
	// the only reason there is, such as a reset by the peer
	if (SSL_ERROR_SYSCALL == r.err && 0 == ERR_peek_error() && 0 != r.sys_errno)
		tvk_snprintf_alloc(error, &error_alloc, &error_offset, " %s", tvk_strerror(r.sys_errno));

	tls_append_errors(error, &error_alloc, &error_offset);

	return -1;
}

ssize_t tvk_tls_write(tvk_socket_t *s, const char *buf, size_t len, char **error)
{
	return tls_transfer(s, NULL, buf, len, error);
}

ssize_t tvk_tls_read(tvk_socket_t *s, char *buf, size_t len, char **error)
{
	return tls_transfer(s, buf, NULL, len, error);
}

void tvk_tls_close(tvk_socket_t *s)
{
	if (NULL == s->tls_ctx)
		return;

	if (NULL != s->tls_ctx->ctx)
	{
		SSL *ssl = s->tls_ctx->ctx;
		tls_call_result r = {0, SSL_ERROR_NONE, 0, 0};

		info_buf[0] = '\0';
		ERR_clear_error();

		// After a fatal error the connection is back in its handshake state
		// and can take no close notification; since 3.0 the library ends a
		// connection that way also when the peer just closed it.
		if (!SSL_in_init(ssl))
		{
			nonblocking_guard nb(s->socket);

			// sends the close notification in one attempt: neither the peer's
			// nor room in a send buffer that a peer reading nothing keeps full
			// is waited for, so no close outlasts the connection's time-outs
			if (0 > (r.rc = SSL_shutdown(ssl)))
				r.err = SSL_get_error(ssl, r.rc);
		}

		if (0 > r.rc)
		{
			char *error = NULL;
			size_t error_alloc = 0, error_offset = 0;

			tvk_tls_error_msg(&error, &error_alloc, &error_offset);
			// a peer that resets the connection or reads nothing causes this
			tarvik_log_limited(LOGLEVEL_WARNING, "SSL_shutdown() with %s set result code to %d:%s%s", s->peer,
					r.err, TVK_NULL2EMPTY(error), info_buf);
			tvk_free(error);
		}

		SSL_free(ssl);
	}

	tvk_free(s->tls_ctx);
}
