// AtomicReadFile and AtomicWriteFile over the File objects of the database:
// service request octets in, acknowledgement octets or a BACnet error out.
// The caller holds the database lock (shared for the read, exclusive for
// the write) and turns errors into reply PDUs.
#pragma once

#include "bacnet/objects/database.hpp"
#include "bacnet/objects/file.hpp"
#include "bacnet/types/bytes.hpp"
#include "bacnet/types/error.hpp"

#include <cstdint>
#include <span>

namespace bacnet {

/// (SERVICES, INCONSISTENT_OBJECT_TYPE) unless `identifier` names a File.
Result<void> check_file_type(ObjectIdentifier identifier);
/// (SERVICES, FILE_ACCESS_DENIED).
Error file_access_denied();
/// (SERVICES, INVALID_FILE_START_POSITION).
Error invalid_file_start_position();

/// Reads FILE_ACCESS_METHOD through `read_property`: unreadable, not
/// Enumerated or not `expected` is (SERVICES, INVALID_FILE_ACCESS_METHOD).
Result<void> validate_file_access_method(const BACnetObject& object, FileAccessMethod expected);

/// On success `ack` holds the encoded AtomicReadFile-ACK.
Result<void> handle_atomic_read_file(const ObjectDatabase& database, std::span<const std::uint8_t> request,
                                     ByteBuffer& ack);
/// On success `ack` holds the encoded AtomicWriteFile-ACK. A refused write
/// leaves the file unchanged.
Result<void> handle_atomic_write_file(ObjectDatabase& database, std::span<const std::uint8_t> request,
                                      ByteBuffer& ack);

}  // namespace bacnet
