"""ReadProperty requests served per second by our Python server, by a bac-py
server and by a bacpypes3 server, and our server's resident memory; run by
`make bench` after roundtrip.py.

    python bench/server_bench.py --load build/bench/bench/readproperty_load \
        --pingpong build/bench/bench/udp_pingpong

Everything runs on the loopback network, one measurement at a time:

- a raw UDP ping-pong between two processes (udp_pingpong), one datagram
  at a time and --in-flight at once: the ceiling of any server;
- each server in a process of its own, holding analog-values 1 to
  --load-objects (analog-value 1 at 72.5), loaded by readproperty_load
  (raw BACnet/IP, the present value of each of those objects in turn
  under distinct invoke ids, from 256 sockets in turn so that a requester
  and invoke id come back only after 65,536 requests: no reply cache could
  answer in the server's place, and bac-py's, which answers a new request
  under a requester and invoke id it saw within about 3 s with the old
  reply, sees none), one request at a time and --in-flight at once; only the
  Complex-ACKs that answer an outstanding request count. Beside each rate
  stands the processor time per answer of the measured process (the
  server's, the echo's for the ping-pong), every thread of it, read from
  /proc/<pid>/stat over the run: a steadier figure than a rate on a shared
  machine.
  Our server is varno_bacnet.BACnetServer (this script started again with
  --worker server), bacpypes3's is bench/bacpypes3_device.py, bac-py's is
  tests/peers/bacpy_device.py under the Python of .venv-bacpy (skipped
  where there is none);
- our server loaded the same two ways in quiet and while junk is aimed at
  its port (roundtrip.py's flood sender: --flood-rate datagrams a second
  in bursts of --flood-burst sent back to back), with the datagrams the
  kernel dropped at its port meanwhile (/proc/net/udp; this benchmark's
  network namespace is best kept to itself);
- the VmRSS of a fresh process of ours after registering --objects Analog
  Value objects and starting the server;
- the time per object of registering 2,500 and 80,000 Analog Value objects,
  each count in a fresh process of ours: a large device registers each at
  about the cost of a small one.

--flood-only measures our server in quiet and under the flood alone.

The table ends with the targets and PASS or MISS for each; a miss does not
fail the run, a measurement that cannot be made does (bac-py's absence does
not).
"""

import argparse
import asyncio
import gc
import json
import os
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROUNDTRIP = HERE / "roundtrip.py"  # whose flood sender aims the junk
BACPYPES3_DEVICE = HERE / "bacpypes3_device.py"
BACPY_DEVICE = HERE.parent / "tests" / "peers" / "bacpy_device.py"
BACPY_PYTHON = HERE.parent / ".venv-bacpy" / "bin" / "python"

# Loopback addresses of this benchmark's processes, clear of roundtrip.py's
# (127.0.0.71-76) and of the tests'. Each server has a port of its own too:
# bacpypes3 takes every 127.x.x.x destination on its port for itself.
PINGPONG_HOST = "127.0.0.151"
OURS_HOST, OURS_PORT = "127.0.0.152", 47951
BACPYPES3_HOST, BACPYPES3_PORT = "127.0.0.153", 47952
BACPY_HOST, BACPY_PORT = "127.0.0.154", 47953
LOAD_HOST = "127.0.0.155"
MEMORY_HOST = "127.0.0.156"
FLOOD_HOST = "127.0.0.157"

PEER_LIFETIME_S = 600  # servers stop by themselves after this, whatever happens here
READY_TIMEOUT_S = 30
WARMUP_S = 0.5
MAX_COUNT = 1_000_000_000  # the load's bound besides its time
LOAD_OBJECTS = 1000  # analog values every server holds and the load reads in turn
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")
FLOOD_RATE = 30_000  # junk datagrams a second at our server's port
FLOOD_BURST = 200  # of them sent back to back

# The targets, each judged PASS or MISS on the run's own figures.
OURS_OVER_PINGPONG = 0.5  # our server, --in-flight, / raw ping-pong, --in-flight
OURS_OVER_BACPY = 10.0  # our server / bac-py's server, both at --in-flight
MEMORY_LIMIT_MB = 100.0  # VmRSS with --objects analog values, started
FLOODED_OVER_QUIET = 0.5  # our server's rate under the flood / in quiet, both ways
REGISTRATION_COUNTS = (2_500, 80_000)  # analog values registered, each in a fresh process
LARGE_OVER_SMALL = 2.0  # time per object registered, 80,000 / 2,500


class Skipped(str):
    """A figure that is not measured for a reason that does not fail the run."""


# ---------------------------------------------------------------- workers --


def resident_kib():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS in /proc/self/status")


async def until_stdin_closes(seconds):
    loop = asyncio.get_running_loop()
    closed = asyncio.Event()
    stdin = sys.stdin.fileno()
    loop.add_reader(stdin, lambda: os.read(stdin, 4096) or closed.set())
    try:
        await asyncio.wait_for(closed.wait(), seconds)
    except asyncio.TimeoutError:
        pass
    finally:
        loop.remove_reader(stdin)


async def server_worker(args):
    """Our server with analog-values 1 to --load-objects; prints "ready" once
    it listens."""
    from varno_bacnet import BACnetServer, ObjectIdentifier, ObjectType, PropertyIdentifier, PropertyValue

    server = BACnetServer(4151, "bench-server", args.local, args.port, "127.255.255.255")
    server.add_analog_value(1, "bench-value")
    for instance in range(2, args.load_objects + 1):
        server.add_analog_value(instance, f"bench-value-{instance}")
    await server.start()
    try:
        # The value the other two servers hold; the load does not look at it.
        await server.write_property_local(ObjectIdentifier(ObjectType.ANALOG_VALUE, 1),
                                          PropertyIdentifier.PRESENT_VALUE, PropertyValue.real(72.5))
        print("ready", flush=True)
        await until_stdin_closes(PEER_LIFETIME_S)
    finally:
        await server.stop()


async def memory_worker(args):
    """VmRSS before registering, after registering and after starting."""
    from varno_bacnet import BACnetServer

    gc.collect()
    before = resident_kib()
    server = BACnetServer(4156, "bench-memory", args.local, 0, "127.255.255.255")
    for instance in range(1, args.objects + 1):
        server.add_analog_value(instance, f"av-{instance}")
    gc.collect()
    registered = resident_kib()
    await server.start()
    try:
        await asyncio.sleep(0.2)
        gc.collect()
        started = resident_kib()
    finally:
        await server.stop()
    print(json.dumps({"objects": args.objects, "before_kib": before, "registered_kib": registered,
                      "started_kib": started}), flush=True)


async def registration_worker(args):
    """The time per object of registering --objects analog values."""
    from varno_bacnet import BACnetServer

    server = BACnetServer(4158, "bench-registration", args.local, 0, "127.255.255.255")
    began = time.perf_counter()
    for instance in range(1, args.objects + 1):
        server.add_analog_value(instance, f"av-{instance}")
    seconds = time.perf_counter() - began
    print(json.dumps({"objects": args.objects, "us_per_object": seconds / args.objects * 1e6}), flush=True)


WORKERS = {"server": server_worker, "memory": memory_worker, "registration": registration_worker}


# ------------------------------------------------------------------- run --


class Peer:
    """A process that prints a line starting "ready" once it serves, and
    stops when its stdin closes."""

    def __init__(self, command, name, env=None):
        self.name = name
        self.process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True, env=env)

    def wait_ready(self):
        import selectors

        with selectors.DefaultSelector() as selector:
            selector.register(self.process.stdout, selectors.EVENT_READ)
            if not selector.select(READY_TIMEOUT_S):
                raise RuntimeError(f"{self.name} not ready within {READY_TIMEOUT_S} s")
        line = self.process.stdout.readline()
        if not line.startswith("ready"):
            error = self.process.stderr.read() if self.process.poll() is not None else ""
            raise RuntimeError(f"{self.name} did not start: {line.strip()!r} {last_line(error)}")
        return line

    def close(self):
        try:
            self.process.stdin.close()
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.terminate()
            try:
                self.process.wait(5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def read_line(process, seconds):
    """The next line of the process's stdout, or "" after `seconds`."""
    import selectors

    with selectors.DefaultSelector() as selector:
        selector.register(process.stdout, selectors.EVENT_READ)
        return process.stdout.readline() if selector.select(seconds) else ""


def last_line(text):
    lines = text.strip().splitlines()
    return lines[-1] if lines else ""


def parse_figures(output, count_key):
    """The "key value ..." line of the C++ tools as a dict."""
    words = output.split()
    values = dict(zip(words[::2], words[1::2]))
    return {"count": int(values[count_key]), "seconds": float(values["seconds"]), "rate": float(values["rate"])}


def run_tool(command, timeout):
    done = subprocess.run(command, capture_output=True, text=True, timeout=timeout)
    if not done.stdout.strip():
        raise RuntimeError(f"{Path(command[0]).name} printed nothing (exit {done.returncode}): "
                           f"{last_line(done.stderr)}")
    return done


def processor_seconds(pid):
    """The processor time, user and system, of every thread of process
    `pid` so far."""
    with open(f"/proc/{pid}/stat") as stat:
        # The fields after the command name, which may hold spaces; utime
        # and stime are the 14th and 15th of the whole line.
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS


def with_processor_time(figures, pid, before):
    """`figures` with the processor time per answer of `pid` since `before`."""
    spent = processor_seconds(pid) - before
    figures["cpu_us"] = spent * 1e6 / figures["count"] if figures["count"] else None
    return figures


def pingpong(options, in_flight):
    with Peer([str(options.pingpong), "echo", PINGPONG_HOST, "0", str(PEER_LIFETIME_S)], "udp_pingpong echo") as echo:
        port = echo.wait_ready().split()[1]
        seconds = max(1, round(options.seconds))
        before = processor_seconds(echo.process.pid)
        done = run_tool([str(options.pingpong), "send", PINGPONG_HOST, port, str(MAX_COUNT), str(seconds),
                         str(in_flight)], seconds + 30)
        return with_processor_time(parse_figures(done.stdout, "round_trips"), echo.process.pid, before)


def load(options, host, port, in_flight, seconds, pid):
    """readproperty_load against host:port, with the processor time per
    answer of the server's process `pid`."""
    before = processor_seconds(pid)
    done = run_tool([str(options.load), LOAD_HOST, host, str(port), str(in_flight), f"{seconds:g}",
                     str(options.load_objects)], seconds + 30)
    if done.returncode != 0:
        raise RuntimeError(f"no ReadProperty answered by {host}:{port}: {done.stdout.strip()}")
    figures = with_processor_time(parse_figures(done.stdout, "answers"), pid, before)
    values = done.stdout.split()
    figures["timeouts"] = int(values[values.index("timeouts") + 1])
    return figures


def measure_server(options, command, name, host, port, figures, key):
    try:
        with Peer(command, name) as peer:
            peer.wait_ready()
            pid = peer.process.pid
            load(options, host, port, 1, WARMUP_S, pid)
            figures[f"{key}_sequential"] = load(options, host, port, 1, options.seconds, pid)
            figures[f"{key}_concurrent"] = load(options, host, port, options.in_flight, options.seconds, pid)
    except Exception as error:  # noqa: BLE001 - reported in the table
        for mode in ("sequential", "concurrent"):
            figures.setdefault(f"{key}_{mode}", f"{type(error).__name__}: {error}")


def socket_drops(port):
    """Datagrams the kernel dropped, for a full receive buffer, at the UDP
    sockets of this network namespace bound to `port`."""
    drops = 0
    with open("/proc/net/udp") as table:
        next(table)
        for line in table:
            fields = line.split()
            if int(fields[1].rsplit(":", 1)[1], 16) == port:
                drops += int(fields[-1])
    return drops


def our_server_command(options):
    return [sys.executable, str(Path(__file__).resolve()), "--worker", "server", "--local", OURS_HOST,
            "--port", str(OURS_PORT), "--load-objects", str(options.load_objects)]


def measure_flood(options, figures):
    """Our server, one request at a time and --in-flight at once, in quiet,
    then while the flood sender aims its bursts of junk at the server's port."""
    modes = (("sequential", 1), ("concurrent", options.in_flight))
    try:
        with Peer(our_server_command(options), "our server") as server:
            server.wait_ready()
            pid = server.process.pid
            load(options, OURS_HOST, OURS_PORT, 1, WARMUP_S, pid)
            quiet = {mode: load(options, OURS_HOST, OURS_PORT, n, options.seconds, pid) for mode, n in modes}
            sender_command = [sys.executable, str(ROUNDTRIP), "--worker", "flood-sender",
                              "--target", f"{OURS_HOST}:{OURS_PORT}", "--flood-host", FLOOD_HOST,
                              "--flood-rate", str(options.flood_rate), "--flood-burst", str(options.flood_burst),
                              "--seconds", str(2 * options.seconds + 30)]
            with Peer(sender_command, "flood sender") as sender:
                sender.wait_ready()
                before = socket_drops(OURS_PORT)
                flooded = {mode: load(options, OURS_HOST, OURS_PORT, n, options.seconds, pid) for mode, n in modes}
                drops = socket_drops(OURS_PORT) - before
                sender.process.stdin.close()
                line = read_line(sender.process, 10)
            try:
                sent = json.loads(line)
            except ValueError as unreadable:
                raise RuntimeError(f"the flood sender gave no count: {line!r}") from unreadable
        figures["flood"] = {"quiet": quiet, "flooded": flooded, "drops": drops, "sent": sent}
    except Exception as error:  # noqa: BLE001 - reported in the table
        figures["flood"] = f"{type(error).__name__}: {error}"


def measure(options):
    figures = {}
    if options.flood_only:
        measure_flood(options, figures)
        return figures
    for mode, in_flight in (("sequential", 1), ("concurrent", options.in_flight)):
        try:
            figures[f"pingpong_{mode}"] = pingpong(options, in_flight)
        except Exception as error:  # noqa: BLE001
            figures[f"pingpong_{mode}"] = f"{type(error).__name__}: {error}"
    script = str(Path(__file__).resolve())
    measure_server(options, our_server_command(options), "our server", OURS_HOST, OURS_PORT, figures, "ours")
    measure_server(options, [sys.executable, str(BACPYPES3_DEVICE), f"{BACPYPES3_HOST}/8:{BACPYPES3_PORT}",
                             str(PEER_LIFETIME_S), str(options.load_objects)], "bacpypes3 server", BACPYPES3_HOST, BACPYPES3_PORT, figures,
                   "bacpypes3")
    if not os.access(options.bacpy_python, os.X_OK):
        reason = Skipped(f"no {options.bacpy_python} (bac-py needs Python 3.13: `make bacpy-venv`)")
        figures["bacpy_sequential"] = figures["bacpy_concurrent"] = reason
    else:
        measure_server(options, [str(options.bacpy_python), str(BACPY_DEVICE), f"{BACPY_HOST}/8:{BACPY_PORT}",
                                 "4154", str(PEER_LIFETIME_S), "--analog-values", str(options.load_objects)],
                       "bac-py server", BACPY_HOST, BACPY_PORT, figures,
                       "bacpy")
    measure_flood(options, figures)
    try:
        done = subprocess.run([sys.executable, script, "--worker", "memory", "--local", MEMORY_HOST,
                               "--objects", str(options.objects)], capture_output=True, text=True, timeout=300)
        if done.returncode != 0:
            raise RuntimeError(last_line(done.stderr))
        figures["memory"] = json.loads(done.stdout.strip().splitlines()[-1])
    except Exception as error:  # noqa: BLE001
        figures["memory"] = f"{type(error).__name__}: {error}"
    for count in REGISTRATION_COUNTS:
        try:
            done = subprocess.run([sys.executable, script, "--worker", "registration", "--local", MEMORY_HOST,
                                   "--objects", str(count)], capture_output=True, text=True, timeout=300)
            if done.returncode != 0:
                raise RuntimeError(last_line(done.stderr))
            figures[f"registration_{count}"] = json.loads(done.stdout.strip().splitlines()[-1])
        except Exception as error:  # noqa: BLE001
            figures[f"registration_{count}"] = f"{type(error).__name__}: {error}"
    return figures


def target(label, verdict):
    print(f"  {label:<84} {verdict}")


def judged(passed):
    return "PASS" if passed else "MISS"


def report_flood(figures, options):
    """The flood's table and its target; false when it was not measured."""
    n = options.in_flight
    flood = figures.get("flood", "not run")
    print()
    print(f"varno_bacnet server under junk ({options.flood_rate} datagrams/s in bursts of {options.flood_burst} "
          "back to back), ReadProperty answered per second")
    measured = isinstance(flood, dict)
    if measured:
        print(f"  {'':<16} {'quiet':>9} {'flooded':>9} {'timeouts quiet/flooded':>23}")
        for label, mode in (("sequential", "sequential"), (f"{n} in flight", "concurrent")):
            quiet, flooded = flood["quiet"][mode], flood["flooded"][mode]
            print(f"  {label:<16} {quiet['rate']:>9.0f} {flooded['rate']:>9.0f} "
                  f"{quiet['timeouts']:>11}/{flooded['timeouts']}")
        sent = flood["sent"]
        print(f"  flood: {sent['sent']} datagrams in {sent['seconds']:.2f} s ({sent['rate']:.0f}/s, "
              f"{sent['errors']} send errors); the kernel dropped {flood['drops']} at the server's port")
    else:
        print(f"  not measured: {flood}")
    return measured


def target_flood(figures):
    flood = figures.get("flood")
    text = f"server under the flood >= {FLOODED_OVER_QUIET:g}x quiet, both ways"
    if not isinstance(flood, dict):
        target(text, "not measured")
        return
    ratios = [flood["flooded"][mode]["rate"] / flood["quiet"][mode]["rate"] if flood["quiet"][mode]["rate"] else 0.0
              for mode in ("sequential", "concurrent")]
    target(f"{text}: {ratios[0]:.2f}x, {ratios[1]:.2f}x", judged(min(ratios) >= FLOODED_OVER_QUIET))


def report(figures, options):
    if options.flood_only:
        complete = report_flood(figures, options)
        print()
        print("targets (a miss does not fail the run)")
        target_flood(figures)
        return complete
    n = options.in_flight
    complete = True
    rows = [
        ("raw UDP ping-pong, sequential", "pingpong_sequential"),
        (f"raw UDP ping-pong, {n} in flight", "pingpong_concurrent"),
        ("varno_bacnet server, sequential", "ours_sequential"),
        (f"varno_bacnet server, {n} in flight", "ours_concurrent"),
        ("bac-py server, sequential", "bacpy_sequential"),
        (f"bac-py server, {n} in flight", "bacpy_concurrent"),
        ("bacpypes3 server, sequential", "bacpypes3_sequential"),
        (f"bacpypes3 server, {n} in flight", "bacpypes3_concurrent"),
    ]
    width = max(len(label) for label, _ in rows) + 2
    print()
    print(f"ReadProperty requests served per second (loopback, readproperty_load, {options.seconds:g} s each)")
    print(f"{'':<{width}} {'answered':>11} {'seconds':>8} {'per second':>11} {'timeouts':>9} "
          f"{'server CPU µs/answer':>21}")
    for label, key in rows:
        figure = figures.get(key, "not run")
        if isinstance(figure, dict):
            timeouts = figure.get("timeouts")
            cpu = figure.get("cpu_us")
            print(f"{label:<{width}} {figure['count']:>11} {figure['seconds']:>8.2f} {figure['rate']:>11.0f} "
                  f"{'' if timeouts is None else timeouts:>9} {'' if cpu is None else f'{cpu:.1f}':>21}")
        elif isinstance(figure, Skipped):
            print(f"{label:<{width}} skipped: {figure}")
        else:
            complete = False
            print(f"{label:<{width}} not measured: {figure}")

    def ratio(numerator, denominator):
        a, b = figures.get(numerator), figures.get(denominator)
        if isinstance(a, dict) and isinstance(b, dict) and b["rate"] > 0:
            return a["rate"] / b["rate"]
        return None

    def shown(value):
        return "n/a" if value is None else f"{value:.2f}x"

    print()
    print("ratios")
    for label, a, b in (
        (f"varno {n} in flight / raw ping-pong {n} in flight", "ours_concurrent", "pingpong_concurrent"),
        ("varno sequential / raw ping-pong sequential", "ours_sequential", "pingpong_sequential"),
        (f"varno {n} in flight / bac-py {n} in flight", "ours_concurrent", "bacpy_concurrent"),
        ("varno sequential / bac-py sequential", "ours_sequential", "bacpy_sequential"),
        (f"varno {n} in flight / bacpypes3 {n} in flight", "ours_concurrent", "bacpypes3_concurrent"),
    ):
        print(f"  {label:<{width + 10}} {shown(ratio(a, b)):>8}")

    complete = report_flood(figures, options) and complete

    print()
    memory = figures.get("memory", "not run")
    print(f"server resident memory (VmRSS), {options.objects} analog values")
    started_mb = None
    if isinstance(memory, dict):
        started_mb = memory["started_kib"] / 1024
        print(f"  before registering {memory['before_kib'] / 1024:8.1f} MB")
        print(f"  registered         {memory['registered_kib'] / 1024:8.1f} MB")
        print(f"  started            {started_mb:8.1f} MB")
    else:
        complete = False
        print(f"  not measured: {memory}")

    print()
    print("registration of analog values, each count in a fresh process")
    per_object = {}
    for count in REGISTRATION_COUNTS:
        figure = figures.get(f"registration_{count}", "not run")
        if isinstance(figure, dict):
            per_object[count] = figure["us_per_object"]
            print(f"  {count:>7} objects {figure['us_per_object']:8.2f} µs per object")
        else:
            complete = False
            print(f"  {count:>7} objects not measured: {figure}")

    print()
    print("targets (a miss does not fail the run)")
    value = ratio("ours_concurrent", "pingpong_concurrent")
    text = f"server {n} in flight >= {OURS_OVER_PINGPONG:g}x raw ping-pong {n} in flight: {shown(value)}"
    target(text, "not measured" if value is None else judged(value >= OURS_OVER_PINGPONG))
    value = ratio("ours_concurrent", "bacpy_concurrent")
    text = f"server {n} in flight >= {OURS_OVER_BACPY:g}x bac-py's server {n} in flight: {shown(value)}"
    if value is None:
        skipped = isinstance(figures.get("bacpy_concurrent"), Skipped)
        target(text, "not judged: bac-py skipped" if skipped else "not measured")
    else:
        target(text, judged(value >= OURS_OVER_BACPY))
    text = (f"{options.objects} analog values started in < {MEMORY_LIMIT_MB:g} MB resident: "
            + ("n/a" if started_mb is None else f"{started_mb:.1f} MB"))
    target(text, "not measured" if started_mb is None else judged(started_mb < MEMORY_LIMIT_MB))
    small, large = REGISTRATION_COUNTS
    value = per_object[large] / per_object[small] if len(per_object) == 2 and per_object[small] > 0 else None
    text = (f"{large} objects registered at <= {LARGE_OVER_SMALL:g}x the time per object of {small}: "
            + shown(value))
    target(text, "not measured" if value is None else judged(value <= LARGE_OVER_SMALL))
    target_flood(figures)
    return complete


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--load", type=Path, help="the readproperty_load binary")
    parser.add_argument("--pingpong", type=Path, help="the udp_pingpong binary (default: next to the load)")
    parser.add_argument("--seconds", type=float, default=3.0, help="length of each rate measurement")
    parser.add_argument("--in-flight", type=int, default=32, help="requests in flight in the concurrent runs")
    parser.add_argument("--objects", type=int, default=10_000, help="analog values of the memory measurement")
    parser.add_argument("--load-objects", type=int, default=LOAD_OBJECTS,
                        help="analog values every server holds and the load reads in turn")
    parser.add_argument("--flood-rate", type=int, default=FLOOD_RATE, help="junk datagrams a second of the flood")
    parser.add_argument("--flood-burst", type=int, default=FLOOD_BURST, help="of them sent back to back")
    parser.add_argument("--flood-only", action="store_true",
                        help="measure our server in quiet and under the flood, nothing else")
    parser.add_argument("--bacpy-python", type=Path, default=BACPY_PYTHON,
                        help="the Python with bac-py (default: .venv-bacpy's)")
    # A worker's own options; the run passes them on.
    parser.add_argument("--worker", choices=sorted(WORKERS), help=argparse.SUPPRESS)
    parser.add_argument("--local", help=argparse.SUPPRESS)
    parser.add_argument("--port", type=int, default=0, help=argparse.SUPPRESS)
    options = parser.parse_args()
    if options.worker:
        asyncio.run(WORKERS[options.worker](options))
        return 0
    if not 1 <= options.in_flight <= 128 or options.seconds <= 0 or options.objects < 1 or options.load_objects < 1:
        parser.error("--in-flight must be 1-128, --seconds, --objects and --load-objects positive")
    if options.flood_rate < 1 or options.flood_burst < 1:
        parser.error("--flood-rate and --flood-burst must be positive")
    if options.load is None:
        parser.error("--load is required")
    if options.pingpong is None:
        options.pingpong = options.load.with_name("udp_pingpong")
    for binary in (options.load, options.pingpong):
        if not os.access(binary, os.X_OK):
            parser.error(f"{binary} is not an executable")

    print("server benchmark", file=sys.stderr, flush=True)
    figures = measure(options)
    return 0 if report(figures, options) else 1


if __name__ == "__main__":
    sys.exit(main())
