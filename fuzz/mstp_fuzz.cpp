// The MS/TP frame receiver from arbitrary octets, and a master node fed
// what it decodes.
// Invariants of `decode_frame_stream`: nothing crashes; a skip drops between
// 1 and all of the octets; a frame takes 8 or length + 10 octets, never a
// COBS type, a non-master source or more than 501 data octets, re-encodes to
// exactly the octets it took, and every shorter prefix of those octets is
// incomplete. Walking the whole input by the outcomes ends. Invariants of the
// master node: every frame it returns encodes and comes from this station,
// its transmit queue stays within 256, and a data request is pending exactly
// while it is in ANSWER_DATA_REQUEST.
#include "bacnet/transport/mstp_frame.hpp"
#include "bacnet/transport/mstp_master.hpp"

#include <algorithm>
#include <cstdlib>
#include <span>

namespace {

using namespace bacnet;

void check(bool condition) {
    if (!condition) std::abort();
}

/// The frame at the front, if there is one.
std::optional<MstpFrame> check_front(std::span<const std::uint8_t> data, std::size_t& advance) {
    const MstpDecodeOutcome outcome = decode_frame_stream(data);
    if (outcome.incomplete()) {
        advance = 0;
        return std::nullopt;
    }
    if (const auto* skip = outcome.skip()) {
        check(skip->count >= 1 && skip->count <= data.size());
        advance = skip->count;
        return std::nullopt;
    }
    const auto& decoded = *outcome.frame();
    const MstpFrame& frame = decoded.frame;
    const std::size_t length = frame.data.size();
    check(length <= mstp_max_data_length);
    check(decoded.consumed == (length == 0 ? mstp_header_size : length + mstp_header_size + mstp_data_crc_size));
    check(decoded.consumed <= data.size());
    check(!is_cobs_frame_type_code(mstp_frame_type_code(frame.frame_type)));
    check(frame.source < mstp_first_non_master_station);

    ByteBuffer again;
    check(encode_frame(again, frame).has_value());
    check(std::ranges::equal(again.span(), data.first(decoded.consumed)));
    for (const std::size_t k : {std::size_t{1}, std::size_t{7}, decoded.consumed - 1}) {
        if (k < decoded.consumed) check(decode_frame_stream(data.first(k)).incomplete());
    }
    advance = decoded.consumed;
    return frame;
}

void check_node_output(const MasterNode& node, const MasterActions& actions) {
    for (const auto& frame : actions.frames) {
        ByteBuffer wire;
        check(encode_frame(wire, frame).has_value());
        check(frame.source == node.this_station());
    }
    check(node.queued() <= mstp_tx_queue_capacity);
    check(node.data_request_pending() == (node.state() == MasterState::ANSWER_DATA_REQUEST));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* octets, std::size_t size) {
    const std::span<const std::uint8_t> data(octets, size);
    // The first octet picks this station and its frame budget.
    const std::uint8_t station = size > 0 ? static_cast<std::uint8_t>(data[0] & 0x7F) : 0;
    const std::uint8_t budget = size > 0 ? static_cast<std::uint8_t>(data[0] >> 7) + 1 : 1;
    auto created = MasterNode::create(MasterNodeConfig{
        .baud = 38400, .this_station = station, .max_master = mstp_max_master, .max_info_frames = budget});
    check(created.has_value());
    MasterNode node = std::move(*created);
    auto [queue, received] = runtime::make_channel<ReceivedNpdu>(4);

    std::size_t at = 0;
    while (at < size) {
        std::size_t advance = 0;
        const auto frame = check_front(data.subspan(at), advance);
        if (advance == 0) break;  // incomplete: the rest waits for more octets
        at += advance;
        if (!frame) continue;

        check_node_output(node, node.on_frame(*frame, queue));
        // Let the application answer, postpone or queue a send, by the
        // source's low bits; odd sources also let the timer run out.
        while (auto npdu = received.try_receive()) {
            if (npdu->reply && (frame->source & 2) != 0) npdu->reply->send(npdu->npdu);
            if ((frame->source & 4) != 0) (void)node.queue_npdu(frame->destination, npdu->npdu);
        }
        if (auto reply = node.take_reply_receiver()) {
            check_node_output(node, node.on_reply(reply->try_receive()));
        }
        if ((frame->source & 1) != 0) check_node_output(node, node.on_timeout());
    }
    return 0;
}
