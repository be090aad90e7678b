#ifndef TARVIK_SVCCHECK_H
#define TARVIK_SVCCHECK_H

// The network service checks: can a TCP connection be opened, does a service
// answer its greeting.  A service that is down is the value 0, never an item
// failure.
//
// Implemented in src/libs/tvksysinfo/simple/simple_metrics.cpp.

#include "common.h"
#include "module.h"

// what a line validator says of a received line
#define TVK_EXPECT_OK 0 // the expected greeting
#define TVK_EXPECT_IGNORE 1 // read the next line
#define TVK_EXPECT_FAIL -1 // a wrong greeting

int validate_smtp(const char *line);
int validate_ftp(const char *line);
int validate_pop(const char *line);
int validate_nntp(const char *line);
int validate_imap(const char *line);

// Connects (within timeout seconds), sends request (when not null), reads
// lines through validate (when not null) and, after a good greeting, sends
// closing (when not null).  Always SYSINFO_SUCCEED; *value is 1 when every
// step succeeded, else 0.
int tcp_expect(const char *host, unsigned short port, int timeout, const char *request,
		int (*validate)(const char *line), const char *closing, int *value);

// NTP datagrams (version 3): 48 bytes, time stamps of 8 bytes
#define TVK_NTP_PACKET_LEN 48
#define TVK_NTP_STAMP_LEN 8
#define TVK_NTP_ORIGINATE_OFFSET 24
#define TVK_NTP_TRANSMIT_OFFSET 40
#define TVK_NTP_VERSION 3
#define TVK_NTP_MODE_CLIENT 3
#define TVK_NTP_MODE_SERVER 4
#define TVK_NTP_MAX_STRATUM 15

// SUCCEED when reply (len bytes) answers the 48-byte request as a
// synchronised version 3 server, else FAIL with the reason logged
int unpack_ntp(const unsigned char *request, const unsigned char *reply, size_t len);

// One NTP request within timeout seconds.  Always SYSINFO_SUCCEED; *value is
// 1 for a valid reply, else 0.
int check_ntp(const char *host, unsigned short port, int timeout, int *value);

int NET_TCP_PORT(AGENT_REQUEST *request, AGENT_RESULT *result);
int CHECK_SERVICE(AGENT_REQUEST *request, AGENT_RESULT *result);
int CHECK_SERVICE_PERF(AGENT_REQUEST *request, AGENT_RESULT *result);

#endif
