// Helpers shared by the object model tests.
#pragma once

#include "bacnet/objects/clock.hpp"
#include "bacnet/objects/property_table.hpp"
#include "bacnet/types/error.hpp"
#include "bacnet/types/property_value.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <type_traits>

namespace bacnet {

// gtest finds these printers through the namespace of the argument's type. They must stay in
// bacnet, because in the nested test namespace the lookup would miss them.
inline void PrintTo(const PropertyValue& value, std::ostream* os) { *os << to_debug(value); }
inline void PrintTo(const Error& error, std::ostream* os) { *os << to_debug(error); }
template <class T>
void PrintTo(const Result<T>& result, std::ostream* os) {
    if (result) {
        // A Result<void> holds no value to dereference, so this branch has to be chosen at compile
        // time. For other types the value goes back through gtest, which finds the printers above.
        if constexpr (std::is_void_v<T>) {
            *os << "ok";
        } else {
            ::testing::internal::UniversalPrint(*result, os);
        }
    } else {
        *os << to_debug(result.error());
    }
}

namespace test {

/// A clock that always reads `frame` (or nothing).
class FixedClock final : public ClockReader {
public:
    // Passing nullopt gives a clock that has no time to report.
    explicit FixedClock(std::optional<ClockFrame> frame) : frame_(frame) {}
    std::optional<ClockFrame> read_clock() const override { return frame_; }

private:
    std::optional<ClockFrame> frame_;
};

inline Error property(ErrorCode code) { return property_error(code); }

/// Holds when `result` failed with exactly `expected`.
template <class T>
::testing::AssertionResult fails_with(const Result<T>& result, const Error& expected) {
    // Success is handled first, since there is an error to compare just when the result failed.
    if (result) return ::testing::AssertionFailure() << "succeeded instead of failing";
    if (!(result.error() == expected)) {
        return ::testing::AssertionFailure() << "got " << to_debug(result.error()) << ", want " << to_debug(expected);
    }
    return ::testing::AssertionSuccess();
}

inline PropertyValue text(std::string value) { return PropertyValue::CharacterString{std::move(value)}; }
inline PropertyValue unsigned_value(std::uint64_t value) { return PropertyValue::Unsigned{value}; }
inline PropertyValue enumerated(std::uint32_t value) { return PropertyValue::Enumerated{value}; }

/// An object with only the universal properties and a name that can be
/// changed behind the database's back.
class PlainObject final : public TableObject {
public:
    // The rows have static storage and so outlive each object built on them. Property_List is
    // marked computed and needs no stored value, and the other three rows are covered by the
    // constructor's identifier and name. That is why PlainObject stores nothing itself.
    static constexpr PropertySpec properties[] = {
        {PropertyIdentifier::OBJECT_IDENTIFIER, PropertyValue::Kind::ObjectIdentifier},
        {PropertyIdentifier::OBJECT_NAME, PropertyValue::Kind::CharacterString, PropertyMetadata::writable},
        {PropertyIdentifier::OBJECT_TYPE, PropertyValue::Kind::Enumerated},
        {PropertyIdentifier::PROPERTY_LIST, PropertyValue::Kind::Enumerated, PropertyMetadata::read_only,
         PropertyShape::Array, PropertyMetadata::required, PropertyMetadata::no_group, PropertySpec::computed},
    };

    PlainObject(ObjectIdentifier identifier, std::string name) : TableObject(identifier, std::move(name), properties) {}
};

}  // namespace test
}  // namespace bacnet
