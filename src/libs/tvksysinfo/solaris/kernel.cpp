// kernel.maxproc: the process limit among the kernel's tunables.
#include "common.h"
#include "log.h"
#include "sysinfo_platform.h"

// Answers the item with v_proc from the raw kernel statistics record "var" of module "unix",
// instance 0, through a handle opened and closed within the call. The request's parameters are
// ignored.
int KERNEL_MAXPROC(AGENT_REQUEST *request, AGENT_RESULT *result)
{
	lx_kstat_ctl_t *kc;
	lx_kstat_t *ksp;
	lx_var_t var;
	int ret = SYSINFO_FAIL;

	(void)request;

	if (NULL == (kc = lx_kstat_open()))
		return tvk_fail_msg(result, "Cannot open kernel statistics facility: %s", tvk_strerror(errno));

	// A failed step sets its message and leaves ret at SYSINFO_FAIL, so every branch still reaches
	// the close.
	if (NULL == (ksp = lx_kstat_lookup(kc, "unix", 0, "var")))
		tvk_set_msg_result(result, "Cannot look up in kernel statistics facility: %s", tvk_strerror(errno));
	else if (LX_KSTAT_TYPE_RAW != ksp->ks_type)
		tvk_set_msg_result(result, "Information looked up in kernel statistics facility is of the wrong type.");
	else if (-1 == lx_kstat_read(kc, ksp, &var))
		tvk_set_msg_result(result, "Cannot read from kernel statistics facility: %s", tvk_strerror(errno));
	else
	{
		SET_UI64_RESULT(result, (tvk_uint64_t)var.v_proc);
		ret = SYSINFO_SUCCEED;
	}

	lx_kstat_close(kc);

	return ret;
}
