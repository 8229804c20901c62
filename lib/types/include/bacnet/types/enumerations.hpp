// The protocol's enumerations, each an open value type over an unsigned
// number of its width (see open_enum.hpp), with the standard's names.
#pragma once

#include "bacnet/types/names/error_codes.def"
#include "bacnet/types/names/object_types.def"
#include "bacnet/types/names/property_identifiers.def"
#include "bacnet/types/open_enum.hpp"

#include <cstdint>

namespace bacnet {

// Turns lists of name and number pairs into distinct value types, so that an ErrorClass cannot be
// passed where an ErrorCode is expected. Each list is expanded twice, first to declare the
// constants inside the struct and then to define them after it, because a type is still incomplete
// within its own body. The named kind also declares name(), whose switch is built in a source file
// from the same list, so two entries sharing a number would not compile there. A number without an
// entry is still a valid value: EventType 6 has an empty name and prints as "6", or "EventType(6)"
// in debug form.
BACNET_NAMED_ENUM(ObjectType, std::uint32_t, BACNET_OBJECT_TYPE_NAMES)
BACNET_NAMED_ENUM(PropertyIdentifier, std::uint32_t, BACNET_PROPERTY_IDENTIFIER_NAMES)

#define BACNET_ERROR_CLASS_NAMES(X, T) \
    X(T, DEVICE, 0)                    \
    X(T, OBJECT, 1)                    \
    X(T, PROPERTY, 2)                  \
    X(T, RESOURCES, 3)                 \
    X(T, SECURITY, 4)                  \
    X(T, SERVICES, 5)                  \
    X(T, VT, 6)                        \
    X(T, COMMUNICATION, 7)
BACNET_NAMED_ENUM(ErrorClass, std::uint16_t, BACNET_ERROR_CLASS_NAMES)

BACNET_NAMED_ENUM(ErrorCode, std::uint16_t, BACNET_ERROR_CODE_NAMES)

#define BACNET_ABORT_REASON_NAMES(X, T)              \
    X(T, OTHER, 0)                                   \
    X(T, BUFFER_OVERFLOW, 1)                         \
    X(T, INVALID_APDU_IN_THIS_STATE, 2)              \
    X(T, PREEMPTED_BY_HIGHER_PRIORITY_TASK, 3)       \
    X(T, SEGMENTATION_NOT_SUPPORTED, 4)              \
    X(T, SECURITY_ERROR, 5)                          \
    X(T, INSUFFICIENT_SECURITY, 6)                   \
    X(T, WINDOW_SIZE_OUT_OF_RANGE, 7)                \
    X(T, APPLICATION_EXCEEDED_REPLY_TIME, 8)         \
    X(T, OUT_OF_RESOURCES, 9)                        \
    X(T, TSM_TIMEOUT, 10)                            \
    X(T, APDU_TOO_LONG, 11)
BACNET_NAMED_ENUM(AbortReason, std::uint8_t, BACNET_ABORT_REASON_NAMES)

#define BACNET_REJECT_REASON_NAMES(X, T)      \
    X(T, OTHER, 0)                            \
    X(T, BUFFER_OVERFLOW, 1)                  \
    X(T, INCONSISTENT_PARAMETERS, 2)          \
    X(T, INVALID_PARAMETER_DATA_TYPE, 3)      \
    X(T, INVALID_TAG, 4)                      \
    X(T, MISSING_REQUIRED_PARAMETER, 5)       \
    X(T, PARAMETER_OUT_OF_RANGE, 6)           \
    X(T, TOO_MANY_ARGUMENTS, 7)               \
    X(T, UNDEFINED_ENUMERATION, 8)            \
    X(T, UNRECOGNIZED_SERVICE, 9)             \
    X(T, INVALID_DATA_ENCODING, 10)
BACNET_NAMED_ENUM(RejectReason, std::uint8_t, BACNET_REJECT_REASON_NAMES)

// The service choice of a Confirmed-Request PDU.
#define BACNET_CONFIRMED_SERVICE_CHOICE_NAMES(X, T) \
    X(T, ACKNOWLEDGE_ALARM, 0)                      \
    X(T, CONFIRMED_COV_NOTIFICATION, 1)             \
    X(T, CONFIRMED_EVENT_NOTIFICATION, 2)           \
    X(T, GET_ALARM_SUMMARY, 3)                      \
    X(T, GET_ENROLLMENT_SUMMARY, 4)                 \
    X(T, SUBSCRIBE_COV, 5)                          \
    X(T, ATOMIC_READ_FILE, 6)                       \
    X(T, ATOMIC_WRITE_FILE, 7)                      \
    X(T, ADD_LIST_ELEMENT, 8)                       \
    X(T, REMOVE_LIST_ELEMENT, 9)                    \
    X(T, CREATE_OBJECT, 10)                         \
    X(T, DELETE_OBJECT, 11)                         \
    X(T, READ_PROPERTY, 12)                         \
    X(T, READ_PROPERTY_CONDITIONAL, 13)             \
    X(T, READ_PROPERTY_MULTIPLE, 14)                \
    X(T, WRITE_PROPERTY, 15)                        \
    X(T, WRITE_PROPERTY_MULTIPLE, 16)               \
    X(T, DEVICE_COMMUNICATION_CONTROL, 17)          \
    X(T, CONFIRMED_PRIVATE_TRANSFER, 18)            \
    X(T, CONFIRMED_TEXT_MESSAGE, 19)                \
    X(T, REINITIALIZE_DEVICE, 20)                   \
    X(T, VT_OPEN, 21)                               \
    X(T, VT_CLOSE, 22)                              \
    X(T, VT_DATA, 23)                               \
    X(T, AUTHENTICATE, 24)                          \
    X(T, REQUEST_KEY, 25)                           \
    X(T, READ_RANGE, 26)                            \
    X(T, LIFE_SAFETY_OPERATION, 27)                 \
    X(T, SUBSCRIBE_COV_PROPERTY, 28)                \
    X(T, GET_EVENT_INFORMATION, 29)                 \
    X(T, SUBSCRIBE_COV_PROPERTY_MULTIPLE, 30)       \
    X(T, CONFIRMED_COV_NOTIFICATION_MULTIPLE, 31)   \
    X(T, CONFIRMED_AUDIT_NOTIFICATION, 32)          \
    X(T, AUDIT_LOG_QUERY, 33)
BACNET_NAMED_ENUM(ConfirmedServiceChoice, std::uint8_t, BACNET_CONFIRMED_SERVICE_CHOICE_NAMES)

// The service choice of an Unconfirmed-Request PDU.
#define BACNET_UNCONFIRMED_SERVICE_CHOICE_NAMES(X, T) \
    X(T, I_AM, 0)                                     \
    X(T, I_HAVE, 1)                                   \
    X(T, UNCONFIRMED_COV_NOTIFICATION, 2)             \
    X(T, UNCONFIRMED_EVENT_NOTIFICATION, 3)           \
    X(T, UNCONFIRMED_PRIVATE_TRANSFER, 4)             \
    X(T, UNCONFIRMED_TEXT_MESSAGE, 5)                 \
    X(T, TIME_SYNCHRONIZATION, 6)                     \
    X(T, WHO_HAS, 7)                                  \
    X(T, WHO_IS, 8)                                   \
    X(T, UTC_TIME_SYNCHRONIZATION, 9)                 \
    X(T, WRITE_GROUP, 10)                             \
    X(T, UNCONFIRMED_COV_NOTIFICATION_MULTIPLE, 11)   \
    X(T, UNCONFIRMED_AUDIT_NOTIFICATION, 12)          \
    X(T, WHO_AM_I, 13)                                \
    X(T, YOU_ARE, 14)
BACNET_NAMED_ENUM(UnconfirmedServiceChoice, std::uint8_t, BACNET_UNCONFIRMED_SERVICE_CHOICE_NAMES)

// The standard's segmented-both, segmented-transmit, segmented-receive and
// no-segmentation, under shorter names.
#define BACNET_SEGMENTATION_NAMES(X, T) \
    X(T, BOTH, 0)                       \
    X(T, TRANSMIT, 1)                   \
    X(T, RECEIVE, 2)                    \
    X(T, NONE, 3)
BACNET_NAMED_ENUM(Segmentation, std::uint8_t, BACNET_SEGMENTATION_NAMES)

#define BACNET_EVENT_STATE_NAMES(X, T) \
    X(T, NORMAL, 0)                    \
    X(T, FAULT, 1)                     \
    X(T, OFFNORMAL, 2)                 \
    X(T, HIGH_LIMIT, 3)                \
    X(T, LOW_LIMIT, 4)                 \
    X(T, LIFE_SAFETY_ALARM, 5)
BACNET_NAMED_ENUM(EventState, std::uint32_t, BACNET_EVENT_STATE_NAMES)

// 6 (complex-event-type), 7 and 12 have no name.
#define BACNET_EVENT_TYPE_NAMES(X, T)      \
    X(T, CHANGE_OF_BITSTRING, 0)           \
    X(T, CHANGE_OF_STATE, 1)               \
    X(T, CHANGE_OF_VALUE, 2)               \
    X(T, COMMAND_FAILURE, 3)               \
    X(T, FLOATING_LIMIT, 4)                \
    X(T, OUT_OF_RANGE, 5)                  \
    X(T, CHANGE_OF_LIFE_SAFETY, 8)         \
    X(T, EXTENDED, 9)                      \
    X(T, BUFFER_READY, 10)                 \
    X(T, UNSIGNED_RANGE, 11)               \
    X(T, ACCESS_EVENT, 13)                 \
    X(T, DOUBLE_OUT_OF_RANGE, 14)          \
    X(T, SIGNED_OUT_OF_RANGE, 15)          \
    X(T, UNSIGNED_OUT_OF_RANGE, 16)        \
    X(T, CHANGE_OF_CHARACTERSTRING, 17)    \
    X(T, CHANGE_OF_STATUS_FLAGS, 18)       \
    X(T, CHANGE_OF_RELIABILITY, 19)        \
    X(T, NONE, 20)                         \
    X(T, CHANGE_OF_DISCRETE_VALUE, 21)     \
    X(T, CHANGE_OF_TIMER, 22)
BACNET_NAMED_ENUM(EventType, std::uint32_t, BACNET_EVENT_TYPE_NAMES)

// 11 has no name.
#define BACNET_RELIABILITY_NAMES(X, T)             \
    X(T, NO_FAULT_DETECTED, 0)                     \
    X(T, NO_SENSOR, 1)                             \
    X(T, OVER_RANGE, 2)                            \
    X(T, UNDER_RANGE, 3)                           \
    X(T, OPEN_LOOP, 4)                             \
    X(T, SHORTED_LOOP, 5)                          \
    X(T, NO_OUTPUT, 6)                             \
    X(T, UNRELIABLE_OTHER, 7)                      \
    X(T, PROCESS_ERROR, 8)                         \
    X(T, MULTI_STATE_FAULT, 9)                     \
    X(T, CONFIGURATION_ERROR, 10)                  \
    X(T, COMMUNICATION_FAILURE, 12)                \
    X(T, MEMBER_FAULT, 13)                         \
    X(T, MONITORED_OBJECT_FAULT, 14)               \
    X(T, TRIPPED, 15)                              \
    X(T, LAMP_FAILURE, 16)                         \
    X(T, ACTIVATION_FAILURE, 17)                   \
    X(T, RENEW_DHCP_FAILURE, 18)                   \
    X(T, RENEW_FD_REGISTRATION_FAILURE, 19)        \
    X(T, RESTART_AUTO_NEGOTIATION_FAILURE, 20)     \
    X(T, RESTART_FAILURE, 21)                      \
    X(T, PROPRIETARY_COMMAND_FAILURE, 22)          \
    X(T, FAULTS_LISTED, 23)                        \
    X(T, REFERENCED_OBJECT_FAULT, 24)              \
    X(T, MULTI_STATE_OUT_OF_RANGE, 25)
BACNET_NAMED_ENUM(Reliability, std::uint32_t, BACNET_RELIABILITY_NAMES)

#define BACNET_ENABLE_DISABLE_NAMES(X, T) \
    X(T, ENABLE, 0)                       \
    X(T, DISABLE, 1)                      \
    X(T, DISABLE_INITIATION, 2)
BACNET_NAMED_ENUM(EnableDisable, std::uint32_t, BACNET_ENABLE_DISABLE_NAMES)

#define BACNET_REINITIALIZED_STATE_NAMES(X, T) \
    X(T, COLDSTART, 0)                         \
    X(T, WARMSTART, 1)                         \
    X(T, START_BACKUP, 2)                      \
    X(T, END_BACKUP, 3)                        \
    X(T, START_RESTORE, 4)                     \
    X(T, END_RESTORE, 5)                       \
    X(T, ABORT_RESTORE, 6)                     \
    X(T, ACTIVATE_CHANGES, 7)
BACNET_NAMED_ENUM(ReinitializedState, std::uint32_t, BACNET_REINITIALIZED_STATE_NAMES)

#define BACNET_LIFE_SAFETY_OPERATION_NAMES(X, T) \
    X(T, NONE, 0)                                \
    X(T, SILENCE, 1)                             \
    X(T, SILENCE_AUDIBLE, 2)                     \
    X(T, SILENCE_VISUAL, 3)                      \
    X(T, RESET, 4)                               \
    X(T, RESET_ALARM, 5)                         \
    X(T, RESET_FAULT, 6)                         \
    X(T, UNSILENCE, 7)                           \
    X(T, UNSILENCE_AUDIBLE, 8)                   \
    X(T, UNSILENCE_VISUAL, 9)
BACNET_NAMED_ENUM(LifeSafetyOperation, std::uint32_t, BACNET_LIFE_SAFETY_OPERATION_NAMES)

// Also the bit numbers of AuditOperationFlags.
#define BACNET_AUDIT_OPERATION_NAMES(X, T) \
    X(T, READ, 0)                          \
    X(T, WRITE, 1)                         \
    X(T, CREATE, 2)                        \
    X(T, DELETE, 3)                        \
    X(T, LIFE_SAFETY, 4)                   \
    X(T, ACKNOWLEDGE_ALARM, 5)             \
    X(T, DEVICE_DISABLE_COMM, 6)           \
    X(T, DEVICE_ENABLE_COMM, 7)            \
    X(T, DEVICE_RESET, 8)                  \
    X(T, DEVICE_BACKUP, 9)                 \
    X(T, DEVICE_RESTORE, 10)               \
    X(T, SUBSCRIPTION, 11)                 \
    X(T, NOTIFICATION, 12)                 \
    X(T, AUDITING_FAILURE, 13)             \
    X(T, NETWORK_CHANGES, 14)              \
    X(T, GENERAL, 15)
BACNET_NAMED_ENUM(AuditOperation, std::uint32_t, BACNET_AUDIT_OPERATION_NAMES)

#define BACNET_MESSAGE_PRIORITY_NAMES(X, T) \
    X(T, NORMAL, 0)                         \
    X(T, URGENT, 1)
BACNET_NAMED_ENUM(MessagePriority, std::uint32_t, BACNET_MESSAGE_PRIORITY_NAMES)

#define BACNET_ENROLLMENT_SUMMARY_EVENT_STATE_FILTER_NAMES(X, T) \
    X(T, OFFNORMAL, 0)                                           \
    X(T, FAULT, 1)                                               \
    X(T, NORMAL, 2)                                              \
    X(T, ALL, 3)                                                 \
    X(T, ACTIVE, 4)
BACNET_NAMED_ENUM(EnrollmentSummaryEventStateFilter, std::uint32_t,
                  BACNET_ENROLLMENT_SUMMARY_EVENT_STATE_FILTER_NAMES)

#define BACNET_BVLC_FUNCTION_NAMES(X, T)                    \
    X(T, BVLC_RESULT, 0x00)                                 \
    X(T, WRITE_BROADCAST_DISTRIBUTION_TABLE, 0x01)          \
    X(T, READ_BROADCAST_DISTRIBUTION_TABLE, 0x02)           \
    X(T, READ_BROADCAST_DISTRIBUTION_TABLE_ACK, 0x03)       \
    X(T, FORWARDED_NPDU, 0x04)                              \
    X(T, REGISTER_FOREIGN_DEVICE, 0x05)                     \
    X(T, READ_FOREIGN_DEVICE_TABLE, 0x06)                   \
    X(T, READ_FOREIGN_DEVICE_TABLE_ACK, 0x07)               \
    X(T, DELETE_FOREIGN_DEVICE_TABLE_ENTRY, 0x08)           \
    X(T, DISTRIBUTE_BROADCAST_TO_NETWORK, 0x09)             \
    X(T, ORIGINAL_UNICAST_NPDU, 0x0A)                       \
    X(T, ORIGINAL_BROADCAST_NPDU, 0x0B)                     \
    X(T, SECURE_BVLL, 0x0C)
BACNET_NAMED_ENUM(BvlcFunction, std::uint8_t, BACNET_BVLC_FUNCTION_NAMES)

// Network layer message types (ASHRAE 135 Clause 6.2.4); 0x80 to 0xFF are
// proprietary and carry a vendor identifier.
#define BACNET_NETWORK_MESSAGE_TYPE_VALUES(X, T) \
    X(T, WHO_IS_ROUTER_TO_NETWORK, 0x00)         \
    X(T, I_AM_ROUTER_TO_NETWORK, 0x01)           \
    X(T, I_COULD_BE_ROUTER_TO_NETWORK, 0x02)     \
    X(T, REJECT_MESSAGE_TO_NETWORK, 0x03)        \
    X(T, ROUTER_BUSY_TO_NETWORK, 0x04)           \
    X(T, ROUTER_AVAILABLE_TO_NETWORK, 0x05)      \
    X(T, INITIALIZE_ROUTING_TABLE, 0x06)         \
    X(T, INITIALIZE_ROUTING_TABLE_ACK, 0x07)     \
    X(T, ESTABLISH_CONNECTION_TO_NETWORK, 0x08)  \
    X(T, DISCONNECT_CONNECTION_TO_NETWORK, 0x09) \
    X(T, WHAT_IS_NETWORK_NUMBER, 0x12)           \
    X(T, NETWORK_NUMBER_IS, 0x13)                \
    X(T, FIRST_PROPRIETARY, 0x80)
BACNET_UNNAMED_ENUM(NetworkMessageType, std::uint8_t, BACNET_NETWORK_MESSAGE_TYPE_VALUES)

// The reasons of a Reject-Message-To-Network (ASHRAE 135 Clause 6.4.4).
#define BACNET_NETWORK_REJECT_REASON_VALUES(X, T) \
    X(T, OTHER, 0)                                \
    X(T, UNKNOWN_NETWORK, 1)                      \
    X(T, ROUTER_BUSY, 2)                          \
    X(T, UNKNOWN_MESSAGE_TYPE, 3)                 \
    X(T, MESSAGE_TOO_LONG, 4)                     \
    X(T, SECURITY_ERROR, 5)                       \
    X(T, ADDRESSING_ERROR, 6)
BACNET_UNNAMED_ENUM(NetworkRejectReason, std::uint8_t, BACNET_NETWORK_REJECT_REASON_VALUES)

// Values between the steps of 0x10 have no name.
#define BACNET_BVLC_RESULT_CODE_NAMES(X, T)                   \
    X(T, SUCCESSFUL_COMPLETION, 0x0000)                       \
    X(T, WRITE_BROADCAST_DISTRIBUTION_TABLE_NAK, 0x0010)      \
    X(T, READ_BROADCAST_DISTRIBUTION_TABLE_NAK, 0x0020)       \
    X(T, REGISTER_FOREIGN_DEVICE_NAK, 0x0030)                 \
    X(T, READ_FOREIGN_DEVICE_TABLE_NAK, 0x0040)               \
    X(T, DELETE_FOREIGN_DEVICE_TABLE_ENTRY_NAK, 0x0050)       \
    X(T, DISTRIBUTE_BROADCAST_TO_NETWORK_NAK, 0x0060)
BACNET_NAMED_ENUM(BvlcResultCode, std::uint16_t, BACNET_BVLC_RESULT_CODE_NAMES)

// Bit positions of BACnetServicesSupported (Protocol_Services_Supported).
#define BACNET_SERVICE_SUPPORTED_VALUES(X, T)          \
    X(T, ACKNOWLEDGE_ALARM, 0)                         \
    X(T, CONFIRMED_COV_NOTIFICATION, 1)                \
    X(T, CONFIRMED_EVENT_NOTIFICATION, 2)              \
    X(T, GET_ALARM_SUMMARY, 3)                         \
    X(T, GET_ENROLLMENT_SUMMARY, 4)                    \
    X(T, SUBSCRIBE_COV, 5)                             \
    X(T, ATOMIC_READ_FILE, 6)                          \
    X(T, ATOMIC_WRITE_FILE, 7)                         \
    X(T, ADD_LIST_ELEMENT, 8)                          \
    X(T, REMOVE_LIST_ELEMENT, 9)                       \
    X(T, CREATE_OBJECT, 10)                            \
    X(T, DELETE_OBJECT, 11)                            \
    X(T, READ_PROPERTY, 12)                            \
    X(T, READ_PROPERTY_CONDITIONAL, 13)                \
    X(T, READ_PROPERTY_MULTIPLE, 14)                   \
    X(T, WRITE_PROPERTY, 15)                           \
    X(T, WRITE_PROPERTY_MULTIPLE, 16)                  \
    X(T, DEVICE_COMMUNICATION_CONTROL, 17)             \
    X(T, CONFIRMED_PRIVATE_TRANSFER, 18)               \
    X(T, CONFIRMED_TEXT_MESSAGE, 19)                   \
    X(T, REINITIALIZE_DEVICE, 20)                      \
    X(T, VT_OPEN, 21)                                  \
    X(T, VT_CLOSE, 22)                                 \
    X(T, VT_DATA, 23)                                  \
    X(T, AUTHENTICATE, 24)                             \
    X(T, REQUEST_KEY, 25)                              \
    X(T, I_AM, 26)                                     \
    X(T, I_HAVE, 27)                                   \
    X(T, UNCONFIRMED_COV_NOTIFICATION, 28)             \
    X(T, UNCONFIRMED_EVENT_NOTIFICATION, 29)           \
    X(T, UNCONFIRMED_PRIVATE_TRANSFER, 30)             \
    X(T, UNCONFIRMED_TEXT_MESSAGE, 31)                 \
    X(T, TIME_SYNCHRONIZATION, 32)                     \
    X(T, WHO_HAS, 33)                                  \
    X(T, WHO_IS, 34)                                   \
    X(T, READ_RANGE, 35)                               \
    X(T, UTC_TIME_SYNCHRONIZATION, 36)                 \
    X(T, LIFE_SAFETY_OPERATION, 37)                    \
    X(T, SUBSCRIBE_COV_PROPERTY, 38)                   \
    X(T, GET_EVENT_INFORMATION, 39)                    \
    X(T, WRITE_GROUP, 40)                              \
    X(T, SUBSCRIBE_COV_PROPERTY_MULTIPLE, 41)          \
    X(T, CONFIRMED_COV_NOTIFICATION_MULTIPLE, 42)      \
    X(T, UNCONFIRMED_COV_NOTIFICATION_MULTIPLE, 43)    \
    X(T, CONFIRMED_AUDIT_NOTIFICATION, 44)             \
    X(T, AUDIT_LOG_QUERY, 45)                          \
    X(T, UNCONFIRMED_AUDIT_NOTIFICATION, 46)           \
    X(T, WHO_AM_I, 47)                                 \
    X(T, YOU_ARE, 48)
BACNET_UNNAMED_ENUM(ServiceSupported, std::uint8_t, BACNET_SERVICE_SUPPORTED_VALUES)

// Values of BACnetEscalatorFault.
#define BACNET_ESCALATOR_FAULT_VALUES(X, T)  \
    X(T, CONTROLLER_FAULT, 0)                \
    X(T, DRIVE_AND_MOTOR_FAULT, 1)           \
    X(T, MECHANICAL_COMPONENT_FAULT, 2)      \
    X(T, OVERSPEED_FAULT, 3)                 \
    X(T, POWER_SUPPLY_FAULT, 4)              \
    X(T, SAFETY_DEVICE_FAULT, 5)             \
    X(T, CONTROLLER_SUPPLY_FAULT, 6)         \
    X(T, DRIVE_TEMPERATURE_EXCEEDED, 7)      \
    X(T, COMB_PLATE_FAULT, 8)
BACNET_UNNAMED_ENUM(EscalatorFault, std::uint32_t, BACNET_ESCALATOR_FAULT_VALUES)

}  // namespace bacnet
