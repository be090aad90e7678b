// Network items: the interface counters of the kernel statistics, the
// interface list and the listening ports.
#include "common.h"
#include "log.h"
#include "sysinfo_platform.h"
#include "tvkjson.h"
#include "tvkkey.h"

#include <net/if.h>

// One named value of the interface's record of class "net" (the lowest
// instance when there are several); SUCCEED, or FAIL with a heap text in
// error.
static int get_kstat_named_field(const char *name, const char *field, tvk_uint64_t *field_value, char **error)
{
	lx_kstat_ctl_t *kc;
	lx_kstat_t *ksp = NULL;
	lx_kstat_named_t *kn;
	int ret = FAIL;

	if (NULL == (kc = lx_kstat_open()))
	{
		*error = tvk_dsprintf(NULL, "Cannot open kernel statistics facility: %s", tvk_strerror(errno));
		return FAIL;
	}

	for (lx_kstat_t *k = kc->kc_chain; NULL != k; k = k->ks_next)
	{
		if (0 != strcmp(name, k->ks_name) || 0 != strcmp("net", k->ks_class))
			continue;

		if (NULL == ksp || k->ks_instance < ksp->ks_instance)
			ksp = k;

		if (0 == ksp->ks_instance)
			break;
	}

	if (NULL == ksp)
		*error = tvk_dsprintf(NULL, "Cannot look up interface \"%s\" in kernel statistics facility", name);
	else if (-1 == lx_kstat_read(kc, ksp, NULL))
		*error = tvk_dsprintf(NULL, "Cannot read from kernel statistics facility: %s", tvk_strerror(errno));
	else if (NULL == (kn = (lx_kstat_named_t *)lx_kstat_data_lookup(ksp, field)))
		*error = tvk_dsprintf(NULL, "Cannot look up data in kernel statistics facility: %s", tvk_strerror(errno));
	else
	{
		*field_value = get_kstat_numeric_value(kn);
		ret = SUCCEED;
	}

	lx_kstat_close(kc);

	return ret;
}

// The counters of one mode: the fields read in and out, and the 32-bit forms
// to fall back on when a 64-bit field reads 0 (drivers that keep only 32-bit
// counters leave the 64-bit ones at 0).
struct if_mode
{
	const char *mode;
	const char *in, *in32;
	const char *out, *out32;
};

static const if_mode IF_MODES[] = {
		{"bytes", "rbytes64", "rbytes", "obytes64", "obytes"},
		{"packets", "ipackets64", "ipackets", "opackets64", "opackets"},
		{"errors", "ierrors", NULL, "oerrors", NULL},
};

#define IF_IN 0x01
#define IF_OUT 0x02

// net.if.in, net.if.out and net.if.total: dirs selects the directions summed
static int net_if_item(AGENT_REQUEST *request, AGENT_RESULT *result, int dirs)
{
	const char *if_name, *tmp;
	const if_mode *m = NULL;
	tvk_uint64_t in = 0, out = 0;
	char *error = NULL;
	int ret;

	if (2 < request->nparam)
		return tvk_fail_too_many_params(result);

	if_name = get_rparam(request, 0);

	if (tvk_param_empty(if_name))
		return tvk_fail_invalid_param(result, 1);

	tmp = get_rparam(request, 1);

	if (tvk_param_empty(tmp))
		tmp = "bytes";

	for (const auto &row : IF_MODES)
	{
		if (0 == strcmp(row.mode, tmp))
			m = &row;
	}

	if (NULL == m)
		return tvk_fail_invalid_param(result, 2);

	// both 64-bit fields are read before either fallback
	ret = SUCCEED;

	if (0 != (dirs & IF_IN))
		ret = get_kstat_named_field(if_name, m->in, &in, &error);

	if (SUCCEED == ret && 0 != (dirs & IF_OUT))
		ret = get_kstat_named_field(if_name, m->out, &out, &error);

	if (SUCCEED == ret && 0 != (dirs & IF_IN) && 0 == in && NULL != m->in32)
		ret = get_kstat_named_field(if_name, m->in32, &in, &error);

	if (SUCCEED == ret && 0 != (dirs & IF_OUT) && 0 == out && NULL != m->out32)
		ret = get_kstat_named_field(if_name, m->out32, &out, &error);

	if (SUCCEED != ret)
	{
		SET_MSG_RESULT(result, error);
		return SYSINFO_FAIL;
	}

	SET_UI64_RESULT(result, in + out);

	return SYSINFO_SUCCEED;
}

int NET_IF_IN(AGENT_REQUEST *request, AGENT_RESULT *result)
{
	return net_if_item(request, result, IF_IN);
}

int NET_IF_OUT(AGENT_REQUEST *request, AGENT_RESULT *result)
{
	return net_if_item(request, result, IF_OUT);
}

int NET_IF_TOTAL(AGENT_REQUEST *request, AGENT_RESULT *result)
{
	return net_if_item(request, result, IF_IN | IF_OUT);
}

int NET_IF_COLLISIONS(AGENT_REQUEST *request, AGENT_RESULT *result)
{
	const char *if_name;
	tvk_uint64_t value;
	char *error = NULL;

	if (1 < request->nparam)
		return tvk_fail_too_many_params(result);

	if_name = get_rparam(request, 0);

	if (tvk_param_empty(if_name))
		return tvk_fail_invalid_param(result, 1);

	if (SUCCEED != get_kstat_named_field(if_name, "collisions", &value, &error))
	{
		SET_MSG_RESULT(result, error);
		return SYSINFO_FAIL;
	}

	SET_UI64_RESULT(result, value);

	return SYSINFO_SUCCEED;
}

int NET_IF_DISCOVERY(AGENT_REQUEST *request, AGENT_RESULT *result)
{
	struct if_nameindex *ni;
	struct tvk_json j;

	(void)request;

	if (NULL == (ni = if_nameindex()))
		return tvk_fail_msg(result, "Cannot obtain system information: %s", tvk_strerror(errno));

	tvk_json_initarray(&j, TVK_JSON_STAT_BUF_LEN);

	for (const struct if_nameindex *i = ni; 0 != i->if_index; i++)
	{
		tvk_json_addobject(&j, NULL);
		tvk_json_addstring(&j, "{#IFNAME}", i->if_name, TVK_JSON_TYPE_STRING);
		tvk_json_close(&j);
	}

	if_freenameindex(ni);

	tvk_set_str_result(result, j.buffer);
	tvk_json_free(&j);

	return SYSINFO_SUCCEED;
}

// net.tcp.listen and net.udp.listen: 1 when a socket of the protocol listens
// on exactly the port asked for
static int net_listen_item(AGENT_REQUEST *request, AGENT_RESULT *result, int protocol)
{
	const char *tmp;
	unsigned short port;
	int listening;

	if (1 < request->nparam)
		return tvk_fail_too_many_params(result);

	tmp = get_rparam(request, 0);

	if (NULL == tmp || SUCCEED != is_ushort(tmp, &port))
		return tvk_fail_invalid_param(result, 1);

	if (-1 == (listening = lx_net_listening(protocol, port)))
		return tvk_fail_msg(result, "Cannot obtain network information: %s", tvk_strerror(errno));

	SET_UI64_RESULT(result, (tvk_uint64_t)listening);

	return SYSINFO_SUCCEED;
}

int NET_TCP_LISTEN(AGENT_REQUEST *request, AGENT_RESULT *result)
{
	return net_listen_item(request, result, LX_NET_TCP);
}

int NET_UDP_LISTEN(AGENT_REQUEST *request, AGENT_RESULT *result)
{
	return net_listen_item(request, result, LX_NET_UDP);
}
