"""A bacpypes3 device with analog-value objects 1 to OBJECTS (default 1),
analog-value 1 at 72.5, the peer of the round-trip benchmark and one of the
servers of the server benchmark:

    python bacpypes3_device.py ADDRESS/PREFIX:PORT [SECONDS [OBJECTS]]

It prints "ready" once it listens and runs until stdin closes, it is
killed, or SECONDS (default 900) have passed.

bacpypes3 takes every 127.x.x.x destination on its own port for itself, and
binds with SO_REUSEPORT only. The benchmark gives the device a port of its
own, which no client it serves uses, so neither gets in the way and the
device runs unpatched.
"""

import asyncio
import os
import sys

from bacpypes3.ipv4.app import NormalApplication
from bacpypes3.local.analog import AnalogValueObject
from bacpypes3.local.device import DeviceObject
from bacpypes3.pdu import IPv4Address

DEVICE_INSTANCE = 4071
ANALOG_VALUE_INSTANCE = 1


async def main(address: str, seconds: float, objects: int) -> None:
    loop = asyncio.get_running_loop()
    device = DeviceObject(
        objectIdentifier=("device", DEVICE_INSTANCE),
        objectName="bench-device",
        vendorIdentifier=999,
        maxApduLengthAccepted=1476,
        segmentationSupported="noSegmentation",
    )
    app = NormalApplication(device, IPv4Address(address))
    for instance in range(ANALOG_VALUE_INSTANCE, ANALOG_VALUE_INSTANCE + objects):
        app.add_object(
            AnalogValueObject(
                objectIdentifier=("analogValue", instance),
                objectName="bench-value" if instance == ANALOG_VALUE_INSTANCE else f"bench-value-{instance}",
                presentValue=72.5,
                statusFlags=[0, 0, 0, 0],
                eventState="normal",
                outOfService=False,
                units="degreesCelsius",
            )
        )
    # Both sockets are bound once their tasks have run.
    await asyncio.sleep(0.2)
    print("ready", flush=True)
    # Ends when the benchmark closes our stdin, so that no peer outlives it.
    closed = asyncio.Event()
    stdin = sys.stdin.fileno()
    loop.add_reader(stdin, lambda: os.read(stdin, 4096) or closed.set())
    try:
        await asyncio.wait_for(closed.wait(), seconds)
    except asyncio.TimeoutError:
        pass
    finally:
        loop.remove_reader(stdin)
        app.close()


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1], float(sys.argv[2]) if len(sys.argv) > 2 else 900.0,
                     int(sys.argv[3]) if len(sys.argv) > 3 else 1))
