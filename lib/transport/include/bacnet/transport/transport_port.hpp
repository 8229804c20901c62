// The contract every datalink port fulfils: started once, it hands each
// received NPDU upward through a bounded queue, sends NPDUs to one datalink
// address or as a local broadcast, knows its own address, which addresses
// mean broadcast and the largest APDU it carries, and stops in order or
// aborts on the spot. The network layer holds any port through it; the
// datalinks and how each is opened are listed in datalink_registry.hpp.
#pragma once

#include "bacnet/runtime/channel.hpp"
#include "bacnet/runtime/oneshot.hpp"
#include "bacnet/types/bytes.hpp"
#include "bacnet/types/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace bacnet {

/// A per-NPDU data attribute. Only BACnet/SC carries these (as data options);
/// every other datalink ignores those it is given and reports none.
struct DataAttribute {
    std::vector<std::uint8_t> header_data;
    bool must_understand = false;
    std::uint8_t option_type = 0;

    friend bool operator==(const DataAttribute&, const DataAttribute&) = default;
};

/// Carries the one reply NPDU to a frame that expects it (MS/TP
/// Data-Expecting-Reply). Dropping it unanswered is an answer too: the port
/// then tells the requester the reply is postponed.
using ReplySender = runtime::OneshotSender<Bytes>;

/// One NPDU handed up by a datalink.
struct ReceivedNpdu {
    /// Shared, so later layers slice it without copying.
    Bytes npdu;
    SmallOctets source_mac;
    std::vector<DataAttribute> data_attributes;
    /// The frame arrived as a datalink broadcast.
    bool is_broadcast = false;
    std::optional<ReplySender> reply;
};

using NpduSender = runtime::Sender<ReceivedNpdu>;
using NpduReceiver = runtime::Receiver<ReceivedNpdu>;

/// Sends, `local_mac` and `is_broadcast_mac` may run concurrently from any
/// number of tasks; `start`, `stop` and `abort` need exclusive access, which
/// the owner (the network layer) provides. Octets passed by span must stay
/// valid until the awaited call returns.
class TransportPort {
public:
    virtual ~TransportPort() = default;

    /// The receiving end of the port's queue; a second start is refused.
    virtual boost::asio::awaitable<Result<NpduReceiver>> start() = 0;
    virtual boost::asio::awaitable<Result<void>> stop() = 0;
    /// `stop` without a word on the way out. Unless overridden: `stop`
    /// (only a BACnet/SC node says goodbye at stop).
    virtual boost::asio::awaitable<Result<void>> stop_silently();
    virtual boost::asio::awaitable<Result<void>> send_unicast(std::span<const std::uint8_t> npdu,
                                                              std::span<const std::uint8_t> mac) = 0;
    virtual boost::asio::awaitable<Result<void>> send_broadcast(std::span<const std::uint8_t> npdu) = 0;
    /// Unless overridden: `send_unicast`, dropping the attributes.
    virtual boost::asio::awaitable<Result<void>> send_unicast_with_data_attributes(
        std::span<const std::uint8_t> npdu, std::span<const std::uint8_t> mac,
        std::span<const DataAttribute> attributes);
    /// Unless overridden: `send_broadcast`, dropping the attributes.
    virtual boost::asio::awaitable<Result<void>> send_broadcast_with_data_attributes(
        std::span<const std::uint8_t> npdu, std::span<const DataAttribute> attributes);
    /// A unicast of the NPDU `head` followed by `tail` sent within this call,
    /// with its result; nothing when the datalink must be awaited, and
    /// `send_unicast` then sends it. Unless overridden: always nothing.
    virtual std::optional<Result<void>> try_send_unicast(std::span<const std::uint8_t> head,
                                                         std::span<const std::uint8_t> tail,
                                                         std::span<const std::uint8_t> mac);
    virtual SmallOctets local_mac() const = 0;
    /// A MAC of the wrong length for the datalink is never a broadcast address.
    virtual bool is_broadcast_mac(std::span<const std::uint8_t> mac) const = 0;
    /// The largest APDU the datalink carries now.
    virtual std::uint16_t max_apdu_length() const = 0;
    /// A MAC of this datalink as users write it (`parse_mac_text` in
    /// datalink_registry.hpp reads every datalink's form back). Unless
    /// overridden: two hexadecimal digits per octet, between colons.
    virtual Result<std::string> mac_text(std::span<const std::uint8_t> mac) const;
    /// Stops the port's work at once, without waiting.
    virtual void abort() = 0;
};

/// Why a datalink's port was not opened from its options, told as its
/// caller tells the user.
struct DatalinkRefusal {
    enum class Stage : std::uint8_t {
        /// The datalink's check of its option values refused one.
        check,
        /// Opening from the options failed: an option that is missing or
        /// does not parse, or a device or file it names that cannot be used.
        open,
        /// The peer the datalink needs before it has a port (the BACnet/SC
        /// hub) was not reached.
        connect,
    };
    Stage stage;
    /// For `check` and `open` an `Encoding` error whose message is the text
    /// for the user; for `connect` the dial's error.
    Error error;

    /// `check` and `open`: the message alone, without the kind's prefix.
    std::string text() const;
};

template <class Port = TransportPort>
using OpenedPort = std::expected<std::unique_ptr<Port>, DatalinkRefusal>;

}  // namespace bacnet
