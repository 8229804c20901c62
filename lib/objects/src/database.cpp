/*
 * Owns the objects and keeps indexes over them in step: by identifier, by name, and by type in the
 * order of adding, with further records for enrollments. Adding and removing update these
 * together, but an object renamed in place reaches the name index only through update_name_index.
 * Clocks are handed to objects that take them, both on adding and when a clock is set. Removing an
 * object also marks the enrollments that monitored it, so that their evaluation state can be seen
 * as outdated.
 */
#include "bacnet/objects/database.hpp"

#include <algorithm>

namespace bacnet {

void ObjectDatabase::TypeMembers::erase(std::uint64_t added) {
    // The binary search needs members sorted by added, which holds because add pushes rising
    // numbers at the back and compaction keeps the order.
    const auto found = std::ranges::lower_bound(members, added, {}, &Member::added);
    // A member already marked absent is left alone; counting it twice would spoil gaps, which
    // find_by_type subtracts from the size.
    if (found == members.end() || found->added != added || !found->present) return;
    found->present = false;
    // Entries are only marked until half of them are gaps, which spreads the cost of moving the
    // rest. With 8 members, three removals just mark; at the fourth, 4 * 2 is no longer below 8
    // and all four gaps are dropped.
    if (++gaps * 2 < members.size()) return;
    std::erase_if(members, [](const Member& member) { return !member.present; });
    gaps = 0;
}

// Hands over the clocks as they stand, even if none has been set; the setters below reach the
// object again later.
void ObjectDatabase::bind_clocks(BACnetObject& object) const {
    if (auto* clocked = object.as<Clocked>()) clocked->bind_clock(clock_);
    if (auto* timed = object.as<TimedOperations>()) timed->bind_monotonic_clock(monotonic_clock_);
}

// The object must not be null. All checks come before the first change, so a refused add leaves
// the database as it was, though the object passed in is not handed back.
Result<void> ObjectDatabase::add(ObjectPtr object) {
    const ObjectIdentifier identifier = object->object_identifier();
    std::string name = object->object_name();
    if (auto available = check_name_available(identifier, name); !available) return available;
    // A second object under a present identifier would leave two entries in
    // every list that names the first.
    if (objects_.contains(identifier)) return fail(object_error(ErrorCode::OBJECT_IDENTIFIER_ALREADY_EXISTS));

    bind_clocks(*object);
    names_.insert_or_assign(name, identifier);
    // A source can be recorded for an identifier that has no object, so an old one is dropped
    // before it could be taken for the new object's.
    eval_sources_.erase(identifier);
    if (object->as<EvaluatedEnrollment>() != nullptr) enrollments_.insert(identifier);
    // Numbers are not reused, so an identifier that is removed and added again gets a fresh entry
    // at the back.
    const std::uint64_t added = next_added_++;
    // Object and name are moved away here, so the steps that still read them have to stand above.
    objects_.emplace(identifier, Entry{std::move(object), std::move(name), added});
    types_[identifier.object_type].members.push_back({added, identifier});
    return {};
}

// Hands ownership back to the caller, or returns null for an unknown identifier, in which case
// nothing changes.
ObjectPtr ObjectDatabase::remove(ObjectIdentifier identifier) {
    const auto found = objects_.find(identifier);
    if (found == objects_.end()) return nullptr;
    // Has to precede the erasing of this identifier's own mark below, since an enrollment that
    // monitors itself is marked by this call.
    invalidate_enrollments_monitoring(identifier);
    // Moved out before the erase, as its name and number are still needed to clear the other
    // indexes.
    Entry entry = std::move(found->second);
    objects_.erase(found);

    eval_sources_.erase(identifier);
    enrollments_.erase(identifier);
    // The object takes its own evaluation state with it.
    invalidated_enrollments_.erase(identifier);

    // The name is dropped only while it still leads to this identifier, because insert_or_assign
    // may have given it to another object.
    if (const auto named = names_.find(entry.name); named != names_.end() && named->second == identifier) {
        names_.erase(named);
    }
    if (const auto typed = types_.find(identifier.object_type); typed != types_.end()) {
        typed->second.erase(entry.added);
    }
    return std::move(entry.object);
}

const BACnetObject* ObjectDatabase::get(ObjectIdentifier identifier) const {
    const auto found = objects_.find(identifier);
    return found != objects_.end() ? found->second.object.get() : nullptr;
}

BACnetObject* ObjectDatabase::get_mut(ObjectIdentifier identifier) {
    const auto found = objects_.find(identifier);
    return found != objects_.end() ? found->second.object.get() : nullptr;
}

// Identifiers come in the order in which their objects were added; a type without members gives an
// empty list.
std::vector<ObjectIdentifier> ObjectDatabase::find_by_type(ObjectType type) const {
    std::vector<ObjectIdentifier> identifiers;
    const auto found = types_.find(type);
    if (found == types_.end()) return identifiers;
    identifiers.reserve(found->second.members.size() - found->second.gaps);
    for (const auto& member : found->second.members) {
        if (member.present) identifiers.push_back(member.identifier);
    }
    return identifiers;
}

std::vector<ObjectIdentifier> ObjectDatabase::list_objects() const {
    std::vector<ObjectIdentifier> identifiers;
    identifiers.reserve(objects_.size());
    for (const auto& entry : objects_) identifiers.push_back(entry.first);
    return identifiers;
}

// The action must not add or remove objects, as that could break the running loop. If it renames
// one, update_name_index has to follow.
void ObjectDatabase::for_each_object_mut(const std::function<void(ObjectIdentifier, BACnetObject&)>& action) {
    for (auto& entry : objects_) action(entry.first, *entry.second.object);
}

Result<void> ObjectDatabase::check_name_available(ObjectIdentifier identifier, std::string_view name) const {
    const auto found = names_.find(name);
    // A name held by the same identifier counts as free, so an object may be given the name it
    // already has.
    if (found != names_.end() && found->second != identifier) return fail(object_error(ErrorCode::DUPLICATE_NAME));
    return {};
}

// Compares the object's present name with the one last indexed. It takes the new name over without
// looking for another holder, so check_name_available belongs before the renaming.
void ObjectDatabase::update_name_index(ObjectIdentifier identifier) {
    const auto found = objects_.find(identifier);
    if (found == objects_.end()) return;
    Entry& entry = found->second;
    std::string name = entry.object->object_name();
    if (name == entry.name) return;
    if (const auto named = names_.find(entry.name); named != names_.end() && named->second == identifier) {
        names_.erase(named);
    }
    names_.insert_or_assign(name, identifier);
    entry.name = std::move(name);
}

std::optional<ObjectIdentifier> ObjectDatabase::find_by_name(std::string_view name) const {
    const auto found = names_.find(name);
    if (found == names_.end()) return std::nullopt;
    return found->second;
}

std::optional<ClockFrame> ObjectDatabase::clock_frame() const {
    if (clock_ == nullptr) return std::nullopt;
    return clock_->read_clock();
}

void ObjectDatabase::set_clock_reader(SharedClockReader clock) {
    clock_ = std::move(clock);
    // Reaches the objects already present; those added later get the clock from bind_clocks.
    for (auto& entry : objects_) {
        if (auto* clocked = entry.second.object->as<Clocked>()) clocked->bind_clock(clock_);
    }
}

void ObjectDatabase::set_monotonic_clock_internal(SharedMonotonicClock clock) {
    monotonic_clock_ = std::move(clock);
    for (auto& entry : objects_) {
        if (auto* timed = entry.second.object->as<TimedOperations>()) {
            timed->bind_monotonic_clock(monotonic_clock_);
        }
    }
}

std::optional<EnrollmentEvalSource> ObjectDatabase::enrollment_eval_source(ObjectIdentifier enrollment) const {
    const auto found = eval_sources_.find(enrollment);
    if (found == eval_sources_.end()) return std::nullopt;
    return found->second;
}

void ObjectDatabase::set_enrollment_eval_source(ObjectIdentifier enrollment,
                                                std::optional<EnrollmentEvalSource> source) {
    if (source) {
        eval_sources_.insert_or_assign(enrollment, *source);
    } else {
        eval_sources_.erase(enrollment);
    }
}

bool ObjectDatabase::enrollment_eval_state_invalidated(ObjectIdentifier enrollment) const {
    return invalidated_enrollments_.contains(enrollment);
}

void ObjectDatabase::set_enrollment_eval_state_invalidated(ObjectIdentifier enrollment, bool invalidated) {
    if (invalidated) {
        invalidated_enrollments_.insert(enrollment);
    } else {
        invalidated_enrollments_.erase(enrollment);
    }
}

// Marks each enrollment whose source names the monitored object. The enrollment's own source comes
// first, and the one recorded in the database serves only where it reports none.
void ObjectDatabase::invalidate_enrollments_monitoring(ObjectIdentifier monitored) {
    const auto monitors = [&](ObjectIdentifier identifier, const std::optional<EnrollmentEvalSource>& source) {
        if (source && source->monitored_object == monitored) invalidated_enrollments_.insert(identifier);
    };
    for (const ObjectIdentifier identifier : enrollments_) {
        const auto found = objects_.find(identifier);
        if (found == objects_.end()) continue;
        // The cast needs no test, because add lists an identifier in enrollments_ only after the
        // same cast has succeeded.
        auto source = found->second.object->as<EvaluatedEnrollment>()->enrollment_eval_source();
        if (!source) source = enrollment_eval_source(identifier);
        monitors(identifier, source);
    }
    // A source the database keeps for an object that evaluates none of its
    // own.
    for (const auto& [identifier, source] : eval_sources_) {
        // Enrollments are skipped because the loop above has settled them; a differing record here
        // must not override the source they report themselves.
        if (!enrollments_.contains(identifier) && objects_.contains(identifier)) monitors(identifier, source);
    }
}

}  // namespace bacnet
