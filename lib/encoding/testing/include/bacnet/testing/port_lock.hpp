// Test support: the lock of a UDP port that tests of several programs bind
// on loopback (47808, where the peer stacks' devices and ours listen), so
// that ctest runs them one at a time even when it runs them in parallel. A
// peer stack's broadcast socket on the port may refuse another's bind, and a
// device's I-Am would reach the other test's client.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

namespace bacnet::testing {

/// Holds an exclusive lock on a file named for `port`, waiting for it at
/// most `limit`.
class PortLock {
public:
    explicit PortLock(std::uint16_t port, std::chrono::milliseconds limit = std::chrono::seconds(300)) {
        const std::string path = "/tmp/varno_bacnet_port_" + std::to_string(port) + ".lock";
        fd_ = ::open(path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0666);
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (fd_ >= 0 && !held_ && std::chrono::steady_clock::now() < deadline) {
            held_ = ::flock(fd_, LOCK_EX | LOCK_NB) == 0;
            if (!held_) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    ~PortLock() {
        if (fd_ >= 0) ::close(fd_);  // releases the lock
    }
    PortLock(const PortLock&) = delete;
    PortLock& operator=(const PortLock&) = delete;

    bool held() const { return held_; }

private:
    int fd_ = -1;
    bool held_ = false;
};

}  // namespace bacnet::testing
