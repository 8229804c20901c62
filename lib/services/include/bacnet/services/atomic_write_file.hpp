// AtomicWriteFile (confirmed service 7): the request and its
// acknowledgement. The acknowledgement has an encoder only; the client hands
// its service data to the caller undecoded.
#pragma once

#include "bacnet/types/bytes.hpp"
#include "bacnet/types/error.hpp"
#include "bacnet/types/object_identifier.hpp"

#include <cstdint>
#include <span>
#include <variant>
#include <vector>

namespace bacnet {

/// Octets at a position ([0]) or whole records from a record number ([1]).
struct FileWriteAccessMethod {
    struct Stream {
        std::int32_t file_start_position;
        std::vector<std::uint8_t> file_data;
        friend bool operator==(const Stream&, const Stream&) = default;
    };
    struct Record {
        std::int32_t file_start_record;
        /// At most 10000, and the number of records, when decoded; written as
        /// held.
        std::uint32_t record_count;
        std::vector<std::vector<std::uint8_t>> file_record_data;
        friend bool operator==(const Record&, const Record&) = default;
    };

    std::variant<Stream, Record> choice;

    template <class A>
    const A* as() const noexcept {
        return std::get_if<A>(&choice);
    }

    friend bool operator==(const FileWriteAccessMethod&, const FileWriteAccessMethod&) = default;
};

struct AtomicWriteFileRequest {
    ObjectIdentifier file_id;
    FileWriteAccessMethod access;

    /// Refuses an object identifier that `check_object_identifier` refuses,
    /// appending nothing.
    [[nodiscard]] static Result<void> encode(const AtomicWriteFileRequest& request, ByteBuffer& buffer);
    /// Lenient: takes the first tag's contents as the file identifier
    /// whatever the tag, and ignores octets after the stream data and after
    /// the access tag. A record count that does not match the records is a
    /// Reject: 5 (missing required parameter) for too few records, 7 (too
    /// many arguments) for too many.
    static Result<AtomicWriteFileRequest> decode(std::span<const std::uint8_t> data);

    friend bool operator==(const AtomicWriteFileRequest&, const AtomicWriteFileRequest&) = default;
};

struct AtomicWriteFileAck {
    struct Stream {
        std::int32_t file_start_position;
        friend bool operator==(const Stream&, const Stream&) noexcept = default;
    };
    struct Record {
        std::int32_t file_start_record;
        friend bool operator==(const Record&, const Record&) noexcept = default;
    };

    /// Where the written data begins: context Signed [0] or [1].
    std::variant<Stream, Record> file_start;

    static void encode(const AtomicWriteFileAck& ack, ByteBuffer& buffer);

    friend bool operator==(const AtomicWriteFileAck&, const AtomicWriteFileAck&) noexcept = default;
};

}  // namespace bacnet
