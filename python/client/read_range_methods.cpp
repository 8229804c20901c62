// read_range: a window of a list or log property, by position or by sequence
// number, or the whole of it. The acknowledgement is checked against the
// request, and its items come back undecoded.
#include "binding/method.hpp"
#include "client/client_state.hpp"
#include "types/enums.hpp"
#include "types/object_identifier.hpp"

#include "bacnet/client/services.hpp"
#include "bacnet/services/read_range.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>

namespace varno::py {
namespace {

using boost::asio::awaitable;

// The count of a window: 0 when left out, else a number the request's
// 16-bit count can hold (OverflowError otherwise).
std::optional<std::int16_t> window_count(std::optional<std::int32_t> count) {
    // A count left out is not an error; it becomes 0 in the request.
    if (!count) return std::int16_t{0};
    // A count of 40000 does not fit and gives "argument 'count': 40000 is outside -32768..=32767";
    // -10 fits and is kept.
    const auto items = bacnet::range_count(*count);
    if (!items) {
        PyErr_SetString(PyExc_OverflowError,
                        fmt::format("argument 'count': {} is outside {}..={}", *count,
                                    std::numeric_limits<std::int16_t>::min(), std::numeric_limits<std::int16_t>::max())
                            .c_str());
    }
    // On failure this is empty and the Python error is already set, so the caller only has to
    // return.
    return items;
}

// The range of the request from the method's arguments: none, or a window
// by position or by sequence number; false with ValueError set for any
// other `range_type`. The reference of the other kind of range is ignored,
// and without a range so is everything else.
bool read_range(const std::optional<std::string>& range_type, std::optional<std::uint32_t> reference_index,
                std::optional<std::uint32_t> reference_seq, std::optional<std::int32_t> count,
                std::optional<bacnet::RangeChoice>& range) {
    // Cleared first, so that both "no range" and a failure leave the request without a range.
    range.reset();
    // Returns before the count is looked at: a count of 40000 without a range_type raises nothing.
    if (!range_type) return true;
    // The match is exact and case-sensitive; "Position" is refused below.
    const bool by_position = *range_type == "position";
    if (!by_position && *range_type != "sequence") {
        PyErr_SetString(
            PyExc_ValueError,
            fmt::format("range_type must be 'position', 'sequence', or None, got '{}'", *range_type).c_str());
        return false;
    }
    // The type is checked before the count, so with both wrong the ValueError is the one raised.
    const auto items = window_count(count);
    if (!items) return false;
    // With "position", reference_index 5 and count 10 the range is RangeByPosition{5, 10},
    // whatever reference_seq holds. A reference left out becomes 0.
    if (by_position) {
        range = bacnet::RangeByPosition{reference_index.value_or(0), *items};
    } else {
        range = bacnet::RangeBySequenceNumber{reference_seq.value_or(0), *items};
    }
    return true;
}

// Returns a new reference to a dict, or null with the Python error set. It makes Python objects,
// so it runs from the closure that run_read_range returns and not in the coroutine.
PyObject* ack_to_py(const bacnet::ReadRangeAck& ack) {
    PyRef result = PyRef::steal(PyDict_New());
    if (!result) return nullptr;
    // Both branches give a PyRef, so a missing number and a present one are held and released
    // alike.
    const auto optional_int = [](const std::optional<std::uint32_t>& value) {
        return value ? PyRef::steal(PyLong_FromUnsignedLong(*value)) : PyRef::borrow(Py_None);
    };
    const auto& flags = ack.result_flags;
    // Every value is made first and tested in the loop below. The N format hands the three new
    // bool references over to the tuple; with O they would leak.
    const std::pair<const char*, PyRef> items[] = {
        {"object_id", PyRef::steal(object_identifier_to_py(ack.object_id))},
        {"property_id", PyRef::steal(enum_to_py(ack.property_id))},
        {"array_index", optional_int(ack.array_index)},
        {"result_flags", PyRef::steal(Py_BuildValue("(NNN)", PyBool_FromLong(flags.first_item),
                                                    PyBool_FromLong(flags.last_item),
                                                    PyBool_FromLong(flags.more_items)))},
        {"item_count", PyRef::steal(PyLong_FromUnsignedLong(ack.item_count))},
        {"item_data", PyRef::steal(octets_to_py(ack.item_data))},
        {"first_sequence_number", optional_int(ack.first_sequence_number)},
    };
    for (const auto& [key, value] : items) {
        // PyDict_SetItemString takes its own reference, so each PyRef still drops its own at the
        // end. Testing for null first keeps a failed value out of the dict.
        if (!value || PyDict_SetItemString(result.get(), key, value.get()) < 0) return nullptr;
    }
    // Gives up ownership, so that the dict outlives `result` and belongs to the caller.
    return result.release();
}

// The whole acknowledgement is moved into the outcome's closure, which keeps item_data alive until
// ack_to_py copies it out.
awaitable<Outcome> run_read_range(SlotHandle slot, std::string address, bacnet::ReadRangeRequest request) {
    return ask(
        std::move(slot), std::move(address),
        [request = std::move(request)](auto& client, const auto& mac) mutable {
            return bacnet::read_range_from(client, mac, std::move(request));
        },
        [](auto ack) -> Outcome { return [ack = std::move(ack)] { return ack_to_py(ack); }; });
}

struct ReadRangeCall {
    std::string address;
    bacnet::ObjectIdentifier object_id;
    bacnet::PropertyIdentifier property_id{};
    std::optional<std::uint32_t> array_index;
    std::optional<std::string> range_type;
    std::optional<std::uint32_t> reference_index;
    std::optional<std::uint32_t> reference_seq;
    // Wider than the request's 16-bit count, so that a number such as 40000 gets as far as
    // window_count and its message.
    std::optional<std::int32_t> count;
};

// The range is checked before the operation starts, so a bad range_type or count raises from the
// call itself.
PyObject* read_range_call(PyObject* self, ReadRangeCall& a) {
    // The range starts empty and is filled in place by read_range, which sends nothing despite its
    // name.
    bacnet::ReadRangeRequest request{a.object_id, a.property_id, a.array_index, std::nullopt};
    if (!read_range(a.range_type, a.reference_index, a.reference_seq, a.count, request.range)) return nullptr;
    return start_on_loop(run_read_range(slot_of(self), std::move(a.address), std::move(request)));
}

// A lambda called on the spot, so that the short alias C stays local to it.
constexpr auto read_range_method = [] {
    using C = ReadRangeCall;
    return method("read_range", &read_range_call,
                  "Read a range of items from a list or log object.\n\n"
                  "`range_type` is \"position\", \"sequence\", or None (no range).",
                  arg<&C::address>("address"), arg<&C::object_id>("object_id"), arg<&C::property_id>("property_id"),
                  opt<&C::array_index>("array_index"), opt<&C::range_type>("range_type"),
                  opt<&C::reference_index>("reference_index"), opt<&C::reference_seq>("reference_seq"),
                  opt<&C::count>("count"));
}();

const PyMethodDef read_range_methods_table[] = {def<read_range_method>()};

}  // namespace

MethodTable read_range_methods() { return read_range_methods_table; }

}  // namespace varno::py
