// TLS over OpenSSL: the per-process library contexts with their
// certificates, pre-shared key, callbacks and cipher lists, and the TLS work
// on single connections that runs on them.
#include "common.h"
#include "log.h"
#include "tls.h"

#include <signal.h>

#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <string>

// The process's TLS state, built once by tvk_tls_init_child after the fork.
static const SSL_METHOD *method = NULL;
SSL_CTX *ctx_cert = NULL;
SSL_CTX *ctx_psk = NULL;
SSL_CTX *ctx_all = NULL;

static const char *my_psk_identity = NULL;
static size_t my_psk_identity_len = 0;
unsigned char *my_psk = NULL;
size_t my_psk_len = 0;

// what the client callback hands to the library
const char *psk_identity_for_cb = NULL;
size_t psk_identity_len_for_cb = 0;
const unsigned char *psk_for_cb = NULL;
size_t psk_len_for_cb = 0;

static int init_done = 0;

// State of the last handshake, shared between the callbacks and the
// handshake functions.  One handshake runs at a time in a process.
int incoming_connection_has_psk = 0;
int incoming_connection_psk_supplied = 0;
char incoming_connection_psk_id[PSK_MAX_IDENTITY_LEN / 2 + 1];
unsigned int psk_usage = 0;
char info_buf[256];

#define TVK_TLS_PFS_MESSAGE "Perfect Forward Secrecy ECDHE ciphersuites will not be available for"

// *****************************************************************************
// Texts of library failures and alerts                                       *
// *****************************************************************************

void tvk_tls_error_msg(char **error, size_t *error_alloc, size_t *error_offset)
{
	unsigned long err;
	const char *file, *data;
	int line, flags;

	while (0 != (err = ERR_get_error_all(&file, &line, NULL, &data, &flags)))
	{
		char text[1024];

		ERR_error_string_n(err, text, sizeof(text));
		tvk_snprintf_alloc(error, error_alloc, error_offset, " file %s line %d: %s", file, line, text);

		if (NULL != data && 0 != (flags & ERR_TXT_STRING))
			tvk_snprintf_alloc(error, error_alloc, error_offset, ": %s", data);
	}
}

void tvk_openssl_info_cb(const SSL *ssl, int where, int ret)
{
	(void)ssl;

	if (0 == (where & SSL_CB_ALERT))
		return;

	const char *handshake = "", *state = "", *direction = "";

	if (0 != (where & SSL_CB_EXIT))
		handshake = " handshake";

	if (0 != (where & SSL_ST_CONNECT))
		state = " connect";
	else if (0 != (where & SSL_ST_ACCEPT))
		state = " accept";

	if (0 != (where & SSL_CB_READ))
		direction = " read";
	else if (0 != (where & SSL_CB_WRITE))
		direction = " write";

	tvk_snprintf(info_buf, sizeof(info_buf), ": TLS%s%s%s %s alert \"%s\"", handshake, state, direction,
			SSL_alert_type_string_long(ret), SSL_alert_desc_string_long(ret));
}

// *****************************************************************************
// Pre-shared key callbacks                                                   *
// *****************************************************************************

unsigned int tvk_psk_client_cb(SSL *ssl, const char *hint, char *identity, unsigned int max_identity_len,
		unsigned char *psk, unsigned int max_psk_len)
{
	const char *id = NULL != psk_identity_for_cb ? psk_identity_for_cb : "";

	(void)ssl;
	(void)hint;

	tarvik_log(LOGLEVEL_DEBUG, "%s() requested PSK identity \"%s\"", __func__, id);

	if (max_identity_len < psk_identity_len_for_cb + 1)
	{
		tarvik_log(LOGLEVEL_WARNING, "requested PSK identity \"%s\" does not fit into %u-byte buffer", id,
				max_identity_len);
		return 0;
	}

	if (max_psk_len < psk_len_for_cb)
	{
		tarvik_log(LOGLEVEL_WARNING, "PSK associated with PSK identity \"%s\" does not fit into %u-byte buffer",
				id, max_psk_len);
		return 0;
	}

	if (0 != psk_identity_len_for_cb)
		memcpy(identity, psk_identity_for_cb, psk_identity_len_for_cb);
	identity[psk_identity_len_for_cb] = '\0';

	if (0 != psk_len_for_cb)
		memcpy(psk, psk_for_cb, psk_len_for_cb);

	return (unsigned int)psk_len_for_cb;
}

unsigned int tvk_psk_server_cb(SSL *ssl, const char *identity, unsigned char *psk, unsigned int max_psk_len)
{
	(void)ssl;

	incoming_connection_has_psk = 1;
	incoming_connection_psk_supplied = 0;
	psk_usage = 0;

	// the identity is the client's text, received before any check of the client
	tarvik_log_printable(LOGLEVEL_DEBUG, "%s() requested PSK identity \"%s\"", __func__, identity);

	if (0 != (program_type & PROGRAM_BIT_AGENTD) && 0 < my_psk_identity_len)
	{
		if (strlen(identity) != my_psk_identity_len || 0 != memcmp(identity, my_psk_identity, my_psk_identity_len))
		{
			tarvik_log_limited(LOGLEVEL_WARNING,
					"cannot find requested PSK identity \"%s\", available PSK identity"
					" \"%s\"",
					identity, my_psk_identity);
			goto fail;
		}

		if (0 == my_psk_len)
			goto fail;

		if (max_psk_len < my_psk_len)
		{
			tarvik_log_limited(LOGLEVEL_WARNING,
					"PSK associated with PSK identity \"%s\" does not fit into %u-byte"
					" buffer",
					identity, max_psk_len);
			goto fail;
		}

		memcpy(psk, my_psk, my_psk_len);
		tvk_strlcpy(incoming_connection_psk_id, identity, sizeof(incoming_connection_psk_id));
		incoming_connection_psk_supplied = 1;

		return (unsigned int)my_psk_len;
	}
fail:
	incoming_connection_psk_id[0] = '\0';

	return 0;
}

// *****************************************************************************
// Per-process set-up                                                         *
// *****************************************************************************

static int tvk_openssl_init_ssl(uint64_t opts, const OPENSSL_INIT_SETTINGS *settings)
{
	return OPENSSL_init_ssl(opts, settings);
}

static void tvk_tls_library_init(void)
{
	if (1 != tvk_openssl_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, NULL))
	{
		tarvik_log(LOGLEVEL_CRITICAL, "cannot initialize OpenSSL library");
		exit(EXIT_FAILURE);
	}

	init_done = 1;

	tarvik_log(LOGLEVEL_DEBUG, "OpenSSL library (version %s) initialized", OpenSSL_version(OPENSSL_VERSION));
}

void tvk_tls_library_deinit(void)
{
	if (1 == init_done)
	{
		init_done = 0;
		OPENSSL_cleanup();
	}
}

// Ends the process on a failed set-up step: the message, followed by the
// library's queued errors when asked for, at critical level.
[[noreturn]] static void tls_init_fail(int library_errors, const char *fmt, ...)
		__attribute__((format(printf, 2, 3)));

static void tls_init_fail(int library_errors, const char *fmt, ...)
{
	va_list args;

	va_start(args, fmt);
	char *error = tvk_dvsprintf(NULL, fmt, args);
	va_end(args);

	if (0 != library_errors)
	{
		size_t offset = strlen(error), alloc = offset + 1;

		tvk_tls_error_msg(&error, &alloc, &offset);
	}

	tarvik_log(LOGLEVEL_CRITICAL, "%s", error);
	tvk_free(error);
	tvk_tls_free();
	exit(EXIT_FAILURE);
}

static void tvk_check_psk_identity_len(size_t psk_identity_len)
{
	if (TVK_PSK_IDENTITY_LEN_MAX < psk_identity_len)
	{
		tls_init_fail(0, "PSK identity length %llu exceeds the maximum length of %d bytes.",
				(unsigned long long)psk_identity_len, TVK_PSK_IDENTITY_LEN_MAX);
	}
}

// Reads the key from the first line of the PSK file into my_psk.  Every
// copy of the key on the way (the stream's buffer, the hex text, the
// converted bytes) is wiped before the function ends, also on failure.
static void tvk_read_psk_file(void)
{
	const char *file_name = CONFIG_TLS_PSK_FILE;
	char iobuf[1024];
	char hex[TVK_PSK_HEX_LEN_MAX + 3]; // the digits, CR, LF and the terminator
	unsigned char bin[TVK_PSK_LEN_MAX];
	char *error = NULL;
	FILE *f;

	if (NULL == (f = fopen(file_name, "re")))
		tls_init_fail(0, "cannot open file \"%s\": %s", file_name, tvk_strerror(errno));

	setvbuf(f, iobuf, _IOFBF, sizeof(iobuf));

	// read as bytes: a NUL would end the key early for every string function
	size_t got = fread(hex, 1, sizeof(hex) - 1, f);

	if (0 == got || 0 != ferror(f))
		error = tvk_dsprintf(NULL, "cannot read from file \"%s\" or file empty", file_name);
	else
	{
		size_t len = 0;
		int len_bin;

		// the key is the first line, up to its first CR or LF
		while (len < got && '\r' != hex[len] && '\n' != hex[len])
			len++;

		hex[len] = '\0';

		if (0 == len)
			error = tvk_dsprintf(NULL, "file \"%s\" is empty", file_name);
		else if (TVK_PSK_HEX_LEN_MIN > len)
		{
			error = tvk_dsprintf(NULL, "PSK in file \"%s\" is too short. Minimum is %d hex-digits", file_name,
					TVK_PSK_HEX_LEN_MIN);
		}
		else if (TVK_PSK_HEX_LEN_MAX < len)
		{
			error = tvk_dsprintf(NULL, "PSK in file \"%s\" is too long. Maximum is %d hex-digits", file_name,
					TVK_PSK_HEX_LEN_MAX);
		}
		else if (NULL != memchr(hex, '\0', len) ||
				0 >= (len_bin = tvk_hex2bin((const unsigned char *)hex, bin, (int)sizeof(bin))))
			error = tvk_dsprintf(NULL, "invalid PSK in file \"%s\"", file_name);
		else
		{
			my_psk = (unsigned char *)tvk_malloc(my_psk, (size_t)len_bin);
			memcpy(my_psk, bin, (size_t)len_bin);
			my_psk_len = (size_t)len_bin;
		}
	}

	// the stream must be done with iobuf before it is wiped
	if (0 != fclose(f) && NULL == error)
		error = tvk_dsprintf(NULL, "cannot close file \"%s\": %s", file_name, tvk_strerror(errno));

	tvk_guaranteed_memset(iobuf, 0, sizeof(iobuf));
	tvk_guaranteed_memset(hex, 0, sizeof(hex));
	tvk_guaranteed_memset(bin, 0, sizeof(bin));

	if (NULL != error)
	{
		tarvik_log(LOGLEVEL_CRITICAL, "%s", error);
		tvk_free(error);
		tvk_tls_free();
		exit(EXIT_FAILURE);
	}
}

static const char *tvk_ctx_name(SSL_CTX *param)
{
	if (ctx_cert == param)
		return "certificate-based encryption";

	if (ctx_psk == param)
		return "PSK-based encryption";

	if (ctx_all == param)
		return "certificate and PSK-based encryption";

	THIS_SHOULD_NEVER_HAPPEN;

	return "(null)";
}

// One curve for ECDHE key exchange, P-256, as the default cipher lists
// assume.  SUCCEED or FAIL (then the lists without ECDHE are the defaults).
static int tvk_set_ecdhe_parameters(SSL_CTX *ctx)
{
	long res;

	if (1 != (res = SSL_CTX_set1_groups_list(ctx, "P-256")))
	{
		tarvik_log(LOGLEVEL_WARNING, "%s() SSL_CTX_set_tmp_ecdh() returned %ld. %s %s", __func__, res,
				TVK_TLS_PFS_MESSAGE, tvk_ctx_name(ctx));
		// a later failure text must not carry this one
		ERR_clear_error();
		return FAIL;
	}

	return SUCCEED;
}

static void tvk_log_ciphersuites(const char *title1, const char *title2, SSL_CTX *ciphers)
{
	if (!TVK_CHECK_LOG_LEVEL(LOGLEVEL_DEBUG))
		return;

	STACK_OF(SSL_CIPHER) *stack = SSL_CTX_get_ciphers(ciphers);
	std::string list;

	for (int i = 0; i < sk_SSL_CIPHER_num(stack); i++)
	{
		list += ' ';
		list += SSL_CIPHER_get_name(sk_SSL_CIPHER_value(stack, i));
	}

	tarvik_log(LOGLEVEL_DEBUG, "%s() %s ciphersuites:%s", title1, title2, list.c_str());
}

static void tls_ctx_common_settings(SSL_CTX *ctx)
{
	SSL_CTX_set_mode(ctx, SSL_MODE_AUTO_RETRY);
	SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_TICKET);
	SSL_CTX_clear_options(ctx, SSL_OP_LEGACY_SERVER_CONNECT);
	SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
}

static void tls_set_ciphersuites(SSL_CTX *ctx, const char *suites, const char *failure)
{
	if (1 != SSL_CTX_set_ciphersuites(ctx, suites))
		tls_init_fail(1, "%s", failure);
}

static void tls_set_cipher_list(SSL_CTX *ctx, const char *list, const char *failure)
{
	if (1 != SSL_CTX_set_cipher_list(ctx, list))
		tls_init_fail(1, "%s", failure);
}

static SSL_CTX *tls_ctx_new(void)
{
	SSL_CTX *ctx;

	if (NULL == (ctx = SSL_CTX_new(method)) || 1 != SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION))
	{
		if (NULL != ctx)
			SSL_CTX_free(ctx);

		tls_init_fail(1, "cannot initialize TLS method:");
	}

	return ctx;
}

// Loads the revocation lists into the store of one context: their count.
static int tls_load_crl(SSL_CTX *ctx, int store_num, const char *file_name)
{
	X509_STORE *store = SSL_CTX_get_cert_store(ctx);
	X509_LOOKUP *lookup;
	int count;

	if (NULL == (lookup = X509_STORE_add_lookup(store, X509_LOOKUP_file())))
	{
		tls_init_fail(1, "X509_STORE_add_lookup() #%d failed when loading CRL(s) from file \"%s\":", store_num,
				file_name);
	}

	if (0 >= (count = X509_load_crl_file(lookup, file_name, X509_FILETYPE_PEM)))
		tls_init_fail(1, "cannot load CRL(s) from file \"%s\":", file_name);

	if (1 != X509_STORE_set_flags(store, X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL))
	{
		tls_init_fail(1, "X509_STORE_set_flags() #%d failed when loading CRL(s) from file \"%s\":", store_num,
				file_name);
	}

	return count;
}

void tvk_tls_init_parent(void)
{
}

// The certificate material of the certificate contexts: CA certificates,
// revocation lists, the certificate chain and its private key.  func names
// the set-up in the debug messages.
static void tls_load_certificates(const char *func)
{
	if (NULL != CONFIG_TLS_CA_FILE && NULL != ctx_cert)
	{
		SSL_CTX *ctxs[] = {ctx_cert, ctx_all};

		for (SSL_CTX *ctx : ctxs)
		{
			if (NULL == ctx)
				continue;

			if (1 != SSL_CTX_load_verify_locations(ctx, CONFIG_TLS_CA_FILE, NULL))
				tls_init_fail(1, "cannot load CA certificate(s) from file \"%s\":", CONFIG_TLS_CA_FILE);

			SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, NULL);
		}

		tarvik_log(LOGLEVEL_DEBUG, "%s() loaded CA certificate(s) from file \"%s\"", func, CONFIG_TLS_CA_FILE);
	}

	if (NULL != CONFIG_TLS_CRL_FILE && NULL != ctx_cert)
	{
		int count_cert = tls_load_crl(ctx_cert, 1, CONFIG_TLS_CRL_FILE);

		if (NULL != ctx_all)
		{
			int count_all = tls_load_crl(ctx_all, 2, CONFIG_TLS_CRL_FILE);

			if (count_cert != count_all)
			{
				tls_init_fail(0, "number of CRL(s) loaded from file \"%s\" does not match: %d and %d",
						CONFIG_TLS_CRL_FILE, count_cert, count_all);
			}
		}

		tarvik_log(
				LOGLEVEL_DEBUG, "%s() loaded %d CRL(s) from file \"%s\"", func, count_cert, CONFIG_TLS_CRL_FILE);
	}

	if (NULL != ctx_cert)
	{
		SSL_CTX *ctxs[] = {ctx_cert, ctx_all};

		for (SSL_CTX *ctx : ctxs)
		{
			if (NULL != ctx && 1 != SSL_CTX_use_certificate_chain_file(ctx, CONFIG_TLS_CERT_FILE))
				tls_init_fail(1, "cannot load certificate(s) from file \"%s\":", CONFIG_TLS_CERT_FILE);
		}

		tarvik_log(LOGLEVEL_DEBUG, "%s() loaded certificate(s) from file \"%s\"", func, CONFIG_TLS_CERT_FILE);
	}

	if (NULL != CONFIG_TLS_KEY_FILE && NULL != ctx_cert)
	{
		SSL_CTX *ctxs[] = {ctx_cert, ctx_all};

		for (SSL_CTX *ctx : ctxs)
		{
			if (NULL != ctx && 1 != SSL_CTX_use_PrivateKey_file(ctx, CONFIG_TLS_KEY_FILE, SSL_FILETYPE_PEM))
				tls_init_fail(1, "cannot load private key from file \"%s\":", CONFIG_TLS_KEY_FILE);
		}

		if (1 != SSL_CTX_check_private_key(ctx_cert))
			tls_init_fail(1, "certificate and private key do not match:");

		tarvik_log(LOGLEVEL_DEBUG, "%s() loaded private key from file \"%s\"", func, CONFIG_TLS_KEY_FILE);
	}
}

// The pre-shared key and its identity, and what the callbacks hand out.
static void tls_load_psk(const char *func)
{
	if (NULL != CONFIG_TLS_PSK_FILE)
	{
		my_psk_identity = CONFIG_TLS_PSK_IDENTITY;
		my_psk_identity_len = NULL != my_psk_identity ? strlen(my_psk_identity) : 0;

		tvk_check_psk_identity_len(my_psk_identity_len);

		tarvik_log(LOGLEVEL_DEBUG, "%s() loaded PSK identity \"%s\"", func,
				NULL != my_psk_identity ? my_psk_identity : "");

		tvk_read_psk_file();

		tarvik_log(LOGLEVEL_DEBUG, "%s() loaded PSK from file \"%s\"", func, CONFIG_TLS_PSK_FILE);
	}

	if (NULL != ctx_psk)
	{
		psk_identity_for_cb = my_psk_identity;
		psk_identity_len_for_cb = my_psk_identity_len;
		psk_for_cb = my_psk;
		psk_len_for_cb = my_psk_len;
	}
}

// One cipher list of a context: the configured one, or when none is the
// default (null: the library's own).  default_ecdhe, when not null, takes
// the place of the default once the ECDHE curve could be set.
typedef struct
{
	const char *configured;
	const char *failure;
	const char *deflt;
	const char *default_ecdhe;
	const char *default_failure;
} tls_cipher_list_t;

static const char *tls_cipher_list_choice(const tls_cipher_list_t *list, int ecdhe, const char **failure)
{
	if (NULL != list->configured)
	{
		*failure = list->failure;
		return list->configured;
	}

	*failure = list->default_failure;

	if (NULL != list->deflt && NULL != list->default_ecdhe && SUCCEED == ecdhe)
		return list->default_ecdhe;

	return list->deflt;
}

// What every context gets: the info callback, the common settings, the ECDHE
// curve, its TLS 1.3 ciphersuites and TLS 1.2 cipher list, and the debug
// list of the ciphersuites it ends up with (title names the context).
static void tls_ctx_setup(SSL_CTX *ctx, const char *title, const tls_cipher_list_t *tls13,
		const tls_cipher_list_t *tls12, const char *func)
{
	const char *list, *failure;

	SSL_CTX_set_info_callback(ctx, tvk_openssl_info_cb);
	tls_ctx_common_settings(ctx);

	int ecdhe = tvk_set_ecdhe_parameters(ctx);

	if (NULL != (list = tls_cipher_list_choice(tls13, ecdhe, &failure)))
		tls_set_ciphersuites(ctx, list, failure);

	if (NULL != (list = tls_cipher_list_choice(tls12, ecdhe, &failure)))
		tls_set_cipher_list(ctx, list, failure);

	tvk_log_ciphersuites(func, title, ctx);
}

static void tls_init_ctx_cert(const char *func)
{
	if (NULL == ctx_cert)
		return;

	const char *cipher_cmd13 = CONFIG_TLS_CIPHER_CMD13, *cipher_cmd = CONFIG_TLS_CIPHER_CMD;

	// the command line's lists apply to the kind of connection it makes
	const char *suites13 = NULL != cipher_cmd13 && TVK_CONN_CERT == configured_tls_connect_mode
			? cipher_cmd13
			: CONFIG_TLS_CIPHER_CERT13;
	const char *list12 = NULL != cipher_cmd && TVK_CONN_CERT == configured_tls_connect_mode
			? cipher_cmd
			: CONFIG_TLS_CIPHER_CERT;

	const tls_cipher_list_t tls13 = {suites13,
			"cannot set list of TLS 1.3 certificate ciphersuites from"
			" \"TLSCipherCert13\" or \"--tls-cipher13\" parameter:",
			NULL, NULL, NULL};
	const tls_cipher_list_t tls12 = {list12,
			"cannot set list of TLS 1.2 certificate ciphersuites from"
			" \"TLSCipherCert\" or \"--tls-cipher\" parameter:",
			NULL == cipher_cmd ? "RSA+aRSA+AES128" : NULL, "EECDH+aRSA+AES128:RSA+aRSA+AES128",
			"cannot set list of certificate ciphersuites:"};

	tls_ctx_setup(ctx_cert, "certificate", &tls13, &tls12, func);
}

static void tls_init_ctx_psk(const char *func)
{
	if (NULL == ctx_psk)
	{
		if (NULL != CONFIG_TLS_CIPHER_PSK13)
		{
			tls_init_fail(0,
					"parameter \"TLSCipherPSK13\" cannot be applied: the list of PSK ciphersuites is"
					" not used");
		}

		if (NULL != CONFIG_TLS_CIPHER_PSK)
		{
			tls_init_fail(0,
					"parameter \"TLSCipherPSK\" cannot be applied: the list of PSK ciphersuites is"
					" not used");
		}

		return;
	}

	const char *cipher_cmd13 = CONFIG_TLS_CIPHER_CMD13, *cipher_cmd = CONFIG_TLS_CIPHER_CMD;

	const char *suites13 = NULL != cipher_cmd13 && TVK_CONN_PSK == configured_tls_connect_mode
			? cipher_cmd13
			: CONFIG_TLS_CIPHER_PSK13;
	const char *list12 =
			NULL != cipher_cmd && TVK_CONN_PSK == configured_tls_connect_mode ? cipher_cmd : CONFIG_TLS_CIPHER_PSK;

	const tls_cipher_list_t tls13 = {suites13,
			"cannot set list of TLS 1.3 PSK ciphersuites from"
			" \"TLSCipherPSK13\" or \"--tls-cipher13\" parameter:",
			NULL == cipher_cmd13 ? "TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256" : NULL, NULL,
			"cannot set list of PSK TLS 1.3  ciphersuites:"};
	const tls_cipher_list_t tls12 = {list12,
			"cannot set list of TLS 1.2 PSK ciphersuites from"
			" \"TLSCipherPSK\" or \"--tls-cipher\" parameter:",
			NULL == cipher_cmd ? "kPSK+AES128" : NULL, "kECDHEPSK+AES128:kPSK+AES128",
			"cannot set list of PSK ciphersuites:"};

	SSL_CTX_set_psk_client_callback(ctx_psk, tvk_psk_client_cb);

	if (0 != (program_type & PROGRAM_BIT_AGENTD))
		SSL_CTX_set_psk_server_callback(ctx_psk, tvk_psk_server_cb);

	tls_ctx_setup(ctx_psk, "PSK", &tls13, &tls12, func);
}

static void tls_init_ctx_all(const char *func)
{
	if (NULL == ctx_all)
	{
		if (NULL != CONFIG_TLS_CIPHER_ALL13)
		{
			tls_init_fail(0,
					"parameter \"TLSCipherAll13\" cannot be applied: the combined list of certificate"
					" and PSK ciphersuites is not used. Most likely parameters \"TLSCipherCert13\" and/or"
					" \"TLSCipherPSK13\" are sufficient");
		}

		if (NULL != CONFIG_TLS_CIPHER_ALL)
		{
			tls_init_fail(0,
					"parameter \"TLSCipherAll\" cannot be applied: the combined list of certificate"
					" and PSK ciphersuites is not used. Most likely parameters \"TLSCipherCert\" and/or"
					" \"TLSCipherPSK\" are sufficient");
		}

		return;
	}

	// A TLS 1.3 pre-shared key given through the callbacks is bound to
	// SHA-256; with a SHA-384 suite preferred the server would drop the key
	// and ask the client for a certificate instead.
	const tls_cipher_list_t tls13 = {CONFIG_TLS_CIPHER_ALL13,
			"cannot set list of TLS 1.3 ciphersuites from"
			" \"TLSCipherAll13\" parameter:",
			"TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256:"
			"TLS_AES_256_GCM_SHA384",
			NULL, "cannot set list of all TLS 1.3 ciphersuites:"};
	const tls_cipher_list_t tls12 = {CONFIG_TLS_CIPHER_ALL,
			"cannot set list of TLS 1.2 ciphersuites from"
			" \"TLSCipherAll\" parameter:",
			"RSA+aRSA+AES128:kPSK+AES128", "EECDH+aRSA+AES128:RSA+aRSA+AES128:kECDHEPSK+AES128:kPSK+AES128",
			"cannot set list of all ciphersuites:"};

	if (0 != (program_type & PROGRAM_BIT_AGENTD))
		SSL_CTX_set_psk_server_callback(ctx_all, tvk_psk_server_cb);

	tls_ctx_setup(ctx_all, "certificate and PSK", &tls13, &tls12, func);
}

void tvk_tls_init_child(void)
{
	sigset_t mask, orig_mask;

	tarvik_log(LOGLEVEL_DEBUG, "In %s()", __func__);

	// a signal that ends the process must not find the contexts half built
	sigemptyset(&mask);
	sigaddset(&mask, SIGTERM);
	sigaddset(&mask, SIGHUP);
	sigaddset(&mask, SIGUSR2);
	sigaddset(&mask, SIGQUIT);
	sigprocmask(SIG_BLOCK, &mask, &orig_mask);

	tvk_tls_library_init();

	if (1 != RAND_status())
		tls_init_fail(0, "cannot initialize PRNG");

	if (0 != (program_type & (PROGRAM_BIT_SENDER | PROGRAM_BIT_GET)))
		method = TLS_client_method();
	else
		method = TLS_method();

	if (NULL != CONFIG_TLS_CERT_FILE)
		ctx_cert = tls_ctx_new();

	if (NULL != CONFIG_TLS_PSK_FILE)
		ctx_psk = tls_ctx_new();

	if (NULL != ctx_cert && NULL != ctx_psk)
		ctx_all = tls_ctx_new();

	tls_load_certificates(__func__);
	tls_load_psk(__func__);

	tls_init_ctx_cert(__func__);
	tls_init_ctx_psk(__func__);
	tls_init_ctx_all(__func__);

	sigprocmask(SIG_SETMASK, &orig_mask, NULL);

	tarvik_log(LOGLEVEL_DEBUG, "End of %s()", __func__);
}

void tvk_tls_free_on_signal(void)
{
	if (NULL != my_psk)
		tvk_guaranteed_memset(my_psk, 0, my_psk_len);
}

void tvk_tls_free(void)
{
	if (NULL != ctx_cert)
	{
		SSL_CTX_free(ctx_cert);
		ctx_cert = NULL;
	}

	if (NULL != ctx_psk)
	{
		SSL_CTX_free(ctx_psk);
		ctx_psk = NULL;
	}

	if (NULL != ctx_all)
	{
		SSL_CTX_free(ctx_all);
		ctx_all = NULL;
	}

	if (NULL != my_psk)
	{
		tvk_guaranteed_memset(my_psk, 0, my_psk_len);
		my_psk_len = 0;
		tvk_free(my_psk);
	}

	// the callbacks must not hand out what was just released
	psk_for_cb = NULL;
	psk_len_for_cb = 0;

	tvk_tls_library_deinit();
}

void tvk_tls_version(void)
{
	printf("This product includes software developed by the OpenSSL Project\n");
	printf("for use in the OpenSSL Toolkit (http://www.openssl.org/).\n\n");
	printf("Compiled with %s\nRunning with %s\n", OPENSSL_VERSION_TEXT, OpenSSL_version(OPENSSL_VERSION));
}
