"""bac-py as a client of our hosted device, the peer of server_peer_tests,
run with the Python of .venv-bacpy (bac-py needs Python 3.13).

    bacpy_client.py --address 127.0.0.92:47809 --server 127.0.0.90:47808 \
        --instance 599 --object 2,1

It runs the exchanges of bacpypes3_client.py and prints the same JSON
document: a directed Who-Is and its I-Am, ReadProperty of the device's
Object_Name, ReadPropertyMultiple ALL of --object (TYPE,INSTANCE), a
WriteProperty of its Present_Value at priority 8 read back, and the whole
Object_List. Each exchange is bounded by --timeout.

bac-py binds its socket without address reuse, so it cannot share the
device's UDP port; the device's I-Am, a local broadcast on that port,
reaches it as a Forwarded-NPDU from the test's relay.
"""

import argparse
import asyncio
import json
import logging
import sys

from bac_py import Client
from bac_py.encoding.primitives import decode_and_unwrap, encode_application_real
from bac_py.services.read_property_multiple import PropertyReference, ReadAccessSpecification
from bac_py.types.enums import ObjectType, PropertyIdentifier
from bac_py.types.primitives import ObjectIdentifier


def plain(value):
    """A value as JSON can carry it: numbers, texts, lists, else its text."""
    if isinstance(value, bool) or value is None:
        return value
    for kind in (int, float, str):
        if isinstance(value, kind):
            return kind(value)
    if isinstance(value, (list, tuple)):
        return [plain(v) for v in value]
    if isinstance(value, ObjectIdentifier):
        return [int(value.object_type), value.instance_number]
    return str(value)


async def step(result, name, timeout, body):
    try:
        result[name] = await asyncio.wait_for(body(), timeout)
    except Exception as err:  # any failure is reported, not raised
        result[name] = {"error": f"{type(err).__name__}: {err}"}


async def run(args):
    host, _, port = args.address.rpartition(":")
    server = args.server
    device_id = ObjectIdentifier(ObjectType.DEVICE, args.instance)
    object_type, _, object_instance = args.object.partition(",")
    object_id = ObjectIdentifier(ObjectType(int(object_type)), int(object_instance))
    result = {}
    async with Client(instance_number=args.client_instance, interface=host, port=int(port),
                      broadcast_address="127.255.255.255") as client:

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
    return result


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--address", required=True, help="address:port of this client")
    parser.add_argument("--server", required=True, help="address:port of the device")
    parser.add_argument("--instance", type=int, required=True, help="the device's instance")
    parser.add_argument("--object", required=True, help="TYPE,INSTANCE of the object to read whole and write")
    parser.add_argument("--value", type=float, default=42.5, help="the Present_Value written")
    parser.add_argument("--client-instance", type=int, default=3992)
    parser.add_argument("--timeout", type=float, default=10.0, help="seconds for each exchange")
    args = parser.parse_args()
    # Nobody reads our stderr while the test runs: only what is grave.
    logging.basicConfig(level=logging.ERROR)
    print(json.dumps(asyncio.run(run(args))), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
