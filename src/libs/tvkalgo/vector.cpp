// The vector instances of the base library.

#include "common.h"
#include "log.h"
#include "tvkalgo.h"

// Expands a vector macro once for each of five element types; tvk_vector_bad_index logs the index,
// then ends the process without returning.
void tvk_vector_bad_index(int index)
{
	tarvik_log(LOGLEVEL_CRITICAL, "removing a non-existent element at index %d", index);
	exit(EXIT_FAILURE);
}

TVK_VECTOR_IMPL(uint64, tvk_uint64_t)
TVK_PTR_VECTOR_IMPL(str, char *)
TVK_PTR_VECTOR_IMPL(ptr, void *)
TVK_VECTOR_IMPL(ptr_pair, tvk_ptr_pair_t)
TVK_VECTOR_IMPL(uint64_pair, tvk_uint64_pair_t)
