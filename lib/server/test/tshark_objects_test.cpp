// Every object type the library provides, hosted and read whole: one
// ReadPropertyMultiple of ALL properties per object over the loopback
// datalink, and each Complex-ACK read back by an independent dissector. The
// dissection must be clean, name the object, and show every property the
// object lists, so no value threw the dissector off its tags.
#include "bacnet/encoding/application_value.hpp"
#include "bacnet/objects/access_control.hpp"
#include "bacnet/objects/accumulator.hpp"
#include "bacnet/objects/analog.hpp"
#include "bacnet/objects/audit_log.hpp"
#include "bacnet/objects/audit_log_persistence.hpp"
#include "bacnet/objects/averaging.hpp"
#include "bacnet/objects/binary.hpp"
#include "bacnet/objects/command.hpp"
#include "bacnet/objects/control.hpp"
#include "bacnet/objects/device.hpp"
#include "bacnet/objects/event_enrollment.hpp"
#include "bacnet/objects/file.hpp"
#include "bacnet/objects/group.hpp"
#include "bacnet/objects/life_safety.hpp"
#include "bacnet/objects/lift.hpp"
#include "bacnet/objects/lighting.hpp"
#include "bacnet/objects/multistate.hpp"
#include "bacnet/objects/network_port.hpp"
#include "bacnet/objects/notification_class.hpp"
#include "bacnet/objects/schedule.hpp"
#include "bacnet/objects/staging.hpp"
#include "bacnet/objects/trend_log.hpp"
#include "bacnet/objects/value_types.hpp"
#include "bacnet/server/server.hpp"
#include "server_state.hpp"
#include "bacnet/services/read_property_multiple.hpp"
#include "bacnet/testing/tshark.hpp"
#include "bacnet/transport/loopback_transport.hpp"

#include "server_test_support.hpp"
#include "transport_test_support.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace bacnet::tshark_objects_test {
namespace {

using namespace std::chrono_literals;
using test::run;
using server_test::stopped;
using Octets = std::vector<std::uint8_t>;

constexpr std::uint32_t device_instance = 77;

// An audit log store that keeps nothing.
class NoPersistence final : public AuditLogPersistence {
public:
    Result<std::optional<AuditLogSnapshot>> load(ObjectType, std::uint32_t) override { return std::nullopt; }
    Result<void> commit(const AuditLogSnapshot&) override { return {}; }
};

template <class T>
ObjectPtr boxed(Result<T> created) {
    EXPECT_TRUE(created) << (created ? "" : created.error().message());
    if (!created) return nullptr;
    return std::make_unique<T>(std::move(*created));
}

// One object of each type, instance 1 (the device aside), each as its
// constructor makes it but for a Schedule with entries, references and a
// period, a Calendar with dates, a Trend Log with a reference and a
// DateTime Value with a command.
std::vector<ObjectPtr> every_object() {
    std::vector<ObjectPtr> objects;
    const auto add = [&](ObjectPtr object) {
        if (object) objects.push_back(std::move(object));
    };
    add(boxed(AnalogInputObject::create(1, "AI-1", 62, 21.5f)));
    add(boxed(AnalogOutputObject::create(1, "AO-1", 98)));
    add(boxed(AnalogValueObject::create(1, "AV-1", 62)));
    add(boxed(BinaryInputObject::create(1, "BI-1")));
    add(boxed(BinaryOutputObject::create(1, "BO-1")));
    add(boxed(BinaryValueObject::create(1, "BV-1")));
    add(boxed(MultiStateInputObject::create(1, "MSI-1", 3)));
    add(boxed(MultiStateOutputObject::create(1, "MSO-1", 3)));
    add(boxed(MultiStateValueObject::create(1, "MSV-1", 3)));
    add(boxed(NotificationClassObject::create(1, "NC-1", 1)));
    {
        auto file = FileObject::create(1, "File-1", "text/plain");
        if (file) {
            EXPECT_TRUE(file->set_stream_data({'a', 'b', 'c'}));
        }
        add(boxed(std::move(file)));
    }
    {
        auto trend_log = TrendLogObject::create(1, "TL-1", 16);
        if (trend_log) {
            trend_log->set_log_device_object_property(BACnetDeviceObjectPropertyReference{
                {ObjectType::ANALOG_INPUT, 1}, PropertyIdentifier::PRESENT_VALUE, std::nullopt,
                ObjectIdentifier{ObjectType::DEVICE, device_instance}});
        }
        add(boxed(std::move(trend_log)));
    }
    add(boxed(TrendLogMultipleObject::create(1, "TLM-1", 16)));
    add(boxed(EventLogObject::create(1, "EL-1", 16)));
    add(boxed(AuditLogObject::create(1, "Audit-1", 16, std::make_shared<NoPersistence>())));
    add(boxed(AuditReporterObject::create(1, "Reporter-1")));
    {
        StagingConfig config;
        config.present_value = 5.0f;
        config.priority_for_writing = 8;
        config.stages = {{10.0f, {false}, 1.0f}, {20.0f, {true}, 1.0f}};
        config.target_references.push_back({std::nullopt, {ObjectType::BINARY_VALUE, 1}});
        config.stage_names = std::vector<std::string>{"low", "high"};
        add(boxed(StagingObject::create(1, "Staging-1", std::move(config))));
    }
    {
        // A day with two entries, empty days, and special events by date
        // range and by Calendar.
        ScheduleContents contents;
        contents.weekly_schedule[0] = {{Time{8, 0, 0, 0}, {0x44, 0x41, 0xA8, 0x00, 0x00}},
                                       {Time{18, 0, 0, 0}, {0x00}}};
        contents.exception_schedule = {
            {BACnetCalendarEntry{BACnetDateRange{{124, 12, 24, 2}, {124, 12, 26, 4}}},
             {{Time{6, 0, 0, 0}, {0x44, 0x41, 0x80, 0x00, 0x00}}},
             3},
            {ObjectIdentifier{ObjectType::CALENDAR, 1}, {}, 16}};
        contents.references = {{{ObjectType::ANALOG_VALUE, 1}, PropertyIdentifier::PRESENT_VALUE, std::nullopt},
                               {{ObjectType::ANALOG_VALUE, 2}, PropertyIdentifier::PRIORITY_ARRAY, 8}};
        contents.effective_period = BACnetDateRange{{124, 1, 1, 1}, {Date::unspecified, Date::unspecified,
                                                                     Date::unspecified, Date::unspecified}};
        add(boxed(ScheduleObject::create(1, "Schedule-1", PropertyValue::Real{20.0f}, std::move(contents))));
    }
    // An entry of each kind: a date, a range, a week-n-day.
    add(boxed(CalendarObject::create(1, "Calendar-1",
                                     {BACnetCalendarEntry{Date{124, 12, 25, 3}},
                                      BACnetCalendarEntry{BACnetDateRange{{124, 12, 20, 5}, {125, 1, 5, 7}}},
                                      BACnetCalendarEntry{BACnetWeekNDay{11, 4, 4}}})));
    add(boxed(EventEnrollmentObject::create(1, "EE-1", EventType::OUT_OF_RANGE)));
    add(boxed(AlertEnrollmentObject::create(1, "Alert-1", {ObjectType::ANALOG_INPUT, 1})));
    add(boxed(LightingOutputObject::create(1, "LO-1")));
    add(boxed(BinaryLightingOutputObject::create(1, "BLO-1")));
    add(boxed(LifeSafetyPointObject::create(1, "LSP-1")));
    add(boxed(LifeSafetyZoneObject::create(1, "LSZ-1")));
    add(boxed(CommandObject::create(1, "Command-1")));
    add(boxed(LoopObject::create(1, "Loop-1")));
    add(boxed(ProgramObject::create(1, "Program-1")));
    add(boxed(LoadControlObject::create(1, "LoadControl-1")));
    add(boxed(TimerObject::create(1, "Timer-1")));
    add(boxed(AccumulatorObject::create(1, "Accumulator-1")));
    add(boxed(PulseConverterObject::create(1, "PulseConverter-1")));
    add(boxed(AveragingObject::create(1, "Averaging-1")));
    add(boxed(AccessDoorObject::create(1, "Door-1")));
    add(boxed(AccessPointObject::create(1, "AccessPoint-1")));
    add(boxed(AccessRightsObject::create(1, "AccessRights-1")));
    add(boxed(AccessUserObject::create(1, "AccessUser-1")));
    add(boxed(AccessZoneObject::create(1, "AccessZone-1")));
    add(boxed(AccessCredentialObject::create(1, "Credential-1")));
    add(boxed(CredentialDataInputObject::create(1, "CredentialInput-1")));
    add(boxed(LiftObject::create(1, "Lift-1", 4)));
    add(boxed(EscalatorObject::create(1, "Escalator-1")));
    add(boxed(ElevatorGroupObject::create(1, "ElevatorGroup-1")));
    add(boxed(GroupObject::create(1, "Group-1")));
    add(boxed(GlobalGroupObject::create(1, "GlobalGroup-1")));
    add(boxed(StructuredViewObject::create(1, "View-1")));
    add(boxed(NetworkPortObject::create(1, "Port-1", 5)));  // BACnet/IPv4
    add(boxed(CharacterStringValueObject::create(1, "CSV-1")));
    add(boxed(OctetStringValueObject::create(1, "OSV-1")));
    add(boxed(BitStringValueObject::create(1, "BSV-1")));
    add(boxed(IntegerValueObject::create(1, "IV-1")));
    add(boxed(PositiveIntegerValueObject::create(1, "PIV-1")));
    add(boxed(LargeAnalogValueObject::create(1, "LAV-1")));
    add(boxed(DateValueObject::create(1, "DV-1")));
    add(boxed(DatePatternValueObject::create(1, "DPV-1")));
    add(boxed(TimeValueObject::create(1, "TV-1")));
    add(boxed(TimePatternValueObject::create(1, "TPV-1")));
    {
        // A command at priority 8, so that a slot holds a date and time.
        auto commanded = DateTimeValueObject::create(1, "DTV-1");
        if (commanded) {
            EXPECT_TRUE(commanded->write_property(
                PropertyIdentifier::PRESENT_VALUE, std::nullopt,
                PropertyValue::List{{Date{124, 5, 17, 5}, Time{12, 0, 0, 0}}}, 8));
        }
        add(boxed(std::move(commanded)));
    }
    add(boxed(DateTimePatternValueObject::create(1, "DTPV-1")));
    return objects;
}

// Device 77 with one object of every other type, over one end of a loopback
// pair; the test speaks NPDUs on the other end.
struct EveryObjectDevice {
    EveryObjectDevice() {
        auto [ours, theirs] = LoopbackTransport::pair({0x01}, {0x02}, 16);
        peer = std::make_unique<LoopbackTransport>(std::move(theirs));
        auto peer_inbox = run(peer->start());
        EXPECT_TRUE(peer_inbox);
        if (peer_inbox) inbox = std::move(*peer_inbox);
        DeviceConfig device_config;
        device_config.object_name = "Tshark Device";
        device_config.instance = device_instance;
        device_config.vendor_identifier = 260;
        device_config.segmentation_supported = Segmentation::BOTH;
        auto device = DeviceObject::create(device_config);
        EXPECT_TRUE(device);
        std::vector<ObjectIdentifier> listed{{ObjectType::DEVICE, device_instance}};
        ObjectDatabase database;
        for (ObjectPtr& object : every_object()) {
            listed.push_back(object->object_identifier());
            hosted.push_back({object->object_identifier(), server_test::all_properties(object->property_list())});
            EXPECT_TRUE(database.add(std::move(object)));
        }
        device->set_object_list(listed);
        hosted.insert(hosted.begin(), Hosted{{ObjectType::DEVICE, device_instance},
                                              server_test::all_properties(device->property_list())});
        EXPECT_TRUE(database.add(std::make_unique<DeviceObject>(std::move(*device))));
        ServerConfig config;
        config.vendor_id = 260;
        config.segmentation_supported = Segmentation::BOTH;
        ServerBuilder builder;
        builder.transport(std::make_unique<LoopbackTransport>(std::move(ours))).database(std::move(database)).config(config);
        auto built = run(builder.build());
        EXPECT_TRUE(built) << (built ? "" : built.error().message());
        if (built) server = std::move(*built);
    }
    ~EveryObjectDevice() {
        if (server) {
            EXPECT_TRUE(run(stopped(*server)));
        }
    }

    // The NPDU the device sends after the confirmed request `apdu`.
    std::optional<Bytes> reply_to(const Octets& apdu) {
        Octets npdu{0x01, 0x04};
        npdu.insert(npdu.end(), apdu.begin(), apdu.end());
        EXPECT_TRUE(run(peer->send_unicast(npdu, Octets{0x01})));
        auto received = test::receive_within(inbox, 5s);
        if (!received) return std::nullopt;
        return received->npdu;
    }

    struct Hosted {
        ObjectIdentifier id;
        std::vector<PropertyIdentifier> properties;
    };
    std::vector<Hosted> hosted;
    std::unique_ptr<LoopbackTransport> peer;
    NpduReceiver inbox;
    std::unique_ptr<BACnetServer> server;
};

// ReadPropertyMultiple of ALL of `id`, taking replies of up to 1476 octets
// unsegmented.
Octets read_all(std::uint8_t invoke_id, ObjectIdentifier id) {
    const std::uint32_t raw = (id.object_type.value << 22) | id.instance;
    return {0x00,
            0x05,
            invoke_id,
            0x0E,
            0x0C,
            static_cast<std::uint8_t>(raw >> 24),
            static_cast<std::uint8_t>(raw >> 16),
            static_cast<std::uint8_t>(raw >> 8),
            static_cast<std::uint8_t>(raw),
            0x1E,
            0x09,
            0x08,
            0x1F};
}

// The property numbers the dissection names, as "Property Identifier:
// name (N)" lines, in order; proprietary or unknown ones show their number
// too.
std::vector<std::uint32_t> dissected_properties(const std::string& dissection) {
    static const std::regex line(R"(Property Identifier: [^\n]*\((\d+)\))");
    std::vector<std::uint32_t> out;
    for (auto it = std::sregex_iterator(dissection.begin(), dissection.end(), line); it != std::sregex_iterator();
         ++it) {
        out.push_back(static_cast<std::uint32_t>(std::stoul((*it)[1].str())));
    }
    return out;
}

// Properties that the dissector itself misreads.
// The octets are well formed (our own decoder reads every value, below),
// but from that property on the dissector reads the rest of the reply out
// of step and marks it malformed. For these types the dissection is
// checked up to that property only.
struct DissectorMismatch {
    ObjectType type;
    PropertyIdentifier property;
};
const DissectorMismatch dissector_mismatches[] = {
    // In_Progress: the dissector reads it out of step in a
    // ReadPropertyMultiple answer, though not alone in a ReadProperty one.
    {ObjectType::LIGHTING_OUTPUT, PropertyIdentifier::IN_PROGRESS},
    // Tracking_Value: the dissector reads a Lift's REAL out of step.
    {ObjectType::LIFT, PropertyIdentifier::TRACKING_VALUE},
};

std::optional<PropertyIdentifier> mismatch_of(ObjectType type) {
    for (const DissectorMismatch& mismatch : dissector_mismatches) {
        if (mismatch.type == type) return mismatch.property;
    }
    return std::nullopt;
}

// Our own reading of the reply: one result for `object`, one value for each
// listed property in the list's order, each value whole application-tagged
// data.
void expect_reply_reads_back(const Bytes& npdu, const EveryObjectDevice::Hosted& object) {
    auto ack = ReadPropertyMultipleACK::decode(npdu.span().subspan(5));
    ASSERT_TRUE(ack) << ack.error().message();
    ASSERT_EQ(ack->read_access_results.size(), 1u);
    const ReadAccessResult& result = ack->read_access_results.front();
    EXPECT_EQ(result.object_id, object.id);
    std::vector<PropertyIdentifier> read;
    for (const ReadResultElement& element : result.results) {
        read.push_back(element.property_id);
        EXPECT_FALSE(element.array_index);
        if (!element.value) {
            ADD_FAILURE() << "property " << element.property_id.value << " read as an error";
            continue;
        }
        EXPECT_TRUE(decode_whole_property_value(*element.value))
            << "property " << element.property_id.value << ": "
            << fmt::format("{:02x}", fmt::join(*element.value, " "));
    }
    EXPECT_EQ(read, object.properties);
}

TEST(TsharkObjects, ReadAllOfEveryObjectTypeDissectsCleanly) {
    if (!testing::tshark_available()) GTEST_SKIP() << "tshark or text2pcap not installed";
    EveryObjectDevice f;
    ASSERT_TRUE(f.server);
    std::vector<Bytes> replies;
    std::uint8_t invoke_id = 0;
    for (const auto& object : f.hosted) {
        SCOPED_TRACE(fmt::format("{}", object.id));
        auto reply = f.reply_to(read_all(++invoke_id, object.id));
        ASSERT_TRUE(reply);
        // A local NPDU carrying a whole Complex-ACK of this request.
        ASSERT_GE(reply->size(), 5u);
        ASSERT_EQ(reply->span()[2], 0x30) << "not a Complex-ACK";
        EXPECT_EQ(reply->span()[3], invoke_id);
        expect_reply_reads_back(*reply, object);
        replies.push_back(*reply);
    }
    const auto dissections = testing::dissect_npdus(replies);
    ASSERT_EQ(dissections.size(), replies.size());
    for (std::size_t i = 0; i < replies.size(); ++i) {
        const auto& object = f.hosted[i];
        SCOPED_TRACE(fmt::format("{}", object.id));
        std::string dissection = dissections[i];
        std::vector<PropertyIdentifier> expected = object.properties;
        if (const auto mismatch = mismatch_of(object.id.object_type)) {
            // Up to the property's own line.
            const std::regex line(fmt::format(R"(Property Identifier: [^\n]*\({}\))", mismatch->value));
            std::smatch at;
            ASSERT_TRUE(std::regex_search(dissection, at, line)) << "property " << mismatch->value << " not dissected";
            dissection.resize(static_cast<std::size_t>(at.position(0)));
            const auto last = std::ranges::find(expected, *mismatch);
            ASSERT_NE(last, expected.end());
            expected.erase(last, expected.end());
        }
        const std::string hex = fmt::format("{:02x}", fmt::join(replies[i].span(), ""));
        EXPECT_TRUE(testing::dissected_cleanly(
            dissection, {"APDU Type: Complex-ACK", "Service Choice: readPropertyMultiple (14)",
                         fmt::format("Invoke ID: {}", i + 1), fmt::format(", {}\n", object.id.instance)}))
            << "reply: " << hex;
        const auto seen = dissected_properties(dissection);
        std::vector<std::uint32_t> missing;
        for (const PropertyIdentifier property : expected) {
            if (std::ranges::find(seen, property.value) == seen.end()) missing.push_back(property.value);
        }
        EXPECT_TRUE(missing.empty()) << "properties not dissected: " << fmt::format("{}", fmt::join(missing, ", "))
                                     << "\nreply: " << hex << " in:\n"
                                     << dissection;
    }
}

}  // namespace
}  // namespace bacnet::tshark_objects_test
