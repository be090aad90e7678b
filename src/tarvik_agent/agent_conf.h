#ifndef TARVIK_AGENT_CONF_H
#define TARVIK_AGENT_CONF_H

// The agent's configuration: its parameter table and the values it fills,
// the active-check destinations split from ServerActive, and the lines that
// become key access rules, user parameters and aliases.
//
// Implemented in agent_conf.cpp.

#include "cfg.h"
#include "log.h"

// longest host name the agent takes from HostnameItem, in bytes
#define TVK_AGENT_HOSTNAME_MAX_LEN 128
// longest HostMetadata and HostInterface, in UTF-8 characters
#define TVK_HOST_METADATA_LEN 255
#define TVK_HOST_INTERFACE_LEN 255

// one ServerActive destination: the argument of one active-checks process
typedef struct
{
	char *host; // heap copy of the host text
	unsigned short port;
} TVK_THREAD_ACTIVECHK_ARGS;

// The values of the configuration table, defined with their defaults beside
// it (the ones the shared libraries read are declared in their own headers:
// cfg.h, daemon.h, tls.h).
extern char *CONFIG_HOSTS_ALLOWED;
extern char *CONFIG_HOSTNAME;
extern char *CONFIG_HOSTNAME_ITEM;
extern char *CONFIG_HOST_METADATA;
extern char *CONFIG_HOST_METADATA_ITEM;
extern char *CONFIG_HOST_INTERFACE;
extern char *CONFIG_HOST_INTERFACE_ITEM;
extern int CONFIG_BUFFER_SIZE;
extern int CONFIG_BUFFER_SEND;
extern int CONFIG_LISTEN_PORT;
extern char *CONFIG_LISTEN_IP;
extern char *CONFIG_SOURCE_IP;
extern int CONFIG_LOG_LEVEL;
extern int CONFIG_PASSIVE_FORKS;
extern int CONFIG_REFRESH_ACTIVE_CHECKS;
extern int CONFIG_MAX_LINES_PER_SECOND;
extern int CONFIG_EVENTLOG_MAX_LINES_PER_SECOND;
extern int CONFIG_LOG_REMOTE_COMMANDS;
extern int CONFIG_UNSAFE_USER_PARAMETERS;
extern char **CONFIG_ALIASES;
extern char **CONFIG_USER_PARAMETERS;
extern char *CONFIG_LOAD_MODULE_PATH;
extern char **CONFIG_LOAD_MODULE;
extern char *CONFIG_USER;
extern int CONFIG_TCP_MAX_BACKLOG_SIZE;

// the worker counts: one collector, StartAgents listeners, one active-checks
// process per ServerActive destination
extern int CONFIG_COLLECTOR_FORKS;
extern int CONFIG_ACTIVE_FORKS;

// the ServerActive destinations in the order of the value,
// CONFIG_ACTIVE_FORKS of them
extern TVK_THREAD_ACTIVECHK_ARGS *CONFIG_ACTIVE_ARGS;

// Reads CONFIG_FILE against the agent's table.  requirement 0: the file must
// exist and the result is validated (daemon start, -R); 1: a missing file is
// accepted and nothing is validated (-p, -t).  Returns only with a usable
// configuration: every error ends the program with status 1.
void tvk_load_config(int requirement, TVK_TASK_EX *task);

// frees the Alias, UserParameter and LoadModule lines once applied
void tvk_free_config(void);

// Apply "key,command" and "alias:key" lines in order; a bad line ends the
// program (status 1).  A null array is an empty one.
void load_user_parameters(char **lines);
void load_aliases(char **lines);

// custom handlers of the EnableRemoteCommands, AllowKey and DenyKey rows:
// SUCCEED, or FAIL for the parser to report the line
int load_enable_remote_commands(const char *value, struct cfg_line *cfg);
int load_key_access_rule(const char *value, struct cfg_line *cfg);

// records one ServerActive destination; FAIL when host and port are already
// listed
int add_serveractive_host_cb(const char *host, unsigned short port);

// frees the destinations of ServerActive (CONFIG_ACTIVE_FORKS becomes 0)
void tvk_free_active_args(void);

#endif
