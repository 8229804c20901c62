"""bacpypes3 as a client of our hosted device, the peer of server_peer_tests.

    bacpypes3_client.py --address 127.0.0.91/8:47809 --server 127.0.0.90:47808 \
        --instance 599 --object analog-value,1

It runs five exchanges against the device and prints one JSON document on
stdout with what it got back: a directed Who-Is and the I-Am it brought, a
ReadProperty of the device's Object_Name, a ReadPropertyMultiple of every
property of --object, a WriteProperty of that object's Present_Value at
priority 8 with the value read back, and the device's whole Object_List.
With --trend-log it also reads, with ReadRange, the Log_Buffer of
trend-log,1 by position (reference 1, count --records) and by sequence number
(reference --sequence, count --sequence-count), and that of
trend-log-multiple,1 by position, and prints each record it decoded: the
time stamp as [year, month, day, weekday, hour, minute, second, hundredths],
the datum's choice and value, and the status flags.
With --cov it also subscribes to that object three ways, each for its own
lifetime: SubscribeCOV with unconfirmed notifications (process 1, lifetime
--cov-lifetime), SubscribeCOV with confirmed ones (process 2, 60 s longer)
and SubscribeCOVProperty of Present_Value with unconfirmed ones and a COV
increment of 1 (process 3, 120 s longer). Once each has had its first
notification it writes --cov-value to the Present_Value at priority 8,
waits for the next notification of each, and cancels the subscriptions.
Every notification is printed under its process: confirmed or not, the
initiating device and monitored object, the time remaining and its values
by property number (a Real as a number, a bit string as its bits).
With --served-data it also reads what a standard client must be able to
decode: the Weekly_Schedule of schedule,1 (the number of entries of each
day), the Priority_Array of datetime-value,1 after a write of its
Present_Value at priority 8 (its length and the priorities that hold a
command), the notifications that SubscribeCOV of life-safety-point,1
(process 7) brings after a write of its Description, and the length of the
Recipient_List of notification-class,1 after AddListElement of one
destination three times.
Each exchange is bounded by --timeout; a failed one is reported in its
"error" member and the others still run.

bacpypes3 keeps whatever it sends to a 127.x.x.x address on its own port to
itself, so it must use a UDP port other than the device's; the device's
I-Am, a local broadcast on the device's port, reaches it as a
Forwarded-NPDU from the test's relay.
"""

import asyncio
import contextlib
import sys

from bacpypes3.apdu import (AddListElementRequest, ErrorRejectAbortNack, ReadRangeACK, ReadRangeRequest,
                            SimpleAckPDU, SubscribeCOVPropertyRequest, SubscribeCOVRequest)
from bacpypes3.basetypes import (DateTime, Destination, DaysOfWeek, EventTransitionBits, LogMultipleRecord,
                                 LogRecord, PropertyIdentifier, Range, RangeByPosition, RangeBySequenceNumber,
                                 Recipient, StatusFlags)
from bacpypes3.constructeddata import Any, ListOf
from bacpypes3.ipv4.app import NormalApplication
from bacpypes3.pdu import Address, IPv4Address
from bacpypes3.primitivedata import CharacterString, Date, ObjectIdentifier, Real, Time

import bacpypes3_common as common
from bacpypes3_common import plain, started, step


# The datum choices by their ASN.1 names.
LOG_DATUM_NAMES = {
    "logStatus": "log-status",
    "booleanValue": "boolean-value",
    "realValue": "real-value",
    "enumValue": "enumerated-value",
    "unsignedValue": "unsigned-value",
    "signedValue": "integer-value",
    "bitstringValue": "bitstring-value",
    "nullValue": "null-value",
    "failure": "failure",
    "timeChange": "time-change",
    "anyValue": "any-value",
    "logData": "log-data",
}


def timestamp(stamp):
    year, month, day, weekday = stamp.date
    return [year + 1900, month, day, weekday, *stamp.time]


def datum(choice):
    """A datum CHOICE as {"datum": its name, "value": its value}."""
    name = choice._choice
    value = getattr(choice, name)
    if name == "logData":
        value = [datum(item) for item in value]
    elif name in ("logStatus", "bitstringValue"):
        value = [int(bit) for bit in value]
    elif name == "nullValue":
        value = None
    else:
        value = plain(value)
    return {"datum": LOG_DATUM_NAMES[name], "value": value}


def log_record(record):
    if isinstance(record, LogMultipleRecord):
        return {"timestamp": timestamp(record.timestamp), **datum(record.logData)}
    flags = record.statusFlags
    return {"timestamp": timestamp(record.timestamp), **datum(record.logDatum),
            "status_flags": None if flags is None else [int(bit) for bit in flags]}


async def read_log(app, server, objid, record_type, range_choice):
    """ReadRange of the object's Log_Buffer: the ACK's flags, count and first
    sequence number, and every record decoded as `record_type`."""
    request = ReadRangeRequest(objectIdentifier=objid, propertyIdentifier="log-buffer", destination=server)
    request.range = range_choice
    response = await app.request(request)
    if not isinstance(response, ReadRangeACK):
        return {"error": str(response)}
    records = response.itemData.cast_out(ListOf(record_type))
    return {
        "flags": [int(bit) for bit in response.resultFlags],
        "item_count": int(response.itemCount),
        "first_sequence_number": (None if response.firstSequenceNumber is None else
                                  int(response.firstSequenceNumber)),
        "records": [log_record(record) for record in records],
    }


class CovApplication(NormalApplication):
    """Keeps every COV notification it hears, by subscriber process.

    bacpypes3 hands a notification to a change_of_value context only once
    the context is registered, which happens after the SubscribeCOV's
    Simple-ACK is processed; the device's first notification can come
    before that. So each is kept here, and a confirmed one that finds no
    context yet is acknowledged here the way bacpypes3 acknowledges it.
    """

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.notifications = {}
        self.heard = asyncio.Event()

    def keep(self, apdu, confirmed):
        values = {}
        for element in apdu.listOfValues:
            property_id = element.propertyIdentifier
            if property_id == PropertyIdentifier.presentValue:
                try:
                    value = plain(element.value.cast_out(Real))
                except Exception:  # a Present_Value of another kind, shown as its text
                    value = str(element.value)
            elif property_id == PropertyIdentifier.statusFlags:
                value = [int(bit) for bit in element.value.cast_out(StatusFlags)]
            else:
                value = str(element.value)
            values[str(int(property_id))] = value
        self.notifications.setdefault(int(apdu.subscriberProcessIdentifier), []).append({
            "confirmed": confirmed,
            "device": plain(apdu.initiatingDeviceIdentifier),
            "object": plain(apdu.monitoredObjectIdentifier),
            "time_remaining": int(apdu.timeRemaining),
            "values": values,
        })
        self.heard.set()

    async def do_ConfirmedCOVNotificationRequest(self, apdu):
        self.keep(apdu, True)
        if (apdu.pduSource, apdu.subscriberProcessIdentifier) in self._cov_contexts:
            await super().do_ConfirmedCOVNotificationRequest(apdu)
        else:
            await self.response(SimpleAckPDU(context=apdu))

    async def do_UnconfirmedCOVNotificationRequest(self, apdu):
        self.keep(apdu, False)
        await super().do_UnconfirmedCOVNotificationRequest(apdu)

    async def until_each_has(self, processes, count):
        while any(len(self.notifications.get(process, [])) < count for process in processes):
            self.heard.clear()
            await self.heard.wait()


async def change_of_value(app, server, object_id, args):
    """The three subscriptions, a write, and the notifications of each."""
    processes = (1, 2, 3)
    async with contextlib.AsyncExitStack() as stack:
        await stack.enter_async_context(app.change_of_value(
            server, object_id, 1, issue_confirmed_notifications=False, lifetime=args.cov_lifetime))
        await stack.enter_async_context(app.change_of_value(
            server, object_id, 2, issue_confirmed_notifications=True, lifetime=args.cov_lifetime + 60))
        response = await app.request(SubscribeCOVPropertyRequest(
            subscriberProcessIdentifier=3, monitoredObjectIdentifier=object_id, issueConfirmedNotifications=False,
            lifetime=args.cov_lifetime + 120, monitoredPropertyIdentifier="present-value",
            covIncrement=Real(1.0), destination=server))
        if isinstance(response, ErrorRejectAbortNack):
            return {"error": f"SubscribeCOVProperty: {response}"}
        await app.until_each_has(processes, 1)
        await app.write_property(server, object_id, "present-value", Real(args.cov_value), priority=8)
        await app.until_each_has(processes, 2)
        # Anything the write set off late arrives before the cancellations.
        await asyncio.sleep(0.5)
        await app.request(SubscribeCOVPropertyRequest(
            subscriberProcessIdentifier=3, monitoredObjectIdentifier=object_id,
            monitoredPropertyIdentifier="present-value", destination=server))
    return {str(process): app.notifications.get(process, []) for process in processes}


async def run(args):
    app = await started(CovApplication(common.client_device(args.client_instance), IPv4Address(args.address)),
                        args.timeout)
    server = Address(args.server)
    device_id = ObjectIdentifier(f"device,{args.instance}")
    object_id = ObjectIdentifier(args.object)
    result = {}

    async def who_is():
        i_ams = await app.who_is(args.instance, args.instance, server, timeout=args.timeout)
        if not i_ams:
            return {"error": "no I-Am"}
        i_am = i_ams[0]
        return {
            "instance": i_am.iAmDeviceIdentifier[1],
            "object_type": int(i_am.iAmDeviceIdentifier[0]),
            "max_apdu": int(i_am.maxAPDULengthAccepted),
            "segmentation": int(i_am.segmentationSupported),
            "vendor_id": int(i_am.vendorID),
        }

    async def object_name():
        return {"value": plain(await app.read_property(server, device_id, "object-name"))}

    async def read_all():
        values = await app.read_property_multiple(server, [object_id, ["all"]])
        return {
            "values": {
                str(int(property_id)): (plain(value) if not isinstance(value, ErrorRejectAbortNack) else
                                   {"error": str(value)})
                for _, property_id, _, value in values
            }
        }

    async def write():
        await app.write_property(server, object_id, "present-value", Real(args.value), priority=8)
        return {"read_back": plain(await app.read_property(server, object_id, "present-value"))}

    async def object_list():
        identifiers = await app.read_property(server, device_id, "object-list")
        return {"count": len(identifiers), "first": plain(identifiers[0]) if identifiers else None,
                "last": plain(identifiers[-1]) if identifiers else None}

    await step(result, "who_is", args.timeout, who_is)
    await step(result, "object_name", args.timeout, object_name)
    await step(result, "read_all", args.timeout, read_all)
    await step(result, "write", 2 * args.timeout, write)
    await step(result, "object_list", 2 * args.timeout, object_list)
    if args.trend_log:
        trend_log = ObjectIdentifier("trend-log,1")

        async def trend_log_by_position():
            return await read_log(app, server, trend_log, LogRecord, Range(
                byPosition=RangeByPosition(referenceIndex=1, count=args.records)))

        async def trend_log_by_sequence():
            return await read_log(app, server, trend_log, LogRecord, Range(
                bySequenceNumber=RangeBySequenceNumber(referenceSequenceNumber=args.sequence,
                                                       count=args.sequence_count)))

        async def trend_log_multiple():
            return await read_log(app, server, ObjectIdentifier("trend-log-multiple,1"), LogMultipleRecord, Range(
                byPosition=RangeByPosition(referenceIndex=1, count=args.records)))

        await step(result, "trend_log_by_position", args.timeout, trend_log_by_position)
        await step(result, "trend_log_by_sequence", args.timeout, trend_log_by_sequence)
        await step(result, "trend_log_multiple", args.timeout, trend_log_multiple)
    if args.cov:
        cov_object = ObjectIdentifier(args.cov)

        async def cov():
            return await change_of_value(app, server, cov_object, args)

        await step(result, "cov", 3 * args.timeout, cov)
        if "error" in result["cov"]:
            result["cov"]["heard"] = {str(process): heard for process, heard in app.notifications.items()}
    if args.served_data:
        await served_data(app, server, result, args.timeout)
    app.close()
    return result


async def served_data(app, server, result, timeout):
    """The reads of --served-data, each a step of its own."""
    async def weekly_schedule():
        days = await app.read_property(server, ObjectIdentifier("schedule,1"), "weekly-schedule")
        return {"entries": [len(day.daySchedule) for day in days]}

    async def priority_array():
        commanded = ObjectIdentifier("datetime-value,1")
        written = DateTime(date=Date((124, 5, 17, 5)), time=Time((12, 0, 0, 0)))
        await app.write_property(server, commanded, "present-value", written, priority=8)
        slots = await app.read_property(server, commanded, "priority-array")
        return {"length": len(slots),
                "commanded": [i + 1 for i, slot in enumerate(slots) if slot._choice != "null"]}

    async def life_safety_cov():
        point = ObjectIdentifier("life-safety-point,1")
        response = await app.request(SubscribeCOVRequest(
            subscriberProcessIdentifier=7, monitoredObjectIdentifier=point, issueConfirmedNotifications=False,
            lifetime=120, destination=server))
        if isinstance(response, ErrorRejectAbortNack):
            return {"error": f"SubscribeCOV: {response}"}
        await app.until_each_has((7,), 1)
        await app.write_property(server, point, "description", CharacterString("lobby"))
        await app.until_each_has((7,), 2)
        await app.request(SubscribeCOVRequest(subscriberProcessIdentifier=7, monitoredObjectIdentifier=point,
                                              destination=server))
        return {"notifications": len(app.notifications.get(7, []))}

    async def recipient_list():
        recipients = ObjectIdentifier("notification-class,1")
        destination = Destination(
            validDays=DaysOfWeek([1] * 7), fromTime=Time((0, 0, 0, 0)), toTime=Time((23, 59, 59, 99)),
            recipient=Recipient(device=ObjectIdentifier("device,10")), processIdentifier=1,
            issueConfirmedNotifications=False, transitions=EventTransitionBits([1, 1, 1]))
        answers = []
        for _ in range(3):
            response = await app.request(AddListElementRequest(
                objectIdentifier=recipients, propertyIdentifier="recipient-list",
                listOfElements=Any(ListOf(Destination)([destination])), destination=server))
            answers.append("ack" if isinstance(response, SimpleAckPDU) else str(response))
        held = await app.read_property(server, recipients, "recipient-list")
        return {"answers": answers, "length": len(held)}

    await step(result, "weekly_schedule", timeout, weekly_schedule)
    await step(result, "priority_array", 2 * timeout, priority_array)
    await step(result, "life_safety_cov", 2 * timeout, life_safety_cov)
    await step(result, "recipient_list", 2 * timeout, recipient_list)


def main() -> int:
    parser = common.parser(__doc__)
    parser.add_argument("--instance", type=int, required=True, help="the device's instance")
    parser.add_argument("--object", required=True, help="the object to read whole and write, e.g. analog-value,1")
    parser.add_argument("--value", type=float, default=42.5, help="the Present_Value written")
    parser.add_argument("--trend-log", action="store_true", help="also read the logs with ReadRange")
    parser.add_argument("--records", type=int, default=16, help="count of the reads by position")
    parser.add_argument("--sequence", type=int, default=1, help="reference of the read by sequence number")
    parser.add_argument("--sequence-count", type=int, default=1, help="count of the read by sequence number")
    parser.add_argument("--cov", help="also subscribe to COV of this object, e.g. analog-value,2")
    parser.add_argument("--cov-value", type=float, default=30.0, help="the Present_Value written while subscribed")
    parser.add_argument("--cov-lifetime", type=int, default=120, help="the shortest subscription's lifetime")
    parser.add_argument("--served-data", action="store_true", help="also read the schedule, priority-array, "
                        "life-safety COV and recipient-list cases")
    return common.main(parser, run, client_instance=3991)


if __name__ == "__main__":
    sys.exit(main())
