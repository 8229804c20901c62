// atomic_read_file and atomic_write_file: one File object of a device named
// by its address, by stream or by record access.
#include "binding/method.hpp"
#include "client/client_state.hpp"
#include "types/object_identifier.hpp"

#include "bacnet/client/services.hpp"

#include <fmt/format.h>

#include <array>
#include <string>
#include <utility>
#include <vector>

namespace varno::py {
namespace {

using boost::asio::awaitable;

// Binds two Python methods that read and write a file on a BACnet device, either as a stream of
// octets or as records. Each method receives its arguments already parsed into a call struct,
// turns access_method into one alternative of the request's access variant, and hands a coroutine
// to start_on_loop. That coroutine comes from ask, which is given the client slot, the address, a
// lambda that issues the service call and a converter for the reply. A bad access_method ends the
// call before any coroutine exists, with a null return and the Python error set.
awaitable<Outcome> send_read(SlotHandle slot, std::string address, bacnet::AtomicReadFileRequest request) {
    return ask(
        std::move(slot), std::move(address),
        [request = std::move(request)](auto& client, const auto& mac) {
            return bacnet::atomic_read_file(client, mac, request);
        },
        octets_of);
}

// Not a coroutine itself: it returns the awaitable of ask, and its parameters are gone once it has
// returned. Moving request into the lambda lets the octets to write travel with it.
awaitable<Outcome> send_write(SlotHandle slot, std::string address, bacnet::AtomicWriteFileRequest request) {
    return ask(
        std::move(slot), std::move(address),
        [request = std::move(request)](auto& client, const auto& mac) {
            return bacnet::atomic_write_file(client, mac, request);
        },
        octets_of);
}

// True for "stream", false for "record"; anything else raises ValueError.
std::optional<bool> is_stream(const std::string& access_method) {
    // The comparison is exact, so "Stream" with a capital falls through to the ValueError.
    if (access_method == "stream") return true;
    if (access_method == "record") return false;
    const std::string message = fmt::format("access_method must be 'stream' or 'record', got '{}'", access_method);
    PyErr_SetString(PyExc_ValueError, message.c_str());
    // nullopt is the error value and differs from the false of "record": callers must test the
    // optional itself before they read the bool inside it.
    return std::nullopt;
}

// None (or left out) is no record; otherwise a sequence, not a str, of
// octet strings.
std::optional<std::vector<std::vector<std::uint8_t>>> records_of(PyObject* object, const char*) {
    std::vector<std::vector<std::uint8_t>> records;
    // An empty list is a success here, whereas nullopt tells the caller to stop.
    if (!object || object == Py_None) return records;
    // A str passes PySequence_Check, so without the first test its characters would be taken as
    // records one by one.
    if (PyUnicode_Check(object) || !PySequence_Check(object)) {
        raise_wrong_type("file_record_data", "None or a sequence of octet strings", object);
        return std::nullopt;
    }
    // PySequence_Fast returns a new reference: the object itself for a list or tuple, otherwise a
    // new list. items must outlive the loop, since the items read from it are borrowed.
    const PyRef items = PyRef::steal(PySequence_Fast(object, "file_record_data must be a sequence"));
    if (!items) return std::nullopt;
    const Py_ssize_t count = PySequence_Fast_GET_SIZE(items.get());
    records.reserve(static_cast<std::size_t>(count));
    for (Py_ssize_t i = 0; i < count; ++i) {
        const std::string name = fmt::format("file_record_data[{}]", i);
        auto record = to_octets(PySequence_Fast_GET_ITEM(items.get(), i), name.c_str());
        // One bad item fails the whole call; the records gathered before it are dropped.
        if (!record) return std::nullopt;
        records.push_back(std::move(*record));
    }
    return records;
}

// The arguments both methods start with.
struct FileCall {
    std::string address;
    bacnet::ObjectIdentifier file_identifier;
    std::string access_method;
    // Read for stream access only. Record access takes its position from start_record in the
    // derived structs.
    std::int32_t start_position = 0;
};

// This and the next three descriptors serve both methods: they point at members of FileCall, the
// base of ReadCall and WriteCall.
constexpr auto address_param = arg<&FileCall::address>("address");
constexpr auto file_param = arg<&FileCall::file_identifier>("file_identifier");
constexpr auto access_method_param = arg<&FileCall::access_method>("access_method");
constexpr auto start_position_param = opt<&FileCall::start_position>("start_position");

// Holds the parameters of both access kinds at once. Those of the kind not chosen are ignored
// without an error.
struct ReadCall : FileCall {
    std::uint32_t requested_octet_count = 0;
    std::int32_t start_record = 0;
    std::uint32_t requested_record_count = 0;
};

PyObject* atomic_read_file(PyObject* self, ReadCall& a) {
    const auto stream = is_stream(a.access_method);
    if (!stream) return nullptr;
    using Access = bacnet::FileReadAccessMethod;
    // Stream and Record are different types, so each arm is wrapped in Access to give the
    // conditional one common type. With "record", start_record 10 and requested_record_count 3,
    // the request holds Record{10, 3}.
    bacnet::AtomicReadFileRequest request{
        a.file_identifier, *stream ? Access{Access::Stream{a.start_position, a.requested_octet_count}}
                                   : Access{Access::Record{a.start_record, a.requested_record_count}}};
    return start_on_loop(send_read(slot_of(self), std::move(a.address), request));
}

constexpr auto atomic_read_file_method =
    method("atomic_read_file", &atomic_read_file,
           "Read from a file object (stream or record access).\n\n"
           "`access_method` is `\"stream\"` or `\"record\"`.",
           address_param, file_param, access_method_param, start_position_param,
           opt<&ReadCall::requested_octet_count>("requested_octet_count"),
           opt<&ReadCall::start_record>("start_record"),
           opt<&ReadCall::requested_record_count>("requested_record_count"));

struct WriteCall : FileCall {
    std::vector<std::uint8_t> file_data;
    std::int32_t start_record = 0;
    std::uint32_t record_count = 0;
    std::vector<std::vector<std::uint8_t>> file_record_data;
};

PyObject* atomic_write_file(PyObject* self, WriteCall& a) {
    const auto stream = is_stream(a.access_method);
    if (!stream) return nullptr;
    using Access = bacnet::FileWriteAccessMethod;
    // Only the chosen arm is evaluated, so only its data is moved out of a; the other container
    // stays untouched.
    bacnet::AtomicWriteFileRequest request{
        a.file_identifier,
        *stream ? Access{Access::Stream{a.start_position, std::move(a.file_data)}}
                : Access{Access::Record{a.start_record, a.record_count, std::move(a.file_record_data)}}};
    return start_on_loop(send_write(slot_of(self), std::move(a.address), std::move(request)));
}

// file_record_data names records_of as its converter, which is where None becomes an empty list.
constexpr auto atomic_write_file_method =
    method("atomic_write_file", &atomic_write_file,
           "Write to a file object (stream or record access).\n\n"
           "`access_method` is `\"stream\"` or `\"record\"`.",
           address_param, file_param, access_method_param, start_position_param,
           opt<&WriteCall::file_data>("file_data", "..."), opt<&WriteCall::start_record>("start_record"),
           opt<&WriteCall::record_count>("record_count"),
           opt<&WriteCall::file_record_data, records_of>("file_record_data", "None"));

// def takes the method objects as template arguments, so they have to be constexpr.
const PyMethodDef file_methods_table[] = {def<atomic_read_file_method>(), def<atomic_write_file_method>()};

}  // namespace

MethodTable file_methods() { return file_methods_table; }

}  // namespace varno::py
