// The network items on fixture /proc trees under the layer's root prefix:
// interface counters beyond 32 bits, the sums of net.if.total, the look-up
// messages, and listening ports compared exactly.
#include "tvktest.h"
#include "sysinfo_platform.h"

#include <string>

#include "run_item.h"

namespace
{

using NetItems = ItemTree;

// The contents play no part in the interface counters, but the file has to exist: the row without
// it fails to open the statistics facility even though net/dev is there.
const char STAT[] = "cpu  1 2 3 4\ncpu0 1 2 3 4\nintr 1\nctxt 2\nbtime 3\n";

// rx: bytes packets errs drop fifo frame compressed multicast, tx: bytes
// packets errs drop fifo colls carrier compressed
const char NET_DEV[] = "Inter-|   Receive |  Transmit\n face |bytes packets errs drop fifo frame compressed "
					   "multicast|bytes packets errs drop fifo colls carrier compressed\n"
					   "    lo: 8589934592 2 3 4 5 6 7 8 17179869184 10 11 12 13 14 15 16\n"
					   "  eth0: 0 0 0 0 0 0 0 0 100 200 300 0 0 400 0 0\n";

TEST_F(NetItems, InterfaceCountersAndMessages)
{
	// The byte counters of lo are 2^33 and 2^34, which would both become 0 if cut to 32 bits.
	// Totals add the two directions: 8589934592 + 17179869184 = 25769803776 bytes, 2 + 10 = 12
	// packets and 3 + 11 = 14 errors. The 14 collisions come from a column of their own and equal
	// the error total by coincidence.
	const struct
	{
		bool stat, net_dev;
		const char *key, *expect;
	} cases[] = {
			{true, true, "net.if.in[lo]", "u:8589934592"},
			{true, true, "net.if.in[lo,bytes]", "u:8589934592"},
			{true, true, "net.if.in[lo,packets]", "u:2"},
			{true, true, "net.if.in[lo,errors]", "u:3"},
			{true, true, "net.if.out[lo]", "u:17179869184"},
			{true, true, "net.if.out[lo,packets]", "u:10"},
			{true, true, "net.if.out[lo,errors]", "u:11"},
			{true, true, "net.if.total[lo]", "u:25769803776"},
			{true, true, "net.if.total[lo,packets]", "u:12"},
			{true, true, "net.if.total[lo,errors]", "u:14"},
			{true, true, "net.if.collisions[lo]", "u:14"},
			// counters at 0: the 32-bit form is 0 as well
			{true, true, "net.if.in[eth0]", "u:0"},
			{true, true, "net.if.total[eth0]", "u:100"},
			{true, true, "net.if.total[eth0,errors]", "u:300"},
			{true, true, "net.if.collisions[eth0]", "u:400"},
			{true, true, "net.if.in[]", "NOTSUPPORTED Invalid first parameter."},
			{true, true, "net.if.in[lo,drops]", "NOTSUPPORTED Invalid second parameter."},
			{true, true, "net.if.in[lo,Bytes]", "NOTSUPPORTED Invalid second parameter."},
			{true, true, "net.if.in[lo,bytes,x]", "NOTSUPPORTED Too many parameters."},
			{true, true, "net.if.out[,bytes]", "NOTSUPPORTED Invalid first parameter."},
			{true, true, "net.if.total[lo,x]", "NOTSUPPORTED Invalid second parameter."},
			{true, true, "net.if.collisions[lo,x]", "NOTSUPPORTED Too many parameters."},
			{true, true, "net.if.collisions[]", "NOTSUPPORTED Invalid first parameter."},
			{true, true, "net.if.in[eth1]",
					"NOTSUPPORTED Cannot look up interface \"eth1\" in kernel statistics facility"},
			// a name is never a path, and a record name is never cut to match
			{true, true, "net.if.in[../../lo]",
					"NOTSUPPORTED Cannot look up interface \"../../lo\" in kernel statistics facility"},
			{true, true, "net.if.in[cpu_stat0]",
					"NOTSUPPORTED Cannot look up interface \"cpu_stat0\" in kernel statistics facility"},
			{true, false, "net.if.out[lo]",
					"NOTSUPPORTED Cannot look up interface \"lo\" in kernel statistics facility"},
			{false, true, "net.if.collisions[lo]",
					"NOTSUPPORTED Cannot open kernel statistics facility: [2] No such file or directory"},
	};

	for (const auto &c : cases)
	{
		SCOPED_TRACE(c.key);
		// The tree lives as long as the test, so both files are removed before each row and just
		// those the row asks for are written. This keeps a row from depending on the one before
		// it.
		remove("stat");
		remove("net/dev");

		if (c.stat)
			write("stat", STAT);

		if (c.net_dev)
			write("net/dev", NET_DEV);

		EXPECT_EQ(c.expect, run_item(c.key));
	}
}

const char SOCK_HEADING[] = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
							"timeout inode\n";

// Builds one row of the kernel's socket table, on the loopback address. The port is four
// hexadecimal digits and the state two, where 0A means a listening TCP socket and 07 an
// unconnected UDP one.
std::string sock(const char *port, const char *state)
{
	return std::string("   0: 0100007F:") + port + " 00000000:0000 " + state +
			" 00000000:00000000 00:00000000 00000000     0        0 12345 1 0000000000000000 100 0 0 10 0\n";
}

TEST_F(NetItems, ListeningPorts)
{
	// a listener on 8080 (1F90) and one on 180 (00B4), none on 80; a UDP
	// socket on 68 (0044)
	write("net/tcp", SOCK_HEADING + sock("1F90", "0A") + sock("00B4", "0A") + sock("1F90", "0A"));
	write("net/udp", SOCK_HEADING + sock("0044", "07"));

	// Port 80 is 0050 in the table, so neither 8080 (1F90) nor 180 (00B4) may count as a hit,
	// though both end in "80" when written in decimal. 1F90 is listed twice and still gives 1, as
	// the answer is a yes or no and not a count. Ports run from 0 to 65535 in plain decimal, so
	// "0x50" and service names are refused.
	const struct
	{
		const char *key, *expect;
	} cases[] = {
			{"net.tcp.listen[80]", "u:0"},
			{"net.tcp.listen[8080]", "u:1"},
			{"net.tcp.listen[180]", "u:1"},
			{"net.tcp.listen[0]", "u:0"},
			{"net.udp.listen[68]", "u:1"},
			{"net.udp.listen[8080]", "u:0"},
			{"net.tcp.listen[]", "NOTSUPPORTED Invalid first parameter."},
			{"net.tcp.listen", "NOTSUPPORTED Invalid first parameter."},
			{"net.tcp.listen[65536]", "NOTSUPPORTED Invalid first parameter."},
			{"net.tcp.listen[-1]", "NOTSUPPORTED Invalid first parameter."},
			{"net.tcp.listen[0x50]", "NOTSUPPORTED Invalid first parameter."},
			{"net.udp.listen[http]", "NOTSUPPORTED Invalid first parameter."},
			{"net.udp.listen[68,x]", "NOTSUPPORTED Too many parameters."},
	};

	for (const auto &c : cases)
	{
		SCOPED_TRACE(c.key);
		EXPECT_EQ(c.expect, run_item(c.key));
	}

	// A missing table is an error, not a 0, since 0 would claim that nothing listens. It is
	// removed after the loop because the rows above need it.
	remove("net/udp");
	EXPECT_EQ("NOTSUPPORTED Cannot obtain network information: [2] No such file or directory",
			run_item("net.udp.listen[68]"));
}

} // namespace
