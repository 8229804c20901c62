// The duplicate filter of confirmed requests, the responding half of a
// transaction. A request is a copy of an admitted one when it comes from the
// same peer with the same invoke identifier, the same header and the same
// service data octets. A copy that arrives while the first is still being
// handled (its reply not yet gone out, or its segmented Complex-ACK still
// being sent) is dropped. Once the reply has gone out the request is
// forgotten: clients reuse their invoke identifiers (after 256 requests, or
// at once when they use one identifier for every request), so an identical
// request later is a new request and is handled afresh.
// It belongs to the server's strand, where the requests are admitted and
// answered; the guards are released there too.
#pragma once

#include "bacnet/encoding/apdu.hpp"
#include "bacnet/encoding/npdu.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>

namespace bacnet {

class ConfirmedRequestTracker {
public:
    /// Requests being handled at once that are tracked; more are handled
    /// untracked.
    static constexpr std::size_t capacity = 256;
    /// Requests with more service data than this are not tracked.
    static constexpr std::size_t max_tracked_octets = 65536;

private:
    struct Shared;

public:
    /// The admission of one request, held while it is handled. The request
    /// is forgotten when `complete` is called, as its reply goes out, or
    /// when the guard is released, whichever comes first.
    class PendingConfirmedRequest {
    public:
        PendingConfirmedRequest() = default;
        PendingConfirmedRequest(PendingConfirmedRequest&& other) noexcept;
        PendingConfirmedRequest& operator=(PendingConfirmedRequest&& other) noexcept;
        ~PendingConfirmedRequest();

        bool tracked() const noexcept { return shared_ != nullptr; }
        /// The transaction is over: a copy from now on is a new request.
        void complete() noexcept;

    private:
        friend class ConfirmedRequestTracker;
        PendingConfirmedRequest(std::shared_ptr<Shared> shared, std::uint64_t number)
            : shared_(std::move(shared)), number_(number) {}

        std::shared_ptr<Shared> shared_;
        std::uint64_t number_ = 0;
    };

    ConfirmedRequestTracker();

    /// The guard of a request to handle (untracked when it is too long or
    /// 256 are being handled), or nothing for a copy of a request still
    /// being handled, which is dropped without reply.
    std::optional<PendingConfirmedRequest> begin(std::span<const std::uint8_t> mac,
                                                 const std::optional<NpduAddress>& routed_source,
                                                 const ConfirmedRequest& request);

    /// The requests being handled.
    std::size_t size() const;

private:
    std::shared_ptr<Shared> shared_;
};

}  // namespace bacnet
