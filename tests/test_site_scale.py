"""The client at a site's scale, against a process of scripted devices
(tests/peers/scripted_site.py), each on a loopback address of its own: the
guard that keeps late answers off later requests holds nothing from the
everyday work. Writes go out at once beside the polling of 500 devices, to
100 devices met just now, and after a thousand reads of a new device. "At
once" is measured against the guard's hold, which is as long as the APDU
time-out, here 30 s: every write must finish within half of it, where a held
one waits for all of it.

Each device has invoke identifiers of its own: thousands of reads to
thousands of devices go at once, none waits behind another device's
requests (the devices answer none before every one has its request; silent
ones included, whose reads give up after all the live ones are answered),
and the caller's loop keeps running while they start and are answered: a
10 ms ticker on it, started before the gather, is never held up for long.
The cases' bounds guard against a hang and against work per answer that
grows with what is pending (which costs minutes here). The ticker's gaps
are measured in the processor time of the loop's thread, which a crowded
machine does not lengthen, against a turn that takes a whole burst at once
(3 to 4 s here): under the sanitizers a quiet run of 10,000 reads takes
about 5 s and the ticker's longest gap is about 0.1 to 0.3 s of work."""

import asyncio
import contextlib
import json
import os
import subprocess
import sys
import time

import pytest

from varno_bacnet import (BACnetClient, BacnetError, ObjectIdentifier, ObjectType, PropertyIdentifier,
                          PropertyValue)

from support import PEERS, in_flight

SITE_SCRIPT = os.path.join(PEERS, "scripted_site.py")
IN_FLIGHT = 32
# The writes' APDU time-out, and so the guard's hold.
HOLD_MS = 30000
NOT_HELD_S = HOLD_MS / 1000 / 2
CASE_LIMIT_S = 60
GATHER_LIMIT_S = 150
TICKER_LIMIT_S = 1.5
PV = PropertyIdentifier.PRESENT_VALUE


class Site:
    """`count` scripted devices in one process, from 127.57.0.1 upwards,
    each answering after `delay_ms`, but `silent` of them, which never
    answer (their indices in `silent`); with `together`, none answers before
    that many have a request each."""

    def __init__(self, count, delay_ms=0, silent=0, together=0):
        self.process = subprocess.Popen(
            [sys.executable, SITE_SCRIPT, "--count", str(count), "--first", "127.57.0.1",
             "--limit", str(GATHER_LIMIT_S * 2), "--delay-ms", str(delay_ms), "--silent", str(silent),
             "--together", str(together)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.addresses = []
        self.silent = set()
        for line in self.process.stdout:
            if line.strip() == "ready":
                break
            address, *marks = line.split()
            if marks == ["silent"]:
                self.silent.add(len(self.addresses))
            self.addresses.append(address)
        assert len(self.addresses) == count, "the site did not start"
        assert len(self.silent) == silent

    def writes(self):
        """Ends the site: the writes it received, as (device, instance, value)."""
        out, _ = self.process.communicate("stop\n", timeout=10)
        return {tuple(w) for w in json.loads(out.strip().splitlines()[-1])}

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait(timeout=10)


@pytest.fixture
def site(request):
    started = Site(*request.param) if isinstance(request.param, tuple) else Site(request.param)
    yield started
    started.close()


def client(apdu_timeout_ms=6000):
    return BACnetClient("127.0.0.1", 0, "127.255.255.255", apdu_timeout_ms=apdu_timeout_ms)


def av(instance):
    return ObjectIdentifier(ObjectType.ANALOG_VALUE, instance)


@contextlib.asynccontextmanager
async def ticker():
    """A 10 ms ticker on the loop for the length of the block; yields a
    dictionary that holds, after the block, the longest gap between two of
    its ticks in processor time of the loop's thread ("work") and in time
    ("wall")."""
    longest = {"work": 0.0, "wall": 0.0}
    stop = asyncio.Event()

    async def tick():
        last = time.thread_time(), time.monotonic()
        while not stop.is_set():
            await asyncio.sleep(0.01)
            now = time.thread_time(), time.monotonic()
            longest["work"] = max(longest["work"], now[0] - last[0])
            longest["wall"] = max(longest["wall"], now[1] - last[1])
            last = now

    task = asyncio.create_task(tick())
    await asyncio.sleep(0.02)
    try:
        yield longest
    finally:
        stop.set()
        await task


async def read(c, address, instance):
    return (await c.read_property(address, av(instance), PV)).value


async def write(c, address, instance, value):
    """The write, which must succeed within half of the guard's hold."""
    await asyncio.wait_for(c.write_property(address, av(instance), PV, PropertyValue.real(value)), NOT_HELD_S)


@pytest.mark.asyncio
@pytest.mark.parametrize("site", [500], indirect=True)
async def test_writes_beside_the_polling_of_500_devices_go_at_once(site):
    devices = len(site.addresses)
    async with client(HOLD_MS) as c:
        polled = 0
        stop = asyncio.Event()

        async def poller(first):
            nonlocal polled
            i = first
            while not stop.is_set():
                value = await c.read_property(site.addresses[i % devices], av(i % devices + 1), PV)
                assert value.value == float(i % devices + 1)
                polled += 1
                i += IN_FLIGHT

        pollers = [asyncio.create_task(poller(k)) for k in range(IN_FLIGHT)]
        try:
            # Every device met, then writes between the polls.
            deadline = time.monotonic() + CASE_LIMIT_S
            while polled < devices and time.monotonic() < deadline:
                await asyncio.sleep(0.05)
            assert polled >= devices
            for d in range(0, devices, 25):
                await write(c, site.addresses[d], 1, float(d))
        finally:
            stop.set()
            await asyncio.wait_for(asyncio.gather(*pollers), CASE_LIMIT_S)
    assert {(d, 1, float(d)) for d in range(0, devices, 25)} <= site.writes()


@pytest.mark.asyncio
@pytest.mark.parametrize("site", [100], indirect=True)
async def test_a_thousand_writes_to_a_hundred_devices_met_just_now_are_not_held(site):
    devices = len(site.addresses)
    async with client(HOLD_MS) as c:
        await in_flight(1000, lambda i: write(c, site.addresses[i % devices], i + 1, float(i)))
    assert site.writes() == {(i % devices, i + 1, float(i)) for i in range(1000)}


@pytest.mark.asyncio
@pytest.mark.parametrize("site", [1], indirect=True)
async def test_a_write_right_after_a_thousand_reads_of_a_new_device_is_not_held(site):
    address = site.addresses[0]
    async with client(HOLD_MS) as c:
        async def read(i):
            return (await c.read_property(address, av(i + 1), PV)).value

        values = await in_flight(1000, read)
        await write(c, address, 1, 7.0)
    assert values == [float(i + 1) for i in range(1000)]
    assert (0, 1, 7.0) in site.writes()


@pytest.mark.asyncio
@pytest.mark.parametrize("site", [(300, 0, 0, 300)], indirect=True)
async def test_reads_of_300_devices_at_once_all_go_at_once(site):
    # No device answers before all 300 have their read: every one has invoke
    # identifiers of its own, so no read waits for another device's to end.
    async with client() as c:
        values = await asyncio.wait_for(asyncio.gather(*(read(c, site.addresses[d], d + 1) for d in range(300))),
                                        CASE_LIMIT_S)
    assert values == [float(d + 1) for d in range(300)]


@pytest.mark.asyncio
@pytest.mark.parametrize("site, points", [((4000, 20), 1), ((1000, 20), 10)], indirect=["site"],
                         ids=["4000 devices", "1000 devices, 10 points each"])
async def test_a_gather_of_every_point_is_answered_while_the_loop_keeps_ticking(site, points):
    # One read to each of 4,000 devices, or ten to each of 1,000, all at
    # once, each device answering in 20 ms.
    devices = len(site.addresses)
    targets = [(site.addresses[d], d * points + k + 1) for d in range(devices) for k in range(points)]
    async with client() as c:
        async with ticker() as longest:
            reads = asyncio.gather(*(read(c, address, instance) for address, instance in targets))
            values = await asyncio.wait_for(reads, GATHER_LIMIT_S)
    print(f"ticker's longest gap: {longest}")
    assert values == [float(instance) for _, instance in targets]
    assert longest["work"] < TICKER_LIMIT_S, longest


@pytest.mark.asyncio
@pytest.mark.parametrize("site", [(1000, 20, 300, 1000)], indirect=True)
async def test_silent_devices_hold_up_none_of_the_others(site):
    # 1,000 devices read at once, 300 of them never answering and none
    # answering before every one has its read: every live one's read is
    # answered before the first of the silent ones' reads gives up after four
    # transmissions (a live read that waited for a silent one's identifier
    # would end after it).
    apdu_timeout_s = 3
    async with client(apdu_timeout_s * 1000) as c:
        async def read(d):
            start = time.monotonic()
            try:
                value = (await c.read_property(site.addresses[d], av(d + 1), PV)).value
            except BacnetError as error:
                value = error
            return value, start, time.monotonic()

        outcomes = await asyncio.wait_for(asyncio.gather(*(read(d) for d in range(1000))), CASE_LIMIT_S)
    live = [outcomes[d] for d in range(1000) if d not in site.silent]
    assert [value for value, _, _ in live] == [float(d + 1) for d in range(1000) if d not in site.silent]
    silent = [outcomes[d] for d in sorted(site.silent)]
    assert all(isinstance(value, BacnetError) and str(value) == "BACnet abort: reason=10" for value, _, _ in silent)
    assert max(end for _, _, end in live) < min(end for _, _, end in silent)
    assert min(end - start for _, start, end in silent) >= 4 * apdu_timeout_s
