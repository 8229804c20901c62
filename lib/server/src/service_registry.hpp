// The services the hosted device serves, one row each under the name the
// standard gives it.
//
// The rows are in src/service_registry.cpp, each service's handler in
// src/handlers/ under the service's name (read_property.cpp, ...).
//
// A row holds the service choice, what its request carries, the reply a
// success gets, whether Protocol_Services_Supported shows the service, and
// the handler. The dispatch answers from the rows alone: a confirmed choice
// without a row is refused with Reject UNRECOGNIZED_SERVICE, an unconfirmed
// one is ignored; the Device object shows the offered rows.
//
//     {"ReadProperty", C::READ_PROPERTY, complex_ack, offered, DatabaseReader{handle_read_property}},
//     {"WriteProperty", C::WRITE_PROPERTY, simple_ack, offered, ServerHandler{serve_write_property}},
//     ...
//     {"I-Am", U::I_AM, not_offered, serve_i_am},
//
// A confirmed handler is one of three kinds. A database reader only reads
// the object database: its request is answered in the receive task's own
// turn. A database writer changes the database and may name the refused
// element of the request's list. Both fill the acknowledgement and leave
// the reply to the row. A server handler runs the whole service against the
// server (subscriptions, communication control, notifications owed after
// the reply) and returns the reply itself, its success from
// `ConfirmedServiceCall::success`.
#pragma once

#include "bacnet/encoding/apdu.hpp"
#include "bacnet/objects/database.hpp"
#include "bacnet/objects/device.hpp"
#include "transactions/confirmed_response.hpp"
#include "handlers/cov.hpp"
#include "events/event_notifications.hpp"
#include "handlers/element_refusal.hpp"
#include "bacnet/server/life_safety_cov.hpp"
#include "bacnet/server/local_writes.hpp"
#include "bacnet/types/bytes.hpp"
#include "bacnet/types/enumerations.hpp"
#include "bacnet/types/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace bacnet {

struct ServerState;
struct Requester;

/// Whether Protocol_Services_Supported shows a served service.
enum class Offer : std::uint8_t {
    /// Served, never shown.
    No,
    Yes,
    /// Shown only while a clock is bound to the Device object.
    WithClock,
};

/// What a request set off beyond its reply, collected as it ran.
struct RequestFollowUps {
    /// Carried out before the reply is sent.
    std::vector<StagingWritePlan> staging_plans;
    /// Written objects, in order, owed their event evaluation and their
    /// subscribers' notifications after the reply.
    std::vector<ObjectIdentifier> written;
    /// The properties of written (or operated) Life Safety Points and Zones
    /// that changed, notified after the written objects' subscribers.
    std::vector<LifeSafetyCovChange> life_safety_changes;
    /// The first notifications of what the request subscribed, owed after
    /// the reply, in order.
    std::vector<InitialCovNotification> initial_cov_notifications;
    /// The acknowledgment notification an AcknowledgeAlarm owes, for this
    /// object.
    std::optional<std::pair<ObjectIdentifier, NotificationTransition>> acknowledgment_notification;
};

struct ConfirmedService;

/// One admitted confirmed request, as its handler sees it.
struct ConfirmedServiceCall {
    ServerState& state;
    const Requester& requester;
    const ConfirmedRequest& request;
    const ConfirmedService& service;
    RequestFollowUps& follow_ups;

    std::span<const std::uint8_t> data() const noexcept { return request.service_request.span(); }
    /// The row's success reply: a Simple-ACK, or a Complex-ACK carrying
    /// `ack`.
    Apdu success(ByteBuffer& ack) const;
    Apdu success() const;
    /// `error` as its Error or Reject PDU.
    Apdu refusal(const Error& error) const;
};

/// Fills the acknowledgement (a Simple-ACK service leaves it empty) or
/// fails.
using DatabaseReader = Result<void> (*)(const ObjectDatabase&, std::span<const std::uint8_t>, ByteBuffer&);
/// The same, changing the database; a refusal may name an element of the
/// request's list.
using DatabaseWriter = ElementResult (*)(ObjectDatabase&, std::span<const std::uint8_t>, ByteBuffer&);
/// The whole service: the reply to send.
using ServerHandler = boost::asio::awaitable<Apdu> (*)(ConfirmedServiceCall&);
using ConfirmedHandler = std::variant<DatabaseReader, DatabaseWriter, ServerHandler>;

struct ConfirmedService {
    std::string_view name;
    ConfirmedServiceChoice choice;
    SuccessReply reply;
    Offer offer;
    ConfirmedHandler handler;
    RequestParameters parameters = RequestParameters::Required;
    /// Served while communication is disabled, when every other request
    /// is dropped.
    bool served_while_disabled = false;

    constexpr bool reads_database() const noexcept { return std::holds_alternative<DatabaseReader>(handler); }
};

/// Runs one Unconfirmed-Request. Nothing is ever answered with an error:
/// every failure ends in a diagnostic.
using UnconfirmedHandler = boost::asio::awaitable<void> (*)(ServerState&, const Requester&, const Bytes&);

/// An unconfirmed service: no reply of its own.
struct UnconfirmedService {
    std::string_view name;
    UnconfirmedServiceChoice choice;
    Offer offer;
    UnconfirmedHandler handler;
    RequestParameters parameters = RequestParameters::Required;
};

std::span<const ConfirmedService> confirmed_services() noexcept;
std::span<const UnconfirmedService> unconfirmed_services() noexcept;

/// The row of `choice`; null for a choice this device does not serve.
const ConfirmedService* find_confirmed_service(ConfirmedServiceChoice choice) noexcept;
const UnconfirmedService* find_unconfirmed_service(UnconfirmedServiceChoice choice) noexcept;

/// The offered rows as Protocol_Services_Supported shows them, in the
/// order of the rows.
std::vector<OfferedService> offered_services();

}  // namespace bacnet
