"""The BACnet/SC hub: reads relayed per second and the hub's processor time
per relayed frame, its resident memory under broadcast, and its admission
under silent sockets; run by `make bench` after server_bench.py.

    python bench/sc_hub_bench.py --nodes build/bench/bench/sc_hub_nodes

Everything runs on the loopback network with TLS 1.3 and client
certificates from a CA made for the run (the openssl command):

- throughput: our BACnetClient reads analog-value 1 of our BACnetServer,
  both on "sc", through our ScHub and through bac-py's hub function
  (bench/bacpy_sc_hub.py under .venv-bacpy; skipped where there is none),
  one read at a time and in gathers of --in-flight, --runs times each. Each
  hub runs in a process of its own; its processor time (user + system,
  /proc/PID/stat) over each timed window, divided by the frames it relayed
  (a request and its answer per read), is its time per relayed frame; the
  client's and the server's processor time over the same window, divided
  by the reads, is what the two nodes spend per read; then the datalink
  alone, through the same hub: two C++ nodes of our own (sc_hub_nodes load
  and echo, the node's shell without a client or server above it), one
  sending --in-flight NPDUs of a ReadProperty's size at a time to the other,
  which sends each back (the "C++ nodes" rows: exchanges per second, the
  hub's time per relayed frame and each node's time per exchange);
- memory: a fresh ScHub process, --memory-nodes small nodes of our own
  (sc_hub_nodes) that all broadcast --rounds times together; the hub's
  VmRSS before, at its peak (sampled every 20 ms), once every node has
  left, and after that once more after malloc_trim(0) in the hub process,
  which tells memory the hub still holds from memory the C library keeps;
- admission: --silent TCP connections from 127.0.0.2 that send nothing,
  then a node from 127.0.0.1: how long until it registers.

The throughput table shows the machine's load (1-minute average) before
and after each hub's runs: the processors' contention moves every figure.
The table ends with the targets and PASS or MISS for each; a miss does not
fail the run, a measurement that cannot be made does (bac-py's absence does
not).
"""

import argparse
import asyncio
import ctypes
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
from sc_pki import make_pki  # noqa: E402  (the tests' certificates)

import server_bench
from server_bench import last_line, resident_kib

HERE = Path(__file__).resolve().parent
BACPY_PYTHON = HERE.parent / ".venv-bacpy" / "bin" / "python"
BACPY_HUB = HERE / "bacpy_sc_hub.py"

HUB_VMAC = bytes([0x02, 0, 0, 0, 0, 0x01])
SERVER_VMAC = "020000000010"
CLIENT_VMAC = "020000000020"
SERVER_PEER = "02:00:00:00:00:10"
ECHO_VMAC = "020000000030"  # the C++ echo node; its load node is ...31
EXPECTED_VALUE = 72.5
BACPY_HUB_PORT = 47971

PEER_LIFETIME_S = 600  # every process stops by itself after this
READY_TIMEOUT_S = 30
WARMUP_S = 0.5
MAX_READS = 10_000_000  # bound of every timed loop, besides its time
RSS_SAMPLE_S = 0.02
SETTLE_S = 1.0  # after the nodes leave, before the hub's memory is read
CLK_TCK = os.sysconf("SC_CLK_TCK")

# The targets, each judged PASS or MISS on the run's own figures.
CONCURRENT_OVER_BACPY = 3.0  # reads through our hub, --in-flight, / through bac-py's
LEFT_OVER_BEFORE_MIB = 16.0  # hub VmRSS once the nodes have left and after malloc_trim, above its VmRSS before
ADMITTED_WITHIN_S = 1.0  # a node from another address registers within this despite --silent


class Skipped(str):
    """A figure that is not measured for a reason that does not fail the run."""


# ---------------------------------------------------------------- workers --


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLK_TCK  # utime, stime


def node_options(args, vmac):
    return dict(transport="sc", sc_hub=args.url, sc_vmac=bytes.fromhex(vmac), sc_ca_cert=args.pki["ca.pem"],
                sc_client_cert=args.pki["node.pem"], sc_client_key=args.pki["node.key"])


async def hub_worker(args):
    """Our hub; prints "ready URL", then answers "rss" and "trim" on stdin
    with its VmRSS in KiB; stops when stdin closes."""
    from varno_bacnet import ScHub

    hub = ScHub("127.0.0.1:0", args.pki["hub.pem"], args.pki["hub.key"], HUB_VMAC, ca_cert=args.pki["ca.pem"])
    await hub.start()
    print(f"ready {await hub.url()}", flush=True)
    loop = asyncio.get_running_loop()
    try:
        while True:
            line = await asyncio.wait_for(loop.run_in_executor(None, sys.stdin.readline), PEER_LIFETIME_S)
            if not line:
                break
            if line.strip() == "trim":
                ctypes.CDLL("libc.so.6").malloc_trim(0)
            print(resident_kib(), flush=True)
    except asyncio.TimeoutError:
        pass
    finally:
        await hub.stop()


async def server_worker(args):
    """Our server on "sc" with analog-value 1; prints "ready" once registered."""
    from varno_bacnet import BACnetServer, ObjectIdentifier, ObjectType, PropertyIdentifier, PropertyValue

    server = BACnetServer(4171, "bench-sc-server", **node_options(args, SERVER_VMAC))
    server.add_analog_value(1, "bench-value")
    await server.start()
    try:
        await server.write_property_local(ObjectIdentifier(ObjectType.ANALOG_VALUE, 1),
                                          PropertyIdentifier.PRESENT_VALUE, PropertyValue.real(EXPECTED_VALUE))
        print("ready", flush=True)
        loop = asyncio.get_running_loop()
        await asyncio.wait_for(loop.run_in_executor(None, sys.stdin.read), PEER_LIFETIME_S)
    except asyncio.TimeoutError:
        pass
    finally:
        await server.stop()


async def timed(read, check, seconds, in_flight, hub_pid, server_pid):
    """Reads in gathers of `in_flight` for `seconds`, each value put to
    `check`, with the processor time of the hub, the client (this process)
    and the server over them. A read is the client's own future, awaited
    as it is (as bench/roundtrip.py does): no task or timer of the
    benchmark's own per read, which would cost the client as much as the
    read itself; the client's time-out and retries bound each read."""
    reads = 0
    pids = {"hub": hub_pid, "client": os.getpid(), "server": server_pid}
    cpu_before = {name: cpu_seconds(pid) for name, pid in pids.items()}
    start = time.perf_counter()
    deadline = start + seconds
    while time.perf_counter() < deadline and reads < MAX_READS:
        if in_flight == 1:
            check(await read())
        else:
            for value in await asyncio.gather(*[read() for _ in range(in_flight)]):
                check(value)
        reads += in_flight
    elapsed = time.perf_counter() - start
    cpu = {name: cpu_seconds(pid) - cpu_before[name] for name, pid in pids.items()}
    return {"reads": reads, "seconds": elapsed, "rate": reads / elapsed, "hub_cpu_s": cpu["hub"],
            "us_per_frame": cpu["hub"] / (2 * reads) * 1e6,
            "client_us_per_read": cpu["client"] / reads * 1e6, "server_us_per_read": cpu["server"] / reads * 1e6}


async def client_worker(args):
    """Our client on "sc": timed reads of the server; prints the figures as JSON."""
    from varno_bacnet import BACnetClient, ObjectIdentifier, ObjectType, PropertyIdentifier

    av1 = ObjectIdentifier(ObjectType.ANALOG_VALUE, 1)
    pv = PropertyIdentifier.PRESENT_VALUE
    async with BACnetClient(**node_options(args, CLIENT_VMAC)) as client:
        def read():
            return client.read_property(SERVER_PEER, av1, pv)

        def check(value):
            if abs(value.value - EXPECTED_VALUE) > 1e-6:
                raise RuntimeError(f"read {value!r}")

        pids = (args.hub_pid, args.server_pid)
        await timed(read, check, WARMUP_S, 1, *pids)
        sequential = await timed(read, check, args.seconds, 1, *pids)
        await timed(read, check, WARMUP_S, args.in_flight, *pids)
        concurrent = await timed(read, check, args.seconds, args.in_flight, *pids)
    print(json.dumps({"sequential": sequential, "concurrent": concurrent}), flush=True)


WORKERS = {"hub": hub_worker, "server": server_worker, "client": client_worker}


# ------------------------------------------------------------------- run --


class Peer(server_bench.Peer):
    """A peer of server_bench's kind that also answers questions on stdin."""

    @property
    def pid(self):
        return self.process.pid

    def readline(self, timeout=READY_TIMEOUT_S):
        import selectors

        with selectors.DefaultSelector() as selector:
            selector.register(self.process.stdout, selectors.EVENT_READ)
            if not selector.select(timeout):
                raise RuntimeError(f"{self.name}: nothing within {timeout} s")
        return self.process.stdout.readline()

    def wait_ready(self):
        """What follows "ready" on the peer's first line."""
        return super().wait_ready()[len("ready"):].strip()

    def ask(self, command):
        self.process.stdin.write(command + "\n")
        self.process.stdin.flush()
        return int(self.readline())


def worker(name, options, *extra):
    return [sys.executable, str(Path(__file__).resolve()), "--worker", name, "--pki", json.dumps(options.pki),
            *extra]


def our_hub(options):
    env = None
    if options.hub_workers:
        env = dict(os.environ, VARNO_BACNET_WORKER_THREADS=str(options.hub_workers))
    return Peer(worker("hub", options), "our hub", env)


def bacpy_hub(options):
    pki = options.pki
    return Peer([str(options.bacpy_python), str(BACPY_HUB), str(BACPY_HUB_PORT), pki["hub.pem"], pki["hub.key"],
                 pki["ca.pem"]], "bac-py hub")


def reads_through(options, hub, url):
    with Peer(worker("server", options, "--url", url), "our server") as server:
        server.wait_ready()
        done = subprocess.run(worker("client", options, "--url", url, "--hub-pid", str(hub.pid), "--server-pid",
                                     str(server.pid), "--seconds", str(options.seconds), "--in-flight",
                                     str(options.in_flight)),
                              capture_output=True, text=True, timeout=4 * options.seconds + 120)
        if done.returncode != 0 or not done.stdout.strip():
            raise RuntimeError(f"client failed: {last_line(done.stderr)}")
        return json.loads(done.stdout.strip().splitlines()[-1])


def exchanges_through(options, hub, url):
    """Our C++ nodes alone (sc_hub_nodes echo and load): exchanges per second
    and the processor time of the hub and of each node."""
    pki = options.pki
    tls = [pki["ca.pem"], pki["node.pem"], pki["node.key"]]
    with Peer([str(options.nodes), "echo", url, *tls, ECHO_VMAC, str(4 * options.seconds + 120)], "echo node") as echo:
        echo.wait_ready()
        done = subprocess.run([str(options.nodes), "load", url, *tls, ECHO_VMAC, str(options.in_flight),
                               str(options.seconds), f"{hub.pid},{echo.pid}"],
                              capture_output=True, text=True, timeout=4 * options.seconds + 120)
    lines = [line.split() for line in done.stdout.splitlines()]
    head = next((words for words in lines if words and words[0] == "exchanges"), None)
    if done.returncode != 0 or head is None:
        raise RuntimeError(f"sc_hub_nodes load: {done.stdout.strip()!r} {last_line(done.stderr)}")
    exchanges, seconds, load_cpu = int(head[1]), float(head[3]), float(head[5])
    cpu = {int(words[1]): float(words[2]) for words in lines if words and words[0] == "cpu"}
    return {"reads": exchanges, "seconds": seconds, "rate": exchanges / seconds,
            "us_per_frame": cpu[hub.pid] / (2 * exchanges) * 1e6, "client_us_per_read": load_cpu / exchanges * 1e6,
            "server_us_per_read": cpu[echo.pid] / exchanges * 1e6}


def throughput(options, figures):
    for key, start in (("ours", our_hub), ("bacpy", bacpy_hub)):
        if key == "bacpy" and not os.access(options.bacpy_python, os.X_OK):
            figures[key] = Skipped(f"no {options.bacpy_python} (bac-py needs Python 3.13: `make bacpy-venv`)")
            continue
        runs = []
        figures[f"{key}_load"] = [os.getloadavg()[0]]
        try:
            for _ in range(options.runs):
                with start(options) as hub:
                    url = hub.wait_ready() or f"wss://127.0.0.1:{BACPY_HUB_PORT}"
                    run = reads_through(options, hub, url)
                    run["datalink"] = exchanges_through(options, hub, url)
                    runs.append(run)
            figures[key] = runs
        except Exception as error:  # noqa: BLE001 - reported in the table
            figures[key] = f"{type(error).__name__}: {error}"
        figures[f"{key}_load"].append(os.getloadavg()[0])


def memory(options, figures):
    for count in options.memory_nodes:
        key = f"memory_{count}"
        try:
            with our_hub(options) as hub:
                url = hub.wait_ready()
                before = hub.ask("rss")
                peak = [before]
                stop = threading.Event()

                def sample():
                    while not stop.is_set():
                        try:
                            with open(f"/proc/{hub.pid}/status") as status:
                                for line in status:
                                    if line.startswith("VmRSS:"):
                                        peak[0] = max(peak[0], int(line.split()[1]))
                        except OSError:
                            return
                        time.sleep(RSS_SAMPLE_S)

                sampler = threading.Thread(target=sample, daemon=True)
                sampler.start()
                try:
                    done = subprocess.run([str(options.nodes), "broadcast", url, options.pki["ca.pem"],
                                           options.pki["node.pem"], options.pki["node.key"], str(count),
                                           str(options.rounds), str(options.broadcast_seconds)],
                                          capture_output=True, text=True, timeout=options.broadcast_seconds + 120)
                finally:
                    stop.set()
                    sampler.join()
                lines = dict(line.split(" ", 1) for line in done.stdout.strip().splitlines() if " " in line)
                if "delivered" not in lines:
                    raise RuntimeError(f"sc_hub_nodes: {done.stdout.strip()!r} {last_line(done.stderr)}")
                words = lines["delivered"].split()
                time.sleep(SETTLE_S)
                left = hub.ask("rss")
                trimmed = hub.ask("trim")
                figures[key] = {"nodes": count, "registered": int(lines["registered"].split()[0]),
                                "delivered": int(words[0]), "expected": int(words[2]), "seconds": float(words[4]),
                                "before_kib": before, "peak_kib": peak[0], "left_kib": left,
                                "trimmed_kib": trimmed}
        except Exception as error:  # noqa: BLE001
            figures[key] = f"{type(error).__name__}: {error}"


def admission(options, figures):
    try:
        with our_hub(options) as hub:
            url = hub.wait_ready()
            done = subprocess.run([str(options.nodes), "silent", url, options.pki["ca.pem"], options.pki["node.pem"],
                                   options.pki["node.key"], "127.0.0.2", str(options.silent), "30"],
                                  capture_output=True, text=True, timeout=120)
            words = done.stdout.split()
            if not words or words[0] != "silent":
                raise RuntimeError(f"sc_hub_nodes: {done.stdout.strip()!r} {last_line(done.stderr)}")
            values = dict(zip(words[::2], words[1::2]))
            figures["admission"] = {"silent": int(values["silent"]), "refused": int(values["refused"]),
                                    "registered_after_s": float(values["registered_after_s"]),
                                    "attempts": int(values["attempts"])}
    except Exception as error:  # noqa: BLE001
        figures["admission"] = f"{type(error).__name__}: {error}"


def spread(runs, mode, field):
    values = [run[mode][field] for run in runs]
    return min(values), statistics.median(values), max(values)


def report(figures, options, parts):
    complete = True
    n = options.in_flight
    medians = {}
    worst_left = None
    admitted = figures.get("admission", "not run")
    if "throughput" in parts:
        complete &= report_throughput(figures, options, medians)
    if "memory" in parts:
        complete, worst_left = report_memory(figures, options, complete)
    if "admission" in parts:
        complete &= report_admission(admitted, options)
    print()
    print("targets (a miss does not fail the run)")

    def target(label, verdict):
        print(f"  {label:<88} {verdict}")

    def judged(passed):
        return "PASS" if passed else "MISS"

    if "throughput" in parts:
        ours, theirs = medians.get(("ours", "concurrent")), medians.get(("bacpy", "concurrent"))
        if ours and theirs:
            ratio = ours[0] / theirs[0]
            target(f"{n} in flight through our hub >= {CONCURRENT_OVER_BACPY:g}x through bac-py's: {ratio:.2f}x "
                   f"(hub us per relayed frame: ours {ours[1]:.1f}, bac-py's {theirs[1]:.1f})",
                   judged(ratio >= CONCURRENT_OVER_BACPY))
        else:
            skipped = isinstance(figures.get("bacpy"), Skipped)
            target(f"{n} in flight through our hub >= {CONCURRENT_OVER_BACPY:g}x through bac-py's",
                   "not judged: bac-py skipped" if skipped and ours else "not measured")
    if "memory" in parts:
        label = f"hub memory once the nodes left (after malloc_trim) <= {LEFT_OVER_BEFORE_MIB:g} MiB above its start"
        if worst_left is None:
            target(label, "not measured")
        else:
            target(f"{label}: +{worst_left:.1f} MiB", judged(worst_left <= LEFT_OVER_BEFORE_MIB))
    if "admission" in parts:
        label = (f"a node from another address registers within {ADMITTED_WITHIN_S:g} s of {options.silent} "
                 "silent sockets")
        if isinstance(admitted, dict):
            after = admitted["registered_after_s"]
            target(f"{label}: " + (f"{after:.2f} s" if after >= 0 else "never"),
                   judged(0 <= after <= ADMITTED_WITHIN_S))
        else:
            target(label, "not measured")
    return complete


def report_throughput(figures, options, medians):
    complete = True
    n = options.in_flight
    print()
    print(f"ReadProperty through a BACnet/SC hub (loopback, TLS 1.3, {options.seconds:g} s each, "
          f"{options.runs} runs: min / median / max)")
    print(f"{'':<34} {'reads per second':>26} {'hub us per relayed frame':>28} {'us per read (median)':>22}")
    print(f"{'':<34} {'':>26} {'':>28} {'client':>10} {'server':>11}")
    for key, name in (("ours", "our hub"), ("bacpy", "bac-py's hub")):
        runs = figures.get(key, "not run")
        for mode, label in (("sequential", "sequential"), ("concurrent", f"{n} in flight"),
                            ("datalink", f"{n} in flight, C++ nodes")):
            row = f"{name}, {label}"
            if isinstance(runs, list):
                rate = spread(runs, mode, "rate")
                cpu = spread(runs, mode, "us_per_frame")
                client = spread(runs, mode, "client_us_per_read")[1]
                server = spread(runs, mode, "server_us_per_read")[1]
                medians[(key, mode)] = (rate[1], cpu[1])
                print(f"{row:<34} {rate[0]:>8.0f} {rate[1]:>8.0f} {rate[2]:>8.0f} "
                      f"{cpu[0]:>9.1f} {cpu[1]:>9.1f} {cpu[2]:>9.1f} {client:>10.1f} {server:>11.1f}")
            elif isinstance(runs, Skipped):
                print(f"{row:<34} skipped: {runs}")
            else:
                complete = False
                print(f"{row:<34} not measured: {runs}")
    loads = [f"{name} {figures[key + '_load'][0]:.1f} to {figures[key + '_load'][1]:.1f}"
             for key, name in (("ours", "our hub's"), ("bacpy", "bac-py's")) if len(figures.get(key + "_load", [])) == 2]
    if loads:
        print(f"machine load (1-minute average) over the runs: {'; '.join(loads)}")
    return complete


def report_memory(figures, options, complete):
    print()
    print("hub resident memory (VmRSS, MiB) under broadcast: every node broadcasts "
          f"{options.rounds} times together")
    print(f"{'nodes':>6} {'delivered':>20} {'before':>8} {'peak':>8} {'left':>8} {'trimmed':>8}")
    worst_left = None
    for count in options.memory_nodes:
        figure = figures.get(f"memory_{count}", "not run")
        if isinstance(figure, dict):
            mib = {k: figure[f"{k}_kib"] / 1024 for k in ("before", "peak", "left", "trimmed")}
            delivered = f"{figure['delivered']}/{figure['expected']}"
            print(f"{count:>6} {delivered:>20} {mib['before']:>8.1f} {mib['peak']:>8.1f} {mib['left']:>8.1f} "
                  f"{mib['trimmed']:>8.1f}")
            growth = mib["trimmed"] - mib["before"]
            worst_left = growth if worst_left is None else max(worst_left, growth)
        else:
            complete = False
            print(f"{count:>6} not measured: {figure}")
    return complete, worst_left


def report_admission(admitted, options):
    print()
    print(f"admission: {options.silent} silent TCP connections from 127.0.0.2, then a node from 127.0.0.1")
    if not isinstance(admitted, dict):
        print(f"  not measured: {admitted}")
        return False
    print(f"  silent connections opened {admitted['silent']}, closed at once by the hub {admitted['refused']}")
    after = admitted["registered_after_s"]
    print("  the node registered " + (f"after {after:.2f} s ({admitted['attempts']} dials)" if after >= 0
                                     else f"never within 30 s ({admitted['attempts']} dials)"))
    return True


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--nodes", type=Path, help="the sc_hub_nodes binary")
    parser.add_argument("--seconds", type=float, default=3.0, help="length of each timed read window")
    parser.add_argument("--in-flight", type=int, default=32, help="reads in flight in the concurrent windows")
    parser.add_argument("--runs", type=int, default=3, help="throughput runs per hub (a fresh hub each)")
    parser.add_argument("--memory-nodes", type=lambda text: [int(n) for n in text.split(",")], default=[200],
                        help="node counts of the memory runs, comma-separated")
    parser.add_argument("--rounds", type=int, default=30, help="broadcasts per node in the memory runs")
    parser.add_argument("--broadcast-seconds", type=float, default=120.0, help="bound of each memory run")
    parser.add_argument("--silent", type=int, default=520, help="silent connections of the admission run")
    parser.add_argument("--hub-workers", type=int, help="worker threads of our hub's process (default: its own)")
    parser.add_argument("--only", choices=("throughput", "memory", "admission"), action="append",
                        help="run only these parts (repeatable)")
    parser.add_argument("--bacpy-python", type=Path, default=BACPY_PYTHON,
                        help="the Python with bac-py (default: .venv-bacpy's)")
    # A worker's own options; the run passes them on.
    parser.add_argument("--worker", choices=sorted(WORKERS), help=argparse.SUPPRESS)
    parser.add_argument("--pki", type=json.loads, help=argparse.SUPPRESS)
    parser.add_argument("--url", help=argparse.SUPPRESS)
    parser.add_argument("--hub-pid", type=int, help=argparse.SUPPRESS)
    parser.add_argument("--server-pid", type=int, help=argparse.SUPPRESS)
    options = parser.parse_args()
    if options.worker:
        asyncio.run(WORKERS[options.worker](options))
        return 0
    if not 1 <= options.in_flight <= 128 or options.seconds <= 0 or options.runs < 1 or options.rounds < 1:
        parser.error("--in-flight must be 1-128; --seconds, --runs and --rounds positive")
    if options.nodes is None or not os.access(options.nodes, os.X_OK):
        parser.error("--nodes must name the sc_hub_nodes executable")
    if shutil.which("openssl") is None:
        parser.error("the openssl command is needed to make the certificates")

    print("BACnet/SC hub benchmark", file=sys.stderr, flush=True)
    parts = options.only or ["throughput", "memory", "admission"]
    with tempfile.TemporaryDirectory(prefix="sc-hub-bench-") as directory:
        options.pki = make_pki(Path(directory), "bench-ca")
        figures = {}
        for part, run in (("throughput", throughput), ("memory", memory), ("admission", admission)):
            if part in parts:
                run(options, figures)
    return 0 if report(figures, options, parts) else 1


if __name__ == "__main__":
    sys.exit(main())
