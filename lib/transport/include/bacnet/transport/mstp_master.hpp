// The token-passing state machine of an MS/TP master station. It decides
// when this station may transmit, which queued NPDU goes next and with which
// frame type, when to pass the token and to whom, when to poll for new
// masters, and how polls, test requests and Data-Expecting-Reply requests are
// answered. It does no input or output and owns no timer: the port feeds it
// every decoded frame and every time-out of the per-state timer, transmits
// the frames it returns and arms the timer for the duration it names.
//
// Two levels of use:
//  - the single steps (`handle_received_frame`, `use_token`,
//    `done_with_token`, `poll_timeout`, `finish_data_request`, ...);
//  - the port-facing steps `on_frame`, `on_timeout` and `on_reply`, which
//    run those single steps the way the port task does and answer with the
//    frames to send in order and the timer to arm.
// Every operation is synchronous and runs with the node locked by its owner.
#pragma once

#include "bacnet/runtime/oneshot.hpp"
#include "bacnet/transport/mstp_frame.hpp"
#include "bacnet/transport/transport_port.hpp"
#include "bacnet/types/bytes.hpp"
#include "bacnet/types/error.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

namespace bacnet {

/// The states of the master node.
enum class MasterState : std::uint8_t {
    IDLE = 0,
    NO_TOKEN = 1,
    USE_TOKEN = 2,
    DONE_WITH_TOKEN = 3,
    PASS_TOKEN = 4,
    WAIT_FOR_REPLY = 5,
    POLL_FOR_MASTER = 6,
    ANSWER_DATA_REQUEST = 7,
};

/// The upper bound of `max_master`.
inline constexpr std::uint8_t mstp_max_master = 127;
/// Polls for master are made once `token_count` passes this many token passes.
inline constexpr std::uint8_t mstp_npoll = 50;
inline constexpr std::uint8_t mstp_nretry_token = 1;
inline constexpr std::size_t mstp_tx_queue_capacity = 256;
/// Tslot.
inline constexpr std::chrono::milliseconds mstp_slot_time{10};
/// Timer of IDLE and NO_TOKEN (Tno_token).
inline constexpr std::chrono::milliseconds mstp_no_token_time{500};
/// Timer of USE_TOKEN, DONE_WITH_TOKEN and PASS_TOKEN (Tusage_timeout), and
/// after an answer to a data request.
inline constexpr std::chrono::milliseconds mstp_usage_time{20};
/// Timer of WAIT_FOR_REPLY (Treply_timeout).
inline constexpr std::chrono::milliseconds mstp_reply_timeout{255};

struct MasterNodeConfig {
    std::uint32_t baud = 38400;
    /// TS.
    std::uint8_t this_station = 0;
    std::uint8_t max_master = mstp_max_master;
    std::uint8_t max_info_frames = 1;
};

/// The line timings a baud rate gives (integer arithmetic, divisions
/// rounded up).
struct MstpTimings {
    /// 40 bit times before this station transmits after receiving.
    std::chrono::microseconds turnaround{};
    /// A partial frame older than this (511 octets of 10 bits, plus 100 ms)
    /// is stale.
    std::chrono::microseconds stale_assembly_limit{};
    /// How long the application has to answer a Data-Expecting-Reply before
    /// Reply Postponed goes out: 250 ms less the turnaround (rounded up to
    /// ms) and 25 ms, not below 0.
    std::chrono::milliseconds reply_window{};

    friend bool operator==(const MstpTimings&, const MstpTimings&) noexcept = default;
};

/// The timings at `baud`, which must be above 0.
MstpTimings mstp_timings(std::uint32_t baud) noexcept;

/// Frames to transmit in this order, then the per-state timer to arm for
/// `timer` from now (or, while a reply deadline is set, at that deadline).
struct MasterActions {
    std::vector<MstpFrame> frames;
    std::chrono::milliseconds timer{};
};

class MasterNode {
public:
    /// Fails with an `Encoding` error when `max_master` is above 127 or
    /// `this_station` above `max_master`.
    [[nodiscard]] static Result<MasterNode> create(const MasterNodeConfig& config);

    MasterNode(MasterNode&&) noexcept = default;
    MasterNode& operator=(MasterNode&&) noexcept = default;

    // ---- single steps --------------------------------------------------

    /// Appends `npdu` for `destination` (255: broadcast). Refuses an NPDU over
    /// 501 octets (`Encoding`) and a full queue of 256 (`Transport`, would
    /// block, "MS/TP TX queue full").
    [[nodiscard]] Result<void> queue_npdu(std::uint8_t destination, Bytes npdu);

    /// Reacts to one decoded frame, whatever its destination; deliveries are
    /// offered to `queue` without waiting. The answer to send, if any.
    std::optional<MstpFrame> handle_received_frame(const MstpFrame& frame, const NpduSender& queue);

    /// USE_TOKEN: the next queued frame, or the token release.
    MstpFrame use_token();
    /// DONE_WITH_TOKEN: more data, a token pass or a poll for master.
    MstpFrame done_with_token();
    /// POLL_FOR_MASTER ran out without a reply.
    MstpFrame poll_timeout();

    /// Answers the pending Data-Expecting-Reply: `reply` in a
    /// Data-Not-Expecting-Reply, or without a reply an empty Reply Postponed;
    /// state IDLE. Refuses a reply over 501 octets and a missing request
    /// (`Encoding`), leaving the node unchanged.
    [[nodiscard]] Result<MstpFrame> finish_data_request(std::optional<Bytes> reply);
    /// Forgets the pending request without answering; state IDLE.
    void abandon_data_request();

    /// The time-out transition of the current state, except
    /// ANSWER_DATA_REQUEST, whose time-out the owner resolves with
    /// `finish_data_request` (this then changes nothing and returns nothing).
    /// A Data-Expecting-Reply returned here still needs
    /// `enter_wait_for_reply`.
    std::optional<MstpFrame> apply_timeout();

    /// The port sent a Data-Expecting-Reply from this node.
    void enter_wait_for_reply() noexcept { state_ = MasterState::WAIT_FOR_REPLY; }

    /// The receiving end of the current request's answer channel, for the
    /// owner to wait on; absent once taken or when no request is pending.
    std::optional<runtime::OneshotReceiver<Bytes>> take_reply_receiver() noexcept;

    /// At port stop: the transmit queue emptied, IDLE, no reply awaited.
    void reset_transmit_state() noexcept;

    // ---- port-facing steps ----------------------------------------------

    /// A decoded frame: `handle_received_frame`, then, while the node holds
    /// the token, `use_token` / `done_with_token` until a Data-Expecting-Reply
    /// (the node then enters WAIT_FOR_REPLY), a Token or a PollForMaster, or
    /// USE_TOKEN with an empty queue and the frame budget spent. The timer is
    /// that of the resulting state (ANSWER_DATA_REQUEST: the reply window).
    MasterActions on_frame(const MstpFrame& frame, const NpduSender& queue);

    /// The per-state timer ran out: the time-out transition, at most one
    /// frame, and the next timer (after IDLE: 500 ms + TS x Tslot). A
    /// Data-Expecting-Reply sent here puts the node in WAIT_FOR_REPLY. In
    /// ANSWER_DATA_REQUEST this is `on_reply` with whatever answer lies in
    /// the reply receiver the node still holds; an owner that took the
    /// receiver calls `on_reply` with its contents instead.
    MasterActions on_timeout();

    /// The application's answer to the pending request arrived, its sender
    /// was dropped (nothing), or the reply deadline passed (nothing): the
    /// answer or Reply Postponed, then 20 ms. A refused answer (over 501
    /// octets, or no request pending) is logged, the request abandoned and
    /// nothing is sent.
    MasterActions on_reply(std::optional<Bytes> reply);

    /// The timer of `state` while in it (ANSWER_DATA_REQUEST: the reply
    /// window at this node's baud rate).
    std::chrono::milliseconds state_timer(MasterState state) const noexcept;

    // ---- observers ------------------------------------------------------

    MasterState state() const noexcept { return state_; }
    const MasterNodeConfig& config() const noexcept { return config_; }
    const MstpTimings& timings() const noexcept { return timings_; }
    std::uint8_t this_station() const noexcept { return config_.this_station; }
    std::uint8_t next_station() const noexcept { return next_station_; }
    std::uint8_t poll_station() const noexcept { return poll_station_; }
    std::uint8_t token_count() const noexcept { return token_count_; }
    std::uint8_t frame_count() const noexcept { return frame_count_; }
    std::uint8_t retry_count() const noexcept { return retry_count_; }
    bool sole_master() const noexcept { return sole_master_; }
    bool data_request_pending() const noexcept { return data_request_pending_; }
    std::uint8_t requester() const noexcept { return requester_; }
    bool awaiting_reply() const noexcept { return awaiting_reply_; }
    std::uint8_t reply_station() const noexcept { return reply_station_; }
    std::size_t queued() const noexcept { return tx_queue_.size(); }
    std::uint64_t slot_time_ms() const noexcept { return slot_time_ms_; }

    /// The station after `station`: one up, wrapping to 0 after `max_master`.
    std::uint8_t next(std::uint8_t station) const noexcept {
        return station < config_.max_master ? static_cast<std::uint8_t>(station + 1) : 0;
    }

private:
    explicit MasterNode(const MasterNodeConfig& config);

    MstpFrame send_queued_frame();
    MstpFrame maintenance_poll();
    MstpFrame poll_for_master_to(std::uint8_t station);
    MstpFrame pass_token_to_next();
    MstpFrame control_frame(MstpFrameType type, std::uint8_t destination) const;
    void deliver(const MstpFrame& frame, bool is_broadcast, std::optional<ReplySender> reply,
                 const NpduSender& queue) const;
    bool can_send_more() const noexcept { return frame_count_ < config_.max_info_frames && !tx_queue_.empty(); }

    std::optional<runtime::OneshotReceiver<Bytes>> reply_receiver_;
    std::deque<std::pair<std::uint8_t, Bytes>> tx_queue_;
    MasterNodeConfig config_;
    MstpTimings timings_;
    std::uint64_t slot_time_ms_ = 10;
    bool data_request_pending_ = false;
    std::uint8_t requester_ = 0;
    bool awaiting_reply_ = false;
    std::uint8_t reply_station_ = 0;
    bool sole_master_ = false;
    MasterState state_ = MasterState::IDLE;
    std::uint8_t next_station_ = 0;
    std::uint8_t poll_station_ = 0;
    std::uint8_t token_count_ = mstp_npoll;
    std::uint8_t frame_count_ = 0;
    std::uint8_t retry_count_ = 0;
};

/// The frame type a queued NPDU goes out with: Data-Expecting-Reply for a
/// unicast whose NPDU control octet (the second) has the expecting-reply bit
/// (0x04), Data-Not-Expecting-Reply otherwise.
MstpFrameType mstp_data_frame_type(std::uint8_t destination, std::span<const std::uint8_t> npdu) noexcept;

}  // namespace bacnet
