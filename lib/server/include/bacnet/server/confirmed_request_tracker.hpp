// The duplicate filter of confirmed requests. A request is a duplicate of
// an admitted one when it comes from the same peer with the same invoke
// identifier, the same header and the same service data octets; the same
// identifier with other octets is a new request. A duplicate of a request
// still being handled is dropped; a duplicate of an answered one gets the
// kept reply again, so a requester whose reply was lost still gets it.
// Thread-safe; the lock is held only for the short bookkeeping steps.
#pragma once

#include "bacnet/encoding/apdu.hpp"
#include "bacnet/encoding/npdu.hpp"
#include "bacnet/types/bytes.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <variant>

namespace bacnet {

class ConfirmedRequestTracker {
public:
    using Instant = std::chrono::steady_clock::time_point;

    static constexpr std::size_t capacity = 256;
    static constexpr std::chrono::seconds retention{60};
    /// Requests with more service data than this are not tracked.
    static constexpr std::size_t max_tracked_octets = 65536;
    /// A longer reply (never an unsegmented one) is not kept.
    static constexpr std::size_t max_kept_reply_octets = 1476;

private:
    struct Shared;

public:
    /// The admission of one request. Completing it keeps the reply for
    /// duplicates; releasing it uncompleted forgets the request, so that a
    /// retry is handled afresh.
    class PendingConfirmedRequest {
    public:
        PendingConfirmedRequest() = default;
        PendingConfirmedRequest(PendingConfirmedRequest&& other) noexcept;
        PendingConfirmedRequest& operator=(PendingConfirmedRequest&& other) noexcept;
        ~PendingConfirmedRequest();

        bool tracked() const noexcept { return shared_ != nullptr; }
        /// `reply`: the encoded reply APDU to send again to a duplicate;
        /// absent when the request got none or a segmented one.
        void complete(std::optional<Bytes> reply);
        void complete_at(Instant now, std::optional<Bytes> reply);

    private:
        friend class ConfirmedRequestTracker;
        PendingConfirmedRequest(std::shared_ptr<Shared> shared, std::uint64_t number)
            : shared_(std::move(shared)), number_(number) {}
        void release() noexcept;

        std::shared_ptr<Shared> shared_;
        std::uint64_t number_ = 0;
    };

    /// A repetition of an admitted request: `reply` is the reply to send
    /// again, absent while the first copy is still being handled.
    struct Duplicate {
        std::optional<Bytes> reply;
    };

    using Admission = std::variant<Duplicate, PendingConfirmedRequest>;

    ConfirmedRequestTracker();

    Admission begin(std::span<const std::uint8_t> mac, const std::optional<NpduAddress>& routed_source,
                    const ConfirmedRequest& request);
    Admission begin_at(Instant now, std::span<const std::uint8_t> mac,
                       const std::optional<NpduAddress>& routed_source, const ConfirmedRequest& request);

    std::size_t size() const;

private:
    std::shared_ptr<Shared> shared_;
};

}  // namespace bacnet
