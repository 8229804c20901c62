import asyncio
import logging
import re
import socket
import time

import pytest

import varno_bacnet as v
from varno_bacnet import BACnetClient, ObjectIdentifier, ObjectType, Segmentation

from support import bvlc, kernel_drops, running_peer, wait_for_device

NOT_STARTED = "client not started \u2014 use 'async with'"
PEER_INSTANCE = 1234
PEER_VENDOR = 260
PEER_MAC = bytes([127, 0, 0, 2, 0xBA, 0xC0])


def loopback_client():
    return BACnetClient(interface="127.0.0.1", port=47808, broadcast_address="127.255.255.255")


# ---- the classes ----


@pytest.mark.parametrize(
    "cls, attributes",
    [
        (v.DiscoveredDevice, {"object_identifier", "mac_address", "source_network", "source_address",
                              "max_apdu_length", "segmentation_supported", "vendor_id", "seconds_since_seen"}),
        (v.CovNotification, {"subscriber_process_identifier", "initiating_device_identifier",
                             "monitored_object_identifier", "time_remaining", "values", "delivery",
                             "source_mac", "source_network", "source_address"}),
        (v.CovNotificationIterator, set()),
    ],
)
def test_value_classes_cannot_be_made_or_subclassed(cls, attributes):
    with pytest.raises(TypeError):
        cls()
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    descriptors = {name for name, item in vars(cls).items() if type(item).__name__ == "getset_descriptor"}
    assert descriptors == attributes
    assert "__eq__" not in vars(cls) and "__hash__" not in vars(cls)


def test_class_texts():
    assert v.CovNotification.values.__doc__ == (
        "List of property values as dicts with `property_id`, `array_index`, `value`.")
    assert hasattr(v.CovNotificationIterator, "__anext__") and hasattr(v.CovNotificationIterator, "__aiter__")


# ---- the methods at the call ----

METHOD_TEXTS = {
    "who_is": ("($self, low_limit=None, high_limit=None)", "Send a WhoIs broadcast to discover devices."),
    "discover": ("($self, timeout_ms=3000, low_limit=None, high_limit=None)",
                 "Convenience: send WhoIs, wait for `timeout_ms` (default 3000), return discovered devices.\n\n"
                 "Combines `who_is()` + `asyncio.sleep()` + `discovered_devices()` in one call."),
    "get_device": ("($self, instance)", "Look up a discovered device by instance number."),
    "clear_devices": ("($self)", "Clear the discovered devices table."),
    "who_has_by_id": ("($self, object_id, low_limit=None, high_limit=None)",
                      "Send a WhoHas broadcast to find an object by identifier."),
    "who_has_by_name": ("($self, name, low_limit=None, high_limit=None)",
                        "Send a WhoHas broadcast to find an object by name."),
    "discovered_devices": ("($self)", "Get a list of all discovered devices."),
    "add_device": ("($self, device_instance, address)",
                   "Add a device to the discovery table manually.\n\n"
                   "Useful when the device address is known without sending a WhoIs.\n"
                   "Default values are used for max_apdu_length (1476), segmentation (NONE),\n"
                   "and vendor_id (0)."),
    "who_is_directed": ("($self, address, low_limit=None, high_limit=None)",
                        "Send a Who-Is to a specific device address (unicast)."),
    "who_am_i": ("($self)", "Broadcast a Who-Am-I request."),
}


@pytest.mark.parametrize("name", sorted(METHOD_TEXTS))
def test_method_signature_and_doc(name):
    method = getattr(BACnetClient, name)
    signature, doc = METHOD_TEXTS[name]
    assert method.__text_signature__ == signature
    assert method.__doc__ == doc


DEVICE = ObjectIdentifier(ObjectType.DEVICE, 1)


@pytest.mark.parametrize(
    "name, args, kwargs, error, text",
    [
        ("who_has_by_id", (5,), {}, TypeError, "object_id"),
        ("who_has_by_name", (5,), {}, TypeError, "name"),
        ("discover", (), {"timeout_ms": None}, TypeError, "timeout_ms"),
        ("discover", (-1,), {}, OverflowError, "timeout_ms"),
        ("who_is", (2**32,), {}, OverflowError, "low_limit"),
        ("who_is", (None, "20"), {}, TypeError, "high_limit"),
        ("who_is_directed", (b"127.0.0.2",), {}, TypeError, "address"),
        ("who_has_by_id", (DEVICE, 1, -1), {}, OverflowError, "high_limit"),
        ("get_device", ("1",), {}, TypeError, "instance"),
        ("get_device", (), {}, TypeError, "instance"),
        ("add_device", (2**32, "127.0.0.2:47808"), {}, OverflowError, "device_instance"),
        ("add_device", (1, 47808), {}, TypeError, "address"),
        ("who_am_i", (1,), {}, TypeError, None),
        ("clear_devices", (), {"all": True}, TypeError, "all"),
    ],
)
@pytest.mark.asyncio
async def test_argument_errors_raise_at_the_call(name, args, kwargs, error, text):
    with pytest.raises(error, match=text):
        getattr(loopback_client(), name)(*args, **kwargs)


def test_call_outside_an_event_loop_raises_runtime_error():
    with pytest.raises(RuntimeError):
        loopback_client().who_is()


@pytest.mark.parametrize(
    "name, args, error, text",
    [
        ("who_is", (), RuntimeError, NOT_STARTED),
        ("who_is", (10, 20), RuntimeError, NOT_STARTED),
        ("discover", (0,), RuntimeError, NOT_STARTED),
        ("who_am_i", (), RuntimeError, NOT_STARTED),
        ("who_has_by_id", (DEVICE,), RuntimeError, NOT_STARTED),
        ("who_has_by_name", ("AI-1",), RuntimeError, NOT_STARTED),
        ("discovered_devices", (), RuntimeError, NOT_STARTED),
        ("get_device", (1,), RuntimeError, NOT_STARTED),
        ("clear_devices", (), RuntimeError, NOT_STARTED),
        ("add_device", (1, "127.0.0.2:47808"), RuntimeError, NOT_STARTED),
        ("who_is_directed", ("127.0.0.2:47808",), RuntimeError, NOT_STARTED),
        # The address is read before the client is looked at.
        ("add_device", (1, "not an address"), ValueError, ""),
        ("who_is_directed", ("not an address",), ValueError, ""),
    ],
)
@pytest.mark.asyncio
async def test_unstarted_client_fails_when_awaited(name, args, error, text):
    awaitable = getattr(loopback_client(), name)(*args)
    with pytest.raises(error) as caught:
        await awaitable
    if text:
        assert str(caught.value) == text


# ---- against a bacpypes3 device on the loopback network ----


@pytest.fixture(scope="module")
def peer():
    with running_peer("127.0.0.2/8:47808", PEER_INSTANCE, PEER_VENDOR) as process:
        yield process


@pytest.mark.asyncio
async def test_discover_finds_the_peer(peer):
    async with loopback_client() as client:
        assert await client.discovered_devices() == []
        devices = await client.discover(timeout_ms=1000)
        assert [d.object_identifier for d in devices] == [ObjectIdentifier(ObjectType.DEVICE, PEER_INSTANCE)]
        device = devices[0]
        assert repr(device) == f"DiscoveredDevice(DEVICE, instance={PEER_INSTANCE}, vendor={PEER_VENDOR})"
        assert device.mac_address == PEER_MAC
        assert device.source_network is None and device.source_address is None
        assert device.max_apdu_length == 1024
        assert device.segmentation_supported == Segmentation.BOTH
        assert type(device.segmentation_supported) is Segmentation
        assert device.vendor_id == PEER_VENDOR

        # A snapshot, compared by identity, whose age grows as it is read.
        again = await client.get_device(PEER_INSTANCE)
        assert again is not device and again != device and device == device
        before = time.monotonic()
        first = device.seconds_since_seen
        await asyncio.sleep(0.2)
        second = device.seconds_since_seen
        assert 0.15 < second - first <= time.monotonic() - before + 0.01
        assert await client.get_device(PEER_INSTANCE + 1) is None


@pytest.mark.asyncio
async def test_limits_reach_the_peer(peer):
    async with loopback_client() as client:
        # Both limits go out: a range without the peer gets no answer.
        assert await client.discover(300, 100, 200) == []
        assert await client.discover(1000, 1000, 2000) != []
        # The table is not narrowed to the limits of the call.
        assert [d.vendor_id for d in await client.discover(0, 100, 200)] == [PEER_VENDOR]

        assert await client.clear_devices() is None
        assert await client.discovered_devices() == []
        assert await client.get_device(PEER_INSTANCE) is None

        # A single limit is dropped: the request asks every device.
        assert await client.who_is(low_limit=2000) is None
        assert await wait_for_device(client, PEER_INSTANCE) is not None

        await client.clear_devices()
        assert await client.who_is_directed("127.0.0.2:47808") is None
        assert await wait_for_device(client, PEER_INSTANCE) is not None


@pytest.mark.asyncio
async def test_requests_without_answers_complete(peer):
    async with loopback_client() as client:
        assert await client.who_am_i() is None
        assert await client.who_has_by_name("no such object") is None
        assert await client.who_has_by_id(ObjectIdentifier(ObjectType.ANALOG_INPUT, 1), 0, 4194303) is None
        with pytest.raises(ValueError):
            await client.who_is_directed("not an address")


@pytest.mark.asyncio
async def test_add_device(peer):
    async with loopback_client() as client:
        await client.discover(1000, PEER_INSTANCE, PEER_INSTANCE)
        assert (await client.get_device(PEER_INSTANCE)).vendor_id == PEER_VENDOR

        # A learnt entry is replaced whole by the defaults.
        before = time.monotonic()
        assert await client.add_device(PEER_INSTANCE, "127.0.0.3:47808") is None
        device = await client.get_device(PEER_INSTANCE)
        assert device.mac_address == bytes([127, 0, 0, 3, 0xBA, 0xC0])
        assert (device.max_apdu_length, device.vendor_id) == (1476, 0)
        assert device.segmentation_supported == Segmentation.NONE
        assert device.source_network is None and device.source_address is None
        assert device.seconds_since_seen <= time.monotonic() - before + 0.01

        await client.add_device(PEER_INSTANCE, "127.0.0.4:47809")
        assert (await client.get_device(PEER_INSTANCE)).mac_address == bytes([127, 0, 0, 4, 0xBA, 0xC1])

        await client.add_device(4194303, "127.0.0.5:47808")
        assert (await client.get_device(4194303)).object_identifier.instance == 4194303
        with pytest.raises(v.BacnetError) as caught:
            await client.add_device(4194304, "127.0.0.5:47808")
        assert str(caught.value) == "value out of range: instance number 4194304 exceeds max 4194303"
        with pytest.raises(ValueError):
            await client.add_device(7, "not an address")
        assert sorted(d.object_identifier.instance for d in await client.discovered_devices()) == [
            PEER_INSTANCE, 4194303]


# ---- a full table ----


def i_am(instance):
    """An I-Am of device `instance`: 1476 octets, segmentation both, vendor 15."""
    object_id = ((8 << 22) | instance).to_bytes(4, "big")  # a Device
    return bvlc(b"\x01\x00\x10\x00\xc4" + object_id + b"\x22\x05\xc4\x91\x00\x21\x0f")


@pytest.mark.asyncio
async def test_a_full_table_says_so(caplog):
    """5,000 devices announce themselves to a table of 4,096: the 904 it
    cannot hold are reported in one WARNING, and adding a new device by
    hand fails rather than seem to succeed."""
    caplog.set_level(logging.WARNING, logger="varno_bacnet")
    announced, capacity, batch = 5000, 4096, 100
    client_address = ("127.72.0.1", 47808)
    async with BACnetClient(*client_address, "127.255.255.255") as client:
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sender:
            sender.bind(("127.72.0.2", 0))
            # The table is filled at the client's pace: a batch is sent again
            # until the table holds it (an I-Am heard twice is one entry), so
            # that a crowded machine's lost datagrams take none of its room.
            for first in range(0, capacity, batch):
                deadline = time.monotonic() + 10
                while True:
                    for instance in range(first, min(first + batch, capacity)):
                        sender.sendto(i_am(10000 + instance), client_address)
                    await asyncio.sleep(0.01)
                    held = len(await client.discovered_devices())
                    if held >= min(first + batch, capacity) or time.monotonic() > deadline:
                        break
            assert len(await client.discovered_devices()) == capacity
            lost_before = kernel_drops(client_address)
            for first in range(capacity, announced, batch):
                for instance in range(first, min(first + batch, announced)):
                    sender.sendto(i_am(10000 + instance), client_address)
                await asyncio.sleep(0.01)

        def reports():
            return [r for r in caplog.records
                    if r.name == "varno_bacnet.client" and r.getMessage().startswith("Device table full")]

        # Due a second after the last refusal; waited for ten times that.
        deadline = time.monotonic() + 10
        while not reports() and time.monotonic() < deadline:
            await asyncio.sleep(0.1)
        assert len(await client.discovered_devices()) == capacity
        logged = reports()
        assert len(logged) == 1 and logged[0].levelno == logging.WARNING, [r.getMessage() for r in logged]
        refused = int(re.search(r"refused=(\d+)", logged[0].getMessage()).group(1))
        # Each I-Am that reached the client is counted; a crowded machine may
        # drop some at the socket or the port's queue, which say so.
        lost = kernel_drops(client_address) - lost_before > 0 or any(
            "channel full" in r.getMessage() for r in caplog.records)
        assert 0 < refused <= announced - capacity
        assert lost or refused == announced - capacity, refused
        assert f"capacity={capacity}" in logged[0].getMessage()

        with pytest.raises(v.BacnetError) as caught:
            await client.add_device(1, "127.72.0.3:47808")
        assert str(caught.value) == "value out of range: the device table is full (4096 devices): device 1 not added"
        assert await client.get_device(1) is None
        # A device the table holds is still replaced by hand.
        assert await client.add_device(10000, "127.72.0.3:47808") is None
        assert (await client.get_device(10000)).mac_address == bytes([127, 72, 0, 3, 0xBA, 0xC0])
