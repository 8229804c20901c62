// The service operations against a scripted peer: a plain UDP socket on
// loopback that checks the exact request each operation sends and answers
// with scripted acknowledgements.
#include "bacnet/client/services.hpp"
#include "bacnet/transport/bip_transport.hpp"

#include "bacnet/encoding/apdu.hpp"
#include "bacnet/encoding/npdu.hpp"
#include "bacnet/services/element_error.hpp"
#include "bacnet/transport/bvll.hpp"

#include "bip_test_support.hpp"
#include "test_support.hpp"
#include "transport_test_support.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace bacnet::services_test {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;
using test::Octets;
using test::run;

// On the wire an object identifier is 32 bits, the type in the upper 10 and the instance in the
// lower 22. ANALOG_VALUE is type 2, so av1 is 2 * 2^22 + 1 = 0x00800001, which shows up as 00 80
// 00 01 in the expected octets below; av2 ends in 02.
const ObjectIdentifier av1{ObjectType::ANALOG_VALUE, 1};
const ObjectIdentifier av2{ObjectType::ANALOG_VALUE, 2};
// An application-tagged REAL: 0x44 is tag 4 with a length of four, and 0x42280000 is 42.0 in IEEE
// 754 single precision.
const Octets real_42{0x44, 0x42, 0x28, 0x00, 0x00};

std::string text(const Error& error) { return fmt::format("{}", error); }
std::string hex(std::span<const std::uint8_t> octets) { return fmt::format("{:02X}", fmt::join(octets, " ")); }

// Port 0 lets the system pick a free port, so clients do not compete for a fixed one; peers learn
// the choice from local_mac(). With no retries an unanswered request is not repeated, which keeps
// a repeat from being taken for the next request. On failure the result is null and only a
// non-fatal failure is recorded, so callers must assert on the pointer before they use it.
std::shared_ptr<BACnetClient> start_client() {
    ClientBuilder builder;
    builder.config().apdu_timeout_ms = 2000;
    builder.config().apdu_retries = 0;
    builder.transport(std::make_unique<BipTransport>(boost::asio::ip::make_address_v4("127.0.0.1"), 0,
                                                boost::asio::ip::make_address_v4("127.255.255.255")));
    auto client = run(builder.build());
    EXPECT_TRUE(client) << (client ? "" : text(client.error()));
    return client ? *client : nullptr;
}

/// An operation running on the pool while the test thread plays the peer;
/// aborted and awaited when it goes out of scope.
template <class T>
class Pending {
public:
    explicit Pending(awaitable<T> op) : out_(std::make_shared<std::optional<T>>()) {
        // The lambda captures nothing and takes the operation and the result slot as parameters.
        // Parameters are moved into the coroutine frame, whereas captures would stay in the
        // closure, which is gone once this statement ends while the coroutine may still be
        // running.
        task_ = runtime::spawn(
            [](awaitable<T> inner, std::shared_ptr<std::optional<T>> out) -> awaitable<void> {
                out->emplace(co_await std::move(inner));
            }(std::move(op), out_));
    }
    // abort() only asks for cancellation; the join waits until the coroutine has really ended. The
    // operation works on the client and on locals of the test, so a Pending must be declared after
    // them: it is then destroyed first, and nothing it refers to goes away under it.
    ~Pending() {
        task_.abort();
        task_.join_blocking();
    }
    Pending(const Pending&) = delete;
    Pending& operator=(const Pending&) = delete;

    bool finished() const { return task_.finished(); }

    /// Cancels the operation; whether it ended within `limit`.
    bool cancel(std::chrono::milliseconds limit = 5s) {
        // The task is not joined here, so an operation that ignores cancellation makes this return
        // false after `limit` instead of blocking the test.
        task_.abort();
        return test::eventually([&] { return task_.finished(); }, limit);
    }

    // Waits up to `limit`, then aborts the operation so that the join can return. The value is
    // moved out of the slot, so call this once per Pending.
    T get(std::chrono::milliseconds limit = 5s) {
        if (!test::eventually([&] { return task_.finished(); }, limit)) task_.abort();
        task_.join_blocking();
        // An exception thrown inside the operation is checked first, so that it reaches the test
        // as itself and is not replaced by the general error below. An aborted operation that left
        // neither an exception nor a value ends in that general error.
        if (std::exception_ptr e = task_.exception()) std::rethrow_exception(e);
        if (!out_->has_value()) throw std::runtime_error("operation did not finish");
        return std::move(**out_);
    }

private:
    // Shared with the coroutine, which fills it on a pool thread. It is read only after
    // join_blocking(), so the two sides do not touch it at the same time.
    std::shared_ptr<std::optional<T>> out_;
    runtime::TaskHandle task_;
};

/// What the peer heard: the whole datagram and its decoded layers.
struct Heard {
    // The raw octets are kept beside the decoded layers so that a test can compare a complete
    // datagram and failure messages can print it.
    Octets frame;
    BvlcFunction function;
    Npdu npdu;
    Apdu apdu;
};

/// A peer at 127.0.0.1 on its own port, talking to one client.
class ScriptedPeer {
public:
    // The client was started on port 0, so its real port is known only once it is running. The
    // peer must therefore be built after the client.
    explicit ScriptedPeer(const BACnetClient& client) : client_port_(test::port_of(client.local_mac())) {}

    Octets mac() const { return test::bip_mac("127.0.0.1", socket_.port()); }

    // Gives nullopt when nothing arrives within `limit` and also when a datagram arrives but one
    // of its layers does not decode.
    std::optional<Heard> hear(std::chrono::milliseconds limit = 3s) const {
        return decode_frame(socket_.receive(limit));
    }

    /// The next datagram must be a confirmed request asking for a reply.
    std::optional<ConfirmedRequest> confirmed_request() const {
        // Used when only the request matters; tests that also look at the frame or the NPDU call
        // hear() themselves. A failure is recorded here without ending the test, so callers still
        // assert on the result.
        const auto heard = hear();
        if (!heard) {
            ADD_FAILURE() << "no request arrived";
            return std::nullopt;
        }
        const auto* request = std::get_if<ConfirmedRequest>(&heard->apdu);
        // The null test has to come first, since the message prints the frame for either cause:
        // another kind of APDU, or a confirmed request whose NPDU does not ask for a reply.
        if (request == nullptr || !heard->npdu.expecting_reply) {
            ADD_FAILURE() << "not a confirmed request: " << hex(heard->frame);
            return std::nullopt;
        }
        // Returns a copy, because `request` points into `heard`, which ends with this function.
        return *request;
    }

    /// An Original-Unicast-NPDU to the client, from `source` behind this
    /// peer when given.
    void answer(const Apdu& apdu, std::optional<NpduAddress> source = std::nullopt) const {
        // The frame is built from the inside out: the encoded APDU becomes the NPDU's payload, and
        // the encoded NPDU becomes the BVLL's. ASSERT_TRUE leaves only this function, so after an
        // encoding failure nothing is sent and the waiting operation runs into its time-out.
        ByteBuffer apdu_octets;
        ASSERT_TRUE(encode_apdu(apdu_octets, apdu));
        Npdu npdu;
        // With a source the client sees the answer as coming from a device on another network,
        // with this peer as the router. Without one it comes from the peer itself.
        npdu.source = std::move(source);
        npdu.payload = std::move(apdu_octets).freeze();
        ByteBuffer npdu_octets;
        ASSERT_TRUE(encode_npdu(npdu_octets, npdu));
        ByteBuffer frame;
        ASSERT_TRUE(encode_bvll(frame, BvlcFunction::ORIGINAL_UNICAST_NPDU, npdu_octets.span()));
        socket_.send_to(test::octets_of(frame), "127.0.0.1", client_port_);
    }

    // Sends octets as they are, for frames that a test writes out by hand, such as an I-Am.
    void send(const Octets& frame) const { socket_.send_to(frame, "127.0.0.1", client_port_); }

    // Each layer is decoded from the payload of the one before, and the first that fails ends the
    // attempt with nullopt.
    static std::optional<Heard> decode_frame(const std::optional<Octets>& frame) {
        if (!frame) return std::nullopt;
        auto bvll = decode_bvll(*frame);
        if (!bvll) return std::nullopt;
        auto npdu = decode_npdu(bvll->payload);
        if (!npdu) return std::nullopt;
        auto apdu = decode_apdu(npdu->payload);
        if (!apdu) return std::nullopt;
        return Heard{*frame, bvll->function, std::move(*npdu), std::move(*apdu)};
    }

private:
    test::RawPeer socket_;
    std::uint16_t client_port_;
};

// Builds an unsegmented acknowledgement. The invoke ID and service choice are copied from the
// request, since the client finds the waiting transaction by the invoke ID; an answer with another
// ID would leave the operation waiting.
Apdu complex_ack(const ConfirmedRequest& request, const Octets& data) {
    return ComplexAck{false, false, request.invoke_id, std::nullopt, std::nullopt, request.service_choice,
                      Bytes::copy_from(data)};
}

Apdu simple_ack(const ConfirmedRequest& request) { return SimpleAck{request.invoke_id, request.service_choice}; }

/// Shares a UDP port with the client to hear its broadcasts, and only them.
class BroadcastListener {
public:
    explicit BroadcastListener(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        // Address reuse must be switched on before bind, as the client already holds this port.
        const int on = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        // The port has to be in network byte order. Binding to the loopback broadcast address
        // instead of a host address is what keeps unicast datagrams for the client out of this
        // socket.
        address.sin_port = htons(port);
        ::inet_pton(AF_INET, "127.255.255.255", &address.sin_addr);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    }
    ~BroadcastListener() { ::close(fd_); }
    BroadcastListener(const BroadcastListener&) = delete;
    BroadcastListener& operator=(const BroadcastListener&) = delete;

    // poll returns 1 when a datagram is ready, 0 on a time-out and -1 on an error; the last two
    // both give nullopt. The limit is in milliseconds, the unit poll expects.
    std::optional<Octets> next(std::chrono::milliseconds limit = 3s) const {
        pollfd waiting{fd_, POLLIN, 0};
        if (::poll(&waiting, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
        // recv cuts a longer datagram to the buffer, and 2048 octets leave room for the 1476-octet
        // APDU the client accepts plus its headers. The buffer is then shrunk to the length
        // received, so comparisons see no padding.
        Octets frame(2048);
        const ssize_t n = ::recv(fd_, frame.data(), frame.size(), 0);
        if (n < 0) return std::nullopt;
        frame.resize(static_cast<std::size_t>(n));
        return frame;
    }

private:
    int fd_ = -1;
};

// ---------------------------------------------------------------------------

TEST(ClientServices, ReadPropertySendsItsRequestAndDecodesTheAck) {
    auto client = start_client();
    ASSERT_TRUE(client);
    ScriptedPeer peer(*client);
    const Octets mac = peer.mac();

    Pending read(read_property(*client, mac, av1, PropertyIdentifier::PRESENT_VALUE, 2));
    // hear() is used here and not confirmed_request(), because the test compares the complete
    // frame.
    const auto heard = peer.hear();
    ASSERT_TRUE(heard);
    const auto* request = std::get_if<ConfirmedRequest>(&heard->apdu);
    ASSERT_TRUE(request);
    // Original-Unicast; NPDU expecting a reply; Confirmed-Request accepting
    // segmented responses, up to 1476 octets; ReadProperty.
    EXPECT_EQ(heard->frame, (Octets{0x81, 0x0A, 0x00, 0x13, 0x01, 0x04, 0x02, 0x05, request->invoke_id, 0x0C,
                                    0x0C, 0x00, 0x80, 0x00, 0x01, 0x19, 0x55, 0x29, 0x02}));

    // The acknowledgement repeats object, property and index, then carries the value between the
    // opening tag 3E and the closing tag 3F. Only the five octets between them should come back as
    // the value, without the tags.
    peer.answer(complex_ack(*request, {0x0C, 0x00, 0x80, 0x00, 0x01, 0x19, 0x55, 0x29, 0x02, 0x3E, 0x44, 0x42, 0x28,
                                       0x00, 0x00, 0x3F}));
    const auto ack = read.get();
    // The streamed text is evaluated only if the assertion fails, so error() is not called on a
    // successful result. The same holds for the other assertions of this form.
    ASSERT_TRUE(ack) << text(ack.error());
    EXPECT_EQ(ack->object_id, av1);
    EXPECT_EQ(ack->property_id, PropertyIdentifier::PRESENT_VALUE);
    EXPECT_EQ(ack->array_index, 2u);
    EXPECT_EQ(ack->value, real_42);
}

// Inside the coroutines below every request is a named local: g++ 12 mishandles
// braced temporaries that live across a co_await.
using ServiceCall = std::function<awaitable<std::string>(BACnetClient&, ServiceOctets)>;

// These overloads turn results of different types into text, so that operations with unrelated
// acknowledgement types fit one table with one kind of expected value. A failure becomes its error
// text and so never equals the expected one by accident of type.
std::string outcome(const Result<void>& result) { return result ? "ok" : text(result.error()); }
std::string outcome(const Result<Bytes>& result) { return result ? hex(*result) : text(result.error()); }

// For decoded acknowledgements: `describe` picks the fields to show and is called only on success,
// so it may use the record without checking the result.
template <class T, class Describe>
std::string outcome(const Result<T>& result, Describe describe) {
    return result ? describe(*result) : text(result.error());
}

// Returned by value, so the call and the expected octets are each made from an equal but separate
// record.
AuditLogQueryRequest audit_query() {
    return {ObjectIdentifier{ObjectType{61}, 1},
            {AuditLogQueryBySource{ObjectIdentifier{ObjectType::DEVICE, 9}, std::nullopt, std::nullopt,
                                   std::nullopt, false}},
            std::nullopt,
            10};
}

// Requests shared by a confirmed and an unconfirmed, or an add and a remove row.
const ListElementRequest list_element{av1, PropertyIdentifier::PRESENT_VALUE, std::nullopt, {0x21, 0x01}};
// Context tags in order: 0C the object, 19 55 the property, then the list elements between 3E and
// 3F. The absent array index leaves no octets, so tag 2 does not appear.
const Octets list_element_octets{0x0C, 0x00, 0x80, 0x00, 0x01, 0x19, 0x55, 0x3E, 0x21, 0x01, 0x3F};
const TextMessageRequest text_message{{ObjectType::DEVICE, 7}, std::nullopt, MessagePriority::NORMAL, "hi"};
// DEVICE is type 8, so device 7 is 8 * 2^22 + 7 = 0x02000007. The absent second field leaves out
// tag 1, 29 00 is the normal priority, and 3B announces three octets: character set 0 followed by
// "hi".
const Octets text_message_octets{0x0C, 0x02, 0x00, 0x00, 0x07, 0x29, 0x00, 0x3B, 0x00, 0x68, 0x69};

// The expected octets come from the library's own encoder, so the row that uses them checks that
// the client sends what the encoder produces and does not pin the encoding itself.
Octets encoded_audit_query() {
    ByteBuffer buffer;
    EXPECT_TRUE(AuditLogQueryRequest::try_encode(audit_query(), buffer));
    return test::octets_of(buffer);
}

Octets encoded_audit_ack() {
    ByteBuffer buffer;
    // No records and a true last flag, which the table row expects to read back as "0 no more
    // true".
    EXPECT_TRUE(AuditLogQueryAck::try_encode({ObjectIdentifier{ObjectType{61}, 1}, {}, true}, buffer));
    return test::octets_of(buffer);
}

TEST(ClientServices, ConfirmedServicesSendTheirRequestAndTreatTheirReply) {
    // One row is one operation: the call, the service choice and request octets the peer must
    // hear, what it answers and the text the result must give. A new confirmed service needs a row
    // with all of these.
    struct Row {
        const char* name;
        ServiceCall call;
        std::uint8_t choice;
        Octets request;
        /// The Complex-ACK's service data; none answers with a Simple-ACK.
        std::optional<Octets> ack;
        std::string outcome;
    };
    const Row rows[] = {
        {"write_property",
         [](BACnetClient& c, ServiceOctets mac) -> awaitable<std::string> {
             // Priority 8 appears as 49 08 after the value, and the absent array index leaves no
             // octets. For write_property the Simple-ACK alone means success, hence "ok".
             co_return outcome(co_await write_property(c, mac, av1, PropertyIdentifier::PRESENT_VALUE, real_42, 8,
                                                       std::nullopt));
         },
         15,
         {0x0C, 0x00, 0x80, 0x00, 0x01, 0x19, 0x55, 0x3E, 0x44, 0x42, 0x28, 0x00, 0x00, 0x3F, 0x49, 0x08},
         std::nullopt,
         "ok"},
        {"read_property_multiple",
         [](BACnetClient& c, ServiceOctets mac) -> awaitable<std::string> {
             // The first property has no array index and gives just 09 55. The second asks for
             // index 0 and gives 09 4D 19 00, so the row covers a reference with and without an
             // index.
             std::vector<ReadAccessSpecification> specs{
                 {av1, {{PropertyIdentifier::PRESENT_VALUE, std::nullopt}, {PropertyIdentifier::OBJECT_NAME, 0}}}};
             co_return outcome(co_await read_property_multiple(c, mac, std::move(specs)),
                               [](const ReadPropertyMultipleACK& ack) {
                                   std::string out;
                                   for (const auto& element : ack.read_access_results.at(0).results) {
                                       // A result holds either a value or an error. The answer has
                                       // one of each: 42.0 between 4E and 4F, then between 5E and
                                       // 5F the enumerations 91 02 and 91 20, which are class 2
                                       // and code 0x20 = 32, shown as "error 2/32".
                                       out += element.value
                                                  ? hex(*element.value)
                                                  : fmt::format("error {}/{}", element.error->error_class.value,
                                                                element.error->error_code.value);
                                       out += ";";
                                   }
                                   return out;
                               });
         },
         14,
         {0x0C, 0x00, 0x80, 0x00, 0x01, 0x1E, 0x09, 0x55, 0x09, 0x4D, 0x19, 0x00, 0x1F},
         Octets{0x0C, 0x00, 0x80, 0x00, 0x01, 0x1E, 0x29, 0x55, 0x4E, 0x44, 0x42, 0x28, 0x00, 0x00, 0x4F, 0x29, 0x4D,
                0x39, 0x00, 0x5E, 0x91, 0x02, 0x91, 0x20, 0x5F, 0x1F},
         "44 42 28 00 00;error 2/32;"},
        {"write_property_multiple",
         [](BACnetClient& c, ServiceOctets mac) -> awaitable<std::string> {
             // Unlike the single write, the property, value and priority sit between 1E and 1F
             // under their object, and the tag numbers start again there: 09 55 the property, 2E
             // to 2F the value, 39 08 the priority.
             std::vector<WriteAccessSpecification> specs{
                 {av1, {{PropertyIdentifier::PRESENT_VALUE, std::nullopt, real_42, 8}}}};
             co_return outcome(co_await write_property_multiple(c, mac, std::move(specs)));
         },
         16,
         {0x0C, 0x00, 0x80, 0x00, 0x01, 0x1E, 0x09, 0x55, 0x2E, 0x44, 0x42, 0x28, 0x00, 0x00, 0x2F, 0x39, 0x08, 0x1F},
         std::nullopt,
         "ok"},
        {"acknowledge_alarm",
         [](BACnetClient& c, ServiceOctets mac) -> awaitable<std::string> {
             // The caller gives no time stamps, yet the service requires two. The client fills
             // both in the sequence-number form with 0, seen as 3E 19 00 3F and 5E 19 00 5F around
             // the source text "op".
             co_return outcome(co_await acknowledge_alarm(c, mac, 1, av1, EventState::OFFNORMAL, "op"));
         },
         0,
         {0x09, 0x01, 0x1C, 0x00, 0x80, 0x00, 0x01, 0x29, 0x02, 0x3E, 0x19, 0x00, 0x3F, 0x4B, 0x00, 0x6F, 0x70, 0x5E,
          0x19, 0x00, 0x5F},
         std::nullopt,
         "ok"},
        {"get_event_information",
         [](BACnetClient& c, ServiceOctets mac) -> awaitable<std::string> {
             // This operation hands back the acknowledgement's service data undecoded, so the
             // expected text is simply the octets the peer sent.
             co_return outcome(co_await get_event_information(c, mac, av1));
         },
         29,
         {0x0C, 0x00, 0x80, 0x00, 0x01},
         Octets{0x0E, 0x0F, 0x19, 0x00},
         "0E 0F 19 00"},
        {"get_alarm_summary",
         [](BACnetClient& c, ServiceOctets mac) -> awaitable<std::string> {
             // The request has no parameters, so its service data must be empty. at(0) throws if
             // the list decodes as empty, and Pending::get passes that exception on to the test.
             co_return outcome(co_await get_alarm_summary(c, mac), [](const GetAlarmSummaryAck& ack) {
                 return fmt::format("{} {}", ack.entries.at(0).object_id, ack.entries.at(0).alarm_state.value);
             });
         },
         3,
         {},
         Octets{0xC4, 0x00, 0x80, 0x00, 0x01, 0x91, 0x02, 0x82, 0x05, 0xE0},
         "ANALOG_VALUE,1 2"},
        {"get_enrollment_summary",
         [](BACnetClient& c, ServiceOctets mac) -> awaitable<std::string> {
             // A default request has only the acknowledgement filter, 09 00; unset filters leave
             // no octets. In the answer the fields follow each other with application tags:
             // object, event type 0, event state 2, priority 1.
             const GetEnrollmentSummaryRequest request;
             co_return outcome(co_await get_enrollment_summary(c, mac, request),
                               [](const GetEnrollmentSummaryAck& ack) {
                                   return fmt::format("{} priority {}", ack.entries.at(0).object_id,
                                                      ack.entries.at(0).priority);
                               });
         },
         4,
         {0x09, 0x00},
         Octets{0xC4, 0x00, 0x80, 0x00, 0x01, 0x91, 0x00, 0x91, 0x02, 0x21, 0x01},
         "ANALOG_VALUE,1 priority 1"},
        {"life_safety_operation",
         [](BACnetClient& c, ServiceOctets mac) -> awaitable<std::string> {
             const LifeSafetyOperationRequest request{1, "x", LifeSafetyOperation::SILENCE, std::nullopt};
             co_return outcome(co_await life_safety_operation(c, mac, request));
         },
         27,
         {0x09, 0x01, 0x1A, 0x00, 0x78, 0x29, 0x01},
         std::nullopt,
         "ok"},
        {"create_object",
         [](BACnetClient& c, ServiceOctets mac) -> awaitable<std::string> {
             // Created by type, so the choice tag inside 0E and 0F is 0 and 02 is ANALOG_VALUE;
             // the empty list of initial values is left out. The reply is returned as raw octets
             // and names the new object, here ANALOG_VALUE 5.
             const CreateObjectRequest request{{ObjectSpecifier::ByType{ObjectType::ANALOG_VALUE}}, {}};
             co_return outcome(co_await create_object(c, mac, request));
         },
         10,
         {0x0E, 0x09, 0x02, 0x0F},
         Octets{0xC4, 0x00, 0x80, 0x00, 0x05},
         "C4 00 80 00 05"},
        {"delete_object",
         [](BACnetClient& c, ServiceOctets mac) -> awaitable<std::string> {
             // The object identifier has an application tag here, C4, and not the context tag 0C
             // used by most rows above. It is the request's only parameter.
             co_return outcome(co_await delete_object(c, mac, av1));
         },
         11,
         {0xC4, 0x00, 0x80, 0x00, 0x01},
         std::nullopt,
         "ok"},
        {"reinitialize_device",
         [](BACnetClient& c, ServiceOctets mac) -> awaitable<std::string> {
             co_return outcome(co_await reinitialize_device(c, mac, ReinitializedState::WARMSTART, "pw"));
         },
         20,
         {0x09, 0x01, 0x1B, 0x00, 0x70, 0x77},
         std::nullopt,
         "ok"},
        {"device_communication_control",
         [](BACnetClient& c, ServiceOctets mac) -> awaitable<std::string> {
             // The duration 5 is sent as 09 05 and DISABLE as 19 01. Without a password tag 2 is
             // absent.
             co_return outcome(co_await device_communication_control(c, mac, EnableDisable::DISABLE, 5, std::nullopt));
         },
         17,
         {0x09, 0x05, 0x19, 0x01},
         std::nullopt,
         "ok"},
        {"atomic_read_file",
         [](BACnetClient& c, ServiceOctets mac) -> awaitable<std::string> {
             // FILE is type 10, so file 1 is 10 * 2^22 + 1 = 0x02800001. Stream access is the
             // choice 0E to 0F with a signed start, 31 00, and an unsigned count, 21 64 for 100.
             // In the reply 10 is the boolean false, its value held in the tag octet itself.
             const AtomicReadFileRequest request{{ObjectType::FILE, 1}, {FileReadAccessMethod::Stream{0, 100}}};
             co_return outcome(co_await atomic_read_file(c, mac, request));
         },
         6,
         {0xC4, 0x02, 0x80, 0x00, 0x01, 0x0E, 0x31, 0x00, 0x21, 0x64, 0x0F},
         Octets{0x10, 0x0E, 0x31, 0x00, 0x62, 0x41, 0x42, 0x0F},
         "10 0E 31 00 62 41 42 0F"},
        {"atomic_write_file",
         [](BACnetClient& c, ServiceOctets mac) -> awaitable<std::string> {
             // Here the stream holds data in place of a count: 62 is an octet string of two
             // octets. The reply 09 00 gives the start position and is returned undecoded.
             const AtomicWriteFileRequest request{{ObjectType::FILE, 1},
                                                  {FileWriteAccessMethod::Stream{0, {0x41, 0x42}}}};
             co_return outcome(co_await atomic_write_file(c, mac, request));
         },
         7,
         {0xC4, 0x02, 0x80, 0x00, 0x01, 0x0E, 0x31, 0x00, 0x62, 0x41, 0x42, 0x0F},
         Octets{0x09, 0x00},
         "09 00"},
        {"add_list_element",
         [](BACnetClient& c, ServiceOctets mac) -> awaitable<std::string> {
             co_return outcome(co_await add_list_element(c, mac, list_element));
         },
         8, list_element_octets, std::nullopt, "ok"},
        {"remove_list_element",
         [](BACnetClient& c, ServiceOctets mac) -> awaitable<std::string> {
             // Same record and same octets as the add row; only the service choice, 9 instead of
             // 8, tells the two apart.
             co_return outcome(co_await remove_list_element(c, mac, list_element));
         },
         9, list_element_octets, std::nullopt, "ok"},
        {"confirmed_text_message",
         [](BACnetClient& c, ServiceOctets mac) -> awaitable<std::string> {
             co_return outcome(co_await confirmed_text_message(c, mac, text_message));
         },
         19,
         text_message_octets,
         std::nullopt,
         "ok"},
        {"confirmed_private_transfer",
         [](BACnetClient& c, ServiceOctets mac) -> awaitable<std::string> {
             // The parameter block is already encoded by the caller and goes out unchanged between
             // 2E and 2F. The reply's block comes back the same way, with the tags removed: 21 07.
             const PrivateTransferRequest request{15, 1, Octets{0x21, 0x05}};
             co_return outcome(co_await confirmed_private_transfer(c, mac, request),
                 [](const PrivateTransferAck& ack) {
                     return fmt::format("{}/{} {}", ack.vendor_id, ack.service_number, hex(*ack.result_block));
                 });
         },
         18,
         {0x09, 0x0F, 0x19, 0x01, 0x2E, 0x21, 0x05, 0x2F},
         Octets{0x09, 0x0F, 0x19, 0x01, 0x2E, 0x21, 0x07, 0x2F},
         "15/1 21 07"},
        {"vt_open",
         [](BACnetClient& c, ServiceOctets mac) -> awaitable<std::string> {
             const VTOpenRequest request{0};
             co_return outcome(co_await vt_open(c, mac, request), [](const VTOpenAck& ack) {
                 return fmt::format("session {}", ack.remote_session_id);
             });
         },
         21,
         {0x91, 0x00},
         Octets{0x21, 0x05},
         "session 5"},
        {"vt_close",
         [](BACnetClient& c, ServiceOctets mac) -> awaitable<std::string> {
             // The list of sessions has no enclosing tags: it is just the application-tagged
             // numbers one after another, here 21 05.
             const VTCloseRequest request{{5}};
             co_return outcome(co_await vt_close(c, mac, request));
         },
         22,
         {0x21, 0x05},
         std::nullopt,
         "ok"},
        {"vt_data",
         [](BACnetClient& c, ServiceOctets mac) -> awaitable<std::string> {
             // In the request the final flag is application-tagged, so true is the single octet
             // 11. In the reply the flag has a context tag and takes a value octet, 09 01,
             // followed by the accepted count 19 01.
             const VTDataRequest request{5, {0x41}, true};
             co_return outcome(co_await vt_data(c, mac, request), [](const VTDataAck& ack) {
                 return fmt::format("{} {}", *ack.all_new_data_accepted, *ack.accepted_octet_count);
             });
         },
         23,
         {0x21, 0x05, 0x61, 0x41, 0x11},
         Octets{0x09, 0x01, 0x19, 0x01},
         "true 1"},
        {"subscribe_cov_property_multiple",
         [](BACnetClient& c, ServiceOctets mac) -> awaitable<std::string> {
             // The two absent optional fields leave out tags 2 and 3, so the list of
             // subscriptions, tag 4, follows directly after 19 00. The closing tags 1F and 4F end
             // the property list and the outer list in that order.
             const SubscribeCOVPropertyMultipleRequest request{
                 1, false, std::nullopt, std::nullopt,
                 {{av1, {{{PropertyIdentifier::PRESENT_VALUE, std::nullopt}, std::nullopt, false}}}}};
             co_return outcome(co_await subscribe_cov_property_multiple(c, mac, request));
         },
         30,
         {0x09, 0x01, 0x19, 0x00, 0x4E, 0x0C, 0x00, 0x80, 0x00, 0x01, 0x1E, 0x0E, 0x09, 0x55, 0x0F, 0x29, 0x00, 0x1F,
          0x4F},
         std::nullopt,
         "ok"},
        {"audit_log_query",
         [](BACnetClient& c, ServiceOctets mac) -> awaitable<std::string> {
             const AuditLogQueryRequest request = audit_query();
             co_return outcome(co_await audit_log_query(c, mac, request), [](const AuditLogQueryAck& ack) {
                 return fmt::format("{} no more {}", ack.records.size(), ack.no_more_items);
             });
         },
         33,
         encoded_audit_query(),
         encoded_audit_ack(),
         "0 no more true"},
        {"audit_log_query_raw",
         [](BACnetClient& c, ServiceOctets mac) -> awaitable<std::string> {
             // The raw form takes service data that is already encoded and returns the reply
             // undecoded. It uses service choice 33 like the row above, so both octet strings must
             // pass through unchanged.
             const Octets data{0x0C, 0x0F, 0x40, 0x00, 0x01};
             co_return outcome(co_await audit_log_query_raw(c, mac, data));
         },
         33,
         {0x0C, 0x0F, 0x40, 0x00, 0x01},
         Octets{0x01, 0x02},
         "01 02"},
    };

    auto client = start_client();
    ASSERT_TRUE(client);
    ScriptedPeer peer(*client);
    const Octets mac = peer.mac();
    // One client serves the whole table. Each row is answered and finished before the next starts,
    // so the next datagram the peer hears belongs to the current row; the trace names that row in
    // a failure.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The call has to run in the background, because it cannot finish until this thread has
        // played the peer and answered.
        Pending<std::string> call(row.call(*client, mac));
        const auto request = peer.confirmed_request();
        ASSERT_TRUE(request);
        EXPECT_EQ(request->service_choice.value, row.choice);
        // Compared as hex text so that a mismatch prints both sides in the notation of the table.
        EXPECT_EQ(hex(request->service_request), hex(row.request));
        peer.answer(row.ack ? complex_ack(*request, *row.ack) : simple_ack(*request));
        EXPECT_EQ(call.get(), row.outcome);
    }
}

TEST(ClientServices, UnconfirmedServicesGoToTheirAddressWithoutExpectingAReply) {
    struct Row {
        const char* name;
        ServiceCall call;
        std::uint8_t choice;
        Octets request;
    };
    const Row rows[] = {
        {"time_synchronization",
         [](BACnetClient& c, ServiceOctets mac) -> awaitable<std::string> {
             // The year counts from 1900, so 124 is 2024 and is sent as 7C; then come month 5, day
             // 17 and weekday 5, a Friday. The tags are A4 for the date and B4 for the time, each
             // with four octets.
             co_return outcome(co_await time_synchronization(c, mac, Date{124, 5, 17, 5}, Time{10, 30, 0, 0}));
         },
         6,
         {0xA4, 0x7C, 0x05, 0x11, 0x05, 0xB4, 0x0A, 0x1E, 0x00, 0x00}},
        {"utc_time_synchronization",
         [](BACnetClient& c, ServiceOctets mac) -> awaitable<std::string> {
             co_return outcome(co_await utc_time_synchronization(c, mac, Date{124, 5, 17, 5}, Time{10, 30, 0, 0}));
         },
         9,
         {0xA4, 0x7C, 0x05, 0x11, 0x05, 0xB4, 0x0A, 0x1E, 0x00, 0x00}},
        {"who_is_directed",
         [](BACnetClient& c, ServiceOctets mac) -> awaitable<std::string> {
             // Who-Is sent to one address. Both limits are encoded, 0 as 09 00 and 100 as 19 64.
             co_return outcome(co_await who_is_directed(c, mac, 0, 100));
         },
         8,
         {0x09, 0x00, 0x19, 0x64}},
        {"unconfirmed_text_message",
         [](BACnetClient& c, ServiceOctets mac) -> awaitable<std::string> {
             co_return outcome(co_await unconfirmed_text_message(c, mac, text_message));
         },
         5, text_message_octets},
        {"unconfirmed_private_transfer",
         [](BACnetClient& c, ServiceOctets mac) -> awaitable<std::string> {
             const PrivateTransferRequest request{15, 1, std::nullopt};
             co_return outcome(co_await unconfirmed_private_transfer(c, mac, request));
         },
         4,
         {0x09, 0x0F, 0x19, 0x01}},
        {"write_group",
         [](BACnetClient& c, ServiceOctets mac) -> awaitable<std::string> {
             // The outer 2E and 2F enclose the change list and the inner pair, with the same tag
             // number, the value of its single entry. Absent optional fields leave no octets.
             const WriteGroupRequest request{1, 8, {{std::nullopt, std::nullopt, {0x21, 0x01}}}, std::nullopt};
             co_return outcome(co_await write_group(c, mac, request));
         },
         10,
         {0x09, 0x01, 0x19, 0x08, 0x2E, 0x2E, 0x21, 0x01, 0x2F, 0x2F}},
        {"unconfirmed_audit_notification_raw",
         [](BACnetClient& c, ServiceOctets mac) -> awaitable<std::string> {
             const Octets data{0x0E, 0x0F};
             co_return outcome(co_await unconfirmed_audit_notification_raw(c, mac, data));
         },
         12,
         {0x0E, 0x0F}},
    };

    auto client = start_client();
    ASSERT_TRUE(client);
    ScriptedPeer peer(*client);
    const Octets mac = peer.mac();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // These services have no answer to wait for, so the call can run to its end first; the
        // datagram stays in the peer's socket until hear() reads it.
        EXPECT_EQ(run(row.call(*client, mac)), "ok");
        const auto heard = peer.hear();
        ASSERT_TRUE(heard);
        EXPECT_EQ(heard->function, BvlcFunction::ORIGINAL_UNICAST_NPDU);
        EXPECT_FALSE(heard->npdu.expecting_reply);
        const auto* request = std::get_if<UnconfirmedRequest>(&heard->apdu);
        ASSERT_TRUE(request) << hex(heard->frame);
        EXPECT_EQ(request->service_choice.value, row.choice);
        EXPECT_EQ(hex(request->service_request), hex(row.request));
    }
}

TEST(ClientServices, RefusedRequestsSendNothingAndPeerFailuresPassThrough) {
    auto client = start_client();
    ASSERT_TRUE(client);
    ScriptedPeer peer(*client);
    const Octets mac = peer.mac();

    // Encoders that refuse their record: nothing goes out.
    GetEnrollmentSummaryRequest inverted;
    // The lower bound 5 lies above the upper bound 1, so the encoder must refuse the filter.
    inverted.priority_filter = GetEnrollmentSummaryRequest::PriorityFilter{5, 1};
    EXPECT_EQ(run(get_enrollment_summary(*client, mac, inverted)).error().kind(), ErrorKind::Encoding);
    EXPECT_EQ(run(unconfirmed_audit_notification(*client, mac, AuditNotificationRequest{})).error().kind(),
              ErrorKind::OutOfRange);
    EXPECT_EQ(run(confirmed_audit_notification(*client, mac, AuditNotificationRequest{})).error().kind(),
              ErrorKind::OutOfRange);
    // The type field has 10 bits, so 1023 is the largest type that can be encoded and 1024 does
    // not fit.
    const ObjectIdentifier bad_type{ObjectType{1024}, 1};
    EXPECT_FALSE(run(read_property(*client, mac, bad_type, PropertyIdentifier::PRESENT_VALUE, std::nullopt)));
    // One wait covers the four refusals above: a datagram sent by any of them would already be
    // queued on the peer's socket or arrive within this time.
    EXPECT_FALSE(peer.hear(200ms)) << "a refused request must not be sent";

    // An Error PDU is the peer's error class and code.
    {
        Pending read(read_property(*client, mac, av1, PropertyIdentifier::PRESENT_VALUE, std::nullopt));
        const auto request = peer.confirmed_request();
        ASSERT_TRUE(request);
        peer.answer(ErrorPdu{request->invoke_id, request->service_choice, ErrorClass::PROPERTY,
                             ErrorCode::UNKNOWN_PROPERTY, {}});
        const auto result = read.get();
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().is_protocol(ErrorClass::PROPERTY, ErrorCode::UNKNOWN_PROPERTY))
            << text(result.error());
    }
    // CreateObject and the list services are refused in the formal form
    // ([0] class and code, [1] the failed element): its class and code.
    {
        const CreateObjectRequest create{{ObjectSpecifier::ByType{ObjectType::ANALOG_VALUE}}, {}};
        const ListElementRequest add{av1, PropertyIdentifier{2}, std::nullopt, {0x21, 0x01, 0x21, 0x02}};
        Pending created(create_object(*client, mac, create));
        auto request = peer.confirmed_request();
        ASSERT_TRUE(request);
        // The third value is the position of the failed element. It is encoded into the PDU but
        // does not appear in the client's Error, which is compared by class and code alone.
        auto formal = ElementError::to_error_pdu({ErrorClass::OBJECT, ErrorCode::UNSUPPORTED_OBJECT_TYPE, 0},
                                                 request->invoke_id, ConfirmedServiceChoice::CREATE_OBJECT);
        ASSERT_TRUE(formal);
        peer.answer(*formal);
        auto result = created.get();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), Error::protocol(ErrorClass::OBJECT, ErrorCode::UNSUPPORTED_OBJECT_TYPE))
            << text(result.error());

        Pending added(add_list_element(*client, mac, add));
        // `request` is assigned anew because the next answer must carry the invoke ID of this
        // second request.
        request = peer.confirmed_request();
        ASSERT_TRUE(request);
        // The failed element is 2 here and was 0 above, so both a zero and a nonzero position must
        // lead to a plain class and code.
        formal = ElementError::to_error_pdu({ErrorClass::PROPERTY, ErrorCode::INVALID_DATA_TYPE, 2},
                                            request->invoke_id, ConfirmedServiceChoice::ADD_LIST_ELEMENT);
        ASSERT_TRUE(formal);
        peer.answer(*formal);
        const auto add_result = added.get();
        ASSERT_FALSE(add_result);
        EXPECT_EQ(add_result.error(), Error::protocol(ErrorClass::PROPERTY, ErrorCode::INVALID_DATA_TYPE))
            << text(add_result.error());
    }
    // An acknowledgement that does not decode is the decoder's error.
    {
        Pending read(read_property(*client, mac, av1, PropertyIdentifier::PRESENT_VALUE, std::nullopt));
        const auto request = peer.confirmed_request();
        ASSERT_TRUE(request);
        // The tag 0C promises four octets of object identifier and only two follow. The PDU itself
        // is well formed and matches the transaction, so the failure comes from decoding the
        // service data.
        peer.answer(complex_ack(*request, {0x0C, 0x00, 0x80}));
        const auto result = read.get();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind(), ErrorKind::Decoding) << text(result.error());
    }
}

// Builds an acknowledgement that fits av1 and property 131; only the item count and the first
// sequence number vary. The item data is the same two octets for any nonzero count and stays empty
// for zero.
ReadRangeAck range_ack(std::uint32_t items, std::optional<std::uint32_t> first_sequence) {
    ReadRangeAck ack{av1, PropertyIdentifier{131}, std::nullopt, {}, items, {}, first_sequence};
    if (items != 0) ack.item_data = {0x21, 0x01};
    return ack;
}

TEST(ClientServices, ReadRangeAcksMustMatchTheirRequest) {
    const PropertyIdentifier log_buffer{131};
    const ReadRangeRequest whole{av1, log_buffer, std::nullopt, std::nullopt};
    const ReadRangeRequest by_position{av1, log_buffer, std::nullopt, RangeByPosition{1, 10}};
    const ReadRangeRequest by_sequence{av1, log_buffer, std::nullopt, RangeBySequenceNumber{1, 10}};
    const ReadRangeRequest by_time{av1, log_buffer, std::nullopt,
                                   RangeByTime{Date{124, 1, 1, 1}, Time{0, 0, 0, 0}, 10}};
    const char* ok = "";
    const char* invalid_first = "ReadRange ACK first sequence number is invalid for the request range";
    const char* needs_first = "nonempty ReadRange By Sequence/Time ACK requires a nonzero first sequence number";

    // The three changed records differ from a fitting acknowledgement in one identifying field
    // each, so the matching check can be tied to that field.
    ReadRangeAck other_object = range_ack(1, 1);
    other_object.object_id = av2;
    ReadRangeAck other_property = range_ack(1, 1);
    other_property.property_id = PropertyIdentifier::PRESENT_VALUE;
    // Checked against the whole-list request, this record also breaks the rule on sequence
    // numbers, because it has first sequence 1. The row expects the array index message, so the
    // index must be checked before the sequence number.
    ReadRangeAck with_index = range_ack(1, 1);
    with_index.array_index = 1;

    struct Row {
        const char* name;
        // A reference, so the requests above must outlive the table; they are locals of the same
        // test. The acknowledgement is held by value.
        const ReadRangeRequest& request;
        ReadRangeAck ack;
        const char* error;
    };
    // The rows fix this rule: a nonempty reply to a request by sequence or time needs a first
    // sequence number other than 0, an empty one must have none, and replies by position or for
    // the whole list must have none either.
    const Row rows[] = {
        {"object differs", by_sequence, other_object, "ReadRange ACK object identifier does not match the request"},
        {"property differs", by_sequence, other_property,
         "ReadRange ACK property identifier does not match the request"},
        {"index only in the ack", whole, with_index, "ReadRange ACK array index does not match the request"},
        {"by position without sequence", by_position, range_ack(2, std::nullopt), ok},
        {"by position with sequence", by_position, range_ack(2, 5), invalid_first},
        {"by sequence", by_sequence, range_ack(2, 5), ok},
        {"by sequence from zero", by_sequence, range_ack(2, 0), needs_first},
        {"by time without sequence", by_time, range_ack(2, std::nullopt), needs_first},
        {"by time, empty", by_time, range_ack(0, std::nullopt), ok},
        {"by time, empty with sequence", by_time, range_ack(0, 3), invalid_first},
        {"whole list without sequence", whole, range_ack(2, std::nullopt), ok},
        {"whole list with sequence", whole, range_ack(2, 5), invalid_first},
        {"whole list, empty", whole, range_ack(0, std::nullopt), ok},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Result<void> checked = validate_read_range_ack(row.request, row.ack);
        // Rows marked ok expect the check to pass; the others expect a decoding error with the
        // row's text.
        if (*row.error == '\0') {
            EXPECT_TRUE(checked) << text(checked.error());
        } else {
            EXPECT_TRUE(test::is_decoding_error(checked, 0, row.error));
        }
    }

    // read_range_from sends its request and applies the check to the reply.
    auto client = start_client();
    ASSERT_TRUE(client);
    ScriptedPeer peer(*client);
    const Octets mac = peer.mac();
    Pending read(read_range_from(*client, mac, by_sequence));
    const auto request = peer.confirmed_request();
    ASSERT_TRUE(request);
    EXPECT_EQ(request->service_choice, ConfirmedServiceChoice::READ_RANGE);
    // 19 83 is property 131. The range by sequence number sits between 6E and 6F: the reference 1
    // is unsigned, 21 01, and the count 10 is signed, 31 0A.
    EXPECT_EQ(hex(request->service_request), "0C 00 80 00 01 19 83 6E 21 01 31 0A 6F");
    ByteBuffer reply;
    // One item without a first sequence number encodes and decodes without trouble, so only the
    // check against the request can refuse it. That shows read_range_from really applies
    // validate_read_range_ack.
    ASSERT_TRUE(ReadRangeAck::encode(range_ack(1, std::nullopt), reply));
    peer.answer(complex_ack(*request, test::octets_of(reply)));
    EXPECT_TRUE(test::is_decoding_error(read.get(), 0, needs_first));
}

TEST(ClientServices, ChangeOfValueSubscriptionsAndCancellations) {
    auto client = start_client();
    ASSERT_TRUE(client);
    ScriptedPeer peer(*client);
    const Octets mac = peer.mac();
    struct Row {
        const char* name;
        // Takes no arguments, as the lambdas capture the client and the address by reference. They
        // are ordinary functions that return the library's awaitable, not coroutines, so no
        // coroutine frame depends on the closure.
        std::function<awaitable<Result<void>>()> call;
        Octets request;
    };
    BACnetClient& c = *client;
    // Process identifier 17 is 09 11 and a lifetime of 300 is 0x012C, sent as 3A 01 2C. Without a
    // lifetime only tag 3 is left out. The cancellation leaves out the confirmed flag as well, and
    // the absence of both is what marks it as one.
    const Row rows[] = {
        {"subscribe, confirmed, 300 s",
         [&]() { return subscribe_cov(c, mac, 17, av1, true, 300); },
         {0x09, 0x11, 0x1C, 0x00, 0x80, 0x00, 0x01, 0x29, 0x01, 0x3A, 0x01, 0x2C}},
        {"subscribe, unconfirmed, for good",
         [&]() { return subscribe_cov(c, mac, 17, av1, false, std::nullopt); },
         {0x09, 0x11, 0x1C, 0x00, 0x80, 0x00, 0x01, 0x29, 0x00}},
        {"cancel", [&]() { return unsubscribe_cov(c, mac, 17, av1); },
         {0x09, 0x11, 0x1C, 0x00, 0x80, 0x00, 0x01}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Pending call(row.call());
        const auto request = peer.confirmed_request();
        ASSERT_TRUE(request);
        EXPECT_EQ(request->service_choice, ConfirmedServiceChoice::SUBSCRIBE_COV);
        EXPECT_EQ(hex(request->service_request), hex(row.request));
        peer.answer(simple_ack(*request));
        const auto result = call.get();
        EXPECT_TRUE(result) << text(result.error());
    }
}

// I-Am of device 9, heard through the peer from network 5, MAC 07.
const Octets routed_i_am = test::bvll(0x0A, {0x01, 0x08, 0x00, 0x05, 0x01, 0x07, 0x10, 0x00, 0xC4, 0x02, 0x00, 0x00,
                                             0x09, 0x22, 0x05, 0xC4, 0x91, 0x03, 0x21, 0x0F});

TEST(ClientServices, ByInstanceOperationsFollowTheDeviceTable) {
    auto client = start_client();
    ASSERT_TRUE(client);
    ScriptedPeer peer(*client);
    const Octets mac = peer.mac();

    // Not in the table: nothing is sent.
    EXPECT_TRUE(test::is_error<Error::Encoding>(
        run(read_property_from_device(*client, 42, av1, PropertyIdentifier::PRESENT_VALUE, std::nullopt)),
        "device 42 not in device table"));
    EXPECT_EQ(text(run(resolve_device(*client, 42)).error()), "encoding error: device 42 not in device table");
    EXPECT_FALSE(peer.hear(200ms));

    // Added by hand: a local device at the peer's MAC.
    EXPECT_EQ(run(add_device(*client, 4194304, mac)).error().kind(), ErrorKind::OutOfRange);
    // Instances have 22 bits, so 4194303 is the largest and 4194304 = 2^22 is refused above.
    // Instance 8 is in range and is added.
    ASSERT_TRUE(run(add_device(*client, 8, mac)));
    // The route is empty for a device added by hand, which makes it a local one: requests go
    // straight to its MAC.
    EXPECT_EQ(run(resolve_device(*client, 8)), (ResolvedDeviceAddress{SmallOctets(mac.begin(), mac.end()), {}}));
    {
        Pending write(write_property_to_device(*client, 8, av1, PropertyIdentifier::PRESENT_VALUE, real_42, 16,
                                               std::nullopt));
        const auto heard = peer.hear();
        ASSERT_TRUE(heard);
        // A local device needs no destination in the NPDU; with one, the request would be treated
        // as a message to be routed.
        EXPECT_FALSE(heard->npdu.destination);
        const auto* request = std::get_if<ConfirmedRequest>(&heard->apdu);
        ASSERT_TRUE(request);
        EXPECT_EQ(request->service_choice, ConfirmedServiceChoice::WRITE_PROPERTY);
        peer.answer(simple_ack(*request));
        EXPECT_TRUE(write.get());
    }

    // Heard through a router: the request goes to the router, addressed to
    // the device's network and MAC, and the answer comes back from there.
    auto events = client->handles().device_event_tx.subscribe();
    // The event subscription is taken before the frame is sent, so the event cannot be missed. In
    // the frame, control octet 08 announces a source: network 00 05, then one octet of MAC, 07.
    // The object identifier 02 00 00 09 is device 9.
    peer.send(routed_i_am);
    // Waiting for the event orders the steps: the lookup that follows would otherwise race with
    // the client's handling of the I-Am.
    ASSERT_TRUE(std::holds_alternative<DeviceEvent>(run(events.receive())));
    const auto resolved = run(resolve_device(*client, 9));
    ASSERT_TRUE(resolved);
    // The MAC is that of the datagram's sender, here the peer in its part as router, while the
    // device's own address is kept apart in the route.
    EXPECT_EQ(resolved->mac, SmallOctets(mac.begin(), mac.end()));
    EXPECT_EQ(resolved->route, (RoutedSource{5, SmallOctets{0x07}}));
    const NpduAddress device_address{5, SmallOctets{0x07}};
    {
        Pending read(read_property_from_device(*client, 9, av1, PropertyIdentifier::PRESENT_VALUE, std::nullopt));
        const auto heard = peer.hear();
        ASSERT_TRUE(heard);
        EXPECT_EQ(heard->npdu.destination, device_address);
        EXPECT_TRUE(heard->npdu.expecting_reply);
        const auto* request = std::get_if<ConfirmedRequest>(&heard->apdu);
        ASSERT_TRUE(request);
        EXPECT_EQ(hex(request->service_request), "0C 00 80 00 01 19 55");
        // The answer carries the device's network and MAC as its source, so that it comes from the
        // address the request was sent to and not from the router itself.
        peer.answer(complex_ack(*request, {0x0C, 0x00, 0x80, 0x00, 0x01, 0x19, 0x55, 0x3E, 0x44, 0x42, 0x28, 0x00,
                                           0x00, 0x3F}),
                    device_address);
        const auto ack = read.get();
        ASSERT_TRUE(ack) << text(ack.error());
        EXPECT_EQ(ack->value, real_42);
    }
    // A subscription to a routed target goes the same way.
    {
        const SubscribeCOVRequest subscription{3, av1, false, 60};
        // Kept as a named local, like the subscription, so that both outlive the operation:
        // `subscribe` is declared later and is therefore destroyed first.
        const ConfirmedTarget target = resolved->target();
        Pending subscribe(send_subscribe_cov_request(*client, target, subscription));
        const auto heard = peer.hear();
        ASSERT_TRUE(heard);
        EXPECT_EQ(heard->npdu.destination, device_address);
        const auto* request = std::get_if<ConfirmedRequest>(&heard->apdu);
        ASSERT_TRUE(request);
        EXPECT_EQ(request->service_choice, ConfirmedServiceChoice::SUBSCRIBE_COV);
        peer.answer(simple_ack(*request), device_address);
        EXPECT_TRUE(subscribe.get());
    }

    // Device 8 was added by hand and device 9 was heard; the refused instances left no entry.
    EXPECT_EQ(run(discovered_devices(*client)).size(), 2u);
    EXPECT_EQ(run(get_device(*client, 9))->source_network, 5u);
    runtime::block_on(clear_devices(*client));
    EXPECT_FALSE(run(get_device(*client, 8)));
    EXPECT_TRUE(run(discovered_devices(*client)).empty());
}

TEST(ClientServices, DiscoveryBroadcastsGoOutExactlyAsEncoded) {
    auto client = start_client();
    ASSERT_TRUE(client);
    // Needs the port of the running client, and must be bound before the first broadcast, or that
    // datagram would be lost.
    BroadcastListener listener(test::port_of(client->local_mac()));
    struct Row {
        const char* name;
        std::function<awaitable<Result<void>>()> call;
        Octets frame;
    };
    BACnetClient& c = *client;
    // Who-Is is global (DNET 0xFFFF, hop count 255); Who-Has and Who-Am-I are
    // local broadcasts without a destination.
    const Octets global_who_is{0x81, 0x0B, 0x00, 0x0C, 0x01, 0x20, 0xFF, 0xFF, 0x00, 0xFF, 0x10, 0x08};
    // A range takes both limits or none, so a Who-Is with one limit goes out as the unlimited
    // request. With both, 0 and 100 add the four octets 09 00 19 64 and the BVLL length grows from
    // 0x0C to 0x10.
    const Row rows[] = {
        {"who_is", [&]() { return who_is(c, std::nullopt, std::nullopt); }, global_who_is},
        {"who_is with one limit", [&]() { return who_is(c, 5, std::nullopt); }, global_who_is},
        {"who_is with both limits",
         [&]() { return who_is(c, 0, 100); },
         {0x81, 0x0B, 0x00, 0x10, 0x01, 0x20, 0xFF, 0xFF, 0x00, 0xFF, 0x10, 0x08, 0x09, 0x00, 0x19, 0x64}},
        {"who_has by name",
         [&]() { return who_has(c, std::nullopt, std::nullopt, WhoHasObject{WhoHasObject::Name{"x"}}); },
         {0x81, 0x0B, 0x00, 0x0B, 0x01, 0x00, 0x10, 0x07, 0x3A, 0x00, 0x78}},
        {"who_has by identifier with a low limit",
         [&]() { return who_has(c, 1, std::nullopt, WhoHasObject{WhoHasObject::Identifier{av1}}); },
         {0x81, 0x0B, 0x00, 0x0F, 0x01, 0x00, 0x10, 0x07, 0x09, 0x01, 0x2C, 0x00, 0x80, 0x00, 0x01}},
        {"who_am_i", [&]() { return who_am_i(c); }, {0x81, 0x0B, 0x00, 0x08, 0x01, 0x00, 0x10, 0x0D}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto sent = run(row.call());
        ASSERT_TRUE(sent) << text(sent.error());
        const auto frame = listener.next();
        ASSERT_TRUE(frame);
        EXPECT_EQ(hex(*frame), hex(row.frame));
    }
    // Type 1024 does not fit the 10-bit type field, so encoding fails before anything is sent.
    const WhoHasObject bad_object{WhoHasObject::Identifier{{ObjectType{1024}, 0}}};
    EXPECT_FALSE(run(who_has(c, std::nullopt, std::nullopt, bad_object)));
    EXPECT_FALSE(listener.next(200ms)) << "a refused Who-Has must not be sent";
}

TEST(ClientServices, DiscoverListensThenListsTheWholeTable) {
    auto client = start_client();
    ASSERT_TRUE(client);
    ScriptedPeer peer(*client);
    const Octets mac = peer.mac();
    ASSERT_TRUE(run(add_device(*client, 8, mac)));

    // Runs in the background because the I-Am has to arrive within the 300 ms of listening. Device
    // 8 sends nothing and must still be listed, since the result is the device table and not just
    // the answers.
    Pending found(discover(*client, std::nullopt, std::nullopt, 300ms));
    // I-Am of device 1234.
    peer.send(test::bvll(0x0A, {0x01, 0x00, 0x10, 0x00, 0xC4, 0x02, 0x00, 0x04, 0xD2, 0x22, 0x05, 0xC4, 0x91, 0x03,
                                0x21, 0x0F}));
    // The instance heard is 0x04D2 = 1234, the low bits of the identifier 02 00 04 D2.
    const auto devices = found.get();
    ASSERT_TRUE(devices) << text(devices.error());
    std::vector<std::uint32_t> instances;
    for (const auto& device : *devices) instances.push_back(device.instance());
    // Sorted so that the test does not depend on the order in which the table lists its devices.
    std::ranges::sort(instances);
    EXPECT_EQ(instances, (std::vector<std::uint32_t>{8, 1234}));
}

/// The instance of each result, in result order.
template <class Record>
std::vector<std::uint32_t> instances_of(const std::vector<Record>& results) {
    std::vector<std::uint32_t> out;
    for (const Record& record : results) out.push_back(record.device_instance);
    return out;
}

// Service data of a ReadProperty acknowledgement with present value 42.0. The identifier is
// written with its highest octet first: av2 is 0x00800002 and becomes 00 80 00 02, each cast
// keeping the low eight bits of the shifted value.
const Octets present_value_ack(ObjectIdentifier object) {
    const auto wire = object.to_wire();
    return {0x0C, static_cast<std::uint8_t>(wire >> 24), static_cast<std::uint8_t>(wire >> 16),
            static_cast<std::uint8_t>(wire >> 8), static_cast<std::uint8_t>(wire), 0x19, 0x55, 0x3E, 0x44, 0x42,
            0x28, 0x00, 0x00, 0x3F};
}

/// A client with devices 1 and 2 added by hand, at peers `a` and `b`.
class ClientServicesFanOut : public ::testing::Test {
protected:
    // The peers are optional because they can be built only once the client runs and its port is
    // known. A failed assertion here makes GoogleTest skip the test body, so the tests may use the
    // three members without checking them.
    void SetUp() override {
        client = start_client();
        ASSERT_TRUE(client);
        a.emplace(*client);
        b.emplace(*client);
        ASSERT_TRUE(run(add_device(*client, 1, a->mac())));
        ASSERT_TRUE(run(add_device(*client, 2, b->mac())));
    }

    std::shared_ptr<BACnetClient> client;
    std::optional<ScriptedPeer> a;
    std::optional<ScriptedPeer> b;
};

TEST_F(ClientServicesFanOut, RunsDevicesConcurrentlyAndListsResultsAsTheyFinish) {
    const auto pv = PropertyIdentifier::PRESENT_VALUE;

    // Device 99 is not in the table, so its entry fails without any traffic. It must not stop the
    // other two, nor turn the whole call into an error.
    Pending reads(read_property_from_devices(*client, {{1, av1, pv, std::nullopt}, {99, av1, pv, std::nullopt},
                                                       {2, av2, pv, std::nullopt}}));
    // Both requests are out before either is answered; B answers first.
    const auto to_a = a->confirmed_request();
    const auto to_b = b->confirmed_request();
    ASSERT_TRUE(to_a && to_b);
    b->answer(complex_ack(*to_b, present_value_ack(av2)));
    // The two answers belong to separate transactions that may be handled on different threads.
    // The pause lets the result for device 2 be recorded before the answer for device 1 is sent.
    std::this_thread::sleep_for(50ms);
    a->answer(complex_ack(*to_a, present_value_ack(av1)));

    const auto results = reads.get();
    ASSERT_TRUE(results) << text(results.error());
    // Order of finishing, not of the list: 99 fails at once, 2 is answered first and 1 last.
    // Callers must therefore match results by device_instance and not by position.
    EXPECT_EQ(instances_of(*results), (std::vector<std::uint32_t>{99, 2, 1}));
    EXPECT_TRUE(test::is_error<Error::Encoding>(results->at(0).result, "device 99 not in device table"));
    ASSERT_TRUE(results->at(1).result);
    EXPECT_EQ(results->at(1).result->object_id, av2);
    ASSERT_TRUE(results->at(2).result);
    EXPECT_EQ(results->at(2).result->object_id, av1);
}

TEST_F(ClientServicesFanOut, WithLimitOneRunsInListOrder) {
    // The last argument is the limit of requests under way at once. The list names device 2 first,
    // so peer b must be asked first, and the order cannot be confused with that of the instance
    // numbers.
    Pending writes(write_property_to_devices(*client,
                                             {{2, av1, PropertyIdentifier::PRESENT_VALUE, real_42, 8, std::nullopt},
                                              {1, av1, PropertyIdentifier::PRESENT_VALUE, real_42, 8, std::nullopt}},
                                             1));
    const auto first = b->confirmed_request();
    ASSERT_TRUE(first);
    // Checked before the first request is answered, as the answer is what lets the second one
    // start.
    EXPECT_FALSE(a->hear(200ms)) << "the second device must wait for the first";
    b->answer(simple_ack(*first));
    const auto second = a->confirmed_request();
    ASSERT_TRUE(second);
    a->answer(simple_ack(*second));
    const auto results = writes.get();
    ASSERT_TRUE(results) << text(results.error());
    EXPECT_EQ(instances_of(*results), (std::vector<std::uint32_t>{2, 1}));
    EXPECT_TRUE(results->at(0).result && results->at(1).result);
}

TEST_F(ClientServicesFanOut, CancellingItEndsEveryRequestInIt) {
    const auto pv = PropertyIdentifier::PRESENT_VALUE;

    // Neither request is answered, so the fan-out can end only through the cancellation or a
    // time-out. Hearing both requests first makes sure that two transactions are open.
    Pending reads(read_property_from_devices(*client, {{1, av1, pv, std::nullopt}, {2, av1, pv, std::nullopt}}));
    ASSERT_TRUE(a->confirmed_request());
    ASSERT_TRUE(b->confirmed_request());
    ASSERT_TRUE(reads.cancel()) << "the fan-out must end with its caller";
    // Both transactions are cancelled, well before their time-out.
    const auto pending = [&] {
        std::size_t count = 0;
        // Reads the count through visit_core, which gives access to the client's inner state. The
        // captures by reference hold because run() blocks until the coroutine is done, and both
        // `count` and the closure live that long.
        run([&]() -> boost::asio::awaitable<bool> {
            co_await client->visit_core([&](ClientCoreView& core) { count = core.pending_transactions; });
            co_return true;
        }());
        return count;
    };
    // Polled, because the transactions may be removed a little after the caller has ended. The
    // limit of 1 s is shorter than the client's APDU time-out of 2000 ms.
    EXPECT_TRUE(test::eventually([&] { return pending() == 0; }, 1s));
}

TEST(ClientServices, FanOutLimitsAndEmptyLists) {
    auto client = start_client();
    ASSERT_TRUE(client);
    EXPECT_TRUE(test::is_error<Error::Encoding>(
        run(read_property_from_devices(*client, {{1, av1, PropertyIdentifier::PRESENT_VALUE, std::nullopt}}, 0)),
        "max_concurrent must be at least 1"));
    // The limit is checked even when there is nothing to send, so an empty list does not hide a
    // limit of 0.
    EXPECT_TRUE(test::is_error<Error::Encoding>(run(write_property_to_devices(*client, {}, 0)),
                                                "max_concurrent must be at least 1"));
    // With a valid limit an empty list is a success with no results.
    const auto empty = run(read_property_multiple_from_devices(*client, {}));
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());

    // An unknown device is reported in its own record while the call as a whole succeeds, so
    // callers have to look at both levels of result.
    const auto unknown = run(read_property_multiple_from_devices(
        *client, {{98, {{av1, {{PropertyIdentifier::PRESENT_VALUE, std::nullopt}}}}}}));
    ASSERT_TRUE(unknown);
    ASSERT_EQ(unknown->size(), 1u);
    EXPECT_TRUE(test::is_error<Error::Encoding>(unknown->at(0).result, "device 98 not in device table"));
}

}  // namespace
}  // namespace bacnet::services_test
