"""COV notifications of a whole site at once: 100 scripted devices with 5
Analog Values each (tests/peers/cov_site.py) change every point 20 times,
100 ms apart, each time a burst of 500 notifications within a few
milliseconds, to one client whose `cov_notifications()` reader does light
work per notification. Confirmed: nothing the devices had acknowledged is
missing from what the reader got, nothing is delivered twice, and every
point ends on its last value, also with a reader whose room is far below a
burst (the devices then send again what was left unanswered) and over a
link that duplicates every notification and holds the copy back behind the
next burst (every copy is acknowledged and none delivered). Unconfirmed:
the reader gets at least 99 % of them."""

import asyncio
import collections
import json
import logging
import os
import time

import pytest

from varno_bacnet import BACnetClient

from support import PEERS, running_script

CLIENT = ("127.0.0.61", 47808)
SITE = os.path.join(PEERS, "cov_site.py")
DEVICES, OBJECTS, BURSTS = 100, 5, 20
POINTS = DEVICES * OBJECTS
# About ten times a quiet run (5 s under the sanitizers).
LIMIT_S = 60
# Nothing more for this long after the site is done: the reader has all.
QUIET_S = 1.0


async def follow(site_options, **client_options):
    """What the reader took, by (device, object, value), and the site's own
    account."""
    async with BACnetClient(CLIENT[0], CLIENT[1], "127.255.255.255", **client_options) as client:
        iterator = await client.cov_notifications()
        delivered = collections.Counter()
        last = {}
        argv = ["--client", f"{CLIENT[0]}:{CLIENT[1]}", "--count", str(DEVICES), "--objects", str(OBJECTS),
                "--bursts", str(BURSTS), "--limit", str(LIMIT_S - 20), *site_options]
        with running_script(SITE, *argv) as site:
            summary = asyncio.get_running_loop().run_in_executor(None, site.stdout.readline)
            deadline = time.monotonic() + LIMIT_S
            while time.monotonic() < deadline:
                try:
                    n = await asyncio.wait_for(iterator.__anext__(), QUIET_S)
                except asyncio.TimeoutError:
                    if summary.done():
                        break
                    continue
                point = (n.initiating_device_identifier.instance, n.monitored_object_identifier.instance)
                value = n.values[0]["value"].value
                delivered[(*point, value)] += 1
                last[point] = value
            account = json.loads(await asyncio.wait_for(summary, 5))
    return delivered, last, account


@pytest.mark.asyncio
@pytest.mark.parametrize("room, site_options", [
    (None, ["--timeout-ms", "1000"]),
    # A few hundred of each burst find no room: left unanswered, they come
    # again until the reader has taken enough.
    (64, ["--timeout-ms", "250", "--retries", "40"]),
], ids=["default room", "room of 64"])
async def test_confirmed_bursts_are_acknowledged_only_as_delivered(room, site_options, caplog):
    caplog.set_level(logging.WARNING, logger="varno_bacnet.client")
    options = {} if room is None else {"cov_channel_capacity": room}
    delivered, last, account = await follow(["--confirmed", *site_options], **options)
    acked = collections.Counter(tuple(entry) for entry in account["acked"])
    print(f"room {room or 'default'}: {account['sent']} sent, {account['repeats']} sent again, "
          f"{sum(acked.values())} acknowledged, {sum(delivered.values())} delivered, "
          f"{len(account['gave_up'])} given up")
    missing = [key for key in acked if delivered[key] < acked[key]]
    assert not missing, f"{len(missing)} acknowledged, never delivered: {missing[:5]}"
    twice = [key for key, count in delivered.items() if count > 1]
    assert not twice, f"{len(twice)} delivered more than once: {twice[:5]}"
    assert not account["gave_up"]
    behind = {point: value for point, value in last.items() if value != BURSTS}
    assert len(last) == POINTS and not behind, f"{POINTS - len(last)} never updated, {len(behind)} behind"
    full = [r for r in caplog.records if r.name == "varno_bacnet.client" and "reader full" in r.getMessage()]
    if room is None:
        assert not full
    else:
        assert full and all(r.levelno == logging.WARNING and "reader=1" in r.getMessage() for r in full)


@pytest.mark.asyncio
async def test_unconfirmed_bursts_reach_the_reader():
    delivered, last, account = await follow([])
    got = sum(delivered.values())
    print(f"unconfirmed: {got} of {account['sent']} delivered")
    assert account["sent"] == POINTS * BURSTS
    assert got >= account["sent"] * 99 // 100


@pytest.mark.asyncio
async def test_copies_of_confirmed_notifications_are_acknowledged_and_not_delivered():
    # Each copy comes 150 ms after its notification, behind the next burst's
    # (100 ms apart): for a point, the copy of the older value after the
    # newer one.
    delivered, last, account = await follow(["--confirmed", "--timeout-ms", "1000", "--copies-after-ms", "150"])
    print(f"copies: {account['sent']} sent, {account['copies']} copies, {sum(delivered.values())} delivered")
    assert account["copies"] >= account["sent"] * 99 // 100
    assert not account["unanswered"], f"{len(account['unanswered'])} not answered for every datagram: " \
                                      f"{account['unanswered'][:5]}"
    twice = [key for key, count in delivered.items() if count > 1]
    assert not twice, f"{len(twice)} delivered more than once: {twice[:5]}"
    acked = {tuple(entry) for entry in account["acked"]}
    assert acked <= set(delivered) and not account["gave_up"]
    behind = {point: value for point, value in last.items() if value != BURSTS}
    assert len(last) == POINTS and not behind, f"{POINTS - len(last)} never updated, {len(behind)} behind"
