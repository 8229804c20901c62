// The module's exception classes and the one conversion of stack errors into
// Python exceptions.
#pragma once

#include "binding/py_ref.hpp"

#include "bacnet/types/error.hpp"

#include <cstdint>
#include <string>

namespace varno::py {

/// A Python exception to raise, described without touching the interpreter so
/// that it can be made on any thread: its class, its message and the numbers
/// its attributes carry. `raise` builds the instance and sets it as the
/// Python error.
class PyErr {
public:
    enum class Class : std::uint8_t {
        Bacnet,    // BacnetError
        Protocol,  // BacnetProtocolError: error_class, error_code
        Timeout,   // BacnetTimeoutError
        Reject,    // BacnetRejectError: reason
        Abort,     // BacnetAbortError: reason
        Value,     // ValueError
        Type,      // TypeError
        Runtime,   // RuntimeError
    };

    PyErr(Class exception_class, std::string message, std::uint32_t first = 0, std::uint32_t second = 0)
        : class_(exception_class), message_(std::move(message)), first_(first), second_(second) {}

    Class exception_class() const noexcept { return class_; }
    const std::string& message() const noexcept { return message_; }

    /// Sets the Python error (the interpreter lock held) and returns null, for
    /// `return error.raise();` in a callback. An attribute that cannot be set
    /// is left out.
    PyObject* raise() const;

private:
    Class class_;
    std::string message_;
    std::uint32_t first_;   // error_class, or reason
    std::uint32_t second_;  // error_code
};

/// The Python exception for a stack error: BacnetProtocolError,
/// BacnetRejectError, BacnetAbortError and BacnetTimeoutError for their kinds,
/// BacnetError with the error's own text for every other kind. Callable on
/// any thread, with or without the interpreter lock.
PyErr to_py_err(bacnet::Error error);

/// The class of an exception, created on first use (the interpreter lock
/// held); a borrowed reference, or null with the Python error set.
PyObject* exception_type(PyErr::Class exception_class);

/// Adds the five exception classes to the module.
bool register_errors(PyObject* module);

}  // namespace varno::py
