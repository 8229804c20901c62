// ConfirmedTextMessage (confirmed service 19) and UnconfirmedTextMessage
// (unconfirmed service 5), answered by a Simple-ACK when confirmed.
#pragma once

#include "bacnet/types/bytes.hpp"
#include "bacnet/types/enumerations.hpp"
#include "bacnet/types/error.hpp"
#include "bacnet/types/object_identifier.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>

namespace bacnet {

/// The class of a message: a number ([0]) or a text ([1]).
struct MessageClass {
    struct Numeric {
        std::uint32_t value;
        friend bool operator==(const Numeric&, const Numeric&) noexcept = default;
    };
    struct Text {
        std::string value;
        friend bool operator==(const Text&, const Text&) = default;
    };

    std::variant<Numeric, Text> choice;

    template <class A>
    const A* as() const noexcept {
        return std::get_if<A>(&choice);
    }

    friend bool operator==(const MessageClass&, const MessageClass&) = default;
};

/// [0] the sending device, [1] optional class, [2] priority, [3] the message.
/// One record for both the confirmed and the unconfirmed service.
struct TextMessageRequest {
    ObjectIdentifier source_device;
    std::optional<MessageClass> message_class;
    /// Not checked against the named priorities when decoded.
    MessagePriority message_priority;
    std::string message;

    /// Refuses a source device that `check_object_identifier` refuses,
    /// appending nothing; fails for a text too long for a CharacterString
    /// with the fields before it already appended (for a text class, up to
    /// and including the opening tag 1).
    [[nodiscard]] static Result<void> encode(const TextMessageRequest& request, ByteBuffer& buffer);
    /// Strict: refuses octets after the message.
    static Result<TextMessageRequest> decode(std::span<const std::uint8_t> data);

    friend bool operator==(const TextMessageRequest&, const TextMessageRequest&) = default;
};

}  // namespace bacnet
