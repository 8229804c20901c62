/*
 * Takes an UnconfirmedAuditNotification through a chain of checks and, if they pass, hands its
 * notifications to the configured audit log object. The order is size, decoding, configured log,
 * authorization, storage; the first failure ends the chain. The service has no reply, so the outer
 * coroutine only logs the error.
 */
#include "bacnet/log.hpp"
#include "handlers/audit.hpp"
#include "bacnet/server/server.hpp"
#include "server_state.hpp"
#include "server_requests.hpp"
#include "handlers.hpp"

namespace bacnet {
namespace {

using boost::asio::awaitable;

constexpr std::string_view unconfirmed_audit_notification_target = "bacnet_server::requests::unconfirmed";
constexpr std::string_view unconfirmed_service = "UnconfirmedAuditNotification";

Error request_denied() {
    return Error::protocol(ErrorClass::SERVICES, ErrorCode::SERVICE_REQUEST_DENIED);
}

awaitable<Result<void>> store_unconfirmed_audit_notification(ServerState& state, const Requester& requester,
                                                             const Bytes& data) {
    // Checked on the raw octets, so a payload refused here is never parsed.
    if (auto sized = audit_notification::validate_payload_size(unconfirmed_service, data.span()); !sized) {
        co_return sized;
    }
    auto notifications = audit_notification::decode_request(unconfirmed_service, data.span());
    if (!notifications) co_return fail(notifications.error());
    // Without a configured log there is no target, which gives the same error as a refused
    // authorization.
    if (!state.config.audit_notification_log) co_return fail(request_denied());
    const ObjectIdentifier audit_log = *state.config.audit_notification_log;
    // The decision may depend on the decoded notifications and the target log, so the context can
    // be built only after both are known.
    const UnconfirmedAuditNotificationAuthorizationContext context{requester.mac, requester.routed_source, audit_log,
                                                                   *notifications};
    if (!fail_closed_authorize(state.config.unconfirmed_audit_notification_authorization, context)) {
        co_return fail(request_denied());
    }
    co_return handle_audit_notification(state.database, audit_log, *notifications);
}

}  // namespace

awaitable<void> serve_unconfirmed_audit_notification(ServerState& state, const Requester& requester,
                                                     const Bytes& data) {
    if (auto taken = co_await store_unconfirmed_audit_notification(state, requester, data); !taken) {
        BACNET_LOG(debug, unconfirmed_audit_notification_target,
                   "Ignoring UnconfirmedAuditNotification request", ("error", taken.error()));
    }
}

}  // namespace bacnet
