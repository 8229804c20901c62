/*
 * Keeps the tables of a BACnet/IP broadcast management device, its peers (BDT) and its registered
 * foreign devices (FDT), and works out what an incoming message calls for. It opens no socket:
 * handle() picks a method by function code, and the returned BbmdActions lists the datagrams to
 * send and any NPDU to deliver locally. build() takes the BDT from a file or the configuration,
 * and Write-BDT replaces it and stores it again. The caller passes in the time, and expired
 * foreign devices are removed when the FDT is consulted. Nothing here locks, so calls must not
 * overlap.
 */
#include "bacnet/transport/bbmd.hpp"

#include "bacnet/encoding/octet_cursor.hpp"
#include "bacnet/log.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

namespace bacnet {
namespace {

constexpr std::string_view bbmd_target = "bacnet_transport::bbmd";
constexpr Ipv4Octets all_ones{0xFF, 0xFF, 0xFF, 0xFF};

std::string endpoint_text(const BipAddress& endpoint) {
    return fmt::format("{}.{}.{}.{}:{}", endpoint.address[0], endpoint.address[1], endpoint.address[2],
                       endpoint.address[3], endpoint.port);
}

// Must be the first thing called after a failure. It copies errno at once, because building the
// path string and the message may overwrite it.
Error last_os_error(std::string_view what, const std::filesystem::path& path) {
    const int code = errno;
    return Error::transport(std::error_code(code, std::system_category()),
                            fmt::format("{} {}: {}", what, path.string(), std::strerror(code)));
}

// A BVLC-Result for `to`.
BbmdDatagram result_datagram(const BipAddress& to, BvlcResultCode code) {
    // High octet first: a code of 0x0030 is sent as 00 30.
    const std::uint8_t payload[2] = {static_cast<std::uint8_t>(code.value >> 8),
                                     static_cast<std::uint8_t>(code.value)};
    // Four octets of BVLL header and the two of the code.
    ByteBuffer frame(6);
    // Two octets always fit a frame.
    (void)encode_bvll(frame, BvlcFunction::BVLC_RESULT, payload);
    return {to, std::move(frame).freeze(), BbmdSendKind::reply};
}

BbmdActions result(const BipAddress& to, BvlcResultCode code) {
    BbmdActions actions;
    actions.datagrams.push_back(result_datagram(to, code));
    return actions;
}

// One Forwarded-NPDU frame with `origin` as the originating address.
std::optional<Bytes> forwarded_frame(std::span<const std::uint8_t> npdu, const BipAddress& origin) {
    ByteBuffer frame(npdu.size() + bvll_forwarded_header_size);
    // The failure is logged here, so the callers only decide how to go on without a frame.
    if (auto encoded = encode_bvll_forwarded(frame, origin.address, origin.port, npdu); !encoded) {
        BACNET_LOG(warn, bbmd_target, "Failed to encode Forwarded-NPDU", ("error", encoded.error()));
        return std::nullopt;
    }
    return std::move(frame).freeze();
}

// Gives every destination the same frame, in the order of the list, so a message is encoded once
// however many receive it.
void add_sends(BbmdActions& actions, const Bytes& frame, std::span<const BipAddress> to, BbmdSendKind kind) {
    for (const BipAddress& destination : to) actions.datagrams.push_back({destination, frame, kind});
}

}  // namespace

BipAddress BdtEntry::broadcast_target() const noexcept {
    BipAddress out{address, port};
    for (std::size_t i = 0; i < out.address.size(); ++i) {
        // The complement is computed as an int, so it is cut back to one octet before the OR.
        out.address[i] = static_cast<std::uint8_t>(address[i] | static_cast<std::uint8_t>(~mask[i]));
    }
    return out;
}

// Reads the layout that encode_bdt writes, ten octets an entry. The table is taken whole or
// refused: 25 octets give an error, not two entries. Empty input is a valid table with no entries.
Result<std::vector<BdtEntry>> decode_bdt(std::span<const std::uint8_t> data) {
    if (data.size() % bbmd_table_entry_size != 0) {
        return fail(Error::decoding(
            0, fmt::format("BDT data length {} not a multiple of {}", data.size(), bbmd_table_entry_size)));
    }
    const std::size_t count = data.size() / bbmd_table_entry_size;
    // Counts the entries as they came. set_bdt checks the limit again, because it may add our own
    // entry: a full table that lacks it passes here and is refused there.
    if (count > bdt_max_entries) {
        return fail(
            Error::decoding(0, fmt::format("BDT entry count {} exceeds maximum of {}", count, bdt_max_entries)));
    }
    std::vector<BdtEntry> entries;
    entries.reserve(count);
    // Each entry is address, port, then mask.
    for (OctetCursor cursor(data); !cursor.at_end();) {
        const Ipv4Octets address = cursor.array<4>();
        const std::uint16_t port = cursor.u16();
        // The mask comes last in the data but second in BdtEntry, so the port has to be read into
        // a variable before this line takes the mask from the cursor.
        entries.push_back({address, cursor.array<4>(), port});
    }
    return entries;
}

// Appends after whatever the buffer already holds. The same layout serves the Read-BDT-Ack and the
// table file, so a change here alters both and must be matched in decode_bdt.
void encode_bdt(ByteBuffer& buffer, std::span<const BdtEntry> entries) {
    buffer.reserve(buffer.size() + entries.size() * bbmd_table_entry_size);
    for (const BdtEntry& entry : entries) {
        buffer.append(entry.address);
        buffer.put_u16(entry.port);
        buffer.append(entry.mask);
    }
}

// Replaces the file in one step: the data goes to a temporary file, is flushed and then renamed
// over the old one. A reader or a restart finds either the old table or the new one, not a
// half-written mix.
Result<void> write_table_file(const std::filesystem::path& path, std::span<const std::uint8_t> data) {
    std::filesystem::path temporary = path;
    // The temporary file sits beside the target because a rename cannot cross file systems, and
    // the process id keeps two processes from sharing one.
    temporary += fmt::format(".tmp.{}", ::getpid());
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return fail(last_os_error("cannot create", temporary));
    // The error is built before the cleanup, since close and unlink can change errno.
    const auto abandon = [&](std::string_view what) {
        Error error = last_os_error(what, temporary);
        ::close(fd);
        ::unlink(temporary.c_str());
        return fail(std::move(error));
    };
    // write may take fewer octets than asked, so the loop goes on from where it stopped, and a
    // call interrupted by a signal is repeated. A return of zero counts as a failure, which keeps
    // the loop from spinning. An empty table skips the loop and leaves an empty file.
    for (std::size_t written = 0; written < data.size();) {
        const ssize_t n = ::write(fd, data.data() + written, data.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return abandon("cannot write");
        written += static_cast<std::size_t>(n);
    }
    // The data must reach the disk before the rename. Otherwise a crash could leave the final name
    // on a file whose contents were not yet written.
    if (::fsync(fd) != 0) return abandon("cannot flush");
    // close can report a write error that surfaced late. The abandon helper is not used here
    // because it would close the descriptor a second time.
    if (::close(fd) != 0) {
        Error error = last_os_error("cannot close", temporary);
        ::unlink(temporary.c_str());
        return fail(std::move(error));
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        Error error = last_os_error("cannot replace", path);
        ::unlink(temporary.c_str());
        return fail(std::move(error));
    }
    // Without this the rename itself may not survive a crash.
    std::filesystem::path directory = path.parent_path();
    // A bare file name has no parent path and lies in the current directory.
    if (directory.empty()) directory = ".";
    const int dir = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return fail(last_os_error("cannot open directory", directory));
    if (::fsync(dir) != 0) {
        Error error = last_os_error("cannot flush directory", directory);
        ::close(dir);
        return fail(std::move(error));
    }
    ::close(dir);
    return {};
}

// Counts down the lifetime plus the grace period. With a lifetime of 60 s, a grace of 30 s and 50
// s gone, 40 remain. The sum is made in a wide type and then clamped, so an overdue entry gives 0,
// and 65535 plus a grace of 30 is reported as 65535.
std::uint16_t fdt_seconds_remaining(const FdtEntry& entry, BbmdState::TimePoint now,
                                    std::chrono::seconds grace) noexcept {
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - entry.registered).count();
    const long long left = static_cast<long long>(entry.time_to_live) + grace.count() - elapsed;
    return static_cast<std::uint16_t>(std::clamp<long long>(left, 0, 0xFFFF));
}

BbmdState::BbmdState(BipAddress own, BipAddress local_broadcast) : own_(own), local_broadcast_(local_broadcast) {}

// The configured table is the fallback: a file that cannot be opened or decoded leaves it in
// force. A file that decodes replaces it entirely, even when it holds no entries.
Result<BbmdState> BbmdState::build(const BbmdConfig& config, BipAddress own, BipAddress local_broadcast) {
    BbmdState state(own, local_broadcast);
    std::vector<BdtEntry> entries = config.bdt;
    if (config.table_file) {
        std::ifstream file(*config.table_file, std::ios::binary);
        if (file) {
            const std::vector<std::uint8_t> data{std::istreambuf_iterator<char>(file),
                                                 std::istreambuf_iterator<char>()};
            if (!file.bad()) {
                if (auto persisted = decode_bdt(data); !persisted) {
                    BACNET_LOG(warn, bbmd_target, "Failed to decode persisted BDT, using config",
                               ("error", persisted.error()));
                } else {
                    BACNET_LOG(debug, bbmd_target, "Loaded persisted BDT", ("path", config.table_file->string()),
                               ("entries", persisted->size()));
                    entries = std::move(*persisted);
                }
            }
        }
    }
    // Either source passes through set_bdt, so the size limit and our own entry hold for both. A
    // refusal here fails the build.
    if (auto set = state.set_bdt(std::move(entries)); !set) return fail(std::move(set.error()));
    state.set_management_acl(config.management_acl);
    state.set_table_file(config.table_file);
    state.grace_ = config.fdt_grace;
    return state;
}

// Keeps two rules: the table contains our own endpoint, and it has no more than bdt_max_entries
// entries. Both are settled before bdt_ is touched, so a refused table leaves the old one in
// force.
Result<void> BbmdState::set_bdt(std::vector<BdtEntry> entries) {
    const bool has_own = std::ranges::any_of(entries, [&](const BdtEntry& e) { return e.endpoint() == own_; });
    const std::size_t count = entries.size() + (has_own ? 0 : 1);
    if (count > bdt_max_entries) {
        return fail(Error::encoding(fmt::format("BDT size {} exceeds maximum of {} after self-entry insertion", count,
                                                bdt_max_entries)));
    }
    // With an all-ones mask the entry's broadcast target is our own address. forwarding_targets
    // skips the entry, so we do not send to ourselves.
    if (!has_own) entries.push_back({own_.address, all_ones, own_.port});
    bdt_ = std::move(entries);
    return {};
}

// Compares the address only, so the sender may use any port. With an empty list no one is allowed.
bool BbmdState::is_management_allowed(const Ipv4Octets& address) const noexcept {
    return std::ranges::find(acl_, address) != acl_.end();
}

bool BbmdState::is_bdt_peer(const BipAddress& peer) const noexcept {
    return std::ranges::any_of(bdt_, [&](const BdtEntry& e) { return e.endpoint() == peer; });
}

bool BbmdState::forwarded_npdu_needs_local_broadcast(const BipAddress& peer) const noexcept {
    const auto entry = std::ranges::find_if(bdt_, [&](const BdtEntry& e) { return e.endpoint() == peer; });
    return entry != bdt_.end() && entry->mask == all_ones;
}

// A device is known by address and port. Registering again replaces its lifetime and restarts its
// clock instead of adding a second entry.
BvlcResultCode BbmdState::register_foreign_device(const BipAddress& device, std::uint16_t time_to_live,
                                                  TimePoint now) {
    // A lifetime of zero is refused, and it does not end an existing registration.
    if (time_to_live == 0) return BvlcResultCode::REGISTER_FOREIGN_DEVICE_NAK;
    const auto entry = std::ranges::find_if(fdt_, [&](const FdtEntry& e) { return e.endpoint() == device; });
    if (entry != fdt_.end()) {
        entry->time_to_live = time_to_live;
        entry->registered = now;
        return BvlcResultCode::SUCCESSFUL_COMPLETION;
    }
    // Tested after the search, so a device already in a full table can still renew.
    if (fdt_.size() >= fdt_max_entries) return BvlcResultCode::REGISTER_FOREIGN_DEVICE_NAK;
    fdt_.push_back({now, device.address, device.port, time_to_live});
    return BvlcResultCode::SUCCESSFUL_COMPLETION;
}

BvlcResultCode BbmdState::delete_foreign_device(const BipAddress& device) {
    const auto removed = std::erase_if(fdt_, [&](const FdtEntry& e) { return e.endpoint() == device; });
    return removed > 0 ? BvlcResultCode::SUCCESSFUL_COMPLETION : BvlcResultCode::DELETE_FOREIGN_DEVICE_TABLE_ENTRY_NAK;
}

// Purges first, so a device whose time has run out counts as unregistered even if nothing has
// removed it yet.
bool BbmdState::is_registered_foreign_device(const BipAddress& device, TimePoint now) {
    purge_expired(now);
    return std::ranges::any_of(fdt_, [&](const FdtEntry& e) { return e.endpoint() == device; });
}

// The limit itself still counts as alive: with a lifetime of 60 s and a grace of 30 s an entry
// survives at exactly 90 s and goes just after.
std::size_t BbmdState::purge_expired(TimePoint now) {
    return std::erase_if(fdt_, [&](const FdtEntry& e) {
        return now - e.registered > std::chrono::seconds(e.time_to_live) + grace_;
    });
}

// Hands out the live table after a purge. The reference shows later changes, and an iterator into
// it does not survive a call that adds or removes entries.
const std::vector<FdtEntry>& BbmdState::fdt(TimePoint now) {
    purge_expired(now);
    return fdt_;
}

// Each entry takes ten octets: address, port, lifetime and seconds left. The purge and the
// countdown use the same moment, so no entry past its limit is listed.
void BbmdState::encode_fdt(ByteBuffer& buffer, TimePoint now) {
    purge_expired(now);
    buffer.reserve(buffer.size() + fdt_.size() * bbmd_table_entry_size);
    for (const FdtEntry& entry : fdt_) {
        buffer.append(entry.address);
        buffer.put_u16(entry.port);
        buffer.put_u16(entry.time_to_live);
        buffer.put_u16(fdt_seconds_remaining(entry, now, grace_));
    }
}

// Peers come first, at the broadcast address their mask gives, then foreign devices by unicast.
// The source is left out of both groups, so a sender does not get its own broadcast back. The
// comparison uses a peer's own endpoint, not its broadcast target.
std::vector<BipAddress> BbmdState::forwarding_targets(const BipAddress& source, TimePoint now) {
    purge_expired(now);
    std::vector<BipAddress> targets;
    targets.reserve(bdt_.size() + fdt_.size());
    for (const BdtEntry& peer : bdt_) {
        if (peer.endpoint() != own_ && peer.endpoint() != source) targets.push_back(peer.broadcast_target());
    }
    for (const FdtEntry& device : fdt_) {
        if (device.endpoint() != source) targets.push_back(device.endpoint());
    }
    return targets;
}

// An empty BbmdActions means there is nothing to send or deliver on behalf of the tables, which is
// also the answer to a function without a case.
BbmdActions BbmdState::handle(const BvllMessage& message, const BipAddress& sender, TimePoint now) {
    switch (message.function.value) {
        case BvlcFunction::WRITE_BROADCAST_DISTRIBUTION_TABLE.value:
            return write_bdt(message, sender);
        case BvlcFunction::READ_BROADCAST_DISTRIBUTION_TABLE.value: {
            ByteBuffer payload;
            encode_bdt(payload);
            ByteBuffer frame(payload.size() + bvll_header_size);
            // If the table does not fit a frame the reader gets no answer at all, only a log entry
            // on our side.
            if (auto encoded = encode_bvll(frame, BvlcFunction::READ_BROADCAST_DISTRIBUTION_TABLE_ACK, payload);
                !encoded) {
                BACNET_LOG(warn, bbmd_target, "Failed to encode Read-BDT-Ack", ("error", encoded.error()));
                return {};
            }
            BbmdActions actions;
            actions.datagrams.push_back({sender, std::move(frame).freeze(), BbmdSendKind::reply});
            return actions;
        }
        case BvlcFunction::REGISTER_FOREIGN_DEVICE.value:
            return register_device(message, sender, now);
        case BvlcFunction::READ_FOREIGN_DEVICE_TABLE.value: {
            ByteBuffer payload;
            // Reading the table also purges it, so this request can change the state.
            encode_fdt(payload, now);
            ByteBuffer frame(payload.size() + bvll_header_size);
            if (auto encoded = encode_bvll(frame, BvlcFunction::READ_FOREIGN_DEVICE_TABLE_ACK, payload); !encoded) {
                BACNET_LOG(warn, bbmd_target, "Failed to encode Read-FDT-Ack", ("error", encoded.error()));
                return {};
            }
            BbmdActions actions;
            actions.datagrams.push_back({sender, std::move(frame).freeze(), BbmdSendKind::reply});
            return actions;
        }
        case BvlcFunction::DELETE_FOREIGN_DEVICE_TABLE_ENTRY.value:
            return delete_entry(message, sender);
        case BvlcFunction::DISTRIBUTE_BROADCAST_TO_NETWORK.value:
            return distribute(message, sender, now);
        case BvlcFunction::FORWARDED_NPDU.value:
            return forwarded(message, sender, now);
        case BvlcFunction::ORIGINAL_BROADCAST_NPDU.value:
            return original_broadcast(message, sender, now);
        default:
            return {};
    }
}

// Replies with a NAK when the sender is not on the list, the payload does not decode, the table is
// too large or the file cannot be written. Otherwise the sender gets a success result.
BbmdActions BbmdState::write_bdt(const BvllMessage& message, const BipAddress& sender) {
    constexpr BvlcResultCode nak = BvlcResultCode::WRITE_BROADCAST_DISTRIBUTION_TABLE_NAK;
    if (!is_management_allowed(sender.address)) {
        BACNET_LOG(debug, bbmd_target,
                   fmt::format("Rejecting Write-BDT from non-ACL sender {}", endpoint_text(sender)));
        return result(sender, nak);
    }
    auto entries = decode_bdt(message.payload);
    if (!entries) return result(sender, nak);
    // The new table takes effect only once it is on disk, so that the table
    // in force is the one a restart loads.
    std::vector<BdtEntry> previous = bdt_;
    // The table is installed before it is written because encode_bdt works on bdt_, which by now
    // includes our own entry. The copy taken above undoes this if the write fails.
    if (auto set = set_bdt(std::move(*entries)); !set) return result(sender, nak);
    // Without a table file the new table lasts only as long as this object.
    if (table_file_) {
        ByteBuffer data;
        encode_bdt(data);
        if (auto written = write_table_file(*table_file_, data); !written) {
            BACNET_LOG(warn, bbmd_target, "Failed to persist BDT", ("error", written.error()),
                       ("path", table_file_->string()));
            bdt_ = std::move(previous);
            return result(sender, nak);
        }
    }
    return result(sender, BvlcResultCode::SUCCESSFUL_COMPLETION);
}

// The payload is the lifetime alone, exactly two octets. The device registered is the UDP sender
// itself, so nobody can register on behalf of another endpoint.
BbmdActions BbmdState::register_device(const BvllMessage& message, const BipAddress& sender, TimePoint now) {
    if (message.payload.size() != 2) return result(sender, BvlcResultCode::REGISTER_FOREIGN_DEVICE_NAK);
    const std::uint16_t time_to_live = OctetCursor(message.payload.span()).u16();
    const BvlcResultCode code = register_foreign_device(sender, time_to_live, now);
    if (code == BvlcResultCode::SUCCESSFUL_COMPLETION) {
        BACNET_LOG(debug, bbmd_target, "Foreign device registered",
                   ("ip", fmt::format("{}.{}.{}.{}", sender.address[0], sender.address[1], sender.address[2],
                                      sender.address[3])),
                   ("port", sender.port), ("ttl", time_to_live));
    }
    return result(sender, code);
}

BbmdActions BbmdState::delete_entry(const BvllMessage& message, const BipAddress& sender) {
    constexpr BvlcResultCode nak = BvlcResultCode::DELETE_FOREIGN_DEVICE_TABLE_ENTRY_NAK;
    if (!is_management_allowed(sender.address)) {
        BACNET_LOG(debug, bbmd_target,
                   fmt::format("Rejecting Delete-FDT-Entry from non-ACL sender {}", endpoint_text(sender)));
        return result(sender, nak);
    }
    // The payload names the entry to remove, which need not be the sender's own.
    auto entry = decode_bip_mac(message.payload);
    if (!entry) return result(sender, nak);
    return result(sender, delete_foreign_device(*entry));
}

// A success sends no result to the device; only a failure is answered.
BbmdActions BbmdState::distribute(const BvllMessage& message, const BipAddress& sender, TimePoint now) {
    constexpr BvlcResultCode nak = BvlcResultCode::DISTRIBUTE_BROADCAST_TO_NETWORK_NAK;
    // Our own datagram coming back is dropped without a reply, which would only go to ourselves.
    if (sender == own_) return {};
    if (!is_registered_foreign_device(sender, now)) {
        BACNET_LOG(debug, bbmd_target,
                   fmt::format("Rejecting DISTRIBUTE_BROADCAST_TO_NETWORK from non-registered sender {}",
                               endpoint_text(sender)));
        return result(sender, nak);
    }
    BbmdActions actions;
    // Filled in before the frame is built, so the local node still gets the NPDU when encoding
    // fails and the sender is told so.
    actions.delivery = BbmdDelivery{message.payload, sender, BbmdDeliveryKind::distributed};
    const auto frame = forwarded_frame(message.payload, sender);
    if (!frame) {
        actions.datagrams.push_back(result_datagram(sender, nak));
        return actions;
    }
    add_sends(actions, *frame, forwarding_targets(sender, now), BbmdSendKind::forward);
    actions.datagrams.push_back({local_broadcast_, *frame, BbmdSendKind::local_broadcast});
    // The sending is left to the caller, so the NAK for a failed send travels along with its
    // addressee.
    actions.failure_result = nak;
    actions.failure_result_to = sender;
    return actions;
}

BbmdActions BbmdState::forwarded(const BvllMessage& message, const BipAddress& sender, TimePoint now) {
    if (!message.originating_address || !message.originating_port) return {};
    const BipAddress origin{*message.originating_address, *message.originating_port};
    // Stops loops: a broadcast that began here, or a frame we sent ourselves, must not go round
    // again.
    if (origin == own_ || sender == own_) return {};
    if (!is_bdt_peer(sender)) {
        BACNET_LOG(debug, bbmd_target,
                   fmt::format("Rejecting FORWARDED_NPDU from non-BDT sender {}", endpoint_text(sender)));
        return {};
    }
    BbmdActions actions;
    // The source given is the device that began the broadcast, not the peer that relayed it, so an
    // answer goes to the right node.
    actions.delivery = BbmdDelivery{message.payload, origin, BbmdDeliveryKind::forwarded};
    std::vector<BipAddress> devices;
    // Only foreign devices are served here. The peer that sent the frame addresses the other BDT
    // entries itself, and passing it on to them would multiply the broadcast.
    for (const FdtEntry& device : fdt(now)) {
        if (device.endpoint() != origin) devices.push_back(device.endpoint());
    }
    const bool rebroadcast = forwarded_npdu_needs_local_broadcast(sender);
    // Saves the encoding when no one needs the frame.
    if (devices.empty() && !rebroadcast) return actions;
    const auto frame = forwarded_frame(message.payload, origin);
    if (!frame) return actions;
    add_sends(actions, *frame, devices, BbmdSendKind::forward);
    if (rebroadcast) actions.datagrams.push_back({local_broadcast_, *frame, BbmdSendKind::local_broadcast});
    return actions;
}

// Nothing is broadcast locally, because the message was already a broadcast on this network. It
// only has to reach the peers and the foreign devices.
BbmdActions BbmdState::original_broadcast(const BvllMessage& message, const BipAddress& sender, TimePoint now) {
    if (sender == own_) return {};
    const auto targets = forwarding_targets(sender, now);
    BbmdActions actions;
    if (targets.empty()) return actions;
    if (const auto frame = forwarded_frame(message.payload, sender)) {
        add_sends(actions, *frame, targets, BbmdSendKind::forward);
    }
    return actions;
}

}  // namespace bacnet
