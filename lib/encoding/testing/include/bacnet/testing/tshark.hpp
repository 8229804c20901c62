// Test support: frames checked by an independent dissector. Each NPDU is
// wrapped in a BVLL Original-Unicast-NPDU, written as a capture with
// text2pcap and read back with `tshark -V`.
#pragma once

#include "bacnet/encoding/apdu.hpp"
#include "bacnet/types/bytes.hpp"

#include <gtest/gtest.h>

#include <string>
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

}  // namespace bacnet::testing
