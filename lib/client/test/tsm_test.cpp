/*
 * Exercises the client's table of pending transactions together with the coordinator that leases
 * invoke IDs. A registration yields an invoke ID, an owner, a receiver for the one final response
 * and a receiver for progress. The tests then feed in PDUs and timer expiries directly, with no
 * network, and check the returned kind, what the waiter sees and how many leases remain. Segmented
 * requests add an order of calls: begin the final segment, mark it issued, then finish the request
 * or begin the response. Calls with an outdated owner must change nothing.
 */
#include "bacnet/client/tsm.hpp"

#include "bacnet/runtime/task.hpp"

#include "runtime_test_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace bacnet {
namespace {

using runtime::TaskHandle;
using runtime::test::eventually;
using Issue = FinalSegmentIssue::State;

// Two different service choices, so that an answer can be given the wrong one.
constexpr std::uint8_t read_property = 12;
constexpr std::uint8_t write_property = 15;

// The two addresses differ in a single octet, so peers are told apart only if that octet is
// compared.
const std::uint8_t mac_a[] = {127, 0, 0, 5, 0xBA, 0xC0};
const std::uint8_t mac_b[] = {127, 0, 0, 6, 0xBA, 0xC0};

TransactionPeer peer_a() { return response_transaction_peer(mac_a, std::nullopt); }
TransactionPeer peer_b() { return response_transaction_peer(mac_b, std::nullopt); }

// PDU builders: the fields the Tsm and the coordinator look at, the rest defaulted.
Apdu simple_ack(std::uint8_t id, std::uint8_t service) {
    SimpleAck a;
    a.invoke_id = id;
    a.service_choice = service;
    return a;
}
// Returns the concrete type, so callers that need an Apdu wrap it themselves. The payload is
// arbitrary octets.
ComplexAck complex_ack(std::uint8_t id, std::uint8_t service) {
    ComplexAck a;
    a.invoke_id = id;
    a.service_choice = service;
    a.service_ack = Bytes::copy_from(mac_a);
    return a;
}
// Builds a segment with more to follow, whatever its sequence number, so none of these ends a
// response.
ComplexAck segment(std::uint8_t id, std::uint8_t sequence, std::uint8_t service = read_property) {
    ComplexAck a;
    a.segmented = true;
    a.more_follows = true;
    a.invoke_id = id;
    a.sequence_number = sequence;
    a.proposed_window_size = 4;
    a.service_choice = service;
    return a;
}
Apdu error_pdu(std::uint8_t id, std::uint8_t service) {
    ErrorPdu e;
    e.invoke_id = id;
    e.service_choice = service;
    e.error_class = 2;
    e.error_code = 32;
    return e;
}
// By default the acknowledgement comes from the server side, as one for a client's request does.
// Passing false gives the other direction, which the client must ignore.
SegmentAck segment_ack(std::uint8_t id, bool sent_by_server = true) {
    SegmentAck a;
    a.sent_by_server = sent_by_server;
    a.invoke_id = id;
    return a;
}

TsmResponse simple() { return {TsmResponse::SimpleAck{}}; }
TsmResponse aborted(std::uint8_t reason) { return {TsmResponse::Abort{reason}}; }

// What the waiter of a registration sees, without waiting.
std::string outcome(const TransactionRegistration& r) {
    if (auto response = r.response_rx.try_receive()) {
        // Indexed by the position of the alternative in the outcome variant, so the names must
        // stay in the order in which TsmResponse declares them.
        static const char* const names[] = {"SimpleAck", "ComplexAck", "Error", "Reject", "Abort", "RoutedPathTooLong"};
        std::string name = names[response->outcome.index()];
        if (const auto* a = response->as<TsmResponse::Abort>()) name += fmt::format("({})", a->reason);
        return name;
    }
    // No response is there to take: a closed channel means the transaction ended without one, an
    // open one that it is still pending.
    return r.response_rx.is_closed() ? "closed" : "waiting";
}

// Gives every test a fresh coordinator and one Tsm on it. The tests hold the coordinator too, so
// leases can still be counted after the Tsm is gone.
class TsmTest : public ::testing::Test {
protected:
    std::shared_ptr<OutboundTransactionCoordinator> coordinator = OutboundTransactionCoordinator::create();
    // Optional so that a test can destroy the Tsm before the fixture ends.
    std::optional<Tsm> tsm{std::in_place, TsmConfig{}, coordinator};

    // Registers a transaction and reports a refusal with its message. Passing segmented marks a
    // request whose final segment must be issued before an answer counts.
    TransactionRegistration enroll(const TransactionPeer& peer, std::uint8_t service = write_property,
                                   bool segmented = false) {
        auto r = tsm->register_coordinated_transaction_with_progress(peer.peer_key, peer.canonical, service, segmented);
        EXPECT_TRUE(r) << (r ? "" : r.error().message());
        return std::move(*r);
    }

    // Leases every free identifier but `keep` directly, so that the next
    // registration gets `keep` once it is free (the search wraps round to it).
    std::vector<LeaseToken> occupy_all_but(std::uint8_t keep) {
        // Reserves until the coordinator refuses, then gives back `keep`, which leaves it as the
        // single free identifier. If `keep` is already leased, the loop never meets it and nothing
        // is given back: with one transaction open, 255 tokens are held and none is free.
        std::vector<LeaseToken> held;
        std::optional<LeaseToken> kept;
        while (auto token = coordinator->reserve({.peer = CanonicalPeer::direct({})})) {
            if (token->invoke_id == keep) {
                kept = *token;
            } else {
                held.push_back(*token);
            }
        }
        if (kept) coordinator->release_token(*kept);
        return held;
    }
};

// An invoke ID is one octet, so 256 transactions fill the space. Peers a and b use it up together,
// which shows that it is not counted per destination.
TEST_F(TsmTest, IdentifiersAreSharedByAllPeersUntilExhausted) {
    std::vector<TransactionRegistration> held;
    held.push_back(enroll(peer_a()));
    held.push_back(enroll(peer_a()));
    EXPECT_NE(held[0].invoke_id, held[1].invoke_id);
    while (held.size() < 256) held.push_back(enroll(held.size() % 2 ? peer_b() : peer_a()));
    EXPECT_EQ(tsm->pending_count(), 256u);

    auto refused = tsm->register_coordinated_transaction_with_progress(peer_b().peer_key, peer_b().canonical,
                                                                      write_property, false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), CoordinatedRegistrationError::Kind::Reserve);
    const Error error = refused.error().to_error();
    ASSERT_EQ(error.kind(), ErrorKind::Encoding);
    EXPECT_EQ(error.as<Error::Encoding>()->message, "all invoke IDs exhausted for destination");
    // The refused registration left no entry behind.
    EXPECT_EQ(tsm->pending_count(), 256u);
}

// Goes through the ways a registration can fail: no coordinator, a coordinator that cannot lease,
// and an identifier that the table still holds.
TEST_F(TsmTest, RegistrationRefusals) {
    Tsm without(TsmConfig{}, nullptr);
    auto unavailable = without.register_coordinated_transaction_with_progress(peer_a().peer_key, peer_a().canonical,
                                                                             write_property, false);
    ASSERT_FALSE(unavailable);
    EXPECT_EQ(fmt::format("{}", unavailable.error()), "coordinator is unavailable for client transaction");

    // Starts the lease generation at its largest value, so the first reservation already has no
    // generation to use.
    auto exhausted = OutboundTransactionCoordinator::create_with_generation(std::numeric_limits<std::uint64_t>::max());
    Tsm late(TsmConfig{}, exhausted);
    auto refused = late.register_coordinated_transaction_with_progress(peer_a().peer_key, peer_a().canonical,
                                                                      write_property, false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "invoke ID coordinator failed: lease generation exhausted");
    // The message is checked on a hand-made error, as no call in this test poisons the
    // coordinator.
    EXPECT_EQ(CoordinatedRegistrationError::reserve(ReserveError(ReserveError::Kind::Poisoned)).message(),
              "invoke ID coordinator failed: coordinator state is poisoned");

    // The coordinator hands out an identifier the table still holds (its
    // lease was ended behind the Tsm's back): the new lease goes, the
    // transaction stays.
    const TransactionRegistration first = enroll(peer_a());
    // The first transaction still has its lease, so this holds the other 255 identifiers.
    const std::vector<LeaseToken> held = occupy_all_but(first.invoke_id);
    // The token can be written by hand: on this fresh coordinator the first lease has generation
    // 1. Releasing it makes the transaction's own identifier the one free identifier, which the
    // next registration must get.
    ASSERT_EQ(coordinator->release_token(LeaseToken{1, first.invoke_id}), ReleaseResult::Released);
    auto pending = tsm->register_coordinated_transaction_with_progress(peer_a().peer_key, peer_a().canonical,
                                                                      write_property, false);
    ASSERT_FALSE(pending);
    EXPECT_EQ(pending.error().message(), "coordinator reserved an invoke ID already pending in the TSM");
    // The first lease was ended by hand and the refused registration returned its own, so just the
    // 255 held here are left.
    EXPECT_EQ(coordinator->leased(), held.size());
    EXPECT_TRUE(tsm->owner_is_current(peer_a().peer_key, first.invoke_id, first.owner));
    EXPECT_EQ(outcome(first), "waiting");
}

// An owner from a cancelled transaction is tried on every kind of call after its invoke ID has
// been given to a new transaction of the same peer. Peer and identifier match, so the owner alone
// can tell the two apart.
TEST_F(TsmTest, StaleOwnerTouchesNothingUnderAReusedKey) {
    const TransactionRegistration old = enroll(peer_a());
    ASSERT_TRUE(tsm->cancel_transaction_for_owner(peer_a().peer_key, old.invoke_id, old.owner));
    EXPECT_EQ(outcome(old), "closed");
    // Leaves the cancelled identifier as the one free identifier, so that the next registration
    // has to reuse it.
    const std::vector<LeaseToken> held = occupy_all_but(old.invoke_id);
    TransactionRegistration current = enroll(peer_a());
    ASSERT_EQ(current.invoke_id, old.invoke_id);

    // Binding the reference to this member keeps the temporary peer alive until the end of the
    // test.
    const auto& key = peer_a().peer_key;
    const std::uint8_t id = old.invoke_id;
    // The service check is switched off with false, so the refusal comes from the owner and not
    // from a service mismatch.
    EXPECT_EQ(tsm->complete_transaction_for_owner(key, id, old.owner, false, 0, simple()).kind,
              CompletionResult::Kind::NotPending);
    EXPECT_EQ(tsm->complete_admitted_transaction_for_owner(key, id, old.owner, false, 0, simple()).kind,
              CompletionResult::Kind::NotPending);
    EXPECT_EQ(tsm->complete_network_path_too_long_for_owner(key, id, old.owner, 7).kind,
              CompletionResult::Kind::NotPending);
    // On the coordinated path the stale owner is reported as NotAdmitted, unlike the NotPending of
    // the direct calls above.
    EXPECT_EQ(tsm->complete_coordinated_terminal_response(peer_a(), old.owner, simple_ack(id, write_property),
                                                          simple())
                  .kind,
              CompletionResult::Kind::NotAdmitted);
    EXPECT_FALSE(tsm->try_claim_coordinated_terminal(peer_a(), old.owner, simple_ack(id, write_property)));
    EXPECT_FALSE(tsm->cancel_transaction_for_owner(key, id, old.owner));
    // The flag true marks the last expiry, which would end the transaction if the owner were
    // current.
    EXPECT_EQ(tsm->expire_request_timer(key, id, old.owner, true).kind, RequestTimerOutcome::Kind::NotCurrent);
    EXPECT_EQ(tsm->expire_segment_timer(key, id, old.owner, 0).kind, SegmentTimerOutcome::Kind::NotCurrent);
    EXPECT_FALSE(tsm->begin_segmented_response(key, id, old.owner));
    EXPECT_EQ(tsm->coordinated_admit_segmented_complex_ack_for_owner(peer_a(), segment(id, 0), true, old.owner).kind,
              SegmentedResponseAdmission::Kind::NotPending);
    EXPECT_EQ(tsm->coordinated_terminal_phase(key, id, old.owner).kind, TerminalPhase::Kind::NotPending);
    EXPECT_FALSE(tsm->owner_is_current(key, id, old.owner));

    EXPECT_EQ(tsm->current_owner(key, id), current.owner);
    EXPECT_EQ(outcome(current), "waiting");
    // None of the refused calls published progress to the new transaction either.
    EXPECT_FALSE(current.progress_rx.has_changed());
    // The coordinator still holds the current lease: its answer is admitted.
    EXPECT_EQ(tsm->complete_coordinated_terminal_response(peer_a(), std::nullopt, simple_ack(id, write_property),
                                                          simple())
                  .kind,
              CompletionResult::Kind::Completed);
    EXPECT_EQ(outcome(current), "SimpleAck");
    // Completion released the current lease, so only those from occupy_all_but remain.
    EXPECT_EQ(coordinator->leased(), held.size());
}

// An answer for another service must not use up the transaction. Both the coordinator and the
// table check the service, and after each mismatch the right answer can still arrive.
TEST_F(TsmTest, WrongServiceLeavesTheRequestWaitingForTheRightAnswer) {
    TransactionRegistration r = enroll(peer_a(), write_property);
    const auto& key = peer_a().peer_key;

    // The result names the service that was registered, 15, and then the one that the answer
    // carried, 12.
    EXPECT_EQ(tsm->complete_coordinated_terminal_response(peer_a(), r.owner, simple_ack(r.invoke_id, read_property),
                                                          simple()),
              (CompletionResult{CompletionResult::Kind::CoordinatorServiceMismatch, write_property, read_property}));
    // This call does not ask the coordinator. The flag true turns on the table's own comparison
    // with the service given after it.
    EXPECT_EQ(tsm->complete_admitted_transaction_for_owner(key, r.invoke_id, r.owner, true, read_property, simple()),
              (CompletionResult{CompletionResult::Kind::ServiceMismatch, write_property, read_property}));
    EXPECT_EQ(outcome(r), "waiting");

    EXPECT_EQ(tsm->complete_coordinated_terminal_response(peer_a(), r.owner, simple_ack(r.invoke_id, write_property),
                                                          simple())
                  .kind,
              CompletionResult::Kind::Completed);
    EXPECT_EQ(outcome(r), "SimpleAck");
    EXPECT_EQ(coordinator->leased(), 0u);
    EXPECT_EQ(tsm->pending_count(), 0u);
}

// Each row sends one PDU to a fresh ReadProperty transaction and states both the result of the
// call and what the waiter then sees. A refused PDU leaves the waiter waiting.
TEST_F(TsmTest, CoordinatedTerminalCompletionByPduKind) {
    struct Case {
        const char* name;
        // A function, because the invoke ID is known only after the row's registration.
        std::function<Apdu(std::uint8_t id)> pdu;
        TsmResponse response;
        CompletionResult::Kind want;
        // The text that outcome() gives for the registration after the call.
        const char* delivered;
    };
    // Error completes even with service 99 on a transaction for service 12. An Abort counts only
    // when the server sent it, and a segment is not a final answer, so it is not admitted here.
    const Case cases[] = {
        {"complex ack on a client lease", [](std::uint8_t id) { return Apdu{complex_ack(id, read_property)}; },
         {TsmResponse::ComplexAck{Bytes::copy_from(mac_a)}}, CompletionResult::Kind::Completed, "ComplexAck"},
        {"simple ack on a client lease", [](std::uint8_t id) { return simple_ack(id, read_property); }, simple(),
         CompletionResult::Kind::Completed, "SimpleAck"},
        {"error, any service", [](std::uint8_t id) { return error_pdu(id, 99); }, {TsmResponse::Error{2, 32}},
         CompletionResult::Kind::Completed, "Error"},
        {"reject", [](std::uint8_t id) { return Apdu{Reject{.invoke_id = id, .reject_reason = 9}}; },
         {TsmResponse::Reject{9}}, CompletionResult::Kind::Completed, "Reject"},
        {"abort by the server", [](std::uint8_t id) { return Apdu{Abort{true, id, 5}}; }, aborted(5),
         CompletionResult::Kind::Completed, "Abort(5)"},
        {"abort by a client", [](std::uint8_t id) { return Apdu{Abort{false, id, 5}}; }, aborted(5),
         CompletionResult::Kind::NotAdmitted, "waiting"},
        {"segment", [](std::uint8_t id) { return Apdu{segment(id, 0)}; }, simple(),
         CompletionResult::Kind::NotAdmitted, "waiting"},
    };
    for (const auto& c : cases) {
        TransactionRegistration r = enroll(peer_a(), read_property);
        EXPECT_EQ(tsm->complete_coordinated_terminal_response(peer_a(), std::nullopt, c.pdu(r.invoke_id), c.response)
                      .kind,
                  c.want)
            << c.name;
        EXPECT_EQ(outcome(r), c.delivered) << c.name;
        // Ends the transactions of rows that leave one waiting, so that no lease is carried into
        // the next row or the final count.
        tsm->cancel_all_transactions();
    }
    EXPECT_EQ(coordinator->leased(), 0u);
}

// Claiming and completing are separate steps. Once a caller has claimed the final answer, a second
// one for the same transaction is not admitted, and the claimer must complete it.
TEST_F(TsmTest, TerminalIsClaimedOnce) {
    TransactionRegistration r = enroll(peer_a());
    // A claim in another peer's name fails and uses nothing up: the right peer can still claim on
    // the next line.
    EXPECT_FALSE(tsm->try_claim_coordinated_terminal(peer_b(), r.owner, simple_ack(r.invoke_id, write_property)));
    EXPECT_TRUE(tsm->try_claim_coordinated_terminal(peer_a(), r.owner, simple_ack(r.invoke_id, write_property)));
    EXPECT_EQ(tsm->complete_coordinated_terminal_response(peer_a(), r.owner, simple_ack(r.invoke_id, write_property),
                                                          simple())
                  .kind,
              CompletionResult::Kind::NotAdmitted);
    // The claim alone delivers nothing to the waiter.
    EXPECT_EQ(outcome(r), "waiting");
    // The claimer ends it.
    EXPECT_EQ(tsm->complete_transaction_for_owner(peer_a().peer_key, r.invoke_id, r.owner, false, 0, aborted(2)).kind,
              CompletionResult::Kind::Completed);
    EXPECT_EQ(outcome(r), "Abort(2)");
}

// A server should not answer a request it has not fully received. Such an answer completes the
// transaction, but the waiter gets an Abort with reason 2 in place of the response.
TEST_F(TsmTest, AnswerBeforeTheFinalSegmentEndsWithAbort2) {
    TransactionRegistration r = enroll(peer_a(), read_property, true);
    const auto& key = peer_a().peer_key;
    // Without an owner the lookup takes whichever transaction holds the key and returns its owner.
    const TerminalPhase phase = tsm->coordinated_terminal_phase(key, r.invoke_id, std::nullopt);
    EXPECT_EQ(phase.kind, TerminalPhase::Kind::FinalSegmentNotIssued);
    EXPECT_EQ(phase.owner, r.owner);

    // The PDU has the right peer, owner and service, so the unfinished request is all that turns
    // the ComplexAck into an Abort.
    EXPECT_EQ(tsm->complete_coordinated_terminal_response(peer_a(), r.owner,
                                                          Apdu{complex_ack(r.invoke_id, read_property)},
                                                          {TsmResponse::ComplexAck{}})
                  .kind,
              CompletionResult::Kind::Completed);
    EXPECT_EQ(outcome(r), "Abort(2)");
    EXPECT_EQ(coordinator->leased(), 0u);

    // A Reject ends a request in any phase, as itself.
    TransactionRegistration rejected = enroll(peer_a(), read_property, true);
    EXPECT_EQ(tsm->complete_transaction_for_owner(key, rejected.invoke_id, rejected.owner, false, 0,
                                                  {TsmResponse::Reject{3}})
                  .kind,
              CompletionResult::Kind::Completed);
    EXPECT_EQ(outcome(rejected), "Reject");
}

// Decides for each arriving segment whether it is admitted, ends the transaction with an abort, or
// is refused without touching it.
TEST_F(TsmTest, SegmentedComplexAckAdmission) {
    // The state before the segment arrives: an unsegmented request, a response already being
    // reassembled, a request whose final segment has not gone out, or a source that the
    // coordinator does not know.
    enum Setup { Unsegmented, Receiving, Sending, Stranger };
    struct Case {
        const char* name;
        Setup setup;
        bool accepted;
        std::uint8_t sequence;
        SegmentedResponseAdmission::Kind want;
        // The reason returned to the caller, which can differ from the one the waiter gets: when
        // segmented responses are not accepted, the caller gets 4 and the waiter sees Abort(2).
        std::uint8_t reason;
        const char* delivered;
    };
    using K = SegmentedResponseAdmission::Kind;
    // Sequence number 3 is an error as a first segment but fine once reassembly has begun. By then
    // the accepted flag no longer matters, as the fourth row shows.
    const Case cases[] = {
        {"first segment", Unsegmented, true, 0, K::Admitted, 0, "waiting"},
        {"segmented responses not accepted", Unsegmented, false, 0, K::Abort, 4, "Abort(2)"},
        {"later segment without reassembly", Unsegmented, true, 3, K::Abort, 2, "Abort(2)"},
        {"later segment during reassembly", Receiving, false, 3, K::Admitted, 0, "waiting"},
        {"before the final request segment", Sending, true, 0, K::Abort, 2, "Abort(2)"},
        {"coordinator refuses another peer", Stranger, true, 0, K::Refused, 0, "waiting"},
    };
    for (const auto& c : cases) {
        // A segmented request whose final segment is not begun is all that the Sending setup
        // needs.
        TransactionRegistration r = enroll(peer_a(), read_property, c.setup == Sending);
        if (c.setup == Receiving) {
            ASSERT_TRUE(tsm->begin_segmented_response(peer_a().peer_key, r.invoke_id, r.owner));
        }
        // Same TSM key, other coordinator key: a routed source that names this MAC.
        TransactionPeer from = peer_a();
        if (c.setup == Stranger) from.canonical = CanonicalPeer::routed(9, mac_a);
        const SegmentedResponseAdmission a =
            tsm->coordinated_admit_segmented_complex_ack(from, segment(r.invoke_id, c.sequence), c.accepted);
        EXPECT_EQ(a.kind, c.want) << c.name;
        EXPECT_EQ(a.abort_reason, c.reason) << c.name;
        if (a.kind == K::Admitted) {
            EXPECT_EQ(a.owner, r.owner) << c.name;
        }
        EXPECT_EQ(outcome(r), c.delivered) << c.name;
        // An abort removes the transaction at once, while an admitted or refused segment leaves it
        // in the table.
        EXPECT_EQ(tsm->pending_count(), c.want == K::Abort ? 0u : 1u) << c.name;
        tsm->cancel_all_transactions();
    }
    // The table is empty after the last row, so even a valid first segment finds no transaction.
    EXPECT_EQ(tsm->coordinated_admit_segmented_complex_ack(peer_a(), segment(0, 0), true).kind, K::NotPending);
    EXPECT_EQ(coordinator->leased(), 0u);
}

// The response may arrive while the final request segment is still being sent. The segment is then
// neither admitted nor aborted: the caller gets an issue to wait on and tries again once the send
// is settled.
TEST_F(TsmTest, FirstSegmentWaitsForTheFinalRequestSegmentBeingSent) {
    TransactionRegistration r = enroll(peer_a(), read_property, true);
    const auto& key = peer_a().peer_key;
    // The request cannot be finished before its final segment was issued.
    EXPECT_FALSE(tsm->finish_segmented_request(key, r.invoke_id, r.owner));
    // From here until the segment is marked issued the send is in flight, and the token stands for
    // it.
    std::optional<FinalSegmentSendToken> token = tsm->begin_final_segment_send(key, r.invoke_id, r.owner);
    ASSERT_TRUE(token);

    const SegmentedResponseAdmission waiting =
        tsm->coordinated_admit_segmented_complex_ack(peer_a(), segment(r.invoke_id, 0), true);
    ASSERT_EQ(waiting.kind, SegmentedResponseAdmission::Kind::AwaitFinalSegment);
    EXPECT_EQ(waiting.owner, r.owner);
    ASSERT_TRUE(waiting.issue && waiting.issue->is_polling());
    EXPECT_EQ(tsm->coordinated_terminal_phase(key, r.invoke_id, r.owner).kind,
              TerminalPhase::Kind::FinalSegmentInFlight);

    // The waiter runs as a task of its own, so that marking the segment below has something to
    // wake.
    TaskHandle waiter = runtime::spawn(waiting.issue->wait_until_polled());
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // let it start waiting
    EXPECT_FALSE(waiter.finished());
    // Marks the send as done, which settles the token and lets the waiter return.
    ASSERT_TRUE(tsm->mark_final_segment_issued(key, r.invoke_id, r.owner, *token));
    EXPECT_TRUE(token->done());
    waiter.join_blocking();
    EXPECT_EQ(waiting.issue->state(), Issue::Issued);
    token.reset();  // a done token abandons nothing
    EXPECT_EQ(waiting.issue->state(), Issue::Issued);

    // The same segment again, now with the owner from the first try, so that the retry cannot hit
    // a newer transaction under the same key.
    const SegmentedResponseAdmission admitted =
        tsm->coordinated_admit_segmented_complex_ack_for_owner(peer_a(), segment(r.invoke_id, 0), true, r.owner);
    EXPECT_EQ(admitted.kind, SegmentedResponseAdmission::Kind::Admitted);
    EXPECT_EQ(tsm->coordinated_terminal_phase(key, r.invoke_id, r.owner).kind, TerminalPhase::Kind::Ready);
    // Beginning the response counts as its first activity, hence 1, and the same number goes out
    // as progress.
    ASSERT_EQ(tsm->begin_segmented_response(key, r.invoke_id, r.owner), 1u);
    EXPECT_EQ(r.progress_rx.get_and_mark_seen(), TransactionProgress::segmented_response(1));
    // The response has begun: the sender's last Segment-ACK changes nothing.
    EXPECT_FALSE(tsm->finish_segmented_request(key, r.invoke_id, r.owner));
}

// Follows a segmented request to its end and shows where a Segment-ACK belongs in each phase: to
// the sender while the request is open, and nowhere once it is finished.
TEST_F(TsmTest, FinalSegmentThenSegmentAcksThenResponse) {
    TransactionRegistration r = enroll(peer_a(), write_property, true);
    const auto& key = peer_a().peer_key;
    using K = SegmentAckPhase::Kind;
    // A peer without a transaction gets Idle, while an acknowledgement sent by a client is ignored
    // even though peer and identifier match.
    EXPECT_EQ(tsm->coordinated_segment_ack_phase(peer_b(), segment_ack(r.invoke_id)).kind, K::Idle);
    EXPECT_EQ(tsm->coordinated_segment_ack_phase(peer_a(), segment_ack(r.invoke_id, false)).kind, K::Ignore);
    const SegmentAckPhase route = tsm->coordinated_segment_ack_phase(peer_a(), segment_ack(r.invoke_id));
    EXPECT_EQ(route.kind, K::Route);
    EXPECT_EQ(route.owner, r.owner);

    std::optional<FinalSegmentSendToken> token = tsm->begin_final_segment_send(key, r.invoke_id, r.owner);
    ASSERT_TRUE(token);
    ASSERT_TRUE(tsm->mark_final_segment_issued(key, r.invoke_id, r.owner, *token));
    // The token is spent by the first call, so a segment cannot be marked issued twice.
    EXPECT_FALSE(tsm->mark_final_segment_issued(key, r.invoke_id, r.owner, *token));
    // Issuing the final segment does not end the sending phase: the acknowledgement of that
    // segment must still reach the sender.
    EXPECT_EQ(tsm->coordinated_segment_ack_phase(peer_a(), segment_ack(r.invoke_id)).kind, K::Route);

    // Marks earlier progress as seen, so that the change checked below can come only from
    // finishing the request.
    r.progress_rx.get_and_mark_seen();
    ASSERT_TRUE(tsm->finish_segmented_request(key, r.invoke_id, r.owner));
    EXPECT_TRUE(r.progress_rx.has_changed());
    EXPECT_EQ(r.progress_rx.get(), TransactionProgress::waiting());
    // The sender has finished, so a repeated acknowledgement is recognised as a duplicate and no
    // longer routed.
    EXPECT_EQ(tsm->coordinated_segment_ack_phase(peer_a(), segment_ack(r.invoke_id)).kind, K::Duplicate);
    EXPECT_EQ(tsm->complete_coordinated_terminal_response(peer_a(), std::nullopt,
                                                          simple_ack(r.invoke_id, write_property), simple())
                  .kind,
              CompletionResult::Kind::Completed);
    EXPECT_EQ(outcome(r), "SimpleAck");
}

// A token destroyed before its segment is marked issued counts as a failed send. Tasks waiting on
// the issue must then wake instead of hanging.
TEST_F(TsmTest, DroppedSendTokenAbandonsTheIssueAndWakesWaiters) {
    TransactionRegistration r = enroll(peer_a(), read_property, true);
    const auto& key = peer_a().peer_key;
    std::optional<FinalSegmentSendToken> token = tsm->begin_final_segment_send(key, r.invoke_id, r.owner);
    ASSERT_TRUE(token);
    // A shared reference of the test's own keeps the issue readable after the token is gone.
    const std::shared_ptr<FinalSegmentIssue> issue = token->issue();

    std::vector<TaskHandle> waiters;
    // Two waiters, since the change of state must wake all of them and not just the first.
    for (int i = 0; i < 2; ++i) waiters.push_back(runtime::spawn(issue->wait_until_polled()));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // let them start waiting
    EXPECT_FALSE(waiters[0].finished() || waiters[1].finished());
    token.reset();  // the send failed
    for (auto& w : waiters) w.join_blocking();
    EXPECT_EQ(issue->state(), Issue::Abandoned);
    EXPECT_FALSE(issue->is_polling());

    // Abandoning puts the phase back to not issued, so an answer would still be taken as coming
    // too early.
    EXPECT_EQ(tsm->coordinated_terminal_phase(key, r.invoke_id, std::nullopt).kind,
              TerminalPhase::Kind::FinalSegmentNotIssued);
    EXPECT_FALSE(tsm->begin_final_segment_send(key, r.invoke_id, r.owner));  // spent
    EXPECT_EQ(outcome(r), "waiting");  // the request learns of it from its own send
}

// A second begin means that two senders believe they own the final segment. It gets no token, and
// it also abandons the first send.
TEST_F(TsmTest, BeginningAFinalSegmentTwiceAbandonsIt) {
    TransactionRegistration r = enroll(peer_a(), read_property, true);
    const auto& key = peer_a().peer_key;
    std::optional<FinalSegmentSendToken> first = tsm->begin_final_segment_send(key, r.invoke_id, r.owner);
    ASSERT_TRUE(first);
    EXPECT_FALSE(tsm->begin_final_segment_send(key, r.invoke_id, r.owner));
    EXPECT_EQ(first->issue()->state(), Issue::Abandoned);
    // The first token still exists but can no longer mark the segment as issued.
    EXPECT_FALSE(tsm->mark_final_segment_issued(key, r.invoke_id, r.owner, *first));
    // Unsegmented requests have no final segment to send.
    TransactionRegistration plain = enroll(peer_a());
    EXPECT_FALSE(tsm->begin_final_segment_send(key, plain.invoke_id, plain.owner));
}

// The segment timer carries the activity count it was started with. If the count has moved on when
// it expires, segments arrived in the meantime and the transaction lives on; if it is equal, the
// transaction ends.
TEST_F(TsmTest, SegmentTimerFollowsActivity) {
    TransactionRegistration r = enroll(peer_a(), read_property);
    const auto& key = peer_a().peer_key;
    using K = SegmentTimerOutcome::Kind;
    // Before a response has begun there is nothing for this timer to end and no activity to
    // record.
    EXPECT_EQ(tsm->expire_segment_timer(key, r.invoke_id, r.owner, 0).kind, K::NoSegmentedResponse);
    EXPECT_FALSE(tsm->record_segmented_response_activity(key, r.invoke_id, r.owner));

    EXPECT_EQ(tsm->begin_segmented_response(key, r.invoke_id, r.owner), 1u);
    // Keeps the count as a timer started now would: 1, from beginning the response.
    const std::uint64_t seen = r.progress_rx.get_and_mark_seen().segmented_activity().value_or(0);
    EXPECT_EQ(tsm->record_segmented_response_activity(key, r.invoke_id, r.owner), 2u);
    EXPECT_EQ(r.progress_rx.get(), TransactionProgress::segmented_response(2));
    // The timer was started at 1 but the count is now 2, so the outcome is StillArriving with 2,
    // the value for the next wait.
    EXPECT_EQ(tsm->expire_segment_timer(key, r.invoke_id, r.owner, seen), (SegmentTimerOutcome{K::StillArriving, 2}));
    EXPECT_EQ(outcome(r), "waiting");
    // Started at 2 and still at 2: nothing came during the wait, so the transaction expires and
    // its lease is released.
    EXPECT_EQ(tsm->expire_segment_timer(key, r.invoke_id, r.owner, 2).kind, K::Expired);
    EXPECT_EQ(outcome(r), "closed");
    EXPECT_TRUE(r.progress_rx.is_closed());
    EXPECT_EQ(coordinator->leased(), 0u);
}

// Once a response is arriving, the APDU timer must leave the transaction alone, even at its last
// expiry. It takes effect again when the reassembly is reset.
TEST_F(TsmTest, RequestTimerNeverEndsAnArrivingResponse) {
    TransactionRegistration r = enroll(peer_a(), read_property);
    const auto& key = peer_a().peer_key;
    using K = RequestTimerOutcome::Kind;
    // With false there are retries left, so the expiry asks for a retransmission and keeps the
    // transaction.
    EXPECT_EQ(tsm->expire_request_timer(key, r.invoke_id, r.owner, false).kind, K::Retry);
    ASSERT_EQ(tsm->begin_segmented_response(key, r.invoke_id, r.owner), 1u);
    EXPECT_EQ(tsm->record_segmented_response_activity(key, r.invoke_id, r.owner), 2u);
    // This is the last expiry, yet the outcome is the current activity count, 2, from which the
    // caller can go on with the segment timer.
    EXPECT_EQ(tsm->expire_request_timer(key, r.invoke_id, r.owner, true),
              (RequestTimerOutcome{K::SegmentedResponse, 2}));
    EXPECT_EQ(outcome(r), "waiting");

    // The reassembly is given up: back to the APDU timer, whose final expiry ends it.
    ASSERT_TRUE(tsm->reset_segmented_response(key, r.invoke_id, r.owner));
    EXPECT_EQ(r.progress_rx.get(), TransactionProgress::waiting());
    // There is no reassembly left to reset, so a second call reports that nothing was done.
    EXPECT_FALSE(tsm->reset_segmented_response(key, r.invoke_id, r.owner));
    EXPECT_EQ(tsm->expire_request_timer(key, r.invoke_id, r.owner, true).kind, K::Expired);
    EXPECT_EQ(outcome(r), "closed");
    // The entry went with the expiry, so a late second expiry finds no current transaction.
    EXPECT_EQ(tsm->expire_request_timer(key, r.invoke_id, r.owner, true).kind, K::NotCurrent);
    EXPECT_EQ(coordinator->leased(), 0u);
}

// The request is segmented and its final segment was not issued, yet the waiter gets this outcome
// as it is and not the Abort(2) that an early answer brings.
TEST_F(TsmTest, PathTooLongCompletesWithoutServiceCheck) {
    TransactionRegistration r = enroll(peer_a(), read_property, true);
    EXPECT_EQ(tsm->complete_network_path_too_long_for_owner(peer_a().peer_key, r.invoke_id, r.owner, 0x1234).kind,
              CompletionResult::Kind::Completed);
    // Read directly, since outcome() would show the name but not the value passed along.
    const auto response = r.response_rx.try_receive();
    ASSERT_TRUE(response);
    EXPECT_EQ(*response, (TsmResponse{TsmResponse::RoutedPathTooLong{0x1234}}));
    EXPECT_EQ(coordinator->leased(), 0u);
}

// Fills the table with both peers and with segmented and plain requests, then cancels all at once.
// Waiters that are already suspended must wake, and all 256 identifiers must be usable again.
TEST_F(TsmTest, CancelAllClosesEveryWaiterAndFreesEveryIdentifier) {
    std::vector<TransactionRegistration> held;
    for (int i = 0; i < 256; ++i) held.push_back(enroll(i % 2 ? peer_b() : peer_a(), read_property, i % 3 == 0));
    // The receiver is passed as a parameter, so it lives in the coroutine frame. A capture would
    // live in the lambda object, which is destroyed while the coroutine is still waiting.
    TaskHandle waiter = runtime::spawn([](runtime::OneshotReceiver<TsmResponse> rx) -> boost::asio::awaitable<void> {
        EXPECT_EQ(co_await rx.receive(), std::nullopt);
    }(std::move(held[0].response_rx)));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // let it start waiting

    tsm->cancel_all_transactions();
    waiter.join_blocking();
    // Shows that the waiter ended normally, with no exception out of the coroutine.
    EXPECT_FALSE(waiter.exception());
    // Starts at 1 because the response receiver of entry 0 was moved into the waiting task.
    for (std::size_t i = 1; i < held.size(); ++i) {
        EXPECT_EQ(outcome(held[i]), "closed") << i;
        EXPECT_TRUE(held[i].progress_rx.is_closed()) << i;
    }
    EXPECT_EQ(tsm->pending_count(), 0u);
    EXPECT_EQ(coordinator->leased(), 0u);
    // Succeeds for all 256 only if no identifier is still leased or still in the table.
    for (int i = 0; i < 256; ++i) held[i] = enroll(peer_a());
}

// Destroying a Tsm must release the leases of its open transactions and close their waiters. A
// move hands this duty over, so it happens once.
TEST_F(TsmTest, TeardownReleasesEveryLease) {
    const TransactionRegistration a = enroll(peer_a());
    const TransactionRegistration b = enroll(peer_b(), read_property, true);
    ASSERT_EQ(coordinator->leased(), 2u);
    {
        // Takes over both transactions; the owners given out earlier stay valid on the new object.
        Tsm moved(std::move(*tsm));
        tsm.reset();  // the emptied source holds nothing to release
        // The count is still 2 after the source is destroyed, so the leases went with the move and
        // were not released early.
        EXPECT_EQ(coordinator->leased(), 2u);
        EXPECT_TRUE(moved.owner_is_current(peer_a().peer_key, a.invoke_id, a.owner));
    }
    // The new object went out of scope with the block, and both leases were released with it.
    EXPECT_EQ(coordinator->leased(), 0u);
    EXPECT_EQ(outcome(a), "closed");
    EXPECT_EQ(outcome(b), "closed");
}

// Progress is published by the test and read by a task through its own receiver, until cancelling
// the transaction closes the channel.
TEST_F(TsmTest, WaiterSeesProgressAcrossThreads) {
    TransactionRegistration r = enroll(peer_a(), read_property);
    const auto& key = peer_a().peer_key;
    std::atomic<std::uint64_t> last{0};
    // Takes the receiver by value and the counter by reference, so the counter must outlive the
    // task; the join at the end of the test sees to that. The loop stops when changed() reports
    // that the channel is closed.
    auto watch = [](runtime::WatchReceiver<TransactionProgress> rx,
                    std::atomic<std::uint64_t>& last) -> boost::asio::awaitable<void> {
        while (co_await rx.changed()) last = rx.get_and_mark_seen().segmented_activity().value_or(0);
    };
    // Hands the task a copy of the progress receiver, and the registration keeps its own.
    TaskHandle waiter = runtime::spawn(watch(r.progress_rx, last));
    ASSERT_TRUE(tsm->begin_segmented_response(key, r.invoke_id, r.owner));
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(tsm->record_segmented_response_activity(key, r.invoke_id, r.owner));
    // Beginning the response counts 1 and the 20 records bring it to 21. Only the last value is
    // awaited, as the reader may miss values in between when updates come quickly.
    ASSERT_TRUE(eventually([&] { return last.load() == 21; }));
    ASSERT_TRUE(tsm->cancel_transaction_for_owner(key, r.invoke_id, r.owner));
    waiter.join_blocking();  // the progress channel closed with the transaction
    EXPECT_EQ(outcome(r), "closed");
}

}  // namespace
}  // namespace bacnet
