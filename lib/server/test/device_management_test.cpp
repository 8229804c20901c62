/*
 * Sends encoded requests for the two device management services to a server fixture and compares
 * the replies octet by octet. The builders at the top wrap service data in a confirmed request and
 * spell out the expected acknowledgements and errors; the invoke id ties a reply to its request.
 * The communication state and its timer are then read from the server's state directly. Within a
 * test the exchanges share one server, so their order matters: each starts from the state the one
 * before left.
 */
#include "handlers/device_management.hpp"

#include "bacnet/services/device_communication_control.hpp"
#include "bacnet/services/reinitialize_device.hpp"
#include "server_test_support.hpp"

#include <gtest/gtest.h>

#include <string>

namespace bacnet::device_management_test {
namespace {

using namespace server_test;

constexpr std::uint8_t dcc = ConfirmedServiceChoice::DEVICE_COMMUNICATION_CONTROL.value;
constexpr std::uint8_t reinitialize = ConfirmedServiceChoice::REINITIALIZE_DEVICE.value;

// The header is four octets: PDU type and flags, the sizes the client accepts, the invoke id and
// the service choice. The service data follows at once, as the request is not segmented.
Octets confirmed(std::uint8_t invoke_id, std::uint8_t choice, const Octets& data) {
    return concat({{0x00, 0x05, invoke_id, choice}, data});
}

// The state is a plain number so that a value the service does not define, such as 3, can be sent
// too. Of those used here, 0 enables, 1 disables and 2 disables initiation.
Octets dcc_request(std::uint8_t invoke_id, std::uint32_t state, std::optional<std::string> password = std::nullopt,
                   std::optional<std::uint16_t> minutes = std::nullopt) {
    ByteBuffer data;
    EXPECT_TRUE(DeviceCommunicationControlRequest::encode({minutes, EnableDisable{state}, std::move(password)}, data));
    return confirmed(invoke_id, dcc, std::move(data).freeze().to_vector());
}

Octets reinitialize_request(std::uint8_t invoke_id, std::optional<std::string> password) {
    ByteBuffer data;
    EXPECT_TRUE(ReinitializeDeviceRequest::encode({ReinitializedState{1}, std::move(password)}, data));
    return confirmed(invoke_id, reinitialize, std::move(data).freeze().to_vector());
}

Octets simple_ack(std::uint8_t invoke_id, std::uint8_t choice) { return {0x20, invoke_id, choice}; }
// (SECURITY, PASSWORD_FAILURE)
Octets password_failure(std::uint8_t invoke_id, std::uint8_t choice) {
    return {0x50, invoke_id, choice, 0x91, 0x04, 0x91, 0x1A};
}
// ReadProperty of the Device object's Object_Name.
Octets read_name(std::uint8_t invoke_id) {
    // The object identifier is type 8 (DEVICE) shifted left by 22, 0x02000000, plus instance 77
    // (0x4D). The second 0x4D is property 77, Object_Name.
    return confirmed(invoke_id, 0x0C, {0x0C, 0x02, 0x00, 0x00, 0x4D, 0x19, 0x4D});
}

TEST(DeviceManagement, PasswordsAreComparedWhole) {
    struct Case {
        std::optional<std::string> configured;
        std::optional<std::string> given;
        bool accepted;
    };
    // Without a configured password whatever is given passes. With one, a missing, longer, shorter
    // or differently cased password fails, and an empty configured password still has to be met.
    // The last row is built with an explicit length so that its zero octet counts: a comparison
    // stopping there would wrongly accept "a".
    const Case cases[] = {
        {std::nullopt, std::nullopt, true},   {std::nullopt, "anything", true}, {"secret", "secret", true},
        {"secret", std::nullopt, false},      {"secret", "secretx", false},     {"secret", "secre", false},
        {"secret", "Secret", false},          {"secret", "", false},            {"", "", true},
        {std::string("a\0", 2), "a", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(password_accepted(c.configured, c.given), c.accepted)
            << c.configured.value_or("<none>") << " / " << c.given.value_or("<none>");
    }
}

TEST(DeviceManagement, PasswordsGuardBothServices) {
    ServerConfig config;
    config.dcc_password = "secret";
    config.reinit_password = "restart";
    ServerFixture f(config);
    struct Case {
        const char* what;
        Octets request;
        Octets reply;
    };
    // The last row has the right password, so its refusal comes from the value 3 and carries a
    // different error than a failed password does.
    const Case cases[] = {
        {"DCC without a password", dcc_request(1, 2), password_failure(1, dcc)},
        {"DCC with one character more", dcc_request(2, 2, "secretx"), password_failure(2, dcc)},
        {"Reinitialize with the DCC password", reinitialize_request(3, "secret"), password_failure(3, reinitialize)},
        {"Reinitialize with its own", reinitialize_request(4, "restart"), simple_ack(4, reinitialize)},
        {"DCC enable-disable 3: (SERVICES, OTHER)", dcc_request(5, 3, "secret"),
         {0x50, 0x05, dcc, 0x91, 0x05, 0x91, 0x00}},
    };
    for (const auto& c : cases) EXPECT_EQ(f.exchange(c.request), c.reply) << c.what;
    EXPECT_EQ(f.server->state()->communication->state(), CommunicationState::Enable) << "refusals change nothing";
    EXPECT_EQ(f.exchange(dcc_request(6, 2, "secret")), simple_ack(6, dcc));
    EXPECT_EQ(f.server->state()->communication->state(), CommunicationState::DisableInitiation);
}

TEST(DeviceManagement, DisableServesOnlyTheTwoServicesUntilEnabled) {
    ServerFixture f;
    // This fixture has no password configured, so the one sent is accepted and not treated as a
    // mismatch.
    EXPECT_EQ(f.exchange(dcc_request(1, 1, "any password will do")), simple_ack(1, dcc));
    f.send(read_name(2));
    // Silence can only be shown by waiting: the request gets no error reply either, it simply goes
    // unanswered for 300 ms.
    EXPECT_FALSE(f.next_reply(300ms)) << "ReadProperty is dropped while disabled";
    EXPECT_EQ(f.exchange(reinitialize_request(3, std::nullopt)), simple_ack(3, reinitialize));
    EXPECT_EQ(f.exchange(dcc_request(4, 0)), simple_ack(4, dcc));
    const auto reply = f.exchange(read_name(5));
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)[0], 0x30) << "answered again once enabled";
}

TEST(DeviceManagement, DurationTimersRevertAndANewerRequestWins) {
    ServerFixture f;
    auto& communication = *f.server->state()->communication;
    // A duration of 0 minutes: back to ENABLE at once.
    EXPECT_EQ(f.exchange(dcc_request(1, 1, std::nullopt, 0)), simple_ack(1, dcc));
    // The revert happens on the server's side, some time after the acknowledgement, so the state
    // is polled for up to 200 x 10 ms = 2 s.
    for (int i = 0; i < 200 && communication.state() != CommunicationState::Enable; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(communication.state(), CommunicationState::Enable);

    // A long timer replaced by a request without duration: its state stays.
    EXPECT_EQ(f.exchange(dcc_request(2, 1, std::nullopt, 60)), simple_ack(2, dcc));
    // Copied before the next request replaces the handle in the server's state; otherwise the old
    // timer could no longer be watched.
    const runtime::TaskHandle first_timer = f.server->state()->dcc_timer;
    ASSERT_TRUE(first_timer);
    EXPECT_EQ(f.exchange(dcc_request(3, 0)), simple_ack(3, dcc));
    EXPECT_EQ(f.exchange(dcc_request(4, 2)), simple_ack(4, dcc));
    for (int i = 0; i < 200 && !first_timer.finished(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(first_timer.finished()) << "the older timer is aborted";
    // The last request had no duration, so no timer may be left that could later turn its state
    // back to ENABLE.
    EXPECT_FALSE(f.server->state()->dcc_timer);
    EXPECT_EQ(communication.state(), CommunicationState::DisableInitiation);
}

}  // namespace
}  // namespace bacnet::device_management_test
