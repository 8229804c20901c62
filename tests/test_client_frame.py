"""BACnetClient: construction, the asynchronous frame, start and stop, and the
checks every property method makes before anything is sent."""

import asyncio

import pytest

from varno_bacnet import (
    BACnetClient,
    BACnetServer,
    ObjectIdentifier,
    ObjectType,
    PropertyIdentifier,
    PropertyValue,
)

from support import conversion_note

NOT_STARTED = "client not started \u2014 use 'async with'"
AI1 = ObjectIdentifier(ObjectType.ANALOG_INPUT, 1)
PV = PropertyIdentifier.PRESENT_VALUE


def test_construction_stores_without_checking():
    BACnetClient()
    BACnetClient(transport="nonsense")
    BACnetClient(sc_vmac=b"\x01")
    BACnetClient(serial_port="/dev/null", mstp_baud=9600, mstp_mac=3, mstp_max_master=10, mstp_max_info_frames=2)


@pytest.mark.parametrize(
    "kwargs, error, text",
    [
        ({"port": 70000}, OverflowError, "port"),
        ({"interface": 1}, TypeError, "interface"),
        ({"sc_vmac": "abc"}, TypeError, "sc_vmac"),
        ({"apdu_timeout_ms": -1}, OverflowError, "apdu_timeout_ms"),
        ({"mstp_mac": 256}, OverflowError, "mstp_mac"),
    ],
)
def test_construction_refusals(kwargs, error, text):
    # The client names the argument in the message, and notes nothing.
    with pytest.raises(error, match=f"^argument '{text}': ") as raised:
        BACnetClient(**kwargs)
    assert conversion_note(raised) is None


def test_keyword_only_options():
    with pytest.raises(TypeError):
        BACnetClient("0.0.0.0", 47808, "255.255.255.255", 6000, "bip", None, None, None, None, None, None, None,
                     None, "/dev/ttyS0")


def test_methods_need_a_running_loop():
    client = BACnetClient()
    with pytest.raises(RuntimeError):
        client.read_property("127.0.0.1:47808", AI1, PV)


@pytest.mark.asyncio
async def test_unstarted_client_reports_the_address_first():
    client = BACnetClient()
    with pytest.raises(RuntimeError) as caught:
        await client.read_property("127.0.0.1:47808", AI1, PV)
    assert str(caught.value) == NOT_STARTED
    with pytest.raises(ValueError):
        await client.read_property("not an address", AI1, PV)
    # Stopping what never started is nothing.
    assert await client.stop() is None
    assert await client.__aexit__(None, None, None) is None


@pytest.mark.asyncio
@pytest.mark.parametrize(
    "call, error, text",
    [
        (lambda c: c.write_property("127.0.0.1:47808", AI1, PV, PropertyValue.real(1.0), priority=0), ValueError,
         "priority must be 1-16, got 0"),
        (lambda c: c.write_property("127.0.0.1:47808", AI1, PV, PropertyValue.real(1.0), priority=17), ValueError,
         "priority must be 1-16, got 17"),
        (lambda c: c.write_property("127.0.0.1:47808", AI1, PV, PropertyValue.real(1.0), priority=256),
         OverflowError, "priority"),
        (lambda c: c.write_property("127.0.0.1:47808", AI1, PV, 1.0), TypeError, "value"),
        (lambda c: c.read_property("127.0.0.1:47808", 8, PV), TypeError, "object_id"),
        (lambda c: c.read_property("127.0.0.1:47808", AI1, 85), TypeError, "property_id"),
        (lambda c: c.read_property("127.0.0.1:47808", AI1, PV, array_index=-1), OverflowError, "array_index"),
        (lambda c: c.read_property_multiple("127.0.0.1:47808", "specs"), TypeError, "specs"),
        (lambda c: c.read_property_multiple("127.0.0.1:47808", [[AI1, [(PV, None)]]]), TypeError, "specs"),
        (lambda c: c.read_property_multiple("127.0.0.1:47808", [(AI1, [[PV, None]])]), TypeError, "specs"),
        (lambda c: c.read_property_multiple("127.0.0.1:47808", [(1, [(PV, None)])]), TypeError, "specs"),
        (lambda c: c.read_property_multiple("127.0.0.1:47808", [(AI1, [(PV, 2**32)])]), OverflowError, "specs"),
        (lambda c: c.write_property_multiple("127.0.0.1:47808", [(AI1, [(PV, 1.0, None, None)])]), TypeError,
         "specs"),
        (lambda c: c.write_property_multiple("127.0.0.1:47808", [(AI1, [(PV, PropertyValue.real(1.0), 256, None)])]),
         OverflowError, "specs"),
    ],
)
async def test_checks_at_the_call(call, error, text):
    with pytest.raises(error, match=text) as raised:
        call(BACnetClient())
    assert conversion_note(raised) is None


@pytest.mark.asyncio
async def test_write_priorities_at_the_edges_pass_the_check():
    client = BACnetClient()
    for priority in (1, 16, None):
        with pytest.raises(RuntimeError, match="client not started"):
            await client.write_property("127.0.0.1:47808", AI1, PV, PropertyValue.real(1.0), priority=priority)
    # Priorities of a multiple write are the device's to judge.
    with pytest.raises(RuntimeError, match="client not started"):
        await client.write_property_multiple("127.0.0.1:47808", [(AI1, [(PV, PropertyValue.real(1.0), 0, None)])])


@pytest.mark.asyncio
@pytest.mark.parametrize(
    "kwargs, text",
    [
        ({"transport": "BIP"}, "unknown transport: 'BIP'. Use 'bip', 'ipv6', 'sc', or 'mstp'"),
        ({"interface": "10.0.0", "broadcast_address": "nope"}, "invalid interface: invalid IPv4 address syntax"),
        ({"interface": "127.0.0.1", "broadcast_address": "nope"}, "invalid broadcast: invalid IPv4 address syntax"),
        ({"transport": "ipv6", "ipv6_interface": "::g"}, "invalid IPv6 interface: invalid IPv6 address syntax"),
        ({"transport": "sc"}, "sc_hub is required for SC transport"),
        ({"transport": "sc", "sc_hub": "wss://127.0.0.1:1"}, "sc_vmac is required for SC transport"),
        ({"transport": "sc", "sc_hub": "wss://127.0.0.1:1", "sc_vmac": b"\x01" * 5},
         "sc_vmac must be exactly 6 bytes"),
    ],
)
async def test_start_refusals(kwargs, text):
    client = BACnetClient(**kwargs)
    with pytest.raises(RuntimeError) as caught:
        await client.__aenter__()
    assert str(caught.value) == text


@pytest.mark.asyncio
async def test_start_stop_and_start_again_on_loopback():
    client = BACnetClient("127.0.0.1", 0, "127.255.255.255")
    async with client as entered:
        assert entered is client
    assert await client.stop() is None
    async with client:
        pass
    with pytest.raises(RuntimeError, match="client not started"):
        await client.read_property("127.0.0.1:47808", AI1, PV)


@pytest.mark.asyncio
async def test_leaving_through_an_exception_stops_and_reraises():
    client = BACnetClient("127.0.0.1", 0, "127.255.255.255")
    with pytest.raises(KeyError):
        async with client:
            raise KeyError("inside")
    with pytest.raises(RuntimeError, match="client not started"):
        await client.read_property("127.0.0.1:47808", AI1, PV)


@pytest.mark.asyncio
async def test_silent_peer_ends_in_abort_after_the_retries_and_cancellation_frees_the_request():
    from varno_bacnet import BacnetAbortError

    async with BACnetClient("127.0.0.1", 0, "127.255.255.255", apdu_timeout_ms=100) as client:
        loop = asyncio.get_running_loop()
        started = loop.time()
        with pytest.raises(BacnetAbortError) as caught:
            await client.read_property("127.0.0.1:47999", AI1, PV)
        assert caught.value.reason == 10
        assert loop.time() - started >= 0.4  # four transmissions, each waited out
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(client.read_property("127.0.0.1:47999", AI1, PV), 0.05)


@pytest.mark.parametrize("interface", ["0.0.0.0", "127.0.0.1"])
@pytest.mark.asyncio
async def test_entering_a_started_client_again_swaps_in_a_second_one_on_its_fixed_port(interface):
    """The second core client starts while the first still holds the port
    (the default 47808, on the wildcard as on one address), and takes the
    answers from then on; a discovery in flight on the first one ends with
    what it heard."""
    instance = 5403
    device = ObjectIdentifier(ObjectType.DEVICE, instance)
    server = BACnetServer(instance, "answers", "127.0.0.2", 47808, "127.255.255.255")
    await server.start()
    client = BACnetClient(interface, 47808, "127.255.255.255")
    try:
        await client.__aenter__()
        read = lambda: client.read_property("127.0.0.2:47808", device, PropertyIdentifier.OBJECT_IDENTIFIER)
        assert (await read()).value == device
        discovery = asyncio.ensure_future(client.discover(timeout_ms=1000))
        await asyncio.sleep(0.1)
        assert await client.__aenter__() is client
        # Answered at once, not after the 6 s of a lost first try.
        for _ in range(5):
            assert (await asyncio.wait_for(read(), 3)).value == device
        assert [d.object_identifier for d in await discovery] == [device]
        assert (await asyncio.wait_for(read(), 3)).value == device
    finally:
        await client.__aexit__(None, None, None)
        await server.stop()
