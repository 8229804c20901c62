/*
 * Checks the texts, equality and stored fields of Error, the formatting of durations, and Result
 * as the carrier of a value or an error. The display and duration tests run over tables of an
 * input and its exact expected text, so a new case is one more row. Several cases use protocol
 * numbers beyond 16 bits, where cutting off the high bits would turn an unknown code into a known
 * one.
 */
#include "bacnet/types/error.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace bacnet {
namespace {

using namespace std::chrono_literals;

TEST(Error, DisplayTexts) {
    // The rows cover the error kinds in their declared order. Most errors come from the factory
    // functions, while the two routed path errors are built as plain alternatives and converted to
    // Error.
    const struct {
        Error error;
        const char* text;
    } cases[] = {
        {Error::protocol(ErrorClass::PROPERTY, ErrorCode::UNKNOWN_PROPERTY),
         "BACnet error: property / unknown-property"},
        {Error::protocol(ErrorClass::COMMUNICATION, ErrorCode::COMMUNICATION_DISABLED),
         "BACnet error: communication / communication-disabled"},
        // Values without a name keep their number.
        {Error::protocol(ErrorClass{9}, ErrorCode::UNKNOWN_OBJECT), "BACnet error: class=9 / unknown-object"},
        {Error::protocol(ErrorClass::OBJECT, ErrorCode{33}), "BACnet error: object / code=33"},
        {Error::protocol(ErrorClass{65535}, ErrorCode{65535}), "BACnet error: class=65535 / code=65535"},
        // Class and code are 32-bit: a wider value keeps every digit, and a
        // value whose low 16 bits name something is still unnamed.
        {Error::protocol(8, 70000), "BACnet error: class=8 / code=70000"},
        {Error::protocol(2, 65536 + 32), "BACnet error: property / code=65568"},
        {Error::protocol(65536 + 2, 31), "BACnet error: class=65538 / unknown-object"},
        {Error::protocol(0xFFFFFFFF, 0xFFFFFFFF), "BACnet error: class=4294967295 / code=4294967295"},
        {Error::reject(RejectReason::UNRECOGNIZED_SERVICE), "BACnet reject: reason=9"},
        {Error::abort(AbortReason::SEGMENTATION_NOT_SUPPORTED), "BACnet abort: reason=4"},
        {Error::RoutedPathTooLong{1001}, "message is too long for routed path to DNET 1001"},
        {Error::RoutedPathCapacityExceeded{64}, "routed path state capacity of 64 entries is exhausted"},
        {Error::encoding("oops"), "encoding error: oops"},
        {Error::decoding(7, "IAm truncated at vendor-id"), "decoding error at offset 7: IAm truncated at vendor-id"},
        {Error::transport(std::make_error_code(std::errc::not_connected), "BACnet/IPv4 transport not started"),
         "transport error: BACnet/IPv4 transport not started"},
        {Error::timeout(6s), "request timed out after 6s"},
        {Error::timeout(1500ms), "request timed out after 1.5s"},
        {Error::timeout(24s, "why"), "request timed out after 24s: why"},
        {Error::segmentation("window"), "segmentation error: window"},
        {Error::buffer_too_short(10, 4), "buffer too short: need 10 bytes, have 4"},
        {Error::invalid_tag("x"), "invalid tag: x"},
        {Error::out_of_range("instance number 4194304 exceeds max 4194303"),
         "value out of range: instance number 4194304 exceeds max 4194303"},
    };
    for (const auto& c : cases) {
        // Both routes to the display form are checked, as the formatter and message() are separate
        // entry points.
        EXPECT_EQ(c.error.message(), c.text);
        EXPECT_EQ(fmt::format("{}", c.error), c.text);
    }
}

// The expected text is taken from the code itself, because the system's wording differs between
// platforms.
TEST(Error, TransportWithoutTextUsesTheSystemDescription) {
    const auto code = std::make_error_code(std::errc::connection_refused);
    EXPECT_EQ(Error::transport(code).message(), "transport error: " + code.message());
}

TEST(Error, ProtocolKeepsThirtyTwoBits) {
    const Error wide = Error::protocol(8, 70000);
    const auto* protocol = wide.as<Error::Protocol>();
    // Stops the test here if the kind is wrong, since the next lines dereference the pointer.
    ASSERT_NE(protocol, nullptr);
    EXPECT_EQ(protocol->error_code, 70000u);
    // Class 8 would fit an enumeration but 70000 does not, and one value that is too wide is
    // enough to get no pair at all.
    EXPECT_EQ(protocol->enumerations(), std::nullopt);
    // Equality and the named test compare the whole value, not its low bits.
    EXPECT_NE(Error::protocol(2, 65536 + 32), Error::protocol(ErrorClass::PROPERTY, ErrorCode::UNKNOWN_PROPERTY));
    // 65568 is 65536 + 32, so its low 16 bits equal the code of UNKNOWN_PROPERTY; a comparison
    // made after narrowing would wrongly match.
    EXPECT_FALSE(Error::protocol(2, 65536 + 32).is_protocol(ErrorClass::PROPERTY, ErrorCode::UNKNOWN_PROPERTY));
    // The counterpart: with both numbers in range, raw values 2 and 32 yield the named pair.
    EXPECT_EQ(Error::protocol(2, 32).as<Error::Protocol>()->enumerations(),
              std::pair(ErrorClass::PROPERTY, ErrorCode::UNKNOWN_PROPERTY));
    EXPECT_EQ(fmt::format("{:?}", wide), "Protocol { class: 8, code: 70000 }");
}

TEST(Error, KindsFollowTheDeclaredOrder) {
    EXPECT_EQ(Error::protocol(ErrorClass::DEVICE, ErrorCode::OTHER).kind(), ErrorKind::Protocol);
    EXPECT_EQ(Error::decoding(0, "").kind(), ErrorKind::Decoding);
    EXPECT_EQ(Error::out_of_range("").kind(), ErrorKind::OutOfRange);
    // The kinds are numbered from 0, so 12 makes OutOfRange the thirteenth. Inserting or removing
    // a kind ahead of it breaks this check.
    EXPECT_EQ(static_cast<int>(ErrorKind::OutOfRange), 12);
}

// Unlike the display form, this one shows protocol class and code as numbers even where they have
// names. Messages appear in quotes, hence the raw string literals.
TEST(Error, DebugTextsNameTheFields) {
    EXPECT_EQ(fmt::format("{:?}", Error::protocol(ErrorClass::PROPERTY, ErrorCode::UNKNOWN_PROPERTY)),
              "Protocol { class: 2, code: 32 }");
    EXPECT_EQ(fmt::format("{:?}", Error::decoding(3, "bad")), R"(Decoding { offset: 3, message: "bad" })");
    EXPECT_EQ(fmt::format("{:?}", Error::buffer_too_short(5, 2)), "BufferTooShort { need: 5, have: 2 }");
    EXPECT_EQ(fmt::format("{:?}", Error::encoding("x")), R"(Encoding("x"))");
    EXPECT_EQ(fmt::format("{:?}", Error::timeout(250ms)), "Timeout(250ms)");
    // The reason joins as a second, quoted item, and only when there is one.
    EXPECT_EQ(fmt::format("{:?}", Error::timeout(250ms, "why")), R"(Timeout(250ms, "why"))");
}

TEST(Error, CompactDuration) {
    // The rows look at unit borders and at zeros in the fraction. For 1001ms the remainder after
    // one second is 1000000 ns, padded to "001000000" and trimmed to "001", giving "1.001s". 3000s
    // stays in seconds, the largest unit there is.
    const struct {
        std::chrono::nanoseconds duration;
        const char* text;
    } cases[] = {
        {6s, "6s"},          {1500ms, "1.5s"},       {250ms, "250ms"},
        {1001ms, "1.001s"},  {1500us, "1.5ms"},      {999ns, "999ns"},
        {0ns, "0ns"},        {2us, "2\u00b5s"},      {1s + 1ns, "1.000000001s"},
        {3000s, "3000s"},
    };
    // On failure the duration is added in nanoseconds, which identifies the row.
    for (const auto& c : cases) EXPECT_EQ(compact_duration(c.duration), c.text) << c.duration.count();
}

TEST(Error, Equality) {
    EXPECT_EQ(Error::decoding(1, "a"), Error::decoding(1, "a"));
    EXPECT_NE(Error::decoding(1, "a"), Error::decoding(2, "a"));
    // Same text but different kinds, so the kind must take part in the comparison.
    EXPECT_NE(Error::encoding("a"), Error::segmentation("a"));
    // Both enumerations have a reason called BUFFER_OVERFLOW; a reject and an abort must still
    // differ.
    EXPECT_NE(Error::reject(RejectReason::BUFFER_OVERFLOW), Error::abort(AbortReason::BUFFER_OVERFLOW));
}

TEST(Error, ResultCarriesEitherSide) {
    Result<int> ok = 5;
    // fail() marks the value as the error side, which an int result accepts whatever its own value
    // type.
    Result<int> bad = fail(Error::reject(RejectReason::INVALID_PARAMETER_DATA_TYPE));
    ASSERT_TRUE(ok.has_value());
    ASSERT_FALSE(bad.has_value());
    // An assertion rather than an expectation, because the next line dereferences the same lookup.
    ASSERT_NE(bad.error().as<Error::Reject>(), nullptr);
    EXPECT_EQ(bad.error().as<Error::Reject>()->reason, RejectReason::INVALID_PARAMETER_DATA_TYPE);
    // Asking for a kind that the error does not hold gives null instead of throwing.
    EXPECT_EQ(bad.error().as<Error::Abort>(), nullptr);
}

}  // namespace
}  // namespace bacnet
