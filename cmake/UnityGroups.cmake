# Unity builds: the sources of a target compile in groups, one compiler run
# for each group, so that the headers they share (Asio, Beast, GoogleTest,
# fmt) are parsed, and their templates instantiated and compiled, once for a
# group instead of once for each file; at -O0 under the sanitizers that
# shared part is most of a file's compile time.
#
# The files of a group share their anonymous namespaces, so no two library
# files of a group may define the same name there, nor may one define a name
# that a header another file of the group includes declares in the same
# namespace (not even a function of another signature: the call would find
# the other overload); the groups below keep files apart that do. Each test
# file keeps its helpers in a namespace of its own (bacnet::<file stem>), so
# test files may share a group freely. A file in no group (a new one, until
# it joins a group) compiles alone, as does every file with
# VARNO_BACNET_UNITY off, which suits editing one file and rebuilding.
#
# A group is a few tens of seconds of compiling under the sanitizers: large
# enough that the shared part is made once for many files, small enough that
# the groups of a target compile side by side.
option(VARNO_BACNET_UNITY "Compile the sources of each target in groups (unity build)" ON)

# bacnet_unity_groups(<target> GROUP <file>... [GROUP <file>...]...): the
# groups of <target>, the files relative to the folder that defines it.
function(bacnet_unity_groups target)
  if(NOT VARNO_BACNET_UNITY OR NOT TARGET ${target})
    return()
  endif()
  get_target_property(dir ${target} SOURCE_DIR)
  # The generated sources name the files by relative paths, as the compiler
  # cache hashes what they contain: a clone in another folder hits the cache.
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP
                                             UNITY_BUILD_RELOCATABLE ON)
  # GCC warns of types with internal linkage in the members of types in
  # headers, and a group's files are all included from the generated source.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
  set(index 0)
  foreach(arg IN LISTS ARGN)
    if(arg STREQUAL "GROUP")
      math(EXPR index "${index} + 1")
    else()
      set_source_files_properties("${dir}/${arg}" TARGET_DIRECTORY ${target}
                                  PROPERTIES UNITY_GROUP "${target}_${index}")
    endif()
  endforeach()
endfunction()

bacnet_unity_groups(bacnet_types
  GROUP src/enumerations.cpp src/error.cpp src/property_value.cpp src/values.cpp
)
bacnet_unity_groups(types_tests
  GROUP test/bytes_test.cpp test/enumerations_test.cpp test/error_test.cpp test/log_test.cpp
        test/tshark_names_test.cpp test/values_test.cpp
)
bacnet_unity_groups(bacnet_encoding
  GROUP src/apdu.cpp src/audit_log_record.cpp src/audit_notification.cpp src/npdu.cpp
        src/recipients.cpp src/segmentation.cpp src/timestamp.cpp
  GROUP src/event_parameters.cpp src/field_readers.cpp src/log_record.cpp src/primitives.cpp
        src/references.cpp src/stage_limit_value.cpp
  GROUP src/application_value.cpp src/fault_parameters.cpp src/flag_bit_strings.cpp
        src/property_states.cpp src/schedule_values.cpp src/tag.cpp
)
bacnet_unity_groups(encoding_tests
  GROUP test/apdu_test.cpp test/application_value_test.cpp test/audit_log_record_test.cpp
        test/audit_notification_test.cpp test/event_parameters_test.cpp test/fault_parameters_test.cpp
        test/field_readers_test.cpp test/flag_bit_strings_test.cpp test/npdu_test.cpp
        test/primitives_test.cpp test/property_states_test.cpp test/recipients_test.cpp
        test/references_test.cpp test/segmentation_test.cpp test/stage_limit_value_test.cpp
        test/tag_test.cpp test/timestamp_test.cpp test/tshark_frames_test.cpp
)
bacnet_unity_groups(bacnet_services
  GROUP src/acknowledge_alarm.cpp src/common.cpp src/cov_notification_multiple.cpp
        src/create_object.cpp src/file_fields.cpp src/private_transfer.cpp src/virtual_terminal.cpp
  GROUP src/atomic_read_file.cpp src/cov_notification.cpp src/delete_object.cpp
        src/get_enrollment_summary.cpp src/get_event_information.cpp src/read_property.cpp
        src/who_has.cpp
  GROUP src/atomic_write_file.cpp src/device_communication_control.cpp src/life_safety_operation.cpp
        src/read_property_multiple.cpp src/reinitialize_device.cpp src/who_is.cpp
        src/write_property_multiple.cpp
  GROUP src/audit_log_query.cpp src/element_error.cpp src/get_alarm_summary.cpp src/list_element.cpp
        src/read_range.cpp src/subscribe_cov.cpp src/write_group.cpp
  GROUP src/audit_notification_service.cpp src/event_notification.cpp src/message_fields.cpp
        src/subscribe_cov_property_multiple.cpp src/text_message.cpp src/time_synchronization.cpp
        src/write_property.cpp
)
bacnet_unity_groups(services_tests
  GROUP test/acknowledge_alarm_test.cpp test/atomic_read_file_test.cpp test/atomic_write_file_test.cpp
        test/audit_notification_service_test.cpp test/common_test.cpp test/create_object_test.cpp
        test/device_communication_control_test.cpp test/get_event_information_test.cpp
        test/list_element_test.cpp test/read_property_multiple_test.cpp test/read_property_test.cpp
        test/reinitialize_device_test.cpp test/subscribe_cov_property_multiple_test.cpp
        test/tshark_alarm_queries_test.cpp test/tshark_audit_test.cpp test/tshark_messages_test.cpp
        test/who_is_test.cpp test/write_group_test.cpp test/write_property_multiple_test.cpp
        test/write_property_test.cpp
  GROUP test/audit_log_query_test.cpp test/cov_notification_multiple_test.cpp
        test/cov_notification_test.cpp test/delete_object_test.cpp test/element_error_test.cpp
        test/event_notification_test.cpp test/get_alarm_summary_test.cpp
        test/get_enrollment_summary_test.cpp test/life_safety_operation_test.cpp
        test/private_transfer_test.cpp test/read_range_test.cpp test/subscribe_cov_test.cpp
        test/text_message_test.cpp test/time_synchronization_test.cpp test/tshark_cov_test.cpp
        test/tshark_device_and_file_test.cpp test/tshark_event_notification_test.cpp
        test/tshark_multiple_test.cpp test/tshark_property_access_test.cpp
        test/virtual_terminal_test.cpp test/who_has_test.cpp
)
# serial_line_settings.cpp compiles alone: it includes the kernel's termios
# definitions, which clash with the C library's that Asio's serial port
# brings. The three units of the TLS WebSocket, the only ones with Beast,
# share one group.
bacnet_unity_groups(bacnet_transport
  GROUP src/bbmd.cpp src/bip_transport.cpp src/local_addresses.cpp src/mac_text.cpp src/mstp_master.cpp
        src/serial_port.cpp
  GROUP src/bip6_transport.cpp src/bvll.cpp src/datalink_registry.cpp src/destination_receiver.cpp
        src/mstp_port.cpp src/sc_frame.cpp
  GROUP src/bvll6.cpp src/ip_port_shared.cpp src/sc_connection.cpp src/sc_hub.cpp src/sc_node_port.cpp
        src/tls_pem.cpp src/transport_port.cpp
  GROUP src/loopback_transport.cpp src/mstp_frame.cpp src/sc_hub_server.cpp src/sc_node.cpp
        src/sc_node_link.cpp src/sc_node_open.cpp src/sc_tls.cpp
  GROUP src/sc_tls_accept.cpp src/sc_tls_dial.cpp src/sc_tls_stream.cpp
)
bacnet_unity_groups(transport_tests
  GROUP test/bbmd_namespace_test.cpp test/bbmd_port_test.cpp test/bbmd_test.cpp
        test/bip6_namespace_test.cpp test/bip_transport_test.cpp test/bvll6_test.cpp
        test/datalink_registry_test.cpp test/mac_text_test.cpp test/sc_connection_test.cpp
        test/sc_hub_server_test.cpp test/sc_hub_test.cpp test/transport_port_test.cpp
  GROUP test/bip6_transport_test.cpp test/bip_capture_test.cpp test/bip_namespace_test.cpp
        test/bvll_test.cpp test/destination_receiver_test.cpp test/mstp_frame_test.cpp
        test/mstp_line_test.cpp test/mstp_master_test.cpp test/mstp_port_test.cpp
        test/sc_frame_capture_test.cpp test/sc_frame_test.cpp test/sc_node_test.cpp
        test/tls_pem_test.cpp
)
bacnet_unity_groups(bacnet_coordinator
  GROUP coordinator/src/confirmed_transaction.cpp
        coordinator/src/outbound_transaction_coordinator.cpp
)
bacnet_unity_groups(bacnet_client
  GROUP src/client.cpp src/client_config.cpp src/confirmed_request.cpp src/device_table.cpp
        src/dispatch.cpp src/peer_key.cpp src/routed_path_limits.cpp src/services_cov.cpp
        src/services_device.cpp src/services_discovery.cpp src/services_property.cpp
)
bacnet_unity_groups(client_tests
  GROUP test/bacpypes3_interop_test.cpp test/cancellation_stress_test.cpp test/client_config_test.cpp
        test/client_lifecycle_test.cpp test/confirmed_request_test.cpp test/device_table_test.cpp
        test/dispatch_test.cpp test/peer_key_test.cpp test/routed_path_limits_test.cpp
        test/segmented_request_test.cpp test/services_test.cpp test/transaction_wait_test.cpp
        test/tshark_client_test.cpp
)
bacnet_unity_groups(bacnet_objects
  GROUP src/access_control.cpp src/accumulator.cpp src/analog.cpp src/audit_log_persistence.cpp
        src/device_assembly.cpp src/event_history.cpp src/io_common.cpp src/network_port.cpp
        src/staging.cpp
  GROUP src/alert_enrollment.cpp src/audit_log.cpp src/binary.cpp src/common.cpp src/control.cpp
        src/database.cpp src/group.cpp src/lift.cpp src/property_metadata.cpp src/value_types.cpp
  GROUP src/averaging.cpp src/clock.cpp src/device.cpp src/event_detection.cpp src/event_enrollment.cpp
        src/intrinsic_reporting.cpp src/life_safety.cpp src/lighting.cpp src/object_types.cpp
        src/property_table.cpp
  GROUP src/command.cpp src/file.cpp src/log_buffer.cpp src/multistate.cpp src/notification_class.cpp
        src/object.cpp src/reference.cpp src/schedule.cpp src/trend_log.cpp
)
bacnet_unity_groups(objects_tests
  GROUP test/access_control_test.cpp test/accumulator_test.cpp test/analog_test.cpp
        test/audit_log_test.cpp test/averaging_test.cpp test/binary_test.cpp test/common_test.cpp
        test/event_detection_test.cpp test/group_test.cpp test/log_buffer_test.cpp
        test/network_port_test.cpp test/object_types_test.cpp test/value_types_test.cpp
  GROUP test/audit_log_persistence_test.cpp test/command_test.cpp test/commandable_test.cpp
        test/control_test.cpp test/database_test.cpp test/device_assembly_test.cpp test/device_test.cpp
        test/event_enrollment_test.cpp test/file_test.cpp test/intrinsic_reporting_test.cpp
        test/life_safety_test.cpp test/lift_test.cpp test/lighting_test.cpp test/multistate_test.cpp
        test/notification_class_test.cpp test/object_test.cpp test/property_table_test.cpp
        test/schedule_test.cpp test/staging_test.cpp test/trend_log_test.cpp
)
bacnet_unity_groups(bacnet_server
  GROUP src/cov/cov_notifications.cpp src/cov/life_safety_cov.cpp src/device/communication_control.cpp
        src/events/event_enrollment_commit.cpp src/events/event_timestamps.cpp
        src/events/fault_detection.cpp src/events/intrinsic_reporting.cpp
        src/handlers/audit_log_query.cpp src/tasks/binary_lighting_task.cpp
        src/transactions/confirmed_response.cpp src/transactions/segmented_response.cpp
        src/transactions/segmented_send.cpp
  GROUP src/cov/cov_services.cpp src/device/local_writes.cpp src/events/event_payloads.cpp
        src/handlers/atomic_read_file.cpp src/handlers/confirmed_text_message.cpp
        src/handlers/delete_object.cpp src/handlers/get_enrollment_summary.cpp
        src/handlers/read_property_multiple.cpp src/handlers/remove_list_element.cpp
        src/handlers/unconfirmed_audit_notification.cpp src/handlers/unconfirmed_text_message.cpp
        src/handlers/write_property_multiple.cpp src/tasks/trend_log_task.cpp
        src/transactions/notification_transactions.cpp
  GROUP src/cov/cov_subscriptions.cpp src/device/clock.cpp src/events/event_algorithms.cpp
        src/events/event_recipient_route.cpp src/handlers/alarm_queries.cpp
        src/handlers/confirmed_audit_notification.cpp src/handlers/device_communication_control.cpp
        src/handlers/get_alarm_summary.cpp src/handlers/read_range.cpp
        src/handlers/time_synchronization.cpp src/handlers/utc_time_synchronization.cpp
        src/handlers/write_property.cpp src/transactions/router_cache.cpp
  GROUP src/device/device_bindings.cpp src/events/event_enrollment_evaluation.cpp
        src/handlers/acknowledge_alarm.cpp src/handlers/add_list_element.cpp
        src/handlers/atomic_write_file.cpp src/handlers/create_object.cpp
        src/handlers/get_event_information.cpp src/handlers/i_am.cpp
        src/handlers/life_safety_operation.cpp src/handlers/list_elements.cpp
        src/handlers/reinitialize_device.cpp src/handlers/subscribe_cov_property.cpp
        src/handlers/who_has.cpp src/transactions/transaction_key.cpp
  GROUP src/device/time_synchronization.cpp src/events/event_notifications.cpp
        src/handlers/read_property.cpp src/handlers/subscribe_cov.cpp
        src/handlers/subscribe_cov_property_multiple.cpp src/handlers/who_is.cpp src/server.cpp
        src/server_requests.cpp src/service_registry.cpp src/tasks/periodic_tasks.cpp
        src/tasks/schedule_task.cpp src/transactions/confirmed_request_tracker.cpp
        src/transactions/segmented_receive.cpp
)
bacnet_unity_groups(server_tests
  GROUP test/alarm_acknowledgement_test.cpp test/alarm_queries_test.cpp test/audit_services_test.cpp
        test/binary_lighting_task_test.cpp test/confirmed_response_test.cpp test/cov_services_test.cpp
        test/device_bindings_test.cpp test/event_recipient_route_test.cpp test/local_writes_test.cpp
        test/property_access_test.cpp test/segmented_send_test.cpp test/service_registry_test.cpp
        test/trend_log_task_test.cpp
  GROUP test/analog_served_test.cpp test/clock_test.cpp test/cov_notifications_test.cpp
        test/cov_subscriptions_test.cpp test/device_management_test.cpp test/event_algorithms_test.cpp
        test/event_enrollment_evaluation_test.cpp test/event_notifications_test.cpp
        test/event_timestamps_test.cpp test/fault_detection_test.cpp test/file_access_test.cpp
        test/life_safety_cov_test.cpp test/list_elements_test.cpp test/multistate_served_test.cpp
        test/object_management_test.cpp test/read_range_test.cpp test/schedule_task_test.cpp
        test/segmented_response_test.cpp
  GROUP test/binary_served_test.cpp test/confirmed_request_tracker_test.cpp test/event_payloads_test.cpp
        test/intrinsic_reporting_test.cpp test/notification_transactions_test.cpp
        test/segmented_receive_test.cpp test/server_tasks_test.cpp test/server_test.cpp
        test/tshark_objects_test.cpp test/tshark_server_test.cpp test/unconfirmed_services_test.cpp
        test/value_types_served_test.cpp
)
bacnet_unity_groups(varno_py_core
  GROUP src/address.cpp src/siphash.cpp src/tls_config.cpp
)
bacnet_unity_groups(py_core_tests
  GROUP test/address_test.cpp test/siphash_test.cpp test/tls_config_test.cpp
)
bacnet_unity_groups(varno_py_binding
  GROUP binding/args.cpp binding/bridge.cpp client/cov_methods.cpp client/object_methods.cpp
        server/local_access.cpp server/registration.cpp types/device.cpp types/register.cpp
  GROUP binding/classes.cpp client/audit_methods.cpp client/discovery_methods.cpp
        client/file_methods.cpp hub.cpp server/registration_types.cpp types/property_value.cpp
  GROUP binding/datalink_options.cpp binding/log_forwarding.cpp client/device_addressed_methods.cpp
        client/device_management_methods.cpp server/file_configuration.cpp server/lifecycle.cpp
        types/object_identifier.cpp types/rpm_wpm.cpp
  GROUP client/alarm_methods.cpp client/fan_out_methods.cpp client/message_methods.cpp errors.cpp
        server/server.cpp types/cov.cpp types/enums.cpp
  GROUP client/client.cpp client/lifecycle.cpp client/property_methods.cpp client/read_range_methods.cpp
        server/staging_audit.cpp types/audit.cpp types/timestamp.cpp
)
bacnet_unity_groups(runtime_tests
  GROUP test/broadcast_test.cpp test/driven_context_test.cpp test/runtime_channel_test.cpp
        test/runtime_io_thread_test.cpp test/runtime_task_test.cpp test/watch_test.cpp
)
bacnet_unity_groups(server_peer_tests
  GROUP test/peers/alarm_peer_test.cpp test/peers/intrinsic_event_peer_test.cpp
        test/peers/object_file_peer_test.cpp test/peers/sc_full_size_test.cpp
  GROUP test/peers/server_peer_test.cpp
)
