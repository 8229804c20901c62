// Helpers shared by the MS/TP tests: building frames and printing them in
// failure messages.
#pragma once

#include "bacnet/transport/mstp_frame.hpp"

#include <cstdint>
#include <ostream>
#include <vector>

namespace bacnet {

inline void PrintTo(const MstpFrame& frame, std::ostream* os) {
    *os << "{type " << int{mstp_frame_type_code(frame.frame_type)} << ", " << int{frame.source} << " -> "
        << int{frame.destination} << ", " << frame.data.size() << " data octets}";
}

namespace test {

inline MstpFrame frame_of(MstpFrameType type, std::uint8_t destination, std::uint8_t source,
                          std::vector<std::uint8_t> data = {}) {
    return MstpFrame{.frame_type = type, .destination = destination, .source = source,
                     .data = Bytes::from_vector(std::move(data))};
}

}  // namespace test
}  // namespace bacnet
