// The confirmed-transaction machines both roles share, as plain classes fed
// events and the time and answering with steps: what to send, when to be
// woken, which outcome to deliver. They do no I/O and run no timers; the task
// that owns one carries its steps out and feeds it what arrives.
//
// - `SegmentSender` sends one message in segments, window by window, each
//   window acknowledged by a Segment-ACK, sent again on time-out or from
//   where a negative Segment-ACK says.
// - `SegmentReassembly` puts one segmented message together and says when a
//   Segment-ACK, positive or negative, is due; its owner picks how copies and
//   the first segment are answered.
// - `ConfirmedRequester` is the requesting side of one endpoint: every
//   outstanding request with its invoke identifier (leased from the
//   endpoint's coordinator), its APDU timer and retransmissions, its
//   segmented sending and the reassembly of a segmented Complex-ACK, and the
//   admission of each response. The client's requests and the server's own
//   confirmed notifications both go through one. A request that finds no
//   invoke identifier of its peer free (or none the reuse guard lets it
//   have) waits in a queue of its peer and service; each event looks only
//   at the queues it can unblock, and the timers are kept in time order, so
//   the work of an event does not grow with what waits or is in flight.
//   A router's own device and the devices routed through it never share an
//   identifier in force: a request that finds every free one of its device
//   held by the other side waits for the end of one of their requests.
#pragma once

#include "bacnet/encoding/apdu.hpp"
#include "bacnet/encoding/segmentation.hpp"
#include "bacnet/network/outbound_transaction_coordinator.hpp"
#include "bacnet/types/bytes.hpp"
#include "bacnet/types/enumerations.hpp"
#include "bacnet/types/error.hpp"

#include <boost/container/flat_map.hpp>
#include <boost/container/small_vector.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <list>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace bacnet {

using TransactionClock = std::chrono::steady_clock;

// --- sending in segments --------------------------------------------------------

struct SegmentSenderOptions {
    /// How long a window waits for its Segment-ACK.
    TransactionClock::duration segment_timeout = std::chrono::seconds(6);
    /// Retransmissions of a window whose Segment-ACK did not come.
    std::uint8_t retries = 3;
    /// The first window; later ones are the peer's actual window size.
    std::uint8_t window_size = 1;
    /// Negative Segment-ACKs in a row that leave the window where it is
    /// (`NakBeforeWindow::resends_window`) beyond this end the send. One
    /// that moves the window on counts as a positive one: the peer got
    /// segments of the window, and the count starts again.
    std::uint32_t max_negative_acks = 10;
    /// What a negative Segment-ACK for the segment before the window does.
    NakBeforeWindow nak_before_window = NakBeforeWindow::ignored;
    /// A Segment-ACK outside the window starts the wait for the window's
    /// own one again (the requesting role); otherwise it changes nothing.
    bool stray_ack_restarts_wait = true;
};

/// Sends segments 0 to `total` - 1. Sequence numbers are indices, as a
/// message has at most 256 segments.
class SegmentSender {
public:
    using Instant = TransactionClock::time_point;

    enum class Failure : std::uint8_t {
        /// No Segment-ACK came for a window after every retransmission.
        TimedOut,
        /// More negative Segment-ACKs in a row than allowed.
        TooManyNegativeAcks,
    };

    struct Step {
        /// Segments [send_from, send_to) go out now, in order.
        std::size_t send_from = 0;
        std::size_t send_to = 0;
        /// Every segment was acknowledged.
        bool done = false;
        std::optional<Failure> failed{};

        bool sends() const noexcept { return send_from < send_to; }
    };

    SegmentSender(std::size_t total, SegmentSenderOptions options) noexcept;

    /// Sends the first window.
    Step start(Instant now);
    /// A Segment-ACK for `sequence`. One outside the window sends nothing;
    /// it restarts the wait when the options say so (see `deadline`).
    Step on_segment_ack(std::uint8_t sequence, bool negative, std::uint8_t actual_window, Instant now);
    /// The deadline has passed: the window again, or the end.
    Step on_deadline(Instant now);

    Instant deadline() const noexcept { return deadline_; }
    /// Neither acknowledged nor failed.
    bool active() const noexcept { return started_ && !ended_; }
    /// The last segment has gone out at least once.
    bool final_segment_sent() const noexcept { return window_.end == total_ && started_; }
    std::size_t total() const noexcept { return total_; }
    SegmentSendWindow window() const noexcept { return window_; }
    std::uint8_t window_size() const noexcept { return window_size_; }

private:
    Step send_window(Instant now);
    Step end(std::optional<Failure> failure);

    std::size_t total_;
    SegmentSenderOptions options_;
    SegmentSendWindow window_{};
    std::uint8_t window_size_;
    std::uint8_t attempt_ = 0;
    std::uint32_t negative_in_row_ = 0;
    Instant deadline_{};
    bool started_ = false;
    bool ended_ = false;
};

// --- reassembly -----------------------------------------------------------------

struct SegmentReassemblyOptions {
    /// What running out of the copies allowance does to the window.
    DuplicateNak duplicate_policy = DuplicateNak::keeps_window;
    /// Segment 0 is acknowledged at once, telling the sender the window.
    bool acknowledge_first = false;
    /// Segments accepted in one message; one more ends the reassembly.
    std::size_t max_segments = bacnet::max_segments;
    /// How long the reassembly waits for the next segment.
    TransactionClock::duration segment_wait = std::chrono::seconds(24);
};

class SegmentReassembly {
public:
    using Instant = TransactionClock::time_point;

    /// A Segment-ACK the owner sends, with its window size.
    struct Ack {
        std::uint8_t sequence = 0;
        bool negative = false;
        std::uint8_t window = 1;
        friend bool operator==(const Ack&, const Ack&) noexcept = default;
    };

    struct Step {
        std::optional<Ack> ack{};
        /// The whole message: the reassembly is over.
        std::optional<Bytes> complete{};
        /// The reassembly is given up: the owner sends an Abort with this reason.
        std::optional<AbortReason> abort{};
        /// No segment came in time: the reassembly is over, nothing is sent.
        bool timed_out = false;
        /// Why it was given up, in a few words, for the owner's log.
        std::string_view why{};
    };

    /// A reassembly for a message whose first segment proposed `window`;
    /// WINDOW_SIZE_OUT_OF_RANGE when no Segment-ACK could carry it.
    static std::expected<SegmentReassembly, AbortReason> open(std::uint8_t window, SegmentReassemblyOptions options,
                                                              Instant now);

    /// One segment, in order or not; every one restarts the wait.
    Step on_segment(std::uint8_t sequence, bool more_follows, Bytes octets, Instant now);
    /// The owner has no room now for the segment `on_segment` would store
    /// next: it is left as if lost, unacknowledged, for the sender to send
    /// again. It restarts the wait like any segment, and until a segment is
    /// stored again the segments beyond it draw no negative Segment-ACK
    /// either: the sender's time-out brings the window again.
    void hold_back(Instant now);
    Step on_deadline(Instant now);

    Instant deadline() const noexcept { return deadline_; }
    /// `sequence` is the segment that would be stored next.
    bool expects(std::uint8_t sequence) const noexcept { return !ended_ && window_.is_next(sequence); }
    /// Segments accepted in order so far.
    std::size_t received() const noexcept { return received_; }
    /// The octets the reassembly holds: its segments and its own record.
    std::size_t held() const noexcept { return stored_ + sizeof(SegmentReassembly) + segments_.record_octets(); }
    /// What `held()` grows by when segment `sequence` of `octets` is stored.
    std::size_t growth(std::uint8_t sequence, std::size_t octets) const noexcept {
        return octets + segments_.record_growth(sequence);
    }
    bool ended() const noexcept { return ended_; }

private:
    SegmentReassembly(std::uint8_t window, SegmentReassemblyOptions options, Instant now);
    Step end_with(AbortReason reason, std::string_view why);

    SegmentReceiveWindow window_;
    SegmentReceiver segments_;
    SegmentReassemblyOptions options_;
    std::size_t received_ = 0;
    std::size_t stored_ = 0;
    Instant deadline_{};
    bool ended_ = false;
    bool held_back_ = false;
};

// --- the requester --------------------------------------------------------------

/// The answer a peer gave a confirmed request.
struct ConfirmedResponse {
    struct SimpleAck {
        friend bool operator==(const SimpleAck&, const SimpleAck&) noexcept = default;
    };
    /// For a segmented response, the reassembled octets.
    struct ComplexAck {
        Bytes service_ack;
        friend bool operator==(const ComplexAck&, const ComplexAck&) noexcept = default;
    };
    struct Error {
        ErrorClass error_class{};
        ErrorCode error_code{};
        friend bool operator==(const Error&, const Error&) noexcept = default;
    };
    struct Reject {
        RejectReason reason{};
        friend bool operator==(const Reject&, const Reject&) noexcept = default;
    };
    struct Abort {
        AbortReason reason{};
        friend bool operator==(const Abort&, const Abort&) noexcept = default;
    };

    std::variant<SimpleAck, ComplexAck, Error, Reject, Abort> value;

    template <class A>
    const A* as() const noexcept {
        return std::get_if<A>(&value);
    }
    friend bool operator==(const ConfirmedResponse&, const ConfirmedResponse&) noexcept = default;
};

/// How a request ended: the peer's answer, or the local failure (a time-out
/// is Abort reason 10, unless the only answers that came were another
/// request's, or the request never got an invoke identifier: then it is a
/// `Timeout` that says so).
using RequestOutcome = Result<ConfirmedResponse>;

/// What the acknowledgements of a service say of the requests they answer,
/// for the services whose Complex-ACKs name them (the object and property
/// read, the file position, ...). Without it no acknowledgement is checked.
struct AnswerMatcher {
    /// Whether the Complex-ACKs of `service` name what they answer.
    bool (*names_request)(ConfirmedServiceChoice service) = nullptr;
    /// Whether the Complex-ACK service data `ack` can answer the request
    /// `request` of `service`: false when what it names is another request's.
    bool (*answers)(ConfirmedServiceChoice service, std::span<const std::uint8_t> request,
                    std::span<const std::uint8_t> ack) = nullptr;
    /// What the Complex-ACK service data `ack` of `service` names, in a few
    /// words, for the error of a request that only such answers came to.
    std::string (*describe)(ConfirmedServiceChoice service, std::span<const std::uint8_t> ack) = nullptr;
};

struct RequesterOptions {
    TransactionClock::duration apdu_timeout = std::chrono::seconds(6);
    /// The wait for a Segment-ACK of a segmented request.
    TransactionClock::duration segment_timeout = std::chrono::seconds(6);
    /// Retransmissions of an unsegmented request, and of a window.
    std::uint8_t retries = 3;
    /// Proposed in segmented requests: 1 to 127.
    std::uint8_t proposed_window_size = 1;
    bool segmented_responses_accepted = true;
    /// Segments accepted in one response.
    std::size_t max_response_segments = bacnet::max_segments;
    /// What the segmented responses being reassembled may hold in all (the
    /// octets of their segments and each one's own record): as much as 64
    /// responses of 256 whole segments. The first segment of a response
    /// that would pass it opens nothing yet and is left unacknowledged, as
    /// if lost, for its device to send it again once others have made room.
    /// A later segment that would pass it ends the reassemblies begun after
    /// its own, the latest first (their requests end with Abort reason 1),
    /// or, its own being the latest, is left unacknowledged likewise; one
    /// left alone takes its segments whatever their size. So the responses
    /// begun first always finish, and none holds room that others wait for.
    std::size_t max_reassembly_octets = 64 * bacnet::max_segments * max_segment_octets;
    /// The requests are the server's own notifications: only a Simple-ACK
    /// acknowledges them, and a Complex-ACK is no answer.
    bool server_notifications = false;
    /// The APDU timer of an unsegmented request starts when its owner
    /// reports a transmission over (`on_sent`), sent or not, rather than
    /// when the request is handed out; until then no timer runs for it.
    bool timer_from_sent = false;
    /// Checks each Complex-ACK against its request: one that names another
    /// request is a late answer, and the request goes on waiting.
    AnswerMatcher answer_matcher{};
};

/// One request as it is to go out.
struct RequestSpec {
    CanonicalPeer peer = CanonicalPeer::direct({});
    /// For a routed peer, the MAC of the router the request goes to (see
    /// `LeaseMetadata::router`); empty otherwise.
    SmallOctets router{};
    ConfirmedServiceChoice service_choice{};
    /// The Max-APDU-Length-Accepted and maximum segments the request states.
    std::uint16_t max_apdu_accepted = 1476;
    std::optional<std::uint8_t> max_segments_accepted{};
    /// The service data: one piece for an unsegmented request, else the
    /// segments.
    std::vector<Bytes> segments;
};

/// The requesting side of one endpoint's confirmed transactions. A
/// transaction is named by its lease token, whose generation no later
/// transaction of the same invoke identifier shares.
class ConfirmedRequester {
public:
    using Instant = TransactionClock::time_point;
    using Id = LeaseToken;

    /// An APDU for the network: to the transaction's peer (requests, which
    /// expect a reply), or back to the source of the APDU just fed (the
    /// Segment-ACKs and Aborts of a response).
    struct Send {
        Id transaction;
        Bytes apdu;
        bool to_source = false;
        /// 0 for a request's first transmission, n for its n-th retransmission.
        std::uint8_t attempt = 0;
    };
    /// The transaction ended: its outcome goes to its waiter.
    struct Delivery {
        Id transaction;
        RequestOutcome outcome;
        /// Set when the requester itself gave up on a response that had
        /// begun to come (one it cannot take, or one that stopped coming):
        /// why, in a few words.
        std::string_view gave_up{};
    };
    /// What a log line says about an APDU that found no use.
    enum class Note : std::uint8_t {
        None,
        /// A Simple-ACK or Complex-ACK of another service than the request's.
        ServiceMismatch,
        /// A Complex-ACK that names another request of the same service.
        AnswersAnotherRequest,
    };
    /// A request that waited for a safe invoke identifier has it now: its
    /// first transmission is among the step's sends.
    struct Started {
        std::uint64_t tag = 0;
        Id transaction;
    };
    /// A request that waited for a safe invoke identifier got none within
    /// its time-out; nothing of it was sent.
    struct GaveUp {
        std::uint64_t tag = 0;
        Error error;
    };
    struct Step {
        boost::container::small_vector<Send, 2> send;
        boost::container::small_vector<Delivery, 1> deliver;
        std::vector<Started> started{};
        std::vector<GaveUp> gave_up{};
        Note note = Note::None;
    };

    ConfirmedRequester(RequesterOptions options, std::shared_ptr<OutboundTransactionCoordinator> coordinator);
    ~ConfirmedRequester();
    ConfirmedRequester(const ConfirmedRequester&) = delete;
    ConfirmedRequester& operator=(const ConfirmedRequester&) = delete;

    /// Leases an invoke identifier and sends the request (its first window
    /// when segmented). The error names a refused lease.
    Result<Id> start(RequestSpec spec, Instant now, Step& step);
    /// As `start`, where every identifier of the peer may be leased or the
    /// coordinator's reuse guard may hold every one free for the peer: the
    /// request then waits for a safe one (nothing, and no identifier, in the
    /// result), behind the requests of the same service to the same peer
    /// already waiting, for at most its own time-out (the APDU time-out once
    /// per transmission it is allowed). A later step reports it `started` (sent as many times as
    /// what is left of its time-out allows, once at least) or `gave_up`
    /// under `tag`.
    Result<std::optional<Id>> start_when_safe(RequestSpec spec, std::uint64_t tag, Instant now, Step& step);
    /// The waiting request `tag` is given up; false when none waits.
    bool cancel_waiting(std::uint64_t tag);

    /// A response PDU from `from`. Requests are not for the requester.
    Step on_apdu(const CanonicalPeer& from, const Apdu& apdu, Instant now);
    /// Every timer due at `now`.
    Step on_deadline(Instant now);
    /// A send of the transaction failed: it ends with `error`.
    Step on_send_failed(Id transaction, Error error);
    Step on_send_failed(Id transaction, Error error, Instant now);
    /// The transmission handed out last is over at `now`: with
    /// `timer_from_sent`, the wait for its answer starts.
    void on_sent(Id transaction, Instant now);
    /// Ends the transaction with `error` (a failure found outside, such as a
    /// router's refusal of the path); nothing when it is over already.
    Step end_with_error(Id transaction, Error error);
    Step end_with_error(Id transaction, Error error, Instant now);
    /// The waiter gave up: the transaction ends with no delivery, and the
    /// step starts the waiting requests its identifier lets go; nothing
    /// when it is over already.
    std::optional<Step> cancel(Id transaction);
    std::optional<Step> cancel(Id transaction, Instant now);
    /// Ends every transaction with no delivery.
    void cancel_all();

    /// The earliest timer of all transactions.
    std::optional<Instant> next_deadline() const noexcept;
    std::size_t pending() const noexcept { return transactions_.size(); }
    /// Requests waiting for a safe invoke identifier.
    std::size_t waiting() const noexcept { return waiting_.size(); }
    /// What the segmented responses being reassembled hold now.
    std::size_t reassembly_octets() const noexcept { return reassembly_octets_; }
    bool is_pending(Id transaction) const noexcept;
    const CanonicalPeer* peer_of(Id transaction) const noexcept;
    /// The transaction to `peer` under `invoke_id`, if one is pending.
    std::optional<Id> transaction_of(const CanonicalPeer& peer, std::uint8_t invoke_id) const;
    /// Reservations asked of the coordinator for waiting requests, in all.
    std::uint64_t waiting_reserve_attempts() const noexcept { return waiting_attempts_; }
    const RequesterOptions& options() const noexcept { return options_; }

private:
    struct Transaction;
    struct Peer;
    enum class LeaseEnd : std::uint8_t { Complete, Release };

    // A request waiting for a safe invoke identifier.
    struct Waiting {
        std::uint64_t tag = 0;
        // When it came: the queues of a peer start their heads in this order.
        std::uint64_t order = 0;
        RequestSpec spec;
        Instant give_up_at;
        // Its whole time-out, as the error of giving up states it.
        TransactionClock::duration allowed;
    };
    // The requests to one peer of one service that wait, first come first.
    struct Queue {
        Peer* peer = nullptr;
        ConfirmedServiceChoice service{};
        std::list<Waiting> waiting;
        // When the coordinator said an identifier comes free for the head;
        // none while all of the peer's are leased (an end of one of its
        // transactions is looked for then).
        std::optional<Instant> ready_at;
        // At the head's last try every identifier of the peer was leased,
        // to its own requests or to those to the same MAC.
        bool all_leased = false;
        // At the head's last try an identifier was passed over as leased to
        // a request to the same MAC: an end of one of those is looked for.
        bool shared = false;
        // Its entry in `queue_timers_`: the head's time-out, or `ready_at`.
        Instant timer{};
    };
    // What the requester keeps for one peer, while it has a transaction or
    // a waiting request.
    struct Peer {
        const CanonicalPeer* key = nullptr;
        boost::container::flat_map<std::uint8_t, Transaction*> transactions;
        boost::container::small_vector<std::unique_ptr<Queue>, 1> queues;
        // A transaction ended since its queues last looked: in `freed_`.
        bool freed = false;
    };

    Peer& peer(const CanonicalPeer& key);
    // Forgets the peer once it has neither transaction nor waiting request.
    void drop_if_idle(Peer& p);
    void arm(Transaction& t, Instant deadline);
    void arm(Queue& q);
    // The peer's queues after one of its transactions ended (`only` null),
    // or the queue `only` whose timer came: the heads start while the
    // coordinator lets them, in the order they came; one that may not
    // stops its queue, and every identifier leased stops them all.
    void serve(Peer& p, Queue* only, Step& step, Instant now);
    // The queues of every peer a transaction of ended.
    void serve_freed(Step& step, Instant now);
    void give_up_due(Queue& q, Step& step, Instant now);
    // The head of `q` was refused for `error`: what the queue waits for.
    void refused(Queue& q, const RequestSpec& spec, const ReserveError& error);
    // A transaction of `spec` ended: the peers whose queues wait for an end
    // of a request to its MAC are served.
    void freed_address(const RequestSpec& spec);
    void remove_queue(Queue& q);
    Transaction* find(std::uint8_t invoke_id, const CanonicalPeer& from);
    Transaction* find(Id id);
    bool names_request(const RequestSpec& spec) const;
    std::expected<LeaseToken, ReserveError> reserve_for(const RequestSpec& spec, Instant now);
    // The transaction on `lease` to `p` (the request's peer), its request (or
    // first window) sent, with `retries` retransmissions allowed.
    Result<Id> open(Peer& p, RequestSpec spec, LeaseToken lease, Instant now, Step& step, std::uint8_t retries);
    // The request's time-out: the APDU time-out once per transmission.
    TransactionClock::duration time_out(std::uint8_t retries) const noexcept;
    // The Complex-ACK octets do not answer the transaction's request.
    bool answers_another(const Transaction& t, std::span<const std::uint8_t> ack) const;
    void note_late(const CanonicalPeer& from, std::uint8_t invoke_id, Instant now);
    // The Complex-ACK octets `ack` name another request than `t`'s: noted,
    // for the error of a request that only such answers came to.
    void answered_another(Transaction& t, const CanonicalPeer& from, std::span<const std::uint8_t> ack, Instant now);
    void end(Transaction& t, LeaseEnd how, Instant now);
    void deliver(Step& step, Transaction& t, RequestOutcome outcome, LeaseEnd how, Instant now,
                 std::string_view gave_up = {});
    // The reassembly of `t`'s response ends, and what it held is free.
    void close_reassembly(Transaction& t);
    bool fits(std::size_t octets) const noexcept;
    // Whether `t`'s response may take `octets` more of the reassemblies'
    // room. A response not begun yet takes only free room, or any when no
    // other is open; one begun ends the reassemblies begun after it, the
    // latest first, while it finds none, and takes it all when it is left
    // alone.
    bool make_room(Step& step, const Transaction& t, std::size_t octets, Instant now);
    void send_to_peer(Step& step, Transaction& t, std::size_t segment);
    void reply(Step& step, Transaction& t, const Apdu& apdu);
    void abort_to_source(Step& step, std::uint8_t invoke_id, AbortReason reason);
    // When the answer to a transmission handed out at `now` is due.
    Instant await_answer(Instant now) const noexcept;
    void carry_out(Step& step, Transaction& t, const SegmentSender::Step& sent, Instant now);
    void carry_out(Step& step, Transaction& t, SegmentReassembly::Step assembled, Instant now);
    bool admitted(const CanonicalPeer& from, const Apdu& apdu, const Transaction& t, bool terminal);

    void on_terminal(Step& step, const CanonicalPeer& from, const Apdu& apdu, std::uint8_t invoke_id,
                     ConfirmedResponse response, Instant now);
    void on_segmented_ack(Step& step, const CanonicalPeer& from, const ComplexAck& ack, const Apdu& apdu,
                          Instant now);
    void on_segment_ack(Step& step, const CanonicalPeer& from, const SegmentAck& ack, const Apdu& apdu,
                        Instant now);
    void on_abort(Step& step, const CanonicalPeer& from, const Abort& abort, const Apdu& apdu, Instant now);
    void on_timer(Step& step, Transaction& t, Instant now);

    RequesterOptions options_;
    std::shared_ptr<OutboundTransactionCoordinator> coordinator_;
    // Transactions by their lease's generation, unique across peers.
    std::unordered_map<std::uint64_t, std::unique_ptr<Transaction>> transactions_;
    std::unordered_map<CanonicalPeer, Peer, CanonicalPeerHash> peers_;
    // The armed timers of the transactions, and of the queues.
    std::set<std::pair<Instant, std::uint64_t>> deadlines_;
    std::set<std::pair<Instant, Queue*>> queue_timers_;
    // The waiting requests by tag.
    std::unordered_map<std::uint64_t, std::pair<Queue*, std::list<Waiting>::iterator>> waiting_;
    // The peers a transaction of ended since their queues last looked.
    std::vector<Peer*> freed_;
    // The peers with a queue that waits for an end of a request to a MAC
    // (a router and the devices routed through it), by that MAC as a peer
    // on the local network.
    std::unordered_map<CanonicalPeer, std::vector<CanonicalPeer>, CanonicalPeerHash> shared_waits_;
    std::uint64_t arrivals_ = 0;
    std::uint64_t waiting_attempts_ = 0;
    // What the open reassemblies hold, and their transactions in the order
    // they began.
    std::size_t reassembly_octets_ = 0;
    std::set<std::pair<std::uint64_t, std::uint64_t>> reassembly_order_;
    std::uint64_t reassemblies_begun_ = 0;
};

}  // namespace bacnet
