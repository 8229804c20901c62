/*
 * Converts audit notification and audit log query requests from Python mappings into the stack's
 * types, and query results and recipients back into Python dicts. On the way in, a mapping's keys
 * are checked against lists of required and optional names, then its values go through converters
 * that carry a dotted path, such as request.notifications[2].operation, for their messages. A
 * failure sets the Python error and throws Raised; the public functions at the end turn that into
 * nullopt or null. The conversions call the C API throughout, so the caller must hold the
 * interpreter lock.
 */
#include "types/audit.hpp"

#include "binding/args.hpp"
#include "binding/classes.hpp"
#include "types/enums.hpp"
#include "types/object_identifier.hpp"
#include "types/timestamp.hpp"

#include "bacnet/services/common.hpp"
#include "bacnet/types/error.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <initializer_list>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace varno::py {
namespace {

using bacnet::BACnetAuditNotification;
using bacnet::BACnetRecipient;
using Keys = std::initializer_list<std::string_view>;

// Thrown once the Python error is set; the public conversions catch it and
// return their failure. Nothing else throws it.
struct Raised {};

// The order matters: the error has to be set before the throw, since the public functions return a
// failure without setting one themselves. Being noreturn, this lets the callers end a
// value-returning function with it.
[[noreturn]] void fail_with(PyObject* exception, const std::string& message) {
    PyErr_SetString(exception, message.c_str());
    throw Raised{};
}

[[noreturn]] void type_error(const std::string& message) { fail_with(PyExc_TypeError, message); }
[[noreturn]] void value_error(const std::string& message) { fail_with(PyExc_ValueError, message); }

// A new reference from the C API, or the Python error it set.
PyRef checked(PyObject* object) {
    if (!object) throw Raised{};
    return PyRef::steal(object);
}

std::string member(const std::string& path, std::string_view key) { return fmt::format("{}.{}", path, key); }

// The UTF-8 text of a str; the interpreter's own error when it has none.
std::string utf8_of(PyObject* text) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text, &size);
    if (!data) throw Raised{};
    return {data, static_cast<std::size_t>(size)};
}

// The value of an instance of E's class (exactly that class); none for any
// other object.
template <PythonEnumeration E>
std::optional<E> instance_of(PyObject* value) {
    auto result = enum_from_py<E>(value, "value");
    if (!result) {
        // A TypeError here means that the object is of another class; it is cleared so the caller
        // can report it with the full path. Another kind of error is a real failure and passes on.
        // The name "value" given above is lost along with the cleared message.
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw Raised{};
        PyErr_Clear();
    }
    return result;
}

// ---------------------------------------------------------------------------
// Mappings and their keys.

bool is_mapping(PyObject* value) {
    // A dict is settled without the import and without running a class's own instance check, which
    // the slower way below may do.
    if (PyDict_Check(value)) return true;
    const PyRef abc = checked(PyImport_ImportModule("collections.abc"));
    const PyRef mapping_class = checked(PyObject_GetAttrString(abc.get(), "Mapping"));
    const int result = PyObject_IsInstance(value, mapping_class.get());
    if (result < 0) {
        // A broken __instancecheck__ or __class__: reported, and not a mapping.
        PyErr_WriteUnraisable(value);
        return false;
    }
    return result == 1;
}

// The gate in front of validate_keys and the item readers, which assume a mapping. It returns for
// a good value and throws for others.
void mapping(PyObject* value, const std::string& path) {
    if (!is_mapping(value)) type_error(fmt::format("{} must be a mapping", path));
}

// May run the mapping's own __contains__, so besides yes and no there is a third outcome: an
// exception raised there, which is passed on unchanged.
bool contains(PyObject* mapping, std::string_view key) {
    const PyRef text = checked(PyUnicode_FromStringAndSize(key.data(), static_cast<Py_ssize_t>(key.size())));
    const int result = PySequence_Contains(mapping, text.get());
    if (result < 0) throw Raised{};
    return result == 1;
}

// A missing key would surface as the interpreter's bare KeyError, so the callers ask contains
// first and word the message themselves.
PyRef item(PyObject* mapping, std::string_view key) {
    const PyRef text = checked(PyUnicode_FromStringAndSize(key.data(), static_cast<Py_ssize_t>(key.size())));
    return checked(PyObject_GetItem(mapping, text.get()));
}

// Every key a str of one of the two lists, then every required key present.
void validate_keys(PyObject* mapping, const std::string& path, Keys required, Keys optional) {
    // For a mapping that is not a dict this calls its keys() method, whose errors are passed on.
    const PyRef keys = checked(PyMapping_Keys(mapping));
    const PyRef list = checked(PySequence_Fast(keys.get(), "keys() must give a sequence"));
    const Py_ssize_t count = PySequence_Fast_GET_SIZE(list.get());
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* key = PySequence_Fast_GET_ITEM(list.get(), i);
        if (!PyUnicode_Check(key)) type_error(fmt::format("{} mapping keys must be strings", path));
        const std::string text = utf8_of(key);
        const auto known = [&](Keys names) {
            for (const std::string_view name : names) {
                if (name == text) return true;
            }
            return false;
        };
        // Unknown keys are reported ahead of missing ones. An address with "mac" in place of
        // "mac_address" is told about the unknown key 'mac', which points to the misspelling.
        if (!known(required) && !known(optional)) {
            value_error(fmt::format("{} contains unknown key '{}'", path, text));
        }
    }
    for (const std::string_view key : required) {
        if (!contains(mapping, key)) value_error(fmt::format("{} is missing required key '{}'", path, key));
    }
}

PyRef required_item(PyObject* mapping, const std::string& path, std::string_view key) {
    // Asked again although validate_keys may have run: discriminator reads "kind" before the keys
    // are validated, and a mapping with its own code may answer differently the second time.
    if (!contains(mapping, key)) value_error(fmt::format("{} is missing required key '{}'", path, key));
    return item(mapping, key);
}

// Null when the key is missing or holds None.
PyRef optional_item(PyObject* mapping, std::string_view key) {
    // An absent key and an explicit None both give a null reference, so a dict with None for its
    // empty fields, as notification_dict writes it, is accepted back.
    if (!contains(mapping, key)) return {};
    PyRef value = item(mapping, key);
    if (value.get() == Py_None) return {};
    return value;
}

// The text of the choice key "kind".
std::string discriminator(PyObject* mapping, const std::string& path) {
    const PyRef kind = required_item(mapping, path, "kind");
    if (PyUnicode_Check(kind.get())) {
        Py_ssize_t size = 0;
        if (const char* data = PyUnicode_AsUTF8AndSize(kind.get(), &size)) {
            return {data, static_cast<std::size_t>(size)};
        }
        // A str without a UTF-8 form gets the same message as a kind that is no str at all, so the
        // encoding error is dropped here.
        PyErr_Clear();
    }
    value_error(fmt::format("{}.kind must be a valid discriminator", path));
}

// ---------------------------------------------------------------------------
// Value kinds.

// Whether an int lies in the signed 128-bit range, compared by int's own
// comparison whatever a subclass defines.
bool within_i128(PyObject* value) {
    // The bounds are built as Python ints, 1 << 127 and its negative. The upper one is excluded
    // and the lower one included, as in two's complement.
    const PyRef one = checked(PyLong_FromLong(1));
    const PyRef shift = checked(PyLong_FromLong(127));
    const PyRef upper = checked(PyNumber_Lshift(one.get(), shift.get()));
    const PyRef lower = checked(PyNumber_Negative(upper.get()));
    const PyRef below_upper = checked(PyLong_Type.tp_richcompare(value, upper.get(), Py_LT));
    const PyRef from_lower = checked(PyLong_Type.tp_richcompare(value, lower.get(), Py_GE));
    // Comparing ints gives the True and False singletons, so a pointer comparison is enough and no
    // truth test can fail.
    return below_upper.get() == Py_True && from_lower.get() == Py_True;
}

// Takes an int of any size and returns it if it lies in min..max, both included. It reads a signed
// 64-bit value first, then an unsigned one; what fits neither is left empty and ends in one of the
// two error messages. A bool is refused although Python counts it as an int.
std::uint64_t ranged_integer(PyObject* value, const std::string& path, std::uint64_t min, std::uint64_t max) {
    if (PyBool_Check(value) || !PyLong_Check(value)) type_error(fmt::format("{} must be an integer", path));
    int overflow = 0;
    const long long small = PyLong_AsLongLongAndOverflow(value, &overflow);
    // -1 is also a proper value, so it counts as a failure only together with a pending error and
    // no overflow.
    if (small == -1 && overflow == 0 && PyErr_Occurred()) throw Raised{};
    std::optional<std::uint64_t> unsigned_value;
    if (overflow == 0) {
        // A negative number leaves the optional empty and so fails the range test below, instead
        // of turning into a large unsigned one.
        if (small >= 0) unsigned_value = static_cast<std::uint64_t>(small);
    } else if (overflow > 0) {
        // Reached for 2^63 and above. Values up to 2^64 - 1 fit here; 2^64 raises OverflowError,
        // which is cleared because the range message below replaces it.
        const unsigned long long big = PyLong_AsUnsignedLongLong(value);
        // The largest unsigned value doubles as the error mark, so 2^64 - 1 itself is told apart
        // by the absence of a pending error.
        if (big == std::numeric_limits<unsigned long long>::max() && PyErr_Occurred()) {
            if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw Raised{};
            PyErr_Clear();
        } else {
            unsigned_value = big;
        }
    }
    if (unsigned_value && *unsigned_value >= min && *unsigned_value <= max) return *unsigned_value;
    // Chooses the message. For a range of 0..=255, both -1 and 2^64 are told "must be 0..=255, got
    // ..." with their digits; 2^127 is told that it is outside the supported integer range,
    // without them.
    if (overflow != 0 && !unsigned_value && !within_i128(value)) {
        value_error(fmt::format("{} is outside the supported integer range", path));
    }
    // int's own repr, so a subclass cannot put other text into the message. The 128-bit limit
    // above keeps it to at most 39 digits and a sign.
    const PyRef text = checked(PyLong_Type.tp_repr(value));
    value_error(fmt::format("{} must be {}..={}, got {}", path, min, max, utf8_of(text.get())));
}

// An integer 0 to the width of T.
template <std::unsigned_integral T>
T ranged(PyObject* value, const std::string& path) {
    // The cast loses nothing, since the range ends at T's largest value: for an 8-bit T, 256 is
    // refused and not wrapped to 0.
    return static_cast<T>(ranged_integer(value, path, 0, std::numeric_limits<T>::max()));
}

// Compares with the two singletons, so truthy values such as 1 or "yes" are refused and not
// interpreted.
bool boolean(PyObject* value, const std::string& path) {
    if (value == Py_True) return true;
    if (value == Py_False) return false;
    type_error(fmt::format("{} must be a bool", path));
}

std::vector<std::uint8_t> bytes_of(PyObject* value, const std::string& path) {
    // A bytearray or memoryview is refused. Empty bytes pass and give an empty vector, which stays
    // distinct from a missing value.
    if (!PyBytes_Check(value)) type_error(fmt::format("{} must be bytes", path));
    const auto* data = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(value));
    return {data, data + PyBytes_GET_SIZE(value)};
}

std::string text(PyObject* value, const std::string& path) {
    if (!PyUnicode_Check(value)) type_error(fmt::format("{} must be a str", path));
    return utf8_of(value);
}

bacnet::ObjectIdentifier object_identifier(PyObject* value, const std::string& path) {
    auto id = object_identifier_from_py(value, "value");
    if (!id) {
        // Works as in instance_of: a wrong class is reported again with the full path, other
        // errors keep their own text.
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw Raised{};
        PyErr_Clear();
        type_error(fmt::format("{} must be an ObjectIdentifier", path));
    }
    return *id;
}

bacnet::AuditOperation operation(PyObject* value, const std::string& path) {
    const auto op = instance_of<bacnet::AuditOperation>(value);
    if (!op) type_error(fmt::format("{} must be an AuditOperation", path));
    // A value of the right class can still carry a number outside the two ranges, such as 16 or
    // 64; that is a ValueError, while a plain int is a TypeError above.
    if (!bacnet::is_auditable_operation(*op)) {
        value_error(fmt::format("{} must select a standard operation 0..=15 or proprietary operation 32..=63, got {}",
                                path, op->value));
    }
    return *op;
}

bacnet::AuditOperationFlags operation_flags(PyObject* value, const std::string& path) {
    // Read as a 64-bit integer first, so a negative or wider number gets the range message. 1 <<
    // 16 = 65536 passes that step and is stopped by the test for reserved bits.
    const bacnet::AuditOperationFlags flags{ranged<std::uint64_t>(value, path)};
    if (flags.has_reserved_bits()) {
        // Built just for its text, so that the message has the stack's own wording, "value out of
        // range: ...", behind the path.
        const auto error = bacnet::Error::out_of_range("BACnetAuditOperationFlags: reserved bits 16-31 must be zero");
        value_error(fmt::format("{}: {}", path, error.message()));
    }
    return flags;
}

BACnetAuditNotification::ErrorResult error_pair(PyObject* value, const std::string& path) {
    // Guards the unchecked item access below. The two items are then checked in order, and the
    // path gets [0] or [1] to show which one is wrong.
    if (!PyTuple_Check(value) || PyTuple_GET_SIZE(value) != 2) {
        type_error(fmt::format("{} must be an (ErrorClass, ErrorCode) tuple", path));
    }
    const auto error_class = instance_of<bacnet::ErrorClass>(PyTuple_GET_ITEM(value, 0));
    if (!error_class) type_error(fmt::format("{}[0] must be an ErrorClass", path));
    const auto error_code = instance_of<bacnet::ErrorCode>(PyTuple_GET_ITEM(value, 1));
    if (!error_code) type_error(fmt::format("{}[1] must be an ErrorCode", path));
    return {*error_class, *error_code};
}

// The optional value of `key`, converted by `convert(value, path of value)`.
template <class Convert>
auto optional_value(PyObject* mapping, const std::string& path, std::string_view key, Convert convert)
    -> std::optional<decltype(convert(mapping, path))> {
    // nullopt stands for absent or None and for nothing else: a value that is present but bad
    // makes the converter throw, so it cannot pass for a missing one.
    const PyRef value = optional_item(mapping, key);
    if (!value) return std::nullopt;
    return convert(value.get(), member(path, key));
}

std::optional<bacnet::BACnetTimeStamp> optional_timestamp(PyObject* mapping, const std::string& path,
                                                          std::string_view key) {
    const PyRef value = optional_item(mapping, key);
    if (!value) return std::nullopt;
    const bacnet::BACnetTimeStamp* stamp = timestamp_from_py(value.get(), "value");
    if (!stamp) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw Raised{};
        PyErr_Clear();
        type_error(fmt::format("{}.{} must be a BACnetTimeStamp", path, key));
    }
    // Copied out before `value` lets go of the Python object that the pointer was obtained from.
    return *stamp;
}

// ---------------------------------------------------------------------------
// Recipients, addresses, property references and notifications.

BACnetRecipient::Address address_mapping(PyObject* value, const std::string& path) {
    // Expects a value that already passed the mapping check, which both callers make. "kind" is in
    // the list because a key that is not listed would be refused as unknown.
    validate_keys(value, path, {"kind", "network_number", "mac_address"}, {});
    const std::string kind = discriminator(value, path);
    // Needed for optional_address, which comes here without having looked at the kind; recipient
    // has already matched it.
    if (kind != "address") value_error(fmt::format("{}.kind must be 'address', got '{}'", path, kind));
    BACnetRecipient::Address address;
    address.network_number =
        ranged<std::uint16_t>(required_item(value, path, "network_number").get(), member(path, "network_number"));
    // An empty mac_address is accepted; the octets are taken over without a check of their length.
    const auto mac = bytes_of(required_item(value, path, "mac_address").get(), member(path, "mac_address"));
    address.mac_address.assign(mac.begin(), mac.end());
    return address;
}

std::optional<BACnetRecipient::Address> optional_address(PyObject* mapping_value, const std::string& path,
                                                         std::string_view key) {
    // The enclosing parameter is called mapping_value so that `mapping` inside the lambda still
    // names the checking function.
    return optional_value(mapping_value, path, key, [](PyObject* value, const std::string& at) {
        mapping(value, at);
        return address_mapping(value, at);
    });
}

BACnetRecipient recipient(PyObject* value, const std::string& path) {
    mapping(value, path);
    // The kind is read before the keys are validated, since it decides which keys are allowed. A
    // recipient without a kind therefore hears about that first, even if it has unknown keys as
    // well.
    const std::string kind = discriminator(value, path);
    if (kind == "address") return {address_mapping(value, path)};
    if (kind == "device") {
        validate_keys(value, path, {"kind", "object_identifier"}, {});
        const std::string at = member(path, "object_identifier");
        return {BACnetRecipient::Device{object_identifier(required_item(value, path, "object_identifier").get(), at)}};
    }
    value_error(fmt::format("{}.kind must be 'device' or 'address', got '{}'", path, kind));
}

BACnetAuditNotification::TargetProperty property_reference(PyObject* value, const std::string& path) {
    mapping(value, path);
    validate_keys(value, path, {"property_identifier"}, {"property_array_index"});
    const PyRef identifier = required_item(value, path, "property_identifier");
    const auto property = instance_of<bacnet::PropertyIdentifier>(identifier.get());
    // The path is spelled out here because instance_of knows neither path nor key; it just tells a
    // wrong class from a real error.
    if (!property) type_error(fmt::format("{}.property_identifier must be a PropertyIdentifier", path));
    return {*property, optional_value(value, path, "property_array_index", ranged<std::uint64_t>)};
}

// The bounds are the stack's own priority limits, so the range in the message follows them, and
// the result fits the 8-bit type.
std::uint8_t priority(PyObject* value, const std::string& path) {
    return static_cast<std::uint8_t>(
        ranged_integer(value, path, bacnet::highest_write_priority, bacnet::lowest_write_priority));
}

BACnetAuditNotification notification(PyObject* value, const std::string& path) {
    mapping(value, path);
    validate_keys(value, path, {"source_device", "operation", "target_device"},
                  {"source_timestamp", "target_timestamp", "source_object", "source_comment", "target_comment",
                   "invoke_id", "source_user_id", "source_user_role", "target_object", "target_property",
                   "target_priority", "target_value", "current_value", "result"});
    BACnetAuditNotification n;
    // The order of these statements decides which of several bad values is reported.
    // target_priority comes first, so a bad one is named even when source_device is wrong too;
    // moving a line changes the error a caller sees.
    n.target_priority = optional_value(value, path, "target_priority", priority);
    n.source_timestamp = optional_timestamp(value, path, "source_timestamp");
    n.target_timestamp = optional_timestamp(value, path, "target_timestamp");
    n.source_device = recipient(required_item(value, path, "source_device").get(), member(path, "source_device"));
    n.source_object = optional_value(value, path, "source_object", object_identifier);
    n.operation = operation(required_item(value, path, "operation").get(), member(path, "operation"));
    n.source_comment = optional_value(value, path, "source_comment", text);
    n.target_comment = optional_value(value, path, "target_comment", text);
    n.invoke_id = optional_value(value, path, "invoke_id", ranged<std::uint8_t>);
    n.source_user_id = optional_value(value, path, "source_user_id", ranged<std::uint16_t>);
    n.source_user_role = optional_value(value, path, "source_user_role", ranged<std::uint8_t>);
    n.target_device = recipient(required_item(value, path, "target_device").get(), member(path, "target_device"));
    n.target_object = optional_value(value, path, "target_object", object_identifier);
    n.target_property = optional_value(value, path, "target_property", property_reference);
    n.target_value = optional_value(value, path, "target_value", bytes_of);
    n.current_value = optional_value(value, path, "current_value", bytes_of);
    n.result = optional_value(value, path, "result", error_pair);
    return n;
}

bacnet::AuditNotificationRequest notification_request(PyObject* request) {
    const std::string path = "request";
    mapping(request, path);
    validate_keys(request, path, {"notifications"}, {});
    const PyRef list = required_item(request, path, "notifications");
    // A list is required, not just a sequence: the unchecked list macros below depend on it.
    if (!PyList_Check(list.get())) type_error("request.notifications must be a list");
    const Py_ssize_t count = PyList_GET_SIZE(list.get());
    // Checked before an element is converted, so an empty or overlong list fails without its
    // contents being looked at.
    if (!bacnet::is_audit_notification_count(static_cast<std::size_t>(count))) {
        value_error(fmt::format("request.notifications count must be 1..={}, got {}", bacnet::max_audit_notifications,
                                count));
    }
    bacnet::AuditNotificationRequest out;
    out.notifications.reserve(static_cast<std::size_t>(count));
    // The list may change under a mapping's own code: its length is read anew.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.get()); ++i) {
        // Takes a reference of its own: converting the element can run Python code that removes it
        // from the list, which would otherwise free it in the middle of the conversion.
        const PyRef element = PyRef::borrow(PyList_GET_ITEM(list.get(), i));
        out.notifications.push_back(notification(element.get(), fmt::format("{}.notifications[{}]", path, i)));
    }
    return out;
}

// ---------------------------------------------------------------------------
// The AuditLogQuery request.

bacnet::AuditLogQueryByTarget by_target(PyObject* q, const std::string& path) {
    // Expects the caller to have checked the mapping and matched the kind. "kind" is listed again
    // here because validate_keys refuses a key in neither list.
    validate_keys(q, path, {"kind", "target_device_identifier", "successful_actions_only"},
                  {"target_device_address", "target_object_identifier", "target_property_identifier",
                   "target_array_index", "target_priority", "operations"});
    bacnet::AuditLogQueryByTarget out;
    // Read ahead of the required device identifier, so a wrong property is the error reported when
    // both are bad.
    if (const PyRef property = optional_item(q, "target_property_identifier")) {
        const auto id = instance_of<bacnet::PropertyIdentifier>(property.get());
        if (!id) type_error(fmt::format("{}.target_property_identifier must be a PropertyIdentifier", path));
        // The query holds the property as a plain number, unlike a notification's target property,
        // which keeps the enumeration.
        out.target_property_identifier = id->value;
    }
    out.target_device_identifier = object_identifier(required_item(q, path, "target_device_identifier").get(),
                                                     member(path, "target_device_identifier"));
    out.target_device_address = optional_address(q, path, "target_device_address");
    out.target_object_identifier = optional_value(q, path, "target_object_identifier", object_identifier);
    out.target_array_index = optional_value(q, path, "target_array_index", ranged<std::uint64_t>);
    out.target_priority = optional_value(q, path, "target_priority", priority);
    out.operations = optional_value(q, path, "operations", operation_flags);
    out.successful_actions_only = boolean(required_item(q, path, "successful_actions_only").get(),
                                          member(path, "successful_actions_only"));
    return out;
}

// The counterpart of by_target with fewer filters: a property, an array index or a priority in
// such a query is refused as an unknown key, not ignored.
bacnet::AuditLogQueryBySource by_source(PyObject* q, const std::string& path) {
    validate_keys(q, path, {"kind", "source_device_identifier", "successful_actions_only"},
                  {"source_device_address", "source_object_identifier", "operations"});
    bacnet::AuditLogQueryBySource out;
    out.source_device_identifier = object_identifier(required_item(q, path, "source_device_identifier").get(),
                                                     member(path, "source_device_identifier"));
    out.source_device_address = optional_address(q, path, "source_device_address");
    out.source_object_identifier = optional_value(q, path, "source_object_identifier", object_identifier);
    out.operations = optional_value(q, path, "operations", operation_flags);
    out.successful_actions_only = boolean(required_item(q, path, "successful_actions_only").get(),
                                          member(path, "successful_actions_only"));
    return out;
}

bacnet::AuditLogQueryRequest log_query_request(PyObject* request) {
    const std::string path = "request";
    mapping(request, path);
    validate_keys(request, path, {"audit_log", "query_parameters", "requested_count"}, {"start_at_sequence_number"});
    bacnet::AuditLogQueryRequest out;
    out.audit_log = object_identifier(required_item(request, path, "audit_log").get(), member(path, "audit_log"));
    const std::string q_path = member(path, "query_parameters");
    // Held in a local because the kind is read from it first and the matching reader then goes
    // through it again.
    const PyRef q = required_item(request, path, "query_parameters");
    mapping(q.get(), q_path);
    // Decides which reader runs, and each reader validates its own key list; the keys of
    // query_parameters are therefore not checked until the kind is known.
    const std::string kind = discriminator(q.get(), q_path);
    if (kind == "by_target") {
        out.query_parameters.choice = by_target(q.get(), q_path);
    } else if (kind == "by_source") {
        out.query_parameters.choice = by_source(q.get(), q_path);
    } else {
        value_error(fmt::format("{}.kind must be 'by_target' or 'by_source', got '{}'", q_path, kind));
    }
    out.start_at_sequence_number = optional_value(request, path, "start_at_sequence_number", ranged<std::uint32_t>);
    // Read last, so a bad requested_count is reported only once the query itself has been
    // accepted.
    out.requested_count =
        ranged<std::uint16_t>(required_item(request, path, "requested_count").get(), member(path, "requested_count"));
    return out;
}

// ---------------------------------------------------------------------------
// Results to Python.

PyRef none_ref() { return PyRef::borrow(Py_None); }

// The dict takes its own reference, and the one passed in is released on return. A null value
// means that the step before has already set the Python error.
void set(const PyRef& dict, const char* key, PyRef value) {
    if (!value || PyDict_SetItemString(dict.get(), key, value.get()) < 0) throw Raised{};
}

template <class T, class Convert>
PyRef or_none(const std::optional<T>& value, Convert convert) {
    // The converter returns a raw new reference or null; checked takes it over or throws. An empty
    // optional becomes None, so the key is still written.
    return value ? checked(convert(*value)) : none_ref();
}

// Gives the integer fields of different widths one function that can be passed to or_none; the
// narrower types widen on the call.
PyObject* unsigned_to_py(std::uint64_t value) { return PyLong_FromUnsignedLongLong(value); }

// Writes the same keys that recipient reads, so the dict can be passed back in a request as it is.
PyRef recipient_dict(const BACnetRecipient& r) {
    PyRef dict = checked(PyDict_New());
    if (const auto* device = r.as<BACnetRecipient::Device>()) {
        set(dict, "kind", checked(PyUnicode_FromString("device")));
        set(dict, "object_identifier", checked(object_identifier_to_py(device->device_identifier)));
    } else {
        const auto& address = std::get<BACnetRecipient::Address>(r.choice);
        set(dict, "kind", checked(PyUnicode_FromString("address")));
        set(dict, "network_number", checked(unsigned_to_py(address.network_number)));
        set(dict, "mac_address", checked(octets_to_py(address.mac_address)));
    }
    return dict;
}

// Writes each key that notification accepts, with None for an absent value. The reader treats None
// like a missing key, so a notification from a query result can be sent again unchanged.
PyRef notification_dict(const BACnetAuditNotification& n) {
    PyRef dict = checked(PyDict_New());
    set(dict, "source_timestamp", or_none(n.source_timestamp, timestamp_to_py));
    set(dict, "target_timestamp", or_none(n.target_timestamp, timestamp_to_py));
    set(dict, "source_device", recipient_dict(n.source_device));
    set(dict, "source_object", or_none(n.source_object, object_identifier_to_py));
    set(dict, "operation", checked(enum_to_py(n.operation)));
    set(dict, "source_comment", or_none(n.source_comment, text_to_py));
    set(dict, "target_comment", or_none(n.target_comment, text_to_py));
    set(dict, "invoke_id", or_none(n.invoke_id, unsigned_to_py));
    set(dict, "source_user_id", or_none(n.source_user_id, unsigned_to_py));
    set(dict, "source_user_role", or_none(n.source_user_role, unsigned_to_py));
    set(dict, "target_device", recipient_dict(n.target_device));
    set(dict, "target_object", or_none(n.target_object, object_identifier_to_py));
    set(dict, "target_property", or_none(n.target_property, [](const BACnetAuditNotification::TargetProperty& p) {
            PyRef property = checked(PyDict_New());
            set(property, "property_identifier", checked(enum_to_py(p.property_identifier)));
            set(property, "property_array_index", or_none(p.property_array_index, unsigned_to_py));
            // Gives up ownership because or_none expects a raw reference and wraps it again.
            return property.release();
        }));
    set(dict, "target_priority", or_none(n.target_priority, unsigned_to_py));
    set(dict, "target_value", or_none(n.target_value, octets_to_py));
    set(dict, "current_value", or_none(n.current_value, octets_to_py));
    set(dict, "result", or_none(n.result, [](const BACnetAuditNotification::ErrorResult& e) -> PyObject* {
            const PyRef error_class = checked(enum_to_py(e.error_class));
            const PyRef error_code = checked(enum_to_py(e.error_code));
            // The tuple takes references of its own, so the two locals may release theirs. A null
            // result is caught by or_none.
            return PyTuple_Pack(2, error_class.get(), error_code.get());
        }));
    return dict;
}

// ((year, month, day, weekday), (hour, minute, second, hundredths)): the full
// year, or 255 when unspecified.
PyRef timestamp_tuple(const bacnet::DateTime& stamp) {
    const bacnet::Date& d = stamp.date;
    const bacnet::Time& t = stamp.time;
    // The stored year is an offset: 124 becomes first_year + 124. The mark for "unspecified" has
    // to be tested first, or it would be added up into an ordinary-looking year.
    const int year = d.year == bacnet::Date::unspecified ? 255 : bacnet::Date::first_year + d.year;
    // The "i" format reads plain ints from the variable arguments, hence the conversions. The
    // fields other than the year are passed on as stored.
    return checked(Py_BuildValue("((iiii)(iiii))", year, int{d.month}, int{d.day}, int{d.day_of_week}, int{t.hour},
                                 int{t.minute}, int{t.second}, int{t.hundredths}));
}

// The value sits under a key with the same text as its kind, so a reader can look up
// datum[datum["kind"]].
PyRef datum_dict(const bacnet::BACnetAuditLogRecord::Datum& datum) {
    PyRef dict = checked(PyDict_New());
    if (const auto* status = std::get_if<bacnet::BACnetAuditLogRecord::LogStatus>(&datum)) {
        set(dict, "kind", checked(PyUnicode_FromString("log_status")));
        set(dict, "log_status", checked(unsigned_to_py(status->value)));
    } else if (const auto* n = std::get_if<BACnetAuditNotification>(&datum)) {
        set(dict, "kind", checked(PyUnicode_FromString("audit_notification")));
        set(dict, "audit_notification", notification_dict(*n));
    } else {
        // The remaining alternative, taken without a test; a new kind of datum would need a branch
        // of its own above, or std::get would throw here.
        const auto& change = std::get<bacnet::BACnetAuditLogRecord::TimeChange>(datum);
        set(dict, "kind", checked(PyUnicode_FromString("time_change")));
        set(dict, "time_change", checked(PyFloat_FromDouble(change.value)));
    }
    return dict;
}

// Keeps the order of the records in the answer. An entry looks like {"sequence_number": 7,
// "record": {"timestamp": ..., "datum": ...}}; an answer without records gives an empty list, not
// None.
PyRef ack_dict(const bacnet::AuditLogQueryAck& ack) {
    PyRef dict = checked(PyDict_New());
    set(dict, "audit_log", checked(object_identifier_to_py(ack.audit_log)));
    PyRef records = checked(PyList_New(0));
    for (const bacnet::BACnetAuditLogRecordResult& result : ack.records) {
        PyRef entry = checked(PyDict_New());
        set(entry, "sequence_number", checked(unsigned_to_py(result.sequence_number)));
        PyRef record = checked(PyDict_New());
        set(record, "timestamp", timestamp_tuple(result.record.timestamp));
        set(record, "datum", datum_dict(result.record.datum));
        set(entry, "record", std::move(record));
        // Append adds a reference of its own, unlike the item setters that take one over, so
        // `entry` still releases its reference at the end of each round.
        if (PyList_Append(records.get(), entry.get()) < 0) throw Raised{};
    }
    set(dict, "records", std::move(records));
    set(dict, "no_more_items", PyRef::borrow(ack.no_more_items ? Py_True : Py_False));
    return dict;
}

}  // namespace

// On nullopt the Python error is set, and a binding can return null at once. The result holds C++
// values, so it does not depend on the request object afterwards.
std::optional<bacnet::AuditNotificationRequest> audit_notification_request_from_py(PyObject* request) {
    try {
        return notification_request(request);
    } catch (const Raised&) {
        return std::nullopt;
    }
}

// Fails in the same way as the notification conversion above: nullopt with the Python error set,
// and no half-filled request is handed out.
std::optional<bacnet::AuditLogQueryRequest> audit_log_query_request_from_py(PyObject* request) {
    try {
        return log_query_request(request);
    } catch (const Raised&) {
        return std::nullopt;
    }
}

PyObject* audit_log_query_ack_to_py(const bacnet::AuditLogQueryAck& ack) {
    try {
        // Hands the caller the new reference. If a step fails, the partly built dicts and lists
        // are released as the exception passes through their owners.
        return ack_dict(ack).release();
    } catch (const Raised&) {
        return nullptr;
    }
}

// Returns a new reference, or null with the Python error set, for a recipient on its own, in the
// form it has inside a notification.
PyObject* recipient_to_py(const bacnet::BACnetRecipient& recipient) {
    try {
        return recipient_dict(recipient).release();
    } catch (const Raised&) {
        return nullptr;
    }
}

}  // namespace varno::py
