"""A bacpypes3 client that reads properties of one device and exits.

    python bacpypes3_reader.py OWN_ADDRESS/PREFIX:PORT DEVICE_ADDRESS OBJECT,PROPERTY...

Each OBJECT,PROPERTY is bacpypes3's text form, for example
analog-input:1,present-value. For each it prints one line: "value" and the
value read, or "error" and the error's text. It exits after the last one.
"""

import asyncio
import sys

from bacpypes3.pdu import Address, IPv4Address

from bacpypes3_device import patch_bacpypes3


async def main(own: str, device: str, reads: list[str]) -> None:
    from bacpypes3.ipv4.app import NormalApplication
    from bacpypes3.local.device import DeviceObject

    patch_bacpypes3()
    app = NormalApplication(
        DeviceObject(objectIdentifier=("device", 4194302), objectName="reader", vendorIdentifier=999),
        IPv4Address(own),
    )
    try:
        for read in reads:
            object_id, property_id = read.split(",")
            try:
                value = await asyncio.wait_for(app.read_property(Address(device), object_id, property_id), 5)
                print("value", value, flush=True)
            except Exception as error:  # the test compares the printed text
                print("error", type(error).__name__, error, flush=True)
    finally:
        app.close()


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1], sys.argv[2], sys.argv[3:]))
