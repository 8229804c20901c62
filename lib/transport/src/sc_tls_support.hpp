// Helpers the units of the TLS WebSocket share that need no TLS or WebSocket
// library type: the errors they report and the pieces of a URL and of the
// upgrade headers they check. Private to the library.
#pragma once

#include "bacnet/transport/sc_tls.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

struct ssl_st;  // OpenSSL's SSL

namespace bacnet::sc_tls {

Error websocket_error(ScWebSocketErrorKind kind, std::string message);
Error websocket_error(ScWebSocketErrorKind kind, std::string message, std::error_code io_kind);

/// An operating-system error as the portable condition callers compare with
/// (std::errc), other categories (the resolver's) as they are.
std::error_code io_kind_of(const boost::system::error_code& ec);

std::string timed_out_text(std::uint64_t ms);

/// The TLS library's reason, with the certificate check's verdict when that
/// is what failed (a name mismatch, an unknown issuer ...).
std::string tls_error_text(const boost::system::error_code& ec, ssl_st* ssl);

/// The host without the brackets of an IPv6 literal.
std::string unbracketed(std::string_view host);

std::optional<boost::asio::ip::address> ip_address(std::string_view text);

/// Whether the request's first Sec-WebSocket-Protocol value lists the hub
/// subprotocol; a value with any octet that is neither a tab nor visible
/// ASCII offers nothing.
bool offers_hub_subprotocol(std::string_view header);

}  // namespace bacnet::sc_tls
