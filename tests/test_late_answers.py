"""A device that answers every request twice, the copy late (0.5 to 1.5
times 900 ms after the first answer, within the client's 2 s time-out), as
a duplicating link or a device that answers a retransmission it did not
need does. With 32 requests in flight, invoke identifiers come back to the
device while late copies of their earlier answers are still on the way,
from the first requests on: the first copy comes long after hundreds of
answers. Every read of a distinct object returns that object's own value,
and every write the client sees acknowledged reached the device, although
it drops every tenth request, also when reads and writes go together. And
a device that only ever answers for another object: the read times out
saying so."""

import asyncio
import heapq
import random
import select
import socket
import struct
import threading
import time

import pytest

from varno_bacnet import (BACnetClient, BacnetError, BacnetTimeoutError, ObjectIdentifier, ObjectType,
                          PropertyIdentifier, PropertyValue)

from support import bvlc, in_flight

HOST = "127.0.0.161"
READS = 1500
MAX_READ_ROUNDS = 10
WRITES = 1000
COPY_DELAY_S = 0.9
CASE_LIMIT_S = 130  # ten times the slowest case on a quiet machine
READ_PROPERTY = 12
WRITE_PROPERTY = 15
ANALOG_VALUE = 2
PV = PropertyIdentifier.PRESENT_VALUE


class DuplicatingDevice:
    """A scripted device on a thread of its own, for at most CASE_LIMIT_S.
    It answers a ReadProperty of an Analog Value with the instance number
    as its value, records every WriteProperty it receives, and sends each
    answer a second time later. With `drop_every`, every such request is
    not received at all."""

    def __init__(self, drop_every=None, answer_for_next=False):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((HOST, 0))
        self.address = f"{HOST}:{self.sock.getsockname()[1]}"
        self.drop_every = drop_every
        self.answer_for_next = answer_for_next
        self.requests = 0
        self.written = set()
        self.copies = []  # (due, sequence, datagram, destination)
        self.sent_copies = 0
        self.random = random.Random(53)
        self.lock = threading.Lock()
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        deadline = time.monotonic() + CASE_LIMIT_S
        sequence = 0
        while not self.stopping.is_set() and time.monotonic() < deadline:
            now = time.monotonic()
            while self.copies and self.copies[0][0] <= now:
                _, _, datagram, destination = heapq.heappop(self.copies)
                self.sock.sendto(datagram, destination)
                self.sent_copies += 1
            wait = min(0.05, self.copies[0][0] - now) if self.copies else 0.05
            ready, _, _ = select.select([self.sock], [], [], max(wait, 0))
            if not ready:
                continue
            data, source = self.sock.recvfrom(2048)
            answer = self.answer(data)
            if answer is None:
                continue
            self.sock.sendto(answer, source)
            sequence += 1
            due = time.monotonic() + COPY_DELAY_S * self.random.uniform(0.5, 1.5)
            heapq.heappush(self.copies, (due, sequence, answer, source))

    def answer(self, data):
        # BVLL (4), NPDU version and control with a reply expected (2), then
        # the unsegmented Confirmed-Request header.
        if len(data) < 10 or data[6] >> 4 != 0:
            return None
        self.requests += 1
        if self.drop_every and self.requests % self.drop_every == 0:
            return None
        invoke, service, body = data[8], data[9], data[10:]
        if service == READ_PROPERTY:
            # Context 0: the object identifier; context 1: the property.
            instance = struct.unpack(">I", body[1:5])[0] & 0x3FFFFF
            if self.answer_for_next:
                instance += 1
                body = body[:1] + struct.pack(">I", (ANALOG_VALUE << 22) | instance) + body[5:]
            value = b"\x44" + struct.pack(">f", float(instance))
            apdu = bytes([0x30, invoke, service]) + body + b"\x3e" + value + b"\x3f"
        elif service == WRITE_PROPERTY:
            instance = struct.unpack(">I", body[1:5])[0] & 0x3FFFFF
            # After the property (context 1, one octet): the opening tag of
            # context 3 and an application-tagged Real.
            value = struct.unpack(">f", body[9:13])[0]
            with self.lock:
                self.written.add((instance, value))
            apdu = bytes([0x20, invoke, service])
        else:
            return None
        return bvlc(b"\x01\x00" + apdu)

    def close(self):
        self.stopping.set()
        self.thread.join(timeout=5)
        self.sock.close()


def client():
    return BACnetClient("127.0.0.1", 0, "127.255.255.255", apdu_timeout_ms=2000)


@pytest.mark.asyncio
async def test_every_read_returns_its_own_objects_value():
    device = DuplicatingDevice()
    results = []
    try:
        async with client() as c:
            async def read(i):
                instance = i + 1
                value = await c.read_property(device.address, ObjectIdentifier(ObjectType.ANALOG_VALUE, instance), PV)
                return value.value == float(instance)

            # Reads are never held: a fast client is through a round before
            # the first copy comes, so rounds go on, over other objects,
            # while the copies of the earlier ones arrive.
            for round in range(MAX_READ_ROUNDS):
                results += await in_flight(READS, lambda i: read(round * READS + i))
                if device.sent_copies >= READS:
                    break
    finally:
        device.close()
    assert device.sent_copies > 0
    assert results.count(False) == 0


@pytest.mark.asyncio
@pytest.mark.parametrize("with_reads", [False, True], ids=["writes", "writes and reads"])
async def test_no_write_is_acknowledged_that_the_device_did_not_receive(with_reads):
    device = DuplicatingDevice(drop_every=10)
    try:
        async with client() as c:
            async def operation(i):
                instance = i % 50 + 1
                target = ObjectIdentifier(ObjectType.ANALOG_VALUE, instance)
                try:
                    if with_reads and i % 2:
                        return ("read", instance, (await c.read_property(device.address, target, PV)).value)
                    await c.write_property(device.address, target, PV, PropertyValue.real(float(i)))
                except BacnetError as e:
                    return str(e)
                return ("written", instance, float(i))

            outcomes = await in_flight(WRITES, operation)
    finally:
        device.close()
    assert device.requests > WRITES, "requests were dropped and sent again"
    done = [o for o in outcomes if isinstance(o, tuple)]
    unreceived = [o for o in done if o[0] == "written" and o[1:] not in device.written]
    assert unreceived == []
    wrong_values = [o for o in done if o[0] == "read" and o[2] != float(o[1])]
    assert wrong_values == []
    # A request fails only as a time-out: lost every time it went (or, a
    # read, answered only by the copies of other reads' answers).
    failures = [o for o in outcomes if not isinstance(o, tuple)]
    assert all(f == "BACnet abort: reason=10" or (with_reads and f.startswith("request timed out after"))
               for f in failures), failures


@pytest.mark.asyncio
async def test_a_read_answered_only_for_another_object_times_out_saying_so():
    device = DuplicatingDevice(answer_for_next=True)
    try:
        async with BACnetClient("127.0.0.1", 0, "127.255.255.255", apdu_timeout_ms=300) as c:
            with pytest.raises(BacnetTimeoutError) as raised:
                await c.read_property(device.address, ObjectIdentifier(ObjectType.ANALOG_VALUE, 4), PV)
    finally:
        device.close()
    assert str(raised.value) == ("request timed out after 1.2s: the device answered only for another request "
                                 "(ANALOG_VALUE,5 PRESENT_VALUE)")
