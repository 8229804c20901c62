// The answers to the client's confirmed requests: reassembly of segmented
// Complex-ACKs with their Segment-ACKs, terminal responses that arrive while
// a reassembly is open, and the client's own Abort-PDUs. Everything here runs
// in the receive task, one APDU at a time; the reassembly map is that task's
// own and has no lock.
#pragma once

#include "bacnet/client/client_config.hpp"
#include "bacnet/client/client_handles.hpp"
#include "bacnet/client/peer_key.hpp"
#include "bacnet/client/tsm.hpp"
#include "bacnet/encoding/apdu.hpp"
#include "bacnet/encoding/segmentation.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>

namespace bacnet {

/// One segmented Complex-ACK being put together. The sequence counters are
/// those of the base; its window size is as the opening segment proposed it,
/// or 1.
struct SegmentedReceiveState : SegmentReceiveWindow {
    std::optional<RoutedSource> routed_source;
    SegmentReceiver segments;
    /// Segments accepted in order.
    std::uint64_t received = 0;
    OwnerToken owner;
    SmallOctets source_mac;
};

using ReassemblyMap = std::unordered_map<TsmKey, SegmentedReceiveState>;

inline constexpr std::size_t max_concurrent_reassemblies = 64;

/// How a terminal response fared: the Tsm's answer, or that the response
/// came too early and ended the transaction.
struct TerminalResult {
    /// What completing the transaction gave; NotAdmitted when
    /// `ended_invalid_state`.
    CompletionResult completion{CompletionResult::Kind::NotAdmitted};
    /// It came before the final segment of the request was issued: the
    /// transaction was ended with Abort reason 2.
    bool ended_invalid_state = false;

    bool completed() const noexcept {
        return !ended_invalid_state && completion.kind == CompletionResult::Kind::Completed;
    }
};

/// A segmented Complex-ACK: admission, reassembly, Segment-ACKs, and the
/// completion of the transaction with the reassembled octets. A reassembly is
/// opened only for a proposed window size of 1 to 127 (1 when none is
/// proposed); any other ends the transaction with Abort
/// WINDOW_SIZE_OUT_OF_RANGE, which the peer is sent too.
boost::asio::awaitable<void> handle_segmented_complex_ack(const ClientHandles& handles, const ResponseLimits& limits,
                                                          ReassemblyMap& reassemblies, const TransactionPeer& peer,
                                                          const Apdu& apdu, std::span<const std::uint8_t> source_mac,
                                                          const std::optional<RoutedSource>& routed_source);

/// Sends an Abort with `reason` to the reassembly's source and ends its
/// transaction with that Abort.
boost::asio::awaitable<void> abort_reassembly(const ClientHandles& handles, const TsmKey& key,
                                              const SegmentedReceiveState& state, std::uint8_t reason);

/// As above for a reassembly that was never stored: the response's source
/// and the transaction's owner given directly.
boost::asio::awaitable<void> abort_reassembly(const ClientHandles& handles, const TsmKey& key,
                                              std::span<const std::uint8_t> source_mac,
                                              const std::optional<RoutedSource>& routed_source,
                                              const OwnerToken& owner, std::uint8_t reason);

/// An Abort-PDU (sent-by-server FALSE) to a response's source. Failures are
/// logged, not returned.
boost::asio::awaitable<void> send_client_abort(const ClientHandles& handles, std::span<const std::uint8_t> source_mac,
                                               const std::optional<RoutedSource>& routed_source,
                                               std::uint8_t invoke_id, std::uint8_t reason);

/// Removes the reassembly under `key`; returns it when it still belongs to
/// the transaction's current owner.
boost::asio::awaitable<std::optional<SegmentedReceiveState>> take_current_reassembly(const ClientHandles& handles,
                                                                                    ReassemblyMap& reassemblies,
                                                                                    const TsmKey& key);

/// The owner of a current reassembly under `key`; a stale one is removed.
boost::asio::awaitable<std::optional<OwnerToken>> current_reassembly_owner(const ClientHandles& handles,
                                                                          ReassemblyMap& reassemblies,
                                                                          const TsmKey& key);

/// A terminal PDU for a transaction with an open reassembly claims the
/// lease's terminal, so no later terminal PDU is admitted.
boost::asio::awaitable<void> admit_terminal_during_reassembly(const ClientHandles& handles,
                                                              ReassemblyMap& reassemblies, const TsmKey& key,
                                                              const TransactionPeer& peer, const Apdu& apdu);

/// Completes the transaction under (`peer`, `invoke_id`) with `response`,
/// waiting out a final request segment that is being sent. `coordinated`:
/// the coordinator admits the PDU as the lease's terminal (Simple-ACK,
/// unsegmented Complex-ACK, Error); clear for Reject and Abort.
boost::asio::awaitable<TerminalResult> complete_terminal_response(const ClientHandles& handles,
                                                                  const TransactionPeer& peer, std::uint8_t invoke_id,
                                                                  std::optional<OwnerToken> owner, bool coordinated,
                                                                  const Apdu& apdu, TsmResponse response);

/// WARN for the two mismatches; nothing for any other result.
void log_coordinated_mismatch(const TerminalResult& result, std::uint8_t invoke_id, std::string_view pdu);

}  // namespace bacnet
