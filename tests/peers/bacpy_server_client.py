"""A bac-py client that runs a fixed list of steps against one device and
prints one JSON object per step; run with the Python of .venv-bacpy
(bac-py needs Python 3.13).

    python bacpy_server_client.py OWN_ADDRESS/PREFIX:PORT DEVICE_ADDRESS DEVICE_INSTANCE PASSWORD

Each line is {"step": NAME, "ok": true, ...results} or {"step": NAME,
"ok": false, "error": TEXT}. Before the change-of-value step it prints
{"step": "subscribed"} and waits (at most 10 s) for a line on stdin: the
test then changes the value locally. It exits after the last step.
"""

import asyncio
import ipaddress
import json
import logging
import struct
import sys

from bac_py import Client, DeviceConfig
from bac_py.services.errors import BACnetBaseError
from bac_py.services.file_access import StreamReadAccess, StreamWriteAccess
from bac_py.services.read_property_multiple import PropertyReference, ReadAccessSpecification
from bac_py.services.read_range import RangeByPosition
from bac_py.network.address import parse_address
from bac_py.types.enums import ConfirmedServiceChoice, EnableDisable, ObjectType, PropertyIdentifier
from bac_py.types.primitives import ObjectIdentifier

WAIT = 5


def say(step, **fields):
    print(json.dumps({"step": step, **fields}), flush=True)


def failure(error):
    return f"{type(error).__name__}: {error}"


async def step(name, coroutine_factory, wait=WAIT):
    try:
        fields = await asyncio.wait_for(coroutine_factory(), wait)
        say(name, ok=True, **fields)
    except (Exception, BACnetBaseError) as error:  # the test names the failed step
        say(name, ok=False, error=failure(error))


def real(octets):
    """An application-tagged REAL's value."""
    return struct.unpack(">f", octets[1:5])[0] if octets[:1] == b"\x44" else octets.hex()


async def main(own, device, instance, password):
    network, _, port = own.rpartition(":")
    interface = ipaddress.ip_interface(network)
    config = DeviceConfig(instance_number=4194300, name="bacpy-server-client", vendor_id=999,
                          interface=str(interface.ip), port=int(port),
                          broadcast_address=str(interface.network.broadcast_address))
    AI1 = ObjectIdentifier(ObjectType.ANALOG_INPUT, 1)
    loop = asyncio.get_running_loop()
    async with Client(config) as client:

        async def read():
            value = await client.read(device, "analog-input,1", "present-value")
            name = await client.read(device, f"device,{instance}", "object-name")
            return {"present_value": float(value), "device_name": str(name)}

        async def write():
            await client.write(device, "analog-value,1", "present-value", 42.5, priority=8)
            return {"present_value": float(await client.read(device, "analog-value,1", "present-value"))}

        async def read_all():
            ack = await client.read_property_multiple(
                device, [ReadAccessSpecification(AI1, [PropertyReference(PropertyIdentifier.ALL)])])
            results = ack.list_of_read_access_results[0].list_of_results
            return {"properties": sorted(r.property_identifier.name for r in results),
                    "errors": [r.property_identifier.name for r in results if r.property_access_error]}

        async def cov():
            arrived = asyncio.Queue()
            client.app.register_cov_callback(9, lambda notification, source: arrived.put_nowait(notification))
            async def next_present_value():
                notification = await asyncio.wait_for(arrived.get(), WAIT)
                values = {v.property_identifier.name: v.value for v in notification.list_of_values}
                return real(values.get("PRESENT_VALUE", b""))

            await client.subscribe_cov(device, "analog-input,1", 9, confirmed=True, lifetime=60)
            # The subscription's first notification is in before the test
            # changes the value, so it carries the value subscribed to.
            notified = [await next_present_value()]
            # The device lists the subscription; bac-py has no decoder of
            # BACnetCOVSubscription, so its octets are reported.
            listed = await client.read_property(device, ObjectIdentifier(ObjectType.DEVICE, int(instance)),
                                                PropertyIdentifier.ACTIVE_COV_SUBSCRIPTIONS)
            active = bytes(listed.property_value).hex()
            say("subscribed")
            await asyncio.wait_for(loop.run_in_executor(None, sys.stdin.readline), 10)
            while notified[-1] != 30.5:
                notified.append(await next_present_value())
            await client.unsubscribe_cov(device, "analog-input,1", 9)
            return {"notified": notified, "active": active}

        async def read_range():
            count = await client.read(device, "trend-log,1", "record-count")
            ack = await client.read_range(device, "trend-log,1", "log-buffer",
                                          range_qualifier=RangeByPosition(1, 10))
            return {"record_count": int(count), "item_count": ack.item_count}

        async def files():
            written = await client.atomic_write_file(device, "file,1", StreamWriteAccess(6, b"peers"))
            ack = await client.atomic_read_file(device, "file,1", StreamReadAccess(0, 100))
            return {"written_at": written.file_start, "end_of_file": ack.end_of_file,
                    "data": bytes(ack.access_method.file_data).decode()}

        async def create_delete():
            created = await client.create_object(device, object_type="binary-value")
            name = await client.read(device, created, "object-name")
            await client.delete_object(device, created)
            try:
                await client.read(device, created, "object-name")
                gone = "still there"
            except BACnetBaseError as error:
                gone = failure(error)
            return {"created": [created.object_type.name, created.instance_number], "name": str(name),
                    "after_delete": gone}

        async def refused(operation):
            """The refusal's text, or "accepted"."""
            try:
                await operation
            except BACnetBaseError as error:
                return failure(error)
            return "accepted"

        async def refusals():
            return {
                "write_absent_property": await refused(
                    client.write(device, "analog-value,1", "max-pres-value", 5.0)),
                "create_analog_value": await refused(client.create_object(device, object_type="analog-value")),
                "remove_absent_element": await refused(
                    client.remove_list_element(device, "multi-state-value,1", "alarm-values", b"\x21\x03")),
            }

        async def identity():
            vendor = await client.read(device, f"device,{instance}", "vendor-identifier")
            timeout = await client.read(device, f"device,{instance}", "apdu-timeout")
            return {"vendor": int(vendor), "apdu_timeout": int(timeout)}

        async def event_information():
            # bac-py reads a [2] date-time time stamp as if its Date and
            # Time had no tags, so the acknowledgement is reported as octets.
            ack = await client.app.confirmed_request(
                destination=parse_address(device), service_choice=ConfirmedServiceChoice.GET_EVENT_INFORMATION,
                service_data=b"", timeout=WAIT)
            return {"ack": bytes(ack).hex()}

        async def dcc():
            try:
                await client.device_communication_control(device, EnableDisable.DISABLE_INITIATION, password="wrong")
                wrong = "accepted"
            except BACnetBaseError as error:
                wrong = failure(error)
            await client.device_communication_control(device, EnableDisable.DISABLE_INITIATION, password=password)
            await client.device_communication_control(device, EnableDisable.ENABLE, password=password)
            return {"wrong_password": wrong}

        await step("read", read)
        await step("write", write)
        await step("read_multiple_all", read_all)
        await step("cov", cov, 20)
        await step("read_range", read_range)
        await step("files", files)
        await step("create_delete", create_delete)
        await step("refusals", refusals)
        await step("identity", identity)
        await step("event_information", event_information)
        await step("dcc", dcc)


if __name__ == "__main__":
    logging.basicConfig(level=logging.ERROR)
    asyncio.run(main(*sys.argv[1:5]))
