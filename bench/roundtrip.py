"""ReadProperty round trips per second from the Python client, run by
`make bench` after the codec benchmarks.

    python bench/roundtrip.py --responder build/bench/bench/readproperty_responder

Everything runs on the loopback network, one measurement at a time:

- a raw UDP ping-pong between two processes (udp_pingpong, next to the
  responder unless --pingpong names it): the floor of any round trip;
- varno_bacnet.BACnetClient reading the present value of analog-value 1
  from the octets-only responder and from a bacpypes3 device
  (bench/bacpypes3_device.py), one read at a time and in gathers of
  --concurrency reads;
- the bacpypes3 client and the bac-py client against the same responder,
  the same two ways; bac-py needs Python 3.13 and runs under the Python of
  .venv-bacpy (`make bacpy-venv`), and is skipped where there is none;
- our client reading the responder one at a time while another process
  floods its UDP port with --flood-rate datagrams a second, in bursts of
  --flood-burst sent back to back (one by default) (random octets,
  BVLL frames with garbage NPDUs, Complex-ACKs and segmented Complex-ACK
  headers with random invoke ids), against the same reads unflooded;
- the resident memory of a fresh client process after --memory-reads reads
  of the responder, against what it was after the first tenth of them;
- asyncio without a stack: the same requests as fixed datagrams from an
  asyncio datagram endpoint, each answer settling its future, one at a
  time and in the same gathers: what asyncio's loop and the kernel's UDP
  cost per read whatever the client's stack; and the same gathers over
  futures the loop settles at once, with no I/O: asyncio's own part.

Beside each client's rate stands its processor time per read (getrusage of
the client's process, every thread of it, over the timed reads), and the
system part of it: a steadier figure than a rate on a shared machine. The
targets are followed by what the client without a stack does, and by what
the concurrent target leaves per read for a stack's own work.

Each client runs in a process of its own (this script started again with
--worker), so that clients never share an event loop, a socket or a heap;
the workers import varno_bacnet only when they use it, so that the bac-py
worker runs under its own Python. The table ends with the targets and PASS
or MISS for each; a miss does not fail the run, a measurement that cannot
be made does (bac-py's absence does not).
"""

import argparse
import asyncio
import contextlib
import gc
import json
import os
import random
import resource
import socket
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
DEVICE_SCRIPT = HERE / "bacpypes3_device.py"

BACPY_PYTHON = HERE.parent / ".venv-bacpy" / "bin" / "python"

# Loopback addresses of the benchmark's own processes, clear of the ones the
# tests use. Our client binds 127.0.0.1: its socket listens on every address
# and keeps what is sent to the one it was given, and that is where loopback
# replies to it land (and where the flood is aimed).
RESPONDER_HOST = "127.0.0.71"
DEVICE_HOST = "127.0.0.72"
BACPYPES3_CLIENT_HOST = "127.0.0.73"
PINGPONG_HOST = "127.0.0.74"
BACPY_CLIENT_HOST = "127.0.0.75"
FLOOD_HOST = "127.0.0.76"
OUR_CLIENT_HOST = "127.0.0.1"

EXPECTED_VALUE = 72.5  # what both peers hold in analog-value 1
PEER_LIFETIME_S = 600  # peers stop by themselves after this, whatever happens here
MAX_READS = 10_000_000  # bound of every timed loop, besides its time
WARMUP_S = 0.3
MEMORY_SAMPLES = 10  # RSS is sampled after every tenth of the reads
RSS_GROWTH_TOLERANCE_KIB = 256  # allocator noise: a few pages of arena churn

FLOOD_RATE = 30_000  # datagrams a second at our client's port
FLOOD_POOL = 4096  # distinct flood datagrams, sent round and round

# The targets, each judged PASS or MISS on the run's own figures.
SEQUENTIAL_OVER_BACPY = 2.0  # our sequential rate / bac-py's, same responder
SEQUENTIAL_OVER_PINGPONG = 0.4  # our sequential rate / raw ping-pong rate
CONCURRENT_OVER_BACPY = 10.0  # our rate with --concurrency in flight / bac-py's
FLOODED_OVER_UNFLOODED = 0.5  # our sequential rate under the flood / without it


# ---------------------------------------------------------------- workers --


async def timed_sequential(read, seconds):
    """Reads one at a time for `seconds`, after a short warm-up."""
    await run_for(read, WARMUP_S, 1)
    return await run_for(read, seconds, 1)


async def timed_concurrent(read, seconds, concurrency):
    await run_for(read, WARMUP_S, concurrency)
    return await run_for(read, seconds, concurrency)


def processor_seconds():
    """The processor time, user and system, of this process's every thread
    so far."""
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime, usage.ru_stime


async def run_for(read, seconds, in_flight):
    """Reads in gathers of `in_flight` until `seconds` have passed (or
    MAX_READS are done); one read alone is simply awaited. Beside the rate,
    the client's processor time per read: steadier than a rate on a shared
    machine."""
    reads = 0
    user_start, system_start = processor_seconds()
    start = time.perf_counter()
    deadline = start + seconds
    now = start
    while reads < MAX_READS and now < deadline:
        if in_flight == 1:
            await read()
        else:
            await asyncio.gather(*[read() for _ in range(in_flight)])
        reads += in_flight
        now = time.perf_counter()
    elapsed = now - start
    user_end, system_end = processor_seconds()
    user, system = user_end - user_start, system_end - system_start
    return {"reads": reads, "seconds": elapsed, "rate": reads / elapsed, "cpu_us": (user + system) * 1e6 / reads,
            "system_us": system * 1e6 / reads}


class BareRequests(asyncio.DatagramProtocol):
    """ReadProperty requests as fixed datagrams and nothing else: each
    read is a datagram of invoke id 0-255 in turn and a future that the
    answer with that invoke id settles. No BACnet stack runs, so its
    rates and processor time are what asyncio's loop and the kernel's UDP
    cost a client per read, whatever its stack."""

    def __init__(self):
        self.transport = None
        self.waiting = {}
        self.invoke_id = 0
        # Original-Unicast-NPDU, expecting a reply; a confirmed ReadProperty
        # of analog-value 1's present value, its invoke id at octet 8.
        template = bytearray.fromhex("810a0011" "0104" "027500" "0c" "0c00800001" "1955")
        self.requests = []
        for invoke_id in range(256):
            template[8] = invoke_id
            self.requests.append(bytes(template))

    def connection_made(self, transport):
        self.transport = transport

    def datagram_received(self, data, addr):
        # A Complex-ACK behind a four-octet BVLL header and a two-octet NPDU
        # header: its invoke id is octet 7.
        future = self.waiting.pop(data[7], None) if len(data) > 7 else None
        if future is not None and not future.done():
            future.set_result(data)

    def read(self):
        invoke_id = self.invoke_id
        self.invoke_id = (invoke_id + 1) % 256
        future = asyncio.get_running_loop().create_future()
        self.waiting[invoke_id] = future
        self.transport.sendto(self.requests[invoke_id])
        return future


def settled_at_once():
    """A read that is only asyncio's part of one: a future of the running
    loop, settled from the loop's next turn; what the benchmark's gathers
    and a future per read cost, which no client on this loop spends less
    than."""
    loop = asyncio.get_running_loop()

    def read():
        future = loop.create_future()
        loop.call_soon(future.set_result, 0.0)
        return future

    return read


def resident_kib():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS in /proc/self/status")


def as_float(value):
    """The REAL of a read: our client hands a PropertyValue, bacpypes3 a
    float."""
    return float(getattr(value, "value", value))


def check_value(value):
    if abs(as_float(value) - EXPECTED_VALUE) > 1e-6:
        raise RuntimeError(f"read {value!r}, expected {EXPECTED_VALUE}")


@contextlib.asynccontextmanager
async def our_client():
    from varno_bacnet import BACnetClient

    async with BACnetClient(OUR_CLIENT_HOST, 0, "127.255.255.255", apdu_timeout_ms=2000) as client:
        yield client


def our_reader(client, target):
    from varno_bacnet import ObjectIdentifier, ObjectType, PropertyIdentifier

    object_id = ObjectIdentifier(ObjectType.ANALOG_VALUE, 1)
    present_value = PropertyIdentifier.PRESENT_VALUE
    return lambda: client.read_property(target, object_id, present_value)


async def ours_worker(args):
    async with our_client() as client:
        read = our_reader(client, args.target)
        check_value(await read())
        return {
            "sequential": await timed_sequential(read, args.seconds),
            "concurrent": await timed_concurrent(read, args.seconds, args.concurrency),
        }


async def bare_worker(args):
    host, port = args.target.rsplit(":", 1)
    transport, protocol = await asyncio.get_running_loop().create_datagram_endpoint(
        BareRequests, local_addr=(OUR_CLIENT_HOST, 0), remote_addr=(host, int(port)))
    try:
        await asyncio.wait_for(protocol.read(), 5)
        return {
            "sequential": await timed_sequential(protocol.read, args.seconds),
            "concurrent": await timed_concurrent(protocol.read, args.seconds, args.concurrency),
            "futures": await timed_concurrent(settled_at_once(), args.seconds, args.concurrency),
        }
    finally:
        transport.close()


async def memory_worker(args):
    """RSS after every tenth of the reads, made in gathers of --concurrency;
    stops at --seconds and says how far it got. A leak grows the samples
    steadily; the heaps of the run time's threads grow in steps while they
    warm up, then stay."""
    step = args.reads // MEMORY_SAMPLES
    async with our_client() as client:
        read = our_reader(client, args.target)
        check_value(await read())
        reads = 0
        samples = []
        start = time.perf_counter()
        deadline = start + args.seconds
        while reads < step * MEMORY_SAMPLES and time.perf_counter() < deadline:
            batch = min(args.concurrency, step * (len(samples) + 1) - reads)
            await asyncio.gather(*[read() for _ in range(batch)])
            reads += batch
            if reads == step * (len(samples) + 1):
                gc.collect()
                samples.append(resident_kib())
        return {"reads": reads, "target_reads": step * MEMORY_SAMPLES, "step": step,
                "seconds": time.perf_counter() - start, "rss_kib": samples}


async def bacpypes3_worker(args):
    from bacpypes3.ipv4.app import NormalApplication
    from bacpypes3.local.device import DeviceObject
    from bacpypes3.pdu import Address, IPv4Address
    from bacpypes3.primitivedata import ObjectIdentifier, PropertyIdentifier

    device = DeviceObject(
        objectIdentifier=("device", 4072),
        objectName="bench-client",
        vendorIdentifier=999,
        maxApduLengthAccepted=1476,
        segmentationSupported="noSegmentation",
    )
    app = NormalApplication(device, IPv4Address(args.local))
    try:
        # Both sockets are bound once their tasks have run.
        await asyncio.sleep(0.2)
        address = Address(args.target)
        object_id = ObjectIdentifier("analog-value,1")
        present_value = PropertyIdentifier("present-value")

        def read():
            return app.read_property(address, object_id, present_value)

        check_value(await read())
        return {
            "sequential": await timed_sequential(read, args.seconds),
            "concurrent": await timed_concurrent(read, args.seconds, args.concurrency),
        }
    finally:
        app.close()


async def bacpy_worker(args):
    """bac-py's client, under the Python of .venv-bacpy."""
    from bac_py import Client
    from bac_py.network.address import parse_address
    from bac_py.types.enums import ObjectType, PropertyIdentifier
    from bac_py.types.primitives import ObjectIdentifier

    host, port = args.local.rsplit(":", 1)
    async with Client(instance_number=4073, interface=host, port=int(port),
                      broadcast_address="127.255.255.255") as client:
        address = parse_address(args.target)
        object_id = ObjectIdentifier(ObjectType.ANALOG_VALUE, 1)
        present_value = PropertyIdentifier.PRESENT_VALUE

        def read():
            return client.read(address, object_id, present_value)

        check_value(await read())
        return {
            "sequential": await timed_sequential(read, args.seconds),
            "concurrent": await timed_concurrent(read, args.seconds, args.concurrency),
        }


async def counted_sequential(read, seconds):
    """Like timed_sequential, but a read that fails or reads a wrong value is
    counted, not raised; the warm-up's failures count too."""
    failed = 0

    async def checked():
        nonlocal failed
        try:
            check_value(await read())
        except Exception:  # noqa: BLE001 - every way of failing counts alike
            failed += 1

    figure = await timed_sequential(checked, seconds)
    return {**figure, "failed": failed}


async def flood_worker(args):
    """Our client on 127.0.0.1:--port reads the responder one at a time,
    first in quiet, then while a flood sender (this script, --worker
    flood-sender) aims datagrams at that port."""
    from varno_bacnet import BACnetClient

    async with BACnetClient(OUR_CLIENT_HOST, args.port, "127.255.255.255", apdu_timeout_ms=2000) as client:
        read = our_reader(client, args.target)
        check_value(await read())
        quiet = await counted_sequential(read, args.seconds)
        command = [sys.executable, str(Path(__file__).resolve()), "--worker", "flood-sender",
                   "--target", f"{OUR_CLIENT_HOST}:{args.port}", "--flood-rate", str(args.flood_rate),
                   "--flood-burst", str(args.flood_burst), "--seconds", str(2 * WARMUP_S + args.seconds + 30)]
        with Peer("flood sender", command) as sender:
            sender.ready()
            flooded = await counted_sequential(read, args.seconds)
            sender.process.stdin.close()
            line = read_line(sender.process, 10)
        try:
            sent = json.loads(line)
        except (TypeError, ValueError) as unreadable:
            raise RuntimeError(f"the flood sender gave no count: {line!r}") from unreadable
        return {"quiet": quiet, "flooded": flooded, "sent": sent}


def flood_datagrams(count, seed=0xBAC0):
    """`count` datagrams of the flood, the same on every run: random octets,
    BVLL Original-Unicast frames with garbage NPDUs, and Complex-ACKs (whole,
    and segment headers) with random invoke ids. The whole ACKs that decode
    carry a value no read expects."""
    rng = random.Random(seed)

    def bvll(npdu):
        return b"\x81\x0a" + (len(npdu) + 4).to_bytes(2, "big") + npdu

    # ReadProperty ACK of analog-value 1 present-value: REAL 13.0.
    plausible = bytes.fromhex("0c00800001 1955 3e 4441500000 3f")
    kinds = [
        lambda: rng.randbytes(rng.randint(1, 600)),
        lambda: bvll(rng.randbytes(rng.randint(0, 300))),
        lambda: bvll(bytes([0x01, rng.randrange(256)]) + rng.randbytes(rng.randint(0, 100))),
        lambda: bvll(b"\x01\x00" + bytes([0x30, rng.randrange(256), 0x0C])
                     + (plausible if rng.random() < 0.5 else rng.randbytes(rng.randint(0, 60)))),
        lambda: bvll(b"\x01\x00" + bytes([rng.choice([0x38, 0x3C]), rng.randrange(256), rng.randrange(256),
                                            rng.randint(1, 127), 0x0C]) + rng.randbytes(rng.randint(0, 1400))),
    ]
    return [rng.choice(kinds)() for _ in range(count)]


def flood_sender_worker(args):
    """Sends the flood to --target from --flood-host (FLOOD_HOST unless
    given), paced at --flood-rate in bursts of --flood-burst datagrams sent
    back to back, until stdin closes or --seconds have passed; prints
    "ready" first and what it sent last. Only the one loopback address and
    port is aimed at."""
    host, port = args.target.rsplit(":", 1)
    if not host.startswith("127.") or not args.flood_host.startswith("127."):
        raise RuntimeError(f"the flood goes from and to loopback only, not {args.flood_host} to {host}")
    destination = (host, int(port))
    burst = args.flood_burst
    pool = flood_datagrams(FLOOD_POOL)
    stop = threading.Event()
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
        sock.bind((args.flood_host, 0))
        threading.Thread(target=lambda: (sys.stdin.read(), stop.set()), daemon=True).start()
        print("ready", flush=True)
        sent = errors = 0
        start = time.perf_counter()
        deadline = start + args.seconds
        limit = int(args.flood_rate * args.seconds) + 1
        now = start
        while not stop.is_set() and now < deadline and sent < limit:
            # What is due rounds down to whole bursts.
            due = min(int((now - start) * args.flood_rate) // burst * burst, limit)
            if sent >= due:
                time.sleep(0.0005)
            # A late wake-up is caught up on, a thousand (or a burst) at a time.
            for _ in range(min(due - sent, max(1000, burst))):
                try:
                    sock.sendto(pool[sent % FLOOD_POOL], destination)
                except OSError:
                    errors += 1
                sent += 1
            now = time.perf_counter()
        elapsed = now - start
    return {"sent": sent, "errors": errors, "seconds": elapsed, "rate": sent / elapsed if elapsed else 0.0}


WORKERS = {"ours": ours_worker, "bare": bare_worker, "memory": memory_worker, "bacpypes3": bacpypes3_worker, "bac-py": bacpy_worker,
           "flood": flood_worker, "flood-sender": flood_sender_worker}


def run_worker(args):
    result = WORKERS[args.worker](args)
    if asyncio.iscoroutine(result):
        result = asyncio.run(result)
    print(json.dumps(result), flush=True)


# ------------------------------------------------------------- the run --


class Failure(Exception):
    pass


class Skipped(str):
    """The figure of a measurement this machine cannot make, and why; unlike
    a failure it leaves the run complete."""


def free_port(host, taken):
    """A port free on `host` now and unlike every port in `taken`: bacpypes3
    takes any 127.x destination on its own port for itself, so no two of the
    benchmark's sockets share a port number, whatever their addresses."""
    for _ in range(50):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
            probe.bind((host, 0))
            port = probe.getsockname()[1]
        if port not in taken:
            taken.add(port)
            return port
    raise Failure(f"no free port on {host}")


def read_line(process, seconds):
    """The first line of the process's stdout, or None after `seconds`."""
    line = []
    reader = threading.Thread(target=lambda: line.append(process.stdout.readline()), daemon=True)
    reader.start()
    reader.join(timeout=seconds)
    return line[0] if line else None


class Peer:
    """A process that listens until its stdin closes; it is stopped on leaving
    the `with`, by closing stdin, then SIGTERM, then SIGKILL."""

    def __init__(self, name, command):
        self.name = name
        # A file, not a pipe: a peer that writes much to stderr must not
        # block on it while nobody reads.
        self.errors = tempfile.TemporaryFile(mode="w+")
        self.process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=self.errors, text=True)

    def __enter__(self):
        return self

    def ready(self, seconds=15):
        line = read_line(self.process, seconds)
        if not line or not line.startswith("ready"):
            self.stop()
            self.errors.seek(0)
            raise Failure(f"{self.name} did not start: {self.errors.read()[-2000:].strip()}")
        return line.split()

    def stop(self):
        if self.process.poll() is not None:
            return
        with contextlib.suppress(Exception):
            self.process.stdin.close()
        for signal_it in (None, self.process.terminate, self.process.kill):
            if signal_it:
                signal_it()
            try:
                self.process.wait(timeout=3)
                return
            except subprocess.TimeoutExpired:
                continue

    def __exit__(self, *exc):
        self.stop()
        self.errors.close()


def worker(kind, timeout, python=sys.executable, **options):
    """Runs this script under `python` as a worker of `kind` and returns its
    result."""
    command = [str(python), str(Path(__file__).resolve()), "--worker", kind]
    for name, value in options.items():
        command += [f"--{name.replace('_', '-')}", str(value)]
    try:
        done = subprocess.run(command, capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired as expired:
        raise Failure(f"{kind} worker did not finish in {timeout:.0f} s") from expired
    if done.returncode != 0:
        raise Failure(f"{kind} worker failed ({done.returncode}): {done.stderr.strip()[-2000:]}")
    try:
        return json.loads(done.stdout.strip().splitlines()[-1])
    except (IndexError, ValueError) as unreadable:
        raise Failure(f"{kind} worker gave no result: {done.stdout.strip()[-500:]!r}") from unreadable


def pingpong(binary, count):
    with Peer("udp echo", [str(binary), "echo", PINGPONG_HOST, "0", str(PEER_LIFETIME_S)]) as echo:
        port = echo.ready()[1]
        try:
            done = subprocess.run([str(binary), "send", PINGPONG_HOST, port, str(count), "30"],
                                  capture_output=True, text=True, timeout=40)
        except subprocess.TimeoutExpired as expired:
            raise Failure("udp ping-pong did not finish in 40 s") from expired
        fields = done.stdout.split()
        if done.returncode != 0 or len(fields) < 6:
            raise Failure(f"udp ping-pong failed: {done.stdout.strip()} {done.stderr.strip()}")
        figures = dict(zip(fields[::2], fields[1::2]))
        return {"reads": int(figures["round_trips"]), "seconds": float(figures["seconds"]),
                "rate": float(figures["rate"])}


def measure(options):
    """Every figure, each a dict or the text of why it could not be had."""
    figures = {}
    taken = set()
    budget = 2 * (2 * WARMUP_S + 2 * options.seconds) + 30

    def attempt(names, make):
        """Runs `make`, which returns the figures of `names` in order; a
        failure is the text of each."""
        try:
            figures.update(zip(names, make()))
        except Failure as failure:
            figures.update((name, str(failure)) for name in names)
        for name in names:
            print(f"  {name}: {describe(figures[name])}", file=sys.stderr, flush=True)

    def both_ways(result):
        return result["sequential"], result["concurrent"]

    attempt(["pingpong"], lambda: [pingpong(options.pingpong, options.pingpong_count)])

    responder_rows = ["ours_responder_sequential", "ours_responder_concurrent", "bacpypes3_responder_sequential",
                      "bacpypes3_responder_concurrent", "bacpy_responder_sequential", "bacpy_responder_concurrent",
                      "flood", "memory"]
    try:
        responder_command = [str(options.responder), RESPONDER_HOST, "0", str(PEER_LIFETIME_S)]
        with Peer("responder", responder_command) as responder:
            port = int(responder.ready()[1])
            taken.add(port)
            target = f"{RESPONDER_HOST}:{port}"
            attempt(responder_rows[0:2], lambda: both_ways(worker(
                "ours", budget, target=target, seconds=options.seconds, concurrency=options.concurrency)))
            attempt(["bare_sequential", "bare_concurrent", "futures_concurrent"], lambda: (lambda result: (
                result["sequential"], result["concurrent"], result["futures"]))(worker(
                    "bare", budget, target=target, seconds=options.seconds, concurrency=options.concurrency)))
            attempt(responder_rows[2:4], lambda: both_ways(worker(
                "bacpypes3", budget, target=target, seconds=options.seconds, concurrency=options.concurrency,
                local=f"{BACPYPES3_CLIENT_HOST}/8:{free_port(BACPYPES3_CLIENT_HOST, taken)}")))
            if os.access(options.bacpy_python, os.X_OK):
                attempt(responder_rows[4:6], lambda: both_ways(worker(
                    "bac-py", budget, python=options.bacpy_python, target=target, seconds=options.seconds,
                    concurrency=options.concurrency,
                    local=f"{BACPY_CLIENT_HOST}:{free_port(BACPY_CLIENT_HOST, taken)}")))
            else:
                figures.update((name, Skipped("no Python 3.13 venv")) for name in responder_rows[4:6])
                print("  bac-py: skipped (no Python 3.13 venv)", file=sys.stderr, flush=True)
            attempt(responder_rows[6:7], lambda: [worker(
                "flood", budget, target=target, seconds=options.seconds, flood_rate=options.flood_rate,
                flood_burst=options.flood_burst, port=free_port(OUR_CLIENT_HOST, taken))])
            attempt(responder_rows[7:], lambda: [worker(
                "memory", options.memory_seconds + 30, target=target, reads=options.memory_reads,
                seconds=options.memory_seconds, concurrency=options.concurrency)])
    except Failure as failure:
        figures.update((name, str(failure)) for name in responder_rows if name not in figures)

    def ours_of_device():
        port = free_port(DEVICE_HOST, taken)
        command = [sys.executable, str(DEVICE_SCRIPT), f"{DEVICE_HOST}/8:{port}", str(PEER_LIFETIME_S)]
        with Peer("bacpypes3 device", command) as device:
            device.ready()
            return both_ways(worker("ours", budget, target=f"{DEVICE_HOST}:{port}", seconds=options.seconds,
                                    concurrency=options.concurrency))

    attempt(["ours_device_sequential", "ours_device_concurrent"], ours_of_device)
    return figures


def describe(figure):
    if isinstance(figure, Skipped):
        return f"skipped ({figure})"
    if isinstance(figure, str):
        return f"not measured: {figure}"
    if "rss_kib" in figure:
        return f"{figure['reads']} reads in {figure['seconds']:.1f} s"
    if "flooded" in figure:
        return (f"{figure['quiet']['rate']:.0f}/s quiet, {figure['flooded']['rate']:.0f}/s flooded "
                f"at {figure['sent']['rate']:.0f} datagrams/s")
    return f"{figure['reads']} in {figure['seconds']:.2f} s, {figure['rate']:.0f}/s"


def report(figures, options):
    """Prints the table; True when every figure that can be had here was."""
    def rate(name):
        figure = figures.get(name)
        return figure["rate"] if isinstance(figure, dict) else None

    def ratio(numerator, denominator):
        top, bottom = rate(numerator), rate(denominator)
        return None if top is None or bottom is None else top / bottom

    n = options.concurrency
    rows = [
        ("raw UDP ping-pong, two C++ processes", "pingpong"),
        ("varno_bacnet -> C++ responder, sequential", "ours_responder_sequential"),
        (f"varno_bacnet -> C++ responder, {n} concurrent", "ours_responder_concurrent"),
        ("varno_bacnet -> bacpypes3 device, sequential", "ours_device_sequential"),
        (f"varno_bacnet -> bacpypes3 device, {n} concurrent", "ours_device_concurrent"),
        ("bac-py -> C++ responder, sequential", "bacpy_responder_sequential"),
        (f"bac-py -> C++ responder, {n} concurrent", "bacpy_responder_concurrent"),
        ("bacpypes3 -> C++ responder, sequential", "bacpypes3_responder_sequential"),
        (f"bacpypes3 -> C++ responder, {n} concurrent", "bacpypes3_responder_concurrent"),
        ("asyncio without a stack -> C++ responder, sequential", "bare_sequential"),
        (f"asyncio without a stack -> C++ responder, {n} concurrent", "bare_concurrent"),
        (f"asyncio futures settled at once, no I/O, {n} concurrent", "futures_concurrent"),
    ]
    width = 58
    print()
    print(f"ReadProperty round trips over BACnet/IPv4 on loopback ({options.seconds:g} s per measurement, "
          f"{len(os.sched_getaffinity(0))} processors; our client on its event loop's thread)")
    print(f"{'measurement':<{width}} {'round trips':>11} {'seconds':>8} {'per second':>11} "
          f"{'client CPU µs/read':>19} {'of it system':>13}")
    complete = True
    bacpy_skipped = False
    for label, name in rows:
        figure = figures.get(name, "not run")
        if isinstance(figure, dict):
            cpu, system = figure.get("cpu_us"), figure.get("system_us")
            print(f"{label:<{width}} {figure['reads']:>11} {figure['seconds']:>8.2f} {figure['rate']:>11.0f} "
                  f"{'' if cpu is None else f'{cpu:.1f}':>19} {'' if system is None else f'{system:.1f}':>13}")
        elif isinstance(figure, Skipped):
            bacpy_skipped = True
        else:
            complete = False
            print(f"{label:<{width}} not measured: {figure}")
    if bacpy_skipped:
        print(f"bac-py: skipped ({figures['bacpy_responder_sequential']})")

    flood = figures.get("flood", "not run")
    print()
    print(f"varno_bacnet -> C++ responder, sequential, its port flooded at {options.flood_rate} datagrams/s")
    if isinstance(flood, dict):
        sent = flood["sent"]
        for label, figure in (("quiet", flood["quiet"]), ("flooded", flood["flooded"])):
            print(f"  {label:<8} {figure['reads']:>8} reads in {figure['seconds']:.2f} s, "
                  f"{figure['rate']:>8.0f}/s, {figure['failed']} failed")
        print(f"  flood: {sent['sent']} datagrams in {sent['seconds']:.2f} s ({sent['rate']:.0f}/s"
              + (f", {sent['errors']} refused by the socket" if sent["errors"] else "") + ")")
    else:
        complete = False
        print(f"  not measured: {flood}")

    def ratio_row(label, numerator, denominator):
        value = ratio(numerator, denominator)
        print(f"{label:<{width}} {'n/a' if value is None else f'{value:.2f}':>8}")

    print()
    print("ratios")
    ratio_row("varno sequential / raw ping-pong", "ours_responder_sequential", "pingpong")
    ratio_row("varno sequential / bac-py sequential (responder)", "ours_responder_sequential",
              "bacpy_responder_sequential")
    ratio_row(f"varno {n} concurrent / bac-py {n} concurrent (responder)", "ours_responder_concurrent",
              "bacpy_responder_concurrent")
    ratio_row("varno sequential / bacpypes3 sequential (responder)", "ours_responder_sequential",
              "bacpypes3_responder_sequential")
    ratio_row(f"varno {n} concurrent / bacpypes3 {n} concurrent (responder)", "ours_responder_concurrent",
              "bacpypes3_responder_concurrent")
    ratio_row(f"varno {n} concurrent / varno sequential (responder)", "ours_responder_concurrent",
              "ours_responder_sequential")
    ratio_row("varno bacpypes3 device / C++ responder, sequential", "ours_device_sequential",
              "ours_responder_sequential")
    ratio_row(f"varno bacpypes3 device / C++ responder, {n} concurrent", "ours_device_concurrent",
              "ours_responder_concurrent")

    print()
    memory = figures.get("memory", "not run")
    print(f"client resident memory (VmRSS), {options.memory_reads} reads of the C++ responder, "
          f"{n} concurrent")
    growth = None
    if not isinstance(memory, dict):
        complete = False
        print(f"  not measured: {memory}")
    else:
        samples, step = memory["rss_kib"], memory["step"]
        rate_text = f"{memory['reads'] / memory['seconds']:.0f}/s" if memory["seconds"] > 0 else "n/a"
        print(f"  {memory['reads']} of {memory['target_reads']} reads in {memory['seconds']:.1f} s ({rate_text})")
        if not samples:
            complete = False
            print(f"  did not reach {step} reads within {options.memory_seconds:g} s")
        else:
            print(f"  RSS every {step} reads (KiB): {' '.join(str(kib) for kib in samples)}")
            print(f"  RSS after {step:>7} reads: {samples[0]:>8} KiB")
            print(f"  RSS after {step * len(samples):>7} reads: {samples[-1]:>8} KiB")
            growth = samples[-1] - samples[0]
            print(f"  growth: {growth:+} KiB")

    print()
    print("targets (a miss does not fail the run)")

    def target(label, verdict):
        print(f"  {label:<84} {verdict}")

    def judged(passed):
        return "PASS" if passed else "MISS"

    over_bacpy = ratio("ours_responder_sequential", "bacpy_responder_sequential")
    over_pingpong = ratio("ours_responder_sequential", "pingpong")
    text = (f"sequential >= {SEQUENTIAL_OVER_BACPY:g}x bac-py's and >= {SEQUENTIAL_OVER_PINGPONG:g}x raw ping-pong: "
            + ("n/a" if over_bacpy is None else f"{over_bacpy:.2f}x") + ", "
            + ("n/a" if over_pingpong is None else f"{over_pingpong:.2f}x"))
    if over_bacpy is None or over_pingpong is None:
        target(text, "not judged: bac-py skipped" if bacpy_skipped else "not measured")
    else:
        target(text, judged(over_bacpy >= SEQUENTIAL_OVER_BACPY and over_pingpong >= SEQUENTIAL_OVER_PINGPONG))

    concurrent = ratio("ours_responder_concurrent", "bacpy_responder_concurrent")
    text = (f"{n} in flight >= {CONCURRENT_OVER_BACPY:g}x bac-py's {n} in flight: "
            + ("n/a" if concurrent is None else f"{concurrent:.2f}x"))
    if concurrent is None:
        target(text, "not judged: bac-py skipped" if bacpy_skipped else "not measured")
    else:
        target(text, judged(concurrent >= CONCURRENT_OVER_BACPY))
    floor_of_targets(figures, n)

    reads = memory["target_reads"] if isinstance(memory, dict) else options.memory_reads
    text = (f"RSS after {reads} reads within {RSS_GROWTH_TOLERANCE_KIB} KiB of RSS after {reads // MEMORY_SAMPLES}: "
            + ("n/a" if growth is None else f"{growth:+} KiB"))
    if growth is None:
        target(text, "not measured")
    else:
        verdict = judged(growth <= RSS_GROWTH_TOLERANCE_KIB)
        if memory["reads"] < memory["target_reads"]:
            verdict += f" (time cap of {options.memory_seconds:g} s reached after {memory['reads']} reads)"
        target(text, verdict)

    if isinstance(flood, dict):
        quiet, flooded = flood["quiet"], flood["flooded"]
        value = flooded["rate"] / quiet["rate"] if quiet["rate"] else 0.0
        failed = quiet["failed"] + flooded["failed"]
        target(f"flooded >= {FLOODED_OVER_UNFLOODED:g}x unflooded, no failed read: {value:.2f}x, {failed} failed",
               judged(value >= FLOODED_OVER_UNFLOODED and failed == 0))
    else:
        target(f"flooded >= {FLOODED_OVER_UNFLOODED:g}x unflooded, no failed read", "not measured")
    return complete


def floor_of_targets(figures, n):
    """What the two rate targets ask beside what asyncio costs. One at a
    time, a client without a stack on the same loop and responder. With
    --concurrency in flight the client runs on its loop's thread, so the
    rate asked for is bound by one processor: a read may cost at most
    1/(10 x bac-py's rate) of processor time, of which asyncio's gathers
    and futures and our client's own time in the kernel come off first."""
    pingpong, bacpy = figures.get("pingpong"), figures.get("bacpy_responder_concurrent")
    bare, futures, ours = (figures.get(name) for name in
                           ("bare_sequential", "futures_concurrent", "ours_responder_concurrent"))
    if isinstance(bare, dict) and isinstance(pingpong, dict):
        print(f"    one at a time, asyncio without a stack: {bare['rate']:.0f}/s, "
              f"{bare['rate'] / pingpong['rate']:.2f}x raw ping-pong, at {bare['cpu_us']:.1f} µs per read")
    if isinstance(futures, dict) and isinstance(bacpy, dict) and isinstance(ours, dict):
        budget = 1e6 / (CONCURRENT_OVER_BACPY * bacpy["rate"])
        floor = futures["cpu_us"] + ours["system_us"]
        print(f"    {n} in flight: {budget:.1f} µs of processor time per read allowed; asyncio's futures "
              f"{futures['cpu_us']:.1f} µs and our kernel time {ours['system_us']:.1f} µs")
        print(f"    leave {budget - floor:.1f} µs for the stack's own work, which takes {ours['cpu_us'] - floor:.1f} µs")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--responder", type=Path, help="the readproperty_responder binary")
    parser.add_argument("--pingpong", type=Path, help="the udp_pingpong binary (default: next to the responder)")
    parser.add_argument("--seconds", type=float, default=3.0, help="length of each rate measurement")
    parser.add_argument("--concurrency", type=int, default=32, help="reads in flight in the concurrent runs")
    parser.add_argument("--pingpong-count", type=int, default=20000, help="round trips of the raw ping-pong")
    parser.add_argument("--memory-reads", type=int, default=100_000, help="reads of the memory measurement")
    parser.add_argument("--memory-seconds", type=float, default=120.0, help="time cap of the memory measurement")
    parser.add_argument("--flood-rate", type=int, default=FLOOD_RATE, help="datagrams a second of the flood")
    parser.add_argument("--flood-burst", type=int, default=1, help="datagrams of the flood sent back to back")
    parser.add_argument("--bacpy-python", type=Path, default=BACPY_PYTHON,
                        help="the Python with bac-py (default: .venv-bacpy's)")
    # A worker's own options; the run passes them on.
    parser.add_argument("--worker", choices=sorted(WORKERS), help=argparse.SUPPRESS)
    parser.add_argument("--target", help=argparse.SUPPRESS)
    parser.add_argument("--local", help=argparse.SUPPRESS)
    parser.add_argument("--reads", type=int, help=argparse.SUPPRESS)
    parser.add_argument("--port", type=int, help=argparse.SUPPRESS)
    parser.add_argument("--flood-host", default=FLOOD_HOST, help=argparse.SUPPRESS)
    options = parser.parse_args()
    if options.concurrency < 1 or options.seconds <= 0 or options.flood_rate < 1 or options.flood_burst < 1:
        parser.error("--concurrency, --seconds, --flood-rate and --flood-burst must be positive")

    if options.worker:
        run_worker(options)
        return 0
    if options.responder is None:
        parser.error("--responder is required")
    if options.pingpong is None:
        options.pingpong = options.responder.with_name("udp_pingpong")
    for binary in (options.responder, options.pingpong):
        if not os.access(binary, os.X_OK):
            parser.error(f"{binary} is not an executable")

    print("client round-trip benchmark", file=sys.stderr, flush=True)
    figures = measure(options)
    return 0 if report(figures, options) else 1


if __name__ == "__main__":
    sys.exit(main())
