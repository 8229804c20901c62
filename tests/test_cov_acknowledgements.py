"""Confirmed COV notifications of our BACnetServer whose acknowledgements go
astray, to subscribers scripted with raw sockets on loopback addresses of
their own. A subscriber whose acknowledgements are lost after the first,
while Analog Value 1 goes 0.0 -> 6.0 -> 0.0 within half a second, ends on
0.0: it was last sent 6.0, unacknowledged, so the value it acknowledged
once is no proof that it holds the present one."""

import asyncio
import socket
import struct
import threading
import time

import pytest

from varno_bacnet import BACnetServer, ObjectIdentifier, ObjectType, PropertyIdentifier, PropertyValue

from support import bvlc

HOST = "127.0.0.201"
INSTANCE = 7001
ANALOG_VALUE = 2
SUBSCRIBE_COV = 5
CONFIRMED_COV_NOTIFICATION = 1
SIMPLE_ACK = 0x20
PV = PropertyIdentifier.PRESENT_VALUE
# The server's APDU timeout is 3 s: a notification is given up 12 s after
# it first went. A hang guard, about ten times that.
CASE_LIMIT_S = 120


def subscribe_cov(invoke_id, process_id, instance):
    """A confirmed SubscribeCOV of Analog Value `instance`, confirmed
    notifications, 300 s."""
    object_id = (ANALOG_VALUE << 22) | instance
    data = (bytes([0x09, process_id, 0x1C]) + object_id.to_bytes(4, "big") + bytes([0x29, 0x01, 0x3A, 0x01, 0x2C]))
    return bvlc(bytes([0x01, 0x04, 0x00, 0x05, invoke_id, SUBSCRIBE_COV]) + data)


def notification(apdu):
    """(invoke id, object instance, Present_Value) of a
    ConfirmedCOVNotification APDU, else None."""
    if len(apdu) < 4 or apdu[0] & 0xF0 != 0x00 or apdu[3] != CONFIRMED_COV_NOTIFICATION:
        return None
    # The process identifier [0], the initiating device [1], then the
    # monitored object [2].
    at = apdu.find(b"\x2c", 4 + 2 + 5)
    instance = struct.unpack(">I", apdu[at + 1:at + 5])[0] & 0x3FFFFF
    value = apdu.find(b"\x09\x55\x2e\x44")
    assert at > 0 and value > 0, apdu.hex(" ")
    return apdu[2], instance, struct.unpack(">f", apdu[value + 4:value + 8])[0]


def simple_ack(invoke_id):
    return bvlc(bytes([0x01, 0x00, SIMPLE_ACK, invoke_id, CONFIRMED_COV_NOTIFICATION]))


async def eventually(condition, limit):
    deadline = time.monotonic() + limit
    while not condition():
        assert time.monotonic() < deadline
        await asyncio.sleep(0.02)


async def started_server(objects):
    s = BACnetServer(INSTANCE, "cov-acknowledgements", HOST, 0, "127.255.255.255")
    for instance in range(1, objects + 1):
        s.add_analog_value(instance, f"setpoint {instance}", units=62)
    await s.start()
    host, port = (await s.local_address()).rsplit(":", 1)
    return s, (host, int(port))


class AcknowledgesOnce:
    """Subscribes to AV 1 and records every notification; only the first
    is acknowledged, the others' acknowledgements are lost."""

    def __init__(self, server):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.202", 0))
        self.sock.settimeout(0.05)
        self.values = []
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()
        self.sock.sendto(subscribe_cov(1, 7, 1), server)

    def serve(self):
        deadline = time.monotonic() + CASE_LIMIT_S
        while not self.stopping.is_set() and time.monotonic() < deadline:
            try:
                data, source = self.sock.recvfrom(2048)
            except socket.timeout:
                continue
            found = notification(data[6:])
            if found is None:
                continue
            invoke_id, _, value = found
            self.values.append(value)
            if len(self.values) == 1:
                self.sock.sendto(simple_ack(invoke_id), source)

    def close(self):
        self.stopping.set()
        self.thread.join(timeout=5)
        self.sock.close()


@pytest.mark.asyncio
async def test_a_change_back_to_an_acknowledged_value_reaches_a_subscriber_left_on_another():
    s, server = await started_server(1)
    subscriber = AcknowledgesOnce(server)
    av1 = ObjectIdentifier(ObjectType.ANALOG_VALUE, 1)
    try:
        await eventually(lambda: subscriber.values == [0.0], 10)
        await s.write_property_local(av1, PV, PropertyValue.real(6.0))
        await eventually(lambda: 6.0 in subscriber.values, 10)
        await asyncio.sleep(0.3)
        await s.write_property_local(av1, PV, PropertyValue.real(0.0))
        # The 6.0 goes four times, unanswered; then the 0.0 (four times).
        await eventually(lambda: subscriber.values[-1:] == [0.0] and len(subscriber.values) > 2, CASE_LIMIT_S)
        assert subscriber.values[:5] == [0.0, 6.0, 6.0, 6.0, 6.0], subscriber.values
    finally:
        subscriber.close()
        await s.stop()
