"""The "sc" transport of BACnetClient and BACnetServer: nodes dialling a
BACnet/SC hub on 127.0.0.1 over TLS, with certificates the test makes."""

import asyncio
import base64
import contextlib
import hashlib
import shutil
import ssl
import queue
import struct
import socket
import threading
import time

import pytest

from varno_bacnet import (BACnetClient, BACnetServer, BacnetAbortError, BacnetError, ObjectIdentifier, ObjectType,
                          PropertyIdentifier, PropertyValue, ScHub)

from sc_pki import make_pki

HUB_VMAC = bytes([0x02, 0x00, 0x00, 0x00, 0x00, 0x01])
SERVER_VMAC = bytes([0x02, 0x00, 0x00, 0x00, 0x00, 0x10])
CLIENT_VMAC = bytes([0x02, 0x00, 0x00, 0x00, 0x00, 0x20])
AI1 = ObjectIdentifier(ObjectType.ANALOG_INPUT, 1)
LIMIT_S = 20
# A ReadProperty-ACK of a character string of more than 252 characters is the
# string and 17 octets: header, object, property, the two tags around the
# value, the value's tag with its two-octet length and the character set.
READ_ACK_OVERHEAD = 17


@pytest.fixture(scope="module", name="pki")
def made_pki(tmp_path_factory):
    """A CA, a hub certificate for 127.0.0.1 and a node certificate."""
    if shutil.which("openssl") is None:
        pytest.skip("the openssl command is needed to make the test certificates")
    return make_pki(tmp_path_factory.mktemp("sc-pki"))


class EmulatedHub:
    """Just enough of a hub: TLS 1.3 (with client certificates when given a
    CA), the WebSocket upgrade with the hub subprotocol, a Connect-Accept for
    each Connect-Request, and relaying of option-less Encapsulated-NPDUs
    between the nodes it accepted. Every binary message a node sends is kept
    in order, and the VMAC of each node whose connection ended (None before
    its Connect-Request) is queued on `ended`."""

    def __init__(self, pki, ca_cert=None):
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.minimum_version = ssl.TLSVersion.TLSv1_3
        self.context.load_cert_chain(pki["hub.pem"], pki["hub.key"])
        if ca_cert:
            self.context.load_verify_locations(ca_cert)
            self.context.verify_mode = ssl.CERT_REQUIRED
        self.upgrades = 0
        self.messages = []
        self.arrived = asyncio.Queue()
        self.ended = asyncio.Queue()
        self.nodes = {}  # VMAC -> writer
        self.server = None
        self.url = None

    async def __aenter__(self):
        self.server = await asyncio.start_server(self.serve, "127.0.0.1", 0, ssl=self.context)
        self.url = f"wss://127.0.0.1:{self.server.sockets[0].getsockname()[1]}/hub"
        return self

    async def __aexit__(self, *exc):
        self.server.close()
        for writer in list(self.nodes.values()):
            writer.close()
        await asyncio.wait_for(self.server.wait_closed(), LIMIT_S)

    async def next_message(self):
        return await asyncio.wait_for(self.arrived.get(), LIMIT_S)

    @staticmethod
    def send(writer, message):
        if len(message) < 126:
            writer.write(bytes([0x82, len(message)]) + message)
        else:
            writer.write(bytes([0x82, 126]) + struct.pack(">H", len(message)) + message)

    def relay(self, sender, message):
        # From a node: no originating VMAC, a destination, no options.
        if message[1] != 0x04 or len(message) < 10:
            return
        destination, npdu = message[4:10], message[10:]
        if destination == b"\xff" * 6:
            forwarded = bytes([0x01, 0x0C]) + message[2:4] + sender + destination + npdu
            targets = [w for vmac, w in self.nodes.items() if vmac != sender]
        else:
            forwarded = bytes([0x01, 0x08]) + message[2:4] + sender + npdu
            targets = [self.nodes[destination]] if destination in self.nodes else []
        for writer in targets:
            self.send(writer, forwarded)

    async def serve(self, reader, writer):
        vmac = None
        try:
            request = (await reader.readuntil(b"\r\n\r\n")).decode()
            key = next(line.split(":", 1)[1].strip() for line in request.split("\r\n")
                       if line.lower().startswith("sec-websocket-key:"))
            accept = base64.b64encode(hashlib.sha1((key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").encode()).digest())
            writer.write(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                         b"Sec-WebSocket-Accept: " + accept + b"\r\nSec-WebSocket-Protocol: hub.bsc.bacnet.org\r\n\r\n")
            self.upgrades += 1
            for _ in range(1000):
                head = await reader.readexactly(2)
                length = head[1] & 0x7F
                if length == 126:
                    length = struct.unpack(">H", await reader.readexactly(2))[0]
                mask = await reader.readexactly(4)
                payload = bytes(b ^ mask[i % 4] for i, b in enumerate(await reader.readexactly(length)))
                if head[0] & 0x0F == 0x8:
                    return
                self.messages.append(payload)
                await self.arrived.put(payload)
                if payload[0] == 0x06:  # Connect-Request
                    vmac = payload[4:10]
                    self.nodes[vmac] = writer
                    self.send(writer, bytes([0x07, 0x00]) + payload[2:4] + HUB_VMAC + bytes(16) +
                              bytes([0x16, 0x49, 0x05, 0xD9]))
                elif payload[0] == 0x01 and vmac is not None:
                    self.relay(vmac, payload)
                await writer.drain()
        except (asyncio.IncompleteReadError, ConnectionError, ssl.SSLError):
            pass
        finally:
            self.nodes.pop(vmac, None)
            writer.close()
            self.ended.put_nowait(vmac)


def hub_or_skip(pki, **extra):
    hub = ScHub("127.0.0.1:0", pki["hub.pem"], pki["hub.key"], HUB_VMAC, **extra)
    if not hasattr(hub, "start"):
        pytest.skip("this build's ScHub cannot be started")
    return hub


def node_options(pki, url, vmac, **extra):
    return dict(transport="sc", sc_hub=url, sc_vmac=vmac, sc_ca_cert=pki["ca.pem"],
                sc_client_cert=pki["node.pem"], sc_client_key=pki["node.key"], **extra)


@contextlib.asynccontextmanager
async def running_hub(kind, pki):
    """A hub requiring client certificates from the test CA, and its URL."""
    if kind == "emulated":
        async with EmulatedHub(pki, ca_cert=pki["ca.pem"]) as hub:
            yield hub.url
        return
    hub = hub_or_skip(pki, ca_cert=pki["ca.pem"])
    await hub.start()
    try:
        yield await hub.url()
    finally:
        await hub.stop()


@contextlib.asynccontextmanager
async def running_server(pki, url, instance):
    """Our server on the hub at `url` with analog-input 1 (21.5)."""
    server = BACnetServer(instance, "sc-device", **node_options(pki, url, SERVER_VMAC))
    server.add_analog_input(1, "zone temperature", units=62, present_value=21.5)
    await asyncio.wait_for(server.start(), LIMIT_S)
    try:
        yield server
    finally:
        await server.stop()


@pytest.mark.asyncio
@pytest.mark.parametrize("kind", ["emulated", "ScHub"])
async def test_client_reads_server_through_hub_with_mutual_tls(kind, pki):
    async with running_hub(kind, pki) as url, running_server(pki, url, 4321) as server:
        assert await server.local_address() == "02:00:00:00:00:10"
        options = node_options(pki, url, CLIENT_VMAC, sc_heartbeat_interval_ms=5000, sc_heartbeat_timeout_ms=10000)
        async with BACnetClient(**options) as c:
            value = await asyncio.wait_for(
                c.read_property("02:00:00:00:00:10", AI1, PropertyIdentifier.PRESENT_VALUE), LIMIT_S)
            assert value == PropertyValue.real(21.5)


def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.mark.asyncio
async def test_refusals(pki):
    # Half a client identity: refused while the TLS configuration is built.
    with pytest.raises(RuntimeError, match=r"^TLS config error: encoding error: sc_client_cert and sc_client_key "
                                           r"must both be provided or both omitted$"):
        async with BACnetClient(transport="sc", sc_hub="wss://127.0.0.1:1", sc_vmac=CLIENT_VMAC,
                                sc_client_cert=pki["node.pem"]):
            pass
    # Nobody listening: the dial's error.
    with pytest.raises(Exception, match="tcp-dial"):
        async with BACnetClient(**node_options(pki, f"wss://127.0.0.1:{closed_port()}", CLIENT_VMAC)):
            pass


@pytest.mark.asyncio
async def test_heartbeat_overrides_refused_after_the_hub_answered(pki):
    async with EmulatedHub(pki) as hub:
        with pytest.raises(Exception, match="heartbeat interval must be in"):
            async with BACnetClient(**node_options(pki, hub.url, CLIENT_VMAC, sc_heartbeat_interval_ms=2999)):
                pass
        server = BACnetServer(4322, "sc-device",
                              **node_options(pki, hub.url, SERVER_VMAC, sc_heartbeat_timeout_ms=30000))
        with pytest.raises(Exception, match="heartbeat disconnect timeout must be greater"):
            await asyncio.wait_for(server.start(), LIMIT_S)
        assert hub.upgrades == 2
        assert hub.messages == [], "refused before the Connect-Request"


@pytest.mark.asyncio
async def test_client_connects_broadcasts_and_says_goodbye(pki):
    async with EmulatedHub(pki) as hub:
        async with BACnetClient(**node_options(pki, hub.url, CLIENT_VMAC)) as c:
            connect = await hub.next_message()
            assert connect[0] == 0x06 and connect[4:10] == CLIENT_VMAC
            assert connect[10:26] != bytes(16), "the node's own Device UUID"
            assert connect[26:30] == bytes([0x16, 0x49, 0x05, 0xD9]), "5705 and 1497"
            await c.who_is()
            npdu = await hub.next_message()
            assert npdu[0] == 0x01 and npdu[1] & 0x04, "an Encapsulated-NPDU with a destination"
            assert npdu[4:10] == b"\xff" * 6
        goodbye = await hub.next_message()
        assert goodbye[0] == 0x08, "Disconnect-Request on the client's stop"


@pytest.mark.asyncio
async def test_server_stop_closes_the_connection_without_a_word(pki):
    async with EmulatedHub(pki) as hub:
        server = BACnetServer(4323, "sc-device", **node_options(pki, hub.url, SERVER_VMAC))
        await asyncio.wait_for(server.start(), LIMIT_S)
        assert (await hub.next_message())[0] == 0x06
        await asyncio.wait_for(server.stop(), LIMIT_S)
        assert await asyncio.wait_for(hub.ended.get(), LIMIT_S) == SERVER_VMAC
        assert [m for m in hub.messages if m[0] == 0x08] == [], "no Disconnect-Request on the server's stop"


@pytest.mark.asyncio
@pytest.mark.parametrize("kind", ["emulated", "ScHub"])
async def test_answers_up_to_the_largest_apdu_arrive(kind, pki):
    # 1476 octets is the APDU limit both nodes advertise; its NPDU is longer.
    async with running_hub(kind, pki) as url, running_server(pki, url, 4323) as server:
        async with BACnetClient(**node_options(pki, url, CLIENT_VMAC, apdu_timeout_ms=2000)) as c:
            for apdu_length in (1475, 1476, 1477):
                text = "d" * (apdu_length - READ_ACK_OVERHEAD)
                await server.write_property_local(AI1, PropertyIdentifier.DESCRIPTION,
                                                  PropertyValue.character_string(text))
                read = c.read_property("02:00:00:00:00:10", AI1, PropertyIdentifier.DESCRIPTION)
                if apdu_length <= 1476:
                    assert await asyncio.wait_for(read, LIMIT_S) == PropertyValue.character_string(text)
                else:
                    # Too long for the client and not segmented by this server: refused, not lost.
                    with pytest.raises(BacnetAbortError):
                        await asyncio.wait_for(read, LIMIT_S)


@pytest.mark.asyncio
async def test_hub_name_is_checked_with_the_system_trust_store(pki, tmp_path, monkeypatch):
    # No sc_ca_cert: the test CA reaches the node through the system trust store.
    monkeypatch.setenv("SSL_CERT_FILE", pki["ca.pem"])
    monkeypatch.setenv("SSL_CERT_DIR", str(tmp_path))
    hub = hub_or_skip(pki)
    await hub.start()
    try:
        port = (await hub.url()).rsplit(":", 1)[1]
        options = dict(transport="sc", sc_vmac=CLIENT_VMAC, apdu_timeout_ms=2000)
        # The hub's certificate names 127.0.0.1 only.
        with pytest.raises(Exception, match="hostname mismatch"):
            async with BACnetClient(sc_hub=f"wss://localhost:{port}", **options):
                pass
        async with BACnetClient(sc_hub=f"wss://127.0.0.1:{port}", **options) as c:
            await c.who_is()  # registered: the broadcast goes out
    finally:
        await hub.stop()


@pytest.mark.asyncio
async def test_a_lost_hub_fails_the_request_in_flight_and_later_ones_with_the_nodes_error(pki):
    lost = r"^encoding error: BACnet/SC transport not in Connected state$"
    async with EmulatedHub(pki) as hub:
        async with BACnetClient(**node_options(pki, hub.url, CLIENT_VMAC), apdu_timeout_ms=300) as c:
            assert (await hub.next_message())[0] == 0x06
            # Nobody answers at this VMAC: the read waits, and is resent.
            in_flight = asyncio.ensure_future(c.read_property("02:00:00:00:00:77", AI1, PropertyIdentifier.PRESENT_VALUE))
            assert (await hub.next_message())[0] == 0x01
            hub.nodes[CLIENT_VMAC].close()
            with pytest.raises(BacnetError, match=lost):
                await asyncio.wait_for(in_flight, LIMIT_S)
            with pytest.raises(BacnetError, match=lost):
                await asyncio.wait_for(c.read_property("02:00:00:00:00:10", AI1, PropertyIdentifier.PRESENT_VALUE),
                                       LIMIT_S)


@pytest.mark.parametrize("shape", ["sleeps", "has ended"])
def test_a_client_whose_starting_thread_is_away_serves_another_threads_loop(pki, shape):
    """The connection is read and written by whoever drives the client: the
    loop of the thread that started it, or the run time's I/O thread while
    that thread sleeps, and for good once it has ended."""
    hosted, stop = queue.Queue(), threading.Event()

    def host():
        async def main():
            async with running_hub("ScHub", pki) as url, running_server(pki, url, 4321):
                hosted.put(url)
                while not stop.is_set():
                    await asyncio.sleep(0.02)
        asyncio.run(main())

    host_thread = threading.Thread(target=host, daemon=True)
    host_thread.start()
    started, back = queue.Queue(), threading.Event()

    def start():
        async def enter():
            c = BACnetClient(**node_options(pki, hosted.get(timeout=LIMIT_S), CLIENT_VMAC))
            await c.__aenter__()
            return c

        started.put(asyncio.run(enter()))
        if shape == "sleeps":
            # Until the reads have ended.
            deadline = time.monotonic() + LIMIT_S
            while not back.is_set() and time.monotonic() < deadline:
                time.sleep(0.01)

    starter = threading.Thread(target=start, daemon=True)
    starter.start()
    c = started.get(timeout=LIMIT_S)
    if shape == "has ended":
        starter.join(timeout=LIMIT_S)

    async def reads():
        return await asyncio.wait_for(asyncio.gather(
            *(c.read_property("02:00:00:00:00:10", AI1, PropertyIdentifier.PRESENT_VALUE) for _ in range(20))),
            LIMIT_S)

    try:
        assert asyncio.run(reads()) == [PropertyValue.real(21.5)] * 20
        assert starter.is_alive() == (shape == "sleeps")
    finally:
        back.set()
        starter.join(timeout=LIMIT_S)
        async def leave():
            await c.__aexit__(None, None, None)

        asyncio.run(leave())
        stop.set()
        host_thread.join(timeout=LIMIT_S)
