#ifndef TARVIK_TVKPEERS_H
#define TARVIK_TVKPEERS_H

// The peers the agent answers: the list of the "Server" setting, entries
// separated by commas, each an IPv4 network "address/prefix", an IPv4
// address or a host name.  Only the first 2047 characters of a list count.
// Addresses are dotted decimal groups ("010" is ten) and are matched as such;
// other numeric notations a resolver knows ("127.1", "0x7f.0.0.1") are
// invalid.  Host names are resolved at every check.
//
// Implemented in src/libs/tvkcomms/peers.cpp.

#include "comms.h"

#include <stdint.h>

// SUCCEED when ip is dotted IPv4 and cidr a decimal prefix length of 0 to
// 32, which then goes to *value (when value is not NULL); else FAIL
int validate_cidr(const char *ip, const char *cidr, uint32_t *value);

// SUCCEED, or FAIL with *error a new heap text: the first invalid entry in
// double quotes
int tvk_validate_peer_list(const char *peer_list, char **error);

// SUCCEED when the peer of the accepted connection s matches an entry
// (names are resolved at every call), else FAIL with the socket error text
// set
int tvk_tcp_check_allowed_peers(const tvk_socket_t *s, const char *peer_list);

#endif
