/*
 * Keeps one state per context and turns each event into a Step that the caller carries out. A
 * descriptor event moves an armed context to checking; `on_time` then rests it, arms it again or
 * starts carrying it. Each step recomputes `wake_at` from the whole table, so the newest step's
 * time stands. Nothing here locks, so calls must not overlap.
 */
#include "carry_watch.hpp"

#include <algorithm>

namespace bacnet::runtime {

CarryWatch::Entry* CarryWatch::find(Id id) noexcept {
    if (id >= entries_.size() || entries_[id].state == State::unused) return nullptr;
    return &entries_[id];
}

// `due` counts only while checking or resting; other states may keep an old one.
std::optional<CarryWatch::Instant> CarryWatch::next_time() const noexcept {
    std::optional<Instant> earliest;
    for (const Entry& entry : entries_) {
        if (entry.state != State::checking && entry.state != State::resting) continue;
        if (!earliest || entry.due < *earliest) earliest = entry.due;
    }
    return earliest;
}

bool CarryWatch::carrying(Id id) const noexcept {
    if (id >= entries_.size()) return false;
    return entries_[id].state == State::carrying || entries_[id].state == State::orphaned;
}

CarryWatch::Step CarryWatch::add(Id id) {
    if (id >= entries_.size()) entries_.resize(id + 1);
    // Overwrites the whole entry, so a reused id inherits nothing.
    entries_[id] = Entry{State::armed, {}, 0};
    Step step;
    step.arm.push_back(id);
    return with_time(std::move(step));
}

CarryWatch::Step CarryWatch::remove(Id id) {
    // The slot is reset, not erased: ids are indexes, and erasing would shift the later ones.
    if (Entry* entry = find(id)) *entry = Entry{};
    return with_time({});
}

CarryWatch::Step CarryWatch::on_readable(Id id, Instant now, std::uint64_t owner_turns) {
    Step step;
    Entry* entry = find(id);
    if (!entry) return with_time(std::move(step));
    switch (entry->state) {
    case State::armed:
        *entry = Entry{State::checking, now + timing_.grace, owner_turns};
        break;
    case State::carrying:
    case State::orphaned:
        step.carry.push_back(id);
        break;
    default:
        break;  // a late event of a watch re-armed since
    }
    return with_time(std::move(step));
}

CarryWatch::Step CarryWatch::on_time(Instant now, const std::function<Probe(Id)>& probe) {
    Step step;
    for (Id id = 0; id < entries_.size(); ++id) {
        Entry& entry = entries_[id];
        if ((entry.state != State::checking && entry.state != State::resting) || entry.due > now) continue;
        if (entry.state == State::resting) {
            entry.state = State::armed;
            step.arm.push_back(id);
            continue;
        }
        const Probe seen = probe(id);
        // Compared before readability: with 7 turns saved and 8 seen, the owner keeps the context
        // even if data still waits.
        if (seen.owner_turns != entry.turns) {
            // The owner drove meanwhile: it is there.
            entry = Entry{State::resting, now + timing_.rest, 0};
        } else if (seen.readable) {
            entry = Entry{State::carrying, {}, 0};
            step.take_over.push_back(id);
        } else {
            // The owner took no turn, but nothing is left to read, so there is no reason to carry.
            entry.state = State::armed;
            step.arm.push_back(id);
        }
    }
    return with_time(std::move(step));
}

CarryWatch::Step CarryWatch::carried_drive_ended(Id id, bool held) {
    Step step;
    Entry* entry = find(id);
    if (!entry) return with_time(std::move(step));
    // An orphaned context stays orphaned when the drive was not held, as no owner can take over.
    if (!held && entry->state == State::carrying) entry->state = State::armed;
    // Checking and resting contexts are left out: `on_time` arms them when due.
    if (entry->state == State::carrying || entry->state == State::orphaned || entry->state == State::armed) {
        step.arm.push_back(id);
    }
    return with_time(std::move(step));
}

CarryWatch::Step CarryWatch::on_reclaimed(Id id) {
    Step step;
    Entry* entry = find(id);
    if (entry && entry->state == State::carrying) {
        entry->state = State::armed;
        step.arm.push_back(id);
    }
    return with_time(std::move(step));
}

// Replaces any pending check or rest; after this only `add` or `remove` changes the state.
CarryWatch::Step CarryWatch::on_orphaned(Id id) {
    Step step;
    Entry* entry = find(id);
    if (!entry) return with_time(std::move(step));
    *entry = Entry{State::orphaned, {}, 0};
    // Whatever waits now is driven at once; the watch is armed after it.
    step.take_over.push_back(id);
    return with_time(std::move(step));
}

}  // namespace bacnet::runtime
