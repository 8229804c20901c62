"""BACnetServer.add_staging and add_audit_log: the argument checks and the
stack's refusals, a Staging object driving its targets in a running server,
and Audit Logs over snapshot files in a temporary directory."""

import os

import pytest

import varno_bacnet as v
from varno_bacnet import BACnetServer, ObjectIdentifier, ObjectType, PropertyIdentifier, PropertyValue

from support import conversion_note

HOST = "127.0.0.94"
P = PropertyIdentifier
PV = P.PRESENT_VALUE
BV1 = ObjectIdentifier(ObjectType.BINARY_VALUE, 1)
BV2 = ObjectIdentifier(ObjectType.BINARY_VALUE, 2)
AI1 = ObjectIdentifier(ObjectType.ANALOG_INPUT, 1)
STAGING = ObjectIdentifier(ObjectType.STAGING, 1)
AUDIT_LOG = ObjectIdentifier(ObjectType.AUDIT_LOG, 1)

ADD_AFTER_START = r"^cannot add objects after start\(\) \u2014 server is already running$"
TWO_STAGES = [(10.0, [True], 1.0), (20.0, [True], 1.0)]


def server():
    return BACnetServer(6301, "staging-device", HOST, 0, "127.255.255.255")


def staging_args(**changes):
    """The arguments of an accepted add_staging call, with `changes`."""
    args = dict(instance=1, name="stages", present_value=50.0, min_present_value=0.0, units=95,
                priority_for_writing=8, stages=TWO_STAGES, target_references=[BV1])
    args.update(changes)
    return args


def protocol_error(caught):
    return caught.value.error_class, caught.value.error_code


@pytest.mark.parametrize(
    "changes, error, text, noted",
    [
        ({"instance": -1}, OverflowError, "^-1 is outside 0..=4294967295", "instance"),
        ({"name": 5}, TypeError, "^expected str, not 'int'", "name"),
        ({"present_value": "1"}, TypeError, "must be real number, not str", "present_value"),
        ({"min_present_value": None}, TypeError, "must be real number, not NoneType", "min_present_value"),
        ({"units": 2**32}, OverflowError, "outside 0..=4294967295", "units"),
        ({"priority_for_writing": 256}, OverflowError, "^256 is outside 0..=255", "priority_for_writing"),
        ({"stages": "abc"}, TypeError, "^expected a sequence", "stages"),
        ({"stages": [(10.0, [True])]}, TypeError, "^expected a sequence of .limit, values, deadband. tuples",
         "stages"),
        ({"stages": [[10.0, [True], 1.0]]}, TypeError, "not 'list'", "stages"),
        ({"stages": [(10.0, "a", 1.0)]}, TypeError, "^expected a sequence of bool", "stages"),
        ({"stages": [(10.0, [1], 1.0)]}, TypeError, "^expected bool, not 'int'", "stages"),
        ({"stages": [("x", [True], 1.0)]}, TypeError, "must be real number, not str", "stages"),
        ({"target_references": "abc"}, TypeError, "^expected a sequence", "target_references"),
        ({"target_references": [5]}, TypeError, "^expected ObjectIdentifier, not 'int'", "target_references"),
        ({"stage_names": "abc"}, TypeError, "^expected a sequence", "stage_names"),
        ({"stage_names": ["a", 1]}, TypeError, "^expected str, not 'int'", "stage_names"),
    ],
)
def test_add_staging_conversions(changes, error, text, noted):
    s = server()
    with pytest.raises(error, match=text) as raised:
        s.add_staging(**staging_args(**changes))
    assert conversion_note(raised) == noted
    assert s._pending_registration_count() == 0


RANGE, OPTIONAL = 37, 45


@pytest.mark.parametrize(
    "changes",
    [
        {"present_value": float("nan")},
        {"priority_for_writing": 0},
        {"priority_for_writing": 17},
        {"stage_names": ["only one"]},
        {"target_references": [ObjectIdentifier(ObjectType.ANALOG_OUTPUT, 1)]},
        {"stages": [(10.0, [True], 1.0)]},
        {"stages": [(10.0, [True], 1.0), (10.0, [True], 1.0)]},
        {"stages": [(10.0, [True], 6.0), (20.0, [True], 5.0)]},  # the bands overlap
        {"stages": [(10.0, [True, True], 1.0), (20.0, [True, True], 1.0)]},
        {"stages": [(10.0, [True], -1.0), (20.0, [True], 1.0)]},
        {"min_present_value": 9.0},
        # The configuration is looked at before the instance.
        {"instance": 4194304, "priority_for_writing": 0},
    ],
)
def test_add_staging_refused_configuration(changes):
    s = server()
    with pytest.raises(v.BacnetProtocolError, match=r"^BACnet error: class=2 code=37$") as caught:
        s.add_staging(**staging_args(**changes))
    assert protocol_error(caught) == (2, RANGE)
    assert s._pending_registration_count() == 0


def test_add_staging_accepted_shapes():
    s = server()
    s.add_staging(**staging_args(stage_names=None))
    s.add_staging(**staging_args(instance=2, stages=((10.0, (), 1.0), (20.0, (), 1.0)), target_references=()))
    s.add_staging(**staging_args(instance=3, stage_names=["low", "high"], priority_for_writing=16))
    assert s._pending_registration_count() == 3
    with pytest.raises(v.BacnetError, match=r"^value out of range: instance number 4194304 exceeds max 4194303$"):
        s.add_staging(**staging_args(instance=4194304))
    with pytest.raises(ValueError, match=r"^duplicate object identifier"):
        s.add_staging(**staging_args())
    with pytest.raises(TypeError, match="missing 1 required argument: 'target_references'"):
        s.add_staging(1, "a", 1.0, 0.0, 95, 8, TWO_STAGES)
    assert s._pending_registration_count() == 3


@pytest.mark.asyncio
async def test_staging_drives_its_targets():
    s = server()
    s.add_binary_value(1, "first stage")
    s.add_binary_value(2, "second stage")
    s.add_staging(**staging_args(stages=[(10.0, [True, False], 1.0), (20.0, [True, True], 1.0)],
                                 target_references=[BV1, BV2], stage_names=["one", "two"]))
    s.add_staging(**staging_args(instance=2, name="floor", present_value=-5.0,
                                 stages=[(10.0, [], 1.0), (20.0, [], 1.0)], target_references=[]))
    await s.start()
    try:
        # Present_Value 50 is brought down to the last limit, and the start
        # writes the targets of the stage it selects.
        assert await s.read_property(STAGING, PV) == PropertyValue.real(20.0)
        assert await s.read_property(BV1, PV) == PropertyValue.enumerated(1)
        assert await s.read_property(BV2, PV) == PropertyValue.enumerated(1)
        assert await s.read_property(BV2, P.PRIORITY_ARRAY, 8) == PropertyValue.enumerated(1)
        # ... and brought up to Min_Pres_Value.
        assert await s.read_property(ObjectIdentifier(ObjectType.STAGING, 2), PV) == PropertyValue.real(0.0)

        await s.write_property_local(STAGING, PV, PropertyValue.real(5.0))
        assert await s.read_property(STAGING, PV) == PropertyValue.real(5.0)
        assert await s.read_property(BV1, PV) == PropertyValue.enumerated(1)
        assert await s.read_property(BV2, PV) == PropertyValue.enumerated(0)
    finally:
        await s.stop()


@pytest.mark.parametrize(
    "args, error, text",
    [
        ((1, "a", ""), v.BacnetError, r"^value out of range: AuditLog persistence base path must not be empty$"),
        # The path is looked at before the instance.
        ((4194304, "a", ""), v.BacnetError, r"AuditLog persistence base path must not be empty"),
        ((4194304, "a", "{dir}/log"), v.BacnetError,
         r"^value out of range: instance number 4194304 exceeds max 4194303$"),
        ((1, "a", "{dir}/log", 10001), v.BacnetError, r"^value out of range: AuditLog capacity 10001 exceeds 10000$"),
        ((1, "a", "{dir}/log", -1), OverflowError, "while processing 'buffer_size'"),
        ((1, "a", b"log"), TypeError, "while processing 'storage_path'"),
        ((1, 2, "{dir}/log"), TypeError, "while processing 'name'"),
        ((2**32, "a", "{dir}/log"), OverflowError, "while processing 'instance'"),
    ],
)
def test_add_audit_log_refusals(tmp_path, args, error, text):
    args = tuple(a.replace("{dir}", str(tmp_path)) if isinstance(a, str) else a for a in args)
    s = server()
    with pytest.raises(error, match=text):  # the message, then its notes
        s.add_audit_log(*args)
    assert s._pending_registration_count() == 0
    assert os.listdir(tmp_path) == []  # nothing refused touches the disk


@pytest.mark.parametrize("buffer_size", [0, 10000])
def test_add_audit_log_capacities(tmp_path, buffer_size):
    s = server()
    s.add_audit_log(1, "a", str(tmp_path / "log"), buffer_size)
    assert s._pending_registration_count() == 1


@pytest.mark.asyncio
async def test_audit_log_over_its_snapshot_files(tmp_path):
    base = tmp_path / "nested" / "audit"
    s = server()
    s.add_audit_log(1, "audit", str(base))
    # The first snapshot (generation 1) is written at once, the parents made.
    assert sorted(os.listdir(base.parent)) == ["audit.lock", "audit.slot1"]

    # The store is locked while the object lives: another Audit Log on the
    # same files is refused, in this server or in another.
    other = server()
    for registering in (lambda: s.add_audit_log(2, "again", str(base)),
                        lambda: other.add_audit_log(1, "audit", str(base))):
        with pytest.raises(v.BacnetError, match="is in use by another Audit Log"):
            registering()
    assert s._pending_registration_count() == 1 and other._pending_registration_count() == 0

    await s.start()
    try:
        assert await s.read_property(AUDIT_LOG, P.RECORD_COUNT) == PropertyValue.unsigned(0)
        assert await s.read_property(AUDIT_LOG, P.BUFFER_SIZE) == PropertyValue.unsigned(100)
        assert await s.read_property(AUDIT_LOG, P.LOG_ENABLE) == PropertyValue.boolean(True)
        with pytest.raises(RuntimeError, match=ADD_AFTER_START):
            s.add_audit_log(2, "late", str(tmp_path / "late"))
    finally:
        await s.stop()

    # The stopped server let go of its object, so its files are free again:
    # the snapshot must match the identity and capacity it was made with.
    with pytest.raises(v.BacnetError,
                       match=r"^encoding error: AuditLog persisted identity or capacity does not match configuration$"):
        other.add_audit_log(1, "audit", str(base), 50)
    other.add_audit_log(1, "audit", str(base))
    assert other._pending_registration_count() == 1
