"""Our BACnetClient on BACnet/IPv6 against a device elsewhere on the link:
discovery, reads, a write and the COV notifications it causes. Prints one
line per step and exits non-zero at the first step that fails.

    python ipv6_client.py BIND_ADDRESS DEVICE_INSTANCE
"""

import asyncio
import ipaddress
import sys

import varno_bacnet as bacnet
from varno_bacnet import ObjectIdentifier, ObjectType, PropertyIdentifier, PropertyValue

P = PropertyIdentifier


def address_text(mac: bytes) -> str:
    return f"[{ipaddress.IPv6Address(mac[:16])}]:{int.from_bytes(mac[16:18], 'big')}"


async def main(bind: str, instance: int) -> None:
    async with bacnet.BACnetClient(transport="ipv6", ipv6_interface=bind, apdu_timeout_ms=2000) as client:
        devices = []
        for _ in range(5):
            devices = await client.discover(timeout_ms=1000, low_limit=instance, high_limit=instance)
            if devices:
                break
        if not devices:
            raise SystemExit(f"no I-Am from device {instance}")
        address = address_text(devices[0].mac_address)
        print(f"discovered {instance} at {address}", flush=True)

        name = await client.read_property(address, ObjectIdentifier(ObjectType.DEVICE, instance), P.OBJECT_NAME)
        print(f"name {name.value}", flush=True)
        setpoint = ObjectIdentifier(ObjectType.ANALOG_VALUE, 1)
        value = await client.read_property(address, setpoint, P.PRESENT_VALUE)
        print(f"present value {value.value:.1f}", flush=True)

        notifications = await client.cov_notifications()
        await client.subscribe_cov(address, 7, setpoint, False, 60)
        initial = await asyncio.wait_for(notifications.__anext__(), 5)
        print(f"initial cov {initial.values[0]['value'].value:.1f}", flush=True)
        await client.write_property(address, setpoint, P.PRESENT_VALUE, PropertyValue.real(30.0))
        change = await asyncio.wait_for(notifications.__anext__(), 5)
        print(f"changed cov {change.values[0]['value'].value:.1f}", flush=True)


if __name__ == "__main__":
    asyncio.run(asyncio.wait_for(main(sys.argv[1], int(sys.argv[2])), 40))
