"""Confirmed EventNotifications of our BACnetServer and
DeviceCommunicationControl. 100 Analog Values go into alarm and back, 200
transitions to one confirmed recipient, a raw socket on a loopback address
of its own that answers nothing at first: some notifications go, the rest
wait for a place. Once a DeviceCommunicationControl that disables
initiation is acknowledged, no notification that had not gone before
leaves, though the first ones are given up and their places come free;
once another enables it again and the recipient answers, every transition
arrives."""

import asyncio
import socket
import threading
import time

import pytest

from varno_bacnet import BACnetServer, ObjectIdentifier, ObjectType, PropertyIdentifier, PropertyValue

from support import UdpPeer, bvlc, recipient_entry

HOST = "127.0.0.211"
RECIPIENT_HOST = "127.0.0.212"
OPERATOR_HOST = "127.0.0.213"
INSTANCE = 7011
ALARMS = 100
P = PropertyIdentifier
NOTIFICATION_CLASS = ObjectIdentifier(ObjectType.NOTIFICATION_CLASS, 1)
CONFIRMED_EVENT_NOTIFICATION = 2
DEVICE_COMMUNICATION_CONTROL = 17
SIMPLE_ACK = 0x20
# The server's APDU timeout is 3 s: a notification is given up 12 s after
# it first went. Initiation stays disabled past that.
DISABLED_S = 14
CASE_LIMIT_S = 120  # a hang guard, about ten times a quiet run


class Recipient(UdpPeer):
    """Records every ConfirmedEventNotification by its service data (the
    same for each transmission of one notification) with when it first
    came; answers them once `answering` is set."""

    lifetime = CASE_LIMIT_S

    def __init__(self):
        self.first_seen = {}
        self.answering = threading.Event()
        super().__init__((RECIPIENT_HOST, 0))
        self.port = self.sock.getsockname()[1]

    def received(self, data, source):
        apdu = data[6:]
        if len(apdu) < 4 or apdu[0] & 0xF0 != 0 or apdu[3] != CONFIRMED_EVENT_NOTIFICATION:
            return
        self.first_seen.setdefault(apdu[4:], time.monotonic())
        if self.answering.is_set():
            self.sock.sendto(bvlc(bytes([0x01, 0x00, SIMPLE_ACK, apdu[2], CONFIRMED_EVENT_NOTIFICATION])), source)


async def communication_control(server, invoke_id, enable_disable):
    """Sends a DeviceCommunicationControl (0 enable, 2 disable initiation)
    and returns once it is acknowledged."""
    loop = asyncio.get_running_loop()
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
        sock.bind((OPERATOR_HOST, 0))
        sock.setblocking(False)
        request = bytes([0x01, 0x04, 0x00, 0x05, invoke_id, DEVICE_COMMUNICATION_CONTROL, 0x19, enable_disable])
        await loop.sock_sendto(sock, bvlc(request), server)
        reply = await asyncio.wait_for(loop.sock_recv(sock, 64), 5)
        assert reply[6:] == bytes([SIMPLE_ACK, invoke_id, DEVICE_COMMUNICATION_CONTROL]), reply.hex()


@pytest.mark.asyncio
async def test_no_waiting_event_notification_leaves_while_initiation_is_disabled():
    s = BACnetServer(INSTANCE, "event-dcc", HOST, 0, "127.255.255.255")
    s.add_notification_class(1, "alarms", notification_class=1)
    for instance in range(1, ALARMS + 1):
        s.add_analog_value(instance, f"temperature {instance}", units=62)
    await s.start()
    recipient = Recipient()
    try:
        host, port = (await s.local_address()).rsplit(":", 1)
        server = (host, int(port))
        await s.write_property_local(NOTIFICATION_CLASS, P.RECIPIENT_LIST,
                                     PropertyValue.list([recipient_entry(RECIPIENT_HOST, recipient.port, confirmed=True)]))
        for instance in range(1, ALARMS + 1):
            av = ObjectIdentifier(ObjectType.ANALOG_VALUE, instance)
            for prop, value in [
                (P.PRESENT_VALUE, PropertyValue.real(20.0)),
                (P.HIGH_LIMIT, PropertyValue.real(30.0)),
                (P.LOW_LIMIT, PropertyValue.real(5.0)),
                (P.LIMIT_ENABLE, PropertyValue.bit_string(6, b"\xc0")),
                (P.EVENT_ENABLE, PropertyValue.bit_string(5, b"\xe0")),
                (P.NOTIFICATION_CLASS, PropertyValue.unsigned(1)),
            ]:
                await s.write_property_local(av, prop, value)
        for value in (40.0, 20.0):
            for instance in range(1, ALARMS + 1):
                await s.write_property_local(ObjectIdentifier(ObjectType.ANALOG_VALUE, instance), P.PRESENT_VALUE,
                                             PropertyValue.real(value))
        async with asyncio.timeout(CASE_LIMIT_S):
            while not recipient.first_seen:
                await asyncio.sleep(0.05)
            await communication_control(server, 1, 2)
            disabled_at = time.monotonic()
            went_before = len(recipient.first_seen)
            assert went_before < 2 * ALARMS, "none waited for a place"
            await asyncio.sleep(DISABLED_S)
            during = [data for data, at in recipient.first_seen.items() if at > disabled_at]
            assert not during, f"{len(during)} notifications initiated while initiation was disabled"
            recipient.answering.set()
            await communication_control(server, 2, 0)
            while len(recipient.first_seen) < 2 * ALARMS:
                await asyncio.sleep(0.05)
        await asyncio.sleep(0.5)
        assert len(recipient.first_seen) == 2 * ALARMS
        print(f"{went_before} went before initiation was disabled, the other {2 * ALARMS - went_before} after")
    finally:
        recipient.close()
        await s.stop()
