"""Change-of-value latency over BACnet/SC, run by `make bench`.

    python bench/sc_cov_latency.py [--rounds 20]

Our ScHub on 127.0.0.1, our BACnetServer with analog-value 1 and our
BACnetClient, both nodes of that hub, all in this process (each hop is a
TLS WebSocket over a loopback TCP connection). Certificates are made with
the openssl command in a temporary directory. For each round the client
subscribes to analog-value 1, waits for the initial notification, writes
its present value and waits for the notification of the change, with
unconfirmed and then with confirmed notifications (the client acknowledges
a confirmed one):

- the gap between the SubscribeCOV answer and the initial notification,
  two messages the server sends back to back;
- SubscribeCOV from the request to the initial notification;
- WriteProperty from the request to the notification of the change.

Medians and the worst round are printed in milliseconds. A run that cannot
be made fails; a slow one does not.
"""

import argparse
import asyncio
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
from sc_pki import make_pki  # noqa: E402  (the tests' certificates)

from varno_bacnet import (BACnetClient, BACnetServer, ObjectIdentifier, ObjectType, PropertyIdentifier,
                          PropertyValue, ScHub)

HUB_VMAC = bytes.fromhex("020000000001")
SERVER_VMAC = bytes.fromhex("020000000010")
CLIENT_VMAC = bytes.fromhex("020000000020")
SERVER = "02:00:00:00:00:10"
AV1 = ObjectIdentifier(ObjectType.ANALOG_VALUE, 1)
PV = PropertyIdentifier.PRESENT_VALUE
LIMIT_S = 10


async def next_for(notifications, process_id):
    for _ in range(16):  # notifications of earlier rounds may still come
        notification = await asyncio.wait_for(notifications.__anext__(), LIMIT_S)
        if notification.subscriber_process_identifier == process_id:
            return
    raise RuntimeError("the notification did not come")


async def one_round(client, notifications, process_id, confirmed, value):
    started = time.perf_counter()
    await asyncio.wait_for(client.subscribe_cov(SERVER, process_id, AV1, confirmed, 300), LIMIT_S)
    answered = time.perf_counter()
    await next_for(notifications, process_id)
    arrived = time.perf_counter()
    await asyncio.wait_for(client.write_property(SERVER, AV1, PV, PropertyValue.real(value), 8), LIMIT_S)
    await next_for(notifications, process_id)
    changed = time.perf_counter()
    return (arrived - answered) * 1000, (arrived - started) * 1000, (changed - arrived) * 1000


async def measure(pki, rounds):
    hub = ScHub("127.0.0.1:0", pki["hub.pem"], pki["hub.key"], HUB_VMAC)
    await hub.start()
    url = await hub.url()
    node = dict(transport="sc", sc_hub=url, sc_ca_cert=pki["ca.pem"])
    server = BACnetServer(4600, "sc-bench", sc_vmac=SERVER_VMAC, **node)
    server.add_analog_value(1, "setpoint", units=62)
    await server.start()
    results = {}
    try:
        async with BACnetClient(sc_vmac=CLIENT_VMAC, **node) as client:
            notifications = await client.cov_notifications()
            await one_round(client, notifications, 7, False, 1.0)  # warm up
            for confirmed in (False, True):
                rows = []
                for i in range(rounds):
                    process_id = 8 if confirmed else 7  # renewed each round
                    rows.append(await one_round(client, notifications, process_id, confirmed, float(i + 2)))
                results[confirmed] = list(zip(*rows))
    finally:
        await server.stop()
        await hub.stop()
    return results


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=20)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as d:
        pki = make_pki(Path(d), "bench-ca")
        results = asyncio.run(measure(pki, args.rounds))
    print(f"BACnet/SC change of value through our hub, {args.rounds} rounds (ms: median / worst)")
    print("  notifications  SubscribeCOV answer to initial   SubscribeCOV to initial   WriteProperty to change")
    for confirmed, (gaps, subscribes, writes) in results.items():
        kind = "confirmed" if confirmed else "unconfirmed"
        print(f"  {kind:13}  {statistics.median(gaps):13.2f} / {max(gaps):7.2f}"
              f"  {statistics.median(subscribes):13.2f} / {max(subscribes):7.2f}"
              f"  {statistics.median(writes):13.2f} / {max(writes):7.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
