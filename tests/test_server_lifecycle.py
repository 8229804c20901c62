"""BACnetServer construction, registration, start and stop on loopback:
the pending list across starts, failed starts that keep the registrations,
and the refusals of start."""

import contextlib
import logging
import socket

import pytest

import varno_bacnet as v
from varno_bacnet import BACnetServer, ObjectIdentifier, ObjectType, PropertyIdentifier, PropertyValue

from support import conversion_note

HOST = "127.0.0.91"
P = PropertyIdentifier
AI1 = ObjectIdentifier(ObjectType.ANALOG_INPUT, 1)
AV2 = ObjectIdentifier(ObjectType.ANALOG_VALUE, 2)


def server(instance=6101, name="py-server", **options):
    """A server on a free port of HOST."""
    return BACnetServer(instance, name, HOST, options.pop("port", 0), "127.255.255.255", **options)


@contextlib.contextmanager
def held_port():
    """A UDP port of HOST held by a socket that does not share it."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((HOST, 0))
    try:
        yield sock.getsockname()[1]
    finally:
        sock.close()


def test_construction_stores_without_checking():
    assert BACnetServer(1)._pending_registration_count() == 0
    BACnetServer(4194304, transport="BIP", interface="not an address", mstp_mac=200)
    BACnetServer(1, sc_vmac=b"\x01\x02\x03")
    with pytest.raises(TypeError, match="^expected bytes, bytearray or a sequence") as raised:
        BACnetServer(1, sc_vmac="010203040506")
    assert conversion_note(raised) == "sc_vmac"
    with pytest.raises(OverflowError, match="^70000 is outside 0..=65535") as raised:
        BACnetServer(1, port=70000)
    assert conversion_note(raised) == "port"
    with pytest.raises(OverflowError, match="^item 5: 256 is outside 0..=255") as raised:
        BACnetServer(1, sc_vmac=[2, 0, 0, 0, 0, 256])
    assert conversion_note(raised) == "sc_vmac"
    with pytest.raises(TypeError):
        BACnetServer(1, "n", "0.0.0.0", 47808, "255.255.255.255", "bip", None, None, None, None, None, None,
                     None, None, None, None, None)  # serial_port is keyword-only
    with pytest.raises(OverflowError, match="^65536 is outside 0..=65535") as raised:
        BACnetServer(1, vendor_id=65536)
    assert conversion_note(raised) == "vendor_id"


def test_registration_refusals_leave_the_list_unchanged():
    s = server()
    s.add_analog_input(1, "a")
    s.add_analog_value(1, "same instance, other type")
    s.add_binary_value(4194303, "")
    with pytest.raises(ValueError, match=r"ANALOG_INPUT,1"):
        s.add_analog_input(1, "another name")
    with pytest.raises(v.BacnetError, match="4194304.*4194303"):
        s.add_binary_value(4194304, "b")
    for add, args, kwargs, error, noted in [
        (s.add_analog_value, (-1, "b"), {}, OverflowError, "instance"),
        (s.add_binary_value, (1, b"x"), {}, TypeError, "name"),
        (s.add_analog_input, (2, "t"), {"present_value": "warm"}, TypeError, "present_value"),
    ]:
        with pytest.raises(error) as raised:
            add(*args, **kwargs)
        assert conversion_note(raised) == noted
    assert s._pending_registration_count() == 3


def test_a_start_without_a_running_loop_keeps_the_registrations():
    s = server()
    s.add_analog_input(1, "zone")
    with pytest.raises(RuntimeError):
        s.start()
    assert s._pending_registration_count() == 1
    with pytest.raises(ValueError, match=r"ANALOG_INPUT,1"):
        s.add_analog_input(1, "again")


@pytest.mark.asyncio
async def test_start_stop_and_start_again():
    s = server()
    s.add_analog_input(1, "zone", present_value=21.5)
    s.add_analog_value(2, "setpoint")
    assert await s.stop() is None  # never started
    assert await s.start() is None
    assert s._pending_registration_count() == 0
    with pytest.raises(RuntimeError, match="cannot add objects after start"):
        s.add_binary_value(1, "late")
    assert s._pending_registration_count() == 0
    with pytest.raises(RuntimeError, match="server already started"):
        s.start()
    assert await s.read_property(AI1, P.PRESENT_VALUE) == PropertyValue.real(21.5)
    await s.stop()
    await s.stop()
    with pytest.raises(RuntimeError, match="server not started"):
        await s.read_property(AI1, P.PRESENT_VALUE)

    # The next device holds only what was registered after the stop.
    s.add_binary_value(1, "late")
    assert s._pending_registration_count() == 1
    await s.start()
    try:
        device = ObjectIdentifier(ObjectType.DEVICE, 6101)
        assert await s.read_property(device, P.OBJECT_LIST) == PropertyValue.list([
            PropertyValue.object_identifier(device),
            PropertyValue.object_identifier(ObjectIdentifier(ObjectType.BINARY_VALUE, 1))])
        with pytest.raises(RuntimeError, match=r"object ANALOG_INPUT,1 not found"):
            await s.read_property(AI1, P.PRESENT_VALUE)
    finally:
        await s.stop()


@pytest.mark.asyncio
@pytest.mark.parametrize("vendor_id", [None, 555])
async def test_the_vendor_identifier_is_the_hosts(caplog, vendor_id):
    """One value for the Device object and the I-Am; 0, ASHRAE's own, by
    default, which the start warns of through logging."""
    caplog.set_level(logging.WARNING, logger="varno_bacnet")
    # On the standard port, where the I-Am's local broadcast reaches a client.
    s = server(port=47808, **({} if vendor_id is None else {"vendor_id": vendor_id}))
    await s.start()
    try:
        device = ObjectIdentifier(ObjectType.DEVICE, 6101)
        assert await s.read_property(device, P.VENDOR_IDENTIFIER) == PropertyValue.unsigned(vendor_id or 0)
        async with v.BACnetClient("127.0.0.92", 47808, "127.255.255.255") as c:
            (found,) = await c.discover(2000, 6101, 6101)
        assert found.vendor_id == (vendor_id or 0)
    finally:
        await s.stop()
    warned = [r for r in caplog.records if r.getMessage().startswith("vendor_id is 0 (ASHRAE reserved)")]
    assert len(warned) == (1 if vendor_id is None else 0)


@pytest.mark.asyncio
async def test_a_start_during_a_stop_runs_once_the_stop_has_ended():
    # On one fixed port: the new device binds what the stopping one releases.
    with held_port() as port:
        pass
    s = server(port=port)
    s.add_analog_input(1, "zone", present_value=21.5)
    await s.start()
    device = ObjectIdentifier(ObjectType.DEVICE, 6101)
    try:
        for _ in range(4):
            stopping = s.stop()
            starting = s.start()  # not refused: it waits for the stop
            assert await stopping is None
            assert await starting is None
            assert await s.local_address() == f"{HOST}:{port}"
            # A new device, of the objects registered since (none).
            assert await s.read_property(device, P.OBJECT_LIST) == PropertyValue.list(
                [PropertyValue.object_identifier(device)])
        with pytest.raises(RuntimeError, match="server already started"):
            s.start()
    finally:
        await s.stop()


@pytest.mark.asyncio
async def test_a_start_that_cannot_bind_keeps_the_registrations():
    with held_port() as port:
        s = server(port=port)
        s.add_analog_input(1, "zone", present_value=19.0)
        s.add_analog_value(2, "setpoint")
        s.add_file(9, "trace")
        s.set_file_data(9, b"kept")
        with pytest.raises(v.BacnetError):
            await s.start()
        assert s._pending_registration_count() == 3
        # The objects come back as they were configured.
        assert s.get_file_data(9) == b"kept"
        with pytest.raises(RuntimeError, match="server not started"):
            await s.comm_state()
        # Registered while the port is still held, kept along with the others.
        s.add_binary_value(3, "mode")
        with pytest.raises(ValueError, match=r"ANALOG_VALUE,2"):
            s.add_analog_value(2, "again")
    await s.start()
    try:
        assert s._pending_registration_count() == 0
        assert await s.local_address() == f"{HOST}:{port}"
        assert await s.read_property(AI1, P.PRESENT_VALUE) == PropertyValue.real(19.0)
        assert await s.read_property(AV2, P.OBJECT_NAME) == PropertyValue.character_string("setpoint")
        device = ObjectIdentifier(ObjectType.DEVICE, 6101)
        assert await s.read_property(device, P.OBJECT_LIST, 0) == PropertyValue.unsigned(5)
    finally:
        await s.stop()


@pytest.mark.parametrize(
    "options, error, text",
    [
        ({"name": "zone"}, ValueError, "duplicate object name"),
        ({"instance": 4194304}, v.BacnetError, "4194303"),
        ({"transport": "BIP"}, RuntimeError, r"unknown transport: 'BIP'. Use 'bip', 'ipv6', 'sc', or 'mstp'"),
        ({"interface": "127.0.0.1:47808"}, RuntimeError, "invalid interface: invalid IPv4 address syntax"),
        ({"broadcast_address": "everyone"}, RuntimeError, "invalid broadcast: invalid IPv4 address syntax"),
        ({"transport": "ipv6", "ipv6_interface": "1.2.3.4"}, RuntimeError, "invalid IPv6 interface"),
        ({"transport": "sc", "sc_hub": "wss://127.0.0.1:1", "sc_vmac": b"\x01\x02\x03\x04\x05"}, RuntimeError,
         "sc_vmac must be exactly 6 bytes"),
        ({"transport": "sc", "sc_vmac": b"\x01\x02\x03\x04\x05\x06"}, RuntimeError,
         "sc_hub is required for SC transport"),
        ({"transport": "sc", "sc_hub": "wss://127.0.0.1:1"}, RuntimeError, "sc_vmac is required for SC transport"),
        ({"transport": "sc", "sc_hub": "wss://127.0.0.1:1", "sc_vmac": bytes(6), "sc_client_key": "node.key"},
         RuntimeError, "^TLS config error: encoding error: sc_client_cert and sc_client_key must both be"),
    ],
)
@pytest.mark.asyncio
async def test_failed_starts_keep_the_registrations(options, error, text):
    kwargs = {"interface": HOST, "port": 0, "broadcast_address": "127.255.255.255"}
    kwargs.update({k: val for k, val in options.items() if k not in ("name", "instance")})
    s = BACnetServer(options.get("instance", 6102), options.get("name", "py-server"), **kwargs)
    s.add_analog_input(1, "zone")
    s.add_binary_value(1, "mode")
    with pytest.raises(error, match=text):
        await s.start()
    assert s._pending_registration_count() == 2
    with pytest.raises(RuntimeError, match="server not started"):
        await s.read_property(AI1, P.PRESENT_VALUE)


@pytest.mark.asyncio
async def test_mstp_options_are_refused_by_the_call():
    s = BACnetServer(1, transport="mstp")
    s.add_analog_input(1, "zone")
    with pytest.raises(ValueError, match="serial_port is required for transport='mstp'"):
        s.start()
    with pytest.raises(ValueError, match="mstp_mac must be <= mstp_max_master"):
        BACnetServer(1, transport="mstp", serial_port="/dev/null", mstp_mac=5, mstp_max_master=4).start()
    assert s._pending_registration_count() == 1


@pytest.mark.asyncio
async def test_local_access_before_start_fails_when_awaited():
    s = server()
    calls = [s.comm_state(), s.local_address(), s.read_property(AI1, P.PRESENT_VALUE),
             s.write_property_local(AI1, P.PRESENT_VALUE, PropertyValue.real(1.0)),
             s.set_present_value_local(AI1, PropertyValue.real(1.0))]
    for pending in calls:
        with pytest.raises(RuntimeError, match="server not started"):
            await pending
