/*
 * Sends unconfirmed requests to a hosted device and checks what they can lead to: a frame sent
 * back, a learned device binding, a log message. Small builders put together the APDU octets, a
 * fixture or a scripted port hands them to the server, and resolve looks into the binding table on
 * the server itself. Such requests carry no acknowledgement, so a test gives an answer a fixed
 * time to arrive, or waits for the message or table entry that shows a frame was handled. The log
 * sink is created before the server whose messages it collects.
 */
#include "bacnet/objects/analog.hpp"
#include "bacnet/server/server.hpp"
#include "server_state.hpp"

#include "bacnet/transport/transport_port.hpp"
#include "server_test_support.hpp"

#include <gtest/gtest.h>

#include <thread>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace bacnet::unconfirmed_services_test {
namespace {

using namespace std::chrono_literals;
using namespace server_test;
using P = PropertyIdentifier;

const ObjectIdentifier zone_temp{ObjectType::ANALOG_VALUE, 1};

// An object that has a name and nothing else to offer.
class NamedObject final : public BACnetObject {
public:
    NamedObject(ObjectIdentifier id, std::string name) : id_(id), name_(std::move(name)) {}

    ObjectIdentifier object_identifier() const override { return id_; }
    std::string object_name() const override { return name_; }
    std::vector<PropertyIdentifier> property_list() const override {
        return {P::OBJECT_IDENTIFIER, P::OBJECT_NAME, P::OBJECT_TYPE};
    }
    // Refuses each property, the listed ones included, so the name and identifier leave this
    // object through their own getters alone.
    Result<PropertyValue> read_property(PropertyIdentifier, ArrayIndex) const override {
        return fail(property_error(ErrorCode::UNKNOWN_PROPERTY));
    }
    Result<void> write_property(PropertyIdentifier, ArrayIndex, PropertyValue, Priority) override {
        return fail(property_error(ErrorCode::WRITE_ACCESS_DENIED));
    }

private:
    ObjectIdentifier id_;
    std::string name_;
};

// Device 77 "Test Device" and Analog Value 1 "Zone Temp".
ObjectDatabase two_objects() {
    ObjectDatabase database = device_database();
    EXPECT_TRUE(database.add(std::make_unique<NamedObject>(zone_temp, "Zone Temp")));
    return database;
}

// The four octets, highest first, without a tag: Analog Value 1 is 2 shifted left by 22 bits plus
// 1, so 00 80 00 01. Callers put the tag octet before it, 0xC4 for an application value, 0x0C or
// 0x2C for a context one.
Octets wire(ObjectIdentifier id) {
    const std::uint32_t value = id.to_wire();
    return {static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
            static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
}

ObjectIdentifier device(std::uint32_t instance) { return {ObjectType::DEVICE, instance}; }

// A UTF-8 CharacterString under the tag octet `tag` (0x70 application,
// 0x38 context 3).
Octets text(std::uint8_t tag, const std::string& value) {
    // Lengths up to 4 fit in the tag octet itself; above that the tag holds 5 and the length
    // follows. The character set octet counts too, so "abc" would give 74 00 61 62 63 under 0x70,
    // and the four letters of "Zone" under 0x38 already need 3D 05 00. One length octet reaches to
    // 253, as 254 and 255 announce longer forms.
    const auto length = static_cast<std::uint8_t>(value.size() + 1);
    Octets out = length <= 4 ? Octets{static_cast<std::uint8_t>(tag | length)}
                             : Octets{static_cast<std::uint8_t>(tag | 5), length};
    out.push_back(0x00);
    out.insert(out.end(), value.begin(), value.end());
    return out;
}

// 1476 octets, no segmentation, vendor 15.
Octets i_am(ObjectIdentifier id) {
    // The identifier may be of a type other than Device, which a test uses to send an I-Am that
    // must not be learned.
    return concat({{0x10, 0x00, 0xC4}, wire(id), {0x22, 0x05, 0xC4, 0x91, 0x03, 0x21, 0x0F}});
}

// `limits` comes with its tags, context 0 for the low and 1 for the high instance, and stands
// before the object. Left empty, the question excludes no device.
Octets who_has_id(ObjectIdentifier id, Octets limits = {}) {
    return concat({{0x10, 0x07}, limits, {0x2C}, wire(id)});
}
Octets who_has_name(const std::string& name) { return concat({{0x10, 0x07}, text(0x38, name)}); }

Octets i_have(ObjectIdentifier object, const std::string& name) {
    return concat({{0x10, 0x01, 0xC4}, wire(device(77)), {0xC4}, wire(object), text(0x70, name)});
}

const BroadcastTest never = [](std::span<const std::uint8_t>) { return false; };

// Runs the lookup as a coroutine on the server and hands its result back to the test. What the
// lambda needs comes in as parameters, because captures would not live on in the coroutine's
// frame; `is_broadcast` may be a reference since resolve does not return before the lookup is
// done.
BindingResolution resolve(ServerState& state, ObjectIdentifier id, const BroadcastTest& is_broadcast = never) {
    return on_server(state, [](ServerState& served, ObjectIdentifier id,
                               const BroadcastTest& is_broadcast) -> boost::asio::awaitable<BindingResolution> {
        co_return served.device_bindings.resolve_at(id, std::chrono::steady_clock::now(), is_broadcast);
    }(state, id, is_broadcast));
}

// Looks up with `never`, so an entry stored under a broadcast address could not be passed over on
// that ground.
bool unknown(ServerState& state, ObjectIdentifier id) {
    return resolve(state, id).as<BindingResolution::Unknown>() != nullptr;
}

TEST(UnconfirmedServices, WhoHasIsAnsweredByALocalBroadcastIHave) {
    ServerFixture f({}, std::nullopt, two_objects(), {});
    struct Case {
        const char* what;
        Octets who_has;
        std::optional<Octets> i_have;
    };
    // The device is 77, so limits 78 to 96 and 10 to 76 miss it by one on either side. The low
    // limit of 100 (0x64) has no high limit with it and must exclude nobody, though 77 lies below
    // it.
    const Case cases[] = {
        {"by identifier", who_has_id(zone_temp), i_have(zone_temp, "Zone Temp")},
        {"the Device itself", who_has_id(device(77)), i_have(device(77), "Test Device")},
        {"by name", who_has_name("Zone Temp"), i_have(zone_temp, "Zone Temp")},
        {"limits 77 to 77", who_has_id(zone_temp, {0x09, 0x4D, 0x19, 0x4D}), i_have(zone_temp, "Zone Temp")},
        {"a low limit alone restricts nothing", who_has_id(zone_temp, {0x09, 0x64}), i_have(zone_temp, "Zone Temp")},
        {"limits 78 to 96", who_has_id(zone_temp, {0x09, 0x4E, 0x19, 0x60}), std::nullopt},
        {"limits 10 to 76", who_has_id(zone_temp, {0x09, 0x0A, 0x19, 0x4C}), std::nullopt},
        {"no such object", who_has_id({ObjectType::ANALOG_VALUE, 2}), std::nullopt},
        {"the name in other letter case", who_has_name("zone temp"), std::nullopt},
        {"a name that is only a prefix", who_has_name("Zone"), std::nullopt},
        {"undecodable", {0x10, 0x07, 0x4F}, std::nullopt},
        {"no object named", {0x10, 0x07}, std::nullopt},
        {"octets after the object", concat({who_has_id(zone_temp), {0x00}}), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        f.send(c.who_has);
        // An expected answer ends the wait as soon as it comes, while a silent case costs its full
        // 300 ms, the eight of them about 2.4 seconds.
        auto frame = test::receive_within(f.inbox, c.i_have ? 5000ms : 300ms);
        ASSERT_EQ(frame.has_value(), c.i_have.has_value());
        if (!frame) continue;
        EXPECT_TRUE(frame->is_broadcast);
        EXPECT_EQ(frame->npdu.to_vector(), concat({{0x01, 0x00}, *c.i_have}));
    }
    // Through a router (SNET 5, SADR 0x33): still a local broadcast.
    ASSERT_TRUE(f.inject(concat({{0x01, 0x08, 0x00, 0x05, 0x01, 0x33}, who_has_name("Zone Temp")})));
    auto routed = test::receive_within(f.inbox);
    ASSERT_TRUE(routed);
    EXPECT_TRUE(routed->is_broadcast);
    // 01 00 has no destination network in it: the answer does not go back to network 5, where the
    // question came from.
    EXPECT_EQ(routed->npdu.to_vector(), concat({{0x01, 0x00}, i_have(zone_temp, "Zone Temp")}));
}

// Who-Has by name among 50,000 objects follows a rename by WriteProperty,
// also one refused for a name another object holds; a name nobody holds is
// not answered.
TEST(UnconfirmedServices, WhoHasByNameFollowsRenamesAmongFiftyThousandObjects) {
    constexpr std::uint32_t inputs = 50'000;
    const ObjectIdentifier setpoint{ObjectType::ANALOG_VALUE, 1};
    const ObjectIdentifier last{ObjectType::ANALOG_INPUT, inputs};
    ObjectDatabase database = device_database();
    for (std::uint32_t instance = 1; instance <= inputs; ++instance) {
        ASSERT_TRUE(database.add(std::make_unique<NamedObject>(ObjectIdentifier{ObjectType::ANALOG_INPUT, instance},
                                                               "AI " + std::to_string(instance))));
    }
    auto value = AnalogValueObject::create(setpoint.instance, "Setpoint");
    ASSERT_TRUE(value);
    // An AnalogValueObject and not a NamedObject, as the latter refuses each write and could not
    // be renamed.
    ASSERT_TRUE(database.add(std::make_unique<AnalogValueObject>(std::move(*value))));
    ServerFixture f({}, std::nullopt, std::move(database), {});

    const auto rename = [&](std::uint8_t invoke_id, const std::string& name) {
        return f.exchange(concat({{0x00, 0x05, invoke_id, 0x0F, 0x0C}, wire(setpoint), {0x19, 0x4D, 0x3E},
                                  text(0x70, name), {0x3F}}));
    };
    ASSERT_EQ(rename(1, "Zone Setpoint"), (Octets{0x20, 1, 0x0F}));
    // (OBJECT, DUPLICATE_NAME)
    ASSERT_EQ(rename(2, "AI 7"), (Octets{0x50, 2, 0x0F, 0x91, 0x01, 0x91, 0x30}));
    struct Case {
        std::string name;
        std::optional<Octets> i_have;
    };
    // The state after both writes: the first name is gone, the refused write has left the setpoint
    // its new name and input 7 its own, and the search reaches the last input but finds nothing
    // one past it.
    const Case cases[] = {
        {"Zone Setpoint", i_have(setpoint, "Zone Setpoint")},
        {"Setpoint", std::nullopt},
        {"AI 7", i_have({ObjectType::ANALOG_INPUT, 7}, "AI 7")},
        {"AI 50000", i_have(last, "AI 50000")},
        {"AI 50001", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        f.send(who_has_name(c.name));
        auto frame = test::receive_within(f.inbox, c.i_have ? 5000ms : 300ms);
        ASSERT_EQ(frame.has_value(), c.i_have.has_value());
        if (frame) {
            EXPECT_EQ(frame->npdu.to_vector(), concat({{0x01, 0x00}, *c.i_have}));
        }
    }
}

TEST(UnconfirmedServices, IAmTeachesTheBindingTableAndIsNotAnswered) {
    test::RecordingSink log;
    // Device 500 is configured at 0x09.
    ServerFixture f({}, std::nullopt, device_database(),
                    {{device(500), {DeviceBindingTarget::Local{{0x09}}}}});
    ServerState& state = *f.server->state();
    ASSERT_TRUE(unknown(state, device(1234)));

    f.send(i_am(device(1234)));
    // SNET 5, SADR 0x33, through the peer as router.
    ASSERT_TRUE(f.inject(concat({{0x01, 0x08, 0x00, 0x05, 0x01, 0x33}, i_am(device(1235))})));
    // Comes from the peer's MAC 0x02, while the configuration puts device 500 at 0x09; the
    // announcement must not win.
    f.send(i_am(device(500)));
    EXPECT_TRUE(test::eventually([&] { return !unknown(state, device(1234)) && !unknown(state, device(1235)); }));
    const auto local = resolve(state, device(1234));
    ASSERT_NE(local.as<BindingResolution::Local>(), nullptr);
    // A learned entry has the sender's MAC and an expiry time, unlike the configured one checked
    // at the end, whose expiry is empty.
    EXPECT_EQ(local.as<BindingResolution::Local>()->mac, SmallOctets{0x02});
    EXPECT_TRUE(local.as<BindingResolution::Local>()->expires_at);
    const auto through_router = resolve(state, device(1235));
    // The SNET and SADR of the frame become network and MAC, and the MAC that delivered it, 0x02,
    // the router to send through.
    ASSERT_NE(through_router.as<BindingResolution::Routed>(), nullptr);
    EXPECT_EQ(through_router.as<BindingResolution::Routed>()->network, 5);
    EXPECT_EQ(through_router.as<BindingResolution::Routed>()->mac, SmallOctets{0x33});
    EXPECT_EQ(through_router.as<BindingResolution::Routed>()->router_mac, SmallOctets{0x02});

    // Not a Device, and not an I-Am at all: nothing learned.
    f.send(i_am({ObjectType::ANALOG_VALUE, 9}));
    // An identifier needs four octets after 0xC4, and here one follows.
    f.send({0x10, 0x00, 0xC4, 0x02});
    EXPECT_TRUE(log.wait_for("Ignoring unusable I-Am observation"));
    EXPECT_TRUE(log.wait_for("Ignoring malformed I-Am observation"));
    // Both unusable frames have been logged by now, so the count is final: 500 from the
    // configuration, 1234 and 1235 learned.
    EXPECT_EQ(on_server(state, [](ServerState& served) -> boost::asio::awaitable<std::size_t> {
                  co_return served.device_bindings.size();
              }(state)),
              3u);
    // The configured binding stays as it was.
    EXPECT_EQ(resolve(state, device(500)), (BindingResolution{BindingResolution::Local{{0x09}, std::nullopt}}));
    EXPECT_EQ(f.next_npdu(200ms), std::nullopt);
}

TEST(UnconfirmedServices, CommunicationDisabledDropsEverythingDisableInitiationNothing) {
    test::RecordingSink log;
    ServerFixture f({}, std::nullopt, two_objects(), {});
    ServerState& state = *f.server->state();
    state.communication->set(CommunicationState::Disable);
    f.send({0x10, 0x08});
    f.send(who_has_id(zone_temp));
    f.send(i_am(device(1234)));
    // Who-Is, Who-Has and I-Am make three. Once they are logged as dropped they have been handled,
    // so the silence and the missing binding that follow are not just a matter of looking too
    // early.
    EXPECT_TRUE(test::eventually([&] { return log.count("Dropping unconfirmed service: DCC is DISABLE") == 3; }));
    EXPECT_EQ(f.next_npdu(200ms), std::nullopt);
    EXPECT_TRUE(unknown(state, device(1234)));

    // In this state the device still answers and learns: the same three services as before now
    // take effect.
    state.communication->set(CommunicationState::DisableInitiation);
    f.send(who_has_id(zone_temp));
    EXPECT_EQ(f.next_reply(), i_have(zone_temp, "Zone Temp"));
    f.send({0x10, 0x08});
    const auto answer = f.next_reply();
    ASSERT_TRUE(answer);
    // Compares the two header octets, the tag and the identifier, 2 + 1 + 4 = 7 octets; what the
    // device announces after them is left open.
    EXPECT_EQ((Octets(answer->begin(), answer->begin() + 7)), concat({{0x10, 0x00, 0xC4}, wire(device(77))}));
    f.send(i_am(device(1234)));
    EXPECT_TRUE(test::eventually([&] { return !unknown(state, device(1234)); }));
}

TEST(UnconfirmedServices, TextMessagesAndOtherServicesAreOnlyLogged) {
    test::RecordingSink log;
    ServerFixture f;
    // From Device 9, priority normal, "hello there".
    f.send(concat({{0x10, 0x05, 0x0C}, wire(device(9)), {0x29, 0x00}, text(0x38, "hello there")}));
    f.send({0x10, 0x05, 0x0C, 0x02});
    ASSERT_TRUE(log.wait_for("UnconfirmedTextMessage: hello there"));
    const auto message = log.with_message("UnconfirmedTextMessage: hello there").front();
    EXPECT_EQ(message.field("source"), "DEVICE,9");
    EXPECT_NE(message.field("priority"), "");
    EXPECT_TRUE(log.wait_for("UnconfirmedTextMessage decode failed"));

    // Eight service choices that must end in a log line alone; the last, 200, is a bare number
    // without a named constant here.
    const std::uint8_t ignored[] = {UnconfirmedServiceChoice::I_HAVE.value,
                                    UnconfirmedServiceChoice::UNCONFIRMED_COV_NOTIFICATION.value,
                                    UnconfirmedServiceChoice::UNCONFIRMED_EVENT_NOTIFICATION.value,
                                    UnconfirmedServiceChoice::UNCONFIRMED_PRIVATE_TRANSFER.value,
                                    UnconfirmedServiceChoice::WRITE_GROUP.value,
                                    UnconfirmedServiceChoice::UNCONFIRMED_COV_NOTIFICATION_MULTIPLE.value,
                                    UnconfirmedServiceChoice::WHO_AM_I.value,
                                    200};
    for (const std::uint8_t choice : ignored) f.send({0x10, choice, 0x09, 0x01});
    // No Audit Log is named for audit notifications: refused.
    f.send({0x10, UnconfirmedServiceChoice::UNCONFIRMED_AUDIT_NOTIFICATION.value, 0x09, 0x01});
    // The audit notification has a message of its own and does not count towards the eight.
    EXPECT_TRUE(test::eventually(
        [&] { return log.count("Ignoring unsupported unconfirmed service") == std::size(ignored); }));
    std::vector<std::string> services;
    for (const auto& event : log.with_message("Ignoring unsupported unconfirmed service")) {
        services.push_back(event.field("service"));
    }
    // Arrival order does not matter. The fields are text, so "10" sorts before "2" and "200"
    // before "3".
    std::ranges::sort(services);
    EXPECT_EQ(services, (std::vector<std::string>{"1", "10", "11", "13", "2", "200", "3", "4"}));
    EXPECT_TRUE(log.wait_for("Ignoring UnconfirmedAuditNotification request"));
    EXPECT_EQ(f.next_npdu(200ms), std::nullopt);
}

// An MS/TP port that hands up what the test gives it and sends nowhere.
struct MstpWire {
    std::optional<NpduSender> to_server;
};

// The builder takes the port over, so port and test share an MstpWire, through which the test
// still reaches the channel.
class ScriptedMstp final : public TransportPort {
public:
    explicit ScriptedMstp(std::shared_ptr<MstpWire> wire) : wire_(std::move(wire)) {}
    // Makes the channel the server reads from and leaves its sending end on the wire, which is
    // empty until then. The test therefore hands up frames after the build has succeeded.
    boost::asio::awaitable<Result<NpduReceiver>> start() override {
        auto [tx, rx] = runtime::make_channel<ReceivedNpdu>(64);
        wire_->to_server = std::move(tx);
        co_return std::move(rx);
    }
    boost::asio::awaitable<Result<void>> stop() override { co_return Result<void>{}; }
    boost::asio::awaitable<Result<void>> send_unicast(std::span<const std::uint8_t>,
                                                      std::span<const std::uint8_t>) override {
        co_return Result<void>{};
    }
    boost::asio::awaitable<Result<void>> send_broadcast(std::span<const std::uint8_t>) override {
        co_return Result<void>{};
    }
    SmallOctets local_mac() const override { return SmallOctets{7}; }
    // Station 255, as on MS/TP.
    bool is_broadcast_mac(std::span<const std::uint8_t> mac) const override {
        return mac.size() == 1 && mac[0] == 0xFF;
    }
    std::uint16_t max_apdu_length() const override { return 480; }
    void abort() override {}

private:
    std::shared_ptr<MstpWire> wire_;
};

TEST(UnconfirmedServices, BindingsFollowTheDatalinkBroadcastAddress) {
    const BroadcastTest station_255 = [](std::span<const std::uint8_t> mac) {
        return mac.size() == 1 && mac[0] == 0xFF;
    };
    {
        // A configured binding is checked against the port when the server is built: 0xFF is
        // refused there, before any lookup.
        ServerBuilder refused;
        refused.transport(std::make_unique<ScriptedMstp>(std::make_shared<MstpWire>()))
            .database(device_database())
            .device_bindings({{device(500), {DeviceBindingTarget::Local{{0xFF}}}}});
        const auto built = run(refused.build());
        ASSERT_FALSE(built);
        EXPECT_EQ(built.error().message(),
                  "encoding error: invalid device binding: local peer or next-hop router is a broadcast address");
    }
    test::RecordingSink log;
    auto wire = std::make_shared<MstpWire>();
    ServerBuilder builder;
    builder.transport(std::make_unique<ScriptedMstp>(wire)).database(device_database());
    auto built = run(builder.build());
    ASSERT_TRUE(built) << built.error().message();
    ServerState& state = *(*built)->state();
    // Hands an APDU to the server as a local NPDU from the MAC `station`. try_send needs room in
    // the channel of 64, which the two frames sent here cannot fill.
    const auto hand_up = [&](std::uint8_t station, const Octets& apdu) {
        ASSERT_TRUE(wire->to_server->try_send(
            ReceivedNpdu{Bytes::copy_from(concat({{0x01, 0x00}, apdu})), {station}, {}, station == 0xFF, {}}));
    };
    // An entry for station 255 would turn unicasts to that device into broadcasts, so this
    // announcement must not be learned.
    hand_up(0xFF, i_am(device(1234)));
    EXPECT_TRUE(log.wait_for("Ignoring unusable I-Am observation"));
    EXPECT_TRUE(unknown(state, device(1234)));
    // The same device is learned from an ordinary station, so the ignored frame has left nothing
    // that stands in the way.
    hand_up(0x05, i_am(device(1234)));
    EXPECT_TRUE(test::eventually([&] { return !unknown(state, device(1234)); }));
    const auto learned = resolve(state, device(1234), station_255);
    ASSERT_NE(learned.as<BindingResolution::Local>(), nullptr);
    EXPECT_EQ(learned.as<BindingResolution::Local>()->mac, SmallOctets{0x05});
    stop(**built);
}

}  // namespace
}  // namespace bacnet::unconfirmed_services_test
