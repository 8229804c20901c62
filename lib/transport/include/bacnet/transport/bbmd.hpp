// Broadcast distribution for BACnet/IPv4: the broadcast distribution table
// (BDT) of peer BBMDs, the foreign-device table (FDT), the management access
// list, the table file, and the handling of the BVLL functions a BBMD serves.
//
// `BbmdState` is a plain machine: it is fed decoded frames with their sender
// and the current monotonic time, and answers with what the port has to do
// (datagrams to send, an NPDU to hand up). It owns no socket and no timer;
// the BACnet/IPv4 port moves the datagrams and runs the one-second purge.
#pragma once

#include "bacnet/transport/bvll.hpp"
#include "bacnet/types/bytes.hpp"
#include "bacnet/types/enumerations.hpp"
#include "bacnet/types/error.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

namespace bacnet {

inline constexpr std::size_t bdt_max_entries = 128;
inline constexpr std::size_t fdt_max_entries = 512;
/// One BDT or FDT entry on the wire.
inline constexpr std::size_t bbmd_table_entry_size = 10;
/// Added to every time-to-live before a foreign device expires.
inline constexpr std::chrono::seconds fdt_grace_period{30};
inline constexpr std::chrono::seconds fdt_purge_period{1};
/// A forwarding pass lets other tasks run after this many datagrams.
inline constexpr std::size_t forward_yield_interval = 32;

/// A peer BBMD. Mask 255.255.255.255 sends broadcasts to the peer itself,
/// which re-broadcasts them (two-hop); any other mask sends them to the
/// directed broadcast address of the peer's subnet (one-hop).
struct BdtEntry {
    Ipv4Octets address{};
    Ipv4Octets mask{};
    std::uint16_t port = 0;

    BipAddress endpoint() const noexcept { return {address, port}; }
    /// Where broadcasts for this peer go: address OR NOT mask, at its port.
    BipAddress broadcast_target() const noexcept;

    friend bool operator==(const BdtEntry&, const BdtEntry&) noexcept = default;
};

struct FdtEntry {
    std::chrono::steady_clock::time_point registered;
    Ipv4Octets address{};
    std::uint16_t port = 0;
    std::uint16_t time_to_live = 0;

    BipAddress endpoint() const noexcept { return {address, port}; }
    friend bool operator==(const FdtEntry&, const FdtEntry&) noexcept = default;
};

/// The BBMD settings of a BACnet/IPv4 port.
struct BbmdConfig {
    std::vector<BdtEntry> bdt;
    /// The only hosts that may rewrite the BDT or delete FDT entries; an
    /// empty list lets no host do either.
    std::vector<Ipv4Octets> management_acl;
    /// Read at start (it replaces `bdt` when it decodes) and rewritten after
    /// every accepted Write-Broadcast-Distribution-Table.
    std::optional<std::filesystem::path> table_file;
    /// Added to every time-to-live; tests shorten it to watch a purge.
    std::chrono::seconds fdt_grace = fdt_grace_period;
};

/// The wire entries of a BDT, 10 octets each: address, port, mask.
[[nodiscard]] Result<std::vector<BdtEntry>> decode_bdt(std::span<const std::uint8_t> data);
void encode_bdt(ByteBuffer& buffer, std::span<const BdtEntry> entries);

/// Replaces the file's contents with `data` so that a crash leaves either the
/// old or the new contents: a temporary file beside it is written and
/// flushed, renamed over it, and the directory flushed.
[[nodiscard]] Result<void> write_table_file(const std::filesystem::path& path, std::span<const std::uint8_t> data);

/// How the port reports a datagram that could not be sent.
enum class BbmdSendKind : std::uint8_t {
    /// A BVLC-Result or table Ack to the sender: a failure is dropped.
    reply,
    /// A Forwarded-NPDU to a peer BBMD or a foreign device.
    forward,
    /// A Forwarded-NPDU to the local broadcast address.
    local_broadcast,
};

struct BbmdDatagram {
    BipAddress destination;
    /// One encoded frame, shared by every datagram of a forwarding pass.
    Bytes frame;
    BbmdSendKind kind = BbmdSendKind::reply;
};

/// Which queue-full warning a refused delivery logs.
enum class BbmdDeliveryKind : std::uint8_t { distributed, forwarded };

/// An NPDU to hand up as a broadcast from `source`.
struct BbmdDelivery {
    Bytes npdu;
    BipAddress source;
    BbmdDeliveryKind kind = BbmdDeliveryKind::forwarded;
};

/// What the port does after the BBMD handled one frame: hand up the delivery,
/// then send the datagrams in order.
struct BbmdActions {
    std::optional<BbmdDelivery> delivery;
    std::vector<BbmdDatagram> datagrams;
    /// When any forward or local broadcast fails, this result goes to
    /// `failure_result_to` (a Distribute-Broadcast-To-Network).
    std::optional<BvlcResultCode> failure_result;
    BipAddress failure_result_to;
    bool empty() const noexcept { return !delivery && datagrams.empty(); }
};

class BbmdState {
public:
    using Clock = std::chrono::steady_clock;
    using TimePoint = Clock::time_point;

    /// Empty tables and access list; `own` is the port's local MAC.
    /// `local_broadcast` is the broadcast address at the port's UDP port.
    BbmdState(BipAddress own, BipAddress local_broadcast);

    /// The state a port builds at its first start: the table file's BDT when
    /// the file reads and decodes (a file that cannot be read is ignored, one
    /// that does not decode is ignored with a warning), else the configured
    /// one; then the own entry and the access list. Fails when the BDT does
    /// not fit with the own entry.
    [[nodiscard]] static Result<BbmdState> build(const BbmdConfig& config, BipAddress own,
                                                 BipAddress local_broadcast);

    /// Replaces the BDT, appending the own entry (mask 255.255.255.255) when
    /// it is missing; more than 128 entries then is refused and nothing changes.
    [[nodiscard]] Result<void> set_bdt(std::vector<BdtEntry> entries);
    void set_management_acl(std::vector<Ipv4Octets> list) { acl_ = std::move(list); }
    void set_table_file(std::optional<std::filesystem::path> path) { table_file_ = std::move(path); }

    /// Only listed addresses may manage; the sender's port is not compared.
    bool is_management_allowed(const Ipv4Octets& address) const noexcept;
    bool is_bdt_peer(const BipAddress& peer) const noexcept;
    /// True when the peer's BDT entry has mask 255.255.255.255.
    bool forwarded_npdu_needs_local_broadcast(const BipAddress& peer) const noexcept;

    /// SUCCESSFUL_COMPLETION, or REGISTER_FOREIGN_DEVICE_NAK for a
    /// time-to-live of 0 or a new device when the table is full.
    BvlcResultCode register_foreign_device(const BipAddress& device, std::uint16_t time_to_live, TimePoint now);
    BvlcResultCode delete_foreign_device(const BipAddress& device);
    bool is_registered_foreign_device(const BipAddress& device, TimePoint now);
    /// Removes the entries older than their time-to-live plus the grace
    /// period; returns how many.
    std::size_t purge_expired(TimePoint now);

    const std::vector<BdtEntry>& bdt() const noexcept { return bdt_; }
    /// The live entries, after a purge.
    const std::vector<FdtEntry>& fdt(TimePoint now);
    const BipAddress& own_address() const noexcept { return own_; }

    void encode_bdt(ByteBuffer& buffer) const { bacnet::encode_bdt(buffer, bdt_); }
    /// Purges, then appends address, port, time-to-live and seconds remaining per entry.
    void encode_fdt(ByteBuffer& buffer, TimePoint now);

    /// The peers (their broadcast targets) other than this BBMD and `source`,
    /// in table order, then the live foreign devices other than `source`.
    std::vector<BipAddress> forwarding_targets(const BipAddress& source, TimePoint now);

    /// Acts on one decoded frame from `sender`: the table functions,
    /// Distribute-Broadcast-To-Network, Forwarded-NPDU, and the forwarding of
    /// an Original-Broadcast-NPDU (which the port has delivered already).
    /// Any other function gives no action.
    BbmdActions handle(const BvllMessage& message, const BipAddress& sender, TimePoint now);

private:
    BbmdActions write_bdt(const BvllMessage& message, const BipAddress& sender);
    BbmdActions register_device(const BvllMessage& message, const BipAddress& sender, TimePoint now);
    BbmdActions delete_entry(const BvllMessage& message, const BipAddress& sender);
    BbmdActions distribute(const BvllMessage& message, const BipAddress& sender, TimePoint now);
    BbmdActions forwarded(const BvllMessage& message, const BipAddress& sender, TimePoint now);
    BbmdActions original_broadcast(const BvllMessage& message, const BipAddress& sender, TimePoint now);

    std::vector<BdtEntry> bdt_;
    std::vector<FdtEntry> fdt_;
    std::vector<Ipv4Octets> acl_;
    BipAddress own_;
    BipAddress local_broadcast_;
    std::optional<std::filesystem::path> table_file_;
    std::chrono::seconds grace_ = fdt_grace_period;
};

/// Seconds left before an entry expires: time-to-live plus the grace period
/// minus the whole seconds since registration, within 0 to 65535.
std::uint16_t fdt_seconds_remaining(const FdtEntry& entry, BbmdState::TimePoint now,
                                    std::chrono::seconds grace = fdt_grace_period) noexcept;

}  // namespace bacnet
