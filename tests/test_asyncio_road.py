"""How operations reach the event loop: several loops and clients in one
process, a client whose starting thread has ended, outcomes for a loop that
has gone, the interpreter's exit with operations still running, and a burst
of calls that the loop takes in short turns."""

import asyncio
import collections
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from varno_bacnet import ObjectIdentifier, ObjectType, PropertyIdentifier, PropertyValue

from support import ServicePeer, client, complex_ack_to

HOST = "127.0.0.31"
VALUE = PropertyValue.real(72.5)
# analog-value 1, present-value, REAL 72.5
READ_ANSWER = bytes.fromhex("0c0080000119553e44429100003f")
ANALOG_VALUE_1 = ObjectIdentifier(ObjectType.ANALOG_VALUE, 1)


@pytest.fixture(name="peer")
def answering_peer():
    with ServicePeer(HOST) as peer:
        peer.answers[12] = complex_ack_to(12, READ_ANSWER)
        yield peer


def read(c, peer):
    return c.read_property(peer.address, ANALOG_VALUE_1, PropertyIdentifier.PRESENT_VALUE)


def in_thread_loops(count, body):
    """Runs `body(index)` as the main coroutine of `count` event loops, each
    on a thread of its own; their results in order."""
    results = [None] * count
    failures = []

    def run(index):
        try:
            results[index] = asyncio.run(body(index))
        except BaseException as error:  # reported to the test below
            failures.append(error)

    threads = [threading.Thread(target=run, args=(i,)) for i in range(count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=30)
    assert not failures, failures
    return results


@pytest.mark.asyncio
async def test_loops_on_several_threads_each_with_its_own_client(peer):
    async def body(index):
        async with client() as c:
            values = await asyncio.gather(*(read(c, peer) for _ in range(40)))
            return values

    results = await asyncio.to_thread(in_thread_loops, 3, body)
    assert all(value == VALUE for values in results for value in values)


@pytest.mark.asyncio
@pytest.mark.parametrize("held_up_s", [0, 0.3], ids=["loop free", "loop held up"])
async def test_a_burst_of_calls_is_taken_in_short_turns_in_order(held_up_s):
    # Forty thousand calls in one turn, each failing as soon as it starts (a
    # bad address): the loop runs the work of the calls and settles their
    # futures a few milliseconds a turn, whether it drives that work itself
    # or, held up right after the calls, finds it done by the run time's
    # I/O thread meanwhile. None is lost.
    count = 40_000
    loop = asyncio.get_running_loop()
    turn = [0]
    settled = []

    def count_turns():
        turn[0] += 1
        if len(settled) < count:
            loop.call_soon(count_turns)

    async with client() as c:
        futures = [c.read_property("not an address", ANALOG_VALUE_1, PropertyIdentifier.PRESENT_VALUE)
                   for _ in range(count)]
        for index, future in enumerate(futures):
            future.add_done_callback(lambda _, index=index: settled.append((index, turn[0])))
        count_turns()
        time.sleep(held_up_s)
        await asyncio.wait_for(asyncio.gather(*futures, return_exceptions=True), 60)
        await asyncio.sleep(0)
    assert all(isinstance(future.exception(), ValueError) for future in futures)
    assert sorted(index for index, _ in settled) == list(range(count))
    per_turn = collections.Counter(at for _, at in settled)
    assert max(per_turn.values()) < count // 4, sorted(per_turn.values())[-5:]


@pytest.mark.asyncio
async def test_one_client_serves_a_loop_other_than_its_own(peer):
    async with client() as c:
        async def elsewhere(index):
            return await asyncio.gather(*(read(c, peer) for _ in range(20)))

        here = asyncio.gather(*(read(c, peer) for _ in range(20)))
        there = asyncio.to_thread(in_thread_loops, 2, elsewhere)
        mine, theirs = await asyncio.gather(here, there)
    assert mine == [VALUE] * 20
    assert theirs == [[VALUE] * 20] * 2


@pytest.mark.asyncio
async def test_a_client_outlives_the_thread_that_started_it(peer):
    async def start(index):
        c = client()
        await c.__aenter__()
        assert await read(c, peer) == VALUE
        return c

    # The thread has ended when this returns: the run time serves its client.
    [c] = await asyncio.to_thread(in_thread_loops, 1, start)
    try:
        reads = asyncio.gather(*(read(c, peer) for _ in range(10)))
        assert await asyncio.wait_for(reads, 10) == [VALUE] * 10
    finally:
        await c.__aexit__(None, None, None)


def run_script(source):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(source)], capture_output=True, text=True,
                          timeout=60)


class FutureMarkingLoop(asyncio.SelectorEventLoop):
    """A loop whose class makes its own futures."""

    made = 0

    def create_future(self):
        FutureMarkingLoop.made += 1
        return super().create_future()


def test_a_loop_that_makes_its_own_futures_makes_those_of_the_calls(peer):
    async def body():
        async with client() as c:
            values = await asyncio.gather(*(read(c, peer) for _ in range(3)))
            # A cancelled read ends quietly and the next one works.
            pending = read(c, peer)
            pending.cancel()
            with pytest.raises(asyncio.CancelledError):
                await pending
            return values + [await read(c, peer)]

    FutureMarkingLoop.made = 0
    loop = FutureMarkingLoop()
    reported = []
    loop.set_exception_handler(lambda _, context: reported.append(context))
    try:
        values = loop.run_until_complete(body())
    finally:
        loop.close()
    assert [v.value for v in values] == [72.5] * 4
    assert FutureMarkingLoop.made >= 5
    assert reported == []


SILENT_PEER = """
    import socket
    silent = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    silent.bind(("127.0.0.31", 0))
    SILENT = "127.0.0.31:%d" % silent.getsockname()[1]
"""


def test_outcomes_for_a_closed_loop_are_dropped_and_later_loops_work():
    done = run_script(SILENT_PEER + """
    import asyncio, time
    from varno_bacnet import BACnetClient, ObjectIdentifier, ObjectType, PropertyIdentifier

    OID = ObjectIdentifier(ObjectType.DEVICE, 1)
    kept = []

    async def leave_pending():
        c = BACnetClient("127.0.0.1", 0, "127.255.255.255", apdu_timeout_ms=100)
        await c.__aenter__()
        kept.append(c)
        # Never awaited: it ends after the loop has closed.
        kept.append(c.read_property(SILENT, OID, PropertyIdentifier.OBJECT_NAME))

    asyncio.run(leave_pending())
    time.sleep(1.0)  # the read times out with no loop to take it

    async def again():
        try:
            await kept[0].read_property(SILENT, OID, PropertyIdentifier.OBJECT_NAME)
        except Exception as error:
            print(type(error).__name__)

    for _ in range(3):
        asyncio.run(again())
    async def leave():
        await kept[0].__aexit__(None, None, None)

    asyncio.run(leave())
    print("done")
    """)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["BacnetAbortError"] * 3 + ["done"]


@pytest.mark.parametrize("await_first", [False, True])
def test_the_interpreter_exits_with_operations_in_flight(await_first):
    done = run_script(SILENT_PEER + f"""
    import asyncio, sys
    from varno_bacnet import BACnetClient, ObjectIdentifier, ObjectType, PropertyIdentifier

    async def main():
        c = BACnetClient("127.0.0.1", 0, "127.255.255.255", apdu_timeout_ms=60000)
        await c.__aenter__()
        reads = [c.read_property(SILENT, ObjectIdentifier(ObjectType.DEVICE, 1),
                                 PropertyIdentifier.OBJECT_NAME) for _ in range(50)]
        if {await_first}:
            await asyncio.sleep(0.05)
        print("leaving", flush=True)
        sys.exit(0)

    asyncio.run(main())
    """)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["leaving"]
