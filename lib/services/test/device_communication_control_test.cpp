/*
 * Checks the device-communication-control codec: an optional duration in tag 0, a required state
 * in tag 1 and an optional password in tag 2, in that order. Literal octets cover accepted and
 * refused forms, and encoded requests are decoded again. The password gets a test of its own
 * because its limit counts characters, not octets.
 */
#include "bacnet/services/device_communication_control.hpp"

#include "test_support.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace bacnet::device_communication_control_test {
namespace {

const Error too_many_arguments = Error::reject(RejectReason::TOO_MANY_ARGUMENTS);

using test::Octets;

// Context tag 2 holding a UTF-8 CharacterString of `text`.
Octets with_password(Octets prefix, const std::string& text) {
    // 2D is context tag 2 with the length in the next octet. That length includes the charset
    // octet, hence the + 1: 20 letters give 21. A single length octet is enough for the short
    // texts used here.
    prefix.push_back(0x2D);
    prefix.push_back(static_cast<std::uint8_t>(text.size() + 1));
    prefix.push_back(0x00);
    prefix.insert(prefix.end(), text.begin(), text.end());
    return prefix;
}

TEST(DeviceCommunicationControl, DecodesOptionalFields) {
    struct Case {
        const char* name;
        Octets wire;
        DeviceCommunicationControlRequest want;
    };
    // Leaving out the duration or the password gives nullopt, but a password made of just the
    // charset octet (29 00) gives an empty string. State 7 has no name here and still decodes,
    // keeping its number.
    const std::vector<Case> cases = {
        {"duration and state", {0x09, 0x05, 0x19, 0x01}, {5, EnableDisable::DISABLE, std::nullopt}},
        {"state alone", {0x19, 0x01}, {std::nullopt, EnableDisable::DISABLE, std::nullopt}},
        {"with password", {0x09, 0x05, 0x19, 0x01, 0x2C, 0x00, 'a', 'b', 'c'}, {5, EnableDisable::DISABLE, "abc"}},
        {"empty password", {0x19, 0x00, 0x29, 0x00}, {std::nullopt, EnableDisable::ENABLE, ""}},
        {"largest duration", {0x0A, 0xFF, 0xFF, 0x19, 0x02}, {65535, EnableDisable::DISABLE_INITIATION, std::nullopt}},
        {"unknown state kept", {0x19, 0x07}, {std::nullopt, EnableDisable{7}, std::nullopt}},
    };
    for (const Case& c : cases) {
        const auto decoded = DeviceCommunicationControlRequest::decode(c.wire);
        ASSERT_TRUE(decoded.has_value()) << c.name << ": " << to_debug(decoded.error());
        EXPECT_EQ(*decoded, c.want) << c.name;
    }
}

TEST(DeviceCommunicationControl, RefusesMalformedFields) {
    struct Case {
        const char* name;
        Octets wire;
        Error want;
    };
    // 01 11 70 is 70000, just past the u16 range. With the password first, the absent duration is
    // skipped and the missing state is what gets reported. The cut-off password starts its
    // contents at 3 and needs four octets, so it asks for 7 where there are 5. After the state, a
    // tag other than 2 counts as an argument too many, as do octets after the password.
    const std::vector<Case> cases = {
        {"duration above u16", {0x0B, 0x01, 0x11, 0x70, 0x19, 0x00},
         Error::decoding(0, "DCC time-duration 70000 exceeds u16")},
        {"password first", {0x29, 0x00}, Error::decoding(0, "DCC expected context tag 1")},
        {"state as application tag", {0x09, 0x05, 0x91, 0x01}, Error::decoding(2, "DCC expected context tag 1")},
        {"state cut off", {0x09, 0x05, 0x1A, 0x01}, Error::decoding(3, "DCC truncated at enable-disable")},
        {"state above u32", {0x1D, 0x05, 0x01, 0x00, 0x00, 0x00, 0x00},
         Error::decoding(2, "DCC enable-disable 4294967296 exceeds u32")},
        {"duration without state", {0x09, 0x05}, Error::decoding(2, "tag decode: offset beyond buffer length")},
        {"password cut off", {0x19, 0x01, 0x2C, 0x00, 'a'}, Error::buffer_too_short(7, 5)},
        {"password in unknown charset", {0x19, 0x01, 0x2A, 0x06, 'a'}, Error::decoding(0, "unknown charset: 6")},
        {"other tag after state", {0x19, 0x01, 0x39, 0x05}, too_many_arguments},
        {"octets after password", {0x19, 0x01, 0x2A, 0x00, 'x', 0xFF}, too_many_arguments},
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(test::fails_with(DeviceCommunicationControlRequest::decode(c.wire), c.want)) << c.name;
    }
}

TEST(DeviceCommunicationControl, PasswordLimitCountsCharactersAndIsAnEncodingError) {
    const Octets state = {0x19, 0x01};
    EXPECT_TRUE(DeviceCommunicationControlRequest::decode(with_password(state, std::string(20, 'p'))).has_value());
    // Twenty two-octet characters: forty octets, still within the limit.
    std::string accented;
    // One accented letter, two octets in UTF-8.
    for (int i = 0; i < 20; ++i) accented += "\xC3\xA9";
    const auto wide = DeviceCommunicationControlRequest::decode(with_password(state, accented));
    ASSERT_TRUE(wide.has_value()) << to_debug(wide.error());
    // The text comes back with its 40 octets unaltered.
    EXPECT_EQ(wide->password, accented);

    // One character over the limit. The error is of the Encoding kind even though it comes out of
    // decode, so callers cannot rely on a Decoding error for every refused request.
    EXPECT_TRUE(test::is_error<Error::Encoding>(
        DeviceCommunicationControlRequest::decode(with_password(state, std::string(21, 'p'))),
        "DCC password exceeds 20 characters"));
}

TEST(DeviceCommunicationControl, EncodesWhatDecodesBack) {
    struct Case {
        DeviceCommunicationControlRequest request;
        Octets wire;
    };
    // Absent fields write nothing. 300 needs two octets (0A 01 2C), and the password with its
    // charset octet is four long, which still fits in the tag itself (2C). The helper above uses
    // the longer header, so the decoder is tested with both.
    const std::vector<Case> cases = {
        {{std::nullopt, EnableDisable::ENABLE, std::nullopt}, {0x19, 0x00}},
        {{300, EnableDisable::DISABLE, "abc"}, {0x0A, 0x01, 0x2C, 0x19, 0x01, 0x2C, 0x00, 'a', 'b', 'c'}},
    };
    for (const Case& c : cases) {
        ByteBuffer buffer;
        ASSERT_TRUE(DeviceCommunicationControlRequest::encode(c.request, buffer).has_value());
        EXPECT_EQ(test::octets_of(buffer), c.wire);
        // Passes only if decoding succeeds and gives an equal request.
        EXPECT_EQ(DeviceCommunicationControlRequest::decode(buffer.span()), c.request);
    }
}

}  // namespace
}  // namespace bacnet::device_communication_control_test
