"""The client at a site's scale, against a process of scripted devices
(tests/peers/scripted_site.py), each on a loopback address of its own: the
guard that keeps late answers off later requests holds nothing from the
everyday work. Writes go out at once beside the polling of 500 devices, to
100 devices met just now, and after a thousand reads of a new device. "At
once" is measured against the APDU time-out (6 s, the default, which is
also how long the guard holds an identifier): every write must finish in
well under half of it, where a held one waits for all of it."""

import asyncio
import json
import os
import subprocess
import sys
import time

import pytest

from varno_bacnet import BACnetClient, ObjectIdentifier, ObjectType, PropertyIdentifier, PropertyValue

from support import PEERS, in_flight

SITE_SCRIPT = os.path.join(PEERS, "scripted_site.py")
IN_FLIGHT = 32
NOT_HELD_S = 3.0
CASE_LIMIT_S = 60
PV = PropertyIdentifier.PRESENT_VALUE


class Site:
    """`count` scripted devices in one process, from 127.57.0.1 upwards,
    each answering after `delay_ms`."""

    def __init__(self, count, delay_ms=0):
        self.process = subprocess.Popen(
            [sys.executable, SITE_SCRIPT, "--count", str(count), "--first", "127.57.0.1",
             "--limit", str(CASE_LIMIT_S * 2), "--delay-ms", str(delay_ms)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.addresses = []
        for line in self.process.stdout:
            if line.strip() == "ready":
                break
            self.addresses.append(line.strip())
        assert len(self.addresses) == count, "the site did not start"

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


def client():
    return BACnetClient("127.0.0.1", 0, "127.255.255.255")


def av(instance):
    return ObjectIdentifier(ObjectType.ANALOG_VALUE, instance)


async def timed_write(c, address, instance, value):
    """How long the write took; it must succeed within the case's limit."""
    start = time.monotonic()
    await asyncio.wait_for(c.write_property(address, av(instance), PV, PropertyValue.real(value)), CASE_LIMIT_S)
    return time.monotonic() - start


@pytest.mark.asyncio
@pytest.mark.parametrize("site", [500], indirect=True)
async def test_writes_beside_the_polling_of_500_devices_go_at_once(site):
    devices = len(site.addresses)
    async with client() as c:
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
            took = [await timed_write(c, site.addresses[d], 1, float(d)) for d in range(0, devices, 25)]
        finally:
            stop.set()
            await asyncio.wait_for(asyncio.gather(*pollers), CASE_LIMIT_S)
    assert max(took) < NOT_HELD_S, took
    assert {(d, 1, float(d)) for d in range(0, devices, 25)} <= site.writes()


@pytest.mark.asyncio
@pytest.mark.parametrize("site", [100], indirect=True)
async def test_a_thousand_writes_to_a_hundred_devices_met_just_now_are_not_held(site):
    devices = len(site.addresses)
    async with client() as c:
        took = await in_flight(1000, lambda i: timed_write(c, site.addresses[i % devices], i + 1, float(i)))
    assert max(took) < NOT_HELD_S
    assert site.writes() == {(i % devices, i + 1, float(i)) for i in range(1000)}


@pytest.mark.asyncio
@pytest.mark.parametrize("site", [1], indirect=True)
async def test_a_write_right_after_a_thousand_reads_of_a_new_device_is_not_held(site):
    address = site.addresses[0]
    async with client() as c:
        async def read(i):
            return (await c.read_property(address, av(i + 1), PV)).value

        values = await in_flight(1000, read)
        took = await timed_write(c, address, 1, 7.0)
    assert values == [float(i + 1) for i in range(1000)]
    assert took < NOT_HELD_S
    assert (0, 1, 7.0) in site.writes()


@pytest.mark.asyncio
@pytest.mark.parametrize("site", [(300, 300)], indirect=True)
async def test_reads_of_300_devices_at_once_all_go_though_only_256_can_be_in_flight(site):
    # Each device answers after 300 ms: the 257th read onwards find every
    # invoke identifier in use and wait for one, within their own time-out.
    async with client() as c:
        async def read(d):
            return (await c.read_property(site.addresses[d], av(d + 1), PV)).value

        start = time.monotonic()
        values = await asyncio.wait_for(asyncio.gather(*(read(d) for d in range(300))), CASE_LIMIT_S)
        took = time.monotonic() - start
    assert values == [float(d + 1) for d in range(300)]
    assert took < NOT_HELD_S, took
