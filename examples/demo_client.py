"""Our client's side of the demo: it discovers the demo air handler with a
Who-Is, reads its objects, commands an output, reads it back and follows a
change of value.

    python demo_client.py LOCAL_HOST PORT DEVICE_INSTANCE

The client shares the air handler's UDP port on an address of its own, as
nodes of one BACnet/IP network do. It exits once it is done; every step
prints one line.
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


def mac_text(mac: bytes) -> str:
    return f"{'.'.join(str(octet) for octet in mac[:4])}:{int.from_bytes(mac[4:6], 'big')}"


async def run(host: str, port: int, instance: int) -> None:
    async with bacnet.BACnetClient(host, port, "127.255.255.255", apdu_timeout_ms=2000) as client:
        devices = []
        for _ in range(3):
            devices = await client.discover(timeout_ms=1000, low_limit=instance, high_limit=instance)
            if devices:
                break
        if not devices:
            raise SystemExit(f"client: no I-Am from device {instance}")
        address = mac_text(devices[0].mac_address)
        print(f"client: discovered device {instance} at {address} (Who-Is, I-Am)")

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
    asyncio.run(run(sys.argv[1], int(sys.argv[2]), int(sys.argv[3])))
