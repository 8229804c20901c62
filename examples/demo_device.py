"""The independent device of the demo: a bacpypes3 application with a few
analog and binary objects.

    python demo_device.py ADDRESS/PREFIX:PORT INSTANCE

It prints "ready" once it listens and runs until its stdin closes.
"""

import asyncio
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests" / "peers"))

from bacpypes3.ipv4.app import NormalApplication  # noqa: E402
from bacpypes3.local.analog import AnalogInputObject, AnalogValueObjectCmd  # noqa: E402
from bacpypes3.local.binary import BinaryInputObject, BinaryValueObjectCmd  # noqa: E402
from bacpypes3.local.device import DeviceObject  # noqa: E402
from bacpypes3.pdu import IPv4Address  # noqa: E402

# The loopback patches the test peers use as well.
from bacpypes3_device import patch_bacpypes3, serve_until_stdin_closes, share_the_port  # noqa: E402


def objects():
    return [
        AnalogInputObject(objectIdentifier=("analogInput", 1), objectName="Outside Air Temperature",
                          presentValue=8.5, units="degreesCelsius", statusFlags=[0, 0, 0, 0]),
        AnalogValueObjectCmd(objectIdentifier=("analogValue", 1), objectName="Zone Temperature Setpoint",
                             presentValue=21.0, relinquishDefault=21.0, units="degreesCelsius",
                             statusFlags=[0, 0, 0, 0]),
        BinaryInputObject(objectIdentifier=("binaryInput", 1), objectName="Filter Alarm",
                          presentValue="inactive", statusFlags=[0, 0, 0, 0]),
        BinaryValueObjectCmd(objectIdentifier=("binaryValue", 1), objectName="Supply Fan Command",
                             presentValue="active", relinquishDefault="inactive", statusFlags=[0, 0, 0, 0]),
    ]


async def main(address: str, instance: int) -> None:
    patch_bacpypes3()
    share_the_port(asyncio.get_running_loop())
    device = DeviceObject(
        objectIdentifier=("device", instance),
        objectName="Demo Air Handler",
        vendorIdentifier=999,
        maxApduLengthAccepted=1476,
        segmentationSupported="segmentedBoth",
    )
    app = NormalApplication(device, IPv4Address(address))
    for obj in objects():
        app.add_object(obj)
    await serve_until_stdin_closes(app)


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1], int(sys.argv[2])))
