"""bacpypes3 asking our hosted device about its alarms and events, the peer
of alarm_peer_test.cpp.

    bacpypes3_alarm_client.py --address 127.0.0.107/8:47827 \
        --server 127.0.0.106:47826 --after 2,1

It runs these exchanges with bacpypes3's own request classes and prints one
JSON document on stdout with what it got back:

- event_information: GetEventInformation without a last-received object
  identifier; the summaries and the more-events flag;
- event_information_after: the same, resuming after the object --after
  names (type,instance);
- alarm_summary: GetAlarmSummary; the entries;
- enrollment_summary: GetEnrollmentSummary of the objects not acknowledged;
  the entries.

A summary is {"object": [type, instance], "event_state": n, "acked": bits,
"stamps": [...], "notify_type": n, "event_enable": bits, "priorities":
[...]}, bits a list of three 0/1 (to-offnormal, to-fault, to-normal) and a
stamp {"sequence": n} or its text. Each exchange is bounded by --timeout; a
failed one is reported in its "error" member and the others still run.
"""

import sys

from bacpypes3.apdu import (ErrorRejectAbortNack, GetAlarmSummaryACK, GetAlarmSummaryRequest,
                            GetEnrollmentSummaryACK, GetEnrollmentSummaryRequest, GetEventInformationACK,
                            GetEventInformationRequest)
from bacpypes3.basetypes import GetEnrollmentSummaryRequestAcknowledgmentFilterType
from bacpypes3.ipv4.app import NormalApplication
from bacpypes3.pdu import Address, IPv4Address
from bacpypes3.primitivedata import ObjectIdentifier

import bacpypes3_common as common
from bacpypes3_common import client_device, identifier, started, step


def flags(value):
    return [int(bit) for bit in list(value)[:3]]


def stamp(value):
    if getattr(value, "sequenceNumber", None) is not None:
        return {"sequence": int(value.sequenceNumber)}
    return str(value)


async def answer(app, request, kind):
    """The device's ACK of `kind`; anything else raises."""
    response = await app.request(request)
    if isinstance(response, ErrorRejectAbortNack) or not isinstance(response, kind):
        raise RuntimeError(f"unexpected answer {response!r}")
    return response


async def run(args):
    app = await started(NormalApplication(client_device(args.client_instance), IPv4Address(args.address)),
                        args.timeout)
    server = Address(args.server)
    result = {}

    async def event_information(last_received=None):
        request = GetEventInformationRequest(destination=server)
        if last_received is not None:
            request.lastReceivedObjectIdentifier = last_received
        ack = await answer(app, request, GetEventInformationACK)
        return {
            "summaries": [{
                "object": identifier(summary.objectIdentifier),
                "event_state": int(summary.eventState),
                "acked": flags(summary.acknowledgedTransitions),
                "stamps": [stamp(s) for s in summary.eventTimeStamps],
                "notify_type": int(summary.notifyType),
                "event_enable": flags(summary.eventEnable),
                "priorities": [int(p) for p in summary.eventPriorities],
            } for summary in ack.listOfEventSummaries],
            "more_events": bool(ack.moreEvents),
        }

    async def event_information_after():
        return await event_information(ObjectIdentifier(args.after))

    async def alarm_summary():
        ack = await answer(app, GetAlarmSummaryRequest(destination=server), GetAlarmSummaryACK)
        return {"entries": [{
            "object": identifier(entry.objectIdentifier),
            "alarm_state": int(entry.alarmState),
            "acked": flags(entry.acknowledgedTransitions),
        } for entry in ack.listOfAlarmSummaries]}

    async def enrollment_summary():
        request = GetEnrollmentSummaryRequest(
            acknowledgmentFilter=GetEnrollmentSummaryRequestAcknowledgmentFilterType("notAcked"),
            destination=server)
        ack = await answer(app, request, GetEnrollmentSummaryACK)
        return {"entries": [{
            "object": identifier(entry.objectIdentifier),
            "event_type": int(entry.eventType),
            "event_state": int(entry.eventState),
            "priority": int(entry.priority),
            "notification_class": None if entry.notificationClass is None else int(entry.notificationClass),
        } for entry in ack.listOfEnrollmentSummaries]}

    await step(result, "event_information", args.timeout, event_information)
    await step(result, "event_information_after", args.timeout, event_information_after)
    await step(result, "alarm_summary", args.timeout, alarm_summary)
    await step(result, "enrollment_summary", args.timeout, enrollment_summary)
    app.close()
    return result


def main() -> int:
    parser = common.parser(__doc__)
    parser.add_argument("--after", required=True, help="type,instance the second GetEventInformation resumes after")
    return common.main(parser, run, client_instance=3995)


if __name__ == "__main__":
    sys.exit(main())
