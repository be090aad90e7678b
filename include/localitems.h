#ifndef TARVIK_LOCALITEMS_H
#define TARVIK_LOCALITEMS_H

// Small items of the common and platform tables: the internal statistics of
// a server or proxy, the local time, the logged-in users and the CPUs the
// collector watches.
//
// Implemented in src/libs/tvksysinfo/common/local_metrics.cpp and
// src/libs/tvksysinfo/solaris/cpu_discovery.cpp.

#include "common.h"
#include "module.h"

struct tvk_json;

// Sends the JSON request as one frame to ip and port and checks the reply:
// SUCCEED with the reply text as the text value, or FAIL with the reason as
// the message.
int get_remote_tarvik_stats(
		const struct tvk_json *json, const char *ip, unsigned short port, AGENT_RESULT *result);
// the plain request {"request":"tarvik.stats"}
int tvk_get_remote_tarvik_stats(const char *ip, unsigned short port, AGENT_RESULT *result);
// the queue request, with "from" and "to" in "params" when not null or empty
int tvk_get_remote_tarvik_stats_queue(
		const char *ip, unsigned short port, const char *from, const char *to, AGENT_RESULT *result);

int TARVIK_STATS(AGENT_REQUEST *request, AGENT_RESULT *result);
int SYSTEM_LOCALTIME(AGENT_REQUEST *request, AGENT_RESULT *result);
int SYSTEM_USERS_NUM(AGENT_REQUEST *request, AGENT_RESULT *result);
int SYSTEM_CPU_DISCOVERY(AGENT_REQUEST *request, AGENT_RESULT *result);

#endif
