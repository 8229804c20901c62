"""bacpypes3 as a recipient of our hosted device's event notifications, the
peer of server_peer_tests.

    bacpypes3_event_listener.py --address 127.0.0.98/8:47815 --server 127.0.0.97:47814 \
        --object analog-value,1 --value 150

It writes --value to the Present_Value of --object at priority 8, which
takes the object out of range, then waits for the UnconfirmedEventNotification
the device sends to this address and prints one JSON document on stdout:
"write" (the write's outcome) and "event" (every field of the first
notification it heard, decoded by bacpypes3: numbers for the enumerations,
the time stamp as its choice and value, the out-of-range event values with
the status flags as bits, in-alarm first). Each step is bounded by
--timeout; a failed one is reported in its "error" member.

bacpypes3 keeps whatever it sends to a 127.x.x.x address on its own port to
itself, so it uses a UDP port other than the device's.
"""

import asyncio
import sys

from bacpypes3.ipv4.app import NormalApplication
from bacpypes3.local.device import DeviceObject
from bacpypes3.pdu import Address, IPv4Address
from bacpypes3.primitivedata import ObjectIdentifier, Real

import bacpypes3_common as common
from bacpypes3_common import identifier, started, step


def time_stamp(stamp):
    choice = stamp._choice
    value = getattr(stamp, choice)
    if choice == "sequenceNumber":
        return {"sequence_number": int(value)}
    return {choice: str(value)}


def event_values(values):
    if values is None:
        return None
    choice = values._choice
    chosen = getattr(values, choice)
    if choice != "outOfRange":
        return {"choice": choice}
    return {
        "choice": "out-of-range",
        "exceeding_value": float(chosen.exceedingValue),
        "status_flags": [int(bit) for bit in chosen.statusFlags],
        "deadband": float(chosen.deadband),
        "exceeded_limit": float(chosen.exceededLimit),
    }


class EventListener(NormalApplication):
    """Keeps every UnconfirmedEventNotification it hears."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.events = []
        self.heard = asyncio.Event()

    async def do_UnconfirmedEventNotificationRequest(self, apdu):
        self.events.append({
            "process": int(apdu.processIdentifier),
            "device": identifier(apdu.initiatingDeviceIdentifier),
            "object": identifier(apdu.eventObjectIdentifier),
            "time_stamp": time_stamp(apdu.timeStamp),
            "notification_class": int(apdu.notificationClass),
            "priority": int(apdu.priority),
            "event_type": int(apdu.eventType),
            "message_text": None if apdu.messageText is None else str(apdu.messageText),
            "notify_type": int(apdu.notifyType),
            "ack_required": None if apdu.ackRequired is None else bool(apdu.ackRequired),
            "from_state": None if apdu.fromState is None else int(apdu.fromState),
            "to_state": int(apdu.toState),
            "event_values": event_values(apdu.eventValues),
        })
        self.heard.set()


async def run(args):
    device = DeviceObject(
        objectIdentifier=("device", args.client_instance),
        objectName=f"bacpypes3 listener {args.client_instance}",
        vendorIdentifier=999,
    )
    app = await started(EventListener(device, IPv4Address(args.address)), args.timeout)
    server = Address(args.server)
    object_id = ObjectIdentifier(args.object)
    result = {}

    async def write():
        await app.write_property(server, object_id, "present-value", Real(args.value), priority=8)
        return "ok"

    async def event():
        await app.heard.wait()
        # A second notification, if any, would come right behind the first.
        await asyncio.sleep(0.3)
        return {"count": len(app.events), "first": app.events[0]}

    await step(result, "write", args.timeout, write)
    await step(result, "event", args.timeout, event)
    app.close()
    return result


def main() -> int:
    parser = common.parser(__doc__, role="listener")
    parser.add_argument("--object", required=True, help="the object to write, e.g. analog-value,1")
    parser.add_argument("--value", type=float, required=True, help="the Present_Value written")
    return common.main(parser, run, client_instance=3993, timeout_help="seconds for each step")


if __name__ == "__main__":
    sys.exit(main())
