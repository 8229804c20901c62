// Our client reading our server, both BACnet/SC nodes of our hub on
// loopback: an answer of the largest APDU and a segmented answer, whose full
// segments travel in NPDUs longer than the APDU limit, arrive whole.
#include "bacnet/client/client.hpp"
#include "bacnet/client/services.hpp"
#include "bacnet/objects/device.hpp"
#include "bacnet/server/server.hpp"
#include "server_state.hpp"
#include "bacnet/transport/sc_hub_server.hpp"
#include "bacnet/transport/sc_node.hpp"
#include "bacnet/transport/sc_tls.hpp"

#include "sc_tls_test_support.hpp"
#include "transport_test_support.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <memory>
#include <string>

namespace bacnet::sc_full_size_test::sc_full_size_test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::run;

// Runs a TLS hub, a device server and a client in one process and checks the size of what the
// client reads back. The fixture starts the hub first, because both nodes dial its URL, then the
// server with two long strings in its Device object, then the client. The one test reads each
// string through the fixture's helper, so request and answer both cross the hub. Teardown runs the
// other way, client first and hub last.
constexpr ScVmac hub_vmac{0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
constexpr ScVmac server_vmac{0x02, 0x00, 0x00, 0x00, 0x00, 0x10};
constexpr ScVmac client_vmac{0x02, 0x00, 0x00, 0x00, 0x00, 0x20};
constexpr std::uint32_t device_instance = 4500;

// A ReadProperty-ACK of a character string of more than 252 characters is
// this many octets longer than the string: the acknowledgement's header,
// object and property, the opening and closing tags, the value's tag with
// its two-octet length and the character set.
constexpr std::size_t read_ack_overhead = 17;
// The 17 octets are 3 of header, 5 of object, 2 of property, 2 of opening and closing tags, 4 of
// value tag and length, and 1 of character set. The acknowledgement therefore fills the largest
// APDU exactly, and one more character would force segmentation.
constexpr std::size_t name_length = largest_max_apdu_length - read_ack_overhead;
// The encoded value alone takes 4 + 1 + 4000 = 4005 octets, too many for one APDU.
constexpr std::size_t vendor_name_length = 4000;

// The URL and the TLS configuration are taken by value so that the coroutine frame keeps them
// alive while the connection is awaited.
asio::awaitable<Result<std::unique_ptr<TransportPort>>> sc_node(std::string url, std::shared_ptr<const TlsClientConfig> tls,
                                              ScVmac vmac) {
    auto ws = co_await TlsWebSocket::connect(url, std::move(tls), 5000);
    if (!ws) co_return fail(ws.error());
    co_return std::make_unique<ScTransport>(std::move(*ws), vmac);
}

class ScFullSize : public ::testing::Test {
protected:
    // A skip or a failed assertion returns early and the test body does not run, but TearDown
    // still does, with the later members null.
    void SetUp() override {
        pki_ = test::TestPki::get();
        if (pki_ == nullptr) GTEST_SKIP() << "the openssl command is needed to make the test certificates";
        // Port 0 lets the system pick a free port, so the URL can be built only once the hub is
        // listening.
        auto hub = run(ScHub::start(
            "127.0.0.1:0", hub_vmac,
            TlsServerConfig::adopt(test::server_context(pki_->path("hub.pem"), pki_->path("hub.key")))));
        ASSERT_TRUE(hub.has_value()) << hub.error().message();
        hub_ = std::move(*hub);
        const std::string url = fmt::format("wss://127.0.0.1:{}", hub_->local_addr().port());
        const auto tls = test::client_config(pki_->path("ca.pem"));

        auto server_link = run(sc_node(url, tls, server_vmac));
        ASSERT_TRUE(server_link.has_value()) << server_link.error().message();
        DeviceConfig device;
        device.instance = device_instance;
        device.object_name = std::string(name_length, 'n');
        device.vendor_name = std::string(vendor_name_length, 'v');
        device.segmentation_supported = Segmentation::BOTH;
        auto device_object = DeviceObject::create(device);
        ASSERT_TRUE(device_object.has_value());
        ObjectDatabase database;
        ASSERT_TRUE(database.add(std::make_unique<DeviceObject>(std::move(*device_object))));
        ServerConfig config;
        config.vendor_id = 999;
        config.segmentation_supported = Segmentation::BOTH;
        ServerBuilder server;
        server.transport(std::move(*server_link)).database(std::move(database)).config(std::move(config));
        auto built = run(server.build());
        ASSERT_TRUE(built.has_value()) << built.error().message();
        server_ = std::move(*built);

        auto client_link = run(sc_node(url, tls, client_vmac));
        ASSERT_TRUE(client_link.has_value()) << client_link.error().message();
        ClientBuilder client;
        client.config().apdu_timeout_ms = 2000;
        client.config().apdu_retries = 1;
        client.transport(std::move(*client_link));
        auto started = run(client.build());
        ASSERT_TRUE(started.has_value()) << started.error().message();
        client_ = std::move(*started);
    }

    // The links run through the hub, so it stops after both nodes. Each check covers a setup that
    // ended before that member was set.
    void TearDown() override {
        if (client_) {
            EXPECT_TRUE(run(client_->stop()).has_value());
        }
        if (server_) run_void(server_->stop());
        if (hub_) run_void(hub_->stop());
    }

    // Wraps an operation without a result in a coroutine that yields a bool, giving run a value to
    // return. The operation is passed as a parameter, not captured, so the coroutine frame owns
    // it.
    static void run_void(asio::awaitable<void> op) {
        (void)run([](asio::awaitable<void> inner) -> asio::awaitable<bool> {
            co_await std::move(inner);
            co_return true;
        }(std::move(op)));
    }

    Result<ReadPropertyACK> read(PropertyIdentifier property) {
        const SmallOctets mac(server_vmac.begin(), server_vmac.end());
        return run(read_property(*client_, mac, ObjectIdentifier{ObjectType::DEVICE, device_instance}, property,
                                 std::nullopt),
                   15s);
    }

    const test::TestPki* pki_ = nullptr;
    // Members are destroyed in reverse order, so the hub declared here outlives the server and the
    // client.
    std::unique_ptr<ScHub> hub_;
    std::unique_ptr<BACnetServer> server_;
    std::shared_ptr<BACnetClient> client_;
};

TEST_F(ScFullSize, LargestApduAndSegmentedAnswersArrive) {
    struct Case {
        PropertyIdentifier property;
        std::size_t characters;
    };
    // The value: the string's tag and two-octet length, the character set, the characters.
    for (const Case& c : {Case{PropertyIdentifier::OBJECT_NAME, name_length},
                          Case{PropertyIdentifier::VENDOR_NAME, vendor_name_length}}) {
        SCOPED_TRACE(c.characters);
        const auto ack = read(c.property);
        ASSERT_TRUE(ack.has_value()) << ack.error().message();
        // For 4000 characters the length field holds 4001, since it counts the character set, and
        // the whole value is 4005 octets.
        EXPECT_EQ(ack->value.size(), 4 + 1 + c.characters);
    }
}

}  // namespace
}  // namespace bacnet::sc_full_size_test::sc_full_size_test
