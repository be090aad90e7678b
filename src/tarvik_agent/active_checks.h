#ifndef TARVIK_ACTIVE_CHECKS_H
#define TARVIK_ACTIVE_CHECKS_H

// The active-checks process: its item list from the server, the schedule of
// the items and their evaluation.
//
// Implemented in active.cpp.

#include "active.h"
#include "persistent_state.h"
#include "tvkalgo.h"

// TVK_ACTIVE_METRIC pointers, in the order the items were first received
extern tvk_vector_ptr_t active_metrics;
// the global regular expressions of the last list
extern tvk_vector_ptr_t regexps;
extern tvk_vector_persistent_inactive_t persistent_inactive_vec;

// the worker entry of an active-checks process; never returns
unsigned int active_checks_thread(void *args);

// Applies an item list reply of host:port to the items and the regular
// expressions.
void parse_list_of_checks(const char *str, const char *host, unsigned short port);
void process_active_checks(const char *server, unsigned short port);
int metric_ready_to_process(const TVK_ACTIVE_METRIC *metric);
void tvk_fill_prep_vec_element(tvk_vector_pre_persistent_t *prep_vec, const char *key,
		const char *persistent_file_name, const struct st_logfile *logfile, tvk_uint64_t lastlogsize, int mtime);
void free_active_metric(TVK_ACTIVE_METRIC *metric);
// the clock went back by delta (negative) seconds: the items' and the
// buffer's schedules go back with it
void adjust_schedule(int delta);

#endif
