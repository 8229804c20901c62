/*
 * Carries a BACnet value between Python and the core in both directions. A static constructor such
 * as real or date converts its arguments, and property_value_wrap boxes the finished variant;
 * property_value_to_py turns it back into native Python objects, while the tag, repr and hash read
 * the same boxed variant. Code that depends on the kind mostly visits the variant with an if
 * constexpr chain, so a new alternative needs a place in repr_text, property_value_to_py and the
 * tag table. Instances have no setters, which keeps their hash stable, and lists hold copies of
 * their items, so nesting is finite.
 */
#include "types/property_value.hpp"

#include "binding/method.hpp"
#include "types/object_identifier.hpp"
#include "varno/core/siphash.hpp"

#include "bacnet/types/date_time.hpp"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <string>
#include <string_view>
#include <vector>

namespace varno::py {
namespace {

using PV = bacnet::PropertyValue;

// The octets are widened to int in the variadic call, which is what the `i` format reads. Null
// comes back if the tuple cannot be made.
PyObject* four_to_py(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    return Py_BuildValue("(iiii)", a, b, c, d);
}

// ---- text forms ----

/// The shortest decimal that reads back as the same value, never in exponent
/// form: 1, 72.5, 0.0000001, 100000000000000000000.
template <class Float>
std::string plain_decimal(Float value) {
    // Handled first because the digit work below applies to finite numbers. The sign of a NaN is
    // dropped.
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    std::string shortest = fmt::format("{}", value);
    const std::size_t e = shortest.find('e');
    // Text without an exponent is already plain, as with 72.5, and is returned unchanged.
    if (e == std::string::npos) return shortest;
    // stoi accepts a sign and leading zeros: "1e-07" gives -7 and "1e+20" gives 20.
    const int exponent = std::stoi(shortest.substr(e + 1));
    std::string mantissa = shortest.substr(0, e);
    std::string sign;
    // The sign is set aside so that zeros can go in front of the digits: -1.5e-07 leaves the sign
    // "-" and, once the point is dropped, the digits "15".
    if (mantissa.front() == '-') {
        sign = "-";
        mantissa.erase(0, 1);
    }
    std::string digits;
    for (char c : mantissa) {
        if (c != '.') digits += c;
    }
    // The mantissa has one digit before its own point, hence the 1. For 1.5e-07 the result is -6,
    // so six zeros follow "0." and the text is 0.00000015.
    const int point = 1 + exponent;  // digits before the decimal point
    if (point <= 0) return sign + "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
    // The number is whole and may need zeros at its end: 1.5e+20 has point 21 and two digits, so
    // 19 zeros are added.
    if (static_cast<std::size_t>(point) >= digits.size()) {
        return sign + digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0');
    }
    // The point falls inside the digits: "12345" with point 3 becomes 123.45.
    return sign + digits.substr(0, static_cast<std::size_t>(point)) + "." +
           digits.substr(static_cast<std::size_t>(point));
}

/// The next code point of UTF-8 text, U+FFFD for a malformed sequence.
char32_t next_code_point(std::string_view text, std::size_t& i) {
    // `i` must be below text.size() on entry. It moves on by at least one octet, so a loop over
    // the text comes to an end even on malformed input.
    const auto lead = static_cast<unsigned char>(text[i++]);
    if (lead < 0x80) return lead;
    int extra = 0;
    char32_t cp = 0;
    // The high bits of the lead octet tell how many octets follow, and its low bits start the code
    // point. For C3 A9, the lead gives 3 and one more octet, and (3 << 6) | 0x29 is U+00E9.
    if ((lead & 0xE0) == 0xC0) {
        extra = 1;
        cp = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        extra = 2;
        cp = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        extra = 3;
        cp = lead & 0x07;
    } else {
        // A continuation octet with no lead, or a lead of F8 and above, counts as one malformed
        // character by itself.
        return 0xFFFD;
    }
    for (int k = 0; k < extra; ++k) {
        // The octet that breaks the sequence is not consumed, so it is read again as a lead: C3 41
        // gives U+FFFD and then "A".
        if (i >= text.size() || (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) return 0xFFFD;
        cp = (cp << 6) | (static_cast<unsigned char>(text[i++]) & 0x3F);
    }
    return cp;
}

void append_utf8(std::string& out, char32_t cp) {
    // The reverse of next_code_point: the number of octets follows from the size of the code
    // point. U+00E9 takes the second branch and gives 0xC0 | 3 and 0x80 | 0x29, that is C3 A9.
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

/// The text in double quotes with backslash escapes.
std::string quoted(std::string_view text) {
    std::string out = "\"";
    // There is no increment here because next_code_point advances `i`.
    for (std::size_t i = 0; i < text.size();) {
        const char32_t cp = next_code_point(text, i);
        switch (cp) {
            case U'"': out += "\\\""; break;
            case U'\\': out += "\\\\"; break;
            case U'\t': out += "\\t"; break;
            case U'\r': out += "\\r"; break;
            case U'\n': out += "\\n"; break;
            case U'\0': out += "\\0"; break;
            default:
                if (Py_UNICODE_ISPRINTABLE(static_cast<Py_UCS4>(cp))) {
                    append_utf8(out, cp);
                } else {
                    out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
                }
        }
    }
    return out + "\"";
}

std::string repr_text(const PV& value) {
    // if constexpr keeps just the matching branch for each alternative, so a branch may name
    // members the other alternatives lack. The fixed return type gives std::visit the same result
    // type throughout.
    return std::visit(
        [&]<class A>(const A& x) -> std::string {
            if constexpr (std::is_same_v<A, PV::Null>) {
                return "PropertyValue.null()";
            } else if constexpr (std::is_same_v<A, PV::Boolean>) {
                return fmt::format("PropertyValue.boolean({})", x.value);
            } else if constexpr (std::is_same_v<A, PV::Unsigned>) {
                return fmt::format("PropertyValue.unsigned({})", x.value);
            } else if constexpr (std::is_same_v<A, PV::Signed>) {
                return fmt::format("PropertyValue.signed({})", x.value);
            } else if constexpr (std::is_same_v<A, PV::Real>) {
                // The value is still in single precision here, so real(0.1) prints as 0.1,
                // although `.value` widens it and shows 0.10000000149011612.
                return fmt::format("PropertyValue.real({})", plain_decimal(x.value));
            } else if constexpr (std::is_same_v<A, PV::Double>) {
                return fmt::format("PropertyValue.double({})", plain_decimal(x.value));
            } else if constexpr (std::is_same_v<A, PV::OctetString>) {
                // Shows the size and not the contents, so a long string does not flood the repr.
                return fmt::format("PropertyValue.octet_string(<{} bytes>)", x.value.size());
            } else if constexpr (std::is_same_v<A, PV::CharacterString>) {
                return fmt::format("PropertyValue.character_string({})", quoted(x.value));
            } else if constexpr (std::is_same_v<A, PV::BitString>) {
                return fmt::format("PropertyValue.bit_string(<{} bytes>)", x.data.size());
            } else if constexpr (std::is_same_v<A, PV::Enumerated>) {
                return fmt::format("PropertyValue.enumerated({})", x.value);
            } else if constexpr (std::is_same_v<A, bacnet::Date>) {
                // Prints the stored year octet, not the full year: a date made for 2024 shows 124.
                return fmt::format("PropertyValue.date({}/{}/{})", x.year, x.month, x.day);
            } else if constexpr (std::is_same_v<A, bacnet::Time>) {
                return fmt::format("PropertyValue.time({}:{}:{})", x.hour, x.minute, x.second);
            } else if constexpr (std::is_same_v<A, bacnet::ObjectIdentifier>) {
                return fmt::format("PropertyValue.object_identifier({}, {})", x.object_type, x.instance);
            } else if constexpr (std::is_same_v<A, PV::List>) {
                return fmt::format("PropertyValue.list(<{} elements>)", x.items.size());
            } else {
                // Takes the alternative left over, ApplicationData. Another type without a branch
                // of its own would fail to compile here unless it had an `octets` member.
                return fmt::format("PropertyValue.application_data(<{} bytes>)", x.octets.size());
            }
        },
        value.storage());
}

// ---- hash ----

bool has_negative_zero(const PV& value) {
    // Both zeros compare equal to 0, so the sign bit has to tell them apart.
    if (const auto* r = value.as<PV::Real>()) return r->value == 0 && std::signbit(r->value);
    if (const auto* d = value.as<PV::Double>()) return d->value == 0 && std::signbit(d->value);
    if (const auto* list = value.as<PV::List>()) {
        // Lists are searched to the full depth, since one -0.0 deep inside still changes the debug
        // text of the whole.
        for (const PV& item : list->items) {
            if (has_negative_zero(item)) return true;
        }
    }
    return false;
}

/// -0.0 becomes 0.0, so that values equal under `==` have one debug text.
void clear_negative_zeros(PV& value) {
    std::visit(
        [&]<class A>(A& x) {
            if constexpr (std::is_same_v<A, PV::Real> || std::is_same_v<A, PV::Double>) {
                // The test holds for both zeros and the assignment stores the positive one. This
                // changes the value in place, so callers pass a copy.
                if (x.value == 0) x.value = 0;
            } else if constexpr (std::is_same_v<A, PV::List>) {
                for (PV& item : x.items) clear_negative_zeros(item);
            }
        },
        value.storage());
}

/// SipHash-1-3 with zero keys over the kind's index (64-bit little-endian),
/// the debug text and one 0xFF octet.
Py_hash_t value_hash(const PV& value) {
    std::string text;
    // The copy, which may be a deep one for a list, is made just when there is a negative zero to
    // clear.
    if (has_negative_zero(value)) {
        PV copy = value;
        clear_negative_zeros(copy);
        text = bacnet::to_debug(copy);
    } else {
        text = bacnet::to_debug(value);
    }
    // Eight octets for the index, then the text, then the closing octet: a text of 10 characters
    // makes 19 octets.
    std::vector<std::uint8_t> data(8 + text.size() + 1);
    const auto index = static_cast<std::uint64_t>(value.kind());
    // Lowest octet first, whatever the byte order of the machine: index 4 is written as 4 followed
    // by seven zeros.
    for (std::size_t i = 0; i < 8; ++i) data[i] = static_cast<std::uint8_t>(index >> (8 * i));
    std::copy(text.begin(), text.end(), data.begin() + 8);
    data.back() = 0xFF;
    const auto hash = static_cast<Py_hash_t>(core::siphash13(0, 0, data));
    // CPython reserves -1 from a hash function for an error, so a genuine -1 is moved to -2.
    return hash == -1 ? -2 : hash;
}

// ---- the class ----

constexpr std::string_view tag_names[] = {
    "null",      "boolean", "unsigned", "signed", "real",       "double",          "octet_string",
    "character_string", "bit_string", "enumerated", "date", "time", "object_identifier", "list",
    "application_data",
};

PyObject* get_tag(PyObject* self, void*) {
    // The kind serves directly as an index, so tag_names must list the names in the order of the
    // kinds and have an entry for each.
    return text_to_py(tag_names[static_cast<std::size_t>(unbox<PV>(self).kind())]);
}

// A new Python object is built on each read; for a list or bit string, changing the result does
// not change the PropertyValue.
PyObject* get_value(PyObject* self, void*) { return property_value_to_py(unbox<PV>(self)); }

PyObject* property_value_repr(PyObject* self) {
    return boundary<PyObject*>(nullptr, [&] { return text_to_py(repr_text(unbox<PV>(self))); });
}

Py_hash_t hash(PyObject* self) {
    // The first argument, -1, is Python's error signal for a hash; value_hash avoids it as a
    // normal result, so the two cannot be confused.
    return boundary<Py_hash_t>(-1, [&] { return value_hash(unbox<PV>(self)); });
}

// Expects two PropertyValue objects and does not test their types.
bool equal(PyObject* a, PyObject* b) { return unbox<PV>(a) == unbox<PV>(b); }

PyObject* richcompare(PyObject* self, PyObject* other, int op) { return compare_values(self, other, op, &equal); }

// ---- the static constructors ----

PyObject* make_null(PyObject*, NoArgs&) { return property_value_wrap(PV{PV::Null{}}); }

constexpr auto null_method = method("null", &make_null, "A Null value.");

/// A constructor of one parameter `value`, the field of type T that `Make`
/// turns into the value.
template <class T>
struct One {
    T value{};
};

// Make is a lambda without captures, passed as a template argument, so each constructor gets a
// plain function of its own to put in the method table.
template <class T, auto Make>
PyObject* make_one(PyObject*, One<T>& a) {
    // The bound argument is moved out, so strings and octets are not copied again; `a` must not be
    // read afterwards.
    return property_value_wrap(PV{Make(std::move(a.value))});
}

// Convert says how the Python argument becomes a T. The default, by_type, suits most constructors,
// while list passes items_of because it needs its own checks.
template <class T, auto Make, auto Convert = by_type>
constexpr auto one_method(const char* name, const char* doc, const char* parameter = "value") {
    return method(name, &make_one<T, Make>, doc, arg<&One<T>::value, Convert>(parameter));
}

constexpr auto boolean_method =
    one_method<bool, [](bool v) { return PV::Boolean{v}; }>("boolean", "A Boolean value: True or False.");
constexpr auto unsigned_method = one_method<std::uint64_t, [](std::uint64_t v) { return PV::Unsigned{v}; }>(
    "unsigned", "An Unsigned value (0..=2**64-1).");
constexpr auto signed_method = one_method<std::int32_t, [](std::int32_t v) { return PV::Signed{v}; }>(
    "signed", "A Signed value (-2**31..=2**31-1).");
// Takes a double because that is what a Python float holds, then narrows it, so 0.1 reads back
// through `.value` as 0.10000000149011612.
constexpr auto real_method = one_method<double, [](double v) { return PV::Real{static_cast<float>(v)}; }>(
    "real", "A Real value, rounded to single precision.");
constexpr auto double_method =
    one_method<double, [](double v) { return PV::Double{v}; }>("double", "A Double value.");
constexpr auto octet_string_method =
    one_method<std::vector<std::uint8_t>, [](std::vector<std::uint8_t> v) { return PV::OctetString{std::move(v)}; }>(
        "octet_string", "An Octet String from bytes or a sequence of ints 0..=255.");
constexpr auto character_string_method =
    one_method<std::string, [](std::string v) { return PV::CharacterString{std::move(v)}; }>(
        "character_string", "A Character String (UTF-8).");
constexpr auto enumerated_method = one_method<std::uint32_t, [](std::uint32_t v) { return PV::Enumerated{v}; }>(
    "enumerated", "An Enumerated value (0..=2**32-1).");
// The identifier is itself an alternative of the variant, so the lambda hands it through
// unwrapped.
constexpr auto object_identifier_method =
    one_method<bacnet::ObjectIdentifier, [](bacnet::ObjectIdentifier v) { return v; }>(
        "object_identifier", "An Object Identifier value.", "oid");
constexpr auto application_data_method =
    one_method<std::vector<std::uint8_t>,
               [](std::vector<std::uint8_t> v) { return PV::ApplicationData{std::move(v)}; }>(
        "application_data", "Pre-encoded application data, sent verbatim.", "bytes");

// Receives the two arguments of bit_string. Twelve bits, for example, take two data octets with
// unused_bits 4.
struct BitStringCall {
    std::uint8_t unused_bits = 0;
    std::vector<std::uint8_t> data;
};

PyObject* make_bit_string(PyObject*, BitStringCall& a) {
    return property_value_wrap(PV{PV::BitString{a.unused_bits, std::move(a.data)}});
}

constexpr auto bit_string_method =
    method("bit_string", &make_bit_string,
           "A Bit String: the data octets and the number of unused bits in the last one.",
           arg<&BitStringCall::unused_bits>("unused_bits"), arg<&BitStringCall::data>("data"));

// The year has 16 bits because it arrives in full; the other fields already have the width in
// which they are stored.
struct DateCall {
    std::uint16_t year = 0;
    std::uint8_t month = 0;
    std::uint8_t day = 0;
    std::uint8_t day_of_week = 0;
};

PyObject* make_date(PyObject*, DateCall& a) {
    // Maps the year to one octet, counted from 1900: 2024 becomes 124 and 2155 becomes 255. A year
    // outside that range gives no octet and ends in a ValueError.
    const auto year = bacnet::Date::year_octet(a.year);
    if (!year) {
        PyErr_Format(PyExc_ValueError, "year must be 1900..=2155, got %u", unsigned{a.year});
        return nullptr;
    }
    // The remaining octets go in unchecked, and the day of week is not compared with the date.
    return property_value_wrap(PV{bacnet::Date{*year, a.month, a.day, a.day_of_week}});
}

constexpr auto date_method = method(
    "date", &make_date,
    "A Date from the full year (1900..=2155; 2155 is stored as the unspecified year 255)\n"
    "and the month, day and day of week octets, stored as given.",
    arg<&DateCall::year>("year"), arg<&DateCall::month>("month"), arg<&DateCall::day>("day"),
    arg<&DateCall::day_of_week>("day_of_week"));

// Receives the arguments of time; as plain octets they can also hold values outside the range of a
// clock.
struct TimeCall {
    std::uint8_t hour = 0;
    std::uint8_t minute = 0;
    std::uint8_t second = 0;
    std::uint8_t hundredths = 0;
};

PyObject* make_time(PyObject*, TimeCall& a) {
    return property_value_wrap(PV{bacnet::Time{a.hour, a.minute, a.second, a.hundredths}});
}

constexpr auto time_method = method("time", &make_time, "A Time from four octets, stored as given.",
                                    arg<&TimeCall::hour>("hour"), arg<&TimeCall::minute>("minute"),
                                    arg<&TimeCall::second>("second"), arg<&TimeCall::hundredths>("hundredths"));

// A sequence, not a str, of PropertyValue objects.
std::optional<PV::List> items_of(PyObject* items, const char* name) {
    // A str is a sequence too, of one-character strings, so it is turned away first with a message
    // about the argument as a whole.
    if (PyUnicode_Check(items) || !PySequence_Check(items)) {
        raise_wrong_type(name, "a sequence of PropertyValue", items);
        return std::nullopt;
    }
    // Gives a list or tuple back with a new reference and copies another sequence into a list.
    // `fast` must live through the loop, because the items read from it are borrowed.
    const PyRef fast = PyRef::steal(PySequence_Fast(items, ""));
    if (!fast) return std::nullopt;
    const Py_ssize_t count = PySequence_Fast_GET_SIZE(fast.get());
    PV::List list;
    list.items.reserve(static_cast<std::size_t>(count));
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* item = PySequence_Fast_GET_ITEM(fast.get(), i);
        // The class cannot be subclassed, so the exact type test accepts its instances in full.
        // The message gives the item's position, counted from 0.
        if (!Py_IS_TYPE(item, property_value_class().get())) {
            PyErr_Format(PyExc_TypeError, "argument 'items', item %zd: expected PropertyValue, not '%s'", i,
                         Py_TYPE(item)->tp_name);
            return std::nullopt;
        }
        // Copies the value, nested lists included. The new list does not depend on the Python
        // objects, and it cannot contain itself.
        list.items.push_back(unbox<PV>(item));
    }
    return list;
}

// The converter has already built the whole PV::List, so the lambda just passes it on.
constexpr auto list_method = one_method<PV::List, [](PV::List v) { return v; }, items_of>(
    "list", "A list of PropertyValue items, in order.", "items");

// Each row takes its entry from a constexpr method object above; a constructor left out here would
// not be visible from Python. The null row ends the table.
PyMethodDef property_value_methods[] = {
    static_def<null_method>(),
    static_def<boolean_method>(),
    static_def<unsigned_method>(),
    static_def<signed_method>(),
    static_def<real_method>(),
    static_def<double_method>(),
    static_def<octet_string_method>(),
    static_def<character_string_method>(),
    static_def<bit_string_method>(),
    static_def<enumerated_method>(),
    static_def<date_method>(),
    static_def<time_method>(),
    static_def<object_identifier_method>(),
    static_def<list_method>(),
    static_def<application_data_method>(),
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef property_value_getset[] = {
    {"tag", &get_tag, nullptr, "The BACnet type tag (e.g. \"real\", \"unsigned\", \"boolean\").", nullptr},
    {"value", &get_value, nullptr, "The value as a native Python type (float, int, str, bool, bytes, etc.).",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Hash and comparison belong together: Python makes a type unhashable if it defines comparison
// without a hash. boxed_dealloc is named for PV, whose alternatives may own memory.
PyType_Slot property_value_slots[] = {
    {Py_tp_doc, const_cast<char*>("BACnet application-layer value.\n"
                                  "\n"
                                  "Build one with a typed constructor:\n"
                                  "\n"
                                  "    PropertyValue.real(72.5)\n"
                                  "    PropertyValue.unsigned(42)\n"
                                  "    PropertyValue.boolean(True)\n"
                                  "    PropertyValue.character_string(\"hello\")\n"
                                  "    PropertyValue.null()\n"
                                  "\n"
                                  "Read a result through `.value` (the native Python type) and `.tag`\n"
                                  "(the type name).")},
    {Py_tp_dealloc, reinterpret_cast<void*>(&boxed_dealloc<PV>)},
    {Py_tp_repr, reinterpret_cast<void*>(&property_value_repr)},
    {Py_tp_hash, reinterpret_cast<void*>(&hash)},
    {Py_tp_richcompare, reinterpret_cast<void*>(&richcompare)},
    {Py_tp_methods, property_value_methods},
    {Py_tp_getset, property_value_getset},
    {0, nullptr},
};

// Calling PropertyValue(...) from Python fails; instances come from the static constructors or
// from C++ code.
PyType_Spec property_value_type_spec = {
    "builtins.PropertyValue", sizeof(PyPropertyValue), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION, property_value_slots,
};

}  // namespace

ClassSlot& property_value_class() {
    static ClassSlot slot{property_value_type_spec};
    return slot;
}

PyObject* property_value_wrap(bacnet::PropertyValue value) {
    return box(property_value_class().get(), std::move(value));
}

// Returns a pointer into the Python object and not a copy, so the caller must keep `object` alive
// while using it. Null means that a Python error is set.
const bacnet::PropertyValue* property_value_from_py(PyObject* object, const char* name) {
    PyTypeObject* type = property_value_class().get();
    if (!type) return nullptr;
    if (!Py_IS_TYPE(object, type)) {
        raise_wrong_type(name, "PropertyValue", object);
        return nullptr;
    }
    return &unbox<PV>(object);
}

PyObject* property_value_to_py(const bacnet::PropertyValue& value) {
    return boundary<PyObject*>(nullptr, [&] {
        // Each branch returns a new reference, or null on failure. The visitor states its return
        // type because some branches return nullptr beside a PyObject*.
        return std::visit(
            [&]<class A>(const A& x) -> PyObject* {
                if constexpr (std::is_same_v<A, PV::Null>) {
                    Py_RETURN_NONE;
                } else if constexpr (std::is_same_v<A, PV::Boolean>) {
                    return PyBool_FromLong(x.value);
                } else if constexpr (std::is_same_v<A, PV::Unsigned>) {
                    return PyLong_FromUnsignedLongLong(x.value);
                } else if constexpr (std::is_same_v<A, PV::Signed>) {
                    return PyLong_FromLong(x.value);
                } else if constexpr (std::is_same_v<A, PV::Real>) {
                    return PyFloat_FromDouble(static_cast<double>(x.value));
                } else if constexpr (std::is_same_v<A, PV::Double>) {
                    return PyFloat_FromDouble(x.value);
                } else if constexpr (std::is_same_v<A, PV::OctetString>) {
                    return octets_to_py(x.value);
                } else if constexpr (std::is_same_v<A, PV::CharacterString>) {
                    return text_to_py(x.value);
                } else if constexpr (std::is_same_v<A, PV::BitString>) {
                    const PyRef unused = PyRef::steal(PyLong_FromLong(x.unused_bits));
                    const PyRef data = PyRef::steal(octets_to_py(x.data));
                    PyRef dict = PyRef::steal(PyDict_New());
                    // PyDict_SetItemString does not take over the references, so the PyRefs
                    // release theirs on both paths. Testing the three objects first keeps a null
                    // from reaching the dictionary calls.
                    if (!unused || !data || !dict || PyDict_SetItemString(dict.get(), "unused_bits", unused.get()) < 0 ||
                        PyDict_SetItemString(dict.get(), "data", data.get()) < 0) {
                        return nullptr;
                    }
                    return dict.release();
                } else if constexpr (std::is_same_v<A, PV::Enumerated>) {
                    return PyLong_FromUnsignedLong(x.value);
                } else if constexpr (std::is_same_v<A, bacnet::Date>) {
                    // The tuple holds the stored octets, so the year is the count from 1900:
                    // date(2024, 2, 29, 4) reads back as (124, 2, 29, 4).
                    return four_to_py(x.year, x.month, x.day, x.day_of_week);
                } else if constexpr (std::is_same_v<A, bacnet::Time>) {
                    return four_to_py(x.hour, x.minute, x.second, x.hundredths);
                } else if constexpr (std::is_same_v<A, bacnet::ObjectIdentifier>) {
                    return object_identifier_to_py(x);
                } else if constexpr (std::is_same_v<A, PV::List>) {
                    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(x.items.size())));
                    if (!list) return nullptr;
                    for (std::size_t i = 0; i < x.items.size(); ++i) {
                        // Recurses for nested lists, so an inner list becomes a Python list and
                        // not a PropertyValue.
                        PyObject* item = property_value_to_py(x.items[i]);
                        if (!item) return nullptr;
                        // The list takes over the reference to `item`, so it is not released here.
                        // The entry was null until now, as this macro requires of a new list.
                        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
                    }
                    return list.release();
                } else {
                    // Application data is handed back as the octets it was built from, with no
                    // decoding.
                    return octets_to_py(x.octets);
                }
            },
            value.storage());
    });
}

}  // namespace varno::py
