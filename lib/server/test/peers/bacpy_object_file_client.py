"""bac-py creating, deleting and filing on our hosted device, the peer of
object_file_peer_test.cpp, run with the Python of .venv-bacpy.

    bacpy_object_file_client.py --address 127.0.0.96:47813 \
        --server 127.0.0.94:47812 --instance 598 --file 1 --append 646566

It runs the exchanges of bacpypes3_object_file_client.py and prints the same
JSON document: CreateObject of an Analog Input by type and of
analog-output,7 with initial values, each read back; with --refused a
refused CreateObject of an Analog Value; the Object_List; DeleteObject of
both, the Object_List and reads of the deleted objects; AtomicWriteFile appending at -1 and three
AtomicReadFile reads (whole, middle, beyond the end). Each exchange is
bounded by --timeout.

bac-py's Client.create_object takes no initial values, so that request is
built with its CreateObjectRequest and BACnetPropertyValue and sent through
its application's confirmed_request.
"""

import sys

from bac_py.encoding.primitives import (
    decode_and_unwrap,
    decode_object_identifier,
    encode_application_character_string,
    encode_application_real,
)
from bac_py.encoding.tags import decode_tag
from bac_py.network.address import parse_address
from bac_py.services.common import BACnetPropertyValue
from bac_py.services.errors import BACnetBaseError
from bac_py.services.file_access import StreamReadAccess, StreamWriteAccess
from bac_py.services.object_mgmt import CreateObjectRequest
from bac_py.types.enums import ConfirmedServiceChoice, ObjectType, PropertyIdentifier
from bac_py.types.primitives import ObjectIdentifier

import bacpy_common as common
from bacpy_common import identifier, plain, refused
from bacpy_common import step_with_refusals as step


async def run(args):
    server = args.server
    device_id = ObjectIdentifier(ObjectType.DEVICE, args.instance)
    file_id = ObjectIdentifier(ObjectType.FILE, args.file)
    result = {}
    created = []
    async with common.client(args) as client:

        async def read(object_id, property_id):
            ack = await client.read_property(server, object_id, property_id)
            return plain(decode_and_unwrap(ack.property_value))

        async def read_back(object_id):
            created.append(object_id)
            return {
                "object": identifier(object_id),
                "name": await read(object_id, PropertyIdentifier.OBJECT_NAME),
                "present_value": await read(object_id, PropertyIdentifier.PRESENT_VALUE),
                "units": await read(object_id, PropertyIdentifier.UNITS),
                "description": await read(object_id, PropertyIdentifier.DESCRIPTION),
            }

        async def create_by_type():
            return await read_back(await client.create_object(server, object_type=ObjectType.ANALOG_INPUT))

        async def create_with_values():
            request = CreateObjectRequest(
                object_identifier=ObjectIdentifier(ObjectType.ANALOG_OUTPUT, 7),
                list_of_initial_values=[
                    BACnetPropertyValue(PropertyIdentifier.OBJECT_NAME,
                                        value=encode_application_character_string("Peer Output")),
                    BACnetPropertyValue(PropertyIdentifier.DESCRIPTION,
                                        value=encode_application_character_string("made by a peer")),
                    BACnetPropertyValue(PropertyIdentifier.PRESENT_VALUE, value=encode_application_real(55.5),
                                        priority=8),
                ])
            ack = await client.app.confirmed_request(destination=parse_address(server),
                                                     service_choice=ConfirmedServiceChoice.CREATE_OBJECT,
                                                     service_data=request.encode(), timeout=args.timeout)
            tag, offset = decode_tag(ack, 0)
            object_type, instance = decode_object_identifier(ack[offset:offset + tag.length])
            return await read_back(ObjectIdentifier(ObjectType(object_type), instance))

        async def create_refused():
            try:
                created_id = await client.create_object(server, object_type=ObjectType.ANALOG_VALUE)
            except BACnetBaseError as refusal:
                return refused(refusal)
            return {"ack": identifier(created_id)}

        async def object_list():
            identifiers = await read(device_id, PropertyIdentifier.OBJECT_LIST)
            if identifiers and not isinstance(identifiers[0], list):
                identifiers = [identifiers]
            return identifiers

        async def object_list_created():
            return {"objects": await object_list()}

        async def delete():
            for object_id in created:
                await client.delete_object(server, object_id)
            gone = {}
            for object_id in created:
                key = f"{int(object_id.object_type)},{object_id.instance_number}"
                try:
                    gone[key] = await read(object_id, PropertyIdentifier.OBJECT_NAME)
                except BACnetBaseError as refusal:
                    gone[key] = refused(refusal)
            return {"objects": await object_list(), "read_deleted": gone}

        async def file_append():
            ack = await client.atomic_write_file(server, file_id, StreamWriteAccess(-1, bytes.fromhex(args.append)))
            return {"start": ack.file_start}

        async def file_read(start, count):
            ack = await client.atomic_read_file(server, file_id, StreamReadAccess(start, count))
            stream = ack.access_method
            return {"end_of_file": bool(ack.end_of_file), "start": stream.file_start_position,
                    "data": bytes(stream.file_data).hex()}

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
    return result


def main() -> int:
    parser = common.parser(__doc__)
    parser.add_argument("--instance", type=int, required=True, help="the device's instance")
    parser.add_argument("--file", type=int, required=True, help="instance of the stream File object")
    parser.add_argument("--append", required=True, help="the octets appended to the file, in hex")
    parser.add_argument("--refused", action="store_true", help="also have an Analog Value refused")
    return common.main(parser, run, client_instance=3994)


if __name__ == "__main__":
    sys.exit(main())
