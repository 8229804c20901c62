/*
 * Drives BACNET_LOG against the sink and threshold set in namespace log, and checks both what
 * arrives and which field expressions run. A recording sink turns an event into one text line and
 * counts how often it is asked about a level. A guard installs it for the span of a test and
 * leaves no sink installed afterwards.
 */
#include "bacnet/log.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace bacnet {
namespace {

struct RecordingSink final : log::Sink {
    log::Level min = log::Level::trace;
    std::vector<std::string> lines;
    // Mutable because enabled() is const. Counts the questions themselves, also those answered
    // with no.
    mutable int asked = 0;

    bool enabled(log::Level level, std::string_view) const noexcept override {
        ++asked;
        return level >= min;
    }
    void write(const log::Event& event) noexcept override {
        std::string line = fmt::format("{} {} {}", log::to_string(event.level), event.target, event.message);
        for (const auto& f : event.fields) line += fmt::format(" {}={}", f.name, f.value);
        lines.push_back(std::move(line));
    }
};

// Must be declared after the sink it installs: it is then destroyed first, and the logger does not
// keep a pointer to a dead sink.
struct SinkGuard {
    explicit SinkGuard(log::Sink* sink) { log::set_sink(sink); }
    ~SinkGuard() { log::set_sink(nullptr); }
};

TEST(Log, NoSinkEvaluatesNothing) {
    int evaluated = 0;
    auto costly = [&] { return ++evaluated; };
    BACNET_LOG(warn, "test", "dropped", ("count", costly()));
    EXPECT_EQ(evaluated, 0);
}

TEST(Log, SinkReceivesLevelTargetMessageAndFields) {
    RecordingSink sink;
    sink.min = log::Level::info;
    SinkGuard guard(&sink);
    BACNET_LOG(warn, "bacnet_network::layer", "frame dropped", ("length", 2049), ("source", "127.0.0.1:47808"));
    BACNET_LOG(info, "t", "no fields");
    BACNET_LOG(debug, "t", "below the sink's level", ("x", 1));
    ASSERT_EQ(sink.lines.size(), 2u);
    EXPECT_EQ(sink.lines[0], "WARN bacnet_network::layer frame dropped length=2049 source=127.0.0.1:47808");
    EXPECT_EQ(sink.lines[1], "INFO t no fields");
}

TEST(Log, BelowTheThresholdNeitherTheSinkIsAskedNorAFieldEvaluated) {
    RecordingSink sink;
    SinkGuard guard(&sink);
    int evaluated = 0;
    auto costly = [&] { return ++evaluated; };

    log::set_threshold(log::Level::warn);
    BACNET_LOG(info, "t", "below", ("n", costly()));
    EXPECT_EQ(sink.asked, 0);
    BACNET_LOG(warn, "t", "at", ("n", costly()));
    BACNET_LOG(error, "t", "above", ("n", costly()));
    EXPECT_EQ(sink.asked, 2);

    // An empty threshold stops even error before the sink is asked, although a sink is still
    // installed.
    log::set_threshold(std::nullopt);
    BACNET_LOG(error, "t", "none wanted", ("n", costly()));
    EXPECT_EQ(sink.asked, 2);
    EXPECT_EQ(evaluated, 2);
    // The values n=1 and n=2 show that the dropped calls before and between did not run costly().
    EXPECT_EQ(sink.lines, (std::vector<std::string>{"WARN t at n=1", "ERROR t above n=2"}));

    // Installing a sink offers it everything again; removing it, nothing.
    log::set_sink(&sink);
    BACNET_LOG(trace, "t", "offered");
    EXPECT_EQ(sink.asked, 3);
    log::set_sink(nullptr);
    BACNET_LOG(error, "t", "no sink");
    EXPECT_EQ(sink.asked, 3);
}

}  // namespace
}  // namespace bacnet
