#include "bacnet/log.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace bacnet {
namespace {

struct RecordingSink final : log::Sink {
    log::Level min = log::Level::trace;
    std::vector<std::string> lines;

    bool enabled(log::Level level, std::string_view) const noexcept override { return level >= min; }
    void write(const log::Event& event) noexcept override {
        std::string line = fmt::format("{} {} {}", log::to_string(event.level), event.target, event.message);
        for (const auto& f : event.fields) line += fmt::format(" {}={}", f.name, f.value);
        lines.push_back(std::move(line));
    }
};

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

}  // namespace
}  // namespace bacnet
