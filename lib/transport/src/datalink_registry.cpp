/*
 * Keeps one table of the datalinks that can be opened and answers questions from it: which row has
 * a given name, which names exist, and which peer address a text stands for. A row ties a name to
 * its default options, its opener and the reader of its address form, so the error texts that list
 * names and forms follow the table by themselves.
 */
#include "bacnet/transport/datalink_registry.hpp"

#include "peer_addresses.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace bacnet {
namespace {

using boost::asio::awaitable;
using Stage = DatalinkRefusal::Stage;

template <class Options>
DatalinkOptions options_of() {
    return Options{};
}

// A datalink's own result, its errors refused at opening.
template <class Port>
OpenedPort<> opened(Result<std::unique_ptr<Port>> port) {
    if (!port) return std::unexpected(DatalinkRefusal{Stage::open, std::move(port.error())});
    return std::move(*port);
}

OpenedPort<> open_bip(const DatalinkOptions& options) {
    // std::get throws when the options hold another alternative, so callers must pass the options
    // type of the row whose opener they use.
    return opened(open_bip_transport(std::get<BipOptions>(options)));
}

OpenedPort<> open_bip6(const DatalinkOptions& options) {
    return opened(open_bip6_transport(std::get<Bip6Options>(options)));
}

// The option values are checked before the line is opened.
OpenedPort<> open_mstp(const DatalinkOptions& options) {
    const auto& mstp = std::get<MstpOptions>(options);
    if (auto problem = mstp_option_problem(mstp)) {
        return std::unexpected(DatalinkRefusal{Stage::check, Error::encoding(std::string(*problem))});
    }
    return opened(open_mstp_transport(mstp));
}

// Gives a plain opener the same coroutine signature as open_sc. The options are taken by value
// because an awaitable does not run until it is awaited, when the caller's object may be gone.
template <OpenedPort<> (*Open)(const DatalinkOptions&)>
awaitable<OpenedPort<>> open_later(DatalinkOptions options) {
    co_return Open(options);
}

awaitable<OpenedPort<>> open_sc(DatalinkOptions options) {
    auto node = co_await open_sc_node(std::get<ScNodeOptions>(std::move(options)));
    if (!node) co_return std::unexpected(std::move(node.error()));
    co_return std::move(*node);
}

// The order matters: it is the order of the listed texts and, within one pass of parse_mac_text,
// the order in which readers are tried.
const DatalinkEntry rows[] = {
    {"bip", "BACnet/IPv4", &options_of<BipOptions>, &open_later<open_bip>,
     {.shape = "'ip:port'", .read = &bip_peer_address, .unmarked = true}},
    {"ipv6", "BACnet/IPv6", &options_of<Bip6Options>, &open_later<open_bip6>,
     {.shape = "'[ipv6]:port'", .read = &bip6_peer_address}},
    // A node's VMAC, and any MAC in the form ports write by default.
    {"sc", "BACnet/SC", &options_of<ScNodeOptions>, &open_sc,
     {.shape = "'aa:bb:...' hex", .read = &hex_peer_address}},
    {"mstp", "MS/TP", &options_of<MstpOptions>, &open_later<open_mstp>,
     {.shape = "MS/TP 'N' / 'mstp:N'", .read = &mstp_peer_address}, &open_mstp},
};

// The rows' texts in order, the last after "or": "'bip', 'ipv6', 'sc', or
// 'mstp'".
template <class Text>
std::string listed(Text text_of) {
    std::string list;
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        // With four rows, index 0 gets no separator, 1 and 2 a comma, and 3 the closing "or".
        list += i == 0 ? "" : i + 1 == std::size(rows) ? ", or " : ", ";
        list += text_of(rows[i]);
    }
    return list;
}

}  // namespace

std::span<const DatalinkEntry> datalinks() noexcept { return rows; }

const DatalinkEntry* find_datalink(std::string_view name) noexcept {
    // An exact match. The pointer leads into the static table and stays valid for the whole run.
    const auto* row = std::ranges::find(rows, name, &DatalinkEntry::name);
    return row == std::end(rows) ? nullptr : row;
}

std::string unknown_datalink_text(std::string_view name) {
    const std::string names = listed([](const DatalinkEntry& row) { return fmt::format("'{}'", row.name); });
    return fmt::format("unknown transport: '{}'. Use {}", name, names);
}

Result<SmallOctets> parse_mac_text(std::string_view text) {
    // Marked forms go first: 'bip', the one unmarked row, is tried only after 'ipv6', 'sc' and
    // 'mstp' have turned the text down. The readers' own errors are dropped in favour of one text
    // naming all forms.
    for (const bool unmarked : {false, true}) {
        for (const DatalinkEntry& row : rows) {
            if (row.peer.unmarked != unmarked) continue;
            if (auto mac = row.peer.read(text)) return std::move(*mac);
        }
    }
    const std::string forms = listed([](const DatalinkEntry& row) { return std::string(row.peer.shape); });
    return fail(Error::encoding(fmt::format("address must be {}", forms)));
}

std::string_view mac_text_error_message(const Error& error) noexcept {
    // The view owns nothing, so the error must outlive its use.
    if (const auto* encoding = error.as<Error::Encoding>()) return encoding->message;
    return {};
}

}  // namespace bacnet
