#ifndef TARVIK_SYSINFO_PLATFORM_H
#define TARVIK_SYSINFO_PLATFORM_H

// The platform's own item handlers (the parameters_specific table and
// system.hostname) and what they share.  They read the system through the
// compatibility layer (tvkcompat.h) where the platform has its own
// interfaces, and the collector's figures through cpustat.h.

#include "sysinfo.h"
#include "tvkcompat.h"

// the value of a named kernel statistics value, whatever its integer type;
// another type is reported as impossible and gives 0
tvk_uint64_t get_kstat_numeric_value(const lx_kstat_named_t *kn);

// CPU, load and kernel
int KERNEL_MAXPROC(AGENT_REQUEST *request, AGENT_RESULT *result);
int SYSTEM_CPU_SWITCHES(AGENT_REQUEST *request, AGENT_RESULT *result);
int SYSTEM_CPU_INTR(AGENT_REQUEST *request, AGENT_RESULT *result);
int SYSTEM_CPU_UTIL(AGENT_REQUEST *request, AGENT_RESULT *result);
int SYSTEM_CPU_LOAD(AGENT_REQUEST *request, AGENT_RESULT *result);
int SYSTEM_CPU_NUM(AGENT_REQUEST *request, AGENT_RESULT *result);

// memory and swap
int VM_MEMORY_SIZE(AGENT_REQUEST *request, AGENT_RESULT *result);
int SYSTEM_SWAP_SIZE(AGENT_REQUEST *request, AGENT_RESULT *result);
int SYSTEM_SWAP_IN(AGENT_REQUEST *request, AGENT_RESULT *result);
int SYSTEM_SWAP_OUT(AGENT_REQUEST *request, AGENT_RESULT *result);

// file systems
int VFS_FS_SIZE(AGENT_REQUEST *request, AGENT_RESULT *result);
int VFS_FS_INODE(AGENT_REQUEST *request, AGENT_RESULT *result);
int VFS_FS_DISCOVERY(AGENT_REQUEST *request, AGENT_RESULT *result);
int VFS_FS_GET(AGENT_REQUEST *request, AGENT_RESULT *result);

// disks
int VFS_DEV_READ(AGENT_REQUEST *request, AGENT_RESULT *result);
int VFS_DEV_WRITE(AGENT_REQUEST *request, AGENT_RESULT *result);

// network interfaces and listening ports
int NET_TCP_LISTEN(AGENT_REQUEST *request, AGENT_RESULT *result);
int NET_UDP_LISTEN(AGENT_REQUEST *request, AGENT_RESULT *result);
int NET_IF_IN(AGENT_REQUEST *request, AGENT_RESULT *result);
int NET_IF_OUT(AGENT_REQUEST *request, AGENT_RESULT *result);
int NET_IF_TOTAL(AGENT_REQUEST *request, AGENT_RESULT *result);
int NET_IF_COLLISIONS(AGENT_REQUEST *request, AGENT_RESULT *result);
int NET_IF_DISCOVERY(AGENT_REQUEST *request, AGENT_RESULT *result);

// the system itself
int SYSTEM_UNAME(AGENT_REQUEST *request, AGENT_RESULT *result);
int SYSTEM_UPTIME(AGENT_REQUEST *request, AGENT_RESULT *result);
int SYSTEM_BOOTTIME(AGENT_REQUEST *request, AGENT_RESULT *result);
int SYSTEM_SW_ARCH(AGENT_REQUEST *request, AGENT_RESULT *result);
int SYSTEM_HOSTNAME(AGENT_REQUEST *request, AGENT_RESULT *result);

#endif
