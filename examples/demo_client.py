"""Our client's side of the demo: it finds the demo air handler at its
address, reads its objects, commands an output, reads it back and follows a
change of value.

    python demo_client.py LOCAL_HOST LOCAL_PORT SERVER_ADDRESS DEVICE_INSTANCE

Two endpoints of this stack on one host need UDP ports of their own (each
listens on its port on every address), so this client sits on another port
than the air handler, out of reach of its broadcasts: it finds the device
by a ReadProperty of the wildcard device instance instead of a Who-Is.

It exits once it is done; every step prints one line.
"""

import asyncio
import sys

import varno_bacnet as bacnet
from varno_bacnet import ObjectIdentifier, ObjectType, PropertyIdentifier, PropertyValue

BINARY = {ObjectType.BINARY_INPUT, ObjectType.BINARY_OUTPUT, ObjectType.BINARY_VALUE}
P = PropertyIdentifier


def shown(value, object_type=None) -> str:
    if value is None:
        return "-"
    if value.tag == "null":
        return "null"
    if object_type in BINARY and value.tag == "enumerated":
        return "active" if value.value else "inactive"
    if value.tag == "list":
        return f"[{len(value.value)} values]"
    if isinstance(value.value, float):
        return f"{value.value:.2f}"
    return str(value.value)


async def run(host: str, port: int, address: str, instance: int) -> None:
    async with bacnet.BACnetClient(host, port, "127.255.255.255", apdu_timeout_ms=2000) as client:
        # The wildcard device instance names whichever device answers at
        # the address: the reply carries its real identifier.
        wildcard = ObjectIdentifier(ObjectType.DEVICE, 4194303)
        found = await client.read_property(address, wildcard, P.OBJECT_IDENTIFIER)
        if found.value.instance != instance:
            raise SystemExit(f"client: found {found.value!r} at {address}, not device {instance}")
        await client.add_device(instance, address)
        print(f"client: found {found.value!r} at {address} (ReadProperty of the wildcard device instance)")

        device_id = ObjectIdentifier(ObjectType.DEVICE, instance)
        name = await client.read_property(address, device_id, P.OBJECT_NAME)
        object_list = await client.read_property(address, device_id, P.OBJECT_LIST)
        print(f"client: read device name {name.value!r}; object list holds {len(object_list.value)} objects")
        for oid in object_list.value:
            if oid.object_type == ObjectType.DEVICE:
                continue
            results = await client.read_property_multiple(address, [
                (oid, [(P.OBJECT_NAME, None), (P.PRESENT_VALUE, None)])])
            values = {r["property_id"]: r["value"] for r in results[0]["results"]}
            print(f"client:   {oid!r:<40} {values[P.OBJECT_NAME].value:<24} "
                  f"{shown(values.get(P.PRESENT_VALUE), oid.object_type):>10}")

        damper = ObjectIdentifier(ObjectType.ANALOG_OUTPUT, 1)
        notifications = await client.cov_notifications()
        await client.subscribe_cov(address, 1, damper, False, 60)
        print(f"client: subscribed to COV of {damper!r}")
        initial = await asyncio.wait_for(notifications.__anext__(), 5)
        print(f"client: initial COV notification, present value {shown(initial.values[0]['value'])}")

        await client.write_property(address, damper, P.PRESENT_VALUE, PropertyValue.real(65.0), priority=8)
        after = await client.read_property(address, damper, P.PRESENT_VALUE)
        print(f"client: wrote 65.0 to {damper!r} at priority 8; read back {shown(after)}")
        change = await asyncio.wait_for(notifications.__anext__(), 5)
        print(f"client: COV notification from device {change.initiating_device_identifier.instance}: "
              f"{change.monitored_object_identifier!r} present value {shown(change.values[0]['value'])}")
        await client.unsubscribe_cov(address, 1, damper)
        print("client: done")


if __name__ == "__main__":
    asyncio.run(run(sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4])))
