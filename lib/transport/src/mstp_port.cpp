/*
 * Drives a MasterNode over a serial port. One task on a strand reads octets, assembles frames,
 * hands them to the node, writes what it returns and re-arms the timer. MstpLink holds what lies
 * between line and node: the partial frame, the encoded batch, the pending answer and the
 * deadline. MstpTransport starts and stops the task and runs its sends on the same strand, so the
 * node needs no lock. The serial port moves into the task on start(), so an instance can be
 * started once.
 */
#include "bacnet/transport/mstp_port.hpp"

#include "bacnet/log.hpp"
#include "bacnet/runtime/doorbell.hpp"
#include "bacnet/runtime/strand.hpp"
#include "bacnet/runtime/wait_signal.hpp"
#include "peer_addresses.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <system_error>
#include <utility>

namespace bacnet {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::string_view mstp_port_target = "bacnet_transport::mstp";

constexpr std::array<std::uint32_t, 6> standard_bauds{9600, 19200, 38400, 57600, 76800, 115200};

}  // namespace

// ---- options ---------------------------------------------------------------

std::optional<std::string_view> mstp_option_problem(const MstpOptions& options) noexcept {
    // The first problem found is returned, as a view of a string literal that stays valid. A
    // missing port has to be caught here because open_mstp_transport() dereferences it after this
    // check.
    if (!options.serial_port) return "serial_port is required for transport='mstp'";
    if (std::ranges::find(standard_bauds, options.baud) == standard_bauds.end()) {
        return "mstp_baud must be one of 9600, 19200, 38400, 57600, 76800, or 115200";
    }
    if (options.mac > mstp_max_master) return "mstp_mac must be in 0..=127";
    if (options.max_master > mstp_max_master) return "mstp_max_master must be in 0..=127";
    if (options.mac > options.max_master) return "mstp_mac must be <= mstp_max_master";
    if (options.max_info_frames == 0) return "mstp_max_info_frames must be in 1..=255";
    return std::nullopt;
}

// ---- frame assembly ----------------------------------------------------------

std::vector<MstpFrame> assemble_host_chunk(std::vector<std::uint8_t>& assembly, std::span<const std::uint8_t> octets) {
    // Appends the octets to the assembly and takes out complete frames in order; an unfinished
    // rest stays for the next call. Long input is fed in pieces, so the assembly does not grow
    // beyond mstp_max_frame_size.
    std::vector<MstpFrame> frames;
    const auto drop_front = [&assembly](std::size_t count) {
        assembly.erase(assembly.begin(), assembly.begin() + static_cast<std::ptrdiff_t>(count));
    };
    while (!octets.empty()) {
        // Makes room for at least one octet, without which the outer loop could not advance.
        while (assembly.size() >= mstp_max_frame_size) {
            BACNET_LOG(warn, mstp_port_target, "MS/TP: full incomplete host assembly, discarding one byte");
            drop_front(1);
        }
        const std::size_t room = std::min(octets.size(), mstp_max_frame_size - assembly.size());
        assembly.insert(assembly.end(), octets.begin(), octets.begin() + static_cast<std::ptrdiff_t>(room));
        octets = octets.subspan(room);

        bool waiting_for_more = false;
        bool preamble_found = true;
        while (assembly.size() >= 2) {
            const std::array<std::uint8_t, 2> preamble{mstp_preamble_1, mstp_preamble_2};
            const auto at = std::ranges::search(assembly, preamble);
            if (at.empty()) {
                preamble_found = false;
                break;
            }
            drop_front(static_cast<std::size_t>(at.begin() - assembly.begin()));
            const MstpDecodeOutcome outcome = decode_frame_stream(assembly);
            if (const auto* frame = outcome.frame()) {
                // The outcome holds its own copy of the data, so the octets can go before the
                // frame is stored.
                drop_front(frame->consumed);
                frames.push_back(frame->frame);
            } else if (outcome.incomplete()) {
                waiting_for_more = true;
                break;
            } else {
                // Dropping at least one octet keeps the loop from decoding the same position
                // again; the upper bound keeps the erase inside the assembly.
                drop_front(std::clamp<std::size_t>(outcome.skip()->count, 1, assembly.size()));
            }
        }
        // The unfinished frame stays, and octets left in this chunk are appended to it on the next
        // turn.
        if (waiting_for_more) continue;
        if (!preamble_found || assembly.size() < 2) {
            // No preamble left: keep only a 0x55 that may begin one split
            // across reads.
            const bool keep = !assembly.empty() && assembly.back() == mstp_preamble_1;
            assembly.clear();
            if (keep) assembly.push_back(mstp_preamble_1);
        }
    }
    return frames;
}

// ---- the port task's state -------------------------------------------------

MstpLink::MstpLink(const MstpTimings& timings, Clock::time_point now)
    : timings_(timings),
      last_octets_(now),
      timer_deadline_(now + mstp_no_token_time),
      next_duration_(mstp_no_token_time) {
    // The assembly is capped at this size, so appending does not reallocate it.
    assembly_.reserve(mstp_max_frame_size);
}

std::vector<MstpFrame> MstpLink::take_octets(std::span<const std::uint8_t> octets, Clock::time_point now) {
    // An empty read must not refresh last_octets_, or a stale partial frame would be kept longer.
    if (octets.empty()) return {};
    if (!assembly_.empty()) {
        const auto elapsed = now - last_octets_;
        // At 9600 baud the limit is 632.292 ms, so a gap of 700 ms discards the partial frame.
        // Otherwise new octets would be read as its continuation.
        if (elapsed > timings_.stale_assembly_limit) {
            BACNET_LOG(debug, mstp_port_target,
                       fmt::format("MS/TP: host stale partial frame timeout ({}), discarding partial assembly",
                                   compact_duration(elapsed)));
            assembly_.clear();
        }
    }
    last_octets_ = now;
    return assemble_host_chunk(assembly_, octets);
}

// The ends are running totals: two frames without data, at 8 octets apiece, give 8 and 16. A
// failure drops that frame and those after it, while earlier ones stay in the batch.
void MstpLink::encode(const std::vector<MstpFrame>& frames) {
    for (const MstpFrame& frame : frames) {
        if (auto encoded = encode_frame(batch_.octets, frame); !encoded) {
            BACNET_LOG(warn, mstp_port_target, fmt::format("MS/TP encode error: {}", encoded.error()));
            return;
        }
        batch_.ends.push_back(batch_.octets.size());
    }
}

// Returns whether the caller is to write the batch and re-arm the timer. True with an empty batch
// is normal: the node had nothing to send, but its wait starts anew.
bool MstpLink::on_frame(MasterNode& node, const MstpFrame& frame, const NpduSender& queue) {
    batch_.clear();
    MasterActions actions = node.on_frame(frame, queue);
    if (!reply_receiver_ && node.state() == MasterState::ANSWER_DATA_REQUEST) {
        // Takes the receiver over from the node, so the answer is awaited here. The deadline runs
        // from the arrival of the octets, so time spent on handling them counts toward the reply
        // window.
        reply_receiver_ = node.take_reply_receiver();
        if (reply_receiver_) reply_deadline_ = last_octets_ + timings_.reply_window;
    }
    encode(actions.frames);
    // The answer the node gave to the frame itself could not be encoded:
    // this frame is done, with no write and the timer as it was.
    if (!actions.frames.empty() && batch_.empty()) return false;
    next_duration_ = actions.timer;
    return true;
}

void MstpLink::on_reply(MasterNode& node, std::optional<Bytes> reply) {
    batch_.clear();
    // Both are cleared so that arm_timer() goes back to the wait the node asks for.
    reply_receiver_.reset();
    reply_deadline_.reset();
    MasterActions actions = node.on_reply(std::move(reply));
    encode(actions.frames);
    next_duration_ = actions.timer;
}

// The node's on_timeout() would look into its own receiver, which on_frame() has taken away. An
// open request is therefore settled here through on_reply(), and other states go to the node.
void MstpLink::on_timer(MasterNode& node) {
    batch_.clear();
    MasterActions actions;
    if (node.state() == MasterState::ANSWER_DATA_REQUEST) {
        // Whatever the application has sent by now answers; otherwise the
        // channel is closed and Reply Postponed goes out.
        std::optional<Bytes> answer;
        if (reply_receiver_) answer = reply_receiver_->try_receive();
        reply_receiver_.reset();
        reply_deadline_.reset();
        actions = node.on_reply(std::move(answer));
    } else {
        actions = node.on_timeout();
    }
    encode(actions.frames);
    next_duration_ = actions.timer;
}

void MstpLink::arm_timer(Clock::time_point now) noexcept {
    // While a request is open its deadline stands, so frames that arrive meanwhile do not push it
    // back.
    timer_deadline_ = reply_deadline_ ? *reply_deadline_ : now + next_duration_;
}

// ---- the port ----------------------------------------------------------------

struct MstpTransport::LineHealth {
    // The port task reports a failure on its strand, while senders may ask from another thread.
    mutable std::mutex mutex;
    std::optional<std::string> failure;

    void fail(std::string reason) {
        const std::lock_guard lock(mutex);
        // A later failure does not replace the first reason.
        if (!failure) failure = std::move(reason);
    }
    std::optional<std::string> failed() const {
        const std::lock_guard lock(mutex);
        return failure;
    }
};

namespace {

struct PortTaskContext {
    std::shared_ptr<SerialPort> serial;
    // Shared with the port, which reaches it on the task's strand only.
    std::shared_ptr<MasterNode> node;
    NpduSender queue;
    MstpTimings timings;
    std::shared_ptr<MstpTransport::LineHealth> health;
};

// The one read in flight, shared with its completion.
struct ReadSlot {
    // Lives in shared memory, so a read that completes after the task has ended still has a valid
    // buffer.
    std::array<std::uint8_t, mstp_read_buffer_size> buffer{};
    bool pending = false;
    std::optional<Result<std::size_t>> done;
};

// Waits the turnaround once, before the first frame and not between frames. A write error drops
// the rest of the batch but is not recorded in LineHealth, so the port task goes on.
awaitable<void> transmit(SerialPort& serial, const MstpBatch& batch, std::chrono::microseconds turnaround) {
    if (batch.empty()) co_return;
    asio::steady_timer wait(co_await asio::this_coro::executor, turnaround);
    co_await wait.async_wait(asio::use_awaitable);
    for (std::size_t i = 0; i < batch.size(); ++i) {
        if (auto written = co_await serial.write(batch.frame(i)); !written) {
            BACNET_LOG(warn, mstp_port_target, fmt::format("MS/TP write error: {}", written.error()));
            co_return;
        }
    }
}

// Turns three event sources into one sequence. A turn handles the first one that is ready, in the
// order answer, octets, timer, and then starts over, so an answer that has arrived goes out before
// new octets are looked at. A read error ends the task and makes later sends fail through the
// shared health record.
awaitable<void> mstp_port_task(PortTaskContext ctx) {
    const auto executor = co_await asio::this_coro::executor;
    auto bell = std::make_shared<runtime::Doorbell>(executor);
    auto read = std::make_shared<ReadSlot>();
    MstpLink link(ctx.timings, Clock::now());

    // The completion is given the task's executor, so it fills the slot without a lock. It
    // captures the slot and the bell by value because it may outlive the task.
    const auto start_read = [&] {
        read->pending = true;
        ctx.serial->read_some(read->buffer, executor, [read, bell](Result<std::size_t> result) {
            read->pending = false;
            read->done = std::move(result);
            bell->ring();
        });
    };
    start_read();

    for (;;) {
        // 1. The application's answer to the request being answered.
        if (auto& receiver = link.reply_receiver(); receiver && receiver->is_closed()) {
            // If the channel closed without a value this is nullopt, which goes out as Reply
            // Postponed.
            std::optional<Bytes> answer = receiver->try_receive();
            link.on_reply(*ctx.node, std::move(answer));
            co_await transmit(*ctx.serial, link.batch(), ctx.timings.turnaround);
            link.arm_timer(Clock::now());
            continue;
        }
        // 2. Octets from the line.
        if (read->done) {
            // Taken out and cleared before start_read(), whose completion fills the field again.
            Result<std::size_t> result = std::move(*read->done);
            read->done.reset();
            if (!result) {
                const std::string reason = result.error().message();
                BACNET_LOG(warn, mstp_port_target, fmt::format("MS/TP serial read error: {}", reason));
                ctx.health->fail(reason);
                co_return;
            }
            const auto frames = link.take_octets(std::span(read->buffer).first(*result), Clock::now());
            // Must come after take_octets(), since the new read overwrites the buffer. It comes
            // before the frames are handled, so reception goes on while answers are being written.
            start_read();
            for (const MstpFrame& frame : frames) {
                const bool write = link.on_frame(*ctx.node, frame, ctx.queue);
                // Without the bell an answer would not wake the wait below and would lie there
                // until another event.
                if (auto& receiver = link.reply_receiver()) receiver->set_doorbell(bell);
                // Skips arm_timer() as well, so the old deadline still holds.
                if (!write) continue;
                co_await transmit(*ctx.serial, link.batch(), ctx.timings.turnaround);
                link.arm_timer(Clock::now());
            }
            continue;
        }
        // 3. The timer.
        if (Clock::now() >= link.timer_deadline()) {
            link.on_timer(*ctx.node);
            co_await transmit(*ctx.serial, link.batch(), ctx.timings.turnaround);
            link.arm_timer(Clock::now());
            continue;
        }
        // The wait ends at the deadline at the latest; a finished read or an answer rings earlier.
        // A false result is treated as cancellation and ends the task.
        bell->ring_at(link.timer_deadline());
        if (!co_await bell->wait()) runtime::detail::throw_cancelled();
    }
}

}  // namespace

MstpTransport::MstpTransport(std::shared_ptr<SerialPort> serial, MasterNodeConfig config)
    : serial_(std::move(serial)), config_(config), health_(std::make_shared<LineHealth>()) {}

MstpTransport::~MstpTransport() {
    // Asks the task to end without waiting for it. Its context shares ownership of the node and
    // the serial port, so both last as long as the task needs them.
    if (task_) task_->abort();
}

awaitable<Result<NpduReceiver>> MstpTransport::start() {
    auto [sender, receiver] = runtime::make_channel<ReceivedNpdu>(mstp_queue_capacity);
    auto node = MasterNode::create(config_);
    if (!node) co_return fail(std::move(node.error()));
    // serial_ is empty once an earlier start() or abort() has taken it. The checks stand before
    // the exchange below, so a failed start leaves the port in place.
    if (!serial_) co_return fail(Error::encoding("MS/TP transport already started"));
    if (config_.baud == 0) co_return fail(Error::encoding("MS/TP baud rate must be above 0"));
    node_ = std::make_shared<MasterNode>(std::move(*node));
    strand_ = runtime::new_strand(runtime::executor());
    PortTaskContext ctx{std::exchange(serial_, nullptr), node_, std::move(sender), mstp_timings(config_.baud),
                        health_};
    task_ = runtime::spawn_on(strand_, mstp_port_task(std::move(ctx)));
    co_return std::move(receiver);
}

awaitable<Result<void>> MstpTransport::stop() {
    if (task_) {
        // The task is joined first, so that it no longer works with the node when the reset clears
        // the queue.
        task_->abort();
        co_await task_->join();
    }
    if (node_) {
        auto reset = [node = node_] { node->reset_transmit_state(); };
        co_await runtime::run_on(strand_, std::move(reset));
    }
    co_return Result<void>{};
}

awaitable<Result<void>> MstpTransport::send_unicast(std::span<const std::uint8_t> npdu,
                                                   std::span<const std::uint8_t> mac) {
    if (mac.size() != 1) co_return fail(Error::encoding(fmt::format("MS/TP MAC must be 1 byte, got {}", mac.size())));
    // Success means that the NPDU is queued, not that it has been sent. The copy frees the queued
    // data from the lifetime of the caller's span.
    co_return co_await queue_npdu(mac[0], Bytes::copy_from(npdu));
}

Result<std::string> MstpTransport::mac_text(std::span<const std::uint8_t> mac) const {
    if (mac.size() != 1) return fail(Error::encoding(fmt::format("unexpected MS/TP MAC length: {}", mac.size())));
    return fmt::format("{}", mac[0]);
}

// nullopt means that the text has another form; a refusal means that it has this form but names no
// usable station. "12" and "mstp:12" give station 12, "12a" gives nullopt, "mstp:12a" and "mstp:"
// are refused as not decimal, and "-3" as out of range.
PeerAddress mstp_peer_address(std::string_view text) {
    // "mstp:N", or what has the shape of a station number: empty, digits,
    // or a minus sign and digits.
    const bool prefixed = text.starts_with("mstp:");
    if (prefixed) {
        text.remove_prefix(5);
    } else if (!(text.starts_with('-') ? text.size() > 1 && peer_text::all_digits(text.substr(1))
                                       : peer_text::all_digits(text))) {
        return std::nullopt;
    }
    constexpr std::string_view not_decimal = "MS/TP peer address must be a decimal integer in 0..=254";
    constexpr std::string_view out_of_range = "MS/TP peer address must be in 0..=254";
    if (text.empty()) return peer_text::refused(std::string(not_decimal));
    if (text.front() == '-') return peer_text::refused(std::string(out_of_range));
    if (!peer_text::all_digits(text)) return peer_text::refused(std::string(not_decimal));
    std::uint64_t value = 0;
    for (char c : text) {
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        // Stopping here keeps long digit strings from overflowing: 0xFFFFFFFF times ten plus nine
        // still fits in 64 bits.
        if (value > 0xFFFFFFFFULL) return peer_text::refused(std::string(out_of_range));
    }
    if (value == mstp_broadcast_station) {
        return peer_text::refused("MS/TP peer address 255 is broadcast, not a unicast peer");
    }
    if (value > mstp_broadcast_station) return peer_text::refused(std::string(out_of_range));
    return SmallOctets{static_cast<std::uint8_t>(value)};
}

awaitable<Result<void>> MstpTransport::send_broadcast(std::span<const std::uint8_t> npdu) {
    co_return co_await queue_npdu(mstp_broadcast_station, Bytes::copy_from(npdu));
}

awaitable<Result<void>> MstpTransport::queue_npdu(std::uint8_t station, Bytes npdu) {
    // node_ is empty before start() and after abort().
    if (!node_) {
        co_return fail(
            Error::transport(std::make_error_code(std::errc::not_connected), "MS/TP transport not started"));
    }
    if (auto failure = health_->failed()) {
        co_return fail(Error::transport(std::make_error_code(std::errc::io_error),
                                        fmt::format("MS/TP serial line failed: {}", *failure)));
    }
    // Runs on the strand because the port task uses the same node. This does not wake the task;
    // the NPDU waits until the node sends in a token hold. A full queue comes back as an error
    // from the node.
    auto queue = [node = node_, station, npdu = std::move(npdu)]() mutable {
        return node->queue_npdu(station, std::move(npdu));
    };
    co_return co_await runtime::run_on(strand_, std::move(queue));
}

// Does not wait for the task. A port that was not started is closed here; a started one belongs to
// the task. Dropping node_ makes later sends fail as not started, while the task keeps its own
// reference.
void MstpTransport::abort() {
    if (task_) task_->abort();
    if (serial_) {
        serial_->close();
        serial_.reset();
    }
    node_.reset();
}

// Checks the options before touching the device. The transport is idle until start(), which builds
// the node and launches the task.
Result<std::unique_ptr<MstpTransport>> open_mstp_transport(const MstpOptions& options) {
    if (auto problem = mstp_option_problem(options)) return fail(Error::encoding(std::string(*problem)));
    auto serial = AsyncSerialPort::open(*options.serial_port, options.baud);
    if (!serial) return fail(std::move(serial.error()));
    return std::make_unique<MstpTransport>(std::move(*serial),
                                           MasterNodeConfig{.baud = options.baud,
                                                            .this_station = options.mac,
                                                            .max_master = options.max_master,
                                                            .max_info_frames = options.max_info_frames});
}

}  // namespace bacnet
