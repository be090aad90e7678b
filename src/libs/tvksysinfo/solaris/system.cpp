// Items of the system itself: its uname identity, boot time, uptime,
// architecture and host name.
#include "common.h"
#include "log.h"
#include "sysinfo_platform.h"

#include <sys/utsname.h>
#include <time.h>
#include <utmpx.h>

// Answers items about the host's identity and age, each through a handler that fills the result it
// is given. The handlers for identity, architecture and host name call uname() afresh each time
// and pass on one or all of its fields. Boot time comes from one of two helpers, picked by the
// zone the agent runs in. Uptime calls the boot time handler first and works on the value left in
// the same result.
int SYSTEM_UNAME(AGENT_REQUEST *request, AGENT_RESULT *result)
{
	struct utsname name;

	(void)request;

	if (-1 == uname(&name))
		return tvk_fail_msg(result, "Cannot obtain system information: %s", tvk_strerror(errno));

	SET_STR_RESULT(result,
			tvk_dsprintf(NULL, "%s %s %s %s %s", name.sysname, name.nodename, name.release, name.version,
					name.machine));

	return SYSINFO_SUCCEED;
}

int SYSTEM_SW_ARCH(AGENT_REQUEST *request, AGENT_RESULT *result)
{
	struct utsname name;

	(void)request;

	if (-1 == uname(&name))
		return tvk_fail_msg(result, "Cannot obtain system information: %s", tvk_strerror(errno));

	tvk_set_str_result(result, name.machine);

	return SYSINFO_SUCCEED;
}

int SYSTEM_HOSTNAME(AGENT_REQUEST *request, AGENT_RESULT *result)
{
	struct utsname name;
	char *hostname;

	// Up to two parameters pass here; what they mean is left to hostname_handle_params().
	if (2 < request->nparam)
		return tvk_fail_too_many_params(result);

	if (-1 == uname(&name))
		return tvk_fail_msg(result, "Cannot obtain system information: %s", tvk_strerror(errno));

	hostname = tvk_strdup(NULL, name.nodename);

	// The copy changes owner only on success, so this branch frees it and the success path must
	// not.
	if (SUCCEED != hostname_handle_params(request, result, hostname))
	{
		tvk_free(hostname);
		return SYSINFO_FAIL;
	}

	return SYSINFO_SUCCEED;
}

// the boot time the kernel statistics keep, in the global zone
static int boottime_kstat(AGENT_RESULT *result)
{
	lx_kstat_ctl_t *kc;
	lx_kstat_t *ksp;
	lx_kstat_named_t *kn;
	int ret = SYSINFO_FAIL;

	if (NULL == (kc = lx_kstat_open()))
		return tvk_fail_msg(result, "Cannot open kernel statistics facility: %s", tvk_strerror(errno));

	// The first step that fails sets its own message and ends the chain. All branches then meet at
	// lx_kstat_close(), so none of them may return early.
	if (NULL == (ksp = lx_kstat_lookup(kc, "unix", 0, "system_misc")))
		tvk_set_msg_result(result, "Cannot look up in kernel statistics facility: %s", tvk_strerror(errno));
	else if (-1 == lx_kstat_read(kc, ksp, NULL))
		tvk_set_msg_result(result, "Cannot read from kernel statistics facility: %s", tvk_strerror(errno));
	else if (NULL == (kn = (lx_kstat_named_t *)lx_kstat_data_lookup(ksp, "boot_time")))
	{
		tvk_set_msg_result(result, "Cannot look up data in kernel statistics facility: %s", tvk_strerror(errno));
	}
	else
	{
		// Read while kc is still open, because kn points into data reached through that handle.
		SET_UI64_RESULT(result, get_kstat_numeric_value(kn));
		ret = SYSINFO_SUCCEED;
	}

	lx_kstat_close(kc);

	return ret;
}

// the boot record of the accounting database, in any other zone
static int boottime_utmpx(AGENT_RESULT *result)
{
	struct utmpx key, *entry;
	int ret = SYSINFO_FAIL;

	memset(&key, 0, sizeof(key));
	key.ut_type = BOOT_TIME;

	// Rewinds the database, so the search starts at its first record even if something read from
	// it before. The entry found is in storage owned by the library, hence its time is copied out
	// before endutxent().
	setutxent();

	if (NULL == (entry = getutxid(&key)))
		tvk_set_msg_result(result, "Cannot obtain system boot time.");
	else
	{
		SET_UI64_RESULT(result, (tvk_uint64_t)entry->ut_tv.tv_sec);
		ret = SYSINFO_SUCCEED;
	}

	endutxent();

	return ret;
}

int SYSTEM_BOOTTIME(AGENT_REQUEST *request, AGENT_RESULT *result)
{
	(void)request;

	if (LX_GLOBAL_ZONEID == lx_getzoneid())
		return boottime_kstat(result);

	return boottime_utmpx(result);
}

int SYSTEM_UPTIME(AGENT_REQUEST *request, AGENT_RESULT *result)
{
	time_t now;

	if (SYSINFO_SUCCEED != SYSTEM_BOOTTIME(request, result))
		return SYSINFO_FAIL;

	now = time(NULL);

	// a clock set back before the boot would otherwise wrap to a huge uptime
	if (now < 0 || (tvk_uint64_t)now < result->ui64)
	{
		// Drops the boot time, which would otherwise stay in the failed result as if it were a
		// value.
		UNSET_UI64_RESULT(result);
		return tvk_fail_msg(result, "System time is before boot time.");
	}

	// Replaces the boot time by the difference: booted at 1000 and asked at 1600, the item gives
	// 600.
	SET_UI64_RESULT(result, (tvk_uint64_t)now - result->ui64);

	return SYSINFO_SUCCEED;
}
