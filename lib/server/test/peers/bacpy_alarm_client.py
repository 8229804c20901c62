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

import sys

from bac_py.services.alarm_summary import AcknowledgmentFilter

import bacpy_common as common
from bacpy_common import identifier, object_identifier
from bacpy_common import step_with_refusals as step


def flags(value):
    return [int(bool(value[i])) for i in range(3)]


def stamp(value):
    if isinstance(value.value, int):
        return {"sequence": int(value.value)}
    return str(value.value)


async def run(args):
    server = args.server
    after = object_identifier(args.after)
    result = {}
    async with common.client(args) as client:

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
    parser = common.parser(__doc__)
    parser.add_argument("--after", required=True, help="type,instance the second GetEventInformation resumes after")
    return common.main(parser, run, client_instance=3996)


if __name__ == "__main__":
    sys.exit(main())
