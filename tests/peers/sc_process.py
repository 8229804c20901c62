"""Our ScHub or our BACnetServer on "sc", each in a process of its own, for
the end-to-end tests of BACnet/SC.

    python sc_process.py hub LISTEN CERT KEY CA
    python sc_process.py server HUB_URL CA CERT KEY VMAC_HEX INSTANCE

The hub requires client certificates from CA and prints "ready URL" once it
listens. The server hosts one Analog Value 1 and prints "ready ADDRESS" once
it is registered with the hub. Each stops when its standard input closes or after 60 seconds.
"""

import asyncio
import sys

import varno_bacnet as bacnet


async def stdin_closed_or(seconds):
    loop = asyncio.get_running_loop()
    try:
        await asyncio.wait_for(loop.run_in_executor(None, sys.stdin.read), seconds)
    except asyncio.TimeoutError:
        pass


async def hub(listen, cert, key, ca):
    hub = bacnet.ScHub(listen, cert, key, bytes([0x02, 0, 0, 0, 0, 0x01]), ca_cert=ca)
    await hub.start()
    print(f"ready {await hub.url()}", flush=True)
    await stdin_closed_or(60)
    await hub.stop()


async def server(url, ca, cert, key, vmac, instance):
    server = bacnet.BACnetServer(int(instance), "sc-device", transport="sc", sc_hub=url,
                                 sc_vmac=bytes.fromhex(vmac), sc_ca_cert=ca, sc_client_cert=cert,
                                 sc_client_key=key, sc_heartbeat_interval_ms=3000, sc_heartbeat_timeout_ms=6000)
    server.add_analog_value(1, "setpoint", units=62)
    await server.start()
    print(f"ready {await server.local_address()}", flush=True)
    await stdin_closed_or(60)
    await server.stop()


if __name__ == "__main__":
    role, *args = sys.argv[1:]
    asyncio.run({"hub": hub, "server": server}[role](*args))
