"""BACnetClient.reinitialize_device, device_communication_control,
time_synchronization and utc_time_synchronization: the checks at the call,
the requests on the wire, and a bacpypes3 device that serves them."""

import asyncio
import contextlib
import os
import queue
import subprocess
import sys
import threading
import time

import pytest
import pytest_asyncio

import varno_bacnet as v
from varno_bacnet import BACnetClient, EnableDisable, ReinitializedState

NOT_STARTED = "client not started \u2014 use 'async with'"
ADDRESS = "127.0.0.1:47808"
DATE = (2026, 3, 14, 6)
TIME = (12, 30, 0, 0)


# ---- a scripted peer ----


class ScriptedPeer(asyncio.DatagramProtocol):
    """A device that records every datagram and answers each confirmed
    request with the next scripted answer, made from its invoke id and
    service choice."""

    def __init__(self):
        self.requests = []
        self.answers = []
        self.arrived = asyncio.Event()

    def connection_made(self, transport):
        self.transport = transport

    def datagram_received(self, data, addr):
        self.requests.append(data)
        self.arrived.set()
        if self.answers and data[6] >> 4 == 0:
            npdu = b"\x01\x00" + self.answers.pop(0)(data[8], data[9])
            self.transport.sendto(b"\x81\x0a" + (len(npdu) + 4).to_bytes(2, "big") + npdu, addr)

    async def requests_after(self, count):
        """The requests once `count` of them arrived, waiting at most 2 s."""
        deadline = time.monotonic() + 2
        while len(self.requests) < count and time.monotonic() < deadline:
            self.arrived.clear()
            with contextlib.suppress(asyncio.TimeoutError):
                await asyncio.wait_for(self.arrived.wait(), 0.2)
        return self.requests


def simple_ack(invoke, service):
    return bytes([0x20, invoke, service])


def assert_confirmed(datagram, service, data):
    """`datagram` is the confirmed request `service` carrying `data` (hex),
    whatever its invoke id."""
    npdu = b"\x01\x04\x02\x05" + bytes([datagram[8], service]) + bytes.fromhex(data)
    assert datagram.hex(" ") == (b"\x81\x0a" + (len(npdu) + 4).to_bytes(2, "big") + npdu).hex(" ")


@pytest_asyncio.fixture
async def peer():
    loop = asyncio.get_running_loop()
    transport, protocol = await loop.create_datagram_endpoint(ScriptedPeer, local_addr=("127.0.0.11", 0))
    protocol.address = f"127.0.0.11:{transport.get_extra_info('sockname')[1]}"
    try:
        yield protocol
    finally:
        transport.close()


def client(timeout_ms=500):
    return BACnetClient("127.0.0.1", 0, "127.255.255.255", apdu_timeout_ms=timeout_ms)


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

PEER_SCRIPT = os.path.join(os.path.dirname(__file__), "peers", "bacpypes3_services_device.py")
DEVICE_ADDRESS = "127.0.0.12:47822"


class Device:
    """The peer process and the lines it printed."""

    def __init__(self, process):
        self.process = process
        self.lines = queue.Queue()
        self.unclaimed = []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            self.lines.put(line.rstrip("\n"))

    async def printed(self, word):
        """The first line not yet claimed whose first word is `word`, waiting
        at most 3 s; the device prints its lines in no fixed order."""
        deadline = time.monotonic() + 3
        while True:
            for i, line in enumerate(self.unclaimed):
                if line.split(" ")[0] == word:
                    return self.unclaimed.pop(i)
            if time.monotonic() > deadline:
                return None
            try:
                self.unclaimed.append(self.lines.get_nowait())
            except queue.Empty:
                await asyncio.sleep(0.02)


@contextlib.contextmanager
def running_device(address, instance):
    process = subprocess.Popen(
        [sys.executable, PEER_SCRIPT, address, str(instance)],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
    )
    try:
        ready = []
        reader = threading.Thread(target=lambda: ready.append(process.stdout.readline()), daemon=True)
        reader.start()
        reader.join(timeout=15)
        if ready != ["ready\n"]:
            process.kill()
            pytest.fail(f"peer did not start: {process.communicate(timeout=5)[1][-2000:]}")
        yield Device(process)
    finally:
        with contextlib.suppress(Exception):
            process.stdin.close()
        try:
            process.wait(timeout=5)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait(timeout=5)


@pytest.fixture(scope="module")
def device():
    with running_device("127.0.0.12/8:47822", 4321) as running:
        yield running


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
