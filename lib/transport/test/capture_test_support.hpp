// Live captures for the datalink tests: tshark on an interface (of this
// namespace or of a named one) in a thread of its own, stopped by its packet
// count or duration, and its `-V` text cut into frames.
#pragma once

#include "transport_test_support.hpp"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace bacnet::test {

/// What to capture: UDP on `udp_port` of `interface`, inside namespace
/// `netns` when one is named; the port's datagrams are dissected as BVLC.
struct CaptureOn {
    std::string interface = "lo";
    std::uint16_t udp_port = 47808;
    int packets = 1;
    std::string netns = {};
    int seconds = 20;
};

class LiveCapture {
public:
    explicit LiveCapture(const CaptureOn& on) {
        const std::string prefix = on.netns.empty() ? std::string() : fmt::format("ip netns exec {} ", on.netns);
        const std::string command = fmt::format(
            "{}tshark -i {} -l -n -V -f 'udp port {}' -c {} -a duration:{} -d udp.port=={},bvlc 2>&1", prefix,
            on.interface, on.udp_port, on.packets, on.seconds, on.udp_port);
        reader_ = std::thread([this, command] {
            if (FILE* pipe = ::popen(command.c_str(), "r")) {
                char chunk[4096];
                while (std::fgets(chunk, sizeof chunk, pipe) != nullptr) {
                    std::lock_guard lock(mutex_);
                    output_ += chunk;
                    if (output_.find("Capture started") != std::string::npos) capturing_ = true;
                }
                ::pclose(pipe);
            }
            done_ = true;
        });
    }
    ~LiveCapture() { reader_.join(); }
    LiveCapture(const LiveCapture&) = delete;
    LiveCapture& operator=(const LiveCapture&) = delete;

    /// tshark is on the PATH (a live capture needs nothing else).
    static bool available() { return std::system("command -v tshark >/dev/null 2>&1") == 0; }

    /// Holds once tshark captures; false when it ended (or stayed silent) first.
    bool wait_until_capturing() {
        using namespace std::chrono_literals;
        if (!eventually([&] { return capturing_.load() || done_.load(); }, 15s) || !capturing_.load()) return false;
        // dumpcap reports the start a moment before its filter is attached.
        std::this_thread::sleep_for(1s);
        return true;
    }

    /// Everything tshark wrote, once it stopped (bounded).
    std::string finish() {
        using namespace std::chrono_literals;
        eventually([&] { return done_.load(); }, 30s);
        std::lock_guard lock(mutex_);
        return output_;
    }

private:
    std::thread reader_;
    std::mutex mutex_;
    std::string output_;
    std::atomic<bool> capturing_{false};
    std::atomic<bool> done_{false};
};

/// The `tshark -V` text cut at each "Frame N:" line, in order.
inline std::vector<std::string> frames_of(const std::string& text) {
    std::vector<std::string> frames;
    for (std::size_t at = text.find("Frame 1:"); at != std::string::npos;) {
        const std::size_t next = text.find("\nFrame ", at + 1);
        frames.push_back(text.substr(at, next == std::string::npos ? next : next - at));
        at = next == std::string::npos ? next : next + 1;
    }
    return frames;
}

}  // namespace bacnet::test
