// Network namespaces for the datalink tests: namespaces with names unique to
// this process, veth links and addresses between them, all removed when the
// owner goes (on every exit path); a thread switched into one for a while;
// and a context that starts ports inside their namespace.
#pragma once

#include "bacnet/runtime/runtime.hpp"
#include "bacnet/transport/transport_port.hpp"
#include "bacnet/types/error.hpp"

#include "transport_test_support.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace bacnet::test {

/// Runs `command` through the shell, quietly; true when it succeeded.
inline bool sh(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

/// Namespaces named "varno-<tag>-<pid>-<node>", made by the steps below and
/// removed, last made first, on destruction. After the first failed step the
/// others do nothing and `ready()` is false; `skip_reason()` says why.
class Namespaces {
public:
    explicit Namespaces(std::string_view tag) : prefix_(fmt::format("varno-{}-{}", tag, ::getpid())) {
        // The pool's threads start here, in this process's namespace, before any thread switches.
        (void)runtime::worker_count();
        if (::geteuid() != 0) failure_ = "network namespaces need root";
    }
    ~Namespaces() {
        for (auto it = made_.rbegin(); it != made_.rend(); ++it) sh("ip netns del " + *it);
    }
    Namespaces(const Namespaces&) = delete;
    Namespaces& operator=(const Namespaces&) = delete;

    bool ready() const { return failure_.empty(); }
    std::string skip_reason() const { return "network namespaces are not permitted here (" + failure_ + ")"; }
    std::string name(std::string_view node) const { return fmt::format("{}-{}", prefix_, node); }

    /// A namespace for `node` with its loopback up.
    bool add(std::string_view node) {
        if (!ready()) return false;
        const std::string made = name(node);
        if (!step("ip netns add " + made)) return false;
        made_.push_back(made);
        return ip(node, "link set lo up");
    }
    /// `ip -n <node> <arguments>`.
    bool ip(std::string_view node, std::string_view arguments) {
        return step(fmt::format("ip -n {} {}", name(node), arguments));
    }
    /// `command` run inside the namespace of `node`.
    bool exec(std::string_view node, std::string_view command) {
        return step(fmt::format("ip netns exec {} {}", name(node), command));
    }
    /// A veth pair: `a_device` in `a`, `b_device` in `b`, both left down.
    bool veth(std::string_view a, std::string_view a_device, std::string_view b, std::string_view b_device) {
        return step(fmt::format("ip link add {} netns {} type veth peer name {} netns {}", a_device, name(a),
                                b_device, name(b)));
    }
    /// `address` (with its prefix length) on `device`; an IPv6 one without
    /// duplicate address detection, so it is usable at once.
    bool address(std::string_view node, std::string_view device, std::string_view address) {
        const bool v6 = address.find(':') != std::string_view::npos;
        return ip(node, fmt::format("{}addr add {} dev {}{}", v6 ? "-6 " : "", address, device, v6 ? " nodad" : ""));
    }
    /// Waits (bounded) until `device` of each node reports carrier.
    bool wait_until_up(std::initializer_list<std::string_view> nodes, std::string_view device) {
        using namespace std::chrono_literals;
        if (!ready()) return false;
        for (int i = 0; i < 50; ++i) {
            bool up = true;
            for (std::string_view node : nodes) {
                up = up && sh(fmt::format("ip -n {} link show {} | grep -q 'state UP'", name(node), device));
            }
            if (up) return true;
            std::this_thread::sleep_for(100ms);
        }
        failure_ = fmt::format("{} did not come up", device);
        return false;
    }

private:
    bool step(const std::string& command) {
        if (!ready()) return false;
        if (!sh(command)) failure_ = command + " failed";
        return ready();
    }

    std::string prefix_;
    std::vector<std::string> made_;
    std::string failure_;
};

/// Nodes "a" and "b" joined by veth0, `a_address` at a's end and `b_address`
/// at b's, both ends up and carrying traffic.
class VethLink {
public:
    VethLink(std::string_view tag, std::string_view a_address, std::string_view b_address) : net_(tag) {
        net_.add("a");
        net_.add("b");
        net_.veth("a", "veth0", "b", "veth0");
        net_.address("a", "veth0", a_address);
        net_.address("b", "veth0", b_address);
        net_.ip("a", "link set veth0 up");
        net_.ip("b", "link set veth0 up");
        net_.wait_until_up({"a", "b"}, "veth0");
    }

    bool ready() const { return net_.ready(); }
    std::string skip_reason() const { return net_.skip_reason(); }
    std::string a() const { return net_.name("a"); }
    std::string b() const { return net_.name("b"); }
    Namespaces& namespaces() { return net_; }

private:
    Namespaces net_;
};

/// Runs `f` with this thread inside namespace `name`, and back in its own
/// afterwards (also when `f` throws). Throws when the switch is refused, so
/// `f` never runs in the wrong namespace.
template <class F>
auto in_namespace(const std::string& name, F f) {
    struct Descriptors {
        int home = ::open("/proc/thread-self/ns/net", O_RDONLY);
        int target = -1;
        bool switched = false;
        ~Descriptors() {
            if (switched) {
                EXPECT_EQ(::setns(home, CLONE_NEWNET), 0);
            }
            if (target >= 0) ::close(target);
            if (home >= 0) ::close(home);
        }
    } fds;
    fds.target = ::open(("/var/run/netns/" + name).c_str(), O_RDONLY);
    if (fds.home < 0 || fds.target < 0 || ::setns(fds.target, CLONE_NEWNET) != 0) {
        throw std::runtime_error("cannot enter network namespace " + name);
    }
    fds.switched = true;
    return f();
}

/// The ports' own context: each start runs it on this thread inside the
/// port's namespace, so every socket the port opens (and the interface list
/// it reads) belongs there; afterwards a thread of its own runs the ports'
/// tasks. Make it before the ports, so it outlives them.
class PortContext {
public:
    ~PortContext() {
        work_.reset();
        io_.stop();
        if (runner_.joinable()) runner_.join();
    }

    template <class Port>
    Result<NpduReceiver> start_in(const std::string& name, Port& port) {
        using namespace std::chrono_literals;
        auto started = in_namespace(name, [&] {
            auto future = boost::asio::co_spawn(io_, port.start(), boost::asio::use_future);
            for (int i = 0; i < 1000 && future.wait_for(0s) != std::future_status::ready; ++i) io_.run_one_for(10ms);
            return future;
        });
        if (started.wait_for(0s) != std::future_status::ready) {
            return fail(Error::transport(std::make_error_code(std::errc::timed_out), "start did not finish"));
        }
        return started.get();
    }

    /// From now on the ports' tasks run on a thread of their own.
    void run() {
        runner_ = std::thread([this] { io_.run(); });
    }

private:
    boost::asio::io_context io_;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_{io_.get_executor()};
    std::thread runner_;
};

}  // namespace bacnet::test
