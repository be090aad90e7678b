#ifndef TARVIK_TYPES_H
#define TARVIK_TYPES_H

// Basic integer types and their printf/scanf formats, shared by all code.
//
// Types and macros only: no source file implements it.

#include <stdint.h>
#include <inttypes.h>
#include <stddef.h>

typedef uint64_t tvk_uint64_t;
typedef int64_t tvk_int64_t;

#define TVK_FS_UI64 "%" PRIu64
#define TVK_FS_UO64 "%" PRIo64
#define TVK_FS_UX64 "%" PRIx64
#define TVK_FS_I64 "%" PRId64
#define TVK_FS_DBL "%lf"
#define TVK_FS_SIZE_T "%zu"
#define TVK_FS_SSIZE_T "%zd"

#define TVK_MAX_UINT64 (~UINT64_C(0))
#define TVK_MAX_UINT31_1 0x7FFFFFFE

#endif
