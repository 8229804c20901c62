"""The stack's diagnostics in Python's logging: what a running server's
receive path reports reaches the logger "varno_bacnet.transport" at the
levels the application sets, stays silent while it configures nothing, and
is delivered without a running event loop at the next call or at exit."""

import asyncio
import contextlib
import logging
import subprocess
import sys

import pytest

from varno_bacnet import BACnetClient, BACnetServer, ObjectIdentifier, ObjectType, PropertyIdentifier

HOST = "127.0.0.171"
NOT_BVLL = b"\x00\x01\x02"  # a warning: "Failed to decode BVLL frame"
UNKNOWN_FUNCTION = b"\x81\x7f\x00\x04"  # a debug event: "Unknown BVLC function"
LIMIT_S = 10


@contextlib.asynccontextmanager
async def served():
    """A running server on a free port of HOST and a socket aimed at it."""
    # A vendor of its own: the start warns of none.
    server = BACnetServer(7101, "logged", HOST, 0, "127.255.255.255", vendor_id=555)
    await server.start()
    try:
        port = int((await server.local_address()).rsplit(":", 1)[1])
        loop = asyncio.get_running_loop()
        transport, _ = await loop.create_datagram_endpoint(asyncio.DatagramProtocol, remote_addr=(HOST, port))
        try:
            yield transport, f"{HOST}:{port}"
        finally:
            transport.close()
    finally:
        await server.stop()


async def read_name(address):
    """A read answered after every datagram sent before it was handled: its
    outcome arrives after their records."""
    async with BACnetClient(HOST, 0, "127.255.255.255", apdu_timeout_ms=2000) as c:
        await asyncio.wait_for(
            c.read_property(address, ObjectIdentifier(ObjectType.DEVICE, 7101), PropertyIdentifier.OBJECT_NAME),
            LIMIT_S)


@pytest.mark.asyncio
@pytest.mark.parametrize("level, datagram, expected", [
    (None, NOT_BVLL, (logging.WARNING, "Failed to decode BVLL frame (error=")),
    (None, UNKNOWN_FUNCTION, None),
    (logging.DEBUG, UNKNOWN_FUNCTION, (logging.DEBUG, "Unknown BVLC function (function=127)")),
    (logging.ERROR, NOT_BVLL, None),
])
async def test_the_receive_path_reports_through_logging(caplog, level, datagram, expected):
    if level is not None:
        caplog.set_level(level, logger="varno_bacnet")
    async with served() as (sender, address):
        sender.sendto(datagram)
        await read_name(address)
    heads = ("Failed to decode BVLL frame", "Unknown BVLC function")
    records = [r for r in caplog.records if r.getMessage().startswith(heads)]
    if expected is None:
        assert records == []
        return
    assert len(records) == 1
    record = records[0]
    assert (record.name, record.levelno) == ("varno_bacnet.transport", expected[0])
    assert record.getMessage().startswith(expected[1])
    assert record.bacnet_target == "bacnet_transport::bip"
    assert set(record.bacnet_fields) == {"error" if datagram == NOT_BVLL else "function"}


SERVE_ONE_WARNING = f"""
import asyncio, socket
import varno_bacnet as v

async def main():
    server = v.BACnetServer(7102, "quiet", "127.0.0.172", 0, "127.255.255.255", vendor_id=555)
    await server.start()
    address = await server.local_address()
    socket.socket(socket.AF_INET, socket.SOCK_DGRAM).sendto({NOT_BVLL!r}, ("127.0.0.172", int(address.split(":")[1])))
    async with v.BACnetClient("127.0.0.172", 0, "127.255.255.255") as c:
        await c.read_property(address, v.ObjectIdentifier(v.ObjectType.DEVICE, 7102), v.PropertyIdentifier.OBJECT_NAME)
    await server.stop()

asyncio.run(main())
"""


@pytest.mark.parametrize("configure, printed", [
    ("", False),
    ("import logging; logging.basicConfig()\n", True),
])
def test_silent_until_the_application_configures_logging(configure, printed):
    done = subprocess.run([sys.executable, "-c", configure + SERVE_ONE_WARNING], capture_output=True, text=True,
                          timeout=60, check=True)
    assert done.stdout == ""
    if printed:
        assert done.stderr.startswith("WARNING:varno_bacnet.transport:Failed to decode BVLL frame (error=")
    else:
        assert done.stderr == ""


WITHOUT_A_LOOP = f"""
import asyncio, logging, socket, sys
import varno_bacnet as v

logging.basicConfig(stream=sys.stdout, format="%(name)s %(message)s")
sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
sock.settimeout(10)

def start(instance):
    server = v.BACnetServer(instance, "unlooped", "127.0.0.172", 0, "127.255.255.255", vendor_id=555)
    async def body():
        await server.start()
        return int((await server.local_address()).split(":")[1])
    return server, asyncio.run(body())  # the loop closes; the server runs on

def warn_and_wait(instance, port):
    sock.sendto({NOT_BVLL!r}, ("127.0.0.172", port))
    # A ReadProperty of the Device's Object_Name: its answer shows that the
    # datagram before it was handled.
    apdu = b"\\x00\\x05\\x01\\x0c\\x0c" + (8 << 22 | instance).to_bytes(4, "big") + b"\\x19\\x4d"
    sock.sendto(b"\\x81\\x0a" + (len(apdu) + 6).to_bytes(2, "big") + b"\\x01\\x04" + apdu, ("127.0.0.172", port))
    sock.recv(1500)

server, port = start(7103)
warn_and_wait(7103, port)
print("waiting", flush=True)
async def stop():
    await server.stop()  # the next call hands over what waited
asyncio.run(stop())
print("stopped", flush=True)

server, port = start(7104)
warn_and_wait(7104, port)
print("exiting", flush=True)  # and the exit what is left
"""


def test_records_reach_python_without_a_running_loop():
    done = subprocess.run([sys.executable, "-c", WITHOUT_A_LOOP], capture_output=True, text=True, timeout=60,
                          check=True)
    lines = [line.split(" (")[0] for line in done.stdout.splitlines()]
    warning = "varno_bacnet.transport Failed to decode BVLL frame"
    assert lines == ["waiting", warning, "stopped", "exiting", warning], done.stderr
