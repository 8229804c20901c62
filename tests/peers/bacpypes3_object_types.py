"""bacpypes3 reading every object of a device as a front-end would, each
value decoded with the datatype bacpypes3's own object class declares.

    python bacpypes3_object_types.py OWN_ADDRESS/PREFIX:PORT DEVICE_ADDRESS OBJECTS_JSON

OBJECTS_JSON is a list of [object type, instance, class name]; the class is
looked up by name in bacpypes3.object. For each object the script reads
Property_List, then with ReadProperty every listed property and every other
property the class declares, then the object with ReadPropertyMultiple of
ALL, REQUIRED and OPTIONAL. It prints one JSON document (see peer_report.py
for its form).
"""

import asyncio
import json
import sys

from bacpypes3.apdu import (ErrorRejectAbortNack, ReadPropertyACK, ReadPropertyMultipleACK,
                            ReadPropertyMultipleRequest, ReadPropertyRequest)
from bacpypes3.basetypes import PropertyIdentifier, PropertyReference, ReadAccessSpecification
from bacpypes3.ipv4.app import NormalApplication
from bacpypes3.local.device import DeviceObject
from bacpypes3.pdu import Address, IPv4Address
from bacpypes3.primitivedata import ObjectIdentifier, TagList

import bacpypes3.object as model
from bacpypes3_device import patch_bacpypes3
from peer_report import ObjectReport, read_object

WAIT = 5


def refusal(response):
    """An Error, Reject or Abort as a verdict: its error code or reason."""
    code = getattr(response, "errorCode", None) or getattr(response, "apduAbortRejectReason", None)
    return f"refused: {code if code is not None else type(response).__name__}"


def declared(cls):
    """property number -> its datatype, for every property the class
    declares; and the numbers of the required ones (the class's own and
    those of every class it builds on)."""
    types = {}
    for attr, datatype in cls._elements.items():
        try:
            types[int(PropertyIdentifier(attr))] = datatype
        except (ValueError, TypeError):
            continue
    required = set()
    for klass in cls.__mro__:
        for attr in getattr(klass, "_required", ()):
            try:
                required.add(int(PropertyIdentifier(attr)))
            except (ValueError, TypeError):
                continue  # a name bacpypes3 misspells names no property
    return types, required


def value_tags(value):
    """The tags of an answered value, without the context tags around it."""
    tags = list(value.tagList)
    if value._context is not None and tags:
        tags = tags[1:-1]
    return tags


def decoded(datatype, tag_list):
    """None when the tags are one value of `datatype` and nothing more, else
    why not."""
    tags = TagList(tag_list[:])
    try:
        datatype.decode(tags)
    except Exception as error:  # the peer cannot decode it: that is the finding
        return f"undecodable: not a {datatype.__name__} ({type(error).__name__}: {error})"
    if tags.peek() is not None:
        return f"undecodable: tags left after a {datatype.__name__}"
    return None


async def main(own, device, objects):
    patch_bacpypes3()
    app = NormalApplication(
        DeviceObject(objectIdentifier=("device", 4194302), objectName="object-types-client", vendorIdentifier=999,
                     maxApduLengthAccepted=1476, segmentationSupported="segmented-both"),
        IPv4Address(own),
    )
    address = Address(device)

    async def request(apdu):
        apdu.pduDestination = address
        try:
            return await asyncio.wait_for(app.request(apdu), WAIT)
        except ErrorRejectAbortNack as error:
            return error

    async def read(oid, number):
        """The tag list of the value, or the refusal's text."""
        response = await request(ReadPropertyRequest(objectIdentifier=oid, propertyIdentifier=number))
        if isinstance(response, ReadPropertyACK):
            return value_tags(response.propertyValue)
        return refusal(response)

    async def read_expanded(oid, number):
        response = await request(ReadPropertyMultipleRequest(listOfReadAccessSpecs=[
            ReadAccessSpecification(objectIdentifier=oid,
                                    listOfPropertyReferences=[PropertyReference(propertyIdentifier=number)])]))
        if not isinstance(response, ReadPropertyMultipleACK):
            return refusal(response)
        results = []
        for result in response.listOfReadAccessResults:
            for element in result.listOfResults:
                outcome = element.readResult
                if outcome.propertyAccessError is not None:
                    results.append((int(element.propertyIdentifier),
                                    f"refused: {outcome.propertyAccessError.errorCode}"))
                else:
                    results.append((int(element.propertyIdentifier), value_tags(outcome.propertyValue)))
        return results

    reports = []
    try:
        await asyncio.wait_for(asyncio.gather(*app.normal.server._transport_tasks), WAIT)
        for object_type, instance, class_name in objects:
            oid = ObjectIdentifier((object_type, instance))
            cls = getattr(model, class_name, None)
            types, required = declared(cls) if cls is not None else ({}, set())
            report = ObjectReport(object_type, instance, class_name if cls is not None else None, required)

            def judge(number, value):
                if isinstance(value, str):
                    return value
                datatype = types.get(number)
                return "undeclared" if datatype is None else decoded(datatype, value) or "ok"

            reports.append(await read_object(
                report, types, lambda number: read(oid, number), lambda number: read_expanded(oid, number), judge,
                lambda tags: [int.from_bytes(tag.tag_data, "big") for tag in tags if tag.tag_number == 9]))
    finally:
        app.close()
    print(json.dumps({"objects": reports}), flush=True)


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1], sys.argv[2], json.loads(sys.argv[3])))
