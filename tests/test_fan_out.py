"""The multi-device fan-outs: against three bacpypes3 devices, and against
scripted devices that answer late to show the order and the bound."""

import asyncio
import struct
import threading
import time
from contextlib import ExitStack

import pytest

import varno_bacnet as v
from varno_bacnet import BACnetClient, ObjectIdentifier, ObjectType, PropertyIdentifier, PropertyValue

from support import UdpPeer, answer_frame, loopback_client, running_peer

NOT_STARTED = "client not started \u2014 use 'async with'"
INSTANCES = (1001, 1002, 1003)
MISSING = 1009
AV1 = ObjectIdentifier(ObjectType.ANALOG_VALUE, 1)
PV = PropertyIdentifier.PRESENT_VALUE
NAME = PropertyIdentifier.OBJECT_NAME


def device(instance):
    return ObjectIdentifier(ObjectType.DEVICE, instance)


METHOD_TEXTS = {
    "read_property_from_devices": (
        "Read a property from multiple discovered devices concurrently.\n\n"
        "Args:\n"
        "    requests: List of (device_instance, object_id, property_id, array_index) tuples\n"
        "    max_concurrent: Max concurrent requests (default 32)\n\n"
        "Returns: List of dicts with 'device_instance', 'value' (PropertyValue or None),\n"
        "         'error' (str or None)"),
    "write_property_to_devices": (
        "Write a property on multiple devices concurrently.\n\n"
        "Args:\n"
        "    requests: List of (device_instance, object_id, property_id, value, priority, array_index)\n"
        "    max_concurrent: Max concurrent requests (default 32)\n\n"
        "Returns: List of dicts with 'device_instance', 'error' (str or None)"),
    "read_property_multiple_from_devices": (
        "Read multiple properties from multiple devices concurrently (RPM batch).\n\n"
        "Args:\n"
        "    requests: List of (device_instance, [(object_id, [(property_id, array_index)])]) tuples\n"
        "    max_concurrent: Max concurrent requests (default 32)\n\n"
        "Returns: List of dicts with 'device_instance', 'results' (list or None), 'error' (str or None)"),
}


@pytest.mark.parametrize("name", sorted(METHOD_TEXTS))
def test_method_texts(name):
    method = getattr(BACnetClient, name)
    assert method.__text_signature__ == "($self, requests, max_concurrent=None)"
    assert method.__doc__ == METHOD_TEXTS[name]


READ = (1, AV1, PV, None)
WRITE = (1, AV1, PV, PropertyValue.real(1.0), None, None)
RPM = (1, [(AV1, [(PV, None)])])


@pytest.mark.parametrize(
    "name, requests, kwargs, error, text",
    [
        ("read_property_from_devices", "abc", {}, TypeError, "requests"),
        ("read_property_from_devices", 5, {}, TypeError, "requests"),
        ("read_property_from_devices", [list(READ)], {}, TypeError, "requests"),
        ("read_property_from_devices", [READ[:3]], {}, TypeError, "requests"),
        ("read_property_from_devices", [(1, 2, PV, None)], {}, TypeError, "requests"),
        ("read_property_from_devices", [(1, AV1, 85, None)], {}, TypeError, "requests"),
        ("read_property_from_devices", [(2**32, AV1, PV, None)], {}, OverflowError, "requests"),
        ("read_property_from_devices", [(1, AV1, PV, -1)], {}, OverflowError, "requests"),
        ("write_property_to_devices", [(1, AV1, PV, 1.0, None, None)], {}, TypeError, "requests"),
        ("write_property_to_devices", [(1, AV1, PV, PropertyValue.real(1.0), 256, None)], {}, OverflowError,
         "requests"),
        ("read_property_multiple_from_devices", [(1, [(AV1, [PV])])], {}, TypeError, "requests"),
        ("read_property_multiple_from_devices", [(1, "specs")], {}, TypeError, "requests"),
        ("read_property_from_devices", [READ], {"max_concurrent": -1}, OverflowError, "max_concurrent"),
        ("read_property_from_devices", [READ], {"max_concurrent": "2"}, TypeError, "max_concurrent"),
        ("read_property_from_devices", [READ], {"max_concurrent": 0}, ValueError,
         "^max_concurrent must be at least 1$"),
        ("write_property_to_devices", [WRITE], {"max_concurrent": 0}, ValueError,
         "^max_concurrent must be at least 1$"),
        ("read_property_multiple_from_devices", [RPM], {"max_concurrent": 0}, ValueError,
         "^max_concurrent must be at least 1$"),
    ],
)
@pytest.mark.asyncio
async def test_argument_errors_at_the_call(name, requests, kwargs, error, text):
    with pytest.raises(error, match=text):
        getattr(loopback_client(), name)(requests, **kwargs)


@pytest.mark.asyncio
async def test_unstarted_client():
    client = loopback_client()
    for call in (client.read_property_from_devices([]), client.write_property_to_devices([WRITE]),
                 client.read_property_multiple_from_devices([RPM], 4)):
        with pytest.raises(RuntimeError) as caught:
            await call
        assert str(caught.value) == NOT_STARTED


# ---- three bacpypes3 devices ----


@pytest.fixture(scope="module")
def peers():
    with ExitStack() as stack:
        for host, instance in zip((2, 3, 4), INSTANCES):
            stack.enter_context(running_peer(f"127.0.0.{host}/8:47808", instance, 260, "--objects"))
        yield


def by_instance(results):
    return sorted(results, key=lambda r: r["device_instance"])


@pytest.mark.asyncio
async def test_fan_out_over_three_devices(peers):
    async with loopback_client() as client:
        assert await client.read_property_from_devices([]) == []
        found = await client.discover(1500, 1000, 1010)
        assert sorted(d.object_identifier.instance for d in found) == list(INSTANCES)

        names = await client.read_property_from_devices(
            [(i, device(i), NAME, None) for i in INSTANCES + (MISSING,)])
        assert [list(r) for r in names] == [["device_instance", "value", "error"]] * 4
        assert by_instance(names) == [
            {"device_instance": i, "value": PropertyValue.character_string(f"peer-{i}"), "error": None}
            for i in INSTANCES
        ] + [{"device_instance": MISSING, "value": None,
              "error": f"encoding error: device {MISSING} not in device table"}]

        # An array read whole comes back whole; one device twice is two requests.
        lists = await client.read_property_from_devices(
            [(1001, device(1001), PropertyIdentifier.OBJECT_LIST, None)] * 2, max_concurrent=1)
        assert [r["value"].tag for r in lists] == ["list", "list"]

        writes = await client.write_property_to_devices(
            [(i, AV1, PV, PropertyValue.real(float(i)), 9, None) for i in INSTANCES]
            + [(1002, AV1, PV, PropertyValue.real(5.0), 0, None), (MISSING, AV1, PV, PropertyValue.real(0.0), 9,
                                                                   None)])
        assert [list(r) for r in writes] == [["device_instance", "error"]] * 5
        errors = {(r["device_instance"], r["error"] is None) for r in writes}
        assert errors == {(1001, True), (1002, True), (1003, True), (1002, False), (MISSING, False)}

        reads = await client.read_property_multiple_from_devices(
            [(i, [(AV1, [(PV, None), (NAME, None)])]) for i in INSTANCES] + [(MISSING, [])], 2)
        assert [list(r) for r in reads] == [["device_instance", "results", "error"]] * 4
        reads = by_instance(reads)
        for instance, entry in zip(INSTANCES, reads):
            assert entry["error"] is None
            assert entry["results"] == [{"object_id": AV1, "results": [
                {"property_id": PV, "array_index": None, "value": PropertyValue.real(float(instance)),
                 "error": None},
                {"property_id": NAME, "array_index": None, "value": PropertyValue.character_string("av-1"),
                 "error": None},
            ]}]
        assert reads[3] == {"device_instance": MISSING, "results": None,
                            "error": f"encoding error: device {MISSING} not in device table"}


# ---- scripted devices ----


class LateDevice(UdpPeer):
    """A device at `address` that answers every ReadProperty after `delay`
    seconds with present-value `value` (a REAL), or with the `octets` given
    in place of the value; it counts the requests it holds at once, and
    notes in `answered` (shared by every LateDevice) its `instance` as it
    answers."""

    wait = 0.02
    answering = threading.Lock()
    answered = []

    def __init__(self, address, delay, value=0.0, octets=None, instance=None):
        self.delay = delay
        self.octets = octets if octets is not None else b"\x44" + struct.pack(">f", value)
        self.instance = instance
        self.held = []
        self.most_held = 0
        super().__init__(address)

    def reply(self, invoke_id, source):
        apdu = bytes([0x30, invoke_id, 12]) + bytes.fromhex("0c00800001 1955 3e") + self.octets + b"\x3f"
        # In the order of the answers on the wire, which is the order in
        # which the client's socket takes them.
        with LateDevice.answering:
            LateDevice.answered.append(self.instance)
            self.sock.sendto(answer_frame(apdu), source)

    def received(self, data, source):
        if data[6] & 0xF0 == 0 and data[9] == 12:
            self.held.append((time.monotonic(), data[8], source))
            self.most_held = max(self.most_held, len(self.held))

    def idle(self):
        # The oldest held request is answered `delay` after it came.
        while self.held and time.monotonic() - self.held[0][0] >= self.delay:
            _, invoke_id, source = self.held.pop(0)
            self.reply(invoke_id, source)


@pytest.fixture
def late_devices():
    devices = {}
    LateDevice.answered.clear()
    try:
        yield lambda instance, *args, **kwargs: devices.setdefault(
            instance, LateDevice(("127.0.0.22", 47900 + len(devices)), *args, instance=instance, **kwargs))
    finally:
        for d in devices.values():
            d.close()


async def add(client, late_devices, instance, *args, **kwargs):
    d = late_devices(instance, *args, **kwargs)
    host, port = d.sock.getsockname()
    await client.add_device(instance, f"{host}:{port}")
    return d


@pytest.mark.asyncio
async def test_results_come_in_completion_order(late_devices):
    async with loopback_client() as client:
        for instance, delay in ((1, 0.6), (2, 0.3), (3, 0.0)):
            await add(client, late_devices, instance, delay, float(instance))
        requests = [(i, AV1, PV, None) for i in (1, 2, 3)]
        together = await client.read_property_from_devices(requests, max_concurrent=3)
        # As the devices first answered: 3, 2, 1, unless a crowded machine
        # held one of them up for longer than 300 ms.
        first_answers = list(dict.fromkeys(LateDevice.answered))
        assert [r["device_instance"] for r in together] == first_answers
        assert [r["value"] for r in together] == [PropertyValue.real(float(i)) for i in first_answers]
        one_by_one = await client.read_property_from_devices(requests, max_concurrent=1)
        assert [r["device_instance"] for r in one_by_one] == [1, 2, 3]


@pytest.mark.asyncio
async def test_an_undecodable_value_fails_its_entry_only(late_devices):
    async with loopback_client() as client:
        await add(client, late_devices, 1, 0.0, 1.0)
        await add(client, late_devices, 2, 0.0, octets=b"\x44\x40")  # a REAL cut short
        results = by_instance(await client.read_property_from_devices([(1, AV1, PV, None), (2, AV1, PV, None)]))
        assert results[0] == {"device_instance": 1, "value": PropertyValue.real(1.0), "error": None}
        assert results[1]["value"] is None and results[1]["error"].startswith("decoding error")


@pytest.mark.asyncio
async def test_the_default_bound_is_32(late_devices):
    async with loopback_client() as client:
        d = await add(client, late_devices, 1, 0.5)
        results = await asyncio.wait_for(client.read_property_from_devices([(1, AV1, PV, None)] * 40), 10)
        assert len(results) == 40 and all(r["error"] is None for r in results)
        assert d.most_held == 32
