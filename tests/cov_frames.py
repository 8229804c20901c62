"""The frames that scripted COV subscribers send and read: a confirmed
SubscribeCOV of AI 1, and the invoke id and Present_Value of a
ConfirmedCOVNotification."""

import struct

from support import bvlc

SUBSCRIBE_COV = 5
CONFIRMED_COV_NOTIFICATION = 1
SIMPLE_ACK = 0x20


def subscribe_cov(invoke_id, process_id, lifetime=300):
    """A confirmed SubscribeCOV of AI 1, confirmed notifications, for
    `lifetime` seconds."""
    def unsigned(tag, value):
        octets = value.to_bytes(max(1, (value.bit_length() + 7) // 8), "big")
        return bytes([(tag << 4) | 0x08 | len(octets)]) + octets
    object_id = (0 << 22) | 1  # ANALOG_INPUT, 1
    data = (unsigned(0, process_id) + bytes([0x1C]) + object_id.to_bytes(4, "big") + bytes([0x29, 0x01])
            + unsigned(3, lifetime))
    return bvlc(bytes([0x01, 0x04, 0x00, 0x05, invoke_id & 0xFF, SUBSCRIBE_COV]) + data)


def notification(datagram):
    """(invoke id, Present_Value) of a ConfirmedCOVNotification datagram
    from a local server, else None."""
    apdu = datagram[6:]
    if len(apdu) < 4 or apdu[0] & 0xF8 != 0x00 or apdu[3] != CONFIRMED_COV_NOTIFICATION:
        return None
    at = apdu.find(b"\x09\x55\x2e\x44")
    assert at > 0, datagram.hex(" ")
    return apdu[2], struct.unpack(">f", apdu[at + 4:at + 8])[0]


def simple_ack_of(datagram, service):
    """Whether `datagram` is a SimpleAck of `service`."""
    apdu = datagram[6:]
    return len(apdu) >= 3 and apdu[0] == SIMPLE_ACK and apdu[2] == service
