// The CovNotification class and the asynchronous iterator that yields them.
#pragma once

#include "binding/classes.hpp"

#include "bacnet/client/client_config.hpp"
#include "bacnet/runtime/broadcast.hpp"

#include <atomic>
#include <cstddef>
#include <memory>

namespace varno::py {

using PyCovNotification = Boxed<bacnet::ReceivedCOVNotification>;

using CovReceiver = bacnet::runtime::BroadcastReceiver<bacnet::ReceivedCOVNotification>;

/// One reader of the client's COV channel, shared by the iterator and the
/// `__anext__` awaitables still running; concurrent ones share its queue,
/// so each notification goes to one of them.
struct CovReader {
    explicit CovReader(CovReceiver r) : receiver(std::move(r)) {}
    CovReceiver receiver;
    /// Awaitables waiting on the run time: while one does, a new one waits
    /// behind it rather than take what is ready.
    std::atomic<std::size_t> waiting{0};
    /// Notifications handed over at the call in a row (the interpreter lock
    /// held).
    unsigned handed_over = 0;
};
using PyCovNotificationIterator = Boxed<std::shared_ptr<CovReader>>;

ClassSlot& cov_notification_class();
ClassSlot& cov_notification_iterator_class();

/// A new CovNotification holding `notification`; null with the Python error
/// set.
PyObject* cov_notification_wrap(bacnet::ReceivedCOVNotification notification);

/// A new CovNotificationIterator that owns `receiver` (subscribed by the
/// caller) and yields what it receives; null with the Python error set.
PyObject* cov_iterator_wrap(bacnet::runtime::BroadcastReceiver<bacnet::ReceivedCOVNotification> receiver);

}  // namespace varno::py
