/*
 * Pins down the wire form of a ListElement request in both directions: object under context tag 0,
 * property under tag 1, optional array index under tag 2, elements between opening and closing tag
 * 3. One table pairs requests with exact octets for encode and decode; the other gives decode
 * broken octets and names the expected error. Rows built on the shared seven-octet prefix have
 * their index or list starting at offset 7.
 */
#include "bacnet/services/list_element.hpp"

#include "test_support.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace bacnet::list_element_test {
namespace {

using test::Octets;

// Notification class 1, property 102 (recipient list).
const Octets object_and_property = {0x0C, 0x03, 0xC0, 0x00, 0x01, 0x19, 0x66};

// Takes head by value, so appending works on a copy and the shared prefix can start many rows.
Octets concat(Octets head, const Octets& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

TEST(ListElement, EncodesWhatDecodesBack) {
    struct Case {
        const char* name;
        ListElementRequest request;
        Octets wire;
    };
    // The elements stay raw octets: the nested pair 0x0E and 0x0F must come through untouched,
    // while the outer 0x3E and 0x3F belong to the request. An empty list still needs that outer
    // pair.
    const std::vector<Case> cases = {
        {"no index, nested elements",
         {{ObjectType::NOTIFICATION_CLASS, 1},
          PropertyIdentifier{102},
          std::nullopt,
          {0x0E, 0x0C, 0x02, 0x00, 0x00, 0x07, 0x0F}},
         concat(object_and_property, {0x3E, 0x0E, 0x0C, 0x02, 0x00, 0x00, 0x07, 0x0F, 0x3F})},
        {"with index, empty list",
         {{ObjectType::NOTIFICATION_CLASS, 1}, PropertyIdentifier{102}, 3, {}},
         concat(object_and_property, {0x29, 0x03, 0x3E, 0x3F})},
    };
    for (const Case& c : cases) {
        ByteBuffer buffer;
        EXPECT_TRUE(ListElementRequest::encode(c.request, buffer).has_value());
        EXPECT_EQ(test::octets_of(buffer), c.wire) << c.name;
        EXPECT_EQ(ListElementRequest::decode(c.wire), c.request) << c.name;
    }
}

TEST(ListElement, RefusesMalformedRequests) {
    struct Case {
        const char* name;
        Octets wire;
        Error want;
    };
    // With the prefix at 0 to 6 and the index at 7 and 8, a missing opening tag 3 is reported at
    // 9. The numbers given to buffer_too_short are octets needed and octets present: the cut-off
    // object needs one tag octet plus four, so 5, and has 3.
    const std::vector<Case> cases = {
        {"index but no tag 3", concat(object_and_property, {0x29, 0x03}),
         Error::decoding(9, "ListElement request expected opening tag 3")},
        {"index then tag 4", concat(object_and_property, {0x29, 0x03, 0x4E, 0x4F}),
         Error::decoding(9, "ListElement request expected opening tag 3")},
        {"octet after closing tag 3", concat(object_and_property, {0x3E, 0x3F, 0x00}),
         Error::reject(RejectReason::TOO_MANY_ARGUMENTS)},
        {"object in context tag 1", {0x1C, 0x03, 0xC0, 0x00, 0x01},
         Error::decoding(0, "ListElement request expected context tag 0")},
        {"object cut off", {0x0C, 0x03, 0xC0}, Error::buffer_too_short(5, 3)},
        {"property missing its tag", {0x0C, 0x03, 0xC0, 0x00, 0x01, 0x3E, 0x3F},
         Error::decoding(5, "ListElement request expected context tag 1")},
        {"property cut off", {0x0C, 0x03, 0xC0, 0x00, 0x01, 0x1A, 0x01}, Error::buffer_too_short(8, 7)},
        {"property above u32", {0x0C, 0x03, 0xC0, 0x00, 0x01, 0x1D, 0x05, 0x01, 0x00, 0x00, 0x00, 0x00, 0x3E, 0x3F},
         Error::decoding(5, "ListElement property-id exceeds u32")},
        {"index above u32", concat(object_and_property, {0x2D, 0x05, 0x01, 0x00, 0x00, 0x00, 0x00, 0x3E, 0x3F}),
         Error::decoding(7, "ListElement array-index exceeds u32")},
        {"list never closed", concat(object_and_property, {0x3E, 0x21, 0x01}),
         Error::decoding(8, "missing closing tag 3")},
        {"list closed by tag 2", concat(object_and_property, {0x3E, 0x2F}),
         Error::decoding(8, "closing tag 2 does not match opening tag 3")},
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(test::fails_with(ListElementRequest::decode(c.wire), c.want)) << c.name;
    }
}

}  // namespace
}  // namespace bacnet::list_element_test
