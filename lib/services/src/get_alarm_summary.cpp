/*
 * Converts alarm summary acknowledgements to and from a flat run of application-tagged entries,
 * with no count or enclosing tag around them. Decoding repeats one entry reader until the data
 * ends, so an entry's end is known only from its three fields having been read in order. The first
 * error stops the whole decode and no partial list is returned. Encoding writes the same three
 * fields per entry, after a separate pass over the identifiers.
 */
#include "bacnet/services/get_alarm_summary.hpp"

#include "bacnet/encoding/field_readers.hpp"
#include "bacnet/encoding/primitives.hpp"
#include "summary_fields.hpp"

#include <limits>
#include <utility>

namespace bacnet {

namespace {

constexpr std::uint8_t object_id_tag = 12;
constexpr std::uint8_t enumerated_tag = 9;
constexpr std::uint8_t bit_string_tag = 8;

Result<AlarmSummaryEntry> decode_entry(TagReader& reader) {
    AlarmSummaryEntry entry;
    auto object = detail::summary_field(reader, true, object_id_tag, "AlarmSummaryAck expected object-id application tag",
                                        "AlarmSummaryAck truncated at object-id");
    if (!object) return fail(std::move(object.error()));
    auto id = ObjectIdentifier::decode(*object);
    if (!id) return fail(std::move(id.error()));
    entry.object_id = *id;

    auto state = detail::summary_field(reader, true, enumerated_tag, "AlarmSummaryAck expected enumerated application tag",
                                       "AlarmSummaryAck truncated at alarmState");
    if (!state) return fail(std::move(state.error()));
    auto number = decode_unsigned(*state);
    if (!number) return fail(std::move(number.error()));
    // The reader already stands after the contents, so subtracting their size gives their start.
    // Five content octets ending at offset 12 began at 7.
    const std::size_t state_start = reader.offset() - state->size();
    if (*number > std::numeric_limits<std::uint32_t>::max()) {
        return fail(Error::decoding(state_start, "AlarmSummaryAck alarmState exceeds u32"));
    }
    entry.alarm_state = EventState{static_cast<std::uint32_t>(*number)};

    auto bits = detail::summary_field(reader, true, bit_string_tag, "AlarmSummaryAck expected bit-string application tag",
                                      "AlarmSummaryAck truncated at acknowledgedTransitions");
    if (!bits) return fail(std::move(bits.error()));
    auto transitions = decode_bit_string(*bits);
    if (!transitions) return fail(std::move(transitions.error()));
    // Three bits fill one octet with 8 - 5 = 3 used bits at the top, and the mask 0x1F covers the
    // five padding bits. 0xE0 passes; 0xE1 leaves 1 after the mask and is refused.
    if (transitions->unused_bits != 5 || transitions->data.size() != 1 || (transitions->data[0] & 0x1F) != 0) {
        return fail(Error::decoding(reader.offset() - bits->size(),
                                    "AlarmSummaryAck acknowledgedTransitions must contain three bits with zero "
                                    "padding"));
    }
    entry.acknowledged_transitions = std::move(*transitions);
    return entry;
}

}  // namespace

Result<void> GetAlarmSummaryAck::encode(const GetAlarmSummaryAck& ack, ByteBuffer& buffer) {
    // A pass of its own, so an identifier refused here, even in the last entry, returns an error
    // before anything is appended to the buffer.
    for (const AlarmSummaryEntry& entry : ack.entries) {
        if (auto checked = check_object_identifier(entry.object_id); !checked) return checked;
    }
    for (const AlarmSummaryEntry& entry : ack.entries) {
        if (auto written = encode_app_object_id(buffer, entry.object_id); !written) return written;
        encode_app_enumerated(buffer, entry.alarm_state.value);
        encode_app_bit_string(buffer, entry.acknowledged_transitions.unused_bits,
                              entry.acknowledged_transitions.data);
    }
    return {};
}

Result<GetAlarmSummaryAck> GetAlarmSummaryAck::decode(std::span<const std::uint8_t> data) {
    GetAlarmSummaryAck ack;
    for (TagReader reader(data); !reader.at_end();) {
        // Tested before reading an entry, so a list of exactly max_list_items is accepted and the
        // error points at the start of the first one beyond it. Empty data skips the loop and
        // gives an empty list.
        if (ack.entries.size() == max_list_items) {
            return fail(Error::decoding(reader.offset(), "AlarmSummaryAck too many entries"));
        }
        auto entry = decode_entry(reader);
        if (!entry) return fail(std::move(entry.error()));
        ack.entries.push_back(std::move(*entry));
    }
    return ack;
}

}  // namespace bacnet
