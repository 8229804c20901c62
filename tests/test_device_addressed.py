"""Property access by device instance: to a bacpypes3 device heard directly,
and through a scripted router to a device heard behind it."""


import pytest

import varno_bacnet as v
from varno_bacnet import BACnetClient, ObjectIdentifier, ObjectType, PropertyIdentifier, PropertyValue

from support import UdpPeer, bvlc, loopback_client, running_peer, wait_for_device

NOT_STARTED = "client not started \u2014 use 'async with'"
PEER_INSTANCE = 1234
DEVICE = ObjectIdentifier(ObjectType.DEVICE, PEER_INSTANCE)
AV1 = ObjectIdentifier(ObjectType.ANALOG_VALUE, 1)
PV = PropertyIdentifier.PRESENT_VALUE
NAME = PropertyIdentifier.OBJECT_NAME


METHOD_TEXTS = {
    "read_property_from_device": (
        "($self, device_instance, object_id, property_id, array_index=None)",
        "Read a property from a device by instance number (auto-routing).\n\n"
        "Looks up the device address from the discovery table."),
    "write_property_to_device": (
        "($self, device_instance, object_id, property_id, value, priority=None, array_index=None)",
        "Write a property on a device by instance number (auto-routing)."),
    "read_property_multiple_from_device": (
        "($self, device_instance, specs)",
        "Read multiple properties from a device by instance number (auto-routing)."),
    "write_property_multiple_to_device": (
        "($self, device_instance, specs)",
        "Write multiple properties to a device by instance number (auto-routing)."),
}


@pytest.mark.parametrize("name", sorted(METHOD_TEXTS))
def test_method_texts(name):
    method = getattr(BACnetClient, name)
    assert (method.__text_signature__, method.__doc__) == METHOD_TEXTS[name]


@pytest.mark.parametrize(
    "name, args, error, text",
    [
        ("read_property_from_device", (-1, DEVICE, NAME), OverflowError, "device_instance"),
        ("read_property_from_device", (2**32, DEVICE, NAME), OverflowError, "device_instance"),
        ("read_property_from_device", ("1", DEVICE, NAME), TypeError, "device_instance"),
        ("read_property_from_device", (1, 8, NAME), TypeError, "object_id"),
        ("write_property_to_device", (1, AV1, PV, 1.5), TypeError, "value"),
        ("write_property_to_device", (1, AV1, PV, PropertyValue.real(1.0), 256), OverflowError, "priority"),
        ("read_property_multiple_from_device", (1, "specs"), TypeError, "specs"),
        ("read_property_multiple_from_device", (1, [(AV1, [(85, None)])]), TypeError, "specs"),
        ("write_property_multiple_to_device", (1, [(AV1, [(PV, 1.0, None, None)])]), TypeError, "specs"),
    ],
)
@pytest.mark.asyncio
async def test_argument_errors_at_the_call(name, args, error, text):
    with pytest.raises(error, match=text):
        getattr(loopback_client(), name)(*args)


@pytest.mark.asyncio
async def test_unstarted_client_fails_before_the_table_is_looked_at():
    client = loopback_client()
    calls = [
        client.read_property_from_device(99, DEVICE, NAME),
        client.write_property_to_device(99, AV1, PV, PropertyValue.real(1.0), 0),
        client.read_property_multiple_from_device(99, [(DEVICE, [(NAME, None)])]),
        client.write_property_multiple_to_device(99, []),
    ]
    for call in calls:
        with pytest.raises(RuntimeError) as caught:
            await call
        assert str(caught.value) == NOT_STARTED


# ---- a bacpypes3 device on the loopback network ----


@pytest.fixture(scope="module")
def peer():
    with running_peer("127.0.0.2/8:47808", PEER_INSTANCE, 260, "--objects") as process:
        yield process


@pytest.mark.asyncio
async def test_direct_device(peer):
    async with loopback_client() as client:
        # Nothing is looked up on the network: the device must be known.
        for instance in (PEER_INSTANCE, 4194304, 2**32 - 1):
            with pytest.raises(v.BacnetError) as caught:
                await client.read_property_from_device(instance, DEVICE, NAME)
            assert type(caught.value) is v.BacnetError
            assert str(caught.value) == f"encoding error: device {instance} not in device table"

        await client.discover(1000, PEER_INSTANCE, PEER_INSTANCE)
        assert await client.read_property_from_device(PEER_INSTANCE, DEVICE, NAME) == \
            PropertyValue.character_string("peer-1234")
        # An array read whole comes back whole.
        objects = await client.read_property_from_device(PEER_INSTANCE, DEVICE, PropertyIdentifier.OBJECT_LIST)
        assert objects.tag == "list" and AV1 in objects.value
        assert await client.read_property_from_device(
            PEER_INSTANCE, DEVICE, PropertyIdentifier.OBJECT_LIST, 0) == PropertyValue.unsigned(len(objects.value))

        assert await client.write_property_to_device(PEER_INSTANCE, AV1, PV, PropertyValue.real(42.5), 8) is None
        assert await client.read_property_from_device(PEER_INSTANCE, AV1, PV) == PropertyValue.real(42.5)
        # Any priority goes out; the device refuses it.
        for priority in (0, 17):
            with pytest.raises(v.BacnetError):
                await client.write_property_to_device(PEER_INSTANCE, AV1, PV, PropertyValue.real(1.0), priority)

        assert await client.write_property_multiple_to_device(
            PEER_INSTANCE, [(AV1, [(PV, PropertyValue.real(7.0), 8, None)])]) is None
        results = await client.read_property_multiple_from_device(
            PEER_INSTANCE, [(AV1, [(PV, None), (NAME, None)])])
        assert results == [{"object_id": AV1, "results": [
            {"property_id": PV, "array_index": None, "value": PropertyValue.real(7.0), "error": None},
            {"property_id": NAME, "array_index": None, "value": PropertyValue.character_string("av-1"),
             "error": None},
        ]}]

        # An entry added by hand is used as it is.
        await client.add_device(77, "127.0.0.2:47808")
        assert await client.read_property_from_device(77, AV1, NAME) == PropertyValue.character_string("av-1")


# ---- a device behind a scripted router ----

ROUTER = ("127.0.0.21", 47831)
CLIENT = ("127.0.0.1", 47808)
ROUTED_INSTANCE = 10
# From network 5, station 0x0A: I-Am of DEVICE 10, max APDU 480, no
# segmentation, vendor 7.
ROUTED_I_AM = bytes.fromhex("0108 0005 01 0a" "1000 c40200000a 2201e0 9103 2107")


class Router(UdpPeer):
    """Answers a confirmed request for network 5, station 0x0A with the APDU
    `answer(service_choice, invoke_id)`, sent back with SNET/SADR; records
    the NPDU header and APDU of each request."""

    def __init__(self, answer):
        self.answer = answer
        self.requests = []
        super().__init__(ROUTER)

    def received(self, data, source):
        header, apdu = data[4:11], data[11:]
        self.requests.append((header, apdu))
        if header == bytes.fromhex("0124 0005 01 0a ff"):
            self.sock.sendto(bvlc(bytes.fromhex("0108 0005 01 0a") + self.answer(apdu[3], apdu[2])), source)

    def announce(self):
        self.sock.sendto(bvlc(ROUTED_I_AM), CLIENT)


def routed_answer(service, invoke_id):
    if service == 12:  # ReadProperty of DEVICE 10 OBJECT_NAME: "routed"
        return bytes([0x30, invoke_id, 12]) + bytes.fromhex("0c0200000a 194d 3e 750700726f75746564 3f")
    if service == 14:  # ReadPropertyMultiple: DEVICE 10 VENDOR_IDENTIFIER 7
        return bytes([0x30, invoke_id, 14]) + bytes.fromhex("0c0200000a 1e 2978 4e 2107 4f 1f")
    return bytes([0x20, invoke_id, service])  # SimpleACK


@pytest.fixture
def router():
    with Router(routed_answer) as scripted:
        yield scripted


@pytest.mark.asyncio
async def test_routed_device(router):
    async with loopback_client() as client:
        router.announce()
        device = await wait_for_device(client, ROUTED_INSTANCE)
        assert (device.mac_address, device.source_network, device.source_address) == (
            bytes([127, 0, 0, 21, 0xBA, 0xD7]), 5, b"\x0a")
        routed = ObjectIdentifier(ObjectType.DEVICE, ROUTED_INSTANCE)

        assert await client.read_property_from_device(ROUTED_INSTANCE, routed, NAME) == \
            PropertyValue.character_string("routed")
        assert await client.write_property_to_device(
            ROUTED_INSTANCE, AV1, PV, PropertyValue.real(2.0), 0, 3) is None
        results = await client.read_property_multiple_from_device(
            ROUTED_INSTANCE, [(routed, [(PropertyIdentifier.VENDOR_IDENTIFIER, None)])])
        assert results[0]["results"][0]["value"] == PropertyValue.unsigned(7)
        assert await client.write_property_multiple_to_device(
            ROUTED_INSTANCE, [(AV1, [(PV, PropertyValue.real(3.0), None, None)])]) is None

    # Every request went to the router, for network 5 station 0x0A.
    assert [header.hex() for header, _ in router.requests] == ["01240005010aff"] * 4
    assert [apdu[3] for _, apdu in router.requests] == [12, 15, 14, 16]
    assert router.requests[0][1][4:] == bytes.fromhex("0c0200000a 194d")
    # Priority 0 is sent as it is.
    assert router.requests[1][1][4:] == bytes.fromhex("0c00800001 1955 2903 3e 4440000000 3f 4900")
