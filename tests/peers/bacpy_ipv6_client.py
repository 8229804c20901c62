"""A bac-py client on BACnet/IPv6 against one device elsewhere on the link,
run with the Python of .venv-bacpy in a network namespace of its own by the
IPv6 tests: discovery, the device's name, a read, a write and a read back
of analog-value 1. Prints one line per step and exits non-zero at the
first step that fails.

    python bacpy_ipv6_client.py DEVICE_INSTANCE

It listens on [::]:47808 (bac-py bound to one address hears no multicast)
in ff05::bac0, where our port sends its broadcasts, and reaches the device
at the address bac-py learnt for the VMAC of its I-Am.
"""

import asyncio
import logging
import sys

from bac_py import Client, DeviceConfig


async def main(instance):
    config = DeviceConfig(instance_number=4194301, name="bacpy-ipv6-client", vendor_id=999, ipv6=True,
                          interface="::", port=47808, multicast_address="ff05::bac0")
    async with Client(config) as client:
        devices = []
        for _ in range(5):
            devices = await client.discover(low_limit=instance, high_limit=instance, timeout=1.0, expected_count=1)
            if devices:
                break
        if not devices:
            raise SystemExit(f"no I-Am from device {instance}")
        device = devices[0].address
        print(f"discovered {instance}", flush=True)
        print(f"name {await client.read(device, f'device,{instance}', 'object-name')}", flush=True)
        print(f"present value {float(await client.read(device, 'analog-value,1', 'present-value')):.1f}", flush=True)
        await client.write(device, "analog-value,1", "present-value", 30.0, priority=8)
        print(f"written {float(await client.read(device, 'analog-value,1', 'present-value')):.1f}", flush=True)


if __name__ == "__main__":
    logging.basicConfig(level=logging.ERROR)
    asyncio.run(asyncio.wait_for(main(int(sys.argv[1])), 40))
