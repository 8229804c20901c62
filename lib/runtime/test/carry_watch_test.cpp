// When the I/O thread takes a context from its owner and gives it back,
// with a clock the test moves.
#include "carry_watch.hpp"

#include <gtest/gtest.h>

#include <map>

namespace bacnet::runtime::carry_watch_test {
namespace {

using namespace std::chrono_literals;
using Id = CarryWatch::Id;
using Ids = std::vector<Id>;

struct Fixture {
    CarryWatch watch{CarryWatch::Timing{4ms, 10ms}};
    CarryWatch::Instant now{};
    std::map<Id, CarryWatch::Probe> seen;

    CarryWatch::Step tick(std::chrono::milliseconds by) {
        now += by;
        return watch.on_time(now, [&](Id id) { return seen[id]; });
    }
};

TEST(CarryWatch, AnOwnerThatTakesItsTurnKeepsItsContextAndItsWatchRests) {
    Fixture f;
    EXPECT_EQ(f.watch.add(0).arm, Ids{0});
    const auto woken = f.watch.on_readable(0, f.now, 7);
    EXPECT_TRUE(woken.arm.empty());
    EXPECT_TRUE(woken.take_over.empty());
    EXPECT_EQ(woken.wake_at, f.now + 4ms);

    // Too early: nothing yet.
    EXPECT_TRUE(f.tick(3ms).arm.empty());
    f.seen[0] = {8, true};  // the owner drove; more came meanwhile
    const auto checked = f.tick(1ms);
    EXPECT_TRUE(checked.take_over.empty());
    EXPECT_TRUE(checked.arm.empty());
    EXPECT_EQ(checked.wake_at, f.now + 10ms);  // the watch rests
    EXPECT_EQ(f.tick(10ms).arm, Ids{0});
    EXPECT_FALSE(f.watch.carrying(0));
}

TEST(CarryWatch, AnOwnerAwayWhileWorkWaitsLosesItsContextUntilItDrivesAgain) {
    Fixture f;
    (void)f.watch.add(0);
    (void)f.watch.add(1);
    (void)f.watch.on_readable(0, f.now, 3);
    (void)f.watch.on_readable(1, f.now, 5);
    f.seen[0] = {3, true};   // no turn, still readable: away
    f.seen[1] = {5, false};  // no turn, but nothing left (a spurious wake)
    const auto checked = f.tick(4ms);
    EXPECT_EQ(checked.take_over, Ids{0});
    EXPECT_EQ(checked.arm, Ids{1});
    EXPECT_TRUE(f.watch.carrying(0));

    // Carried: each readiness is a drive, and the watch is armed after it.
    EXPECT_EQ(f.watch.carried_drive_ended(0, true).arm, Ids{0});
    EXPECT_EQ(f.watch.on_readable(0, f.now, 3).carry, Ids{0});
    EXPECT_EQ(f.watch.carried_drive_ended(0, true).arm, Ids{0});

    // The owner drives again: the context is its own, watched as before.
    EXPECT_EQ(f.watch.on_reclaimed(0).arm, Ids{0});
    EXPECT_FALSE(f.watch.carrying(0));
    EXPECT_TRUE(f.watch.on_readable(0, f.now, 4).carry.empty());

    // A drive that found the owner there gives the context back too.
    f.seen[0] = {4, true};
    EXPECT_EQ(f.tick(4ms).take_over, Ids{0});
    EXPECT_EQ(f.watch.carried_drive_ended(0, false).arm, Ids{0});
    EXPECT_FALSE(f.watch.carrying(0));
}

TEST(CarryWatch, AContextWhoseOwnerEndedIsCarriedForGoodAndRemovedOnesAreForgotten) {
    Fixture f;
    (void)f.watch.add(0);
    (void)f.watch.add(1);
    EXPECT_EQ(f.watch.on_orphaned(0).take_over, Ids{0});
    EXPECT_EQ(f.watch.carried_drive_ended(0, true).arm, Ids{0});
    EXPECT_TRUE(f.watch.on_reclaimed(0).arm.empty());  // nobody takes it back
    EXPECT_EQ(f.watch.on_readable(0, f.now, 0).carry, Ids{0});
    EXPECT_TRUE(f.watch.carrying(0));

    (void)f.watch.on_readable(1, f.now, 0);
    (void)f.watch.remove(1);
    f.seen[1] = {0, true};
    const auto checked = f.tick(4ms);
    EXPECT_TRUE(checked.take_over.empty());
    EXPECT_FALSE(checked.wake_at.has_value());
    EXPECT_TRUE(f.watch.on_readable(1, f.now, 0).carry.empty());
}

}  // namespace
}  // namespace bacnet::runtime::carry_watch_test
