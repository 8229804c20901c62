/*
 * Tests audit notifications and audit log queries, as raw APDUs exchanged with a running server or
 * by direct calls to the handlers. The fixture puts Audit Log 1 into a device database over a
 * persistence store and starts a server whose configuration may carry callbacks that accept or
 * refuse notifications. The confirmed callback records what it saw in a mutex-guarded structure
 * shared with the server's threads. A test calls start before its first exchange, then judges by
 * reply octets, by Record_Count read back and by the number of callback calls. The file-backed
 * fixture keeps the store across a restart.
 */
#include "handlers/audit.hpp"

#include "bacnet/objects/audit_log.hpp"
#include "bacnet/services/audit_log_query.hpp"
#include "bacnet/services/audit_notification_service.hpp"
#include "bacnet/services/read_property.hpp"
#include "bacnet/services/write_property.hpp"
#include "server_test_support.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <fmt/format.h>

#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace bacnet::audit_services_test {
namespace {

using namespace server_test;
namespace fs = std::filesystem;

constexpr std::uint8_t confirmed_audit = ConfirmedServiceChoice::CONFIRMED_AUDIT_NOTIFICATION.value;
constexpr std::uint8_t audit_query = ConfirmedServiceChoice::AUDIT_LOG_QUERY.value;
const ObjectIdentifier audit_log{ObjectType::AUDIT_LOG, 1};

// A confirmed-request header: 0x00 is the PDU type, unsegmented and taking no segmented reply, and
// 0x05 announces room for replies of up to 1476 octets.
Octets confirmed(std::uint8_t invoke_id, std::uint8_t choice, const Octets& data) {
    return concat({{0x00, 0x05, invoke_id, choice}, data});
}
Octets simple_ack(std::uint8_t invoke_id) { return {0x20, invoke_id, confirmed_audit}; }
// Class and code each follow 0x91, a one-octet Enumerated, so both must fit an octet. denied(1)
// gives 50 01 20 91 05 91 1D.
Octets error_pdu(std::uint8_t invoke_id, std::uint8_t choice, std::uint8_t error_class, std::uint8_t error_code) {
    return {0x50, invoke_id, choice, 0x91, error_class, 0x91, error_code};
}
// (SERVICES, SERVICE_REQUEST_DENIED) and (SERVICES, OTHER).
Octets denied(std::uint8_t invoke_id) { return error_pdu(invoke_id, confirmed_audit, 0x05, 0x1D); }
Octets other(std::uint8_t invoke_id, std::uint8_t choice = confirmed_audit) {
    return error_pdu(invoke_id, choice, 0x05, 0x00);
}

// Device 1 reports writing Present_Value of AV 3 on device 2.
BACnetAuditNotification source_report() {
    // Each call builds an equal value, timestamp included, so the query test can compare a stored
    // record with a fresh report.
    BACnetAuditNotification n;
    n.source_timestamp = DateTime{Date{124, 1, 15, 1}, Time{12, 0, 0, 0}};
    n.source_device = {BACnetRecipient::Device{ObjectIdentifier{ObjectType::DEVICE, 1}}};
    n.operation = AuditOperation::WRITE;
    n.invoke_id = 5;
    n.target_device = {BACnetRecipient::Device{ObjectIdentifier{ObjectType::DEVICE, 2}}};
    n.target_object = ObjectIdentifier{ObjectType::ANALOG_VALUE, 3};
    n.target_property = BACnetAuditNotification::TargetProperty{PropertyIdentifier::PRESENT_VALUE, std::nullopt};
    n.target_value = Octets{0x44, 0x42, 0x28, 0x00, 0x00};
    return n;
}

// Encodes count copies of the same report. The encoder does not stop at 256, which lets the tests
// make a list of 257 for the receiving side to refuse.
Octets notification_data(std::size_t count) {
    ByteBuffer data;
    EXPECT_TRUE(AuditNotificationRequest::try_encode({std::vector(count, source_report())}, data));
    return std::move(data).take();
}

Octets notification_request(std::uint8_t invoke_id, std::size_t count = 1) {
    return confirmed(invoke_id, confirmed_audit, notification_data(count));
}

// A store in memory.
class MemoryPersistence final : public AuditLogPersistence {
public:
    Result<std::optional<AuditLogSnapshot>> load(ObjectType, std::uint32_t) override { return std::nullopt; }
    // Reports success and keeps nothing: the records a test counts live in the log object alone,
    // and a new server over such a store starts from zero.
    Result<void> commit(const AuditLogSnapshot&) override { return {}; }
};

template <class T>
::testing::AssertionResult fails_with(const Result<T>& result, const Error& expected) {
    if (result) return ::testing::AssertionFailure() << "succeeded";
    if (!(result.error() == expected)) return ::testing::AssertionFailure() << result.error().message();
    return ::testing::AssertionSuccess();
}

// Device 77 and Audit Log 1 over `persistence`.
Result<ObjectDatabase> audit_database(std::shared_ptr<AuditLogPersistence> persistence) {
    auto log = AuditLogObject::create(1, "Audit Log", 300, std::move(persistence));
    // Errors go back to the caller instead of failing the test here, because file_database() tries
    // again while the files are still held.
    if (!log) return fail(log.error());
    ObjectDatabase database = device_database();
    if (auto added = database.add(std::make_unique<AuditLogObject>(std::move(*log))); !added) {
        return fail(added.error());
    }
    return database;
}

// What the host's callback saw, from the server's threads.
struct Decisions {
    std::mutex mutex;
    std::vector<AuditNotificationAuthorizationContext> seen;
    std::size_t notifications = 0;

    std::size_t count() {
        std::scoped_lock lock(mutex);
        return seen.size();
    }
};

class AuditServicesTest : public ::testing::Test {
protected:
    // A configuration naming Audit Log 1 and accepting every notification.
    ServerConfig accepting() {
        ServerConfig config;
        config.audit_notification_log = audit_log;
        // The closure holds its own shared_ptr, so a callback run by a server thread finds the
        // structure alive whatever becomes of the fixture. The unconfirmed callback below records
        // nothing, so the counts speak of the confirmed service alone.
        config.audit_notification_authorization = [decisions = decisions](const auto& c) {
            std::scoped_lock lock(decisions->mutex);
            decisions->seen.push_back(c);
            decisions->notifications = c.notifications.size();
            return true;
        };
        config.unconfirmed_audit_notification_authorization = [](const auto&) { return true; };
        return config;
    }
    // Stops the old server before the new one is built, so that two never run at once in a
    // fixture. The database argument exists before this reset, though: a test that reopens the
    // same files must reset the server itself first.
    void start(ServerConfig config, ObjectDatabase database) {
        server.reset();
        server.emplace(std::move(config), ClockMode{}, std::move(database), std::vector<DeviceBinding>{});
    }
    void start(ServerConfig config) {
        auto database = audit_database(std::make_shared<MemoryPersistence>());
        ASSERT_TRUE(database) << database.error().message();
        start(std::move(config), std::move(*database));
    }
    std::optional<Octets> exchange(const Octets& apdu) { return server->exchange(apdu); }

    // Record_Count of Audit Log 1, as an encoded Unsigned. Each read has an
    // invoke identifier of its own, or the duplicate filter would answer
    // with the first read's reply.
    std::optional<Octets> record_count() {
        const std::uint8_t invoke_id = next_read_id++;
        ByteBuffer request;
        EXPECT_TRUE(ReadPropertyRequest::encode({audit_log, PropertyIdentifier::RECORD_COUNT, {}}, request));
        auto reply = exchange(confirmed(invoke_id, ConfirmedServiceChoice::READ_PROPERTY.value,
                                        std::move(request).take()));
        // 0x30 is an unsegmented ComplexACK; its type, invoke identifier and service choice take
        // three octets, and the service data starts at the fourth. A reply of another kind gives
        // nullopt, which equals no expected count.
        if (!reply || reply->size() < 3 || (*reply)[0] != 0x30) return std::nullopt;
        auto ack = ReadPropertyACK::decode(std::span(*reply).subspan(3));
        if (!ack) return std::nullopt;
        return ack->value;
    }
    // Waits, a bounded while, for Record_Count to read `expected`.
    ::testing::AssertionResult record_count_becomes(const Octets& expected) {
        std::optional<Octets> count;
        // Fifty tries 20 ms apart, about a second besides the reads themselves. Polling is needed
        // because an unconfirmed notification has no reply to mark when it was stored.
        for (std::uint8_t attempt = 0; attempt < 50; ++attempt) {
            count = record_count();
            if (count == expected) return ::testing::AssertionSuccess();
            std::this_thread::sleep_for(20ms);
        }
        return ::testing::AssertionFailure() << "Record_Count stayed " << (count ? count->size() : 0) << " octets";
    }
    // 0x10 is an unconfirmed request and 0x0C its service choice; there is no invoke identifier
    // and no answer.
    void send_unconfirmed(const Octets& data) { server->send(concat({{0x10, 0x0C}, data})); }

    // Kept across start(), so the calls add up over the servers of one test; the restart test
    // relies on that.
    std::shared_ptr<Decisions> decisions = std::make_shared<Decisions>();
    std::optional<ServerFixture> server;
    std::uint8_t next_read_id = 128;
};

TEST_F(AuditServicesTest, DefaultConfigurationRefusesEveryNotification) {
    start(ServerConfig{});
    EXPECT_EQ(exchange(notification_request(1)), denied(1));
    // Refusal of an unconfirmed notification is silent, so the evidence is that nothing is sent
    // within 100 ms and that the count stays 0.
    send_unconfirmed(notification_data(1));
    EXPECT_FALSE(server->next_npdu(100ms));
    EXPECT_EQ(record_count(), (Octets{0x21, 0x00}));

    // Named, but no callback to decide.
    ServerConfig config;
    config.audit_notification_log = audit_log;
    start(config);
    EXPECT_EQ(exchange(notification_request(2)), denied(2));
    send_unconfirmed(notification_data(1));
    EXPECT_FALSE(server->next_npdu(100ms));
    EXPECT_EQ(record_count(), (Octets{0x21, 0x00}));
}

TEST_F(AuditServicesTest, RefusingOrFailingCallbacksAreRefusals) {
    struct Case {
        const char* name;
        Authorization<AuditNotificationAuthorizationContext> callback;
    };
    const Case cases[] = {
        {"says no", [](const auto&) { return false; }},
        {"throws", [](const auto&) -> bool { throw std::runtime_error("host failure"); }},
    };
    std::uint8_t invoke_id = 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServerConfig config = accepting();
        config.audit_notification_authorization = c.callback;
        config.unconfirmed_audit_notification_authorization =
            [callback = c.callback](const UnconfirmedAuditNotificationAuthorizationContext& u) {
                // Recasts the unconfirmed context as the confirmed one so that one callback serves
                // both; an unconfirmed request has no invoke identifier, hence the 0.
                return callback({u.source_mac, u.routed_source, 0, u.audit_log, u.notifications});
            };
        start(config);
        // A thrown exception must end as the same denial as a plain false, and the server must go
        // on to answer the count below.
        EXPECT_EQ(exchange(notification_request(invoke_id)), denied(invoke_id));
        send_unconfirmed(notification_data(1));
        EXPECT_FALSE(server->next_npdu(100ms));
        EXPECT_EQ(record_count(), (Octets{0x21, 0x00}));
        ++invoke_id;
    }
}

TEST_F(AuditServicesTest, AcceptedNotificationIsAcknowledgedAndStoredOnce) {
    start(accepting());
    EXPECT_EQ(exchange(notification_request(7)), simple_ack(7));
    {
        // The lock must end with this block: the callback takes the same mutex on a server thread,
        // and the exchange for request 8 would wait for it.
        std::scoped_lock lock(decisions->mutex);
        ASSERT_EQ(decisions->seen.size(), 1u);
        const auto& context = decisions->seen[0];
        EXPECT_EQ(context.source_mac, SmallOctets{0x02});
        EXPECT_FALSE(context.routed_source);
        EXPECT_EQ(context.invoke_id, 7);
        EXPECT_EQ(context.audit_log, audit_log);
        EXPECT_EQ(decisions->notifications, 1u);
    }
    EXPECT_EQ(record_count(), (Octets{0x21, 0x01}));

    // The same request again is answered as before and not stored again;
    // under a new invoke identifier it is a new report.
    EXPECT_EQ(exchange(notification_request(7)), simple_ack(7));
    EXPECT_EQ(record_count(), (Octets{0x21, 0x01}));
    EXPECT_EQ(exchange(notification_request(8)), simple_ack(8));
    EXPECT_EQ(record_count(), (Octets{0x21, 0x02}));
    EXPECT_EQ(decisions->count(), 2u);
}

TEST_F(AuditServicesTest, RequestsTooLargeOrMalformedAreRefused) {
    start(accepting());
    // 257 reports are one over the limit; the second request opens and closes tag 0 around an
    // empty list. Both are answered with OTHER.
    EXPECT_EQ(exchange(notification_request(1, 257)), other(1));
    EXPECT_EQ(exchange(confirmed(2, confirmed_audit, {0x0E, 0x0F})), other(2));
    // An octet after the notifications is an argument too many.
    EXPECT_EQ(exchange(confirmed(3, confirmed_audit, concat({notification_data(1), {0x00}}))),
              (Octets{0x60, 3, 0x07}));
    // The size and syntax checks come before the callback, so none of the three requests reached
    // it.
    EXPECT_EQ(decisions->count(), 0u);
    EXPECT_EQ(exchange(notification_request(4, 256)), simple_ack(4));
    // 256 takes two octets as an Unsigned: 0x22, then 0x01 0x00. A list at exactly the limit is
    // stored whole.
    EXPECT_EQ(record_count(), (Octets{0x22, 0x01, 0x00}));

    // Zeros are no valid notification, yet 65536 of them pass: this check is about the length, and
    // one octet more fails it.
    EXPECT_TRUE(audit_notification::validate_payload_size("ConfirmedAuditNotification", Octets(65536, 0)));
    EXPECT_TRUE(fails_with(audit_notification::validate_payload_size("ConfirmedAuditNotification", Octets(65537, 0)),
                           Error::out_of_range("ConfirmedAuditNotification payload exceeds 65536 bytes")));
    EXPECT_TRUE(fails_with(audit_notification::decode_request("UnconfirmedAuditNotification", notification_data(257)),
                           Error::out_of_range("UnconfirmedAuditNotification list exceeds 256 items")));
}

TEST_F(AuditServicesTest, LoggingDisabledRefusesNotifications) {
    start(accepting());
    // Switching Log_Enable off with 0x10, Boolean false, adds a log-status record of its own. The
    // count of 1 at the end therefore means that the denied notification added nothing.
    ByteBuffer write;
    ASSERT_TRUE(WritePropertyRequest::encode({audit_log, PropertyIdentifier::LOG_ENABLE, {}, {0x10}, {}}, write));
    EXPECT_EQ(exchange(confirmed(1, ConfirmedServiceChoice::WRITE_PROPERTY.value, std::move(write).take())),
              (Octets{0x20, 0x01, ConfirmedServiceChoice::WRITE_PROPERTY.value}));
    EXPECT_EQ(exchange(notification_request(2)), denied(2));
    EXPECT_EQ(record_count(), (Octets{0x21, 0x01}));  // the log-status record
}

TEST_F(AuditServicesTest, UnconfirmedNotificationsAreStoredWhenAccepted) {
    start(accepting());
    send_unconfirmed(notification_data(2));
    EXPECT_TRUE(record_count_becomes({0x21, 0x02}));
    EXPECT_FALSE(server->next_npdu(100ms));
    EXPECT_EQ(decisions->count(), 0u);  // the confirmed service's callback is not asked

    // Without its own callback, the unconfirmed service refuses.
    ServerConfig config = accepting();
    config.unconfirmed_audit_notification_authorization = nullptr;
    start(config);
    send_unconfirmed(notification_data(1));
    EXPECT_EQ(exchange(notification_request(3)), simple_ack(3));
    EXPECT_EQ(record_count(), (Octets{0x21, 0x01}));
}

TEST_F(AuditServicesTest, AuditLogQueryAnswersFromTheRecords) {
    start(accepting());
    ASSERT_EQ(exchange(notification_request(1, 3)), simple_ack(1));

    AuditLogQueryRequest query;
    query.audit_log = audit_log;
    AuditLogQueryBySource by_source;
    by_source.source_device_identifier = ObjectIdentifier{ObjectType::DEVICE, 1};
    query.query_parameters.choice = by_source;
    // Two of the three stored records: the answer runs from the newest, 3 then 2, and record 1
    // remains, so no_more_items is false.
    query.requested_count = 2;
    ByteBuffer data;
    ASSERT_TRUE(AuditLogQueryRequest::try_encode(query, data));
    auto reply = exchange(confirmed(2, audit_query, std::move(data).take()));
    ASSERT_TRUE(reply);
    ASSERT_GE(reply->size(), 3u);
    EXPECT_EQ((Octets{(*reply)[0], (*reply)[1], (*reply)[2]}), (Octets{0x30, 0x02, audit_query}));
    auto ack = AuditLogQueryAck::decode(std::span(*reply).subspan(3));
    ASSERT_TRUE(ack) << ack.error().message();
    EXPECT_EQ(ack->audit_log, audit_log);
    EXPECT_FALSE(ack->no_more_items);
    ASSERT_EQ(ack->records.size(), 2u);
    EXPECT_EQ(ack->records[0].sequence_number, 3u);
    EXPECT_EQ(ack->records[1].sequence_number, 2u);
    EXPECT_EQ(ack->records[0].record.datum, BACnetAuditLogRecord::Datum(source_report()));

    struct Case {
        const char* name;
        ObjectIdentifier object;
    };
    // The Device is in the database, but an object of another type is as unknown to this service
    // as one that does not exist.
    const Case unknown[] = {
        {"a Trend Log", ObjectIdentifier{ObjectType::TREND_LOG, 1}},
        {"an absent Audit Log", ObjectIdentifier{ObjectType::AUDIT_LOG, 9}},
        {"the Device", ObjectIdentifier{ObjectType::DEVICE, 77}},
    };
    std::uint8_t invoke_id = 3;
    for (const auto& c : unknown) {
        SCOPED_TRACE(c.name);
        query.audit_log = c.object;
        ByteBuffer other_data;
        ASSERT_TRUE(AuditLogQueryRequest::try_encode(query, other_data));
        EXPECT_EQ(exchange(confirmed(invoke_id, audit_query, std::move(other_data).take())),
                  error_pdu(invoke_id, audit_query, 0x01, 0x1F));  // (OBJECT, UNKNOWN_OBJECT)
        ++invoke_id;
    }
    // 0x0C announces four octets of object identifier and only one follows, so the request cannot
    // be decoded.
    EXPECT_EQ(exchange(confirmed(9, audit_query, {0x0C, 0x0F})), other(9, audit_query));
}

TEST(AuditServices, ConfiguredApduTimeout) {
    const auto device = [](std::uint32_t instance, std::uint32_t timeout) {
        DeviceConfig config;
        config.object_name = fmt::format("Device {}", instance);
        config.instance = instance;
        config.apdu_timeout_ms = timeout;
        auto made = DeviceObject::create(config);
        EXPECT_TRUE(made);
        return std::make_unique<DeviceObject>(std::move(*made));
    };
    const Error problem = Error::protocol(ErrorClass::DEVICE, ErrorCode::OPERATIONAL_PROBLEM);

    // A timeout is usable only when the database has exactly one Device and its value is not zero.
    // Two Devices fail even when they agree on 6000.
    ObjectDatabase none;
    EXPECT_TRUE(fails_with(configured_apdu_timeout(none), problem));
    ObjectDatabase one;
    ASSERT_TRUE(one.add(device(1, 6000)));
    EXPECT_EQ(configured_apdu_timeout(one), Result<std::uint32_t>(6000));
    ASSERT_TRUE(one.add(device(2, 6000)));
    EXPECT_TRUE(fails_with(configured_apdu_timeout(one), problem));
    ObjectDatabase zero;
    ASSERT_TRUE(zero.add(device(1, 0)));
    EXPECT_TRUE(fails_with(configured_apdu_timeout(zero), problem));

    // The store refuses for want of a usable timeout, after the sink check.
    ASSERT_TRUE(zero.add(std::make_unique<AuditLogObject>(
        std::move(*AuditLogObject::create(1, "Audit Log", 10, std::make_shared<MemoryPersistence>())))));
    EXPECT_TRUE(fails_with(handle_audit_notification(zero, audit_log, std::vector{source_report()}), problem));
    // With a Device as the sink the answer is the denial, though the timeout is still zero: the
    // sink is judged first.
    EXPECT_TRUE(fails_with(
        handle_audit_notification(zero, ObjectIdentifier{ObjectType::DEVICE, 1}, std::vector{source_report()}),
        Error::protocol(ErrorClass::SERVICES, ErrorCode::SERVICE_REQUEST_DENIED)));
}

// An object of the Audit Log type that offers neither audit interface.
class BareAuditLog final : public TableObject {
public:
    static constexpr PropertySpec properties[] = {
        {PropertyIdentifier::OBJECT_IDENTIFIER, PropertyValue::Kind::ObjectIdentifier},
        {PropertyIdentifier::OBJECT_NAME, PropertyValue::Kind::CharacterString},
        {PropertyIdentifier::OBJECT_TYPE, PropertyValue::Kind::Enumerated},
    };
    explicit BareAuditLog(ObjectIdentifier identifier) : TableObject(identifier, "Bare", properties) {}
};

TEST(AuditServices, AuditLogWithoutItsInterfaces) {
    const ObjectIdentifier bare{ObjectType::AUDIT_LOG, 2};
    ObjectDatabase database = device_database();
    ASSERT_TRUE(database.add(std::make_unique<BareAuditLog>(bare)));

    AuditLogQueryRequest query;
    query.audit_log = bare;
    AuditLogQueryBySource by_source;
    by_source.source_device_identifier = ObjectIdentifier{ObjectType::DEVICE, 1};
    query.query_parameters.choice = by_source;
    ByteBuffer data;
    ASSERT_TRUE(AuditLogQueryRequest::try_encode(query, data));
    ByteBuffer ack;
    // The identifier has the right type and the object exists, so the query is not answered with
    // UNKNOWN_OBJECT; what is missing is the interface, and ack must stay empty.
    EXPECT_TRUE(fails_with(handle_audit_log_query(database, data.span(), ack),
                           Error::protocol(ErrorClass::SERVICES,
                                           ErrorCode::OPTIONAL_FUNCTIONALITY_NOT_SUPPORTED)));
    EXPECT_TRUE(ack.empty());
    EXPECT_TRUE(fails_with(handle_audit_notification(database, bare, std::vector{source_report()}),
                           Error::protocol(ErrorClass::SERVICES, ErrorCode::SERVICE_REQUEST_DENIED)));
}

TEST(AuditServices, ReceiptKeysNameTheRequesterTheHeaderAndTheOctets) {
    ConfirmedRequest request;
    request.segmented_response_accepted = true;
    request.max_segments = 4;
    request.max_apdu_length = 1476;
    request.invoke_id = 0x21;
    request.service_choice = ConfirmedServiceChoice::CONFIRMED_AUDIT_NOTIFICATION;
    request.service_request = Bytes::from_vector(Octets{0xAB, 0xCD});

    // The request's fields in fixed positions, highest octet first: 1476 is 0x05 0xC4, the invoke
    // identifier 0x21, and the data follows its length, 2, in four octets.
    const Octets header_and_data{0x00, 0x00, 0x01, 0x01, 0x04, 0x05, 0xC4, 0x21, 0x00, 0x00,
                                 0x20, 0x00, 0x00, 0x00, 0x02, 0xAB, 0xCD};
    const Octets magic{'V', 'B', 'A', 'C', 'R', 0x01};
    // A direct requester is 0x00, then the MAC's length in four octets and the MAC 0x02. A routed
    // one is 0x01, network 7 in two octets, and the length and octets of the address there; the
    // MAC 0x02 it came through is left out.
    const Octets direct = concat({magic, {0x00, 0x00, 0x00, 0x00, 0x01, 0x02}, header_and_data});
    const Octets routed = concat({magic, {0x01, 0x00, 0x07, 0x00, 0x00, 0x00, 0x02, 0x0A, 0x0B}, header_and_data});

    // The time is carried beside the key and not in it: 1234 here and 1 below give the same
    // octets, so a later copy finds the earlier receipt.
    auto key = durable_receipt::completed_receipt(Octets{0x02}, std::nullopt, request, 1234);
    ASSERT_TRUE(key);
    EXPECT_EQ(key->key(), direct);
    EXPECT_EQ(key->timestamp_ms(), 1234u);
    key = durable_receipt::completed_receipt(Octets{0x02}, NpduAddress{7, {0x0A, 0x0B}}, request, 1);
    ASSERT_TRUE(key);
    EXPECT_EQ(key->key(), routed);
    // A routed source that names no single device is keyed by the MAC.
    for (const NpduAddress& unusable : {NpduAddress{0xFFFF, {0x0A}}, NpduAddress{0, {0x0A}}, NpduAddress{7, {}}}) {
        // Network 0xFFFF, network 0 and an empty address fall back to the direct form.
        key = durable_receipt::completed_receipt(Octets{0x02}, unusable, request, 1);
        ASSERT_TRUE(key);
        EXPECT_EQ(key->key(), direct);
    }
    request.invoke_id = 0x22;
    key = durable_receipt::completed_receipt(Octets{0x02}, std::nullopt, request, 1);
    ASSERT_TRUE(key);
    EXPECT_NE(key->key(), direct);
}

class AuditServicesFiles : public AuditServicesTest {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the six X's in place, so it needs a mutable string,
        // and directory is set only after the call.
        std::string pattern = (fs::temp_directory_path() / "audit-services-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        directory = pattern;
    }
    void TearDown() override {
        // The server goes first, as its Audit Log works on files in the directory about to be
        // removed.
        server.reset();
        fs::remove_all(directory);
    }
    // The Audit Log on the directory's files; a server stopped just before
    // may hold them a moment longer, until its last request task is done.
    ObjectDatabase file_database() {
        Result<ObjectDatabase> database = fail(Error::encoding("not tried"));
        for (int attempt = 0; attempt < 50; ++attempt) {
            auto store = FileAuditLogPersistence::create((directory / "audit").string());
            if (!store) break;
            database = audit_database(std::make_shared<FileAuditLogPersistence>(std::move(*store)));
            if (database) return std::move(*database);
            std::this_thread::sleep_for(20ms);
        }
        ADD_FAILURE() << database.error().message();
        return device_database();
    }

    fs::path directory;
};

TEST_F(AuditServicesFiles, RetransmissionAfterRestartIsAcknowledgedNotStoredAgain) {
    start(accepting(), file_database());
    ASSERT_EQ(exchange(notification_request(9)), simple_ack(9));
    // Needed before file_database() runs: that argument is evaluated ahead of start()'s own reset,
    // while the old server would still hold the files.
    server.reset();

    // A new server on the same files: the tracker forgot the request, the
    // Audit Log's receipts did not.
    start(accepting(), file_database());
    EXPECT_EQ(exchange(notification_request(9)), simple_ack(9));
    EXPECT_EQ(record_count(), (Octets{0x21, 0x01}));
    EXPECT_EQ(decisions->count(), 1u);  // the copy was not put to the host again
    // A new invoke identifier makes a new receipt key, so the same report is stored as a second
    // record.
    EXPECT_EQ(exchange(notification_request(10)), simple_ack(10));
    EXPECT_EQ(record_count(), (Octets{0x21, 0x02}));
}

}  // namespace
}  // namespace bacnet::audit_services_test
