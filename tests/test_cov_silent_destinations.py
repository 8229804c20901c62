"""Confirmed COV notifications of our BACnetServer beside destinations that
subscribe and never answer, scripted on loopback addresses of their own. A
live subscriber's first notification goes out before any silent
destination's first retransmission, and it is notified of every change,
whether three head-ends of 300 subscriptions come after it or before it, 300
silent destinations come a second before it, it renews its subscription a
second after subscribing, or silent destinations keep coming, 100 a second.
Nor does it lose a change when 4,400 silent destinations lapse and the 300
oldest, forgotten by then, subscribe again.

The live subscriber's changes are made one after the other, each once the
last was notified and at most 20 a second: every change is owed a
notification of its own, whatever the speed of the machine."""

import asyncio
import selectors
import socket
import threading
import time

import pytest

from varno_bacnet import BACnetServer, ObjectIdentifier, ObjectType, PropertyValue

from cov_frames import CONFIRMED_COV_NOTIFICATION, SIMPLE_ACK, SUBSCRIBE_COV, notification, simple_ack_of, subscribe_cov
from support import UdpPeer, bvlc

HOST = "127.0.0.71"
SILENT_HOST = "127.0.0.72"
LIVE = ("127.0.0.73", 47873)
INSTANCE = 7071
AI1 = ObjectIdentifier(ObjectType.ANALOG_INPUT, 1)
CHANGE_GAP_S = 0.05
# Hang guards: ten times a quiet run and more.
NOTIFIED_LIMIT_S = 5
CASE_LIMIT_S = 300



def subscribe_acknowledged(datagram):
    return simple_ack_of(datagram, SUBSCRIBE_COV)


class Live(UdpPeer):
    """Subscribes to AI 1 (process 1, 300 s) and answers every notification
    at once, recording the values and when each first notification came."""

    lifetime = CASE_LIMIT_S

    def __init__(self, server):
        self.server = server
        self.values = []
        self.firsts = []
        self.subscriptions = 0
        self.acks = 0
        super().__init__(LIVE)

    def subscribe(self):
        self.subscriptions += 1
        self.sock.sendto(subscribe_cov(self.subscriptions, 1, 300), self.server)

    def received(self, data, source):
        if subscribe_acknowledged(data):
            self.acks += 1
            return
        found = notification(data)
        if found is None:
            return
        invoke_id, value = found
        if len(self.firsts) < self.acks:
            self.firsts.append(time.monotonic())
        self.values.append(value)
        self.sock.sendto(bvlc(bytes([0x01, 0x00, SIMPLE_ACK, invoke_id, CONFIRMED_COV_NOTIFICATION])), source)


class Silent:
    """`count` UDP sockets on SILENT_HOST, one destination each, served by
    one thread: they subscribe and answer nothing. Records when the first
    notification went to them a second time."""

    def __init__(self, count):
        self.sockets = []
        self.selector = selectors.DefaultSelector()
        for i in range(count):
            sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            sock.bind((SILENT_HOST, 0))
            sock.setblocking(False)
            self.sockets.append(sock)
            self.selector.register(sock, selectors.EVENT_READ, i)
        self.seen = set()
        self.acks = 0
        self.first_retry = None
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        deadline = time.monotonic() + CASE_LIMIT_S
        while not self.stopping.is_set() and time.monotonic() < deadline:
            for key, _ in self.selector.select(0.05):
                try:
                    data = key.fileobj.recv(2048)
                except BlockingIOError:
                    continue
                if subscribe_acknowledged(data):
                    self.acks += 1
                elif notification(data) is not None:
                    sent = (key.data, data[8], data)
                    if sent in self.seen and self.first_retry is None:
                        self.first_retry = time.monotonic()
                    self.seen.add(sent)

    async def subscribe(self, server, destinations, processes=1, lifetime=300):
        """Each of the `destinations` in turn subscribes `processes` times,
        in rounds small enough for the socket buffers on the way."""
        sent = 0
        for i in destinations:
            for process in range(1, processes + 1):
                self.sockets[i].sendto(subscribe_cov(process, process, lifetime), server)
                sent += 1
                if sent % 50 == 0:
                    await asyncio.sleep(0.02)

    def close(self):
        self.stopping.set()
        self.thread.join(timeout=5)
        for sock in self.sockets:
            sock.close()
        self.selector.close()


async def eventually(condition, limit):
    deadline = time.monotonic() + limit
    while not condition():
        assert time.monotonic() < deadline
        await asyncio.sleep(0.005)


class Site:
    """Our server with AI 1, a live subscriber and silent destinations."""

    def __init__(self, silent):
        self.silent_count = silent

    async def __aenter__(self):
        self.server = BACnetServer(INSTANCE, "silent-destinations", HOST, 0, "127.255.255.255")
        self.server.add_analog_input(1, "zone temperature", units=62, present_value=0.0)
        await self.server.start()
        host, port = (await self.server.local_address()).rsplit(":", 1)
        self.address = (host, int(port))
        self.live = Live(self.address)
        self.silent = Silent(self.silent_count)
        self.changes = 0
        return self

    async def __aexit__(self, *exc):
        self.live.close()
        self.silent.close()
        await self.server.stop()

    async def subscribe_live(self):
        self.live.subscribe()
        await eventually(lambda: len(self.live.firsts) == self.live.subscriptions, NOTIFIED_LIMIT_S)

    async def change(self):
        """The next change, once the last was notified, at most 20 a second."""
        self.changes += 1
        started = time.monotonic()
        await self.server.set_present_value_local(AI1, PropertyValue.real(float(self.changes)))
        await eventually(lambda: self.live.values and self.live.values[-1] == self.changes, NOTIFIED_LIMIT_S)
        await asyncio.sleep(max(0.0, CHANGE_GAP_S - (time.monotonic() - started)))

    async def changes_for(self, seconds, meanwhile=None):
        until = time.monotonic() + seconds
        while time.monotonic() < until:
            await self.change()
            if meanwhile is not None:
                await meanwhile()

    def assert_every_change(self):
        values = self.live.values
        distinct = [v for i, v in enumerate(values) if i == 0 or v != values[i - 1]]
        assert distinct == [float(v) for v in range(self.changes + 1)], values
        # Each first notification before any silent destination's retry.
        retry = self.silent.first_retry
        assert retry is not None, "no silent destination's notification went again"
        assert all(first < retry for first in self.live.firsts), (self.live.firsts, retry)


async def head_ends_after(site):
    await site.subscribe_live()
    await site.silent.subscribe(site.address, range(3), processes=300)
    await site.changes_for(4)


async def head_ends_before(site):
    await site.silent.subscribe(site.address, range(3), processes=300)
    await eventually(lambda: site.silent.acks == 900, NOTIFIED_LIMIT_S)
    await site.subscribe_live()
    await site.changes_for(4)


async def destinations_before(site):
    await site.silent.subscribe(site.address, range(300))
    await asyncio.sleep(1)
    await site.subscribe_live()
    await site.changes_for(3)


async def renewal(site):
    await site.subscribe_live()
    subscribed = time.monotonic()
    await site.silent.subscribe(site.address, range(3), processes=300)
    await site.changes_for(1 - (time.monotonic() - subscribed))
    await site.subscribe_live()
    await site.changes_for(3)


async def arriving(site):
    await site.subscribe_live()
    arrived = iter(range(len(site.silent.sockets)))

    async def next_five():
        await site.silent.subscribe(site.address, [i for i, _ in zip(arrived, range(5))])

    await site.changes_for(4, next_five)


@pytest.mark.asyncio
@pytest.mark.parametrize("case, silent", [
    (head_ends_after, 3),
    (head_ends_before, 3),
    (destinations_before, 300),
    (renewal, 3),
    (arriving, 500),
], ids=["three head-ends of 300 after it", "three head-ends of 300 before it",
        "300 destinations a second before it", "a renewal a second after subscribing",
        "destinations arriving 100 a second"])
async def test_a_live_subscriber_is_notified_at_once_of_every_change(case, silent):
    async with Site(silent) as site:
        await asyncio.wait_for(case(site), CASE_LIMIT_S)
        print(f"{site.changes} changes, {len(site.live.values)} notifications")
        site.assert_every_change()


@pytest.mark.asyncio
async def test_forgotten_silent_destinations_that_subscribe_again_take_nothing_from_a_live_one():
    # 4,400 destinations subscribe for a second, in rounds of 1,000 within
    # the 1,024 subscriptions, and answer nothing: their notifications are
    # given up after 12 s, and the oldest beyond the 4,096 remembered are
    # forgotten. Then the 300 oldest subscribe again.
    async with Site(4400) as site:
        async def run():
            await site.subscribe_live()
            for first in range(0, 4400, 1000):
                await site.silent.subscribe(site.address, range(first, min(first + 1000, 4400)), lifetime=1)
                await site.changes_for(1.5)
            await site.changes_for(13)
            await site.silent.subscribe(site.address, range(300))
            await site.changes_for(4)

        await asyncio.wait_for(run(), CASE_LIMIT_S)
        assert site.silent.acks == 4700
        site.assert_every_change()
