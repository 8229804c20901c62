// The TLS WebSocket's configurations, URL helpers and the errors its units
// report. The stream itself is in sc_tls_stream.cpp, the node's dial in
// sc_tls_dial.cpp, the hub's accept in sc_tls_accept.cpp.
#include "bacnet/transport/sc_tls.hpp"

#include "sc_tls_support.hpp"

#include <boost/asio/ip/address.hpp>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>
#include <utility>

namespace bacnet {
namespace sc_tls {

namespace asio = boost::asio;
using boost::system::error_code;

Error websocket_error(ScWebSocketErrorKind kind, std::string message) {
    return into_bacnet_error(ScConnectError::websocket(kind, std::move(message)));
}

Error websocket_error(ScWebSocketErrorKind kind, std::string message, std::error_code io_kind) {
    return into_bacnet_error_with_io_kind(ScConnectError::websocket(kind, std::move(message)), io_kind);
}

std::error_code io_kind_of(const error_code& ec) {
    if (ec.category() == boost::system::system_category()) return {ec.value(), std::generic_category()};
    return ec;
}

std::string timed_out_text(std::uint64_t ms) { return fmt::format("timed out after {} ms", ms); }

std::string tls_error_text(const error_code& ec, SSL* ssl) {
    std::string text = ec.message();
    if (ssl != nullptr) {
        const long verdict = SSL_get_verify_result(ssl);
        if (verdict != X509_V_OK) text += fmt::format(": {}", X509_verify_cert_error_string(verdict));
    }
    return text;
}

std::string unbracketed(std::string_view host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        return std::string(host.substr(1, host.size() - 2));
    }
    return std::string(host);
}

std::optional<asio::ip::address> ip_address(std::string_view text) {
    error_code ec;
    const auto address = asio::ip::make_address(std::string(text), ec);
    if (ec) return std::nullopt;
    return address;
}

namespace {

// The first value of a Sec-WebSocket-Protocol header, blanks around it trimmed.
std::string_view first_protocol_value(std::string_view header) {
    header = header.substr(0, header.find(','));
    while (!header.empty() && (header.front() == ' ' || header.front() == '\t')) header.remove_prefix(1);
    while (!header.empty() && (header.back() == ' ' || header.back() == '\t')) header.remove_suffix(1);
    return header;
}

bool is_visible_or_tab(char c) { return c == '\t' || (c >= 0x20 && c < 0x7F); }

}  // namespace

bool offers_hub_subprotocol(std::string_view header) {
    if (!std::ranges::all_of(header, is_visible_or_tab)) return false;
    std::size_t start = 0;
    while (start <= header.size()) {
        const std::size_t end = std::min(header.find(',', start), header.size());
        if (first_protocol_value(header.substr(start, end - start)) == sc_hub_subprotocol) return true;
        start = end + 1;
    }
    return false;
}

}  // namespace sc_tls

namespace {

using namespace sc_tls;

bool is_scheme_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '-' || c == '.';
}

bool is_reg_name_char(char c) {
    // Unreserved, percent-encoded and sub-delimiters, as a URI host allows.
    return std::isalnum(static_cast<unsigned char>(c)) != 0 ||
           std::string_view("-._~%!$&'()*+,;=").find(c) != std::string_view::npos;
}

bool is_uri_char(char c) { return c > 0x20 && c < 0x7F && c != '"' && c != '<' && c != '>' && c != '\\'; }

std::optional<std::string_view> uri_scheme(std::string_view text) {
    const auto colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    const std::string_view scheme = text.substr(0, colon);
    if (std::isalpha(static_cast<unsigned char>(scheme.front())) == 0) return std::nullopt;
    if (!std::ranges::all_of(scheme, is_scheme_char)) return std::nullopt;
    return scheme;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::ranges::equal(a, b, [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

Error missing_host() {
    return websocket_error(ScWebSocketErrorKind::MissingHubHost, "BACnet/SC WebSocket URI must include a hub host");
}

Error invalid_url(std::string_view why) {
    return websocket_error(ScWebSocketErrorKind::InvalidUrl, fmt::format("Invalid WebSocket URL: {}", why));
}

bool valid_dns_name(std::string_view name) {
    if (!name.empty() && name.back() == '.') name.remove_suffix(1);
    if (name.empty() || name.size() > 253) return false;
    std::size_t start = 0;
    while (start <= name.size()) {
        const std::size_t end = std::min(name.find('.', start), name.size());
        const std::string_view label = name.substr(start, end - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
        for (const char c : label) {
            if (std::isalnum(static_cast<unsigned char>(c)) == 0 && c != '-' && c != '_') return false;
        }
        start = end + 1;
    }
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Configurations

std::shared_ptr<const TlsClientConfig> TlsClientConfig::adopt(ssl_ctx_st* context) {
    return std::shared_ptr<const TlsClientConfig>(new TlsClientConfig(context));
}

TlsClientConfig::~TlsClientConfig() { SSL_CTX_free(context_); }

std::shared_ptr<const TlsServerConfig> TlsServerConfig::adopt(ssl_ctx_st* context) {
    return std::shared_ptr<const TlsServerConfig>(new TlsServerConfig(context));
}

TlsServerConfig::~TlsServerConfig() { SSL_CTX_free(context_); }

// ---------------------------------------------------------------------------
// URL helpers

Result<WssUri> parse_wss_uri(std::string_view text) {
    if (text.empty()) return fail(invalid_url("empty string"));
    if (auto bad = std::ranges::find_if_not(text, is_uri_char); bad != text.end()) {
        return fail(invalid_url(fmt::format("invalid character at position {}", bad - text.begin())));
    }
    const auto scheme = uri_scheme(text);
    if (!scheme || !equals_ignoring_case(*scheme, "wss")) {
        return fail(websocket_error(ScWebSocketErrorKind::UnsupportedScheme,
                                    "BACnet/SC WebSocket URI must use wss scheme"));
    }
    std::string_view rest = text.substr(scheme->size() + 1);
    if (!rest.starts_with("//")) return fail(missing_host());
    rest.remove_prefix(2);
    if (const auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
    const std::size_t authority_end = std::min(rest.find_first_of("/?"), rest.size());
    std::string_view authority = rest.substr(0, authority_end);
    WssUri uri;
    if (authority_end < rest.size()) {
        // A query straight after the authority asks for the root.
        const std::string_view target = rest.substr(authority_end);
        uri.target = target.front() == '?' ? "/" : "";
        uri.target += target;
    }
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);

    std::string_view host;
    std::string_view port_text;
    if (authority.starts_with("[")) {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return fail(invalid_url("invalid IPv6 address"));
        host = authority.substr(0, close + 1);
        const std::string_view inner = host.substr(1, host.size() - 2);
        error_code ec;
        (void)asio::ip::make_address_v6(std::string(inner), ec);
        if (ec) return fail(invalid_url("invalid IPv6 address"));
        const std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return fail(invalid_url("invalid authority"));
            port_text = after.substr(1);
        }
    } else {
        const auto colon = authority.rfind(':');
        host = authority.substr(0, colon);
        if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
        if (!std::ranges::all_of(host, is_reg_name_char)) return fail(invalid_url("invalid domain character"));
    }
    if (!port_text.empty()) {
        unsigned value = 0;
        const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
        if (ec != std::errc() || end != port_text.data() + port_text.size() || value > 65535) {
            return fail(invalid_url("invalid port number"));
        }
        uri.port = static_cast<std::uint16_t>(value);
    }
    if (host.empty()) return fail(missing_host());
    uri.host = std::string(host);
    return uri;
}

Result<std::string> tcp_addr_from_uri(const WssUri& uri) {
    if (uri.host.empty()) return fail(missing_host());
    if (uri.host.find(':') != std::string::npos && !uri.host.starts_with("[")) {
        return fmt::format("[{}]:{}", uri.host, uri.port);
    }
    return fmt::format("{}:{}", uri.host, uri.port);
}

Result<std::string> tls_server_name_from_uri(const WssUri& uri) {
    if (uri.host.empty()) return fail(missing_host());
    std::string name = unbracketed(uri.host);
    if (ip_address(name) || valid_dns_name(name)) return name;
    return fail(websocket_error(ScWebSocketErrorKind::InvalidUrl,
                                fmt::format("Invalid WebSocket TLS server name: invalid dns name: {}", name)));
}

Result<void> verify_hub_subprotocol(const std::string* protocol_header) {
    if (protocol_header != nullptr) {
        const std::string_view first = first_protocol_value(*protocol_header);
        if (std::ranges::all_of(first, is_visible_or_tab) && first == sc_hub_subprotocol) return {};
    }
    return fail(websocket_error(
        ScWebSocketErrorKind::HubSubprotocol,
        fmt::format("BACnet/SC hub WebSocket subprotocol {} was not accepted", sc_hub_subprotocol)));
}

}  // namespace bacnet
