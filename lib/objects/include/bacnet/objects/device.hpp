// The Device object: the hosted device's identity, limits, object list,
// supported types and services and, with a clock bound, its local time.
#pragma once

#include "bacnet/encoding/recipients.hpp"
#include "bacnet/objects/clock.hpp"
#include "bacnet/objects/property_table.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace bacnet {

struct DeviceConfig {
    std::string object_name = "BACnet Device";
    std::string vendor_name = "Varno BACnet";
    std::string model_name = "varno-bacnet";
    std::string firmware_revision = "0.1.0";
    std::string application_software_version = "0.1.0";
    std::uint32_t instance = 1;
    std::uint32_t max_apdu_length_accepted = 1476;
    std::uint32_t apdu_timeout_ms = 6000;
    /// APDU_Segment_Timeout, shown only with segmentation: the time a
    /// segmented reply waits for each Segment-ACK.
    std::uint32_t apdu_segment_timeout_ms = 5000;
    std::uint32_t number_of_apdu_retries = 3;
    std::uint16_t vendor_identifier = 0;
    Segmentation segmentation_supported = Segmentation::NONE;
};

/// A service Protocol_Services_Supported shows; one that needs a clock only
/// while a clock is bound.
struct OfferedService {
    ServiceSupported service;
    bool needs_clock = false;
    friend bool operator==(const OfferedService&, const OfferedService&) = default;
};

class DeviceObject final : public TableObject, public Clocked {
public:
    /// Fails only for an instance above 4194303.
    static Result<DeviceObject> create(DeviceConfig config);

    /// Replaces Object_List as given, unchecked.
    void set_object_list(std::vector<ObjectIdentifier> objects) { object_list_ = std::move(objects); }
    const std::vector<ObjectIdentifier>& object_list() const noexcept { return object_list_; }

    /// The services the device offers, as the server serves them; none
    /// until it is told.
    void offer_services_internal(std::vector<OfferedService> services) { services_ = std::move(services); }
    /// The offered services; those that need a clock only with one.
    std::vector<ServiceSupported> services_supported(bool clock_present) const;

    /// Max_APDU_Length_Accepted, Segmentation_Supported and
    /// Vendor_Identifier as the server announces them in I-Am, and
    /// APDU_Timeout as the server waits for the answer to its own confirmed
    /// requests; Max_Segments_Accepted and APDU_Segment_Timeout follow the
    /// segmentation.
    void set_advertised_identity_internal(std::uint32_t max_apdu_length, Segmentation segmentation,
                                          std::uint16_t vendor_identifier, std::uint32_t apdu_timeout_ms);

    void bind_clock(SharedClockReader clock) override { clock_ = std::move(clock); }

    /// Where Active_COV_Subscriptions comes from: the server that takes the
    /// subscriptions tells, and each read asks it anew. Without one the list
    /// is empty.
    using CovSubscriptionSource = std::function<std::vector<BACnetCOVSubscription>()>;
    void set_cov_subscription_source_internal(CovSubscriptionSource source) {
        cov_subscriptions_ = std::move(source);
    }

protected:
    bool computed_present(const PropertySpec& spec) const override;
    Result<PropertyValue> read_computed(const PropertySpec& spec, ArrayIndex index) const override;

private:
    DeviceObject(ObjectIdentifier identifier, const DeviceConfig& config);

    /// Segmentation_Supported, with Max_Segments_Accepted and
    /// APDU_Segment_Timeout only when the device segments.
    void show_segmentation(Segmentation segmentation);

    std::optional<ClockFrame> clock_frame() const { return clock_ ? clock_->read_clock() : std::nullopt; }

    std::uint32_t apdu_segment_timeout_ms_;
    std::vector<ObjectIdentifier> object_list_;
    std::array<std::uint8_t, 9> object_types_supported_{};
    std::vector<OfferedService> services_;
    CovSubscriptionSource cov_subscriptions_;
    SharedClockReader clock_;
};

}  // namespace bacnet
