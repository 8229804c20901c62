// The hosted device's objects, indexed by identifier, by unique Object_Name
// and by type, with the clocks the objects may read.
//
// A plain synchronous structure: the server keeps it behind one
// reader-writer lock.
#pragma once

#include "bacnet/objects/clock.hpp"
#include "bacnet/objects/evaluated_enrollment.hpp"
#include "bacnet/objects/object.hpp"

#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bacnet {

class ObjectDatabase {
public:
    ObjectDatabase() = default;
    ObjectDatabase(const ObjectDatabase&) = delete;
    ObjectDatabase& operator=(const ObjectDatabase&) = delete;
    ObjectDatabase(ObjectDatabase&&) noexcept = default;
    ObjectDatabase& operator=(ObjectDatabase&&) noexcept = default;

    /// Takes the object over and indexes it, handing it the clocks. Refused,
    /// with the database unchanged and the object dropped, when another
    /// object holds its name (OBJECT, DUPLICATE_NAME) or its identifier is
    /// already present (OBJECT, OBJECT_IDENTIFIER_ALREADY_EXISTS).
    Result<void> add(ObjectPtr object);
    /// Takes the object out; null when absent. Enrollments that monitored it
    /// are marked invalidated.
    ObjectPtr remove(ObjectIdentifier identifier);

    const BACnetObject* get(ObjectIdentifier identifier) const;
    BACnetObject* get_mut(ObjectIdentifier identifier);
    std::size_t size() const noexcept { return objects_.size(); }

    /// The objects of one type in the order they were added.
    std::vector<ObjectIdentifier> find_by_type(ObjectType type) const;
    /// Every identifier, in no particular order.
    std::vector<ObjectIdentifier> list_objects() const;
    /// (identifier, object) for every object, in no particular order.
    auto iter_objects() const {
        return objects_ | std::views::transform([](const auto& entry) {
                   return std::pair<ObjectIdentifier, const BACnetObject&>(entry.first, *entry.second.object);
               });
    }
    void for_each_object_mut(const std::function<void(ObjectIdentifier, BACnetObject&)>& action);

    /// Succeeds when no object holds `name`, or `identifier` holds it;
    /// otherwise (OBJECT, DUPLICATE_NAME).
    Result<void> check_name_available(ObjectIdentifier identifier, std::string_view name) const;
    /// Indexes the object's current name after a write of Object_Name.
    void update_name_index(ObjectIdentifier identifier);
    /// The object whose name is `name`, octet for octet; absent when none.
    std::optional<ObjectIdentifier> find_by_name(std::string_view name) const;

    /// The bound clock's reading; absent without a clock or a reading.
    std::optional<ClockFrame> clock_frame() const;
    /// Replaces the clock and rebinds every object to the new one.
    void set_clock_reader(SharedClockReader clock);
    void set_monotonic_clock_internal(SharedMonotonicClock clock);

    std::optional<EnrollmentEvalSource> enrollment_eval_source(ObjectIdentifier enrollment) const;
    void set_enrollment_eval_source(ObjectIdentifier enrollment, std::optional<EnrollmentEvalSource> source);
    bool enrollment_eval_state_invalidated(ObjectIdentifier enrollment) const;
    void set_enrollment_eval_state_invalidated(ObjectIdentifier enrollment, bool invalidated);

    /// The number the next sequence-numbered event time stamp takes: 0 for
    /// a new database, read and advanced only by the event time stamps.
    std::uint16_t event_sequence_counter() const noexcept { return event_sequence_counter_; }
    void set_event_sequence_counter(std::uint16_t value) noexcept { event_sequence_counter_ = value; }

private:
    struct ObjectTypeHash {
        std::size_t operator()(ObjectType type) const noexcept { return std::hash<std::uint32_t>{}(type.value); }
    };
    struct NameHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view name) const noexcept { return std::hash<std::string_view>{}(name); }
    };
    using IdentifierHash = std::hash<ObjectIdentifier>;

    /// An object with the name it is indexed under and its place in the
    /// order of addition.
    struct Entry {
        ObjectPtr object;
        std::string name;
        std::uint64_t added = 0;
    };

    void invalidate_enrollments_monitoring(ObjectIdentifier monitored);
    /// Hands the object the clocks its capabilities read.
    void bind_clocks(BACnetObject& object) const;

    boost::unordered_flat_map<ObjectIdentifier, Entry, IdentifierHash> objects_;
    boost::unordered_flat_map<std::string, ObjectIdentifier, NameHash, std::equal_to<>> names_;
    /// One type's objects in the order of addition. A removal finds its
    /// object by that order and leaves a gap, so that it costs no walk of
    /// the others; the gaps are closed once they are half the list.
    struct TypeMembers {
        struct Member {
            std::uint64_t added = 0;
            ObjectIdentifier identifier;
            bool present = true;
        };
        std::vector<Member> members;
        std::size_t gaps = 0;

        void erase(std::uint64_t added);
    };

    boost::unordered_flat_map<ObjectType, TypeMembers, ObjectTypeHash> types_;
    std::uint64_t next_added_ = 0;
    /// The objects that evaluate an enrollment: those a removal may leave
    /// monitoring nothing.
    boost::unordered_flat_set<ObjectIdentifier, IdentifierHash> enrollments_;
    boost::unordered_flat_set<ObjectIdentifier, IdentifierHash> invalidated_enrollments_;
    boost::unordered_flat_map<ObjectIdentifier, EnrollmentEvalSource, IdentifierHash> eval_sources_;
    SharedClockReader clock_;
    SharedMonotonicClock monotonic_clock_;
    std::uint16_t event_sequence_counter_ = 0;
};

}  // namespace bacnet
