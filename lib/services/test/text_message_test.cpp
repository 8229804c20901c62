/*
 * Checks the text message request: source device, optional message class, priority and message
 * text. The class is a choice between a number and a text, enclosed in its own pair of tags, which
 * accounts for many of the refusals. Tables hold the octets after the source device, and a helper
 * puts that device in front. Encoding, decoding and exact errors are covered, including text that
 * arrives in another character set.
 */
#include "bacnet/services/text_message.hpp"

#include "test_support.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace bacnet::text_message_test {
namespace {

using test::Octets;

// Device is object type 8, so shifted by 22 bits and joined with instance 1 it gives 0x02000001,
// the four content octets used in with_source.
const ObjectIdentifier device_1{ObjectType::DEVICE, 1};

// [0] device,1 as it stands in front of every case below.
Octets with_source(Octets rest) {
    // The prefix is five octets long, so the first octet of rest is at offset 5 in the errors
    // expected below.
    Octets data = {0x0C, 0x02, 0x00, 0x00, 0x01};
    data.insert(data.end(), rest.begin(), rest.end());
    return data;
}

TEST(TextMessageRequest, EncodesAndDecodesEveryClass) {
    struct Case {
        const char* name;
        TextMessageRequest request;
        Octets octets;
    };
    // 0x1E and 0x1F enclose the class; inside them context tag 0 means a number and context tag 1
    // a text, so the outer and inner tag 1 differ only in form. Text lengths include the
    // character-set octet: "hi" has length 3, and an empty message is still written as 0x39 0x00.
    // Priority 7 must pass through unchanged although it is unnamed.
    const Case cases[] = {
        {"no class", {device_1, std::nullopt, MessagePriority::NORMAL, "hi"},
         with_source({0x29, 0x00, 0x3B, 0x00, 'h', 'i'})},
        {"numeric class", {device_1, MessageClass{MessageClass::Numeric{5}}, MessagePriority::URGENT, "hi"},
         with_source({0x1E, 0x09, 0x05, 0x1F, 0x29, 0x01, 0x3B, 0x00, 'h', 'i'})},
        {"text class", {device_1, MessageClass{MessageClass::Text{"AB"}}, MessagePriority::NORMAL, ""},
         with_source({0x1E, 0x1B, 0x00, 'A', 'B', 0x1F, 0x29, 0x00, 0x39, 0x00})},
        {"unnamed priority", {device_1, std::nullopt, MessagePriority{7}, "x"},
         with_source({0x29, 0x07, 0x3A, 0x00, 'x'})},
    };
    for (const auto& c : cases) {
        // Adds the case name to every failure in this iteration, so the individual checks need not
        // print it.
        SCOPED_TRACE(c.name);
        ByteBuffer buffer;
        ASSERT_TRUE(TextMessageRequest::encode(c.request, buffer));
        EXPECT_EQ(test::octets_of(buffer), c.octets);
        // Reading the table's octets keeps the decoder check independent of what the encoder has
        // just written.
        auto decoded = TextMessageRequest::decode(c.octets);
        ASSERT_TRUE(decoded) << to_debug(decoded.error());
        EXPECT_EQ(*decoded, c.request);
    }
}

TEST(TextMessageRequest, DecodesTextInOtherCharacterSets) {
    // A text class and a message in ISO 8859-1 ("\xE9" is e acute).
    auto decoded =
        TextMessageRequest::decode(with_source({0x1E, 0x1A, 0x05, 0xE9, 0x1F, 0x29, 0x00, 0x3A, 0x05, 0xE9}));
    ASSERT_TRUE(decoded) << to_debug(decoded.error());
    // Stops the test if no class was decoded, since the next line dereferences the optional.
    ASSERT_TRUE(decoded->message_class);
    // Text is held as UTF-8, so the single octet 0xE9 becomes the two octets 0xC3 0xA9. The
    // encoder cases above write character set 0, so these octets would not suit a round trip.
    EXPECT_EQ(decoded->message_class->as<MessageClass::Text>()->value, "\xC3\xA9");
    EXPECT_EQ(decoded->message, "\xC3\xA9");
}

TEST(TextMessageRequest, RefusesBadServiceData) {
    struct Case {
        const char* name;
        Octets data;
        Error error;
    };
    // With a class present, its opening tag is at 5 and its content at 6; a second element after
    // 0x09 0x05 is therefore reported at 8. Without a class, the priority is at 5 and the message
    // tag at 7. A value too large for 32 bits is reported at its tag, truncation at the content.
    // The wrong-length device and the character-set faults carry offset 0 instead. 0x38 has no
    // content at all, not even the character set, and so differs from the valid empty text 0x39
    // 0x00.
    const Case cases[] = {
        {"application device", {0xC4, 0x02, 0x00, 0x00, 0x01},
         Error::decoding(0, "TextMessage expected context tag 0")},
        {"device truncated", {0x0C, 0x02, 0x00}, Error::decoding(1, "TextMessage truncated at sourceDevice")},
        {"device of 3 octets", {0x0B, 0x02, 0x00, 0x00, 0x29, 0x00, 0x39, 0x00},
         Error::decoding(0, "ObjectIdentifier expects exactly 4 bytes, got 3")},
        {"device only", with_source({}), Error::decoding(5, "tag decode: offset beyond buffer length")},
        {"class empty", with_source({0x1E, 0x1F, 0x29, 0x00, 0x39, 0x00}),
         Error::decoding(6, "TextMessage messageClass is empty")},
        {"class with two elements", with_source({0x1E, 0x09, 0x05, 0x09, 0x06, 0x1F, 0x29, 0x00, 0x39, 0x00}),
         Error::decoding(8, "TextMessage messageClass has trailing data")},
        {"class as context tag 2", with_source({0x1E, 0x29, 0x01, 0x1F, 0x29, 0x00, 0x39, 0x00}),
         Error::decoding(6, "TextMessage messageClass expected context tag 0 or 1")},
        {"class as application Unsigned", with_source({0x1E, 0x21, 0x01, 0x1F, 0x29, 0x00, 0x39, 0x00}),
         Error::decoding(6, "TextMessage messageClass expected context tag 0 or 1")},
        {"class constructed", with_source({0x1E, 0x0E, 0x0F, 0x1F, 0x29, 0x00, 0x39, 0x00}),
         Error::decoding(6, "TextMessage messageClass expected context tag 0 or 1")},
        {"class never closed", with_source({0x1E, 0x09, 0x05, 0x29, 0x00, 0x39, 0x00}),
         Error::decoding(6, "missing closing tag 1")},
        {"numeric class above u32", with_source({0x1E, 0x0D, 0x05, 0x01, 0x00, 0x00, 0x00, 0x00, 0x1F, 0x29, 0x00}),
         Error::decoding(6, "TextMessage numeric class exceeds u32")},
        {"text class in an unsupported set", with_source({0x1E, 0x1A, 0x03, 0x41, 0x1F, 0x29, 0x00, 0x39, 0x00}),
         Error::decoding(0, "unsupported charset: 3")},
        {"priority as tag 3", with_source({0x39, 0x00}), Error::decoding(5, "TextMessage expected context tag 2")},
        {"priority truncated", with_source({0x2A, 0x00}),
         Error::decoding(6, "TextMessage truncated at messagePriority")},
        {"priority above u32", with_source({0x2D, 0x05, 0x01, 0x00, 0x00, 0x00, 0x00, 0x39, 0x00}),
         Error::decoding(5, "TextMessage priority exceeds u32")},
        {"no message", with_source({0x29, 0x00}), Error::decoding(7, "tag decode: offset beyond buffer length")},
        {"message as tag 4", with_source({0x29, 0x00, 0x49, 0x00}),
         Error::decoding(7, "TextMessage expected context tag 3")},
        {"message truncated", with_source({0x29, 0x00, 0x3B, 0x00, 'h'}),
         Error::decoding(8, "TextMessage truncated at message")},
        {"message without character set", with_source({0x29, 0x00, 0x38}),
         Error::decoding(0, "CharacterString requires at least 1 byte for charset")},
        {"octets after the message", with_source({0x29, 0x00, 0x39, 0x00, 0x00}),
         Error::reject(RejectReason::TOO_MANY_ARGUMENTS)},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(test::fails_with(TextMessageRequest::decode(c.data), c.error)) << c.name;
    }
}

TEST(TextMessageRequest, RefusesAnUnencodableDeviceBeforeWriting) {
    ByteBuffer buffer;
    // Everything except the type is valid, and 1024 is one above the largest value that 10 bits
    // hold.
    const TextMessageRequest request{{ObjectType{1024}, 1}, std::nullopt, MessagePriority::NORMAL, "hi"};
    EXPECT_TRUE(test::is_error<Error::Encoding>(TextMessageRequest::encode(request, buffer),
                                                "object type 1024 exceeds the 10-bit maximum 1023"));
    // A refused request must add nothing, so that a caller's buffer does not end in half a
    // message.
    EXPECT_EQ(buffer.size(), 0u);
}

}  // namespace
}  // namespace bacnet::text_message_test
