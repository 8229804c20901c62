/*
 * Judges from the octets of a confirmed request and of its acknowledgement whether the second
 * answers the first, and puts what an acknowledgement names into words. The entry points pick a
 * helper by service choice, and each helper reads the few fields that tell one request from
 * another. An empty optional from a helper means the octets could not be read. Unreadable octets
 * on either side count as a match, so only two readable sides that disagree give false. Nothing is
 * kept between calls.
 */
#include "bacnet/services/answer_matching.hpp"

#include "bacnet/encoding/primitives.hpp"
#include "bacnet/encoding/tag.hpp"
#include "bacnet/services/atomic_read_file.hpp"
#include "bacnet/services/atomic_write_file.hpp"
#include "bacnet/services/audit_log_query.hpp"
#include "bacnet/services/create_object.hpp"
#include "bacnet/services/read_property_multiple.hpp"
#include "bacnet/types/object_identifier.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

namespace bacnet {
namespace {

using Octets = std::span<const std::uint8_t>;

// The instance that stands for "the device answering" (of a Device) and
// "the port the request came in on" (of a Network Port): the answer names
// the object under its own instance.
constexpr std::uint32_t wildcard_instance = 4194303;

bool has_wildcard(ObjectType type) {
    return type == ObjectType::DEVICE || type == ObjectType::NETWORK_PORT;
}

// The object an acknowledgement names answers the one a request named.
bool same_object(const ObjectIdentifier& requested, const ObjectIdentifier& named) {
    // Equality comes first, so the wildcard instance on another object type still matches itself.
    // Past it the rule works one way only: a request for Device 4194303 is answered by Device
    // 1234, but a request for Device 1234 is not answered by Device 4194303.
    if (requested == named) return true;
    return requested.instance == wildcard_instance && has_wildcard(requested.object_type) &&
           named.object_type == requested.object_type;
}

// [0] object, [1] property, [2] optional array index: how ReadProperty and
// ReadRange requests begin, and their acknowledgements too.
struct Reference {
    ObjectIdentifier object;
    std::uint64_t property = 0;
    std::optional<std::uint64_t> index;
};

// An absent field, a failed read and contents that don't decode all come back as nullopt, so this
// suits required fields only. A successful read moves `reader` on, which makes the order of calls
// the order of the fields.
std::optional<std::uint64_t> context_unsigned(TagReader& reader, std::uint8_t number) {
    auto contents = reader.optional_context(number);
    if (!contents || !*contents) return std::nullopt;
    auto value = decode_unsigned(**contents);
    if (!value) return std::nullopt;
    return *value;
}

// [0] an object identifier, where `reader` stands.
std::optional<ObjectIdentifier> context_object(TagReader& reader) {
    auto object = reader.optional_context(0);
    if (!object || !*object) return std::nullopt;
    auto id = ObjectIdentifier::decode(**object);
    if (!id) return std::nullopt;
    return *id;
}

// Reads no further than the index, so whatever follows it, such as the value in an
// acknowledgement, is not looked at.
std::optional<Reference> leading_reference(Octets data) {
    TagReader reader(data);
    const auto id = context_object(reader);
    if (!id) return std::nullopt;
    auto property = context_unsigned(reader, 1);
    if (!property) return std::nullopt;
    Reference reference{*id, *property, std::nullopt};
    // Read without `context_unsigned`, which would fold a malformed index into an absent one. Here
    // an absent index leaves `reference.index` empty and is valid, while a malformed one makes the
    // whole reference unreadable.
    auto index = reader.optional_context(2);
    if (!index) return std::nullopt;
    if (*index) {
        auto value = decode_unsigned(**index);
        if (!value) return std::nullopt;
        reference.index = *value;
    }
    return reference;
}

bool reference_answers(Octets request, Octets ack) {
    const auto asked = leading_reference(request);
    const auto named = leading_reference(ack);
    // An unreadable side proves no mismatch, so the acknowledgement is let through; the other
    // comparisons here keep the same rule.
    if (!asked || !named) return true;
    // The optionals are compared whole: a request without an index is not answered by an
    // acknowledgement naming index 3, nor the other way round.
    return same_object(asked->object, named->object) && asked->property == named->property &&
           asked->index == named->index;
}

// These three stand for a set of properties that the answering device works out, so the results
// can't be paired one to one with the references.
bool expands(PropertyIdentifier property) {
    return property == PropertyIdentifier::ALL || property == PropertyIdentifier::REQUIRED ||
           property == PropertyIdentifier::OPTIONAL;
}

// The objects in order and, for each object whose references name plain
// properties, those properties in order.
bool read_multiple_answers(Octets request, Octets ack) {
    const auto asked = ReadPropertyMultipleRequest::decode(request);
    const auto named = ReadPropertyMultipleACK::decode(ack);
    if (!asked || !named) return true;
    // Objects are paired by position, so the counts must agree before the loop may index both
    // lists with `i`.
    if (asked->read_access_specs.size() != named->read_access_results.size()) return false;
    for (std::size_t i = 0; i < asked->read_access_specs.size(); ++i) {
        const ReadAccessSpecification& spec = asked->read_access_specs[i];
        const ReadAccessResult& result = named->read_access_results[i];
        if (!same_object(spec.object_id, result.object_id)) return false;
        const auto& references = spec.property_references;
        // One such reference frees the object's whole list from the comparison: with PRESENT_VALUE
        // and ALL asked for together, only the object identifier has been checked.
        if (std::ranges::any_of(references, [](const PropertyReference& r) { return expands(r.property_id); })) {
            continue;
        }
        // Equal sizes keep `results[j]` in range below. The order counts as well: the same
        // properties in another order are a mismatch.
        if (references.size() != result.results.size()) return false;
        for (std::size_t j = 0; j < references.size(); ++j) {
            if (references[j].property_id != result.results[j].property_id ||
                references[j].array_index != result.results[j].array_index) {
                return false;
            }
        }
    }
    return true;
}

// The created object of a CreateObject-ACK: an application-tagged identifier.
std::optional<ObjectIdentifier> created_object(Octets ack) {
    TagReader reader(ack);
    auto tag = reader.tag();
    // Application tag 12 is BACnet's object identifier.
    if (!tag || !tag->is_application(12)) return std::nullopt;
    auto contents = reader.contents(*tag);
    if (!contents) return std::nullopt;
    auto created = ObjectIdentifier::decode(*contents);
    if (!created) return std::nullopt;
    return *created;
}

// The object created is of the type asked for, and the very object when
// the request named one.
bool create_answers(Octets request, Octets ack) {
    const auto asked = CreateObjectRequest::decode(request);
    const auto created = created_object(ack);
    if (!asked || !created) return true;
    if (const auto* by_id = asked->object_specifier.as<ObjectSpecifier::ByIdentifier>()) {
        // Compared exactly, without the wildcard rule of `same_object`.
        return by_id->object_id == *created;
    }
    // A specifier that is not ByIdentifier is taken to be ByType; the pointer is used without a
    // check, so a third form would need its own branch above.
    return asked->object_specifier.as<ObjectSpecifier::ByType>()->object_type == created->object_type;
}

// [0] vendor and [1] service number lead both.
bool private_transfer_answers(Octets request, Octets ack) {
    TagReader asked(request);
    TagReader named(ack);
    // Each reader has to give the vendor before the service number, since both calls move it
    // forward.
    const auto vendor = context_unsigned(asked, 0);
    const auto service = context_unsigned(asked, 1);
    const auto named_vendor = context_unsigned(named, 0);
    const auto named_service = context_unsigned(named, 1);
    if (!vendor || !service || !named_vendor || !named_service) return true;
    return *vendor == *named_vendor && *service == *named_service;
}

// Where in a file an acknowledgement's data lies: by records or as a
// stream, and from where.
struct FilePlace {
    bool records = false;
    std::int64_t start = 0;
};

// An AtomicReadFile-ACK: end of file, then [0] stream or [1] records, each
// opening with its start.
std::optional<FilePlace> read_file_place(Octets ack) {
    TagReader reader(ack);
    auto end_of_file = reader.tag();
    // Application tag 1 is a Boolean, which carries its value in the tag itself. There are no
    // contents to step over, so the next `tag()` already gives the opening tag.
    if (!end_of_file || !end_of_file->is_application(1)) return std::nullopt;
    auto opening = reader.tag();
    // The opening tag's number is the access method, and anything above 1 is neither of the two
    // known ones.
    if (!opening || !opening->is_opening || opening->number > 1) return std::nullopt;
    auto start_tag = reader.tag();
    if (!start_tag || !start_tag->is_application(3)) return std::nullopt;
    auto contents = reader.contents(*start_tag);
    if (!contents) return std::nullopt;
    auto start = decode_signed(*contents);
    if (!start) return std::nullopt;
    // With opening tag 1 and a signed 10 behind it, this gives records from 10; with opening tag
    // 0, a stream from 10.
    return FilePlace{opening->number == 1, *start};
}

// An AtomicWriteFile-ACK: [0] the stream's start or [1] the first record.
std::optional<FilePlace> write_file_place(Octets ack) {
    TagReader reader(ack);
    auto tag = reader.tag();
    // The start is a primitive context tag here, with no enclosing pair as in the read
    // acknowledgement, so opening and closing tags are refused.
    if (!tag || tag->tag_class != TagClass::Context || tag->is_opening || tag->is_closing || tag->number > 1) {
        return std::nullopt;
    }
    auto contents = reader.contents(*tag);
    if (!contents) return std::nullopt;
    auto start = decode_signed(*contents);
    if (!start) return std::nullopt;
    return FilePlace{tag->number == 1, *start};
}

// The access method and its start; a stream write at the end of the file
// (start -1) is answered with where the data went.
bool read_file_answers(Octets request, Octets ack) {
    const auto asked = AtomicReadFileRequest::decode(request);
    const auto place = read_file_place(ack);
    if (!asked || !place) return true;
    if (const auto* stream = asked->access.as<FileReadAccessMethod::Stream>()) {
        // Method and start must both agree: a stream request from 0 is not answered by records
        // from 0. The amount asked for is not compared.
        return !place->records && stream->file_start_position == place->start;
    }
    return place->records && asked->access.as<FileReadAccessMethod::Record>()->file_start_record == place->start;
}

bool write_file_answers(Octets request, Octets ack) {
    const auto asked = AtomicWriteFileRequest::decode(request);
    const auto place = write_file_place(ack);
    if (!asked || !place) return true;
    if (const auto* stream = asked->access.as<FileWriteAccessMethod::Stream>()) {
        // With a requested start of -1 any start is accepted, as the request can't tell where the
        // data would land. A requested 100 accepts only 100.
        return !place->records && (stream->file_start_position == -1 || stream->file_start_position == place->start);
    }
    const auto* record = asked->access.as<FileWriteAccessMethod::Record>();
    // Records follow the same rule: -1 accepts any first record, but the answer must still be by
    // records.
    return place->records && (record->file_start_record == -1 || record->file_start_record == place->start);
}

// [0] the log object leads an AuditLogQuery and its acknowledgement.
std::optional<ObjectIdentifier> leading_object(Octets data) {
    TagReader reader(data);
    return context_object(reader);
}

bool audit_log_query_answers(Octets request, Octets ack) {
    const auto asked = leading_object(request);
    const auto named = leading_object(ack);
    // An exact comparison: a wildcard instance gets no special treatment here.
    return !asked || !named || *asked == *named;
}

std::string file_place_text(const std::optional<FilePlace>& place) {
    if (!place) return {};
    return place->records ? fmt::format("file records from {}", place->start)
                          : fmt::format("file stream from {}", place->start);
}

}  // namespace

// The list must stay in step with the branches of `acknowledgement_names` and
// `acknowledgement_answers`. A service missing from those two gets an empty text from the first
// and true from the second.
bool acknowledgement_names_request(ConfirmedServiceChoice service) noexcept {
    return service == ConfirmedServiceChoice::READ_PROPERTY || service == ConfirmedServiceChoice::READ_RANGE ||
           service == ConfirmedServiceChoice::READ_PROPERTY_MULTIPLE ||
           service == ConfirmedServiceChoice::CREATE_OBJECT ||
           service == ConfirmedServiceChoice::CONFIRMED_PRIVATE_TRANSFER ||
           service == ConfirmedServiceChoice::ATOMIC_READ_FILE ||
           service == ConfirmedServiceChoice::ATOMIC_WRITE_FILE || service == ConfirmedServiceChoice::AUDIT_LOG_QUERY;
}

// An empty string means that the acknowledgement could not be read, that it held no results, or
// that the service is not one of those handled.
std::string acknowledgement_names(ConfirmedServiceChoice service, Octets ack) {
    if (service == ConfirmedServiceChoice::READ_PROPERTY || service == ConfirmedServiceChoice::READ_RANGE) {
        const auto named = leading_reference(ack);
        if (!named) return {};
        // Narrowed for the text only; `reference_answers` compares the values as read.
        const PropertyIdentifier property{static_cast<std::uint32_t>(named->property)};
        return named->index ? fmt::format("{} {}[{}]", named->object, property, *named->index)
                            : fmt::format("{} {}", named->object, property);
    }
    if (service == ConfirmedServiceChoice::READ_PROPERTY_MULTIPLE) {
        const auto named = ReadPropertyMultipleACK::decode(ack);
        if (!named || named->read_access_results.empty()) return {};
        const auto& results = named->read_access_results;
        std::string text = fmt::format("{}", results.front().object_id);
        // Names at most three objects, to keep the text short: five results give the first three
        // and then "and 2 more objects".
        for (std::size_t i = 1; i < std::min<std::size_t>(results.size(), 3); ++i) {
            text += fmt::format(", {}", results[i].object_id);
        }
        if (results.size() > 3) text += fmt::format(" and {} more objects", results.size() - 3);
        return text;
    }
    if (service == ConfirmedServiceChoice::CREATE_OBJECT) {
        const auto created = created_object(ack);
        return created ? fmt::format("the creation of {}", *created) : std::string{};
    }
    if (service == ConfirmedServiceChoice::CONFIRMED_PRIVATE_TRANSFER) {
        TagReader named(ack);
        const auto vendor = context_unsigned(named, 0);
        const auto number = context_unsigned(named, 1);
        if (!vendor || !number) return {};
        return fmt::format("vendor {} service {}", *vendor, *number);
    }
    if (service == ConfirmedServiceChoice::ATOMIC_READ_FILE) return file_place_text(read_file_place(ack));
    if (service == ConfirmedServiceChoice::ATOMIC_WRITE_FILE) return file_place_text(write_file_place(ack));
    if (service == ConfirmedServiceChoice::AUDIT_LOG_QUERY) {
        const auto log = leading_object(ack);
        return log ? fmt::format("{}", *log) : std::string{};
    }
    return {};
}

// False means that both sides were read and disagree. True is weaker: it also covers octets that
// could not be read.
bool acknowledgement_answers(ConfirmedServiceChoice service, Octets request, Octets ack) {
    if (service == ConfirmedServiceChoice::READ_PROPERTY || service == ConfirmedServiceChoice::READ_RANGE) {
        return reference_answers(request, ack);
    }
    if (service == ConfirmedServiceChoice::READ_PROPERTY_MULTIPLE) return read_multiple_answers(request, ack);
    if (service == ConfirmedServiceChoice::CREATE_OBJECT) return create_answers(request, ack);
    if (service == ConfirmedServiceChoice::CONFIRMED_PRIVATE_TRANSFER) return private_transfer_answers(request, ack);
    if (service == ConfirmedServiceChoice::ATOMIC_READ_FILE) return read_file_answers(request, ack);
    if (service == ConfirmedServiceChoice::ATOMIC_WRITE_FILE) return write_file_answers(request, ack);
    if (service == ConfirmedServiceChoice::AUDIT_LOG_QUERY) return audit_log_query_answers(request, ack);
    // Nothing is compared for other services, so their acknowledgements pass.
    return true;
}

}  // namespace bacnet
