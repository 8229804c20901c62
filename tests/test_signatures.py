"""Every public method of BACnetClient, BACnetServer and ScHub: its name and
its text signature."""

import pytest

from varno_bacnet import BACnetClient, BACnetServer, ScHub

SIGNATURES = {
    # start and stop
    "__aenter__": "($self)",
    "__aexit__": "($self, _exc_type=None, _exc_val=None, _exc_tb=None)",
    "stop": "($self)",
    # properties by address
    "read_property": "($self, address, object_id, property_id, array_index=None)",
    "write_property": "($self, address, object_id, property_id, value, priority=None, array_index=None)",
    "read_property_multiple": "($self, address, specs)",
    "write_property_multiple": "($self, address, specs)",
    # properties by device instance
    "read_property_from_device": "($self, device_instance, object_id, property_id, array_index=None)",
    "write_property_to_device":
        "($self, device_instance, object_id, property_id, value, priority=None, array_index=None)",
    "read_property_multiple_from_device": "($self, device_instance, specs)",
    "write_property_multiple_to_device": "($self, device_instance, specs)",
    # ReadRange
    "read_range": "($self, address, object_id, property_id, array_index=None, range_type=None, "
                  "reference_index=None, reference_seq=None, count=None)",
    # discovery and the device table
    "who_is": "($self, low_limit=None, high_limit=None)",
    "who_is_directed": "($self, address, low_limit=None, high_limit=None)",
    "who_am_i": "($self)",
    "who_has_by_id": "($self, object_id, low_limit=None, high_limit=None)",
    "who_has_by_name": "($self, name, low_limit=None, high_limit=None)",
    "discover": "($self, timeout_ms=3000, low_limit=None, high_limit=None)",
    "discovered_devices": "($self)",
    "get_device": "($self, instance)",
    "add_device": "($self, device_instance, address)",
    "clear_devices": "($self)",
    # fan-out over devices
    "read_property_from_devices": "($self, requests, max_concurrent=None)",
    "write_property_to_devices": "($self, requests, max_concurrent=None)",
    "read_property_multiple_from_devices": "($self, requests, max_concurrent=None)",
    # change of value
    "subscribe_cov":
        "($self, address, subscriber_process_identifier, monitored_object_identifier, confirmed, lifetime=None)",
    "unsubscribe_cov": "($self, address, subscriber_process_identifier, monitored_object_identifier)",
    "subscribe_cov_property_multiple":
        "($self, address, subscriber_process_identifier, specs, issue_confirmed_notifications, "
        "max_notification_delay=None, lifetime=None)",
    "cov_notifications": "($self)",
    # objects and lists
    "create_object": "($self, address, object_specifier, initial_values=None)",
    "delete_object": "($self, address, object_id)",
    "add_list_element": "($self, address, object_id, property_id, list_of_elements, array_index=None)",
    "remove_list_element": "($self, address, object_id, property_id, list_of_elements, array_index=None)",
    # alarms, events and life safety
    "acknowledge_alarm":
        "($self, address, acknowledging_process_identifier, event_object_identifier, event_state_acknowledged, "
        "acknowledgment_source)",
    "acknowledge_alarm_request":
        "($self, address, acknowledging_process_identifier, event_object_identifier, event_state_acknowledged, "
        "timestamp, acknowledgment_source, time_of_acknowledgment)",
    "get_event_information": "($self, address, last_received_object_identifier=None)",
    "get_alarm_summary": "($self, address)",
    "get_enrollment_summary":
        "($self, address, acknowledgment_filter=0, event_state_filter=None, event_type_filter=None, "
        "min_priority=None, max_priority=None, notification_class_filter=None)",
    "life_safety_operation":
        "($self, address, requesting_process_identifier, requesting_source, operation, object_identifier=None)",
    # device management
    "reinitialize_device": "($self, address, reinitialized_state, password=None)",
    "device_communication_control": "($self, address, enable_disable, time_duration=None, password=None)",
    "time_synchronization": "($self, address, date, time)",
    "utc_time_synchronization": "($self, address, date, time)",
    # files
    "atomic_read_file":
        "($self, address, file_identifier, access_method, start_position=0, requested_octet_count=0, "
        "start_record=0, requested_record_count=0)",
    "atomic_write_file":
        "($self, address, file_identifier, access_method, start_position=0, file_data=..., start_record=0, "
        "record_count=0, file_record_data=None)",
    # text messages and private transfers
    "confirmed_text_message":
        "($self, address, source_device, message_priority, message, message_class_type=None, "
        "message_class_value=None)",
    "unconfirmed_text_message":
        "($self, address, source_device, message_priority, message, message_class_type=None, "
        "message_class_value=None)",
    "confirmed_private_transfer": "($self, address, vendor_id, service_number, service_parameters=None)",
    "unconfirmed_private_transfer": "($self, address, vendor_id, service_number, service_parameters=None)",
    # virtual terminals and WriteGroup
    "vt_open": "($self, address, vt_class)",
    "vt_data": "($self, address, session_id, data, data_flag)",
    "vt_close": "($self, address, session_ids)",
    "write_group": "($self, address, group_number, write_priority, change_list, inhibit_delay=None)",
    # audit
    "audit_log_query": "($self, address, service_data)",
    "confirmed_audit_notification": "($self, address, service_data)",
    "unconfirmed_audit_notification": "($self, address, service_data)",
    "audit_log_query_typed": "($self, address, request)",
    "confirmed_audit_notification_typed": "($self, address, request)",
    "unconfirmed_audit_notification_typed": "($self, address, request)",
}


def test_the_list_is_the_class_interface():
    assert len(SIGNATURES) == 59  # the entry, the exit, stop and 56 service methods
    public = {name for name in vars(BACnetClient) if not name.startswith("_")}
    public |= {name for name in ("__aenter__", "__aexit__") if name in vars(BACnetClient)}
    assert sorted(set(SIGNATURES) - public) == [], "methods missing"
    assert sorted(public - set(SIGNATURES)) == [], "methods the interface does not name"


@pytest.mark.parametrize("name", sorted(SIGNATURES))
def test_text_signature(name):
    method = vars(BACnetClient).get(name)
    assert method is not None, f"BACnetClient.{name} is missing"
    assert method.__text_signature__ == SIGNATURES[name]
    assert method.__doc__, f"BACnetClient.{name} has no docstring"


SERVER_SIGNATURES = {
    # registration
    "add_analog_input": "($self, instance, name, units=62, present_value=0.0)",
    "add_analog_value": "($self, instance, name, units=62)",
    "add_binary_value": "($self, instance, name)",
    "_pending_registration_count": "($self)",
    # start and stop
    "start": "($self)",
    "stop": "($self)",
    # local access
    "comm_state": "($self)",
    "local_address": "($self)",
    "read_property": "($self, object_id, property_id, array_index=None)",
    "write_property_local": "($self, object_id, property_id, value, priority=None, array_index=None)",
    "set_present_value_local": "($self, object_id, value)",
    # Staging and Audit Log registration
    "add_staging": "($self, instance, name, present_value, min_present_value, units, priority_for_writing, stages, "
                   "target_references, stage_names=None)",
    "add_audit_log": "($self, instance, name, storage_path, buffer_size=100)",
    # File configuration
    "get_file_data": "($self, instance)",
    "set_file_data": "($self, instance, data)",
    "get_file_records": "($self, instance)",
    "set_file_records": "($self, instance, records)",
    "set_max_file_size": "($self, instance, max_octets)",
    "set_max_record_count": "($self, instance, max_records)",
    "set_file_access_method": "($self, instance, access_method)",
}

SERVER_DOCS = {
    "add_analog_input": "Add an Analog Input object to the server (before starting).",
    "add_analog_value": "Add an Analog Value object to the server (before starting).",
    "add_binary_value": "Add a Binary Value object to the server (before starting).",
    "_pending_registration_count": "Test seam for verifying that fallible startup leaves registrations intact.",
    "start": "Start the server. It will begin responding to BACnet requests.",
    "stop": "Stop the server.",
    "comm_state": "Get the server's current communication state.",
    "local_address": "Get the server's local address as a string.",
    "read_property": "Read a property from a local object in the server's database.",
    "write_property_local": "Write a property on a local object in the server's database.",
    "set_present_value_local": "Update Present_Value for an application-owned Input object.",
    "add_staging": "Add an explicitly configured local-target Staging object before starting.",
    "add_audit_log": "Add an Audit Log object to the server (before starting).",
    "get_file_data": "Return a fresh bytes copy from a pending stream-access File before start().",
    "set_file_data": "Copy bytes into a pending stream-access built-in File before start().",
    "get_file_records": "Return a fresh list with fresh bytes values from a pending record File before start().",
    "set_file_records": "Copy a list of bytes records into a pending record-access File before start().",
    "set_max_file_size": "Set and return a pending File's effective octet growth cap before start().",
    "set_max_record_count": "Set and return a pending File's effective record growth cap before start().",
    "set_file_access_method": "Select a pending built-in File's access method before start().",
}


# The add methods of the other object types: the parameters after instance
# and name, and the words of "Add {} object to the server (before starting).".
REGISTRATION = [
    ("add_analog_output", 'units=62', "an Analog Output"),
    ("add_binary_input", "", "a Binary Input"),
    ("add_binary_output", "", "a Binary Output"),
    ("add_calendar", "", "a Calendar"),
    ("add_command", "", "a Command"),
    ("add_event_enrollment", 'event_type=0', "an Event Enrollment"),
    ("add_file", 'file_type="application/octet-stream"', "a File"),
    ("add_group", "", "a Group"),
    ("add_loop", 'output_units=62', "a Loop (PID)"),
    ("add_multistate_input", 'number_of_states', "a Multi-State Input"),
    ("add_multistate_output", 'number_of_states', "a Multi-State Output"),
    ("add_notification_class", 'notification_class=0', "a Notification Class"),
    ("add_program", "", "a Program"),
    ("add_schedule", "", "a Schedule"),
    ("add_averaging", "", "an Averaging"),
    ("add_multistate_value", 'number_of_states', "a Multi-State Value"),
    ("add_trend_log", 'buffer_size=100', "a Trend Log"),
    ("add_life_safety_point", "", "a Life Safety Point"),
    ("add_life_safety_zone", "", "a Life Safety Zone"),
    ("add_accumulator", 'units=62', "an Accumulator"),
    ("add_pulse_converter", 'units=62', "a Pulse Converter"),
    ("add_event_log", 'buffer_size=100', "an Event Log"),
    ("add_global_group", "", "a Global Group"),
    ("add_trend_log_multiple", 'buffer_size=100', "a Trend Log Multiple"),
    ("add_load_control", "", "a Load Control"),
    ("add_structured_view", "", "a Structured View"),
    ("add_access_door", "", "an Access Door"),
    ("add_timer", "", "a Timer"),
    ("add_access_credential", "", "an Access Credential"),
    ("add_access_point", "", "an Access Point"),
    ("add_access_rights", "", "an Access Rights"),
    ("add_access_user", "", "an Access User"),
    ("add_access_zone", "", "an Access Zone"),
    ("add_credential_data_input", "", "a Credential Data Input"),
    ("add_bit_string_value", "", "a Bit String Value"),
    ("add_character_string_value", "", "a Character String Value"),
    ("add_date_pattern_value", "", "a Date Pattern Value"),
    ("add_date_value", "", "a Date Value"),
    ("add_date_time_pattern_value", "", "a DateTime Pattern Value"),
    ("add_date_time_value", "", "a DateTime Value"),
    ("add_integer_value", "", "an Integer Value"),
    ("add_large_analog_value", "", "a Large Analog Value"),
    ("add_octet_string_value", "", "an Octet String Value"),
    ("add_positive_integer_value", "", "a Positive Integer Value"),
    ("add_time_pattern_value", "", "a Time Pattern Value"),
    ("add_time_value", "", "a Time Value"),
    ("add_alert_enrollment", 'initial_source', "an Alert Enrollment"),
    ("add_lighting_output", "", "a Lighting Output"),
    ("add_binary_lighting_output", "", "a Binary Lighting Output"),
    ("add_network_port", 'network_type=0', "a Network Port"),
    ("add_elevator_group", "", "an Elevator Group"),
    ("add_escalator", "", "an Escalator"),
    ("add_lift", 'num_floors', "a Lift"),
    ("add_audit_reporter", "", "an Audit Reporter"),
]
SERVER_SIGNATURES.update(
    {method: f"($self, instance, name{', ' + extra if extra else ''})" for method, extra, _ in REGISTRATION})
SERVER_DOCS.update(
    {method: f"Add {words} object to the server (before starting)." for method, _, words in REGISTRATION})


def test_the_server_list_is_the_class_interface():
    public = {name for name in vars(BACnetServer) if not name.startswith("__")}
    assert sorted(set(SERVER_SIGNATURES) - public) == [], "methods missing"
    assert sorted(public - set(SERVER_SIGNATURES)) == [], "methods the interface does not name"


@pytest.mark.parametrize("name", sorted(SERVER_SIGNATURES))
def test_server_text_signature(name):
    method = vars(BACnetServer).get(name)
    assert method is not None, f"BACnetServer.{name} is missing"
    assert method.__text_signature__ == SERVER_SIGNATURES[name]
    assert method.__doc__.splitlines()[0] == SERVER_DOCS[name]



HUB_SIGNATURES = {
    "start": ("($self)", "Start the hub. Returns once the hub is listening."),
    "stop": ("($self)", "Stop the hub."),
    "url": ("($self)", "The wss:// URL for SC clients to connect to, or None before start() is called."),
    "address": ("($self)", "The address the hub is listening on"),
}


def test_the_hub_list_is_the_class_interface():
    public = {name for name in vars(ScHub) if not name.startswith("__")}
    assert sorted(public ^ set(HUB_SIGNATURES)) == []
    assert ScHub.__text_signature__ == "(listen, cert, key, vmac, ca_cert=None)"
    assert "relays messages between SC nodes over TLS WebSocket." in ScHub.__doc__


@pytest.mark.parametrize("name", sorted(HUB_SIGNATURES))
def test_hub_text_signature(name):
    signature, doc = HUB_SIGNATURES[name]
    method = vars(ScHub)[name]
    assert method.__text_signature__ == signature
    assert method.__doc__.startswith(doc)
