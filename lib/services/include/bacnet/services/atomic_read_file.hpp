// AtomicReadFile (confirmed service 6): the request and its acknowledgement.
// The acknowledgement has an encoder only; the client hands its service
// data to the caller undecoded.
#pragma once

#include "bacnet/types/bytes.hpp"
#include "bacnet/types/error.hpp"
#include "bacnet/types/object_identifier.hpp"

#include <cstdint>
#include <span>
#include <variant>
#include <vector>

namespace bacnet {

/// Octets from a position ([0]) or records from a record number ([1]).
struct FileReadAccessMethod {
    struct Stream {
        std::int32_t file_start_position;
        std::uint32_t requested_octet_count;
        friend bool operator==(const Stream&, const Stream&) noexcept = default;
    };
    struct Record {
        std::int32_t file_start_record;
        std::uint32_t requested_record_count;
        friend bool operator==(const Record&, const Record&) noexcept = default;
    };

    std::variant<Stream, Record> choice;

    template <class A>
    const A* as() const noexcept {
        return std::get_if<A>(&choice);
    }

    friend bool operator==(const FileReadAccessMethod&, const FileReadAccessMethod&) noexcept = default;
};

struct AtomicReadFileRequest {
    ObjectIdentifier file_id;
    FileReadAccessMethod access;

    /// Refuses an object identifier that `check_object_identifier` refuses,
    /// appending nothing.
    [[nodiscard]] static Result<void> encode(const AtomicReadFileRequest& request, ByteBuffer& buffer);
    /// Lenient: takes the first tag's contents as the file identifier
    /// whatever the tag, and ignores octets after the count and after the
    /// access tag.
    static Result<AtomicReadFileRequest> decode(std::span<const std::uint8_t> data);

    friend bool operator==(const AtomicReadFileRequest&, const AtomicReadFileRequest&) noexcept = default;
};

struct AtomicReadFileAck {
    struct Stream {
        std::int32_t file_start_position;
        std::vector<std::uint8_t> file_data;
        friend bool operator==(const Stream&, const Stream&) = default;
    };
    struct Record {
        std::int32_t file_start_record;
        /// Written as held, even when it differs from the records given.
        std::uint32_t returned_record_count;
        std::vector<std::vector<std::uint8_t>> file_record_data;
        friend bool operator==(const Record&, const Record&) = default;
    };

    bool end_of_file = false;
    std::variant<Stream, Record> access;

    static void encode(const AtomicReadFileAck& ack, ByteBuffer& buffer);

    friend bool operator==(const AtomicReadFileAck&, const AtomicReadFileAck&) = default;
};

}  // namespace bacnet
