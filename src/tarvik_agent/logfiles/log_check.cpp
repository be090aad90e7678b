// The check of a log item: its parameters, its persistent state file, the
// restore of a new item's position, the counting keys and the suppression of
// isolated processing errors.
#include "logfiles.h"

#include "../agent_conf.h"
#include "log.h"
#include "persistent_state.h"
#include "sysinfo.h"
#include "tvkkey.h"
#include "tvkregexp.h"
#include "tvkutf8.h"

#include <limits.h>

// the first line of a persistent file is read into a buffer of this size
#define PERSISTENT_BUF_SIZE 2048

// Largest fourth parameter a log or logrt item may give.
#define MAX_VALUE_LINES 1000
// Used twice: it raises the line limit of the counting keys, and it sets how many more lines a log
// or logrt item may process than send.
#define MAX_VALUE_LINES_MULTIPLIER 10

// Parameters are optional except the first. The counting keys have one fewer because they take no
// output template, which shifts the later positions down by one in the functions below.
static int check_number_of_parameters(unsigned char flags, const AGENT_REQUEST *request, char **error)
{
	int parameter_num, max_parameter_num;

	if (0 == (parameter_num = request->nparam))
	{
		*error = tvk_strdup(*error, "Invalid number of parameters.");
		return FAIL;
	}

	if (0 != (ACTIVE_FLAG_COUNT & flags))
		max_parameter_num = 8; // log.count, logrt.count
	else
		max_parameter_num = 9; // log, logrt

	if (max_parameter_num < parameter_num)
	{
		*error = tvk_strdup(*error, "Too many parameters.");
		return FAIL;
	}

	return SUCCEED;
}

// An absent or empty parameter takes the configured default, ten times higher for counting keys. A
// given value must lie in 1 to 1000 for log and logrt, and in 1 to 10000 for log.count and
// logrt.count.
static int init_max_lines_per_sec(
		int is_count_item, const AGENT_REQUEST *request, int *max_lines_per_sec, char **error)
{
	const char *p;
	int rate;

	if (NULL == (p = get_rparam(request, 3)) || '\0' == *p)
	{
		if (0 == is_count_item)
			*max_lines_per_sec = CONFIG_MAX_LINES_PER_SECOND;
		else
			*max_lines_per_sec = MAX_VALUE_LINES_MULTIPLIER * CONFIG_MAX_LINES_PER_SECOND;

		return SUCCEED;
	}

	// An excessive value for a non-counting key becomes 0, so the range check below rejects it
	// with the same message as other bad values.
	if (MAX_VALUE_LINES < (rate = atoi(p)) && 0 == is_count_item)
		rate = 0;

	if (1 > rate || (0 != is_count_item && MAX_VALUE_LINES_MULTIPLIER * MAX_VALUE_LINES < rate))
	{
		*error = tvk_strdup(*error, "Invalid fourth parameter.");
		return FAIL;
	}

	*max_lines_per_sec = rate;

	return SUCCEED;
}

// Zero means no delay limit and is the default. Negative or non-numeric text is an error, and the
// message counts parameters from one while the index counts from zero.
static int init_max_delay(int is_count_item, const AGENT_REQUEST *request, float *max_delay, char **error)
{
	const char *max_delay_str;
	double max_delay_tmp = 0.0;
	int max_delay_par_nr;

	// the output template is missing for the counting keys
	max_delay_par_nr = (0 == is_count_item ? 6 : 5);

	if (NULL == (max_delay_str = get_rparam(request, max_delay_par_nr)) || '\0' == *max_delay_str)
	{
		*max_delay = 0.0f;
		return SUCCEED;
	}

	if (SUCCEED != is_double(max_delay_str, &max_delay_tmp) || 0.0 > max_delay_tmp)
	{
		*error = tvk_dsprintf(*error, "Invalid %s parameter.", (5 == max_delay_par_nr) ? "sixth" : "seventh");
		return FAIL;
	}

	*max_delay = (float)max_delay_tmp;

	return SUCCEED;
}

// The accepted words depend on the key: copytruncate and rotate belong to logrt only. For logrt,
// mtime-reread means the same as rotate, which is also its default; for log the default is
// mtime-reread.
static int init_rotation_type(
		unsigned char flags, const AGENT_REQUEST *request, tvk_log_rotation_options_t *rotation_type, char **error)
{
	const char *options;
	int options_par_nr;

	options_par_nr = (0 == (ACTIVE_FLAG_COUNT & flags) ? 7 : 6);

	if (NULL == (options = get_rparam(request, options_par_nr)) || '\0' == *options)
	{
		if (0 != (ACTIVE_FLAG_LOGRT & flags))
			*rotation_type = TVK_LOG_ROTATION_LOGRT;
		else
			*rotation_type = TVK_LOG_ROTATION_REREAD;

		return SUCCEED;
	}

	if (0 != (ACTIVE_FLAG_LOGRT & flags))
	{
		if (0 == strcmp(options, "copytruncate"))
			*rotation_type = TVK_LOG_ROTATION_LOGCPT;
		else if (0 == strcmp(options, "rotate") || 0 == strcmp(options, "mtime-reread"))
			*rotation_type = TVK_LOG_ROTATION_LOGRT;
		else if (0 == strcmp(options, "mtime-noreread"))
			*rotation_type = TVK_LOG_ROTATION_NO_REREAD;
		else
			goto err;
	}
	else
	{
		if (0 == strcmp(options, "mtime-reread"))
			*rotation_type = TVK_LOG_ROTATION_REREAD;
		else if (0 == strcmp(options, "mtime-noreread"))
			*rotation_type = TVK_LOG_ROTATION_NO_REREAD;
		else
			goto err;
	}

	return SUCCEED;
err:
	*error = tvk_strdup(*error, "Invalid parameter \"options\".");

	return FAIL;
}

// Leaves *persistent_file_name alone when the parameter is absent. Otherwise the name is built
// once, from the server directory and the item key, and later checks reuse it; the server
// directory string is only needed for that and is freed here.
static int init_persistent_dir_parameter(const char *server, unsigned short port, const char *item_key,
		int is_count_item, const AGENT_REQUEST *request, char **persistent_file_name, char **error)
{
	const char *persistent_dir;
	char *persistent_serv_dir;
	int persistent_dir_par_nr;

	persistent_dir_par_nr = (0 == is_count_item ? 8 : 7);

	if (NULL == (persistent_dir = get_rparam(request, persistent_dir_par_nr)) || '\0' == *persistent_dir)
		return SUCCEED;

	// kept until the active checks clear it with the item
	if (NULL != *persistent_file_name)
		return SUCCEED;

	if (SUCCEED != is_ascii_string(persistent_dir))
	{
		*error = tvk_dsprintf(*error, "Invalid %s parameter. It contains non-ASCII characters.",
				(7 == persistent_dir_par_nr) ? "eighth" : "ninth");
		return FAIL;
	}

	if (NULL ==
			(persistent_serv_dir = tvk_create_persistent_server_directory(persistent_dir, server, port, error)))
		return FAIL;

	*persistent_file_name = tvk_make_persistent_file_name(persistent_serv_dir, item_key);

	tarvik_log(LOGLEVEL_DEBUG, "%s(): set persistent_file_name:[%s]", __func__, *persistent_file_name);

	tvk_free(persistent_serv_dir);

	return SUCCEED;
}

// caller names the check in the messages
static void restore_from_persistent_file(const char *caller, TVK_ACTIVE_METRIC *metric)
{
	char buf[PERSISTENT_BUF_SIZE], *err_msg = NULL;
	tvk_uint64_t processed_size_tmp = 0;
	int mtime_tmp = 0;

	// A missing file is normal for an item that never saved a position, hence the debug level and
	// no error for the caller.
	if (SUCCEED != tvk_read_persistent_file(metric->persistent_file_name, buf, sizeof(buf), &err_msg))
	{
		tarvik_log(LOGLEVEL_DEBUG, "%s(): item \"%s\": persistent file [%s] does not exist or error: %s", caller,
				metric->key, metric->persistent_file_name, err_msg);
		tvk_free(err_msg);
		return;
	}

	tarvik_log(LOGLEVEL_DEBUG, "%s(): item \"%s\": persistent file \"%s\" found, data:[%s]", caller, metric->key,
			metric->persistent_file_name, buf);

	if (SUCCEED !=
			tvk_restore_file_details(
					buf, &metric->logfiles, &metric->logfiles_num, &processed_size_tmp, &mtime_tmp, &err_msg))
	{
		tarvik_log(LOGLEVEL_WARNING, "%s(): item \"%s\": persistent file \"%s\" restore error: %s", caller,
				metric->key, metric->persistent_file_name, err_msg);
		tvk_free(err_msg);
		return;
	}

	// The file's lastlogsize wins whenever it differs, while mtime is only ever moved forward.
	// With metric values 500 and 100 and file values 300 and 90, lastlogsize becomes 300 and mtime
	// stays 100.
	if (metric->lastlogsize != processed_size_tmp || metric->mtime < mtime_tmp)
	{
		char *msg = NULL;

		msg = tvk_dsprintf(msg, "%s(): item \"%s\": overriding", caller, metric->key);

		if (metric->lastlogsize != processed_size_tmp)
		{
			msg = tvk_dsprintf(msg, "%s lastlogsize: " TVK_FS_UI64 " -> " TVK_FS_UI64, msg, metric->lastlogsize,
					processed_size_tmp);
			metric->lastlogsize = processed_size_tmp;
		}

		if (metric->mtime < mtime_tmp)
		{
			msg = tvk_dsprintf(msg, "%s mtime: %d -> %d", msg, metric->mtime, mtime_tmp);
			metric->mtime = mtime_tmp;
		}

		tarvik_log(LOGLEVEL_WARNING, "%s from persistent file", msg);
		tvk_free(msg);
	}
}

// a copy of the item's pending record, so that a count the server never gets
// leaves the record where it was
typedef struct
{
	// Nonzero while record owns its strings. Zero means either that there was no pending record or
	// that the strings have been handed over or freed.
	int exists;
	tvk_pre_persistent_t record;
} saved_record_t;

// Strings are duplicated because the check may change or free those held by the vector. The
// filename may be NULL; the other two strings are copied without a test.
static void save_pending_record(
		const tvk_vector_pre_persistent_t *prep_vec, const char *key, saved_record_t *saved)
{
	memset(saved, 0, sizeof(*saved));

	for (int i = 0; i < prep_vec->values_num; i++)
	{
		const tvk_pre_persistent_t *prep = &prep_vec->values[i];

		if (0 != strcmp(prep->key_orig, key))
			continue;

		saved->exists = 1;
		saved->record = *prep;
		saved->record.key_orig = tvk_strdup(NULL, prep->key_orig);
		saved->record.persistent_file_name = tvk_strdup(NULL, prep->persistent_file_name);
		saved->record.filename = (NULL != prep->filename ? tvk_strdup(NULL, prep->filename) : NULL);
		break;
	}
}

// Does nothing for a record that was never filled or has been given back, so it can run on any
// exit path.
static void free_saved_record(saved_record_t *saved)
{
	if (0 == saved->exists)
		return;

	tvk_free(saved->record.key_orig);
	tvk_free(saved->record.persistent_file_name);
	tvk_free(saved->record.filename);
	saved->exists = 0;
}

// puts the saved record back in place of what the check made of it; the
// saved copy is used up
static void restore_pending_record(tvk_vector_pre_persistent_t *prep_vec, const char *key, saved_record_t *saved)
{
	// Removal comes first even when nothing was saved: a record that the check created must then
	// disappear.
	tvk_remove_prep_vec_element(prep_vec, key);

	if (0 == saved->exists)
		return;

	tvk_vector_pre_persistent_append(prep_vec, saved->record);
	// The vector now owns the strings, and free_saved_record() must not free them a second time.
	saved->exists = 0;
}

// Parses the key, reads the log through process_logrt() and commits the new position. For log and
// logrt, process_logrt() gets the callback and the new file list is kept at once. For the counting
// keys the position, file list and pending record are kept only together with the count, and are
// rolled back otherwise. Returns FAIL for bad parameters and from the third processing error in a
// row.
int process_log_check(const char *server, unsigned short port, const tvk_vector_ptr_t *regexps,
		TVK_ACTIVE_METRIC *metric, tvk_process_value_func_t process_value_cb, tvk_uint64_t *lastlogsize_sent,
		int *mtime_sent, char **error, tvk_vector_pre_persistent_t *prep_vec)
{
	AGENT_REQUEST request;
	const char *filename, *regexp, *encoding_uc, *skip, *output_template;
	char *encoding = NULL;
	int rate, ret = FAIL, s_count, p_count, s_count_orig = 0, is_count_item, mtime_orig = 0, big_rec_orig = 0,
			  logfiles_num_new = 0, jumped = 0;
	tvk_log_rotation_options_t rotation_type;
	tvk_uint64_t lastlogsize_orig = 0, count;
	float max_delay;
	struct st_logfile *logfiles_new = NULL;
	saved_record_t saved_before, saved_after;

	// Cleared before the first jump to out, where both are freed.
	memset(&saved_before, 0, sizeof(saved_before));
	memset(&saved_after, 0, sizeof(saved_after));

	is_count_item = (0 != (ACTIVE_FLAG_COUNT & metric->flags) ? 1 : 0);

	init_request(&request);

	if (SUCCEED != parse_item_key(metric->key, &request))
	{
		*error = tvk_strdup(*error, "Invalid item key format.");
		goto out;
	}

	if (SUCCEED != check_number_of_parameters(metric->flags, &request, error))
		goto out;

	if (NULL == (filename = get_rparam(&request, 0)) || '\0' == *filename)
	{
		*error = tvk_strdup(*error, "Invalid first parameter.");
		goto out;
	}

	// An absent pattern is passed on as an empty string. A leading @ names a global expression,
	// which must exist in regexps.
	if (NULL == (regexp = get_rparam(&request, 1)))
		regexp = "";
	else if ('@' == *regexp && SUCCEED != tvk_global_regexp_exists(regexp + 1, regexps))
	{
		*error = tvk_dsprintf(*error, "Global regular expression \"%s\" does not exist.", regexp + 1);
		goto out;
	}

	if (NULL == (encoding_uc = get_rparam(&request, 2)))
		encoding = tvk_strdup(encoding, "");
	else
	{
		encoding = tvk_strdup(encoding, encoding_uc);
		tvk_strupper(encoding);
	}

	if (SUCCEED != init_max_lines_per_sec(is_count_item, &request, &rate, error))
		goto out;

	// The word skip is accepted without setting the flag here: its current value is kept, and
	// process_logrt() receives its address and can change it. Setting it at this point would
	// repeat the skip at later checks.
	if (NULL == (skip = get_rparam(&request, 4)) || '\0' == *skip || 0 == strcmp(skip, "all"))
		metric->skip_old_data = 0;
	else if (0 != strcmp(skip, "skip"))
	{
		*error = tvk_strdup(*error, "Invalid fifth parameter.");
		goto out;
	}

	if (0 != is_count_item || NULL == (output_template = get_rparam(&request, 5)))
		output_template = "";

	if (SUCCEED != init_max_delay(is_count_item, &request, &max_delay, error))
		goto out;

	if (SUCCEED != init_rotation_type(metric->flags, &request, &rotation_type, error))
		goto out;

	if (SUCCEED !=
			init_persistent_dir_parameter(
					server, port, metric->key, is_count_item, &request, &metric->persistent_file_name, error))
	{
		goto out;
	}

	// The combination is refused before any file is opened.
	if (0.0f < max_delay && TVK_LOG_ROTATION_LOGCPT == rotation_type)
	{
		*error = tvk_strdup(*error, "maxdelay > 0 is not supported with copytruncate option.");
		goto out;
	}

	// a long interval must not overflow the limits: the check would read
	// nothing while reporting success
	{
		// Rate times interval, computed in 64 bits. At 20 lines and an interval of 30, s_count is
		// 600 and p_count 6000. At 1000 lines and 604800, s_count is 604800000, while ten times
		// that exceeds INT_MAX and p_count is cut to 2147483647. For counting keys both limits are
		// equal.
		tvk_int64_t limit = (tvk_int64_t)rate * (tvk_int64_t)metric->refresh;

		if (INT_MAX < limit)
			limit = INT_MAX;

		s_count = (int)limit;

		if (0 == is_count_item)
			limit *= MAX_VALUE_LINES_MULTIPLIER;

		p_count = (INT_MAX < limit ? INT_MAX : (int)limit);
	}

	// Taken before process_logrt() works on these fields through their addresses, so that a failed
	// check or an undelivered count can be undone.
	if (0 != is_count_item)
	{
		s_count_orig = s_count;
		lastlogsize_orig = metric->lastlogsize;
		mtime_orig = metric->mtime;
		big_rec_orig = metric->big_rec;
		save_pending_record(prep_vec, metric->key_orig, &saved_before);
	}

	// Only a new item without a file list is restored; otherwise the state in memory is more
	// recent than the file.
	if (0 != (ACTIVE_FLAG_NEW & metric->flags) && NULL != metric->persistent_file_name &&
			0 == metric->logfiles_num)
		restore_from_persistent_file(__func__, metric);

	ret = process_logrt(metric->flags, filename, &metric->lastlogsize, &metric->mtime, lastlogsize_sent,
			mtime_sent, &metric->skip_old_data, &metric->big_rec, &metric->use_ino, error, metric->logfiles,
			metric->logfiles_num, &logfiles_new, &logfiles_num_new, encoding, regexps, regexp, output_template,
			&p_count, &s_count, process_value_cb, server, port, CONFIG_HOSTNAME, metric->key_orig, &jumped,
			max_delay, &metric->start_time, &metric->processed_bytes, rotation_type, metric->persistent_file_name,
			prep_vec);

	// Counting keys wait until the count has been accepted. When process_logrt() gives no new
	// list, the old one stays, along with any retry marks in it.
	if (0 == is_count_item && NULL != logfiles_new)
	{
		// the new list replaces the old one whatever the result
		destroy_logfile_list(&metric->logfiles, NULL, &metric->logfiles_num);
		metric->logfiles = logfiles_new;
		metric->logfiles_num = logfiles_num_new;
		logfiles_new = NULL;
	}

	if (SUCCEED != ret)
	{
		// Counts consecutive failures, as a successful check resets it. Errors one and two are
		// logged and dropped with a SUCCEED result; the third and later ones reach the caller with
		// *error kept.
		metric->error_count++;

		if (0 != is_count_item)
		{
			metric->lastlogsize = lastlogsize_orig;
			metric->mtime = mtime_orig;
			metric->big_rec = big_rec_orig;
			restore_pending_record(prep_vec, metric->key_orig, &saved_before);
			destroy_logfile_list(&logfiles_new, NULL, &logfiles_num_new);
		}

		if (2 < metric->error_count)
			goto out;

		tarvik_log(LOGLEVEL_DEBUG, "suppressing log(rt)(.count) processing error #%d: %s", metric->error_count,
				NULL != *error ? *error : "unknown error");
		tvk_free(*error);
		ret = SUCCEED;
		goto out;
	}

	metric->error_count = 0;

	if (0 != is_count_item)
	{
		char buf[32];
		int accepted;

		// The count is the part of the limit that was used up: 300 at the start and 288 left give
		// 12.
		count = (tvk_uint64_t)(s_count_orig - s_count);
		tvk_snprintf(buf, sizeof(buf), "%d", (int)count);

		// the record moves with the count only: the callback's own upload
		// must not write a position whose count the server has not received
		save_pending_record(prep_vec, metric->key_orig, &saved_after);
		restore_pending_record(prep_vec, metric->key_orig, &saved_before);

		accepted = process_value_cb(server, port, CONFIG_HOSTNAME, metric->key_orig, buf, ACTIVE_STATE_NORMAL,
				&metric->lastlogsize, &metric->mtime, NULL, NULL, NULL, NULL,
				metric->flags | ACTIVE_FLAG_PERSISTENT);

		// A nonzero jumped commits the position even if the count was refused, so the part jumped
		// over is not visited again.
		if (SUCCEED == accepted || 0 != jumped)
		{
			*lastlogsize_sent = metric->lastlogsize;
			*mtime_sent = metric->mtime;

			destroy_logfile_list(&metric->logfiles, NULL, &metric->logfiles_num);
			metric->logfiles = logfiles_new;
			metric->logfiles_num = logfiles_num_new;
			logfiles_new = NULL;

			// Without a later record the one restored before the callback remains.
			if (0 != saved_after.exists)
				restore_pending_record(prep_vec, metric->key_orig, &saved_after);
		}
		else
		{
			// The old file list is still in place, so with the old position the next check counts
			// the same lines again.
			metric->lastlogsize = lastlogsize_orig;
			metric->mtime = mtime_orig;
			metric->big_rec = big_rec_orig;
			destroy_logfile_list(&logfiles_new, NULL, &logfiles_num_new);
		}
	}

	// A refused count is not a processing error: it leaves error_count at zero and is simply
	// retried.
	ret = SUCCEED;
out:
	free_saved_record(&saved_before);
	free_saved_record(&saved_after);
	tvk_free(encoding);
	free_request(&request);

	return ret;
}
