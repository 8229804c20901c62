"""The running BACnetServer reached from Python (reads, local writes, the
communication state and the address), and read over the wire by our own
client and by bacpypes3."""

import asyncio
import os
import sys

import pytest
import pytest_asyncio

import varno_bacnet as v
from varno_bacnet import (BACnetClient, BACnetServer, EnableDisable, ErrorClass, ErrorCode, ObjectIdentifier,
                          ObjectType, PropertyIdentifier, PropertyValue)

from support import PEERS, conversion_note

HOST = "127.0.0.92"
INSTANCE = 6201
P = PropertyIdentifier
PV = P.PRESENT_VALUE
DEVICE = ObjectIdentifier(ObjectType.DEVICE, INSTANCE)
AI1 = ObjectIdentifier(ObjectType.ANALOG_INPUT, 1)
AV1 = ObjectIdentifier(ObjectType.ANALOG_VALUE, 1)
BV1 = ObjectIdentifier(ObjectType.BINARY_VALUE, 1)
AI99 = ObjectIdentifier(ObjectType.ANALOG_INPUT, 99)


def raw(error_class, error_code):
    return (error_class.to_raw(), error_code.to_raw())


@pytest_asyncio.fixture(name="server")
async def running_server():
    s = BACnetServer(INSTANCE, "py-device", HOST, 0, "127.255.255.255")
    s.add_analog_input(1, "zone temperature", units=64, present_value=21.5)
    s.add_analog_value(1, "setpoint")
    s.add_binary_value(1, "fan")
    await s.start()
    try:
        yield s
    finally:
        await s.stop()


@pytest.mark.parametrize(
    "object_id, property_id, index, expected",
    [
        (AI1, PV, None, PropertyValue.real(21.5)),
        (AI1, P.UNITS, None, PropertyValue.enumerated(64)),
        (AV1, P.UNITS, None, PropertyValue.enumerated(62)),
        (BV1, P.OBJECT_NAME, None, PropertyValue.character_string("fan")),
        (DEVICE, P.OBJECT_NAME, None, PropertyValue.character_string("py-device")),
        (DEVICE, P.VENDOR_NAME, None, PropertyValue.character_string("Varno BACnet")),
        (DEVICE, P.OBJECT_LIST, 0, PropertyValue.unsigned(4)),
        (DEVICE, P.OBJECT_LIST, 2, PropertyValue.object_identifier(AI1)),
        (DEVICE, P.OBJECT_LIST, 4, PropertyValue.object_identifier(BV1)),
    ],
)
@pytest.mark.asyncio
async def test_read_property(server, object_id, property_id, index, expected):
    assert await server.read_property(object_id, property_id, index) == expected


@pytest.mark.asyncio
async def test_state_and_address(server):
    assert await server.comm_state() == 0
    address = await server.local_address()
    host, port = address.rsplit(":", 1)
    assert host == HOST and 0 < int(port) < 65536
    # No vendor given: 0, ASHRAE's own.
    assert await server.read_property(DEVICE, P.VENDOR_IDENTIFIER) == PropertyValue.unsigned(0)


@pytest.mark.asyncio
async def test_read_and_write_refusals(server):
    with pytest.raises(RuntimeError, match=r"object ANALOG_INPUT,99 not found"):
        await server.read_property(AI99, PV)
    cases = [
        (server.read_property(BV1, P.COV_INCREMENT), raw(ErrorClass.PROPERTY, ErrorCode.UNKNOWN_PROPERTY)),
        (server.write_property_local(AI99, PV, PropertyValue.real(1.0)),
         raw(ErrorClass.OBJECT, ErrorCode.UNKNOWN_OBJECT)),
        (server.set_present_value_local(AI99, PropertyValue.real(1.0)),
         raw(ErrorClass.OBJECT, ErrorCode.UNKNOWN_OBJECT)),
        (server.set_present_value_local(AV1, PropertyValue.real(1.0)),
         raw(ErrorClass.OBJECT, ErrorCode.OPTIONAL_FUNCTIONALITY_NOT_SUPPORTED)),
        (server.write_property_local(AV1, P.OBJECT_NAME, PropertyValue.character_string("fan")),
         raw(ErrorClass.OBJECT, ErrorCode.DUPLICATE_NAME)),
    ]
    for pending, expected in cases:
        with pytest.raises(v.BacnetProtocolError) as caught:
            await pending
        assert (caught.value.error_class, caught.value.error_code) == expected
    assert await server.read_property(AV1, P.OBJECT_NAME) == PropertyValue.character_string("setpoint")
    for call, noted in [
        (lambda: server.write_property_local(AV1, PV, PropertyValue.real(1.0), 300), "priority"),
        (lambda: server.read_property(1, PV), "object_id"),
        (lambda: server.read_property(AI1, 85), "property_id"),
        (lambda: server.set_present_value_local(AI1, 3.5), "value"),
    ]:
        with pytest.raises((OverflowError, TypeError)) as raised:
            call()
        assert conversion_note(raised) == noted


@pytest.mark.asyncio
async def test_local_writes_round_trip(server):
    await server.set_present_value_local(AI1, PropertyValue.real(23.25))
    assert await server.read_property(AI1, PV) == PropertyValue.real(23.25)

    await server.write_property_local(AV1, PV, PropertyValue.real(5.0), 8)
    assert await server.read_property(AV1, PV) == PropertyValue.real(5.0)
    priority_array = await server.read_property(AV1, P.PRIORITY_ARRAY, 8)
    assert priority_array == PropertyValue.real(5.0)
    await server.write_property_local(AV1, PV, PropertyValue.null(), 8)
    assert await server.read_property(AV1, PV) == PropertyValue.real(0.0)  # the relinquish default

    await server.write_property_local(BV1, PV, PropertyValue.enumerated(1))
    assert await server.read_property(BV1, PV) == PropertyValue.enumerated(1)

    await server.write_property_local(AV1, P.OBJECT_NAME, PropertyValue.character_string("set point"))
    assert await server.read_property(AV1, P.OBJECT_NAME) == PropertyValue.character_string("set point")
    # The old name is free again, the new one taken.
    await server.write_property_local(BV1, P.OBJECT_NAME, PropertyValue.character_string("setpoint"))
    with pytest.raises(v.BacnetProtocolError):
        await server.write_property_local(BV1, P.OBJECT_NAME, PropertyValue.character_string("set point"))


@pytest.mark.asyncio
async def test_our_client_reads_the_server(server):
    address = await server.local_address()
    async with BACnetClient("127.0.0.1", 0, "127.255.255.255", apdu_timeout_ms=2000) as client:
        assert await client.read_property(address, AI1, PV) == PropertyValue.real(21.5)
        await server.set_present_value_local(AI1, PropertyValue.real(18.0))
        assert await client.read_property(address, AI1, PV) == PropertyValue.real(18.0)
        await client.write_property(address, AV1, PV, PropertyValue.real(7.5), 10)
        assert await server.read_property(AV1, PV) == PropertyValue.real(7.5)
        with pytest.raises(v.BacnetProtocolError) as caught:
            await client.read_property(address, AI99, PV)
        assert (caught.value.error_class, caught.value.error_code) == raw(ErrorClass.OBJECT,
                                                                          ErrorCode.UNKNOWN_OBJECT)


@pytest.mark.asyncio
async def test_comm_state_follows_device_communication_control_with_the_password():
    s = BACnetServer(INSTANCE + 1, "guarded", HOST, 0, "127.255.255.255", dcc_password="secret")
    await s.start()
    try:
        address = await s.local_address()
        async with BACnetClient("127.0.0.1", 0, "127.255.255.255", apdu_timeout_ms=2000) as client:
            with pytest.raises(v.BacnetProtocolError) as caught:
                await client.device_communication_control(address, EnableDisable.DISABLE, None, "wrong")
            assert (caught.value.error_class, caught.value.error_code) == raw(ErrorClass.SECURITY,
                                                                              ErrorCode.PASSWORD_FAILURE)
            assert await s.comm_state() == 0
            await client.device_communication_control(address, EnableDisable.DISABLE_INITIATION, None, "secret")
            assert await s.comm_state() == 2
            await client.device_communication_control(address, EnableDisable.DISABLE, None, "secret")
            assert await s.comm_state() == 1
            await client.device_communication_control(address, EnableDisable.ENABLE, None, "secret")
            assert await s.comm_state() == 0
    finally:
        await s.stop()


@pytest.mark.asyncio
async def test_bacpypes3_reads_the_server(server):
    address = await server.local_address()
    script = os.path.join(PEERS, "bacpypes3_reader.py")
    process = await asyncio.create_subprocess_exec(
        sys.executable, script, "127.0.0.93/8:47893", address,
        "analog-input:1,present-value", "device:6201,vendor-identifier", "device:6201,object-name",
        stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.PIPE)
    try:
        out, err = await asyncio.wait_for(process.communicate(), 30)
    except asyncio.TimeoutError:
        process.kill()
        await process.wait()
        pytest.fail("the bacpypes3 reader did not finish")
    vendor = (await server.read_property(DEVICE, P.VENDOR_IDENTIFIER)).value
    assert out.decode().splitlines() == ["value 21.5", f"value {vendor}", "value py-device"], err.decode()[-2000:]
