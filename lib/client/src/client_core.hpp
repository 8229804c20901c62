// The state a running client's receive task owns: the confirmed requests in
// flight (a `ConfirmedRequester` and the waiters of its transactions) and
// the device table. Nothing else touches them; callers post commands to the
// task and wait on a one-shot channel for the answer, so no lock guards the
// road of a request or a reply.
#pragma once

#include "bacnet/client/client.hpp"
#include "dispatch.hpp"
#include "bacnet/network/confirmed_transaction.hpp"

#include <boost/asio/awaitable.hpp>

#include <array>
#include <memory>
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
    /// Names the request in the routed path table (routed requests only).
    OwnerToken owner;
    runtime::OneshotSender<RequestOutcome> done;
    /// Set by the task once the transaction started.
    std::optional<ConfirmedRequester::Id> id;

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
    std::variant<Start, Cancel, Visit> value;
};

/// The receive task's state and what it does with each input.
class ClientCore {
public:
    using Instant = TransactionClock::time_point;

    ClientCore(ClientHandles handles, const ClientConfig& config);

    boost::asio::awaitable<void> on_command(ClientCommand command);
    boost::asio::awaitable<void> on_apdu(ReceivedApdu received);
    boost::asio::awaitable<void> on_network_control(const ReceivedNetworkControl& message);
    boost::asio::awaitable<void> on_deadline(Instant now);
    std::optional<Instant> next_deadline() const noexcept { return requester_.next_deadline(); }

    const ClientHandles& handles() const noexcept { return handles_; }

private:
    boost::asio::awaitable<void> start(std::shared_ptr<RequestTicket> ticket);
    // Sends what the step says and hands its outcomes to their waiters;
    // `source` is where the APDU that caused it came from.
    boost::asio::awaitable<void> carry_out(ConfirmedRequester::Step step, const ReceivedApduContext* source);
    std::shared_ptr<RequestTicket> ticket_of(ConfirmedRequester::Id id) const;

    ClientHandles handles_;
    ClientConfig config_;
    ConfirmedRequester requester_;
    std::array<std::shared_ptr<RequestTicket>, 256> tickets_;
};

/// The request as it goes out: sized against the path and the device table,
/// cut into segments when it must be.
Result<RequestSpec> size_request(const ClientConfig& config, std::uint16_t datalink_max_apdu,
                                 const DeviceTable& devices, const RequestTicket& ticket);

/// One transmission of an encoded APDU to `target`, expecting a reply.
boost::asio::awaitable<Result<void>> send_confirmed_target_apdu(NetworkLayer& network, const ConfirmedTarget& target,
                                                                std::span<const std::uint8_t> apdu);

}  // namespace bacnet
