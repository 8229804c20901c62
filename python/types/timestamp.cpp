/*
 * Exposes a timestamp that is one of three alternatives, a time, a sequence number or a date with
 * a time, as an immutable Python class. Three static methods check their arguments field by field,
 * build the variant and box it through wrap; the getters, the repr and the comparison unbox it
 * again. A field may be 255 for unspecified, and it stays 255 on the way out. The year is held as
 * one octet and turned back into a full year by full_year wherever Python sees it.
 */
#include "types/timestamp.hpp"

#include "binding/method.hpp"

#include <fmt/format.h>

#include <array>
#include <optional>
#include <string>

namespace varno::py {
namespace {

using bacnet::BACnetTimeStamp;
using bacnet::Date;
using bacnet::DateTime;
using bacnet::Time;

// Every check raises ValueError; an integer is an int (or int subclass) that
// fits 128 bits, never a bool.

/// The decimal text of an int, whatever its class's own str says.
std::string decimal(PyObject* integer) {
    // Calling the repr of int itself bypasses an override in a subclass, so no such Python code
    // runs while an error message is being built.
    const PyRef text = PyRef::steal(PyLong_Type.tp_repr(integer));
    const char* utf8 = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
    if (!utf8) {
        // The text only decorates a ValueError about to be raised, so a failure here must not
        // leave another error pending.
        PyErr_Clear();
        return "?";
    }
    return utf8;
}

/// An integer argument: its value when it fits 64 bits, nothing (and no
/// error) when it is an integer beyond them; `ok` false with ValueError set
/// when it is no integer of 128 bits at all.
struct Integer {
    bool ok = false;
    std::optional<long long> value;
    // Borrowed from the caller's arguments and kept for the message text, so an Integer must not
    // outlive the call it was made in.
    PyObject* object = nullptr;
};

// False can also mean that creating a bound or comparing failed, with that Python error still set;
// integer tells the two apart with PyErr_Occurred.
bool fits_128_bits(PyObject* integer) {
    // -2**127 <= integer < 2**127
    const PyRef low = PyRef::steal(PyLong_FromString("-170141183460469231731687303715884105728", nullptr, 10));
    const PyRef high = PyRef::steal(PyLong_FromString("170141183460469231731687303715884105728", nullptr, 10));
    if (!low || !high) return false;
    return PyObject_RichCompareBool(integer, low.get(), Py_GE) == 1 &&
           PyObject_RichCompareBool(integer, high.get(), Py_LT) == 1;
}

// Sorts an argument into three cases. 7 gives ok with a value; 2**70 gives ok without one, so the
// caller can report it as out of range; 2**130 is refused here as no integer at all.
Integer integer(PyObject* object, const char* name) {
    Integer out{false, std::nullopt, object};
    // bool is a subclass of int, so True would otherwise pass as 1.
    if (PyBool_Check(object) || !PyLong_Check(object)) {
        PyErr_Format(PyExc_ValueError, "%s must be an integer", name);
        return out;
    }
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(object, &overflow);
    // -1 is also a legal value, and the overflow case returns it without an error, so only a
    // pending exception means failure.
    if (value == -1 && PyErr_Occurred()) return out;
    if (overflow == 0) {
        out.value = value;
    } else if (!fits_128_bits(object)) {
        // An error left by fits_128_bits, such as a failed allocation, is kept rather than
        // overwritten.
        if (!PyErr_Occurred()) PyErr_Format(PyExc_ValueError, "%s must be an integer", name);
        return out;
    }
    out.ok = true;
    return out;
}

std::string value_text(const Integer& i) { return i.value ? std::to_string(*i.value) : decimal(i.object); }

// Converts one octet field. An hour of 2**70 has no 64-bit value and so gets the range message
// with its full digits, 1180591620717411303424, just as 24 does.
std::optional<std::uint8_t> ranged_or_unspecified(PyObject* object, const char* name, bacnet::FieldRange range) {
    const Integer i = integer(object, name);
    if (!i.ok) return std::nullopt;
    // The range is tested before the cast: 256 cast first would become 0, which is a valid hour.
    if (i.value && range.holds(*i.value)) return static_cast<std::uint8_t>(*i.value);
    PyErr_Format(PyExc_ValueError, "%s must be %d..=%d or 255 (unspecified), got %s", name, int{range.low},
                 int{range.high}, value_text(i).c_str());
    return std::nullopt;
}

// Passing this check is what makes the unchecked PyTuple_GET_ITEM calls for items 0 to 3 valid in
// make_date_time. A list of four is refused.
bool tuple4(PyObject* object, const char* name, const char* shape) {
    if (PyTuple_Check(object) && PyTuple_GET_SIZE(object) == 4) return true;
    PyErr_Format(PyExc_ValueError, "%s must be a tuple of exactly 4 integers: %s", name, shape);
    return false;
}

// Shared by time and date_time. Fields are checked in order and the first bad one ends the call,
// so the error names that field.
std::optional<Time> time_parts(PyObject* hour, PyObject* minute, PyObject* second, PyObject* hundredths) {
    const auto h = ranged_or_unspecified(hour, "hour", Time::hour_range);
    if (!h) return std::nullopt;
    const auto m = ranged_or_unspecified(minute, "minute", Time::minute_range);
    if (!m) return std::nullopt;
    const auto s = ranged_or_unspecified(second, "second", Time::second_range);
    if (!s) return std::nullopt;
    const auto c = ranged_or_unspecified(hundredths, "hundredths", Time::hundredths_range);
    if (!c) return std::nullopt;
    return Time{*h, *m, *s, *c};
}

int full_year(std::uint8_t year_octet) {
    // Octet 124 gives 1900 + 124 = 2024, while 255 stays 255 instead of becoming 2155.
    return year_octet == Date::unspecified ? Date::unspecified : Date::first_year + year_octet;
}

PyObject* wrap(const BACnetTimeStamp& stamp) { return box(timestamp_class().get(), stamp); }

struct SequenceNumberCall {
    PyObject* value = nullptr;
};

PyObject* make_sequence_number(PyObject*, SequenceNumberCall& a) {
    const Integer i = integer(a.value, "sequence number");
    if (!i.ok) return nullptr;
    // The empty value is tested first, both because it means an integer beyond 64 bits and because
    // the comparisons dereference it.
    if (!i.value || *i.value < 0 || *i.value > 65535) {
        PyErr_Format(PyExc_ValueError, "sequence number must be 0..=65535, got %s", value_text(i).c_str());
        return nullptr;
    }
    // The exact type std::uint16_t selects the sequence number alternative of the variant.
    return wrap(BACnetTimeStamp{static_cast<std::uint16_t>(*i.value)});
}

constexpr auto sequence_number_method =
    method("sequence_number", &make_sequence_number, "Construct the Sequence Number CHOICE (0..=65535).",
           arg<&SequenceNumberCall::value>("value"));

struct TimeCall {
    PyObject* hour = nullptr;
    PyObject* minute = nullptr;
    PyObject* second = nullptr;
    PyObject* hundredths = nullptr;
};

PyObject* make_time(PyObject*, TimeCall& a) {
    const auto time = time_parts(a.hour, a.minute, a.second, a.hundredths);
    if (!time) return nullptr;
    return wrap(BACnetTimeStamp{*time});
}

constexpr auto time_method =
    method("time", &make_time, "Construct the Time CHOICE without normalizing any component.",
           arg<&TimeCall::hour>("hour"), arg<&TimeCall::minute>("minute"), arg<&TimeCall::second>("second"),
           arg<&TimeCall::hundredths>("hundredths"));

struct DateTimeCall {
    PyObject* date = nullptr;
    PyObject* time = nullptr;
};

PyObject* make_date_time(PyObject*, DateTimeCall& a) {
    PyObject* date = a.date;
    PyObject* time = a.time;
    // Both shapes are checked before any field, so a malformed time is reported ahead of a bad
    // year.
    if (!tuple4(date, "date", "(full_year, month, day, day_of_week)") ||
        !tuple4(time, "time", "(hour, minute, second, hundredths)")) {
        return nullptr;
    }
    // The full year, or 255 itself for the unspecified year (the year 2155
    // would also give it: it is refused, so that it has one form).
    const Integer year = integer(PyTuple_GET_ITEM(date, 0), "full_year");
    if (!year.ok) return nullptr;
    std::optional<std::uint8_t> year_octet;
    // 255 has to be caught before the year conversion, because it stands for itself here and is
    // not a calendar year.
    if (year.value && *year.value == Date::unspecified) {
        year_octet = Date::unspecified;
    } else if (year.value && *year.value <= Date::last_year) {
        year_octet = Date::year_octet(*year.value);
    }
    if (!year_octet) {
        PyErr_Format(PyExc_ValueError, "full_year must be %d..=%d or 255 (unspecified), got %s", Date::first_year,
                     Date::last_year, value_text(year).c_str());
        return nullptr;
    }
    // Each field is checked alone, never against the others: month 2 with day 31 is accepted, and
    // so is a day_of_week that does not match the date.
    const auto month = ranged_or_unspecified(PyTuple_GET_ITEM(date, 1), "month", Date::month_range);
    if (!month) return nullptr;
    const auto day = ranged_or_unspecified(PyTuple_GET_ITEM(date, 2), "day", Date::day_range);
    if (!day) return nullptr;
    const auto day_of_week = ranged_or_unspecified(PyTuple_GET_ITEM(date, 3), "day_of_week", Date::day_of_week_range);
    if (!day_of_week) return nullptr;
    const auto parts = time_parts(PyTuple_GET_ITEM(time, 0), PyTuple_GET_ITEM(time, 1), PyTuple_GET_ITEM(time, 2),
                                  PyTuple_GET_ITEM(time, 3));
    if (!parts) return nullptr;
    return wrap(BACnetTimeStamp{DateTime{Date{*year_octet, *month, *day, *day_of_week}, *parts}});
}

constexpr auto date_time_method =
    method("date_time", &make_date_time,
           "Construct the DateTime CHOICE from `(full_year, month, day, day_of_week)`\n"
           "and `(hour, minute, second, hundredths)` tuples.",
           arg<&DateTimeCall::date>("date"), arg<&DateTimeCall::time>("time"));

PyObject* time_tuple(const Time& t) { return Py_BuildValue("(iiii)", t.hour, t.minute, t.second, t.hundredths); }

// Gives the full year, not the octet, so the tuple has the form that date_time takes.
PyObject* date_tuple(const Date& d) {
    return Py_BuildValue("(iiii)", full_year(d.year), d.month, d.day, d.day_of_week);
}

PyObject* get_kind(PyObject* self, void*) {
    // Indexed by the variant's index, so this order must follow the order of the alternatives in
    // BACnetTimeStamp. Reordering or adding an alternative there means changing this table too.
    static constexpr const char* kinds[] = {"time", "sequence_number", "date_time"};
    return PyUnicode_FromString(kinds[unbox<BACnetTimeStamp>(self).index()]);
}

PyObject* get_value(PyObject* self, void*) {
    const BACnetTimeStamp& stamp = unbox<BACnetTimeStamp>(self);
    if (const auto* t = std::get_if<Time>(&stamp)) return time_tuple(*t);
    if (const auto* n = std::get_if<std::uint16_t>(&stamp)) return PyLong_FromLong(*n);
    // The two tests above leave DateTime as the remaining alternative, so this std::get does not
    // throw.
    const DateTime& dt = std::get<DateTime>(stamp);
    const PyRef date = PyRef::steal(date_tuple(dt.date));
    const PyRef time = PyRef::steal(time_tuple(dt.time));
    if (!date || !time) return nullptr;
    // PyTuple_Pack takes its own references, so the PyRefs still release theirs.
    return PyTuple_Pack(2, date.get(), time.get());
}

std::string four(int a, int b, int c, int d) { return fmt::format("({}, {}, {}, {})", a, b, c, d); }

PyObject* timestamp_repr(PyObject* self) {
    // Formatting can throw, for instance when memory runs out, and an exception must not unwind
    // into the interpreter's C frames; the body therefore runs inside boundary, with nullptr as
    // the failure result.
    return boundary<PyObject*>(nullptr, [&] {
        const BACnetTimeStamp& stamp = unbox<BACnetTimeStamp>(self);
        std::string text;
        if (const auto* t = std::get_if<Time>(&stamp)) {
            text = fmt::format("BACnetTimeStamp.time({}, {}, {}, {})", t->hour, t->minute, t->second, t->hundredths);
        } else if (const auto* n = std::get_if<std::uint16_t>(&stamp)) {
            text = fmt::format("BACnetTimeStamp.sequence_number({})", *n);
        } else {
            const DateTime& dt = std::get<DateTime>(stamp);
            // Written as the call that would rebuild the value, for example
            // BACnetTimeStamp.date_time((2024, 2, 29, 4), (12, 0, 0, 0)).
            text = fmt::format("BACnetTimeStamp.date_time({}, {})",
                               four(full_year(dt.date.year), dt.date.month, dt.date.day, dt.date.day_of_week),
                               four(dt.time.hour, dt.time.minute, dt.time.second, dt.time.hundredths));
        }
        return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
    });
}

// Unboxes both sides without a type check, so both must already be known to be timestamps. Values
// of different alternatives are unequal, and unspecified fields are compared as plain 255, not as
// wildcards.
bool equal(PyObject* a, PyObject* b) { return unbox<BACnetTimeStamp>(a) == unbox<BACnetTimeStamp>(b); }

PyObject* richcompare(PyObject* self, PyObject* other, int op) { return compare_values(self, other, op, &equal); }

PyMethodDef timestamp_methods[] = {
    static_def<sequence_number_method>(),
    static_def<time_method>(),
    static_def<date_time_method>(),
    {nullptr, nullptr, 0, nullptr},
};

// The null setters make both attributes read-only.
PyGetSetDef timestamp_getset[] = {
    {"kind", &get_kind, nullptr, "Selected CHOICE: `sequence_number`, `time`, or `date_time`.", nullptr},
    {"value", &get_value, nullptr, "Exact selected value: an integer, a Time tuple, or `(Date, Time)` tuples.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Equality is defined but hashing is switched off, so a timestamp cannot be a dict key or a set
// member.
PyType_Slot timestamp_slots[] = {
    {Py_tp_doc, const_cast<char*>("Python wrapper for the protocol's lossless `BACnetTimeStamp` CHOICE.\n"
                                  "\n"
                                  "Accepted field domains (every date and time field also accepts 255,\n"
                                  "unspecified; components are stored as given, never normalized):\n"
                                  "\n"
                                  "- full_year: 1900..=2154\n"
                                  "- month: 1..=14 (13 odd months, 14 even months)\n"
                                  "- day: 1..=34 (32 last day of the month, 33 odd days, 34 even days)\n"
                                  "- day_of_week: 1..=7 (1 is Monday)\n"
                                  "- hour: 0..=23\n"
                                  "- minute: 0..=59\n"
                                  "- second: 0..=59\n"
                                  "- hundredths: 0..=99\n"
                                  "- sequence number: 0..=65535")},
    {Py_tp_dealloc, reinterpret_cast<void*>(&boxed_dealloc<BACnetTimeStamp>)},
    {Py_tp_repr, reinterpret_cast<void*>(&timestamp_repr)},
    {Py_tp_hash, reinterpret_cast<void*>(&PyObject_HashNotImplemented)},
    {Py_tp_richcompare, reinterpret_cast<void*>(&richcompare)},
    {Py_tp_methods, timestamp_methods},
    {Py_tp_getset, timestamp_getset},
    {0, nullptr},
};

// Calling the class raises TypeError, which leaves the static methods and timestamp_to_py as the
// ways to get an instance. Without Py_TPFLAGS_BASETYPE the class cannot be subclassed either, and
// timestamp_from_py relies on that.
PyType_Spec timestamp_type_spec = {
    "builtins.BACnetTimeStamp", sizeof(PyBACnetTimeStamp), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION, timestamp_slots,
};

}  // namespace

// The slot is built on the first call and shared by every later one, so all users see the same
// class.
ClassSlot& timestamp_class() {
    static ClassSlot slot{timestamp_type_spec};
    return slot;
}

PyObject* timestamp_to_py(const bacnet::BACnetTimeStamp& stamp) { return wrap(stamp); }

// The pointer refers to the value inside the Python object and takes no reference, so the caller
// must keep the object alive while using it.
const bacnet::BACnetTimeStamp* timestamp_from_py(PyObject* object, const char* name) {
    PyTypeObject* type = timestamp_class().get();
    if (!type) return nullptr;
    // An exact type match is enough because the class has no subclasses, and it must come before
    // unbox, which is given no type to check.
    if (!Py_IS_TYPE(object, type)) {
        raise_wrong_type(name, "BACnetTimeStamp", object);
        return nullptr;
    }
    return &unbox<BACnetTimeStamp>(object);
}

}  // namespace varno::py
