"""One object of every type our Python BACnetServer can register, read as a
front-end reads it: bacpypes3 and bac-py each read Property_List, every
property with ReadProperty and the object with ReadPropertyMultiple of ALL,
REQUIRED and OPTIONAL, and decode every value with the datatype their own
object class declares (tests/peers/bacpypes3_object_types.py,
bacpy_object_types.py); tshark dissects the capture of both conversations.

One case per (checker, object type, property), for every property the
object lists, the four every object has, and every property a peer's class
requires or declares and the object answers. A case fails when the peer
cannot decode the value, a property its model requires is missing or
refused, Property_List and ALL disagree, REQUIRED and OPTIONAL do not split
the listed properties between them as the peer's model marks them, the
object serves a property the peer's model says the type does not have, or
tshark finds a malformed field in a frame about that property. What fails
today is in KNOWN_FAILURES, one line per (type, property), as strict
expected failures: a mended property flips its line to a failure until the
line is removed.
"""

import asyncio
import contextlib
import functools
import json
import os
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

import pytest

from varno_bacnet import BACnetServer, ObjectIdentifier, ObjectType, PropertyIdentifier

from support import BACPY_PYTHON, PEERS, has_bacpy

HOST = "127.0.0.181"
INSTANCE = 6981
RUN_LIMIT_S = 300
MARKER_PORT = 47989
P = PropertyIdentifier
IDENTITY = {P.OBJECT_IDENTIFIER.to_raw(), P.OBJECT_NAME.to_raw(), P.OBJECT_TYPE.to_raw()}
PROPERTY_LIST = P.PROPERTY_LIST.to_raw()

# checker -> the script, its Python and its own address
PEER_RUNS = {
    "bacpypes3": (os.path.join(PEERS, "bacpypes3_object_types.py"), sys.executable, "127.0.0.182/8:47982"),
    "bac-py": (os.path.join(PEERS, "bacpy_object_types.py"), BACPY_PYTHON, "127.0.0.183/8:47983"),
}
CHECKERS = [*PEER_RUNS, "tshark"]

# The arguments after instance and name of the add methods that take more.
ADD_ARGUMENTS = {
    "add_multistate_input": (3,),
    "add_multistate_output": (2,),
    "add_multistate_value": (4,),
    "add_lift": (3,),
    "add_alert_enrollment": (ObjectIdentifier(ObjectType.ANALOG_INPUT, 1),),
    "add_staging": (50.0, 0.0, 95, 8, [(10.0, [True], 1.0), (20.0, [True], 1.0)],
                    [ObjectIdentifier(ObjectType.BINARY_VALUE, 1)]),
}

# The peers' class names where the type's name does not give them.
CLASS_WORDS = {"BITSTRING": "BitString", "CHARACTERSTRING": "CharacterString", "DATEPATTERN": "DatePattern",
               "DATETIMEPATTERN": "DateTimePattern", "DATETIME": "DateTime", "OCTETSTRING": "OctetString",
               "TIMEPATTERN": "TimePattern"}

# What fails today: (object type, property, the checkers it fails for, the
# cause). Remove a line once its property is mended (or drop the checker
# that no longer fails). "required" means the peer's object model requires
# the property; where only one peer requires it, the standard decides
# whether our side or the peer's is wrong. A cause starting "peer:" is the
# peer's fault by the standard and stays until the peer mends it.
KNOWN_FAILURES = [
    ("ACCESS_CREDENTIAL", "CREDENTIAL_STATUS", "bac-py", "peer: bac-py declares int; the standard's datatype is Enumerated"),
    ("ACCESS_CREDENTIAL", "EVENT_STATE", "bac-py", "peer: bac-py requires it; 135 makes it optional here (the standard's Access Credential has no Event_State at all)"),
    ("ACCESS_CREDENTIAL", "REASON_FOR_DISABLE", "bac-py", "peer: bac-py's class lacks it; 135's Access Credential has it (required), as bacpypes3's has"),
    ("ACCESS_CREDENTIAL", "RELIABILITY", "bac-py", "peer: bac-py makes it optional; 135 requires it, as bacpypes3 does"),
    ("ACCESS_DOOR", "CURRENT_COMMAND_PRIORITY", "bac-py", "peer: bac-py's class lacks it; 135's Access Door has it (required), as bacpypes3's has"),
    ("ACCESS_DOOR", "DOOR_ALARM_STATE", "bac-py", "peer: bac-py requires it; 135 makes it optional, as bacpypes3 does"),
    ("ACCESS_DOOR", "DOOR_OPEN_TOO_LONG_TIME", "bac-py", "peer: bac-py makes it optional; 135 requires it, as bacpypes3 does"),
    ("ACCESS_DOOR", "DOOR_STATUS", "bac-py", "peer: bac-py requires it; 135 makes it optional, as bacpypes3 does"),
    ("ACCESS_DOOR", "LOCK_STATUS", "bac-py", "peer: bac-py requires it; 135 makes it optional, as bacpypes3 does"),
    ("ACCESS_DOOR", "PRIORITY_ARRAY", "bac-py", "peer: bac-py's class lacks it; 135's Access Door has it (required), as bacpypes3's has"),
    ("ACCESS_DOOR", "RELIABILITY", "bac-py", "peer: bac-py makes it optional; 135 requires it, as bacpypes3 does"),
    ("ACCESS_DOOR", "RELINQUISH_DEFAULT", "bac-py", "peer: bac-py's class lacks it; 135's Access Door has it (required), as bacpypes3's has"),
    ("ACCESS_DOOR", "SECURED_STATUS", "bac-py", "peer: bac-py requires it; 135 makes it optional, as bacpypes3 does"),
    ("ACCESS_POINT", "ACTIVE_AUTHENTICATION_POLICY", "bac-py", "peer: bac-py makes it optional; 135 requires it, as bacpypes3 does"),
    ("ACCESS_POINT", "AUTHENTICATION_STATUS", "bac-py", "peer: bac-py's class lacks it; 135's Access Point has it (required), as bacpypes3's has"),
    ("ACCESS_POINT", "AUTHORIZATION_MODE", "bacpypes3", "peer: bacpypes3 makes it optional; 135 requires it, as bac-py does"),
    ("ACCESS_POINT", "NUMBER_OF_AUTHENTICATION_POLICIES", "bac-py", "peer: bac-py's class lacks it; 135's Access Point has it (required), as bacpypes3's has"),
    ("ACCESS_POINT", "PRIORITY_FOR_WRITING", "bac-py", "peer: bac-py's class lacks it; 135's Access Point has it (required), as bacpypes3's has"),
    ("ACCESS_POINT", "RELIABILITY", "bac-py", "peer: bac-py makes it optional; 135 requires it, as bacpypes3 does"),
    ("ACCESS_RIGHTS", "EVENT_STATE", "bac-py", "peer: bac-py requires it; 135 makes it optional here (the standard's Access Rights has no Event_State at all)"),
    ("ACCESS_RIGHTS", "LOG_ENABLE", "bac-py", "peer: bac-py's class lacks it; 135's Access Rights has it (required), as bacpypes3's has"),
    ("ACCESS_RIGHTS", "RELIABILITY", "bac-py", "peer: bac-py makes it optional; 135 requires it, as bacpypes3 does"),
    ("ACCESS_USER", "EVENT_STATE", "bac-py", "peer: bac-py requires it; 135 makes it optional here (the standard's Access User has no Event_State at all)"),
    ("ACCESS_USER", "RELIABILITY", "bac-py", "peer: bac-py makes it optional; 135 requires it, as bacpypes3 does"),
    ("ACCESS_ZONE", "OCCUPANCY_COUNT", "bac-py", "peer: bac-py requires it; 135 makes it optional, as bacpypes3 does"),
    ("ACCESS_ZONE", "OCCUPANCY_STATE", "bac-py", "peer: bac-py declares int; the standard's datatype is Enumerated (BACnetAccessZoneOccupancyState)"),
    ("ACCESS_ZONE", "RELIABILITY", "bac-py", "peer: bac-py makes it optional; 135 requires it, as bacpypes3 does"),
    ("ACCUMULATOR", "LIMIT_MONITORING_INTERVAL", "bac-py", "peer: bac-py's class lacks it; 135's Accumulator has it (optional), as bacpypes3's has"),
    ("ALERT_ENROLLMENT", "ACKED_TRANSITIONS", "bac-py", "peer: bac-py's class lacks it; 135's Alert Enrollment has it (required), as bacpypes3's has"),
    ("ALERT_ENROLLMENT", "EVENT_DETECTION_ENABLE", "bac-py", "peer: bac-py makes it optional; 135 requires it, as bacpypes3 does"),
    ("ALERT_ENROLLMENT", "EVENT_TIME_STAMPS", "bac-py", "peer: bac-py's class lacks it; 135's Alert Enrollment has it (required), as bacpypes3's has"),
    ("ALERT_ENROLLMENT", "NOTIFY_TYPE", "bac-py", "peer: bac-py's class lacks it; 135's Alert Enrollment has it (required), as bacpypes3's has"),
    ("ALERT_ENROLLMENT", "STATUS_FLAGS", "bac-py", "peer: bac-py requires it; 135's Alert Enrollment has no Status_Flags"),
    ("ANALOG_INPUT", "RELIABILITY_EVALUATION_INHIBIT", "bac-py", "peer: bac-py's class lacks it; 135's Analog Input has it (optional), as bacpypes3's has"),
    ("ANALOG_INPUT", "TIME_DELAY_NORMAL", "bac-py", "peer: bac-py's class lacks it; 135's Analog Input has it (optional), as bacpypes3's has"),
    ("ANALOG_OUTPUT", "CURRENT_COMMAND_PRIORITY", "bac-py", "peer: bac-py declares int; the standard's BACnetOptionalUnsigned is Null while no slot is set"),
    ("ANALOG_OUTPUT", "RELIABILITY_EVALUATION_INHIBIT", "bac-py", "peer: bac-py's class lacks it; 135's Analog Output has it (optional), as bacpypes3's has"),
    ("ANALOG_OUTPUT", "TIME_DELAY_NORMAL", "bac-py", "peer: bac-py's class lacks it; 135's Analog Output has it (optional), as bacpypes3's has"),
    ("ANALOG_VALUE", "CURRENT_COMMAND_PRIORITY", "bac-py", "peer: bac-py declares int; the standard's BACnetOptionalUnsigned is Null while no slot is set"),
    ("ANALOG_VALUE", "RELIABILITY_EVALUATION_INHIBIT", "bac-py", "peer: bac-py's class lacks it; 135's Analog Value has it (optional), as bacpypes3's has"),
    ("ANALOG_VALUE", "TIME_DELAY_NORMAL", "bac-py", "peer: bac-py's class lacks it; 135's Analog Value has it (optional), as bacpypes3's has"),
    ("AUDIT_LOG", "AUDITABLE_OPERATIONS", "bac-py", "peer: bac-py requires it; 135 makes it optional, as in every object"),
    ("AUDIT_LOG", "AUDIT_LEVEL", "bac-py", "peer: bac-py requires it; 135 makes it optional, as in every object"),
    ("AUDIT_LOG", "EVENT_STATE", "bacpypes3", "peer: bacpypes3 makes it optional; 135 requires it, as bac-py does"),
    ("AUDIT_LOG", "STATUS_FLAGS", "bacpypes3", "peer: bacpypes3 makes it optional; 135 requires it, as bac-py does"),
    ("AUDIT_LOG", "STOP_WHEN_FULL", "bac-py", "peer: bac-py requires it; 135's Audit Log has no Stop_When_Full"),
    ("AUDIT_REPORTER", "AUDIT_LEVEL", "bacpypes3 bac-py", "peer: bac-py declares int; the standard's datatype is Enumerated; bacpypes3 makes it optional; 135 requires it, as bac-py does"),
    ("AUDIT_REPORTER", "AUDIT_NOTIFICATION_RECIPIENT", "bac-py", "peer: bac-py requires it; 135 has it in the Device, not the Audit Reporter"),
    ("AUDIT_REPORTER", "AUDIT_PRIORITY_FILTER", "bac-py", "peer: bac-py declares int; the standard's BACnetPriorityFilter is a BIT STRING"),
    ("AUDIT_REPORTER", "AUDIT_SOURCE_REPORTER", "bac-py", "peer: bac-py makes it optional; 135 requires it, as bacpypes3 does"),
    ("AUDIT_REPORTER", "ISSUE_CONFIRMED_NOTIFICATIONS", "bac-py", "peer: bac-py's class lacks it; 135's Audit Reporter has it (required), as bacpypes3's has"),
    ("AUDIT_REPORTER", "MONITORED_OBJECTS", "bac-py", "peer: bac-py requires it; 135 makes it optional"),
    ("AUDIT_REPORTER", "RELIABILITY", "bac-py", "peer: bac-py makes it optional; 135 requires it, as bacpypes3 does"),
    ("AVERAGING", "EVENT_STATE", "bac-py", "peer: bac-py requires it; 135's Averaging has no Event_State"),
    ("AVERAGING", "STATUS_FLAGS", "bac-py", "peer: bac-py requires it; 135's Averaging has no Status_Flags"),
    ("AVERAGING", "UNITS", "bac-py", "peer: bac-py requires it; 135's Averaging object has no Units property"),
    ("BINARY_INPUT", "RELIABILITY_EVALUATION_INHIBIT", "bac-py", "peer: bac-py's class lacks it; 135's Binary Input has it (optional), as bacpypes3's has"),
    ("BINARY_INPUT", "TIME_DELAY_NORMAL", "bac-py", "peer: bac-py's class lacks it; 135's Binary Input has it (optional), as bacpypes3's has"),
    ("BINARY_LIGHTING_OUTPUT", "BLINK_WARN_ENABLE", "bac-py", "peer: bac-py makes it optional; 135 requires it, as bacpypes3 does"),
    ("BINARY_LIGHTING_OUTPUT", "CURRENT_COMMAND_PRIORITY", "bac-py", "peer: bac-py declares int; the standard's BACnetOptionalUnsigned is Null while no slot is set"),
    ("BINARY_LIGHTING_OUTPUT", "EGRESS_ACTIVE", "bac-py", "peer: bac-py makes it optional; 135 requires it, as bacpypes3 does"),
    ("BINARY_LIGHTING_OUTPUT", "EGRESS_TIME", "bac-py", "peer: bac-py makes it optional; 135 requires it, as bacpypes3 does"),
    ("BINARY_LIGHTING_OUTPUT", "EVENT_STATE", "bac-py", "peer: bac-py requires it; 135 makes it optional (it comes with intrinsic reporting, which the object does not do)"),
    ("BINARY_LIGHTING_OUTPUT", "LIGHTING_COMMAND", "bac-py", "peer: bac-py requires it; the standard's Binary Lighting Output has no Lighting_Command"),
    ("BINARY_LIGHTING_OUTPUT", "LIGHTING_COMMAND_DEFAULT_PRIORITY", "bacpypes3 bac-py", "peer: both require it (bacpypes3 without declaring it); the standard's Binary Lighting Output has no Lighting_Command_Default_Priority"),
    ("BINARY_OUTPUT", "CURRENT_COMMAND_PRIORITY", "bac-py", "peer: bac-py declares int; the standard's BACnetOptionalUnsigned is Null while no slot is set"),
    ("BINARY_OUTPUT", "RELIABILITY_EVALUATION_INHIBIT", "bac-py", "peer: bac-py's class lacks it; 135's Binary Output has it (optional), as bacpypes3's has"),
    ("BINARY_OUTPUT", "TIME_DELAY_NORMAL", "bac-py", "peer: bac-py's class lacks it; 135's Binary Output has it (optional), as bacpypes3's has"),
    ("BINARY_VALUE", "CURRENT_COMMAND_PRIORITY", "bac-py", "peer: bac-py declares int; the standard's BACnetOptionalUnsigned is Null while no slot is set"),
    ("BINARY_VALUE", "RELIABILITY_EVALUATION_INHIBIT", "bac-py", "peer: bac-py's class lacks it; 135's Binary Value has it (optional), as bacpypes3's has"),
    ("BINARY_VALUE", "TIME_DELAY_NORMAL", "bac-py", "peer: bac-py's class lacks it; 135's Binary Value has it (optional), as bacpypes3's has"),
    ("BITSTRING_VALUE", "EVENT_STATE", "bac-py", "peer: bac-py requires it; 135 makes it optional (required with intrinsic reporting, which the type does not do)"),
    ("BITSTRING_VALUE", "OUT_OF_SERVICE", "bac-py", "peer: bac-py requires it; 135 makes it optional, as bacpypes3 does"),
    ("CHARACTERSTRING_VALUE", "EVENT_STATE", "bac-py", "peer: bac-py requires it; 135 makes it optional (required with intrinsic reporting, which the type does not do)"),
    ("CHARACTERSTRING_VALUE", "OUT_OF_SERVICE", "bac-py", "peer: bac-py requires it; 135 makes it optional, as bacpypes3 does"),
    ("COMMAND", "EVENT_STATE", "bac-py", "peer: bac-py requires it; 135 makes it optional (required with intrinsic reporting, which the type does not do)"),
    ("COMMAND", "STATUS_FLAGS", "bac-py", "peer: bac-py requires it; 135 makes it optional, as bacpypes3 does"),
    ("CREDENTIAL_DATA_INPUT", "EVENT_STATE", "bac-py", "peer: bac-py requires it; 135 makes it optional, for intrinsic reporting, which this object does not do"),
    ("CREDENTIAL_DATA_INPUT", "RELIABILITY", "bac-py", "peer: bac-py makes it optional; 135 requires it, as bacpypes3 does"),
    ("CREDENTIAL_DATA_INPUT", "SUPPORTED_FORMAT_CLASSES", "bacpypes3", "peer: bacpypes3 makes it optional; 135 requires it, as bac-py does"),
    ("DATEPATTERN_VALUE", "EVENT_STATE", "bac-py", "peer: bac-py requires it; 135 makes it optional (required with intrinsic reporting, which the type does not do)"),
    ("DATEPATTERN_VALUE", "OUT_OF_SERVICE", "bac-py", "peer: bac-py requires it; 135 makes it optional, as bacpypes3 does"),
    ("DATEPATTERN_VALUE", "PRIORITY_ARRAY", "bac-py", "peer: bac-py's class lacks it; 135's Date Pattern Value has it (optional), as bacpypes3's has"),
    ("DATEPATTERN_VALUE", "RELINQUISH_DEFAULT", "bac-py", "peer: bac-py's class lacks it; 135's Date Pattern Value has it (optional), as bacpypes3's has"),
    ("DATETIMEPATTERN_VALUE", "EVENT_STATE", "bac-py", "peer: bac-py requires it; 135 makes it optional (required with intrinsic reporting, which the type does not do)"),
    ("DATETIMEPATTERN_VALUE", "OUT_OF_SERVICE", "bac-py", "peer: bac-py requires it; 135 makes it optional, as bacpypes3 does"),
    ("DATETIMEPATTERN_VALUE", "PRIORITY_ARRAY", "bac-py", "peer: bac-py's class lacks it; 135's DateTime Pattern Value has it (optional), as bacpypes3's has"),
    ("DATETIMEPATTERN_VALUE", "RELINQUISH_DEFAULT", "bac-py", "peer: bac-py's class lacks it; 135's DateTime Pattern Value has it (optional), as bacpypes3's has"),
    ("DATETIME_VALUE", "EVENT_STATE", "bac-py", "peer: bac-py requires it; 135 makes it optional (required with intrinsic reporting, which the type does not do)"),
    ("DATETIME_VALUE", "OUT_OF_SERVICE", "bac-py", "peer: bac-py requires it; 135 makes it optional, as bacpypes3 does"),
    ("DATE_VALUE", "EVENT_STATE", "bac-py", "peer: bac-py requires it; 135 makes it optional (required with intrinsic reporting, which the type does not do)"),
    ("DATE_VALUE", "OUT_OF_SERVICE", "bac-py", "peer: bac-py requires it; 135 makes it optional, as bacpypes3 does"),
    ("DEVICE", "APDU_SEGMENT_TIMEOUT", "bac-py", "peer: bac-py requires it; 135 makes it optional unless the device segments, and this server declares NO_SEGMENTATION"),
    ("DEVICE", "DAYLIGHT_SAVINGS_STATUS", "bac-py", "peer: bac-py's class lacks it; 135's Device has it (optional), as bacpypes3's has"),
    ("DEVICE", "DEVICE_UUID", "bac-py", "peer: bac-py's class lacks it; 135's Device has it (optional), as bacpypes3's has"),
    ("DEVICE", "LAST_RESTART_REASON", "bac-py", "peer: bac-py's class lacks it; 135's Device has it (optional), as bacpypes3's has"),
    ("DEVICE", "LOCAL_DATE", "bac-py", "peer: bac-py's class lacks it; 135's Device has it (optional), as bacpypes3's has"),
    ("DEVICE", "LOCAL_TIME", "bac-py", "peer: bac-py's class lacks it; 135's Device has it (optional), as bacpypes3's has"),
    ("DEVICE", "MAX_SEGMENTS_ACCEPTED", "bac-py", "peer: bac-py requires it; 135 makes it optional unless the device segments, and this server declares NO_SEGMENTATION"),
    ("DEVICE", "UTC_OFFSET", "bac-py", "peer: bac-py's class lacks it; 135's Device has it (optional), as bacpypes3's has"),
    ("ELEVATOR_GROUP", "GROUP_MODE", "bac-py", "peer: bac-py requires it; 135 makes it optional, as bacpypes3 does"),
    ("ELEVATOR_GROUP", "LANDING_CALLS", "bac-py", "peer: bac-py requires it; 135 makes it optional, as bacpypes3 does"),
    ("ELEVATOR_GROUP", "LANDING_CALL_CONTROL", "bac-py", "peer: bac-py requires it; 135 makes it optional, as bacpypes3 does"),
    ("ELEVATOR_GROUP", "MACHINE_ROOM_ID", "bac-py", "peer: bac-py makes it optional; 135 requires it, as bacpypes3 does"),
    ("ESCALATOR", "ELEVATOR_GROUP", "bac-py", "peer: bac-py's class lacks it; 135's Escalator has it (required), as bacpypes3's has"),
    ("ESCALATOR", "ESCALATOR_MODE", "bac-py", "peer: bac-py requires it; 135 makes it optional, as bacpypes3 does"),
    ("ESCALATOR", "EVENT_STATE", "bac-py", "peer: bac-py requires it; 135 makes it optional (it comes with intrinsic reporting, which the object does not do)"),
    ("ESCALATOR", "FAULT_SIGNALS", "bac-py", "peer: bac-py requires it; 135 makes it optional, as bacpypes3 does"),
    ("ESCALATOR", "GROUP_ID", "bac-py", "peer: bac-py's class lacks it; 135's Escalator has it (required), as bacpypes3's has"),
    ("ESCALATOR", "INSTALLATION_ID", "bac-py", "peer: bac-py makes it optional; 135 requires it, as bacpypes3 does"),
    ("ESCALATOR", "OPERATION_DIRECTION", "bac-py", "peer: bac-py declares int; the standard's datatype is Enumerated"),
    ("EVENT_ENROLLMENT", "FAULT_PARAMETERS", "bac-py", "peer: bac-py's class lacks it; 135's Event Enrollment has it (optional), as bacpypes3's has"),
    ("EVENT_ENROLLMENT", "FAULT_TYPE", "bac-py", "peer: bac-py's class lacks it; 135's Event Enrollment has it (optional), as bacpypes3's has"),
    ("EVENT_ENROLLMENT", "TIME_DELAY_NORMAL", "bac-py", "peer: bac-py's class lacks it; 135's Event Enrollment has it (optional), as bacpypes3's has"),
    ("EVENT_LOG", "LOGGING_TYPE", "bac-py", "peer: bac-py requires it; 135's Event Log has no Logging_Type"),
    ("GLOBAL_GROUP", "MEMBER_STATUS_FLAGS", "bac-py", "peer: bac-py makes it optional; 135 requires it, as bacpypes3 does"),
    ("GLOBAL_GROUP", "OUT_OF_SERVICE", "bac-py", "peer: bac-py's class lacks it; 135's Global Group has it (required), as bacpypes3's has"),
    ("INTEGER_VALUE", "EVENT_STATE", "bac-py", "peer: bac-py requires it; 135 makes it optional (required with intrinsic reporting, which the type does not do)"),
    ("INTEGER_VALUE", "OUT_OF_SERVICE", "bac-py", "peer: bac-py requires it; 135 makes it optional, as bacpypes3 does"),
    ("INTEGER_VALUE", "UNITS", "bacpypes3", "peer: bacpypes3 makes it optional; 135 requires it, as bac-py does"),
    ("LARGE_ANALOG_VALUE", "EVENT_STATE", "bac-py", "peer: bac-py requires it; 135 makes it optional (required with intrinsic reporting, which the type does not do)"),
    ("LARGE_ANALOG_VALUE", "OUT_OF_SERVICE", "bac-py", "peer: bac-py requires it; 135 makes it optional, as bacpypes3 does"),
    ("LIFE_SAFETY_POINT", "MAINTENANCE_REQUIRED", "bac-py", "peer: bac-py's class lacks it; 135's Life Safety Point has it (optional), as bacpypes3's has"),
    ("LIFE_SAFETY_ZONE", "ZONE_MEMBERS", "bacpypes3", "peer: bacpypes3 makes it optional; 135 requires it, as bac-py does"),
    ("LIFT", "CAR_ASSIGNED_DIRECTION", "bac-py", "peer: bac-py requires it; 135 makes it optional"),
    ("LIFT", "CAR_DOOR_COMMAND", "bac-py", "peer: bac-py requires it; 135 makes it optional"),
    ("LIFT", "CAR_DOOR_ZONE", "bac-py", "peer: bac-py requires it; 135 makes it optional"),
    ("LIFT", "CAR_DRIVE_STATUS", "bac-py", "peer: bac-py requires it; 135 makes it optional"),
    ("LIFT", "CAR_LOAD_UNITS", "bac-py", "peer: bac-py declares int; the standard's datatype is Enumerated (BACnetEngineeringUnits)"),
    ("LIFT", "CAR_MODE", "bac-py", "peer: bac-py requires it; 135 makes it optional"),
    ("LIFT", "EVENT_STATE", "bac-py", "peer: bac-py requires it; 135 makes it optional (it comes with intrinsic reporting, which the object does not do)"),
    ("LIFT", "FLOOR_TEXT", "bac-py", "peer: bac-py requires it; 135 makes it optional, as bacpypes3 does"),
    ("LIFT", "GROUP_ID", "bac-py", "peer: bac-py's class lacks it; 135's Lift has it (required), as bacpypes3's has"),
    ("LIFT", "INSTALLATION_ID", "bac-py", "peer: bac-py's class lacks it; 135's Lift has it (required), as bacpypes3's has"),
    ("LIFT", "MAKING_CAR_CALL", "bac-py", "peer: bac-py requires it; 135 makes it optional"),
    ("LIFT", "NEXT_STOPPING_FLOOR", "bac-py", "peer: bac-py requires it; 135 makes it optional"),
    ("LIFT", "REGISTERED_CAR_CALL", "bac-py", "peer: bac-py requires it; 135 makes it optional"),
    ("LIFT", "TRACKING_VALUE", "bac-py", "peer: bac-py declares int (and requires it); the standard's Lift Tracking_Value is an optional REAL"),
    ("LIGHTING_OUTPUT", "BLINK_WARN_ENABLE", "bac-py", "peer: bac-py makes it optional; 135 requires it, as bacpypes3 does"),
    ("LIGHTING_OUTPUT", "CURRENT_COMMAND_PRIORITY", "bac-py", "peer: bac-py declares int; the standard's BACnetOptionalUnsigned is Null while no slot is set"),
    ("LIGHTING_OUTPUT", "EGRESS_ACTIVE", "bac-py", "peer: bac-py makes it optional; 135 requires it, as bacpypes3 does"),
    ("LIGHTING_OUTPUT", "EGRESS_TIME", "bac-py", "peer: bac-py makes it optional; 135 requires it, as bacpypes3 does"),
    ("LIGHTING_OUTPUT", "EVENT_STATE", "bac-py", "peer: bac-py requires it; 135 makes it optional (it comes with intrinsic reporting, which the object does not do)"),
    ("LOAD_CONTROL", "LOG_ENABLE", "bac-py", "peer: bac-py's class lacks it; 135's Load Control has it (required), as bacpypes3's has"),
    ("LOAD_CONTROL", "OUT_OF_SERVICE", "bac-py", "peer: bac-py requires it; 135's Load Control has no Out_Of_Service"),
    ("LOOP", "SETPOINT_REFERENCE", "bac-py", "peer: bac-py declares BACnetObjectPropertyReference; the standard's BACnetSetpointReference is the reference inside [0], or nothing"),
    ("MULTI_STATE_INPUT", "RELIABILITY_EVALUATION_INHIBIT", "bac-py", "peer: bac-py's class lacks it; 135's Multi-state Input has it (optional), as bacpypes3's has"),
    ("MULTI_STATE_INPUT", "TIME_DELAY_NORMAL", "bac-py", "peer: bac-py's class lacks it; 135's Multi-state Input has it (optional), as bacpypes3's has"),
    ("MULTI_STATE_OUTPUT", "CURRENT_COMMAND_PRIORITY", "bac-py", "peer: bac-py declares int; the standard's BACnetOptionalUnsigned is Null while no slot is set"),
    ("MULTI_STATE_OUTPUT", "FEEDBACK_VALUE", "bac-py", "peer: bac-py's class lacks it; 135's Multi-state Output has it (optional), as bacpypes3's has"),
    ("MULTI_STATE_OUTPUT", "RELIABILITY_EVALUATION_INHIBIT", "bac-py", "peer: bac-py's class lacks it; 135's Multi-state Output has it (optional), as bacpypes3's has"),
    ("MULTI_STATE_OUTPUT", "TIME_DELAY_NORMAL", "bac-py", "peer: bac-py's class lacks it; 135's Multi-state Output has it (optional), as bacpypes3's has"),
    ("MULTI_STATE_VALUE", "CURRENT_COMMAND_PRIORITY", "bac-py", "peer: bac-py declares int; the standard's BACnetOptionalUnsigned is Null while no slot is set"),
    ("MULTI_STATE_VALUE", "RELIABILITY_EVALUATION_INHIBIT", "bac-py", "peer: bac-py's class lacks it; 135's Multi-state Value has it (optional), as bacpypes3's has"),
    ("MULTI_STATE_VALUE", "TIME_DELAY_NORMAL", "bac-py", "peer: bac-py's class lacks it; 135's Multi-state Value has it (optional), as bacpypes3's has"),
    ("NETWORK_PORT", "APDU_LENGTH", "bacpypes3", "peer: bacpypes3 makes it optional; 135 requires it, as bac-py does"),
    ("NETWORK_PORT", "COMMAND_NP", "bac-py", "peer: bac-py requires it; 135 makes it optional, as bacpypes3 does"),
    ("NETWORK_PORT", "EVENT_STATE", "bac-py", "peer: bac-py requires it; 135 makes it optional, for intrinsic reporting, which this object does not do"),
    ("NETWORK_PORT", "MAC_ADDRESS", "bac-py", "peer: bac-py requires it; 135 makes it optional, as bacpypes3 does"),
    ("NETWORK_PORT", "NETWORK_NUMBER", "bacpypes3", "peer: bacpypes3 makes it optional; 135 requires it, as bac-py does"),
    ("NETWORK_PORT", "NETWORK_NUMBER_QUALITY", "bacpypes3", "peer: bacpypes3 makes it optional; 135 requires it, as bac-py does"),
    ("NOTIFICATION_CLASS", "EVENT_STATE", "bac-py", "peer: bac-py's class lacks it; 135's Notification Class has it (optional), as bacpypes3's has"),
    ("NOTIFICATION_CLASS", "RELIABILITY", "bac-py", "peer: bac-py's class lacks it; 135's Notification Class has it (optional), as bacpypes3's has"),
    ("NOTIFICATION_CLASS", "STATUS_FLAGS", "bac-py", "peer: bac-py's class lacks it; 135's Notification Class has it (optional), as bacpypes3's has"),
    ("OCTETSTRING_VALUE", "EVENT_STATE", "bac-py", "peer: bac-py requires it; 135 makes it optional (required with intrinsic reporting, which the type does not do)"),
    ("OCTETSTRING_VALUE", "OUT_OF_SERVICE", "bac-py", "peer: bac-py requires it; 135 makes it optional, as bacpypes3 does"),
    ("POSITIVE_INTEGER_VALUE", "EVENT_STATE", "bac-py", "peer: bac-py requires it; 135 makes it optional (required with intrinsic reporting, which the type does not do)"),
    ("POSITIVE_INTEGER_VALUE", "OUT_OF_SERVICE", "bac-py", "peer: bac-py requires it; 135 makes it optional, as bacpypes3 does"),
    ("PROGRAM", "REASON_FOR_HALT", "bac-py", "peer: bac-py declares int; the standard's datatype is Enumerated"),
    ("PULSE_CONVERTER", "ADJUST_VALUE", "bac-py", "peer: bac-py makes it optional; 135 requires it, as bacpypes3 does"),
    ("PULSE_CONVERTER", "INPUT_REFERENCE", "bac-py", "peer: bac-py requires it; 135 makes it optional, as bacpypes3 does"),
    ("STAGING", "MAX_PRES_VALUE", "bac-py", "peer: bac-py's class lacks it; 135's Staging has it (required), as bacpypes3's has"),
    ("STAGING", "MIN_PRES_VALUE", "bac-py", "peer: bac-py's class lacks it; 135's Staging has it (required), as bacpypes3's has"),
    ("STAGING", "PRESENT_STAGE", "bac-py", "peer: bac-py declares StagingState; the standard's Present_Stage is Unsigned"),
    ("STAGING", "PRIORITY_FOR_WRITING", "bac-py", "peer: bac-py's class lacks it; 135's Staging has it (required), as bacpypes3's has"),
    ("STAGING", "RELIABILITY", "bac-py", "peer: bac-py makes it optional; 135 requires it, as bacpypes3 does"),
    ("STAGING", "UNITS", "bac-py", "peer: bac-py's class lacks it; 135's Staging has it (required), as bacpypes3's has"),
    ("STRUCTURED_VIEW", "NODE_SUBTYPE", "bacpypes3", "peer: bacpypes3 requires it; 135 makes it optional, as bac-py does"),
    ("STRUCTURED_VIEW", "NODE_TYPE", "bacpypes3", "peer: bacpypes3 makes it optional; 135 requires it, as bac-py does"),
    ("TIMEPATTERN_VALUE", "EVENT_STATE", "bac-py", "peer: bac-py requires it; 135 makes it optional (required with intrinsic reporting, which the type does not do)"),
    ("TIMEPATTERN_VALUE", "OUT_OF_SERVICE", "bac-py", "peer: bac-py requires it; 135 makes it optional, as bacpypes3 does"),
    ("TIMEPATTERN_VALUE", "PRIORITY_ARRAY", "bac-py", "peer: bac-py's class lacks it; 135's Time Pattern Value has it (optional), as bacpypes3's has"),
    ("TIMEPATTERN_VALUE", "RELINQUISH_DEFAULT", "bac-py", "peer: bac-py's class lacks it; 135's Time Pattern Value has it (optional), as bacpypes3's has"),
    ("TIMER", "EVENT_STATE", "bac-py", "peer: bac-py requires it; 135 makes it optional, as bacpypes3 does"),
    ("TIMER", "INITIAL_TIMEOUT", "bac-py", "peer: bac-py requires it; 135 makes it optional, as bacpypes3 does"),
    ("TIMER", "LAST_STATE_CHANGE", "bac-py", "peer: bac-py requires it; 135 makes it optional"),
    ("TIMER", "OUT_OF_SERVICE", "bac-py", "peer: bac-py requires it; 135 makes it optional, as bacpypes3 does"),
    ("TIME_VALUE", "EVENT_STATE", "bac-py", "peer: bac-py requires it; 135 makes it optional (required with intrinsic reporting, which the type does not do)"),
    ("TIME_VALUE", "OUT_OF_SERVICE", "bac-py", "peer: bac-py requires it; 135 makes it optional, as bacpypes3 does"),
    ("TREND_LOG", "EVENT_STATE", "bacpypes3", "peer: bacpypes3 makes it optional; 135 requires it, as bac-py does"),
    ("TREND_LOG", "RELIABILITY", "bacpypes3", "peer: bacpypes3 requires it; 135 makes it optional, as bac-py does"),
    ("TREND_LOG_MULTIPLE", "LOG_INTERVAL", "bac-py", "peer: bac-py makes it optional; 135 requires it, as bacpypes3 does"),
]


def type_name(number):
    return str(ObjectType.from_raw(number)).partition(".")[2]


def class_name(object_type):
    words = type_name(object_type).split("_")
    return "".join(CLASS_WORDS.get(word, word.capitalize()) for word in words) + "Object"


def property_name(number):
    return str(P.from_raw(number)).partition(".")[2]


def every_type_server(storage):
    """Our server with one object of every type an add method registers,
    each under an instance of its own (1, 2, ...) so that a dissected frame
    names its object by instance alone."""
    s = BACnetServer(INSTANCE, "object-types", HOST, 0, "127.255.255.255")
    methods = sorted(name for name in dir(s) if name.startswith("add_"))
    for instance, method in enumerate(methods, start=1):
        arguments = ADD_ARGUMENTS.get(method, ())
        if method == "add_audit_log":
            arguments = (os.path.join(storage, "audit"),)
        getattr(s, method)(instance, f"{method[4:]}-{instance}", *arguments)
    return s


async def served_objects(s):
    """[object type, instance, class name] of every object, the Device's
    included, in Object_List order."""
    listed = await s.read_property(ObjectIdentifier(ObjectType.DEVICE, INSTANCE), P.OBJECT_LIST)
    objects = []
    for item in listed.value:
        object_type, instance = item.object_type.to_raw(), item.instance
        objects.append([object_type, instance, class_name(object_type)])
    return objects


@functools.cache
def peer_models():
    """class name -> {"declared": numbers, "required": numbers}, per peer."""
    import bacpypes3.object as model
    from bacpypes3.basetypes import PropertyIdentifier as Bp3Property

    models = {"bacpypes3": {}}
    for name, cls in vars(model).items():
        if isinstance(cls, type) and issubclass(cls, model.Object) and name.endswith("Object"):
            declared, required = set(), set()
            for attr in cls._elements:
                with contextlib.suppress(ValueError, TypeError):
                    declared.add(int(Bp3Property(attr)))
            for attr in (attr for klass in cls.__mro__ for attr in getattr(klass, "_required", ())):
                # a name bacpypes3 misspells names no property
                with contextlib.suppress(ValueError, TypeError):
                    required.add(int(Bp3Property(attr)))
            models["bacpypes3"][name] = {"declared": sorted(declared), "required": sorted(required)}
    if has_bacpy():
        done = subprocess.run([BACPY_PYTHON, PEER_RUNS["bac-py"][0], "--model"], capture_output=True, text=True,
                              timeout=60, check=True)
        models["bac-py"] = json.loads(done.stdout)
    return models


@functools.cache
def inventory():
    """(type name, property number) of every case: what each object lists,
    the four every object has, what a peer's class requires, and what a
    peer's class declares that the object answers (read locally)."""
    models = peer_models()

    async def probe():
        with tempfile.TemporaryDirectory() as storage:
            s = every_type_server(storage)
            await s.start()
            try:
                cases = []
                for object_type, instance, name in await served_objects(s):
                    oid = ObjectIdentifier(ObjectType.from_raw(object_type), instance)
                    numbers = set(IDENTITY) | {PROPERTY_LIST}
                    numbers |= set((await s.read_property(oid, P.PROPERTY_LIST)).value)
                    declared = set()
                    for model in models.values():
                        numbers |= set(model.get(name, {}).get("required", ()))
                        declared |= set(model.get(name, {}).get("declared", ()))
                    for number in sorted(declared - numbers):
                        with contextlib.suppress(Exception):
                            await s.read_property(oid, P.from_raw(number))
                            numbers.add(number)
                    cases += [(type_name(object_type), number) for number in sorted(numbers)]
                return cases
            finally:
                await s.stop()

    return asyncio.run(probe())


def known_failures():
    table = {}
    for object_type, prop, checkers, cause in KNOWN_FAILURES:
        assert (object_type, prop) not in table, f"KNOWN_FAILURES lists {object_type} {prop} twice"
        table[(object_type, prop)] = (set(checkers.split()), cause)
    return table


def pytest_generate_tests(metafunc):
    if "case" not in metafunc.fixturenames:
        return
    known = known_failures()
    params = []
    for type_name, number in inventory():
        prop = property_name(number)
        checkers, cause = known.get((type_name, prop), (set(), None))
        for checker in CHECKERS:
            marks = [pytest.mark.xfail(strict=True, reason=cause)] if checker in checkers else []
            params.append(pytest.param((checker, type_name, number), id=f"{checker}-{type_name}-{prop}",
                                       marks=marks))
    metafunc.parametrize("case", params)


# ---- the run: both peers at once, under one capture ----


def tool_environment():
    """Our environment without the sanitizer runtime the tests may preload
    for our module: under it tshark's capture helpers hang."""
    environment = dict(os.environ)
    environment.pop("LD_PRELOAD", None)
    return environment


def captured(pcap, payload, port, process):
    """Sends `payload` to `port` of our server's address until the capture in
    `pcap` holds it (tshark writes what it took a moment later), for at most
    30 s; whether it does."""
    deadline = time.monotonic() + 30
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as marker:
        while process.poll() is None and time.monotonic() < deadline:
            marker.sendto(payload, (HOST, port))
            for _ in range(10):
                with contextlib.suppress(FileNotFoundError), open(pcap, "rb") as written:
                    if payload in written.read():
                        return True
                time.sleep(0.05)
    return False


@contextlib.contextmanager
def capture(pcap):
    """tshark writing what passes our server's address into `pcap`; yields
    False when tshark is missing or does not capture. It is taken to capture
    once a marker datagram it took is in the file; on the way out another
    marker goes to MARKER_PORT last, and tshark is stopped once that one is
    in the file: a dissection without it lost frames."""
    if shutil.which("tshark") is None:
        yield False
        return
    process = subprocess.Popen(["tshark", "-i", "lo", "-n", "-q", "-w", pcap, "-f", f"udp and host {HOST}"],
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=tool_environment())
    try:
        said = b""
        deadline = time.monotonic() + 15
        while b"Capturing on" not in said and process.poll() is None and (left := deadline - time.monotonic()) > 0:
            if select.select([process.stderr], [], [], left)[0]:
                chunk = os.read(process.stderr.fileno(), 4096)
                if not chunk:
                    break
                said += chunk
        # dumpcap reports the start a moment before its filter is attached
        yield b"Capturing on" in said and captured(pcap, b"start of capture", MARKER_PORT - 1, process)
    finally:
        captured(pcap, b"end of capture", MARKER_PORT, process)
        process.send_signal(signal.SIGINT)
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait(timeout=5)


async def run_peer(checker, address, objects):
    script, python, own = PEER_RUNS[checker]
    process = await asyncio.create_subprocess_exec(
        python, script, own, address, json.dumps(objects), cwd=PEERS,
        stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.PIPE)
    try:
        async with asyncio.timeout(RUN_LIMIT_S):
            out, err = await process.communicate()
    except TimeoutError:
        process.kill()
        await process.wait()
        return {"error": f"{checker} did not finish within {RUN_LIMIT_S} s"}
    if process.returncode != 0 or not out.strip():
        return {"error": f"{checker} failed: {err.decode()[-3000:]}"}
    return {report["type"]: report for report in json.loads(out)["objects"]}


async def run_all(storage):
    s = every_type_server(storage)
    await s.start()
    try:
        address = await s.local_address()
        objects = await served_objects(s)
        checkers = [checker for checker in PEER_RUNS if checker != "bac-py" or has_bacpy()]
        results = await asyncio.gather(*(run_peer(checker, address, objects) for checker in checkers))
        return dict(zip(checkers, results)), objects, int(address.rpartition(":")[2])
    finally:
        await s.stop()


MARKS = ("Malformed", "Expert Info (Error", "Expert Info (Warning")
# The service's own object and property lines; values are indented deeper
# (those of a ReadProperty answer excepted, so there only the first object
# line counts).
OBJECT_LINE = re.compile(r"^    ObjectIdentifier: .*?, (\d+)\s*$")
PROPERTY_LINE = re.compile(r"^ {4,8}Property Identifier: .*\((\d+)\)\s*$")


def dissection_faults(text):
    """(instance, property number) -> the marks tshark set in frames about
    it: the object and property last named before each mark. A property
    line counts when its context tag follows it: a dissector that lost its
    place reads other data as property lines too."""
    faults = {}
    for frame in re.split(r"\n(?=Frame \d+:)", text):
        single = "Service Choice: readProperty (12)" in frame
        instance = number = None
        lines = frame.splitlines()
        for at, line in enumerate(lines):
            if (match := OBJECT_LINE.search(line)) and not (single and instance is not None):
                instance, number = int(match[1]), None
            elif (match := PROPERTY_LINE.search(line)) and not (single and number is not None):
                if at + 1 < len(lines) and lines[at + 1].lstrip().startswith("Context Tag:"):
                    number = int(match[1])
            elif any(mark in line for mark in MARKS):
                faults.setdefault((instance, number), set()).add(line.strip())
    return faults


@pytest.fixture(scope="module")
def run():
    with tempfile.TemporaryDirectory() as storage:
        pcap = os.path.join(storage, "capture.pcap")
        with capture(pcap) as capturing:
            peers, objects, port = asyncio.run(run_all(storage))
        dissected = None
        if capturing:
            done = subprocess.run(["tshark", "-r", pcap, "-n", "-V", "-d", f"udp.port=={port},bvlc"],
                                  capture_output=True, text=True, timeout=300, env=tool_environment())
            dissected = done.stdout
    instances = {type_name(object_type): (object_type, instance) for object_type, instance, _ in objects}
    if dissected is not None:
        complete = f"Dst Port: {MARKER_PORT}\n" in dissected
        dissected = dissection_faults(dissected) if complete else "the capture lost frames (no end marker)"
    return peers, instances, dissected


def peer_faults(report, number, peer):
    """What is wrong with the property as `peer` sees it; empty when all is
    well."""
    faults = []
    listed = report["property_list"]
    if number == PROPERTY_LIST:
        read = report["property_list_verdict"]
    else:
        read = report["read"].get(str(number))
    in_all = report["all"].get(str(number))
    in_required = report["REQUIRED"].get(str(number))
    in_optional = report["OPTIONAL"].get(str(number))
    required = number in report["required"]
    answers = read is not None and not read.startswith("refused")
    if report["class"] is None:
        faults.append(f"{peer} has no object class of this type")
    if listed is None:
        faults.append(f"Property_List is refused or undecodable: {report['property_list_verdict']}")
        listed = []
    if read is not None and read.startswith("undecodable"):
        faults.append(f"ReadProperty {read}")
    if in_all is not None and in_all.startswith("undecodable"):
        faults.append(f"ALL {in_all}")
    if in_all is not None and in_all.startswith("refused"):
        faults.append(f"ALL answers {in_all}")
    for name in ("all", "REQUIRED", "OPTIONAL"):
        if report[f"{name}_refused"] is not None:
            faults.append(f"{name.upper()} {report[f'{name}_refused']}")
    for name, verdict in (("REQUIRED", in_required), ("OPTIONAL", in_optional)):
        if verdict is not None and verdict.startswith(("undecodable", "refused")):
            faults.append(f"{name} answers it {verdict}")
    identity = number in IDENTITY or number == PROPERTY_LIST
    if identity and number in listed:
        faults.append("Property_List names it")
    if not identity and number in listed and not answers:
        faults.append(f"listed, but ReadProperty answers {read}")
    if not identity and number not in listed and answers:
        faults.append("answers ReadProperty but is not in Property_List")
    if (identity or number in listed) and in_all is None and report["all_refused"] is None:
        faults.append("left out of ALL")
    if not identity and in_all is not None and number not in listed:
        faults.append("in ALL but not in Property_List")
    if required and not answers:
        faults.append(f"required by {peer}'s {report['class']}, but ReadProperty answers {read}")
    elif required and not identity and number not in listed:
        faults.append(f"required by {peer}'s {report['class']}, but not in Property_List")
    # REQUIRED and OPTIONAL split what the object has between them, as the
    # standard's conformance codes do; the peer's model says which is which.
    split = report["REQUIRED_refused"] is None and report["OPTIONAL_refused"] is None
    if split and (identity or number in listed):
        if in_required is not None and in_optional is not None:
            faults.append("in both REQUIRED and OPTIONAL")
        elif in_required is None and in_optional is None:
            faults.append("in neither REQUIRED nor OPTIONAL")
        elif identity and in_required is None:
            faults.append("every object has it, but OPTIONAL names it")
        elif required and in_required is None:
            faults.append(f"required by {peer}'s {report['class']}, but OPTIONAL names it")
        elif read != "undeclared" and not required and in_required is not None:
            faults.append(f"optional in {peer}'s {report['class']}, but REQUIRED names it")
    if split and not identity and number not in listed and (in_required is not None or in_optional is not None):
        faults.append("in REQUIRED or OPTIONAL but not in Property_List")
    if answers and read == "undeclared" and not identity and not required:
        faults.append(f"served, but {peer}'s {report['class']} says the type has no such property")
    return faults


def test_object_property_as_a_front_end_sees_it(case, run):
    checker, type_, number = case
    peers, instances, dissected = run
    if checker == "tshark":
        if dissected is None:
            pytest.skip("no tshark capture (tshark missing or not allowed to capture on lo)")
        assert not isinstance(dissected, str), dissected
        marks = dissected.get((instances[type_][1], number), set())
        assert not marks, f"tshark: {sorted(marks)}"
        return
    if checker not in peers:
        pytest.skip("no .venv-bacpy (bac-py needs Python 3.13; `make bacpy-venv` makes it)")
    reports = peers[checker]
    assert "error" not in reports, reports.get("error")
    report = reports.get(instances[type_][0])
    assert report is not None, f"{checker} reported nothing of {type_}"
    faults = peer_faults(report, number, checker)
    assert not faults, "; ".join(faults)


def test_dissected_frames_name_known_objects(run):
    """Every mark tshark sets belongs to the property of a case above, so
    no mark escapes the table."""
    _, instances, dissected = run
    if dissected is None:
        pytest.skip("no tshark capture (tshark missing or not allowed to capture on lo)")
    assert not isinstance(dissected, str), dissected
    cases = {(instances[type_][1], number) for type_, number in inventory()}
    stray = {key: marks for key, marks in dissected.items() if key not in cases}
    assert not stray, f"marks outside any case: {stray}"
