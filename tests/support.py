"""What the loopback tests share: clients, scripted UDP peers, and the
bacpypes3 and bac-py peer processes, started for a test and stopped after
it."""

import asyncio
import contextlib
import os
import queue
import socket
import struct
import subprocess
import sys
import threading
import time

import pytest
import pytest_asyncio

from varno_bacnet import BACnetClient, PropertyValue

PEERS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "peers")
DEVICE_SCRIPT = os.path.join(PEERS, "bacpypes3_device.py")
SERVICES_SCRIPT = os.path.join(PEERS, "bacpypes3_services_device.py")
BACPY_DEVICE_SCRIPT = os.path.join(PEERS, "bacpy_device.py")
# bac-py needs Python 3.13, which has a venv of its own (`make bacpy-venv`).
BACPY_PYTHON = os.path.normpath(os.path.join(PEERS, os.pardir, os.pardir, ".venv-bacpy", "bin", "python"))
# How long a peer may take to start, and to show what a test waits for from
# it (a request, a printed line, an entry in the client's table): against a
# hang, not a slow machine; each wait ends as soon as what it waits for is
# there.
PEER_START_S = 30
PEER_WAIT_S = 10


def kernel_drops(address):
    """The datagrams the system dropped at the UDP socket bound to `address`
    (ip, port) for want of room in its receive buffer."""
    ip, port = address
    local = f"{int.from_bytes(socket.inet_aton(ip), 'little'):08X}:{port:04X}"
    with open("/proc/net/udp") as table:
        rows = [line.split() for line in table.readlines()[1:]]
    drops = [int(row[-1]) for row in rows if row[1] == local]
    assert len(drops) == 1, f"no one socket on {ip}:{port}: {rows}"
    return drops[0]


def bvlc(npdu):
    """`npdu` in an Original-Unicast-NPDU."""
    return b"\x81\x0a" + (len(npdu) + 4).to_bytes(2, "big") + npdu


def answer_frame(apdu):
    """The datagram that carries `apdu` as an answer (no reply expected)."""
    return bvlc(b"\x01\x00" + apdu)


def recipient_entry(host, port, confirmed=False):
    """A Recipient_List entry: every day, all day, by address on the local
    network, process 1, for every transition."""
    mac = bytes(int(octet) for octet in host.split(".")) + port.to_bytes(2, "big")
    return PropertyValue.list([
        PropertyValue.bit_string(1, b"\xfe"),
        PropertyValue.time(0, 0, 0, 0),
        PropertyValue.time(23, 59, 59, 99),
        PropertyValue.list([PropertyValue.unsigned(0), PropertyValue.octet_string(mac)]),
        PropertyValue.unsigned(1),
        PropertyValue.boolean(confirmed),
        PropertyValue.bit_string(5, b"\xe0"),
    ])


# ---- argument errors ----


def conversion_note(raised):
    """The parameter that the note of a raised conversion error names
    ("while processing 'x'"), as the server's and the hub's methods note
    them, or None without a note. The message itself never names it."""
    notes = getattr(raised.value, "__notes__", None)
    if notes is None:
        return None
    assert len(notes) == 1 and notes[0].startswith("while processing '") and notes[0].endswith("'"), notes
    assert not str(raised.value).startswith("argument '"), str(raised.value)
    return notes[0][len("while processing '"):-1]


# ---- clients ----


def client(timeout_ms=500):
    """A client on any free port of 127.0.0.1."""
    return BACnetClient("127.0.0.1", 0, "127.255.255.255", apdu_timeout_ms=timeout_ms)


def loopback_client():
    """A client on 127.0.0.1:47808, where the bacpypes3 peers answer."""
    return BACnetClient(interface="127.0.0.1", port=47808, broadcast_address="127.255.255.255",
                        apdu_timeout_ms=1500)


async def wait_for_device(client, instance, present=True):
    """The table's entry of `instance` once it is there (or None once it is
    gone), polled for at most PEER_WAIT_S."""
    deadline = time.monotonic() + PEER_WAIT_S
    for _ in range(int(PEER_WAIT_S / 0.05)):
        device = await client.get_device(instance)
        if (device is not None) == present or time.monotonic() > deadline:
            return device
        await asyncio.sleep(0.05)
    return device


async def in_flight(count, operation, concurrency=32, limit_s=60):
    """`operation(i)` for i in range(count), `concurrency` of them at a time,
    within `limit_s` seconds; their results in the order of i."""
    indices = iter(range(count))
    results = [None] * count

    async def worker():
        for i in indices:
            results[i] = await operation(i)

    await asyncio.wait_for(asyncio.gather(*(worker() for _ in range(concurrency))), limit_s)
    return results


# ---- a scripted peer on the test's event loop ----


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
            self.transport.sendto(answer_frame(self.answers.pop(0)(data[8], data[9])), addr)

    async def requests_after(self, count):
        """The requests once `count` of them arrived, waiting at most
        PEER_WAIT_S."""
        deadline = time.monotonic() + PEER_WAIT_S
        while len(self.requests) < count and time.monotonic() < deadline:
            self.arrived.clear()
            with contextlib.suppress(asyncio.TimeoutError):
                await asyncio.wait_for(self.arrived.wait(), 0.2)
        return self.requests


@contextlib.asynccontextmanager
async def scripted_peer(host):
    """A ScriptedPeer on a free port of `host`, its `address` as text."""
    loop = asyncio.get_running_loop()
    transport, protocol = await loop.create_datagram_endpoint(ScriptedPeer, local_addr=(host, 0))
    protocol.address = f"{host}:{transport.get_extra_info('sockname')[1]}"
    try:
        yield protocol
    finally:
        transport.close()


def scripted_peer_fixture(host):
    """A `peer` fixture: a ScriptedPeer on `host` for each test."""

    async def peer():
        async with scripted_peer(host) as protocol:
            yield protocol

    return pytest_asyncio.fixture(peer, name="peer")


def octets(data):
    """`data` as bytes, from hex text or bytes."""
    return bytes.fromhex(data) if isinstance(data, str) else data


def simple_ack(invoke, service):
    return bytes([0x20, invoke, service])


def complex_ack(data):
    return lambda invoke, service: bytes([0x30, invoke, service]) + octets(data)


def error(error_class, error_code):
    return lambda invoke, service: bytes([0x50, invoke, service, 0x91, error_class, 0x91, error_code])


def assert_confirmed(datagram, service, data):
    """`datagram` is the confirmed request `service` carrying `data` (hex or
    bytes), whatever its invoke id."""
    npdu = b"\x01\x04\x02\x05" + bytes([datagram[8], service]) + octets(data)
    assert datagram.hex(" ") == bvlc(npdu).hex(" ")


# ---- scripted peers on a thread of their own ----


class UdpPeer:
    """A UDP socket served by a thread for at most `lifetime` seconds:
    `received(data, source)` sees each datagram, and `idle()` runs after
    each datagram or each `wait` seconds without one."""

    size = 2048
    wait = 0.05
    lifetime = 60

    def __init__(self, address):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(address)
        self.sock.settimeout(self.wait)
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        deadline = time.monotonic() + self.lifetime
        while not self.stopping.is_set() and time.monotonic() < deadline:
            try:
                data, source = self.sock.recvfrom(self.size)
            except socket.timeout:
                data = None
            if data is not None:
                self.received(data, source)
            self.idle()

    def received(self, data, source):
        pass

    def idle(self):
        pass

    def close(self):
        self.stopping.set()
        self.thread.join(timeout=5)
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class ServicePeer(UdpPeer):
    """A BACnet/IPv4 peer on a free port of `host`: records every request's
    NPDU control octet and APDU, and answers confirmed requests as scripted
    (service choice -> function of the invoke id giving the answer APDU)."""

    size = 4096
    lifetime = 120

    def __init__(self, host):
        self.answers = {}
        self.requests = queue.Queue()
        super().__init__((host, 0))
        self.address = f"{host}:{self.sock.getsockname()[1]}"

    def received(self, frame, source):
        if frame[:2] != b"\x81\x0a" or struct.unpack(">H", frame[2:4])[0] != len(frame):
            return
        control, apdu = frame[5], frame[6:]
        self.requests.put((control, apdu))
        if apdu[0] >> 4 == 0 and apdu[3] in self.answers:
            self.sock.sendto(answer_frame(self.answers[apdu[3]](apdu[2])), source)

    def confirmed(self, choice):
        """The service data of the next request, which must be a confirmed
        request of `choice` asking for a reply."""
        control, apdu = self.requests.get(timeout=PEER_WAIT_S)
        assert control == 0x04
        assert apdu[0] & 0xF8 == 0 and apdu[3] == choice, apdu.hex()
        return apdu[4:]

    def unconfirmed(self, choice):
        control, apdu = self.requests.get(timeout=PEER_WAIT_S)
        assert control == 0x00
        assert apdu[:2] == bytes([0x10, choice]), apdu.hex()
        return apdu[2:]


def service_peer_fixture(host):
    """A `peer` fixture: a ServicePeer on `host` for each test."""

    def peer():
        with ServicePeer(host) as p:
            yield p

    return pytest.fixture(peer, name="peer")


def started_client_fixture(timeout_ms):
    """A `client` fixture: a started client on any free port of 127.0.0.1."""

    async def started():
        async with client(timeout_ms) as c:
            yield c

    return pytest_asyncio.fixture(started, name="client")


def simple_ack_to(choice):
    """A ServicePeer answer: SimpleACK of `choice`."""
    return lambda invoke: bytes([0x20, invoke, choice])


def complex_ack_to(choice, data):
    """A ServicePeer answer: ComplexACK of `choice` carrying `data`."""
    return lambda invoke: bytes([0x30, invoke, choice]) + data


# ---- peer processes ----


@contextlib.contextmanager
def running_script(*argv, python=sys.executable):
    """A Python script, run by `python`, that printed "ready", stopped by
    closing its stdin and reaped when the block ends."""
    process = subprocess.Popen(
        [python, *argv],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
    )
    try:
        ready = []
        reader = threading.Thread(target=lambda: ready.append(process.stdout.readline()), daemon=True)
        reader.start()
        reader.join(timeout=PEER_START_S)
        if ready != ["ready\n"]:
            process.kill()
            pytest.fail(f"peer did not start: {process.communicate(timeout=5)[1][-2000:]}")
        yield process
    finally:
        with contextlib.suppress(Exception):
            process.stdin.close()
        try:
            process.wait(timeout=5)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait(timeout=5)


def running_peer(address, instance, vendor, *options):
    """The plain bacpypes3 device (tests/peers/bacpypes3_device.py)."""
    return running_script(DEVICE_SCRIPT, address, str(instance), str(vendor), *options)


def has_bacpy():
    return os.access(BACPY_PYTHON, os.X_OK)


def running_bacpy_device(address, instance):
    """The bac-py device (tests/peers/bacpy_device.py) on `address`
    (ADDRESS/PREFIX:PORT), under the Python of .venv-bacpy."""
    return running_script(BACPY_DEVICE_SCRIPT, address, str(instance), "300", python=BACPY_PYTHON)


class Device:
    """A peer process and the lines it printed."""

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
        at most PEER_WAIT_S; the device prints its lines in no fixed order."""
        deadline = time.monotonic() + PEER_WAIT_S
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


def services_device_fixture(address, instance):
    """A module's `device` fixture: the bacpypes3 device that serves and
    prints the management, file, object and alarm services
    (tests/peers/bacpypes3_services_device.py), as a Device."""

    def device():
        with running_script(SERVICES_SCRIPT, address, str(instance)) as process:
            yield Device(process)

    return pytest.fixture(device, scope="module", name="device")
