// Network items: the interface counters of the kernel statistics, the
// interface list and the listening ports.
#include "common.h"
#include "log.h"
#include "sysinfo_platform.h"
#include "tvkjson.h"
#include "tvkkey.h"

#include <net/if.h>

// Named values of the interface's record of class "net", all of one read:
// values[i] is the value called fields[i] (a null field is skipped);
// SUCCEED, or FAIL with a heap text in error.
static int get_kstat_named_fields(
		const char *name, const char *const *fields, tvk_uint64_t *values, int num, char **error)
{
	lx_kstat_ctl_t *kc;
	lx_kstat_t *ksp;
	int ret = FAIL;

	if (NULL == (kc = lx_kstat_open()))
	{
		*error = tvk_dsprintf(NULL, "Cannot open kernel statistics facility: %s", tvk_strerror(errno));
		return FAIL;
	}

	// the interfaces' records alone: a walk of the whole chain would read
	// the CPUs and the disks as well
	if (NULL == (ksp = lx_kstat_lookup(kc, "link", -1, name)) || 0 != strcmp("net", ksp->ks_class))
		*error = tvk_dsprintf(NULL, "Cannot look up interface \"%s\" in kernel statistics facility", name);
	else if (-1 == lx_kstat_read(kc, ksp, NULL))
		*error = tvk_dsprintf(NULL, "Cannot read from kernel statistics facility: %s", tvk_strerror(errno));
	else
	{
		ret = SUCCEED;

		for (int i = 0; i < num && SUCCEED == ret; i++)
		{
			lx_kstat_named_t *kn;

			if (NULL == fields[i])
				continue;

			if (NULL == (kn = (lx_kstat_named_t *)lx_kstat_data_lookup(ksp, fields[i])))
			{
				*error = tvk_dsprintf(
						NULL, "Cannot look up data in kernel statistics facility: %s", tvk_strerror(errno));
				ret = FAIL;
			}
			else
				values[i] = get_kstat_numeric_value(kn);
		}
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

	// one read for both directions and their fallbacks: a handle and a
	// reading of the file each would cost as much again, and the sum would
	// add counters of different instants
	const char *fields[4] = {0 != (dirs & IF_IN) ? m->in : NULL, 0 != (dirs & IF_OUT) ? m->out : NULL,
			0 != (dirs & IF_IN) ? m->in32 : NULL, 0 != (dirs & IF_OUT) ? m->out32 : NULL};
	tvk_uint64_t values[4] = {0, 0, 0, 0};

	if (SUCCEED == (ret = get_kstat_named_fields(if_name, fields, values, 4, &error)))
	{
		in = 0 != values[0] ? values[0] : values[2];
		out = 0 != values[1] ? values[1] : values[3];
	}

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

	const char *field = "collisions";

	if (SUCCEED != get_kstat_named_fields(if_name, &field, &value, 1, &error))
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
