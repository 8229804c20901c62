"""bac-py asking our hosted device about its alarms and events, the peer of
alarm_peer_test.cpp, run with the Python of .venv-bacpy.

    bacpy_alarm_client.py --address 127.0.0.108:47827 \
        --server 127.0.0.106:47826 --after 2,1

It runs the exchanges of bacpypes3_alarm_client.py with bac-py's Client and
prints the same JSON document: GetEventInformation from the start and
resuming after --after (type,instance), GetAlarmSummary, and
GetEnrollmentSummary of the objects not acknowledged. Each exchange is
bounded by --timeout.
"""

import argparse
import asyncio
import json
import logging
import sys

from bac_py import Client
from bac_py.services.alarm_summary import AcknowledgmentFilter
from bac_py.services.errors import BACnetBaseError
from bac_py.types.enums import ObjectType
from bac_py.types.primitives import ObjectIdentifier


def identifier(value):
    return [int(value.object_type), value.instance_number]


def flags(value):
    return [int(bool(value[i])) for i in range(3)]


def stamp(value):
    if isinstance(value.value, int):
        return {"sequence": int(value.value)}
    return str(value.value)


def refused(refusal):
    """A refusal as {"error": its text, "class": n, "code": n}; the numbers
    only of an Error PDU."""
    out = {"error": f"{type(refusal).__name__}: {refusal}"}
    for name, key in (("error_class", "class"), ("error_code", "code")):
        value = getattr(refusal, name, None)
        if value is not None:
            out[key] = int(value)
    return out


async def step(result, name, timeout, body):
    try:
        result[name] = await asyncio.wait_for(body(), timeout)
    except BACnetBaseError as refusal:
        result[name] = refused(refusal)
    except Exception as err:  # any failure is reported, not raised
        result[name] = {"error": f"{type(err).__name__}: {err}"}


async def run(args):
    host, _, port = args.address.rpartition(":")
    server = args.server
    after_type, _, after_instance = args.after.partition(",")
    after = ObjectIdentifier(ObjectType(int(after_type)), int(after_instance))
    result = {}
    async with Client(instance_number=args.client_instance, interface=host, port=int(port),
                      broadcast_address="127.255.255.255") as client:

        async def event_information(last_received=None):
            ack = await client.get_event_information(server, last_received, timeout=args.timeout)
            return {
                "summaries": [{
                    "object": identifier(summary.object_identifier),
                    "event_state": int(summary.event_state),
                    "acked": flags(summary.acknowledged_transitions),
                    "stamps": [stamp(s) for s in summary.event_time_stamps],
                    "notify_type": int(summary.notify_type),
                    "event_enable": flags(summary.event_enable),
                    "priorities": [int(p) for p in summary.event_priorities],
                } for summary in ack.list_of_event_summaries],
                "more_events": bool(ack.more_events),
            }

        async def event_information_after():
            return await event_information(after)

        async def alarm_summary():
            ack = await client.get_alarm_summary(server, timeout=args.timeout)
            return {"entries": [{
                "object": identifier(entry.object_identifier),
                "alarm_state": int(entry.alarm_state),
                "acked": flags(entry.acknowledged_transitions),
            } for entry in ack.list_of_alarm_summaries]}

        async def enrollment_summary():
            ack = await client.get_enrollment_summary(server, AcknowledgmentFilter.NOT_ACKED, timeout=args.timeout)
            return {"entries": [{
                "object": identifier(entry.object_identifier),
                "event_type": int(entry.event_type),
                "event_state": int(entry.event_state),
                "priority": int(entry.priority),
                "notification_class": None if entry.notification_class is None else int(entry.notification_class),
            } for entry in ack.list_of_enrollment_summaries]}

        await step(result, "event_information", args.timeout, event_information)
        await step(result, "event_information_after", args.timeout, event_information_after)
        await step(result, "alarm_summary", args.timeout, alarm_summary)
        await step(result, "enrollment_summary", args.timeout, enrollment_summary)
    return result


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--address", required=True, help="address:port of this client")
    parser.add_argument("--server", required=True, help="address:port of the device")
    parser.add_argument("--after", required=True, help="type,instance the second GetEventInformation resumes after")
    parser.add_argument("--client-instance", type=int, default=3996)
    parser.add_argument("--timeout", type=float, default=10.0, help="seconds for each exchange")
    args = parser.parse_args()
    # Nobody reads our stderr while the test runs: only what is grave.
    logging.basicConfig(level=logging.ERROR)
    print(json.dumps(asyncio.run(run(args))), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
