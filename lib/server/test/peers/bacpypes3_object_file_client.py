"""bacpypes3 creating, deleting and filing on our hosted device, the peer of
object_file_peer_test.cpp.

    bacpypes3_object_file_client.py --address 127.0.0.95/8:47813 \
        --server 127.0.0.94:47812 --instance 598 --file 1 --append 646566

It runs these exchanges with bacpypes3's own request classes and prints one
JSON document on stdout with what it got back:

- create_by_type: CreateObject of an Analog Input by type, no initial
  values; the identifier the ACK names, then that object's Object_Name,
  Present_Value, Units and Description read back;
- create_with_values: CreateObject of analog-output,7 with the initial
  values Object_Name "Peer Output", Description "made by a peer" and
  Present_Value 55.5 at priority 8; the identifier, and the same properties
  and the Description read back;
- create_refused (with --refused): CreateObject of an Analog Value by type,
  which the device refuses; the error it gave, with the failed element;
- object_list_created: the device's Object_List afterwards;
- delete: DeleteObject of both created objects, then the device's
  Object_List and a read of each deleted object's Object_Name (an error);
- file_append: AtomicWriteFile of the --append octets (hex) at -1 (the end)
  of file --file; the start position the ACK names;
- file_read_whole: AtomicReadFile from 0 of far more octets than the file
  holds; end-of-file, start position and the data (hex);
- file_read_middle: AtomicReadFile of 2 octets from 1;
- file_read_beyond: AtomicReadFile from past the end (an error).

Each exchange is bounded by --timeout; a failed one is reported in its
"error" member and the others still run. Object identifiers are printed as
[type, instance].
"""

import sys

from bacpypes3.apdu import (AtomicReadFileACK, AtomicReadFileRequest, AtomicWriteFileACK, AtomicWriteFileRequest,
                            CreateObjectACK, CreateObjectRequest, DeleteObjectRequest, ErrorRejectAbortNack)
from bacpypes3.basetypes import (AtomicReadFileRequestAccessMethodChoice,
                                 AtomicReadFileRequestAccessMethodChoiceStreamAccess,
                                 AtomicWriteFileRequestAccessMethodChoice,
                                 AtomicWriteFileRequestAccessMethodChoiceStreamAccess,
                                 CreateObjectRequestObjectSpecifier, PropertyValue)
from bacpypes3.ipv4.app import NormalApplication
from bacpypes3.pdu import Address, IPv4Address
from bacpypes3.primitivedata import CharacterString, ObjectIdentifier, ObjectType, Real

import bacpypes3_common as common
from bacpypes3_common import client_device, identifier, plain, started, step


def refused(refusal):
    """A refusal as {"error": its text, "class": n, "code": n}; the numbers
    only of an Error PDU bacpypes3 could decode. A formal error
    (CreateObject-Error and the like) adds "element", its
    first-failed-element-number."""
    error = getattr(refusal, "errorType", None) or refusal
    try:
        text = str(refusal)
    except AttributeError:  # bacpypes3 has no text for a formal error
        text = f"{getattr(error, 'errorClass', None)}: {getattr(error, 'errorCode', None)}"
    out = {"error": f"{type(refusal).__name__}: {text}"}
    for holder, name, key in ((error, "errorClass", "class"), (error, "errorCode", "code"),
                              (refusal, "firstFailedElementNumber", "element")):
        value = getattr(holder, name, None)
        if value is not None:
            out[key] = int(value)
    return out


async def answer(app, request):
    """The device's answer: its ACK, or the refusal as refused() gives it."""
    try:
        response = await app.request(request)
    except ErrorRejectAbortNack as refusal:
        return refused(refusal)
    if isinstance(response, ErrorRejectAbortNack):
        return refused(response)
    return response


async def run(args):
    app = await started(NormalApplication(client_device(args.client_instance), IPv4Address(args.address)),
                        args.timeout)
    server = Address(args.server)
    device_id = ObjectIdentifier(f"device,{args.instance}")
    file_id = ObjectIdentifier(f"file,{args.file}")
    result = {}
    created = []

    async def read_back(object_id):
        return {
            "object": identifier(object_id),
            "name": plain(await app.read_property(server, object_id, "object-name")),
            "present_value": plain(await app.read_property(server, object_id, "present-value")),
            "units": plain(await app.read_property(server, object_id, "units")),
            "description": plain(await app.read_property(server, object_id, "description")),
        }

    async def create(specifier, values=None):
        request = CreateObjectRequest(objectSpecifier=specifier, destination=server)
        if values is not None:
            request.listOfInitialValues = values
        response = await answer(app, request)
        if not isinstance(response, CreateObjectACK):
            return response
        created.append(response.objectIdentifier)
        return await read_back(response.objectIdentifier)

    async def create_by_type():
        return await create(CreateObjectRequestObjectSpecifier(objectType=ObjectType("analog-input")))

    async def create_with_values():
        return await create(
            CreateObjectRequestObjectSpecifier(objectIdentifier=ObjectIdentifier("analog-output,7")), [
                PropertyValue(propertyIdentifier="object-name", value=CharacterString("Peer Output")),
                PropertyValue(propertyIdentifier="description", value=CharacterString("made by a peer")),
                PropertyValue(propertyIdentifier="present-value", value=Real(55.5), priority=8),
            ])

    async def create_refused():
        response = await answer(app, CreateObjectRequest(
            objectSpecifier=CreateObjectRequestObjectSpecifier(objectType=ObjectType("analog-value")),
            destination=server))
        return response if isinstance(response, dict) else {"ack": str(response)}

    async def object_list():
        identifiers = await app.read_property(server, device_id, "object-list")
        return [identifier(object_id) for object_id in identifiers]

    async def object_list_created():
        return {"objects": await object_list()}

    async def delete():
        for object_id in created:
            response = await answer(app, DeleteObjectRequest(objectIdentifier=object_id, destination=server))
            if isinstance(response, dict):
                return response
        gone = {}
        for object_id in created:
            try:
                gone[f"{int(object_id[0])},{object_id[1]}"] = plain(
                    await app.read_property(server, object_id, "object-name"))
            except ErrorRejectAbortNack as refusal:
                gone[f"{int(object_id[0])},{object_id[1]}"] = refused(refusal)
        return {"objects": await object_list(), "read_deleted": gone}

    async def file_append():
        response = await answer(app, AtomicWriteFileRequest(
            fileIdentifier=file_id,
            accessMethod=AtomicWriteFileRequestAccessMethodChoice(
                streamAccess=AtomicWriteFileRequestAccessMethodChoiceStreamAccess(
                    fileStartPosition=-1, fileData=bytes.fromhex(args.append))),
            destination=server))
        if not isinstance(response, AtomicWriteFileACK):
            return response
        return {"start": int(response.fileStartPosition)}

    async def file_read(start, count):
        response = await answer(app, AtomicReadFileRequest(
            fileIdentifier=file_id,
            accessMethod=AtomicReadFileRequestAccessMethodChoice(
                streamAccess=AtomicReadFileRequestAccessMethodChoiceStreamAccess(
                    fileStartPosition=start, requestedOctetCount=count)),
            destination=server))
        if not isinstance(response, AtomicReadFileACK):
            return response
        stream = response.accessMethod.streamAccess
        return {"end_of_file": bool(response.endOfFile), "start": int(stream.fileStartPosition),
                "data": bytes(stream.fileData).hex()}

    async def file_read_whole():
        return await file_read(0, 1000)

    async def file_read_middle():
        return await file_read(1, 2)

    async def file_read_beyond():
        return await file_read(1000, 1)

    await step(result, "create_by_type", args.timeout, create_by_type)
    await step(result, "create_with_values", args.timeout, create_with_values)
    if args.refused:
        await step(result, "create_refused", args.timeout, create_refused)
    await step(result, "object_list_created", args.timeout, object_list_created)
    await step(result, "delete", args.timeout, delete)
    await step(result, "file_append", args.timeout, file_append)
    await step(result, "file_read_whole", args.timeout, file_read_whole)
    await step(result, "file_read_middle", args.timeout, file_read_middle)
    await step(result, "file_read_beyond", args.timeout, file_read_beyond)
    app.close()
    return result


def main() -> int:
    parser = common.parser(__doc__)
    parser.add_argument("--instance", type=int, required=True, help="the device's instance")
    parser.add_argument("--file", type=int, required=True, help="instance of the stream File object")
    parser.add_argument("--append", required=True, help="the octets appended to the file, in hex")
    parser.add_argument("--refused", action="store_true", help="also have an Analog Value refused")
    return common.main(parser, run, client_instance=3993)


if __name__ == "__main__":
    sys.exit(main())
