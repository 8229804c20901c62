"""ScHub: its options, start and stop, the addresses it reports, what its TLS
and WebSocket front door refuses, and our hub, server and client each in a
process of its own talking over "sc"."""

import asyncio
import base64
import contextlib
import logging
import os
import signal
import socket
import ssl
import struct
import subprocess
import sys
from pathlib import Path

import pytest

from varno_bacnet import (BACnetClient, BacnetError, ObjectIdentifier, ObjectType, PropertyIdentifier,
                          PropertyValue, ScHub)

from support import BACPY_PYTHON, conversion_note, has_bacpy
from test_sc_transport import (AI1, HUB_VMAC, made_pki, node_options, running_hub,  # noqa: F401  (the pki fixture)
                               running_server)

PEERS = Path(__file__).parent / "peers"
AV1 = ObjectIdentifier(ObjectType.ANALOG_VALUE, 1)
PV = PropertyIdentifier.PRESENT_VALUE
LIMIT_S = 20


def hub(pki, listen="127.0.0.1:0", **extra):
    return ScHub(listen, pki["hub.pem"], pki["hub.key"], HUB_VMAC, **extra)


def port_of(address):
    return int(address.rsplit(":", 1)[1])


# ---- construction ----

@pytest.mark.parametrize("vmac, error, text, noted", [
    (bytes(5), RuntimeError, "^vmac must be exactly 6 bytes$", None),
    (bytes(7), RuntimeError, "^vmac must be exactly 6 bytes$", None),
    ("abcdef", TypeError, "^expected bytes, bytearray or a sequence of ints", "vmac"),
    ([0, 0, 0, 0, 0, 256], OverflowError, "^item 5: 256 is outside 0..=255", "vmac"),
])
def test_constructor_refuses_a_bad_vmac(vmac, error, text, noted):
    with pytest.raises(error, match=text) as raised:
        ScHub("127.0.0.1:0", "hub.pem", "hub.key", vmac)
    assert conversion_note(raised) == noted


def test_constructor_checks_types_but_reads_nothing():
    ScHub("not parsed", "/nonexistent/cert.pem", "/nonexistent/key.pem", [0, 0, 0, 0, 0, 1])
    ScHub("127.0.0.1:0", "c", "k", bytearray(6), ca_cert=None)
    for name, args in (("listen", (1, "c", "k", bytes(6))), ("cert", ("l", None, "k", bytes(6))),
                       ("ca_cert", ("l", "c", "k", bytes(6), 5))):
        with pytest.raises(TypeError, match="^expected str") as raised:
            ScHub(*args)
        assert conversion_note(raised) == name


# ---- start, stop and the addresses ----

@pytest.mark.asyncio
async def test_unstarted_hub_reports_nothing_and_stops_quietly():
    h = ScHub("127.0.0.1:0", "c", "k", bytes(6))
    assert await h.url() is None
    assert await h.address() is None
    assert await h.stop() is None


@pytest.mark.asyncio
@pytest.mark.parametrize("listen, address_host, url_host", [
    ("127.0.0.1:0", "127.0.0.1", "127.0.0.1"),
    # A wildcard bind is reported as bound, but nodes are told a host they can dial.
    ("0.0.0.0:0", "0.0.0.0", "127.0.0.1"),
    ("[::1]:0", "[::1]", "[::1]"),
    ("[::]:0", "[::]", "[::1]"),
    ("localhost:0", None, "localhost"),
])
async def test_address_and_url_after_start(pki, listen, address_host, url_host):
    h = hub(pki, listen)
    try:
        await h.start()
    except BacnetError as error:
        if "[" in listen:
            pytest.skip(f"no IPv6 loopback here: {error}")
        raise
    try:
        address = await h.address()
        port = port_of(address)
        assert port != 0
        if address_host is not None:
            assert address == f"{address_host}:{port}"
        assert await h.url() == f"wss://{url_host}:{port}"
    finally:
        await h.stop()


EMPTY = object()  # an empty file in place of the path


@pytest.mark.asyncio
@pytest.mark.parametrize("options, text", [
    (dict(cert="/nonexistent/hub.pem"), r"^encoding error: failed to read server cert: "),
    (dict(key="/nonexistent/hub.key"), r"^encoding error: failed to read server key: "),
    (dict(ca_cert="/nonexistent/ca.pem"), r"^encoding error: failed to read CA cert: "),
    (dict(listen="localhost"), r"^encoding error: Hub bind failed: "),
    (dict(listen="no-such-host.invalid:0"), r"^encoding error: Hub bind failed: "),
    # Empty files hold no section.
    (dict(cert=EMPTY), r"^encoding error: no server certificates found$"),
    (dict(key=EMPTY), r"^encoding error: failed to parse server key: no private key found$"),
    (dict(ca_cert=EMPTY), r"^encoding error: no CA certificates found$"),
])
async def test_start_failures(pki, tmp_path, options, text):
    listen = options.pop("listen", "127.0.0.1:0")
    empty = tmp_path / "empty.pem"
    empty.write_text("")
    options = {name: str(empty) if path is EMPTY else path for name, path in options.items()}
    files = {"cert": pki["hub.pem"], "key": pki["hub.key"], **options}
    ca = files.pop("ca_cert", None)
    h = ScHub(listen, files["cert"], files["key"], HUB_VMAC, ca_cert=ca)
    with pytest.raises(BacnetError, match=text):
        await h.start()
    assert await h.address() is None and await h.url() is None, "a failed start leaves the hub unstarted"


@pytest.mark.asyncio
async def test_restart_keeps_the_address_and_a_taken_port_keeps_the_running_hub(pki):
    h = hub(pki)
    await h.start()
    first = await h.address()
    await h.stop()
    assert await h.address() == first and await h.url() is not None, "kept after stop"
    assert await h.stop() is None

    fixed = hub(pki, first)
    await fixed.start()  # binds anew on the port the stopped hub let go
    try:
        with pytest.raises(BacnetError, match="^encoding error: Hub bind failed: "):
            await fixed.start()
        assert await fixed.address() == first
        # The first hub still serves: a TLS client gets through its handshake.
        reader, writer = await tls_dial(pki, port_of(first), client_cert=True)
        writer.close()
    finally:
        await fixed.stop()


# ---- the front door ----

def client_context(pki, client_cert, version=ssl.TLSVersion.TLSv1_3):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.load_verify_locations(pki["ca.pem"])
    context.minimum_version = context.maximum_version = version
    if client_cert:
        context.load_cert_chain(pki["node.pem"], pki["node.key"])
    return context


async def tls_dial(pki, port, client_cert, version=ssl.TLSVersion.TLSv1_3):
    return await asyncio.wait_for(
        asyncio.open_connection("127.0.0.1", port, ssl=client_context(pki, client_cert, version)), LIMIT_S)


async def upgrade(reader, writer):
    key = base64.b64encode(os.urandom(16)).decode()
    writer.write(f"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                 f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n"
                 f"Sec-WebSocket-Protocol: hub.bsc.bacnet.org\r\n\r\n".encode())
    return (await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), LIMIT_S)).decode()


def masked(opcode, payload):
    mask = os.urandom(4)
    return bytes([0x80 | opcode, 0x80 | len(payload)]) + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))


@contextlib.asynccontextmanager
async def mutual_tls_hub(pki):
    h = hub(pki, ca_cert=pki["ca.pem"])
    await h.start()
    try:
        yield port_of(await h.address())
    finally:
        await h.stop()


@pytest.mark.asyncio
async def test_tls_1_2_and_a_missing_client_certificate_are_refused(pki):
    async with mutual_tls_hub(pki) as port:
        with pytest.raises((ssl.SSLError, ConnectionError)):
            await tls_dial(pki, port, client_cert=True, version=ssl.TLSVersion.TLSv1_2)
        # TLS 1.3 reports the missing certificate after the client's side of
        # the handshake: the dial may succeed, and the upgrade then fails.
        with pytest.raises((ssl.SSLError, ConnectionError, asyncio.IncompleteReadError)):
            reader, writer = await tls_dial(pki, port, client_cert=False)
            await upgrade(reader, writer)
        reader, writer = await tls_dial(pki, port, client_cert=True)
        assert (await upgrade(reader, writer)).startswith("HTTP/1.1 101"), "the control: a full identity passes"
        writer.close()


async def upgraded(pki, port):
    """A connection to the hub, upgraded to its WebSocket."""
    reader, writer = await tls_dial(pki, port, client_cert=True)
    assert (await upgrade(reader, writer)).startswith("HTTP/1.1 101")
    return reader, writer


@pytest.mark.asyncio
async def test_text_frame_is_answered_with_close_1003(pki, caplog):
    async with mutual_tls_hub(pki) as port:
        reader, writer = await upgraded(pki, port)
        writer.write(masked(0x1, b"hello"))
        await writer.drain()
        head = await asyncio.wait_for(reader.readexactly(2), LIMIT_S)
        assert head[0] & 0x0F == 0x8, "a Close frame"
        body = await reader.readexactly(head[1] & 0x7F)
        assert struct.unpack(">H", body[:2])[0] == 1003
        writer.close()
    # The hub's own warning, in Python's logging by the time the stop is awaited.
    [record] = [r for r in caplog.records if r.getMessage().startswith("Hub: non-binary frame from")]
    assert (record.name, record.levelno, record.bacnet_target) == \
        ("varno_bacnet.transport", logging.WARNING, "bacnet_transport::sc_hub")


@pytest.mark.asyncio
@pytest.mark.parametrize("offer", [None, b"other", b"x\x80y, hub.bsc.bacnet.org"])
async def test_upgrade_without_a_clean_hub_offer_is_answered_400_with_the_reason(pki, offer):
    async with mutual_tls_hub(pki) as port:
        reader, writer = await tls_dial(pki, port, client_cert=True)
        key = base64.b64encode(os.urandom(16))
        writer.write(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     b"Sec-WebSocket-Key: " + key + b"\r\nSec-WebSocket-Version: 13\r\n" +
                     (b"Sec-WebSocket-Protocol: " + offer + b"\r\n" if offer is not None else b"") + b"\r\n")
        head = (await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), LIMIT_S)).decode()
        assert head.startswith("HTTP/1.1 400")
        length = next(int(line.split(":", 1)[1]) for line in head.split("\r\n")
                      if line.lower().startswith("content-length:"))
        body = await asyncio.wait_for(reader.readexactly(length), LIMIT_S)
        assert body == b"BACnet/SC hub requires WebSocket subprotocol hub.bsc.bacnet.org"
        writer.close()


@pytest.mark.asyncio
async def test_second_connect_request_is_closed_without_a_status_code(pki):
    async with mutual_tls_hub(pki) as port:
        reader, writer = await upgraded(pki, port)
        connect = bytes([0x06, 0x00, 0x00, 0x01]) + bytes.fromhex("020000000040") + os.urandom(16) + \
            struct.pack(">HH", 5705, 1497)
        writer.write(masked(0x2, connect))
        head = await asyncio.wait_for(reader.readexactly(2), LIMIT_S)
        accept = await reader.readexactly(head[1] & 0x7F)
        assert head[0] & 0x0F == 0x2 and accept[0] == 0x07, "Connect-Accept"
        writer.write(masked(0x2, connect))
        head = await asyncio.wait_for(reader.readexactly(2), LIMIT_S)
        assert head == bytes([0x88, 0x00]), "a Close frame with no status code"
        writer.close()


# ---- hub, server and client in separate processes ----

def peer_env():
    return dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [os.environ.get("PYTHONPATH"), str(PEERS)])))


@contextlib.contextmanager
def process(*args, python=sys.executable, script="sc_process.py"):
    """One of the peers in a process of its own; yields what follows "ready"."""
    with child_process(*args, python=python, script=script) as (_, ready):
        yield ready


@contextlib.contextmanager
def child_process(*args, python=sys.executable, script="sc_process.py"):
    """The same, yielding the process as well."""
    child = subprocess.Popen([python, str(PEERS / script), *args], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=peer_env())
    try:
        line = child.stdout.readline()
        if not line.startswith("ready"):
            child.kill()
            pytest.fail(f"{args[0]} did not start: {line!r} {child.stderr.read()[-2000:]}")
        yield child, line[len("ready"):].strip()
    finally:
        child.stdin.close()
        try:
            child.wait(LIMIT_S)
        except subprocess.TimeoutExpired:
            child.kill()
            child.wait()


@pytest.mark.asyncio
async def test_reads_and_cov_across_processes(pki):
    with process("hub", "127.0.0.1:0", pki["hub.pem"], pki["hub.key"], pki["ca.pem"]) as url, \
            process("server", url, pki["ca.pem"], pki["node.pem"], pki["node.key"], "020000000010", "4400") as peer:
        assert url.startswith("wss://127.0.0.1:")
        assert peer == "02:00:00:00:00:10"
        options = node_options(pki, url, bytes.fromhex("020000000020"), sc_heartbeat_interval_ms=3000,
                               sc_heartbeat_timeout_ms=6000)
        async with BACnetClient(**options) as c:
            async def read():
                return await asyncio.wait_for(c.read_property(peer, AV1, PV), LIMIT_S)

            assert await read() == PropertyValue.real(0.0)
            # Many at once: the hub reads each node's next frame while earlier relays are still being written.
            assert await asyncio.gather(*[read() for _ in range(64)]) == [PropertyValue.real(0.0)] * 64
            notifications = await c.cov_notifications()
            await asyncio.wait_for(c.subscribe_cov(peer, 7, AV1, False, 120), LIMIT_S)
            initial = await asyncio.wait_for(notifications.__anext__(), LIMIT_S)
            assert initial.monitored_object_identifier == AV1
            assert initial.source_mac == bytes.fromhex("020000000010")
            await asyncio.wait_for(c.write_property(peer, AV1, PV, PropertyValue.real(42.0), 8), LIMIT_S)
            changed = await asyncio.wait_for(notifications.__anext__(), LIMIT_S)
            values = {entry["property_id"]: entry["value"] for entry in changed.values}
            assert values[PV] == PropertyValue.real(42.0)
            # Past two heartbeat intervals of both nodes: still registered, still relayed.
            await asyncio.sleep(7)
            assert await read() == PropertyValue.real(42.0)


@pytest.mark.asyncio
@pytest.mark.parametrize("certificate", ["node", "node-renewed"], ids=["same-certificate", "renewed-certificate"])
async def test_a_restarted_node_registers_at_once_and_another_device_with_its_vmac_is_refused(pki, certificate):
    vmac = "020000000010"
    with process("hub", "127.0.0.1:0", pki["hub.pem"], pki["hub.key"], pki["ca.pem"]) as url:
        def server(instance, certificate="node"):
            return ("server", url, pki["ca.pem"], pki[f"{certificate}.pem"], pki[f"{certificate}.key"], vmac,
                    str(instance))

        with child_process(*server(4400)) as (old, _):
            # Its host is gone: its connection stays open and says nothing
            # (the hub would take two minutes to give it up).
            os.kill(old.pid, signal.SIGSTOP)
            try:
                # The same device started again, with its certificate or a
                # renewed one (the same subject, another key, serial number
                # and validity), takes its place at once.
                with process(*server(4400, certificate)) as peer:
                    assert peer == "02:00:00:00:00:10"
                    # Another device with that VMAC is refused: another
                    # instance, or another certificate's subject.
                    for other in (server(4401, certificate), server(4400, "other-node")):
                        refused = subprocess.run([sys.executable, str(PEERS / "sc_process.py"), *other],
                                                 stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                                 env=peer_env(), timeout=LIMIT_S)
                        assert refused.returncode != 0
                        assert "error_class=7 error_code=151" in refused.stderr, refused.stderr[-2000:]
                    # The hub relays to the device started again.
                    async with BACnetClient(**node_options(pki, url, bytes.fromhex("020000000020"))) as c:
                        assert await asyncio.wait_for(c.read_property(peer, AV1, PV), LIMIT_S) == PropertyValue.real(0.0)
            finally:
                os.kill(old.pid, signal.SIGKILL)


@pytest.mark.asyncio
async def test_a_copy_of_a_nodes_configuration_takes_its_registration_and_the_node_says_so(pki, caplog):
    # Two nodes of one configuration (one VMAC, one certificate) are one
    # device to the hub: the second takes the first's registration, as a
    # restarted node would.
    taken = "BACnet/SC node 02:00:00:00:00:20: another node took its registration on the hub"
    copied = node_options(pki, None, bytes.fromhex("020000000020"))

    def said():
        return [r for r in caplog.records if r.getMessage().startswith(taken)]

    async with running_hub("ScHub", pki) as url, running_server(pki, url, 4400) as server:
        peer = await server.local_address()
        copied["sc_hub"] = url
        async with BACnetClient(**copied) as first:
            assert await asyncio.wait_for(first.read_property(peer, AI1, PV), LIMIT_S) == PropertyValue.real(21.5)
            async with BACnetClient(**copied) as second:
                for _ in range(200):
                    if said():
                        break
                    await asyncio.sleep(0.05)
                [record] = said()
                assert (record.levelno, record.bacnet_target) == (logging.ERROR, "bacnet_transport::sc")
                with pytest.raises(BacnetError, match="BACnet/SC transport not in Connected state"):
                    await first.read_property(peer, AI1, PV)
                # The first stays off: the second keeps the registration.
                for _ in range(20):
                    assert await asyncio.wait_for(second.read_property(peer, AI1, PV), LIMIT_S) == \
                        PropertyValue.real(21.5)
                    await asyncio.sleep(0.05)
                assert len(said()) == 1


# ---- bac-py's SC node and hub ----

def bacpy_sc_or_skip():
    if not has_bacpy():
        pytest.skip("no .venv-bacpy (bac-py needs Python 3.13; `make bacpy-venv` makes it)")
    probe = subprocess.run([BACPY_PYTHON, "-c", "import bac_py.transport.sc"], capture_output=True, text=True)
    if probe.returncode != 0:
        pytest.skip("bac-py's SC transport does not load here (it needs bac-py[secure]): "
                    + probe.stderr.strip().splitlines()[-1])


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


async def read_bacpy_ai(pki, url, peer, limit=LIMIT_S):
    async with BACnetClient(**node_options(pki, url, bytes.fromhex("020000000020"))) as c:
        value = await asyncio.wait_for(c.read_property(peer, ObjectIdentifier(ObjectType.ANALOG_INPUT, 1), PV),
                                       limit)
        assert value == PropertyValue.real(21.5)


@pytest.mark.asyncio
@pytest.mark.xfail(strict=True, raises=asyncio.TimeoutError,
                   reason="bac-py's node registers, and our request reaches it, but it sends its Encapsulated-NPDUs "
                          "to the hub with an Originating VMAC, which our hub drops")
async def test_bacpy_node_registered_with_our_hub(pki):
    bacpy_sc_or_skip()
    with process("hub", "127.0.0.1:0", pki["hub.pem"], pki["hub.key"], pki["ca.pem"]) as url, \
            process("node", url, pki["ca.pem"], pki["node.pem"], pki["node.key"], "020000000030", "4401",
                    python=BACPY_PYTHON, script="bacpy_sc_device.py"):
        await read_bacpy_ai(pki, url, "02:00:00:00:00:30", limit=6)


@pytest.mark.asyncio
async def test_our_client_through_bacpy_hub(pki):
    bacpy_sc_or_skip()
    port = free_port()
    url = f"wss://127.0.0.1:{port}"
    with process("hub", str(port), pki["ca.pem"], pki["node.pem"], pki["node.key"], pki["hub.pem"],
                 pki["hub.key"], "020000000030", "4402", python=BACPY_PYTHON, script="bacpy_sc_device.py"):
        await read_bacpy_ai(pki, url, "02:00:00:00:00:30")
        # An answer of 1476 octets, and one in full segments, each travel in
        # NPDUs longer than the APDU: our node must take them. (Another VMAC:
        # bac-py would take invoke ID 0 from the same VMAC for a repeat of
        # the read above and answer it from its cache.)
        async with BACnetClient(**node_options(pki, url, bytes.fromhex("020000000021"), apdu_timeout_ms=2000)) as c:
            for instance, text in ((2, "d" * 1459), (3, "s" * 4000)):
                value = await asyncio.wait_for(
                    c.read_property("02:00:00:00:00:30", ObjectIdentifier(ObjectType.ANALOG_INPUT, instance),
                                    PropertyIdentifier.DESCRIPTION), LIMIT_S)
                assert value == PropertyValue.character_string(text)
