/*
 * Pins down the value types' behaviour at their edges: object identifiers, dates and times, and
 * property values. The decoding tests feed raw octets and check both the fields and the exact
 * error text, while the others cover limits, hashing, equality, copying and formatting. Decoding
 * and range checking are tested apart, because decode accepts octets that the ranges would refuse.
 */
#include "bacnet/types/date_time.hpp"
#include "bacnet/types/object_identifier.hpp"
#include "bacnet/types/property_value.hpp"
#include "bacnet/types/timestamp.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <unordered_set>
#include <utility>

namespace bacnet {
namespace {

using PV = PropertyValue;

TEST(ObjectIdentifier, CreateChecksTheInstance) {
    // 4194303 is 2^22 - 1, the largest number that fits the 22 instance bits of the 32-bit wire
    // form; the next one must be refused, not spill into the type bits.
    const auto ok = ObjectIdentifier::create(ObjectType::DEVICE, 4194303);
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(ok->instance, 4194303u);

    const auto bad = ObjectIdentifier::create(ObjectType::DEVICE, 4194304);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().kind(), ErrorKind::OutOfRange);
    EXPECT_EQ(bad.error().message(), "value out of range: instance number 4194304 exceeds max 4194303");
}

TEST(ObjectIdentifier, DecodeFromFourOctets) {
    // Big-endian 0x00C00001: the upper 10 bits give type 3, BINARY_INPUT, and the lower 22 bits
    // give instance 1.
    const std::array<std::uint8_t, 4> wire{0x00, 0xC0, 0x00, 0x01};
    const auto id = ObjectIdentifier::decode(wire);
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(id->object_type, ObjectType::BINARY_INPUT);
    EXPECT_EQ(id->instance, 1u);
    EXPECT_EQ(id->to_wire(), 0x00C00001u);

    // All ones split into the largest type, 1023, and the largest instance. A type number without
    // a name decodes like any other.
    const std::array<std::uint8_t, 4> max{0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(*ObjectIdentifier::decode(max), ObjectIdentifier(ObjectType{1023}, 4194303));

    const std::array<std::uint8_t, 3> short_wire{0x00, 0xC0, 0x00};
    const auto bad = ObjectIdentifier::decode(short_wire);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().message(), "decoding error at offset 0: ObjectIdentifier expects exactly 4 bytes, got 3");
}

TEST(ObjectIdentifier, TextFormsAndHashing) {
    const ObjectIdentifier ai{ObjectType::ANALOG_INPUT, 1};
    EXPECT_EQ(fmt::format("{}", ai), "ANALOG_INPUT,1");
    EXPECT_EQ(fmt::format("{:?}", ai), "ObjectIdentifier(ObjectType::ANALOG_INPUT, 1)");
    // Type 600 has no name, so both text forms fall back to the number.
    EXPECT_EQ(fmt::format("{}", ObjectIdentifier(ObjectType{600}, 7)), "600,7");
    EXPECT_EQ(fmt::format("{:?}", ObjectIdentifier(ObjectType{600}, 7)), "ObjectIdentifier(ObjectType(600), 7)");

    // ai is inserted twice and must collapse into one entry, which needs the hash and the equality
    // to agree.
    std::unordered_set<ObjectIdentifier> set{ai, ObjectIdentifier{ObjectType::ANALOG_INPUT, 2}, ai};
    EXPECT_EQ(set.size(), 2u);
}

TEST(DateTime, DecodeKeepsEveryOctet) {
    const std::array<std::uint8_t, 4> unspecified{255, 255, 255, 255};
    const auto date = Date::decode(unspecified);
    ASSERT_TRUE(date.has_value());
    // A default-constructed Date is therefore one with all four octets at 255, unspecified.
    EXPECT_EQ(*date, Date{});
    const std::array<std::uint8_t, 4> odd{124, 13, 34, 9};  // month 13, day 34 pass through
    EXPECT_EQ(*Date::decode(odd), (Date{124, 13, 34, 9}));
    EXPECT_EQ(*Time::decode(odd), (Time{124, 13, 34, 9}));

    // The length is checked for too many octets as well as too few; surplus ones are not ignored.
    const std::array<std::uint8_t, 5> five{};
    EXPECT_EQ(Date::decode(five).error().message(), "decoding error at offset 0: Date expects exactly 4 bytes, got 5");
    EXPECT_EQ(Time::decode(std::span<const std::uint8_t>{}).error().message(),
              "decoding error at offset 0: Time expects exactly 4 bytes, got 0");
    EXPECT_EQ(fmt::format("{:?}", Date{124, 5, 17, 5}), "Date { year: 124, month: 5, day: 17, day_of_week: 5 }");
    EXPECT_EQ(fmt::format("{:?}", Time{1, 2, 3, 4}), "Time { hour: 1, minute: 2, second: 3, hundredths: 4 }");
}

TEST(DateTime, YearOctetsAndFieldRanges) {
    // The year octet is the year minus 1900: 2155 lands on the unspecified
    // 255, and no year outside 1900..=2155 has an octet.
    const std::pair<long long, std::optional<std::uint8_t>> years[] = {
        {1899, std::nullopt}, {1900, 0}, {2026, 126}, {2154, 254}, {2155, Date::unspecified}, {2156, std::nullopt},
        {-1, std::nullopt},   {255, std::nullopt}};
    // 2026 gives 2026 - 1900 = 126. The input 255 is taken as the year 255, not as the unspecified
    // octet, so it has no result.
    for (const auto& [year, octet] : years) EXPECT_EQ(Date::year_octet(year), octet) << year;

    // A range holds its ends and the unspecified 255, nothing else.
    const std::pair<long long, bool> months[] = {{0, false}, {1, true}, {14, true}, {15, false}, {255, true},
                                                 {256, false}, {-1, false}};
    // holds takes the wide number as it is. If -1 were narrowed to an octet first, it would become
    // 255 and pass as unspecified.
    for (const auto& [month, held] : months) EXPECT_EQ(Date::month_range.holds(month), held) << month;
    EXPECT_TRUE(Time::hour_range.holds(0));
    EXPECT_FALSE(Time::hour_range.holds(24));
}

TEST(PropertyValue, KindsAreNumberedLikeApplicationTags) {
    EXPECT_EQ(PV(PV::Null{}).kind(), PV::Kind::Null);
    // The numbers are compared as plain integers, so reordering the kinds breaks this test even if
    // the code still compiles.
    EXPECT_EQ(static_cast<int>(PV(PV::Enumerated{1}).kind()), 9);
    EXPECT_EQ(static_cast<int>(PV(ObjectIdentifier{}).kind()), 12);
    EXPECT_EQ(static_cast<int>(PV(PV::ApplicationData{}).kind()), 14);
}

TEST(PropertyValue, Equality) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Floating-point values compare by IEEE rules, not by bit pattern: NaN differs from itself,
    // and 0.0 equals -0.0 although their sign bits differ. A value holding NaN is thus unequal
    // even to its own copy.
    EXPECT_NE(PV(PV::Real{nan}), PV(PV::Real{nan}));
    EXPECT_NE(PV(PV::Double{std::nan("")}), PV(PV::Double{std::nan("")}));
    EXPECT_EQ(PV(PV::Real{0.0f}), PV(PV::Real{-0.0f}));
    // The kind takes part in the comparison, so equal contents under different kinds are different
    // values.
    EXPECT_NE(PV(PV::Unsigned{1}), PV(PV::Enumerated{1}));
    EXPECT_NE(PV(PV::OctetString{{1, 2}}), PV(PV::ApplicationData{{1, 2}}));
    EXPECT_EQ(PV(PV::Null{}), PV(PV::Null{}));
    // The same octet 0xA0 with 3 or 4 unused bits is a bit string of 5 or 4 bits, hence not equal.
    EXPECT_NE(PV(PV::BitString{3, {0xA0}}), PV(PV::BitString{4, {0xA0}}));
    EXPECT_EQ(PV(PV::BitString{3, {0xA0}}), PV(PV::BitString{3, {0xA0}}));

    // The same two items in another order make a different list.
    const PV ab = PV::List{{PV::Unsigned{1}, PV::CharacterString{"b"}}};
    const PV ba = PV::List{{PV::CharacterString{"b"}, PV::Unsigned{1}}};
    EXPECT_NE(ab, ba);
    EXPECT_EQ(ab, (PV::List{{PV::Unsigned{1}, PV::CharacterString{"b"}}}));
    EXPECT_NE(ab, (PV::List{{PV::Unsigned{1}}}));
    // Nested lists compare deeply, NaN included.
    EXPECT_NE(PV(PV::List{{PV::List{{PV::Real{nan}}}}}), PV(PV::List{{PV::List{{PV::Real{nan}}}}}));
}

TEST(PropertyValue, CopiesAreDeep) {
    PV original = PV::List{{PV::CharacterString{"text"}, PV::List{{PV::OctetString{{1, 2, 3}}}}}};
    PV copy = original;
    // Writes into the copy's first item in place. If the two shared their items, the original
    // would read "changed" as well.
    std::get<PV::List>(copy.storage()).items[0] = PV::CharacterString{"changed"};
    EXPECT_EQ(std::get<PV::CharacterString>(original.as<PV::List>()->items[0].storage()).value, "text");
    EXPECT_NE(original, copy);
}

TEST(PropertyValue, DebugText) {
    EXPECT_EQ(fmt::format("{:?}", PV(PV::Null{})), "Null");
    EXPECT_EQ(fmt::format("{:?}", PV(PV::Unsigned{7})), "Unsigned(7)");
    // Octets print in decimal: 0xE0 appears as 224.
    EXPECT_EQ(fmt::format("{:?}", PV(PV::BitString{5, {0xE0}})), "BitString { unused_bits: 5, data: [224] }");
    EXPECT_EQ(fmt::format("{:?}", PV(PV::CharacterString{"hi"})), R"(CharacterString("hi"))");
    EXPECT_EQ(fmt::format("{:?}", PV(PV::List{{PV::Boolean{true}, PV::Signed{-2}}})),
              "List([Boolean(true), Signed(-2)])");
}

}  // namespace
}  // namespace bacnet
