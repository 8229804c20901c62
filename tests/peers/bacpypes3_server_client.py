"""A bacpypes3 client that runs a fixed list of steps against one device
and prints one JSON object per step.

    python bacpypes3_server_client.py OWN_ADDRESS/PREFIX:PORT DEVICE_ADDRESS DEVICE_INSTANCE PASSWORD

Each line is {"step": NAME, "ok": true, ...results} or {"step": NAME,
"ok": false, "error": TEXT}. Before the change-of-value step it prints
{"step": "subscribed"} and waits (at most 10 s) for a line on stdin: the
test then changes the value locally. It exits after the last step.
"""

import asyncio
import json
import sys

from bacpypes3.apdu import ErrorRejectAbortNack
from bacpypes3.pdu import Address, IPv4Address

from bacpypes3_device import patch_bacpypes3

WAIT = 5


def say(step, **fields):
    print(json.dumps({"step": step, **fields}), flush=True)


async def step(name, coroutine_factory):
    try:
        fields = await asyncio.wait_for(coroutine_factory(), WAIT)
        say(name, ok=True, **fields)
    except (Exception, ErrorRejectAbortNack) as error:  # the test names the failed step
        say(name, ok=False, error=f"{type(error).__name__}: {error}")


async def main(own, device, instance, password):
    from bacpypes3.apdu import (AtomicReadFileRequest, AtomicWriteFileRequest, CreateObjectRequest,
                                DeleteObjectRequest, DeviceCommunicationControlRequest, GetEventInformationRequest,
                                WritePropertyRequest)
    from bacpypes3.basetypes import (AtomicReadFileRequestAccessMethodChoice,
                                     AtomicReadFileRequestAccessMethodChoiceStreamAccess,
                                     AtomicWriteFileRequestAccessMethodChoice,
                                     AtomicWriteFileRequestAccessMethodChoiceStreamAccess,
                                     CreateObjectRequestObjectSpecifier)
    from bacpypes3.ipv4.app import NormalApplication
    from bacpypes3.local.device import DeviceObject
    from bacpypes3.constructeddata import Any
    from bacpypes3.primitivedata import ObjectIdentifier, Real

    patch_bacpypes3()
    app = NormalApplication(
        DeviceObject(objectIdentifier=("device", 4194301), objectName="server-client", vendorIdentifier=999),
        IPv4Address(own),
    )
    address = Address(device)
    loop = asyncio.get_running_loop()

    async def request(apdu):
        apdu.pduDestination = address
        return await app.request(apdu)

    async def read():
        value = await app.read_property(address, "analog-input:1", "present-value")
        name = await app.read_property(address, f"device:{instance}", "object-name")
        return {"present_value": float(value), "device_name": str(name)}

    async def write():
        await app.write_property(address, "analog-value:1", "present-value", 42.5, priority=8)
        value = await app.read_property(address, "analog-value:1", "present-value")
        return {"present_value": float(value)}

    async def read_all():
        answer = await app.read_property_multiple(address, ["analog-input:1", ["all"]])
        return {"properties": sorted(str(item[1]) for item in answer)}

    async def cov():
        notified = []
        async def next_present_value(subscription):
            while True:
                property_id, value = await asyncio.wait_for(subscription.get_value(), WAIT)
                if str(property_id) == "present-value":
                    return float(value)

        async with app.change_of_value(address, ObjectIdentifier("analog-input:1"), 7, False, 60) as subscription:
            # The subscription's first notification is in before the test
            # changes the value, so it carries the value subscribed to.
            notified.append(await next_present_value(subscription))
            # The device lists the subscription.
            active = [{"object": str(s.monitoredPropertyReference.objectIdentifier),
                       "property": str(s.monitoredPropertyReference.propertyIdentifier),
                       "process": int(s.recipient.processIdentifier),
                       "confirmed": bool(s.issueConfirmedNotifications),
                       "time_remaining": int(s.timeRemaining)}
                      for s in await app.read_property(address, f"device:{instance}", "active-cov-subscriptions")]
            say("subscribed")
            await asyncio.wait_for(loop.run_in_executor(None, sys.stdin.readline), 10)
            while notified[-1] != 30.5:
                notified.append(await next_present_value(subscription))
        return {"notified": notified, "active": active}

    async def refused(apdu):
        """The refusal's class and code, or "accepted"."""
        try:
            await request(apdu)
        except ErrorRejectAbortNack as error:
            # CreateObject and the list services answer in a form of their
            # own, [0] the error; bacpypes3 has no text for it.
            body = getattr(error, "errorType", None) or error
            return f"{type(error).__name__}: {body.errorClass}: {body.errorCode}"
        return "accepted"

    async def refusals():
        # No RemoveListElement: bacpypes3 cannot decode the error of the
        # list services (its ChangeListError lacks a service choice), so the
        # refusal never reaches the caller.
        return {
            "write_absent_property": await refused(WritePropertyRequest(
                objectIdentifier=ObjectIdentifier("analog-value:1"), propertyIdentifier="max-pres-value",
                propertyValue=Any(Real(5.0)))),
            "create_analog_value": await refused(CreateObjectRequest(
                objectSpecifier=CreateObjectRequestObjectSpecifier(objectType="analog-value"))),
        }

    async def identity():
        vendor = await app.read_property(address, f"device:{instance}", "vendor-identifier")
        timeout = await app.read_property(address, f"device:{instance}", "apdu-timeout")
        return {"vendor": int(vendor), "apdu_timeout": int(timeout)}

    async def event_information():
        ack = await request(GetEventInformationRequest())
        return {"summaries": [[str(s.objectIdentifier), int(s.eventState), [int(p) for p in s.eventPriorities]]
                              for s in ack.listOfEventSummaries],
                "more": bool(ack.moreEvents)}

    async def read_range():
        count = await app.read_property(address, "trend-log:1", "record-count")
        answer = await app.read_range(address, ObjectIdentifier("trend-log:1"), "log-buffer",
                                      range_params=("p", 1, None, None, 10))
        return {"record_count": int(count), "item_count": len(answer)}

    async def files():
        file = ObjectIdentifier("file:1")
        write_ack = await request(AtomicWriteFileRequest(
            fileIdentifier=file,
            accessMethod=AtomicWriteFileRequestAccessMethodChoice(
                streamAccess=AtomicWriteFileRequestAccessMethodChoiceStreamAccess(
                    fileStartPosition=6, fileData=b"peers"))))
        read_ack = await request(AtomicReadFileRequest(
            fileIdentifier=file,
            accessMethod=AtomicReadFileRequestAccessMethodChoice(
                streamAccess=AtomicReadFileRequestAccessMethodChoiceStreamAccess(
                    fileStartPosition=0, requestedOctetCount=100))))
        stream = read_ack.accessMethod.streamAccess
        return {"written_at": int(write_ack.fileStartPosition), "end_of_file": bool(read_ack.endOfFile),
                "data": bytes(stream.fileData).decode()}

    async def create_delete():
        ack = await request(CreateObjectRequest(
            objectSpecifier=CreateObjectRequestObjectSpecifier(objectIdentifier=ObjectIdentifier("binary-value:77"))))
        created = str(ack.objectIdentifier if hasattr(ack, "objectIdentifier") else ack)
        name = await app.read_property(address, "binary-value:77", "object-name")
        await request(DeleteObjectRequest(objectIdentifier=ObjectIdentifier("binary-value:77")))
        try:
            await app.read_property(address, "binary-value:77", "object-name")
            gone = "still there"
        except (Exception, ErrorRejectAbortNack) as error:
            gone = str(error)
        return {"created": created, "name": str(name), "after_delete": gone}

    async def dcc():
        try:
            await request(DeviceCommunicationControlRequest(enableDisable="disable-initiation", password="wrong"))
            wrong = "accepted"
        except (Exception, ErrorRejectAbortNack) as error:
            wrong = str(error)
        await request(DeviceCommunicationControlRequest(enableDisable="disable-initiation", password=password))
        await request(DeviceCommunicationControlRequest(enableDisable="enable", password=password))
        return {"wrong_password": wrong}

    try:
        await step("read", read)
        await step("write", write)
        await step("read_multiple_all", read_all)
        try:
            fields = await asyncio.wait_for(cov(), 20)
            say("cov", ok=True, **fields)
        except (Exception, ErrorRejectAbortNack) as error:
            say("cov", ok=False, error=f"{type(error).__name__}: {error}")
        await step("read_range", read_range)
        await step("files", files)
        await step("create_delete", create_delete)
        await step("refusals", refusals)
        await step("identity", identity)
        await step("event_information", event_information)
        await step("dcc", dcc)
    finally:
        app.close()


if __name__ == "__main__":
    asyncio.run(main(*sys.argv[1:5]))
