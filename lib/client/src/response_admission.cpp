#include "bacnet/client/response_admission.hpp"

// Placeholder until the reassembly lands.
namespace bacnet {

boost::asio::awaitable<void> handle_segmented_complex_ack(const ClientHandles&, const ResponseLimits&,
                                                          ReassemblyMap&, const TransactionPeer&, const Apdu&,
                                                          std::span<const std::uint8_t>,
                                                          const std::optional<RoutedSource>&) {
    co_return;
}
boost::asio::awaitable<void> abort_reassembly(const ClientHandles&, const TsmKey&, const SegmentedReceiveState&,
                                              std::uint8_t) {
    co_return;
}
boost::asio::awaitable<void> send_client_abort(const ClientHandles&, std::span<const std::uint8_t>,
                                               const std::optional<RoutedSource>&, std::uint8_t, std::uint8_t) {
    co_return;
}
boost::asio::awaitable<std::optional<SegmentedReceiveState>> take_current_reassembly(const ClientHandles&,
                                                                                    ReassemblyMap&, const TsmKey&) {
    co_return std::nullopt;
}
boost::asio::awaitable<std::optional<OwnerToken>> current_reassembly_owner(const ClientHandles&, ReassemblyMap&,
                                                                          const TsmKey&) {
    co_return std::nullopt;
}
boost::asio::awaitable<void> admit_terminal_during_reassembly(const ClientHandles&, ReassemblyMap&, const TsmKey&,
                                                              const TransactionPeer&, const Apdu&) {
    co_return;
}
boost::asio::awaitable<TerminalResult> complete_terminal_response(const ClientHandles&, const TransactionPeer&,
                                                                  std::uint8_t, std::optional<OwnerToken>, bool,
                                                                  const Apdu&, TsmResponse) {
    co_return TerminalResult{};
}
void log_coordinated_mismatch(const TerminalResult&, std::uint8_t, std::string_view) {}

}  // namespace bacnet
