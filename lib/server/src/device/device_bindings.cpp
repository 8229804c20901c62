/*
 * Maps Device identifiers to the address that reaches them: a local MAC, or a remote network and
 * MAC behind a router. Configured entries carry no observation time, never go stale and are not
 * overwritten by observations. Entries learnt from observations carry the time they were seen, are
 * refreshed by later ones and resolve as stale once their age reaches validity. Callers supply
 * both the current instant and the broadcast test.
 */
#include "bacnet/server/device_bindings.hpp"

#include <boost/container_hash/hash.hpp>
#include <boost/unordered/unordered_flat_map.hpp>

#include <random>
#include <utility>

#include <fmt/format.h>

namespace bacnet {
namespace {

using Instant = DeviceBindingTable::Instant;

bool is_usable_mac(std::span<const std::uint8_t> mac, const BroadcastTest& is_broadcast) {
    // The empty check comes first, so the broadcast test is never handed an empty MAC.
    return !mac.empty() && !is_broadcast(mac);
}

// Network numbers 0 (the local network) and 65535 (all networks) name no
// remote network.
bool is_remote_network(std::uint16_t network) { return network >= 1 && network <= 65534; }

// The station MAC behind a router is on another datalink: only the router's
// MAC is judged by the local broadcast test.
bool is_usable(const DeviceBindingTarget& target, const BroadcastTest& is_broadcast) {
    if (const auto* local = target.as<DeviceBindingTarget::Local>()) return is_usable_mac(local->mac, is_broadcast);
    const auto& routed = std::get<DeviceBindingTarget::Routed>(target.choice);
    return is_remote_network(routed.network) && !routed.mac.empty() &&
           is_usable_mac(routed.router_mac, is_broadcast);
}

// Whole seconds from `from` to `to`, the fraction dropped; an instant after
// `to` counts as none.
std::chrono::seconds elapsed_seconds(Instant from, Instant to) {
    // An observation stamped later than now has age zero and so counts as fresh.
    if (to <= from) return std::chrono::seconds::zero();
    return std::chrono::duration_cast<std::chrono::seconds>(to - from);
}

bool is_stale(Instant observed_at, Instant now) {
    // Reaching validity exactly is already stale, which matches the expires_at that resolve_at
    // reports: it is the first instant at which the entry no longer resolves.
    return elapsed_seconds(observed_at, now) >= DeviceBindingTable::validity;
}

}  // namespace

Error binding_error(std::string_view reason) {
    return Error::encoding(fmt::format("invalid device binding: {}", reason));
}

Result<void> validate_device_identifier(ObjectIdentifier identifier) {
    if (identifier.object_type != ObjectType::DEVICE) {
        return fail(binding_error("identifier must name a Device object"));
    }
    return {};
}

// The seed differs from table to table, so hashes and iteration order must not be compared between
// tables or relied on across runs.
std::size_t DeviceBindingTable::SeededHash::operator()(const ObjectIdentifier& id) const noexcept {
    std::size_t hash = seed;
    boost::hash_combine(hash, id.object_type.value);
    boost::hash_combine(hash, id.instance);
    return hash;
}

DeviceBindingTable::DeviceBindingTable()
    : entries_(0, SeededHash{(std::size_t{std::random_device{}()} << 32) ^ std::random_device{}()}) {}

// All or nothing: the first binding that fails a check discards the table built so far and returns
// the error.
Result<DeviceBindingTable> DeviceBindingTable::from_configured(std::vector<DeviceBinding> bindings,
                                                               const BroadcastTest& is_broadcast) {
    DeviceBindingTable table;
    for (auto& binding : bindings) {
        if (auto valid = validate_device_identifier(binding.device); !valid) return fail(std::move(valid.error()));
        if (!is_usable(binding.target, is_broadcast)) {
            return fail(binding_error("local peer or next-hop router is a broadcast address"));
        }
        // Tested before the capacity, so a repeated identifier is reported as a duplicate even
        // when the table is full.
        if (table.entries_.contains(binding.device)) {
            return fail(binding_error("duplicate configured Device identifier"));
        }
        if (table.entries_.size() >= capacity) return fail(binding_error("configured binding capacity exceeded"));
        // The empty observation time is what marks the entry as configured for the other methods.
        table.entries_.emplace(binding.device, BindingEntry{std::move(binding.target), std::nullopt});
    }
    return table;
}

ObservationOutcome DeviceBindingTable::observe_i_am_at(ObjectIdentifier device,
                                                       std::span<const std::uint8_t> source_mac,
                                                       const std::optional<NpduAddress>& routed_source, Instant at,
                                                       const BroadcastTest& is_broadcast) {
    if (!validate_device_identifier(device)) return ObservationOutcome::Ignored;
    DeviceBindingTarget target;
    // For a routed message source_mac belongs to the router that delivered it, while the station's
    // own network and MAC come from routed_source.
    if (routed_source) {
        target.choice = DeviceBindingTarget::Routed{routed_source->network, routed_source->mac,
                                                    SmallOctets(source_mac.begin(), source_mac.end())};
    } else {
        target.choice = DeviceBindingTarget::Local{SmallOctets(source_mac.begin(), source_mac.end())};
    }
    if (!is_usable(target, is_broadcast)) return ObservationOutcome::Ignored;

    // Known devices are handled before the capacity check, so a full table can still refresh its
    // entries. The new address replaces the old one even if the old one was not yet stale.
    if (auto found = entries_.find(device); found != entries_.end()) {
        if (!found->second.observed_at) return ObservationOutcome::ConfiguredKept;
        found->second = BindingEntry{std::move(target), at};
        return ObservationOutcome::Refreshed;
    }
    if (entries_.size() >= capacity) {
        // Stale entries are removed only when room is needed; until then resolve_at can answer
        // Stale instead of Unknown. Configured entries survive the sweep, so a table filled with
        // them stays full.
        boost::unordered::erase_if(entries_, [at](const auto& entry) {
            return entry.second.observed_at && is_stale(*entry.second.observed_at, at);
        });
        if (entries_.size() >= capacity) return ObservationOutcome::Full;
    }
    entries_.emplace(device, BindingEntry{std::move(target), at});
    return ObservationOutcome::Inserted;
}

BindingResolution DeviceBindingTable::resolve_at(ObjectIdentifier device, Instant now,
                                                 const BroadcastTest& is_broadcast) const {
    if (!validate_device_identifier(device)) return {BindingResolution::Invalid{}};
    const auto found = entries_.find(device);
    if (found == entries_.end()) return {BindingResolution::Unknown{}};
    const BindingEntry& entry = found->second;
    // Stays empty for a configured binding, telling the caller that it does not expire.
    std::optional<Instant> expires_at;
    if (entry.observed_at) {
        if (is_stale(*entry.observed_at, now)) return {BindingResolution::Stale{}};
        expires_at = *entry.observed_at + validity;
    }
    // Checked again because the broadcast test passed now may differ from the one used when the
    // entry was stored.
    if (!is_usable(entry.target, is_broadcast)) return {BindingResolution::Invalid{}};
    if (const auto* local = entry.target.as<DeviceBindingTarget::Local>()) {
        return {BindingResolution::Local{local->mac, expires_at}};
    }
    const auto& routed = std::get<DeviceBindingTarget::Routed>(entry.target.choice);
    return {BindingResolution::Routed{routed.network, routed.mac, routed.router_mac, expires_at}};
}

}  // namespace bacnet
