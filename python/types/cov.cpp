#include "types/cov.hpp"

namespace varno::py {
namespace {

struct PyCovNotification {
    PyObject_HEAD
};

struct PyCovNotificationIterator {
    PyObject_HEAD
};

PyType_Slot notification_slots[] = {
    {Py_tp_doc, const_cast<char*>("An incoming COV notification from a server.")},
    {0, nullptr},
};

PyType_Spec notification_spec = {
    "builtins.CovNotification", sizeof(PyCovNotification), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION, notification_slots,
};

PyType_Slot iterator_slots[] = {
    {Py_tp_doc, const_cast<char*>("Async iterator yielding COV notifications from a broadcast channel.")},
    {0, nullptr},
};

PyType_Spec iterator_spec = {
    "builtins.CovNotificationIterator", sizeof(PyCovNotificationIterator), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION, iterator_slots,
};

}  // namespace

ClassSlot& cov_notification_class() {
    static ClassSlot slot{notification_spec};
    return slot;
}

ClassSlot& cov_notification_iterator_class() {
    static ClassSlot slot{iterator_spec};
    return slot;
}

}  // namespace varno::py
