/*
 * Runs one master station's part in MS/TP token passing as a state machine that does no I/O and
 * reads no clock. The caller feeds it through on_frame(), on_timeout() and on_reply() and gets
 * back the frames to send, in order, and the time to wait next. queue_npdu() stores outgoing data
 * until a token hold lets it go; after that the token is passed on or an address is polled for a
 * new master. Received data goes to the queue the caller hands in. There is no locking, so calls
 * must be serialized.
 */
#include "bacnet/transport/mstp_master.hpp"

#include "bacnet/log.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

namespace bacnet {

namespace {

constexpr std::string_view mstp_master_target = "bacnet_transport::mstp";
/// The control octet's data-expecting-reply bit.
constexpr std::uint8_t npdu_expecting_reply_bit = 0x04;
/// While `token_count` is at most this, a token release passes the token;
/// beyond it the release polls for a new master.
constexpr std::uint8_t last_pass_before_poll = mstp_npoll - 2;

constexpr std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return (a + b - 1) / b; }

}  // namespace

// At 9600 baud the turnaround is 40 bit times, rounded up to 4167 us; the stale limit is 5110 bit
// times plus 100 ms, 532292 + 100000 = 632292 us; the reply window is 250 - (5 + 25) = 220 ms.
MstpTimings mstp_timings(std::uint32_t baud) noexcept {
    // Baud 0 counts as 1 to avoid a division by zero. The turnaround is then 40000 ms and the
    // window would be negative, hence the clamp to 0 below.
    const std::uint64_t rate = std::max<std::uint32_t>(baud, 1);
    const std::uint64_t turnaround_us = ceil_div(40'000'000, rate);
    const std::uint64_t stale_us = ceil_div(5'110'000'000ULL, rate) + 100'000;
    const std::int64_t window_ms = 250 - (static_cast<std::int64_t>(ceil_div(turnaround_us, 1000)) + 25);
    return MstpTimings{.turnaround = std::chrono::microseconds(turnaround_us),
                       .stale_assembly_limit = std::chrono::microseconds(stale_us),
                       .reply_window = std::chrono::milliseconds(std::max<std::int64_t>(window_ms, 0))};
}

// Decides by the second NPDU octet: 0x01 0x04 to a single station expects a reply, 0x01 0x00 does
// not. A broadcast and an NPDU shorter than two octets count as not expecting one.
MstpFrameType mstp_data_frame_type(std::uint8_t destination, std::span<const std::uint8_t> npdu) noexcept {
    if (destination != mstp_broadcast_station && npdu.size() >= 2 && (npdu[1] & npdu_expecting_reply_bit) != 0) {
        return MstpFrameType::BacnetDataExpectingReply;
    }
    return MstpFrameType::BacnetDataNotExpectingReply;
}

// next_station_ equal to the own address means that no successor is known.
MasterNode::MasterNode(const MasterNodeConfig& config)
    : config_(config),
      timings_(mstp_timings(config.baud)),
      next_station_(config.this_station),
      poll_station_(config.this_station) {}

Result<MasterNode> MasterNode::create(const MasterNodeConfig& config) {
    if (config.max_master > mstp_max_master) {
        return fail(Error::encoding(
            fmt::format("MS/TP max_master {} exceeds MAX_MASTER ({})", config.max_master, mstp_max_master)));
    }
    if (config.this_station > config.max_master) {
        return fail(Error::encoding(fmt::format("MS/TP this_station {} exceeds configured max_master ({})",
                                                config.this_station, config.max_master)));
    }
    return MasterNode(config);
}

// Stores the NPDU until the state machine holds the token and may send it. On either error the
// queue is unchanged.
Result<void> MasterNode::queue_npdu(std::uint8_t destination, Bytes npdu) {
    if (npdu.size() > mstp_max_data_length) {
        return fail(Error::encoding(fmt::format("MS/TP NPDU length {} exceeds standard-frame maximum {}",
                                                npdu.size(), mstp_max_data_length)));
    }
    if (tx_queue_.size() >= mstp_tx_queue_capacity) {
        return fail(Error::transport(std::make_error_code(std::errc::operation_would_block), "MS/TP TX queue full"));
    }
    tx_queue_.emplace_back(destination, std::move(npdu));
    return {};
}

MstpFrame MasterNode::control_frame(MstpFrameType type, std::uint8_t destination) const {
    return MstpFrame{.frame_type = type, .destination = destination, .source = config_.this_station, .data = {}};
}

// Needs a non-empty queue. Counts the frame against max_info_frames and ends the hold at the
// limit. For a frame that expects a reply it records whom to wait for, but leaves the state change
// to on_frame() and on_timeout(), which check the frame type and call enter_wait_for_reply().
MstpFrame MasterNode::send_queued_frame() {
    auto [destination, npdu] = std::move(tx_queue_.front());
    tx_queue_.pop_front();
    ++frame_count_;
    const MstpFrameType type = mstp_data_frame_type(destination, npdu);
    if (type == MstpFrameType::BacnetDataExpectingReply) {
        awaiting_reply_ = true;
        reply_station_ = destination;
    }
    if (frame_count_ >= config_.max_info_frames) state_ = MasterState::DONE_WITH_TOKEN;
    return MstpFrame{.frame_type = type, .destination = destination, .source = config_.this_station,
                     .data = std::move(npdu)};
}

MstpFrame MasterNode::poll_for_master_to(std::uint8_t station) {
    // Remembers how far the search has come, so that maintenance_poll() and poll_timeout() can go
    // on from there.
    poll_station_ = station;
    retry_count_ = 0;
    state_ = MasterState::POLL_FOR_MASTER;
    return control_frame(MstpFrameType::PollForMaster, station);
}

// With no successor known: poll the station after this one; otherwise pass
// the token to the successor.
MstpFrame MasterNode::pass_token_to_next() {
    // retry_count_ is left alone here; the callers clear it before they start a new pass.
    if (next_station_ == config_.this_station) return poll_for_master_to(next(config_.this_station));
    state_ = MasterState::PASS_TOKEN;
    return control_frame(MstpFrameType::Token, next_station_);
}

MstpFrame MasterNode::use_token() {
    if (can_send_more()) return send_queued_frame();
    state_ = MasterState::DONE_WITH_TOKEN;
    return done_with_token();
}

// Continues or ends a token hold in one of three cases: no successor known, sole master, or a
// successor to pass to. More data under the current hold comes first in all three. One frame is
// returned per call; on_frame() calls again while the state is still USE_TOKEN or DONE_WITH_TOKEN.
MstpFrame MasterNode::done_with_token() {
    const std::uint8_t ts = config_.this_station;
    if (!sole_master_ && next_station_ == ts) {
        if (can_send_more()) {
            state_ = MasterState::USE_TOKEN;
            return send_queued_frame();
        }
        return poll_for_master_to(next(ts));
    }
    if (sole_master_ && next_station_ != next(ts)) {
        if (can_send_more()) {
            state_ = MasterState::USE_TOKEN;
            return send_queued_frame();
        }
        const bool have_data = !tx_queue_.empty() && config_.max_info_frames != 0;
        if (have_data && token_count_ <= last_pass_before_poll) {
            // A sole master grants itself a new token hold.
            frame_count_ = 0;
            ++token_count_;
            state_ = MasterState::USE_TOKEN;
            return send_queued_frame();
        }
        // With nothing to send, a sole master jumps straight to the polling count and so spends
        // its idle time looking for other stations.
        if (!have_data && token_count_ <= last_pass_before_poll) token_count_ = last_pass_before_poll + 1;
        return maintenance_poll();
    }
    if (can_send_more()) {
        state_ = MasterState::USE_TOKEN;
        return send_queued_frame();
    }
    // Counts the passes since the last polling round. At mstp_npoll - 1 the count stays put, so
    // the releases that follow poll one address apiece until maintenance_poll() or a new successor
    // sets it back.
    if (token_count_ <= last_pass_before_poll) {
        ++token_count_;
        retry_count_ = 0;
        return pass_token_to_next();
    }
    return maintenance_poll();
}

// Searches the gap between this station and its successor, one address per call. With station 5
// and successor 9, three calls poll 6, 7 and 8; the fourth reaches 9, puts poll_station_ back to 5
// and token_count_ to 1, and passes the token instead.
MstpFrame MasterNode::maintenance_poll() {
    const std::uint8_t n = next(poll_station_);
    if (n != next_station_) return poll_for_master_to(n);
    retry_count_ = 0;
    token_count_ = 1;
    // A sole master has nobody to pass the token to, so its next round begins at once with another
    // poll.
    if (sole_master_) {
        const std::uint8_t station = next(next_station_);
        next_station_ = config_.this_station;
        return poll_for_master_to(station);
    }
    poll_station_ = config_.this_station;
    return pass_token_to_next();
}

// Nobody answered the poll in time. With a successor, the token goes there and the search rests
// until a later release. Without one, the next address is polled at once, until the search comes
// back to this station and makes it sole master.
MstpFrame MasterNode::poll_timeout() {
    const std::uint8_t ts = config_.this_station;
    if (!sole_master_) {
        if (next_station_ != ts) {
            retry_count_ = 0;
            state_ = MasterState::PASS_TOKEN;
            return control_frame(MstpFrameType::Token, next_station_);
        }
        const std::uint8_t n = next(poll_station_);
        if (n != ts) return poll_for_master_to(n);
        // Every address polled and nobody answered.
        sole_master_ = true;
    }
    // Set before sending, because send_queued_frame() changes the state only when the hold is used
    // up.
    state_ = MasterState::USE_TOKEN;
    frame_count_ = 0;
    if (config_.max_info_frames != 0 && !tx_queue_.empty()) return send_queued_frame();
    state_ = MasterState::DONE_WITH_TOKEN;
    return done_with_token();
}

void MasterNode::deliver(const MstpFrame& frame, bool is_broadcast, std::optional<ReplySender> reply,
                         const NpduSender& queue) const {
    if (!queue) return;
    // A full or closed queue drops the record, and with it any reply sender.
    (void)queue.try_send(ReceivedNpdu{.npdu = frame.data,
                                      .source_mac = SmallOctets{frame.source},
                                      .data_attributes = {},
                                      .is_broadcast = is_broadcast,
                                      .reply = std::move(reply)});
}

// Returns the direct answer to the frame, if there is one. Leaving the state at USE_TOKEN or
// DONE_WITH_TOKEN tells on_frame() to go on and use or release the token.
std::optional<MstpFrame> MasterNode::handle_received_frame(const MstpFrame& frame, const NpduSender& queue) {
    const std::uint8_t ts = config_.this_station;
    // Any frame on the line means the successor took the token.
    if (state_ == MasterState::PASS_TOKEN) state_ = MasterState::IDLE;
    // The step above does not look at the destination, so a frame for another station also stops
    // the token retries.
    const bool for_us = frame.destination == ts;

    switch (frame.frame_type) {
        case MstpFrameType::Token:
            // A token is ignored while a request awaits its answer; taking it would overwrite
            // ANSWER_DATA_REQUEST.
            if (!for_us || data_request_pending_) return std::nullopt;
            BACNET_LOG(debug, mstp_master_target, "received token", ("src", frame.source));
            sole_master_ = false;
            state_ = MasterState::USE_TOKEN;
            frame_count_ = 0;
            retry_count_ = 0;
            return std::nullopt;

        case MstpFrameType::PollForMaster:
            if (!for_us) return std::nullopt;
            BACNET_LOG(debug, mstp_master_target, "replying to PollForMaster", ("src", frame.source));
            return control_frame(MstpFrameType::ReplyToPollForMaster, frame.source);

        case MstpFrameType::ReplyToPollForMaster:
            if (state_ != MasterState::POLL_FOR_MASTER || !for_us) return std::nullopt;
            BACNET_LOG(debug, mstp_master_target, "PFM reply — new successor", ("src", frame.source));
            next_station_ = frame.source;
            sole_master_ = false;
            poll_station_ = ts;
            token_count_ = 0;
            retry_count_ = 0;
            // A reply carrying the own address would make this station its own successor, so the
            // search starts again.
            if (frame.source == ts) return poll_for_master_to(next(ts));
            state_ = MasterState::PASS_TOKEN;
            return control_frame(MstpFrameType::Token, next_station_);

        case MstpFrameType::TestRequest:
            if (!for_us) return std::nullopt;
            return MstpFrame{.frame_type = MstpFrameType::TestResponse, .destination = frame.source, .source = ts,
                             .data = frame.data};

        case MstpFrameType::BacnetDataExpectingReply: {
            // One request is open at a time: another is dropped until finish_data_request() or
            // abandon_data_request() clears the flag.
            if (!for_us || data_request_pending_) return std::nullopt;
            state_ = MasterState::ANSWER_DATA_REQUEST;
            data_request_pending_ = true;
            requester_ = frame.source;
            // The application gets the sending end along with the NPDU. If deliver() drops it, the
            // request stays open here and is answered with Reply Postponed when the reply window
            // runs out at the latest.
            auto [reply_tx, reply_rx] = runtime::make_oneshot<Bytes>();
            reply_receiver_ = std::move(reply_rx);
            deliver(frame, false, std::move(reply_tx), queue);
            return std::nullopt;
        }

        case MstpFrameType::BacnetDataNotExpectingReply:
            if (frame.destination == mstp_broadcast_station) {
                deliver(frame, true, std::nullopt, queue);
            } else if (for_us && state_ == MasterState::WAIT_FOR_REPLY) {
                // A data frame for this station ends the wait whoever sent it, but is delivered
                // only when it comes from the station that was asked. DONE_WITH_TOKEN lets
                // on_frame() go on with the hold in the same call.
                if (awaiting_reply_ && frame.source == reply_station_) deliver(frame, false, std::nullopt, queue);
                awaiting_reply_ = false;
                state_ = MasterState::DONE_WITH_TOKEN;
            } else if (for_us) {
                deliver(frame, false, std::nullopt, queue);
            }
            return std::nullopt;

        case MstpFrameType::ReplyPostponed:
            if (state_ == MasterState::WAIT_FOR_REPLY && for_us) {
                awaiting_reply_ = false;
                state_ = MasterState::DONE_WITH_TOKEN;
            }
            return std::nullopt;

        case MstpFrameType::TestResponse:
        default:
            return std::nullopt;
    }
}

// An oversize reply fails before any state changes, so the request is still open and on_reply()
// has to abandon it. Otherwise the requester gets the data in a frame that expects no reply, or
// Reply Postponed for nullopt. The node does not hold the token here, so it returns to IDLE.
Result<MstpFrame> MasterNode::finish_data_request(std::optional<Bytes> reply) {
    if (reply && reply->size() > mstp_max_data_length) {
        return fail(Error::encoding(fmt::format("MS/TP application reply length {} exceeds standard-frame maximum {}",
                                                reply->size(), mstp_max_data_length)));
    }
    if (!data_request_pending_) return fail(Error::encoding("MS/TP has no pending data request to complete"));
    data_request_pending_ = false;
    reply_receiver_.reset();
    state_ = MasterState::IDLE;
    if (reply) {
        return MstpFrame{.frame_type = MstpFrameType::BacnetDataNotExpectingReply, .destination = requester_,
                         .source = config_.this_station, .data = std::move(*reply)};
    }
    return control_frame(MstpFrameType::ReplyPostponed, requester_);
}

void MasterNode::abandon_data_request() {
    data_request_pending_ = false;
    reply_receiver_.reset();
    state_ = MasterState::IDLE;
}

std::optional<runtime::OneshotReceiver<Bytes>> MasterNode::take_reply_receiver() noexcept {
    // A moved-from optional would still count as engaged; the exchange leaves a real nullopt
    // behind.
    return std::exchange(reply_receiver_, std::nullopt);
}

void MasterNode::reset_transmit_state() noexcept {
    tx_queue_.clear();
    state_ = MasterState::IDLE;
    awaiting_reply_ = false;
}

std::optional<MstpFrame> MasterNode::apply_timeout() {
    const std::uint8_t ts = config_.this_station;
    switch (state_) {
        case MasterState::IDLE:
            // The first silence produces no frame. on_timeout() adds a wait that depends on the
            // address, and a poll goes out only if that runs out as well.
            state_ = MasterState::NO_TOKEN;
            retry_count_ = 0;
            return std::nullopt;
        case MasterState::NO_TOKEN:
            return poll_for_master_to(next(ts));
        case MasterState::USE_TOKEN:
        case MasterState::DONE_WITH_TOKEN:
            state_ = MasterState::DONE_WITH_TOKEN;
            return done_with_token();
        case MasterState::PASS_TOKEN:
            if (next_station_ == ts) return poll_for_master_to(next(ts));
            // A frame heard between two attempts moves the state to IDLE and so ends the retries.
            if (retry_count_ < mstp_nretry_token) {
                ++retry_count_;
                return control_frame(MstpFrameType::Token, next_station_);
            }
            // The successor is gone: look for another from the station after it.
            poll_station_ = next(next_station_);
            // Has to follow the line above, which still needs the old successor: when station 5
            // loses successor 9, the poll goes to 10 and next_station_ returns to 5.
            next_station_ = ts;
            retry_count_ = 0;
            token_count_ = 0;
            // The station after the lost successor is this one. No frame goes out now; the next
            // timeout finds USE_TOKEN and continues through done_with_token().
            if (poll_station_ == ts) {
                sole_master_ = true;
                state_ = MasterState::USE_TOKEN;
                frame_count_ = 0;
                return std::nullopt;
            }
            state_ = MasterState::POLL_FOR_MASTER;
            return control_frame(MstpFrameType::PollForMaster, poll_station_);
        case MasterState::WAIT_FOR_REPLY:
            awaiting_reply_ = false;
            // Marks the hold as used up, so that no more data goes out under it after a missing
            // answer.
            frame_count_ = config_.max_info_frames;
            state_ = MasterState::DONE_WITH_TOKEN;
            return done_with_token();
        case MasterState::POLL_FOR_MASTER:
            return poll_timeout();
        case MasterState::ANSWER_DATA_REQUEST:
        default:
            return std::nullopt;
    }
}

std::chrono::milliseconds MasterNode::state_timer(MasterState state) const noexcept {
    switch (state) {
        case MasterState::IDLE:
        case MasterState::NO_TOKEN: return mstp_no_token_time;
        case MasterState::WAIT_FOR_REPLY: return mstp_reply_timeout;
        case MasterState::POLL_FOR_MASTER: return std::chrono::milliseconds(slot_time_ms_);
        case MasterState::ANSWER_DATA_REQUEST: return timings_.reply_window;
        case MasterState::USE_TOKEN:
        case MasterState::DONE_WITH_TOKEN:
        case MasterState::PASS_TOKEN:
        default: return mstp_usage_time;
    }
}

// With max_info_frames 2, a known successor, no poll due and three queued NPDUs that expect no
// reply, a token yields two data frames and then a Token, all in one result; the third NPDU waits
// for a later hold. A frame that expects a reply cuts the burst short.
MasterActions MasterNode::on_frame(const MstpFrame& frame, const NpduSender& queue) {
    MasterActions actions;
    if (auto answer = handle_received_frame(frame, queue)) actions.frames.push_back(std::move(*answer));
    // Each pass sends a queued frame or releases the token; the cap only
    // guards against a release that never ends the hold.
    const std::size_t max_passes = tx_queue_.size() + 2 * std::size_t{mstp_npoll} + 2;
    for (std::size_t pass = 0; pass < max_passes; ++pass) {
        if (state_ != MasterState::USE_TOKEN && state_ != MasterState::DONE_WITH_TOKEN) break;
        MstpFrame next_frame = state_ == MasterState::USE_TOKEN ? use_token() : done_with_token();
        const MstpFrameType type = next_frame.frame_type;
        actions.frames.push_back(std::move(next_frame));
        if (type == MstpFrameType::BacnetDataExpectingReply) {
            enter_wait_for_reply();
            break;
        }
        if (type == MstpFrameType::Token || type == MstpFrameType::PollForMaster) break;
        if (state_ == MasterState::USE_TOKEN && tx_queue_.empty() && frame_count_ >= config_.max_info_frames) break;
    }
    actions.timer = state_timer(state_);
    return actions;
}

// Unlike on_frame(), this sends one frame at most; an unfinished hold goes on at the next frame or
// timeout.
MasterActions MasterNode::on_timeout() {
    // Kept because apply_timeout() changes state_, while the timer below depends on the state that
    // ran out.
    const MasterState before = state_;
    if (before == MasterState::ANSWER_DATA_REQUEST) {
        // An answer that already lies in the channel still goes out.
        std::optional<Bytes> reply;
        if (reply_receiver_) reply = reply_receiver_->try_receive();
        return on_reply(std::move(reply));
    }
    MasterActions actions;
    if (auto frame = apply_timeout()) {
        if (frame->frame_type == MstpFrameType::BacnetDataExpectingReply) enter_wait_for_reply();
        actions.frames.push_back(std::move(*frame));
    }
    const auto slot = std::chrono::milliseconds(slot_time_ms_);
    switch (before) {
        case MasterState::IDLE:
            // Spreads the stations out: station 3 waits three slots longer than station 0, so the
            // lowest address polls first.
            actions.timer = mstp_no_token_time + config_.this_station * slot;
            break;
        case MasterState::NO_TOKEN: actions.timer = slot; break;
        case MasterState::PASS_TOKEN: actions.timer = mstp_usage_time; break;
        default:
            actions.timer = state_ == MasterState::POLL_FOR_MASTER  ? slot
                            : state_ == MasterState::WAIT_FOR_REPLY ? mstp_reply_timeout
                                                                    : mstp_usage_time;
            break;
    }
    return actions;
}

// Closes the open request, with nullopt standing for no answer yet. After a rejected reply the
// request is abandoned without a frame, or the node would stay in ANSWER_DATA_REQUEST.
MasterActions MasterNode::on_reply(std::optional<Bytes> reply) {
    MasterActions actions{.frames = {}, .timer = mstp_usage_time};
    auto answer = finish_data_request(std::move(reply));
    if (!answer) {
        BACNET_LOG(warn, mstp_master_target, fmt::format("MS/TP application reply rejected: {}", answer.error()));
        abandon_data_request();
        return actions;
    }
    actions.frames.push_back(std::move(*answer));
    return actions;
}

}  // namespace bacnet
