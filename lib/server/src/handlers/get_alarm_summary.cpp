#include "bacnet/server/handlers/alarm_queries.hpp"
#include "handlers.hpp"

namespace bacnet {

Result<void> read_alarm_summary(const ObjectDatabase& database, std::span<const std::uint8_t>, ByteBuffer& ack) {
    return handle_get_alarm_summary(database, ack);
}

}  // namespace bacnet
