// The MS/TP datalink over one serial line: the port owns the line, builds the
// master node at start and runs one task that races the application's answer
// to a pending Data-Expecting-Reply, octets from the line and the node's
// per-state timer. Received octets are cut into frames and fed to the node;
// every frame the node produces is written after the line turnaround delay.
//
//   MstpLink       the task's own state (frame assembly, reply deadline,
//                  timer), fed events and the time, answering with the
//                  frames to write: no I/O, tested without a line
//   MstpTransport  the thin Asio shell: the task around MstpLink, and the
//                  port operations
//
// The node belongs to the port's strand: the task runs there, and a send
// queues its frame there too.
//
// MAC: one octet, the station; broadcast station 255.
#pragma once

#include "bacnet/runtime/runtime.hpp"
#include "bacnet/runtime/task.hpp"
#include "bacnet/transport/mstp_frame.hpp"
#include "bacnet/transport/mstp_master.hpp"
#include "bacnet/transport/serial_port.hpp"
#include "bacnet/transport/transport_port.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace bacnet {

/// The queue of received NPDUs an MS/TP port hands up.
inline constexpr std::size_t mstp_queue_capacity = 64;
/// Octets asked of the line per read.
inline constexpr std::size_t mstp_read_buffer_size = 2048;

/// The MS/TP settings a client or server is started with.
struct MstpOptions {
    std::optional<std::string> serial_port{};
    std::uint32_t baud = 38400;
    std::uint8_t mac = 1;
    std::uint8_t max_master = 127;
    std::uint8_t max_info_frames = 1;
};

/// The first refused option, checked in this order: the serial port given,
/// the baud rate one of 9600, 19200, 38400, 57600, 76800 and 115200, the
/// station at most 127, Max_Master at most 127, the station not above
/// Max_Master, Max_Info_Frames at least 1. Nothing when all pass.
std::optional<std::string_view> mstp_option_problem(const MstpOptions& options) noexcept;

/// Frames to write after one event, encoded back to back in one buffer that
/// is reused from event to event.
struct MstpBatch {
    ByteBuffer octets{1024};
    /// End offset of each frame in `octets`.
    std::vector<std::size_t> ends;

    bool empty() const noexcept { return ends.empty(); }
    std::size_t size() const noexcept { return ends.size(); }
    std::span<const std::uint8_t> frame(std::size_t i) const noexcept {
        const std::size_t begin = i == 0 ? 0 : ends[i - 1];
        return octets.span().subspan(begin, ends[i] - begin);
    }
    void clear() noexcept {
        octets.clear();
        ends.clear();
    }
};

/// Cuts the frames out of `assembly` once `octets` are appended: the
/// assembly never holds more than one maximal frame (511 octets; the oldest
/// octet goes, with a warning, when it is full), octets before a preamble
/// are dropped, a lone trailing 0x55 is kept for the next read. Frames in
/// order of arrival.
std::vector<MstpFrame> assemble_host_chunk(std::vector<std::uint8_t>& assembly, std::span<const std::uint8_t> octets);

/// What the port task holds between events, and what it does with each. The
/// caller locks the node around each call and writes `batch()` afterwards,
/// then calls `arm_timer` when the call said so.
class MstpLink {
public:
    using Clock = std::chrono::steady_clock;

    /// The node is IDLE: the timer runs 500 ms from `now`.
    MstpLink(const MstpTimings& timings, Clock::time_point now);

    /// Octets from the line: drops a stale partial frame (older than the
    /// stale-assembly limit), then cuts frames. Octets alone never move the
    /// timer.
    std::vector<MstpFrame> take_octets(std::span<const std::uint8_t> octets, Clock::time_point now);

    /// One received frame: the node's reaction and the token use it
    /// triggers; takes the node's reply receiver when a Data-Expecting-Reply
    /// for this station arrived. False when nothing is to be written and the
    /// timer stays as it is (a frame the node produced could not be encoded).
    bool on_frame(MasterNode& node, const MstpFrame& frame, const NpduSender& queue);

    /// The application answered (or dropped its reply sender: nothing).
    void on_reply(MasterNode& node, std::optional<Bytes> reply);

    /// The timer ran out. In ANSWER_DATA_REQUEST the request is answered with
    /// what has arrived by now, else Reply Postponed.
    void on_timer(MasterNode& node);

    /// Sets the timer after the batch was written: at the reply deadline
    /// while one is set, else `now` plus the duration the last event chose.
    void arm_timer(Clock::time_point now) noexcept;

    const MstpBatch& batch() const noexcept { return batch_; }
    Clock::time_point timer_deadline() const noexcept { return timer_deadline_; }
    std::optional<Clock::time_point> reply_deadline() const noexcept { return reply_deadline_; }
    std::chrono::milliseconds next_duration() const noexcept { return next_duration_; }
    /// The answer channel of the request being answered, once taken.
    std::optional<runtime::OneshotReceiver<Bytes>>& reply_receiver() noexcept { return reply_receiver_; }
    const std::vector<std::uint8_t>& assembly() const noexcept { return assembly_; }
    const MstpTimings& timings() const noexcept { return timings_; }

private:
    void encode(const std::vector<MstpFrame>& frames);

    MstpTimings timings_;
    std::vector<std::uint8_t> assembly_;
    MstpBatch batch_;
    Clock::time_point last_octets_;
    std::optional<runtime::OneshotReceiver<Bytes>> reply_receiver_;
    std::optional<Clock::time_point> reply_deadline_;
    Clock::time_point timer_deadline_;
    std::chrono::milliseconds next_duration_;
};

/// The MS/TP port. Sends reach the node through `queue_npdu` and are written
/// when the node holds the token. Once the line has failed (the device gone,
/// a read error), the task has ended and sends fail with the `Transport`
/// error "MS/TP serial line failed: {}" instead of queuing frames that would
/// never go out.
class MstpTransport final : public TransportPort {
public:
    /// An unstarted port over an opened line; the node is built at start.
    MstpTransport(std::shared_ptr<SerialPort> serial, MasterNodeConfig config);
    /// Dropping a port aborts its task without waiting.
    ~MstpTransport() override;
    MstpTransport(const MstpTransport&) = delete;
    MstpTransport& operator=(const MstpTransport&) = delete;

    /// Builds the master node, spawns the port task and returns the 64-entry
    /// queue. Once the serial port has been taken (a start, or a start after
    /// stop) fails with the `Encoding` error "MS/TP transport already started".
    boost::asio::awaitable<Result<NpduReceiver>> start() override;
    /// Aborts the port task and waits for it, then empties the node's
    /// transmit queue and resets its transmit state.
    boost::asio::awaitable<Result<void>> stop() override;
    /// A MAC that is not one octet fails first, with the `Encoding` error
    /// "MS/TP MAC must be 1 byte, got {}", even on a port that never started;
    /// then as `queue_npdu` to that station.
    boost::asio::awaitable<Result<void>> send_unicast(std::span<const std::uint8_t> npdu,
                                                      std::span<const std::uint8_t> mac) override;
    /// `queue_npdu` to station 255.
    boost::asio::awaitable<Result<void>> send_broadcast(std::span<const std::uint8_t> npdu) override;
    /// Without master-node state fails with the `Transport` error (not
    /// connected) "MS/TP transport not started"; otherwise queues `npdu` for
    /// `station` on the node's strand, returning the node's refusals unchanged.
    boost::asio::awaitable<Result<void>> queue_npdu(std::uint8_t station, Bytes npdu);
    /// This station's address.
    SmallOctets local_mac() const override { return SmallOctets{config_.this_station}; }
    /// Station 255.
    bool is_broadcast_mac(std::span<const std::uint8_t> mac) const override {
        return mac.size() == 1 && mac[0] == mstp_broadcast_station;
    }
    std::uint16_t max_apdu_length() const override { return 480; }
    /// The station in decimal; not one octet, the `Encoding` error
    /// "unexpected MS/TP MAC length: N".
    Result<std::string> mac_text(std::span<const std::uint8_t> mac) const override;
    /// Aborts the port task without waiting, closes the serial port if still
    /// held and drops the master node.
    void abort() override;

    struct LineHealth;

private:
    std::shared_ptr<SerialPort> serial_;
    MasterNodeConfig config_;
    // Made at start; touched only on `strand_`.
    std::shared_ptr<MasterNode> node_;
    runtime::Executor strand_;
    std::optional<runtime::TaskHandle> task_;
    std::shared_ptr<LineHealth> health_;
};

/// Checks `options` (the messages of `mstp_option_problem` as `Encoding`
/// errors), opens the line with `AsyncSerialPort::open` and builds the
/// unstarted port.
Result<std::unique_ptr<MstpTransport>> open_mstp_transport(const MstpOptions& options);

}  // namespace bacnet
