#include "bacnet/objects/database.hpp"

#include <algorithm>

namespace bacnet {

void ObjectDatabase::bind_clocks(BACnetObject& object) const {
    if (auto* clocked = object.as<Clocked>()) clocked->bind_clock(clock_);
    if (auto* timed = object.as<TimedOperations>()) timed->bind_monotonic_clock(monotonic_clock_);
}

Result<void> ObjectDatabase::add(ObjectPtr object) {
    const ObjectIdentifier identifier = object->object_identifier();
    std::string name = object->object_name();
    if (auto available = check_name_available(identifier, name); !available) return available;
    // A second object under a present identifier would leave two entries in
    // every list that names the first.
    if (objects_.contains(identifier)) return fail(object_error(ErrorCode::OBJECT_IDENTIFIER_ALREADY_EXISTS));

    bind_clocks(*object);
    names_.insert_or_assign(std::move(name), identifier);
    eval_sources_.erase(identifier);
    objects_.emplace(identifier, std::move(object));
    types_[identifier.object_type].push_back(identifier);
    return {};
}

ObjectPtr ObjectDatabase::remove(ObjectIdentifier identifier) {
    const auto found = objects_.find(identifier);
    if (found == objects_.end()) return nullptr;
    invalidate_enrollments_monitoring(identifier);
    ObjectPtr object = std::move(found->second);
    objects_.erase(found);

    eval_sources_.erase(identifier);
    // The object takes its own evaluation state with it.
    invalidated_enrollments_.erase(identifier);

    if (const auto named = names_.find(object->object_name()); named != names_.end() && named->second == identifier) {
        names_.erase(named);
    }
    if (const auto typed = types_.find(identifier.object_type); typed != types_.end()) {
        std::erase(typed->second, identifier);
    }
    return object;
}

const BACnetObject* ObjectDatabase::get(ObjectIdentifier identifier) const {
    const auto found = objects_.find(identifier);
    return found != objects_.end() ? found->second.get() : nullptr;
}

BACnetObject* ObjectDatabase::get_mut(ObjectIdentifier identifier) {
    const auto found = objects_.find(identifier);
    return found != objects_.end() ? found->second.get() : nullptr;
}

std::vector<ObjectIdentifier> ObjectDatabase::find_by_type(ObjectType type) const {
    const auto found = types_.find(type);
    return found != types_.end() ? found->second : std::vector<ObjectIdentifier>{};
}

std::vector<ObjectIdentifier> ObjectDatabase::list_objects() const {
    std::vector<ObjectIdentifier> identifiers;
    identifiers.reserve(objects_.size());
    for (const auto& entry : objects_) identifiers.push_back(entry.first);
    return identifiers;
}

void ObjectDatabase::for_each_object_mut(const std::function<void(ObjectIdentifier, BACnetObject&)>& action) {
    for (auto& entry : objects_) action(entry.first, *entry.second);
}

Result<void> ObjectDatabase::check_name_available(ObjectIdentifier identifier, std::string_view name) const {
    const auto found = names_.find(name);
    if (found != names_.end() && found->second != identifier) return fail(object_error(ErrorCode::DUPLICATE_NAME));
    return {};
}

void ObjectDatabase::update_name_index(ObjectIdentifier identifier) {
    const auto found = objects_.find(identifier);
    if (found == objects_.end()) return;
    boost::unordered::erase_if(names_, [&](const auto& entry) { return entry.second == identifier; });
    names_.insert_or_assign(found->second->object_name(), identifier);
}

std::optional<ClockFrame> ObjectDatabase::clock_frame() const {
    if (clock_ == nullptr) return std::nullopt;
    return clock_->read_clock();
}

void ObjectDatabase::set_clock_reader(SharedClockReader clock) {
    clock_ = std::move(clock);
    for (auto& entry : objects_) {
        if (auto* clocked = entry.second->as<Clocked>()) clocked->bind_clock(clock_);
    }
}

void ObjectDatabase::set_monotonic_clock_internal(SharedMonotonicClock clock) {
    monotonic_clock_ = std::move(clock);
    for (auto& entry : objects_) {
        if (auto* timed = entry.second->as<TimedOperations>()) timed->bind_monotonic_clock(monotonic_clock_);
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

void ObjectDatabase::invalidate_enrollments_monitoring(ObjectIdentifier monitored) {
    for (const auto& [identifier, object] : objects_) {
        const auto* evaluated = object->as<EvaluatedEnrollment>();
        auto source = evaluated != nullptr ? evaluated->enrollment_eval_source() : std::nullopt;
        if (!source) source = enrollment_eval_source(identifier);
        if (source && source->monitored_object == monitored) invalidated_enrollments_.insert(identifier);
    }
}

}  // namespace bacnet
