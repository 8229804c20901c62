"""A site's object lists read at start-up, all at once: 100 scripted
devices (tests/peers/segmenting_site.py), each on a loopback address of its
own, answer a whole Object_List of 800 objects in three segments, each
20 ms after the request or the Segment-ACK that asks for it, so that every
answer is being reassembled at once. Every read succeeds whole, and
neither the client nor a device gives one up. The bound only guards
against a hang: under the sanitizers a quiet run takes about a second.
A segmented answer the client gives up on is logged, naming its device."""

import asyncio
import json
import logging
import os
import subprocess
import sys

import pytest

from varno_bacnet import BACnetClient, BacnetAbortError, ObjectIdentifier, ObjectType, PropertyIdentifier

from support import PEERS, scripted_peer

SITE = os.path.join(PEERS, "segmenting_site.py")
DEVICES, OBJECTS = 100, 800
LIMIT_S = 30


@pytest.mark.asyncio
async def test_every_segmented_object_list_of_a_site_read_at_once_comes_whole(caplog):
    caplog.set_level(logging.WARNING, logger="varno_bacnet.client")
    site = subprocess.Popen([sys.executable, SITE, "--count", str(DEVICES), "--objects", str(OBJECTS),
                             "--delay-ms", "20", "--limit", str(LIMIT_S * 2)],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        addresses = []
        for line in site.stdout:
            if line.strip() == "ready":
                break
            addresses.append(line.strip())
        assert len(addresses) == DEVICES, "the site did not start"
        async with BACnetClient("127.73.1.1", 47808, "127.255.255.255") as client:
            reads = [client.read_property(address, ObjectIdentifier(ObjectType.DEVICE, 1000 + i),
                                          PropertyIdentifier.OBJECT_LIST)
                     for i, address in enumerate(addresses)]
            results = await asyncio.wait_for(asyncio.gather(*reads, return_exceptions=True), LIMIT_S)
        failed = [(i, repr(r)) for i, r in enumerate(results) if isinstance(r, BaseException)]
        assert not failed, f"{len(failed)} of {DEVICES} failed: {failed[:5]}"
        expected = [ObjectIdentifier(ObjectType.ANALOG_VALUE, i) for i in range(OBJECTS)]
        assert all(result.value == expected for result in results)
        assert not [r.getMessage() for r in caplog.records if r.name == "varno_bacnet.client"]
        out, _ = site.communicate("stop\n", timeout=10)
        account = json.loads(out.strip().splitlines()[-1])
        assert (account["answers"], account["given_up"]) == (DEVICES, 0), account
    finally:
        if site.poll() is None:
            site.kill()
            site.wait(timeout=10)


@pytest.mark.asyncio
async def test_an_answer_the_client_gives_up_on_is_logged_naming_its_device(caplog):
    """A device that sends the first segment of its answer and no more: the
    request ends with Abort reason 10 once four segment time-outs pass, and a
    WARNING on varno_bacnet.client names the device and its address."""
    caplog.set_level(logging.WARNING, logger="varno_bacnet.client")
    async with scripted_peer("127.73.2.1") as peer:
        first = bytes.fromhex("0c02000fa1194c3e") + b"\xc4\x00\x80\x00\x00" * 10
        peer.answers.append(lambda invoke, service: bytes([0x3C, invoke, 0, 4, service]) + first)
        async with BACnetClient("127.73.2.2", 47808, "127.255.255.255", apdu_timeout_ms=100) as client:
            await client.add_device(4001, peer.address)
            with pytest.raises(BacnetAbortError) as caught:
                await asyncio.wait_for(client.read_property_from_device(
                    4001, ObjectIdentifier(ObjectType.DEVICE, 4001), PropertyIdentifier.OBJECT_LIST), LIMIT_S)
            assert caught.value.reason == 10
            await asyncio.sleep(0)  # the log records come with the loop's next drain
        logged = [r for r in caplog.records if r.name == "varno_bacnet.client"]
        assert [r.levelno for r in logged] == [logging.WARNING], [r.getMessage() for r in logged]
        message = logged[0].getMessage()
        assert message.startswith("Gave up on a segmented answer"), message
        assert "device=4001" in message and f"address={peer.address}" in message, message
