"""COV notifications of a whole site at once: 100 scripted devices with 5
Analog Values each (tests/peers/cov_site.py) change every point 20 times,
100 ms apart, each time a burst of 500 notifications within a few
milliseconds, to one client's `cov_notifications()` reader. Confirmed:
nothing the devices had acknowledged is missing from what the reader got,
nothing is delivered twice, and every point ends on its last value, also
with a reader whose room is far below a burst (the devices then send again
what was left unanswered) and over a link that duplicates every
notification and holds the copy back behind the next burst (every copy
that reached the client is acknowledged and none delivered). The devices
send again until they are answered: how long that takes is the machine's,
and only the run's limit bounds it. Unconfirmed: the reader gets every
notification that reached the client's socket (what the system drops at a
full socket buffer, which a crowded machine may fill, is counted apart)."""

import asyncio
import collections
import json
import logging
import os
import time

import pytest

from varno_bacnet import BACnetClient

from support import PEERS, kernel_drops, running_script

CLIENT = ("127.0.0.61", 47808)
SITE = os.path.join(PEERS, "cov_site.py")
DEVICES, OBJECTS, BURSTS = 100, 5, 20
POINTS = DEVICES * OBJECTS
# About ten times a quiet run (5 s under the sanitizers).
LIMIT_S = 60
# The site's own limit: its devices send a notification again every
# time-out until it is answered, for as long as the site runs, so that no
# device gives up one the reader is merely slow to take.
SITE_LIMIT_S = LIMIT_S - 20
# Nothing more for this long after the site is done: the reader has all.
QUIET_S = 1.0


def retry_options(timeout_ms):
    """A notification sent again every `timeout_ms` for as long as the site
    runs."""
    return ["--timeout-ms", str(timeout_ms), "--retries", str(SITE_LIMIT_S * 1000 // timeout_ms + 1)]


async def follow(site_options, hold=None, **client_options):
    """What the reader took, by (device, object, value), the site's own
    account and the datagrams the system dropped at the client's socket.
    With `hold`, the reader takes nothing until `hold()` is true."""
    async with BACnetClient(CLIENT[0], CLIENT[1], "127.255.255.255", **client_options) as client:
        iterator = await client.cov_notifications()
        delivered = collections.Counter()
        last = {}
        argv = ["--client", f"{CLIENT[0]}:{CLIENT[1]}", "--count", str(DEVICES), "--objects", str(OBJECTS),
                "--bursts", str(BURSTS), "--limit", str(SITE_LIMIT_S), *site_options]
        with running_script(SITE, *argv) as site:
            summary = asyncio.get_running_loop().run_in_executor(None, site.stdout.readline)
            deadline = time.monotonic() + LIMIT_S
            while hold is not None and not hold() and time.monotonic() < deadline:
                await asyncio.sleep(0.01)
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
        drops = kernel_drops(CLIENT)
    return delivered, last, account, drops


def reader_full(caplog):
    return [r for r in caplog.records if r.name == "varno_bacnet.client" and "reader full" in r.getMessage()]


@pytest.mark.asyncio
@pytest.mark.parametrize("room, timeout_ms", [
    (None, 1000),
    # A few hundred of each burst find no room: left unanswered, they come
    # again until the reader has taken enough, every 500 ms (more often,
    # their repeats alone would crowd a slow machine). The reader takes
    # nothing before its room is first full, however fast it would be.
    (64, 500),
], ids=["default room", "room of 64"])
async def test_confirmed_bursts_are_acknowledged_only_as_delivered(room, timeout_ms, caplog):
    caplog.set_level(logging.WARNING, logger="varno_bacnet.client")
    options = {} if room is None else {"cov_channel_capacity": room}
    hold = None if room is None else (lambda: reader_full(caplog))
    delivered, last, account, _ = await follow(["--confirmed", *retry_options(timeout_ms)], hold, **options)
    acked = collections.Counter(tuple(entry) for entry in account["acked"])
    print(f"room {room or 'default'}: {account['sent']} sent, {account['repeats']} sent again, "
          f"{sum(acked.values())} acknowledged, {sum(delivered.values())} delivered, "
          f"{len(account['gave_up'])} given up")
    missing = [key for key in acked if delivered[key] < acked[key]]
    assert not missing, f"{len(missing)} acknowledged, never delivered: {missing[:5]}"
    twice = [key for key, count in delivered.items() if count > 1]
    assert not twice, f"{len(twice)} delivered more than once: {twice[:5]}"
    behind = {point: value for point, value in last.items() if value != BURSTS}
    assert len(last) == POINTS and not behind, f"{POINTS - len(last)} never updated, {len(behind)} behind"
    full = reader_full(caplog)
    if room is None:
        assert not full
    else:
        assert full and all(r.levelno == logging.WARNING and "reader=1" in r.getMessage() for r in full)


@pytest.mark.asyncio
async def test_unconfirmed_bursts_reach_the_reader():
    delivered, last, account, drops = await follow([])
    got = sum(delivered.values())
    print(f"unconfirmed: {got} of {account['sent']} delivered, {account['unsent']} unsent, "
          f"{drops} dropped at the client's socket")
    assert account["sent"] == POINTS * BURSTS
    assert got == account["sent"] - account["unsent"] - drops


@pytest.mark.asyncio
async def test_copies_of_confirmed_notifications_are_acknowledged_and_not_delivered():
    # Each copy comes 150 ms after its notification, behind the next burst's
    # (100 ms apart): for a point, the copy of the older value after the
    # newer one.
    delivered, last, account, drops = await follow(["--confirmed", *retry_options(1000), "--copies-after-ms", "150"])
    print(f"copies: {account['sent']} sent, {account['copies']} copies, {sum(delivered.values())} delivered, "
          f"{drops} dropped at the client's socket")
    assert account["copies"] > 0
    # Every datagram that reached the client is answered: what the system
    # dropped at a full socket buffer is all that may go unanswered.
    shortfall = sum(datagrams - answers for _, _, datagrams, answers in account["unanswered"])
    assert shortfall <= drops, f"{len(account['unanswered'])} not answered for every datagram: " \
                               f"{account['unanswered'][:5]}"
    twice = [key for key, count in delivered.items() if count > 1]
    assert not twice, f"{len(twice)} delivered more than once: {twice[:5]}"
    acked = {tuple(entry) for entry in account["acked"]}
    assert acked <= set(delivered)
    behind = {point: value for point, value in last.items() if value != BURSTS}
    assert len(last) == POINTS and not behind, f"{POINTS - len(last)} never updated, {len(behind)} behind"
