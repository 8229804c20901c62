"""The BACnetServer add methods: one object of every registrable type built,
started and read back (locally and over the wire), the values the further
parameters and the types' initial state give, argument refusals, and
registration refused while the server runs."""

import pytest
import pytest_asyncio

import varno_bacnet as v
from varno_bacnet import BACnetClient, BACnetServer, ObjectIdentifier, ObjectType, PropertyIdentifier, PropertyValue

from support import conversion_note

HOST = "127.0.0.111"
P = PropertyIdentifier
T = ObjectType
PV = PropertyValue
SOURCE = ObjectIdentifier(T.ANALOG_VALUE, 3)
UNSPECIFIED_DATE_TIME = PV.list([PV.date(2155, 255, 255, 255), PV.time(255, 255, 255, 255)])
# A BACnetTimeStamp: [2] the unspecified date and time.
UNSPECIFIED_TIME_STAMP = PV.application_data(b"\x2e\xa4" + b"\xff" * 4 + b"\xb4" + b"\xff" * 4 + b"\x2f")
ALL_TRANSITIONS = PV.bit_string(5, b"\xe0")
RUNNING = "^cannot add objects after start\\(\\) \u2014 server is already running$"

# method, object type, the arguments after instance and name
EVERY_TYPE = [
    ("add_analog_input", T.ANALOG_INPUT, ()),
    ("add_analog_output", T.ANALOG_OUTPUT, ()),
    ("add_analog_value", T.ANALOG_VALUE, ()),
    ("add_binary_input", T.BINARY_INPUT, ()),
    ("add_binary_output", T.BINARY_OUTPUT, ()),
    ("add_binary_value", T.BINARY_VALUE, ()),
    ("add_calendar", T.CALENDAR, ()),
    ("add_command", T.COMMAND, ()),
    ("add_event_enrollment", T.EVENT_ENROLLMENT, (999,)),
    ("add_file", T.FILE, ()),
    ("add_group", T.GROUP, ()),
    ("add_loop", T.LOOP, ()),
    ("add_multistate_input", T.MULTI_STATE_INPUT, (3,)),
    ("add_multistate_output", T.MULTI_STATE_OUTPUT, (2,)),
    ("add_notification_class", T.NOTIFICATION_CLASS, ()),
    ("add_program", T.PROGRAM, ()),
    ("add_schedule", T.SCHEDULE, ()),
    ("add_averaging", T.AVERAGING, ()),
    ("add_multistate_value", T.MULTI_STATE_VALUE, (4,)),
    ("add_trend_log", T.TREND_LOG, ()),
    ("add_life_safety_point", T.LIFE_SAFETY_POINT, ()),
    ("add_life_safety_zone", T.LIFE_SAFETY_ZONE, ()),
    ("add_accumulator", T.ACCUMULATOR, ()),
    ("add_pulse_converter", T.PULSE_CONVERTER, ()),
    ("add_event_log", T.EVENT_LOG, ()),
    ("add_global_group", T.GLOBAL_GROUP, ()),
    ("add_trend_log_multiple", T.TREND_LOG_MULTIPLE, ()),
    ("add_load_control", T.LOAD_CONTROL, ()),
    ("add_structured_view", T.STRUCTURED_VIEW, ()),
    ("add_access_door", T.ACCESS_DOOR, ()),
    ("add_timer", T.TIMER, ()),
    ("add_access_credential", T.ACCESS_CREDENTIAL, ()),
    ("add_access_point", T.ACCESS_POINT, ()),
    ("add_access_rights", T.ACCESS_RIGHTS, ()),
    ("add_access_user", T.ACCESS_USER, ()),
    ("add_access_zone", T.ACCESS_ZONE, ()),
    ("add_credential_data_input", T.CREDENTIAL_DATA_INPUT, ()),
    ("add_bit_string_value", T.BITSTRING_VALUE, ()),
    ("add_character_string_value", T.CHARACTERSTRING_VALUE, ()),
    ("add_date_pattern_value", T.DATEPATTERN_VALUE, ()),
    ("add_date_value", T.DATE_VALUE, ()),
    ("add_date_time_pattern_value", T.DATETIMEPATTERN_VALUE, ()),
    ("add_date_time_value", T.DATETIME_VALUE, ()),
    ("add_integer_value", T.INTEGER_VALUE, ()),
    ("add_large_analog_value", T.LARGE_ANALOG_VALUE, ()),
    ("add_octet_string_value", T.OCTETSTRING_VALUE, ()),
    ("add_positive_integer_value", T.POSITIVE_INTEGER_VALUE, ()),
    ("add_time_pattern_value", T.TIMEPATTERN_VALUE, ()),
    ("add_time_value", T.TIME_VALUE, ()),
    ("add_alert_enrollment", T.ALERT_ENROLLMENT, (SOURCE,)),
    ("add_lighting_output", T.LIGHTING_OUTPUT, ()),
    ("add_binary_lighting_output", T.BINARY_LIGHTING_OUTPUT, ()),
    ("add_network_port", T.NETWORK_PORT, (999,)),
    ("add_elevator_group", T.ELEVATOR_GROUP, ()),
    ("add_escalator", T.ESCALATOR, ()),
    ("add_lift", T.LIFT, (0,)),
    ("add_audit_reporter", T.AUDIT_REPORTER, ()),
]

# Objects of instance 2, registered by keyword, for what the further
# parameters set.
GIVEN = [
    ("add_analog_output", {"units": 98}),
    ("add_loop", {"output_units": 95}),
    ("add_notification_class", {"notification_class": 5}),
    ("add_trend_log", {"buffer_size": 0}),
    ("add_event_log", {"buffer_size": 7}),
    ("add_trend_log_multiple", {"buffer_size": 4294967295}),
    ("add_accumulator", {"units": 19}),
    ("add_pulse_converter", {"units": 20}),
    ("add_file", {"file_type": "text/csv"}),
    ("add_lift", {"num_floors": 3}),
]


def oid(object_type, instance=1):
    return ObjectIdentifier(object_type, instance)


VALUES = [
    # what the further parameters set, by default and when given
    (oid(T.EVENT_ENROLLMENT), P.EVENT_TYPE, PV.enumerated(999)),
    (oid(T.NETWORK_PORT), P.NETWORK_TYPE, PV.enumerated(999)),
    (oid(T.FILE), P.FILE_TYPE, PV.character_string("application/octet-stream")),
    (oid(T.FILE, 2), P.FILE_TYPE, PV.character_string("text/csv")),
    (oid(T.SCHEDULE), P.SCHEDULE_DEFAULT, PV.null()),
    (oid(T.ANALOG_INPUT), P.UNITS, PV.enumerated(62)),
    (oid(T.ANALOG_INPUT), P.PRESENT_VALUE, PV.real(0.0)),
    (oid(T.ANALOG_OUTPUT), P.UNITS, PV.enumerated(62)),
    (oid(T.ANALOG_OUTPUT, 2), P.UNITS, PV.enumerated(98)),
    (oid(T.LOOP), P.OUTPUT_UNITS, PV.enumerated(62)),
    (oid(T.LOOP, 2), P.OUTPUT_UNITS, PV.enumerated(95)),
    (oid(T.ACCUMULATOR, 2), P.UNITS, PV.enumerated(19)),
    (oid(T.PULSE_CONVERTER, 2), P.UNITS, PV.enumerated(20)),
    (oid(T.NOTIFICATION_CLASS), P.NOTIFICATION_CLASS, PV.unsigned(0)),
    (oid(T.NOTIFICATION_CLASS, 2), P.NOTIFICATION_CLASS, PV.unsigned(5)),
    (oid(T.TREND_LOG), P.BUFFER_SIZE, PV.unsigned(100)),
    (oid(T.TREND_LOG, 2), P.BUFFER_SIZE, PV.unsigned(0)),
    (oid(T.EVENT_LOG, 2), P.BUFFER_SIZE, PV.unsigned(7)),
    (oid(T.TREND_LOG_MULTIPLE, 2), P.BUFFER_SIZE, PV.unsigned(4294967295)),
    (oid(T.MULTI_STATE_INPUT), P.NUMBER_OF_STATES, PV.unsigned(3)),
    (oid(T.MULTI_STATE_OUTPUT), P.NUMBER_OF_STATES, PV.unsigned(2)),
    (oid(T.MULTI_STATE_VALUE), P.NUMBER_OF_STATES, PV.unsigned(4)),
    (oid(T.ALERT_ENROLLMENT), P.PRESENT_VALUE, PV.object_identifier(SOURCE)),
    # the initial state that differs from zero, false and empty
    (oid(T.LOOP), P.PROPORTIONAL_CONSTANT, PV.real(1.0)),
    (oid(T.LOOP), P.UPDATE_INTERVAL, PV.unsigned(1000)),
    (oid(T.NOTIFICATION_CLASS), P.PRIORITY, PV.list([PV.unsigned(255)] * 3)),
    (oid(T.COMMAND), P.ALL_WRITES_SUCCESSFUL, PV.boolean(True)),
    (oid(T.ACCUMULATOR), P.MAX_PRES_VALUE, PV.unsigned(18446744073709551615)),
    (oid(T.PULSE_CONVERTER), P.SCALE_FACTOR, PV.real(1.0)),
    (oid(T.TREND_LOG), P.LOG_ENABLE, PV.boolean(True)),
    (oid(T.TREND_LOG), P.STOP_WHEN_FULL, PV.boolean(False)),
    (oid(T.TREND_LOG_MULTIPLE), P.LOGGING_TYPE, PV.enumerated(0)),
    (oid(T.EVENT_LOG), P.LOG_ENABLE, PV.boolean(True)),
    (oid(T.TIMER), P.EXPIRATION_TIME, UNSPECIFIED_DATE_TIME),
    (oid(T.ACCESS_POINT), P.ACCESS_EVENT_TIME, UNSPECIFIED_TIME_STAMP),
    (oid(T.LOAD_CONTROL), P.START_TIME, UNSPECIFIED_DATE_TIME),
    (oid(T.CREDENTIAL_DATA_INPUT), P.UPDATE_TIME, UNSPECIFIED_TIME_STAMP),
    (oid(T.DATE_VALUE), P.PRESENT_VALUE, PV.date(2155, 255, 255, 255)),
    (oid(T.TIME_VALUE), P.RELINQUISH_DEFAULT, PV.time(255, 255, 255, 255)),
    (oid(T.DATETIME_VALUE), P.PRESENT_VALUE, UNSPECIFIED_DATE_TIME),
    (oid(T.ALERT_ENROLLMENT), P.EVENT_DETECTION_ENABLE, PV.boolean(True)),
    (oid(T.ALERT_ENROLLMENT), P.EVENT_ENABLE, ALL_TRANSITIONS),
    (oid(T.ALERT_ENROLLMENT), P.ACKED_TRANSITIONS, ALL_TRANSITIONS),
    (oid(T.AUDIT_REPORTER), P.AUDIT_PRIORITY_FILTER, PV.bit_string(0, b"\xff\xff")),
    (oid(T.AVERAGING), P.MINIMUM_VALUE, PV.real(0.0)),
    (oid(T.LIFT), P.FLOOR_TEXT, PV.list([])),
    (oid(T.LIFT, 2), P.FLOOR_TEXT, PV.list([PV.character_string(f"Floor {n}") for n in (1, 2, 3)])),
]


@pytest_asyncio.fixture(name="server", scope="module")
async def every_type_server():
    s = BACnetServer(6301, "registration", HOST, 0, "127.255.255.255")
    for method, _, extra in EVERY_TYPE:
        getattr(s, method)(1, method, *extra)
    for method, kwargs in GIVEN:
        getattr(s, method)(instance=2, name=f"{method} 2", **kwargs)
    await s.start()
    try:
        yield s
    finally:
        await s.stop()


@pytest.mark.asyncio(loop_scope="module")
async def test_every_type_is_registered_with_its_name_and_type(server):
    found = {}
    for method, object_type, _ in EVERY_TYPE:
        object_id = oid(object_type)
        found[method] = (await server.read_property(object_id, P.OBJECT_NAME),
                         await server.read_property(object_id, P.OBJECT_TYPE))
    assert found == {method: (PV.character_string(method), PV.enumerated(object_type.to_raw()))
                     for method, object_type, _ in EVERY_TYPE}
    # the Device object itself, the objects of instance 1 and those of instance 2
    count = await server.read_property(ObjectIdentifier(T.DEVICE, 6301), P.OBJECT_LIST, 0)
    assert count == PV.unsigned(1 + len(EVERY_TYPE) + len(GIVEN))


@pytest.mark.parametrize("object_id, property_id, expected", VALUES)
@pytest.mark.asyncio(loop_scope="module")
async def test_parameters_and_initial_values(server, object_id, property_id, expected):
    assert await server.read_property(object_id, property_id) == expected


@pytest.mark.asyncio(loop_scope="module")
async def test_read_over_the_wire(server):
    address = await server.local_address()
    async with BACnetClient("127.0.0.1", 0, "127.255.255.255", apdu_timeout_ms=2000) as client:
        for object_type in (T.LIFT, T.ALERT_ENROLLMENT, T.DATETIMEPATTERN_VALUE, T.AUDIT_REPORTER):
            object_id = oid(object_type)
            assert await client.read_property(address, object_id, P.OBJECT_IDENTIFIER) == \
                PV.object_identifier(object_id)
            assert await client.read_property(address, object_id, P.OBJECT_TYPE) == \
                PV.enumerated(object_type.to_raw())
        assert await client.read_property(address, oid(T.NOTIFICATION_CLASS, 2), P.OBJECT_NAME) == \
            PV.character_string("add_notification_class 2")


# method, arguments, keyword arguments, exception, pattern of its message, the
# parameter a conversion error is noted with
OUTSIDE = "is outside 0..="
NOT_AN_INT = "cannot be interpreted as an integer"
REFUSALS = [
    ("add_group", (-1, "g"), {}, OverflowError, "^-1 is outside 0..=4294967295", "instance"),
    ("add_group", (4194304, "g"), {}, v.BacnetError, "4194304.*4194303", None),
    ("add_program", (1, b"x"), {}, TypeError, "^expected str, not 'bytes'", "name"),
    ("add_program", (1, "p", 3), {}, TypeError, "takes 2 positional arguments", None),
    ("add_calendar", (1, "c"), {"date_list": []}, TypeError, "date_list", None),
    ("add_loop", (1, "l"), {"output_units": 2**32}, OverflowError, OUTSIDE, "output_units"),
    ("add_accumulator", (1, "a", -1), {}, OverflowError, OUTSIDE, "units"),
    ("add_trend_log", (1, "t", "100"), {}, TypeError, NOT_AN_INT, "buffer_size"),
    ("add_event_enrollment", (1, "e"), {"event_type": -1}, OverflowError, OUTSIDE, "event_type"),
    ("add_network_port", (1, "p", 1.5), {}, TypeError, NOT_AN_INT, "network_type"),
    ("add_notification_class", (1, "n", 2**32), {}, OverflowError, OUTSIDE, "notification_class"),
    ("add_file", (1, "f", b"text/plain"), {}, TypeError, "expected str", "file_type"),
    ("add_multistate_input", (1, "m"), {}, TypeError, "missing 1 required argument: 'number_of_states'", None),
    ("add_multistate_input", (1, "m", 0), {}, v.BacnetError, "number_of_states must be at least 1", None),
    ("add_multistate_output", (1, "m", -1), {}, OverflowError, OUTSIDE, "number_of_states"),
    ("add_multistate_value", (5000000, "m", 0), {}, v.BacnetError, "5000000", None),
    ("add_multistate_value", (1, "m", 4294967295), {}, v.BacnetError, "number_of_states must be at most", None),
    ("add_lift", (1, "l"), {}, TypeError, "missing 1 required argument: 'num_floors'", None),
    ("add_lift", (1, "l", -1), {}, OverflowError, OUTSIDE, "num_floors"),
    ("add_lift", (1, "l", 2**64), {}, OverflowError, "outside 0..=18446744073709551615", "num_floors"),
    ("add_lift", (1, "l", 10001), {}, v.BacnetError, "10000", None),
    ("add_alert_enrollment", (1, "a"), {}, TypeError, "missing 1 required argument: 'initial_source'", None),
    ("add_alert_enrollment", (1, "a", (2, 3)), {}, TypeError, "^expected ObjectIdentifier, not 'tuple'",
     "initial_source"),
]


@pytest.mark.parametrize("method, args, kwargs, exception, pattern, noted", REFUSALS)
def test_argument_refusals_add_nothing(method, args, kwargs, exception, pattern, noted):
    s = BACnetServer(6302)
    with pytest.raises(exception, match=pattern) as raised:
        getattr(s, method)(*args, **kwargs)
    assert conversion_note(raised) == noted
    assert s._pending_registration_count() == 0


def test_edge_values_and_a_repeated_identifier():
    s = BACnetServer(6303)
    s.add_binary_input(4194303, "")
    s.add_lift(1, "l", 0)
    s.add_multistate_value(1, "m", 1)
    s.add_binary_output(1, "same name")
    s.add_binary_value(1, "same name")
    with pytest.raises(ValueError, match="BINARY_INPUT,4194303"):
        s.add_binary_input(4194303, "again")
    assert s._pending_registration_count() == 5


@pytest.mark.asyncio
async def test_registration_refused_while_running():
    s = BACnetServer(6304, "running", HOST, 0, "127.255.255.255")
    s.add_group(1, "g")
    await s.start()
    try:
        for call in (lambda: s.add_binary_input(1, "b"), lambda: s.add_lift(2, "l", 2),
                     lambda: s.add_alert_enrollment(1, "a", SOURCE)):
            with pytest.raises(RuntimeError, match=RUNNING):
                call()
        # an argument the object model refuses is reported before the state is looked at
        with pytest.raises(v.BacnetError, match="number_of_states must be at least 1"):
            s.add_multistate_input(1, "m", 0)
        assert s._pending_registration_count() == 0
    finally:
        await s.stop()
    s.add_binary_input(1, "b")
    assert s._pending_registration_count() == 1


@pytest.mark.asyncio
async def test_eighty_thousand_objects_register_and_start():
    """A device of 80,000 points: each one registered, a repeated identifier
    still refused among them, and the started Device lists them all."""
    count = 80_000
    s = BACnetServer(6305, "large", HOST, 0, "127.255.255.255")
    for instance in range(1, count + 1):
        s.add_analog_value(instance, f"av-{instance}")
    with pytest.raises(ValueError, match="duplicate object identifier"):
        s.add_analog_value(count, "again")
    assert s._pending_registration_count() == count
    await s.start()
    try:
        assert await s.read_property(oid(T.DEVICE, 6305), P.OBJECT_LIST, 0) == PV.unsigned(count + 1)
        assert await s.read_property(oid(T.ANALOG_VALUE, count), P.OBJECT_NAME) == PV.character_string(f"av-{count}")
    finally:
        await s.stop()
    # The device that ran used its registrations up: their identifiers are free.
    s.add_analog_value(count, "again")
    assert s._pending_registration_count() == 1
