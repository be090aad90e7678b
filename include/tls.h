#ifndef TARVIK_TLS_H
#define TARVIK_TLS_H

// TLS for the connections of the three programs: the settings and their
// validation, the per-process library contexts (certificates, pre-shared
// key, both), the key material, and TLS on one connection: handshakes,
// transfer, close and the checks of the peer certificate.
//
// Implemented in src/libs/tvkcomms/: tls_config.cpp (settings, options,
// validation), tls.cpp (contexts, key material), tls_tcp.cpp (connections).

#include <stddef.h>
#include <sys/types.h>

#include <openssl/ssl.h>

// connection types: single bits, so a set of accepted types is their OR
#ifndef TVK_CONN_UNENCRYPTED
#define TVK_CONN_UNENCRYPTED 1
#define TVK_CONN_PSK 2
#define TVK_CONN_CERT 4
#endif

// which name of a setting the user knows
#define TVK_TLS_PARAMETER_CONFIG_FILE 0
#define TVK_TLS_PARAMETER_COMMAND_LINE 1

// kinds of refused settings
#define TVK_TLS_VALIDATION_INVALID 0
#define TVK_TLS_VALIDATION_DEPENDENCY 1
#define TVK_TLS_VALIDATION_REQUIREMENT 2
#define TVK_TLS_VALIDATION_UTF8 3

// longest PSK identity, in bytes
#define TVK_PSK_IDENTITY_LEN_MAX 512
// the key as hex digits: least and most
#define TVK_PSK_HEX_LEN_MIN 32
#define TVK_PSK_HEX_LEN_MAX 512
// the key as raw bytes: most
#define TVK_PSK_LEN_MAX 256

// The TLS settings: each program defines and fills them (NULL when not
// given); the shared code only reads them.
extern char *CONFIG_TLS_CONNECT;
extern char *CONFIG_TLS_ACCEPT;
extern char *CONFIG_TLS_CA_FILE;
extern char *CONFIG_TLS_CRL_FILE;
extern char *CONFIG_TLS_SERVER_CERT_ISSUER;
extern char *CONFIG_TLS_SERVER_CERT_SUBJECT;
extern char *CONFIG_TLS_CERT_FILE;
extern char *CONFIG_TLS_KEY_FILE;
extern char *CONFIG_TLS_PSK_IDENTITY;
extern char *CONFIG_TLS_PSK_FILE;
extern char *CONFIG_TLS_CIPHER_CERT13;
extern char *CONFIG_TLS_CIPHER_CERT;
extern char *CONFIG_TLS_CIPHER_PSK13;
extern char *CONFIG_TLS_CIPHER_PSK;
extern char *CONFIG_TLS_CIPHER_ALL13;
extern char *CONFIG_TLS_CIPHER_ALL;
extern char *CONFIG_TLS_CIPHER_CMD13;
extern char *CONFIG_TLS_CIPHER_CMD;

// Derived by tvk_tls_validate_config; each program defines them, initially
// TVK_CONN_UNENCRYPTED.
extern unsigned int configured_tls_connect_mode; // one TVK_CONN_*
extern unsigned int configured_tls_accept_modes; // a set of TVK_CONN_*

// What each program writes once, at file scope, to define all of the above.
#define TVK_TLS_GLOBALS_DEFINE \
	char *CONFIG_TLS_CONNECT = NULL, *CONFIG_TLS_ACCEPT = NULL; \
	char *CONFIG_TLS_CA_FILE = NULL, *CONFIG_TLS_CRL_FILE = NULL; \
	char *CONFIG_TLS_SERVER_CERT_ISSUER = NULL; \
	char *CONFIG_TLS_SERVER_CERT_SUBJECT = NULL; \
	char *CONFIG_TLS_CERT_FILE = NULL, *CONFIG_TLS_KEY_FILE = NULL; \
	char *CONFIG_TLS_PSK_IDENTITY = NULL, *CONFIG_TLS_PSK_FILE = NULL; \
	char *CONFIG_TLS_CIPHER_CERT13 = NULL, *CONFIG_TLS_CIPHER_CERT = NULL; \
	char *CONFIG_TLS_CIPHER_PSK13 = NULL, *CONFIG_TLS_CIPHER_PSK = NULL; \
	char *CONFIG_TLS_CIPHER_ALL13 = NULL, *CONFIG_TLS_CIPHER_ALL = NULL; \
	char *CONFIG_TLS_CIPHER_CMD13 = NULL, *CONFIG_TLS_CIPHER_CMD = NULL; \
	unsigned int configured_tls_connect_mode = TVK_CONN_UNENCRYPTED; \
	unsigned int configured_tls_accept_modes = TVK_CONN_UNENCRYPTED

// The TLS options of the tools' command lines: long-only, on private
// characters outside the short option letters.  TVK_TLS_OPTIONS(peer) gives
// their rows of an option table; the peer certificate options are named
// after the peer the tool connects to ("server" or "agent").
#define TVK_OPT_TLS_CONNECT '1'
#define TVK_OPT_TLS_CA_FILE '2'
#define TVK_OPT_TLS_CRL_FILE '3'
#define TVK_OPT_TLS_PEER_CERT_ISSUER '4'
#define TVK_OPT_TLS_PEER_CERT_SUBJECT '5'
#define TVK_OPT_TLS_CERT_FILE '6'
#define TVK_OPT_TLS_KEY_FILE '7'
#define TVK_OPT_TLS_PSK_IDENTITY '8'
#define TVK_OPT_TLS_PSK_FILE '9'
#define TVK_OPT_TLS_CIPHER13 'A'
#define TVK_OPT_TLS_CIPHER 'B'

// clang-format off
#define TVK_TLS_OPTIONS(peer) \
	{"tls-connect", 1, NULL, TVK_OPT_TLS_CONNECT}, \
	{"tls-ca-file", 1, NULL, TVK_OPT_TLS_CA_FILE}, \
	{"tls-crl-file", 1, NULL, TVK_OPT_TLS_CRL_FILE}, \
	{"tls-" peer "-cert-issuer", 1, NULL, TVK_OPT_TLS_PEER_CERT_ISSUER}, \
	{"tls-" peer "-cert-subject", 1, NULL, TVK_OPT_TLS_PEER_CERT_SUBJECT}, \
	{"tls-cert-file", 1, NULL, TVK_OPT_TLS_CERT_FILE}, \
	{"tls-key-file", 1, NULL, TVK_OPT_TLS_KEY_FILE}, \
	{"tls-psk-identity", 1, NULL, TVK_OPT_TLS_PSK_IDENTITY}, \
	{"tls-psk-file", 1, NULL, TVK_OPT_TLS_PSK_FILE}, \
	{"tls-cipher13", 1, NULL, TVK_OPT_TLS_CIPHER13}, \
	{"tls-cipher", 1, NULL, TVK_OPT_TLS_CIPHER}
// clang-format on

// Stores the value of the TLS option ch in its setting, in place of an
// earlier one: SUCCEED, or FAIL when ch is no TLS option.
int tvk_tls_set_option(int ch, const char *value);

// Checks the settings once after they were read, in a fixed order, and sets
// the two derived values.  The first inconsistency is logged at critical
// level in the words of this program's user and ends the process (status
// 1, after tvk_tls_free).
void tvk_tls_validate_config(void);

// the name of a setting (param: the address of one of the CONFIG_TLS_
// variables) for a TVK_TLS_PARAMETER_* kind; another address ends the
// process as an impossible state
const char *tvk_tls_parameter_name(int type, char **param);

// returns unless *param is set and holds only white space, which ends the
// process
void tvk_tls_parameter_not_empty(char **param);

// log the refusal of a TVK_TLS_VALIDATION_* kind and end the process
void tvk_tls_validation_error(int type, char **param1, char **param2);

// a dependency on either of two settings: log and end the process
void tvk_tls_validation_error2(int type, char **param1, char **param2, char **param3);

// Process-wide library contexts, built by tvk_tls_init_child: for
// certificates (when TLSCertFile is set), for the pre-shared key (when
// TLSPSKFile is set), and both combined (when both are).  NULL otherwise.
extern SSL_CTX *ctx_cert;
extern SSL_CTX *ctx_psk;
extern SSL_CTX *ctx_all;

// the configured pre-shared key as raw bytes (heap), and its length
extern unsigned char *my_psk;
extern size_t my_psk_len;

// called by the agent before it forks; nothing to prepare there
void tvk_tls_init_parent(void);

// Prepares the library and the contexts of this process from the settings.
// Any failure is logged at critical level and ends the process (status 1,
// after tvk_tls_free).
void tvk_tls_init_child(void);

// frees the contexts, wipes and frees the key, cleans the library up
void tvk_tls_free(void);

// only wipes the key in memory: safe in a signal handler
void tvk_tls_free_on_signal(void);

// the library's global clean-up, once
void tvk_tls_library_deinit(void);

// the library's acknowledgement and its build and run-time versions, on
// standard output
void tvk_tls_version(void);

// The TLS state of one connection, held by the socket object.
typedef struct tvk_tls_context
{
	SSL *ctx; // the library's connection object, NULL until created
} tvk_tls_context_t;

// attributes of an established connection
typedef struct
{
	const char *psk_identity; // not owned
	size_t psk_identity_len;
	char issuer[4097];
	char subject[4097];
} tvk_tls_conn_attr_t;

// The socket object (comms.h) that the connection functions below work on.
typedef struct tvk_socket tvk_socket_t;

// TLS on one connection.  The handshakes allocate the socket's tls_ctx and
// set its connection_type; a failing one frees tls_ctx again.  Failures
// return FAIL (handshakes) or -1 (transfer) with *error a new heap text.
// Every call waits with poll on the time left on the process alarm, so none
// blocks past it; a signal other than the alarm does not end it.
//
// tvk_tls_connect: tls_connect is TVK_CONN_CERT (tls_arg1, tls_arg2: the
// required server issuer and subject, NULL or empty for any) or
// TVK_CONN_PSK (tls_arg2 NULL: the configured identity and key; else
// tls_arg1 is the identity and tls_arg2 the key as hex text).
int tvk_tls_connect(
		tvk_socket_t *s, unsigned int tls_connect, const char *tls_arg1, const char *tls_arg2, char **error);
// tls_accept: the set of accepted TVK_CONN_*.  connection_type becomes
// TVK_CONN_PSK only when the handshake was keyed by the agent's own key;
// any other connection is TVK_CONN_CERT, with a verified certificate that
// the caller still checks with tvk_check_server_issuer_subject.
int tvk_tls_accept(tvk_socket_t *s, unsigned int tls_accept, char **error);
// one write or read: bytes moved, or -1 (also at the end of the stream)
ssize_t tvk_tls_write(tvk_socket_t *s, const char *buf, size_t len, char **error);
ssize_t tvk_tls_read(tvk_socket_t *s, char *buf, size_t len, char **error);
// sends the close notification and frees tls_ctx; nothing without tls_ctx
void tvk_tls_close(tvk_socket_t *s);

// for an accepted certificate connection: SUCCEED when its issuer and
// subject meet TLSServerCertIssuer and TLSServerCertSubject, else FAIL with
// *error a new heap text
int tvk_check_server_issuer_subject(tvk_socket_t *sock, char **error);

// issuer and subject of the peer certificate: SUCCEED or FAIL
int tvk_tls_get_attr_cert(const tvk_socket_t *s, tvk_tls_conn_attr_t *attr);
// identity of the last accepted PSK connection: FAIL when there is none
int tvk_tls_get_attr_psk(const tvk_socket_t *s, tvk_tls_conn_attr_t *attr);
// flags of the last server-side PSK look-up (always 0)
unsigned int tvk_tls_get_psk_usage(void);

// Prints dn in RFC 2253 form (bytes above 0x7F kept as they are) into buf
// of size bytes: SUCCEED, or FAIL with *error a new heap text.
int tvk_x509_dn_gets(X509_NAME *dn, char *buf, size_t size, char **error);

// Appends the texts of the library's error queue, oldest first, to the
// growing buffer (error, error_alloc, error_offset) and empties the queue.
void tvk_tls_error_msg(char **error, size_t *error_alloc, size_t *error_offset);

// Inside the TLS code: what the callbacks share with the handshakes (one
// handshake runs at a time in a process).
extern char info_buf[256]; // text of the last alert, cleared before each library call
extern int incoming_connection_has_psk; // the server callback ran in this handshake
extern int incoming_connection_psk_supplied; // ... and handed the library a key
extern char incoming_connection_psk_id[129]; // identity of the last accepted PSK connection, or empty
extern unsigned int psk_usage; // flags of the last server-side look-up, always 0
// identity and key the client callback hands to the library
extern const char *psk_identity_for_cb;
extern size_t psk_identity_len_for_cb;
extern const unsigned char *psk_for_cb;
extern size_t psk_len_for_cb;

// callbacks installed on the contexts
void tvk_openssl_info_cb(const SSL *ssl, int where, int ret);
unsigned int tvk_psk_client_cb(SSL *ssl, const char *hint, char *identity, unsigned int max_identity_len,
		unsigned char *psk, unsigned int max_psk_len);
unsigned int tvk_psk_server_cb(SSL *ssl, const char *identity, unsigned char *psk, unsigned int max_psk_len);

#endif
