// The binary lighting task: one pass over a database (what expired, with its
// snapshot, and the earliest deadline), then a served Binary Lighting Output
// whose warn-off ends at its deadline on an injected monotonic time, with
// the COV notification to its subscriber.
#include "server_state.hpp"
#include "tasks/binary_lighting_task.hpp"
#include "bacnet/transport/loopback_transport.hpp"

#include "bacnet/objects/analog.hpp"
#include "bacnet/objects/lighting.hpp"
#include "bacnet/services/cov_notification.hpp"
#include "bacnet/services/subscribe_cov.hpp"
#include "bacnet/services/write_property.hpp"
#include "server_test_support.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace bacnet::server_test::binary_lighting_task_test {
namespace {

using P = PropertyIdentifier;
using V = PropertyValue;
using C = ConfirmedServiceChoice;
using Value = BinaryLightingValue;
using std::chrono::nanoseconds;

// Monotonic time that moves only when the test sets it; a wait polls it
// every millisecond and is recorded.
class ManualTime final : public MonotonicTimeSource {
public:
    // The count is atomic, so the test can set the time while a waiting coroutine polls it,
    // without taking the mutex.
    nanoseconds now() const override { return nanoseconds(now_.load()); }
    boost::asio::awaitable<void> wait_until(nanoseconds at) override {
        {
            // The wait is recorded before the first poll, so waits_for sees it even when `at` has
            // already been reached. The inner scope releases the lock before the coroutine
            // suspends; it must not be held across a co_await.
            const std::lock_guard lock(mutex_);
            waits_.push_back(at);
        }
        boost::asio::steady_timer poll(co_await boost::asio::this_coro::executor);
        while (now() < at) {
            poll.expires_after(1ms);
            co_await poll.async_wait(boost::asio::use_awaitable);
        }
    }

    void set(nanoseconds at) { now_.store(at.count()); }
    std::optional<nanoseconds> last_wait() const {
        const std::lock_guard lock(mutex_);
        if (waits_.empty()) return std::nullopt;
        return waits_.back();
    }
    // Whether the task is now waiting for `at`.
    bool waits_for(nanoseconds at) const {
        // Only the latest recorded wait is compared, so an earlier wait for the same time does not
        // count once a newer one follows. It gives up after 2 s of real time.
        return test::eventually([&] { return last_wait() == at; }, 2s);
    }

private:
    std::atomic<nanoseconds::rep> now_{0};
    mutable std::mutex mutex_;
    std::vector<nanoseconds> waits_;
};

// On, at priority 8, and warning for Egress_Time seconds before it turns off.
std::unique_ptr<BinaryLightingOutputObject> warning_light(std::uint32_t instance, std::uint32_t egress_secs) {
    auto light = std::make_unique<BinaryLightingOutputObject>(
        *BinaryLightingOutputObject::create(instance, fmt::format("BLO {}", instance)));
    // Both warning properties are set before the light is switched on. The tests later write
    // WARN_OFF at the same priority 8, so that command replaces this ON rather than competing with
    // it from another slot.
    EXPECT_TRUE(light->write_property(P::BLINK_WARN_ENABLE, std::nullopt, V::Boolean{true}, {}));
    EXPECT_TRUE(light->write_property(P::EGRESS_TIME, std::nullopt, V::Unsigned{egress_secs}, {}));
    EXPECT_TRUE(light->write_property(P::PRESENT_VALUE, std::nullopt, V::Enumerated{1}, 8));
    return light;
}

const ObjectIdentifier blo1(ObjectType::BINARY_LIGHTING_OUTPUT, 1);
const ObjectIdentifier blo2(ObjectType::BINARY_LIGHTING_OUTPUT, 2);
const ObjectIdentifier blo3(ObjectType::BINARY_LIGHTING_OUTPUT, 3);

// Reads without checking for failure, so `object` must have an enumerated Present_Value.
Value present_value(const BACnetObject& object) {
    return static_cast<Value>(object.read_property(P::PRESENT_VALUE, std::nullopt)->as<V::Enumerated>()->value);
}

TEST(BinaryLightingPass, AdvancesEveryObjectAndFindsTheEarliestDeadline) {
    ObjectDatabase database;
    nanoseconds now{0};
    // The clock captures `now` by reference, so each later assignment to it moves the time the
    // objects read.
    database.set_monotonic_clock_internal(std::make_shared<const MonotonicClock>([&now] { return now; }));
    ASSERT_TRUE(database.add(warning_light(1, 2)));
    ASSERT_TRUE(database.add(warning_light(2, 3)));
    ASSERT_TRUE(database.add(warning_light(3, 2)));
    // Not a lighting object: the pass has to step over it, and it must not turn up among the
    // changed ones.
    ASSERT_TRUE(database.add(std::make_unique<AnalogInputObject>(*AnalogInputObject::create(4, "AI 4"))));
    // The warn-offs below start at 100 ms. With egress times of 2 s and 3 s the deadlines become
    // 2100 ms and 3100 ms. Light 3 gets no warn-off and so has no deadline.
    now = 100ms;
    const V warn_off = V::Enumerated{static_cast<std::uint32_t>(Value::WARN_OFF)};
    for (const ObjectIdentifier light : {blo1, blo2}) {
        ASSERT_TRUE(database.get_mut(light)->write_property(P::PRESENT_VALUE, std::nullopt, warn_off, 8));
    }

    // What one pass must report: the lights it turned off, in order, and the earliest deadline
    // still pending, or nullopt when there is none.
    struct Step {
        const char* name;
        nanoseconds now;
        std::vector<ObjectIdentifier> changed;
        std::optional<nanoseconds> next_deadline;
    };
    // The steps share one database, so their order matters: a light reported once must not be
    // reported again. At 2099 ms nothing ends, while at 2100 ms light 1 does, so a deadline counts
    // as reached when the time equals it. The step at 5 s shows that a pass coming 1900 ms after
    // the second deadline still ends that warning.
    const std::vector<Step> steps = {
        {"nothing due yet", 1s, {}, 2100ms},
        {"just before the first deadline", 2099ms, {}, 2100ms},
        {"the first ends at its deadline", 2100ms, {blo1}, 3100ms},
        {"the second ends late", 5s, {blo2}, std::nullopt},
        {"nothing left", 6s, {}, std::nullopt},
    };
    for (const Step& step : steps) {
        // The objects' clock and the time passed to the pass are kept equal, as the two are
        // separate inputs.
        now = step.now;
        BinaryLightingPass pass = advance_binary_lighting(database, step.now);
        std::vector<ObjectIdentifier> changed;
        for (const auto& [identifier, snapshot] : pass.changed) {
            changed.push_back(identifier);
            ASSERT_NE(snapshot, nullptr);
            EXPECT_EQ(present_value(*snapshot), Value::OFF) << step.name;
            // Compares addresses: the snapshot must be a different object from the one in the
            // database, so it does not follow later changes there.
            EXPECT_NE(snapshot.get(), database.get(identifier)) << "an owned copy";
        }
        EXPECT_EQ(changed, step.changed) << step.name;
        EXPECT_EQ(pass.next_deadline, step.next_deadline) << step.name;
    }
    EXPECT_EQ(present_value(*database.get(blo3)), Value::ON) << "never warned, never turned off";
}

TEST(BinaryLightingPass, TheWakeIsTheEarlierOfTickAndDeadline) {
    // With no deadline the tick alone decides. Otherwise the smaller time wins: a tick at 2 s and
    // a deadline at 1250 ms give 1250 ms, while a deadline at 3 s leaves the wake at 2 s.
    EXPECT_EQ(binary_lighting_wake(2s, std::nullopt), 2s);
    EXPECT_EQ(binary_lighting_wake(2s, 1250ms), 1250ms);
    EXPECT_EQ(binary_lighting_wake(2s, 3s), 2s);
}

// Joins the fixed header octets and the encoded service parameters into one APDU.
Octets apdu_of(const ByteBuffer& buffer, std::initializer_list<std::uint8_t> header) {
    Octets out(header);
    out.insert(out.end(), buffer.span().begin(), buffer.span().end());
    return out;
}

// The Present_Value an UnconfirmedCOVNotification for `object` carries.
std::optional<Value> notified_value(const Octets& npdu, ObjectIdentifier object) {
    // Expects a two-octet network header without routing fields, then 0x10 for an unconfirmed
    // request and 0x02 for the COV notification service. Other traffic, such as an
    // acknowledgement, gives nullopt.
    if (npdu.size() < 4 || npdu[2] != 0x10 || npdu[3] != 0x02) return std::nullopt;
    auto request = COVNotificationRequest::decode(Octets(npdu.begin() + 4, npdu.end()));
    if (!request || request->monitored_object_identifier != object) return std::nullopt;
    for (const BACnetPropertyValue& value : request->values) {
        // 0x91 is the application tag of an enumerated value one octet long, so the value itself
        // is the second octet.
        if (value.property_id == P::PRESENT_VALUE && value.value.size() == 2 && value.value[0] == 0x91) {
            return static_cast<Value>(value.value[1]);
        }
    }
    return std::nullopt;
}

// A running server with one warning light, and a peer at the other end of a loopback pair that
// plays the client. The manual time is shared with the server, so the test moves it while the
// server waits on it.
struct LightingServer {
    explicit LightingServer(std::shared_ptr<ManualTime> manual) : time(std::move(manual)) {
        auto [ours, theirs] = LoopbackTransport::pair({0x01}, {0x02}, 16);
        peer = std::make_unique<LoopbackTransport>(std::move(theirs));
        // The peer is started before the server is built, so its inbox exists by the time the
        // server can send.
        auto peer_inbox = run(peer->start());
        EXPECT_TRUE(peer_inbox);
        inbox = std::move(*peer_inbox);
        ObjectDatabase database = device_database();
        EXPECT_TRUE(database.add(warning_light(1, 1)));
        ServerBuilder builder;
        builder.transport(std::make_unique<LoopbackTransport>(std::move(ours))).database(std::move(database)).monotonic_time(time);
        auto built = run(builder.build());
        EXPECT_TRUE(built) << (built ? "" : built.error().message());
        // When the build fails `server` stays null. The test has to check it before use, and the
        // destructor skips the stop.
        if (built) server = std::move(*built);
    }
    ~LightingServer() {
        if (server) stop(*server);
    }

    std::optional<Octets> exchange(const Octets& apdu) {
        // The control octet 0x04 marks a message that expects a reply. The next NPDU is returned
        // whatever it is, so notifications still queued must be drained first or one would be
        // taken for the answer.
        EXPECT_TRUE(run(peer->send_unicast(concat({{0x01, 0x04}, apdu}), Octets{0x01})));
        return next_npdu();
    }
    std::optional<Octets> next_npdu(std::chrono::milliseconds limit = 2s) {
        auto received = test::receive_within(inbox, limit);
        if (!received) return std::nullopt;
        return received->npdu.to_vector();
    }
    // The values notified for BLO 1 until nothing arrives for `quiet`.
    std::vector<Value> notified_until_quiet(std::chrono::milliseconds quiet = 100ms) {
        std::vector<Value> seen;
        // Each NPDU restarts the quiet period, including those that are not notifications for this
        // light and are skipped.
        while (auto npdu = next_npdu(quiet)) {
            if (auto value = notified_value(*npdu, blo1)) seen.push_back(*value);
        }
        return seen;
    }

    std::shared_ptr<ManualTime> time;
    std::unique_ptr<LoopbackTransport> peer;
    NpduReceiver inbox;
    std::unique_ptr<BACnetServer> server;
};

TEST(BinaryLightingTask, AWarnOffEndsAtItsDeadlineAndNotifiesTheSubscriber) {
    LightingServer served(std::make_shared<ManualTime>());
    ASSERT_TRUE(served.server);
    // The first pass at start; no deadline, so the next wake is the tick.
    ASSERT_TRUE(served.time->waits_for(1s));

    ByteBuffer subscribe;
    // Process 5 asks for unconfirmed notifications, the only kind notified_value recognises, for
    // 300 seconds.
    ASSERT_TRUE(SubscribeCOVRequest::encode({5, blo1, false, 300}, subscribe));
    EXPECT_EQ(served.exchange(apdu_of(subscribe, {0x00, 0x05, 1, C::SUBSCRIBE_COV.value})),
              (Octets{0x01, 0x00, 0x20, 1, C::SUBSCRIBE_COV.value}));
    // Subscribing itself brings one notification with the current value. Draining it here keeps it
    // out of the next exchange.
    EXPECT_EQ(served.notified_until_quiet(), std::vector<Value>{Value::ON});

    // A warn-off 250 ms into the first second: off at 1.25 s.
    served.time->set(250ms);
    ByteBuffer write;
    ASSERT_TRUE(WritePropertyRequest::encode(
        {blo1, P::PRESENT_VALUE, {}, {0x91, static_cast<std::uint8_t>(Value::WARN_OFF)}, 8}, write));
    EXPECT_EQ(served.exchange(apdu_of(write, {0x00, 0x05, 2, C::WRITE_PROPERTY.value})),
              (Octets{0x01, 0x00, 0x20, 2, C::WRITE_PROPERTY.value}));
    // A notification is allowed but not required here; if one comes it must still say ON, because
    // the light stays lit while it warns.
    for (const Value value : served.notified_until_quiet()) EXPECT_EQ(value, Value::ON) << "still warning";

    // The tick at 1 s learns the deadline and wakes exactly at it.
    served.time->set(1s);
    ASSERT_TRUE(served.time->waits_for(1250ms));
    // Learning the deadline must not notify by itself, since the value has not changed yet.
    EXPECT_TRUE(served.notified_until_quiet().empty());

    served.time->set(1250ms);
    auto npdu = served.next_npdu();
    ASSERT_TRUE(npdu);
    EXPECT_EQ(notified_value(*npdu, blo1), Value::OFF);
    // Back to the ticks once nothing is pending.
    EXPECT_TRUE(served.time->waits_for(2s));
    {
        auto& state = *served.server->state();
        // The object is read through on_server instead of directly from the test. The lambda takes
        // the state as a parameter because a coroutine does not keep its lambda's captures alive.
        EXPECT_EQ(on_server(state, [](ServerState& s) -> boost::asio::awaitable<Value> {
                      co_return present_value(*s.database.get(blo1));
                  }(state)),
                  Value::OFF);
    }
}

}  // namespace
}  // namespace bacnet::server_test::binary_lighting_task_test
