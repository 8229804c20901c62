/*
 * Pins the octets of a ReinitializeDevice request in both directions. Tables pair literal octets
 * with the expected request or error, and the loops pass them through decode and encode. The state
 * travels in context tag 0 and the optional password in context tag 1, whose content starts with a
 * character-set octet.
 */
#include "bacnet/services/reinitialize_device.hpp"

#include "test_support.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace bacnet::reinitialize_device_test {
namespace {

// Expected when octets remain where only a password may follow: 0x29 is context tag 2, so it is
// not read as a password and counts as surplus.
const Error too_many_arguments = Error::reject(RejectReason::TOO_MANY_ARGUMENTS);

using test::Octets;

TEST(ReinitializeDevice, DecodesStateAndOptionalPassword) {
    struct Case {
        const char* name;
        Octets wire;
        ReinitializeDeviceRequest want;
    };
    // An empty password (0x19 0x00, the character-set octet alone) must stay distinct from an
    // absent one. State 0x40 must survive as 64 although it has no named enumerator here.
    const std::vector<Case> cases = {
        {"state alone", {0x09, 0x01}, {ReinitializedState::WARMSTART, std::nullopt}},
        {"with password", {0x09, 0x00, 0x1C, 0x00, 'a', 'b', 'c'}, {ReinitializedState::COLDSTART, "abc"}},
        {"empty password", {0x09, 0x07, 0x19, 0x00}, {ReinitializedState::ACTIVATE_CHANGES, ""}},
        {"unknown state kept", {0x09, 0x40}, {ReinitializedState{64}, std::nullopt}},
    };
    for (const Case& c : cases) {
        const auto decoded = ReinitializeDeviceRequest::decode(c.wire);
        ASSERT_TRUE(decoded.has_value()) << c.name << ": " << to_debug(decoded.error());
        EXPECT_EQ(*decoded, c.want) << c.name;
    }
}

TEST(ReinitializeDevice, RefusesMalformedFields) {
    // The length octet counts the character set too, so 22 means 21 characters here and 21 means
    // 20 below.
    Octets long_password = {0x09, 0x01, 0x1D, 22, 0x00};
    long_password.insert(long_password.end(), 21, 'p');
    Octets longest_password = {0x09, 0x01, 0x1D, 21, 0x00};
    longest_password.insert(longest_password.end(), 20, 'p');
    // Accepting exactly 20 characters shows that the refusal of 21 comes from the limit and not
    // from the extended length form.
    ASSERT_TRUE(ReinitializeDeviceRequest::decode(longest_password).has_value());

    struct Case {
        const char* name;
        Octets wire;
        Error want;
    };
    // Offsets name the tag or the content behind it. The cut-off password has its tag at 2 and
    // content from 3, so four content octets need 7 and only 4 exist.
    const std::vector<Case> cases = {
        {"password of 21 characters", long_password,
         Error::decoding(2, "ReinitializeDevice password exceeds 20 characters")},
        {"state in context tag 1", {0x19, 0x01}, Error::decoding(0, "Reinitialize expected context tag 0")},
        {"state as application tag", {0x91, 0x01}, Error::decoding(0, "Reinitialize expected context tag 0")},
        {"state cut off", {0x09}, Error::decoding(1, "Reinitialize truncated at state")},
        {"state above u32", {0x0D, 0x05, 0x01, 0x00, 0x00, 0x00, 0x00},
         Error::decoding(2, "Reinitialize state 4294967296 exceeds u32")},
        {"empty", {}, Error::decoding(0, "tag decode: offset beyond buffer length")},
        {"password cut off", {0x09, 0x01, 0x1C, 0x00}, Error::buffer_too_short(7, 4)},
        {"another tag after the state", {0x09, 0x01, 0x29, 0x00}, too_many_arguments},
        {"octets after the password", {0x09, 0x01, 0x19, 0x00, 0x00}, too_many_arguments},
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(test::fails_with(ReinitializeDeviceRequest::decode(c.wire), c.want)) << c.name;
    }
}

TEST(ReinitializeDevice, EncodesWhatDecodesBack) {
    struct Case {
        ReinitializeDeviceRequest request;
        Octets wire;
    };
    const std::vector<Case> cases = {
        {{ReinitializedState::WARMSTART, std::nullopt}, {0x09, 0x01}},
        {{ReinitializedState::START_BACKUP, "pw"}, {0x09, 0x02, 0x1B, 0x00, 'p', 'w'}},
    };
    for (const Case& c : cases) {
        ByteBuffer buffer;
        ASSERT_TRUE(ReinitializeDeviceRequest::encode(c.request, buffer).has_value());
        EXPECT_EQ(test::octets_of(buffer), c.wire);
        EXPECT_EQ(ReinitializeDeviceRequest::decode(buffer.span()), c.request);
    }
}

}  // namespace
}  // namespace bacnet::reinitialize_device_test
