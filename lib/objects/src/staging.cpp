/*
 * Maps a Real Present_Value onto a stage with hysteresis and turns stage changes into plans of
 * writes to local binary objects. Setters check a new value before storing it; those that bear on
 * the stage then call evaluate or reset_and_reevaluate, which pick the stage through select_stage
 * and let plan_step build the plan. The object writes to no target itself: a caller fetches the
 * plan with take_staging_write_plan, carries it out and reports through
 * complete_staging_write_plan, which sets Reliability. A generation number links the two calls, so
 * the report on an outdated plan is ignored. Stages count from 1; 0 means none is chosen yet.
 */
#include "bacnet/objects/staging.hpp"

#include "bacnet/objects/common.hpp"
#include "bacnet/objects/io_common.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace bacnet {

namespace {

using namespace table_notation;

/// Conformance of a row that is required and writable; it counts as
/// required like any value other than optional.
constexpr std::uint8_t RW = 1;
// Used by the Reliability row alone; write_reliability enforces the same condition itself by
// testing out_of_service_.
constexpr auto WO = PropertyMetadata::writable_out_of_service;

// In the order of Property_List; every row has no group.
constexpr PropertySpec staging_properties[] = {
    {P::OBJECT_IDENTIFIER, Kind::ObjectIdentifier},
    {P::OBJECT_NAME, Kind::CharacterString, W},
    {P::DESCRIPTION, Kind::CharacterString, W, Shape::Scalar, O},
    {P::OBJECT_TYPE, Kind::Enumerated},
    {P::PRESENT_VALUE, Kind::Real, W, Shape::Scalar, RW, no_group, computed},
    {P::PRESENT_STAGE, Kind::Unsigned, R, Shape::Scalar, Q, no_group, computed},
    {P::STAGES, Kind::ApplicationData, W, Shape::Array, RW, no_group, computed},
    {P::STAGE_NAMES, Kind::CharacterString, W, Shape::Array, O, no_group, computed},
    {P::TARGET_REFERENCES, Kind::ApplicationData, W, Shape::Array, RW, no_group, computed},
    status_flags_row,
    {P::EVENT_STATE, Kind::Enumerated, R, Shape::Scalar, Q, no_group, computed},
    {P::RELIABILITY, Kind::Enumerated, WO, Shape::Scalar, Q, no_group, computed},
    {P::OUT_OF_SERVICE, Kind::Boolean, W, Shape::Scalar, RW, no_group, computed},
    {P::UNITS, Kind::Enumerated, R, Shape::Scalar, Q, no_group, computed},
    {P::PRIORITY_FOR_WRITING, Kind::Unsigned, W, Shape::Scalar, RW, no_group, computed},
    {P::MIN_PRES_VALUE, Kind::Real, W, Shape::Scalar, RW, no_group, computed},
    {P::MAX_PRES_VALUE, Kind::Real, R, Shape::Scalar, Q, no_group, computed},
    {P::PROPERTY_LIST, Kind::Enumerated, R, Shape::Array, Q, no_group, computed},
};

bool is_staging_target_type(ObjectType type) {
    return type == ObjectType::BINARY_OUTPUT || type == ObjectType::BINARY_VALUE ||
           type == ObjectType::BINARY_LIGHTING_OUTPUT;
}

/// Only local binary objects can be targets.
Result<void> validate_targets(std::span<const BACnetDeviceObjectReference> targets) {
    for (const auto& target : targets) {
        // A reference that carries a device identifier is refused whichever device it names, so a
        // local target must leave that field out.
        if (target.device_identifier) return refused(ErrorCode::OPTIONAL_FUNCTIONALITY_NOT_SUPPORTED);
        if (!is_staging_target_type(target.object_identifier.object_type)) {
            return refused(ErrorCode::VALUE_OUT_OF_RANGE);
        }
    }
    return {};
}

/// At least two stages, each with finite limit and deadband and one value
/// per target, whose hold bands rise without overlapping; Min_Pres_Value
/// below the first band.
Result<void> validate_stage_list(std::span<const BACnetStageLimitValue> stages, std::size_t target_count,
                                 float min_pres_value) {
    // Checked before the loops and before validate_min_present_value, which looks at the first
    // stage.
    if (stages.size() < 2) return refused(ErrorCode::VALUE_OUT_OF_RANGE);
    for (const auto& stage : stages) {
        // The finiteness tests come first so that the band arithmetic below never starts from NaN
        // or infinity. The value count must match because plan_step pairs values[i] with target i.
        if (!std::isfinite(stage.limit) || !std::isfinite(stage.deadband) || stage.deadband < 0.0F ||
            stage.values.size() != target_count) {
            return refused(ErrorCode::VALUE_OUT_OF_RANGE);
        }
    }
    for (std::size_t i = 0; i + 1 < stages.size(); ++i) {
        const auto& lower = stages[i];
        const auto& upper = stages[i + 1];
        // With limits 10 and 20 and a lower deadband of 2, an upper deadband of 8 passes (12 <=
        // 12) and 9 fails (12 > 11). The separate test of the limits catches two equal limits with
        // zero deadbands, which the band test alone would let through.
        if (!(lower.limit < upper.limit) || !(lower.limit + lower.deadband <= upper.limit - upper.deadband)) {
            return refused(ErrorCode::VALUE_OUT_OF_RANGE);
        }
    }
    return StagingObject::validate_min_present_value(min_pres_value, stages);
}

// Tells two failures apart: a value of another kind is INVALID_DATA_TYPE, while application data
// whose octets do not decode as a stage is INVALID_DATA_ENCODING.
Result<BACnetStageLimitValue> decode_stage_property_value(const PropertyValue& value) {
    const auto* data = value.as<V::ApplicationData>();
    if (data == nullptr) return fail(property_error(ErrorCode::INVALID_DATA_TYPE));
    auto decoded = decode_exactly(data->octets, decode_stage_limit_value);
    if (!decoded) return fail(property_error(ErrorCode::INVALID_DATA_ENCODING));
    return std::move(*decoded);
}

Result<BACnetDeviceObjectReference> decode_reference_property_value(const PropertyValue& value) {
    const auto* data = value.as<V::ApplicationData>();
    if (data == nullptr) return fail(property_error(ErrorCode::INVALID_DATA_TYPE));
    auto decoded = decode_exactly(data->octets, decode_device_object_reference);
    if (!decoded) return fail(property_error(ErrorCode::INVALID_DATA_ENCODING));
    return *decoded;
}

Result<std::string> decode_stage_name(const PropertyValue& value) {
    const auto* text = value.as<V::CharacterString>();
    if (text == nullptr) return fail(property_error(ErrorCode::INVALID_DATA_TYPE));
    return text->value;
}

/// The array that a write of `value` leaves behind: with an index, element
/// k replaced (index 0 is refused, a larger index is invalid); without one,
/// a List of exactly as many elements as `current` holds.
template <class T, class Decode>
Result<std::vector<T>> written_array(const std::vector<T>& current, BACnetObject::ArrayIndex index,
                                     const PropertyValue& value, Decode decode) {
    if (index) {
        // Element 0 of a BACnet array is its size, and the size is fixed here.
        if (*index == 0) return fail(property_error(ErrorCode::WRITE_ACCESS_DENIED));
        if (*index > current.size()) return fail(property_error(ErrorCode::INVALID_ARRAY_INDEX));
        auto element = decode(value);
        if (!element) return fail(std::move(element.error()));
        // Works on a copy, so the caller can still validate the whole array and refuse it without
        // having touched the object.
        auto result = current;
        result[*index - 1] = std::move(*element);
        return result;
    }
    const auto* list = value.as<V::List>();
    if (list == nullptr) return fail(property_error(ErrorCode::INVALID_DATA_TYPE));
    std::vector<T> result;
    result.reserve(list->items.size());
    for (const auto& item : list->items) {
        auto element = decode(item);
        if (!element) return fail(std::move(element.error()));
        result.push_back(std::move(*element));
    }
    // Compared only after every item has been decoded, so an undecodable item is reported ahead of
    // a wrong count.
    if (result.size() != current.size()) return fail(property_error(ErrorCode::VALUE_OUT_OF_RANGE));
    return result;
}

// Encodes every element before read_array applies the index, so one element that fails to encode
// fails the read even when another was asked for.
template <class T, class Encode>
Result<PropertyValue> read_encoded_array(const std::vector<T>& elements, BACnetObject::ArrayIndex index,
                                         Encode encode) {
    std::vector<PropertyValue> encoded;
    encoded.reserve(elements.size());
    for (const auto& element : elements) {
        ByteBuffer buffer;
        if (auto written = encode(buffer, element); !written) return fail(std::move(written.error()));
        encoded.emplace_back(V::ApplicationData{std::move(buffer).take()});
    }
    return read_array(encoded.size(), index, [&](std::size_t i) { return encoded[i]; });
}

}  // namespace

// Stage selection -------------------------------------------------------------

std::uint32_t plain_stage(std::span<const BACnetStageLimitValue> stages, float x) noexcept {
    // Takes the first stage whose limit is not below x. With limits 10, 20 and 30, x = 10 gives
    // stage 1 and x = 10.5 gives stage 2; an x above 30 falls through to the last stage. This
    // relies on the limits rising, as validate_stage_list demands. An empty span gives 0.
    for (std::size_t i = 0; i < stages.size(); ++i) {
        if (stages[i].limit >= x) return static_cast<std::uint32_t>(i + 1);
    }
    return static_cast<std::uint32_t>(stages.size());
}

bool in_hold_band(std::span<const BACnetStageLimitValue> stages, float min_pres_value, std::uint32_t stage,
                  float x) noexcept {
    // Stage 0 has no band, so a first evaluation always goes on to plain_stage; the upper check
    // protects the indexing below.
    if (stage == 0 || stage > stages.size()) return false;
    const auto& own = stages[stage - 1];
    // The band runs from the lower neighbour's limit minus that neighbour's deadband to the
    // stage's own limit plus its own deadband. With limits 10, 20 and 30, deadbands of 2 and a
    // minimum of 0, stage 1 holds over 0 to 12, stage 2 over 8 to 22 and stage 3 over 18 to 32.
    // Stage 1 has no lower neighbour, so the minimum bounds it.
    const float low = stage == 1 ? min_pres_value : stages[stage - 2].limit - stages[stage - 2].deadband;
    const float high = own.limit + own.deadband;
    return low <= x && x <= high;
}

StageSelection select_stage(std::span<const BACnetStageLimitValue> stages, float min_pres_value,
                            std::uint32_t present_stage, float x, bool forced) noexcept {
    // Inside the band an ordinary evaluation keeps the stage and asks for no plan. With the bands
    // 8 to 22 and 18 to 32, x = 21 stays in stage 2 when coming from there, although plain_stage
    // would say 3. A forced evaluation ignores the band, takes the plain stage and asks for a plan
    // even if the stage stays the same.
    if (in_hold_band(stages, min_pres_value, present_stage, x)) {
        if (!forced) return {present_stage, false};
        return {plain_stage(stages, x), true};
    }
    const auto stage = plain_stage(stages, x);
    // Outside the band a plan is wanted when the stage differs from the present one, or whenever
    // the caller forces it.
    return {stage, forced || stage != present_stage};
}

// Construction and checks -----------------------------------------------------

StagingObject::StagingObject(ObjectIdentifier identifier, std::string name, StagingConfig config)
    : TableObject(identifier, std::move(name), staging_properties,
                  TableOptions{.publish_metadata = true, .scalar_index = ScalarIndexRule::Refuse}),
      stages_(std::move(config.stages)),
      targets_(std::move(config.target_references)),
      stage_names_(std::move(config.stage_names)),
      min_pres_value_(config.min_pres_value),
      units_(config.units),
      priority_for_writing_(config.priority_for_writing),
      reliability_(Reliability::NO_FAULT_DETECTED.value) {
    store(P::DESCRIPTION, V::CharacterString{});
    // Done in the body because clamped reads stages_ and min_pres_value_, which must be in place
    // first. A starting value outside the range is pulled to the nearest end, not refused.
    present_value_ = clamped(config.present_value);
}

// Checks the configuration before anything is built, so the constructor can take a valid stage
// list for granted. No stage is evaluated here; take_staging_write_plan does that if nothing has
// before it.
Result<StagingObject> StagingObject::create(std::uint32_t instance, std::string name, StagingConfig config) {
    if (auto valid = validate_config(config); !valid) return fail(std::move(valid.error()));
    auto identifier = ObjectIdentifier::create(ObjectType::STAGING, instance);
    if (!identifier) return fail(identifier.error());
    return StagingObject(*identifier, std::move(name), std::move(config));
}

Result<void> StagingObject::validate_config(const StagingConfig& config) {
    if (!std::isfinite(config.present_value)) return refused(ErrorCode::VALUE_OUT_OF_RANGE);
    if (config.priority_for_writing < 1 || config.priority_for_writing > 16) {
        return refused(ErrorCode::VALUE_OUT_OF_RANGE);
    }
    // Names are optional, but when given there must be one per stage. Later writes keep both array
    // sizes, so the match lasts.
    if (config.stage_names && config.stage_names->size() != config.stages.size()) {
        return refused(ErrorCode::VALUE_OUT_OF_RANGE);
    }
    if (auto targets = validate_targets(config.target_references); !targets) return targets;
    return validate_stage_list(config.stages, config.target_references.size(), config.min_pres_value);
}

Result<void> StagingObject::validate_min_present_value(float min_pres_value,
                                                       std::span<const BACnetStageLimitValue> stages) {
    // The minimum must lie strictly below the lower edge of the first band: with limit 10 and
    // deadband 2, 7.9 is accepted and 8 refused. The empty test has to come before front() is
    // called.
    if (!std::isfinite(min_pres_value) || stages.empty() ||
        !(min_pres_value < stages.front().limit - stages.front().deadband)) {
        return refused(ErrorCode::VALUE_OUT_OF_RANGE);
    }
    return {};
}

// Max_Pres_Value is not stored but follows the last stage's limit, without its deadband, so a
// write to Stages can move it.
float StagingObject::max_pres_value() const noexcept {
    return stages_.empty() ? min_pres_value_ : stages_.back().limit;
}

float StagingObject::clamped(float x) const noexcept {
    if (x < min_pres_value_) return min_pres_value_;
    if (x > max_pres_value()) return max_pres_value();
    return x;
}

// Evaluation and plans --------------------------------------------------------

void StagingObject::evaluate(bool forced) {
    const auto selection = select_stage(stages_, min_pres_value_, present_stage_, present_value_, forced);
    present_stage_ = selection.stage;
    if (selection.plan) plan_step();
}

void StagingObject::plan_step() {
    // Counts up even when no plan results, so a plan taken earlier becomes outdated as soon as the
    // stage moves on, in or out of service.
    ++generation_;
    if (out_of_service_ || present_stage_ == 0) {
        pending_plan_.reset();
        return;
    }
    const auto& values = stages_[present_stage_ - 1].values;
    StagingWritePlan plan;
    plan.source = object_identifier();
    plan.generation = generation_;
    plan.priority = priority_for_writing_;
    // Validation keeps both sizes equal; taking the smaller one keeps the indexing in range in any
    // case.
    const std::size_t count = std::min(targets_.size(), values.size());
    plan.writes.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const auto target = targets_[i].object_identifier;
        // The wildcard instance names no object.
        if (target.instance == ObjectIdentifier::max_instance) continue;
        plan.writes.push_back({target, values[i]});
    }
    // Replaces a plan nobody has taken yet: only the newest stage matters, and there is no queue.
    pending_plan_ = std::move(plan);
}

// For changes to the settings rather than to Present_Value. Clearing the stage drops the
// hysteresis, whose old band may no longer apply, and the value is clamped again because either
// end of the range may have moved. The forced evaluation then yields a new generation and, in
// service, a plan even for an unchanged stage number.
void StagingObject::reset_and_reevaluate() {
    present_stage_ = 0;
    present_value_ = clamped(present_value_);
    evaluate(true);
}

// Hands the plan over once; a second call returns nothing until another step has been planned.
// With no stage chosen yet it evaluates first, which gives a new object its initial plan.
std::optional<StagingWritePlan> StagingObject::take_staging_write_plan() {
    if (present_stage_ == 0) evaluate(false);
    return std::exchange(pending_plan_, std::nullopt);
}

// Accepts a report only for the current generation and only in service. The return value says
// whether Reliability changed: the first failed plan gives true, a second failure in a row false,
// and the next success true again.
bool StagingObject::complete_staging_write_plan(std::uint64_t generation, bool all_succeeded) {
    if (generation != generation_ || out_of_service_) return false;
    const std::uint32_t reliability =
        all_succeeded ? Reliability::NO_FAULT_DETECTED.value : Reliability::UNRELIABLE_OTHER.value;
    return std::exchange(reliability_, reliability) != reliability;
}

// Properties ------------------------------------------------------------------

std::vector<PropertyMetadata> StagingObject::property_metadata() const {
    auto rows = TableObject::property_metadata();
    // Without configured names the row is dropped. is_writable_property works on this list and
    // computed_present applies the same condition, so the three must stay in agreement.
    if (!stage_names_) std::erase_if(rows, [](const PropertyMetadata& row) { return row.property == P::STAGE_NAMES; });
    return rows;
}

bool StagingObject::is_writable_property(PropertyIdentifier property) const {
    return is_writable_in_metadata(property_metadata(), property);
}

bool StagingObject::computed_present(const PropertySpec& spec) const {
    return spec.property != P::STAGE_NAMES || stage_names_.has_value();
}

Result<PropertyValue> StagingObject::read_computed(const PropertySpec& spec, ArrayIndex index) const {
    switch (spec.property.value) {
        case P::PRESENT_VALUE.value:
            return PropertyValue(V::Real{present_value_});
        case P::MIN_PRES_VALUE.value:
            return PropertyValue(V::Real{min_pres_value_});
        case P::MAX_PRES_VALUE.value:
            return PropertyValue(V::Real{max_pres_value()});
        case P::PRESENT_STAGE.value:
            // Stage 0 is internal and is not shown as a value; a read before the first evaluation
            // fails instead.
            if (present_stage_ == 0) return fail(property_error(ErrorCode::VALUE_NOT_INITIALIZED));
            return PropertyValue(V::Unsigned{present_stage_});
        case P::STAGES.value:
            return read_encoded_array(stages_, index, [](ByteBuffer& buffer, const BACnetStageLimitValue& stage) {
                // read_encoded_array tests what the encoder returns, so the lambda reports success
                // explicitly after encoding.
                encode_stage_limit_value(buffer, stage);
                return Result<void>{};
            });
        case P::TARGET_REFERENCES.value:
            return read_encoded_array(targets_, index, encode_device_object_reference);
        case P::STAGE_NAMES.value:
            // Needs stage_names_ to hold a list; computed_present reports the row as absent when
            // it does not.
            return read_array(stage_names_->size(), index,
                              [&](std::size_t i) { return PropertyValue(V::CharacterString{(*stage_names_)[i]}); });
        case P::STATUS_FLAGS.value: {
            // Only the fault flag is derived, from any Reliability other than NO_FAULT_DETECTED.
            // The in-alarm flag stays false, in line with the constant NORMAL of Event_State.
            return status_flags_value(false, reliability_ != Reliability::NO_FAULT_DETECTED.value, overridden_,
                                      out_of_service_);
        }
        case P::EVENT_STATE.value:
            return PropertyValue(V::Enumerated{EventState::NORMAL.value});
        case P::RELIABILITY.value:
            return PropertyValue(V::Enumerated{reliability_});
        case P::OUT_OF_SERVICE.value:
            return PropertyValue(V::Boolean{out_of_service_});
        case P::UNITS.value:
            return PropertyValue(V::Enumerated{units_});
        case P::PRIORITY_FOR_WRITING.value:
            return PropertyValue(V::Unsigned{priority_for_writing_});
        default:
            return TableObject::read_computed(spec, index);
    }
}

Result<void> StagingObject::write_property(PropertyIdentifier property, ArrayIndex index, PropertyValue value,
                                           Priority priority) {
    (void)priority;
    const bool array = property == P::STAGES || property == P::STAGE_NAMES || property == P::TARGET_REFERENCES;
    // Settled before the dispatch, so the scalar setters need no index and the two table-held
    // properties can be passed on without one.
    if (index && !array) return refused(ErrorCode::PROPERTY_IS_NOT_AN_ARRAY);
    switch (property.value) {
        case P::OBJECT_NAME.value:
        case P::DESCRIPTION.value:
            return TableObject::write_property(property, std::nullopt, std::move(value), std::nullopt);
        case P::PRESENT_VALUE.value:
            return write_present_value(value);
        case P::MIN_PRES_VALUE.value:
            return write_min_pres_value(value);
        case P::OUT_OF_SERVICE.value:
            return write_out_of_service(value);
        case P::PRIORITY_FOR_WRITING.value:
            return write_priority_for_writing(value);
        case P::RELIABILITY.value:
            return write_reliability(value);
        case P::STAGES.value:
            return write_stages(index, value);
        case P::TARGET_REFERENCES.value:
            return write_target_references(index, value);
        case P::STAGE_NAMES.value:
            return write_stage_names(index, std::move(value));
        // Catches what has no setter, such as Present_Stage, Units or Max_Pres_Value.
        default:
            return refused(ErrorCode::WRITE_ACCESS_DENIED);
    }
}

Result<void> StagingObject::write_present_value(const PropertyValue& value) {
    const auto* real = value.as<V::Real>();
    if (real == nullptr) return refused(ErrorCode::INVALID_DATA_TYPE);
    // NaN would pass through clamped unchanged, because both of its comparisons are false, so it
    // has to be stopped here. Finite values out of range are accepted and clamped: with a last
    // limit of 30, writing 50 stores 30.
    if (!std::isfinite(real->value)) return refused(ErrorCode::VALUE_OUT_OF_RANGE);
    present_value_ = clamped(real->value);
    evaluate(false);
    return {};
}

Result<void> StagingObject::write_min_pres_value(const PropertyValue& value) {
    const auto* real = value.as<V::Real>();
    if (real == nullptr) return refused(ErrorCode::INVALID_DATA_TYPE);
    if (auto valid = validate_min_present_value(real->value, stages_); !valid) return valid;
    // Writing the present value again succeeds without a new plan; the setters for the priority,
    // the stages and the targets do the same.
    if (real->value == min_pres_value_) return {};
    min_pres_value_ = real->value;
    reset_and_reevaluate();
    return {};
}

Result<void> StagingObject::write_out_of_service(const PropertyValue& value) {
    const auto* flag = value.as<V::Boolean>();
    if (flag == nullptr) return refused(ErrorCode::INVALID_DATA_TYPE);
    if (flag->value == out_of_service_) return {};
    out_of_service_ = flag->value;
    if (out_of_service_) {
        // A plan already taken no longer matches, so its completion leaves
        // Reliability alone.
        ++generation_;
        pending_plan_.reset();
    } else {
        // Steps made while out of service left no plan, so the targets may be behind. Forcing the
        // evaluation produces one even if the stage is unchanged, and picks the plain stage rather
        // than a held one.
        evaluate(true);
    }
    return {};
}

Result<void> StagingObject::write_priority_for_writing(const PropertyValue& value) {
    const auto* number = value.as<V::Unsigned>();
    if (number == nullptr) return refused(ErrorCode::INVALID_DATA_TYPE);
    // The range is checked on the full number before the cast to eight bits, which would otherwise
    // turn 257 into a valid 1.
    if (number->value < 1 || number->value > 16) return refused(ErrorCode::VALUE_OUT_OF_RANGE);
    if (number->value == priority_for_writing_) return {};
    priority_for_writing_ = static_cast<std::uint8_t>(number->value);
    reset_and_reevaluate();
    return {};
}

Result<void> StagingObject::write_reliability(const PropertyValue& value) {
    // Tested before the type, so in service any write is denied whatever it carries. The written
    // value stays until another write or an accepted plan report replaces it.
    if (!out_of_service_) return refused(ErrorCode::WRITE_ACCESS_DENIED);
    const auto* reliability = value.as<V::Enumerated>();
    if (reliability == nullptr) return refused(ErrorCode::INVALID_DATA_TYPE);
    if (!is_accepted_reliability(reliability->value)) return refused(ErrorCode::VALUE_OUT_OF_RANGE);
    reliability_ = reliability->value;
    return {};
}

Result<void> StagingObject::write_stages(ArrayIndex index, const PropertyValue& value) {
    auto stages = written_array(stages_, index, value, decode_stage_property_value);
    if (!stages) return fail(std::move(stages.error()));
    // Judges the whole list even when one element is written, so the order of indexed writes
    // matters. To move limits 10 and 20 to 30 and 40, write stage 2 first; 30 at index 1 would
    // meet the old 20 above it and be refused.
    if (auto valid = validate_stage_list(*stages, targets_.size(), min_pres_value_); !valid) return valid;
    if (stage_limit_values_equal(*stages, stages_)) return {};
    stages_ = std::move(*stages);
    reset_and_reevaluate();
    return {};
}

Result<void> StagingObject::write_target_references(ArrayIndex index, const PropertyValue& value) {
    auto targets = written_array(targets_, index, value, decode_reference_property_value);
    if (!targets) return fail(std::move(targets.error()));
    if (auto valid = validate_targets(*targets); !valid) return valid;
    // The stages depend on the number of targets, so they are checked against the new array before
    // it is stored.
    if (auto valid = validate_stage_list(stages_, targets->size(), min_pres_value_); !valid) return valid;
    if (*targets == targets_) return {};
    targets_ = std::move(*targets);
    reset_and_reevaluate();
    return {};
}

Result<void> StagingObject::write_stage_names(ArrayIndex index, PropertyValue value) {
    // A write cannot create the names; an object configured without them stays without them.
    if (!stage_names_) return refused(ErrorCode::WRITE_ACCESS_DENIED);
    auto names = written_array(*stage_names_, index, value, decode_stage_name);
    if (!names) return fail(std::move(names.error()));
    // Names play no part in choosing a stage, so no evaluation follows and a pending plan stays
    // valid.
    stage_names_ = std::move(*names);
    return {};
}

}  // namespace bacnet
