"""A device that answers every request twice, the copy late (0.5 to 1.5
times 900 ms after the first answer, within the client's 2 s time-out), as
a duplicating link or a device that answers a retransmission it did not
need does. With 32 requests in flight, invoke identifiers come back to the
device while late copies of their earlier answers are still on the way,
from the first requests on: the first copy comes long after hundreds of
answers. Every read of a distinct object returns that object's own value,
and every write the client sees acknowledged reached the device, although
it drops every tenth request."""

import asyncio
import heapq
import random
import select
import socket
import struct
import threading
import time

import pytest

from varno_bacnet import BACnetClient, BacnetError, ObjectIdentifier, ObjectType, PropertyIdentifier, PropertyValue

from support import bvlc

HOST = "127.0.0.161"
IN_FLIGHT = 32
READS = 1500
WRITES = 1000
COPY_DELAY_S = 0.9
CASE_LIMIT_S = 60
READ_PROPERTY = 12
WRITE_PROPERTY = 15
PV = PropertyIdentifier.PRESENT_VALUE


class DuplicatingDevice:
    """A scripted device on a thread of its own, for at most CASE_LIMIT_S.
    It answers a ReadProperty of an Analog Value with the instance number
    as its value, records every WriteProperty it receives, and sends each
    answer a second time later. With `drop_every`, every such request is
    not received at all."""

    def __init__(self, drop_every=None):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((HOST, 0))
        self.address = f"{HOST}:{self.sock.getsockname()[1]}"
        self.drop_every = drop_every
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


async def in_flight(count, operation):
    """`operation(i)` for i in range(count), IN_FLIGHT at a time."""
    next_index = iter(range(count))
    results = [None] * count

    async def worker():
        for i in next_index:
            results[i] = await operation(i)

    await asyncio.wait_for(asyncio.gather(*(worker() for _ in range(IN_FLIGHT))), CASE_LIMIT_S)
    return results


@pytest.mark.asyncio
async def test_every_read_returns_its_own_objects_value():
    device = DuplicatingDevice()
    try:
        async with client() as c:
            async def read(i):
                instance = i + 1
                value = await c.read_property(device.address, ObjectIdentifier(ObjectType.ANALOG_VALUE, instance), PV)
                return value.value == float(instance)

            results = await in_flight(READS, read)
    finally:
        device.close()
    assert device.sent_copies > 0
    assert results.count(False) == 0


@pytest.mark.asyncio
async def test_no_write_is_acknowledged_that_the_device_did_not_receive():
    device = DuplicatingDevice(drop_every=10)
    try:
        async with client() as c:
            async def write(i):
                instance = i % 50 + 1
                value = float(i)
                try:
                    await c.write_property(device.address, ObjectIdentifier(ObjectType.ANALOG_VALUE, instance), PV,
                                           PropertyValue.real(value))
                except BacnetError as e:
                    return str(e)
                return (instance, value)

            outcomes = await in_flight(WRITES, write)
    finally:
        device.close()
    assert device.requests > WRITES, "requests were dropped and sent again"
    acknowledged = [w for w in outcomes if isinstance(w, tuple)]
    unreceived = [w for w in acknowledged if w not in device.written]
    assert unreceived == []
    # A write fails only as a time-out: its request lost every time it went.
    failures = [w for w in outcomes if not isinstance(w, tuple)]
    assert set(failures) <= {"BACnet abort: reason=10"}
