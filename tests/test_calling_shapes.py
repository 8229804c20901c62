"""A client serves every caller, whatever the thread that started it does:
requests from another thread's loop go out and end while the starting
thread runs its loop, blocks it, waits in a join or has ended; one client
serves loops started one after another on one thread and eight threads at
once; a confirmed COV notification is acknowledged, and an I-Am taken,
while the starting thread sleeps; threads that live for one call, or that
start and stop a client of their own, leave no descriptor behind."""

import asyncio
import errno
import gc
import os
import socket
import struct
import threading
import time

import pytest

from varno_bacnet import BacnetAbortError, ObjectIdentifier, ObjectType, PropertyIdentifier, PropertyValue

from support import UdpPeer, answer_frame, bvlc, client

HOST = "127.0.0.32"
PV = PropertyIdentifier.PRESENT_VALUE
# How long the starting thread keeps away at most, until the calls of
# another thread have ended; and how long they may take, against a hang.
AWAY_LIMIT_S = 30


class InstancePeer(UdpPeer):
    """Answers each ReadProperty with the REAL value of the requested
    object's instance, so that every answer tells which request it is for;
    remembers where requests came from."""

    size = 4096
    lifetime = 120

    def __init__(self, host):
        self.sources = []
        super().__init__((host, 0))
        self.address = f"{host}:{self.sock.getsockname()[1]}"

    def received(self, frame, source):
        self.sources.append(source)
        apdu = frame[6:]
        if frame[:2] != b"\x81\x0a" or len(apdu) < 11 or apdu[0] >> 4 != 0 or apdu[3] != 12:
            return
        invoke, oid, prop = apdu[2], apdu[5:9], apdu[10]
        instance = struct.unpack(">I", oid)[0] & 0x3FFFFF
        ack = bytes([0x30, invoke, 12, 0x0C]) + oid + bytes([0x19, prop, 0x3E, 0x44]) + \
            struct.pack(">f", float(instance)) + b"\x3f"
        self.sock.sendto(answer_frame(ack), source)


@pytest.fixture(name="peer")
def instance_peer():
    with InstancePeer(HOST) as peer:
        yield peer


def silent_address():
    """An address where nothing answers (the socket is kept open so that no
    ICMP error comes back)."""
    silent = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    silent.bind((HOST, 0))
    return silent, f"{HOST}:{silent.getsockname()[1]}"


def object_of(instance):
    return ObjectIdentifier(ObjectType.ANALOG_VALUE, instance)


async def read_checked(c, peer, instances, in_flight=32):
    """Reads the present value of analog-value N for each N, `in_flight` at
    a time; the instances whose answer carried another value."""
    wrong = []
    for start in range(0, len(instances), in_flight):
        chunk = instances[start:start + in_flight]
        values = await asyncio.gather(*(c.read_property(peer.address, object_of(n), PV) for n in chunk))
        wrong += [n for n, value in zip(chunk, values) if value != PropertyValue.real(float(n))]
    return wrong


async def leave(c):
    await c.__aexit__(None, None, None)


async def device_entry(c, instance):
    return await c.get_device(instance)


def in_thread(target):
    """Runs `target` on a thread of its own; the thread and a list that gets
    its result or its exception."""
    outcome = []

    def run():
        try:
            outcome.append(target())
        except BaseException as error:  # reported by the test
            outcome.append(error)

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    return thread, outcome


def sleep_until(back):
    """Sleeps until `back` is set, AWAY_LIMIT_S at most."""
    deadline = time.monotonic() + AWAY_LIMIT_S
    while not back.is_set() and time.monotonic() < deadline:
        time.sleep(0.01)


def started_then(shape, started, back):
    """The starting thread: enters a client with a 300 ms APDU time-out,
    hands it over and then keeps away as `shape` says, until `back` is
    set."""
    made = {}

    async def enter():
        c = client(300)
        await c.__aenter__()
        made["client"] = c

    def run():
        if shape == "blocks its loop":
            async def main():
                await enter()
                started.put(made["client"])
                sleep_until(back)  # the loop that runs the client does nothing meanwhile
            asyncio.run(main())
            return
        asyncio.run(enter())
        started.put(made["client"])
        if shape == "runs its loop":
            async def idle():
                deadline = time.monotonic() + AWAY_LIMIT_S
                while not back.is_set() and time.monotonic() < deadline:
                    await asyncio.sleep(0.01)
            asyncio.run(idle())
        elif shape == "sleeps":
            sleep_until(back)
        elif shape == "waits in a join":
            sleeper = threading.Thread(target=sleep_until, args=(back,))
            sleeper.start()
            sleeper.join()
        # "has ended": the thread ends at once

    return run


@pytest.mark.parametrize("shape", ["runs its loop", "blocks its loop", "sleeps", "waits in a join", "has ended"])
def test_another_threads_loop_is_served_whatever_the_starting_thread_does(peer, shape):
    import queue

    started = queue.Queue()
    back = threading.Event()
    starter = threading.Thread(target=started_then(shape, started, back), daemon=True)
    starter.start()
    c = started.get(timeout=10)
    silent, silent_text = silent_address()

    async def elsewhere():
        wrong = await read_checked(c, peer, list(range(1, 21)))
        begun = time.monotonic()
        with pytest.raises(BacnetAbortError):
            await c.read_property(silent_text, object_of(1), PV)
        return wrong, time.monotonic() - begun

    try:
        # Twenty reads and the silent peer's four sends of 300 ms each, all
        # before the starting thread is back.
        wrong, timed_out = asyncio.run(asyncio.wait_for(elsewhere(), AWAY_LIMIT_S))
        assert wrong == []
        assert timed_out > 1.1, timed_out
    finally:
        back.set()
        silent.close()
        starter.join(timeout=10)
        asyncio.run(leave(c))


def test_one_client_serves_loops_run_one_after_another_on_one_thread(peer):
    c = client()

    async def enter():
        await c.__aenter__()
        return await read_checked(c, peer, [1, 2, 3])

    assert asyncio.run(enter()) == []
    for run in range(4):
        time.sleep(0.05)  # between the loops nothing drives the client here
        first = 100 * run + 1
        assert asyncio.run(read_checked(c, peer, list(range(first, first + 50)))) == []
    asyncio.run(leave(c))


def test_eight_threads_each_with_its_own_loop_share_one_client(peer):
    c = client(2000)

    async def enter():
        await c.__aenter__()

    asyncio.run(enter())
    try:
        threads = [in_thread(lambda index=index: asyncio.run(
            read_checked(c, peer, [index * 1000 + n for n in range(1, 1001)]))) for index in range(8)]
        for thread, _ in threads:
            thread.join(timeout=120)
        outcomes = [outcome for _, outcome in threads]
        assert outcomes == [[[]]] * 8
    finally:
        asyncio.run(leave(c))


# ConfirmedCOVNotification, invoke id 7: process 1, device 1, analog-input
# 1, no time remaining, present value 21.5.
COV_NOTIFICATION = bytes.fromhex("00050701" "0901" "1c02000001" "2c00000001" "3900" "4e0955" "2e4441ac0000" "2f4f")
I_AM = bytes.fromhex("1000" "c4020004d2" "2205c4" "9103" "2100")


def test_protocol_duties_are_done_while_the_starting_thread_sleeps(peer):
    c = client()
    asked_from = []

    async def enter():
        await c.__aenter__()
        await c.read_property(peer.address, object_of(1), PV)

    asyncio.run(enter())
    asked_from.append(peer.sources[-1])

    def duties():
        # The notification and its Simple-ACK, and the I-Am seen through
        # another loop, while the starting thread sleeps.
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as device:
            device.bind((HOST, 0))
            device.settimeout(AWAY_LIMIT_S)
            device.sendto(bvlc(b"\x01\x04" + COV_NOTIFICATION), asked_from[0])
            answer, _ = device.recvfrom(64)
            device.sendto(bvlc(b"\x01\x00" + I_AM), asked_from[0])
            deadline = time.monotonic() + AWAY_LIMIT_S
            while (entry := asyncio.run(device_entry(c, 1234))) is None and time.monotonic() < deadline:
                time.sleep(0.01)
            return answer, entry

    thread, outcome = in_thread(duties)
    deadline = time.monotonic() + 2 * AWAY_LIMIT_S
    while thread.is_alive() and time.monotonic() < deadline:
        time.sleep(0.01)  # the thread that started the client runs no loop now
    try:
        answer, entry = outcome[0]
        assert answer == bvlc(b"\x01\x00" + bytes([0x20, 7, 1])), answer.hex()
        assert entry is not None and entry.max_apdu_length == 1476
    finally:
        asyncio.run(leave(c))


def open_descriptors():
    return len(os.listdir("/proc/self/fd"))


def settled_descriptors(at_most, bound_s=10.0, count_now=open_descriptors):
    """The process's descriptors once they are `at_most` or fewer, or when
    `bound_s` has passed: the run time frees an ended thread's context on
    its own thread, a moment after the thread ends."""
    deadline = time.monotonic() + bound_s
    while (count := count_now()) > at_most and time.monotonic() < deadline:
        gc.collect()
        time.sleep(0.02)
    return count


@pytest.mark.parametrize("threads, width, own", [(2000, 8, False), (500, 1, True)], ids=["sharing", "own client"])
def test_short_lived_threads_leave_no_descriptor_behind(peer, threads, width, own):
    """A thread or an executor per job: each thread runs one loop for one
    read, through the shared client or through a client it starts and stops
    itself (one at a time, so that no two starts race for a port)."""
    shared = client(2000)

    async def enter():
        await shared.__aenter__()

    async def read_one(index):
        if not own:
            return await read_checked(shared, peer, [index])
        async with client(2000) as mine:
            return await read_checked(mine, peer, [index])

    def batch(first, count):
        jobs = [in_thread(lambda index=index: asyncio.run(read_one(index))) for index in range(first, first + count)]
        for thread, _ in jobs:
            thread.join(timeout=60)
        return [outcome for _, outcome in jobs]

    asyncio.run(enter())
    try:
        assert batch(1, width) == [[[]]] * width  # what the first threads make for good
        before = settled_descriptors(open_descriptors())
        wrong = []
        for first in range(1, threads + 1, width):
            wrong += [outcome for outcome in batch(first, width) if outcome != [[]]]
        assert wrong == []
        assert settled_descriptors(before) <= before
    finally:
        asyncio.run(leave(shared))


def test_loops_that_come_and_go_while_closed_ones_are_looked_for_lose_no_call(peer):
    """A loop's first call looks for the closed loops among those that
    called before; asking a loop runs Python code, during which other loops
    go (closed, their last reference dropped) and another thread's loop
    calls for the first time. Every call of every loop is answered."""
    shared = client(2000)
    going = []
    joined = []

    class Asked(asyncio.SelectorEventLoop):
        armed = False

        def is_closed(self):
            if Asked.armed:
                Asked.armed = False
                for loop in going:
                    loop.close()
                going.clear()
                gc.collect()
                thread, outcome = in_thread(lambda: asyncio.run(read_checked(shared, peer, [7])))
                thread.join(timeout=60)
                joined.append(outcome)
            return super().is_closed()

    def after_a_call(loop, instance):
        assert loop.run_until_complete(read_checked(shared, peer, [instance])) == []
        return loop

    async def enter():
        await shared.__aenter__()

    asyncio.run(enter())
    asked = after_a_call(Asked(), 1)
    try:
        going.extend(after_a_call(asyncio.new_event_loop(), n) for n in range(2, 6))
        Asked.armed = True
        assert asyncio.run(read_checked(shared, peer, [6])) == []
        assert joined == [[[]]]
        assert asked.run_until_complete(read_checked(shared, peer, [8])) == []
    finally:
        asked.close()
        asyncio.run(leave(shared))


@pytest.mark.parametrize("ending", ["never awaited", "wait times out"])
def test_threads_whose_loops_end_with_calls_pending_leave_nothing_once_the_calls_end(peer, ending):
    """A thread whose loop ends while its calls still run (a future never
    awaited, or left pending by `asyncio.wait` with a time-out): the calls
    run on to their end, a silent peer's time-out, and then nothing of the
    thread is left."""
    shared = client(300)
    silent, silent_text = silent_address()

    async def enter():
        await shared.__aenter__()

    async def leave_pending():
        if ending == "wait times out":
            # The answered call first, to its end: the other one is then
            # 1.2 s from its own when the wait times out.
            answered = shared.read_property(peer.address, object_of(2), PV)
            await asyncio.wait_for(asyncio.wait([answered]), AWAY_LIMIT_S)
        unanswered = shared.read_property(silent_text, object_of(1), PV)
        if ending == "wait times out":
            done, pending = await asyncio.wait([unanswered, answered], timeout=0)
            assert (done, pending) == ({answered}, {unanswered})

    def swept():
        # The descriptors once a call of this thread's loop has let go of
        # the loops closed since (a closed loop keeps its queue until then).
        assert asyncio.run(read_checked(shared, peer, [3])) == []
        return open_descriptors()

    asyncio.run(enter())
    try:
        thread, outcome = in_thread(lambda: asyncio.run(read_checked(shared, peer, [1])))
        thread.join(timeout=60)
        assert outcome == [[]]  # what the first thread makes for good
        before = settled_descriptors(swept(), count_now=swept)
        for _ in range(200):
            thread, outcome = in_thread(lambda: asyncio.run(leave_pending()))
            thread.join(timeout=60)
            assert outcome == [None]
        assert settled_descriptors(before, count_now=swept) <= before
    finally:
        silent.close()
        asyncio.run(leave(shared))


# Run in a process of its own under a low descriptor limit: a thread's
# first call finds the descriptors run out, with 0, 1 or 2 left (what the
# thread's context and its loop's queue each need), then calls again once
# they are back.
OUT_OF_DESCRIPTORS = """
import asyncio, gc, json, os, resource, sys, threading, time
from varno_bacnet import BACnetClient, ObjectIdentifier, ObjectType, PropertyIdentifier

address = sys.argv[1]
shared = None

def entered():
    global shared
    shared = BACnetClient("127.0.0.1", 0, "127.255.255.255", apdu_timeout_ms=2000)
    async def enter():
        await shared.__aenter__()
    asyncio.run(enter())

async def leave():
    await shared.__aexit__(None, None, None)

def read():
    return shared.read_property(address, ObjectIdentifier(ObjectType.ANALOG_VALUE, 7),
                                PropertyIdentifier.PRESENT_VALUE)

async def read_once():
    await read()

def outcome_of(loop):
    try:
        loop.run_until_complete(read_once())
        return "read"
    except BaseException as error:
        return [type(error).__name__, getattr(error, "errno", None), str(error)]

def fill():
    fillers = []
    try:
        while True:
            fillers.append(os.open("/dev/null", os.O_RDONLY))
    except OSError:
        return fillers

def count():
    return len(os.listdir("/proc/self/fd"))

def settled(at_most):
    # An ended thread's context is freed a moment later, on the I/O thread,
    # and a finished loop's queue once the loop is collected.
    for _ in range(500):
        if count() <= at_most:
            break
        gc.collect()
        time.sleep(0.02)
    return count()

# While the descriptors are all taken, no other thread of the run time
# should work: the sanitizers' check of a dynamic type opens a pipe, and
# finding none it reports a sound object as a fault. What the run time
# frees later is waited for before each fill; the client is new, its port's
# watch first looking seconds later; and the refused thread takes the
# descriptors for its first call only, ending once they are back.
entered()
asyncio.run(read_once())
asyncio.run(leave())
baseline = settled(count())
resource.setrlimit(resource.RLIMIT_NOFILE, (baseline + 64, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
results = []
for left in (0, 1, 2):
    settled(baseline)
    entered()
    loop = asyncio.new_event_loop()
    with_loop = count()
    first = []
    def refused_one():
        fillers = fill()
        for _ in range(left):
            os.close(fillers.pop())
        try:
            first.append(outcome_of(loop))
        finally:
            for fd in fillers:
                os.close(fd)
    thread = threading.Thread(target=refused_one)
    thread.start()
    thread.join(timeout=30)
    leaked = settled(with_loop) - with_loop
    again = []
    thread = threading.Thread(target=lambda: again.append(outcome_of(loop)))
    thread.start()
    thread.join(timeout=30)
    loop.close()
    asyncio.run(read_once())  # whose call lets go of the closed loop's queue
    asyncio.run(leave())
    results.append({"left": left, "first": first, "leaked": leaked, "again": again})
print(json.dumps(results))
"""


def test_a_thread_that_finds_the_descriptors_run_out_gets_an_os_error(peer):
    import json
    import subprocess
    import sys

    done = subprocess.run([sys.executable, "-c", OUT_OF_DESCRIPTORS, peer.address],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-3000:]
    for result in json.loads(done.stdout.splitlines()[-1]):
        assert [first[:2] for first in result["first"]] == [["OSError", errno.EMFILE]], result
        assert "Too many open files" in result["first"][0][2], result
        assert result["leaked"] <= 0, result
        assert result["again"] == ["read"], result
