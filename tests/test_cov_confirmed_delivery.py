"""Confirmed COV notifications of our BACnetServer on a bad network, with
scripted subscribers on loopback. A dead head-end (it holds 300 confirmed
subscriptions, more than the 255 notifications the server keeps in flight,
and answers none of their notifications) does not silence a live
subscriber: it gets its first notification at once, and as the host
changes an Analog Input 200 times, each change once the live subscriber
has the one before, it is notified of every change, in order, as it is
without the dead one. Nor do 300 head-ends of one subscription each that
have fallen silent: a live subscriber is notified before their
notifications go again, and of every change. A subscriber that loses every
fifth notification (it neither sees nor answers it, so the server sends it
again after its 3 s APDU timeout) while the host changes the value 200
times, 5 ms apart, also ends on the last value: no retransmitted
notification overtakes a newer one."""

import asyncio
import collections
import socket
import time

import pytest

from varno_bacnet import BACnetServer, ObjectIdentifier, ObjectType, PropertyValue

from cov_frames import CONFIRMED_COV_NOTIFICATION, SIMPLE_ACK, SUBSCRIBE_COV, notification, subscribe_cov
from support import UdpPeer, bvlc

HOST = "127.0.0.191"
DEAD = ("127.0.0.192", 47892)
LIVE = ("127.0.0.193", 47893)
SILENT_HOST = "127.0.0.194"
SILENT_LIVE = ("127.0.0.195", 47895)
INSTANCE = 6991
AI1 = ObjectIdentifier(ObjectType.ANALOG_INPUT, 1)
CHANGES = 200
CHANGE_GAP_S = 0.005
DEAD_SUBSCRIPTIONS = 300
SUBSCRIBE_ROUND = 50
# How long the live subscriber is watched once it has the last value, for
# an older one that would come after it: past the server's APDU timeout
# (3 s) where notifications are lost, so that one sent again would have
# come by then.
QUIET_S = 1.0
LOSSY_QUIET_S = 3.5
CASE_LIMIT_S = 70  # ten times the slowest case on a quiet machine

class Subscriber(UdpPeer):
    """Subscribes to AI 1 with `count` process identifiers and records every
    ConfirmedCOVNotification it receives. `answers` says whether it answers
    them with a SimpleAck; with `lose_every` n, every n-th one is taken as
    lost on the way: neither recorded nor answered."""

    lifetime = CASE_LIMIT_S

    def __init__(self, address, server, count=1, answers=True, lose_every=0):
        self.server, self.answers, self.lose_every = server, answers, lose_every
        self.acks = 0
        self.arrived = 0
        self.values = []
        self.last_at = time.monotonic()
        super().__init__(address)
        self.subscribe(0, count)

    def subscribe(self, first, count):
        for i in range(first, first + count):
            self.sock.sendto(subscribe_cov(i, 100 + i), self.server)

    def received(self, data, source):
        apdu = data[6:]
        if len(apdu) >= 3 and apdu[0] == SIMPLE_ACK and apdu[2] == SUBSCRIBE_COV:
            self.acks += 1
            return
        found = notification(data)
        if found is None:
            return
        self.arrived += 1
        if self.lose_every and self.arrived % self.lose_every == 0:
            return
        invoke_id, value = found
        self.values.append(value)
        self.last_at = time.monotonic()
        if self.answers:
            self.sock.sendto(bvlc(bytes([0x01, 0x00, SIMPLE_ACK, invoke_id, CONFIRMED_COV_NOTIFICATION])), source)


async def eventually(condition, limit, every=0.02):
    deadline = time.monotonic() + limit
    while not condition():
        assert time.monotonic() < deadline
        await asyncio.sleep(every)


async def change_in_step(server, live, changes):
    """Changes AI 1 to 1.0, 2.0, ... `changes`, each once `live` has been
    notified of the one before."""
    for i in range(1, changes + 1):
        await server.set_present_value_local(AI1, PropertyValue.real(float(i)))
        await eventually(lambda: live.values[-1] >= i, CASE_LIMIT_S, every=0.002)


async def changes_notified(dead, lose_every=0, quiet=QUIET_S):
    """What the live subscriber received of 200 changes, in order, beside a
    dead head-end of `dead` subscriptions (none for 0): in step with it
    where it loses none, else 5 ms apart."""
    s = BACnetServer(INSTANCE, "cov-delivery", HOST, 0, "127.255.255.255")
    s.add_analog_input(1, "zone temperature", units=62, present_value=0.0)
    await s.start()
    peers = []
    try:
        host, port = (await s.local_address()).rsplit(":", 1)
        server = (host, int(port))
        if dead:
            head_end = Subscriber(DEAD, server, 0, answers=False)
            peers.append(head_end)
            # In rounds, each acknowledged before the next, so that no
            # socket buffer on the way overflows.
            for first in range(0, dead, SUBSCRIBE_ROUND):
                head_end.subscribe(first, min(SUBSCRIBE_ROUND, dead - first))
                await eventually(lambda: head_end.acks == min(first + SUBSCRIBE_ROUND, dead), 10)
        live = Subscriber(LIVE, server, lose_every=lose_every)
        peers.append(live)
        # Its first notification, though the head-end's fill every place
        # it may hold and go on for their four transmissions.
        await eventually(lambda: live.acks and live.values, CASE_LIMIT_S)
        if lose_every:
            for i in range(1, CHANGES + 1):
                await s.set_present_value_local(AI1, PropertyValue.real(float(i)))
                await asyncio.sleep(CHANGE_GAP_S)
        else:
            await change_in_step(s, live, CHANGES)
        # The last change has come, and nothing older after it.
        await eventually(lambda: CHANGES in live.values, CASE_LIMIT_S)
        await eventually(lambda: time.monotonic() - live.last_at > quiet, CASE_LIMIT_S)
        return live.values[1:]
    finally:
        for peer in peers:
            peer.close()
        await s.stop()


def assert_in_order(values):
    assert values == sorted(values), values
    assert values[-1] == CHANGES


@pytest.mark.asyncio
async def test_a_dead_subscriber_does_not_silence_a_live_one():
    alone = await changes_notified(dead=0)
    beside_dead = await changes_notified(dead=DEAD_SUBSCRIPTIONS)
    print(f"notifications of {CHANGES} changes: {len(alone)} alone, {len(beside_dead)} beside the dead one")
    every = [float(i) for i in range(1, CHANGES + 1)]
    for values in (alone, beside_dead):
        assert_in_order(values)
        assert sorted(set(values)) == every


@pytest.mark.asyncio
async def test_a_lossy_subscriber_ends_on_the_last_value():
    values = await changes_notified(dead=0, lose_every=5, quiet=LOSSY_QUIET_S)
    print(f"lossy subscriber: {len(values)} notifications, last {values[-1]}")
    # Repeats of a notification sent again are fine; a value older than one
    # already received is not.
    assert_in_order(values)


def notifications_to(sockets, counts):
    """Adds to `counts` the ConfirmedCOVNotifications each of `sockets` has
    received since last asked."""
    for i, sock in enumerate(sockets):
        while True:
            try:
                data = sock.recv(2048)
            except BlockingIOError:
                break
            if notification(data) is not None:
                counts[i] += 1


@pytest.mark.asyncio
async def test_hundreds_of_silent_head_ends_leave_a_live_subscriber_every_change():
    s = BACnetServer(INSTANCE, "cov-silent", HOST, 0, "127.255.255.255")
    s.add_analog_input(1, "zone temperature", units=62, present_value=0.0)
    await s.start()
    silent = []
    live = None
    try:
        host, port = (await s.local_address()).rsplit(":", 1)
        server = (host, int(port))
        # 300 head-ends that subscribe and then answer nothing.
        for i in range(DEAD_SUBSCRIPTIONS):
            sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            silent.append(sock)
            sock.bind((SILENT_HOST, 0))
            sock.setblocking(False)
            sock.sendto(subscribe_cov(i, 1), server)
            if i % SUBSCRIBE_ROUND == SUBSCRIBE_ROUND - 1:
                await asyncio.sleep(0.05)
        # Until each that has a notification has had it sent again, after
        # the server's 3 s APDU timeout: they are silent now, and hold
        # every place.
        counts = [0] * DEAD_SUBSCRIPTIONS
        def all_sent_again():
            notifications_to(silent, counts)
            return any(counts) and 1 not in counts
        await eventually(all_sent_again, CASE_LIMIT_S)
        live = Subscriber(SILENT_LIVE, server)
        await eventually(lambda: live.values, CASE_LIMIT_S, every=0.005)
        # At once: before any of theirs goes a third time, 3 s on.
        notifications_to(silent, counts)
        assert max(counts) == 2, collections.Counter(counts)
        await change_in_step(s, live, 60)
        print(f"beside 300 silent head-ends: {len(set(live.values[1:]))} of 60 changes")
        assert live.values[1:] == sorted(live.values[1:])
        assert sorted(set(live.values[1:])) == [float(i) for i in range(1, 61)]
    finally:
        if live is not None:
            live.close()
        for sock in silent:
            sock.close()
        await s.stop()
