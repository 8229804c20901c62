/*
 * Checks the enumeration types, which wrap a number and may or may not have a name for it. The
 * tests cover both text forms, comparison and hashing of unnamed values, and the extent of the
 * name tables. Numbers and names are written out here, so a shifted or missing table entry shows
 * up as a failure.
 */
#include "bacnet/types/enumerations.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <unordered_map>

namespace bacnet {
namespace {

// Returns the display form first and the debug form second. The number is narrowed to the
// enumeration's own type, so a test has to pass one that fits.
template <class E>
std::pair<std::string, std::string> forms(std::uint64_t value) {
    const E e{static_cast<typename E::underlying_type>(value)};
    return {fmt::format("{}", e), fmt::format("{:?}", e)};
}

TEST(Enumerations, DisplayAndDebugForms) {
    using Forms = std::pair<std::string, std::string>;
    // The values are picked at the borders of the named ranges and in gaps between them, where a
    // lookup is most likely to be off by one. Error code 151, for example, has a name, while 152
    // next to it prints as a number.
    EXPECT_EQ(forms<EventType>(6), (Forms{"6", "EventType(6)"}));
    EXPECT_EQ(forms<EventType>(22), (Forms{"CHANGE_OF_TIMER", "EventType::CHANGE_OF_TIMER"}));
    EXPECT_EQ(forms<Reliability>(11), (Forms{"11", "Reliability(11)"}));
    EXPECT_EQ(forms<Reliability>(25), (Forms{"MULTI_STATE_OUT_OF_RANGE", "Reliability::MULTI_STATE_OUT_OF_RANGE"}));
    EXPECT_EQ(forms<ErrorCode>(33).first, "33");
    EXPECT_EQ(forms<ErrorCode>(151).first, "NODE_DUPLICATE_VMAC");
    EXPECT_EQ(forms<ErrorCode>(152).first, "152");
    EXPECT_EQ(forms<PropertyIdentifier>(85), (Forms{"PRESENT_VALUE", "PropertyIdentifier::PRESENT_VALUE"}));
    EXPECT_EQ(forms<PropertyIdentifier>(133).first, "LOG_ENABLE");
    EXPECT_EQ(forms<PropertyIdentifier>(417).first, "COMMAND_NP");
    EXPECT_EQ(forms<PropertyIdentifier>(466), (Forms{"466", "PropertyIdentifier(466)"}));
    EXPECT_EQ(forms<PropertyIdentifier>(510).first, "DEFAULT_COLOR");
    EXPECT_EQ(forms<PropertyIdentifier>(511).first, "511");
    // The largest 32-bit value must come out whole, neither cut short nor shown as negative.
    EXPECT_EQ(forms<PropertyIdentifier>(std::numeric_limits<std::uint32_t>::max()).first, "4294967295");
    // Given in hexadecimal, printed in decimal: 0x0011 appears as 17.
    EXPECT_EQ(forms<BvlcResultCode>(0x0011).second, "BvlcResultCode(17)");
    EXPECT_EQ(forms<BvlcResultCode>(0x0060).second, "BvlcResultCode::DISTRIBUTE_BROADCAST_TO_NETWORK_NAK");
    // NONE is the actual name of value 3, not a sign that a name is missing; 4 is the first value
    // without one.
    EXPECT_EQ(forms<Segmentation>(3), (Forms{"NONE", "Segmentation::NONE"}));
    EXPECT_EQ(forms<Segmentation>(4).first, "4");
    EXPECT_EQ(forms<Segmentation>(200).first, "200");
    EXPECT_EQ(forms<AbortReason>(200).second, "AbortReason(200)");
    EXPECT_EQ(forms<ObjectType>(64).first, "COLOR_TEMPERATURE");
    EXPECT_EQ(forms<ObjectType>(65).first, "65");
    EXPECT_EQ(forms<ObjectType>(128).first, "128");
    EXPECT_EQ(forms<BvlcFunction>(0x0C).first, "SECURE_BVLL");
    EXPECT_EQ(forms<EnrollmentSummaryEventStateFilter>(4).second, "EnrollmentSummaryEventStateFilter::ACTIVE");
}

TEST(Enumerations, FormatOptionsAreIgnored) {
    // A width of 20 would normally pad the name with blanks on the left.
    EXPECT_EQ(fmt::format("{:>20}", PropertyIdentifier::PRESENT_VALUE), "PRESENT_VALUE");
    // In hexadecimal 200 would read "c8".
    EXPECT_EQ(fmt::format("{:x}", ObjectType{200}), "200");
    // The question mark still selects the debug form when other options stand before it.
    EXPECT_EQ(fmt::format("{:08?}", ErrorClass{9}), "ErrorClass(9)");
}

TEST(Enumerations, UnnamedValuesAreKeptAndCompared) {
    const EventState nine{9};
    EXPECT_EQ(nine.value, 9u);
    EXPECT_EQ(nine, EventState{9});
    // An unnamed value must not be folded into a named one.
    EXPECT_NE(nine, EventState::LIFE_SAFETY_ALARM);
    EXPECT_TRUE(nine.name().empty());
    EXPECT_LT(PropertyIdentifier::OBJECT_NAME, PropertyIdentifier::PRESENT_VALUE);

    std::unordered_map<ObjectType, int> by_type{{ObjectType::DEVICE, 1}, {ObjectType{700}, 2}};
    // Looks up by number what was stored under the name DEVICE: both are the same key, with the
    // same hash.
    EXPECT_EQ(by_type.at(ObjectType{8}), 1);
    EXPECT_EQ(by_type.at(ObjectType{700}), 2);
}

TEST(Enumerations, NamedRanges) {
    int object_types = 0, properties = 0, codes = 0;
    // Counts the named values from 0 to 1023; names for larger numbers would not be noticed. Each
    // true adds one to its counter.
    for (std::uint32_t v = 0; v < 1024; ++v) {
        object_types += !ObjectType{v}.name().empty();
        properties += !PropertyIdentifier{v}.name().empty();
        codes += !ErrorCode{static_cast<std::uint16_t>(v)}.name().empty();
    }
    EXPECT_EQ(object_types, 65);
    EXPECT_EQ(properties, 476);
    // Agrees with the single checks above: 0 to 151 are 152 values, and 33 has no name.
    EXPECT_EQ(codes, 151);
    // The count alone would miss one name lost and another gained, so the property numbers that
    // must stay unnamed are listed one by one.
    for (std::uint32_t gap : {18u, 55u, 95u, 101u, 129u, 138u, 194u, 198u, 201u, 216u, 217u, 223u, 225u, 236u,
                              243u, 284u, 293u, 299u, 312u, 316u, 324u, 325u, 466u}) {
        EXPECT_TRUE(PropertyIdentifier{gap}.name().empty()) << gap;
    }
    // Fixes the numbers of single names, because neither the counts nor the gaps would notice two
    // names that were swapped.
    EXPECT_EQ(PropertyIdentifier::SEND_NOW.value, 505u);
    EXPECT_EQ(PropertyIdentifier::FLOOR_NUMBER.value, 506u);
    EXPECT_EQ(ErrorCode::NOT_A_BACNET_SC_HUB.value, 148);
    EXPECT_EQ(ServiceSupported::WHO_IS.value, 34);
    EXPECT_EQ(EscalatorFault::COMB_PLATE_FAULT.value, 8u);
}

}  // namespace
}  // namespace bacnet
