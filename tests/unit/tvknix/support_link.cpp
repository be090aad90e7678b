// The libraries under test name globals and callbacks of the test support
// that no test names: naming them here pulls their definitions into the link.
#include "common.h"
#include "daemon.h"
#include "tls.h"

__attribute__((used)) static const void *const tvknix_support_globals[] = {&progname, &CONFIG_TLS_CERT_FILE,
		&CONFIG_PID_FILE, &threads, (const void *)&MAIN_TARVIK_ENTRY, (const void *)&tvk_on_exit,
		(const void *)&tvk_vc_reset};
