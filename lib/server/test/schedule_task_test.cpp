// The schedule task: one evaluation pass over a plain database (the day and
// time, the exception schedule, the written value's type, refused and
// missing targets), then the task's tick on a served device, whose writes
// reach the COV subscribers like any other write.
#include "server_state.hpp"
#include "tasks/schedule_task.hpp"

#include "bacnet/objects/analog.hpp"
#include "bacnet/objects/binary.hpp"
#include "bacnet/objects/life_safety.hpp"
#include "bacnet/objects/notification_class.hpp"
#include "bacnet/objects/schedule.hpp"
#include "bacnet/services/cov_notification.hpp"
#include "bacnet/services/subscribe_cov.hpp"
#include "served_test_support.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace bacnet::server_test::schedule_task_test {
namespace {

using P = PropertyIdentifier;
using T = ObjectType;
using V = PropertyValue;

const ObjectIdentifier av1{T::ANALOG_VALUE, 1};
const ObjectIdentifier av2{T::ANALOG_VALUE, 2};
const ObjectIdentifier bv3{T::BINARY_VALUE, 3};
// No database in these tests holds this object, so a reference to it leads nowhere.
const ObjectIdentifier missing_av{T::ANALOG_VALUE, 99};
// Used as the period of an exception: the event then applies on the days that the Calendar object
// of this identifier lists.
const ObjectIdentifier calendar1{T::CALENDAR, 1};

// Encodes a REAL as a schedule entry holds it: the tag 0x44, then the four octets of the IEEE 754
// value with the highest first. 21.5 has the bits 0x41AC0000 and becomes 44 41 AC 00 00.
Octets real(float value) {
    const auto bits = std::bit_cast<std::uint32_t>(value);
    return {0x44, static_cast<std::uint8_t>(bits >> 24), static_cast<std::uint8_t>(bits >> 16),
            static_cast<std::uint8_t>(bits >> 8), static_cast<std::uint8_t>(bits)};
}
// An Enumerated of one octet with the value 1, the active state of a Binary Value.
const Octets active{0x91, 0x01};

// Dates are years since 1900 with their real day of week.
constexpr Date christmas_eve_2024{124, 12, 24, 2};
// The weekday 3 is Wednesday, as for New Year's Day below. On both days the schedules that have
// entries for Tuesday only must fall back to their default.
constexpr Date christmas_2024{124, 12, 25, 3};
constexpr Date new_year_2025{125, 1, 1, 3};

// The weekday is copied from the date and not worked out, so it has to be right in the constant
// for the weekly schedule to pick the proper day. Seconds and the remaining fields stay zero.
constexpr ClockFrame at(Date date, std::uint8_t hour, std::uint8_t minute) {
    return ClockFrame{date.year, date.month, date.day, date.day_of_week, hour, minute, 0, 0, 0, false};
}

// The value is kept as encoded octets, not as a typed value. The evaluation has to decode it
// before it can be written to a target.
BACnetTimeValue time_value(std::uint8_t hour, std::uint8_t minute, Octets value) {
    return {Time{hour, minute, 0, 0}, std::move(value)};
}

BACnetObjectPropertyReference present_value_of(ObjectIdentifier object) {
    return {object, P::PRESENT_VALUE, std::nullopt};
}

// The default is a typed value while the entries in the contents are encoded octets, a difference
// the evaluation must handle when it writes either of them.
std::unique_ptr<ScheduleObject> schedule(std::uint32_t instance, V schedule_default, ScheduleContents contents) {
    auto made = ScheduleObject::create(instance, "Schedule " + std::to_string(instance), std::move(schedule_default),
                                       std::move(contents));
    EXPECT_TRUE(made);
    return std::make_unique<ScheduleObject>(std::move(*made));
}

// Device 77, AV 1, AV 2 and BV 3.
ObjectDatabase controlled_database() {
    ObjectDatabase database = device_database();
    EXPECT_TRUE(database.add(std::make_unique<AnalogValueObject>(*AnalogValueObject::create(1, "AV 1"))));
    EXPECT_TRUE(database.add(std::make_unique<AnalogValueObject>(*AnalogValueObject::create(2, "AV 2"))));
    EXPECT_TRUE(database.add(std::make_unique<BinaryValueObject>(*BinaryValueObject::create(3, "BV 3"))));
    return database;
}

// A missing object or a failed read records a test failure and gives Null, so the caller's
// comparison does not stop the program on an empty pointer or result.
V present_value(const ObjectDatabase& database, ObjectIdentifier object) {
    const BACnetObject* found = database.get(object);
    EXPECT_NE(found, nullptr);
    if (found == nullptr) return V::Null{};
    auto value = found->read_property(P::PRESENT_VALUE, std::nullopt);
    EXPECT_TRUE(value);
    return value ? *value : V(V::Null{});
}

// --- One evaluation pass -------------------------------------------------------

TEST(ScheduleEvaluationPass, WeeklyScheduleAndExceptionsOnTheirDays) {
    // Schedule 1 drives AV 1: 18.0 from 07:00 every day, 10.0 all of
    // Christmas Day, 12.0 on the days Calendar 1 lists (New Year's Day).
    // Schedule 2 drives AV 2 with a default of 5.0 and 7.0 from 08:00 on
    // Tuesdays only.
    auto database_with_schedules = [] {
        ObjectDatabase database = controlled_database();
        ScheduleContents contents;
        // Replaces the entries of all days with a single one at 07:00. Before that time no entry
        // applies and the schedule holds its default of 0.0.
        for (auto& day : contents.weekly_schedule) day = {time_value(7, 0, real(18.0f))};
        // The two events fall on different days, so their priorities 2 and 3 never compete here.
        // Each starts at 00:00 and so covers its whole day, ahead of the weekly entry at 07:00.
        contents.exception_schedule = {
            BACnetSpecialEvent{BACnetCalendarEntry{christmas_2024}, {time_value(0, 0, real(10.0f))}, 2},
            BACnetSpecialEvent{calendar1, {time_value(0, 0, real(12.0f))}, 3},
        };
        contents.references = {present_value_of(av1)};
        EXPECT_TRUE(database.add(schedule(1, V::Real{0.0f}, std::move(contents))));

        ScheduleContents tuesdays;
        // The week is indexed from Monday at 0, so index 1 is Tuesday, while the weekday in a date
        // or clock frame is 2 for the same day.
        tuesdays.weekly_schedule[1] = {time_value(8, 0, real(7.0f))};
        tuesdays.references = {present_value_of(av2)};
        EXPECT_TRUE(database.add(schedule(2, V::Real{5.0f}, std::move(tuesdays))));

        auto calendar = CalendarObject::create(1, "Holidays", {BACnetCalendarEntry{new_year_2025}});
        EXPECT_TRUE(calendar);
        // The event that refers to Calendar 1 can only apply if this object is in the same
        // database, as the evaluation has to ask it whether the day is listed.
        EXPECT_TRUE(database.add(std::make_unique<CalendarObject>(std::move(*calendar))));
        return database;
    };

    struct Case {
        const char* name;
        ClockFrame frame;
        float av1;
        float av2;
    };
    // On 24 December at 08:00 both schedules have an entry in force, 18.0 and 7.0. On 25 December
    // the exception gives 10.0 although the weekly 18.0 began at 07:00, and AV 2 stays at 5.0
    // because it is a Wednesday.
    const std::vector<Case> cases = {
        {"a weekday before the first entry", at(christmas_eve_2024, 6, 59), 0.0f, 5.0f},
        {"the weekly entry at its minute", at(christmas_eve_2024, 8, 0), 18.0f, 7.0f},
        {"the exception date wins over the day", at(christmas_2024, 9, 0), 10.0f, 5.0f},
        {"a Calendar object names the day", at(new_year_2025, 9, 0), 12.0f, 5.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A schedule remembers the value it reached last, so each row starts from a new database;
        // otherwise an earlier row would decide whether a later one writes.
        ObjectDatabase database = database_with_schedules();
        // AV 2 starts at Schedule 2's default, as the Schedule's
        // Present_Value does: nothing is written until the value changes.
        ASSERT_TRUE(database.get_mut(av2)->write_property(P::PRESENT_VALUE, std::nullopt, V::Real{5.0f}, {}));
        const ScheduleTickOutcome outcome = evaluate_and_write_schedules(database, c.frame);
        // Decoded from the entries' octets: a REAL, not an OctetString.
        EXPECT_EQ(present_value(database, av1), V(V::Real{c.av1}));
        EXPECT_EQ(present_value(database, av2), V(V::Real{c.av2}));
        // The rows state only the expected values. As 0.0 and 5.0 are the defaults of the two
        // schedules, a target must appear once among the written objects when its value differs
        // from the default, and not at all when it is equal.
        const bool av1_written = c.av1 != 0.0f;
        const bool av2_written = c.av2 != 5.0f;
        EXPECT_EQ(std::ranges::count(outcome.written, av1), av1_written ? 1 : 0);
        EXPECT_EQ(std::ranges::count(outcome.written, av2), av2_written ? 1 : 0);
    }
}

// Runs three passes over one database, because the result of each depends on the value the
// schedule held after the one before.
TEST(ScheduleEvaluationPass, AChangeBackToTheDefaultWritesTheDefaultAsHeld) {
    ObjectDatabase database = controlled_database();
    ScheduleContents tuesdays;
    tuesdays.weekly_schedule[1] = {time_value(8, 0, real(7.0f))};
    tuesdays.references = {present_value_of(av2)};
    ASSERT_TRUE(database.add(schedule(2, V::Real{5.0f}, std::move(tuesdays))));

    // Tuesday 08:00 takes the schedule from its default 5.0 to 7.0, and that change is what causes
    // the write.
    EXPECT_EQ(evaluate_and_write_schedules(database, at(christmas_eve_2024, 8, 0)).written,
              std::vector<ObjectIdentifier>{av2});
    EXPECT_EQ(present_value(database, av2), V(V::Real{7.0f}));
    // An unchanged value writes nothing, even when the target moved since.
    ASSERT_TRUE(database.get_mut(av2)->write_property(P::PRESENT_VALUE, std::nullopt, V::Real{1.0f}, {}));
    // The new value is compared with the schedule's own previous one, 7.0 against 7.0, and not
    // with the target, which has been moved to 1.0. The target therefore keeps the value written
    // to it from elsewhere.
    EXPECT_TRUE(evaluate_and_write_schedules(database, at(christmas_eve_2024, 8, 1)).written.empty());
    EXPECT_EQ(present_value(database, av2), V(V::Real{1.0f}));
    // Wednesday: back to Schedule_Default, written as the REAL it is.
    EXPECT_EQ(evaluate_and_write_schedules(database, at(christmas_2024, 0, 0)).written,
              std::vector<ObjectIdentifier>{av2});
    EXPECT_EQ(present_value(database, av2), V(V::Real{5.0f}));
}

TEST(ScheduleEvaluationPass, RefusedAndMissingTargetsDoNotStopTheOthers) {
    // The sink has to exist before the pass runs, since the log lines of that pass are checked
    // below.
    test::RecordingSink log;
    ObjectDatabase database = controlled_database();
    // ACTIVE to an Analog Value (refused: not a REAL), to an object that
    // does not exist (passed over) and to a Binary Value (written).
    ScheduleContents contents;
    contents.weekly_schedule[1] = {time_value(0, 0, active)};
    // The order matters: the refused and the missing target come first, so BV 3 is reached only if
    // the pass goes on after both. BV 3 is listed twice to show that it is still reported once.
    contents.references = {present_value_of(av1), present_value_of(missing_av), present_value_of(bv3),
                           present_value_of(bv3)};
    ASSERT_TRUE(database.add(schedule(1, V::Enumerated{0}, std::move(contents))));

    const ScheduleTickOutcome outcome = evaluate_and_write_schedules(database, at(christmas_eve_2024, 0, 0));
    // Only targets that accepted the value are reported, each a single time however many
    // references name it.
    EXPECT_EQ(outcome.written, std::vector<ObjectIdentifier>{bv3});
    EXPECT_EQ(present_value(database, bv3), V(V::Enumerated{1}));
    EXPECT_EQ(present_value(database, av1), V(V::Real{0.0f}));
    const auto refused = log.with_message("Schedule failed to write to controlled property");
    // The failure message appears for AV 1 alone. The missing object does not produce it, so its
    // count separates a refused write from a target that was passed over.
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].field("target"), "ANALOG_VALUE,1");
    EXPECT_NE(refused[0].field("error").find("invalid-data-type"), std::string::npos) << refused[0].field("error");
    const auto changed = log.with_message("Schedule value changed, writing to controlled properties");
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(changed[0].field("schedule"), "SCHEDULE,1");
    // All four references are counted, including the missing object and the repeated one, so this
    // figure is not the number of successful writes.
    EXPECT_EQ(changed[0].field("refs"), "4");
}

TEST(ScheduleEvaluationPass, TwoPropertiesOfALifeSafetyPointMakeOneChange) {
    ObjectDatabase database = controlled_database();
    const ObjectIdentifier point{T::LIFE_SAFETY_POINT, 4};
    ASSERT_TRUE(database.add(std::make_unique<LifeSafetyPointObject>(*LifeSafetyPointObject::create(4, "LSP 4"))));
    // TRUE to Out_Of_Service twice: two writes, one snapshot, one change.
    ScheduleContents contents;
    // A Boolean has its value inside the tag octet, so 0x11 is TRUE with nothing after it. The
    // default is FALSE, which makes the entry a change.
    contents.weekly_schedule[1] = {time_value(0, 0, {0x11})};
    contents.references = {{point, P::OUT_OF_SERVICE, std::nullopt}, {point, P::OUT_OF_SERVICE, std::nullopt}};
    ASSERT_TRUE(database.add(schedule(1, V::Boolean{false}, std::move(contents))));

    const ScheduleTickOutcome outcome = evaluate_and_write_schedules(database, at(christmas_eve_2024, 0, 0));
    EXPECT_EQ(outcome.written, std::vector<ObjectIdentifier>{point});
    // The change names Status_Flags and not the property that was written, because going out of
    // service shows in those flags. Comparing against one snapshot taken before both writes keeps
    // the second write from adding an entry of its own.
    EXPECT_EQ(outcome.life_safety_changes, (std::vector<LifeSafetyCovChange>{{point, {P::STATUS_FLAGS}}}));
}

TEST(ScheduleEvaluationPass, ValueOctetsMustBeOneWholeElement) {
    // The first argument is the schedule's present value, the second its default. A value that
    // differs from the default is taken as an encoded entry and decoded, here from five octets to
    // the REAL 2.5.
    EXPECT_EQ(scheduled_write_value(V::OctetString{real(2.5f)}, V::Null{}), Result<V>(V::Real{2.5f}));
    // The single octet 0x00 is an encoded Null, a valid entry and not an error.
    EXPECT_EQ(scheduled_write_value(V::OctetString{{0x00}}, V::Real{1.0f}), Result<V>(V::Null{}));
    // The default comes as held, an OctetString default included.
    EXPECT_EQ(scheduled_write_value(V::OctetString{{0xAB}}, V::OctetString{{0xAB}}), Result<V>(V::OctetString{{0xAB}}));
    const Error encoding = Error::protocol(ErrorClass::PROPERTY, ErrorCode::INVALID_DATA_ENCODING);
    // The three inputs are no octets at all, a REAL that announces four octets but has one, and a
    // complete REAL followed by a further element. The last shows that leftover octets are refused
    // and not ignored.
    for (const Octets& bad : {Octets{}, Octets{0x44, 0x00}, concat({real(1.0f), {0x10}})}) {
        auto decoded = scheduled_write_value(V::OctetString{bad}, V::Null{});
        ASSERT_FALSE(decoded);
        EXPECT_EQ(decoded.error(), encoding);
    }
}

// --- The task's tick on a served device ------------------------------------------

/// A device clock the test moves.
class SettableClock final : public ClockReader {
public:
    // The test sets the frame while the server may be reading it, so both sides take the mutex,
    // and the frame is returned as a copy made under the lock.
    std::optional<ClockFrame> read_clock() const override {
        std::lock_guard lock(mutex_);
        return frame_;
    }
    void set(std::optional<ClockFrame> frame) {
        std::lock_guard lock(mutex_);
        frame_ = frame;
    }

private:
    mutable std::mutex mutex_;
    // Empty until a test sets it, which a reader sees as a device without a clock.
    std::optional<ClockFrame> frame_;
};

// The served device: Schedule 1 sets AV 1 to 21.5 from 08:00 on Tuesdays.
ObjectDatabase served_database() {
    ObjectDatabase database = controlled_database();
    ScheduleContents contents;
    // Index 1 is Tuesday, so on 24 December 2024 the change from the default 0.0 to 21.5 comes
    // exactly at 08:00.
    contents.weekly_schedule[1] = {time_value(8, 0, real(21.5f))};
    contents.references = {present_value_of(av1)};
    EXPECT_TRUE(database.add(schedule(1, V::Real{0.0f}, std::move(contents))));
    return database;
}

class ScheduleTask : public ServedTest {
protected:
    explicit ScheduleTask(ObjectDatabase database = served_database()) : ServedTest(std::move(database)) {
        // Built without a device clock, the task's first tick found none;
        // the next is a minute away, so each tick below is the test's own.
        on_server(state(), [](ServerState& state, std::shared_ptr<SettableClock> reader) -> boost::asio::awaitable<bool> {
            // Runs on the server so that its state is touched only there. The state and the reader
            // come in as parameters and not as captures, because a coroutine keeps its parameters,
            // while captures live in a lambda object that is gone after the call.
            state.database.set_clock_reader(std::move(reader));
            co_return true;
        }(state(), clock));
    }

    ServerState& state() { return *fixture.server->state(); }
    // Sets the clock first and then runs a single tick on the server, so the tick sees exactly
    // this frame. Calling the task's step directly avoids the wait for its one-minute timer.
    void tick_at(std::optional<ClockFrame> frame) {
        clock->set(frame);
        on_server(state(), [](ServerState& state) -> boost::asio::awaitable<bool> {
            co_await tick_schedules_with_life_safety_cov(state);
            co_return true;
        }(state()));
    }

    // Initialised here so that it exists when the constructor body hands it to the server; the
    // test and the server then share the same clock.
    std::shared_ptr<SettableClock> clock = std::make_shared<SettableClock>();
};

TEST_F(ScheduleTask, AMinuteBoundaryWriteNotifiesTheCovSubscriber) {
    ByteBuffer subscription;
    // Subscriber process 7 asks for unconfirmed notifications with a lifetime of 0, which means no
    // expiry, so the subscription cannot run out during the test.
    ASSERT_TRUE(SubscribeCOVRequest::encode({7, av1, false, 0}, subscription));
    ASSERT_EQ(fixture.exchange(confirmed(1, ConfirmedServiceChoice::SUBSCRIBE_COV.value, subscription)),
              (Octets{0x20, 1, ConfirmedServiceChoice::SUBSCRIBE_COV.value}));
    // A new subscription is answered with a notification of the current value. It has to be taken
    // off the link here, or the checks below would mistake it for the result of a tick.
    ASSERT_TRUE(fixture.next_npdu());  // the first notification, at 0.0

    tick_at(at(christmas_eve_2024, 7, 59));
    // At 07:59 the schedule still holds its default, so there is no write and nothing to report.
    // The short wait is needed because silence can only be seen by letting time pass.
    EXPECT_FALSE(fixture.next_npdu(150ms));

    tick_at(at(christmas_eve_2024, 8, 0));
    auto npdu = fixture.next_npdu();
    ASSERT_TRUE(npdu);
    ASSERT_GT(npdu->size(), 4u);
    // The first two octets are the network layer's version and control, the next two the
    // unconfirmed request type and the service choice. The service data to decode starts at the
    // fifth octet.
    EXPECT_EQ((Octets(npdu->begin(), npdu->begin() + 4)),
              (Octets{0x01, 0x00, 0x10, UnconfirmedServiceChoice::UNCONFIRMED_COV_NOTIFICATION.value}));
    auto notification = COVNotificationRequest::decode(Octets(npdu->begin() + 4, npdu->end()));
    ASSERT_TRUE(notification);
    EXPECT_EQ(notification->monitored_object_identifier, av1);
    ASSERT_FALSE(notification->values.empty());
    EXPECT_EQ(notification->values[0].property_id, P::PRESENT_VALUE);
    // Notification values stay in encoded form, so the comparison is with the octets of the REAL
    // and covers its type as well.
    EXPECT_EQ(notification->values[0].value, real(21.5f));

    // The value holds: nothing is written or sent again.
    tick_at(at(christmas_eve_2024, 8, 1));
    EXPECT_FALSE(fixture.next_npdu(150ms));
}

TEST_F(ScheduleTask, WithoutAValidClockTheTickIsSkipped) {
    test::RecordingSink log;
    ClockFrame no_weekday = at(christmas_eve_2024, 8, 0);
    // Everything else in this frame is a valid Tuesday at 08:00, when the schedule would write
    // 21.5. Only the impossible weekday 0 can make the tick skip it.
    no_weekday.day_of_week = 0;
    for (const std::optional<ClockFrame> frame : {std::optional<ClockFrame>{}, std::optional(no_weekday)}) {
        tick_at(frame);
    }
    // One message for each of the two frames, the missing one and the invalid one.
    EXPECT_EQ(log.count("Skipping Schedule evaluation without a valid Device clock"), 2u);
    EXPECT_EQ(log.count("Schedule value changed, writing to controlled properties"), 0u);
    auto value = read_value(1, av1, P::PRESENT_VALUE);
    // AV 1 keeps its starting value, read over the link as a client would see it.
    EXPECT_EQ(value, real(0.0f));
}

// AV 1 reports High_Limit 100 to Notification Class 5, which sends to the
// peer; Schedule 1 sets AV 1 to 150 from 08:00 on Tuesdays.
ObjectDatabase reporting_database() {
    ObjectDatabase database = device_database();
    auto av = AnalogValueObject::create(1, "AV 1");
    EXPECT_TRUE(av);
    // Writes one property on the Analog Value before it goes into the database, and names the
    // property's number if the object refuses it.
    const auto set = [&](PropertyIdentifier property, V value) {
        EXPECT_TRUE(av->write_property(property, std::nullopt, std::move(value), std::nullopt)) << property.value;
    };
    set(P::NOTIFICATION_CLASS, V::Unsigned{5});
    set(P::HIGH_LIMIT, V::Real{100.0f});
    set(P::LIMIT_ENABLE, V::BitString{6, {0x40}});  // high limit only
    set(P::EVENT_ENABLE, V::BitString{5, {0xE0}});
    set(P::TIME_DELAY, V::Unsigned{0});
    EXPECT_TRUE(database.add(std::make_unique<AnalogValueObject>(std::move(*av))));
    auto nc = NotificationClassObject::create(5, "NC 5", 5);
    EXPECT_TRUE(nc);
    // The recipient accepts events on all days, from 00:00 to 23:59:59.99 and for all transitions,
    // so the time at which the test runs cannot suppress the notification. Address 0x02 on network
    // 0, the local one, is the peer; the process is 9 and the notifications are unconfirmed.
    nc->set_recipient_list({{days_of_week::all, {0, 0, 0, 0}, {23, 59, 59, 99},
                             BACnetRecipient{BACnetRecipient::Address{0, {0x02}}}, 9, false, event_transitions::all}});
    nc->set_priorities({100, 110, 120});
    EXPECT_TRUE(database.add(std::make_unique<NotificationClassObject>(std::move(*nc))));

    ScheduleContents contents;
    // 150 lies above the high limit of 100, and with a time delay of 0 the limit event is due at
    // once.
    contents.weekly_schedule[1] = {time_value(8, 0, real(150.0f))};
    contents.references = {present_value_of(av1)};
    EXPECT_TRUE(database.add(schedule(1, V::Real{0.0f}, std::move(contents))));
    return database;
}

class ScheduleTaskReporting : public ScheduleTask {
protected:
    ScheduleTaskReporting() : ScheduleTask(reporting_database()) {}
};

TEST_F(ScheduleTaskReporting, AScheduleWriteIsEvaluatedForIntrinsicReporting) {
    tick_at(at(christmas_eve_2024, 8, 0));
    // Taken after the tick has finished, so the time measured below covers only the wait for the
    // notification.
    const auto written_at = std::chrono::steady_clock::now();
    // Sooner than the intrinsic reporting task could (it needs two of its
    // 1 s ticks, a second after the write at the soonest): the write's own
    // evaluation sent it.
    auto npdu = fixture.next_npdu(900ms);
    ASSERT_TRUE(npdu);
    EXPECT_LT(std::chrono::steady_clock::now() - written_at, 900ms);
    ASSERT_GT(npdu->size(), 4u);
    // Octets 2 and 3 follow the two octets of the network header and identify an unconfirmed event
    // notification, as opposed to a COV notification.
    EXPECT_EQ((Octets{(*npdu)[2], (*npdu)[3]}),
              (Octets{0x10, UnconfirmedServiceChoice::UNCONFIRMED_EVENT_NOTIFICATION.value}));
}

// Schedule 2 writes Life Safety Point 4's Description from 09:00 on
// Tuesdays: no reported property changes, yet the point's subscribers are
// notified as after any write.
ObjectDatabase life_safety_database() {
    ObjectDatabase database = served_database();
    EXPECT_TRUE(database.add(std::make_unique<LifeSafetyPointObject>(*LifeSafetyPointObject::create(4, "LSP 4"))));
    ScheduleContents contents;
    // The tag 0x75 is a CharacterString with its length in the next octet. The length 6 counts the
    // character set octet, 0 for UTF-8, and the five letters.
    contents.weekly_schedule[1] = {time_value(9, 0, {0x75, 0x06, 0x00, 'l', 'o', 'b', 'b', 'y'})};
    contents.references = {{{T::LIFE_SAFETY_POINT, 4}, P::DESCRIPTION, std::nullopt}};
    // The default is an empty text, so the change to the entry's text at 09:00 is what triggers
    // the write.
    EXPECT_TRUE(database.add(schedule(2, V::CharacterString{""}, std::move(contents))));
    return database;
}

class ScheduleTaskOnALifeSafetyPoint : public ScheduleTask {
protected:
    ScheduleTaskOnALifeSafetyPoint() : ScheduleTask(life_safety_database()) {}
};

TEST_F(ScheduleTaskOnALifeSafetyPoint, AWriteNotifiesThePointsSubscriber) {
    const ObjectIdentifier point{T::LIFE_SAFETY_POINT, 4};
    ByteBuffer subscription;
    ASSERT_TRUE(SubscribeCOVRequest::encode({9, point, false, 0}, subscription));
    ASSERT_EQ(fixture.exchange(confirmed(1, ConfirmedServiceChoice::SUBSCRIBE_COV.value, subscription)),
              (Octets{0x20, 1, ConfirmedServiceChoice::SUBSCRIBE_COV.value}));
    // Takes the notification sent for the new subscription off the link, so that the next one can
    // only come from the tick.
    ASSERT_TRUE(fixture.next_npdu());  // the first notification

    tick_at(at(christmas_eve_2024, 9, 0));
    auto npdu = fixture.next_npdu();
    ASSERT_TRUE(npdu);
    ASSERT_GT(npdu->size(), 4u);
    auto notification = COVNotificationRequest::decode(Octets(npdu->begin() + 4, npdu->end()));
    ASSERT_TRUE(notification);
    // Process 9 is the number given in the subscription above, which ties the notification to that
    // subscriber.
    EXPECT_EQ(notification->subscriber_process_identifier, 9u);
    EXPECT_EQ(notification->monitored_object_identifier, point);
    // The same tick also moves AV 1 to 21.5 through Schedule 1, but nobody subscribed to AV 1, and
    // the write to the point must be reported a single time.
    EXPECT_FALSE(fixture.next_npdu(150ms));
}

}  // namespace
}  // namespace bacnet::server_test::schedule_task_test
