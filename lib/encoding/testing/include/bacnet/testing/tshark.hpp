// Test support: frames checked by an independent dissector. Each NPDU is
// wrapped in a BVLL Original-Unicast-NPDU, written as a capture with
// text2pcap and read back with `tshark -V`.
#pragma once

#include "bacnet/encoding/apdu.hpp"
#include "bacnet/types/bytes.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <type_traits>
#include <string_view>
#include <vector>

namespace bacnet::testing {

/// tshark and text2pcap are both on the PATH.
bool tshark_available();

/// The `tshark -V` text of each frame, in order; empty when the tools fail.
std::vector<std::string> dissect_npdus(const std::vector<Bytes>& npdus);

/// The APDU's octets (the encoder must accept it).
Bytes encode_apdu_octets(const Apdu& apdu);

/// An NPDU for the local network carrying `apdu`.
Bytes local_npdu(const Bytes& apdu, bool expecting_reply = false);

/// Holds when the dissection has no malformed, error or warning mark and
/// contains every expected text.
::testing::AssertionResult dissected_cleanly(const std::string& frame, const std::vector<std::string>& expected);

/// One NPDU to check, with the texts its dissection must show.
struct Frame {
    std::string name;
    Bytes npdu;
    std::vector<std::string> expected;
};

/// Dissects every frame in one tshark run and expects each to be clean and
/// to show its texts.
void expect_clean_dissections(const std::vector<Frame>& frames);

/// A confirmed request (expecting a reply), an unconfirmed request and a
/// complex acknowledgement, each in a local NPDU.
Bytes confirmed_request(std::uint8_t service, Bytes service_request, std::uint8_t invoke_id = 1);
Bytes unconfirmed_request(std::uint8_t service, Bytes service_request);
Bytes complex_ack(std::uint8_t service, Bytes service_ack, std::uint8_t invoke_id = 1);

/// The service data of a record, through its `try_encode` or `encode`
/// (which must succeed).
template <class Record>
Bytes encoded(const Record& record) {
    ByteBuffer buffer;
    if constexpr (requires { Record::try_encode(record, buffer); }) {
        EXPECT_TRUE(Record::try_encode(record, buffer).has_value());
    } else if constexpr (std::is_void_v<decltype(Record::encode(record, buffer))>) {
        Record::encode(record, buffer);
    } else {
        EXPECT_TRUE(Record::encode(record, buffer).has_value());
    }
    return std::move(buffer).freeze();
}

}  // namespace bacnet::testing
