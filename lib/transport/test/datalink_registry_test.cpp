/*
 * Runs the datalink table through its lookups: what opening a row yields, which rows can open at
 * once, and which row claims an address text. Opening goes by name through `find_datalink`, then
 * the row's `open` is driven to its end by `run`, and `outcome_of` flattens the port or refusal
 * into an `Outcome` that compares as plain values. The address tests separate rows with a mark of
 * their own from the one unmarked row, whose form overlaps some of theirs.
 */
#include "bacnet/transport/datalink_registry.hpp"

#include "sc_tls_test_support.hpp"
#include "transport_test_support.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace bacnet::datalink_registry_test {
namespace {

using test::run;
using Stage = DatalinkRefusal::Stage;
using Octets = std::vector<std::uint8_t>;

// What opening gave: the port's largest APDU, or the refusal's stage and text.
struct Outcome {
    std::optional<std::uint16_t> max_apdu;
    std::optional<Stage> stage;
    std::string text;
};

// Fills either `max_apdu` or `stage`, so a port that opened can't match an expected refusal, nor
// the reverse.
Outcome outcome_of(const OpenedPort<>& port) {
    if (port) return {(*port)->max_apdu_length(), std::nullopt, {}};
    return {std::nullopt, port.error().stage, port.error().text()};
}

Outcome open_row(std::string_view name, DatalinkOptions options) {
    const DatalinkEntry* row = find_datalink(name);
    // Both optionals stay empty here, a third state that neither an opened nor a refused port
    // gives.
    if (row == nullptr) return {std::nullopt, std::nullopt, "no row"};
    return outcome_of(run(row->open(std::move(options))));
}

TEST(DatalinkRegistry, EachRowOpensItsOwnOptionsAndSaysAtWhichStageItRefused) {
    const struct Case {
        const char* name;
        std::optional<DatalinkOptions> options;  // none: the row's defaults
        Outcome expected;
    } cases[] = {
        {"bip", std::nullopt, {1476, std::nullopt, {}}},
        {"bip", BipOptions{.interface = "10.0.0"},
         {std::nullopt, Stage::open, "invalid interface: invalid IPv4 address syntax"}},
        {"bip", BipOptions{.broadcast_address = "x"},
         {std::nullopt, Stage::open, "invalid broadcast: invalid IPv4 address syntax"}},
        {"ipv6", std::nullopt, {1476, std::nullopt, {}}},
        {"ipv6", Bip6Options{.interface = "1.2.3.4"},
         {std::nullopt, Stage::open, "invalid IPv6 interface: invalid IPv6 address syntax"}},
        {"mstp", std::nullopt, {std::nullopt, Stage::check, "serial_port is required for transport='mstp'"}},
        {"mstp", MstpOptions{.serial_port = "/nonexistent/tty", .baud = 1200},
         {std::nullopt, Stage::check, "mstp_baud must be one of 9600, 19200, 38400, 57600, 76800, or 115200"}},
        {"mstp", MstpOptions{.serial_port = "/nonexistent/tty"},
         {std::nullopt, Stage::open, "Serial open failed: No such file or directory"}},
        {"sc", std::nullopt, {std::nullopt, Stage::open, "sc_hub is required for SC transport"}},
        {"sc", ScNodeOptions{.hub = "wss://127.0.0.1:1"},
         {std::nullopt, Stage::open, "sc_vmac is required for SC transport"}},
        {"sc", ScNodeOptions{.hub = "wss://127.0.0.1:1", .vmac = Octets(5, 1)},
         {std::nullopt, Stage::open, "sc_vmac must be exactly 6 bytes"}},
        {"sc", ScNodeOptions{.hub = "wss://127.0.0.1:1", .vmac = Octets(6, 1), .ca_cert = "/nonexistent/ca.pem"},
         {std::nullopt, Stage::open,
          "TLS config error: encoding error: failed to read CA cert: No such file or directory"}},
    };
    for (const Case& c : cases) {
        const DatalinkEntry* row = find_datalink(c.name);
        // Stops the whole test on a missing row, because the next line dereferences `row` even
        // when the case brings its own options: `value_or` evaluates its argument either way.
        ASSERT_NE(row, nullptr) << c.name;
        const Outcome got = open_row(c.name, c.options.value_or(row->options()));
        // The refusal text is added to the message so that a row which should have opened also
        // tells why it did not.
        EXPECT_EQ(got.max_apdu, c.expected.max_apdu) << c.name << ": " << got.text;
        EXPECT_EQ(got.stage, c.expected.stage) << c.name << ": " << got.text;
        EXPECT_EQ(got.text, c.expected.text) << c.name;
    }
}

TEST(DatalinkRegistry, OnlyTheSerialLineOpensAtOnce) {
    for (const DatalinkEntry& row : datalinks()) {
        // `open_at_once` is null in a row that offers only the awaited `open`, so a caller has to
        // test it before calling.
        EXPECT_EQ(row.open_at_once != nullptr, row.name == "mstp") << row.name;
    }
    // Only the stage is pinned here, not the wording. The refusal has to come back from the plain
    // call, with no `run` around it.
    const auto refused = find_datalink("mstp")->open_at_once(MstpOptions{.mac = 200});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().stage, Stage::check);
}

TEST(DatalinkRegistry, AnUnknownNameIsToldTheRowsInOrder) {
    EXPECT_EQ(find_datalink("eth"), nullptr);
    // Names match by exact case.
    EXPECT_EQ(find_datalink("BIP"), nullptr);
    EXPECT_EQ(unknown_datalink_text("eth"), "unknown transport: 'eth'. Use 'bip', 'ipv6', 'sc', or 'mstp'");
}

// The rows whose marked address forms take `text`.
std::vector<std::string_view> marked_readers(std::string_view text) {
    // Holds views of the rows' names, not copies, so the result relies on the table outliving it.
    std::vector<std::string_view> names;
    for (const DatalinkEntry& row : datalinks()) {
        // A successful read means that the row claims the form, not that the address is valid:
        // "[::1" lacks its bracket and is still claimed by ipv6. The unmarked row is left out
        // because it also takes texts such as "12:34" that belong to sc.
        if (!row.peer.unmarked && row.peer.read(text)) names.push_back(row.name);
    }
    return names;
}

TEST(DatalinkRegistry, EachAddressTextIsReadByOneRowAtMost) {
    using Names = std::vector<std::string_view>;
    // `marked` lists the rows that claim the text by their own form, `unmarked` tells whether
    // bip's reader would take it too. Where both hold, as for "12:34", the marked row has to be
    // asked first; "::1" is left to bip alone.
    const struct Case {
        std::string_view text;
        Names marked;
        bool unmarked;
    } cases[] = {
        {"mstp:7", {"mstp"}, true},  // has a colon: the unmarked form would take it
        {"7", {"mstp"}, false},
        {"-1", {"mstp"}, false},
        {"", {"mstp"}, false},
        {"[::1]:47808", {"ipv6"}, true},
        {"[::1", {"ipv6"}, true},
        {"01:02:03:04:05:06", {"sc"}, true},
        {"12:34", {"sc"}, true},
        {"192.168.1.10:47808", {}, true},
        {"::1", {}, true},
        {"aa:b", {}, true},
        {"example.com", {}, false},
        {"-", {}, false},
    };
    // BACnet/IPv4's form is the one without a mark of its own.
    for (const DatalinkEntry& row : datalinks()) EXPECT_EQ(row.peer.unmarked, row.name == "bip") << row.name;
    for (const Case& c : cases) {
        // Compares the full list, so a second row claiming the same text fails the case as surely
        // as a missing one.
        EXPECT_EQ(marked_readers(c.text), c.marked) << c.text;
        EXPECT_EQ(find_datalink("bip")->peer.read(c.text).has_value(), c.unmarked) << c.text;
    }
}

TEST(DatalinkRegistry, AHubThatIsNotReachedIsRefusedAtConnectWithTheDialsError) {
    const test::TestPki* pki = test::TestPki::get();
    if (pki == nullptr) GTEST_SKIP() << "the openssl command is needed to make the test certificates";
    // The CA file has to be a real one: an unreadable path is refused earlier, at `Stage::open`,
    // and the dial would not be reached.
    const auto port = run(find_datalink("sc")->open(ScNodeOptions{
        .hub = "wss://127.0.0.1:1", 
        .vmac = Octets(6, 1),
        .ca_cert = pki->path("ca.pem")}));
    ASSERT_FALSE(port);
    EXPECT_EQ(port.error().stage, Stage::connect);
    EXPECT_EQ(port.error().error.kind(), ErrorKind::Transport) << port.error().error.message();
}

}  // namespace
}  // namespace bacnet::datalink_registry_test
