"""Our BACnetServer on BACnet/IPv6, for the tests that run it in a network
namespace of its own.

    python ipv6_server.py BIND_ADDRESS DEVICE_INSTANCE

It hosts one Analog Value (present value 0.0), prints "ready" with its local address once it
runs, and stops when its standard input closes or after 60 seconds.
"""

import asyncio
import sys

import varno_bacnet as bacnet


async def main(bind: str, instance: int) -> None:
    server = bacnet.BACnetServer(instance, "IPv6 Device", transport="ipv6", ipv6_interface=bind)
    server.add_analog_value(1, "Setpoint", units=62)
    await server.start()
    print(f"ready {await server.local_address()}", flush=True)
    loop = asyncio.get_running_loop()
    try:
        await asyncio.wait_for(loop.run_in_executor(None, sys.stdin.read), 60)
    except asyncio.TimeoutError:
        pass
    await server.stop()


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1], int(sys.argv[2])))
