"""Confirmed COV notifications of our BACnetServer whose acknowledgements go
astray, to subscribers scripted with raw sockets on loopback addresses of
their own. A subscriber whose acknowledgements are lost after the first,
while Analog Value 1 goes 0.0 -> 6.0 -> 0.0 within half a second, ends on
0.0: it was last sent 6.0, unacknowledged, so the value it acknowledged
once is no proof that it holds the present one.

On a duplicating link every acknowledgement comes twice, the copy up to
200 ms late, while 100 subscriptions change every 50 ms and the link loses
every seventh notification and the first of each object's last value: a
late copy is never taken for a newer notification under the same invoke
identifier, so every lost notification is sent again and the subscriber
ends on every object's present value. The same holds between our own
BACnetClient and BACnetServer over such a link."""

import asyncio
import heapq
import random
import select
import socket
import struct
import threading
import time

import pytest

from varno_bacnet import BACnetClient, BACnetServer, ObjectIdentifier, ObjectType, PropertyIdentifier, PropertyValue

from support import UdpPeer, bvlc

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
OBJECTS = 100
ROUNDS = 60
ROUND_GAP_S = 0.05
COPY_LATE_S = 0.2
LOSE_EVERY = 7
# Nothing more for this long: a lost notification has been sent again.
QUIET_S = 4.0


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


class AcknowledgesOnce(UdpPeer):
    """Subscribes to AV 1 and records every notification; only the first
    is acknowledged, the others' acknowledgements are lost."""

    lifetime = CASE_LIMIT_S

    def __init__(self, server):
        self.values = []
        super().__init__(("127.0.0.202", 0))
        self.sock.sendto(subscribe_cov(1, 7, 1), server)

    def received(self, data, source):
        found = notification(data[6:])
        if found is None:
            return
        invoke_id, _, value = found
        self.values.append(value)
        if len(self.values) == 1:
            self.sock.sendto(simple_ack(invoke_id), source)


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


def round_value(instance, round_number):
    return float(instance * 100000 + round_number)


class DuplicatingLink:
    """Between the server and its subscribers: each Simple-ACK toward the
    server goes at once and again up to COPY_LATE_S later; each COV
    notification toward a subscriber is lost if it is the seventh, or the
    first to carry its object's last value. Records every notification that
    got through, and the lost ones not sent again yet. `forward(data,
    toward_server)` is what the owner calls with every datagram."""

    def __init__(self, send):
        self.send = send
        self.random = random.Random(70)
        self.copies = []  # (due, sequence, datagram)
        self.sequence = 0
        self.arrived = 0
        self.lost = set()
        self.lost_ever = 0
        self.last_at = time.monotonic()

    def forward(self, data, toward_server):
        apdu = data[6:]
        if toward_server:
            self.send(data, True)
            if apdu[:1] == bytes([SIMPLE_ACK]) and apdu[2] == CONFIRMED_COV_NOTIFICATION:
                self.sequence += 1
                due = time.monotonic() + self.random.uniform(0, COPY_LATE_S)
                heapq.heappush(self.copies, (due, self.sequence, data))
            return
        found = notification(apdu)
        if found is not None:
            self.last_at = time.monotonic()
            _, instance, value = found
            if apdu in self.lost:
                self.lost.discard(apdu)  # sent again: it gets through
            else:
                self.arrived += 1
                if self.arrived % LOSE_EVERY == 0 or value == round_value(instance, ROUNDS):
                    self.lost.add(apdu)
                    self.lost_ever += 1
                    return
        self.send(data, False)

    def copies_due(self):
        """Sends the copies due; the time until the next one, at most 20 ms."""
        now = time.monotonic()
        while self.copies and self.copies[0][0] <= now:
            self.send(heapq.heappop(self.copies)[2], True)
        return min(0.02, max(0.0, self.copies[0][0] - now)) if self.copies else 0.02


class Threaded:
    """Serves sockets on a thread of its own for at most CASE_LIMIT_S:
    `received(sock, data, source)` sees each datagram."""

    def __init__(self, sockets, link):
        self.sockets, self.link = sockets, link
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        deadline = time.monotonic() + CASE_LIMIT_S
        while not self.stopping.is_set() and time.monotonic() < deadline:
            ready, _, _ = select.select(self.sockets, [], [], self.link.copies_due())
            for sock in ready:
                data, source = sock.recvfrom(2048)
                self.received(sock, data, source)

    def close(self):
        self.stopping.set()
        self.thread.join(timeout=5)
        for sock in self.sockets:
            sock.close()


class DuplicatingSubscriber(Threaded):
    """Subscribes to AV 1..OBJECTS over a DuplicatingLink and answers every
    notification that gets through; `last` holds each object's last value."""

    def __init__(self, server):
        self.server = server
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.203", 0))
        self.subscribed = 0
        self.last = {}
        super().__init__([self.sock], DuplicatingLink(self.send))
        for instance in range(1, OBJECTS + 1):
            self.sock.sendto(subscribe_cov(instance, 1, instance), server)

    def send(self, data, toward_server):
        if toward_server:
            self.sock.sendto(data, self.server)
        else:
            self.arrived(data)

    def arrived(self, data):
        apdu = data[6:]
        if apdu[:1] == bytes([SIMPLE_ACK]) and apdu[2] == SUBSCRIBE_COV:
            self.subscribed += 1
            return
        found = notification(apdu)
        if found is not None:
            invoke_id, instance, value = found
            self.last[instance] = value
            self.link.forward(simple_ack(invoke_id), True)

    def received(self, sock, data, source):
        self.link.forward(data, False)


class DuplicatingRelay(Threaded):
    """A DuplicatingLink between a client, which sends to `address`, and
    the server."""

    def __init__(self, server):
        self.server = server
        self.client_side = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.client_side.bind(("127.0.0.204", 0))
        self.server_side = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.server_side.bind(("127.0.0.205", 0))
        self.address = "%s:%d" % self.client_side.getsockname()
        self.client = None
        super().__init__([self.client_side, self.server_side], DuplicatingLink(self.send))

    def send(self, data, toward_server):
        if toward_server:
            self.server_side.sendto(data, self.server)
        elif self.client is not None:
            self.client_side.sendto(data, self.client)

    def received(self, sock, data, source):
        if sock is self.client_side:
            self.client = source
        self.link.forward(data, sock is self.client_side)


async def change_every_object(s):
    for round_number in range(1, ROUNDS + 1):
        for instance in range(1, OBJECTS + 1):
            await s.write_property_local(ObjectIdentifier(ObjectType.ANALOG_VALUE, instance), PV,
                                         PropertyValue.real(round_value(instance, round_number)))
        await asyncio.sleep(ROUND_GAP_S)


def assert_on_present_values(link, last):
    assert link.lost_ever > 0
    assert not link.lost, f"{len(link.lost)} of {link.lost_ever} lost notifications never sent again"
    stale = {instance: value for instance, value in last.items() if value != round_value(instance, ROUNDS)}
    assert len(last) == OBJECTS and stale == {}, stale


@pytest.mark.asyncio
async def test_a_late_copy_of_an_acknowledgement_acknowledges_no_newer_notification():
    s, server = await started_server(OBJECTS)
    subscriber = DuplicatingSubscriber(server)
    try:
        await eventually(lambda: subscriber.subscribed == OBJECTS and len(subscriber.last) == OBJECTS, 20)
        await change_every_object(s)
        await eventually(lambda: time.monotonic() - subscriber.link.last_at > QUIET_S, CASE_LIMIT_S)
        assert_on_present_values(subscriber.link, subscriber.last)
    finally:
        subscriber.close()
        await s.stop()


@pytest.mark.asyncio
async def test_our_client_ends_on_every_present_value_over_a_duplicating_link():
    s, server = await started_server(OBJECTS)
    relay = DuplicatingRelay(server)
    last = {}
    try:
        async with BACnetClient("127.0.0.206", 0, "127.255.255.255", apdu_timeout_ms=3000) as client:
            notifications = await client.cov_notifications()

            async def follow():
                async for n in notifications:
                    last[n.monitored_object_identifier.instance] = n.values[0]["value"].value

            following = asyncio.create_task(follow())
            try:
                for instance in range(1, OBJECTS + 1):
                    await client.subscribe_cov(relay.address, 1, ObjectIdentifier(ObjectType.ANALOG_VALUE, instance),
                                               True, 300)
                await eventually(lambda: len(last) == OBJECTS, 20)
                await change_every_object(s)
                await eventually(lambda: time.monotonic() - relay.link.last_at > QUIET_S, CASE_LIMIT_S)
            finally:
                following.cancel()
        assert_on_present_values(relay.link, last)
    finally:
        relay.close()
        await s.stop()
