"""MS/TP from Python: the option checks and serial-port opening of the
client and the server, and our client reading our server over a serial
line made of two pseudo-terminals joined by socat."""

import asyncio
import contextlib
import os
import re
import select
import shutil
import subprocess
import time

import pytest

from varno_bacnet import BACnetClient, BACnetServer, ObjectIdentifier, ObjectType, PropertyIdentifier, PropertyValue

P = PropertyIdentifier
AI1 = ObjectIdentifier(ObjectType.ANALOG_INPUT, 1)


@contextlib.contextmanager
def serial_line():
    """The two ends of a null-modem line: socat between two pseudo-terminals,
    killed when the test ends."""
    if shutil.which("socat") is None:
        pytest.skip("socat is not installed")
    proc = subprocess.Popen(["socat", "-d", "-d", "pty,raw,echo=0", "pty,raw,echo=0"],
                            stderr=subprocess.PIPE)
    try:
        text = b""
        paths = []
        deadline = time.monotonic() + 5
        while len(paths) < 2 and time.monotonic() < deadline:
            ready, _, _ = select.select([proc.stderr], [], [], 0.1)
            if not ready:
                continue
            chunk = os.read(proc.stderr.fileno(), 4096)
            if not chunk:
                break
            text += chunk
            paths = re.findall(r"PTY is (\S+)\n", text.decode(errors="replace"))
        if len(paths) < 2:
            pytest.skip("socat did not report two pseudo-terminals")
        yield paths
    finally:
        proc.kill()
        proc.wait(timeout=5)


OPTION_REFUSALS = [
    ({}, "serial_port is required for transport='mstp'"),
    ({"serial_port": None, "mstp_baud": 4800}, "serial_port is required for transport='mstp'"),
    ({"serial_port": "/dev/null", "mstp_baud": 4800},
     "mstp_baud must be one of 9600, 19200, 38400, 57600, 76800, or 115200"),
    ({"serial_port": "/dev/null", "mstp_mac": 128, "mstp_max_master": 200}, "mstp_mac must be in 0..=127"),
    ({"serial_port": "/dev/null", "mstp_mac": 0, "mstp_max_master": 128}, "mstp_max_master must be in 0..=127"),
    ({"serial_port": "/dev/null", "mstp_mac": 10, "mstp_max_master": 5}, "mstp_mac must be <= mstp_max_master"),
    ({"serial_port": "/dev/null", "mstp_max_info_frames": 0}, "mstp_max_info_frames must be in 1..=255"),
]


@pytest.mark.asyncio
@pytest.mark.parametrize("options, text", OPTION_REFUSALS)
async def test_option_refusals(options, text):
    with pytest.raises(ValueError) as caught:
        await BACnetClient(transport="mstp", **options).__aenter__()
    assert str(caught.value) == text
    s = BACnetServer(1, transport="mstp", **options)
    s.add_analog_input(1, "zone")
    # The server refuses at the call, and keeps its registrations.
    with pytest.raises(ValueError) as caught:
        s.start()
    assert str(caught.value) == text
    assert s._pending_registration_count() == 1


@pytest.mark.asyncio
async def test_a_device_that_cannot_be_opened_is_a_runtime_error():
    with pytest.raises(RuntimeError, match=r"^Serial open failed: No such file or directory$"):
        await BACnetClient(transport="mstp", serial_port="/nonexistent/ttyMSTP").__aenter__()
    with pytest.raises(RuntimeError, match=r"^Serial open failed: "):
        BACnetServer(1, transport="mstp", serial_port="/nonexistent/ttyMSTP").start()
    with serial_line() as (a, _):
        # Options that pass, on a device another holder already has.
        async with BACnetClient(transport="mstp", serial_port=a, mstp_baud=76800, mstp_mac=127,
                                mstp_max_master=127, mstp_max_info_frames=255):
            with pytest.raises(RuntimeError, match=r"^Serial open failed: "):
                await BACnetClient(transport="mstp", serial_port=a).__aenter__()


@pytest.mark.asyncio
async def test_client_reads_server_over_the_line():
    with serial_line() as (a, b):
        s = BACnetServer(6201, "mstp-server", transport="mstp", serial_port=a, mstp_mac=1, mstp_max_master=3)
        s.add_analog_input(1, "zone", present_value=21.5)
        await s.start()
        try:
            assert await s.local_address() == "1"
            async with BACnetClient(transport="mstp", serial_port=b, mstp_mac=2, mstp_max_master=3,
                                    apdu_timeout_ms=3000) as c:
                value = await asyncio.wait_for(c.read_property("mstp:1", AI1, P.PRESENT_VALUE), 10)
                assert value == PropertyValue.real(21.5)
                device = ObjectIdentifier(ObjectType.DEVICE, 6201)
                assert await c.read_property("1", device, P.OBJECT_NAME) == \
                    PropertyValue.character_string("mstp-server")
                # Capped to what one MS/TP frame carries.
                assert await c.read_property("1", device, P.MAX_APDU_LENGTH_ACCEPTED) == PropertyValue.unsigned(480)
        finally:
            await s.stop()
        # Stopped, the server let its line go: it starts on it again.
        s.add_analog_input(2, "again")
        await s.start()
        await s.stop()
