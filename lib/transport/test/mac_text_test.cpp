/*
 * Pins how `parse_mac_text` turns an address text into MAC octets and how it words each refusal.
 * The shape of the text selects one of several forms, and the message then speaks for that form,
 * so the refused cases also show which form a malformed text was taken for. Both tables feed a
 * parameterised test: one compares octets, the other the error kind and the exact message.
 */
#include "bacnet/transport/datalink_registry.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace bacnet::mac_text_test {
namespace {

struct Accepted {
    std::string_view text;
    // The length follows the form: six octets for IPv4 and port, eighteen for IPv6 and port, one
    // for MS/TP, and one for each hexadecimal pair.
    std::vector<std::uint8_t> mac;
};

class AddressAccepted : public ::testing::TestWithParam<Accepted> {};

TEST_P(AddressAccepted, GivesTheMacOctets) {
    const auto mac = parse_mac_text(GetParam().text);
    ASSERT_TRUE(mac.has_value()) << mac.error().message();
    // Copied into a vector so that the comparison covers the length as well as the octets.
    EXPECT_EQ(std::vector<std::uint8_t>(mac->begin(), mac->end()), GetParam().mac);
}

// The port follows the address with its high octet first: 47808 is 0xBAC0, hence 0xBA, 0xC0. A
// plus sign is taken before a port, though not before an MS/TP number, and leading zeros are taken
// in "007" but not in an IPv4 part.
INSTANTIATE_TEST_SUITE_P(
    Forms, AddressAccepted,
    ::testing::Values(
        Accepted{"192.168.1.10:47808", {192, 168, 1, 10, 0xBA, 0xC0}},
        Accepted{"10.0.0.1:0", {10, 0, 0, 1, 0, 0}},
        Accepted{"10.0.0.1:+65535", {10, 0, 0, 1, 0xFF, 0xFF}},
        Accepted{"0.0.0.0:1", {0, 0, 0, 0, 0, 1}},
        Accepted{"[::1]:47808", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0xBA, 0xC0}},
        Accepted{"[fe80::1:2]:1", {0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 2, 0, 1}},
        Accepted{"[::ffff:1.2.3.4]:7", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 1, 2, 3, 4, 0, 7}},
        // Two hexadecimal digits between colons win over ip:port.
        Accepted{"12:34", {0x12, 0x34}},
        Accepted{"01:02:03:04:05:06", {1, 2, 3, 4, 5, 6}},
        Accepted{"aA:Ff:00:10:20:30:40", {0xAA, 0xFF, 0, 0x10, 0x20, 0x30, 0x40}},
        Accepted{"7", {7}},
        Accepted{"007", {7}},
        Accepted{"mstp:7", {7}},
        Accepted{"0", {0}},
        Accepted{"254", {0xFE}}));

struct Refused {
    std::string_view text;
    std::string_view message;
};

class AddressRefused : public ::testing::TestWithParam<Refused> {};

TEST_P(AddressRefused, NamesTheFault) {
    const auto mac = parse_mac_text(GetParam().text);
    ASSERT_FALSE(mac.has_value());
    EXPECT_EQ(mac.error().kind(), bacnet::ErrorKind::Encoding);
    // The wording comes from `mac_text_error_message`, not from the error's own `message()`.
    EXPECT_EQ(mac_text_error_message(mac.error()), GetParam().message);
}

// For a text without a colon that is no number either, such as "example.com" or "-".
constexpr std::string_view no_form =
    "address must be 'ip:port', '[ipv6]:port', 'aa:bb:...' hex, or MS/TP 'N' / 'mstp:N'";
// Also what a text with a colon gets when no other form claims it, such as "MSTP:7" or
// "::1:47808".
constexpr std::string_view bad_ipv4 = "invalid IP address: invalid IPv4 address syntax";
constexpr std::string_view mstp_decimal = "MS/TP peer address must be a decimal integer in 0..=254";
// For whole numbers outside the range, with a minus sign or too large for 32 bits (4294967296 is
// 2^32). Other text gets `mstp_decimal`, and 255 has a message of its own.
constexpr std::string_view mstp_range = "MS/TP peer address must be in 0..=254";

// Spaces are not trimmed, so one after the port is an invalid digit. In "[::1]]:47808" the first
// bracket closes the address and the rest, "]:47808", does not start with a colon.
INSTANTIATE_TEST_SUITE_P(
    Messages, AddressRefused,
    ::testing::Values(
        Refused{"10.0.0.1:65536", "invalid port: number too large to fit in target type"},
        Refused{"10.0.0.1:", "invalid port: cannot parse integer from empty string"},
        Refused{"10.0.0.1:+", "invalid port: invalid digit found in string"},
        Refused{"10.0.0.1:-1", "invalid port: invalid digit found in string"},
        Refused{"10.0.0.1:47808 ", "invalid port: invalid digit found in string"},
        Refused{"aa:b", bad_ipv4},  // one digit: not hex octets
        Refused{"::1:47808", bad_ipv4},
        Refused{"example.com:47808", bad_ipv4},
        Refused{"10.0.0.01:1", bad_ipv4},
        Refused{"10.0.0.256:1", bad_ipv4},
        Refused{"10.0.0:1", bad_ipv4},
        Refused{"10.0.0.1.2:1", bad_ipv4},
        Refused{"10.0.0.:1", bad_ipv4},
        Refused{"MSTP:7", bad_ipv4},  // upper case is not the prefix
        Refused{"example.com", no_form},
        Refused{"-", no_form},
        Refused{"[::1]", "expected ':port' after IPv6 address"},
        Refused{"[::1]]:47808", "expected ':port' after IPv6 address"},
        Refused{"[::1:47808", "IPv6 address missing closing bracket"},
        Refused{"[::1%eth0]:47808", "invalid IPv6 address: invalid IPv6 address syntax"},
        Refused{"[1.2.3.4]:47808", "invalid IPv6 address: invalid IPv6 address syntax"},
        Refused{"[::1]:99999", "invalid port: number too large to fit in target type"},
        Refused{"255", "MS/TP peer address 255 is broadcast, not a unicast peer"},
        Refused{"mstp:255", "MS/TP peer address 255 is broadcast, not a unicast peer"},
        Refused{"256", mstp_range},
        Refused{"4294967296", mstp_range},
        Refused{"-1", mstp_range},
        Refused{"mstp:-1", mstp_range},
        Refused{"", mstp_decimal},
        Refused{"mstp:", mstp_decimal},
        Refused{"mstp:+7", mstp_decimal},
        Refused{"mstp: 7", mstp_decimal}));

}  // namespace
}  // namespace bacnet::mac_text_test
