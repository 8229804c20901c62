// A count of permits that are taken without waiting and given back when
// their holder goes.
//
//     auto permits = CountingSemaphore::create(255);
//     std::optional<OwnedPermit> permit = permits->try_acquire_owned();
//     if (!permit) return;            // all taken: skip, never wait
//     spawn(worker(std::move(*permit)));  // returned when the worker ends
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

namespace bacnet::runtime {

class OwnedPermit;

class CountingSemaphore : public std::enable_shared_from_this<CountingSemaphore> {
    struct Passkey {};

public:
    CountingSemaphore(Passkey, std::size_t permits) noexcept : available_(permits) {}
    CountingSemaphore(const CountingSemaphore&) = delete;
    CountingSemaphore& operator=(const CountingSemaphore&) = delete;

    static std::shared_ptr<CountingSemaphore> create(std::size_t permits) {
        return std::make_shared<CountingSemaphore>(Passkey{}, permits);
    }

    /// One permit, or nothing when all are taken. From any thread.
    std::optional<OwnedPermit> try_acquire_owned();

    std::size_t available() const noexcept { return available_.load(std::memory_order_acquire); }

private:
    friend class OwnedPermit;
    void give_back() noexcept { available_.fetch_add(1, std::memory_order_acq_rel); }

    std::atomic<std::size_t> available_;
};

/// One permit of a semaphore, given back when the permit goes away; the
/// semaphore lives at least as long.
class OwnedPermit {
public:
    OwnedPermit(OwnedPermit&& other) noexcept : semaphore_(std::move(other.semaphore_)) {}
    OwnedPermit& operator=(OwnedPermit&& other) noexcept {
        if (this != &other) {
            reset();
            semaphore_ = std::move(other.semaphore_);
        }
        return *this;
    }
    OwnedPermit(const OwnedPermit&) = delete;
    OwnedPermit& operator=(const OwnedPermit&) = delete;
    ~OwnedPermit() { reset(); }

    /// Gives the permit back now.
    void reset() noexcept {
        if (auto semaphore = std::exchange(semaphore_, nullptr)) semaphore->give_back();
    }

private:
    friend class CountingSemaphore;
    explicit OwnedPermit(std::shared_ptr<CountingSemaphore> semaphore) noexcept : semaphore_(std::move(semaphore)) {}

    std::shared_ptr<CountingSemaphore> semaphore_;
};

inline std::optional<OwnedPermit> CountingSemaphore::try_acquire_owned() {
    std::size_t current = available_.load(std::memory_order_acquire);
    while (current > 0) {
        if (available_.compare_exchange_weak(current, current - 1, std::memory_order_acq_rel)) {
            return OwnedPermit(shared_from_this());
        }
    }
    return std::nullopt;
}

}  // namespace bacnet::runtime
