/*
 * Runs a program as a child and lets a test watch its standard output and its exit. The
 * constructor spawns it with stdout tied to a pipe, the read methods poll that pipe until a
 * deadline, and the exit methods reap the process. A positive pid_ means a child not yet reaped,
 * and both waiting and stopping depend on it.
 */
#include "bacnet/testing/child_process.hpp"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

extern char** environ;

namespace bacnet::testing {

using namespace std::chrono_literals;

ChildProcess::ChildProcess(std::vector<std::string> argv) {
    int out[2];
    if (::pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    ::posix_spawn_file_actions_addclose(&actions, out[0]);
    ::posix_spawn_file_actions_addclose(&actions, out[1]);
    std::vector<char*> args;
    for (std::string& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawn leaves the pid unspecified on failure, so it is set back to -1 and the exit
    // methods then do nothing.
    if (::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
    pid_ = pid;
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // The parent's write end had to be closed first: while it stayed open, reading would not
    // report end of file after the child exits.
    stdout_ = out[0];
}

ChildProcess::~ChildProcess() {
    stop();
    if (stdout_ >= 0) ::close(stdout_);
}

bool ChildProcess::wait_for_line(const std::string& line, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string pending;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd readable{stdout_, POLLIN, 0};
        if (::poll(&readable, 1, 100) != 1) continue;
        char chunk[256];
        const ssize_t n = ::read(stdout_, chunk, sizeof chunk);
        if (n <= 0) return false;  // the child closed its stdout: it ended
        pending.append(chunk, static_cast<std::size_t>(n));
        // Only whole lines are compared. Looking for "ready" in "a\nready\nx", the first pass
        // rejects "a" and erases 2 characters, and the second matches; an unfinished tail stays
        // for the next chunk.
        for (std::size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
            if (pending.compare(0, end, line) == 0) return true;
        }
    }
    return false;
}

std::string ChildProcess::read_all(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string output;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd readable{stdout_, POLLIN, 0};
        if (::poll(&readable, 1, 100) != 1) continue;
        char chunk[4096];
        const ssize_t n = ::read(stdout_, chunk, sizeof chunk);
        if (n <= 0) break;
        output.append(chunk, static_cast<std::size_t>(n));
    }
    return output;
}

std::optional<int> ChildProcess::wait_for_exit(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (pid_ > 0) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            // Once reaped, the pid may be reused by the system, so it must not be waited for or
            // signalled again.
            pid_ = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        // Checked after waitpid, so even a zero limit notices a child that has already ended.
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
}

void ChildProcess::stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    // Tests whether the child was reaped, not its exit code: a code of 0 also counts as stopped.
    if (wait_for_exit(3s)) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

}  // namespace bacnet::testing
