"""The bacpypes3 client of the demo: an independent BACnet stack that finds
the demo air handler, reads and commands it, follows a change of value and
waits for the alarm the air handler sends to it.

    python demo_bacpypes3_client.py ADDRESS/PREFIX:PORT DEVICE_INSTANCE

It prints "waiting for the alarm" once it is subscribed, and exits after the
EventNotification (or after 15 s without one).
"""

import asyncio
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests" / "peers"))

from bacpypes3.ipv4.app import NormalApplication  # noqa: E402
from bacpypes3.local.device import DeviceObject  # noqa: E402
from bacpypes3.pdu import IPv4Address  # noqa: E402
from bacpypes3.primitivedata import ObjectIdentifier  # noqa: E402

# The loopback patch the test peers use as well.
from bacpypes3_device import patch_bacpypes3  # noqa: E402


class AlarmListener(NormalApplication):
    """Hands every EventNotification it gets to a queue."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.events: asyncio.Queue = asyncio.Queue()

    async def do_UnconfirmedEventNotificationRequest(self, apdu) -> None:  # noqa: N802
        await self.events.put(apdu)

    async def do_ConfirmedEventNotificationRequest(self, apdu) -> None:  # noqa: N802
        from bacpypes3.apdu import SimpleAckPDU

        await self.response(SimpleAckPDU(context=apdu))
        await self.events.put(apdu)


async def present_value(subscription) -> float:
    """The next Present_Value of a COV subscription; the other properties of
    each notification are passed over."""
    while True:
        identifier, value = await subscription.get_value()
        if str(identifier) == "present-value":
            return float(value)


def say(text: str) -> None:
    print(f"bacpypes3: {text}", flush=True)


async def main(address: str, instance: int) -> None:
    patch_bacpypes3()
    device = DeviceObject(objectIdentifier=("device", 599), objectName="bacpypes3 client", vendorIdentifier=999,
                          maxApduLengthAccepted=1476, segmentationSupported="segmentedBoth")
    app = AlarmListener(device, IPv4Address(address))
    await asyncio.sleep(0.2)
    try:
        i_ams = await app.who_is(instance, instance, timeout=2)
        if not i_ams:
            raise SystemExit("bacpypes3: no I-Am from the air handler")
        server = i_ams[0].pduSource
        say(f"discovered device {instance} at {server}")

        name = await app.read_property(server, f"device:{instance}", "object-name")
        temperature = await app.read_property(server, "analog-input:1", "present-value")
        say(f"read device name {str(name)!r}; analog-input,1 present value {temperature:.2f}")

        await app.write_property(server, "binary-value:1", "present-value", "active", priority=8)
        fan = await app.read_property(server, "binary-value:1", "present-value")
        say(f"wrote active to binary-value,1 at priority 8; read back {fan}")

        supply_air = ObjectIdentifier("analog-input:1")
        async with app.change_of_value(server, supply_air, 7, False, 60) as subscription:
            value = await asyncio.wait_for(present_value(subscription), 5)
            say(f"subscribed to COV of analog-input,1; initial present value {value:.2f}")
            say("waiting for the alarm")
            value = await asyncio.wait_for(present_value(subscription), 15)
            say(f"COV notification: analog-input,1 present value {value:.2f}")
            event = await asyncio.wait_for(app.events.get(), 15)
        values = event.eventValues
        limit = getattr(getattr(values, "outOfRange", None), "exceedingValue", None)
        say(f"EventNotification from {event.initiatingDeviceIdentifier[0]},{event.initiatingDeviceIdentifier[1]}: "
            f"{event.eventObjectIdentifier[0]},{event.eventObjectIdentifier[1]} {event.eventType} "
            f"{event.fromState} -> {event.toState}, exceeding value {limit}, class {event.notificationClass}")
        say("done")
    finally:
        app.close()


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1], int(sys.argv[2])))
