"""Clients reuse their invoke identifiers, after 256 requests or at once
when they use one identifier for every request; to our BACnetServer each
such request is new once its reply has gone out. For every client, 600
sequential reads of an Analog Input that the host changes before each read
all return the fresh value, and 1,000 alternating writes of an Audit Log's
LOG_ENABLE are all applied: its generation on disk and Total_Record_Count
grow by one per write. The clients: our own BACnetClient, bacpypes3 and
bac-py (through tests/peers/*_command_client.py, driven by lines on
stdin), and a raw peer that sends every request under one invoke
identifier."""

import asyncio
import contextlib
import os
import pathlib
import struct
import sys
import tempfile
import time

import pytest

from varno_bacnet import BACnetClient, BACnetServer, ObjectIdentifier, ObjectType, PropertyIdentifier, PropertyValue

from support import BACPY_PYTHON, PEERS, bvlc, has_bacpy

HOST = "127.0.0.151"
INSTANCE = 6951
P = PropertyIdentifier
AI1 = ObjectIdentifier(ObjectType.ANALOG_INPUT, 1)
AUDIT_LOG = ObjectIdentifier(ObjectType.AUDIT_LOG, 1)
FILE1 = ObjectIdentifier(ObjectType.FILE, 1)
READS = 600
WRITES = 1000
# A hang guard, ten times what the slowest case takes on a quiet machine
# (1,000 writes through bac-py: 10 s).
CASE_LIMIT_S = 100
RAW_INVOKE_ID = 7

# library -> the script, its Python and its own address
SCRIPTS = {
    "bacpypes3": (os.path.join(PEERS, "bacpypes3_command_client.py"), sys.executable, "127.0.0.152/8:47952"),
    "bac-py": (os.path.join(PEERS, "bacpy_command_client.py"), BACPY_PYTHON, "127.0.0.153/8:47953"),
}
CLIENTS = ["ours", "bacpypes3", "bac-py", "raw"]


@pytest.fixture
def log_dir(tmp_path):
    """Where the Audit Log keeps its slot files. Each accepted write is
    made durable with fsync, which on a busy disk costs tens of
    milliseconds; memory-backed storage, where there is one, keeps the
    1,000 writes within the case's bound while every slot write still
    happens."""
    if os.path.isdir("/dev/shm") and os.access("/dev/shm", os.W_OK):
        with tempfile.TemporaryDirectory(dir="/dev/shm") as folder:
            yield pathlib.Path(folder)
    else:
        yield tmp_path


@contextlib.asynccontextmanager
async def running_server(log_dir):
    s = BACnetServer(INSTANCE, "reused-ids", HOST, 0, "127.255.255.255")
    s.add_analog_input(1, "zone temperature", units=62, present_value=0.0)
    s.add_audit_log(1, "audit", str(log_dir / "audit"))
    s.add_file(1, "stream file")
    s.set_file_data(1, b"hello world")
    await s.start()
    try:
        yield s
    finally:
        await s.stop()


def generation(base):
    """The newest generation in the Audit Log's two slot files."""
    newest = 0
    for slot in (".slot0", ".slot1"):
        with contextlib.suppress(FileNotFoundError), open(f"{base}{slot}", "rb") as f:
            header = f.read(22)
            assert header[:8] == b"VBALOG01"
            newest = max(newest, int.from_bytes(header[14:22], "big"))
    return newest


class OurClient:
    def __init__(self, address):
        self.address = address
        self.client = BACnetClient("127.0.0.1", 0, "127.255.255.255", apdu_timeout_ms=2000)

    async def __aenter__(self):
        await self.client.__aenter__()
        return self

    async def __aexit__(self, *exc):
        await self.client.__aexit__(*exc)

    async def read(self):
        return (await self.client.read_property(self.address, AI1, P.PRESENT_VALUE)).value

    async def toggle(self, count):
        for i in range(count):
            await self.client.write_property(self.address, AUDIT_LOG, P.LOG_ENABLE, PropertyValue.boolean(i % 2 == 1))
        return count


class ScriptClient:
    """A peer script answering one line per command line."""

    def __init__(self, library, address):
        self.library, self.address = library, address

    async def __aenter__(self):
        script, python, own = SCRIPTS[self.library]
        self.process = await asyncio.create_subprocess_exec(
            python, script, own, self.address,
            stdin=asyncio.subprocess.PIPE, stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.PIPE)
        assert await self.answer(15) == "ready", await self.stderr()
        return self

    async def __aexit__(self, *exc):
        self.process.stdin.close()
        try:
            await asyncio.wait_for(self.process.wait(), 5)
        except TimeoutError:
            self.process.kill()
            await self.process.wait()

    async def answer(self, limit):
        return (await asyncio.wait_for(self.process.stdout.readline(), limit)).decode().rstrip("\n")

    async def stderr(self):
        self.process.kill()
        return (await self.process.stderr.read()).decode()[-2000:]

    async def command(self, line, limit):
        self.process.stdin.write(f"{line}\n".encode())
        await self.process.stdin.drain()
        return await self.answer(limit)

    async def read(self):
        answer = await self.command("read", 10)
        assert answer.startswith("value "), answer
        return float(answer.split()[1])

    async def toggle(self, count):
        answer = await self.command(f"toggle {count}", CASE_LIMIT_S)
        assert answer.startswith("acked "), answer
        assert answer == f"acked {count} ", answer
        return count


class RawClient(asyncio.DatagramProtocol):
    """Hand-encoded requests, every one under invoke identifier 7."""

    def __init__(self, address):
        host, port = address.rsplit(":", 1)
        self.server = (host, int(port))
        self.replies = asyncio.Queue()

    async def __aenter__(self):
        self.transport, _ = await asyncio.get_running_loop().create_datagram_endpoint(
            lambda: self, local_addr=("127.0.0.154", 0))
        return self

    async def __aexit__(self, *exc):
        self.transport.close()

    def datagram_received(self, data, addr):
        self.replies.put_nowait(data[6:])  # BVLC and a plain NPDU header

    async def request(self, choice, data):
        self.transport.sendto(bvlc(b"\x01\x04" + bytes([0x00, 0x05, RAW_INVOKE_ID, choice]) + data), self.server)
        reply = await asyncio.wait_for(self.replies.get(), 2)
        assert reply[1:3] == bytes([RAW_INVOKE_ID, choice]), reply.hex()
        return reply

    async def read(self):
        # Analog Input 1, Present_Value
        reply = await self.request(0x0C, bytes.fromhex("0c00000001 1955"))
        assert reply[0] == 0x30 and reply[-7:-5] == b"\x3e\x44", reply.hex()
        return struct.unpack(">f", reply[-5:-1])[0]

    async def toggle(self, count):
        for i in range(count):
            # Audit Log 1 (type 61), property 133, a Boolean
            value = b"\x11" if i % 2 == 1 else b"\x10"
            reply = await self.request(0x0F, bytes.fromhex("0c0f400001 1985 3e") + value + b"\x3f")
            assert reply[0] == 0x20, f"write {i}: {reply.hex()}"
        return count


def opened(kind, address):
    if kind == "bac-py" and not has_bacpy():
        pytest.skip("no .venv-bacpy (bac-py needs Python 3.13; `make bacpy-venv` makes it)")
    if kind == "ours":
        return OurClient(address)
    if kind == "raw":
        return RawClient(address)
    return ScriptClient(kind, address)


@pytest.mark.parametrize("kind", CLIENTS)
@pytest.mark.asyncio
async def test_every_poll_reads_the_fresh_value(kind, log_dir):
    async with running_server(log_dir) as s:
        async with opened(kind, await s.local_address()) as client, asyncio.timeout(CASE_LIMIT_S):
            stale = []
            for i in range(READS):
                value = 1000.0 + i / 4  # exact as a REAL
                await s.set_present_value_local(AI1, PropertyValue.real(value))
                read = await client.read()
                if read != value:
                    stale.append((i, read))
            assert stale == [], f"{len(stale)} of {READS} reads stale, the first: {stale[:5]}"


@pytest.mark.parametrize("kind", CLIENTS)
@pytest.mark.asyncio
async def test_every_alternating_write_is_applied(kind, log_dir):
    async with running_server(log_dir) as s:
        base = log_dir / "audit"
        generation_before = generation(base)
        total_before = (await s.read_property(AUDIT_LOG, P.TOTAL_RECORD_COUNT)).value
        async with opened(kind, await s.local_address()) as client, asyncio.timeout(CASE_LIMIT_S):
            started = time.monotonic()
            assert await client.toggle(WRITES) == WRITES
            spent = time.monotonic() - started
        # Each write changes LOG_ENABLE, so each applied one commits a
        # generation and logs one record.
        assert generation(base) - generation_before == WRITES, f"after {spent:.1f} s"
        total = (await s.read_property(AUDIT_LOG, P.TOTAL_RECORD_COUNT)).value
        assert total - total_before == WRITES
        assert await s.read_property(AUDIT_LOG, P.LOG_ENABLE) == PropertyValue.boolean(WRITES % 2 == 0)


@pytest.mark.asyncio
async def test_a_repeated_append_under_one_invoke_id_is_written_again(log_dir):
    async with running_server(log_dir) as s:
        async with RawClient(await s.local_address()) as client, asyncio.timeout(CASE_LIMIT_S):
            # AtomicWriteFile of File 1, stream access, start -1 (append), "ab"
            request = bytes.fromhex("c402800001 0e 31ff 626162 0f")
            positions = []
            for _ in range(3):
                reply = await client.request(0x07, request)
                assert reply[0] == 0x30 and reply[3] == 0x09, reply.hex()
                positions.append(reply[4])
        assert positions == [11, 13, 15]
        assert await s.read_property(FILE1, P.FILE_SIZE) == PropertyValue.unsigned(17)
