// The audit codecs from arbitrary octets; the first octet picks the decoder:
// 0 notification, 1 log record, 2 log record result, 3 audit notification
// request, 4 AuditLogQuery request, 5 AuditLogQuery acknowledgement.
// Invariants: nothing crashes; a decoded record re-encodes, and its encoding
// decodes to the same record. The notification, record and acknowledgement
// decoders are canonical, so their records re-encode to the very octets they
// were read from, except where a character string in another character set
// comes back as UTF-8. The query's bit strings have more than one accepted
// form, so only its records are compared.
#include "bacnet/encoding/audit_log_record.hpp"
#include "bacnet/encoding/audit_notification.hpp"
#include "bacnet/encoding/tag.hpp"
#include "bacnet/services/audit_log_query.hpp"
#include "bacnet/services/audit_notification_service.hpp"
#include "bacnet/testing/read_at.hpp"

#include <algorithm>
#include <cstdlib>
#include <span>

namespace {

using namespace bacnet;
using Span = std::span<const std::uint8_t>;

void check(bool condition) {
    if (!condition) std::abort();
}

// Whether a character string in a set other than UTF-8 may stand in `data`:
// a context tag 5 or 6 (the comments of a notification) whose contents begin
// with a character set other than 0. Errs towards yes.
bool may_hold_foreign_text(Span data) {
    for (std::size_t i = 0; i < data.size(); ++i) {
        auto header = reading::read_at(data, i, reading::read_tag);
        if (!header || !(header.value().is_context(5) || header.value().is_context(6))) continue;
        if (header.value().lvt >= 1 && header.next < data.size() && data[header.next] != 0) return true;
    }
    return false;
}

// `again` is the encoding of what was decoded from `consumed`.
void expect_canonical(Span consumed, const ByteBuffer& again) {
    if (!may_hold_foreign_text(consumed)) check(std::ranges::equal(again.span(), consumed));
}

void notification(Span data) {
    auto decoded = reading::read_at(data, 0, decode_audit_notification);
    if (!decoded) return;
    check(decoded.next > 0 && decoded.next <= data.size());
    ByteBuffer again;
    check(encode_audit_notification(decoded.value(), again).has_value());
    expect_canonical(data.first(decoded.next), again);
    auto redecoded = reading::read_at(again.span(), 0, decode_audit_notification);
    check(redecoded && redecoded.next == again.size() && redecoded.value() == decoded.value());
}

void log_record(Span data) {
    auto decoded = decode_audit_log_record(data);
    if (!decoded) return;
    ByteBuffer again;
    check(encode_audit_log_record(*decoded, again).has_value());
    expect_canonical(data, again);
    auto redecoded = decode_audit_log_record(again.span());
    ByteBuffer third;
    // Compared through the octets, so that a time change that is a NaN counts.
    check(redecoded && encode_audit_log_record(*redecoded, third) && std::ranges::equal(third.span(), again.span()));
}

void log_record_result(Span data) {
    auto decoded = reading::read_at(data, 0, decode_audit_log_record_result);
    if (!decoded) return;
    check(decoded.next > 0 && decoded.next <= data.size());
    ByteBuffer again;
    check(encode_audit_log_record_result(decoded.value(), again).has_value());
    expect_canonical(data.first(decoded.next), again);
    auto redecoded = reading::read_at(again.span(), 0, decode_audit_log_record_result);
    ByteBuffer third;
    check(redecoded && redecoded.next == again.size() &&
          encode_audit_log_record_result(redecoded.value(), third) && std::ranges::equal(third.span(), again.span()));
}

// Services with `try_encode`; `canonical` when the decoder admits one form.
template <class Record>
void service(Span data, bool canonical) {
    auto decoded = Record::decode(data);
    if (!decoded) return;
    ByteBuffer again;
    check(Record::try_encode(*decoded, again).has_value());
    if (canonical) expect_canonical(data, again);
    auto redecoded = Record::decode(again.span());
    ByteBuffer third;
    check(redecoded && Record::try_encode(*redecoded, third) && std::ranges::equal(third.span(), again.span()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* octets, std::size_t size) {
    if (size == 0) return 0;
    const Span data(octets + 1, size - 1);
    switch (octets[0] % 6) {
        case 0: notification(data); break;
        case 1: log_record(data); break;
        case 2: log_record_result(data); break;
        case 3: service<AuditNotificationRequest>(data, true); break;
        case 4: service<AuditLogQueryRequest>(data, false); break;
        case 5: service<AuditLogQueryAck>(data, true); break;
        default: break;
    }
    return 0;
}
