"""Our client against a bac-py device (tests/peers/bacpy_device.py), the
independent stack that shares no code with bacpypes3: reads, commanded
writes, ReadPropertyMultiple, an object-list that needs a segmented answer,
and COV notifications."""

import asyncio
import itertools

import pytest

import varno_bacnet as v
from varno_bacnet import ErrorClass, ErrorCode, ObjectIdentifier, ObjectType, PropertyIdentifier, PropertyValue

from support import has_bacpy, running_bacpy_device

pytestmark = pytest.mark.skipif(
    not has_bacpy(), reason="no .venv-bacpy (bac-py needs Python 3.13; `make bacpy-venv` makes it)")

HOST, PORT = "127.0.0.81", 47881
ADDRESS = f"{HOST}:{PORT}"

# bac-py keeps its replies by the requester's address and invoke id, and
# answers a request it takes for a repeat from that store. Every client of
# this file starts at invoke id 0, so each gets a port of its own: a client
# given the port of an earlier one by the system could be handed the earlier
# client's reply.
CLIENT_PORTS = itertools.count(47901)


def client(timeout_ms):
    return v.BACnetClient("127.0.0.1", next(CLIENT_PORTS), "127.255.255.255", apdu_timeout_ms=timeout_ms)


INSTANCE = 4081
FILLER = 400  # the device's filler analog-inputs, 100 up

DEVICE = ObjectIdentifier(ObjectType.DEVICE, INSTANCE)
AV1 = ObjectIdentifier(ObjectType.ANALOG_VALUE, 1)
AI1 = ObjectIdentifier(ObjectType.ANALOG_INPUT, 1)
BI1 = ObjectIdentifier(ObjectType.BINARY_INPUT, 1)
BV1 = ObjectIdentifier(ObjectType.BINARY_VALUE, 1)
P = PropertyIdentifier
PV = P.PRESENT_VALUE
NULL = PropertyValue.null()


@pytest.fixture(scope="module")
def device():
    with running_bacpy_device(f"{HOST}/8:{PORT}", INSTANCE) as process:
        yield process


async def write(c, value, priority):
    return await c.write_property(ADDRESS, AV1, PV, value, priority)


@pytest.mark.parametrize(
    "object_id, property_id, index, expected",
    [
        (DEVICE, P.OBJECT_NAME, None, PropertyValue.character_string(f"bacpy-{INSTANCE}")),
        (DEVICE, P.VENDOR_IDENTIFIER, None, PropertyValue.unsigned(999)),
        (DEVICE, P.OBJECT_LIST, 0, PropertyValue.unsigned(FILLER + 5)),
        (DEVICE, P.OBJECT_LIST, 1, PropertyValue.object_identifier(DEVICE)),
        (AI1, PV, None, PropertyValue.real(21.5)),
        (AI1, P.UNITS, None, PropertyValue.enumerated(62)),  # degrees Celsius
        (BI1, PV, None, PropertyValue.enumerated(1)),  # active
        (AV1, P.RELINQUISH_DEFAULT, None, PropertyValue.real(0.0)),
        (AV1, P.COV_INCREMENT, None, PropertyValue.real(0.5)),
    ],
)
@pytest.mark.asyncio
async def test_read_property(device, object_id, property_id, index, expected):
    async with client(2000) as c:
        assert await c.read_property(ADDRESS, object_id, property_id, index) == expected


@pytest.mark.parametrize(
    "object_id, property_id, index, error",
    [
        (ObjectIdentifier(ObjectType.ANALOG_VALUE, 99), PV, None, (ErrorClass.OBJECT, ErrorCode.UNKNOWN_OBJECT)),
        (BI1, P.COV_INCREMENT, None, (ErrorClass.PROPERTY, ErrorCode.UNKNOWN_PROPERTY)),
        (DEVICE, P.OBJECT_LIST, FILLER + 6, (ErrorClass.PROPERTY, ErrorCode.INVALID_ARRAY_INDEX)),
    ],
)
@pytest.mark.asyncio
async def test_read_property_errors(device, object_id, property_id, index, error):
    async with client(2000) as c:
        with pytest.raises(v.BacnetProtocolError) as caught:
            await c.read_property(ADDRESS, object_id, property_id, index)
    assert (caught.value.error_class, caught.value.error_code) == tuple(e.to_raw() for e in error)


@pytest.mark.asyncio
async def test_commanded_writes_and_the_priority_array(device):
    async with client(2000) as c:
        async def state():
            return (await c.read_property(ADDRESS, AV1, PV),
                    await c.read_property(ADDRESS, AV1, P.PRIORITY_ARRAY, 8),
                    await c.read_property(ADDRESS, AV1, P.PRIORITY_ARRAY, 4))

        assert await write(c, PropertyValue.real(40.25), 8) is None
        assert await state() == (PropertyValue.real(40.25), PropertyValue.real(40.25), NULL)
        # A higher priority wins, and relinquishing it brings back the lower.
        await write(c, PropertyValue.real(55.0), 4)
        assert await state() == (PropertyValue.real(55.0), PropertyValue.real(40.25), PropertyValue.real(55.0))
        whole = await c.read_property(ADDRESS, AV1, P.PRIORITY_ARRAY)
        assert whole.tag == "list" and len(whole.value) == 16
        assert [i + 1 for i, slot in enumerate(whole.value) if slot is not None] == [4, 8]
        await write(c, NULL, 4)
        assert await state() == (PropertyValue.real(40.25), PropertyValue.real(40.25), NULL)
        # With every slot empty the relinquish default is in force.
        await write(c, NULL, 8)
        assert await state() == (PropertyValue.real(0.0), NULL, NULL)


@pytest.mark.asyncio
async def test_read_property_multiple(device):
    missing = ObjectIdentifier(ObjectType.ANALOG_VALUE, 99)
    async with client(2000) as c:
        results = await c.read_property_multiple(ADDRESS, [
            (AI1, [(PV, None), (P.OBJECT_NAME, None)]),
            (BV1, [(PV, None), (P.PRIORITY_ARRAY, 16)]),
            (AV1, [(P.COV_INCREMENT, None), (P.INACTIVE_TEXT, None), (PV, 3)]),
            (missing, [(PV, None)]),
        ])
    assert [r["object_id"] for r in results] == [AI1, BV1, AV1, missing]
    got = [[(e["property_id"], e["array_index"], e["value"], e["error"]) for e in r["results"]] for r in results]
    assert got == [
        [(PV, None, PropertyValue.real(21.5), None),
         (P.OBJECT_NAME, None, PropertyValue.character_string("ai-1"), None)],
        [(PV, None, PropertyValue.enumerated(0), None), (P.PRIORITY_ARRAY, 16, NULL, None)],
        # Each failed property is an error of its own, not of the whole read.
        [(P.COV_INCREMENT, None, PropertyValue.real(0.5), None),
         (P.INACTIVE_TEXT, None, None, (ErrorClass.PROPERTY, ErrorCode.UNKNOWN_PROPERTY)),
         (PV, 3, None, (ErrorClass.PROPERTY, ErrorCode.PROPERTY_IS_NOT_AN_ARRAY))],
        [(PV, None, None, (ErrorClass.OBJECT, ErrorCode.UNKNOWN_OBJECT))],
    ]


def expected_object_list():
    return [DEVICE, AV1, AI1, BI1, BV1] + [ObjectIdentifier(ObjectType.ANALOG_INPUT, 100 + n)
                                           for n in range(FILLER)]


@pytest.mark.asyncio
async def test_object_list_in_a_segmented_answer(device):
    """405 identifiers are about 2 kB: more than one APDU of the device."""
    async with client(3000) as c:
        whole = await c.read_property(ADDRESS, DEVICE, P.OBJECT_LIST)
        assert whole.tag == "list"
        assert sorted(whole.value, key=str) == sorted(expected_object_list(), key=str)
        # The same through ReadPropertyMultiple, beside a small property.
        results = await c.read_property_multiple(ADDRESS, [(DEVICE, [(P.OBJECT_NAME, None), (P.OBJECT_LIST, None)])])
        entries = results[0]["results"]
        assert entries[0]["value"] == PropertyValue.character_string(f"bacpy-{INSTANCE}")
        assert entries[1]["value"] == whole
        # Reads keep working after the segmented ones.
        assert await c.read_property(ADDRESS, AI1, PV) == PropertyValue.real(21.5)


async def next_of(iterator, timeout=10):
    return await asyncio.wait_for(iterator.__anext__(), timeout)


def values_of(notification):
    return {entry["property_id"]: entry["value"] for entry in notification.values}


@pytest.mark.asyncio
async def test_cov_notifications_after_writes(device):
    async with client(2000) as c:
        notifications = await c.cov_notifications()
        await c.subscribe_cov(ADDRESS, 31, AV1, False, 120)
        initial = await next_of(notifications)
        assert (initial.subscriber_process_identifier, initial.delivery) == (31, "unconfirmed")
        assert initial.initiating_device_identifier == DEVICE
        assert initial.monitored_object_identifier == AV1
        assert 0 < initial.time_remaining <= 120
        assert initial.source_mac == bytes([127, 0, 0, 81]) + PORT.to_bytes(2, "big")
        assert P.STATUS_FLAGS in values_of(initial)

        await write(c, PropertyValue.real(80.0), 8)
        changed = await next_of(notifications)
        assert values_of(changed)[PV] == PropertyValue.real(80.0)

        # Confirmed notifications come through the same iterator, acknowledged.
        await c.unsubscribe_cov(ADDRESS, 31, AV1)
        await c.subscribe_cov(ADDRESS, 32, AV1, True, 120)
        assert (await next_of(notifications)).delivery == "confirmed"
        await write(c, PropertyValue.real(90.0), 8)
        changed = await next_of(notifications)
        assert (changed.subscriber_process_identifier, changed.delivery) == (32, "confirmed")
        assert values_of(changed)[PV] == PropertyValue.real(90.0)

        # Once cancelled, a write sends nothing.
        await c.unsubscribe_cov(ADDRESS, 32, AV1)
        await write(c, NULL, 8)
        with pytest.raises(asyncio.TimeoutError):
            await next_of(notifications, 0.5)
