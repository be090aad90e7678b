// The list of allowed peers: its validation, and the check of an accepted
// connection's peer against it (addresses, networks and "localhost" only,
// so that nothing asks a resolver beyond /etc/hosts).
#include "tvktest.h"

#include "comms.h"
#include "tvkpeers.h"

#include <arpa/inet.h>

#include <string>

namespace
{
tvk_socket_t peer_at(const char *ip)
{
	tvk_socket_t s;

	memset(&s, 0, sizeof(s));
	s.socket = -1;
	s.socket_orig = -1;
	s.peer_info.sin_family = AF_INET;
	inet_pton(AF_INET, ip, &s.peer_info.sin_addr);
	tvk_strlcpy(s.peer, ip, sizeof(s.peer));

	return s;
}

// a list of addresses exactly len characters long (len >= 80)
std::string list_of_len(size_t len)
{
	// entries of 9 and 10 characters with their commas, the last comma dropped
	size_t tens = (len + 1) % 9, nines = (len + 1 - 10 * tens) / 9;
	std::string list;

	for (size_t i = 0; i < nines; i++)
		list += "10.9.9.9,";

	for (size_t i = 0; i < tens; i++)
		list += "10.9.9.99,";

	list.pop_back();

	return list;
}
} // namespace

TEST(Peers, ValidateCidr)
{
	struct
	{
		const char *ip, *cidr;
		int result;
		uint32_t value;
	} cases[] = {
			{"10.1.2.0", "24", SUCCEED, 24},
			{"0.0.0.0", "0", SUCCEED, 0},
			{"10.1.2.3", "32", SUCCEED, 32},
			{"10.1.2.0", "33", FAIL, 99},
			{"10.1.2.0", "", FAIL, 99},
			{"10.1.2.0", "-1", FAIL, 99},
			{"10.1.2.0", "2a", FAIL, 99},
			{"10.1.2", "24", FAIL, 99},
			{"localhost", "8", FAIL, 99},
			{"::1", "128", FAIL, 99},
	};

	for (const auto &c : cases)
	{
		SCOPED_TRACE(std::string(c.ip) + "/" + c.cidr);

		uint32_t value = 99;

		EXPECT_EQ(c.result, validate_cidr(c.ip, c.cidr, &value));
		EXPECT_EQ(c.value, value);
		EXPECT_EQ(c.result, validate_cidr(c.ip, c.cidr, NULL));
	}
}

TEST(Peers, ValidateList)
{
	struct
	{
		std::string list;
		const char *error; // NULL: valid
	} cases[] = {
			{"", NULL},
			{"127.0.0.1", NULL},
			{"127.0.0.1,10.1.2.0/24,0.0.0.0/0,localhost,monitor-1.example.com", NULL},
			{"127.0.0.1,", NULL},
			{",127.0.0.1", "\"\""},
			{"127.0.0.1,,localhost", "\"\""},
			{"10.1.2.0/33", "\"10.1.2.0/33\""},
			{"127.0.0.1,10.1.2.0/", "\"10.1.2.0/\""},
			{"localhost/8", "\"localhost/8\""},
			{"::1", "\"::1\""},
			{"good,-bad", "\"-bad\""},
			{"a..b", "\"a..b\""},
			{"127.0.0.1 ,localhost", "\"127.0.0.1 \""},
			// entries that start after the 2047th character take no part
			{list_of_len(2046) + ",-bad", NULL},
			{list_of_len(2045) + ",-bad", "\"-\""},
	};

	ASSERT_EQ(2046u, list_of_len(2046).size());

	for (const auto &c : cases)
	{
		SCOPED_TRACE(c.list.substr(0, 80));

		char *error = NULL;
		int res = tvk_validate_peer_list(c.list.c_str(), &error);

		if (NULL == c.error)
		{
			EXPECT_EQ(SUCCEED, res);
			EXPECT_EQ(nullptr, error);
		}
		else
		{
			EXPECT_EQ(FAIL, res);
			ASSERT_NE(nullptr, error);
			EXPECT_STREQ(c.error, error);
		}

		free(error);
	}
}

TEST(Peers, CheckAllowedPeers)
{
	struct
	{
		std::string list;
		const char *peer;
		bool allowed;
	} cases[] = {
			{"0.0.0.0/0", "203.0.113.9", true},
			{"10.1.2.0/24", "10.1.2.7", true},
			{"10.1.2.0/24", "10.1.3.7", false},
			{"10.1.2.3/32", "10.1.2.3", true},
			{"10.1.2.3/32", "10.1.2.4", false},
			{"10.1.2.3", "10.1.2.3", true},
			{"10.1.2.3", "10.1.2.30", false},
			// prefixes that end inside a byte
			{"10.1.2.128/25", "10.1.2.200", true},
			{"10.1.2.128/25", "10.1.2.127", false},
			{"10.0.0.0/7", "11.255.0.1", true},
			{"10.0.0.0/7", "12.0.0.1", false},
			{"172.16.0.0/12", "172.31.255.255", true},
			{"172.16.0.0/12", "172.32.0.0", false},
			// the network's host bits do not matter
			{"10.1.2.99/24", "10.1.2.1", true},
			{"localhost", "127.0.0.1", true},
			{"localhost", "127.0.0.2", false},
			{"localhost/8", "127.0.0.2", false},
			{"10.9.9.9,localhost", "127.0.0.1", true},
			{"10.1.2.0/33", "10.1.2.1", false},
			{"", "127.0.0.1", false},
			{",127.0.0.1", "127.0.0.1", true},
			{"127.0.0.1,", "127.0.0.1", true},
			{list_of_len(2046) + ",127.0.0.1", "127.0.0.1", false},
			{list_of_len(2037) + ",127.0.0.1", "127.0.0.1", true},
	};

	for (const auto &c : cases)
	{
		SCOPED_TRACE(c.list.substr(0, 60) + " " + c.peer);

		tvk_socket_t s = peer_at(c.peer);

		if (c.allowed)
		{
			EXPECT_EQ(SUCCEED, tvk_tcp_check_allowed_peers(&s, c.list.c_str()));
		}
		else
		{
			EXPECT_EQ(FAIL, tvk_tcp_check_allowed_peers(&s, c.list.c_str()));

			// the whole list, as far as the error text holds it
			std::string expected =
					"connection from \"" + std::string(c.peer) + "\" rejected, allowed hosts: \"" + c.list + "\"";

			EXPECT_EQ(expected.substr(0, 511), tvk_socket_strerror());
		}
	}
}

// An address entry means what validation reads in it, decimal group by group;
// other numeric notations a resolver would read are no valid entry, and the
// check never lets a resolver read them either.
TEST(Peers, AddressNotations)
{
	struct
	{
		const char *entry;
		bool valid;
		const char *allowed, *refused; // NULL: no such peer in the case
	} cases[] = {
			{"127.0.0.010", true, "127.0.0.10", "127.0.0.8"},
			{"010.0.0.0/8", true, "10.200.1.2", "8.1.2.3"},
			{"127.000.000.001", true, "127.0.0.1", NULL},
			{"0177.0.0.1", false, NULL, "127.0.0.1"},
			{"127.1", false, NULL, "127.0.0.1"},
			{"2130706433", false, NULL, "127.0.0.1"},
			{"0x7f.0.0.1", false, NULL, "127.0.0.1"},
			{"0x7f000001", false, NULL, "127.0.0.1"},
			{"1.2.3.4.5", false, NULL, "1.2.3.4"},
			{"127..1", false, NULL, "127.0.0.1"},
			{"256.0.0.1", false, NULL, "0.0.0.1"},
			{"1.2.3.4.", false, NULL, "1.2.3.4"},
			// names with digits and dots in them stay names
			{"1a.example", true, NULL, NULL},
			{"localhost", true, "127.0.0.1", NULL},
	};

	for (const auto &c : cases)
	{
		SCOPED_TRACE(c.entry);

		char *error = NULL;

		EXPECT_EQ(c.valid ? SUCCEED : FAIL, tvk_validate_peer_list(c.entry, &error));

		if (!c.valid)
		{
			EXPECT_STREQ(("\"" + std::string(c.entry) + "\"").c_str(), error);
		}

		free(error);

		if (NULL != c.allowed)
		{
			tvk_socket_t s = peer_at(c.allowed);

			EXPECT_EQ(SUCCEED, tvk_tcp_check_allowed_peers(&s, c.entry)) << c.allowed;
		}

		if (NULL != c.refused)
		{
			tvk_socket_t s = peer_at(c.refused);

			EXPECT_EQ(FAIL, tvk_tcp_check_allowed_peers(&s, c.entry)) << c.refused;
		}
	}
}
