"""The audit methods: request mappings checked at the call with every offending
value named by its path, the octets sent, and acknowledgements as dicts."""

import collections.abc
import types

import pytest

from varno_bacnet import (
    AuditOperation,
    BACnetClient,
    BACnetTimeStamp,
    BacnetError,
    BacnetRejectError,
    ErrorClass,
    ErrorCode,
    ObjectIdentifier,
    ObjectType,
    PropertyIdentifier,
)

from support import complex_ack_to, service_peer_fixture, simple_ack_to, started_client_fixture

NOT_STARTED = "client not started \u2014 use 'async with'"
ADDR = "127.0.0.62:47808"
NOBODY = "127.0.0.63:47999"
DEV = ObjectIdentifier(ObjectType.DEVICE, 5)
LOG = ObjectIdentifier(ObjectType.AUDIT_LOG, 1)
N0 = "request.notifications[0]"
Q = "request.query_parameters"


# ---- a scripted peer ----


peer = service_peer_fixture("127.0.0.62")
client = started_client_fixture(2000)


# ---- request mappings ----

DROP = object()


def note(**changes):
    """A valid notification with the given keys changed (DROP removes one)."""
    n = {
        "source_device": {"kind": "device", "object_identifier": DEV},
        "operation": AuditOperation.WRITE,
        "target_device": {"kind": "address", "network_number": 5, "mac_address": b"\x0a"},
    }
    n.update(changes)
    return {key: value for key, value in n.items() if value is not DROP}


def notes(*items):
    return {"notifications": list(items)}


FULL_NOTE = note(
    source_timestamp=BACnetTimeStamp.sequence_number(7),
    target_timestamp=BACnetTimeStamp.date_time((2024, 12, 15, 2), (10, 30, 0, 0)),
    source_object=ObjectIdentifier(ObjectType.ANALOG_VALUE, 1),
    source_comment="from the panel",
    target_comment="",
    invoke_id=255,
    source_user_id=65535,
    source_user_role=0,
    target_object=ObjectIdentifier(ObjectType.ANALOG_VALUE, 2),
    target_property={"property_identifier": PropertyIdentifier.PRESENT_VALUE, "property_array_index": 3},
    target_priority=16,
    target_value=b"\x44\x42\x28\x00\x00",
    current_value=b"\x44\x00\x00\x00\x00",
    result=(ErrorClass.PROPERTY, ErrorCode.WRITE_ACCESS_DENIED),
)


def lacking(mapping, key):
    return {k: v for k, v in mapping.items() if k != key}


NOTIFICATION_REFUSALS = [
    (5, TypeError, "request must be a mapping"),
    ({}, ValueError, "request is missing required key 'notifications'"),
    ({"notifications": [note()], "extra": 1}, ValueError, "request contains unknown key 'extra'"),
    ({"notifications": (note(),)}, TypeError, "request.notifications must be a list"),
    (notes(), ValueError, "request.notifications count must be 1..=10000, got 0"),
    (notes(*[note()] * 10001), ValueError, "request.notifications count must be 1..=10000, got 10001"),
    (notes(note(operation=DROP, target_device=DROP)), ValueError, f"{N0} is missing required key 'operation'"),
    (notes(note(), note(), note(foo=1)), ValueError, "request.notifications[2] contains unknown key 'foo'"),
    (notes(note(), note(invoke_id=-1), note(foo=1)), ValueError,
     "request.notifications[1].invoke_id must be 0..=255, got -1"),
    (notes({**note(), 1: 2}), TypeError, f"{N0} mapping keys must be strings"),
    (notes([1]), TypeError, f"{N0} must be a mapping"),
    (notes(note(invoke_id=True)), TypeError, f"{N0}.invoke_id must be an integer"),
    (notes(note(invoke_id=1.0)), TypeError, f"{N0}.invoke_id must be an integer"),
    (notes(note(invoke_id=256)), ValueError, f"{N0}.invoke_id must be 0..=255, got 256"),
    (notes(note(invoke_id=2**64)), ValueError, f"{N0}.invoke_id must be 0..=255, got {2**64}"),
    (notes(note(invoke_id=-2**127)), ValueError, f"{N0}.invoke_id must be 0..=255, got {-2**127}"),
    (notes(note(invoke_id=2**127)), ValueError, f"{N0}.invoke_id is outside the supported integer range"),
    (notes(note(invoke_id=-2**127 - 1)), ValueError, f"{N0}.invoke_id is outside the supported integer range"),
    (notes(note(source_user_id=65536)), ValueError, f"{N0}.source_user_id must be 0..=65535, got 65536"),
    (notes(note(target_priority=0)), ValueError, f"{N0}.target_priority must be 1..=16, got 0"),
    (notes(note(target_priority=17)), ValueError, f"{N0}.target_priority must be 1..=16, got 17"),
    # The priority is read first of all values.
    (notes(note(target_priority=0, source_device=None)), ValueError, f"{N0}.target_priority must be 1..=16, got 0"),
    (notes(note(source_device=None)), TypeError, f"{N0}.source_device must be a mapping"),
    (notes(note(operation=AuditOperation.from_raw(16))), ValueError,
     f"{N0}.operation must select a standard operation 0..=15 or proprietary operation 32..=63, got 16"),
    (notes(note(operation=AuditOperation.from_raw(64))), ValueError,
     f"{N0}.operation must select a standard operation 0..=15 or proprietary operation 32..=63, got 64"),
    (notes(note(operation=1)), TypeError, f"{N0}.operation must be an AuditOperation"),
    (notes(note(source_device={"kind": "device"})), ValueError,
     f"{N0}.source_device is missing required key 'object_identifier'"),
    (notes(note(source_device={"object_identifier": DEV, "other": 1})), ValueError,
     f"{N0}.source_device is missing required key 'kind'"),
    (notes(note(source_device={"kind": "Device", "object_identifier": DEV})), ValueError,
     f"{N0}.source_device.kind must be 'device' or 'address', got 'Device'"),
    (notes(note(source_device={"kind": 5, "object_identifier": DEV})), ValueError,
     f"{N0}.source_device.kind must be a valid discriminator"),
    (notes(note(source_device={"kind": "device", "object_identifier": (8, 5)})), TypeError,
     f"{N0}.source_device.object_identifier must be an ObjectIdentifier"),
    (notes(note(source_device={"kind": "device", "object_identifier": DEV, "network_number": 1})), ValueError,
     f"{N0}.source_device contains unknown key 'network_number'"),
    (notes(note(target_device={"kind": "address", "network_number": 65536, "mac_address": b""})), ValueError,
     f"{N0}.target_device.network_number must be 0..=65535, got 65536"),
    (notes(note(target_device={"kind": "address", "network_number": 1, "mac_address": bytearray(b"\x01")})),
     TypeError, f"{N0}.target_device.mac_address must be bytes"),
    (notes(note(target_device={"kind": "address", "network_number": 1, "mac_address": b"", "object_identifier": DEV})),
     ValueError, f"{N0}.target_device contains unknown key 'object_identifier'"),
    (notes(note(target_device={"kind": "address", "mac_address": b""})), ValueError,
     f"{N0}.target_device is missing required key 'network_number'"),
    (notes(note(source_comment=b"x")), TypeError, f"{N0}.source_comment must be a str"),
    (notes(note(target_property={"property_identifier": 85})), TypeError,
     f"{N0}.target_property.property_identifier must be a PropertyIdentifier"),
    (notes(note(target_property={"property_identifier": PropertyIdentifier.PRESENT_VALUE, "index": 1})),
     ValueError, f"{N0}.target_property contains unknown key 'index'"),
    (notes(note(target_property=PropertyIdentifier.PRESENT_VALUE)), TypeError,
     f"{N0}.target_property must be a mapping"),
    (notes(note(result=[ErrorClass.PROPERTY, ErrorCode.WRITE_ACCESS_DENIED])), TypeError,
     f"{N0}.result must be an (ErrorClass, ErrorCode) tuple"),
    (notes(note(result=(ErrorClass.PROPERTY,))), TypeError, f"{N0}.result must be an (ErrorClass, ErrorCode) tuple"),
    (notes(note(result=(ErrorCode.WRITE_ACCESS_DENIED, ErrorCode.WRITE_ACCESS_DENIED))), TypeError,
     f"{N0}.result[0] must be an ErrorClass"),
    (notes(note(result=(ErrorClass.PROPERTY, ErrorClass.PROPERTY))), TypeError, f"{N0}.result[1] must be an ErrorCode"),
    (notes(note(source_timestamp=5)), TypeError, f"{N0}.source_timestamp must be a BACnetTimeStamp"),
    (notes(note(target_value=bytearray(b"\x21\x01"))), TypeError, f"{N0}.target_value must be bytes"),
]


@pytest.mark.parametrize("request_, error, message", NOTIFICATION_REFUSALS)
@pytest.mark.parametrize("method", ["confirmed_audit_notification_typed", "unconfirmed_audit_notification_typed"])
@pytest.mark.asyncio
async def test_notification_mappings_refused_at_the_call(method, request_, error, message):
    # A bad address is not looked at: the request's error comes first.
    with pytest.raises(error) as caught:
        getattr(BACnetClient(), method)("not an address", request_)
    assert str(caught.value) == message


NOTIFICATIONS_ACCEPTED = [
    notes(note()),
    notes(FULL_NOTE),
    notes(*[note()] * 10000),
    notes(*(note(operation=AuditOperation.from_raw(raw)) for raw in (0, 15, 32, 63))),
    notes(note(target_priority=1, invoke_id=0, target_value=b"", current_value=b"")),
    # None stands for an absent optional key.
    notes(note(**{key: None for key in FULL_NOTE if key not in note()})),
    notes(note(target_device={"kind": "address", "network_number": 0, "mac_address": b""})),
    notes(note(target_property={"property_identifier": PropertyIdentifier.PRESENT_VALUE})),
    # Any collections.abc.Mapping is a mapping.
    types.MappingProxyType(notes(types.MappingProxyType(note(
        source_device=types.MappingProxyType({"kind": "device", "object_identifier": DEV}))))),
]


class Refusing(collections.abc.Mapping):
    """A mapping whose item access fails with its own error."""

    def __init__(self, data):
        self.data = data

    def __getitem__(self, key):
        raise LookupError(f"no {key} today")

    def __iter__(self):
        return iter(self.data)

    def __len__(self):
        return len(self.data)


@pytest.mark.asyncio
async def test_errors_of_the_callers_mappings_pass_unchanged():
    with pytest.raises(LookupError, match="^no notifications today$"):
        BACnetClient().confirmed_audit_notification_typed(ADDR, Refusing(notes(note())))
    with pytest.raises(LookupError, match="^no kind today$"):
        BACnetClient().audit_log_query_typed(ADDR, query(query_parameters=Refusing(by_target())))


@pytest.mark.parametrize("request_", NOTIFICATIONS_ACCEPTED)
@pytest.mark.asyncio
async def test_notification_mappings_accepted(request_):
    for method in ("confirmed_audit_notification_typed", "unconfirmed_audit_notification_typed"):
        with pytest.raises(RuntimeError) as caught:
            await getattr(BACnetClient(), method)(ADDR, request_)
        assert str(caught.value) == NOT_STARTED


def query(**changes):
    q = {"audit_log": LOG, "query_parameters": by_target(), "requested_count": 10}
    q.update(changes)
    return {key: value for key, value in q.items() if value is not DROP}


def by_target(**changes):
    p = {"kind": "by_target", "target_device_identifier": DEV, "successful_actions_only": False}
    p.update(changes)
    return {key: value for key, value in p.items() if value is not DROP}


def by_source(**changes):
    p = {"kind": "by_source", "source_device_identifier": DEV, "successful_actions_only": True}
    p.update(changes)
    return p


ADDRESS_MAPPING = {"kind": "address", "network_number": 1, "mac_address": b"\x01\x02"}

QUERY_REFUSALS = [
    ([], TypeError, "request must be a mapping"),
    (query(requested_count=DROP), ValueError, "request is missing required key 'requested_count'"),
    (query(requested_count=DROP, query_parameters=DROP), ValueError,
     "request is missing required key 'query_parameters'"),
    (query(extra=1), ValueError, "request contains unknown key 'extra'"),
    (query(start_at_sequence_number=4294967296), ValueError,
     "request.start_at_sequence_number must be 0..=4294967295, got 4294967296"),
    (query(requested_count=65536), ValueError, "request.requested_count must be 0..=65535, got 65536"),
    (query(requested_count=None), TypeError, "request.requested_count must be an integer"),
    (query(audit_log=(61, 1)), TypeError, "request.audit_log must be an ObjectIdentifier"),
    (query(query_parameters=5), TypeError, f"{Q} must be a mapping"),
    (query(query_parameters=by_target(kind="by_time")), ValueError,
     f"{Q}.kind must be 'by_target' or 'by_source', got 'by_time'"),
    (query(query_parameters=by_target(kind=DROP, unknown=1)), ValueError, f"{Q} is missing required key 'kind'"),
    (query(query_parameters=by_target(successful_actions_only=DROP)), ValueError,
     f"{Q} is missing required key 'successful_actions_only'"),
    (query(query_parameters=by_target(successful_actions_only=1)), TypeError,
     f"{Q}.successful_actions_only must be a bool"),
    (query(query_parameters=by_target(target_property_identifier=85, target_device_identifier=5)), TypeError,
     f"{Q}.target_property_identifier must be a PropertyIdentifier"),
    (query(query_parameters=by_target(target_device_identifier=5)), TypeError,
     f"{Q}.target_device_identifier must be an ObjectIdentifier"),
    (query(query_parameters=by_target(operations=65536)), ValueError,
     f"{Q}.operations: value out of range: BACnetAuditOperationFlags: reserved bits 16-31 must be zero"),
    (query(query_parameters=by_target(operations=-1)), ValueError,
     f"{Q}.operations must be 0..=18446744073709551615, got -1"),
    (query(query_parameters=by_target(operations=2**64)), ValueError,
     f"{Q}.operations must be 0..=18446744073709551615, got {2**64}"),
    (query(query_parameters=by_target(target_priority=0)), ValueError, f"{Q}.target_priority must be 1..=16, got 0"),
    (query(query_parameters=by_target(target_array_index=-1)), ValueError,
     f"{Q}.target_array_index must be 0..=18446744073709551615, got -1"),
    (query(query_parameters=by_target(target_device_address={**ADDRESS_MAPPING, "kind": "device"})), ValueError,
     f"{Q}.target_device_address.kind must be 'address', got 'device'"),
    (query(query_parameters=by_target(target_device_address={"kind": "address", "object_identifier": DEV})),
     ValueError, f"{Q}.target_device_address contains unknown key 'object_identifier'"),
    (query(query_parameters=by_target(target_device_address=b"\x01")), TypeError,
     f"{Q}.target_device_address must be a mapping"),
    (query(query_parameters=by_target(source_device_identifier=DEV)), ValueError,
     f"{Q} contains unknown key 'source_device_identifier'"),
    (query(query_parameters=by_source(target_priority=1)), ValueError, f"{Q} contains unknown key 'target_priority'"),
    (query(query_parameters=by_source(source_device_address={**ADDRESS_MAPPING, "network_number": -1})), ValueError,
     f"{Q}.source_device_address.network_number must be 0..=65535, got -1"),
    (query(query_parameters=by_source(source_object_identifier="AV1")), TypeError,
     f"{Q}.source_object_identifier must be an ObjectIdentifier"),
]


@pytest.mark.parametrize("request_, error, message", QUERY_REFUSALS)
@pytest.mark.asyncio
async def test_query_mappings_refused_at_the_call(request_, error, message):
    with pytest.raises(error) as caught:
        BACnetClient().audit_log_query_typed("not an address", request_)
    assert str(caught.value) == message


@pytest.mark.parametrize(
    "request_",
    [
        query(start_at_sequence_number=4294967295, requested_count=65535),
        query(start_at_sequence_number=None, requested_count=0),
        query(query_parameters=by_target(operations=65535, target_device_address=None, target_priority=16)),
        query(query_parameters=by_target(operations=2**32, target_array_index=2**64 - 1,
                                         target_property_identifier=PropertyIdentifier.PRESENT_VALUE)),
        query(query_parameters=by_source(source_device_address=ADDRESS_MAPPING, operations=None)),
    ],
)
@pytest.mark.asyncio
async def test_query_mappings_accepted(request_):
    with pytest.raises(RuntimeError) as caught:
        await BACnetClient().audit_log_query_typed(ADDR, request_)
    assert str(caught.value) == NOT_STARTED


@pytest.mark.parametrize(
    "name, args, error",
    [
        ("audit_log_query", (ADDR, "abc"), TypeError),
        ("confirmed_audit_notification", (ADDR, [1, 256]), OverflowError),
        ("unconfirmed_audit_notification", (ADDR,), TypeError),
        ("audit_log_query_typed", (5, query()), TypeError),
    ],
)
@pytest.mark.asyncio
async def test_raw_argument_refusals(name, args, error):
    with pytest.raises(error):
        getattr(BACnetClient(), name)(*args)


@pytest.mark.parametrize(
    "name, payload",
    [
        ("audit_log_query", [1, 2, 255]),
        ("confirmed_audit_notification", b""),
        ("unconfirmed_audit_notification", bytearray(b"\x01")),
        ("audit_log_query_typed", query()),
        ("confirmed_audit_notification_typed", notes(note())),
        ("unconfirmed_audit_notification_typed", notes(note())),
    ],
)
@pytest.mark.asyncio
async def test_the_address_is_read_when_awaited(name, payload):
    pending = getattr(BACnetClient(), name)("not an address", payload)
    with pytest.raises(ValueError):
        await pending


def test_docstrings():
    assert BACnetClient.audit_log_query.__doc__.startswith(
        "Send an AuditLogQuery request (raw service data). Returns raw response bytes.\n\n")
    assert len(BACnetClient.audit_log_query.__doc__.split("\n")) == 5
    assert BACnetClient.confirmed_audit_notification.__doc__.startswith(
        "Send a ConfirmedAuditNotification request (raw service data).\n\n")
    assert "AuditNotification-Request" in BACnetClient.unconfirmed_audit_notification.__doc__
    assert BACnetClient.audit_log_query_typed.__doc__ == (
        "Send an AuditLogQuery from a validated mapping and return a typed mapping ACK.")
    assert BACnetClient.confirmed_audit_notification_typed.__doc__ == (
        "Send a ConfirmedAuditNotification from a validated Python mapping.")
    assert BACnetClient.unconfirmed_audit_notification_typed.__doc__ == (
        "Send an UnconfirmedAuditNotification from a validated Python mapping.")


# ---- on the wire ----

DEV_OCTETS = b"\x02\x00\x00\x05"
LOG_OCTETS = b"\x0f\x40\x00\x01"
# source [2] device 5, operation [4] WRITE, target [10] network 5, MAC 0a
MINIMAL_NOTE = b"\x2e\x0c" + DEV_OCTETS + b"\x2f" + b"\x49\x01" + b"\xae\x1e\x21\x05\x61\x0a\x1f\xaf"


@pytest.mark.asyncio
async def test_typed_and_raw_notifications_send_the_same_service_data(client, peer):
    peer.answers[32] = simple_ack_to(32)
    assert await client.confirmed_audit_notification_typed(peer.address, notes(note())) is None
    typed = peer.confirmed(32)
    assert typed == b"\x0e" + MINIMAL_NOTE + b"\x0f"
    assert await client.confirmed_audit_notification(peer.address, typed) is None
    assert peer.confirmed(32) == typed

    assert await client.unconfirmed_audit_notification_typed(peer.address, notes(note(), note())) is None
    pair = peer.unconfirmed(12)
    assert pair == b"\x0e" + MINIMAL_NOTE * 2 + b"\x0f"
    assert await client.unconfirmed_audit_notification(peer.address, pair) is None
    assert peer.unconfirmed(12) == pair


@pytest.mark.asyncio
async def test_raw_methods_send_octets_unchecked(client, peer):
    peer.answers[33] = simple_ack_to(33)
    assert await client.audit_log_query(peer.address, b"") == b""
    assert peer.confirmed(33) == b""
    peer.answers[33] = complex_ack_to(33, b"\x01\x02")  # no AuditLogQuery-ACK
    answer = await client.audit_log_query(peer.address, [0xFF])
    assert answer == b"\x01\x02" and type(answer) is bytes
    assert peer.confirmed(33) == b"\xff"
    with pytest.raises(BacnetError, match="^decoding error at offset"):
        await client.audit_log_query_typed(peer.address, query())
    peer.confirmed(33)

    peer.answers[32] = simple_ack_to(32)
    assert await client.confirmed_audit_notification(peer.address, b"\x00\x01") is None
    assert peer.confirmed(32) == b"\x00\x01"
    peer.answers[32] = lambda invoke: bytes([0x60, invoke, 0x04])
    with pytest.raises(BacnetRejectError):
        await client.confirmed_audit_notification(peer.address, b"\x00")
    assert await client.unconfirmed_audit_notification(NOBODY, b"\x00") is None
    assert await client.unconfirmed_audit_notification_typed(NOBODY, notes(note())) is None


@pytest.mark.parametrize(
    "request_, data",
    [
        (query(), b"\x0c" + LOG_OCTETS + b"\x1e\x0e\x0c" + DEV_OCTETS + b"\x79\x00\x0f\x1f\x39\x0a"),
        (query(start_at_sequence_number=300, requested_count=0,
               query_parameters=by_source(operations=(1 << 1) | (1 << 32))),
         b"\x0c" + LOG_OCTETS + b"\x1e\x1e\x0c" + DEV_OCTETS + b"\x3d\x06\x07\x40\x00\x00\x00\x80\x49\x01\x1f\x1f"
         b"\x2a\x01\x2c\x39\x00"),
    ],
)
@pytest.mark.asyncio
async def test_query_requests_on_the_wire(client, peer, request_, data):
    peer.answers[33] = complex_ack_to(33, b"\x0c" + LOG_OCTETS + b"\x1e\x1f\x29\x01")
    result = await client.audit_log_query_typed(peer.address, request_)
    assert peer.confirmed(33) == data
    assert list(result.items()) == [("audit_log", LOG), ("records", []), ("no_more_items", True)]


def record(sequence, stamp, datum):
    return b"\x09" + bytes([sequence]) + b"\x1e\x0e" + stamp + b"\x0f\x1e" + datum + b"\x1f\x1f"


DEC_15_2024 = b"\xa4\x7c\x0c\x0f\x02\xb4\x0a\x1e\x00\x00"
UNSPECIFIED = b"\xa4\xff\xff\xff\xff\xb4\xff\xff\xff\xff"


@pytest.mark.asyncio
async def test_query_acknowledgement_records(client, peer):
    ack = (b"\x0c" + LOG_OCTETS + b"\x1e"
           + record(1, DEC_15_2024, b"\x0a\x05\xa0")  # log-disabled and log-interrupted
           + record(2, UNSPECIFIED, b"\x2c\xc0\x60\x00\x00")  # a time change of -3.5 s
           + record(3, DEC_15_2024, b"\x1e" + MINIMAL_NOTE + b"\x1f")
           + b"\x1f\x29\x00")
    peer.answers[33] = complex_ack_to(33, ack)
    result = await client.audit_log_query_typed(peer.address, query())
    assert result["no_more_items"] is False
    first, second, third = result["records"]
    assert first == {"sequence_number": 1, "record": {
        "timestamp": ((2024, 12, 15, 2), (10, 30, 0, 0)), "datum": {"kind": "log_status", "log_status": 5}}}
    assert second["record"] == {"timestamp": ((255, 255, 255, 255), (255, 255, 255, 255)),
                                "datum": {"kind": "time_change", "time_change": -3.5}}
    assert type(second["record"]["datum"]["time_change"]) is float
    datum = third["record"]["datum"]
    assert list(datum) == ["kind", "audit_notification"]
    n = datum["audit_notification"]
    assert list(n) == ["source_timestamp", "target_timestamp", "source_device", "source_object", "operation",
                       "source_comment", "target_comment", "invoke_id", "source_user_id", "source_user_role",
                       "target_device", "target_object", "target_property", "target_priority", "target_value",
                       "current_value", "result"]
    assert {key: value for key, value in n.items() if value is not None} == note()
    assert list(n["source_device"]) == ["kind", "object_identifier"]
    assert list(n["target_device"]) == ["kind", "network_number", "mac_address"]


@pytest.mark.parametrize("given", [FULL_NOTE, note(operation=AuditOperation.from_raw(63),
                                                   target_property={"property_identifier": PropertyIdentifier.UNITS},
                                                   target_device={"kind": "address", "network_number": 0,
                                                                  "mac_address": b""})])
@pytest.mark.asyncio
async def test_a_logged_notification_is_sent_again_as_it_came(client, peer, given):
    # The notification as encoded, read back from a log record, sent again.
    assert await client.unconfirmed_audit_notification_typed(peer.address, notes(given)) is None
    encoded = peer.unconfirmed(12)[1:-1]
    peer.answers[33] = complex_ack_to(33, b"\x0c" + LOG_OCTETS + b"\x1e"
                                   + record(9, DEC_15_2024, b"\x1e" + encoded + b"\x1f") + b"\x1f\x29\x01")
    result = await client.audit_log_query_typed(peer.address, query())
    peer.confirmed(33)
    read_back = result["records"][0]["record"]["datum"]["audit_notification"]
    assert read_back["target_property"]["property_array_index"] == given["target_property"].get("property_array_index")
    if len(given) == 17:
        assert read_back == given
    assert await client.unconfirmed_audit_notification_typed(peer.address, notes(read_back)) is None
    assert peer.unconfirmed(12)[1:-1] == encoded
