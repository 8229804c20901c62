#include "bacnet/transport/datalink_registry.hpp"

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

template <OpenedPort<> (*Open)(const DatalinkOptions&)>
awaitable<OpenedPort<>> open_later(DatalinkOptions options) {
    co_return Open(options);
}

awaitable<OpenedPort<>> open_sc(DatalinkOptions options) {
    auto node = co_await open_sc_node(std::get<ScNodeOptions>(std::move(options)));
    if (!node) co_return std::unexpected(std::move(node.error()));
    co_return std::move(*node);
}

const DatalinkEntry rows[] = {
    {"bip", "BACnet/IPv4", &options_of<BipOptions>, &open_later<open_bip>},
    {"ipv6", "BACnet/IPv6", &options_of<Bip6Options>, &open_later<open_bip6>},
    {"sc", "BACnet/SC", &options_of<ScNodeOptions>, &open_sc},
    {"mstp", "MS/TP", &options_of<MstpOptions>, &open_later<open_mstp>, &open_mstp},
};

}  // namespace

std::span<const DatalinkEntry> datalinks() noexcept { return rows; }

const DatalinkEntry* find_datalink(std::string_view name) noexcept {
    const auto* row = std::ranges::find(rows, name, &DatalinkEntry::name);
    return row == std::end(rows) ? nullptr : row;
}

std::string unknown_datalink_text(std::string_view name) {
    std::string names;
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const char* before = i == 0 ? "" : i + 1 == std::size(rows) ? ", or " : ", ";
        names += fmt::format("{}'{}'", before, rows[i].name);
    }
    return fmt::format("unknown transport: '{}'. Use {}", name, names);
}

}  // namespace bacnet
