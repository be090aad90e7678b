// Network interface records and listening ports from fixture /proc/net
// files: the named values and their types, names the record cannot hold,
// interfaces that come and go with the chain id, and the socket states that
// count as listening.
#include "tvktest.h"
#include "tvkcompat.h"

#include "root_tree.h"

#include <string>
#include <vector>

namespace
{

const char STAT[] = "cpu  1 2 3 4\ncpu0 1 2 3 4\nintr 1\nctxt 2\nbtime 3\n";

const char NET_DEV_HEADING[] =
		"Inter-|   Receive                                                |  Transmit\n"
		" face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets "
		"errs drop fifo colls carrier compressed\n";

// an interface line whose 16 numbers are base + 0 ... base + 15
std::string dev_line(const std::string &name, tvk_uint64_t base)
{
	std::string line = name + ":";

	for (tvk_uint64_t i = 0; i < 16; i++)
		line += " " + std::to_string(base + i);

	return line + "\n";
}

class Link : public RootTree
{
  protected:
	void SetUp() override
	{
		RootTree::SetUp();
		write("stat", STAT);
	}

	void net_dev(const std::string &lines)
	{
		write("net/dev", NET_DEV_HEADING + lines);
	}

	// the names of the link records in chain order
	static std::vector<std::string> links(const lx_kstat_ctl_t *kc)
	{
		std::vector<std::string> out;

		for (const lx_kstat_t *ksp = kc->kc_chain; NULL != ksp; ksp = ksp->ks_next)
		{
			if (0 == strcmp(ksp->ks_module, "link"))
				out.push_back(ksp->ks_name);
		}

		return out;
	}

	static const lx_kstat_named_t *value(lx_kstat_t *ksp, const char *name)
	{
		return static_cast<const lx_kstat_named_t *>(lx_kstat_data_lookup(ksp, name));
	}
};

TEST_F(Link, RecordsCarryTheCountersOfTheirLine)
{
	// counters beyond 32 bits: the low 32 bits in the short forms
	const tvk_uint64_t base = 0x100000000ULL * 3 + 7;

	net_dev(dev_line("    lo", 1) + dev_line("  eth0", base));

	lx_kstat_ctl_t *kc = lx_kstat_open();

	ASSERT_NE(nullptr, kc);

	lx_kstat_t *ksp = lx_kstat_lookup(kc, "link", 0, "eth0");

	ASSERT_NE(nullptr, ksp);
	EXPECT_STREQ("net", ksp->ks_class);
	EXPECT_EQ(LX_KSTAT_TYPE_NAMED, ksp->ks_type);
	EXPECT_STREQ("misc", lx_kstat_lookup(kc, "cpu_stat", 0, NULL)->ks_class);
	EXPECT_STREQ("vm", lx_kstat_lookup(kc, "unix", 0, "vminfo")->ks_class);
	ASSERT_EQ(kc->kc_chain_id, lx_kstat_read(kc, ksp, NULL));

	const struct
	{
		const char *name;
		unsigned char type;
		tvk_uint64_t value;
	} cases[] = {
			{"rbytes64", LX_KSTAT_DATA_UINT64, base},
			{"ipackets64", LX_KSTAT_DATA_UINT64, base + 1},
			{"obytes64", LX_KSTAT_DATA_UINT64, base + 8},
			{"opackets64", LX_KSTAT_DATA_UINT64, base + 9},
			{"rbytes", LX_KSTAT_DATA_UINT32, 7},
			{"ipackets", LX_KSTAT_DATA_UINT32, 8},
			{"obytes", LX_KSTAT_DATA_UINT32, 15},
			{"opackets", LX_KSTAT_DATA_UINT32, 16},
			{"ierrors", LX_KSTAT_DATA_UINT64, base + 2},
			{"oerrors", LX_KSTAT_DATA_UINT64, base + 10},
			{"collisions", LX_KSTAT_DATA_UINT64, base + 13},
	};

	for (const auto &c : cases)
	{
		SCOPED_TRACE(c.name);

		const lx_kstat_named_t *kn = value(ksp, c.name);

		ASSERT_NE(nullptr, kn);
		EXPECT_EQ(c.type, kn->data_type);
		EXPECT_EQ(c.value, LX_KSTAT_DATA_UINT32 == c.type ? (tvk_uint64_t)kn->value.ui32 : kn->value.ui64);
	}

	EXPECT_EQ(nullptr, value(ksp, "rbytes6"));
	lx_kstat_close(kc);
}

// Names come from the file as they stand: a name the record cannot hold is
// left out rather than cut into another interface's name, a name listed
// twice counts once, and lines that are no interface lines are passed over.
TEST_F(Link, NamesAsTheFileGivesThem)
{
	const std::string longest(LX_KSTAT_STRLEN - 1, 'a'), too_long(LX_KSTAT_STRLEN, 'a');

	net_dev(dev_line("eth0", 1) + dev_line(too_long, 2) + dev_line(longest, 3) + dev_line("eth0", 4) +
			dev_line("br-1.2", 5) + "bad: 1 2 3\n" + ": 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\n" +
			"neg: -1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\n");

	lx_kstat_ctl_t *kc = lx_kstat_open();

	ASSERT_NE(nullptr, kc);
	EXPECT_EQ((std::vector<std::string>{longest, "br-1.2", "eth0"}), links(kc));

	lx_kstat_t *ksp = lx_kstat_lookup(kc, "link", 0, longest.c_str());

	ASSERT_NE(-1, lx_kstat_read(kc, ksp, NULL));
	EXPECT_EQ(3u, value(ksp, "rbytes64")->value.ui64) << "not the too long name's counters";

	lx_kstat_close(kc);
}

TEST_F(Link, InterfacesThatComeAndGoChangeTheChainId)
{
	net_dev(dev_line("lo", 0) + dev_line("eth0", 100) + dev_line("eth1", 200));

	lx_kstat_ctl_t *kc = lx_kstat_open();

	ASSERT_NE(nullptr, kc);

	lx_kid_t id0 = kc->kc_chain_id;
	lx_kstat_t *eth0 = lx_kstat_lookup(kc, "link", 0, "eth0"), *eth1 = lx_kstat_lookup(kc, "link", 0, "eth1");
	lx_kstat_t *cpu0 = lx_kstat_lookup(kc, "cpu_stat", 0, NULL);

	ASSERT_NE(nullptr, eth1);

	// the reading of the open serves the first round; the next one reads anew
	net_dev(dev_line("lo", 0) + dev_line("eth0", 1100) + dev_line("eth1", 1200));
	EXPECT_EQ(id0, lx_kstat_read(kc, eth0, NULL));
	EXPECT_EQ(100u, value(eth0, "rbytes64")->value.ui64);
	EXPECT_EQ(id0, lx_kstat_read(kc, eth1, NULL));
	EXPECT_EQ(200u, value(eth1, "rbytes64")->value.ui64);
	EXPECT_EQ(id0, lx_kstat_read(kc, eth0, NULL));
	EXPECT_EQ(1100u, value(eth0, "rbytes64")->value.ui64);
	EXPECT_EQ(0, lx_kstat_chain_update(kc));

	// eth1 vanishes
	net_dev(dev_line("lo", 0) + dev_line("eth0", 2100));

	lx_kid_t seen = lx_kstat_read(kc, eth0, NULL);

	EXPECT_NE(-1, seen);
	EXPECT_NE(id0, seen) << "a read tells the caller its chain is out of date";
	EXPECT_EQ(2100u, value(eth0, "rbytes64")->value.ui64);
	errno = 0;
	EXPECT_EQ(-1, lx_kstat_read(kc, eth1, NULL));
	EXPECT_EQ(ENXIO, errno);

	lx_kid_t id1 = lx_kstat_chain_update(kc);

	EXPECT_NE(0, id1);
	EXPECT_NE(-1, id1);
	EXPECT_NE(id0, id1);
	EXPECT_EQ((std::vector<std::string>{"eth0", "lo"}), links(kc));
	EXPECT_EQ(eth0, lx_kstat_lookup(kc, "link", 0, "eth0")) << "an interface that stayed keeps its record";
	EXPECT_EQ(cpu0, lx_kstat_lookup(kc, "cpu_stat", 0, NULL));
	EXPECT_EQ(id1, lx_kstat_read(kc, cpu0, NULL));

	// without the file the records stay, and their reads fail
	remove("net/dev");
	EXPECT_EQ(0, lx_kstat_chain_update(kc));
	EXPECT_EQ((std::vector<std::string>{"eth0", "lo"}), links(kc));
	errno = 0;
	EXPECT_EQ(-1, lx_kstat_read(kc, eth0, NULL));
	EXPECT_EQ(ENOENT, errno);

	// a new interface
	net_dev(dev_line("lo", 0) + dev_line("eth0", 0) + dev_line("wg0", 0));

	lx_kid_t id2 = lx_kstat_chain_update(kc);

	EXPECT_NE(0, id2);
	EXPECT_NE(id1, id2);
	EXPECT_EQ((std::vector<std::string>{"eth0", "lo", "wg0"}), links(kc));

	lx_kstat_close(kc);
}

TEST_F(Link, NoInterfaceFileNoLinkRecords)
{
	lx_kstat_ctl_t *kc = lx_kstat_open();

	ASSERT_NE(nullptr, kc);
	EXPECT_TRUE(links(kc).empty());
	EXPECT_NE(nullptr, lx_kstat_lookup(kc, "cpu_stat", 0, NULL));
	lx_kstat_close(kc);
}

// This machine: a record for every interface of /proc/net/dev, the loopback
// one included, whose received bytes never shrink.
TEST(LinkHost, LoopbackOfThisMachine)
{
	lx_kstat_ctl_t *kc = lx_kstat_open();

	ASSERT_NE(nullptr, kc);

	lx_kstat_t *lo = lx_kstat_lookup(kc, "link", 0, "lo");

	ASSERT_NE(nullptr, lo);

	tvk_uint64_t first, second;

	ASSERT_NE(-1, lx_kstat_read(kc, lo, NULL));
	first = static_cast<const lx_kstat_named_t *>(lx_kstat_data_lookup(lo, "rbytes64"))->value.ui64;
	ASSERT_NE(-1, lx_kstat_read(kc, lo, NULL));
	second = static_cast<const lx_kstat_named_t *>(lx_kstat_data_lookup(lo, "rbytes64"))->value.ui64;
	EXPECT_LE(first, second);
	lx_kstat_close(kc);
}

const char TCP_HEADING[] = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
						   "timeout inode\n";

// a socket line of /proc/net/tcp (udp) with the local port and state in hex
std::string sock4(const char *port, const char *state)
{
	return std::string("   0: 0100007F:") + port + " 00000000:0000 " + state +
			" 00000000:00000000 00:00000000 00000000     0        0 12345 1 0000000000000000 100 0 0 10 0\n";
}

std::string sock6(const char *port, const char *state)
{
	return std::string("   1: 00000000000000000000000001000000:") + port +
			" 00000000000000000000000000000000:0000 " + state +
			" 00000000:00000000 00:00000000 00000000     0        0 23456 1 0000000000000000 100 0 0 10 0\n";
}

class Ports : public RootTree
{
};

TEST_F(Ports, ListeningSocketsByExactPortAndState)
{
	// 8080 (1F90) listens over IPv4, 443 (01BB) over IPv6; 80 (0050) only has
	// an established connection; 8081 (1F91) is a connected UDP socket
	write("net/tcp", std::string(TCP_HEADING) + sock4("1F90", "0A") + sock4("0050", "01") + "garbage\n");
	write("net/tcp6", std::string(TCP_HEADING) + sock6("01BB", "0A"));
	write("net/udp", std::string(TCP_HEADING) + sock4("0044", "07") + sock4("1F91", "01"));
	write("net/udp6", std::string(TCP_HEADING) + sock6("FFFF", "07"));

	const struct
	{
		int protocol;
		unsigned short port;
		int expect;
	} cases[] = {
			{LX_NET_TCP, 8080, 1},
			{LX_NET_TCP, 80, 0},
			{LX_NET_TCP, 808, 0},
			{LX_NET_TCP, 443, 1},
			{LX_NET_TCP, 68, 0},
			{LX_NET_UDP, 68, 1},
			{LX_NET_UDP, 8081, 0},
			{LX_NET_UDP, 65535, 1},
			{LX_NET_UDP, 8080, 0},
	};

	for (const auto &c : cases)
	{
		SCOPED_TRACE(std::to_string(c.protocol) + " " + std::to_string(c.port));
		EXPECT_EQ(c.expect, lx_net_listening(c.protocol, c.port));
	}
}

TEST_F(Ports, MissingFiles)
{
	// no IPv6: no IPv6 listeners
	write("net/tcp", std::string(TCP_HEADING) + sock4("1F90", "0A"));
	EXPECT_EQ(1, lx_net_listening(LX_NET_TCP, 8080));
	EXPECT_EQ(0, lx_net_listening(LX_NET_TCP, 80));

	errno = 0;
	EXPECT_EQ(-1, lx_net_listening(LX_NET_UDP, 68));
	EXPECT_EQ(ENOENT, errno);

	errno = 0;
	EXPECT_EQ(-1, lx_net_listening(2, 68));
	EXPECT_EQ(EINVAL, errno);
}

} // namespace
