"""bac-py reading every object of a device as a front-end would, each value
decoded with the datatype bac-py's own object class declares; run with the
Python of .venv-bacpy (bac-py needs Python 3.13).

    python bacpy_object_types.py OWN_ADDRESS/PREFIX:PORT DEVICE_ADDRESS OBJECTS_JSON

OBJECTS_JSON is a list of [object type, instance, class name]. The class is
looked up by name among bac-py's registered object classes (bac-py numbers
some types otherwise than the standard). For each object the script reads
Property_List, then with ReadProperty every listed property and every other
property the class declares, then the object with ReadPropertyMultiple of
ALL, REQUIRED and OPTIONAL. It prints one JSON document (see peer_report.py
for its form).

`python bacpy_object_types.py --model` prints instead, for each class name,
the numbers of the properties the class declares and of those it requires.

bac-py declares a datatype as a Python type; the value is checked as that
type travels: `float` a REAL, `int` an Unsigned or INTEGER, an IntEnum an
Enumerated, and each constructed type of bac_py.types.constructed as its
fields say, context tags and all. `list` and `object` carry no element
type: any well-formed tagged data passes.
"""

import asyncio
import enum
import ipaddress
import json
import logging
import sys

import bac_py.objects  # noqa: F401  (registers the object classes)
import bac_py.types.constructed as constructed
import bac_py.types.primitives as primitives
from bac_py import Client, DeviceConfig
from bac_py.encoding.tags import TagClass, decode_tag
from bac_py.objects.base import _OBJECT_REGISTRY
from bac_py.services.errors import BACnetBaseError
from bac_py.services.read_property_multiple import PropertyReference, ReadAccessSpecification
from bac_py.types.enums import ObjectType, PropertyIdentifier
from bac_py.types.primitives import ObjectIdentifier

from peer_report import ObjectReport, read_object

WAIT = 5
CLASSES = {cls.__name__: cls for cls in _OBJECT_REGISTRY.values()}

# Application tag numbers.
NULL, BOOLEAN, UNSIGNED, SIGNED, REAL, DOUBLE, OCTETS, TEXT, BITS, ENUMERATED, DATE, TIME, OBJECT_ID = range(13)


class Undecodable(Exception):
    pass


class Reader:
    """A cursor over encoded values that reads the fields of a production."""

    def __init__(self, data):
        self.data = memoryview(data)
        self.at = 0

    def done(self):
        return self.at >= len(self.data)

    def peek(self):
        if self.done():
            return None
        return decode_tag(self.data, self.at)[0]

    def next(self):
        if self.done():
            raise Undecodable("the value ends early")
        tag, after = decode_tag(self.data, self.at)
        if tag.is_opening or tag.is_closing:
            self.at = after
        elif tag.cls == TagClass.APPLICATION and tag.number == BOOLEAN:
            self.at = after
        else:
            self.at = after + tag.length
            if self.at > len(self.data):
                raise Undecodable("contents run past the end")
        return tag

    def application(self, *numbers):
        tag = self.next()
        if tag.cls != TagClass.APPLICATION or tag.number not in numbers:
            raise Undecodable(f"application tag {'/'.join(map(str, numbers))} expected, got {describe(tag)}")

    def context(self, number, optional=False):
        tag = self.peek()
        if tag is None or tag.cls != TagClass.CONTEXT or tag.number != number or tag.is_opening or tag.is_closing:
            if optional:
                return False
            raise Undecodable(f"context tag [{number}] expected, got {describe(tag)}")
        self.next()
        return True

    def choice(self, numbers):
        tag = self.peek()
        if tag is None or tag.cls != TagClass.CONTEXT or tag.number not in numbers:
            raise Undecodable(f"one of context tags {numbers} expected, got {describe(tag)}")
        self.next()

    def any_element(self):
        """One whole tagged element, constructed ones with their contents."""
        tag = self.next()
        if tag.is_closing:
            raise Undecodable("a closing tag where a value belongs")
        if tag.is_opening:
            while True:
                inner = self.peek()
                if inner is None:
                    raise Undecodable(f"opening tag [{tag.number}] never closed")
                if inner.is_closing:
                    self.next()
                    if inner.number != tag.number:
                        raise Undecodable(f"[{tag.number}] closed by [{inner.number}]")
                    return
                self.any_element()


def describe(tag):
    if tag is None:
        return "the end"
    kind = "opening" if tag.is_opening else "closing" if tag.is_closing else tag.cls.name.lower()
    return f"{kind} tag {tag.number}"


def simple(number):
    return lambda r: r.application(number)


# bac-py's constructed datatypes, read as their fields say.
def object_property_reference(r):
    r.context(0)
    r.context(1)
    r.context(2, optional=True)


def device_object_property_reference(r):
    object_property_reference(r)
    r.context(3, optional=True)


def lighting_command(r):
    r.context(0)
    for number in range(1, 6):
        r.context(number, optional=True)


def value_source(r):
    value, after = constructed.BACnetValueSource.decode(r.data, r.at)
    r.at = after


READERS = {
    float: simple(REAL), bool: simple(BOOLEAN), str: simple(TEXT), bytes: simple(OCTETS),
    int: lambda r: r.application(UNSIGNED, SIGNED),
    primitives.BitString: simple(BITS), primitives.ObjectIdentifier: simple(OBJECT_ID),
    primitives.BACnetDate: simple(DATE), primitives.BACnetTime: simple(TIME), primitives.BACnetDouble: simple(DOUBLE),
    constructed.StatusFlags: simple(BITS),
    constructed.BACnetDateTime: lambda r: (r.application(DATE), r.application(TIME)),
    constructed.BACnetDateRange: lambda r: (r.application(DATE), r.application(DATE)),
    constructed.BACnetObjectPropertyReference: object_property_reference,
    constructed.BACnetDeviceObjectPropertyReference: device_object_property_reference,
    constructed.BACnetScale: lambda r: r.choice((0, 1)),
    constructed.BACnetPrescale: lambda r: (r.context(0), r.context(1)),
    constructed.BACnetShedLevel: lambda r: r.choice((0, 1, 2)),
    constructed.BACnetLightingCommand: lighting_command,
    constructed.BACnetValueSource: value_source,
}


def read_as(datatype, data):
    """Reads `data` as one value of `datatype`; raises Undecodable."""
    r = Reader(data)
    if datatype in (list, object):
        while not r.done():
            r.any_element()
        if datatype is object and r.at == 0:
            raise Undecodable("no value")
        return
    if isinstance(datatype, type) and issubclass(datatype, enum.IntEnum):
        reader = simple(ENUMERATED)
    else:
        reader = READERS.get(datatype)
    if reader is None:
        raise Undecodable(f"the script has no reader of {datatype.__name__}")
    reader(r)
    if not r.done():
        raise Undecodable(f"data left after the {datatype.__name__}")


def property_numbers(data):
    """The Enumerated values of a read Property_List, up to the first other
    element."""
    r, numbers = Reader(data), []
    while not r.done():
        tag, after = decode_tag(r.data, r.at)
        if tag.cls != TagClass.APPLICATION or tag.number != ENUMERATED:
            break
        numbers.append(int.from_bytes(r.data[after:after + tag.length], "big"))
        r.at = after + tag.length
    return numbers


def declared(cls):
    types = {int(p): d.datatype for p, d in cls.PROPERTY_DEFINITIONS.items()}
    required = {int(p) for p, d in cls.PROPERTY_DEFINITIONS.items() if d.required}
    return types, required


def verdict(types, number, data):
    datatype = types.get(number)
    if datatype is None:
        return "undeclared"
    try:
        read_as(datatype, bytes(data))
    except (Undecodable, ValueError, IndexError) as error:
        return f"undecodable: not a {datatype.__name__} ({error})"
    return "ok"


def refused(error):
    for name in ("error_code", "reason"):
        code = getattr(error, name, None)
        if code is not None:
            return f"refused: {getattr(code, 'name', code)}".lower().replace("_", "-")
    return f"refused: {type(error).__name__}"


async def main(own, device, objects):
    network, _, port = own.rpartition(":")
    interface = ipaddress.ip_interface(network)
    config = DeviceConfig(instance_number=4194301, name="bacpy-object-types", vendor_id=999,
                          interface=str(interface.ip), port=int(port),
                          broadcast_address=str(interface.network.broadcast_address))
    reports = []
    async with Client(config) as client:

        async def read(oid, number):
            try:
                ack = await asyncio.wait_for(client.read_property(device, oid, PropertyIdentifier(number)), WAIT)
            except BACnetBaseError as error:
                return refused(error)
            return bytes(ack.property_value)

        async def read_expanded(oid, number):
            try:
                ack = await asyncio.wait_for(client.read_property_multiple(
                    device, [ReadAccessSpecification(oid, [PropertyReference(PropertyIdentifier(number))])]), WAIT)
            except BACnetBaseError as error:
                return refused(error)
            results = []
            for result in ack.list_of_read_access_results:
                for element in result.list_of_results:
                    number = int(element.property_identifier)
                    if element.property_access_error is not None:
                        results.append((number, refused(element.property_access_error)))
                    else:
                        results.append((number, bytes(element.property_value)))
            return results

        for object_type, instance, class_name in objects:
            oid = ObjectIdentifier(ObjectType(object_type), instance)
            cls = CLASSES.get(class_name)
            types, required = declared(cls) if cls is not None else ({}, set())
            report = ObjectReport(object_type, instance, class_name if cls is not None else None, required)

            def judge(number, value):
                return value if isinstance(value, str) else verdict(types, number, value)

            reports.append(await read_object(report, types, lambda number: read(oid, number),
                                             lambda number: read_expanded(oid, number), judge, property_numbers))
    print(json.dumps({"objects": reports}), flush=True)


def model():
    print(json.dumps({name: {"declared": sorted(declared(cls)[0]), "required": sorted(declared(cls)[1])}
                      for name, cls in CLASSES.items()}))


if __name__ == "__main__":
    logging.basicConfig(level=logging.CRITICAL)
    if sys.argv[1:] == ["--model"]:
        model()
    else:
        asyncio.run(main(sys.argv[1], sys.argv[2], json.loads(sys.argv[3])))
