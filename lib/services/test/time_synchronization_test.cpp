/*
 * Checks that a time synchronization request survives the trip between its C++ form and its wire
 * octets, and that malformed octets are refused with an exact error. One reference encoding serves
 * both tests: the first decodes it and encodes it back, the second cuts, extends or retags it. The
 * wire form is an application Date followed by an application Time, five octets each with the tag.
 */
#include "bacnet/services/time_synchronization.hpp"

#include "test_support.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace bacnet::time_synchronization_test {
namespace {

using test::Octets;

// 0xA4 tags a Date of four octets and 0xB4 a Time of four. The year counts from 1900, so 0x7C is
// 124, or 2024; 0x0C 0x1E is 12:30.
const Octets friday_noon_thirty = {0xA4, 0x7C, 0x0C, 0x0D, 0x05, 0xB4, 0x0C, 0x1E, 0x00, 0x00};

TEST(TimeSynchronization, DecodesAndEncodesDateThenTime) {
    const TimeSynchronizationRequest want{Date{124, 12, 13, 5}, Time{12, 30, 0, 0}};
    EXPECT_EQ(TimeSynchronizationRequest::decode(friday_noon_thirty), want);

    ByteBuffer buffer;
    TimeSynchronizationRequest::encode(want, buffer);
    EXPECT_EQ(test::octets_of(buffer), friday_noon_thirty);

    // Unspecified fields travel as they are.
    const TimeSynchronizationRequest wildcard{Date{}, Time{}};
    // Start empty so the decoder sees only the wildcard request; left-over octets would count as
    // trailing data.
    buffer.clear();
    TimeSynchronizationRequest::encode(wildcard, buffer);
    EXPECT_EQ(TimeSynchronizationRequest::decode(buffer.span()), wildcard);
}

TEST(TimeSynchronization, RefusesWrongTagsTruncationAndTrailingData) {
    Octets trailing = friday_noon_thirty;
    trailing.push_back(0x00);
    struct Case {
        const char* name;
        Octets wire;
        Error want;
    };
    // The offsets follow a pattern: a wrong tag is reported where it stands (0 or 5), cut-off
    // content just after its tag (1 or 6). A missing Time fails in the tag decoder itself, at
    // offset 5 of a five-octet buffer.
    const std::vector<Case> cases = {
        {"trailing octet", trailing, Error::reject(RejectReason::TOO_MANY_ARGUMENTS)},
        {"date of length 3", {0xA3, 0x7C, 0x0C, 0x0D, 0xB4, 0x0C, 0x1E, 0x00, 0x00},
         Error::decoding(0, "TimeSync expected application Date")},
        {"time first", {0xB4, 0x0C, 0x1E, 0x00, 0x00}, Error::decoding(0, "TimeSync expected application Date")},
        {"date cut off", {0xA4, 0x7C, 0x0C}, Error::decoding(1, "TimeSync truncated at date")},
        {"time as context tag", {0xA4, 0x7C, 0x0C, 0x0D, 0x05, 0x1C, 0x0C, 0x1E, 0x00, 0x00},
         Error::decoding(5, "TimeSync expected application Time")},
        {"time cut off", {0xA4, 0x7C, 0x0C, 0x0D, 0x05, 0xB4, 0x0C, 0x1E},
         Error::decoding(6, "TimeSync truncated at time")},
        {"time missing", {0xA4, 0x7C, 0x0C, 0x0D, 0x05}, Error::decoding(5, "tag decode: offset beyond buffer length")},
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(test::fails_with(TimeSynchronizationRequest::decode(c.wire), c.want)) << c.name;
    }
}

}  // namespace
}  // namespace bacnet::time_synchronization_test
