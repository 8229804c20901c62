// The state a running client's receive task owns: the confirmed requests in
// flight (a `ConfirmedRequester` and the waiters of its transactions) and
// the device table. Nothing else touches them from another thread: a caller
// on the context the task runs on, when one thread runs that context (the
// I/O thread, or the driven context of an event loop's thread), starts its
// request here within its own call; any other caller posts a command to the
// task. Either way the caller waits on a one-shot channel for the answer,
// and no lock guards the road of a request or a reply.
#pragma once

#include "bacnet/client/client.hpp"
#include "dispatch.hpp"
#include "bacnet/network/confirmed_transaction.hpp"

#include <boost/asio/awaitable.hpp>

#include <array>
#include <memory>
#include <unordered_map>
#include <optional>

namespace bacnet {

/// The confirmed request path's log target.
inline constexpr std::string_view requests_log_target = "bacnet_client::requests";

/// "TSM response channel closed": the request ended without an outcome (the
/// client stopped).
Error response_channel_closed();

/// The request's result for an outcome: the service-ACK octets (empty for a
/// Simple-ACK) or the error the outcome stands for.
Result<Bytes> confirmed_result(RequestOutcome outcome);

/// One confirmed request, as its caller hands it to the receive task.
struct RequestTicket {
    // The destination, owned: the caller may be gone when the task reads it.
    std::optional<std::uint16_t> dnet;
    SmallOctets mac;
    SmallOctets router_mac;
    ConfirmedServiceChoice service_choice{};
    Bytes service_data;
    /// From the routed path's lease: the APDU the path carries and the NPCI
    /// a router forwards.
    std::optional<std::uint16_t> path_max_apdu;
    std::optional<std::uint16_t> forwarded_npci_len;
    /// Names the request in the routed path table (routed requests that
    /// hold their path only: those that could draw a reject for length).
    OwnerToken owner;
    runtime::OneshotSender<RequestOutcome> done;
    /// Set by the task once the transaction started.
    std::optional<ConfirmedRequester::Id> id;
    /// While it waits for an invoke identifier no late answer can reach.
    std::optional<std::uint64_t> waiting;

    ConfirmedTarget target() const {
        return dnet ? ConfirmedTarget::routed(*dnet, router_mac, mac) : ConfirmedTarget::local(mac);
    }
};

struct ClientCommand {
    struct Start {
        std::shared_ptr<RequestTicket> ticket;
    };
    /// The caller gave up.
    struct Cancel {
        std::shared_ptr<RequestTicket> ticket;
    };
    struct Visit {
        std::function<void(ClientCoreView&)> visit;
        runtime::OneshotSender<bool> done;
    };
    /// Sends the datalink did not take at once, of a request started by its
    /// caller or of a response taken as it arrived: the task awaits them.
    /// Those back to a response's source go to `source_mac`.
    struct Send {
        ConfirmedRequester::Step step;
        SmallOctets source_mac;
        std::optional<RoutedSource> routed_source;
    };
    std::variant<Start, Cancel, Visit, Send> value;
};

/// The receive task's state and what it does with each input.
class ClientCore {
public:
    using Instant = TransactionClock::time_point;

    ClientCore(ClientHandles handles, const ClientConfig& config);

    boost::asio::awaitable<void> on_command(ClientCommand command);
    /// A received NPDU: an APDU or a network-layer message.
    boost::asio::awaitable<void> on_npdu(ReceivedNpdu frame);
    boost::asio::awaitable<void> on_deadline(Instant now);
    std::optional<Instant> next_deadline() const noexcept;

    /// Starts the ticket's transaction and sends its request within this
    /// call, or hands the ticket its failure; the sends the datalink did not
    /// take at once come back, in order, for the task to await.
    ConfirmedRequester::Step start(std::shared_ptr<RequestTicket> ticket);

    /// A response for one of the transactions, handled as it arrives, within
    /// the datalink's own call (on the task's context): the NPDU is matched
    /// and its outcome delivered with no hand-over to the task. False, with
    /// `frame` untouched, for anything else (requests, network-layer
    /// messages, NPDUs that do not decode), which the task takes in turn.
    bool take_at_once(ReceivedNpdu& frame);

    /// The receive task's doorbell, which `wake_for_deadline` rings.
    void set_doorbell(std::shared_ptr<runtime::Doorbell> bell) { bell_ = std::move(bell); }
    /// The task's command queue, where `take_at_once` leaves the sends that
    /// must be awaited; held weakly, so that the queue still closes when
    /// the client goes.
    void set_commands(const runtime::Sender<ClientCommand>& commands) { commands_ = commands.channel(); }
    /// After a start outside the receive task: rings the task when a timer
    /// is now due before the time its bell is armed for, so that it re-arms.
    void wake_for_deadline();

    const ClientHandles& handles() const noexcept { return handles_; }

private:
    boost::asio::awaitable<void> on_apdu(ReceivedApdu received);
    boost::asio::awaitable<void> on_network_control(const ReceivedNetworkControl& message);
    // Sends what the step says and hands its outcomes to their waiters;
    // `source` is where the APDU that caused it came from. The first form
    // does it within the call and returns the sends that would have had to
    // wait (and every send after the first of them); the second awaits them.
    ConfirmedRequester::Step carry_out_now(ConfirmedRequester::Step step, const ReceivedApduContext* source);
    boost::asio::awaitable<void> carry_out(ConfirmedRequester::Step step, const ReceivedApduContext* source);
    boost::asio::awaitable<void> finish(ConfirmedRequester::Step step, const ReceivedApduContext* source);
    void deliver(ConfirmedRequester::Step& step);
    // The device the ticket's request went to answered it.
    void heard(const RequestTicket& ticket);
    // The requester gave up on the answer to the ticket's request.
    void log_given_up(const RequestTicket& ticket, const ConfirmedRequester::Delivery& delivery) const;
    // The ticket whose target a request's send goes to; null when the send
    // is void: its transaction has ended, or the routed path refused it,
    // which ends the transaction with what `refused` then holds.
    std::shared_ptr<RequestTicket> destination_of(const ConfirmedRequester::Send& send,
                                                  ConfirmedRequester::Step& refused);
    std::shared_ptr<RequestTicket> ticket_of(ConfirmedRequester::Id id) const;
    // The ticket of a transaction that ended, out of the tables.
    std::shared_ptr<RequestTicket> take_ticket(ConfirmedRequester::Id id);
    // The ticket's transaction has started under `id`.
    void opened(std::shared_ptr<RequestTicket> ticket, ConfirmedRequester::Id id);
    // The waiting requests of the step that started or gave up.
    void settle_waiting(ConfirmedRequester::Step& step);

    ClientHandles handles_;
    ClientConfig config_;
    ConfirmedRequester requester_;
    RefusedAnnouncements refused_;
    DeliveredNotifications notifications_;
    std::shared_ptr<runtime::Doorbell> bell_;
    std::weak_ptr<runtime::Channel<ClientCommand>> commands_;
    // A call of `start` or `take_at_once` is under way: another one nested
    // in it (a datalink that delivers within a send) takes the task's road.
    bool in_step_ = false;
    // The tickets of the transactions, by generation (each device has
    // invoke identifiers of its own); the routed ones also by owner, as a
    // router's refusal names them.
    std::unordered_map<std::uint64_t, std::shared_ptr<RequestTicket>> tickets_;
    std::unordered_map<const TransactionOwner*, ConfirmedRequester::Id> routed_;
    // Requests waiting for a safe invoke identifier, by their tags.
    std::unordered_map<std::uint64_t, std::shared_ptr<RequestTicket>> waiting_;
    std::uint64_t next_tag_ = 0;
};

/// The request as it goes out: sized against the path and the device table,
/// cut into segments when it must be.
Result<RequestSpec> size_request(const ClientConfig& config, std::uint16_t datalink_max_apdu,
                                 const DeviceTable& devices, const RequestTicket& ticket);

/// One transmission of an encoded APDU to `target`, expecting a reply.
boost::asio::awaitable<Result<void>> send_confirmed_target_apdu(NetworkLayer& network, const ConfirmedTarget& target,
                                                                std::span<const std::uint8_t> apdu);
/// The same within this call, when the datalink takes it at once; nothing
/// when it must be awaited.
std::optional<Result<void>> try_send_confirmed_target_apdu(NetworkLayer& network, const ConfirmedTarget& target,
                                                           std::span<const std::uint8_t> apdu);

}  // namespace bacnet
