// What the hosted device puts on the wire, as an independent dissector reads
// it: the replies of each kind, taken from the far end of a loopback pair.
#include "bacnet/objects/device.hpp"
#include "bacnet/server/server.hpp"
#include "bacnet/testing/tshark.hpp"

#include "transport_test_support.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace bacnet {
namespace {

using namespace std::chrono_literals;
using test::run;
using testing::Frame;
using Octets = std::vector<std::uint8_t>;

// Device 77, named "Tshark Device", vendor 260, segmentation both ways.
constexpr std::uint8_t device_ref[] = {0x0C, 0x02, 0x00, 0x00, 0x4D};

Octets concat(std::initializer_list<Octets> parts) {
    Octets out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

Octets device() { return Octets(std::begin(device_ref), std::end(device_ref)); }

// A Confirmed-Request APDU: `control` carries the segmented-response
// acceptance (0x02), `max_apdu_code` the largest reply taken.
Octets confirmed(std::uint8_t invoke_id, std::uint8_t choice, const Octets& data, std::uint8_t control = 0x00,
                 std::uint8_t max_apdu_code = 0x05) {
    return concat({{control, max_apdu_code, invoke_id, choice}, data});
}

boost::asio::awaitable<bool> stopped(BACnetServer& server) {
    co_await server.stop();
    co_return true;
}

// The device over one end of a loopback pair; the test speaks NPDUs on the
// other end and keeps what comes back whole.
struct WireFixture {
    WireFixture() {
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
        ServerConfig config;
        config.vendor_id = 260;
        config.segmentation_supported = Segmentation::BOTH;
        ServerBuilder builder;
        builder.transport(AnyTransport(std::move(ours))).database(std::move(database)).config(config);
        auto built = run(builder.build());
        EXPECT_TRUE(built) << (built ? "" : built.error().message());
        if (built) server = std::move(*built);
    }
    ~WireFixture() {
        if (server) {
            EXPECT_TRUE(run(stopped(*server)));
        }
    }

    // The NPDU the device sends after `apdu` (in a local NPDU expecting a
    // reply when confirmed).
    std::optional<Bytes> reply_to(const Octets& apdu, bool expecting_reply = true) {
        const Octets npdu = concat({{0x01, static_cast<std::uint8_t>(expecting_reply ? 0x04 : 0x00)}, apdu});
        EXPECT_TRUE(run(peer->send_unicast(npdu, Octets{0x01})));
        auto received = test::receive_within(inbox, 5s);
        if (!received) return std::nullopt;
        return received->npdu;
    }

    std::unique_ptr<LoopbackTransport> peer;
    NpduReceiver inbox;
    std::unique_ptr<BACnetServer> server;
};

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
    const Octets every_property = concat({device(), {0x1E, 0x09, 0x08, 0x1F}});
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
    EXPECT_TRUE(test::eventually([&] { return f.server->state()->senders.size() == 0; }));
    testing::expect_clean_dissections(frames);
}

}  // namespace
}  // namespace bacnet
