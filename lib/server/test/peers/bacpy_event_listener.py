"""bac-py as a recipient of our hosted device's event notifications, the
peer of server_peer_tests, run with the Python of .venv-bacpy (bac-py needs
Python 3.13).

    bacpy_event_listener.py --address 127.0.0.99:47815 --server 127.0.0.97:47814 \
        --object 2,1 --value 150

It does what bacpypes3_event_listener.py does and prints the same JSON
document: it writes --value to the Present_Value of --object (TYPE,INSTANCE)
at priority 8, then waits for the UnconfirmedEventNotification the device
sends to this address and prints every field bac-py decoded of the first one.
Each step is bounded by --timeout.

The notification is taken from bac-py's service registry, in place of its
own handler, and decoded with bac-py's EventNotificationRequest.
"""

import asyncio
import sys

from bac_py.encoding.primitives import encode_application_real
from bac_py.services.event_notification import EventNotificationRequest
from bac_py.types.enums import PropertyIdentifier, UnconfirmedServiceChoice
from bac_py.types.notification_params import OutOfRange

import bacpy_common as common
from bacpy_common import identifier, object_identifier, step


def time_stamp(stamp):
    if stamp.choice == 1:
        return {"sequence_number": int(stamp.value)}
    return {["time", "sequenceNumber", "dateTime"][stamp.choice]: str(stamp.value)}


def event_values(values):
    if values is None:
        return None
    if not isinstance(values, OutOfRange):
        return {"choice": type(values).__name__}
    flags = values.status_flags
    return {
        "choice": "out-of-range",
        "exceeding_value": float(values.exceeding_value),
        "status_flags": [int(flags.in_alarm), int(flags.fault), int(flags.overridden), int(flags.out_of_service)],
        "deadband": float(values.deadband),
        "exceeded_limit": float(values.exceeded_limit),
    }


class EventListener:
    """Keeps every UnconfirmedEventNotification the client hears."""

    def __init__(self, app):
        self.events = []
        self.heard = asyncio.Event()
        app._service_registry.register_unconfirmed(UnconfirmedServiceChoice.UNCONFIRMED_EVENT_NOTIFICATION,
                                                   self.handle)

    async def handle(self, service_choice, data, source):
        request = EventNotificationRequest.decode(data)
        self.events.append({
            "process": request.process_identifier,
            "device": identifier(request.initiating_device_identifier),
            "object": identifier(request.event_object_identifier),
            "time_stamp": time_stamp(request.time_stamp),
            "notification_class": request.notification_class,
            "priority": request.priority,
            "event_type": int(request.event_type),
            "message_text": request.message_text,
            "notify_type": int(request.notify_type),
            "ack_required": request.ack_required,
            "from_state": None if request.from_state is None else int(request.from_state),
            "to_state": int(request.to_state),
            "event_values": event_values(request.event_values),
        })
        self.heard.set()


async def run(args):
    object_id = object_identifier(args.object)
    result = {}
    async with common.client(args) as client:
        listener = EventListener(client.app)

        async def write():
            await client.write_property(args.server, object_id, PropertyIdentifier.PRESENT_VALUE,
                                        encode_application_real(args.value), priority=8)
            return "ok"

        async def event():
            await listener.heard.wait()
            # A second notification, if any, would come right behind the first.
            await asyncio.sleep(0.3)
            return {"count": len(listener.events), "first": listener.events[0]}

        await step(result, "write", args.timeout, write)
        await step(result, "event", args.timeout, event)
    return result


def main() -> int:
    parser = common.parser(__doc__, role="listener")
    parser.add_argument("--object", required=True, help="TYPE,INSTANCE of the object to write")
    parser.add_argument("--value", type=float, required=True, help="the Present_Value written")
    return common.main(parser, run, client_instance=3994, timeout_help="seconds for each step")


if __name__ == "__main__":
    sys.exit(main())
