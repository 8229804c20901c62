// Test support: a peer program run as a child process, its stdout on a pipe.
// It is ended (SIGTERM, then SIGKILL) and reaped when the object goes,
// however the test ends.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace bacnet::testing {

class ChildProcess {
public:
    /// Runs `argv[0]` (a path, not looked up) with the test's environment.
    explicit ChildProcess(std::vector<std::string> argv);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return pid_ > 0; }

    /// Reads stdout until a line equal to `line` arrived, for at most
    /// `limit`; false too when the child closed its stdout first.
    bool wait_for_line(const std::string& line, std::chrono::milliseconds limit);
    /// Everything the child wrote to stdout until it closed it, or what came
    /// within `limit`.
    std::string read_all(std::chrono::milliseconds limit);
    /// The exit status once the child ended within `limit`.
    std::optional<int> wait_for_exit(std::chrono::milliseconds limit);
    void stop();

private:
    int pid_ = -1;
    int stdout_ = -1;
};

}  // namespace bacnet::testing
