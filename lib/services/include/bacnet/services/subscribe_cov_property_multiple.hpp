// SubscribeCOVPropertyMultiple (confirmed service 30): change-of-value
// subscriptions to several properties of several objects at once.
#pragma once

#include "bacnet/encoding/tag.hpp"
#include "bacnet/services/common.hpp"
#include "bacnet/types/bytes.hpp"
#include "bacnet/types/error.hpp"
#include "bacnet/types/object_identifier.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace bacnet {

/// [0] the monitored property, [1] optional REAL increment, [2] whether
/// notifications carry a time of change.
struct COVReference {
    PropertyReference monitored_property;
    std::optional<float> cov_increment;
    bool timestamped = false;

    friend bool operator==(const COVReference&, const COVReference&) noexcept = default;
};

/// [0] the object, [1] its references.
struct COVSubscriptionSpecification {
    ObjectIdentifier monitored_object_identifier;
    std::vector<COVReference> cov_references;

    friend bool operator==(const COVSubscriptionSpecification&, const COVSubscriptionSpecification&) = default;
};

/// What is wrong with the timing fields of a subscription, if anything.
enum class COVTimingFault : std::uint8_t {
    None,
    OneFieldOnly,      // a lifetime without a delay, or a delay without one
    ZeroLifetime,      // a subscription lives a while
    DelayOutOfRange,   // more than an hour, or not less than the lifetime
};

/// Both timing fields or neither (the form of a cancellation); a non-zero
/// lifetime, and a maximum notification delay of at most 3600 seconds and
/// less than the lifetime.
COVTimingFault cov_timing_fault(std::optional<std::uint32_t> lifetime,
                                std::optional<std::uint32_t> max_notification_delay) noexcept;

/// [0] process, [1] confirmation flag, [2] optional lifetime and [3]
/// optional maximum notification delay (seconds), [4] the specifications.
/// An empty list without timing fields cancels the subscriber's context.
struct SubscribeCOVPropertyMultipleRequest {
    std::uint32_t subscriber_process_identifier = 0;
    bool issue_confirmed_notifications = false;
    std::optional<std::uint32_t> lifetime;
    std::optional<std::uint32_t> max_notification_delay;
    std::vector<COVSubscriptionSpecification> specs;

    /// Checks the timing fields (both or neither; a non-zero lifetime longer
    /// than the delay, the delay at most 3600), non-empty reference lists of
    /// at most 10000 references in all, no ALL/REQUIRED/OPTIONAL and the
    /// object identifiers before appending anything; an `Encoding` error
    /// otherwise.
    [[nodiscard]] static Result<void> try_encode(const SubscribeCOVPropertyMultipleRequest& request,
                                                 ByteBuffer& buffer);
    /// The whole service data. Counts, a missing or malformed flag and a
    /// forbidden property give `Reject` errors the server sends back as
    /// they are; the timing fields are left to the server.
    static Result<SubscribeCOVPropertyMultipleRequest> decode(std::span<const std::uint8_t> data);

    friend bool operator==(const SubscribeCOVPropertyMultipleRequest&,
                           const SubscribeCOVPropertyMultipleRequest&) = default;
};

/// A required primitive context Boolean `tag` at the reader: `Reject` 5 when it
/// is absent or another element stands there, `Reject` 10 when it is
/// malformed. A `Reject` carries only its reason, so `label` appears in no
/// message; it names the field at the call.
Result<bool> decode_required_bool(TagReader& reader, std::uint8_t tag, std::string_view label);

}  // namespace bacnet
