// The interface every object of the hosted device implements, with the
// defaults a type keeps when it does nothing special.
//
// What only some types do is a capability, asked of an object with
// `as<C>()`: FileStorage and FileConfiguration (file.hpp), AuditLogStorage
// and AuditLogNotificationSink (audit_log.hpp), StagedWrites
// (staging_plan.hpp), LogRecords and SampledLog (log_buffer.hpp), the
// operations of a LifeSafetyObject (life_safety.hpp), EventReporter and
// IntrinsicReporter (event_reporter.hpp), EvaluatedEnrollment
// (evaluated_enrollment.hpp), Clocked and TimedOperations (clock.hpp),
// CovReporter and CovSnapshotSource (below), ReliabilityEvaluated and
// ReliabilityInput (reliability.hpp) and ApplicationInput
// (application_input.hpp).
//
// Objects are synchronous and hold no locks: every caller already holds the
// object database's reader-writer lock (shared for the const operations,
// exclusive for the rest).
#pragma once

#include "bacnet/objects/property_metadata.hpp"
#include "bacnet/types/enumerations.hpp"
#include "bacnet/types/error.hpp"
#include "bacnet/types/object_identifier.hpp"
#include "bacnet/types/property_value.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <typeinfo>
#include <vector>

namespace bacnet {

/// (PROPERTY, code) and (OBJECT, code).
inline Error property_error(ErrorCode code) { return Error::protocol(ErrorClass::PROPERTY, code); }
inline Error object_error(ErrorCode code) { return Error::protocol(ErrorClass::OBJECT, code); }
/// A write refused with (PROPERTY, code).
inline Result<void> refused(ErrorCode code) { return fail(property_error(code)); }
/// (OBJECT, OPTIONAL_FUNCTIONALITY_NOT_SUPPORTED): an optional operation the type lacks.
inline Error optional_functionality_not_supported() {
    return object_error(ErrorCode::OPTIONAL_FUNCTIONALITY_NOT_SUPPORTED);
}

/// An opaque copy of the state one write can change, handed back to the
/// object that made it to undo that write.
class WritePropertyRollback {
public:
    virtual ~WritePropertyRollback() = default;
    /// The concrete token type.
    virtual const std::type_info& token_type() const noexcept = 0;

    /// The token as the object's own token type `T`; a token of any other
    /// type is dropped and refused.
    template <class T>
    static Result<std::unique_ptr<T>> downcast(std::unique_ptr<WritePropertyRollback> token) {
        if (token == nullptr || token->token_type() != typeid(T)) {
            return fail(Error::encoding("object received an incompatible write rollback token"));
        }
        return std::unique_ptr<T>(static_cast<T*>(token.release()));
    }
};

/// The base of a concrete token type: supplies its type identity.
template <class Self>
class WritePropertyRollbackOf : public WritePropertyRollback {
public:
    const std::type_info& token_type() const noexcept final { return typeid(Self); }
};

namespace required_properties {
/// The properties every object has.
inline constexpr std::array<PropertyIdentifier, 4> UNIVERSAL = {
    PropertyIdentifier::OBJECT_IDENTIFIER, PropertyIdentifier::OBJECT_NAME, PropertyIdentifier::OBJECT_TYPE,
    PropertyIdentifier::PROPERTY_LIST};
}  // namespace required_properties

/// Whether `property` of an object of `type` is writable when the type says
/// nothing else.
bool historical_writable_default(ObjectType type, PropertyIdentifier property) noexcept;
/// Whether `property` of an object of `type` is an array.
bool is_standard_array_property(ObjectType type, PropertyIdentifier property) noexcept;
/// Whether `property` of an object of `type` may be subscribed to for
/// changes of value: any property of every type but the life-safety ones.
bool standard_supports_cov_property(ObjectType type, PropertyIdentifier property) noexcept;

class BACnetObject {
public:
    using ArrayIndex = std::optional<std::uint32_t>;
    using Priority = std::optional<std::uint8_t>;

    virtual ~BACnetObject() = default;

    virtual ObjectIdentifier object_identifier() const = 0;
    virtual std::string object_name() const = 0;
    virtual Result<PropertyValue> read_property(PropertyIdentifier property, ArrayIndex index) const = 0;
    /// The value is consumed also when the write is refused, and a refused
    /// write leaves the object unchanged.
    virtual Result<void> write_property(PropertyIdentifier property, ArrayIndex index, PropertyValue value,
                                        Priority priority) = 0;
    /// Empty for types without published metadata.
    virtual std::vector<PropertyMetadata> property_metadata() const { return {}; }
    virtual std::vector<PropertyIdentifier> property_list() const = 0;

    /// The object as the capability `C` that only some types have (a File's
    /// storage, say): null when its type lacks it.
    template <class C>
    C* as() noexcept {
        return dynamic_cast<C*>(this);
    }
    template <class C>
    const C* as() const noexcept {
        return dynamic_cast<const C*>(this);
    }

    virtual bool is_writable_property(PropertyIdentifier property) const {
        return historical_writable_default(object_identifier().object_type, property);
    }
    virtual bool is_array_property(PropertyIdentifier property) const {
        return is_standard_array_property(object_identifier().object_type, property);
    }

    // Write rollback: capture before a write, restore when a later step of
    // the same request fails. A null token means there is nothing to undo.
    virtual std::unique_ptr<WritePropertyRollback> capture_write_property_rollback(PropertyIdentifier property,
                                                                                  ArrayIndex index) const {
        (void)property;
        (void)index;
        return nullptr;
    }
    virtual Result<void> restore_write_property_rollback(std::unique_ptr<WritePropertyRollback> token) {
        token.reset();
        return fail(Error::encoding("object does not support this write rollback token"));
    }

    virtual std::vector<PropertyIdentifier> required_properties() const {
        return {required_properties::UNIVERSAL.begin(), required_properties::UNIVERSAL.end()};
    }
};

using ObjectPtr = std::unique_ptr<BACnetObject>;

/// The capability of an object that reports its changes of value, asked of
/// it with `as<CovReporter>()`: SubscribeCOV, SubscribeCOVProperty and
/// SubscribeCOVPropertyMultiple take subscriptions to it, and the server
/// notifies them of its changes. An object without it is refused with
/// (OBJECT, OPTIONAL_FUNCTIONALITY_NOT_SUPPORTED).
class CovReporter {
public:
    virtual ~CovReporter() = default;
    /// Whether a subscription may name `property`. Unless overridden: any
    /// property, as the standard has it for all but the life-safety types.
    virtual bool supports_cov_property(PropertyIdentifier property) const {
        (void)property;
        return true;
    }
    /// How far a Real Present_Value must move to be notified, for a
    /// subscription that states no increment; none unless overridden: any
    /// change is.
    virtual std::optional<float> cov_increment() const { return std::nullopt; }
};

/// The capability of an object whose state changes without a write (when a
/// timed operation completes), asked of it with `as<CovSnapshotSource>()`:
/// the change-of-value notifications are built from a copy taken under the
/// database lock.
class CovSnapshotSource {
public:
    virtual ~CovSnapshotSource() = default;
    /// An owned copy that answers `read_property` and `cov_increment` as
    /// this object did when it was taken.
    virtual ObjectPtr cov_snapshot() const = 0;
};

}  // namespace bacnet
