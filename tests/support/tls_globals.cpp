// The TLS settings and their derived values that each program defines, for
// programs built from tests, and the agent's worker counts the validation
// reads.
#include "common.h"
#include "tls.h"

char *CONFIG_TLS_CONNECT = NULL;
char *CONFIG_TLS_ACCEPT = NULL;
char *CONFIG_TLS_CA_FILE = NULL;
char *CONFIG_TLS_CRL_FILE = NULL;
char *CONFIG_TLS_SERVER_CERT_ISSUER = NULL;
char *CONFIG_TLS_SERVER_CERT_SUBJECT = NULL;
char *CONFIG_TLS_CERT_FILE = NULL;
char *CONFIG_TLS_KEY_FILE = NULL;
char *CONFIG_TLS_PSK_IDENTITY = NULL;
char *CONFIG_TLS_PSK_FILE = NULL;
char *CONFIG_TLS_CIPHER_CERT13 = NULL;
char *CONFIG_TLS_CIPHER_CERT = NULL;
char *CONFIG_TLS_CIPHER_PSK13 = NULL;
char *CONFIG_TLS_CIPHER_PSK = NULL;
char *CONFIG_TLS_CIPHER_ALL13 = NULL;
char *CONFIG_TLS_CIPHER_ALL = NULL;
char *CONFIG_TLS_CIPHER_CMD13 = NULL;
char *CONFIG_TLS_CIPHER_CMD = NULL;

unsigned int configured_tls_connect_mode = TVK_CONN_UNENCRYPTED;
unsigned int configured_tls_accept_modes = TVK_CONN_UNENCRYPTED;

int CONFIG_PASSIVE_FORKS = 3;
int CONFIG_ACTIVE_FORKS = 0;
