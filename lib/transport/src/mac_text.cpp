/*
 * Turns the text of a peer address into the octets of its MAC: one for an MS/TP station, six for
 * IPv4 with port, eighteen for IPv6 with port, or the octets as written in hex. parse_mac_text
 * chooses a parser by the shape of the text, and its order of tests decides both the reading and
 * which error a malformed text gets. Failures are encoding errors, whose wording
 * mac_text_error_message gives back.
 */
#include "bacnet/transport/mac_text.hpp"

#include <arpa/inet.h>

#include <array>
#include <optional>
#include <string>

namespace bacnet {
namespace {

constexpr std::string_view mstp_decimal = "MS/TP peer address must be a decimal integer in 0..=254";
constexpr std::string_view mstp_range = "MS/TP peer address must be in 0..=254";

std::unexpected<Error> address_error(std::string message) { return fail(Error::encoding(std::move(message))); }

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

bool is_hex(char c) noexcept { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Expects a character that is_hex accepted. Setting bit 0x20 turns upper case into lower: 'F'
// (0x46) becomes 'f' (0x66) and gives 15.
int hex_value(char c) noexcept {
    if (is_digit(c)) return c - '0';
    return (c | 0x20) - 'a' + 10;
}

// True for an empty text, so callers test for that themselves.
bool all_digits(std::string_view text) noexcept {
    for (char c : text) {
        if (!is_digit(c)) return false;
    }
    return true;
}

/// The station-number shape: empty, digits only, or a minus sign and digits.
bool looks_like_station(std::string_view text) noexcept {
    // Counting the empty text as a station gives it the station error, and lets parse_mac_text
    // read front() afterwards.
    if (text.empty()) return true;
    if (text.front() == '-') return text.size() > 1 && all_digits(text.substr(1));
    return all_digits(text);
}

/// A UDP port in decimal, with one optional leading plus sign; the reasons are
/// those users see after "invalid port: ".
Result<std::uint16_t> parse_port(std::string_view text) {
    if (text.empty()) return address_error("invalid port: cannot parse integer from empty string");
    std::string_view digits = text;
    if (digits.front() == '+') {
        digits.remove_prefix(1);
        if (digits.empty()) return address_error("invalid port: invalid digit found in string");
    }
    std::uint32_t value = 0;
    for (char c : digits) {
        if (!is_digit(c)) return address_error("invalid port: invalid digit found in string");
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // Tested after each digit, so the value stays below 655360 and cannot overflow. "65536"
        // fails at its last digit; leading zeros pass, "0080" being 80.
        if (value > 0xFFFF) return address_error("invalid port: number too large to fit in target type");
    }
    return static_cast<std::uint16_t>(value);
}

/// Dotted decimal: exactly four numbers 0 to 255, none with a leading zero.
bool parse_ipv4(std::string_view text, std::array<std::uint8_t, 4>& out) noexcept {
    for (std::size_t part = 0; part < 4; ++part) {
        const std::size_t end = text.find('.');
        // The first three parts must be followed by a dot and the fourth must not: "1.2.3" fails
        // at part 2, "1.2.3.4.5" at part 3.
        if ((end == std::string_view::npos) != (part == 3)) return false;
        const std::string_view piece = text.substr(0, end);
        if (piece.empty() || piece.size() > 3 || !all_digits(piece)) return false;
        // A single "0" passes, but "010", which some parsers read as octal 8, is refused.
        if (piece.size() > 1 && piece.front() == '0') return false;
        unsigned value = 0;
        for (char c : piece) value = value * 10 + static_cast<unsigned>(c - '0');
        if (value > 255) return false;
        out[part] = static_cast<std::uint8_t>(value);
        if (end != std::string_view::npos) text.remove_prefix(end + 1);
    }
    return true;
}

/// The standard IPv6 text notation (groups, "::", an embedded dotted IPv4
/// tail); no zone index.
bool parse_ipv6(std::string_view text, std::array<std::uint8_t, 16>& out) {
    // The longest notation has 45 characters: six groups of four digits with their colons, then a
    // 15-character IPv4 tail. A NUL inside the text would end the C string early, and inet_pton
    // would accept the part before it.
    if (text.size() > 45 || text.find('\0') != std::string_view::npos) return false;
    const std::string copy(text);
    return inet_pton(AF_INET6, copy.c_str(), out.data()) == 1;
}

// High octet first: port 47808 (0xBAC0) is appended as BA C0.
void append_port(SmallOctets& mac, std::uint16_t port) {
    mac.push_back(static_cast<std::uint8_t>(port >> 8));
    mac.push_back(static_cast<std::uint8_t>(port & 0xFF));
}

// Expects text to start with '['. "[::1]:47808" has its bracket at 4, so "::1" is the address and
// ":47808" the rest; the MAC is fifteen zero octets, 01, BA, C0.
Result<SmallOctets> parse_bracketed_ipv6(std::string_view text) {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos) return address_error("IPv6 address missing closing bracket");
    std::array<std::uint8_t, 16> address{};
    if (!parse_ipv6(text.substr(1, close - 1), address)) {
        return address_error("invalid IPv6 address: invalid IPv6 address syntax");
    }
    const std::string_view rest = text.substr(close + 1);
    if (rest.empty() || rest.front() != ':') return address_error("expected ':port' after IPv6 address");
    const auto port = parse_port(rest.substr(1));
    if (!port) return fail(port.error());
    SmallOctets mac(address.begin(), address.end());
    append_port(mac, *port);
    return mac;
}

/// Pieces between colons, each exactly two hexadecimal digits; nothing when
/// the text has another shape.
std::optional<SmallOctets> parse_hex_octets(std::string_view text) {
    if (text.find(':') == std::string_view::npos) return std::nullopt;
    SmallOctets mac;
    std::size_t pos = 0;
    while (true) {
        const std::size_t end = text.find(':', pos);
        const std::string_view piece = text.substr(pos, end == std::string_view::npos ? end : end - pos);
        // After a trailing colon the piece is empty, so "aa:" is refused here.
        if (piece.size() != 2 || !is_hex(piece[0]) || !is_hex(piece[1])) return std::nullopt;
        mac.push_back(static_cast<std::uint8_t>(hex_value(piece[0]) * 16 + hex_value(piece[1])));
        if (end == std::string_view::npos) return mac;
        pos = end + 1;
    }
}

Result<SmallOctets> parse_ipv4_with_port(std::string_view text) {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) {
        return address_error("address must be 'ip:port', '[ipv6]:port', 'aa:bb:...' hex, or MS/TP 'N' / 'mstp:N'");
    }
    std::array<std::uint8_t, 4> address{};
    if (!parse_ipv4(text.substr(0, colon), address)) {
        return address_error("invalid IP address: invalid IPv4 address syntax");
    }
    const auto port = parse_port(text.substr(colon + 1));
    if (!port) return fail(port.error());
    SmallOctets mac(address.begin(), address.end());
    append_port(mac, *port);
    return mac;
}

Result<SmallOctets> station(std::string_view text) {
    const auto number = parse_mstp_peer_address(text);
    if (!number) return fail(number.error());
    return SmallOctets{*number};
}

}  // namespace

Result<std::uint8_t> parse_mstp_peer_address(std::string_view text) {
    if (text.empty()) return address_error(std::string(mstp_decimal));
    // Comes before the digit test, so "-5" is told about the range and not about the notation.
    if (text.front() == '-') return address_error(std::string(mstp_range));
    if (!all_digits(text)) return address_error(std::string(mstp_decimal));
    std::uint64_t value = 0;
    for (char c : text) {
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        // Stops long before 64 bits could wrap round to a small, seemingly valid number.
        if (value > 0xFFFFFFFFULL) return address_error(std::string(mstp_range));
    }
    // The range test below lets 255 through, so without this line the broadcast address would be
    // returned as a station.
    if (value == 255) return address_error("MS/TP peer address 255 is broadcast, not a unicast peer");
    if (value > 255) return address_error(std::string(mstp_range));
    return static_cast<std::uint8_t>(value);
}

// A text after "mstp:" can only be a station. Digits alone are a station too, so "10" is station
// 10, while "10:20" is the two hex octets 0x10 and 0x20. Trying hex before IPv4 takes no address
// away from it, since a dotted address is never a two-character piece.
Result<SmallOctets> parse_mac_text(std::string_view text) {
    if (text.starts_with("mstp:")) return station(text.substr(5));
    if (looks_like_station(text)) return station(text);
    if (text.front() == '[') return parse_bracketed_ipv6(text);
    if (auto hex = parse_hex_octets(text)) return std::move(*hex);
    return parse_ipv4_with_port(text);
}

// The view points into the message held by error, so it must not outlive it; errors of other kinds
// give an empty view.
std::string_view mac_text_error_message(const Error& error) noexcept {
    if (const auto* encoding = error.as<Error::Encoding>()) return encoding->message;
    return {};
}

}  // namespace bacnet
