"""BACnetClient.reinitialize_device, device_communication_control,
time_synchronization and utc_time_synchronization: the checks at the call,
the requests on the wire, and a bacpypes3 device that serves them."""


import pytest

import varno_bacnet as v
from varno_bacnet import BACnetClient, EnableDisable, ReinitializedState

from support import assert_confirmed, client, scripted_peer_fixture, services_device_fixture, simple_ack

NOT_STARTED = "client not started \u2014 use 'async with'"
ADDRESS = "127.0.0.1:47808"
DATE = (2026, 3, 14, 6)
TIME = (12, 30, 0, 0)


# ---- a scripted peer ----


peer = scripted_peer_fixture("127.0.0.11")


# ---- at the call ----

METHOD_TEXTS = {
    "reinitialize_device": ("($self, address, reinitialized_state, password=None)",
                            "Send a ReinitializeDevice request."),
    "device_communication_control": ("($self, address, enable_disable, time_duration=None, password=None)",
                                     "Send a DeviceCommunicationControl request."),
    "time_synchronization": ("($self, address, date, time)",
                             "Send a TimeSynchronization request (unconfirmed) to a remote device.\n\n"
                             "`date` is `(year, month, day, day_of_week)` where year is the full year\n"
                             "(e.g. 2026), month 1-12, day 1-31, day_of_week 1=Monday..7=Sunday\n"
                             "(or 255 for unspecified).\n"
                             "`time` is `(hour, minute, second, hundredths)`."),
    "utc_time_synchronization": ("($self, address, date, time)",
                                 "Send a UTCTimeSynchronization request (unconfirmed) to a remote device.\n\n"
                                 "Same argument format as `time_synchronization`."),
}


@pytest.mark.parametrize("name", sorted(METHOD_TEXTS))
def test_signature_and_doc(name):
    method = getattr(BACnetClient, name)
    assert (method.__text_signature__, method.__doc__) == METHOD_TEXTS[name]


@pytest.mark.parametrize(
    "name, args, kwargs, error, text",
    [
        ("reinitialize_device", (ADDRESS, 1), {}, TypeError, "reinitialized_state"),
        ("reinitialize_device", (ADDRESS, EnableDisable.ENABLE), {}, TypeError, "reinitialized_state"),
        ("reinitialize_device", (ADDRESS, ReinitializedState.COLDSTART), {"password": b"pw"}, TypeError, "password"),
        ("device_communication_control", (ADDRESS, 0), {}, TypeError, "enable_disable"),
        ("device_communication_control", (ADDRESS, EnableDisable.ENABLE, 65536), {}, OverflowError, "time_duration"),
        ("device_communication_control", (ADDRESS, EnableDisable.ENABLE, -1), {}, OverflowError, "time_duration"),
        ("device_communication_control", (ADDRESS, EnableDisable.ENABLE, "5"), {}, TypeError, "time_duration"),
        ("device_communication_control", (ADDRESS, EnableDisable.ENABLE), {"password": 5}, TypeError, "password"),
        ("time_synchronization", (ADDRESS, list(DATE), TIME), {}, TypeError, "date"),
        ("time_synchronization", (ADDRESS, DATE[:3], TIME), {}, TypeError, "date"),
        ("time_synchronization", (ADDRESS, DATE + (1,), TIME), {}, TypeError, "date"),
        ("time_synchronization", (ADDRESS, DATE, list(TIME)), {}, TypeError, "time"),
        ("time_synchronization", (ADDRESS, DATE, (12, 30, 0)), {}, TypeError, "time"),
        ("time_synchronization", (ADDRESS, (65536, 3, 14, 6), TIME), {}, OverflowError, "date"),
        ("time_synchronization", (ADDRESS, (2026, 256, 14, 6), TIME), {}, OverflowError, "date"),
        ("time_synchronization", (ADDRESS, DATE, (12, 30, 0, -1)), {}, OverflowError, "time"),
        ("utc_time_synchronization", (ADDRESS, DATE, (12, "30", 0, 0)), {}, TypeError, "time"),
        ("utc_time_synchronization", (ADDRESS, None, TIME), {}, TypeError, "date"),
        # Years the year octet cannot carry.
        ("time_synchronization", (ADDRESS, (1899, 3, 14, 6), TIME), {}, ValueError, "^year must be 1900..=2155, got 1899$"),
        ("time_synchronization", (ADDRESS, (0, 3, 14, 6), TIME), {}, ValueError, "^year must be 1900..=2155, got 0$"),
        ("utc_time_synchronization", (ADDRESS, (2156, 1, 1, 1), TIME), {}, ValueError,
         "^year must be 1900..=2155, got 2156$"),
        ("utc_time_synchronization", (ADDRESS, (65535, 1, 1, 1), TIME), {}, ValueError, "got 65535"),
    ],
)
@pytest.mark.asyncio
async def test_refused_at_the_call(name, args, kwargs, error, text):
    with pytest.raises(error, match=text):
        getattr(client(), name)(*args, **kwargs)


@pytest.mark.parametrize(
    "name, args",
    [
        ("reinitialize_device", (ReinitializedState.WARMSTART,)),
        ("device_communication_control", (EnableDisable.DISABLE, 5, "pw")),
        ("time_synchronization", (DATE, TIME)),
        ("utc_time_synchronization", (DATE, TIME)),
    ],
)
@pytest.mark.asyncio
async def test_unstarted_client_reads_the_address_first(name, args):
    with pytest.raises(RuntimeError) as caught:
        await getattr(client(), name)(ADDRESS, *args)
    assert str(caught.value) == NOT_STARTED
    with pytest.raises(ValueError):
        await getattr(client(), name)("not an address", *args)


# ---- on the wire ----


@pytest.mark.parametrize(
    "name, args, datagram",
    [
        ("time_synchronization", (DATE, TIME), "81 0a 00 12 01 00 10 06 a4 7e 03 0e 06 b4 0c 1e 00 00"),
        ("utc_time_synchronization", (DATE, TIME), "81 0a 00 12 01 00 10 09 a4 7e 03 0e 06 b4 0c 1e 00 00"),
        # The edges of the year; nothing else is judged.
        ("time_synchronization", ((1900, 13, 32, 0), (24, 60, 60, 100)),
         "81 0a 00 12 01 00 10 06 a4 00 0d 20 00 b4 18 3c 3c 64"),
        ("utc_time_synchronization", ((2155, 255, 255, 255), (255, 255, 255, 255)),
         "81 0a 00 12 01 00 10 09 a4 ff ff ff ff b4 ff ff ff ff"),
    ],
)
@pytest.mark.asyncio
async def test_time_synchronization_datagrams(peer, name, args, datagram):
    async with client() as c:
        assert await getattr(c, name)(peer.address, *args) is None
        requests = await peer.requests_after(1)
    assert [r.hex(" ") for r in requests] == [datagram]


PASSWORD_30 = "abcdefghijklmnopqrstuvwxyz0123"


@pytest.mark.parametrize(
    "name, args, kwargs, service, data",
    [
        ("reinitialize_device", (ReinitializedState.COLDSTART,), {}, 20, "09 00"),
        ("reinitialize_device", (ReinitializedState.WARMSTART, None), {}, 20, "09 01"),
        ("reinitialize_device", (ReinitializedState.from_raw(300),), {"password": ""}, 20, "0a 01 2c 19 00"),
        ("reinitialize_device", (ReinitializedState.WARMSTART, PASSWORD_30), {}, 20,
         "09 01 1d 1f 00 " + PASSWORD_30.encode().hex(" ")),
        ("device_communication_control", (EnableDisable.DISABLE,), {}, 17, "19 01"),
        ("device_communication_control", (EnableDisable.DISABLE, 0), {}, 17, "09 00 19 01"),
        ("device_communication_control", (EnableDisable.DISABLE_INITIATION, 65535, "pw"), {}, 17,
         "0a ff ff 19 02 2b 00 70 77"),
        ("device_communication_control", (EnableDisable.from_raw(9),), {"password": ""}, 17, "19 09 29 00"),
    ],
)
@pytest.mark.asyncio
async def test_confirmed_requests(peer, name, args, kwargs, service, data):
    peer.answers = [simple_ack]
    async with client() as c:
        assert await getattr(c, name)(peer.address, *args, **kwargs) is None
    assert len(peer.requests) == 1
    assert_confirmed(peer.requests[0], service, data)


@pytest.mark.asyncio
async def test_confirmed_failures(peer):
    peer.answers = [lambda invoke, service: bytes([0x50, invoke, service, 0x91, 4, 0x91, 26]),
                    lambda invoke, service: bytes([0x60, invoke, 0x09])]
    async with client() as c:
        with pytest.raises(v.BacnetProtocolError) as protocol_error:
            await c.reinitialize_device(peer.address, ReinitializedState.COLDSTART, "wrong")
        with pytest.raises(v.BacnetRejectError) as reject:
            await c.device_communication_control(peer.address, EnableDisable.ENABLE)
    assert (protocol_error.value.error_class, protocol_error.value.error_code) == (4, 26)
    assert reject.value.reason == 9


# ---- against a bacpypes3 device ----

DEVICE_ADDRESS = "127.0.0.12:47822"


device = services_device_fixture("127.0.0.12/8:47822", 4321)


@pytest.mark.asyncio
async def test_device_communication_control_reaches_the_device(device):
    async with client() as c:
        assert await c.device_communication_control(DEVICE_ADDRESS, EnableDisable.DISABLE, 5, "secret") is None
        assert await device.printed("communication-control") == "communication-control disable 5"
        assert await c.device_communication_control(DEVICE_ADDRESS, EnableDisable.ENABLE, None, "secret") is None
        assert await device.printed("communication-control") == "communication-control enable None"
        for password in ("wrong", None):
            with pytest.raises(v.BacnetProtocolError) as caught:
                await c.device_communication_control(DEVICE_ADDRESS, EnableDisable.DISABLE_INITIATION,
                                                     password=password)
            assert (caught.value.error_class, caught.value.error_code) == (4, 26)


@pytest.mark.asyncio
async def test_reinitialize_device_reaches_the_device(device):
    async with client() as c:
        assert await c.reinitialize_device(DEVICE_ADDRESS, ReinitializedState.WARMSTART, "secret") is None
        assert await device.printed("reinitialize") == "reinitialize warmstart"
        with pytest.raises(v.BacnetProtocolError) as caught:
            await c.reinitialize_device(DEVICE_ADDRESS, ReinitializedState.COLDSTART)
        assert (caught.value.error_class, caught.value.error_code) == (4, 26)


@pytest.mark.asyncio
async def test_time_synchronization_reaches_the_device(device):
    async with client() as c:
        assert await c.time_synchronization(DEVICE_ADDRESS, DATE, TIME) is None
        assert await device.printed("time-synchronization") == "time-synchronization 126,3,14,6 12,30,0,0"
        assert await c.utc_time_synchronization(DEVICE_ADDRESS, (2155, 1, 2, 3), (4, 5, 6, 7)) is None
        assert await device.printed("utc-time-synchronization") == "utc-time-synchronization 255,1,2,3 4,5,6,7"
