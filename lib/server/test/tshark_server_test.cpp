// What the hosted device puts on the wire, as an independent dissector reads
// it: the replies of each kind, taken from the far end of a loopback pair.
#include "bacnet/objects/device.hpp"
#include "bacnet/objects/trend_log.hpp"
#include "bacnet/server/server.hpp"
#include "server_state.hpp"
#include "bacnet/testing/tshark.hpp"
#include "bacnet/transport/loopback_transport.hpp"

#include "server_test_support.hpp"
#include "transport_test_support.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace bacnet::tshark_server_test {
namespace {

using namespace std::chrono_literals;
using test::run;
using server_test::stopped;
using server_test::concat;
using testing::Frame;
using Octets = std::vector<std::uint8_t>;

// Device 77, named "Tshark Device", vendor 260, segmentation both ways.
constexpr std::uint8_t device_ref[] = {0x0C, 0x02, 0x00, 0x00, 0x4D};

// The same octets as a vector, for concat: context tag 0 with four octets, 0x0200004D, which is
// type 8 (Device) shifted left by 22 bits plus instance 77.
Octets device() { return Octets(std::begin(device_ref), std::end(device_ref)); }

using Record = BACnetLogRecord;

// Friday 2024-03-15 at 09:`minute`.
constexpr DateTime at_nine(std::uint8_t minute) { return {{124, 3, 15, 5}, {9, minute, 0, 0}}; }

// A clock that stands still at 10:00 on the day of the log records, where year 124 counts from
// 1900 and weekday 5 is Friday. The last record below is from 09:06, so no record lies in the
// log's future.
class FridayClock final : public ClockReader {
public:
    std::optional<ClockFrame> read_clock() const override { return ClockFrame{124, 3, 15, 5, 10, 0, 0, 0, 0, false}; }
};

// The log `created`, holding `records`.
template <class Log>
std::unique_ptr<Log> log_holding(Result<Log> created, std::initializer_list<Record> records) {
    // Moves the log out of its Result and onto the heap, as the database takes objects by pointer.
    // Each record must be accepted, since the item counts expected from ReadRange rest on it.
    EXPECT_TRUE(created);
    auto log = std::make_unique<Log>(std::move(*created));
    log->bind_clock(std::make_shared<FridayClock>());
    for (const Record& record : records) EXPECT_TRUE(log->try_add_trend_record(record));
    return log;
}

// A Confirmed-Request APDU: `control` carries the segmented-response
// acceptance (0x02), `max_apdu_code` the largest reply taken.
Octets confirmed(std::uint8_t invoke_id, std::uint8_t choice, const Octets& data, std::uint8_t control = 0x00,
                 std::uint8_t max_apdu_code = 0x05) {
    // The PDU type of a Confirmed-Request is 0 in the high four bits, so `control` alone makes the
    // first octet. ReadProperty of the Device's name with invoke ID 1 comes out as 00 05 01 0C,
    // then 0C 02 00 00 4D 19 4D. Code 0x05 takes replies of up to 1476 octets, 0x00 of up to 50.
    return concat({{control, max_apdu_code, invoke_id, choice}, data});
}

// The device over one end of a loopback pair; the test speaks NPDUs on the
// other end and keeps what comes back whole.
struct WireFixture {
    // Starts the test's end before the server is built, so that `inbox` exists before the device
    // can send its first frame.
    WireFixture() {
        // `ours` goes to the server and has MAC 0x01, the address reply_to sends to; `theirs` is
        // the test's end at 0x02.
        auto [ours, theirs] = LoopbackTransport::pair({0x01}, {0x02}, 16);
        peer = std::make_unique<LoopbackTransport>(std::move(theirs));
        auto peer_inbox = run(peer->start());
        EXPECT_TRUE(peer_inbox);
        inbox = std::move(*peer_inbox);
        ObjectDatabase database;
        DeviceConfig device_config;
        device_config.object_name = "Tshark Device";
        device_config.instance = 77;
        device_config.vendor_identifier = 260;
        device_config.segmentation_supported = Segmentation::BOTH;
        auto device = DeviceObject::create(device_config);
        EXPECT_TRUE(device);
        EXPECT_TRUE(database.add(std::make_unique<DeviceObject>(std::move(*device))));
        // Four records, each with another kind of datum. The status octet holds in-alarm, fault,
        // overridden and out-of-service from bit 3 down to bit 0, so 0x08 dissects as TFFF and
        // 0x05 as FTFT. 5,000,000,000 is above the 32-bit limit of 4,294,967,295 and so needs a
        // five-octet Unsigned.
        EXPECT_TRUE(database.add(log_holding(
            TrendLogObject::create(1, "TL-1"),
            {{at_nine(0), Record::Real{21.5f}, std::nullopt},
             {at_nine(1), Record::Boolean{true}, std::uint8_t{0x08}},  // in alarm
             {at_nine(2), Record::LogStatus{.buffer_purged = true}, std::nullopt},
             {at_nine(3), Record::Unsigned{5'000'000'000ULL}, std::uint8_t{0x05}}})));  // fault, out of service
        EXPECT_TRUE(database.add(log_holding(TrendLogMultipleObject::create(1, "TLM-1"),
                                             {{at_nine(4), Record::Real{5.5f}, std::nullopt},
                                              {at_nine(5), Record::LogStatus{.log_disabled = true}, std::nullopt},
                                              {at_nine(6), Record::TimeChange{-3.5f}, std::nullopt}})));
        ServerConfig config;
        config.vendor_id = 260;
        config.segmentation_supported = Segmentation::BOTH;
        ServerBuilder builder;
        // The database and the server's end of the pair are handed over here, so objects must be
        // added before this point.
        builder.transport(std::make_unique<LoopbackTransport>(std::move(ours))).database(std::move(database)).config(config);
        auto built = run(builder.build());
        EXPECT_TRUE(built) << (built ? "" : built.error().message());
        if (built) server = std::move(*built);
    }
    // Stops the server while the peer and its inbox still exist. After a failed build `server` is
    // null and there is nothing to stop.
    ~WireFixture() {
        if (server) {
            EXPECT_TRUE(run(stopped(*server)));
        }
    }

    // The NPDU the device sends after `apdu` (in a local NPDU expecting a
    // reply when confirmed).
    std::optional<Bytes> reply_to(const Octets& apdu, bool expecting_reply = true) {
        // Version 1, then the control octet, where 0x04 marks a reply as expected. No network
        // addresses follow, so the request counts as coming from the local network.
        const Octets npdu = concat({{0x01, static_cast<std::uint8_t>(expecting_reply ? 0x04 : 0x00)}, apdu});
        EXPECT_TRUE(run(peer->send_unicast(npdu, Octets{0x01})));
        // Takes the next frame in the inbox, whatever it is, so requests must go out one at a
        // time. After 5 seconds of silence the result is empty, and the caller's assertion fails
        // instead of the test hanging.
        auto received = test::receive_within(inbox, 5s);
        if (!received) return std::nullopt;
        return received->npdu;
    }

    std::unique_ptr<LoopbackTransport> peer;
    NpduReceiver inbox;
    std::unique_ptr<BACnetServer> server;
};

// Sends one request for each kind of reply, gathers the replies and has them dissected together at
// the end. The invoke IDs run from 1 to 7, so a reply to the wrong request shows in the expected
// text.
TEST(TsharkServer, RepliesOfEveryKindDissectWithTheirFields) {
    if (!testing::tshark_available()) GTEST_SKIP() << "tshark or text2pcap not installed";
    WireFixture f;
    ASSERT_TRUE(f.server);
    struct Case {
        const char* name;
        Octets request;
        bool confirmed;
        std::vector<std::string> expected;
    };
    // Opening tag 1, property 8 (ALL), closing tag 1. The last two cases both ask for this and
    // differ in the acceptance bit, which turns an Abort into a first segment.
    const Octets every_property = concat({device(), {0x1E, 0x09, 0x08, 0x1F}});
    // The Who-Is limits are both 77 (0x4D). The Error case reads property 85, Present_Value, which
    // a Device does not have. The segmented case stays last: its transfer is open until the
    // client's Abort, and a repeated segment could otherwise be taken for the answer to a later
    // request.
    const Case cases[] = {
        {"I-Am", {0x10, 0x08, 0x09, 0x4D, 0x19, 0x4D}, false,
         {"APDU Type: Unconfirmed-REQ", "Unconfirmed Service Choice: i-Am (0)", "ObjectIdentifier: device, 77", "Maximum ADPU Length Accepted: (Unsigned) 1476",
          "Segmentation Supported:  segmented-both (0)", "Vendor ID: ", "(260)"}},
        {"ReadProperty Complex-ACK", confirmed(1, 0x0C, concat({device(), {0x19, 0x4D}})), true,
         {"APDU Type: Complex-ACK", "Service Choice: readProperty (12)", "Invoke ID: 1", "ObjectIdentifier: device, 77",
          "Property Identifier: object-name (77)", "Object Name: Tshark Device"}},
        {"ReadPropertyMultiple Complex-ACK", confirmed(2, 0x0E, concat({device(), {0x1E, 0x09, 0x4D, 0x09, 0x78,
                                                                                   0x1F}})),
         true, {"APDU Type: Complex-ACK", "Service Choice: readPropertyMultiple (14)", "Invoke ID: 2",
                "ObjectIdentifier: device, 77", "Object Name: Tshark Device",
                "Property Identifier: vendor-identifier (120)", "vendor-identifier: (Unsigned) 260"}},
        // Description := "abc".
        {"WriteProperty Simple-ACK",
         confirmed(3, 0x0F, concat({device(), {0x19, 0x1C, 0x3E, 0x74, 0x00, 'a', 'b', 'c', 0x3F}})), true,
         {"APDU Type: Simple-ACK", "Service Choice: writeProperty (15)", "Invoke ID: 3"}},
        {"Error", confirmed(4, 0x0C, concat({device(), {0x19, 0x55}})), true,
         {"APDU Type: Error", "Service Choice: readProperty (12)", "Invoke ID: 4", "Error Class: property (2)",
          "Error Code: unknown-property (32)"}},
        {"Reject", confirmed(5, 18, {}), true, {"APDU Type: Reject", "Invoke ID: 5", "Reject Reason: unrecognized-service (9)"}},
        // Every property does not fit 50 octets, and no segments are taken.
        {"Abort", confirmed(6, 0x0E, every_property, 0x00, 0x00), true,
         {"APDU Type: Abort", "Invoke ID: 6", "Abort Reason: segmentation-not-supported (4)", "SRV: True"}},
        // Segments of at most 50 octets accepted.
        {"first segment of a Complex-ACK", confirmed(7, 0x0E, every_property, 0x02, 0x00), true,
         {"APDU Type: Complex-ACK", "Service Choice: readPropertyMultiple (14)", "Invoke ID: 7",
          "Segmented Request: Segmented Request",
          "= More Segments: More Segments Follow", "Sequence Number: 0", "Proposed Window Size: 1",
          "Control: 0x04, Expecting Reply"}},
    };
    std::vector<Frame> frames;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto reply = f.reply_to(c.request, c.confirmed);
        ASSERT_TRUE(reply);
        frames.push_back({c.name, *reply, c.expected});
    }
    // The client ends the segmented reply at its first segment.
    EXPECT_TRUE(run(f.peer->send_unicast(Octets{0x01, 0x00, 0x70, 0x07, 0x00}, Octets{0x01})));
    // The Abort starts with 0x70, whose clear lowest bit says it comes from the client, and names
    // invoke ID 7, the open transfer. It gets no answer, so the test polls until the device holds
    // no segmented sender.
    EXPECT_TRUE(test::eventually([&] { return server_test::segmented_senders(*f.server->state()) == 0; }));
    testing::expect_clean_dissections(frames);
}

// ReadRange of both logs' Log_Buffer by position: every record's time stamp,
// datum and status flags in the dissection.
TEST(TsharkServer, ReadRangeRepliesOfLogBuffersDissectTheirRecords) {
    if (!testing::tshark_available()) GTEST_SKIP() << "tshark or text2pcap not installed";
    WireFixture f;
    ASSERT_TRUE(f.server);
    // Log_Buffer (131), from the first record, at most 16.
    const Octets by_position{0x19, 0x83, 0x3E, 0x21, 0x01, 0x31, 0x10, 0x3F};
    // Type 20 shifted left by 22 bits plus instance 1 gives 0x05000001; type 27 on the next line
    // gives 0x06C00001.
    const Octets trend_log{0x0C, 0x05, 0x00, 0x00, 0x01};
    const Octets trend_log_multiple{0x0C, 0x06, 0xC0, 0x00, 0x01};
    struct Case {
        const char* name;
        Octets request;
        std::vector<std::string> expected;
    };
    // Both logs hold fewer than the 16 records asked for, so one reply carries a log whole. The
    // log status bits are log-disabled, buffer-purged and log-interrupted in that order: a purge
    // reads FTF, a disabled log TFF. In the third request tag 7 selects by time, 0xFF leaves the
    // year open and 0x31 0x02 asks for two records.
    const Case cases[] = {
        {"Trend Log", confirmed(8, 0x1A, concat({trend_log, by_position})),
         {"Service Choice: readRange (26)", "ObjectIdentifier: trend-log, 1", "Property Identifier: log-buffer (131)",
          "firstitem = TRUE", "lastitem = TRUE", "item Count: (Unsigned) 4",
          "Date: March 15, 2024, (Day of Week = Friday)",
          "Time: 9:00:00.0 A.M. = 09:00:00.0", "real value: 21.500000 (Real)",
          "Time: 9:01:00.0 A.M. = 09:01:00.0", "boolean-value: TRUE", "Status Flags: (Bit String) (TFFF)",
          "Time: 9:02:00.0 A.M. = 09:02:00.0", "log status: (Bit String) (FTF)",
          "Time: 9:03:00.0 A.M. = 09:03:00.0", "unsigned value: (Unsigned) 5000000000",
          "Status Flags: (Bit String) (FTFT)"}},
        {"Trend Log Multiple", confirmed(9, 0x1A, concat({trend_log_multiple, by_position})),
         {"Service Choice: readRange (26)", "ObjectIdentifier: trend-log-multiple, 1",
          "Property Identifier: log-buffer (131)", "item Count: (Unsigned) 3",
          "Time: 9:04:00.0 A.M. = 09:04:00.0", "real value: 5.500000 (Real)",
          "Time: 9:05:00.0 A.M. = 09:05:00.0", "log status: (Bit String) (TFF)",
          "Time: 9:06:00.0 A.M. = 09:06:00.0", "time-change: -3.500000 (Real)"}},
        // By a time whose year is unspecified: no instant to count from.
        {"Trend Log by a time of any year",
         confirmed(10, 0x1A, concat({trend_log, {0x19, 0x83, 0x7E, 0xA4, 0xFF, 0x03, 0x0F, 0x05, 0xB4, 0x09, 0x00, 0x00,
                                                0x00, 0x31, 0x02, 0x7F}})),
         {"APDU Type: Error", "Service Choice: readRange (26)", "Invoke ID: 10", "Error Class: property (2)",
          "Error Code: list-item-not-timestamped (141)"}},
    };
    std::vector<Frame> frames;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto reply = f.reply_to(c.request);
        ASSERT_TRUE(reply);
        frames.push_back({c.name, *reply, c.expected});
    }
    testing::expect_clean_dissections(frames);
}

}  // namespace
}  // namespace bacnet::tshark_server_test
