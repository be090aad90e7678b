#ifndef TARVIK_COMMON_H
#define TARVIK_COMMON_H

/* The base of every source file: result codes, process and program kinds,
 * and the memory and string functions. */

#include "tvktypes.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <stdarg.h>
#include <errno.h>

/* result codes shared by every layer */
#define SUCCEED 0
#define FAIL -1
#define NOTSUPPORTED -2
#define NETWORK_ERROR -3
#define TIMEOUT_ERROR -4
#define AGENT_ERROR -5
#define GATEWAY_ERROR -6
#define CONFIG_ERROR -7

/* item handler results */
#define SYSINFO_SUCCEED 0
#define SYSINFO_FAIL 1

/* process types */
#define PROCESS_TYPE_COLLECTOR 20
#define PROCESS_TYPE_LISTENER 21
#define PROCESS_TYPE_ACTIVE_CHECKS 22
#define PROCESS_TYPE_UNKNOWN 255
#define TVK_PROCESS_TYPE_COUNT 31

/* program kinds, the values of program_type */
#define PROGRAM_BIT_SERVER 0x01
#define PROGRAM_BIT_PROXY_ACTIVE 0x02
#define PROGRAM_BIT_PROXY_PASSIVE 0x04
#define PROGRAM_BIT_AGENTD 0x08
#define PROGRAM_BIT_SENDER 0x10
#define PROGRAM_BIT_GET 0x20

/* globals every program defines */
extern const char *progname;
extern const char *title_message;
extern unsigned char program_type;

#include "tvktime.h"
#include "tvkkey.h"
#include "tvkutf8.h"

#endif
