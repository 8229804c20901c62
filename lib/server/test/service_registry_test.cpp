/*
 * Pins down the table of BACnet services this server answers, from three sides. One test tries
 * each possible choice octet against the confirmed and unconfirmed lookups, one compares a sample
 * of rows with their expected name, reply kind and parameter rule, and one compares the full list
 * of offered service bits. The expected values are written out by hand, so adding or removing a
 * served service means changing the choice sets and the bit list together.
 */
#include "service_registry.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace bacnet::service_registry_test {
namespace {

TEST(ServiceRegistry, ServesTheListedChoicesAndRefusesTheRest) {
    const std::set<int> confirmed = {0,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 14,
                                     15, 16, 17, 19, 20, 26, 27, 28, 29, 30, 32, 33};
    const std::set<int> unconfirmed = {0, 5, 6, 7, 8, 9, 12};
    // Answered in the receive task's own turn: the services that only read
    // the database.
    const std::set<int> readers = {3, 4, 6, 12, 14, 26, 33};
    // A service choice is one octet, so 0 to 255 covers every value a request can carry, and a
    // stray row fails here just as a missing one does.
    for (int choice = 0; choice < 256; ++choice) {
        const ConfirmedService* service =
            find_confirmed_service(ConfirmedServiceChoice{static_cast<std::uint8_t>(choice)});
        // ASSERT rather than EXPECT: a mismatch ends the test at the first wrong choice, which the
        // streamed number identifies.
        ASSERT_EQ(service != nullptr, confirmed.contains(choice)) << choice;
        if (service) {
            EXPECT_EQ(service->choice.value, choice);
            EXPECT_EQ(service->reads_database(), readers.contains(choice)) << service->name;
        }
        const UnconfirmedService* unconfirmed_service = find_unconfirmed_service(
            UnconfirmedServiceChoice{static_cast<std::uint8_t>(choice)});
        ASSERT_EQ(unconfirmed_service != nullptr, unconfirmed.contains(choice)) << choice;
        if (unconfirmed_service) {
            EXPECT_EQ(unconfirmed_service->choice.value, choice);
        }
    }
    // The reject carries the invoke ID it was given, here 4, so the requester can match it to its
    // request.
    EXPECT_EQ(unrecognized_service_reply(4), Apdu(Reject{4, RejectReason::UNRECOGNIZED_SERVICE}));
}

TEST(ServiceRegistry, RowsCarryTheNamesRepliesAndParametersOfTheirServices) {
    using C = ConfirmedServiceChoice;
    using U = UnconfirmedServiceChoice;
    struct Case {
        ConfirmedServiceChoice choice;
        std::string name;
        SuccessReply reply;
        RequestParameters parameters;
    };
    const Case cases[] = {
        {C::READ_PROPERTY, "ReadProperty", SuccessReply::ComplexAck, RequestParameters::Required},
        {C::WRITE_PROPERTY_MULTIPLE, "WritePropertyMultiple", SuccessReply::SimpleAck, RequestParameters::Required},
        {C::CREATE_OBJECT, "CreateObject", SuccessReply::ComplexAck, RequestParameters::Required},
        {C::ATOMIC_WRITE_FILE, "AtomicWriteFile", SuccessReply::ComplexAck, RequestParameters::Required},
        {C::GET_ALARM_SUMMARY, "GetAlarmSummary", SuccessReply::ComplexAck, RequestParameters::None},
        {C::GET_EVENT_INFORMATION, "GetEventInformation", SuccessReply::ComplexAck, RequestParameters::Optional},
    };
    for (const Case& c : cases) {
        const ConfirmedService* service = find_confirmed_service(c.choice);
        ASSERT_NE(service, nullptr) << c.name;
        EXPECT_EQ(service->name, c.name);
        EXPECT_EQ(service->reply, c.reply) << c.name;
        EXPECT_EQ(service->parameters, c.parameters) << c.name;
    }
    EXPECT_EQ(find_unconfirmed_service(U::WHO_IS)->name, "Who-Is");
    EXPECT_EQ(find_unconfirmed_service(U::WHO_IS)->parameters, RequestParameters::Optional);
    EXPECT_EQ(find_unconfirmed_service(U::I_AM)->parameters, RequestParameters::Required);
}

TEST(ServiceRegistry, OffersEveryServedServiceButIAmAndTheTimeSynchronizationsOnlyWithAClock) {
    std::vector<OfferedService> expected;
    // These are bit positions in Services_Supported, not service choices: ReadRange is choice 26
    // but bit 35. The 24 confirmed and 7 unconfirmed choices of the first test, less I-Am, give
    // these 30 bits. The vectors are compared in order, so the offer must come in ascending bit
    // order.
    for (unsigned bit : {0, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 14, 15, 16, 17, 19, 20, 31, 32, 33, 34, 35, 36, 37, 38,
                         39, 41, 44, 45, 46}) {
        expected.push_back({ServiceSupported{static_cast<std::uint8_t>(bit)}, bit == 32 || bit == 36});
    }
    EXPECT_EQ(offered_services(), expected);
}

}  // namespace
}  // namespace bacnet::service_registry_test
