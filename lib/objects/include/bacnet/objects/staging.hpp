// The Staging object: an analog Present_Value mapped onto one of an ordered
// set of stages, each stage carrying one Boolean per target reference.
//
// The object never writes its targets itself. Whenever the present stage is
// (re)established it prepares a `StagingWritePlan`; the server takes it,
// carries out the target writes as local writes at the plan's priority and
// reports back whether they all succeeded, which sets Reliability. Every
// change that makes a new plan moves the generation counter on, so the
// completion of a plan that has since been superseded is ignored.
#pragma once

#include "bacnet/encoding/references.hpp"
#include "bacnet/encoding/stage_limit_value.hpp"
#include "bacnet/objects/property_table.hpp"
#include "bacnet/objects/staging_plan.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace bacnet {

struct StagingConfig {
    float present_value = 0.0F;
    float min_pres_value = 0.0F;
    std::uint32_t units = 0;
    std::uint8_t priority_for_writing = 16;
    std::vector<BACnetStageLimitValue> stages;
    std::vector<BACnetDeviceObjectReference> target_references;
    std::optional<std::vector<std::string>> stage_names;
};

/// The outcome of one stage selection: the present stage afterwards (1-based,
/// 0 = none) and whether a plan step follows.
struct StageSelection {
    std::uint32_t stage = 0;
    bool plan = false;

    friend constexpr bool operator==(StageSelection, StageSelection) noexcept = default;
};

/// The first stage whose limit is at or above `x`, else the last stage; 0
/// without stages.
std::uint32_t plain_stage(std::span<const BACnetStageLimitValue> stages, float x) noexcept;

/// Whether `x` lies in the hold band of stage `stage` (1-based): from
/// `min_pres_value` (stage 1) or the previous limit minus its deadband, up
/// to the stage's limit plus its deadband, both ends included.
bool in_hold_band(std::span<const BACnetStageLimitValue> stages, float min_pres_value, std::uint32_t stage,
                  float x) noexcept;

/// Stage selection from `present_stage` for `x`. Inside the present stage's
/// hold band nothing changes unless `forced`, which re-applies the plain
/// rule; outside it the plain rule decides, and an unforced selection that
/// lands on the same stage makes no plan.
StageSelection select_stage(std::span<const BACnetStageLimitValue> stages, float min_pres_value,
                            std::uint32_t present_stage, float x, bool forced) noexcept;

class StagingObject final : public TableObject, public StagedWrites {
public:
    /// Checks the configuration (`validate_config`), then the instance
    /// (above 4194303 fails), and clamps Present_Value into
    /// [Min_Pres_Value, Max_Pres_Value].
    static Result<StagingObject> create(std::uint32_t instance, std::string name, StagingConfig config);

    /// Every failure is (PROPERTY, code): the present value finite, the
    /// priority 1 to 16, as many stage names as stages, the targets, then
    /// the stage list with Min_Pres_Value.
    static Result<void> validate_config(const StagingConfig& config);
    /// Finite and below the first stage's limit minus its deadband, else
    /// (PROPERTY, VALUE_OUT_OF_RANGE).
    static Result<void> validate_min_present_value(float min_pres_value,
                                                   std::span<const BACnetStageLimitValue> stages);

    /// Selects the present stage for Present_Value; a selection that calls
    /// for it moves the generation on and replaces (or, out of service or
    /// without a stage, discards) the pending plan.
    void evaluate(bool forced);
    /// Forgets the present stage, clamps Present_Value and evaluates forced.
    void reset_and_reevaluate();

    /// The write priority is not used.
    Result<void> write_property(PropertyIdentifier property, ArrayIndex index, PropertyValue value,
                                Priority priority) override;
    /// The table's rows, Stage_Names only when names are configured.
    std::vector<PropertyMetadata> property_metadata() const override;
    bool is_writable_property(PropertyIdentifier property) const override;

    // StagedWrites
    std::optional<StagingWritePlan> take_staging_write_plan() override;
    std::uint64_t staging_generation() const override { return generation_; }
    bool complete_staging_write_plan(std::uint64_t generation, bool all_succeeded) override;

protected:
    bool out_of_service() const override { return out_of_service_; }
    bool computed_present(const PropertySpec& spec) const override;
    Result<PropertyValue> read_computed(const PropertySpec& spec, ArrayIndex index) const override;

private:
    StagingObject(ObjectIdentifier identifier, std::string name, StagingConfig config);

    float max_pres_value() const noexcept;
    float clamped(float x) const noexcept;
    void plan_step();

    Result<void> write_present_value(const PropertyValue& value);
    Result<void> write_min_pres_value(const PropertyValue& value);
    Result<void> write_out_of_service(const PropertyValue& value);
    Result<void> write_priority_for_writing(const PropertyValue& value);
    Result<void> write_reliability(const PropertyValue& value);
    Result<void> write_stages(ArrayIndex index, const PropertyValue& value);
    Result<void> write_target_references(ArrayIndex index, const PropertyValue& value);
    Result<void> write_stage_names(ArrayIndex index, PropertyValue value);

    std::vector<BACnetStageLimitValue> stages_;
    std::vector<BACnetDeviceObjectReference> targets_;
    std::optional<std::vector<std::string>> stage_names_;
    float present_value_ = 0.0F;
    float min_pres_value_ = 0.0F;
    std::uint32_t units_ = 0;
    std::uint8_t priority_for_writing_ = 16;
    std::uint32_t reliability_ = 0;
    bool out_of_service_ = false;
    bool overridden_ = false;  // nothing sets it
    std::uint32_t present_stage_ = 0;
    std::uint64_t generation_ = 0;
    std::optional<StagingWritePlan> pending_plan_;
};

}  // namespace bacnet
