#include "bacnet/server/handlers/object_management.hpp"
#include "bacnet/server/server.hpp"
#include "bacnet/services/delete_object.hpp"
#include "handlers.hpp"

namespace bacnet {

// The deleted object's COV subscriptions go with it, with no wait in
// between.
boost::asio::awaitable<Apdu> serve_delete_object(ConfirmedServiceCall& call) {
    const auto data = call.data();
    if (auto deleted = handle_delete_object(call.state.database, data); !deleted) {
        co_return call.refusal(deleted.error());
    }
    if (auto decoded = DeleteObjectRequest::decode(data)) {
        call.state.cov_subscriptions.remove_for_object(decoded->object_id);
    }
    co_return call.success();
}

}  // namespace bacnet
