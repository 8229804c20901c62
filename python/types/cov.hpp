// The CovNotification class and the asynchronous iterator that yields them.
#pragma once

#include "binding/classes.hpp"

namespace varno::py {

ClassSlot& cov_notification_class();
ClassSlot& cov_notification_iterator_class();

}  // namespace varno::py
