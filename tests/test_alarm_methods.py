"""BACnetClient.acknowledge_alarm, acknowledge_alarm_request,
get_event_information, get_alarm_summary, get_enrollment_summary and
life_safety_operation: the checks at the call, the requests on the wire, the
acknowledgements decoded from a scripted peer, and a bacpypes3 device that
serves them."""

import warnings

import pytest

import varno_bacnet as v
from varno_bacnet import (
    BACnetClient,
    BACnetTimeStamp,
    EnrollmentSummaryEventStateFilter,
    EventState,
    EventType,
    LifeSafetyOperation,
    ObjectIdentifier,
    ObjectType,
)

from support import assert_confirmed, client, complex_ack, scripted_peer_fixture, services_device_fixture, simple_ack

NOT_STARTED = "client not started \u2014 use 'async with'"
AI1 = ObjectIdentifier(ObjectType.ANALOG_INPUT, 1)
ADDRESS = "127.0.0.1:47808"
SEQUENCE_0 = BACnetTimeStamp.sequence_number(0)
DEPRECATED = ("BACnetClient.acknowledge_alarm() is deprecated; use acknowledge_alarm_request() with exact event "
              "and acknowledgment timestamps")


# ---- a scripted peer ----


peer = scripted_peer_fixture("127.0.0.10")


# ---- at the call ----

METHOD_TEXTS = {
    "acknowledge_alarm": (
        "($self, address, acknowledging_process_identifier, event_object_identifier, event_state_acknowledged, "
        "acknowledgment_source)",
        "Deprecated compatibility helper for acknowledging an alarm.\n\n"
        "This method fabricates SequenceNumber(0) for both timestamps. Use\n"
        "`acknowledge_alarm_request` with exact caller-supplied timestamps."),
    "acknowledge_alarm_request": (
        "($self, address, acknowledging_process_identifier, event_object_identifier, event_state_acknowledged, "
        "timestamp, acknowledgment_source, time_of_acknowledgment)",
        "Acknowledge an alarm on a remote device with both caller-supplied timestamps.\n\n"
        "`timestamp` must exactly echo the original event-notification timestamp;\n"
        "`time_of_acknowledgment` is the caller-selected acknowledgment time."),
    "get_event_information": ("($self, address, last_received_object_identifier=None)",
                              "Get event information from a remote device."),
    "get_alarm_summary": ("($self, address)",
                          "Get alarm summary from a remote device (deprecated service).\n\n"
                          "Returns a list of dicts with `object_id`, `alarm_state`, `acknowledged_transitions`."),
    "get_enrollment_summary": (
        "($self, address, acknowledgment_filter=0, event_state_filter=None, event_type_filter=None, "
        "min_priority=None, max_priority=None, notification_class_filter=None)",
        "Get enrollment summary from a remote device.\n\n"
        "`acknowledgment_filter`: 0=all, 1=acked, 2=not-acked.\n"
        "Returns a list of dicts with `object_id`, `event_type`, `event_state`, `priority`, `notification_class`."),
    "life_safety_operation": ("($self, address, requesting_process_identifier, requesting_source, operation, "
                              "object_identifier=None)",
                              "Send a LifeSafetyOperation request."),
}


@pytest.mark.parametrize("name", sorted(METHOD_TEXTS))
def test_signature_and_doc(name):
    method = getattr(BACnetClient, name)
    assert (method.__text_signature__, method.__doc__) == METHOD_TEXTS[name]


REQUEST = (ADDRESS, 1, AI1, 3, SEQUENCE_0, "op", SEQUENCE_0)


@pytest.mark.parametrize(
    "name, args, kwargs, error, text",
    [
        ("acknowledge_alarm", (ADDRESS, 1, AI1, EventState.OFFNORMAL, "op"), {}, TypeError,
         "event_state_acknowledged"),
        ("acknowledge_alarm", (ADDRESS, 2**32, AI1, 3, "op"), {}, OverflowError, "acknowledging_process_identifier"),
        ("acknowledge_alarm", (ADDRESS, 1, 5, 3, "op"), {}, TypeError, "event_object_identifier"),
        ("acknowledge_alarm", (ADDRESS, 1, AI1, 3, b"op"), {}, TypeError, "acknowledgment_source"),
        ("acknowledge_alarm_request", REQUEST[:3] + (EventState.OFFNORMAL,) + REQUEST[4:], {}, TypeError,
         "event_state_acknowledged"),
        ("acknowledge_alarm_request", REQUEST[:4] + (0,) + REQUEST[5:], {}, TypeError, "timestamp"),
        ("acknowledge_alarm_request", REQUEST[:6] + (None,), {}, TypeError, "time_of_acknowledgment"),
        ("acknowledge_alarm_request", REQUEST[:6], {}, TypeError, "time_of_acknowledgment"),
        # The one method that reads its address at the call.
        ("acknowledge_alarm_request", ("not an address",) + REQUEST[1:], {}, ValueError, None),
        ("get_event_information", (ADDRESS, 5), {}, TypeError, "last_received_object_identifier"),
        ("get_alarm_summary", (ADDRESS, AI1), {}, TypeError, None),
        ("get_enrollment_summary", (ADDRESS,), {"acknowledgment_filter": None}, TypeError, "acknowledgment_filter"),
        ("get_enrollment_summary", (ADDRESS,), {"acknowledgment_filter": -1}, OverflowError, "acknowledgment_filter"),
        ("get_enrollment_summary", (ADDRESS,), {"event_state_filter": 3}, TypeError, "event_state_filter"),
        ("get_enrollment_summary", (ADDRESS,), {"event_state_filter": EventState.FAULT}, TypeError,
         "event_state_filter"),
        ("get_enrollment_summary", (ADDRESS,), {"event_type_filter": 1}, TypeError, "event_type_filter"),
        ("get_enrollment_summary", (ADDRESS,), {"min_priority": 256}, OverflowError, "min_priority"),
        ("get_enrollment_summary", (ADDRESS,), {"max_priority": -1}, OverflowError, "max_priority"),
        ("get_enrollment_summary", (ADDRESS,), {"notification_class_filter": 2**32}, OverflowError,
         "notification_class_filter"),
        ("life_safety_operation", (ADDRESS, 1, "op", 1), {}, TypeError, "operation"),
        ("life_safety_operation", (ADDRESS, 1, None, LifeSafetyOperation.RESET), {}, TypeError, "requesting_source"),
        ("life_safety_operation", (ADDRESS, 1, "op", LifeSafetyOperation.RESET, 7), {}, TypeError,
         "object_identifier"),
    ],
)
@pytest.mark.asyncio
async def test_refused_at_the_call(name, args, kwargs, error, text):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        with pytest.raises(error, match=text):
            getattr(client(), name)(*args, **kwargs)
    # A bad argument is refused before the deprecation warning.
    assert [str(w.message) for w in caught] == []


@pytest.mark.parametrize(
    "name, args",
    [
        ("acknowledge_alarm_request", REQUEST[1:]),
        ("get_event_information", ()),
        ("get_alarm_summary", ()),
        ("get_enrollment_summary", ()),
        # The filters are tested only once the client is found started.
        ("get_enrollment_summary", (3,)),
        ("life_safety_operation", (1, "op", LifeSafetyOperation.RESET)),
    ],
)
@pytest.mark.asyncio
async def test_unstarted_client(name, args):
    with pytest.raises(RuntimeError) as caught:
        await getattr(client(), name)(ADDRESS, *args)
    assert str(caught.value) == NOT_STARTED
    if name != "acknowledge_alarm_request":
        awaitable = getattr(client(), name)("not an address", *args)
        with pytest.raises(ValueError):
            await awaitable


# ---- acknowledgements ----


@pytest.mark.asyncio
async def test_acknowledge_alarm_warns_and_sends_sequence_number_zero(peer):
    peer.answers = [simple_ack]
    async with client() as c:
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            with pytest.raises(DeprecationWarning) as caught:
                c.acknowledge_alarm(peer.address, 1, AI1, 3, "op")
            assert str(caught.value) == DEPRECATED
        with pytest.warns(DeprecationWarning, match="acknowledge_alarm_request"):
            awaitable = c.acknowledge_alarm(peer.address, 1, AI1, EventState.HIGH_LIMIT.to_raw(), "op")
        assert await awaitable is None
    # Only the second call reached the wire.
    assert len(peer.requests) == 1
    assert_confirmed(peer.requests[0], 0, "09 01 1c 00 00 00 01 29 03 3e 19 00 3f 4b 00 6f 70 5e 19 00 5f")


@pytest.mark.asyncio
async def test_acknowledge_alarm_request_sends_both_stamps_as_given(peer):
    peer.answers = [simple_ack, simple_ack]
    event_stamp = BACnetTimeStamp.date_time((2026, 3, 14, 6), (12, 30, 0, 0))
    async with client() as c:
        assert await c.acknowledge_alarm_request(peer.address, 70000, AI1, 0, event_stamp, "",
                                                 BACnetTimeStamp.sequence_number(513)) is None
        assert await c.acknowledge_alarm_request(
            peer.address, acknowledging_process_identifier=0, event_object_identifier=AI1,
            event_state_acknowledged=2**32 - 1, timestamp=BACnetTimeStamp.time(1, 2, 3, 4),
            acknowledgment_source="op", time_of_acknowledgment=event_stamp) is None
    assert_confirmed(peer.requests[0], 0, "0b 01 11 70 1c 00 00 00 01 29 00 3e 2e a4 7e 03 0e 06 b4 0c 1e 00 00 2f 3f"
                                          " 49 00 5e 1a 02 01 5f")
    assert_confirmed(peer.requests[1], 0, "09 00 1c 00 00 00 01 2c ff ff ff ff 3e 0c 01 02 03 04 3f 4b 00 6f 70"
                                          " 5e 2e a4 7e 03 0e 06 b4 0c 1e 00 00 2f 5f")


@pytest.mark.asyncio
async def test_acknowledge_alarm_request_address_is_read_before_the_client():
    # Parsed at the call even on a client that was never started.
    with pytest.raises(ValueError):
        client().acknowledge_alarm_request("127.0.0.1:99999", *REQUEST[1:])


# ---- event information and summaries ----


@pytest.mark.asyncio
async def test_get_event_information_returns_the_service_data(peer):
    answer = "0e 0c 00 00 00 01 19 00 2a 05 a0 3e 0c 01 02 03 04 19 00 19 00 3f 49 00 5a 05 e0 6e 21 01 21 02 21 03 6f 0f 19 01"
    peer.answers = [complex_ack(answer), complex_ack("0e 0f 19 00")]
    async with client() as c:
        first = await c.get_event_information(peer.address)
        last = await c.get_event_information(peer.address, last_received_object_identifier=AI1)
    assert type(first) is bytes and first == bytes.fromhex(answer)
    assert last == bytes.fromhex("0e 0f 19 00")
    assert_confirmed(peer.requests[0], 29, "")
    assert_confirmed(peer.requests[1], 29, "0c 00 00 00 01")


@pytest.mark.asyncio
async def test_get_alarm_summary_decodes_each_entry(peer):
    peer.answers = [
        complex_ack("c4 00 00 00 01 91 03 82 05 a0 c4 00 c0 00 07 91 01 82 05 e0"),
        complex_ack(""),
        complex_ack("c4 00 00 00 01 91 03"),
    ]
    async with client() as c:
        summaries = await c.get_alarm_summary(peer.address)
        assert await c.get_alarm_summary(peer.address) == []
        with pytest.raises(v.BacnetError, match="^decoding error at offset"):
            await c.get_alarm_summary(peer.address)
    assert summaries == [
        {"object_id": AI1, "alarm_state": EventState.HIGH_LIMIT,
         "acknowledged_transitions": {"unused_bits": 5, "data": b"\xa0"}},
        {"object_id": ObjectIdentifier(ObjectType.BINARY_INPUT, 7), "alarm_state": EventState.FAULT,
         "acknowledged_transitions": {"unused_bits": 5, "data": b"\xe0"}},
    ]
    assert [list(s) for s in summaries[:1]] == [["object_id", "alarm_state", "acknowledged_transitions"]]
    assert list(summaries[0]["acknowledged_transitions"]) == ["unused_bits", "data"]
    assert type(summaries[0]["alarm_state"]) is EventState
    assert_confirmed(peer.requests[0], 3, "")


@pytest.mark.parametrize(
    "kwargs, data",
    [
        ({}, "09 00"),
        # A lone priority makes no filter.
        ({"min_priority": 3}, "09 00"),
        ({"max_priority": 3}, "09 00"),
        ({"acknowledgment_filter": 2, "min_priority": 5, "max_priority": 5}, "09 02 4e 09 05 19 05 4f"),
        ({"acknowledgment_filter": 1, "event_state_filter": EnrollmentSummaryEventStateFilter.ACTIVE,
          "event_type_filter": EventType.from_raw(1000), "min_priority": 0, "max_priority": 255,
          "notification_class_filter": 7},
         "09 01 29 04 3a 03 e8 4e 09 00 19 ff 4f 59 07"),
    ],
)
@pytest.mark.asyncio
async def test_get_enrollment_summary_filters(peer, kwargs, data):
    peer.answers = [complex_ack("")]
    async with client() as c:
        assert await c.get_enrollment_summary(peer.address, **kwargs) == []
    assert_confirmed(peer.requests[0], 4, data)


@pytest.mark.parametrize(
    "kwargs, text",
    [
        ({"acknowledgment_filter": 3}, "EnrollmentSummary acknowledgmentFilter is an undefined enumeration"),
        ({"event_state_filter": EnrollmentSummaryEventStateFilter.from_raw(5)},
         "EnrollmentSummary eventStateFilter is an undefined enumeration"),
        ({"min_priority": 10, "max_priority": 5}, "EnrollmentSummary priorityFilter minimum exceeds maximum"),
    ],
)
@pytest.mark.asyncio
async def test_get_enrollment_summary_refuses_undefined_filters_when_awaited(peer, kwargs, text):
    async with client() as c:
        awaitable = c.get_enrollment_summary(peer.address, **kwargs)
        with pytest.raises(v.BacnetError) as caught:
            await awaitable
    assert type(caught.value) is v.BacnetError
    assert str(caught.value) == f"encoding error: {text}"
    assert peer.requests == []


@pytest.mark.asyncio
async def test_get_enrollment_summary_decodes_each_entry(peer):
    peer.answers = [complex_ack("c4 00 00 00 01 91 00 91 01 21 05 21 07 c4 00 00 00 02 91 0e 91 00 21 ff")]
    async with client() as c:
        summaries = await c.get_enrollment_summary(peer.address)
    assert summaries == [
        {"object_id": AI1, "event_type": EventType.CHANGE_OF_BITSTRING, "event_state": EventState.FAULT,
         "priority": 5, "notification_class": 7},
        {"object_id": ObjectIdentifier(ObjectType.ANALOG_INPUT, 2), "event_type": EventType.from_raw(14),
         "event_state": EventState.NORMAL, "priority": 255, "notification_class": None},
    ]
    assert list(summaries[1]) == ["object_id", "event_type", "event_state", "priority", "notification_class"]


# ---- life safety ----


@pytest.mark.asyncio
async def test_life_safety_operation(peer):
    peer.answers = [simple_ack, simple_ack, lambda invoke, service: bytes([0x50, invoke, service, 0x91, 2, 0x91, 9])]
    async with client() as c:
        assert await c.life_safety_operation(peer.address, 7, "op", LifeSafetyOperation.from_raw(200)) is None
        assert await c.life_safety_operation(peer.address, 7, "op", LifeSafetyOperation.RESET,
                                             object_identifier=AI1) is None
        with pytest.raises(v.BacnetProtocolError) as caught:
            await c.life_safety_operation(peer.address, 7, "op", LifeSafetyOperation.RESET, None)
    assert (caught.value.error_class, caught.value.error_code) == (2, 9)
    assert_confirmed(peer.requests[0], 27, "09 07 1b 00 6f 70 29 c8")
    assert_confirmed(peer.requests[1], 27, f"09 07 1b 00 6f 70 29 {LifeSafetyOperation.RESET.to_raw():02x} 3c 00 00 00 01")


# ---- against a bacpypes3 device ----

DEVICE_ADDRESS = "127.0.0.17:47825"


device = services_device_fixture("127.0.0.17/8:47825", 4324)


@pytest.mark.asyncio
async def test_acknowledgements_on_the_device(device):
    async with client() as c:
        with pytest.warns(DeprecationWarning):
            awaitable = c.acknowledge_alarm(DEVICE_ADDRESS, 9, AI1, EventState.HIGH_LIMIT.to_raw(), "op")
        assert await awaitable is None
        assert await device.printed("acknowledge-alarm") == "acknowledge-alarm 9 analog-input,1 high-limit 0 op 0"
        assert await c.acknowledge_alarm_request(DEVICE_ADDRESS, 10, AI1, 1, BACnetTimeStamp.sequence_number(7), "me",
                                                 BACnetTimeStamp.sequence_number(8)) is None
        assert await device.printed("acknowledge-alarm") == "acknowledge-alarm 10 analog-input,1 fault 7 me 8"
        assert await c.life_safety_operation(DEVICE_ADDRESS, 7, "op", LifeSafetyOperation.RESET, AI1) is None
        assert await device.printed("life-safety-operation") == "life-safety-operation 7 op reset analog-input,1"
        assert await c.life_safety_operation(DEVICE_ADDRESS, 8, "", LifeSafetyOperation.SILENCE) is None
        assert await device.printed("life-safety-operation") == "life-safety-operation 8  silence None"


@pytest.mark.asyncio
async def test_summaries_from_the_device(device):
    async with client() as c:
        alarms = await c.get_alarm_summary(DEVICE_ADDRESS)
        enrollments = await c.get_enrollment_summary(DEVICE_ADDRESS, 1, EnrollmentSummaryEventStateFilter.ACTIVE,
                                                     EventType.OUT_OF_RANGE, 3, 9, 4)
        assert await device.printed("get-enrollment-summary") == (
            "get-enrollment-summary acked active out-of-range (3, 9) 4")
        await c.get_enrollment_summary(DEVICE_ADDRESS, min_priority=3)
        assert await device.printed("get-enrollment-summary") == "get-enrollment-summary all None None None None"
        # bacpypes3 does not serve GetEventInformation.
        with pytest.raises(v.BacnetRejectError) as caught:
            await c.get_event_information(DEVICE_ADDRESS, AI1)
        assert caught.value.reason == 9
    assert alarms == [{"object_id": AI1, "alarm_state": EventState.HIGH_LIMIT,
                       "acknowledged_transitions": {"unused_bits": 5, "data": b"\x60"}}]
    assert enrollments == [
        {"object_id": AI1, "event_type": EventType.OUT_OF_RANGE, "event_state": EventState.LOW_LIMIT, "priority": 7,
         "notification_class": 3},
        {"object_id": ObjectIdentifier(ObjectType.BINARY_INPUT, 2), "event_type": EventType.CHANGE_OF_STATE,
         "event_state": EventState.NORMAL, "priority": 200, "notification_class": None},
    ]
