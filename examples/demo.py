"""varno_bacnet demo: a client discovers an independent BACnet device on
loopback, reads its objects, commands a value and reads it back.

The device is a bacpypes3 application on 127.0.0.2; our client listens on
127.0.0.1 and broadcasts to 127.255.255.255. Nothing leaves this machine.
"""

import asyncio
import pathlib
import subprocess
import sys

import varno_bacnet as bacnet
from varno_bacnet import ObjectIdentifier, ObjectType, PropertyIdentifier, PropertyValue

DEVICE_INSTANCE = 1234
DEVICE_ADDRESS = "127.0.0.2:47808"


def start_device() -> subprocess.Popen:
    script = pathlib.Path(__file__).with_name("demo_device.py")
    device = subprocess.Popen([sys.executable, str(script), "127.0.0.2/8:47808", str(DEVICE_INSTANCE)],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    if device.stdout.readline().strip() != "ready":
        device.kill()
        raise SystemExit("the demo device did not start")
    return device


BINARY = {ObjectType.BINARY_INPUT, ObjectType.BINARY_OUTPUT, ObjectType.BINARY_VALUE}


def shown(value, object_type=None) -> str:
    if object_type in BINARY and value.tag == "enumerated":
        return "active" if value.value else "inactive"
    if value.tag == "list":
        return f"[{len(value.value)} values]"
    if isinstance(value.value, float):
        return f"{value.value:.2f}"
    return str(value.value)


async def run() -> None:
    async with bacnet.BACnetClient("127.0.0.1", 47808, "127.255.255.255", apdu_timeout_ms=2000) as client:
        devices = [d for d in await client.discover(timeout_ms=1500) if d.object_identifier.instance == DEVICE_INSTANCE]
        if not devices:
            raise SystemExit("no I-Am from the demo device")
        found = devices[0]
        print(f"discovered {found.object_identifier!r} at {DEVICE_ADDRESS}: max APDU {found.max_apdu_length}, "
              f"vendor {found.vendor_id}")

        device_id = ObjectIdentifier(ObjectType.DEVICE, DEVICE_INSTANCE)
        name = await client.read_property(DEVICE_ADDRESS, device_id, PropertyIdentifier.OBJECT_NAME)
        object_list = await client.read_property(DEVICE_ADDRESS, device_id, PropertyIdentifier.OBJECT_LIST)
        print(f"device name: {name.value}; object list holds {len(object_list.value)} objects\n")

        print(f"{'object':<34} {'name':<28} {'present value':>14}")
        print(f"{'-' * 34} {'-' * 28} {'-' * 14}")
        for oid in object_list.value:
            if oid.object_type == ObjectType.DEVICE:
                continue
            results = await client.read_property_multiple(DEVICE_ADDRESS, [
                (oid, [(PropertyIdentifier.OBJECT_NAME, None), (PropertyIdentifier.PRESENT_VALUE, None)])])
            values = {r["property_id"]: r["value"] for r in results[0]["results"]}
            print(f"{oid!r:<34} {values[PropertyIdentifier.OBJECT_NAME].value:<28} "
                  f"{shown(values[PropertyIdentifier.PRESENT_VALUE], oid.object_type):>14}")

        setpoint = ObjectIdentifier(ObjectType.ANALOG_VALUE, 1)
        await client.write_property(DEVICE_ADDRESS, setpoint, PropertyIdentifier.PRESENT_VALUE,
                                    PropertyValue.real(23.5), priority=8)
        after = await client.read_property(DEVICE_ADDRESS, setpoint, PropertyIdentifier.PRESENT_VALUE)
        print(f"\nwrote 23.5 to {setpoint!r} at priority 8; read back {shown(after)}")


def main() -> None:
    device = start_device()
    try:
        asyncio.run(run())
    finally:
        device.stdin.close()
        try:
            device.wait(timeout=5)
        except subprocess.TimeoutExpired:
            device.kill()


if __name__ == "__main__":
    main()
