// Stack errors raised as Python exceptions, checked inside an embedded
// interpreter that has imported the module.
#include "errors.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>

// Declared by hand because the init function is linked into this test program, where it is
// registered as a built-in module instead of being loaded from a shared library.
extern "C" PyObject* PyInit_varno_bacnet();

// The interpreter keeps memory to the end of the process on purpose.
extern "C" const char* __lsan_default_suppressions() { return "leak:libpython\n"; }

namespace varno::py {
namespace {

using namespace std::chrono_literals;

// Starts the interpreter once for the whole program. Initialization leaves the main thread holding
// the interpreter lock, which the tests rely on when they call the C API directly.
class Interpreter : public ::testing::Environment {
public:
    void SetUp() override {
        // The table of built-in modules has to be extended before the interpreter is initialized;
        // the import below then finds the module by name.
        ASSERT_EQ(PyImport_AppendInittab("varno_bacnet", &PyInit_varno_bacnet), 0);
        // The 0 keeps Python from installing its signal handlers, so Ctrl-C still ends the test
        // program.
        Py_InitializeEx(0);
        module = PyImport_ImportModule("varno_bacnet");
        ASSERT_NE(module, nullptr);
    }
    // Holds the reference from the import for the rest of the process, so the tests can look up
    // the module's classes without importing again.
    static inline PyObject* module = nullptr;
};

// Runs during static initialization, ahead of the tests; the variable exists just to make the
// call. GoogleTest takes ownership of the environment.
const auto* const environment = ::testing::AddGlobalTestEnvironment(new Interpreter);

// Copies of what Python reported, with no references into the interpreter, so a result can be
// compared after the exception is gone or on another thread. `attributes` holds only the names
// that the exception really has.
struct Raised {
    std::string class_name;
    std::string module_name;
    std::string message;
    bool is_bacnet_error = false;
    std::map<std::string, long long> attributes;
};

std::string text(PyObject* object) {
    const PyRef s = PyRef::steal(PyObject_Str(object));
    return s ? PyUnicode_AsUTF8(s.get()) : "<error>";
}

/// Raises `error` and reads back what Python sees.
Raised raise_and_catch(const PyErr& error) {
    // raise() returns null so that a binding can write `return error.raise();`.
    EXPECT_EQ(error.raise(), nullptr);
    PyObject *type_object = nullptr, *raised = nullptr, *traceback = nullptr;
    // Takes the three references over and clears the error indicator, so the calls below do not
    // run with an error pending.
    PyErr_Fetch(&type_object, &raised, &traceback);
    // The fetched value may still be a bare message instead of an exception object; this makes it
    // an instance, whose type and attributes can then be read.
    PyErr_NormalizeException(&type_object, &raised, &traceback);
    Py_XDECREF(type_object);
    Py_XDECREF(traceback);
    EXPECT_NE(raised, nullptr);
    const PyRef value = PyRef::steal(raised);
    Raised out;
    PyTypeObject* type = Py_TYPE(value.get());
    out.class_name = type->tp_name;  // the bare name; the module is read apart
    const PyRef module = PyRef::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__module__"));
    out.module_name = text(module.get());
    out.message = text(value.get());
    const PyRef base = PyRef::steal(PyObject_GetAttrString(Interpreter::module, "BacnetError"));
    out.is_bacnet_error = PyObject_IsInstance(value.get(), base.get()) == 1;
    for (const char* name : {"error_class", "error_code", "reason"}) {
        const PyRef attribute = PyRef::steal(PyObject_GetAttrString(value.get(), name));
        // A missing attribute sets AttributeError, which has to be cleared before the next call.
        // Its absence from the map is itself a result: the timeout cases expect an empty map.
        if (!attribute) {
            PyErr_Clear();
            continue;
        }
        // Exactly int: an IntEnum member would compare equal to the number but fail here.
        EXPECT_TRUE(PyLong_CheckExact(attribute.get())) << name;
        out.attributes[name] = PyLong_AsLongLong(attribute.get());
    }
    return out;
}

// One error with everything expected of its exception. The whole attribute map is compared, so an
// unexpected attribute fails a case as much as a missing one.
struct Case {
    const char* label;
    bacnet::Error error;
    const char* class_name;
    std::string message;
    std::map<std::string, long long> attributes;
};

TEST(ToPyErr, EachKindRaisesItsClassWithItsTextAndAttributes) {
    using bacnet::Error;
    // Besides one case per kind, the table covers the ends of the ranges and numbers without a
    // name: code 300 must come through as 300, and 70000 must not be cut to 16 bits, which would
    // give 4464.
    const Case cases[] = {
        {"reject 0", Error::reject(bacnet::RejectReason::OTHER), "BacnetRejectError", "BACnet reject: reason=0", {{"reason", 0}}},
        {"reject 255", Error::reject(bacnet::RejectReason{255}), "BacnetRejectError", "BACnet reject: reason=255",
         {{"reason", 255}}},
        {"abort 4", Error::abort(bacnet::AbortReason::SEGMENTATION_NOT_SUPPORTED), "BacnetAbortError", "BACnet abort: reason=4", {{"reason", 4}}},
        {"protocol", Error::protocol(bacnet::ErrorClass::OBJECT, bacnet::ErrorCode::UNKNOWN_OBJECT),
         "BacnetProtocolError", "BACnet error: class=1 code=31", {{"error_class", 1}, {"error_code", 31}}},
        {"unnamed code", Error::protocol(bacnet::ErrorClass::PROPERTY, bacnet::ErrorCode{300}), "BacnetProtocolError",
         "BACnet error: class=2 code=300", {{"error_class", 2}, {"error_code", 300}}},
        {"widest numbers", Error::protocol(bacnet::ErrorClass{65535}, bacnet::ErrorCode{65535}), "BacnetProtocolError",
         "BACnet error: class=65535 code=65535", {{"error_class", 65535}, {"error_code", 65535}}},
        {"wider than an Error PDU", Error::protocol(8, 70000), "BacnetProtocolError",
         "BACnet error: class=8 code=70000", {{"error_class", 8}, {"error_code", 70000}}},
        {"timeout", Error::timeout(6s), "BacnetTimeoutError", "request timed out after 6s", {}},
        {"timeout with its reason", Error::timeout(24s, "not sent"), "BacnetTimeoutError",
         "request timed out after 24s: not sent", {}},
        {"decoding", Error::decoding(3, "IAm truncated at vendor-id"), "BacnetError",
         "decoding error at offset 3: IAm truncated at vendor-id", {}},
        {"encoding", Error::encoding("device 7 not in device table"), "BacnetError",
         "encoding error: device 7 not in device table", {}},
        {"routed", bacnet::Error::RoutedPathTooLong{12}, "BacnetError",
         "message is too long for routed path to DNET 12", {}},
        {"out of range", Error::out_of_range("x"), "BacnetError", "value out of range: x", {}},
        {"buffer", Error::buffer_too_short(4, 2), "BacnetError", "buffer too short: need 4 bytes, have 2",
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const Raised raised = raise_and_catch(to_py_err(c.error));
        EXPECT_EQ(raised.class_name, c.class_name);
        EXPECT_EQ(raised.module_name, "varno_bacnet");  // with the bare name: "varno_bacnet.BacnetError"
        EXPECT_EQ(raised.message, c.message);
        EXPECT_TRUE(raised.is_bacnet_error);
        EXPECT_EQ(raised.attributes, c.attributes);
    }
}

TEST(ToPyErr, RaisesTheClassesTheModuleExposes) {
    const PyRef reject = PyRef::steal(PyObject_GetAttrString(Interpreter::module, "BacnetRejectError"));
    // Raised without being fetched, so the error indicator can be matched against the class object
    // a Python caller would name in an except clause.
    to_py_err(bacnet::Error::reject(bacnet::RejectReason::BUFFER_OVERFLOW)).raise();
    EXPECT_TRUE(PyErr_ExceptionMatches(reject.get()));
    PyErr_Clear();
}

TEST(ToPyErr, ConvertsWithoutTheInterpreterLockAndRaisesFromAnotherThread) {
    // Gives up the interpreter lock; until it is restored, this thread must make no Python calls.
    PyThreadState* saved = PyEval_SaveThread();
    std::optional<Raised> raised;
    std::thread worker([&] {
        const PyErr error = to_py_err(bacnet::Error::abort(bacnet::AbortReason::OUT_OF_RESOURCES));  // no lock held here
        // Taken after the conversion, so a conversion that needed the lock would show. It is also
        // released before `error` is destroyed, as locals go in reverse order.
        const GilGuard gil;
        raised = raise_and_catch(error);
    });
    // The lock must still be released here: joining while holding it would deadlock with the
    // worker, which waits for it in GilGuard.
    worker.join();
    PyEval_RestoreThread(saved);
    ASSERT_TRUE(raised.has_value());
    EXPECT_EQ(raised->class_name, "BacnetAbortError");
    EXPECT_EQ(raised->attributes, (std::map<std::string, long long>{{"reason", 9}}));
}

// The text passes through with no prefix such as "BACnet error:", and these classes stay outside
// the BacnetError family, so catching BacnetError does not catch them.
TEST(PyErr, BuiltInClassesCarryTheBareMessage) {
    const Raised value = raise_and_catch(PyErr(PyErr::Class::Value, "IPv6 address missing closing bracket"));
    EXPECT_EQ(value.class_name, "ValueError");
    EXPECT_EQ(value.message, "IPv6 address missing closing bracket");
    EXPECT_FALSE(value.is_bacnet_error);
    EXPECT_EQ(raise_and_catch(PyErr(PyErr::Class::Runtime, "server not started")).class_name, "RuntimeError");
}

}  // namespace
}  // namespace varno::py
