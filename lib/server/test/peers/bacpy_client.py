"""bac-py as a client of our hosted device, the peer of server_peer_tests,
run with the Python of .venv-bacpy (bac-py needs Python 3.13).

    bacpy_client.py --address 127.0.0.92:47809 --server 127.0.0.90:47808 \
        --instance 599 --object 2,1

It runs the exchanges of bacpypes3_client.py and prints the same JSON
document: a directed Who-Is and its I-Am, ReadProperty of the device's
Object_Name, ReadPropertyMultiple ALL of --object (TYPE,INSTANCE), a
WriteProperty of its Present_Value at priority 8 read back, and the whole
Object_List, and with --trend-log the same ReadRange reads of the logs,
and with --cov (TYPE,INSTANCE) the same three COV subscriptions, write and
notifications. Each exchange is bounded by --timeout.

bac-py hands a COV notification to the subscriber's callback without
saying how it came; the test wraps its two notification handlers to tell.

bac-py's ReadRange gives the records as octets: its own log record type
encodes another form and decodes none, so the records are read here with
its tag and primitive decoders.

bac-py binds its socket without address reuse, so it cannot share the
device's UDP port; the device's I-Am, a local broadcast on that port,
reaches it as a Forwarded-NPDU from the test's relay.
"""

import asyncio
import sys

from bac_py.encoding.primitives import (
    decode_and_unwrap,
    decode_bit_string,
    decode_boolean,
    decode_date,
    decode_enumerated,
    decode_real,
    decode_signed,
    decode_time,
    decode_unsigned,
    encode_application_real,
)
from bac_py.encoding.tags import TagClass, decode_tag
from bac_py.services.read_range import RangeByPosition, RangeBySequenceNumber
from bac_py.services.read_property_multiple import PropertyReference, ReadAccessSpecification
from bac_py.types.enums import ConfirmedServiceChoice, ObjectType, PropertyIdentifier, UnconfirmedServiceChoice
from bac_py.types.primitives import BitString, ObjectIdentifier

import bacpy_common as common
from bacpy_common import object_identifier, plain, step


def bits(data):
    bit_string = decode_bit_string(data)
    return [int(bit_string[i]) for i in range(len(bit_string))]


# The datum choices by context tag: a Log_Buffer record's, and a multiple
# record's log-data values'. Each is (name, decoder of the contents).
LOG_DATUM = {
    0: ("log-status", bits),
    1: ("boolean-value", decode_boolean),
    2: ("real-value", decode_real),
    3: ("enumerated-value", decode_enumerated),
    4: ("unsigned-value", decode_unsigned),
    5: ("integer-value", decode_signed),
    6: ("bitstring-value", bits),
    7: ("null-value", lambda data: None),
    9: ("time-change", decode_real),
}
LOG_DATA_VALUE = {tag - 1: LOG_DATUM[tag] for tag in range(1, 8)}


class Cursor:
    """Reads tags one after another from the item data."""

    def __init__(self, data):
        self.data = memoryview(data)
        self.at = 0

    def done(self):
        return self.at >= len(self.data)

    def tag(self):
        tag, self.at = decode_tag(self.data, self.at)
        return tag

    def expect(self, number, opening=False, closing=False):
        tag = self.tag()
        if tag.number != number or tag.is_opening != opening or tag.is_closing != closing:
            raise ValueError(f"at {self.at}: {tag}, not tag {number}")
        return tag

    def contents(self, tag):
        value = bytes(self.data[self.at:self.at + tag.length])
        self.at += tag.length
        return value

    def primitive(self, choices):
        tag = self.tag()
        if tag.cls != TagClass.CONTEXT or tag.number not in choices:
            raise ValueError(f"at {self.at}: {tag} is no known datum")
        name, decode = choices[tag.number]
        return {"datum": name, "value": decode(self.contents(tag))}

    def timestamp(self):
        self.expect(0, opening=True)
        date = decode_date(self.contents(self.tag()))
        time = decode_time(self.contents(self.tag()))
        self.expect(0, closing=True)
        return [date.year, date.month, date.day, date.day_of_week, time.hour, time.minute, time.second,
                time.hundredth]


def log_records(data):
    """The BACnetLogRecord items of a Trend Log's Log_Buffer."""
    cursor = Cursor(data)
    records = []
    while not cursor.done():
        record = {"timestamp": cursor.timestamp()}
        cursor.expect(1, opening=True)
        record.update(cursor.primitive(LOG_DATUM))
        cursor.expect(1, closing=True)
        record["status_flags"] = None
        if not cursor.done():
            tag, after = decode_tag(cursor.data, cursor.at)
            if tag.cls == TagClass.CONTEXT and tag.number == 2 and not tag.is_opening:
                cursor.at = after
                record["status_flags"] = bits(cursor.contents(tag))
        records.append(record)
    return records


def log_multiple_records(data):
    """The BACnetLogMultipleRecord items of a Trend Log Multiple's Log_Buffer."""
    cursor = Cursor(data)
    records = []
    while not cursor.done():
        record = {"timestamp": cursor.timestamp()}
        cursor.expect(1, opening=True)
        tag, after = decode_tag(cursor.data, cursor.at)
        if tag.is_opening and tag.number == 1:
            cursor.at = after
            values = []
            for _ in range(len(data)):  # each value takes an octet at least
                tag, after = decode_tag(cursor.data, cursor.at)
                if tag.is_closing:
                    break
                values.append(cursor.primitive(LOG_DATA_VALUE))
            cursor.expect(1, closing=True)
            record.update({"datum": "log-data", "value": values})
        else:
            choices = {0: LOG_DATUM[0], 2: LOG_DATUM[9]}
            record.update(cursor.primitive(choices))
        cursor.expect(1, closing=True)
        records.append(record)
    return records


class CovListener:
    """Every COV notification bac-py passes to a subscriber's callback, by
    process, with how it came."""

    def __init__(self, app):
        self.notifications = {}
        self.heard = asyncio.Event()
        self.confirmed = False
        registry = app._service_registry
        confirmed = registry._confirmed[ConfirmedServiceChoice.CONFIRMED_COV_NOTIFICATION]
        unconfirmed = registry._unconfirmed[UnconfirmedServiceChoice.UNCONFIRMED_COV_NOTIFICATION]

        def marked(handler, how):
            async def handle(*args):
                self.confirmed = how
                return await handler(*args)
            return handle

        registry.register_confirmed(ConfirmedServiceChoice.CONFIRMED_COV_NOTIFICATION, marked(confirmed, True))
        registry.register_unconfirmed(UnconfirmedServiceChoice.UNCONFIRMED_COV_NOTIFICATION,
                                      marked(unconfirmed, False))

    def __call__(self, notification, source):
        values = {}
        for element in notification.list_of_values:
            value = decode_and_unwrap(element.value)
            if isinstance(value, BitString):
                value = [int(value[i]) for i in range(len(value))]
            values[str(int(element.property_identifier))] = plain(value)
        self.notifications.setdefault(notification.subscriber_process_identifier, []).append({
            "confirmed": self.confirmed,
            "device": plain(notification.initiating_device_identifier),
            "object": plain(notification.monitored_object_identifier),
            "time_remaining": notification.time_remaining,
            "values": values,
        })
        self.heard.set()

    async def until_each_has(self, processes, count):
        while any(len(self.notifications.get(process, [])) < count for process in processes):
            self.heard.clear()
            await self.heard.wait()


async def run(args):
    server = args.server
    device_id = ObjectIdentifier(ObjectType.DEVICE, args.instance)
    object_id = object_identifier(args.object)
    result = {}
    async with common.client(args) as client:

        async def who_is():
            i_ams = await client.who_is(args.instance, args.instance, destination=server, timeout=args.timeout,
                                        expected_count=1)
            if not i_ams:
                return {"error": "no I-Am"}
            i_am = i_ams[0]
            return {
                "instance": i_am.object_identifier.instance_number,
                "object_type": int(i_am.object_identifier.object_type),
                "max_apdu": int(i_am.max_apdu_length),
                "segmentation": int(i_am.segmentation_supported),
                "vendor_id": int(i_am.vendor_id),
            }

        async def read(object_identifier, property_identifier):
            ack = await client.read_property(server, object_identifier, property_identifier)
            return decode_and_unwrap(ack.property_value)

        async def object_name():
            return {"value": plain(await read(device_id, PropertyIdentifier.OBJECT_NAME))}

        async def read_all():
            spec = ReadAccessSpecification(object_id, [PropertyReference(PropertyIdentifier.ALL)])
            ack = await client.read_property_multiple(server, [spec])
            values = {}
            for access in ack.list_of_read_access_results:
                for element in access.list_of_results:
                    key = str(int(element.property_identifier))
                    if element.property_access_error is not None:
                        values[key] = {"error": [int(e) for e in element.property_access_error]}
                    else:
                        try:
                            values[key] = plain(decode_and_unwrap(element.property_value))
                        except ValueError:
                            # Constructed values of context-tagged choices (time
                            # stamps) need the property's type: kept as octets.
                            values[key] = {"octets": bytes(element.property_value).hex()}
            return {"values": values}

        async def write():
            await client.write_property(server, object_id, PropertyIdentifier.PRESENT_VALUE,
                                        encode_application_real(args.value), priority=8)
            return {"read_back": plain(await read(object_id, PropertyIdentifier.PRESENT_VALUE))}

        async def object_list():
            identifiers = await read(device_id, PropertyIdentifier.OBJECT_LIST)
            if not isinstance(identifiers, list):
                identifiers = [identifiers]
            return {"count": len(identifiers), "first": plain(identifiers[0]) if identifiers else None,
                    "last": plain(identifiers[-1]) if identifiers else None}

        await step(result, "who_is", args.timeout, who_is)
        await step(result, "object_name", args.timeout, object_name)
        await step(result, "read_all", args.timeout, read_all)
        await step(result, "write", 2 * args.timeout, write)
        await step(result, "object_list", 2 * args.timeout, object_list)

        async def read_log(object_type, decode, range_qualifier):
            ack = await client.read_range(server, ObjectIdentifier(object_type, 1), PropertyIdentifier.LOG_BUFFER,
                                          range_qualifier=range_qualifier)
            flags = ack.result_flags
            return {
                "flags": [int(flags.first_item), int(flags.last_item), int(flags.more_items)],
                "item_count": ack.item_count,
                "first_sequence_number": ack.first_sequence_number,
                "records": decode(ack.item_data),
            }

        if args.trend_log:

            async def trend_log_by_position():
                return await read_log(ObjectType.TREND_LOG, log_records, RangeByPosition(1, args.records))

            async def trend_log_by_sequence():
                return await read_log(ObjectType.TREND_LOG, log_records,
                                      RangeBySequenceNumber(args.sequence, args.sequence_count))

            async def trend_log_multiple():
                return await read_log(ObjectType.TREND_LOG_MULTIPLE, log_multiple_records,
                                      RangeByPosition(1, args.records))

            await step(result, "trend_log_by_position", args.timeout, trend_log_by_position)
            await step(result, "trend_log_by_sequence", args.timeout, trend_log_by_sequence)
            await step(result, "trend_log_multiple", args.timeout, trend_log_multiple)

        if args.cov:
            cov_object = object_identifier(args.cov)
            listener = CovListener(client.app)
            processes = (1, 2, 3)

            async def cov():
                await client.subscribe_cov_ex(server, cov_object, 1, confirmed=False, lifetime=args.cov_lifetime,
                                              callback=listener)
                await client.subscribe_cov_ex(server, cov_object, 2, confirmed=True,
                                              lifetime=args.cov_lifetime + 60, callback=listener)
                client.app.register_cov_callback(3, listener)
                await client.subscribe_cov_property(server, cov_object,
                                                    PropertyIdentifier.PRESENT_VALUE, 3, confirmed=False,
                                                    lifetime=args.cov_lifetime + 120, cov_increment=1.0)
                await listener.until_each_has(processes, 1)
                await client.write_property(server, cov_object, PropertyIdentifier.PRESENT_VALUE,
                                            encode_application_real(args.cov_value), priority=8)
                await listener.until_each_has(processes, 2)
                # Anything the write set off late arrives before the cancellations.
                await asyncio.sleep(0.5)
                await client.unsubscribe_cov_ex(server, cov_object, 1)
                await client.unsubscribe_cov_ex(server, cov_object, 2)
                return {str(process): listener.notifications.get(process, []) for process in processes}

            await step(result, "cov", 3 * args.timeout, cov)
            if "error" in result["cov"]:
                result["cov"]["heard"] = {str(process): heard for process, heard in listener.notifications.items()}
    return result


def main() -> int:
    parser = common.parser(__doc__)
    parser.add_argument("--instance", type=int, required=True, help="the device's instance")
    parser.add_argument("--object", required=True, help="TYPE,INSTANCE of the object to read whole and write")
    parser.add_argument("--value", type=float, default=42.5, help="the Present_Value written")
    parser.add_argument("--trend-log", action="store_true", help="also read the logs with ReadRange")
    parser.add_argument("--records", type=int, default=16, help="count of the reads by position")
    parser.add_argument("--sequence", type=int, default=1, help="reference of the read by sequence number")
    parser.add_argument("--sequence-count", type=int, default=1, help="count of the read by sequence number")
    parser.add_argument("--cov", help="also subscribe to COV of this object, TYPE,INSTANCE")
    parser.add_argument("--cov-value", type=float, default=30.0, help="the Present_Value written while subscribed")
    parser.add_argument("--cov-lifetime", type=int, default=120, help="the shortest subscription's lifetime")
    return common.main(parser, run, client_instance=3992)


if __name__ == "__main__":
    sys.exit(main())
