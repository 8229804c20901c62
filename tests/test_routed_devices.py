"""Devices behind a scripted router (tests/peers/scripted_router.py), on a
loopback address of its own, heard through a directed Who-Is. An answer
that names no remote source comes from the router's own address, and is
never taken for a request to the router's own device that it was not
meant for; the devices behind one router are read at once, and silent ones
among them hold up none of the others."""

import asyncio
import os
import sys
import time

import pytest

from varno_bacnet import (BACnetClient, BacnetAbortError, BacnetError, BacnetProtocolError, ObjectIdentifier,
                          ObjectType, PropertyIdentifier, PropertyValue)

from support import PEERS, wait_for_device

sys.path.insert(0, PEERS)
from scripted_router import ScriptedRouter  # noqa: E402

PV = PropertyIdentifier.PRESENT_VALUE
CASE_LIMIT_S = 60  # about ten times a quiet run


def av(instance):
    return ObjectIdentifier(ObjectType.ANALOG_VALUE, instance)


def read_of(c, router, station, k):
    return c.read_property_from_device(router.instance_of(station), av(k), PV)


async def hear(c, router):
    """Asks the router for its devices and waits until the client knows them."""
    await c.who_is_directed(router.address)
    for station in range(1, router.count + 1):
        assert await wait_for_device(c, router.instance_of(station)) is not None, station


async def outcome(call):
    try:
        return await call
    except BacnetError as error:
        return error


@pytest.mark.asyncio
async def test_answers_naming_no_remote_source_are_never_taken_for_the_routers_own_device():
    # The router answers every routed request without naming the device
    # (a faulty router): each such answer comes from the router's own
    # address, on the invoke identifier of a routed request, and comes
    # while 256 requests of the same service to the router's own device
    # are in flight, one on every invoke identifier it could take. Writes
    # first, which the router's own device refuses, then reads of one
    # object (whose acknowledgements name it): no write it refuses is
    # reported done, no read of it returns a routed device's value, and no
    # routed request takes such an answer for its own.
    with ScriptedRouter("127.0.0.171", count=10, delay_s=0.05, strip_source=True) as router:
        async with BACnetClient("127.0.0.1", 0, "127.255.255.255", apdu_timeout_ms=500) as c:
            await hear(c, router)
            stations = range(1, router.count + 1)
            # Each call starts its request.
            writes = (lambda: [c.write_property_to_device(router.instance_of(s), av(1), PV, PropertyValue.real(1))
                               for s in stations],
                      lambda: [c.write_property(router.address, av(1), PV, PropertyValue.real(1)) for _ in range(256)])
            reads = (lambda: [read_of(c, router, s, 1) for s in stations],
                     lambda: [c.read_property(router.address, av(1), PV) for _ in range(256)])
            outcomes = []
            for routed, own in (writes, reads):
                # The routed requests go out first, and are answered first.
                sent_before = router.routed_received
                routed_task = asyncio.gather(*(outcome(call) for call in routed()))
                for _ in range(1000):
                    if router.routed_received >= sent_before + router.count:
                        break
                    await asyncio.sleep(0.005)
                own_task = asyncio.gather(*(outcome(call) for call in own()))
                outcomes += await asyncio.wait_for(asyncio.gather(routed_task, own_task), CASE_LIMIT_S)
    routed_writes, own_writes, routed_reads, own_reads = outcomes
    assert router.routed_received == 4 * 2 * router.count, "each routed request went out four times"
    assert [got for got in own_writes if not isinstance(got, BacnetProtocolError)] == []
    assert [got for got in own_reads if got != PropertyValue.real(1)] == []
    assert [got for got in routed_writes + routed_reads if not isinstance(got, BacnetAbortError)] == []


@pytest.mark.asyncio
async def test_reads_of_50_devices_behind_one_router_are_in_flight_at_once():
    # Five reads of each of 50 devices on one network behind the router,
    # gathered: the router holds its answers until it has all 250, which
    # it has only if none waited for another's answer.
    with ScriptedRouter("127.0.0.172", count=50, delay_s=0.02, hold_for=250) as router:
        async with BACnetClient("127.0.0.1", 0, "127.255.255.255") as c:
            await hear(c, router)
            targets = [(s, k) for k in range(1, 6) for s in range(1, 51)]
            values = await asyncio.wait_for(asyncio.gather(*(read_of(c, router, s, k) for s, k in targets)),
                                            CASE_LIMIT_S)
    assert [value.value for value in values] == [float(1000 * s + k) for s, k in targets]
    assert router.most_in_hand == 250


@pytest.mark.asyncio
async def test_silent_devices_behind_a_router_hold_up_none_of_the_others():
    # Five of the 50 never answer: their reads give up after four
    # transmissions, while every other read is answered in its round trip
    # (one that waited for a silent one would take as long).
    apdu_timeout_s = 1.5
    silent = {0, 10, 20, 30, 40}
    with ScriptedRouter("127.0.0.173", count=50, delay_s=0.02, silent=silent) as router:
        async with BACnetClient("127.0.0.1", 0, "127.255.255.255", apdu_timeout_ms=int(apdu_timeout_s * 1000)) as c:
            await hear(c, router)

            async def timed(s, k):
                start = time.monotonic()
                got = await outcome(read_of(c, router, s, k))
                return got, time.monotonic() - start

            targets = [(s, k) for k in range(1, 6) for s in range(1, 51)]
            outcomes = await asyncio.wait_for(asyncio.gather(*(timed(s, k) for s, k in targets)), CASE_LIMIT_S)
    live = [(got, took, 1000 * s + k) for (got, took), (s, k) in zip(outcomes, targets) if s - 1 not in silent]
    assert [got for got, _, want in live if got != PropertyValue.real(want)] == []
    assert max(took for _, took, _ in live) < 2 * apdu_timeout_s
    dead = [(got, took) for (got, took), (s, _) in zip(outcomes, targets) if s - 1 in silent]
    assert len(dead) == 25
    assert all(isinstance(got, BacnetAbortError) and str(got) == "BACnet abort: reason=10" for got, _ in dead)
    assert min(took for _, took in dead) >= 4 * apdu_timeout_s
