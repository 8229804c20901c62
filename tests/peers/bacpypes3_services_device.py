"""A bacpypes3 device that serves device management and file access for the
loopback tests:

    python bacpypes3_services_device.py ADDRESS/PREFIX:PORT INSTANCE

DeviceCommunicationControl and ReinitializeDevice want the password
"secret". The requests are printed, one line each, as bacpypes3 decoded them:
"communication-control STATE DURATION", "reinitialize STATE",
"time-synchronization DATE TIME" and "utc-time-synchronization DATE TIME"
(DATE the four octets year-1900, month, day, day of week; TIME hour, minute,
second, hundredths, each joined by commas), "write-stream START HEX",
"write-record START COUNT HEX,HEX...", "create-object TYPE IDENTIFIER
[(PROPERTY, INDEX, PRIORITY)...]", "delete-object IDENTIFIER",
"add-list-element" and "remove-list-element OBJECT PROPERTY INDEX",
"acknowledge-alarm PROCESS OBJECT STATE SEQUENCE SOURCE SEQUENCE",
"life-safety-operation PROCESS SOURCE OPERATION OBJECT" and
"get-enrollment-summary ACK STATE TYPE (MIN, MAX) CLASS"; none of them
changes the device. AtomicReadFile reads the stream b"hello, world" or the
records b"rec0", b"rec1", b"rec2"; CreateObject creates instance 5 of a type;
GetAlarmSummary and GetEnrollmentSummary answer fixed lists.

It prints "ready" once it listens, and runs until stdin closes or it is
killed.
"""

import asyncio
import sys

from bacpypes3.apdu import (
    AtomicReadFileACK,
    AtomicWriteFileACK,
    CreateObjectACK,
    GetAlarmSummaryACK,
    GetEnrollmentSummaryACK,
    SimpleAckPDU,
)
from bacpypes3.basetypes import (
    AtomicReadFileACKAccessMethodChoice,
    AtomicReadFileACKAccessMethodRecordAccess,
    AtomicReadFileACKAccessMethodStreamAccess,
    EventTransitionBits,
    GetAlarmSummaryAlarmSummary,
    GetEnrollmentSummaryEnrollmentSummary,
)
from bacpypes3.errors import ExecutionError
from bacpypes3.ipv4.app import NormalApplication
from bacpypes3.local.device import DeviceObject
from bacpypes3.pdu import IPv4Address

from bacpypes3_device import serve_until_stdin_closes

PASSWORD = "secret"
STREAM = b"hello, world"
RECORDS = [b"rec0", b"rec1", b"rec2"]


def say(*words) -> None:
    print(*words, flush=True)


def octets(values) -> str:
    return ",".join(str(v) for v in values)


class ServicesApplication(NormalApplication):
    async def do_DeviceCommunicationControlRequest(self, apdu) -> None:
        if apdu.password != PASSWORD:
            raise ExecutionError(errorClass="security", errorCode="passwordFailure")
        say("communication-control", apdu.enableDisable, apdu.timeDuration)
        await self.response(SimpleAckPDU(context=apdu))

    async def do_ReinitializeDeviceRequest(self, apdu) -> None:
        if apdu.password != PASSWORD:
            raise ExecutionError(errorClass="security", errorCode="passwordFailure")
        say("reinitialize", apdu.reinitializedStateOfDevice)
        await self.response(SimpleAckPDU(context=apdu))

    async def do_CreateObjectRequest(self, apdu) -> None:
        specifier = apdu.objectSpecifier
        values = [(str(value.propertyIdentifier), value.propertyArrayIndex, value.priority)
                  for value in apdu.listOfInitialValues or []]
        say("create-object", specifier.objectType, specifier.objectIdentifier, values)
        created = specifier.objectIdentifier or (specifier.objectType, 5)
        await self.response(CreateObjectACK(objectIdentifier=created, context=apdu))

    async def do_DeleteObjectRequest(self, apdu) -> None:
        say("delete-object", apdu.objectIdentifier)
        await self.response(SimpleAckPDU(context=apdu))

    async def _list_element(self, name, apdu) -> None:
        say(name, apdu.objectIdentifier, apdu.propertyIdentifier, apdu.propertyArrayIndex)
        await self.response(SimpleAckPDU(context=apdu))

    async def do_AddListElementRequest(self, apdu) -> None:
        await self._list_element("add-list-element", apdu)

    async def do_RemoveListElementRequest(self, apdu) -> None:
        await self._list_element("remove-list-element", apdu)

    async def do_AcknowledgeAlarmRequest(self, apdu) -> None:
        say("acknowledge-alarm", apdu.acknowledgingProcessIdentifier, apdu.eventObjectIdentifier,
            apdu.eventStateAcknowledged, apdu.timeStamp.sequenceNumber, apdu.acknowledgmentSource,
            apdu.timeOfAcknowledgment.sequenceNumber)
        await self.response(SimpleAckPDU(context=apdu))

    async def do_LifeSafetyOperationRequest(self, apdu) -> None:
        say("life-safety-operation", apdu.requestingProcessIdentifier, apdu.requestingSource, apdu.request,
            apdu.objectIdentifier)
        await self.response(SimpleAckPDU(context=apdu))

    async def do_GetAlarmSummaryRequest(self, apdu) -> None:
        summary = GetAlarmSummaryAlarmSummary(
            objectIdentifier=("analogInput", 1), alarmState="highLimit",
            acknowledgedTransitions=EventTransitionBits([0, 1, 1]))
        await self.response(GetAlarmSummaryACK(listOfAlarmSummaries=[summary], context=apdu))

    async def do_GetEnrollmentSummaryRequest(self, apdu) -> None:
        priority = apdu.priorityFilter
        say("get-enrollment-summary", apdu.acknowledgmentFilter, apdu.eventStateFilter, apdu.eventTypeFilter,
            priority and (priority.minPriority, priority.maxPriority), apdu.notificationClassFilter)
        summaries = [
            GetEnrollmentSummaryEnrollmentSummary(
                objectIdentifier=("analogInput", 1), eventType="outOfRange", eventState="lowLimit", priority=7,
                notificationClass=3),
            GetEnrollmentSummaryEnrollmentSummary(
                objectIdentifier=("binaryInput", 2), eventType="changeOfState", eventState="normal", priority=200),
        ]
        await self.response(GetEnrollmentSummaryACK(listOfEnrollmentSummaries=summaries, context=apdu))

    async def do_TimeSynchronizationRequest(self, apdu) -> None:
        say("time-synchronization", octets(apdu.time.date), octets(apdu.time.time))

    async def do_UTCTimeSynchronizationRequest(self, apdu) -> None:
        say("utc-time-synchronization", octets(apdu.time.date), octets(apdu.time.time))

    async def do_AtomicReadFileRequest(self, apdu) -> None:
        access = apdu.accessMethod
        if access.streamAccess is not None:
            start = access.streamAccess.fileStartPosition
            data = STREAM[start:start + access.streamAccess.requestedOctetCount]
            method = AtomicReadFileACKAccessMethodChoice(
                streamAccess=AtomicReadFileACKAccessMethodStreamAccess(fileStartPosition=start, fileData=data))
            end = start + len(data) >= len(STREAM)
        else:
            start = access.recordAccess.fileStartRecord
            records = RECORDS[start:start + access.recordAccess.requestedRecordCount]
            method = AtomicReadFileACKAccessMethodChoice(
                recordAccess=AtomicReadFileACKAccessMethodRecordAccess(
                    fileStartRecord=start, returnedRecordCount=len(records), fileRecordData=records))
            end = start + len(records) >= len(RECORDS)
        await self.response(AtomicReadFileACK(endOfFile=end, accessMethod=method, context=apdu))

    async def do_AtomicWriteFileRequest(self, apdu) -> None:
        access = apdu.accessMethod
        if access.streamAccess is not None:
            start = access.streamAccess.fileStartPosition
            say("write-stream", start, bytes(access.streamAccess.fileData).hex())
            ack = AtomicWriteFileACK(fileStartPosition=start, context=apdu)
        else:
            record = access.recordAccess
            start = record.fileStartRecord
            say("write-record", start, record.recordCount, ",".join(bytes(r).hex() for r in record.fileRecordData))
            ack = AtomicWriteFileACK(fileStartRecord=start, context=apdu)
        await self.response(ack)


async def main(address: str, instance: int) -> None:
    device = DeviceObject(
        objectIdentifier=("device", instance),
        objectName=f"services-{instance}",
        vendorIdentifier=999,
        maxApduLengthAccepted=1024,
        segmentationSupported="noSegmentation",
    )
    device._dcc_password = PASSWORD
    app = ServicesApplication(device, IPv4Address(address))
    await serve_until_stdin_closes(app)


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1], int(sys.argv[2])))
