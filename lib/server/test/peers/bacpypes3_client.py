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
Each exchange is bounded by --timeout; a failed one is reported in its
"error" member and the others still run.

bacpypes3 keeps whatever it sends to a 127.x.x.x address on its own port to
itself, so it must use a UDP port other than the device's; the device's
I-Am, a local broadcast on the device's port, reaches it as a
Forwarded-NPDU from the test's relay.
"""

import argparse
import asyncio
import json
import sys

from bacpypes3.apdu import ErrorRejectAbortNack, ReadRangeACK, ReadRangeRequest
from bacpypes3.basetypes import LogMultipleRecord, LogRecord, Range, RangeByPosition, RangeBySequenceNumber
from bacpypes3.constructeddata import ListOf
from bacpypes3.ipv4.app import NormalApplication
from bacpypes3.local.device import DeviceObject
from bacpypes3.pdu import Address, IPv4Address
from bacpypes3.primitivedata import Boolean, ObjectIdentifier, Real


def plain(value):
    """A value as JSON can carry it: numbers, texts, lists, else its text."""
    if isinstance(value, bool) or value is None:
        return value
    if isinstance(value, Boolean):
        return bool(value)
    for kind in (int, float, str):
        if isinstance(value, kind):
            return kind(value)
    if isinstance(value, (list, tuple)):
        return [plain(v) for v in value]
    return str(value)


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


async def step(result, name, timeout, body):
    try:
        result[name] = await asyncio.wait_for(body(), timeout)
    except Exception as err:  # any failure, refusals included, is reported, not raised
        result[name] = {"error": f"{type(err).__name__}: {err}"}


async def run(args):
    device = DeviceObject(
        objectIdentifier=("device", args.client_instance),
        objectName=f"bacpypes3 client {args.client_instance}",
        vendorIdentifier=999,
        maxApduLengthAccepted=1476,
        segmentationSupported="segmented-both",
        maxSegmentsAccepted=64,
    )
    app = NormalApplication(device, IPv4Address(args.address))
    await asyncio.wait_for(asyncio.gather(*app.normal.server._transport_tasks), args.timeout)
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
    app.close()
    return result


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--address", required=True, help="address/mask:port of this client")
    parser.add_argument("--server", required=True, help="address:port of the device")
    parser.add_argument("--instance", type=int, required=True, help="the device's instance")
    parser.add_argument("--object", required=True, help="the object to read whole and write, e.g. analog-value,1")
    parser.add_argument("--value", type=float, default=42.5, help="the Present_Value written")
    parser.add_argument("--client-instance", type=int, default=3991)
    parser.add_argument("--trend-log", action="store_true", help="also read the logs with ReadRange")
    parser.add_argument("--records", type=int, default=16, help="count of the reads by position")
    parser.add_argument("--sequence", type=int, default=1, help="reference of the read by sequence number")
    parser.add_argument("--sequence-count", type=int, default=1, help="count of the read by sequence number")
    parser.add_argument("--timeout", type=float, default=10.0, help="seconds for each exchange")
    args = parser.parse_args()
    print(json.dumps(asyncio.run(run(args))), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
