// The one error value of the whole stack.
#pragma once

#include "bacnet/types/enumerations.hpp"
#include "bacnet/types/text_form.hpp"
#include "bacnet/types/variant_alternative.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

namespace bacnet {

enum class ErrorKind : std::uint8_t {
    Protocol,
    Reject,
    Abort,
    RoutedPathTooLong,
    RoutedPathCapacityExceeded,
    Encoding,
    Decoding,
    Transport,
    Timeout,
    Segmentation,
    BufferTooShort,
    InvalidTag,
    OutOfRange,
};

/// A choice of thirteen kinds, each with its data and a fixed display text.
/// Operations that can fail return `Result<T>`: their value or one `Error`.
class Error {
public:
    /// A BACnet error's class and code, each of 32 bits: the Error PDU
    /// carries 16 of them, the other services' error productions more.
    struct Protocol {
        std::uint32_t error_class;
        std::uint32_t error_code;

        /// The class and code as the 16-bit enumerations of an Error PDU;
        /// none when either is wider.
        std::optional<std::pair<ErrorClass, ErrorCode>> enumerations() const noexcept {
            if (error_class > 0xFFFF || error_code > 0xFFFF) return std::nullopt;
            return std::pair{ErrorClass{static_cast<std::uint16_t>(error_class)},
                             ErrorCode{static_cast<std::uint16_t>(error_code)}};
        }
    };
    struct Reject {
        RejectReason reason;
    };
    struct Abort {
        AbortReason reason;
    };
    struct RoutedPathTooLong {
        std::uint16_t dnet;
    };
    struct RoutedPathCapacityExceeded {
        std::size_t capacity;
    };
    struct Encoding {
        std::string message;
    };
    struct Decoding {
        std::size_t offset;
        std::string message;
    };
    /// An operating-system input/output error. `message`, when not empty,
    /// replaces the system's description of `code` in the display text.
    struct Transport {
        std::error_code code;
        std::string message;
    };
    /// `reason`, when not empty, says what the wait was for or what came
    /// instead of the answer; the display text adds it after a colon.
    struct Timeout {
        std::chrono::nanoseconds after;
        std::string reason{};
    };
    struct Segmentation {
        std::string message;
    };
    struct BufferTooShort {
        std::size_t need;
        std::size_t have;
    };
    struct InvalidTag {
        std::string message;
    };
    struct OutOfRange {
        std::string message;
    };

    // Alternatives in the order of ErrorKind.
    using Data = std::variant<Protocol, Reject, Abort, RoutedPathTooLong,
                              RoutedPathCapacityExceeded, Encoding, Decoding, Transport,
                              Timeout, Segmentation, BufferTooShort, InvalidTag, OutOfRange>;

    /// Any alternative converts to an `Error`.
    template <detail::AlternativeOf<Data> Alternative>
    Error(Alternative&& data)  // NOLINT(google-explicit-constructor)
        : data_(std::in_place_type<std::remove_cvref_t<Alternative>>, std::forward<Alternative>(data)) {}

    static Error protocol(ErrorClass error_class, ErrorCode error_code) {
        return Protocol{error_class.value, error_code.value};
    }
    static Error protocol(std::uint32_t error_class, std::uint32_t error_code) {
        return Protocol{error_class, error_code};
    }
    static Error reject(RejectReason reason) { return Reject{reason}; }
    static Error abort(AbortReason reason) { return Abort{reason}; }
    static Error encoding(std::string message) { return Encoding{std::move(message)}; }
    static Error decoding(std::size_t offset, std::string message) {
        return Decoding{offset, std::move(message)};
    }
    static Error transport(std::error_code code, std::string message = {}) {
        return Transport{code, std::move(message)};
    }
    static Error timeout(std::chrono::nanoseconds after, std::string reason = {}) {
        return Timeout{after, std::move(reason)};
    }
    static Error segmentation(std::string message) { return Segmentation{std::move(message)}; }
    static Error buffer_too_short(std::size_t need, std::size_t have) {
        return BufferTooShort{need, have};
    }
    static Error invalid_tag(std::string message) { return InvalidTag{std::move(message)}; }
    static Error out_of_range(std::string message) { return OutOfRange{std::move(message)}; }

    ErrorKind kind() const noexcept { return static_cast<ErrorKind>(data_.index()); }
    const Data& data() const noexcept { return data_; }

    /// The alternative of kind `A`, or null when the error is of another kind.
    template <class A>
    const A* as() const noexcept {
        return std::get_if<A>(&data_);
    }

    /// Whether this is the protocol error of `error_class` and `error_code`.
    bool is_protocol(ErrorClass error_class, ErrorCode error_code) const noexcept {
        const auto* p = as<Protocol>();
        return p != nullptr && p->error_class == error_class.value && p->error_code == error_code.value;
    }

    /// The display text, as users and Python exception messages see it.
    std::string message() const;

    friend bool operator==(const Error& a, const Error& b) noexcept;

private:
    Data data_;
};

template <class T>
using Result = std::expected<T, Error>;

/// Shorthand for the failing side of a `Result`.
inline std::unexpected<Error> fail(Error error) { return std::unexpected<Error>(std::move(error)); }

/// A duration in its compact form: the largest of s, ms, µs and ns in which it
/// is at least 1, with the fraction up to its last non-zero digit (6s, 1.5s,
/// 250ms).
std::string compact_duration(std::chrono::nanoseconds duration);

}  // namespace bacnet

template <>
struct fmt::formatter<bacnet::Error> : bacnet::detail::TextFormParser {
    fmt::format_context::iterator format(const bacnet::Error& error,
                                         fmt::format_context& ctx) const;
};
