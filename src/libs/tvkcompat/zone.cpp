// Zones: Linux has none, so every process is in the global zone.
#include "tvkcompat.h"

static lx_zoneid_t compat_zoneid = LX_GLOBAL_ZONEID;

lx_zoneid_t lx_getzoneid(void)
{
	return compat_zoneid;
}

void lx_compat_set_zoneid(lx_zoneid_t zoneid)
{
	compat_zoneid = zoneid;
}
