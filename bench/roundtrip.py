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
- the bacpypes3 client against the same responder, the same two ways;
- the resident memory of a fresh client process after --memory-reads reads
  of the responder, against what it was after the first tenth of them.

Each client runs in a process of its own (this script started again with
--worker), so that clients never share an event loop, a socket or a heap.
The table ends with the targets and PASS or MISS for each; a miss does not
fail the run, a measurement that cannot be made does.
"""

import argparse
import asyncio
import contextlib
import gc
import json
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
DEVICE_SCRIPT = HERE / "bacpypes3_device.py"

# Loopback addresses of the benchmark's own processes, clear of the ones the
# tests use (127.0.0.1 to 127.0.0.4). Our client binds 127.0.0.1: its socket
# listens on every address and keeps what is sent to the one it was given,
# and that is where loopback replies to it land.
RESPONDER_HOST = "127.0.0.71"
DEVICE_HOST = "127.0.0.72"
BACPYPES3_CLIENT_HOST = "127.0.0.73"
PINGPONG_HOST = "127.0.0.74"
OUR_CLIENT_HOST = "127.0.0.1"

EXPECTED_VALUE = 72.5  # what both peers hold in analog-value 1
PEER_LIFETIME_S = 600  # peers stop by themselves after this, whatever happens here
MAX_READS = 10_000_000  # bound of every timed loop, besides its time
WARMUP_S = 0.3
MEMORY_SAMPLES = 10  # RSS is sampled after every tenth of the reads
RSS_GROWTH_TOLERANCE_KIB = 256  # allocator noise: a few pages of arena churn

SEQUENTIAL_TARGET = 0.5  # our sequential rate / raw ping-pong rate
CONCURRENT_TARGET = 5.0  # our concurrent rate / bacpypes3's, same responder


# ---------------------------------------------------------------- workers --


async def timed_sequential(read, seconds):
    """Reads one at a time for `seconds`, after a short warm-up."""
    await run_for(read, WARMUP_S, 1)
    return await run_for(read, seconds, 1)


async def timed_concurrent(read, seconds, concurrency):
    await run_for(read, WARMUP_S, concurrency)
    return await run_for(read, seconds, concurrency)


async def run_for(read, seconds, in_flight):
    """Reads in gathers of `in_flight` until `seconds` have passed (or
    MAX_READS are done); one read alone is simply awaited."""
    reads = 0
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
    return {"reads": reads, "seconds": elapsed, "rate": reads / elapsed}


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


WORKERS = {"ours": ours_worker, "memory": memory_worker, "bacpypes3": bacpypes3_worker}


def run_worker(args):
    result = asyncio.run(WORKERS[args.worker](args))
    print(json.dumps(result), flush=True)


# ------------------------------------------------------------- the run --


class Failure(Exception):
    pass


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


def worker(kind, timeout, **options):
    """Runs this script as a worker of `kind` and returns its result."""
    command = [sys.executable, str(Path(__file__).resolve()), "--worker", kind]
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
                      "bacpypes3_responder_concurrent", "memory"]
    try:
        responder_command = [str(options.responder), RESPONDER_HOST, "0", str(PEER_LIFETIME_S)]
        with Peer("responder", responder_command) as responder:
            port = int(responder.ready()[1])
            taken.add(port)
            target = f"{RESPONDER_HOST}:{port}"
            attempt(responder_rows[0:2], lambda: both_ways(worker(
                "ours", budget, target=target, seconds=options.seconds, concurrency=options.concurrency)))
            attempt(responder_rows[2:4], lambda: both_ways(worker(
                "bacpypes3", budget, target=target, seconds=options.seconds, concurrency=options.concurrency,
                local=f"{BACPYPES3_CLIENT_HOST}/8:{free_port(BACPYPES3_CLIENT_HOST, taken)}")))
            attempt(responder_rows[4:], lambda: [worker(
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
    if isinstance(figure, str):
        return f"not measured: {figure}"
    if "rss_kib" in figure:
        return f"{figure['reads']} reads in {figure['seconds']:.1f} s"
    return f"{figure['reads']} in {figure['seconds']:.2f} s, {figure['rate']:.0f}/s"


def report(figures, options):
    """Prints the table; True when every figure was measured."""
    def rate(name):
        figure = figures.get(name)
        return figure["rate"] if isinstance(figure, dict) else None

    rows = [
        ("raw UDP ping-pong, two C++ processes", "pingpong"),
        ("varno_bacnet -> C++ responder, sequential", "ours_responder_sequential"),
        (f"varno_bacnet -> C++ responder, {options.concurrency} concurrent", "ours_responder_concurrent"),
        ("varno_bacnet -> bacpypes3 device, sequential", "ours_device_sequential"),
        (f"varno_bacnet -> bacpypes3 device, {options.concurrency} concurrent", "ours_device_concurrent"),
        ("bacpypes3 -> C++ responder, sequential", "bacpypes3_responder_sequential"),
        (f"bacpypes3 -> C++ responder, {options.concurrency} concurrent", "bacpypes3_responder_concurrent"),
    ]
    width = 58
    print()
    threads = os.environ.get("VARNO_BACNET_WORKER_THREADS") or len(os.sched_getaffinity(0))
    print(f"ReadProperty round trips over BACnet/IPv4 on loopback ({options.seconds:g} s per measurement, "
          f"{threads} client run-time threads)")
    print(f"{'measurement':<{width}} {'round trips':>11} {'seconds':>8} {'per second':>11}")
    complete = True
    for label, name in rows:
        figure = figures.get(name, "not run")
        if isinstance(figure, dict):
            print(f"{label:<{width}} {figure['reads']:>11} {figure['seconds']:>8.2f} {figure['rate']:>11.0f}")
        else:
            complete = False
            print(f"{label:<{width}} not measured: {figure}")

    def ratio_row(label, numerator, denominator, target=None):
        top, bottom = rate(numerator), rate(denominator)
        if top is None or bottom is None:
            verdict = "" if target is None else f"   target >= {target:g}: not measured"
            print(f"{label:<{width}} {'n/a':>8}{verdict}")
            return
        value = top / bottom
        verdict = ""
        if target is not None:
            verdict = f"   target >= {target:g}: {'PASS' if value >= target else 'MISS'}"
        print(f"{label:<{width}} {value:>8.2f}{verdict}")

    n = options.concurrency
    print()
    print("ratios")
    ratio_row("varno sequential / raw ping-pong", "ours_responder_sequential", "pingpong", SEQUENTIAL_TARGET)
    ratio_row(f"varno {n} concurrent / bacpypes3 {n} concurrent (responder)", "ours_responder_concurrent",
              "bacpypes3_responder_concurrent", CONCURRENT_TARGET)
    ratio_row("varno sequential / bacpypes3 sequential (responder)", "ours_responder_sequential",
              "bacpypes3_responder_sequential")
    ratio_row(f"varno {n} concurrent / varno sequential (responder)", "ours_responder_concurrent",
              "ours_responder_sequential")
    ratio_row("varno bacpypes3 device / C++ responder, sequential", "ours_device_sequential",
              "ours_responder_sequential")
    ratio_row(f"varno bacpypes3 device / C++ responder, {n} concurrent", "ours_device_concurrent",
              "ours_responder_concurrent")
    print("(bac-py, the other independent Python client, is not available: it needs Python >= 3.12)")

    print()
    memory = figures.get("memory", "not run")
    print(f"client resident memory (VmRSS), {options.memory_reads} reads of the C++ responder, "
          f"{n} concurrent")
    if not isinstance(memory, dict):
        complete = False
        print(f"  not measured: {memory}")
        return complete
    samples, step = memory["rss_kib"], memory["step"]
    rate_text = f"{memory['reads'] / memory['seconds']:.0f}/s" if memory["seconds"] > 0 else "n/a"
    print(f"  {memory['reads']} of {memory['target_reads']} reads in {memory['seconds']:.1f} s ({rate_text})")
    if not samples:
        print(f"  did not reach {step} reads within {options.memory_seconds:g} s")
        return False
    print(f"  RSS every {step} reads (KiB): {' '.join(str(kib) for kib in samples)}")
    print(f"  RSS after {step:>7} reads: {samples[0]:>8} KiB")
    print(f"  RSS after {step * len(samples):>7} reads: {samples[-1]:>8} KiB")
    growth = samples[-1] - samples[0]
    verdict = "PASS" if growth <= RSS_GROWTH_TOLERANCE_KIB else "MISS"
    if memory["reads"] < memory["target_reads"]:
        verdict += f" (time cap of {options.memory_seconds:g} s reached after {memory['reads']} reads)"
    print(f"  growth: {growth:+} KiB   target: no growth (<= {RSS_GROWTH_TOLERANCE_KIB} KiB of allocator noise): "
          f"{verdict}")
    return complete


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--responder", type=Path, help="the readproperty_responder binary")
    parser.add_argument("--pingpong", type=Path, help="the udp_pingpong binary (default: next to the responder)")
    parser.add_argument("--seconds", type=float, default=3.0, help="length of each rate measurement")
    parser.add_argument("--concurrency", type=int, default=32, help="reads in flight in the concurrent runs")
    parser.add_argument("--pingpong-count", type=int, default=20000, help="round trips of the raw ping-pong")
    parser.add_argument("--memory-reads", type=int, default=100_000, help="reads of the memory measurement")
    parser.add_argument("--memory-seconds", type=float, default=120.0, help="time cap of the memory measurement")
    # A worker's own options; the run passes them on.
    parser.add_argument("--worker", choices=sorted(WORKERS), help=argparse.SUPPRESS)
    parser.add_argument("--target", help=argparse.SUPPRESS)
    parser.add_argument("--local", help=argparse.SUPPRESS)
    parser.add_argument("--reads", type=int, help=argparse.SUPPRESS)
    options = parser.parse_args()
    if options.concurrency < 1 or options.seconds <= 0:
        parser.error("--concurrency and --seconds must be positive")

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
