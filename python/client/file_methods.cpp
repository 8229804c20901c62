// atomic_read_file and atomic_write_file: one File object of a device named
// by its address, by stream or by record access.
#include "binding/args.hpp"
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

awaitable<Outcome> send_read(SlotHandle slot, std::string address, bacnet::AtomicReadFileRequest request) {
    return ask(
        std::move(slot), std::move(address),
        [request = std::move(request)](auto& client, const auto& mac) {
            return bacnet::atomic_read_file(client, mac, request);
        },
        octets_of);
}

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
    if (access_method == "stream") return true;
    if (access_method == "record") return false;
    const std::string message = fmt::format("access_method must be 'stream' or 'record', got '{}'", access_method);
    PyErr_SetString(PyExc_ValueError, message.c_str());
    return std::nullopt;
}

// A signed 32-bit argument that may be left out (0).
std::optional<std::int32_t> i32_or_zero(PyObject* object, const char* name) {
    if (!object) return 0;
    return to_i32(object, name);
}

// An unsigned 32-bit argument that may be left out (0).
std::optional<std::uint32_t> u32_or_zero(PyObject* object, const char* name) {
    if (!object) return 0;
    return to_unsigned<std::uint32_t>(object, name);
}

// None (or left out) is no record; otherwise a sequence, not a str, of
// octet strings.
std::optional<std::vector<std::vector<std::uint8_t>>> records_of(PyObject* object) {
    std::vector<std::vector<std::uint8_t>> records;
    if (!object || object == Py_None) return records;
    if (PyUnicode_Check(object) || !PySequence_Check(object)) {
        raise_wrong_type("file_record_data", "None or a sequence of octet strings", object);
        return std::nullopt;
    }
    const PyRef items = PyRef::steal(PySequence_Fast(object, "file_record_data must be a sequence"));
    if (!items) return std::nullopt;
    const Py_ssize_t count = PySequence_Fast_GET_SIZE(items.get());
    records.reserve(static_cast<std::size_t>(count));
    for (Py_ssize_t i = 0; i < count; ++i) {
        const std::string name = fmt::format("file_record_data[{}]", i);
        auto record = to_octets(PySequence_Fast_GET_ITEM(items.get(), i), name.c_str());
        if (!record) return std::nullopt;
        records.push_back(std::move(*record));
    }
    return records;
}

PyObject* atomic_read_file(PyObject* self, PyObject* args, PyObject* kwargs) {
    return boundary<PyObject*>(nullptr, [&]() -> PyObject* {
        static constexpr std::array<const char*, 7> names{"address",        "file_identifier",
                                                          "access_method",  "start_position",
                                                          "requested_octet_count", "start_record",
                                                          "requested_record_count"};
        const auto a = bind_args("atomic_read_file", names, args, kwargs, 3);
        if (!a) return nullptr;
        auto address = to_utf8((*a)[0], "address");
        if (!address) return nullptr;
        const auto file = object_identifier_from_py((*a)[1], "file_identifier");
        if (!file) return nullptr;
        const auto access_method = to_utf8((*a)[2], "access_method");
        if (!access_method) return nullptr;
        const auto start_position = i32_or_zero((*a)[3], "start_position");
        if (!start_position) return nullptr;
        const auto octet_count = u32_or_zero((*a)[4], "requested_octet_count");
        if (!octet_count) return nullptr;
        const auto start_record = i32_or_zero((*a)[5], "start_record");
        if (!start_record) return nullptr;
        const auto record_count = u32_or_zero((*a)[6], "requested_record_count");
        if (!record_count) return nullptr;
        const auto stream = is_stream(*access_method);
        if (!stream) return nullptr;
        using Access = bacnet::FileReadAccessMethod;
        bacnet::AtomicReadFileRequest request{
            *file, *stream ? Access{Access::Stream{*start_position, *octet_count}}
                           : Access{Access::Record{*start_record, *record_count}}};
        return start_operation(send_read(slot_of(self), std::move(*address), request));
    });
}

PyObject* atomic_write_file(PyObject* self, PyObject* args, PyObject* kwargs) {
    return boundary<PyObject*>(nullptr, [&]() -> PyObject* {
        static constexpr std::array<const char*, 8> names{"address",       "file_identifier", "access_method",
                                                          "start_position", "file_data",      "start_record",
                                                          "record_count",   "file_record_data"};
        const auto a = bind_args("atomic_write_file", names, args, kwargs, 3);
        if (!a) return nullptr;
        auto address = to_utf8((*a)[0], "address");
        if (!address) return nullptr;
        const auto file = object_identifier_from_py((*a)[1], "file_identifier");
        if (!file) return nullptr;
        const auto access_method = to_utf8((*a)[2], "access_method");
        if (!access_method) return nullptr;
        const auto start_position = i32_or_zero((*a)[3], "start_position");
        if (!start_position) return nullptr;
        std::vector<std::uint8_t> data;
        if ((*a)[4]) {
            auto given = to_octets((*a)[4], "file_data");
            if (!given) return nullptr;
            data = std::move(*given);
        }
        const auto start_record = i32_or_zero((*a)[5], "start_record");
        if (!start_record) return nullptr;
        const auto record_count = u32_or_zero((*a)[6], "record_count");
        if (!record_count) return nullptr;
        auto records = records_of((*a)[7]);
        if (!records) return nullptr;
        const auto stream = is_stream(*access_method);
        if (!stream) return nullptr;
        using Access = bacnet::FileWriteAccessMethod;
        bacnet::AtomicWriteFileRequest request{
            *file, *stream ? Access{Access::Stream{*start_position, std::move(data)}}
                           : Access{Access::Record{*start_record, *record_count, std::move(*records)}}};
        return start_operation(send_write(slot_of(self), std::move(*address), std::move(request)));
    });
}

constexpr int call = method_call;

const PyMethodDef table[] = {
    {"atomic_read_file", method<&atomic_read_file>(), call,
     "atomic_read_file($self, address, file_identifier, access_method, start_position=0, requested_octet_count=0, "
     "start_record=0, requested_record_count=0)\n--\n\n"
     "Read from a file object (stream or record access).\n\n"
     "`access_method` is `\"stream\"` or `\"record\"`."},
    {"atomic_write_file", method<&atomic_write_file>(), call,
     "atomic_write_file($self, address, file_identifier, access_method, start_position=0, file_data=..., "
     "start_record=0, record_count=0, file_record_data=None)\n--\n\n"
     "Write to a file object (stream or record access).\n\n"
     "`access_method` is `\"stream\"` or `\"record\"`."},
};

}  // namespace

MethodTable file_methods() { return table; }

}  // namespace varno::py
