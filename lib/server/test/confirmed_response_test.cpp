/*
 * Checks the decisions made around answering a confirmed request: whether the communication state
 * admits it, which PDU an error turns into, and whether a complex acknowledgement goes whole,
 * segmented or not at all. These are plain functions, tested with tables and boundary values. The
 * last test covers an object with state, where set returns a token that a timer later hands to
 * expire.
 */
#include "transactions/confirmed_response.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace bacnet::confirmed_response_test {
namespace {

TEST(ConfirmedRequestAdmission, DisableServesOnlyCommunicationControlAndReinitialize) {
    // Covers the whole octet, including choices without a named constant.
    for (int choice = 0; choice < 256; ++choice) {
        const ConfirmedServiceChoice c{static_cast<std::uint8_t>(choice)};
        EXPECT_TRUE(confirmed_request_admitted(CommunicationState::Enable, c));
        EXPECT_TRUE(confirmed_request_admitted(CommunicationState::DisableInitiation, c));
        EXPECT_EQ(confirmed_request_admitted(CommunicationState::Disable, c), choice == 17 || choice == 20) << choice;
    }
}

TEST(ErrorReply, MapsErrorKindsToReplyPdus) {
    constexpr ConfirmedServiceChoice read_property = ConfirmedServiceChoice::READ_PROPERTY;
    struct Case {
        Error error;
        Apdu reply;
    };
    // The shared fallback reply. For the oversized values, cutting to 16 bits would send 70000 as
    // 4464, a different class or code, so the whole pair is replaced.
    const ErrorPdu services_other{3, read_property, ErrorClass::SERVICES, ErrorCode::OTHER, {}};
    const Case cases[] = {
        {Error::protocol(ErrorClass::PROPERTY, ErrorCode::UNKNOWN_PROPERTY),
         ErrorPdu{3, read_property, ErrorClass::PROPERTY, ErrorCode::UNKNOWN_PROPERTY, {}}},
        // A class and code without a name go out as they are.
        {Error::protocol(ErrorClass{300}, ErrorCode{65535}),
         ErrorPdu{3, read_property, ErrorClass{300}, ErrorCode{65535}, {}}},
        // A class or code wider than the PDU's 16 bits cannot go out as it is.
        {Error::protocol(2, 70000), services_other},
        {Error::protocol(70000, 32), services_other},
        {Error::reject(RejectReason::INVALID_TAG), Reject{3, RejectReason::INVALID_TAG}},
        {Error::decoding(5, "ReadProperty truncated"), services_other},
        {Error::abort(AbortReason::SEGMENTATION_NOT_SUPPORTED), services_other},
        {Error::encoding("no room"), services_other},
        {Error::timeout(std::chrono::seconds(1)), services_other},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error.message());
        // Compares whole PDUs, so the invoke identifier 3 and the service choice must be carried
        // into the reply as well.
        EXPECT_EQ(error_reply(c.error, 3, read_property), c.reply);
    }
}

TEST(ComplexAckDelivery, ChoosesBetweenUnsegmentedSegmentedAndAbort) {
    EXPECT_EQ(response_limit(480, 1476), 480);
    EXPECT_EQ(response_limit(1476, 480), 480);
    EXPECT_EQ(response_limit(1476, 100000), 1476);
    // Both sides must agree: the device is configured to transmit segments (BOTH or TRANSMIT) and
    // the requester accepts them.
    for (auto [configured, accepted, allowed] :
         {std::tuple{Segmentation::BOTH, true, true}, std::tuple{Segmentation::TRANSMIT, true, true},
          std::tuple{Segmentation::RECEIVE, true, false}, std::tuple{Segmentation::NONE, true, false},
          std::tuple{Segmentation::BOTH, false, false}}) {
        EXPECT_EQ(segmented_reply_allowed(configured, accepted), allowed) << int(configured.value);
    }
    // The limit is inclusive: 480 octets fit in 480 and go whole even without segmentation. At 481
    // the flag decides between segments and an abort.
    EXPECT_EQ(complex_ack_delivery(480, 480, false), ComplexAckDelivery::Unsegmented);
    EXPECT_EQ(complex_ack_delivery(481, 480, false), ComplexAckDelivery::Abort);
    EXPECT_EQ(complex_ack_delivery(481, 480, true), ComplexAckDelivery::Segmented);
}

TEST(CommunicationControl, NewerChangeWinsOverAnOlderTimer) {
    CommunicationControl control;
    EXPECT_EQ(control.state(), CommunicationState::Enable);
    const auto disable_for_5 = control.set(CommunicationState::Disable);
    EXPECT_EQ(control.state(), CommunicationState::Disable);
    const auto initiation_for_1 = control.set(CommunicationState::DisableInitiation);
    // The first request's timer fires late: it must not undo the second.
    EXPECT_FALSE(control.expire(disable_for_5));
    EXPECT_EQ(control.state(), CommunicationState::DisableInitiation);
    // Expiry goes back to Enable, not to the Disable that was in force before this change.
    EXPECT_TRUE(control.expire(initiation_for_1));
    EXPECT_EQ(control.state(), CommunicationState::Enable);
    // A change without duration is not reverted by an earlier timer either.
    const auto timed = control.set(CommunicationState::Disable);
    // Sets the same state again, so comparing states could not tell the two changes apart; the
    // earlier token must be outdated by the call itself.
    control.set(CommunicationState::Disable);
    EXPECT_FALSE(control.expire(timed));
    EXPECT_EQ(control.state(), CommunicationState::Disable);
}

}  // namespace
}  // namespace bacnet::confirmed_response_test
