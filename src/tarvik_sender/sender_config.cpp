// The sender's configuration file: the agent's parameters it reads, each
// taken only where the command line gave none.

#include "tarvik_sender.h"

#include "cfg.h"
#include "comms.h"
#include "tls.h"

// Reads the configuration file into local strings and moves them into the sender's globals
// wherever the command line left a null. tvk_load_config therefore has to run after the command
// line is parsed, and tls_configured gives its full answer only after both. This helper takes over
// src: it copies the string if *dst is still null and frees it either way, so the caller must not
// use src again. The server list and the listen backlog do not pass through it and follow their
// own rules.
static void tvk_fill_from_config_file(char **dst, char *src)
{
	// the command line takes precedence over the file
	if (NULL != src)
	{
		if (NULL == *dst)
			*dst = tvk_strdup(*dst, src);

		tvk_free(src);
	}
}

void tvk_load_config(const char *config_file)
{
	// All start as null, which is how a parameter absent from the file is recognised after
	// parsing.
	char *cfg_source_ip = NULL, *cfg_active_hosts = NULL, *cfg_hostname = NULL, *cfg_tls_connect = NULL,
		 *cfg_tls_ca_file = NULL, *cfg_tls_crl_file = NULL, *cfg_tls_server_cert_issuer = NULL,
		 *cfg_tls_server_cert_subject = NULL, *cfg_tls_cert_file = NULL, *cfg_tls_key_file = NULL,
		 *cfg_tls_psk_identity = NULL, *cfg_tls_psk_file = NULL, *cfg_tls_cipher_cert13 = NULL,
		 *cfg_tls_cipher_cert = NULL, *cfg_tls_cipher_psk13 = NULL, *cfg_tls_cipher_psk = NULL;

	// Each row ties a parameter name to the address that receives its value, and the row of nulls
	// ends the table. None is mandatory. ListenBacklog is the exception among the targets: it is
	// written straight into the global, with no command line value to give way to.
	struct cfg_line cfg[] = {// PARAMETER, VAR, TYPE, MANDATORY, MIN, MAX
			{"SourceIP", &cfg_source_ip, CFG_TYPE_STRING, 0, 0, 0},
			{"ServerActive", &cfg_active_hosts, CFG_TYPE_STRING_LIST, 0, 0, 0},
			{"Hostname", &cfg_hostname, CFG_TYPE_STRING, 0, 0, 0},
			{"TLSConnect", &cfg_tls_connect, CFG_TYPE_STRING, 0, 0, 0},
			{"TLSCAFile", &cfg_tls_ca_file, CFG_TYPE_STRING, 0, 0, 0},
			{"TLSCRLFile", &cfg_tls_crl_file, CFG_TYPE_STRING, 0, 0, 0},
			{"TLSServerCertIssuer", &cfg_tls_server_cert_issuer, CFG_TYPE_STRING, 0, 0, 0},
			{"TLSServerCertSubject", &cfg_tls_server_cert_subject, CFG_TYPE_STRING, 0, 0, 0},
			{"TLSCertFile", &cfg_tls_cert_file, CFG_TYPE_STRING, 0, 0, 0},
			{"TLSKeyFile", &cfg_tls_key_file, CFG_TYPE_STRING, 0, 0, 0},
			{"TLSPSKIdentity", &cfg_tls_psk_identity, CFG_TYPE_STRING, 0, 0, 0},
			{"TLSPSKFile", &cfg_tls_psk_file, CFG_TYPE_STRING, 0, 0, 0},
			{"TLSCipherCert13", &cfg_tls_cipher_cert13, CFG_TYPE_STRING, 0, 0, 0},
			{"TLSCipherCert", &cfg_tls_cipher_cert, CFG_TYPE_STRING, 0, 0, 0},
			{"TLSCipherPSK13", &cfg_tls_cipher_psk13, CFG_TYPE_STRING, 0, 0, 0},
			{"TLSCipherPSK", &cfg_tls_cipher_psk, CFG_TYPE_STRING, 0, 0, 0},
			{"ListenBacklog", &CONFIG_TCP_MAX_BACKLOG_SIZE, CFG_TYPE_INT, 0, 0, 2147483647},
			{NULL, NULL, 0, 0, 0, 0}};

	// Has to come before the fills below, which take the local strings as they stand at that
	// moment.
	parse_cfg_file(config_file, cfg, 0, 0);

	tvk_fill_from_config_file(&CONFIG_SOURCE_IP, cfg_source_ip);

	// A server from the command line replaces the whole ServerActive list; the two are not merged.
	// An empty list adds no destination.
	if (NULL == TARVIK_SERVER)
	{
		if (NULL != cfg_active_hosts && '\0' != *cfg_active_hosts)
			tvk_set_data_destination_hosts(cfg_active_hosts, sender_add_serveractive_host_cb);
	}

	// Freed here because this string does not go through tvk_fill_from_config_file, which would
	// have released it.
	tvk_free(cfg_active_hosts);

	tvk_fill_from_config_file(&TARVIK_HOSTNAME, cfg_hostname);

	tvk_fill_from_config_file(&CONFIG_TLS_CONNECT, cfg_tls_connect);
	tvk_fill_from_config_file(&CONFIG_TLS_CA_FILE, cfg_tls_ca_file);
	tvk_fill_from_config_file(&CONFIG_TLS_CRL_FILE, cfg_tls_crl_file);
	tvk_fill_from_config_file(&CONFIG_TLS_SERVER_CERT_ISSUER, cfg_tls_server_cert_issuer);
	tvk_fill_from_config_file(&CONFIG_TLS_SERVER_CERT_SUBJECT, cfg_tls_server_cert_subject);
	tvk_fill_from_config_file(&CONFIG_TLS_CERT_FILE, cfg_tls_cert_file);
	tvk_fill_from_config_file(&CONFIG_TLS_KEY_FILE, cfg_tls_key_file);
	tvk_fill_from_config_file(&CONFIG_TLS_PSK_IDENTITY, cfg_tls_psk_identity);
	tvk_fill_from_config_file(&CONFIG_TLS_PSK_FILE, cfg_tls_psk_file);
	tvk_fill_from_config_file(&CONFIG_TLS_CIPHER_CERT13, cfg_tls_cipher_cert13);
	tvk_fill_from_config_file(&CONFIG_TLS_CIPHER_CERT, cfg_tls_cipher_cert);
	tvk_fill_from_config_file(&CONFIG_TLS_CIPHER_PSK13, cfg_tls_cipher_psk13);
	tvk_fill_from_config_file(&CONFIG_TLS_CIPHER_PSK, cfg_tls_cipher_psk);
}

int tls_configured(void)
{
	// One non-null setting is enough, even without TLSConnect, so a lone certificate file counts
	// as TLS being configured. The two CMD ciphers are not among the parameters read from the file
	// above.
	return NULL != CONFIG_TLS_CONNECT || NULL != CONFIG_TLS_CA_FILE || NULL != CONFIG_TLS_CRL_FILE ||
			NULL != CONFIG_TLS_SERVER_CERT_ISSUER || NULL != CONFIG_TLS_SERVER_CERT_SUBJECT ||
			NULL != CONFIG_TLS_CERT_FILE || NULL != CONFIG_TLS_KEY_FILE || NULL != CONFIG_TLS_PSK_IDENTITY ||
			NULL != CONFIG_TLS_PSK_FILE || NULL != CONFIG_TLS_CIPHER_CERT13 || NULL != CONFIG_TLS_CIPHER_CERT ||
			NULL != CONFIG_TLS_CIPHER_PSK13 || NULL != CONFIG_TLS_CIPHER_PSK || NULL != CONFIG_TLS_CIPHER_CMD13 ||
			NULL != CONFIG_TLS_CIPHER_CMD;
}
