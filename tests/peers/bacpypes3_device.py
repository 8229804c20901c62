"""A bacpypes3 device for the loopback tests: it answers Who-Is with I-Am,
reads and writes its properties and serves COV subscriptions.

    python bacpypes3_device.py ADDRESS/PREFIX:PORT INSTANCE VENDOR [--objects]

With --objects the device also holds two commandable objects that report
changes of value: ANALOG_VALUE 1 "av-1" (present value 0.0, COV increment
0.5) and BINARY_VALUE 1 "bv-1" (inactive).

It prints "ready" once it listens, and runs until stdin closes or it is
killed. `running_peer` of tests/support.py starts one from a test and stops
it again. The other bacpypes3 peers take their loopback patches and their
way of running from here.
"""

import argparse
import asyncio
import sys

from bacpypes3.pdu import IPv4Address, LocalBroadcast

async def _send_to_other_loopback_hosts(self, pdu) -> None:
    """bacpypes3 loops every 127.x.x.x destination on its own port back to
    itself; a client on another loopback address of that port must get the
    datagram on the wire."""
    destination = pdu.pduDestination
    if not isinstance(destination, LocalBroadcast):
        address = getattr(destination, "addrTuple", None) or IPv4Address(destination).addrTuple
        if address != self.local_address:
            if self._transport_tasks:
                await asyncio.gather(*self._transport_tasks)
                self._transport_tasks = []
            await self._local_transport_ready.wait()
            self.local_transport.sendto(pdu.pduData, address)
            return
    await _indication(self, pdu)


def patch_bacpypes3() -> None:
    global _indication
    from bacpypes3.ipv4 import IPv4DatagramServer

    _indication = IPv4DatagramServer.indication
    IPv4DatagramServer.indication = _send_to_other_loopback_hosts


async def serve_until_stdin_closes(app) -> None:
    """Prints "ready" once the application's sockets are bound, and closes
    it when the test closes our stdin, so that no peer outlives its test.
    bacpypes3 retries a bind that fails without a word: a device whose
    sockets are not bound within 5 s says so and ends instead."""
    server = app.normal.server
    for _ in range(100):
        await asyncio.sleep(0.05)
        if server.local_transport and (server.broadcast_address is None or server.broadcast_transport):
            break
    else:
        print("not bound", flush=True)
        app.close()
        return
    print("ready", flush=True)
    await asyncio.get_running_loop().run_in_executor(None, sys.stdin.read)
    app.close()


def cov_objects():
    from bacpypes3.local.analog import AnalogValueObjectCmd
    from bacpypes3.local.binary import BinaryValueObjectCmd

    return [
        AnalogValueObjectCmd(
            objectIdentifier=("analogValue", 1), objectName="av-1", presentValue=0.0, covIncrement=0.5,
            statusFlags=[0, 0, 0, 0], eventState="normal", outOfService=False, units="noUnits",
            relinquishDefault=0.0,
        ),
        BinaryValueObjectCmd(
            objectIdentifier=("binaryValue", 1), objectName="bv-1", presentValue="inactive",
            statusFlags=[0, 0, 0, 0], eventState="normal", outOfService=False, relinquishDefault="inactive",
        ),
    ]


async def main(address: str, instance: int, vendor: int, objects: bool) -> None:
    from bacpypes3.ipv4.app import NormalApplication
    from bacpypes3.local.device import DeviceObject

    patch_bacpypes3()
    device = DeviceObject(
        objectIdentifier=("device", instance),
        objectName=f"peer-{instance}",
        vendorIdentifier=vendor,
        maxApduLengthAccepted=1024,
        segmentationSupported="segmentedBoth",
    )
    app = NormalApplication(device, IPv4Address(address))
    if objects:
        for obj in cov_objects():
            app.add_object(obj)
    await serve_until_stdin_closes(app)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("address")
    parser.add_argument("instance", type=int)
    parser.add_argument("vendor", type=int)
    parser.add_argument("--objects", action="store_true")
    arguments = parser.parse_args()
    asyncio.run(main(arguments.address, arguments.instance, arguments.vendor, arguments.objects))
