#ifndef TARVIK_SYSINFO_DNS_H
#define TARVIK_SYSINFO_DNS_H

// DNS items: net.dns (does a server answer a query with records?) and
// net.dns.record (the records of the answer as sorted text lines), with
// net.tcp.dns and net.tcp.dns.query as their second names.
//
// Implemented in src/libs/tvksysinfo/common/dns.cpp.

#include "module.h"

// the zone asked for when none is given, also the -p test parameter
#define TVK_DNS_DEFAULT_ZONE "example.com"

int NET_DNS(AGENT_REQUEST *request, AGENT_RESULT *result);
int NET_DNS_RECORD(AGENT_REQUEST *request, AGENT_RESULT *result);

// the query of both items: short_answer 1 gives 1 or 0, 0 the record text
int dns_query(AGENT_REQUEST *request, AGENT_RESULT *result, int short_answer);

// Expands the compressed name at *msg_ptr of the message msg..msg_end into a
// static buffer (overwritten by each call) and moves *msg_ptr past it; NULL
// when it cannot be expanded.
char *get_name(unsigned char *msg, unsigned char *msg_end, unsigned char **msg_ptr);

// the record type's name, or "T_%d" (a static buffer) for a type outside the
// query type table
const char *decode_type(int q_type);

// Decodes the answer section of the len bytes of answer into sorted lines:
// SUCCEED with the text in buf (size bytes), or FAIL when the message is
// malformed.
int dns_decode_answer(unsigned char *answer, size_t len, char *buf, size_t size);

#endif
