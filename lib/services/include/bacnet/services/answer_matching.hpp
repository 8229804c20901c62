// Which request an acknowledgement answers, for the services whose
// Complex-ACKs name it: the object and property read, the objects and
// properties of a ReadPropertyMultiple in order, the file position, the
// object created, the vendor's service, the audit log. Invoke identifiers
// are reused, and a late answer to an earlier request on the same
// identifier is told apart by what it names.
#pragma once

#include "bacnet/types/enumerations.hpp"

#include <cstdint>
#include <span>
#include <string>

namespace bacnet {

/// Whether the Complex-ACKs of `service` name the request they answer.
bool acknowledgement_names_request(ConfirmedServiceChoice service) noexcept;

/// Whether the Complex-ACK service data `ack` can answer the request service
/// data `request` of `service`. False only when both decode and what the
/// acknowledgement names is not what the request asked: an acknowledgement
/// that does not decode is left to the service's own decoder to refuse.
bool acknowledgement_answers(ConfirmedServiceChoice service, std::span<const std::uint8_t> request,
                             std::span<const std::uint8_t> ack);

/// What the Complex-ACK service data `ack` of `service` names, in a few words
/// ("ANALOG_VALUE,4 PRESENT_VALUE", "file stream from 512"); empty when it
/// does not decode or the service's answers name nothing.
std::string acknowledgement_names(ConfirmedServiceChoice service, std::span<const std::uint8_t> ack);

}  // namespace bacnet
