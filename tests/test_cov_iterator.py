"""CovNotification and CovNotificationIterator, fed with UnconfirmedCOVNotification
requests sent from a plain UDP socket on the loopback network."""

import asyncio
import logging
import socket
import threading
import time

import pytest

from varno_bacnet import BACnetClient, ObjectIdentifier, ObjectType, PropertyIdentifier, PropertyValue

pytestmark = pytest.mark.skipif(not hasattr(BACnetClient, "cov_notifications"),
                                reason="needs BACnetClient.cov_notifications")

CLIENT = ("127.0.0.1", 47808)
SENDER = ("127.0.0.1", 47809)

REAL_72 = bytes.fromhex("0955" "2e 4442900000 2f")          # present-value 72.0
EMPTY = bytes.fromhex("0955" "2e2f")                         # present-value, no octets
TWO_VALUES = bytes.fromhex("0955" "1903" "2e 2101 2102 2f")   # index 3: Unsigned 1, Unsigned 2


def cov_request(process, values):
    """An UnconfirmedCOVNotification from device 1234 about ANALOG_INPUT 1,
    300 s remaining."""
    service = bytes([0x09, process]) + bytes.fromhex("1c020004d2" "2c00000001" "3a012c" "4e") + values + b"\x4f"
    npdu = b"\x01\x00" + b"\x10\x02" + service
    return b"\x81\x0a" + (len(npdu) + 4).to_bytes(2, "big") + npdu


# An I-Am of device 4321.
I_AM = bytes.fromhex("81 0a 0014" "0100" "1000" "c4020010e1" "2205c4" "9103" "2100")


@pytest.fixture
def sender():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(SENDER)

        def send(process, values=REAL_72):
            s.sendto(cov_request(process, values), CLIENT)

        async def taken_by(client):
            """Once `client` has taken everything sent so far: it takes the
            datagrams of its socket in order, and an I-Am sent after them
            shows in its table."""
            await client.clear_devices()
            s.sendto(I_AM, CLIENT)
            deadline = time.monotonic() + 10
            while await client.get_device(4321) is None:
                assert time.monotonic() < deadline, "the I-Am was not taken"
                await asyncio.sleep(0.01)

        send.taken_by = taken_by
        yield send


def loopback_client():
    return BACnetClient(interface=CLIENT[0], port=CLIENT[1], broadcast_address="127.255.255.255")


async def next_of(iterator):
    return await asyncio.wait_for(iterator.__anext__(), 10)


@pytest.mark.asyncio
async def test_a_notification_and_its_values(sender):
    async with loopback_client() as client:
        iterator = await client.cov_notifications()
        assert iterator.__aiter__() is iterator
        sender(7, REAL_72 + EMPTY + TWO_VALUES)
        n = await next_of(iterator)
        assert repr(n) == "CovNotification(device=1234, object=ANALOG_INPUT,1, delivery=unconfirmed, remaining=300)"
        assert n.subscriber_process_identifier == 7
        assert n.initiating_device_identifier == ObjectIdentifier(ObjectType.DEVICE, 1234)
        assert n.monitored_object_identifier == ObjectIdentifier(ObjectType.ANALOG_INPUT, 1)
        assert (n.time_remaining, n.delivery) == (300, "unconfirmed")
        assert n.source_mac == bytes([127, 0, 0, 1, 0xBA, 0xC1])
        assert n.source_network is None and n.source_address is None

        values = n.values
        pv = PropertyIdentifier.PRESENT_VALUE
        assert [list(entry) for entry in values] == [["property_id", "array_index", "value"]] * 3
        assert values[0] == {"property_id": pv, "array_index": None, "value": PropertyValue.real(72.0)}
        assert values[1] == {"property_id": pv, "array_index": None, "value": None}
        # Several application values come back whole.
        assert values[2]["array_index"] == 3
        assert values[2]["value"] == PropertyValue.list([PropertyValue.unsigned(1), PropertyValue.unsigned(2)])

        values.clear()
        again = n.values
        assert again is not values and len(again) == 3


@pytest.mark.asyncio
async def test_concurrent_and_cancelled_waits(sender):
    async with loopback_client() as client:
        iterator = await client.cov_notifications()
        first, second = iterator.__anext__(), iterator.__anext__()
        sender(1)
        sender(2)
        got = await asyncio.wait_for(asyncio.gather(first, second), 2)
        # One each: which one takes the lock first is not the call order.
        assert sorted(n.subscriber_process_identifier for n in got) == [1, 2]

        waiting = asyncio.ensure_future(iterator.__anext__())
        await asyncio.sleep(0.1)
        waiting.cancel()
        await asyncio.sleep(0.1)
        sender(3)
        assert (await next_of(iterator)).subscriber_process_identifier == 3


@pytest.mark.asyncio
async def test_a_full_reader_loses_what_comes_and_logs_it(sender, caplog, capfd):
    caplog.set_level(logging.WARNING, logger="varno_bacnet.client")
    async with BACnetClient(interface=CLIENT[0], port=CLIENT[1], broadcast_address="127.255.255.255",
                            cov_channel_capacity=64) as client:
        first = await client.cov_notifications()
        iterator = await client.cov_notifications()
        assert repr(iterator) == "CovNotificationIterator(reader=2)"
        del first
        for process in range(10, 79):  # 69 for a room of 64
            sender(process)
        await sender.taken_by(client)
        got = [(await next_of(iterator)).subscriber_process_identifier for _ in range(64)]
        assert got == list(range(10, 74))
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(iterator.__anext__(), 0.3)
    said = [(r.levelno, r.getMessage()) for r in caplog.records if r.name == "varno_bacnet.client"]
    assert len(said) == 2, said
    assert all(level == logging.WARNING for level, _ in said)
    assert said[0][1].startswith("COV notification reader full") and "(reader=2, room=64)" in said[0][1]
    assert said[1][1] == "COV notification reader has room again (reader=2, dropped=5, unacknowledged=0)"
    assert capfd.readouterr().err == ""


@pytest.mark.asyncio
@pytest.mark.parametrize("room", [0, 65537])
async def test_a_room_outside_its_range_is_refused_at_start(room):
    client = BACnetClient(interface=CLIENT[0], port=CLIENT[1], cov_channel_capacity=room)
    with pytest.raises(Exception, match=f"invalid cov-channel-capacity {room}; expected 1..=65536"):
        await client.__aenter__()


@pytest.mark.asyncio
async def test_waits_cut_short_lose_nothing(sender):
    """A wait that times out just as its notification came hands it to the next."""
    count = 2000
    async with loopback_client() as client:
        iterator = await client.cov_notifications()
        stream = threading.Thread(target=lambda: [(sender(i % 256), time.sleep(0.0003)) for i in range(count)])
        stream.start()
        got, deadline = [], time.monotonic() + 30
        while len(got) < count and time.monotonic() < deadline:
            try:
                got.append((await asyncio.wait_for(iterator.__anext__(), 0.0005)).subscriber_process_identifier)
            except asyncio.TimeoutError:
                pass
        stream.join()
        expected = [i % 256 for i in range(count)]
        first = next((k for k, (a, b) in enumerate(zip(got, expected)) if a != b), None)
        assert got == expected, (len(got), first, got[first - 3:first + 5] if first else None)


@pytest.mark.asyncio
async def test_the_iterator_ends_with_the_client(sender):
    async with loopback_client() as client:
        iterator = await client.cov_notifications()
        sender(1)
        sender(2)
        await sender.taken_by(client)
    got = []
    async for n in iterator:
        got.append(n.subscriber_process_identifier)
        assert len(got) <= 2
    assert got == [1, 2]
    with pytest.raises(StopAsyncIteration, match="^channel closed$"):
        await next_of(iterator)
