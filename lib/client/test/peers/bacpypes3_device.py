"""A BACnet/IPv4 device played by bacpypes3, the peer of the interop tests.

    bacpypes3_device.py --address 127.0.0.2/8:47808 --instance 2001 --objects 200

It hosts commandable analog-value objects (with COV support) and binary-value
objects, with segmentation in both directions, and enough of them that the
device's object-list takes more than one APDU. It refuses every
ConfirmedPrivateTransfer with the formal ConfirmedPrivateTransfer-Error
(services, optional-functionality-not-supported, echoing the vendor and
service number). It prints "ready" on stdout
once its sockets are bound, then serves until it is killed or --lifetime
seconds have passed.

bacpypes3 delivers anything it sends to a 127.x.x.x address on its own port
to itself, so a client on loopback must use another UDP port; the client's
broadcasts then go to that port and miss the device, which is found with a
unicast Who-Is instead.
"""

import argparse
import asyncio
import sys

from bacpypes3.apdu import ConfirmedPrivateTransferError
from bacpypes3.basetypes import ErrorType
from bacpypes3.ipv4.app import NormalApplication
from bacpypes3.local.analog import AnalogValueObjectCmd
from bacpypes3.local.binary import BinaryValueObjectCmd
from bacpypes3.local.device import DeviceObject
from bacpypes3.pdu import IPv4Address


class PeerApplication(NormalApplication):
    async def do_ConfirmedPrivateTransferRequest(self, apdu) -> None:
        await self.response(
            ConfirmedPrivateTransferError(
                errorType=ErrorType(errorClass="services", errorCode="optionalFunctionalityNotSupported"),
                vendorID=apdu.vendorID,
                serviceNumber=apdu.serviceNumber,
                context=apdu,
            )
        )


async def serve(args: argparse.Namespace) -> None:
    device = DeviceObject(
        objectIdentifier=("device", args.instance),
        objectName=f"bacpypes3 peer {args.instance}",
        vendorIdentifier=999,
        maxApduLengthAccepted=1476,
        segmentationSupported="segmented-both",
        maxSegmentsAccepted=64,
    )
    app = PeerApplication(device, IPv4Address(args.address))
    for i in range(1, args.objects + 1):
        app.add_object(
            AnalogValueObjectCmd(
                objectIdentifier=("analog-value", i),
                objectName=f"AV{i}",
                presentValue=0.0,
                covIncrement=0.5,
                units="degreesCelsius",
            )
        )
        app.add_object(
            BinaryValueObjectCmd(
                objectIdentifier=("binary-value", i),
                objectName=f"BV{i}",
                presentValue="inactive",
            )
        )

    # Both endpoints (unicast and broadcast) must be bound before "ready".
    await asyncio.wait_for(asyncio.gather(*app.normal.server._transport_tasks), 10)
    print("ready", flush=True)
    try:
        await asyncio.sleep(args.lifetime)
    finally:
        app.close()


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--address", required=True, help="address/mask:port, e.g. 127.0.0.2/8:47808")
    parser.add_argument("--instance", type=int, default=2001)
    parser.add_argument("--objects", type=int, default=200, help="analog and binary values, each")
    parser.add_argument("--lifetime", type=float, default=120.0, help="seconds before the peer ends itself")
    asyncio.run(serve(parser.parse_args()))
    return 0


if __name__ == "__main__":
    sys.exit(main())
