/*
 * Exposes a device table entry to Python as a read-only object. from_device_entry moves its own
 * copy of the entry into a boxed instance, and the getters later read that copy through device_of,
 * so an object is a snapshot that does not follow later changes to the table. The elapsed time
 * differs from the other attributes, since it is worked out against the clock at the moment of
 * reading. discovered_devices_to_py fills a list with such objects.
 */
#include "types/device.hpp"

#include "binding/args.hpp"
#include "types/enums.hpp"
#include "types/object_identifier.hpp"

#include <fmt/format.h>

#include <chrono>
#include <span>
#include <string>

namespace varno::py {
namespace {

using bacnet::DiscoveredDevice;

// The reference points into the Python object, so it must not be used after the caller's hold on
// `self` ends. `self` has to be a DiscoveredDevice already, since the type is not tested here.
const DiscoveredDevice& device_of(PyObject* self) noexcept { return unbox<DiscoveredDevice>(self); }

PyObject* get_object_identifier(PyObject* self, void*) {
    return object_identifier_to_py(device_of(self).object_identifier);
}

PyObject* get_mac_address(PyObject* self, void*) { return octets_to_py(device_of(self).mac_address); }

PyObject* get_source_network(PyObject* self, void*) {
    const auto& network = device_of(self).source_network;
    // An absent network becomes None, which keeps it distinct from a network numbered 0.
    if (!network) Py_RETURN_NONE;
    return PyLong_FromUnsignedLong(*network);
}

PyObject* get_source_address(PyObject* self, void*) {
    const auto& address = device_of(self).source_address;
    if (!address) Py_RETURN_NONE;
    return octets_to_py(*address);
}

PyObject* get_max_apdu_length(PyObject* self, void*) {
    return PyLong_FromUnsignedLong(device_of(self).max_apdu_length);
}

PyObject* get_segmentation_supported(PyObject* self, void*) {
    return enum_to_py(device_of(self).segmentation_supported);
}

PyObject* get_vendor_id(PyObject* self, void*) { return PyLong_FromUnsignedLong(device_of(self).vendor_id); }

// Whole seconds plus the nanoseconds beyond them, so that the fraction keeps
// its resolution however long ago the device was seen.
PyObject* get_seconds_since_seen(PyObject* self, void*) {
    using namespace std::chrono;
    // With 3,250,000,000 ns elapsed, `whole` is 3 and `fraction` 250,000,000 ns, which gives 3.25.
    // Two reads of the attribute may therefore differ.
    const auto elapsed = duration_cast<nanoseconds>(bacnet::DeviceClock::now() - device_of(self).last_seen);
    const auto whole = duration_cast<seconds>(elapsed);
    const auto fraction = elapsed - whole;
    return PyFloat_FromDouble(static_cast<double>(whole.count()) + static_cast<double>(fraction.count()) / 1e9);
}

PyObject* device_repr(PyObject* self) {
    return boundary<PyObject*>(nullptr, [&] {
        const DiscoveredDevice& device = device_of(self);
        const std::string text = fmt::format("DiscoveredDevice({}, instance={}, vendor={})",
                                             device.object_identifier.object_type,
                                             device.object_identifier.instance, device.vendor_id);
        return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
    });
}

// The null second column means no setter, so assigning to one of these attributes raises
// AttributeError. The null row ends the table.
PyGetSetDef device_getset[] = {
    {"object_identifier", &get_object_identifier, nullptr, nullptr, nullptr},
    {"mac_address", &get_mac_address, nullptr, nullptr, nullptr},
    {"source_network", &get_source_network, nullptr, nullptr, nullptr},
    {"source_address", &get_source_address, nullptr, nullptr, nullptr},
    {"max_apdu_length", &get_max_apdu_length, nullptr, nullptr, nullptr},
    {"segmentation_supported", &get_segmentation_supported, nullptr, nullptr, nullptr},
    {"vendor_id", &get_vendor_id, nullptr, nullptr, nullptr},
    {"seconds_since_seen", &get_seconds_since_seen, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot device_slots[] = {
    {Py_tp_doc, const_cast<char*>("A discovered BACnet device from WhoIs/IAm.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(&boxed_dealloc<DiscoveredDevice>)},
    {Py_tp_repr, reinterpret_cast<void*>(&device_repr)},
    {Py_tp_getset, device_getset},
    {0, nullptr},
};

// Python code cannot call the class to make an instance, so from_device_entry is the way in.
PyType_Spec device_type_spec = {
    "builtins.DiscoveredDevice", sizeof(PyDiscoveredDevice), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION, device_slots,
};

}  // namespace

ClassSlot& discovered_device_class() {
    static ClassSlot slot{device_type_spec};
    return slot;
}

PyObject* from_device_entry(bacnet::DiscoveredDevice device) {
    return boundary<PyObject*>(nullptr, [&] { return box(discovered_device_class().get(), std::move(device)); });
}

PyObject* discovered_devices_to_py(const std::vector<bacnet::DiscoveredDevice>& devices) {
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(devices.size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < devices.size(); ++i) {
        // Passing the element by value copies it, which leaves the caller's vector untouched.
        PyObject* device = from_device_entry(devices[i]);
        // The early return drops the partly filled list through PyRef; a list may be freed while
        // some of its entries are still null.
        if (!device) return nullptr;
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), device);  // steals
    }
    return list.release();
}

}  // namespace varno::py
