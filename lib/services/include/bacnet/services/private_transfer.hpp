// ConfirmedPrivateTransfer (confirmed service 18) and UnconfirmedPrivateTransfer
// (unconfirmed service 4): a vendor's own service, its parameters and result
// carried verbatim. The client sends requests and reads acknowledgements,
// so the request has an encoder only and the acknowledgement a decoder only.
#pragma once

#include "bacnet/types/bytes.hpp"
#include "bacnet/types/error.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace bacnet {

/// [0] vendor, [1] service number, [2] the parameters verbatim when present.
/// One record for both the confirmed and the unconfirmed service.
struct PrivateTransferRequest {
    std::uint32_t vendor_id = 0;
    std::uint32_t service_number = 0;
    std::optional<std::vector<std::uint8_t>> service_parameters;

    /// Writes the parameters as held, between opening and closing tag 2.
    static void encode(const PrivateTransferRequest& request, ByteBuffer& buffer);

    friend bool operator==(const PrivateTransferRequest&, const PrivateTransferRequest&) = default;
};

/// The ConfirmedPrivateTransfer acknowledgement: [0] vendor, [1] service
/// number, [2] the result block verbatim when present.
struct PrivateTransferAck {
    std::uint32_t vendor_id = 0;
    std::uint32_t service_number = 0;
    std::optional<std::vector<std::uint8_t>> result_block;

    /// Lenient after the service number: a tag other than an opening tag 2,
    /// and octets after the result block, are ignored.
    static Result<PrivateTransferAck> decode(std::span<const std::uint8_t> data);

    friend bool operator==(const PrivateTransferAck&, const PrivateTransferAck&) = default;
};

}  // namespace bacnet
